// Incident diagnosis over a synthetic catalogue: the lead, the merge rules, the shared allowance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using fixture::FixtureNow;
using fixture::FixtureView;
using fixture::Item;
using fixture::Summary;

// One step per category; each writes what a real runbook of that kind would.
std::vector<Step> Steps() {
  return {
      {"crash.x", "Crash", "crashloop", {}, nullptr,
       [](Case& c) {
         c.Headline("crash headline");
         c.Find("crit", "Crash", "d", {"crash of " + c.Item.Name});
         c.Cmd({"kubectl logs " + c.Item.Name});
         c.Fix({"fix the crash"});
         c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "the pod");
       }},
      {"node.x", "Node", "node-notready", {}, nullptr,
       [](Case& c) {
         c.Headline("node headline");
         c.Find("warn", "Node", "d");
         c.Cmd({"kubectl get nodes -o wide", "kubectl top nodes", "kubectl describe node " + c.Item.Name});
         c.Fix({"fix the node"});
         c.Ref("nodes", "Node", "", c.Item.Name, "the node");
       }},
      {"rollout.x", "Rollout", "rollout-stuck", {}, nullptr,
       [](Case& c) {
         c.Find("crit", "Crash", "d", {"rollout saw it too"});
         c.Fix({"fix the rollout"});
         c.Cmd({"kubectl rollout status deployment/" + c.Item.Name});
         c.Ref("deployments", "Deployment", c.Item.NS, c.Item.Name, "the workload");
       }},
      {"same.x", "Same", "warning-events", {}, nullptr,
       [](Case& c) { c.Find("warn", "Same", "d", {"seen by " + c.Item.Name}); }},
  };
}

engine::Report Incident(const std::vector<engine::TriageItem>& items,
                        const std::vector<Step>& steps = Steps(),
                        const std::vector<Probe>& probes = {}) {
  static const FixtureView view;
  base::ManualClock clock(FixtureNow());
  return DiagnoseIncidentWith(Catalogs{probes, steps}, view, nullptr, nullptr, items, clock);
}

TEST(IncidentTest, TheCrashLeadsAndKeepsOnlyWhatMatters) {
  const engine::Report r =
      Incident({Item("degraded", "Deployment", "shop", "web"), Item("oom", "Pod", "shop", "web-1"),
                Item("node-pressure", "Node", "", "n1")});
  EXPECT_EQ(Summary(r),
            "headline: crash headline\n"
            "finding crit: Crash [crash of web-1 ; rollout saw it too]\n"
            "finding warn: Node\n"
            "cmd: kubectl logs web-1\n"
            "cmd: kubectl rollout status deployment/web\n"
            "cmd: kubectl describe node n1\n"
            "fix: fix the crash\n"
            "fix: fix the node\n"
            "ref: pods Pod shop/web-1 (the pod)\n"
            "ref: deployments Deployment shop/web (the workload)\n"
            "ref: nodes Node /n1 (the node)\n"
            "trace step crash.x: Crash\n"
            "trace step rollout.x: web: Rollout\n"
            "trace step node.x: n1: Node\n");
}

TEST(IncidentTest, ANodeLedIncidentKeepsRolloutAdviceAndNodeCommands) {
  // With a lead of rank 2 the rollout's advice is kept, and so are node commands.
  const engine::Report r = Incident(
      {Item("node-notready", "Node", "", "n1"), Item("rollout-stuck", "Deployment", "shop", "web")});
  EXPECT_THAT(r.Steps, ::testing::ElementsAre("fix the node", "fix the rollout"));
  EXPECT_THAT(r.Commands, ::testing::Contains("kubectl get nodes -o wide"));
  EXPECT_EQ(r.Headline, "node headline");
}

TEST(IncidentTest, TheFirstOfTheLowestRankLeads) {
  const struct {
    std::vector<std::string> cats;
    std::string lead;  // the name of the leading item
  } cases[] = {
      {{"warning-events", "warning-events"}, "m0"},
      {{"rollout-stuck", "warning-events", "no-endpoints"}, "m1"},
      {{"whatever", "node-notready", "crashloop", "oom"}, "m2"},
      {{"probe-failing", "unlisted"}, "m0"},
  };
  for (const auto& c : cases) {
    std::vector<engine::TriageItem> items;
    for (std::size_t i = 0; i < c.cats.size(); ++i) {
      items.push_back(Item(c.cats[i], "Pod", "shop", "m" + std::to_string(i)));
    }
    // Every category gets a step that names its item in the headline.
    std::vector<Step> all;
    for (const std::string& cat : c.cats) {
      all.push_back({"h." + cat, "Headline", canonicalCat(cat), {}, nullptr,
                     [](Case& cs) { cs.Headline(cs.Item.Name); }});
    }
    EXPECT_EQ(Incident(items, all).Headline, c.lead) << ::testing::PrintToString(c.cats);
  }
  EXPECT_EQ(catRank("oom"), 0);
  EXPECT_EQ(catRank("degraded"), 4);
  EXPECT_EQ(catRank("warning-events"), 3);
  EXPECT_EQ(catRank("cert-expiring"), 2);
}

TEST(IncidentTest, SharedFindingsKeepFourEvidenceLinesAndCountTheRest) {
  std::vector<engine::TriageItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(Item("warning-events", "Pod", "shop", "p" + std::to_string(i)));
  engine::Report r = Incident(items);
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_THAT(r.Findings[0].Evidence,
              ::testing::ElementsAre("seen by p0", "seen by p1", "seen by p2", "seen by p3",
                                     "…and 1 more of the incident's members said the same"));

  items.pop_back();
  r = Incident(items);
  EXPECT_THAT(r.Findings[0].Evidence,
              ::testing::ElementsAre("seen by p0", "seen by p1", "seen by p2", "seen by p3"));
}

TEST(IncidentTest, AMemberThatAddsNothingLeavesNoTrace) {
  const engine::Report r = Incident({Item("crashloop", "Pod", "shop", "web-1"),
                                     Item("restart-spike", "Pod", "shop", "web-1")});
  EXPECT_EQ(r.Trace.size(), 1u) << Summary(r);
}

TEST(IncidentTest, OneItemIsDiagnosedAloneAndNoneGivesTheBareHeadline) {
  const FixtureView view;
  const engine::TriageItem item = Item("mystery", "Pod", "shop", "web-1");
  base::ManualClock clock(FixtureNow());
  EXPECT_EQ(DiagnoseIncidentWithUsage(view, nullptr, nullptr, {item}, clock),
            DiagnoseWithUsage(view, nullptr, nullptr, item, clock));

  engine::Report none;
  none.Headline = "Nothing to diagnose";
  EXPECT_EQ(DiagnoseIncidentWithUsage(view, nullptr, nullptr, {}, clock), none);
}

TEST(IncidentTest, MembersShareOneAllowance) {
  auto free_probe = [](std::string id, int calls) {
    return Probe{id, ProbeTier::kNetwork, "read " + id, calls,
                 [](const Case&) -> base::Result<std::vector<Fact>> { return std::vector<Fact>{}; }};
  };
  const std::vector<Probe> probes = {free_probe("logs", 2), free_probe("usage", 1)};
  const std::vector<Step> steps = {
      {"crash.x", "Crash", "crashloop", {"logs", "usage"}, nullptr, [](Case& c) {
         c.Ref("pods", "Pod", c.Item.NS, c.Item.Name, "");
         if (c.Has("logs.skipped")) c.Find("info", "skipped", "d", {c.Item.Name});
       }}};
  std::vector<engine::TriageItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(Item("crashloop", "Pod", "shop", "p" + std::to_string(i)));
  const engine::Report r = Incident(items, steps, probes);
  EXPECT_EQ(Summary(r).substr(Summary(r).find("trace")),
            "trace probe logs: read logs\n"
            "trace probe usage: read usage\n"
            "trace step crash.x: Crash\n"
            "trace probe logs: p1: read logs\n"
            "trace probe usage: p1: read usage\n"
            "trace step crash.x: p1: Crash\n"
            "trace probe logs: p2: read logs\n"
            "trace probe usage: p2: read usage\n"
            "trace step crash.x: p2: Crash\n"
            "trace probe logs: p3: read logs\n"
            "trace probe usage: p3: read usage\n"
            "trace step crash.x: p3: Crash\n"
            "trace probe logs: p4: skipped: this diagnosis has already made its allowance of "
            "cluster requests [missing]\n"
            "trace probe usage: p4: skipped: this diagnosis has already made its allowance of "
            "cluster requests [missing]\n"
            "trace step crash.x: p4: Crash\n");
  EXPECT_EQ(fixture::FindingTitled(r, "skipped").Evidence, std::vector<std::string>{"p4"});
}

}  // namespace
}  // namespace torvane::runbook
