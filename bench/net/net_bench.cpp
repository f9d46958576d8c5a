// HTTP server throughput on loopback: small requests per second over kept-alive connections, and the
// byte rate of one flushed streaming response. `net_bench --serve PORT` instead runs the same server
// for an outside load tool (bench/net/load.cpp, bench/net/wrk.sh). `net_bench --panic-cost inline` or
// `--panic-cost background` measures what the first handler panic costs each of four threads: with the
// stack symbolised on the thread itself (as base::Recover does) or by LogPanic's background thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/net/panic_log.h"
#include "lib/net/server.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::net {
namespace {

using testing::IoThreads;
using testing::RawConn;

Handler BenchHandler() {
  Router r;
  r.Handle("/ping", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await Reply(w, 200, "text/plain", "pong");
  });
  r.Handle("/stream", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string chunk(64 * 1024, 's');
    int n = std::atoi(req.QueryValue("chunks").c_str());
    w.Header().Set("Content-Type", "application/octet-stream");
    for (int i = 0; i < n; ++i) {
      auto st = co_await w.Write(chunk);
      if (st) st = co_await w.Flush();
      if (!st) co_return;
    }
  });
  return r.ToHandler();
}

// One server for the whole run, on two I/O threads (the daemon's pool is small too).
struct Fixture {
  Fixture() {
    server = Server::Listen(io.ex(), {}, BenchHandler()).value();
    server->Start();
  }
  IoThreads io;
  std::shared_ptr<Server> server;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_KeepAliveRequests(benchmark::State& state) {
  RawConn c(Shared().server->Port());
  const std::string req = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    c.Send(req);
    std::string resp = c.ReadUntil("pong");
    if (!resp.ends_with("pong")) {
      state.SkipWithError("bad response");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveRequests)->Threads(1)->Threads(4)->UseRealTime();

void BM_StreamedResponse(benchmark::State& state) {
  const int chunks = 256;  // 16 MiB per response
  std::int64_t bytes = 0;
  for (auto _ : state) {
    RawConn c(Shared().server->Port());
    c.Send("GET /stream?chunks=" + std::to_string(chunks) + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
    bytes += static_cast<std::int64_t>(c.ReadToEof().size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamedResponse)->UseRealTime()->Unit(benchmark::kMillisecond);

int Serve(int port) {
  IoThreads io;
  ServerOptions o;
  o.port = static_cast<std::uint16_t>(port);
  auto server = Server::Listen(io.ex(), o, BenchHandler());
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  (*server)->Start();
  std::cout << "listening on " << (*server)->Port() << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  io.Run((*server)->Shutdown(std::chrono::seconds(3)));
  return 0;
}

double RssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

int PanicCost(std::string_view how) {
  base::testing::TempDir dir;
  const std::string log = dir.File("log");
  (void)base::LogToFile(log, 1 << 24);
  const bool inline_trace = how == "inline";
  const double rss0 = RssMb();
  std::vector<double> ms;
  for (int i = 0; i < 4; ++i) {
    std::thread([&] {
      auto t0 = std::chrono::steady_clock::now();
      try {
        throw std::runtime_error("boom");
      } catch (...) {
        if (inline_trace) {
          base::Logf("panic in {} (recovered): {}\n{}", "bench", base::CurrentExceptionText(), base::CurrentExceptionTrace());
        } else {
          LogPanic("bench", std::current_exception());
        }
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }).join();
  }
  // Wait for the background thread's lines.
  testing::Eventually([&] {
    std::string text = base::testing::ReadFile(log);
    std::size_t n = 0;
    for (auto at = text.find("panic in bench"); at != std::string::npos; at = text.find("panic in bench", at + 1)) ++n;
    return n == 4;
  });
  base::LogToStderr();
  std::cout << "first panic on each of 4 threads, stack symbolised " << (inline_trace ? "on the thread" : "in the background")
            << ": ";
  for (double m : ms) std::cout << fmt::format("{:.1f} ms ", m);
  std::cout << fmt::format("on the panicking thread; process RSS +{:.1f} MB\n", RssMb() - rss0);
  return 0;
}

}  // namespace
}  // namespace torvane::net

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") return torvane::net::Serve(std::atoi(argv[2]));
  if (argc == 3 && std::string_view(argv[1]) == "--panic-cost") return torvane::net::PanicCost(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
