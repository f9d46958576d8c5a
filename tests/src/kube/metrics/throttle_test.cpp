// The cAdvisor CFS reader, the fold rule and the back-off table.
#include <algorithm>
#include <string>
#include <string_view>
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

// The counters of a reading, in a form that compares whole (keys in order, every field).
std::string Dump(const ParsedCFS& p) {
  std::vector<std::string> rows;
  for (const auto& [key, c] : p.counters) {
    rows.push_back(key + " " + std::to_string(c.periods) + (c.havePeriods ? "+" : "-") + " " +
                   std::to_string(c.throttled) + (c.haveThrottled ? "+" : "-"));
  }
  std::sort(rows.begin(), rows.end());
  std::string out = p.err ? "error: " + p.err->Message() + "\n" : "";
  for (const auto& r : rows) out += r + "\n";
  return out;
}

ParsedCFS ReadInPieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  CFSReader reader;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (!reader.Feed(text.substr(from, cut - from))) return reader.Finish();
    from = cut;
  }
  reader.Feed(text.substr(from));
  return reader.Finish();
}

std::string NodeAnswer(int pods) {
  std::vector<fakeapi::KubeletPod> list;
  for (int i = 0; i < pods; ++i) {
    list.push_back({"ns", "pod-" + std::to_string(i), "uid-" + std::to_string(i), i, {"app", "sidecar"}, {}, {}});
  }
  return fakeapi::CadvisorMetrics("node-1", 1, list, 3);
}

TEST(CFSReader, AnswersAsTheWholeTextWhereverItIsSplit) {
  const std::string periods = "container_cpu_cfs_periods_total{container=\"app\",namespace=\"ns\",pod=\"p\"} 1000\n";
  const std::string throttled =
      "container_cpu_cfs_throttled_periods_total{container=\"app\",namespace=\"ns\",pod=\"p\"} 40\n";
  const std::string late = "container_cpu_cfs_periods_total{container=\"app\",namespace=\"ns\",pod=\"q\"} 5\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no counters", "# HELP x y\nx 1\n"},
      {"both counters, CRLF, no final newline",
       "# TYPE container_cpu_cfs_periods_total counter\r\n" + periods.substr(0, periods.size() - 1) + "\r\n" +
           throttled.substr(0, throttled.size() - 1)},
      {"a family read again without a comment between", periods + throttled + "other 1\n" + late},
      {"a later family's comment ends the reading", periods + throttled + "# HELP other x\n" + late},
      {"a later TYPE comment ends it too", periods + throttled + "#\tTYPE other gauge\n" + late},
      {"the counters' own comments and others do not", periods + throttled + "# TYPE container_cpu_cfs_periods_total counter\n" +
                                                            "# note\n#HELPother\n" + late},
      {"a comment before both were read does not", periods + "# HELP other x\n" + late + throttled},
      {"a line of the limit's length",
       periods + std::string(kMaxCadvisorLine - 1, 'x') + "\n" + throttled + "# HELP other x\n" + late},
      {"an overlong line", periods + std::string(kMaxCadvisorLine, 'x') + "\n" + throttled},
      {"an overlong last line", periods + std::string(kMaxCadvisorLine + 5, 'x')},
  };
  for (const auto& c : cases) {
    const std::string whole = Dump(parseCFSCounters(c.text));
    // Small texts are cut at every place and fed a byte at a time; the long ones at the places
    // around their lines' ends and around the line limit.
    std::vector<std::size_t> places;
    if (c.text.size() < 4096) {
      for (std::size_t i = 0; i <= c.text.size(); ++i) places.push_back(i);
      std::vector<std::size_t> bytes(places.begin() + 1, places.end() - (c.text.empty() ? 0 : 1));
      EXPECT_EQ(Dump(ReadInPieces(c.text, bytes)), whole) << c.name << ", a byte at a time";
    } else {
      for (std::size_t i = 0; i < c.text.size(); ++i) {
        if (c.text[i] != '\n') continue;
        for (std::size_t d : {i - 1, i, i + 1}) places.push_back(d);
      }
      for (std::size_t d : {kMaxCadvisorLine - 1, kMaxCadvisorLine, kMaxCadvisorLine + 1}) {
        places.push_back(periods.size() + d);
      }
    }
    for (std::size_t at : places) {
      if (at > c.text.size()) continue;
      EXPECT_EQ(Dump(ReadInPieces(c.text, {at})), whole) << c.name << ", cut at " << at;
    }
  }
}

TEST(CFSReader, ANodeAnswerIsReadOnlyUpToTheFamilyAfterTheCounters) {
  const std::string text = NodeAnswer(40);
  const std::size_t next = text.find("# HELP container_cpu_cfs_throttled_seconds_total");
  ASSERT_NE(next, std::string::npos);
  const std::string whole = Dump(parseCFSCounters(text));
  EXPECT_EQ(whole, Dump(parseCFSCounters(text.substr(0, next))));
  for (std::size_t piece : {1u, 100u, 16384u, 65536u}) {
    CFSReader reader;
    std::size_t at = 0;
    while (at < text.size() && reader.Feed(std::string_view(text).substr(at, piece))) at += piece;
    EXPECT_LT(reader.consumed(), text.find('\n', next) + 1 + piece) << piece;
    EXPECT_EQ(Dump(reader.Finish()), whole) << piece;
  }
}

}  // namespace
}  // namespace torvane::metrics
