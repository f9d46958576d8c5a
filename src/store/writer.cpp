#include "src/store/writer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/base/threads.h"

namespace torvane::store {
namespace {

using namespace std::chrono_literals;

// What of a call's limit its context gets: the rest is for ending a statement the context cut
// (sql::kCancelLimit), or half of a limit too short for that.
std::chrono::milliseconds CallBudget(std::chrono::milliseconds call_limit) {
  return std::max(call_limit - sql::kCancelLimit, call_limit / 2);
}
constexpr auto kPassTimeout = 60s;

using SteadyClock = std::chrono::steady_clock;

// What one waiting row counts against the byte bound.
std::size_t RowBytes(const TimelineRecord& r) {
  std::size_t n = sizeof(TimelineRecord) + r.Cluster.size() + r.Sev.size() + r.Cat.size() + r.Kind.size() +
                  r.NS.size() + r.Name.size() + r.Title.size();
  for (const auto& line : r.Detail) n += sizeof(std::string) + line.size();
  return n;
}

// Whether the store could not do the work (out of reach, busy, full, closed, out of time) rather
// than refused what it was given. Such a write may succeed later, and may even have gone through
// unseen: it is tried again, whole and under its key, and never given up on before shut-down.
bool StoreUnavailable(const base::Error& e) {
  return e.Is(sql::kUnavailableTag) || e.Is(sql::kDeadlineTag) || e.Is(sql::kCanceledTag) || e.Is(sql::kClosedTag);
}

std::string Elapsed(SteadyClock::duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// While rows are being dropped, the log counts them at most this often.
constexpr auto kDropReport = 60s;

// Why a row was dropped.
enum class DropCause { kBound, kRefused, kShutdown };
constexpr std::size_t kDropCauses = 3;

// The log's account of the rows a writer dropped, whatever the cause: a line at the first drop,
// then at most one every kDropReport while drops go on, one once a kDropReport has passed without a
// drop ("they stopped"), and one at exit. Each line gives the rows dropped since the previous line,
// by cause, and since the writer was made, so the last line's total is every row the store did not
// get. Times are the injected clock's steady reading.
//
// Lines are written in the order they were decided, though decided on many threads and written
// with no lock held: a thread that decides a line while another writes lines hands it to that
// thread, which writes it after its own. Safe for concurrent use.
class DropReport {
 public:
  explicit DropReport(const base::Clock& clock) : clock_(clock) {}

  // Counts `n` rows dropped for `cause`, logging the first or a periodic line when one is due. With
  // `told`, the caller has logged these rows itself: no line now, the next one counts them.
  void Count(DropCause cause, std::int64_t n, bool told = false) {
    std::unique_lock lock(mu_);
    const base::SteadyTime now = clock_.SteadyNow();
    since_line_[static_cast<std::size_t>(cause)] += n;
    total_.store(total_.load() + n);
    last_drop_ = now;
    if (told) return;
    if (!dropping_) {
      dropping_ = true;
      QueueLocked("dropping entries", now);
    } else if (now - last_line_ >= kDropReport) {
      QueueLocked("still dropping entries", now);
    }
    WriteLocked(lock, false);
  }

  // Logs that drops have stopped once a kDropReport has passed since the last drop; nothing before
  // that, or when none are going on.
  void Quiet() {
    std::unique_lock lock(mu_);
    const base::SteadyTime now = clock_.SteadyNow();
    if (!dropping_ || now - last_drop_ < kDropReport) return;
    dropping_ = false;
    QueueLocked(fmt::format("no entries dropped for {}", Elapsed(now - last_drop_)), now);
    WriteLocked(lock, false);
  }

  // While drops go on: when, on the steady clock, Quiet will log unless another drop comes first.
  std::optional<SteadyClock::time_point> QuietAt() const {
    std::lock_guard lock(mu_);
    if (!dropping_) return std::nullopt;
    return SteadyClock::now() + (last_drop_ + kDropReport - clock_.SteadyNow());
  }

  // Logs the exit's line, and returns once it is written: nothing when no row was dropped since the
  // writer was made, or since an earlier exit's line.
  void Exit() {
    std::unique_lock lock(mu_);
    if (total_.load() == exit_total_) return;
    exit_total_ = total_.load();
    dropping_ = false;
    QueueLocked("at exit, entries dropped", clock_.SteadyNow());
    WriteLocked(lock, true);
  }

  std::int64_t Total() const { return total_.load(); }

 private:
  void QueueLocked(std::string_view lead, base::SteadyTime now) {
    static constexpr std::array<std::string_view, kDropCauses> kWhy = {"over the queue's bound", "refused by the store",
                                                                        "at shut-down"};
    std::int64_t since = 0;
    std::string why;
    for (std::size_t i = 0; i < kDropCauses; ++i) {
      if (since_line_[i] == 0) continue;
      since += since_line_[i];
      why += fmt::format("{}{} {}", why.empty() ? " (" : ", ", since_line_[i], kWhy[i]);
    }
    if (!why.empty()) why += ")";
    since_line_ = {};
    last_line_ = now;
    queued_.push_back(
        fmt::format("timeline: {}: {} since the last line, {} since start{}", lead, since, total_.load(), why));
  }

  // Writes the queued lines unless another thread is writing them (it writes these too); with
  // `wait`, returns only once they are written.
  void WriteLocked(std::unique_lock<std::mutex>& lock, bool wait) {
    if (writing_) {
      if (wait) written_.wait(lock, [this] { return !writing_; });
      return;
    }
    writing_ = true;
    while (!queued_.empty()) {
      std::vector<std::string> lines = std::exchange(queued_, {});
      lock.unlock();
      for (const std::string& line : lines) base::LogLine(line);
      lock.lock();
    }
    writing_ = false;
    written_.notify_all();
  }

  const base::Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below; total_ is written under it and read without
  std::condition_variable written_;
  std::atomic<std::int64_t> total_{0};
  std::array<std::int64_t, kDropCauses> since_line_{};  // by DropCause, since the last line
  bool dropping_ = false;  // the first line was logged and the line that drops stopped not yet
  std::int64_t exit_total_ = 0;  // the total of the last exit's line
  base::SteadyTime last_drop_, last_line_;
  std::vector<std::string> queued_;  // lines decided, not yet written
  bool writing_ = false;             // a thread is writing queued_
};

class Writer final : public TimelineWriter {
 public:
  Writer(std::shared_ptr<Store> store, TimelineWriterOptions opts)
      : store_(std::move(store)), opts_(opts), drops_(opts.clock != nullptr ? *opts.clock : base::SystemClock()) {
    std::random_device seed;
    rng_.seed((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    StartTask();
  }

  ~Writer() override { Close(); }

  void Append(TimelineRecord r) override {
    if (closed_.load(std::memory_order_acquire)) {
      drops_.Count(DropCause::kShutdown, 1);
      return;
    }
    std::size_t dropped = 0;
    DropCause cause = DropCause::kBound;
    {
      std::lock_guard lock(mu_);
      // Looked at again under the lock: a row queued after Close set the flag could land after the
      // drain has ended and be lost without being counted.
      if (closed_.load(std::memory_order_relaxed)) {
        dropped = 1;
        cause = DropCause::kShutdown;
      } else {
        const std::size_t bytes = RowBytes(r);
        queue_.push_back({std::move(r), bytes});
        queued_bytes_ += bytes;
        // Over the bound the oldest rows go; the newest row stays even when it alone is over.
        while (queue_.size() > 1 && (queue_.size() > opts_.max_rows || queued_bytes_ > opts_.max_bytes)) {
          queued_bytes_ -= queue_.front().bytes;
          queue_.pop_front();
          ++dropped;
        }
        cv_.notify_one();
      }
    }
    if (dropped > 0) drops_.Count(cause, static_cast<std::int64_t>(dropped));
    if (!started_.load()) StartTask();
  }

  std::int64_t Dropped() const override { return drops_.Total(); }

  void Close() override { Close(opts_.close_limit); }

  void Close(std::chrono::nanoseconds limit) override {
    {
      std::lock_guard lock(mu_);
      const auto now = SteadyClock::now();
      const auto deadline = now + std::chrono::duration_cast<SteadyClock::duration>(limit);
      if (!closed_.load(std::memory_order_relaxed)) {
        close_started_ = now;
        close_deadline_ = deadline;
      } else {
        close_deadline_ = std::min(close_deadline_, deadline);
      }
      closed_.store(true, std::memory_order_release);
      cv_.notify_all();
      done_cv_.notify_all();  // the other callers wait for the deadline that now holds
    }
    // A writer that never had its task drains here, within the same close limit (no task starts
    // once closed).
    bool drain_here = false;
    {
      std::lock_guard start_lock(start_mu_);
      drain_here = !started_.load() && !std::exchange(drained_here_, true);
    }
    if (drain_here) Drain();
    std::unique_lock lock(mu_);
    while (!done_) {
      if (SteadyClock::now() < close_deadline_) {
        done_cv_.wait_until(lock, close_deadline_);
        continue;
      }
      // The deadline has passed with a store call under way, or about to end: cut it, so that the
      // task gives up now rather than when the call's own limit ends.
      lock.unlock();
      cut_.request_stop();
      lock.lock();
      cv_.notify_all();
      done_cv_.wait(lock, [this] { return done_; });
    }
    lock.unlock();
    {
      std::lock_guard join_lock(join_mu_);
      if (task_.joinable()) task_.join();
    }
    drops_.Exit();
  }

 private:
  struct Queued {
    TimelineRecord rec;
    std::size_t bytes;
  };

  // What the task knows of a store that keeps failing; the task's own.
  struct Outage {
    bool active = false;
    SteadyClock::time_point since, last_report;
    std::int64_t attempts = 0;
    std::int64_t dropped_before = 0;
    std::string last_error;
  };

  // Takes up to batch_limit_ rows off the queue; mu_ held.
  std::vector<TimelineRecord> TakeBatchLocked() {
    std::vector<TimelineRecord> batch;
    std::size_t n = std::min(queue_.size(), batch_limit_);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      queued_bytes_ -= queue_.front().bytes;
      batch.push_back(std::move(queue_.front().rec));
      queue_.pop_front();
    }
    return batch;
  }

  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // A fresh key for a batch: 128 random bits in hex.
  std::string NewBatchKey() { return fmt::format("{:016x}{:016x}", rng_(), rng_()); }

  // The limit of one store call: call_limit, with the end of a statement it cuts (sql::kCancelLimit)
  // included, and after Close no later than the close deadline; a call under way when the deadline
  // passes is cut then (see Close).
  Context CallContext() {
    Context ctx = Context::WithTimeout(CallBudget(opts_.call_limit)).WithStop(cut_.get_token());
    std::lock_guard lock(mu_);
    if (closed_.load()) ctx = ctx.WithDeadline(close_deadline_);
    return ctx;
  }

  // Puts the rows of `batch` from `from` on back at the head of the queue, in order. They count
  // against the queue's bound again.
  void PutBack(std::vector<TimelineRecord>& batch, std::size_t from) {
    std::lock_guard lock(mu_);
    for (std::size_t i = batch.size(); i > from; --i) {
      const std::size_t bytes = RowBytes(batch[i - 1]);
      queue_.push_front({std::move(batch[i - 1]), bytes});
      queued_bytes_ += bytes;
    }
    batch.resize(from);
  }

  // After a full batch of `n` rows was stored in `took`: the next batches may hold as many rows as
  // the store writes in half a call's budget at that pace, at most twice as many, up to kMaxBatch. A
  // batch short of the limit says little of the pace (a call's own cost dominates) and changes
  // nothing; the size shrinks only by Split.
  void Adapt(std::size_t n, SteadyClock::duration took) {
    if (n < batch_limit_ || batch_limit_ >= kMaxBatch) return;
    const auto target = std::chrono::duration_cast<SteadyClock::duration>(CallBudget(opts_.call_limit)) / 2;
    std::size_t fit = kMaxBatch;
    if (took.count() > 0) {
      fit = static_cast<std::size_t>(static_cast<double>(n) * static_cast<double>(target.count()) /
                                     static_cast<double>(took.count()));
    }
    if (fit <= n) return;
    std::lock_guard lock(mu_);
    batch_limit_ = std::min({fit, 2 * n, kMaxBatch});
  }

  // A batch cut by the call's limit before its commit: the first half stays, under a fresh key, and
  // the rest goes back to the head of the queue; batches stay that small until Adapt grows them.
  void Split(std::vector<TimelineRecord>& batch, std::string& key, const base::Error& err) {
    const std::size_t cut = batch.size();
    const std::size_t half = cut / 2;
    PutBack(batch, half);
    {
      std::lock_guard lock(mu_);
      batch_limit_ = half;
    }
    key = NewBatchKey();
    ++splits_unreported_;
    const auto now = SteadyClock::now();
    if (splits_reported_ && now - last_split_report_ < opts_.outage_report) return;
    const std::int64_t more = splits_unreported_ - 1;
    splits_unreported_ = 0;
    splits_reported_ = true;
    last_split_report_ = now;
    base::Logf("timeline: the store did not take a batch of {} entries within {}: {} — writing {} at a time, as many "
               "as it takes in time{}",
               cut, base::FormatDuration(CallBudget(opts_.call_limit)), err.Message(), half,
               more > 0 ? fmt::format(" ({} more batches were cut since the last such line)", more) : std::string());
  }

  // Logs once a queue of more than a batch that has grown for growth_window: its size and rate. It
  // is logged again only after the queue has stayed within one batch for a whole growth_window.
  void WatchGrowth() {
    const std::size_t waiting = Waiting();
    const auto now = SteadyClock::now();
    if (waiting <= kMaxBatch) {
      if (!growth_.calm) {
        const bool logged = growth_.logged;
        growth_ = Growth{};
        growth_.logged = logged;
        growth_.calm = true;
        growth_.calm_since = now;
      }
      if (growth_.logged && now - growth_.calm_since >= opts_.growth_window) growth_.logged = false;
      return;
    }
    if (!growth_.tracking || waiting < growth_.from) {
      const bool logged = growth_.logged;
      growth_ = Growth{};
      growth_.tracking = true;
      growth_.since = now;
      growth_.from = waiting;
      growth_.logged = logged;
      return;
    }
    if (growth_.logged || now - growth_.since < opts_.growth_window || waiting <= growth_.from) return;
    growth_.logged = true;
    const double secs = std::chrono::duration<double>(now - growth_.since).count();
    const double rate = static_cast<double>(waiting - growth_.from) / secs;
    base::Logf("timeline: the store is slower than the journal: {} entries waiting, {:.0f} more a second over the "
               "last {}; at {} waiting the oldest are dropped",
               waiting, rate, Elapsed(now - growth_.since), opts_.max_rows);
  }

  // Logs the refusals counted since the last line, once refusal_report has passed since it (or now,
  // when `now_anyway`).
  void ReportRefusals(bool now_anyway) {
    if (refused_batches_unreported_ == 0 && refused_rows_unreported_ == 0) return;
    const auto now = SteadyClock::now();
    if (!now_anyway && now - last_refusal_report_ < opts_.refusal_report) return;
    base::Logf("timeline: in the last {} the store refused {} more batches and {} more entries were dropped as "
               "refused ({} in all); its last answer: {}",
               Elapsed(now - last_refusal_report_), refused_batches_unreported_, refused_rows_unreported_, refused_,
               last_refusal_);
    refused_batches_unreported_ = 0;
    refused_rows_unreported_ = 0;
    last_refusal_report_ = now;
  }

  // A batch the store refused: the first is logged with its answer, later ones counted.
  void BatchRefused(std::size_t n, const base::Error& err) {
    last_refusal_ = err.Message();
    if (refused_batches_++ > 0) {
      ++refused_batches_unreported_;
      return;
    }
    last_refusal_report_ = SteadyClock::now();
    base::Logf("timeline: the store refused a batch of {} entries: {} — writing them one at a time", n,
               err.Message());
  }

  // A store call that failed: its error and when it began.
  struct Failure {
    const base::Error& err;
    SteadyClock::time_point started;
  };

  // Past the close deadline: gives up the rows left (`left` in hand plus the queue), counts them as
  // dropped and logs, in one line, how many and why: the store failing (the outage's last error, or
  // `failed`'s), a write it had not answered when the deadline cut it, or a store too slow for the
  // queue. False, and nothing done, before the deadline.
  bool GiveUpIfLate(std::size_t left, const Outage& outage, const Failure* failed) {
    std::size_t n = 0;
    SteadyClock::duration limit{};
    {
      std::lock_guard lock(mu_);
      if (!closed_.load() || SteadyClock::now() < close_deadline_) return false;
      n = left + queue_.size();
      queue_.clear();
      queued_bytes_ = 0;
      limit = close_deadline_ - close_started_;
    }
    const auto now = SteadyClock::now();
    // A context's end past the deadline is the deadline's cut, not an answer of the store.
    const bool cut = failed != nullptr && (failed->err.Is(sql::kDeadlineTag) || failed->err.Is(sql::kCanceledTag));
    if (outage.active || (failed != nullptr && !cut)) {
      const std::string why = outage.active && (cut || failed == nullptr) ? outage.last_error : failed->err.Message();
      base::Logf("timeline: the store is still failing at shut-down after {}; {} entries were not written: {}",
                 Elapsed(now - (outage.active ? outage.since : failed->started)), n, why);
    } else if (cut) {
      base::Logf("timeline: the store had not answered a write for {} when shut-down's {} ran out; {} entries were "
                 "not written",
                 Elapsed(now - failed->started), Elapsed(limit), n);
    } else {
      base::Logf("timeline: the store did not take the queued entries within {} of shut-down; {} entries were not "
                 "written",
                 Elapsed(limit), n);
    }
    // The line above tells these rows; the exit's line, which follows, counts them.
    drops_.Count(DropCause::kShutdown, static_cast<std::int64_t>(n), /*told=*/true);
    return true;
  }

  // A row the store refused twice while it answered reads: dropped and counted; the first is named
  // on the log, later ones counted (ReportRefusals).
  void DropRefused(const TimelineRecord& r, const base::Error& err) {
    const std::int64_t n = ++refused_;
    last_refusal_ = err.Message();
    if (n > 1) {
      ++refused_rows_unreported_;
    } else {
      last_refusal_report_ = SteadyClock::now();
      base::Logf("timeline: the store refused the entry {} {} {}/{} at {} {}; dropped it ({} refused so far): {}",
                 r.Cluster, r.Kind, r.NS, r.Name, r.T, base::Quote(r.Title), n, err.Message());
    }
    drops_.Count(DropCause::kRefused, 1);
  }

  void Run() {
    Write();
    ReportRefusals(true);
  }

  // Starts the task unless it runs or the writer is closed. Rows wait in the queue for it: a start
  // refused (a pids limit) is tried again by the next Append, and failing that Close drains them.
  void StartTask() {
    std::unique_lock start_lock(start_mu_, std::try_to_lock);
    if (!start_lock.owns_lock() || started_.load() || closed_.load()) return;
    auto t = base::StartThread("timeline writer", [this] { Drain(); });
    if (!t) return;
    std::lock_guard join_lock(join_mu_);
    task_ = std::move(*t);
    started_.store(true);
  }

  // The task's whole life: writes until closed and drained, then says it is done.
  void Drain() {
    base::Recover("timeline writer", [this] { Run(); });
    std::lock_guard lock(mu_);
    done_ = true;
    done_cv_.notify_all();
  }

  // Writes batches as rows arrive. A batch the store could not take is tried again after a back-off;
  // one it refused is written row by row, dropping the rows it refuses. Once closed, drains what is
  // queued and ends, giving up what is left at the close deadline.
  void Write() {
    std::vector<TimelineRecord> batch;
    std::string key;
    // Row by row: after the store refused `batch`, rows [0, next) are written or dropped; the store
    // refused row `next` once already while it answered a read when `refused_once`.
    bool row_by_row = false;
    std::size_t next = 0;
    bool refused_once = false;
    // No attempt under `key` can have stored anything: each failed before its commit.
    bool key_unstored = true;
    // Batches cut by the call's limit since the last that was stored.
    int cuts = 0;
    Outage outage;
    auto backoff = opts_.first_retry;
    // After `done` rows were written (or dropped as refused): the outage, if any, is over.
    auto progressed = [&](std::size_t done) {
      if (outage.active) {
        base::Logf("timeline: the store answers again after {} ({} failed attempts); {} entries held during the "
                   "outage are being written, {} were dropped",
                   Elapsed(SteadyClock::now() - outage.since), outage.attempts, done + batch.size() - next + Waiting(),
                   Dropped() - outage.dropped_before);
        outage = Outage{};
      }
      backoff = opts_.first_retry;
      if (next == batch.size()) batch.clear();
    };
    for (;;) {
      if (batch.empty()) {
        drops_.Quiet();
        // While drops go on the wait ends when they would count as stopped, to say so.
        const auto quiet_at = drops_.QuietAt();
        std::unique_lock lock(mu_);
        const auto ready = [this] { return !queue_.empty() || closed_.load(); };
        if (quiet_at && !cv_.wait_until(lock, *quiet_at, ready)) continue;
        cv_.wait(lock, ready);
        if (queue_.empty()) return;  // closed and drained
        batch = TakeBatchLocked();
        lock.unlock();
        key = NewBatchKey();
        row_by_row = false;
        next = 0;
        refused_once = false;
        key_unstored = true;
        WatchGrowth();
      }
      ReportRefusals(false);
      drops_.Quiet();
      if (GiveUpIfLate(batch.size() - next, outage, nullptr)) return;

      base::Status st;
      const auto started = SteadyClock::now();
      if (!row_by_row) {
        st = store_->AppendTimelineOnce(CallContext(), key, batch);
        if (st) {
          Adapt(batch.size(), SteadyClock::now() - started);
          cuts = 0;
          next = batch.size();
          progressed(batch.size());
          continue;
        }
        if (const Failure failed{st.error(), started}; GiveUpIfLate(batch.size() - next, outage, &failed)) return;
        if (!StoreUnavailable(st.error())) {
          // The store answered and refused the batch, so no attempt at it was stored (the key would
          // have been found): its rows may go one at a time, under keys of their own.
          BatchRefused(batch.size(), st.error());
          row_by_row = true;
          continue;
        }
        if (!st.error().Is(kNotStoredTag)) {
          key_unstored = false;
        } else if (st.error().Is(sql::kDeadlineTag) && key_unstored && batch.size() > 1) {
          // Too much for the store in the time: half of it now, the rest behind it. The first cut is
          // the store's pace, tried again at once; cut after cut it may as well be down, so the
          // outage is logged and backed off as any.
          Split(batch, key, st.error());
          if (++cuts == 1) continue;
        }
      } else {
        const TimelineRecord& row = batch[next];
        st = store_->AppendTimelineOnce(CallContext(), fmt::format("{}.{}", key, next), {row});
        if (st) {
          ++next;
          refused_once = false;
          progressed(1);
          continue;
        }
        if (!StoreUnavailable(st.error())) {
          // Refused: this row, or everything? A store that answers a read of the journal works.
          if (auto read = store_->RecentTimeline(CallContext(), row.Cluster, 1); read) {
            if (refused_once) {
              DropRefused(row, st.error());
              ++next;
              refused_once = false;
              progressed(1);
            } else {
              refused_once = true;  // once more at once: a refusal that passes is no fault of the row
            }
            continue;
          }
        }
      }

      if (const Failure failed{st.error(), started}; GiveUpIfLate(batch.size() - next, outage, &failed)) return;
      const auto now = SteadyClock::now();
      ++outage.attempts;
      outage.last_error = st.error().Message();
      const std::size_t held = batch.size() - next;
      if (!outage.active) {
        outage.active = true;
        outage.since = outage.last_report = now;
        outage.dropped_before = Dropped();
        base::Logf("timeline: persisting {} entries: {} — keeping them and what follows queued (up to {} entries) and "
                   "retrying until the store answers",
                   held, outage.last_error, opts_.max_rows);
      } else if (now - outage.last_report >= opts_.outage_report) {
        outage.last_report = now;
        base::Logf("timeline: the store has been failing for {}: {} entries waiting, {} dropped, {} attempts; last "
                   "error: {}",
                   Elapsed(now - outage.since), held + Waiting(), Dropped() - outage.dropped_before,
                   outage.attempts, outage.last_error);
      }
      {
        std::unique_lock lock(mu_);
        auto until = now + backoff;
        if (closed_.load()) until = std::min(until, close_deadline_);
        // Close cuts a back-off short: the drain tries at once.
        const bool was_closed = closed_.load();
        cv_.wait_until(lock, until, [&] { return closed_.load() != was_closed || cut_.stop_requested(); });
      }
      backoff = std::min(backoff * 2, opts_.max_retry);
    }
  }

  const std::shared_ptr<Store> store_;
  const TimelineWriterOptions opts_;
  std::mt19937_64 rng_;        // the task's own
  std::int64_t refused_ = 0;  // rows dropped as refused; the task's own

  // What the task knows of a growing queue; the task's own.
  struct Growth {
    bool tracking = false;
    SteadyClock::time_point since;
    std::size_t from = 0;  // rows waiting at `since`
    bool logged = false;
    bool calm = false;  // within one batch since `calm_since`
    SteadyClock::time_point calm_since;
  };
  Growth growth_;
  // Refusals and cut batches, and when they were last logged; the task's own.
  std::int64_t refused_batches_ = 0;
  std::int64_t refused_batches_unreported_ = 0;
  std::int64_t refused_rows_unreported_ = 0;
  std::string last_refusal_;
  SteadyClock::time_point last_refusal_report_;
  std::int64_t splits_unreported_ = 0;
  bool splits_reported_ = false;
  SteadyClock::time_point last_split_report_;
  DropReport drops_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards queue_, queued_bytes_, batch_limit_, close_started_, close_deadline_ and done_
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t batch_limit_ = kMaxBatch;  // the most rows of one batch; written by the task only
  SteadyClock::time_point close_started_;  // the first Close
  SteadyClock::time_point close_deadline_;  // the earliest of the Close calls' limits
  bool done_ = false;
  // Requested once the close deadline has passed: ends the store call under way.
  std::stop_source cut_;

  std::mutex start_mu_;               // one start of the task at a time; guards drained_here_
  std::atomic<bool> started_{false};  // the task runs (or has run) on task_
  bool drained_here_ = false;         // Close ran the task's work itself
  std::mutex join_mu_;                // guards task_ and serialises its join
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
      : store_(std::move(store)),
        days_(days),
        stop_(std::move(stop)),
        opts_(opts),
        state_(std::make_shared<RetentionState>()),
        on_end_(std::move(on_end)) {
    if (days_ <= 0) {
      // Nothing is ever pruned: no thread is needed for that.
      started_ = true;
      state_->done = true;
      return;
    }
    (void)Start();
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

  bool Start() override {
    {
      std::lock_guard lock(state_->mu);
      if (started_) return true;
      if (starting_ || closed_ || stop_.stop_requested()) return false;
      starting_ = true;
    }
    auto t = base::StartThread("retention loop", [state = state_, store = store_, days = days_, stop = stop_,
                                                  opts = opts_] {
      // A start that raced with the stop runs no pass: it would only be cut.
      if (!stop.stop_requested()) {
        base::Recover("retention loop", [&] { RunRetention(*store, days, stop, opts); });
      }
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    });
    std::string line;
    {
      std::lock_guard lock(state_->mu);
      starting_ = false;
      if (t) {
        task_ = std::move(*t);
        started_ = true;
        if (refused_) line = "store: retention loop started; the journal is pruned again";
      } else if (!std::exchange(refused_, true)) {
        // Said once, however often the start is tried again; the tries are counted by the log of
        // refusals.
        line = fmt::format("store: retention loop not started ({}); the journal is not pruned until threads start again",
                           t.error().Message());
      }
      state_->cv.notify_all();
    }
    if (!line.empty()) base::LogLine(line);
    return t.has_value();
  }

  void Close(std::chrono::nanoseconds limit) override {
    std::unique_lock lock(state_->mu);
    closed_ = true;
    // A start under way decides whether there is a task to wait for.
    state_->cv.wait(lock, [this] { return !starting_; });
    if (!started_) return;  // never started, and never will be
    if (!state_->cv.wait_for(lock, limit, [this] { return state_->done; })) {
      lock.unlock();
      base::Logf(
          "store: retention prune did not finish within {}; closing the database anyway — the next prune "
          "repairs whatever this leaves",
          base::FormatDuration(limit));
    }
  }

 private:
  const std::shared_ptr<Store> store_;
  const int days_;
  const std::stop_token stop_;
  const RetentionOptions opts_;
  std::shared_ptr<RetentionState> state_;
  std::function<void()> on_end_;  // unhooks a stop signal
  // Guarded by state_->mu.
  bool starting_ = false;  // a Start is starting the thread
  bool started_ = false;   // the task runs or has run (task_ holds it), or has nothing to run
  bool refused_ = false;   // a start was refused (and said so)
  bool closed_ = false;    // Close was called: no start any more
  std::thread task_;       // written once, when started_ is set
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

// One pass. Its calls end with `stop`: a pass under way at shut-down is cut (a prune is one
// statement, so a cut prune removes nothing) instead of holding the end of the process, and of
// SQLite's one write lock, for up to its whole limit; the next pass removes what it left.
void RetentionPass(Store& store, int days, const std::stop_token& stop, const RetentionOptions& opts) {
  const Context ctx = Context::WithTimeout(kPassTimeout).WithStop(stop);
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  const date::time_zone* zone = opts.zone != nullptr ? opts.zone : LocalZone();
  const base::SysTime cutoff = zone != nullptr ? RetentionCutoff(clock.Now(), days, zone)
                                               : clock.Now() - std::chrono::hours(24) * days;
  // A call that failed because the stop cut it is no failure of the store: said as such, and the
  // pass ends.
  auto stopped = [&](const base::Error& e, std::string_view prune) {
    if (!stop.stop_requested() || !e.Is(sql::kCanceledTag)) return false;
    base::Logf("store: {} stopped by the shut-down ({}d window); the next pass removes what it left", prune, days);
    return true;
  };

  if (auto removed = store.Prune(ctx, cutoff); !removed) {
    if (stopped(removed.error(), "retention prune")) return;
    base::Logf(
        "store: retention prune failed ({}d window): {} — the journal is no longer being bounded; this repeats "
        "daily until it succeeds",
        days, removed.error().Message());
  } else if (*removed > 0) {
    base::Logf("store: retention pruned {} records older than {}d", *removed, days);
  }
  if (auto chats = store.PruneChats(ctx, cutoff); !chats) {
    if (stopped(chats.error(), "chat retention prune")) return;
    base::Logf(
        "store: chat retention prune failed ({}d window): {} — conversation history is no longer being bounded; "
        "this repeats daily until it succeeds",
        days, chats.error().Message());
  } else if (*chats > 0) {
    base::Logf("store: retention pruned {} conversations untouched for {}d", *chats, days);
  }
}

}  // namespace

std::unique_ptr<TimelineWriter> NewTimelineWriter(std::shared_ptr<Store> store, TimelineWriterOptions opts) {
  return std::make_unique<Writer>(std::move(store), opts);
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
  RetentionPass(store, days, stop, opts);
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
    RetentionPass(store, days, stop, opts);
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
