// Memory and speed of the compact object form against boost::json, for 20,000 generated pods.
//
//   k8s_object_bench --benchmark_counters_tabular=true
//
// The Hold* runs report, per object held: heap bytes in use (mallinfo2), RSS growth and the compact
// JSON size. The goal for k8s::Object is at most the compact JSON size.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench/k8s_object/pod_gen.h"
#include "lib/k8s/object.h"

namespace torvane::bench {
namespace {

constexpr int kPods = 20000;

const std::vector<std::string>& PodTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    v.reserve(kPods);
    for (int i = 0; i < kPods; ++i) v.push_back(GeneratePodJson(i));
    return v;
  }();
  return texts;
}

double JsonBytesPerPod() {
  double total = 0;
  for (const auto& t : PodTexts()) total += static_cast<double>(t.size());
  return total / kPods;
}

std::size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

std::size_t RssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * 4096;
}

template <typename Build>
void Hold(benchmark::State& state, Build build) {
  const auto& texts = PodTexts();
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t heap0 = HeapInUse();
    const std::size_t rss0 = RssBytes();
    auto held = build(texts);
    const std::size_t heap1 = HeapInUse();
    const std::size_t rss1 = RssBytes();
    state.counters["heap_B_per_obj"] = static_cast<double>(heap1 - heap0) / kPods;
    state.counters["rss_B_per_obj"] = static_cast<double>(rss1 - rss0) / kPods;
    state.counters["json_B_per_obj"] = JsonBytesPerPod();
    benchmark::DoNotOptimize(held);
  }
}

void BM_HoldPods_Object(benchmark::State& state) {
  Hold(state, [](const std::vector<std::string>& texts) {
    std::vector<k8s::ObjectPtr> held;
    held.reserve(texts.size());
    for (const auto& t : texts) held.push_back(*k8s::Object::Parse(t));
    return held;
  });
  // The shared interners' contents are part of the heap figure above.
  state.counters["interned_keys"] = static_cast<double>(k8s::InternedKeyCount());
  state.counters["interned_values"] = static_cast<double>(k8s::InternedValueCount());
}
BENCHMARK(BM_HoldPods_Object)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HoldPods_BoostJson(benchmark::State& state) {
  Hold(state, [](const std::vector<std::string>& texts) {
    std::vector<boost::json::value> held;
    held.reserve(texts.size());
    for (const auto& t : texts) held.push_back(boost::json::parse(t));
    return held;
  });
}
BENCHMARK(BM_HoldPods_BoostJson)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Build_ObjectFromText(benchmark::State& state) {
  const auto& texts = PodTexts();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % 256];
    bytes += t.size();
    benchmark::DoNotOptimize(k8s::Object::Parse(t));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Build_ObjectFromText);

void BM_Build_ObjectViaBoostParse(benchmark::State& state) {
  const auto& texts = PodTexts();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % 256];
    bytes += t.size();
    benchmark::DoNotOptimize(k8s::Object::FromValue(boost::json::parse(t)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Build_ObjectViaBoostParse);

void BM_Build_BoostJsonParse(benchmark::State& state) {
  const auto& texts = PodTexts();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % 256];
    bytes += t.size();
    benchmark::DoNotOptimize(boost::json::parse(t));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Build_BoostJsonParse);

// A typical read: namespace, name, phase and the containers' restart counts.
void BM_Read_Object(benchmark::State& state) {
  std::vector<k8s::ObjectPtr> objs;
  for (int i = 0; i < 256; ++i) objs.push_back(*k8s::Object::Parse(PodTexts()[i]));
  std::size_t i = 0;
  for (auto _ : state) {
    const k8s::Value root = objs[i++ % objs.size()]->Root();
    const k8s::Value meta = root[k8s::keys::metadata];
    std::string_view ns = meta[k8s::keys::namespace_].String();
    std::string_view name = meta[k8s::keys::name].String();
    std::string_view phase = root[k8s::keys::status][k8s::keys::phase].String();
    std::int64_t restarts = 0;
    for (k8s::Value cs : root[k8s::keys::status][k8s::keys::containerStatuses].Items()) {
      restarts += cs[k8s::keys::restartCount].Int();
    }
    benchmark::DoNotOptimize(ns);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(phase);
    benchmark::DoNotOptimize(restarts);
  }
}
BENCHMARK(BM_Read_Object);

// The same read with keys given as text (no pre-interned keys).
void BM_Read_ObjectByText(benchmark::State& state) {
  std::vector<k8s::ObjectPtr> objs;
  for (int i = 0; i < 256; ++i) objs.push_back(*k8s::Object::Parse(PodTexts()[i]));
  std::size_t i = 0;
  for (auto _ : state) {
    const k8s::Value root = objs[i++ % objs.size()]->Root();
    std::string_view ns = root["metadata"]["namespace"].String();
    std::string_view name = root["metadata"]["name"].String();
    std::string_view phase = root["status"]["phase"].String();
    std::int64_t restarts = 0;
    for (k8s::Value cs : root["status"]["containerStatuses"].Items()) {
      restarts += cs["restartCount"].Int();
    }
    benchmark::DoNotOptimize(ns);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(phase);
    benchmark::DoNotOptimize(restarts);
  }
}
BENCHMARK(BM_Read_ObjectByText);

void BM_Read_BoostJson(benchmark::State& state) {
  std::vector<boost::json::value> objs;
  for (int i = 0; i < 256; ++i) objs.push_back(boost::json::parse(PodTexts()[i]));
  std::size_t i = 0;
  for (auto _ : state) {
    const boost::json::object& root = objs[i++ % objs.size()].get_object();
    const boost::json::object& meta = root.at("metadata").get_object();
    std::string_view ns = meta.at("namespace").get_string();
    std::string_view name = meta.at("name").get_string();
    const boost::json::object& status = root.at("status").get_object();
    std::string_view phase = status.at("phase").get_string();
    std::int64_t restarts = 0;
    for (const auto& cs : status.at("containerStatuses").get_array()) {
      restarts += cs.at("restartCount").to_number<std::int64_t>();
    }
    benchmark::DoNotOptimize(ns);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(phase);
    benchmark::DoNotOptimize(restarts);
  }
}
BENCHMARK(BM_Read_BoostJson);

void BM_ToJson_Object(benchmark::State& state) {
  k8s::ObjectPtr obj = *k8s::Object::Parse(PodTexts()[0]);
  for (auto _ : state) benchmark::DoNotOptimize(obj->ToJson());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PodTexts()[0].size()));
}
BENCHMARK(BM_ToJson_Object);

}  // namespace
}  // namespace torvane::bench

BENCHMARK_MAIN();
