#include "tests/support/aifake/fake_cluster.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "src/kube/apierr/apierr.h"

namespace torvane::aifake {

void FakeCluster::Note(std::string call) const {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeCluster::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string FakeCluster::KindIDFor(std::string_view kind) const {
  std::string out;
  for (char c : kind) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out + "s";
}

base::Result<std::string> FakeCluster::YAML(const ai::CtxPtr&, std::string_view kind, std::string_view ns,
                                            std::string_view n) {
  Note(fmt::format("YAML {}/{}/{}", kind, ns, n));
  auto it = yaml.find(fmt::format("{}/{}/{}", kind, ns, n));
  if (it == yaml.end()) return base::Fail(apierr::New(404, fmt::format("{} \"{}\" not found", kind, n)));
  return it->second;
}

std::vector<ai::EventLine> FakeCluster::EventsFor(std::string_view kind, std::string_view ns, std::string_view n) {
  Note(fmt::format("EventsFor {}/{}/{}", kind, ns, n));
  auto it = events.find(fmt::format("{}/{}/{}", kind, ns, n));
  return it == events.end() ? std::vector<ai::EventLine>{} : it->second;
}

base::Result<std::string> FakeCluster::LogTailErr(const ai::CtxPtr&, std::string_view ns, std::string_view pod,
                                                  std::string_view container, bool previous, std::int64_t lines) {
  std::string key = fmt::format("{}/{}/{}/{}", ns, pod, container, previous ? 1 : 0);
  Note(fmt::format("LogTail {}/{}", key, lines));
  auto it = logs.find(key);
  if (it == logs.end()) return base::Fail(apierr::New(404, fmt::format("pods \"{}\" not found", pod)));
  return it->second;
}

std::vector<timeline::TimelineEntry> FakeCluster::Journal() {
  Note("Journal");
  return journal;
}

ai::Board FakeCluster::TriageWithRecovering() {
  Note("Triage");
  return board;
}

std::vector<k8s::Pod> FakeCluster::WorkloadPods(std::string_view kind, std::string_view ns, std::string_view n) {
  Note(fmt::format("WorkloadPods {}/{}/{}", kind, ns, n));
  auto it = workload_pods.find(fmt::format("{}/{}/{}", kind, ns, n));
  return it == workload_pods.end() ? std::vector<k8s::Pod>{} : it->second;
}

std::vector<k8s::Pod> FakeCluster::Pods() {
  Note("Pods");
  return pods;
}

std::vector<ai::GraphEdge> FakeCluster::Related(std::string_view kind, std::string_view ns, std::string_view n) {
  Note(fmt::format("Related {}/{}/{}", kind, ns, n));
  return edges;
}

void FakeCluster::EnsureFresh(std::string_view pod_key) { Note(fmt::format("EnsureFresh {}", pod_key)); }

base::Result<boost::json::value> FakeCluster::SeriesFor(std::string_view pod_key) {
  Note(fmt::format("SeriesFor {}", pod_key));
  return series;
}

std::vector<ai::CheckFinding> FakeCluster::RunChecks(std::string_view ns) {
  Note(fmt::format("RunChecks {}", ns));
  return findings;
}

std::vector<ai::SearchHit> FakeCluster::Search(std::string_view query, int limit) {
  Note(fmt::format("Search {} {}", query, limit));
  std::vector<ai::SearchHit> out = hits;
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

k8s::Pod PodFromJson(std::string_view json) {
  auto obj = k8s::Object::Parse(json);
  if (!obj) {
    std::fprintf(stderr, "bad pod fixture: %s\n", obj.error().Message().c_str());
    std::abort();
  }
  return k8s::Pod(*obj);
}

}  // namespace torvane::aifake
