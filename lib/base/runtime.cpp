#include "lib/base/runtime.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/recover.h"
#include "lib/base/threads.h"

namespace torvane::base {

namespace {

// Waits longer than this are treated as "forever" (steady_clock arithmetic would overflow).
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);

SteadyTime DeadlineAfter(std::chrono::nanoseconds d) {
  if (d > kForever) d = kForever;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// One thread that fires the deadlines of every Context in the process.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static auto* svc = new DeadlineService();  // lives for the whole process
    return *svc;
  }

  std::uint64_t Add(SteadyTime when, std::function<void()> fn) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      timers_.emplace(std::pair{when, id}, std::move(fn));
      when_.emplace(id, when);
      cv_.notify_one();
      if (started_) return id;
      started_ = true;
    }
    // A refused start is tried again by the next Add; the deadlines wait for the thread till then.
    if (!StartDetached("context deadlines", [this] { Run(); })) {
      std::lock_guard lock(mu_);
      started_ = false;
    }
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return;
    timers_.erase(std::pair{it->second, id});
    when_.erase(it);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = timers_.begin()->first.first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(timers_.begin()->second);
      when_.erase(timers_.begin()->first.second);
      timers_.erase(timers_.begin());
      lock.unlock();
      Recover("context deadline", fn);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers_;
  std::map<std::uint64_t, SteadyTime> when_;  // id -> its key in timers_
  std::uint64_t next_id_ = 1;
  bool started_ = false;
};

// An executor that a stop callback posts to only while its owner still waits: the owner lets it go
// (Release) as it ends. A callback can run, and is destroyed, on the closing thread after the owner
// has ended and its pool is gone; what it holds then must not be an executor of that pool.
template <typename Executor>
class PostGate {
 public:
  explicit PostGate(Executor ex) : ex_(std::move(ex)) {}

  template <typename Fn>
  void Post(Fn fn) {
    std::lock_guard lock(mu_);
    if (ex_) asio::post(*ex_, std::move(fn));
  }

  void Release() {
    std::optional<Executor> ex;
    std::lock_guard lock(mu_);
    ex.swap(ex_);  // destroyed here, on the owner's side, after the lock
  }

 private:
  std::mutex mu_;  // guards ex_
  std::optional<Executor> ex_;
};

}  // namespace

// ---- StopSignal ----

std::shared_ptr<StopSignal> StopSignal::New() { return std::shared_ptr<StopSignal>(new StopSignal()); }

std::shared_ptr<StopSignal> StopSignal::Child(const std::shared_ptr<StopSignal>& parent) {
  auto child = New();
  std::weak_ptr<StopSignal> weak = child;
  child->parent_ = parent;
  child->parent_cb_ = parent->OnClose([weak] {
    if (auto c = weak.lock()) c->Close();
  });
  return child;
}

StopSignal::~StopSignal() {
  if (parent_cb_ != 0) {
    if (auto p = parent_.lock()) p->RemoveCallback(parent_cb_);
  }
}

void StopSignal::Close() {
  std::map<CallbackId, std::function<void()>> callbacks;
  std::list<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    callbacks.swap(callbacks_);
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) Recover("stop signal callback", fn);
  for (auto& w : waiters) w->Complete(boost::system::error_code());
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(DeadlineAfter(d)); }

bool StopSignal::WaitUntil(SteadyTime deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return closed_; });
}

StopSignal::CallbackId StopSignal::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      const CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  Recover("stop signal callback", fn);
  return 0;
}

void StopSignal::RemoveCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void StopSignal::AddWaiter(std::shared_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  waiter->Complete(boost::system::error_code());
}

void StopSignal::CancelWait(const std::shared_ptr<Waiter>& waiter) {
  if (!waiter) return;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return;
    waiters_.erase(it);
  }
  waiter->Complete(asio::error::operation_aborted);
}

// ---- Context ----

Error CanceledError() { return Error("context canceled").WithTag(std::string(kCanceledTag)); }
Error DeadlineExceededError() { return Error("context deadline exceeded").WithTag(std::string(kDeadlineTag)); }

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> root(new Context());
  return root;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  return Derive(parent, std::nullopt);
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent, SteadyTime deadline) {
  return Derive(parent, deadline);
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              std::chrono::nanoseconds timeout) {
  return Derive(parent, DeadlineAfter(timeout));
}

std::shared_ptr<Context> Context::Derive(const std::shared_ptr<Context>& parent_in,
                                         std::optional<SteadyTime> deadline) {
  const std::shared_ptr<Context> parent = parent_in ? parent_in : Background();
  std::shared_ptr<Context> c(new Context());
  c->parent_ = parent;
  c->deadline_ = parent->deadline_;
  const bool own_timer = deadline && (!c->deadline_ || *deadline < *c->deadline_);
  if (own_timer) c->deadline_ = deadline;
  std::weak_ptr<Context> wc = c;
  std::weak_ptr<Context> wp = parent;
  if (parent.get() != Background().get()) {
    c->parent_cb_ = parent->done_->OnClose([wc, wp] {
      auto child = wc.lock();
      if (!child) return;
      auto p = wp.lock();
      auto why = p ? p->Err() : std::nullopt;
      child->Finish(why ? *why : CanceledError());
    });
  }
  if (own_timer && !c->Done()) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      c->Finish(DeadlineExceededError());
    } else {
      c->timer_id_ = DeadlineService::Get().Add(*deadline, [wc] {
        if (auto child = wc.lock()) child->Finish(DeadlineExceededError());
      });
    }
  }
  return c;
}

Context::~Context() {
  if (timer_id_ != 0) DeadlineService::Get().Remove(timer_id_);
  if (parent_cb_ != 0) parent_->done_->RemoveCallback(parent_cb_);
}

void Context::Cancel() {
  if (this == Background().get()) return;
  Finish(CanceledError());
}

void Context::Finish(Error why) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(why);
  }
  done_->Close();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// ---- tasks ----

Task Spawn(const asio::any_io_executor& ex, std::string label, const std::shared_ptr<Context>& parent,
           std::function<void(const std::shared_ptr<Context>&)> fn) {
  auto ctx = Context::WithCancel(parent);
  auto done = StopSignal::New();
  asio::post(ex, [label = std::move(label), ctx, done, fn = std::move(fn)] {
    Recover(label, [&] { fn(ctx); });
    ctx->Cancel();
    done->Close();
  });
  return Task(ctx, done);
}

Result<Task> TrySpawnThread(std::string label, const std::shared_ptr<Context>& parent,
                            std::function<void(const std::shared_ptr<Context>&)> fn) {
  auto ctx = Context::WithCancel(parent);
  auto done = StopSignal::New();
  // A throw of fn is logged before the task is done, so that a waiter finds the line.
  auto started = StartDetached(label, [label, ctx, done, fn = std::move(fn)] {
    Recover(label, [&] { fn(ctx); });
    ctx->Cancel();
    done->Close();
  });
  if (!started) {
    ctx->Cancel();
    return Fail(started.error());
  }
  return Task(ctx, done);
}

Task SpawnCoro(const asio::any_io_executor& ex, std::string label, const std::shared_ptr<Context>& parent,
               std::function<asio::awaitable<void>(std::shared_ptr<Context>)> fn) {
  auto ctx = Context::WithCancel(parent);
  auto done = StopSignal::New();
  // The coroutine, its completion and every emit of its cancellation run on one strand, so they
  // never race; an emit after the coroutine has finished would reach freed state, hence `finished`.
  // The context's close callback reaches the strand through `strand`, which the completion lets go:
  // the callback may run (and be destroyed) on another thread after the task's end, when the pool
  // behind the strand may be gone, and a strand must not be destroyed after its pool.
  auto strand = asio::make_strand(ex);
  struct CancelState {
    explicit CancelState(const asio::strand<asio::any_io_executor>& s) : gate(s) {}
    asio::cancellation_signal sig;
    bool finished = false;  // used on the strand only
    PostGate<asio::strand<asio::any_io_executor>> gate;
  };
  auto cancel = std::make_shared<CancelState>(strand);
  asio::co_spawn(
      strand, [fn = std::move(fn), ctx]() -> asio::awaitable<void> { co_await fn(ctx); },
      asio::bind_cancellation_slot(
          cancel->sig.slot(), [label = std::move(label), ctx, done, cancel](std::exception_ptr e) {
            cancel->finished = true;
            cancel->gate.Release();
            cancel->sig.slot().clear();  // what the coroutine left in the slot holds its executor
            if (e) {
              bool aborted = false;
              try {
                std::rethrow_exception(e);
              } catch (const boost::system::system_error& se) {
                aborted = se.code() == asio::error::operation_aborted && ctx->Done();
              } catch (...) {
              }
              if (!aborted) Recover(label, [&] { std::rethrow_exception(e); });
            }
            ctx->Cancel();
            done->Close();
          }));
  ctx->DoneSignal()->OnClose([cancel] {
    cancel->gate.Post([cancel] {
      if (!cancel->finished) cancel->sig.emit(asio::cancellation_type::terminal);
    });
  });
  return Task(ctx, done);
}

asio::awaitable<bool> SleepFor(std::chrono::nanoseconds d, std::shared_ptr<StopSignal> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_at(DeadlineAfter(d));
  StopSignal::CallbackId id = 0;
  auto gate = std::make_shared<PostGate<asio::any_io_executor>>(ex);
  if (stop) {
    std::weak_ptr<asio::steady_timer> weak = timer;
    id = stop->OnClose([gate, weak] {
      gate->Post([weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  gate->Release();
  if (stop) stop->RemoveCallback(id);
  co_return !ec && !(stop && stop->Closed());
}

// ---- ticker ----

std::chrono::nanoseconds RandomJitter(std::chrono::nanoseconds max) {
  if (max.count() <= 0) return std::chrono::nanoseconds(0);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(0, max.count());
  return std::chrono::nanoseconds(dist(rng));
}

namespace {

class TickerImpl final : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(const asio::any_io_executor& ex, TickerOptions opts, std::shared_ptr<StopSignal> stop,
             std::function<void()> fn)
      : strand_(asio::make_strand(ex)),
        timer_(strand_),
        opts_(std::move(opts)),
        stop_(std::move(stop)),
        fn_(std::move(fn)),
        stopped_(StopSignal::New()) {}

  ~TickerImpl() override {
    if (stop_ && stop_cb_ != 0) stop_->RemoveCallback(stop_cb_);
  }

  void Start() {
    if (stop_) {
      std::weak_ptr<TickerImpl> weak = weak_from_this();
      stop_cb_ = stop_->OnClose([weak] {
        if (auto t = weak.lock()) t->Stop();
      });
    }
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->last_start_ = std::chrono::steady_clock::now();
      if (self->opts_.immediate) {
        self->Tick();
      } else {
        self->Schedule();
      }
    });
  }

  void Stop() override {
    if (stopping_.exchange(true)) return;
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }

  const std::shared_ptr<StopSignal>& Stopped() const override { return stopped_; }

 private:
  // Runs on the strand.
  void Tick() {
    if (stopping_) {
      stopped_->Close();
      return;
    }
    last_start_ = std::chrono::steady_clock::now();
    Recover(opts_.label, fn_);
    Schedule();
  }

  // Runs on the strand.
  void Schedule() {
    if (stopping_) {
      stopped_->Close();
      return;
    }
    timer_.expires_at(last_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        opts_.period + RandomJitter(opts_.jitter)));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopping_) {
        self->stopped_->Close();
        return;
      }
      self->Tick();
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // used on the strand only
  const TickerOptions opts_;
  const std::shared_ptr<StopSignal> stop_;
  const std::function<void()> fn_;
  const std::shared_ptr<StopSignal> stopped_;
  std::atomic<bool> stopping_{false};
  SteadyTime last_start_;  // used on the strand only
  StopSignal::CallbackId stop_cb_ = 0;
};

}  // namespace

std::shared_ptr<Ticker> StartTicker(const asio::any_io_executor& ex, TickerOptions opts,
                                    std::shared_ptr<StopSignal> stop, std::function<void()> fn) {
  if (opts.period.count() <= 0) opts.period = std::chrono::milliseconds(1);
  auto t = std::make_shared<TickerImpl>(ex, std::move(opts), std::move(stop), std::move(fn));
  t->Start();
  return t;
}

// ---- semaphore ----

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) { s_->permits = permits; }

bool Semaphore::TryAcquire() {
  std::lock_guard lock(s_->mu);
  if (s_->permits == 0 || !s_->waiters.empty()) return false;
  --s_->permits;
  return true;
}

bool Semaphore::Acquire(const std::shared_ptr<StopSignal>& stop) {
  StopSignal::CallbackId id = 0;
  if (stop) {
    id = stop->OnClose([s = s_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
  }
  bool got = false;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return (s_->permits > 0 && s_->waiters.empty()) || (stop && stop->Closed()); });
    if (s_->permits > 0 && s_->waiters.empty()) {
      --s_->permits;
      got = true;
    }
  }
  if (stop) stop->RemoveCallback(id);
  return got;
}

bool Semaphore::AcquireFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_until(lock, DeadlineAfter(d), [&] { return s_->permits > 0 && s_->waiters.empty(); })) {
    return false;
  }
  --s_->permits;
  return true;
}

void Semaphore::Release() { ReleaseTo(s_); }

void Semaphore::ReleaseTo(const std::shared_ptr<State>& s) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(s->mu);
    if (!s->waiters.empty()) {
      w = std::move(s->waiters.front());
      s->waiters.pop_front();
    } else {
      ++s->permits;
    }
  }
  if (w) {
    Grant(s, w);
  } else {
    s->cv.notify_one();
  }
}

void Semaphore::Grant(const std::shared_ptr<State>& s, const std::shared_ptr<Waiter>& w) {
  std::weak_ptr<State> weak = s;
  w->CompleteRevocable(std::tuple<boost::system::error_code>(),
                       std::tuple<boost::system::error_code>(asio::error::operation_aborted),
                       [weak](std::tuple<boost::system::error_code>&) {
                         if (auto st = weak.lock()) ReleaseTo(st);
                       });
}

std::size_t Semaphore::Available() const {
  std::lock_guard lock(s_->mu);
  return s_->permits;
}

}  // namespace torvane::base
