// The sampling cycle against the fake API server's kubelets: healthy, failing, slow and absent nodes,
// throttling, network rates, collection, EnsureFresh and the run loop, all on an injected clock.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/kube/metrics/metrics.h"
#include "src/kube/metrics/state.h"
#include "tests/lib/base/captured_log.h"
#include "tests/src/kube/metrics/test_peer.h"
#include "tests/lib/k8s/client/test_util.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::metrics {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using torvane::threadfail::RefusedThreadStarts;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;
namespace json = boost::json;

// Every injected clock starts at this fixed instant, so expected timestamps can be written as kT0
// plus the seconds advanced. The fixture's crash stamps, 1796399000 and 1796399500, lie 1000 s and
// 500 s before it.
const base::SysTime kT0 = base::FromUnixSeconds(1796400000);

// Flattens the three notification calls into one ordered list of strings, so a single vector
// comparison checks both what a cycle announced and in which order.
class RecordingNotifier : public Notifier {
 public:
  void MarkDirty(const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    // One entry per topic: a call with two topics reads the same as two calls with one each.
    for (const auto& t : topics) calls_.push_back("dirty " + t);
  }
  void MarkKindDirty(std::string_view cluster, std::string_view kind) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("kind {} {}", cluster, kind));
  }
  void MarkPrefixDirty(std::string_view prefix) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("prefix {}", prefix));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands the list over and leaves an empty one behind, so a test sees only the calls since its
    // previous Take. Calling it and ignoring the result is how a test discards earlier
    // notifications.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// What a cycle announces when at least one node reported. The comparison is by vector, so the
// order counts; a cycle in which no node answers yields just the last entry.
const std::vector<std::string> kReportedCycle = {
    "kind c1 pods", "kind c1 nodes", "kind c1 pvcs", "prefix c1|series|", "prefix c1|node|", "dirty c1|overview"};

// The store learns of nodes and pods through callbacks over `nodes_` and `pods_`, while its
// scrapes go through `client_` to the fake server. Because the two sides are filled separately, a
// test can make them disagree, for instance a node that is listed but unknown to the API server.
class StoreTest : public k8s::testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    client_ = NewTestClient();
  }
  void TearDown() override {
    // The signal closes while the base fixture's parts still exist. StopCutsACycleShort has
    // already closed it by then, so Close must accept a second call.
    stop_->Close();
    FakeClusterTest::TearDown();
  }

  // A node in the fake server (unless `listed_only`) and in the store's node list.
  void AddNode(const std::string& name, bool listed_only = false) {
    // The allocatable figures come back in the assertions: 3800m is counted as 3800 and 16Gi as 16
    // * 2^30 bytes. Doubled braces are fmt's escape for a literal brace.
    const std::string json = fmt::format(
        R"({{"apiVersion":"v1","kind":"Node","metadata":{{"name":"{}"}},)"
        R"("status":{{"allocatable":{{"cpu":"3800m","memory":"16Gi","pods":"110"}}}}}})",
        name);
    if (!listed_only) {
      // A failed ASSERT returns from this helper only: the node is then missing from `nodes_`, and
      // the test body carries on.
      ASSERT_TRUE(server_->Put(json).has_value());
    }
    std::lock_guard lock(mu_);
    nodes_.push_back(k8s::Node(*k8s::Object::Parse(json)));
  }
  // Touches only the store's list. The server still knows the node and would go on answering for
  // its kubelet.
  void DropNode(const std::string& name) {
    std::lock_guard lock(mu_);
    std::erase_if(nodes_, [&](const k8s::Node& n) { return n.Name() == name; });
  }
  // A pod on a node with the container "app" and the native sidecar "sidecar", and optionally a claim
  // "data-<name>"; with `cached_only` the pod is known to the store's pod cache but not to the server.
  void AddPod(const std::string& ns, const std::string& name, const std::string& node, bool claim = false,
              bool cached_only = false) {
    // The arguments fill the placeholders in order: name, namespace, the name again for the uid,
    // node, claim. The claim text starts with a comma because it is appended behind the "config"
    // volume, which is present in either case and is backed by no claim.
    const std::string json = fmt::format(
        R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"{}","uid":"uid-{}"}},"spec":{{"nodeName":"{}",)"
        R"("initContainers":[{{"name":"sidecar","image":"s","restartPolicy":"Always","resources":{{"requests":{{"cpu":"50m"}}}}}}],)"
        R"("containers":[{{"name":"app","image":"a","resources":{{"requests":{{"cpu":"100m","memory":"128Mi"}},)"
        R"("limits":{{"cpu":"500m","memory":"512Mi"}}}}}}],)"
        R"("volumes":[{{"name":"config","configMap":{{"name":"c"}}}}{}]}}}})",
        name, ns, name, node,
        claim ? fmt::format(R"(,{{"name":"data","persistentVolumeClaim":{{"claimName":"data-{}"}}}})", name) : "");
    if (!cached_only) {
      ASSERT_TRUE(server_->Put(json).has_value());
    }
    std::lock_guard lock(mu_);
    // The key has the same "ns/name" form that PodByName builds. An empty namespace therefore
    // gives "/standalone", with the slash kept.
    pods_[ns + "/" + name] = k8s::Pod(*k8s::Object::Parse(json));
  }

  // Builds a store on the fixture's clock, stop signal, notifier and lists. A test may create
  // several, and they share all of these, so one store's notifications land in the same `notes_`
  // as another's. The callbacks capture `this`, so a store must not outlive the fixture.
  std::unique_ptr<MetricsStore> NewStore(bool with_client = true) {
    Opts o;
    o.Cluster = "c1";
    if (with_client) o.Clientset = client_;
    // Returns a copy made under the lock, so the store works on a stable list even if the test
    // edits `nodes_` afterwards.
    o.Nodes = [this] {
      std::lock_guard lock(mu_);
      return nodes_;
    };
    o.PodByName = [this](std::string_view ns, std::string_view name) -> std::optional<k8s::Pod> {
      std::lock_guard lock(mu_);
      // Recorded before the search, so lookups of unknown pods show up too. The lock also covers
      // this write, since EnsureFresh is called from two threads in one test.
      lookups_.push_back(fmt::format("{}/{}", ns, name));
      auto it = pods_.find(fmt::format("{}/{}", ns, name));
      if (it == pods_.end()) return std::nullopt;
      return it->second;
    };
    o.Notify = &notes_;
    // Answers with stamps only for this key and a window of exactly four hours. A test that sees
    // the two crashes has thereby also checked the window the store asks for.
    o.Crashes = [](std::string_view key, std::chrono::seconds window) {
      return key == "shop/crashy" && window == std::chrono::hours(4) ? std::vector<std::int64_t>{1796399000, 1796399500}
                                                                       : std::vector<std::int64_t>{};
    };
    o.Stop = stop_;
    o.Clock = &clock_;
    // Read when the store is built: a test that wants another timeout has to set `timeout_` before
    // calling NewStore.
    o.NodeScrapeTimeout = timeout_;
    return New(std::move(o));
  }

  // Counts what arrived at the server, including requests answered by an injected fault. Comparing
  // the count before and after a step shows whether the store scraped or held back.
  int Requests(const std::string& node, const std::string& path) {
    return server_->RequestCount(fmt::format("GET /api/v1/nodes/{}/proxy/{}", node, path));
  }

  std::shared_ptr<k8s::Client> client_;
  // Stands still unless a test moves it. Server delays and scrape timeouts run in real time, so a
  // slow node does not shift the timestamps.
  base::ManualClock clock_{kT0};
  std::shared_ptr<base::StopSignal> stop_ = base::StopSignal::New();
  // Passed to each store made by NewStore; tests with a delayed node shorten or lengthen it to fit
  // that delay.
  std::chrono::nanoseconds timeout_ = kNodeScrapeTimeout;
  RecordingNotifier notes_;
  std::mutex mu_;  // guards the three below
  std::vector<k8s::Node> nodes_;
  std::map<std::string, k8s::Pod> pods_;
  std::vector<std::string> lookups_;
};

// The container series of a pod blob, by name.
std::map<std::string, json::object> Containers(const json::object& blob) {
  // Copies each container object, so the result stays valid after the blob is gone. A blob without
  // "containers" makes `at` throw, which fails the test.
  std::map<std::string, json::object> out;
  for (const auto& c : blob.at("containers").as_array()) out[std::string(c.at("name").as_string())] = c.as_object();
  return out;
}

// Uses the fake server's default kubelet answers for three nodes and runs two cycles 15 s apart:
// the first checks plain readings, the second the values that need a difference between two
// counters.
TEST_F(StoreTest, CycleOverRealKubelets) {
  for (const char* n : {"node-a", "node-b", "node-c"}) AddNode(n);
  AddPod("shop", "web-0", "node-a", true);
  AddPod("shop", "web-1", "node-a");
  AddPod("shop", "db-0", "node-b");
  auto store = NewStore();
  store->RunCycle();
  EXPECT_EQ(notes_.Take(), kReportedCycle);

  ClusterUsage u = store->ClusterSeries();
  EXPECT_EQ(u.Nodes, 3);
  EXPECT_EQ(u.Reporting, 3);
  EXPECT_EQ(u.Error, "");
  EXPECT_EQ(u.AllocCPU, 3 * 3800);
  // 16.0 makes the product a double, as the store's byte totals are; the sum is 48 GiB.
  EXPECT_EQ(u.AllocMem, 3 * 16.0 * (1ull << 30));
  ASSERT_EQ(u.Points.size(), 1u);
  EXPECT_EQ(u.Points[0].T, base::UnixSeconds(kT0));
  double cpu = 0;
  for (const char* n : {"node-a", "node-b", "node-c"}) {
    Reading r = store->NodeUsage(n);
    EXPECT_TRUE(r.CPUOK && r.MemOK) << n;
    cpu += r.CPU;
  }
  // The cluster point has to equal the sum of the node readings. The comparison tolerates a few
  // units in the last place, because adding doubles in another order can round differently.
  EXPECT_DOUBLE_EQ(u.Points[0].CPU, cpu);

  Reading pod = store->PodUsage("shop", "web-0");
  EXPECT_TRUE(pod.Measured());
  EXPECT_GT(pod.CPU, 0);
  EXPECT_EQ(store->PVCUsage("shop", "data-web-0").Capacity, 10.0 * (1ull << 30));
  EXPECT_TRUE(store->PVCUsage("shop", "data-web-0").UsedOK);
  EXPECT_EQ(store->NodeFs("node-b").Capacity, 100.0 * (1ull << 30));
  auto peak = store->ContainerPeak("shop", "web-0", "app");
  ASSERT_TRUE(peak.has_value());
  // One cycle adds one sample per container.
  EXPECT_EQ(peak->CPUSamples, 1);

  // The first cAdvisor reading measures nothing; the next one, 15 s later, measures the interval.
  json::object blob = store->SeriesFor("shop/web-0");
  // `auto` copies the array. Containers returns a temporary map, so a reference into it would
  // dangle after this statement.
  auto first = Containers(blob).at("app").at("points").as_array();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].as_array()[5].as_int64(), 0);  // ThrOK
  // A rate needs two counter readings, so one cycle yields no network entry at all rather than a
  // zero.
  EXPECT_EQ(blob.at("network").as_array().size(), 0u);
  clock_.Advance(seconds(15));
  store->RunCycle();
  blob = store->SeriesFor("shop/web-0");
  // Kept in a named variable because `p` below refers into it; with a temporary map that reference
  // would dangle.
  auto cs = Containers(blob);
  const json::array& p = cs.at("app").at("points").as_array().back().as_array();
  EXPECT_EQ(p[0].as_int64(), base::UnixSeconds(kT0) + 15);
  // Position 4 is the throttled share in percent: 15 / 150 = 10. Position 5 tells whether it was
  // measured, which separates a real 0 % from no measurement.
  EXPECT_EQ(p[4].as_double(), 10);   // 15 of 150 periods throttled (the first container of the node)
  EXPECT_EQ(p[5].as_int64(), 1);     // ThrOK
  EXPECT_EQ(p[6].as_int64(), 1);     // CPUOK
  EXPECT_EQ(cs.at("app").at("reqCpu").as_double(), 100);
  EXPECT_EQ(cs.at("app").at("limMem").as_double(), 512.0 * (1 << 20));
  EXPECT_EQ(cs.at("sidecar").at("reqCpu").as_double(), 50);  // a native sidecar is a running container
  EXPECT_EQ(cs.at("sidecar").at("points").as_array().back().as_array()[5].as_int64(), 1);  // measured 0 %
  // Pod web-0 is the node's first pod: its receive counter grows by 15,000 bytes per scrape.
  EXPECT_EQ(blob.at("network").as_array().size(), 1u);
  // An entry is time, receive rate, send rate. 15,000 bytes / 15 s = 1000 B/s, printed as 1E3
  // because Boost.JSON writes doubles in exponent form; the send rate of 500 B/s means 7,500 bytes
  // in the same interval.
  EXPECT_EQ(json::serialize(blob.at("network").as_array()[0]), fmt::format("[{},1E3,5E2]", base::UnixSeconds(kT0) + 15));
  EXPECT_EQ(blob.at("scrapedAt").as_int64(), base::UnixSeconds(kT0) + 15);
  EXPECT_EQ(blob.at("error").as_string(), "");
  EXPECT_EQ(blob.at("crashes").as_array().size(), 0u);
  json::object node = store->NodeSeriesFor("node-a");
  EXPECT_EQ(node.at("points").as_array().size(), 2u);
  EXPECT_EQ(node.at("points").as_array()[1].as_array()[4].as_double(), 10);  // the node's largest
  // The node's own counters, not the sum of its pods: 1E6 B/s over 15 s is 15,000,000 bytes
  // received, and 666,666.67 B/s is 10,000,000 bytes sent.
  EXPECT_EQ(json::serialize(node.at("network")), fmt::format("[[{},1E6,6.666666666666666E5]]", base::UnixSeconds(kT0) + 15));
  EXPECT_EQ(store->ClusterSeries().Points.size(), 2u);
}

// One healthy node stands beside four that fail in different ways: forbidden, no such kubelet
// page, too slow, and unknown to the API server. The healthy one must still be counted, and each
// failure must stay with its own node.
TEST_F(StoreTest, FailingSlowAndAbsentNodes) {
  // Shorter than the 6 s delay of node-s, so that scrape ends by its deadline. It must be set
  // before NewStore, which copies it.
  timeout_ = std::chrono::seconds(2);
  for (const char* n : {"node-a", "node-f", "node-k", "node-s"}) AddNode(n);
  AddNode("node-x", true);  // listed by the cache, unknown to the API server
  AddPod("shop", "slow-0", "node-s");
  AddPod("shop", "gone-0", "node-x");
  server_->AddFault(fakeapi::Fault("/nodes/node-f/proxy", "GET", fakeapi::FaultAction::kStatus, 403,
                                   "nodes \"node-f\" is forbidden: User \"alice\" cannot get resource \"nodes/proxy\""));
  server_->SetProxyAnswer("nodes", "node-k", "stats/summary", 404, "text/plain", "404 page not found\n");
  server_->AddDelay({"/nodes/node-s/proxy/stats/summary", std::chrono::seconds(6)});
  auto store = NewStore();
  store->RunCycle();
  EXPECT_EQ(notes_.Take(), kReportedCycle);
  ClusterUsage u = store->ClusterSeries();
  EXPECT_EQ(u.Nodes, 5);
  EXPECT_EQ(u.Reporting, 1);
  // Only the reporting node's allocatable counts. With the other four included it would be 19000,
  // and usage would look far too low against it.
  EXPECT_EQ(u.AllocCPU, 3800);
  // The summary quotes one failing node, the first in the list, and counts the others: four
  // failed, so three more.
  EXPECT_EQ(u.Error,
            "node-f: nodes \"node-f\" is forbidden: User \"alice\" cannot get resource \"nodes/proxy\" (and 3 more nodes)");
  json::object slow = store->SeriesFor("shop/slow-0");
  // Zero stands for a node that has never been scraped successfully.
  EXPECT_EQ(slow.at("scrapedAt").as_int64(), 0);
  EXPECT_THAT(std::string(slow.at("error").as_string()), HasSubstr("deadline exceeded"));
  json::object gone = store->SeriesFor("shop/gone-0");
  EXPECT_EQ(gone.at("error").as_string(), "nodes \"node-x\" not found");
  EXPECT_FALSE(store->NodeUsage("node-k").Measured());

  // When every node fails: no reporting node, no cluster point, only the overview is marked.
  {
    std::lock_guard lock(mu_);
    // Leaves node-f, node-k and node-x, which all fail.
    std::erase_if(nodes_, [](const k8s::Node& n) { return n.Name() == "node-a" || n.Name() == "node-s"; });
  }
  // A new store is needed here, since the first one already holds a cluster point that would hide
  // the missing one.
  auto failing = NewStore();
  failing->RunCycle();
  EXPECT_EQ(notes_.Take(), std::vector<std::string>{"dirty c1|overview"});
  u = failing->ClusterSeries();
  EXPECT_EQ(u.Nodes, 3);
  EXPECT_EQ(u.Reporting, 0);
  EXPECT_TRUE(u.Points.empty());
  EXPECT_THAT(u.Error, HasSubstr("(and 2 more nodes)"));
}

// Kubelets failing across the cluster are one fact, not one per node and cycle: a cycle logs its
// failures in one line, and only when the number of failing nodes changed or the repeat period has
// passed; the first cycle in which every node answers says so once.
TEST_F(StoreTest, FailedScrapesAreLoggedOncePerChange) {
  const std::vector<std::string> nodes = {"node-a", "node-b", "node-c", "node-d", "node-e"};
  for (const auto& n : nodes) AddNode(n);
  // Makes the nodes from index `from` onwards fail: 0 fails all five, 1 spares node-a, and
  // nodes.size() fails none. Old faults are cleared first, otherwise a spared node would keep
  // failing.
  auto fail = [&](std::size_t from) {
    server_->ClearFaults();
    for (std::size_t i = from; i < nodes.size(); ++i) {
      server_->AddFault(fakeapi::Fault(fmt::format("/nodes/{}/proxy/stats/summary", nodes[i]), "GET",
                                       fakeapi::FaultAction::kStatus, 500, "kubelet down"));
    }
  };
  base::testing::CapturedLog log;
  auto store = NewStore();
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      store->RunCycle();
      // Advancing after the cycle puts the six cycles of the first round at 0, 16, ... 80 s, still
      // within the repeat period, so a single line is expected from them.
      clock_.Advance(seconds(16));
    }
  };
  fail(0);
  cycles(6);
  EXPECT_EQ(log.Count("metrics scrape"), 1) << log.Text();
  EXPECT_EQ(log.Count("[c1] metrics scrape node-a: kubelet down (and 4 more nodes)"), 1);
  // With a whole repeat period added, the next cycle logs the unchanged failure again; the one
  // after it, 16 s later, stays silent. Hence a count of 2, not 3.
  clock_.Advance(kScrapeFailureLogEvery);
  cycles(2);
  EXPECT_EQ(log.Count("[c1] metrics scrape node-a: kubelet down (and 4 more nodes)"), 2);
  // Five failing nodes become four, so the line appears at once without waiting for the repeat
  // period, and now names node-b.
  fail(1);
  cycles(3);
  EXPECT_EQ(log.Count("[c1] metrics scrape node-b: kubelet down (and 3 more nodes)"), 1);
  fail(nodes.size());
  cycles(3);
  EXPECT_EQ(log.Count("[c1] metrics scrape: every node answers again"), 1);
  // The total guards against extra lines with other wording: the first failure, its repeat, the
  // changed number and the recovery make four.
  EXPECT_EQ(log.Count("metrics scrape"), 4) << log.Text();
}

// Node-a reports only CPU and node-b only memory. Each total takes the allocatable of just the
// nodes that measured that resource, so usage and capacity describe the same nodes: 3800 from
// node-a, 16 GiB from node-b.
TEST_F(StoreTest, NodeWithoutMemoryCountsForCPUOnly) {
  AddNode("node-a");
  AddNode("node-b");
  server_->SetProxyAnswer("nodes", "node-a", "stats/summary", 200, "application/json",
                          R"({"node":{"nodeName":"node-a","cpu":{"usageNanoCores":500000000}},"pods":[]})");
  server_->SetProxyAnswer("nodes", "node-b", "stats/summary", 200, "application/json",
                          R"({"node":{"nodeName":"node-b","memory":{"workingSetBytes":1024}},"pods":[]})");
  auto store = NewStore();
  store->RunCycle();
  ClusterUsage u = store->ClusterSeries();
  EXPECT_EQ(u.Reporting, 2);
  EXPECT_EQ(u.AllocCPU, 3800);
  EXPECT_EQ(u.AllocMem, 16.0 * (1ull << 30));
  ASSERT_EQ(u.Points.size(), 1u);
  // 500,000,000 nanocores are 500 millicores.
  EXPECT_EQ(u.Points[0].CPU, 500);
  EXPECT_EQ(u.Points[0].Mem, 1024);
  EXPECT_EQ(store->NodeUsage("node-a"), (Reading{500, 0, true, false}));
}

TEST_F(StoreTest, NodesAbsentFromTwoListsAreDropped) {
  AddNode("node-a");
  AddNode("node-b");
  auto store = NewStore();
  store->RunCycle();
  // Node-b disappears from the list but would still answer a scrape, so what follows depends on
  // the list alone.
  DropNode("node-b");
  clock_.Advance(seconds(15));
  store->RunCycle();
  EXPECT_EQ(store->NodeSeriesFor("node-b").at("points").as_array().size(), 1u);  // kept once
  EXPECT_NE(store->NodeSeriesFor("node-b").at("scrapedAt").as_int64(), 0);
  clock_.Advance(seconds(15));
  // The second cycle in a row without node-b: now its points and its scrape time go. One short gap
  // in the list is thus not enough to lose a node's history.
  store->RunCycle();
  json::object b = store->NodeSeriesFor("node-b");
  EXPECT_TRUE(b.at("points").as_array().empty());
  EXPECT_EQ(b.at("scrapedAt").as_int64(), 0);
  EXPECT_EQ(store->NodeSeriesFor("node-a").at("points").as_array().size(), 3u);

  // An empty node list changes nothing and tells nobody.
  notes_.Take();
  {
    std::lock_guard lock(mu_);
    nodes_.clear();
  }
  // Taken before the empty cycle as the reference; an empty list must not be read as a cluster
  // with zero nodes.
  const ClusterUsage before = store->ClusterSeries();
  store->RunCycle();
  EXPECT_TRUE(notes_.Take().empty());
  EXPECT_EQ(store->ClusterSeries().Nodes, before.Nodes);
  EXPECT_EQ(store->ClusterSeries().Points, before.Points);
}

// A cycle whose workers cannot all be started (pthread_create refused, as under a pids limit) does
// not abort: it scrapes every node with the workers it could start, or on its own thread with none.
TEST_F(StoreTest, ACycleWithoutItsWorkersStillScrapesEveryNode) {
  constexpr int kNodes = 48;  // six workers
  for (int i = 0; i < kNodes; ++i) AddNode(fmt::format("node-{}", i));
  auto store = NewStore();
  store->RunCycle();  // the client's and the deadlines' threads start without refusals
  struct Case {
    std::string name;
    ThreadRefusal plan;  // of the starts this thread makes
  };
  // `pass = 1` lets the first worker start and refuses the rest, `every = 3` refuses one start in
  // three, and the last plan leaves no worker. kThisThread counts just the starts made by the
  // test's own thread, so threads started elsewhere do not shift the pattern.
  const std::vector<Case> cases = {
      {"the later workers refused", {.pass = 1, .refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}},
      {"every third worker refused", {.every = 3, .counted = ThreadRefusal::kThisThread}},
      {"every worker refused", {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(seconds(16));
    // The counter keeps running across the cases, so only its increase says something about this
    // one.
    const int before = RefusedThreadStarts();
    {
      // The scope ends the refusal before the checks run, keeping it to the cycle itself.
      ScopedThreadRefusal refuse(c.plan);
      store->RunCycle();
    }
    // Proves that the plan took effect. Without it a cycle that got all its workers would pass
    // unnoticed.
    EXPECT_GT(RefusedThreadStarts(), before);
    const ClusterUsage u = store->ClusterSeries();
    EXPECT_EQ(u.Reporting, kNodes);
    // Ties the newest point to this cycle; an older point would still satisfy the node count
    // above.
    EXPECT_EQ(u.Points.back().T, base::UnixSeconds(clock_.Now()));
    for (int i = 0; i < kNodes; ++i) {
      // The warm-up cycle made one request per node and each case adds one, so the expected count
      // is 2, 3 and 4 for case indexes 0, 1 and 2. Exact equality also shows that no node is
      // scraped twice when workers are missing.
      EXPECT_EQ(Requests(fmt::format("node-{}", i), "stats/summary"), 2 + static_cast<int>(&c - cases.data()));
    }
  }
}

// The expected slots match nodes / 8, rounded down and kept between 5 and 32: 47 / 8 gives 5, 48 /
// 8 gives 6, 100 / 8 gives 12. 263 / 8 still gives 32 by itself, while 264 / 8 = 33 is the first
// value the upper bound cuts.
TEST(ScrapeFanout, SlotsByNodeCount) {
  struct Case {
    std::size_t nodes;
    int slots;
  } cases[] = {{0, 5}, {1, 5}, {39, 5}, {40, 5}, {47, 5}, {48, 6}, {100, 12}, {263, 32}, {264, 32}, {5000, 32}};
  for (const auto& c : cases) EXPECT_EQ(ScrapeFanout(c.nodes), c.slots) << c.nodes;
}

// Six nodes are one more than the five workers used for so small a cluster, so one node is still
// waiting when the stop arrives.
TEST_F(StoreTest, StopCutsACycleShort) {
  for (int i = 0; i < 6; ++i) AddNode(fmt::format("node-{}", i));
  server_->AddDelay({"/proxy/stats/summary", std::chrono::seconds(30)});
  auto store = NewStore();
  std::thread stopper([&] {
    // Once the five workers are waiting on their nodes, the cluster stops.
    while (true) {
      int in_flight = 0;
      // Adds a bool per node. The sum settles at 5 because no worker is free for the sixth node
      // while the others sit in their 30 s delay.
      for (int i = 0; i < 6; ++i) in_flight += MetricsStoreTestPeer::ScrapeInFlight(*store, fmt::format("node-{}", i));
      if (in_flight == 5) break;
      std::this_thread::yield();
    }
    stop_->Close();
  });
  store->RunCycle();
  // Joined before `store` goes out of scope, since the thread reads the store.
  stopper.join();
  // The sixth node was never dispatched: no totals, no notification.
  EXPECT_TRUE(notes_.Take().empty());
  EXPECT_EQ(store->ClusterSeries().Nodes, 0);
  // The interrupted scrapes are recorded as canceled, not as timed out, which shows that the stop
  // ended them.
  EXPECT_THAT(store->ClusterSeries().Error, HasSubstr("context canceled"));
}

// Builds its own Opts to set Pause; Notify, PodByName, Crashes and Stop stay at their defaults, so
// the loop has to manage without them.
TEST_F(StoreTest, RunPacesItsCycles) {
  AddNode("node-a");
  std::vector<std::chrono::nanoseconds> waits;
  Opts o;
  o.Cluster = "c1";
  o.Clientset = client_;
  o.Nodes = [this] { return nodes_; };
  o.Clock = &clock_;
  // Takes the place of real waiting: it notes the requested length, moves the clock by it and
  // returns whether to go on. The fourth call returns false and ends Run, which leaves three
  // cycles between four pauses.
  o.Pause = [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    clock_.Advance(d);
    return waits.size() < 4;
  };
  auto store = New(std::move(o));
  store->Run();
  ASSERT_EQ(waits.size(), 4u);
  // The loop pauses before its first cycle as well, and for a shorter time than between cycles.
  EXPECT_EQ(waits[0], seconds(2));
  for (std::size_t i = 1; i < waits.size(); ++i) {
    // The length may vary within a range, from 15 s inclusive to 17 s exclusive, so no exact value
    // is expected.
    EXPECT_GE(waits[i], seconds(15));
    EXPECT_LT(waits[i], seconds(17));
  }
  EXPECT_EQ(store->ClusterSeries().Points.size(), 3u);
  EXPECT_EQ(Requests("node-a", "stats/summary"), 3);

  // Without a scrape client nothing is sampled.
  auto idle = NewStore(false);
  idle->RunCycle();
  // Still the 3 requests of the first store: the cycle without a client sent none.
  EXPECT_EQ(Requests("node-a", "stats/summary"), 3);
  EXPECT_EQ(idle->ClusterSeries().Nodes, 0);
}

TEST_F(StoreTest, EnsureFreshRescrapesOnlyWhenStale) {
  AddNode("node-a");
  AddPod("shop", "web-0", "node-a");
  AddPod("", "standalone", "node-a", false, true);
  auto store = NewStore();
  // The node has never been scraped, so this call does it at once. The scrape covers the whole
  // node, which is why web-0 is measured afterwards although only "standalone" was asked for.
  store->EnsureFresh("standalone");
  EXPECT_EQ(lookups_.back(), "/standalone");  // no "/": an empty namespace
  EXPECT_EQ(Requests("node-a", "stats/summary"), 1);
  EXPECT_TRUE(store->PodUsage("shop", "web-0").Measured());
  store->EnsureFresh("shop/web-0");  // scraped just now
  // At an age of 4 s the reading still counts as fresh; one second more, 5 s exactly, makes it
  // stale and causes the second request.
  clock_.Advance(seconds(4));
  store->EnsureFresh("shop/web-0");
  EXPECT_EQ(Requests("node-a", "stats/summary"), 1);
  clock_.Advance(seconds(1));
  store->EnsureFresh("shop/web-0");
  EXPECT_EQ(Requests("node-a", "stats/summary"), 2);
  // A pod missing from the cache leads to no node, so there is nothing to scrape and the count
  // stays put.
  store->EnsureFresh("shop/unknown");
  EXPECT_EQ(Requests("node-a", "stats/summary"), 2);
  // None of these scrapes notified anybody; that belongs to the cycle.
  EXPECT_TRUE(notes_.Take().empty());

  // A second caller joins the scrape in flight instead of starting one.
  clock_.Advance(seconds(10));
  // Holds the scrape open long enough for the second caller to arrive while it runs.
  server_->AddDelay({"/nodes/node-a/proxy/stats/summary", std::chrono::milliseconds(500), 1});
  std::thread first([&] { store->EnsureFresh("shop/web-0"); });
  while (!MetricsStoreTestPeer::ScrapeInFlight(*store, "node-a")) std::this_thread::yield();
  // Another pod on the same node: what is shared is the node's scrape, not the pod's. It adds no
  // request of its own, so the count rises from 2 to 3 only.
  store->EnsureFresh("standalone");
  first.join();
  EXPECT_EQ(Requests("node-a", "stats/summary"), 3);
  EXPECT_FALSE(MetricsStoreTestPeer::ScrapeInFlight(*store, "node-a"));

  // Without a client the node's error says so.
  clock_.Advance(seconds(10));
  auto idle = NewStore(false);
  // The attempt is recorded as the node's error and therefore reaches the blob of a pod on it.
  idle->EnsureFresh("shop/web-0");
  EXPECT_EQ(idle->SeriesFor("shop/web-0").at("error").as_string(), kNoKubeletClient);
}

TEST_F(StoreTest, NetworkRatesSkipResetsAndSameSecondReadings) {
  AddNode("node-a");
  AddPod("shop", "web-0", "node-a");
  auto store = NewStore();
  // Gives pod and node the same counters through the repeated {0} and {1}, so both series must
  // show identical rates and one set of numbers checks both.
  auto cycle = [&](int rx, int tx) {
    server_->SetProxyAnswer(
        "nodes", "node-a", "stats/summary", 200, "application/json",
        fmt::format(R"({{"node":{{"network":{{"rxBytes":{0},"txBytes":{1}}}}},"pods":[{{"podRef":{{"name":"web-0","namespace":"shop"}},)"
                    R"("network":{{"rxBytes":{0},"txBytes":{1}}}}}]}})",
                    rx, tx));
    store->RunCycle();
  };
  cycle(1000, 100);
  clock_.Advance(seconds(15));
  // Receive (2500 - 1000) / 15 = 100, send (400 - 100) / 15 = 20.
  cycle(2500, 400);  // 100 and 20 B/s
  clock_.Advance(seconds(15));
  // The send counter rises normally from 400 to 500, yet the whole point is left out: one reset
  // counter discards the pair.
  cycle(500, 500);   // receive counter reset: no point
  clock_.Advance(seconds(10));
  // The reset reading became the new base: (1500 - 500) / 10 = 100 and (600 - 500) / 10 = 10.
  cycle(1500, 600);  // measured from the reset values: 100 and 10 B/s
  clock_.Advance(std::chrono::milliseconds(300));
  // 40.3 s after the start is still second 40. A further point would repeat a timestamp the series
  // already has.
  cycle(1600, 700);  // the same second: no point
  const std::int64_t t0 = base::UnixSeconds(kT0);
  EXPECT_EQ(json::serialize(store->SeriesFor("shop/web-0").at("network")),
            fmt::format("[[{},1E2,2E1],[{},1E2,1E1]]", t0 + 15, t0 + 40));
  EXPECT_EQ(json::serialize(store->NodeSeriesFor("node-a").at("network")),
            fmt::format("[[{},1E2,2E1],[{},1E2,1E1]]", t0 + 15, t0 + 40));
}

TEST_F(StoreTest, StaleSeriesAreCollected) {
  AddNode("node-a");
  AddPod("shop", "web-0", "node-a", true);
  AddPod("shop", "web-1", "node-a");
  auto store = NewStore();
  store->RunCycle();
  EXPECT_EQ(MetricsStoreTestPeer::PodReadings(*store), 2u);
  EXPECT_EQ(MetricsStoreTestPeer::Volumes(*store), 1u);
  // web-0 leaves the node; 30 minutes later its series are still there, a moment later they go.
  ASSERT_TRUE(server_->Remove("pods", "shop", "web-0"));
  // Web-0 was last seen at kT0, so it is now exactly 30 minutes old, and that age is still kept.
  // Web-1 is read again by each cycle and never gets old.
  clock_.Advance(minutes(30));
  store->RunCycle();
  EXPECT_TRUE(store->ContainerPeak("shop", "web-0", "app").has_value());
  EXPECT_EQ(MetricsStoreTestPeer::PodNets(*store), 2u);
  clock_.Advance(seconds(1));
  store->RunCycle();
  EXPECT_FALSE(store->ContainerPeak("shop", "web-0", "app").has_value());
  EXPECT_TRUE(store->PodSummedSeries("shop/web-0", 1).empty());
  EXPECT_TRUE(store->ContainerPeak("shop", "web-1", "app").has_value());
  EXPECT_EQ(MetricsStoreTestPeer::PodReadings(*store), 1u);
  // The only claim belonged to web-0, so its volume reading goes with the pod.
  EXPECT_EQ(MetricsStoreTestPeer::Volumes(*store), 0u);
  EXPECT_EQ(MetricsStoreTestPeer::PodNets(*store), 1u);
}

TEST_F(StoreTest, CadvisorBacksOffAndReportsParseFailures) {
  // Long enough for node-p's megabyte on a loaded machine; node-s's delay outlasts it.
  timeout_ = std::chrono::seconds(8);
  // `paused` below reports in this same order: forbidden, server error, slow, unparsable.
  for (const char* n : {"node-f", "node-e", "node-s", "node-p"}) AddNode(n);
  server_->AddFault(fakeapi::Fault("/nodes/node-f/proxy/metrics/cadvisor", "GET", fakeapi::FaultAction::kStatus, 403, "forbidden"));
  server_->AddFault(fakeapi::Fault("/nodes/node-e/proxy/metrics/cadvisor", "GET", fakeapi::FaultAction::kStatus, 500, "boom"));
  server_->AddDelay({"/nodes/node-s/proxy/metrics/cadvisor", std::chrono::seconds(20), 1});
  // A valid metric line followed by a single line of 1,048,576 characters, which already exceeds
  // the parser's line limit.
  server_->SetProxyAnswer("nodes", "node-p", "metrics/cadvisor", 200, "text/plain",
                          "container_cpu_cfs_periods_total{container=\"a\"} 1\n" + std::string(1 << 20, 'x') + "\n");
  auto store = NewStore();
  store->RunCycle();
  EXPECT_EQ(store->ClusterSeries().Reporting, 4);  // throttling never fails a node scrape
  // Of the four cAdvisor failures only the parse failure appears here; the 403, the 500 and the
  // time-out are left out of the cluster's error.
  EXPECT_EQ(store->ClusterSeries().Error,
            "node-p: cadvisor payload has a line over 1024KB \u2014 the rest was not read");
  // Forbidden pauses 10 minutes, a server error and a parse failure 30 s, the time-out nothing.
  auto paused = [&] {
    std::vector<bool> out;
    for (const char* n : {"node-f", "node-e", "node-s", "node-p"}) out.push_back(MetricsStoreTestPeer::CadvisorPaused(*store, n));
    return out;
  };
  // Node-s is left out, as its time-out brings no pause to be checked.
  auto counts = [&] {
    return std::vector<int>{Requests("node-f", "metrics/cadvisor"), Requests("node-e", "metrics/cadvisor"),
                            Requests("node-p", "metrics/cadvisor")};
  };
  EXPECT_THAT(paused(), ElementsAre(true, true, false, true));
  EXPECT_THAT(counts(), ElementsAre(1, 1, 1));
  // One second before the short pause ends: no count may move.
  clock_.Advance(seconds(29));
  store->RunCycle();
  EXPECT_THAT(counts(), ElementsAre(1, 1, 1));
  clock_.Advance(seconds(1));  // 30 s: the server error and the parse failure are tried again
  server_->SetProxyAnswer("nodes", "node-p", "metrics/cadvisor", 200, "text/plain", "# nothing\n");
  store->RunCycle();
  EXPECT_THAT(counts(), ElementsAre(1, 2, 2));
  // Node-e was tried again and failed again, so it is paused anew; node-p answered properly and is
  // free.
  EXPECT_THAT(paused(), ElementsAre(true, true, false, false));
  EXPECT_EQ(store->ClusterSeries().Error, "");  // a good parse clears the record
  // Now 10 min 30 s after the first cycle, past node-f's pause, so all three counts go up by one.
  clock_.Advance(minutes(10));
  store->RunCycle();
  EXPECT_THAT(counts(), ElementsAre(2, 3, 3));
  // Four cycles, four summary requests: the cAdvisor time-out did not hold back the node's main
  // scrape.
  EXPECT_EQ(Requests("node-s", "stats/summary"), 4);
}

TEST_F(StoreTest, FreshnessOfLatestReadings) {
  auto store = NewStore();
  // CPU is marked as measured and memory is not. The reading below still carries the 1024, so a
  // caller has to look at the flag before using the number.
  store->SeedNodeSample("n1", {250, true, 1024, false, kT0});
  store->SeedContainerSample("shop", "web", "app", {100, 2048, 1024, 0, false, kT0});
  // 35 s is the last age that counts as fresh; at 36 s the node is unmeasured and the pod falls
  // back to an empty Reading.
  clock_.Set(kT0 + seconds(35));
  EXPECT_EQ(store->NodeUsage("n1"), (Reading{250, 1024, true, false}));
  EXPECT_EQ(store->PodUsage("shop", "web"), (Reading{100, 2048, true, true}));
  clock_.Set(kT0 + seconds(36));
  EXPECT_FALSE(store->NodeUsage("n1").Measured());
  EXPECT_EQ(store->PodUsage("shop", "web"), Reading{});
  clock_.Set(kT0 - seconds(60));  // a sample from the future is fresh
  EXPECT_TRUE(store->NodeUsage("n1").Measured());
  EXPECT_EQ(store->NodeSeriesFor("n1").at("scrapedAt").as_int64(), base::UnixSeconds(kT0));
  EXPECT_TRUE(store->NodeSeriesFor("n1").at("points").as_array().empty());  // seeds leave the ring alone
}

TEST_F(StoreTest, PeaksAndSummedSeries) {
  auto store = NewStore();
  for (int i = 0; i < 120; ++i) {
    // Samples are 15 s apart up to 1770 s, but the last is set to 1795 instead of 1785. The window
    // thus ends 5 s short of half an hour, and despite 120 samples the CPU peak is not yet
    // trustworthy.
    const base::SysTime at = kT0 + seconds(i == 119 ? 1795 : i * 15);
    store->SeedContainerSample("shop", "web", "app", {100.0 + i, 1000.0 * i, 10, 5, i % 2 == 0, at});
    store->SeedContainerSample("shop", "web", "side", {1, 1, 1, 0, false, at});
  }
  auto peak = store->ContainerPeak("shop", "web", "app");
  ASSERT_TRUE(peak.has_value());
  // The highest i is 119: 100 + 119 = 219 for CPU and 1000 * 119 = 119000 bytes for memory.
  EXPECT_EQ(peak->CPUMilli, 219);
  EXPECT_EQ(peak->MemBytes, 119000);
  EXPECT_EQ(peak->CPUSamples, 120);
  EXPECT_EQ(peak->CPUWindowSec(), 1795);
  EXPECT_FALSE(peak->Usage().TrustworthyCPU());
  EXPECT_FALSE(store->ContainerPeak("shop", "web", "nope").has_value());
  auto cpu = store->PodSummedSeries("shop/web", 1);
  ASSERT_EQ(cpu.size(), 120u);
  // Samples of both containers with the same time are added: 100 + 1 = 101 in the first point, 219
  // + 1 = 220 in the last.
  EXPECT_EQ(cpu[0], std::make_pair(base::UnixSeconds(kT0), 101.0));
  EXPECT_EQ(cpu.back(), std::make_pair(base::UnixSeconds(kT0) + 1795, 220.0));
  // The number picks the field of a point, counted after the time: 1 is CPU and 3 here gives 10 +
  // 1 = 11. Field 4, the throttled percentage, has no summed series and returns nothing.
  EXPECT_EQ(store->PodSummedSeries("shop/web", 3)[0].second, 11);
  EXPECT_TRUE(store->PodSummedSeries("shop/web", 4).empty());
  EXPECT_TRUE(store->PodSummedSeries("shop/none", 1).empty());
  // The pod reading is the sum of each container's newest sample.
  EXPECT_EQ(store->PodUsage("shop", "web").CPU, 220);
}

TEST_F(StoreTest, UnmeasuredSamplesMakeNoPeak) {
  AddNode("node-a");
  // The container is named but carries no usage figures. Its sample is stored with zeros and
  // cleared flags, so the series shows that it was seen while no peak is derived from those zeros.
  server_->SetProxyAnswer("nodes", "node-a", "stats/summary", 200, "application/json",
                          R"({"node":{},"pods":[{"podRef":{"name":"web","namespace":"shop"},"containers":[{"name":"app"}]}]})");
  auto store = NewStore();
  store->RunCycle();
  EXPECT_FALSE(store->ContainerPeak("shop", "web", "app").has_value());
  json::object blob = store->SeriesFor("shop/web");
  EXPECT_EQ(json::serialize(Containers(blob).at("app").at("points")),
            fmt::format("[[{},0E0,0E0,0E0,0E0,0,0,0,0]]", base::UnixSeconds(kT0)));
  // The node itself has neither CPU nor memory, so it does not count as reporting although its
  // request succeeded.
  EXPECT_EQ(store->ClusterSeries().Reporting, 0);
}

TEST_F(StoreTest, SeriesBlobs) {
  AddNode("node-x", true);
  AddPod("shop", "crashy", "node-x");
  auto store = NewStore();
  // Seeded directly and unknown to PodByName, so the store has points for it but no spec to take
  // requests, limits or a node from.
  store->SeedContainerSample("shop", "orphan", "app", {1, 2, 3, 4, true, kT0});
  // A pod the cache does not know: its series, without requests, limits, node or error.
  json::object orphan = store->SeriesFor("shop/orphan");
  EXPECT_EQ(json::serialize(orphan),
            fmt::format(R"({{"containers":[{{"name":"app","reqCpu":0E0,"limCpu":0E0,"reqMem":0E0,"limMem":0E0,)"
                        R"("points":[[{},1E0,2E0,3E0,4E0,1,1,1,1]]}}],"network":[],"crashes":[],"scrapedAt":0,"error":""}})",
                        base::UnixSeconds(kT0)));
  // A pod whose node never answered.
  store->RunCycle();
  json::object crashy = store->SeriesFor("shop/crashy");
  EXPECT_EQ(crashy.at("scrapedAt").as_int64(), 0);
  EXPECT_EQ(crashy.at("error").as_string(), "nodes \"node-x\" not found");
  EXPECT_EQ(json::serialize(crashy.at("crashes")), "[1796399000,1796399500]");
  EXPECT_TRUE(crashy.at("containers").as_array().empty());
  // An unknown node gives a complete but empty blob, so a reader need not handle missing keys.
  // Comparing the text also fixes the key order.
  EXPECT_EQ(json::serialize(store->NodeSeriesFor("nobody")), R"({"points":[],"network":[],"scrapedAt":0})");
  EXPECT_EQ(json::serialize(json::value_from(store->ClusterSeries())),
            R"({"points":[],"allocCpu":0E0,"allocMem":0E0,"nodes":1,"reporting":0,"error":"node-x: nodes \"node-x\" not found"})");
  // `usedOk` is written only when true; a reader has to take its absence as false.
  EXPECT_EQ(json::serialize(json::value_from(VolumeUsage{1, 2, 3, false})), R"({"used":1E0,"capacity":2E0,"at":3})");
  EXPECT_EQ(json::serialize(json::value_from(VolumeUsage{1, 2, 3, true})),
            R"({"used":1E0,"capacity":2E0,"at":3,"usedOk":true})");
}

// A node's summary comes from whatever answers for its kubelet: it is read up to kMaxSummaryBytes, and
// a longer one fails that node's scrape rather than being buffered (up to 4 GiB) and parsed.
TEST_F(StoreTest, ASummaryIsReadUpToItsCap) {
  struct Case {
    std::string node;
    std::uint64_t size;
    bool read;
  };
  const std::vector<Case> cases = {
      {"node-at", kMaxSummaryBytes, true},
      {"node-over", kMaxSummaryBytes + 1, false},
  };
  for (const auto& tc : cases) {
    AddNode(tc.node);
    std::string body = R"({"node":{"cpu":{"usageNanoCores":250000000},"memory":{"workingSetBytes":1024}}})";
    // Trailing spaces are valid JSON whitespace, so both bodies parse alike and differ in nothing
    // but their length: one exactly at the cap, one a single byte above it.
    body.append(tc.size - body.size(), ' ');
    server_->SetProxyAnswer("nodes", tc.node, "stats/summary", 200, "application/json", body);
  }
  auto store = NewStore();
  store->RunCycle();
  for (const auto& tc : cases) {
    Reading r = store->NodeUsage(tc.node);
    EXPECT_EQ(r.CPUOK, tc.read) << tc.node;
    if (tc.read) {
      EXPECT_EQ(r.CPU, 250) << tc.node;
    }
  }
  const std::string error = store->ClusterSeries().Error;
  // Node-over is second in the list, so being named first means that the body at the cap raised no
  // error.
  EXPECT_THAT(error, ::testing::StartsWith("node-over: ")) << error;  // the only node with an error
  EXPECT_THAT(error, HasSubstr("body limit exceeded")) << error;
}

TEST_F(StoreTest, ErrorSummaryNamesTheFirstNode) {
  for (const char* n : {"node-a", "node-b", "node-c"}) AddNode(n);
  // Node-a answers its summary and fails only in cAdvisor parsing, yet it comes first in the list
  // and is the one named. Node-b's failed scrape takes no precedence.
  server_->SetProxyAnswer("nodes", "node-a", "metrics/cadvisor", 200, "text/plain", std::string(1 << 20, 'x'));
  server_->AddFault(fakeapi::Fault("/nodes/node-b/proxy/stats/summary", "GET", fakeapi::FaultAction::kStatus, 500, "kubelet down"));
  auto store = NewStore();
  store->RunCycle();
  EXPECT_EQ(store->ClusterSeries().Error,
            "node-a: cadvisor payload has a line over 1024KB \u2014 the rest was not read (and 1 more node)");
  server_->AddFault(fakeapi::Fault("/nodes/node-c/proxy/stats/summary", "GET", fakeapi::FaultAction::kStatus, 500, "kubelet down"));
  clock_.Advance(seconds(15));
  store->RunCycle();
  // Node-a's cAdvisor is still in its 30 s pause, but the recorded parse failure stays in force,
  // so three nodes have errors now.
  EXPECT_THAT(store->ClusterSeries().Error, HasSubstr("(and 2 more nodes)"));
  // A node with both failures shows its scrape failure.
  server_->AddFault(fakeapi::Fault("/nodes/node-a/proxy/stats/summary", "GET", fakeapi::FaultAction::kStatus, 500, "also down"));
  clock_.Advance(seconds(15));
  store->RunCycle();
  // Node-a counts once although two things went wrong there, so the number of others stays at 2.
  EXPECT_EQ(store->ClusterSeries().Error, "node-a: also down (and 2 more nodes)");
}

}  // namespace
}  // namespace torvane::metrics
