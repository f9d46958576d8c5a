// Figures at the edges of what a cluster may hold (quantities near the int64 range, usage peaks
// beyond it, replica and restart counts at the int32 limit, times in the years 0001 and 9999)
// through rows, the triage board, the checks and the runbooks. Under the sanitizers an overflow
// aborts the run; the assertions pin the saturated figures that the texts show instead.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/checks/checks.h"
#include "src/engine/graph/graph.h"
#include "src/engine/pods.h"
#include "src/engine/runbook/runbook.h"
#include "lib/base/saturate.h"
#include "src/kube/core_kinds.h"
#include "src/kube/triage.h"
#include "tests/src/kube/triage_fixture.h"

namespace torvane::kube {
namespace {

using ::testing::HasSubstr;
using testing::TriageFixture;

// Everything at an edge: a limit of 7Ei with a pod-level overhead and a native sidecar that make the
// sums pass the int64 range, restart and replica counts at the int32 limit, times centuries away.
constexpr std::string_view kExtreme = R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop, uid: d, creationTimestamp: "0001-01-01T00:00:00Z"}
spec:
  replicas: 2147483647
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      initContainers:
      - {name: side, image: side:1, restartPolicy: Always,
         resources: {requests: {cpu: "9e15", memory: 7Ei}, limits: {cpu: "9e15", memory: 7Ei}}}
      containers:
      - {name: app, image: app:1,
         resources: {requests: {cpu: "9e15", memory: 7Ei}, limits: {cpu: "9e15", memory: 7Ei}}}
      overhead: {cpu: "9e15", memory: 7Ei}
status: {replicas: 2147483647, readyReplicas: 0, updatedReplicas: 2147483647, availableReplicas: 0,
         unavailableReplicas: 2147483647, observedGeneration: 9223372036854775807}
---
apiVersion: apps/v1
kind: ReplicaSet
metadata:
  name: web-1
  namespace: shop
  uid: r
  creationTimestamp: "9999-12-31T23:59:59Z"
  ownerReferences: [{kind: Deployment, name: web, uid: d}]
spec: {replicas: 2147483647, selector: {matchLabels: {app: web}}}
status: {replicas: 2147483647}
---
apiVersion: v1
kind: Pod
metadata:
  name: web-1-0
  namespace: shop
  labels: {app: web}
  creationTimestamp: "0001-01-01T00:00:00Z"
  ownerReferences: [{kind: ReplicaSet, name: web-1, uid: r}]
spec:
  nodeName: n1
  initContainers:
  - {name: side, image: side:1, restartPolicy: Always,
     resources: {requests: {cpu: "9e15", memory: 7Ei}, limits: {cpu: "9e15", memory: 7Ei}}}
  containers:
  - {name: app, image: app:1,
     resources: {requests: {cpu: "9e15", memory: 7Ei}, limits: {cpu: "9e15", memory: 7Ei}}}
  overhead: {cpu: "9e15", memory: 7Ei}
status:
  phase: Running
  startTime: "0001-01-01T00:00:00Z"
  conditions: [{type: Ready, status: "False", lastTransitionTime: "0001-01-01T00:00:00Z"}]
  initContainerStatuses:
  - {name: side, image: side:1, ready: false, restartCount: 2147483647,
     state: {running: {startedAt: "0001-01-01T00:00:00Z"}}}
  containerStatuses:
  - name: app
    image: app:1
    ready: false
    restartCount: 2147483647
    state: {waiting: {reason: CrashLoopBackOff, message: back-off}}
    lastState: {terminated: {reason: OOMKilled, exitCode: 137,
                             startedAt: "0001-01-01T00:00:00Z", finishedAt: "9999-12-31T23:59:59Z"}}
---
apiVersion: v1
kind: Pod
metadata:
  name: web-1-1
  namespace: shop
  labels: {app: web}
  creationTimestamp: "0001-01-01T00:00:00Z"
  deletionTimestamp: "0001-01-01T00:00:00Z"
  ownerReferences: [{kind: ReplicaSet, name: web-1, uid: r}]
spec:
  nodeName: n1
  containers:
  - {name: app, image: app:1, resources: {requests: {cpu: "9e15", memory: 7Ei}, limits: {memory: 7Ei}}}
status:
  phase: Pending
  conditions: [{type: PodScheduled, status: "False", reason: Unschedulable, message: "0/1 nodes"}]
---
apiVersion: v1
kind: Pod
metadata: {name: lone, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
spec:
  containers: [{name: app, image: app:1}]
status:
  phase: Pending
  conditions: [{type: PodScheduled, status: "False", reason: Unschedulable, message: "0/1 nodes"}]
---
apiVersion: v1
kind: Node
metadata: {name: n1, creationTimestamp: "0001-01-01T00:00:00Z"}
status:
  capacity: {cpu: "9e15", memory: 7Ei, pods: "2147483647"}
  allocatable: {cpu: "9e15", memory: 7Ei, pods: "2147483647"}
  conditions:
  - {type: Ready, status: "False", lastTransitionTime: "0001-01-01T00:00:00Z",
     lastHeartbeatTime: "0001-01-01T00:00:00Z"}
  - {type: MemoryPressure, status: "True", lastTransitionTime: "9999-12-31T23:59:59Z"}
---
apiVersion: autoscaling/v2
kind: HorizontalPodAutoscaler
metadata: {name: web, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
spec:
  scaleTargetRef: {apiVersion: apps/v1, kind: Deployment, name: web}
  minReplicas: 2147483647
  maxReplicas: 2147483647
status: {currentReplicas: 2147483647, desiredReplicas: 2147483647}
---
apiVersion: batch/v1
kind: Job
metadata: {name: batch, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
spec: {completions: 2147483647, parallelism: 2147483647, backoffLimit: 2147483647,
       template: {spec: {containers: [{name: c, image: c:1}], restartPolicy: Never}}}
status: {failed: 2147483647, succeeded: 2147483647, active: 2147483647,
         startTime: "0001-01-01T00:00:00Z", completionTime: "9999-12-31T23:59:59Z"}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
spec: {resources: {requests: {storage: 7Ei}}, storageClassName: fast}
status: {phase: Pending}
---
apiVersion: v1
kind: ResourceQuota
metadata: {name: q, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
spec: {hard: {requests.memory: 7Ei, pods: "2147483647"}}
status: {hard: {requests.memory: 7Ei, pods: "2147483647"}, used: {requests.memory: 7Ei, pods: "2147483647"}}
---
apiVersion: v1
kind: Event
metadata: {name: e1, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
type: Warning
reason: BackOff
message: back-off
count: 2147483647
involvedObject: {kind: Pod, name: web-1-0, namespace: shop}
firstTimestamp: "0001-01-01T00:00:00Z"
lastTimestamp: "9999-12-31T23:59:59Z"
---
apiVersion: v1
kind: Event
metadata: {name: e2, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
type: Warning
reason: FailedMount
message: old
count: 2147483647
involvedObject: {kind: Pod, name: web-1-1, namespace: shop}
firstTimestamp: "0001-01-01T00:00:00Z"
lastTimestamp: "0001-01-01T00:00:00Z"
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
spec: {replicas: 2147483647, selector: {matchLabels: {app: db}},
       template: {metadata: {labels: {app: db}}, spec: {containers: [{name: db, image: db:1}]}}}
status: {replicas: 2147483647, readyReplicas: 2147483647, currentReplicas: 2147483647}
---
apiVersion: apps/v1
kind: DaemonSet
metadata: {name: agent, namespace: shop, creationTimestamp: "9999-12-31T23:59:59Z"}
spec: {selector: {matchLabels: {app: agent}},
       template: {metadata: {labels: {app: agent}}, spec: {containers: [{name: a, image: a:1}]}}}
status: {desiredNumberScheduled: 2147483647, numberReady: 0, numberUnavailable: 2147483647,
         updatedNumberScheduled: 2147483647}
---
apiVersion: batch/v1
kind: CronJob
metadata: {name: nightly, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
spec: {schedule: "0 0 * * *", jobTemplate: {spec: {template: {spec: {containers: [{name: c, image: c:1}]}}}}}
status: {lastScheduleTime: "0001-01-01T00:00:00Z", lastSuccessfulTime: "9999-12-31T23:59:59Z"}
---
# A certificate valid until the year 9966.
apiVersion: v1
kind: Secret
type: kubernetes.io/tls
metadata: {name: forever, namespace: shop, creationTimestamp: "0001-01-01T00:00:00Z"}
data:
  tls.crt: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJlekNDQVNHZ0F3SUJBZ0lVT3M4K1dVY2hKMGNxRXFUWG1MbVluM1Nkek5Nd0NnWUlLb1pJemowRUF3SXcKRWpFUU1BNEdBMVVFQXd3SFptOXlaWFpsY2pBZ0Z3MHlOakV5TVRVd016TTJNREphR0E4NU9UWTJNVEV5TURBegpNell3TWxvd0VqRVFNQTRHQTFVRUF3d0habTl5WlhabGNqQlpNQk1HQnlxR1NNNDlBZ0VHQ0NxR1NNNDlBd0VICkEwSUFCUHVGTUJRR0hZOCt4b1VZSUxsaGRoVGU2cEFHTUxCU3BxNE1VNWVidDIyMFplR2J4dFh0NVhGK3lPUUoKcVZmTkNGdjJoQmttckZGYU9udzZZaEVoZ3NHalV6QlJNQjBHQTFVZERnUVdCQlN2QkcybGJCWENHOGNlcUc1YQpmcFdieFUxZXJEQWZCZ05WSFNNRUdEQVdnQlN2QkcybGJCWENHOGNlcUc1YWZwV2J4VTFlckRBUEJnTlZIUk1CCkFmOEVCVEFEQVFIL01Bb0dDQ3FHU000OUJBTUNBMGdBTUVVQ0lRRFZZKzRpT0ZmNTgzRnl2MWZQWGZMOTkwN0MKUVE3Z2F4UUxROE55NU9tWUd3SWdDSzRDdTc4KzVqZkxTRzhrYlk1bk9UOGthQVB5UUJFQ01PQ3ZHUkQrYlA0PQotLS0tLUVORCBDRVJUSUZJQ0FURS0tLS0tCg==
  tls.key: ""
)";

class ExtremeValues : public TriageFixture {};

// Usage peaks beyond the int64 range (2e19) for every container.
engine::UsageFor HugeUsage() {
  return [](std::string_view, std::string_view, std::string_view) -> std::optional<engine::ContainerUsage> {
    return engine::ContainerUsage{2e19, 2e19, 300, 3600, 300, 3600};
  };
}

engine::LogTailer NoLogs() {
  return [](std::string_view, std::string_view, std::string_view, bool, std::int64_t) { return std::string(); };
}

TEST(ExtremeArithmetic, PodTotalsAndHeadroomSaturate) {
  struct Case {
    const char* name;
    std::int64_t peak, headroom;
  };
  const Case cases[] = {
      {"ordinary", 100 << 20, 128 << 20},
      {"at the top", base::kMaxInt64, base::kMaxInt64},
      {"negative", -(100 << 20), -(96 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::HeadroomBytes(c.peak), c.headroom);
  }
}

TEST_F(ExtremeValues, RowsTriageChecksAndRunbooksStayInRange) {
  ClusterPtr c = Cluster(kExtreme);

  for (const CoreKind& k : coreKinds()) {
    SCOPED_TRACE(std::string(k.ID));
    auto rows = c->Rows(k.ID, "");
    EXPECT_TRUE(rows.has_value());
  }

  EXPECT_TRUE(c->OverviewSnapshot().is_object());

  const std::vector<TriageItem> items = c->TriageItems().Items;
  ASSERT_FALSE(items.empty());
  // The Pending pod created in the year 0001 has waited as long as a duration holds.
  EXPECT_THAT(testing::Lines(items), ::testing::Contains(HasSubstr("pending|shop/lone")));

  const auto findings = checks::RunChecksWithUsage(*c, "", HugeUsage());
  bool near_limit = false;
  for (const auto& f : findings) {
    if (f.Rule != "memory-peak-near-limit") continue;
    near_limit = true;
    // A peak beyond the int64 range counts as the largest figure (about 8Ei against a 7Ei limit).
    EXPECT_THAT(f.Message, HasSubstr("(114%)")) << f.Message;
  }
  EXPECT_TRUE(near_limit);

  const graph::AtlasUsage huge_use = [](std::string_view, std::string_view) {
    return graph::PodUse{base::kMaxInt64, base::kMaxInt64};
  };
  for (const char* mode : {"nodes", "workloads"}) {
    SCOPED_TRACE(mode);
    const graph::Graph g = graph::BuildAtlasWith(*c, std::string_view(mode) == "nodes" ? "" : "shop", "node/n1",
                                                 mode, 0, {}, true, huge_use);
    EXPECT_FALSE(g.Nodes.empty());
  }
  EXPECT_FALSE(graph::BuildRelated(*c, "deployments", "shop", "web").Nodes.empty());

  std::vector<engine::TriageItem> diagnosed;
  for (const TriageItem& it : items) diagnosed.push_back(EngineItem(it));
  for (const char* cat : {"oom", "crashloop", "hpa-maxed", "pending", "stuck-terminating", "cert-expiring"}) {
    engine::TriageItem it;
    it.ID = std::string(cat) + "|extra";
    it.Cat = cat;
    it.Sev = "crit";
    const std::string_view category = cat;
    it.Kind = category == "hpa-maxed" ? "HorizontalPodAutoscaler" : category == "cert-expiring" ? "Secret" : "Pod";
    it.NS = "shop";
    it.Name = it.Kind == "Pod" ? "web-1-0" : it.Kind == "Secret" ? "forever" : "web";
    it.Container = "app";
    diagnosed.push_back(it);
  }
  for (const engine::TriageItem& it : diagnosed) {
    SCOPED_TRACE(it.ID);
    const engine::Report r = runbook::DiagnoseWithUsage(*c, NoLogs(), HugeUsage(), it, clock_);
    EXPECT_FALSE(r.Headline.empty());
  }
}

}  // namespace
}  // namespace torvane::kube
