// Rendering a pack page and a pack tab over a fixture cluster: a page whose table walks every pod
// (filter, usage variables and two columns per pod) beside a stat and a markdown widget, and a tab
// on one pod with its usage. Nothing is queried (no Prometheus source), so the figures are the
// render's own CPU cost.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/base/clock.h"
#include "src/engine/pack/pack.h"
#include "src/kube/cluster.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::kube {
namespace {

const base::SysTime kT0 = base::FromUnixSeconds(1'800'000'000);

const char* kPack = R"(pack: bench
pages:
- id: pods
  label: Pods
  layout:
  - {type: stat, title: Pods, value: '"all"'}
  - {type: markdown, text: 'Every pod'}
  - type: table
    title: Busy pods
    source: pods
    filter: 'object.metadata.namespace.startsWith("ns-1")'
    tableColumns:
    - {name: Pod, value: object.metadata.name}
    - {name: CPU, value: 'usage.cpuOK ? string(int(usage.cpu)) + "m" : "-"', tone: 'usage.cpu > 200.0 ? "warn" : "ok"'}
    - {name: Status, value: podStatus(object)}
tabs:
- id: pod
  kinds: [v1/Pod]
  layout:
  - {type: stat, title: CPU, value: 'string(int(usage.cpu))'}
  - type: timeseries
    title: Memory
    series: [{usage: mem}]
)";

struct Fixture {
  base::ManualClock clock{kT0};
  ClusterPtr cluster;

  explicit Fixture(int pods) {
    base::testing::TempDir dir;
    base::testing::WriteFile(dir.File("bench.yaml"), kPack);
    auto packs = pack::Load(dir.path());
    if (!packs) throw std::runtime_error(packs.error().Message());
    std::vector<k8s::ObjectPtr> objs;
    for (int i = 0; i < pods; ++i) {
      auto o = k8s::Object::Parse(fmt::format(
          R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"pod-{}","namespace":"ns-{}","labels":{{"app":"a{}"}}}},)"
          R"("spec":{{"nodeName":"n1","containers":[{{"name":"app","image":"x","resources":{{"requests":{{"cpu":"100m"}}}}}}]}},)"
          R"("status":{{"phase":"Running","containerStatuses":[{{"name":"app","ready":true,"restartCount":0}}]}}}})",
          i, i % 50, i));
      objs.push_back(*o);
    }
    ClusterOptions opts;
    opts.clock = &clock;
    cluster = NewFixtureCluster("bench", FixtureObjects(objs), nullptr, opts);
    cluster->SetPacks(*packs);
    for (int i = 0; i < pods; ++i) {
      cluster->Metrics()->SeedContainerSample(fmt::format("ns-{}", i % 50), fmt::format("pod-{}", i), "app",
                                              {double(i % 400), 64 << 20, 0, 0, false, kT0});
    }
  }
};

void BM_RenderPage(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) {
    PageRender r = f.cluster->renderPage("bench/pods");
    rows = r.Widgets.at(2).Rows.size() + static_cast<std::size_t>(r.Widgets.at(2).Truncated);
    benchmark::DoNotOptimize(r);
  }
  state.counters["matching_rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderPage)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_RenderTab(benchmark::State& state) {
  Fixture f(5000);
  for (auto _ : state) benchmark::DoNotOptimize(f.cluster->renderTab("bench/pod|ns-7/pod-7"));
}
BENCHMARK(BM_RenderTab)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace torvane::kube

BENCHMARK_MAIN();
