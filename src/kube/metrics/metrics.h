// A cluster's sampled resource usage, read by the daemon itself from each node's kubelet through the
// API server's node proxy (no metrics server needed in the cluster). One `MetricsStore` per cluster:
//   - `Run` samples every node about every 15 to 17 s: the kubelet's stats summary (CPU, working set,
//     RSS, network, filesystems, claims) and, best effort, its cAdvisor CFS counters (throttling);
//   - it keeps the last 960 samples (a little over 4 hours) of every node, container, the cluster
//     totals and the network rates of pods and nodes, compressed and lossless (memory grows with the
//     samples held), and the latest reading of every pod, node filesystem and persistent volume
//     claim; a missing measurement is never a measured zero, and a latest reading counts only while
//     it is at most 35 s old;
//   - `EnsureFresh` rescrapes the node of one pod on demand;
//   - the queries below feed rows, overviews, pack widgets, checks and runbooks.
//
// The store reads the cluster's nodes and pods through the functions it is given, asks the API
// server through the scrape client it is given, and reports changed topics to its Notifier; it knows
// nothing else of the cluster object or the hub.
//
// Thread safety: every method may be called from any thread. One read-write lock guards all series
// and totals; it is never held across a request, a call of the node or pod functions, the crash
// source, the notifier or a log write. Queries hold it shared and return copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "lib/base/clock.h"
#include "lib/base/runtime.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/typed.h"
#include "src/kube/metrics/series.h"
#include "src/engine/vocabulary.h"

namespace torvane::metrics {

// ---------------------------------------------------------------------------------------------
// Samples and rings.

// One sample. A value whose flag is false is 0 and means that nothing was measured.
struct Point {
  std::int64_t T = 0;  // Unix seconds
  double CPU = 0;      // millicores
  double Mem = 0;      // working set, bytes
  double RSS = 0;      // bytes
  double Thr = 0;      // share of CFS periods throttled, percent
  bool ThrOK = false, CPUOK = false, MemOK = false, RSSOK = false;
  friend bool operator==(const Point&, const Point&) = default;
};

// Received and transmitted bytes per second over the interval that ends at T.
struct NetPoint {
  std::int64_t T = 0;
  double Rx = 0, Tx = 0;
  friend bool operator==(const NetPoint&, const NetPoint&) = default;
};

// A series' history: the last 960 samples, held compactly (see series.h).
template <typename P>
using Ring = Series<P>;

// A filesystem or claim reading. JSON: {"used", "capacity", "at", "usedOk"} ("usedOk" left out when
// false).
struct VolumeUsage {
  double Used = 0;         // bytes
  double Capacity = 0;     // bytes
  std::int64_t At = 0;     // Unix seconds of the reading
  bool UsedOK = false;
  friend bool operator==(const VolumeUsage&, const VolumeUsage&) = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const VolumeUsage& v);

// ---------------------------------------------------------------------------------------------
// Query results.

// A latest reading; all zero when nothing fresh is known.
struct Reading {
  double CPU = 0;  // millicores
  double Mem = 0;  // working set, bytes
  bool CPUOK = false, MemOK = false;
  bool Measured() const { return CPUOK || MemOK; }
  friend bool operator==(const Reading&, const Reading&) = default;
};

// The highest CPU and working set in a container's history, with the count and span of the samples
// that measured each.
struct Peak {
  double CPUMilli = 0, MemBytes = 0;
  int CPUSamples = 0;
  std::int64_t CPUFirstT = 0, CPULastT = 0;
  int MemSamples = 0;
  std::int64_t MemFirstT = 0, MemLastT = 0;
  std::int64_t CPUWindowSec() const { return CPULastT - CPUFirstT; }
  std::int64_t MemWindowSec() const { return MemLastT - MemFirstT; }
  engine::ContainerUsage Usage() const {
    return {CPUMilli, MemBytes, CPUSamples, CPUWindowSec(), MemSamples, MemWindowSec()};
  }
  friend bool operator==(const Peak&, const Peak&) = default;
};

// One point of the cluster totals.
struct ClusterPoint {
  std::int64_t T = 0;
  double CPU = 0;  // millicores
  double Mem = 0;  // bytes
  friend bool operator==(const ClusterPoint&, const ClusterPoint&) = default;
};

// The usage block of the cluster overview. JSON: {"points": [[t, cpu, mem], ...], "allocCpu",
// "allocMem", "nodes", "reporting", "error"} ("error" left out when empty).
struct ClusterUsage {
  std::vector<ClusterPoint> Points;  // oldest first
  double AllocCPU = 0;  // millicores, of the nodes whose CPU was measured in the last cycle
  double AllocMem = 0;  // bytes, of the nodes whose memory was measured
  int Nodes = 0;        // nodes listed in the last cycle
  int Reporting = 0;    // of those, with a fresh measured reading
  std::string Error;    // summary of scrape failures
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ClusterUsage& u);

// Test support: one container sample, one node sample.
struct ContainerSample {
  double CPUMilli = 0, WorkingSet = 0, RSS = 0, ThrottlePct = 0;
  bool ThrottleMeasured = false;
  base::SysTime At;
};
struct NodeSample {
  double CPUMilli = 0;
  bool CPUMeasured = false;
  double WorkingSet = 0;
  bool MemMeasured = false;
  base::SysTime At;
};

// ---------------------------------------------------------------------------------------------
// The store.

// Where the store reports changed topics (the cluster's change sink). Calls never block.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void MarkDirty(const std::vector<std::string>& topics) = 0;
  virtual void MarkKindDirty(std::string_view cluster, std::string_view kind_id) = 0;
  virtual void MarkPrefixDirty(std::string_view prefix) = 0;
};

// A Notifier that ignores every call.
class NopNotifier final : public Notifier {
 public:
  void MarkDirty(const std::vector<std::string>&) override {}
  void MarkKindDirty(std::string_view, std::string_view) override {}
  void MarkPrefixDirty(std::string_view) override {}
};

// (pod key "namespace/name", window) -> crash times in Unix seconds (the journal's crash index).
using CrashSource = std::function<std::vector<std::int64_t>(std::string_view pod_key, std::chrono::seconds window)>;
// The cluster's current nodes (its node cache).
using NodeSource = std::function<std::vector<k8s::Node>()>;
// (namespace, name) -> the pod of the cluster's pod cache, nullopt when it is not there.
using PodLookup = std::function<std::optional<k8s::Pod>(std::string_view ns, std::string_view name)>;

// The sampling loop's pace: the first cycle this long after the start, each next one
// NextCycleWait() after the end of the one before.
inline constexpr std::chrono::seconds kFirstCycleWait{2};
// 15 s plus a random [0, 2 s), drawn anew at each call.
std::chrono::nanoseconds NextCycleWait();
// While scrapes keep failing alike, the cycle repeats its line about them at most this often.
inline constexpr std::chrono::minutes kScrapeFailureLogEvery{5};

inline constexpr std::chrono::seconds kNodeScrapeTimeout{12};
inline constexpr std::chrono::seconds kEnsureFreshTimeout{3};
inline constexpr std::chrono::seconds kFreshness{35};
inline constexpr std::string_view kNoKubeletClient = "no kubelet client configured for this cluster";
// The largest stats summary a node scrape reads; a longer answer fails the scrape ("...: body limit
// exceeded") rather than being buffered and parsed. A kubelet reports a few KB per pod, so a node
// of 250 pods sends about 1 MB; the kubelet (or whatever answers in its place) decides the size, and
// parsing takes many times the document in memory.
inline constexpr std::uint64_t kMaxSummaryBytes = 16u << 20;

struct Opts {
  std::string Cluster;                      // context name: log lines and the first field of topic keys
  std::shared_ptr<k8s::Client> Clientset;   // the scrape client; without one nothing is sampled
  NodeSource Nodes;                         // absent: no nodes
  PodLookup PodByName;                      // absent: no pod is ever found
  Notifier* Notify = nullptr;               // absent: NopNotifier; must outlive the store
  CrashSource Crashes;                      // absent: no crash times
  std::shared_ptr<base::StopSignal> Stop;   // the cluster's stop signal
  base::Clock* Clock = nullptr;             // absent: the system clock; must outlive the store
  // The time limit of one node's scrape within a cycle.
  std::chrono::nanoseconds NodeScrapeTimeout = kNodeScrapeTimeout;
  // How Run waits between cycles: returns false when the store should stop. Absent: waits on Stop.
  std::function<bool(std::chrono::nanoseconds)> Pause;
};

class MetricsStore {
 public:
  explicit MetricsStore(Opts o);
  ~MetricsStore();
  MetricsStore(const MetricsStore&) = delete;
  MetricsStore& operator=(const MetricsStore&) = delete;

  // The sampling loop on the calling thread: a cycle kFirstCycleWait after the start, then one
  // NextCycleWait() after the end of each, each wait through Pause; returns when Stop closes (a
  // cycle in progress is cut short: its requests are cancelled and, when not every node was
  // dispatched, it ends without totals). Runs under Recover ("metrics scraper"); call it once. The
  // store must outlive it. (The cluster runs the same loop on shared timers when no Pause is given:
  // RunCycle with these waits.)
  void Run();

  // One sampling cycle now (what Run does each time): every listed node scraped by up to
  // clamp(nodes / 8, 5, 32) workers, each node within NodeScrapeTimeout; then the cluster totals over
  // the nodes with a fresh reading, the collection of stale series and of nodes absent from two node
  // lists in a row, and the notifications. An empty node list changes nothing. Scrape requests that
  // failed are logged in one line for the cycle, "[cluster] metrics scrape NODE: ERROR (and N more
  // nodes)" naming the first failed node by name, and only when the number of failed nodes differs
  // from the cycle's before or kScrapeFailureLogEvery has passed since the last such line; the first
  // cycle without a failure after one logs "[cluster] metrics scrape: every node answers again". A
  // cycle cut short by the stop logs nothing.
  void RunCycle();

  // Rescrapes the node of a pod ("namespace/name"; a key without "/" has an empty namespace) unless
  // it was scraped successfully less than 5 s ago; joins a scrape of that node already in flight
  // (waiting at most 5 s) instead of starting another. Runs on the caller's thread, notifies nothing.
  void EnsureFresh(std::string_view pod_key);

  std::shared_ptr<k8s::Client> ScrapeClient() const { return o_.Clientset; }

  // The latest pod-level (node-level) reading, zero unless at most 35 s old.
  Reading PodUsage(std::string_view ns, std::string_view pod) const;
  Reading NodeUsage(std::string_view node) const;
  // The node's root filesystem, a claim's volume: zero unless the reading is at most 35 s old.
  VolumeUsage NodeFs(std::string_view node) const;
  VolumeUsage PVCUsage(std::string_view ns, std::string_view claim) const;
  // The peak of a container's whole ring; nullopt when no sample measured CPU or memory.
  std::optional<Peak> ContainerPeak(std::string_view ns, std::string_view pod, std::string_view container) const;
  // The pod's containers summed per sample time, sorted by time: which 1 CPU, 2 working set, 3 RSS
  // (measured values only); any other `which` gives none.
  std::vector<std::pair<std::int64_t, double>> PodSummedSeries(std::string_view pod_key, int which) const;
  // The pod series blob: {"containers", "network", "crashes", "scrapedAt", "error"}.
  boost::json::object SeriesFor(std::string_view pod_key) const;
  // The node series blob: {"points", "network", "scrapedAt"}.
  boost::json::object NodeSeriesFor(std::string_view node) const;
  ClusterUsage ClusterSeries() const;

  // Test support for other modules; the daemon never calls them. Neither notifies.
  void SeedContainerSample(std::string_view ns, std::string_view pod, std::string_view container,
                           const ContainerSample& s);
  void SeedNodeSample(std::string_view node, const NodeSample& s);
  // The latest reading of a node's root filesystem, of a claim's volume.
  void SeedNodeFs(std::string_view node, const VolumeUsage& u);
  void SeedPVCUsage(std::string_view ns, std::string_view claim, const VolumeUsage& u);

 private:
  friend class MetricsStoreTestPeer;
  struct Impl;
  struct NodeScrape;
  struct ContainerSeries;
  struct NetSeries;

  bool Pause(std::chrono::nanoseconds d);
  // A worker of the cycle for one node: the error of its scrape request, if it claimed the scrape
  // and the request failed.
  std::optional<base::Error> ScrapeWorker(const k8s::Context& cycle, const std::string& node);
  // One node's scrape: the error of the request when it failed (recorded, not logged).
  std::optional<base::Error> ScrapeNode(const k8s::Context& ctx, const std::string& node);
  // ScrapeNode for a claimed scrape, then the claim's release (also when it throws).
  std::optional<base::Error> ScrapeClaimed(const k8s::Context& ctx, const std::string& node,
                                           const std::shared_ptr<NodeScrape>& scrape);
  // The cycle's line about the failed scrape requests (node -> error, sorted by node), if one is due.
  void LogScrapeFailures(const std::map<std::string, base::Error>& failed, base::SysTime now);
  // The node scrape in flight (started less than 5 s ago) or a new one claimed by the caller; mu_
  // held exclusively.
  std::pair<std::shared_ptr<NodeScrape>, bool> ClaimNodeScrapeLocked(const std::string& node, base::SysTime now);
  void ReleaseNodeScrape(const std::string& node, const std::shared_ptr<NodeScrape>& s);
  void AwaitNodeScrape(const std::shared_ptr<NodeScrape>& s, const k8s::Context& ctx);
  // The throttling reading of one node: container key -> throttled percent; empty when nothing was
  // measurable this time.
  std::map<std::string, double> ScrapeThrottle(const k8s::Context& ctx, const std::string& node);

  Opts o_;
  base::Clock& clock_;
  Notifier* notify_;
  NopNotifier nop_;

  mutable std::shared_mutex mu_;  // guards everything in impl_
  std::unique_ptr<Impl> impl_;

  std::mutex log_mu_;  // guards the two below: what the last line about failed scrapes said, and when
  std::size_t logged_failed_ = 0;  // failed nodes of that line; 0: none, or every node answered since
  base::SysTime logged_at_{};
};

// A new store: every map empty and the cluster ring made (see Opts for absent inputs).
std::unique_ptr<MetricsStore> New(Opts o);

// The worker count of a cycle over n nodes: n / 8, at least 5 and at most 32.
int ScrapeFanout(std::size_t nodes);

}  // namespace torvane::metrics
