// Requests that once ended the whole server process, sent to a server in a child process: a crash
// fails the test instead of ending the test binary.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/log.h"
#include "lib/net/server.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::net {
namespace {

using namespace std::chrono_literals;

// A server in a forked child process, logging to `log_path`; killed when the object goes.
class ChildServer {
 public:
  explicit ChildServer(const std::string& log_path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::_exit(Serve(fds[1], log_path));
    }
    ::close(fds[1]);
    std::uint16_t port = 0;
    if (::read(fds[0], &port, sizeof port) == sizeof port) port_ = port;
    ::close(fds[0]);
  }
  ~ChildServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t Port() const { return port_; }
  // Whether the child still runs; once it ended, `ended` tells how.
  bool Alive() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    ended_ = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                 : "exited with " + std::to_string(WEXITSTATUS(status));
    pid_ = -1;
    return false;
  }
  std::string Ended() const { return ended_.value_or("running"); }

 private:
  static int Serve(int port_fd, const std::string& log_path) {
    (void)base::LogToFile(log_path, 1 << 20);
    testing::IoThreads io;
    Router r;
    r.Handle("/ok", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      co_await Reply(w, 200, "text/plain", "ok");
    });
    r.Handle("/throw-in-io", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      // A completion handler of the connection's, not the coroutine, throws on the I/O thread.
      asio::post(co_await asio::this_coro::executor, [] { throw std::runtime_error("thrown by a completion handler"); });
      asio::steady_timer wait(co_await asio::this_coro::executor, 30s);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await Reply(w, 200, "text/plain", "connection kept");
    });
    auto srv = Server::Listen(io.ex(), {}, r.ToHandler());
    if (!srv) return 1;
    (*srv)->Start();
    std::uint16_t port = (*srv)->Port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) return 1;
    while (true) ::pause();  // until the test kills it
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<std::string> ended_;
};

// HEADERS (and CONTINUATION) frames of one request whose header block holds `field` literally.
std::string H2RequestWithField(const std::string& name, const std::string& value) {
  std::string block = testing::kHpackGetRoot + testing::HpackInt(0x00, 4, 0) + testing::HpackInt(0, 7, name.size()) +
                      name + testing::HpackInt(0, 7, value.size()) + value;
  std::string out;
  constexpr std::size_t kMaxFrame = 16384;
  for (std::size_t at = 0; at < block.size(); at += kMaxFrame) {
    bool last = at + kMaxFrame >= block.size();
    std::uint8_t type = at == 0 ? testing::kFrameHeaders : testing::kFrameContinuation;
    std::uint8_t flags = (last ? testing::kFlagEndHeaders : 0) | (at == 0 ? testing::kFlagEndStream : 0);
    out += testing::H2Frame(type, flags, 1, std::string_view(block).substr(at, kMaxFrame));
  }
  return out;
}

TEST(ServerCrash, SurvivesRequestsThatOnceEndedTheProcess) {
  base::testing::TempDir dir;
  const std::string log_path = dir.File("server.log");
  ChildServer child(log_path);
  ASSERT_NE(child.Port(), 0);
  struct Case {
    std::string name;
    std::string request;
    std::optional<std::string> answer;  // how what comes back starts ("" for nothing); nullopt: not checked
  };
  const std::string head = "GET /ok HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {"64 KiB header value", head + "X-Big: " + std::string(64 * 1024, 'v') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"64 KiB header name", head + std::string(64 * 1024, 'n') + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"header value just under 64 KiB", head + "X-Big: " + std::string(64 * 1024 - 1, 'v') + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 "},
      {"a completion handler throws on the I/O thread", "GET /throw-in-io HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      // nghttp2's header decoder ends the connection on a field over 64 KiB.
      {"header value over 64 KiB over HTTP/2",
       testing::H2Start() + H2RequestWithField("x-big", std::string(64 * 1024 + 1, 'v')), std::nullopt},
  };
  for (const auto& c : cases) {
    testing::RawConn conn(child.Port());
    conn.Send(c.request);
    std::string got = conn.ReadToEof();
    if (c.answer && c.answer->empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else if (c.answer) {
      EXPECT_TRUE(got.starts_with(*c.answer)) << c.name << ": " << got.substr(0, 200);
    }
    ASSERT_TRUE(child.Alive()) << c.name << ": the server " << child.Ended();
    // The server goes on serving.
    testing::RawConn next(child.Port());
    next.Send("GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(next.ReadToEof().ends_with("\r\n\r\nok")) << c.name;
  }
  // The throw is logged as a panic of that connection, with the stack where it was caught.
  std::string log;
  EXPECT_TRUE(testing::Eventually([&] {
    log = base::testing::ReadFile(log_path);
    return log.find("(recovered): thrown by a completion handler\n") != std::string::npos;
  })) << log;
  auto at = log.find("panic in http connection 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  auto line_end = log.find('\n', at);
  EXPECT_NE(log.find("0# ", line_end), std::string::npos) << "no stack trace: " << log.substr(at);
}

}  // namespace
}  // namespace torvane::net
