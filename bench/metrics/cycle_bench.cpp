// One sampling cycle of the metrics store over a large fake cluster: N nodes (default 500) and M pods
// (default 20,000, two containers each) served by the fake API server, whose kubelets answer with
// stats summaries and cAdvisor texts shaped like a real node's. Reports, per cycle, the wall time and
// this process's CPU time (the server runs as a child process and is not counted), and the heap the
// store holds once every ring exists. For comparison it also times the bare requests of a cycle (the
// same GETs with the same fan-out, nothing stored), which is what the HTTP client costs: whole
// answers, and as the cycle makes them (the cAdvisor text read until the counter reader is done).
//
//   metrics_cycle_bench [--nodes N] [--pods M] [--cycles C] [--fakeapi PATH]
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "bench/support/fake_server.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/client/kubeconfig.h"
#include "src/kube/metrics/internal.h"
#include "src/kube/metrics/metrics.h"

namespace {

using namespace torvane;

double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  int nodes = 500, pods = 20000, cycles = 3;
  std::string fakeapi = FAKEAPI_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--nodes") nodes = std::atoi(argv[i + 1]);
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--cycles") cycles = std::atoi(argv[i + 1]);
    if (a == "--fakeapi") fakeapi = argv[i + 1];
  }
  char tmpl[] = "/tmp/metricsbench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string kubeconfig = dir + "/kubeconfig", ready = dir + "/ready";
  pid_t server = bench::StartFakeApi(
      fakeapi + " --pods " + std::to_string(pods) + " --nodes " + std::to_string(nodes) + " --kubeconfig " + kubeconfig,
      ready);
  if (server < 0) {
    std::fprintf(stderr, "fake API server %s did not start\n", fakeapi.c_str());
    return 1;
  }
  auto stop_server = [&] {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::remove(kubeconfig.c_str());
    std::remove(ready.c_str());
    rmdir(dir.c_str());
  };

  // The scrape client's settings: 200 requests per second, bursts of 400.
  auto cfg = k8s::LoadKubeconfig({kubeconfig});
  auto rest = k8s::BuildRestConfig(*cfg);
  rest->qps = 200;
  rest->burst = 400;
  auto client = k8s::NewClient(*rest);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    stop_server();
    return 1;
  }
  auto listed = (*client)->Resource({"", "v1", "nodes"}).ListAll({}, {});
  if (!listed) {
    std::fprintf(stderr, "%s\n", listed.error().Message().c_str());
    stop_server();
    return 1;
  }
  std::vector<k8s::Node> node_list;
  for (const auto& o : listed->items) node_list.emplace_back(o);

  const double heap_before = HeapMiB();
  metrics::Opts o;
  o.Cluster = "bench";
  o.Clientset = *client;
  o.Nodes = [&] { return node_list; };
  auto store = metrics::New(std::move(o));
  std::printf("nodes %zu, pods %d (2 containers each)\n", node_list.size(), pods);
  for (int c = 1; c <= cycles; ++c) {
    const double cpu0 = bench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    store->RunCycle();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = bench::CpuSeconds() - cpu0;
    const metrics::ClusterUsage u = store->ClusterSeries();
    std::printf("cycle %d: wall %.3f s, CPU %.3f s (%.1f ms per node), %d of %d nodes reporting%s%s\n", c, wall, cpu,
                cpu * 1000 / static_cast<double>(node_list.size()), u.Reporting, u.Nodes, u.Error.empty() ? "" : ", ",
                u.Error.c_str());
  }
  // The bare requests of a cycle, 32 at a time, nothing stored: first as whole answers (every byte of
  // both), then as the cycle makes them (the summary whole, the cAdvisor text through the counter
  // reader until it is done, with the cycle's window).
  for (const bool as_cycle : {false, true}) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> bytes{0};
    const double cpu0 = bench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < metrics::ScrapeFanout(node_list.size()); ++w) {
      workers.emplace_back([&] {
        std::string piece(64u << 10, '\0');
        for (std::size_t i; (i = next.fetch_add(1)) < node_list.size();) {
          const std::string name(node_list[i].Name());
          auto res = (*client)->ProxyGet({}, k8s::ProxyKind::kNode, "", name, "stats/summary");
          if (res) bytes += res->body.size();
          if (!as_cycle) {
            auto text = (*client)->ProxyGet({}, k8s::ProxyKind::kNode, "", name, "metrics/cadvisor");
            if (text) bytes += text->body.size();
            continue;
          }
          auto stream = (*client)->ProxyStream({}, k8s::ProxyKind::kNode, "", name, "metrics/cadvisor", {},
                                                   metrics::kCadvisorWindow, metrics::kCadvisorWake);
          if (!stream) continue;
          metrics::CFSReader reader;
          for (auto n = (*stream)->Read(piece.data(), piece.size());
               n && *n > 0 && reader.Feed(std::string_view(piece.data(), *n));
               n = (*stream)->Read(piece.data(), piece.size())) {
          }
          bytes += reader.consumed();
        }
      });
    }
    for (auto& w : workers) w.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("bare requests of a cycle%s: wall %.3f s, CPU %.3f s, %.0f MB read\n",
                as_cycle ? " as the cycle makes them" : ", whole answers", wall, bench::CpuSeconds() - cpu0,
                static_cast<double>(bytes) / 1e6);
  }
  if (int status = 0; waitpid(server, &status, WNOHANG) == server) {
    std::fprintf(stderr, "the fake API server ended during the run (status %d); the figures above are void\n", status);
  }
  const double heap_with_store = HeapMiB();
  const double rss_with_store = static_cast<double>(bench::StatusKb("VmRSS:")) / 1024;
  store.reset();
  const double heap_after = HeapMiB();
  const double rss_after = static_cast<double>(bench::StatusKb("VmRSS:")) / 1024;
  malloc_trim(0);
  const double rss_trimmed = static_cast<double>(bench::StatusKb("VmRSS:")) / 1024;
  std::printf("store heap: %.1f MiB (in use with the store %.1f MiB, after it %.1f MiB, before it %.1f MiB; glibc's "
              "count, 0 under another allocator)\n",
              heap_with_store - heap_after, heap_with_store, heap_after, heap_before);
  std::printf("RSS: %.1f MiB with the store, %.1f MiB once it is freed, %.1f MiB after malloc_trim (peak %.1f MiB)\n",
              rss_with_store, rss_after, rss_trimmed, static_cast<double>(bench::StatusKb("VmHWM:")) / 1024);
  const double ring_bytes = metrics::Ring<metrics::Point>::kSize * sizeof(metrics::Point);
  const double net_bytes = metrics::Ring<metrics::NetPoint>::kSize * sizeof(metrics::NetPoint);
  std::printf("ring sizes: %.0f bytes per usage ring, %.0f per network ring; rings alone for %d containers, %d pods "
              "and %zu nodes: %.1f MiB\n",
              ring_bytes, net_bytes, 2 * pods, pods, node_list.size(),
              (2.0 * pods * ring_bytes + pods * net_bytes + static_cast<double>(node_list.size()) * (ring_bytes + net_bytes)) /
                  (1 << 20));
  stop_server();
  return 0;
}
