// The API client against a cluster of the fake API server, in one of three scenarios:
//
//   list      list and cache N pods (default 20,000) with one informer, and time
//             `kubectl get pods -A -o json` against the same server (unless --kubectl none): wall
//             time and peak RSS of each, CPU time and RSS per cached pod of the client.
//   kubectl   only the kubectl part of `list`.
//   watches   the watches of a connected cluster: the 28 core kinds (whole objects, as the cluster's
//             core watches keep them) plus one metadata-only watch per discovered custom resource
//             type; time until every cache synced, threads and open sockets of the process, peak
//             and steady RSS.
//
//   k8s_client_bench [--scenario list|watches|kubectl] [--kubeconfig PATH] [--pods N] [--crds N]
//                    [--fakeapi PATH] [--kubectl PATH|none] [--metadata-only 1] [--settle SECONDS]
//
// With --kubeconfig the benchmark uses that (running) server; otherwise it starts the fake API
// server as a child process (its memory is not counted) with --pods N and, for watches, --crds N
// (default 122). It uses only the client's public interface, so the same source builds against an
// older client library (see compare.sh, which runs both side by side against one server).
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/fake_server.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/client/discovery.h"
#include "lib/k8s/client/informer.h"
#include "lib/k8s/client/kubeconfig.h"

namespace {

using namespace torvane;

// The cache transform the daemon uses: managed fields and the last-applied annotation never enter.
class StripTransform : public k8s::Transform {
 public:
  k8s::TransformDecision OnMember(std::span<const k8s::PathStep> path, std::string_view key,
                                  std::span<const std::string_view>) const override {
    if (path.size() == 1 && path[0].key == "metadata" && key == "managedFields") return k8s::TransformDecision::Drop();
    if (path.size() == 2 && path[0].key == "metadata" && path[1].key == "annotations" &&
        key == "kubectl.kubernetes.io/last-applied-configuration") {
      return k8s::TransformDecision::Drop();
    }
    return k8s::TransformDecision::Keep();
  }
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<k8s::Client> ClientFor(const std::string& kubeconfig) {
  auto cfg = k8s::LoadKubeconfig({kubeconfig});
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    std::exit(1);
  }
  auto rest = k8s::BuildRestConfig(*cfg);
  if (!rest) {
    std::fprintf(stderr, "%s\n", rest.error().Message().c_str());
    std::exit(1);
  }
  // As a connected cluster configures its main client.
  rest->qps = 50;
  rest->burst = 100;
  auto client = k8s::NewClient(*rest);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    std::exit(1);
  }
  return *client;
}

// Runs `kubectl get pods -A -o json`: wall seconds and peak RSS (KiB) of kubectl, exit status.
void TimeKubectl(const std::string& kubectl, const std::string& kubeconfig) {
  auto k0 = std::chrono::steady_clock::now();
  pid_t kpid = bench::Spawn("exec " + kubectl + " --kubeconfig " + kubeconfig + " get pods -A -o json > /dev/null");
  if (kpid < 0) return;
  int status = 0;
  struct rusage ru {};
  wait4(kpid, &status, 0, &ru);
  double secs = Seconds(std::chrono::steady_clock::now() - k0);
  std::printf("kubectl get pods -A -o json:  %.3f s, peak RSS %.1f MiB (exit %d)\n", secs, ru.ru_maxrss / 1024.0,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void ListScenario(const std::string& kubeconfig, bool metadata_only) {
  long rss_before = bench::StatusKb("VmRSS:");
  const double cpu0 = bench::CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto client = ClientFor(kubeconfig);
  StripTransform strip;
  k8s::InformerOptions opts;
  opts.transform = &strip;
  k8s::Informer informer(client->Resource({"", "v1", "pods"}, "", metadata_only), opts);
  informer.Start();
  while (!informer.HasSynced()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double secs = Seconds(std::chrono::steady_clock::now() - t0);
  const double cpu = bench::CpuSeconds() - cpu0;
  long rss_after = bench::StatusKb("VmRSS:");
  long peak = bench::StatusKb("VmHWM:");
  size_t cached = informer.GetStore().Size();
  size_t bytes = 0;
  for (const auto& o : informer.GetStore().List()) bytes += o->ByteSize();
  std::printf("pods cached:                  %zu%s\n", cached, metadata_only ? " (metadata only)" : "");
  std::printf("list+cache wall time:         %.3f s (CPU %.3f s)\n", secs, cpu);
  std::printf("peak RSS:                     %.1f MiB\n", peak / 1024.0);
  std::printf("RSS growth:                   %.1f MiB (%.0f bytes per cached pod)\n", (rss_after - rss_before) / 1024.0,
              cached ? (rss_after - rss_before) * 1024.0 / cached : 0.0);
  std::printf("object bytes per pod:         %.0f\n", cached ? static_cast<double>(bytes) / cached : 0.0);
  struct mallinfo2 mi = mallinfo2();
  std::printf("heap in use / held:           %.1f / %.1f MiB\n", mi.uordblks / 1048576.0, (mi.arena + mi.hblkhd) / 1048576.0);
  std::printf("threads / open sockets:       %d / %d\n", bench::Threads(), bench::OpenSockets());
  informer.Stop();
}

const std::vector<k8s::GVR> kCoreKinds = {
    {"", "v1", "pods"},
    {"apps", "v1", "deployments"},
    {"apps", "v1", "statefulsets"},
    {"apps", "v1", "daemonsets"},
    {"apps", "v1", "replicasets"},
    {"batch", "v1", "jobs"},
    {"batch", "v1", "cronjobs"},
    {"", "v1", "services"},
    {"networking.k8s.io", "v1", "ingresses"},
    {"", "v1", "configmaps"},
    {"", "v1", "secrets"},
    {"", "v1", "persistentvolumeclaims"},
    {"", "v1", "persistentvolumes"},
    {"storage.k8s.io", "v1", "storageclasses"},
    {"autoscaling", "v2", "horizontalpodautoscalers"},
    {"policy", "v1", "poddisruptionbudgets"},
    {"networking.k8s.io", "v1", "networkpolicies"},
    {"networking.k8s.io", "v1", "ingressclasses"},
    {"", "v1", "serviceaccounts"},
    {"rbac.authorization.k8s.io", "v1", "roles"},
    {"rbac.authorization.k8s.io", "v1", "rolebindings"},
    {"rbac.authorization.k8s.io", "v1", "clusterroles"},
    {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"},
    {"", "v1", "resourcequotas"},
    {"", "v1", "limitranges"},
    {"", "v1", "nodes"},
    {"", "v1", "namespaces"},
    {"", "v1", "events"},
};

void WatchesScenario(const std::string& kubeconfig, int settle_seconds) {
  const int threads_before = bench::Threads();
  const long rss_before = bench::StatusKb("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  auto client = ClientFor(kubeconfig);
  // The custom resource types, as the cluster's discovery finds them.
  k8s::Discovery disc(client);
  auto preferred = disc.ServerPreferredResources({});
  if (!preferred) {
    std::fprintf(stderr, "discovery: %s\n", preferred.error().Message().c_str());
    std::exit(1);
  }
  std::vector<k8s::GVR> custom;
  for (const auto& list : preferred->lists) {
    for (const auto& r : list.resources) {
      if (r.name.find('/') != std::string::npos || !r.HasVerb("list") || !r.HasVerb("watch")) continue;
      if (r.group.size() < 12 || r.group.compare(r.group.size() - 12, 12, ".example.com") != 0) continue;
      custom.push_back({r.group, r.version, r.name});
    }
  }
  StripTransform strip;
  k8s::InformerOptions full;
  full.transform = &strip;
  k8s::InformerFactory core(client, full);
  k8s::InformerFactory meta(client);
  for (const auto& gvr : kCoreKinds) core.For(gvr);
  for (const auto& gvr : custom) meta.For(gvr, /*metadata_only=*/true);
  core.Start();
  meta.Start();
  bool synced = core.WaitForCacheSync(k8s::Context{}.WithTimeout(std::chrono::minutes(5))) &&
                meta.WaitForCacheSync(k8s::Context{}.WithTimeout(std::chrono::minutes(5)));
  double secs = Seconds(std::chrono::steady_clock::now() - t0);
  const int threads_synced = bench::Threads();
  const int sockets_synced = bench::OpenSockets();
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  std::printf("watched types:                %zu (%zu core, %zu custom, metadata-only)\n",
              kCoreKinds.size() + custom.size(), kCoreKinds.size(), custom.size());
  std::printf("time to synced:               %.3f s%s\n", secs, synced ? "" : " (NOT SYNCED)");
  std::printf("threads (before / synced):    %d / %d\n", threads_before, threads_synced);
  std::printf("open sockets:                 %d\n", sockets_synced);
  std::printf("peak RSS:                     %.1f MiB\n", bench::StatusKb("VmHWM:") / 1024.0);
  std::printf("steady RSS (%d s later):       %.1f MiB (%.1f MiB before)\n", settle_seconds, bench::StatusKb("VmRSS:") / 1024.0,
              rss_before / 1024.0);
  core.Shutdown();
  meta.Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = "list";
  int pods = 20000;
  int crds = 122;
  int settle = 5;
  std::string fakeapi = FAKEAPI_PATH;
  std::string kubectl = "/usr/bin/kubectl";
  std::string kubeconfig;
  bool metadata_only = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--scenario") scenario = argv[i + 1];
    if (a == "--metadata-only") metadata_only = std::string(argv[i + 1]) == "1";
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--crds") crds = std::atoi(argv[i + 1]);
    if (a == "--settle") settle = std::atoi(argv[i + 1]);
    if (a == "--fakeapi") fakeapi = argv[i + 1];
    if (a == "--kubectl") kubectl = argv[i + 1];
    if (a == "--kubeconfig") kubeconfig = argv[i + 1];
  }
  if (scenario != "list" && scenario != "watches" && scenario != "kubectl") {
    std::fprintf(stderr, "unknown scenario %s (list, watches, kubectl)\n", scenario.c_str());
    return 2;
  }
  pid_t server = 0;
  std::string dir;
  if (kubeconfig.empty()) {
    char tmpl[] = "/tmp/k8sbench-XXXXXX";
    dir = mkdtemp(tmpl);
    kubeconfig = dir + "/kubeconfig";
    std::string ready = dir + "/ready";
    server = bench::StartFakeApi(fakeapi + " --pods " + std::to_string(pods) +
                                     (scenario == "watches" ? " --crds " + std::to_string(crds) : "") +
                                     " --kubeconfig " + kubeconfig,
                                 ready);
    if (server < 0) {
      std::fprintf(stderr, "fake API server %s did not start\n", fakeapi.c_str());
      return 1;
    }
  }

  if (scenario == "list" || scenario == "kubectl") {
    // kubectl first, while this process is small: its peak RSS counts the image it was spawned from.
    if (kubectl != "none") TimeKubectl(kubectl, kubeconfig);
    if (scenario == "list") ListScenario(kubeconfig, metadata_only);
  } else {
    WatchesScenario(kubeconfig, settle);
  }

  if (server != 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::remove(kubeconfig.c_str());
    std::remove((dir + "/ready").c_str());
    rmdir(dir.c_str());
  }
  return 0;
}
