// The journal as a store: numbering, limits, the sink and notifier hand-off, replay and the crash
// index.

#include "src/kube/timeline/timeline.h"

#include <atomic>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace torvane::timeline {

// Reaches the journal's internal additions, as the entry rules do.
class TimelineTestPeer {
 public:
  static void Add(Timeline& t, TimelineEntry e) { t.Add(std::move(e)); }
  static void NoteCrashes(Timeline& t, const std::string& pod, std::int64_t at, std::int64_t n) {
    std::lock_guard lock(t.mu_);
    t.NoteCrashesLocked(pod, at, n);
  }
  static std::size_t CrashPods(Timeline& t) {
    std::lock_guard lock(t.mu_);
    return t.crash_index_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using Peer = TimelineTestPeer;

constexpr std::int64_t kNow = 1'800'000'000;

class RecordingNotifier final : public Notifier {
 public:
  void MarkDirty(const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu);
    calls.push_back(topics);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
};

TimelineEntry Entry(std::string title, std::int64_t t = 0) {
  TimelineEntry e;
  e.T = t;
  e.Severity = "info";
  e.Category = "scale";
  e.Kind = "Deployment";
  e.NS = "ns";
  e.Name = "web";
  e.Title = std::move(title);
  return e;
}

class TimelineTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{base::FromUnixSeconds(kNow)};
  RecordingNotifier notifier_;
  Timeline journal_{"prod", &notifier_, nullptr, clock_};
};

TEST_F(TimelineTest, KeepsTheNewest5000AndSinceZeroGivesTheNewest1500) {
  for (int i = 1; i <= 5001; ++i) Peer::Add(journal_, Entry(fmt::format("e{}", i), i));
  auto [all, last] = journal_.Since(1);
  EXPECT_EQ(last, 5001u);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().Seq, 2u);
  EXPECT_EQ(journal_.Oldest(), 2);

  auto [recent, last0] = journal_.Since(0);
  EXPECT_EQ(last0, 5001u);
  ASSERT_EQ(recent.size(), 1500u);
  EXPECT_EQ(recent.front().Seq, 3502u);
  EXPECT_EQ(recent.back().Seq, 5001u);
}

TEST_F(TimelineTest, SinceCases) {
  {
    auto [entries, last] = journal_.Since(12345);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(last, 12345u) << "an empty journal answers with the given seq";
  }
  for (int i = 1; i <= 1200; ++i) Peer::Add(journal_, Entry("e", i));
  struct Case {
    std::uint64_t seq;
    std::size_t count;
    std::uint64_t first;
  };
  const std::vector<Case> cases = {
      {0, 1200, 1}, {1, 1199, 2}, {1000, 200, 1001}, {1199, 1, 1200}, {1200, 0, 0}, {99999, 0, 0},
  };
  for (const auto& c : cases) {
    auto [entries, last] = journal_.Since(c.seq);
    EXPECT_EQ(last, 1200u) << c.seq;
    ASSERT_EQ(entries.size(), c.count) << c.seq;
    if (c.count > 0) {
      EXPECT_EQ(entries.front().Seq, c.first) << c.seq;
    }
  }
  // The copy is the caller's.
  auto [copy, last] = journal_.Since(1199);
  Peer::Add(journal_, Entry("later"));
  EXPECT_EQ(copy.size(), 1u);
}

TEST_F(TimelineTest, AdditionSetsTimeHandsToSinkAndMarksThreeTopics) {
  std::vector<TimelineEntry> sunk;
  journal_.SetSink([&](const TimelineEntry& e) { sunk.push_back(e); });
  Peer::Add(journal_, Entry("now"));
  Peer::Add(journal_, Entry("given", 42));
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[0].T, kNow);
  EXPECT_EQ(sunk[0].Seq, 1u);
  EXPECT_EQ(sunk[1].T, 42);
  EXPECT_EQ(sunk[1].Seq, 2u);
  const std::vector<std::string> topics = {"prod|timeline", "prod|overview", "prod|triage"};
  EXPECT_EQ(notifier_.calls, (std::vector<std::vector<std::string>>{topics, topics}));
}

TEST(TimelineBare, WorksWithoutNotifierSinkOrSyncedFunction) {
  auto journal = New("c", nullptr, nullptr);
  Peer::Add(*journal, Entry("kept"));
  auto [entries, last] = journal->Since(0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(last, 1u);
  EXPECT_GT(entries[0].T, 0);
}

TEST_F(TimelineTest, ConcurrentAdditionsReachTheSinkOneAtATimeInSeqOrder) {
  std::atomic<int> inside{0};
  std::vector<std::uint64_t> order;  // written only by the sink, which is serialised
  bool overlapped = false;
  journal_.SetSink([&](const TimelineEntry& e) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    order.push_back(e.Seq);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) Peer::Add(journal_, Entry("x"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 800u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i + 1);
}

TEST_F(TimelineTest, PreloadRenumbersWithoutSinkOrNoticeAndRecordsRecentCrashes) {
  std::vector<TimelineEntry> sunk;
  std::vector<TimelineEntry> rows;
  for (int i = 0; i < 1998; ++i) {
    TimelineEntry e = Entry("row", kNow - 3000 + i);
    e.Seq = 77;  // stored numbers are ignored
    rows.push_back(e);
  }
  TimelineEntry old_crash = Entry("old crash", kNow - 5 * 3600);
  old_crash.Category = "crash";
  old_crash.Kind = "Pod";
  old_crash.Name = "api-0";
  TimelineEntry new_crash = old_crash;
  new_crash.Title = "recent crash";
  new_crash.T = kNow - 3600;
  new_crash.Name = "api-1";
  rows.push_back(old_crash);
  rows.push_back(new_crash);

  journal_.Preload(rows);
  journal_.SetSink([&](const TimelineEntry& e) { sunk.push_back(e); });
  auto [entries, last] = journal_.Since(1);
  EXPECT_EQ(last, 2000u);
  EXPECT_EQ(entries.front().Seq, 2u);
  EXPECT_EQ(entries[1997].T, old_crash.T) << "preload keeps the stored time";
  EXPECT_TRUE(sunk.empty());
  EXPECT_TRUE(notifier_.calls.empty());

  EXPECT_EQ(journal_.CrashCount("ns/api-0", 24h), 0) << "crashes older than 4 hours are not replayed";
  EXPECT_EQ(journal_.CrashCount("ns/api-1", 24h), 1);
  EXPECT_EQ(journal_.CrashTimes("ns/api-1", 2h), (std::vector<std::int64_t>{kNow - 3600}));
  EXPECT_EQ(journal_.CrashSeries(24h).size(), 1u);

  Peer::Add(journal_, Entry("next"));
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].Seq, 2001u);
}

TEST_F(TimelineTest, CrashWindowsAndMinuteBuckets) {
  Peer::NoteCrashes(journal_, "ns/p", kNow - 600, 2);  // 10 minutes ago
  Peer::NoteCrashes(journal_, "ns/p", kNow - 30, 1);
  Peer::NoteCrashes(journal_, "ns/q", kNow - 30, 0);   // nothing happens
  Peer::NoteCrashes(journal_, "ns/q", kNow - 30, -3);  // nothing happens
  struct Case {
    std::chrono::seconds window;
    int count;
  };
  for (const auto& c : std::vector<Case>{{1min, 1}, {10min, 3}, {1h, 3}}) {
    EXPECT_EQ(journal_.CrashCount("ns/p", c.window), c.count) << c.window.count();
  }
  EXPECT_EQ(journal_.CrashCount("ns/q", 1h), 0);
  EXPECT_EQ(journal_.CrashCount("unknown", 1h), 0);
  EXPECT_EQ(journal_.CrashTimes("ns/p", 1h), (std::vector<std::int64_t>{kNow - 600, kNow - 600, kNow - 30}));

  // kNow is a multiple of 60 (1'800'000'000 = 30'000'000 minutes).
  const std::vector<std::pair<std::int64_t, std::int64_t>> all = {{kNow - 600, 2}, {kNow - 60, 1}};
  EXPECT_EQ(journal_.CrashSeries(1h), all);
  // A bucket that starts before the cut-off is left out even when part of its minute is inside.
  EXPECT_EQ(journal_.CrashSeries(59s), (std::vector<std::pair<std::int64_t, std::int64_t>>{}));
  EXPECT_EQ(journal_.CrashSeries(60s), (std::vector<std::pair<std::int64_t, std::int64_t>>{{kNow - 60, 1}}));
}

TEST_F(TimelineTest, ManyCrashesAtOnceKeepTheNewest200) {
  Peer::NoteCrashes(journal_, "ns/p", kNow - 10, 150);
  Peer::NoteCrashes(journal_, "ns/p", kNow - 5, 250);
  auto times = journal_.CrashTimes("ns/p", 1h);
  ASSERT_EQ(times.size(), 200u);
  EXPECT_EQ(times.front(), kNow - 5);
  auto series = journal_.CrashSeries(1h);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].second, 350) << "150, plus 250 cut to 200";
}

TEST_F(TimelineTest, CrashIndexIsSweptFrom512Pods) {
  const std::int64_t old = kNow - 5 * 3600;
  for (int i = 0; i < 511; ++i) Peer::NoteCrashes(journal_, fmt::format("ns/old-{}", i), old, 1);
  // A further crash of a pod already known: still 511 pods, no sweep.
  Peer::NoteCrashes(journal_, "ns/old-0", old, 1);
  EXPECT_EQ(Peer::CrashPods(journal_), 511u);
  // The 512th pod sweeps out every pod whose newest crash is more than 4 hours before this one.
  Peer::NoteCrashes(journal_, "ns/new", kNow, 1);
  EXPECT_EQ(Peer::CrashPods(journal_), 1u);
  EXPECT_EQ(journal_.CrashCount("ns/old-1", 24h), 0);
  // The next sweep waits for max(2 x 1, 512) pods.
  for (int i = 0; i < 510; ++i) Peer::NoteCrashes(journal_, fmt::format("ns/again-{}", i), old, 1);
  EXPECT_EQ(Peer::CrashPods(journal_), 511u);
  Peer::NoteCrashes(journal_, "ns/last", kNow, 1);
  EXPECT_EQ(Peer::CrashPods(journal_), 2u);
}

TEST_F(TimelineTest, MinuteBucketsAreSweptPast480) {
  // 480 buckets, from 9 hours ago to 1 hour and a minute ago: nothing swept yet.
  for (int i = 0; i < 480; ++i) Peer::NoteCrashes(journal_, "ns/p", kNow - 9 * 3600 + i * 60, 1);
  EXPECT_EQ(journal_.CrashSeries(24h).size(), 480u);
  Peer::NoteCrashes(journal_, "ns/p", kNow, 1);
  auto series = journal_.CrashSeries(24h);
  // The 481st bucket sweeps those that start before kNow - 4h: 180 remain, plus the new one.
  ASSERT_EQ(series.size(), 181u);
  EXPECT_EQ(series.front().first, kNow - 4 * 3600);
}

TEST(TimelineEntryJSON, LeavesOutEmptyNamespaceAndDetail) {
  TimelineEntry e{7, 100, "info", "node", "Node", "", "n1", "Node became Ready", {}};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(e)),
            R"({"seq":7,"t":100,"sev":"info","cat":"node","kind":"Node","name":"n1","title":"Node became Ready"})");
  e.NS = "ns";
  e.Detail = {"a", "b"};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(e)),
            R"({"seq":7,"t":100,"sev":"info","cat":"node","kind":"Node","ns":"ns","name":"n1","title":"Node became Ready","detail":["a","b"]})");
}

}  // namespace
}  // namespace torvane::timeline
