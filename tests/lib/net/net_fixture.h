// Shared pieces of the network tests: an io_context on background threads, running a coroutine to
// completion from a test, and a blocking raw socket for byte-exact HTTP exchanges.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/net/client.h"
#include "lib/net/server.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::net::testing {

// How long a wait for a state (an answer, a close, a count) may take before the test gives up: what
// the tests check is the state, and a loaded machine can be ten times slower than usual.
inline constexpr std::chrono::seconds kStateLimit{60};

// An io_context run by two threads for the life of the object.
class IoThreads {
 public:
  IoThreads() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { Stop(); }
  // Ends the threads; the io_context itself stays until the object goes.
  void Stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs the coroutine on the io_context and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A server of `handler` on loopback whose io_context only the calling thread runs (inside Run), so
// that the handler runs, and starts its threads, on that thread: a test can then have exactly those
// starts refused (tests/support/threadfail).
// A thread the handler waited for lets go of the io_context's executor a moment after its answer
// went out, after Run has returned: the io_context stays for the rest of the program.
class ServerHere {
 public:
  explicit ServerHere(Handler handler) {
    auto srv = Server::Listen(io_->get_executor(), {}, std::move(handler));
    if (srv) {
      server_ = *srv;
      server_->Start();
    }
  }
  ~ServerHere() {
    if (server_) (void)Run(server_->Shutdown(std::chrono::seconds(1)));
    server_.reset();
    static std::mutex mu;
    static std::vector<std::unique_ptr<asio::io_context>> kept;
    std::lock_guard lock(mu);
    kept.push_back(std::move(io_));
  }
  ServerHere(const ServerHere&) = delete;
  ServerHere& operator=(const ServerHere&) = delete;

  bool Ok() const { return server_ != nullptr; }
  std::uint16_t Port() const { return server_->Port(); }
  asio::any_io_executor ex() { return io_->get_executor(); }

  // Runs the coroutine on the context, with this thread, until it completes; returns its result.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    auto done = asio::co_spawn(*io_, std::move(a), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_->run_one();
    return done.get();
  }

 private:
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::shared_ptr<Server> server_;
};

// Reads the body of a GET of `target` on 127.0.0.1:port as it streams in, until `enough` holds for
// what came so far (empty: to its end), the body ends, or no byte came for kStateLimit; the client
// then leaves. A failed request gives "request failed: " and its error.
inline asio::awaitable<std::string> ReadStreamBody(asio::any_io_executor ex, std::uint16_t port, std::string target,
                                                    std::function<bool(const std::string&)> enough = {}) {
  auto client = Client::New(ex);
  // Built in a local: GCC 12 destroys a temporary inside a co_await expression twice.
  ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, target);
  auto resp = co_await (*client)->Stream(std::move(req));
  if (!resp) co_return "request failed: " + resp.error().Message();
  std::string body;
  while (!enough || !enough(body)) {
    auto piece = co_await (*resp)->Read(kStateLimit);
    if (!piece || piece->empty()) break;
    body += *piece;
  }
  (*resp)->Close();
  co_return body;
}

// Captures the process log into a file for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : path_(dir_.File("log")) { (void)base::LogToFile(path_, 1 << 24); }
  ~CapturedLog() { base::LogToStderr(); }
  std::string Text() const { return base::testing::ReadFile(path_); }

 private:
  base::testing::TempDir dir_;
  std::string path_;
};

// Polls `done` every 10 ms for up to kStateLimit; true once it held.
template <typename Fn>
bool Eventually(Fn done) {
  const auto deadline = std::chrono::steady_clock::now() + kStateLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A blocking TCP client socket to 127.0.0.1 with a receive time-out of kStateLimit as a safety net (a
// hung server fails the test instead of hanging it).
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;  // small frames (HTTP/2 window updates) go out at once
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kStateLimit.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the peer closes (or the safety time-out); returns everything read.
  std::string ReadToEof() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `needle` has been seen (or EOF / the safety time-out); returns everything read.
  std::string ReadUntil(std::string_view needle) {
    char buf[4096];
    while (pending_.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = pending_.find(needle);
    end = end == std::string::npos ? pending_.size() : end + needle.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }
  // Whether the peer closed the connection (EOF or reset) before the safety time-out.
  bool PeerClosed() {
    char buf[256];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly FIN.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// HTTP/2 frames and HPACK fields built by hand, for peers that do what no client library would.

inline constexpr std::uint8_t kFrameData = 0x0, kFrameHeaders = 0x1, kFrameRstStream = 0x3, kFrameSettings = 0x4,
                              kFrameGoaway = 0x7, kFrameContinuation = 0x9;
inline constexpr std::uint8_t kFlagEndStream = 0x1, kFlagEndHeaders = 0x4;

// One frame: 9-byte header, then the payload.
inline std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f += static_cast<char>((len >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff));
  f.append(payload);
  return f;
}

// An HPACK integer with a `prefix_bits`-bit prefix whose other bits are `first`.
inline std::string HpackInt(std::uint8_t first, int prefix_bits, std::size_t v) {
  std::string out;
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (v < max) {
    out += static_cast<char>(first | v);
    return out;
  }
  out += static_cast<char>(first | max);
  for (v -= max; v >= 128; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
  return out;
}

// A field with a literal name and value, added to the peer's HPACK table (incremental indexing).
inline std::string HpackIndexedLiteral(std::string_view name, std::string_view value) {
  return HpackInt(0x40, 6, 0) + HpackInt(0, 7, name.size()) + std::string(name) + HpackInt(0, 7, value.size()) +
         std::string(value);
}

// The pseudo-header fields of "GET /" to authority "t", from HPACK's static table.
inline const std::string kHpackGetRoot = "\x82\x86\x84\x01\x01" "t";

// The client connection preface and an empty SETTINGS frame.
inline std::string H2Start() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + H2Frame(kFrameSettings, 0, 0, ""); }

// A frame read from the server.
struct H2FrameIn {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  // The error code of RST_STREAM and GOAWAY frames.
  std::uint32_t ErrorCode() const {
    std::size_t at = type == kFrameGoaway ? 4 : 0;
    if (payload.size() < at + 4) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<unsigned char>(payload[i]);
    return v;
  }
};

// Reads frames from `conn` and hands each to `fn` until `fn` returns true; false when the connection
// ended (or the safety time-out passed) first.
template <typename Fn>
bool ReadH2Frames(RawConn& conn, Fn fn) {
  std::string buf;
  char tmp[16384];
  while (true) {
    while (buf.size() >= 9) {
      std::size_t len = (std::size_t{static_cast<unsigned char>(buf[0])} << 16) |
                        (std::size_t{static_cast<unsigned char>(buf[1])} << 8) | static_cast<unsigned char>(buf[2]);
      if (buf.size() < 9 + len) break;
      H2FrameIn f;
      f.type = static_cast<std::uint8_t>(buf[3]);
      f.flags = static_cast<std::uint8_t>(buf[4]);
      for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<unsigned char>(buf[i]);
      f.stream &= 0x7fffffff;
      f.payload = buf.substr(9, len);
      buf.erase(0, 9 + len);
      if (fn(f)) return true;
    }
    ssize_t n = ::recv(conn.Fd(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// The head check of an admission test: a path under "/open" is served from its head; any other
// request without "x-token: yes" is answered 401 from its head.
inline HeadVerdict NeedsToken(const Request& head) {
  if (head.path.starts_with("/open")) return HeadVerdict::ServeHead();
  if (head.headers.Get("x-token") == "yes") return HeadVerdict::ReadBody();
  HeadAnswer a;
  a.status = 401;
  a.header.Set("Content-Type", "text/plain");
  a.header.Set("X-Seen", head.method + " " + head.path + " " + head.QueryValue("q") + " body=" +
                             std::to_string(head.body.size()));
  a.body = "no token\n";
  return HeadVerdict::Answer(std::move(a));
}

}  // namespace torvane::net::testing
