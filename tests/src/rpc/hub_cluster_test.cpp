// The hub over a real registry whose context "fake" reaches the fake API server through a generated
// kubeconfig, as the daemon wires them: what a session's lists show while a custom resource's
// definition goes and comes back, while the context is connected anew, while its API server is
// down across a new connection or refuses the new cluster's first listing for a moment, and while
// nothing changes a held list for longer than the idle reaper waits; and the triage board and the
// overview while a kind they read fails to list or never answers. What a session shows is judged as
// its client shows it (ClientView).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lib/base/clock.h"
#include "src/kube/registry.h"
#include "src/rpc/adapters.h"
#include "src/rpc/hub.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using kube::testing::WidgetAt;
using kube::testing::WidgetsOf;

constexpr const char* kWidgets = "fake|cr|example.com/v1/widgets|";
constexpr const char* kPods = "fake|list|pods|";

// A pod whose container waits in CrashLoopBackOff.
std::string CrashingPodJSON(const std::string& name) {
  return fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"default"}},)"
      R"("spec":{{"containers":[{{"name":"app","image":"app:1"}}]}},"status":{{"phase":"Running",)"
      R"("containerStatuses":[{{"name":"app","ready":false,"restartCount":7,)"
      R"("state":{{"waiting":{{"reason":"CrashLoopBackOff"}}}}}}]}}}})",
      name);
}

std::string PodJSON(const std::string& name) {
  return fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"default"}},)"
      R"("spec":{{"containers":[{{"name":"app","image":"app:1"}}]}},"status":{{"phase":"Running"}}}})",
      name);
}

// What a session shows of one list, folded from everything its stream received: the rows by id, the
// fewest rows it showed once it first held `full` of them, and the errors it was told.
struct ListView {
  std::map<std::string, v1::Row> rows;
  bool filled = false;
  std::size_t fewest = SIZE_MAX;
  std::vector<std::string> errors;
  bool snapshot = false;  // it got the list whole at least once

  static ListView Of(const std::vector<v1::Envelope>& got, const std::string& topic, std::size_t full) {
    ListView v;
    testing::Table t;
    for (const auto& e : got) {
      if (e.topic() != topic) continue;
      if (!e.error().empty()) v.errors.push_back(e.error());
      if (!e.has_list_snapshot() && !e.has_list_delta()) continue;
      v.snapshot = v.snapshot || e.has_list_snapshot();
      t.Apply(e);
      if (t.rows.size() >= full) v.filled = true;
      if (v.filled) v.fewest = std::min(v.fewest, t.rows.size());
    }
    v.rows = std::move(t.rows);
    return v;
  }
  bool Told(std::string_view text) const {
    return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.find(text) != std::string::npos;
    });
  }
};

class HubClusterTest : public kube::testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    hub_ = NewHub(hub_options_);
    reg_ = std::make_shared<kube::Registry>(nullptr);
    reg_->SetDirtier(hub_);
    hub_->SetRegistry(NewRegistrySource(reg_));
    loop_ = std::thread([this] { hub_->Run(stop_); });
    h_ = std::make_unique<testing::Harness>(hub_);
  }
  void TearDown() override {
    h_.reset();
    stop_->Close();
    loop_.join();
    for (const auto& c : reg_->Running()) {
      reg_->Forget(c->Name);
      EXPECT_TRUE(c->WaitStopped(std::chrono::seconds(20)));
    }
    reg_.reset();
    FakeClusterTest::TearDown();
  }

  // The context's cluster once its caches synced.
  kube::ClusterPtr Synced() {
    auto c = reg_->Get("fake");
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    EXPECT_TRUE(kube::testing::WaitFor([&] { return (*c)->synced(); }));
    return *c;
  }
  // Waits until what the session shows of `topic` satisfies `done` (60 s).
  bool Shows(testing::Client& c, const std::string& topic, std::size_t full,
             const std::function<bool(const ListView&)>& done) {
    return c.stream.WaitUntil([&](const auto& got) { return done(ListView::Of(got, topic, full)); });
  }
  ListView View(testing::Client& c, const std::string& topic, std::size_t full) {
    return ListView::Of(c.stream.All(), topic, full);
  }
  // Builds the context's clusters with `opts` (before the first Get).
  void BuildWith(kube::ClusterOptions opts) {
    reg_->SetBuilder([opts](const std::string& name, std::string_view scope, std::shared_ptr<kube::Dirtier> sink,
                            std::shared_ptr<base::StopSignal> stop) {
      return kube::NewCluster(name, scope, std::move(sink), std::move(stop), opts);
    });
  }
  // Waits until what the session's client shows (ClientView) satisfies `done` (60 s).
  bool ClientShows(testing::Client& c, const std::function<bool(const testing::ClientView&)>& done) {
    return c.stream.WaitUntil([&](const auto& got) { return done(testing::ClientView::Of(got)); });
  }
  // Clusters built from now on read `clock_`, and retry failed watches soon (a watch or probe that
  // gets no answer: after `answer`, when given).
  void UseClock(std::chrono::milliseconds answer = 0ms) {
    reg_->SetBuilder([this, answer](const std::string& name, std::string_view scope,
                                    std::shared_ptr<kube::Dirtier> sink, std::shared_ptr<base::StopSignal> stop) {
      kube::ClusterOptions o;
      o.clock = &clock_;
      o.watch_backoff_initial = 20ms;
      o.watch_backoff_max = 200ms;
      o.watch_answer_timeout = answer;
      return kube::NewCluster(name, scope, std::move(sink), std::move(stop), o);
    });
  }

  // The board and the overview of `s` wait for a first listing of pods whose pages keep coming,
  // saying so, and never go out without the pods; once the server lets every page go, they show
  // `pods` pods and `crashing` items, with no error.
  void WaitsWhileStillListingThenShows(testing::Client& s, int pods, int crashing);

  HubOptions hub_options_;
  base::ManualClock clock_{base::FromUnixSeconds(1'800'000'000)};  // outlives the clusters
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<kube::Registry> reg_;
  std::shared_ptr<base::StopSignal> stop_ = base::StopSignal::New();
  std::thread loop_;
  std::unique_ptr<testing::Harness> h_;
};

// Sessions hold the list of a custom resource type of 1,000 objects; its definition is deleted (the
// API server deletes the objects one by one, then the definition). The open session ends with no
// row and is told why; a fresh session gets an empty list and the same error.
TEST_F(HubClusterTest, ADeletedDefinitionsListHoldsNoRowAndSaysWhy) {
  constexpr std::size_t kCount = 1000;
  ASSERT_TRUE(server_->Put(WidgetsOf("example.com", {"v1"})).has_value());
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(server_->Put(WidgetAt("example.com/v1", fmt::format("w-{}", i))).has_value());
  }
  auto cluster = Synced();
  ASSERT_TRUE(cluster);
  auto s = h_->Open("s", {kWidgets}, /*sync=*/false);
  ASSERT_TRUE(Shows(*s, kWidgets, kCount, [&](const ListView& v) { return v.rows.size() == kCount; }))
      << View(*s, kWidgets, kCount).rows.size() << " rows";
  ASSERT_TRUE(DefinitionWatched(cluster, "widgets.example.com"));

  ASSERT_TRUE(server_->Remove("customresourcedefinitions", "", "widgets.example.com"));
  const std::string why = "resource \"example.com/v1/widgets\" is not watchable";
  EXPECT_TRUE(Shows(*s, kWidgets, kCount, [&](const ListView& v) { return v.rows.empty() && v.Told(why); }))
      << "the open session shows " << View(*s, kWidgets, kCount).rows.size() << " rows of objects that went";
  auto fresh = h_->Open("fresh", {kWidgets}, /*sync=*/false);
  EXPECT_TRUE(Shows(*fresh, kWidgets, 0, [&](const ListView& v) {
    return v.snapshot && v.rows.empty() && v.Told(why);
  })) << "a fresh session shows " << View(*fresh, kWidgets, 0).rows.size() << " rows";
}

// The context is forgotten and connected again, three times, while a session holds a list of pods and
// one of custom resources: neither ever shows fewer rows than the cluster holds.
TEST_F(HubClusterTest, AContextConnectedAnewNeverShowsFewerRowsThanItsCluster) {
  constexpr std::size_t kWidgetCount = 300, kPodCount = 50;
  ASSERT_TRUE(server_->Put(WidgetsOf("example.com", {"v1"})).has_value());
  for (std::size_t i = 0; i < kWidgetCount; ++i) {
    ASSERT_TRUE(server_->Put(WidgetAt("example.com/v1", fmt::format("w-{}", i))).has_value());
  }
  for (std::size_t i = 0; i < kPodCount; ++i) ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kWidgets, kPods}, /*sync=*/false);
  ASSERT_TRUE(Shows(*s, kWidgets, kWidgetCount, [&](const ListView& v) { return v.rows.size() == kWidgetCount; }));
  ASSERT_TRUE(Shows(*s, kPods, kPodCount, [&](const ListView& v) { return v.rows.size() == kPodCount; }));

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reg_->Forget("fake"));
    ASSERT_TRUE(Synced());
    std::this_thread::sleep_for(1s);  // the new cluster's lists reach the session meanwhile
  }
  EXPECT_EQ(View(*s, kWidgets, kWidgetCount).fewest, kWidgetCount)
      << "the custom resources' list, told: " << fmt::format("{}", fmt::join(View(*s, kWidgets, kWidgetCount).errors, "; "));
  EXPECT_EQ(View(*s, kPods, kPodCount).fewest, kPodCount)
      << "the pods' list, told: " << fmt::format("{}", fmt::join(View(*s, kPods, kPodCount).errors, "; "));
  EXPECT_EQ(View(*s, kWidgets, kWidgetCount).rows.size(), kWidgetCount);
}

// The context's API server goes down; the context is forgotten and connected again to it, and the new
// cluster's listings fail. The session's pod list keeps its
// rows and says why; once the server answers again (other pods), the list shows its pods.
TEST_F(HubClusterTest, AListKeepsItsRowsAndSaysWhyWhileTheNewClustersListingFails) {
  constexpr std::size_t kPodCount = 20;
  for (std::size_t i = 0; i < kPodCount; ++i) ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kPods}, /*sync=*/false);
  ASSERT_TRUE(Shows(*s, kPods, kPodCount, [&](const ListView& v) { return v.rows.size() == kPodCount; }));

  fakeapi::Options opts;
  opts.port = server_->Port();
  opts.ca_cert_pem = server_->CaPem();
  opts.ca_key_pem = server_->CaKeyPem();
  server_->Stop();
  ASSERT_TRUE(reg_->Forget("fake"));
  ASSERT_TRUE(reg_->EnsureCluster("fake"));  // as WatchCluster does
  EXPECT_TRUE(Shows(*s, kPods, kPodCount, [&](const ListView& v) { return !v.errors.empty(); }))
      << "the session was not told why its list stands still";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(View(*s, kPods, kPodCount).fewest, kPodCount) << "the list emptied while the new cluster could not list";

  auto back = fakeapi::Server::Start(opts);
  ASSERT_TRUE(back) << back.error().Message();
  server_ = std::move(*back);
  for (std::size_t i = 5; i < kPodCount + 5; ++i) {
    ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  }
  EXPECT_TRUE(Shows(*s, kPods, kPodCount, [&](const ListView& v) {
    return v.rows.size() == kPodCount && v.rows.contains("default/p-24") && !v.rows.contains("default/p-0");
  })) << "the list never showed the server's pods once it answered";
}

// A session holds a list of custom resources whose definition has a printer column (so a
// full-object watch stands behind its cells) while nothing changes it for 11 minutes of the
// cluster's clock, in scope "lazy", the idle reaper looking every 20 ms: the reaper's look has the
// hub read what it holds, which uses both watches again, so neither is stopped, and an object added
// then reaches the open session and a fresh one; a watch nobody holds is still reaped.
TEST_F(HubClusterTest, AHeldListStaysWatchedWhileNothingChangesIt) {
  constexpr std::size_t kCount = 20;
  const std::string key = "example.com/v1/widgets", unheld = "apps/v1/controllerrevisions";
  const auto widget = [](const std::string& name, const std::string& size) {
    return fmt::format(
        R"({{"apiVersion":"example.com/v1","kind":"Widget","metadata":{{"name":"{}","namespace":"default"}},)"
        R"("spec":{{"size":"{}"}}}})",
        name, size);
  };
  reg_->SetWatchScope(kube::kScopeLazy);
  kube::ClusterOptions opts;
  opts.clock = &clock_;
  opts.idle_tick = 20ms;
  BuildWith(opts);
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"widgets","kind":"Widget"},
      "versions":[{"name":"v1","served":true,"storage":true,
        "additionalPrinterColumns":[{"name":"Size","type":"string","jsonPath":".spec.size"}]}]}})")
                  .has_value());
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(server_->Put(widget(fmt::format("w-{}", i), "small")).has_value());
  auto cluster = Synced();
  ASSERT_TRUE(cluster);
  const auto sized = [](const ListView& v, const std::string& id, const std::string& size) {
    auto it = v.rows.find(id);
    return it != v.rows.end() && it->second.cells().contains("size") && it->second.cells().at("size").t() == size;
  };
  auto s = h_->Open("s", {kWidgets}, /*sync=*/false);
  ASSERT_TRUE(Shows(*s, kWidgets, kCount, [&](const ListView& v) {
    return v.rows.size() == kCount && sized(v, "default/w-0", "small");  // the full-object watch listed
  }));
  cluster->EnsureGeneric(unheld, false);
  ASSERT_NE(cluster->GenericInformer(unheld, false), nullptr);

  kube::testing::CapturedLog log;
  clock_.Advance(11min);
  const base::SysTime read_at = clock_.Now();
  // The reaper found the watches idle; the hub's read of the held list used both again.
  ASSERT_TRUE(kube::testing::WaitFor([&] {
    return kube::ClusterTestPeer::LastUsed(*cluster, key, false) == read_at &&
           kube::ClusterTestPeer::LastUsed(*cluster, key, true) == read_at;
  })) << "the held list's watches were stopped, or never used again";
  clock_.Advance(1min);
  // (The reaper says so once it let the watch go.)
  EXPECT_TRUE(kube::testing::WaitFor([&] { return log.Count("[fake] stopped idle watch: " + unheld) == 1; }))
      << "the watch nobody holds was not reaped";
  EXPECT_EQ(cluster->GenericInformer(unheld, false), nullptr);
  EXPECT_EQ(log.Count("[fake] stopped idle watch: " + key), 0);
  EXPECT_EQ(log.Count("[fake] stopped idle full watch: " + key), 0);

  ASSERT_TRUE(server_->Put(widget("w-new", "large")).has_value());
  EXPECT_TRUE(Shows(*s, kWidgets, kCount, [&](const ListView& v) { return sized(v, "default/w-new", "large"); }))
      << "the open session never showed the object added";
  auto fresh = h_->Open("fresh", {kWidgets}, /*sync=*/false);
  EXPECT_TRUE(Shows(*fresh, kWidgets, kCount, [&](const ListView& v) {
    return v.rows.size() == kCount + 1 && sized(v, "default/w-new", "large");
  })) << "a fresh session got " << View(*fresh, kWidgets, kCount).rows.size() << " rows";
}

// The new cluster's first listing of pods is refused once (403: its rights still being bound; 404:
// the API server still installing its groups), then lists; ten new connections each: the session's
// pod list never shows fewer rows than the cluster holds. The new clusters retry after 300 ms, so
// the refusal stands about as long as a flush of the hub.
TEST_F(HubClusterTest, ARefusalOfTheNewClustersListingThatPassesEmptiesNothing) {
  constexpr std::size_t kPodCount = 20;
  constexpr int kRuns = 10;
  struct Case {
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {403, R"(pods is forbidden: User "admin" cannot list resource "pods" in API group "")"},
      {404, "the server could not find the requested resource"},
  };
  kube::ClusterOptions opts;
  opts.watch_backoff_initial = 300ms;
  opts.watch_backoff_max = 300ms;
  BuildWith(opts);
  for (std::size_t i = 0; i < kPodCount; ++i) ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kPods}, /*sync=*/false);
  ASSERT_TRUE(Shows(*s, kPods, kPodCount, [&](const ListView& v) { return v.rows.size() == kPodCount; }));

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    for (int run = 0; run < kRuns; ++run) {
      server_->AddFault({"/api/v1/pods", "GET", fakeapi::FaultAction::kStatus, tc.code, tc.message, 1, "limit="});
      ASSERT_TRUE(reg_->Forget("fake"));
      auto c = reg_->Get("fake");
      ASSERT_TRUE(c) << c.error().Message();
      // The refusal came and went: the pods listed.
      ASSERT_TRUE(kube::testing::WaitFor([&] { return (*c)->kindSynced("pods"); }));
    }
  }
  EXPECT_TRUE(Shows(*s, kPods, kPodCount, [&](const ListView& v) { return v.rows.size() == kPodCount; }));
  EXPECT_EQ(View(*s, kPods, kPodCount).fewest, kPodCount)
      << "the pods' list, told: " << fmt::format("{}", fmt::join(View(*s, kPods, kPodCount).errors, "; "));
}

// ---- the triage board and the overview while a kind they read fails or never answers

struct SecretsCase {
  const char* name;
  fakeapi::FaultAction action;  // what the server does with every listing of secrets
  std::string error;            // what the views say, both of them
};

class SecretsTest : public HubClusterTest, public ::testing::WithParamInterface<SecretsCase> {};

// Every listing of secrets fails (a broken encryption provider), or never answers; three pods crash.
// The triage board and the overview, which both read secrets, wait while the bound has not passed (on
// the cluster's clock; a failing listing is shown as their error meanwhile); then they show what the
// caches hold, and their clients show why they may lack objects.
TEST_P(SecretsTest, TheBoardAndTheOverviewShowWithTheErrorNamingSecrets) {
  const SecretsCase& c = GetParam();
  constexpr const char* kTriage = "fake|triage";
  constexpr const char* kOverview = "fake|overview";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_->Put(CrashingPodJSON(fmt::format("crash-{}", i))).has_value());
  server_->AddFault({"/api/v1/secrets", "GET", c.action, 500,
                     "Internal error occurred: encryption provider down", -1, "limit="});
  UseClock();
  auto cluster = reg_->Get("fake");
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto s = h_->Open("s", {kTriage, kOverview}, /*sync=*/false);
  ASSERT_TRUE(kube::testing::WaitFor([&] {
    for (const kube::CoreKind& k : kube::coreKinds()) {
      auto listed = (*cluster)->kindListed(k.ID);
      if (k.ID != "secrets" && !(listed && *listed)) return false;
    }
    return true;
  }));
  if (c.action == fakeapi::FaultAction::kStatus) {
    EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
      return v[kTriage].error == c.error && v[kOverview].error == c.error;
    })) << "the views were not told why they wait";
  } else {
    std::this_thread::sleep_for(1s);  // flushes run meanwhile
  }
  EXPECT_EQ(testing::ClientView::Of(s->stream.All())[kTriage].payloads, 0) << "the board did not wait";
  EXPECT_EQ(testing::ClientView::Of(s->stream.All())[kOverview].payloads, 0) << "the overview did not wait";
  clock_.Advance(kube::kListingBound);
  const auto shown = [&](const testing::ClientView& v) {
    const auto& board = v[kTriage];
    const auto& overview = v[kOverview];
    return board.triage && board.triage->items_size() >= 3 && board.error == c.error && overview.blob &&
           overview.blob->fields().at("pods").struct_value().fields().at("total").number_value() == 3 &&
           overview.error == c.error;
  };
  EXPECT_TRUE(ClientShows(*s, shown)) << "the board shows "
                                      << testing::ClientView::Of(s->stream.All())[kTriage].error;
  auto late = h_->Open("late", {kTriage, kOverview}, /*sync=*/false);
  EXPECT_TRUE(ClientShows(*late, shown)) << "a fresh session's board shows "
                                         << testing::ClientView::Of(late->stream.All())[kTriage].error;
}

INSTANTIATE_TEST_SUITE_P(
    Views, SecretsTest,
    ::testing::Values(SecretsCase{"EveryListingFails", fakeapi::FaultAction::kStatus,
                                  "secrets: Internal error occurred: encryption provider down"},
                      SecretsCase{"TheListingNeverAnswers", fakeapi::FaultAction::kHang,
                                  "secrets: its listing has not answered within 10s"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a reason follows its content

// A custom resource type goes (its definition deleted): the open session and a fresh one show the
// emptied list with the error. Its definition made again with no object, both show the empty list
// and no error.
TEST_F(HubClusterTest, AGoneTypeShowsItsErrorUntilItIsMadeAgain) {
  ASSERT_TRUE(server_->Put(WidgetsOf("example.com", {"v1"})).has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server_->Put(WidgetAt("example.com/v1", fmt::format("w-{}", i))).has_value());
  auto cluster = Synced();
  ASSERT_TRUE(cluster);
  auto s = h_->Open("s", {kWidgets}, /*sync=*/false);
  ASSERT_TRUE(ClientShows(*s, [](const testing::ClientView& v) { return v[kWidgets].table.rows.size() == 5; }));
  ASSERT_TRUE(DefinitionWatched(cluster, "widgets.example.com"));

  ASSERT_TRUE(server_->Remove("customresourcedefinitions", "", "widgets.example.com"));
  const std::string why = "resource \"example.com/v1/widgets\" is not watchable";
  const auto gone = [&](const testing::ClientView& v) {
    return v[kWidgets].payloads > 0 && v[kWidgets].table.rows.empty() && v[kWidgets].error == why;
  };
  EXPECT_TRUE(ClientShows(*s, gone)) << "the open session shows " << View(*s, kWidgets, 0).rows.size()
                                     << " rows and the error \"" << testing::ClientView::Of(s->stream.All())[kWidgets].error
                                     << "\"";
  auto fresh = h_->Open("fresh", {kWidgets}, /*sync=*/false);
  EXPECT_TRUE(ClientShows(*fresh, gone)) << "a fresh session shows the error \""
                                         << testing::ClientView::Of(fresh->stream.All())[kWidgets].error << "\"";

  // Made again, with no object: once the definition has gone through its deletion.
  ASSERT_TRUE(kube::testing::WaitFor([&] { return server_->Put(WidgetsOf("example.com", {"v1"})).has_value(); }));
  const auto served = [&](const testing::ClientView& v) {
    return v[kWidgets].table.rows.empty() && v[kWidgets].error.empty();
  };
  EXPECT_TRUE(ClientShows(*s, served)) << "the open session still shows \""
                                       << testing::ClientView::Of(s->stream.All())[kWidgets].error << "\"";
  EXPECT_TRUE(ClientShows(*fresh, served)) << "the fresh session still shows \""
                                           << testing::ClientView::Of(fresh->stream.All())[kWidgets].error << "\"";
}

// A hub that retries no failed topic within a test: what a session shows comes from the publishes
// that the cluster's marks bring, not from a retry's lone error.
class HubClusterNoRetryTest : public HubClusterTest {
 protected:
  HubClusterNoRetryTest() { hub_options_.retry_after = std::chrono::hours(1); }
};

// The context's API server goes down and the context is connected anew: the new cluster cannot list.
// A session that joins the pod list then shows the old cluster's rows with the error, as does the one
// that held it.
TEST_F(HubClusterNoRetryTest, ASessionJoiningAListTheNewClusterCannotListShowsTheOldRowsWithTheError) {
  constexpr std::size_t kPodCount = 20;
  for (std::size_t i = 0; i < kPodCount; ++i) ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kPods}, /*sync=*/false);
  ASSERT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) { return v[kPods].table.rows.size() == kPodCount; }));

  server_->Stop();
  ASSERT_TRUE(reg_->Forget("fake"));
  ASSERT_TRUE(reg_->EnsureCluster("fake"));  // as WatchCluster does
  const auto stale = [&](const testing::ClientView& v) {
    return v[kPods].table.rows.size() == kPodCount && !v[kPods].error.empty();
  };
  EXPECT_TRUE(ClientShows(*s, stale)) << "the session was not shown why its list stands still";
  auto late = h_->Open("late", {kPods}, /*sync=*/false);
  EXPECT_TRUE(ClientShows(*late, stale))
      << "the session that joined shows " << testing::ClientView::Of(late->stream.All())[kPods].table.rows.size()
      << " rows and the error \"" << testing::ClientView::Of(late->stream.All())[kPods].error << "\"";
}

// ---- a view never drops a kind it showed; a slow listing is not a failing one; every list says why

constexpr const char* kBoard = "fake|triage";
constexpr const char* kSummary = "fake|overview";

// The overview's count of pods, and the board's items (-1: not shown).
double OverviewPods(const testing::ClientView::Shown& t) {
  if (!t.blob) return -1;
  return t.blob->fields().at("pods").struct_value().fields().at("total").number_value();
}
int BoardItems(const testing::ClientView::Shown& t) { return t.triage ? t.triage->items_size() : -1; }

void HubClusterTest::WaitsWhileStillListingThenShows(testing::Client& s, int pods, int crashing) {
  const std::string still = "pods: still listing after 10s, its pages keep coming";
  EXPECT_TRUE(ClientShows(s, [&](const testing::ClientView& v) {
    return v[kBoard].error == still && v[kSummary].error == still;
  })) << "the board says \"" << testing::ClientView::Of(s.stream.All())[kBoard].error << "\"";
  std::this_thread::sleep_for(1s);  // flushes run meanwhile
  EXPECT_EQ(testing::ClientView::Of(s.stream.All())[kBoard].payloads, 0) << "a board without the pods went out";
  EXPECT_EQ(testing::ClientView::Of(s.stream.All())[kSummary].payloads, 0) << "an overview without the pods went out";
  server_->ReleaseDelays();
  EXPECT_TRUE(ClientShows(s, [&](const testing::ClientView& v) {
    return BoardItems(v[kBoard]) == crashing && OverviewPods(v[kSummary]) == pods && v[kBoard].error.empty() &&
           v[kSummary].error.empty();
  }));
}

// The fewest pods in the overview, board items and pod rows a client showed once it first showed
// `whole`, as it applied its envelopes one by one.
struct Fewest {
  double pods = 1e18;
  int items = INT32_MAX;
  std::size_t rows = SIZE_MAX;
  static Fewest Of(const std::vector<v1::Envelope>& got, const std::function<bool(const testing::ClientView&)>& whole) {
    Fewest f;
    testing::ClientView v;
    bool filled = false;
    for (const auto& e : got) {
      v.Apply(e);
      filled = filled || whole(v);
      if (!filled) continue;
      f.pods = std::min(f.pods, OverviewPods(v[kSummary]));
      f.items = std::min(f.items, BoardItems(v[kBoard]));
      f.rows = std::min(f.rows, v[kPods].table.rows.size());
    }
    return f;
  }
};

// Puts `crashing` pods in CrashLoopBackOff and `total` - `crashing` running ones.
void PutPods(fakeapi::Server& server, int total, int crashing) {
  for (int i = 0; i < total; ++i) {
    const std::string name = fmt::format("p-{}", i);
    ASSERT_TRUE(server.Put(i < crashing ? CrashingPodJSON(name) : PodJSON(name)).has_value());
  }
}

constexpr const char* kSecretJSON =
    R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"db","namespace":"default"}})";

// Waits until every core kind but `held` has listed at `c`.
bool AllListedBut(const kube::ClusterPtr& c, std::string_view held) {
  return kube::testing::WaitFor([&] {
    for (const kube::CoreKind& k : kube::coreKinds()) {
      auto listed = c->kindListed(k.ID);
      if (k.ID != held && !(listed && *listed)) return false;
    }
    return true;
  });
}

// Waits until every core kind but `held` has listed at `c` while the fake API server holds one
// request (the listing of `held`).
bool OnlyHeldListing(const fakeapi::Server& server, const kube::ClusterPtr& c, std::string_view held) {
  return AllListedBut(c, held) && kube::testing::WaitFor([&] { return server.HeldRequests() == 1; });
}

// The context is connected anew while the new cluster's first listing of pods is held by the server
// past the bound (its other kinds listed): the board, the overview and the pods' list keep what they
// showed, never a view computed without the pods, each with the reason; once the listing ends, the
// new cluster's views, with no error.
TEST_F(HubClusterTest, AViewKeepsTheKindsItShowedWhileTheNewClustersListingIsHeld) {
  constexpr int kPodCount = 40, kCrashing = 3;
  PutPods(*server_, kPodCount, kCrashing);
  UseClock();
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kBoard, kSummary, kPods}, /*sync=*/false);
  const auto whole = [&](const testing::ClientView& v) {
    return BoardItems(v[kBoard]) == kCrashing && OverviewPods(v[kSummary]) == kPodCount &&
           v[kPods].table.rows.size() == kPodCount && v[kBoard].error.empty() && v[kSummary].error.empty() &&
           v[kPods].error.empty();
  };
  ASSERT_TRUE(ClientShows(*s, whole));

  server_->AddDelay({"/api/v1/pods", 120s, 1, "limit="});
  ASSERT_TRUE(reg_->Forget("fake"));
  ASSERT_TRUE(reg_->EnsureCluster("fake"));  // as WatchCluster does
  auto fresh = reg_->Get("fake");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_TRUE(OnlyHeldListing(*server_, *fresh, "pods"));
  clock_.Advance(kube::kListingBound);
  const std::string why = "pods: its listing has not answered within 10s";
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[kBoard].error == why && v[kSummary].error == why && v[kPods].error == why;
  })) << "the views were not told why they stand still";
  std::this_thread::sleep_for(1s);  // flushes run meanwhile
  server_->ReleaseDelays();
  EXPECT_TRUE(ClientShows(*s, whole)) << "the views never showed the new cluster's";
  const Fewest fewest = Fewest::Of(s->stream.All(), whole);
  EXPECT_EQ(fewest.pods, kPodCount) << "the overview dropped pods it showed";
  EXPECT_EQ(fewest.items, kCrashing) << "the board dropped items it showed";
  EXPECT_EQ(fewest.rows, static_cast<std::size_t>(kPodCount)) << "the pods' list dropped rows it showed";
}

// The first connection's listing of 1,200 pods (three pages) takes long while its pages keep coming:
// past the bound since it began, yet never the bound without a page, the board and the overview wait
// for the pods, saying that they are still listing (never that they have not answered); then they
// show them all.
TEST_F(HubClusterTest, AFirstListingWhosePagesKeepComingHoldsTheViewsWithoutFailingThem) {
  constexpr int kPodCount = 1200, kCrashing = 3;
  PutPods(*server_, kPodCount, kCrashing);
  server_->AddDelay({"/api/v1/pods", 120s, -1, "limit="});  // every page waits for the test
  UseClock();
  auto s = h_->Open("s", {kBoard, kSummary}, /*sync=*/false);
  auto c = reg_->Get("fake");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(OnlyHeldListing(*server_, *c, "pods"));
  clock_.Advance(6s);
  ASSERT_TRUE(kube::testing::NextListPage(*server_, "/api/v1/pods", 1));  // the first page
  std::this_thread::sleep_for(200ms);  // the listing takes the page in
  clock_.Advance(6s);  // 12 s since the listing began, 6 s since its last page
  WaitsWhileStillListingThenShows(*s, kPodCount, kCrashing);
}

// The first listing of secrets gets no answer: past the bound the list of all secrets says so, as the
// overview does; once the listing answers, the list is shown with no error.
TEST_F(HubClusterTest, AListWhoseFirstListingHasNotAnsweredSaysSo) {
  constexpr const char* kSecrets = "fake|list|secrets|";
  ASSERT_TRUE(server_->Put(kSecretJSON).has_value());
  server_->AddDelay({"/api/v1/secrets", 120s, 1, "limit="});
  UseClock();
  auto s = h_->Open("s", {kSecrets, kSummary}, /*sync=*/false);
  auto c = reg_->Get("fake");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(OnlyHeldListing(*server_, *c, "secrets"));
  clock_.Advance(kube::kListingBound);
  const std::string why = "secrets: its listing has not answered within 10s";
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[kSecrets].error == why && v[kSummary].error == why;
  })) << "the list says \"" << testing::ClientView::Of(s->stream.All())[kSecrets].error << "\"";
  server_->ReleaseDelays();
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[kSecrets].payloads > 0 && v[kSecrets].table.rows.size() == 1 && v[kSecrets].error.empty() &&
           v[kSummary].error.empty();
  }));
}

struct RefusalCase {
  const char* name;
  const char* kind;  // whose requests the server fails
  fakeapi::FaultAction action;
  int code;
  std::string message;
  std::string error;  // what the views say (its start, for a cut)
};

const std::string kPodsForbidden = R"(pods is forbidden: User "admin" cannot list resource "pods" in API group "")";
const std::string kSecretsForbidden =
    R"(secrets is forbidden: User "admin" cannot list resource "secrets" in API group "")";

// The watch of pods fails after they listed (the server refuses it, fails it, or cuts every try): the
// pods' list keeps its rows and, as the overview does, says why; three pods made meanwhile come once
// the server lets the watch through again, and the error goes.
class WatchFailsTest : public HubClusterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WatchFailsTest, AListKeepsItsRowsAndSaysWhyUntilItsWatchRunsAgain) {
  const RefusalCase& tc = GetParam();
  constexpr int kPodCount = 20;
  PutPods(*server_, kPodCount, 0);
  UseClock();
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kPods, kSummary}, /*sync=*/false);
  const auto shows = [&](int pods) {
    return [pods](const testing::ClientView& v) {
      return v[kPods].table.rows.size() == static_cast<std::size_t>(pods) && OverviewPods(v[kSummary]) == pods &&
             v[kPods].error.empty() && v[kSummary].error.empty();
    };
  };
  ASSERT_TRUE(ClientShows(*s, shows(kPodCount)));

  server_->AddFault({"/api/v1/pods", "GET", tc.action, tc.code, tc.message});
  server_->DropWatches();
  for (int i = kPodCount; i < kPodCount + 3; ++i) ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[kPods].table.rows.size() == kPodCount && v[kPods].error.starts_with(tc.error) &&
           v[kSummary].error.starts_with(tc.error);
  })) << "the pods' list says \"" << testing::ClientView::Of(s->stream.All())[kPods].error << "\"";
  server_->ClearFaults();
  EXPECT_TRUE(ClientShows(*s, shows(kPodCount + 3)))
      << "the pods' list shows " << testing::ClientView::Of(s->stream.All())[kPods].table.rows.size()
      << " rows and the error \"" << testing::ClientView::Of(s->stream.All())[kPods].error << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WatchFailsTest,
    ::testing::Values(
        RefusalCase{"Forbidden", "pods", fakeapi::FaultAction::kStatus, 403, kPodsForbidden, "pods: " + kPodsForbidden},
        RefusalCase{"NotFound", "pods", fakeapi::FaultAction::kStatus, 404,
                    "the server could not find the requested resource",
                    "pods: the server could not find the requested resource"},
        RefusalCase{"ServerError", "pods", fakeapi::FaultAction::kStatus, 500, "etcdserver: request timed out",
                    "pods: etcdserver: request timed out"},
        RefusalCase{"CutEveryTime", "pods", fakeapi::FaultAction::kCloseMidBody, 200, "", "pods: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Every request for the kind is refused from the first moment (no right to list it): once the
// refusal lasts, its list shows no rows, and it, the board and the overview say why after their
// content; allowed again, the list shows the kind's object with no error.
class RefusedTest : public HubClusterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedTest, ARefusalThatLastsStandsAsTheReasonUntilTheKindLists) {
  const RefusalCase& tc = GetParam();
  const std::string list = fmt::format("fake|list|{}|", tc.kind);
  ASSERT_TRUE(server_->Put(PodJSON("p-0")).has_value());
  ASSERT_TRUE(server_->Put(kSecretJSON).has_value());
  server_->AddFault({fmt::format("/api/v1/{}", tc.kind), "GET", tc.action, tc.code, tc.message});
  UseClock();
  auto s = h_->Open("s", {list, kBoard, kSummary}, /*sync=*/false);
  auto c = reg_->Get("fake");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[list].payloads > 0 && v[list].table.rows.empty() && v[list].error == tc.error &&
           v[kSummary].payloads > 0 && v[kSummary].error == tc.error && v[kBoard].payloads > 0 &&
           v[kBoard].error == tc.error;
  })) << "the list says \"" << testing::ClientView::Of(s->stream.All())[list].error << "\", the overview \""
      << testing::ClientView::Of(s->stream.All())[kSummary].error << "\"";
  server_->ClearFaults();
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[list].table.rows.size() == 1 && v[list].error.empty() && v[kSummary].error.empty() &&
           v[kBoard].error.empty();
  }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedTest,
                         ::testing::Values(RefusalCase{"Pods", "pods", fakeapi::FaultAction::kStatus, 403,
                                                       kPodsForbidden, "pods: " + kPodsForbidden},
                                           RefusalCase{"Secrets", "secrets", fakeapi::FaultAction::kStatus, 403,
                                                       kSecretsForbidden, "secrets: " + kSecretsForbidden}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every hold has an end; headway beats a passed failure; every list says why

// The context is connected anew while every listing of secrets fails (for good, as far as the test
// goes), and pods are deleted meanwhile: the board and the overview keep what they showed, with the
// reason naming secrets, within the hold; past it (30 s of the cluster's clock since it began
// listing) they follow the new cluster without secrets, the reason still with them; once secrets
// list, no reason. A session opened past the hold sees the same.
TEST_F(HubClusterTest, AViewFollowsTheNewClusterOnceTheHoldIsOver) {
  constexpr int kPodCount = 40, kCrashing = 3;
  PutPods(*server_, kPodCount, kCrashing);
  UseClock();
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kBoard, kSummary}, /*sync=*/false);
  ASSERT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return BoardItems(v[kBoard]) == kCrashing && OverviewPods(v[kSummary]) == kPodCount && v[kBoard].error.empty() &&
           v[kSummary].error.empty();
  }));

  const std::string broken = "Internal error occurred: encryption provider down";
  server_->AddFault({"/api/v1/secrets", "GET", fakeapi::FaultAction::kStatus, 500, broken, -1, "limit="});
  ASSERT_TRUE(reg_->Forget("fake"));
  ASSERT_TRUE(reg_->EnsureCluster("fake"));  // as WatchCluster does
  auto fresh = reg_->Get("fake");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_TRUE(AllListedBut(*fresh, "secrets"));
  // A crashing pod and ten running ones go.
  ASSERT_TRUE(server_->Remove("pods", "default", "p-0"));
  for (int i = kCrashing; i < kCrashing + 10; ++i) ASSERT_TRUE(server_->Remove("pods", "default", fmt::format("p-{}", i)));
  ASSERT_TRUE(kube::testing::WaitFor([&] { return (*fresh)->CountOf("pods") == kPodCount - 11; }));

  const std::string why = "secrets: " + broken;
  clock_.Advance(kube::kListingBound);
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[kBoard].error == why && v[kSummary].error == why;
  })) << "the views were not told why they stand still";
  std::this_thread::sleep_for(1s);  // flushes run meanwhile
  EXPECT_EQ(OverviewPods(testing::ClientView::Of(s->stream.All())[kSummary]), kPodCount) << "held within the hold";

  clock_.Advance(kube::kHoldBound - kube::kListingBound);
  const auto follows = [&](const testing::ClientView& v) {
    return BoardItems(v[kBoard]) == kCrashing - 1 && OverviewPods(v[kSummary]) == kPodCount - 11 &&
           v[kBoard].error == why && v[kSummary].error == why;
  };
  EXPECT_TRUE(ClientShows(*s, follows)) << "the overview shows "
                                        << OverviewPods(testing::ClientView::Of(s->stream.All())[kSummary])
                                        << " pods, the board says \""
                                        << testing::ClientView::Of(s->stream.All())[kBoard].error << "\"";
  auto late = h_->Open("late", {kBoard, kSummary}, /*sync=*/false);
  EXPECT_TRUE(ClientShows(*late, follows)) << "a session opened past the hold shows "
                                           << OverviewPods(testing::ClientView::Of(late->stream.All())[kSummary])
                                           << " pods";
  server_->ClearFaults();
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return OverviewPods(v[kSummary]) == kPodCount - 11 && v[kBoard].error.empty() && v[kSummary].error.empty();
  }));
}

// The context is connected anew while the new cluster's first listing of pods is held past the bound:
// a session that closes the board and the overview and opens them again, and one that removes and
// names them again in one update, get what a session that kept them shows (what they showed, with
// the reason), never the views without the pods.
TEST_F(HubClusterTest, AViewOpenedAgainWithinTheHoldShowsWhatOneKeptOpenShows) {
  constexpr int kPodCount = 40, kCrashing = 3;
  PutPods(*server_, kPodCount, kCrashing);
  UseClock();
  ASSERT_TRUE(Synced());
  const auto whole = [&](const testing::ClientView& v) {
    return BoardItems(v[kBoard]) == kCrashing && OverviewPods(v[kSummary]) == kPodCount;
  };
  auto kept = h_->Open("kept", {kBoard, kSummary}, /*sync=*/false);
  auto closer = h_->Open("closer", {kBoard, kSummary}, /*sync=*/false);
  auto renamer = h_->Open("renamer", {kBoard, kSummary}, /*sync=*/false);
  for (auto* c : {&kept, &closer, &renamer}) ASSERT_TRUE(ClientShows(**c, whole));

  server_->AddDelay({"/api/v1/pods", 120s, 1, "limit="});
  ASSERT_TRUE(reg_->Forget("fake"));
  ASSERT_TRUE(reg_->EnsureCluster("fake"));
  auto fresh = reg_->Get("fake");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_TRUE(OnlyHeldListing(*server_, *fresh, "pods"));
  clock_.Advance(kube::kListingBound);
  const std::string why = "pods: its listing has not answered within 10s";
  const auto held = [&](const testing::ClientView& v) {
    return whole(v) && v[kBoard].error == why && v[kSummary].error == why;
  };
  ASSERT_TRUE(ClientShows(*kept, held));

  // `renamer` is left alone with the views and removes and names them again in one update; then every
  // session leaves them, and `closer` and `kept` name them again some flushes later.
  const auto shown_anew = [&](const char* name, testing::Client& c, int payloads) {
    EXPECT_TRUE(ClientShows(c, [&](const testing::ClientView& v) { return v[kSummary].payloads > payloads && held(v); }))
        << name << " shows " << OverviewPods(testing::ClientView::Of(c.stream.All())[kSummary])
        << " pods and the error \"" << testing::ClientView::Of(c.stream.All())[kSummary].error << "\"";
  };
  const auto payloads = [&](testing::Client& c) { return testing::ClientView::Of(c.stream.All())[kSummary].payloads; };
  ASSERT_TRUE(h_->Update("closer", {}, {kBoard, kSummary}));
  ASSERT_TRUE(h_->Update("kept", {}, {kBoard, kSummary}));
  int before = payloads(*renamer);
  ASSERT_TRUE(h_->Update("renamer", {kBoard, kSummary}, {kBoard, kSummary}));
  shown_anew("renamer", *renamer, before);
  ASSERT_TRUE(h_->Update("renamer", {}, {kBoard, kSummary}));
  std::this_thread::sleep_for(1s);  // flushes run meanwhile
  before = payloads(*closer);
  ASSERT_TRUE(h_->Update("closer", {kBoard, kSummary}));
  shown_anew("closer", *closer, before);
  before = payloads(*kept);
  ASSERT_TRUE(h_->Update("kept", {kBoard, kSummary}));
  shown_anew("kept", *kept, before);
  const std::pair<const char*, testing::Client*> sessions[] = {
      {"kept", kept.get()}, {"closer", closer.get()}, {"renamer", renamer.get()}};
  for (const auto& [name, c] : sessions) {
    const Fewest fewest = Fewest::Of(c->stream.All(), whole);
    EXPECT_EQ(fewest.pods, kPodCount) << name << "'s overview dropped pods it showed";
    EXPECT_EQ(fewest.items, kCrashing) << name << "'s board dropped items it showed";
  }
  server_->ReleaseDelays();
  EXPECT_TRUE(ClientShows(*closer, [&](const testing::ClientView& v) {
    return whole(v) && v[kBoard].error.empty() && v[kSummary].error.empty();
  }));
}

// The first listing of 1,200 pods fails once (500), then comes in three pages held until the test
// lets each go: 12 s since it began, a page 6 s ago, the board and the overview wait for the pods,
// saying they are still listing, and never go out without them; then they show them all.
TEST_F(HubClusterTest, AFirstListingThatFailedOnceThenPagesHoldsTheViewsWithoutFailingThem) {
  constexpr int kPodCount = 1200, kCrashing = 3;
  PutPods(*server_, kPodCount, kCrashing);
  server_->AddFault({"/api/v1/pods", "GET", fakeapi::FaultAction::kStatus, 500, "etcd leader changed", 1, "limit="});
  server_->AddDelay({"/api/v1/pods", 120s, -1, "limit="});  // every request waits for the test
  UseClock();
  auto s = h_->Open("s", {kBoard, kSummary}, /*sync=*/false);
  auto c = reg_->Get("fake");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(OnlyHeldListing(*server_, *c, "pods"));
  server_->ReleaseHeld();  // answered 500 (the server records no page for it), then retried
  ASSERT_TRUE(kube::testing::WaitFor([&] { return (*c)->kindListing("pods").error && server_->HeldRequests() == 1; }));
  clock_.Advance(6s);
  ASSERT_TRUE(kube::testing::NextListPage(*server_, "/api/v1/pods", 1));  // the retry's first page
  std::this_thread::sleep_for(200ms);  // the listing takes the page in
  clock_.Advance(6s);  // 12 s since the listing began, 6 s since its last page
  WaitsWhileStillListingThenShows(*s, kPodCount, kCrashing);
}

// Pods may be listed but not watched: their watch is refused (403) while 10 pods are deleted and 5
// made. Each retry lists again, so the list follows the server, with the refusal as its reason; the
// watch allowed again, no reason.
TEST_F(HubClusterTest, AListWhoseWatchIsRefusedFollowsTheServerByListing) {
  constexpr int kPodCount = 20;
  PutPods(*server_, kPodCount, 0);
  UseClock();
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kPods}, /*sync=*/false);
  ASSERT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) { return v[kPods].table.rows.size() == kPodCount; }));

  const std::string refusal = R"(pods is forbidden: User "admin" cannot watch resource "pods" in API group "")";
  server_->AddFault({"/api/v1/pods", "GET", fakeapi::FaultAction::kStatus, 403, refusal, -1, "watch="});
  server_->DropWatches();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(server_->Remove("pods", "default", fmt::format("p-{}", i)));
  for (int i = kPodCount; i < kPodCount + 5; ++i) ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  const auto server_pods = [&](const testing::ClientView& v) {
    if (v[kPods].table.rows.size() != kPodCount - 5) return false;
    for (int i = 10; i < kPodCount + 5; ++i) {
      if (!v[kPods].table.rows.contains(fmt::format("default/p-{}", i))) return false;
    }
    return true;
  };
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return server_pods(v) && v[kPods].error == "pods: " + refusal;
  })) << "the list shows " << testing::ClientView::Of(s->stream.All())[kPods].table.rows.size()
      << " rows and the error \"" << testing::ClientView::Of(s->stream.All())[kPods].error << "\"";
  server_->ClearFaults();
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) { return server_pods(v) && v[kPods].error.empty(); }));
}

// A custom resource type's watch fails after it listed (the server refuses every request of the
// type, or fails it) while 5 of its 30 objects are deleted: its list keeps its rows and says why, as
// a core kind's does; once the server lets it through, the server's 25 rows and no error.
class GenericWatchFailsTest : public HubClusterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GenericWatchFailsTest, AListKeepsItsRowsAndSaysWhyUntilItsWatchRunsAgain) {
  const RefusalCase& tc = GetParam();
  constexpr std::size_t kCount = 30;
  ASSERT_TRUE(server_->Put(WidgetsOf("example.com", {"v1"})).has_value());
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(server_->Put(WidgetAt("example.com/v1", fmt::format("w-{}", i))).has_value());
  }
  UseClock();
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kWidgets}, /*sync=*/false);
  ASSERT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) { return v[kWidgets].table.rows.size() == kCount; }));

  server_->AddFault({"/apis/example.com/v1/widgets", "GET", tc.action, tc.code, tc.message});
  server_->DropWatches();
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(server_->Remove("widgets", "default", fmt::format("w-{}", i)));
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[kWidgets].table.rows.size() == kCount && v[kWidgets].error == tc.error;
  })) << "the list shows " << testing::ClientView::Of(s->stream.All())[kWidgets].table.rows.size()
      << " rows and the error \"" << testing::ClientView::Of(s->stream.All())[kWidgets].error << "\"";
  server_->ClearFaults();
  EXPECT_TRUE(ClientShows(*s, [&](const testing::ClientView& v) {
    return v[kWidgets].table.rows.size() == kCount - 5 && !v[kWidgets].table.rows.contains("default/w-0") &&
           v[kWidgets].error.empty();
  })) << "the list shows " << testing::ClientView::Of(s->stream.All())[kWidgets].table.rows.size()
      << " rows and the error \"" << testing::ClientView::Of(s->stream.All())[kWidgets].error << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GenericWatchFailsTest,
    ::testing::Values(
        RefusalCase{"Forbidden", "widgets", fakeapi::FaultAction::kStatus, 403,
                    R"(widgets.example.com is forbidden: User "admin" cannot watch resource "widgets")",
                    R"(widgets.example.com is forbidden: User "admin" cannot watch resource "widgets")"},
        RefusalCase{"ServerError", "widgets", fakeapi::FaultAction::kStatus, 500, "etcdserver: request timed out",
                    "etcdserver: request timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// The API server stops answering: it holds every request and its connections are cut, or it is gone
// (every connection refused). The pods' list and the overview keep their rows and counts and say so;
// answering again, they show the server's pods with no reason.
class SilentServerTest : public HubClusterTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SilentServerTest, EveryListAndViewSaysSoWhileTheServerDoesNotAnswer) {
  const bool stopped = GetParam() == "Stopped";
  constexpr int kPodCount = 20;
  PutPods(*server_, kPodCount, 0);
  UseClock(/*answer=*/2000ms);
  ASSERT_TRUE(Synced());
  auto s = h_->Open("s", {kPods, kSummary}, /*sync=*/false);
  const auto shows = [&](int pods, bool silent) {
    return [pods, silent](const testing::ClientView& v) {
      const std::string_view said = "the API server does not answer";
      return v[kPods].table.rows.size() == static_cast<std::size_t>(pods) && OverviewPods(v[kSummary]) == pods &&
             (v[kPods].error.find(said) != std::string::npos) == silent &&
             (v[kSummary].error.find(said) != std::string::npos) == silent && (silent || v[kPods].error.empty());
    };
  };
  ASSERT_TRUE(ClientShows(*s, shows(kPodCount, false)));

  fakeapi::Options opts;
  opts.port = server_->Port();
  opts.ca_cert_pem = server_->CaPem();
  opts.ca_key_pem = server_->CaKeyPem();
  if (stopped) {
    server_->Stop();
  } else {
    server_->AddFault({"", "", fakeapi::FaultAction::kHang, 0, ""});
    server_->CutConnections();
  }
  EXPECT_TRUE(ClientShows(*s, shows(kPodCount, true)))
      << "the pods' list says \"" << testing::ClientView::Of(s->stream.All())[kPods].error << "\", the overview \""
      << testing::ClientView::Of(s->stream.All())[kSummary].error << "\"";

  if (stopped) {
    auto back = fakeapi::Server::Start(opts);
    ASSERT_TRUE(back) << back.error().Message();
    server_ = std::move(*back);
    PutPods(*server_, kPodCount + 3, 0);
  } else {
    server_->ClearFaults();
    for (int i = kPodCount; i < kPodCount + 3; ++i) ASSERT_TRUE(server_->Put(PodJSON(fmt::format("p-{}", i))).has_value());
  }
  EXPECT_TRUE(ClientShows(*s, shows(kPodCount + 3, false)))
      << "the pods' list shows " << testing::ClientView::Of(s->stream.All())[kPods].table.rows.size()
      << " rows and says \"" << testing::ClientView::Of(s->stream.All())[kPods].error << "\"";
}

INSTANTIATE_TEST_SUITE_P(Ways, SilentServerTest, ::testing::Values("HeldRequests", "Stopped"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace torvane::rpc
