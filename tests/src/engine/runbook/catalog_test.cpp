// The catalogues as built against the two descriptions of them that the runbooks are written to:
// the full table of every probe and step (with titles, categories, needs and whether a step has a
// condition) and the family lists in run order. Both must agree with the one table the engine runs.
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"

namespace torvane::runbook {
namespace {

struct ProbeRow {
  std::string id, tier;
  int calls;
  std::string why;
};

struct StepRow {
  std::string id, title, cat;
  std::vector<std::string> needs;
  bool gated;
};

// The full tables.
const std::vector<ProbeRow> kProbeTable = {
    {"pod", "cache", 0, "read the pod's spec and status"},
    {"spec", "cache", 0, "read what the pod asked for — limits, probes, image, mounts"},
    {"events", "cache", 0, "read what the controllers said about this object"},
    {"logs", "network", 2, "read the crashed container's own last words"},
    {"usage", "network", 1, "compare the limit against what the container actually reached"},
    {"owner", "cache", 0, "find the workload that keeps recreating this pod"},
    {"config", "cache", 0, "check every ConfigMap and Secret the pod mounts actually exists"},
    {"pull", "cache", 0, "read what the registry actually said"},
    {"configrefs", "cache", 0, "resolve every ConfigMap and Secret reference, keys included"},
    {"sched", "cache", 0, "read the scheduler's own verdict"},
    {"volumes", "cache", 0, "check the claims this pod mounts have bound"},
    {"pvc", "cache", 0, "walk the claim's binding chain: class, provisioner, consumers"},
    {"eviction", "cache", 0, "read why the kubelet chose this pod"},
    {"termination", "cache", 0, "check for finalizers and a node that can still answer"},
    {"workload", "cache", 0, "find the workload, whatever kind it is"},
    {"newreplicaset", "cache", 0, "find the ReplicaSet being rolled out and what is blocking it"},
    {"job", "cache", 0, "read the job's conditions and its pods' exit codes"},
    {"cronjob", "cache", 0, "read the schedule and when it last ran"},
    {"hpa", "cache", 0, "read the autoscaler's target and why it isn't scaling"},
    {"node", "cache", 0, "read the node's conditions and schedulability"},
    {"service", "cache", 0, "resolve the selector against the pods that actually exist"},
    {"autoscaler", "cache", 0, "check whether the autoscaler refused to provision"},
    {"pullscope", "cache", 0, "check whether other images are failing to pull at the same time"},
    {"mount", "cache", 0, "read the kubelet's mount failures"},
    {"nodeevents", "cache", 0, "read what the platform said about this node"},
    {"objevents", "cache", 0, "read the warning events about this object"},
    {"cert", "cache", 0, "read the served leaf: deadline, issuer, owner, who serves it"},
    {"quota", "cache", 0, "read the denial and whether the controller caught up anyway"},
    {"pdb", "cache", 0, "read the budget arithmetic"},
};

const std::vector<StepRow> kStepTable = {
    {"recovered.pvc", "Check the claim is still pending", "pvc-pending", {"pvc"}, true},
    {"recovered.cronjob", "Check the CronJob is still suspended", "cronjob-suspended", {"cronjob"}, true},
    {"recovered.node", "Check the node is still unhealthy", "node-notready", {"node", "nodeevents"}, true},
    {"recovered.pod", "Check the pod is still failing", "crashloop", {"pod"}, true},
    {"recovered.probe", "Check readiness is still failing", "probe-failing", {"pod"}, true},
    {"recovered.pull", "Check the image is still failing to pull", "image-pull", {"pod"}, true},
    {"recovered.pending", "Check the pod is still pending", "pending", {"pod"}, true},
    {"recovered.config", "Check the container can still not be built", "config-error", {"pod"}, true},
    {"recovered.job", "Check the job is still failing", "job-failed", {"job"}, true},
    {"recovered.hpa", "Check the autoscaler is still blind", "hpa-broken", {"hpa"}, true},
    {"recovered.rollout", "Check the rollout is still stuck", "rollout-stuck", {"workload"}, true},
    {"crash.open", "Look at the pod", "crashloop", {"pod"}, false},
    {"crash.init", "Check whether an init container is blocking startup", "crashloop", {"logs"}, true},
    {"crash.scripted", "Check whether the spec itself is the bug", "crashloop", {"spec"}, true},
    {"crash.oom", "Killed for using too much memory", "crashloop", {"spec", "usage", "owner"}, true},
    {"crash.exit0", "It exits cleanly and gets restarted anyway", "crashloop", {}, true},
    {"crash.exit127", "Command not found", "crashloop", {"spec"}, true},
    {"crash.exit137", "Killed by SIGKILL", "crashloop", {"spec", "events"}, true},
    {"crash.config", "Check the config it mounts exists", "crashloop", {"config"}, true},
    {"crash.logs", "Read what the container said before it died", "crashloop", {"logs"}, true},
    {"crash.headline", "Summarise", "crashloop", {}, true},
    {"crash.owner", "Point at the workload that owns it", "crashloop", {"owner"}, true},
    {"pull.read", "Read the registry's answer", "image-pull", {"pod", "spec", "events", "pull"}, false},
    {"pull.auth", "The registry refused to authorize us", "image-pull", {}, true},
    {"pull.notfound", "The registry answered, and has no such image", "image-pull", {}, true},
    {"pull.ratelimit", "The registry is throttling us", "image-pull", {}, true},
    {"pull.network", "The node can't reach the registry at all", "image-pull", {}, true},
    {"pull.unclassified", "Report what the registry said", "image-pull", {}, true},
    {"pull.owner", "Point at the workload that sets the image", "image-pull", {"owner"}, true},
    {"config.open", "Find what the kubelet could not resolve", "config-error", {"pod", "configrefs"}, false},
    {"config.missing", "Name every missing object and key", "config-error", {}, true},
    {"config.unreadable", "The objects it references could not be listed", "config-error", {}, true},
    {"config.clean", "Everything it references exists", "config-error", {}, true},
    {"config.owner", "Point at the workload", "config-error", {"owner"}, true},
    {"pending.open", "Read why the scheduler passed", "pending", {"pod", "sched"}, false},
    {"pending.unschedulable", "The scheduler could not place it", "pending", {}, true},
    {"pending.scheduled", "It has a node — so it's waiting on something else", "pending", {}, true},
    {"pending.unplaced", "It has no node and no scheduling verdict", "pending", {}, true},
    {"pending.pvc", "Check the volumes it mounts", "pending", {"volumes"}, true},
    {"pvc.open", "Walk the binding chain", "pvc-pending", {"pvc"}, false},
    {"pvc.noclass", "The class it asks for isn't installed", "pvc-pending", {}, true},
    {"pvc.nodefault", "No class asked for, and no default to fall back on", "pvc-pending", {}, true},
    {"pvc.classesunreadable", "The cluster's StorageClasses could not be read", "pvc-pending", {}, true},
    {"pvc.provisioner", "The class is fine — the provisioner is failing", "pvc-pending", {}, true},
    {"pvc.wffc.idle", "Waiting for a consumer, as designed", "pvc-pending", {}, true},
    {"pvc.wffc.stalled", "A consumer is waiting and it still won't bind", "pvc-pending", {}, true},
    {"pvc.immediate", "Immediate binding that never happened", "pvc-pending", {}, true},
    {"evicted.open", "Read the kubelet's eviction record", "evicted", {"pod", "eviction"}, false},
    {"evicted.disk", "Evicted over local disk", "evicted", {}, true},
    {"evicted.memory", "Evicted over node memory", "evicted", {}, true},
    {"evicted.other", "Evicted under some other pressure", "evicted", {}, true},
    {"evicted.cleanup", "Explain the leftover record", "evicted", {"owner"}, true},
    {"term.open", "Find what is holding the deletion", "stuck-terminating", {"pod", "termination"}, false},
    {"term.finalizers", "A finalizer nobody is clearing", "stuck-terminating", {}, true},
    {"term.deadnode", "Its kubelet can't confirm the kill", "stuck-terminating", {"owner"}, true},
    {"term.nodeunreadable", "Check the node this pod is bound to", "stuck-terminating", {}, true},
    {"term.grace", "Still inside graceful shutdown", "stuck-terminating", {}, true},
    {"rollout.open", "Read the rollout's progress", "rollout-stuck", {"workload"}, false},
    {"rollout.blockedpods", "Name the pods holding it back", "rollout-stuck", {"newreplicaset"}, true},
    {"rollout.quota", "Check whether pods can even be created", "rollout-stuck", {}, true},
    {"rollout.close", "Offer the escape hatch", "rollout-stuck", {}, true},
    {"rollout.ordered", "Ordered rollouts stop at the first bad pod", "rollout-stuck", {}, true},
    {"job.open", "Read the job's own verdict", "job-failed", {"job"}, false},
    {"job.deadline", "It ran out of time rather than attempts", "job-failed", {}, true},
    {"job.backoff", "It used up its retries", "job-failed", {}, true},
    {"job.exits", "What its pods exited with", "job-failed", {}, true},
    {"cron.suspended", "Switched off, not broken", "cronjob-suspended", {"cronjob"}, false},
    {"hpa.open", "Read the autoscaler", "hpa-broken", {"hpa"}, false},
    {"hpa.maxed", "Pinned at the ceiling", "hpa-broken", {}, true},
    {"hpa.blind", "It cannot read its metrics", "hpa-broken", {}, true},
    {"node.open", "Read the node's conditions", "node-notready", {"node"}, false},
    {"node.silent", "The kubelet stopped reporting", "node-notready", {}, true},
    {"node.notready", "The kubelet says it can't take pods", "node-notready", {}, true},
    {"node.pressure", "Resource pressure on the node", "node-notready", {}, true},
    {"svc.open", "Compare the selector against real pods", "no-endpoints", {"service"}, false},
    {"svc.selectorless", "It has no selector at all", "no-endpoints", {}, true},
    {"svc.nomatch", "The selector matches nothing", "no-endpoints", {}, true},
    {"svc.unready", "Backends exist but none is Ready", "no-endpoints", {}, true},
    {"svc.targetport", "Check the port the service aims at", "no-endpoints", {}, true},
    {"svc.pods", "List what the selector does match", "no-endpoints", {}, true},
    {"svc.healthy", "Endpoints are back", "no-endpoints", {}, true},
    {"crash.fsgroup", "Work out whose permission was denied", "crashloop", {"spec", "logs"}, true},
    {"pending.hostport", "A hostPort can only be taken once per node", "pending", {}, true},
    {"pending.karpenter", "Ask whether the autoscaler declined to help", "pending", {"autoscaler"}, true},
    {"pending.mixed", "Read the numbers in the scheduler's message", "pending", {}, true},
    {"pull.transport", "The pull broke in transit, not at the registry", "image-pull", {"pullscope"}, true},
    {"config.notregistered", "Check whether the kubelet has registered the object", "config-error", {"mount"}, true},
    {"node.draining", "Check whether a drain is stuck on this node", "node-notready", {"nodeevents"}, true},
    {"node.cnisg", "Check whether pod networking can reconcile", "node-notready", {"nodeevents"}, true},
    {"events.open", "Read the warning events about this object", "warning-events", {"objevents"}, false},
    {"probe.notready", "Say why readiness matters here", "probe-failing", {"pod", "objevents"}, false},
    {"events.probefail", "Work out which probe is failing", "warning-events", {}, true},
    {"events.others", "Note the other warnings on the same object", "warning-events", {}, true},
    {"cert.open", "Read the certificate", "cert-expiring", {"cert"}, false},
    {"cert.renewed", "Check it is still expiring", "cert-expiring", {}, true},
    {"cert.managed", "cert-manager owns it — renewal is failing", "cert-expiring", {}, true},
    {"cert.manual", "Nobody automates this cert", "cert-expiring", {}, true},
    {"quota.open", "Check the denial is still standing", "quota-denied", {"quota"}, false},
    {"quota.exceeded", "Name the exhausted quota", "quota-denied", {}, true},
    {"quota.unparsed", "Quote the denial", "quota-denied", {}, true},
    {"pdb.open", "Read the budget", "pdb-blocked", {"pdb"}, false},
    {"pdb.belowbudget", "The workload cannot satisfy its own budget", "pdb-blocked", {}, true},
    {"pdb.zeroheadroom", "The budget leaves no room by construction", "pdb-blocked", {}, true},
    {"pdb.headroom", "Check it still blocks evictions", "pdb-blocked", {}, true},
};

// The family lists in run order, as the engine's own description gives them (its probe table is
// the one above, word for word).
struct Family {
  std::string name;
  std::size_t count;
  std::vector<std::string> ids;
};

const std::vector<Family> kFamilies = {
    {"Recovery checks", 11, {"recovered.pvc", "recovered.cronjob", "recovered.node", "recovered.pod", "recovered.probe", "recovered.pull", "recovered.pending", "recovered.config", "recovered.job", "recovered.hpa", "recovered.rollout"}},
    {"Crash loop", 11, {"crash.open", "crash.init", "crash.scripted", "crash.oom", "crash.exit0", "crash.exit127", "crash.exit137", "crash.config", "crash.logs", "crash.headline", "crash.owner"}},
    {"Image pull and configuration error", 12, {"pull.read", "pull.auth", "pull.notfound", "pull.ratelimit", "pull.network", "pull.unclassified", "pull.owner", "config.open", "config.missing", "config.unreadable", "config.clean", "config.owner"}},
    {"Scheduling", 23, {"pending.open", "pending.unschedulable", "pending.scheduled", "pending.unplaced", "pending.pvc", "pvc.open", "pvc.noclass", "pvc.nodefault", "pvc.classesunreadable", "pvc.provisioner", "pvc.wffc.idle", "pvc.wffc.stalled", "pvc.immediate", "evicted.open", "evicted.disk", "evicted.memory", "evicted.other", "evicted.cleanup", "term.open", "term.finalizers", "term.deadnode", "term.nodeunreadable", "term.grace"}},
    {"Workloads", 24, {"rollout.open", "rollout.blockedpods", "rollout.quota", "rollout.close", "rollout.ordered", "job.open", "job.deadline", "job.backoff", "job.exits", "cron.suspended", "hpa.open", "hpa.maxed", "hpa.blind", "node.open", "node.silent", "node.notready", "node.pressure", "svc.open", "svc.selectorless", "svc.nomatch", "svc.unready", "svc.targetport", "svc.pods", "svc.healthy"}},
    {"Platform-specific", 8, {"crash.fsgroup", "pending.hostport", "pending.karpenter", "pending.mixed", "pull.transport", "config.notregistered", "node.draining", "node.cnisg"}},
    {"Warning events and readiness", 4, {"events.open", "probe.notready", "events.probefail", "events.others"}},
    {"Certificates", 4, {"cert.open", "cert.renewed", "cert.managed", "cert.manual"}},
    {"Quota", 3, {"quota.open", "quota.exceeded", "quota.unparsed"}},
    {"Disruption budgets", 4, {"pdb.open", "pdb.belowbudget", "pdb.zeroheadroom", "pdb.headroom"}},
};

TEST(CatalogTest, ProbesAgreeWithTheTable) {
  const std::vector<Probe>& probes = probeCatalog();
  ASSERT_EQ(probes.size(), 29u);
  ASSERT_EQ(kProbeTable.size(), probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(kProbeTable[i].id);
    EXPECT_EQ(probes[i].ID, kProbeTable[i].id);
    EXPECT_EQ(TierName(probes[i].Tier), kProbeTable[i].tier);
    EXPECT_EQ(probes[i].Calls, kProbeTable[i].calls);
    EXPECT_EQ(probes[i].Why, kProbeTable[i].why);
    EXPECT_TRUE(probes[i].Run != nullptr);
  }
}

TEST(CatalogTest, StepsAgreeWithBothDescriptions) {
  const std::vector<Step>& steps = stepCatalog();
  ASSERT_EQ(steps.size(), 104u);
  ASSERT_EQ(kStepTable.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(kStepTable[i].id);
    EXPECT_EQ(steps[i].ID, kStepTable[i].id);
    EXPECT_EQ(steps[i].Title, kStepTable[i].title);
    EXPECT_EQ(steps[i].Cat, kStepTable[i].cat);
    EXPECT_EQ(steps[i].Needs, kStepTable[i].needs);
    EXPECT_EQ(steps[i].When != nullptr, kStepTable[i].gated);
    EXPECT_TRUE(steps[i].Run != nullptr);
  }
  std::vector<std::string> listed;
  for (const Family& f : kFamilies) {
    EXPECT_EQ(f.ids.size(), f.count) << f.name;
    listed.insert(listed.end(), f.ids.begin(), f.ids.end());
  }
  std::vector<std::string> built;
  for (const Step& s : steps) built.push_back(s.ID);
  EXPECT_EQ(built, listed);
}

TEST(CatalogTest, Invariants) {
  const std::vector<Probe>& probes = probeCatalog();
  const std::vector<Step>& steps = stepCatalog();
  std::set<std::string> probe_ids, step_ids, needed;
  for (const Probe& p : probes) EXPECT_TRUE(probe_ids.insert(p.ID).second) << p.ID;
  for (const Step& s : steps) {
    EXPECT_TRUE(step_ids.insert(s.ID).second) << s.ID;
    for (const std::string& n : s.Needs) {
      EXPECT_EQ(probe_ids.count(n), 1u) << s.ID << " needs " << n;
      needed.insert(n);
    }
  }
  EXPECT_EQ(needed, probe_ids);

  std::set<std::string> network;
  for (const Probe& p : probes) {
    if (p.Tier == ProbeTier::kNetwork) network.insert(p.ID);
    if (p.Tier == ProbeTier::kCache) {
      EXPECT_EQ(p.Calls, 0) << p.ID;
    }
  }
  EXPECT_EQ(network, (std::set<std::string>{"logs", "usage"}));

  std::map<std::string, int> per_cat, entries;
  std::map<std::string, std::string> entry_of;
  for (const Step& s : steps) {
    ++per_cat[s.Cat];
    if (!s.When) {
      ++entries[s.Cat];
      entry_of[s.Cat] = s.ID;
    }
  }
  EXPECT_EQ(per_cat, (std::map<std::string, int>{
                         {"crashloop", 13}, {"pvc-pending", 9}, {"image-pull", 9}, {"pending", 9},
                         {"node-notready", 7}, {"config-error", 7}, {"no-endpoints", 7},
                         {"rollout-stuck", 6}, {"job-failed", 5}, {"evicted", 5},
                         {"stuck-terminating", 5}, {"hpa-broken", 4}, {"cert-expiring", 4},
                         {"pdb-blocked", 4}, {"warning-events", 3}, {"quota-denied", 3},
                         {"cronjob-suspended", 2}, {"probe-failing", 2}}));
  for (const auto& [cat, n] : entries) EXPECT_EQ(n, 1) << cat;
  EXPECT_EQ(entries.size(), per_cat.size());
  EXPECT_EQ(entry_of, (std::map<std::string, std::string>{
                          {"crashloop", "crash.open"}, {"pvc-pending", "pvc.open"},
                          {"image-pull", "pull.read"}, {"pending", "pending.open"},
                          {"node-notready", "node.open"}, {"config-error", "config.open"},
                          {"no-endpoints", "svc.open"}, {"rollout-stuck", "rollout.open"},
                          {"job-failed", "job.open"}, {"evicted", "evicted.open"},
                          {"stuck-terminating", "term.open"}, {"hpa-broken", "hpa.open"},
                          {"cert-expiring", "cert.open"}, {"pdb-blocked", "pdb.open"},
                          {"warning-events", "events.open"}, {"quota-denied", "quota.open"},
                          {"cronjob-suspended", "cron.suspended"},
                          {"probe-failing", "probe.notready"}}));

  // Every aliased category reaches a runbook.
  for (const char* cat : {"oom", "restart-spike", "degraded", "hpa-maxed", "node-pressure"}) {
    EXPECT_EQ(per_cat.count(canonicalCat(cat)), 1u) << cat;
  }
}

TEST(CatalogTest, ACrashLoopRunsItsRecoveryCheckFirstAndThePlatformStepLast) {
  std::vector<std::string> order;
  for (const Step& s : stepCatalog()) {
    if (s.Cat == "crashloop") order.push_back(s.ID);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("recovered.pod", "crash.open", "crash.init",
                                            "crash.scripted", "crash.oom", "crash.exit0",
                                            "crash.exit127", "crash.exit137", "crash.config",
                                            "crash.logs", "crash.headline", "crash.owner",
                                            "crash.fsgroup"));
  EXPECT_EQ(stepCatalog()[81].ID, "crash.fsgroup");
}

TEST(CatalogTest, KindResources) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Pod", "pods"}, {"Deployment", "deployments"}, {"StatefulSet", "statefulsets"},
      {"DaemonSet", "daemonsets"}, {"ReplicaSet", "replicasets"}, {"Job", "jobs"},
      {"CronJob", "cronjobs"}, {"Service", "services"}, {"Ingress", "ingresses"},
      {"Node", "nodes"}, {"PersistentVolumeClaim", "pvcs"}, {"HorizontalPodAutoscaler", "hpas"}};
  for (const auto& [kind, id] : cases) EXPECT_EQ(kindResource(kind), id) << kind;
  EXPECT_EQ(kindResource("ConfigMap"), std::nullopt);
  EXPECT_EQ(kindResource("pod"), std::nullopt);
}

}  // namespace
}  // namespace torvane::runbook
