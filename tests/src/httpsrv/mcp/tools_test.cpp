// The text formats of the MCP tools over a fake cluster.
#include "src/httpsrv/mcp/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/ai/json.h"
#include "tests/support/aifake/fake_cluster.h"

namespace torvane::mcp {
namespace {

namespace json = boost::json;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::int64_t kNow = 1'700'000'000;

k8s::Pod Pod(std::string ns, std::string name, std::string phase = "Running") {
  return aifake::PodFromJson(fmt::format(
      R"({{"metadata":{{"namespace":"{}","name":"{}"}},"spec":{{"nodeName":"n1","containers":[{{"name":"app"}}]}},)"
      R"("status":{{"phase":"{}","containerStatuses":[{{"name":"app","ready":true,"restartCount":0}}]}}}})",
      ns, name, phase));
}

class ToolsTest : public ::testing::Test {
 protected:
  // Runs the tool of that name with arguments given as JSON text.
  base::Result<std::string> Run(std::string_view name, std::string_view args = "{}") {
    for (const auto& t : tools) {
      if (t.Name == name) return t.Run(base::Context::Background(), cluster, json::parse(args).as_object());
    }
    ADD_FAILURE() << "no tool " << name;
    return base::Fail("no tool");
  }
  std::string Text(std::string_view name, std::string_view args = "{}") {
    auto r = Run(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error().Message();
    return r ? *r : "";
  }

  base::ManualClock clock{base::FromUnixSeconds(kNow)};
  std::vector<mcpTool> tools = mcpTools(clock);
  aifake::FakeCluster cluster;
};

TEST_F(ToolsTest, TableHoldsTheElevenToolsAndTheirSchemas) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"k8s_get", "pod_logs", "k8s_events", "pods_for", "list_pods", "triage_now",
                                             "timeline_recent", "related_graph", "pod_metrics", "run_checks",
                                             "search_objects"}));
  EXPECT_EQ(ai::MarshalJSON(tools[1].Schema),
            R"j({"properties":{"container":{"description":"container (default: first)","type":"string"},)j"
            R"j("ns":{"description":"namespace","type":"string"},"pod":{"description":"pod name","type":"string"},)j"
            R"j("previous":{"description":"previous container instance","type":"boolean"},)j"
            R"j("tail":{"description":"lines (default 80, max 400)","type":"integer"}},"required":["ns","pod"],)j"
            R"j("type":"object"})j");
  EXPECT_EQ(ai::MarshalJSON(tools[5].Schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(ai::MarshalJSON(tools[3].Schema.at("required")), R"(["kind","ns","name"])");
  EXPECT_THAT(tools[0].Desc, StartsWith("Spec truth: one object's full YAML (secrets redacted)."));
}

TEST_F(ToolsTest, IntegerArgumentsClampToTheirRange) {
  struct Case {
    const char* args;
    std::int64_t want;
  };
  const Case cases[] = {{"{}", 80},           {R"({"tail":0})", 80},    {R"({"tail":-5})", 80},
                        {R"({"tail":"10"})", 80}, {R"({"tail":1000})", 400}, {R"({"tail":400})", 400},
                        {R"({"tail":2.7})", 2},   {R"({"tail":0.5})", 1},    {R"({"tail":399.9})", 399}};
  for (const auto& c : cases) EXPECT_EQ(intArg(json::parse(c.args).as_object(), "tail", 80), c.want) << c.args;
}

TEST_F(ToolsTest, LogsAndYAML) {
  cluster.logs["shop/web/app/1"] = "panic: out of memory\n";
  cluster.logs["shop/web//0"] = "";
  EXPECT_EQ(Text("pod_logs", R"({"ns":"shop","pod":"web","container":"app","previous":true,"tail":5})"),
            "panic: out of memory\n");
  EXPECT_THAT(cluster.Calls(), testing::Contains("LogTail shop/web/app/1/5"));
  EXPECT_EQ(Text("pod_logs", R"({"ns":"shop","pod":"web","previous":"yes"})"),
            "(no log output — container may not have started, or the previous instance is gone)");
  auto missing = Run("pod_logs", R"({"ns":"shop","pod":"gone"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "pods \"gone\" not found");

  cluster.yaml["pods/shop/web"] = "kind: Pod\n";
  EXPECT_EQ(Text("k8s_get", R"({"kind":"pods","ns":"shop","name":"web"})"), "kind: Pod\n");
  EXPECT_FALSE(Run("k8s_get", R"({"kind":"pods","name":"web"})"));
}

TEST_F(ToolsTest, EventsAreCutAt25) {
  EXPECT_EQ(Text("k8s_events", R"({"ns":"shop","name":"web"})"), "(no recent events — Kubernetes prunes them after ~1h)");
  for (int i = 0; i < 30; ++i) {
    cluster.events["Pod/shop/web"].push_back({"Warning", "BackOff", std::to_string(i), fmt::format("m{}", i)});
  }
  std::string out = Text("k8s_events", R"({"kind":"Pod","ns":"shop","name":"web"})");
  EXPECT_THAT(out, StartsWith("[Warning] BackOff ×0: m0\n"));
  EXPECT_THAT(out, testing::EndsWith("[Warning] BackOff ×24: m24\n… (truncated at 25 newest of 30 events for this object)\n"));
  cluster.events["Pod/shop/web"].resize(100, {"Normal", "Pulled", "1", "x"});
  EXPECT_THAT(Text("k8s_events", R"({"kind":"Pod","ns":"shop","name":"web"})"),
              testing::EndsWith("… (truncated at 25 newest of at least 100 events for this object)\n"));
}

TEST_F(ToolsTest, PodLinesCountSidecarsAndShowWaitingReasons) {
  k8s::Pod pod = aifake::PodFromJson(R"({"metadata":{"namespace":"shop","name":"web-1"},
    "spec":{"nodeName":"node-a","initContainers":[{"name":"init"},{"name":"proxy","restartPolicy":"Always"}],
            "containers":[{"name":"app"},{"name":"web"}]},
    "status":{"phase":"Running",
      "initContainerStatuses":[{"name":"init","ready":false,"restartCount":9},{"name":"proxy","ready":true,"restartCount":1}],
      "containerStatuses":[{"name":"app","ready":false,"restartCount":5,"state":{"waiting":{"reason":"CrashLoopBackOff"}}},
                           {"name":"web","ready":true,"restartCount":0}]}})");
  EXPECT_EQ(podStateLine(pod), "shop/web-1  2/3 ready  CrashLoopBackOff  restarts=6  node=node-a");
  EXPECT_EQ(podStateLine(Pod("a", "b", "Pending")), "a/b  1/1 ready  Pending  restarts=0  node=n1");

  EXPECT_EQ(Text("pods_for", R"({"kind":"pods","ns":"shop","name":"web-1"})"), "(selector matches no pods)");
  cluster.workload_pods["deployments/shop/web"] = {pod, Pod("shop", "web-2")};
  EXPECT_EQ(Text("pods_for", R"({"kind":"deployments","ns":"shop","name":"web"})"),
            "shop/web-1  2/3 ready  CrashLoopBackOff  restarts=6  node=node-a\n"
            "shop/web-2  1/1 ready  Running  restarts=0  node=n1\n");
}

TEST_F(ToolsTest, PodCensusStopsAt200) {
  EXPECT_EQ(Text("list_pods"), "(no pods)");
  for (int i = 0; i < 201; ++i) cluster.pods.push_back(Pod("big", fmt::format("p{}", i)));
  cluster.pods.push_back(Pod("small", "only"));
  std::string all = Text("list_pods");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 201);
  EXPECT_THAT(all, testing::EndsWith("big/p199  1/1 ready  Running  restarts=0  node=n1\n… (truncated at 200 pods)\n"));
  EXPECT_EQ(Text("list_pods", R"({"ns":"small"})"), "small/only  1/1 ready  Running  restarts=0  node=n1\n");
}

TEST_F(ToolsTest, TriageBoard) {
  cluster.board = {{{"crit", "crashloop", "Pod", "shop", "web", "CrashLoopBackOff", "5 restarts", false},
                    {"warn", "pending", "Pod", "shop", "api", "Pending", "no node", true}},
                   1,
                   1};
  EXPECT_EQ(Text("triage_now"),
            "1 critical, 1 warnings\n"
            "[crit] crashloop Pod shop/web — CrashLoopBackOff 5 restarts\n"
            "[warn] (recovering) pending Pod shop/api — Pending no node\n");
}

TEST_F(ToolsTest, TimelineMatchesWorkloadsAndPods) {
  auto entry = [](std::int64_t t, std::string ns, std::string name) {
    timeline::TimelineEntry e;
    e.T = t;
    e.Severity = "info";
    e.Category = "rollout";
    e.Kind = "Deployment";
    e.NS = std::move(ns);
    e.Name = std::move(name);
    e.Title = "changed";
    e.Detail = {"a", "b"};
    return e;
  };
  cluster.journal = {entry(3600, "shop", "web"), entry(3601, "shop", "web-5d8f7-x2k9q"), entry(3602, "dev", "web"),
                     entry(3603, "shop", "webhook"), entry(3604, "shop", "api")};
  EXPECT_EQ(Text("timeline_recent", R"({"name":"web"})"),
            "01:00:02 [info/rollout] Deployment dev/web: changed a | b\n"
            "01:00:01 [info/rollout] Deployment shop/web-5d8f7-x2k9q: changed a | b\n"
            "01:00:00 [info/rollout] Deployment shop/web: changed a | b");
  EXPECT_EQ(Text("timeline_recent", R"({"name":"web","ns":"shop","limit":1})"),
            "01:00:01 [info/rollout] Deployment shop/web-5d8f7-x2k9q: changed a | b");
  EXPECT_EQ(Text("timeline_recent", R"({"name":"nothing"})"), "(no matching journal entries)");
  EXPECT_TRUE(timelineMatches("shop", "web-5d8f7-x2k9q", entry(0, "shop", "web")));
  EXPECT_FALSE(timelineMatches("", "web", entry(0, "shop", "webhook")));
}

TEST_F(ToolsTest, MetricsNameWhatIsMissingOrStale) {
  cluster.series = json::parse(R"({"containers":[{"name":"app","reqCpu":100,"limCpu":500,"reqMem":67108864,
      "limMem":134217728,"points":[]}],"crashes":[],"scrapedAt":0,"error":""})");
  EXPECT_EQ(Text("pod_metrics", R"({"ns":"shop","pod":"web"})"),
            "NEVER SCRAPED: this pod's node has not answered a metrics scrape since the daemon started. Anything below "
            "is history, not current state.\n(no samples yet — metrics scrape every 15s)");
  EXPECT_THAT(cluster.Calls(), testing::Contains("EnsureFresh shop/web"));

  cluster.series = json::parse(fmt::format(
      R"({{"containers":[{{"name":"app","reqCpu":100,"limCpu":500,"reqMem":67108864,"limMem":134217728,
      "points":[[1,1,1,1,1,1,1,1,1],[{},250.4,52428800,41943040,12.6,1,0,1,0]]}}],"crashes":[{},{}],
      "scrapedAt":{},"error":""}})",
      kNow - 10, kNow - 7200, kNow - 3599, kNow - 65));
  EXPECT_EQ(Text("pod_metrics", R"({"ns":"shop","pod":"web"})"),
            "STALE: this pod's node was last scraped 1m5s ago — read every number below as that old.\n"
            "app: cpu NOT MEASURED (kubelet gathered no value — do not read as zero) (req 100m lim 500m) · mem ws 50Mi "
            "rss NOT MEASURED (kubelet gathered no value — do not read as zero) (req 64Mi lim 128Mi) · throttled 13%\n"
            "crashes in the last 4h: 2 (last at 21:13:21)\n");

  cluster.series = json::parse(fmt::format(
      R"({{"containers":[{{"name":"app","points":[[1,300,1048576,1048576,0,0]]}}],"scrapedAt":{},"error":"dial timeout"}})",
      kNow - 5));
  EXPECT_EQ(Text("pod_metrics", R"({"ns":"shop","pod":"web"})"),
            "SCRAPE FAILING for this pod's node: dial timeout — the numbers below are the last values collected before "
            "that started, not current ones.\n"
            "app: cpu 300m (req 0m lim 0m) · mem ws 1Mi rss 1Mi (req 0Mi lim 0Mi) · throttling NOT MEASURED this scrape "
            "(cadvisor unavailable, or first sample) — do not read as zero\n");

  cluster.series = json::parse(R"({"containers":[],"error":"node unreachable"})");
  EXPECT_EQ(Text("pod_metrics", R"({"ns":"shop","pod":"web"})"), "metrics unavailable: node unreachable");

  cluster.series = json::parse(R"({"containers":"oops"})");
  auto bad = Run("pod_metrics", R"({"ns":"shop","pod":"web"})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("metrics series could not be decoded: "));
}

TEST_F(ToolsTest, GraphChecksAndSearch) {
  EXPECT_EQ(Text("related_graph", R"({"kind":"pods","ns":"shop","name":"web"})"), "(no related objects found)");
  cluster.edges = {{"Deployment/shop/web", "Pod/shop/web-1", "owns"}};
  EXPECT_EQ(Text("related_graph", R"({"kind":"pods","ns":"shop","name":"web"})"),
            "Deployment/shop/web -[owns]-> Pod/shop/web-1\n");

  EXPECT_EQ(Text("run_checks"), "(no findings)");
  cluster.findings = {{"warn", "no-limits", "Deployment", "shop", "web", "container app sets no memory limit"}};
  EXPECT_EQ(Text("run_checks", R"({"ns":"shop"})"),
            "[warn] no-limits Deployment shop/web: container app sets no memory limit\n");
  EXPECT_THAT(cluster.Calls(), testing::Contains("RunChecks shop"));

  EXPECT_EQ(Text("search_objects", R"({"query":"zz"})"), "(no matches)");
  for (int i = 0; i < 30; ++i) cluster.hits.push_back({"pods", "shop", fmt::format("web-{}", i), "Pod"});
  std::string out = Text("search_objects", R"({"query":"web"})");
  EXPECT_THAT(cluster.Calls(), testing::Contains("Search web 21"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 21);
  EXPECT_THAT(out, StartsWith("Pod shop/web-0 (pods)\n"));
  EXPECT_THAT(out, testing::EndsWith("Pod shop/web-19 (pods)\n… (truncated at the 20 best matches — narrow the query, or "
                                     "scope it with ns/name, before concluding anything about what exists)\n"));
}

}  // namespace
}  // namespace torvane::mcp
