// Compile time and evaluation speed of typical pack expressions over a pod of about 5 KB held as
// boost::json and read in place through the host value interface.
//
// Run: tv_cel_bench (Release build). Goal: a typical expression evaluates well under 1 us.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "lib/cel/cel.h"
#include "tests/lib/cel/json_host.h"

namespace torvane::cel {
namespace {

const char* kPod = R"({
 "apiVersion": "v1", "kind": "Pod",
 "metadata": {"name": "checkout-7d9f8b6c5-x2k4q", "namespace": "shop", "uid": "0b7e1c2a-4d3f-4a8b-9c1d-2e3f4a5b6c7d",
  "resourceVersion": "123456789", "creationTimestamp": "2024-03-10T07:00:00Z",
  "labels": {"app": "checkout", "pod-template-hash": "7d9f8b6c5", "tier": "backend", "team": "payments",
             "version": "v2.14.1", "app.kubernetes.io/part-of": "shop"},
  "annotations": {"prometheus.io/scrape": "true", "prometheus.io/port": "9090",
                  "kubectl.kubernetes.io/restartedAt": "2024-03-09T22:15:00Z"},
  "ownerReferences": [{"apiVersion": "apps/v1", "kind": "ReplicaSet", "name": "checkout-7d9f8b6c5",
                       "uid": "5a6b7c8d-1e2f-3a4b-5c6d-7e8f9a0b1c2d", "controller": true, "blockOwnerDeletion": true}]},
 "spec": {
  "containers": [
   {"name": "checkout", "image": "registry.example.com/shop/checkout:2.14.1", "imagePullPolicy": "IfNotPresent",
    "ports": [{"name": "http", "containerPort": 8080, "protocol": "TCP"}, {"name": "metrics", "containerPort": 9090, "protocol": "TCP"}],
    "env": [{"name": "PORT", "value": "8080"}, {"name": "LOG_LEVEL", "value": "info"}, {"name": "DB_HOST", "value": "postgres.shop.svc"},
            {"name": "DB_PORT", "value": "5432"}, {"name": "CACHE_URL", "value": "redis://redis.shop.svc:6379"},
            {"name": "FEATURE_FLAGS", "value": "new-cart,fast-pay"}, {"name": "OTEL_EXPORTER", "value": "otlp"},
            {"name": "POD_NAME", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}}],
    "resources": {"requests": {"cpu": "250m", "memory": "256Mi"}, "limits": {"cpu": "1", "memory": "512Mi"}},
    "livenessProbe": {"httpGet": {"path": "/healthz", "port": 8080}, "initialDelaySeconds": 10, "periodSeconds": 10},
    "readinessProbe": {"httpGet": {"path": "/ready", "port": 8080}, "periodSeconds": 5},
    "volumeMounts": [{"name": "config", "mountPath": "/etc/checkout"}, {"name": "kube-api-access-abcde", "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount", "readOnly": true}]},
   {"name": "envoy", "image": "envoyproxy/envoy:v1.29.1", "imagePullPolicy": "IfNotPresent",
    "ports": [{"name": "proxy", "containerPort": 15001, "protocol": "TCP"}, {"name": "admin", "containerPort": 15000, "protocol": "TCP"}],
    "env": [{"name": "ENVOY_UID", "value": "0"}, {"name": "LOG_FORMAT", "value": "json"}],
    "resources": {"requests": {"cpu": "100m", "memory": "64Mi"}, "limits": {"cpu": "500m", "memory": "128Mi"}},
    "readinessProbe": {"httpGet": {"path": "/ready", "port": 15000}, "periodSeconds": 5},
    "volumeMounts": [{"name": "kube-api-access-abcde", "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount", "readOnly": true}]}],
  "volumes": [{"name": "config", "configMap": {"name": "checkout-config"}},
              {"name": "cache", "emptyDir": {}},
              {"name": "kube-api-access-abcde", "projected": {"defaultMode": 420, "sources": [
                {"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}},
                {"configMap": {"name": "kube-root-ca.crt", "items": [{"key": "ca.crt", "path": "ca.crt"}]}},
                {"downwardAPI": {"items": [{"path": "namespace", "fieldRef": {"apiVersion": "v1", "fieldPath": "metadata.namespace"}}]}}]}}],
  "restartPolicy": "Always", "terminationGracePeriodSeconds": 30, "dnsPolicy": "ClusterFirst",
  "serviceAccountName": "checkout", "nodeName": "node-pool-a-3", "schedulerName": "default-scheduler",
  "tolerations": [{"key": "node.kubernetes.io/not-ready", "operator": "Exists", "effect": "NoExecute", "tolerationSeconds": 300},
                  {"key": "node.kubernetes.io/unreachable", "operator": "Exists", "effect": "NoExecute", "tolerationSeconds": 300}]},
 "status": {"phase": "Running", "hostIP": "10.0.3.17", "podIP": "10.244.3.42", "startTime": "2024-03-10T07:00:02Z", "qosClass": "Burstable",
  "conditions": [{"type": "Initialized", "status": "True", "lastTransitionTime": "2024-03-10T07:00:02Z"},
                 {"type": "Ready", "status": "True", "lastTransitionTime": "2024-03-10T07:00:20Z"},
                 {"type": "ContainersReady", "status": "True", "lastTransitionTime": "2024-03-10T07:00:20Z"},
                 {"type": "PodScheduled", "status": "True", "lastTransitionTime": "2024-03-10T07:00:00Z"}],
  "containerStatuses": [
   {"name": "checkout", "ready": true, "restartCount": 2, "started": true, "image": "registry.example.com/shop/checkout:2.14.1",
    "imageID": "registry.example.com/shop/checkout@sha256:0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",
    "containerID": "containerd://4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c",
    "state": {"running": {"startedAt": "2024-03-10T07:00:05Z"}},
    "lastState": {"terminated": {"exitCode": 137, "reason": "OOMKilled", "startedAt": "2024-03-10T06:00:05Z", "finishedAt": "2024-03-10T06:59:59Z"}}},
   {"name": "envoy", "ready": true, "restartCount": 0, "started": true, "image": "envoyproxy/envoy:v1.29.1",
    "imageID": "docker.io/envoyproxy/envoy@sha256:aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44",
    "containerID": "containerd://9c8b7a6f5e4d3c2b1a09f8e7d6c5b4a39c8b7a6f5e4d3c2b1a09f8e7d6c5b4a3",
    "state": {"running": {"startedAt": "2024-03-10T07:00:06Z"}}, "lastState": {}}]}
})";

struct Fixture {
  Fixture() : pod(boost::json::parse(kPod)) {
    (void)env.AddVariable("object", Type::Dyn());
    (void)env.AddVariable("now", Type::Timestamp());
    act.Set("object", testing::JsonAccess::Of(pod));
    act.Set("now", Value::TimestampOf(Timestamp{1710055815, 0}));
  }
  boost::json::value pod;
  Env env;
  MapActivation act;
};

Fixture& F() {
  static Fixture f;
  return f;
}

const char* const kExprs[] = {
    "object.status.phase == 'Running'",
    "object.metadata.labels['app'] == 'checkout' && object.metadata.namespace == 'shop'",
    "object.status.conditions.exists(c, c.type == 'Ready' && c.status == 'True')",
    "object.spec.containers.exists(c, c.image.startsWith('envoyproxy/'))",
    "object.status.containerStatuses.all(s, s.ready)",
    "has(object.metadata.annotations) && object.metadata.annotations['prometheus.io/scrape'] == 'true'",
    "object.status.containerStatuses.map(s, s.restartCount).exists(r, r > 1)",
    "object.spec.containers.map(c, c.name).join(', ')",
    "object.metadata.name.matches('^checkout-[a-z0-9]+-[a-z0-9]+$')",
    "now - timestamp(object.metadata.creationTimestamp) > duration('10m')",
};

void BM_Compile(benchmark::State& state) {
  const char* expr = kExprs[state.range(0)];
  for (auto _ : state) {
    auto p = F().env.Compile(expr);
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel(expr);
}
BENCHMARK(BM_Compile)->DenseRange(0, std::size(kExprs) - 1);

void BM_Eval(benchmark::State& state) {
  const char* expr = kExprs[state.range(0)];
  auto p = F().env.Compile(expr);
  if (!p) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = p->Eval(F().act);
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(expr);
}
BENCHMARK(BM_Eval)->DenseRange(0, std::size(kExprs) - 1);

// The same program from several threads at once: evaluation takes no locks.
void BM_EvalThreads(benchmark::State& state) {
  static auto p = F().env.Compile(kExprs[2]);
  MapActivation act;
  act.Set("object", testing::JsonAccess::Of(F().pod));
  for (auto _ : state) {
    auto v = p->Eval(act);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EvalThreads)->Threads(1)->Threads(2)->Threads(4);

}  // namespace
}  // namespace torvane::cel

BENCHMARK_MAIN();
