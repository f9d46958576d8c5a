// The journal entries a diagnosis shows beside its report: the recent changes about the objects the
// diagnosed items name. A pure function of the items, the journal and "now", for the RPC service.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/kube/timeline/timeline.h"

namespace torvane::runbook {

// The subject of a journal entry: a namespace and a name.
struct nsName {
  std::string NS;
  std::string Name;
  friend auto operator<=>(const nsName&, const nsName&) = default;
};

// Adds the subjects of one triage item: its own (ns, name), and, when its group text holds at least
// two "/" (Kind, namespace and name joined by "/"), the text between the first and the second "/"
// and the whole rest after the second one.
void addChangeSubjects(std::set<nsName>& subjects, std::string_view ns, std::string_view name,
                       std::string_view group);

// Walks the journal (oldest first, as Timeline::Since(0) gives it) from the newest entry back and
// takes at most 5 entries about a subject, whatever their kind, skipping entries of category
// "crash" and entries more than 3600 s older than `now_unix` (one exactly 3600 s old is kept).
// Newest first.
std::vector<timeline::TimelineEntry> relevantChanges(const std::set<nsName>& subjects,
                                                     std::span<const timeline::TimelineEntry> journal,
                                                     std::int64_t now_unix);

}  // namespace torvane::runbook
