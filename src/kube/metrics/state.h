// The state behind MetricsStore, shared by its source files (not for use outside the module). All
// of it is guarded by MetricsStore::mu_.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "src/kube/metrics/internal.h"
#include "src/kube/metrics/metrics.h"

namespace torvane::metrics {

// One node scrape in flight.
struct MetricsStore::NodeScrape {
  std::shared_ptr<base::StopSignal> done;  // closed when the scrape ends
  base::SysTime started_at;
};

struct MetricsStore::ContainerSeries {
  Ring<Point> ring;
  base::SysTime last_seen;  // the last scrape that listed the container
};

// The network rates of a pod or a node, and the cumulative counters of the previous reading.
struct MetricsStore::NetSeries {
  Ring<NetPoint> ring;
  double prev_rx = 0, prev_tx = 0;
  std::int64_t prev_at = 0;  // Unix seconds
  bool have_prev = false;
  base::SysTime last_seen;
};

struct MetricsStore::Impl {
  std::unordered_map<std::string, std::map<std::string, ContainerSeries>> containers;  // pod key -> name ->
  std::unordered_map<std::string, NetSeries> pod_net;       // pod key ->
  std::unordered_map<std::string, Point> pod_latest;        // pod key -> pod-level reading
  std::unordered_map<std::string, Point> node_latest;
  std::unordered_map<std::string, Ring<Point>> node_series;
  std::unordered_map<std::string, NetSeries> node_net;
  std::unordered_map<std::string, VolumeUsage> node_fs;     // root filesystem
  std::unordered_map<std::string, VolumeUsage> volumes;     // claim "namespace/name" ->
  Ring<Point> cluster;                                      // totals of every completed cycle
  double alloc_cpu = 0, alloc_mem = 0;
  int node_count = 0, reporting_count = 0;
  std::unordered_map<std::string, std::string> node_errors;  // last scrape failure, until a success
  std::unordered_map<std::string, base::SysTime> node_ok_at;  // last successful scrape
  std::unordered_map<std::string, int> node_absent;           // consecutive cycles without the node
  std::unordered_map<std::string, std::shared_ptr<NodeScrape>> node_scrapes;
  std::unordered_map<std::string, CounterMap> cfs_prev;             // node -> previous CFS reading
  std::unordered_map<std::string, base::SysTime> cadvisor_skip;     // node -> no cAdvisor before
  std::unordered_map<std::string, std::string> cadvisor_parse_err;  // node -> last parse failure

  // A sample time at most 35 s before now (or in the future).
  bool Fresh(std::int64_t t, base::SysTime now) const;
  // Folds one reading of cumulative byte counters into a rate series.
  void RateStep(NetSeries& n, double rx, double tx, std::int64_t t, base::SysTime now);
  // Drops series not seen for 30 minutes and nodes absent from two node lists in a row.
  void GC(base::SysTime now, const std::unordered_set<std::string>& seen);
  // The cluster's one-line summary of scrape failures ("" when there are none).
  std::string ScrapeError() const;
};

}  // namespace torvane::metrics
