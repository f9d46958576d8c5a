// The daemon benchmark's cluster (rpc_hub_daemon_bench): the fake API server as a child process, the
// pods it generates, and the changes the benchmark makes to them: a merge patch of a pod's "bench-seq"
// label, which the daemon's pod rows carry, so that a reader can tell which change a row shows; or a
// pod of the benchmark's created with that label ("bench-new-SEQ"), or such a pod deleted. Rows are
// compared by digest: a sum over rows (kept up to date row by row) of a hash of the row's id and its
// "bench-seq" label.
//
// FakeApi belongs to one thread; Changes and Churn are safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rpc/hub_daemon_net.h"

namespace torvane::bench::hubd {

// The fake API server as a child process, with what a client needs to reach it; stopped at the
// latest when it goes.
struct FakeApi {
  pid_t pid = -1;
  std::string dir, kubeconfig, token;
  std::uint16_t port = 0;  // only when it speaks plain HTTP

  FakeApi() = default;
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;
  ~FakeApi() { Stop(); }

  // Starts `fakeapi` with `args` and --pods `pods`; false (with a message) when it does not start.
  bool Start(const std::string& fakeapi, const std::string& args, long pods);
  void Stop();
  // The requests it served so far, by "METHOD path" (a watch counts once, when it begins); empty
  // when it did not tell within 30 s.
  std::map<std::string, long> Counts() const;
};

// Adds a context "fake2" to the kubeconfig: the same cluster and user under a second name, which the
// daemon watches as a cluster of its own.
void AddSecondContext(const std::string& kubeconfig);

// The pod the fake server generates as its i-th: deployments of 10 pods each, deployment d in
// namespace ns-(d mod 50). Follows tests/support/fakeapi/generate.cpp.
struct PodRef {
  std::string ns, name;
  std::string Id() const { return ns + "/" + name; }  // its row's id
};
PodRef GeneratedPod(long i);

// The n-th spelling of the all-namespaces list of `kind` in context `ctx`: each letter of the two
// names as it is, or percent-encoded in upper-case hex, or in lower-case hex where that differs
// (n counts in that mixed radix, the first letter fastest). Spelling 0 is the plain topic; the
// others are distinct texts of the same list, as many as the product of the letters' choices.
std::string Spelling(std::string_view ctx, std::string_view kind, long n);

// The namespace a pod list topic ("ctx|list|pods|NS") holds; empty for all namespaces.
std::string ListNamespace(std::string_view topic);

// One row's share of its list's digest.
std::uint64_t RowHash(std::string_view id, long seq);

// What the changes made of one pod they touched (Changes::Last).
struct PodNow {
  std::string ns;
  long seq = -1;         // its "bench-seq" label
  bool created = false;  // one of the benchmark's, not of the generated cluster
  bool gone = false;     // deleted
};

// The rows a list of the generated cluster's `pods` pods in namespace `ns` (empty: all) holds once
// the changes in `last` (by row id) are in: each row's "bench-seq" label (-1: none), by row id.
std::map<std::string, long> ExpectedRows(long pods, std::string_view ns, const std::map<std::string, PodNow>& last);

// The same list's rows and their digest.
struct ListState {
  long rows = 0;
  std::uint64_t digest = 0;
  bool operator==(const ListState&) const = default;
};
ListState ExpectedList(long pods, std::string_view ns, const std::map<std::string, PodNow>& last);

// Patches the pod's "bench-seq" label to `seq`; the answer's status code (0: none in time).
int PatchSeq(const FakeApi& api, const PodRef& pod, long seq);
// Creates pod `pod` (a running pod of two containers) with "bench-seq" label `seq`; the answer's
// status code.
int CreatePod(const FakeApi& api, const PodRef& pod, long seq);
// Deletes the pod (at once: the fake API server has no grace period); the answer's status code.
int DeletePod(const FakeApi& api, const PodRef& pod);
// Sets the replicas of Deployment ns/name (a merge patch of its spec; the fake API server runs no
// controller, so its pods stay as they are); the answer's status code.
int ScaleDeployment(const FakeApi& api, const std::string& ns, const std::string& name, long replicas);
// Creates Deployment ns/name of one replica (no pods come of it); the answer's status code.
int CreateDeployment(const FakeApi& api, const std::string& ns, const std::string& name);

// The changes made, by sequence number: which pod, when each was sent and answered. The change is made
// between the two, so a delay from the send holds the fake API server's own time and one from the
// answer may miss some of the daemon's.
class Changes {
 public:
  enum class Kind { kLabel, kCreate, kDelete };
  struct Change {
    std::string ns, id;
    Kind kind = Kind::kLabel;
    Clock::time_point sent, answered;  // zero: not yet
    int code = 0;                      // 200 or 201 when it was made
  };
  void Sent(long seq, const PodRef& pod, Clock::time_point at, Kind kind = Kind::kLabel);
  void Answered(long seq, int code, Clock::time_point at);
  std::map<long, Change> All() const;
  // What the changes that were made left of each pod they touched, by row id: the last one's (by
  // seq) label or deletion. A pod's changes are seconds apart, so their order by seq is the server's.
  std::map<std::string, PodNow> Last() const;

 private:
  mutable std::mutex mu_;
  std::map<long, Change> all_;
};

// Changes pods of the fake cluster until stopped: `rate` a second, every tenth in one of the `focus`
// namespaces (in turn), the others spread over the rest. With `creates`, of every three changes one
// creates a pod of the benchmark's and one deletes the oldest of them created at least
// kDeleteAfter before (a label change while there is none), so that the lists take pods that come and
// go. The changes go out on kChurnThreads connections in turn (one more for each 25 a second above
// 100), so that a slow answer does not lower the rate.
class Churn {
 public:
  static constexpr long kChurnThreads = 4;
  static constexpr auto kDeleteAfter = std::chrono::seconds(2);

  Churn(const FakeApi& api, long pods, long rate, const std::vector<std::string>& focus, Changes& changes,
        bool creates = false);
  ~Churn() { Stop(); }
  void Stop();
  long made() const { return made_.load(); }
  long failed() const { return failed_.load(); }
  double slowest() const { return static_cast<double>(slowest_us_.load()) / 1e6; }  // seconds

 private:
  std::vector<std::vector<PodRef>> in_focus_;  // by focus namespace
  std::vector<PodRef> others_;
  std::mutex created_mu_;
  std::deque<std::pair<PodRef, Clock::time_point>> created_;  // pods created, oldest first, with their answer
  std::atomic<bool> stop_{false};
  std::atomic<long> made_{0}, failed_{0}, slowest_us_{0};
  std::vector<std::thread> threads_;
};

}  // namespace torvane::bench::hubd
