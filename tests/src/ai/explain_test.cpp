// The explain flow: its prompt over a fake cluster and its runs through each kind of provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "src/ai/runner.h"
#include "src/kube/apierr/apierr.h"
#include "tests/src/ai/ai_test_util.h"
#include "tests/support/aifake/fake_cluster.h"
#include "tests/support/aifake/fake_providers.h"

namespace torvane::ai {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

CtxPtr Bg() { return base::Context::Background(); }

std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

timeline::TimelineEntry Entry(std::int64_t t, std::string ns, std::string name, std::string title) {
  timeline::TimelineEntry e;
  e.T = t;
  e.Severity = "warn";
  e.Category = "crash";
  e.Kind = "Pod";
  e.NS = std::move(ns);
  e.Name = std::move(name);
  e.Title = std::move(title);
  e.Detail = {"exit 137", "OOMKilled"};
  return e;
}

ExplainRequest PodItem() {
  ExplainRequest r;
  r.Ctx = "kind-test";
  r.Kind = "Pod";
  r.NS = "shop";
  r.Name = "web-7d9f8-abcde";
  r.Category = "crashloop";
  r.Title = "CrashLoopBackOff";
  r.Container = "app";
  r.Deterministic = {"Headline: the container runs out of memory", "- [crit] OOMKilled: limit 64Mi"};
  return r;
}

class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 9000 bytes of YAML with a three-byte character across byte 8000.
    std::string yaml = std::string(7999, 'y') + "\xE2\x82\xAC" + std::string(998, 'z');
    cluster.yaml["pods/shop/web-7d9f8-abcde"] = yaml;
    cluster.yaml["deployments/shop/web"] = "kind: Deployment\n";
    for (int i = 0; i < 20; ++i) {
      cluster.events["Pod/shop/web-7d9f8-abcde"].push_back(
          {"Warning", "BackOff", std::to_string(20 - i), "event " + std::to_string(i)});
    }
    cluster.logs["shop/web-7d9f8-abcde/app/0"] = "starting\n";
    cluster.logs["shop/web-7d9f8-abcde/app/1"] = std::string(6000, 'L');
    cluster.journal.push_back(Entry(50, "other", "web-7d9f8-abcde", "same name elsewhere"));
    cluster.journal.push_back(Entry(60, "shop", "web", "deployment entry"));
    cluster.journal.push_back(Entry(70, "shop", "api", "unrelated"));
    for (int i = 0; i < 25; ++i) cluster.journal.push_back(Entry(3600 + i, "shop", "web-7d9f8", fmt::format("crash {}", i)));
  }

  std::shared_ptr<AIRunner> Runner(const std::string& config) {
    auto db = store::NewMemory();
    (void)db->SetSetting(store::Context(), kConfigKey, config);
    RunnerOptions o;
    o.dir = home.path();
    o.agent_run = agent.Fn();
    return NewAIRunner(db, o);
  }

  TempDir home;
  aifake::FakeCluster cluster;
  FakeAgent agent;
};

TEST_F(ExplainTest, PromptHoldsEveryPartInOrder) {
  std::string p = buildPrompt(Bg(), cluster, false, PodItem());
  std::vector<std::string> headings = {"Answer in this order:",
                                       "## Issue\nPod web-7d9f8-abcde in namespace \"shop\" — flagged: CrashLoopBackOff "
                                       "(category: crashloop)\n\n",
                                       "## Deterministic analysis (rule engine)\nHeadline: the container runs out of "
                                       "memory\n- [crit] OOMKilled: limit 64Mi\n\n",
                                       "## Object YAML (secrets redacted)\n```yaml\n",
                                       "## Recent events (newest first)\n- [Warning] BackOff ×20: event 0\n",
                                       "## Current container logs (tail)\n```\nstarting\n```\n\n",
                                       "## Previous (crashed) container logs (tail)\n```\n",
                                       "## What changed recently (Torvane timeline)\n"};
  std::size_t at = 0;
  for (const auto& h : headings) {
    std::size_t found = p.find(h, at);
    ASSERT_NE(found, std::string::npos) << h;
    at = found;
  }
  EXPECT_THAT(p, HasSubstr(std::string(7999, 'y') + "\n…(truncated)\n```\n\n"));
  EXPECT_THAT(p, HasSubstr(std::string(5000, 'L') + "\n…(truncated)\n```\n\n"));
  EXPECT_EQ(Count(p, "- [Warning] BackOff"), 15u);
  EXPECT_THAT(p, Not(HasSubstr("event 15")));
  // The last 20 of the 26 related entries, oldest first; neither the other namespace nor api.
  EXPECT_EQ(Count(p, "- 01:00:"), 20u);
  EXPECT_THAT(p, HasSubstr("- 01:00:05 [warn] Pod shop/web-7d9f8: crash 5 exit 137; OOMKilled\n"));
  EXPECT_THAT(p, testing::EndsWith("crash 24 exit 137; OOMKilled\n"));
  EXPECT_THAT(p, Not(HasSubstr("crash 4 ")));
  EXPECT_THAT(p, Not(HasSubstr("deployment entry")));
  EXPECT_THAT(p, Not(HasSubstr("same name elsewhere")));
  EXPECT_THAT(p, Not(HasSubstr("unrelated")));
  EXPECT_THAT(p, Not(HasSubstr("ORIENT")));
  EXPECT_THAT(buildPrompt(Bg(), cluster, true, PodItem()), HasSubstr("Budget: a single incident should land in ≤8 tool calls. Stop when confident."));
  EXPECT_THAT(cluster.Calls(), testing::Contains("LogTail shop/web-7d9f8-abcde/app/1/80"));
}

TEST_F(ExplainTest, WorkloadPromptHasNoLogsAndOnlySameNameEntries) {
  ExplainRequest r = PodItem();
  r.Kind = "Deployment";
  r.Name = "web";
  r.Deterministic.clear();
  std::string p = buildPrompt(Bg(), cluster, false, r);
  EXPECT_THAT(p, Not(HasSubstr("container logs")));
  EXPECT_THAT(p, Not(HasSubstr("Deterministic analysis")));
  EXPECT_THAT(p, HasSubstr("```yaml\nkind: Deployment\n```\n\n"));
  EXPECT_EQ(Count(p, "- 0"), 1u);
  EXPECT_THAT(p, HasSubstr("deployment entry"));
  // Without its YAML the part is left out.
  r.Name = "gone";
  EXPECT_THAT(buildPrompt(Bg(), cluster, false, r), Not(HasSubstr("Object YAML")));
}

TEST_F(ExplainTest, InputFromATriageItemAndItsDiagnosis) {
  engine::Report report;
  report.Findings = {{"OOMKilled", "limit 64Mi", "crit", {}}, {"Restarts", "12 in 1h", "warn", {}}};
  EXPECT_EQ(DeterministicLines(report),
            (std::vector<std::string>{"- [crit] OOMKilled: limit 64Mi", "- [warn] Restarts: 12 in 1h"}));
  report.Headline = "out of memory";
  engine::TriageItem item;
  item.Kind = "Pod";
  item.NS = "shop";
  item.Name = "web-1";
  item.Cat = "crashloop";
  item.Title = "CrashLoopBackOff";
  item.Container = "app";
  ExplainRequest r = ExplainInput("kind-test", &item, report);
  EXPECT_EQ(r.Ctx, "kind-test");
  EXPECT_EQ(r.Category, "crashloop");
  EXPECT_EQ(r.Container, "app");
  EXPECT_EQ(r.Deterministic.front(), "Headline: out of memory");
  EXPECT_EQ(r.Deterministic.size(), 3u);
  ExplainRequest none = ExplainInput("kind-test", nullptr, engine::Report{});
  EXPECT_EQ(none.Kind, "");
  EXPECT_TRUE(none.Deterministic.empty());
}

TEST_F(ExplainTest, RelatedEntriesForAPod) {
  struct Case {
    const char* ns;
    const char* name;
    bool want;
  };
  const Case cases[] = {{"shop", "web-7d9f8-abcde", true}, {"shop", "web-7d9f8", true}, {"shop", "web", true},
                        {"shop", "we", false},             {"other", "web", false},    {"shop", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(relatedToIncident("Pod", "shop", "web-7d9f8-abcde", Entry(0, c.ns, c.name, "t")), c.want) << c.name;
  }
  EXPECT_FALSE(relatedToIncident("Deployment", "shop", "web", Entry(0, "shop", "web-7d9f8", "t")));
}

TEST_F(ExplainTest, OpenAICompatibleAnswersInOneDelta) {
  aifake::FakeChatCompletions oa;
  auto runner = Runner(fmt::format(R"({{"provider":"openai-compatible","apiKey":"sk-oa-test-0123456789","baseUrl":"{}","model":"m"}})",
                                   oa.BaseURL()));
  std::vector<Event> events;
  auto r = runner->ExplainStream(Bg(), cluster, PodItem(), [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text, "the answer");
  EXPECT_EQ(r->Model, "");
  EXPECT_EQ(r->CostUSD, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Delta, "the answer");

  oa.Set({.key = "sk-oa-test-0123456789", .reply = "   "});
  auto empty = runner->Explain(Bg(), cluster, PodItem());
  ASSERT_FALSE(empty);
  EXPECT_EQ(apierr::HTTPStatus(empty.error()), 502);
  EXPECT_EQ(empty.error().Message(), "provider returned no output");
}

TEST_F(ExplainTest, AnthropicStreamsItsDeltas) {
  aifake::FakeMessagesAPI api;
  auto runner = Runner(fmt::format(R"({{"provider":"anthropic","apiKey":"{}","baseUrl":"{}"}})", api.Get().key,
                                   api.BaseURL()));
  std::string got;
  auto r = runner->ExplainStream(Bg(), cluster, PodItem(), [&](const Event& e) { got += e.Delta; });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(got, "Hello, world.");
  EXPECT_EQ(r->Model, "claude-opus-5");
}

TEST_F(ExplainTest, ClaudeCodeWithoutEndpointRunsOneTurnWithoutTools) {
  auto runner = Runner(R"({"provider":"claude-cli"})");
  agent.script = [](const std::string&, const RunOptions&, const EventFn& cb) -> base::Result<StreamAnswer> {
    if (cb) cb(Event{"answer", "", ""});
    return StreamAnswer{"answer", StreamMeta{"sonnet", 0.02, 0, 1, ""}};
  };
  auto r = runner->Explain(Bg(), cluster, PodItem());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Model, "sonnet");
  EXPECT_GE(r->TookMs, 0);
  EXPECT_LT(r->TookMs, 10000);
  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second.MaxTurns, 1);
  EXPECT_EQ(calls[0].second.MCPURL, "");
  EXPECT_THAT(calls[0].first, Not(HasSubstr("ORIENT")));
}

TEST_F(ExplainTest, ClaudeCodeWithEndpointUsesTheTools) {
  auto runner = Runner(R"({"provider":"claude-cli"})");
  runner->SetLocalAPI(5171, "daemon-token");
  agent.script = [](const std::string&, const RunOptions&, const EventFn& cb) -> base::Result<StreamAnswer> {
    cb(Event{"", "triage_now", "{}"});
    cb(Event{"**Verdict**", "", ""});
    return StreamAnswer{"**Verdict**", StreamMeta{"opus", 0.5, 1234, 4, "s"}};
  };
  std::vector<Event> events;
  auto r = runner->ExplainStream(Bg(), cluster, PodItem(), [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (ExplainResponse{"**Verdict**", 1234, "opus", 0.5}));
  EXPECT_EQ(events, (std::vector<Event>{{"", "triage_now", "{}"}, {"**Verdict**", "", ""}}));
  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second.MaxTurns, 15);
  EXPECT_EQ(calls[0].second.MCPURL, "http://127.0.0.1:5171/mcp?ctx=kind-test");
  EXPECT_EQ(calls[0].second.MCPHeaders.at("x-torvane-token"), "daemon-token");
  EXPECT_THAT(calls[0].first, HasSubstr("1. ORIENT with triage_now"));
}

TEST_F(ExplainTest, OneRunPerItemAndNoneWithoutProvider) {
  auto none = Runner("");
  auto r = none->Explain(Bg(), cluster, PodItem());
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 412);

  auto runner = Runner(R"({"provider":"claude-cli"})");
  Gate gate;
  agent.script = [&](const std::string&, const RunOptions&, const EventFn&) -> base::Result<StreamAnswer> {
    gate.Arrive();
    return StreamAnswer{"done", std::nullopt};
  };
  std::thread first([&] { EXPECT_TRUE(runner->Explain(Bg(), cluster, PodItem())); });
  gate.WaitArrived();
  auto second = runner->Explain(Bg(), cluster, PodItem());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "this one is already running — wait for the current run");
  ExplainRequest other = PodItem();
  other.Container = "sidecar";  // another item of the same pod is admitted
  EXPECT_TRUE(runner->beginRun(ExplainRunKey("kind-test", other)));
  gate.Open();
  first.join();
  EXPECT_TRUE(runner->Explain(Bg(), cluster, PodItem()));
}

}  // namespace
}  // namespace torvane::ai
