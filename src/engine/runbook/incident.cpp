#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "src/engine/runbook/runbook.h"

namespace torvane::runbook {

int catRank(std::string_view cat) {
  static const std::map<std::string_view, int> incidentRank = {
      {"oom", 0},           {"crashloop", 0},         {"restart-spike", 0},
      {"image-pull", 1},    {"config-error", 1},      {"pvc-pending", 1},
      {"pending", 1},       {"evicted", 1},           {"quota-denied", 1},
      {"job-failed", 2},    {"node-notready", 2},     {"node-pressure", 2},
      {"stuck-terminating", 2}, {"cronjob-suspended", 2}, {"hpa-broken", 2},
      {"cert-expiring", 2}, {"pdb-blocked", 2},
      {"no-endpoints", 3},  {"hpa-maxed", 3},         {"probe-failing", 3},
      {"rollout-stuck", 4}, {"degraded", 4},
  };
  auto it = incidentRank.find(cat);
  return it == incidentRank.end() ? 3 : it->second;
}

namespace {

// An evidence list is full at this many lines; later members' lines are counted instead.
constexpr std::size_t kMaxMergedEvidence = 4;

// The lead report and what it already holds.
class Merge {
 public:
  Merge(engine::Report& lead, int lead_rank) : lead_(lead), lead_rank_(lead_rank) {
    for (std::size_t i = 0; i < lead_.Findings.size(); ++i) {
      findings_.emplace(PairOf(lead_.Findings[i]), i);
    }
    advice_.insert(lead_.Steps.begin(), lead_.Steps.end());
    commands_.insert(lead_.Commands.begin(), lead_.Commands.end());
    for (const engine::Ref& r : lead_.Refs) links_.insert({r.Kind, r.NS, r.Name});
  }

  // Merges one member's report; returns whether it added anything.
  bool Add(const engine::Report& member, int member_rank, std::string_view member_name) {
    bool contributed = false;
    for (const engine::Finding& f : member.Findings) {
      auto pair = PairOf(f);
      auto it = findings_.find(pair);
      if (it == findings_.end()) {
        findings_.emplace(std::move(pair), lead_.Findings.size());
        lead_.Findings.push_back(f);
        contributed = true;
        continue;
      }
      engine::Finding& have = lead_.Findings[it->second];
      for (const std::string& e : f.Evidence) {
        if (e.empty() || std::find(have.Evidence.begin(), have.Evidence.end(), e) !=
                             have.Evidence.end()) {
          continue;
        }
        if (have.Evidence.size() < kMaxMergedEvidence) {
          have.Evidence.push_back(e);
          contributed = true;
        } else {
          ++overflow_[it->first];
        }
      }
    }
    if (member_rank < 4 || lead_rank_ > 1) {
      for (const std::string& line : member.Steps) {
        if (!advice_.insert(line).second) continue;
        lead_.Steps.push_back(line);
        contributed = true;
      }
    }
    for (const std::string& cmd : member.Commands) {
      if (lead_rank_ <= 1 && (cmd.find("get nodes") != std::string::npos ||
                              cmd.find("top nodes") != std::string::npos)) {
        continue;
      }
      if (!commands_.insert(cmd).second) continue;
      lead_.Commands.push_back(cmd);
      contributed = true;
    }
    for (const engine::Ref& r : member.Refs) {
      if (!links_.insert({r.Kind, r.NS, r.Name}).second) continue;
      lead_.Refs.push_back(r);
      contributed = true;
    }
    if (contributed) {
      for (engine::TraceEntry t : member.Trace) {
        t.Note = std::string(member_name) + ": " + t.Note;
        lead_.Trace.push_back(std::move(t));
      }
    }
    return contributed;
  }

  // Appends the overflow line to every finding whose evidence did not fit.
  void Finish() {
    for (const auto& [pair, n] : overflow_) {
      if (n <= 0) continue;
      lead_.Findings[findings_.at(pair)].Evidence.push_back(
          fmt::format("…and {} more of the incident's members said the same", n));
    }
  }

 private:
  using Pair = std::pair<std::string, std::string>;
  static Pair PairOf(const engine::Finding& f) { return {f.Title, f.Detail}; }

  engine::Report& lead_;
  const int lead_rank_;
  std::map<Pair, std::size_t> findings_;
  std::set<std::string> advice_;
  std::set<std::string> commands_;
  std::set<std::tuple<std::string, std::string, std::string>> links_;
  std::map<Pair, int> overflow_;
};

}  // namespace

engine::Report DiagnoseIncidentWith(const Catalogs& catalogs, const engine::View& view,
                                    engine::LogTailer logs, engine::UsageFor usage,
                                    const std::vector<engine::TriageItem>& items,
                                    const base::Clock& clock) {
  if (items.empty()) {
    engine::Report r;
    r.Headline = "Nothing to diagnose";
    return r;
  }
  std::size_t lead = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (catRank(items[i].Cat) < catRank(items[lead].Cat)) lead = i;
  }
  NetBudget budget = newNetBudget();
  engine::Report report = diagnose(catalogs, view, logs, usage, &budget, items[lead], clock);
  if (items.size() == 1) return ensureAnswer(std::move(report), items[lead]);

  Merge merge(report, catRank(items[lead].Cat));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == lead) continue;
    const engine::Report member = diagnose(catalogs, view, logs, usage, &budget, items[i], clock);
    merge.Add(member, catRank(items[i].Cat), items[i].Name);
  }
  merge.Finish();
  return ensureAnswer(std::move(report), items[lead]);
}

engine::Report DiagnoseIncidentWithUsage(const engine::View& view, engine::LogTailer logs,
                                         engine::UsageFor usage,
                                         const std::vector<engine::TriageItem>& items,
                                         const base::Clock& clock) {
  return DiagnoseIncidentWith(builtinCatalogs(), view, std::move(logs), std::move(usage), items,
                              clock);
}

}  // namespace torvane::runbook
