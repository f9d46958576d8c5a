// torvaned_startup: the daemon's start-up and idle footprint.
//
// Without a cluster (the default) it starts the torvaned binary RUNS times on port 0 with a fresh
// HOME and the in-memory store, and reports
//   - start to READY: from the spawn until the "TORVANED_READY port=" line is on its standard output;
//   - idle RSS: VmRSS of the process after it has served one /healthz and sat idle for IDLE_MS;
//   - SIGTERM to exit: the orderly shut-down of an idle daemon;
//   - and, as the machine's own floor, spawn to exit of /bin/true (a loaded machine inflates every
//     figure above by about as much as it inflates this one).
// Goals: READY within 50 ms, idle RSS at most 15 MB. Measure a Release build.
//
// With --cluster it runs the daemon on 2 CPUs (--cpus) against the fake API server (on the other
// CPUs, not counted) serving a generated cluster of --pods pods on --nodes nodes, watched from boot
// with metrics on, and one subscriber to the pod list over the daemon's Events stream (a Connect
// stream from the moment READY is out; the subscriber runs on the other CPUs). It reports, for one
// run: start to READY, start to "core caches synced", start to the first complete list (the
// subscriber's view, snapshots and deltas applied, holds all --pods rows) with the daemon's CPU time
// at each of the two, when the largest envelope of that list began and finished arriving (the rest
// of the way to the complete list is the subscriber's decoding), the daemon's CPU and RSS from
// there through its first metrics cycles, then its idle CPU (percent of one core, nothing changing
// in the cluster) and RSS over --idle-secs, and SIGTERM to exit.
// Goals with 20,000 pods and 500 nodes: first complete list within 1.5 s, idle CPU at most 10% of
// a core, SIGTERM to exit within 150 ms.
//
// Usage: torvaned_startup [path/to/torvaned] [runs=20] [idle_ms=1000]
//        torvaned_startup --cluster [--pods 20000] [--nodes 500] [--cpus 0,1] [--settle-secs 40]
//                         [--idle-secs 60] [--torvaned PATH] [--fakeapi PATH] [--daemon-log PATH]
// (--daemon-log keeps the daemon's standard error there; by default it goes with the run's
// temporary directory.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <google/protobuf/arena.h>

#include "bench/support/fake_server.h"
#include "lib/connect/codec.h"
#include "tests/lib/net/net_fixture.h"
#include "torvane/v1/torvane.pb.h"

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

// This process's environment for a daemon with its own HOME and none of the TORVANE_ variables;
// data() is the array posix_spawn takes. Built in place: the pointers point into the strings.
class DaemonEnv {
 public:
  explicit DaemonEnv(const std::string& home) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("TORVANE_")) continue;
      text_.push_back(kv);
    }
    text_.push_back("HOME=" + home);
    for (auto& e : text_) ptrs_.push_back(e.data());
    ptrs_.push_back(nullptr);
  }
  DaemonEnv(const DaemonEnv&) = delete;
  DaemonEnv& operator=(const DaemonEnv&) = delete;
  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> ptrs_;
};

bool MeasureOnce(const std::string& binary, int idle_ms, Run& out) {
  char home_tpl[] = "/tmp/torvaned-bench-XXXXXX";
  const std::string home = ::mkdtemp(home_tpl);
  DaemonEnv env(home);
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
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, env.data());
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

// One subscriber to a list topic over the daemon's Events stream (Connect, protobuf, HTTP/1.1). It
// follows the list as a client does (a snapshot replaces the rows, a delta upserts and deletes) and
// notes when its view first holds `want` rows. Runs on a thread of its own, pinned to `cpus`, until
// the daemon ends the stream.
class ListSubscriber {
 public:
  ListSubscriber(std::uint16_t port, std::string token, std::string topic, std::size_t want, std::string cpus,
                 Clock::time_point start)
      : want_(want), start_(start) {
    thread_ = std::thread([this, port, token = std::move(token), topic = std::move(topic), cpus = std::move(cpus)] {
      torvane::bench::PinTo(cpus);
      Follow(port, token, topic);
    });
  }
  ~ListSubscriber() {
    if (thread_.joinable()) thread_.join();
  }
  ListSubscriber(const ListSubscriber&) = delete;
  ListSubscriber& operator=(const ListSubscriber&) = delete;

  // Seconds from the start to the first complete view; negative while there was none.
  double CompleteSeconds() const { return complete_s_.load(); }
  // Seconds from the start to the first bytes and to the last byte of the first envelope of
  // kLargeEnvelope bytes or more (the rows of the first complete list, before they are decoded);
  // negative when none (the first only for an envelope that took more than one read).
  double LargeEnvelopeStartSeconds() const { return large_start_s_.load(); }
  double LargeEnvelopeWholeSeconds() const { return large_whole_s_.load(); }
  // Seconds from the start to the first snapshot, and that snapshot's rows.
  double FirstSnapshotSeconds() const { return first_snapshot_s_.load(); }
  std::size_t FirstSnapshotRows() const { return first_snapshot_rows_.load(); }
  std::string Error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void Fail(std::string why) {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = std::move(why);
  }

  void Follow(std::uint16_t port, const std::string& token, const std::string& topic) {
    torvane::v1::EventsRequest req;
    req.set_session_id("startup-bench");
    req.add_topics(topic);
    const std::string body = torvane::connect::MakeEnvelope(0, req.SerializeAsString());
    torvane::net::testing::RawConn conn(port);
    if (!conn.Connected()) return Fail("cannot connect");
    conn.Send("POST /torvane.v1.TorvaneService/Events HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: " + token +
              "\r\nContent-Type: application/connect+proto\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    std::string raw, frames;
    bool head = false;
    std::size_t chunk_left = 0;
    std::vector<char> buf(1 << 20);
    while (true) {
      const ssize_t n = ::recv(conn.Fd(), buf.data(), buf.size(), 0);
      if (n <= 0) return;  // the daemon ended the stream (or the safety time-out)
      raw.append(buf.data(), static_cast<std::size_t>(n));
      if (!head) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (raw.find(" 200 ") > raw.find("\r\n")) return Fail("answer: " + raw.substr(0, raw.find("\r\n")));
        raw.erase(0, end + 4);
        head = true;
      }
      // Undo the chunked transfer coding into `frames`.
      std::size_t at = 0;
      while (at < raw.size()) {
        if (chunk_left > 0) {
          const std::size_t take = std::min(chunk_left, raw.size() - at);
          frames.append(raw, at, take);
          at += take;
          chunk_left -= take;
          continue;
        }
        const auto eol = raw.find("\r\n", at);
        if (eol == std::string::npos) break;
        if (eol == at) {  // the line end after a chunk's data
          at += 2;
          continue;
        }
        chunk_left = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        at = eol + 2;
        if (chunk_left == 0) return;
      }
      raw.erase(0, at);
      std::size_t off = 0;
      while (frames.size() - off >= 5) {
        const auto* b = reinterpret_cast<const unsigned char*>(frames.data() + off);
        const std::size_t len = (std::size_t{b[1]} << 24) | (std::size_t{b[2]} << 16) | (std::size_t{b[3]} << 8) | b[4];
        if (frames.size() - off < 5 + len) {
          if (len >= kLargeEnvelope && large_start_s_.load() < 0) large_start_s_ = Since();
          break;
        }
        if (len >= kLargeEnvelope && large_whole_s_.load() < 0) large_whole_s_ = Since();
        if ((b[0] & torvane::connect::kFlagEndStream) == 0) Apply(std::string_view(frames).substr(off + 5, len));
        off += 5 + len;
      }
      frames.erase(0, off);
    }
  }

  void Apply(std::string_view payload) {
    // Decoded whole, on an arena as a C++ client of large lists would: the rows of a 20,000-pod list
    // are about a million small messages, which one by one on the heap cost this thread more than
    // the daemon spends sending them.
    google::protobuf::ArenaOptions opts;
    opts.start_block_size = 64 << 10;
    opts.max_block_size = 1 << 20;
    google::protobuf::Arena arena(opts);
    torvane::v1::Envelope& env = *google::protobuf::Arena::CreateMessage<torvane::v1::Envelope>(&arena);
    if (!env.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return Fail("an undecodable envelope");
    if (!env.error().empty()) return Fail("topic error: " + env.error());
    if (env.has_list_snapshot()) {
      rows_.clear();
      for (const auto& r : env.list_snapshot().rows()) rows_.insert(r.id());
      if (first_snapshot_s_.load() < 0) {
        first_snapshot_rows_ = rows_.size();
        first_snapshot_s_ = Since();
      }
    } else if (env.has_list_delta()) {
      for (const auto& r : env.list_delta().upserts()) rows_.insert(r.id());
      for (const auto& id : env.list_delta().deletes()) rows_.erase(id);
    }
    if (rows_.size() >= want_ && complete_s_.load() < 0) complete_s_ = Since();
  }

  double Since() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  const std::size_t want_;
  const Clock::time_point start_;
  std::unordered_set<std::string> rows_;  // the subscriber thread's own
  std::atomic<double> complete_s_{-1};
  std::atomic<double> first_snapshot_s_{-1};
  std::atomic<double> large_start_s_{-1};
  std::atomic<double> large_whole_s_{-1};
  static constexpr std::size_t kLargeEnvelope = 1 << 20;
  std::atomic<std::size_t> first_snapshot_rows_{0};
  mutable std::mutex mu_;
  std::string error_;  // guarded by mu_
  std::thread thread_;
};

bool FileHas(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(needle) != std::string::npos;
}

int RunWithCluster(int argc, char** argv) {
  std::string binary = TORVANED_PATH, fakeapi, cpus = "0,1";
#ifdef FAKEAPI_PATH
  fakeapi = FAKEAPI_PATH;
#endif
  std::string log;
  int pods = 20000, nodes = 500, settle_secs = 40, idle_secs = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = std::atoi(argv[i + 1]);
    if (a == "--cpus") cpus = argv[i + 1];
    if (a == "--settle-secs") settle_secs = std::atoi(argv[i + 1]);
    if (a == "--idle-secs") idle_secs = std::atoi(argv[i + 1]);
    if (a == "--torvaned") binary = argv[i + 1];
    if (a == "--fakeapi") fakeapi = argv[i + 1];
    if (a == "--daemon-log") log = argv[i + 1];
  }
  if (fakeapi.empty()) {
    std::fprintf(stderr, "--cluster needs the fake API server (--fakeapi PATH)\n");
    return 1;
  }
  char tpl[] = "/tmp/torvaned-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tpl);
  const pid_t server = torvane::bench::StartFakeApiBeside(
      fakeapi, "--pods " + std::to_string(pods) + " --nodes " + std::to_string(nodes), cpus, dir);
  if (server < 0) return 1;
  const std::string home = dir + "/home";
  if (log.empty()) log = dir + "/daemon.log";
  std::filesystem::create_directories(home);
  DaemonEnv env(home);
  std::string port_flag = "--port", zero = "0", watch_flag = "--watch", context = "fake";
  char* args[] = {binary.data(), port_flag.data(), zero.data(), watch_flag.data(), context.data(), nullptr};
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  auto finish = [&](int status) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::close(out_pipe[0]);
    std::filesystem::remove_all(dir);
    return status;
  };
  if (rc != 0) return finish(1);
  std::string text;
  while (text.find("TORVANED_READY port=") == std::string::npos || text.find('\n', text.find("TORVANED_READY")) == std::string::npos) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return finish(1);
    char buf[256];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) return finish(1);
    text.append(buf, static_cast<std::size_t>(n));
  }
  const double ready_s = since(start);
  const auto port = static_cast<std::uint16_t>(std::atoi(text.c_str() + text.find("TORVANED_READY port=") + 20));
  std::string token;
  if (auto at = text.find("TORVANED_TOKEN "); at != std::string::npos) {
    token = text.substr(at + 15, text.find('\n', at) - at - 15);
  }
  auto list = std::make_unique<ListSubscriber>(port, token, "fake|list|pods|", static_cast<std::size_t>(pods),
                                               torvane::bench::OtherCpus(cpus), start);
  while (!FileHas(log, "core caches synced")) {
    if (since(start) > 600) {
      std::fprintf(stderr, "the caches did not sync within 10 minutes (log %s)\n", log.c_str());
      return finish(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double synced_s = since(start);
  const double cpu_synced = ProcessCpuSeconds(pid);
  const double rss_synced = RssMB(pid);
  while (list->CompleteSeconds() < 0 && list->Error().empty() && since(start) < 600) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (list->CompleteSeconds() < 0) {
    std::fprintf(stderr, "the pod list never held %d rows: %s\n", pods, list->Error().c_str());
    return finish(1);
  }
  // Within 2 ms of the complete list: less sensitive to a loaded machine than the wall time.
  const double cpu_complete = ProcessCpuSeconds(pid);
  // The first metrics cycle starts 2 s after the sync; --settle-secs covers it and a second one.
  double rss_peak = rss_synced;
  const auto settle_until = Clock::now() + std::chrono::seconds(settle_secs);
  while (Clock::now() < settle_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    rss_peak = std::max(rss_peak, RssMB(pid));
  }
  const double cpu_settled = ProcessCpuSeconds(pid);
  const double rss_settled = RssMB(pid);
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const double idle_cpu = ProcessCpuSeconds(pid) - cpu_settled;
  const double idle_wall = since(idle_from);
  const double rss_idle = RssMB(pid);
  const auto stop = Clock::now();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  const double exit_ms = since(stop) * 1000;
  pid = -1;
  std::printf("torvaned %s with %d pods on %d nodes, metrics on, daemon on CPUs %s\n", binary.c_str(), pods, nodes,
              cpus.c_str());
  std::printf("start to READY            %8.2f s\n", ready_s);
  std::printf("start to caches synced    %8.2f s   (CPU %.2f s, RSS %.1f MB)\n", synced_s, cpu_synced, rss_synced);
  std::printf("start to first snapshot   %8.2f s   (%zu rows)\n", list->FirstSnapshotSeconds(), list->FirstSnapshotRows());
  std::printf("start to list's first byte %7.2f s   (its largest envelope)\n", list->LargeEnvelopeStartSeconds());
  std::printf("start to list delivered  %9.2f s   (that envelope's last byte, before the subscriber decodes it)\n",
              list->LargeEnvelopeWholeSeconds());
  std::printf("start to complete list    %8.2f s   (CPU %.2f s; goal <= 1.5 s)\n", list->CompleteSeconds(), cpu_complete);
  std::printf("the next %d s             CPU %.2f s, RSS %.1f MB at the end (peak %.1f MB)\n", settle_secs,
              cpu_settled - cpu_synced, rss_settled, rss_peak);
  std::printf("idle CPU over %.0f s       %8.1f %% of a core   (goal <= 10 %%)\n", idle_wall, 100 * idle_cpu / idle_wall);
  std::printf("idle RSS                  %8.1f MB\n", rss_idle);
  std::printf("SIGTERM to exit           %8.1f ms%s   (goal <= 150 ms)\n", exit_ms,
              WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "" : "   (the daemon did not exit cleanly)");
  list.reset();  // its stream ended with the daemon
  return finish(0);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--cluster") return RunWithCluster(argc, argv);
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
