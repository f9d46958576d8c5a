#include "src/kube/metrics/usage.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/engine/pods.h"

namespace torvane::metrics {

ReqLim ClusterReqLim(const std::vector<k8s::Pod>& pods) {
  ReqLim out;
  for (const auto& p : pods) {
    if (p.NodeName().empty() || p.Phase() == "Succeeded" || p.Phase() == "Failed") continue;
    const engine::CPUMem req = engine::PodResourceTotals(engine::ResourceDimension::kRequests, p.Spec());
    const engine::CPUMem lim = engine::PodResourceTotals(engine::ResourceDimension::kLimits, p.Spec());
    out.ReqCPU += static_cast<double>(req.CPUMilli);
    out.ReqMem += static_cast<double>(req.MemBytes);
    out.LimCPU += static_cast<double>(lim.CPUMilli);
    out.LimMem += static_cast<double>(lim.MemBytes);
  }
  return out;
}

UsageSeriesResult ClusterUsageSeries(const ClusterUsage& usage, const std::function<ReqLim()>& reqlim,
                                     std::string_view name) {
  UsageSeriesResult out;
  if (name == "cpu" || name == "mem") {
    out.Points.reserve(usage.Points.size());
    for (const auto& p : usage.Points) out.Points.emplace_back(p.T, name == "cpu" ? p.CPU : p.Mem);
    return out;
  }
  auto flat = [&](double v) {
    if (!usage.Points.empty() && v > 0) {
      out.Points = {{usage.Points.front().T, v}, {usage.Points.back().T, v}};
    }
    return out;
  };
  if (name == "allocCpu") return flat(usage.AllocCPU);
  if (name == "allocMem") return flat(usage.AllocMem);
  if (name == "reqCpu" || name == "reqMem" || name == "limCpu" || name == "limMem") {
    const ReqLim r = reqlim ? reqlim() : ReqLim{};
    return flat(name == "reqCpu" ? r.ReqCPU : name == "reqMem" ? r.ReqMem : name == "limCpu" ? r.LimCPU : r.LimMem);
  }
  out.Error = fmt::format("unknown usage series cluster.{}", name);
  return out;
}

UsageSeriesResult PodUsageSeries(const MetricsStore& store, std::string_view pod_key, std::string_view name) {
  UsageSeriesResult out;
  const int which = name == "cpu" ? 1 : name == "mem" ? 2 : name == "rss" ? 3 : 0;
  if (which == 0) {
    out.Error = fmt::format("unknown usage series {} (cpu|mem|rss, or cluster.*)", name);
    return out;
  }
  out.Points = store.PodSummedSeries(pod_key, which);
  return out;
}

UsageSeriesResult UsageSeries(const MetricsStore& store, const std::function<ReqLim()>& reqlim,
                              std::string_view ns, std::string_view object_name, std::string_view usage_name) {
  constexpr std::string_view kCluster = "cluster.";
  if (usage_name.size() >= 8 && usage_name.starts_with(kCluster)) {
    return ClusterUsageSeries(store.ClusterSeries(), reqlim, usage_name.substr(kCluster.size()));
  }
  if (!object_name.empty()) return PodUsageSeries(store, fmt::format("{}/{}", ns, object_name), usage_name);
  UsageSeriesResult out;
  out.Error = fmt::format("usage series {} needs a pod context (or use cluster.*)", usage_name);
  return out;
}

boost::json::object PodUsageVars(const MetricsStore& store, const k8s::Pod& pod) {
  const Reading r = store.PodUsage(pod.Namespace(), pod.Name());
  const engine::CPUMem req = engine::PodResourceTotals(engine::ResourceDimension::kRequests, pod.Spec());
  const engine::CPUMem lim = engine::PodResourceTotals(engine::ResourceDimension::kLimits, pod.Spec());
  return boost::json::object{{"cpu", r.CPU},
                             {"cpuOK", r.CPUOK},
                             {"mem", r.Mem},
                             {"memOK", r.MemOK},
                             {"reqCpu", static_cast<double>(req.CPUMilli)},
                             {"reqMem", static_cast<double>(req.MemBytes)},
                             {"limCpu", static_cast<double>(lim.CPUMilli)},
                             {"limMem", static_cast<double>(lim.MemBytes)}};
}

}  // namespace torvane::metrics
