// The board's memory (recovering items and settle times), the triage loop and its counts (a pass
// that throws does not end it), the notifier seam, and the fleet counts.
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/kube/triage.h"
#include "src/kube/triage_alerts.h"
#include "tests/lib/base/captured_log.h"
#include "tests/src/kube/triage_fixture.h"

namespace torvane::kube {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Ago;
using testing::Lines;
using testing::Objects;

// "id" or "id (recovering)".
std::vector<std::string> Ids(const std::vector<TriageItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Recovering ? it.ID + " (recovering)" : it.ID);
  return out;
}

// The pod "shop/web" with one container "app".
std::vector<k8s::ObjectPtr> WebPod(std::string_view status, std::string_view meta = "") {
  return Objects(fmt::format("kind: Pod\nmetadata: {{name: web, namespace: shop{}{}}}\nstatus: {}\n", meta.empty() ? "" : ", ", meta, status));
}

std::string CrashLooping(int restarts) {
  return fmt::format("{{phase: Running, containerStatuses: [{{name: app, restartCount: {}, state: {{waiting: {{reason: CrashLoopBackOff}}}}}}]}}",
                     restarts);
}

// Running and ready since `started_ago` seconds before the fixture's "now".
std::string RunningSince(int restarts, std::int64_t started_ago) {
  return fmt::format("{{phase: Running, containerStatuses: [{{name: app, ready: true, restartCount: {}, state: {{running: {{startedAt: {}}}}}}}]}}",
                     restarts, Ago(started_ago));
}

class TriageMemory : public testing::TriageFixture {
 protected:
  void SetUp() override { c_ = Cluster(""); }
  void SetPod(std::string_view status, std::string_view meta = "") { c_->ReplaceFixtureObjects("pods", WebPod(status, meta)); }
  std::vector<std::string> Board() { return Ids(c_->TriageWithRecovering().Items); }

  ClusterPtr c_;
};

TEST_F(TriageMemory, CrashLoopThatRecoversStaysListedThenTurnsRecoveringThenGoes) {
  SetPod(CrashLooping(3));
  EXPECT_THAT(Board(), ElementsAre("crash|shop/web/app"));
  // Running and ready again for 30 s: within the 60 s settle time of 3 restarts.
  clock_.Advance(30s);
  SetPod(RunningSince(3, 0));
  const TriageBoard b = c_->TriageWithRecovering();
  EXPECT_THAT(Ids(b.Items), ElementsAre("crash|shop/web/app"));
  EXPECT_EQ(b.Crit, 0);  // remembered items are not counted
  EXPECT_EQ(b.Warn, 0);
  // The remembered item is shown as it was last seen.
  EXPECT_EQ(Lines(b.Items), std::vector<std::string>{"crash|shop/web/app crit CrashLoopBackOff — 3 restarts"});
  clock_.Advance(31s);  // running 61 s
  EXPECT_THAT(Board(), ElementsAre("crash|shop/web/app (recovering)"));
  // Last seen on the board at +0: still listed at exactly 5 minutes, gone after.
  clock_.Set(testing::Now() + 5min);
  EXPECT_THAT(Board(), ElementsAre("crash|shop/web/app (recovering)"));
  clock_.Set(testing::Now() + 5min + 1s);
  EXPECT_THAT(Board(), IsEmpty());
  clock_.Set(testing::Now() + 5min + 2s);
  SetPod(CrashLooping(4));  // back: simply current again
  EXPECT_THAT(Board(), ElementsAre("crash|shop/web/app"));
}

TEST_F(TriageMemory, SettleTimeFollowsTheRestartCount) {
  struct SettleCase {
    int restarts;
    std::int64_t running_for;
    bool recovering;
  } cases[] = {
      {5, 120, false},  // 5 restarts settle after 360 s
      {5, 359, false},
      {5, 360, true},
      {3, 59, false},
      {3, 60, true},
      {1, 61, true},
  };
  for (const auto& sc : cases) {
    auto c = Cluster("");
    c->ReplaceFixtureObjects("pods", WebPod(CrashLooping(sc.restarts)));
    (void)c->TriageWithRecovering();
    c->ReplaceFixtureObjects("pods", WebPod(RunningSince(sc.restarts, sc.running_for)));
    EXPECT_THAT(Ids(c->TriageWithRecovering().Items),
                ElementsAre(sc.recovering ? "crash|shop/web/app (recovering)" : "crash|shop/web/app"))
        << sc.restarts << " restarts, running " << sc.running_for << " s";
  }
}

TEST_F(TriageMemory, PodHealthDecidesHowAVanishedItemIsShown) {
  struct HealthCase {
    std::string name;
    std::vector<k8s::ObjectPtr> pods;
    std::vector<std::string> want;
  } cases[] = {
      {"pod deleted", {}, {}},
      {"pod being deleted", WebPod(RunningSince(0, 900), "deletionTimestamp: " + Ago(5)), {}},
      {"still waiting (no rule names it)",
       WebPod("{phase: Running, containerStatuses: [{name: app, state: {waiting: {reason: ContainerCreating}}}]}"),
       {"crash|shop/web/app"}},
      {"running, not ready", WebPod("{phase: Running, containerStatuses: [{name: app, restartCount: 1, state: {running: {startedAt: " + Ago(30) + "}}}]}"),
       {"crash|shop/web/app"}},
      {"pending (too young for its own item)", WebPod("{phase: Pending}", "creationTimestamp: " + Ago(30)), {"crash|shop/web/app"}},
      {"succeeded", WebPod("{phase: Succeeded, containerStatuses: [{name: app, state: {terminated: {exitCode: 0}}}]}"),
       {"crash|shop/web/app (recovering)"}},
      {"healthy", WebPod(RunningSince(0, 5)), {"crash|shop/web/app (recovering)"}},
  };
  for (const auto& hc : cases) {
    auto c = Cluster("");
    c->ReplaceFixtureObjects("pods", WebPod(CrashLooping(3)));
    (void)c->TriageWithRecovering();
    c->ReplaceFixtureObjects("pods", hc.pods);
    EXPECT_THAT(Ids(c->TriageWithRecovering().Items), ::testing::ElementsAreArray(hc.want)) << hc.name;
  }
}

TEST_F(TriageMemory, OtherKindsStayRecoveringForFiveMinutes) {
  c_->ReplaceFixtureObjects("nodes", Objects("kind: Node\nmetadata: {name: n1}"));
  EXPECT_THAT(Board(), ElementsAre("node|n1"));
  c_->ReplaceFixtureObjects("nodes", Objects("kind: Node\nmetadata: {name: n1}\nstatus: {conditions: [{type: Ready, status: 'True'}]}"));
  clock_.Advance(4min);
  EXPECT_THAT(Board(), ElementsAre("node|n1 (recovering)"));
  c_->ReplaceFixtureObjects("nodes", {});  // even gone: only pods are looked up
  clock_.Advance(1min);
  EXPECT_THAT(Board(), ElementsAre("node|n1 (recovering)"));
  clock_.Advance(1s);
  EXPECT_THAT(Board(), IsEmpty());
}

TEST_F(TriageMemory, RememberedItemsSortWithTheBoard) {
  c_->ReplaceFixtureObjects("nodes", Objects("kind: Node\nmetadata: {name: n1}"));
  EXPECT_THAT(Board(), ElementsAre("node|n1"));
  c_->ReplaceFixtureObjects("nodes", {});
  c_->ReplaceFixtureObjects("cronjobs", Objects("kind: CronJob\nmetadata: {name: x, namespace: shop}\nspec: {suspend: true}"));
  const TriageBoard b = c_->TriageWithRecovering();
  EXPECT_THAT(Ids(b.Items), ElementsAre("node|n1 (recovering)", "cjsus|shop/x"));  // crit before warn
  EXPECT_EQ(b.Crit, 0);
  EXPECT_EQ(b.Warn, 1);
}

TEST(MergeRecovering, NoHealthFunctionMeansRecovering) {
  RecentItems items;
  RecentSeen seen;
  const base::SysTime t0 = testing::Now();
  TriageItem a;
  a.ID = "a";
  (void)mergeRecovering({a}, items, seen, t0, 5min, nullptr);
  auto merged = mergeRecovering({}, items, seen, t0 + 1min, 5min, nullptr);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(merged[0].Recovering);
  EXPECT_EQ(seen.at("a"), t0);  // a remembered item's last sighting does not move
  merged = mergeRecovering({}, items, seen, t0 + 6min, 5min, nullptr);
  EXPECT_THAT(merged, IsEmpty());
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(seen.empty());
}

TEST_F(TriageMemory, TriageSnapshotCarriesItemsAndSummary) {
  c_->ReplaceFixtureObjects("nodes", Objects("kind: Node\nmetadata: {name: n1}"));
  EXPECT_EQ(boost::json::serialize(c_->TriageSnapshot()),
            R"({"items":[{"id":"node|n1","sev":"crit","cat":"node-notready","kind":"Node","name":"n1","title":"Node NotReady"}],)"
            R"("summary":{"crit":1,"warn":0}})");
}

// ---- The loop ----------------------------------------------------------------------------------

// Collects the boards the loop hands over.
struct Boards {
  std::mutex mu;  // guards got
  std::condition_variable cv;
  std::vector<std::vector<TriageItem>> got;

  void Add(std::vector<TriageItem> b) {
    {
      std::lock_guard lock(mu);
      got.push_back(std::move(b));
    }
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return got.size() >= n; });
  }
};

// What the loops of a test touch lives in the fixture, which stops every loop before it goes.
class TriageLoop : public testing::TriageFixture {
 protected:
  void TearDown() override {
    for (auto& c : started_) {
      c->stop()->Close();
      EXPECT_TRUE(c->WaitStopped(20s));
    }
  }
  ClusterPtr Started(std::string_view yaml) {
    auto c = Cluster(yaml);
    started_.push_back(c);
    return c;
  }

  Boards boards_;
  std::atomic<int> calls_{0};
  std::mutex alerts_mu_;  // guards alerts_
  std::vector<notify::Alert> alerts_;
  std::vector<ClusterPtr> started_;
};

TEST_F(TriageLoop, FirstPassComesOnePeriodAfterTheStart) {
  auto c = Started("kind: Node\nmetadata: {name: n1}");
  c->StartTriageLoop(1h, nullptr);
  EXPECT_EQ(c->CachedTriage(), (std::pair<int, int>{0, 0}));
}

TEST_F(TriageLoop, StoresTheCountsAndHandsOverTheSortedBoard) {
  auto c = Started("kind: Node\nmetadata: {name: n1}\n---\nkind: CronJob\nmetadata: {name: x, namespace: shop}\nspec: {suspend: true}");
  c->StartTriageLoop(5ms, [this](std::vector<TriageItem> b) { boards_.Add(std::move(b)); });
  ASSERT_TRUE(boards_.WaitFor(2));
  EXPECT_EQ(c->CachedTriage(), (std::pair<int, int>{1, 1}));
  std::lock_guard lock(boards_.mu);
  EXPECT_THAT(Ids(boards_.got[0]), ElementsAre("node|n1", "cjsus|shop/x"));
}

TEST_F(TriageLoop, APassThatThrowsIsLoggedAndTheLoopGoesOn) {
  base::testing::CapturedLog log;
  auto c = Started("kind: Node\nmetadata: {name: n1}");
  c->StartTriageLoop(5ms, [this](std::vector<TriageItem> b) {
    if (calls_++ == 0) throw std::runtime_error("notifier exploded");
    boards_.Add(std::move(b));
  });
  ASSERT_TRUE(boards_.WaitFor(2));
  // The panic line is written once its stack trace is symbolised, possibly after the next passes.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (log.Count("panic in triage loop (recovered): notifier exploded") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(log.Count("panic in triage loop (recovered): notifier exploded"), 1);
}

TEST_F(TriageLoop, StopEndsTheLoop) {
  auto c = Cluster("");
  c->StartTriageLoop(5ms, [this](std::vector<TriageItem>) { ++calls_; });
  c->stop()->Close();
  ASSERT_TRUE(c->WaitStopped(20s));
  const int after = calls_.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls_.load(), after);
}

TEST_F(TriageLoop, AlertsGoThroughTheNotifierOnce) {
  auto c = Started("kind: Node\nmetadata: {name: n1}");
  StartTriageAlerts(
      c, notify::NewNotifier(notify::kDefaultWindow),
      [this](std::vector<notify::Alert> got) {
        std::lock_guard lock(alerts_mu_);
        alerts_.insert(alerts_.end(), got.begin(), got.end());
      },
      5ms);
  // A second loop on the same board counts passes: after several, one alert in all.
  c->StartTriageLoop(5ms, [this](std::vector<TriageItem> b) { boards_.Add(std::move(b)); });
  ASSERT_TRUE(boards_.WaitFor(5));
  c->stop()->Close();
  ASSERT_TRUE(c->WaitStopped(20s));
  std::lock_guard lock(alerts_mu_);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].Cluster, "prod");
  EXPECT_EQ(alerts_[0].Item.ID, "node|n1");
  EXPECT_EQ(alerts_[0].Item.Cat, "node-notready");
  EXPECT_EQ(alerts_[0].At, base::UnixSeconds(testing::Now()));
  EXPECT_FALSE(alerts_[0].Resolved);
}

// ---- Fleet counts ------------------------------------------------------------------------------

TEST_F(TriageMemory, FleetCounts) {
  EXPECT_EQ(c_->FleetCounts(), FleetCount{});  // nothing cached, nothing synced: not known
  auto c = Cluster(
      "kind: Node\nmetadata: {name: n1}\nstatus: {conditions: [{type: Ready, status: 'True'}]}\n---\n"
      "kind: Node\nmetadata: {name: n2}\nstatus: {conditions: [{type: Ready, status: 'False'}]}\n---\n"
      "kind: Node\nmetadata: {name: n3}\n---\n"
      "kind: Pod\nmetadata: {name: a, namespace: shop}\nstatus: {phase: Running}\n---\n"
      "kind: Pod\nmetadata: {name: b, namespace: shop}\nstatus: {phase: Pending}\n---\n"
      "kind: Pod\nmetadata: {name: c, namespace: shop}\nstatus: {phase: Running}");
  EXPECT_EQ(c->FleetCounts(), (FleetCount{1, 3, 2, 3, true, true}));
}

}  // namespace
}  // namespace torvane::kube
