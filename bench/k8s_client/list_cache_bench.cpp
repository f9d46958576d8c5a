// List and cache N generated pods (default 20,000) from the fake API server with the client's
// informer, and compare with `kubectl get pods -A -o json` against the same server: wall time and
// peak RSS of each, and RSS per cached pod.
//
//   k8s_client_bench [--pods N] [--fakeapi PATH] [--kubectl PATH] [--metadata-only 1]
//
// With --metadata-only 1 the cache holds PartialObjectMetadata (as the generic watches do).
//
// The fake server runs as a child process so that its memory is not counted.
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

#include "bench/support/fake_server.h"
#include "lib/k8s/client/client.h"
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

}  // namespace

int main(int argc, char** argv) {
  int pods = 20000;
  std::string fakeapi = FAKEAPI_PATH;
  std::string kubectl = "/usr/bin/kubectl";
  bool metadata_only = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--metadata-only") metadata_only = std::string(argv[i + 1]) == "1";
    if (a == "--pods") pods = std::atoi(argv[i + 1]);
    if (a == "--fakeapi") fakeapi = argv[i + 1];
    if (a == "--kubectl") kubectl = argv[i + 1];
  }
  char tmpl[] = "/tmp/k8sbench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string kubeconfig = dir + "/kubeconfig";
  std::string ready = dir + "/ready";
  std::string pods_arg = std::to_string(pods);
  pid_t server = bench::StartFakeApi(fakeapi + " --pods " + pods_arg + " --kubeconfig " + kubeconfig, ready);
  if (server < 0) {
    std::fprintf(stderr, "fake API server %s did not start\n", fakeapi.c_str());
    return 1;
  }

  // --- our client: list into an informer cache ---
  long rss_before = bench::StatusKb("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  auto cfg = k8s::LoadKubeconfig({kubeconfig});
  auto rest = k8s::BuildRestConfig(*cfg);
  rest->qps = 50;
  rest->burst = 100;
  auto client = k8s::NewClient(*rest);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  StripTransform strip;
  k8s::InformerOptions opts;
  opts.transform = &strip;
  k8s::Informer informer((*client)->Resource({"", "v1", "pods"}, "", metadata_only), opts);
  informer.Start();
  while (!informer.HasSynced()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double ours_s = Seconds(std::chrono::steady_clock::now() - t0);
  long rss_after = bench::StatusKb("VmRSS:");
  long ours_peak = bench::StatusKb("VmHWM:");
  size_t cached = informer.GetStore().Size();
  size_t bytes = 0;
  for (const auto& o : informer.GetStore().List()) bytes += o->ByteSize();
  informer.Stop();

  // --- kubectl get pods -A -o json ---
  auto k0 = std::chrono::steady_clock::now();
  pid_t kpid = bench::Spawn("exec " + kubectl + " --kubeconfig " + kubeconfig + " get pods -A -o json > /dev/null");
  int status = 0;
  struct rusage ru {};
  wait4(kpid, &status, 0, &ru);
  double kubectl_s = Seconds(std::chrono::steady_clock::now() - k0);
  long kubectl_peak = ru.ru_maxrss;  // KiB, of the largest child (kubectl)

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::remove(kubeconfig.c_str());
  std::remove(ready.c_str());
  rmdir(dir.c_str());

  std::printf("pods cached:                 %zu%s\n", cached, metadata_only ? " (metadata only)" : "");
  std::printf("client list+cache wall time: %.3f s\n", ours_s);
  std::printf("client peak RSS:             %.1f MiB\n", ours_peak / 1024.0);
  std::printf("client RSS growth:           %.1f MiB (%.0f bytes per cached pod)\n", (rss_after - rss_before) / 1024.0,
              cached ? (rss_after - rss_before) * 1024.0 / cached : 0.0);
  std::printf("k8s::Object bytes per pod:   %.0f\n", cached ? static_cast<double>(bytes) / cached : 0.0);
  std::printf("kubectl get -A -o json:      %.3f s, peak RSS %.1f MiB (exit %d)\n", kubectl_s, kubectl_peak / 1024.0,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("ratio kubectl/client:        time %.2fx, peak RSS %.2fx\n", kubectl_s / ours_s,
              static_cast<double>(kubectl_peak) / ours_peak);
  return 0;
}
