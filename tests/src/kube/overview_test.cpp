// The overview and node blobs over fixture caches (and a seeded metrics store), and the version
// warm-up against the fake API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "src/kube/metrics/metrics.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/src/kube/triage_fixture.h"

namespace torvane::kube {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

json::value J(std::string_view text) { return json::parse(text); }

class Overview : public testing::TriageFixture {};

TEST_F(Overview, EmptyCluster) {
  const json::value o = Cluster("")->OverviewSnapshot();
  std::vector<std::string> keys;
  for (const auto& kv : o.as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("version", "server", "nodes", "pods", "deployments", "warnings", "usage", "resources",
                                "crashes", "namespaces", "inventory", "watched"));
  EXPECT_EQ(o.at("version"), "");
  EXPECT_EQ(o.at("pods"), J(R"({"running":0,"pending":0,"failed":0,"total":0})"));
  EXPECT_EQ(o.at("nodes"), J(R"({"ready":0,"total":0})"));
  EXPECT_EQ(o.at("deployments"), J(R"({"ready":0,"total":0})"));
  EXPECT_EQ(o.at("warnings"), J("[]"));
  EXPECT_EQ(o.at("resources"), J(R"({"reqCpu":0.0,"reqMem":0.0,"limCpu":0.0,"limMem":0.0})"));
  EXPECT_EQ(o.at("crashes"), J("[]"));
  EXPECT_EQ(o.at("namespaces"), J(R"({"total":0,"top":[]})"));
  EXPECT_EQ(o.at("inventory"), J(R"({"services":0,"statefulsets":0,"daemonsets":0,"jobs":0,"cronjobs":0,"pvcs":0,)"
                                 R"("configmaps":0,"secrets":0})"));
  EXPECT_EQ(o.at("watched"), J(R"({"coreKinds":0,"genericKinds":0})"));
  EXPECT_EQ(o.at("usage").at("points"), J("[]"));
}

TEST_F(Overview, PodsNamespacesNodesAndDeployments) {
  std::string yaml;
  // Seven namespaces: ns-a 3 pods, ns-b and ns-c 2 each (ordered by name), the rest 1.
  auto pod = [&](std::string_view ns, std::string_view name, std::string_view phase) {
    yaml += fmt::format("kind: Pod\nmetadata: {{name: {}, namespace: {}}}\nstatus: {{phase: {}}}\n---\n", name, ns, phase);
  };
  pod("ns-a", "a1", "Running");
  pod("ns-a", "a2", "Pending");
  pod("ns-a", "a3", "Unknown");
  pod("ns-c", "c1", "Failed");
  pod("ns-c", "c2", "Succeeded");
  pod("ns-b", "b1", "Running");
  pod("ns-b", "b2", "Running");
  for (std::string_view ns : {"ns-d", "ns-e", "ns-f", "ns-g"}) pod(ns, "x", "Running");
  yaml +=
      "kind: Node\nmetadata: {name: n1}\nstatus: {conditions: [{type: Ready, status: 'True'}]}\n---\n"
      "kind: Node\nmetadata: {name: n2}\n---\n"
      "kind: Deployment\nmetadata: {name: one, namespace: ns-a}\nspec: {}\nstatus: {readyReplicas: 1}\n---\n"
      "kind: Deployment\nmetadata: {name: three, namespace: ns-a}\nspec: {replicas: 3}\nstatus: {readyReplicas: 2}\n---\n"
      "kind: Service\nmetadata: {name: s, namespace: ns-a}\n---\n"
      "kind: ConfigMap\nmetadata: {name: c, namespace: ns-a}\n";
  const json::value o = Cluster(yaml)->OverviewSnapshot();
  EXPECT_EQ(o.at("pods"), J(R"({"running":7,"pending":1,"failed":1,"total":11})"));
  EXPECT_EQ(o.at("namespaces"),
            J(R"({"total":7,"top":[{"name":"ns-a","pods":3,"trouble":2},{"name":"ns-b","pods":2,"trouble":0},)"
              R"({"name":"ns-c","pods":2,"trouble":1},{"name":"ns-d","pods":1,"trouble":0},)"
              R"({"name":"ns-e","pods":1,"trouble":0},{"name":"ns-f","pods":1,"trouble":0}]})"));
  EXPECT_EQ(o.at("nodes"), J(R"({"ready":1,"total":2})"));
  EXPECT_EQ(o.at("deployments"), J(R"({"ready":1,"total":2})"));
  EXPECT_EQ(o.at("inventory").at("services"), 1);
  EXPECT_EQ(o.at("inventory").at("configmaps"), 1);
}

// A pod on `node` (none: unscheduled) in `phase` whose one container requests 250m and 256Mi and
// is limited to 500m and 512Mi.
std::string SizedPod(std::string_view name, std::string_view node, std::string_view phase) {
  return fmt::format("kind: Pod\nmetadata: {{name: {}, namespace: shop}}\nspec: {{{}containers: [{{name: app, resources: "
                     "{{requests: {{cpu: 250m, memory: 256Mi}}, limits: {{cpu: 500m, memory: 512Mi}}}}}}]}}\n"
                     "status: {{phase: {}}}\n---\n",
                     name, node.empty() ? "" : fmt::format("nodeName: {}, ", node), phase);
}

TEST_F(Overview, ResourcesSumScheduledActivePods) {
  auto c = Cluster(SizedPod("a", "n1", "Running") + SizedPod("b", "n2", "Pending") + SizedPod("unscheduled", "", "Pending") +
                   SizedPod("done", "n1", "Succeeded") + SizedPod("dead", "n1", "Failed"));
  EXPECT_EQ(c->OverviewSnapshot().at("resources"),
            J(R"({"reqCpu":500.0,"reqMem":536870912.0,"limCpu":1000.0,"limMem":1073741824.0})"));
}

TEST_F(Overview, NewestTenWarningsOfTheLastHour) {
  std::string yaml;
  for (int i = 1; i <= 12; ++i) {
    yaml += fmt::format("kind: Event\nmetadata: {{name: w{:02}, namespace: shop}}\ninvolvedObject: {{kind: Pod, name: web}}\n"
                        "type: Warning\nreason: BackOff\nmessage: \"restarting\\n  failed container\"\ncount: 3\n"
                        "firstTimestamp: $AGO({})\nlastTimestamp: $AGO({})\n---\n",
                        i, 3 * 3600, i * 60);
  }
  yaml += "kind: Event\nmetadata: {name: old, namespace: shop}\ntype: Warning\nreason: X\nlastTimestamp: $AGO(3600)\n---\n";
  yaml += "kind: Event\nmetadata: {name: normal, namespace: shop}\ntype: Normal\nreason: Pulled\nlastTimestamp: $AGO(1)\n";
  const json::value o = Cluster(yaml)->OverviewSnapshot();
  std::vector<std::string> ids;
  for (const auto& row : o.at("warnings").as_array()) ids.emplace_back(row.at("id").as_string());
  EXPECT_THAT(ids, ElementsAre("shop/w01", "shop/w02", "shop/w03", "shop/w04", "shop/w05", "shop/w06", "shop/w07", "shop/w08",
                               "shop/w09", "shop/w10"));
  EXPECT_EQ(o.at("warnings").at(0),
            J(fmt::format(R"({{"id":"shop/w01","name":"w01","namespace":"shop","created":"{}","cells":{{)"
                          R"("count":{{"t":"3 over 2h","tone":"muted"}},"message":{{"t":"restarting failed container"}},)"
                          R"("object":{{"t":"Pod/web"}},"reason":{{"t":"BackOff","tone":"warn"}},"type":{{"t":"Warning","tone":"warn"}}}}}})",
                          testing::Ago(60))));
}

TEST_F(Overview, CrashesOfTheLastHourByMinute) {
  auto c = Cluster("");
  const std::int64_t now = base::UnixSeconds(testing::Now());
  std::vector<timeline::TimelineEntry> entries;
  for (std::int64_t ago : {30, 40, 150, 3700}) entries.push_back({0, now - ago, "warn", "crash", "Pod", "shop", "web", "crashed", {}});
  c->Timeline().Preload(entries);
  // 12:00 is a minute start: 30 and 40 s ago fall in 11:59, 150 s ago in 11:57; 3700 s ago is out.
  EXPECT_EQ(c->OverviewSnapshot().at("crashes"), J(fmt::format("[[{},1],[{},2]]", now - 180, now - 60)));
}

TEST_F(Overview, NodeBlob) {
  auto c = Cluster(
      "kind: Node\nmetadata: {name: n1}\nstatus: {allocatable: {cpu: 3500m, memory: 8Gi, pods: '110'}}\n---\n" +
      SizedPod("a", "n1", "Running") + SizedPod("b", "n1", "Pending") + SizedPod("done", "n1", "Succeeded") +
      SizedPod("elsewhere", "n2", "Running") + SizedPod("ghost-a", "gone", "Running"));
  auto store = metrics::New(metrics::Opts{});
  store->SeedNodeSample("n1", metrics::NodeSample{1200, true, 3e9, true, testing::Now()});
  c->SetFixtureMetrics(std::move(store));
  json::value n1 = c->NodeSeriesSnapshot("n1");
  EXPECT_EQ(n1.at("allocCpu"), 3500.0);
  EXPECT_EQ(n1.at("allocMem"), 8589934592.0);
  EXPECT_EQ(n1.at("reqCpu"), 500.0);
  EXPECT_EQ(n1.at("limMem"), 1073741824.0);
  EXPECT_EQ(n1.at("usage").at("scrapedAt"), base::UnixSeconds(testing::Now()));  // from the store
  // A name no cached node has still sums the pods that name it.
  EXPECT_EQ(c->NodeSeriesSnapshot("gone"),
            J(R"({"usage":{"points":[],"network":[],"scrapedAt":0},"allocCpu":0.0,"allocMem":0.0,"reqCpu":250.0,)"
              R"("reqMem":268435456.0,"limCpu":500.0,"limMem":536870912.0})"));
}

// ---- The version warm-up, against the fake API server --------------------------------------------

using VersionWarm = testing::ProbeClusterTest;

TEST_F(VersionWarm, TheOverviewStartsAProbeAndShowsItsVersionLater) {
  auto c = Built();
  EXPECT_EQ(c->OverviewSnapshot().at("version"), "");  // the overview does not wait for it
  ASSERT_TRUE(testing::WaitFor([&] { return !c->versionSnapshot().first.empty(); }));
  const json::value o = c->OverviewSnapshot();
  EXPECT_EQ(o.at("version"), "v1.30.2");
  EXPECT_EQ(o.at("server"), json::value(server_->Url()));
  EXPECT_EQ(VersionRequests(), 1);
}

TEST_F(VersionWarm, TwoOverviewsTenSecondsApartStartOneProbe) {
  server_->AddFault({"/version", "GET", fakeapi::FaultAction::kHang, 0, ""});
  auto c = Built();
  (void)c->OverviewSnapshot();
  ASSERT_TRUE(testing::WaitFor([&] { return VersionRequests() == 1; }));
  clock_.Advance(10s);
  EXPECT_EQ(c->OverviewSnapshot().at("version"), "");
  std::this_thread::sleep_for(50ms);  // a second warm-up would have asked by now
  EXPECT_EQ(VersionRequests(), 1);
}

// The warm-up's probe is bounded: against a server that never answers, the warm-up ends by itself
// (after the probe's 4 s), so that a later overview may start the next one.
TEST_F(VersionWarm, EndsWhileTheServerHangs) {
  server_->AddFault({"/version", "GET", fakeapi::FaultAction::kHang, 0, ""});
  auto c = Built();
  (void)c->OverviewSnapshot();
  ASSERT_TRUE(testing::WaitFor([&] { return VersionRequests() == 1; }));
  // The probe ends with its time-out and records its failure at the same (manual) instant.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto r = c->Ping(k8s::Context{});
        return !r && r.error().Message() != "cluster unreachable: probe in progress";
      },
      20s));
  // Past the failure's 20 s memory, within the 60 s of the first warm-up's claim: only a released
  // warm-up lets a new one start.
  clock_.Advance(21s);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        (void)c->OverviewSnapshot();
        return VersionRequests() == 2;
      },
      20s));
}

}  // namespace
}  // namespace torvane::kube
