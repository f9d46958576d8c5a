// The 24 general rules, each firing and not firing on a small fixture.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/engine/checks/fixture.h"

namespace torvane::checks {
namespace {

using namespace testing_fixture;

struct Case {
  std::string name;
  std::string rule;
  std::string objects;  // JSON values, one after another
  std::vector<CheckFinding> want;
  std::string ns = "";
  std::set<std::string, std::less<>> unreadable = {};
};

CheckFinding F(std::string rule, std::string sev, std::string kind, std::string ns,
               std::string name, std::string message, std::string suggestion) {
  return CheckFinding{std::move(rule), std::move(sev),     std::move(kind),      std::move(ns),
                      std::move(name), std::move(message), std::move(suggestion)};
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::MemView view = ViewOf(c.objects);
    view.unreadable = c.unreadable;
    EXPECT_EQ(OfRule(RunChecksWith(view, c.ns, {}, {}, {}), c.rule), c.want);
  }
}

// A container with nothing set but its name and a pinned image.
std::string Bare(std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"name":"{}","image":"registry.example/app:1"{}}})", name, extra);
}

TEST(PodSecurityRulesTest, FireAndStaySilent) {
  const std::string two = CleanContainer("a") + "," + CleanContainer("b");
  RunCases({
      {"hostNetwork once per workload", "host-network",
       Deploy("web", CleanSpec(two, R"(,"hostNetwork":true)")),
       {F("host-network", "warn", "Deployment", "shop", "web",
          "shares the node's network namespace — it can reach anything the node can, and its "
          "ports are the node's ports",
          "drop hostNetwork unless this is a CNI/monitoring agent that genuinely needs it")}},
      {"hostNetwork false", "host-network", Deploy("web", CleanSpec("", R"(,"hostNetwork":false)")),
       {}},
      {"hostPID and hostIPC give one finding", "host-namespaces",
       Deploy("web", CleanSpec("", R"(,"hostPID":true,"hostIPC":true)")),
       {F("host-namespaces", "crit", "Deployment", "shop", "web",
          "shares the node's PID/IPC namespace — it can see and signal other processes on the "
          "host",
          "drop hostPID/hostIPC")}},
      {"hostIPC alone", "host-namespaces", Deploy("web", CleanSpec("", R"(,"hostIPC":true)")),
       {F("host-namespaces", "crit", "Deployment", "shop", "web",
          "shares the node's PID/IPC namespace — it can see and signal other processes on the "
          "host",
          "drop hostPID/hostIPC")}},
      {"no host namespaces", "host-namespaces", Deploy("web", CleanSpec()), {}},
      {"one finding per hostPath volume", "hostpath-volume",
       Deploy("web", CleanSpec("", R"(,"volumes":[{"name":"tmp","emptyDir":{}},)"
                                   R"({"name":"sock","hostPath":{"path":"/var/run/docker.sock"}}])")),
       {F("hostpath-volume", "warn", "Deployment", "shop", "web",
          "volume \"sock\" mounts hostPath /var/run/docker.sock — breaks isolation and "
          "portability",
          "prefer PVCs, configMaps, or projected volumes")}},
      {"no hostPath volume", "hostpath-volume",
       Deploy("web", CleanSpec("", R"(,"volumes":[{"name":"tmp","emptyDir":{}}])")), {}},
      {"a privileged init container is reported", "privileged-container",
       Deploy("web", CleanSpec("", R"(,"initContainers":[{"name":"setup","image":"x:1",)"
                                   R"("securityContext":{"privileged":true}}])")),
       {F("privileged-container", "crit", "Deployment", "shop", "web",
          "container \"setup\" runs privileged — full host access on compromise",
          "drop privileged; grant specific capabilities instead")}},
      {"privileged false", "privileged-container",
       Deploy("web", CleanSpec(Bare("app", R"(,"securityContext":{"privileged":false})"))), {}},
      {"one finding per dangerous capability", "dangerous-capability",
       Deploy("web", CleanSpec(Bare("app", R"(,"securityContext":{"capabilities":)"
                                           R"({"add":["SYS_ADMIN","CHOWN","NET_ADMIN"]}})"))),
       {F("dangerous-capability", "crit", "Deployment", "shop", "web",
          "container \"app\" adds capability SYS_ADMIN — close to root on the host",
          "drop the capability, or scope it to exactly what the process needs"),
        F("dangerous-capability", "crit", "Deployment", "shop", "web",
          "container \"app\" adds capability NET_ADMIN — close to root on the host",
          "drop the capability, or scope it to exactly what the process needs")}},
      {"capability names are exact", "dangerous-capability",
       Deploy("web", CleanSpec(Bare("app", R"(,"securityContext":{"capabilities":)"
                                           R"({"add":["sys_admin","CAP_NET_ADMIN","all"]}})"))),
       {}},
      {"privilege escalation allowed", "privilege-escalation",
       Deploy("web", CleanSpec(Bare("app", R"(,"securityContext":{"allowPrivilegeEscalation":true})"))),
       {F("privilege-escalation", "warn", "Deployment", "shop", "web",
          "container \"app\" allows privilege escalation — setuid binaries can gain more than "
          "the container was granted",
          "set allowPrivilegeEscalation: false")}},
      {"privilege escalation unset is not reported", "privilege-escalation",
       Deploy("web", CleanSpec(Bare("app"))), {}},
      {"no security context: writable root", "writable-root-fs",
       Deploy("web", CleanSpec(Bare("app"))),
       {F("writable-root-fs", "info", "Deployment", "shop", "web",
          "container \"app\" can write to its root filesystem — a foothold can persist or drop "
          "tools",
          "set readOnlyRootFilesystem: true and mount an emptyDir for scratch space")}},
      {"readOnlyRootFilesystem false", "writable-root-fs",
       Deploy("web", CleanSpec(Bare("app", R"(,"securityContext":{"readOnlyRootFilesystem":false})"))),
       {F("writable-root-fs", "info", "Deployment", "shop", "web",
          "container \"app\" can write to its root filesystem — a foothold can persist or drop "
          "tools",
          "set readOnlyRootFilesystem: true and mount an emptyDir for scratch space")}},
      {"read-only root", "writable-root-fs", Deploy("web", CleanSpec()), {}},
  });
}

TEST(RunsAsRootRuleTest, FirstMatchingCaseWins) {
  auto spec = [](std::string_view pod_sc, std::string_view container_sc) {
    return CleanSpec(Bare("app", container_sc), pod_sc);
  };
  const std::string sugg_nonroot = "set runAsNonRoot: true (and a runAsUser) on the pod or container";
  RunCases({
      {"container overrides the pod's runAsNonRoot", "runs-as-root",
       Deploy("web", spec(R"(,"securityContext":{"runAsNonRoot":true})",
                          R"(,"securityContext":{"runAsNonRoot":false})")),
       {F("runs-as-root", "warn", "Deployment", "shop", "web",
          "container \"app\" sets runAsNonRoot: false, which overrides the pod's setting for this "
          "container alone — it may run as root",
          "drop the container-level runAsNonRoot: false; if this container genuinely needs a "
          "different identity, give it a non-zero runAsUser instead")}},
      {"pod-level user id only", "runs-as-root",
       Deploy("web", spec(R"(,"securityContext":{"runAsUser":1000})", "")),
       {F("runs-as-root", "warn", "Deployment", "shop", "web",
          "container \"app\" runs as UID 1000, so not as root — but it never sets runAsNonRoot, "
          "which restricted requires explicitly",
          "add runAsNonRoot: true alongside runAsUser: 1000")}},
      {"runAsNonRoot decides before the user id", "runs-as-root",
       Deploy("web", spec(R"(,"securityContext":{"runAsNonRoot":true})",
                          R"(,"securityContext":{"runAsUser":0})")),
       {}},
      {"user id 0 declared", "runs-as-root",
       Deploy("web", spec("", R"(,"securityContext":{"runAsUser":0,"runAsNonRoot":false})")),
       {F("runs-as-root", "warn", "Deployment", "shop", "web",
          "container \"app\" sets runAsUser: 0 — that is root, declared outright",
          "run as a non-zero UID and set runAsNonRoot: true")}},
      {"nothing declared", "runs-as-root", Deploy("web", spec("", "")),
       {F("runs-as-root", "warn", "Deployment", "shop", "web",
          "container \"app\" may run as root — nothing declares otherwise", sugg_nonroot)}},
      {"pod-level runAsNonRoot false without a user id", "runs-as-root",
       Deploy("web", spec(R"(,"securityContext":{"runAsNonRoot":false})", "")),
       {F("runs-as-root", "warn", "Deployment", "shop", "web",
          "container \"app\" may run as root — nothing declares otherwise", sugg_nonroot)}},
  });
}

TEST(ServiceAccountTokenRuleTest, DefaultAccountWithTokenIsReported) {
  const std::string finding_msg =
      "mounts the default ServiceAccount token — anything that compromises this pod gets the "
      "API access that token carries";
  const std::string finding_sugg =
      "set automountServiceAccountToken: false; a dedicated ServiceAccount still mounts a token, "
      "so bind one as well if the pod calls the API, not instead";
  auto pod_with = [](std::string_view members) {
    return Pod("job-runner", fmt::format(R"({{"containers":[{}]{}}})", CleanContainer("app"), members));
  };
  RunCases({
      {"unset account, unset automount", "automount-default-token", pod_with(""),
       {F("automount-default-token", "info", "Pod", "shop", "job-runner", finding_msg,
          finding_sugg)}},
      {"default account, automount true", "automount-default-token",
       pod_with(R"(,"serviceAccountName":"default","automountServiceAccountToken":true)"),
       {F("automount-default-token", "info", "Pod", "shop", "job-runner", finding_msg,
          finding_sugg)}},
      {"own account", "automount-default-token", pod_with(R"(,"serviceAccountName":"runner")"),
       {}},
      {"automount off", "automount-default-token",
       pod_with(R"(,"automountServiceAccountToken":false)"), {}},
  });
}

TEST(RBACRulesTest, FireAndStaySilent) {
  const std::string crb_admin =
      R"({"kind":"ClusterRoleBinding","metadata":{"name":"ci-admin"},)"
      R"("roleRef":{"kind":"ClusterRole","name":"cluster-admin"},"subjects":[)"
      R"({"kind":"Group","name":"system:masters"},)"
      R"({"kind":"ServiceAccount","name":"ci","namespace":"tools"},)"
      R"({"kind":"User","name":"alice"}]})";
  const std::string rb_admin =
      R"({"kind":"RoleBinding","metadata":{"name":"masters","namespace":"shop"},)"
      R"("roleRef":{"kind":"ClusterRole","name":"cluster-admin"},"subjects":[)"
      R"({"kind":"Group","name":"system:masters"}]})";
  const std::string sa_msg =
      "grants cluster-admin to serviceaccount \"tools/ci\" — that is full control of the "
      "cluster, including every secret in it";
  const std::string user_msg =
      "grants cluster-admin to user \"alice\" — that is full control of the cluster, including "
      "every secret in it";
  const std::string crb_sugg = "bind a role scoped to what this subject actually needs";
  auto role = [](std::string_view kind, std::string_view name, std::string_view rules) {
    const bool cluster = kind == "ClusterRole";
    return fmt::format(R"({{"kind":"{}","metadata":{{"name":"{}"{}}},"rules":[{}]}})", kind, name,
                       cluster ? "" : R"(,"namespace":"shop")", rules);
  };
  const std::string star = R"({"verbs":["*"],"resources":["*"],"apiGroups":["*"]})";
  const std::string cr_wild_msg =
      "allows every verb on every resource in every API group — this is cluster-admin by another "
      "name, and it silently grows as new APIs are installed";
  const std::string wild_sugg = "list the API groups, resources and verbs this actually needs";
  const std::string esc_msg =
      "can escalate — a subject with this can hand itself permissions it was never granted";
  const std::string secret_reader = role(
      "ClusterRole", "reader", R"({"verbs":["get"],"resources":["secrets"],"apiGroups":[""]})");
  auto crb = [](std::string_view name, std::string_view role_name, std::string_view subjects) {
    return fmt::format(R"({{"kind":"ClusterRoleBinding","metadata":{{"name":"{}"}},)"
                       R"("roleRef":{{"kind":"ClusterRole","name":"{}"}},"subjects":{}}})",
                       name, role_name, subjects);
  };
  const std::string one_subject = R"([{"kind":"User","name":"bob"}])";
  RunCases({
      {"cluster-admin bindings skip system:masters only on ClusterRoleBindings",
       "cluster-admin-binding", crb_admin + rb_admin,
       {F("cluster-admin-binding", "crit", "ClusterRoleBinding", "", "ci-admin", sa_msg, crb_sugg),
        F("cluster-admin-binding", "crit", "ClusterRoleBinding", "", "ci-admin", user_msg,
          crb_sugg),
        F("cluster-admin-binding", "crit", "RoleBinding", "shop", "masters",
          "grants cluster-admin to group \"system:masters\" inside shop — every secret, workload "
          "and ServiceAccount in that namespace",
          "bind the namespace-scoped role this subject actually needs, or a ClusterRole narrower "
          "than cluster-admin")}},
      {"a scope hides ServiceAccounts of other namespaces, not users", "cluster-admin-binding",
       crb_admin,
       {F("cluster-admin-binding", "crit", "ClusterRoleBinding", "", "ci-admin", user_msg,
          crb_sugg)},
       "shop"},
      {"wildcards on a ClusterRole and a Role; built-in roles passed over, view examined",
       "wildcard-permissions",
       role("ClusterRole", "ops", star) + role("ClusterRole", "admin", star) +
           role("ClusterRole", "system:thing", star) + role("ClusterRole", "view", star) +
           role("Role", "owner", star),
       {F("wildcard-permissions", "crit", "ClusterRole", "", "ops", cr_wild_msg, wild_sugg),
        F("wildcard-permissions", "crit", "ClusterRole", "", "view", cr_wild_msg, wild_sugg),
        F("wildcard-permissions", "crit", "Role", "shop", "owner",
          "allows every verb on every resource in every API group within namespace \"shop\" — "
          "total control of that namespace, and it silently widens as new APIs are installed",
          wild_sugg)}},
      {"wildcard verbs on named resources", "wildcard-permissions",
       role("ClusterRole", "ops", R"({"verbs":["*"],"resources":["pods"],"apiGroups":["*"]})"),
       {}},
      {"escalating verbs: the first of escalate, bind, impersonate; wildcards on rbac",
       "escalating-verbs",
       role("ClusterRole", "binder", R"({"verbs":["get"],"resources":["pods"],"apiGroups":[""]},)"
                                     R"({"verbs":["bind","escalate"],"resources":["roles"],"apiGroups":["rbac.authorization.k8s.io"]})") +
           role("ClusterRole", "rbac-all",
                R"({"verbs":["*"],"resources":["*"],"apiGroups":["rbac.authorization.k8s.io"]})") +
           role("Role", "imp", R"({"verbs":["impersonate"],"resources":["users"],"apiGroups":[""]})") +
           role("ClusterRole", "system:controller", R"({"verbs":["escalate"]})"),
       {F("escalating-verbs", "crit", "ClusterRole", "", "binder", esc_msg,
          "remove \"escalate\" unless this is a controller that provisions RBAC"),
        F("escalating-verbs", "crit", "ClusterRole", "", "rbac-all", esc_msg,
          "remove \"escalate\" unless this is a controller that provisions RBAC"),
        F("escalating-verbs", "crit", "Role", "shop", "imp",
          "can impersonate — a subject with this can hand itself permissions it was never granted",
          "remove \"impersonate\" unless this is a controller that provisions RBAC")}},
      {"wildcard verbs on wildcard resources of another group do not escalate",
       "escalating-verbs",
       role("ClusterRole", "apps-all", R"({"verbs":["*"],"resources":["*"],"apiGroups":["apps"]})"),
       {}},
      {"secret reader bound cluster-wide names the first binding by name",
       "cluster-wide-secret-read",
       secret_reader + crb("zeta", "reader", one_subject) + crb("alpha", "reader", one_subject),
       {F("cluster-wide-secret-read", "warn", "ClusterRole", "", "reader",
          "can read Secrets across every namespace — that is every credential, token and key in "
          "the cluster. Bound cluster-wide by ClusterRoleBinding \"alpha\"",
          "scope it to a Role in the namespaces that need it, or name the specific secrets")}},
      {"a binding without subjects does not count", "cluster-wide-secret-read",
       secret_reader + crb("empty", "reader", "[]"), {}},
      {"secrets of another API group do not count", "cluster-wide-secret-read",
       role("ClusterRole", "reader",
            R"({"verbs":["list"],"resources":["secrets"],"apiGroups":["example.com"]})") +
           crb("b", "reader", one_subject),
       {}},
  });
}

TEST(ResourceAndHealthRulesTest, FireAndStaySilent) {
  const std::string sidecar_no_req =
      R"(,"initContainers":[{"name":"mesh","image":"x:1","restartPolicy":"Always"},)"
      R"({"name":"migrate","image":"x:1"}])";
  RunCases({
      {"no requests: app containers and native sidecars, not plain init containers",
       "no-resource-requests", Deploy("web", CleanSpec(Bare("app"), sidecar_no_req)),
       {F("no-resource-requests", "warn", "Deployment", "shop", "web",
          "container \"mesh\" has no CPU/memory requests — it schedules as BestEffort and is "
          "first to be evicted",
          "set resources.requests for cpu and memory"),
        F("no-resource-requests", "warn", "Deployment", "shop", "web",
          "container \"app\" has no CPU/memory requests — it schedules as BestEffort and is "
          "first to be evicted",
          "set resources.requests for cpu and memory")}},
      {"zero requests count as none", "no-resource-requests",
       Deploy("web", CleanSpec(Bare("app", R"(,"resources":{"requests":{"cpu":"0","memory":"0"}})"))),
       {F("no-resource-requests", "warn", "Deployment", "shop", "web",
          "container \"app\" has no CPU/memory requests — it schedules as BestEffort and is "
          "first to be evicted",
          "set resources.requests for cpu and memory")}},
      {"a memory request alone is enough", "no-resource-requests",
       Deploy("web", CleanSpec(Bare("app", R"(,"resources":{"requests":{"memory":"64Mi"}})"))), {}},
      {"no memory limit", "no-memory-limit",
       Deploy("web", CleanSpec(Bare("app", R"(,"resources":{"limits":{"cpu":"1"}})"))),
       {F("no-memory-limit", "warn", "Deployment", "shop", "web",
          "container \"app\" has no memory limit — a leak can take down the node",
          "set resources.limits.memory")}},
      {"memory limit set", "no-memory-limit", Deploy("web", CleanSpec()), {}},
      {"floating image tag", "latest-image-tag",
       Deploy("web", CleanSpec(R"({"name":"app","image":"nginx"})")),
       {F("latest-image-tag", "warn", "Deployment", "shop", "web",
          "container \"app\" uses a floating tag (nginx) — rollbacks and reproducibility break",
          "pin an immutable tag or digest")}},
      {"pinned image", "latest-image-tag", Deploy("web", CleanSpec()), {}},
      {"no readiness probe on a Deployment; a Job is not asked", "no-readiness-probe",
       Deploy("web", CleanSpec(Bare("app"))) + Deploy("batch", CleanSpec(Bare("app")), -1, "shop", "Job"),
       {F("no-readiness-probe", "warn", "Deployment", "shop", "web",
          "container \"app\" has no readiness probe — traffic reaches it before it can serve",
          "add a readinessProbe")}},
      {"no liveness probe on a Job and a bare pod", "no-liveness-probe",
       Deploy("batch", CleanSpec(Bare("app")), -1, "shop", "Job") +
           Pod("debug", CleanSpec(Bare("tool"))),
       {F("no-liveness-probe", "info", "Job", "shop", "batch",
          "container \"app\" has no liveness probe — hung processes are never restarted",
          "add a livenessProbe (careful: aggressive probes cause restart storms)"),
        F("no-liveness-probe", "info", "Pod", "shop", "debug",
          "container \"tool\" has no liveness probe — hung processes are never restarted",
          "add a livenessProbe (careful: aggressive probes cause restart storms)")}},
      {"probes present", "no-liveness-probe", Deploy("web", CleanSpec()), {}},
  });
}

TEST(AvailabilityRulesTest, FireAndStaySilent) {
  const std::string pdb_empty_selector =
      R"({"kind":"PodDisruptionBudget","metadata":{"name":"any","namespace":"shop"},"spec":{"selector":{}}})";
  const std::string pdb_no_selector =
      R"({"kind":"PodDisruptionBudget","metadata":{"name":"none","namespace":"shop"},"spec":{}})";
  const std::string pdb_other =
      R"({"kind":"PodDisruptionBudget","metadata":{"name":"other","namespace":"shop"},)"
      R"("spec":{"selector":{"matchLabels":{"app":"other"}}}})";
  const std::string db = Deploy("db", CleanSpec(), 3, "shop", "StatefulSet");
  const std::string no_pdb_msg =
      "3 replicas but no PodDisruptionBudget — a node drain can take all of them down at once";
  const std::string no_pdb_sugg =
      "add a PDB with minAvailable (or maxUnavailable) matching these pods";
  const std::string no_tsc = R"({"containers":[)" + CleanContainer("app") + "]}";
  RunCases({
      {"unset replicas count as one", "single-replica", Deploy("web", CleanSpec(), -1),
       {F("single-replica", "info", "Deployment", "shop", "web",
          "single replica — any pod restart is downtime",
          "run at least 2 replicas for anything user-facing")}},
      {"two replicas; DaemonSets and Jobs are not asked", "single-replica",
       Deploy("web", CleanSpec(), 2) + Deploy("agent", CleanSpec(), -1, "shop", "DaemonSet") +
           Deploy("batch", CleanSpec(), -1, "shop", "Job"),
       {}},
      {"a bare pod; Succeeded and owned pods are not", "bare-pod",
       Pod("debug", CleanSpec()) + Pod("done", CleanSpec(), "shop", "Succeeded") +
           Pod("owned", CleanSpec(), "shop", "Running",
               R"([{"kind":"Node","name":"n1","uid":"n"}])"),
       {F("bare-pod", "info", "Pod", "shop", "debug",
          "pod has no controller — it will not be rescheduled if the node dies",
          "run it under a Deployment, Job, or StatefulSet")}},
      {"a workload in default", "default-namespace",
       Deploy("web", CleanSpec(), 2, "default") + Deploy("api", CleanSpec(), 2, "shop"),
       {F("default-namespace", "info", "Deployment", "default", "web",
          "workload lives in the default namespace — no isolation, quotas, or RBAC boundaries",
          "give applications their own namespace")}},
      {"a present but empty selector covers everything", "no-pdb", db + pdb_empty_selector, {}},
      {"a budget without a selector covers nothing", "no-pdb", db + pdb_no_selector + pdb_other,
       {F("no-pdb", "info", "StatefulSet", "shop", "db", no_pdb_msg, no_pdb_sugg)}},
      {"budgets that cannot be read report nothing", "no-pdb", db, {}, "", {"pdbs"}},
      {"no spread, even when budgets cannot be read", "no-spread",
       Deploy("web", no_tsc, 3), {F("no-spread", "info", "Deployment", "shop", "web",
          "3 replicas with no anti-affinity or topologySpreadConstraints — they can all land on "
          "one node",
          "add topologySpreadConstraints on kubernetes.io/hostname (or zone)")},
       "", {"pdbs"}},
      {"pod anti-affinity spreads", "no-spread",
       Deploy("web", R"({"affinity":{"podAntiAffinity":{"preferredDuringSchedulingIgnoredDuringExecution":[]}},"containers":[)" +
                         CleanContainer("app") + "]}", 3),
       {}},
      {"affinity without anti-affinity does not", "no-spread",
       Deploy("web", R"({"affinity":{"nodeAffinity":{}},"containers":[)" + CleanContainer("app") + "]}", 3),
       {F("no-spread", "info", "Deployment", "shop", "web",
          "3 replicas with no anti-affinity or topologySpreadConstraints — they can all land on "
          "one node",
          "add topologySpreadConstraints on kubernetes.io/hostname (or zone)")}},
      {"a budget that allows no disruption", "pdb-zero-disruptions",
       R"({"kind":"PodDisruptionBudget","metadata":{"name":"web","namespace":"shop"},)"
       R"("status":{"expectedPods":3,"currentHealthy":2,"disruptionsAllowed":0}})"
       R"({"kind":"PodDisruptionBudget","metadata":{"name":"idle","namespace":"shop"},)"
       R"("status":{"expectedPods":0,"disruptionsAllowed":0}})"
       R"({"kind":"PodDisruptionBudget","metadata":{"name":"fine","namespace":"shop"},)"
       R"("status":{"expectedPods":3,"currentHealthy":3,"disruptionsAllowed":1}})",
       {F("pdb-zero-disruptions", "warn", "PodDisruptionBudget", "shop", "web",
          "allows 0 disruptions right now (2/3 pods healthy) — node drains and evictions will "
          "hang on it",
          "heal the pods it protects, or relax minAvailable/maxUnavailable")}},
  });
}

}  // namespace
}  // namespace torvane::checks
