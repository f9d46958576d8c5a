// Server streams over real sockets on loopback: the progress a stream reports while a client reads
// a large message slowly, a stream aborted while its Send waits for a client that reads nothing, and
// the write deadline, which follows a client that keeps reading and cuts off one that stops.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/connect/codec.h"
#include "lib/net/server.h"
#include "tests/lib/connect/fake_writer.h"
#include "tests/lib/connect/test_service.h"
#include "tests/lib/net/h2_client.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::connect::testing {
namespace {

using namespace std::chrono_literals;
using net::testing::Eventually;
using net::testing::H2Client;
using net::testing::RawConn;

constexpr std::string_view kEvents = "/torvane.v1.TorvaneService/Events";
// The padding of the one message: far more than the socket buffers hold (the server's send buffer
// grows to 4 MiB at most here), so the client's reading paces its Send.
constexpr std::size_t kPad = 16 << 20;

std::string EventsRequest(std::vector<std::string> topics) {
  v1::EventsRequest r;
  r.set_session_id("s");
  for (auto& t : topics) r.add_topics(std::move(t));
  return MakeEnvelope(0, r.SerializeAsString());
}

// A Connect streaming request for Events over HTTP/1.1.
std::string Http1Events(const std::vector<std::string>& topics) {
  const std::string body = EventsRequest(topics);
  return "POST " + std::string(kEvents) + " HTTP/1.1\r\nHost: h\r\nContent-Type: application/connect+proto\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int Unread(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The body of a chunked HTTP/1.1 response, or nullopt when it is not one.
std::optional<std::string> Dechunk(std::string_view response) {
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = response.substr(head_end + 4);
  std::string body;
  while (true) {
    const auto line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
    rest.remove_prefix(line_end + 2);
    if (size == 0) return body;
    if (rest.size() < size + 2) return std::nullopt;
    body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

class StreamTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<TestService>();
    auto service = v1::NewTorvaneServiceHandler(svc_, options_);
    net::Router router;
    router.HandlePrefix(service->Prefix(), AsHandler(service));
    auto s = net::Server::Listen(io_.ex(), net::ServerOptions{}, router.ToHandler());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = *s;
    server_->Start();
  }
  void TearDown() override {
    if (server_) io_.Run(server_->Shutdown(1s));
  }

  connect::Options options_;  // of the service; set before SetUp
  net::testing::IoThreads io_;
  std::shared_ptr<TestService> svc_;
  std::shared_ptr<net::Server> server_;
};

TEST_F(StreamTransportTest, ReportsProgressWhileAClientReadsALargeMessageSlowly) {
  RawConn conn(server_->Port());
  conn.Send(Http1Events({"count=1", "echo", "pad=" + std::to_string(kPad), "progress"}));
  // Reads in small bites with pauses, noting whether progress beyond the encoding came while the
  // message's Send had not returned yet.
  bool progress_while_sending = false;
  std::string response;
  char buf[16 << 10];
  while (!response.ends_with("\r\n0\r\n\r\n")) {
    const int calls = svc_->progress_calls;
    if (calls >= 3 && svc_->messages_sent == 0) progress_while_sending = true;
    const ssize_t n = ::recv(conn.Fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the stream ended early (or stalled for the safety limit)";
    response.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(progress_while_sending);
  auto body = Dechunk(response);
  ASSERT_TRUE(body.has_value());
  auto frames = Frames(*body);
  ASSERT_EQ(frames.size(), 2u);
  v1::Envelope env;
  ASSERT_TRUE(env.ParseFromString(frames[0].payload));
  EXPECT_EQ(env.topic(), "s/0" + std::string(kPad, 'p'));
  EXPECT_EQ(frames[1].flags, kFlagEndStream);
  // Encoded, each piece, the whole message (and, between them, whatever the socket's queue showed
  // the client taking): nothing after the Send returned.
  const std::size_t pieces = (frames[0].payload.size() + kProgressBytes - 1) / kProgressBytes;
  EXPECT_GE(svc_->progress_calls, static_cast<int>(pieces + 2));
  EXPECT_EQ(svc_->progress_at_send, svc_->progress_calls);
}

TEST_F(StreamTransportTest, AbortEndsASendWaitingForAClientThatReadsNothing) {
  const std::vector<std::string> topics = {"count=3", "echo", "pad=" + std::to_string(kPad), "progress",
                                           "abortable"};
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "gRPC over HTTP/2" : "Connect over HTTP/1.1");
    svc_->progress_calls = 0;
    svc_->progress_at_send = -1;
    const int ended = svc_->streams_ended;
    std::unique_ptr<RawConn> conn;
    std::unique_ptr<H2Client> client;
    std::int32_t id = 0;
    if (!http2) {
      conn = std::make_unique<RawConn>(server_->Port());
      conn->Send(Http1Events(topics));
    } else {
      client = std::make_unique<H2Client>(server_->Port());
      net::Headers h;
      h.Add("content-type", "application/grpc");
      h.Add("te", "trailers");
      id = client->Submit("POST", std::string(kEvents), EventsRequest(topics), h);
      ASSERT_TRUE(client->RunUntil([] { return true; }));  // sends the request, then reads nothing
    }
    const int fd = http2 ? client->Raw().Fd() : conn->Fd();
    // The message is encoded and its bytes are arriving; the client reads none of them, so its
    // Send cannot finish: it is under way.
    ASSERT_TRUE(Eventually([&] { return svc_->progress_calls >= 1 && Unread(fd) >= 60 * 1024; }));
    svc_->AbortStreams();
    ASSERT_TRUE(Eventually([&] { return svc_->streams_ended == ended + 1; }));
    EXPECT_EQ(svc_->LastSendError(), "write message: response aborted by the server");
    EXPECT_EQ(svc_->messages_sent, 0);
    // The message's end was never reported, nor anything after the Send returned.
    const int calls = svc_->progress_calls;
    EXPECT_GE(calls, 1);
    EXPECT_LT(calls, static_cast<int>(kPad / kProgressBytes));
    EXPECT_EQ(svc_->progress_at_send, calls);
    if (!http2) {
      // The connection ends after what the socket held, with no end of the stream.
      const std::string got = conn->ReadToEof();
      EXPECT_TRUE(conn->PeerClosed());
      EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n"));
    } else {
      ASSERT_TRUE(client->RunUntilClosed(id));
      EXPECT_TRUE(client->Result(id).reset);
      EXPECT_EQ(client->Result(id).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_FALSE(client->Result(id).trailers.Has("grpc-status"));
    }
  }
  EXPECT_EQ(svc_->streams_active, 0);
}

// The HTTP/2 client's windows: room for a few bites on their way.
constexpr std::int32_t kWindow = 256 << 10;

// One Events call, Connect over HTTP/1.1 or gRPC over HTTP/2, whose response the test takes at a
// pace of its own. Room for `expected` bytes of response is made at the start: growing a buffer of
// megabytes as they come can hold a loaded machine's reader for longer than a write deadline.
class PacedEvents {
 public:
  PacedEvents(std::uint16_t port, bool http2, const std::vector<std::string>& topics, std::size_t expected)
      : http2_(http2) {
    if (!http2_) {
      http1_.reserve(expected);
      conn_ = std::make_unique<RawConn>(port);
      // A small receive buffer, fixed: what is on its way to the client is then the server's send
      // buffer (4 MiB at most here) and this, not the tens of MiB the buffer could grow to.
      const int size = 64 << 10;
      ::setsockopt(conn_->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      conn_->Send(Http1Events(topics));
    } else {
      client_ = std::make_unique<H2Client>(port, kWindow);  // its windows hold back the rest
      net::Headers h;
      h.Add("content-type", "application/grpc");
      h.Add("te", "trailers");
      id_ = client_->Submit("POST", std::string(kEvents), EventsRequest(topics), h);
      client_->Result(id_).body.reserve(expected);
    }
  }

  // Takes what has come of the response, up to `bite` bytes (waiting up to 20 ms for the first);
  // false once the response has ended (whole or not).
  bool Take(std::size_t bite) {
    for (std::size_t got = 0; got < bite;) {
      if (!http2_) {
        pollfd p{conn_->Fd(), POLLIN, 0};
        if (::poll(&p, 1, got == 0 ? 20 : 0) <= 0) return true;
        char buf[16 << 10];
        const ssize_t n = ::recv(conn_->Fd(), buf, std::min(bite - got, sizeof buf), 0);
        if (n <= 0) return false;
        http1_.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        taken_ += static_cast<std::size_t>(n);
        if (http1_.ends_with("\r\n0\r\n\r\n")) return false;
        continue;
      }
      const std::size_t before = client_->Result(id_).body.size();
      if (!client_->ReadAtMost(bite - got)) return false;
      const std::size_t n = client_->Result(id_).body.size() - before;
      got += n;
      taken_ += n;
      if (client_->Result(id_).closed) return false;
      if (n == 0) return true;
    }
    return true;
  }
  std::size_t Taken() const { return taken_; }

  // The response's messages when it ended whole, with its end of stream; nullopt otherwise.
  std::optional<std::vector<Frame>> Messages() {
    if (!http2_) {
      auto body = Dechunk(http1_);
      if (!body) return std::nullopt;
      auto frames = Frames(*body);
      if (frames.empty() || frames.back().flags != kFlagEndStream) return std::nullopt;
      frames.pop_back();
      return frames;
    }
    const net::testing::StreamResult& r = client_->Result(id_);
    if (!r.closed || r.reset || r.trailers.Get("grpc-status") != "0") return std::nullopt;
    return Frames(r.body);
  }

  // After the server cut the response off: whether the transport ended it without its end (HTTP/1.1:
  // the connection closed; HTTP/2: the stream reset with CANCEL).
  bool CutOff() {
    if (!http2_) {
      const std::string rest = conn_->ReadToEof();
      return conn_->PeerClosed() && !(http1_ + rest).ends_with("\r\n0\r\n\r\n");
    }
    if (!client_->RunUntilClosed(id_)) return false;
    return client_->Result(id_).reset && client_->Result(id_).error_code == static_cast<std::uint32_t>(NGHTTP2_CANCEL);
  }

 private:
  const bool http2_;
  std::unique_ptr<RawConn> conn_;
  std::unique_ptr<H2Client> client_;
  std::int32_t id_ = 0;
  std::string http1_;  // the HTTP/1.1 response so far
  std::size_t taken_ = 0;
};

// A write deadline of 2 s, against a message of 16 MiB taken 64 KiB at a time with pauses of 16 ms:
// the whole message takes the client 4 s or more, each 256 KiB piece some 70 ms. Few, large bites
// keep the pace on a loaded machine, where every wake-up of the reader may come late.
constexpr auto kWriteDeadline = 2s;
constexpr std::size_t kBite = 64 << 10;
constexpr auto kPause = 16ms;

class WriteDeadlineTest : public StreamTransportTest {
 protected:
  WriteDeadlineTest() { options_.write_deadline = kWriteDeadline; }
};

TEST_F(WriteDeadlineTest, AClientThatKeepsReadingSlowlyGetsALargeMessageWhole) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "gRPC over HTTP/2" : "Connect over HTTP/1.1");
    const int sent = svc_->messages_sent;
    PacedEvents call(server_->Port(), http2, {"count=1", "echo", "pad=" + std::to_string(kPad)}, kPad + (1 << 20));
    const auto started = std::chrono::steady_clock::now();
    while (call.Take(kBite)) std::this_thread::sleep_for(kPause);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(svc_->LastSendError(), "");
    auto messages = call.Messages();
    ASSERT_TRUE(messages.has_value()) << "the message was cut off after " << call.Taken() << " bytes";
    ASSERT_EQ(messages->size(), 1u);
    v1::Envelope env;
    ASSERT_TRUE(env.ParseFromString((*messages)[0].payload));
    EXPECT_EQ(env.topic(), "s/0" + std::string(kPad, 'p'));
    EXPECT_EQ(svc_->messages_sent, sent + 1);
    // Not a client that read it all within the deadline.
    EXPECT_GT(took, kWriteDeadline);
  }
}

TEST_F(WriteDeadlineTest, AClientThatStopsReadingIsCutOffAfterTheDeadline) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "gRPC over HTTP/2" : "Connect over HTTP/1.1");
    const int ended = svc_->streams_ended;
    const int sent = svc_->messages_sent;
    PacedEvents call(server_->Port(), http2, {"count=1", "echo", "pad=" + std::to_string(kPad)}, kPad + (1 << 20));
    // Reads the first MiB at the pace that takes it all, then nothing more.
    while (call.Taken() < (1u << 20)) {
      ASSERT_TRUE(call.Take(kBite)) << "the response ended early";
      std::this_thread::sleep_for(kPause);
    }
    ASSERT_TRUE(Eventually([&] { return svc_->streams_ended == ended + 1; }));
    EXPECT_EQ(svc_->LastSendError(), "write message: write deadline exceeded");
    EXPECT_EQ(svc_->messages_sent, sent);
    EXPECT_TRUE(call.CutOff());
  }
}

// A client that keeps reading at a steady pace, 32 KiB every 128 ms (about 0.25 MB/s, so 0.5 MB within
// the deadline of 2 s), for long enough that the kernel's buffers ahead of the stream drain more than
// once; then as fast as it comes. The kernel takes more of a write only once a third of the server's
// send buffer (4 MiB at most here) is free: at this pace a write waits for over 5 s behind the bytes
// before it, though the client takes some all along.
constexpr std::size_t kSteadyBite = 32 << 10;
constexpr auto kSteadyPause = 128ms;
constexpr auto kSteadyFor = 8s;
constexpr std::size_t kLarge = 6 << 20;
constexpr std::size_t kSmall = 48 << 10;  // below the size a message is written in pieces from

// Over HTTP/1.1, where the kernel's buffers lie between the stream and the client (over HTTP/2 the
// client's flow control windows bound them, and the tests above cover it).
TEST_F(WriteDeadlineTest, AClientThatKeepsReadingAtASteadyPaceIsNeverCutOff) {
  struct Case {
    std::string name;
    std::vector<std::string> topics;
    int messages;
  };
  const Case cases[] = {
      {"one large message, in pieces", {"count=1", "echo", "assembled", "pad=" + std::to_string(kLarge)}, 1},
      {"small messages, each in one write",
       {"count=160", "echo", "assembled", "pad=" + std::to_string(kSmall)},
       160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sent = svc_->messages_sent;
    PacedEvents call(server_->Port(), /*http2=*/false, c.topics, kLarge + (2 << 20));
    const auto steady_until = std::chrono::steady_clock::now() + kSteadyFor;
    while (call.Take(kSteadyBite)) {
      if (std::chrono::steady_clock::now() < steady_until) std::this_thread::sleep_for(kSteadyPause);
    }
    auto messages = call.Messages();
    ASSERT_TRUE(messages.has_value()) << "the stream was cut off after " << call.Taken()
                                      << " bytes: " << svc_->LastSendError();
    EXPECT_EQ(static_cast<int>(messages->size()), c.messages);
    EXPECT_EQ(svc_->messages_sent, sent + c.messages);
  }
}

// A client that reads a large message slowly is seen to read every few hundred KiB it takes, not
// only when the kernel wakes the writer, once a third of the megabytes it buffers have drained:
// between those wake-ups, a client reading at 0.5 MB/s looked stalled for seconds at a time.
TEST_F(StreamTransportTest, ProgressFollowsTheClientsReadingWithinAFewHundredKiB) {
  PacedEvents call(server_->Port(), /*http2=*/false, {"count=1", "echo", "pad=" + std::to_string(kPad), "progress"},
                   kPad + (1 << 20));
  // Until the transport takes no more: what the sockets hold is full.
  int calls = -1;
  for (auto end = std::chrono::steady_clock::now() + 60s; calls != svc_->progress_calls.load();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the transport kept taking bytes nobody read";
    calls = svc_->progress_calls.load();
    std::this_thread::sleep_for(300ms);
  }
  constexpr std::size_t kRound = 256 << 10;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const int before = svc_->progress_calls.load();
    const std::size_t target = call.Taken() + kRound;
    while (call.Taken() < target) ASSERT_TRUE(call.Take(std::min(kBite, target - call.Taken())));
    EXPECT_TRUE(Eventually([&] { return svc_->progress_calls.load() > before; }))
        << "no progress after the client took " << kRound << " more bytes";
  }
}

}  // namespace
}  // namespace torvane::connect::testing
