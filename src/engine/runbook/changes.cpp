#include "src/engine/runbook/changes.h"

namespace torvane::runbook {

namespace {

constexpr std::size_t kMaxChanges = 5;
constexpr std::int64_t kMaxAgeSeconds = 3600;

}  // namespace

void addChangeSubjects(std::set<nsName>& subjects, std::string_view ns, std::string_view name,
                       std::string_view group) {
  subjects.insert({std::string(ns), std::string(name)});
  const std::size_t first = group.find('/');
  if (first == std::string_view::npos) return;
  const std::size_t second = group.find('/', first + 1);
  if (second == std::string_view::npos) return;
  subjects.insert({std::string(group.substr(first + 1, second - first - 1)),
                   std::string(group.substr(second + 1))});
}

std::vector<timeline::TimelineEntry> relevantChanges(const std::set<nsName>& subjects,
                                                     std::span<const timeline::TimelineEntry> journal,
                                                     std::int64_t now_unix) {
  std::vector<timeline::TimelineEntry> out;
  for (auto it = journal.rbegin(); it != journal.rend() && out.size() < kMaxChanges; ++it) {
    if (it->Category == "crash" || now_unix - it->T > kMaxAgeSeconds) continue;
    if (subjects.count(nsName{it->NS, it->Name}) == 0) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace torvane::runbook
