// A look into the store's state where no query shows it, for the module's tests.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/state.h"

namespace torvane::metrics {

// Looks into the store's state where no query shows it.
class MetricsStoreTestPeer {
 public:
  static bool ScrapeInFlight(MetricsStore& s, const std::string& node) {
    std::shared_lock lock(s.mu_);
    return s.impl_->node_scrapes.contains(node);
  }
  static std::size_t PodReadings(MetricsStore& s) {
    std::shared_lock lock(s.mu_);
    return s.impl_->pod_latest.size();
  }
  static std::size_t Volumes(MetricsStore& s) {
    std::shared_lock lock(s.mu_);
    return s.impl_->volumes.size();
  }
  static bool CadvisorPaused(MetricsStore& s, const std::string& node) {
    std::shared_lock lock(s.mu_);
    auto it = s.impl_->cadvisor_skip.find(node);
    return it != s.impl_->cadvisor_skip.end() && s.clock_.Now() < it->second;
  }
  static std::size_t PodNets(MetricsStore& s) {
    std::shared_lock lock(s.mu_);
    return s.impl_->pod_net.size();
  }

  // Samples pushed straight into the store's series, as a scrape or a cycle pushes them.
  static void PushContainer(MetricsStore& s, const std::string& pod_key, const std::string& name, const Point& p) {
    std::unique_lock lock(s.mu_);
    s.impl_->containers[pod_key][name].ring.Push(p);
  }
  static void PushNode(MetricsStore& s, const std::string& node, const Point& p) {
    std::unique_lock lock(s.mu_);
    s.impl_->node_series[node].Push(p);
  }
  static void PushCluster(MetricsStore& s, const Point& p) {
    std::unique_lock lock(s.mu_);
    s.impl_->cluster.Push(p);
  }
  static void PushPodNet(MetricsStore& s, const std::string& pod_key, const NetPoint& p) {
    std::unique_lock lock(s.mu_);
    s.impl_->pod_net[pod_key].ring.Push(p);
  }
  static void PushNodeNet(MetricsStore& s, const std::string& node, const NetPoint& p) {
    std::unique_lock lock(s.mu_);
    s.impl_->node_net[node].ring.Push(p);
  }
};

}  // namespace torvane::metrics
