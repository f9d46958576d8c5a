// ResponseWriter::Abort over both protocols: a response ended from outside its handler's own flow
// (a function posted on the handler's executor, as a stream's owner does with a client that stopped
// reading) fails the write under way and every later one, and closes the connection (HTTP/2: the
// stream, while the connection serves on).
#include <nghttp2/nghttp2.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/net/server.h"
#include "tests/lib/net/h2_client.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::net {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::IoThreads;
using testing::RawConn;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Far more than the socket buffers of a client that reads nothing hold (the server's send buffer
// grows to 4 MiB at most here).
constexpr std::size_t kPayload = 32 << 20;

// Bytes that arrived on a client socket and were not read yet.
int Unread(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

class AbortTest : public ::testing::Test {
 protected:
  // A handler while it runs: what a stream's owner holds to abort it.
  struct Running {
    asio::any_io_executor ex;
    ResponseWriter* w = nullptr;
  };

  void SetUp() override {
    Router r;
    // Writes kPayload bytes in one Write and flushes them.
    r.Handle("/big", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      // Bound to a local first: GCC 12 destroys a temporary made inside a co_await expression twice.
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      running_.set_value(Running{ex, &w});
      const std::string payload(kPayload, 'x');
      auto st = co_await w.Write(payload);
      if (st) st = co_await w.Flush();
      result_.set_value(st ? "written" : st.error().Message());
    });
    // Sends "started\n", then waits (through cancellation too) until told to write more.
    r.Handle("/idle", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await w.Write("started\n");
      co_await w.Flush();
      // Bound to a local first: GCC 12 destroys a temporary made inside a co_await expression twice.
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      running_.set_value(Running{ex, &w});
      co_await go_->async_receive(asio::as_tuple(asio::use_awaitable));
      const bool gone = req.ClientGone();
      auto wrote = co_await w.Write("more");
      auto flushed = co_await w.Flush();
      result_.set_value(std::string(gone ? "gone; " : "here; ") + (wrote ? "written" : wrote.error().Message()) +
                        "; " + (flushed ? "flushed" : flushed.error().Message()));
    });
    r.Handle("/hello", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      co_await Reply(w, 200, "text/plain", "hello");
    });
    handler_ = r.ToHandler();
  }
  void TearDown() override { Stop(); }

  // A fresh server for one case, and a fresh handler outcome.
  void Start() {
    running_ = {};
    result_ = {};
    go_ = std::make_unique<Gate>(io_.io(), 1);
    auto s = Server::Listen(io_.ex(), ServerOptions{}, handler_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = *s;
    server_->Start();
  }
  void Stop() {
    if (server_) io_.Run(server_->Shutdown(1s));
    server_.reset();
  }

  // Waits for the handler to publish itself; then aborts it from outside, on its executor, and
  // (when `wake`) lets it go on.
  void AbortFromOutside(bool wake) {
    auto f = running_.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    Running r = f.get();
    asio::post(r.ex, [this, w = r.w, wake] {
      w->Abort();
      if (wake) go_->try_send(boost::system::error_code{}, 0);
    });
  }
  std::string Result() {
    auto f = result_.get_future();
    if (f.wait_for(60s) != std::future_status::ready) return "handler did not finish";
    return f.get();
  }

  IoThreads io_;
  Handler handler_;
  std::shared_ptr<Server> server_;
  std::promise<Running> running_;
  std::promise<std::string> result_;
  std::unique_ptr<Gate> go_;  // lets "/idle" go on; one per case (a wake its handler missed stays in it)
};

enum class Wire { kHttp1, kHttp2, kHttp2FullSocket };

struct Case {
  std::string name;
  Wire wire;
};

const Case kCases[] = {
    {"HTTP/1.1", Wire::kHttp1},
    // Held back by the stream's window: the connection's socket stays free for the reset.
    {"HTTP/2", Wire::kHttp2},
    // Windows wide open: the socket fills, so the reset waits behind what it holds.
    {"HTTP/2 with the socket full", Wire::kHttp2FullSocket},
};

TEST_F(AbortTest, FailsTheWriteUnderWayAndClosesTheTransport) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Start();
    if (c.wire == Wire::kHttp1) {
      RawConn conn(server_->Port());
      conn.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");  // and reads nothing
      // Bytes arrived while the Write cannot have finished: it is under way.
      ASSERT_TRUE(testing::Eventually([&] { return Unread(conn.Fd()) >= 64 * 1024; }));
      AbortFromOutside(false);
      EXPECT_EQ(Result(), "response aborted by the server");
      // The connection closes after what the socket held: a chunked body that never ends.
      const std::string got = conn.ReadToEof();
      EXPECT_TRUE(conn.PeerClosed());
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
      EXPECT_LT(got.size(), kPayload);
      EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n"));
    } else {
      H2Client client(server_->Port(), c.wire == Wire::kHttp2FullSocket ? 1 << 30 : 0);
      const auto id = client.Submit("GET", "/big");
      ASSERT_TRUE(client.RunUntil([] { return true; }));  // sends the request, then reads nothing
      // With its windows wide open, more than the default window lets through: then what holds the
      // server back is the socket.
      const int arrived = c.wire == Wire::kHttp2FullSocket ? 96 * 1024 : 60 * 1024;
      ASSERT_TRUE(testing::Eventually([&] { return Unread(client.Raw().Fd()) >= arrived; }));
      AbortFromOutside(false);
      EXPECT_EQ(Result(), "response aborted by the server");
      ASSERT_TRUE(client.RunUntilClosed(id));
      EXPECT_TRUE(client.Result(id).reset);
      EXPECT_EQ(client.Result(id).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_LT(client.Result(id).body.size(), kPayload);
      // The connection serves on.
      const auto next = client.Submit("GET", "/hello");
      ASSERT_TRUE(client.RunUntilClosed(next));
      EXPECT_EQ(client.Result(next).status, 200);
      EXPECT_EQ(client.Result(next).body, "hello");
    }
    Stop();
  }
}

TEST_F(AbortTest, FailsEveryWriteAfterAnAbortBetweenWrites) {
  for (const Case& c : kCases) {
    if (c.wire == Wire::kHttp2FullSocket) continue;  // nothing fills the socket here
    SCOPED_TRACE(c.name);
    Start();
    const std::string expected =
        "gone; response aborted by the server; response aborted by the server";
    if (c.wire == Wire::kHttp1) {
      RawConn conn(server_->Port());
      conn.Send("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n");
      conn.ReadUntil("started\n");
      AbortFromOutside(true);
      EXPECT_EQ(Result(), expected);
      const std::string rest = conn.ReadToEof();
      EXPECT_TRUE(conn.PeerClosed());
      EXPECT_EQ(rest.find("more"), std::string::npos) << rest;
    } else {
      H2Client client(server_->Port());
      const auto id = client.Submit("GET", "/idle");
      ASSERT_TRUE(client.RunUntil([&] { return client.Result(id).body == "started\n"; }));
      AbortFromOutside(true);
      EXPECT_EQ(Result(), expected);
      ASSERT_TRUE(client.RunUntilClosed(id));
      EXPECT_EQ(client.Result(id).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_EQ(client.Result(id).body, "started\n");
      const auto next = client.Submit("GET", "/hello");
      ASSERT_TRUE(client.RunUntilClosed(next));
      EXPECT_EQ(client.Result(next).body, "hello");
    }
    Stop();
  }
}

}  // namespace
}  // namespace torvane::net
