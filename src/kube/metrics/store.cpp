// The store's state, the sampling cycle, one node's scrape, EnsureFresh and garbage collection.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/base/heap.h"
#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/base/threads.h"
#include "lib/k8s/quantity.h"
#include "src/kube/metrics/internal.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/state.h"

namespace torvane::metrics {

namespace {

constexpr std::chrono::seconds kClaimWindow{5};
constexpr std::chrono::seconds kAwaitLimit{5};
constexpr std::chrono::seconds kFreshScrape{5};
constexpr std::chrono::minutes kSeriesTTL{30};
constexpr std::chrono::seconds kParseErrorPause{30};
// A store with series of at least this many pods and nodes is freed on a thread of its own.
constexpr std::size_t kFreeAsidePods = 1000;

double MilliCores(const Num& nano) { return nano ? *nano / 1000000 : 0; }

}  // namespace

std::pair<std::string_view, std::string_view> SplitNSName(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return {{}, key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

int ScrapeFanout(std::size_t nodes) { return static_cast<int>(std::clamp<std::size_t>(nodes / 8, 5, 32)); }

MetricsStore::MetricsStore(Opts o)
    : o_(std::move(o)),
      clock_(o_.Clock != nullptr ? *o_.Clock : base::SystemClock()),
      notify_(o_.Notify != nullptr ? o_.Notify : &nop_),
      impl_(std::make_unique<Impl>()) {}

MetricsStore::~MetricsStore() {
  // Freeing a large store takes a long time, one block after another (about half a second for
  // 20,000 pods with full histories): it is handed to a thread of its own, so that neither the
  // removal of a cluster nor the daemon's shut-down waits for it; at exit the process hands the
  // memory back whole. A small store is freed here.
  if (!impl_ || impl_->containers.size() + impl_->node_series.size() < kFreeAsidePods) return;
  // Without a thread to be had, the state is freed here after all, with the function that held it.
  (void)base::StartDetached("metrics store free", [impl = std::shared_ptr<Impl>(std::move(impl_))]() mutable {
    impl.reset();
    // The allocator keeps freed blocks for reuse; a removed cluster's histories are hundreds of
    // megabytes the process will not need again: the heap trimmer hands them back.
    base::NoteHeapRelease();
  });
}

std::unique_ptr<MetricsStore> New(Opts o) { return std::make_unique<MetricsStore>(std::move(o)); }

bool MetricsStore::Pause(std::chrono::nanoseconds d) {
  if (o_.Pause) return o_.Pause(d);
  if (!o_.Stop) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !o_.Stop->WaitFor(d);
}

std::chrono::nanoseconds NextCycleWait() {
  return std::chrono::seconds(15) + base::RandomJitter(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
}

void MetricsStore::Run() {
  base::Recover("metrics scraper", [&] {
    if (!Pause(kFirstCycleWait)) return;
    while (true) {
      RunCycle();
      if (!Pause(NextCycleWait())) return;
    }
  });
}

// ---- the cycle ----

void MetricsStore::RunCycle() {
  if (!o_.Clientset) return;
  std::vector<k8s::Node> nodes = o_.Nodes ? o_.Nodes() : std::vector<k8s::Node>{};
  if (nodes.empty()) return;
  std::vector<std::string> names;
  names.reserve(nodes.size());
  std::unordered_set<std::string> seen;
  for (const auto& n : nodes) {
    names.emplace_back(n.Name());
    seen.insert(names.back());
  }

  // The cycle's scope: cancelled when the cluster stops, so that requests in flight are cut short.
  std::stop_source cycle;
  base::StopSignal::CallbackId watcher = 0;
  if (o_.Stop) {
    watcher = o_.Stop->OnClose([cycle]() mutable { cycle.request_stop(); });
  }
  const k8s::Context cycle_ctx{cycle.get_token()};

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex failed_mu;  // guards failed
  std::map<std::string, base::Error> failed;  // node -> its failed scrape request
  auto worker = [&] {
    while (true) {
      const std::size_t i = next.fetch_add(1);
      if (i >= names.size()) return;
      if (cycle_ctx.Canceled()) {  // stop dispatching: node i and the rest are not scraped
        stopped = true;
        return;
      }
      base::Recover("node scrape", [&] {
        if (auto err = ScrapeWorker(cycle_ctx, names[i])) {
          std::lock_guard lock(failed_mu);
          failed.emplace(names[i], std::move(*err));
        }
      });
    }
  };
  // Workers that cannot be started (a pids limit) are left out: those that can take their nodes,
  // and with none the cycle scrapes on this thread.
  base::RunOnThreads("metrics scrape", std::min<std::size_t>(ScrapeFanout(names.size()), names.size()), worker);
  // What the workers freed (summaries, stream buffers, decoded documents) stays with the allocator
  // for the next cycle, which needs as much again: trimming it here handed back, with every arena's
  // free pages, those of the list rebuilds that follow each cycle, and both paid a page fault per
  // page to take them back (more CPU than the cycle's own decoding). The daemon's heap trimmer
  // hands back what a cycle no longer needs.
  if (o_.Stop && watcher != 0) o_.Stop->RemoveCallback(watcher);
  if (stopped) return;

  const base::SysTime now = clock_.Now();
  if (!cycle_ctx.Canceled()) LogScrapeFailures(failed, now);
  bool reported = false;
  {
    std::unique_lock lock(mu_);
    Impl& s = *impl_;
    double cpu = 0, mem = 0, alloc_cpu = 0, alloc_mem = 0;
    int reporting = 0;
    for (const auto& n : nodes) {
      auto it = s.node_latest.find(std::string(n.Name()));
      if (it == s.node_latest.end() || !s.Fresh(it->second.T, now)) continue;
      const Point& p = it->second;
      if (!p.CPUOK && !p.MemOK) continue;
      const k8s::Value alloc = n.Allocatable();
      if (p.CPUOK) {
        cpu += p.CPU;
        if (auto q = k8s::Quantity::FromValue(alloc["cpu"])) alloc_cpu += static_cast<double>(q->MilliValue());
      }
      if (p.MemOK) {
        mem += p.Mem;
        if (auto q = k8s::Quantity::FromValue(alloc["memory"])) alloc_mem += static_cast<double>(q->Value());
      }
      ++reporting;
    }
    s.alloc_cpu = alloc_cpu;
    s.alloc_mem = alloc_mem;
    s.node_count = static_cast<int>(nodes.size());
    s.reporting_count = reporting;
    if (reporting > 0) {
      Point total;
      total.T = base::UnixSeconds(now);
      total.CPU = cpu;
      total.Mem = mem;
      s.cluster.Push(total);
    }
    s.GC(now, seen);
    reported = reporting > 0;
  }

  const std::string& c = o_.Cluster;
  if (reported) {
    notify_->MarkKindDirty(c, "pods");
    notify_->MarkKindDirty(c, "nodes");
    notify_->MarkKindDirty(c, "pvcs");
    notify_->MarkPrefixDirty(c + "|series|");
    notify_->MarkPrefixDirty(c + "|node|");
  }
  notify_->MarkDirty({c + "|overview"});
}

std::optional<base::Error> MetricsStore::ScrapeWorker(const k8s::Context& cycle, const std::string& node) {
  const k8s::Context ctx = cycle.WithTimeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.NodeScrapeTimeout));
  std::shared_ptr<NodeScrape> scrape;
  bool claimed = false;
  {
    std::unique_lock lock(mu_);
    std::tie(scrape, claimed) = ClaimNodeScrapeLocked(node, clock_.Now());
  }
  if (claimed) return ScrapeClaimed(ctx, node, scrape);
  AwaitNodeScrape(scrape, ctx);
  return std::nullopt;
}

std::optional<base::Error> MetricsStore::ScrapeClaimed(const k8s::Context& ctx, const std::string& node,
                                                       const std::shared_ptr<NodeScrape>& scrape) {
  // Released also when the scrape throws, so that a later scrape of the node need not wait.
  struct Release {
    MetricsStore* store;
    const std::string& node;
    const std::shared_ptr<NodeScrape>& scrape;
    ~Release() { store->ReleaseNodeScrape(node, scrape); }
  } release{this, node, scrape};
  return ScrapeNode(ctx, node);
}

void MetricsStore::LogScrapeFailures(const std::map<std::string, base::Error>& failed, base::SysTime now) {
  std::string line;
  {
    std::lock_guard lock(log_mu_);
    if (failed.empty()) {
      if (logged_failed_ == 0) return;
      logged_failed_ = 0;
      line = fmt::format("[{}] metrics scrape: every node answers again", o_.Cluster);
    } else {
      // A line per change of the failed count: when many nodes fail for one cause (a kubelet
      // proxy refused across the cluster), one line says what a line per node would.
      if (failed.size() == logged_failed_ && now - logged_at_ < kScrapeFailureLogEvery) return;
      logged_failed_ = failed.size();
      logged_at_ = now;
      const auto& [node, err] = *failed.begin();
      const std::size_t more = failed.size() - 1;
      line = fmt::format("[{}] metrics scrape {}: {}", o_.Cluster, node, err);
      if (more > 0) line += fmt::format(" (and {} more node{})", more, more == 1 ? "" : "s");
    }
  }
  base::LogLine(line);
}

// ---- node scrape claims ----

std::pair<std::shared_ptr<MetricsStore::NodeScrape>, bool> MetricsStore::ClaimNodeScrapeLocked(const std::string& node,
                                                                                               base::SysTime now) {
  auto& slot = impl_->node_scrapes[node];
  if (slot && now - slot->started_at < kClaimWindow) return {slot, false};
  slot = std::make_shared<NodeScrape>(NodeScrape{base::StopSignal::New(), now});
  return {slot, true};
}

void MetricsStore::ReleaseNodeScrape(const std::string& node, const std::shared_ptr<NodeScrape>& s) {
  {
    std::unique_lock lock(mu_);
    auto it = impl_->node_scrapes.find(node);
    if (it != impl_->node_scrapes.end() && it->second == s) impl_->node_scrapes.erase(it);
  }
  s->done->Close();
}

void MetricsStore::AwaitNodeScrape(const std::shared_ptr<NodeScrape>& s, const k8s::Context& ctx) {
  // One signal woken by the end of the scrape or of the waiter's context, whichever comes first.
  auto wake = base::StopSignal::New();
  const auto id = s->done->OnClose([wake] { wake->Close(); });
  std::stop_callback on_cancel(ctx.stop, [wake] { wake->Close(); });
  auto limit = std::chrono::steady_clock::now() + kAwaitLimit;
  if (ctx.deadline < limit) limit = ctx.deadline;
  wake->WaitUntil(limit);
  if (id != 0) s->done->RemoveCallback(id);
}

// ---- one node ----

std::optional<base::Error> MetricsStore::ScrapeNode(const k8s::Context& ctx, const std::string& node) {
  auto record = [&](std::string text) {
    std::unique_lock lock(mu_);
    impl_->node_errors[node] = std::move(text);
  };
  const std::shared_ptr<k8s::Client> client = o_.Clientset;
  if (!client) {
    record(std::string(kNoKubeletClient));
    return std::nullopt;
  }
  auto res = client->ProxyGet(ctx, k8s::ProxyKind::kNode, "", node, "stats/summary", {}, kMaxSummaryBytes);
  if (!res) {
    record(res.error().Message());
    return res.error();
  }
  // The client leaves room behind a body for this padding, so the text is parsed where it lies.
  std::string& body = res->body;
  const std::size_t body_size = body.size();
  body.append(kSummaryPadding, ' ');
  auto doc = DecodeSummary(std::string_view(body.data(), body_size), true);
  if (!doc) {
    record(doc.error().Message());
    return std::nullopt;
  }
  const std::map<std::string, double> thr = ScrapeThrottle(ctx, node);
  const base::SysTime now = clock_.Now();
  const std::int64_t t = base::UnixSeconds(now);

  std::unique_lock lock(mu_);
  Impl& s = *impl_;
  s.node_errors.erase(node);
  s.node_ok_at[node] = now;

  auto point = [&](const std::optional<SummaryCPU>& cpu, const std::optional<SummaryMem>& mem) {
    Point p;
    p.T = t;
    const Num nano = cpu ? cpu->UsageNanoCores : Num{};
    const Num ws = mem ? mem->WorkingSetBytes : Num{};
    const Num rss = mem ? mem->RSSBytes : Num{};
    p.CPU = MilliCores(nano);
    p.CPUOK = nano.has_value();
    p.Mem = ws.value_or(0);
    p.MemOK = ws.has_value();
    p.RSS = rss.value_or(0);
    p.RSSOK = rss.has_value();
    return p;
  };

  const StatsSummary& d = *doc;
  Point np = point(d.Node.CPU, d.Node.Memory);
  for (const auto& [key, pct] : thr) np.Thr = std::max(np.Thr, pct);
  np.ThrOK = !thr.empty();
  s.node_latest[node] = np;
  s.node_series[node].Push(np);
  if (d.Node.Network && d.Node.Network->RxBytes && d.Node.Network->TxBytes) {
    s.RateStep(s.node_net[node], *d.Node.Network->RxBytes, *d.Node.Network->TxBytes, t, now);
  }
  if (d.Node.Fs && d.Node.Fs->CapacityBytes) {
    s.node_fs[node] = VolumeUsage{d.Node.Fs->UsedBytes.value_or(0), *d.Node.Fs->CapacityBytes, t,
                                  d.Node.Fs->UsedBytes.has_value()};
  }
  for (const auto& pod : d.Pods) {
    const std::string key = pod.Namespace + "/" + pod.Name;
    s.pod_latest[key] = point(pod.CPU, pod.Memory);
    if (!pod.Containers.empty()) {
      auto& series = s.containers[key];
      for (const auto& c : pod.Containers) {
        ContainerSeries& cs = series[c.Name];
        cs.last_seen = now;
        Point p = point(c.CPU, c.Memory);
        if (auto it = thr.find(key + "/" + c.Name); it != thr.end()) {
          p.Thr = it->second;
          p.ThrOK = true;
        }
        cs.ring.Push(p);
      }
    }
    if (pod.Network && pod.Network->RxBytes && pod.Network->TxBytes) {
      s.RateStep(s.pod_net[key], *pod.Network->RxBytes, *pod.Network->TxBytes, t, now);
    }
    for (const auto& v : pod.Volumes) {
      if (!v.PVCRef || !v.CapacityBytes) continue;
      s.volumes[v.PVCRef->first + "/" + v.PVCRef->second] =
          VolumeUsage{v.UsedBytes.value_or(0), *v.CapacityBytes, t, v.UsedBytes.has_value()};
    }
  }
  return std::nullopt;
}

std::map<std::string, double> MetricsStore::ScrapeThrottle(const k8s::Context& ctx, const std::string& node) {
  {
    std::shared_lock lock(mu_);
    auto it = impl_->cadvisor_skip.find(node);
    if (it != impl_->cadvisor_skip.end() && clock_.Now() < it->second) return {};
  }
  const std::shared_ptr<k8s::Client> client = o_.Clientset;
  if (!client) return {};
  // The text runs to megabytes and the counters sit near its start: it is read piece by piece
  // through the counter reader, and dropped once the reader is done.
  std::optional<base::Error> failed;
  ParsedCFS parsed;
  if (auto stream = client->ProxyStream(ctx, k8s::ProxyKind::kNode, "", node, "metrics/cadvisor", {}, kCadvisorWindow,
                                       kCadvisorWake);
      !stream) {
    failed = stream.error();
  } else {
    CFSReader reader;
    const std::size_t piece_size = 64u << 10;
    const auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
    while (true) {
      auto n = (*stream)->Read(piece.get(), piece_size);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0 || !reader.Feed(std::string_view(piece.get(), *n))) break;
    }
    parsed = reader.Finish();
  }
  if (failed) {
    const base::Error& err = *failed;
    const auto d = cadvisorBackoff(ctx, err);
    if (d > std::chrono::nanoseconds::zero()) {
      std::unique_lock lock(mu_);
      impl_->cadvisor_skip[node] = clock_.Now() + std::chrono::duration_cast<base::SysTime::duration>(d);
      impl_->cfs_prev.erase(node);
    }
    return {};
  }
  if (parsed.err) {
    const std::string text = parsed.err->Message();
    bool changed;
    {
      std::unique_lock lock(mu_);
      auto [it, added] = impl_->cadvisor_parse_err.try_emplace(node, text);
      changed = added || it->second != text;
      it->second = text;
      impl_->cadvisor_skip[node] = clock_.Now() + kParseErrorPause;
    }
    if (changed) base::Logf("[{}] cadvisor parse {}: {}", o_.Cluster, node, text);
    return {};
  }
  std::unique_lock lock(mu_);
  impl_->cadvisor_parse_err.erase(node);
  auto prev = impl_->cfs_prev.find(node);
  auto values = FoldCounters(prev == impl_->cfs_prev.end() ? nullptr : &prev->second, parsed.counters, clock_.Now());
  impl_->cfs_prev[node] = std::move(parsed.counters);
  return values;
}

// ---- on demand ----

void MetricsStore::EnsureFresh(std::string_view pod_key) {
  const auto [ns, name] = SplitNSName(pod_key);
  if (!o_.PodByName) return;
  const std::optional<k8s::Pod> pod = o_.PodByName(ns, name);
  if (!pod) return;
  const std::string node(pod->NodeName());
  if (node.empty()) return;
  std::shared_ptr<NodeScrape> scrape;
  bool claimed = false;
  {
    std::unique_lock lock(mu_);
    const base::SysTime now = clock_.Now();
    auto ok = impl_->node_ok_at.find(node);
    if (ok != impl_->node_ok_at.end() && now - ok->second < kFreshScrape) return;
    std::tie(scrape, claimed) = ClaimNodeScrapeLocked(node, now);
  }
  if (claimed) {
    // Asked for by one reader: its failure is logged on its own.
    if (auto err = ScrapeClaimed(k8s::Context{}.WithTimeout(kEnsureFreshTimeout), node, scrape)) {
      base::Logf("[{}] metrics scrape {}: {}", o_.Cluster, node, *err);
    }
  } else {
    AwaitNodeScrape(scrape, k8s::Context{});  // at most 5 s
  }
}

// ---- state ----

bool MetricsStore::Impl::Fresh(std::int64_t t, base::SysTime now) const {
  return now - base::FromUnixSeconds(t) <= kFreshness;
}

void MetricsStore::Impl::RateStep(NetSeries& n, double rx, double tx, std::int64_t t, base::SysTime now) {
  if (n.have_prev && n.prev_at < t) {
    const double d = static_cast<double>(t - n.prev_at);
    const double rx_rate = (rx - n.prev_rx) / d;
    if (rx_rate >= 0) {
      const double tx_rate = (tx - n.prev_tx) / d;
      if (tx_rate >= 0) n.ring.Push(NetPoint{t, rx_rate, tx_rate});
    }
  }
  n.prev_rx = rx;
  n.prev_tx = tx;
  n.prev_at = t;
  n.have_prev = true;
  n.last_seen = now;
}

void MetricsStore::Impl::GC(base::SysTime now, const std::unordered_set<std::string>& seen) {
  for (auto it = containers.begin(); it != containers.end();) {
    std::erase_if(it->second, [&](const auto& e) { return now - e.second.last_seen > kSeriesTTL; });
    it = it->second.empty() ? containers.erase(it) : std::next(it);
  }
  std::erase_if(pod_net, [&](const auto& e) { return now - e.second.last_seen > kSeriesTTL; });
  const std::int64_t cutoff = base::UnixSeconds(now - kSeriesTTL);
  std::erase_if(pod_latest, [&](const auto& e) { return e.second.T < cutoff; });
  std::erase_if(volumes, [&](const auto& e) { return e.second.At < cutoff; });

  // Nodes missing from two node lists in a row are gone, with everything recorded about them.
  std::unordered_set<std::string> known;
  auto collect = [&](const auto& m) {
    for (const auto& e : m) known.insert(e.first);
  };
  collect(node_latest);
  collect(node_fs);
  collect(node_errors);
  collect(node_ok_at);
  collect(cadvisor_skip);
  collect(cadvisor_parse_err);
  collect(cfs_prev);
  std::vector<std::string> gone;
  for (const auto& node : known) {
    if (seen.contains(node)) {
      node_absent.erase(node);
      continue;
    }
    if (++node_absent[node] >= 2) {
      gone.push_back(node);
      node_absent.erase(node);
    }
  }
  std::erase_if(node_absent, [&](const auto& e) { return !known.contains(e.first); });
  for (const auto& node : gone) {
    node_latest.erase(node);
    node_series.erase(node);
    node_net.erase(node);
    node_fs.erase(node);
    node_errors.erase(node);
    node_ok_at.erase(node);
    cadvisor_skip.erase(node);
    cadvisor_parse_err.erase(node);
    cfs_prev.erase(node);
  }
}

}  // namespace torvane::metrics
