// The read views of one object: the YAML view (from the cache, read live, Secrets redacted and
// revealed) against the fake API server; the events of an object, the event row and the last-exit
// cell, and the describe sections over fixture clusters.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/yaml/yaml.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/detail.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

k8s::ObjectPtr Obj(const std::string& yaml_text) {
  auto v = yaml::ToJSON(yaml_text);
  EXPECT_TRUE(v) << yaml_text;
  auto o = k8s::Object::FromValue(*v);
  EXPECT_TRUE(o) << yaml_text;
  return *o;
}

json::value ParseYAML(const base::Result<std::string>& text) {
  EXPECT_TRUE(text) << text.error().Message();
  if (!text) return nullptr;
  auto v = yaml::ToJSON(*text);
  EXPECT_TRUE(v) << *text;
  return v ? *v : json::value();
}

// ---- YAML view --------------------------------------------------------------------------------------

constexpr const char* kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

class YAMLViewTest : public testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    ASSERT_TRUE(server_->Put(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"web","namespace":"default",
                  "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"kind\":\"Deployment\"}","team":"a"},
                  "managedFields":[{"manager":"kubectl","operation":"Update","apiVersion":"apps/v1"}]},
      "spec":{"replicas":1}})"));
    ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"bin","namespace":"default"},
      "data":{"text":"hi"},"binaryData":{"blob":"AAECAw=="}})"));
    cluster_ = StartCluster();
    ASSERT_TRUE(testing::WaitFor([&] { return cluster_->synced(); }));
    ASSERT_TRUE(testing::WaitFor([&] { return cluster_->objectByName("configmaps", "default", "bin") != nullptr; }));
  }
  base::Result<std::string> View(std::string_view kind, std::string_view ns, std::string_view name, bool reveal) {
    return YAML(*cluster_, ctx_, kind, ns, name, reveal);
  }
  void PutSecret(const std::string& name, const json::object& data, const json::object& annotations = {}) {
    json::object s{{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"type", "Opaque"},
                   {"metadata",
                    {{"name", name},
                     {"namespace", "default"},
                     {"annotations", annotations},
                     {"managedFields", json::array{json::object{{"manager", "kubectl"}}}}}},
                   {"data", data}};
    ASSERT_TRUE(server_->Put(json::serialize(s)));
  }

  ClusterPtr cluster_;
  k8s::Context ctx_;
};

TEST_F(YAMLViewTest, CachedCoreObjectsAreServedFromMemoryWithTheirTypeFilledIn) {
  json::value v = ParseYAML(View("deployments", "default", "web", false));
  EXPECT_EQ(v.at("apiVersion"), "apps/v1");
  EXPECT_EQ(v.at("kind"), "Deployment");
  EXPECT_FALSE(v.at("metadata").as_object().contains("managedFields"));
  EXPECT_EQ(v.at_pointer("/metadata/annotations"), json::parse(R"({"team":"a"})"));
  // The ConfigMap's binary data stays base64, its text data as it is.
  json::value cm = ParseYAML(View("configmaps", "default", "bin", false));
  EXPECT_EQ(cm.at("binaryData"), json::parse(R"({"blob":"AAECAw=="})"));
  EXPECT_EQ(cm.at("data"), json::parse(R"({"text":"hi"})"));
  EXPECT_EQ(server_->RequestCount("GET /apis/apps/v1/namespaces/default/deployments/web"), 0);

  // Read live through a resource key: the last-applied annotation stays, the managed fields go.
  json::value live = ParseYAML(View("apps/v1/deployments", "default", "web", false));
  EXPECT_EQ(live.at_pointer("/metadata/annotations").as_object().count(kLastApplied), 1u);
  EXPECT_FALSE(live.at("metadata").as_object().contains("managedFields"));
  EXPECT_EQ(server_->RequestCount("GET /apis/apps/v1/namespaces/default/deployments/web"), 1);
  // Keys come out sorted at every level.
  auto text = View("apps/v1/deployments", "default", "web", false);
  EXPECT_LT(text->find("apiVersion:"), text->find("kind:"));
  EXPECT_LT(text->find("kind:"), text->find("metadata:"));
}

TEST_F(YAMLViewTest, LiveReadsAndTheirRefusals) {
  // A cluster that caches nothing reads every object live.
  auto c = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New());
  ASSERT_TRUE(c);
  json::value cm = ParseYAML(YAML(**c, ctx_, "configmaps", "default", "bin", false));
  EXPECT_EQ(cm.at_pointer("/metadata/name"), "bin");
  struct Case {
    std::string name, kind, ns, obj;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing pod", "pods", "default", "gone", 404, "pods \"gone\" not found"},
      {"namespaced kind without namespace", "pods", "", "x", 400, "namespace required for pods"},
      {"malformed key", "a/b/c/d", "default", "x", 400, "malformed gvr \"a/b/c/d\""},
  };
  for (const auto& tc : cases) {
    auto got = YAML(**c, ctx_, tc.kind, tc.ns, tc.obj, false);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(apierr::HTTPStatus(got.error()), tc.code) << tc.name;
    EXPECT_EQ(got.error().Message(), tc.message) << tc.name;
  }
}

TEST_F(YAMLViewTest, SecretsAreReadLiveAndRedactedUnlessRevealed) {
  const std::string der = std::string("\x30\x82\x01\x0a\x02\x82\x01\x01\x00", 9);
  PutSecret("text", {{"a", base::Base64Encode("hello")}, {"empty", ""}},
            {{kLastApplied, R"({"data":{"a":"aGVsbG8="}})"}, {"owner", "me"}});
  PutSecret("mixed", {{"pem", base::Base64Encode("-----BEGIN-----")},
                      {"der", base::Base64Encode(der)},
                      {"nul", base::Base64Encode(std::string("a\0b", 3))},
                      {"bad", "not base64!"}});
  PutSecret("binary", {{"der", base::Base64Encode(der)}});

  json::value hidden = ParseYAML(View("secrets", "default", "text", false));
  EXPECT_EQ(hidden.at("data"), json::parse(R"({"a":"«redacted 5 bytes»","empty":"«redacted 0 bytes»"})"));
  EXPECT_EQ(hidden.at_pointer("/metadata/annotations"),
            json::parse(R"({"kubectl.kubernetes.io/last-applied-configuration":"«redacted (contains secret values)»",
                            "owner":"me"})"));
  EXPECT_FALSE(hidden.at("metadata").as_object().contains("managedFields"));
  EXPECT_EQ(hidden.at("type"), "Opaque");
  // Never from the cache, whose values are redacted markers.
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/default/secrets/text"), 1);

  json::value shown = ParseYAML(View("secrets", "default", "text", true));
  EXPECT_EQ(shown.at("stringData"), json::parse(R"({"a":"hello","empty":""})"));
  EXPECT_FALSE(shown.as_object().contains("data"));
  EXPECT_EQ(shown.at_pointer("/metadata/annotations").at(kLastApplied), R"({"data":{"a":"aGVsbG8="}})");

  json::value mixed = ParseYAML(View("v1/secrets", "default", "mixed", true));
  EXPECT_EQ(mixed.at("stringData"), json::parse(R"({"pem":"-----BEGIN-----"})"));
  EXPECT_EQ(mixed.at("data").as_object().size(), 3u);
  EXPECT_EQ(mixed.at_pointer("/data/der"), json::value(base::Base64Encode(der)));
  EXPECT_EQ(mixed.at_pointer("/data/bad"), "not base64!");
  json::value mixed_hidden = ParseYAML(View("v1/secrets", "default", "mixed", false));
  EXPECT_EQ(mixed_hidden.at_pointer("/data/bad"), "«redacted 6 bytes»");  // from the length alone

  json::value binary = ParseYAML(View("secrets", "default", "binary", true));
  EXPECT_EQ(binary.at("data"), json::parse(json::serialize(json::object{{"der", base::Base64Encode(der)}})));
  EXPECT_FALSE(binary.as_object().contains("stringData"));

  // The assistant reads a Secret's values as the view withholds them, by their length, whatever
  // their keys are called.
  PutSecret("creds", {{"password", base::Base64Encode("hunter22")}, {"user", base::Base64Encode("app")}});
  auto assistant = AssistantYAML(*cluster_, ctx_, "secrets", "default", "creds");
  ASSERT_TRUE(assistant) << assistant.error().Message();
  EXPECT_EQ(ParseYAML(*assistant).at("data"),
            json::parse(R"({"password":"«redacted 8 bytes»","user":"«redacted 3 bytes»"})"));
}

// A kind key is checked before it becomes part of a path: "v1/secrets?" once turned the read of one
// Secret into a list of every Secret of the namespace, sent unredacted because the redaction looked
// at the text "secrets?". Redaction follows the resolved type, whatever spelling reached it.
TEST_F(YAMLViewTest, HostileKindsAndNamesAreRefusedWithNothingSent) {
  PutSecret("text", {{"a", base::Base64Encode("hello")}});
  server_->ClearRequests();
  for (const std::string kind : {"v1/secrets?", "v1/secrets?x=1", "v1/secrets#", "v1/secrets\r\nX-Evil: 1",
                                 "/v1/secrets?", "v1/Secrets", "v1/secrets ", "v1/..", "../secrets", "v1/secrets/",
                                 "v1/secrets%3F", "x.io?/v1/secrets", "/v1/", "/"}) {
    auto got = View(kind, "default", "text", false);
    ASSERT_FALSE(got) << kind << " gave\n" << *got;
    EXPECT_EQ(apierr::HTTPStatus(got.error()), 400) << kind;
    EXPECT_EQ(got.error().Message(), "malformed gvr " + base::Quote(kind));
  }
  for (const std::string name : {".", "..", "a/b", "", "text%2F"}) {
    auto got = View("v1/secrets", "default", name, false);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(apierr::HTTPStatus(got.error()), 400) << name << ": " << got.error().Message();
  }
  auto bad_ns = View("v1/secrets", "..", "text", false);
  ASSERT_FALSE(bad_ns);
  EXPECT_EQ(apierr::HTTPStatus(bad_ns.error()), 400);
  for (const auto& r : server_->Requests()) {
    if (r.path.find("/namespaces/") != std::string::npos) ADD_FAILURE() << "sent: " << r.method << " " << r.path;
  }
  // Every spelling that does address Secrets is redacted.
  for (const std::string kind : {"secrets", "v1/secrets", "/v1/secrets"}) {
    json::value v = ParseYAML(View(kind, "default", "text", false));
    EXPECT_EQ(v.at("data"), json::parse(R"({"a":"«redacted 5 bytes»"})")) << kind;
  }
}

TEST(Base64Len, CountsFromTheTextAlone) {
  EXPECT_EQ(base64Len(""), 0);
  EXPECT_EQ(base64Len("aGVsbG8="), 5);
  EXPECT_EQ(base64Len("aGk="), 2);
  EXPECT_EQ(base64Len("YQ=="), 1);
  EXPECT_EQ(base64Len("AAECAw=="), 4);
}

// ---- Events ---------------------------------------------------------------------------------------

TEST(InvolvedKind, MapsIdsKindsAndKeysOfCoreKinds) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"pods", "Pod"},
      {"Pods", "Pod"},
      {"Pod", "Pod"},
      {"pod", "pod"},
      {"apps/v1/deployments", "Deployment"},
      {"v1/nodes", "Node"},
      {"Widget", "Widget"},
      {"example.com/v1/widgets", "example.com/v1/widgets"},
  };
  for (const auto& tc : cases) EXPECT_EQ(involvedKind(tc.in), tc.want) << tc.in;
}

std::string EventYAML(const std::string& name, const std::string& ns, const std::string& kind,
                      const std::string& obj_ns, const std::string& obj, const std::string& last) {
  return fmt::format(
      "apiVersion: v1\nkind: Event\nmetadata: {{name: {}, namespace: {}, creationTimestamp: '2024-01-01T00:00:00Z'}}\n"
      "involvedObject: {{kind: '{}', namespace: '{}', name: {}}}\nreason: Pulled\nmessage: m\ntype: Normal\n"
      "lastTimestamp: '{}'\n",
      name, ns, kind, obj_ns, obj, last);
}

TEST(EventsFor, MatchesTheObjectNewestFirst) {
  std::vector<k8s::ObjectPtr> objs = {
      Obj(EventYAML("e1", "default", "Pod", "default", "web", "2024-01-01T10:00:00Z")),
      Obj(EventYAML("e2", "default", "Pod", "default", "web", "2024-01-01T12:00:00Z")),
      Obj(EventYAML("e3", "default", "", "default", "web", "2024-01-01T11:00:00Z")),
      Obj(EventYAML("e4", "default", "Deployment", "default", "web", "2024-01-01T09:00:00Z")),
      Obj(EventYAML("e5", "other", "Pod", "other", "web", "2024-01-01T09:00:00Z")),
      Obj(EventYAML("n1", "default", "Node", "", "node-a", "2024-01-01T09:00:00Z")),
      Obj(EventYAML("n2", "kube-system", "Node", "", "node-a", "2024-01-01T10:00:00Z")),
  };
  auto c = NewFixtureCluster("fx", FixtureObjects(objs));
  auto names = [&](std::string_view kind, std::string_view ns, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& r : EventsFor(*c, kind, ns, name)) out.push_back(r.Name);
    return out;
  };
  EXPECT_THAT(names("pods", "default", "web"), ElementsAre("e2", "e3", "e1"));
  EXPECT_EQ(names("Pod", "default", "web"), names("pods", "default", "web"));
  EXPECT_THAT(names("apps/v1/deployments", "default", "web"), ElementsAre("e3", "e4"));
  EXPECT_THAT(names("", "default", "web"), ElementsAre("e2", "e3", "e1", "e4"));
  // A node's events, wherever they are stored, as long as the object names no namespace.
  EXPECT_THAT(names("nodes", "", "node-a"), ElementsAre("n2", "n1"));
  // "pod" is neither an id nor a Kind: it matches only events that name no kind.
  EXPECT_THAT(names("pod", "default", "web"), ElementsAre("e3"));
  EXPECT_THAT(names("pods", "default", "nobody"), IsEmpty());
  EXPECT_THAT(EventsFor(*NewFixtureCluster("empty", {}), "pods", "default", "web"), IsEmpty());
}

TEST(EventsFor, KeepsTheHundredNewest) {
  std::vector<k8s::ObjectPtr> objs;
  base::SysTime start = base::ParseRFC3339("2024-01-01T00:00:00Z").value();
  for (int i = 0; i < 150; ++i) {
    objs.push_back(Obj(EventYAML(fmt::format("e{:03}", i), "default", "Pod", "default", "web",
                                 base::FormatRFC3339(start + std::chrono::minutes(i)))));
  }
  auto rows = EventsFor(*NewFixtureCluster("fx", FixtureObjects(objs)), "pods", "default", "web");
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().Name, "e149");
  EXPECT_EQ(rows.back().Name, "e050");
}

TEST(EventRow, CellsOfOneEvent) {
  auto ev = k8s::Event(Obj(R"(
apiVersion: v1
kind: Event
metadata: {name: web.1, namespace: default, creationTimestamp: '2024-01-01T00:00:00Z'}
involvedObject: {kind: Pod, namespace: default, name: web}
reason: BackOff
message: "  Back-off   restarting\n failed container  "
type: Warning
count: 7
firstTimestamp: '2024-01-01T08:00:00Z'
lastTimestamp: '2024-01-01T10:30:00Z'
)"));
  Row row = eventRow(ev);
  EXPECT_EQ(row.ID, "default/web.1");
  EXPECT_EQ(row.Created, "2024-01-01T10:30:00Z");
  EXPECT_EQ(row.Cells["type"].T, "Warning");
  EXPECT_EQ(row.Cells["type"].Tone, "warn");
  EXPECT_EQ(row.Cells["reason"].Tone, "warn");
  EXPECT_EQ(row.Cells["object"].T, "Pod/web");
  EXPECT_EQ(row.Cells["message"].T, "Back-off restarting failed container");
  EXPECT_EQ(row.Cells["count"].T, "7 over 2h");
  EXPECT_EQ(row.Cells["count"].Tone, "muted");

  base::SysTime t0 = base::ParseRFC3339("2024-01-01T08:00:00Z").value();
  EXPECT_EQ(eventCountText(7, t0, t0 + std::chrono::minutes(119)), "7");
  EXPECT_EQ(eventCountText(1, t0, t0 + std::chrono::hours(5)), "1");
  EXPECT_EQ(eventCountText(3, {}, t0), "3");
  EXPECT_EQ(eventCountText(3, t0, t0 + std::chrono::hours(50)), "3 over 2d");
}

TEST(LastExitCell, ReasonCodeAndAge) {
  base::ManualClock clock(base::ParseRFC3339("2024-01-01T10:05:00Z").value());
  auto cell = [&](const std::string& yaml_text) {
    auto o = Obj(yaml_text);
    return lastExitCell(o->Root(), clock);
  };
  Cell err = cell("{reason: Error, exitCode: 137, finishedAt: '2024-01-01T10:00:00Z'}");
  EXPECT_EQ(err.T, "Error (exit 137) · 5m ago");
  EXPECT_EQ(err.Tone, "err");
  Cell done = cell("{exitCode: 0}");
  EXPECT_EQ(done.T, "Terminated (exit 0)");
  EXPECT_EQ(done.Tone, "muted");
}

// ---- Describe ----------------------------------------------------------------------------------------

std::string Render(const std::vector<DescribeSection>& sections) {
  std::string out;
  for (const auto& s : sections) {
    out += "[" + s.Title + "]\n";
    for (const auto& f : s.Fields) {
      out +=
          fmt::format("{}={}{}{}\n", f.Key, f.Value, f.Tone.empty() ? "" : " {" + f.Tone + "}", f.Mono ? " mono" : "");
    }
  }
  return out;
}

constexpr const char* kRunningPod = R"(
apiVersion: v1
kind: Pod
metadata:
  name: web
  namespace: default
  labels: {l00: a, l01: a, l02: a, l03: a, l04: a, l05: a, l06: a, l07: a, l08: a, l09: a, l10: a, l11: a, l12: a, l13: a, l14: a}
spec:
  nodeName: node-a
  serviceAccountName: web-sa
  priorityClassName: high
  nodeSelector: {zone: a, disktype: ssd}
  tolerations: [{key: dedicated, operator: Equal, value: gpu}, {operator: Exists}, {operator: Exists}]
  affinity: {nodeAffinity: {}}
  initContainers:
  - {name: setup, image: busybox}
  - name: proxy
    image: envoy:1.30
    restartPolicy: Always
    readinessProbe: {tcpSocket: {port: 1}}
  containers:
  - name: app
    image: nginx:1.27
    imagePullPolicy: IfNotPresent
    resources:
      requests: {memory: 128Mi, cpu: 100m}
      limits: {nvidia.com/gpu: "1", memory: 1.5Gi, ephemeral-storage: 2Gi, cpu: "1"}
    livenessProbe: {httpGet: {port: 80}}
    startupProbe: {httpGet: {port: 80}}
    envFrom: [{configMapRef: {name: cfg}}, {secretRef: {name: creds}}]
    env:
    - {name: A, valueFrom: {secretKeyRef: {name: creds, key: pw}}}
    - {name: B, valueFrom: {configMapKeyRef: {name: cfg, key: b}}}
    - {name: C, valueFrom: {fieldRef: {fieldPath: metadata.name}}}
    - {name: D, valueFrom: {secretKeyRef: {name: creds, key: pw}}}
    volumeMounts: [{name: data, mountPath: /data}, {name: tmp, mountPath: /tmp}]
  volumes:
  - {name: data, persistentVolumeClaim: {claimName: data-web}}
  - {name: tmp, emptyDir: {}}
  - {name: cfg, configMap: {name: cfg}}
  - {name: creds, secret: {secretName: creds}}
  - {name: host, hostPath: {path: /var/log}}
  - {name: token, projected: {sources: []}}
  - {name: info, downwardAPI: {}}
  - {name: nfs, nfs: {server: x, path: /}}
status:
  podIP: 10.0.0.7
  qosClass: Burstable
  conditions:
  - {type: Ready, status: "False", reason: ContainersNotReady, message: not all ready}
  - {type: PodScheduled, status: "True"}
  initContainerStatuses:
  - {name: setup, ready: false, restartCount: 0, state: {terminated: {reason: Completed, exitCode: 0}}}
  - {name: proxy, ready: true, restartCount: 0, state: {running: {}}}
  containerStatuses:
  - name: app
    ready: false
    restartCount: 4
    state: {waiting: {reason: CrashLoopBackOff, message: back-off 40s}}
    lastState: {terminated: {reason: Error, exitCode: 1, finishedAt: '2024-01-01T09:58:00Z'}}
)";

TEST(Describe, PodSections) {
  base::ManualClock clock(base::ParseRFC3339("2024-01-01T10:00:00Z").value());
  EXPECT_EQ(Render(describePod(k8s::Pod(Obj(kRunningPod)), clock)),
            R"([Scheduling]
Node=node-a mono
Pod IP=10.0.0.7 mono
QoS class=Burstable
Service account=web-sa mono
Priority class=high mono
Node selector=disktype=ssd,zone=a mono
Tolerations=3 (dedicated) mono
Affinity=set — see YAML
[Init container setup]
Image=busybox mono
Probes=none
Ready=no {err}
[Sidecar container proxy]
Image=envoy:1.30 mono
Probes=readiness
Ready=yes {ok}
[Container app]
Image=nginx:1.27 mono
Pull policy=IfNotPresent
Requests=cpu 100m · mem 128Mi mono
Limits=cpu 1 · mem 1536Mi · ephemeral 2Gi · nvidia.com/gpu 1 mono
Probes=liveness, startup
Env from=ConfigMap/cfg, Secret/creds, Secret/creds:pw, ConfigMap/cfg:b mono
Mounts=data→/data, tmp→/tmp mono
Ready=no {err}
Restarts=4 {warn}
Waiting=CrashLoopBackOff — back-off 40s {err}
Last exit=Error (exit 1) · 2m ago {err}
[Volumes]
data=PVC data-web mono
tmp=emptyDir mono
cfg=ConfigMap cfg mono
creds=Secret creds mono
host=hostPath /var/log mono
token=projected mono
info=downwardAPI mono
nfs=other mono
[Conditions]
Ready=False · ContainersNotReady — not all ready {err}
PodScheduled=True {ok}
[Labels]
l00=a mono
l01=a mono
l02=a mono
l03=a mono
l04=a mono
l05=a mono
l06=a mono
l07=a mono
l08=a mono
l09=a mono
l10=a mono
l11=a mono
=…and 3 more
)");
}

TEST(Describe, PendingPodDeploymentsAndNodes) {
  auto pending = describePod(k8s::Pod(Obj(R"(
apiVersion: v1
kind: Pod
metadata: {name: p, namespace: default}
spec: {containers: [{name: app, image: nginx}]}
status:
  containerStatuses: []
)")));
  EXPECT_EQ(Render(pending), R"([Scheduling]
Node=– mono
Pod IP=– mono
QoS class=
Service account=– mono
[Container app]
Image=nginx mono
Probes=none
)");
  auto creating = describePod(k8s::Pod(Obj(R"(
apiVersion: v1
kind: Pod
metadata: {name: p, namespace: default}
spec: {containers: [{name: app, image: nginx}]}
status: {containerStatuses: [{name: app, ready: false, state: {waiting: {reason: ContainerCreating}}}]}
)")));
  EXPECT_THAT(Render(creating), HasSubstr("Waiting=ContainerCreating {warn}\n"));
  EXPECT_THAT(Render(creating), Not(HasSubstr("Restarts")));

  EXPECT_EQ(Render(describeDeployment(k8s::Deployment(Obj(R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default, labels: {app: web}}
spec:
  selector: {matchLabels: {app: web, tier: fe}, matchExpressions: [{key: x, operator: Exists}]}
  strategy: {type: RollingUpdate, rollingUpdate: {maxSurge: 25%, maxUnavailable: 1}}
  revisionHistoryLimit: 10
  progressDeadlineSeconds: 600
  template: {spec: {initContainers: [{name: i, image: busybox}], containers: [{name: app, image: nginx}, {name: log, image: fluent}]}}
status:
  updatedReplicas: 1
  availableReplicas: 0
  unavailableReplicas: 1
  conditions: [{type: Progressing, status: Unknown, reason: NewReplicaSetCreated}]
)")))),
            R"([Replicas]
Ready=0 / 1 {warn}
Up to date=1
Available=0
Unavailable=1 {warn}
[Spec]
Strategy=RollingUpdate
Max surge=25%
Max unavailable=1
Selector=app=web,tier=fe mono
Revision history=10
Progress deadline=600s
[Images]
app=nginx mono
log=fluent mono
[Conditions]
Progressing=Unknown · NewReplicaSetCreated {warn}
[Labels]
app=web mono
)");
  EXPECT_THAT(Render(describeDeployment(k8s::Deployment(
                  Obj("apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: z}\nspec: {replicas: 0}\n")))),
              HasSubstr("Ready=0 / 0 {ok}\n"));

  EXPECT_EQ(Render(describeNode(k8s::Node(Obj(R"(
apiVersion: v1
kind: Node
metadata: {name: node-a}
spec: {unschedulable: true, taints: [{key: dedicated, value: gpu, effect: NoSchedule}, {key: x, effect: NoExecute}]}
status:
  nodeInfo: {kubeletVersion: v1.30.2, osImage: Ubuntu, containerRuntimeVersion: containerd://1.7, kernelVersion: "6.1"}
  conditions:
  - {type: MemoryPressure, status: "True", reason: KubeletHasInsufficientMemory, message: low}
  - {type: DiskPressure, status: "False"}
  - {type: Ready, status: Unknown, reason: NodeStatusUnknown}
)")))),
            R"([Node]
Kubelet=v1.30.2 mono
OS image=Ubuntu mono
Container runtime=containerd://1.7 mono
Kernel=6.1 mono
Schedulable=no
[Taints]
dedicated=gpu · NoSchedule {warn}
x=NoExecute {warn}
[Conditions]
MemoryPressure=True · KubeletHasInsufficientMemory {err}
DiskPressure=False {muted}
Ready=Unknown · NodeStatusUnknown {warn}
)");
  EXPECT_THAT(Render(describeNode(k8s::Node(Obj("apiVersion: v1\nkind: Node\nmetadata: {name: bare}\n")))),
              HasSubstr("Schedulable=yes\n[Conditions]\n"));
}

TEST(Describe, LooksUpCachedObjectsOfThreeKindIds) {
  auto c = NewFixtureCluster(
      "fx", FixtureObjects({Obj(kRunningPod), Obj("apiVersion: v1\nkind: Node\nmetadata: {name: node-a}\n")}));
  EXPECT_FALSE(Describe(*c, "pods", "default", "web").empty());
  EXPECT_FALSE(Describe(*c, "nodes", "ignored", "node-a").empty());
  for (std::string_view kind : {"Pod", "pod", "v1/pods"})
    EXPECT_TRUE(Describe(*c, kind, "default", "web").empty()) << kind;
  EXPECT_TRUE(Describe(*c, "pods", "default", "absent").empty());
  EXPECT_TRUE(Describe(*c, "deployments", "default", "web").empty());
  json::value j =
      json::value_from(std::vector<DescribeSection>{{"T", {{"k", "v", "", false}, {"m", "w", "ok", true}}}});
  EXPECT_EQ(
      j, json::parse(
             R"([{"title":"T","fields":[{"key":"k","value":"v"},{"key":"m","value":"w","tone":"ok","mono":true}]}])"));
}

}  // namespace
}  // namespace torvane::kube
