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
//              calls in a row, each adding the pod list --repeat times;
//   large      over a cluster of --large-pods pods, session A reads the pod list of one namespace
//              while this program changes --changes pods a second (one in ten in A's namespace); B
//              opens the pod list of all namespaces --b-after seconds after A and reads it. Printed:
//              A's delay to each change of its namespace (from the patch sent to the first delta or
//              snapshot carrying it), before and while B is open; B's time to its snapshot, its
//              deltas a second and its whole resends a minute. Goals: A's p99 <= 1 s and max <= 2 s
//              while B is open; B at least 1 delta a second and at most 1 resend a minute;
//   stalled    over a cluster of --stalled-pods pods, with the same changes, --stalled-sessions (16)
//              Events sessions that never read, each naming --spellings spellings of the pod list,
//              then one session that reads the pod list of one namespace and that of all pods.
//              Printed: its time to each snapshot (goals: the namespace's <= 2 s, all pods' <= 10 s),
//              its delays to the namespace's changes (goal p99 <= 1 s from the API server's answer)
//              and the RSS peak (goal: within the hub's 160 MiB bound and 150 MiB above idle);
//   two        the same cluster seen as two contexts ("fake" and "fake2", one API server), with the
//              same changes: 4 sessions that never read, each naming --spellings spellings of the pod
//              lists of both, then one session that reads both lists of all pods. Printed: its time
//              to each snapshot (goal <= 15 s), and, once the changes stop, how long until its rows
//              equal the API server's (goal <= 5 s).
// Modes large, stalled and two run a fake API server of their own over plain HTTP, so that this program
// can patch its pods (a "bench-seq" label, which the rows carry, numbers each change).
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
// Usage: rpc_hub_daemon_bench [--mode=all|spellings|sessions|update|large|stalled|two] [--pods=2000]
//                             [--spellings=512] [--sessions=512] [--updates=200] [--repeat=512]
//                             [--hold=30] [--after=45] [--step=5] [--settle=35] [--max-rss=8000]
//                             [--large-pods=42000] [--stalled-pods=20000] [--stalled-sessions=16]
//                             [--changes=20] [--b-after=10]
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
#include <functional>
#include <map>
#include <mutex>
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
    const std::string lower = LowerHead();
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

  // What was read past the response head, taken out of the buffer; `chunked` tells whether the body
  // comes in chunks. Call after ReadHead succeeded.
  std::string TakeBody(bool* chunked) {
    const std::size_t start = in_.find("\r\n\r\n") + 4;
    *chunked = LowerHead().find("transfer-encoding: chunked") != std::string::npos;
    std::string body = in_.substr(start);
    in_.clear();
    return body;
  }

  // Waits for what the peer sends next and appends it to `out`; false once the peer closed, or
  // Shutdown.
  bool Recv(std::string& out) {
    char buf[1 << 16];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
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
  // The response head read so far, in lower case.
  std::string LowerHead() const {
    std::string lower = in_.substr(0, in_.find("\r\n\r\n") + 4);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
  }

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

// How an Events session reads its stream: never again after the response head (so that the
// daemon's writes to it stall), taking and forgetting everything, or decoding every envelope.
enum class Reads { kNever, kDrain, kDecode };

// Called on the session's reader thread with each envelope of the stream and the time its last byte
// came in.
using OnEnvelope = std::function<void(Clock::time_point, const torvane::v1::Envelope&)>;

// One Events session over Connect (protobuf, HTTP/1.1). Open sends the request; Started waits for
// the response head. A session that reads then does so on a thread of its own.
class Session {
 public:
  Session(std::uint16_t port, std::string id, const std::vector<std::string>& topics, Reads reads,
          OnEnvelope on_envelope = {})
      : conn_(port), id_(std::move(id)), reads_(reads), on_envelope_(std::move(on_envelope)) {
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
    if (ok && reads_ == Reads::kDrain) reader_ = std::thread([this] { conn_.Drain(); });
    if (ok && reads_ == Reads::kDecode) reader_ = std::thread([this] { Decode(); });
    return ok;
  }
  void Close() {
    conn_.Shutdown();
    if (reader_.joinable()) reader_.join();
    conn_.Close();
  }
  const std::string& id() const { return id_; }

 private:
  // Takes the body out of its chunks and the Connect envelopes out of the body, until the end of
  // the stream or Close.
  void Decode() {
    bool chunked = false;
    std::string raw = conn_.TakeBody(&chunked), body;
    while (true) {
      std::size_t at = 0;
      while (chunked) {
        const std::size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos) break;
        const std::size_t size = std::strtoul(raw.c_str() + at, nullptr, 16);
        if (size == 0) return;  // the last chunk
        if (raw.size() < eol + 2 + size + 2) break;
        body.append(raw, eol + 2, size);
        at = eol + 2 + size + 2;
      }
      if (!chunked) {
        body += raw;
        at = raw.size();
      }
      raw.erase(0, at);
      const auto now = Clock::now();
      std::size_t used = 0;
      while (body.size() - used >= 5) {
        const auto* head = reinterpret_cast<const unsigned char*>(body.data() + used);
        const std::size_t size = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) |
                                 (std::size_t{head[3]} << 8) | std::size_t{head[4]};
        if (body.size() - used < 5 + size) break;
        if ((head[0] & torvane::connect::kFlagEndStream) != 0) return;
        torvane::v1::Envelope env;
        if (env.ParseFromArray(body.data() + used + 5, static_cast<int>(size))) on_envelope_(now, env);
        used += 5 + size;
      }
      body.erase(0, used);
      if (!conn_.Recv(raw)) return;
    }
  }

  Conn conn_;
  const std::string id_;
  const Reads reads_;
  const OnEnvelope on_envelope_;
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

// The fake API server as a child process, with what a client needs to reach it; stopped at the
// latest when it goes.
struct FakeApi {
  pid_t pid = -1;
  std::string dir, kubeconfig, token;
  std::uint16_t port = 0;  // only when it speaks plain HTTP

  FakeApi() = default;
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;
  ~FakeApi() { Stop(); }

  // Starts `fakeapi` with `args` and --pods `pods`; false (with a message) when it does not start.
  bool Start(const std::string& fakeapi, const std::string& args, long pods) {
    char tpl[] = "/tmp/hub-daemon-bench-XXXXXX";
    dir = ::mkdtemp(tpl);
    kubeconfig = dir + "/kubeconfig";
    pid = torvane::bench::StartFakeApi(fmt::format("{} {} --pods {} --kubeconfig {}", fakeapi, args, pods, kubeconfig),
                                       dir + "/ready");
    if (pid < 0) {
      std::fprintf(stderr, "the fake API server %s did not start\n", fakeapi.c_str());
      return false;
    }
    std::ifstream ready(dir + "/ready"), config(kubeconfig);
    std::string line;
    std::getline(ready, line);  // "listening on http://127.0.0.1:PORT"
    if (line.find("http://") != std::string::npos) {
      port = static_cast<std::uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
    }
    while (std::getline(config, line)) {
      if (const auto at = line.find("token: "); at != std::string::npos) token = line.substr(at + 7);
    }
    return true;
  }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (!dir.empty()) std::filesystem::remove_all(dir);
    dir.clear();
  }
};

// The pod the fake server generates as its i-th: deployments of 10 pods each, deployment d in
// namespace ns-(d mod 50). Follows tests/support/fakeapi/generate.cpp.
struct PodRef {
  std::string ns, name;
};
PodRef GeneratedPod(long i) {
  const long d = i / 10;
  const std::string hash = fmt::format("{:08x}", (static_cast<std::uint32_t>(d) * 2654435761u) & 0xffffffffu);
  return {fmt::format("ns-{:02d}", d % 50), fmt::format("app-{:04d}-{}-{:05d}", d, hash, i)};
}

// The changes made in the watched namespace, by the sequence number each wrote into its pod's
// "bench-seq" label: when each was sent, answered, and first reached a reader. The change is made
// between the first two, so the delay from the send holds the fake API server's own time and the
// delay from the answer may miss some of the daemon's.
class Changes {
 public:
  void Sent(long seq, Clock::time_point at) {
    std::lock_guard lock(mu_);
    all_[seq].sent = at;
  }
  void Answered(long seq, Clock::time_point at) {
    std::lock_guard lock(mu_);
    all_[seq].answered = at;
  }
  // The rows a reader received at `at`: each change seen for the first time counts.
  void Saw(const google::protobuf::RepeatedPtrField<torvane::v1::Row>& rows, Clock::time_point at) {
    std::lock_guard lock(mu_);
    for (const auto& row : rows) {
      const auto label = row.labels().find("bench-seq");
      if (label == row.labels().end()) continue;
      const auto it = all_.find(std::atol(label->second.c_str()));
      if (it != all_.end() && it->second.seen == Clock::time_point{}) it->second.seen = at;
    }
  }
  // "p50 .. p90 .. p99 .. max .. (N changes, M not seen)" of the changes sent in [from, to), timed
  // from their send or from their answer.
  std::string Delays(Clock::time_point from, Clock::time_point to, bool from_answer = false) {
    std::lock_guard lock(mu_);
    std::vector<double> d;
    long missing = 0;
    for (const auto& [seq, c] : all_) {
      if (c.sent < from || c.sent >= to) continue;
      if (c.seen == Clock::time_point{}) {
        ++missing;
        continue;
      }
      const Clock::time_point made = from_answer && c.answered != Clock::time_point{} ? c.answered : c.sent;
      d.push_back(std::max(0.0, Seconds(c.seen - made)));
    }
    if (d.empty()) return fmt::format("none seen ({} not seen)", missing);
    std::sort(d.begin(), d.end());
    auto q = [&d](double f) {
      return d[std::min(d.size() - 1, static_cast<std::size_t>(f * static_cast<double>(d.size())))];
    };
    return fmt::format("p50 {:.3f} s, p90 {:.3f} s, p99 {:.3f} s, max {:.3f} s ({} changes{})", q(0.5), q(0.9),
                       q(0.99), d.back(), d.size(), missing ? fmt::format(", {} not seen by the end", missing) : "");
  }

 private:
  struct Change {
    Clock::time_point sent, answered, seen;  // zero: not yet
  };
  std::mutex mu_;
  std::map<long, Change> all_;
};

// Changes pods of the fake cluster through its HTTP API until stopped: `rate` a second spread over
// the cluster, every tenth in namespace `ns` (whose changes go to `changes`). Each change is a merge
// patch of the pod's "bench-seq" label, so that a reader can tell which change a row carries. The
// changes go out on kChurnThreads connections in turn, so that a slow answer does not lower the rate.
class Churn {
 public:
  static constexpr long kChurnThreads = 4;

  Churn(const FakeApi& api, long pods, long rate, const std::string& ns, Changes& changes) {
    for (long i = 0; i < pods; ++i) {
      PodRef pod = GeneratedPod(i);
      (pod.ns == ns ? in_ns_ : others_).push_back(std::move(pod));
    }
    const auto start = Clock::now();
    for (long t = 0; t < kChurnThreads; ++t) {
      threads_.emplace_back([this, &api, rate, &changes, start, t] {
        for (long seq = t; !stop_.load(); seq += kChurnThreads) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1000000 / rate));
          const bool watched = seq % 10 == 0 && !in_ns_.empty();
          // Steps through the others by a stride prime to their count, so that changes spread.
          const PodRef& pod = watched ? in_ns_[static_cast<std::size_t>(seq / 10) % in_ns_.size()]
                                      : others_[static_cast<std::size_t>(seq * 7919) % others_.size()];
          const std::string body = fmt::format(R"({{"metadata":{{"labels":{{"bench-seq":"{}"}}}}}})", seq);
          const auto sent = Clock::now();
          if (watched) changes.Sent(seq, sent);
          Conn c(api.port);
          c.Send(fmt::format("PATCH /api/v1/namespaces/{}/pods/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer {}\r\nContent-Type: application/merge-patch+json\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             pod.ns, pod.name, api.token, body.size(), body));
          if (c.ReadResponse(sent + kCallLimit) != 200) {
            ++failed_;
          } else {
            std::lock_guard lock(mu_);
            long& last = last_[pod.ns + "/" + pod.name];
            last = std::max(last, seq);
          }
          if (watched) changes.Answered(seq, Clock::now());
          const long took_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
          for (long was = slowest_us_.load(); took_us > was && !slowest_us_.compare_exchange_weak(was, took_us);) {
          }
          ++made_;
        }
      });
    }
  }
  ~Churn() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long made() const { return made_.load(); }
  long failed() const { return failed_.load(); }
  // The last change answered of each pod changed: its "bench-seq" label, by "namespace/name".
  std::map<std::string, long> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  double slowest() const { return static_cast<double>(slowest_us_.load()) / 1e6; }

 private:
  std::vector<PodRef> in_ns_, others_;
  std::atomic<bool> stop_{false};
  std::atomic<long> made_{0}, failed_{0}, slowest_us_{0};
  std::mutex mu_;  // guards last_
  std::map<std::string, long> last_;
  std::vector<std::thread> threads_;
};

struct Options {
  std::string torvaned;
  long pods, spellings, sessions, updates, repeat, hold, after, step, settle, max_rss;
  long large_pods, stalled_pods, stalled_sessions, changes, b_after;
};

// The namespace whose pod list the readers of modes large and stalled watch.
constexpr std::string_view kWatchedNs = "ns-07";
// Sessions that never read in mode two.
constexpr int kTwoStalled = 4;

// What one decoding reader saw of one of its lists, and the list as it holds it: row id ("ns/name")
// -> its "bench-seq" label (-1 without one).
struct ListSeen {
  Clock::time_point opened;
  std::atomic<double> first_snapshot{-1};  // seconds from the open to the first whole list
  std::atomic<long> snapshots{0}, deltas{0};
  Changes* changes = nullptr;  // the watched changes its rows carry, when given
  std::mutex mu;               // guards rows
  std::map<std::string, long> rows;

  // Whether it holds `pods` rows, each with its last change in `last`.
  bool Equals(long pods, const std::map<std::string, long>& last) {
    std::lock_guard lock(mu);
    if (static_cast<long>(rows.size()) != pods) return false;
    for (const auto& [id, seq] : last) {
      const auto it = rows.find(id);
      if (it == rows.end() || it->second != seq) return false;
    }
    return true;
  }
};

// A session that decodes its stream into the ListSeen of each of its topics (opened now).
std::unique_ptr<Session> ListReader(std::uint16_t port, std::string id, std::map<std::string, ListSeen*> topics) {
  std::vector<std::string> names;
  for (auto& [t, seen] : topics) {
    names.push_back(t);
    seen->opened = Clock::now();
  }
  auto seq_of = [](const torvane::v1::Row& row) {
    const auto label = row.labels().find("bench-seq");
    return label == row.labels().end() ? -1L : std::atol(label->second.c_str());
  };
  return std::make_unique<Session>(
      port, std::move(id), names, Reads::kDecode,
      [topics = std::move(topics), seq_of](Clock::time_point at, const torvane::v1::Envelope& env) {
        const auto it = topics.find(env.topic());
        if (it == topics.end()) return;
        ListSeen& seen = *it->second;
        if (env.has_list_snapshot()) {
          if (seen.snapshots++ == 0) seen.first_snapshot = Seconds(at - seen.opened);
          if (seen.changes) seen.changes->Saw(env.list_snapshot().rows(), at);
          std::lock_guard lock(seen.mu);
          seen.rows.clear();
          for (const auto& row : env.list_snapshot().rows()) seen.rows[row.id()] = seq_of(row);
        } else if (env.has_list_delta()) {
          ++seen.deltas;
          if (seen.changes) seen.changes->Saw(env.list_delta().upserts(), at);
          std::lock_guard lock(seen.mu);
          for (const auto& row : env.list_delta().upserts()) seen.rows[row.id()] = seq_of(row);
          for (const auto& gone : env.list_delta().deletes()) seen.rows.erase(gone);
        }
      });
}

// Adds a context "fake2" to the fake API server's kubeconfig: the same cluster and user under a second
// name, which the daemon watches as a cluster of its own.
void AddSecondContext(const std::string& kubeconfig) {
  std::ifstream in(kubeconfig);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string user = text.substr(text.find("    user: ") + 10, text.find('\n', text.find("    user: ")) -
                                                                         text.find("    user: ") - 10);
  const std::string second = "- name: fake2\n  context:\n    cluster: fake\n    user: " + user + "\n";
  text.insert(text.find("contexts:\n") + 10, second);
  std::ofstream(kubeconfig) << text;
}

// One mode on a fresh daemon over `api`, which serves `pods` pods; false when the daemon did not
// start.
bool RunMode(const Options& o, const std::string& mode, const FakeApi& api, long pods) {
  if (mode == "two") AddSecondContext(api.kubeconfig);
  DaemonProcess d({"--port", "0", "--watch", mode == "two" ? "fake,fake2" : "fake"}, {{"KUBECONFIG", api.kubeconfig}},
                  o.torvaned);
  const auto started = Clock::now();
  const bool synced = d.WaitReady() && d.WaitStderr("[fake] core caches synced", std::chrono::minutes(5)) &&
                      (mode != "two" || d.WaitStderr("[fake2] core caches synced", std::chrono::minutes(5)));
  if (!synced) {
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
      sessions.push_back(
          std::make_unique<Session>(port, fmt::format("spell-{}", i), topics, i == 8 ? Reads::kDrain : Reads::kNever));
    }
    what = fmt::format("8 sessions that never read + 1 that reads, each naming {} spellings of the pod list",
                       o.spellings);
  } else if (mode == "sessions") {
    for (long i = 0; i < o.sessions; ++i) {
      sessions.push_back(std::make_unique<Session>(port, fmt::format("many-{}", i),
                                                   std::vector<std::string>{"fake|list|pods|"}, Reads::kNever));
    }
    what = fmt::format("{} sessions that never read, each naming the pod list once", o.sessions);
  } else if (mode == "large") {
    what = fmt::format("A reads the pod list of {} ({} changes/s over the cluster, 1 in 10 there); B opens the "
                       "pod list of all {} pods {} s later",
                       kWatchedNs, o.changes, pods, o.b_after);
  } else if (mode == "stalled") {
    std::vector<std::string> topics;
    for (long i = 1; i <= o.spellings; ++i) topics.push_back(Spelling("fake", "pods", i));
    for (long i = 0; i < o.stalled_sessions; ++i) {
      sessions.push_back(std::make_unique<Session>(port, fmt::format("stalled-{}", i), topics, Reads::kNever));
    }
    what = fmt::format("{} sessions that never read, each naming {} spellings of the pod list of {} pods; then 1 "
                       "that reads the pod lists of {} and of all namespaces ({} changes/s, 1 in 10 in {})",
                       o.stalled_sessions, o.spellings, pods, kWatchedNs, o.changes, kWatchedNs);
  } else if (mode == "two") {
    std::vector<std::string> topics;
    for (long i = 1; i <= o.spellings / 2; ++i) {
      topics.push_back(Spelling("fake", "pods", i));
      topics.push_back(Spelling("fake2", "pods", i));
    }
    for (int i = 0; i < kTwoStalled; ++i) {
      sessions.push_back(std::make_unique<Session>(port, fmt::format("stalled-{}", i), topics, Reads::kNever));
    }
    what = fmt::format("contexts fake and fake2 over one cluster of {} pods: {} sessions that never read, each "
                       "naming {} spellings of the pod lists of both; then 1 that reads both lists of all pods ({} "
                       "changes/s)",
                       pods, kTwoStalled, topics.size(), o.changes);
  } else {
    sessions.push_back(std::make_unique<Session>(port, "update-0", std::vector<std::string>{"fake|list|pods|"},
                                                 Reads::kNever));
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
  // Modes large and stalled: a reader of one namespace's pods (after the others, in mode stalled),
  // the changes, and in mode large the second reader of all pods, opened later.
  // Mode two: A reads both contexts' lists of all pods (a_seen, all_seen).
  Changes changes;
  ListSeen a_seen, b_seen, all_seen;
  a_seen.changes = &changes;
  std::unique_ptr<Churn> churn;
  Clock::time_point b_opened = Clock::time_point::max();
  const bool lists = mode == "large" || mode == "stalled" || mode == "two";
  if (lists) {
    if (mode != "large") std::this_thread::sleep_for(std::chrono::seconds(2));  // their buffers fill
    std::map<std::string, ListSeen*> topics = {{fmt::format("fake|list|pods|{}", kWatchedNs), &a_seen}};
    if (mode == "stalled") topics.emplace("fake|list|pods|", &all_seen);
    if (mode == "two") topics = {{"fake|list|pods|", &a_seen}, {"fake2|list|pods|", &all_seen}};
    sessions.push_back(ListReader(port, "reader-a", std::move(topics)));
    sessions.back()->Open(token);
    refused += sessions.back()->Started(a_seen.opened + kCallLimit) ? 0 : 1;
    churn = std::make_unique<Churn>(api, pods, o.changes, std::string(kWatchedNs), changes);
  }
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
    if (mode == "large" && b_opened == Clock::time_point::max() &&
        Clock::now() >= a_seen.opened + std::chrono::seconds(o.b_after)) {
      b_opened = Clock::now();
      sessions.push_back(ListReader(port, "reader-b", {{"fake|list|pods|", &b_seen}}));
      sessions.back()->Open(token);
      refused += sessions.back()->Started(b_opened + kCallLimit) ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto held_until = Clock::now();
  const double held = Seconds(held_until - t0);
  double equal_after = -1;  // mode two: from the last change until A's rows equal the server's
  if (churn) {
    churn->Stop();
    const auto stopped = Clock::now();
    if (mode == "two") {
      const auto last = churn->Last();
      while (Clock::now() < stopped + std::chrono::seconds(60)) {
        if (a_seen.Equals(pods, last) && all_seen.Equals(pods, last)) {
          equal_after = Seconds(Clock::now() - stopped);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // The last changes get time to arrive before the delays are read.
    std::this_thread::sleep_until(stopped + std::chrono::seconds(3));
  }
  const double rss_end = RssMiB(pid);
  const std::string ping_line = ping.Finish(), ready_line = ready.Finish();
  holding = false;
  sampler.join();

  std::printf("\n== %s: %s\n", mode.c_str(), what.c_str());
  std::printf("idle                RSS %7.0f MiB, heap in use %6.0f MiB, RSS beyond the heap %5.0f MiB\n", idle_rss,
              idle_heap, idle_slack);
  // Mode stalled: the hub's bound (160 MiB) and 150 MiB; mode large sets none.
  const std::string rss_goal = mode == "large"                       ? std::string()
                               : mode == "stalled" || mode == "two" ? std::string("; goal <= 160 + 150")
                                                                     : std::string("; goal <= 300");
  std::printf("sessions open %4.0f s  RSS peak %7.0f MiB (%+.0f MiB above idle%s), at the end %.0f MiB%s\n", held,
              peak.load(), peak.load() - idle_rss, rss_goal.c_str(), rss_end,
              over.load() ? fmt::format(" (ended early past --max-rss={})", o.max_rss).c_str() : "");
  if (refused > 0) std::printf("                    %d of %zu sessions not started\n", refused, sessions.size());
  if (mode == "update") {
    std::printf("                    %ld UpdateTopics done, %d not answered 200\n", updates_done, update_failed);
  }
  if (churn) {
    std::printf("changes             %ld made (%.1f a second), %ld not answered 200; the slowest answer %.3f s\n",
                churn->made(), static_cast<double>(churn->made()) / Seconds(held_until - a_seen.opened),
                churn->failed(), churn->slowest());
    if (mode == "two") {
      std::printf("A's snapshots       fake: %.3f s, fake2: %.3f s after its open   (goal <= 15 s each)\n",
                  a_seen.first_snapshot.load(), all_seen.first_snapshot.load());
      std::printf("A's rows            %s   (goal <= 5 s)\n",
                  equal_after < 0 ? "not equal to the server's 60 s after the last change"
                                  : fmt::format("equal to the server's {:.3f} s after the last change", equal_after)
                                        .c_str());
    } else {
      std::printf("A's snapshot        %.3f s after its open%s\n", a_seen.first_snapshot.load(),
                  mode == "stalled" ? "   (goal <= 2 s)" : "");
    }
    if (mode == "stalled") {
      std::printf("A's list of all     %.3f s after its open   (goal <= 10 s); %ld whole, %ld deltas\n",
                  all_seen.first_snapshot.load(), all_seen.snapshots.load(), all_seen.deltas.load());
    }
  }
  if (mode == "stalled") {
    std::printf("A's change delays   %s\n", changes.Delays(a_seen.opened, held_until).c_str());
    std::printf("  from the answer   %s   (goal p99 <= 1 s)\n", changes.Delays(a_seen.opened, held_until, true).c_str());
  }
  if (mode == "large") {
    std::printf("A's change delays   before B: %s\n", changes.Delays(a_seen.opened, b_opened).c_str());
    std::printf("                    while B is open: %s   (goal p99 <= 1 s, max <= 2 s)\n",
                changes.Delays(b_opened, held_until).c_str());
    std::printf("  from the answer   while B is open: %s\n", changes.Delays(b_opened, held_until, true).c_str());
    const double b_first = b_seen.first_snapshot.load();
    const double b_listed = b_first < 0 ? 0 : Seconds(held_until - b_opened) - b_first;  // from its snapshot on
    if (b_first >= 0) {
      // Whether A's delays come from B's first snapshot only, or last as long as B reads.
      const auto calm = b_opened + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(b_first + 5));
      std::printf("                    from 5 s after B's snapshot: %s\n", changes.Delays(calm, held_until).c_str());
    }
    std::printf("B's snapshot        %.3f s after its open; then over %.0f s %.2f deltas/s (goal >= 1), "
                "%.2f whole resends a minute (goal <= 1)\n",
                b_first, b_listed, b_listed > 0 ? static_cast<double>(b_seen.deltas.load()) / b_listed : 0.0,
                b_listed > 0 ? static_cast<double>(std::max(0L, b_seen.snapshots.load() - 1)) * 60 / b_listed : 0.0);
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
  o.large_pods = FlagNum(argc, argv, "large-pods", 42000);
  o.stalled_pods = FlagNum(argc, argv, "stalled-pods", 20000);
  o.stalled_sessions = FlagNum(argc, argv, "stalled-sessions", 16);
  o.changes = std::max(1L, FlagNum(argc, argv, "changes", 20));
  o.b_after = FlagNum(argc, argv, "b-after", 10);

  std::printf("torvaned %s; every figure is the daemon's own\n", o.torvaned.c_str());
  bool ok = true;
  // The first modes share a fake API server over TLS; large, stalled and two each have one of their own,
  // of their size, over plain HTTP so that this program can change its pods.
  FakeApi shared;
  for (const char* m : {"spellings", "sessions", "update"}) {
    if (mode != "all" && mode != m) continue;
    if (shared.pid < 0) {
      if (!shared.Start(fakeapi, "", o.pods)) return 1;
      std::printf("fake API server with %ld pods\n", o.pods);
    }
    ok = RunMode(o, m, shared, o.pods) && ok;
  }
  shared.Stop();
  for (const auto& [m, pods] : {std::pair<std::string, long>{"large", o.large_pods},
                                {"stalled", o.stalled_pods},
                                {"two", o.stalled_pods}}) {
    if (mode != "all" && mode != m) continue;
    FakeApi api;
    if (!api.Start(fakeapi, "--plain", pods)) return 1;
    std::printf("\nfake API server with %ld pods over plain HTTP\n", pods);
    ok = RunMode(o, m, api, pods) && ok;
    api.Stop();
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
