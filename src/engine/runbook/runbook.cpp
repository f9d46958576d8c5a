#include "src/engine/runbook/runbook.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "src/engine/runbook/helpers.h"

namespace torvane::runbook {

namespace {

// The passes `investigate` makes at most.
constexpr int kMaxPasses = 6;

}  // namespace

Fact BoolFact(std::string key, bool value) { return Fact{std::move(key), value, ""}; }
Fact StrFact(std::string key, std::string value) {
  return Fact{std::move(key), std::move(value), ""};
}
Fact IntFact(std::string key, std::int64_t value) { return Fact{std::move(key), value, ""}; }

std::string_view TierName(ProbeTier tier) {
  return tier == ProbeTier::kNetwork ? "network" : "cache";
}

bool NetBudget::take(int n) {
  if (left_ < n) return false;
  left_ -= n;
  return true;
}

NetBudget newNetBudget() { return NetBudget(12); }

// ---------------------------------------------------------------------------------------------
// The case.

Case::Case(const engine::View& view, engine::LogTailer logs, engine::UsageFor usage,
           NetBudget* budget, engine::TriageItem item, const base::Clock& clock)
    : V(view),
      Logs(std::move(logs)),
      Usage(std::move(usage)),
      Item(std::move(item)),
      cat_(canonicalCat(Item.Cat)),
      now_(clock.Now()),
      budget_(budget != nullptr ? budget : &own_budget_) {}

const Fact* Case::FactOf(std::string_view key) const {
  auto it = facts_.find(key);
  return it == facts_.end() ? nullptr : &it->second;
}

bool Case::Has(std::string_view key) const { return FactOf(key) != nullptr; }

std::optional<FactValue> Case::Get(std::string_view key) const {
  const Fact* f = FactOf(key);
  if (f == nullptr) return std::nullopt;
  return f->Val;
}

bool Case::Bool(std::string_view key) const {
  const Fact* f = FactOf(key);
  const bool* b = f == nullptr ? nullptr : std::get_if<bool>(&f->Val);
  return b != nullptr && *b;
}

std::string Case::Str(std::string_view key) const {
  const Fact* f = FactOf(key);
  const std::string* s = f == nullptr ? nullptr : std::get_if<std::string>(&f->Val);
  return s == nullptr ? std::string() : *s;
}

std::int64_t Case::Int(std::string_view key) const {
  const Fact* f = FactOf(key);
  const std::int64_t* i = f == nullptr ? nullptr : std::get_if<std::int64_t>(&f->Val);
  return i == nullptr ? 0 : *i;
}

void Case::learn(std::string key, FactValue value, std::string from) {
  ++effects_;
  auto it = facts_.find(key);
  if (it == facts_.end()) {
    std::string k = key;
    facts_.emplace(std::move(k), Fact{std::move(key), std::move(value), std::move(from)});
    return;
  }
  it->second.Val = std::move(value);
  it->second.From = std::move(from);
}

void Case::Learn(std::string key, bool value) { learn(std::move(key), value, "step"); }
void Case::Learn(std::string key, std::string value) {
  learn(std::move(key), std::move(value), "step");
}
void Case::Learn(std::string key, const char* value) {
  learn(std::move(key), std::string(value), "step");
}
void Case::Learn(std::string key, std::int64_t value) { learn(std::move(key), value, "step"); }
void Case::Done() { Learn("closed", true); }

void Case::Headline(std::string text) {
  ++effects_;
  report_.Headline = std::move(text);
}

void Case::Fix(std::vector<std::string> lines) {
  ++effects_;
  for (std::string& l : lines) report_.Steps.push_back(std::move(l));
}

void Case::Cmd(std::vector<std::string> lines) {
  ++effects_;
  for (std::string& l : lines) report_.Commands.push_back(std::move(l));
}

void Case::Ref(std::string kind, std::string label, std::string ns, std::string name,
               std::string note) {
  ++effects_;
  report_.Ref(std::move(kind), std::move(label), std::move(ns), std::move(name), std::move(note));
}

void Case::Find(std::string sev, std::string title, std::string detail,
                std::vector<std::string> evidence) {
  ++effects_;
  for (engine::Finding& f : report_.Findings) {
    if (f.Title != title || f.Detail != detail) continue;
    for (std::string& e : evidence) {
      if (e.empty() || std::find(f.Evidence.begin(), f.Evidence.end(), e) != f.Evidence.end()) {
        continue;
      }
      f.Evidence.push_back(std::move(e));
    }
    if (sevRank(sev) < sevRank(f.Sev)) f.Sev = std::move(sev);
    return;
  }
  engine::Finding f{std::move(title), std::move(detail), std::move(sev), {}};
  for (std::string& e : evidence) {
    if (!e.empty()) f.Evidence.push_back(std::move(e));
  }
  report_.Findings.push_back(std::move(f));
}

void Case::satisfy(const Probe* probe, std::string_view id) {
  if (probe == nullptr || probed_.count(id) != 0) return;
  probed_.emplace(id);
  if (probe->Tier == ProbeTier::kNetwork) {
    const int cost = std::max(probe->Calls, 1);
    if (!budget_->take(cost)) {
      static constexpr std::string_view kSkipped =
          "skipped: this diagnosis has already made its allowance of cluster requests";
      learn(std::string(id) + ".skipped", std::string(kSkipped), std::string(id));
      trace({"probe", std::string(id), std::string(kSkipped), true});
      return;
    }
  }
  base::Result<std::vector<Fact>> facts = probe->Run(*this);
  if (!facts) {
    learn(std::string(id) + ".unavailable", facts.error().Message(), std::string(id));
    trace({"probe", std::string(id), facts.error().Message(), true});
    return;
  }
  for (Fact& f : *facts) {
    std::string from = f.From.empty() ? std::string(id) : std::move(f.From);
    learn(std::move(f.Key), std::move(f.Val), std::move(from));
  }
  trace({"probe", std::string(id), probe->Why, false});
}

engine::Report Case::take() {
  engine::Report out = std::move(report_);
  out.Trace = std::move(trace_);
  report_ = engine::Report{};
  trace_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tables.

std::string canonicalCat(std::string_view cat) {
  if (cat == "oom" || cat == "restart-spike") return "crashloop";
  if (cat == "degraded") return "rollout-stuck";
  if (cat == "hpa-maxed") return "hpa-broken";
  if (cat == "node-pressure") return "node-notready";
  return std::string(cat);
}

std::optional<std::string_view> kindResource(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> kindResources = {
      {"Pod", "pods"},
      {"Deployment", "deployments"},
      {"StatefulSet", "statefulsets"},
      {"DaemonSet", "daemonsets"},
      {"ReplicaSet", "replicasets"},
      {"Job", "jobs"},
      {"CronJob", "cronjobs"},
      {"Service", "services"},
      {"Ingress", "ingresses"},
      {"Node", "nodes"},
      {"PersistentVolumeClaim", "pvcs"},
      {"HorizontalPodAutoscaler", "hpas"},
  };
  auto it = kindResources.find(kind);
  if (it == kindResources.end()) return std::nullopt;
  return it->second;
}

Catalogs builtinCatalogs() { return Catalogs{probeCatalog(), stepCatalog()}; }

// ---------------------------------------------------------------------------------------------
// The engine.

engine::Report investigate(const engine::View& view, engine::LogTailer logs, engine::UsageFor usage,
                           std::span<const Step> steps, std::span<const Probe> probes,
                           NetBudget* budget, const engine::TriageItem& item,
                           const base::Clock& clock) {
  Case c(view, std::move(logs), std::move(usage), budget, item, clock);
  std::map<std::string_view, const Probe*> index;
  for (const Probe& p : probes) index.emplace(p.ID, &p);

  bool last_pass_ran = false;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    last_pass_ran = false;
    for (const Step& step : steps) {
      if (step.Cat != c.Cat() || c.ranStep(step.ID) || c.Bool("closed")) continue;
      if (step.When && !step.When(c)) continue;
      for (const std::string& need : step.Needs) {
        auto it = index.find(need);
        c.satisfy(it == index.end() ? nullptr : it->second, need);
      }
      c.markRan(step.ID);
      const int before = c.effects();
      if (step.Run) step.Run(c);
      std::string note = step.Title;
      if (c.effects() == before) note += " — nothing found";
      c.trace({"step", step.ID, std::move(note), false});
      last_pass_ran = true;
    }
    if (!last_pass_ran) break;
  }
  if (last_pass_ran && !c.Bool("closed")) {
    c.trace({"engine", "investigation.truncated",
             fmt::format("stopped after {} passes with steps still firing — there may be questions "
                         "this report never asked",
                         kMaxPasses),
             true});
  }
  return c.take();
}

engine::Report genericReport(const engine::TriageItem& item) {
  engine::Report r;
  r.Headline = fmt::format("{} on {} {}/{} — no specialized runbook yet; start with the basics",
                           item.Title, item.Kind, item.NS, item.Name);
  r.Findings.push_back({"Inspect the object and its events",
                        "Recent events usually name the failing controller or dependency.", "info",
                        {}});
  r.Commands = {describeCmd(item.Kind, item.NS, item.Name), genericEventsCmd(item.NS, item.Name)};
  return r;
}

engine::Report diagnose(const Catalogs& catalogs, const engine::View& view, engine::LogTailer logs,
                        engine::UsageFor usage, NetBudget* budget, const engine::TriageItem& item,
                        const base::Clock& clock) {
  const std::string cat = canonicalCat(item.Cat);
  const bool handled = std::any_of(catalogs.steps.begin(), catalogs.steps.end(),
                                   [&](const Step& s) { return s.Cat == cat; });
  if (!handled) return genericReport(item);
  return investigate(view, std::move(logs), std::move(usage), catalogs.steps, catalogs.probes,
                     budget, item, clock);
}

engine::Report ensureAnswer(engine::Report report, const engine::TriageItem& item) {
  if (report.Headline.empty()) report.Headline = "Nothing to diagnose here";
  if (report.Findings.empty()) {
    report.Findings.push_back(
        {"The state this alert was raised on is not observable any more",
         "Every check this runbook ran came back clean or found the object gone — the trace below "
         "lists what was looked at. The usual cause is recovery or replacement between triage and "
         "this click; the incident, if it persists, is under a newer name.",
         "info",
         {}});
  }
  if (!report.Steps.empty()) return report;
  report.Steps.push_back(
      "Re-run triage from the current board — this incident may have resolved or moved.");
  report.Steps.push_back(fmt::format("If it recurs, watch it live: `kubectl -n {} get {} {} -w`",
                                     orDefault(item.NS, "default"),
                                     item.Kind.empty() ? std::string("pod") : lower(item.Kind),
                                     item.Name));
  return report;
}

engine::Report DiagnoseWithUsage(const engine::View& view, engine::LogTailer logs,
                                 engine::UsageFor usage, const engine::TriageItem& item,
                                 const base::Clock& clock) {
  NetBudget budget = newNetBudget();
  return ensureAnswer(
      diagnose(builtinCatalogs(), view, std::move(logs), std::move(usage), &budget, item, clock),
      item);
}

}  // namespace torvane::runbook
