// torvaned_unreachable: what watched contexts that cannot be reached cost the daemon.
//
// Runs the torvaned binary twice against the fake API server (a generated cluster of --pods pods on
// --nodes nodes, on CPUs other than the daemon's, not counted): first watching its one context, then
// watching it and --dead contexts more whose servers refuse every connection (loopback ports this
// program binds without listening, as a kubeconfig's stale contexts do). Each run lets the daemon
// settle for --warm-secs (connections, first lists, the first failures and their first back-offs),
// then measures over --secs:
//   - CPU: the daemon's user and system time, in percent of one core;
//   - threads: the daemon's thread count, sampled every second (median and most);
//   - log lines: the lines the daemon wrote in the window, per minute (the default window of 5
//     minutes holds the periodic reports of outages that began in the first minute);
//   - CPU and threads by thread name (the threads of a pool share their name).
// Goals: the dead contexts cost at most 10% of a core and 2 threads (median) more than the one
// healthy context alone, and the daemon logs fewer than 100 lines a minute after the first minute.
// Measure a Release build (make bench).
//
// Usage: torvaned_unreachable [--dead 99] [--warm-secs 60] [--secs 300] [--pods 500] [--nodes 5]
//                             [--cpus 0,1] [--torvaned PATH] [--fakeapi PATH] [--keep-logs DIR]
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
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/fake_server.h"
#include "tests/support/net/refusing_ports.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  std::size_t at = close + 2;
  for (int field = 3; field < 14 && at != std::string::npos; ++field) at = text.find(' ', at) + 1;
  char* end = nullptr;
  const double utime = std::strtod(text.c_str() + at, &end);
  const double stime = std::strtod(end, nullptr);
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int ProcessThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// CPU seconds per thread name (the threads of a pool share one) of a process.
std::map<std::string, double> CpuByThreadName(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::size_t at = close + 2;
    for (int field = 3; field < 14 && at != std::string::npos; ++field) at = text.find(' ', at) + 1;
    char* end = nullptr;
    const double utime = std::strtod(text.c_str() + at, &end);
    const double stime = std::strtod(end, nullptr);
    out[name] += (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

long LinesIn(const std::string& path) {
  std::ifstream in(path);
  return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

struct Figures {
  std::map<std::string, double> cpu_by_thread;  // percent of a core in the window, by thread name
  std::map<std::string, int> threads_by_name;   // at the window's end
  double cpu_pct = 0;
  int threads_median = 0;
  int threads_max = 0;
  double lines_per_min = 0;
  long warm_lines = 0;
};

// One daemon run watching `watch`; false when it does not come up.
bool Measure(const std::string& binary, const std::string& watch, const std::string& dir, int warm_secs, int secs,
             Figures& out) {
  const std::string home = dir + "/home";
  const std::string log = dir + "/daemon.log";
  std::filesystem::create_directories(home);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("TORVANE_")) continue;
    env_text.push_back(kv);
  }
  env_text.push_back("HOME=" + home);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string bin = binary, port_flag = "--port", zero = "0", watch_flag = "--watch", names = watch;
  char* args[] = {bin.data(), port_flag.data(), zero.data(), watch_flag.data(), names.data(), nullptr};
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  auto end = [&](bool ok) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out_pipe[0]);
    return ok;
  };
  if (rc != 0) return end(false);
  // Start-up connects every watched context before READY.
  std::string text;
  while (text.find("TORVANED_READY port=") == std::string::npos) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return end(false);
    char buf[256];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) return end(false);
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::seconds(warm_secs));
  out.warm_lines = LinesIn(log);
  const double cpu0 = ProcessCpuSeconds(pid);
  const auto by_thread0 = CpuByThreadName(pid);
  const auto t0 = Clock::now();
  std::vector<int> threads;
  for (int i = 0; i < secs; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    threads.push_back(ProcessThreads(pid));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu_pct = 100 * (ProcessCpuSeconds(pid) - cpu0) / wall;
  // Threads that ended in the window are missing here, and threads that started in it count whole.
  for (const auto& [name, used] : CpuByThreadName(pid)) {
    auto before = by_thread0.find(name);
    out.cpu_by_thread[name] = 100 * (used - (before == by_thread0.end() ? 0 : before->second)) / wall;
  }
  {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ++out.threads_by_name[name];
    }
  }
  out.lines_per_min = static_cast<double>(LinesIn(log) - out.warm_lines) * 60 / wall;
  std::sort(threads.begin(), threads.end());
  out.threads_median = threads[threads.size() / 2];
  out.threads_max = threads.back();
  return end(true);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = TORVANED_PATH, fakeapi, cpus = "0,1", keep;
#ifdef FAKEAPI_PATH
  fakeapi = FAKEAPI_PATH;
#endif
  int dead = 99, warm_secs = 60, secs = 300, pods = 500, nodes = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dead") dead = std::atoi(argv[i + 1]);
    if (a == "--warm-secs") warm_secs = std::atoi(argv[i + 1]);
    if (a == "--secs") secs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = std::atoi(argv[i + 1]);
    if (a == "--cpus") cpus = argv[i + 1];
    if (a == "--torvaned") binary = argv[i + 1];
    if (a == "--fakeapi") fakeapi = argv[i + 1];
    if (a == "--keep-logs") keep = argv[i + 1];
  }
  if (fakeapi.empty()) {
    std::fprintf(stderr, "this benchmark needs the fake API server (--fakeapi PATH)\n");
    return 1;
  }
  char tpl[] = "/tmp/torvaned-unreachable-XXXXXX";
  const std::string dir = ::mkdtemp(tpl);
  const pid_t server = torvane::bench::StartFakeApiBeside(
      fakeapi, "--pods " + std::to_string(pods) + " --nodes " + std::to_string(nodes), cpus, dir);
  if (server < 0) return 1;
  torvane::testing::RefusingPorts ports(dead);
  if (!ports.ok()) {
    std::perror("reserving loopback ports");
    return 1;
  }
  std::ofstream(dir + "/dead-kubeconfig") << ports.Kubeconfig();
  setenv("KUBECONFIG", (dir + "/kubeconfig:" + dir + "/dead-kubeconfig").c_str(), 1);
  std::string all = "fake";
  for (int i = 0; i < dead; ++i) all += ",dead-" + std::to_string(i);

  Figures alone, with_dead;
  const bool ok = Measure(binary, "fake", dir + "/alone", warm_secs, secs, alone) &&
                  Measure(binary, all, dir + "/with-dead", warm_secs, secs, with_dead);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (!keep.empty()) {
    std::filesystem::create_directories(keep);
    for (const char* run : {"alone", "with-dead"}) {
      std::error_code ec;
      std::filesystem::copy_file(dir + "/" + run + "/daemon.log", keep + "/" + run + ".log",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a daemon run failed\n");
    return 1;
  }
  std::printf("torvaned %s on CPUs %s; the fake cluster: %d pods on %d nodes; settle %d s, measure %d s\n",
              binary.c_str(), cpus.c_str(), pods, nodes, warm_secs, secs);
  std::printf("%-34s %10s %16s %18s\n", "", "CPU", "threads (max)", "log lines/min");
  std::printf("%-34s %8.1f %% %10d (%3d) %18.1f\n", "the healthy context alone", alone.cpu_pct, alone.threads_median,
              alone.threads_max, alone.lines_per_min);
  const std::string label = "with " + std::to_string(dead) + " refusing contexts";
  std::printf("%-34s %8.1f %% %10d (%3d) %18.1f\n", label.c_str(), with_dead.cpu_pct, with_dead.threads_median,
              with_dead.threads_max, with_dead.lines_per_min);
  std::printf("%-34s %8.1f %% %10d %24s   (goals: <= 10 %%, <= 2, < 100 lines/min)\n", "their cost",
              with_dead.cpu_pct - alone.cpu_pct, with_dead.threads_median - alone.threads_median, "");
  std::printf("lines in the first %d s: %ld alone, %ld with the refusing contexts\n", warm_secs, alone.warm_lines,
              with_dead.warm_lines);
  std::printf("\nby thread name, at the end of the window (threads) and over it (CPU): alone | with them\n");
  std::map<std::string, int> names;
  for (const Figures* f : {&alone, &with_dead}) {
    for (const auto& [name, n] : f->threads_by_name) names[name] += n;
    for (const auto& [name, pct] : f->cpu_by_thread) names[name] += 0;
  }
  for (const auto& [name, unused] : names) {
    auto get = [&](const Figures& f) {
      auto t = f.threads_by_name.find(name);
      auto c = f.cpu_by_thread.find(name);
      return std::make_pair(t == f.threads_by_name.end() ? 0 : t->second, c == f.cpu_by_thread.end() ? 0.0 : c->second);
    };
    const auto [ta, ca] = get(alone);
    const auto [td, cd] = get(with_dead);
    std::printf("  %-16s %4d %6.2f %% | %4d %6.2f %%\n", name.c_str(), ta, ca, td, cd);
  }
  return 0;
}
