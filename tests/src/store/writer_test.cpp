// The journal writer and the retention loop, over a store whose writes the test controls, and over
// the real back ends.

#include "src/store/writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/runtime.h"
#include "tests/src/store/backends.h"
#include "tests/src/store/forwarding_store.h"
#include "tests/support/net/resetting_proxy.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::store {
namespace {

using namespace std::chrono_literals;
using testing::Ctx;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

// A store (memory unless given) whose AppendTimelineOnce, Prune and PruneChats the test can hold,
// fail, slow down or make throw, which refuses rows of chosen titles as a database refuses a value
// it cannot store, and which records the size and key of every batch it was handed.
class ControlledStore final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  // While held, AppendTimeline (and Prune) wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `n` calls have entered AppendTimeline.
  void WaitForAppends(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return appends_entered_ >= n; });
  }
  void WaitForPrunes(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return prunes_entered_ >= n; });
  }
  std::vector<std::size_t> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // The sizes of the batches stored, in order.
  std::vector<std::size_t> StoredBatches() {
    std::lock_guard lock(mu_);
    return stored_batches_;
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

  // Refuses every batch that holds a row with one of these titles, storing nothing of it.
  void RefuseTitles(std::set<std::string> titles) {
    std::lock_guard lock(mu_);
    refused_titles_ = std::move(titles);
  }

  std::atomic<bool> fail_appends{false};  // as a store out of room: unavailable
  std::atomic<bool> throw_appends{false};
  std::atomic<int> append_ms{0};  // each append takes this long
  // Each row of an append costs this long; an append whose context ends first fails as the SQL store
  // does when a statement is cut before the commit: a deadline, tagged kNotStoredTag, nothing stored.
  std::atomic<int> row_us{0};
  int lose_answers = 0;  // this many appends store their rows and then fail, as a commit whose answer was lost
  std::atomic<bool> fail_prune{false};
  std::atomic<bool> fail_prune_chats{false};
  std::atomic<bool> throw_prune{false};
  std::atomic<bool> hold_prune{false};
  std::atomic<int> prune_chats_calls{0};
  // Requested once Prune has been entered this many times (0: never).
  std::stop_source stop_after;
  int stop_after_prunes = 0;

  // The writer's entry: the batch and its key are recorded; the outcome is fixed on entry, so a
  // test that waits for the entry may change the flags.
  base::Status AppendTimelineOnce(const Context& ctx, std::string_view key,
                                  const std::vector<TimelineRecord>& records) override {
    bool fail = false, explode = false, lose = false, refuse = false;
    {
      std::unique_lock lock(mu_);
      fail = fail_appends;
      explode = throw_appends;
      lose = lose_answers > 0;
      if (lose) --lose_answers;
      for (const auto& r : records) refuse = refuse || refused_titles_.contains(r.Title);
      ++appends_entered_;
      batches_.push_back(records.size());
      keys_.emplace_back(key);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    if (append_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(append_ms));
    if (const int us = row_us; us > 0) {
      const auto done = std::chrono::steady_clock::now() + std::chrono::microseconds(us) * records.size();
      if (ctx.HasDeadline() && ctx.Deadline() < done) {
        std::this_thread::sleep_until(ctx.Deadline());
        const base::Error cut = base::DeadlineExceededError();
        return base::Fail(
            base::Error("store: insert: " + cut.Message()).WithTag(std::string(kNotStoredTag)).WithCause(cut));
      }
      std::this_thread::sleep_until(done);
    }
    if (explode) throw std::runtime_error("store exploded");
    if (fail) return base::Fail(Unavailable("store: insert: disk full"));
    if (refuse) {
      return base::Fail(
          base::Error("store: insert: ERROR: invalid byte sequence for encoding \"UTF8\": 0xe9 (SQLSTATE 22021)"));
    }
    auto st = inner->AppendTimelineOnce(ctx, key, records);
    if (st) {
      std::lock_guard lock(mu_);
      stored_batches_.push_back(records.size());
    }
    if (lose) return base::Fail(Unavailable("store: commit: server closed the connection unexpectedly"));
    return st;
  }
  base::Result<std::int64_t> Prune(const Context& ctx, base::SysTime cutoff) override {
    {
      std::unique_lock lock(mu_);
      ++prunes_entered_;
      if (stop_after_prunes > 0 && prunes_entered_ >= stop_after_prunes) stop_after.request_stop();
      cv_.notify_all();
      if (hold_prune) cv_.wait(lock, [&] { return !held_; });
    }
    if (throw_prune) throw std::runtime_error("prune exploded");
    if (fail_prune) return base::Fail(base::Error("store: prune: database is locked"));
    return inner->Prune(ctx, cutoff);
  }
  base::Result<std::int64_t> PruneChats(const Context& ctx, base::SysTime cutoff) override {
    ++prune_chats_calls;
    if (fail_prune_chats) return base::Fail(base::Error("store: prune chats: disk I/O error"));
    return inner->PruneChats(ctx, cutoff);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int appends_entered_ = 0;
  int prunes_entered_ = 0;
  std::vector<std::size_t> batches_;
  std::vector<std::size_t> stored_batches_;
  std::vector<std::string> keys_;
  std::set<std::string> refused_titles_;

  static base::Error Unavailable(std::string text) {
    return base::Error(std::move(text)).WithTag(std::string(sql::kUnavailableTag));
  }
};

TimelineRecord Row(int i, std::string cluster = "c") {
  return TimelineRecord{std::move(cluster), i, "info", "job", "Job", "ns", "j", fmt::format("row {}", i), {}};
}

std::vector<std::string> StoredTitles(Store& s, const std::string& cluster = "c") {
  auto recs = s.RecentTimeline(Ctx(), cluster, 100000);
  EXPECT_TRUE(recs) << recs.error().Message();
  std::vector<std::string> out;
  if (recs) {
    for (const auto& r : *recs) out.push_back(r.Title);
  }
  return out;
}

// The log's lines that count dropped entries ("... N since the last line, M since start ..."), in
// order, without their date prefix.
std::vector<std::string> DropLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20 && line.find(" since the last line, ") != std::string::npos) out.push_back(line.substr(20));
  }
  return out;
}

TEST(TimelineWriter, QueuedRowsAreWrittenInBatchesOfAtMost512InQueueOrder) {
  auto store = std::make_shared<ControlledStore>();
  store->Hold();
  auto writer = NewTimelineWriter(store);
  writer->Append(Row(0));
  store->WaitForAppends(1);  // the writer is now busy with a batch of one
  for (int i = 1; i <= 600; ++i) writer->Append(Row(i));
  store->Release();
  writer->Close();
  EXPECT_EQ(store->Batches(), (std::vector<std::size_t>{1, 512, 88}));
  std::vector<std::string> want;
  for (int i = 0; i <= 600; ++i) want.push_back(fmt::format("row {}", i));
  EXPECT_EQ(StoredTitles(*store->inner), want);
  EXPECT_EQ(writer->Dropped(), 0);
}

// A writer whose task cannot be started (pthread_create refused, as under a pids limit) keeps its
// rows: a later Append starts the task, or else Close writes them itself.
TEST(TimelineWriter, RowsWaitForATaskThatCouldNotBeStarted) {
  struct Case {
    std::string name;
    bool refused_to_the_end;  // no thread for the task until Close has returned
  };
  for (const Case& c : {Case{"a later append starts the task", false}, Case{"close writes them itself", true}}) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ControlledStore>();
    std::unique_ptr<TimelineWriter> writer;
    {
      ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
      writer = NewTimelineWriter(store);
      writer->Append(Row(0));
      if (c.refused_to_the_end) {
        writer->Append(Row(1));
        writer->Close();
      }
    }
    if (!c.refused_to_the_end) {
      writer->Append(Row(1));
      // The task writes them, before any Close.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (StoredTitles(*store->inner).size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(StoredTitles(*store->inner).size(), 2u) << "no task took the rows";
      writer->Close();
    }
    EXPECT_EQ(StoredTitles(*store->inner), (std::vector<std::string>{"row 0", "row 1"}));
    EXPECT_EQ(writer->Dropped(), 0);
  }
}

// A writer whose task holds row 0 in a held store, so that the rows appended next wait in its queue
// of `max_rows`, with the clock of its count of dropped rows.
struct HeldWriter {
  base::ManualClock clock{base::FromUnixSeconds(1'700'000'000)};
  std::shared_ptr<ControlledStore> store = std::make_shared<ControlledStore>();
  std::unique_ptr<TimelineWriter> writer;

  explicit HeldWriter(std::size_t max_rows) {
    store->Hold();
    TimelineWriterOptions opts;
    opts.max_rows = max_rows;
    opts.clock = &clock;
    writer = NewTimelineWriter(store, opts);
    writer->Append(Row(0));
    store->WaitForAppends(1);
  }
};

TEST(TimelineWriter, SlowStoreNeverBlocksAppendAndTheOldestRowsOverTheBoundAreDropped) {
  testing::LogCapture log;
  HeldWriter held(4096);
  auto& [clock, store, writer] = held;
  // The queue keeps 4096 rows while the store hangs; the 2000 oldest of the next 6096 make way for
  // newer ones, without waiting.
  for (int i = 1; i <= 4096 + 2000; ++i) writer->Append(Row(i));
  EXPECT_EQ(writer->Dropped(), 2000);
  store->Release();
  writer->Close();
  std::vector<std::string> want = {"row 0"};
  for (int i = 2001; i <= 6096; ++i) want.push_back(fmt::format("row {}", i));
  EXPECT_EQ(StoredTitles(*store->inner), want);

  EXPECT_EQ(DropLines(log.Text()),
            (std::vector<std::string>{
                "timeline: dropping entries: 1 since the last line, 1 since start (1 over the queue's bound)",
                "timeline: at exit, entries dropped: 1999 since the last line, 2000 since start (1999 over the "
                "queue's bound)"}))
      << log.Text();
}

TEST(TimelineWriter, WaitingRowsAreBoundedInBytes) {
  auto store = std::make_shared<ControlledStore>();
  store->Hold();
  TimelineWriterOptions opts;
  opts.max_bytes = 10 * 1024;
  auto writer = NewTimelineWriter(store, opts);
  writer->Append(Row(0));
  store->WaitForAppends(1);
  for (int i = 1; i <= 100; ++i) {
    TimelineRecord r = Row(i);
    r.Detail = {std::string(1000, 'x')};  // about 1 KiB a row: some 9 fit
    writer->Append(std::move(r));
  }
  store->Release();
  writer->Close();
  auto titles = StoredTitles(*store->inner);
  ASSERT_GE(titles.size(), 5u);
  ASSERT_LE(titles.size(), 11u);
  EXPECT_EQ(writer->Dropped(), 101 - static_cast<std::int64_t>(titles.size()));
  // The newest rows are the ones kept, in order.
  EXPECT_EQ(titles.front(), "row 0");
  for (std::size_t i = 1; i < titles.size(); ++i) {
    EXPECT_EQ(titles[i], fmt::format("row {}", 100 - titles.size() + 1 + i));
  }
}

TEST(TimelineWriter, AppendAfterCloseDropsAndCloseTwiceReturns) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  auto writer = NewTimelineWriter(store);
  writer->Append(Row(1));
  writer->Close();
  EXPECT_EQ(StoredTitles(*store->inner), (std::vector<std::string>{"row 1"}));
  writer->Append(Row(2));
  EXPECT_EQ(writer->Dropped(), 1);
  EXPECT_EQ(log.Count("timeline: dropping entries: 1 since the last line, 1 since start (1 at shut-down)\n"), 1)
      << log.Text();
  writer->Close();
  EXPECT_EQ(StoredTitles(*store->inner).size(), 1u);
}

TEST(TimelineWriter, CloseFromManyThreadsWaitsForTheDrain) {
  auto store = std::make_shared<ControlledStore>();
  store->Hold();
  auto writer = NewTimelineWriter(store);
  writer->Append(Row(0));
  store->WaitForAppends(1);
  for (int i = 1; i <= 100; ++i) writer->Append(Row(i));
  std::vector<std::thread> closers;
  std::atomic<int> closed{0};
  for (int i = 0; i < 3; ++i) {
    closers.emplace_back([&] {
      writer->Close();
      ++closed;
    });
  }
  store->Release();
  for (auto& t : closers) t.join();
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(StoredTitles(*store->inner).size(), 101u);
}

TimelineWriterOptions FastRetries() {
  TimelineWriterOptions opts;
  opts.first_retry = 1ms;
  opts.max_retry = 4ms;
  return opts;
}

// Log lines that start with `text` after the date prefix.
int LinesStartingWith(const std::string& log, std::string_view text) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20 && std::string_view(line).substr(20).starts_with(text)) ++n;
  }
  return n;
}

TEST(TimelineWriter, AFailingStoreKeepsEveryRowAndLogsTheOutageOnceAtEachEnd) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  store->fail_appends = true;
  auto writer = NewTimelineWriter(store, FastRetries());
  for (int i = 0; i < 600; ++i) writer->Append(Row(i));
  store->WaitForAppends(50);  // many attempts at the first batch, while more rows arrive
  for (int i = 600; i < 700; ++i) writer->Append(Row(i));
  store->fail_appends = false;
  writer->Close();

  std::vector<std::string> want;
  for (int i = 0; i < 700; ++i) want.push_back(fmt::format("row {}", i));
  EXPECT_EQ(StoredTitles(*store->inner), want);
  EXPECT_EQ(writer->Dropped(), 0);

  // Every attempt at a batch carries the whole batch and the same key; the next batch a new one.
  const auto batches = store->Batches();
  const auto keys = store->Keys();
  ASSERT_GE(batches.size(), 52u);
  std::size_t retried = 0;
  while (retried + 1 < keys.size() && keys[retried + 1] == keys[0]) ++retried;
  EXPECT_GE(retried, 49u);
  for (std::size_t i = 0; i <= retried; ++i) EXPECT_EQ(batches[i], batches[0]) << i;
  EXPECT_NE(keys[retried + 1], keys[0]);
  EXPECT_EQ(keys[0].size(), 32u);

  // One line when the outage starts, none per attempt, one when it ends.
  const std::string text = log.Text();
  EXPECT_EQ(LinesStartingWith(text, "timeline: "), 2) << text;
  EXPECT_EQ(LinesStartingWith(text, fmt::format("timeline: persisting {} entries: store: insert: disk full — keeping "
                                                "them and what follows queued (up to 100000 entries) and retrying "
                                                "until the store answers",
                                                batches[0])),
            1)
      << text;
  EXPECT_EQ(LinesStartingWith(text, "timeline: the store answers again after "), 1) << text;
  EXPECT_NE(text.find(" failed attempts); "), std::string::npos) << text;
  EXPECT_NE(text.find(" were dropped\n"), std::string::npos) << text;
}

TEST(TimelineWriter, ALongOutageLogsACountWhileItLasts) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  store->fail_appends = true;
  TimelineWriterOptions opts = FastRetries();
  opts.outage_report = 0ms;  // a count after every further attempt
  auto writer = NewTimelineWriter(store, opts);
  writer->Append(Row(1));
  store->WaitForAppends(5);
  store->fail_appends = false;
  writer->Close();
  const std::string text = log.Text();
  EXPECT_GE(LinesStartingWith(text, "timeline: the store has been failing for "), 3) << text;
  EXPECT_NE(text.find(": 1 entries waiting, 0 dropped, "), std::string::npos) << text;
  EXPECT_NE(text.find(" attempts; last error: store: insert: disk full\n"), std::string::npos) << text;
  EXPECT_EQ(StoredTitles(*store->inner), (std::vector<std::string>{"row 1"}));
}

// A batch whose commit went through but whose answer was lost is sent again under its key and
// stored once.
TEST(TimelineWriter, ABatchWhoseAnswerWasLostIsNotStoredTwice) {
  testing::TempDir dir;
  for (const std::string backend : {"memory", "sqlite"}) {
    auto inner = Open(testing::FreshDsn(backend, dir));
    ASSERT_TRUE(inner) << inner.error().Message();
    auto store = std::make_shared<ControlledStore>(*inner);
    store->lose_answers = 2;
    auto writer = NewTimelineWriter(store, FastRetries());
    for (int i = 0; i < 3; ++i) writer->Append(Row(i));
    writer->Close();
    EXPECT_EQ(StoredTitles(**inner), (std::vector<std::string>{"row 0", "row 1", "row 2"})) << backend;
    const auto keys = store->Keys();
    ASSERT_GE(keys.size(), 3u) << backend;
    EXPECT_EQ(keys[0], keys[1]) << backend;
    EXPECT_EQ(keys[1], keys[2]) << backend;
    EXPECT_TRUE((*inner)->Close());
  }
}

// Waits, up to a minute, until the writer has dropped `n` rows.
bool WaitForDrops(const TimelineWriter& writer, std::int64_t n) {
  for (int waited = 0; waited < 6000; ++waited) {
    if (writer.Dropped() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A row the store will never take (a value it cannot store) is dropped, counted and named, and the
// rows around it, and those after it, are written in order; later rows go in whole batches again.
TEST(TimelineWriter, ARowTheStoreRefusesIsDroppedAloneAndHoldsUpNoOther) {
  struct Case {
    std::string name;
    std::set<int> refused;  // of rows 1..20, written as one batch
  };
  const std::vector<Case> cases = {
      {"one row amid the batch", {7}},
      {"two rows side by side", {7, 8}},
      {"the batch's first and last rows", {1, 20}},
      {"every row of the batch", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto store = std::make_shared<ControlledStore>();
    std::set<std::string> titles;
    for (int i : c.refused) titles.insert(fmt::format("row {}", i));
    store->RefuseTitles(titles);
    store->Hold();
    auto writer = NewTimelineWriter(store, FastRetries());
    writer->Append(Row(0));
    store->WaitForAppends(1);
    for (int i = 1; i <= 20; ++i) writer->Append(Row(i));
    store->Release();
    ASSERT_TRUE(WaitForDrops(*writer, static_cast<std::int64_t>(c.refused.size()))) << log.Text();
    for (int i = 21; i <= 40; ++i) writer->Append(Row(i));
    writer->Close();

    std::vector<std::string> want;
    for (int i = 0; i <= 40; ++i) {
      if (!c.refused.contains(i)) want.push_back(fmt::format("row {}", i));
    }
    EXPECT_EQ(StoredTitles(*store->inner), want);
    EXPECT_EQ(writer->Dropped(), static_cast<std::int64_t>(c.refused.size()));
    const std::string text = log.Text();
    // The first is named; the others are counted in the line that Close writes.
    const int first = *c.refused.begin();
    EXPECT_EQ(log.Count(fmt::format(
                  "timeline: the store refused the entry c Job ns/j at {} \"row {}\"; dropped it (1 refused so far): "
                  "store: insert: ERROR: invalid byte sequence for encoding \"UTF8\": 0xe9 (SQLSTATE 22021)\n",
                  first, first)),
              1)
        << text;
    EXPECT_EQ(LinesStartingWith(text, "timeline: the store refused the entry "), 1) << text;
    if (c.refused.size() > 1) {
      EXPECT_EQ(log.Count(fmt::format("the store refused 0 more batches and {} more entries were dropped as refused "
                                      "({} in all); its last answer: store: insert: ERROR: invalid byte sequence",
                                      c.refused.size() - 1, c.refused.size())),
                1)
          << text;
    }
    EXPECT_EQ(LinesStartingWith(text, "timeline: the store refused a batch of 20 entries: "), 1) << text;
    EXPECT_EQ(log.Count("not keeping up"), 0) << text;
    // Rows go one at a time under keys of their own ("<batch key>.<row>") only while the refused
    // batch lasts; the rows after it go in batches again.
    const auto keys = store->Keys();
    EXPECT_NE(std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k.find('.') != k.npos; }), keys.end());
    EXPECT_EQ(keys.back().find('.'), std::string::npos) << keys.back();
  }
}

// A store that keeps refusing some rows costs the log one line with its answer, then a count every
// refusal_report, not a line per batch.
TEST(TimelineWriter, RefusalsAreLoggedOnceWithTheCauseThenCounted) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  std::set<std::string> titles;
  for (int b = 0; b < 30; ++b) titles.insert(fmt::format("row {}", b * 10 + 3));
  store->RefuseTitles(titles);
  TimelineWriterOptions opts = FastRetries();
  opts.refusal_report = 1h;  // only Close reports the count here
  store->Hold();
  auto writer = NewTimelineWriter(store, opts);
  // The first refused batch is rows 1-9 whatever the pace of the writer's task: it is held on a
  // batch of row 0 while they are queued.
  writer->Append(Row(0));
  store->WaitForAppends(1);
  for (int b = 0; b < 30; ++b) {  // 30 groups of 10 rows, each holding one refused row
    for (int i = std::max(b * 10, 1); i < b * 10 + 10; ++i) writer->Append(Row(i));
    store->Release();
    ASSERT_TRUE(WaitForDrops(*writer, b + 1)) << log.Text();
  }
  writer->Close();
  const std::string text = log.Text();
  EXPECT_EQ(StoredTitles(*store->inner).size(), 270u);
  EXPECT_EQ(LinesStartingWith(text, "timeline: the store refused a batch of 9 entries: store: insert: ERROR: "), 1)
      << text;
  EXPECT_EQ(LinesStartingWith(text, "timeline: the store refused the entry c Job ns/j at 3 \"row 3\"; dropped it "), 1)
      << text;
  EXPECT_EQ(LinesStartingWith(text, "timeline: the store refused the entry "), 1) << text;
  EXPECT_EQ(log.Count("the store refused 29 more batches and 29 more entries were dropped as refused (30 in all); its "
                      "last answer: store: insert: ERROR: invalid byte sequence for encoding \"UTF8\": 0xe9 (SQLSTATE "
                      "22021)\n"),
            1)
      << text;
}

// A store that takes rows, but too slowly for a full batch within a call's limit, still takes what
// it can: the batch cut by the limit is split, batches stay as small as the store completes in time,
// and grow back to 512 once it is fast again. No row is lost, reordered or stored twice.
TEST(TimelineWriter, ABatchCutByTheCallLimitIsSplitAndTheSizeFollowsTheStore) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  TimelineWriterOptions opts = FastRetries();
  opts.call_limit = 2s;  // 1 s for the call itself
  store->Hold();
  auto writer = NewTimelineWriter(store, opts);
  writer->Append(Row(0));
  store->WaitForAppends(1);
  constexpr int kSlow = 1200;
  for (int i = 1; i < kSlow; ++i) writer->Append(Row(i));
  store->row_us = 3000;  // 512 rows take 1.5 s, 256 rows 0.8 s
  store->Release();
  auto stored_rows = [&] {
    std::size_t n = 0;
    for (std::size_t b : store->StoredBatches()) n += b;
    return n;
  };
  for (int i = 0; i < 6000 && stored_rows() < kSlow; ++i) std::this_thread::sleep_for(10ms);  // up to 60 s
  ASSERT_EQ(stored_rows(), static_cast<std::size_t>(kSlow)) << log.Text();
  const auto slow = store->StoredBatches();
  store->row_us = 0;
  constexpr int kAll = kSlow + 3000;
  // The rows are all queued before the writer takes the next batch, so that it sees full batches
  // (only those make it grow) however the threads are scheduled.
  store->Hold();
  const int entered = static_cast<int>(store->Batches().size());
  writer->Append(Row(kSlow));
  store->WaitForAppends(entered + 1);
  for (int i = kSlow + 1; i < kAll; ++i) writer->Append(Row(i));
  store->Release();
  writer->Close();

  std::vector<std::string> want;
  for (int i = 0; i < kAll; ++i) want.push_back(fmt::format("row {}", i));
  EXPECT_EQ(StoredTitles(*store->inner), want);
  EXPECT_EQ(writer->Dropped(), 0);
  for (std::size_t i = 1; i < slow.size(); ++i) EXPECT_LT(slow[i], 512u) << "slow batch " << i;
  const auto all = store->StoredBatches();
  EXPECT_EQ(all.back() == 512u || std::find(all.begin() + static_cast<std::ptrdiff_t>(slow.size()), all.end(), 512u) !=
                                      all.end(),
            true)
      << "the batches did not grow back to 512";
  EXPECT_GE(log.Count("timeline: the store did not take a batch of 512 entries within 1s: store: insert: context "
                      "deadline exceeded — writing 256 at a time, as many as it takes in time\n"),
            1)
      << log.Text();
}

// A queue that keeps growing because the store is slower than the journal is logged once, with its
// size and rate, however long it goes on growing.
TEST(TimelineWriter, AQueueThatKeepsGrowingIsLoggedOnce) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  store->append_ms = 20;  // at most 512 rows every 20 ms
  TimelineWriterOptions opts;
  opts.growth_window = 1s;
  opts.max_rows = 1'000'000;
  opts.max_bytes = std::size_t{1} << 30;
  auto writer = NewTimelineWriter(store, opts);
  constexpr std::string_view kLine = "timeline: the store is slower than the journal: ";
  std::atomic<bool> stop = false;
  std::atomic<int> produced = 0;
  std::thread producer([&] {  // 300 rows every 5 ms
    while (!stop) {
      for (int k = 0; k < 300; ++k) writer->Append(Row(produced++));
      std::this_thread::sleep_for(5ms);
    }
  });
  bool seen = false;
  for (int i = 0; i < 6000 && !seen; ++i) {  // up to 60 s
    seen = LinesStartingWith(log.Text(), kLine) > 0;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  // Growing on for several more windows adds no line.
  const int at_line = produced;
  while (seen && produced < at_line + 60'000) std::this_thread::sleep_for(10ms);
  stop = true;
  producer.join();
  store->append_ms = 0;
  writer->Close();
  const std::string text = log.Text();
  EXPECT_TRUE(seen) << text;
  EXPECT_EQ(LinesStartingWith(text, kLine), 1) << text;
  EXPECT_NE(text.find(" more a second over the last "), std::string::npos) << text;
}

// With PostgreSQL frozen (every process stopped, as a paused container), Close still returns, within
// close_limit plus one call's limit, and the count it logs of the entries not written is exactly what
// the store lacks.
TEST(TimelineWriter, CloseOnAFrozenPostgresEndsAndCountsWhatIsMissing) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be frozen";
  testing::LogCapture log;
  testing::TempDir dir;
  auto s = Open(testing::FreshDsn("postgres", dir));
  ASSERT_TRUE(s) << s.error().Message();
  TimelineWriterOptions opts;
  opts.close_limit = 1s;
  opts.call_limit = 3s;
  opts.first_retry = 50ms;
  auto writer = NewTimelineWriter(*s, opts);
  for (int i = 0; i < 1000; ++i) writer->Append(Row(i));
  for (int i = 0; i < 6000 && StoredTitles(**s).size() < 1000; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(StoredTitles(**s).size(), 1000u);
  {
    std::future<void> closed;  // declared before the thaw: see ThawAtEnd
    ASSERT_TRUE(server->Freeze());
    testing::ThawAtEnd thaw{server};
    for (int i = 1000; i < 3000; ++i) writer->Append(Row(i));
    closed = std::async(std::launch::async, [&] { writer->Close(); });
    ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "Close waits on the frozen server";
  }
  const std::size_t stored = StoredTitles(**s).size();
  EXPECT_EQ(stored, 1000u);
  EXPECT_EQ(static_cast<std::int64_t>(stored) + writer->Dropped(), 3000);
  EXPECT_EQ(log.Count(fmt::format("; {} entries were not written", writer->Dropped())), 1) << log.Text();
  EXPECT_TRUE((*s)->Close());
}

// Rows that PostgreSQL cannot store (a NUL byte, text that is not UTF-8) cost only themselves.
TEST(TimelineWriter, RowsPostgresCannotStoreAreDroppedAlone) {
  testing::LogCapture log;
  testing::TempDir dir;
  auto s = Open(testing::FreshDsn("postgres", dir));
  ASSERT_TRUE(s) << s.error().Message();
  // The two bad rows go in one batch, whatever the pace of the writer's task: it is held on a
  // batch of row 0 while the others are queued.
  auto store = std::make_shared<ControlledStore>(*s);
  store->Hold();
  auto writer = NewTimelineWriter(store, FastRetries());
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    TimelineRecord r = Row(i);
    if (i == 10) r.Title = std::string("nul \0 byte", 10);
    if (i == 20) r.Detail = {"caf\xe9"};
    if (i != 10 && i != 20) want.push_back(r.Title);
    writer->Append(std::move(r));
    if (i == 0) store->WaitForAppends(1);
  }
  store->Release();
  writer->Close();
  EXPECT_EQ(StoredTitles(**s), want);
  EXPECT_EQ(writer->Dropped(), 2);
  EXPECT_EQ(log.Count("timeline: the store refused the entry c Job ns/j at 10 \"nul \\x00 byte\"; dropped it (1 "), 1)
      << log.Text();
  EXPECT_EQ(log.Count("the store refused 0 more batches and 1 more entries were dropped as refused (2 in all)"), 1)
      << log.Text();
  EXPECT_TRUE((*s)->Close());
}

// A store that takes every batch, but slowly, still lets Close return once its limit is over; the
// rows left are given up, counted and logged, and what was written is the queue's oldest, in order.
TEST(TimelineWriter, CloseIsBoundedWhenTheStoreIsSlowButSucceeds) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  TimelineWriterOptions opts;
  opts.close_limit = 200ms;
  constexpr int kRows = 100 * 512;  // 100 batches of 20 ms or more each: far past the limit
  store->Hold();
  auto writer = NewTimelineWriter(store, opts);
  writer->Append(Row(0));
  store->WaitForAppends(1);
  for (int i = 1; i < kRows; ++i) writer->Append(Row(i));
  store->append_ms = 20;
  store->Release();
  writer->Close();

  const auto titles = StoredTitles(*store->inner);
  EXPECT_GT(writer->Dropped(), 0);
  EXPECT_EQ(static_cast<std::int64_t>(titles.size()) + writer->Dropped(), kRows);
  for (std::size_t i = 0; i < titles.size(); ++i) ASSERT_EQ(titles[i], fmt::format("row {}", i));
  EXPECT_EQ(log.Count(fmt::format("timeline: the store did not take the queued entries within 200ms of shut-down; "
                                  "{} entries were not written\n",
                                  writer->Dropped())),
            1)
      << log.Text();
}

TEST(TimelineWriter, CloseGivesUpOnAStoreThatStaysDown) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  store->fail_appends = true;
  TimelineWriterOptions opts = FastRetries();
  opts.close_limit = 50ms;
  auto writer = NewTimelineWriter(store, opts);
  for (int i = 0; i < 600; ++i) writer->Append(Row(i));
  store->WaitForAppends(2);
  writer->Close();  // returns once the 50 ms after Close are over
  EXPECT_EQ(writer->Dropped(), 600);
  EXPECT_TRUE(StoredTitles(*store->inner).empty());
  EXPECT_EQ(LinesStartingWith(log.Text(), "timeline: the store is still failing at shut-down after "), 1) << log.Text();
  EXPECT_NE(log.Text().find("; 600 entries were not written: store: insert: disk full\n"), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Count("not keeping up"), 0) << log.Text();  // the line above gave the cause
  writer->Append(Row(700));
  EXPECT_EQ(writer->Dropped(), 601);
}

// ---- the log's count of dropped entries ----

// Waits, up to a minute, until the log holds `text`.
bool WaitForLog(const testing::LogCapture& log, std::string_view text) {
  for (int waited = 0; waited < 6000; ++waited) {
    if (log.Count(text) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The queue is driven past its bound one entry at a time, the clock moving 10 s every 250 entries,
// until 2,616 entries are dropped (between two thousands): the first drop is told at once, the next
// line comes a minute after it, and the lines when the drops stop and at exit give all 2,616.
TEST(TimelineWriter, EveryDroppedEntryIsCountedWhenTheDropsStopAndAtExit) {
  testing::LogCapture log;
  HeldWriter held(4096);  // the queue fills one entry at a time
  auto& [clock, store, writer] = held;
  constexpr int kDrops = 2616;
  constexpr int kLast = 4096 + kDrops;
  for (int i = 1; i <= kLast; ++i) {
    writer->Append(Row(i));
    if (i % 250 == 0) clock.Advance(10s);
  }
  EXPECT_EQ(writer->Dropped(), kDrops);
  // A minute without a drop, while the store takes the queue: the drops have stopped.
  clock.Advance(60s);
  store->Release();
  const std::string stopped =
      "timeline: no entries dropped for 1m0s: 1211 since the last line, 2616 since start (1211 over the queue's "
      "bound)";
  EXPECT_TRUE(WaitForLog(log, stopped + "\n")) << log.Text();
  writer->Close();
  EXPECT_EQ(DropLines(log.Text()),
            (std::vector<std::string>{
                "timeline: dropping entries: 1 since the last line, 1 since start (1 over the queue's bound)",
                "timeline: still dropping entries: 1404 since the last line, 1405 since start (1404 over the queue's "
                "bound)",
                stopped, "timeline: at exit, entries dropped: 0 since the last line, 2616 since start"}))
      << log.Text();
  std::vector<std::string> want = {"row 0"};
  for (int i = kDrops + 1; i <= kLast; ++i) want.push_back(fmt::format("row {}", i));
  EXPECT_EQ(StoredTitles(*store->inner), want);
}

// Whatever its cause (the queue's bound, a refusal, the shut-down), a dropped entry is counted in
// the lines, by cause, and the line at exit brings the total to every entry dropped.
TEST(TimelineWriter, EveryCauseOfADropIsCounted) {
  struct Case {
    std::string name;
    std::set<std::string> refused;  // titles the store refuses
    std::function<void(ControlledStore&, TimelineWriterOptions&)> prepare;
    // Drives the writer; it is closed after.
    std::function<void(ControlledStore&, TimelineWriter&)> drive;
    std::vector<std::string> want;
  };
  // Row 0 held in the store while rows 1..`last` are queued, then the store released.
  auto queue_behind_row_0 = [](int last) {
    return [last](ControlledStore& store, TimelineWriter& writer) {
      writer.Append(Row(0));
      store.WaitForAppends(1);
      for (int i = 1; i <= last; ++i) writer.Append(Row(i));
      store.Release();
    };
  };
  auto hold = [](ControlledStore& store, TimelineWriterOptions& opts) {
    opts.max_rows = 2;
    store.Hold();
  };
  const std::vector<Case> cases = {
      {"the queue's bound", {}, hold, queue_behind_row_0(5),
       {"timeline: dropping entries: 1 since the last line, 1 since start (1 over the queue's bound)",
        "timeline: at exit, entries dropped: 2 since the last line, 3 since start (2 over the queue's bound)"}},
      {"refused by the store",
       {"row 1", "row 2"},
       [](ControlledStore& store, TimelineWriterOptions&) { store.Hold(); },
       queue_behind_row_0(3),
       {"timeline: dropping entries: 1 since the last line, 1 since start (1 refused by the store)",
        "timeline: at exit, entries dropped: 1 since the last line, 2 since start (1 refused by the store)"}},
      {"given up at shut-down", {},
       [](ControlledStore& store, TimelineWriterOptions& opts) {
         store.fail_appends = true;
         opts.close_limit = 50ms;
       },
       [](ControlledStore& store, TimelineWriter& writer) {
         for (int i = 0; i < 600; ++i) writer.Append(Row(i));
         store.WaitForAppends(2);
       },
       // The line that gives them up says why; the exit's line counts them.
       {"timeline: at exit, entries dropped: 600 since the last line, 600 since start (600 at shut-down)"}},
      {"every cause, and entries appended after the close",
       {"row 5"},
       hold,
       [&](ControlledStore& store, TimelineWriter& writer) {
         queue_behind_row_0(5)(store, writer);
         ASSERT_TRUE(WaitForDrops(writer, 4));
         writer.Close();
         writer.Append(Row(6));
         writer.Append(Row(7));
       },
       {"timeline: dropping entries: 1 since the last line, 1 since start (1 over the queue's bound)",
        "timeline: at exit, entries dropped: 3 since the last line, 4 since start (2 over the queue's bound, 1 "
        "refused by the store)",
        "timeline: dropping entries: 1 since the last line, 5 since start (1 at shut-down)",
        "timeline: at exit, entries dropped: 1 since the last line, 6 since start (1 at shut-down)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    base::ManualClock clock(base::FromUnixSeconds(1'700'000'000));
    auto store = std::make_shared<ControlledStore>();
    store->RefuseTitles(c.refused);
    TimelineWriterOptions opts = FastRetries();
    opts.clock = &clock;
    c.prepare(*store, opts);
    auto writer = NewTimelineWriter(store, opts);
    c.drive(*store, *writer);
    writer->Close();
    EXPECT_EQ(DropLines(log.Text()), c.want) << log.Text();
  }
}

// One line that counts dropped entries, read back.
struct DropLine {
  std::string lead;  // what comes before the counts: "dropping entries", "at exit, entries dropped", ...
  std::int64_t since = 0, total = 0;
  std::int64_t by_cause = 0;  // the sum of the counts by cause in its brackets
};

std::optional<DropLine> ParseDropLine(const std::string& line) {
  static const std::regex kLine(R"(^timeline: (.+): (\d+) since the last line, (\d+) since start(?: \((.+)\))?$)");
  static const std::regex kCause(R"((\d+) (over the queue's bound|refused by the store|at shut-down)(, |$))");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  DropLine out{m[1], std::stoll(m[2]), std::stoll(m[3])};
  const std::string causes = m[4];
  for (auto it = std::sregex_iterator(causes.begin(), causes.end(), kCause); it != std::sregex_iterator(); ++it) {
    out.by_cause += std::stoll((*it)[1]);
  }
  return out;
}

// A seeded simulation on the injected clock: bursts of entries into a queue of 8, some of them
// refused by the store, a store held and released, the clock moved by up to 90 s, a close and
// entries after it. However the writer's task is scheduled, the lines add up: each line's total is
// what the lines so far counted, its causes add up to its count, the last total is every entry
// dropped, a first line opens the drops and the line that they stopped closes them, and no more
// lines come than the minutes on the clock allow.
TEST(TimelineWriter, TheCountOfDroppedEntriesAddsUpUnderRandomLoad) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    testing::LogCapture log;
    std::mt19937_64 rng(seed);
    base::ManualClock clock(base::FromUnixSeconds(1'700'000'000));
    auto store = std::make_shared<ControlledStore>();
    std::set<std::string> refused;
    for (int i = 0; i < 1000; ++i) {
      if (rng() % 13 == 0) refused.insert(fmt::format("row {}", i));
    }
    store->RefuseTitles(refused);
    TimelineWriterOptions opts = FastRetries();
    opts.max_rows = 8;
    opts.clock = &clock;
    auto writer = NewTimelineWriter(store, opts);
    int appended = 0;
    bool held = false;
    std::chrono::seconds moved{0};
    for (int step = 0; step < 60; ++step) {
      switch (rng() % 4) {
        case 0:
        case 1:
          for (int n = static_cast<int>(rng() % 20) + 1; n > 0; --n) writer->Append(Row(appended++));
          break;
        case 2: {
          const std::chrono::seconds d(rng() % 91);
          clock.Advance(d);
          moved += d;
          break;
        }
        default:
          held ? store->Release() : store->Hold();
          held = !held;
      }
    }
    store->Release();
    writer->Close();
    for (int n = static_cast<int>(rng() % 3); n > 0; --n) writer->Append(Row(appended++));
    writer->Close();

    const std::string text = log.Text();
    const auto lines = DropLines(text);
    std::int64_t sum = 0;
    bool dropping = false;
    int timed = 0;  // lines that wait for a minute after the one before
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      const auto l = ParseDropLine(line);
      ASSERT_TRUE(l.has_value());
      sum += l->since;
      EXPECT_EQ(l->total, sum);
      EXPECT_EQ(l->by_cause, l->since);
      if (l->lead == "dropping entries") {
        EXPECT_FALSE(dropping);
        dropping = true;
      } else if (l->lead == "still dropping entries" || l->lead.starts_with("no entries dropped for ")) {
        EXPECT_TRUE(dropping);
        dropping = !l->lead.starts_with("no entries");
        ++timed;
      } else {
        EXPECT_EQ(l->lead, "at exit, entries dropped");
        dropping = false;
      }
    }
    EXPECT_EQ(sum, writer->Dropped()) << text;
    EXPECT_FALSE(dropping) << "the last line is not the exit's\n" << text;
    EXPECT_LE(timed * 60s, moved) << text;
    EXPECT_EQ(static_cast<std::int64_t>(StoredTitles(*store->inner).size()) + writer->Dropped(), appended);
  }
}

TEST(TimelineWriter, PanicInTheTaskIsRecoveredAndCloseDoesNotHang) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  store->throw_appends = true;
  auto writer = NewTimelineWriter(store);
  writer->Append(Row(0));
  store->WaitForAppends(1);
  writer->Close();
  EXPECT_EQ(log.Count("panic in timeline writer (recovered): "), 1) << log.Text();
  EXPECT_NE(log.Text().find("store exploded"), std::string::npos);
}

// The writer over the real back ends, including a PostgreSQL server that goes away.
class WriterOnBackend : public ::testing::TestWithParam<std::string> {};

TEST_P(WriterOnBackend, ConcurrentProducersLoseNothingWithinCapacity) {
  testing::TempDir dir;
  std::string dsn = testing::FreshDsn(GetParam(), dir);
  auto s = Open(dsn);
  ASSERT_TRUE(s) << s.error().Message();
  auto writer = NewTimelineWriter(*s);
  constexpr int kProducers = 4, kEach = 500;  // 2000 rows fit in the queue even if nothing drains
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) writer->Append(Row(i, fmt::format("c{}", p)));
    });
  }
  for (auto& t : producers) t.join();
  writer->Close();
  EXPECT_EQ(writer->Dropped(), 0);
  for (int p = 0; p < kProducers; ++p) {
    auto titles = StoredTitles(**s, fmt::format("c{}", p));
    ASSERT_EQ(titles.size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(titles.front(), "row 0");
    EXPECT_EQ(titles.back(), "row 499");
  }
  EXPECT_TRUE((*s)->Close());
}

INSTANTIATE_TEST_SUITE_P(Backends, WriterOnBackend, ::testing::Values("memory", "sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Rows appended one every millisecond or so while `outage` runs in the middle: every row is stored
// once, in order, and the log tells the outage's start and end.
void WriteThroughAnOutage(const std::shared_ptr<Store>& s, const std::function<void()>& begin,
                          const std::function<void()>& end) {
  testing::LogCapture log;
  TimelineWriterOptions opts;
  opts.first_retry = 5ms;
  opts.max_retry = 50ms;
  auto writer = NewTimelineWriter(s, opts);
  int next = 0;
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      writer->Append(Row(next));
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  write(300);
  begin();
  // Rows go on arriving until the writer has seen the store fail.
  for (int waited = 0; log.Count("timeline: persisting ") == 0; ++waited) {
    ASSERT_LT(waited, 6000) << "the writer never saw the store fail";
    write(10);
  }
  write(300);
  end();
  write(300);
  writer->Close();
  EXPECT_EQ(writer->Dropped(), 0);
  std::vector<std::string> want;
  for (int i = 0; i < next; ++i) want.push_back(fmt::format("row {}", i));
  EXPECT_EQ(StoredTitles(*s), want);
  EXPECT_EQ(log.Count("timeline: the store answers again after "), 1) << log.Text();
}

TEST(TimelineWriter, PostgresGoingAwayAndComingBackLosesNothing) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be stopped";
  auto dsn = server->FreshDatabase();
  ASSERT_TRUE(dsn);
  auto s = Open(*dsn);
  ASSERT_TRUE(s) << s.error().Message();
  WriteThroughAnOutage(
      *s, [&] { ASSERT_TRUE(server->Stop()); }, [&] { ASSERT_TRUE(server->Restart()); });
  EXPECT_TRUE((*s)->Close());
}

// How long the resets below last: TORVANE_TEST_RESET_SECONDS, else 3 s (a run of 30 s resets is the
// same test at the length of an outage seen in the field).
std::chrono::seconds ResetLength() {
  const char* v = std::getenv("TORVANE_TEST_RESET_SECONDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return std::chrono::seconds(n > 0 ? n : 3);
}

// Journal entries at 300 a second into PostgreSQL behind a proxy that resets every connection for a
// while: once the resets end, every entry held meanwhile is written, once. The server's side of a
// reset connection is reset too, or left open and silent, as a NAT or firewall that loses the
// connection's state leaves it: the server's session then lives on with whatever transaction it had
// open. The resets start at a moment of the proxy's choosing, or when a COMMIT is on its way to the
// server, which then never receives it.
TEST(TimelineWriter, EveryEntryHeldThroughConnectionResetsIsWrittenOnceTheyEnd) {
  using Side = torvane::testing::ResettingProxy::ServerSide;
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the proxy needs the port of the managed test server";
  struct Case {
    std::string name;
    Side side;
    std::string reset_at;  // resets start when the writer sends this; empty: at once
  };
  const std::vector<Case> cases = {
      {"the server's side reset too", Side::kReset, ""},
      {"the server's side left open", Side::kLeftOpen, ""},
      {"the server's side reset too, a COMMIT on its way", Side::kReset, "COMMIT"},
      {"the server's side left open, a COMMIT on its way", Side::kLeftOpen, "COMMIT"},
  };
  const auto resets = ResetLength();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto dsn = server->FreshDatabase();
    ASSERT_TRUE(dsn) << dsn.error().Message();
    torvane::testing::ResettingProxy proxy(server->Port());
    ASSERT_TRUE(proxy.ok());
    auto s = Open(testsupport::PostgresServer::DsnThrough(*dsn, proxy.Port()));
    ASSERT_TRUE(s) << s.error().Message();
    auto direct = sql::DB::Open(sql::kPostgres, *dsn);
    ASSERT_TRUE(direct);
    // Stored rows and distinct titles among them.
    auto stored = [&]() -> std::pair<std::int64_t, std::int64_t> {
      auto row = (*direct)->QueryRow(Ctx(), "SELECT COUNT(*), COUNT(DISTINCT title) FROM timeline");
      EXPECT_TRUE(row) << row.error().Message();
      return row ? std::pair{row->Int(0), row->Int(1)} : std::pair<std::int64_t, std::int64_t>{-1, -1};
    };

    auto writer = NewTimelineWriter(*s);
    std::atomic<int> appended{0};
    std::atomic<bool> producing{true};
    std::thread producer([&] {
      // 3 entries every 10 ms.
      for (auto next = std::chrono::steady_clock::now(); producing; next += 10ms) {
        for (int i = 0; i < 3; ++i) writer->Append(Row(appended++));
        std::this_thread::sleep_until(next + 10ms);
      }
    });
    std::this_thread::sleep_for(1s);
    if (c.reset_at.empty()) {
      proxy.StartResets(c.side);
    } else {
      proxy.ResetWhenClientSends(c.reset_at, c.side);
    }
    bool began = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !began && std::chrono::steady_clock::now() < until;) {
      began = proxy.Resets() > 0;
      if (!began) std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(resets);
    proxy.StopResets();
    const auto ended = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    producing = false;
    producer.join();
    const std::int64_t want = appended;
    // The writer's back-off is at most 5 s; a minute is far past any retry.
    std::pair<std::int64_t, std::int64_t> got;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      got = stored();
      if (got.first >= want) break;
      std::this_thread::sleep_for(50ms);
    }
    const auto recovered = std::chrono::steady_clock::now() - ended;
    writer->Close();
    EXPECT_TRUE(began) << "the proxy reset nothing";
    EXPECT_EQ(writer->Dropped(), 0) << log.Text();
    got = stored();
    EXPECT_EQ(got.first, want) << "entries written, of those appended\n" << log.Text();
    EXPECT_EQ(got.second, got.first) << "entries written twice";
    std::cout << c.name << ": " << proxy.Resets() << " connections reset over " << resets.count() << " s; "
              << got.first << " of " << want << " entries written "
              << std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()
              << " ms after the resets ended\n";
    EXPECT_TRUE((*s)->Close());
    EXPECT_TRUE((*direct)->Close());
  }
}

TEST(TimelineWriter, ASQLiteFileThatFailsForAWhileLosesNothing) {
  testing::TempDir dir;
  const std::string path = testing::FreshDsn("sqlite", dir);
  auto s = Open(path);
  ASSERT_TRUE(s) << s.error().Message();
  // Another connection takes the journal's table away and puts it back: inserts fail meanwhile.
  auto other = sql::DB::Open(sql::kSQLite, path);
  ASSERT_TRUE(other) << other.error().Message();
  auto rename = [&](std::string_view from, std::string_view to) {
    auto r = (*other)->Exec(Ctx(), fmt::format("ALTER TABLE {} RENAME TO {}", from, to));
    ASSERT_TRUE(r) << r.error().Message();
  };
  WriteThroughAnOutage(
      *s, [&] { rename("timeline", "timeline_away"); }, [&] { rename("timeline_away", "timeline"); });
  EXPECT_TRUE((*other)->Close());
  EXPECT_TRUE((*s)->Close());
}

// ---- retention ----

const date::time_zone* Berlin() { return date::locate_zone("Europe/Berlin"); }

base::SysTime Local(const date::time_zone* zone, int y, unsigned m, unsigned d, int h) {
  auto local = date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours(h);
  return zone->to_sys(local);
}

TEST(Retention, CutoffIsByCalendarDaysAcrossDaylightSaving) {
  const auto* zone = Berlin();
  struct Case {
    std::string name;
    base::SysTime now;
    int days;
    base::SysTime want;
    std::chrono::hours window;
  };
  const std::vector<Case> cases = {
      {"no change", Local(zone, 2026, 6, 20, 12), 14, Local(zone, 2026, 6, 6, 12), 14 * 24h},
      {"across spring forward", Local(zone, 2026, 4, 5, 12), 14, Local(zone, 2026, 3, 22, 12), 14 * 24h - 1h},
      {"across fall back", Local(zone, 2026, 11, 5, 12), 14, Local(zone, 2026, 10, 22, 12), 14 * 24h + 1h},
      {"one day over spring forward", Local(zone, 2026, 3, 30, 1), 1, Local(zone, 2026, 3, 29, 1), 23h},
  };
  for (const auto& c : cases) {
    auto got = RetentionCutoff(c.now, c.days, zone);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(c.now - got, c.window) << c.name;
  }
}

TEST(Retention, PassPrunesRowsAndChatsBeforeTheCutoffAndLogsWhatItRemoved) {
  testing::LogCapture log;
  const auto* zone = Berlin();
  base::ManualClock clock(Local(zone, 2026, 4, 5, 12));
  const std::int64_t cutoff = base::UnixSeconds(Local(zone, 2026, 3, 22, 12));
  auto store = NewMemory();
  ASSERT_TRUE(store->AppendTimeline(Ctx(), {Row(cutoff - 3600), Row(cutoff - 1), Row(cutoff - 7200), Row(cutoff),
                                            Row(cutoff + 1)}));
  ASSERT_TRUE(store->UpsertChat(Ctx(), "c", "fresh", "t", cutoff));
  std::stop_source stop;
  stop.request_stop();  // one pass, then the loop ends
  RunRetention(*store, 14, stop.get_token(), {&clock, zone, 24h});
  EXPECT_EQ(StoredTitles(*store),
            (std::vector<std::string>{fmt::format("row {}", cutoff), fmt::format("row {}", cutoff + 1)}));
  EXPECT_EQ(log.Text().substr(20), "store: retention pruned 3 records older than 14d\n") << log.Text();

  // A pass that removes nothing logs nothing; a stale chat is logged on its own line.
  ASSERT_TRUE(store->UpsertChat(Ctx(), "c", "stale", "t", cutoff - 1));
  RunRetention(*store, 14, stop.get_token(), {&clock, zone, 24h});
  EXPECT_EQ(log.Count("store: retention pruned"), 2) << log.Text();
  EXPECT_EQ(log.Count("store: retention pruned 1 conversations untouched for 14d\n"), 1) << log.Text();
}

TEST(Retention, DisabledRunsNothing) {
  testing::LogCapture log;
  for (int days : {0, -1}) {
    auto store = std::make_shared<ControlledStore>();
    ASSERT_TRUE(store->inner->AppendTimeline(Ctx(), {Row(1)}));
    std::stop_source stop;  // never requested: the loop must return by itself
    RunRetention(*store, days, stop.get_token());
    auto loop = StartRetention(store, days, stop.get_token());
    loop->Close();
    EXPECT_EQ(store->prune_chats_calls, 0) << days;
    EXPECT_EQ(StoredTitles(*store->inner).size(), 1u) << days;
  }
  EXPECT_EQ(log.Text(), "");
}

// A retention loop whose thread cannot be started (pthread_create refused, as under a pids limit)
// prunes nothing and closes at once.
TEST(Retention, ALoopWithoutAThreadClosesAtOnce) {
  auto store = std::make_shared<ControlledStore>();
  ASSERT_TRUE(store->inner->AppendTimeline(Ctx(), {Row(1)}));
  std::stop_source stop;  // never requested: Close must not wait for a pass
  std::unique_ptr<RetentionLoop> loop;
  {
    ScopedThreadRefusal refuse({.refuse = 1, .counted = ThreadRefusal::kThisThread});
    loop = StartRetention(store, 7, stop.get_token());
  }
  loop->Close(1h);
  loop.reset();
  EXPECT_EQ(store->prune_chats_calls, 0);
}

// A loop whose thread was refused says once that the journal is not pruned, however often its start
// is tried again, and starts at the first try that gets a thread: its first pass runs then, and the
// stop and Close end it as they end any loop.
TEST(Retention, ARefusedLoopStartsWhenThreadsStartAgain) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  ASSERT_TRUE(store->inner->AppendTimeline(Ctx(), {Row(1)}));
  auto stop = base::StopSignal::New();
  std::unique_ptr<RetentionLoop> loop;
  {
    ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
    loop = StartRetention(store, 7, stop);
    EXPECT_FALSE(loop->Start());
    EXPECT_FALSE(loop->Start());
  }
  EXPECT_EQ(log.Count("store: retention loop not started (cannot start a thread: Resource temporarily "
                      "unavailable); the journal is not pruned until threads start again\n"),
            1)
      << log.Text();
  EXPECT_EQ(StoredTitles(*store->inner).size(), 1u);

  ASSERT_TRUE(loop->Start());
  store->WaitForPrunes(1);
  EXPECT_TRUE(loop->Start());  // it runs: nothing more is started
  stop->Close();
  loop->Close();
  EXPECT_EQ(store->prune_chats_calls, 1);
  EXPECT_TRUE(StoredTitles(*store->inner).empty());
  EXPECT_EQ(log.Count("store: retention loop started; the journal is pruned again\n"), 1) << log.Text();
  EXPECT_EQ(log.Count("the journal is not pruned"), 1) << log.Text();
}

// A refused loop that was stopped or closed before threads came back is never started: Close does
// not wait for it, and nothing is pruned.
TEST(Retention, ARefusedLoopIsNeverStartedOnceStoppedOrClosed) {
  struct Case {
    std::string name;
    std::function<void(base::StopSignal&, RetentionLoop&)> end;
  };
  const std::vector<Case> cases = {
      {"stopped", [](base::StopSignal& stop, RetentionLoop&) { stop.Close(); }},
      {"closed", [](base::StopSignal&, RetentionLoop& loop) { loop.Close(1h); }},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<ControlledStore>();
    ASSERT_TRUE(store->inner->AppendTimeline(Ctx(), {Row(1)}));
    auto stop = base::StopSignal::New();
    std::unique_ptr<RetentionLoop> loop;
    {
      ScopedThreadRefusal refuse({.refuse = 1, .counted = ThreadRefusal::kThisThread});
      loop = StartRetention(store, 7, stop);
    }
    c.end(*stop, *loop);
    EXPECT_FALSE(loop->Start()) << c.name;
    loop->Close(1h);
    loop.reset();
    EXPECT_EQ(store->prune_chats_calls, 0) << c.name;
    EXPECT_EQ(StoredTitles(*store->inner).size(), 1u) << c.name;
  }
}

TEST(Retention, EachFailedPruneIsLoggedAndNeitherStopsTheOther) {
  const std::string rows_failed =
      "store: retention prune failed (7d window): store: prune: database is locked — the journal is no longer being "
      "bounded; this repeats daily until it succeeds\n";
  const std::string chats_failed =
      "store: chat retention prune failed (7d window): store: prune chats: disk I/O error — conversation history is "
      "no longer being bounded; this repeats daily until it succeeds\n";
  const std::string rows_pruned = "store: retention pruned 1 records older than 7d\n";
  struct Case {
    std::string name;
    bool fail_rows, fail_chats;
    std::string want;  // the log without its date prefixes
  };
  const std::vector<Case> cases = {
      {"rows fail", true, false, rows_failed},
      {"chats fail", false, true, rows_pruned + chats_failed},
      {"both fail", true, true, rows_failed + chats_failed},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto store = std::make_shared<ControlledStore>();
    ASSERT_TRUE(store->inner->AppendTimeline(Ctx(), {Row(1)}));
    store->fail_prune = c.fail_rows;
    store->fail_prune_chats = c.fail_chats;
    std::stop_source stop;
    stop.request_stop();
    RunRetention(*store, 7, stop.get_token());
    EXPECT_EQ(store->prune_chats_calls, 1) << c.name;
    std::string text, line;
    std::istringstream in(log.Text());
    while (std::getline(in, line)) text += line.substr(20) + "\n";
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(Retention, LoopRunsAPassEveryTickUntilStopped) {
  auto store = std::make_shared<ControlledStore>();
  store->stop_after_prunes = 3;
  RunRetention(*store, 14, store->stop_after.get_token(), {nullptr, Berlin(), 1ms});
  EXPECT_EQ(store->prune_chats_calls, 3) << "a pass whose prune the stop did not cut goes on to the chats";
}

TEST(Retention, TheDaemonStopSignalEndsTheLoop) {
  auto store = std::make_shared<ControlledStore>();
  auto stop = base::StopSignal::New();
  auto loop = StartRetention(store, 14, stop);
  store->WaitForPrunes(1);
  stop->Close();
  loop->Close();
  EXPECT_EQ(store->prune_chats_calls, 1);
}

TEST(Retention, CloseGivesUpOnAPassThatDoesNotFinish) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  store->hold_prune = true;
  store->Hold();
  std::stop_source stop;
  auto loop = StartRetention(store, 14, stop.get_token());
  store->WaitForPrunes(1);
  stop.request_stop();
  loop->Close(20ms);
  EXPECT_EQ(log.Count("store: retention prune did not finish within 20ms; closing the database anyway — the next "
                      "prune repairs whatever this leaves\n"),
            1)
      << log.Text();
  store->Release();
  loop->Close();  // the pass ends now
  EXPECT_EQ(store->prune_chats_calls, 1);
}

// A pass under way when the stop fires ends with it, instead of holding the daemon's end (and, on
// SQLite, the one write lock) for the rest of its limit: here a PostgreSQL prune that waits for rows
// another session holds. It removes nothing and says so once; it is no failure of the store.
TEST(Retention, APassUnderWayEndsWithTheStop) {
  testing::LogCapture log;
  testing::TempDir dir;
  const std::string dsn = testing::FreshDsn("postgres", dir);
  ASSERT_FALSE(dsn.empty());
  auto s = Open(dsn);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->AppendTimeline(Ctx(), {Row(1)}));  // far older than any cutoff
  auto db = sql::DB::Open(sql::kPostgres, dsn);
  ASSERT_TRUE(db);
  auto holder = (*db)->Begin(Ctx());
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec(Ctx(), "SELECT t FROM timeline FOR UPDATE"));

  auto stop = base::StopSignal::New();
  auto loop = StartRetention(*s, 14, stop);
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {  // up to 60 s
    auto row = (*db)->QueryRow(Ctx(),
                               "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                               "wait_event_type = 'Lock' AND query LIKE 'DELETE FROM timeline%'");
    ASSERT_TRUE(row) << row.error().Message();
    waiting = row->Int(0) > 0;
    if (!waiting) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(waiting) << "the prune never waited for the held rows";
  stop->Close();
  loop->Close(90s);
  ASSERT_TRUE(holder->Rollback());
  EXPECT_EQ(log.Count("store: retention prune stopped by the shut-down (14d window); the next pass removes what it "
                      "left\n"),
            1)
      << log.Text();
  EXPECT_EQ(log.Count("failed"), 0) << log.Text();
  EXPECT_EQ(log.Count("did not finish"), 0) << log.Text();
  EXPECT_EQ(StoredTitles(**s).size(), 1u);
  EXPECT_TRUE((*s)->Close());
}

TEST(Retention, PanicInAPassIsRecovered) {
  testing::LogCapture log;
  auto store = std::make_shared<ControlledStore>();
  store->throw_prune = true;
  std::stop_source stop;  // never requested: only the panic can end the loop
  auto loop = StartRetention(store, 14, stop.get_token());
  loop->Close();
  EXPECT_EQ(log.Count("panic in retention loop (recovered): "), 1) << log.Text();
  EXPECT_NE(log.Text().find("prune exploded"), std::string::npos);
}

}  // namespace
}  // namespace torvane::store
