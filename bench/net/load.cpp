// net_load: load and attack figures for the HTTP server, measured against `net_bench --serve 0` run
// as a child process (a fresh one per case), so that the RSS read from /proc is the server's alone.
//
//   h1, h2c  `conns` kept-alive connections (HTTP/1.1, or HTTP/2 with prior knowledge) open at once
//            and each send GET /ping again as soon as the previous answer is in. Ramp: the time until
//            every connection had its first answer. Then `seconds` of steady load: requests per
//            second and latency p50/p99/max. A health probe opens a new connection every 20 ms from
//            the start of the ramp to the end (its own thread and event loop). Server RSS with every
//            connection open, and 2 s after they all closed.
//   hpack    `attack_conns` HTTP/2 connections each put one 4 KiB entry into the HPACK table, then
//            open 256 streams whose header blocks refer to it 250 times (about 1 MB decoded per
//            stream from about 260 bytes sent) without ending them. Server RSS and peak RSS.
//   body     `attack_conns` HTTP/2 connections each open 64 streams with 16 MiB bodies that never
//            end, sending as fast as the server's flow control lets them until it lets them send
//            nothing more for 5 s. Server RSS and peak RSS.
//
//   net_load SERVER_BINARY [case=all|h1|h2c|hpack|body] [seconds=5] [conns=2000] [attack_conns=1]
//
// Raise `ulimit -n` first: both sides need a descriptor per connection.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tests/lib/net/net_fixture.h"

namespace asio = boost::asio;
namespace testing = torvane::net::testing;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// The server process.

struct Memory {
  double rss_mb = 0;
  double peak_mb = 0;
};

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& binary) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(binary.c_str(), binary.c_str(), "--serve", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    int port = 0;
    if (std::sscanf(line.c_str(), "listening on %d", &port) == 1) port_ = static_cast<std::uint16_t>(port);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Ok() const { return port_ != 0; }
  bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::uint16_t Port() const { return port_; }
  tcp::endpoint Endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  Memory Mem() const {
    Memory m;
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) m.rss_mb = std::stod(line.substr(6)) / 1024;
      if (line.rfind("VmHWM:", 0) == 0) m.peak_mb = std::stod(line.substr(6)) / 1024;
    }
    return m;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Latency samples.

struct Samples {
  std::mutex mu;  // guards us
  std::vector<std::uint32_t> us;

  void Add(std::vector<std::uint32_t>& local) {
    std::lock_guard lock(mu);
    us.insert(us.end(), local.begin(), local.end());
    local.clear();
  }
  std::string Summary() {
    std::lock_guard lock(mu);
    if (us.empty()) return "no samples";
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
    return fmt::format("p50 {:.1f} ms  p99 {:.1f} ms  max {:.1f} ms", at(0.50) / 1e3, at(0.99) / 1e3, us.back() / 1e3);
  }
};

std::uint32_t MicrosSince(Clock::time_point t0) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

// A time point shared between threads.
class SharedTime {
 public:
  void Set(Clock::time_point t) { rep_ = t.time_since_epoch().count(); }
  Clock::time_point Get() const { return Clock::time_point(Clock::duration(rep_.load())); }

 private:
  std::atomic<Clock::rep> rep_{Clock::time_point::max().time_since_epoch().count()};
};

struct Run {
  tcp::endpoint ep;
  SharedTime steady_from;  // answers to requests sent before it belong to the ramp
  SharedTime end;
  std::atomic<int> first_answers{0};
  std::atomic<int> errors{0};
  std::atomic<long> steady_requests{0};
  std::atomic<std::int64_t> last_first_answer_us{0};  // since the ramp started
  Clock::time_point ramp_start;
  Samples steady;
  std::atomic<int> open{0};
};

void NoteFirstAnswer(Run& run) {
  ++run.first_answers;
  auto us = static_cast<std::int64_t>(MicrosSince(run.ramp_start));
  auto prev = run.last_first_answer_us.load();
  while (us > prev && !run.last_first_answer_us.compare_exchange_weak(prev, us)) {
  }
}

std::size_t ContentLength(std::string_view head) {
  for (std::string_view key : {"Content-Length: ", "content-length: "}) {
    auto at = head.find(key);
    if (at != std::string_view::npos) return std::stoul(std::string(head.substr(at + key.size())));
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Load connections: each connects, then exchanges one request and its answer after the other until
// the run ends, through a session of the protocol it speaks.

// HTTP/1.1: GET /ping, read the head and Content-Length bytes.
class H1Session {
 public:
  asio::awaitable<bool> Exchange(tcp::socket& sock) {
    static const std::string request = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), kToken);
    if (wec) co_return false;
    auto [rec, head] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf_), "\r\n\r\n", kToken);
    if (rec) co_return false;
    std::size_t len = ContentLength(std::string_view(buf_).substr(0, head));
    if (buf_.size() < head + len) {
      auto [bec, bn] = co_await asio::async_read(sock, asio::dynamic_buffer(buf_),
                                                  asio::transfer_exactly(head + len - buf_.size()), kToken);
      if (bec) co_return false;
    }
    buf_.erase(0, head + len);
    co_return true;
  }

 private:
  std::string buf_;
};

// HTTP/2 with prior knowledge: an nghttp2 client session, one stream at a time.
class H2Session {
 public:
  H2Session() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t, uint32_t code, void* user) {
          auto* self = static_cast<H2Session*>(user);
          self->closed_ = true;
          self->failed_ = code != 0;
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);  // sends the connection preface itself
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Session() { nghttp2_session_del(session_); }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  asio::awaitable<bool> Exchange(tcp::socket& sock) {
    static const nghttp2_nv nv[] = {
        {(uint8_t*)":method", (uint8_t*)"GET", 7, 3, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":authority", (uint8_t*)"bench", 10, 5, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":path", (uint8_t*)"/ping", 5, 5, NGHTTP2_NV_FLAG_NONE},
    };
    closed_ = false;
    nghttp2_submit_request(session_, nullptr, nv, 4, nullptr, nullptr);
    char buf[16 * 1024];
    while (!closed_) {
      std::string out;
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kToken);
        if (wec) co_return false;
      }
      if (closed_) break;
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kToken);
      if (rec || nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), n) < 0) co_return false;
    }
    co_return !failed_;
  }

 private:
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
  bool failed_ = false;
};

template <typename Session>
asio::awaitable<void> LoadConn(Run& run) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(run.ep, kToken);
  if (cec) {
    ++run.errors;
    co_return;
  }
  ++run.open;
  sock.set_option(tcp::no_delay(true));
  Session session;
  std::vector<std::uint32_t> local;
  for (bool first = true; first || Clock::now() < run.end.Get(); first = false) {
    auto t0 = Clock::now();
    if (!co_await session.Exchange(sock)) break;
    if (first) {
      NoteFirstAnswer(run);
    } else if (t0 >= run.steady_from.Get()) {
      local.push_back(MicrosSince(t0));
    }
  }
  if (Clock::now() < run.end.Get()) ++run.errors;
  run.steady_requests += static_cast<long>(local.size());
  run.steady.Add(local);
  --run.open;
}

// ---------------------------------------------------------------------------------------------
// Health probes: a new HTTP/1.1 connection per probe, timed from connect to the end of the answer.

struct Probes {
  Samples ramp;    // started before the steady phase
  Samples steady;  // started in it
  std::atomic<int> failed{0};
};

asio::awaitable<void> Probe(tcp::endpoint ep, const SharedTime& steady_from, Probes& probes) {
  auto t0 = Clock::now();
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(ep, kToken);
  std::string req = "GET /ping HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  std::string buf;
  bool ok = !cec;
  if (ok) {
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kToken);
    co_await asio::async_read(sock, asio::dynamic_buffer(buf), kToken);  // to EOF
    ok = !wec && buf.starts_with("HTTP/1.1 200") && buf.ends_with("pong");
  }
  if (!ok) ++probes.failed;
  std::vector<std::uint32_t> one{MicrosSince(t0)};
  (t0 >= steady_from.Get() ? probes.steady : probes.ramp).Add(one);
}

asio::awaitable<void> ProbeLoop(tcp::endpoint ep, const Run& run, Probes& probes) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  for (auto next = Clock::now(); next < run.end.Get(); next += 20ms) {
    asio::co_spawn(ex, Probe(ep, run.steady_from, probes), asio::detached);
    t.expires_at(next + 20ms);
    co_await t.async_wait(kToken);
  }
}

void LoadCase(const std::string& binary, bool h2, int seconds, int conns) {
  ServerProcess server(binary);
  if (!server.Ok()) {
    std::printf("server did not start\n");
    return;
  }
  Memory idle = server.Mem();
  Run run;
  run.ep = server.Endpoint();
  run.ramp_start = Clock::now();

  asio::io_context io;
  for (int i = 0; i < conns; ++i) {
    asio::co_spawn(io, h2 ? LoadConn<H2Session>(run) : LoadConn<H1Session>(run), asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&io] { io.run(); });
  // Probes run from the start of the ramp to the end, on a thread and event loop of their own.
  Probes probes;
  asio::io_context probe_io;
  asio::co_spawn(probe_io, ProbeLoop(run.ep, run, probes), asio::detached);
  std::thread probe_thread([&probe_io] { probe_io.run(); });

  // The ramp ends when every connection has had its first answer (at most 20 s).
  while (run.first_answers.load() + run.errors.load() < conns && Clock::now() - run.ramp_start < 20s) {
    std::this_thread::sleep_for(5ms);
  }
  double ramp_s = static_cast<double>(run.last_first_answer_us.load()) / 1e6;
  auto steady_from = Clock::now();
  run.steady_from.Set(steady_from);
  run.end.Set(steady_from + std::chrono::seconds(seconds));
  std::this_thread::sleep_until(steady_from + std::chrono::seconds(seconds) / 2);
  Memory loaded = server.Mem();
  for (auto& t : pool) t.join();
  probe_thread.join();
  std::this_thread::sleep_for(2s);
  Memory after = server.Mem();

  const char* proto = h2 ? "h2c" : "HTTP/1.1";
  std::printf("%s, %d connections: ramp %.2f s for %d first answers (%.0f conn/s), errors %d, server alive %s\n",
              proto, conns, ramp_s, run.first_answers.load(), ramp_s > 0 ? run.first_answers.load() / ramp_s : 0.0,
              run.errors.load(), server.Alive() ? "yes" : "NO");
  std::printf("  steady: %.0f req/s  %s\n", static_cast<double>(run.steady_requests.load()) / seconds,
              run.steady.Summary().c_str());
  std::printf("  probes (new connection each, every 20 ms): during the ramp %s; steady %s; failed %d\n",
              probes.ramp.Summary().c_str(), probes.steady.Summary().c_str(), probes.failed.load());
  std::printf("  server RSS: idle %.1f MB, loaded %.1f MB, 2 s after close %.1f MB (peak %.1f MB)\n", idle.rss_mb,
              loaded.rss_mb, after.rss_mb, after.peak_mb);
}

// ---------------------------------------------------------------------------------------------
// Attacks, over blocking sockets.

// Samples the server's memory every second until it grows by less than 1 MB a second (at most 20 s).
Memory WaitForSteadyMemory(const ServerProcess& server) {
  auto t0 = Clock::now();
  Memory m = server.Mem();
  for (Memory prev = m; Clock::now() - t0 < 20s; prev = m) {
    std::this_thread::sleep_for(1s);
    m = server.Mem();
    if (m.rss_mb - prev.rss_mb < 1) break;
  }
  return m;
}

void HpackCase(const std::string& binary, int attack_conns) {
  ServerProcess server(binary);
  if (!server.Ok()) return;
  Memory idle = server.Mem();
  // A 4 KiB entry in the server's HPACK table, then blocks of one-byte references to it (index 62 is
  // the newest entry of the dynamic table).
  const std::string first_block = testing::kHpackGetRoot + testing::HpackIndexedLiteral("x-big", std::string(4000, 'a'));
  const std::string ref_block = testing::kHpackGetRoot + std::string(250, '\xbe');
  std::vector<std::unique_ptr<testing::RawConn>> conns;
  std::vector<std::thread> drains;
  std::size_t sent = 0;
  for (int c = 0; c < attack_conns; ++c) {
    auto& conn = conns.emplace_back(std::make_unique<testing::RawConn>(server.Port()));
    drains.emplace_back([fd = conn->Fd()] {
      char buf[16384];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
    std::string out = testing::H2Start() + testing::H2Frame(testing::kFrameHeaders, testing::kFlagEndHeaders, 1, first_block);
    for (std::uint32_t id = 3; id < 512; id += 2) {
      out += testing::H2Frame(testing::kFrameHeaders, testing::kFlagEndHeaders, id, ref_block);
    }
    sent += out.size();
    conn->Send(out);
  }
  Memory m = WaitForSteadyMemory(server);
  std::printf("hpack amplification, %d connections, %.0f KB sent each: server RSS idle %.1f MB, under attack %.1f MB "
              "(peak %.1f MB), server alive %s\n",
              attack_conns, static_cast<double>(sent) / attack_conns / 1e3, idle.rss_mb, m.rss_mb, m.peak_mb,
              server.Alive() ? "yes" : "NO");
  for (auto& c : conns) ::shutdown(c->Fd(), SHUT_RDWR);
  for (auto& t : drains) t.join();
}

// One connection that opens `streams` uploads of `body` bytes each and never ends them.
class Uploader {
 public:
  Uploader(testing::RawConn& conn, int streams, std::size_t body) : conn_(conn), body_(body) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, s, 1);
    const std::string len = std::to_string(body);
    nghttp2_nv nv[] = {
        {(uint8_t*)":method", (uint8_t*)"POST", 7, 4, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":authority", (uint8_t*)"bench", 10, 5, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)":path", (uint8_t*)"/ping", 5, 5, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t*)"content-length", (uint8_t*)len.data(), 14, len.size(), NGHTTP2_NV_FLAG_NONE},
    };
    sent_.resize(static_cast<std::size_t>(streams));
    for (int i = 0; i < streams; ++i) {
      nghttp2_data_provider prd;
      prd.source.ptr = &sent_[static_cast<std::size_t>(i)];
      prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*,
                             nghttp2_data_source* src, void* user) -> ssize_t {
        auto* self = static_cast<Uploader*>(user);
        auto* done = static_cast<std::size_t*>(src->ptr);
        std::size_t n = std::min(length, self->body_ - 1 - *done);  // the last byte never goes
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
        std::memset(buf, 'u', n);
        *done += n;
        return static_cast<ssize_t>(n);
      };
      nghttp2_submit_request(session_, nullptr, nv, 5, &prd, nullptr);
    }
  }
  ~Uploader() { nghttp2_session_del(session_); }

  // Sends what flow control allows and reads what comes; false once the connection ended.
  bool Step() {
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      conn_.Send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    }
    if (n < 0) return false;
    pollfd p{conn_.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return true;
    char buf[16384];
    ssize_t got = ::recv(conn_.Fd(), buf, sizeof buf, 0);
    if (got <= 0) return false;
    return nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(got)) >= 0;
  }
  std::size_t Sent() const {
    std::size_t total = 0;
    for (auto s : sent_) total += s;
    return total;
  }

 private:
  testing::RawConn& conn_;
  std::size_t body_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::size_t> sent_;
};

void BodyCase(const std::string& binary, int attack_conns) {
  ServerProcess server(binary);
  if (!server.Ok()) return;
  Memory idle = server.Mem();
  std::atomic<std::size_t> sent{0};
  std::atomic<int> stalled{0};  // uploaders that could send nothing more for 5 s
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<testing::RawConn>> conns;
  for (int c = 0; c < attack_conns; ++c) {
    auto& conn = conns.emplace_back(std::make_unique<testing::RawConn>(server.Port()));
    threads.emplace_back([&conn = *conn, &sent, &stalled, &stop] {
      Uploader up(conn, 64, 16u << 20);
      auto last_progress = Clock::now();
      std::size_t last = 0;
      while (!stop && Clock::now() - last_progress < 5s) {
        if (!up.Step()) break;
        if (up.Sent() != last) {
          last = up.Sent();
          last_progress = Clock::now();
        }
      }
      sent += up.Sent();
      ++stalled;
      // Keep the connection open (and its window updates read) until the measurement is done.
      while (!stop) up.Step();
    });
  }
  while (stalled.load() < static_cast<int>(threads.size())) std::this_thread::sleep_for(100ms);
  Memory m = server.Mem();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("h2c unfinished bodies, %d connections x 64 streams x 16 MiB: %.0f MB accepted by the server; server "
              "RSS idle %.1f MB, under attack %.1f MB (peak %.1f MB), server alive %s\n",
              attack_conns, static_cast<double>(sent.load()) / 1e6, idle.rss_mb, m.rss_mb, m.peak_mb,
              server.Alive() ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVER_BINARY [case] [seconds] [conns] [attack_conns]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string binary = argv[1];
  const std::string which = argc > 2 ? argv[2] : "all";
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int conns = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int attack_conns = argc > 5 ? std::atoi(argv[5]) : 1;
  if (which == "all" || which == "h1") LoadCase(binary, false, seconds, conns);
  if (which == "all" || which == "h2c") LoadCase(binary, true, seconds, conns);
  if (which == "all" || which == "hpack") HpackCase(binary, attack_conns);
  if (which == "all" || which == "body") BodyCase(binary, attack_conns);
  return 0;
}
