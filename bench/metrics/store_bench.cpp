// The metrics store full: N nodes (default 500) and M pods (default 20,000, two containers each) fed
// straight into the store's series, cycle after cycle, the way a scrape records them: container CPU
// read from nanocores that drifts (most containers near idle, some busy), working set and RSS that
// step by pages now and then, throttling that is mostly zero, pod and node network rates from byte
// counters that grow, and the cluster totals. Reports, after 20 cycles (5 minutes) and once every
// series holds its 960 samples: the store's heap, bytes per stored value (each point holds four
// values, CPU, working set, RSS and throttling; each network point two) and the process's RSS; the
// time of one cycle's pushes; the cost of the queries that read whole series; how long destroying
// the full store takes, and freeing its memory; and what each column costs in bits per value. The
// plain layout it replaced (960 slots allocated whole per series) is measured beside it on the same
// samples: its memory, its read cost and its freeing time. The samples come from bench/metrics/feed.h.
//
//   metrics_store_bench [--nodes N] [--pods M] [--cycles C] [--seed S]
#include <malloc.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/metrics/feed.h"
#include "bench/support/fake_server.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/state.h"

namespace torvane::metrics {

// The benchmark's own way into the store's series (a program of its own, apart from the tests').
class MetricsStoreTestPeer {
 public:
  static void PushContainer(MetricsStore& s, const std::string& pod_key, const std::string& name, const Point& p) {
    s.impl_->containers[pod_key][name].ring.Push(p);
  }
  static void PushNode(MetricsStore& s, const std::string& node, const Point& p) { s.impl_->node_series[node].Push(p); }
  static void PushCluster(MetricsStore& s, const Point& p) { s.impl_->cluster.Push(p); }
  static void PushPodNet(MetricsStore& s, const std::string& pod_key, const NetPoint& p) {
    s.impl_->pod_net[pod_key].ring.Push(p);
  }
  static void PushNodeNet(MetricsStore& s, const std::string& node, const NetPoint& p) { s.impl_->node_net[node].ring.Push(p); }
  // Heap bytes of every series' samples, the values they hold, and the bytes their bits take.
  struct Holding {
    double bytes = 0, values = 0, encoded = 0;
  };
  static Holding Held(MetricsStore& s) {
    double bytes = 0, values = 0, encoded = 0;
    auto add = [&](const auto& r, double per_point) {
      bytes += SeriesBytes(r);
      values += per_point * static_cast<double>(r.Size());
      if constexpr (requires { r.EncodedBits(); }) encoded += static_cast<double>(r.EncodedBits()) / 8;
    };
    for (const auto& [k, m] : s.impl_->containers)
      for (const auto& [n, c] : m) add(c.ring, 4);
    for (const auto& [k, n] : s.impl_->pod_net) add(n.ring, 2);
    for (const auto& [k, r] : s.impl_->node_series) add(r, 4);
    for (const auto& [k, n] : s.impl_->node_net) add(n.ring, 2);
    add(s.impl_->cluster, 4);
    return {bytes, values, encoded};
  }
  // What a series holds on the heap (960 slots when it has no account of its own).
  template <typename R>
  static double SeriesBytes(const R& r) {
    if constexpr (requires { r.HeapBytes(); }) {
      return static_cast<double>(r.HeapBytes());
    } else {
      return 960.0 * sizeof(decltype(r.Newest()));
    }
  }
};

}  // namespace torvane::metrics

namespace {

using namespace torvane;
using metrics::MetricsStoreTestPeer;
using metrics::NetPoint;
using metrics::Point;
using Clock = std::chrono::steady_clock;
using bench::Feed;

double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }
double RssMiB() { return static_cast<double>(bench::StatusKb("VmRSS:")) / 1024; }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The plain layout, for comparison: 960 slots allocated whole at the first sample.
template <typename P>
struct PlainRing {
  std::unique_ptr<P[]> buf = std::make_unique<P[]>(960);
  std::size_t head = 0, n = 0;
  void Push(const P& p) {
    buf[head] = p;
    head = (head + 1) % 960;
    if (n < 960) ++n;
  }
  const P& At(std::size_t i) const { return buf[(i + (head + 960 - n) % 960) % 960]; }
};

struct StoreSink {
  metrics::MetricsStore& store;
  const Feed& feed;
  void Container(std::size_t p, std::size_t c, const Point& pt) {
    MetricsStoreTestPeer::PushContainer(store, feed.Key(p), feed.ContainerName(p, c), pt);
  }
  void PodNet(std::size_t p, const NetPoint& n) { MetricsStoreTestPeer::PushPodNet(store, feed.Key(p), n); }
  void Node(std::size_t n, const Point& pt) { MetricsStoreTestPeer::PushNode(store, feed.Node(n), pt); }
  void NodeNet(std::size_t n, const NetPoint& p) { MetricsStoreTestPeer::PushNodeNet(store, feed.Node(n), p); }
  void Cluster(const Point& pt) { MetricsStoreTestPeer::PushCluster(store, pt); }
};

// What each column costs: for a sample of the series, every column written alone into a series of its
// own beside one that holds only the times and flags; a column's bits are what it adds to those.
class ColumnCost {
 public:
  explicit ColumnCost(std::size_t pods) : containers_(2 * pods), pod_net_(pods) {}
  void Container(std::size_t p, std::size_t c, const Point& pt) {
    if (p * 2 + c < containers_.size()) PushCols(containers_[p * 2 + c], pt);
  }
  void PodNet(std::size_t p, const NetPoint& n) {
    if (p < pod_net_.size()) PushCols(pod_net_[p], n);
  }
  void Node(std::size_t n, const Point& pt) {
    if (n >= nodes_.size()) nodes_.resize(n + 1);
    PushCols(nodes_[n], pt);
  }
  void NodeNet(std::size_t n, const NetPoint& p) {
    if (n >= node_net_.size()) node_net_.resize(n + 1);
    PushCols(node_net_[n], p);
  }
  void Cluster(const Point&) {}
  void Print() const {
    std::printf("bits per value by column (series written one column at a time; times and flags apart):\n");
    PrintKind("container", containers_, {"time+flags", "CPU", "working set", "RSS", "throttled"});
    PrintKind("node", nodes_, {"time+flags", "CPU", "working set", "RSS", "throttled"});
    PrintKind("pod network", pod_net_, {"time", "rx", "tx"});
    PrintKind("node network", node_net_, {"time", "rx", "tx"});
  }

 private:
  static constexpr int kMax = 5;
  template <typename P>
  using Cols = std::array<metrics::Series<P>, kMax>;
  static void Keep(Point& out, const Point& in, int col) {
    out.T = in.T;
    out.ThrOK = in.ThrOK, out.CPUOK = in.CPUOK, out.MemOK = in.MemOK, out.RSSOK = in.RSSOK;
    if (col == 1) out.CPU = in.CPU;
    if (col == 2) out.Mem = in.Mem;
    if (col == 3) out.RSS = in.RSS;
    if (col == 4) out.Thr = in.Thr;
  }
  static void Keep(NetPoint& out, const NetPoint& in, int col) {
    out.T = in.T;
    if (col == 1) out.Rx = in.Rx;
    if (col == 2) out.Tx = in.Tx;
  }
  template <typename P>
  static constexpr int Width() { return std::is_same_v<P, Point> ? 5 : 3; }
  template <typename P>
  static void PushCols(Cols<P>& cols, const P& p) {
    for (int col = 0; col < Width<P>(); ++col) {
      P one{};
      Keep(one, p, col);
      cols[col].Push(one);
    }
  }
  template <typename P>
  static void PrintKind(const char* kind, const std::vector<Cols<P>>& all, std::vector<const char*> names) {
    std::vector<double> bits(names.size());
    double samples = 0;
    for (const auto& cols : all) {
      samples += static_cast<double>(cols[0].Encoded());
      for (std::size_t c = 0; c < names.size(); ++c) bits[c] += static_cast<double>(cols[c].EncodedBits());
    }
    if (samples == 0) return;
    std::printf("  %-13s", kind);
    for (std::size_t c = 0; c < names.size(); ++c) {
      const double b = c == 0 ? bits[0] : bits[c] - bits[0];
      std::printf("  %s %.2f", names[c], b / samples);
    }
    std::printf("  (%zu series)\n", all.size());
  }
  std::vector<Cols<Point>> containers_, nodes_;
  std::vector<Cols<NetPoint>> pod_net_, node_net_;
};

// The same series in the plain layout, held in the same maps as the store holds its own.
struct Plain {
  std::unordered_map<std::string, std::unordered_map<std::string, PlainRing<Point>>> containers;
  std::unordered_map<std::string, PlainRing<NetPoint>> pod_net, node_net;
  std::unordered_map<std::string, PlainRing<Point>> nodes;
  PlainRing<Point> cluster;
};
struct PlainSink {
  Plain& plain;
  const Feed& feed;
  void Container(std::size_t p, std::size_t c, const Point& pt) {
    plain.containers[feed.Key(p)][feed.ContainerName(p, c)].Push(pt);
  }
  void PodNet(std::size_t p, const NetPoint& n) { plain.pod_net[feed.Key(p)].Push(n); }
  void Node(std::size_t n, const Point& pt) { plain.nodes[feed.Node(n)].Push(pt); }
  void NodeNet(std::size_t n, const NetPoint& p) { plain.node_net[feed.Node(n)].Push(p); }
  void Cluster(const Point& pt) { plain.cluster.Push(pt); }
};

// The read of one container's 960 points, plain and compact, summed so that nothing is left out.
template <typename Compact>
void CompareRead(const PlainRing<Point>& ring) {
  if constexpr (requires(const Compact& c) { c.ForEach([](const Point&) {}); }) {
    Compact compact;
    for (std::size_t i = 0; i < ring.n; ++i) compact.Push(ring.At(i));
    double sum = 0;
    const int reps = 20000;
    auto r0 = Clock::now();
    for (int r = 0; r < reps; ++r)
      for (std::size_t i = 0; i < ring.n; ++i) sum += ring.At(i).CPU;
    const double plain_us = Ms(Clock::now() - r0) * 1000 / reps;
    r0 = Clock::now();
    for (int r = 0; r < reps; ++r) compact.ForEach([&](const Point& p) { sum += p.CPU; });
    const double compact_us = Ms(Clock::now() - r0) * 1000 / reps;
    std::printf("reading 960 points of one container: plain %.2f us, compact %.2f us (%zu bytes against %zu)%s\n",
                plain_us, compact_us, compact.HeapBytes(), 960 * sizeof(Point), sum == 0.5 ? " " : "");
  }
}

void Report(const char* when, metrics::MetricsStore& store, double heap0) {
  const auto [bytes, values, encoded] = MetricsStoreTestPeer::Held(store);
  std::printf("%s: store heap %.1f MiB (samples %.1f MiB, of which bits written %.1f MiB), %.2f B per stored value "
              "(%.0f values), RSS %.1f MiB\n",
              when, HeapMiB() - heap0, bytes / (1 << 20), encoded / (1 << 20), (HeapMiB() - heap0) * (1 << 20) / values,
              values, RssMiB());
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 500, pods = 20000, cycles = 1100;
  std::uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--nodes") nodes = std::atoi(argv[i + 1]);
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--cycles") cycles = std::atoi(argv[i + 1]);
    if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::printf("nodes %d, pods %d (2 containers each), %d cycles of 15-17 s\n", nodes, pods, cycles);
  Feed feed = Feed::Generated(nodes, pods, seed);
  const double heap0 = HeapMiB(), rss0 = RssMiB();
  std::printf("before the store: heap %.1f MiB, RSS %.1f MiB\n", heap0, rss0);
  auto store = metrics::New(metrics::Opts{});
  StoreSink sink{*store, feed};
  std::mt19937_64 jitter(seed);
  std::int64_t t = 1796400000;
  double push_ms = 0;
  for (int c = 1; c <= cycles; ++c) {
    t += 15 + static_cast<std::int64_t>(jitter() % 3);
    const auto t0 = Clock::now();
    feed.Cycle(t, sink);
    push_ms += Ms(Clock::now() - t0);
    if (c == 20) Report("after 20 cycles (5 minutes)", *store, heap0);
  }
  Report(fmt::format("after {} cycles (every series full)", cycles).c_str(), *store, heap0);
  std::printf("one cycle's samples into the store: %.1f ms on average\n", push_ms / cycles);

  // The queries that read whole series, over the first 1000 pods and every node.
  const std::size_t sample = std::min<std::size_t>(1000, feed.Pods());
  auto time_each = [&](const char* what, std::size_t n, auto&& f) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) f(i);
    std::printf("  %-38s %8.1f us per call\n", what, Ms(Clock::now() - t0) * 1000 / static_cast<double>(n));
  };
  std::printf("queries over full series:\n");
  std::size_t sink_bytes = 0;
  time_each("SeriesFor (2 containers + network)", sample, [&](std::size_t i) {
    sink_bytes += store->SeriesFor(feed.Key(i)).size();
  });
  time_each("ContainerPeak", sample, [&](std::size_t i) {
    const auto [ns, name] = metrics::SplitNSName(feed.Key(i));
    sink_bytes += store->ContainerPeak(ns, name, "app").has_value();
  });
  time_each("PodSummedSeries (CPU)", sample, [&](std::size_t i) { sink_bytes += store->PodSummedSeries(feed.Key(i), 1).size(); });
  time_each("NodeSeriesFor", static_cast<std::size_t>(nodes), [&](std::size_t i) { sink_bytes += store->NodeSeriesFor(feed.Node(i)).size(); });
  time_each("ClusterSeries", 100, [&](std::size_t) { sink_bytes += store->ClusterSeries().Points.size(); });

  // Destroying the store returns at once; its memory is freed on a thread of its own, timed here
  // until that thread has ended (watching the heap instead would take the allocator's lock).
  const int threads = bench::Threads();
  const auto f0 = Clock::now();
  store.reset();
  const double free_ms = Ms(Clock::now() - f0);
  while (bench::Threads() > threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("destroying the full store: returned in %.1f ms; its memory was freed in the background within %.1f ms "
              "(heap after %.1f MiB)\n",
              free_ms, Ms(Clock::now() - f0), HeapMiB() - heap0);
  malloc_trim(0);

  // The cost of each column, over the first 2,000 pods and every node, on the same samples.
  {
    Feed again = Feed::Generated(nodes, pods, seed);
    ColumnCost cost(std::min<std::size_t>(2000, again.Pods()));
    std::mt19937_64 j2(seed);
    std::int64_t t2 = 1796400000;
    for (int c = 1; c <= std::min(cycles, 1000); ++c) {
      t2 += 15 + static_cast<std::int64_t>(j2() % 3);
      again.Cycle(t2, cost);
    }
    cost.Print();
  }

  // The plain layout on the same samples.
  {
    Feed again = Feed::Generated(nodes, pods, seed);
    Plain plain;
    PlainSink psink{plain, again};
    std::mt19937_64 j2(seed);
    std::int64_t t2 = 1796400000;
    const double h0 = HeapMiB();
    const int plain_cycles = std::min(cycles, 970);
    for (int c = 1; c <= plain_cycles; ++c) {
      t2 += 15 + static_cast<std::int64_t>(j2() % 3);
      again.Cycle(t2, psink);
    }
    const double values = 4.0 * (2.0 * pods + nodes + 1) * 960 + 2.0 * (pods + nodes) * 960;
    std::printf("plain layout: heap %.1f MiB, %.2f B per stored value, RSS %.1f MiB\n", HeapMiB() - h0,
                (HeapMiB() - h0) * (1 << 20) / values, RssMiB());
    CompareRead<metrics::Ring<Point>>(plain.containers[again.Key(0)]["app"]);
    const auto p0 = Clock::now();
    plain = Plain{};
    std::printf("freeing the plain layout: %.1f ms\n", Ms(Clock::now() - p0));
  }
  return sink_bytes == 0 ? 1 : 0;
}
