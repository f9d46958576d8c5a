// The pending-pod, volume-claim, eviction and stuck-termination runbooks, and the pending-pod
// platform steps.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

constexpr std::string_view kNodes = R"(
kind: Node
metadata: {name: n1}
---
kind: Node
metadata: {name: n2}
---
kind: Node
metadata: {name: n3}
)";

// The pending pod shop/web-1 with the scheduler's message; `extra` adds lines under the pod.
std::string PendingPod(std::string_view message, std::string_view more = "",
                       std::string_view node = "", std::string_view statuses = "") {
  return fmt::format(R"(
kind: Pod
metadata: {{name: web-1, namespace: shop}}
spec:
  nodeName: "{}"
  containers: [{{name: app}}]
status:
  phase: Pending
  conditions: [{{type: PodScheduled, status: "False", message: "{}"}}]
{}
{}
---
{}
)",
                     node, message, statuses, more, kNodes);
}

const engine::TriageItem kPendingItem = Item("pending", "Pod", "shop", "web-1");

TEST(PendingTest, TheClusterIsOutOfCPU) {
  const std::string message =
      "0/3 nodes are available: 3 Insufficient cpu. preemption: 0/3 nodes are available.";
  const engine::Report r = Diagnose(FixtureView(PendingPod(message)), kPendingItem);
  EXPECT_EQ(Summary(r),
            "headline: Unschedulable: " + message + "\n" +
                "finding crit: Cluster is out of the requested resource [" + message + "]\n" +
                "cmd: kubectl -n shop describe pod web-1\n"
                "cmd: kubectl get nodes -o wide\n"
                "cmd: kubectl top nodes\n"
                "fix: Re-run triage from the current board — this incident may have resolved or "
                "moved.\n"
                "fix: If it recurs, watch it live: `kubectl -n shop get pod web-1 -w`\n"
                "ref: pods Pod shop/web-1 (the pending pod)\n"
                "trace probe pod: read the pod's spec and status\n"
                "trace step recovered.pending: Check the pod is still pending — nothing found\n"
                "trace probe sched: read the scheduler's own verdict\n"
                "trace step pending.open: Read why the scheduler passed\n"
                "trace step pending.unschedulable: The scheduler could not place it\n"
                "trace probe volumes: check the claims this pod mounts have bound\n"
                "trace step pending.pvc: Check the volumes it mounts — nothing found\n"
                "trace probe autoscaler: check whether the autoscaler refused to provision\n"
                "trace step pending.karpenter: Ask whether the autoscaler declined to help — "
                "nothing found\n");
  EXPECT_EQ(r.Findings[0].Detail,
            "The scheduler can't fit this pod's requests on any of the 3 node(s). Lower the "
            "requests, or add capacity.");
}

TEST(PendingTest, EachReasonInTheSchedulersMessage) {
  struct Case {
    std::string message;
    std::vector<std::string> titles;
    std::size_t fixes;  // advice lines of the report
  };
  const std::vector<Case> cases = {
      {"0/3 nodes are available: 1 Insufficient memory, 2 node(s) had untolerated taint "
       "{dedicated: gpu}.",
       {"Cluster is out of the requested resource", "Blocked by node taints",
        "Most nodes were excluded before capacity was even considered"},
       2},
      {"0/3 nodes are available: 3 node(s) had volume node affinity conflict.",
       {"Blocked by (anti)affinity or nodeSelector", "Its volume is pinned to a different zone/node"},
       2},
      {"0/3 nodes are available: 3 node(s) were unschedulable.", {}, 2},
      {"0/3 nodes are available: 1 node(s) didn't have free ports for the requested pod ports, 2 "
       "Insufficient cpu.",
       {"Cluster is out of the requested resource", "Blocked by a hostPort that is already taken"},
       3},
      {"0/5 nodes are available: 3 node(s) didn't match Pod's node affinity/selector, 2 "
       "Insufficient memory.",
       {"Cluster is out of the requested resource", "Blocked by (anti)affinity or nodeSelector",
        "Most nodes were excluded before capacity was even considered"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const engine::Report r = Diagnose(FixtureView(PendingPod(c.message)), kPendingItem);
    EXPECT_EQ(r.Headline, "Unschedulable: " + c.message);
    std::vector<std::string> titles;
    for (const engine::Finding& f : r.Findings) {
      if (f.Title != "The state this alert was raised on is not observable any more") {
        titles.push_back(f.Title);
        EXPECT_EQ(f.Evidence, std::vector<std::string>{c.message}) << f.Title;
      }
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(r.Steps.size(), c.fixes);
  }
}

TEST(PendingTest, ScheduledButWaitingOnTheKubelet) {
  struct Case {
    std::string reason, message;
    std::string headline, title, sev;
  };
  const std::string long_message(500, 'm');
  const std::vector<Case> cases = {
      {"", "", "Pending but scheduled — likely waiting on volumes or images", "", ""},
      {"ErrImagePull", long_message, "Scheduled, but the image will not pull",
       "The image is the reason it is Pending", "crit"},
      {"ContainerCreating", "",
       "Scheduled — the kubelet is still setting the container up (ContainerCreating)",
       "Waiting on the kubelet, not the scheduler", "info"},
      {"CreateContainerConfigError", "secret \\\"x\\\" not found",
       "Scheduled, but the container cannot be configured (CreateContainerConfigError)",
       "A referenced ConfigMap, Secret or key does not resolve", "crit"},
      {"RunContainerError", "boom", "Scheduled, but the container is not starting (RunContainerError)",
       "The kubelet is holding the container in RunContainerError", "warn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string statuses =
        c.reason.empty()
            ? std::string("  containerStatuses: [{name: app}]")
            : fmt::format("  containerStatuses: [{{name: app, state: {{waiting: {{reason: {}, "
                          "message: \"{}\"}}}}}}]",
                          c.reason, c.message);
    std::string yaml = fmt::format(R"(
kind: Pod
metadata: {{name: web-1, namespace: shop}}
spec: {{nodeName: n1, containers: [{{name: app}}]}}
status:
  phase: Pending
  conditions: [{{type: PodScheduled, status: "True"}}]
{}
)",
                                   statuses);
    const engine::Report r = Diagnose(FixtureView(yaml), kPendingItem);
    EXPECT_EQ(r.Headline, c.headline);
    if (c.title.empty()) continue;
    const engine::Finding& f = FindingTitled(r, c.title);
    EXPECT_EQ(f.Sev, c.sev);
    if (c.reason == "ErrImagePull") {
      EXPECT_EQ(f.Evidence, std::vector<std::string>{std::string(240, 'm') + "…"});
    }
  }
}

TEST(PendingTest, NoNodeAndNoVerdict) {
  const engine::Report r = Diagnose(FixtureView(PendingPod("")), kPendingItem);
  EXPECT_EQ(r.Headline, "Pending and not placed yet — the scheduler has not recorded a verdict");
  EXPECT_EQ(FindingTitled(r, "No node assigned, and no reason given").Evidence,
            std::vector<std::string>{"spec.nodeName: (empty)"});
  EXPECT_EQ(r.Steps[1],
            "Check what the scheduler said, if anything: `kubectl -n shop describe pod web-1` — the "
            "Events section is where a rejection would appear.");
}

TEST(PendingTest, ClaimsThePodWaitsOn) {
  std::string yaml = R"(
kind: Pod
metadata: {name: web-1, namespace: shop}
spec:
  containers: [{name: app}]
  volumes:
)";
  std::string claims;
  for (int i = 1; i <= 5; ++i) {
    yaml += fmt::format("  - {{name: v{0}, persistentVolumeClaim: {{claimName: data-{0}}}}}\n", i);
    claims += fmt::format("---\nkind: PersistentVolumeClaim\nmetadata: {{name: data-{}, namespace: "
                          "shop}}\nstatus: {{phase: Pending}}\n",
                          i);
  }
  yaml += "  - {name: v6, persistentVolumeClaim: {claimName: bound}}\nstatus: {phase: Pending}\n";
  claims += "---\nkind: PersistentVolumeClaim\nmetadata: {name: bound, namespace: shop}\nstatus: "
            "{phase: Bound}\n";
  const engine::Report r = Diagnose(FixtureView(yaml + claims), kPendingItem);
  EXPECT_TRUE(HasFinding(r, "Blocked by pending PVC \"data-3\""));
  EXPECT_FALSE(HasFinding(r, "Blocked by pending PVC \"data-4\""));
  EXPECT_EQ(FindingTitled(r, "2 more claim(s) this pod mounts are also pending").Evidence,
            std::vector<std::string>{"pending claims: 5 · shown: 3"});
  EXPECT_EQ(r.Refs.size(), 4u);  // the pod and three claims
  EXPECT_EQ(r.Refs[1], (engine::Ref{"pvcs", "PersistentVolumeClaim", "shop", "data-1",
                                    "the claim blocking this pod"}));
}

TEST(PendingTest, AnAutoscalerThatDeclines) {
  auto event = [](std::string_view source, std::string_view message) {
    return fmt::format(R"(---
kind: Event
metadata: {{namespace: shop}}
involvedObject: {{kind: Pod, name: web-1, namespace: shop}}
reason: FailedScheduling
source: {{component: "{}"}}
message: "{}"
)",
                       source, message);
  };
  const std::string msg = "0/3 nodes are available: 3 node(s) didn't match node selector.";
  engine::Report r = Diagnose(
      FixtureView(PendingPod(msg, event("karpenter",
                                        "label kubernetes.io/hostname is RESTRICTED; not "
                                        "provisioning"))),
      kPendingItem);
  EXPECT_EQ(FindingTitled(r, "Karpenter won't provision a node for a restricted label").Evidence,
            std::vector<std::string>{"label kubernetes.io/hostname is RESTRICTED; not provisioning"});
  EXPECT_EQ(r.Headline, "Unschedulable: " + msg);

  r = Diagnose(FixtureView(PendingPod(msg, event("cluster-autoscaler", "pod didn't trigger scale-up"))),
               kPendingItem);
  EXPECT_TRUE(HasFinding(r, "The cluster autoscaler declined to add a node"));

  for (std::string_view source : {"default-scheduler", ""}) {
    r = Diagnose(FixtureView(PendingPod(msg, event(source, "restricted"))), kPendingItem);
    EXPECT_FALSE(HasFinding(r, "Karpenter won't provision a node for a restricted label")) << source;
  }
}

TEST(PendingTest, RecoveredOrGone) {
  const engine::Report gone = Diagnose(FixtureView(), kPendingItem);
  EXPECT_EQ(gone.Headline, "Pod no longer exists");

  const engine::Report running = Diagnose(FixtureView(R"(
kind: Pod
metadata: {name: web-1, namespace: shop}
status:
  phase: Running
  containerStatuses: [{name: app, ready: true, state: {running: {}}}]
)"),
                                          kPendingItem);
  EXPECT_EQ(running.Headline, "This pod has recovered — It was scheduled and is running now");
}

// ---------------------------------------------------------------------------------------------
// Volume claims.

std::string Claim(std::string_view class_line, std::int64_t age_seconds, std::string_view phase = "Pending") {
  return fmt::format(R"(
kind: PersistentVolumeClaim
metadata: {{name: data, namespace: shop, creationTimestamp: "{}"}}
spec: {{{}}}
status: {{phase: {}}}
)",
                     Ago(age_seconds), class_line, phase);
}

std::string Class(std::string_view name, std::string_view mode, bool is_default = false) {
  return fmt::format(R"(---
kind: StorageClass
metadata: {{name: {}, annotations: {{storageclass.kubernetes.io/is-default-class: "{}"}}}}
provisioner: ebs.csi.aws.com
volumeBindingMode: {}
)",
                     name, is_default ? "true" : "false", mode);
}

std::string Consumer(std::string_view name) {
  return fmt::format(R"(---
kind: Pod
metadata: {{name: {}, namespace: shop}}
spec: {{volumes: [{{name: d, persistentVolumeClaim: {{claimName: data}}}}]}}
)",
                     name);
}

const engine::TriageItem kClaimItem = Item("pvc-pending", "PersistentVolumeClaim", "shop", "data");

TEST(VolumeClaimTest, WaitingForItsFirstConsumer) {
  const FixtureView view(Claim("storageClassName: standard", 600) +
                         Class("standard", "WaitForFirstConsumer"));
  const engine::Report r = Diagnose(view, kClaimItem);
  EXPECT_EQ(Summary(r),
            "headline: Pending is expected: \"standard\" binds on first consumer and no pod mounts "
            "this claim yet\n"
            "finding ok: WaitForFirstConsumer, no consumer [storageClass standard · provisioner "
            "ebs.csi.aws.com]\n"
            "cmd: kubectl -n shop describe pvc data\n"
            "cmd: kubectl get storageclass\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n shop get persistentvolumeclaim data -w`\n"
            "trace probe pvc: walk the claim's binding chain: class, provisioner, consumers\n"
            "trace step recovered.pvc: Check the claim is still pending — nothing found\n"
            "trace step pvc.open: Walk the binding chain\n"
            "trace step pvc.wffc.idle: Waiting for a consumer, as designed\n");
}

TEST(VolumeClaimTest, EachLinkOfTheBindingChain) {
  struct Case {
    std::string name, yaml;
    std::string headline, title, sev;
    std::vector<std::string> evidence;
  };
  const std::vector<Case> cases = {
      {"forgotten", Claim("storageClassName: standard", 45 * 60) + Class("standard", "WaitForFirstConsumer"),
       "Nothing has asked for this volume in 45m — the claim looks forgotten",
       "No consumer has ever appeared", "warn",
       {"storageClass standard · provisioner ebs.csi.aws.com · claim age 45m"}},
      {"a consumer is waiting",
       Claim("", 60) + Class("standard", "WaitForFirstConsumer", true) + Consumer("web-1") +
           Consumer("api-0"),
       "A pod is waiting on this claim but it still won't bind (2 consumer(s))",
       "Consumer exists, binding stalled", "crit", {"consumer: api-0"}},
      {"immediate binding", Claim("storageClassName: fast", 60) + Class("fast", "Immediate"),
       "Immediate-binding class \"fast\" has not provisioned — the provisioner looks stuck",
       "Provisioner not acting", "warn", {"provisioner: ebs.csi.aws.com"}},
      {"no class and no default", Claim("storageClassName: \"\"", 60) + Class("fast", "Immediate"),
       "No StorageClass requested and the cluster has no default — nothing can bind this claim",
       "No default StorageClass", "crit", {}},
      {"the provisioner fails",
       Claim("storageClassName: fast", 60) + Class("fast", "Immediate") + R"(---
kind: Event
metadata: {namespace: shop}
involvedObject: {kind: PersistentVolumeClaim, name: data, namespace: shop}
reason: ProvisioningFailed
message: "failed to provision volume: AccessDenied"
)",
       "Volume provisioning is failing", "Provisioner error", "crit",
       {"failed to provision volume: AccessDenied"}},
      {"a 'not found' provisioning failure is not the provisioner's",
       Claim("storageClassName: fast", 60) + Class("fast", "Immediate") + R"(---
kind: Event
metadata: {namespace: shop}
involvedObject: {kind: PersistentVolumeClaim, name: data, namespace: shop}
reason: ProvisioningFailed
message: "storageclass.storage.k8s.io \"old\" not found"
)",
       "Immediate-binding class \"fast\" has not provisioned — the provisioner looks stuck",
       "Provisioner not acting", "warn", {"provisioner: ebs.csi.aws.com"}},
      {"bound since triage", Claim("storageClassName: fast, volumeName: pv-1", 60, "Bound"),
       "This claim has bound — nothing is waiting on it now", "Recovered: the volume was provisioned",
       "ok", {"status.phase: Bound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Report r = Diagnose(FixtureView(c.yaml), kClaimItem);
    EXPECT_EQ(r.Headline, c.headline);
    const engine::Finding& f = FindingTitled(r, c.title);
    EXPECT_EQ(f.Sev, c.sev);
    EXPECT_EQ(f.Evidence, c.evidence);
  }
  const engine::Report stalled = Diagnose(FixtureView(cases[1].yaml), kClaimItem);
  EXPECT_THAT(stalled.Commands, ::testing::Contains("kubectl -n shop describe pod api-0"));
  EXPECT_EQ(stalled.Refs, (std::vector<engine::Ref>{
                              {"pods", "Pod", "shop", "api-0", "waiting on the volume"},
                              {"pvcs", "PersistentVolumeClaim", "shop", "data", "the stuck claim"}}));
  const engine::Report bound = Diagnose(FixtureView(cases.back().yaml), kClaimItem);
  EXPECT_EQ(bound.Findings[0].Detail,
            "The claim is Bound to pv-1. Whatever was blocking it resolved; if a pod was waiting on "
            "the volume it will have started by itself.");
}

TEST(VolumeClaimTest, AClassThatIsNotInstalled) {
  std::string classes;
  for (const char* name : {"e", "b", "d", "a", "c"}) classes += Class(name, "Immediate");
  engine::Report r = Diagnose(FixtureView(Claim("storageClassName: fast", 60) + classes), kClaimItem);
  EXPECT_EQ(r.Headline, "StorageClass \"fast\" is not installed — this claim will pend forever");
  EXPECT_EQ(FindingTitled(r, "Referenced StorageClass does not exist").Detail,
            "The claim asks for \"fast\" but the cluster has 5 class(es). Install the provisioner "
            "that provides it, or point the claim at an existing class.");
  EXPECT_TRUE(HasFinding(r, "Available: a") && HasFinding(r, "Available: c"));
  EXPECT_FALSE(HasFinding(r, "Available: d"));
  EXPECT_EQ(FindingTitled(r, "2 more StorageClass(es) exist in this cluster").Evidence,
            std::vector<std::string>{"storage classes: 5 · shown: 3"});
  EXPECT_EQ(r.Steps[1], "Or install the provisioner that provides \"fast\"; the claim binds once the "
                        "class appears.");
  EXPECT_EQ(r.Refs.back().Note, "the stuck claim");

  r = Diagnose(FixtureView(Claim("storageClassName: fast", 60)), kClaimItem);
  EXPECT_EQ(FindingTitled(r, "Referenced StorageClass does not exist").Detail,
            "The claim asks for \"fast\" but the cluster has 0 class(es). Install the provisioner "
            "that provides it, or point the claim at an existing class.");
  EXPECT_EQ(r.Findings.size(), 1u);
}

TEST(VolumeClaimTest, StorageClassesThatCannotBeListed) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named);
    FixtureView view(Claim(named ? "storageClassName: fast" : "", 60));
    view.storage_classes_known = false;
    const engine::Report r = Diagnose(view, kClaimItem);
    EXPECT_EQ(r.Headline,
              "Cannot tell why this claim is pending — the StorageClass list is unreadable from here");
    const engine::Finding& f = FindingTitled(r, "StorageClasses could not be listed");
    EXPECT_EQ(f.Sev, "info");
    EXPECT_EQ(f.Evidence, std::vector<std::string>{named ? "spec.storageClassName: fast"
                                                         : "spec.storageClassName: (none — the "
                                                           "cluster default applies)"});
    EXPECT_EQ(f.Detail.rfind(named ? "The daemon could not list" : "The claim names no StorageClass", 0),
              0u);
    EXPECT_EQ(r.Refs.back().Note, "the pending claim");
  }
}

TEST(VolumeClaimTest, TheProbesAgeAndConsumerFacts) {
  EXPECT_EQ(ProbeFacts(FixtureView(Claim("", 29 * 60) + Class("std", "WaitForFirstConsumer", true)),
                       kClaimItem, "pvc"),
            "pvc.age=\"29m\"\n"
            "pvc.available=\"std\"\n"
            "pvc.availableTotal=1\n"
            "pvc.class=\"std\"\n"
            "pvc.consumers=0\n"
            "pvc.exists=true\n"
            "pvc.phase=\"Pending\"\n"
            "pvc.provisioner=\"ebs.csi.aws.com\"\n"
            "pvc.volume=\"\"\n"
            "pvc.wffc=true\n");
  EXPECT_THAT(ProbeFacts(FixtureView(Claim("", 31 * 60) + Class("std", "Immediate", true)),
                         kClaimItem, "pvc"),
              ::testing::HasSubstr("pvc.forgotten=true\n"));
  EXPECT_EQ(ProbeFacts(FixtureView(), kClaimItem, "pvc"), "error: claim shop/data no longer exists");
  const engine::Report gone = Diagnose(FixtureView(), kClaimItem);
  EXPECT_EQ(gone.Headline, "The claim no longer exists");
}

// ---------------------------------------------------------------------------------------------
// Evictions.

std::string EvictedPod(std::string_view message, std::string_view resources = "{}",
                       std::string_view node = "n1") {
  return fmt::format(R"(
kind: Pod
metadata: {{name: web-1, namespace: shop, ownerReferences: [{{kind: ReplicaSet, name: web-5d8f}}]}}
spec:
  nodeName: "{}"
  initContainers: [{{name: init}}]
  containers: [{{name: app, resources: {}}}]
status: {{phase: Failed, reason: Evicted, message: "{}"}}
---
kind: ReplicaSet
metadata: {{name: web-5d8f, namespace: shop, ownerReferences: [{{kind: Deployment, name: web}}]}}
)",
                     node, resources, message);
}

const engine::TriageItem kEvictedItem = Item("evicted", "Pod", "shop", "web-1");

TEST(EvictionTest, ABestEffortPodSacrificedForMemory) {
  const std::string message = "The node was low on resource: memory. Container app was using 1Gi.";
  const engine::Report r = Diagnose(FixtureView(EvictedPod(message)), kEvictedItem);
  EXPECT_EQ(Summary(r),
            "headline: Evicted: the node ran out of memory and this pod was sacrificed\n"
            "finding crit: BestEffort QoS — first against the wall [" + message + "]\n" +
                "finding info: Evicted pods are corpses\n"
                "cmd: kubectl -n shop describe pod web-1\n"
                "cmd: kubectl -n shop delete pods --field-selector=status.phase=Failed\n"
                "fix: Set `resources.requests.memory` (and cpu) so the pod stops being BestEffort "
                "— eviction order is BestEffort → Burstable-over-request → Guaranteed last.\n"
                "fix: Check the node's other tenants: one unbounded pod (no limits) can starve "
                "every neighbor.\n"
                "ref: pods Pod shop/web-1 (the evicted pod)\n"
                "ref: deployments Deployment shop/web (the workload that replaced it)\n"
                "ref: nodes Node /n1 (the node that evicted it)\n"
                "trace probe pod: read the pod's spec and status\n"
                "trace probe eviction: read why the kubelet chose this pod\n"
                "trace step evicted.open: Read the kubelet's eviction record\n"
                "trace step evicted.memory: Evicted over node memory\n"
                "trace probe owner: find the workload that keeps recreating this pod\n"
                "trace step evicted.cleanup: Explain the leftover record\n");
}

TEST(EvictionTest, TheResourceThatRanOut) {
  struct Case {
    std::string message, resources, node;
    std::string headline, title, sev;
    std::size_t refs;
  };
  const std::vector<Case> cases = {
      {"low on memory", "{limits: {memory: 1Gi}}", "n1",
       "Evicted: the node ran out of memory and this pod was sacrificed",
       "Node memory pressure eviction", "crit", 3},
      {"Pod ephemeral local storage usage exceeds the total limit of containers 1Gi; node memory "
       "also low",
       "{}", "n1", "Evicted: the pod blew through its ephemeral-storage",
       "Local disk usage exceeded the limit", "crit", 3},
      {"", "{}", "", "Evicted by the kubelet under node pressure", "Node-pressure eviction", "warn",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const engine::Report r =
        Diagnose(FixtureView(EvictedPod(c.message, c.resources, c.node)), kEvictedItem);
    EXPECT_EQ(r.Headline, c.headline);
    const engine::Finding& f = FindingTitled(r, c.title);
    EXPECT_EQ(f.Sev, c.sev);
    EXPECT_EQ(f.Evidence, c.message.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.message});
    EXPECT_EQ(r.Refs.size(), c.refs);
  }
  const engine::Report gone = Diagnose(FixtureView(), kEvictedItem);
  EXPECT_EQ(gone.Headline, "Evicted pod is already gone — only the cleanup remains");
  EXPECT_THAT(gone.Commands,
              ElementsAre("kubectl -n shop delete pods --field-selector=status.phase=Failed"));
}

// ---------------------------------------------------------------------------------------------
// Stuck termination.

std::string Terminating(std::string_view extra_meta, std::string_view spec, std::string_view more = "") {
  return fmt::format(R"(
kind: Pod
metadata: {{name: db-0, namespace: shop, deletionTimestamp: "{}", {}}}
spec: {{{}}}
status: {{phase: Running}}
{}
)",
                     Ago(600), extra_meta, spec, more);
}

const engine::TriageItem kTermItem = Item("stuck-terminating", "Pod", "shop", "db-0");

TEST(TerminationTest, FinalizersOnAPodWhoseNodeIsGone) {
  const FixtureView view(Terminating(
      "finalizers: [a.io/x, b.io/y, c.io/z, d.io/w, e.io/v], ownerReferences: [{kind: StatefulSet, "
      "name: db}]",
      "nodeName: n9", "---" + std::string(kNodes)));
  const engine::Report r = Diagnose(view, kTermItem);
  EXPECT_EQ(Summary(r),
            "headline: Deletion requested but the pod won't go\n"
            "finding crit: Finalizers are holding the deletion [finalizers: a.io/x, b.io/y, c.io/z · "
            "2 more not shown]\n"
            "finding crit: Its node n9 is not in the cluster any more [spec.nodeName: n9 · no such "
            "Node in the cluster]\n"
            "cmd: kubectl -n shop get pod db-0 -o jsonpath='{.metadata.finalizers}'\n"
            "cmd: kubectl -n shop describe pod db-0\n"
            "fix: Identify the controller behind each finalizer and check it is running and healthy "
            "— that is the real fix.\n"
            "fix: Last resort, if the controller is permanently gone: `kubectl -n shop patch pod "
            "db-0 --type=merge -p '{\"metadata\":{\"finalizers\":null}}'` — this skips whatever "
            "cleanup the finalizer guaranteed.\n"
            "fix: If the node is coming back, wait — the kubelet reconciles and finishes the delete "
            "on reconnect.\n"
            "fix: If the node is gone for good: `kubectl -n shop delete pod db-0 --grace-period=0 "
            "--force`. CAUTION: this is a StatefulSet pod — force-deleting while the node might "
            "still be running it risks two instances with the same identity. Confirm the node is "
            "truly dead first.\n"
            "ref: pods Pod shop/db-0 (the stuck pod)\n"
            "ref: nodes Node /n9 (its node)\n"
            "trace probe pod: read the pod's spec and status\n"
            "trace probe termination: check for finalizers and a node that can still answer\n"
            "trace step term.open: Find what is holding the deletion\n"
            "trace step term.finalizers: A finalizer nobody is clearing\n"
            "trace probe owner: find the workload that keeps recreating this pod\n"
            "trace step term.deadnode: Its kubelet can't confirm the kill\n");
}

TEST(TerminationTest, WhatElseHoldsADeletion) {
  // A node without a Ready condition is not Ready.
  engine::Report r = Diagnose(FixtureView(Terminating("uid: x", "nodeName: n1", "---" + std::string(kNodes))),
                              kTermItem);
  EXPECT_TRUE(HasFinding(r, "Its node n1 is not Ready"));
  EXPECT_THAT(r.Steps.back(), ::testing::EndsWith("Safe for stateless workloads."));

  // Nodes that cannot be listed say nothing about the node; graceful shutdown is not blamed.
  FixtureView unknown(Terminating("uid: x", "nodeName: n9"));
  unknown.nodes_known = false;
  r = Diagnose(unknown, kTermItem);
  EXPECT_EQ(FindingTitled(r, "The node this pod is on could not be checked").Evidence,
            std::vector<std::string>{"spec.nodeName: n9 · Nodes could not be listed"});
  EXPECT_THAT(r.Commands, ::testing::Contains("kubectl get nodes"));
  EXPECT_FALSE(HasFinding(r, "Likely stuck in graceful shutdown"));

  // A Ready node and no finalizers: graceful shutdown, with the default grace period.
  const std::string ready_node = R"(---
kind: Node
metadata: {name: n1}
status: {conditions: [{type: Ready, status: "True"}]}
)";
  r = Diagnose(FixtureView(Terminating("uid: x", "nodeName: n1", ready_node)), kTermItem);
  EXPECT_EQ(FindingTitled(r, "Likely stuck in graceful shutdown").Detail,
            "terminationGracePeriodSeconds is 30 and the process may be ignoring SIGTERM (PID 1 "
            "shells often do). After the grace period the kubelet SIGKILLs — if even that isn't "
            "finishing, the container runtime on the node is wedged.");
  EXPECT_EQ(r.Findings.size(), 1u);

  // Never bound: no node link, no node facts.
  r = Diagnose(FixtureView(Terminating("uid: x", "terminationGracePeriodSeconds: 5")), kTermItem);
  EXPECT_EQ(r.Refs.size(), 1u);
  EXPECT_THAT(FindingTitled(r, "Likely stuck in graceful shutdown").Detail,
              ::testing::StartsWith("terminationGracePeriodSeconds is 5 "));

  r = Diagnose(FixtureView(), kTermItem);
  EXPECT_EQ(r.Headline, "The pod finished terminating");
  EXPECT_THAT(r.Commands, ::testing::IsEmpty());
}

}  // namespace
}  // namespace torvane::runbook
