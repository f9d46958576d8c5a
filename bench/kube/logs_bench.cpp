// Log streaming throughput: one followed pod log of many generated lines (the fake API server, a
// child process pinned to other CPUs so that its CPU is not counted, sends them and then ends the
// stream) read through the cluster's log stream (Cluster::ServeLogs behind the daemon's HTTP server
// on loopback, as "/api/logs" serves it) by a plain socket client that counts the "line" events
// until the "end" event. Reports lines/s, MB/s of log text and of the event stream, and the CPU of
// this process (daemon side and the small client together) per line. For reference, the same log
// read first straight from the API server by the daemon's Kubernetes client (lines counted only):
// what the upstream and the client's transport alone allow on these CPUs.
//
//   kube_logs_bench [--lines 1000000] [--bytes 100] [--cpus 0,1] [--http1 1] [--fakeapi PATH]
//
// --http1 1 makes the API server speak HTTP/1.1 only (HTTP/2 otherwise, as a real one does).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/fake_server.h"
#include "lib/base/log.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/client/kubeconfig.h"
#include "lib/net/server.h"
#include "src/kube/cluster.h"

namespace {

using namespace torvane;
using Clock = std::chrono::steady_clock;

struct Read {
  long lines = 0;
  std::size_t bytes = 0;  // of the response, headers and chunk framing included
  bool ended = false;     // the "end" event came
};

// GETs `target` on 127.0.0.1:port and counts "line" events until the "end" event (or the close).
// Frames are written whole, so chunk framing never splits an event; the last few bytes of each read
// are kept so that a pattern split across two reads still counts once.
Read Stream(int port, const std::string& target) {
  Read r;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return r;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return r;
  constexpr std::string_view kLine = "event: line\n", kEnd = "event: end\n";
  std::vector<char> buf(1 << 16);
  std::string window;  // the kept tail of the previous read, then this read
  while (!r.ended) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    r.bytes += static_cast<std::size_t>(n);
    const std::size_t kept = window.size();
    window.append(buf.data(), static_cast<std::size_t>(n));
    // Count matches that end inside the new bytes only.
    for (std::size_t at = window.find(kLine); at != std::string::npos; at = window.find(kLine, at + 1)) {
      if (at + kLine.size() > kept) ++r.lines;
    }
    if (auto at = window.find(kEnd); at != std::string::npos && at + kEnd.size() > kept) r.ended = true;
    window.erase(0, window.size() - std::min(window.size(), kLine.size() - 1));
  }
  ::close(s);
  return r;
}

// Reads the followed log straight from the API server; the lines and the seconds, -1 on failure.
std::pair<long, double> Direct() {
  auto cfg = k8s::LoadKubeconfig({std::getenv("KUBECONFIG")});
  if (!cfg) return {-1, 0};
  auto rest = k8s::BuildRestConfig(*cfg);
  if (!rest) return {-1, 0};
  auto client = k8s::NewClient(*rest);
  if (!client) return {-1, 0};
  k8s::LogOptions opts;
  opts.container = "app";
  opts.follow = true;
  opts.tail_lines = 1;
  const auto t0 = Clock::now();
  auto stream = (*client)->PodLogs(k8s::Context{}, "bench", "chatty", opts);
  if (!stream) return {-1, 0};
  std::vector<char> buf(1 << 16);
  long lines = 0;
  while (true) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    lines += std::count(buf.data(), buf.data() + *n, '\n');
  }
  return {lines, std::chrono::duration<double>(Clock::now() - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 1000000;
  int bytes = 100;
  std::string cpus = "0,1";
  std::string fakeapi = FAKEAPI_PATH;
  bool http1 = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--lines") lines = std::atol(argv[i + 1]);
    if (a == "--bytes") bytes = std::atoi(argv[i + 1]);
    if (a == "--cpus") cpus = argv[i + 1];
    if (a == "--fakeapi") fakeapi = argv[i + 1];
    if (a == "--http1") http1 = std::strcmp(argv[i + 1], "1") == 0;
  }
  char tmpl[] = "/tmp/logsbench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pod = dir + "/pod.yaml";
  std::ofstream(pod) << "{apiVersion: v1, kind: Pod, metadata: {name: chatty, namespace: bench}, "
                        "spec: {containers: [{name: app, image: nginx}]}, status: {phase: Running}}\n";
  pid_t server = bench::StartFakeApiBeside(fakeapi,
                                           "--load " + pod + " --follow-log-lines " + std::to_string(lines) +
                                               " --follow-log-bytes " + std::to_string(bytes) +
                                               (http1 ? " --no-http2" : ""),
                                           cpus, dir);
  if (server < 0) return 1;
  (void)base::LogToFile(dir + "/log", 1 << 26);

  auto stop = base::StopSignal::New();
  auto built = kube::NewCluster("fake", kube::kScopeAll, nullptr, stop);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Message().c_str());
    kill(server, SIGTERM);
    return 1;
  }
  kube::ClusterPtr cluster = *built;
  cluster->Start();
  const auto t_sync = Clock::now();
  while (!cluster->synced() || cluster->podsIn("bench").empty()) {
    if (Clock::now() - t_sync > std::chrono::minutes(1)) {
      std::fprintf(stderr, "the cluster did not sync\n");
      kill(server, SIGTERM);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The daemon's front runs its HTTP server on two I/O threads.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&io] { io.run(); });
  net::Handler h = [cluster](net::Request& req, net::ResponseWriter& w) { return cluster->ServeLogs(req, w); };
  auto http = net::Server::Listen(io.get_executor(), {.host = "127.0.0.1", .port = 0}, std::move(h));
  if (!http) {
    std::fprintf(stderr, "%s\n", http.error().Message().c_str());
    kill(server, SIGTERM);
    return 1;
  }
  (*http)->Start();

  const auto [direct_lines, direct_secs] = Direct();

  // tail=1: the follower's stored lines (three) are cut to one before the generated ones.
  const std::string target = "/api/logs?ns=bench&pod=chatty&container=app&follow=1&tail=1";
  const double cpu0 = bench::CpuSeconds();
  const auto t0 = Clock::now();
  Read r = Stream((*http)->Port(), target);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = bench::CpuSeconds() - cpu0;

  const double text_mb = static_cast<double>(r.lines) * (bytes + 1) / 1e6;
  std::printf("log of %ld lines x %d B through /api/logs (follow): %ld line events%s in %.3f s\n", lines, bytes,
              r.lines, r.ended ? " and the end" : ", NO end event", secs);
  std::printf("  %.0f lines/s, %.1f MB/s of log text, %.1f MB/s of event stream (%.1f MB)\n", r.lines / secs,
              text_mb / secs, static_cast<double>(r.bytes) / 1e6 / secs, static_cast<double>(r.bytes) / 1e6);
  std::printf("  reference, the log read straight from the API server: %ld lines in %.3f s, %.0f lines/s\n",
              direct_lines, direct_secs, direct_lines / direct_secs);
  std::printf("  process CPU %.3f s (%.0f%% of one core): %.3f CPU-us per line\n", cpu, 100.0 * cpu / secs,
              r.lines > 0 ? cpu * 1e6 / static_cast<double>(r.lines) : 0.0);

  boost::asio::co_spawn(io, (*http)->Shutdown(std::chrono::seconds(1)), boost::asio::use_future).wait();
  stop->Close();
  work.reset();
  io.stop();
  for (auto& t : io_threads) t.join();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  for (const char* f : {"/kubeconfig", "/ready", "/pod.yaml", "/log"}) std::remove((dir + f).c_str());
  rmdir(dir.c_str());
  return r.ended && r.lines >= lines ? 0 : 1;
}
