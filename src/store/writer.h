// The two background tasks that sit on a Store: the batching journal writer, which carries journal
// rows from every cluster's journal into the store without ever making the journal wait, and the
// daily retention pass, which removes journal rows and chats older than the retention period.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include <date/tz.h>

#include "lib/base/clock.h"
#include "lib/base/runtime.h"
#include "src/store/store.h"

namespace torvane::store {

// The bounds and pace of a TimelineWriter; the defaults are the daemon's.
struct TimelineWriterOptions {
  // Rows waiting to be written (besides the one batch being written), bounded in number and in
  // bytes (the records' text plus their fixed size): at 300 rows a second, about five minutes.
  std::size_t max_rows = 100'000;
  std::size_t max_bytes = 64u << 20;
  // The back-off between attempts at a write the store could not take: doubles from `first_retry`
  // up to `max_retry`.
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds max_retry{5000};
  // While the store keeps failing, a count of what waits is logged this often.
  std::chrono::milliseconds outage_report{60'000};
  // While the store refuses rows, a count of the refusals is logged this often (the first is named).
  std::chrono::milliseconds refusal_report{60'000};
  // A queue of more than one batch that has grown for this long is logged, once until it has stayed
  // within one batch for as long.
  std::chrono::milliseconds growth_window{15'000};
  // The limit of one store call, the end of a statement it cuts included.
  std::chrono::milliseconds call_limit{10'000};
  // After Close, how long queued rows are still written (and a failing store retried) before the
  // rows left are given up.
  std::chrono::milliseconds close_limit{20'000};
  // The clock of the log's count of dropped rows (its steady reading); the system clock when null.
  const base::Clock* clock = nullptr;
};

// TimelineWriter takes journal rows into a bounded queue without blocking and writes them to the
// store on a task of its own, in batches of up to 512 rows (one AppendTimelineOnce each, `call_limit`
// per call, the end of a statement cut by it included), in queue order.
//
// A batch is as large as the store completes in about half the call's limit: a batch cut by the
// limit before its commit (the store tags the error kNotStoredTag, and no earlier attempt under its
// key can have been stored) is split, its first half written at once and the rest put back at the
// head of the queue; after each batch the size follows the rows a second the store managed, at most
// doubling, up to 512. So a store that is slow but working takes what it can. A queue of more than
// a batch that keeps growing for `growth_window` is logged once, with its size and rate.
//
// A batch that the store could not take (an error it tags unavailable, or a context's end) is kept
// and tried again, whole and under the same batch key, with back-off, until the store takes it;
// rows arriving meanwhile wait behind it. A retry never stores a batch twice (the store drops a key
// it has seen), nor half of one (each batch is one transaction). An outage is logged when it
// starts, with a count every `outage_report` while it lasts, and when it ends.
//
// A batch that the store refuses (any other error: its answer to the rows) is written again one row
// at a time, each under a key of its own, in order. A row that the store refuses twice, each time
// while it answers a read of the journal, is dropped and counted; while the store answers no read
// either (down, or its journal table gone) the row waits as in an outage. So a row the store will
// never take costs only that row, and blocks no other. The first refused batch and the first
// dropped row are logged with the store's answer, later ones only counted, every `refusal_report`.
//
// When the queue is over its bound the oldest waiting rows are dropped and counted; rows that
// arrive after Close are dropped and counted as well.
//
// Every dropped row is told on the log, whatever the cause (the queue's bound, a refusal, the
// shut-down): a line at the first drop, then at most one a minute while drops go on, one once a
// minute has passed without a drop (the drops have stopped), and one when Close has ended (at
// exit). Each gives the rows dropped since the previous such line, by cause, and since the writer
// was made ("timeline: dropping entries: 1 since the last line, 1 since start (1 over the queue's
// bound)"), so the last line's total is every row the store did not get. The minute is read on
// `clock`; the line that drops stopped comes from the task, as soon as it is not in a store call.
//
// Close writes what is queued for at most `close_limit` (or the limit it is given); a store call
// under way when that time is up is cut. What is left then is counted as dropped and logged in one
// line with its cause: the store failing (with its last error), a write it had not answered, or a
// store too slow for the queue. Close returns within its limit plus sql::kCancelLimit, however
// slow, down or frozen the store is, provided the store ends its calls with their context (the SQL
// store does).
//
// Safe for concurrent use; Append may be called with locks held.
class TimelineWriter {
 public:
  static constexpr std::size_t kMaxBatch = 512;

  virtual ~TimelineWriter() = default;
  // Hands one row over; never blocks.
  virtual void Append(TimelineRecord r) = 0;
  // Rows dropped since the writer was made, whatever the cause.
  virtual std::int64_t Dropped() const = 0;
  // Stops accepting rows and returns once every queued row has been handed to the store or dropped
  // (refused), or given up as above, `close_limit` after the first call; then logs the exit's count
  // of dropped rows (once, and again only for rows dropped after it). Safe to call more than once
  // and from many threads; every call returns once the task has ended.
  virtual void Close() = 0;
  // Close, with `limit` from now in place of close_limit; of several calls the earliest end holds.
  virtual void Close(std::chrono::nanoseconds limit) = 0;
};

// Starts the writer task on `store` and returns at once. Destroying the writer closes it.
std::unique_ptr<TimelineWriter> NewTimelineWriter(std::shared_ptr<Store> store, TimelineWriterOptions opts = {});

// The moment `days` calendar days before `now` in `zone`, at the same clock time: across a change of
// daylight-saving time the window is days x 24 h plus or minus an hour. A clock time that does not
// exist or exists twice on the earlier date resolves to its earlier instant.
base::SysTime RetentionCutoff(base::SysTime now, int days, const date::time_zone* zone);

struct RetentionOptions {
  base::Clock* clock = nullptr;              // the system clock when null
  const date::time_zone* zone = nullptr;     // the local zone when null
  std::chrono::nanoseconds interval = std::chrono::hours(24);
};

// Runs one pass now and then one every `interval` until `stop` is requested; returns at once when
// days <= 0. Each pass has a 60 s limit and removes journal rows (Prune) and then chats (PruneChats)
// older than the cutoff, logging what it removed and what failed. The calls of a pass end with
// `stop` too: a pass under way when it fires ends as soon as the store ends its calls (the SQL store
// within sql::kCancelLimit), and leaves what it did not remove to the next pass.
void RunRetention(Store& store, int days, std::stop_token stop, const RetentionOptions& opts = {});

// The retention task started by StartRetention.
//
// Its thread may be refused (a pids limit). The loop then logs once that the journal is not pruned,
// and Start tries again: the owner calls it at a pace of its own while the process runs, and the
// first start that succeeds logs that the journal is pruned again and runs its first pass at once.
class RetentionLoop {
 public:
  virtual ~RetentionLoop() = default;
  // Starts the task if its thread was refused before, unless `stop` has been requested or Close
  // called; true when the task runs or has run (or has nothing to run: days <= 0). A refusal here
  // is only counted by the process's log of refusals. Safe from any thread.
  virtual bool Start() = 0;
  // Waits until the task has ended, at most `limit` (70 s by default); on the time-out it logs and
  // returns, leaving the task running. Returns at once when the task never started, and no later
  // Start starts it. Request `stop` first.
  virtual void Close(std::chrono::nanoseconds limit = std::chrono::seconds(70)) = 0;
};

// Starts RunRetention on a task of its own (guarded by Recover, label "retention loop") and
// returns at once; a refused start is tried again by Start.
std::unique_ptr<RetentionLoop> StartRetention(std::shared_ptr<Store> store, int days, std::stop_token stop,
                                              RetentionOptions opts = {});
// The same, stopped by the daemon's stop signal.
std::unique_ptr<RetentionLoop> StartRetention(std::shared_ptr<Store> store, int days,
                                              const std::shared_ptr<base::StopSignal>& stop, RetentionOptions opts = {});

}  // namespace torvane::store
