// The rollout, job, CronJob and autoscaler runbooks.
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

// ---------------------------------------------------------------------------------------------
// Rollouts.

void rolloutOpen(Case& c) {
  const std::string kind = c.Str("workload.kind");
  if (kind.empty()) {
    c.Headline("That workload no longer exists");
    c.Done();
    return;
  }
  c.Headline(fmt::format("{} rollout stuck: {}/{} replicas ready — the new pods can't come up", kind,
                         c.Int("workload.ready"), c.Int("workload.desired")));
  c.Ref(c.Str("workload.kindID"), kind, c.Item.NS, c.Item.Name, "the stuck rollout");
  c.Learn("rollout.opened", true);
}

void rolloutBlockedPods(Case& c) {
  const std::vector<std::string> lines = splitList(c.Str("newrs.blocked"));
  if (lines.empty()) return;
  for (const std::string& line : lines) {
    const auto [pod, state] = cutPair(line);
    c.Find("crit", fmt::format("New pod {}: {}", pod, state),
           "This pod blocks the rollout — the rollout heals on its own once the pod-level cause is "
           "fixed.");
  }
  findRemainder(c, c.Int("newrs.blockedTotal"), static_cast<std::int64_t>(lines.size()),
                "{} more pods of this rollout are also not Ready",
                "Only the first few are listed. They are usually failing the same way — fix one and "
                "the rest follow — but if the named ones look healthy, the others are where to look.",
                "not-Ready pods in the new ReplicaSet");
  c.Learn("rollout.blamed", true);
}

void rolloutQuota(Case& c) {
  if (const std::string err = c.Str("newreplicaset.unavailable"); !err.empty()) {
    c.Find("info", "Could not inspect the new ReplicaSet",
           "The rollout's ReplicaSet could not be read, so nothing here rules out a blocking pod — "
           "this is a limit of what we could see, not a finding about the rollout.",
           {"probe newreplicaset: " + err});
    return;
  }
  const std::string failure = c.Str("newrs.createFailure");
  if (failure.empty()) {
    c.Find("info", "No blocking pod found in the new ReplicaSet",
           "The stall may be maxUnavailable/maxSurge math or a PodDisruptionBudget preventing old "
           "pods from draining.");
    return;
  }
  const std::string message = c.Str("newrs.createMessage");
  if (failure == "quota") {
    c.Find("crit", "Blocked by a ResourceQuota",
           "The namespace quota has no room for the new pods. Old pods hold their share until the "
           "rollout replaces them, which can deadlock a rolling update — free quota or raise it.",
           {message});
  } else if (failure == "limitrange") {
    c.Find("crit", "Rejected by a LimitRange",
           "The pod's requests/limits fall outside the namespace LimitRange constraints.", {message});
  } else {
    c.Find("crit", "Pod creation itself is failing",
           "The ReplicaSet cannot create pods at all — nothing to diagnose at pod level because no "
           "pod exists.",
           {message});
  }
  if (failure == "other") return;
  c.Fix({fmt::format("Inspect the constraint: `kubectl -n {} describe resourcequota` and `kubectl "
                     "-n {} describe limitrange`",
                     c.Item.NS, c.Item.NS),
         "Free room (scale something down, lower requests) or raise the quota — then the rollout "
         "resumes on its own."});
  c.Cmd({fmt::format("kubectl -n {} get events --field-selector involvedObject.name={}", c.Item.NS,
                     c.Str("newrs.name"))});
}

void rolloutClose(Case& c) {
  c.Cmd({fmt::format("kubectl -n {} rollout status deployment/{}", c.Item.NS, c.Item.Name),
         fmt::format("kubectl -n {} rollout undo deployment/{}", c.Item.NS, c.Item.Name)});
  c.Fix({"Fix the blocking pod first (Diagnose it from triage) — the rollout completes on its own "
         "after that.",
         fmt::format("If you need service back first: `kubectl -n {} rollout undo deployment/{}`, "
                     "then fix forward.",
                     c.Item.NS, c.Item.Name)});
}

void rolloutOrdered(Case& c) {
  if (c.Str("workload.kind") == "StatefulSet") {
    const std::string stalled = c.Str("workload.stalled");
    c.Find("crit", "A StatefulSet updates in order and waits",
           std::string("Pods are replaced highest-ordinal first, and the update stops at the first "
                       "one that never becomes Ready — every lower ordinal keeps the old template "
                       "until it does. ") +
               (stalled.empty()
                    ? std::string("The stuck one is the highest-ordinal pod that is not Ready.")
                    : fmt::format("Diagnose that pod: `{}` is where it stalled.", stalled)));
    c.Fix({"Diagnose the stuck ordinal — the rollout resumes by itself once that pod is Ready.",
           "If the new template is the problem, re-apply the previous one; the StatefulSet will roll "
           "forward to it (there is no `rollout undo` for ordered updates that skips the bad pod).",
           "`podManagementPolicy: Parallel` avoids the head-of-line block for workloads that don't "
           "need ordering — a change worth considering after the incident, not during it."});
    return;
  }
  c.Find("crit", "A DaemonSet is blocked on specific nodes",
         fmt::format("{} of {} nodes have a Ready pod. The rest are either unschedulable for it "
                     "(taints, affinity) or running a pod that won't become Ready — and the update "
                     "honours maxUnavailable, so one stuck node holds the rest.",
                     c.Int("workload.ready"), c.Int("workload.desired")));
  c.Fix({"Find which nodes are short: `kubectl get pods -o wide -l <selector>` and compare against "
         "the node list.",
         "Diagnose one of the stuck pods — DaemonSet failures are usually node-specific (disk, "
         "taints, hostPort already taken)."});
}

// ---------------------------------------------------------------------------------------------
// Jobs.

void jobOpen(Case& c) {
  if (!c.Bool("job.exists")) {
    c.Headline("Job no longer exists");
    c.Done();
    return;
  }
  if (const std::string message = c.Str("job.failedMessage"); !message.empty()) {
    c.Headline("Job failed: " + message);
  } else {
    c.Headline(fmt::format("Job has {} failed attempts (backoffLimit {})", c.Int("job.failed"),
                           c.Int("job.backoffLimit")));
  }
  c.Cmd({fmt::format("kubectl -n {} logs job/{}", c.Item.NS, c.Item.Name),
         fmt::format("kubectl -n {} describe job {}", c.Item.NS, c.Item.Name)});
  c.Fix({fmt::format("Read the failure from the job's pods: `kubectl -n {} logs job/{}`", c.Item.NS,
                     c.Item.Name),
         "Fix the underlying error, then delete the job and re-apply it (jobs never retry past "
         "their backoff limit)."});
  c.Ref("jobs", "Job", c.Item.NS, c.Item.Name, "the failed job");
  c.Learn("job.opened", true);
}

void jobDeadline(Case& c) {
  c.Find("crit", "activeDeadlineSeconds exceeded",
         "The job ran longer than its deadline and was killed — raise the deadline or make the work "
         "faster.");
}

void jobBackoff(Case& c) {
  c.Find("crit",
         fmt::format("Backoff limit reached ({}/{})", c.Int("job.failed"), c.Int("job.backoffLimit")),
         "Kubernetes stopped retrying. Fix the underlying failure, then delete and recreate the job "
         "(jobs don't restart themselves).");
}

void jobExits(Case& c) {
  const std::vector<std::string> lines = splitList(c.Str("job.podExits"));
  for (const std::string& line : lines) {
    c.Find("warn", line, "The pod's logs carry the real error.");
  }
  findRemainder(c, c.Int("job.podExitsTotal"), static_cast<std::int64_t>(lines.size()),
                "{} more containers failed the same way",
                "Only the first few are listed; the failures are near-identical and the pattern is "
                "visible above.",
                "failed containers");
  if (!lines.empty()) return;
  const std::int64_t failed = c.Int("job.failed");
  if (failed == 0) return;
  c.Find("warn", "The failed pods are gone, so the reason went with them",
         fmt::format("This job records {} failed attempt(s) but none of their pods still exist, and "
                     "Kubernetes expires events after about an hour. There is nothing left to read: "
                     "no exit code, no logs, no message. This is a limit of what the cluster kept, "
                     "not of the investigation.",
                     failed),
         {fmt::format("status.failed: {} · surviving pods: 0", failed)});
  c.Fix({"Keep the evidence for next time: raise `ttlSecondsAfterFinished` on the Job so its pods "
         "outlive the failure.",
         "If a CronJob owns this, raise `failedJobsHistoryLimit` — the default of 1 discards the "
         "failure you want as soon as the next one arrives.",
         "For a recurring job, ship its logs somewhere durable; a pod that is garbage-collected an "
         "hour later can't be debugged at all."});
}

// ---------------------------------------------------------------------------------------------
// CronJobs.

void cronSuspended(Case& c) {
  // The recovery check leaves a CronJob that could not be read to this step; it is gone, not
  // suspended.
  if (!c.Has("cronjob.suspended")) {
    c.Headline("CronJob no longer exists");
    c.Done();
    return;
  }
  const std::string& ns = c.Item.NS;
  const std::string& name = c.Item.Name;
  c.Headline("CronJob is suspended — every schedule is being skipped");
  if (const std::string schedule = c.Str("cronjob.schedule"); !schedule.empty()) {
    c.Find("warn", "spec.suspend is true",
           "Suspension is usually deliberate (incident freeze, migration) and then forgotten. "
           "Nothing runs until it is flipped back.",
           {fmt::format("schedule {} · last run: {}", base::Quote(schedule),
                        c.Str("cronjob.lastRun"))});
  }
  c.Fix({"Confirm whether the suspension is still intended (check with whoever froze it).",
         "Resume: `kubectl -n " + ns + " patch cronjob " + name +
             R"( -p '{"spec":{"suspend":false}}'`)",
         "Note: missed schedules are NOT backfilled on resume; trigger one manually if needed: "
         "`kubectl -n " +
             ns + " create job --from=cronjob/" + name + " " + name + "-manual`"});
  c.Cmd({fmt::format("kubectl -n {} get cronjob {} -o yaml", ns, name)});
  c.Ref("cronjobs", "CronJob", ns, name, "the suspended cronjob");
}

// ---------------------------------------------------------------------------------------------
// Autoscalers.

void hpaOpen(Case& c) {
  if (!c.Bool("hpa.exists")) {
    c.Headline("HorizontalPodAutoscaler no longer exists");
    c.Done();
    return;
  }
  c.Cmd({fmt::format("kubectl -n {} describe hpa {}", c.Item.NS, c.Item.Name)});
  c.Ref("hpas", "HorizontalPodAutoscaler", c.Item.NS, c.Item.Name, "the autoscaler");
  const std::string target_kind = c.Str("hpa.targetKind");
  const std::string target_name = c.Str("hpa.targetName");
  if (const auto id = kindResource(target_kind)) {
    c.Ref(std::string(*id), target_kind, c.Item.NS, target_name, "its scale target");
  } else if (!target_kind.empty() && !target_name.empty()) {
    c.Cmd({describeCmd(target_kind, c.Item.NS, target_name)});
  }
  c.Learn("hpa.opened", true);
}

void hpaMaxed(Case& c) {
  const std::int64_t max = c.Int("hpa.max");
  const std::int64_t current = c.Int("hpa.current");
  const std::int64_t desired = c.Int("hpa.desired");
  c.Headline(
      fmt::format("HPA is pinned at maxReplicas ({}) — it wants more than it may have", max));
  std::vector<std::string> evidence = {
      fmt::format("status.currentReplicas: {} · spec.maxReplicas: {}", current, max)};
  if (desired > max) {
    evidence.push_back(fmt::format(
        "status.desiredReplicas: {} — the controller asked for more than the ceiling allows",
        desired));
  }
  c.Find("warn", "Demand exceeds the configured ceiling",
         "Sustained pinning at max means the target metric stays above threshold at full allowed "
         "scale — latency and queue depth are probably absorbing the difference.",
         std::move(evidence));
  c.Fix({fmt::format("If the load is legitimate, raise the ceiling: `kubectl -n {} patch hpa {} -p "
                     "'{{\"spec\":{{\"maxReplicas\":{}}}}}'` (check cluster capacity first).",
                     c.Item.NS, c.Item.Name, base::SatMul(max, 2)),
         "If the load is a regression (slow dependency, retry storm), fix the cause — more replicas "
         "of a stalled service just queue more."});
}

void hpaBlind(Case& c) {
  c.Headline("HPA can't read its metrics — autoscaling is effectively OFF");
  const std::vector<std::string> lines = splitList(c.Str("hpa.inactive"));
  for (const std::string& line : lines) {
    const auto [reason, message] = cutPair(line);
    c.Find("crit", reason, "The replica count is frozen at its current value until metrics come back.",
           {message});
  }
  findRemainder(c, c.Int("hpa.inactiveTotal"), static_cast<std::int64_t>(lines.size()),
                "{} more ScalingActive condition(s) are also false",
                "Only the first few are listed. They are usually the same metric source failing in "
                "several ways.",
                "inactive conditions");
  c.Fix({"Check metrics-server is installed and healthy: `kubectl -n kube-system get deploy "
         "metrics-server` — it is the default source for cpu/memory HPAs.",
         fmt::format("For resource-based HPAs, every container of {}/{} must set "
                     "`resources.requests` for the scaled metric — a missing request makes the "
                     "utilisation math impossible.",
                     lower(c.Str("hpa.targetKind")), c.Str("hpa.targetName")),
         "For custom/external metrics, check the metrics adapter that serves them."});
}

}  // namespace torvane::runbook
