#include "lib/base/pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/base/threads.h"

namespace torvane::base {

namespace {

constexpr std::chrono::seconds kSharedIdle{10};
constexpr int kLowPriorityNice = 10;

namespace asio = boost::asio;

// The one thread every wait of the pools and loops runs on; never destroyed, like the pools. Its
// handlers only hand work on. Every wait asks for it again, so that a thread refused at its first
// use is started by a later one (or by TryTimerThreadAgain). Null until first wanted.
std::atomic<ServedContext*> g_timer_thread{nullptr};

std::mutex g_missing_mu;
std::function<void()> g_missing;  // OnTimerThreadMissing's; guarded by g_missing_mu

asio::io_context& Timers() {
  static auto* timers = [] {
    auto* served = new ServedContext("bg-timer", 1, ServedContext::Retry::kAtUseOnly);
    g_timer_thread.store(served);
    return served;
  }();
  asio::io_context& ioc = timers->Get();
  if (!timers->AllThreadsRun()) {
    std::function<void()> missing;
    {
      std::lock_guard lock(g_missing_mu);
      missing = g_missing;
    }
    if (missing) missing();
  }
  return ioc;
}

}  // namespace

bool TryTimerThreadAgain() {
  ServedContext* served = g_timer_thread.load();
  if (!served) return true;  // not wanted yet: its first use starts it
  (void)served->Get();
  return served->AllThreadsRun();
}

void OnTimerThreadMissing(std::function<void()> missing) {
  std::lock_guard lock(g_missing_mu);
  g_missing = std::move(missing);
}

void RunOnTimerThreadAfter(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(Timers(), d);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

// ---- the pool ----

struct WorkPool::Watcher {
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(Timers())};
  asio::steady_timer timer{strand};  // used on the strand only
};

WorkPool::WorkPool(std::string name, int nice, std::chrono::nanoseconds idle, ThreadStarter start)
    : name_(std::move(name)), nice_(nice), idle_(idle), start_(std::move(start)), watcher_(std::make_unique<Watcher>()) {}

WorkPool::~WorkPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  for (Idle* w : idle_workers_) w->cv.notify_one();
  gone_.wait(lock, [&] { return workers_ == 0 && !watching_; });
}

Task WorkPool::Spawn(std::string label, std::function<void()> fn) {
  auto done = StopSignal::New();
  Post([label = std::move(label), fn = std::move(fn), done]() mutable {
    Recover(label, fn);
    fn = nullptr;
    done->Close();
  });
  return Task(nullptr, done);
}

void WorkPool::HandLocked(std::function<void()> fn) {
  // The worker idle the shortest time takes it, so that the others can reach their idle limit.
  Idle* w = idle_workers_.back();
  idle_workers_.pop_back();
  w->job = std::move(fn);
  ++running_;
  w->cv.notify_one();
}

void WorkPool::Post(std::function<void()> fn) {
  bool start = false, watch = false;
  {
    std::lock_guard lock(mu_);
    // While a worker runs, work waits for it (a burst of short functions then runs on it alone,
    // and the other workers can reach their idle limit); Watch wakes another when it waits long.
    if (running_ == 0 && !idle_workers_.empty()) {
      HandLocked(std::move(fn));
      return;
    }
    pending_.push_back(std::move(fn));
    if (workers_ == 0) {
      ++workers_;
      start = true;
    } else if (!watching_) {
      watching_ = true;
      watch = true;
    }
  }
  if (start) StartWorker();
  if (watch) Watch();
}

bool WorkPool::StartWorker() {
  Status started = Ok();
  if (!start_) {
    started = StartDetached(name_ + " worker", [this] { Work(); });
  } else {
    try {
      start_([this] { Work(); });
      ThreadStarts().Started();
    } catch (const std::system_error& e) {
      ThreadStarts().Refused(name_ + " worker", e.code().message());
      started = Fail(ThreadRefusedError(e.code().message()));
    }
  }
  if (started) return true;
  bool watch = false;
  {
    std::lock_guard lock(mu_);
    --workers_;
    gone_.notify_all();
    // The work stays queued for a worker that comes free; when none runs (this was to be the only
    // one), nothing else would ever take it: the watcher tries the start again.
    if (!pending_.empty() && !watching_) {
      watching_ = true;
      watch = true;
    }
  }
  if (watch) Watch();
  return false;
}

void WorkPool::Watch() {
  (void)Timers();  // the strand's thread, should its start have been refused so far
  asio::post(watcher_->strand, [this] {
    watcher_->timer.expires_after(kStarved);
    watcher_->timer.async_wait([this](const boost::system::error_code&) {
      bool start = false;
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) {
          watching_ = false;
          gone_.notify_all();
          return;
        }
        // Work waited a whole spell while the workers running were busy (blocked, or on long work):
        // one more worker takes it.
        if (!idle_workers_.empty()) {
          std::function<void()> job = std::move(pending_.front());
          pending_.pop_front();
          HandLocked(std::move(job));
        } else {
          ++workers_;
          start = true;
        }
      }
      if (start) StartWorker();
      Watch();
    });
  });
}

void WorkPool::Work() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  if (nice_ != 0) {
    const auto tid = static_cast<id_t>(gettid());
    (void)setpriority(PRIO_PROCESS, tid, std::min(19, getpriority(PRIO_PROCESS, tid) + nice_));
  }
  Idle me;
  std::unique_lock lock(mu_);
  while (true) {
    std::function<void()> job;
    if (!pending_.empty()) {
      job = std::move(pending_.front());
      pending_.pop_front();
      ++running_;
    } else {
      if (closing_) break;
      idle_workers_.push_back(&me);
      if (!me.cv.wait_for(lock, idle_, [&] { return me.job != nullptr || closing_; }) || !me.job) {
        std::erase(idle_workers_, &me);
        break;
      }
      job = std::move(me.job);
      me.job = nullptr;
    }
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again: their destructors may post
    lock.lock();
    --running_;
  }
  --workers_;
  gone_.notify_all();
}

std::size_t WorkPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

std::size_t WorkPool::IdleWorkers() const {
  std::lock_guard lock(mu_);
  return idle_workers_.size();
}

// Never destroyed: workers serve until the process exits, so no exit-time destructor waits for them.
WorkPool& SharedWorkers() {
  static WorkPool* pool = new WorkPool("bg-work", 0, kSharedIdle);
  return *pool;
}

WorkPool& LowPriorityWorkers() {
  static WorkPool* pool = new WorkPool("bg-work-low", kLowPriorityNice, kSharedIdle);
  return *pool;
}

// ---- loops ----

namespace {

// One loop. Its waits run on a strand of the timer thread, its steps and its end on the pool; the
// stop signal's callback only cancels the wait, on the strand.
struct Loop : std::enable_shared_from_this<Loop> {
  explicit Loop(LoopOptions o)
      : opts(std::move(o)), strand(asio::make_strand(Timers())), timer(strand), done(StopSignal::New()) {}

  // From the pool: waits `d`, then hands the next step to the pool.
  void Wait(std::chrono::nanoseconds d) {
    (void)Timers();  // the strand's thread, should its start have been refused so far
    asio::post(strand, [self = shared_from_this(), d] {
      if (self->opts.stop && self->opts.stop->Closed()) return self->ToPool();
      self->timer.expires_after(d);
      self->timer.async_wait([self](const boost::system::error_code&) { self->ToPool(); });
    });
  }

  void ToPool() {
    opts.pool->Post([self = shared_from_this()] { self->Step(); });
  }

  // On the pool.
  void Step() {
    if (Stopped()) return End(true);
    std::optional<std::chrono::nanoseconds> next;
    if (!Recover(opts.label, [&] { next = opts.step(); }) || !next) return End(false);
    if (Stopped()) return End(true);
    Wait(std::max(*next, std::chrono::nanoseconds::zero()));
  }

  void End(bool stopped) {
    if (stopped && opts.on_stop) Recover(opts.label, opts.on_stop);
    if (opts.stop) opts.stop->RemoveCallback(stop_cb);
    opts.step = nullptr;
    opts.on_stop = nullptr;
    done->Close();
  }

  bool Stopped() const { return opts.stop && opts.stop->Closed(); }

  LoopOptions opts;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // used on the strand only
  std::shared_ptr<StopSignal> done;
  StopSignal::CallbackId stop_cb = 0;
};

}  // namespace

Task StartLoop(LoopOptions opts) {
  if (!opts.pool) opts.pool = &SharedWorkers();
  auto loop = std::make_shared<Loop>(std::move(opts));
  if (loop->opts.stop) {
    if (loop->opts.stop->Closed()) {
      loop->done->Close();
      return Task(nullptr, loop->done);
    }
    std::weak_ptr<Loop> weak = loop;
    loop->stop_cb = loop->opts.stop->OnClose([weak] {
      if (auto l = weak.lock()) asio::post(l->strand, [l] { l->timer.cancel(); });
    });
  }
  loop->Wait(loop->opts.first);
  return Task(nullptr, loop->done);
}

}  // namespace torvane::base
