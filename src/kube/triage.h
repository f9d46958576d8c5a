// The triage board: what is wrong in one cluster right now, as a sorted list of problems computed
// from the watch caches and the journal's crash index by 23 fixed rules (the categories), plus the
// board's short memory of problems that just vanished, the per-cluster triage loop and the fleet
// view's counts. The board itself (`Cluster::TriageItems`) is a pure function of the caches and the
// cluster's clock; the memory and the loop's counts live in the cluster object under its triage lock
// (cluster.h).
//
// This header holds the board's records and the pure pieces of its rules; the operations on a
// cluster are members of `Cluster` (cluster.h, implemented in triage.cpp). All functions here are
// pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/k8s/typed.h"
#include "src/engine/vocabulary.h"
#include "src/kube/rows.h"

namespace torvane::kube {

// The 23 category ids in the order of the board's template table.
inline constexpr std::string_view kTriageCategories[] = {
    "crashloop",      "image-pull",   "config-error",      "probe-failing", "oom",
    "pending",        "restart-spike", "evicted",          "stuck-terminating",
    "rollout-stuck",  "degraded",     "job-failed",        "cronjob-suspended",
    "hpa-broken",     "hpa-maxed",    "node-notready",     "node-pressure",
    "pvc-pending",    "cert-expiring", "pdb-blocked",      "quota-denied",
    "warning-events", "no-endpoints",
};

// The core kinds whose caches the board reads (Cluster::TriageItems and its memory): the board is
// computed once these are listed (Cluster::kindsListed). A rule that reads another kind adds it here.
inline constexpr std::string_view kTriageKinds[] = {
    "pods", "deployments", "jobs", "cronjobs", "hpas", "nodes", "pvcs",
    "ingresses", "secrets", "pdbs", "services", "events", "replicasets",
};

// A board with its counts: `Crit` items of severity "crit", `Warn` all others. The counts of
// TriageWithRecovering are those of the current items only (remembered items not counted).
struct TriageBoard {
  std::vector<TriageItem> Items;
  int Crit = 0;
  int Warn = 0;
};

// The fleet view's counts of one cluster. The Known flags tell zero counts from counts not known
// yet (no object cached and the watch not synced).
struct FleetCount {
  int NodesReady = 0;
  int NodesTotal = 0;
  int PodsRunning = 0;
  int PodsTotal = 0;
  bool NodesKnown = false;
  bool PodsKnown = false;

  friend bool operator==(const FleetCount&, const FleetCount&) = default;
};

// How a remembered item's object looks now (itemHealth).
enum ItemHealth : int {
  kItemGone = 0,        // the object no longer exists or is being deleted
  kItemUnhealthy = 1,   // still broken, though no rule names it now
  kItemRecovering = 2,  // looks healthy, or cannot be judged
};

// The JSON form of a board item: keys "id", "sev", "cat", "kind", "ns", "name", "title", "detail",
// "since", "count", "hasLogs", "container", "group", "recovering", "impact" in that order; "ns",
// "detail", "since", "count", "hasLogs", "container", "group", "recovering" and "impact" are left
// out when empty, zero or false.
boost::json::value ToJson(const TriageItem& item);
// The engine's twelve-field item (what alerts, the webhook and the runbooks carry), field by field.
engine::TriageItem EngineItem(const TriageItem& item);

// 0 for "crit", 1 for anything else.
int sevRank(std::string_view severity);
// The impact when above 0, else 1.
std::int64_t impactOr1(std::int64_t impact);
// The Deployment's desired replicas; 1 when spec.replicas is unset.
std::int64_t replicasOr1(const k8s::Deployment& d);
// Sorts in the board's order: crit first, then higher impactOr1, then group (byte order, empty
// first) when the groups differ, else id. Distinct ids make the order total.
void sortTriage(std::vector<TriageItem>& items);

// "last exit: code %d (%s)" with the exit code and reason ("Terminated" when empty) of the
// container's last termination; "" when it has none.
std::string lastTermDetail(const k8s::ContainerStatus& cs);
// "%s ×%s": the reason and eventCountText of the count and the first and last time.
std::string eventTitle(std::string_view reason, std::int64_t count, base::SysTime first, base::SysTime last);

// The no-endpoints items of the Services (board step 7): none at all while pods are not known; a
// Service without selector, of type "ExternalName" or younger than 120 s is skipped; otherwise the
// pods of its namespace (`pods_by_ns`) that are not terminal and match its selector are counted, and
// the first matching pod that is running and ready ends the search with no item.
std::vector<TriageItem> serviceEndpointItems(const std::map<std::string, std::vector<k8s::Pod>, std::less<>>& pods_by_ns,
                                             const std::vector<k8s::Service>& services, base::SysTime now,
                                             bool pods_known);

// The remembered items of the board: id -> the item as last seen, and id -> when it was last seen.
// An id is in one map exactly when it is in the other.
using RecentItems = std::unordered_map<std::string, TriageItem>;
using RecentSeen = std::unordered_map<std::string, base::SysTime>;
using HealthFn = std::function<int(const TriageItem&)>;

// The board with memory: records every current item (a copy and `now`), then lists each remembered
// item that is not current after the current ones: dropped (and forgotten) when `health` answers
// kItemGone or when more than `window` passed since it was last seen; otherwise listed as last
// seen, with Recovering set for kItemRecovering and cleared for kItemUnhealthy. No health function
// counts as kItemRecovering. Remembered items come in no particular order.
std::vector<TriageItem> mergeRecovering(const std::vector<TriageItem>& current, RecentItems& recent_items,
                                        RecentSeen& recent_seen, base::SysTime now,
                                        std::chrono::nanoseconds window, const HealthFn& health);

}  // namespace torvane::kube
