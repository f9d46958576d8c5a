// connect_load: a closed-loop load generator for the RPC server on loopback, for the figures the
// Node client cannot reach (it saturates first). It starts connect_test_server itself, then
//   - Ping: `connections` kept-alive HTTP/1.1 connections, each sending the next Connect unary call
//     as soon as the previous answer is in (proto, then JSON);
//   - Events: one Connect server stream over HTTP/1.1, counting messages as they arrive;
// and prints calls or messages per second with the server's CPU per operation and its RSS.
//
//   connect_load <connect_test_server> [seconds=5] [connections=32] [server threads=2]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/connect/codec.h"
#include "torvane/v1/torvane.pb.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
  double cpu_seconds = 0;
  double rss_mb = 0;
  double peak_mb = 0;
};

Usage ReadUsage(pid_t pid) {
  Usage u;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(s.substr(s.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 0; i < 13 && fields >> f; ++i) {
    if (i == 11 || i == 12) ticks += std::stol(f);
  }
  u.cpu_seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) u.peak_mb = std::stod(line.substr(6)) / 1024;
  }
  return u;
}

std::string Request(std::string_view path, std::string_view content_type, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", path,
                     content_type, body.size(), body);
}

std::size_t ContentLength(std::string_view head) {
  for (std::string_view key : {"Content-Length: ", "content-length: "}) {
    auto at = head.find(key);
    if (at != std::string_view::npos) return std::stoul(std::string(head.substr(at + key.size())));
  }
  return 0;
}

asio::awaitable<void> PingLoop(tcp::endpoint ep, std::string request, Clock::time_point end, std::atomic<long>& calls) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(ep, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  std::string buf;
  while (Clock::now() < end) {
    co_await asio::async_write(sock, asio::buffer(request), asio::use_awaitable);
    const std::size_t head = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    const std::size_t len = ContentLength(std::string_view(buf).substr(0, head));
    if (buf.size() < head + len) {
      co_await asio::async_read(sock, asio::dynamic_buffer(buf), asio::transfer_exactly(head + len - buf.size()),
                                asio::use_awaitable);
    }
    buf.erase(0, head + len);
    ++calls;
  }
}

// Reads a chunked stream of envelopes until `end`, counting complete envelopes.
asio::awaitable<void> StreamLoop(tcp::endpoint ep, std::string request, Clock::time_point end, std::atomic<long>& messages) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(ep, asio::use_awaitable);
  co_await asio::async_write(sock, asio::buffer(request), asio::use_awaitable);
  std::string raw;
  const std::size_t head = co_await asio::async_read_until(sock, asio::dynamic_buffer(raw), "\r\n\r\n", asio::use_awaitable);
  raw.erase(0, head);
  std::string body;  // de-chunked bytes not yet counted
  std::size_t chunk_left = 0;
  char tmp[64 * 1024];
  while (Clock::now() < end) {
    // De-chunk what is buffered.
    for (;;) {
      if (chunk_left > 0) {
        const std::size_t take = std::min(chunk_left, raw.size());
        body.append(raw, 0, take);
        raw.erase(0, take);
        chunk_left -= take;
        if (chunk_left > 0) break;
        continue;
      }
      auto eol = raw.find("\r\n");
      if (eol == std::string::npos) break;
      if (eol == 0) {  // the CRLF after a chunk's data
        raw.erase(0, 2);
        continue;
      }
      chunk_left = std::stoul(raw.substr(0, eol), nullptr, 16);
      raw.erase(0, eol + 2);
      if (chunk_left == 0) co_return;
    }
    std::size_t off = 0;
    while (body.size() - off >= 5) {
      const auto* b = reinterpret_cast<const unsigned char*>(body.data() + off);
      const std::size_t n = (std::size_t{b[1]} << 24) | (std::size_t{b[2]} << 16) | (std::size_t{b[3]} << 8) | b[4];
      if (body.size() - off < 5 + n) break;
      off += 5 + n;
      ++messages;
    }
    body.erase(0, off);
    const std::size_t got = co_await sock.async_read_some(asio::buffer(tmp), asio::use_awaitable);
    raw.append(tmp, got);
  }
}

void Report(const std::string& label, long count, double wall, const Usage& u0, const Usage& u1) {
  const double cpu = u1.cpu_seconds - u0.cpu_seconds;
  std::printf("%-46s %9.0f/s  server CPU %3.0f%% (%.1f us/op)  RSS %.1f MB (peak %.1f MB)\n", label.c_str(),
              static_cast<double>(count) / wall, 100 * cpu / wall, count > 0 ? cpu * 1e6 / static_cast<double>(count) : 0.0,
              u1.rss_mb, u1.peak_mb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <connect_test_server> [seconds] [connections] [server threads]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 32;
  const std::string threads = argc > 4 ? argv[4] : "2";

  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(argv[1], argv[1], "0", threads.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  int port = 0;
  if (std::sscanf(line.c_str(), "READY port=%d", &port) != 1) {
    std::fprintf(stderr, "server did not start: %s\n", line.c_str());
    return 1;
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::printf("server %s, %s I/O threads; load %d kept-alive connections; %d s per case\n", argv[1], threads.c_str(),
              connections, seconds);
  std::printf("idle RSS %.1f MB\n", ReadUsage(pid).rss_mb);

  torvane::v1::PingRequest ping;
  ping.set_ctx("bench");
  torvane::v1::EventsRequest events;
  events.set_session_id("bench");
  events.add_topics("count=2000000000");
  events.add_topics("echo");
  struct Case {
    std::string label;
    std::string request;
    bool stream;
  };
  const std::vector<Case> cases = {
      {"Ping, Connect proto, HTTP/1.1 keep-alive",
       Request("/torvane.v1.TorvaneService/Ping", "application/proto", ping.SerializeAsString()), false},
      {"Ping, Connect JSON, HTTP/1.1 keep-alive",
       Request("/torvane.v1.TorvaneService/Ping", "application/json", R"({"ctx":"bench"})"), false},
      {"Events, Connect proto, HTTP/1.1, 1 stream",
       Request("/torvane.v1.TorvaneService/Events", "application/connect+proto",
               torvane::connect::MakeEnvelope(0, events.SerializeAsString())),
       true},
  };
  for (const Case& k : cases) {
    asio::io_context io;
    std::atomic<long> count{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    const int n = k.stream ? 1 : connections;
    for (int i = 0; i < n; ++i) {
      if (k.stream) {
        asio::co_spawn(io, StreamLoop(ep, k.request, end, count), asio::detached);
      } else {
        asio::co_spawn(io, PingLoop(ep, k.request, end, count), asio::detached);
      }
    }
    const Usage u0 = ReadUsage(pid);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 1; i < 2; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Report(k.label + (k.stream ? "" : fmt::format(", {} conns", n)), count, wall, u0, ReadUsage(pid));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
