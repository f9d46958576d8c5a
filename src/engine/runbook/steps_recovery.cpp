// The recovery checks: the first step of every runbook whose problem can heal by itself. A check
// that finds the object healthy again writes an "ok" verdict and closes the case; otherwise it
// writes nothing. (The five pod checks share recoveredPod, helpers.cpp.)
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

void recoveredPvc(Case& c) {
  if (c.Str("pvc.phase") != "Bound") return;
  c.Headline("This claim has bound — nothing is waiting on it now");
  c.Find("ok", "Recovered: the volume was provisioned",
         fmt::format("The claim is Bound to {}. Whatever was blocking it resolved; if a pod was "
                     "waiting on the volume it will have started by itself.",
                     c.Str("pvc.volume")),
         {"status.phase: Bound"});
  c.Ref("pvcs", "PersistentVolumeClaim", c.Item.NS, c.Item.Name, "the claim, now bound");
  c.Done();
}

void recoveredCronjob(Case& c) {
  if (!c.Has("cronjob.suspended") || c.Bool("cronjob.suspended")) return;
  c.Headline("This CronJob is running again — the suspension was lifted");
  c.Find("ok", "Recovered: spec.suspend is false",
         fmt::format("Schedule {} is active again. Note that schedules missed while it was "
                     "suspended are NOT backfilled — if one of them mattered, trigger it by hand.",
                     base::Quote(c.Str("cronjob.schedule"))),
         {"last run: " + c.Str("cronjob.lastRun")});
  c.Ref("cronjobs", "CronJob", c.Item.NS, c.Item.Name, "the CronJob, now active");
  c.Done();
}

void recoveredNode(Case& c) {
  if (c.Str("node.ready") != "True" || c.Bool("node.memoryPressure") ||
      c.Bool("node.diskPressure") || !c.Str("nodeevents.drainBlocked").empty() ||
      !c.Str("nodeevents.cniConflict").empty()) {
    return;
  }
  c.Headline("This node is Ready — the condition that flagged it has cleared");
  c.Find("ok", "Recovered: the kubelet is reporting healthy",
         "Ready is true and no pressure condition is set. If pods were evicted while it was "
         "unhealthy their controllers have already replaced them.");
  if (c.Bool("node.cordoned")) {
    c.Find("warn", "Still cordoned, though",
           "The node is healthy but `Unschedulable` is still true, so nothing new will land here. "
           "If the maintenance is over, uncordon it — a cordoned node left behind is capacity you "
           "are paying for and not using.");
    c.Fix({"Uncordon it once you're satisfied: `kubectl uncordon " + c.Item.Name + "`"});
  }
  c.Ref("nodes", "Node", "", c.Item.Name, "the node, now Ready");
  c.Done();
}

void recoveredJob(Case& c) {
  if (!c.Bool("job.succeeded")) return;
  c.Headline("This job completed — a later attempt succeeded");
  c.Find("ok", "Recovered: the job succeeded",
         fmt::format("It failed {} time(s) before completing. If the failures were transient that "
                     "is the system working as designed; if they were not, the earlier attempts "
                     "are worth a look before the next run.",
                     c.Int("job.failed")));
  c.Ref("jobs", "Job", c.Item.NS, c.Item.Name, "the job, now complete");
  c.Done();
}

void recoveredHpa(Case& c) {
  if (!c.Bool("hpa.exists")) return;
  if (c.Str("cat.original") == "hpa-maxed") {
    const std::int64_t current = c.Int("hpa.current"), max = c.Int("hpa.max");
    if (current >= max) return;
    c.Headline("This autoscaler is no longer pinned at its ceiling");
    c.Find("ok", "Recovered: replicas are back under maxReplicas",
           "The autoscaler was at its ceiling when this was triaged and is not now, so whatever was "
           "driving the metric has eased. Raising maxReplicas would be sizing for a load that is no "
           "longer there.",
           {fmt::format("status.currentReplicas: {} · spec.maxReplicas: {}", current, max)});
    c.Ref("hpas", "HorizontalPodAutoscaler", c.Item.NS, c.Item.Name,
          "the autoscaler, no longer at its ceiling");
    c.Done();
    return;
  }
  if (!c.Str("hpa.inactive").empty()) return;
  c.Headline("This autoscaler is reading its metrics again");
  c.Find("ok", "Recovered: ScalingActive is no longer false",
         "The HPA has no inactive condition now, so it is free to scale between its bounds again. "
         "Whatever was blocking the metric — metrics-server, a missing resources.request, an "
         "adapter — resolved.",
         {"status.conditions: no ScalingActive=False"});
  c.Ref("hpas", "HorizontalPodAutoscaler", c.Item.NS, c.Item.Name, "the autoscaler, now active");
  c.Done();
}

void recoveredRollout(Case& c) {
  const std::int64_t desired = c.Int("workload.desired");
  const std::int64_t ready = c.Int("workload.ready");
  const std::int64_t updated = c.Int("workload.updated");
  const std::int64_t available = c.Int("workload.available");
  if (desired == 0 || c.Bool("workload.stale") || ready < desired || updated < desired ||
      available < desired) {
    return;
  }
  c.Headline(fmt::format("The rollout finished — {}/{} replicas are ready on the new template",
                         ready, desired));
  c.Find("ok", "Recovered: every replica is up",
         "Whatever was blocking the new pods resolved and the rollout completed on its own.",
         {fmt::format("updated: {} · available: {} · ready: {} of {}", updated, available, ready,
                      desired)});
  c.Ref(c.Str("workload.kindID"), c.Str("workload.kind"), c.Item.NS, c.Item.Name,
        "the workload, now healthy");
  c.Done();
}

}  // namespace torvane::runbook
