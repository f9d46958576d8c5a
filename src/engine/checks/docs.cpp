// What each built-in rule guards against: its group and the paragraph the catalogue shows.

#include "src/engine/checks/internal.h"

namespace torvane::checks {

const std::map<std::string_view, ruleDoc>& ruleDocs() {
  static const std::map<std::string_view, ruleDoc> docs = {
      {"host-network",
       {"pod-security",
        "The pod uses the node's own network stack instead of a network namespace of its own. It "
        "can reach whatever the node can reach — link-local cloud metadata endpoints, services "
        "that trust only the node's address — and every port it opens is a port of the node, so "
        "two copies cannot run on the same node. Network plug-ins and monitoring agents "
        "legitimately need this; ordinary applications do not."}},
      {"host-namespaces",
       {"pod-security",
        "Sharing the node's process (hostPID) or IPC (hostIPC) namespace lets the pod see every "
        "process on the machine, send them signals, and read their memory and shared memory "
        "segments. It is one of the shortest paths from a compromised container to the node."}},
      {"hostpath-volume",
       {"pod-security",
        "A hostPath volume mounts a directory of the node's filesystem into the pod. Writes "
        "outlive the pod, what it reads depends on which node it landed on, and some paths — the "
        "container runtime's socket, the root directory — amount to an escape to the node. It "
        "also ties the workload to nodes that happen to have the path."}},
      {"privileged-container",
       {"pod-security",
        "A privileged container runs with practically every kernel capability and without device "
        "restrictions. Whoever compromises the process compromises the machine it runs on."}},
      {"dangerous-capability",
       {"pod-security",
        "Broad capabilities such as SYS_ADMIN and NET_ADMIN (or ALL) give back most of what root "
        "can do: mounting filesystems, loading kernel modules, reconfiguring the node's "
        "networking. Grant only the narrow capability the process actually needs."}},
      {"privilege-escalation",
       {"pod-security",
        "allowPrivilegeEscalation lets a process gain more privileges than its parent, typically "
        "through setuid binaries in the image. Turning it off costs almost every workload "
        "nothing and closes a classic path from a foothold to root inside the container."}},
      {"runs-as-root",
       {"pod-security",
        "Nothing requires the container to run as a non-root user, so it most likely runs as "
        "UID 0. That is not root on the node, but it makes every other weakness — a writable "
        "mount, an added capability, a kernel bug — more useful to an attacker."}},
      {"writable-root-fs",
       {"pod-security",
        "With a writable root filesystem an intruder can drop tools, patch binaries and persist "
        "across process restarts. Most images only need a scratch directory, which an emptyDir "
        "mount provides while the rest of the filesystem stays read-only."}},
      {"automount-default-token",
       {"hygiene",
        "The default ServiceAccount's API token is mounted into the pod even when the pod never "
        "calls the Kubernetes API. Whoever compromises the pod inherits whatever that account is "
        "allowed to do, and default accounts tend to collect permissions nobody remembers "
        "granting."}},
      {"cluster-admin-binding",
       {"rbac",
        "cluster-admin is unrestricted control of the cluster, including reading every Secret and "
        "granting any permission to anyone. Bound to a ServiceAccount, every pod that runs under "
        "that account holds the whole cluster."}},
      {"wildcard-permissions",
       {"rbac",
        "Every verb on every resource in every API group is cluster-admin under another name, "
        "and it widens silently whenever a new resource type is installed. Naming the groups, "
        "resources and verbs keeps the grant reviewable."}},
      {"escalating-verbs",
       {"rbac",
        "escalate lets the holder write roles with more rights than it has, bind lets it attach "
        "existing roles to any subject, impersonate lets it act as another identity. With any of "
        "them, whatever else limits the subject means nothing."}},
      {"cluster-wide-secret-read",
       {"rbac",
        "Reading Secrets in all namespaces is reading every credential, token and key stored in "
        "the cluster. A few operators legitimately need it; anything else should read Secrets "
        "only where it works."}},
      {"no-resource-requests",
       {"resources",
        "Without requests the scheduler cannot place the workload sensibly and the pod runs as "
        "BestEffort, the first to be killed when a node comes under pressure. Requests are also "
        "what autoscaling and capacity planning count."}},
      {"no-memory-limit",
       {"resources",
        "Without a memory limit a leak has no ceiling: the node runs out of memory and the "
        "kubelet evicts other, healthy workloads. A limit turns a node-wide outage into one "
        "restarted pod."}},
      {"latest-image-tag",
       {"images",
        "With a floating tag the image that was tested and the image that runs match only by "
        "luck; any restart may pull something else, and there is no earlier version to roll back "
        "to."}},
      {"no-readiness-probe",
       {"health",
        "Without a readiness probe traffic arrives as soon as the container starts, before it can "
        "serve, so every deploy serves errors; and a pod that loses a dependency keeps receiving "
        "requests it cannot answer."}},
      {"no-liveness-probe",
       {"health",
        "Without a liveness probe nothing restarts a process that is alive but wedged. Worth "
        "adding, but tune it with care: an aggressive probe turns a slow dependency into a "
        "restart storm."}},
      {"single-replica",
       {"availability",
        "With one replica every restart — a node drain, an image pull, an OOM kill, a rollout — "
        "is downtime. Acceptable for batch workers, costly for anything people or other services "
        "wait on."}},
      {"no-pdb",
       {"availability",
        "A PodDisruptionBudget tells Kubernetes how much of the workload may be taken down at "
        "once during voluntary disruptions. Without one, a node drain during an upgrade can evict "
        "every replica at the same time."}},
      {"no-spread",
       {"availability",
        "Nothing keeps the replicas off the same node or zone, so the redundancy is nominal: one "
        "node failure can take them all. Topology spread constraints (or pod anti-affinity) turn "
        "the replica count into real fault tolerance."}},
      {"pdb-zero-disruptions",
       {"availability",
        "The budget currently allows no disruption at all, so node drains and eviction-based "
        "rollouts hang on it instead of failing. It usually means the workload it protects is "
        "already unhealthy."}},
      {"bare-pod",
       {"availability",
        "A pod without a controller is never recreated: when its node dies, is drained, or the "
        "pod is evicted, it is simply gone."}},
      {"default-namespace",
       {"hygiene",
        "The default namespace gives no isolation boundary: no quota of its own, no network "
        "policy target, no RBAC scope, no unit to delete as a whole — and deleting things there "
        "is riskier because everything ends up in it."}},
      {"cpu-request-oversized",
       {"right-sizing",
        "A CPU request is a reservation the scheduler subtracts from the node whether or not it "
        "is used. When it is several times the highest usage observed, that capacity is fenced "
        "off while the cluster looks fuller than it is. CPU is compressible, so trimming the "
        "request costs latency only if the peak was real — which is why the finding quotes the "
        "peak and the window it was measured over."}},
      {"memory-request-undersized",
       {"right-sizing",
        "The container regularly uses more memory than it reserved, so the node is oversubscribed "
        "by the difference; under memory pressure the kubelet evicts pods that exceed their "
        "requests first."}},
      {"memory-peak-near-limit",
       {"right-sizing",
        "The highest memory use observed is close to the limit, and a memory limit kills rather "
        "than throttles. The next slightly larger load ends in an OOM kill: either the ceiling is "
        "too low, or something grows and should be found now."}},
      {"hpa-without-cpu-requests",
       {"right-sizing",
        "CPU utilization is a percentage of the CPU request. Without a request the metric is "
        "undefined and the autoscaler never scales, while the setup looks complete."}},
  };
  return docs;
}

}  // namespace torvane::checks
