// The probe and step catalogues: one table each, in their fixed order. The order of the probes
// carries no meaning (steps name them by id); the order of the steps is the run order. Lists are
// kept whole: a category's recovery check comes first (list 1), its platform-specific steps come
// after its own runbook (list 6).
#include <string>
#include <vector>

#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/runbook.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {
namespace {

using When = std::function<bool(const Case&)>;

bool Always(const Case&) { return true; }

// Conditions that several steps share.
bool CrashOpened(const Case& c) { return c.Bool("opened"); }
bool CrashNoInit(const Case& c) { return c.Bool("opened") && !c.Has("init.failing"); }
When PullCauseIs(std::string cause) {
  return [cause = std::move(cause)](const Case& c) { return c.Str("pull.cause") == cause; };
}
When Flag(std::string key) {
  return [key = std::move(key)](const Case& c) { return c.Bool(key); };
}
When FlagAndKind(std::string kind) {
  return [kind = std::move(kind)](const Case& c) {
    return c.Bool("rollout.opened") && c.Str("workload.kind") == kind;
  };
}
When Contains(std::string key) {
  return [key = std::move(key)](const Case& c) { return !c.Str(key).empty(); };
}

std::function<void(Case&)> PodRecovery(std::string what) {
  return [what = std::move(what)](Case& c) { recoveredPod(c, what); };
}

std::vector<Probe> BuildProbes() {
  using enum ProbeTier;
  return {
      // Pod probes.
      {"pod", kCache, "read the pod's spec and status", 0, probePod},
      {"spec", kCache, "read what the pod asked for — limits, probes, image, mounts", 0, probeSpec},
      {"events", kCache, "read what the controllers said about this object", 0, probeEvents},
      {"logs", kNetwork, "read the crashed container's own last words", 2, probeLogs},
      {"usage", kNetwork, "compare the limit against what the container actually reached", 1,
       probeUsage},
      {"owner", kCache, "find the workload that keeps recreating this pod", 0, probeOwner},
      {"config", kCache, "check every ConfigMap and Secret the pod mounts actually exists", 0,
       probeConfig},
      {"pull", kCache, "read what the registry actually said", 0, probePull},
      {"configrefs", kCache, "resolve every ConfigMap and Secret reference, keys included", 0,
       probeConfigRefs},
      // Scheduling probes.
      {"sched", kCache, "read the scheduler's own verdict", 0, probeSched},
      {"volumes", kCache, "check the claims this pod mounts have bound", 0, probeVolumes},
      {"pvc", kCache, "walk the claim's binding chain: class, provisioner, consumers", 0, probePVC},
      {"eviction", kCache, "read why the kubelet chose this pod", 0, probeEviction},
      {"termination", kCache, "check for finalizers and a node that can still answer", 0,
       probeTermination},
      // Workload probes.
      {"workload", kCache, "find the workload, whatever kind it is", 0, probeWorkload},
      {"newreplicaset", kCache, "find the ReplicaSet being rolled out and what is blocking it", 0,
       probeNewReplicaSet},
      {"job", kCache, "read the job's conditions and its pods' exit codes", 0, probeJob},
      {"cronjob", kCache, "read the schedule and when it last ran", 0, probeCronJob},
      {"hpa", kCache, "read the autoscaler's target and why it isn't scaling", 0, probeHPA},
      {"node", kCache, "read the node's conditions and schedulability", 0, probeNode},
      {"service", kCache, "resolve the selector against the pods that actually exist", 0,
       probeService},
      // Platform probes.
      {"autoscaler", kCache, "check whether the autoscaler refused to provision", 0,
       probeAutoscaler},
      {"pullscope", kCache, "check whether other images are failing to pull at the same time", 0,
       probePullScope},
      {"mount", kCache, "read the kubelet's mount failures", 0, probeMount},
      {"nodeevents", kCache, "read what the platform said about this node", 0, probeNodeEvents},
      // The object-events probe and the probes of the certificate, quota and budget runbooks.
      {"objevents", kCache, "read the warning events about this object", 0, probeObjEvents},
      {"cert", kCache, "read the served leaf: deadline, issuer, owner, who serves it", 0, probeCert},
      {"quota", kCache, "read the denial and whether the controller caught up anyway", 0,
       probeQuota},
      {"pdb", kCache, "read the budget arithmetic", 0, probePDB},
  };
}

std::vector<Step> BuildSteps() {
  return {
      // List 1: recovery checks.
      {"recovered.pvc", "Check the claim is still pending", "pvc-pending", {"pvc"}, Always,
       recoveredPvc},
      {"recovered.cronjob", "Check the CronJob is still suspended", "cronjob-suspended", {"cronjob"},
       Always, recoveredCronjob},
      {"recovered.node", "Check the node is still unhealthy", "node-notready",
       {"node", "nodeevents"}, Always, recoveredNode},
      {"recovered.pod", "Check the pod is still failing", "crashloop", {"pod"}, Always,
       PodRecovery("It is running and Ready now")},
      {"recovered.probe", "Check readiness is still failing", "probe-failing", {"pod"}, Always,
       PodRecovery("Readiness passed — Services are sending it traffic again")},
      {"recovered.pull", "Check the image is still failing to pull", "image-pull", {"pod"}, Always,
       PodRecovery("The image pulled and the container started")},
      {"recovered.pending", "Check the pod is still pending", "pending", {"pod"}, Always,
       PodRecovery("It was scheduled and is running now")},
      {"recovered.config", "Check the container can still not be built", "config-error", {"pod"},
       Always, PodRecovery("The kubelet resolved everything it needed and started the container")},
      {"recovered.job", "Check the job is still failing", "job-failed", {"job"}, Always,
       recoveredJob},
      {"recovered.hpa", "Check the autoscaler is still blind", "hpa-broken", {"hpa"}, Always,
       recoveredHpa},
      {"recovered.rollout", "Check the rollout is still stuck", "rollout-stuck", {"workload"},
       Always, recoveredRollout},

      // List 2: crash loop.
      {"crash.open", "Look at the pod", "crashloop", {"pod"}, nullptr, crashOpen},
      {"crash.init", "Check whether an init container is blocking startup", "crashloop", {"logs"},
       [](const Case& c) { return c.Bool("opened") && !c.Str("init.failing").empty(); },
       crashInit},
      {"crash.scripted", "Check whether the spec itself is the bug", "crashloop", {"spec"},
       CrashNoInit, crashScripted},
      {"crash.oom", "Killed for using too much memory", "crashloop", {"spec", "usage", "owner"},
       [](const Case& c) {
         return CrashNoInit(c) &&
                (c.Str("exit.reason") == "OOMKilled" || c.Str("cat.original") == "oom");
       },
       crashOom},
      {"crash.exit0", "It exits cleanly and gets restarted anyway", "crashloop", {},
       [](const Case& c) {
         return CrashNoInit(c) && !c.Bool("cause.found") && c.Has("exit.code") &&
                c.Int("exit.code") == 0 && c.Str("cat.original") != "oom";
       },
       crashExit0},
      {"crash.exit127", "Command not found", "crashloop", {"spec"},
       [](const Case& c) {
         return CrashOpened(c) && !c.Bool("cause.found") && c.Int("exit.code") == 127;
       },
       crashExit127},
      {"crash.exit137", "Killed by SIGKILL", "crashloop", {"spec", "events"},
       [](const Case& c) {
         return CrashOpened(c) && !c.Bool("cause.found") && c.Int("exit.code") == 137;
       },
       crashExit137},
      {"crash.config", "Check the config it mounts exists", "crashloop", {"config"}, CrashNoInit,
       crashConfig},
      {"crash.logs", "Read what the container said before it died", "crashloop", {"logs"},
       CrashNoInit, crashLogs},
      {"crash.headline", "Summarise", "crashloop", {},
       [](const Case& c) { return CrashOpened(c) && c.report().Headline.empty(); }, crashHeadline},
      {"crash.owner", "Point at the workload that owns it", "crashloop", {"owner"}, CrashOpened,
       crashOwner},

      // List 3: image pull and configuration errors.
      {"pull.read", "Read the registry's answer", "image-pull", {"pod", "spec", "events", "pull"},
       nullptr, pullRead},
      {"pull.auth", "The registry refused to authorize us", "image-pull", {}, PullCauseIs("auth"),
       pullAuth},
      {"pull.notfound", "The registry answered, and has no such image", "image-pull", {},
       PullCauseIs("notfound"), pullNotFound},
      {"pull.ratelimit", "The registry is throttling us", "image-pull", {},
       PullCauseIs("ratelimit"), pullRateLimit},
      {"pull.network", "The node can't reach the registry at all", "image-pull", {},
       PullCauseIs("network"), pullNetwork},
      {"pull.unclassified", "Report what the registry said", "image-pull", {},
       [](const Case& c) { return c.Bool("pull.opened") && c.Str("pull.cause").empty(); },
       pullUnclassified},
      {"pull.owner", "Point at the workload that sets the image", "image-pull", {"owner"},
       Flag("pull.opened"), pullOwner},
      {"config.open", "Find what the kubelet could not resolve", "config-error",
       {"pod", "configrefs"}, nullptr, configOpen},
      {"config.missing", "Name every missing object and key", "config-error", {},
       [](const Case& c) {
         return c.Bool("config.opened") && !c.Str("configrefs.problems").empty();
       },
       configMissing},
      {"config.unreadable", "The objects it references could not be listed", "config-error", {},
       [](const Case& c) {
         return c.Bool("config.opened") && !c.Str("configrefs.unreadable").empty();
       },
       configUnreadable},
      {"config.clean", "Everything it references exists", "config-error", {},
       [](const Case& c) {
         return c.Bool("config.opened") && c.Str("configrefs.problems").empty() &&
                c.Str("configrefs.unreadable").empty();
       },
       configClean},
      {"config.owner", "Point at the workload", "config-error", {"owner"}, Flag("config.opened"),
       configOwner},

      // List 4: pending pods, volume claims, evictions and stuck termination.
      {"pending.open", "Read why the scheduler passed", "pending", {"pod", "sched"}, nullptr,
       pendingOpen},
      {"pending.unschedulable", "The scheduler could not place it", "pending", {},
       Contains("sched.message"), pendingUnschedulable},
      {"pending.scheduled", "It has a node — so it's waiting on something else", "pending", {},
       [](const Case& c) {
         return c.Bool("pending.opened") && !c.Str("pod.node").empty() &&
                c.Str("sched.message").empty();
       },
       pendingScheduled},
      {"pending.unplaced", "It has no node and no scheduling verdict", "pending", {},
       [](const Case& c) {
         return c.Bool("pending.opened") && c.Str("pod.node").empty() &&
                c.Str("sched.message").empty();
       },
       pendingUnplaced},
      {"pending.pvc", "Check the volumes it mounts", "pending", {"volumes"}, Flag("pending.opened"),
       pendingPvc},
      {"pvc.open", "Walk the binding chain", "pvc-pending", {"pvc"}, nullptr, pvcOpen},
      {"pvc.noclass", "The class it asks for isn't installed", "pvc-pending", {},
       [](const Case& c) { return c.Bool("pvc.opened") && c.Bool("pvc.classMissing"); },
       pvcNoClass},
      {"pvc.nodefault", "No class asked for, and no default to fall back on", "pvc-pending", {},
       [](const Case& c) { return c.Bool("pvc.opened") && c.Bool("pvc.noDefault"); },
       pvcNoDefault},
      {"pvc.classesunreadable", "The cluster's StorageClasses could not be read", "pvc-pending", {},
       [](const Case& c) { return c.Bool("pvc.opened") && c.Bool("pvc.classesUnreadable"); },
       pvcClassesUnreadable},
      {"pvc.provisioner", "The class is fine — the provisioner is failing", "pvc-pending", {},
       [](const Case& c) { return c.Bool("pvc.opened") && !c.Str("pvc.provisionErr").empty(); },
       pvcProvisioner},
      {"pvc.wffc.idle", "Waiting for a consumer, as designed", "pvc-pending", {},
       [](const Case& c) {
         return c.Bool("pvc.opened") && c.Bool("pvc.wffc") && c.Int("pvc.consumers") == 0;
       },
       pvcWffcIdle},
      {"pvc.wffc.stalled", "A consumer is waiting and it still won't bind", "pvc-pending", {},
       [](const Case& c) {
         return c.Bool("pvc.opened") && c.Bool("pvc.wffc") && c.Int("pvc.consumers") > 0;
       },
       pvcWffcStalled},
      {"pvc.immediate", "Immediate binding that never happened", "pvc-pending", {},
       [](const Case& c) { return c.Bool("pvc.opened") && !c.Bool("pvc.wffc"); }, pvcImmediate},
      {"evicted.open", "Read the kubelet's eviction record", "evicted", {"pod", "eviction"}, nullptr,
       evictedOpen},
      {"evicted.disk", "Evicted over local disk", "evicted", {},
       [](const Case& c) { return c.Str("eviction.kind") == "ephemeral"; }, evictedDisk},
      {"evicted.memory", "Evicted over node memory", "evicted", {},
       [](const Case& c) { return c.Str("eviction.kind") == "memory"; }, evictedMemory},
      {"evicted.other", "Evicted under some other pressure", "evicted", {},
       [](const Case& c) { return c.Bool("evicted.opened") && c.Str("eviction.kind").empty(); },
       evictedOther},
      {"evicted.cleanup", "Explain the leftover record", "evicted", {"owner"},
       Flag("evicted.opened"), evictedCleanup},
      {"term.open", "Find what is holding the deletion", "stuck-terminating",
       {"pod", "termination"}, nullptr, termOpen},
      {"term.finalizers", "A finalizer nobody is clearing", "stuck-terminating", {},
       Contains("termination.finalizers"), termFinalizers},
      {"term.deadnode", "Its kubelet can't confirm the kill", "stuck-terminating", {"owner"},
       Flag("termination.nodeGone"), termDeadNode},
      {"term.nodeunreadable", "Check the node this pod is bound to", "stuck-terminating", {},
       Flag("termination.nodesUnreadable"), termNodeUnreadable},
      {"term.grace", "Still inside graceful shutdown", "stuck-terminating", {},
       [](const Case& c) {
         return c.Bool("term.opened") && c.Str("termination.finalizers").empty() &&
                !c.Bool("termination.nodeGone") && !c.Bool("termination.nodesUnreadable");
       },
       termGrace},

      // List 5: rollouts, jobs, CronJobs, autoscalers, nodes and services.
      {"rollout.open", "Read the rollout's progress", "rollout-stuck", {"workload"}, nullptr,
       rolloutOpen},
      {"rollout.blockedpods", "Name the pods holding it back", "rollout-stuck", {"newreplicaset"},
       FlagAndKind("Deployment"), rolloutBlockedPods},
      {"rollout.quota", "Check whether pods can even be created", "rollout-stuck", {},
       [](const Case& c) {
         return c.Bool("rollout.opened") && !c.Bool("rollout.blamed") &&
                c.Str("workload.kind") == "Deployment";
       },
       rolloutQuota},
      {"rollout.close", "Offer the escape hatch", "rollout-stuck", {}, FlagAndKind("Deployment"),
       rolloutClose},
      {"rollout.ordered", "Ordered rollouts stop at the first bad pod", "rollout-stuck", {},
       [](const Case& c) {
         const std::string kind = c.Str("workload.kind");
         return c.Bool("rollout.opened") && (kind == "StatefulSet" || kind == "DaemonSet");
       },
       rolloutOrdered},
      {"job.open", "Read the job's own verdict", "job-failed", {"job"}, nullptr, jobOpen},
      {"job.deadline", "It ran out of time rather than attempts", "job-failed", {},
       Flag("job.deadlineExceeded"), jobDeadline},
      {"job.backoff", "It used up its retries", "job-failed", {},
       [](const Case& c) {
         return c.Bool("job.opened") && !c.Bool("job.deadlineExceeded") &&
                c.Int("job.failed") >= c.Int("job.backoffLimit");
       },
       jobBackoff},
      {"job.exits", "What its pods exited with", "job-failed", {}, Flag("job.opened"), jobExits},
      {"cron.suspended", "Switched off, not broken", "cronjob-suspended", {"cronjob"}, nullptr,
       cronSuspended},
      {"hpa.open", "Read the autoscaler", "hpa-broken", {"hpa"}, nullptr, hpaOpen},
      {"hpa.maxed", "Pinned at the ceiling", "hpa-broken", {},
       [](const Case& c) {
         return c.Bool("hpa.opened") && c.Str("cat.original") == "hpa-maxed" &&
                c.Int("hpa.current") >= c.Int("hpa.max");
       },
       hpaMaxed},
      {"hpa.blind", "It cannot read its metrics", "hpa-broken", {},
       [](const Case& c) {
         return c.Bool("hpa.opened") && c.Str("cat.original") != "hpa-maxed" &&
                !c.Str("hpa.inactive").empty();
       },
       hpaBlind},
      {"node.open", "Read the node's conditions", "node-notready", {"node"}, nullptr, nodeOpen},
      {"node.silent", "The kubelet stopped reporting", "node-notready", {},
       [](const Case& c) { return c.Str("node.ready") == "Unknown"; }, nodeSilent},
      {"node.notready", "The kubelet says it can't take pods", "node-notready", {},
       [](const Case& c) { return c.Str("node.ready") == "False"; }, nodeNotReady},
      {"node.pressure", "Resource pressure on the node", "node-notready", {}, Flag("node.opened"),
       nodePressure},
      {"svc.open", "Compare the selector against real pods", "no-endpoints", {"service"}, nullptr,
       svcOpen},
      {"svc.selectorless", "It has no selector at all", "no-endpoints", {},
       Flag("service.selectorless"), svcSelectorless},
      {"svc.nomatch", "The selector matches nothing", "no-endpoints", {},
       [](const Case& c) { return c.Bool("svc.opened") && c.Int("service.matched") == 0; },
       svcNoMatch},
      {"svc.unready", "Backends exist but none is Ready", "no-endpoints", {},
       [](const Case& c) {
         return c.Bool("svc.opened") && c.Int("service.matched") > 0 &&
                c.Int("service.ready") == 0;
       },
       svcUnready},
      {"svc.targetport", "Check the port the service aims at", "no-endpoints", {},
       Contains("service.badTargetPorts"), svcTargetPort},
      {"svc.pods", "List what the selector does match", "no-endpoints", {},
       [](const Case& c) { return c.Bool("svc.opened") && !c.Bool("service.selectorless"); },
       svcPods},
      {"svc.healthy", "Endpoints are back", "no-endpoints", {},
       [](const Case& c) { return c.Bool("svc.opened") && c.Int("service.ready") > 0; },
       svcHealthy},

      // List 6: platform-specific steps.
      {"crash.fsgroup", "Work out whose permission was denied", "crashloop", {"spec", "logs"},
       CrashOpened, crashFsGroup},
      {"pending.hostport", "A hostPort can only be taken once per node", "pending", {},
       [](const Case& c) {
         return c.Str("sched.message").find("free ports") != std::string::npos;
       },
       pendingHostPort},
      {"pending.karpenter", "Ask whether the autoscaler declined to help", "pending",
       {"autoscaler"}, Flag("pending.opened"), pendingKarpenter},
      {"pending.mixed", "Read the numbers in the scheduler's message", "pending", {},
       [](const Case& c) {
         const std::string m = lower(c.Str("sched.message"));
         return m.find("insufficient") != std::string::npos &&
                (m.find("affinity") != std::string::npos || m.find("taint") != std::string::npos ||
                 m.find("selector") != std::string::npos);
       },
       pendingMixed},
      {"pull.transport", "The pull broke in transit, not at the registry", "image-pull",
       {"pullscope"}, PullCauseIs("transport"), pullTransport},
      {"config.notregistered", "Check whether the kubelet has registered the object",
       "config-error", {"mount"}, Flag("config.opened"), configNotRegistered},
      {"node.draining", "Check whether a drain is stuck on this node", "node-notready",
       {"nodeevents"}, Flag("node.opened"), nodeDraining},
      {"node.cnisg", "Check whether pod networking can reconcile", "node-notready",
       {"nodeevents"}, Flag("node.opened"), nodeCniSg},

      // List 7: warning events and readiness.
      {"events.open", "Read the warning events about this object", "warning-events",
       {"objevents"}, nullptr, eventsOpen},
      {"probe.notready", "Say why readiness matters here", "probe-failing", {"pod", "objevents"},
       nullptr, probeNotReady},
      {"events.probefail", "Work out which probe is failing", "warning-events", {},
       Contains("objevents.probe"), eventsProbeFail},
      {"events.others", "Note the other warnings on the same object", "warning-events", {},
       [](const Case& c) {
         return c.Bool("events.opened") && !c.Str("objevents.others").empty();
       },
       eventsOthers},

      // List 8: certificates.
      {"cert.open", "Read the certificate", "cert-expiring", {"cert"}, nullptr, certOpen},
      {"cert.renewed", "Check it is still expiring", "cert-expiring", {},
       [](const Case& c) { return c.Bool("cert.opened") && c.Int("cert.hoursLeft") > 336; },
       certRenewed},
      {"cert.managed", "cert-manager owns it — renewal is failing", "cert-expiring", {},
       [](const Case& c) { return c.Bool("cert.opened") && !c.Str("cert.manager").empty(); },
       certManaged},
      {"cert.manual", "Nobody automates this cert", "cert-expiring", {},
       [](const Case& c) { return c.Bool("cert.opened") && c.Str("cert.manager").empty(); },
       certManual},

      // List 9: quota.
      {"quota.open", "Check the denial is still standing", "quota-denied", {"quota"}, nullptr,
       quotaOpen},
      {"quota.exceeded", "Name the exhausted quota", "quota-denied", {},
       [](const Case& c) { return c.Bool("quota.opened") && !c.Str("quota.name").empty(); },
       quotaExceeded},
      {"quota.unparsed", "Quote the denial", "quota-denied", {},
       [](const Case& c) { return c.Bool("quota.opened") && c.Str("quota.name").empty(); },
       quotaUnparsed},

      // List 10: disruption budgets.
      {"pdb.open", "Read the budget", "pdb-blocked", {"pdb"}, nullptr, pdbOpen},
      {"pdb.belowbudget", "The workload cannot satisfy its own budget", "pdb-blocked", {},
       [](const Case& c) {
         return c.Bool("pdb.opened") && c.Int("pdb.healthy") < c.Int("pdb.desired");
       },
       pdbBelowBudget},
      {"pdb.zeroheadroom", "The budget leaves no room by construction", "pdb-blocked", {},
       [](const Case& c) {
         return c.Bool("pdb.opened") && c.Int("pdb.allowed") == 0 &&
                c.Int("pdb.healthy") >= c.Int("pdb.desired");
       },
       pdbZeroHeadroom},
      {"pdb.headroom", "Check it still blocks evictions", "pdb-blocked", {},
       [](const Case& c) { return c.Bool("pdb.opened") && c.Int("pdb.allowed") > 0; },
       pdbHeadroom},
  };
}

}  // namespace

const std::vector<Probe>& probeCatalog() {
  static const std::vector<Probe> catalog = BuildProbes();
  return catalog;
}

const std::vector<Step>& stepCatalog() {
  static const std::vector<Step> catalog = BuildSteps();
  return catalog;
}

}  // namespace torvane::runbook
