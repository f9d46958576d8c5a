// The check engine: the rule table, the run context with its walks, the entry points and the small
// routines several rules share.

#include <algorithm>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/saturate.h"
#include "lib/k8s/labels.h"
#include "src/engine/checks/checks.h"
#include "src/engine/checks/internal.h"

namespace torvane::checks {
namespace json = boost::json;

json::value ToJson(const CheckFinding& f) {
  return json::object{{"rule", f.Rule},
                      {"sev", f.Sev},
                      {"kind", f.Kind},
                      {"ns", f.NS},
                      {"name", f.Name},
                      {"message", f.Message},
                      {"suggestion", f.Suggestion}};
}

json::value ToJson(std::span<const CheckFinding> findings) {
  json::array out;
  out.reserve(findings.size());
  for (const CheckFinding& f : findings) out.push_back(ToJson(f));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The rule table.

Rule makeRule(std::string_view id, std::string_view title, std::string_view category,
              std::string_view severity, std::string_view standard, std::string_view docs,
              void (*eval)(Ctx&), bool needs_usage, std::string_view needs_kind) {
  Rule r;
  r.ID = id;
  r.Title = title;
  r.Category = category;
  r.Severity = severity;
  r.Standard = standard;
  r.Docs = docs;
  r.NeedsUsage = needs_usage;
  r.NeedsKind = needs_kind;
  r.Eval = eval;
  return r;
}

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = [] {
    std::vector<Rule> all = generalRules();
    for (Rule& r : usageRules()) all.push_back(std::move(r));
    const auto& docs = ruleDocs();
    for (Rule& r : all) {
      if (auto it = docs.find(r.ID); it != docs.end()) {
        r.Group = it->second.Group;
        r.Why = it->second.Why;
      }
    }
    return all;
  }();
  return rules;
}

std::vector<Rule> Catalog() { return Rules(); }

// ---------------------------------------------------------------------------------------------
// Shared routines.

bool floatingTag(std::string_view image) {
  if (image.find('@') != std::string_view::npos) return false;
  const std::size_t slash = image.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? image : image.substr(slash + 1);
  if (last.find(':') == std::string_view::npos) return true;
  return last.ends_with(":latest");
}

std::string window(std::int64_t seconds) {
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

bool builtinClusterRole(std::string_view name) {
  return name.starts_with("system:") || name == "cluster-admin" || name == "admin" ||
         name == "edit";
}

bool has(k8s::Value list, std::string_view s) {
  for (k8s::Value v : list.Items()) {
    if (v.IsString() && v.String() == s) return true;
  }
  return false;
}

bool IsBatch(std::string_view kind) { return kind == "Job" || kind == "CronJob"; }

std::string subjectName(k8s::Value subject) {
  const std::string_view kind = subject[k8s::keys::kind].String();
  const std::string_view ns = subject[k8s::keys::namespace_].String();
  const std::string_view name = subject[k8s::keys::name].String();
  if (kind == "ServiceAccount" && !ns.empty()) return fmt::format("{}/{}", ns, name);
  return std::string(name);
}

std::int64_t headroom(std::int64_t peak_milli) {
  std::int64_t v = base::SatMulDiv(peak_milli, 5, 4);
  if (v <= 50) return 50;
  const std::int64_t step = v < 1000 ? 10 : 100;
  if (v % step != 0) v = base::SatAdd(v, step - v % step);
  return v;
}

Ctx::PDBMap pdbsByNamespace(const engine::View& view) {
  Ctx::PDBMap out;
  for (k8s::PodDisruptionBudget& pdb : view.PDBs()) {
    Ctx::PDB entry{std::move(pdb), std::nullopt};
    const k8s::Value sel = entry.budget.Spec()[k8s::keys::selector];
    if (sel && !sel.IsNull()) {
      if (auto selector = k8s::LabelSelector::FromValue(sel)) entry.selector = std::move(*selector);
    }
    out[std::string(entry.budget.Namespace())].push_back(std::move(entry));
  }
  return out;
}

bool pdbCovers(const Ctx::PDBMap& pdbs, std::string_view ns, k8s::Value labels) {
  auto it = pdbs.find(ns);
  if (it == pdbs.end()) return false;
  for (const Ctx::PDB& pdb : it->second) {
    // A budget without a selector, or with one that does not convert, covers nothing; an empty
    // selector covers everything.
    if (pdb.selector && pdb.selector->Matches(labels)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Walks.

namespace {

bool ownedByKind(const k8s::TypedObject& obj, std::string_view kind) {
  for (const k8s::OwnerReferenceView& o : obj.OwnerReferences()) {
    if (o.Kind() == kind) return true;
  }
  return false;
}

template <typename T>
std::vector<T> inScope(std::vector<T> items, std::string_view ns) {
  if (!ns.empty()) {
    std::erase_if(items, [ns](const T& o) { return o.Namespace() != ns; });
  }
  engine::SortByNamespaceName(items);
  return items;
}

template <typename T>
engine::Workload workloadOf(std::string kind, const T& obj, std::int32_t replicas,
                            k8s::PodTemplateSpec tmpl) {
  return engine::Workload{std::move(kind), std::string(obj.Namespace()), std::string(obj.Name()),
                          replicas, std::move(tmpl)};
}

}  // namespace

std::vector<engine::Workload> walkWorkloads(const engine::View& view, std::string_view ns) {
  std::vector<engine::Workload> out;
  for (const auto& d : inScope(view.Deployments(), ns)) {
    out.push_back(workloadOf("Deployment", d, d.Replicas().value_or(1), d.Template()));
  }
  for (const auto& s : inScope(view.StatefulSets(), ns)) {
    out.push_back(workloadOf("StatefulSet", s, s.Replicas().value_or(1), s.Template()));
  }
  for (const auto& d : inScope(view.DaemonSets(), ns)) {
    out.push_back(workloadOf("DaemonSet", d, 1, d.Template()));
  }
  for (const auto& j : inScope(view.Jobs(), ns)) {
    if (ownedByKind(j, "CronJob")) continue;
    out.push_back(workloadOf("Job", j, 1, j.Template()));
  }
  for (const auto& c : inScope(view.CronJobs(), ns)) {
    out.push_back(workloadOf("CronJob", c, 1, c.Template()));
  }
  return out;
}

std::vector<k8s::Pod> unmanagedPods(const engine::View& view, std::string_view ns) {
  // The ReplicaSets a Deployment owns, by (namespace, name); the views point into `sets`.
  const std::vector<k8s::ReplicaSet> sets = view.ReplicaSets();
  std::set<std::pair<std::string_view, std::string_view>> deployment_rs;
  for (const k8s::ReplicaSet& rs : sets) {
    if (ownedByKind(rs, "Deployment")) deployment_rs.emplace(rs.Namespace(), rs.Name());
  }
  std::vector<k8s::Pod> out;
  for (k8s::Pod& pod : view.Pods()) {
    if (!ns.empty() && pod.Namespace() != ns) continue;
    if (pod.Phase() == "Succeeded") continue;
    bool walked = false;
    for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
      const std::string_view kind = o.Kind();
      if (kind == "Job" || kind == "DaemonSet" || kind == "StatefulSet" ||
          (kind == "ReplicaSet" && deployment_rs.contains({pod.Namespace(), o.Name()}))) {
        walked = true;
        break;
      }
    }
    if (!walked) out.push_back(std::move(pod));
  }
  engine::SortByNamespaceName(out);
  return out;
}

engine::Workload podWorkload(const k8s::Pod& pod) {
  return workloadOf("Pod", pod, 1, pod.AsTemplate());
}

// ---------------------------------------------------------------------------------------------
// The run context.

void Ctx::Flag(std::string_view kind, std::string_view ns, std::string_view name,
               std::string message, std::string suggestion) const {
  out_->push_back(CheckFinding{rule_->ID, rule_->Severity, std::string(kind), std::string(ns),
                               std::string(name), std::move(message), std::move(suggestion)});
}

void Ctx::Workloads(const std::function<void(const engine::Workload&)>& visit) const {
  if (run_ != nullptr) {
    for (const engine::Workload& w : run_->workloads) visit(w);
    return;
  }
  for (const engine::Workload& w : walkWorkloads(v_, ns_)) visit(w);
}

void Ctx::PodSpecs(const std::function<void(const engine::Workload&)>& visit) const {
  Workloads(visit);
  if (run_ != nullptr) {
    for (const k8s::Pod& pod : run_->unmanaged) visit(podWorkload(pod));
    return;
  }
  for (const k8s::Pod& pod : unmanagedPods(v_, ns_)) visit(podWorkload(pod));
}

std::optional<engine::ContainerUsage> Ctx::Observed(std::string_view container,
                                                    const engine::Workload& w) const {
  if (usage_ == nullptr || !*usage_ || pods_ == nullptr) return std::nullopt;
  const std::string key = engine::WorkloadKey(w.Kind, w.NS, w.Name);
  if (run_ == nullptr) return observe(key, container);
  std::string memo_key = key;
  memo_key.append("/").append(container);
  auto [it, added] = run_->observed.try_emplace(std::move(memo_key));
  if (added) it->second = observe(key, container);
  return it->second;
}

std::optional<engine::ContainerUsage> Ctx::observe(const std::string& workload_key,
                                                   std::string_view container) const {
  const std::vector<k8s::Pod> pods = pods_->PodsOf(workload_key);
  if (pods.empty()) return std::nullopt;
  engine::ContainerUsage out;
  out.CPUSamples = out.MemSamples = std::numeric_limits<int>::max();
  out.CPUWindowSec = out.MemWindowSec = std::numeric_limits<std::int64_t>::max();
  for (const k8s::Pod& pod : pods) {
    // A pod without data counts as all zeros: it lowers the sample counts, never the peaks.
    const engine::ContainerUsage u =
        (*usage_)(pod.Namespace(), pod.Name(), container).value_or(engine::ContainerUsage{});
    out.PeakCPUMilli = std::max(out.PeakCPUMilli, u.PeakCPUMilli);
    out.PeakMemBytes = std::max(out.PeakMemBytes, u.PeakMemBytes);
    out.CPUSamples = std::min(out.CPUSamples, u.CPUSamples);
    out.CPUWindowSec = std::min(out.CPUWindowSec, u.CPUWindowSec);
    out.MemSamples = std::min(out.MemSamples, u.MemSamples);
    out.MemWindowSec = std::min(out.MemWindowSec, u.MemWindowSec);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Entry points.

std::vector<CheckFinding> RunChecksWith(const engine::View& view, std::string_view ns,
                                        const engine::UsageFor& usage,
                                        const DisabledGroups& disabled,
                                        std::span<const CustomRule> custom) {
  std::vector<CheckFinding> out;
  const engine::PodIndex pods = engine::NewPodIndex(view);
  const Ctx::PDBMap pdbs = pdbsByNamespace(view);
  const RunIndex run{walkWorkloads(view, ns), unmanagedPods(view, ns)};
  for (const Rule& rule : Rules()) {
    if (disabled.contains(rule.Group)) continue;
    Ctx ctx(view, ns, &rule, &out, &usage, &pods, &pdbs, &run);
    rule.Eval(ctx);
  }
  if (!disabled.contains(kCustomGroup)) runCustom(view, ns, custom, out);
  return out;
}

std::vector<CheckFinding> RunChecksWithUsage(const engine::View& view, std::string_view ns,
                                             const engine::UsageFor& usage) {
  return RunChecksWith(view, ns, usage, {}, {});
}

std::int64_t CountScanned(const engine::View& view, std::string_view ns) {
  auto in_scope = [ns](const auto& items) {
    return static_cast<std::int64_t>(std::count_if(items.begin(), items.end(), [ns](const auto& o) {
      return ns.empty() || o.Namespace() == ns;
    }));
  };
  std::int64_t n = static_cast<std::int64_t>(walkWorkloads(view, ns).size()) +
                   static_cast<std::int64_t>(unmanagedPods(view, ns).size());
  n += in_scope(view.Roles()) + in_scope(view.RoleBindings()) + in_scope(view.PDBs());
  for (const k8s::ClusterRole& cr : view.ClusterRoles()) {
    if (!builtinClusterRole(cr.Name())) ++n;
  }
  n += static_cast<std::int64_t>(view.ClusterRoleBindings().size());
  return n;
}

bool UsageReady(const engine::View& view, const engine::UsageFor& usage) {
  if (!usage) return false;
  for (const k8s::Pod& pod : view.Pods()) {
    if (pod.Phase() != "Running") continue;
    for (const k8s::Container& c : engine::RunningContainers(pod.Spec())) {
      const auto u = usage(pod.Namespace(), pod.Name(), c.Name());
      if (u && (u->TrustworthyCPU() || u->TrustworthyMem())) return true;
    }
  }
  return false;
}

bool CanReadKind(const engine::View& view, std::string_view kind_id) {
  if (kind_id.empty()) return true;
  if (const auto* reader = dynamic_cast<const engine::KindReader*>(&view)) {
    return reader->KindReadable(kind_id);
  }
  return true;
}

}  // namespace torvane::checks
