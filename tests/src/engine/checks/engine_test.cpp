// The check engine: the rule table, groups, scope, walks and the shared routines.

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/checks/internal.h"
#include "tests/src/engine/checks/fixture.h"

namespace torvane::checks {
namespace {

using namespace testing_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::set<std::string> RulesOf(const std::vector<CheckFinding>& findings) {
  std::set<std::string> out;
  for (const auto& f : findings) out.insert(f.Rule);
  return out;
}

TEST(RuleTableTest, TwentyEightRulesInTableOrderWithGroupsWhyAndDocs) {
  std::vector<std::string> ids;
  for (const Rule& r : Rules()) {
    ids.push_back(r.ID);
    EXPECT_FALSE(r.Group.empty()) << r.ID;
    EXPECT_FALSE(r.Why.empty()) << r.ID;
    EXPECT_TRUE(r.Docs.starts_with("https://kubernetes.io/docs/")) << r.ID;
    EXPECT_NE(r.Eval, nullptr) << r.ID;
  }
  EXPECT_THAT(ids, ElementsAre("host-network", "host-namespaces", "hostpath-volume",
                               "privileged-container", "dangerous-capability",
                               "privilege-escalation", "runs-as-root", "writable-root-fs",
                               "automount-default-token", "cluster-admin-binding",
                               "wildcard-permissions", "escalating-verbs",
                               "cluster-wide-secret-read", "no-resource-requests",
                               "no-memory-limit", "latest-image-tag", "no-readiness-probe",
                               "no-liveness-probe", "single-replica", "bare-pod",
                               "default-namespace", "no-pdb", "no-spread", "pdb-zero-disruptions",
                               "cpu-request-oversized", "memory-request-undersized",
                               "memory-peak-near-limit", "hpa-without-cpu-requests"));
  EXPECT_EQ(ruleDocs().size(), 28u);

  // Spot checks of the columns the catalogue shows.
  const std::vector<Rule> cat = Catalog();
  EXPECT_EQ(cat[9].Standard, "Kubernetes RBAC Good Practices");
  EXPECT_EQ(cat[9].Group, "rbac");
  EXPECT_EQ(cat[21].NeedsKind, "pdbs");
  EXPECT_EQ(cat[24].Category, "efficiency");
  int needs_usage = 0;
  for (const Rule& r : cat) needs_usage += r.NeedsUsage;
  EXPECT_EQ(needs_usage, 3);
}

// A cluster where every group has something to say: a privileged, unprobed, single-replica
// Deployment in default without requests on a floating tag, a wildcard ClusterRole and a stuck
// budget.
constexpr std::string_view kNoisy =
    R"({"kind":"Deployment","metadata":{"name":"web","namespace":"default"},"spec":{"replicas":1,)"
    R"("template":{"metadata":{"labels":{"app":"web"}},"spec":{"hostNetwork":true,)"
    R"("containers":[{"name":"app","image":"nginx","securityContext":{"privileged":true}}]}}}})"
    R"({"kind":"ClusterRole","metadata":{"name":"ops"},"rules":[{"verbs":["*"],"resources":["*"],"apiGroups":["*"]}]})"
    R"({"kind":"PodDisruptionBudget","metadata":{"name":"web","namespace":"default"},)"
    R"("status":{"expectedPods":1,"disruptionsAllowed":0}})"
    R"({"kind":"HorizontalPodAutoscaler","metadata":{"name":"web","namespace":"default"},)"
    R"("spec":{"scaleTargetRef":{"kind":"Deployment","name":"web"}}})";

TEST(RunChecksTest, DisabledGroupsRemoveExactlyTheirRules) {
  engine::MemView view = ViewOf(kNoisy);
  const std::set<std::string> all = RulesOf(RunChecksWith(view, "", {}, {}, {}));
  std::map<std::string, std::string> group_of;
  for (const Rule& r : Rules()) group_of[r.ID] = r.Group;

  for (std::string group : {"pod-security", "rbac", "right-sizing", "no-such-group"}) {
    SCOPED_TRACE(group);
    const std::set<std::string> got = RulesOf(RunChecksWith(view, "", {}, {group}, {}));
    std::set<std::string> want;
    for (const auto& id : all) {
      if (group_of[id] != group) want.insert(id);
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(all.contains("host-network"));
  EXPECT_TRUE(all.contains("wildcard-permissions"));
  EXPECT_TRUE(all.contains("hpa-without-cpu-requests"));
  EXPECT_EQ(RunChecksWithUsage(view, "", {}), RunChecksWith(view, "", {}, {}, {}));
}

TEST(RunChecksTest, AnEmptyNamespaceScopeLeavesOnlyClusterWideRBAC) {
  engine::MemView view = ViewOf(kNoisy);
  EXPECT_EQ(RulesOf(RunChecksWith(view, "empty", {}, {}, {})),
            (std::set<std::string>{"wildcard-permissions", "escalating-verbs"}));
}

TEST(WalkTest, WorkloadsByKindThenNamespaceAndNameThenUnmanagedPods) {
  // The view lists everything in reverse; the walk order does not depend on it.
  engine::MemView view = ViewOf(
      Pod("z-bare", CleanSpec(), "b") + Pod("a-bare", CleanSpec(), "b") +
      Pod("bare", CleanSpec(), "a") +
      Pod("done", CleanSpec(), "a", "Succeeded") +
      Pod("orphan-rs-pod", CleanSpec(), "a", "Running",
          R"([{"kind":"ReplicaSet","name":"orphan","uid":"o"}])") +
      Pod("dep-pod", CleanSpec(), "a", "Running",
          R"([{"kind":"ReplicaSet","name":"web-1","uid":"r"}])") +
      Pod("cron-pod", CleanSpec(), "a", "Running",
          R"([{"kind":"Job","name":"nightly-1","uid":"j"}])") +
      R"({"kind":"ReplicaSet","metadata":{"name":"web-1","namespace":"a",)"
      R"("ownerReferences":[{"kind":"Deployment","name":"web","uid":"d"}]}})"
      R"({"kind":"ReplicaSet","metadata":{"name":"orphan","namespace":"a"}})" +
      Deploy("nightly", CleanSpec(), -1, "a", "CronJob") +
      R"({"kind":"Job","metadata":{"name":"nightly-1","namespace":"a",)"
      R"("ownerReferences":[{"kind":"CronJob","name":"nightly","uid":"c"}]},"spec":{"template":{"spec":{}}}})" +
      Deploy("once", CleanSpec(), -1, "a", "Job") + Deploy("agent", CleanSpec(), -1, "a", "DaemonSet") +
      Deploy("db", CleanSpec(), -1, "a", "StatefulSet") + Deploy("web", CleanSpec(), 0, "b") +
      Deploy("web", CleanSpec(), -1, "a"));

  std::vector<std::string> walked;
  std::vector<int> replicas;
  Ctx ctx(view, "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ctx.PodSpecs([&](const engine::Workload& w) {
    walked.push_back(w.Kind + "/" + w.NS + "/" + w.Name);
    replicas.push_back(w.Replicas);
  });
  EXPECT_THAT(walked, ElementsAre("Deployment/a/web", "Deployment/b/web", "StatefulSet/a/db",
                                  "DaemonSet/a/agent", "Job/a/once", "CronJob/a/nightly",
                                  "Pod/a/bare", "Pod/a/orphan-rs-pod", "Pod/b/a-bare",
                                  "Pod/b/z-bare"));
  EXPECT_THAT(replicas, ElementsAre(1, 0, 1, 1, 1, 1, 1, 1, 1, 1));

  // A scope keeps only its namespace; the run index gives the same walk.
  walked.clear();
  RunIndex run{walkWorkloads(view, "b"), unmanagedPods(view, "b")};
  Ctx scoped(view, "b", nullptr, nullptr, nullptr, nullptr, nullptr, &run);
  scoped.PodSpecs([&](const engine::Workload& w) { walked.push_back(w.Kind + "/" + w.Name); });
  EXPECT_THAT(walked, ElementsAre("Deployment/web", "Pod/a-bare", "Pod/z-bare"));
}

TEST(ObservedTest, PeaksAreTheLargestAndSampleCountsTheSmallest) {
  engine::MemView view = ViewOf(
      Deploy("web", CleanSpec(), 2) +
      R"({"kind":"ReplicaSet","metadata":{"name":"web-1","namespace":"shop",)"
      R"("ownerReferences":[{"kind":"Deployment","name":"web","uid":"d"}]}})" +
      Pod("web-1-a", CleanSpec(), "shop", "Running", R"([{"kind":"ReplicaSet","name":"web-1","uid":"r"}])") +
      Pod("web-1-b", CleanSpec(), "shop", "Running", R"([{"kind":"ReplicaSet","name":"web-1","uid":"r"}])"));
  engine::UsageFor usage = [](std::string_view, std::string_view pod,
                              std::string_view) -> std::optional<engine::ContainerUsage> {
    if (pod == "web-1-a") return engine::ContainerUsage{300, 1e6, 200, 7200, 150, 3600};
    return std::nullopt;  // just started, no history
  };
  const engine::PodIndex pods = engine::NewPodIndex(view);
  Ctx ctx(view, "", nullptr, nullptr, &usage, &pods, nullptr, nullptr);
  const engine::Workload w = walkWorkloads(view, "").at(0);
  auto u = ctx.Observed("app", w);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->PeakCPUMilli, 300);
  EXPECT_EQ(u->PeakMemBytes, 1e6);
  EXPECT_EQ(u->CPUSamples, 0);
  EXPECT_EQ(u->MemWindowSec, 0);
  EXPECT_FALSE(u->TrustworthyCPU());

  engine::UsageFor none;
  Ctx no_usage(view, "", nullptr, nullptr, &none, &pods, nullptr, nullptr);
  EXPECT_FALSE(no_usage.Observed("app", w).has_value());
  engine::Workload other = w;
  other.Name = "api";
  EXPECT_FALSE(ctx.Observed("app", other).has_value());
}

TEST(UsageReadyTest, OnlyTrustworthyHistoryOfRunningPodsCounts) {
  const std::string spec = R"({"initContainers":[{"name":"mesh","restartPolicy":"Always"}],"containers":[{"name":"app"}]})";
  engine::MemView view = ViewOf(Pod("p", spec, "shop", "Pending") + Pod("q", spec, "shop", "Running"));
  auto usage_of = [](std::string want_pod, std::string want_container) {
    return [=](std::string_view, std::string_view pod,
               std::string_view container) -> std::optional<engine::ContainerUsage> {
      if (pod == want_pod && container == want_container) {
        return engine::ContainerUsage{0, 0, 0, 0, 120, 1800};
      }
      return engine::ContainerUsage{0, 0, 119, 7200, 500, 1799};
    };
  };
  EXPECT_FALSE(UsageReady(view, {}));
  EXPECT_FALSE(UsageReady(view, usage_of("p", "app")));  // p is not Running
  EXPECT_TRUE(UsageReady(view, usage_of("q", "mesh")));  // native sidecars count
  EXPECT_TRUE(UsageReady(view, usage_of("q", "app")));
}

// A view that can vouch for no kind at all.
class NothingReadable : public engine::MemView {
 public:
  bool KindReadable(std::string_view) const override { return false; }
};

TEST(CanReadKindTest, EmptyKindAlwaysReadableOtherwiseTheViewDecides) {
  NothingReadable nothing;
  engine::MemView mem;
  EXPECT_TRUE(CanReadKind(nothing, ""));
  EXPECT_FALSE(CanReadKind(nothing, "pdbs"));
  mem.unreadable = {"pdbs"};
  EXPECT_FALSE(CanReadKind(mem, "pdbs"));
  EXPECT_TRUE(CanReadKind(mem, "roles"));

  // A view that does not implement KindReader reads everything.
  class Bare : public engine::View {
   public:
#define NONE(T, M) \
  std::vector<T> M() const override { return {}; }
    NONE(k8s::ClusterRoleBinding, ClusterRoleBindings)
    NONE(k8s::ClusterRole, ClusterRoles)
    NONE(k8s::ConfigMap, ConfigMaps)
    NONE(k8s::CronJob, CronJobs)
    NONE(engine::CRMeta, CustomResources)
    NONE(k8s::DaemonSet, DaemonSets)
    NONE(k8s::Deployment, Deployments)
    NONE(k8s::Event, EventList)
    NONE(k8s::HorizontalPodAutoscaler, HPAs)
    NONE(k8s::Ingress, Ingresses)
    NONE(k8s::Job, Jobs)
    NONE(k8s::Node, Nodes)
    NONE(k8s::PodDisruptionBudget, PDBs)
    NONE(k8s::PersistentVolumeClaim, PVCs)
    NONE(k8s::Pod, Pods)
    NONE(k8s::ReplicaSet, ReplicaSets)
    NONE(k8s::RoleBinding, RoleBindings)
    NONE(k8s::Role, Roles)
    NONE(k8s::Secret, Secrets)
    NONE(k8s::Service, Services)
    NONE(k8s::StatefulSet, StatefulSets)
    NONE(k8s::StorageClass, StorageClasses)
#undef NONE
  } bare;
  EXPECT_TRUE(CanReadKind(bare, "pdbs"));
}

TEST(CountScannedTest, CountsWorkloadsBarePodsRBACAndBudgets) {
  engine::MemView view = ViewOf(
      Deploy("web", CleanSpec()) + Deploy("api", CleanSpec(), 2, "other") + Pod("bare", CleanSpec()) +
      R"({"kind":"Role","metadata":{"name":"r","namespace":"shop"}})"
      R"({"kind":"Role","metadata":{"name":"r","namespace":"other"}})"
      R"({"kind":"RoleBinding","metadata":{"name":"rb","namespace":"shop"}})"
      R"({"kind":"PodDisruptionBudget","metadata":{"name":"p","namespace":"shop"}})"
      R"({"kind":"ClusterRole","metadata":{"name":"admin"}})"
      R"({"kind":"ClusterRole","metadata":{"name":"system:node"}})"
      R"({"kind":"ClusterRole","metadata":{"name":"view"}})"
      R"({"kind":"ClusterRoleBinding","metadata":{"name":"a"}})"
      R"({"kind":"ClusterRoleBinding","metadata":{"name":"b"}})");
  // web, bare, Role, RoleBinding, budget, view, two bindings.
  EXPECT_EQ(CountScanned(view, "shop"), 8);
  EXPECT_EQ(CountScanned(view, ""), 10);
}

TEST(SharedRoutinesTest, FloatingTags) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"nginx", true},
      {"nginx:latest", true},
      {"registry.example/team/app:latest", true},
      {"registry.example/team/app:1.2", false},
      {"registry.example:5000/app", true},
      {"registry.example:5000/app:2", false},
      {"app@sha256:abc", false},
      {"app:latest@sha256:abc", false},
  };
  for (const auto& [image, want] : cases) EXPECT_EQ(floatingTag(image), want) << image;
}

TEST(SharedRoutinesTest, WindowsAndHeadroom) {
  const std::vector<std::pair<std::int64_t, std::string>> windows = {
      {0, "0m"}, {1800, "30m"}, {3599, "59m"}, {3600, "1h00m"}, {5400, "1h30m"}, {7500, "2h05m"}};
  for (const auto& [s, want] : windows) EXPECT_EQ(window(s), want) << s;
  const std::vector<std::pair<std::int64_t, std::int64_t>> headrooms = {
      {0, 50}, {40, 50}, {100, 130}, {240, 300}, {900, 1200}, {1600, 2000}, {800, 1000}};
  for (const auto& [peak, want] : headrooms) EXPECT_EQ(headroom(peak), want) << peak;
  EXPECT_TRUE(builtinClusterRole("system:anything"));
  EXPECT_TRUE(builtinClusterRole("edit"));
  EXPECT_FALSE(builtinClusterRole("view"));
}

TEST(FindingJsonTest, EveryKeyIsWrittenInFieldOrder) {
  EXPECT_EQ(boost::json::serialize(ToJson(CheckFinding{"bare-pod", "info", "Pod", "", "x", "m", ""})),
            R"({"rule":"bare-pod","sev":"info","kind":"Pod","ns":"","name":"x","message":"m","suggestion":""})");
}

}  // namespace
}  // namespace torvane::checks
