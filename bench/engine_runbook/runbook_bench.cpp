// Time per diagnosis over a cluster of 20,000 generated pods (plus nodes, ReplicaSets, Deployments,
// Services and events around them): one diagnosis of each triage category, and an incident of 20
// items. The goal is well under the 15 s triage period, even for the incident.
//
//   runbook_bench --benchmark_min_time=1
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/k8s_object/pod_gen.h"
#include "lib/base/goformat.h"
#include "src/engine/runbook/runbook.h"
#include "src/engine/memview/memview.h"

namespace torvane::bench {
namespace {

constexpr int kPods = 20000;

// A cluster view over fixed lists, aborting on an object it cannot hold.
class BenchView : public engine::MemView {
 public:
  void Add(std::string_view json) {
    if (const base::Status added = AddText(json); !added) {
      fmt::print(stderr, "bad fixture: {}\n{}\n", added.error().Message(), json);
      std::abort();
    }
  }
};

// A pod of namespace "bench" in trouble: its status, owned by ReplicaSet bad-rs (Deployment bad).
std::string TroublePod(std::string_view name, std::string_view phase, std::string_view statuses,
                       std::string_view extra_meta = "", std::string_view extra_spec = "") {
  return fmt::format(
      R"({{"kind":"Pod","metadata":{{"name":"{}","namespace":"bench",{}"ownerReferences":[{{"kind":"ReplicaSet","name":"bad-rs"}}]}},)"
      R"("spec":{{{}"nodeName":"node-001.eu-west-1.compute.internal","containers":[{{"name":"app","image":"registry.example.com/app:1","command":["/app"],)"
      R"("resources":{{"limits":{{"memory":"512Mi"}}}},"volumeMounts":[{{"name":"data","mountPath":"/data"}}],)"
      R"("envFrom":[{{"configMapRef":{{"name":"missing-config"}}}}]}}],)"
      R"("volumes":[{{"name":"data","persistentVolumeClaim":{{"claimName":"data"}}}}]}},)"
      R"("status":{{"phase":"{}","message":"The node was low on resource: memory.",)"
      R"("conditions":[{{"type":"PodScheduled","status":"False","message":"0/200 nodes are available: 200 Insufficient cpu."}}],)"
      R"("containerStatuses":[{}]}}}})",
      name, extra_meta, extra_spec, phase, statuses);
}

std::string Event(std::string_view kind, std::string_view ns, std::string_view name,
                  std::string_view reason, std::string_view message, int i) {
  return fmt::format(
      R"({{"kind":"Event","metadata":{{"name":"e{}","namespace":"{}"}},"involvedObject":{{"kind":"{}","name":"{}","namespace":"{}"}},)"
      R"("type":"Warning","reason":"{}","message":"{}","count":{},"lastTimestamp":"2026-12-01T11:{:02}:00Z","source":{{"component":"kubelet"}}}})",
      i, ns, kind, name, ns, reason, message, 1 + i % 5, i % 60);
}

const BenchView& View() {
  static const BenchView view = [] {
    BenchView v;
    for (int i = 0; i < kPods; ++i) v.Add(GeneratePodJson(i));
    for (int n = 0; n < 200; ++n) {
      v.Add(fmt::format(
          R"({{"kind":"Node","metadata":{{"name":"node-{:03}.eu-west-1.compute.internal"}},"status":{{"conditions":[{{"type":"Ready","status":"{}","reason":"KubeletNotReady","message":"PLEG is not healthy"}}]}}}})",
          n, n == 7 ? "False" : "True"));
    }
    // Events about one pod in ten.
    for (int i = 0; i < kPods; i += 10) {
      v.Add(Event("Pod", fmt::format("team-{:02}", i % 50), fmt::format("pod-{}", i), "BackOff",
                  "Back-off restarting failed container", i));
    }
    const std::string crash = R"({"name":"app","ready":false,"restartCount":7,"state":{"waiting":{"reason":"CrashLoopBackOff"}},"lastState":{"terminated":{"exitCode":1,"reason":"Error","startedAt":"2026-12-01T11:00:00Z","finishedAt":"2026-12-01T11:00:30Z"}}})";
    v.Add(TroublePod("crash", "Running", crash));
    v.Add(TroublePod("oom", "Running", R"({"name":"app","ready":false,"restartCount":3,"lastState":{"terminated":{"exitCode":137,"reason":"OOMKilled"}}})"));
    v.Add(TroublePod("pull", "Pending", R"({"name":"app","image":"registry.example.com/app:1","state":{"waiting":{"reason":"ImagePullBackOff","message":"rpc error: code = Unknown desc = failed to pull: unexpected EOF"}}})"));
    v.Add(TroublePod("config", "Pending", R"({"name":"app","state":{"waiting":{"reason":"CreateContainerConfigError"}}})"));
    v.Add(TroublePod("pending", "Pending", R"({"name":"app"})"));
    v.Add(TroublePod("evicted", "Failed", R"({"name":"app"})"));
    v.Add(TroublePod("terminating", "Running", R"({"name":"app","ready":true})",
                     R"("deletionTimestamp":"2026-12-01T11:00:00Z","finalizers":["example.com/cleanup"],)"));
    v.Add(TroublePod("unready", "Running", R"({"name":"app","ready":false,"state":{"running":{"startedAt":"2026-12-01T11:00:00Z"}}})"));
    v.Add(R"({"kind":"ReplicaSet","metadata":{"name":"bad-rs","namespace":"bench","annotations":{"deployment.kubernetes.io/revision":"4"},"ownerReferences":[{"kind":"Deployment","name":"bad"}]},"spec":{"replicas":3},"status":{"readyReplicas":1}})");
    v.Add(R"({"kind":"Deployment","metadata":{"name":"bad","namespace":"bench","generation":4},"spec":{"replicas":3},"status":{"observedGeneration":4,"readyReplicas":1,"updatedReplicas":1,"availableReplicas":1}})");
    v.Add(R"({"kind":"StatefulSet","metadata":{"name":"db","namespace":"bench","generation":2},"spec":{"replicas":3},"status":{"observedGeneration":2,"readyReplicas":2}})");
    v.Add(R"({"kind":"PersistentVolumeClaim","metadata":{"name":"data","namespace":"bench","creationTimestamp":"2026-12-01T10:00:00Z"},"spec":{"storageClassName":"gp3"},"status":{"phase":"Pending"}})");
    v.Add(R"({"kind":"StorageClass","metadata":{"name":"gp3"},"provisioner":"ebs.csi.aws.com","volumeBindingMode":"WaitForFirstConsumer"})");
    v.Add(R"({"kind":"Job","metadata":{"name":"migrate","namespace":"bench"},"spec":{"backoffLimit":2},"status":{"failed":3}})");
    v.Add(R"({"kind":"CronJob","metadata":{"name":"report","namespace":"bench"},"spec":{"schedule":"0 3 * * *","suspend":true}})");
    v.Add(R"({"kind":"HorizontalPodAutoscaler","metadata":{"name":"bad","namespace":"bench"},"spec":{"maxReplicas":10,"scaleTargetRef":{"kind":"Deployment","name":"bad"}},"status":{"currentReplicas":10,"desiredReplicas":14,"conditions":[{"type":"ScalingActive","status":"False","reason":"FailedGetResourceMetric","message":"no metrics"}]}})");
    v.Add(R"({"kind":"Service","metadata":{"name":"checkout","namespace":"team-00"},"spec":{"selector":{"app":"checkout","tier":"backend"},"ports":[{"port":80,"targetPort":"web"}]}})");
    v.Add(R"({"kind":"Secret","metadata":{"name":"tls","namespace":"bench"},"type":"kubernetes.io/tls","data":{"tls.crt":"bm90IGEgY2VydA=="}})");
    v.Add(R"({"kind":"PodDisruptionBudget","metadata":{"name":"bad","namespace":"bench"},"spec":{"minAvailable":3},"status":{"disruptionsAllowed":0,"currentHealthy":1,"desiredHealthy":3,"expectedPods":3}})");
    v.Add(Event("ReplicaSet", "bench", "bad-rs", "FailedCreate",
                "pods is forbidden: exceeded quota: compute, requested: cpu=1, used: cpu=4, limited: cpu=4", 1));
    v.Add(Event("Pod", "bench", "unready", "Unhealthy", "Readiness probe failed: timeout", 2));
    return v;
  }();
  return view;
}

engine::TriageItem Item(std::string cat, std::string kind, std::string ns, std::string name) {
  engine::TriageItem item;
  item.Cat = std::move(cat);
  item.Kind = std::move(kind);
  item.NS = std::move(ns);
  item.Name = std::move(name);
  item.Title = item.Cat;
  return item;
}

// One item of each of the 23 triage categories.
const std::vector<engine::TriageItem>& Items() {
  static const std::vector<engine::TriageItem> items = {
      Item("crashloop", "Pod", "bench", "crash"),
      Item("oom", "Pod", "bench", "oom"),
      Item("restart-spike", "Pod", "bench", "crash"),
      Item("image-pull", "Pod", "bench", "pull"),
      Item("config-error", "Pod", "bench", "config"),
      Item("pending", "Pod", "bench", "pending"),
      Item("pvc-pending", "PersistentVolumeClaim", "bench", "data"),
      Item("evicted", "Pod", "bench", "evicted"),
      Item("stuck-terminating", "Pod", "bench", "terminating"),
      Item("rollout-stuck", "Deployment", "bench", "bad"),
      Item("degraded", "StatefulSet", "bench", "db"),
      Item("job-failed", "Job", "bench", "migrate"),
      Item("cronjob-suspended", "CronJob", "bench", "report"),
      Item("hpa-broken", "HorizontalPodAutoscaler", "bench", "bad"),
      Item("hpa-maxed", "HorizontalPodAutoscaler", "bench", "bad"),
      Item("node-notready", "Node", "", "node-007.eu-west-1.compute.internal"),
      Item("node-pressure", "Node", "", "node-007.eu-west-1.compute.internal"),
      Item("no-endpoints", "Service", "team-00", "checkout"),
      Item("warning-events", "ReplicaSet", "bench", "bad-rs"),
      Item("probe-failing", "Pod", "bench", "unready"),
      Item("cert-expiring", "Secret", "bench", "tls"),
      Item("quota-denied", "ReplicaSet", "bench", "bad-rs"),
      Item("pdb-blocked", "PodDisruptionBudget", "bench", "bad"),
  };
  return items;
}

engine::LogTailer Logs() {
  return [](std::string_view, std::string_view, std::string_view, bool, std::int64_t) {
    return std::string("starting\nerror: connection refused\n");
  };
}

engine::UsageFor Usage() {
  return [](std::string_view, std::string_view, std::string_view) {
    engine::ContainerUsage u;
    u.PeakMemBytes = 500.0 * 1024 * 1024;
    u.MemSamples = 200;
    u.MemWindowSec = 3600;
    return std::optional<engine::ContainerUsage>(u);
  };
}

void BM_Diagnose(benchmark::State& state) {
  const BenchView& view = View();
  const engine::TriageItem& item = Items()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(item.Cat);
  base::ManualClock clock(*base::ParseRFC3339("2026-12-01T12:00:00Z"));
  std::size_t findings = 0;
  for (auto _ : state) {
    engine::Report r = runbook::DiagnoseWithUsage(view, Logs(), Usage(), item, clock);
    findings = r.Findings.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_Diagnose)->DenseRange(0, 22)->Unit(benchmark::kMillisecond);

void BM_Incident20(benchmark::State& state) {
  const BenchView& view = View();
  std::vector<engine::TriageItem> items(Items().begin(), Items().begin() + 20);
  base::ManualClock clock(*base::ParseRFC3339("2026-12-01T12:00:00Z"));
  for (auto _ : state) {
    engine::Report r = runbook::DiagnoseIncidentWithUsage(view, Logs(), Usage(), items, clock);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Incident20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvane::bench

BENCHMARK_MAIN();
