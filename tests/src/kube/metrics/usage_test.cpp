// The usage sources of pack widgets.
#include "src/kube/metrics/usage.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/k8s/object.h"

namespace torvane::metrics {
namespace {

using Pairs = std::vector<std::pair<std::int64_t, double>>;

k8s::Pod PodOf(std::string_view phase, std::string_view node, std::string_view cpu_req = "100m") {
  auto obj = k8s::Object::Parse(fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"web","namespace":"shop"}},)"
      R"("spec":{{"nodeName":"{}","containers":[{{"name":"app","resources":{{"requests":{{"cpu":"{}","memory":"64Mi"}},)"
      R"("limits":{{"cpu":"1","memory":"128Mi"}}}}}}]}},"status":{{"phase":"{}"}}}})",
      node, cpu_req, phase));
  EXPECT_TRUE(obj.has_value());
  return k8s::Pod(*obj);
}

TEST(ClusterReqLim, CountsScheduledActivePods) {
  const std::vector<k8s::Pod> pods = {PodOf("Running", "n1"), PodOf("Pending", "n1", "250m"), PodOf("Pending", ""),
                                      PodOf("Succeeded", "n1"), PodOf("Failed", "n1")};
  EXPECT_EQ(ClusterReqLim(pods), (ReqLim{350, 2 * 64.0 * (1 << 20), 2000, 2 * 128.0 * (1 << 20)}));
  EXPECT_EQ(ClusterReqLim({}), ReqLim{});
}

TEST(ClusterUsageSeries, ByName) {
  ClusterUsage u;
  u.Points = {{100, 1500, 4096}, {115, 1700, 5000}, {130, 1600, 4500}};
  u.AllocCPU = 8000;
  u.AllocMem = 0;
  int asked = 0;
  auto reqlim = [&] {
    ++asked;
    return ReqLim{350, 0, 2000, 1024};
  };
  struct Case {
    std::string name;
    UsageSeriesResult want;
  };
  const std::vector<Case> cases = {
      {"cpu", {{{100, 1500}, {115, 1700}, {130, 1600}}, ""}},
      {"mem", {{{100, 4096}, {115, 5000}, {130, 4500}}, ""}},
      {"reqCpu", {{{100, 350}, {130, 350}}, ""}},
      {"reqMem", {{}, ""}},  // nothing requested: no line, no error
      {"limCpu", {{{100, 2000}, {130, 2000}}, ""}},
      {"limMem", {{{100, 1024}, {130, 1024}}, ""}},
      {"allocCpu", {{{100, 8000}, {130, 8000}}, ""}},
      {"allocMem", {{}, ""}},
      {"disk", {{}, "unknown usage series cluster.disk"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ClusterUsageSeries(u, reqlim, c.name), c.want) << c.name;
  EXPECT_EQ(asked, 4);  // only the request and limit lines ask for the pods' totals
  EXPECT_EQ(ClusterUsageSeries(ClusterUsage{}, reqlim, "reqCpu"), UsageSeriesResult{});
}

TEST(UsageSeries, PodAndClusterNames) {
  MetricsStore store(Opts{});
  const base::SysTime t0 = base::FromUnixSeconds(1000);
  store.SeedContainerSample("shop", "web", "app", {100, 2000, 3000, 0, false, t0});
  store.SeedContainerSample("shop", "web", "side", {10, 200, 300, 0, false, t0});
  auto none = [] { return ReqLim{}; };
  struct Case {
    std::string ns, object, name;
    UsageSeriesResult want;
  };
  const std::vector<Case> cases = {
      {"shop", "web", "cpu", {Pairs{{1000, 110}}, ""}},
      {"shop", "web", "mem", {Pairs{{1000, 2200}}, ""}},
      {"shop", "web", "rss", {Pairs{{1000, 3300}}, ""}},
      {"shop", "other", "cpu", {Pairs{}, ""}},
      {"shop", "web", "disk", {Pairs{}, "unknown usage series disk (cpu|mem|rss, or cluster.*)"}},
      {"", "", "mem", {Pairs{}, "usage series mem needs a pod context (or use cluster.*)"}},
      {"", "", "cluster.cpu", {Pairs{}, ""}},
      {"", "", "cluster.nope", {Pairs{}, "unknown usage series cluster.nope"}},
      {"", "", "cluster.", {Pairs{}, "unknown usage series cluster."}},
      {"", "", "cluster", {Pairs{}, "usage series cluster needs a pod context (or use cluster.*)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsageSeries(store, none, c.ns, c.object, c.name), c.want) << c.object << " " << c.name;
  }
}

TEST(PodUsageVars, ReadingAndTotals) {
  base::ManualClock clock(base::FromUnixSeconds(1000));
  Opts o;
  o.Clock = &clock;
  MetricsStore store(std::move(o));
  store.SeedContainerSample("shop", "web", "app", {120, 4096, 0, 0, false, base::FromUnixSeconds(1000)});
  const k8s::Pod pod = PodOf("Running", "n1");
  EXPECT_EQ(boost::json::serialize(PodUsageVars(store, pod)),
            R"({"cpu":1.2E2,"cpuOK":true,"mem":4.096E3,"memOK":true,"reqCpu":1E2,"reqMem":6.7108864E7,)"
            R"("limCpu":1E3,"limMem":1.34217728E8})");
  clock.Advance(std::chrono::seconds(36));
  auto stale = PodUsageVars(store, pod);
  EXPECT_EQ(stale.at("cpu").as_double(), 0);
  EXPECT_FALSE(stale.at("cpuOK").as_bool());
  EXPECT_FALSE(stale.at("memOK").as_bool());
}

}  // namespace
}  // namespace torvane::metrics
