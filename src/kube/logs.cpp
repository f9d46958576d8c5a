// Pod and workload log streams: server-sent events fed by reader threads, one per log read.
#include "src/kube/logs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <limits>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base/goformat.h"
#include "lib/base/threads.h"
#include "lib/k8s/labels.h"
#include "lib/net/sse.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/cluster.h"

namespace torvane::kube {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

std::atomic<std::int64_t> heartbeat_ns{std::chrono::nanoseconds(std::chrono::seconds(15)).count()};

constexpr std::string_view kTooLongTag = "kube.log.too_long";
constexpr auto kFrameDeadline = std::chrono::seconds(45);

// The pod log request's bounds.
constexpr std::int64_t kTailDefault = 200, kTailMax = 10000;
constexpr std::int64_t kSinceMax = 604800;
// The workload stream's.
constexpr std::int64_t kWorkloadTailDefault = 100, kWorkloadTailMax = 2000;
constexpr std::size_t kWorkloadPodsMax = 20;

std::atomic<std::size_t> log_reads_max{kLogReadsMax};
std::atomic<std::size_t> log_reads_running{0};

}  // namespace

void setLogReadsMax(std::size_t n) { log_reads_max.store(n); }
std::size_t logReadsRunning() { return log_reads_running.load(); }

namespace {

// Takes `n` of the daemon's log reads at once; false (taking none) when fewer are free.
bool takeLogReads(std::size_t n) {
  const std::size_t max = log_reads_max.load();
  std::size_t cur = log_reads_running.load();
  do {
    if (cur + n > max) return false;
  } while (!log_reads_running.compare_exchange_weak(cur, cur + n));
  return true;
}

// One taken log read, given back when its last holder (the reader thread) lets go of it.
struct logRead {
  logRead() = default;
  logRead(const logRead&) = delete;
  logRead& operator=(const logRead&) = delete;
  ~logRead() { log_reads_running.fetch_sub(1); }
};

asio::awaitable<void> refuseLogReads(net::ResponseWriter& w) {
  const std::string text = fmt::format(
      "too many log streams: the daemon reads at most {} logs at once — close a log view and try again",
      log_reads_max.load());
  (void)co_await net::Reply(w, 429, "application/json", "{\"error\":" + jsonText(text) + "}\n");
}

}  // namespace

std::chrono::nanoseconds heartbeatEvery() { return std::chrono::nanoseconds(heartbeat_ns.load()); }
void setHeartbeatEvery(std::chrono::nanoseconds d) { heartbeat_ns.store(d.count()); }

// ---------------------------------------------------------------------------------------------
// Frames.

std::string jsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  if (base::ValidUTF8(s)) {
    k8s::AppendJsonString(out, s);
  } else {
    k8s::AppendJsonString(out, base::CoerceUTF8(s));
  }
  return out;
}

std::string messageJSON(std::string_view message) { return "{\"message\":" + jsonText(message) + "}"; }

std::string sseEvent(std::string_view name, std::string_view json) { return net::FormatSseEvent(name, json); }
std::string sseComment(std::string_view text) { return net::FormatSseComment(text); }

std::optional<std::int64_t> leadingInt(std::string_view text) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  std::size_t digits = i;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == i) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data() + i, text.data() + digits, v);
  if (r.ec != std::errc()) return std::nullopt;
  if (neg) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// ---------------------------------------------------------------------------------------------
// The line reader.

bool logScanner::Scan(std::vector<std::string>& out) {
  if (stopped_) return false;
  const std::size_t before = out.size();
  while (true) {
    while (true) {
      const std::size_t nl = buf_.find('\n', start_);
      if (nl == std::string::npos) break;
      std::size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      out.emplace_back(buf_, start_, end - start_);
      start_ = nl + 1;
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    if (out.size() > before) return true;
    // The buffer is full and holds no line end: the line is too long to read.
    if (buf_.size() >= kLogLineMax) {
      err_ = base::Error("log line too long").WithTag(std::string(kTooLongTag));
      stopped_ = true;
      return false;
    }
    const std::size_t old = buf_.size();
    const std::size_t want = std::min(kLogScanStart, kLogLineMax - old);
    buf_.resize(old + want);
    auto n = in_.Read(buf_.data() + old, want);
    buf_.resize(old + (n ? *n : 0));
    if (n && *n > 0) continue;
    // The end of the stream or a failed read: what is left is the last line.
    if (!n) err_ = n.error();
    stopped_ = true;
    if (!buf_.empty()) {
      std::size_t end = buf_.size();
      if (buf_[end - 1] == '\r') --end;
      out.emplace_back(buf_, 0, end);
      buf_.clear();
    }
    return false;
  }
}

std::string scanCutMessage(const std::optional<base::Error>& err) {
  if (!err) return "";
  if (err->Is(kTooLongTag)) {
    return fmt::format("log stream cut: a single line exceeded {}KB — the rest of this stream was not read",
                       kLogLineMax / 1024);
  }
  return "log stream cut: " + err->Message();
}

// ---------------------------------------------------------------------------------------------
// The writer.

struct sseWriter::State {
  // Frames a sender waits for; an empty text only wakes the writer.
  struct Pending {
    std::string text;
    std::shared_ptr<base::StopSignal> done;
    std::atomic<bool> ok{false};
  };
  // At most one frame batch per sender is queued (a workload stream has at most 21 senders).
  base::BoundedQueue<std::shared_ptr<Pending>> q{64};
  std::atomic<bool> closed{false};
  std::atomic<bool> heartbeat{false};
  // Closed by close(): every sender's wait ends with it, including one whose frames the request's
  // coroutine had taken but never finished writing (its frame was destroyed mid-write).
  std::shared_ptr<base::StopSignal> closed_signal = base::StopSignal::New();

  void Fail(const std::shared_ptr<Pending>& p) {
    if (!p->done) return;
    p->ok = false;
    p->done->Close();
  }
};

sseWriter::sseWriter(net::ResponseWriter& w) : w_(w), s_(std::make_shared<State>()) {}

sseWriter::~sseWriter() { close(); }

asio::awaitable<std::shared_ptr<sseWriter>> sseWriter::open(net::ResponseWriter& w) {
  std::shared_ptr<sseWriter> out(new sseWriter(w));
  net::SseWriter start(w, kFrameDeadline);
  auto st = co_await start.Start();
  if (!st) {
    out->close();
    co_return nullptr;
  }
  (void)co_await out->write(sseComment("connected"));
  co_return out;
}

bool sseWriter::send(std::string frames) {
  if (s_->closed) return false;
  auto p = std::make_shared<State::Pending>();
  p->text = std::move(frames);
  p->done = base::StopSignal::Child(s_->closed_signal);
  if (!s_->q.TryPush(p)) return false;
  p->done->Wait();
  return p->ok;
}

void sseWriter::startHeartbeat() {
  s_->heartbeat = true;
  (void)s_->q.TryPush(std::make_shared<State::Pending>());
}

void sseWriter::close() {
  s_->closed = true;
  s_->closed_signal->Close();
  s_->q.Close();
  while (auto p = s_->q.TryPop()) s_->Fail(*p);
}

asio::awaitable<bool> sseWriter::write(std::string_view frame) {
  if (s_->closed || w_.ClientGone()) {
    s_->closed = true;
    co_return false;
  }
  net::SseWriter frames(w_, kFrameDeadline);
  auto st = co_await frames.SendRaw(frame);
  if (!st) s_->closed = true;
  co_return st.has_value();
}

asio::awaitable<bool> sseWriter::run(std::shared_ptr<base::StopSignal> until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Steady::time_point> next_beat;
  const auto period = std::chrono::duration_cast<Steady::duration>(heartbeatEvery());
  while (true) {
    while (auto p = s_->q.TryPop()) {
      if (!(*p)->done) continue;  // a wake-up
      const bool ok = co_await write((*p)->text);
      (*p)->ok = ok;
      (*p)->done->Close();
      if (!ok) co_return false;
    }
    if (s_->closed) co_return false;
    if (!next_beat && s_->heartbeat) next_beat = Steady::now() + period;
    if (next_beat && Steady::now() >= *next_beat) {
      const bool ok = co_await write(sseComment("ping"));
      if (!ok) co_return false;
      *next_beat += period;
      if (*next_beat < Steady::now()) next_beat = Steady::now() + period;
      continue;
    }
    if (until->Closed()) {
      if (s_->q.Size() == 0) co_return true;
      continue;
    }
    timer.expires_at(next_beat.value_or(Steady::time_point::max()));
    co_await (s_->q.AsyncWaitReady(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              until->AsyncWait(asio::as_tuple(asio::use_awaitable)));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none || w_.ClientGone()) co_return false;
  }
}

// ---------------------------------------------------------------------------------------------
// The streams.

namespace {

bool flagOn(const net::Request& req, std::string_view name) { return req.QueryValue(name) == "1"; }

// A reader thread's request scope: cancelled when the request's handler ends.
struct readScope {
  std::stop_source stop;
  k8s::Context ctx() const { return k8s::Context{stop.get_token()}; }
};

// Ties a stream's reader threads to its request: on every way out of the request's coroutine (a
// normal end, an exception, the destruction of its frame) and when the cluster stops, which the
// daemon's shut-down does before its I/O threads stop (a coroutine suspended then may never run
// again, and its frame may outlive the io_context). Closes the writer, then cancels the upstream
// reads, so no reader stays blocked in a read or a send; in that order, a reader woken by the
// cancellation finds the writer closed and queues nothing.
class requestTie {
 public:
  requestTie(std::shared_ptr<base::StopSignal> cluster_stop, std::shared_ptr<readScope> scope,
             std::shared_ptr<sseWriter> sse)
      : cluster_stop_(std::move(cluster_stop)), scope_(std::move(scope)), sse_(std::move(sse)) {
    if (cluster_stop_) id_ = cluster_stop_->OnClose([scope = scope_, sse = sse_] { end(*scope, *sse); });
  }
  ~requestTie() {
    if (cluster_stop_) cluster_stop_->RemoveCallback(id_);
    end(*scope_, *sse_);
  }
  requestTie(const requestTie&) = delete;
  requestTie& operator=(const requestTie&) = delete;

 private:
  static void end(readScope& scope, sseWriter& sse) {
    sse.close();
    scope.stop.request_stop();
  }
  std::shared_ptr<base::StopSignal> cluster_stop_;
  std::shared_ptr<readScope> scope_;
  std::shared_ptr<sseWriter> sse_;
  base::StopSignal::CallbackId id_ = 0;
};

// Counts one pod's tail of a workload stream done when destroyed; the last closes `all`.
struct workloadTailDone {
  std::shared_ptr<std::atomic<std::size_t>> running;
  std::shared_ptr<base::StopSignal> all;
  ~workloadTailDone() {
    if (running->fetch_sub(1) == 1) all->Close();
  }
};

// The frames of a batch of lines, each turned by `line`.
template <typename LineFn>
std::string lineFrames(const std::vector<std::string>& lines, LineFn&& line) {
  std::string out;
  for (const std::string& l : lines) {
    if (auto text = line(l)) out += sseEvent("line", jsonText(*text));
  }
  return out;
}

// The first container of a pod's spec; "" when it lists none.
std::string firstContainer(const k8s::Pod& p) {
  auto cs = p.Spec().Containers();
  return cs.empty() ? std::string() : std::string(cs.front().Name());
}

// The log lines filter of a workload stream: the case-insensitive expression, or, when `grep` is not
// one, its plain text in any letter case; none when `grep` is empty.
class lineFilter {
 public:
  explicit lineFilter(const std::string& grep) {
    if (grep.empty()) return;
    RE2::Options quiet;
    quiet.set_log_errors(false);
    re_ = std::make_unique<RE2>("(?i)" + grep, quiet);
    if (re_->ok()) return;
    re_ = std::make_unique<RE2>("(?i)" + RE2::QuoteMeta(grep), quiet);
    if (re_->ok()) return;
    re_.reset();
    lower_ = grep;
    for (char& c : lower_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  bool Pass(const std::string& line) const {
    if (re_) return RE2::PartialMatch(line, *re_);
    if (lower_.empty()) return true;
    std::string l = line;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l.find(lower_) != std::string::npos;
  }

 private:
  std::unique_ptr<RE2> re_;
  std::string lower_;
};

}  // namespace

asio::awaitable<void> Cluster::ServeLogs(net::Request& req, net::ResponseWriter& w) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string ns = req.QueryValue("ns");
  const std::string pod = req.QueryValue("pod");
  k8s::LogOptions opts;
  opts.container = req.QueryValue("container");
  opts.follow = flagOn(req, "follow");
  opts.previous = flagOn(req, "previous");
  opts.timestamps = flagOn(req, "timestamps");
  std::int64_t tail = leadingInt(req.QueryValue("tail")).value_or(kTailDefault);
  if (tail < 1 || tail > kTailMax) tail = kTailDefault;
  opts.tail_lines = tail;
  if (auto since = leadingInt(req.QueryValue("since")); since && *since >= 1 && *since <= kSinceMax) {
    opts.since_seconds = *since;
  }
  if (opts.container.empty()) {
    if (auto p = podByName(ns, pod)) opts.container = firstContainer(*p);
  }

  if (!takeLogReads(1)) {
    co_await refuseLogReads(w);
    co_return;
  }
  auto read = std::make_shared<logRead>();
  auto sse = co_await sseWriter::open(w);
  if (!sse) co_return;
  auto scope = std::make_shared<readScope>();
  const requestTie tie(stop_, scope, sse);
  auto done = base::StopSignal::New();
  auto reader = base::TrySpawnThread(
      "log stream", base::Context::Background(),
      [cs = clients_.cs, name = Name, sse, scope, done, ns, pod, opts,
       read = std::move(read)](const std::shared_ptr<base::Context>&) {
        struct Done {
          std::shared_ptr<base::StopSignal> s;
          ~Done() { s->Close(); }
        } closer{done};
        if (!cs) {
          sse->send(sseEvent("err", messageJSON(fmt::format("cluster {} has no API client", base::Quote(name)))));
          return;
        }
        auto stream = cs->PodLogs(scope->ctx(), ns, pod, opts);
        if (!stream) {
          sse->send(sseEvent("err", messageJSON(apierr::FromK8s(stream.error()).Message())));
          return;
        }
        sse->startHeartbeat();
        logScanner sc(**stream);
        std::vector<std::string> lines;
        bool more = true;
        while (more) {
          lines.clear();
          more = sc.Scan(lines);
          if (lines.empty()) continue;
          std::string frames = lineFrames(lines, [](const std::string& l) { return &l; });
          if (!sse->send(std::move(frames))) {
            (*stream)->Cancel();
            return;
          }
        }
        const std::string cut = scanCutMessage(sc.Err());
        if (!cut.empty()) {
          sse->send(sseEvent("err", messageJSON(cut)));
        } else {
          sse->send(sseEvent("end", messageJSON("stream closed")));
        }
        (*stream)->Cancel();
      });
  if (!reader) {
    // No thread to read it (a pids limit); its log read was given back with the function.
    (void)co_await sse->write(sseEvent("err", messageJSON(base::Wrap("log stream", reader.error()).Message())));
    co_return;
  }
  (void)co_await sse->run(done);
}

std::vector<k8s::Pod> Cluster::workloadPods(std::string_view kind, std::string_view ns, std::string_view name) const {
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"Job", "jobs"},         {"jobs", "jobs"},           {"Service", "services"},
      {"services", "services"}, {"DaemonSet", "daemonsets"}, {"daemonsets", "daemonsets"},
      {"Deployment", "deployments"}, {"deployments", "deployments"}, {"StatefulSet", "statefulsets"},
      {"statefulsets", "statefulsets"},
  };
  std::string_view id;
  for (const auto& [k, v] : kKinds) {
    if (k == kind) id = v;
  }
  if (id.empty()) return {};
  k8s::ObjectPtr obj = objectByName(id, ns, name);
  if (!obj) return {};
  k8s::Value sel = obj->Root()[k8s::keys::spec]["selector"];
  std::optional<k8s::LabelSelector> selector;
  if (id == "services") {
    std::map<std::string, std::string> set;
    for (auto [key, v] : sel.Members()) set.emplace(std::string(key), std::string(v.String()));
    if (set.empty()) return {};
    auto s = k8s::LabelSelector::FromSet(set);
    if (!s) return {};
    selector = std::move(*s);
  } else {
    auto s = k8s::LabelSelector::FromValue(sel);
    if (!s || s->IsNothing() || s->Empty()) return {};
    selector = std::move(*s);
  }
  std::vector<k8s::Pod> out;
  for (k8s::Pod& p : podsIn(ns)) {
    if (selector->Matches(p.Labels())) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const k8s::Pod& a, const k8s::Pod& b) {
    if (a.Namespace() != b.Namespace()) return a.Namespace() < b.Namespace();
    return a.Name() < b.Name();
  });
  return out;
}

asio::awaitable<void> Cluster::ServeWorkloadLogs(net::Request& req, net::ResponseWriter& w) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string kind = req.QueryValue("kind");
  const std::string ns = req.QueryValue("ns");
  const std::string name = req.QueryValue("name");
  const bool follow = flagOn(req, "follow");
  std::int64_t tail = leadingInt(req.QueryValue("tail")).value_or(kWorkloadTailDefault);
  if (tail < 1 || tail > kWorkloadTailMax) tail = kWorkloadTailDefault;
  auto filter = std::make_shared<const lineFilter>(req.QueryValue("grep"));

  std::vector<k8s::Pod> pods = workloadPods(kind, ns, name);
  const std::size_t n = std::min(pods.size(), kWorkloadPodsMax);
  if (n > 0 && !takeLogReads(n)) {
    co_await refuseLogReads(w);
    co_return;
  }
  std::vector<std::shared_ptr<logRead>> reads;
  for (std::size_t i = 0; i < n; ++i) reads.push_back(std::make_shared<logRead>());

  auto sse = co_await sseWriter::open(w);
  if (!sse) co_return;
  std::string list = "{\"pods\":[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) list += ",";
    list += jsonText(pods[i].Name());
  }
  list += fmt::format("],\"truncated\":{}}}", pods.size() > kWorkloadPodsMax ? "true" : "false");
  (void)co_await sse->write(sseEvent("pods", list));
  if (n == 0) {
    (void)co_await sse->write(sseEvent("end", messageJSON("no pods match this workload")));
    sse->close();
    co_return;
  }

  auto scope = std::make_shared<readScope>();
  const requestTie tie(stop_, scope, sse);
  auto all_done = base::StopSignal::New();
  auto running = std::make_shared<std::atomic<std::size_t>>(n);
  for (std::size_t i = 0; i < n; ++i) {
    k8s::LogOptions opts;
    opts.container = firstContainer(pods[i]);
    opts.follow = follow;
    opts.tail_lines = tail;
    const std::string pod(pods[i].Name());
    auto started = base::TrySpawnThread(
        "workload log tail", base::Context::Background(),
        [cs = clients_.cs, sse, scope, all_done, running, filter, ns, pod, opts,
         read = std::move(reads[i])](const std::shared_ptr<base::Context>&) {
          // Counted done on every way out, a failure included, so that the end is not held up.
          workloadTailDone counted{running, all_done};
          const std::string prefix = "[" + pod + "] ";
          auto notice = [&](std::string_view text) {
            return sse->send(sseEvent("line", jsonText(prefix + "\u26a0 " + std::string(text))));
          };
          if (!cs) {
            notice("this cluster has no API client");
            return;
          }
          auto stream = cs->PodLogs(scope->ctx(), ns, pod, opts);
          if (!stream) {
            notice(apierr::FromK8s(stream.error()).Message());
            return;
          }
          logScanner sc(**stream);
          std::vector<std::string> lines;
          std::string text;
          bool more = true;
          while (more) {
            lines.clear();
            more = sc.Scan(lines);
            std::string frames = lineFrames(lines, [&](const std::string& l) -> const std::string* {
              if (!filter->Pass(l)) return nullptr;
              text = prefix + l;
              return &text;
            });
            if (!frames.empty() && !sse->send(std::move(frames))) {
              (*stream)->Cancel();
              return;
            }
          }
          if (const std::string cut = scanCutMessage(sc.Err()); !cut.empty()) notice(cut);
          (*stream)->Cancel();
        });
    if (!started) {
      // No thread for this pod's tail (a pids limit): the others go on; its log read was given back
      // with the function.
      workloadTailDone counted{running, all_done};
      (void)co_await sse->write(
          sseEvent("line", jsonText("[" + pod + "] \u26a0 " + base::Wrap("log stream", started.error()).Message())));
    }
  }
  sse->startHeartbeat();
  const bool all_ended = co_await sse->run(all_done);
  if (all_ended) (void)co_await sse->write(sseEvent("end", messageJSON("all streams closed")));
}

}  // namespace torvane::kube
