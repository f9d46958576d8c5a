// The rollout, job, CronJob and autoscaler runbooks and their recovery checks.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

// ---------------------------------------------------------------------------------------------
// Rollouts.

std::string Workload(std::string_view kind, std::string_view spec, std::string_view status,
                     std::int64_t generation = 2, std::int64_t observed = 2) {
  return fmt::format(R"(---
kind: {}
metadata: {{name: web, namespace: shop, generation: {}}}
spec: {{{}}}
status: {{observedGeneration: {}, {}}}
)",
                     kind, generation, spec, observed, status);
}

std::string StsPod(std::string_view name, bool ready) {
  return fmt::format(R"(---
kind: Pod
metadata: {{name: {}, namespace: shop, ownerReferences: [{{kind: StatefulSet, name: web}}]}}
status: {{phase: Running, conditions: [{{type: Ready, status: "{}"}}]}}
)",
                     name, ready ? "True" : "False");
}

TEST(RolloutTest, AStatefulSetStalledOnItsHighestOrdinal) {
  const FixtureView view(Workload("StatefulSet", "replicas: 3",
                                  "readyReplicas: 1, updatedReplicas: 1, availableReplicas: 1") +
                         StsPod("web-0", true) + StsPod("web-1", false) + StsPod("web-2", false));
  const engine::Report r = Diagnose(view, Item("degraded", "StatefulSet", "shop", "web"));
  EXPECT_EQ(Summary(r),
            "headline: StatefulSet rollout stuck: 1/3 replicas ready — the new pods can't come up\n"
            "finding crit: A StatefulSet updates in order and waits\n"
            "fix: Diagnose the stuck ordinal — the rollout resumes by itself once that pod is "
            "Ready.\n"
            "fix: If the new template is the problem, re-apply the previous one; the StatefulSet "
            "will roll forward to it (there is no `rollout undo` for ordered updates that skips the "
            "bad pod).\n"
            "fix: `podManagementPolicy: Parallel` avoids the head-of-line block for workloads that "
            "don't need ordering — a change worth considering after the incident, not during it.\n"
            "ref: statefulsets StatefulSet shop/web (the stuck rollout)\n"
            "trace probe workload: find the workload, whatever kind it is\n"
            "trace step recovered.rollout: Check the rollout is still stuck — nothing found\n"
            "trace step rollout.open: Read the rollout's progress\n"
            "trace step rollout.ordered: Ordered rollouts stop at the first bad pod\n");
  EXPECT_EQ(r.Findings[0].Detail,
            "Pods are replaced highest-ordinal first, and the update stops at the first one that "
            "never becomes Ready — every lower ordinal keeps the old template until it does. "
            "Diagnose that pod: `web-2` is where it stalled.");
}

std::string Deployment() {
  return Workload("Deployment", "replicas: 5",
                  "readyReplicas: 2, updatedReplicas: 0, availableReplicas: 2");
}

std::string ReplicaSet(std::string_view name, int revision) {
  return fmt::format(R"(---
kind: ReplicaSet
metadata:
  name: {}
  namespace: shop
  annotations: {{deployment.kubernetes.io/revision: "{}"}}
  ownerReferences: [{{kind: Deployment, name: web}}]
)",
                     name, revision);
}

std::string RsPod(std::string_view name, std::string_view rs, std::string_view reason) {
  return fmt::format(R"(---
kind: Pod
metadata: {{name: {}, namespace: shop, ownerReferences: [{{kind: ReplicaSet, name: {}}}]}}
status:
  phase: Pending
  containerStatuses: [{{name: app, state: {{waiting: {{reason: {}}}}}}}]
)",
                     name, rs, reason);
}

const engine::TriageItem kRolloutItem = Item("rollout-stuck", "Deployment", "shop", "web");

TEST(RolloutTest, TheNewPodsThatBlockADeployment) {
  std::string yaml = Deployment() + ReplicaSet("web-new", 10) + ReplicaSet("web-old", 9) +
                     RsPod("web-old-a", "web-old", "CrashLoopBackOff");
  for (const char* p : {"web-new-e", "web-new-d", "web-new-c", "web-new-b", "web-new-a"}) {
    yaml += RsPod(p, "web-new", "ImagePullBackOff");
  }
  const engine::Report r = Diagnose(FixtureView(yaml), kRolloutItem);
  EXPECT_EQ(Summary(r),
            "headline: Deployment rollout stuck: 2/5 replicas ready — the new pods can't come up\n"
            "finding crit: New pod web-new-a: ImagePullBackOff\n"
            "finding crit: New pod web-new-b: ImagePullBackOff\n"
            "finding crit: New pod web-new-c: ImagePullBackOff\n"
            "finding info: 2 more pods of this rollout are also not Ready [not-Ready pods in the "
            "new ReplicaSet: 5 · shown: 3]\n"
            "cmd: kubectl -n shop rollout status deployment/web\n"
            "cmd: kubectl -n shop rollout undo deployment/web\n"
            "fix: Fix the blocking pod first (Diagnose it from triage) — the rollout completes on "
            "its own after that.\n"
            "fix: If you need service back first: `kubectl -n shop rollout undo deployment/web`, "
            "then fix forward.\n"
            "ref: deployments Deployment shop/web (the stuck rollout)\n"
            "trace probe workload: find the workload, whatever kind it is\n"
            "trace step recovered.rollout: Check the rollout is still stuck — nothing found\n"
            "trace step rollout.open: Read the rollout's progress\n"
            "trace probe newreplicaset: find the ReplicaSet being rolled out and what is blocking "
            "it\n"
            "trace step rollout.blockedpods: Name the pods holding it back\n"
            "trace step rollout.close: Offer the escape hatch\n");
}

TEST(RolloutTest, WhenNoPodOfTheNewReplicaSetIsToBlame) {
  auto failed_create = [](std::string_view message) {
    return fmt::format(R"(---
kind: Event
metadata: {{namespace: shop}}
involvedObject: {{kind: ReplicaSet, name: web-new, namespace: shop}}
reason: FailedCreate
message: "{}"
)",
                       message);
  };
  struct Case {
    std::string name, yaml, title;
    std::vector<std::string> evidence;
    bool advice;
  };
  const std::vector<Case> cases = {
      {"quota",
       Deployment() + ReplicaSet("web-new", 2) +
           failed_create("pods \\\"web-new-x\\\" is forbidden: exceeded quota: compute,\\n  "
                         "requested: cpu=1"),
       "Blocked by a ResourceQuota",
       {"pods \"web-new-x\" is forbidden: exceeded quota: compute, requested: cpu=1"},
       true},
      {"limit range", Deployment() + ReplicaSet("web-new", 2) +
                          failed_create("forbidden: maximum cpu usage per Container is 2 (LimitRange)"),
       "Rejected by a LimitRange", {"forbidden: maximum cpu usage per Container is 2 (LimitRange)"},
       true},
      {"other", Deployment() + ReplicaSet("web-new", 2) + failed_create("admission webhook denied"),
       "Pod creation itself is failing", {"admission webhook denied"}, false},
      {"no ReplicaSet", Deployment(), "Could not inspect the new ReplicaSet",
       {"probe newreplicaset: this deployment has no ReplicaSet yet"}, false},
      {"nothing to blame", Deployment() + ReplicaSet("web-new", 2),
       "No blocking pod found in the new ReplicaSet", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Report r = Diagnose(FixtureView(c.yaml), kRolloutItem);
    EXPECT_EQ(FindingTitled(r, c.title).Evidence, c.evidence);
    const bool has_advice =
        std::find(r.Commands.begin(), r.Commands.end(),
                  "kubectl -n shop get events --field-selector involvedObject.name=web-new") !=
        r.Commands.end();
    EXPECT_EQ(has_advice, c.advice);
    EXPECT_EQ(r.Steps.size(), c.advice ? 4u : 2u);  // with the two of rollout.close
  }
}

TEST(RolloutTest, DaemonSetsGoneAndRecovered) {
  engine::Report r = Diagnose(
      FixtureView(Workload("DaemonSet", "",
                           "desiredNumberScheduled: 3, numberReady: 2, updatedNumberScheduled: 2, "
                           "numberAvailable: 2")),
      Item("rollout-stuck", "DaemonSet", "shop", "web"));
  EXPECT_EQ(r.Headline, "DaemonSet rollout stuck: 2/3 replicas ready — the new pods can't come up");
  EXPECT_EQ(FindingTitled(r, "A DaemonSet is blocked on specific nodes").Detail,
            "2 of 3 nodes have a Ready pod. The rest are either unschedulable for it (taints, "
            "affinity) or running a pod that won't become Ready — and the update honours "
            "maxUnavailable, so one stuck node holds the rest.");

  r = Diagnose(FixtureView(), kRolloutItem);
  EXPECT_EQ(r.Headline, "That workload no longer exists");

  const std::string healthy = "readyReplicas: 3, updatedReplicas: 3, availableReplicas: 3";
  r = Diagnose(FixtureView(Workload("Deployment", "replicas: 3", healthy)), kRolloutItem);
  EXPECT_EQ(r.Headline, "The rollout finished — 3/3 replicas are ready on the new template");
  EXPECT_EQ(FindingTitled(r, "Recovered: every replica is up").Evidence,
            std::vector<std::string>{"updated: 3 · available: 3 · ready: 3 of 3"});
  EXPECT_EQ(r.Refs[0], (engine::Ref{"deployments", "Deployment", "shop", "web",
                                    "the workload, now healthy"}));

  // Not recovered: scaled to zero, or a spec the controller has not seen yet.
  r = Diagnose(FixtureView(Workload("Deployment", "replicas: 0", healthy)), kRolloutItem);
  EXPECT_NE(r.Headline.rfind("The rollout finished", 0), 0u);
  r = Diagnose(FixtureView(Workload("Deployment", "replicas: 3", healthy, 3, 2)), kRolloutItem);
  EXPECT_NE(r.Headline.rfind("The rollout finished", 0), 0u);
}

TEST(RolloutTest, TheWorkloadProbeFindsAnyKind) {
  const std::string sts = Workload("StatefulSet", "", "readyReplicas: 1");
  const std::string ds = Workload("DaemonSet", "", "desiredNumberScheduled: 4");
  const std::string dep = Workload("Deployment", "", "readyReplicas: 1", 3, 1);
  EXPECT_EQ(ProbeFacts(FixtureView(sts + ds), Item("degraded", "", "shop", "web"), "workload"),
            "cat.original=\"degraded\"\n"
            "workload.available=0\n"
            "workload.desired=1\n"
            "workload.kind=\"StatefulSet\"\n"
            "workload.kindID=\"statefulsets\"\n"
            "workload.ready=1\n"
            "workload.stale=false\n"
            "workload.updated=0\n");
  EXPECT_THAT(ProbeFacts(FixtureView(sts + ds + dep), Item("degraded", "", "shop", "web"), "workload"),
              ::testing::HasSubstr("workload.kind=\"Deployment\"\nworkload.kindID=\"deployments\"\n"
                                   "workload.ready=1\nworkload.stale=true\n"));
  EXPECT_EQ(ProbeFacts(FixtureView(sts), Item("degraded", "ReplicaSet", "shop", "web"), "workload"),
            "error: no ReplicaSet named shop/web");
  EXPECT_EQ(ProbeFacts(FixtureView(), Item("degraded", "", "shop", "web"), "workload"),
            "error: no Deployment, StatefulSet or DaemonSet named shop/web");
}

// ---------------------------------------------------------------------------------------------
// Jobs.

std::string Job(std::string_view spec, std::string_view status) {
  return fmt::format(R"(---
kind: Job
metadata: {{name: migrate, namespace: shop}}
spec: {{{}}}
status: {{{}}}
)",
                     spec, status);
}

std::string JobPod(std::string_view name, std::string_view statuses) {
  return fmt::format(R"(---
kind: Pod
metadata: {{name: {}, namespace: shop, ownerReferences: [{{kind: Job, name: migrate}}]}}
status:
  phase: Failed
  containerStatuses: {}
)",
                     name, statuses);
}

const engine::TriageItem kJobItem = Item("job-failed", "Job", "shop", "migrate");

TEST(JobTest, AJobThatUsedUpItsRetries) {
  const FixtureView view(
      Job("backoffLimit: 3", "failed: 4") +
      JobPod("migrate-b", "[{name: a, state: {terminated: {exitCode: 2}}}, {name: b, state: "
                          "{terminated: {exitCode: 0}}}]") +
      JobPod("migrate-a", "[{name: a, state: {terminated: {exitCode: 1, reason: Error}}}]"));
  const engine::Report r = Diagnose(view, kJobItem);
  EXPECT_EQ(Summary(r),
            "headline: Job has 4 failed attempts (backoffLimit 3)\n"
            "finding crit: Backoff limit reached (4/3)\n"
            "finding warn: Pod migrate-a exited 1 (Error)\n"
            "finding warn: Pod migrate-b exited 2 (Error)\n"
            "cmd: kubectl -n shop logs job/migrate\n"
            "cmd: kubectl -n shop describe job migrate\n"
            "fix: Read the failure from the job's pods: `kubectl -n shop logs job/migrate`\n"
            "fix: Fix the underlying error, then delete the job and re-apply it (jobs never retry "
            "past their backoff limit).\n"
            "ref: jobs Job shop/migrate (the failed job)\n"
            "trace probe job: read the job's conditions and its pods' exit codes\n"
            "trace step recovered.job: Check the job is still failing — nothing found\n"
            "trace step job.open: Read the job's own verdict\n"
            "trace step job.backoff: It used up its retries\n"
            "trace step job.exits: What its pods exited with\n");
}

TEST(JobTest, DeadlinesVanishedPodsAndRepeats) {
  // Out of time, not attempts; the Failed condition's reason stands in for its empty message.
  engine::Report r = Diagnose(
      FixtureView(Job("backoffLimit: 1",
                      "failed: 5, conditions: [{type: Failed, status: \"True\", reason: "
                      "DeadlineExceeded}]")),
      kJobItem);
  EXPECT_EQ(r.Headline, "Job failed: DeadlineExceeded");
  EXPECT_TRUE(HasFinding(r, "activeDeadlineSeconds exceeded"));
  EXPECT_FALSE(HasFinding(r, "Backoff limit reached (5/1)"));

  // The failed pods are gone: nothing left to read.
  r = Diagnose(FixtureView(Job("", "failed: 2")), kJobItem);
  EXPECT_EQ(r.Headline, "Job has 2 failed attempts (backoffLimit 6)");
  const engine::Finding& gone = FindingTitled(r, "The failed pods are gone, so the reason went with them");
  EXPECT_EQ(gone.Evidence, std::vector<std::string>{"status.failed: 2 · surviving pods: 0"});
  EXPECT_THAT(gone.Detail, ::testing::StartsWith("This job records 2 failed attempt(s) "));
  EXPECT_EQ(r.Steps.size(), 5u);

  // Equal exits merge into one finding; five exits list three and count the rest.
  std::string pods = JobPod("migrate-x", "[{name: a, state: {terminated: {exitCode: 3}}}, {name: "
                                         "b, state: {terminated: {exitCode: 3}}}]");
  for (const char* p : {"migrate-y", "migrate-z", "migrate-w"}) {
    pods += JobPod(p, "[{name: a, state: {terminated: {exitCode: 9, reason: OOMKilled}}}]");
  }
  r = Diagnose(FixtureView(Job("", "failed: 1") + pods), kJobItem);
  EXPECT_TRUE(HasFinding(r, "Pod migrate-w exited 9 (OOMKilled)"));
  EXPECT_TRUE(HasFinding(r, "Pod migrate-x exited 3 (Error)"));
  EXPECT_EQ(FindingTitled(r, "2 more containers failed the same way").Evidence,
            std::vector<std::string>{"failed containers: 5 · shown: 3"});
}

TEST(JobTest, CompletedOrGone) {
  engine::Report r = Diagnose(FixtureView(Job("", "failed: 3, succeeded: 1")), kJobItem);
  EXPECT_EQ(r.Headline, "This job completed — a later attempt succeeded");
  EXPECT_EQ(FindingTitled(r, "Recovered: the job succeeded").Detail,
            "It failed 3 time(s) before completing. If the failures were transient that is the "
            "system working as designed; if they were not, the earlier attempts are worth a look "
            "before the next run.");
  r = Diagnose(FixtureView(), kJobItem);
  EXPECT_EQ(r.Headline, "Job no longer exists");
}

// ---------------------------------------------------------------------------------------------
// CronJobs.

const engine::TriageItem kCronItem = Item("cronjob-suspended", "CronJob", "shop", "report");

std::string CronJob(std::string_view spec, std::string_view status = "") {
  return fmt::format("---\nkind: CronJob\nmetadata: {{name: report, namespace: shop}}\nspec: "
                     "{{{}}}\nstatus: {{{}}}\n",
                     spec, status);
}

TEST(CronJobTest, SwitchedOffNotBroken) {
  const engine::Report r =
      Diagnose(FixtureView(CronJob("schedule: \"*/5 * * * *\", suspend: true",
                                   "lastScheduleTime: \"2026-03-01T11:55:00Z\"")),
               kCronItem);
  EXPECT_EQ(Summary(r),
            "headline: CronJob is suspended — every schedule is being skipped\n"
            "finding warn: spec.suspend is true [schedule \"*/5 * * * *\" · last run: 2026-03-01 "
            "11:55 UTC]\n"
            "cmd: kubectl -n shop get cronjob report -o yaml\n"
            "fix: Confirm whether the suspension is still intended (check with whoever froze it).\n"
            "fix: Resume: `kubectl -n shop patch cronjob report -p "
            "'{\"spec\":{\"suspend\":false}}'`\n"
            "fix: Note: missed schedules are NOT backfilled on resume; trigger one manually if "
            "needed: `kubectl -n shop create job --from=cronjob/report report-manual`\n"
            "ref: cronjobs CronJob shop/report (the suspended cronjob)\n"
            "trace probe cronjob: read the schedule and when it last ran\n"
            "trace step recovered.cronjob: Check the CronJob is still suspended — nothing found\n"
            "trace step cron.suspended: Switched off, not broken\n");

  const engine::Report empty = Diagnose(FixtureView(CronJob("suspend: true")), kCronItem);
  EXPECT_EQ(empty.Headline, "CronJob is suspended — every schedule is being skipped");
  EXPECT_EQ(empty.Findings.size(), 1u);  // only the default answer
}

TEST(CronJobTest, ResumedOrGone) {
  engine::Report r = Diagnose(FixtureView(CronJob("schedule: \"0 3 * * *\"")), kCronItem);
  EXPECT_EQ(r.Headline, "This CronJob is running again — the suspension was lifted");
  const engine::Finding& f = FindingTitled(r, "Recovered: spec.suspend is false");
  EXPECT_EQ(f.Evidence, std::vector<std::string>{"last run: never"});
  EXPECT_THAT(f.Detail, ::testing::StartsWith("Schedule \"0 3 * * *\" is active again."));

  // A CronJob deleted since triage is neither recovered nor suspended.
  r = Diagnose(FixtureView(), kCronItem);
  EXPECT_EQ(r.Headline, "CronJob no longer exists");
  EXPECT_THAT(r.Refs, ::testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Autoscalers.

std::string Hpa(std::string_view target, std::int64_t max, std::int64_t current,
                std::int64_t desired, std::string_view conditions = "[]") {
  return fmt::format(R"(---
kind: HorizontalPodAutoscaler
metadata: {{name: web, namespace: shop}}
spec: {{maxReplicas: {}, scaleTargetRef: {}}}
status: {{currentReplicas: {}, desiredReplicas: {}, conditions: {}}}
)",
                     max, target, current, desired, conditions);
}

constexpr std::string_view kDeploymentTarget = "{kind: Deployment, name: web}";

TEST(HpaTest, PinnedAtTheCeiling) {
  const engine::Report r =
      Diagnose(FixtureView(Hpa(kDeploymentTarget, 10, 10, 14)),
               Item("hpa-maxed", "HorizontalPodAutoscaler", "shop", "web"));
  EXPECT_EQ(Summary(r),
            "headline: HPA is pinned at maxReplicas (10) — it wants more than it may have\n"
            "finding warn: Demand exceeds the configured ceiling [status.currentReplicas: 10 · "
            "spec.maxReplicas: 10 ; status.desiredReplicas: 14 — the controller asked for more "
            "than the ceiling allows]\n"
            "cmd: kubectl -n shop describe hpa web\n"
            "fix: If the load is legitimate, raise the ceiling: `kubectl -n shop patch hpa web -p "
            "'{\"spec\":{\"maxReplicas\":20}}'` (check cluster capacity first).\n"
            "fix: If the load is a regression (slow dependency, retry storm), fix the cause — more "
            "replicas of a stalled service just queue more.\n"
            "ref: hpas HorizontalPodAutoscaler shop/web (the autoscaler)\n"
            "ref: deployments Deployment shop/web (its scale target)\n"
            "trace probe hpa: read the autoscaler's target and why it isn't scaling\n"
            "trace step recovered.hpa: Check the autoscaler is still blind — nothing found\n"
            "trace step hpa.open: Read the autoscaler\n"
            "trace step hpa.maxed: Pinned at the ceiling\n");
}

TEST(HpaTest, BlindToItsMetrics) {
  std::string conditions = "[{type: AbleToScale, status: \"True\"}";
  for (int i = 1; i <= 4; ++i) {
    conditions += fmt::format(", {{type: ScalingActive, status: \"False\", reason: Reason{0}, "
                              "message: \"failed to get cpu utilization {0}\"}}",
                              i);
  }
  conditions += "]";
  const engine::Report r = Diagnose(FixtureView(Hpa(kDeploymentTarget, 10, 10, 10, conditions)),
                                    Item("hpa-broken", "HorizontalPodAutoscaler", "shop", "web"));
  EXPECT_EQ(r.Headline, "HPA can't read its metrics — autoscaling is effectively OFF");
  EXPECT_EQ(FindingTitled(r, "Reason2").Evidence,
            std::vector<std::string>{"failed to get cpu utilization 2"});
  EXPECT_FALSE(HasFinding(r, "Reason4"));
  EXPECT_EQ(FindingTitled(r, "1 more ScalingActive condition(s) are also false").Evidence,
            std::vector<std::string>{"inactive conditions: 4 · shown: 3"});
  EXPECT_EQ(r.Steps[1],
            "For resource-based HPAs, every container of deployment/web must set "
            "`resources.requests` for the scaled metric — a missing request makes the utilisation "
            "math impossible.");
  // At its ceiling, but raised as broken: no ceiling verdict.
  EXPECT_FALSE(HasFinding(r, "Demand exceeds the configured ceiling"));
}

TEST(HpaTest, TargetsRecoveryAndGone) {
  const engine::TriageItem broken = Item("hpa-broken", "HorizontalPodAutoscaler", "shop", "web");
  const std::string inactive =
      "[{type: ScalingActive, status: \"False\", reason: FailedGetScale, message: m}]";
  engine::Report r = Diagnose(FixtureView(Hpa("{kind: Rollout, name: web}", 5, 1, 1, inactive)), broken);
  EXPECT_THAT(r.Commands, ElementsAre("kubectl -n shop describe hpa web",
                                      "kubectl -n shop describe rollout web"));
  EXPECT_EQ(r.Refs.size(), 1u);
  r = Diagnose(FixtureView(Hpa("{kind: Rollout}", 5, 1, 1, inactive)), broken);
  EXPECT_THAT(r.Commands, ElementsAre("kubectl -n shop describe hpa web"));

  r = Diagnose(FixtureView(Hpa(kDeploymentTarget, 10, 9, 9)),
               Item("hpa-maxed", "HorizontalPodAutoscaler", "shop", "web"));
  EXPECT_EQ(r.Headline, "This autoscaler is no longer pinned at its ceiling");
  EXPECT_EQ(FindingTitled(r, "Recovered: replicas are back under maxReplicas").Evidence,
            std::vector<std::string>{"status.currentReplicas: 9 · spec.maxReplicas: 10"});
  r = Diagnose(FixtureView(Hpa(kDeploymentTarget, 10, 10, 10, inactive)),
               Item("hpa-maxed", "HorizontalPodAutoscaler", "shop", "web"));
  EXPECT_EQ(r.Headline, "HPA is pinned at maxReplicas (10) — it wants more than it may have");

  r = Diagnose(FixtureView(Hpa(kDeploymentTarget, 10, 10, 10)), broken);
  EXPECT_EQ(r.Headline, "This autoscaler is reading its metrics again");
  EXPECT_EQ(r.Refs[0].Note, "the autoscaler, now active");

  r = Diagnose(FixtureView(), broken);
  EXPECT_EQ(r.Headline, "HorizontalPodAutoscaler no longer exists");
}

}  // namespace
}  // namespace torvane::runbook
