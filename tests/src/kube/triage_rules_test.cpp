// The triage board's rules over fixture caches on a manual clock: a table per group of categories,
// at and around each threshold, then ids, groups, order and counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/k8s/cert.h"
#include "src/kube/triage.h"
#include "tests/src/kube/triage_fixture.h"
#include "tests/support/fakeapi/certs.h"

namespace torvane::kube {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing::Lines;

struct Case {
  std::string name;
  std::string yaml;
  std::vector<std::string> want;  // the board's lines in board order
};

class TriageRules : public testing::TriageFixture {
 protected:
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_THAT(Board(c.yaml), ElementsAreArray(c.want)) << c.name;
  }
};

// A pod "shop/web" created 1 h ago with the given status (flow YAML) and extra metadata.
std::string Pod(std::string_view status, std::string_view meta = "", std::string_view spec = "{containers: [{name: app}]}") {
  return fmt::format("kind: Pod\nmetadata: {{name: web, namespace: shop, creationTimestamp: $AGO(3600){}{}}}\nspec: {}\nstatus: {}\n",
                     meta.empty() ? "" : ", ", meta, spec, status);
}

TEST_F(TriageRules, EmptyClusterHasAnEmptyBoard) {
  auto c = Cluster("");
  const TriageBoard b = c->TriageItems();
  EXPECT_THAT(b.Items, IsEmpty());
  EXPECT_EQ(b.Crit, 0);
  EXPECT_EQ(b.Warn, 0);
}

TEST_F(TriageRules, ContainerStates) {
  Check({
      {"crash loop that was OOM-killed 10 minutes ago: two items",
       Pod("{phase: Running, containerStatuses: [{name: app, restartCount: 3, state: {waiting: {reason: CrashLoopBackOff}}, "
           "lastState: {terminated: {exitCode: 137, reason: OOMKilled, finishedAt: $AGO(600)}}}]}"),
       {"crash|shop/web/app crit CrashLoopBackOff — 3 restarts | last exit: code 137 (OOMKilled)",
        "oom|shop/web/app crit OOMKilled 10m ago | container app — consider raising its memory limit"}},
      {"OOM kill 59m59s ago still counts",
       Pod("{phase: Running, containerStatuses: [{name: app, ready: true, state: {running: {startedAt: $AGO(3599)}}, "
           "lastState: {terminated: {exitCode: 137, reason: OOMKilled, finishedAt: $AGO(3599)}}}]}"),
       {"oom|shop/web/app crit OOMKilled 59m ago | container app — consider raising its memory limit"}},
      {"OOM kill an hour ago leaves only the crash loop",
       Pod("{phase: Running, containerStatuses: [{name: app, restartCount: 3, state: {waiting: {reason: CrashLoopBackOff}}, "
           "lastState: {terminated: {exitCode: 137, reason: OOMKilled, finishedAt: $AGO(3600)}}}]}"),
       {"crash|shop/web/app crit CrashLoopBackOff — 3 restarts | last exit: code 137 (OOMKilled)"}},
      {"last termination without a reason",
       Pod("{phase: Running, containerStatuses: [{name: app, restartCount: 1, state: {waiting: {reason: CrashLoopBackOff}}, "
           "lastState: {terminated: {exitCode: 2}}}]}"),
       {"crash|shop/web/app crit CrashLoopBackOff — 1 restarts | last exit: code 2 (Terminated)"}},
      {"image pull",
       Pod("{phase: Pending, containerStatuses: [{name: app, state: {waiting: {reason: ImagePullBackOff, message: 'Back-off pulling image x'}}}]}"),
       {"pull|shop/web/app crit ImagePullBackOff | Back-off pulling image x", "pending|shop/web warn Pending for 1h"}},
      {"configuration error",
       Pod("{phase: Pending, containerStatuses: [{name: app, state: {waiting: {reason: CreateContainerConfigError, message: 'secret \"db\" not found'}}}]}"),
       {"cfg|shop/web/app crit CreateContainerConfigError | secret \"db\" not found", "pending|shop/web warn Pending for 1h"}},
      {"other waiting reasons are no problem",
       Pod("{phase: Running, containerStatuses: [{name: app, ready: true, state: {waiting: {reason: ContainerCreating}}}]}"),
       {}},
      {"running, not ready, never restarted, for 121 s",
       Pod("{phase: Running, containerStatuses: [{name: app, state: {running: {startedAt: $AGO(121)}}}]}"),
       {"probe|shop/web/app warn Running but not Ready — readiness has not passed | container app has run 2m without "
        "passing readiness; Services are not sending it traffic"}},
      {"running, not ready for exactly 120 s",
       Pod("{phase: Running, containerStatuses: [{name: app, state: {running: {startedAt: $AGO(120)}}}]}"),
       {}},
      {"running, not ready, restarted once",
       Pod("{phase: Running, containerStatuses: [{name: app, restartCount: 1, state: {running: {startedAt: $AGO(900)}}}]}"),
       {}},
      {"running, not ready, but the pod is being deleted (recently)",
       Pod("{phase: Running, containerStatuses: [{name: app, state: {running: {startedAt: $AGO(900)}}}]}",
           "deletionTimestamp: $AGO(10)"),
       {}},
      {"a pod being deleted still reports its crash loop",
       Pod("{phase: Running, containerStatuses: [{name: app, restartCount: 7, state: {waiting: {reason: CrashLoopBackOff}}}]}",
           "deletionTimestamp: $AGO(10)"),
       {"crash|shop/web/app crit CrashLoopBackOff — 7 restarts"}},
      {"native sidecars are containers too; other init containers are not",
       Pod("{phase: Running, initContainerStatuses: ["
           "{name: proxy, restartCount: 2, state: {waiting: {reason: CrashLoopBackOff}}},"
           "{name: setup, restartCount: 2, state: {waiting: {reason: CrashLoopBackOff}}}],"
           "containerStatuses: [{name: app, ready: true, state: {running: {startedAt: $AGO(900)}}}]}",
           "", "{initContainers: [{name: proxy, restartPolicy: Always}, {name: setup}], containers: [{name: app}]}"),
       {"crash|shop/web/proxy crit CrashLoopBackOff — 2 restarts"}},
      {"a Succeeded pod yields nothing",
       Pod("{phase: Succeeded, containerStatuses: [{name: app, restartCount: 9, state: {waiting: {reason: CrashLoopBackOff}}}]}"),
       {}},
  });
}

TEST_F(TriageRules, ContainerItemFields) {
  auto c = Cluster(Pod("{phase: Running, containerStatuses: [{name: app, restartCount: 3, state: {waiting: {reason: CrashLoopBackOff}}, "
                       "lastState: {terminated: {exitCode: 137, reason: OOMKilled, finishedAt: $AGO(600)}}}]}"));
  const auto items = c->TriageItems().Items;
  ASSERT_EQ(items.size(), 2u);
  const TriageItem& crash = items[0];
  EXPECT_EQ(crash.Category, "crashloop");
  EXPECT_EQ(crash.Kind, "Pod");
  EXPECT_EQ(crash.Since, testing::Ago(3600));
  EXPECT_EQ(crash.Count, 3);
  EXPECT_TRUE(crash.HasLogs);
  EXPECT_EQ(crash.Container, "app");
  const TriageItem& oom = items[1];
  EXPECT_EQ(oom.Category, "oom");
  EXPECT_EQ(oom.Since, testing::Ago(600));
  EXPECT_EQ(oom.Count, 0);
  EXPECT_TRUE(oom.HasLogs);
  EXPECT_EQ(boost::json::serialize(ToJson(oom)),
            fmt::format(R"({{"id":"oom|shop/web/app","sev":"crit","cat":"oom","kind":"Pod","ns":"shop","name":"web",)"
                        R"("title":"OOMKilled 10m ago","detail":"container app — consider raising its memory limit",)"
                        R"("since":"{}","hasLogs":true,"container":"app"}})",
                        testing::Ago(600)));
}

TEST_F(TriageRules, PodPhasesAndDeletion) {
  Check({
      {"pending for 121 s with the scheduler's message",
       "kind: Pod\nmetadata: {name: p, namespace: shop, creationTimestamp: $AGO(121)}\n"
       "status: {phase: Pending, conditions: [{type: PodScheduled, status: 'False', message: '0/3 nodes are available'}]}",
       {"pending|shop/p warn Pending for 2m | 0/3 nodes are available"}},
      {"pending for exactly 120 s",
       "kind: Pod\nmetadata: {name: p, namespace: shop, creationTimestamp: $AGO(120)}\nstatus: {phase: Pending}", {}},
      {"pending and scheduled: no detail",
       "kind: Pod\nmetadata: {name: p, namespace: shop, creationTimestamp: $AGO(3600)}\n"
       "status: {phase: Pending, conditions: [{type: PodScheduled, status: 'True', message: ignored}]}",
       {"pending|shop/p warn Pending for 1h"}},
      {"pending but being deleted",
       "kind: Pod\nmetadata: {name: p, namespace: shop, creationTimestamp: $AGO(3600), deletionTimestamp: $AGO(30)}\n"
       "status: {phase: Pending}",
       {}},
      {"evicted, message collapsed",
       "kind: Pod\nmetadata: {name: p, namespace: shop, creationTimestamp: $AGO(3600)}\n"
       "status: {phase: Failed, reason: Evicted, message: \"The node was low on resource:\\n   memory. \"}",
       {"evict|shop/p warn Evicted | The node was low on resource: memory."}},
      {"deleted 180 s ago is not stuck yet",
       "kind: Pod\nmetadata: {name: p, namespace: shop, deletionTimestamp: $AGO(180)}\nstatus: {phase: Running}", {}},
      {"deleted 181 s ago, with finalizers",
       "kind: Pod\nmetadata: {name: p, namespace: shop, deletionTimestamp: $AGO(181), finalizers: [a.example/x, b]}\n"
       "status: {phase: Running}",
       {"term|shop/p warn Terminating for 3m | finalizers: a.example/x, b"}},
      {"deleted 600 s ago is still a warning",
       "kind: Pod\nmetadata: {name: p, namespace: shop, deletionTimestamp: $AGO(600)}\nstatus: {phase: Running}",
       {"term|shop/p warn Terminating for 10m"}},
      {"deleted 601 s ago is critical",
       "kind: Pod\nmetadata: {name: p, namespace: shop, deletionTimestamp: $AGO(601)}\nstatus: {phase: Running}",
       {"term|shop/p crit Terminating for 10m"}},
  });
}

TEST_F(TriageRules, RestartSpikeCountsJournalCrashesOfTheLast15Minutes) {
  const std::string pod = "kind: Pod\nmetadata: {name: p, namespace: shop}\nstatus: {phase: Running}";
  struct SpikeCase {
    std::vector<std::int64_t> crashes_ago;  // seconds before now
    std::vector<std::string> want;
  } cases[] = {
      {{60, 120}, {}},
      {{60, 120, 900}, {"spike|shop/p crit 3 crashes in the last 15m"}},  // exactly 15 min ago counts
      {{60, 120, 901}, {}},
      {{1, 2, 3, 4}, {"spike|shop/p crit 4 crashes in the last 15m"}},
  };
  for (const auto& sc : cases) {
    auto c = Cluster(pod);
    std::vector<timeline::TimelineEntry> entries;
    for (auto ago : sc.crashes_ago) {
      entries.push_back({0, base::UnixSeconds(testing::Now()) - ago, "warn", "crash", "Pod", "shop", "p", "crashed", {}});
    }
    c->Timeline().Preload(entries);
    const auto items = c->TriageItems().Items;
    EXPECT_THAT(Lines(items), ElementsAreArray(sc.want)) << sc.crashes_ago.size();
    if (!items.empty()) {
      EXPECT_EQ(items[0].Count, static_cast<std::int64_t>(sc.crashes_ago.size()));
      EXPECT_TRUE(items[0].HasLogs);
    }
  }
}

TEST_F(TriageRules, Deployments) {
  auto dep = [](std::string_view spec, std::string_view status, std::int64_t age = 3600) {
    return fmt::format("kind: Deployment\nmetadata: {{name: web, namespace: shop, generation: 4, creationTimestamp: $AGO({})}}\n"
                       "spec: {}\nstatus: {}\n",
                       age, spec, status);
  };
  Check({
      {"degraded", dep("{replicas: 3}", "{observedGeneration: 4, readyReplicas: 1, updatedReplicas: 3}"),
       {"degraded|shop/web warn Only 1/3 replicas ready"}},
      {"degraded needs more than 300 s of age", dep("{replicas: 3}", "{observedGeneration: 4, readyReplicas: 1, updatedReplicas: 3}", 300), {}},
      {"degraded at 301 s", dep("{replicas: 3}", "{observedGeneration: 4, readyReplicas: 1, updatedReplicas: 3}", 301),
       {"degraded|shop/web warn Only 1/3 replicas ready"}},
      {"a rollout still being observed is not degraded",
       dep("{replicas: 3}", "{observedGeneration: 3, readyReplicas: 1, updatedReplicas: 3}"), {}},
      {"a rollout still updating is not degraded", dep("{replicas: 3}", "{observedGeneration: 4, readyReplicas: 1, updatedReplicas: 2}"), {}},
      {"no replicas field counts as one", dep("{}", "{observedGeneration: 4, updatedReplicas: 1}"),
       {"degraded|shop/web warn Only 0/1 replicas ready"}},
      {"scaled to zero", dep("{replicas: 0}", "{observedGeneration: 4}"), {}},
      {"all ready", dep("{replicas: 2}", "{observedGeneration: 4, readyReplicas: 2, updatedReplicas: 2}"), {}},
      {"progress deadline exceeded wins over degraded",
       dep("{replicas: 4}", "{observedGeneration: 4, readyReplicas: 1, updatedReplicas: 4, conditions: "
                            "[{type: Progressing, status: 'False', reason: ProgressDeadlineExceeded}]}"),
       {"rollout|shop/web crit Rollout stuck: progress deadline exceeded"}},
  });
  auto c = Cluster(dep("{}", "{observedGeneration: 4, updatedReplicas: 1}"));
  const auto items = c->TriageItems().Items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Impact, 1);
  EXPECT_EQ(items[0].Group, "Deployment/shop/web");
  auto stuck = Cluster(dep("{replicas: 4}", "{conditions: [{type: Progressing, status: 'False', reason: ProgressDeadlineExceeded}]}"));
  EXPECT_EQ(stuck->TriageItems().Items.at(0).Impact, 4);
}

TEST_F(TriageRules, JobsCronJobsAndAutoscalers) {
  const std::string hpa_head =
      "kind: HorizontalPodAutoscaler\napiVersion: autoscaling/v2\nmetadata: {name: web, namespace: shop, creationTimestamp: $AGO(";
  Check({
      {"failed job of a CronJob",
       "kind: Job\nmetadata: {name: nightly-29500000, namespace: shop, ownerReferences: [{kind: CronJob, name: nightly}]}\n"
       "status: {failed: 3, conditions: [{type: Failed, status: 'True'}]}",
       {"job|shop/nightly-29500000 warn Job nightly-29500000 failed | 3 failed attempts"}},
      {"one failed attempt", "kind: Job\nmetadata: {name: once, namespace: shop}\nstatus: {failed: 1, conditions: [{type: Failed, status: 'True'}]}",
       {"job|shop/once warn Job once failed | 1 failed attempt"}},
      {"Failed condition not true", "kind: Job\nmetadata: {name: once, namespace: shop}\nstatus: {conditions: [{type: Failed, status: 'False'}]}", {}},
      {"suspended CronJob", "kind: CronJob\nmetadata: {name: nightly, namespace: shop}\nspec: {suspend: true, schedule: '*/5 * * * *'}",
       {"cjsus|shop/nightly warn Suspended — schedules are being skipped | schedule \"*/5 * * * *\""}},
      {"running CronJob", "kind: CronJob\nmetadata: {name: nightly, namespace: shop}\nspec: {suspend: false, schedule: '@daily'}", {}},
      {"autoscaler without metrics",
       hpa_head + "301)}\nspec: {maxReplicas: 5}\nstatus: {conditions: [{type: ScalingActive, status: 'False', "
                  "reason: FailedGetResourceMetric, message: \"failed to get cpu\\n  utilization\"}]}",
       {"hpa|shop/web warn HPA can't read its metrics — autoscaling is off | failed to get cpu utilization"}},
      {"a young autoscaler is given time",
       hpa_head + "300)}\nspec: {maxReplicas: 5}\nstatus: {conditions: [{type: ScalingActive, status: 'False', reason: FailedGetResourceMetric}]}",
       {}},
      {"scaling disabled on purpose",
       hpa_head + "3600)}\nspec: {maxReplicas: 5}\nstatus: {conditions: [{type: ScalingActive, status: 'False', reason: ScalingDisabled}]}",
       {}},
      {"two failing conditions get distinct ids",
       hpa_head + "3600)}\nspec: {maxReplicas: 5}\nstatus: {conditions: [{type: ScalingActive, status: 'False', reason: A, message: one},"
                  "{type: ScalingActive, status: 'False', reason: B, message: two}]}",
       {"hpa|shop/web warn HPA can't read its metrics — autoscaling is off | one",
        "hpa|shop/web#2 warn HPA can't read its metrics — autoscaling is off | two"}},
      {"pinned at its maximum",
       hpa_head + "60)}\nspec: {maxReplicas: 10, scaleTargetRef: {kind: Deployment, name: web}}\nstatus: {currentReplicas: 10, "
                  "conditions: [{type: ScalingLimited, status: 'True', reason: TooManyReplicas}]}",
       {"hpamax|shop/web warn Pinned at maxReplicas (10) — demand may exceed capacity | scaling Deployment/web"}},
      {"below its maximum",
       hpa_head + "60)}\nspec: {maxReplicas: 10}\nstatus: {currentReplicas: 9, conditions: [{type: ScalingLimited, status: 'True', reason: TooManyReplicas}]}",
       {}},
      {"a maximum of one is no pin",
       hpa_head + "60)}\nspec: {maxReplicas: 1}\nstatus: {currentReplicas: 1, conditions: [{type: ScalingLimited, status: 'True', reason: TooManyReplicas}]}",
       {}},
      {"limited for another reason",
       hpa_head + "60)}\nspec: {maxReplicas: 10}\nstatus: {currentReplicas: 10, conditions: [{type: ScalingLimited, status: 'True', reason: TooFewReplicas}]}",
       {}},
  });
}

TEST_F(TriageRules, NodesAndClaims) {
  Check({
      {"node without a Ready condition", "kind: Node\nmetadata: {name: n1}", {"node|n1 crit Node NotReady"}},
      {"node Ready Unknown", "kind: Node\nmetadata: {name: n1}\nstatus: {conditions: [{type: Ready, status: Unknown}]}",
       {"node|n1 crit Node NotReady"}},
      {"node under pressure, memory first",
       "kind: Node\nmetadata: {name: n1}\nstatus: {conditions: [{type: DiskPressure, status: 'True'}, {type: Ready, status: 'True'}, "
       "{type: MemoryPressure, status: 'True'}, {type: PIDPressure, status: 'True'}]}",
       {"nodep|n1DiskPressure warn DiskPressure", "nodep|n1MemoryPressure warn MemoryPressure"}},
      {"healthy node", "kind: Node\nmetadata: {name: n1}\nstatus: {conditions: [{type: Ready, status: 'True'}]}", {}},
      {"claim pending for 121 s",
       "kind: PersistentVolumeClaim\nmetadata: {name: data, namespace: shop, creationTimestamp: $AGO(121)}\n"
       "spec: {storageClassName: fast}\nstatus: {phase: Pending}",
       {"pvc|shop/data warn Pending for 2m | waiting on StorageClass fast"}},
      {"claim pending for 120 s",
       "kind: PersistentVolumeClaim\nmetadata: {name: data, namespace: shop, creationTimestamp: $AGO(120)}\nstatus: {phase: Pending}", {}},
      {"claim pending without a class",
       "kind: PersistentVolumeClaim\nmetadata: {name: data, namespace: shop, creationTimestamp: $AGO(7200)}\nstatus: {phase: Pending}",
       {"pvc|shop/data warn Pending for 2h"}},
      {"bound claim",
       "kind: PersistentVolumeClaim\nmetadata: {name: data, namespace: shop, creationTimestamp: $AGO(7200)}\nstatus: {phase: Bound}", {}},
  });
  auto c = Cluster("kind: Node\nmetadata: {name: n1}");
  const auto items = c->TriageItems().Items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].NS, "");
  EXPECT_EQ(items[0].Kind, "Node");
  EXPECT_EQ(items[0].Group, "");
}

// Certificates made by OpenSSL for this test: a leaf for shop.example.com and, with no DNS name, the
// CA itself (named by its common name). The clock is set relative to the certificate's expiry.
TEST_F(TriageRules, CertificatesExpiring) {
  auto ca = fakeapi::CertAuthority::Create("Shop Root CA");
  ASSERT_TRUE(ca.has_value());
  auto leaf = ca->IssueServer({"shop.example.com", "www.shop.example.com"}, {});
  ASSERT_TRUE(leaf.has_value());
  auto expiry = [](const std::string& pem) { return k8s::ParseCertificatesPem(pem)->front().NotAfter(); };
  const base::SysTime leaf_end = expiry(leaf->cert_pem);
  const base::SysTime ca_end = expiry(ca->CaPem());
  auto secret = [](const std::string& pem, std::string_view type = "kubernetes.io/tls") {
    return fmt::format("kind: Secret\nmetadata: {{name: shop-tls, namespace: shop}}\ntype: {}\ndata: {{tls.crt: {}, tls.key: a2V5}}\n",
                       type, base::Base64Encode(pem));
  };
  const std::string ingresses =
      "---\nkind: Ingress\nmetadata: {name: b, namespace: shop}\nspec: {tls: [{secretName: shop-tls}]}\n"
      "---\nkind: Ingress\nmetadata: {name: a, namespace: shop}\nspec: {tls: [{secretName: other}, {secretName: shop-tls}]}\n"
      "---\nkind: Ingress\nmetadata: {name: elsewhere, namespace: web}\nspec: {tls: [{secretName: shop-tls}]}\n";
  using std::chrono::days;
  struct CertCase {
    std::string name;
    base::SysTime end;
    base::SysTime::duration left;
    std::string yaml;
    std::vector<std::string> want;
    std::int64_t impact = 0;
  } cases[] = {
      {"15 days left", leaf_end, days(15), secret(leaf->cert_pem), {}},
      {"14 days and a second left", leaf_end, days(14) + 1s, secret(leaf->cert_pem), {}},
      {"14 days left", leaf_end, days(14), secret(leaf->cert_pem), {"cert|shop/shop-tls warn TLS cert expires in 14d | shop.example.com"}},
      {"3 days and a second left", leaf_end, days(3) + 1s, secret(leaf->cert_pem),
       {"cert|shop/shop-tls warn TLS cert expires in 3d | shop.example.com"}},
      {"3 days left", leaf_end, days(3), secret(leaf->cert_pem), {"cert|shop/shop-tls crit TLS cert expires in 3d | shop.example.com"}},
      {"expired an hour ago", leaf_end, -1h, secret(leaf->cert_pem), {"cert|shop/shop-tls crit TLS cert expired 1h ago | shop.example.com"}},
      {"expired 30 days ago, served by nothing", leaf_end, -days(30), secret(leaf->cert_pem),
       {"cert|shop/shop-tls crit TLS cert expired 30d ago | shop.example.com"}},
      {"expired 40 days ago, served by nothing", leaf_end, -days(40), secret(leaf->cert_pem), {}},
      {"expired 40 days ago, served by two Ingresses", leaf_end, -days(40), secret(leaf->cert_pem) + ingresses,
       {"cert|shop/shop-tls crit TLS cert expired 40d ago | shop.example.com; served by Ingress b, a"}, 2},
      {"no DNS name: the common name", ca_end, days(10), secret(ca->CaPem()), {"cert|shop/shop-tls warn TLS cert expires in 10d | Shop Root CA"}},
      {"an Opaque Secret is not read", leaf_end, days(1), secret(leaf->cert_pem, "Opaque"), {}},
      {"no certificate in tls.crt", leaf_end, days(1), secret("not a certificate"), {}},
  };
  for (const auto& cc : cases) {
    clock_.Set(cc.end - cc.left);
    auto c = Cluster(cc.yaml);
    const auto items = c->TriageItems().Items;
    EXPECT_THAT(Lines(items), ElementsAreArray(cc.want)) << cc.name;
    if (!items.empty()) {
      EXPECT_EQ(items[0].Impact, cc.impact) << cc.name;
      EXPECT_EQ(items[0].Kind, "Secret") << cc.name;
    }
  }
}

TEST_F(TriageRules, DisruptionBudgets) {
  auto pdb = [](std::int64_t age, std::string_view status) {
    return fmt::format("kind: PodDisruptionBudget\nmetadata: {{name: web, namespace: shop, generation: 2, creationTimestamp: $AGO({})}}\n"
                       "status: {}\n",
                       age, status);
  };
  Check({
      {"below its budget",
       pdb(3600, "{observedGeneration: 2, disruptionsAllowed: 0, expectedPods: 3, currentHealthy: 1, desiredHealthy: 2}"),
       {"pdb|shop/web crit Below its disruption budget — evictions are refused | healthy 1, budget needs 2 of 3"}},
      {"every pod required",
       pdb(3600, "{observedGeneration: 2, disruptionsAllowed: 0, expectedPods: 3, currentHealthy: 3, desiredHealthy: 3}"),
       {"pdb|shop/web warn Budget requires all 3 pods healthy — any drain will hang | healthy 3, budget needs 3 of 3"}},
      {"exactly 120 s old", pdb(120, "{observedGeneration: 2, expectedPods: 3, currentHealthy: 3, desiredHealthy: 3}"),
       {"pdb|shop/web warn Budget requires all 3 pods healthy — any drain will hang | healthy 3, budget needs 3 of 3"}},
      {"119 s old", pdb(119, "{observedGeneration: 2, expectedPods: 3, currentHealthy: 3, desiredHealthy: 3}"), {}},
      {"disruptions allowed", pdb(3600, "{observedGeneration: 2, disruptionsAllowed: 1, expectedPods: 3, currentHealthy: 3, desiredHealthy: 2}"), {}},
      {"no pods expected", pdb(3600, "{observedGeneration: 2, expectedPods: 0}"), {}},
      {"status not observed yet", pdb(3600, "{observedGeneration: 1, expectedPods: 3, currentHealthy: 3, desiredHealthy: 3}"), {}},
  });
  auto c = Cluster(pdb(3600, "{observedGeneration: 2, expectedPods: 3, currentHealthy: 1, desiredHealthy: 2}"));
  EXPECT_EQ(c->TriageItems().Items.at(0).Impact, 3);
}

TEST_F(TriageRules, ServicesWithoutEndpoints) {
  auto svc = [](std::int64_t age, std::string_view spec) {
    return fmt::format("kind: Service\nmetadata: {{name: web, namespace: shop, creationTimestamp: $AGO({})}}\nspec: {}\n---\n", age, spec);
  };
  auto pod = [](std::string_view name, std::string_view ns, std::string_view labels, std::string_view status) {
    return fmt::format("kind: Pod\nmetadata: {{name: {}, namespace: {}, labels: {}, creationTimestamp: $AGO(30)}}\nstatus: {}\n---\n",
                       name, ns, labels, status);
  };
  const std::string other = pod("elsewhere", "web", "{app: web}", "{phase: Running, conditions: [{type: Ready, status: 'True'}]}");
  const std::string not_ready = pod("a", "shop", "{app: web, tier: x}", "{phase: Running, conditions: [{type: Ready, status: 'False'}]}");
  const std::string pending = pod("b", "shop", "{app: web}", "{phase: Pending}");
  const std::string failed = pod("c", "shop", "{app: web}", "{phase: Failed}");
  const std::string ready = pod("d", "shop", "{app: web}", "{phase: Running, conditions: [{type: Ready, status: 'True'}]}");
  Check({
      {"pods not known yet: nothing at all", svc(3600, "{selector: {app: web}}"), {}},
      {"no pod matches", svc(3600, "{selector: {app: web}}") + other,
       {"svc|shop/web warn No endpoints (selector matches no pods)"}},
      {"matching pods, none ready (a failed one ignored)", svc(3600, "{selector: {app: web}}") + not_ready + pending + failed,
       {"svc|shop/web warn No ready endpoints (2 pods match, none ready)"}},
      {"one ready pod", svc(3600, "{selector: {app: web}}") + not_ready + ready, {}},
      {"119 s old", svc(119, "{selector: {app: web}}") + other, {}},
      {"exactly 120 s old is examined", svc(120, "{selector: {app: web}}") + other,
       {"svc|shop/web warn No endpoints (selector matches no pods)"}},
      {"no selector", svc(3600, "{}") + other, {}},
      {"ExternalName", svc(3600, "{type: ExternalName, selector: {app: web}}") + other, {}},
  });
  auto c = Cluster(svc(3600, "{selector: {app: web}}") + not_ready + pending);
  const auto items = c->TriageItems().Items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Impact, 2);
  EXPECT_EQ(items[0].Since, testing::Ago(3600));
  EXPECT_EQ(items[0].Kind, "Service");
}

std::string Event(std::string_view name, std::string_view reason, std::string_view object, std::int64_t last_ago,
                  std::string_view extra = "", std::string_view type = "Warning") {
  return fmt::format("kind: Event\nmetadata: {{name: {}, namespace: shop, creationTimestamp: $AGO({})}}\ninvolvedObject: {}\n"
                     "type: {}\nreason: {}\nmessage: 'something about {}'\nlastTimestamp: $AGO({}){}\n---\n",
                     name, last_ago, object, type, reason, reason, last_ago, extra);
}

TEST_F(TriageRules, WarningEvents) {
  const std::string pod_obj = "{kind: Pod, namespace: shop, name: web}";
  const std::string healthy = "kind: Pod\nmetadata: {name: web, namespace: shop}\nstatus: {phase: Running}\n---\n";
  const std::string pending = "kind: Pod\nmetadata: {name: web, namespace: shop, creationTimestamp: $AGO(3600)}\nstatus: {phase: Pending}\n---\n";
  Check({
      {"two reasons about a healthy pod: two items",
       healthy + Event("e1", "FailedMount", pod_obj, 60) + Event("e2", "NetworkNotReady", pod_obj, 30),
       {"event|FailedMount|Pod/shop/web warn FailedMount ×1 | something about FailedMount",
        "event|NetworkNotReady|Pod/shop/web warn NetworkNotReady ×1 | something about NetworkNotReady"}},
      {"the same about a pod that another rule flags: none",
       pending + Event("e1", "FailedMount", pod_obj, 60) + Event("e2", "NetworkNotReady", pod_obj, 30),
       {"pending|shop/web warn Pending for 1h"}},
      {"Unhealthy twice is not enough", Event("e1", "Unhealthy", pod_obj, 60, "\ncount: 2"), {}},
      {"Unhealthy three times over two events", Event("e1", "Unhealthy", pod_obj, 60, "\ncount: 2") + Event("e2", "Unhealthy", pod_obj, 30),
       {"event|Unhealthy|Pod/shop/web warn Unhealthy ×3 | something about Unhealthy"}},
      {"BackOff never", Event("e1", "BackOff", pod_obj, 60, "\ncount: 40"), {}},
      {"exactly an hour old", Event("e1", "FailedMount", pod_obj, 3600), {"event|FailedMount|Pod/shop/web warn FailedMount ×1 | something about FailedMount"}},
      {"older than an hour", Event("e1", "FailedMount", pod_obj, 3601), {}},
      {"Normal events never", Event("e1", "Pulled", pod_obj, 60, "", "Normal"), {}},
      {"a long series shows its span",
       Event("e1", "FailedScheduling", pod_obj, 10, "\nfirstTimestamp: $AGO(10810)\ncount: 14"),
       {"event|FailedScheduling|Pod/shop/web warn FailedScheduling ×14 over 3h | something about FailedScheduling"}},
      {"a new-style series counts its series count",
       "kind: Event\nmetadata: {name: e1, namespace: shop, creationTimestamp: $AGO(7300)}\ninvolvedObject: {kind: Node, name: n1}\n"
       "type: Warning\nreason: Rebooted\nmessage: rebooted\nseries: {count: 7, lastObservedTime: $AGO(5)}",
       {"event|Rebooted|Node//n1 warn Rebooted ×7 over 2h | rebooted"}},
  });
  // Since is the last occurrence; Count the sum; the example is the newest event.
  auto c = Cluster(Event("e1", "FailedMount", pod_obj, 600, "\ncount: 2") + Event("e2", "FailedMount", pod_obj, 60, "\ncount: 3"));
  const auto items = c->TriageItems().Items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Count, 5);
  EXPECT_EQ(items[0].Since, testing::Ago(60));
  EXPECT_EQ(items[0].Kind, "Pod");
  EXPECT_EQ(items[0].Group, "");  // no owner
}

TEST_F(TriageRules, QuotaDenied) {
  const std::string rs = "{kind: ReplicaSet, namespace: shop, name: web-5d8f}";
  const std::string objects =
      "kind: ReplicaSet\nmetadata: {name: web-5d8f, namespace: shop, ownerReferences: [{kind: Deployment, name: web}]}\n---\n" +
      fmt::format("kind: Event\nmetadata: {{name: q1, namespace: shop}}\ninvolvedObject: {}\ntype: Warning\nreason: FailedCreate\n"
                  "message: \"Error creating: pods \\\"web-x\\\" is forbidden:   exceeded quota: compute\"\n"
                  "count: 4\nfirstTimestamp: $AGO(1800)\nlastTimestamp: $AGO(30)\n---\n",
                  rs) +
      fmt::format("kind: Event\nmetadata: {{name: q2, namespace: shop}}\ninvolvedObject: {}\ntype: Warning\nreason: FailedCreate\n"
                  "message: 'exceeded quota again'\nfirstTimestamp: $AGO(900)\nlastTimestamp: $AGO(900)\n---\n",
                  rs) +
      // A FailedCreate of another cause about the same object stays off the board: the object is flagged.
      Event("f1", "FailedCreate", rs, 20);
  auto c = Cluster(objects);
  const auto items = c->TriageItems().Items;
  EXPECT_THAT(Lines(items), ElementsAre("quota|ReplicaSet/shop/web-5d8f crit Blocked by ResourceQuota — no pods created (×5) | "
                                        "Error creating: pods \"web-x\" is forbidden: exceeded quota: compute"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, "ReplicaSet");
  EXPECT_EQ(items[0].Since, testing::Ago(1800));
  EXPECT_EQ(items[0].Count, 5);
  EXPECT_EQ(items[0].Group, "Deployment/shop/web");
}

TEST_F(TriageRules, GroupsByWorkload) {
  const std::string crash = "status: {phase: Running, containerStatuses: [{name: app, restartCount: 2, state: {waiting: {reason: CrashLoopBackOff}}}]}\n";
  const std::string failed = "status: {conditions: [{type: Failed, status: 'True'}]}\n";
  auto c = Cluster(
      "kind: ReplicaSet\nmetadata: {name: web-5d8f, namespace: shop, ownerReferences: [{kind: Deployment, name: web}]}\n---\n"
      "kind: Job\nmetadata: {name: nightly-29500000, namespace: shop, ownerReferences: [{kind: CronJob, name: nightly}]}\n---\n"
      "kind: CronJob\nmetadata: {name: report, namespace: shop}\nspec: {schedule: '@daily'}\n---\n"
      "kind: Pod\nmetadata: {name: web-5d8f-a, namespace: shop, ownerReferences: [{kind: ReplicaSet, name: web-5d8f}]}\n" + crash + "---\n"
      "kind: Pod\nmetadata: {name: orphan-rs-a, namespace: shop, ownerReferences: [{kind: ReplicaSet, name: orphan-rs}]}\n" + crash + "---\n"
      "kind: Pod\nmetadata: {name: nightly-a, namespace: shop, ownerReferences: [{kind: Job, name: nightly-29500000}]}\n" + crash + "---\n"
      "kind: Pod\nmetadata: {name: db-0, namespace: shop, ownerReferences: [{kind: StatefulSet, name: db}]}\n" + crash + "---\n"
      "kind: Pod\nmetadata: {name: two-owners, namespace: shop, ownerReferences: [{kind: DaemonSet, name: first}, {kind: Node, name: x}, "
      "{kind: StatefulSet, name: last}]}\n" + crash + "---\n"
      "kind: Pod\nmetadata: {name: bare, namespace: shop}\n" + crash + "---\n"
      "kind: Job\nmetadata: {name: report-29500001, namespace: shop}\n" + failed + "---\n"
      "kind: Job\nmetadata: {name: report-2950001, namespace: shop}\n" + failed + "---\n"
      "kind: Job\nmetadata: {name: nope-29500001, namespace: shop}\n" + failed);
  std::map<std::string, std::string> groups;
  for (const auto& it : c->TriageItems().Items) groups[it.ID] = it.Group;
  EXPECT_EQ(groups, (std::map<std::string, std::string>{
                        {"crash|shop/web-5d8f-a/app", "Deployment/shop/web"},
                        {"crash|shop/orphan-rs-a/app", "ReplicaSet/shop/orphan-rs"},
                        {"crash|shop/nightly-a/app", "CronJob/shop/nightly"},
                        {"crash|shop/db-0/app", "StatefulSet/shop/db"},
                        {"crash|shop/two-owners/app", "StatefulSet/shop/last"},
                        {"crash|shop/bare/app", ""},
                        {"job|shop/report-29500001", "CronJob/shop/report"},   // 8 digits after the CronJob's name
                        {"job|shop/report-2950001", "Job/shop/report-2950001"},  // only 7
                        {"job|shop/nope-29500001", "Job/shop/nope-29500001"},    // no such CronJob
                    }));
}

TEST_F(TriageRules, SortsBySeverityImpactGroupAndId) {
  std::vector<TriageItem> items;
  auto add = [&](std::string id, std::string sev, std::int64_t impact, std::string group) {
    TriageItem it;
    it.ID = std::move(id);
    it.Severity = std::move(sev);
    it.Impact = impact;
    it.Group = std::move(group);
    items.push_back(std::move(it));
  };
  add("w-big", "warn", 9, "");
  add("c-z", "crit", 0, "");
  add("c-a-g2", "crit", 1, "g2");
  add("c-b-g1", "crit", 1, "g1");
  add("c-a", "crit", 1, "");
  add("c-imp3", "crit", 3, "zzz");
  add("w-a", "warn", 0, "a");
  sortTriage(items);
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  // An impact of 0 ranks as 1; an empty group first; ids break the remaining ties.
  EXPECT_THAT(ids, ElementsAre("c-imp3", "c-a", "c-z", "c-b-g1", "c-a-g2", "w-big", "w-a"));
}

TEST_F(TriageRules, CountsSeverities) {
  auto c = Cluster("kind: Node\nmetadata: {name: n1}\n---\nkind: Node\nmetadata: {name: n2}\nstatus: {conditions: "
                   "[{type: Ready, status: 'True'}, {type: DiskPressure, status: 'True'}]}\n---\n"
                   "kind: CronJob\nmetadata: {name: x, namespace: shop}\nspec: {suspend: true}");
  const TriageBoard b = c->TriageItems();
  EXPECT_EQ(b.Items.size(), 3u);
  EXPECT_EQ(b.Crit, 1);
  EXPECT_EQ(b.Warn, 2);
}

}  // namespace
}  // namespace torvane::kube
