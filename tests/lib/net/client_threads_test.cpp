// The HTTP client when the process cannot start a thread (pthread_create refused, as under a pids
// limit): a call run on the caller's own io_context, as the AI providers and the webhook run theirs,
// needs no thread besides the caller's, whether its host is an address or a name.
#include "lib/net/client.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lib/net/server.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::net {
namespace {

using namespace std::chrono_literals;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

TEST(ClientThreads, ACallNeedsNoThreadOfItsOwn) {
  testing::IoThreads server_io;
  auto srv = Server::Listen(server_io.ex(), {.host = "127.0.0.1", .port = 0},
                            [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
                              co_await Reply(w, 200, "text/plain", "got " + req.body);
                            });
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  (*srv)->Start();
  const std::string port = std::to_string((*srv)->Port());
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"an address", "http://127.0.0.1:" + port + "/x"},
      {"a name, looked up on the caller's thread", "http://localhost:" + port + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto client = Client::New(io.get_executor());
    ASSERT_TRUE(client.has_value());
    auto done = asio::co_spawn(io, (*client)->Do({.method = "POST", .url = c.url, .body = "it", .timeout = 60s}),
                               asio::use_future);
    {
      ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
      io.run();
    }
    auto r = done.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got it");
  }
  server_io.Run((*srv)->Shutdown(1s));
}

}  // namespace
}  // namespace torvane::net
