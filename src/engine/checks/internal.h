// Pieces of the check engine shared between its source files and its tests; not for use outside the
// module.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/checks/checks.h"

namespace torvane::checks {

// The public Kubernetes documentation pages the rules rest on.
namespace docs {
inline constexpr std::string_view kPSS =
    "https://kubernetes.io/docs/concepts/security/pod-security-standards/";
inline constexpr std::string_view kServiceAccount =
    "https://kubernetes.io/docs/tasks/configure-pod-container/configure-service-account/";
inline constexpr std::string_view kRBAC =
    "https://kubernetes.io/docs/concepts/security/rbac-good-practices/";
inline constexpr std::string_view kResources =
    "https://kubernetes.io/docs/concepts/configuration/manage-resources-containers/";
inline constexpr std::string_view kImages =
    "https://kubernetes.io/docs/concepts/configuration/overview/#container-images";
inline constexpr std::string_view kProbes =
    "https://kubernetes.io/docs/tasks/configure-pod-container/"
    "configure-liveness-readiness-startup-probes/";
inline constexpr std::string_view kDisruptions =
    "https://kubernetes.io/docs/concepts/workloads/pods/disruptions/";
inline constexpr std::string_view kNakedPods =
    "https://kubernetes.io/docs/concepts/configuration/overview/";
inline constexpr std::string_view kNamespaces =
    "https://kubernetes.io/docs/concepts/overview/working-with-objects/namespaces/";
inline constexpr std::string_view kPDB =
    "https://kubernetes.io/docs/tasks/run-application/configure-pdb/";
inline constexpr std::string_view kSpread =
    "https://kubernetes.io/docs/concepts/scheduling-eviction/topology-spread-constraints/";
inline constexpr std::string_view kEviction =
    "https://kubernetes.io/docs/concepts/scheduling-eviction/node-pressure-eviction/";
inline constexpr std::string_view kMemory =
    "https://kubernetes.io/docs/tasks/configure-pod-container/assign-memory-resource/";
inline constexpr std::string_view kHPA =
    "https://kubernetes.io/docs/tasks/run-application/horizontal-pod-autoscale/";
}  // namespace docs

// A rule record with the fields of the static tables (group and explanation come later).
Rule makeRule(std::string_view id, std::string_view title, std::string_view category,
              std::string_view severity, std::string_view standard, std::string_view docs,
              void (*eval)(Ctx&), bool needs_usage = false, std::string_view needs_kind = {});

// The rule tables in table order, before the start-up fill of groups and explanations.
std::vector<Rule> generalRules();
std::vector<Rule> usageRules();

// Per rule id: its group and the paragraph that explains the risk.
struct ruleDoc {
  std::string_view Group;
  std::string_view Why;
};
const std::map<std::string_view, ruleDoc>& ruleDocs();

// The workloads of the view in scope, in walk order: Deployments, StatefulSets, DaemonSets, Jobs
// not owned by a CronJob, CronJobs; each kind by namespace and name.
std::vector<engine::Workload> walkWorkloads(const engine::View& view, std::string_view ns);
// The pods in scope that no walked workload stands for (not Succeeded), by namespace and name.
std::vector<k8s::Pod> unmanagedPods(const engine::View& view, std::string_view ns);
// An unmanaged pod as a workload of kind "Pod".
engine::Workload podWorkload(const k8s::Pod& pod);

Ctx::PDBMap pdbsByNamespace(const engine::View& view);
// Whether a budget of that namespace selects a pod with these labels.
bool pdbCovers(const Ctx::PDBMap& pdbs, std::string_view ns, k8s::Value labels);

// An image reference without a pinned tag: no tag, or ":latest"; a digest pins it.
bool floatingTag(std::string_view image);
// A usage window for messages: "30m", "1h30m".
std::string window(std::int64_t seconds);
// ClusterRoles treated as built in: "system:*", "cluster-admin", "admin", "edit".
bool builtinClusterRole(std::string_view name);
// Exact membership of `s` in a JSON list of texts.
bool has(k8s::Value list, std::string_view s);
// "Job" or "CronJob".
bool IsBatch(std::string_view kind);
// "ns/name" for a ServiceAccount subject with a namespace, else the name.
std::string subjectName(k8s::Value subject);
// The CPU request suggested for a peak: 125% of it, at least 50m, rounded up to 10m (100m from 1
// CPU up).
std::int64_t headroom(std::int64_t peak_milli);

// Appends the user rules' findings for the view to `out` (rules in list order, objects by namespace
// and name); objects outside the scope are not evaluated.
void runCustom(const engine::View& view, std::string_view ns, std::span<const CustomRule> rules,
               std::vector<CheckFinding>& out);

// The eight kind names user rules may judge, sorted and joined by ", ".
const std::string& customKindNames();

}  // namespace torvane::checks
