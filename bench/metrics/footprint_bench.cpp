// The daemon's footprint with full metrics history: a cluster as the daemon runs it (every core
// watch, discovery, the generic watches, and the metrics loop scraping the fake API server's
// kubelets) over N nodes (default 500) and M pods (default 20,000), on 2 CPUs (--cpus; the server
// runs on the others and is not counted). Its sampling cycles run when the benchmark lets them (a
// manual clock in place of the 15 s pause). Once the caches synced, every series the cluster's
// pods and nodes have gets 960 realistic samples (bench/metrics/feed.h) pushed straight into the
// cluster's own store, stamped over the 4 hours before now; then --cycles real cycles (default 3)
// scrape every kubelet and append to the same series. Reports RSS and heap at each step, what the
// allocator holds free, the peak RSS and the heap in use at its highest during the cycles. With
// --history 0 the store gets only the real cycles: the same cluster without metrics history.
// A full series holds its samples in chunks of 120 and drops the oldest chunk only once all of its
// samples are past the 960 kept, so the store's size runs through a period of 120 cycles: with
// --phase N (0 to 119) the feed pushes N samples more than 960, and the real cycles run N samples
// into that period (with 3 cycles, --phase 116 ends where a full store is largest).
// The daemon's allocator settings (base::ConfigureHeap) apply, as in torvaned.
//
//   metrics_footprint_bench [--pods 20000] [--nodes 500] [--cpus 0,1] [--cycles 3] [--history 1]
//                           [--phase 0] [--fakeapi PATH]
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/metrics/feed.h"
#include "bench/support/fake_server.h"
#include "lib/base/heap.h"
#include "lib/base/log.h"
#include "src/kube/cluster.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/state.h"

namespace torvane::metrics {

// The benchmark's way into the cluster's store (a program of its own, apart from the tests'), under
// the store's lock as a scrape takes it.
class MetricsStoreTestPeer {
 public:
  // One cycle of the feed's samples, under the store's lock as a scrape takes it.
  static void FeedCycle(MetricsStore& store, bench::Feed& feed, std::int64_t t) {
    struct Sink {
      MetricsStore::Impl& s;
      const bench::Feed& feed;
      // Seen now, as a scrape marks them: a node whose scrape fails in the next cycle keeps them.
      void Container(std::size_t p, std::size_t c, const Point& pt) {
        auto& cs = s.containers[feed.Key(p)][feed.ContainerName(p, c)];
        cs.ring.Push(pt);
        cs.last_seen = std::chrono::system_clock::now();
      }
      void PodNet(std::size_t p, const NetPoint& n) {
        auto& ns = s.pod_net[feed.Key(p)];
        ns.ring.Push(n);
        ns.last_seen = std::chrono::system_clock::now();
      }
      void Node(std::size_t n, const Point& pt) { s.node_series[feed.Node(n)].Push(pt); }
      void NodeNet(std::size_t n, const NetPoint& p) { s.node_net[feed.Node(n)].ring.Push(p); }
      void Cluster(const Point& pt) { s.cluster.Push(pt); }
    };
    std::unique_lock lock(store.mu_);
    Sink sink{*store.impl_, feed};
    feed.Cycle(t, sink);
  }
  // Series held: containers, pod networks, nodes, node networks; and their samples' heap bytes.
  static std::pair<std::size_t, double> Count(MetricsStore& s) {
    std::shared_lock lock(s.mu_);
    std::size_t n = s.impl_->pod_net.size() + s.impl_->node_series.size() + s.impl_->node_net.size();
    double bytes = 0;
    for (const auto& [k, m] : s.impl_->containers) {
      n += m.size();
      for (const auto& [name, c] : m) bytes += static_cast<double>(c.ring.HeapBytes());
    }
    for (const auto& [k, v] : s.impl_->pod_net) bytes += static_cast<double>(v.ring.HeapBytes());
    for (const auto& [k, v] : s.impl_->node_series) bytes += static_cast<double>(v.HeapBytes());
    for (const auto& [k, v] : s.impl_->node_net) bytes += static_cast<double>(v.ring.HeapBytes());
    return {n, bytes};
  }
};

}  // namespace torvane::metrics

namespace {

using namespace torvane;
using Clock = std::chrono::steady_clock;
using metrics::MetricsStoreTestPeer;

double MiB(long kb) { return static_cast<double>(kb) / 1024; }

// The sampling loop's pause: each call waits until the benchmark allows one more cycle.
class Gate {
 public:
  bool Pause() {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return allowed_ > 0 || closed_; });
    if (closed_) return false;
    --allowed_;
    return true;
  }
  // Lets `n` more cycles run and waits until they ended (at most `limit`); false on time-out.
  bool Run(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // The loop's first call comes before its first cycle; every later one after a cycle.
    const int target = calls_ + n;
    allowed_ += n;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return calls_ >= target; });
  }
  // Waits for the loop's first call (it starts once the core caches have synced).
  bool Started(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_ > 0; });
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, allowed_ = 0;
  bool closed_ = false;
};

void Line(const char* what) {
  const struct mallinfo2 mi = mallinfo2();
  std::printf("%-44s RSS %7.1f MiB   heap in use %7.1f MiB, free in the allocator %6.1f MiB\n", what,
              MiB(bench::StatusKb("VmRSS:")), static_cast<double>(mi.uordblks) / (1 << 20),
              static_cast<double>(mi.fordblks) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's allocator settings: what it holds resident depends on them.
  torvane::base::ConfigureHeap();
  int pods = 20000, nodes = 500, cycles = 3, history = 1, phase = 0;
  std::string cpus = "0,1";
  std::string fakeapi = FAKEAPI_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = std::atoi(argv[i + 1]);
    if (a == "--cpus") cpus = argv[i + 1];
    if (a == "--cycles") cycles = std::atoi(argv[i + 1]);
    if (a == "--history") history = std::atoi(argv[i + 1]);
    if (a == "--phase") phase = std::clamp(std::atoi(argv[i + 1]), 0, 119);
    if (a == "--fakeapi") fakeapi = argv[i + 1];
  }
  char tmpl[] = "/tmp/footprintbench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const pid_t server =
      bench::StartFakeApiBeside(fakeapi, "--pods " + std::to_string(pods) + " --nodes " + std::to_string(nodes), cpus, dir);
  if (server < 0) return 1;
  (void)base::LogToFile(dir + "/log", 1 << 26);
  auto finish = [&](int status) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    base::LogToStderr();
    std::filesystem::remove_all(dir);
    return status;
  };
  std::printf("%d pods on %d nodes, on CPUs %s; %s, then %d scrape cycles\n", pods, nodes, cpus.c_str(),
              history != 0 ? "every series filled with 960 samples" : "no history", cycles);
  if (history != 0 && phase != 0) std::printf("(and %d samples more: the cycles run %d samples into a chunk period)\n", phase, phase);
  Line("before the cluster");

  auto gate = std::make_shared<Gate>();
  kube::ClusterOptions opts;
  opts.metrics_pause = [gate](std::chrono::nanoseconds) { return gate->Pause(); };
  auto stop = base::StopSignal::New();
  auto built = kube::NewCluster("fake", kube::kScopeAll, nullptr, stop, opts);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Message().c_str());
    return finish(1);
  }
  kube::ClusterPtr c = *built;
  auto end = [&](int status) {
    gate->Close();
    stop->Close();
    c->WaitStopped(std::chrono::seconds(60));
    return finish(status);
  };
  const auto t0 = Clock::now();
  c->Start();
  while (!c->synced()) {
    if (Clock::now() - t0 > std::chrono::minutes(5)) {
      std::fprintf(stderr, "the cluster did not sync within 5 minutes\n");
      return end(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!gate->Started(std::chrono::seconds(120))) {
    std::fprintf(stderr, "the metrics loop did not start\n");
    return end(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Line("caches synced");

  metrics::MetricsStore& store = *c->Metrics();
  if (history != 0) {
    // The cluster's own pods (with their containers' names) and nodes, as a scrape would name them.
    std::vector<std::string> keys, node_names;
    std::vector<std::vector<std::string>> names;
    for (const k8s::ObjectPtr& o : c->items("pods")) {
      const k8s::Value meta = (*o)["metadata"];
      keys.push_back(std::string(meta["namespace"].String()) + "/" + std::string(meta["name"].String()));
      names.emplace_back();
      for (const k8s::Value ct : (*o)["spec"]["containers"].Items()) names.back().emplace_back(ct["name"].String());
    }
    for (const k8s::ObjectPtr& o : c->items("nodes")) node_names.emplace_back((*o)["metadata"]["name"].String());
    bench::Feed feed(std::move(keys), std::move(names), std::move(node_names), 1);
    std::mt19937_64 jitter(1);
    const int samples = 960 + phase;
    std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     samples * 17;
    const auto f0 = Clock::now();
    for (int i = 0; i < samples; ++i) {
      t += 15 + static_cast<std::int64_t>(jitter() % 3);
      MetricsStoreTestPeer::FeedCycle(store, feed, t);
    }
    const auto [series, bytes] = MetricsStoreTestPeer::Count(store);
    std::printf("%d samples pushed into %zu series in %.1f s; their samples hold %.1f MiB\n", samples, series,
                std::chrono::duration<double>(Clock::now() - f0).count(), bytes / (1 << 20));
    Line("full history");
  }
  // The heap in use at its highest while the cycles run, sampled every 50 ms.
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> heap_peak{0};
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t used = mallinfo2().uordblks;
      if (used > heap_peak) heap_peak = used;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (int i = 1; i <= cycles; ++i) {
    const double cpu0 = bench::CpuSeconds();
    const auto w0 = Clock::now();
    if (!gate->Run(1, std::chrono::seconds(300))) {
      std::fprintf(stderr, "cycle %d did not end within 300 s\n", i);
      sampling = false;
      sampler.join();
      return end(1);
    }
    const auto [series, bytes] = MetricsStoreTestPeer::Count(store);
    std::printf("scrape cycle %d: %.1f s, %.1f CPU-s; %zu series, their samples %.1f MiB\n", i,
                std::chrono::duration<double>(Clock::now() - w0).count(), bench::CpuSeconds() - cpu0, series,
                bytes / (1 << 20));
    Line("  after it");
  }
  sampling = false;
  sampler.join();
  std::printf("peak RSS %.1f MiB; heap in use at most %.1f MiB during the cycles\n", MiB(bench::StatusKb("VmHWM:")),
              static_cast<double>(heap_peak.load()) / (1 << 20));
  return end(0);
}
