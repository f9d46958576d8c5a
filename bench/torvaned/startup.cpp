// torvaned_startup: the daemon's start-up and idle footprint without a cluster. Starts the torvaned
// binary RUNS times on port 0 with a fresh HOME and the in-memory store, and reports
//   - start to READY: from the spawn until the "TORVANED_READY port=" line is on its standard output;
//   - idle RSS: VmRSS of the process after it has served one /healthz and sat idle for IDLE_MS;
//   - SIGTERM to exit: the orderly shut-down of an idle daemon;
//   - and, as the machine's own floor, spawn to exit of /bin/true (a loaded machine inflates every
//     figure above by about as much as it inflates this one).
// Goals: READY within 50 ms, idle RSS at most 15 MB. Measure a Release build.
//
// Usage: torvaned_startup [path/to/torvaned] [runs=20] [idle_ms=1000]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/net/net_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double ready_ms = 0;
  double rss_mb = 0;
  double exit_ms = 0;
};

double RssMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    std::getline(in, key);
  }
  return -1;
}

bool MeasureOnce(const std::string& binary, int idle_ms, Run& out) {
  char home_tpl[] = "/tmp/torvaned-bench-XXXXXX";
  const std::string home = ::mkdtemp(home_tpl);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("TORVANE_")) continue;
    env_text.push_back(kv);
  }
  env_text.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary, port_flag = "--port", zero = "0";
  char* argv[] = {bin.data(), port_flag.data(), zero.data(), nullptr};

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (rc != 0) return false;

  std::string text;
  int port = 0;
  while (port == 0) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (auto at = text.find("TORVANED_READY port="); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port = std::atoi(text.c_str() + at + 20);
    }
  }
  out.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  bool ok = port > 0;
  if (ok) {
    torvane::net::testing::RawConn conn(static_cast<std::uint16_t>(port));
    conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ok = conn.ReadToEof().find(" 200 ") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    out.rss_mb = RssMB(pid);
  }
  const auto stop = Clock::now();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  out.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
  ::close(out_pipe[0]);
  std::filesystem::remove_all(home);
  return ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Spawn to exit of /bin/true, in milliseconds.
double SpawnFloorMs() {
  std::string bin = "/bin/true";
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : TORVANED_PATH;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int idle_ms = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1000;
  std::vector<double> ready, rss, exit_ms, floor_ms;
  for (int i = 0; i < runs; ++i) {
    floor_ms.push_back(SpawnFloorMs());
    Run r;
    if (!MeasureOnce(binary, idle_ms, r)) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    ready.push_back(r.ready_ms);
    rss.push_back(r.rss_mb);
    exit_ms.push_back(r.exit_ms);
  }
  std::printf("torvaned %s, %d runs, idle %d ms\n", binary.c_str(), runs, idle_ms);
  std::printf("start to READY   median %6.1f ms   p90 %6.1f ms   max %6.1f ms   (goal <= 50 ms)\n",
              Percentile(ready, 0.5), Percentile(ready, 0.9), Percentile(ready, 1.0));
  std::printf("idle RSS         median %6.1f MB   p90 %6.1f MB   max %6.1f MB   (goal <= 15 MB)\n",
              Percentile(rss, 0.5), Percentile(rss, 0.9), Percentile(rss, 1.0));
  std::printf("SIGTERM to exit  median %6.1f ms   p90 %6.1f ms   max %6.1f ms\n", Percentile(exit_ms, 0.5),
              Percentile(exit_ms, 0.9), Percentile(exit_ms, 1.0));
  std::printf("/bin/true        median %6.1f ms   p90 %6.1f ms   max %6.1f ms   (spawn to exit: the machine's floor)\n",
              Percentile(floor_ms, 0.5), Percentile(floor_ms, 0.9), Percentile(floor_ms, 1.0));
  return 0;
}
