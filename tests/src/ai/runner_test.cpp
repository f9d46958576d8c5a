// The runner's configuration, status and run admission, over the memory store and the fake
// provider servers.
#include "src/ai/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "src/ai/keybox.h"
#include "src/kube/apierr/apierr.h"
#include "tests/src/ai/ai_test_util.h"
#include "tests/support/aifake/fake_providers.h"

namespace torvane::ai {
namespace {

namespace json = boost::json;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

CtxPtr Bg() { return base::Context::Background(); }

std::string Stored(store::Store& s) { return *s.GetSetting(store::Context(), kConfigKey); }

// Every text of a status answer, for checks that the key appears in none.
std::string AllText(const AIStatus& st) {
  return st.Provider + "|" + st.Model + "|" + st.Version + "|" + st.Hint + "|" + st.CLIVersion;
}

// A settings store whose writes fail.
class BrokenSettings final : public SettingsStore {
 public:
  base::Result<std::string> GetSetting(const store::Context&, std::string_view) override { return std::string(); }
  base::Status SetSetting(const store::Context&, std::string_view, std::string_view) override {
    return base::Fail("disk full");
  }
};

class RunnerTest : public ::testing::Test {
 protected:
  RunnerOptions Opts() {
    RunnerOptions o;
    o.dir = home.path() / ".torvane";
    return o;
  }
  Config Anthropic(std::string key) { return Config{"anthropic", std::move(key), anthropic.BaseURL(), ""}; }

  TempDir home;
  aifake::FakeMessagesAPI anthropic;
  aifake::FakeChatCompletions openai;
  std::shared_ptr<store::Store> db = store::NewMemory();
  ScopedEnv agent{"TORVANE_AGENT", RunnerScriptPath()};
  ScopedEnv check{"AGENT_TEST_CHECK", std::string("ok")};
  std::string key = anthropic.Get().key;
};

TEST_F(RunnerTest, ConnectingAnthropicSealsTheKeyAndDefaultsTheModel) {
  auto runner = NewAIRunner(db, Opts());
  auto msg = runner->Configure(Bg(), Anthropic(key));
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_THAT(*msg, MatchesRegex("claude-opus-5 responded in [0-9]+ms"));

  std::string stored = Stored(*db);
  EXPECT_THAT(stored, Not(HasSubstr(key)));
  json::value v = json::parse(stored);
  EXPECT_EQ(v.at("provider"), "anthropic");
  EXPECT_EQ(v.at("model"), "claude-opus-5");
  EXPECT_TRUE(IsSealed(v.at("apiKeySealed").as_string()));
  EXPECT_FALSE(v.as_object().contains("apiKey"));

  AIStatus st = runner->Status(Bg());
  EXPECT_TRUE(st.Configured);
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.Provider, "anthropic");
  EXPECT_EQ(st.Version, "claude-opus-5");
  EXPECT_EQ(st.Hint, "");
  EXPECT_THAT(AllText(st), Not(HasSubstr(key)));

  // A restarted daemon opens the sealed key with the key file of its directory.
  auto again = NewAIRunner(db, Opts());
  EXPECT_EQ(again->config(), (Config{"anthropic", key, anthropic.BaseURL(), "claude-opus-5"}));
}

TEST_F(RunnerTest, ReadsAClearKeyStoredEarlierAndSurvivesBadValues) {
  ASSERT_TRUE(db->SetSetting(store::Context(), kConfigKey,
                             R"({"provider":"openai-compatible","apiKey":"sk-plain-1234","baseUrl":"http://x","model":"m"})"));
  EXPECT_EQ(NewAIRunner(db, Opts())->config(), (Config{"openai-compatible", "sk-plain-1234", "http://x", "m"}));
  for (const char* bad : {"{not json", R"({"provider":5})", "[]"}) {
    ASSERT_TRUE(db->SetSetting(store::Context(), kConfigKey, bad));
    EXPECT_EQ(NewAIRunner(db, Opts())->config(), Config{}) << bad;
  }
  // A sealed key whose key file is gone leaves the provider without a key.
  ASSERT_TRUE(db->SetSetting(store::Context(), kConfigKey, R"({"provider":"anthropic","apiKeySealed":"v1:AAAA"})"));
  EXPECT_EQ(NewAIRunner(db, Opts())->config(), (Config{"anthropic", "", "", ""}));
}

TEST_F(RunnerTest, DisconnectingClearsEverything) {
  auto runner = NewAIRunner(db, Opts());
  ASSERT_TRUE(runner->Configure(Bg(), Anthropic(key)));
  auto msg = runner->Configure(Bg(), Config{"", "sk-left-over", "http://y", "m"});
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "AI assist disconnected");
  EXPECT_EQ(Stored(*db), R"({"provider":""})");
  EXPECT_EQ(runner->config(), Config{});
  AIStatus st = runner->Status(Bg());
  EXPECT_FALSE(st.Configured);
  EXPECT_FALSE(st.Available);
  EXPECT_THAT(st.Hint, StartsWith("AI assist is off until you connect a provider in Settings"));
}

TEST_F(RunnerTest, AFailedVerificationKeepsTheEarlierProvider) {
  auto runner = NewAIRunner(db, Opts());
  ASSERT_TRUE(runner->Configure(Bg(), Anthropic(key)));
  std::string before = Stored(*db);
  auto r = runner->Configure(Bg(), Anthropic("sk-wrong-key-999"));
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 401);
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("sk-wrong-key-999")));
  EXPECT_EQ(runner->config().APIKey, key);
  EXPECT_EQ(Stored(*db), before);
}

TEST_F(RunnerTest, AFailedSaveKeepsTheNewProviderUntilRestart) {
  AIRunner runner(std::make_shared<BrokenSettings>(), nullptr, Opts());
  auto r = runner.Configure(Bg(), Anthropic(key));
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 500);
  EXPECT_EQ(r.error().Message(), "saving provider config: disk full");
  EXPECT_EQ(runner.config().Provider, "anthropic");
}

TEST_F(RunnerTest, OtherProvidersAreAvailableWithoutANetworkCall) {
  auto runner = NewAIRunner(db, Opts());
  ASSERT_TRUE(runner->Configure(Bg(), Config{"openai-compatible", "sk-oa-test-0123456789", openai.BaseURL(), "gpt-x"}));
  std::size_t calls = openai.Requests().size();
  AIStatus st = runner->Status(Bg());
  EXPECT_EQ(openai.Requests().size(), calls);
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.Version, "gpt-x");
  EXPECT_TRUE(st.CLIDetected);
  EXPECT_THAT(st.CLIVersion, StartsWith("agent-sdk 0.9.1 · node v"));
}

TEST_F(RunnerTest, ClaudeCodeProviderFollowsTheSelfCheck) {
  auto runner = NewAIRunner(db, Opts());
  // No `claude` on the search path: the sentence says so.
  {
    ScopedEnv path("PATH", std::filesystem::path(*LookPath("node")).parent_path().string());
    if (LookPath("claude")) GTEST_SKIP() << "a claude command is installed beside node";
    auto msg = runner->Configure(Bg(), Config{"claude-cli", "", "", ""});
    ASSERT_TRUE(msg) << msg.error().Message();
    EXPECT_THAT(*msg, StartsWith("agent-sdk 0.9.1 · node v"));
    EXPECT_THAT(*msg, HasSubstr(" — no Claude Code login detected;"));
  }
  std::string bin = home.Write("bin/claude", "#!/bin/sh\n");
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  {
    ScopedEnv path("PATH", (home.path() / "bin").string() + ":" + ::getenv("PATH"));
    auto msg = runner->Configure(Bg(), Config{"claude-cli", "", "", ""});
    ASSERT_TRUE(msg);
    EXPECT_THAT(*msg, StartsWith("Claude agent-sdk 0.9.1 · node v"));
  }
  AIStatus st = runner->Status(Bg());
  EXPECT_TRUE(st.Available);
  EXPECT_THAT(st.Version, StartsWith("agent-sdk 0.9.1"));

  ScopedEnv broken("AGENT_TEST_CHECK", std::string("err"));
  auto failed = runner->Configure(Bg(), Config{"claude-cli", "", "", ""});
  ASSERT_FALSE(failed);
  st = runner->Status(Bg());  // the forced check's failure is what the cache holds now
  EXPECT_FALSE(st.Available);
  EXPECT_FALSE(st.CLIDetected);
  EXPECT_EQ(st.Hint,
            "The Claude Code provider is connected but its agent runner failed: agent runner failed its self-check: the "
            "agent SDK is not installed — run `npm install` in the agent/ directory");
}

TEST_F(RunnerTest, ProviderNamesAndKeys) {
  auto runner = NewAIRunner(db, Opts());
  struct Case {
    Config cfg;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {{}, 412, "no AI provider connected — connect one in Settings"},
      {{"anthropic", "", "", ""}, 400, "Anthropic provider needs an API key"},
      {{"Anthropic", "k", "", ""}, 400, "unknown provider \"Anthropic\""},
  };
  for (const auto& c : cases) {
    auto p = runner->providerFor(c.cfg);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(apierr::HTTPStatus(p.error()), c.code);
    EXPECT_EQ(p.error().Message(), c.text);
  }
  for (const char* name : {"anthropic", "claude-cli", "openai-compatible"}) {
    EXPECT_TRUE(runner->providerFor(Config{name, "k", "", ""})) << name;
  }
}

TEST_F(RunnerTest, AdmitsOneRunPerKeyAndFourAtOnce) {
  auto runner = NewAIRunner(nullptr, Opts());
  auto first = runner->beginRun("explain:a|Pod/ns/x/");
  ASSERT_TRUE(first);
  auto same = runner->beginRun("explain:a|Pod/ns/x/");
  ASSERT_FALSE(same);
  EXPECT_EQ(apierr::HTTPStatus(same.error()), 429);
  EXPECT_EQ(same.error().Message(), "this one is already running — wait for the current run");
  std::vector<std::function<void()>> releases;
  for (int i = 0; i < 3; ++i) releases.push_back(*runner->beginRun("chat:a/" + std::to_string(i)));
  auto fifth = runner->beginRun("chat:a/9");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().Message(),
            "the AI SRE is already working on 4 investigations, which is all this daemon starts at once — each one is "
            "a separate agent process. Try again shortly");
  (*first)();
  EXPECT_TRUE(runner->beginRun("chat:a/9"));
}

TEST_F(RunnerTest, MCPEndpointOnceTheListenerIsUp) {
  auto runner = NewAIRunner(nullptr, Opts());
  auto [none, no_headers] = runner->MCPEndpoint("kind a");
  EXPECT_EQ(none, "");
  EXPECT_TRUE(no_headers.empty());
  runner->SetLocalAPI(5171, "tok");
  auto [url, headers] = runner->MCPEndpoint("kind a/b&c");
  EXPECT_EQ(url, "http://127.0.0.1:5171/mcp?ctx=kind+a%2Fb%26c");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"x-torvane-token", "tok"}}));
}

}  // namespace
}  // namespace torvane::ai
