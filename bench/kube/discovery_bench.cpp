// kube_discovery_bench: what asking for resource types the catalogue lacks costs, against the fake
// API server in this process, reached by a cluster object through a kubeconfig as a user's cluster
// is. Each scenario builds a fresh cluster and runs one discovery sweep; the calls are YAML views
// (GetYaml's work) without a deadline, as the app sends them.
//
//   hung       An aggregated group that the group list names and whose version document never
//              answers (its backend takes the connection and says nothing); N concurrent views of
//              one of its types, for N = 4 and 40. Prints the answer times (min, median, max), the
//              calls still unanswered after --limit s (then given up), and the reads of the document.
//   made-up    60 views of made-up versions of served groups, one after another: apps/v9 ..
//              apps/v38 and v9 .. v38 of the core group. Prints the answers by status and the reads
//              of version documents.
//   flood      One client asking for made-up versions (apps/vN, N counting up) for --secs s.
//              Prints the calls and the reads of version documents and of the group list.
//   gained     A started cluster (its sweeps at start, every 300 s and after definitions' events)
//              and one client viewing an object of a version its group does not serve yet, every
//              0.25 s; 10, 11.25, 12.5 or 13.75 s in, the group gains the version: a definition
//              that serves v1 is updated to serve v1 and v2, or an aggregated API starts serving
//              its group's v2.
//              Prints the seconds from the change to the first answer with the object (or none
//              within --limit s), and the reads of the group list meanwhile.
//
// Goals: every hung call answered within the read's bound (32 s) plus 1 s, the document read at
// most once per bound plus once per 5 s; 0 reads of version documents for made-up versions (and
// at most one read of the group list per 5 s); a gained version answered within 5 s of the change.
//
// Usage: kube_discovery_bench [--limit 130] [--secs 10] [--only hung|made-up|flood|gained]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/kube/apierr/apierr.h"
#include "src/kube/cluster.h"
#include "src/kube/detail.h"
#include "tests/support/fakeapi/fake_api.h"

namespace {

using namespace torvane;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A cluster of the context "fake" that has run one discovery sweep; its stop signal ends it.
struct Swept {
  std::shared_ptr<base::StopSignal> stop = base::StopSignal::New();
  kube::ClusterPtr cluster;

  Swept() {
    auto built = kube::NewCluster("fake", kube::kScopeLazy, nullptr, stop);
    if (!built) {
      std::fprintf(stderr, "cluster: %s\n", built.error().Message().c_str());
      std::exit(1);
    }
    cluster = *built;
    cluster->discoverOnce();
  }
  ~Swept() {
    stop->Close();
    (void)cluster->WaitStopped(std::chrono::seconds(60));
  }
};

// The GETs of version documents (/api/vN, /apis/GROUP/VERSION) the server has had so far.
int VersionDocumentReads(const fakeapi::Server& server) {
  int n = 0;
  for (const auto& [key, count] : server.RequestCounts()) {
    if (!key.starts_with("GET /api")) continue;
    const std::string path = key.substr(4);
    const auto slashes = std::count(path.begin(), path.end(), '/');
    if ((path.starts_with("/api/") && slashes == 2) || (path.starts_with("/apis/") && slashes == 3)) n += count;
  }
  return n;
}

void Hung(fakeapi::Server& server, int calls, std::chrono::seconds limit) {
  const std::string group = fmt::format("hung{}.example.io", calls);
  const std::string doc = "/apis/" + group + "/v1";
  server.ServeTypes({{group, "v1", "things", "Thing"}});
  server.FailGroupVersion(group + "/v1");  // the sweep finds it failing, at once
  Swept s;
  server.RestoreGroupVersion(group + "/v1");
  server.AddFault(fakeapi::Fault(doc, "GET", fakeapi::FaultAction::kHang, 0, ""));
  const int reads_before = server.RequestCount("GET " + doc);

  std::stop_source give_up;
  std::vector<std::optional<double>> took(calls);
  std::vector<int> status(calls);
  std::atomic<int> answered{0};
  const auto began = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < calls; ++i) {
    callers.emplace_back([&, i] {
      auto got =
          kube::YAML(*s.cluster, k8s::Context{give_up.get_token()}, group + "/v1/things", "default", "t1", false);
      if (give_up.stop_requested()) return;
      took[i] = Seconds(Clock::now() - began);
      status[i] = got ? 200 : apierr::HTTPStatus(got.error());
      ++answered;
    });
  }
  while (answered.load() < calls && Clock::now() - began < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  give_up.request_stop();
  for (auto& t : callers) t.join();

  std::vector<double> times;
  std::map<int, int> by_status;
  for (int i = 0; i < calls; ++i) {
    if (!took[i]) continue;
    times.push_back(*took[i]);
    ++by_status[status[i]];
  }
  std::sort(times.begin(), times.end());
  std::string statuses;
  for (const auto& [code, n] : by_status) statuses += fmt::format(" {}x{}", n, code);
  if (times.empty()) {
    std::printf("hung, %2d calls: none answered within %lld s; reads of the document %d\n", calls,
                static_cast<long long>(limit.count()), server.RequestCount("GET " + doc) - reads_before);
    return;
  }
  std::printf("hung, %2d calls: answered %zu (%s) in %.1f / %.1f / %.1f s (min / median / max), "
              "%zu unanswered after %lld s; reads of the document %d\n",
              calls, times.size(), statuses.substr(1).c_str(), times.front(), times[times.size() / 2], times.back(),
              static_cast<std::size_t>(calls) - times.size(), static_cast<long long>(limit.count()),
              server.RequestCount("GET " + doc) - reads_before);
}

void MadeUp(fakeapi::Server& server) {
  Swept s;
  const int reads_before = VersionDocumentReads(server);
  const int lists_before = server.RequestCount("GET /apis");
  std::map<int, int> by_status;
  const auto began = Clock::now();
  for (int v = 9; v <= 38; ++v) {
    for (const std::string& key : {fmt::format("apps/v{}/deployments", v), fmt::format("v{}/pods", v)}) {
      auto got = kube::YAML(*s.cluster, k8s::Context{}, key, "default", "web", false);
      ++by_status[got ? 200 : apierr::HTTPStatus(got.error())];
    }
  }
  std::string statuses;
  for (const auto& [code, n] : by_status) statuses += fmt::format(" {}x{}", n, code);
  std::printf("made-up versions, 60 calls: answers%s in %.2f s; reads of version documents %d, of the group list %d\n",
              statuses.c_str(), Seconds(Clock::now() - began), VersionDocumentReads(server) - reads_before,
              server.RequestCount("GET /apis") - lists_before);
}

void Flood(fakeapi::Server& server, std::chrono::seconds secs) {
  Swept s;
  const int reads_before = VersionDocumentReads(server);
  const int lists_before = server.RequestCount("GET /apis");
  const auto until = Clock::now() + secs;
  long calls = 0;
  for (long v = 100; Clock::now() < until; ++v, ++calls) {
    (void)kube::YAML(*s.cluster, k8s::Context{}, fmt::format("apps/v{}/deployments", v), "default", "web", false);
  }
  std::printf("flood, one client for %lld s: %ld calls, reads of version documents %d, of the group list %d\n",
              static_cast<long long>(secs.count()), calls, VersionDocumentReads(server) - reads_before,
              server.RequestCount("GET /apis") - lists_before);
}

// The definition of `plural`.`group` serving `versions` (the first one stored).
std::string Definition(const std::string& group, const std::string& plural, const std::string& kind,
                       const std::vector<std::string>& versions) {
  std::string vs;
  for (const auto& v : versions) {
    vs += fmt::format(R"({}{{"name":"{}","served":true,"storage":{}}})", vs.empty() ? "" : ",", v, v == versions[0]);
  }
  return fmt::format(R"({{"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",)"
                     R"("metadata":{{"name":"{}.{}"}},"spec":{{"group":"{}","scope":"Namespaced",)"
                     R"("names":{{"plural":"{}","kind":"{}"}},"versions":[{}]}}}})",
                     plural, group, group, plural, kind, vs);
}

// `definition`: a definition gains the version, else an aggregated API. `asking`: how long the
// client asks before the change (which sets where the change falls in the 5 s of a read's outcome).
void Gained(fakeapi::Server& server, bool definition, std::chrono::milliseconds asking, std::chrono::seconds limit) {
  const std::string group = fmt::format("g{}.gained.example.{}", asking.count(), definition ? "com" : "io");
  const std::string key = group + "/v2/widgets";
  if (definition) {
    (void)server.Put(Definition(group, "widgets", "Widget", {"v1"}));
  } else {
    server.ServeTypes({{group, "v1", "widgets", "Widget"}});
  }
  auto stop = base::StopSignal::New();
  auto built = kube::NewCluster("fake", kube::kScopeLazy, nullptr, stop);
  if (!built) {
    std::fprintf(stderr, "cluster: %s\n", built.error().Message().c_str());
    std::exit(1);
  }
  kube::ClusterPtr c = *built;
  c->Start();
  // The first sweep and, for a definition, the one 3 s after the definitions' first listing.
  while (c->GenericInformer(kube::kCRDKey, false) == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto ask = [&] { return kube::YAML(*c, k8s::Context{}, key, "default", "w2", false); };
  const auto asked_until = Clock::now() + asking;
  while (Clock::now() < asked_until) {
    (void)ask();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const int lists_before = server.RequestCount("GET /apis");
  const int docs_before = server.RequestCount("GET /apis/" + group + "/v2");
  if (definition) {
    (void)server.Put(Definition(group, "widgets", "Widget", {"v1", "v2"}));
  } else {
    server.ServeTypes({{group, "v2", "widgets", "Widget"}});
  }
  (void)server.Put(fmt::format(R"({{"apiVersion":"{}/v2","kind":"Widget","metadata":{{"name":"w2","namespace":"default"}}}})",
                               group));
  const auto changed = Clock::now();
  std::optional<double> took;
  long calls = 0;
  while (Clock::now() - changed < limit) {
    ++calls;
    if (ask()) {
      took = Seconds(Clock::now() - changed);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string what = fmt::format("{}, asked {:.2f} s before",
                                       definition ? "a definition gains v2" : "an aggregated API serves v2",
                                       std::chrono::duration<double>(asking).count());
  const int lists = server.RequestCount("GET /apis") - lists_before;
  const int docs = server.RequestCount("GET /apis/" + group + "/v2") - docs_before;
  if (took) {
    std::printf("gained, %s: answered %.2f s after the change (%ld calls); reads of the group list %d, of v2 %d\n",
                what.c_str(), *took, calls, lists, docs);
  } else {
    std::printf("gained, %s: not answered within %lld s (%ld calls); reads of the group list %d, of v2 %d\n",
                what.c_str(), static_cast<long long>(limit.count()), calls, lists, docs);
  }
  stop->Close();
  (void)c->WaitStopped(std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds limit{130}, secs{10};
  std::string only;  // one scenario; empty: all
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::chrono::seconds(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--secs") == 0) secs = std::chrono::seconds(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const auto runs = [&](const char* name) { return only.empty() || only == name; };
  auto server = fakeapi::Server::Start();
  if (!server) {
    std::fprintf(stderr, "fake API server: %s\n", server.error().Message().c_str());
    return 1;
  }
  (void)(*server)->LoadYaml("{apiVersion: apps/v1, kind: Deployment, metadata: {name: web, namespace: default}}");
  const std::string kubeconfig =
      (std::filesystem::temp_directory_path() / fmt::format("discovery-bench-{}.kubeconfig", ::getpid())).string();
  if (!(*server)->WriteKubeconfig(kubeconfig)) return 1;
  ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);

  if (runs("hung")) {
    Hung(**server, 4, limit);
    Hung(**server, 40, limit);
  }
  if (runs("made-up")) MadeUp(**server);
  if (runs("flood")) Flood(**server, secs);
  if (runs("gained")) {
    for (bool definition : {true, false}) {
      for (int ms : {10000, 11250, 12500, 13750}) Gained(**server, definition, std::chrono::milliseconds(ms), limit);
    }
  }

  (*server)->Stop();
  std::filesystem::remove(kubeconfig);
  return 0;
}
