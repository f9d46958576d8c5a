// Platform-specific steps: causes that lie outside the Kubernetes objects themselves (volume
// ownership, host ports, a node autoscaler that declines, mixed scheduler reasons, a pull broken in
// transit, late registration of config objects, a blocked drain, a CNI security-group conflict).
// Each extends the runbook of its category and runs after that runbook's own steps.
#include <fmt/format.h>

#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

void crashFsGroup(Case& c) {
  const std::string tail = lower(c.Str("logs.tail"));
  auto denied = [](std::string_view line) {
    return line.find("permission denied") != std::string_view::npos ||
           line.find("eacces") != std::string_view::npos;
  };
  if (!denied(tail)) return;
  const std::vector<std::string> mounts = splitList(c.Str("spec.writableMounts"));
  if (mounts.empty()) return;
  std::string path;
  for (const std::string& line : splitList(tail)) {
    if (!denied(line)) continue;
    for (const std::string& mount : mounts) {
      if (mount.empty() || line.find(lower(mount)) == std::string::npos) continue;
      if (mount.size() > path.size()) path = mount;
    }
  }
  if (path.empty()) return;

  const bool has_user = c.Has("spec.runAsUser");
  const std::int64_t uid = c.Int("spec.runAsUser");
  const bool has_fs_group = c.Has("spec.fsGroup");
  const bool non_root = c.Bool("spec.runAsNonRoot");
  const std::string who = has_user ? fmt::format("runs as UID {}", uid)
                                   : std::string("runs as a non-root uid the image chooses");
  const std::string context = has_user ? fmt::format("runAsUser: {}", uid)
                                       : std::string("runAsNonRoot: true · runAsUser: not set");

  if (!has_fs_group && ((has_user && uid >= 1) || non_root)) {
    c.Headline("Permission denied on a mounted volume — no fsGroup is set");
    c.Find("crit", "The volume is root-owned and the process is not root",
           fmt::format("The container {} and writes to {}, which is a volume mount. Kubernetes only "
                       "makes a volume group-writable when `securityContext.fsGroup` is set, and it "
                       "isn't — so the mount is owned by root:root and this process cannot create "
                       "files in it. Nothing about the application is wrong; it will fail "
                       "identically on every restart.",
                       who, path),
           {"failing path is under " + path, context + " · fsGroup: not set"});
    c.Fix({has_user ? fmt::format("Set `securityContext.fsGroup: {}` on the POD (not the container) "
                                  "— the kubelet then chowns the volume to that group on mount.",
                                  uid < 1 ? 1000 : uid)
                    : std::string("Set `securityContext.fsGroup` on the POD (not the container) to "
                                  "a group the process belongs to — the kubelet then chowns the "
                                  "volume to that group on mount. The image's own USER decides "
                                  "which; `runAsNonRoot` alone does not say."),
           "For a StatefulSet or Deployment, that field lives under "
           "`spec.template.spec.securityContext`; the pod has to be recreated for it to take effect.",
           "If the volume already holds data owned by another uid, `fsGroupChangePolicy: "
           "OnRootMismatch` avoids re-chowning it on every mount, which is slow for large volumes."});
    c.Learn("cause.found", true);
    return;
  }
  if (!has_fs_group) return;
  const std::int64_t fs_group = c.Int("spec.fsGroup");
  c.Headline("Permission denied on a mounted volume, even with fsGroup set");
  c.Find("crit", "fsGroup is set but the path is still not writable",
         fmt::format("The container {}, with fsGroup {}, and still cannot write to {}. That usually "
                     "means the volume type ignores fsGroup — most CSI drivers only apply it when "
                     "the volume declares `fsGroupPolicy: File`, and NFS or a pre-populated volume "
                     "keeps whatever ownership it already had.",
                     who, fs_group, path),
         {"failing path is under " + path, fmt::format("{} · fsGroup: {}", context, fs_group)});
  c.Fix({"Check the CSI driver's `fsGroupPolicy` — if it's `None`, fsGroup is silently ignored and "
         "the ownership has to be set another way.",
         "An initContainer running as root that chowns the path is the usual workaround for volumes "
         "that can't honour fsGroup."});
  c.Learn("cause.found", true);
}

void pendingHostPort(Case& c) {
  c.Find("crit", "Blocked by a hostPort that is already taken",
         "A hostPort reserves that port on the NODE, so only one such pod fits per machine — and a "
         "second replica has nowhere to go however much CPU and memory is free. Adding nodes only "
         "helps if the pod is allowed to land on them.",
         {c.Str("sched.message")});
  c.Fix({"If this is a DaemonSet, it already runs one per node — the extra pods are a leftover from "
         "a rename or a duplicated manifest. Check for two DaemonSets claiming the same hostPort.",
         "If it is a Deployment, hostPort caps the replica count at the number of eligible nodes. "
         "Drop hostPort and use a Service, or convert it to a DaemonSet if it genuinely needs to be "
         "node-local.",
         "See who holds the port: `kubectl get pods -A -o wide --field-selector "
         "spec.nodeName=<node>` and look for hostPort in their specs."});
}

void pendingKarpenter(Case& c) {
  const std::string rejection = c.Str("scale.rejection");
  if (rejection.empty()) return;
  if (lower(rejection).find("restricted") != std::string::npos) {
    c.Find("crit", "Karpenter won't provision a node for a restricted label",
           "The pod constrains itself with a label Karpenter reserves — most often "
           "`kubernetes.io/hostname`, which pins it to one specific machine. Karpenter can't create "
           "a node with a hostname you chose, so it declines to try, and the scheduler has nothing "
           "to place the pod on. This is a pod-spec problem, not a capacity problem.",
           {evidenceLine(rejection)});
    c.Fix({"Remove the restricted label from `nodeSelector`/`nodeAffinity` — pinning to "
           "`kubernetes.io/hostname` is almost always a debugging leftover.",
           "If the pod must run somewhere specific, express it with a custom label you set on the "
           "NodePool (e.g. `workload=collector`), which Karpenter can provision for.",
           "If it must run on every node, a DaemonSet expresses that directly and needs no hostname "
           "pin at all."});
    return;
  }
  c.Find("crit", "The cluster autoscaler declined to add a node",
         "The scheduler found nowhere to put this pod and the autoscaler decided it could not help "
         "either — its message names the constraint it could not satisfy.",
         {evidenceLine(rejection)});
  c.Fix({"Read the autoscaler's own reason above: it is usually a constraint the pod asks for that "
         "no NodePool/NodeGroup can offer (instance type, zone, architecture, capacity type)."});
}

void pendingMixed(Case& c) {
  c.Find("info", "Most nodes were excluded before capacity was even considered",
         "The message mixes two different reasons, and the counts matter: the nodes rejected for "
         "affinity or taints were never candidates at all, so only the small remainder was ever "
         "weighed for CPU and memory. Widening the placement rules usually helps more than adding "
         "capacity — and if the affinity is deliberate, then the pool it selects is what needs to "
         "grow.",
         {c.Str("sched.message")});
}

void pullTransport(Case& c) {
  c.Headline("The image pull failed in transit — this is not a bad image reference");
  c.Find("crit", "Transport error while reading from the registry",
         "The registry connection was accepted and then broke mid-stream. That is a network or "
         "container-runtime failure, not a wrong tag, missing repo or bad credential — retrying the "
         "same manifest is exactly what the kubelet is already doing.",
         {evidenceLine(c.Str("pull.message"))});
  const std::int64_t n = c.Int("pullscope.listTotal");
  if (n > 1) {
    std::string list = c.Str("pullscope.list");
    const std::int64_t parts = countParts(list, ", ");
    list = moreNotShown(std::move(list), n - parts);
    c.Find("crit", fmt::format("{} different registries are failing at once", n),
           "Pulls from unrelated registries are failing simultaneously, so the problem is on this "
           "side: node egress (NAT gateway, proxy, security group), DNS, or the container runtime. "
           "No image change will fix it.",
           {list});
    c.Fix({"Check node egress first — a NAT gateway, proxy or security group change explains every "
           "registry failing together.",
           "Then the container runtime on the affected nodes: `journalctl -u containerd` for TLS "
           "handshake or EOF errors.",
           "If only some nodes are affected, cordon them and let the workloads move while you "
           "investigate."});
    return;
  }
  c.Fix({"Transient transport errors usually clear on their own — the kubelet keeps retrying with "
         "backoff.",
         "If it persists, check node egress to this registry specifically (proxy, firewall, VPC "
         "endpoint) rather than the image reference."});
}

void configNotRegistered(Case& c) {
  if (!c.Bool("mount.notRegistered")) return;
  c.Headline("The kubelet can't mount a config object it hasn't registered yet");
  c.Find("warn", "\"not registered\" is a kubelet-side race, not a missing object",
         "This message means the kubelet's object manager has no watch for the ConfigMap or Secret "
         "yet — not that the object is absent from the API. It shows up when a pod lands on a node "
         "whose kubelet is still starting, and it usually clears within a minute or two on its own. "
         "`kube-root-ca.crt` failing this way is the giveaway: that one is created automatically in "
         "every namespace.",
         {evidenceLine(c.Str("mount.message"))});
  c.Fix({"Wait a minute and look again — if the pod starts on its own, nothing was wrong.",
         "If it persists past a few minutes, the object really is missing: check it exists in this "
         "namespace.",
         "If it persists across many pods on ONE node, that kubelet is unhealthy — cordon and "
         "investigate it rather than the workloads."});
}

void nodeDraining(Case& c) {
  const std::string message = c.Str("nodeevents.drainBlocked");
  if (message.empty()) return;
  c.Headline("This node's drain is blocked — something is refusing an eviction");
  c.Find("warn", "A drain is stuck waiting for pods to be evicted",
         "Something refused an eviction. Almost always a PodDisruptionBudget that is already at its "
         "floor — a single-replica workload with minAvailable 1 can never be evicted, so the drain "
         "waits forever and the node never goes away. Spot reclamation and autoscaler consolidation "
         "both surface this way.",
         {evidenceLine(message)});
  c.Fix({"Find the blocking budget: `kubectl get pdb -A` and look for ALLOWED DISRUPTIONS 0.",
         "A single-replica workload with a PDB is the classic deadlock: scale it to 2, or set "
         "maxUnavailable instead of minAvailable so one replica may move.",
         "Bare pods (no controller) also block drains permanently — nothing would recreate them, so "
         "eviction is refused."});
}

void nodeCniSg(Case& c) {
  const std::string message = c.Str("nodeevents.cniConflict");
  if (message.empty()) return;
  c.Headline("Pod networking can't reconcile — two security groups claim this cluster");
  c.Find("crit", "Two security groups both claim this cluster's tag",
         "The AWS VPC CNI picks the security group for new pod ENIs by looking for exactly one "
         "tagged `kubernetes.io/cluster/<name>`. Two carry that tag, so it refuses to guess — and "
         "pod networking cannot be reconciled until one of them gives it up. This is an AWS-side tag "
         "problem; nothing in the cluster spec will fix it.",
         {evidenceLine(message)});
  c.Fix({"Decide which security group is the cluster's real one — usually the one EKS created, "
         "named `eks-cluster-sg-<cluster>-<id>`.",
         "Remove the `kubernetes.io/cluster/<name>` tag from the other. A stale tag left by a "
         "deleted cluster of the same name is the usual source.",
         "Then let the CNI reconcile: it retries by itself, no restart needed."});
}

}  // namespace torvane::runbook
