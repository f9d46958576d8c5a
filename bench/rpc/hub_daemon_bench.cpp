// rpc_hub_daemon_bench: what clients of the streaming hub cost the whole daemon, seen from outside,
// and whether the daemon gives the memory back once they leave.
//
// A Release torvaned runs as a child process against the fake API server (another child) serving a
// generated cluster of --pods pods, watched from boot; every client is a thread of this program on
// loopback. Each mode runs on a fresh daemon, after its caches synced and it sat idle past its heap
// trimmer's first look (--settle seconds from its start; the idle figures are taken then):
//   spellings  8 Events sessions that never read and one that reads, each naming --spellings
//              distinct percent-encoded spellings of the pod list;
//   sessions   --sessions Events sessions that never read, each naming the pod list once;
//   update     one Events session that never reads, naming the pod list, then --updates UpdateTopics
//              calls in a row, each adding the pod list --repeat times.
// While the sessions are open (--hold seconds), one thread times an authenticated Ping of the
// cluster (Connect JSON) and another GET /readyz, one request after another, each on a fresh
// connection. Printed: the daemon's peak RSS above idle, the probes' median and max; then the
// sessions close and, every
// --step seconds for --after seconds, the RSS, the heap in use (Stats' heapMB), the huge pages in
// the RSS, the RSS beyond the heap in use less that at idle ("extra": what the heap holds free and
// resident beyond the daemon's own pages of code, stacks and idle slack), and how long that Stats
// call took (reading the heap in use walks the allocator's free blocks with its lock held, so a heap
// left in pieces shows there).
// Goals with 2,000 pods: at most 300 MB of RSS above idle, Ping and /readyz under 1 s, and within
// 30 s of the close an extra of at most 100 MB, and the RSS back near idle.
//
// --max-rss (MB) ends the sessions early when the daemon grows past it, so that a daemon without
// bounds does not take the machine's memory from everything else running on it.
//
// Usage: rpc_hub_daemon_bench [--mode=all|spellings|sessions|update] [--pods=2000] [--spellings=512]
//                             [--sessions=512] [--updates=200] [--repeat=512] [--hold=30]
//                             [--after=45] [--step=5] [--settle=35] [--max-rss=8000]
//                             [--torvaned=PATH] [--fakeapi=PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/fake_server.h"
#include "lib/connect/codec.h"
#include "tests/cmd/torvaned/daemon_process.h"
#include "torvane/v1/torvane.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using torvane::torvaned::testing::DaemonProcess;

constexpr double kMiB = 1024.0 * 1024.0;
// How long one probe, one session's response head or one unary call may take before it counts as
// failed.
constexpr auto kCallLimit = std::chrono::seconds(120);

std::string FlagText(int argc, char** argv, std::string_view name, std::string def) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
  }
  return def;
}

long FlagNum(int argc, char** argv, std::string_view name, long def) {
  const std::string text = FlagText(argc, argv, name, "");
  return text.empty() ? def : std::atol(text.c_str());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/PID/<file> given in kB ("VmRSS", "AnonHugePages"), in MiB; -1 when absent.
double ProcMiB(pid_t pid, const char* file, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return -1;
}

double RssMiB(pid_t pid) { return ProcMiB(pid, "status", "VmRSS"); }
double HugeMiB(pid_t pid) { return ProcMiB(pid, "smaps_rollup", "AnonHugePages"); }

// The n-th spelling of the all-namespaces list of `kind` in context `ctx`: each letter of the two
// names as it is, or percent-encoded in upper-case hex, or in lower-case hex where that differs
// (n counts in that mixed radix, the first letter fastest). Spelling 0 is the plain topic; the
// others are distinct texts of the same list, as many as the product of the letters' choices.
std::string Spelling(std::string_view ctx, std::string_view kind, long n) {
  auto spell = [&n](std::string_view word) {
    std::string out;
    for (char c : word) {
      const auto byte = static_cast<unsigned char>(c);
      const std::string upper = fmt::format("%{:02X}", byte), lower = fmt::format("%{:02x}", byte);
      const long choices = upper == lower ? 2 : 3;
      const long pick = n % choices;
      n /= choices;
      out += pick == 0 ? std::string(1, c) : pick == 1 ? upper : lower;
    }
    return out;
  };
  std::string topic = spell(ctx);
  topic += "|list|";
  topic += spell(kind);
  return topic + "|";
}

// One loopback TCP connection to the daemon, with a deadline on every read.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Send(std::string_view data) {
    while (ok_ && !data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) ok_ = false;
      if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_;
  }

  // Reads until the response head is in; its status code, or 0 (closed, or `deadline` passed).
  // Reads in small steps, so that little of what follows the head is taken off the socket.
  int ReadHead(Clock::time_point deadline) {
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome(deadline, 512)) return 0;
    }
    return Status();
  }

  // Reads one whole response (a Content-Length or chunked body); its status code and body, or 0.
  int ReadResponse(Clock::time_point deadline, std::string* body = nullptr) {
    const int code = ReadHead(deadline);
    if (code == 0) return 0;
    const std::size_t start = in_.find("\r\n\r\n") + 4;
    const std::string head = in_.substr(0, start);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      const std::size_t want = start + std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      while (in_.size() < want) {
        if (!ReadSome(deadline, 64 << 10)) return 0;
      }
      if (body) *body = in_.substr(start, want - start);
      return code;
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (in_.find("\r\n0\r\n\r\n", start - 2) == std::string::npos) {
        if (!ReadSome(deadline, 64 << 10)) return 0;
      }
      if (body) *body = in_.substr(start);  // still chunked; only searched
      return code;
    }
    return code;  // no body
  }

  // Reads and forgets everything until the peer closes, or Shutdown.
  void Drain() {
    std::vector<char> buf(1 << 20);
    while (::recv(fd_, buf.data(), buf.size(), 0) > 0) {
    }
  }

  // Ends both directions; a Drain on another thread returns. The descriptor stays until Close.
  void Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Ends the connection (a reset where data lay unread).
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadSome(Clock::time_point deadline, std::size_t most) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!ok_ || left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    std::string buf(most, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    in_.append(buf, 0, static_cast<std::size_t>(n));
    return true;
  }

  int Status() const {
    const auto sp = in_.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(in_.c_str() + sp + 1);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// A Connect JSON unary call of the daemon's service; its status code (0: no answer in time).
int Unary(std::uint16_t port, const std::string& token, std::string_view method, const std::string& json,
          std::string* body = nullptr) {
  Conn c(port);
  c.Send(fmt::format("POST /torvane.v1.TorvaneService/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     method, token, json.size(), json));
  return c.ReadResponse(Clock::now() + kCallLimit, body);
}

// The heap in use as the daemon's Stats give it, in MiB; -1 without an answer.
double HeapMiB(std::uint16_t port, const std::string& token) {
  std::string body;
  if (Unary(port, token, "Stats", "{}", &body) != 200) return -1;
  const auto at = body.find("\"heapMB\":");
  return at == std::string::npos ? -1 : std::atof(body.c_str() + at + 9);
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) out += (out.size() > 1 ? ",\"" : "\"") + s + "\"";
  return out + "]";
}

// One Events session over Connect (protobuf, HTTP/1.1). Open sends the request; Started waits for
// the response head. A reading session then takes and forgets everything on a thread of its own;
// the others never read again, so that the daemon's writes to them stall.
class Session {
 public:
  Session(std::uint16_t port, std::string id, const std::vector<std::string>& topics, bool reads)
      : conn_(port), id_(std::move(id)), reads_(reads) {
    torvane::v1::EventsRequest req;
    req.set_session_id(id_);
    for (const std::string& t : topics) req.add_topics(t);
    body_ = torvane::connect::MakeEnvelope(0, req.SerializeAsString());
  }
  ~Session() { Close(); }

  void Open(const std::string& token) {
    conn_.Send("POST /torvane.v1.TorvaneService/Events HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: " + token +
               "\r\nContent-Type: application/connect+proto\r\nContent-Length: " + std::to_string(body_.size()) +
               "\r\n\r\n" + body_);
    body_.clear();
  }
  // True once the daemon answered 200 before `deadline`.
  bool Started(Clock::time_point deadline) {
    const bool ok = conn_.ReadHead(deadline) == 200;
    if (ok && reads_) reader_ = std::thread([this] { conn_.Drain(); });
    return ok;
  }
  void Close() {
    conn_.Shutdown();
    if (reader_.joinable()) reader_.join();
    conn_.Close();
  }
  const std::string& id() const { return id_; }

 private:
  Conn conn_;
  const std::string id_;
  const bool reads_;
  std::string body_;
  std::thread reader_;
};

// Times one kind of request, one after another with a short pause, until stopped.
class Probe {
 public:
  Probe(std::uint16_t port, std::string request) {
    thread_ = std::thread([this, port, request = std::move(request)] {
      while (!stop_.load()) {
        const auto t0 = Clock::now();
        Conn c(port);
        c.Send(request);
        const int code = c.ReadResponse(t0 + kCallLimit);
        secs_.push_back(Seconds(Clock::now() - t0));
        if (code != 200) ++failed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // Stops and returns "median X s, max Y s (N requests, F failed)".
  std::string Finish() {
    stop_ = true;
    thread_.join();
    if (secs_.empty()) return "no request finished";
    std::sort(secs_.begin(), secs_.end());
    return fmt::format("median {:6.3f} s, max {:7.3f} s ({} requests{})", secs_[secs_.size() / 2], secs_.back(),
                       secs_.size(), failed_ ? fmt::format(", {} not answered 200", failed_) : "");
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> secs_;  // the probe thread's until Finish joins it
  int failed_ = 0;
  std::thread thread_;
};

struct Options {
  std::string torvaned, kubeconfig;
  long pods, spellings, sessions, updates, repeat, hold, after, step, settle, max_rss;
};

// One mode on a fresh daemon; false when the daemon did not start.
bool RunMode(const Options& o, const std::string& mode) {
  DaemonProcess d({"--port", "0", "--watch", "fake"}, {{"KUBECONFIG", o.kubeconfig}}, o.torvaned);
  const auto started = Clock::now();
  if (!d.WaitReady() || !d.WaitStderr("core caches synced", std::chrono::minutes(5))) {
    std::fprintf(stderr, "%s: the daemon did not start and sync\n%s", mode.c_str(), d.Stderr().c_str());
    return false;
  }
  const pid_t pid = d.Pid();
  const std::uint16_t port = d.Port();
  const std::string token = d.Token();
  std::this_thread::sleep_until(started + std::chrono::seconds(o.settle));
  const double idle_rss = RssMiB(pid), idle_heap = HeapMiB(port, token);
  const double idle_slack = idle_rss - idle_heap;

  // The sessions of the mode.
  std::vector<std::unique_ptr<Session>> sessions;
  std::string what;
  if (mode == "spellings") {
    std::vector<std::string> topics;
    for (long i = 1; i <= o.spellings; ++i) topics.push_back(Spelling("fake", "pods", i));
    for (int i = 0; i < 9; ++i) {
      sessions.push_back(std::make_unique<Session>(port, fmt::format("spell-{}", i), topics, /*reads=*/i == 8));
    }
    what = fmt::format("8 sessions that never read + 1 that reads, each naming {} spellings of the pod list",
                       o.spellings);
  } else if (mode == "sessions") {
    for (long i = 0; i < o.sessions; ++i) {
      sessions.push_back(std::make_unique<Session>(port, fmt::format("many-{}", i),
                                                   std::vector<std::string>{"fake|list|pods|"}, /*reads=*/false));
    }
    what = fmt::format("{} sessions that never read, each naming the pod list once", o.sessions);
  } else {
    sessions.push_back(std::make_unique<Session>(port, "update-0", std::vector<std::string>{"fake|list|pods|"},
                                                 /*reads=*/false));
    what = fmt::format("1 session that never reads; {} UpdateTopics adding the pod list {} times each", o.updates,
                       o.repeat);
  }

  Probe ping(port, "POST /torvane.v1.TorvaneService/Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: " + token +
                       "\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"ctx\":\"fake\"}");
  Probe ready(port, "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::atomic<bool> holding{true}, over{false};
  std::atomic<double> peak{idle_rss};
  std::thread sampler([&] {
    while (holding.load()) {
      const double rss = RssMiB(pid);
      peak = std::max(peak.load(), rss);
      if (rss > static_cast<double>(o.max_rss)) over = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto t0 = Clock::now();
  for (auto& s : sessions) s->Open(token);
  int refused = 0;
  for (auto& s : sessions) refused += s->Started(t0 + kCallLimit) ? 0 : 1;
  int update_failed = 0;
  long updates_done = 0;
  if (mode == "update") {
    const std::string add = JsonList(std::vector<std::string>(static_cast<std::size_t>(o.repeat), "fake|list|pods|"));
    const std::string req = fmt::format("{{\"sessionId\":\"update-0\",\"add\":{}}}", add);
    for (; updates_done < o.updates && !over.load() && Clock::now() < t0 + std::chrono::seconds(o.hold);
         ++updates_done) {
      if (Unary(port, token, "UpdateTopics", req) != 200) ++update_failed;
    }
  }
  while (Clock::now() < t0 + std::chrono::seconds(o.hold) && !over.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double held = Seconds(Clock::now() - t0);
  const double rss_end = RssMiB(pid);
  const std::string ping_line = ping.Finish(), ready_line = ready.Finish();
  holding = false;
  sampler.join();

  std::printf("\n== %s: %s\n", mode.c_str(), what.c_str());
  std::printf("idle                RSS %7.0f MiB, heap in use %6.0f MiB, RSS beyond the heap %5.0f MiB\n", idle_rss,
              idle_heap, idle_slack);
  std::printf("sessions open %4.0f s  RSS peak %7.0f MiB (%+.0f MiB above idle; goal <= 300), at the end %.0f MiB%s\n",
              held, peak.load(), peak.load() - idle_rss, rss_end,
              over.load() ? fmt::format(" (ended early past --max-rss={})", o.max_rss).c_str() : "");
  if (refused > 0) std::printf("                    %d of %zu sessions not started\n", refused, sessions.size());
  if (mode == "update") {
    std::printf("                    %ld UpdateTopics done, %d not answered 200\n", updates_done, update_failed);
  }
  std::printf("Ping (JSON, token)  %s   (goal < 1 s)\n", ping_line.c_str());
  std::printf("GET /readyz         %s   (goal < 1 s)\n", ready_line.c_str());

  // The sessions leave; the daemon should hand the memory back.
  const auto left = Clock::now();
  for (auto& s : sessions) s->Close();
  sessions.clear();
  std::printf("after the close     %5s %9s %12s %9s %9s %12s %10s\n", "s", "RSS MiB", "above idle", "heap MiB",
              "huge MiB", "extra MiB", "Stats s");
  double back_at = -1;  // from then on the extra stayed within 100 MiB
  for (long t = 0; t <= o.after; t += o.step) {
    std::this_thread::sleep_until(left + std::chrono::seconds(t));
    const auto asked = Clock::now();
    const double heap = HeapMiB(port, token);
    const double stats_s = Seconds(Clock::now() - asked);
    const double rss = RssMiB(pid);
    const double extra = rss - heap - idle_slack;
    if (extra <= 100 && back_at < 0) back_at = static_cast<double>(t);
    if (extra > 100) back_at = -1;
    std::printf("                    %5ld %9.0f %+12.0f %9.0f %9.0f %+12.0f %10.3f\n", t, rss, rss - idle_rss, heap,
                HugeMiB(pid), extra, stats_s);
  }
  if (back_at >= 0) {
    std::printf("memory handed back  within %.0f s of the close, and it stayed so   (goal <= 30 s)\n", back_at);
  } else {
    std::printf("memory handed back  not by %ld s after the close   (goal <= 30 s)\n", o.after);
  }
  std::fflush(stdout);
  d.Signal(SIGTERM);
  d.Wait();
  return true;
}

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: a run takes minutes
  Options o;
  o.torvaned = FlagText(argc, argv, "torvaned", TORVANED_PATH);
  const std::string fakeapi = FlagText(argc, argv, "fakeapi", FAKEAPI_PATH);
  const std::string mode = FlagText(argc, argv, "mode", "all");
  o.pods = FlagNum(argc, argv, "pods", 2000);
  o.spellings = FlagNum(argc, argv, "spellings", 512);
  o.sessions = FlagNum(argc, argv, "sessions", 512);
  o.updates = FlagNum(argc, argv, "updates", 200);
  o.repeat = FlagNum(argc, argv, "repeat", 512);
  o.hold = FlagNum(argc, argv, "hold", 30);
  o.after = FlagNum(argc, argv, "after", 45);
  o.step = std::max(1L, FlagNum(argc, argv, "step", 5));
  o.settle = FlagNum(argc, argv, "settle", 35);
  o.max_rss = FlagNum(argc, argv, "max-rss", 8000);

  char tpl[] = "/tmp/hub-daemon-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tpl);
  o.kubeconfig = dir + "/kubeconfig";
  const pid_t server = torvane::bench::StartFakeApi(
      fmt::format("{} --pods {} --kubeconfig {}", fakeapi, o.pods, o.kubeconfig), dir + "/ready");
  if (server < 0) {
    std::fprintf(stderr, "the fake API server %s did not start\n", fakeapi.c_str());
    return 1;
  }
  std::printf("torvaned %s, fake API server with %ld pods; every figure is the daemon's own\n", o.torvaned.c_str(),
              o.pods);
  bool ok = true;
  for (const char* m : {"spellings", "sessions", "update"}) {
    if (mode == "all" || mode == m) ok = RunMode(o, m) && ok;
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
