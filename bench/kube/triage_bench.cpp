// One triage pass and one overview snapshot over a live cluster of 20,000 pods (2,000 Deployments
// with their ReplicaSets and Services), 500 nodes and 5,000 events: the fake API server (a child
// process, so its memory and CPU are not counted) serves the generated cluster plus 200 troubled
// pods (crash loops, OOM kills, pending and stuck pods); the daemon's cluster object watches it until
// its caches have synced, on a clock set just after the generated events so that every Warning event
// counts as recent. Counters: allocs and alloc_bytes per iteration (every thread of the process; the
// cluster's watches are idle during the runs), items on the board.
//
//   kube_triage_bench [--fakeapi PATH] [benchmark flags]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/support/alloc_count.h"
#include "bench/support/fake_server.h"
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/kube/cluster.h"

namespace {

using namespace torvane;

constexpr int kPods = 20000, kNodes = 500, kEvents = 5000, kTroubled = 200;

// The generated events last happened at 10:05; the board looks at them from 10:30.
base::ManualClock g_clock(*base::ParseRFC3339("2026-12-01T10:30:00Z"));
kube::ClusterPtr g_cluster;

// Troubled pods in namespace "trouble": crash loops (every other one OOM-killed 10 minutes before),
// pods pending for an hour, and pods stuck terminating.
std::string TroubledYaml() {
  std::string out;
  for (int i = 0; i < kTroubled; ++i) {
    const int kind = i % 4;
    std::string status, meta;
    if (kind <= 1) {
      status = fmt::format(
          "{{phase: Running, containerStatuses: [{{name: app, restartCount: {}, state: {{waiting: {{reason: CrashLoopBackOff}}}}{}}}]}}",
          3 + i % 9, kind == 0 ? ", lastState: {terminated: {exitCode: 137, reason: OOMKilled, finishedAt: '2026-12-01T10:20:00Z'}}" : "");
    } else if (kind == 2) {
      status = "{phase: Pending, conditions: [{type: PodScheduled, status: 'False', message: '0/500 nodes are available'}]}";
    } else {
      status = "{phase: Running}";
      meta = ", deletionTimestamp: '2026-12-01T10:00:00Z', finalizers: [example.com/hold]";
    }
    out += fmt::format("apiVersion: v1\nkind: Pod\nmetadata: {{name: t-{:03}, namespace: trouble, creationTimestamp: "
                       "'2026-12-01T09:00:00Z', labels: {{app: t}}{}}}\nspec: {{containers: [{{name: app, image: x}}]}}\n"
                       "status: {}\n---\n",
                       i, meta, status);
  }
  return out;
}

using bench::AllocCounter;

void BM_TriageItems(benchmark::State& state) {
  std::size_t items = 0;
  {
    AllocCounter count(state);
    for (auto _ : state) {
      kube::TriageBoard b = g_cluster->TriageItems();
      items = b.Items.size();
      benchmark::DoNotOptimize(b);
    }
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_TriageItems)->Unit(benchmark::kMillisecond);

void BM_TriageWithRecovering(benchmark::State& state) {
  AllocCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(g_cluster->TriageWithRecovering());
}
BENCHMARK(BM_TriageWithRecovering)->Unit(benchmark::kMillisecond);

void BM_OverviewSnapshot(benchmark::State& state) {
  AllocCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(g_cluster->OverviewSnapshot());
}
BENCHMARK(BM_OverviewSnapshot)->Unit(benchmark::kMillisecond);

void BM_NodeSeriesSnapshot(benchmark::State& state) {
  AllocCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(g_cluster->NodeSeriesSnapshot("node-042"));
}
BENCHMARK(BM_NodeSeriesSnapshot)->Unit(benchmark::kMillisecond);

void BM_FleetCounts(benchmark::State& state) {
  AllocCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(g_cluster->FleetCounts());
}
BENCHMARK(BM_FleetCounts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string fakeapi = FAKEAPI_PATH;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--fakeapi") fakeapi = argv[i + 1];
  }
  char tmpl[] = "/tmp/triagebench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string kubeconfig = dir + "/kubeconfig", ready = dir + "/ready", troubled = dir + "/troubled.yaml";
  std::ofstream(troubled) << TroubledYaml();
  const pid_t server = bench::StartFakeApi(fmt::format("{} --pods {} --nodes {} --events {} --load {} --kubeconfig {}", fakeapi,
                                                       kPods, kNodes, kEvents, troubled, kubeconfig),
                                           ready);
  if (server < 0) {
    std::fprintf(stderr, "fake API server %s did not start\n", fakeapi.c_str());
    return 1;
  }
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  (void)base::LogToFile(dir + "/log", 1 << 26);
  auto stop = base::StopSignal::New();
  kube::ClusterOptions opts;
  opts.clock = &g_clock;
  auto built = kube::NewCluster("fake", kube::kScopeAll, nullptr, stop, opts);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Message().c_str());
    kill(server, SIGTERM);
    return 1;
  }
  g_cluster = *built;
  g_cluster->Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!g_cluster->synced() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // discovery and the generic watches settle
  std::printf("cluster: %d pods, %d deployments, %d nodes, %d events cached\n", g_cluster->CountOf("pods"),
              g_cluster->CountOf("deployments"), g_cluster->CountOf("nodes"), g_cluster->CountOf("events"));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  stop->Close();
  g_cluster->WaitStopped(std::chrono::seconds(30));
  g_cluster.reset();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  base::LogToStderr();
  std::remove(kubeconfig.c_str());
  std::remove(ready.c_str());
  std::remove(troubled.c_str());
  std::remove((dir + "/log").c_str());
  rmdir(dir.c_str());
  return 0;
}
