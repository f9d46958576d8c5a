// The image-pull and config-error runbooks, with the platform steps that extend them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

// shop/web-1 waiting to pull its image, owned by Deployment web; `more` adds documents.
std::string PullPod(std::string_view waiting_message, std::string_view more = "") {
  return fmt::format(R"(
kind: Pod
metadata: {{name: web-1, namespace: shop, ownerReferences: [{{kind: ReplicaSet, name: web-5d8f}}]}}
spec:
  containers: [{{name: app, image: "registry.example.com/web:1.2"}}]
status:
  phase: Pending
  containerStatuses:
  - name: app
    image: "registry.example.com/web:1.2"
    state: {{waiting: {{reason: ImagePullBackOff, message: "{}"}}}}
---
kind: ReplicaSet
metadata: {{name: web-5d8f, namespace: shop, ownerReferences: [{{kind: Deployment, name: web}}]}}
{}
)",
                     waiting_message, more);
}

std::string PullEvent(std::string_view message, std::string_view at = "2026-03-01T11:59:00Z") {
  return fmt::format(R"(---
kind: Event
metadata: {{namespace: shop}}
involvedObject: {{kind: Pod, name: web-1, namespace: shop}}
reason: Failed
type: Warning
message: "{}"
lastTimestamp: "{}"
)",
                     message, at);
}

const engine::TriageItem kPullItem = Item("image-pull", "Pod", "shop", "web-1", "app");

TEST(ImagePullTest, AnAuthorizationRefusal) {
  const FixtureView view(PullPod(
      "Back-off pulling image", PullEvent("Failed to pull image \\\"registry.example.com/web:1.2\\\": "
                                          "401 unauthorized: authentication required")));
  const engine::Report r = Diagnose(view, kPullItem);
  EXPECT_EQ(Summary(r),
            "headline: Registry authentication failure — the node can't authorize the pull\n"
            "finding info: Image\n"
            "finding crit: Missing or wrong image pull secret [Failed to pull image "
            "\"registry.example.com/web:1.2\": 401 unauthorized: authentication required]\n"
            "cmd: kubectl -n shop describe pod web-1\n"
            "cmd: kubectl -n shop create secret docker-registry regcred --docker-server=… "
            "--docker-username=… --docker-password=…\n"
            "cmd: kubectl -n shop patch serviceaccount default -p "
            "'{\"imagePullSecrets\":[{\"name\":\"regcred\"}]}'\n"
            "fix: Create a registry credential: `kubectl -n shop create secret docker-registry "
            "regcred --docker-server=… --docker-username=… --docker-password=…`\n"
            "fix: Reference it from the pod's `imagePullSecrets` (or the service account) and let "
            "the workload roll out.\n"
            "ref: pods Pod shop/web-1 (the pod that cannot pull)\n"
            "ref: deployments Deployment shop/web (owns the pod — fix the image here)\n"
            "trace probe pod: read the pod's spec and status\n"
            "trace step recovered.pull: Check the image is still failing to pull — nothing found\n"
            "trace probe spec: read what the pod asked for — limits, probes, image, mounts\n"
            "trace probe events: read what the controllers said about this object\n"
            "trace probe pull: read what the registry actually said\n"
            "trace step pull.read: Read the registry's answer\n"
            "trace step pull.auth: The registry refused to authorize us\n"
            "trace probe owner: find the workload that keeps recreating this pod\n"
            "trace step pull.owner: Point at the workload that sets the image\n");
  EXPECT_EQ(r.Findings[0].Detail, "registry.example.com/web:1.2");
}

TEST(ImagePullTest, EachFailureClassHasItsVerdict) {
  struct Case {
    std::string message;
    std::string headline, title, sev;
  };
  const std::vector<Case> cases = {
      {"manifest unknown: manifest unknown", "Image or tag does not exist in the registry",
       "Check the image reference for typos", "crit"},
      {"429 Too Many Requests - toomanyrequests",
       "Registry rate limit — the node is being throttled (Docker Hub's anonymous limit is the "
       "classic)",
       "Authenticate pulls or mirror the image", "crit"},
      {"dial tcp: lookup registry.example.com: no such host",
       "The node can't reach the registry — network problem, not an image problem",
       "Registry unreachable from the node", "crit"},
      {"rpc error: code = Unknown desc = something odd", "Image pull is failing", "Registry response",
       "warn"},
      {"read: connection reset by peer",
       "The image pull failed in transit — this is not a bad image reference",
       "Transport error while reading from the registry", "crit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const engine::Report r = Diagnose(FixtureView(PullPod(c.message)), kPullItem);
    EXPECT_EQ(r.Headline, c.headline);
    const engine::Finding& f = FindingTitled(r, c.title);
    EXPECT_EQ(f.Sev, c.sev);
    EXPECT_EQ(f.Evidence, std::vector<std::string>{c.message});
  }
}

TEST(ImagePullTest, NothingSaysWhyThePullFailed) {
  const engine::Report r = Diagnose(FixtureView(PullPod("")), kPullItem);
  EXPECT_EQ(r.Headline, "Image pull is failing");
  EXPECT_FALSE(HasFinding(r, "Registry response"));
  EXPECT_THAT(r.Steps, ElementsAre("Check the exact failure: `kubectl describe pod` shows the "
                                   "registry's answer under Events."));
  EXPECT_EQ(ProbeFacts(FixtureView(PullPod("")), kPullItem, "pull"),
            "error: neither the events nor the container status say why the pull failed");
}

TEST(ImagePullTest, ThePullProbePrefersAClassifiedMessage) {
  const std::string events =
      PullEvent("Pulling image \\\"registry.example.com/web:1.2\\\"", "2026-03-01T11:59:30Z") +
      PullEvent("Error: ErrImagePull: not found", "2026-03-01T11:00:00Z") +
      PullEvent("", "2026-03-01T11:59:59Z");
  EXPECT_EQ(ProbeFacts(FixtureView(PullPod("Back-off pulling image", events)), kPullItem, "pull"),
            "pull.cause=\"notfound\"\n"
            "pull.message=\"Error: ErrImagePull: not found\"\n");
  // Without a classified event the newest pull event is the fallback, and a classified waiting
  // message beats it.
  EXPECT_EQ(ProbeFacts(FixtureView(PullPod("x509: eof", PullEvent("Pulling image now"))), kPullItem,
                       "pull"),
            "pull.cause=\"transport\"\n"
            "pull.message=\"x509: eof\"\n");
  EXPECT_EQ(ProbeFacts(FixtureView(PullPod("back-off", PullEvent("Pulling image now"))), kPullItem,
                       "pull"),
            "pull.message=\"Pulling image now\"\n");
  // The events alone decide once the pod is gone.
  EXPECT_EQ(ProbeFacts(FixtureView(PullEvent("pull failed: unauthorized")), kPullItem, "pull"),
            "pull.cause=\"auth\"\n"
            "pull.message=\"pull failed: unauthorized\"\n");
}

TEST(ImagePullTest, TransportErrorsAcrossRegistries) {
  std::string others;
  int n = 0;
  for (const char* image : {"a.example.com/x:1", "b.example.com/y:1", "c.example.com/z:1",
                            "d.example.com/w:1", "nginx:1"}) {
    others += fmt::format(R"(---
kind: Pod
metadata: {{name: other-{}, namespace: ns2}}
status:
  containerStatuses: [{{name: c, image: "{}", state: {{waiting: {{reason: ErrImagePull}}}}}}]
)",
                          n++, image);
  }
  const engine::Report many =
      Diagnose(FixtureView(PullPod("error reading from server: EOF", others)), kPullItem);
  EXPECT_EQ(FindingTitled(many, "6 different registries are failing at once").Evidence,
            std::vector<std::string>{
                "a.example.com, b.example.com, c.example.com · 3 more not shown"});
  EXPECT_EQ(many.Steps.size(), 3u);

  const engine::Report one =
      Diagnose(FixtureView(PullPod("error reading from server: EOF")), kPullItem);
  EXPECT_EQ(one.Findings.size(), 2u) << Summary(one);  // the image and the transport finding
  EXPECT_THAT(one.Steps,
              ElementsAre("Transient transport errors usually clear on their own — the kubelet "
                          "keeps retrying with backoff.",
                          "If it persists, check node egress to this registry specifically (proxy, "
                          "firewall, VPC endpoint) rather than the image reference."));
}

TEST(ImagePullTest, APodThatIsGone) {
  const engine::Report r = Diagnose(FixtureView(), kPullItem);
  EXPECT_EQ(r.Headline, "Pod no longer exists — it may already have been replaced");
  EXPECT_THAT(r.Commands, ElementsAre("kubectl -n shop get pods"));
}

// shop/api-1 that cannot be built: its references, and the objects that exist.
std::string ConfigPod(std::string_view more) {
  return fmt::format(R"(
kind: Pod
metadata: {{name: api-1, namespace: shop, ownerReferences: [{{kind: Job, name: migrate}}]}}
spec:
  volumes:
  - {{name: certs, secret: {{secretName: api-tls}}}}
  - {{name: cfg, configMap: {{name: api-config}}}}
  containers:
  - name: api
    envFrom: [{{configMapRef: {{name: api-env}}}}]
    env:
    - {{name: MODE, valueFrom: {{configMapKeyRef: {{name: api-config, key: mode}}}}}}
    - {{name: TOKEN, valueFrom: {{secretKeyRef: {{name: api-token, key: token}}}}}}
status:
  phase: Pending
  containerStatuses: [{{name: api, state: {{waiting: {{reason: CreateContainerConfigError}}}}}}]
---
kind: ConfigMap
metadata: {{name: api-config, namespace: shop}}
data: {{other: x}}
{}
)",
                     more);
}

const engine::TriageItem kConfigItem = Item("config-error", "Pod", "shop", "api-1", "api");

TEST(ConfigErrorTest, EveryMissingObjectAndKey) {
  const FixtureView view(ConfigPod(R"(---
kind: Secret
metadata: {name: api-token, namespace: shop}
data: {token: dG9r}
)"));
  const engine::Report r = Diagnose(view, kConfigItem);
  EXPECT_EQ(Summary(r),
            "headline: The kubelet can't construct the container — a referenced config object or "
            "key is missing\n"
            "finding crit: envFrom ConfigMap \"api-env\" missing\n"
            "finding crit: env MODE: key \"mode\" missing from ConfigMap \"api-config\"\n"
            "finding crit: volume \"certs\": Secret \"api-tls\" missing\n"
            "cmd: kubectl -n shop describe pod api-1\n"
            "fix: Create the missing object, or drop the reference from the pod spec: `kubectl -n "
            "shop get configmap,secret`\n"
            "fix: A missing KEY inside an existing object fails the same way — check the key "
            "names, not just the object names.\n"
            "fix: The kubelet retries by itself, so the pod recovers as soon as the reference "
            "resolves.\n"
            "ref: pods Pod shop/api-1 (the blocked pod)\n"
            "ref: configmaps ConfigMap shop/api-env (the object the pod cannot resolve)\n"
            "ref: configmaps ConfigMap shop/api-config (the object the pod cannot resolve)\n"
            "ref: secrets Secret shop/api-tls (the object the pod cannot resolve)\n"
            "ref: jobs Job shop/migrate (owns the pod — fix the reference here)\n"
            "trace probe pod: read the pod's spec and status\n"
            "trace step recovered.config: Check the container can still not be built — nothing "
            "found\n"
            "trace probe configrefs: resolve every ConfigMap and Secret reference, keys included\n"
            "trace step config.open: Find what the kubelet could not resolve\n"
            "trace step config.missing: Name every missing object and key\n"
            "trace probe owner: find the workload that keeps recreating this pod\n"
            "trace step config.owner: Point at the workload\n"
            "trace probe mount: read the kubelet's mount failures\n"
            "trace step config.notregistered: Check whether the kubelet has registered the object "
            "— nothing found\n");
  EXPECT_EQ(r.Findings[1].Detail,
            "The object exists but has no such key — check for a typo or a key that was renamed.");
}

TEST(ConfigErrorTest, MoreProblemsThanShownAndOneLinkPerObject) {
  // Without the api-token Secret there are four problems, three of them listed.
  const FixtureView view(ConfigPod(R"(---
kind: Pod
metadata: {name: unrelated, namespace: shop}
)"));
  EXPECT_EQ(ProbeFacts(view, kConfigItem, "configrefs"),
            "configrefs.problems=\"envFrom ConfigMap \\\"api-env\\\" missing|Create the ConfigMap "
            "or remove the reference — the container cannot start without it.|configmaps|api-env\\n"
            "env MODE: key \\\"mode\\\" missing from ConfigMap \\\"api-config\\\"|The object exists "
            "but has no such key — check for a typo or a key that was renamed.|configmaps|api-config\\n"
            "env TOKEN: Secret \\\"api-token\\\" missing|The referenced Secret does not exist in "
            "this namespace.|secrets|api-token\"\n"
            "configrefs.problemsTotal=4\n");
  const engine::Report r = Diagnose(view, kConfigItem);
  EXPECT_EQ(FindingTitled(r, "1 more reference(s) do not resolve either").Evidence,
            std::vector<std::string>{"unresolved references: 4 · shown: 3"});

  // Two problems about one ConfigMap: two findings, one link.
  const FixtureView twice(R"(
kind: Pod
metadata: {name: api-1, namespace: shop}
spec:
  volumes: [{name: v, configMap: {name: gone}}]
  containers:
  - name: api
    env: [{name: A, valueFrom: {configMapKeyRef: {name: gone, key: a}}}]
status:
  containerStatuses: [{name: api, state: {waiting: {reason: CreateContainerConfigError}}}]
)");
  const engine::Report r2 = Diagnose(twice, kConfigItem);
  EXPECT_TRUE(HasFinding(r2, "env A: ConfigMap \"gone\" missing"));
  EXPECT_TRUE(HasFinding(r2, "volume \"v\": ConfigMap \"gone\" missing"));
  int links = 0;
  for (const engine::Ref& ref : r2.Refs) links += ref.Name == "gone";
  EXPECT_EQ(links, 1);
}

TEST(ConfigErrorTest, KindsThatCannotBeListedAreNotCalledMissing) {
  FixtureView view(ConfigPod(""));
  view.secrets_known = false;
  view.config_maps_known = false;
  const engine::Report r = Diagnose(view, kConfigItem);
  // The key missing from a ConfigMap that exists is a problem whatever can be vouched for.
  EXPECT_TRUE(HasFinding(r, "env MODE: key \"mode\" missing from ConfigMap \"api-config\""));
  EXPECT_FALSE(HasFinding(r, "envFrom ConfigMap \"api-env\" missing"));
  const engine::Finding& f = FindingTitled(r, "ConfigMaps and Secrets could not be listed");
  EXPECT_EQ(f.Evidence, std::vector<std::string>{"unreadable: ConfigMaps and Secrets"});
  EXPECT_THAT(r.Steps, ::testing::Contains("Check by hand: `kubectl -n shop get configmap,secret` — "
                                           "with your own credentials, which are probably not the "
                                           "daemon's."));
}

TEST(ConfigErrorTest, EverythingResolvesAgain) {
  const FixtureView view(R"(
kind: Pod
metadata: {name: api-1, namespace: shop, ownerReferences: [{kind: DaemonSet, name: agent}]}
spec:
  containers:
  - name: api
    envFrom: [{secretRef: {name: opt, optional: true}}]
status:
  phase: Pending
  containerStatuses: [{name: api, state: {waiting: {reason: CreateContainerConfigError}}}]
)");
  const engine::Report r = Diagnose(view, kConfigItem);
  EXPECT_EQ(r.Headline,
            "The kubelet can't construct the container — a referenced config object or key is "
            "missing");
  EXPECT_EQ(FindingTitled(r, "Every referenced ConfigMap and Secret now exists").Sev, "info");
  EXPECT_EQ(r.Refs.back(), (engine::Ref{"daemonsets", "DaemonSet", "shop", "agent",
                                        "owns the pod — fix the reference here"}));
}

TEST(ConfigErrorTest, TheKubeletHasNotRegisteredTheObjectYet) {
  const FixtureView view(ConfigPod(R"(---
kind: Event
metadata: {namespace: shop}
involvedObject: {kind: Pod, name: api-1, namespace: shop}
reason: FailedMount
message: 'MountVolume.SetUp failed for volume "kube-root-ca.crt" : object "shop"/"kube-root-ca.crt" not registered'
)"));
  const engine::Report r = Diagnose(view, kConfigItem);
  EXPECT_EQ(r.Headline, "The kubelet can't mount a config object it hasn't registered yet");
  const engine::Finding& f =
      FindingTitled(r, "\"not registered\" is a kubelet-side race, not a missing object");
  EXPECT_EQ(f.Evidence, std::vector<std::string>{
                            "MountVolume.SetUp failed for volume \"kube-root-ca.crt\" : object "
                            "\"shop\"/\"kube-root-ca.crt\" not registered"});
}

TEST(ConfigErrorTest, APodThatIsGone) {
  const engine::Report r = Diagnose(FixtureView(), kConfigItem);
  EXPECT_EQ(r.Headline, "Pod no longer exists");
  EXPECT_THAT(r.Commands, ::testing::IsEmpty());
}

}  // namespace
}  // namespace torvane::runbook
