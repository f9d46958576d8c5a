// Pod rows, the pod rules behind them (ready count, restarts, last termination, failing), and the
// pod index with the usage sums and failing counts the workload rows read.
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/pods.h"
#include "src/kube/cluster.h"
#include "src/kube/detail.h"
#include "src/kube/helpers.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace {

const std::vector<k8s::Pod>* PodsOfNamespace(const podIndex& idx, std::string_view ns) {
  auto it = idx.find(ns);
  return it == idx.end() ? nullptr : &it->second;
}

}  // namespace

// ---- Pod rules ----------------------------------------------------------------------------------

Cell podStatus(const k8s::Pod& pod) {
  engine::PodStatusWord w = engine::PodStatus(pod);
  return Cell{std::move(w.Text), std::move(w.Tone), 0, 0};
}

std::optional<k8s::Value> lastTermination(const k8s::Pod& pod) {
  std::optional<k8s::Value> best;
  base::SysTime best_at{};
  for (const k8s::ContainerStatus& s : engine::RunningContainerStatuses(pod)) {
    k8s::Value t = s.LastState()[k8s::keys::terminated];
    if (!t || t.IsNull()) continue;
    const base::SysTime at = timeOf(t["finishedAt"]);
    if (!best || at > best_at) {
      best = t;
      best_at = at;
    }
  }
  return best;
}

bool podIsFailing(const k8s::Pod& pod) {
  for (const k8s::ContainerStatus& s : engine::RunningContainerStatuses(pod)) {
    std::string_view r = s.WaitingReason();
    if (r == "ErrImagePull" || r == "CrashLoopBackOff" || r == "ImagePullBackOff" || r == "CreateContainerError" ||
        r == "CreateContainerConfigError") {
      return true;
    }
  }
  return pod.Phase() == "Failed";
}

// ---- Pod rows -----------------------------------------------------------------------------------

Row podRow(const Cluster& c, const k8s::Pod& pod) {
  metrics::Reading usage;
  if (const auto& m = c.Metrics()) usage = m->PodUsage(pod.Namespace(), pod.Name());
  return podRowWith(c, pod, usage);
}

Row podRowWith(const Cluster& c, const k8s::Pod& pod, const metrics::Reading& usage) {
  Row r = baseRow(pod.Name(), pod.Namespace(), pod.CreationTimestamp());
  const k8s::PodSpec spec = pod.Spec();
  const std::vector<k8s::Container> running = engine::RunningContainers(spec);
  const std::vector<k8s::ContainerStatus> statuses = engine::RunningContainerStatuses(pod);

  int ready = 0;
  std::int64_t restarts = 0;  // a sum of int32 counts: no overflow in 64 bits
  for (const k8s::ContainerStatus& s : statuses) {
    if (s.Ready()) ++ready;
    restarts += s.RestartCount();
  }
  const int total = static_cast<int>(running.size());
  std::string_view ready_tone = ready == total ? kToneOK : kToneWarn;
  if (engine::PodIsTerminal(pod)) ready_tone = kToneMuted;
  r.Cells["ready"] = cell(fmt::format("{}/{}", ready, total), ready_tone);
  r.Cells["status"] = podStatus(pod);
  r.Cells["restarts"] = cell(fmt::format("{}", restarts), restarts > 0 ? kToneWarn : kToneMuted);

  const engine::CPUMem req = engine::PodResourceTotals(engine::ResourceDimension::kRequests, spec);
  const engine::CPUMem lim = engine::PodResourceTotals(engine::ResourceDimension::kLimits, spec);
  usageCells(r, usage.CPUOK, usage.MemOK, usage.CPU, usage.Mem, static_cast<double>(req.CPUMilli),
             static_cast<double>(lim.CPUMilli), static_cast<double>(req.MemBytes), static_cast<double>(lim.MemBytes));

  std::string_view node = pod.NodeName();
  if (auto dot = node.find('.'); dot != std::string_view::npos && dot > 0) node = node.substr(0, dot);
  r.Cells["node"] = cell(node, kToneMuted);

  const std::vector<k8s::Container> apps = spec.Containers();
  if (!apps.empty()) {
    std::string image(apps.front().Image());
    if (apps.size() > 1) image += fmt::format(" +{} more", apps.size() - 1);
    r.Cells["image"] = cell(image, kToneMuted);
  }
  if (auto last = lastTermination(pod)) r.Cells["laststate"] = lastExitCell(*last, c.clock());

  r.Labels = labelMap(pod.Labels());
  PodExtra extra;
  const std::vector<k8s::Container> inits = spec.InitContainers();
  extra.Containers.reserve(inits.size() + apps.size());
  for (const k8s::Container& ct : inits) extra.Containers.emplace_back(ct.Name());
  for (const k8s::Container& ct : apps) {
    extra.Containers.emplace_back(ct.Name());
    for (k8s::Value port : ct.Raw()["ports"].Items()) {
      extra.Ports.push_back(static_cast<std::int32_t>(port["containerPort"].Int()));
    }
  }
  r.Pod = std::move(extra);
  return r;
}

// ---- The pod index ------------------------------------------------------------------------------

podIndex newPodIndex(const Cluster& c) {
  podIndex idx;
  for (k8s::Pod& p : c.Pods()) {
    std::string_view ns = p.Namespace();
    idx[ns].push_back(std::move(p));
  }
  return idx;
}

PodUsageSums sumPodUsage(const Cluster& c, const podIndex& idx, std::string_view ns, k8s::Value selector) {
  PodUsageSums out;
  auto sel = usableSelector(selector);
  if (!sel) return out;
  const std::vector<k8s::Pod>* pods = PodsOfNamespace(idx, ns);
  if (!pods) return out;
  const auto& m = c.Metrics();
  bool first = true;
  for (const k8s::Pod& p : *pods) {
    if (!sel->Matches(p.Labels()) || engine::PodIsTerminal(p)) continue;
    metrics::Reading u;
    if (m) u = m->PodUsage(p.Namespace(), p.Name());
    out.CPU += u.CPU;
    out.Mem += u.Mem;
    const k8s::PodSpec spec = p.Spec();
    const engine::CPUMem req = engine::PodResourceTotals(engine::ResourceDimension::kRequests, spec);
    const engine::CPUMem lim = engine::PodResourceTotals(engine::ResourceDimension::kLimits, spec);
    out.CPUReq += static_cast<double>(req.CPUMilli);
    out.MemReq += static_cast<double>(req.MemBytes);
    out.CPULim += static_cast<double>(lim.CPUMilli);
    out.MemLim += static_cast<double>(lim.MemBytes);
    if (first) {
      out.CPUOK = u.CPUOK;
      out.MemOK = u.MemOK;
      first = false;
    } else {
      out.CPUOK = out.CPUOK && u.CPUOK;
      out.MemOK = out.MemOK && u.MemOK;
    }
  }
  return out;
}

int failingPods(const podIndex& idx, std::string_view ns, k8s::Value selector) {
  auto sel = usableSelector(selector);
  if (!sel) return 0;
  const std::vector<k8s::Pod>* pods = PodsOfNamespace(idx, ns);
  if (!pods) return 0;
  int n = 0;
  for (const k8s::Pod& p : *pods) {
    if (sel->Matches(p.Labels()) && podIsFailing(p)) ++n;
  }
  return n;
}

}  // namespace torvane::kube
