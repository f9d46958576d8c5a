// Realistic samples for the metrics store's series, cycle after cycle, the way a scrape records them:
// container CPU read from nanocores that drifts (most containers near idle, some busy), working set
// and RSS that step by pages now and then, throttling that is mostly zero, pod and node network rates
// from byte counters that grow, node totals and the cluster's. Shared by the metrics benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/kube/metrics/metrics.h"

namespace torvane::bench {

using metrics::NetPoint;
using metrics::Point;

struct Container {
  std::int64_t nano, nano_base, step;  // CPU in nanocores: a level, where it drifts back to, its noise
  double ws, rss;                      // bytes
  bool throttled;
  double periods = 0, throttled_periods = 0;
};
struct Counter {
  double rx = 0, tx = 0, rx_rate, tx_rate;  // bytes, bytes per second
  std::int64_t at = 0;
};

class Feed {
 public:
  // Pods by key ("namespace/name") with their containers' names, and nodes by name.
  Feed(std::vector<std::string> pod_keys, std::vector<std::vector<std::string>> containers, std::vector<std::string> nodes,
       std::uint64_t seed)
      : rng_(seed), keys_(std::move(pod_keys)), names_(std::move(containers)), nodes_(std::move(nodes)) {
    for (std::size_t p = 0; p < keys_.size(); ++p) {
      first_.push_back(containers_.size());
      for (std::size_t c = 0; c < names_[p].size(); ++c) {
        const bool busy = Pick(10) < 3;
        const std::int64_t base = busy ? 50'000'000 + static_cast<std::int64_t>(Pick(1'500'000'000)) : static_cast<std::int64_t>(Pick(5'000'000));
        containers_.push_back(Container{base, base, std::max<std::int64_t>(base / 20, 50'000),
                                        static_cast<double>(4096 * (2000 + Pick(200000))), 0, Pick(10) == 0});
        containers_.back().rss = containers_.back().ws * 0.8 - std::fmod(containers_.back().ws * 0.8, 4096);
      }
      pod_net_.push_back(Counter{0, 0, static_cast<double>(Pick(200000)), static_cast<double>(Pick(100000)), 0});
    }
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      node_net_.push_back(Counter{0, 0, static_cast<double>(Pick(50'000'000)), static_cast<double>(Pick(50'000'000)), 0});
    }
  }
  // `pods` pods "ns-<p % 200>/pod-<p>" of two containers ("app", "sidecar") on `nodes` nodes "node-<n>".
  static Feed Generated(int nodes, int pods, std::uint64_t seed) {
    std::vector<std::string> keys, node_names;
    for (int p = 0; p < pods; ++p) keys.push_back("ns-" + std::to_string(p % 200) + "/pod-" + std::to_string(p));
    for (int n = 0; n < nodes; ++n) node_names.push_back("node-" + std::to_string(n));
    std::vector<std::vector<std::string>> names(keys.size(), {"app", "sidecar"});
    return Feed(std::move(keys), std::move(names), std::move(node_names), seed);
  }
  std::size_t Pods() const { return keys_.size(); }
  const std::string& Key(std::size_t p) const { return keys_[p]; }
  const std::string& ContainerName(std::size_t p, std::size_t c) const { return names_[p][c]; }

  // One cycle at `t`: every series gets a sample; `push` receives them.
  template <typename Sink>
  void Cycle(std::int64_t t, Sink&& sink) {
    std::vector<double> node_cpu(nodes_.size()), node_mem(nodes_.size());
    for (std::size_t p = 0; p < keys_.size(); ++p) {
      for (std::size_t c = 0; c < names_[p].size(); ++c) {
        Container& k = containers_[first_[p] + c];
        // Drift around the base, in whole nanocores.
        k.nano += static_cast<std::int64_t>(Pick(2 * static_cast<std::uint64_t>(k.step) + 1)) - k.step + (k.nano_base - k.nano) / 8;
        if (k.nano < 0) k.nano = 0;
        if (Pick(10) == 0) {  // memory steps by pages now and then
          const double d = 4096.0 * (static_cast<double>(Pick(513)) - 256);
          k.ws = std::max(4096.0 * 1000, k.ws + d);
          k.rss = std::max(4096.0 * 800, k.rss + d);
        }
        Point pt;
        pt.T = t;
        pt.CPU = static_cast<double>(k.nano) / 1000000;
        pt.Mem = k.ws;
        pt.RSS = k.rss;
        pt.CPUOK = pt.MemOK = pt.RSSOK = pt.ThrOK = true;
        if (k.throttled) {  // the throttled share of the CFS periods since the previous reading
          const double dp = 150, dt = static_cast<double>(Pick(40));
          pt.Thr = dt / dp * 100;
        }
        sink.Container(p, c, pt);
        node_cpu[p % nodes_.size()] += pt.CPU;
        node_mem[p % nodes_.size()] += pt.Mem;
      }
      sink.PodNet(p, Rate(pod_net_[p], t));
    }
    double cpu = 0, mem = 0;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      Point pt;
      pt.T = t;
      pt.CPU = std::round(node_cpu[n] * 1000000 + 3e8) / 1000000;  // the node's own nanocores
      pt.Mem = 4096.0 * std::round((node_mem[n] + 2e9) / 4096);
      pt.RSS = pt.Mem * 0.75 - std::fmod(pt.Mem * 0.75, 4096);
      pt.CPUOK = pt.MemOK = pt.RSSOK = true;
      pt.ThrOK = true;
      pt.Thr = Pick(10) == 0 ? static_cast<double>(Pick(40)) / 150 * 100 : 0;
      sink.Node(n, pt);
      sink.NodeNet(n, Rate(node_net_[n], t));
      cpu += pt.CPU;
      mem += pt.Mem;
    }
    Point total;
    total.T = t;
    total.CPU = cpu;
    total.Mem = mem;
    sink.Cluster(total);
  }
  const std::string& Node(std::size_t n) const { return nodes_[n]; }

 private:
  std::uint64_t Pick(std::uint64_t n) { return rng_() % n; }
  // The rate step of the store: the byte counters grow at a rate that drifts.
  NetPoint Rate(Counter& c, std::int64_t t) {
    const double d = c.at == 0 ? 15 : static_cast<double>(t - c.at);
    c.rx_rate = std::max(0.0, c.rx_rate * (0.9 + static_cast<double>(Pick(21)) / 100));
    c.tx_rate = std::max(0.0, c.tx_rate * (0.9 + static_cast<double>(Pick(21)) / 100));
    const double rx = c.rx + std::round(c.rx_rate * d), tx = c.tx + std::round(c.tx_rate * d);
    NetPoint p{t, (rx - c.rx) / d, (tx - c.tx) / d};
    c.rx = rx;
    c.tx = tx;
    c.at = t;
    return p;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> keys_;
  std::vector<std::vector<std::string>> names_;
  std::vector<std::string> nodes_;
  std::vector<std::size_t> first_;  // of each pod, the index of its first container in containers_
  std::vector<Container> containers_;
  std::vector<Counter> pod_net_, node_net_;
};

}  // namespace torvane::bench
