#include "lib/k8s/client/informer.h"

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/k8s/client/test_util.h"

namespace torvane::k8s {
namespace {

using ::testing::ElementsAre;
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
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::function<void(const base::Error&)> ErrorHook() {
    return [this](const base::Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e.Message());
      if (IsGone(e)) ++gone_;
    };
  }
  int Gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }
  std::mutex mu_;
  std::vector<std::string> errors_;
  int gone_ = 0;
};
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
  // A dropped stream: HTTP/2 resets it, HTTP/1.1 ends the connection before the chunked end.
  EXPECT_THAT(Errors().front(), ::testing::HasSubstr(Http2() ? "INTERNAL_ERROR; received from peer" : "unexpected EOF"));
  // Nothing more arrives: every change was seen exactly once.
  ASSERT_TRUE(server_->Put(ConfigMap("ns", "last")).has_value());
  ASSERT_TRUE(WaitFor([&] { return rec.Size() == 1; }));
  EXPECT_THAT(rec.Events(), ElementsAre("add ns/last 1"));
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

}  // namespace
}  // namespace torvane::k8s
