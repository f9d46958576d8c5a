// The notifier over successive boards: alert once, resolve once, the repeat window, severities,
// independent and forgotten clusters, the order of the alerts, and the alert's JSON.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/goformat.h"
#include "src/engine/notify/notify.h"
#include "tests/src/engine/notify/items.h"

namespace torvane::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Item;

const base::SysTime kStart = *base::ParseRFC3339("2026-03-01T12:00:00Z");

// "+ id" for a firing alert, "- id" for a resolution, each with the item's title and the minute
// offset of At from kStart.
std::vector<std::string> Lines(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) {
    out.push_back(fmt::format("{} {} {} @{}m {}", a.Resolved ? "-" : "+", a.Cluster, a.Item.ID,
                              (a.At - base::UnixSeconds(kStart)) / 60, a.Item.Title));
  }
  return out;
}

class NotifierTest : public ::testing::Test {
 protected:
  std::vector<std::string> At(std::chrono::minutes offset, const std::vector<engine::TriageItem>& board,
                              std::string cluster = "prod") {
    return Lines(n_.Observe(cluster, board, kStart + offset));
  }
  Notifier n_{kDefaultWindow};
};

TEST_F(NotifierTest, AlertsOnceWhileCriticalAndResolvesOnce) {
  EXPECT_THAT(At(0min, {Item("crash|shop/web-1/app")}), ElementsAre("+ prod crash|shop/web-1/app @0m broken"));
  for (int i = 1; i < 10; ++i) EXPECT_THAT(At(std::chrono::minutes(i), {Item("crash|shop/web-1/app")}), IsEmpty()) << i;
  // The resolution carries the item as last seen.
  EXPECT_THAT(At(10min, {Item("crash|shop/web-1/app", "crit", "still broken")}), IsEmpty());
  EXPECT_THAT(At(11min, {}), ElementsAre("- prod crash|shop/web-1/app @11m still broken"));
  EXPECT_THAT(At(12min, {}), IsEmpty());
  EXPECT_THAT(At(13min, {}), IsEmpty());
}

TEST_F(NotifierTest, RepeatWindowSilencesAReturnUntilThirtyMinutesAfterTheAlert) {
  const auto id = "oom|shop/web-1/app";
  EXPECT_THAT(At(0min, {Item(id)}), ElementsAre("+ prod oom|shop/web-1/app @0m broken"));
  EXPECT_THAT(At(1min, {}), ElementsAre("- prod oom|shop/web-1/app @1m broken"));
  // Back 10 minutes after the alert: silent while the window lasts.
  EXPECT_THAT(At(10min, {Item(id)}), IsEmpty());
  EXPECT_THAT(At(29min, {Item(id)}), IsEmpty());
  // Still critical 30 minutes after the first alert: alerted now.
  EXPECT_THAT(At(30min, {Item(id)}), ElementsAre("+ prod oom|shop/web-1/app @30m broken"));
  EXPECT_THAT(At(31min, {Item(id)}), IsEmpty());
}

TEST_F(NotifierTest, SilentReturnThatGoesAwayAgainIsNotResolved) {
  const auto id = "oom|shop/web-1/app";
  At(0min, {Item(id)});
  At(1min, {});
  EXPECT_THAT(At(10min, {Item(id)}), IsEmpty());
  EXPECT_THAT(At(12min, {}), IsEmpty());
  // Gone past the window: a later return alerts at once.
  EXPECT_THAT(At(45min, {Item(id)}), ElementsAre("+ prod oom|shop/web-1/app @45m broken"));
}

TEST_F(NotifierTest, ReturnAfterTheWindowAlertsAtOnce) {
  const auto id = "node|n1";
  At(0min, {Item(id)});
  EXPECT_THAT(At(1min, {}), ElementsAre("- prod node|n1 @1m broken"));
  EXPECT_THAT(At(31min, {Item(id)}), ElementsAre("+ prod node|n1 @31m broken"));
}

TEST_F(NotifierTest, WarningsNeverAlertAndAnAlertedItemTurningWarnIsResolved) {
  EXPECT_THAT(At(0min, {Item("degraded|shop/web", "warn")}), IsEmpty());
  EXPECT_THAT(At(1min, {Item("degraded|shop/web", "warn")}), IsEmpty());
  EXPECT_THAT(At(2min, {Item("term|shop/web-1")}), ElementsAre("+ prod term|shop/web-1 @2m broken"));
  EXPECT_THAT(At(3min, {Item("term|shop/web-1", "warn", "calmer")}), ElementsAre("- prod term|shop/web-1 @3m broken"));
}

TEST_F(NotifierTest, OrdersFiringThenResolutionsEachByIdAndLetsALaterDuplicateWin) {
  At(0min, {Item("b"), Item("d")});
  EXPECT_THAT(At(1min, {Item("c", "crit", "first"), Item("a"), Item("c", "crit", "second")}),
              ElementsAre("+ prod a @1m broken", "+ prod c @1m second", "- prod b @1m broken", "- prod d @1m broken"));
}

TEST_F(NotifierTest, ClustersAreIndependent) {
  EXPECT_THAT(At(0min, {Item("x")}, "prod"), ElementsAre("+ prod x @0m broken"));
  EXPECT_THAT(At(0min, {Item("x")}, "staging"), ElementsAre("+ staging x @0m broken"));
  EXPECT_THAT(At(1min, {}, "staging"), ElementsAre("- staging x @1m broken"));
  EXPECT_THAT(At(1min, {Item("x")}, "prod"), IsEmpty());
}

TEST_F(NotifierTest, ForgetsAClusterFourWindowsAfterItsLastBoard) {
  EXPECT_THAT(At(0min, {Item("x")}, "gone"), ElementsAre("+ gone x @0m broken"));
  // Another cluster's boards prune it only once more than 4 windows (2 h) have passed.
  At(120min, {}, "other");
  EXPECT_THAT(At(121min, {Item("x")}, "gone"), IsEmpty());  // exactly 2 h: still remembered
  At(242min, {}, "other");                                   // 121 min after its last board
  // Forgotten: its still-critical item alerts again, and no resolution was ever produced.
  EXPECT_THAT(At(243min, {Item("x")}, "gone"), ElementsAre("+ gone x @243m broken"));
}

TEST(AlertJson, IsTheWebhookBody) {
  engine::TriageItem it = Item("crash|shop/web-1/app");
  it.Detail = "last exit: code 1 (Error) <html>";
  it.Count = 4;
  it.HasLogs = true;
  it.Container = "app";
  Alert a{"prod", it, 1772366400, false};
  EXPECT_EQ(MarshalJson(a),
            R"({"cluster":"prod","item":{"id":"crash|shop/web-1/app","sev":"crit","cat":"crashloop","kind":"Pod",)"
            R"("ns":"shop","name":"web-1","title":"broken","detail":"last exit: code 1 (Error) \u003chtml\u003e",)"
            R"("count":4,"hasLogs":true,"container":"app"},"at":1772366400,"resolved":false})");
  engine::TriageItem node = Item("node|n1", "crit", "Node NotReady");
  node.Cat = "node-notready";
  node.Kind = "Node";
  node.NS.clear();
  node.Name = "n1";
  Alert bare{"c", node, 5, true};
  EXPECT_EQ(MarshalJson(bare),
            R"({"cluster":"c","item":{"id":"node|n1","sev":"crit","cat":"node-notready","kind":"Node","name":"n1",)"
            R"("title":"Node NotReady"},"at":5,"resolved":true})");
}

}  // namespace
}  // namespace torvane::notify
