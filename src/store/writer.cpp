#include "src/store/writer.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/recover.h"

namespace torvane::store {
namespace {

using namespace std::chrono_literals;

constexpr auto kFlushTimeout = 10s;
constexpr auto kPassTimeout = 60s;

class Writer final : public TimelineWriter {
 public:
  explicit Writer(std::shared_ptr<Store> store) : store_(std::move(store)) {
    task_ = std::thread([this] {
      base::Recover("timeline writer", [this] { Run(); });
      std::lock_guard lock(mu_);
      done_ = true;
      done_cv_.notify_all();
    });
  }

  ~Writer() override { Close(); }

  void Append(TimelineRecord r) override {
    if (closed_.load(std::memory_order_acquire)) {
      CountDrop();
      return;
    }
    {
      std::lock_guard lock(mu_);
      // Looked at again under the lock: a row queued after Close set the flag could land after the
      // drain has ended and be lost without being counted.
      if (!closed_.load(std::memory_order_relaxed) && queue_.size() < kQueueCapacity) {
        queue_.push_back(std::move(r));
        cv_.notify_one();
        return;
      }
    }
    CountDrop();
  }

  std::int64_t Dropped() const override { return dropped_.load(); }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_.store(true, std::memory_order_release);
      cv_.notify_all();
    }
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return done_; });
    lock.unlock();
    std::lock_guard join_lock(join_mu_);
    if (task_.joinable()) task_.join();
  }

 private:
  void CountDrop() {
    std::int64_t n = dropped_.fetch_add(1) + 1;
    if (n == 1 || n % 1000 == 0) base::Logf("timeline: store is not keeping up, dropped {} entries", n);
  }

  // Takes up to kMaxBatch rows off the queue; mu_ held.
  std::vector<TimelineRecord> TakeBatchLocked() {
    std::vector<TimelineRecord> batch;
    std::size_t n = std::min(queue_.size(), kMaxBatch);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  // Writes batches as rows arrive; once closed, drains what is queued and ends.
  void Run() {
    for (;;) {
      std::vector<TimelineRecord> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty() || closed_.load(); });
        if (queue_.empty()) return;  // closed and drained
        batch = TakeBatchLocked();
      }
      Flush(batch);
    }
  }

  void Flush(const std::vector<TimelineRecord>& batch) {
    auto st = store_->AppendTimeline(Context::WithTimeout(kFlushTimeout), batch);
    if (!st) base::Logf("timeline: persisting {} entries: {}", batch.size(), st.error().Message());
  }

  const std::shared_ptr<Store> store_;
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards queue_ and done_
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<TimelineRecord> queue_;
  bool done_ = false;

  std::mutex join_mu_;  // serialises the join of task_
  std::thread task_;
};

// The state a retention task shares with its loop handle; it outlives a handle whose Close gave up.
struct RetentionState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

class Retention final : public RetentionLoop {
 public:
  Retention(std::shared_ptr<Store> store, int days, std::stop_token stop, RetentionOptions opts,
            std::function<void()> on_end = nullptr)
      : state_(std::make_shared<RetentionState>()), on_end_(std::move(on_end)) {
    task_ = std::thread([state = state_, store = std::move(store), days, stop = std::move(stop), opts] {
      base::Recover("retention loop", [&] { RunRetention(*store, days, stop, opts); });
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    });
  }

  ~Retention() override {
    if (on_end_) on_end_();
    if (!task_.joinable()) return;
    bool done;
    {
      std::lock_guard lock(state_->mu);
      done = state_->done;
    }
    if (done) {
      task_.join();
    } else {
      task_.detach();  // a pass that outlived Close; it holds what it needs
    }
  }

  void Close(std::chrono::nanoseconds limit) override {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [this] { return state_->done; })) {
      lock.unlock();
      base::Logf(
          "store: retention prune did not finish within {}; closing the database anyway — the next prune "
          "repairs whatever this leaves",
          base::FormatDuration(limit));
    }
  }

 private:
  std::shared_ptr<RetentionState> state_;
  std::function<void()> on_end_;  // unhooks a stop signal
  std::thread task_;
};

// The local time zone: $TZ when it names a known zone, else the system's, else UTC (a machine
// without zone data still prunes, by UTC days).
const date::time_zone* LocalZone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
      std::string_view name = tz;
      if (name.starts_with(':')) name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

void RetentionPass(Store& store, int days, const RetentionOptions& opts) {
  const Context ctx = Context::WithTimeout(kPassTimeout);
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  const date::time_zone* zone = opts.zone != nullptr ? opts.zone : LocalZone();
  const base::SysTime cutoff = zone != nullptr ? RetentionCutoff(clock.Now(), days, zone)
                                               : clock.Now() - std::chrono::hours(24) * days;

  if (auto removed = store.Prune(ctx, cutoff); !removed) {
    base::Logf(
        "store: retention prune failed ({}d window): {} — the journal is no longer being bounded; this repeats "
        "daily until it succeeds",
        days, removed.error().Message());
  } else if (*removed > 0) {
    base::Logf("store: retention pruned {} records older than {}d", *removed, days);
  }
  if (auto chats = store.PruneChats(ctx, cutoff); !chats) {
    base::Logf(
        "store: chat retention prune failed ({}d window): {} — conversation history is no longer being bounded; "
        "this repeats daily until it succeeds",
        days, chats.error().Message());
  } else if (*chats > 0) {
    base::Logf("store: retention pruned {} conversations untouched for {}d", *chats, days);
  }
}

}  // namespace

std::unique_ptr<TimelineWriter> NewTimelineWriter(std::shared_ptr<Store> store) {
  return std::make_unique<Writer>(std::move(store));
}

base::SysTime RetentionCutoff(base::SysTime now, int days, const date::time_zone* zone) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(now);
  const auto sub = now - whole;
  const auto local = zone->to_local(whole);
  const auto day = floor<date::days>(local);
  const auto time_of_day = local - day;
  const auto earlier = (day - date::days(days)) + time_of_day;
  return zone->to_sys(earlier, date::choose::earliest) + sub;
}

void RunRetention(Store& store, int days, std::stop_token stop, const RetentionOptions& opts) {
  if (days <= 0) return;
  RetentionPass(store, days, opts);
  // A ticker started after the first pass: ticks fall every `interval` from here, however long a
  // pass takes; ticks missed while a pass ran longer than an interval are not made up.
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.interval);
  auto next = std::chrono::steady_clock::now() + interval;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    std::unique_lock lock(mu);
    // Woken only by `stop`; reaching `next` is the tick.
    if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    lock.unlock();
    RetentionPass(store, days, opts);
    const auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next <= now && interval.count() > 0) next += ((now - next) / interval + 1) * interval;
  }
}

std::unique_ptr<RetentionLoop> StartRetention(std::shared_ptr<Store> store, int days, std::stop_token stop,
                                              RetentionOptions opts) {
  return std::make_unique<Retention>(std::move(store), days, std::move(stop), opts);
}

std::unique_ptr<RetentionLoop> StartRetention(std::shared_ptr<Store> store, int days,
                                              const std::shared_ptr<base::StopSignal>& stop, RetentionOptions opts) {
  std::stop_source source;
  base::StopSignal::CallbackId id = 0;
  if (stop) id = stop->OnClose([source]() mutable { source.request_stop(); });
  std::function<void()> unhook;
  if (id != 0) unhook = [stop, id] { stop->RemoveCallback(id); };
  return std::make_unique<Retention>(std::move(store), days, source.get_token(), opts, std::move(unhook));
}

}  // namespace torvane::store
