// Time and heap allocations of the live lists over a fixture cluster of 20,000 realistic pods (about
// 6.8 KB each, over 50 namespaces) with a usage reading for every pod:
//   - Rows("pods", "") over all of them;
//   - after 100 pods changed: the whole list again (what the hub asks for), and the rows of the 100
//     changed pods alone;
//   - the whole list read again and again while 100 of its pods change between reads;
//   - a flush of the list after one pod changed, as the hub makes it: the list read, compared with
//     the rows the subscribers hold and the changed rows converted; with rows kept between reads and
//     shared (unchanged rows compared by address), and with every row built afresh and compared
//     field by field (what each flush did before rows were kept);
//   - Search over the 20,000 pods and 5,000 other objects (services, config maps, deployments).
// Counters: allocs and alloc_bytes per iteration.
#include <algorithm>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/k8s_object/pod_gen.h"
#include "bench/support/alloc_count.h"
#include "src/kube/cluster.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/rows_internal.h"
#include "src/rpc/convert.h"
#include "torvane/v1/torvane.pb.h"

namespace {

using namespace torvane;
namespace json = boost::json;

constexpr int kPods = 20000;
constexpr int kChanged = 100;

k8s::ObjectPtr Build(const std::string& text) { return *k8s::Object::Parse(text); }

// A pod after an update: its first container restarted once more and is waiting.
k8s::ObjectPtr ChangedPod(const k8s::ObjectPtr& before) {
  json::value pod = before->ToValue();
  auto& status = pod.at("status").as_object();
  auto& cs = status.at("containerStatuses").as_array()[0].as_object();
  cs["restartCount"] = cs.at("restartCount").to_number<std::int64_t>() + 1;
  cs["ready"] = false;
  cs["state"] = json::object{{"waiting", json::object{{"reason", "CrashLoopBackOff"}}}};
  cs["lastState"] = json::object{
      {"terminated", json::object{{"reason", "Error"}, {"exitCode", 1}, {"finishedAt", "2026-12-01T11:00:00Z"}}}};
  return Build(json::serialize(pod));
}

struct World {
  base::ManualClock clock{base::FromUnixSeconds(1796126400)};  // 2026-12-01T12:00:00Z
  std::shared_ptr<metrics::MetricsStore> store;
  std::vector<k8s::ObjectPtr> pods;
  kube::ClusterPtr cluster;          // the 20,000 pods and 5,000 other objects
  kube::ClusterPtr updated;          // the same after 100 pods changed
  std::vector<k8s::Pod> changed;
  std::vector<k8s::ObjectPtr> updated_pods;  // the pods of `updated`
  kube::ClusterPtr churning;  // its pods switched between `pods` and `updated_pods` before each read
  kube::ClusterPtr flushing;  // its pod kOnePod switched between two versions before each flush
  static constexpr std::size_t kOnePod = 12345;
  std::vector<k8s::ObjectPtr> one_changed;  // `pods` with kOnePod changed

  World() {
    metrics::Opts o;
    o.Cluster = "bench";
    o.Clock = &clock;
    store = metrics::New(std::move(o));
    for (int i = 0; i < kPods; ++i) pods.push_back(Build(bench::GeneratePodJson(i)));
    // A watch cache lists its objects in key order ("namespace/name"); so does the fixture.
    std::sort(pods.begin(), pods.end(), [](const k8s::ObjectPtr& a, const k8s::ObjectPtr& b) {
      k8s::TypedObject x(a), y(b);
      return std::pair(x.Namespace(), x.Name()) < std::pair(y.Namespace(), y.Name());
    });
    for (const auto& p : pods) {
      k8s::Pod pod(p);
      for (const auto& c : pod.Spec().Containers()) {
        store->SeedContainerSample(pod.Namespace(), pod.Name(), c.Name(),
                                   {120, 200.0 * 1048576, 0, 0, false, clock.Now()});
      }
    }
    std::map<std::string, std::vector<k8s::ObjectPtr>> objects;
    objects["pods"] = pods;
    for (int i = 0; i < 2000; ++i) {
      objects["services"].push_back(Build(fmt::format(
          R"({{"kind":"Service","metadata":{{"name":"svc-{}-{}","namespace":"team-{}"}},"spec":{{"type":"ClusterIP"}}}})",
          i % 37, i, i % 50)));
      objects["configmaps"].push_back(Build(fmt::format(
          R"({{"kind":"ConfigMap","metadata":{{"name":"config-{}","namespace":"team-{}"}},"data":{{"a":"b"}}}})", i,
          i % 50)));
    }
    for (int i = 0; i < 1000; ++i) {
      objects["deployments"].push_back(Build(fmt::format(
          R"({{"kind":"Deployment","metadata":{{"name":"deploy-{}","namespace":"team-{}"}},)"
          R"("spec":{{"selector":{{"matchLabels":{{"app":"x{}"}}}}}}}})",
          i, i % 50, i)));
    }
    kube::ClusterOptions opts;
    opts.clock = &clock;
    cluster = kube::NewFixtureCluster("bench", objects, nullptr, opts);
    cluster->SetFixtureMetrics(store);

    for (int i = 0; i < kChanged; ++i) {
      const int at = i * (kPods / kChanged);
      objects["pods"][static_cast<std::size_t>(at)] = ChangedPod(objects["pods"][static_cast<std::size_t>(at)]);
      changed.emplace_back(objects["pods"][static_cast<std::size_t>(at)]);
    }
    updated_pods = objects["pods"];
    one_changed = pods;
    one_changed[kOnePod] = ChangedPod(pods[kOnePod]);
    flushing = kube::NewFixtureCluster("bench", objects, nullptr, opts);
    flushing->ReplaceFixtureObjects("pods", pods);
    flushing->SetFixtureMetrics(store);
    churning = kube::NewFixtureCluster("bench", objects, nullptr, opts);
    churning->SetFixtureMetrics(store);
    updated = kube::NewFixtureCluster("bench", std::move(objects), nullptr, opts);
    updated->SetFixtureMetrics(store);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

// Runs `body` per iteration and reports allocations per iteration.
template <typename F>
void Measure(benchmark::State& state, F body) {
  bench::AllocCounter allocs(state);
  for (auto _ : state) body();
}

void BM_RowsPods(benchmark::State& state) {
  World& w = TheWorld();
  Measure(state, [&] {
    auto rows = w.cluster->Rows("pods", "");
    if (!rows || rows->size() != kPods) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  });
}
BENCHMARK(BM_RowsPods)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_RowsPodsAfterUpdate(benchmark::State& state) {
  World& w = TheWorld();
  Measure(state, [&] {
    auto rows = w.updated->Rows("pods", "");
    if (!rows || rows->size() != kPods) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  });
}
BENCHMARK(BM_RowsPodsAfterUpdate)->Unit(benchmark::kMillisecond)->MinTime(2);

// What the hub asks at each flush while pods change: the whole list again, 100 of its pods changed
// since the read before (they alternate between two versions).
void BM_RowsPodsWhile100Change(benchmark::State& state) {
  World& w = TheWorld();
  bool flip = false;
  Measure(state, [&] {
    state.PauseTiming();
    flip = !flip;
    w.churning->ReplaceFixtureObjects("pods", flip ? w.updated_pods : w.pods);
    state.ResumeTiming();
    auto rows = w.churning->Rows("pods", "");
    if (!rows || rows->size() != kPods) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  });
}
BENCHMARK(BM_RowsPodsWhile100Change)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FlushOnePodChangedKept(benchmark::State& state) {
  World& w = TheWorld();
  auto base = w.flushing->RowsShared("pods", "");
  bool flip = false;
  std::size_t changed = 0;
  Measure(state, [&] {
    state.PauseTiming();
    flip = !flip;
    w.flushing->ReplaceFixtureObjects("pods", flip ? w.one_changed : w.pods);
    state.ResumeTiming();
    auto fresh = w.flushing->RowsShared("pods", "");
    if (!fresh || fresh->size() != kPods) state.SkipWithError("wrong row count");
    std::vector<const kube::Row*> upserts;
    std::vector<std::string> deletes;
    rpc::DiffRows(*base, *fresh, upserts, deletes);
    v1::ListDelta delta;
    for (const kube::Row* r : upserts) rpc::rowToProto(*r, delta.add_upserts());
    changed = upserts.size() + deletes.size();
    base = std::move(fresh);
    benchmark::DoNotOptimize(delta);
  });
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_FlushOnePodChangedKept)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FlushOnePodChangedRebuilt(benchmark::State& state) {
  World& w = TheWorld();
  auto read = [&] {
    kube::RowMap rows;
    for (const auto& o : w.flushing->items("pods")) {
      kube::Row r = kube::podRow(*w.flushing, k8s::Pod(o));
      std::string key = r.ID;
      rows.insert_or_assign(rows.end(), std::move(key), std::move(r));
    }
    return rows;
  };
  kube::RowMap base = read();
  bool flip = false;
  std::size_t changed = 0;
  Measure(state, [&] {
    state.PauseTiming();
    flip = !flip;
    w.flushing->ReplaceFixtureObjects("pods", flip ? w.one_changed : w.pods);
    state.ResumeTiming();
    kube::RowMap fresh = read();
    std::vector<const kube::Row*> upserts;
    std::vector<std::string> deletes;
    for (const auto& [id, row] : fresh) {
      auto old = base.find(id);
      if (old == base.end() || !rpc::rowEqual(old->second, row)) upserts.push_back(&row);
    }
    for (const auto& [id, row] : base) {
      if (!fresh.contains(id)) deletes.push_back(id);
    }
    v1::ListDelta delta;
    for (const kube::Row* r : upserts) rpc::rowToProto(*r, delta.add_upserts());
    changed = upserts.size() + deletes.size();
    state.PauseTiming();
    base = std::move(fresh);  // the old base is freed outside the measured time, as the hub frees it later
    state.ResumeTiming();
    benchmark::DoNotOptimize(delta);
  });
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_FlushOnePodChangedRebuilt)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_RowsOfChangedPods(benchmark::State& state) {
  World& w = TheWorld();
  Measure(state, [&] {
    kube::RowMap rows;
    for (const auto& p : w.changed) {
      kube::Row r = kube::podRow(*w.updated, p);
      std::string key = r.ID;
      rows.insert_or_assign(std::move(key), std::move(r));
    }
    benchmark::DoNotOptimize(rows);
  });
}
BENCHMARK(BM_RowsOfChangedPods)->Unit(benchmark::kMicrosecond);

void BM_Search(benchmark::State& state, std::string query) {
  World& w = TheWorld();
  std::size_t hits = 0;
  Measure(state, [&] {
    auto found = w.cluster->Search(query, 25);
    hits = found.size();
    benchmark::DoNotOptimize(found);
  });
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK_CAPTURE(BM_Search, prefix_many, std::string("cart"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, subsequence, std::string("crt9a"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, namespace_and_name, std::string("team-4/svc"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, namespace_only, std::string("team-12/"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, no_match, std::string("zzzz"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
