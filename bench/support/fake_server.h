// Helpers of the benchmarks that run the fake API server as a child process (so that its memory and
// CPU are not counted): starting it and waiting for it, and the process's own memory and CPU figures.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace torvane::bench {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when absent.
inline long StatusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Threads of this process right now.
inline int Threads() { return static_cast<int>(StatusKb("Threads:")); }

// Sockets this process has open right now.
inline int OpenSockets() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
  }
  closedir(d);
  return n;
}

// CPU time used by this process so far (user and system), in seconds.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs `cmd` under /bin/sh; -1 when it cannot be started.
inline pid_t Spawn(const std::string& cmd) {
  const char* sh[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(sh), environ) != 0) return -1;
  return pid;
}

// Starts the fake API server with `cmd` (which writes its "listening on" line to `ready`) and waits
// up to 5 minutes for that line; -1 (the server killed) when it does not come.
inline pid_t StartFakeApi(const std::string& cmd, const std::string& ready) {
  pid_t server = Spawn("exec " + cmd + " > " + ready);
  if (server < 0) return -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (true) {
    std::ifstream f(ready);
    std::string line;
    if (std::getline(f, line) && line.rfind("listening", 0) == 0) return server;
    if (std::chrono::steady_clock::now() > until) {
      kill(server, SIGTERM);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The CPUs of this machine other than `cpus` ("0,1" -> "2,3,...,7"), for the server's taskset.
inline std::string OtherCpus(const std::string& cpus) {
  std::string out;
  const std::string padded = "," + cpus + ",";
  for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
    if (padded.find("," + std::to_string(i) + ",") != std::string::npos) continue;
    out += (out.empty() ? "" : ",") + std::to_string(i);
  }
  return out;
}

// From here on this process (and every thread it starts later) runs on `cpus` ("0,1").
inline void PinTo(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t at = 0; at <= cpus.size();) {
    size_t comma = cpus.find(',', at);
    if (comma == std::string::npos) comma = cpus.size();
    CPU_SET(std::atoi(cpus.substr(at, comma - at).c_str()), &set);
    at = comma + 1;
  }
  sched_setaffinity(0, sizeof set, &set);
}

// Starts the fake API server `fakeapi` with `args` on the CPUs other than `cpus` (its kubeconfig
// written to dir/kubeconfig), then pins this process to `cpus` and points KUBECONFIG at the
// server; -1 (with a message) when the server does not start.
inline pid_t StartFakeApiBeside(const std::string& fakeapi, const std::string& args, const std::string& cpus,
                                const std::string& dir) {
  const std::string kubeconfig = dir + "/kubeconfig";
  pid_t server = StartFakeApi("taskset -c " + OtherCpus(cpus) + " " + fakeapi + " " + args + " --kubeconfig " +
                                  kubeconfig,
                              dir + "/ready");
  if (server < 0) {
    std::fprintf(stderr, "fake API server %s did not start\n", fakeapi.c_str());
    return -1;
  }
  PinTo(cpus);
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  return server;
}

}  // namespace torvane::bench
