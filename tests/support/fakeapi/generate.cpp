// The generated cluster: realistic pods of about 6.8 KB of compact JSON each, with their namespaces,
// nodes, deployments, replica sets and services; and custom resource types with a few objects each.
#include <array>

#include <fmt/format.h>

#include "tests/support/fakeapi/api.h"

namespace torvane::fakeapi {
namespace json = boost::json;

namespace {

std::string PodJson(const std::string& ns, const std::string& app, const std::string& rs,
                    const std::string& rs_uid, const std::string& hash, int i, const std::string& node) {
  std::string name = fmt::format("{}-{}-{:05d}", app, hash, i);
  std::string ip = fmt::format("10.{}.{}.{}", 1 + i / 65536, (i / 256) % 256, i % 256);
  std::string container = R"({{"name":"{name}","image":"registry.example.com/{app}/{name}:1.{minor}.3","command":["/bin/{name}"],"args":["--config=/etc/{name}/config.yaml","--log-level=info","--port={port}"],"ports":[{{"name":"http","containerPort":{port},"protocol":"TCP"}},{{"name":"metrics","containerPort":9090,"protocol":"TCP"}}],"env":[{{"name":"APP_NAME","value":"{app}"}},{{"name":"APP_ENV","value":"production"}},{{"name":"LOG_FORMAT","value":"json"}},{{"name":"GOMAXPROCS","value":"2"}},{{"name":"POD_NAME","valueFrom":{{"fieldRef":{{"apiVersion":"v1","fieldPath":"metadata.name"}}}}}},{{"name":"POD_NAMESPACE","valueFrom":{{"fieldRef":{{"apiVersion":"v1","fieldPath":"metadata.namespace"}}}}}},{{"name":"POD_IP","valueFrom":{{"fieldRef":{{"apiVersion":"v1","fieldPath":"status.podIP"}}}}}},{{"name":"OTEL_EXPORTER_OTLP_ENDPOINT","value":"http://otel-collector.observability.svc.cluster.local:4317"}}],"resources":{{"limits":{{"cpu":"500m","memory":"512Mi"}},"requests":{{"cpu":"100m","memory":"128Mi"}}}},"volumeMounts":[{{"name":"config","readOnly":true,"mountPath":"/etc/{name}"}},{{"name":"kube-api-access-{short}","readOnly":true,"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount"}}],"livenessProbe":{{"httpGet":{{"path":"/healthz","port":{port},"scheme":"HTTP"}},"initialDelaySeconds":10,"timeoutSeconds":1,"periodSeconds":10,"successThreshold":1,"failureThreshold":3}},"readinessProbe":{{"httpGet":{{"path":"/readyz","port":{port},"scheme":"HTTP"}},"initialDelaySeconds":5,"timeoutSeconds":1,"periodSeconds":5,"successThreshold":1,"failureThreshold":3}},"terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","imagePullPolicy":"IfNotPresent","securityContext":{{"runAsNonRoot":true,"readOnlyRootFilesystem":true,"allowPrivilegeEscalation":false}}}})";
  std::string status = R"({{"name":"{name}","state":{{"running":{{"startedAt":"2026-12-01T10:00:{sec:02d}Z"}}}},"lastState":{{}},"ready":true,"restartCount":{restarts},"image":"registry.example.com/{app}/{name}:1.{minor}.3","imageID":"registry.example.com/{app}/{name}@sha256:{sha}","containerID":"containerd://{cid}","started":true}})";
  std::string short_id = fmt::format("{:05x}", (i * 7919) % 0xfffff);
  std::string sha = fmt::format("{:016x}{:016x}{:016x}{:016x}", i * 11400714819323198485ull, i * 7ull + 3,
                                i * 1181783497276652981ull, i * 13ull);
  auto c = [&](const std::string& cname, int port, int minor, int sec) {
    return fmt::format(fmt::runtime(container), fmt::arg("name", cname), fmt::arg("app", app),
                       fmt::arg("port", port), fmt::arg("minor", minor), fmt::arg("short", short_id));
    (void)sec;
  };
  auto s = [&](const std::string& cname, int minor, int sec) {
    return fmt::format(fmt::runtime(status), fmt::arg("name", cname), fmt::arg("app", app),
                       fmt::arg("minor", minor), fmt::arg("sec", sec), fmt::arg("sha", sha),
                       fmt::arg("cid", sha.substr(0, 64)), fmt::arg("restarts", i % 3 == 0 ? 1 : 0));
  };
  return fmt::format(
      R"({{"kind":"Pod","apiVersion":"v1","metadata":{{"name":"{name}","generateName":"{app}-{hash}-","namespace":"{ns}","labels":{{"app":"{app}","app.kubernetes.io/name":"{app}","app.kubernetes.io/part-of":"shop","app.kubernetes.io/version":"1.4.3","pod-template-hash":"{hash}","tier":"backend"}},"annotations":{{"kubectl.kubernetes.io/default-container":"{app}","prometheus.io/scrape":"true","prometheus.io/port":"9090"}},"ownerReferences":[{{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"{rs}","uid":"{rs_uid}","controller":true,"blockOwnerDeletion":true}}]}},"spec":{{"volumes":[{{"name":"config","configMap":{{"name":"{app}-config","defaultMode":420}}}},{{"name":"cache","emptyDir":{{"sizeLimit":"1Gi"}}}},{{"name":"kube-api-access-{short}","projected":{{"sources":[{{"serviceAccountToken":{{"expirationSeconds":3607,"path":"token"}}}},{{"configMap":{{"name":"kube-root-ca.crt","items":[{{"key":"ca.crt","path":"ca.crt"}}]}}}},{{"downwardAPI":{{"items":[{{"path":"namespace","fieldRef":{{"apiVersion":"v1","fieldPath":"metadata.namespace"}}}}]}}}}],"defaultMode":420}}}}],"containers":[{c1},{c2}],"restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst","serviceAccountName":"{app}","serviceAccount":"{app}","nodeName":"{node}","securityContext":{{"runAsUser":1000,"fsGroup":2000}},"schedulerName":"default-scheduler","tolerations":[{{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}},{{"key":"node.kubernetes.io/unreachable","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}}],"priority":0,"enableServiceLinks":true,"preemptionPolicy":"PreemptLowerPriority"}},"status":{{"phase":"Running","conditions":[{{"type":"Initialized","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:00:00Z"}},{{"type":"Ready","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:00:20Z"}},{{"type":"ContainersReady","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:00:20Z"}},{{"type":"PodScheduled","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T10:00:00Z"}}],"hostIP":"{host_ip}","hostIPs":[{{"ip":"{host_ip}"}}],"podIP":"{ip}","podIPs":[{{"ip":"{ip}"}}],"startTime":"2026-12-01T10:00:00Z","containerStatuses":[{s1},{s2}],"qosClass":"Burstable"}}}})",
      fmt::arg("name", name), fmt::arg("app", app), fmt::arg("hash", hash), fmt::arg("ns", ns),
      fmt::arg("rs", rs), fmt::arg("rs_uid", rs_uid), fmt::arg("short", short_id),
      fmt::arg("c1", c(app, 8080, 4, 3)), fmt::arg("c2", c("sidecar", 15000, 9, 5)), fmt::arg("node", node),
      fmt::arg("host_ip", fmt::format("192.168.{}.{}", (i / 200) % 250, 10 + i % 200)), fmt::arg("ip", ip),
      fmt::arg("s1", s(app, 4, 3)), fmt::arg("s2", s("sidecar", 9, 5)));
}

}  // namespace

void Api::GeneratePods(int pods, int nodes, int events) {
  std::lock_guard lock(mu_);
  int namespaces = std::max(1, std::min(50, pods));
  if (nodes <= 0) nodes = std::max(3, std::min(200, pods / 100));
  for (int n = 0; n < nodes; ++n) {
    std::string name = fmt::format("node-{:03d}", n);
    PutLocked(json::parse(fmt::format(
                  R"({{"kind":"Node","apiVersion":"v1","metadata":{{"name":"{0}","labels":{{"kubernetes.io/hostname":"{0}","kubernetes.io/os":"linux","node-role.kubernetes.io/worker":""}}}},"spec":{{"podCIDR":"10.244.{1}.0/24"}},"status":{{"capacity":{{"cpu":"8","memory":"32Gi","pods":"110"}},"allocatable":{{"cpu":"7800m","memory":"30Gi","pods":"110"}},"conditions":[{{"type":"Ready","status":"True","reason":"KubeletReady","lastTransitionTime":"2026-12-01T09:00:00Z"}}],"addresses":[{{"type":"InternalIP","address":"192.168.0.{1}"}},{{"type":"Hostname","address":"{0}"}}],"nodeInfo":{{"kubeletVersion":"{2}","osImage":"Debian GNU/Linux 12","containerRuntimeVersion":"containerd://1.7.0","architecture":"amd64","operatingSystem":"linux"}}}}}})",
                  name, n % 250, opts_.git_version)).as_object(), "");
  }
  const int per_deploy = 10;
  int made = 0;
  for (int n = 0; n < namespaces; ++n) {
    std::string ns = fmt::format("ns-{:02d}", n);
    PutLocked(json::parse(fmt::format(R"({{"kind":"Namespace","apiVersion":"v1","metadata":{{"name":"{}"}},"status":{{"phase":"Active"}}}})", ns)).as_object(), "");
  }
  for (int d = 0; made < pods; ++d) {
    std::string ns = fmt::format("ns-{:02d}", d % namespaces);
    std::string app = fmt::format("app-{:04d}", d);
    std::string hash = fmt::format("{:08x}", (d * 2654435761u) & 0xffffffffu).substr(0, 8);
    std::string dep = PutLocked(json::parse(fmt::format(
        R"({{"kind":"Deployment","apiVersion":"apps/v1","metadata":{{"name":"{app}","namespace":"{ns}","labels":{{"app":"{app}"}}}},"spec":{{"replicas":{n},"selector":{{"matchLabels":{{"app":"{app}"}}}},"template":{{"metadata":{{"labels":{{"app":"{app}"}}}},"spec":{{"containers":[{{"name":"{app}","image":"registry.example.com/{app}:1.4.3"}}]}}}}}},"status":{{"replicas":{n},"readyReplicas":{n},"availableReplicas":{n},"updatedReplicas":{n},"observedGeneration":1}}}})",
        fmt::arg("app", app), fmt::arg("ns", ns), fmt::arg("n", per_deploy))).as_object(), "");
    std::string dep_uid(json::parse(dep).at("metadata").at("uid").as_string());
    std::string rs_name = app + "-" + hash;
    std::string rs = PutLocked(json::parse(fmt::format(
        R"({{"kind":"ReplicaSet","apiVersion":"apps/v1","metadata":{{"name":"{rs}","namespace":"{ns}","labels":{{"app":"{app}","pod-template-hash":"{hash}"}},"ownerReferences":[{{"apiVersion":"apps/v1","kind":"Deployment","name":"{app}","uid":"{uid}","controller":true,"blockOwnerDeletion":true}}]}},"spec":{{"replicas":{n},"selector":{{"matchLabels":{{"app":"{app}","pod-template-hash":"{hash}"}}}}}},"status":{{"replicas":{n},"readyReplicas":{n},"availableReplicas":{n}}}}})",
        fmt::arg("rs", rs_name), fmt::arg("app", app), fmt::arg("ns", ns), fmt::arg("hash", hash),
        fmt::arg("uid", dep_uid), fmt::arg("n", per_deploy))).as_object(), "");
    std::string rs_uid(json::parse(rs).at("metadata").at("uid").as_string());
    PutLocked(json::parse(fmt::format(
        R"({{"kind":"Service","apiVersion":"v1","metadata":{{"name":"{app}","namespace":"{ns}","labels":{{"app":"{app}"}}}},"spec":{{"type":"ClusterIP","clusterIP":"10.96.{a}.{b}","selector":{{"app":"{app}"}},"ports":[{{"name":"http","port":80,"targetPort":8080,"protocol":"TCP"}}]}}}})",
        fmt::arg("app", app), fmt::arg("ns", ns), fmt::arg("a", (d / 250) % 250), fmt::arg("b", d % 250))).as_object(), "");
    for (int i = 0; i < per_deploy && made < pods; ++i, ++made) {
      PutLocked(json::parse(PodJson(ns, app, rs_name, rs_uid, hash, made,
                                    fmt::format("node-{:03d}", made % nodes))).as_object(), "");
    }
  }
  // Events about the pods, as the kubelet and the scheduler write them.
  static const std::array<std::array<const char*, 3>, 6> kEvents = {{
      {"Normal", "Scheduled", "Successfully assigned {ns}/{pod} to {node}"},
      {"Normal", "Pulled", "Container image \"registry.example.com/{app}/{app}:1.4.3\" already present on machine"},
      {"Normal", "Created", "Created container {app}"},
      {"Normal", "Started", "Started container {app}"},
      {"Warning", "Unhealthy", "Readiness probe failed: Get \"http://10.1.2.3:8080/readyz\": context deadline exceeded"},
      {"Warning", "BackOff", "Back-off restarting failed container {app} in pod {pod}_{ns}({uid})"},
  }};
  for (int e = 0; e < events && pods > 0; ++e) {
    int i = e % pods;
    int d = i / per_deploy;
    std::string ns = fmt::format("ns-{:02d}", d % namespaces);
    std::string app = fmt::format("app-{:04d}", d);
    std::string hash = fmt::format("{:08x}", (d * 2654435761u) & 0xffffffffu).substr(0, 8);
    std::string pod = fmt::format("{}-{}-{:05d}", app, hash, i);
    std::string node = fmt::format("node-{:03d}", i % nodes);
    const auto& kind = kEvents[static_cast<std::size_t>(e / pods + e) % kEvents.size()];
    std::string message = fmt::format(fmt::runtime(kind[2]), fmt::arg("ns", ns), fmt::arg("pod", pod),
                                      fmt::arg("node", node), fmt::arg("app", app), fmt::arg("uid", hash));
    json::object ev{
        {"kind", "Event"},
        {"apiVersion", "v1"},
        {"metadata", json::object{{"name", fmt::format("{}.{:016x}", pod, 0x17a0000000000000ull + static_cast<unsigned>(e))},
                                  {"namespace", ns}}},
        {"involvedObject", json::object{{"kind", "Pod"}, {"namespace", ns}, {"name", pod},
                                        {"apiVersion", "v1"}, {"fieldPath", "spec.containers{" + app + "}"}}},
        {"reason", kind[1]},
        {"message", message},
        {"source", json::object{{"component", "kubelet"}, {"host", node}}},
        {"firstTimestamp", "2026-12-01T10:00:00Z"},
        {"lastTimestamp", "2026-12-01T10:05:00Z"},
        {"count", 1 + e % 7},
        {"type", kind[0]},
        {"eventTime", nullptr},
        {"reportingComponent", "kubelet"},
        {"reportingInstance", node}};
    PutLocked(std::move(ev), "");
  }
}

void Api::GenerateCustomResources(int types, int per_type) {
  std::lock_guard lock(mu_);
  for (int t = 0; t < types; ++t) {
    std::string group = fmt::format("g{:02d}.example.com", t / 8);
    std::string kind = fmt::format("Widget{:03d}", t);
    std::string plural = fmt::format("widget{:03d}s", t);
    PutLocked(json::parse(fmt::format(
                  R"({{"kind":"CustomResourceDefinition","apiVersion":"apiextensions.k8s.io/v1","metadata":{{"name":"{plural}.{group}"}},"spec":{{"group":"{group}","names":{{"plural":"{plural}","singular":"{singular}","kind":"{kind}","listKind":"{kind}List"}},"scope":"Namespaced","versions":[{{"name":"v1","served":true,"storage":true,"schema":{{"openAPIV3Schema":{{"type":"object","properties":{{"spec":{{"type":"object","properties":{{"size":{{"type":"integer"}},"color":{{"type":"string"}},"owner":{{"type":"string"}}}}}},"status":{{"type":"object","properties":{{"phase":{{"type":"string"}}}}}}}}}}}},"additionalPrinterColumns":[{{"name":"Size","type":"integer","jsonPath":".spec.size"}}]}}]}},"status":{{"acceptedNames":{{"plural":"{plural}","kind":"{kind}"}}}}}})",
                  fmt::arg("plural", plural), fmt::arg("group", group), fmt::arg("kind", kind),
                  fmt::arg("singular", plural.substr(0, plural.size() - 1))))
                  .as_object(),
              "");
    for (int i = 0; i < per_type; ++i) {
      PutLocked(json::parse(fmt::format(
                    R"({{"kind":"{kind}","apiVersion":"{group}/v1","metadata":{{"name":"{plural}-{i}","namespace":"ns-{ns:02d}","labels":{{"app":"widgets"}}}},"spec":{{"size":{i},"color":"blue","owner":"team-{t}"}},"status":{{"phase":"Ready"}}}})",
                    fmt::arg("kind", kind), fmt::arg("group", group), fmt::arg("plural", plural), fmt::arg("i", i),
                    fmt::arg("ns", (t + i) % 50), fmt::arg("t", t)))
                    .as_object(),
                "");
    }
  }
}

}  // namespace torvane::fakeapi
