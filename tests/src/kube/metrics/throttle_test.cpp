// The cAdvisor CFS reader, the fold rule and the back-off table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/k8s/client/errors.h"
#include "src/kube/metrics/internal.h"
#include "tests/support/fakeapi/kubelet.h"

namespace torvane::metrics {
namespace {

using std::chrono::seconds;

const base::SysTime kT0 = base::FromUnixSeconds(1796400000);

CFSCounters Counters(double periods, double throttled, base::SysTime at = {}) {
  return CFSCounters{periods, throttled, true, true, at};
}

TEST(FoldCounters, ThrottledShareOfNewPeriods) {
  struct Case {
    const char* name;
    CFSCounters prev;
    CFSCounters cur;
    seconds after;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"quarter of the periods throttled", Counters(1000, 50), Counters(1100, 75), seconds(15), 25},
      {"none throttled", Counters(1000, 50), Counters(1100, 50), seconds(15), 0},
      {"all throttled", Counters(1000, 50), Counters(1100, 150), seconds(15), 100},
      {"idle container", Counters(1000, 50), Counters(1000, 50), seconds(15), std::nullopt},
      {"throttled went backwards", Counters(1000, 50), Counters(1100, 40), seconds(15), std::nullopt},
      {"more throttled than periods", Counters(1000, 50), Counters(1100, 151), seconds(15), std::nullopt},
      {"periods reset", Counters(1000, 50), Counters(10, 1), seconds(15), std::nullopt},
      {"45 s is still measurable", Counters(1000, 50), Counters(1100, 75), seconds(45), 25},
      {"46 s is too long", Counters(1000, 50), Counters(1100, 75), seconds(46), std::nullopt},
      {"same instant", Counters(1000, 50), Counters(1100, 75), seconds(0), std::nullopt},
      {"previous without throttled", CFSCounters{1000, 0, true, false, {}}, Counters(1100, 75), seconds(15),
       std::nullopt},
      {"current without periods", Counters(1000, 50), CFSCounters{0, 75, false, true, {}}, seconds(15), std::nullopt},
  };
  for (const auto& c : cases) {
    CounterMap prev{{"ns/p/app", c.prev}};
    prev["ns/p/app"].at = kT0;
    CounterMap cur{{"ns/p/app", c.cur}, {"ns/p/new", Counters(10, 1)}};
    auto got = FoldCounters(&prev, cur, kT0 + c.after);
    auto it = got.find("ns/p/app");
    EXPECT_EQ(it == got.end() ? std::nullopt : std::optional<double>(it->second), c.want) << c.name;
    EXPECT_FALSE(got.contains("ns/p/new")) << c.name;  // no previous reading
    for (const auto& [k, v] : cur) EXPECT_EQ(v.at, kT0 + c.after) << c.name << " " << k;
  }
  // A previous reading that was never stamped measures nothing.
  CounterMap unstamped{{"ns/p/app", Counters(1000, 50)}};
  CounterMap cur{{"ns/p/app", Counters(1100, 75)}};
  EXPECT_TRUE(FoldCounters(&unstamped, cur, kT0).empty());
  EXPECT_TRUE(FoldCounters(nullptr, cur, kT0).empty());
}

TEST(CadvisorBackoff, Table) {
  const k8s::Context live;
  k8s::Context expired;
  expired.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  std::stop_source source;
  source.request_stop();
  const k8s::Context cancelled{source.get_token()};
  struct Case {
    const char* name;
    const k8s::Context& ctx;
    base::Error err;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"context ran out", expired, base::Error("anything"), seconds(0)},
      {"context cancelled", cancelled, base::Error("anything"), seconds(0)},
      {"client time-out", live, k8s::TimeoutError("GET /api/v1/nodes/n/proxy/metrics/cadvisor"), seconds(0)},
      {"client cancellation", live, k8s::CanceledError(), seconds(0)},
      {"forbidden", live, k8s::ErrorFromResponse(403, "", "text/plain"), std::chrono::minutes(10)},
      {"unauthorized", live, k8s::ErrorFromResponse(401, "", "text/plain"), std::chrono::minutes(10)},
      {"not found", live, k8s::ErrorFromResponse(404, "404 page not found", "text/plain"), std::chrono::minutes(10)},
      {"method not supported", live, k8s::ErrorFromResponse(405, "", "text/plain"), std::chrono::minutes(10)},
      {"server time-out status", live, k8s::ErrorFromResponse(504, "", "text/plain"), seconds(30)},
      {"internal error", live, k8s::ErrorFromResponse(500, "", "text/plain"), seconds(30)},
      {"refused connection", live, base::Error("dial tcp 10.0.0.1:443: connect: connection refused"), seconds(30)},
  };
  for (const auto& c : cases) EXPECT_EQ(cadvisorBackoff(c.ctx, c.err), c.want) << c.name;
}

TEST(PromSample, LabelsAndValues) {
  struct Case {
    std::string line;
    bool ok;
    std::string ns, pod, container;
    double value;
  };
  const std::vector<Case> cases = {
      {R"(x{container="app",namespace="ns",pod="p"} 12 1700000000000)", true, "ns", "p", "app", 12},
      {R"(x{container="a\"b",namespace="n\\s",pod="p\nq"} 1)", true, "n\\s", "p\nq", "a\"b", 1},
      {R"(x{container="a\qb"} 1)", true, "", "", "a\\qb", 1},
      {R"(x{ container="a" , ,id="/x}y", other = "z"} 2.5e3)", false, "", "", "", 0},  // "other " then " = " fails
      {R"(x{container="a",id="/x}y",image=""} 2.5e3)", true, "", "", "a", 2500},
      {R"(x{container="a"})", false, "", "", "", 0},
      {R"(x{container="a"} )", false, "", "", "", 0},
      {R"(x{container="a"} abc)", false, "", "", "", 0},
      {R"(x{container="a")", false, "", "", "", 0},
      {R"(x{container="a\"})", false, "", "", "", 0},
      {R"(x{container=a} 1)", false, "", "", "", 0},
      {R"(x{container} 1)", false, "", "", "", 0},
      {"x 1", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto got = promSample(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->ns, c.ns) << c.line;
    EXPECT_EQ(got->pod, c.pod) << c.line;
    EXPECT_EQ(got->container, c.container) << c.line;
    EXPECT_EQ(got->value, c.value) << c.line;
  }
  EXPECT_EQ(promUnescape(R"(a\"b)"), "a\"b");
  EXPECT_EQ(promUnescape(R"(a\qb)"), R"(a\qb)");
  EXPECT_EQ(promUnescape("end\\"), "end\\");
}

TEST(ParseCFSCounters, ReadsOnlyTheTwoCounters) {
  auto got = parseCFSCounters(
      "# HELP container_cpu_cfs_periods_total Number of elapsed enforcement period intervals.\n"
      "# TYPE container_cpu_cfs_periods_total counter\n"
      "container_cpu_cfs_periods_total{container=\"app\",namespace=\"ns\",pod=\"p\"} 1000 1700000000000\r\n"
      "container_cpu_cfs_periods_total{container=\"POD\",namespace=\"ns\",pod=\"p\"} 7\n"
      "container_cpu_cfs_periods_total{container=\"\",namespace=\"ns\",pod=\"p\"} 7\n"
      "container_cpu_cfs_periods_total{namespace=\"ns\",pod=\"p\"} 7\n"
      "container_cpu_cfs_throttled_periods_total{container=\"app\",namespace=\"ns\",pod=\"p\"} 40\n"
      "container_cpu_cfs_throttled_periods_total{container=\"app\",namespace=\"ns\",pod=\"p\"} 50\n"
      "container_cpu_cfs_throttled_seconds_total{container=\"side\",namespace=\"ns\",pod=\"p\"} 3\n"
      " container_cpu_cfs_periods_total{container=\"side\",namespace=\"ns\",pod=\"p\"} 3\n"
      "container_cpu_cfs_periods_total{container=\"side\",namespace=\"ns\",pod=\"p\"} NaNa\n"
      "container_cpu_cfs_periods_total{container=\"side\",namespace=\"ns\",pod=\"q\"} 5\n");
  ASSERT_FALSE(got.err.has_value());
  ASSERT_EQ(got.counters.size(), 2u);
  const CFSCounters& app = got.counters.at("ns/p/app");
  EXPECT_TRUE(app.complete());
  EXPECT_EQ(app.periods, 1000);
  EXPECT_EQ(app.throttled, 50);  // the later line wins
  const CFSCounters& side = got.counters.at("ns/q/side");
  EXPECT_FALSE(side.complete());
  EXPECT_EQ(side.periods, 5);
}

TEST(ParseCFSCounters, OverlongLineStopsWithAnError) {
  const std::string ok = "container_cpu_cfs_periods_total{container=\"app\",namespace=\"ns\",pod=\"p\"} 1\n";
  auto got = parseCFSCounters(ok + std::string(kMaxCadvisorLine, 'x') + "\n" + ok);
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->Message(), "cadvisor payload has a line over 1024KB \u2014 the rest was not read");
  EXPECT_EQ(got.counters.size(), 1u);
  EXPECT_FALSE(parseCFSCounters(ok + std::string(kMaxCadvisorLine - 1, 'x') + "\n").err.has_value());
}

TEST(ParseCFSCounters, RealNodeAnswer) {
  std::vector<fakeapi::KubeletPod> pods;
  for (int i = 0; i < 40; ++i) {
    pods.push_back({"ns", "pod-" + std::to_string(i), "uid-" + std::to_string(i), i, {"app", "sidecar"}, {"config"}, {}});
  }
  const std::string text = fakeapi::CadvisorMetrics("node-1", 1, pods, 3);
  auto got = parseCFSCounters(text);
  ASSERT_FALSE(got.err.has_value());
  EXPECT_EQ(got.counters.size(), 80u);
  for (const auto& [key, c] : got.counters) {
    EXPECT_TRUE(c.complete()) << key;
    EXPECT_EQ(c.periods, 1000 + 3 * 150) << key;
  }
}

}  // namespace
}  // namespace torvane::metrics
