#include "lib/net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/net/client.h"
#include "lib/net/sse.h"
#include "lib/net/static_files.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::net {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;
using testing::RawConn;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// A running server with a client, torn down in order.
class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h, ServerOptions o = {}) {
    auto s = Server::Listen(io_.ex(), o, std::move(h));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = *s;
    server_->Start();
    auto c = Client::New(io_.ex());
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }
  void TearDown() override {
    if (server_) io_.Run(server_->Shutdown(1s));
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }
  ClientResponse Get(std::string_view path, std::string method = "GET", std::string body = "") {
    auto r = io_.Run(client_->Do({.method = method, .url = Url(path), .body = body, .timeout = 60s}));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(ClientResponse{});
  }

  // A handler for "/hold" requests: each waits until `held_` lets it go, then answers "held"; other
  // paths answer "done" and the path at once.
  Handler Holding() {
    return [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      if (req.path == "/hold") {
        ++holding_;
        co_await held_.async_receive(asio::use_awaitable);
        co_await Reply(w, 200, "text/plain", "held");
        co_return;
      }
      co_await Reply(w, 200, "text/plain", "done " + req.path);
    };
  }
  // Opens a connection whose "/hold" request's handler runs until released; false when it did not
  // start within the limit.
  bool AddHeld(std::vector<std::unique_ptr<RawConn>>& held) {
    const int before = holding_;
    held.push_back(std::make_unique<RawConn>(server_->Port()));
    held.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return testing::Eventually([&] { return holding_ == before + 1; });
  }
  void Release(int n) {
    for (int i = 0; i < n; ++i) held_.try_send(boost::system::error_code{}, 0);
  }

  IoThreads io_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Client> client_;
  std::atomic<int> holding_{0};
  Gate held_{io_.io(), 16};
};

Handler Text(std::string body) {
  return [body](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await Reply(w, 200, "text/plain", body);
  };
}

TEST_F(ServerTest, RoutesByExactPathThenLongestPrefix) {
  Router r;
  r.Handle("/api/pf", Text("exact pf"));
  r.HandlePrefix("/api/pf/", Text("prefix pf"));
  r.HandlePrefix("/api/", Text("prefix api"));
  r.HandlePrefix("/api/pf/deep/", Text("prefix deep"));
  r.Handle("/api/pf/deep/fixed", Text("exact deep"));
  Start(r.ToHandler());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/pf", 200, "exact pf"},
      {"/api/pf/abc", 200, "prefix pf"},
      {"/api/pf/", 200, "prefix pf"},
      {"/api/pf/deep/x", 200, "prefix deep"},
      {"/api/pf/deep/fixed", 200, "exact deep"},
      {"/api/other", 200, "prefix api"},
      {"/api/pf%2Fabc", 200, "prefix pf"},  // matched on the decoded path
      {"/api", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/api/pf?x=1", 200, "exact pf"},
  };
  for (const auto& c : cases) {
    auto resp = Get(c.path);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

TEST_F(ServerTest, MiddlewareRunsFirstListedOutermost) {
  auto mark = [](std::string name) -> Middleware {
    return [name](Handler next) -> Handler {
      return [name, next](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        w.Header().Add("X-Trace", "in " + name);
        if (req.QueryValue("stop") == name) {
          co_await Reply(w, 403, "text/plain", "stopped by " + name);
          co_return;
        }
        co_await next(req, w);
      };
    };
  };
  Handler inner = [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Add("X-Trace", "handler");
    co_await Reply(w, 200, "text/plain", "ok");
  };
  Start(Chain(inner, {mark("outer"), mark("inner")}));

  auto all = Get("/");
  EXPECT_EQ(all.status, 200);
  auto trace = all.headers.Values("X-Trace");
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0], "in outer");
  EXPECT_EQ(trace[1], "in inner");
  EXPECT_EQ(trace[2], "handler");

  auto stopped = Get("/?stop=outer");
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, "stopped by outer");
  EXPECT_EQ(stopped.headers.Values("X-Trace").size(), 1u);
}

TEST_F(ServerTest, ExposesRequestFields) {
  Start([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::string out = req.method + "|" + req.path + "|" + req.raw_path + "|" + req.query + "|" +
                      req.QueryValue("a") + "|" + req.QueryValue("b") + "|" + std::string(req.headers.Get("x-one")) +
                      "|" + req.body + "|" + req.protocol + "|" + (req.remote_addr.starts_with("127.0.0.1:") ? "lo" : "?");
    co_await Reply(w, 200, "text/plain", out);
  });
  RawConn c(server_->Port());
  // The body, sent with the headers, holds bare line feeds: only the header block must not.
  c.Send("POST /p%20q?a=x+y%21&b=&a=2 HTTP/1.1\r\nHost: h\r\nX-One: v1\r\nContent-Length: 6\r\nConnection: close\r\n\r\nb\nod\ny");
  std::string resp = c.ReadToEof();
  EXPECT_NE(resp.find("\r\n\r\nPOST|/p q|/p%20q|a=x+y%21&b=&a=2|x y!||v1|b\nod\ny|HTTP/1.1|lo"), std::string::npos) << resp;
}

TEST_F(ServerTest, CapsRequestBodies) {
  ServerOptions o;
  o.max_body_bytes = 16;
  Start([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await Reply(w, 200, "text/plain", "got " + std::to_string(req.body.size()));
  }, o);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"within cap", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "HTTP/1.1 200 OK"},
      {"declared too long", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked too long",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunked within cap", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->Port());
    conn.Send(c.request);
    std::string head = conn.ReadUntil("\r\n");
    EXPECT_TRUE(head.starts_with(c.status_line)) << c.name << ": " << head;
  }
}

TEST_F(ServerTest, CapsHeaderBlocks) {
  ServerOptions o;
  o.max_header_bytes = 512;
  Start(Text("ok"), o);
  RawConn conn(server_->Port());
  conn.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(conn.ReadUntil("\r\n").starts_with("HTTP/1.1 431 ")) ;
}

TEST_F(ServerTest, RejectsMalformedRequests) {
  Start(Text("ok"));
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
      {"HTTP/2 preface cut short", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", "HTTP/1.1 400 "},
      // Answered at once, not left to the header time-out.
      {"bare LF ending the request line", "GET / HTTP/1.1\n", "HTTP/1.1 400 "},
      {"bare LF in a header line", "GET / HTTP/1.1\r\nHost: h\nX-A: b\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->Port());
    conn.Send(c.request);
    std::string all = conn.ReadToEof();
    EXPECT_TRUE(all.starts_with(c.status_line)) << c.name << ": " << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << c.name;
  }
}

TEST_F(ServerTest, KeepsConnectionsAliveAndSizesCompleteResponses) {
  Start([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await Reply(w, 200, "text/plain", "path " + req.path);
  });
  RawConn c(server_->Port());
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = c.ReadUntil("path /one");
  EXPECT_NE(first.find("Content-Length: 9\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  // Two pipelined requests on the same connection, the last one asking to close.
  c.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\nGET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string rest = c.ReadToEof();
  EXPECT_NE(rest.find("path /two"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("path /three")) << rest;
}

TEST_F(ServerTest, ClosesConnectionsWhoseDeclaredLengthWasNotWritten) {
  Start([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Length", "10");
    co_await w.Write(req.path == "/short" ? "12345" : "1234567890");
    co_await w.Flush();
  });
  struct Case {
    std::string path;
    bool reused;
  };
  for (const Case& c : {Case{"/exact", true}, Case{"/short", false}}) {
    RawConn conn(server_->Port());
    conn.Send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string head = conn.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    if (c.reused) {
      EXPECT_EQ(conn.ReadUntil("1234567890"), "1234567890");
      conn.Send("GET /exact HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(conn.ReadToEof().ends_with("1234567890"));
    } else {
      EXPECT_EQ(conn.ReadToEof(), "12345");
    }
  }
}

TEST_F(ServerTest, StreamsFlushedChunksOneByOne) {
  Gate gate(io_.io(), 4);
  Start([&gate](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    w.Trailer().Set("X-Done", "yes");
    for (int i = 0; i < 3; ++i) {
      co_await w.Write("part" + std::to_string(i) + ";");
      co_await w.Flush();
      // The next part only after the test has seen this one: proves each flush reached the client.
      co_await gate.async_receive(asio::use_awaitable);
    }
  });
  RawConn c(server_->Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  for (int i = 0; i < 3; ++i) {
    std::string chunk = c.ReadUntil(";\r\n");
    EXPECT_EQ(chunk, "6\r\npart" + std::to_string(i) + ";\r\n");
    gate.try_send(boost::system::error_code{}, i);
  }
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "0\r\nX-Done: yes\r\n\r\n");
}

// The body of a chunked message (trailers and the last chunk dropped); "" when the framing is broken.
std::string Dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return "";
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) return out;
    if (body.size() < eol + 2 + size + 2 || body.substr(eol + 2 + size, 2) != "\r\n") return "";
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
}

TEST_F(ServerTest, LargeWritesArriveInOrderInEveryFraming) {
  // Pieces around the buffer's size, some large enough to go out without being buffered, between
  // small ones that are.
  const std::vector<std::string> pieces = {std::string(10, 'a'), std::string(100000, 'b'), std::string(5, 'c'),
                                           std::string(32 * 1024, 'd'), std::string(32 * 1024 - 1, 'e'),
                                           std::string(3, 'f')};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  Start([&pieces, &whole](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/length") w.Header().Set("Content-Length", std::to_string(whole.size()));
    w.Trailer().Set("X-Done", "yes");
    for (const auto& p : pieces) co_await w.Write(p);
  });
  struct Case {
    std::string name;
    std::string request;
    bool chunked;
  };
  const Case cases[] = {
      {"chunked", "GET /chunked HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"declared length", "GET /length HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0", "GET /plain HTTP/1.0\r\nHost: h\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->Port());
    conn.Send(c.request);
    const std::string answer = conn.ReadToEof();
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string_view body = std::string_view(answer).substr(head_end + 4);
    if (c.chunked) {
      EXPECT_EQ(Dechunk(body), whole);
      EXPECT_TRUE(body.ends_with("0\r\nX-Done: yes\r\n\r\n"));
    } else {
      EXPECT_EQ(body, whole);
    }
  }
}

TEST_F(ServerTest, DetectsClientThatLeavesMidStream) {
  std::promise<std::string> seen;
  Start([&seen](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::string outcome = "timer fired";
    try {
      co_await w.Write("started\n");
      co_await w.Flush();
      asio::steady_timer long_wait(co_await asio::this_coro::executor, 1h);
      co_await long_wait.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // Cancellation lands either in the wait or, when it comes first, at the next co_await.
      outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
    seen.set_value(outcome + (req.ClientGone() ? " gone" : " here"));
  });
  for (bool reset : {false, true}) {
    seen = {};
    auto result = seen.get_future();
    RawConn c(server_->Port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    c.ReadUntil("started\n");
    if (reset) {
      c.Abort();
    } else {
      c.Close();
    }
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), "aborted gone") << "reset=" << reset;
  }
}

TEST_F(ServerTest, FailsWritesPastTheirDeadline) {
  std::promise<std::string> result;
  Start([&result](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    std::string block(256 * 1024, 'x');
    // The client never reads: the socket buffers fill and a write can no longer finish.
    for (int i = 0; i < 1000; ++i) {
      w.SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
      auto st = co_await w.Write(block);
      if (st) st = co_await w.Flush();
      if (!st) {
        result.set_value(st.error().Message());
        co_return;
      }
    }
    result.set_value("all written");
  });
  RawConn c(server_->Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "write deadline exceeded");
}

TEST_F(ServerTest, ClosesSlowHeadersAndIdleConnections) {
  ServerOptions o;
  o.header_timeout = 100ms;
  o.idle_timeout = 100ms;
  Start(Text("ok"), o);
  struct Case {
    std::string name;
    std::string send;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a header", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->Port());
    conn.Send(c.send);
    std::string all = conn.ReadToEof();  // returns at EOF; the safety time-out is 10 s
    EXPECT_TRUE(conn.PeerClosed()) << c.name;
    if (c.name == "idle after a request") {
      EXPECT_TRUE(all.ends_with("ok")) << all;
    }
  }
}

TEST_F(ServerTest, AnswersBodiesThatDoNotArriveInTimeWith408) {
  ServerOptions o;
  o.body_timeout = 200ms;
  Start(Text("ok"), o);
  struct Case {
    std::string name;
    std::string send;
    std::string before;  // what the server sends before the 408
  };
  const Case cases[] = {
      {"declared length never sent", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"chunked body never ended", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", ""},
      {"nothing after 100 Continue",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->Port());
    conn.Send(c.send);
    std::string all = conn.ReadToEof();
    EXPECT_TRUE(all.starts_with(c.before + "HTTP/1.1 408 ")) << c.name << ": " << all;
  }
}

TEST_F(ServerTest, FailsAnswersThatTheClientDoesNotRead) {
  ServerOptions o;
  o.write_timeout = 200ms;
  std::promise<std::string> result;
  Start(
      [&result](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        // A plain answer, no deadline of the handler's: far more than the socket buffers hold.
        auto st = co_await w.Write(std::string(16 << 20, 'x'));
        result.set_value(st ? "written" : st.error().Message());
      },
      o);
  RawConn c(server_->Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // and never reads
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "write deadline exceeded");
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 0; }));
}

// A client that takes 32 KiB every 128 ms (about 0.25 MB/s) through a small receive buffer, so that
// what lies on its way is the server's send buffer (4 MiB at most here): the kernel takes more of a
// write only once a third of that is free, over 5 s at this pace, against write timeouts of 2 s.
TEST_F(ServerTest, WriteTimeoutsCountWhatTheClientAcknowledges) {
  struct Case {
    std::string name;
    std::chrono::milliseconds server;  // ServerOptions::write_timeout
    std::chrono::milliseconds own;     // the handler's SetWriteTimeout; 0: none
    bool stops;                        // the client stops reading after its first MiB
    std::string want;
  };
  const Case cases[] = {
      {"the server's timeout, a client reading at a steady pace", 2s, 0ms, false, "written"},
      {"the handler's timeout, a client reading at a steady pace", 600s, 2s, false, "written"},
      {"the handler's timeout, a client that stops reading", 600s, 2s, true, "write deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_) io_.Run(server_->Shutdown(1s));
    std::promise<std::string> result;
    ServerOptions o;
    o.write_timeout = c.server;
    Start(
        [&result, own = c.own](Request&, ResponseWriter& w) -> asio::awaitable<void> {
          if (own > 0ms) w.SetWriteTimeout(own);
          const std::string block(256 << 10, 'x');
          base::Status st = base::Ok();
          for (int i = 0; st && i < 24; ++i) st = co_await w.Write(block);
          result.set_value(st ? "written" : st.error().Message());
        },
        o);
    RawConn conn(server_->Port());
    const int rcvbuf = 64 << 10;
    ::setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    conn.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::size_t taken = 0;
    char buf[32 << 10];
    for (const auto steady_until = std::chrono::steady_clock::now() + 8s;
         std::chrono::steady_clock::now() < steady_until && !(c.stops && taken >= (1u << 20));) {
      const ssize_t n = ::recv(conn.Fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(128ms);
    }
    auto f = result.get_future();
    if (!c.stops) conn.ReadToEof();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.want);
  }
}

TEST_F(ServerTest, AnswersConnectionsOverTheCapWith503AndLogsOnce) {
  testing::CapturedLog log;
  ServerOptions o;
  o.max_connections = 2;
  Start(Holding(), o);
  // Both places are taken by connections whose handlers run: neither can make room.
  std::vector<std::unique_ptr<RawConn>> held;
  ASSERT_TRUE(AddHeld(held));
  ASSERT_TRUE(AddHeld(held));
  for (int i = 0; i < 5; ++i) {
    RawConn extra(server_->Port());
    extra.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got = extra.ReadToEof();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  }
  // A place frees up: the next connection is served.
  Release(1);
  ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 1; }));
  RawConn next(server_->Port());
  next.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(next.ReadToEof().ends_with("\r\n\r\ndone /"));
  Release(1);
  std::string text = log.Text();
  std::size_t lines = 0;
  for (auto at = text.find("refusing connection"); at != std::string::npos; at = text.find("refusing connection", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
}

TEST_F(ServerTest, HoldsBodiesBackWhileTheServerBudgetIsSpent) {
  ServerOptions o;
  o.max_buffered_bytes = 1 << 20;
  Start(
      [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        co_await Reply(w, 200, "text/plain", std::to_string(req.body.size()));
      },
      o);
  // A waiting request has its headers read; its body comes later.
  RawConn waiting(server_->Port());
  waiting.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  // A slow upload holds more than the budget.
  RawConn hog(server_->Port());
  std::thread upload([&hog] {
    hog.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n" + std::string(2 << 20, 'u'));
  });
  ASSERT_TRUE(testing::Eventually([&] { return server_->BufferedBytes() >= (1u << 20); }));
  // The waiting body is not read while the budget is spent...
  waiting.Send("hello");
  pollfd p{waiting.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered while the budget was spent";
  // ... and is once the upload is gone and gives its bytes back.
  ::shutdown(hog.Fd(), SHUT_RDWR);
  upload.join();
  hog.Abort();
  EXPECT_TRUE(waiting.ReadToEof().ends_with("\r\n\r\n5"));
  EXPECT_TRUE(testing::Eventually([&] { return server_->BufferedBytes() == 0; }));
}


// Stalled uploads that fail the head check, or that it serves from their heads, hold nothing: none of
// their bodies is read into a request or counted, so the budget stays whole for a caller with the
// token. Each gets its answer and its connection closes.
TEST_F(ServerTest, HeadCheckAnswersBeforeTheBodyIsReadOrHeld) {
  ServerOptions o;
  o.max_buffered_bytes = 1 << 20;
  o.head_check = testing::NeedsToken;
  std::atomic<int> handled = 0;
  Start(
      [&handled](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
        ++handled;
        co_await Reply(w, 200, "text/plain", req.path + " body=" + std::to_string(req.body.size()));
      },
      o);
  struct Case {
    std::string path;
    std::string status_line;
    std::string ends;  // the answer's last bytes
  } const cases[] = {
      {"/upload", "HTTP/1.1 401 ", "no token\n"},   // refused
      {"/open", "HTTP/1.1 200 ", "/open body=0"},  // served by the handler
  };
  // Twenty uploads of 16 MiB, each stalling after 128 KiB: 2.5 MiB in all, more than the whole budget.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 20; ++i) {
    auto c = std::make_unique<RawConn>(server_->Port());
    c->Send("POST " + cases[i % 2].path + "?q=" + std::to_string(i) +
            " HTTP/1.1\r\nHost: h\r\nContent-Length: 16777216\r\n\r\n" + std::string(128 << 10, 'u'));
    stalled.push_back(std::move(c));
  }
  for (int i = 0; i < 20; ++i) {
    const Case& c = cases[i % 2];
    SCOPED_TRACE(c.path + " " + std::to_string(i));
    std::string got = stalled[i]->ReadUntil(c.ends);
    ASSERT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_TRUE(got.ends_with(c.ends)) << got;
    if (c.path == "/upload") {
      EXPECT_NE(got.find("X-Seen: POST /upload " + std::to_string(i) + " body=0\r\n"), std::string::npos) << got;
    }
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(stalled[i]->PeerClosed());
  }
  EXPECT_EQ(server_->BufferedBytes(), 0u);
  EXPECT_EQ(handled, 10);
  // A caller with the token gets its whole body read and answered while the uploads stall.
  EXPECT_EQ(Get("/upload", "POST", std::string(512 << 10, 'b')).status, 401);
  ClientRequest with_token{.method = "POST", .url = Url("/upload"), .body = std::string(512 << 10, 'b'), .timeout = 60s};
  with_token.headers.Set("x-token", "yes");
  auto r = io_.Run(client_->Do(std::move(with_token)));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/upload body=" + std::to_string(512 << 10));
  EXPECT_EQ(handled, 11);
  // A request without a body leaves its connection usable for the next, whether refused or served
  // from its head; a refused HEAD gets the answer's head alone.
  RawConn keep(server_->Port());
  keep.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /open HTTP/1.1\r\nHost: h\r\n\r\n"
            "GET /y?q=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string got = keep.ReadToEof();
  const auto second = got.find("HTTP/1.1 200 ", 1);
  const auto third = got.find("HTTP/1.1 401 ", 1);
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
  EXPECT_TRUE(got.substr(0, second).ends_with("\r\n\r\n")) << got;
  EXPECT_TRUE(got.substr(second, third - second).ends_with("\r\n\r\n/open body=0")) << got;
  EXPECT_NE(got.find("X-Seen: GET /y 2 body=0\r\n", third), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nno token\n")) << got;
  EXPECT_EQ(handled, 12);
}

// Near the connection cap, the connection idle longest between requests makes room for a new caller.
TEST_F(ServerTest, ClosesTheOldestIdleConnectionToServeANewOneAtTheCap) {
  ServerOptions o;
  o.max_connections = 4;
  Start(Text("ok"), o);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (std::size_t i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(server_->Port()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(conns.back()->ReadUntil("ok").ends_with("\r\n\r\nok"));
    ASSERT_TRUE(testing::Eventually([&] { return server_->IdleConnections() == i + 1; }));
  }
  ASSERT_EQ(server_->OpenConnections(), 4u);
  // The second becomes busy again and idles anew, so the first idles longest, then the third.
  conns[1]->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(conns[1]->ReadUntil("ok").ends_with("\r\n\r\nok"));
  ASSERT_TRUE(testing::Eventually([&] { return server_->IdleConnections() == 4; }));
  for (int expect_closed : {0, 2}) {
    SCOPED_TRACE(expect_closed);
    RawConn fresh(server_->Port());
    fresh.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = fresh.ReadToEof();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_TRUE(conns[expect_closed]->PeerClosed());
    ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 3; }));
    conns.push_back(std::make_unique<RawConn>(server_->Port()));  // fills the place again
    conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(conns.back()->ReadUntil("ok").ends_with("\r\n\r\nok"));
    ASSERT_TRUE(testing::Eventually([&] { return server_->IdleConnections() == 4; }));
  }
  // The others are still served on their connections.
  for (int i : {1, 3}) {
    conns[i]->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(conns[i]->ReadUntil("ok").ends_with("\r\n\r\nok")) << i;
  }
}

// Near the cap, a connection on which no handler runs makes room like one idle between requests,
// whatever it is at: nothing sent yet, half a head, or a body that never ends. The one that has waited
// longest goes first; a connection whose handler runs is never taken, and once only such connections
// are left the excess gets 503.
TEST_F(ServerTest, ConnectionsWithoutARunningHandlerMakeRoomAtTheCapOldestFirst) {
  ServerOptions o;
  o.max_connections = 4;
  o.header_timeout = o.body_timeout = 10min;
  Start(Holding(), o);
  std::vector<std::unique_ptr<RawConn>> held;
  ASSERT_TRUE(AddHeld(held));  // the oldest connection of all
  struct Parked {
    std::string name;
    std::string sent;
  } parked[] = {
      {"nothing sent", ""},
      {"half a head", "GET / HTTP/1.1\r\nHo"},
      {"a body that never ends", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const Parked& p : parked) {
    conns.push_back(std::make_unique<RawConn>(server_->Port()));
    conns.back()->Send(p.sent);
    ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == conns.size() + 1; }));
  }
  for (std::size_t i = 0; i < std::size(parked); ++i) {
    SCOPED_TRACE(parked[i].name);
    RawConn fresh(server_->Port());
    fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = fresh.ReadToEof();
    ASSERT_TRUE(got.ends_with("\r\n\r\ndone /fresh")) << got;
    EXPECT_TRUE(conns[i]->PeerClosed());
    ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 3; }));
    // A running handler takes the place: the cap is reached again.
    ASSERT_TRUE(AddHeld(held));
    ASSERT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 4; }));
  }
  RawConn extra(server_->Port());
  extra.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = extra.ReadToEof();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  // The handlers taken for nothing run to their answers.
  Release(static_cast<int>(held.size()));
  for (auto& c : held) EXPECT_TRUE(c->ReadToEof().ends_with("\r\n\r\nheld"));
}

TEST_F(ServerTest, AnswersHandlerExceptionsWith500) {
  Start([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Write("lost");
    if (req.path == "/throw") throw std::runtime_error("boom");
    co_await w.Write(" kept");
  });
  EXPECT_EQ(Get("/throw").status, 500);
  EXPECT_EQ(Get("/fine").body, "lost kept");
}

TEST_F(ServerTest, DrainFinishesInFlightRequestsAndRefusesNewOnes) {
  Gate gate(io_.io(), 1);
  std::atomic<bool> entered{false};
  Start([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/slow") {
      entered = true;
      co_await gate.async_receive(asio::use_awaitable);
    }
    co_await Reply(w, 200, "text/plain", "done " + req.path);
  });
  std::uint16_t port = server_->Port();

  RawConn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::yield();

  RawConn idle(port);
  idle.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("done /quick").find("done /quick"), std::string::npos);

  auto drained = asio::co_spawn(io_.io(), server_->Shutdown(20s), asio::use_future);
  // A kept-alive connection without a request is closed at once. Connections are told oldest
  // first, so the busy one knows of the drain by now, and the listener is closed.
  EXPECT_TRUE(idle.PeerClosed());
  RawConn late(port);
  EXPECT_FALSE(late.Connected());

  gate.try_send(boost::system::error_code{}, 0);
  std::string resp = busy.ReadToEof();
  EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
  EXPECT_TRUE(resp.ends_with("done /slow")) << resp;
  EXPECT_TRUE(drained.get());
  server_.reset();
}

TEST_F(ServerTest, DrainLimitCutsOffRequestsThatDoNotFinish) {
  std::promise<bool> gone;
  std::atomic<bool> entered{false};
  Start([&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    try {
      co_await w.Write("streaming");
      co_await w.Flush();
      entered = true;
      co_await req.gone->Wait();
    } catch (const boost::system::system_error&) {
    }
    gone.set_value(req.ClientGone());
  });
  RawConn c(server_->Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.ReadUntil("streaming");
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(io_.Run(server_->Shutdown(50ms)));
  EXPECT_TRUE(gone.get_future().get());
  EXPECT_TRUE(c.PeerClosed());
  server_.reset();
}

// Once Shutdown has completed, nothing of the server waits on the executor: a process that stops its
// I/O threads then (and never runs them again) frees the handler, and all it holds, with the server.
TEST(ServerShutdown, LeavesNothingOnTheExecutorThatHoldsTheHandler) {
  asio::io_context io(1);
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  auto s = Server::Listen(io.get_executor(), {.host = "127.0.0.1"},
                          [held](Request&, ResponseWriter& w) -> asio::awaitable<void> {
                            co_await Reply(w, 200, "text/plain", "ok");
                          });
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  held.reset();
  (*s)->Start();
  io.poll();  // the accept loop now waits for a connection
  bool done = false;
  asio::co_spawn(io, (*s)->Shutdown(1s), [&done](std::exception_ptr, bool) { done = true; });
  // One handler at a time, none after the completion: the I/O threads stop there.
  while (!done) ASSERT_EQ(io.run_one_for(testing::kStateLimit), 1u);
  s->reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ServerTest, ListensOnIpv6Loopback) {
  auto c = Client::New(io_.ex());
  ASSERT_TRUE(c.has_value());
  for (std::string host : {"::1", "[::1]"}) {
    ServerOptions o;
    o.host = host;
    auto s = Server::Listen(io_.ex(), o, Text("v6"));
    if (!s) GTEST_SKIP() << "no IPv6 loopback here: " << s.error().Message();
    (*s)->Start();
    EXPECT_TRUE((*s)->LocalEndpoint().address().is_v6()) << host;
    auto r = io_.Run((*c)->Do({.url = "http://[::1]:" + std::to_string((*s)->Port()) + "/", .timeout = 10s}));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, "v6");
    EXPECT_TRUE(io_.Run((*s)->Shutdown(1s)));
  }
}

TEST_F(ServerTest, ReportsListenFailures) {
  Start(Text(""));
  std::string port = std::to_string(server_->Port());
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string prefix;
  };
  const Case cases[] = {
      {"not-an-address", 0, "listen tcp not-an-address:0: "},
      {"127.0.0.1", server_->Port(), "listen tcp 127.0.0.1:" + port + ": "},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.host = c.host;
    o.port = c.port;
    auto s = Server::Listen(io_.ex(), o, Text(""));
    ASSERT_FALSE(s.has_value()) << c.host;
    EXPECT_TRUE(s.error().Message().starts_with(c.prefix)) << s.error().Message();
  }
}

TEST_F(ServerTest, ServesEventStreamsThatTheParserReads) {
  Start([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    SseWriter sse(w);
    co_await sse.Start();
    co_await sse.Send("", "first");
    co_await sse.SendRaw(FormatSseComment("ping"));
    co_await sse.Send("update", "line one\nline two", "7");
  });
  auto s = io_.Run(client_->Stream({.url = Url("/events"), .timeout = 60s}));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ((*s)->Header().Get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ((*s)->Header().Get("X-Accel-Buffering"), "no");
  SseParser parser;
  std::vector<SseEvent> events;
  while (true) {
    auto piece = io_.Run((*s)->Read(60s));
    ASSERT_TRUE(piece.has_value()) << piece.error().Message();
    if (piece->empty()) break;
    for (auto& e : parser.Feed(*piece)) events.push_back(std::move(e));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (SseEvent{"", "first", "", std::nullopt}));
  EXPECT_EQ(events[1], (SseEvent{"update", "line one\nline two", "7", std::nullopt}));
}

TEST_F(ServerTest, ServesTheEmbeddedBundle) {
  auto bundle = std::make_shared<Bundle>(Bundle{
      {"index.html", {"<html>root</html>", ""}},
      {"assets/app.js", {"console.log(1)", ""}},
      {"docs/index.html", {"docs", ""}},
      {"data.bin", {"\x01\x02", "application/x-custom"}},
  });
  Router r;
  r.HandlePrefix("/spa/", StaticHandler(bundle, {.fallback_to_index = true}));
  r.HandlePrefix("/", StaticHandler(bundle));
  Start(r.ToHandler());
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<html>root</html>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<html>root</html>"},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "/docs", 200, "text/html; charset=utf-8", "docs"},
      {"GET", "/docs/", 200, "text/html; charset=utf-8", "docs"},
      {"GET", "/data.bin", 200, "application/x-custom", "\x01\x02"},
      {"GET", "/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/spa/deep/route", 200, "text/html; charset=utf-8", "<html>root</html>"},
      {"HEAD", "/assets/app.js", 200, "text/javascript; charset=utf-8", ""},
      {"POST", "/", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto resp = Get(c.path, c.method);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.headers.Get("Content-Type"), c.type) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace torvane::net
