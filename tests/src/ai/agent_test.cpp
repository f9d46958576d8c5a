// The daemon's side of the agent runner protocol, against scripted runners run by the installed Node.
#include "src/ai/agent.h"
#include "src/ai/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "src/kube/apierr/apierr.h"
#include "tests/src/ai/ai_test_util.h"

namespace torvane::ai {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::HasSubstr;
using testing::StartsWith;

CtxPtr Bg() { return base::Context::Background(); }

std::string RunnerScript() { return RunnerScriptPath(); }

// Whether a process is gone (or a zombie nobody waits for any more).
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("node")) GTEST_SKIP() << "no node on the search path";
  }
  ScopedEnv agent_{"TORVANE_AGENT", RunnerScript()};
  ScopedEnv node_{"TORVANE_NODE", std::nullopt};
  ScopedEnv token_{"TORVANE_TOKEN", std::string("daemon-token-in-env")};
};

TEST(AgentDecoderTest, FoldsEventLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string text;
    std::vector<Event> events;
    std::string err;
    bool done;
  };
  const Case cases[] = {
      {"deltas then done with the same text",
       {R"({"type":"delta","text":"Hel"})", R"({"type":"delta","text":"lo"})", R"({"type":"done","text":"Hello"})"},
       "Hello",
       {{"Hel", "", ""}, {"lo", "", ""}},
       "",
       true},
      {"done text alone", {R"({"type":"done","text":"Only"})"}, "Only", {{"Only", "", ""}}, "", true},
      {"other lines and wrong types are ignored",
       {"hello", "", R"({"type":"delta","text":7})", R"({"type":"delta","text":"a","durationMs":1.5})", "{oops",
        R"(  {"type":"delta","text":"ok"}  )"},
       "ok",
       {{"ok", "", ""}},
       "",
       false},
      {"tool calls pass on their arguments", {R"({"type":"tool","name":"k8s_get","args":"{\"kind\":\"pods\"}"})",
        R"({"type":"tool","args":"{}"})"}, "", {{"", "k8s_get", R"({"kind":"pods"})"}}, "", false},
      {"the first error event counts; a done error replaces it",
       {R"({"type":"error","message":"one"})", R"({"type":"error","message":"two"})"}, "", {}, "one", false},
      {"done error", {R"({"type":"error","message":"one"})", R"({"type":"done","error":"final"})"}, "", {}, "final", true},
  };
  for (const auto& c : cases) {
    agentDecoder d;
    std::vector<Event> got;
    for (const auto& l : c.lines) d.feed(l, [&](const Event& e) { got.push_back(e); });
    EXPECT_EQ(d.finalText(), c.text) << c.name;
    EXPECT_EQ(got, c.events) << c.name;
    EXPECT_EQ(d.errMsg, c.err) << c.name;
    EXPECT_EQ(d.done, c.done) << c.name;
  }
  agentDecoder meta;
  meta.feed(R"({"type":"init","model":"a","sessionId":"s1"})", nullptr);
  meta.feed(R"({"type":"done","model":"b","costUsd":0.5,"durationMs":42,"numTurns":2})", nullptr);
  EXPECT_EQ(meta.meta, (StreamMeta{"b", 0.5, 42, 2, "s1"}));
}

TEST(AgentDecoderTest, DropsAnswerTextPastTheLimit) {
  const std::string piece(kAnswerTextLimit / 4, 'a');
  const std::string line = R"({"type":"delta","text":")" + piece + R"("})";
  agentDecoder d;
  std::size_t passed = 0;
  for (int i = 0; i < 4; ++i) d.feed(line, [&](const Event& e) { passed += e.Delta.size(); });
  EXPECT_FALSE(d.tooLong);  // exactly the limit
  d.feed(R"({"type":"delta","text":"b"})", [&](const Event& e) { passed += e.Delta.size(); });
  d.feed(R"({"type":"delta","text":"c"})", [&](const Event& e) { passed += e.Delta.size(); });
  EXPECT_TRUE(d.tooLong);
  EXPECT_EQ(d.text.size(), kAnswerTextLimit);
  EXPECT_EQ(passed, kAnswerTextLimit);

  agentDecoder whole;
  whole.feed(R"({"type":"done","text":")" + std::string(kAnswerTextLimit + 1, 'd') + R"("})", nullptr);
  EXPECT_TRUE(whole.tooLong);
  EXPECT_EQ(whole.text, "");
}

TEST(CapWriterTest, KeepsTheFirst8192BytesAndCountsTheRest) {
  capWriter w;
  w.Write(std::string(8000, 'a'));
  w.Write(std::string(500, 'b'));
  w.Write("cc");
  std::string t = w.Text();
  EXPECT_EQ(t, std::string(8000, 'a') + std::string(192, 'b') + "\n…(+310 more bytes of stderr dropped)");
  capWriter small;
  small.Write("short");
  EXPECT_EQ(small.Text(), "short");
}

TEST_F(AgentTest, EnvironmentNeverCarriesTheToken) {
  auto env = agentEnv(false);
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("TORVANE_TOKEN=")) << e;
  EXPECT_EQ(std::count(env.begin(), env.end(), "ELECTRON_RUN_AS_NODE=1"), 0);
  auto electron = agentEnv(true);
  EXPECT_EQ(electron.back(), "ELECTRON_RUN_AS_NODE=1");
}

TEST_F(AgentTest, RunSendsTheRequestAndFoldsTheAnswer) {
  std::vector<Event> events;
  RunOptions opts{.MaxTurns = 0, .MCPURL = "http://127.0.0.1:9/mcp?ctx=a", .MCPHeaders = {{"x-torvane-token", "tok-123456"}},
                  .Resume = "sess-old"};
  auto r = runAgent(Bg(), "echo", opts, [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Meta);
  EXPECT_EQ(r->Meta->Model, "model-from-init");
  EXPECT_EQ(r->Meta->SessionID, "sess-done");
  EXPECT_DOUBLE_EQ(r->Meta->CostUSD, 0.0125);
  EXPECT_EQ(r->Meta->DurationMS, 1234);
  EXPECT_EQ(r->Meta->NumTurns, 3);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{"", "triage_now", "{}"}));
  json::value seen = json::parse(r->Text);
  EXPECT_EQ(seen.at("maxTurns"), 1);
  EXPECT_EQ(seen.at("mcpUrl"), "http://127.0.0.1:9/mcp?ctx=a");
  EXPECT_EQ(seen.at("mcpHeaders"), json::parse(R"({"x-torvane-token":"tok-123456"})"));
  EXPECT_EQ(seen.at("resume"), "sess-old");
  EXPECT_EQ(seen.at("scratch"), true);
  EXPECT_EQ(seen.at("cwdExists"), true);
  EXPECT_TRUE(seen.at("tokenEnv").is_null());
  EXPECT_TRUE(seen.at("electron").is_null());
  EXPECT_EQ(std::string(seen.at("workdir").as_string()), fs::path(RunnerScript()).parent_path().string());
  // The scratch directory is gone once the run is over.
  EXPECT_FALSE(fs::exists(std::string(seen.at("cwd").as_string())));
}

TEST_F(AgentTest, ElectronExecutableRunsAsNode) {
  ScopedEnv node("TORVANE_NODE", *LookPath("node"));
  auto r = runAgent(Bg(), "echo", {}, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(json::parse(r->Text).at("electron"), "1");
  ScopedEnv missing("TORVANE_NODE", std::string("/nonexistent/electron"));
  auto fallback = runAgent(Bg(), "echo", {}, nullptr);
  ASSERT_TRUE(fallback) << fallback.error().Message();
  EXPECT_TRUE(json::parse(fallback->Text).at("electron").is_null());
}

TEST_F(AgentTest, OutcomesOfScriptedRuns) {
  struct Case {
    const char* prompt;
    int code;  // 0: success
    std::string text;
  };
  const Case cases[] = {
      {"hello", 0, "Hello"},
      {"doneonly", 0, "Just this"},
      {"doneerror", 502, "agent: the model refused: [redacted]"},
      {"errorevent", 502, "agent: first"},
      {"nodone", 502, "the agent stopped before finishing its answer"},
      {"nothing", 502, "the agent returned no output"},
      {"crash", 502, "agent runner failed: boom: cannot reach [redacted]"},
      {"longline", 502, "agent output could not be read: an output line is longer than 4194304 bytes"},
  };
  RunOptions opts{.MaxTurns = 1, .MCPURL = "", .MCPHeaders = {{"x-torvane-token", "secret-daemon-token"}}, .Resume = ""};
  for (const auto& c : cases) {
    std::string deltas;
    auto r = runAgent(Bg(), c.prompt, opts, [&](const Event& e) { deltas += e.Delta; });
    if (c.code == 0) {
      ASSERT_TRUE(r) << c.prompt << ": " << r.error().Message();
      EXPECT_EQ(r->Text, c.text) << c.prompt;
      continue;
    }
    ASSERT_FALSE(r) << c.prompt;
    EXPECT_EQ(apierr::HTTPStatus(r.error()), c.code) << c.prompt;
    EXPECT_EQ(r.error().Message(), c.text) << c.prompt;
  }
}

// An agent whose answer never ends: the run is stopped once the answer passes the limit, long
// before the caller's deadline.
TEST_F(AgentTest, AnAnswerPastTheLimitStopsTheRun) {
  std::size_t passed = 0;
  auto r = runAgent(base::Context::WithTimeout(Bg(), std::chrono::seconds(60)), "endless", {},
                    [&](const Event& e) { passed += e.Delta.size(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 502);
  EXPECT_EQ(r.error().Message(), kAgentAnswerTooLong);
  EXPECT_LE(passed, kAnswerTextLimit);
}

TEST_F(AgentTest, StandardErrorFloodIsCappedAndCut) {
  auto r = runAgent(Bg(), "flood", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 502);
  EXPECT_EQ(r.error().Message(), "agent runner failed: " + std::string(400, 'e') + "\n…(truncated)");
}

TEST_F(AgentTest, DeadlineKillsTheWholeProcessGroup) {
  TempDir tmp;
  std::string pidfile = (tmp.path() / "pid").string();
  ScopedEnv pf("AGENT_TEST_PIDFILE", pidfile);
  std::string got;
  auto start = std::chrono::steady_clock::now();
  auto r = runAgent(base::Context::WithTimeout(Bg(), std::chrono::milliseconds(1500)), "hang", {},
                    [&](const Event& e) { got += e.Delta; });
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 504);
  EXPECT_EQ(r.error().Message(), "the agent timed out");
  EXPECT_EQ(got, "started");
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // SIGKILL is delivered at once; the orphan is reaped by whoever adopted it.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ProcessGone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "pid " << grandchild;
}

TEST_F(AgentTest, CancelledRunReports499AfterItsDeltas) {
  TempDir tmp;
  ScopedEnv pf("AGENT_TEST_PIDFILE", (tmp.path() / "pid").string());
  auto ctx = base::Context::WithCancel(Bg());
  std::string got;
  auto r = runAgent(ctx, "hang", {}, [&](const Event& e) {
    got += e.Delta;
    ctx->Cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 499);
  EXPECT_EQ(r.error().Message(), "the run was cancelled");
  EXPECT_EQ(got, "started");
}

TEST_F(AgentTest, MissingScriptIsNotLookedForElsewhere) {
  ScopedEnv agent("TORVANE_AGENT", std::string("/nonexistent/agent/main.mjs"));
  EXPECT_EQ(locateAgent(), "");
  auto r = runAgent(Bg(), "hello", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 412);
  EXPECT_EQ(r.error().Message(), kAgentNotFoundRun);
  auto tools = NewAgentTools();
  auto v = tools.verify(Bg(), false);
  ASSERT_FALSE(v);
  EXPECT_EQ(apierr::HTTPStatus(v.error()), 412);
  EXPECT_EQ(v.error().Message(), kAgentNotFoundCheck);
}

TEST_F(AgentTest, SelfCheckOutcomes) {
  struct Case {
    const char* mode;
    std::string want;  // the version, or the error text
    bool ok;
  };
  std::string suffix = " — run `npm install` in the agent/ directory";
  const Case cases[] = {
      {"ok", "agent-sdk 0.9.1 · node v", true},
      {"notok", "agent runner failed its self-check: the runner reported a failure without saying why" + suffix, false},
      {"err", "agent runner failed its self-check: the agent SDK is not installed" + suffix, false},
      {"exit3", "agent runner failed its self-check: exit status 3" + suffix, false},
      {"none", "agent runner failed its self-check: the runner exited without reporting a self-check result" + suffix,
       false},
      {"badjson", "agent runner failed its self-check: the runner printed JSON that could not be read: ", false},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("AGENT_TEST_CHECK", std::string(c.mode));
    auto tools = NewAgentTools();
    auto v = tools.verify(Bg(), false);
    if (c.ok) {
      ASSERT_TRUE(v) << c.mode << ": " << v.error().Message();
      EXPECT_THAT(*v, StartsWith(c.want)) << c.mode;
    } else {
      ASSERT_FALSE(v) << c.mode;
      EXPECT_EQ(apierr::HTTPStatus(v.error()), 412) << c.mode;
      EXPECT_THAT(v.error().Message(), StartsWith(c.want)) << c.mode;
    }
  }
}

TEST_F(AgentTest, SelfCheckIsCachedUntilForcedOrMoved) {
  TempDir tmp;
  std::string counter = (tmp.path() / "count").string();
  ScopedEnv count("AGENT_TEST_COUNT", counter);
  ScopedEnv mode("AGENT_TEST_CHECK", std::string("err"));
  auto runs = [&] {
    std::ifstream in(counter);
    std::string s;
    in >> s;
    return s.size();
  };
  auto tools = NewAgentTools();
  ASSERT_FALSE(tools.verify(Bg(), false));
  ASSERT_FALSE(tools.verify(Bg(), false));
  EXPECT_EQ(runs(), 1u);  // a failure is reported again without a new run
  ASSERT_FALSE(tools.verify(Bg(), true));
  EXPECT_EQ(runs(), 2u);
  // The script moved: checked again.
  std::string copy = tmp.Write("moved/agent/main.mjs", [] {
    std::ifstream in(RunnerScript());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ScopedEnv moved("TORVANE_AGENT", copy);
  ScopedEnv ok("AGENT_TEST_CHECK", std::string("ok"));
  EXPECT_TRUE(tools.verify(Bg(), false));
  EXPECT_EQ(runs(), 3u);
}

}  // namespace
}  // namespace torvane::ai
