// Throughput of the Prometheus text readers on a node's cAdvisor answer of about 5 MB (the fake
// kubelet's text for a node with 64 pods of two containers): the family parser (pod metrics) and the
// CFS counter reader (throttling), in MB/s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/kube/metrics/internal.h"
#include "src/kube/scrape/scrape.h"
#include "tests/support/fakeapi/kubelet.h"

namespace {

using namespace torvane;

const std::string& CadvisorText() {
  static const std::string text = [] {
    std::vector<fakeapi::KubeletPod> pods;
    for (int i = 0; i < 64; ++i) {
      pods.push_back({"ns-" + std::to_string(i % 7), "app-" + std::to_string(i), "7d8f9c2e-1b3a-4c5d-8e6f-" + std::to_string(100000000000 + i),
                      i, {"app", "sidecar"}, {"config"}, {}});
    }
    return fakeapi::CadvisorMetrics("node-017", 17, pods, 42);
  }();
  return text;
}

void BM_ParseText(benchmark::State& state) {
  const std::string& text = CadvisorText();
  std::size_t samples = 0;
  for (auto _ : state) {
    auto families = scrape::ParseText(text);
    samples = 0;
    for (const auto& f : families) samples += f.Samples.size();
    benchmark::DoNotOptimize(families);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

void BM_ParseCFSCounters(benchmark::State& state) {
  const std::string& text = CadvisorText();
  for (auto _ : state) {
    auto parsed = metrics::parseCFSCounters(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCFSCounters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
