// The engine over synthetic catalogues: passes, conditions, the closed flag, probes run once and
// their outcomes, the allowance of network requests, finding merges, the generic report and the
// default-answer fill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using fixture::FixtureNow;
using fixture::FixtureView;
using fixture::Summary;

engine::TriageItem ItemOf(std::string cat) {
  return fixture::Item(std::move(cat), "Pod", "shop", "web-1");
}

engine::Report Investigate(const std::vector<Step>& steps, const std::vector<Probe>& probes,
                           const engine::TriageItem& item, NetBudget* budget = nullptr) {
  static const FixtureView view;
  base::ManualClock clock(FixtureNow());
  return investigate(view, nullptr, nullptr, steps, probes, budget, item, clock);
}

std::function<bool(const Case&)> Has(std::string key) {
  return [key = std::move(key)](const Case& c) { return c.Bool(key); };
}
std::function<void(Case&)> Learns(std::string key) {
  return [key = std::move(key)](Case& c) { c.Learn(key, true); };
}

TEST(InvestigateTest, ALaterFlagBringsAnEarlierStepInOnTheNextPass) {
  const std::vector<Step> steps = {
      {"a.second", "Second", "x", {}, Has("b.done"), Learns("a.done")},
      {"b.first", "First", "x", {}, nullptr, Learns("b.done")},
      {"c.other", "Other category", "y", {}, nullptr, Learns("c.done")},
  };
  const engine::Report r = Investigate(steps, {}, ItemOf("x"));
  EXPECT_EQ(Summary(r),
            "headline: \n"
            "trace step b.first: First\n"
            "trace step a.second: Second\n");
}

TEST(InvestigateTest, StopsAfterSixPassesAndSaysSo) {
  // s1 waits for f2, s2 for f3, ... s7 runs at once: one step per pass.
  auto chain = [](int n) {
    std::vector<Step> steps;
    for (int i = 1; i <= n; ++i) {
      const std::string next = "f" + std::to_string(i + 1);
      steps.push_back({"s" + std::to_string(i), "Step " + std::to_string(i), "x", {},
                       i == n ? std::function<bool(const Case&)>() : Has(next),
                       Learns("f" + std::to_string(i))});
    }
    return steps;
  };
  engine::Report r = Investigate(chain(7), {}, ItemOf("x"));
  ASSERT_EQ(r.Trace.size(), 7u);
  EXPECT_EQ(r.Trace[5].ID, "s2");
  EXPECT_EQ(r.Trace[6], (engine::TraceEntry{"engine", "investigation.truncated",
                                            "stopped after 6 passes with steps still firing — there "
                                            "may be questions this report never asked",
                                            true}));

  // Five steps take five passes; the sixth runs nothing, so no truncation is noted.
  r = Investigate(chain(5), {}, ItemOf("x"));
  ASSERT_EQ(r.Trace.size(), 5u) << Summary(r);
  EXPECT_EQ(r.Trace.back().ID, "s1");

  // A sixth pass that closes the case is not a truncation either.
  std::vector<Step> closing = chain(7);
  closing[1].Run = [](Case& c) { c.Done(); };
  r = Investigate(closing, {}, ItemOf("x"));
  ASSERT_EQ(r.Trace.size(), 6u) << Summary(r);
  EXPECT_EQ(r.Trace.back().ID, "s2");
}

TEST(InvestigateTest, AClosedCaseRunsNoFurtherStep) {
  const std::vector<Step> steps = {
      {"a", "Close", "x", {}, nullptr, [](Case& c) { c.Done(); }},
      {"b", "Never", "x", {}, nullptr, Learns("b")},
  };
  EXPECT_EQ(Summary(Investigate(steps, {}, ItemOf("x"))), "headline: \ntrace step a: Close\n");
}

TEST(InvestigateTest, ProbesRunOnceBeforeTheirFirstStepAndNeverCountAsFindings) {
  int runs = 0;
  const std::vector<Probe> probes = {
      {"p", ProbeTier::kCache, "read p", 0,
       [&runs](const Case&) -> base::Result<std::vector<Fact>> {
         ++runs;
         Fact own = StrFact("p.other", "x");
         own.From = "elsewhere";
         return std::vector<Fact>{BoolFact("p.ok", true), IntFact("p.n", 3), own,
                                  IntFact("p.n", 4)};
       }},
      {"bad", ProbeTier::kCache, "never shown", 0,
       [](const Case&) -> base::Result<std::vector<Fact>> { return base::Fail("pod is gone"); }},
  };
  std::map<std::string, std::string> seen;  // fact -> From, read by the last step
  const std::vector<Step> steps = {
      {"a", "Reads p", "x", {"p", "nosuch"}, nullptr, [](Case&) {}},
      {"b", "Reads p again", "x", {"p", "bad"}, nullptr,
       [&seen](Case& c) {
         for (const char* key : {"p.ok", "p.n", "p.other", "bad.unavailable"}) {
           const Fact* f = c.FactOf(key);
           seen[key] = f == nullptr ? "(none)" : f->From;
         }
         EXPECT_EQ(c.Int("p.n"), 4);
         EXPECT_EQ(c.Str("bad.unavailable"), "pod is gone");
         c.touched();
       }},
  };
  const engine::Report r = Investigate(steps, probes, ItemOf("x"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Summary(r),
            "headline: \n"
            "trace probe p: read p\n"
            "trace step a: Reads p — nothing found\n"
            "trace probe bad: pod is gone [missing]\n"
            "trace step b: Reads p again\n");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"p.ok", "p"},
                                                     {"p.n", "p"},
                                                     {"p.other", "elsewhere"},
                                                     {"bad.unavailable", "bad"}}));
}

TEST(InvestigateTest, NetworkProbesSpendTheAllowance) {
  int log_runs = 0, usage_runs = 0, free_runs = 0;
  auto counting = [](int& n) {
    return [&n](const Case&) -> base::Result<std::vector<Fact>> {
      ++n;
      return std::vector<Fact>{};
    };
  };
  const std::vector<Probe> probes = {
      {"logs", ProbeTier::kNetwork, "logs", 2, counting(log_runs)},
      {"usage", ProbeTier::kNetwork, "usage", 1, counting(usage_runs)},
      {"free", ProbeTier::kNetwork, "charged one anyway", 0, counting(free_runs)},
  };
  const std::vector<Step> steps = {
      {"a", "Needs both", "x", {"logs", "usage"}, nullptr, [](Case&) {}},
      {"b", "Needs logs again", "x", {"logs", "free"}, nullptr, [](Case& c) {
         // Refused probes are not tried again, even in a later step.
         EXPECT_EQ(c.Str("logs.skipped"),
                   "skipped: this diagnosis has already made its allowance of cluster requests");
       }},
  };
  NetBudget budget(1);
  const engine::Report r = Investigate(steps, probes, ItemOf("x"), &budget);
  EXPECT_EQ(log_runs, 0);
  EXPECT_EQ(usage_runs, 1);
  EXPECT_EQ(free_runs, 0);
  EXPECT_EQ(budget.left(), 0);
  EXPECT_EQ(Summary(r),
            "headline: \n"
            "trace probe logs: skipped: this diagnosis has already made its allowance of cluster "
            "requests [missing]\n"
            "trace probe usage: usage\n"
            "trace step a: Needs both — nothing found\n"
            "trace probe free: skipped: this diagnosis has already made its allowance of cluster "
            "requests [missing]\n"
            "trace step b: Needs logs again — nothing found\n");

  // Without an allowance handed in, a case has 12 of its own.
  NetBudget fresh = newNetBudget();
  EXPECT_TRUE(fresh.take(12));
  EXPECT_FALSE(fresh.take(1));
}

TEST(CaseTest, FindMergesByTitleAndDetail) {
  const std::vector<Step> steps = {{"a", "Finds", "x", {}, nullptr, [](Case& c) {
                                      c.Find("info", "T", "D", {"one", "", "two"});
                                      c.Find("warn", "T", "D", {"two", "three"});
                                      c.Find("info", "T", "D", {"four"});
                                      c.Find("crit", "T", "other detail");
                                      c.Find("ok", "U", "D");
                                      c.Find("info", "U", "D", {"five"});
                                      c.Find("crit", "U", "D");
                                    }}};
  const engine::Report r = Investigate(steps, {}, ItemOf("x"));
  EXPECT_EQ(r.Findings, (std::vector<engine::Finding>{
                            {"T", "D", "warn", {"one", "two", "three", "four"}},
                            {"T", "other detail", "crit", {}},
                            {"U", "D", "crit", {"five"}},
                        }));

  // "info" and "ok" never replace each other.
  const std::vector<Step> soft = {{"a", "Finds", "x", {}, nullptr, [](Case& c) {
                                     c.Find("ok", "R", "D");
                                     c.Find("info", "R", "D");
                                   }}};
  EXPECT_EQ(Investigate(soft, {}, ItemOf("x")).Findings[0].Sev, "ok");
}

TEST(CaseTest, ReadersAnswerEmptyForMissingOrMistypedFacts) {
  const FixtureView view;
  base::ManualClock clock(FixtureNow());
  Case c(view, nullptr, nullptr, nullptr, ItemOf("oom"), clock);
  EXPECT_EQ(c.Cat(), "crashloop");
  c.Learn("b", true);
  c.Learn("s", "text");
  c.Learn("i", std::int64_t{7});
  for (const char* key : {"b", "s", "i", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(c.Bool(key), std::string_view(key) == "b");
    EXPECT_EQ(c.Str(key), std::string_view(key) == "s" ? "text" : "");
    EXPECT_EQ(c.Int(key), std::string_view(key) == "i" ? 7 : 0);
    EXPECT_EQ(c.Has(key), std::string_view(key) != "missing");
  }
  EXPECT_EQ(c.FactOf("s")->From, "step");
  EXPECT_EQ(c.effects(), 3);
}

TEST(DiagnoseTest, CategoryAliases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"oom", "crashloop"},          {"restart-spike", "crashloop"},
      {"degraded", "rollout-stuck"}, {"hpa-maxed", "hpa-broken"},
      {"node-pressure", "node-notready"}, {"crashloop", "crashloop"},
      {"whatever", "whatever"},      {"", ""},
  };
  for (const auto& [cat, want] : cases) EXPECT_EQ(canonicalCat(cat), want) << cat;
}

TEST(DiagnoseTest, ACategoryWithoutStepsGetsTheGenericReportAndTheDefaultAdvice) {
  const FixtureView view;
  engine::TriageItem item = fixture::Item("mystery", "Deployment", "shop", "web");
  item.Title = "Something odd";
  const engine::Report r = fixture::Diagnose(view, item);
  EXPECT_EQ(Summary(r),
            "headline: Something odd on Deployment shop/web — no specialized runbook yet; start "
            "with the basics\n"
            "finding info: Inspect the object and its events\n"
            "cmd: kubectl -n shop describe deployment web\n"
            "cmd: kubectl -n shop get events --field-selector involvedObject.name=web "
            "--sort-by=.lastTimestamp\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n shop get deployment web -w`\n");
  EXPECT_EQ(r.Findings[0].Detail, "Recent events usually name the failing controller or dependency.");

  // A cluster-scoped item of no kind: "-A", and the watch line falls back to "default" and "pod".
  const engine::Report bare = fixture::Diagnose(view, fixture::Item("", "", "", "x"));
  EXPECT_THAT(bare.Commands, ::testing::ElementsAre(
                                 "kubectl describe  x",
                                 "kubectl -A get events --field-selector involvedObject.name=x "
                                 "--sort-by=.lastTimestamp"));
  EXPECT_EQ(bare.Steps[1], "If it recurs, watch it live: `kubectl -n default get pod x -w`");
}

TEST(DiagnoseTest, EnsureAnswerFillsOnlyWhatIsMissing) {
  const engine::TriageItem item = ItemOf("crashloop");
  engine::Report full;
  full.Headline = "h";
  full.Findings = {{"t", "d", "warn", {}}};
  full.Steps = {"advice"};
  EXPECT_EQ(ensureAnswer(full, item), full);

  const engine::Report empty = ensureAnswer(engine::Report{}, item);
  EXPECT_EQ(Summary(empty),
            "headline: Nothing to diagnose here\n"
            "finding info: The state this alert was raised on is not observable any more\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n shop get pod web-1 -w`\n");
  EXPECT_EQ(empty.Findings[0].Detail,
            "Every check this runbook ran came back clean or found the object gone — the trace "
            "below lists what was looked at. The usual cause is recovery or replacement between "
            "triage and this click; the incident, if it persists, is under a newer name.");
}

}  // namespace
}  // namespace torvane::runbook
