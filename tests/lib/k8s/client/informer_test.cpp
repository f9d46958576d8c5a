#include "lib/k8s/client/informer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/k8s/client/test_util.h"

namespace torvane::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::ConfigMap;
using testing::FastRetry;
using testing::WaitFor;

const GVR kConfigMaps{"", "v1", "configmaps"};

// Records handler calls as "add ns/name v", "update ns/name v1->v2", "delete ns/name v [tombstone]".
class Recorder {
 public:
  EventHandlers Handlers() {
    auto v = [](const ObjectPtr& o) { return std::string(o->Root()["data"]["v"].String()); };
    return {
        [this, v](const ObjectPtr& o) { Add("add " + KeyOf(*o) + " " + v(o)); },
        [this, v](const ObjectPtr& a, const ObjectPtr& b) { Add("update " + KeyOf(*b) + " " + v(a) + "->" + v(b)); },
        [this, v](const DeletedObject& d) {
          Add("delete " + d.key + " " + v(d.object) + (d.final_state_unknown ? " tombstone" : ""));
        },
    };
  }
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(s));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Drops every data value and the managed fields while building, as a cache transform would.
class RedactData : public Transform {
 public:
  TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                             std::span<const std::string_view>) const override {
    if (path.size() == 1 && path[0].key == "data" && key == "secret") return TransformDecision::ReplaceWithString("redacted");
    if (path.size() == 1 && path[0].key == "metadata" && key == "managedFields") return TransformDecision::Drop();
    return TransformDecision::Keep();
  }
};

class InformerTest : public testing::WireTest {
 protected:
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // What kind of failure each error was.
  std::vector<FailureKind> ErrorKinds() {
    std::lock_guard lock(mu_);
    return error_kinds_;
  }
  // When each error came.
  std::vector<Clock::time_point> ErrorTimes() {
    std::lock_guard lock(mu_);
    return error_times_;
  }
  void ClearErrors() {
    std::lock_guard lock(mu_);
    errors_.clear();
    error_kinds_.clear();
    error_times_.clear();
  }
  std::function<void(const base::Error&)> ErrorHook() {
    return [this](const base::Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e.Message());
      error_kinds_.push_back(KindOf(e));
      error_times_.push_back(Clock::now());
      if (IsGone(e)) ++gone_;
    };
  }
  int Gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }
  // Starts `inf` keeping the last value of its objects in `seen`, its watch errors recorded afresh.
  void StartWatchingValues(Informer& inf, std::atomic<int>& seen);
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<FailureKind> error_kinds_;
  std::vector<Clock::time_point> error_times_;
  int gone_ = 0;
};

// Handlers that keep the value ("data.v", a number) of the last object added or updated.
EventHandlers LastValue(std::atomic<int>& seen) {
  auto note = [&seen](const ObjectPtr& o) { seen = std::atoi(std::string(o->Root()["data"]["v"].String()).c_str()); };
  return {note, [note](const ObjectPtr&, const ObjectPtr& o) { note(o); }, nullptr};
}

void InformerTest::StartWatchingValues(Informer& inf, std::atomic<int>& seen) {
  inf.AddEventHandler(LastValue(seen));
  ClearErrors();
  inf.SetWatchErrorHandler(ErrorHook());
  inf.Start();
}

INSTANTIATE_TEST_SUITE_P(Wires, InformerTest, ::testing::Values(testing::Wire::kHttp2, testing::Wire::kHttp1),
                         testing::WireName);

TEST_P(InformerTest, ListsThenWatchesWithTransformAndIndex) {
  for (const auto& [ns, name] : std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"a", "y"}, {"b", "z"}}) {
    ASSERT_TRUE(server_->Put(ConfigMap(ns, name)).has_value());
  }
  auto client = NewTestClient();
  RedactData redact;
  InformerOptions opts = FastRetry();
  opts.transform = &redact;
  Informer inf(client->Resource(kConfigMaps), opts);
  Recorder rec;
  inf.AddEventHandler(rec.Handlers());
  EXPECT_FALSE(inf.HasSynced());
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced(); }));
  EXPECT_THAT(rec.Events(), UnorderedElementsAre("add a/x 1", "add a/y 1", "add b/z 1"));
  EXPECT_EQ(inf.GetStore().ByNamespace("a").size(), 2u);
  EXPECT_EQ(inf.GetStore().ByNamespace("c").size(), 0u);

  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"s","namespace":"c"},"data":{"secret":"hunter2","v":"1"}})").has_value());
  ASSERT_TRUE(server_->Put(ConfigMap("a", "x", "2")).has_value());
  ASSERT_TRUE(server_->Remove("configmaps", "b", "z"));
  ASSERT_TRUE(WaitFor([&] { return rec.Size() == 6; }));
  auto events = rec.Events();
  EXPECT_THAT(std::vector<std::string>(events.begin() + 3, events.end()),
              ElementsAre("add c/s 1", "update a/x 1->2", "delete b/z 1"));
  ObjectPtr s = inf.GetStore().Get("c/s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Root()["data"]["secret"].String(), "redacted");
  EXPECT_TRUE(s->Root()["metadata"]["managedFields"].IsMissing());
  EXPECT_EQ(inf.GetStore().ByNamespace("b").size(), 0u);
  EXPECT_TRUE(WaitFor([&] { return inf.LastResourceVersion() == std::to_string(server_->ResourceVersion()); }));

  // A handler added late first sees the cached objects.
  Recorder late;
  inf.AddEventHandler(late.Handlers());
  EXPECT_EQ(late.Size(), 3u);
  inf.Stop();
  EXPECT_TRUE(WaitFor([&] { return server_->OpenWatches() == 0; }));
}

TEST_P(InformerTest, ResumesAfterDroppedWatchAndRelistsAfterGone) {
  for (const char* n : {"keep", "change", "drop"}) ASSERT_TRUE(server_->Put(ConfigMap("ns", n)).has_value());
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "ns"), FastRetry());
  Recorder rec;
  inf.AddEventHandler(rec.Handlers());
  inf.SetWatchErrorHandler(ErrorHook());
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));
  rec.Clear();

  struct Case {
    std::string name;
    bool expire;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // The watch resumes from its last resource version: the server replays what it missed.
      {"resume", false, {"update ns/change 1->2", "delete ns/drop 1", "add ns/new 1"}},
      // The version expired: the informer lists again and derives the events from the difference.
      {"relist", true, {"update ns/change 2->3", "delete ns/new 1 tombstone", "add ns/newer 1"}},
  };
  for (const auto& tc : cases) {
    // Keep the informer out while the cluster changes: its requests fail until the fault is gone.
    server_->AddFault({"/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "etcd down", -1});
    server_->DropWatches();
    size_t errors_before = Errors().size();
    ASSERT_TRUE(WaitFor([&] { return Errors().size() >= errors_before + 2; })) << tc.name;
    if (!tc.expire) {
      ASSERT_TRUE(server_->Put(ConfigMap("ns", "change", "2")).has_value());
      ASSERT_TRUE(server_->Remove("configmaps", "ns", "drop"));
      ASSERT_TRUE(server_->Put(ConfigMap("ns", "new")).has_value());
    } else {
      ASSERT_TRUE(server_->Put(ConfigMap("ns", "change", "3")).has_value());
      ASSERT_TRUE(server_->Remove("configmaps", "ns", "new"));
      ASSERT_TRUE(server_->Put(ConfigMap("ns", "newer")).has_value());
      server_->ExpireResourceVersions();
    }
    int gone_before = Gone();
    server_->ClearFaults();
    ASSERT_TRUE(WaitFor([&] { return rec.Size() >= tc.want.size() && server_->OpenWatches() == 1; })) << tc.name;
    EXPECT_THAT(rec.Events(), UnorderedElementsAre(tc.want[0], tc.want[1], tc.want[2])) << tc.name;
    EXPECT_EQ(Gone() > gone_before, tc.expire) << tc.name;
    rec.Clear();
  }
  EXPECT_THAT(inf.GetStore().Keys(), ElementsAre("ns/change", "ns/keep", "ns/newer"));
  // Nothing more arrives: every change was seen exactly once.
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "last")).has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Size() == 1; }));
  EXPECT_THAT(rec.Events(), ElementsAre("add ns/last 1"));
}

// The listed hook tells the end of each list that was stored, after the events it brought: the
// first one also when it found nothing (no event would tell it), and each list after a 410. A list
// that fails is no list: the error handler hears of it, the hook does not.
TEST_P(InformerTest, TheEndOfEachStoredListIsToldAfterItsEvents) {
  server_->AddFault({"/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "etcd down", 2, "limit="});
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "ns"), FastRetry());
  Recorder rec;
  inf.AddEventHandler(rec.Handlers());
  inf.SetWatchErrorHandler([&](const base::Error& e) { rec.Add(IsGone(e) ? "gone" : "error " + e.Message()); });
  inf.SetListedHandler([&] { rec.Add(inf.HasSynced() ? "listed" : "listed before it synced"); });
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));
  EXPECT_THAT(rec.Events(), ElementsAre(HasSubstr("etcd down"), HasSubstr("etcd down"), "listed"));

  // A change missed while the watch was out comes with the list after the 410, ahead of its end.
  rec.Clear();
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "a")).has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Size() == 1; }));
  server_->AddFault({"/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "etcd down", -1});
  server_->DropWatches();
  ASSERT_TRUE(WaitFor([&] { return rec.Size() >= 2; }));
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "b")).has_value());
  server_->ExpireResourceVersions();
  server_->ClearFaults();
  ASSERT_TRUE(WaitFor([&] { return inf.GetStore().Size() == 2 && server_->OpenWatches() == 1; }));
  std::vector<std::string> told = rec.Events();
  std::erase_if(told, [](const std::string& e) { return e == "gone" || e.starts_with("error "); });
  EXPECT_THAT(told, ElementsAre("add ns/a 1", "add ns/b 1", "listed"));
}

TEST_P(InformerTest, ListsWithoutPagingWhenTheContinueTokenExpires) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server_->Put(ConfigMap("ns", "cm-" + std::to_string(i))).has_value());
  server_->AddFault({"/configmaps", "GET", fakeapi::FaultAction::kStatus, 410, "continue token expired", 1, "continue="});
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps), FastRetry());  // pages of 2
  inf.SetWatchErrorHandler(ErrorHook());
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));
  EXPECT_EQ(inf.GetStore().Size(), 5u);
  EXPECT_TRUE(Errors().empty()) << "the fallback list is not a failure";
  EXPECT_EQ(server_->RequestCount("GET /api/v1/configmaps"), 4)
      << "a first page, the expired second, one full list, then the watch";
}

TEST_P(InformerTest, HandlersSeeEveryChangeOnceThroughDropsAndExpiry) {
  // A model rebuilt from the handler calls alone must match the server after a churn of writes
  // with the watch dropped, and its versions expired, along the way.
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "churn"), FastRetry());
  inf.SetWatchErrorHandler(ErrorHook());
  std::mutex mu;
  std::map<std::string, std::string> model;  // key -> resourceVersion
  std::vector<std::string> violations;
  auto rv = [](const ObjectPtr& o) { return std::string(o->Root()["metadata"]["resourceVersion"].String()); };
  inf.AddEventHandler({
      [&](const ObjectPtr& o) {
        std::lock_guard lock(mu);
        if (!model.emplace(KeyOf(*o), rv(o)).second) violations.push_back("add of known " + KeyOf(*o));
      },
      [&](const ObjectPtr& old_obj, const ObjectPtr& o) {
        std::lock_guard lock(mu);
        auto it = model.find(KeyOf(*o));
        if (it == model.end() || it->second != rv(old_obj)) {
          violations.push_back("update out of order " + KeyOf(*o));
        } else if (rv(old_obj) == rv(o)) {
          violations.push_back("update without change " + KeyOf(*o));
        } else {
          it->second = rv(o);
        }
      },
      [&](const DeletedObject& d) {
        std::lock_guard lock(mu);
        if (model.erase(d.key) != 1) violations.push_back("delete of unknown " + d.key);
      },
  });
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string name = "cm-" + std::to_string(rng() % 20);
    if (rng() % 4 == 0) {
      server_->Remove("configmaps", "churn", name);
    } else {
      ASSERT_TRUE(server_->Put(ConfigMap("churn", name, std::to_string(i))).has_value());
    }
    if (i % 50 == 25) server_->DropWatches();
    if (i % 100 == 75) {
      server_->ExpireResourceVersions();
      server_->DropWatches();
    }
  }
  auto want = [&] {
    std::map<std::string, std::string> out;
    auto list = client->Resource(kConfigMaps, "churn").List({}, {});
    for (const auto& o : list->items) out[KeyOf(*o)] = rv(o);
    return out;
  };
  std::map<std::string, std::string> expected = want();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return model == expected;
  })) << "the informer is at resource version " << inf.LastResourceVersion() << ", the server at "
      << server_->ResourceVersion() << "; watches open: " << server_->OpenWatches() << "; errors: "
      << ::testing::PrintToString(Errors());
  std::lock_guard lock(mu);
  EXPECT_TRUE(violations.empty()) << violations.front();
  EXPECT_EQ(inf.GetStore().Size(), expected.size());
}

TEST_P(InformerTest, FactorySyncsMetadataOnlyInformersAndStopsEach) {
  server_->GeneratePods(20);
  auto client = NewTestClient();
  InformerFactory factory(client, FastRetry());
  auto pods = factory.For({"", "v1", "pods"}, true);
  auto nodes = factory.For({"", "v1", "nodes"});
  EXPECT_EQ(factory.For({"", "v1", "pods"}, true), pods) << "one informer per type and form";
  server_->AddFault({"/secrets", "GET", fakeapi::FaultAction::kStatus, 403, "secrets is forbidden", -1});
  auto secrets = factory.For({"", "v1", "secrets"});
  secrets->SetWatchErrorHandler(ErrorHook());
  factory.Start();
  ASSERT_TRUE(WaitFor([&] { return pods->HasSynced() && nodes->HasSynced() && !Errors().empty(); }));
  EXPECT_FALSE(factory.WaitForCacheSync(Context{}.WithTimeout(std::chrono::milliseconds(50))))
      << "a forbidden list never syncs";
  EXPECT_FALSE(secrets->HasSynced());
  EXPECT_EQ(Errors()[0], "secrets is forbidden");
  EXPECT_EQ(pods->GetStore().Size(), 20u);
  ObjectPtr any = pods->GetStore().List().front();
  EXPECT_EQ(any->Root()["kind"].String(), "PartialObjectMetadata");
  EXPECT_TRUE(any->Root()["spec"].IsMissing());
  EXPECT_EQ(pods->GetStore().ByNamespace("ns-01").size(), 10u);

  secrets->Stop();
  server_->ClearFaults();
  EXPECT_TRUE(factory.WaitForCacheSync(Context{}.WithTimeout(std::chrono::milliseconds(50))) == false)
      << "a stopped informer stays unsynced";
  nodes->Stop();
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"late"}})").has_value());
  EXPECT_TRUE(server_->Remove("pods", "ns-01", std::string(pods->GetStore().ByNamespace("ns-01")[0]->Root()["metadata"]["name"].String())));
  ASSERT_TRUE(WaitFor([&] { return pods->GetStore().Size() == 19; })) << "the pods informer still runs";
  EXPECT_EQ(nodes->GetStore().Get("late"), nullptr) << "the stopped nodes informer does not";
  factory.Shutdown();
}


// The API server stops and starts again on the same address over a new store: its resource
// versions count from its start again, below the informer's (a watch from there is "too large")
// or above it (a watch from there predates the server's history: 410). Either way the informer
// lists again and its store becomes the new server's content, with the events that say so; an
// object whose version and uid the new server happens to repeat is still handed on as changed,
// since a list whose version went back says nothing by equal versions.
TEST_P(InformerTest, ConvergesOnAServerThatStartedOverWithOtherContent) {
  struct Case {
    std::string name;
    long long first_resource_version;  // of the new server
    bool too_large;                    // the watch's error: too large (else 410)
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"versions start below the informer's", 1, true,
       {"update ns/same 1->new", "delete ns/gone 1 tombstone", "delete ns/also-gone 1 tombstone", "add ns/fresh 1"}},
      {"versions start above the informer's", 100000, false,
       {"update ns/same 1->new", "delete ns/gone 1 tombstone", "delete ns/also-gone 1 tombstone", "add ns/fresh 1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first life: three objects, then churn that takes the versions well past the new start.
    for (const char* n : {"same", "gone", "also-gone"}) ASSERT_TRUE(server_->Put(ConfigMap("ns", n)).has_value());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(server_->Put(ConfigMap("other", "churn", std::to_string(i))).has_value());
    }
    auto client = NewTestClient();
    Informer inf(client->Resource(kConfigMaps, "ns"), FastRetry());
    Recorder rec;
    inf.AddEventHandler(rec.Handlers());
    std::mutex mu;
    std::vector<base::Error> errors;
    inf.SetWatchErrorHandler([&](const base::Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e);
    });
    inf.Start();
    ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));
    rec.Clear();

    // The second life, on the same port with the same authority: "same" comes back first, with
    // the version and uid it had before, and other content.
    fakeapi::Options opts = ServerOptions();
    opts.port = server_->Port();
    opts.ca_cert_pem = server_->CaPem();
    opts.ca_key_pem = server_->CaKeyPem();
    opts.first_resource_version = tc.first_resource_version;
    // In the store before the first connection: the informer's relist sees them.
    opts.yaml = ConfigMap("ns", "same", "new") + "\n---\n" + ConfigMap("ns", "fresh");
    server_->Stop();
    auto next = fakeapi::Server::Start(opts);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    server_ = std::move(*next);

    ASSERT_TRUE(WaitFor([&] { return rec.Size() >= tc.want.size() && server_->OpenWatches() == 1; }))
        << ::testing::PrintToString(rec.Events());
    EXPECT_THAT(rec.Events(), UnorderedElementsAre(tc.want[0], tc.want[1], tc.want[2], tc.want[3]));
    EXPECT_THAT(inf.GetStore().Keys(), ElementsAre("ns/fresh", "ns/same"));
    EXPECT_EQ(inf.GetStore().Get("ns/same")->Root()["data"]["v"].String(), "new");
    {
      std::lock_guard lock(mu);
      bool saw = false;
      for (const auto& e : errors) saw = saw || (tc.too_large ? IsResourceVersionTooLarge(e) : IsGone(e));
      EXPECT_TRUE(saw) << ::testing::PrintToString(errors.empty() ? std::string() : errors.back().Message());
    }
    // Changes on the new server arrive as usual afterwards.
    ASSERT_TRUE(server_->Put(ConfigMap("ns", "later")).has_value());
    ASSERT_TRUE(WaitFor([&] { return inf.GetStore().Get("ns/later") != nullptr; }));
    inf.Stop();
    // The next case starts from a server of its own.
    server_->Stop();
    auto fresh = fakeapi::Server::Start(ServerOptions());
    ASSERT_TRUE(fresh.has_value());
    server_ = std::move(*fresh);
  }
}

// A server that gives no answer for a while (stopped, then started again with other content) is
// probed while the informer waits out its back-off, and its first answer ends the wait: the store
// becomes the new server's content though the back-off here would last an hour. A server that
// answers with an error does not cut the back-off short.
TEST_P(InformerTest, AServerBackFromAnOutageEndsTheBackOffAtOnce) {
  InformerOptions opts;
  opts.backoff_initial = std::chrono::hours(1);
  opts.backoff_max = std::chrono::hours(1);
  opts.probe_interval = std::chrono::milliseconds(20);
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "old")).has_value());
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "ns"), opts);
  std::atomic<int> errors{0};
  inf.SetWatchErrorHandler([&](const base::Error&) { ++errors; });
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));

  fakeapi::Options next_opts = ServerOptions();
  next_opts.port = server_->Port();
  next_opts.ca_cert_pem = server_->CaPem();
  next_opts.ca_key_pem = server_->CaKeyPem();
  next_opts.yaml = ConfigMap("ns", "new");
  next_opts.first_resource_version = 1000;  // the old versions predate it: 410, then a list
  server_->Stop();
  ASSERT_TRUE(WaitFor([&] { return errors > 0 && client->reachability().Silent(); }))
      << "the informer's probes find the server silent";
  auto next = fakeapi::Server::Start(next_opts);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  server_ = std::move(*next);
  ASSERT_TRUE(WaitFor([&] {
    auto keys = inf.GetStore().Keys();
    return keys == std::vector<std::string>{"ns/new"} && server_->OpenWatches() == 1;
  })) << ::testing::PrintToString(inf.GetStore().Keys());
  EXPECT_EQ(client->reachability().Returns(), 1u);

  // An answer that is an error is not silence: the hour's back-off stands.
  server_->AddFault({"/api/v1/namespaces/ns/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "on fire"});
  const int before = errors;
  server_->DropWatches();
  ASSERT_TRUE(WaitFor([&] { return errors > before; }));
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "unseen")).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(inf.GetStore().Get("ns/unseen"), nullptr);
  EXPECT_FALSE(client->reachability().Silent());
  inf.Stop();
}

// What the server answers at a resource version it has not reached, or from before its start, as
// a real API server does; and how the client reads the answers.
TEST_P(InformerTest, ServerAnswersVersionsAheadOfItAndFromBeforeItsStart) {
  fakeapi::Options opts = ServerOptions();
  opts.first_resource_version = 500;
  server_->Stop();
  auto s = fakeapi::Server::Start(opts);
  ASSERT_TRUE(s.has_value());
  server_ = std::move(*s);
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "a")).has_value());  // version 501
  auto client = NewTestClient();
  auto rc = client->Resource(kConfigMaps, "ns");

  struct Case {
    std::string name;
    std::string rv;
    bool too_large, gone;
    std::string message;
  };
  for (const Case& tc : {
           Case{"ahead", "9000", true, false, "Too large resource version: 9000, current: 501"},
           Case{"before the start", "12", false, true, "too old resource version: 12 (501)"},
           Case{"the present", "501", false, false, ""},
       }) {
    SCOPED_TRACE(tc.name);
    ListOptions lo;
    lo.resource_version = tc.rv;
    lo.timeout_seconds = 1;
    auto w = rc.Watch(Context{}.WithTimeout(std::chrono::seconds(20)), lo);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    auto ev = (*w)->Next();
    if (tc.message.empty()) {
      EXPECT_TRUE(ev.has_value()) << "a watch from the present ends quietly at its time-out";
      continue;
    }
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().Message(), tc.message);
    EXPECT_EQ(IsResourceVersionTooLarge(ev.error()), tc.too_large);
    EXPECT_EQ(IsTimeout(ev.error()), tc.too_large);
    EXPECT_EQ(IsGone(ev.error()), tc.gone);
  }
  // A list at least as new as a version the server has not reached: 504 with the same cause (the
  // call is too short to wait out the server's Retry-After).
  ListOptions ahead;
  ahead.resource_version = "9000";
  std::optional<base::Error> answered;  // the server's answer, not the call's own deadline
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !answered && std::chrono::steady_clock::now() < until;) {
    auto listed = rc.List(Context{}.WithTimeout(std::chrono::milliseconds(900)), ahead);
    ASSERT_FALSE(listed.has_value());
    if (StatusCode(listed.error()) != 0) answered = listed.error();
  }
  ASSERT_TRUE(answered.has_value());
  const base::Error& err = *answered;
  EXPECT_EQ(StatusCode(err), 504);
  EXPECT_EQ(err.Message(), "Too large resource version: 9000, current: 501");
  EXPECT_TRUE(IsResourceVersionTooLarge(err));
  EXPECT_TRUE(IsResourceVersionTooLarge(base::Wrap("listing", err))) << "seen through wrapping";
  // Servers from before the cause existed said it in the message only.
  EXPECT_TRUE(IsResourceVersionTooLarge(
      ErrorFromResponse(504, R"({"kind":"Status","status":"Failure","message":"Too large resource version: 5, current: 3","reason":"Timeout","code":504})", "application/json")));
  EXPECT_FALSE(IsResourceVersionTooLarge(
      ErrorFromResponse(504, R"({"kind":"Status","status":"Failure","message":"request timed out","reason":"Timeout","code":504})", "application/json")));
}

// A watch that ends after running normally (cut by a proxy or load balancer that bounds the life
// of a request, or ended by the server's own time-out) is started again at once from where it
// stopped: every change made while watches keep ending reaches the handlers, each before the next
// is made, and no end is reported as a failure. The back-off here is an hour, so an end taken for a
// failure would hold every later change back that long.
TEST_P(InformerTest, ChangesArriveAcrossWatchesThatKeepEnding) {
  struct Case {
    std::string ns;
    bool clean;  // the server ends each watch (else a proxy cuts it)
  };
  for (const Case& tc : {Case{"cut", false}, Case{"ended", true}}) {
    SCOPED_TRACE(tc.ns);
    server_->SetWatchLifetime(std::chrono::seconds(1), tc.clean);
    const std::string path = "GET /api/v1/namespaces/" + tc.ns + "/configmaps";  // its lists and watches
    ASSERT_TRUE(server_->Put(ConfigMap(tc.ns, "cm", "0")).has_value());
    InformerOptions opts;
    opts.backoff_initial = opts.backoff_max = opts.relist_pause = std::chrono::hours(1);
    auto client = NewTestClient();
    Informer inf(client->Resource(kConfigMaps, tc.ns), opts);
    std::atomic<int> seen{-1};
    StartWatchingValues(inf, seen);
    ASSERT_TRUE(WaitFor([&] { return seen == 0; }));
    // Changes every quarter of a second, at every point of a watch's life and between two watches,
    // for four seconds and across four ends at least.
    const int requests = server_->RequestCount(path);
    const auto until = Clock::now() + std::chrono::seconds(4);
    for (int i = 1; Clock::now() < until || server_->RequestCount(path) < requests + 4; ++i) {
      ASSERT_TRUE(server_->Put(ConfigMap(tc.ns, "cm", std::to_string(i))).has_value());
      ASSERT_TRUE(WaitFor([&] { return seen == i; }))
          << "change " << i << " never arrived; requests since the first watch: "
          << server_->RequestCount(path) - requests << "; errors: " << ::testing::PrintToString(Errors());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(Errors().empty()) << Errors().front();
    inf.Stop();
  }
  server_->SetWatchLifetime(std::chrono::milliseconds(0));
}

// A watch whose answer came and then nothing more (a proxy passes its head and holds the rest) is
// ended once it outlives the time it asked for by the margin, reported once as such, and started
// again from where it was: the change made meanwhile arrives over the next watch.
TEST_P(InformerTest, AWatchHeldSilentPastItsTimeIsStartedAgain) {
  struct Case {
    std::string ns;
    int held;  // how many watches the server answers and then holds silent; -1 for every one
  };
  for (const Case& c : std::vector<Case>{{"held-once", 1}, {"held-always", -1}}) {
    SCOPED_TRACE(c.ns);
    ASSERT_TRUE(server_->Put(ConfigMap(c.ns, "cm", "0")).has_value());
    server_->AddFault({"/namespaces/" + c.ns + "/configmaps", "GET", fakeapi::FaultAction::kSilentStream, 200, "",
                       c.held, "watch=true"});
    InformerOptions opts = FastRetry();
    opts.watch_timeout = std::chrono::seconds(1);
    opts.watch_overdue = std::chrono::milliseconds(300);
    auto client = NewTestClient();
    Informer inf(client->Resource(kConfigMaps, c.ns), opts);
    std::atomic<int> seen{-1};
    StartWatchingValues(inf, seen);
    ASSERT_TRUE(WaitFor([&] { return seen == 0 && server_->OpenWatches() == 1; }));
    ASSERT_TRUE(server_->Put(ConfigMap(c.ns, "cm", "1")).has_value());
    // A watch held past its time is followed by a list, which brings the change even when every
    // watch is held.
    ASSERT_TRUE(WaitFor([&] { return seen == 1; })) << "the held watch was never left";
    inf.Stop();
    const auto errors = Errors();
    ASSERT_GE(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::MatchesRegex("watch /api/v1/namespaces/" + c.ns +
                                                   "/configmaps: no end .* after the 1s it asked for \\(last "
                                                   "resource version [0-9]+\\); ended, listing again"));
    if (c.held == 1) {
      EXPECT_THAT(ErrorKinds(), ElementsAre(FailureKind::kOverdueWatch));
    }
    server_->ClearFaults();
    ClearErrors();
  }
}

// A watch that waits before it reaches the server (here a 429 whose Retry-After outlasts the time the
// watch asks for and its margin together) is not held silent: its time runs from the answer's head.
// It runs until the server ends it and is followed by another watch, with no error and no list.
TEST_P(InformerTest, AWatchDelayedBeforeItsAnswerIsNotTakenForHeldSilent) {
  const std::string path = "/api/v1/namespaces/delayed/configmaps";
  ASSERT_TRUE(server_->Put(ConfigMap("delayed", "cm", "0")).has_value());
  fakeapi::Fault busy{path, "GET", fakeapi::FaultAction::kStatus, 429, "too many requests, please try again later", 1,
                      "watch=true"};
  busy.retry_after = "3";
  server_->AddFault(busy);
  InformerOptions opts = FastRetry();
  opts.watch_timeout = std::chrono::seconds(2);
  opts.watch_overdue = std::chrono::milliseconds(500);
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "delayed"), opts);
  std::atomic<int> seen{-1};
  StartWatchingValues(inf, seen);
  // The requests that passed the fault: lists, and watches (the one sent again after the 429 first).
  auto count = [&](bool watches) {
    int n = 0;
    for (const auto& r : server_->Requests()) {
      if (r.path == path && (r.query.find("watch=true") != std::string::npos) == watches) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count(true) >= 1; }));
  ASSERT_TRUE(server_->Put(ConfigMap("delayed", "cm", "1")).has_value());
  ASSERT_TRUE(WaitFor([&] { return seen == 1; }));
  // The delayed watch ran out the time it asked for, and the next one began.
  ASSERT_TRUE(WaitFor([&] { return count(true) >= 2; }));
  inf.Stop();
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
  EXPECT_EQ(count(false), 1) << "lists; errors: " << ::testing::PrintToString(Errors());
  server_->ClearFaults();
}

// A watch the server refuses while it lets the list through (a role that may list but not watch):
// each try lists again, so the cache follows the server, a change made meanwhile included; a watch
// that fails otherwise (500) is tried again from where it stopped, without a list. Either way the
// change arrives, and the watch runs once the server lets it through.
TEST_P(InformerTest, ARefusedWatchListsAgainAtEachTry) {
  struct Case {
    std::string ns;
    int code;
    bool lists_again;
  };
  const std::vector<Case> cases = {
      {"forbidden", 403, true}, {"unauthorized", 401, true}, {"notfound", 404, true}, {"failing", 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    const std::string path = "/api/v1/namespaces/" + c.ns + "/configmaps";
    ASSERT_TRUE(server_->Put(ConfigMap(c.ns, "cm", "0")).has_value());
    auto client = NewTestClient();
    Informer inf(client->Resource(kConfigMaps, c.ns), FastRetry());
    std::atomic<int> seen{-1};
    StartWatchingValues(inf, seen);
    ASSERT_TRUE(WaitFor([&] { return seen == 0 && server_->OpenWatches() == 1; }));
    const auto lists = [&] {
      int n = 0;
      for (const auto& r : server_->Requests()) {
        if (r.path == path && r.query.find("watch=true") == std::string::npos) ++n;
      }
      return n;
    };
    ASSERT_EQ(lists(), 1);
    server_->AddFault({path, "GET", fakeapi::FaultAction::kStatus, c.code, "not now", -1, "watch=true"});
    server_->DropWatches();
    ASSERT_TRUE(server_->Put(ConfigMap(c.ns, "cm", "1")).has_value());
    if (c.lists_again) {
      EXPECT_TRUE(WaitFor([&] { return seen == 1 && lists() >= 3; })) << lists() << " lists";
    } else {
      ASSERT_TRUE(WaitFor([&] { return Errors().size() >= 3; }));
      EXPECT_EQ(lists(), 1);
    }
    server_->ClearFaults();
    EXPECT_TRUE(WaitFor([&] { return seen == 1 && server_->OpenWatches() == 1; }));
    inf.Stop();
    EXPECT_THAT(Errors(), ::testing::Contains(HasSubstr("not now")));
  }
}

// A list page whose bytes come slowly (a kilobyte every 100 ms) reports its headway while they keep
// arriving, at least once in every kPageHeadway that brought some, not only once it is read in.
TEST_P(InformerTest, APageWhoseBytesKeepArrivingReportsHeadway) {
  const std::string big(600, 'x');
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(server_->Put(ConfigMap("slow", "cm-" + std::to_string(i), big)).has_value());
  }
  fakeapi::Fault slow{"/api/v1/namespaces/slow/configmaps", "GET", fakeapi::FaultAction::kTrickle, 200, "", 1,
                      "limit="};
  slow.trickle_bytes = 1024;
  slow.trickle_every = std::chrono::milliseconds(100);
  server_->AddFault(slow);
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "slow"), FastRetry(/*page_size=*/500));
  std::atomic<int> progress{0};
  inf.SetProgressHandler([&] { ++progress; });
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced(); }));
  inf.Stop();
  EXPECT_EQ(inf.GetStore().Size(), 60u);
  // Some 40 KB at 10 KB a second: reports on the way, and the page's own.
  EXPECT_GE(progress.load(), 3);
}

// A server that takes a watch and never answers it (its head never comes), then a probe of it too:
// each ends after the answer time-out as a failure without an answer, so the informer keeps probing
// and trying rather than waiting for good; once the server answers, the change arrives.
TEST_P(InformerTest, AWatchTheServerNeverAnswersEndsAfterTheBound) {
  const std::string path = "/api/v1/namespaces/hung/configmaps";
  ASSERT_TRUE(server_->Put(ConfigMap("hung", "cm", "0")).has_value());
  InformerOptions opts = FastRetry();
  opts.answer_timeout = std::chrono::milliseconds(300);
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "hung"), opts);
  std::atomic<int> seen{-1};
  StartWatchingValues(inf, seen);
  ASSERT_TRUE(WaitFor([&] { return seen == 0 && server_->OpenWatches() == 1; }));
  server_->AddFault({path, "GET", fakeapi::FaultAction::kHang, 0, "", -1, "watch=true"});
  server_->AddFault({"/version", "GET", fakeapi::FaultAction::kHang, 0, ""});
  server_->DropWatches();
  ASSERT_TRUE(WaitFor([&] {
    const auto kinds = ErrorKinds();
    return std::count(kinds.begin(), kinds.end(), FailureKind::kUnanswered) >= 2;
  })) << ::testing::PrintToString(Errors());
  ASSERT_TRUE(server_->Put(ConfigMap("hung", "cm", "1")).has_value());
  server_->ClearFaults();
  EXPECT_TRUE(WaitFor([&] { return seen == 1; }));
  inf.Stop();
}

// Every watch asks the server for at most five minutes, and not all for the same time.
TEST_P(InformerTest, WatchesAskForAtMostFiveMinutes) {
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "asked"), FastRetry());
  std::atomic<int> seen{-1};
  StartWatchingValues(inf, seen);
  std::set<long> asked;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(WaitFor([&] { return server_->OpenWatches() == 1; }));
    server_->DropWatches();
    ASSERT_TRUE(WaitFor([&] { return server_->OpenWatches() == 0; }));
  }
  inf.Stop();
  for (const auto& r : server_->Requests()) {
    if (r.path != "/api/v1/namespaces/asked/configmaps" || r.query.find("watch=true") == std::string::npos) continue;
    auto at = r.query.find("timeoutSeconds=");
    ASSERT_NE(at, std::string::npos) << r.query;
    asked.insert(std::atol(r.query.c_str() + at + 15));
  }
  ASSERT_GE(asked.size(), 2u) << "every watch asked for the same time";
  EXPECT_GE(*asked.begin(), 150);
  EXPECT_LE(*asked.rbegin(), 300);
}

// Failures wait longer each time however the server fails: refusing every request, accepting
// watches and cutting them at once, or ending them at once with nothing in them (which would
// otherwise be asked again and again without a pause). Each failure is reported, with its cause and
// its kind: a watch that was answered is not one the server left unanswered.
TEST_P(InformerTest, FailuresBackOffLongerEachTime) {
  struct Case {
    std::string ns;
    std::function<void()> fail;  // makes the server fail every request of the informer
    std::string error;           // what each failure's error says
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {"refused",
       [&] {
         server_->AddFault({"/namespaces/refused/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "etcd down"});
       },
       "etcd down", FailureKind::kStatus},
      // HTTP/2 resets the stream, HTTP/1.1 ends the connection before the chunked end; a tenth of a
      // second after the answer's head, so that the head is in (a cut before it is no answer).
      {"cut", [&] { server_->SetWatchLifetime(std::chrono::milliseconds(100)); },
       Http2() ? "INTERNAL_ERROR; received from peer" : "unexpected EOF", FailureKind::kWatchCut},
      {"ended", [&] { server_->SetWatchLifetime(std::chrono::milliseconds(1), true); },
       "very short watch: /api/v1/namespaces/ended/configmaps: Unexpected watch close - watch lasted less than a "
       "second and no items received",
       FailureKind::kWatchCut},
  };
  constexpr auto kInitial = std::chrono::milliseconds(50);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.ns);
    ASSERT_TRUE(server_->Put(ConfigMap(tc.ns, "cm", "0")).has_value());
    tc.fail();
    InformerOptions opts;
    opts.backoff_initial = kInitial;
    opts.backoff_max = opts.relist_pause = std::chrono::hours(1);
    auto client = NewTestClient();
    Informer inf(client->Resource(kConfigMaps, tc.ns), opts);
    ClearErrors();
    inf.SetWatchErrorHandler(ErrorHook());
    inf.Start();
    ASSERT_TRUE(WaitFor([&] { return Errors().size() >= 5; })) << ::testing::PrintToString(Errors());
    inf.Stop();
    // A sleep never ends early, so the gaps between failures are at least the waits.
    auto times = ErrorTimes();
    for (size_t k = 1; k < 5; ++k) {
      EXPECT_GE(times[k] - times[k - 1], kInitial * (1 << (k - 1))) << "the wait after failure " << k;
    }
    for (const auto& e : Errors()) EXPECT_THAT(e, ::testing::HasSubstr(tc.error));
    for (FailureKind k : ErrorKinds()) EXPECT_EQ(k, tc.kind);
    server_->ClearFaults();
    server_->SetWatchLifetime(std::chrono::milliseconds(0));
  }
}

// The back-off starts over once a watch runs normally: after a streak of failures that took the
// wait to 3.2 s, the informer is back, its watch is cut, and the next watch request fails once; the
// retry comes after the first, short wait, not after the streak's next (6.4 s).
TEST_P(InformerTest, TheBackOffStartsOverAfterAWatchThatRanNormally) {
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "cm", "0")).has_value());
  InformerOptions opts;
  opts.backoff_initial = std::chrono::milliseconds(100);
  opts.backoff_max = opts.relist_pause = std::chrono::hours(1);
  auto client = NewTestClient();
  Informer inf(client->Resource(kConfigMaps, "ns"), opts);
  std::atomic<int> seen{-1};
  StartWatchingValues(inf, seen);
  ASSERT_TRUE(WaitFor([&] { return seen == 0 && server_->OpenWatches() == 1; }));

  // Six failed watches in a row: the waits after them are 0.1, 0.2, 0.4, 0.8, 1.6 and 3.2 s.
  const fakeapi::Fault refuse{"/namespaces/ns/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "etcd down",
                              -1, "watch=true"};
  server_->AddFault(refuse);
  server_->DropWatches();
  ASSERT_TRUE(WaitFor([&] { return Errors().size() >= 6; }));
  server_->ClearFaults();
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "cm", "1")).has_value());
  ASSERT_TRUE(WaitFor([&] { return seen == 1; }));

  fakeapi::Fault once = refuse;
  once.times = 1;
  server_->AddFault(once);
  const size_t errors = Errors().size();
  const auto cut = Clock::now();
  server_->DropWatches();
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "cm", "2")).has_value());
  ASSERT_TRUE(WaitFor([&] { return seen == 2; }));
  const auto took = Clock::now() - cut;
  EXPECT_EQ(Errors().size(), errors + 1) << "the refused watch is the one failure: "
                                         << ::testing::PrintToString(Errors());
  EXPECT_LT(took, std::chrono::milliseconds(3200)) << "the back-off did not start over";
  inf.Stop();
}

// A server that keeps answering the watch with 410 or "too large" gets one list after another, but
// not back to back: the pauses between them grow (a jittered 50 ms doubling here), as the
// reference client's do. Once the watch works the informer follows changes again.
TEST_P(InformerTest, ListsTheServerKeepsCallingForArePaused) {
  struct Case {
    std::string ns;
    int code;
    std::string message;
  };
  for (const Case& tc : {Case{"gone", 410, "too old resource version: 5 (6)"},
                         Case{"ahead", 504, "Too large resource version: 900, current: 5"}}) {
    SCOPED_TRACE(tc.ns);
    ASSERT_TRUE(server_->Put(ConfigMap(tc.ns, "cm", "0")).has_value());
    server_->AddFault({"/namespaces/" + tc.ns + "/configmaps", "GET", fakeapi::FaultAction::kStatus, tc.code,
                       tc.message, -1, "watch=true"});
    InformerOptions opts;
    opts.relist_pause = std::chrono::milliseconds(50);
    opts.backoff_initial = opts.backoff_max = std::chrono::hours(1);
    auto client = NewTestClient();
    Informer inf(client->Resource(kConfigMaps, tc.ns), opts);
    std::atomic<int> seen{-1};
    StartWatchingValues(inf, seen);
    ASSERT_TRUE(WaitFor([&] { return Errors().size() >= 4; }));
    auto times = ErrorTimes();
    for (size_t k = 1; k < 4; ++k) {
      EXPECT_GE(times[k] - times[k - 1], opts.relist_pause * (1 << (k - 1))) << "the pause before list " << k + 1;
    }
    for (const auto& e : Errors()) EXPECT_EQ(e, tc.message);
    server_->ClearFaults();
    ASSERT_TRUE(server_->Put(ConfigMap(tc.ns, "cm", "1")).has_value());
    ASSERT_TRUE(WaitFor([&] { return seen == 1; }));
    inf.Stop();
  }
}

class MetadataIgnoringServerTest : public testing::FakeClusterTest {
 protected:
  fakeapi::Options ServerOptions() override {
    fakeapi::Options o;
    o.ignore_metadata_only = true;
    return o;
  }
};

// A server that ignores the request for metadata answers whole objects; the metadata-only cache
// keeps only their metadata, from the list and from the watch alike.
TEST_F(MetadataIgnoringServerTest, MetadataOnlyInformerKeepsOnlyMetadata) {
  server_->GeneratePods(4);
  auto client = NewTestClient();
  const GVR pods{"", "v1", "pods"};
  auto listed = client->Resource(pods, "", true).List({}, {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_FALSE(listed->items.empty());
  ASSERT_FALSE(listed->items[0]->Root()["spec"].IsMissing()) << "the server must answer whole objects";

  Informer inf(client->Resource(pods, "", true), FastRetry());
  inf.Start();
  ASSERT_TRUE(WaitFor([&] { return inf.HasSynced() && server_->OpenWatches() == 1; }));
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"late","namespace":"ns-01","labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"i"}]},"status":{"phase":"Running"}})").has_value());
  ASSERT_TRUE(WaitFor([&] { return inf.GetStore().Get("ns-01/late") != nullptr; }));
  ASSERT_EQ(inf.GetStore().Size(), 5u);
  for (const ObjectPtr& o : inf.GetStore().List()) {
    SCOPED_TRACE(KeyOf(*o));
    EXPECT_EQ(o->Root()["kind"].String(), "PartialObjectMetadata");
    EXPECT_EQ(o->Root()["apiVersion"].String(), "meta.k8s.io/v1");
    EXPECT_TRUE(o->Root()["spec"].IsMissing());
    EXPECT_TRUE(o->Root()["status"].IsMissing());
    EXPECT_FALSE(o->Root()["metadata"]["uid"].String().empty());
  }
  EXPECT_EQ(inf.GetStore().Get("ns-01/late")->Root()["metadata"]["labels"]["a"].String(), "b");
  inf.Stop();
}

}  // namespace
}  // namespace torvane::k8s
