// Cold start of one cluster to synced: the fake API server (a child process pinned to other CPUs,
// so its memory and CPU are not counted) serves a generated cluster; the daemon's cluster object
// (all 28 core watches, discovery and the generic watches of scope "all") runs on 2 CPUs until its
// core caches have synced. Then, side by side on the same 2 CPUs, `kubectl get pods -A -o json`
// against the same server.
//
//   kube_cluster_bench [--pods 20000] [--nodes 500] [--events 10000] [--cpus 0,1]
//                      [--fakeapi PATH] [--kubectl PATH]
//
// Deployments, ReplicaSets and Services come with the pods (one of each per 10 pods).
#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/fake_server.h"
#include "lib/base/log.h"
#include "lib/k8s/client/kubeconfig.h"
#include "src/kube/cluster.h"

namespace {

using namespace torvane;
using Clock = std::chrono::steady_clock;

// Threads of this process, and its open sockets.
std::pair<int, int> ThreadsAndSockets() {
  int threads = 0, sockets = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) threads += e->d_name[0] != '.';
    closedir(d);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("socket:")) ++sockets;
    }
    closedir(d);
  }
  return {threads, sockets};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fetches every page of the 28 core lists, 28 readers at once as the informers read, without
// parsing the items: how fast the server alone hands the data out.
double RawFetchSeconds(const std::string& kubeconfig) {
  auto cfg = k8s::LoadKubeconfig({kubeconfig});
  auto rest = k8s::BuildRestConfig(*cfg);
  rest->qps = 0;
  auto client = k8s::NewClient(*rest);
  if (!client) return -1;
  auto t0 = Clock::now();
  std::vector<std::thread> readers;
  for (const auto& row : kube::coreKinds()) {
    readers.emplace_back([&, row] {
      k8s::ResourceClient rc = (*client)->Resource({row.GVR.Group, row.GVR.Version, row.GVR.Resource});
      std::string token;
      do {
        k8s::RawRequest req;
        req.path = rc.CollectionPath();
        req.query = {{"limit", "500"}};
        if (!token.empty()) req.query.emplace_back("continue", token);
        auto res = (*client)->Do(k8s::Context{}, req);
        token.clear();
        if (!res) break;
        // The list's metadata comes first: its continue token, if any.
        std::string_view body = res->body;
        auto items = body.find("\"items\"");
        auto at = body.substr(0, items).find("\"continue\":\"");
        if (at == std::string_view::npos) break;
        at += 12;
        token = std::string(body.substr(at, body.find('"', at) - at));
      } while (!token.empty());
    });
  }
  for (auto& t : readers) t.join();
  return Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int pods = 20000, nodes = 500, events = 10000;
  std::string cpus = "0,1";
  std::string fakeapi = FAKEAPI_PATH;
  std::string kubectl = "/usr/bin/kubectl";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--nodes") nodes = std::atoi(argv[i + 1]);
    if (a == "--events") events = std::atoi(argv[i + 1]);
    if (a == "--cpus") cpus = argv[i + 1];
    if (a == "--fakeapi") fakeapi = argv[i + 1];
    if (a == "--kubectl") kubectl = argv[i + 1];
  }
  char tmpl[] = "/tmp/kubebench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string kubeconfig = dir + "/kubeconfig";
  // From here on this process (and every thread it starts) runs on the chosen CPUs.
  pid_t server = bench::StartFakeApiBeside(fakeapi,
                                           "--pods " + std::to_string(pods) + " --nodes " + std::to_string(nodes) +
                                               " --events " + std::to_string(events),
                                           cpus, dir);
  if (server < 0) return 1;
  std::string log = dir + "/log";
  (void)base::LogToFile(log, 1 << 26);

  // --- the cluster, cold to synced ---
  long rss_before = bench::StatusKb("VmRSS:");
  auto stop = base::StopSignal::New();
  auto t0 = Clock::now();
  auto built = kube::NewCluster("fake", kube::kScopeAll, nullptr, stop);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Message().c_str());
    return 1;
  }
  kube::ClusterPtr c = *built;
  c->Start();
  while (!c->synced()) {
    if (Clock::now() - t0 > std::chrono::minutes(5) || waitpid(server, nullptr, WNOHANG) == server) {
      std::fprintf(stderr, "the cluster did not sync (is the fake API server still running?)\n");
      stop->Close();
      kill(server, SIGTERM);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double synced_s = Seconds(Clock::now() - t0);
  double cpu_s = bench::CpuSeconds();
  long peak_at_sync = bench::StatusKb("VmHWM:");
  auto [threads_sync, sockets_sync] = ThreadsAndSockets();
  // Settle: discovery and the generic watches start, allocator caches calm down.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long steady = bench::StatusKb("VmRSS:");
  long peak = bench::StatusKb("VmHWM:");
  auto [threads, sockets] = ThreadsAndSockets();

  size_t json_bytes = 0, object_bytes = 0;
  auto cached_pods = c->items("pods");
  for (const auto& o : cached_pods) {
    json_bytes += o->ToJson().size();
    object_bytes += o->ByteSize();
  }
  size_t cached_total = 0, all_json = 0, all_bytes = 0;
  for (const auto& row : kube::coreKinds()) {
    for (const auto& o : c->items(row.ID)) {
      ++cached_total;
      all_json += o->ToJson().size();
      all_bytes += o->ByteSize();
    }
  }
  malloc_trim(0);
  long trimmed = bench::StatusKb("VmRSS:");
  kube::WatchStatsInfo stats = c->WatchStats();
  cached_pods.clear();
  stop->Close();
  c->WaitStopped(std::chrono::seconds(30));
  c.reset();

  // --- the server alone: the same lists fetched raw, on the same CPUs ---
  double raw_cpu0 = bench::CpuSeconds();
  double raw_s = RawFetchSeconds(kubeconfig);
  double raw_cpu = bench::CpuSeconds() - raw_cpu0;

  // --- kubectl get pods -A -o json, on the same CPUs ---
  auto k0 = Clock::now();
  pid_t kpid = bench::Spawn("exec taskset -c " + cpus + " " + kubectl + " --kubeconfig " + kubeconfig +
                     " get pods -A -o json > /dev/null");
  int status = 0;
  struct rusage ru {};
  wait4(kpid, &status, 0, &ru);
  double kubectl_s = Seconds(Clock::now() - k0);
  long kubectl_peak = ru.ru_maxrss;  // KiB, of the largest child (kubectl)

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  base::LogToStderr();
  std::remove(kubeconfig.c_str());
  std::remove((dir + "/ready").c_str());
  std::remove(log.c_str());
  rmdir(dir.c_str());

  const double steady_growth = static_cast<double>(steady - rss_before) * 1024.0;
  std::printf("cluster: %d pods, %d nodes, %d events; %zu objects in the 28 core caches, %d generic watches\n",
              pods, nodes, events, cached_total, stats.GenericWatches);
  std::printf("cold start to synced:        %.3f s on CPUs %s (%.2f s of CPU used by this process)\n", synced_s,
              cpus.c_str(), cpu_s);
  std::printf("same lists fetched raw:      %.3f s, %.2f s of CPU here (no parsing: the server's pace and the transport)\n",
              raw_s, raw_cpu);
  std::printf("peak RSS:                    %.1f MiB (%.1f MiB at sync)\n", peak / 1024.0, peak_at_sync / 1024.0);
  std::printf("steady RSS:                  %.1f MiB (%.1f MiB before start)\n", steady / 1024.0, rss_before / 1024.0);
  std::printf("peak / steady:               %.2f\n", static_cast<double>(peak) / static_cast<double>(steady));
  std::printf("steady RSS growth per pod:   %.0f bytes (all caches included)\n", steady_growth / pods);
  std::printf("pod compact JSON (cached):   %.0f bytes per pod\n", static_cast<double>(json_bytes) / pods);
  std::printf("pod k8s::Object:             %.0f bytes per pod\n", static_cast<double>(object_bytes) / pods);
  std::printf("all cached objects:          %.1f MiB of compact JSON, %.1f MiB as k8s::Object\n", all_json / 1048576.0,
              all_bytes / 1048576.0);
  std::printf("RSS after malloc_trim:       %.1f MiB\n", trimmed / 1024.0);
  std::printf("threads / sockets at sync:   %d / %d\n", threads_sync, sockets_sync);
  std::printf("threads / sockets steady:    %d / %d\n", threads, sockets);
  std::printf("kubectl get pods -A -o json: %.3f s, peak RSS %.1f MiB (exit %d)\n", kubectl_s, kubectl_peak / 1024.0,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
