// A cluster for the AI tests: every read of ai::ClusterReader answers from public fields the test
// fills, and the calls are recorded. Safe to read from several threads while the fields stay
// unchanged (as the MCP tool tasks do).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "src/ai/cluster.h"

namespace torvane::aifake {

class FakeCluster : public ai::ClusterReader {
 public:
  std::string name = "kind-test";
  // YAML by "kindid/ns/name"; a missing key answers 404 "<kind> \"<name>\" not found".
  std::map<std::string, std::string> yaml;
  // Events by "kind/ns/name" (kind as asked, may be empty).
  std::map<std::string, std::vector<ai::EventLine>> events;
  // Log tails by "ns/pod/container/previous" (previous "0" or "1").
  std::map<std::string, std::string> logs;
  std::vector<timeline::TimelineEntry> journal;
  ai::Board board;
  std::vector<k8s::Pod> pods;
  // Workload pods by "kind/ns/name".
  std::map<std::string, std::vector<k8s::Pod>> workload_pods;
  std::vector<ai::GraphEdge> edges;
  boost::json::value series;
  std::vector<ai::CheckFinding> findings;
  std::vector<ai::SearchHit> hits;

  std::string Name() const override { return name; }
  std::string KindIDFor(std::string_view kind) const override;
  base::Result<std::string> YAML(const ai::CtxPtr& ctx, std::string_view kind, std::string_view ns,
                                 std::string_view name) override;
  std::vector<ai::EventLine> EventsFor(std::string_view kind, std::string_view ns, std::string_view name) override;
  base::Result<std::string> LogTailErr(const ai::CtxPtr& ctx, std::string_view ns, std::string_view pod,
                                       std::string_view container, bool previous, std::int64_t lines) override;
  std::vector<timeline::TimelineEntry> Journal() override;
  ai::Board TriageWithRecovering() override;
  std::vector<k8s::Pod> WorkloadPods(std::string_view kind, std::string_view ns, std::string_view name) override;
  std::vector<k8s::Pod> Pods() override;
  std::vector<ai::GraphEdge> Related(std::string_view kind, std::string_view ns, std::string_view name) override;
  void EnsureFresh(std::string_view pod_key) override;
  base::Result<boost::json::value> SeriesFor(std::string_view pod_key) override;
  std::vector<ai::CheckFinding> RunChecks(std::string_view ns) override;
  std::vector<ai::SearchHit> Search(std::string_view query, int limit) override;

  // The calls made so far, one text each ("YAML pods/shop/web", "LogTail shop/web//0/80", ...).
  std::vector<std::string> Calls() const;

 private:
  void Note(std::string call) const;
  mutable std::mutex mu_;  // guards calls_
  mutable std::vector<std::string> calls_;
};

// A pod from its JSON text (the test's fixture); aborts the test program on a parse error.
k8s::Pod PodFromJson(std::string_view json);

}  // namespace torvane::aifake
