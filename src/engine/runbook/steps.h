// The probe and step functions of the catalogues (catalog.cpp holds the tables that name them).
// Internal to the runbook module; tests reach them through the catalogues.
#pragma once

#include <vector>

#include "lib/base/error.h"
#include "src/engine/runbook/runbook.h"

namespace torvane::runbook {

using ProbeResult = base::Result<std::vector<Fact>>;

// Pod probes (probes_pod.cpp).
ProbeResult probePod(const Case& c);
ProbeResult probeSpec(const Case& c);
ProbeResult probeEvents(const Case& c);
ProbeResult probeLogs(const Case& c);
ProbeResult probeUsage(const Case& c);
ProbeResult probeOwner(const Case& c);
ProbeResult probeConfig(const Case& c);
ProbeResult probePull(const Case& c);
ProbeResult probeConfigRefs(const Case& c);

// Scheduling, event and platform probes (probes_sched.cpp).
ProbeResult probeSched(const Case& c);
ProbeResult probeVolumes(const Case& c);
ProbeResult probePVC(const Case& c);
ProbeResult probeEviction(const Case& c);
ProbeResult probeTermination(const Case& c);
ProbeResult probeAutoscaler(const Case& c);
ProbeResult probePullScope(const Case& c);
ProbeResult probeMount(const Case& c);
ProbeResult probeNodeEvents(const Case& c);
ProbeResult probeObjEvents(const Case& c);

// Workload probes (probes_workload.cpp).
ProbeResult probeWorkload(const Case& c);
ProbeResult probeNewReplicaSet(const Case& c);
ProbeResult probeJob(const Case& c);
ProbeResult probeCronJob(const Case& c);
ProbeResult probeHPA(const Case& c);
ProbeResult probeNode(const Case& c);
ProbeResult probeService(const Case& c);

// The probes that live with their runbook.
ProbeResult probeCert(const Case& c);   // steps_cert.cpp
ProbeResult probeQuota(const Case& c);  // steps_quota.cpp
ProbeResult probePDB(const Case& c);    // steps_quota.cpp

// Recovery checks (steps_recovery.cpp); the five pod checks call recoveredPod directly.
void recoveredPvc(Case& c);
void recoveredCronjob(Case& c);
void recoveredNode(Case& c);
void recoveredJob(Case& c);
void recoveredHpa(Case& c);
void recoveredRollout(Case& c);

// Crash loop (steps_crash.cpp).
void crashOpen(Case& c);
void crashInit(Case& c);
void crashScripted(Case& c);
void crashOom(Case& c);
void crashExit0(Case& c);
void crashExit127(Case& c);
void crashExit137(Case& c);
void crashConfig(Case& c);
void crashLogs(Case& c);
void crashHeadline(Case& c);
void crashOwner(Case& c);

// Image pull and configuration errors (steps_pull.cpp).
void pullRead(Case& c);
void pullAuth(Case& c);
void pullNotFound(Case& c);
void pullRateLimit(Case& c);
void pullNetwork(Case& c);
void pullUnclassified(Case& c);
void pullOwner(Case& c);
void configOpen(Case& c);
void configMissing(Case& c);
void configUnreadable(Case& c);
void configClean(Case& c);
void configOwner(Case& c);

// Pending pods, volume claims, evictions, stuck termination (steps_sched.cpp).
void pendingOpen(Case& c);
void pendingUnschedulable(Case& c);
void pendingScheduled(Case& c);
void pendingUnplaced(Case& c);
void pendingPvc(Case& c);
void pvcOpen(Case& c);
void pvcNoClass(Case& c);
void pvcNoDefault(Case& c);
void pvcClassesUnreadable(Case& c);
void pvcProvisioner(Case& c);
void pvcWffcIdle(Case& c);
void pvcWffcStalled(Case& c);
void pvcImmediate(Case& c);
void evictedOpen(Case& c);
void evictedDisk(Case& c);
void evictedMemory(Case& c);
void evictedOther(Case& c);
void evictedCleanup(Case& c);
void termOpen(Case& c);
void termFinalizers(Case& c);
void termDeadNode(Case& c);
void termNodeUnreadable(Case& c);
void termGrace(Case& c);

// Rollouts, jobs, CronJobs, autoscalers (steps_workload.cpp).
void rolloutOpen(Case& c);
void rolloutBlockedPods(Case& c);
void rolloutQuota(Case& c);
void rolloutClose(Case& c);
void rolloutOrdered(Case& c);
void jobOpen(Case& c);
void jobDeadline(Case& c);
void jobBackoff(Case& c);
void jobExits(Case& c);
void cronSuspended(Case& c);
void hpaOpen(Case& c);
void hpaMaxed(Case& c);
void hpaBlind(Case& c);

// Nodes and services (steps_node.cpp).
void nodeOpen(Case& c);
void nodeSilent(Case& c);
void nodeNotReady(Case& c);
void nodePressure(Case& c);
void svcOpen(Case& c);
void svcSelectorless(Case& c);
void svcNoMatch(Case& c);
void svcUnready(Case& c);
void svcTargetPort(Case& c);
void svcPods(Case& c);
void svcHealthy(Case& c);

// Platform-specific steps (steps_platform.cpp).
void crashFsGroup(Case& c);
void pendingHostPort(Case& c);
void pendingKarpenter(Case& c);
void pendingMixed(Case& c);
void pullTransport(Case& c);
void configNotRegistered(Case& c);
void nodeDraining(Case& c);
void nodeCniSg(Case& c);

// Warning events and readiness (steps_events.cpp).
void eventsOpen(Case& c);
void probeNotReady(Case& c);
void eventsProbeFail(Case& c);
void eventsOthers(Case& c);

// Certificates (steps_cert.cpp).
void certOpen(Case& c);
void certRenewed(Case& c);
void certManaged(Case& c);
void certManual(Case& c);

// Quota and disruption budgets (steps_quota.cpp).
void quotaOpen(Case& c);
void quotaExceeded(Case& c);
void quotaUnparsed(Case& c);
void pdbOpen(Case& c);
void pdbBelowBudget(Case& c);
void pdbZeroHeadroom(Case& c);
void pdbHeadroom(Case& c);

// The crash-loop runbook's log patterns, searched in this order.
struct LogPattern {
  std::string_view needle;  // lower case
  std::string_view title;
  std::string_view detail;
};
const std::vector<LogPattern>& logPatterns();

}  // namespace torvane::runbook
