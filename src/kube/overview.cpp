// The overview blob of a cluster and the usage blob of one node, and the background fetch of the
// server version that the overview starts while none is known.
#include <algorithm>

#include <boost/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/saturate.h"
#include "src/engine/pods.h"
#include "src/kube/cluster.h"
#include "src/kube/conditions/conditions.h"
#include "src/kube/event_rows.h"
#include "src/kube/helpers.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/usage.h"

namespace torvane::kube {

namespace json = boost::json;

namespace {

constexpr std::size_t kTopNamespaces = 6;
constexpr std::size_t kRecentWarnings = 10;
// The version warm-up's probe gets the probe client's own time limit: a server that never answers
// must not hold the warm-up (and with it every later one) for good.
constexpr std::chrono::seconds kWarmProbeTimeout{4};

json::object ReqLimJson(const metrics::ReqLim& r) {
  return json::object{{"reqCpu", r.ReqCPU}, {"reqMem", r.ReqMem}, {"limCpu", r.LimCPU}, {"limMem", r.LimMem}};
}

// One namespace of the overview: its cached pods and those in a phase other than Running and
// Succeeded.
struct nsCount {
  std::string Name;
  std::int64_t Pods = 0;
  std::int64_t Trouble = 0;
};

}  // namespace

json::value Cluster::OverviewSnapshot() {
  const base::SysTime t = now();

  // 1. and 2. Pods, their namespaces and their requests and limits.
  const std::vector<k8s::Pod> pods = Pods();
  std::int64_t running = 0, pending = 0, failed = 0;
  std::map<std::string, nsCount, std::less<>> by_ns;
  for (const auto& p : pods) {
    const std::string_view phase = p.Phase();
    running += phase == "Running";
    pending += phase == "Pending";
    failed += phase == "Failed";
    auto it = by_ns.find(p.Namespace());
    if (it == by_ns.end()) it = by_ns.emplace(std::string(p.Namespace()), nsCount{std::string(p.Namespace())}).first;
    ++it->second.Pods;
    if (phase != "Running" && phase != "Succeeded") ++it->second.Trouble;
  }
  std::vector<nsCount> namespaces;
  namespaces.reserve(by_ns.size());
  for (auto& [name, n] : by_ns) namespaces.push_back(std::move(n));
  std::sort(namespaces.begin(), namespaces.end(),
            [](const nsCount& a, const nsCount& b) { return a.Pods != b.Pods ? a.Pods > b.Pods : a.Name < b.Name; });
  json::array top;
  for (std::size_t i = 0; i < namespaces.size() && i < kTopNamespaces; ++i) {
    top.push_back(json::object{{"name", namespaces[i].Name}, {"pods", namespaces[i].Pods}, {"trouble", namespaces[i].Trouble}});
  }

  // 3. and 4. Nodes and Deployments.
  std::int64_t nodes_ready = 0, nodes_total = 0;
  for (const auto& n : Nodes()) {
    ++nodes_total;
    nodes_ready += conditions::NodeCond(n, "Ready") == "True";
  }
  std::int64_t deploys_ready = 0, deploys_total = 0;
  for (const auto& d : Deployments()) {
    ++deploys_total;
    deploys_ready += d.Status()["readyReplicas"].Int() >= replicasOr1(d);
  }

  // 5. Warning events of the last hour, newest first (equal times by namespace and name, so that
  // the blob does not change between two reads of the same cache).
  struct Timed {
    base::SysTime at;
    k8s::Event ev;
  };
  std::vector<Timed> warnings;
  for (auto& ev : EventList()) {
    if (ev.Type() != "Warning") continue;
    const base::SysTime at = eventTime(ev);
    if (base::SatDiff(t, at) < std::chrono::hours(1)) warnings.push_back({at, std::move(ev)});
  }
  std::sort(warnings.begin(), warnings.end(), [](const Timed& a, const Timed& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.ev.Namespace() != b.ev.Namespace()) return a.ev.Namespace() < b.ev.Namespace();
    return a.ev.Name() < b.ev.Name();
  });
  json::array warning_rows;
  for (std::size_t i = 0; i < warnings.size() && i < kRecentWarnings; ++i) warning_rows.push_back(ToJson(eventRow(warnings[i].ev)));

  // 6. and 7. Watch statistics, the server version, and a warm-up probe while none is known.
  const WatchStatsInfo watched = WatchStats();
  std::string version = versionSnapshot().first;
  // (A fixture cluster has no client to probe with.)
  if (clients_.ping && claimVersionWarm(t)) {
    const bool started = spawn("version warm", [this] {
      struct Release {
        Cluster* c;
        ~Release() { c->releaseVersionWarm(); }
      } release{this};
      (void)Ping(k8s::Context{stop_source_.get_token()}.WithTimeout(kWarmProbeTimeout));
    });
    if (!started) releaseVersionWarm();
  }

  // 8. The blob.
  const metrics::MetricsStore& store = *metrics_;
  json::array crashes;
  for (const auto& [minute, n] : timeline_->CrashSeries(std::chrono::hours(1))) crashes.push_back(json::array{minute, n});
  json::object inventory;
  for (std::string_view id : {"services", "statefulsets", "daemonsets", "jobs", "cronjobs", "pvcs", "configmaps", "secrets"}) {
    inventory[id] = CountOf(id);
  }
  return json::object{
      {"version", version},
      {"server", clients_.cfg.host},
      {"nodes", json::object{{"ready", nodes_ready}, {"total", nodes_total}}},
      {"pods", json::object{{"running", running}, {"pending", pending}, {"failed", failed},
                            {"total", static_cast<std::int64_t>(pods.size())}}},
      {"deployments", json::object{{"ready", deploys_ready}, {"total", deploys_total}}},
      {"warnings", std::move(warning_rows)},
      {"usage", json::value_from(store.ClusterSeries())},
      {"resources", ReqLimJson(metrics::ClusterReqLim(pods))},
      {"crashes", std::move(crashes)},
      {"namespaces", json::object{{"total", static_cast<std::int64_t>(namespaces.size())}, {"top", std::move(top)}}},
      {"inventory", std::move(inventory)},
      {"watched", json::object{{"coreKinds", watched.CoreInformers}, {"genericKinds", watched.GenericWatches}}},
  };
}

json::value Cluster::NodeSeriesSnapshot(std::string_view node) const {
  double alloc_cpu = 0, alloc_mem = 0;
  if (const k8s::ObjectPtr obj = objectByName("nodes", "", node)) {
    const engine::CPUMem alloc = engine::quantities(k8s::Node(obj).Allocatable());
    alloc_cpu = static_cast<double>(alloc.CPUMilli);
    alloc_mem = static_cast<double>(alloc.MemBytes);
  }
  std::vector<k8s::Pod> on_node;
  for (auto& p : Pods()) {
    if (p.NodeName() == node) on_node.push_back(std::move(p));
  }
  const metrics::ReqLim r = metrics::ClusterReqLim(on_node);
  const metrics::MetricsStore& store = *metrics_;
  return json::object{{"usage", store.NodeSeriesFor(node)}, {"allocCpu", alloc_cpu}, {"allocMem", alloc_mem},
                      {"reqCpu", r.ReqCPU},                  {"reqMem", r.ReqMem},      {"limCpu", r.LimCPU},
                      {"limMem", r.LimMem}};
}

}  // namespace torvane::kube
