// Diagnosis runbooks: given a triage item (or several, an incident), investigate the way an
// experienced operator would and write a `Report` of headline, findings, advice, commands, object
// links and a trace of what was looked at.
//
// The engine walks a step catalogue: every step belongs to the runbook of one triage category, names
// the probes it needs (each run at most once per case), may carry a condition over the facts learnt
// so far, and writes the report through the case. Probes read one aspect of the cluster into facts;
// "cache" probes read only the cluster's `View`, "network" probes call the log tail or the usage
// lookup and are charged against an allowance of 12 cluster requests per diagnosis (shared by the
// members of one incident).
//
// What this module may not know: it reads the cluster only through `engine::View` and its
// known-ness interfaces, log tails through `engine::LogTailer` and usage through
// `engine::UsageFor`; it never reaches the network, the store or the cluster object itself.
//
// Thread safety: a diagnosis runs synchronously on the caller's thread and takes no locks. The
// catalogues and tables are built once, on first use, and only read afterwards, so any number of
// diagnoses may run at once. A `Case` belongs to one diagnosis.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "src/engine/vocabulary.h"

namespace torvane::runbook {

// ---------------------------------------------------------------------------------------------
// Facts, probes and steps.

// A fact's value: a boolean, a text or a 64-bit integer.
using FactValue = std::variant<bool, std::string, std::int64_t>;

// One thing learnt about a case. `From` is the probe that learnt it, or "step".
struct Fact {
  std::string Key;
  FactValue Val;
  std::string From;  // empty in a probe's result: the engine fills in the probe's id
};

// Facts as probes write them (From left empty).
Fact BoolFact(std::string key, bool value);
Fact StrFact(std::string key, std::string value);
Fact IntFact(std::string key, std::int64_t value);

enum class ProbeTier {
  kCache,    // reads only the cluster view; free
  kNetwork,  // calls the log or usage source; charged against the allowance
};
// "cache" or "network".
std::string_view TierName(ProbeTier tier);

class Case;

// One probe of the probe catalogue.
struct Probe {
  std::string ID;
  ProbeTier Tier = ProbeTier::kCache;
  std::string Why;  // the trace note of a run without error
  int Calls = 0;    // requests one run may make; a network probe is charged at least 1
  std::function<base::Result<std::vector<Fact>>(const Case&)> Run;
};

// One step of the step catalogue.
struct Step {
  std::string ID;
  std::string Title;  // the trace note
  std::string Cat;    // the canonical category whose runbook holds the step
  std::vector<std::string> Needs;          // probe ids, satisfied in order before Run
  std::function<bool(const Case&)> When;   // empty: the step runs whenever its case is open
  std::function<void(Case&)> Run;
};

// The allowance of cluster requests of one diagnosis or one incident.
class NetBudget {
 public:
  explicit NetBudget(int left = 12) : left_(left) {}
  // Spends n and answers true when at least n is left; otherwise changes nothing, answers false.
  bool take(int n);
  int left() const { return left_; }

 private:
  int left_;
};

// A fresh allowance of 12 requests.
NetBudget newNetBudget();

// ---------------------------------------------------------------------------------------------
// The case.

// The state of one diagnosed item: its inputs, its facts, what ran, and the report being written.
// Probes read it; steps read it and write to it. Every write counts one effect (the engine notes
// whether a step wrote anything).
class Case {
 public:
  const engine::View& V;
  engine::LogTailer Logs;    // may be empty
  engine::UsageFor Usage;    // may be empty
  engine::TriageItem Item;   // as handed in, with the category it came with

  // A null budget stands for a fresh allowance of 12 owned by the case.
  Case(const engine::View& view, engine::LogTailer logs, engine::UsageFor usage,
       NetBudget* budget, engine::TriageItem item, const base::Clock& clock);
  Case(const Case&) = delete;
  Case& operator=(const Case&) = delete;

  // The item's category after the aliases ("oom" runs as "crashloop").
  const std::string& Cat() const { return cat_; }
  // "Now" for every time rule of the diagnosis (read once, when the case was made).
  base::SysTime Now() const { return now_; }

  // Fact readers: a missing fact, or one of another type, reads as none, false, "" or 0.
  bool Has(std::string_view key) const;
  std::optional<FactValue> Get(std::string_view key) const;
  bool Bool(std::string_view key) const;
  std::string Str(std::string_view key) const;
  std::int64_t Int(std::string_view key) const;
  // The whole fact, for tests and traces; nullptr when unknown.
  const Fact* FactOf(std::string_view key) const;

  // Stores {key, value, from}, replacing an earlier fact of the key; one effect.
  void learn(std::string key, FactValue value, std::string from);
  // learn with from "step".
  void Learn(std::string key, bool value);
  void Learn(std::string key, std::string value);
  void Learn(std::string key, const char* value);
  void Learn(std::string key, std::int64_t value);
  // Learn("closed", true): no further step of the case runs.
  void Done();

  // Report writers, one effect each (even when they add nothing).
  void Headline(std::string text);            // replaces the headline
  void Fix(std::vector<std::string> lines);   // appends advice lines (Steps)
  void Cmd(std::vector<std::string> lines);   // appends command lines
  void Ref(std::string kind, std::string label, std::string ns, std::string name,
           std::string note);
  // Adds a finding, or merges into the one with the same title and detail: the new non-empty
  // evidence lines it does not hold yet are appended and a more severe severity is taken ("crit"
  // above "warn" above the rest). Empty evidence lines are dropped.
  void Find(std::string sev, std::string title, std::string detail,
            std::vector<std::string> evidence = {});
  // Counts an effect without writing.
  void touched() { ++effects_; }

  const engine::Report& report() const { return report_; }

  // Engine side (used by `investigate`, public for tests of synthetic catalogues).
  // Runs a probe at most once per case (nullptr: an unknown id, ignored), charging a network probe
  // against the allowance and recording the outcome as facts and a trace entry.
  void satisfy(const Probe* probe, std::string_view id);
  int effects() const { return effects_; }
  bool ranStep(std::string_view id) const { return ran_steps_.count(std::string(id)) != 0; }
  void markRan(std::string id) { ran_steps_.insert(std::move(id)); }
  void trace(engine::TraceEntry entry) { trace_.push_back(std::move(entry)); }
  // Hands the report over (with its trace), leaving the case empty.
  engine::Report take();

 private:
  std::string cat_;
  base::SysTime now_;
  NetBudget own_budget_;
  NetBudget* budget_;
  std::map<std::string, Fact, std::less<>> facts_;
  std::set<std::string> ran_steps_;
  std::set<std::string, std::less<>> probed_;
  int effects_ = 0;
  engine::Report report_;
  std::vector<engine::TraceEntry> trace_;
};

// ---------------------------------------------------------------------------------------------
// The catalogues.

// The 29 probes and the 104 steps, in their fixed order; built once, read-only afterwards.
const std::vector<Probe>& probeCatalog();
const std::vector<Step>& stepCatalog();

// The catalogues a diagnosis runs (the built-in ones unless a test hands in its own).
struct Catalogs {
  std::span<const Probe> probes;
  std::span<const Step> steps;
};
Catalogs builtinCatalogs();

// The category a runbook answers for `cat`: "oom" and "restart-spike" run as "crashloop",
// "degraded" as "rollout-stuck", "hpa-maxed" as "hpa-broken", "node-pressure" as "node-notready";
// any other category is its own.
std::string canonicalCat(std::string_view cat);

// Kind name -> kind id of the object links ("Pod" -> "pods", ...; 12 kinds); nullopt elsewhere.
std::optional<std::string_view> kindResource(std::string_view kind);

// The incident rank of a category as the item carries it (0 is closest to a root cause; 3 for a
// category that is not listed).
int catRank(std::string_view cat);

// ---------------------------------------------------------------------------------------------
// Entry points.

// Diagnoses one item with a fresh allowance of 12 and fills in a default answer where the report
// would be empty (`ensureAnswer`).
engine::Report DiagnoseWithUsage(const engine::View& view, engine::LogTailer logs,
                                 engine::UsageFor usage, const engine::TriageItem& item,
                                 const base::Clock& clock = base::SystemClock());

// Diagnoses the items as one incident (one shared allowance) and merges the members' reports into
// the report of the lead member (the first of the lowest rank). An empty list gives the headline
// "Nothing to diagnose" alone.
engine::Report DiagnoseIncidentWithUsage(const engine::View& view, engine::LogTailer logs,
                                         engine::UsageFor usage,
                                         const std::vector<engine::TriageItem>& items,
                                         const base::Clock& clock = base::SystemClock());
// The same over given catalogues (tests).
engine::Report DiagnoseIncidentWith(const Catalogs& catalogs, const engine::View& view,
                                    engine::LogTailer logs, engine::UsageFor usage,
                                    const std::vector<engine::TriageItem>& items,
                                    const base::Clock& clock);

// The inner entry: `investigate` over the catalogues when some step has the item's canonical
// category, else `genericReport`. No default-answer fill.
engine::Report diagnose(const Catalogs& catalogs, const engine::View& view, engine::LogTailer logs,
                        engine::UsageFor usage, NetBudget* budget, const engine::TriageItem& item,
                        const base::Clock& clock);

// Runs the steps of the item's canonical category, in order, in at most 6 passes (see runbook.cpp);
// a null budget is replaced by a fresh one of 12.
engine::Report investigate(const engine::View& view, engine::LogTailer logs, engine::UsageFor usage,
                           std::span<const Step> steps, std::span<const Probe> probes,
                           NetBudget* budget, const engine::TriageItem& item,
                           const base::Clock& clock);

// The report of a category without a runbook: the basics to start from.
engine::Report genericReport(const engine::TriageItem& item);

// Completes a report so the user never sees an empty one: a default headline, a default finding
// and two advice lines where those are missing.
engine::Report ensureAnswer(engine::Report report, const engine::TriageItem& item);

}  // namespace torvane::runbook
