// The pending-pod, volume-claim, eviction and stuck-termination runbooks.
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

// ---------------------------------------------------------------------------------------------
// Pending pods.

void pendingOpen(Case& c) {
  if (!c.Bool("pod.exists")) {
    c.Headline("Pod no longer exists");
    c.Done();
    return;
  }
  c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "the pending pod");
  c.Cmd({describeCmd("pod", c.Item.NS, c.Item.Name), "kubectl get nodes -o wide",
         "kubectl top nodes"});
  c.Learn("pending.opened", true);
}

void pendingUnschedulable(Case& c) {
  const std::string message = c.Str("sched.message");
  const std::string m = lower(message);
  c.Headline("Unschedulable: " + message);
  auto has = [&m](std::string_view needle) { return m.find(needle) != std::string::npos; };
  if (has("insufficient")) {
    c.Find("crit", "Cluster is out of the requested resource",
           fmt::format("The scheduler can't fit this pod's requests on any of the {} node(s). Lower "
                       "the requests, or add capacity.",
                       c.Int("sched.nodeCount")),
           {message});
  }
  if (has("taint") || has("toleration")) {
    c.Find("warn", "Blocked by node taints", "Add a matching toleration or target untainted nodes.",
           {message});
  }
  if (has("affinity") || has("selector")) {
    c.Find("warn", "Blocked by (anti)affinity or nodeSelector",
           "The constraints don't match any node's labels.", {message});
  }
  if (has("volume node affinity conflict")) {
    c.Find("crit", "Its volume is pinned to a different zone/node",
           "The PersistentVolume was provisioned with node affinity (typically one AZ). The pod can "
           "only run where its volume lives, and no such node is schedulable — common after zone "
           "scale-downs or nodeSelector edits.",
           {message});
    c.Fix({"Bring back capacity in the volume's zone (check the PV's nodeAffinity), or",
           "Recreate the claim so it provisions where the pod can run — with WaitForFirstConsumer "
           "classes, delete pod+PVC together and let it re-bind (DATA LOSS unless backed up)."});
  }
}

void pendingScheduled(Case& c) {
  const std::string reason = c.Str("container.waiting");
  const std::string message = c.Str("container.waiting.message");
  std::vector<std::string> evidence;
  if (!message.empty()) evidence.push_back(evidenceLine(message));
  if (reason.empty()) {
    c.Headline("Pending but scheduled — likely waiting on volumes or images");
    return;
  }
  if (reason == "ErrImagePull" || reason == "ImagePullBackOff") {
    c.Headline("Scheduled, but the image will not pull");
    c.Find("crit", "The image is the reason it is Pending",
           "The pod has a node; the kubelet cannot fetch its image, so the container is never "
           "created. The registry's own words are below.",
           std::move(evidence));
  } else if (reason == "ContainerCreating" || reason == "PodInitializing") {
    c.Headline(fmt::format("Scheduled — the kubelet is still setting the container up ({})", reason));
    c.Find("info", "Waiting on the kubelet, not the scheduler",
           "Mounting volumes and pulling the image happen after placement. If it stays here for "
           "minutes, the volume or the registry is the thing to look at.",
           std::move(evidence));
  } else if (reason == "CreateContainerError" || reason == "CreateContainerConfigError") {
    c.Headline(fmt::format("Scheduled, but the container cannot be configured ({})", reason));
    c.Find("crit", "A referenced ConfigMap, Secret or key does not resolve",
           "The kubelet will not create the container until every non-optional reference resolves. "
           "This does not recover on its own — the message below names what is missing.",
           std::move(evidence));
  } else {
    c.Headline(fmt::format("Scheduled, but the container is not starting ({})", reason));
    c.Find("warn", "The kubelet is holding the container in " + reason,
           "The pod has a node, so this is the kubelet's verdict rather than the scheduler's.",
           std::move(evidence));
  }
}

void pendingUnplaced(Case& c) {
  c.Headline("Pending and not placed yet — the scheduler has not recorded a verdict");
  c.Find("warn", "No node assigned, and no reason given",
         "The pod has no node, and its PodScheduled condition carries no message — so this is not a "
         "rejection anybody has explained. Either the attempt has not happened yet, or nothing is "
         "scheduling it: check that the scheduler is running, and that `spec.schedulerName` names "
         "one that exists.",
         {"spec.nodeName: (empty)"});
  c.Fix({"Check the control plane's scheduler is up: `kubectl -n kube-system get pods -l "
         "component=kube-scheduler`.",
         fmt::format("Check what the scheduler said, if anything: `kubectl -n {} describe pod {}` — "
                     "the Events section is where a rejection would appear.",
                     c.Item.NS, c.Item.Name),
         "If the pod sets a custom `spec.schedulerName`, confirm that scheduler is installed and "
         "healthy — an unknown name leaves pods Pending forever with no message at all."});
}

void pendingPvc(Case& c) {
  const std::vector<std::string> claims = splitList(c.Str("volumes.pendingClaims"));
  for (const std::string& claim : claims) {
    c.Find("warn", fmt::format("Blocked by pending PVC {}", base::Quote(claim)),
           "The pod can't start until the claim binds — diagnose the PVC.");
    c.Ref("pvcs", "PersistentVolumeClaim", c.Item.NS, claim, "the claim blocking this pod");
  }
  findRemainder(c, c.Int("volumes.pendingClaimsTotal"), static_cast<std::int64_t>(claims.size()),
                "{} more claim(s) this pod mounts are also pending",
                "Only the first few are listed, in the order the pod declares its volumes. Every "
                "one of them has to bind before the pod starts.",
                "pending claims");
}

// ---------------------------------------------------------------------------------------------
// Volume claims.

void pvcOpen(Case& c) {
  if (!c.Bool("pvc.exists")) {
    c.Headline("The claim no longer exists");
    c.Done();
    return;
  }
  c.Cmd({fmt::format("kubectl -n {} describe pvc {}", c.Item.NS, c.Item.Name),
         "kubectl get storageclass"});
  c.Learn("pvc.opened", true);
}

void pvcNoClass(Case& c) {
  const std::string want = c.Str("pvc.wantClass");
  const std::int64_t total = c.Int("pvc.availableTotal");
  c.Headline(fmt::format("StorageClass {} is not installed — this claim will pend forever",
                         base::Quote(want)));
  c.Find("crit", "Referenced StorageClass does not exist",
         fmt::format("The claim asks for {} but the cluster has {} class(es). Install the "
                     "provisioner that provides it, or point the claim at an existing class.",
                     base::Quote(want), total),
         {"spec.storageClassName: " + want});
  const std::vector<std::string> names = splitList(c.Str("pvc.available"));
  for (const std::string& name : names) {
    c.Find("info", "Available: " + name, "Existing StorageClass in this cluster.");
  }
  findRemainder(c, total, static_cast<std::int64_t>(names.size()),
                "{} more StorageClass(es) exist in this cluster",
                "Only the first few are listed, in name order. `kubectl get storageclass` shows the "
                "rest.",
                "storage classes");
  c.Fix({"`storageClassName` is immutable — delete this claim and recreate it pointing at an "
         "installed class (or no class, to use the default).",
         fmt::format("Or install the provisioner that provides {}; the claim binds once the class "
                     "appears.",
                     base::Quote(want))});
  c.Ref("pvcs", "PersistentVolumeClaim", c.Item.NS, c.Item.Name, "the stuck claim");
  c.Done();
}

void pvcNoDefault(Case& c) {
  c.Headline(
      "No StorageClass requested and the cluster has no default — nothing can bind this claim");
  c.Find("crit", "No default StorageClass",
         "The claim omits storageClassName and no class is annotated as default. Install a "
         "provisioner (or mark one class default: storageclass.kubernetes.io/is-default-class=true).");
  c.Done();
}

void pvcClassesUnreadable(Case& c) {
  const std::string want = c.Str("pvc.wantClass");
  c.Headline(
      "Cannot tell why this claim is pending — the StorageClass list is unreadable from here");
  c.Find("info", "StorageClasses could not be listed",
         !want.empty()
             ? "The daemon could not list StorageClasses, so it cannot say whether the one this "
               "claim asks for exists. An empty list from an unsynced cache or a missing RBAC rule "
               "looks exactly like a cluster with no classes at all, and reporting the class as "
               "uninstalled on that evidence would be a guess. This is a limit of what we can see, "
               "not a finding about the claim."
             : "The claim names no StorageClass, so it needs the cluster's default — and the daemon "
               "could not list StorageClasses, so it cannot say whether there is one. An empty list "
               "from an unsynced cache or a missing RBAC rule looks exactly like a cluster with no "
               "default, and reporting one on that evidence would be a guess. This is a limit of "
               "what we can see, not a finding about the claim.",
         {"spec.storageClassName: " + orDefault(want, "(none — the cluster default applies)")});
  c.Fix({"Check the list by hand: `kubectl get storageclass` — with your own credentials, which are "
         "probably not the daemon's.",
         "If the daemon runs in-cluster, its ServiceAccount needs `list`/`watch` on "
         "`storageclasses.storage.k8s.io`; without it this claim can never be diagnosed properly."});
  c.Ref("pvcs", "PersistentVolumeClaim", c.Item.NS, c.Item.Name, "the pending claim");
  c.Done();
}

void pvcProvisioner(Case& c) {
  const std::string err = c.Str("pvc.provisionErr");
  c.Headline("Volume provisioning is failing");
  c.Find("crit", "Provisioner error", err, {err});
  c.Ref("pvcs", "PersistentVolumeClaim", c.Item.NS, c.Item.Name, "the stuck claim");
  c.Done();
}

void pvcWffcIdle(Case& c) {
  const std::string cls = c.Str("pvc.class");
  const std::string provisioner = c.Str("pvc.provisioner");
  const std::string age = c.Str("pvc.age");
  if (c.Bool("pvc.forgotten")) {
    c.Headline(fmt::format("Nothing has asked for this volume in {} — the claim looks forgotten", age));
    c.Find("warn", "No consumer has ever appeared",
           fmt::format("The class ({}, WaitForFirstConsumer) is fine and would bind instantly — but "
                       "no pod references the claim, and after {} that usually means the workload "
                       "that should mount it was never created, was deleted, or points at a "
                       "different claimName. Find the missing workload, or delete the claim.",
                       base::Quote(cls), age),
           {fmt::format("storageClass {} · provisioner {} · claim age {}", cls, provisioner, age)});
    return;
  }
  c.Headline(fmt::format(
      "Pending is expected: {} binds on first consumer and no pod mounts this claim yet",
      base::Quote(cls)));
  c.Find("ok", "WaitForFirstConsumer, no consumer",
         "Verified: the class exists, its binding mode is WaitForFirstConsumer, and no pod "
         "references the claim — the volume binds when the first pod mounts it. Create the "
         "workload, or switch the class to Immediate for early binding.",
         {fmt::format("storageClass {} · provisioner {}", cls, provisioner)});
}

void pvcWffcStalled(Case& c) {
  const std::string first = c.Str("pvc.firstConsumer");
  c.Headline(fmt::format("A pod is waiting on this claim but it still won't bind ({} consumer(s))",
                         c.Int("pvc.consumers")));
  c.Find("crit", "Consumer exists, binding stalled",
         fmt::format("Pod {} mounts the claim, so WaitForFirstConsumer should have bound it by now — "
                     "suspect the provisioner ({}) being down, or scheduling constraints keeping "
                     "the pod (and therefore the volume) unplaceable.",
                     first, c.Str("pvc.provisioner")),
         {"consumer: " + first});
  c.Cmd({fmt::format("kubectl -n {} describe pod {}", c.Item.NS, first)});
  c.Ref("pods", "Pod", c.Item.NS, first, "waiting on the volume");
  c.Ref("pvcs", "PersistentVolumeClaim", c.Item.NS, c.Item.Name, "the stuck claim");
}

void pvcImmediate(Case& c) {
  const std::string provisioner = c.Str("pvc.provisioner");
  c.Headline(fmt::format(
      "Immediate-binding class {} has not provisioned — the provisioner looks stuck",
      base::Quote(c.Str("pvc.class"))));
  c.Find("warn", "Provisioner not acting",
         fmt::format("Binding mode is Immediate, so {} should have created a volume already. Check "
                     "that the provisioner's pods are running and healthy.",
                     provisioner),
         {"provisioner: " + provisioner});
}

// ---------------------------------------------------------------------------------------------
// Evictions.

void evictedOpen(Case& c) {
  if (c.Bool("pod.exists")) {
    c.Learn("evicted.opened", true);
    return;
  }
  c.Headline("Evicted pod is already gone — only the cleanup remains");
  c.Cmd({fmt::format("kubectl -n {} delete pods --field-selector=status.phase=Failed", c.Item.NS)});
  c.Done();
}

void evictedMemory(Case& c) {
  const std::string message = c.Str("eviction.message");
  c.Headline("Evicted: the node ran out of memory and this pod was sacrificed");
  if (c.Bool("eviction.bestEffort")) {
    c.Find("crit", "BestEffort QoS — first against the wall",
           "No memory requests means the kubelet evicts this pod before anything with requests. "
           "Setting requests moves it up the survival order.",
           {message});
    c.Fix({"Set `resources.requests.memory` (and cpu) so the pod stops being BestEffort — eviction "
           "order is BestEffort → Burstable-over-request → Guaranteed last."});
  } else {
    c.Find("crit", "Node memory pressure eviction",
           "The node itself ran short. Either this pod used far more than it requested, or the node "
           "is overcommitted.",
           {message});
    c.Fix({"Compare actual usage to requests (pod → Metrics) — raise requests to match reality, or "
           "add node capacity."});
  }
  c.Fix({"Check the node's other tenants: one unbounded pod (no limits) can starve every neighbor."});
}

void evictedDisk(Case& c) {
  c.Headline("Evicted: the pod blew through its ephemeral-storage");
  c.Find("crit", "Local disk usage exceeded the limit",
         "Logs, emptyDir volumes, and anything written to the container filesystem count against "
         "ephemeral-storage. Without a request, the pod also competes unbounded for the node's disk.",
         {c.Str("eviction.message")});
  c.Fix({"Find what filled the disk: usually runaway logs, a cache directory, or an emptyDir without "
         "a sizeLimit.",
         "Set `resources.requests/limits.ephemeral-storage` on the container (and `sizeLimit` on "
         "emptyDir volumes) so usage is bounded and schedulable.",
         "If the data matters, move it to a PersistentVolumeClaim instead of the container "
         "filesystem."});
}

void evictedOther(Case& c) {
  c.Headline("Evicted by the kubelet under node pressure");
  c.Find("warn", "Node-pressure eviction",
         "The kubelet reclaims resources by evicting pods, lowest QoS first.",
         {c.Str("eviction.message")});
}

void evictedCleanup(Case& c) {
  c.Find("info", "Evicted pods are corpses",
         "The record sticks around for post-mortems until deleted; the workload controller already "
         "replaced it. Deleting it is safe.");
  c.Cmd({fmt::format("kubectl -n {} describe pod {}", c.Item.NS, c.Item.Name),
         fmt::format("kubectl -n {} delete pods --field-selector=status.phase=Failed", c.Item.NS)});
  c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "the evicted pod");
  refOwner(c, "the workload that replaced it");
  if (const std::string node = c.Str("pod.node"); !node.empty()) {
    c.Ref("nodes", "Node", "", node, "the node that evicted it");
  }
}

// ---------------------------------------------------------------------------------------------
// Stuck termination.

void termOpen(Case& c) {
  if (!c.Bool("pod.exists")) {
    c.Headline("The pod finished terminating");
    c.Done();
    return;
  }
  c.Headline("Deletion requested but the pod won't go");
  c.Cmd({fmt::format("kubectl -n {} get pod {} -o jsonpath='{{.metadata.finalizers}}'", c.Item.NS,
                     c.Item.Name),
         fmt::format("kubectl -n {} describe pod {}", c.Item.NS, c.Item.Name)});
  c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "the stuck pod");
  if (const std::string node = c.Str("pod.node"); !node.empty()) {
    c.Ref("nodes", "Node", "", node, "its node");
  }
  c.Learn("term.opened", true);
}

void termFinalizers(Case& c) {
  std::string finalizers = c.Str("termination.finalizers");
  const std::int64_t shown = countParts(finalizers, ", ");
  finalizers = moreNotShown(std::move(finalizers), c.Int("termination.finalizersTotal") - shown);
  c.Find("crit", "Finalizers are holding the deletion",
         "Kubernetes will not remove the object until every finalizer is cleared by its controller. "
         "A finalizer that never clears means its controller is broken, gone, or was uninstalled "
         "without cleanup.",
         {"finalizers: " + finalizers});
  c.Fix({"Identify the controller behind each finalizer and check it is running and healthy — that "
         "is the real fix.",
         "Last resort, if the controller is permanently gone: `kubectl -n " + c.Item.NS +
             " patch pod " + c.Item.Name +
             R"( --type=merge -p '{"metadata":{"finalizers":null}}'` — this skips whatever cleanup the finalizer guaranteed.)"});
}

void termDeadNode(Case& c) {
  const std::string node = c.Str("pod.node");
  if (c.Bool("termination.nodeMissing")) {
    c.Find("crit", fmt::format("Its node {} is not in the cluster any more", node),
           "Deletion completes only when the kubelet confirms the containers stopped, and there is "
           "no longer a Node object for the one this pod is bound to — an autoscaler scale-down, a "
           "terminated instance, or a node deleted by hand. Nothing is ever going to confirm this "
           "kill, so the pod stays Terminating until it is forced.",
           {"spec.nodeName: " + node + " · no such Node in the cluster"});
  } else {
    c.Find("crit", fmt::format("Its node {} is not Ready", node),
           "Deletion completes only when the kubelet confirms the containers stopped. A dead or "
           "partitioned kubelet can't confirm anything, so the pod hangs in Terminating.");
  }
  const std::string caution =
      c.Str("owner.label") == "StatefulSet"
          ? "CAUTION: this is a StatefulSet pod — force-deleting while the node might still be "
            "running it risks two instances with the same identity. Confirm the node is truly dead "
            "first."
          : "Safe for stateless workloads.";
  c.Fix({"If the node is coming back, wait — the kubelet reconciles and finishes the delete on "
         "reconnect.",
         fmt::format("If the node is gone for good: `kubectl -n {} delete pod {} --grace-period=0 "
                     "--force`. {}",
                     c.Item.NS, c.Item.Name, caution)});
}

void termNodeUnreadable(Case& c) {
  c.Find("info", "The node this pod is on could not be checked",
         "The daemon cannot list Nodes — an unsynced cache, or no RBAC rule for the kind — so it "
         "cannot say whether this pod's node is alive. That matters here: a node that is gone is the "
         "commonest reason a pod hangs in Terminating, and it needs a force-delete rather than a "
         "look at the container's signal handling. Check by hand with `kubectl get nodes`.",
         {"spec.nodeName: " + c.Str("pod.node") + " · Nodes could not be listed"});
  c.Cmd({"kubectl get nodes"});
}

void termGrace(Case& c) {
  c.Find("warn", "Likely stuck in graceful shutdown",
         fmt::format("terminationGracePeriodSeconds is {} and the process may be ignoring SIGTERM "
                     "(PID 1 shells often do). After the grace period the kubelet SIGKILLs — if "
                     "even that isn't finishing, the container runtime on the node is wedged.",
                     c.Int("termination.grace")));
  c.Fix({"Check the container handles SIGTERM (a `sh -c` wrapper as PID 1 swallows signals — use "
         "exec form).",
         "If this repeats across pods on one node, restart that node's container runtime/kubelet."});
}

}  // namespace torvane::runbook
