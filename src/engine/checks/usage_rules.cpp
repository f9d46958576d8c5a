// The 4 usage rules: requests and limits against observed usage peaks, and CPU autoscalers whose
// targets request no CPU.

#include <set>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"
#include "src/engine/checks/internal.h"

namespace torvane::checks {
namespace {

using base::Quote;
using engine::Milli;
using engine::Workload;

// Thresholds compare figures a cluster sets (limits up to the int64 range) in 128 bits.
__int128 wide(std::int64_t v) { return v; }

// Calls `each` for every running container of every workload of the run.
template <typename Each>
void eachRunningContainer(const Ctx& ctx, Each each) {
  ctx.Workloads([&](const Workload& w) {
    for (const k8s::Container& c : engine::RunningContainers(w.Template.Spec())) each(w, c);
  });
}

void cpuRequestOversized(Ctx& ctx) {
  eachRunningContainer(ctx, [&](const Workload& w, const k8s::Container& c) {
    const std::int64_t request = engine::quantities(c.Requests()).CPUMilli;
    if (request == 0) return;
    const auto u = ctx.Observed(c.Name(), w);
    if (!u || !u->TrustworthyCPU()) return;
    const auto peak = base::SatInt64(u->PeakCPUMilli);
    if (!(wide(request) > 4 * wide(peak) && wide(request) - wide(peak) >= 200)) return;
    ctx.Flag(
        w.Kind, w.NS, w.Name,
        fmt::format("container {} requests {} CPU but peaked at {} over {} — {} is reserved "
                    "and idle on every replica",
                    Quote(c.Name()), Milli(request), Milli(peak), window(u->CPUWindowSec),
                    Milli(base::SatSub(request, peak))),
        fmt::format("consider requests.cpu around {} (peak plus headroom)", Milli(headroom(peak))));
  });
}

void memoryRequestUndersized(Ctx& ctx) {
  eachRunningContainer(ctx, [&](const Workload& w, const k8s::Container& c) {
    const std::int64_t request = engine::quantities(c.Requests()).MemBytes;
    if (request == 0) return;
    const auto u = ctx.Observed(c.Name(), w);
    if (!u || !u->TrustworthyMem()) return;
    const auto peak = base::SatInt64(u->PeakMemBytes);
    if (wide(peak) * 10 < wide(request) * 11) return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             fmt::format("container {} requests {} of memory but peaked at {} over {} — it runs "
                         "above its reservation",
                         Quote(c.Name()), engine::Mem(request), engine::Mem(peak),
                         window(u->MemWindowSec)),
             fmt::format("raise requests.memory to about {} so the scheduler places it honestly",
                         engine::Mem(engine::HeadroomBytes(peak))));
  });
}

void memoryPeakNearLimit(Ctx& ctx) {
  eachRunningContainer(ctx, [&](const Workload& w, const k8s::Container& c) {
    const std::int64_t limit = engine::quantities(c.Limits()).MemBytes;
    if (limit == 0) return;
    const auto u = ctx.Observed(c.Name(), w);
    if (!u || !u->TrustworthyMem()) return;
    const auto peak = base::SatInt64(u->PeakMemBytes);
    if (wide(peak) * 10 < wide(limit) * 9) return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             fmt::format("container {} peaked at {} against a {} limit ({}%) over {} — the next "
                         "spike is an OOMKill",
                         Quote(c.Name()), engine::Mem(peak), engine::Mem(limit), base::SatMulDiv(peak, 100, limit),
                         window(u->MemWindowSec)),
             fmt::format("raise limits.memory to about {}, or find what grows",
                         engine::Mem(engine::HeadroomBytes(peak))));
  });
}

// An autoscaler with no metrics (Kubernetes then scales on CPU utilization) or with a Resource
// metric on "cpu" with a Utilization target.
bool scalesOnCPUUtilization(const k8s::HorizontalPodAutoscaler& hpa) {
  const k8s::Value metrics = hpa.Spec()["metrics"];
  if (metrics.empty()) return true;
  for (k8s::Value m : metrics.Items()) {
    const k8s::Value res = m["resource"];
    if (m[k8s::keys::type].String() == "Resource" && res[k8s::keys::name].String() == "cpu" &&
        res["target"][k8s::keys::type].String() == "Utilization") {
      return true;
    }
  }
  return false;
}

void hpaWithoutCPURequests(Ctx& ctx) {
  std::set<std::string, std::less<>> targets;
  for (const k8s::HorizontalPodAutoscaler& hpa : ctx.View().HPAs()) {
    if (!ctx.InScope(hpa.Namespace()) || !scalesOnCPUUtilization(hpa)) continue;
    const k8s::Value ref = hpa.Spec()["scaleTargetRef"];
    targets.insert(engine::WorkloadKey(ref[k8s::keys::kind].String(), hpa.Namespace(),
                                       ref[k8s::keys::name].String()));
  }
  if (targets.empty()) return;
  eachRunningContainer(ctx, [&](const Workload& w, const k8s::Container& c) {
    if (!targets.contains(engine::WorkloadKey(w.Kind, w.NS, w.Name))) return;
    if (engine::quantities(c.Requests()).CPUMilli != 0) return;
    ctx.Flag(w.Kind, w.NS, w.Name,
             fmt::format("an HPA scales this on CPU utilization, but container {} sets no CPU "
                         "request — utilization is a percentage OF the request, so the metric is "
                         "undefined and the autoscaler never acts",
                         Quote(c.Name())),
             "set resources.requests.cpu on every container, or scale on a different metric");
  });
}

}  // namespace

std::vector<Rule> usageRules() {
  return {
      makeRule("cpu-request-oversized", "Reserves far more CPU than it uses", "efficiency", "info",
               "", docs::kResources, cpuRequestOversized, true),
      makeRule("memory-request-undersized", "Uses more memory than it reserves", "reliability",
               "warn", "", docs::kEviction, memoryRequestUndersized, true),
      makeRule("memory-peak-near-limit", "Memory peak is close to the limit", "reliability", "warn",
               "", docs::kMemory, memoryPeakNearLimit, true),
      makeRule("hpa-without-cpu-requests", "CPU autoscaler with nothing to scale on", "reliability",
               "warn", "", docs::kHPA, hpaWithoutCPURequests),
  };
}

}  // namespace torvane::checks
