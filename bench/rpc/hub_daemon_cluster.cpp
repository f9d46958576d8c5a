/*
 * Runs the benchmark's fake cluster, changes it at a steady rate and works out what a reader of
 * its lists ought to end up with. FakeApi::Start must succeed first, since the calls use the port
 * and token it reads. Churn's threads then pick a pod, note the change in Changes, make the HTTP
 * call and note its answer. Changes::Last folds those notes into one PodNow per pod, and
 * ExpectedList lays them over the generated pods to give a row count and digest comparable with a
 * client's ListState.
 */
#include "bench/rpc/hub_daemon_cluster.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bench/support/fake_server.h"

namespace torvane::bench::hubd {

bool FakeApi::Start(const std::string& fakeapi, const std::string& args, long pods) {
  char tpl[] = "/tmp/hub-daemon-bench-XXXXXX";
  dir = ::mkdtemp(tpl);
  kubeconfig = dir + "/kubeconfig";
  // The server's whole state on disk (kubeconfig, ready file, counts) goes into the one temporary
  // directory, so that Stop can drop it in one call and two runs do not meet.
  pid = StartFakeApi(fmt::format("{} {} --pods {} --kubeconfig {} --counts {}/counts", fakeapi, args, pods,
                                 kubeconfig, dir),
                     dir + "/ready");
  if (pid < 0) {
    std::fprintf(stderr, "the fake API server %s did not start\n", fakeapi.c_str());
    return false;
  }
  std::ifstream ready(dir + "/ready"), config(kubeconfig);
  std::string line;
  std::getline(ready, line);  // "listening on http://127.0.0.1:PORT"
  if (line.find("http://") != std::string::npos) {
    port = static_cast<std::uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
  }
  while (std::getline(config, line)) {
    if (const auto at = line.find("token: "); at != std::string::npos) token = line.substr(at + 7);
  }
  return true;
}

void FakeApi::Stop() {
  // The guard matters: kill with pid -1 would signal every process the user may signal. Waiting
  // reaps the child and makes sure it has ended before its directory goes; resetting both fields
  // lets the destructor call this again harmlessly.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
  if (!dir.empty()) std::filesystem::remove_all(dir);
  dir.clear();
}

std::map<std::string, long> FakeApi::Counts() const {
  const std::string path = dir + "/counts";
  // The old answer goes before the signal is sent, so that a file found below can only be the
  // answer to this signal.
  std::filesystem::remove(path);
  ::kill(pid, SIGUSR1);
  std::map<std::string, long> counts;
  for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
    std::ifstream in(path);  // renamed into place whole
    if (!in) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    long n = 0;
    // Reading the number stops before the space, which getline then keeps and substr(1) drops: "12
    // GET /api/v1/pods" gives 12 under "GET /api/v1/pods".
    std::string key;
    while (in >> n && std::getline(in, key)) counts[key.substr(1)] = n;
    break;
  }
  return counts;
}

void AddSecondContext(const std::string& kubeconfig) {
  std::ifstream in(kubeconfig);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Relies on the kubeconfig's exact layout: 10 is the length of "    user: " here, and of
  // "contexts:\n" below, so the new entry becomes the first of the list and the existing ones
  // follow it unchanged.
  const std::size_t at = text.find("    user: ") + 10;
  const std::string user = text.substr(at, text.find('\n', at) - at);
  const std::string second = "- name: fake2\n  context:\n    cluster: fake\n    user: " + user + "\n";
  text.insert(text.find("contexts:\n") + 10, second);
  std::ofstream(kubeconfig) << text;
}

PodRef GeneratedPod(long i) {
  const long d = i / 10;
  // The product wraps at 32 bits, which the fake server's names depend on too. Pods 10 to 19 share
  // d = 1 and so hash 9e3779b1; pod 10 is ns-01/app-0001-9e3779b1-00010.
  const std::string hash = fmt::format("{:08x}", (static_cast<std::uint32_t>(d) * 2654435761u) & 0xffffffffu);
  return {fmt::format("ns-{:02d}", d % 50), fmt::format("app-{:04d}-{}-{:05d}", d, hash, i)};
}

std::string Spelling(std::string_view ctx, std::string_view kind, long n) {
  // Takes n by reference, so that what the context's letters leave of it carries on into the
  // kind's. For "fake" and n = 4, "f" and "a" stay plain and leave 1, "k" becomes %6B and leaves
  // 0, and the rest is plain: "fa%6Be|list|pods|". An n past the last spelling starts over.
  auto spell = [&n](std::string_view word) {
    std::string out;
    for (char c : word) {
      const auto byte = static_cast<unsigned char>(c);
      const std::string upper = fmt::format("%{:02X}", byte), lower = fmt::format("%{:02x}", byte);
      // Hex without a letter digit reads the same in both cases ("a" is %61), and counting it
      // twice would give two values of n the same text.
      const long choices = upper == lower ? 2 : 3;
      const long pick = n % choices;
      n /= choices;
      out += pick == 0 ? std::string(1, c) : pick == 1 ? upper : lower;
    }
    return out;
  };
  std::string topic = spell(ctx);
  topic += "|list|";
  topic += spell(kind);
  return topic + "|";
}

// A topic without any "|" comes back whole, as npos + 1 is 0.
std::string ListNamespace(std::string_view topic) { return std::string(topic.substr(topic.rfind('|') + 1)); }

// Digests are plain sums of these values, so the closing shifts and multiplications scatter the
// bits to make it unlikely that different rows add up alike. An unlabelled row's -1 becomes all
// ones in the cast and hashes like any other label.
std::uint64_t RowHash(std::string_view id, long seq) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the id, then the label mixed in
  for (const char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  h ^= static_cast<std::uint64_t>(seq) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

std::map<std::string, long> ExpectedRows(long pods, std::string_view ns, const std::map<std::string, PodNow>& last) {
  std::map<std::string, long> want;
  for (long i = 0; i < pods; ++i) {
    const PodRef pod = GeneratedPod(i);
    if (!ns.empty() && pod.ns != ns) continue;
    std::string id = pod.Id();
    const auto it = last.find(id);
    // A generated pod that no successful change touched still has no label. One that is gone falls
    // through both branches and gets no row.
    if (it == last.end()) {
      want.emplace(std::move(id), -1);
    } else if (!it->second.gone) {
      want.emplace(std::move(id), it->second.seq);
    }
  }
  // The benchmark's own pods are not among the generated ones, so the loop above cannot have met
  // them.
  for (const auto& [id, now] : last) {
    if (now.created && !now.gone && (ns.empty() || now.ns == ns)) want.emplace(id, now.seq);
  }
  return want;
}

ListState ExpectedList(long pods, std::string_view ns, const std::map<std::string, PodNow>& last) {
  ListState state;
  for (const auto& [id, seq] : ExpectedRows(pods, ns, last)) {
    ++state.rows;
    // Wraps modulo 2^64, which keeps the sum independent of order and lets a holder of the list
    // add or subtract a single row's hash.
    state.digest += RowHash(id, seq);
  }
  return state;
}

namespace {

// One request to the fake API server over plain HTTP with its token; the answer's status code.
int ApiCall(const FakeApi& api, std::string_view method, const std::string& path, std::string_view type,
            const std::string& body) {
  // A fresh connection per call, so that Churn's threads share nothing here but the port and
  // token, which stay as Start set them.
  Conn c(api.port);
  c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}Content-Length: {}\r\n\r\n{}",
                     method, path, api.token, type.empty() ? "" : fmt::format("Content-Type: {}\r\n", type),
                     body.size(), body));
  return c.ReadResponse(Clock::now() + kCallLimit);
}

}  // namespace

int PatchSeq(const FakeApi& api, const PodRef& pod, long seq) {
  // A merge patch changes just the keys it names, so the pod's other labels stay. The number is
  // quoted because Kubernetes label values are strings.
  return ApiCall(api, "PATCH", fmt::format("/api/v1/namespaces/{}/pods/{}", pod.ns, pod.name),
                 "application/merge-patch+json", fmt::format(R"({{"metadata":{{"labels":{{"bench-seq":"{}"}}}}}})", seq));
}

// Node and pod IP derive from seq: 1234 gives node-034 and a pod IP ending in 4.234, so pod IPs
// repeat only after 62500 numbers.
int CreatePod(const FakeApi& api, const PodRef& pod, long seq) {
  // Smaller than a generated pod, with what a pod row shows: phase, readiness, restarts, node, IP.
  const std::string body = fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{name}","namespace":"{ns}","labels":{{"app":"bench-new","bench-seq":"{seq}"}}}},)"
      R"("spec":{{"nodeName":"node-{node:03d}","containers":[{{"name":"app","image":"registry.example.com/bench/app:1.0"}},)"
      R"({{"name":"sidecar","image":"registry.example.com/bench/sidecar:1.0"}}]}},)"
      R"("status":{{"phase":"Running","podIP":"10.250.{a}.{b}","hostIP":"192.168.0.{node}","startTime":"2026-12-01T10:00:00Z",)"
      R"("conditions":[{{"type":"Ready","status":"True"}}],"containerStatuses":[)"
      R"({{"name":"app","ready":true,"restartCount":0,"started":true,"state":{{"running":{{"startedAt":"2026-12-01T10:00:03Z"}}}}}},)"
      R"({{"name":"sidecar","ready":true,"restartCount":0,"started":true,"state":{{"running":{{"startedAt":"2026-12-01T10:00:05Z"}}}}}}]}}}})",
      fmt::arg("name", pod.name), fmt::arg("ns", pod.ns), fmt::arg("seq", seq), fmt::arg("node", seq % 200),
      fmt::arg("a", (seq / 250) % 250), fmt::arg("b", seq % 250));
  return ApiCall(api, "POST", fmt::format("/api/v1/namespaces/{}/pods", pod.ns), "application/json", body);
}

int DeletePod(const FakeApi& api, const PodRef& pod) {
  return ApiCall(api, "DELETE", fmt::format("/api/v1/namespaces/{}/pods/{}", pod.ns, pod.name), "", "");
}

int ScaleDeployment(const FakeApi& api, const std::string& ns, const std::string& name, long replicas) {
  return ApiCall(api, "PATCH", fmt::format("/apis/apps/v1/namespaces/{}/deployments/{}", ns, name),
                 "application/merge-patch+json", fmt::format(R"({{"spec":{{"replicas":{}}}}})", replicas));
}

// Selector and template labels both come from the name, as Kubernetes requires the two to match.
int CreateDeployment(const FakeApi& api, const std::string& ns, const std::string& name) {
  const std::string body = fmt::format(
      R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"name":"{name}","namespace":"{ns}","labels":{{"app":"{name}"}}}},)"
      R"("spec":{{"replicas":1,"selector":{{"matchLabels":{{"app":"{name}"}}}},"template":{{"metadata":{{"labels":{{"app":"{name}"}}}},)"
      R"("spec":{{"containers":[{{"name":"app","image":"registry.example.com/bench/app:1.0"}}]}}}}}}}})",
      fmt::arg("name", name), fmt::arg("ns", ns));
  return ApiCall(api, "POST", fmt::format("/apis/apps/v1/namespaces/{}/deployments", ns), "application/json", body);
}

void Changes::Sent(long seq, const PodRef& pod, Clock::time_point at, Kind kind) {
  std::lock_guard lock(mu_);
  Change& c = all_[seq];
  c.ns = pod.ns;
  c.id = pod.Id();
  c.kind = kind;
  c.sent = at;
}

// Expects Sent to have come first for this seq; otherwise the lookup would make an entry without a
// pod.
void Changes::Answered(long seq, int code, Clock::time_point at) {
  std::lock_guard lock(mu_);
  Change& c = all_[seq];
  c.code = code;
  c.answered = at;
}

std::map<long, Changes::Change> Changes::All() const {
  std::lock_guard lock(mu_);
  return all_;
}

std::map<std::string, PodNow> Changes::Last() const {
  std::lock_guard lock(mu_);
  std::map<std::string, PodNow> last;
  for (const auto& [seq, c] : all_) {  // by seq
    // Calls refused or not yet answered are left out, as if they had not been made.
    if (c.code != 200 && c.code != 201) continue;
    PodNow& now = last[c.id];
    now.ns = c.ns;
    // Once set, this stays set through later label changes and the deletion. A pod created by 31
    // and deleted by 62 ends as created, gone and still with seq 31.
    now.created = now.created || c.kind == Kind::kCreate;
    now.gone = c.kind == Kind::kDelete;
    if (c.kind != Kind::kDelete) now.seq = seq;
  }
  return last;
}

// The threads keep references to `api` and `changes`, which must outlive this object. `rate` must
// be above 0, and at least one pod must lie outside the focus namespaces, as both serve as
// divisors.
Churn::Churn(const FakeApi& api, long pods, long rate, const std::vector<std::string>& focus, Changes& changes,
             bool creates)
    : in_focus_(focus.size()) {
  for (long i = 0; i < pods; ++i) {
    PodRef pod = GeneratedPod(i);
    const auto f = std::find(focus.begin(), focus.end(), pod.ns);
    (f == focus.end() ? others_ : in_focus_[static_cast<std::size_t>(f - focus.begin())]).push_back(std::move(pod));
  }
  // A focus namespace without pods would make the modulo by its size below divide by zero.
  std::erase_if(in_focus_, [](const auto& pods_of) { return pods_of.empty(); });
  // A rate of 200 gives 8 threads; below 100 the second term falls under 4 and max holds it there.
  const long threads = std::max(kChurnThreads, kChurnThreads + (rate - 100) / 25);
  const auto start = Clock::now();
  for (long t = 0; t < threads; ++t) {
    threads_.emplace_back([this, &api, rate, &changes, start, t, threads, creates] {
      // Thread t takes t, t + threads and so on, so that numbers are unique without a shared
      // counter.
      for (long seq = t; !stop_.load(); seq += threads) {
        // Each change has a fixed time from the common start (seq 50 at rate 200: 250 ms), so a
        // late thread does not sleep until it has caught up.
        std::this_thread::sleep_until(start + std::chrono::microseconds(seq * 1000000 / rate));
        // Counts the focus turns: with two focus namespaces, seq 50 is turn 5, which takes the
        // second namespace (5 % 2) and its third pod (5 / 2).
        const auto tenth = static_cast<std::size_t>(seq / 10);
        // Steps through the others by a stride prime to their count, so that changes spread.
        PodRef pod =
            seq % 10 == 0 && !in_focus_.empty()
                ? in_focus_[tenth % in_focus_.size()][tenth / in_focus_.size() % in_focus_[tenth % in_focus_.size()].size()]
                : others_[static_cast<std::size_t>(seq * 7919) % others_.size()];
        Changes::Kind kind = Changes::Kind::kLabel;
        if (creates && seq % 3 == 1) {
          kind = Changes::Kind::kCreate;
          pod = {fmt::format("ns-{:02d}", seq % 50), fmt::format("bench-new-{}", seq)};
        } else if (creates && seq % 3 == 2) {
          // Check and removal share one lock, so two threads cannot delete the same pod. With none
          // old enough, the label change chosen above stands.
          std::lock_guard lock(created_mu_);
          if (!created_.empty() && created_.front().second + kDeleteAfter <= Clock::now()) {
            kind = Changes::Kind::kDelete;
            pod = std::move(created_.front().first);
            created_.pop_front();
          }
        }
        const auto sent = Clock::now();
        // Noted before the request leaves, so that a reader who already sees this label finds its
        // entry.
        changes.Sent(seq, pod, sent, kind);
        const int code = kind == Changes::Kind::kCreate   ? CreatePod(api, pod, seq)
                         : kind == Changes::Kind::kDelete ? DeletePod(api, pod)
                                                          : PatchSeq(api, pod, seq);
        const auto answered = Clock::now();
        changes.Answered(seq, code, answered);
        const bool made = code == (kind == Changes::Kind::kCreate ? 201 : 200);
        if (!made) ++failed_;
        // Queued only once the server confirmed it, so a deletion cannot overtake its creation.
        if (made && kind == Changes::Kind::kCreate) {
          std::lock_guard lock(created_mu_);
          created_.emplace_back(std::move(pod), answered);
        }
        const long took_us = std::chrono::duration_cast<std::chrono::microseconds>(answered - sent).count();
        // A failed exchange reloads `was`, so the loop ends when this time is stored or another
        // thread has stored one as long.
        for (long was = slowest_us_.load(); took_us > was && !slowest_us_.compare_exchange_weak(was, took_us);) {
        }
        // Counts failed changes as well.
        ++made_;
      }
    });
  }
}

// The flag is read between changes, so this waits for each thread's current sleep and call. A
// second call finds nothing left to join.
void Churn::Stop() {
  stop_ = true;
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace torvane::bench::hubd
