// The providers when the process cannot start a thread (pthread_create refused, as under a pids
// limit): a call runs its HTTP exchange on the calling thread, the lookup of the provider's host
// included, so it answers without a thread of its own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ai/provider.h"
#include "tests/support/aifake/fake_providers.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::ai {
namespace {

using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

// The base URL with its host written as `host` (the fakes listen on 127.0.0.1).
std::string WithHost(std::string url, const std::string& host) {
  url.replace(url.find("127.0.0.1"), 9, host);
  return url;
}

TEST(ProviderThreads, ACallNeedsNoThreadOfItsOwn) {
  aifake::FakeMessagesAPI messages;
  aifake::FakeChatCompletions chat;
  const std::string messages_key = messages.Get().key;
  struct Case {
    std::string name;
    std::function<base::Result<std::string>(const std::string& host)> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Messages API, streamed",
       [&](const std::string& host) -> base::Result<std::string> {
         auto p = NewAnthropicAPI(messages_key, "", WithHost(messages.BaseURL(), host));
         auto r = dynamic_cast<streamingProvider&>(*p).CompleteStream(base::Context::Background(), "why?", nullptr);
         if (!r) return base::Fail(r.error());
         return r->Text;
       },
       "Hello, world."},
      {"chat completions",
       [&](const std::string& host) {
         return NewOpenAICompat("sk-oa-test-0123456789", WithHost(chat.BaseURL(), host) + "/v1", "gpt-test")
             ->Complete(base::Context::Background(), "why?");
       },
       "the answer"},
  };
  for (const Case& c : cases) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(c.name + " at " + host);
      base::Result<std::string> got = base::Fail("not called");
      {
        ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
        got = c.call(host);
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace torvane::ai
