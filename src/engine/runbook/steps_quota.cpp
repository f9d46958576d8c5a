// The quota-denied and pdb-blocked runbooks, each with the probe that feeds it.
#include <re2/re2.h>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/k8s/intorstr.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/patterns.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

// ---------------------------------------------------------------------------------------------
// Quota.

ProbeResult probeQuota(const Case& c) {
  std::vector<Fact> facts;
  if (c.Item.Kind == "ReplicaSet") {
    for (const k8s::ReplicaSet& rs : c.V.ReplicaSets()) {
      if (rs.Namespace() != c.Item.NS || rs.Name() != c.Item.Name) continue;
      facts.push_back(IntFact("quota.rsDesired", rs.Replicas().value_or(1)));
      facts.push_back(IntFact("quota.rsReady", rs.Status()["readyReplicas"].Int()));
    }
  }
  const auto denial =
      newestEventAbout(c.V, c.Item.Kind, c.Item.NS, c.Item.Name, [](const k8s::Event& e) {
        return e.Reason() == "FailedCreate" &&
               e.Message().find("exceeded quota") != std::string_view::npos;
      });
  if (!denial) return facts;
  const std::string message(denial->Message());
  facts.push_back(BoolFact("quota.denied", true));
  facts.push_back(StrFact("quota.message", collapseSpace(message)));
  std::string name, requested, used, limited;
  if (RE2::PartialMatch(message, quotaDeniedRe(), &name, &requested, &used, &limited)) {
    facts.push_back(StrFact("quota.name", trim(name)));
    facts.push_back(StrFact("quota.requested", trim(requested)));
    facts.push_back(StrFact("quota.used", trim(used)));
    facts.push_back(StrFact("quota.limited", trim(limited)));
  }
  return facts;
}

void quotaOpen(Case& c) {
  if (c.Bool("quota.denied")) {
    c.Learn("quota.opened", true);
    return;
  }
  const std::int64_t desired = c.Int("quota.rsDesired");
  const std::int64_t ready = c.Int("quota.rsReady");
  if (desired > 0 && ready >= desired) {
    c.Headline(fmt::format("Resolved — the controller has all {} replicas now", desired));
    c.Find("ok", "Recovered: pods were created after the denial",
           "Every replica this controller wants is ready, so either the quota was raised or "
           "something else released the headroom.",
           {fmt::format("ready: {} of {}", ready, desired)});
    c.Done();
    return;
  }
  c.Headline("No quota denial in the current event window");
  c.Find("info", "The FailedCreate events have expired",
         "Events live for about an hour. If the workload is still short of replicas the quota may "
         "still be the reason — the next creation attempt will re-emit the denial.",
         {"kubectl -n " + c.Item.NS + " describe quota"});
  c.Done();
}

void quotaExceeded(Case& c) {
  const std::string name = c.Str("quota.name");
  const std::string requested = c.Str("quota.requested");
  const std::string used = c.Str("quota.used");
  const std::string limited = c.Str("quota.limited");
  c.Headline(fmt::format("ResourceQuota {} is exhausted — new pods in {} are refused",
                         base::Quote(name), c.Item.NS));
  c.Find("crit", "The namespace is at its limit",
         fmt::format("Each attempt asks for {} on top of {} already used, against a limit of {}. "
                     "The controller keeps retrying and will succeed the moment there is headroom.",
                     requested, used, limited),
         {"requested: " + requested, "used: " + used, "limited: " + limited});
  c.Fix({fmt::format("`kubectl -n {} describe quota {}` — see what is consuming the budget; "
                     "deleting finished or abandoned workloads frees it immediately.",
                     c.Item.NS, name),
         "Or raise the quota if the usage is legitimate — it is a namespace policy object, usually "
         "owned by whoever owns the cluster."});
  if (c.Item.Kind == "ReplicaSet") {
    c.Ref("replicasets", "ReplicaSet", c.Item.NS, c.Item.Name, "the controller being refused");
  }
  c.Done();
}

void quotaUnparsed(Case& c) {
  c.Headline(fmt::format("A ResourceQuota in {} is refusing pod creation", c.Item.NS));
  c.Find("crit", "Creation denied by quota", c.Str("quota.message"));
  c.Fix({fmt::format("`kubectl -n {} describe quota` — the denial names the quota and the resource "
                     "that ran out.",
                     c.Item.NS)});
  c.Done();
}

// ---------------------------------------------------------------------------------------------
// Disruption budgets.

ProbeResult probePDB(const Case& c) {
  std::optional<k8s::PodDisruptionBudget> pdb;
  for (k8s::PodDisruptionBudget& p : c.V.PDBs()) {
    if (p.Namespace() == c.Item.NS && p.Name() == c.Item.Name) {
      pdb = std::move(p);
      break;
    }
  }
  if (!pdb) return base::Fail(fmt::format("pdb {}/{} no longer exists", c.Item.NS, c.Item.Name));
  std::string rule;
  for (const std::string_view key : {"minAvailable", "maxUnavailable"}) {
    const k8s::Value v = pdb->Spec()[key];
    if (!v || v.IsNull()) continue;
    const auto value = k8s::IntOrString::FromValue(v);
    rule = std::string(key) + ": " + (value ? value->String() : std::string(v.String()));
    break;
  }
  const k8s::Value st = pdb->Status();
  return std::vector<Fact>{
      BoolFact("pdb.exists", true),
      StrFact("pdb.rule", rule),
      IntFact("pdb.allowed", st["disruptionsAllowed"].Int()),
      IntFact("pdb.healthy", st["currentHealthy"].Int()),
      IntFact("pdb.desired", st["desiredHealthy"].Int()),
      IntFact("pdb.expected", st["expectedPods"].Int()),
  };
}

void pdbOpen(Case& c) {
  if (c.Bool("pdb.exists")) {
    c.Cmd({fmt::format("kubectl -n {} get pdb {} -o wide", c.Item.NS, c.Item.Name)});
    c.Learn("pdb.opened", true);
    return;
  }
  c.Headline("The PodDisruptionBudget no longer exists — nothing is blocking evictions");
  c.Find("ok", "Recovered: the budget was deleted",
         "With no budget over these pods, drains and evictions proceed normally.");
  c.Done();
}

namespace {

std::vector<std::string> BudgetEvidence(const Case& c) {
  return {c.Str("pdb.rule"),
          fmt::format("healthy: {} · needed: {} · expected: {}", c.Int("pdb.healthy"),
                      c.Int("pdb.desired"), c.Int("pdb.expected"))};
}

}  // namespace

void pdbBelowBudget(Case& c) {
  c.Headline(fmt::format("Only {} of the {} healthy pods this budget demands — evictions are "
                         "refused until the workload heals",
                         c.Int("pdb.healthy"), c.Int("pdb.desired")));
  c.Find("crit", "Below the disruption budget",
         "The budget is doing its job over a workload that is already short of healthy pods. The "
         "eviction refusals are a symptom — the unhealthy pods are the incident, and they will have "
         "their own entries on the board.",
         BudgetEvidence(c));
  c.Fix({"Fix the unhealthy pods first; the budget unblocks itself the moment enough are Ready.",
         "If a drain is stuck RIGHT NOW and losing a pod is acceptable, `kubectl drain "
         "--disable-eviction` bypasses the budget — it deletes instead of evicting, so use it "
         "knowingly."});
  c.Ref("pdbs", "PodDisruptionBudget", c.Item.NS, c.Item.Name, "the refusing budget");
  c.Done();
}

void pdbZeroHeadroom(Case& c) {
  c.Headline(fmt::format(
      "This budget requires all {} pods healthy, so it can never allow an eviction",
      c.Int("pdb.expected")));
  c.Find("warn", "Zero disruption headroom by construction",
         "Every pod is healthy and the budget still allows no disruption: the rule demands as many "
         "healthy pods as exist. The next node drain or upgrade will hang on this object until "
         "someone intervenes.",
         BudgetEvidence(c));
  c.Fix({"Run more replicas than the budget demands — one spare is enough to let evictions proceed.",
         "Or loosen the rule (lower minAvailable / raise maxUnavailable) if the workload tolerates "
         "it."});
  c.Ref("pdbs", "PodDisruptionBudget", c.Item.NS, c.Item.Name, "the zero-headroom budget");
  c.Done();
}

void pdbHeadroom(Case& c) {
  const std::int64_t allowed = c.Int("pdb.allowed");
  c.Headline(fmt::format("This budget allows {} disruption(s) now — evictions proceed", allowed));
  c.Find("ok", "Recovered: the budget has headroom",
         "Enough pods are healthy that voluntary evictions are permitted again; any stuck drain will "
         "have resumed on its next retry.",
         {fmt::format("disruptionsAllowed: {}", allowed)});
  c.Ref("pdbs", "PodDisruptionBudget", c.Item.NS, c.Item.Name, "the budget, with headroom");
  c.Done();
}

}  // namespace torvane::runbook
