// The atlas frame: the mode switch, the card budget, the namespace summary and the nodes view.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/base/saturate.h"
#include "lib/k8s/quantity.h"
#include "src/engine/graph/builder.h"

namespace torvane::graph {
namespace {

constexpr int kDefaultBudget = 500;

// The counters of one namespace card.
struct nsStat {
  std::int64_t total = 0;
  std::int64_t failing = 0;
  std::int64_t warning = 0;
};

std::vector<std::string> trimToBudget(const std::vector<std::string>& ids, const graphBuilder& b,
                                      int budget) {
  return keepRanked(ids, b, budget, structural, [](const Node& card) {
    return card.Tone == "err" ? 0 : card.Tone == "warn" ? 1 : coreKind(card.Kind) ? 2 : 3;
  });
}

std::string summaryDetail(std::int64_t total) {
  return fmt::format("{} {} — click to open", total,
                     total == 1 ? "workload, pod or route" : "workloads, pods or routes");
}

void buildNamespaceSummary(graphBuilder& b, std::string_view open, const AtlasUsage& usage) {
  const engine::View& v = b.view();
  std::map<std::string, nsStat, std::less<>> stats;
  for (const k8s::Pod& pod : v.Pods()) {
    if (pod.Phase() == "Succeeded") continue;
    nsStat& st = stats[std::string(pod.Namespace())];
    if (b.hides("Pod")) continue;
    ++st.total;
    const std::string tone = podHealth(pod).tone;
    if (tone == "err") ++st.failing;
    if (tone == "warn") ++st.warning;
  }
  auto count = [&](const auto& items, std::string_view kind) {
    for (const auto& o : items) {
      nsStat& st = stats[std::string(o.Namespace())];
      if (!b.hides(kind)) ++st.total;
    }
  };
  count(v.Deployments(), "Deployment");
  count(v.StatefulSets(), "StatefulSet");
  count(v.DaemonSets(), "DaemonSet");
  count(v.Jobs(), "Job");
  count(v.CronJobs(), "CronJob");
  count(v.Services(), "Service");
  count(v.Ingresses(), "Ingress");
  for (const k8s::PersistentVolumeClaim& c : v.PVCs()) stats[std::string(c.Namespace())];
  for (const engine::CRMeta& cr : v.CustomResources()) {
    if (!cr.NS.empty()) stats[cr.NS];
  }

  if (!open.empty()) buildWorkloadsView(b, NSFilter{std::string(open)}, usage);

  for (const auto& [ns, st] : stats) {
    if (ns == open) continue;
    Node card{.ID = nsCardID(ns), .Kind = "Namespace", .NS = ns, .Name = ns};
    if (st.failing > 0) {
      card.Status = fmt::format("{} failing", st.failing);
      card.Tone = "err";
    } else if (st.warning > 0) {
      card.Status = fmt::format("{} degraded", st.warning);
      card.Tone = "warn";
    } else {
      card.Tone = "accent";
    }
    card.Detail = summaryDetail(st.total);
    b.addNode(std::move(card));
  }
}

// What the nodes view keeps per node name.
struct nodeSums {
  std::int64_t cpu_m = 0;
  std::int64_t mem_mi = 0;
  std::int64_t pods = 0;
};

void buildNodesView(graphBuilder& b, const NSFilter& filter, std::string_view open,
                    const AtlasUsage& usage) {
  const engine::View& v = b.view();
  std::map<std::string, nodeSums, std::less<>> sums;  // referenced nodes
  std::vector<k8s::Pod> pending;
  for (const k8s::Pod& pod : v.Pods()) {
    if (engine::PodIsTerminal(pod)) continue;  // Succeeded and Failed pods reserve nothing
    const std::string_view node = pod.NodeName();
    if (node.empty()) {
      if (filter.accepts(pod.Namespace())) pending.push_back(pod);
      continue;
    }
    nodeSums& s = sums[std::string(node)];
    const engine::CPUMem req = podRequests(pod.Spec());
    s.cpu_m = base::SatAdd(s.cpu_m, req.CPUMilli);
    s.mem_mi = base::SatAdd(s.mem_mi, req.MemBytes);
    if (!b.hides("Pod")) ++s.pods;
    if (filter.accepts(pod.Namespace()) && open == machineID(node)) {
      Node card = atlasPodNode(pod, pod.Namespace(), usage);
      const std::string id = card.ID;
      b.addNode(std::move(card));
      b.addEdge(machineID(node), id, "runsOn");
    }
  }

  std::set<std::string, std::less<>> listed;
  for (const k8s::Node& node : v.Nodes()) {
    const std::string_view name = node.Name();
    listed.insert(std::string(name));
    const nodeSums s = sums.contains(name) ? sums.find(name)->second : nodeSums{};
    Node card{.ID = machineID(name), .Kind = "Node", .Name = std::string(name)};
    bool ready = false;
    for (k8s::Value c : node.Conditions().Items()) {
      if (c[k8s::keys::type].String() == "Ready" && c[k8s::keys::status].String() == "True") {
        ready = true;
      }
    }
    if (node.Unschedulable()) {
      card.Status = "Cordoned";
      card.Tone = "warn";
    } else if (ready) {
      card.Status = "Ready";
      card.Tone = "accent";
    } else {
      card.Status = "NotReady";
      card.Tone = "err";
    }
    card.Detail = fmt::format("{} — click to open", plural(s.pods, "pod"));
    if (k8s::Value cpu = node.Allocatable()["cpu"]) {
      if (auto q = k8s::Quantity::FromValue(cpu)) card.CpuAllocM = q->MilliValue();
    }
    if (k8s::Value mem = node.Allocatable()["memory"]) {
      if (auto q = k8s::Quantity::FromValue(mem)) card.MemAllocMi = q->Value() / 1048576;
    }
    card.CpuReqTotalM = s.cpu_m;
    card.MemReqTotalMi = s.mem_mi;
    b.addNode(std::move(card));
  }
  for (const auto& [name, s] : sums) {
    if (listed.contains(name)) continue;
    b.addNode(Node{.ID = machineID(name),
                   .Kind = "Node",
                   .Name = name,
                   .Status = "Not listed",
                   .Tone = "warn",
                   .CpuReqTotalM = s.cpu_m,
                   .MemReqTotalMi = s.mem_mi,
                   .Detail = fmt::format("{} — click to open", plural(s.pods, "pod"))});
  }

  if (pending.empty()) return;
  const std::int64_t n = b.hides("Pod") ? 0 : static_cast<std::int64_t>(pending.size());
  b.addNode(Node{.ID = std::string(kPendingID),
                 .Kind = "Pending",
                 .Name = "Unscheduled",
                 .Tone = "err",
                 .Detail = fmt::format("{} — click to open", plural(n, "pod"))});
  if (open != kPendingID) return;
  for (const k8s::Pod& pod : pending) {
    Node card = atlasPodNode(pod, pod.Namespace(), usage);
    const std::string id = card.ID;
    b.addNode(std::move(card));
    b.addEdge(kPendingID, id, "runsOn");
  }
}

}  // namespace

Graph BuildAtlasWith(const engine::View& view, std::string_view ns, std::string_view open,
                     std::string_view mode, int budget, const HiddenKinds& hidden,
                     bool show_replica_sets, const AtlasUsage& usage) {
  graphBuilder b(view, hidden, show_replica_sets);
  const NSFilter filter{std::string(ns)};
  if (mode == "nodes") {
    buildNodesView(b, filter, open, usage);
  } else if (!ns.empty()) {
    buildWorkloadsView(b, filter, usage);
  } else {
    buildNamespaceSummary(b, open, usage);
  }
  std::vector<std::string> ids = b.sortedIDs();
  if (budget <= 0) budget = kDefaultBudget;
  if (ids.size() > static_cast<std::size_t>(budget)) ids = trimToBudget(ids, b, budget);
  return b.assemble(ids);
}

}  // namespace torvane::graph
