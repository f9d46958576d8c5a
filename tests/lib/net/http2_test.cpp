// HTTP/2 with prior knowledge against the server, driven by an nghttp2 client session over a
// blocking socket.
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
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
using testing::StreamResult;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    r.Handle("/hello", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      w.Header().Set("Content-Type", "text/plain");
      co_await w.Write(req.protocol + " " + (w.IsHttp2() ? "h2" : "h1") + " " + req.method + " " + req.path + " " +
                       req.QueryValue("q") + " " + std::string(req.headers.Get("x-custom")));
    });
    r.Handle("/echo", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      co_await Reply(w, 200, "application/octet-stream", req.body);
    });
    r.Handle("/grpc", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      w.Header().Set("Content-Type", "application/grpc");
      for (int i = 0; i < 3; ++i) {
        co_await w.Write("msg" + std::to_string(i));
        co_await w.Flush();
      }
      w.Trailer().Set("grpc-status", "0");
      w.Trailer().Set("grpc-message", "fine");
    });
    r.Handle("/trailers-only", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      w.Header().Set("Content-Type", "application/grpc");
      w.Trailer().Set("grpc-status", "5");
      co_return;
    });
    r.Handle("/big", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      std::string block(100 * 1024, 'b');
      for (int i = 0; i < 30; ++i) {
        block[0] = static_cast<char>('A' + i);
        co_await w.Write(block);
      }
    });
    r.Handle("/together", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      // Each of the three requests waits until all three handlers run at the same time.
      if (++waiting_ == 3) {
        for (int i = 0; i < 3; ++i) together_.try_send(boost::system::error_code{}, i);
      }
      co_await together_.async_receive(asio::use_awaitable);
      co_await Reply(w, 200, "text/plain", "together");
    });
    r.Handle("/forever", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      try {
        co_await w.Write("x");
        co_await w.Flush();
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        // the reset cancels the wait, or the next co_await when it comes first
      }
      gone_.set_value(req.ClientGone());
    });
    r.Handle("/gate", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      entered_ = true;
      co_await together_.async_receive(asio::use_awaitable);
      co_await Reply(w, 200, "text/plain", "after gate");
    });
    r.Handle("/deadline", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      w.SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
      co_await w.Write(std::string(1 << 20, 'd'));
      auto st = co_await w.Flush();
      deadline_result_.set_value(st ? "flushed" : st.error().Message());
    });
    r.Handle("/open", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      co_await Reply(w, 200, "text/plain", req.method + " body=" + std::to_string(req.body.size()));
    });
    r.Handle("/hold", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      ++holding_;
      co_await held_.async_receive(asio::use_awaitable);
      co_await Reply(w, 200, "text/plain", "held");
    });
    r.Handle("/throw", [](Request&, ResponseWriter&) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
    r.Handle("/unread", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      co_await w.Write(std::string(1 << 20, 'u'));  // no deadline of the handler's
      auto st = co_await w.Flush();
      deadline_result_.set_value(st ? "flushed" : st.error().Message());
    });
    handler_ = r.ToHandler();
    server_options_.max_body_bytes = 512 * 1024;
    server_options_.max_header_bytes = 16 * 1024;
    Restart(server_options_);
  }
  void TearDown() override { io_.Run(server_->Shutdown(1s)); }

  // Replaces the server with one under `o`.
  void Restart(const ServerOptions& o) {
    if (server_) io_.Run(server_->Shutdown(1s));
    auto s = Server::Listen(io_.ex(), o, handler_);
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    server_->Start();
  }

  IoThreads io_;
  Handler handler_;
  ServerOptions server_options_;
  std::shared_ptr<Server> server_;
  std::atomic<int> waiting_{0};
  std::atomic<bool> entered_{false};
  Gate together_{io_.io(), 3};
  std::promise<bool> gone_;
  std::promise<std::string> deadline_result_;
  std::atomic<int> holding_{0};  // "/hold" handlers started
  Gate held_{io_.io(), 16};      // lets "/hold" handlers answer
};

TEST_F(Http2Test, ServesRequestsThroughTheSameHandlers) {
  H2Client c(server_->Port());
  Headers h;
  h.Add("x-custom", "v");
  auto id = c.Submit("GET", "/hello?q=a%20b", "", h);
  ASSERT_TRUE(c.RunUntilClosed(id));
  auto& r = c.Result(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("content-type"), "text/plain");
  EXPECT_EQ(r.body, "HTTP/2.0 h2 GET /hello a b v");

  auto missing = c.Submit("GET", "/nope");
  ASSERT_TRUE(c.RunUntilClosed(missing));
  EXPECT_EQ(c.Result(missing).status, 404);
  EXPECT_EQ(c.Result(missing).body, "404 page not found\n");
}

TEST_F(Http2Test, ReadsBodiesAndCapsThem) {
  H2Client c(server_->Port());
  std::string body(300 * 1024, 'q');
  auto ok = c.Submit("POST", "/echo", body);
  auto big = c.Submit("POST", "/echo", std::string(600 * 1024, 'z'));
  ASSERT_TRUE(c.RunUntil([&] { return c.Result(ok).closed && c.Result(big).closed; }));
  EXPECT_EQ(c.Result(ok).status, 200);
  EXPECT_EQ(c.Result(ok).body, body);
  EXPECT_EQ(c.Result(big).status, 413);
}

TEST_F(Http2Test, ResetsStreamsWithOversizedHeaders) {
  H2Client c(server_->Port());
  Headers big;
  big.Add("x-big", std::string(server_options_.max_header_bytes, 'h'));
  auto refused = c.Submit("GET", "/hello", "", big);
  ASSERT_TRUE(c.RunUntilClosed(refused));
  EXPECT_EQ(c.Result(refused).status, 0);
  EXPECT_NE(c.Result(refused).error_code, 0u);
  auto fine = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.RunUntilClosed(fine));
  EXPECT_EQ(c.Result(fine).status, 200);
}

TEST_F(Http2Test, StreamsFlushedMessagesThenTrailers) {
  H2Client c(server_->Port());
  auto id = c.Submit("POST", "/grpc", "req");
  ASSERT_TRUE(c.RunUntilClosed(id));
  auto& r = c.Result(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.error_code, 0u);
  EXPECT_EQ(r.body, "msg0msg1msg2");
  EXPECT_EQ(r.trailers.Get("grpc-status"), "0");
  EXPECT_EQ(r.trailers.Get("grpc-message"), "fine");

  auto only = c.Submit("POST", "/trailers-only", "req");
  ASSERT_TRUE(c.RunUntilClosed(only));
  EXPECT_EQ(c.Result(only).body, "");
  EXPECT_EQ(c.Result(only).trailers.Get("grpc-status"), "5");
}

TEST_F(Http2Test, RespectsFlowControlOnLargeBodies) {
  H2Client c(server_->Port());  // the client's default stream window is 64 KiB
  auto id = c.Submit("GET", "/big");
  ASSERT_TRUE(c.RunUntilClosed(id));
  auto& body = c.Result(id).body;
  ASSERT_EQ(body.size(), 30u * 100 * 1024);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(body[static_cast<std::size_t>(i) * 100 * 1024], 'A' + i);
}

TEST_F(Http2Test, RunsStreamsOfOneConnectionConcurrently) {
  H2Client c(server_->Port());
  std::int32_t ids[3];
  for (auto& id : ids) id = c.Submit("GET", "/together");
  ASSERT_TRUE(c.RunUntil([&] { return c.Result(ids[0]).closed && c.Result(ids[1]).closed && c.Result(ids[2]).closed; }));
  for (auto id : ids) EXPECT_EQ(c.Result(id).body, "together");
}

TEST_F(Http2Test, StreamResetReachesTheHandlerAsClientGone) {
  H2Client c(server_->Port());
  auto id = c.Submit("GET", "/forever");
  ASSERT_TRUE(c.RunUntil([&] { return c.Result(id).body == "x"; }));
  c.Reset(id);
  ASSERT_TRUE(c.RunUntil([] { return true; }));
  auto f = gone_.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The connection goes on serving other streams.
  auto next = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.RunUntilClosed(next));
  EXPECT_EQ(c.Result(next).status, 200);
}

TEST_F(Http2Test, FailsFlushesThatThePeerDoesNotReadInTime) {
  H2Client c(server_->Port());
  auto id = c.Submit("GET", "/deadline");
  ASSERT_TRUE(c.RunUntil([] { return true; }));  // sends the request, then reads nothing
  auto f = deadline_result_.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "write deadline exceeded");
  ASSERT_TRUE(c.RunUntilClosed(id));
  EXPECT_EQ(c.Result(id).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
}

TEST_F(Http2Test, FailsFlushesWithoutADeadlineWhenThePeerTakesNothing) {
  ServerOptions o = server_options_;
  o.write_timeout = 300ms;
  Restart(o);
  H2Client c(server_->Port());  // its stream window (64 KiB) is never opened further
  c.Submit("GET", "/unread");
  ASSERT_TRUE(c.RunUntil([] { return true; }));
  auto f = deadline_result_.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "write deadline exceeded");
}

TEST_F(Http2Test, RefusesStreamsBeyondTheConnectionsHeaderBudget) {
  ServerOptions o = server_options_;
  o.h2_max_conn_header_bytes = 64 * 1024;
  Restart(o);
  // One 1 KiB entry in the server's HPACK table; then streams whose header blocks refer to it 14
  // times (2 bytes per reference on the wire, about 14.7 KB decoded, under the stream cap of 16 KiB),
  // none of them ended.
  testing::RawConn c(server_->Port());
  std::string out = testing::H2Start() +
                    testing::H2Frame(testing::kFrameHeaders, testing::kFlagEndHeaders, 1,
                                     testing::kHpackGetRoot + testing::HpackIndexedLiteral("x-big", std::string(1000, 'a')));
  for (std::uint32_t id = 3; id <= 65; id += 2) {
    out += testing::H2Frame(testing::kFrameHeaders, testing::kFlagEndHeaders, id,
                            testing::kHpackGetRoot + std::string(14, '\xbe'));
  }
  c.Send(out);
  // Streams 1 to 9 fit the connection's 64 KiB; 11 to 65 are refused, and nothing else is reset.
  std::map<std::uint32_t, std::uint32_t> resets;
  ASSERT_TRUE(testing::ReadH2Frames(c, [&](const testing::H2FrameIn& f) {
    if (f.type == testing::kFrameRstStream) resets[f.stream] = f.ErrorCode();
    return f.type == testing::kFrameGoaway || resets.size() == 28;
  }));
  ASSERT_EQ(resets.size(), 28u);
  for (const auto& [id, code] : resets) {
    EXPECT_GE(id, 11u);
    EXPECT_EQ(code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM)) << id;
  }
  EXPECT_LE(server_->BufferedBytes(), 64u * 1024);
}

TEST_F(Http2Test, HoldsBackBodiesBeyondTheConnectionsBudgetByFlowControl) {
  ServerOptions o = server_options_;
  o.h2_max_conn_body_bytes = 256 * 1024;
  Restart(o);
  H2Client c(server_->Port());
  // Eight uploads of 480 KiB that never end: 3.75 MiB offered. The oldest may complete its body; the
  // others get their first stream window (256 KiB) and no more once the connection holds 256 KiB.
  const std::size_t body = 480 * 1024;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(c.Submit("POST", "/echo", std::string(body, 'b'), {}, false));
  ASSERT_TRUE(c.RunUntilFor(60s, [&] { return c.Uploaded(ids[0]) == body; }));
  ASSERT_TRUE(c.RunFor(300ms));  // time for the others to go past their windows, were they not held back
  std::size_t total = 0;
  for (auto id : ids) total += c.Uploaded(id);
  EXPECT_EQ(c.Uploaded(ids[0]), body);
  EXPECT_LE(total, body + 7 * 256 * 1024) << "the peer was not held back";
  EXPECT_LE(server_->BufferedBytes(), total + 8 * 1024);  // the bodies and the header lists
  // Flow control held the others back rather than dropping them: once the oldest leaves, the next
  // goes on.
  const std::size_t second = c.Uploaded(ids[1]);
  EXPECT_LT(second, body);
  c.Reset(ids[0]);
  EXPECT_TRUE(c.RunUntilFor(60s, [&] { return c.Uploaded(ids[1]) == body; }));
}

TEST_F(Http2Test, EndsRequestsAndHeaderBlocksThatDoNotCompleteInTime) {
  ServerOptions o = server_options_;
  o.header_timeout = 200ms;
  o.body_timeout = 200ms;
  Restart(o);
  {
    // A request whose stream never ends is reset; the connection goes on serving.
    testing::RawConn c(server_->Port());
    c.Send(testing::H2Start() + testing::H2Frame(testing::kFrameHeaders, testing::kFlagEndHeaders, 1, testing::kHpackGetRoot));
    std::uint32_t code = 0;
    ASSERT_TRUE(testing::ReadH2Frames(c, [&](const testing::H2FrameIn& f) {
      if (f.type == testing::kFrameRstStream && f.stream == 1) code = f.ErrorCode();
      return f.type == testing::kFrameRstStream || f.type == testing::kFrameGoaway;
    }));
    EXPECT_EQ(code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    c.Send(testing::H2Frame(testing::kFrameHeaders, testing::kFlagEndHeaders | testing::kFlagEndStream, 3,
                            testing::kHpackGetRoot));
    EXPECT_TRUE(testing::ReadH2Frames(c, [&](const testing::H2FrameIn& f) {
      return f.type == testing::kFrameHeaders && f.stream == 3;
    }));
  }
  {
    // A header block that never ends stalls the connection's header decoder: the connection ends.
    testing::RawConn c(server_->Port());
    c.Send(testing::H2Start() + testing::H2Frame(testing::kFrameHeaders, testing::kFlagEndStream, 1, testing::kHpackGetRoot));
    bool goaway = false;
    testing::ReadH2Frames(c, [&](const testing::H2FrameIn& f) {
      goaway = goaway || f.type == testing::kFrameGoaway;
      return false;
    });
    EXPECT_TRUE(goaway);
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST_F(Http2Test, AnswersHandlerExceptionsWith500) {
  H2Client c(server_->Port());
  auto id = c.Submit("GET", "/throw");
  ASSERT_TRUE(c.RunUntilClosed(id));
  EXPECT_EQ(c.Result(id).status, 500);
}

TEST_F(Http2Test, DrainSendsGoawayAndEndsTheConnection) {
  H2Client c(server_->Port());
  auto id = c.Submit("GET", "/hello");
  ASSERT_TRUE(c.RunUntilClosed(id));
  EXPECT_TRUE(io_.Run(server_->Shutdown(5s)));
  EXPECT_FALSE(c.RunUntil([] { return false; }));  // GOAWAY, then the server closes
  EXPECT_TRUE(c.GoawayReceived());
}

TEST_F(Http2Test, DrainLetsStreamsInFlightFinish) {
  H2Client c(server_->Port());
  auto id = c.Submit("GET", "/gate");
  ASSERT_TRUE(c.RunUntil([&] { return entered_.load(); }));
  auto drained = asio::co_spawn(io_.io(), server_->Shutdown(20s), asio::use_future);
  ASSERT_TRUE(c.RunUntil([&] { return c.GoawayReceived(); }));
  together_.try_send(boost::system::error_code{}, 0);
  ASSERT_TRUE(c.RunUntilClosed(id));
  EXPECT_EQ(c.Result(id).status, 200);
  EXPECT_EQ(c.Result(id).body, "after gate");
  EXPECT_FALSE(c.RunUntil([] { return false; }));
  EXPECT_TRUE(drained.get());
}

// Streams that fail the head check are answered from their headers, and streams that it serves from
// their headers get the handler's answer; none of their DATA is held, and a client still sending is
// told to stop. The connection goes on serving.
TEST_F(Http2Test, HeadCheckAnswersBeforeTheBodyIsReadOrHeld) {
  ServerOptions o = server_options_;
  o.max_buffered_bytes = 1 << 20;
  o.head_check = testing::NeedsToken;
  Restart(o);
  H2Client c(server_->Port());
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string seen;  // the refusal's X-Seen
  } const cases[] = {
      {"POST", "/echo?q=1", 401, "no token\n", "POST /echo 1 body=0"},
      {"POST", "/open?q=2", 200, "POST body=0", ""},
      {"POST", "/echo?q=3", 401, "no token\n", "POST /echo 3 body=0"},
      {"POST", "/open?q=4", 200, "POST body=0", ""},
      {"POST", "/echo?q=5", 401, "no token\n", "POST /echo 5 body=0"},
      {"POST", "/open?q=6", 200, "POST body=0", ""},
      {"GET", "/hello?q=g", 401, "no token\n", "GET /hello g body=0"},
      {"GET", "/open", 200, "GET body=0", ""},
  };
  // The POSTs are uploads that never end and stall at the stream's window (256 KiB), more than the
  // budget together: each is reset once its client can send no more.
  std::vector<std::int32_t> ids;
  for (const Case& k : cases) ids.push_back(c.Submit(k.method, k.target, std::string(300 << 10, 'u'), {}, false));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    ASSERT_TRUE(c.RunUntilClosed(ids[i]));
    const StreamResult& r = c.Result(ids[i]);
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_EQ(r.body, cases[i].body);
    EXPECT_EQ(r.headers.Get("x-seen"), cases[i].seen);
    EXPECT_EQ(r.error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  }
  EXPECT_EQ(server_->BufferedBytes(), 0u);
  Headers token;
  token.Set("x-token", "yes");
  auto ok = c.Submit("POST", "/echo", std::string(300 << 10, 'b'), token);
  ASSERT_TRUE(c.RunUntilClosed(ok));
  EXPECT_EQ(c.Result(ok).status, 200);
  EXPECT_EQ(c.Result(ok).body.size(), 300u << 10);
  EXPECT_TRUE(testing::Eventually([&] { return server_->BufferedBytes() == 0; }));
}

// A request refused from its head whose client ends it after the answer (a gRPC call sends its
// message and end of stream after its headers) gets the whole answer and no reset: a client may
// drop what it has not read yet when its stream is reset. Uploads that do not end are reset once
// body_timeout runs out, or when the server drains.
TEST_F(Http2Test, HeadAnswerWaitsForTheRequestToEndInsteadOfResetting) {
  ServerOptions o = server_options_;
  o.head_check = testing::NeedsToken;
  o.body_timeout = 10min;  // however slow the client is to end its request
  Restart(o);
  {
    H2Client c(server_->Port());
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      const bool open = i % 4 == 3;  // served from its head by a handler
      auto id = c.Submit("POST", open ? "/open" : "/echo", std::string("\0\0\0\0\0", 5), {}, false);
      ASSERT_TRUE(c.RunUntil([&] { return c.Result(id).status != 0 || c.Result(id).closed; }));
      c.EndBody(id);
      ASSERT_TRUE(c.RunUntilClosed(id));
      const StreamResult& r = c.Result(id);
      EXPECT_EQ(r.status, open ? 200 : 401);
      EXPECT_EQ(r.body, open ? "POST body=0" : "no token\n");
      EXPECT_FALSE(r.reset);
      EXPECT_EQ(r.error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    }
  }

  struct Case {
    std::string name;
    std::chrono::milliseconds body_timeout;
    bool drain;
  } const cases[] = {{"body_timeout", 1s, false}, {"drain", 10min, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    o.body_timeout = k.body_timeout;
    Restart(o);
    H2Client c(server_->Port());
    auto id = c.Submit("POST", "/echo", "partial", {}, false);
    ASSERT_TRUE(c.RunUntil([&] { return c.Result(id).status != 0 || c.Result(id).closed; }));
    std::future<bool> drained;
    if (k.drain) drained = asio::co_spawn(io_.io(), server_->Shutdown(60s), asio::use_future);
    ASSERT_TRUE(c.RunUntilFor(60s, [&] { return c.Result(id).closed; }));
    EXPECT_EQ(c.Result(id).status, 401);
    EXPECT_TRUE(c.Result(id).reset);
    EXPECT_EQ(c.Result(id).error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    if (k.drain) {
      EXPECT_TRUE(drained.get());
    }
  }
}

// Near the cap, an HTTP/2 connection without an open stream is one that idles: the oldest is sent
// away (GOAWAY) so that a new caller is served, and the others stay.
TEST_F(Http2Test, IdleConnectionsMakeRoomNearTheCapOldestFirst) {
  ServerOptions o = server_options_;
  o.max_connections = 2;
  Restart(o);
  H2Client oldest(server_->Port());
  auto a = oldest.Submit("GET", "/hello");
  ASSERT_TRUE(oldest.RunUntilClosed(a));
  ASSERT_TRUE(testing::Eventually([&] { return server_->IdleConnections() == 1; }));
  H2Client second(server_->Port());
  auto b = second.Submit("GET", "/hello");
  ASSERT_TRUE(second.RunUntilClosed(b));
  ASSERT_TRUE(testing::Eventually([&] { return server_->IdleConnections() == 2; }));
  H2Client fresh(server_->Port());
  auto f = fresh.Submit("GET", "/hello");
  ASSERT_TRUE(fresh.RunUntilClosed(f));
  EXPECT_EQ(fresh.Result(f).status, 200);
  EXPECT_FALSE(oldest.RunUntil([] { return false; }));  // GOAWAY, then the server closes
  EXPECT_TRUE(oldest.GoawayReceived());
  auto again = second.Submit("GET", "/hello");
  ASSERT_TRUE(second.RunUntilClosed(again));
  EXPECT_EQ(second.Result(again).status, 200);
  EXPECT_FALSE(second.GoawayReceived());
}

// Near the cap, an HTTP/2 connection on which no handler runs makes room like an idle one, whatever
// its streams are at: a request whose body never ends, or a header block that never ends. The one
// that has waited longest goes first (GOAWAY, its streams refused); a connection whose handler runs is
// never taken, and once only such connections are left the excess gets 503.
TEST_F(Http2Test, ConnectionsWithoutARunningHandlerMakeRoomAtTheCapOldestFirst) {
  ServerOptions o = server_options_;
  o.max_connections = 3;
  o.header_timeout = o.body_timeout = 10min;
  Restart(o);
  std::vector<std::unique_ptr<H2Client>> held;
  std::vector<std::int32_t> held_ids;
  auto add_held = [&] {
    const int before = holding_;
    held.push_back(std::make_unique<H2Client>(server_->Port()));
    held_ids.push_back(held.back()->Submit("GET", "/hold"));
    return held.back()->RunUntilFor(60s, [&] { return holding_ == before + 1; });
  };
  ASSERT_TRUE(add_held());  // the oldest connection of all
  H2Client body(server_->Port());
  const std::int32_t body_id = body.Submit("POST", "/echo", std::string(64 << 10, 'u'), {}, false);
  ASSERT_TRUE(body.RunFor(50ms));
  ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 2; }));
  testing::RawConn header_block(server_->Port());
  header_block.Send(testing::H2Start() + testing::H2Frame(testing::kFrameHeaders, 0, 1, testing::kHpackGetRoot));
  ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 3; }));
  const std::function<void()> taken[] = {
      [&] {
        SCOPED_TRACE("a body that never ends");
        ASSERT_TRUE(body.RunUntilFor(60s, [&] { return body.Result(body_id).closed && body.GoawayReceived(); }));
        EXPECT_EQ(body.Result(body_id).error_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
        EXPECT_EQ(body.Result(body_id).status, 0);
      },
      [&] {
        SCOPED_TRACE("a header block that never ends");
        EXPECT_TRUE(header_block.PeerClosed());
      },
  };
  for (const auto& check_taken : taken) {
    {
      H2Client fresh(server_->Port());
      const std::int32_t id = fresh.Submit("GET", "/hello");
      ASSERT_TRUE(fresh.RunUntilClosed(id));
      EXPECT_EQ(fresh.Result(id).status, 200);
    }
    check_taken();
    ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 2; }));
    // A running handler takes the place: the cap is reached again.
    ASSERT_TRUE(add_held());
    ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 3; }));
  }
  testing::RawConn extra(server_->Port());
  extra.Send(testing::H2Start());
  std::string got = extra.ReadToEof();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  // The handlers taken for nothing run to their answers.
  for (std::size_t i = 0; i < held.size(); ++i) held_.try_send(boost::system::error_code{}, 0);
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->RunUntilClosed(held_ids[i]));
    EXPECT_EQ(held[i]->Result(held_ids[i]).status, 200);
  }
}

}  // namespace
}  // namespace torvane::net
