// The pack data of a cluster: the metrics store's wiring, pod metrics scrapes with their cache and
// kicks, Prometheus values of packs, the usage and PromQL sources of widgets, and pack page and tab
// renders with their cache. Live clusters run against the fake API server (its kubelets, pod
// metrics endpoints and Prometheus service answer through the proxies); fixture clusters serve
// renders from fixed objects. Every time rule runs on an injected clock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/pack/pack.h"
#include "src/kube/apierr/apierr.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::kube {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::seconds;
using testing::CapturedLog;
using testing::WaitFor;
using torvane::threadfail::ThreadRefusal;

const base::SysTime kT0 = base::FromUnixSeconds(1'800'000'000);

std::shared_ptr<const pack::Registry> LoadPacks(const std::string& yaml) {
  base::testing::TempDir dir;
  base::testing::WriteFile(dir.File("pack.yaml"), yaml);
  auto r = pack::Load(dir.path());
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : nullptr;
}

k8s::ObjectPtr Obj(const std::string& json_text) {
  auto o = k8s::Object::Parse(json_text);
  EXPECT_TRUE(o.has_value()) << json_text;
  return o ? *o : nullptr;
}

std::string PodJSON(const std::string& ns, const std::string& name, const std::string& annotations = "{}",
                    const std::string& containers = R"([{"name":"app","image":"x"}])", const std::string& node = "") {
  return fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"{}","uid":"uid-{}","annotations":{}}},)"
      R"("spec":{{"nodeName":"{}","containers":{}}},"status":{{"phase":"Running"}}}})",
      name, ns, name, annotations, node, containers);
}

// A Prometheus instant-query reply whose samples carry these (label value, value) pairs under
// `label`.
std::string VectorReply(const std::string& label, const std::vector<std::pair<std::string, std::string>>& samples) {
  json::array result;
  for (const auto& [l, v] : samples) {
    result.push_back(json::object{{"metric", json::object{{label, l}}}, {"value", json::array{1800000000, v}}});
  }
  return json::serialize(json::object{
      {"status", "success"}, {"data", json::object{{"resultType", "vector"}, {"result", std::move(result)}}}});
}

// The requests that reached the proxies of `kind` ("nodes", "pods", "services") for exactly `path`.
int CountRequests(const fakeapi::Server& server, const std::string& kind, const std::string& path) {
  int n = 0;
  for (const auto& r : server.ProxyRequests()) {
    if (r.kind == kind && r.path == path) ++n;
  }
  return n;
}

bool SameCell(const Cell& a, const Cell& b) {
  return a.T == b.T && a.Tone == b.Tone && a.BarUse == b.BarUse && a.BarCap == b.BarCap;
}

// A per-object query alone.
const char* kPodOwnQuery = R"(pack: pq
resources:
- gvk: v1/Pod
  prometheus:
    queries:
      own: 'up{pod="${name}"}'
)";

class PackDataTest : public testing::FakeClusterTest {
 protected:
  void TearDown() override {
    pause_stop_->Close();
    FakeClusterTest::TearDown();
  }

  // A started cluster on the manual clock whose metrics loop samples only once `go` closes (once),
  // and then waits on the test's end.
  ClusterPtr Start(std::shared_ptr<const pack::Registry> packs = nullptr, promql::PrometheusRef prom = {},
                   base::Clock* clock = nullptr) {
    ClusterOptions opts;
    opts.clock = clock ? clock : &clock_;
    opts.metrics_pause = [go = go_, stop = pause_stop_, first = std::make_shared<std::atomic<bool>>(true)](
                             std::chrono::nanoseconds d) {
      if (first->exchange(false)) {
        while (!go->WaitFor(std::chrono::milliseconds(20))) {
          if (stop->Closed()) return false;
        }
        return !stop->Closed();
      }
      return !stop->WaitFor(d);
    };
    auto c = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New(), opts);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return nullptr;
    clusters_.push_back(*c);
    if (packs) (*c)->SetPacks(std::move(packs));
    (*c)->SetPrometheus(std::move(prom));
    (*c)->Start();
    EXPECT_TRUE(WaitFor([&] { return (*c)->synced(); }));
    return *c;
  }

  // A cluster whose packs (kPodOwnQuery, also left in `packs`) ask Prometheus the per-object query
  // of pods, which answers 3 for a pod.
  ClusterPtr StartWithOwnQuery(std::shared_ptr<const pack::Registry>& packs) {
    PutPrometheusService();
    packs = LoadPacks(kPodOwnQuery);
    EXPECT_NE(packs, nullptr);
    server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json",
                            VectorReply("pod", {{"x", "3"}}));
    return Start(packs, prom_);
  }

  void PutPrometheusService() {
    ASSERT_TRUE(server_
                    ->Put(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"prometheus","namespace":"monitoring"},)"
                          R"("spec":{"ports":[{"name":"web","port":9090}]}})")
                    .has_value());
  }

  base::ManualClock clock_{kT0};
  std::shared_ptr<base::StopSignal> go_ = base::StopSignal::New();
  std::shared_ptr<base::StopSignal> pause_stop_ = base::StopSignal::New();
  const promql::PrometheusRef prom_{"monitoring", "prometheus", "9090"};
};

// ---- the metrics store ----------------------------------------------------------------------------

TEST_F(PackDataTest, MetricsWaitForTheCoreCaches) {
  // The first listing of pods is held back; the sampling loop must not begin (its first step is the
  // pause before the first cycle) until every core cache has settled.
  server_->AddDelay({"/api/v1/pods", std::chrono::milliseconds(1500), 1});
  auto cluster = std::make_shared<std::atomic<Cluster*>>(nullptr);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto synced_at_first = std::make_shared<std::atomic<int>>(-1);
  ClusterOptions opts;
  opts.clock = &clock_;
  opts.metrics_pause = [cluster, calls, synced_at_first](std::chrono::nanoseconds) {
    if (calls->fetch_add(1) == 0) synced_at_first->store((*cluster).load()->synced() ? 1 : 0);
    return false;
  };
  auto c = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New(), opts);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  clusters_.push_back(*c);
  cluster->store(c->get());
  (*c)->Start();
  ASSERT_TRUE(WaitFor([&] { return calls->load() > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(synced_at_first->load(), 1);
}

TEST_F(PackDataTest, StartSamplesNodeAndPodUsageThroughTheKubelets) {
  ASSERT_TRUE(server_
                  ->Put(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"},)"
                        R"("status":{"allocatable":{"cpu":"4","memory":"16Gi","pods":"110"}}})")
                  .has_value());
  ASSERT_TRUE(server_->Put(PodJSON("web", "api", "{}", R"([{"name":"app","image":"x"}])", "n1")).has_value());
  auto c = Start(nullptr, {}, &base::SystemClock());
  ASSERT_TRUE(WaitFor([&] { return c->CountOf("pods") == 1 && c->CountOf("nodes") == 1; }));
  sink_->Clear();
  go_->Close();  // the first cycle now finds the node and its pod

  // The cycle ends with the cluster totals.
  ASSERT_TRUE(WaitFor([&] { return !c->Metrics()->ClusterSeries().Points.empty(); }));
  EXPECT_TRUE(c->Metrics()->PodUsage("web", "api").Measured());
  EXPECT_TRUE(c->Metrics()->NodeUsage("n1").Measured());
  EXPECT_FALSE(c->Metrics()->PodSummedSeries("web/api", 1).empty());
  // The store reports through the cluster's change sink.
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|overview") >= 1; }));
  EXPECT_GE(sink_->Count("prefix fake|series|"), 1);
  EXPECT_GE(sink_->Count("kind fake pods"), 1);
  const int summaries = CountRequests(*server_, "nodes", "stats/summary");
  EXPECT_GE(summaries, 1);
}

TEST(PackDataFixture, FixtureClustersHaveASeedableStore) {
  base::ManualClock clock(kT0);
  ClusterOptions opts;
  opts.clock = &clock;
  auto pod = Obj(PodJSON("web", "api", "{}",
                         R"([{"name":"app","image":"x","resources":{"requests":{"cpu":"100m","memory":"64Mi"},)"
                         R"("limits":{"cpu":"1","memory":"128Mi"}}}])",
                         "n1"));
  auto c = NewFixtureCluster("fx", FixtureObjects({pod}), nullptr, opts);
  ASSERT_NE(c->Metrics(), nullptr);
  c->Metrics()->SeedContainerSample("web", "api", "app", {250, 64 << 20, 32 << 20, 0, false, kT0});
  const json::object vars = c->podUsageVars(k8s::Pod(pod));
  EXPECT_EQ(vars, (json::object{{"cpu", 250.0},
                                {"cpuOK", true},
                                {"mem", double(64 << 20)},
                                {"memOK", true},
                                {"reqCpu", 100.0},
                                {"reqMem", double(64 << 20)},
                                {"limCpu", 1000.0},
                                {"limMem", double(128 << 20)}}));
  // 36 s later the reading no longer counts.
  clock.Advance(seconds(36));
  EXPECT_EQ(c->podUsageVars(k8s::Pod(pod)).at("cpuOK"), false);
  EXPECT_EQ(c->clusterReqLim(), (metrics::ReqLim{100, double(64 << 20), 1000, double(128 << 20)}));
}

// ---- pod metrics scrapes ----------------------------------------------------------------------

TEST_F(PackDataTest, ScrapesFollowThePodAnnotations) {
  ASSERT_TRUE(server_
                  ->LoadYaml(PodJSON("web", "caps", R"({"prometheus.io/scrape":"TRUE"})",
                                     R"([{"name":"a","image":"x"},{"name":"b","image":"y","ports":[{"containerPort":8080}]}])") +
                             "\n---\n" + PodJSON("web", "yes", R"({"prometheus.io/scrape":"yes"})") + "\n---\n" +
                             PodJSON("web", "noport", R"({"prometheus.io/scrape":"true"})") + "\n---\n" +
                             PodJSON("web", "stats",
                                     R"({"prometheus.io/scrape":"true","prometheus.io/port":"9102","prometheus.io/path":"stats"})"))
                  .has_value());
  server_->SetProxyAnswer("pods", "stats", "stats", 200, "text/plain",
                          "# TYPE m counter\nm{a=\"1\"} 3\nm{a=\"2\"} 4\n# TYPE empty gauge\nb_total 1\n");
  auto c = Start();
  ASSERT_TRUE(WaitFor([&] { return c->CountOf("pods") == 4; }));

  struct Case {
    std::string key;
    std::string want;  // the scrape's JSON without "at" and "families"
    std::size_t families;
  };
  const Case cases[] = {
      {"web/caps", R"({"scraped":true,"endpoint":"8080/metrics"})", 1},
      {"web/yes", R"({"scraped":false})", 0},
      {"web/noport", R"({"scraped":true,"error":"no metrics port \u2014 set the prometheus.io/port annotation"})", 0},
      {"web/stats", R"({"scraped":true,"endpoint":"9102/stats"})", 2},
      {"web/ghost", R"({"scraped":false})", 0},
      {"/caps", R"({"scraped":false})", 0},
      {"caps", R"({"scraped":false})", 0},
      {"web/", R"({"scraped":false})", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_FALSE(c->PodMetricsCached(tc.key).Scraped);  // nothing before the first scrape
    c->RefreshPodScrape(tc.key);
    const scrape::PodMetrics got = c->PodMetricsCached(tc.key);
    EXPECT_EQ(got.Families.size(), tc.families);
    json::object o = json::value_from(got).as_object();
    if (tc.families > 0) {
      EXPECT_EQ(o["at"], "2027-01-15T08:00:00Z");
    }
    o.erase("at");
    o.erase("families");
    EXPECT_EQ(json::value(o), json::parse(tc.want));
  }
  // The port's path was requested as the annotations say.
  bool saw_caps = false, saw_stats = false;
  for (const auto& r : server_->ProxyRequests()) {
    saw_caps = saw_caps || (r.name == "caps:8080" && r.path == "metrics");
    saw_stats = saw_stats || (r.name == "stats:9102" && r.path == "stats");
  }
  EXPECT_TRUE(saw_caps && saw_stats);

  // scrapeVals sums each family's samples; a result 121 s old is neither served nor summed.
  EXPECT_EQ(c->scrapeVals("web/stats"), (std::map<std::string, double>{{"b_total", 1}, {"m", 7}}));
  EXPECT_EQ(c->scrapeVals("web/yes"), std::nullopt);  // no families
  clock_.Advance(seconds(121));
  EXPECT_FALSE(c->PodMetricsCached("web/stats").Scraped);
  EXPECT_EQ(c->scrapeVals("web/stats"), std::nullopt);
}

TEST_F(PackDataTest, AKickScrapesOncePer30SecondsAndMarksThePods) {
  ASSERT_TRUE(server_->Put(PodJSON("web", "p", R"({"prometheus.io/scrape":"true","prometheus.io/port":"9102"})")).has_value());
  auto c = Start();
  // Synced: the ends of the kinds' listings are marked by then, so only the scrapes' marks count.
  ASSERT_TRUE(WaitFor([&] { return c->CountOf("pods") == 1 && c->synced(); }));
  sink_->Clear();

  server_->AddDelay({"/proxy/metrics", std::chrono::minutes(1)});
  c->kickPodScrape("web/p");
  ASSERT_TRUE(WaitFor([&] { return server_->HeldRequests() == 1; }));
  c->kickPodScrape("web/p");  // one is in flight
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_->HeldRequests(), 1);
  server_->ReleaseDelays();
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") == 1; }));
  EXPECT_TRUE(c->PodMetricsCached("web/p").Scraped);
  EXPECT_EQ(c->scrapeVals("web/p"), (std::map<std::string, double>{{"http_requests_total", 1027}}));

  clock_.Advance(seconds(29));
  c->kickPodScrape("web/p");  // the result is younger than 30 s
  clock_.Advance(seconds(2));
  c->kickPodScrape("web/p");
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") == 2; }));
  EXPECT_EQ(CountRequests(*server_, "pods", "metrics"), 2);
}

TEST_F(PackDataTest, AtMostEightKickedScrapesRunAtOnce) {
  std::string yaml;
  for (int i = 0; i < 12; ++i) {
    yaml += PodJSON("web", fmt::format("p{}", i), R"({"prometheus.io/scrape":"true","prometheus.io/port":"9102"})") +
            "\n---\n";
  }
  ASSERT_TRUE(server_->LoadYaml(yaml).has_value());
  auto c = Start();
  // Synced: the ends of the kinds' listings are marked by then, so only the scrapes' marks count.
  ASSERT_TRUE(WaitFor([&] { return c->CountOf("pods") == 12 && c->synced(); }));
  sink_->Clear();
  server_->AddDelay({"/proxy/metrics", std::chrono::minutes(1)});
  for (int i = 0; i < 12; ++i) c->kickPodScrape(fmt::format("web/p{}", i));
  ASSERT_TRUE(WaitFor([&] { return server_->HeldRequests() == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->HeldRequests(), 8);
  server_->ReleaseDelays();
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") == 12; }));
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(c->PodMetricsCached(fmt::format("web/p{}", i)).Scraped) << i;
}

TEST_F(PackDataTest, APanicInAKickFreesThePod) {
  CapturedLog log;
  ASSERT_TRUE(server_->Put(PodJSON("web", "p", R"({"prometheus.io/scrape":"true","prometheus.io/port":"9102"})")).has_value());
  auto c = Start();
  // Synced: the ends of the kinds' listings are marked by then, so only the scrapes' marks count.
  ASSERT_TRUE(WaitFor([&] { return c->CountOf("pods") == 1 && c->synced(); }));
  sink_->Clear();
  sink_->ThrowOnce("pods");
  c->kickPodScrape("web/p");
  ASSERT_TRUE(WaitFor([&] { return log.Count("panic in pod scrape kick (recovered): sink exploded") == 1; }));
  clock_.Advance(seconds(31));
  ASSERT_TRUE(WaitFor([&] {
    c->kickPodScrape("web/p");  // refused while the first is still being wound up
    return sink_->Count("kind fake pods") == 1;
  }));
  EXPECT_EQ(CountRequests(*server_, "pods", "metrics"), 2);
}

// ---- Prometheus values --------------------------------------------------------------------------

const char* kPodQueries = R"(pack: pq
resources:
- gvk: v1/Pod
  prometheus:
    queries:
      shared: {query: 'sum by (pod) (rate(http_requests_total[5m]))', by: pod}
      own: 'sum(rate(http_requests_total{namespace="${namespace}",pod="${name}"}[5m]))'
)";

TEST_F(PackDataTest, SharedValuesGoByLabelAndPerObjectValuesByTemplate) {
  PutPrometheusService();
  auto packs = LoadPacks(kPodQueries);
  ASSERT_NE(packs, nullptr);
  const pack::Descriptor* desc = packs->Descriptor("v1/Pod");
  ASSERT_NE(desc, nullptr);
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json",
                          VectorReply("pod", {{"a", "1"}, {"b", "2"}, {"zzz", "9"}, {"a", "5"}}));
  auto c = Start(packs, prom_);
  const std::vector<promql::PromTarget> targets = {{"web", "a"}, {"web", "b"}, {"web", "c"}};
  std::atomic<int> done{0};
  auto kick = [&] { c->kickPromResolveWith("pods", desc, "web", [&] { return targets; }, [&] { ++done; }); };

  kick();
  ASSERT_TRUE(WaitFor([&] { return done == 1; }));
  // The shared query runs once, the per-object one per target; a per-object query keeps its first
  // sample.
  EXPECT_EQ(CountRequests(*server_, "services", "api/v1/query"), 4);
  EXPECT_EQ(c->promValues("pods", "web", "a"), (std::map<std::string, double>{{"own", 1}, {"shared", 1}}));
  EXPECT_EQ(c->promValues("pods", "web", "b"), (std::map<std::string, double>{{"own", 1}, {"shared", 2}}));
  EXPECT_EQ(c->promValues("pods", "web", "c"), (std::map<std::string, double>{{"own", 1}}));
  EXPECT_EQ(c->promValues("pods", "other", "a"), std::nullopt);
  std::vector<std::string> own_queries;
  for (const auto& r : server_->ProxyRequests()) {
    if (r.query.find("namespace%3D%22web%22") != std::string::npos) own_queries.push_back(r.query);
  }
  EXPECT_EQ(own_queries.size(), 3u);

  // No second refresh within 15 s of the end of the first; one after.
  clock_.Advance(seconds(5));
  kick();
  clock_.Advance(seconds(5));
  kick();
  clock_.Advance(seconds(6));
  kick();
  ASSERT_TRUE(WaitFor([&] { return done == 2; }));
  EXPECT_EQ(CountRequests(*server_, "services", "api/v1/query"), 8);

  // Values serve 45 s.
  clock_.Advance(seconds(46));
  EXPECT_EQ(c->promValues("pods", "web", "a"), std::nullopt);
}

TEST_F(PackDataTest, PerObjectQueriesCoverTheFirst100Targets) {
  CapturedLog log;
  std::shared_ptr<const pack::Registry> packs;
  auto c = StartWithOwnQuery(packs);
  ASSERT_NE(packs, nullptr);
  std::vector<promql::PromTarget> targets;
  for (int i = 0; i < 150; ++i) targets.push_back({"web", fmt::format("p{:03}", i)});
  std::atomic<bool> done{false};
  c->kickPromResolveWith("pods", packs->Descriptor("v1/Pod"), "", [&] { return targets; }, [&] { done = true; });
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(CountRequests(*server_, "services", "api/v1/query"), 100);
  EXPECT_EQ(log.Count("[fake] prom resolve pods: per-object queries capped at 100 of 150 objects \u2014 use the "
                      "shared (by:) form to cover them all"),
            1);
  EXPECT_EQ(c->promValues("pods", "web", "p099"), (std::map<std::string, double>{{"own", 3}}));
  EXPECT_EQ(c->promValues("pods", "web", "p100"), std::nullopt);
}

// Per-object queries whose workers cannot all be started (pthread_create refused, as under a pids
// limit) are all made, by the workers that could be or by the resolving thread.
TEST_F(PackDataTest, PerObjectQueriesAreAllMadeWithTheWorkersThatCouldStart) {
  std::shared_ptr<const pack::Registry> packs;
  auto c = StartWithOwnQuery(packs);
  ASSERT_NE(packs, nullptr);
  std::vector<promql::PromTarget> targets;
  for (int i = 0; i < 20; ++i) targets.push_back({"web", fmt::format("p{:02}", i)});
  struct Case {
    std::string name;
    ThreadRefusal plan;  // of the starts of the resolving thread
  };
  const std::vector<Case> cases = {
      {"the later workers refused", {.pass = 1, .refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}},
      {"every worker refused", {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}},
  };
  int asked = 0;
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.name);
    std::atomic<bool> done{false};
    // The targets are listed on the resolving thread, which then starts the workers.
    c->kickPromResolveWith(
        "pods", packs->Descriptor("v1/Pod"), "",
        [&] {
          threadfail::RefuseThreadStarts(c_.plan);
          return targets;
        },
        [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    threadfail::AllowThreadStarts();
    asked += 20;
    EXPECT_EQ(CountRequests(*server_, "services", "api/v1/query"), asked);
    for (const auto& t : targets) {
      EXPECT_EQ(c->promValues("pods", t.ns, t.name), (std::map<std::string, double>{{"own", 3}})) << t.name;
    }
    clock_.Advance(seconds(16));  // past the pause between refreshes
  }
}

TEST_F(PackDataTest, PrometheusValuesNeedASourceAndSurviveFailures) {
  PutPrometheusService();
  auto packs = LoadPacks(kPodQueries);
  ASSERT_NE(packs, nullptr);
  const pack::Descriptor* desc = packs->Descriptor("v1/Pod");
  auto unset = Start(packs);
  std::atomic<int> done{0};
  auto targets = [] { return std::vector<promql::PromTarget>{{"web", "a"}}; };
  unset->kickPromResolveWith("pods", desc, "", targets, [&] { ++done; });
  unset->kickPromResolveWith("pods", nullptr, "", targets, [&] { ++done; });
  EXPECT_EQ(unset->instantQuery("1"), std::nullopt);
  auto r = unset->rangeQuery("up", kT0, std::chrono::hours(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no Prometheus source \u2014 start the daemon with --prometheus");
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 400);

  // With a source whose queries fail, the refresh ends, stores nothing and still reports.
  auto c = Start(packs, prom_);
  server_->AddFault({"/proxy/api/v1/query", "GET", fakeapi::FaultAction::kStatus, 503, "prometheus is down"});
  c->kickPromResolveWith("pods", desc, "", targets, [&] { ++done; });
  ASSERT_TRUE(WaitFor([&] { return done == 1; }));
  EXPECT_EQ(c->promValues("pods", "web", "a"), std::nullopt);
  EXPECT_EQ(CountRequests(*server_, "services", "api/v1/query"), 0);  // faults answer before the proxy
  EXPECT_EQ(unset->PrometheusSource().IsSet(), false);
}

TEST(PackDataFixture, WithoutAClientQueriesFailAndRefreshesStillEnd) {
  auto packs = LoadPacks(kPodQueries);
  ASSERT_NE(packs, nullptr);
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = NewFixtureCluster("fx", {}, sink);
  c->SetPrometheus({"monitoring", "prometheus", "9090"});
  EXPECT_EQ(c->instantQuery("1"), std::nullopt);
  auto r = c->rangeQuery("up", kT0, std::chrono::hours(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no API client for this cluster");
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 500);
  std::atomic<bool> done{false};
  c->kickPromResolveWith("pods", packs->Descriptor("v1/Pod"), "",
                         [] { return std::vector<promql::PromTarget>{{"web", "a"}}; }, [&] { done = true; });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
}

// ---- slow reads -----------------------------------------------------------------------------------

TEST_F(PackDataTest, SlowScrapesAndQueriesEndAtTheirLimits) {
  PutPrometheusService();
  ASSERT_TRUE(server_->Put(PodJSON("web", "p", R"({"prometheus.io/scrape":"true","prometheus.io/port":"9102"})")).has_value());
  auto c = Start(nullptr, prom_);
  ASSERT_TRUE(WaitFor([&] { return c->CountOf("pods") == 1; }));
  server_->AddFault({"/proxy/", "GET", fakeapi::FaultAction::kHang, 0, ""});

  const auto started = std::chrono::steady_clock::now();
  std::optional<double> instant = 1;
  base::Result<std::vector<std::pair<double, double>>> range = std::vector<std::pair<double, double>>{};
  std::thread a([&] { instant = c->instantQuery("up"); });
  std::thread b([&] { range = c->rangeQuery("up", kT0, std::chrono::hours(1)); });
  c->RefreshPodScrape("web/p");
  a.join();
  b.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(instant, std::nullopt);
  ASSERT_FALSE(range.has_value());
  EXPECT_THAT(range.error().Message(), HasSubstr("deadline"));
  const scrape::PodMetrics m = c->PodMetricsCached("web/p");
  EXPECT_TRUE(m.Scraped);
  EXPECT_THAT(m.Error, HasSubstr("deadline"));
  EXPECT_LT(took, seconds(15));
}

// ---- pages and tabs ---------------------------------------------------------------------------------

const char* kDemoPack = R"(pack: demo
label: Demo
pages:
- id: main
  label: Main page
  window: 2h
  queries:
    total: {source: promql, query: '42'}
  layout:
  - type: grid
    title: Top
    columns: 2
    items:
    - {type: stat, title: Total, value: 'has(q.total) ? string(int(q.total)) : "none"', tone: '"ok"'}
    - {type: markdown, title: Notes, text: 'Pods **here**'}
  - type: table
    title: Web pods
    source: pods
    filter: 'object.metadata.namespace == "web"'
    tableColumns:
    - {name: Pod, value: object.metadata.name}
    - {name: CPU, value: 'usage.cpuOK ? string(int(usage.cpu)) + "m" : "-"', tone: '"muted"'}
  - type: table
    title: Gadgets
    source: example.com/v1/Gadget
    tableColumns: [{name: Name, value: object.metadata.name}]
  - type: table
    title: Config
    source: v1/ConfigMap
    tableColumns: [{name: Name, value: object.metadata.name}]
  - type: timeseries
    title: Usage
    unit: cpu
    series:
    - {usage: cluster.cpu}
    - {usage: mem}
    - {promql: 'sum(rate(x[5m]))', label: rate}
tabs:
- id: pod
  label: Pod tab
  kinds: [v1/Pod]
  layout:
  - {type: stat, title: Name, value: 'has(object.metadata) ? object.metadata.name : "no object"'}
  - {type: stat, title: CPU, value: 'string(int(usage.cpu))'}
  - type: timeseries
    title: Memory
    unit: bytes
    series:
    - {usage: mem, label: working set}
    - {usage: disk}
- id: kind
  label: Kind tab
  kinds: [example.com/v1/Gadget, v1/ConfigMap]
  layout:
  - {type: stat, title: Kind, value: 'has(object.kind) ? object.kind : "none"'}
)";

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    packs_ = LoadPacks(kDemoPack);
    ASSERT_NE(packs_, nullptr);
    std::vector<k8s::ObjectPtr> objs = {
        Obj(PodJSON("web", "web-1")), Obj(PodJSON("web", "web-2")), Obj(PodJSON("db", "db-1")),
        Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"web-1","namespace":"web"}})"),
        Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"settings","namespace":"web"}})")};
    ClusterOptions opts;
    opts.clock = &clock_;
    c_ = NewFixtureCluster("fx", FixtureObjects(objs), nullptr, opts);
    c_->SetPacks(packs_);
    c_->Metrics()->SeedContainerSample("web", "web-1", "app", {250, 100 << 20, 0, 0, false, kT0});
  }

  json::value Page(const std::string& ref) { return json::value_from(c_->renderPage(ref)); }
  json::value Tab(const std::string& target) { return json::value_from(c_->renderTab(target)); }

  base::ManualClock clock_{kT0};
  std::shared_ptr<const pack::Registry> packs_;
  ClusterPtr c_;
};

TEST_F(RenderTest, APageRendersEveryWidget) {
  EXPECT_EQ(Page("demo/main"), json::parse(R"J({
    "title": "Main page", "at": "2027-01-15T08:00:00Z",
    "widgets": [
      {"type": "grid", "title": "Top", "columns": 2, "items": [
        {"type": "stat", "title": "Total", "text": "none", "tone": "ok"},
        {"type": "markdown", "title": "Notes", "text": "Pods **here**"}]},
      {"type": "table", "title": "Web pods",
       "tableColumns": [{"key": "pod", "label": "Pod", "type": "string"}, {"key": "cpu", "label": "CPU", "type": "string"}],
       "rows": [
         {"name": "web-1", "namespace": "web", "cells": {"pod": {"t": "web-1"}, "cpu": {"t": "250m", "tone": "muted"}}},
         {"name": "web-2", "namespace": "web", "cells": {"pod": {"t": "web-2"}, "cpu": {"t": "-", "tone": "muted"}}}]},
      {"type": "table", "title": "Gadgets", "tableColumns": [{"key": "name", "label": "Name", "type": "string"}],
       "error": "unknown source example.com/v1/Gadget"},
      {"type": "table", "title": "Config", "tableColumns": [{"key": "name", "label": "Name", "type": "string"}],
       "rows": [{"name": "web-1", "namespace": "web", "cells": {"name": {"t": "web-1"}}},
                {"name": "settings", "namespace": "web", "cells": {"name": {"t": "settings"}}}]},
      {"type": "timeseries", "title": "Usage", "unit": "cpu",
       "series": [{"name": "cluster.cpu", "points": null}],
       "error": "no Prometheus source \u2014 start the daemon with --prometheus"}]
  })J"));
}

TEST_F(RenderTest, ATabRendersWithItsObject) {
  const json::value pod_tab = json::parse(R"J({
    "title": "Pod tab", "at": "2027-01-15T08:00:00Z",
    "widgets": [
      {"type": "stat", "title": "Name", "text": "web-1"},
      {"type": "stat", "title": "CPU", "text": "250"},
      {"type": "timeseries", "title": "Memory", "unit": "bytes",
       "series": [{"name": "working set", "points": [[1800000000.0, 104857600.0]]}],
       "error": "unknown usage series disk (cpu|mem|rss, or cluster.*)"}]
  })J");
  EXPECT_EQ(Tab("demo/pod|web/web-1"), pod_tab);

  // Without a namespace part there is no object: no usage, and pod series need one.
  EXPECT_EQ(Tab("demo/pod|/web-1"), json::parse(R"J({
    "title": "Pod tab", "at": "2027-01-15T08:00:00Z",
    "widgets": [
      {"type": "stat", "title": "Name", "text": "no object"},
      {"type": "stat", "title": "CPU"},
      {"type": "timeseries", "title": "Memory", "unit": "bytes",
       "error": "usage series disk needs a pod context (or use cluster.*)"}]
  })J"));

  // A pod wins over an object of the tab's own kinds; other names are found among those kinds.
  struct Case {
    std::string target, kind;
  };
  for (const Case& tc : {Case{"demo/kind|web/web-1", "Pod"}, Case{"demo/kind|web/settings", "ConfigMap"},
                         Case{"demo/kind|web/nothing", "none"}, Case{"demo/kind|db/settings", "none"}}) {
    const json::value got = Tab(tc.target);
    EXPECT_EQ(got.at("widgets").at(0).at("text"), json::value(tc.kind)) << tc.target;
  }
}

TEST_F(RenderTest, FailuresAreTextsInTheRender) {
  struct Case {
    std::string name;
    std::function<json::value()> render;
    std::string error;
  };
  auto bare = NewFixtureCluster("bare", {});
  const Case cases[] = {
      {"no packs", [&] { return json::value_from(bare->renderPage("demo/main")); }, "no packs are loaded"},
      {"no packs tab", [&] { return json::value_from(bare->renderTab("demo/pod|web/web-1")); }, "no packs are loaded"},
      {"unknown page", [&] { return Page("demo/nope"); }, "unknown page demo/nope"},
      {"page without pack", [&] { return Page("main"); }, "unknown page main"},
      {"no bar", [&] { return Tab("demo/pod"); }, "malformed tab ref"},
      {"unknown tab", [&] { return Tab("demo/nope|web/web-1"); }, "unknown tab demo/nope"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.render(), (json::object{{"title", ""}, {"widgets", nullptr}, {"error", tc.error}})) << tc.name;
  }
}

TEST(PackRender, TablesKeep500RowsAndCountTheRest) {
  auto packs = LoadPacks(R"(pack: t
pages:
- id: all
  layout:
  - type: table
    source: configmaps
    tableColumns: [{name: Name, value: object.metadata.name}]
- id: some
  layout:
  - type: table
    source: v1/ConfigMap
    filter: 'object.metadata.name.endsWith("7")'
    tableColumns: [{name: Name, value: object.metadata.name}]
)");
  ASSERT_NE(packs, nullptr);
  std::vector<k8s::ObjectPtr> objs;
  for (int i = 0; i < 620; ++i) {
    objs.push_back(
        Obj(fmt::format(R"({{"apiVersion":"v1","kind":"ConfigMap","metadata":{{"name":"cm-{:03}","namespace":"a"}}}})", i)));
  }
  objs.push_back(Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":"not a map"})"));
  auto c = NewFixtureCluster("fx", FixtureObjects(objs));
  c->SetPacks(packs);
  const RenderedWidget all = c->renderPage("t/all").Widgets.at(0);
  EXPECT_EQ(all.Rows.size(), 500u);
  EXPECT_EQ(all.Truncated, 120);
  EXPECT_EQ(all.Rows.front().Name, "cm-000");
  const RenderedWidget some = c->renderPage("t/some").Widgets.at(0);
  EXPECT_EQ(some.Rows.size(), 62u);
  EXPECT_EQ(some.Truncated, 0);
}

TEST_F(RenderTest, RendersAreCachedAndThrottled) {
  c_->CountItemCalls();
  auto renders = [&] { return c_->ItemCalls()["pods"]; };
  EXPECT_EQ(json::value_from(c_->PageCached("demo/main")), json::parse(R"({"title": "", "widgets": null})"));
  c_->RefreshPage("demo/main");
  EXPECT_EQ(renders(), 1);
  EXPECT_EQ(c_->PageCached("demo/main").Title, "Main page");
  c_->RefreshPage("demo/main");  // the last render ended just now
  clock_.Advance(seconds(10));
  c_->RefreshPage("demo/main");
  EXPECT_EQ(renders(), 1);
  clock_.Advance(seconds(6));
  c_->RefreshPage("demo/main");
  EXPECT_EQ(renders(), 2);
  // Tabs have keys of their own.
  c_->RefreshTab("demo/pod|web/web-1");
  EXPECT_EQ(c_->TabCached("demo/pod|web/web-1").Title, "Pod tab");
  EXPECT_EQ(c_->TabCached("demo/pod|web/web-2").Title, "");
  clock_.Advance(seconds(121));
  EXPECT_EQ(c_->PageCached("demo/main").Title, "");
  EXPECT_EQ(c_->TabCached("demo/pod|web/web-1").Title, "");
}

TEST_F(RenderTest, PackTabsNameTheirKinds) {
  EXPECT_EQ(c_->packTabs(), (std::vector<PackTabInfo>{{"demo/pod", "Pod tab", {"pods"}},
                                                       {"demo/kind", "Kind tab", {"configmaps"}}}));
  EXPECT_EQ(json::value_from(c_->packTabs().at(1)),
            json::parse(R"({"ref": "demo/kind", "label": "Kind tab", "kinds": ["configmaps"]})"));
  EXPECT_TRUE(NewFixtureCluster("bare", {})->packTabs().empty());
}

TEST(PackRender, CellsAndSeriesWriteValidJSON) {
  pack::ColumnValue bar{"k", "K", "3 of 4", "warn", true, 3, 4};
  pack::ColumnValue no_cap{"k", "K", "x", "", true, 3, 0};
  EXPECT_TRUE(SameCell(descCell(bar), Cell{"3 of 4", "warn", 3, 4}));
  EXPECT_TRUE(SameCell(descCell(no_cap), Cell{"x", "", 0, 0}));
  RenderedRow row{"n", "", {{"a", Cell{"t", "", 1, std::numeric_limits<double>::infinity()}}}};
  EXPECT_EQ(json::value_from(row), json::parse(R"({"name": "n", "cells": {"a": {"t": "t"}}})"));
  RenderedSeries s{"s", {{1, 2}, {2, std::numeric_limits<double>::infinity()}, {3, std::nan("")}}};
  EXPECT_EQ(json::value_from(s), json::parse(R"({"name": "s", "points": [[1.0, 2.0]]})"));
}

// A live cluster: page queries and range series through the Prometheus service, tables and tabs over
// a custom resource, and Prometheus values of a discovered resource.
TEST_F(PackDataTest, PagesAndTabsReadPrometheusAndCustomResources) {
  PutPrometheusService();
  ASSERT_TRUE(server_->LoadYaml(R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, kind: Widget}
  versions: [{name: v1, served: true, storage: true}]
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: shop}
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w2, namespace: shop}
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w3, namespace: lab}
)")
                  .has_value());
  auto packs = LoadPacks(R"(pack: wp
resources:
- gvk: example.com/v1/Widget
  prometheus:
    queries:
      errors: {query: 'sum by (widget) (rate(widget_errors_total[5m]))', by: widget}
pages:
- id: main
  label: Widgets
  window: 2h
  queries:
    answer: {source: promql, query: '42'}
    broken: {source: promql, query: 'sum('}
  layout:
  - {type: stat, title: Answer, value: 'string(int(q.answer)) + (has(q.broken) ? "!" : "")'}
  - type: table
    title: Widgets
    source: example.com/v1/Widget
    filter: 'object.metadata.namespace == "shop"'
    tableColumns: [{name: Name, value: object.metadata.name}]
  - type: timeseries
    title: Requests
    series:
    - {promql: 'rate(widget_requests_total[5m])', label: requests}
    - {promql: 'sum(', label: broken}
tabs:
- id: widget
  label: Widget
  kinds: [example.com/v1/Widget]
  layout:
  - {type: stat, title: Name, value: object.metadata.name}
  - type: timeseries
    title: Requests
    series: [{promql: 'rate(widget_requests_total{widget="${name}"}[5m])'}]
)");
  ASSERT_NE(packs, nullptr);
  auto c = Start(packs, prom_);
  const std::string key = "example.com/v1/widgets";
  ASSERT_TRUE(WaitFor([&] { return c->gvrKeyOfGVK("example.com/v1/Widget") == key; }));
  EXPECT_EQ(c->gvrKeyOfGVK("example.com/v2/Widget"), "");
  EXPECT_EQ(c->packTabs(), (std::vector<PackTabInfo>{{"wp/widget", "Widget", {key}}}));
  ASSERT_TRUE(WaitFor([&] {
    auto objs = c->objectsOfGVK("example.com/v1/Widget");
    return objs && objs->size() == 3;
  }));

  const PageRender page = c->renderPage("wp/main");
  ASSERT_EQ(page.Widgets.size(), 3u);
  EXPECT_EQ(page.Widgets[0].Text, "42");  // the broken query is left out of q
  std::set<std::string> rows;
  for (const auto& r : page.Widgets[1].Rows) rows.insert(r.Cells.at("name").T);
  EXPECT_EQ(rows, (std::set<std::string>{"w1", "w2"}));
  const RenderedWidget& series = page.Widgets[2];
  ASSERT_EQ(series.Series.size(), 1u);
  EXPECT_EQ(series.Series[0].Name, "requests");
  EXPECT_FALSE(series.Series[0].Points.empty());
  EXPECT_FALSE(series.Error.empty());
  EXPECT_LE(series.Error.size(), 303u);
  // A 2 h window asks for a 30 s step.
  bool step30 = false;
  for (const auto& r : server_->ProxyRequests()) {
    step30 = step30 || (r.path == "api/v1/query_range" && r.query.find("step=30") != std::string::npos);
  }
  EXPECT_TRUE(step30);

  const PageRender tab = c->renderTab("wp/widget|shop/w2");
  ASSERT_EQ(tab.Widgets.size(), 2u);
  EXPECT_EQ(tab.Widgets[0].Text, "w2");
  ASSERT_EQ(tab.Widgets[1].Series.size(), 1u);
  EXPECT_EQ(tab.Widgets[1].Series[0].Name, "rate(widget_requests_total{widget=\"${name}\"}[5m])");
  bool templated = false;
  for (const auto& r : server_->ProxyRequests()) {
    templated = templated || (r.path == "api/v1/query_range" && r.query.find("%22w2%22") != std::string::npos &&
                              r.query.find("step=15") != std::string::npos);
  }
  EXPECT_TRUE(templated);

  // Prometheus values of the discovered resource, for the objects of one namespace.
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json",
                          VectorReply("widget", {{"w1", "0.5"}, {"w3", "7"}}));
  sink_->Clear();
  c->kickPromResolve(key, packs->Descriptor("example.com/v1/Widget"), "shop");
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("gvr fake " + key) >= 1; }));
  EXPECT_EQ(c->promValues(key, "shop", "w1"), (std::map<std::string, double>{{"errors", 0.5}}));
  EXPECT_EQ(c->promValues(key, "shop", "w2"), std::nullopt);
  EXPECT_EQ(c->promValues(key, "lab", "w3"), std::nullopt);  // another namespace was not asked for
}

TEST_F(PackDataTest, ARenderRunsOnceAtATime) {
  PutPrometheusService();
  auto packs = LoadPacks(kDemoPack);
  ASSERT_NE(packs, nullptr);
  auto c = Start(packs, prom_);
  server_->AddDelay({"/proxy/api/v1/query", std::chrono::minutes(1)});
  std::thread first([&] { c->RefreshPage("demo/main"); });
  ASSERT_TRUE(WaitFor([&] { return server_->HeldRequests() == 1; }));
  c->RefreshPage("demo/main");  // refused at once: the first still renders
  server_->ReleaseDelays();
  first.join();
  EXPECT_EQ(CountRequests(*server_, "services", "api/v1/query"), 1);  // the page's one instant query
  EXPECT_EQ(c->PageCached("demo/main").Widgets.at(0).Items.at(0).Text, "42");
}

}  // namespace
}  // namespace torvane::kube
