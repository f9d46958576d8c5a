// The chat flow over the memory store: what each turn stores, sessions carried between turns, and
// the first-turn prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "lib/base/clock.h"
#include "src/ai/runner.h"
#include "src/kube/apierr/apierr.h"
#include "tests/src/ai/ai_test_util.h"
#include "tests/support/aifake/fake_cluster.h"

namespace torvane::ai {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

CtxPtr Bg() { return base::Context::Background(); }

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)db->SetSetting(store::Context(), kConfigKey, R"({"provider":"claude-cli"})");
    RunnerOptions o;
    o.dir = home.path();
    o.clock = &clock;
    o.agent_run = agent.Fn();
    runner = NewAIRunner(db, o);
    cluster.board.Crit = 1;
    cluster.board.Items.push_back({"crit", "crashloop", "Pod", "shop", "web-1", "CrashLoopBackOff", "", false});
  }
  std::vector<store::ChatMessage> History(const std::string& id = "c1") {
    return *db->ChatMessages(store::Context(), "kind-test", id);
  }

  TempDir home;
  base::ManualClock clock{base::FromUnixSeconds(1'700'000'000)};
  std::shared_ptr<store::Store> db = store::NewMemory();
  aifake::FakeCluster cluster;
  FakeAgent agent;
  std::shared_ptr<AIRunner> runner;
};

TEST_F(ChatTest, FirstTurnStoresTheConversationAndBothTurns) {
  agent.script = [this](const std::string&, const RunOptions&, const EventFn& cb) -> base::Result<StreamAnswer> {
    cb(Event{"", "triage_now", "{}"});
    cb(Event{"", "pod_logs", ""});
    cb(Event{"It is ", "", ""});
    cb(Event{"memory.", "", ""});
    clock.Advance(std::chrono::seconds(7));
    return StreamAnswer{"It is memory.", StreamMeta{"opus", 0.5, 900, 3, "sess-1"}};
  };
  std::vector<Event> seen;
  std::string message = "  why   is\nweb crashing " + std::string(80, '?');
  auto r = runner->Chat(Bg(), cluster, "c1", message, [&](const Event& e) { seen.push_back(e); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (ExplainResponse{"It is memory.", 900, "opus", 0.5}));
  EXPECT_EQ(seen.size(), 4u);

  auto chats = *db->ListChats(store::Context(), "kind-test");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Title, "why is web crashing " + std::string(52, '?') + "…");
  EXPECT_EQ(chats[0].SessionID, "sess-1");
  auto h = History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Role, "user");
  EXPECT_EQ(h[0].Text, message);
  EXPECT_EQ(h[0].Tools, "");
  EXPECT_EQ(h[0].Meta, "");
  EXPECT_EQ(h[0].At, 1'700'000'000);
  EXPECT_EQ(h[1].Role, "assistant");
  EXPECT_EQ(h[1].Text, "It is memory.");
  EXPECT_EQ(h[1].Tools, R"([{"name":"triage_now","args":"{}"},{"name":"pod_logs"}])");
  EXPECT_EQ(h[1].Meta, R"({"model":"opus","tookMs":900,"costUsd":0.5})");
  EXPECT_EQ(h[1].At, 1'700'000'007);

  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second.MaxTurns, 25);
  EXPECT_EQ(calls[0].second.Resume, "");
  EXPECT_THAT(calls[0].first, StartsWith("You are Torvane's AI SRE for the Kubernetes cluster \"kind-test\""));
  EXPECT_THAT(calls[0].first, HasSubstr("## Cluster state right now (1 critical, 0 warnings)\n- [crit] crashloop Pod "
                                        "shop/web-1 — CrashLoopBackOff\n"));
  EXPECT_THAT(calls[0].first, testing::EndsWith("\n## Operator's message\n" + message));
}

TEST_F(ChatTest, LaterTurnsSendTheMessageAloneAndResume) {
  agent.script = [](const std::string&, const RunOptions& o, const EventFn&) -> base::Result<StreamAnswer> {
    return StreamAnswer{"ok", StreamMeta{"", 0, 0, 1, o.Resume.empty() ? "sess-1" : ""}};
  };
  ASSERT_TRUE(runner->Chat(Bg(), cluster, "c1", "first", nullptr));
  ASSERT_TRUE(runner->Chat(Bg(), cluster, "c1", "and now?", nullptr));
  auto calls = agent.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, "and now?");
  EXPECT_EQ(calls[1].second.Resume, "sess-1");
  auto h = History();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[3].Tools, "null");
  EXPECT_EQ(h[3].Meta, "{}");
  // A reset keeps the history; the next turn starts over.
  runner->ChatReset("kind-test", "c1");
  ASSERT_TRUE(runner->Chat(Bg(), cluster, "c1", "again", nullptr));
  EXPECT_THAT(agent.Calls()[2].first, StartsWith("You are Torvane's AI SRE"));
  EXPECT_EQ(History().size(), 6u);
}

TEST_F(ChatTest, AFailedResumedTurnDropsALostSession) {
  agent.script = [](const std::string&, const RunOptions& o, const EventFn& cb) -> base::Result<StreamAnswer> {
    if (o.Resume.empty()) return StreamAnswer{"hi", StreamMeta{"", 0, 0, 1, "sess-1"}};
    cb(Event{"  partial ", "", ""});
    return base::Fail(apierr::New(502, "agent: no conversation found with session ID sess-1"));
  };
  ASSERT_TRUE(runner->Chat(Bg(), cluster, "c1", "first", nullptr));
  auto r = runner->Chat(Bg(), cluster, "c1", "second", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent: no conversation found with session ID sess-1");
  auto h = History();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[3].Text, "partial");
  EXPECT_EQ(h[3].Meta, R"({"error":"agent: no conversation found with session ID sess-1"})");
  EXPECT_EQ(*db->ChatSession(store::Context(), "kind-test", "c1"), "");
  ASSERT_TRUE(runner->Chat(Bg(), cluster, "c1", "third", nullptr));
  EXPECT_THAT(agent.Calls()[2].first, StartsWith("You are Torvane's AI SRE"));
}

TEST_F(ChatTest, OnlyTheClaudeCodeProviderHoldsConversations) {
  (void)db->SetSetting(store::Context(), kConfigKey, R"({"provider":"openai-compatible","model":"m"})");
  RunnerOptions o;
  o.dir = home.path();
  auto other = NewAIRunner(db, o);
  auto r = other->Chat(Bg(), cluster, "c1", "hi", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 412);
  EXPECT_THAT(r.error().Message(), StartsWith("AI SRE conversations need the Claude Code provider"));
  EXPECT_TRUE(db->ListChats(store::Context(), "kind-test")->empty());

  AIRunner no_store(std::make_shared<FakeSettings>(R"({"provider":"claude-cli"})"), nullptr, o);
  auto turn = no_store.Chat(Bg(), cluster, "c1", "hi", nullptr);
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().Message(), "no conversation store available");
  EXPECT_TRUE(no_store.ChatList(Bg(), "kind-test")->empty());
  EXPECT_TRUE(no_store.ChatHistory(Bg(), "kind-test", "c1")->empty());
  EXPECT_TRUE(no_store.ChatDelete(Bg(), "kind-test", "c1"));
}

TEST_F(ChatTest, PromptListsTwelveBoardItems) {
  for (int i = 0; i < 13; ++i) {
    cluster.board.Items.push_back({"warn", "pending", "Pod", "ns", fmt::format("p{}", i), "Pending", "", i == 0});
  }
  std::string p = buildChatPrompt(cluster, "status?");
  EXPECT_THAT(p, HasSubstr("- [warn] (recovering) pending Pod ns/p0 — Pending\n"));
  EXPECT_THAT(p, HasSubstr("- [warn] pending Pod ns/p10 — Pending\n…and 2 more\n"));
  EXPECT_THAT(p, Not(HasSubstr("ns/p11")));
  aifake::FakeCluster empty;
  EXPECT_THAT(buildChatPrompt(empty, "x"), HasSubstr("## Cluster state right now (0 critical, 0 warnings)\n\n"));
}

TEST_F(ChatTest, ListHistoryAndDeletePassThrough) {
  ASSERT_TRUE(runner->Chat(Bg(), cluster, "c1", "one", nullptr));
  ASSERT_TRUE(runner->Chat(Bg(), cluster, "c2", "two", nullptr));
  EXPECT_EQ(runner->ChatList(Bg(), "kind-test")->size(), 2u);
  EXPECT_EQ(runner->ChatHistory(Bg(), "kind-test", "c2")->size(), 2u);
  ASSERT_TRUE(runner->ChatDelete(Bg(), "kind-test", "c2"));
  EXPECT_EQ(runner->ChatList(Bg(), "kind-test")->size(), 1u);
  EXPECT_TRUE(runner->ChatList(Bg(), "other")->empty());
}

TEST_F(ChatTest, OneTurnPerConversationAtATime) {
  Gate gate;
  agent.script = [&](const std::string& prompt, const RunOptions&, const EventFn&) -> base::Result<StreamAnswer> {
    if (prompt.find("slow") != std::string::npos) gate.Arrive();
    return StreamAnswer{"ok", std::nullopt};
  };
  std::thread first([&] { EXPECT_TRUE(runner->Chat(Bg(), cluster, "c1", "slow", nullptr)); });
  gate.WaitArrived();
  auto again = runner->Chat(Bg(), cluster, "c1", "fast", nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(apierr::HTTPStatus(again.error()), 429);
  EXPECT_TRUE(runner->Chat(Bg(), cluster, "c2", "fast", nullptr));
  gate.Open();
  first.join();
}

TEST(StoredTurnTest, ToolsAndFiguresReadBackOrAreSkipped) {
  EXPECT_EQ(DecodeToolCalls(R"([{"name":"triage_now","args":"{}"},{"name":"pod_logs"}])"),
            (std::vector<StoredToolCall>{{"triage_now", "{}"}, {"pod_logs", ""}}));
  EXPECT_EQ(DecodeToolCalls("null"), std::vector<StoredToolCall>{});
  for (const char* bad : {"", "{", R"([{"name":5}])", R"({"name":"x"})"}) EXPECT_EQ(DecodeToolCalls(bad), std::nullopt) << bad;

  EXPECT_EQ(DecodeAssistantMeta(R"({"model":"opus","tookMs":900,"costUsd":0.5})"), (StoredMeta{"opus", 900, 0.5, ""}));
  EXPECT_EQ(DecodeAssistantMeta(R"({"error":"agent: boom"})"), (StoredMeta{"", 0, 0, "agent: boom"}));
  EXPECT_EQ(DecodeAssistantMeta("{}"), StoredMeta{});
  for (const char* bad : {"", "not json", R"({"tookMs":1.5})", R"({"model":1})", "[]"}) {
    EXPECT_EQ(DecodeAssistantMeta(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace torvane::ai
