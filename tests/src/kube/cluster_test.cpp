// The cluster against the fake API server, reached through a generated kubeconfig: start-up and the
// core caches, changes through the sink and the journal, dropped and expired watches, refused
// kinds, handler failures, Secrets on every caching path, generic watches and their reaping, the
// watch of custom resource definitions, discovery trouble, log tails.
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/detail.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedLog;
using testing::WaitFor;
using testing::WidgetsOf;

class ClusterTest : public testing::FakeClusterTest {};

// One object of every core kind.
constexpr const char* kEveryKind = R"(
apiVersion: v1
kind: Pod
metadata: {name: p1, namespace: default}
spec: {containers: [{name: app, image: nginx}]}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: d1, namespace: default}
spec: {replicas: 2, selector: {matchLabels: {app: d1}}, template: {metadata: {labels: {app: d1}}, spec: {containers: [{name: app, image: nginx}]}}}
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: s1, namespace: default}
---
apiVersion: apps/v1
kind: DaemonSet
metadata: {name: ds1, namespace: default}
---
apiVersion: apps/v1
kind: ReplicaSet
metadata: {name: rs1, namespace: default}
---
apiVersion: batch/v1
kind: Job
metadata: {name: j1, namespace: default}
---
apiVersion: batch/v1
kind: CronJob
metadata: {name: cj1, namespace: default}
---
apiVersion: v1
kind: Service
metadata: {name: svc1, namespace: default}
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: ing1, namespace: default}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: cm1, namespace: default}
data: {k: v}
---
apiVersion: v1
kind: Secret
metadata: {name: sec1, namespace: default}
type: Opaque
data: {password: aHVudGVyMg==}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: pvc1, namespace: default}
---
apiVersion: v1
kind: PersistentVolume
metadata: {name: pv1}
---
apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata: {name: sc1}
---
apiVersion: autoscaling/v2
kind: HorizontalPodAutoscaler
metadata: {name: hpa1, namespace: default}
---
apiVersion: policy/v1
kind: PodDisruptionBudget
metadata: {name: pdb1, namespace: default}
---
apiVersion: networking.k8s.io/v1
kind: NetworkPolicy
metadata: {name: np1, namespace: default}
---
apiVersion: networking.k8s.io/v1
kind: IngressClass
metadata: {name: ic1}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: sa1, namespace: default}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: r1, namespace: default}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: rb1, namespace: default}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: cr1}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: crb1}
---
apiVersion: v1
kind: ResourceQuota
metadata: {name: rq1, namespace: default}
---
apiVersion: v1
kind: LimitRange
metadata: {name: lr1, namespace: default}
---
apiVersion: v1
kind: Node
metadata: {name: n1}
---
apiVersion: v1
kind: Namespace
metadata: {name: default}
---
apiVersion: v1
kind: Event
metadata: {name: e1, namespace: default}
involvedObject: {kind: Pod, name: p1, namespace: default}
reason: Started
)";

std::string ConfigMapJson(const std::string& name, const std::string& value) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
         R"(","namespace":"default"},"data":{"v":")" + value + R"("}})";
}

std::string DeploymentJson(const std::string& name, int replicas) {
  return fmt::format(
      R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"name":"{}","namespace":"default"}},)"
      R"("spec":{{"replicas":{},"selector":{{"matchLabels":{{"app":"x"}}}},"template":{{"metadata":{{"labels":{{"app":"x"}}}},)"
      R"("spec":{{"containers":[{{"name":"app","image":"nginx"}}]}}}}}}}})",
      name, replicas);
}

TEST_F(ClusterTest, ComesUpWithEveryCoreKindListed) {
  ASSERT_TRUE(server_->LoadYaml(kEveryKind).has_value());
  CapturedLog log;
  auto c = StartCluster();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
  for (const auto& row : coreKinds()) {
    EXPECT_EQ(c->CountOf(row.ID), 1) << row.ID;
    EXPECT_TRUE(c->kindSynced(row.ID)) << row.ID;
    EXPECT_TRUE(c->KindReadable(row.ID)) << row.ID;
  }
  // The typed lists of the view, one per kind.
  EXPECT_EQ(c->Pods().size(), 1u);
  EXPECT_EQ(c->Deployments().size(), 1u);
  EXPECT_EQ(c->StatefulSets().size(), 1u);
  EXPECT_EQ(c->DaemonSets().size(), 1u);
  EXPECT_EQ(c->ReplicaSets().size(), 1u);
  EXPECT_EQ(c->Jobs().size(), 1u);
  EXPECT_EQ(c->CronJobs().size(), 1u);
  EXPECT_EQ(c->Services().size(), 1u);
  EXPECT_EQ(c->Ingresses().size(), 1u);
  EXPECT_EQ(c->ConfigMaps().size(), 1u);
  EXPECT_EQ(c->Secrets().size(), 1u);
  EXPECT_EQ(c->PVCs().size(), 1u);
  EXPECT_EQ(c->StorageClasses().size(), 1u);
  EXPECT_EQ(c->HPAs().size(), 1u);
  EXPECT_EQ(c->PDBs().size(), 1u);
  EXPECT_EQ(c->Roles().size(), 1u);
  EXPECT_EQ(c->RoleBindings().size(), 1u);
  EXPECT_EQ(c->ClusterRoles().size(), 1u);
  EXPECT_EQ(c->ClusterRoleBindings().size(), 1u);
  EXPECT_EQ(c->Nodes().size(), 1u);
  EXPECT_EQ(c->EventList().size(), 1u);
  EXPECT_EQ(c->Deployments()[0].Name(), "d1");

  // Reads by key: namespaced by "ns/name", cluster-scoped by the bare name only.
  EXPECT_NE(c->objectByName("pods", "default", "p1"), nullptr);
  EXPECT_NE(c->objectByName("nodes", "", "n1"), nullptr);
  EXPECT_EQ(c->objectByName("nodes", "default", "n1"), nullptr);
  EXPECT_EQ(c->objectByName("widgets", "", "n1"), nullptr);
  EXPECT_TRUE(c->podByName("default", "p1").has_value());
  EXPECT_FALSE(c->podByName("default", "p2").has_value());
  EXPECT_EQ(c->podsIn("default").size(), 1u);
  EXPECT_EQ(c->podsIn("elsewhere").size(), 0u);
  EXPECT_EQ(c->podsIn("").size(), 1u);
  EXPECT_EQ(c->Namespaces(), std::vector<std::string>{"default"});

  // Discovery under scope "all" watches every catalogued type that is neither core nor never
  // watched: ControllerRevisions, ReplicationControllers, and the pinned watch of definitions.
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") >= 1; }));  // the first sweep ended
  EXPECT_EQ(c->WatchStats().GenericWatches, 3);
  WatchStatsInfo stats = c->WatchStats();
  EXPECT_EQ(stats.CoreInformers, 28);
  EXPECT_TRUE(stats.Synced);
  EXPECT_NE(c->GenericInformer("apps/v1/controllerrevisions", false), nullptr);
  EXPECT_NE(c->GenericInformer("v1/replicationcontrollers", false), nullptr);
  EXPECT_EQ(c->GenericInformer("v1/endpoints", false), nullptr);
  EXPECT_EQ(c->GenericInformer("coordination.k8s.io/v1/leases", false), nullptr);
  EXPECT_TRUE(ClusterTestPeer::Pinned(*c, std::string(kCRDKey)));
  // The catalogue holds core kinds too; read-only types (metrics) are not listable and watchable.
  EXPECT_TRUE(c->ResourceInfo("v1/pods").has_value());
  EXPECT_TRUE(c->ResourceInfo("v1/endpoints").has_value());
  EXPECT_FALSE(c->ResourceInfo("metrics.k8s.io/v1beta1/pods").has_value());
  EXPECT_FALSE(c->ResourceInfo("v1/pods/log").has_value());

  // Marked right after the sync time is set.
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("all fake") == 1; }));
  EXPECT_EQ(log.Count("[fake] supervisor started"), 1);
  EXPECT_EQ(log.Count("[fake] core caches synced"), 1);
  EXPECT_EQ(log.Count("failed to sync"), 0);
}

// A kind's lists wait for its first listing (kindListed), not for every kind's: the end of each
// listing marks the kind, also one that found no object (and so has no event to mark it).
TEST_F(ClusterTest, AKindIsListedAndMarkedOnceItsListingEnds) {
  server_->AddFault({"/api/v1/persistentvolumes", "GET", fakeapi::FaultAction::kHang, 0, ""});
  ASSERT_TRUE(server_->Put(DeploymentJson("web", 2)).has_value());
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake configmaps") >= 1; }));
  EXPECT_EQ(testing::Answer(c->kindListed("configmaps")), "listed");
  ASSERT_TRUE(WaitFor([&] { return testing::Answer(c->kindListed("deployments")) == "listed"; }));
  EXPECT_EQ(testing::Answer(c->kindListed("persistentvolumes")), "listing");
  EXPECT_FALSE(c->synced());
  EXPECT_EQ(testing::Answer(c->kindListed("nosuchkind")), "listed");
}

TEST_F(ClusterTest, AChangeReachesTheSinkAndThenTheJournalOnce) {
  ASSERT_TRUE(server_->Put(DeploymentJson("web", 2)).has_value());
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
  std::atomic<int> stored{0};
  c->Timeline().SetSink([&](const timeline::TimelineEntry&) { stored++; });
  sink_->Clear();

  ASSERT_TRUE(server_->Put(DeploymentJson("web", 5)).has_value());
  // The journal announces its topics last.
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|timeline,fake|overview,fake|triage") == 1; }));
  auto [entries, last] = c->Timeline().Since(0);
  EXPECT_EQ(entries[0].Kind, "Deployment");
  EXPECT_EQ(entries[0].Name, "web");
  EXPECT_EQ(stored.load(), 1);
  // The kind is marked before the journal announces its topics.
  auto lines = sink_->Lines();
  auto kind = std::find(lines.begin(), lines.end(), "kind fake deployments");
  auto journal = std::find(lines.begin(), lines.end(), "dirty fake|timeline,fake|overview,fake|triage");
  ASSERT_NE(kind, lines.end());
  ASSERT_NE(journal, lines.end());
  EXPECT_LT(kind - lines.begin(), journal - lines.begin());
  EXPECT_EQ(sink_->Count("kind fake deployments"), 1);
  EXPECT_EQ(sink_->Count("dirty fake|timeline,fake|overview,fake|triage"), 1);
}

// Deployments that exist before a cluster lists them are no creations, however their kind's first
// listing comes: after a refusal that passed, after a refusal that lasted (the kind counted as
// listed and the cluster synced before it listed), or while the cluster stops; a creation delivered
// while the cluster stops is not journaled by it either. A creation once the kind listed is.
TEST_F(ClusterTest, TheJournalTakesAKindsChangesOnceItListedAndNeverWhileStopping) {
  constexpr int kExisting = 50;
  enum class Trouble { kRefusedOnce, kRefusedUntilCounted, kStoppedInFirstListing, kStoppedInCreation };
  struct Case {
    std::string what;
    Trouble trouble;
    std::vector<std::string> created;  // the names of the "Deployment created" entries
  };
  const std::vector<Case> cases = {
      {"refused once", Trouble::kRefusedOnce, {"fresh"}},
      {"refused until counted as listed", Trouble::kRefusedUntilCounted, {"fresh"}},
      {"stopped while its first listing is delivered", Trouble::kStoppedInFirstListing, {}},
      {"stopped while a creation is delivered", Trouble::kStoppedInCreation, {}},
  };
  const fakeapi::Fault refusal{"/apis/apps/v1/deployments", "GET", fakeapi::FaultAction::kStatus, 403,
                               R"(deployments.apps is forbidden: User "admin" cannot list resource "deployments")",
                               -1, "limit="};
  for (int i = 0; i < kExisting; ++i) ASSERT_TRUE(server_->Put(DeploymentJson(fmt::format("d-{}", i), 1)).has_value());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    server_->Remove("deployments", "default", "fresh");  // the case before may have made it
    ClusterPtr c;
    switch (tc.trouble) {
      case Trouble::kRefusedOnce: {
        fakeapi::Fault once = refusal;
        once.times = 1;
        server_->AddFault(once);
        ClusterOptions opts;  // the refusal stands a second, as a cluster that syncs at once would see it
        opts.watch_backoff_initial = std::chrono::seconds(1);
        opts.watch_backoff_max = std::chrono::seconds(1);
        c = StartCluster(kScopeAll, opts);
        break;
      }
      case Trouble::kRefusedUntilCounted:
        server_->AddFault(refusal);
        c = StartCluster();
        ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
        ASSERT_FALSE(c->kindSynced("deployments"));
        server_->ClearFaults();
        break;
      case Trouble::kStoppedInFirstListing:
        sink_->HoldOnce("deployments");  // the first object the listing hands on
        c = StartCluster();
        ASSERT_TRUE(WaitFor([&] { return sink_->Holding(); }));
        c->stop()->Close();
        ASSERT_TRUE(WaitFor([&] { return c->synced(); }));  // the sync waiter's end
        sink_->Release();
        break;
      case Trouble::kStoppedInCreation:
        c = StartCluster();
        ASSERT_TRUE(WaitFor([&] { return c->kindSynced("deployments"); }));
        sink_->HoldOnce("deployments");
        ASSERT_TRUE(server_->Put(DeploymentJson("fresh", 1)).has_value());
        ASSERT_TRUE(WaitFor([&] { return sink_->Holding(); }));
        c->stop()->Close();
        sink_->Release();
        break;
    }
    if (!tc.created.empty()) {
      ASSERT_TRUE(WaitFor([&] { return c->synced() && c->kindSynced("deployments"); }));
      ASSERT_TRUE(server_->Put(DeploymentJson("fresh", 1)).has_value());
      ASSERT_TRUE(WaitFor([&] { return !c->Timeline().Since(0).first.empty(); }));
    }
    StopClusters();  // every handler has run
    std::vector<std::string> created;
    for (const auto& e : c->Timeline().Since(0).first) {
      if (e.Title == "Deployment created") created.push_back(e.Name);
    }
    EXPECT_EQ(created, tc.created) << created.size() << " entries";
    server_->ClearFaults();
  }
}

TEST_F(ClusterTest, DroppedAndExpiredWatchesConvergeWithNothingLost) {
  ASSERT_TRUE(server_->Put(ConfigMapJson("a", "1")).has_value());
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));

  server_->DropWatches();
  ASSERT_TRUE(server_->Put(ConfigMapJson("b", "1")).has_value());
  ASSERT_TRUE(server_->Put(ConfigMapJson("a", "2")).has_value());
  ASSERT_TRUE(WaitFor([&] {
    auto a = c->objectByName("configmaps", "default", "a");
    return c->CountOf("configmaps") == 2 && a && a->Root()["data"]["v"].String() == "2";
  }));

  // Expired resource versions: the watch gets 410 and relists; a deletion missed meanwhile shows.
  server_->ExpireResourceVersions();
  server_->DropWatches();
  ASSERT_TRUE(server_->Remove("configmaps", "default", "a"));
  ASSERT_TRUE(server_->Put(ConfigMapJson("c", "1")).has_value());
  ASSERT_TRUE(WaitFor([&] {
    return c->CountOf("configmaps") == 2 && c->objectByName("configmaps", "default", "c") &&
           !c->objectByName("configmaps", "default", "a");
  }));
}

TEST_F(ClusterTest, AForbiddenKindSettlesButStaysUnknown) {
  server_->AddFault({"/api/v1/secrets", "GET", fakeapi::FaultAction::kStatus, 403,
                     R"(secrets is forbidden: User "admin" cannot list resource "secrets" in API group "" at the cluster scope)"});
  ASSERT_TRUE(server_->Put(DeploymentJson("web", 2)).has_value());
  CapturedLog log;
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
  EXPECT_FALSE(c->kindSynced("secrets"));
  EXPECT_FALSE(c->SecretsKnown());
  EXPECT_FALSE(c->KindReadable("secrets"));
  EXPECT_TRUE(c->Secrets().empty());
  // Known although there is no pod at all.
  EXPECT_TRUE(c->PodsKnown());
  EXPECT_TRUE(c->Pods().empty());
  EXPECT_TRUE(c->WatchStats().Synced);
  // Marked right after the sync time is set.
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("all fake") == 1; }));
  EXPECT_EQ(log.Count("[fake] informer for *v1.Secret failed to sync"), 1);
  EXPECT_GE(log.Count("[fake] watch secrets: secrets is forbidden"), 1);

  // The journal is not frozen by the refused kind.
  ASSERT_TRUE(server_->Put(DeploymentJson("web", 4)).has_value());
  EXPECT_TRUE(WaitFor([&] { return c->Timeline().Since(0).first.size() == 1; }));
}

TEST_F(ClusterTest, AnExceptionInAHandlerIsLoggedAndTheWatchGoesOn) {
  ASSERT_TRUE(server_->Put(ConfigMapJson("a", "1")).has_value());
  sink_->ThrowOnce("configmaps");
  CapturedLog log;
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
  const int marked = sink_->Count("kind fake configmaps");  // the end of the kind's listing
  ASSERT_TRUE(server_->Put(ConfigMapJson("b", "1")).has_value());
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake configmaps") == marked + 1; }));
  EXPECT_EQ(c->CountOf("configmaps"), 2);
  EXPECT_EQ(log.Count("panic in core handler configmaps (recovered): sink exploded"), 1);
}

// ---- Secrets -------------------------------------------------------------------------------

const std::string kRedacted = base::Base64Encode(kRedactedValue);

void ExpectRedacted(const k8s::ObjectPtr& o) {
  ASSERT_NE(o, nullptr);
  std::string name(o->Root()["metadata"]["name"].String());
  SCOPED_TRACE(name);
  k8s::Value data = o->Root()["data"];
  EXPECT_FALSE(o->Root()["stringData"]) << "stringData kept";
  if (name == "tls") {
    EXPECT_EQ(data["tls.crt"].String(), "Y2VydA==");
    EXPECT_EQ(data["tls.key"].String(), kRedacted);
    EXPECT_EQ(data["ca.crt"].String(), kRedacted);
  } else {
    EXPECT_EQ(data["password"].String(), kRedacted);
    EXPECT_EQ(data["tls.crt"].String(), kRedacted);  // only a TLS Secret keeps its certificate
  }
  EXPECT_FALSE(o->Root()["metadata"]["managedFields"]);
}

TEST_F(ClusterTest, SecretsAreRedactedOnEveryCachingPath) {
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"opaque","namespace":"default",)"
                           R"("managedFields":[{"manager":"kubectl"}]},"type":"Opaque",)"
                           R"("data":{"password":"aHVudGVyMg==","tls.crt":"Y2VydA=="},"stringData":{"token":"plain"}})")
                  .has_value());
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"tls","namespace":"default"},)"
                           R"("data":{"tls.crt":"Y2VydA==","tls.key":"a2V5","ca.crt":"Y2E="},"type":"kubernetes.io/tls"})")
                  .has_value());
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
  ASSERT_TRUE(Discovered(c));

  // The core watch (initial listing).
  ASSERT_EQ(c->Secrets().size(), 2u);
  for (const auto& s : c->Secrets()) ExpectRedacted(s.object());

  // Full-object watches, under both spellings of the core group's key.
  for (const std::string key : {"v1/secrets", "/v1/secrets"}) {
    auto full = c->EnsureGenericFull(key);
    ASSERT_NE(full, nullptr) << key;
    ASSERT_TRUE(WaitFor([&] { return full->HasSynced(); })) << key;
    ASSERT_EQ(full->GetStore().Size(), 2u);
    for (const auto& o : full->GetStore().List()) ExpectRedacted(o);
  }

  // Watch events reach both caches redacted too.
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"later","namespace":"default"},)"
                           R"("type":"Opaque","data":{"password":"aHVudGVyMg==","tls.crt":"Y2VydA=="}})")
                  .has_value());
  auto full = c->EnsureGenericFull("v1/secrets");
  ASSERT_TRUE(WaitFor([&] { return c->CountOf("secrets") == 3 && full->GetStore().Size() == 3; }));
  ExpectRedacted(c->objectByName("secrets", "default", "later"));
  ExpectRedacted(full->GetStore().Get("default/later"));

  // A metadata-only watch of a core kind is refused (the core watch serves it).
  c->EnsureGeneric("v1/secrets", false);
  EXPECT_EQ(c->GenericInformer("v1/secrets", false), nullptr);
}

constexpr const char* kWidgetCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com", "managedFields": [{"manager": "kubectl"}]},
  "spec": {"group": "example.com", "scope": "Namespaced",
           "names": {"plural": "widgets", "kind": "Widget"},
           "versions": [{"name": "v1", "served": true, "storage": true,
                         "schema": {"openAPIV3Schema": {"type": "object"}},
                         "subresources": {"status": {}},
                         "additionalPrinterColumns": [{"name": "Size", "type": "string", "jsonPath": ".spec.size"}]}]},
  "status": {"acceptedNames": {"kind": "Widget"}}
})";

// ---- Generic watches -----------------------------------------------------------------------

// The idle reaper, stepped on the cluster's clock: a watch unused for more than 10 minutes is
// condemned first, and the cluster marked whole, so that whoever holds a list reads it again (a
// read uses the watches it reads); a look at least 30 s later stops it unless it was used
// meanwhile. Metadata-only watches only in scope "lazy", full-object ones in both. A stopped watch
// marks what may read it (its key, or the whole cluster for a full-object watch) and comes back on
// the next use.
TEST_F(ClusterTest, IdleWatchesAreCondemnedThenReapedByScope) {
  struct Case {
    std::string scope;
    bool metadata_reaped;
  };
  // Each case's cluster is stopped before the next case, and before the clock goes.
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  for (const Case& tc : {Case{"lazy", true}, Case{"all", false}}) {
    SCOPED_TRACE(tc.scope);
    clock.Set(base::FromUnixSeconds(1'800'000'000));
    ClusterOptions opts;
    opts.clock = &clock;
    opts.idle_tick = std::chrono::hours(1);  // the test drives the reaper
    CapturedLog log;
    sink_->Clear();
    auto c = StartCluster(tc.scope, opts);
    ASSERT_TRUE(Discovered(c));
    ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
    const std::string key = "apps/v1/controllerrevisions";
    c->EnsureGeneric(key, false);
    ASSERT_NE(c->EnsureGenericFull(key), nullptr);
    // Its listing's end marks its key (once): the marks below are the reaper's.
    ASSERT_TRUE(WaitFor([&] { return testing::Answer(c->genericListed(key)) == "listed"; }));
    ASSERT_TRUE(WaitFor([&] { return sink_->Count("gvr fake " + key) == 1; }));
    sink_->Clear();
    const auto reap = [&](std::chrono::seconds later) {
      clock.Advance(later);
      ClusterTestPeer::ReapIdle(*c);
    };
    const auto metadata = [&] { return c->GenericInformer(key, false) != nullptr; };
    const auto full = [&] { return ClusterTestPeer::HasFullWatch(*c, key); };
    const int lazy = tc.metadata_reaped ? 1 : 0;

    clock.Advance(std::chrono::seconds(599));
    c->EnsureGenericFull(key);  // a use: the full watch is 0 s idle now
    reap(std::chrono::seconds(2));  // the metadata-only watch is 601 s idle: condemned
    EXPECT_TRUE(metadata());
    EXPECT_EQ(sink_->Count("all fake"), lazy);
    reap(std::chrono::seconds(29));
    EXPECT_TRUE(metadata());
    reap(std::chrono::seconds(1));  // 30 s after its condemnation, unused
    EXPECT_EQ(!metadata(), tc.metadata_reaped);
    EXPECT_EQ(sink_->Count("gvr fake " + key), lazy);
    EXPECT_TRUE(full());

    reap(std::chrono::seconds(568));  // exactly 600 s unused is not idle
    EXPECT_EQ(sink_->Count("all fake"), lazy);
    reap(std::chrono::seconds(1));
    EXPECT_EQ(sink_->Count("all fake"), lazy + 1);
    c->EnsureGenericFull(key);  // used after its condemnation: spared
    reap(std::chrono::seconds(30));
    EXPECT_TRUE(full());
    reap(std::chrono::seconds(601));
    EXPECT_EQ(sink_->Count("all fake"), lazy + 2);
    reap(std::chrono::seconds(30));
    EXPECT_FALSE(full());
    EXPECT_EQ(sink_->Count("all fake"), lazy + 3);  // what may read the stopped watch reads again
    // The pinned watch of definitions survives idleness in both scopes.
    EXPECT_NE(c->GenericInformer(kCRDKey, false), nullptr);
    EXPECT_EQ(log.Count("[fake] stopped idle watch: apps/v1/controllerrevisions"), lazy);
    EXPECT_EQ(log.Count("[fake] stopped idle full watch: apps/v1/controllerrevisions"), 1);

    // A reaped watch comes back on the next use.
    c->EnsureGeneric(key, false);
    EXPECT_NE(c->GenericInformer(key, false), nullptr);
    StopClusters();
  }
}

TEST_F(ClusterTest, PinningSticks) {
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(Discovered(c));
  const std::string key = "apps/v1/controllerrevisions";
  c->EnsureGeneric(key, false);
  EXPECT_FALSE(ClusterTestPeer::Pinned(*c, key));
  c->EnsureGeneric(key, true);
  EXPECT_TRUE(ClusterTestPeer::Pinned(*c, key));
  c->EnsureGeneric(key, false);
  EXPECT_TRUE(ClusterTestPeer::Pinned(*c, key));
  // Refused silently: unparsable keys, never-watched types, core kinds.
  for (const std::string bad : {"nonsense", "a/b/c/d", "v1/endpoints", "discovery.k8s.io/v1/endpointslices",
                                "v1/pods", "apps/v1/deployments"}) {
    c->EnsureGeneric(bad, false);
    EXPECT_EQ(c->GenericInformer(bad, false), nullptr) << bad;
  }
  EXPECT_EQ(c->EnsureGenericFull("nonsense"), nullptr);
}

TEST_F(ClusterTest, ConcurrentCallersStartOneWatch) {
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(Discovered(c));
  CapturedLog log;
  const std::string key = "v1/replicationcontrollers";
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      if (i % 2) {
        c->EnsureGeneric(key, false);
      } else {
        c->EnsureGenericFull(key);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(log.Count("[fake] started on-demand watch: v1/replicationcontrollers"), 1);
  EXPECT_EQ(log.Count("[fake] started full-object watch: v1/replicationcontrollers"), 1);
}

// While discovery has catalogued nothing (start-up, or discovery failing), every key of
// Kubernetes' shape once started a watch that cached its whole collection until the cluster
// stopped; and keys were compared as text, so "/v1/replicationcontrollers" was a second watch of
// "v1/replicationcontrollers". Now watches wait for the catalogue and go by the type a key names.
TEST_F(ClusterTest, GenericWatchesWaitForDiscoveryAndGoByType) {
  server_->AddFault({"/apis", "GET", fakeapi::FaultAction::kStatus, 500, "etcd is sad", -1, ""});
  CapturedLog log;
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] { return log.Count("[fake] discovery: etcd is sad") == 1; }));
  const std::vector<std::string> keys = {"v1/replicationcontrollers", "/v1/replicationcontrollers",
                                         "apps/v1/controllerrevisions", "example.com/v1/widgets", "v1/nothings"};
  for (const std::string& key : keys) {
    auto rows = c->GenericRows(key, "");
    ASSERT_FALSE(rows.has_value()) << key;
    EXPECT_EQ(apierr::HTTPStatus(rows.error()), 503) << key;
    EXPECT_EQ(rows.error().Message(), fmt::format("resource {} cannot be listed yet: the cluster's resource types are "
                                                  "not discovered",
                                                  base::Quote(key)));
    c->EnsureGeneric(key, false);
    EXPECT_EQ(c->GenericInformer(key, false), nullptr) << key;
    EXPECT_EQ(c->EnsureGenericFull(key), nullptr) << key;
  }
  EXPECT_EQ(c->WatchStats().GenericWatches, 0);
  for (const auto& r : server_->Requests()) {
    for (const char* type : {"replicationcontrollers", "controllerrevisions", "widgets", "nothings"}) {
      if (r.path.find(type) != std::string::npos) ADD_FAILURE() << "sent: " << r.method << " " << r.path;
    }
  }

  // Discovery answers: the lists asked for meanwhile are marked, and each type is watched once
  // whichever way its key is spelt.
  server_->ClearFaults();
  sink_->Clear();
  c->discoverOnce();
  EXPECT_EQ(sink_->Count("prefix fake|cr|"), 1);
  for (const std::string key : {"v1/replicationcontrollers", "/v1/replicationcontrollers"}) {
    EXPECT_TRUE(WaitFor([&] { return c->GenericRows(key, "").has_value(); })) << key;
    EXPECT_NE(c->EnsureGenericFull(key), nullptr) << key;
  }
  EXPECT_EQ(c->GenericInformer("/v1/replicationcontrollers", false),
            c->GenericInformer("v1/replicationcontrollers", false));
  EXPECT_EQ(log.Count("[fake] started on-demand watch: v1/replicationcontrollers"), 1);
  EXPECT_EQ(log.Count("[fake] started full-object watch: v1/replicationcontrollers"), 1);
  EXPECT_EQ(log.Count("watch: /v1/"), 0);
  EXPECT_EQ(c->WatchStats().GenericWatches, 2);  // the type's and the definitions'
  // A type discovery did not catalogue stays unwatched.
  auto nothing = c->GenericRows("v1/nothings", "");
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(apierr::HTTPStatus(nothing.error()), 404);
  // A second sweep does not mark the lists again.
  c->discoverOnce();
  EXPECT_EQ(sink_->Count("prefix fake|cr|"), 1);
}

TEST_F(ClusterTest, NewDefinitionsCauseOneDebouncedSweep) {
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") == 1; }));  // the first sweep ended
  const int sweeps = server_->RequestCount("GET /apis");
  std::string crd = kWidgetCRD;
  for (int i = 0; i < 10; ++i) {
    std::string one = crd;
    for (auto [from, to] : {std::pair<std::string, std::string>{"widgets.example.com", fmt::format("w{}s.example.com", i)},
                            {"\"plural\": \"widgets\"", fmt::format("\"plural\": \"w{}s\"", i)}}) {
      one.replace(one.find(from), from.size(), to);
    }
    ASSERT_TRUE(server_->Put(one).has_value());
  }
  ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo("example.com/v1/w9s").has_value(); }, std::chrono::seconds(15)));
  EXPECT_EQ(server_->RequestCount("GET /apis"), sweeps + 1);
}

// A definition whose served versions change changes what the server's group list and version
// documents name, so its update asks for a sweep as an addition does; other changes (printer
// columns, labels, a version that is not served) do not. Each case's update is followed by the deletion of a definition of its
// own, whose "fake|crds" mark tells that the definitions' handlers have seen the update.
TEST_F(ClusterTest, ADefinitionWhoseServedVersionsChangeAsksForASweep) {
  // Example.com's widgets in `versions` ({name, served}), each with the printer column `column`.
  const auto widgets = [](const std::vector<std::pair<std::string, bool>>& versions, const std::string& column,
                          const std::string& label) {
    boost::json::array vs;
    for (const auto& [name, served] : versions) {
      vs.push_back(boost::json::object{
          {"name", name},
          {"served", served},
          {"storage", name == "v1"},
          {"additionalPrinterColumns", boost::json::array{{{"name", column}, {"type", "string"}, {"jsonPath", ".spec.size"}}}}});
    }
    return boost::json::serialize(boost::json::object{
        {"apiVersion", "apiextensions.k8s.io/v1"},
        {"kind", "CustomResourceDefinition"},
        {"metadata", {{"name", "widgets.example.com"}, {"labels", {{"tier", label}}}}},
        {"spec",
         {{"group", "example.com"}, {"scope", "Namespaced"}, {"names", {{"plural", "widgets"}, {"kind", "Widget"}}},
          {"versions", vs}}}});
  };
  struct Case {
    std::string what;
    std::string update;
    bool sweep;
  };
  const std::vector<Case> cases = {
      {"its printer columns change", widgets({{"v1", true}}, "Length", "a"), false},
      {"its labels change", widgets({{"v1", true}}, "Length", "b"), false},
      {"a version added that is not served", widgets({{"v1", true}, {"v2", false}}, "Length", "b"), false},
      {"that version served", widgets({{"v1", true}, {"v2", true}}, "Length", "b"), true},
      {"a version dropped", widgets({{"v1", true}}, "Length", "b"), true},
  };
  const auto barrier = [](std::size_t i) { return fmt::format("b{}.example.org", i); };
  ASSERT_TRUE(server_->Put(widgets({{"v1", true}}, "Size", "a")).has_value());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(server_
                    ->Put(R"({"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
                              "metadata": {"name": ")" + barrier(i) + R"("}})")
                    .has_value());
  }
  auto c = StartCluster(kScopeLazy);
  // The first sweep, the additions of the watch's first listing, and the sweep they ask for.
  const int settled = 1 + static_cast<int>(cases.size() + 1) + 1;
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") >= settled; }));
  ASSERT_TRUE(WaitFor([&] { return !ClusterTestPeer::DiscoveryPending(*c); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.what);
    const int marks = sink_->Count("dirty fake|crds");
    const int sweeps = server_->RequestCount("GET /apis");
    ASSERT_TRUE(server_->Put(tc.update).has_value());
    ASSERT_TRUE(server_->Remove("customresourcedefinitions", "", barrier(i)));
    ASSERT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") >= marks + 1; }));
    if (!tc.sweep) {
      EXPECT_FALSE(ClusterTestPeer::DiscoveryPending(*c));
      continue;
    }
    // The sweep's own mark comes at its end.
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") >= marks + 2; }));
    EXPECT_EQ(server_->RequestCount("GET /apis"), sweeps + 1);
  }
}

// The server prefers the version of a group that ranks highest by Kubernetes' version priority, so
// a version a definition gains can become the preferred one: the sweep its update asks for reads
// that version's document and catalogues the type there.
TEST_F(ClusterTest, AGainedVersionThatOutranksTheOthersIsCataloguedByTheSweep) {
  struct Case {
    std::string what, group;
    std::vector<std::string> before, after;
    std::string preferred;
  };
  const std::vector<Case> cases = {
      {"a higher major", "major.example.com", {"v1"}, {"v1", "v2"}, "v2"},
      {"GA over beta", "ga.example.com", {"v1beta1"}, {"v1beta1", "v1"}, "v1"},
  };
  for (const Case& tc : cases) ASSERT_TRUE(server_->Put(WidgetsOf(tc.group, tc.before)).has_value());
  auto c = StartCluster(kScopeLazy);
  for (const Case& tc : cases) {
    const std::string key = tc.group + "/" + tc.before[0] + "/widgets";
    ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo(key).has_value(); })) << key;
  }
  for (const Case& tc : cases) ASSERT_TRUE(server_->Put(WidgetsOf(tc.group, tc.after)).has_value());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string key = tc.group + "/" + tc.preferred + "/widgets";
    EXPECT_TRUE(WaitFor([&] { return c->ResourceInfo(key).has_value(); })) << key;
  }
}

// A deleted definition takes its objects and its type from the server: once the definitions' watch
// has seen the deletion, its list (a list topic's rows) says that the type is not watchable, and a
// read of one of its objects answers 404. Another definition of the group stays listed.
TEST_F(ClusterTest, ADeletedDefinitionsTypeAnswersNotFound) {
  ASSERT_TRUE(server_->Put(kWidgetCRD).has_value());
  ASSERT_TRUE(server_->Put(WidgetsOf("other.example.com", {"v1"})).has_value());
  for (const char* gv : {"example.com/v1", "other.example.com/v1"}) {
    ASSERT_TRUE(server_->Put(testing::WidgetAt(gv, "w1")).has_value());
  }
  auto c = StartCluster(kScopeLazy);
  const std::string key = "example.com/v1/widgets", other = "other.example.com/v1/widgets";
  ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo(key) && c->ResourceInfo(other); }));
  for (const std::string& k : {key, other}) {
    ASSERT_TRUE(WaitFor([&] {
      auto rows = c->GenericRows(k, "");
      return rows && rows->size() == 1;
    })) << k;
  }
  ASSERT_TRUE(DefinitionWatched(c, "widgets.example.com"));

  ASSERT_TRUE(server_->Remove("customresourcedefinitions", "", "widgets.example.com"));
  const auto said = [&] { return testing::RowsSaid(*c, key); };
  const std::string gone = "404 resource \"example.com/v1/widgets\" is not watchable";
  std::string last;
  EXPECT_TRUE(WaitFor([&] { return (last = said()) == gone; })) << last;
  // Its objects go before it does.
  auto yaml = YAML(*c, {}, key, "default", "w1", false);
  ASSERT_FALSE(yaml.has_value());
  EXPECT_EQ(apierr::HTTPStatus(yaml.error()), 404);
  // And it stays so: the list asked for again starts no watch of a type the server does not have.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(said(), gone);
  auto rows = c->GenericRows(other, "");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(YAML(*c, {}, other, "default", "w1", false).has_value());
}

// A sweep that began before a definition's deletion is held at a document until the definitions'
// watch has forgotten the type: another group's, after it read the type in its own group's document,
// or its own group's, which then answers 404 (the sweep counts the group as not answering). The type
// stays gone: not catalogued, its list not watchable, its objects not found, its listing answered
// (there is nothing to wait for), before and after the sweep ends.
TEST_F(ClusterTest, ADefinitionDeletedWhileASweepIsUnderWayStaysGone) {
  struct Case {
    std::string what;
    std::string held;        // the document the sweep waits at
    bool read_type_first;    // the sweep has read the type's document before it waits
  };
  const Case cases[] = {
      {"another group's document held", "/apis/other.example.com/v1", true},
      {"its own group's document held", "/apis/example.com/v1", false},
  };
  const std::string key = "example.com/v1/widgets", other = "other.example.com/v1/widgets";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_TRUE(server_->Put(kWidgetCRD).has_value());
    ASSERT_TRUE(server_->Put(WidgetsOf("other.example.com", {"v1"})).has_value());
    ASSERT_TRUE(server_->Put(testing::WidgetAt("example.com/v1", "w1")).has_value());
    sink_->Clear();
    auto c = StartCluster(kScopeLazy);
    // The first sweep, the two additions of the definitions' first listing, and the sweep they ask for.
    ASSERT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") >= 4 && !ClusterTestPeer::DiscoveryPending(*c); }));
    ASSERT_TRUE(c->ResourceInfo(key) && c->ResourceInfo(other));
    ASSERT_TRUE(WaitFor([&] { return testing::RowsSaid(*c, key) == "1 rows"; }));

    server_->AddDelay({tc.held, std::chrono::seconds(120), 1});
    const int read = server_->RequestCount("GET /apis/example.com/v1");
    std::thread sweep([&] { c->discoverOnce(); });
    ASSERT_TRUE(WaitFor([&] {
      return server_->HeldRequests() == 1 &&
             (!tc.read_type_first || server_->RequestCount("GET /apis/example.com/v1") > read);
    }));
    ASSERT_TRUE(server_->Remove("customresourcedefinitions", "", "widgets.example.com"));
    ASSERT_TRUE(WaitFor([&] { return !c->ResourceInfo(key); }));
    const auto gone = [&](const std::string& when) {
      SCOPED_TRACE(when);
      EXPECT_FALSE(c->ResourceInfo(key).has_value());
      EXPECT_EQ(testing::RowsSaid(*c, key), "404 resource \"example.com/v1/widgets\" is not watchable");
      EXPECT_EQ(testing::Answer(c->genericListed(key)), "listed");
      auto yaml = YAML(*c, {}, key, "default", "w1", false);
      EXPECT_EQ(yaml ? 200 : apierr::HTTPStatus(yaml.error()), 404);
    };
    gone("while the sweep is held");
    server_->ReleaseDelays();
    sweep.join();
    gone("after the sweep");
    EXPECT_EQ(c->GenericInformer(key, false), nullptr);
    EXPECT_TRUE(c->ResourceInfo(other).has_value()) << "the other group answered and keeps its type";

    // Made again, the definition is found by the sweep its addition asks for.
    ASSERT_TRUE(server_->Put(kWidgetCRD).has_value());
    EXPECT_TRUE(WaitFor([&] { return c->ResourceInfo(key).has_value(); }));
    EXPECT_TRUE(WaitFor([&] { return testing::RowsSaid(*c, key) == "0 rows"; })) << testing::RowsSaid(*c, key);
    StopClusters();
  }
}

// A version a definition serves no more leaves the server's group list: the sweep its update asks
// for drops the type at that version from the catalogue (its list then says that it is not
// watchable) and catalogues the version the group prefers now.
TEST_F(ClusterTest, AVersionADefinitionServesNoMoreLeavesTheCatalogueWithTheSweep) {
  ASSERT_TRUE(server_->Put(WidgetsOf("example.com", {"v1"})).has_value());
  ASSERT_TRUE(server_->Put(testing::WidgetAt("example.com/v1", "w1")).has_value());
  auto c = StartCluster(kScopeLazy);
  const std::string v1 = "example.com/v1/widgets", v2 = "example.com/v2/widgets";
  ASSERT_TRUE(WaitFor([&] { return testing::RowsSaid(*c, v1) == "1 rows"; }));

  ASSERT_TRUE(server_->Put(WidgetsOf("example.com", {"v2"})).has_value());
  ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo(v2).has_value(); }));
  EXPECT_FALSE(c->ResourceInfo(v1).has_value());
  EXPECT_EQ(testing::RowsSaid(*c, v1), "404 resource \"example.com/v1/widgets\" is not watchable");
  EXPECT_EQ(testing::Answer(c->genericListed(v1)), "listed");
  EXPECT_TRUE(WaitFor([&] { return testing::RowsSaid(*c, v2) == "1 rows"; }));
}

TEST_F(ClusterTest, ThreeNotFoundErrorsInARowEndAWatch) {
  const base::Error gone = base::Error(404, "the server could not find the requested resource")
                               .WithTag(std::string(base::kK8sStatusTag))
                               .WithReason("NotFound");
  const base::Error timeout = k8s::TimeoutError("watch");
  struct Case {
    std::string name;
    std::vector<base::Error> errors;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"three not-found", {gone, gone, gone}, true},
      {"a time-out breaks the streak", {gone, timeout, gone}, false},
      {"two not-found", {gone, gone}, false},
  };
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(Discovered(c));
  const std::string key = "apps/v1/controllerrevisions";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturedLog log;
    c->EnsureGeneric(key, false);
    ASSERT_NE(c->GenericInformer(key, false), nullptr);
    for (const auto& e : tc.errors) ClusterTestPeer::WatchError(*c, key, e);
    EXPECT_EQ(c->GenericInformer(key, false) == nullptr, tc.removed);
    EXPECT_EQ(log.Count("[fake] stopped watch: apps/v1/controllerrevisions no longer exists on this cluster "
                        "(the server could not find the requested resource)"),
              tc.removed ? 1 : 0);
    if (!tc.removed) {
      // Keep the next case's streak and log throttle fresh.
      ClusterTestPeer::WatchError(*c, key, gone);
      ClusterTestPeer::WatchError(*c, key, gone);
      ClusterTestPeer::WatchError(*c, key, gone);
    }
  }
  // Errors the watch logs itself are logged at most once per 300 s per watch; the removal line
  // always. (A failure without an answer goes to the outage's count instead, which any answer of
  // the server, such as the watch's own running, ends.)
  const base::Error failing = base::Error(500, "etcdserver: request timed out")
                                  .WithTag(std::string(base::kK8sStatusTag))
                                  .WithReason("InternalError");
  CapturedLog log;
  c->EnsureGeneric(key, false);
  for (int i = 0; i < 3; ++i) ClusterTestPeer::WatchError(*c, key, failing);
  EXPECT_EQ(log.Count("[fake] watch apps/v1/controllerrevisions:"), 1);
}


TEST_F(ClusterTest, DefinitionsAreWatchedSlimAndOwnTheirCustomResources) {
  ASSERT_TRUE(server_->Put(kWidgetCRD).has_value());
  ASSERT_TRUE(server_
                  ->Put(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"default",)"
                        R"("ownerReferences":[{"apiVersion":"v1","kind":"ConfigMap","name":"cm","uid":"u1"}]},"spec":{"size":"L"}})")
                  .has_value());
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] {
    auto crds = c->GenericInformer(kCRDKey, false);
    return crds && crds->HasSynced();
  }));
  k8s::ObjectPtr crd = c->GenericInformer(kCRDKey, false)->GetStore().Get("widgets.example.com");
  ASSERT_NE(crd, nullptr);
  k8s::Value version = crd->Root()["spec"]["versions"][0];
  EXPECT_FALSE(version["schema"]);
  EXPECT_FALSE(version["subresources"]);
  EXPECT_EQ(version["additionalPrinterColumns"][0]["name"].String(), "Size");
  EXPECT_EQ(version["name"].String(), "v1");
  EXPECT_FALSE(crd->Root()["status"]);
  EXPECT_FALSE(crd->Root()["metadata"]["managedFields"]);

  // The custom type is catalogued and (scope "all") watched metadata-only.
  ASSERT_TRUE(WaitFor([&] { return c->CustomResources().size() == 1; }));
  engine::CRMeta w = c->CustomResources()[0];
  EXPECT_EQ(w.GVR, "example.com/v1/widgets");
  EXPECT_EQ(w.Kind, "Widget");
  EXPECT_EQ(w.NS, "default");
  EXPECT_EQ(w.Name, "w1");
  ASSERT_EQ(w.Owners.size(), 1u);
  EXPECT_EQ(w.Owners[0].uid, "u1");
  EXPECT_EQ(c->KindIDFor("Widget"), "example.com/v1/widgets");
  EXPECT_GE(sink_->Count("gvr fake apiextensions.k8s.io/v1/customresourcedefinitions"), 1);

  // Deleting the definition marks the blob.
  sink_->Clear();
  ASSERT_TRUE(server_->Remove("customresourcedefinitions", "", "widgets.example.com"));
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") >= 1; }));
}

TEST_F(ClusterTest, KindsResolveOverTheCoreTableAndTheCatalogue) {
  ASSERT_TRUE(server_->Put(kWidgetCRD).has_value());
  std::string other = kWidgetCRD;
  for (auto [from, to] : {std::pair<std::string, std::string>{"widgets.example.com", "widgets.acme.io"},
                          {"\"group\": \"example.com\"", "\"group\": \"acme.io\""}}) {
    other.replace(other.find(from), from.size(), to);
  }
  ASSERT_TRUE(server_->Put(other).has_value());
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo("example.com/v1/widgets") && c->ResourceInfo("acme.io/v1/widgets"); }));
  ASSERT_TRUE(Discovered(c));
  EXPECT_EQ(c->KindIDFor("Widget"), "acme.io/v1/widgets");  // the smaller key of two groups
  EXPECT_EQ(c->KindIDFor("Deployment"), "deployments");
  EXPECT_EQ(c->KindIDFor("Gadget"), "gadgets");
  // Items of a type listed by its resource key carry the key as their kind.
  EXPECT_EQ(c->KindIDFor("v1/secrets"), "secrets");
  EXPECT_EQ(c->KindIDFor("/v1/secrets"), "secrets");
  EXPECT_EQ(c->KindIDFor("secrets"), "secrets");
  EXPECT_EQ(c->KindIDFor("acme.io/v1/widgets"), "acme.io/v1/widgets");

  struct Case {
    std::string key;
    std::string group, version, resource;
    bool namespaced;
  };
  for (const Case& tc : std::vector<Case>{{"nodes", "", "v1", "nodes", false},
                                          {"hpas", "autoscaling", "v2", "horizontalpodautoscalers", true},
                                          {"acme.io/v1/widgets", "acme.io", "v1", "widgets", true},
                                          {"storage.k8s.io/v1/storageclasses", "storage.k8s.io", "v1", "storageclasses", false},
                                          {"v1/nodes", "", "v1", "nodes", false}}) {
    auto r = c->resolveGVR({}, tc.key);
    ASSERT_TRUE(r.has_value()) << tc.key;
    EXPECT_EQ(r->Group, tc.group) << tc.key;
    EXPECT_EQ(r->Version, tc.version) << tc.key;
    EXPECT_EQ(r->Resource, tc.resource) << tc.key;
    EXPECT_EQ(r->Namespaced, tc.namespaced) << tc.key;
  }
  // A type discovery does not know has no scope to go by: no guess, whichever way it would fall. The
  // sweep that catalogued the widgets saw every group, and the documents read again for the keys
  // say the same: the server has no such type (another version of a catalogued type included).
  struct Refused {
    std::string key;
    int status;
    std::string text;
  };
  for (const Refused& tc : std::vector<Refused>{
           {"a/b/c/d", 400, "malformed gvr \"a/b/c/d\""},
           {"example.com/v2/widgets", 404, "the server doesn't have a resource type \"example.com/v2/widgets\""},
           {"example.com/v9/unknown", 404, "the server doesn't have a resource type \"example.com/v9/unknown\""},
           {"v1/things", 404, "the server doesn't have a resource type \"v1/things\""}}) {
    auto bad = c->resolveGVR({}, tc.key);
    ASSERT_FALSE(bad.has_value()) << tc.key;
    EXPECT_EQ(apierr::HTTPStatus(bad.error()), tc.status) << tc.key;
    EXPECT_EQ(bad.error().Message(), tc.text) << tc.key;
  }
}

// ---- Discovery trouble ---------------------------------------------------------------------

// A key the catalogue lacks is a type the server does not have only when the last sweep saw its
// group: a group that did not answer (the core group too) or a sweep that failed outright leaves it
// unknown. (No definitions in the store: no sweep but the test's runs after the first.)
TEST_F(ClusterTest, AnUncataloguedKeyIsMissingOnlyWhereTheLastSweepLooked) {
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(Discovered(c));
  const std::string missing = "the server doesn't have a resource type ";
  const std::string unknown = "cannot be listed yet: the cluster's resource types are not discovered";
  struct Case {
    std::string what;
    std::function<void()> before;  // changes the server before the sweep
    std::vector<std::pair<std::string, std::string>> answers;  // key -> "STATUS message"
  };
  const std::vector<Case> cases = {
      {"every group answered", [] {},
       {{"v1/things", "404 " + missing + "\"v1/things\""}, {"x.io/v1/things", "404 " + missing + "\"x.io/v1/things\""}}},
      {"the core group failed", [&] { server_->FailGroupVersion("v1"); },
       {{"v1/things", "503 resource \"v1/things\" cannot be listed yet: v1 did not answer the last discovery"},
        {"x.io/v1/things", "404 " + missing + "\"x.io/v1/things\""}}},
      {"the sweep failed outright",
       [&] {
         server_->RestoreGroupVersion("v1");
         server_->AddFault({"/apis", "GET", fakeapi::FaultAction::kStatus, 500, "etcd is sad", -1, ""});
       },
       {{"v1/things", "503 resource \"v1/things\" " + unknown},
        {"x.io/v1/things", "503 resource \"x.io/v1/things\" " + unknown}}},
      {"every group answered again", [&] { server_->ClearFaults(); },
       {{"v1/things", "404 " + missing + "\"v1/things\""}, {"x.io/v1/things", "404 " + missing + "\"x.io/v1/things\""}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    tc.before();
    c->discoverOnce();
    for (const auto& [key, want] : tc.answers) {
      auto r = c->resolveGVR({}, key);
      ASSERT_FALSE(r.has_value()) << key;
      EXPECT_EQ(fmt::format("{} {}", apierr::HTTPStatus(r.error()), r.error().Message()), want);
    }
  }
}

// A miss whose caller gives up leaves the read of the document under way to the misses that wait
// for it: they have its answer, and the document is read once.
// (The gadgets are served only in their group's older version, which no sweep reads.)
TEST_F(ClusterTest, AMissReadOutlivesTheCallerThatStartedIt) {
  ASSERT_TRUE(server_->Put(kWidgetCRD).has_value());
  ASSERT_TRUE(server_->Put(R"({"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "gadgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced", "names": {"plural": "gadgets", "kind": "Gadget"},
             "versions": [{"name": "v1beta1", "served": true, "storage": true}]}})")
                  .has_value());
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(Discovered(c));
  const std::string key = "example.com/v1beta1/gadgets";

  server_->AddDelay({"/apis/example.com/v1beta1", std::chrono::seconds(60), 1});
  std::optional<base::Result<ResolvedGVR>> impatient, patient;
  std::thread first([&] { impatient = c->resolveGVR(k8s::Context{}.WithTimeout(std::chrono::seconds(2)), key); });
  EXPECT_TRUE(WaitFor([&] { return server_->HeldRequests() == 1; }));
  std::thread second([&] { patient = c->resolveGVR({}, key); });
  first.join();
  server_->ReleaseDelays();  // the first caller has left; its read is still held
  second.join();
  ASSERT_FALSE(impatient->has_value());
  EXPECT_TRUE(k8s::IsTimeout(impatient->error())) << impatient->error().Message();
  ASSERT_TRUE(patient->has_value()) << patient->error().Message();
  EXPECT_EQ((*patient)->Version, "v1beta1");
  EXPECT_TRUE((*patient)->Namespaced);
  EXPECT_EQ(server_->RequestCount("GET /apis/example.com/v1beta1"), 1);
}

TEST_F(ClusterTest, AFailingGroupVersionIsLoggedOnceAndItsTypesSurvive) {
  ASSERT_TRUE(server_->Put(kWidgetCRD).has_value());
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo("example.com/v1/widgets").has_value(); }));
  CapturedLog log;
  server_->FailGroupVersion("example.com/v1");
  server_->FailGroupVersion("batch/v1");
  c->discoverOnce();
  c->discoverOnce();
  EXPECT_EQ(log.Count("discovery INCOMPLETE"), 1);
  EXPECT_EQ(log.Count("[fake] discovery INCOMPLETE — 2 API group(s) did not answer: batch/v1 (the server is "
                      "currently unable to handle the request); example.com/v1 (the server is currently unable "
                      "to handle the request).\n  Their types survive from the last good sweep"),
            1);
  EXPECT_TRUE(c->ResourceInfo("example.com/v1/widgets").has_value());

  server_->RestoreGroupVersion("example.com/v1");
  server_->RestoreGroupVersion("batch/v1");
  c->discoverOnce();
  c->discoverOnce();
  EXPECT_EQ(log.Count("[fake] discovery: every API group answered again"), 1);
  EXPECT_EQ(log.Count("discovery INCOMPLETE"), 1);
}

TEST_F(ClusterTest, AFailedDiscoveryIsLoggedWhenItChanges) {
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("dirty fake|crds") == 1; }));  // the first sweep ended
  CapturedLog log;
  // Every request under /apis fails until the fault is cleared (a count of hits could be spent by
  // the watch of definitions instead of the sweeps).
  server_->AddFault({"/apis", "GET", fakeapi::FaultAction::kStatus, 500, "etcd is sad", -1, ""});
  sink_->Clear();
  c->discoverOnce();
  EXPECT_EQ(log.Count("[fake] discovery: etcd is sad"), 1);
  EXPECT_EQ(sink_->Count("dirty fake|crds"), 0);  // a sweep without any list marks nothing
  c->discoverOnce();
  server_->ClearFaults();
  c->discoverOnce();
  EXPECT_EQ(log.Count("[fake] discovery: the API server is answering again"), 1);
  EXPECT_EQ(log.Count("[fake] discovery: etcd is sad"), 1);
}

// A first sweep that the server did not answer (its group list failing, or not answering within the
// bound) is tried again within seconds, not at the 300 s period: the types are catalogued soon after
// the server answers.
TEST_F(ClusterTest, AFirstDiscoveryThatFailedIsTriedAgainWithinSeconds) {
  struct Case {
    std::string name;
    fakeapi::FaultAction action;
  };
  for (const Case& tc : {Case{"the group list answers 500", fakeapi::FaultAction::kStatus},
                         Case{"the group list does not answer", fakeapi::FaultAction::kHang}}) {
    SCOPED_TRACE(tc.name);
    server_->AddFault({"/apis", "GET", tc.action, 500, "etcd is sad", -1, ""});
    CapturedLog log;
    ClusterOptions opts;
    opts.discovery_timeout = std::chrono::milliseconds(500);
    auto c = StartCluster(kScopeLazy, opts);
    ASSERT_TRUE(WaitFor([&] { return log.Count("[fake] discovery: ") > 0; }));
    server_->ClearFaults();
    EXPECT_TRUE(WaitFor([&] { return log.Count("[fake] discovery: the API server is answering again") == 1; }))
        << log.Text();
    EXPECT_TRUE(Discovered(c));
    StopClusters();
  }
}

// ---- Reads before Start, log tails -----------------------------------------------------------

TEST_F(ClusterTest, BeforeStartEveryReadIsEmpty) {
  ASSERT_TRUE(server_->LoadYaml(kEveryKind).has_value());
  auto built = NewCluster("fake", kScopeAll, nullptr, base::StopSignal::New());
  ASSERT_TRUE(built.has_value());
  ClusterPtr c = *built;
  for (const auto& row : coreKinds()) {
    EXPECT_TRUE(c->items(row.ID).empty());
    EXPECT_EQ(c->CountOf(row.ID), 0);
    EXPECT_FALSE(c->kindSynced(row.ID));
    EXPECT_FALSE(c->KindReadable(row.ID));
  }
  EXPECT_TRUE(c->Pods().empty());
  EXPECT_FALSE(c->PodsKnown() || c->NodesKnown() || c->EventsKnown() || c->ConfigMapsKnown() || c->SecretsKnown() ||
               c->StorageClassesKnown());
  EXPECT_FALSE(c->synced());
  WatchStatsInfo s = c->WatchStats();
  EXPECT_EQ(s.CoreInformers, 0);
  EXPECT_EQ(s.GenericWatches, 0);
  EXPECT_FALSE(s.Synced);
  EXPECT_TRUE(c->Namespaces().empty());
  EXPECT_EQ(c->RESTConfig().host, server_->Url());
  EXPECT_EQ(c->RESTConfig().qps, 50);
  EXPECT_EQ(c->RESTConfig().burst, 100);
  EXPECT_EQ(c->ScrapeClient()->config().qps, 200);
  EXPECT_EQ(c->ScrapeClient()->config().burst, 400);
  ASSERT_NE(c->Metrics(), nullptr);
  EXPECT_EQ(c->Metrics()->ScrapeClient(), c->ScrapeClient());
}

TEST_F(ClusterTest, LogTailsAreCutAt256KiB) {
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"default"},)"
                           R"("spec":{"containers":[{"name":"app","image":"x"},{"name":"side","image":"y"}]}})")
                  .has_value());
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
  const std::size_t limit = 256 * 1024;
  struct Case {
    std::size_t bytes;
    bool cut;
  };
  for (const Case& tc : {Case{limit, false}, Case{limit + 1, true}}) {
    SCOPED_TRACE(tc.bytes);
    server_->SetPodLog("default", "p", "app", std::string(tc.bytes - 1, 'x') + "\n");
    // No container named: the first container of the cached pod.
    auto text = c->LogTailErr(k8s::Context{}, "default", "p", "", false, 100);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    if (!tc.cut) {
      EXPECT_EQ(text->size(), limit);
      EXPECT_EQ(text->back(), '\n');
    } else {
      EXPECT_EQ(text->substr(0, limit), std::string(limit, 'x'));
      EXPECT_EQ(text->substr(limit), "\n… log tail cut: more than 256KB of output, the rest was not read\n");
    }
  }
  auto missing = c->LogTailErr(k8s::Context{}, "default", "nope", "", false, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(apierr::HTTPStatus(missing.error()), 404);
  EXPECT_EQ(missing.error().Message(), "pods \"nope\" not found");
  EXPECT_EQ(c->LogTail("default", "nope", "", false, 10), "");
  EXPECT_EQ(c->LogTailer(k8s::Context{})("default", "p", "side", false, 1), "p side line 3\n");
}

}  // namespace
}  // namespace torvane::kube
