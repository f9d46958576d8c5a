// Best-practice checks: judge one cluster's configuration, read through `engine::View`, against a
// table of rules and return one finding per offending object (or container, role subject or
// capability).
//
// Three kinds of rule produce the same `CheckFinding`: the 24 general rules over pod
// specifications, RBAC objects and disruption budgets; the 4 usage rules that compare requests and
// limits with observed usage peaks (or with how an autoscaler is set up); and the user's own rules,
// CEL expressions loaded from a directory at start-up (`LoadCustomRules`).
//
// Nothing is cached or changed here: every run recomputes from the lists the view returns at that
// moment. The module knows nothing of the cluster object, the metrics store or the RPC service;
// usage arrives through the `engine::UsageFor` function the caller hands in.
//
// Thread safety: the rule table is built once, on first use, and only read afterwards; runs take no
// locks and any number may proceed at once over the same or different views. Loaded custom rules
// are immutable and may be shared by concurrent runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/error.h"
#include "lib/cel/cel.h"
#include "lib/k8s/labels.h"
#include "lib/k8s/typed.h"
#include "src/engine/pods.h"
#include "src/engine/vocabulary.h"

namespace torvane::checks {

// One finding. All seven JSON keys are always written, also when empty.
struct CheckFinding {
  std::string Rule;        // rule: the rule id; "custom." + id for user rules
  std::string Sev;         // sev: "crit", "warn" or "info"
  std::string Kind;        // kind: the object's Kubernetes kind (a user rule's kind for user rules)
  std::string NS;          // ns: empty for cluster-scoped objects
  std::string Name;        // name
  std::string Message;     // message: what is wrong
  std::string Suggestion;  // suggestion: what to do about it

  friend bool operator==(const CheckFinding&, const CheckFinding&) = default;
};

boost::json::value ToJson(const CheckFinding& f);
boost::json::value ToJson(std::span<const CheckFinding> findings);

class Ctx;

// One built-in rule.
struct Rule {
  std::string ID;           // stable id, lower-case words joined by "-"; the key of suppressions
  std::string Title;        // one-line name shown in the catalogue
  std::string Category;     // "security", "reliability" or "efficiency"
  std::string Severity;     // "crit", "warn" or "info"; copied into every finding
  std::string Standard;     // the published standard the rule follows, or empty
  std::string Docs;         // the public Kubernetes documentation page the rule rests on
  std::string Group;        // the switchable group ("pod-security", "rbac", ...)
  std::string Why;          // a paragraph explaining the risk
  bool NeedsUsage = false;  // speaks only when usage history exists
  std::string NeedsKind;    // a kind id that must be readable for the rule to mean anything
  void (*Eval)(Ctx&) = nullptr;
};

// The 28 built-in rules in table order (the 24 general rules, then the 4 usage rules), with their
// groups and explanations filled. Table order is run order and catalogue order.
const std::vector<Rule>& Rules();

// A fresh copy of `Rules()`; the caller may change it freely.
std::vector<Rule> Catalog();

// The group that switches off every user rule at once.
inline constexpr std::string_view kCustomGroup = "custom";

// Names of disabled check groups (the cluster setting); a name no rule has changes nothing.
using DisabledGroups = std::set<std::string, std::less<>>;

// One user rule, loaded from a rule file (see LoadCustomRules).
struct CustomRule {
  std::string ID;          // findings carry "custom." + ID
  std::string Title;       // kept with the rule, not carried into findings
  std::string Severity;    // "crit", "warn" or "info"
  std::string Kind;        // one of the eight kinds the rules may judge
  std::string CEL;         // a bool expression over the variable `object`
  std::string Message;     // the finding's message, used as written
  std::string Suggestion;  // the finding's suggestion, used as written

  // The compiled expression; a rule without one is never evaluated.
  std::optional<cel::Program> prog;

  // Validates the record and compiles its expression in `env` (which declares `object`). Errors,
  // the first failing check deciding: "id is required", "severity %q is not crit|warn|info",
  // "kind %q is not supported (want one of ...)", "message is required", "cel: <compiler error>",
  // "cel: expression yields <type>, want bool".
  base::Status compile(const cel::Env& env);
};

// Reads every rule file of `dir` (names ending ".yaml" or ".yml", not recursively, in name order;
// documents separated by lines starting "---"), validates and compiles each rule. Returns the rules
// sorted by id. The first failure ends the load, nothing partial returned: a directory or file read
// error as the OS reports it; "FILE: <strict YAML error>"; "FILE: rule %q: <compile error>";
// "FILE: rule %q already defined in EARLIER_FILE". File names are bare names within `dir`.
base::Result<std::vector<CustomRule>> LoadCustomRules(const std::string& dir);

// Runs every rule of Rules() whose group is not disabled, then the user rules unless the group
// "custom" is disabled. `ns` scopes the run ("" for every namespace; cluster-wide RBAC rules speak
// whatever the scope). An empty `usage` makes the usage-history rules silent. Findings come rule by
// rule in table order, within a rule in walk order (each kind's objects by namespace and name), the
// user rules last, by id. Never fails.
std::vector<CheckFinding> RunChecksWith(const engine::View& view, std::string_view ns,
                                        const engine::UsageFor& usage,
                                        const DisabledGroups& disabled,
                                        std::span<const CustomRule> custom);

// RunChecksWith with nothing disabled and no user rules.
std::vector<CheckFinding> RunChecksWithUsage(const engine::View& view, std::string_view ns,
                                             const engine::UsageFor& usage);

// How many objects a run over that scope looks at: workloads, pods without a controller, Roles,
// RoleBindings and budgets in scope, ClusterRoles other than the built-in ones, all
// ClusterRoleBindings. User rules add nothing.
std::int64_t CountScanned(const engine::View& view, std::string_view ns);

// Whether some container of a Running pod (any namespace) has trustworthy CPU or memory history;
// false without a usage function.
bool UsageReady(const engine::View& view, const engine::UsageFor& usage);

// True for an empty kind id; otherwise the view's KindReadable answer when it implements
// `engine::KindReader`; otherwise true.
bool CanReadKind(const engine::View& view, std::string_view kind_id);

// The run's pre-walked workloads and unmanaged pods, filled once at the start of a run.
struct RunIndex {
  std::vector<engine::Workload> workloads;
  std::vector<k8s::Pod> unmanaged;
  // Observed usage by workload key and container name, filled as the usage rules ask: each
  // container's pods are asked once per run, not once per rule. A run is one thread's.
  mutable std::unordered_map<std::string, std::optional<engine::ContainerUsage>> observed = {};
};

// The run context one rule receives: the view, the scope, the running rule, the shared finding
// list, the usage function and the per-run indexes. Rule bodies read the cluster through it and
// report through Flag.
class Ctx {
 public:
  // One budget with its selector converted once per run (nullopt: no selector, or one that does
  // not convert).
  struct PDB {
    k8s::PodDisruptionBudget budget;
    std::optional<k8s::LabelSelector> selector;
  };
  using PDBMap = std::map<std::string, std::vector<PDB>, std::less<>>;

  Ctx(const engine::View& view, std::string_view ns, const Rule* rule,
      std::vector<CheckFinding>* out, const engine::UsageFor* usage, const engine::PodIndex* pods,
      const PDBMap* pdbs_by_ns, const RunIndex* run)
      : v_(view),
        ns_(ns),
        rule_(rule),
        out_(out),
        usage_(usage),
        pods_(pods),
        pdbs_by_ns_(pdbs_by_ns),
        run_(run) {}

  const engine::View& View() const { return v_; }
  // True when the run's scope is empty or equals `ns`.
  bool InScope(std::string_view ns) const { return ns_.empty() || ns_ == ns; }
  std::string_view Scope() const { return ns_; }
  // Appends a finding of the running rule (its id and severity) with these texts.
  void Flag(std::string_view kind, std::string_view ns, std::string_view name, std::string message,
            std::string suggestion) const;
  // Every workload of the run in walk order: Deployments, StatefulSets, DaemonSets, Jobs that no
  // CronJob owns, CronJobs.
  void Workloads(const std::function<void(const engine::Workload&)>& visit) const;
  // Every workload, then every unmanaged pod as a workload of kind "Pod".
  void PodSpecs(const std::function<void(const engine::Workload&)>& visit) const;
  // The usage of one container across the workload's running pods: the largest peaks and the
  // smallest sample counts and windows; nullopt without a usage function or running pods.
  std::optional<engine::ContainerUsage> Observed(std::string_view container,
                                                 const engine::Workload& w) const;
  // The run's budgets by namespace (view order within a namespace).
  const PDBMap& PDBsByNS() const { return *pdbs_by_ns_; }

 private:
  std::optional<engine::ContainerUsage> observe(const std::string& workload_key,
                                                std::string_view container) const;

  const engine::View& v_;
  std::string_view ns_;
  const Rule* rule_;
  std::vector<CheckFinding>* out_;
  const engine::UsageFor* usage_;  // may hold an empty function
  const engine::PodIndex* pods_;
  const PDBMap* pdbs_by_ns_;
  const RunIndex* run_;  // may be null: walk the view instead
};

}  // namespace torvane::checks
