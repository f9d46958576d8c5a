// Throughput of the readers of a node's kubelet answers: the Prometheus text readers on a cAdvisor
// answer of about 5 MB (the fake kubelet's text for a node with 64 pods of two containers): the
// family parser (pod metrics) and the CFS counter reader (throttling, which stops reading once the
// families after its two counters begin); and the stats summary of a
// node of 40 pods (the share of a 20,000-pod cluster on 500 nodes) through the store's reading and
// through the Boost.JSON tree reading it falls back to, in MB/s; and the largest summary a scrape
// reads, with the parser memory kept after it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/fake_server.h"
#include "src/kube/metrics/internal.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/summary.h"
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
  // The scrape's reading: the text in pieces of 16 KB (a TLS record) until the reader is done.
  // Bytes per second count the whole answer; "read_KB" is how much of it the reader took.
  const std::string& text = CadvisorText();
  const std::string_view all = text;
  std::size_t read = 0;
  for (auto _ : state) {
    metrics::CFSReader reader;
    for (std::size_t at = 0; at < all.size() && reader.Feed(all.substr(at, 16384)); at += 16384) {
    }
    read = reader.consumed();
    auto parsed = reader.Finish();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["read_KB"] = static_cast<double>(read) / 1e3;
}
BENCHMARK(BM_ParseCFSCounters)->Unit(benchmark::kMillisecond);

const std::string& SummaryText() {
  static const std::string text = [] {
    std::vector<fakeapi::KubeletPod> pods;
    for (int i = 0; i < 40; ++i) {
      pods.push_back({"ns-" + std::to_string(i % 7), "app-" + std::to_string(i), "uid-" + std::to_string(i), i,
                      {"app", "sidecar"}, {"config"}, {}});
    }
    return fakeapi::KubeletSummary("node-017", 17, pods, 42);
  }();
  return text;
}

void BM_DecodeSummary(benchmark::State& state) {
  const std::string& text = SummaryText();
  for (auto _ : state) {
    auto doc = metrics::DecodeSummary(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["KB"] = static_cast<double>(text.size()) / 1e3;
}
BENCHMARK(BM_DecodeSummary)->Unit(benchmark::kMicrosecond);

// As the cycle reads a summary: in place, behind the padding the client leaves.
void BM_DecodeSummaryInPlace(benchmark::State& state) {
  const std::string& text = SummaryText();
  const std::string padded = text + std::string(metrics::kSummaryPadding, ' ');
  for (auto _ : state) {
    auto doc = metrics::DecodeSummary(std::string_view(padded).substr(0, text.size()), true);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSummaryInPlace)->Unit(benchmark::kMicrosecond);

void BM_DecodeSummaryTree(benchmark::State& state) {
  const std::string& text = SummaryText();
  for (auto _ : state) {
    auto doc = metrics::DecodeSummaryTree(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSummaryTree)->Unit(benchmark::kMicrosecond);

// The largest summary a scrape reads (a node of as many pods as fit in kMaxSummaryBytes, padded to
// it with blanks), then an ordinary one, as a cycle with one such node would. "kept_MB" is the text
// capacity of the parsers kept afterwards (a parser holds about 14 bytes per byte of it): the one
// that grew for the large document is freed. "rss_MB" is the process's resident memory after the
// last round.
void BM_DecodeLargestSummary(benchmark::State& state) {
  std::vector<fakeapi::KubeletPod> pods;
  std::string large = "{}";
  for (int n = 1024;; n += 256) {
    for (int i = static_cast<int>(pods.size()); i < n; ++i) {
      pods.push_back({"ns-" + std::to_string(i % 7), "app-" + std::to_string(i), "uid-" + std::to_string(i), i,
                      {"app", "sidecar"}, {"config"}, {}});
    }
    std::string next = fakeapi::KubeletSummary("node-017", 17, pods, 42);
    if (next.size() > metrics::kMaxSummaryBytes) break;
    large = std::move(next);
  }
  large.insert(large.size() - 1, metrics::kMaxSummaryBytes - large.size(), ' ');
  for (auto _ : state) {
    auto big = metrics::DecodeSummary(large);
    auto ordinary = metrics::DecodeSummary(SummaryText());
    benchmark::DoNotOptimize(big);
    benchmark::DoNotOptimize(ordinary);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (large.size() + SummaryText().size())));
  state.counters["kept_MB"] = static_cast<double>(metrics::KeptParserCapacity()) / 1e6;
  state.counters["rss_MB"] = static_cast<double>(bench::StatusKb("VmRSS:")) / 1e3;
}
BENCHMARK(BM_DecodeLargestSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
