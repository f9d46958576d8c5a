// The per-cluster start hook: packs and the Prometheus reference, journal replay (and its failure),
// the journal's sink, and alerts on their way to the hub and the webhook (also when the webhook
// could start no thread to post them on).
#include "cmd/torvaned/cluster_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/base/captured_log.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/src/engine/notify/receiver.h"
#include "tests/src/kube/triage_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::torvaned {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using base::testing::CapturedLog;

store::TimelineRecord Row(std::string cluster, std::int64_t t, std::string title) {
  return store::TimelineRecord{std::move(cluster), t, "warn", "scale", "Deployment", "ns", "web", std::move(title),
                               {"a", "b"}};
}

TEST(ClusterStart, ReplaysTheJournalAndSinksNewEntries) {
  std::shared_ptr<store::Store> st = store::NewMemory();
  ASSERT_TRUE(st->AppendTimeline({}, {Row("prod", 100, "first"), Row("other", 150, "elsewhere"), Row("prod", 200, "second")})
                  .has_value());
  auto writer = store::NewTimelineWriter(st);
  auto c = kube::NewFixtureCluster("prod", {});
  CapturedLog log;
  onClusterStart({nullptr, st, writer.get()})(c);
  EXPECT_THAT(log.Text(), HasSubstr("[prod] replayed 2 journal entries from store"));
  auto [entries, last] = c->Timeline().Since(0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Title, "first");
  EXPECT_EQ(entries[0].T, 100);
  EXPECT_EQ(entries[1].Title, "second");
  EXPECT_THAT(entries[1].Detail, ElementsAre("a", "b"));
  EXPECT_EQ(entries[1].Seq, 2u);

  // A new entry goes to the store through the writer, under the context's name.
  journalSink("prod", *writer)(timeline::TimelineEntry{7, 300, "crit", "crash", "Pod", "ns", "p", "crashed", {}});
  writer->Close();
  auto rows = st->RecentTimeline({}, "prod", 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->back(), (store::TimelineRecord{"prod", 300, "crit", "crash", "Pod", "ns", "p", "crashed", {}}));
}

// The Prometheus reference reaches the cluster; a store without rows for it replays nothing and
// says nothing.
TEST(ClusterStart, HandsThePrometheusReferenceAndReplaysNoEmptyJournal) {
  auto c = kube::NewFixtureCluster("prod", {});
  ClusterStartDeps deps{nullptr, store::NewMemory(), nullptr};
  deps.prometheus = promql::PrometheusRef{"monitoring", "prometheus", "9090"};
  CapturedLog log;
  onClusterStart(deps)(c);
  EXPECT_EQ(c->PrometheusSource(), deps.prometheus);
  EXPECT_THAT(log.Text(), Not(HasSubstr("replayed")));
  EXPECT_TRUE(c->Timeline().Since(0).first.empty());
  // Without the flag the cluster's source stays unset, so packs' PromQL reads say so.
  auto plain = kube::NewFixtureCluster("dev", {});
  onClusterStart({nullptr, nullptr, nullptr})(plain);
  EXPECT_FALSE(plain->PrometheusSource().IsSet());
}

TEST(ClusterStart, AFailedReplayStartsAnEmptyTimeline) {
  base::testing::TempDir dir;
  auto st = store::Open("sqlite:" + dir.File("db.sqlite"));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE((*st)->Close().has_value());
  auto c = kube::NewFixtureCluster("prod", {});
  CapturedLog log;
  onClusterStart({nullptr, *st, nullptr})(c);
  EXPECT_THAT(log.Text(), HasSubstr("[prod] journal replay failed, so this cluster's timeline starts empty: "));
  EXPECT_THAT(log.Text(), HasSubstr(" — the history is still on disk, it is not being read"));
  EXPECT_TRUE(c->Timeline().Since(0).first.empty());
}

TEST(ClusterStart, AlertsReachTheHubAsTheAPIsAlert) {
  std::vector<v1::Alert> pushed;
  auto sink = alertSink([&](const v1::Alert& a) { pushed.push_back(a); }, nullptr);
  engine::TriageItem item{"crash/ns/p", "crit", "crashloop", "Pod", "ns", "p", "CrashLoopBackOff", "detail", "since",
                          3, true, "app"};
  sink({notify::Alert{"prod", item, 100, false}, notify::Alert{"prod", item, 200, true}});
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].cluster(), "prod");
  EXPECT_EQ(pushed[0].at(), 100);
  EXPECT_FALSE(pushed[0].resolved());
  EXPECT_TRUE(pushed[1].resolved());
  const v1::TriageItem& got = pushed[0].item();
  EXPECT_EQ(got.id(), "crash/ns/p");
  EXPECT_EQ(got.sev(), "crit");
  EXPECT_EQ(got.cat(), "crashloop");
  EXPECT_EQ(got.container(), "app");
  // Only the eight fields the notifier's item keeps travel.
  EXPECT_TRUE(got.detail().empty());
  EXPECT_EQ(got.count(), 0);
  EXPECT_FALSE(got.has_logs());
}

// Waits (up to 60 s) until the receiver has a request, then stops the cluster's triage loop and the
// webhook: what was posted by then.
std::vector<std::string> FirstPosts(notify::testing::Receiver& receiver, kube::Cluster& c,
                                    notify::WebhookQueue& webhook) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (receiver.Requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  c.stop()->Close();
  EXPECT_TRUE(c.WaitStopped(std::chrono::seconds(60)));
  webhook.Close();
  return receiver.Requests();
}

// From the board to the webhook: a crash-looping pod's board item has a detail, a count and logs,
// and the webhook receives the alert's item without them, byte for byte.
TEST(ClusterStart, TheWebhookBodyCarriesOnlyTheAlertsEightFields) {
  notify::testing::Receiver receiver(notify::testing::Answer{204});
  base::ManualClock clock(kube::testing::Now());
  kube::ClusterOptions opts;
  opts.clock = &clock;
  auto c = kube::NewFixtureCluster(
      "prod",
      kube::FixtureObjects(kube::testing::Objects(
          "kind: Pod\nmetadata: {name: web, namespace: shop, creationTimestamp: $AGO(3600)}\n"
          "spec: {containers: [{name: app}]}\n"
          "status: {phase: Running, containerStatuses: [{name: app, restartCount: 3, state: {waiting: {reason: "
          "CrashLoopBackOff}}, lastState: {terminated: {exitCode: 2, finishedAt: $AGO(7200)}}}]}\n")),
      nullptr, opts);
  const kube::TriageBoard board = c->TriageItems();
  ASSERT_EQ(board.Items.size(), 1u);
  ASSERT_FALSE(board.Items[0].Detail.empty());
  ASSERT_TRUE(board.Items[0].HasLogs);
  ASSERT_EQ(board.Items[0].Count, 3);

  auto webhook = notify::NewWebhookQueue(receiver.Url("/hook"));
  std::mutex mu;
  std::vector<v1::Alert> pushed;  // guarded by mu
  kube::StartTriageAlerts(c, notify::NewNotifier(notify::kDefaultWindow), alertSink([&](const v1::Alert& a) {
                            std::lock_guard lock(mu);
                            pushed.push_back(a);
                          }, webhook),
                          std::chrono::milliseconds(5));
  const auto requests = FirstPosts(receiver, *c, *webhook);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], HasSubstr("POST /hook HTTP/1.1\r\n"));
  EXPECT_EQ(notify::testing::BodyOf(requests[0]),
            R"({"cluster":"prod","item":{"id":"crash|shop/web/app","sev":"crit","cat":"crashloop","kind":"Pod",)"
            R"("ns":"shop","name":"web","title":"CrashLoopBackOff — 3 restarts","container":"app"},)"
            R"("at":1772366400,"resolved":false})");
  std::lock_guard lock(mu);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_TRUE(pushed[0].item().detail().empty());
}

// An alert queued while the webhook could start no posting thread (pthread_create refused, as under
// a pids limit) is posted at a later tick of the triage loop, although no board fires anything new.
TEST(ClusterStart, AnAlertThatFoundNoPostingThreadIsPostedAtALaterTick) {
  using torvane::threadfail::ThreadRefusal;
  notify::testing::Receiver receiver(notify::testing::Answer{204});
  engine::TriageItem item{"crash/ns/p", "crit", "crashloop", "Pod", "ns", "p", "CrashLoopBackOff", "", "", 0, false, "app"};
  const notify::Alert alert{"prod", item, 100, false};
  std::shared_ptr<notify::WebhookQueue> webhook;
  kube::AlertSink sink;
  {
    torvane::threadfail::ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
    webhook = notify::NewWebhookQueue(receiver.Url("/hook"));
    sink = alertSink(nullptr, webhook);
    sink({alert});
  }
  ASSERT_TRUE(receiver.Requests().empty());
  auto c = kube::NewFixtureCluster("prod", {});  // a board without critical items: no new alert
  kube::StartTriageAlerts(c, notify::NewNotifier(notify::kDefaultWindow), sink, std::chrono::milliseconds(5));
  const auto requests = FirstPosts(receiver, *c, *webhook);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(notify::testing::BodyOf(requests[0]), notify::MarshalJson(alert));
  EXPECT_EQ(webhook->Dropped(), 0);
}

}  // namespace
}  // namespace torvane::torvaned
