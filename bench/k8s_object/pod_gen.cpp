#include "bench/k8s_object/pod_gen.h"

#include <fmt/format.h>

namespace torvane::bench {
namespace {

std::string Uid(std::uint64_t seed) {
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 0x1234567;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", next() & 0xffffffff, next() & 0xffff,
                     next() & 0xffff, next() & 0xffff, next() & 0xffffffffffffull);
}

std::string Container(int n, int i, const std::string& app) {
  const std::string name = n == 0 ? app : "sidecar";
  const std::string image = n == 0 ? fmt::format("registry.example.com/team-{}/{}:1.{}.{}", i % 7,
                                                 app, i % 5, i % 3)
                                   : "docker.io/envoyproxy/envoy:v1.29.2";
  std::string env;
  for (int e = 0; e < 8; ++e) {
    if (!env.empty()) env += ',';
    if (e == 6) {
      env += R"({"name":"POD_NAME","valueFrom":{"fieldRef":{"apiVersion":"v1","fieldPath":"metadata.name"}}})";
    } else if (e == 7) {
      env += R"({"name":"POD_IP","valueFrom":{"fieldRef":{"apiVersion":"v1","fieldPath":"status.podIP"}}})";
    } else {
      env += fmt::format(R"({{"name":"SETTING_{}_{}","value":"value-{}-{}"}})", n, e, e, i % 97);
    }
  }
  return fmt::format(
      R"({{"name":"{0}","image":"{1}","ports":[{{"name":"http","containerPort":{2},"protocol":"TCP"}},)"
      R"({{"name":"metrics","containerPort":{3},"protocol":"TCP"}}],"env":[{4}],)"
      R"("resources":{{"limits":{{"cpu":"1","memory":"512Mi"}},"requests":{{"cpu":"250m","memory":"256Mi"}}}},)"
      R"("volumeMounts":[{{"name":"config","readOnly":true,"mountPath":"/etc/{0}"}},)"
      R"({{"name":"kube-api-access-{5}","readOnly":true,"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount"}}],)"
      R"("livenessProbe":{{"httpGet":{{"path":"/healthz","port":{2},"scheme":"HTTP"}},"initialDelaySeconds":10,"timeoutSeconds":1,"periodSeconds":10,"successThreshold":1,"failureThreshold":3}},)"
      R"("readinessProbe":{{"httpGet":{{"path":"/ready","port":{2},"scheme":"HTTP"}},"initialDelaySeconds":5,"timeoutSeconds":1,"periodSeconds":5,"successThreshold":1,"failureThreshold":3}},)"
      R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","imagePullPolicy":"IfNotPresent"}})",
      name, image, 8080 + n, 9090 + n, env, Uid(i).substr(0, 5));
}

std::string ContainerStatus(int n, int i, const std::string& app) {
  const std::string name = n == 0 ? app : "sidecar";
  const std::string image = n == 0 ? fmt::format("registry.example.com/team-{}/{}:1.{}.{}", i % 7,
                                                 app, i % 5, i % 3)
                                   : "docker.io/envoyproxy/envoy:v1.29.2";
  return fmt::format(
      R"({{"name":"{0}","state":{{"running":{{"startedAt":"2026-12-01T10:{1:02}:{2:02}Z"}}}},"lastState":{{}},)"
      R"("ready":true,"restartCount":{3},"image":"{4}","imageID":"{4}@sha256:{5}{5}",)"
      R"("containerID":"containerd://{5}{5}","started":true,)"
      R"("resources":{{"limits":{{"cpu":"1","memory":"512Mi"}},"requests":{{"cpu":"250m","memory":"256Mi"}}}},)"
      R"("user":{{"linux":{{"uid":1000,"gid":1000,"supplementalGroups":[1000]}}}},)"
      R"("volumeMounts":[{{"name":"config","mountPath":"/etc/{0}","readOnly":true,"recursiveReadOnly":"Disabled"}},)"
      R"({{"name":"kube-api-access-{6}","mountPath":"/var/run/secrets/kubernetes.io/serviceaccount","readOnly":true,"recursiveReadOnly":"Disabled"}}]}})",
      name, i % 60, n * 7 % 60, i % 4, image, Uid(i * 3 + n).substr(0, 32), Uid(i).substr(0, 5));
}

}  // namespace

std::string GeneratePodJson(int i) {
  static const char* kApps[] = {"checkout", "cart", "payments", "search", "frontend",
                                "catalog", "recommender", "shipping"};
  const std::string app = kApps[i % 8];
  const std::string ns = fmt::format("team-{:02}", i % 50);
  const std::string hash = Uid(i / 8).substr(0, 10);
  const std::string rs = fmt::format("{}-{}", app, hash);
  const std::string name = fmt::format("{}-{}", rs, Uid(i).substr(0, 5));
  return fmt::format(
      R"({{"kind":"Pod","apiVersion":"v1","metadata":{{"name":"{0}","generateName":"{1}-","namespace":"{2}",)"
      R"("uid":"{3}","resourceVersion":"{4}","creationTimestamp":"2026-12-01T10:{5:02}:00Z",)"
      R"("labels":{{"app":"{6}","app.kubernetes.io/name":"{6}","app.kubernetes.io/part-of":"shop",)"
      R"("app.kubernetes.io/version":"1.{7}","pod-template-hash":"{8}","tier":"backend"}},)"
      R"("annotations":{{"prometheus.io/scrape":"true","prometheus.io/port":"9090",)"
      R"("kubectl.kubernetes.io/restartedAt":"2026-11-30T08:00:00Z"}},)"
      R"("ownerReferences":[{{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"{1}","uid":"{9}",)"
      R"("controller":true,"blockOwnerDeletion":true}}]}},)"
      R"("spec":{{"volumes":[{{"name":"config","configMap":{{"name":"{6}-config","defaultMode":420}}}},)"
      R"({{"name":"cache","emptyDir":{{"sizeLimit":"1Gi"}}}},)"
      R"({{"name":"kube-api-access-{10}","projected":{{"sources":[{{"serviceAccountToken":{{"expirationSeconds":3607,"path":"token"}}}},)"
      R"({{"configMap":{{"name":"kube-root-ca.crt","items":[{{"key":"ca.crt","path":"ca.crt"}}]}}}},)"
      R"({{"downwardAPI":{{"items":[{{"path":"namespace","fieldRef":{{"apiVersion":"v1","fieldPath":"metadata.namespace"}}}}]}}}}],"defaultMode":420}}}}],)"
      R"("containers":[{11},{12}],"restartPolicy":"Always","terminationGracePeriodSeconds":30,)"
      R"("dnsPolicy":"ClusterFirst","serviceAccountName":"{6}","serviceAccount":"{6}",)"
      R"("nodeName":"node-{13:03}.eu-west-1.compute.internal","securityContext":{{}},"schedulerName":"default-scheduler",)"
      R"("tolerations":[{{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}},)"
      R"({{"key":"node.kubernetes.io/unreachable","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}}],)"
      R"("priority":0,"enableServiceLinks":true,"preemptionPolicy":"PreemptLowerPriority"}},)"
      R"("status":{{"phase":"Running","conditions":[)"
      R"({{"type":"Initialized","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:{5:02}:01Z"}},)"
      R"({{"type":"Ready","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:{5:02}:21Z"}},)"
      R"({{"type":"ContainersReady","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:{5:02}:21Z"}},)"
      R"({{"type":"PodScheduled","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:{5:02}:00Z"}}],)"
      R"("hostIP":"10.0.{14}.{15}","hostIPs":[{{"ip":"10.0.{14}.{15}"}}],"podIP":"10.244.{16}.{17}",)"
      R"("podIPs":[{{"ip":"10.244.{16}.{17}"}}],"startTime":"2026-12-01T10:{5:02}:00Z",)"
      R"("containerStatuses":[{18},{19}],"qosClass":"Burstable"}}}})",
      name, rs, ns, Uid(i), 1000000 + i, i % 60, app, i % 9, hash, Uid(i / 8 + 7),
      Uid(i).substr(0, 5), Container(0, i, app), Container(1, i, app), i % 200, i % 250,
      i % 200 + 2, i % 250, i % 240 + 3, ContainerStatus(0, i, app), ContainerStatus(1, i, app));
}

}  // namespace torvane::bench
