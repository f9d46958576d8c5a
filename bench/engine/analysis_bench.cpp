// Time and heap allocations of the cluster analysis over generated clusters:
//   - all checks (built-in rules with usage history) over 20,000 pods of 2,000 Deployments;
//   - the atlas of one namespace of 5,000 pods at a budget of 500 cards;
//   - the related graph of a Deployment with 500 pods (inside the 20,000-pod cluster).
// Pods are the realistic generated pods of the object benchmarks (about 6.8 KB each), re-homed
// under their Deployment's ReplicaSet. Counters: allocs and alloc_bytes per iteration.
#include <atomic>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/k8s_object/pod_gen.h"
#include "bench/support/alloc_count.h"
#include "src/engine/checks/checks.h"
#include "src/engine/graph/graph.h"
#include "src/engine/memview/memview.h"

namespace {

using namespace torvane;
namespace json = boost::json;

k8s::ObjectPtr Build(const json::value& v) { return *k8s::Object::FromValue(v); }

// Adds Deployment `name` in `ns` with a ReplicaSet and `pods` generated pods (pod generator
// indexes from `first`) to the view.
void AddDeployment(engine::MemView& view, std::string_view ns, std::string_view name, int pods,
                   int first) {
  const std::string dep_uid = fmt::format("dep-{}-{}", ns, name);
  const std::string rs_name = fmt::format("{}-5d8f7c9b6", name);
  const std::string rs_uid = fmt::format("rs-{}-{}", ns, name);
  json::object labels{{"app", name}, {"tier", "backend"}};
  json::value spec;
  for (int i = 0; i < pods; ++i) {
    json::value pod = json::parse(bench::GeneratePodJson(first + i));
    auto& meta = pod.at("metadata").as_object();
    meta["name"] = fmt::format("{}-{:05}", rs_name, i);
    meta["namespace"] = ns;
    meta["labels"] = labels;
    meta["ownerReferences"] = json::array{json::object{{"apiVersion", "apps/v1"},
                                                       {"kind", "ReplicaSet"},
                                                       {"name", rs_name},
                                                       {"uid", rs_uid},
                                                       {"controller", true}}};
    if (i == 0) spec = pod.at("spec");
    view.pods.emplace_back(Build(pod));
  }
  json::object dep{{"kind", "Deployment"},
                   {"metadata", {{"name", name}, {"namespace", ns}, {"uid", dep_uid}}},
                   {"spec",
                    {{"replicas", pods},
                     {"selector", {{"matchLabels", labels}}},
                     {"template", {{"metadata", {{"labels", labels}}}, {"spec", spec}}}}},
                   {"status", {{"replicas", pods}, {"readyReplicas", pods}}}};
  view.deployments.emplace_back(Build(dep));
  json::object rs{
      {"kind", "ReplicaSet"},
      {"metadata",
       {{"name", rs_name},
        {"namespace", ns},
        {"uid", rs_uid},
        {"ownerReferences",
         json::array{json::object{
             {"kind", "Deployment"}, {"name", name}, {"uid", dep_uid}, {"controller", true}}}}}},
      {"status", {{"replicas", pods}, {"readyReplicas", pods}}}};
  view.replica_sets.emplace_back(Build(rs));
  json::object svc{{"kind", "Service"},
                   {"metadata", {{"name", name}, {"namespace", ns}}},
                   {"spec", {{"type", "ClusterIP"}, {"selector", labels}}}};
  view.services.emplace_back(Build(svc));
  if (first % 2 == 0) {
    json::object pdb{
        {"kind", "PodDisruptionBudget"},
        {"metadata", {{"name", name}, {"namespace", ns}}},
        {"spec", {{"minAvailable", 1}, {"selector", {{"matchLabels", labels}}}}},
        {"status", {{"expectedPods", pods}, {"currentHealthy", pods}, {"disruptionsAllowed", 1}}}};
    view.pdbs.emplace_back(Build(pdb));
  }
}

// 2,000 Deployments of 10 pods over 50 namespaces, some RBAC, and one Deployment "wide" of 500
// pods in "team-00" for the related graph.
const engine::MemView& Cluster() {
  static const engine::MemView view = [] {
    engine::MemView v;
    for (int d = 0; d < 2000; ++d) {
      AddDeployment(v, fmt::format("team-{:02}", d % 50), fmt::format("svc-{:04}", d), 10, d * 10);
    }
    for (int r = 0; r < 40; ++r) {
      v.cluster_roles.emplace_back(Build(json::parse(fmt::format(
          R"({{"kind":"ClusterRole","metadata":{{"name":"role-{}"}},"rules":[)"
          R"({{"verbs":["get","list"],"resources":["pods","secrets"],"apiGroups":[""]}}]}})",
          r))));
      v.cluster_role_bindings.emplace_back(Build(json::parse(fmt::format(
          R"({{"kind":"ClusterRoleBinding","metadata":{{"name":"bind-{0}"}},)"
          R"("roleRef":{{"kind":"ClusterRole","name":"role-{0}"}},)"
          R"("subjects":[{{"kind":"ServiceAccount","name":"sa","namespace":"team-00"}}]}})",
          r))));
    }
    return v;
  }();
  return view;
}

// Trustworthy usage for every container of the cluster, looked up by key as a metrics store does.
const engine::UsageFor& Usage() {
  static const auto table = [] {
    auto t = std::make_shared<std::unordered_map<std::string, engine::ContainerUsage>>();
    for (const k8s::Pod& pod : Cluster().Pods()) {
      for (const k8s::Container& c : pod.Spec().Containers()) {
        (*t)[fmt::format("{}/{}/{}", pod.Namespace(), pod.Name(), c.Name())] =
            engine::ContainerUsage{40, 200.0 * 1024 * 1024, 240, 7200, 240, 7200};
      }
    }
    return t;
  }();
  static const engine::UsageFor usage =
      [](std::string_view ns, std::string_view pod,
         std::string_view container) -> std::optional<engine::ContainerUsage> {
    auto it = table->find(fmt::format("{}/{}/{}", ns, pod, container));
    if (it == table->end()) return std::nullopt;
    return it->second;
  };
  return usage;
}

// A namespace "big" of 500 Deployments of 10 pods.
const engine::MemView& BigNamespace() {
  static const engine::MemView view = [] {
    engine::MemView v;
    for (int d = 0; d < 500; ++d) AddDeployment(v, "big", fmt::format("app-{:03}", d), 10, d * 10);
    return v;
  }();
  return view;
}

const engine::MemView& WithWide() {
  static const engine::MemView view = [] {
    engine::MemView v = Cluster();
    AddDeployment(v, "team-00", "wide", 500, 100000);
    return v;
  }();
  return view;
}

using bench::AllocCounter;

void BM_AllChecks(benchmark::State& state) {
  const engine::MemView& view = Cluster();
  const engine::UsageFor& usage = Usage();
  std::size_t findings = 0;
  AllocCounter count(state);
  for (auto _ : state) {
    auto out = checks::RunChecksWith(view, "", usage, {}, {});
    findings = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["pods"] = static_cast<double>(view.pods.size());
}
BENCHMARK(BM_AllChecks)->Unit(benchmark::kMillisecond);

void BM_AtlasNamespace5000Pods(benchmark::State& state) {
  const engine::MemView& view = BigNamespace();
  const graph::AtlasUsage usage = [](std::string_view, std::string_view) {
    return graph::PodUse{120, 256};
  };
  std::size_t cards = 0;
  AllocCounter count(state);
  for (auto _ : state) {
    auto g = graph::BuildAtlasWith(view, "big", "", "", 500, {}, false, usage);
    cards = g.Nodes.size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(BM_AtlasNamespace5000Pods)->Unit(benchmark::kMillisecond);

void BM_RelatedDeployment500Pods(benchmark::State& state) {
  const engine::MemView& view = WithWide();
  std::size_t cards = 0;
  AllocCounter count(state);
  for (auto _ : state) {
    auto g = graph::BuildRelated(view, "deployments", "team-00", "wide");
    cards = g.Nodes.size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["pods_in_view"] = static_cast<double>(view.pods.size());
}
BENCHMARK(BM_RelatedDeployment500Pods)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
