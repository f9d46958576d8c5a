// The anthropic and openai-compatible providers against the fake provider servers.
#include "src/ai/provider.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "src/ai/text.h"
#include "src/kube/apierr/apierr.h"
#include "tests/support/aifake/fake_providers.h"

namespace torvane::ai {
namespace {

namespace json = boost::json;
using aifake::FakeChatCompletions;
using aifake::FakeMessagesAPI;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

CtxPtr Bg() { return base::Context::Background(); }

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

json::value Body(const aifake::SeenRequest& r) { return json::parse(r.body); }

class AnthropicTest : public ::testing::Test {
 protected:
  FakeMessagesAPI fake;
  std::string key = fake.Get().key;
};

TEST_F(AnthropicTest, StreamsDeltasThenAnswersWithTheModel) {
  auto p = NewAnthropicAPI(key, "", fake.BaseURL());
  auto* sp = dynamic_cast<streamingProvider*>(p.get());
  ASSERT_NE(sp, nullptr);
  std::vector<std::string> deltas;
  auto r = sp->CompleteStream(Bg(), "why is web down?", [&](const std::string& d) { deltas.push_back(d); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Text, "Hello, world.");
  ASSERT_TRUE(r->Meta);
  EXPECT_EQ(r->Meta->Model, "claude-opus-5");
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", ", ", "world."}));

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers.Get("x-api-key"), key);
  EXPECT_EQ(seen[0].headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(Body(seen[0]), json::parse(R"({"model":"claude-opus-5","max_tokens":2048,"messages":[{"role":"user",
      "content":[{"type":"text","text":"why is web down?"}]}],"stream":true})"));
}

TEST_F(AnthropicTest, CompletesAndVerifiesWithoutStreaming) {
  auto p = NewAnthropicAPI(key, "claude-test-1", fake.BaseURL() + "/");
  auto r = p->Complete(Bg(), "hi");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "Hello, world.");
  auto v = p->Verify(Bg());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_THAT(*v, MatchesRegex("claude-test-1 responded in [0-9]+ms"));
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Body(seen[0]).at("max_tokens"), 2048);
  EXPECT_FALSE(Body(seen[0]).as_object().contains("stream"));
  EXPECT_EQ(Body(seen[1]).at("max_tokens"), 8);
  EXPECT_EQ(Body(seen[1]).at("messages").at(0).at("content").at(0).at("text"), "Reply with the single word: ok");
}

TEST_F(AnthropicTest, MapsAPIErrorsToSafeTexts) {
  struct Case {
    const char* name;
    FakeMessagesAPI::Fault fault;
    std::string key;
    std::string model;
    bool stream;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"wrong key", FakeMessagesAPI::Fault::kNone, "sk-wrong-key", "", false, 401, "Anthropic rejected the API key"},
      {"unknown model", FakeMessagesAPI::Fault::kNone, key, "nope-1", false, 400, "model \"nope-1\" not found"},
      {"rate limit", FakeMessagesAPI::Fault::kRateLimit, key, "", true, 429, "Anthropic rate limit — try again shortly"},
      {"server error repeating the key", FakeMessagesAPI::Fault::kServerErrorEchoKey, key, "", false, 502,
       "Anthropic API error 500: Internal server error while checking key [redacted]"},
      {"error event in the stream", FakeMessagesAPI::Fault::kStreamErrorMidway, key, "", true, 502,
       "Anthropic API error 529: Overloaded"},
  };
  for (const auto& c : cases) {
    auto b = fake.Get();
    b.fault = c.fault;
    fake.Set(b);
    auto p = NewAnthropicAPI(c.key, c.model, fake.BaseURL());
    base::Result<std::string> r = base::Fail("unset");
    if (c.stream) {
      auto s = dynamic_cast<streamingProvider*>(p.get())->CompleteStream(Bg(), "x", nullptr);
      r = s ? base::Result<std::string>(s->Text) : base::Fail(s.error());
    } else {
      r = p->Complete(Bg(), "x");
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(apierr::HTTPStatus(r.error()), c.code) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
}

TEST_F(AnthropicTest, AStreamThatEndsEarlyIsAFailureAfterItsDeltas) {
  auto b = fake.Get();
  b.fault = FakeMessagesAPI::Fault::kCutStream;
  fake.Set(b);
  auto p = NewAnthropicAPI(key, "", fake.BaseURL());
  std::string got;
  auto r = dynamic_cast<streamingProvider*>(p.get())->CompleteStream(Bg(), "x", [&](const std::string& d) { got += d; });
  ASSERT_FALSE(r);
  EXPECT_EQ(got, "Hello, world.");
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 502);
  EXPECT_THAT(r.error().Message(), StartsWith("Anthropic API unreachable: Post " + fake.BaseURL() + ": "));
}

TEST_F(AnthropicTest, AStreamedAnswerPastTheLimitIsAFailure) {
  auto b = fake.Get();
  b.reply.assign(17, std::string(64 * 1024, 'q'));  // 1 MiB and one piece more
  fake.Set(b);
  auto p = NewAnthropicAPI(key, "", fake.BaseURL());
  std::size_t passed = 0;
  auto r = dynamic_cast<streamingProvider*>(p.get())->CompleteStream(
      Bg(), "x", [&](const std::string& d) { passed += d.size(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 502);
  EXPECT_EQ(r.error().Message(), "Anthropic's answer grew past 1 MiB, so the rest of it was not read");
  EXPECT_EQ(passed, kAnswerTextLimit);
}

TEST_F(AnthropicTest, UnreachableAndTimedOutCallsNameOnlySchemeAndHost) {
  auto p = NewAnthropicAPI(key, "", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/private/path?token=x");
  auto r = p->Complete(Bg(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 502);
  EXPECT_THAT(r.error().Message(), StartsWith("Anthropic API unreachable: Post http://127.0.0.1:"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("private")));

  auto b = fake.Get();
  b.fault = FakeMessagesAPI::Fault::kHang;
  fake.Set(b);
  auto hung = NewAnthropicAPI(key, "", fake.BaseURL());
  auto start = std::chrono::steady_clock::now();
  auto s = dynamic_cast<streamingProvider*>(hung.get())
               ->CompleteStream(base::Context::WithTimeout(Bg(), std::chrono::milliseconds(300)), "x", nullptr);
  ASSERT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(s.error().Message(), "Anthropic API unreachable: Post " + fake.BaseURL() + ": context deadline exceeded");
}

class OpenAITest : public ::testing::Test {
 protected:
  FakeChatCompletions fake;
  std::string key = "sk-oa-test-0123456789";
};

TEST_F(OpenAITest, PostsToChatCompletionsUnderAnyTrailingSlashes) {
  for (std::string suffix : {"/v1", "/v1/", "/v1///"}) {
    auto p = NewOpenAICompat(key, fake.BaseURL() + suffix, "gpt-test");
    auto r = p->Complete(Bg(), "hello");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "the answer");
  }
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer " + key);
  EXPECT_EQ(Body(seen[0]), json::parse(R"({"model":"gpt-test","messages":[{"role":"user","content":"hello"}],
      "max_completion_tokens":2048})"));
  EXPECT_EQ(ChatCompletionsEndpoint(""), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(ChatCompletionsEndpoint("///"), "https://api.openai.com/v1/chat/completions");
}

TEST_F(OpenAITest, RetriesWithMaxTokensWhenTheServerRefusesTheNewerName) {
  fake.Set({.key = key, .legacy = true});
  auto p = NewOpenAICompat(key, fake.BaseURL(), "local-model");
  auto r = p->Verify(Bg());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(*r, MatchesRegex("local-model responded in [0-9]+ms"));
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(Body(seen[0]).at("max_completion_tokens"), 8);
  EXPECT_EQ(Body(seen[1]).at("max_tokens"), 8);
  EXPECT_FALSE(Body(seen[1]).as_object().contains("max_completion_tokens"));
}

TEST_F(OpenAITest, MapsAnswersAndErrors) {
  struct Case {
    const char* name;
    FakeChatCompletions::Behaviour b;
    std::string key;
    int code;  // 0: success
    std::string text;
  };
  std::string big = R"({"choices":[{"message":{"content":")" + std::string(5u << 20, 'x') + "\"}}]}";
  const Case cases[] = {
      {"a 400 that does not name the limit", {.key = key, .status = 400, .raw_body = R"({"error":{"message":"bad"}})"},
       key, 502, R"(provider error 400: {"error":{"message":"bad"}})"},
      {"wrong key", {.key = key}, "sk-wrong-key-000", 401, "provider rejected the API key"},
      {"forbidden", {.key = key, .status = 403, .raw_body = "{}"}, key, 401, "provider rejected the API key"},
      {"empty choices", {.key = key, .status = 200, .raw_body = R"({"choices":[]})"}, key, 502,
       "provider returned an unexpected payload"},
      {"empty content", {.key = key, .status = 200, .raw_body = R"({"choices":[{"message":{"content":""}}]})"}, key, 0,
       ""},
      {"over 4 MiB", {.key = key, .status = 200, .raw_body = big}, key, 502, "provider returned an unexpected payload"},
      {"error body repeating the key",
       {.key = key, .status = 500, .raw_body = "upstream refused key " + key}, key, 502,
       "provider error 500: upstream refused key [redacted]"},
  };
  for (const auto& c : cases) {
    fake.Set(c.b);
    auto r = NewOpenAICompat(c.key, fake.BaseURL(), "m")->Complete(Bg(), "x");
    if (c.code == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.text) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(apierr::HTTPStatus(r.error()), c.code) << c.name;
    EXPECT_EQ(truncate(r.error().Message(), 200), truncate(c.text, 200)) << c.name;
  }
}

TEST_F(OpenAITest, RequestsThatCannotBeMade) {
  auto no_model = NewOpenAICompat(key, fake.BaseURL(), "")->Complete(Bg(), "x");
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().Message(), "model is required for OpenAI-compatible providers");
  EXPECT_EQ(apierr::HTTPStatus(no_model.error()), 400);
  EXPECT_TRUE(fake.Requests().empty());

  auto bad = NewOpenAICompat(key, "::not a url", "m")->Complete(Bg(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(apierr::HTTPStatus(bad.error()), 400);
  EXPECT_THAT(bad.error().Message(), StartsWith("bad base URL: Post the configured endpoint: "));

  std::string place = "http://127.0.0.1:" + std::to_string(ClosedPort());
  auto down = NewOpenAICompat(key, place + "/secret/v1?q=" + key, "m")->Complete(Bg(), "x");
  ASSERT_FALSE(down);
  EXPECT_EQ(apierr::HTTPStatus(down.error()), 502);
  EXPECT_THAT(down.error().Message(), StartsWith("provider unreachable: Post " + place + ": dial tcp"));
  EXPECT_THAT(down.error().Message(), Not(HasSubstr("secret")));
}

TEST_F(OpenAITest, NoKeyMeansNoAuthorizationHeader) {
  fake.Set({.key = ""});
  ASSERT_TRUE(NewOpenAICompat("", fake.BaseURL(), "m")->Complete(Bg(), "x"));
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_FALSE(fake.Requests()[0].headers.Has("Authorization"));
}

}  // namespace
}  // namespace torvane::ai
