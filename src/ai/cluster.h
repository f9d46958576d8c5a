// What the AI code reads from one connected cluster, as a narrow interface: the explain and chat
// flows (prompts) and the MCP tools (answers) are functions over it, so they are built and tested
// without a cluster; the daemon's cluster object stands behind it through a small adapter.
//
// Every method is a read of the cluster's caches or services and is safe to call from many threads
// at once. Methods that cannot fail answer empty when there is nothing; those that reach the API
// server take a context and return its status-coded errors (apierr).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/error.h"
#include "lib/k8s/typed.h"
#include "src/ai/types.h"
#include "src/kube/timeline/timeline.h"

namespace torvane::ai {

// One event about an object, as the cells of the cluster's event rows hold it.
struct EventLine {
  std::string Type{};
  std::string Reason{};
  std::string Count{};
  std::string Message{};
};

// One item of the triage board.
struct BoardItem {
  std::string Severity{};
  std::string Category{};
  std::string Kind{};
  std::string NS{};
  std::string Name{};
  std::string Title{};
  std::string Detail{};
  bool Recovering = false;
};

// The triage board with recovering items, and the counts of its current critical and warning items.
struct Board {
  std::vector<BoardItem> Items;
  int Crit = 0;
  int Warn = 0;
};

// One edge of the related-objects graph, between node ids (Kind/namespace/name).
struct GraphEdge {
  std::string From{};
  std::string To{};
  std::string Relation{};
};

// One finding of a check pass.
struct CheckFinding {
  std::string Sev{};
  std::string Rule{};
  std::string Kind{};
  std::string NS{};
  std::string Name{};
  std::string Message{};
};

// One hit of the name search.
struct SearchHit {
  std::string Kind{};  // a core kind id or a resource key
  std::string NS{};
  std::string Name{};
  std::string KindLabel{};
};

class ClusterReader {
 public:
  virtual ~ClusterReader() = default;

  // The context name the cluster was connected under.
  virtual std::string Name() const = 0;
  // The kind id of a Kind name ("Pod" -> "pods"; a discovered resource key for other kinds).
  virtual std::string KindIDFor(std::string_view kind) const = 0;
  // The object as YAML, Secret values redacted, and so are the secrets written inline in it (a secret
  // flag's value, NAME=value of a secret name, as in Helm values). kind is a kind id or
  // "group/version/resource".
  virtual base::Result<std::string> YAML(const CtxPtr& ctx, std::string_view kind, std::string_view ns,
                                         std::string_view name) = 0;
  // The cached events about one object (kind may be empty), newest first, at most 100.
  virtual std::vector<EventLine> EventsFor(std::string_view kind, std::string_view ns, std::string_view name) = 0;
  // The last `lines` lines of a container's log (the pod's first container when empty), of the
  // previous instance when `previous`.
  virtual base::Result<std::string> LogTailErr(const CtxPtr& ctx, std::string_view ns, std::string_view pod,
                                               std::string_view container, bool previous, std::int64_t lines) = 0;
  // The newest 1500 journal entries, oldest first.
  virtual std::vector<timeline::TimelineEntry> Journal() = 0;
  // The triage board, recovering items included, in board order.
  virtual Board TriageWithRecovering() = 0;
  // The cached pods a workload's or service's selector picks (kind as Kind or plural id), sorted by
  // namespace then name; none for other kinds.
  virtual std::vector<k8s::Pod> WorkloadPods(std::string_view kind, std::string_view ns, std::string_view name) = 0;
  // Every cached pod, in the cache's order.
  virtual std::vector<k8s::Pod> Pods() = 0;
  // The edges of the related-objects graph around one object (kind id).
  virtual std::vector<GraphEdge> Related(std::string_view kind, std::string_view ns, std::string_view name) = 0;
  // Scrapes the pod's node again unless a good scrape is under 5 s old (pod key "ns/name").
  virtual void EnsureFresh(std::string_view pod_key) = 0;
  // The pod's usage series in its JSON form: {"containers": [{"name", "reqCpu", "limCpu", "reqMem",
  // "limMem", "points"}], "crashes", "scrapedAt", "error", ...}.
  virtual base::Result<boost::json::value> SeriesFor(std::string_view pod_key) = 0;
  // The findings of every built-in check over the namespace (all when empty), with measured usage.
  virtual std::vector<CheckFinding> RunChecks(std::string_view ns) = 0;
  // The best name matches, at most `limit`.
  virtual std::vector<SearchHit> Search(std::string_view query, int limit) = 0;

  // LogTailErr without a deadline of the caller's, "" on any failure.
  std::string LogTail(std::string_view ns, std::string_view pod, std::string_view container, bool previous,
                      std::int64_t lines) {
    auto r = LogTailErr(base::Context::Background(), ns, pod, container, previous, lines);
    return r ? *r : std::string();
  }
};

}  // namespace torvane::ai
