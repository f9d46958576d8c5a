// Which object changes become journal entries and what they say.

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/k8s/object.h"
#include "src/kube/timeline/timeline.h"

namespace torvane::timeline {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::int64_t kNow = 1'800'000'000;

k8s::ObjectPtr Obj(const json::value& v) {
  auto o = k8s::Object::FromValue(v);
  EXPECT_TRUE(o) << o.error().Message();
  return *o;
}

json::object Meta(std::string ns, std::string name, json::object extra = {}) {
  json::object m{{"name", name}};
  if (!ns.empty()) m["namespace"] = ns;
  for (auto& [k, v] : extra) m[k] = v;
  return m;
}

json::value Container(std::string name, std::string image, std::string env_value = "1") {
  return json::object{{"name", name}, {"image", image},
                      {"env", json::array{json::object{{"name", "LEVEL"}, {"value", env_value}}}}};
}

// A Deployment (or another workload kind) with replicas (nullopt: field absent), generation and
// containers.
json::value Workload(std::string kind, std::optional<int> replicas, int generation, json::array containers,
                     json::array conditions = {}) {
  json::object spec{{"template", json::object{{"spec", json::object{{"containers", containers}}}}}};
  if (replicas) spec["replicas"] = *replicas;
  return json::object{{"kind", kind},
                      {"metadata", Meta("shop", "web", {{"generation", generation}})},
                      {"spec", spec},
                      {"status", json::object{{"conditions", conditions}}}};
}

json::value ContainerStatus(std::string name, int restarts, std::string reason = "", std::optional<int> exit_code = {}) {
  json::object s{{"name", name}, {"restartCount", restarts}, {"ready", true}};
  if (exit_code) {
    json::object term{{"exitCode", *exit_code}};
    if (!reason.empty()) term["reason"] = reason;
    s["lastState"] = json::object{{"terminated", term}};
  }
  return s;
}

json::value Pod(json::array statuses, std::string phase = "Running", std::string reason = "",
                json::array init_containers = {}, json::array init_statuses = {}) {
  json::object status{{"phase", phase}, {"containerStatuses", statuses}, {"initContainerStatuses", init_statuses}};
  if (!reason.empty()) status["reason"] = reason;
  return json::object{{"metadata", Meta("shop", "api-0")},
                      {"spec", json::object{{"initContainers", init_containers}, {"containers", json::array{}}}},
                      {"status", status}};
}

json::value ConfigMap(json::object data, json::object binary = {}, json::object labels = {}) {
  return json::object{{"kind", "ConfigMap"},
                      {"metadata", Meta("shop", "cfg", {{"labels", labels}})},
                      {"data", data},
                      {"binaryData", binary}};
}

json::value Secret(json::object data, std::string rv, std::string type = "Opaque", json::object labels = {}) {
  return json::object{{"kind", "Secret"},
                      {"metadata", Meta("shop", "sec", {{"resourceVersion", rv}, {"labels", labels}})},
                      {"type", type},
                      {"data", data}};
}

json::value HelmSecret(std::string status, std::string version = "7") {
  return Secret({{"release", "<redacted>"}}, "1", "helm.sh/release.v1",
                {{"name", "shop-release"}, {"version", version}, {"status", status}, {"owner", "helm"}});
}

json::value Node(std::string ready, bool unschedulable = false, json::array extra_conditions = {}) {
  json::array conds = extra_conditions;
  if (!ready.empty()) conds.push_back(json::object{{"type", "Ready"}, {"status", ready}});
  return json::object{{"kind", "Node"},
                      {"metadata", Meta("", "node-1")},
                      {"spec", json::object{{"unschedulable", unschedulable}}},
                      {"status", json::object{{"conditions", conds}}}};
}

json::value Job(json::array conditions, bool owned = false) {
  json::object meta = Meta("batch", "nightly");
  if (owned) meta["ownerReferences"] = json::array{json::object{{"kind", "CronJob"}, {"name", "nightly"}}};
  return json::object{{"kind", "Job"}, {"metadata", meta}, {"status", json::object{{"conditions", conditions}}}};
}

json::value Cond(std::string type, std::string status, std::string reason = "") {
  json::object c{{"type", type}, {"status", status}};
  if (!reason.empty()) c["reason"] = reason;
  return c;
}

// The parts of an entry the rules decide (Seq and T are the journal's).
struct Want {
  std::string sev, cat, kind, ns, name, title;
  std::vector<std::string> detail;
};

enum class Op { kAdd, kUpdate, kDelete };

struct Case {
  std::string name;
  Op op;
  std::string kind_id;
  json::value old_obj;  // kUpdate only
  json::value new_obj;
  std::vector<Want> want;
};

class Entries : public ::testing::Test {
 protected:
  std::vector<TimelineEntry> Run(Op op, const std::string& kind, const json::value& old_v, const json::value& new_v) {
    std::size_t before = journal_.Since(0).first.size();
    if (op == Op::kAdd) {
      journal_.OnAdd(kind, Obj(new_v));
    } else if (op == Op::kDelete) {
      journal_.OnDelete(kind, Obj(new_v));
    } else {
      journal_.OnUpdate(kind, Obj(old_v), Obj(new_v));
    }
    auto all = journal_.Since(0).first;
    return std::vector<TimelineEntry>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto got = Run(c.op, c.kind_id, c.old_obj, c.new_obj);
      ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << (got.empty() ? "" : got[0].Title);
      for (std::size_t i = 0; i < got.size(); ++i) {
        const Want& w = c.want[i];
        const TimelineEntry& e = got[i];
        EXPECT_EQ(e.Severity, w.sev) << c.name;
        EXPECT_EQ(e.Category, w.cat) << c.name;
        EXPECT_EQ(e.Kind, w.kind) << c.name;
        EXPECT_EQ(e.NS, w.ns) << c.name;
        EXPECT_EQ(e.Name, w.name) << c.name;
        EXPECT_EQ(e.Title, w.title) << c.name;
        EXPECT_EQ(e.Detail, w.detail) << c.name;
        EXPECT_EQ(e.T, kNow) << c.name;
      }
    }
  }

  base::ManualClock clock_{base::FromUnixSeconds(kNow)};
  std::string listing_;  // the kind id whose first listing is under way ("" when none)
  Timeline journal_{"prod", nullptr, [this](std::string_view kind) { return kind != listing_; }, clock_};
};

// Changes of a kind count from the end of its own first listing, whatever other kinds do.
TEST_F(Entries, NothingOfAKindBeforeItHasListed) {
  listing_ = "deployments";
  auto d3 = Workload("Deployment", 3, 1, {Container("app", "img:1")});
  auto d5 = Workload("Deployment", 5, 1, {Container("app", "img:1")});
  EXPECT_TRUE(Run(Op::kUpdate, "deployments", d3, d5).empty());
  EXPECT_TRUE(Run(Op::kAdd, "deployments", {}, d3).empty());
  EXPECT_TRUE(Run(Op::kDelete, "deployments", {}, d3).empty());
  json::value ns = json::object{{"kind", "Namespace"}, {"metadata", Meta("", "team-a")}};
  EXPECT_EQ(Run(Op::kAdd, "namespaces", {}, ns).size(), 1u);
  listing_.clear();
  EXPECT_EQ(Run(Op::kUpdate, "deployments", d3, d5).size(), 1u);
}

TEST_F(Entries, AdditionsAndDeletions) {
  auto deploy = Workload("Deployment", 1, 1, {Container("app", "img:1")});
  json::value ns = json::object{{"kind", "Namespace"}, {"metadata", Meta("", "team-a")}};
  const std::vector<Case> cases = {
      {"deployment created", Op::kAdd, "deployments", {}, deploy,
       {{"info", "lifecycle", "Deployment", "shop", "web", "Deployment created", {}}}},
      {"namespace created", Op::kAdd, "namespaces", {}, ns,
       {{"info", "lifecycle", "Namespace", "", "team-a", "Namespace created", {}}}},
      {"job started", Op::kAdd, "jobs", {}, Job({}), {{"info", "job", "Job", "batch", "nightly", "Job started", {}}}},
      {"job of a cronjob", Op::kAdd, "jobs", {}, Job({}, true), {}},
      {"helm install started", Op::kAdd, "secrets", {}, HelmSecret("pending-upgrade"),
       {{"info", "helm", "Helm", "shop", "shop-release", "Helm upgrade started \u2192 rev 7", {}}}},
      {"helm release added with a settled status", Op::kAdd, "secrets", {}, HelmSecret("deployed", "3"),
       {{"info", "helm", "Helm", "shop", "shop-release", "Helm release started \u2192 rev 3", {}}}},
      {"helm secret without version", Op::kAdd, "secrets", {},
       Secret({}, "1", "helm.sh/release.v1", {{"name", "r"}, {"version", ""}}), {}},
      {"plain secret added", Op::kAdd, "secrets", {}, Secret({{"a", "x"}}, "1"), {}},
      {"pod added", Op::kAdd, "pods", {}, Pod({}), {}},
      {"wrong type for kind id", Op::kAdd, "deployments", {}, ns, {}},
      {"deployment deleted", Op::kDelete, "deployments", {}, deploy,
       {{"warn", "lifecycle", "Deployment", "shop", "web", "Deployment deleted", {}}}},
      {"namespace deleted", Op::kDelete, "namespaces", {}, ns,
       {{"warn", "lifecycle", "Namespace", "", "team-a", "Namespace deleted", {}}}},
      {"superseded release deleted", Op::kDelete, "secrets", {}, HelmSecret("superseded"), {}},
      {"uninstalled release deleted", Op::kDelete, "secrets", {}, HelmSecret("uninstalled"), {}},
      {"deployed release deleted", Op::kDelete, "secrets", {}, HelmSecret("deployed"),
       {{"info", "helm", "Helm", "shop", "shop-release", "Helm release uninstalled (was rev 7)", {}}}},
      {"job deleted", Op::kDelete, "jobs", {}, Job({}), {}},
  };
  Check(cases);
}

TEST_F(Entries, WorkloadUpdates) {
  auto app = [](std::string image, std::string env = "1") { return Container("app", image, env); };
  auto d = [&](std::optional<int> replicas, int gen, json::array containers, json::array conds = {}) {
    return Workload("Deployment", replicas, gen, std::move(containers), std::move(conds));
  };
  auto sts = [&](std::optional<int> replicas, int gen, json::array containers) {
    return Workload("StatefulSet", replicas, gen, std::move(containers));
  };
  auto ds = [&](int gen, json::array containers) { return Workload("DaemonSet", std::nullopt, gen, std::move(containers)); };
  json::value deadline = Cond("Progressing", "False", "ProgressDeadlineExceeded");
  const std::vector<Case> cases = {
      {"scaled 3 to 5", Op::kUpdate, "deployments", d(3, 1, {app("img:1")}), d(5, 1, {app("img:1")}),
       {{"info", "scale", "Deployment", "shop", "web", "Scaled 3 \u2192 5", {}}}},
      {"replicas removed counts as 1", Op::kUpdate, "deployments", d(3, 1, {app("img:1")}),
       d(std::nullopt, 1, {app("img:1")}), {{"info", "scale", "Deployment", "shop", "web", "Scaled 3 \u2192 1", {}}}},
      {"image updated, no rollout entry", Op::kUpdate, "deployments", d(2, 1, {app("img:1"), Container("side", "s:1")}),
       d(2, 2, {app("img:2"), Container("side", "s:1")}),
       {{"info", "image", "Deployment", "shop", "web", "Image updated", {"app: img:1 \u2192 img:2"}}}},
      {"generation only, same replicas: rollout without diff", Op::kUpdate, "deployments", d(2, 1, {app("img:1")}),
       d(2, 2, {app("img:1")}),
       {{"info", "rollout", "Deployment", "shop", "web", "Rollout: pod template changed", {}}}},
      {"generation with scale only: no rollout", Op::kUpdate, "deployments", d(2, 1, {app("img:1")}),
       d(4, 2, {app("img:1")}), {{"info", "scale", "Deployment", "shop", "web", "Scaled 2 \u2192 4", {}}}},
      {"scale, image and deadline in order", Op::kUpdate, "deployments", d(1, 1, {app("img:1")}),
       d(2, 2, {app("img:2")}, {deadline}),
       {{"info", "scale", "Deployment", "shop", "web", "Scaled 1 \u2192 2", {}},
        {"info", "image", "Deployment", "shop", "web", "Image updated", {"app: img:1 \u2192 img:2"}},
        {"crit", "rollout", "Deployment", "shop", "web", "Rollout failed: progress deadline exceeded", {}}}},
      {"deadline already known", Op::kUpdate, "deployments", d(1, 1, {app("img:1")}, {deadline}),
       d(1, 1, {app("img:1")}, {deadline}), {}},
      {"container added makes no image line", Op::kUpdate, "deployments", d(1, 1, {app("img:1")}),
       d(1, 1, {app("img:1"), Container("new", "n:1")}), {}},
      {"statefulset scaled", Op::kUpdate, "statefulsets", sts(1, 1, {app("img:1")}), sts(3, 1, {app("img:1")}),
       {{"info", "scale", "StatefulSet", "shop", "web", "Scaled 1 \u2192 3", {}}}},
      {"statefulset image", Op::kUpdate, "statefulsets", sts(1, 1, {app("img:1")}), sts(1, 2, {app("img:3")}),
       {{"info", "image", "StatefulSet", "shop", "web", "Image updated", {"app: img:1 \u2192 img:3"}}}},
      {"daemonset image", Op::kUpdate, "daemonsets", ds(1, {app("img:1")}), ds(2, {app("img:2")}),
       {{"info", "image", "DaemonSet", "shop", "web", "Image updated", {"app: img:1 \u2192 img:2"}}}},
      {"daemonset generation with empty diff", Op::kUpdate, "daemonsets", ds(1, {app("img:1")}), ds(2, {app("img:1")}),
       {{"info", "rollout", "DaemonSet", "shop", "web", "Rollout: pod template changed", {}}}},
      {"daemonset unchanged", Op::kUpdate, "daemonsets", ds(1, {app("img:1")}), ds(1, {app("img:1")}), {}},
      {"kind id without rules", Op::kUpdate, "services", d(1, 1, {}), d(2, 1, {}), {}},
  };
  Check(cases);
}

TEST_F(Entries, EnvChangeIsARolloutWithTheOldAndNewLine) {
  auto got = Run(Op::kUpdate, "deployments", Workload("Deployment", 2, 1, {Container("app", "img:1", "debug")}),
                 Workload("Deployment", 2, 2, {Container("app", "img:1", "info")}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Rollout: pod template changed");
  // The indentation is the YAML writer's; the lines are the old and the new value.
  ASSERT_EQ(got[0].Detail.size(), 2u);
  EXPECT_TRUE(got[0].Detail[0].starts_with("- ") && got[0].Detail[0].ends_with("value: debug")) << got[0].Detail[0];
  EXPECT_TRUE(got[0].Detail[1].starts_with("+ ") && got[0].Detail[1].ends_with("value: info")) << got[0].Detail[1];
}

TEST_F(Entries, LongTemplateDiffIsCutAt40Lines) {
  json::array many_old, many_new;
  for (int i = 0; i < 50; ++i) {
    many_old.push_back(Container(fmt::format("c{}", i), "img", "old"));
    many_new.push_back(Container(fmt::format("c{}", i), "img", "new"));
  }
  auto got = Run(Op::kUpdate, "deployments", Workload("Deployment", 1, 1, many_old), Workload("Deployment", 1, 2, many_new));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Detail.size(), 41u);
  EXPECT_EQ(got[0].Detail.back(), "\u2026 (60 more lines)");
}

TEST_F(Entries, PodCrashesAndFailures) {
  const std::vector<Case> cases = {
      {"restarts 1 to 4 with Error", Op::kUpdate, "pods", Pod({ContainerStatus("app", 1)}),
       Pod({ContainerStatus("app", 4, "Error", 1)}),
       {{"warn", "crash", "Pod", "shop", "api-0", "Container app crashed (restart #4)",
         {"exit code 1 (Error)", "3 restarts since the last update"}}}},
      {"fifth restart is critical", Op::kUpdate, "pods", Pod({ContainerStatus("app", 4, "Error", 1)}),
       Pod({ContainerStatus("app", 5, "Error", 1)}),
       {{"crit", "crash", "Pod", "shop", "api-0", "Container app crashed (restart #5)", {"exit code 1 (Error)"}}}},
      {"OOMKilled is critical", Op::kUpdate, "pods", Pod({ContainerStatus("app", 0)}),
       Pod({ContainerStatus("app", 1, "OOMKilled", 137)}),
       {{"crit", "crash", "Pod", "shop", "api-0", "Container app crashed (restart #1)", {"exit code 137 (OOMKilled)"}}}},
      {"no reason shows an en dash", Op::kUpdate, "pods", Pod({ContainerStatus("app", 0)}),
       Pod({ContainerStatus("app", 1, "", 2)}),
       {{"warn", "crash", "Pod", "shop", "api-0", "Container app crashed (restart #1)", {"exit code 2 (\u2013)"}}}},
      {"new container counts all its restarts", Op::kUpdate, "pods", Pod({}), Pod({ContainerStatus("late", 2)}),
       {{"warn", "crash", "Pod", "shop", "api-0", "Container late crashed (restart #2)",
         {"2 restarts since the last update"}}}},
      {"sidecar counts, plain init container does not", Op::kUpdate, "pods",
       Pod({}, "Running", "",
           {json::object{{"name", "sidecar"}, {"restartPolicy", "Always"}}, json::object{{"name", "init"}}},
           {ContainerStatus("sidecar", 0), ContainerStatus("init", 0)}),
       Pod({}, "Running", "",
           {json::object{{"name", "sidecar"}, {"restartPolicy", "Always"}}, json::object{{"name", "init"}}},
           {ContainerStatus("sidecar", 1), ContainerStatus("init", 3)}),
       {{"warn", "crash", "Pod", "shop", "api-0", "Container sidecar crashed (restart #1)", {}}}},
      {"evicted", Op::kUpdate, "pods", Pod({}), Pod({}, "Failed", "Evicted"),
       {{"crit", "crash", "Pod", "shop", "api-0", "Pod failed", {"Evicted"}}}},
      {"failed without reason", Op::kUpdate, "pods", Pod({}), Pod({}, "Failed"),
       {{"crit", "crash", "Pod", "shop", "api-0", "Pod failed", {"\u2013"}}}},
      {"already failed", Op::kUpdate, "pods", Pod({}, "Failed"), Pod({}, "Failed", "Evicted"), {}},
      {"restart count going down", Op::kUpdate, "pods", Pod({ContainerStatus("app", 3)}),
       Pod({ContainerStatus("app", 0)}), {}},
  };
  Check(cases);
  // Crash times: 3 + 1 + 1 + 1 + 2 (+ the sidecar's 1) at the time of the update.
  EXPECT_EQ(journal_.CrashCount("shop/api-0", 1min), 9);
  EXPECT_EQ(journal_.CrashSeries(1h), (std::vector<std::pair<std::int64_t, std::int64_t>>{{kNow, 9}}));
}

TEST_F(Entries, ConfigMapAndSecretUpdatesNameKeysOnly) {
  const std::string same_keys =
      "same keys \u2014 a value or its metadata was rewritten (values are never cached, so this cannot say which)";
  const std::vector<Case> cases = {
      {"configmap value changed", Op::kUpdate, "configmaps", ConfigMap({{"a", "1"}, {"b", "2"}}),
       ConfigMap({{"a", "1"}, {"b", "3"}, {"c", "new"}}),
       {{"info", "config", "ConfigMap", "shop", "cfg", "ConfigMap data changed", {"keys: b, c"}}}},
      {"configmap key removed", Op::kUpdate, "configmaps", ConfigMap({{"a", "1"}, {"b", "2"}}), ConfigMap({{"a", "1"}}),
       {{"info", "config", "ConfigMap", "shop", "cfg", "ConfigMap data changed", {"keys: b (removed)"}}}},
      {"configmap binary changed", Op::kUpdate, "configmaps", ConfigMap({{"a", "1"}}, {{"blob", "AAEC"}}),
       ConfigMap({{"a", "1"}}, {{"blob", "AAED"}}),
       {{"info", "config", "ConfigMap", "shop", "cfg", "ConfigMap data changed", {"keys: blob"}}}},
      {"configmap text and binary keys sorted together", Op::kUpdate, "configmaps",
       ConfigMap({{"z", "1"}}, {{"m", "AAEC"}}), ConfigMap({{"z", "2"}}, {{"m", "AAED"}, {"a", "AA=="}}),
       {{"info", "config", "ConfigMap", "shop", "cfg", "ConfigMap data changed", {"keys: a, m, z"}}}},
      {"configmap labels only", Op::kUpdate, "configmaps", ConfigMap({{"a", "1"}}),
       ConfigMap({{"a", "1"}}, {}, {{"team", "x"}}), {}},
      {"secret rewritten with same keys", Op::kUpdate, "secrets", Secret({{"a", "x"}}, "1"), Secret({{"a", "y"}}, "2"),
       {{"info", "config", "Secret", "shop", "sec", "Secret updated", {same_keys}}}},
      {"secret same version", Op::kUpdate, "secrets", Secret({{"a", "x"}}, "1"), Secret({{"a", "x"}}, "1"), {}},
      {"secret key added", Op::kUpdate, "secrets", Secret({{"a", "x"}}, "1"), Secret({{"a", "x"}, {"b", "y"}}, "2"),
       {{"info", "config", "Secret", "shop", "sec", "Secret keys changed", {"keys: b"}}}},
      {"secret key replaced", Op::kUpdate, "secrets", Secret({{"a", "x"}}, "1"), Secret({{"b", "x"}}, "2"),
       {{"info", "config", "Secret", "shop", "sec", "Secret keys changed", {"keys: a (removed), b"}}}},
  };
  Check(cases);
}

TEST_F(Entries, HelmReleaseProgress) {
  const std::vector<Case> cases = {
      {"upgrade complete", Op::kUpdate, "secrets", HelmSecret("pending-upgrade"), HelmSecret("deployed"),
       {{"info", "helm", "Helm", "shop", "shop-release", "Helm upgrade complete \u2192 rev 7", {}}}},
      {"install failed", Op::kUpdate, "secrets", HelmSecret("pending-install"), HelmSecret("failed"),
       {{"warn", "helm", "Helm", "shop", "shop-release", "Helm install failed at rev 7", {}}}},
      {"rollback complete", Op::kUpdate, "secrets", HelmSecret("pending-rollback"), HelmSecret("deployed"),
       {{"info", "helm", "Helm", "shop", "shop-release", "Helm rollback complete \u2192 rev 7", {}}}},
      {"uninstall started", Op::kUpdate, "secrets", HelmSecret("deployed"), HelmSecret("uninstalling"),
       {{"info", "helm", "Helm", "shop", "shop-release", "Helm uninstall started", {}}}},
      {"uninstalled", Op::kUpdate, "secrets", HelmSecret("uninstalling"), HelmSecret("uninstalled"),
       {{"info", "helm", "Helm", "shop", "shop-release", "Helm release uninstalled", {}}}},
      {"superseded", Op::kUpdate, "secrets", HelmSecret("deployed"), HelmSecret("superseded"), {}},
      {"pending to superseded", Op::kUpdate, "secrets", HelmSecret("pending-upgrade"), HelmSecret("superseded"), {}},
      {"failed after a settled status", Op::kUpdate, "secrets", HelmSecret("deployed"), HelmSecret("failed"), {}},
      {"uninstall started from pending", Op::kUpdate, "secrets", HelmSecret("pending-install"),
       HelmSecret("uninstalling"), {{"info", "helm", "Helm", "shop", "shop-release", "Helm uninstall started", {}}}},
      {"same status", Op::kUpdate, "secrets", HelmSecret("deployed"), HelmSecret("deployed"), {}},
      {"old not a release", Op::kUpdate, "secrets", Secret({}, "1"), HelmSecret("deployed"), {}},
  };
  Check(cases);
}

TEST_F(Entries, NodeAndJobUpdates) {
  auto pressure = [](std::string type, std::string status) { return Cond(std::move(type), std::move(status)); };
  const std::vector<Case> cases = {
      {"not ready then disk pressure", Op::kUpdate, "nodes", Node("True"),
       Node("False", false, {pressure("DiskPressure", "True")}),
       {{"crit", "node", "Node", "", "node-1", "Node became NotReady", {}},
        {"warn", "node", "Node", "", "node-1", "Node has DiskPressure", {}}}},
      {"ready again from unknown", Op::kUpdate, "nodes", Node(""), Node("True"),
       {{"info", "node", "Node", "", "node-1", "Node became Ready", {}}}},
      {"cordoned", Op::kUpdate, "nodes", Node("True"), Node("True", true),
       {{"warn", "node", "Node", "", "node-1", "Node cordoned", {}}}},
      {"uncordoned", Op::kUpdate, "nodes", Node("True", true), Node("True"),
       {{"info", "node", "Node", "", "node-1", "Node uncordoned", {}}}},
      {"pressures in fixed order", Op::kUpdate, "nodes", Node("True", false, {pressure("MemoryPressure", "False")}),
       Node("True", false, {pressure("PIDPressure", "True"), pressure("MemoryPressure", "True")}),
       {{"warn", "node", "Node", "", "node-1", "Node has MemoryPressure", {}},
        {"warn", "node", "Node", "", "node-1", "Node has PIDPressure", {}}}},
      {"pressure already known", Op::kUpdate, "nodes", Node("True", false, {pressure("DiskPressure", "True")}),
       Node("True", false, {pressure("DiskPressure", "True")}), {}},
      {"job failed and complete, failure first", Op::kUpdate, "jobs", Job({}),
       Job({Cond("Complete", "True"), Cond("Failed", "True")}),
       {{"crit", "job", "Job", "batch", "nightly", "Job failed", {}},
        {"info", "job", "Job", "batch", "nightly", "Job completed", {}}}},
      {"job completion already known", Op::kUpdate, "jobs", Job({Cond("Complete", "True")}),
       Job({Cond("Complete", "True")}), {}},
      {"job condition not true", Op::kUpdate, "jobs", Job({}), Job({Cond("Failed", "False")}), {}},
  };
  Check(cases);
}

TEST_F(Entries, NullObjectsAreIgnored) {
  journal_.OnAdd("deployments", nullptr);
  journal_.OnDelete("deployments", nullptr);
  journal_.OnUpdate("nodes", nullptr, Obj(Node("True")));
  journal_.OnUpdate("nodes", Obj(Node("True")), nullptr);
  EXPECT_TRUE(journal_.Since(0).first.empty());
}

TEST_F(Entries, OnlyNewEntriesReachTheSinkAndTheNotifier) {
  std::vector<std::string> sunk;
  journal_.SetSink([&](const TimelineEntry& e) { sunk.push_back(e.Title); });
  Run(Op::kUpdate, "nodes", Node("True"), Node("False"));
  EXPECT_EQ(sunk, (std::vector<std::string>{"Node became NotReady"}));
}

TEST(DiffLines, Cases) {
  struct Case {
    std::string name, a, b;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"equal", "a\nb\n", "a\nb", {}},
      {"both empty", "", "", {}},
      {"line against empty", "x\n", "", {"- x"}},
      {"empty against line", "", "x", {"+ x"}},
      {"a b against b c", "a\nb", "b\nc", {"- a", "+ c"}},
      {"replace in the middle", "a\nb\nc", "a\nB\nc", {"- b", "+ B"}},
      {"trailing line feeds ignored", "a\n\n\n", "a", {}},
      {"inner empty line kept", "a\n\nb", "a\nb", {"- "}},
  };
  for (const auto& c : cases) EXPECT_EQ(DiffLines(c.a, c.b), c.want) << c.name;
}

TEST(DiffLines, ComparesOnlyTheFirst400LinesOfEachSide) {
  std::string a, b;
  for (int i = 0; i < 410; ++i) a += fmt::format("line {}", i) + "\n";
  for (int i = 0; i < 402; ++i) b += fmt::format("line {}", i == 5 ? 9999 : i) + "\n";
  auto got = DiffLines(a, b);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "- line 5");
  EXPECT_EQ(got[1], "+ line 9999");
  EXPECT_EQ(got[2],
            "\u2026 (compared the first 400 lines of each side; 10 more before and 2 more after were not examined)");
}

TEST(Digests, HashDataAndBinaryDigestAreStableAndOrderFree) {
  EXPECT_EQ(HashData({{"a", "1"}}).size(), 16u);
  EXPECT_EQ(HashData({}), HashData(std::map<std::string, std::string>{}));
  EXPECT_NE(HashData({{"a", "1"}}), HashData({{"a", "2"}}));
  // Length prefixes keep "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(HashData({{"ab", "c"}}), HashData({{"a", "bc"}}));
  // SHA-256("1:a1:12:bb3:xyz"): keys in byte order, each as length:key length:value.
  EXPECT_EQ(HashData({{"bb", "xyz"}, {"a", "1"}}), "8b3691e180abd8a0");
  auto obj = Obj(json::object{{"k", "aGVsbG8="}});  // "hello"
  auto digest = BinaryDigest(obj->Root());
  // SHA-256("hello") = 2cf24dba5fb0a30e...
  EXPECT_EQ(digest.at("k"), "2cf24dba5fb0a30e");
}

TEST(KeyLists, ChangedKeysAndChangedKeySet) {
  EXPECT_EQ(ChangedKeys({{"a", "1"}, {"b", "2"}, {"gone", "x"}}, {{"a", "1"}, {"b", "3"}, {"c", "4"}}),
            (std::vector<std::string>{"b", "c", "gone (removed)"}));
  EXPECT_EQ(ChangedKeySet({"a", "b"}, {"b", "c"}), (std::vector<std::string>{"a (removed)", "c"}));
}

}  // namespace
}  // namespace torvane::timeline
