// Rows and cells: the formatter tables, the pod and event rules, the golden rows of a fixture cluster
// holding every core kind in its telling states, what Rows filters, caps and refuses, and which rows
// a read keeps from the read before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/kube/cluster.h"
#include "src/kube/detail.h"
#include "src/kube/event_rows.h"
#include "src/kube/helpers.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/rows_internal.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/src/kube/lists_fixture.h"

namespace torvane::kube {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::Obj;
using testing::WaitFor;

using testing::kNow;

TEST(Formatters, CPUAndMemory) {
  struct Case {
    double v;
    std::string cpu, mem;
  };
  const std::vector<Case> cases = {
      {0, "\u2013", "\u2013"},
      {-3, "\u2013", "\u2013"},
      {0.3, "0m", "0Ki"},
      {249.4, "249m", "0Ki"},
      {999.5, "1000m", "0Ki"},
      {1000, "1c", "0Ki"},
      {1250, "1.25c", "1Ki"},
      {1500, "1.5c", "1Ki"},
      {2004, "2c", "1Ki"},
      {10000, "10c", "9Ki"},
      {1048575, "1048.58c", "1023Ki"},
      {1048576, "1048.58c", "1Mi"},
      {1073741823, "1073741.82c", "1023Mi"},
      {1073741824, "1073741.82c", "1.0Gi"},
      {1.5 * 1073741824, "1610612.74c", "1.5Gi"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(fmtCPU(tc.v), tc.cpu) << tc.v;
    EXPECT_EQ(fmtMem(tc.v), tc.mem) << tc.v;
  }
}

TEST(Formatters, UsageCellsPreferTheLimitThenTheRequest) {
  struct Case {
    std::string name;
    bool measured;
    double used, request, limit;
    Cell want;
  };
  const std::vector<Case> cases = {
      {"measured against the limit", true, 250, 100, 1000, {"250m / 1c", "muted", 250, 1000}},
      {"measured against the request", true, 300, 512, 0, {"300m / 512m req", "muted", 300, 512}},
      {"measured without reference", true, 42, 0, 0, {"42m", "muted", 0, 0}},
      {"not measured: the limit alone", false, 0, 100, 1000, {"1c", "muted", 0, 0}},
      {"not measured: the request alone", false, 0, 500, 0, {"500m req", "muted", 0, 0}},
      {"nothing known", false, 0, 0, 0, {"\u2013", "muted", 0, 0}},
      {"measured zero shows the dash", true, 0, 0, 2000, {"\u2013 / 2c", "muted", 0, 2000}},
  };
  for (const Case& tc : cases) {
    Cell got = usageCell(tc.measured, fmtCPU, tc.used, tc.request, tc.limit);
    EXPECT_EQ(got.T, tc.want.T) << tc.name;
    EXPECT_EQ(got.Tone, tc.want.Tone) << tc.name;
    EXPECT_EQ(got.BarUse, tc.want.BarUse) << tc.name;
    EXPECT_EQ(got.BarCap, tc.want.BarCap) << tc.name;
  }
  EXPECT_EQ(usageCell(true, fmtMem, 300.0 * 1048576, 512.0 * 1048576, 0).T, "300Mi / 512Mi req");
}

TEST(Formatters, JoinedAndKeyLists) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(fmt::format("i{}", i));
  EXPECT_EQ(joinedCell(ten, "").T, "i0, i1, i2, i3, i4, i5, i6, i7 +2 more");
  EXPECT_EQ(joinedCellOf({"a", "b", "c"}, 5, "ok").T, "a, b, c +2 more");
  EXPECT_EQ(joinedCellOf({"a", "b", "c"}, 5, "ok").Tone, "ok");
  EXPECT_EQ(joinedCell({}, "muted").T, "");
  const std::string forty(40, 'x'), fortyone = std::string(40, 'y') + "\u00e9";
  EXPECT_EQ(joinedCell({forty, fortyone}, "").T, forty + ", " + std::string(39, 'y') + "\u2026");

  EXPECT_EQ(keysCell({}).T, "empty");
  EXPECT_EQ(keysCell({}).Tone, "muted");
  EXPECT_EQ(keysCell({"tls.key", "tls.crt"}).T, "2: tls.crt, tls.key");
  EXPECT_EQ(keysCell({"tls.key"}).Tone, "");
  std::vector<std::string> nine = {"k9", "k1", "k8", "k2", "k7", "k3", "k6", "k4", "k5"};
  EXPECT_EQ(keysCell(nine).T, "9: k1, k2, k3, k4, k5, k6, k7, k8 +1 more");
}

TEST(Formatters, RowsAndTheirJSON) {  // the JSON form is event_rows.h's ToJson
  struct Case {
    std::string name;
    Row row;
    std::string json;
  };
  Row pod = baseRow("web", "shop", "2026-03-01T09:30:00.5+02:00");
  pod.Cells["cpu"] = barCell("1c", "muted", 250, 1000);
  pod.Cells["node"] = cell("n1", "");
  pod.Pod = PodExtra{{"init", "app"}, {8080}};
  pod.Labels = {{"app", "web"}};
  const std::vector<Case> cases = {
      {"cluster-scoped, no time", baseRow("n1", "", ""), R"({"id":"/n1","name":"n1","cells":{}})"},
      {"a time that is not one", baseRow("x", "ns", "yesterday"), R"({"id":"ns/x","name":"x","namespace":"ns","cells":{}})"},
      {"a zero time value", baseRow("x", "ns", base::SysTime{}), R"({"id":"ns/x","name":"x","namespace":"ns","cells":{}})"},
      {"a full row", pod,
       R"({"id":"shop/web","name":"web","namespace":"shop","created":"2026-03-01T07:30:00Z",)"
       R"("cells":{"cpu":{"t":"1c","tone":"muted","barUse":2.5E2,"barCap":1E3},"node":{"t":"n1"}},)"
       R"("pod":{"containers":["init","app"],"ports":[8080]},"labels":{"app":"web"}})"},
      {"a row without pod ports", [] {
         Row r = baseRow("p", "ns", "2026-03-01T09:30:00Z");
         r.Pod = PodExtra{};
         return r;
       }(),
       R"({"id":"ns/p","name":"p","namespace":"ns","created":"2026-03-01T09:30:00Z","cells":{},"pod":{"containers":[],"ports":[]}})"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(boost::json::serialize(ToJson(tc.row)), tc.json) << tc.name;
  }
  EXPECT_EQ(barCell("x", "", 5, 0).BarUse, 0);  // no bar without a capacity
}

TEST(PodRules, LastTerminationAndFailing) {
  base::ManualClock clock(kNow);
  struct Case {
    std::string name;
    std::string pod;
    std::string laststate;  // "" when none
    std::string tone;
    bool failing;
  };
  const std::vector<Case> cases = {
      {"no statuses", R"({"status":{"phase":"Pending"}})", "", "", false},
      {"latest finish wins",
       R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]},"status":{"phase":"Running","containerStatuses":[)"
       R"({"name":"a","lastState":{"terminated":{"reason":"Error","exitCode":1,"finishedAt":"2026-03-01T10:00:00Z"}}},)"
       R"({"name":"b","lastState":{"terminated":{"reason":"OOMKilled","exitCode":137,"finishedAt":"2026-03-01T11:55:00Z"}}}]}})",
       "OOMKilled (exit 137) \u00b7 5m ago", "err", false},
      {"equal finish: the first listed",
       R"({"status":{"containerStatuses":[)"
       R"({"name":"a","lastState":{"terminated":{"exitCode":0,"finishedAt":"2026-03-01T10:00:00Z"}}},)"
       R"({"name":"b","lastState":{"terminated":{"reason":"Error","exitCode":1,"finishedAt":"2026-03-01T10:00:00Z"}}}]}})",
       "Terminated (exit 0) \u00b7 2h ago", "muted", false},
      {"no finish time",
       R"({"status":{"containerStatuses":[{"name":"a","lastState":{"terminated":{"reason":"Error","exitCode":1}}}]}})",
       "Error (exit 1)", "err", false},
      {"an ordinary init container crash-looping",
       R"({"spec":{"initContainers":[{"name":"i"}]},"status":{"phase":"Pending","initContainerStatuses":[)"
       R"({"name":"i","state":{"waiting":{"reason":"CrashLoopBackOff"}},)"
       R"("lastState":{"terminated":{"reason":"Error","exitCode":1,"finishedAt":"2026-03-01T11:00:00Z"}}}]}})",
       "", "", false},
      {"a native sidecar crash-looping",
       R"({"spec":{"initContainers":[{"name":"i","restartPolicy":"Always"}]},"status":{"phase":"Running","initContainerStatuses":[)"
       R"({"name":"i","state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})",
       "", "", true},
      {"waiting on a config error",
       R"({"status":{"phase":"Pending","containerStatuses":[{"name":"a","state":{"waiting":{"reason":"CreateContainerConfigError"}}}]}})",
       "", "", true},
      {"waiting for an ordinary reason",
       R"({"status":{"phase":"Pending","containerStatuses":[{"name":"a","state":{"waiting":{"reason":"ContainerCreating"}}}]}})",
       "", "", false},
      {"failed phase", R"({"status":{"phase":"Failed"}})", "", "", true},
  };
  for (const Case& tc : cases) {
    k8s::Pod pod(Obj(tc.pod));
    auto last = lastTermination(pod);
    EXPECT_EQ(last.has_value(), !tc.laststate.empty()) << tc.name;
    if (last) {
      Cell c = lastExitCell(*last, clock);
      EXPECT_EQ(c.T, tc.laststate) << tc.name;
      EXPECT_EQ(c.Tone, tc.tone) << tc.name;
    }
    EXPECT_EQ(podIsFailing(pod), tc.failing) << tc.name;
  }
}

// ---- The fixture cluster --------------------------------------------------------------------------

struct Fixture {
  base::ManualClock clock{kNow};
  std::shared_ptr<metrics::MetricsStore> store;
  ClusterPtr cluster;

  explicit Fixture(std::vector<k8s::ObjectPtr> objects) {
    metrics::Opts o;
    o.Cluster = "fx";
    o.Clock = &clock;
    store = metrics::New(std::move(o));
    ClusterOptions opts;
    opts.clock = &clock;
    cluster = NewFixtureCluster("fx", FixtureObjects(objects), nullptr, opts);
    cluster->SetFixtureMetrics(store);
  }
};

// The fixture of testdata/rows/fixture.yaml with its usage figures.
std::unique_ptr<Fixture> RowsFixture() {
  auto fx = std::make_unique<Fixture>(testing::YamlObjects(testing::TestData() / "rows/fixture.yaml"));
  constexpr double kMi = 1048576, kGi = kMi * 1024;
  const base::SysTime at = kNow - 10s;
  fx->store->SeedContainerSample("shop", "web-5d8f-crash1", "app", {120, 300 * kMi, 0, 0, false, at});
  fx->store->SeedContainerSample("shop", "web-5d8f-ok", "app", {80, 200 * kMi, 0, 0, false, at});
  fx->store->SeedContainerSample("shop", "mesh-app", "main", {1000, 1 * kGi, 0, 0, false, at});
  fx->store->SeedContainerSample("shop", "mesh-app", "metrics", {500, 0.5 * kGi, 0, 0, false, at});
  // Older than 35 s: not a reading any more.
  fx->store->SeedContainerSample("batch", "queued", "a", {10, kMi, 0, 0, false, kNow - 40s});
  fx->store->SeedNodeSample("node-1.example.internal", {1200, true, 3.1 * kGi, true, at});
  fx->store->SeedNodeSample("node-3", {0, false, 2 * kGi, true, at});
  const std::int64_t t = base::UnixSeconds(at);
  fx->store->SeedNodeFs("node-1.example.internal", {42, 100, t, true});
  fx->store->SeedNodeFs("node-2", {80, 100, t, true});
  fx->store->SeedNodeFs("node-3", {95.5, 100, t, true});
  fx->store->SeedNodeFs("node-4", {50, 100, t, false});
  fx->store->SeedPVCUsage("shop", "data-db-0", {8 * kGi, 10 * kGi, t, true});
  fx->store->SeedPVCUsage("shop", "data-db-1", {9.04 * kGi, 10 * kGi, t, true});
  return fx;
}

TEST(RowsGolden, EveryCoreKindInItsTellingStates) {
  auto fx = RowsFixture();
  for (const CoreKind& k : coreKinds()) {
    SCOPED_TRACE(k.ID);
    auto rows = fx->cluster->Rows(k.ID, "");
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    EXPECT_FALSE(rows->empty());
    testing::ExpectGolden(testing::Pretty(testing::RowsJSON(*rows)), testing::TestData() / "rows" / (k.ID + ".json"));
  }
}

TEST(Rows, FiltersByNamespaceAndRefusesUnknownKinds) {
  auto fx = RowsFixture();
  auto keys = [&](std::string_view kind, std::string_view ns) {
    std::vector<std::string> out;
    auto rows = fx->cluster->Rows(kind, ns);
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& [k, r] : *rows) out.push_back(k);
    }
    return out;
  };
  EXPECT_THAT(keys("pods", "batch"), ElementsAre("batch/queued", "batch/report-28512-done"));
  EXPECT_EQ(keys("pods", "").size(), 10u);
  EXPECT_TRUE(keys("pods", "Batch").empty());  // exact comparison
  EXPECT_TRUE(keys("pods", "nowhere").empty());
  // Cluster-scoped kinds ignore the namespace.
  EXPECT_THAT(keys("nodes", "default"), ElementsAre("/node-1.example.internal", "/node-2", "/node-3", "/node-4"));
  EXPECT_THAT(keys("clusterrolebindings", "shop"), ElementsAre("/ops-admin"));
  EXPECT_THAT(keys("events", "batch"), ElementsAre("batch/report.184a"));

  for (std::string_view bad : {"widgets", "apps/v1/deployments", "Pods", ""}) {
    auto rows = fx->cluster->Rows(bad, "");
    ASSERT_FALSE(rows.has_value()) << bad;
    EXPECT_EQ(apierr::HTTPStatus(rows.error()), 400);
    EXPECT_EQ(rows.error().Message(), fmt::format("unknown kind {}", base::Quote(bad)));
  }
}

TEST(Rows, EmptyBeforeAnythingIsCached) {
  auto c = NewFixtureCluster("fx", {});
  for (const CoreKind& k : coreKinds()) {
    auto rows = c->Rows(k.ID, "");
    ASSERT_TRUE(rows.has_value()) << k.ID;
    EXPECT_TRUE(rows->empty()) << k.ID;
  }
}

TEST(Rows, KeepsTheNewest500EventsAfterTheNamespaceFilter) {
  std::vector<k8s::ObjectPtr> events;
  for (int i = 0; i < 800; ++i) {
    const base::SysTime at = kNow - std::chrono::minutes(i);
    events.push_back(Obj(fmt::format(
        R"({{"kind":"Event","metadata":{{"name":"e{:03}","namespace":"{}"}},"lastTimestamp":"{}","count":1}})", i,
        i % 2 == 0 ? "even" : "odd", base::FormatRFC3339(at))));
  }
  Fixture fx(events);
  auto all = fx.cluster->Rows("events", "");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 500u);
  EXPECT_TRUE(all->contains("even/e000"));
  EXPECT_TRUE(all->contains("odd/e499"));
  EXPECT_FALSE(all->contains("even/e500"));
  auto odd = fx.cluster->Rows("events", "odd");
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(odd->size(), 400u);  // fewer than 500 in the namespace
  EXPECT_TRUE(odd->contains("odd/e799"));
}

TEST(Rows, WorkloadUsageSumsSkipTerminalPodsAndNeedEveryReading) {
  std::vector<k8s::ObjectPtr> objs = {
      Obj(R"({"kind":"Deployment","metadata":{"name":"d","namespace":"ns"},"spec":{"replicas":11,"selector":{"matchLabels":{"app":"d"}}}})"),
      Obj(R"({"kind":"Job","metadata":{"name":"j","namespace":"ns"},"spec":{"selector":{"matchLabels":{"app":"j"}}}})"),
      Obj(R"({"kind":"ReplicaSet","metadata":{"name":"none","namespace":"ns"},"spec":{"selector":{}}})"),
  };
  for (int i = 0; i < 11; ++i) {
    objs.push_back(Obj(fmt::format(
        R"({{"kind":"Pod","metadata":{{"name":"d-{}","namespace":"ns","labels":{{"app":"d"}}}},)"
        R"("spec":{{"containers":[{{"name":"c","resources":{{"requests":{{"cpu":"100m","memory":"64Mi"}}}}}}]}},)"
        R"("status":{{"phase":"Running"}}}})",
        i)));
  }
  for (int i = 0; i < 2; ++i) {
    objs.push_back(Obj(fmt::format(
        R"({{"kind":"Pod","metadata":{{"name":"j-{}","namespace":"ns","labels":{{"app":"j"}}}},)"
        R"("spec":{{"containers":[{{"name":"c","resources":{{"limits":{{"cpu":"2"}}}}}}]}},"status":{{"phase":"Succeeded"}}}})",
        i)));
  }
  Fixture fx(objs);
  for (int i = 0; i < 10; ++i) {
    fx.store->SeedContainerSample("ns", fmt::format("d-{}", i), "c", {50, 32 * 1048576.0, 0, 0, false, kNow});
  }
  fx.store->SeedContainerSample("ns", "j-0", "c", {50, 1048576.0, 0, 0, false, kNow});

  auto deps = fx.cluster->Rows("deployments", "");
  ASSERT_TRUE(deps.has_value());
  const Row& d = deps->at("ns/d");
  EXPECT_EQ(d.Cells.at("cpu").T, "1.1c req");  // one pod of eleven unmeasured: the reference alone
  EXPECT_EQ(d.Cells.at("cpu").BarCap, 0);
  fx.store->SeedContainerSample("ns", "d-10", "c", {50, 32 * 1048576.0, 0, 0, false, kNow});
  deps = fx.cluster->Rows("deployments", "");
  EXPECT_EQ(deps->at("ns/d").Cells.at("cpu").T, "550m / 1.1c req");
  EXPECT_EQ(deps->at("ns/d").Cells.at("mem").T, "352Mi / 704Mi req");
  EXPECT_EQ(deps->at("ns/d").Cells.at("selector").T, "app=d");

  auto jobs = fx.cluster->Rows("jobs", "");
  ASSERT_TRUE(jobs.has_value());
  EXPECT_EQ(jobs->at("ns/j").Cells.at("cpu").T, "\u2013");  // every pod terminal
  EXPECT_EQ(jobs->at("ns/j").Cells.at("mem").T, "\u2013");

  auto rs = fx.cluster->Rows("replicasets", "");
  ASSERT_TRUE(rs.has_value());
  EXPECT_FALSE(rs->at("ns/none").Cells.contains("selector"));  // an empty selector selects nothing here
  EXPECT_EQ(rs->at("ns/none").Cells.at("cpu").T, "\u2013");
}

TEST(Rows, AMissingStorageClassIsFlaggedOnlyWhenClassesAreKnown) {
  const std::string claim =
      R"({"kind":"PersistentVolumeClaim","metadata":{"name":"c","namespace":"ns"},"spec":{"storageClassName":"fast"},"status":{"phase":"Pending"}})";
  Fixture unknown({Obj(claim)});
  auto rows = unknown.cluster->Rows("pvcs", "");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at("ns/c").Cells.at("class").T, "fast");
  EXPECT_EQ(rows->at("ns/c").Cells.at("status").Tone, "warn");

  Fixture known({Obj(claim), Obj(R"({"kind":"StorageClass","metadata":{"name":"standard"}})"),
                 Obj(R"({"kind":"StorageClass","metadata":{"name":"slow"}})")});
  rows = known.cluster->Rows("pvcs", "");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at("ns/c").Cells.at("class").T, "fast (missing)");
  EXPECT_EQ(rows->at("ns/c").Cells.at("class").Tone, "err");
  EXPECT_EQ(rows->at("ns/c").Cells.at("status").Tone, "err");
}

// ---- Rows kept between reads ----------------------------------------------------------------------

// The pod `name` of namespace "ns" running one container; with `exit_at`, the container's last run
// ended then (a "laststate" cell whose age moves with the clock); `phase` tells versions apart.
k8s::ObjectPtr KeptPod(std::string_view name, std::string_view phase = "Running",
                       std::optional<base::SysTime> exit_at = std::nullopt) {
  std::string last_state = "{}";
  if (exit_at) {
    last_state = fmt::format(R"({{"terminated":{{"reason":"Error","exitCode":1,"finishedAt":"{}"}}}})",
                             base::FormatRFC3339(*exit_at));
  }
  return Obj(fmt::format(
      R"({{"kind":"Pod","metadata":{{"name":"{}","namespace":"ns","creationTimestamp":"2026-03-01T10:00:00Z"}},)"
      R"("spec":{{"nodeName":"n1","containers":[{{"name":"c","image":"x",)"
      R"("resources":{{"limits":{{"cpu":"1","memory":"1Gi"}}}}}}]}},)"
      R"("status":{{"phase":"{}","containerStatuses":[{{"name":"c","ready":true,"restartCount":1,)"
      R"("state":{{"running":{{}}}},"lastState":{}}}]}}}})",
      name, phase, last_state));
}

k8s::ObjectPtr KeptNode() {
  return Obj(R"({"kind":"Node","metadata":{"name":"n1","creationTimestamp":"2026-01-01T00:00:00Z"},)"
             R"("status":{"allocatable":{"cpu":"4","memory":"8Gi"},"conditions":[{"type":"Ready","status":"True"}]}})");
}

k8s::ObjectPtr KeptService(std::string_view type) {
  return Obj(fmt::format(R"({{"kind":"Service","metadata":{{"name":"s","namespace":"ns"}},"spec":{{"type":"{}"}}}})",
                         type));
}

// A fixture cluster whose objects a test replaces between reads.
struct KeptWorld {
  std::map<std::string, std::vector<k8s::ObjectPtr>> objects;
  Fixture fx;

  KeptWorld()
      : objects{{"pods", {KeptPod("a"), KeptPod("b", "Running", kNow - 5min), KeptPod("c")}},
                {"nodes", {KeptNode()}},
                {"services", {KeptService("ClusterIP")}}},
        fx({}) {
    for (const auto& [kind, objs] : objects) fx.cluster->ReplaceFixtureObjects(kind, objs);
    // Pod a's reading: 10 s old, it counts for another 25 s.
    fx.store->SeedContainerSample("ns", "a", "c", {120, 200 * 1048576.0, 0, 0, false, kNow - 10s});
  }
  void Replace(const std::string& kind, std::vector<k8s::ObjectPtr> objs) {
    objects[kind] = objs;
    fx.cluster->ReplaceFixtureObjects(kind, std::move(objs));
  }
  // The list as a cluster that never read it before builds it, over the same objects, readings and
  // clock.
  RowMap Fresh(const std::string& kind) {
    ClusterOptions opts;
    opts.clock = &fx.clock;
    ClusterPtr c = NewFixtureCluster("fx", {}, nullptr, opts);
    for (const auto& [k, objs] : objects) c->ReplaceFixtureObjects(k, objs);
    c->SetFixtureMetrics(fx.store);
    auto rows = c->Rows(kind, "");
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : RowMap{};
  }
};

std::map<std::string, const Row*> ByID(const SharedRows& rows) {
  std::map<std::string, const Row*> out;
  for (const RowPtr& r : rows) out[r->ID] = r.get();
  return out;
}

TEST(RowsKept, AReadBuildsAgainExactlyTheRowsWhoseInputsChanged) {
  struct Case {
    std::string name;
    std::string kind;
    std::function<void(KeptWorld&)> change;
    std::set<std::string> rebuilt;  // row ids that must be new rows; every other row is the same pointer
  };
  const std::vector<Case> cases = {
      {"nothing changed", "pods", [](KeptWorld&) {}, {}},
      {"a new version of a pod", "pods",
       [](KeptWorld& w) { w.Replace("pods", {KeptPod("a", "Pending"), w.objects["pods"][1], w.objects["pods"][2]}); },
       {"ns/a"}},
      {"the same content in a new object", "pods",
       [](KeptWorld& w) { w.Replace("pods", {KeptPod("a"), w.objects["pods"][1], w.objects["pods"][2]}); },
       {"ns/a"}},
      {"a pod's usage reading", "pods",
       [](KeptWorld& w) { w.fx.store->SeedContainerSample("ns", "c", "c", {250, 300 * 1048576.0, 0, 0, false, kNow}); },
       {"ns/c"}},
      {"the same reading taken again", "pods",
       [](KeptWorld& w) { w.fx.store->SeedContainerSample("ns", "a", "c", {120, 200 * 1048576.0, 0, 0, false, kNow - 5s}); },
       {}},
      {"time passed, nothing reads otherwise", "pods", [](KeptWorld& w) { w.fx.clock.Advance(20s); }, {}},
      {"a pod's reading grew stale", "pods", [](KeptWorld& w) { w.fx.clock.Advance(30s); }, {"ns/a"}},
      {"time moved an age text", "pods", [](KeptWorld& w) { w.fx.clock.Advance(10min); }, {"ns/a", "ns/b"}},
      {"a pod deleted", "pods",
       [](KeptWorld& w) { w.Replace("pods", {w.objects["pods"][0], w.objects["pods"][1]}); }, {}},
      {"a pod created", "pods",
       [](KeptWorld& w) {
         w.Replace("pods", {w.objects["pods"][0], KeptPod("aa"), w.objects["pods"][1], w.objects["pods"][2]});
       },
       {"ns/aa"}},
      {"a node's usage reading", "nodes",
       [](KeptWorld& w) { w.fx.store->SeedNodeSample("n1", {1500, true, 2 * 1073741824.0, true, kNow}); }, {"/n1"}},
      {"a node's filesystem reading", "nodes",
       [](KeptWorld& w) { w.fx.store->SeedNodeFs("n1", {85, 100, base::UnixSeconds(kNow), true}); }, {"/n1"}},
      {"a new version of a service", "services", [](KeptWorld& w) { w.Replace("services", {KeptService("NodePort")}); },
       {"ns/s"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KeptWorld w;
    auto before = w.fx.cluster->RowsShared(tc.kind, "");
    ASSERT_TRUE(before.has_value());
    tc.change(w);
    auto after = w.fx.cluster->RowsShared(tc.kind, "");
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(InRowOrder(*after));
    // Kept or not, the list is what a first read shows.
    EXPECT_EQ(testing::RowsJSON(CopyRows(*after)), testing::RowsJSON(w.Fresh(tc.kind)));
    const auto old = ByID(*before);
    std::set<std::string> rebuilt;
    for (const auto& [id, row] : ByID(*after)) {
      auto it = old.find(id);
      if (it == old.end() || it->second != row) rebuilt.insert(id);
    }
    EXPECT_EQ(rebuilt, tc.rebuilt);
  }
}

TEST(RowsKept, HeldReadingsShowTheChangesOfObjectsAlone) {
  KeptWorld w;
  auto before = w.fx.cluster->RowsShared("pods", "");
  ASSERT_TRUE(before.has_value());
  // A new version of a, a new reading of c, and time that moves b's age text.
  w.Replace("pods", {KeptPod("a", "Pending"), w.objects["pods"][1], w.objects["pods"][2]});
  w.fx.clock.Advance(10min);
  w.fx.store->SeedContainerSample("ns", "c", "c", {250, 300 * 1048576.0, 0, 0, false, w.fx.clock.Now()});

  auto held = w.fx.cluster->RowsKeepingReadings("pods", "");
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 3u);
  EXPECT_TRUE(InRowOrder(*held));
  const auto old = ByID(*before);
  const auto kept = ByID(*held);
  EXPECT_NE(kept.at("ns/a"), old.at("ns/a"));
  EXPECT_EQ(kept.at("ns/a")->Cells.at("status").T, "Pending");
  EXPECT_EQ(kept.at("ns/b"), old.at("ns/b"));
  EXPECT_EQ(kept.at("ns/c"), old.at("ns/c"));

  // The full read after it shows the rest, and keeps a's row.
  auto after = w.fx.cluster->RowsShared("pods", "");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(testing::RowsJSON(CopyRows(*after)), testing::RowsJSON(w.Fresh("pods")));
  const auto full = ByID(*after);
  EXPECT_EQ(full.at("ns/a"), kept.at("ns/a"));
  EXPECT_NE(full.at("ns/b"), old.at("ns/b"));
  EXPECT_NE(full.at("ns/c"), old.at("ns/c"));

  // Kinds whose rows show no readings hold nothing.
  for (std::string_view kind : {"services", "deployments", "events", "widgets"}) {
    EXPECT_FALSE(w.fx.cluster->RowsKeepingReadings(kind, "").has_value()) << kind;
  }
  EXPECT_TRUE(w.fx.cluster->RowsKeepingReadings("nodes", "").has_value());
}

TEST(RowsKept, TheObjectsOfGoneRowsAreLetGo) {
  KeptWorld w;
  std::weak_ptr<const k8s::Object> gone = w.objects["pods"][2];
  ASSERT_TRUE(w.fx.cluster->RowsShared("pods", "").has_value());
  ASSERT_TRUE(w.fx.cluster->RowsShared("pods", "ns").has_value());
  w.Replace("pods", {w.objects["pods"][0], w.objects["pods"][1]});
  EXPECT_FALSE(gone.expired());  // both lists still hold their rows' objects

  // A read of a list lets go of what it no longer lists ...
  ASSERT_TRUE(w.fx.cluster->RowsShared("pods", "").has_value());
  EXPECT_FALSE(gone.expired());  // ... the namespace's list was not read again
  // ... and a list not read for a while goes whole at the next read of any list.
  w.fx.clock.Advance(Cluster::kRowMemoIdle / 2);
  ASSERT_TRUE(w.fx.cluster->RowsShared("pods", "").has_value());
  w.fx.clock.Advance(Cluster::kRowMemoIdle / 2 + 1s);
  ASSERT_TRUE(w.fx.cluster->RowsShared("nodes", "").has_value());
  EXPECT_TRUE(gone.expired());
  auto pods = w.fx.cluster->RowsShared("pods", "");
  ASSERT_TRUE(pods.has_value());
  EXPECT_EQ(pods->size(), 2u);
}

TEST(RowsKept, PackColumnsAndOtherKindsAreBuiltOnEveryRead) {
  // A deployment's row sums its pods' readings: never kept, so that a pod's new reading shows.
  KeptWorld w;
  w.Replace("deployments", {Obj(R"({"kind":"Deployment","metadata":{"name":"d","namespace":"ns"},)"
                                R"("spec":{"selector":{"matchLabels":{"app":"x"}}}})")});
  auto before = w.fx.cluster->RowsShared("deployments", "");
  auto after = w.fx.cluster->RowsShared("deployments", "");
  ASSERT_TRUE(before.has_value() && after.has_value());
  ASSERT_EQ(before->size(), 1u);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_NE(before->front(), after->front());
}

TEST(RowsKept, ConcurrentReadsWhileReadingsChangeEndEqualToAFirstRead) {
  KeptWorld w;
  std::vector<k8s::ObjectPtr> pods;
  for (int i = 0; i < 200; ++i) pods.push_back(KeptPod(fmt::format("p{:03}", i)));
  w.Replace("pods", pods);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 1; round <= 50; ++round) {
      for (int i = 0; i < 200; i += 7) {
        w.fx.store->SeedContainerSample("ns", fmt::format("p{:03}", i), "c",
                                        {100.0 + round, 1048576.0 * round, 0, 0, false, kNow});
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const std::string ns = t % 2 ? "ns" : "";
      while (!done) {
        auto rows = w.fx.cluster->RowsShared("pods", ns);
        EXPECT_TRUE(rows.has_value() && rows->size() == 200u && InRowOrder(*rows));
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  for (const std::string ns : {"", "ns"}) {
    auto rows = w.fx.cluster->Rows("pods", ns);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(testing::RowsJSON(*rows), testing::RowsJSON(w.Fresh("pods"))) << ns;
  }
}

TEST(SharedRows, SortRowsKeepsTheLastOfEqualIds) {
  auto row = [](std::string id, std::string tag) {
    Row r;
    r.ID = std::move(id);
    r.Name = std::move(tag);
    return std::make_shared<const Row>(std::move(r));
  };
  struct Case {
    std::string name;
    SharedRows in;
    std::vector<std::string> want;  // id:name
    bool ordered;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, true},
      {"in order", {row("a/x", "1"), row("a/y", "2")}, {"a/x:1", "a/y:2"}, true},
      {"out of order", {row("b/x", "1"), row("a/x", "2"), row("a-b/x", "3")}, {"a-b/x:3", "a/x:2", "b/x:1"}, false},
      {"an id twice", {row("a/x", "1"), row("b/x", "2"), row("a/x", "3")}, {"a/x:3", "b/x:2"}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(InRowOrder(tc.in), tc.ordered);
    SharedRows rows = tc.in;
    SortRows(rows);
    std::vector<std::string> got;
    for (const RowPtr& r : rows) got.push_back(r->ID + ":" + r->Name);
    EXPECT_EQ(got, tc.want);
    EXPECT_TRUE(InRowOrder(rows));
  }
}

// ---- Pack columns on core lists -----------------------------------------------------------------

namespace pack_columns {

constexpr const char* kCorePack = R"(pack: core-extras
resources:
- gvk: v1/Pod
  columns:
  - {name: Restarts, value: '"pack restarts"', extend: true}
  - {name: Team, value: 'object.metadata.labels.team', extend: true}
  - {name: Hits, value: 'scrape.http_hits', extend: true}
  - {name: RPS, value: 'prom.rps', extend: true}
  - {name: Age, value: 'age', extend: true}
  - {name: Hidden, value: '"not extended"'}
  prometheus:
    queries:
      rps: {query: 'sum by (pod) (rate(http_requests_total[5m]))', by: pod}
- gvk: apps/v1/Deployment
  columns:
  - {name: Owner, value: '"team"'}
  prometheus:
    queries:
      rps: {query: 'sum by (deployment) (rate(http_requests_total[5m]))', by: deployment}
- gvk: v1/Node
  columns:
  - {name: Zone, value: 'object.metadata.labels["topology.kubernetes.io/zone"]', extend: true}
)";

// Pack columns read the cluster's own pod scrapes and Prometheus values, which the list asks for
// and which arrive in the background: the first list has none, a later one shows them.
class PackColumnsTest : public testing::FakeClusterTest {
 protected:
  base::ManualClock clock_{kNow};  // outlives the clusters, which TearDown stops
};

TEST_F(PackColumnsTest, ExtendCoreListsWithoutOverridingBuiltInCells) {
  testing::PackDir dir(std::map<std::string, std::string>{{"core.yaml", kCorePack}});
  ASSERT_TRUE(server_
                  ->LoadYaml(R"(apiVersion: v1
kind: Pod
metadata: {name: a, namespace: ns, creationTimestamp: "2026-03-01T10:00:00Z", labels: {team: blue},
  annotations: {prometheus.io/scrape: "TRUE"}}
spec: {containers: [{name: c, image: x, ports: [{containerPort: 8080}]}]}
---
apiVersion: v1
kind: Pod
metadata: {name: b, namespace: ns, creationTimestamp: "2026-02-28T12:00:00Z", annotations: {prometheus.io/scrape: "yes"}}
spec: {containers: [{name: c, image: x, ports: [{containerPort: 8080}]}]}
---
apiVersion: v1
kind: Pod
metadata: {name: c, namespace: other}
spec: {containers: [{name: c, image: x}]}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: d, namespace: ns}
spec: {selector: {matchLabels: {a: b}}}
---
apiVersion: v1
kind: Service
metadata: {name: s, namespace: ns}
spec: {type: ClusterIP}
---
apiVersion: v1
kind: Service
metadata: {name: prometheus, namespace: monitoring}
spec: {ports: [{name: web, port: 9090}]}
)")
                  .has_value());
  server_->SetProxyAnswer("pods", "", "metrics", 200, "text/plain", "# TYPE http_hits counter\nhttp_hits 7\n");
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json",
                          R"({"status":"success","data":{"resultType":"vector","result":[)"
                          R"({"metric":{"pod":"b"},"value":[1772366400,"2.5"]}]}})");
  ClusterOptions opts;
  opts.clock = &clock_;
  auto made = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New(), opts);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ClusterPtr c = *made;
  clusters_.push_back(c);
  c->SetPacks(dir.Load());
  c->SetPrometheus({"monitoring", "prometheus", "9090"});
  c->Start();
  ASSERT_TRUE(WaitFor([&] { return c->synced() && c->CountOf("pods") == 3 && c->CountOf("deployments") == 1; }));

  auto pods = c->Rows("pods", "ns");
  ASSERT_TRUE(pods.has_value());
  ASSERT_EQ(pods->size(), 2u);
  EXPECT_EQ(pods->at("ns/a").Cells.at("hits").T, "");  // asked for, not there yet
  // The scrape of a (the annotation matches in any case) and the values of the listed pods arrive
  // in the background; b ("yes" is not "true") is never scraped.
  ASSERT_TRUE(WaitFor([&] { return c->scrapeVals("ns/a") && c->promValues("pods", "ns", "b"); }));
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") > 0; }));

  pods = c->Rows("pods", "ns");
  ASSERT_TRUE(pods.has_value());
  const Row& a = pods->at("ns/a");
  EXPECT_EQ(a.Cells.at("restarts").T, "0");  // the built-in cell wins
  EXPECT_EQ(a.Cells.at("team").T, "blue");
  EXPECT_EQ(a.Cells.at("hits").T, "7");
  EXPECT_EQ(a.Cells.at("rps").T, "");        // no Prometheus values for it
  EXPECT_EQ(a.Cells.at("age").T, "2h");
  EXPECT_FALSE(a.Cells.contains("hidden"));
  const Row& b = pods->at("ns/b");
  EXPECT_EQ(b.Cells.at("hits").T, "");  // no scrape, no variable
  EXPECT_EQ(b.Cells.at("rps").T, "2.5");
  EXPECT_EQ(b.Cells.at("team").T, "");  // a failed expression is an empty cell
  EXPECT_EQ(b.Cells.at("age").T, "1d");
  for (const auto& r : server_->ProxyRequests()) EXPECT_NE(r.name.substr(0, 2), "b:") << r.path;

  // A descriptor with queries but no extension columns only asks for values.
  auto deps = c->Rows("deployments", "");
  ASSERT_TRUE(deps.has_value());
  EXPECT_FALSE(deps->at("ns/d").Cells.contains("owner"));
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake deployments") > 0; }));
  // A kind no pack describes is untouched.
  auto svcs = c->Rows("services", "ns");
  ASSERT_TRUE(svcs.has_value());
  EXPECT_EQ(svcs->at("ns/s").Cells.size(), 3u);

  // The extension columns the user interface is told about, in core table order.
  std::vector<CoreExt> exts = c->coreExts();
  ASSERT_EQ(exts.size(), 2u);
  EXPECT_EQ(exts[0].Kind, "pods");
  EXPECT_EQ(exts[0].Columns.size(), 5u);
  EXPECT_EQ(exts[0].Columns[1], (CRColumn{"team", "Team", "string", ""}));
  EXPECT_EQ(exts[1].Kind, "nodes");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(exts[1])),
            R"({"kind":"nodes","columns":[{"key":"zone","label":"Zone","type":"string"}]})");
  EXPECT_EQ(c->descriptorForCoreKind("nodes")->gvk, "v1/Node");
  EXPECT_EQ(c->descriptorForCoreKind("services"), nullptr);
  EXPECT_EQ(c->descriptorForCoreKind("v1/Node"), nullptr);
}

TEST(PackColumns, NothingWithoutPacks) {
  auto c = NewFixtureCluster("fx", FixtureObjects({Obj(R"({"kind":"Pod","metadata":{"name":"a","namespace":"ns"}})")}));
  auto pods = c->Rows("pods", "");
  ASSERT_TRUE(pods.has_value());
  EXPECT_EQ(pods->at("ns/a").Cells.size(), 6u);  // no image without containers
  EXPECT_TRUE(c->coreExts().empty());
  EXPECT_EQ(c->descriptorForCoreKind("pods"), nullptr);
}

}  // namespace pack_columns

}  // namespace
}  // namespace torvane::kube
