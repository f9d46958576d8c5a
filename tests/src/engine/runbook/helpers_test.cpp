// The helpers probes and steps share, the settle rule and the recent-changes filter.
#include "src/engine/runbook/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/goformat.h"
#include "src/engine/runbook/changes.h"
#include "src/engine/settle.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using fixture::FixtureNow;
using fixture::FixtureView;

k8s::Pod PodOf(std::string_view yaml) {
  // The comment keeps a flow mapping from being read as a JSON stream.
  FixtureView v("# pod\n" + std::string(yaml));
  return v.Pods().at(0);
}

TEST(HelpersTest, RegistryOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"nginx:1.25", "docker.io"},
      {"myorg/app:2", "docker.io"},
      {"ghcr.io/org/app:1", "ghcr.io"},
      {"localhost/app", "localhost"},
      {"registry.example.com:5000/app@sha256:abc", "registry.example.com:5000"},
      {"org/app@sha256:x.y/z", "docker.io"},
      {"host:5000/app", "host:5000"},
  };
  for (const auto& [image, want] : cases) EXPECT_EQ(registryOf(image), want) << image;
}

TEST(HelpersTest, PullCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failed to pull: unauthorized: authentication required", "auth"},
      {"manifest not found, also unauthorized", "auth"},
      {"rpc error: manifest unknown", "notfound"},
      {"toomanyrequests: you have reached your pull rate limit", "ratelimit"},
      {"dial tcp 10.0.0.1:443: i/o timeout", "network"},
      {"lookup registry: no such host", "network"},
      {"error reading from server: eof", "transport"},
      {"remote error: tls handshake failure", "transport"},
      {"unexpected status code 429", "ratelimit"},
      {"429", "ratelimit"},
      {"pulling image \"app:v429\": failed", ""},
      {"pulling \"registry/app@sha256:429\" failed with 500", ""},
      {"code 14290", ""},
      {"x429 error", ""},
      {"something else went wrong", ""},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(pullCause(msg), want) << msg;
}

TEST(HelpersTest, ScriptedExitCode) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"sh -c echo starting; sleep 5; exit 3", 3},
      {"echo a\nexit 2  ", 2},
      {"exit 0", 0},
      {"run;  ;\n", std::nullopt},
      {"if true; then exit 1; fi", std::nullopt},
      {"run && exit 1", std::nullopt},
      {"run || exit 1", std::nullopt},
      {"exit 4 now", std::nullopt},
      {"echo done", std::nullopt},
      {"exit 99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(scriptedExitCode(cmd), want) << cmd;
}

TEST(HelpersTest, TimeTexts) {
  using std::chrono::hours, std::chrono::minutes;
  EXPECT_EQ(agoRound(minutes(29)), "29m");
  EXPECT_EQ(agoRound(minutes(59) + std::chrono::seconds(59)), "59m");
  EXPECT_EQ(agoRound(minutes(60)), "1h");
  EXPECT_EQ(agoRound(hours(47) + minutes(59)), "47h");
  EXPECT_EQ(agoRound(hours(48)), "2d");
  EXPECT_EQ(hoursText(47), "47h");
  EXPECT_EQ(hoursText(48), "2d");
  EXPECT_EQ(hoursText(71), "2d");
  EXPECT_EQ(secondsText(200), "3m20s");
  EXPECT_EQ(secondsText(3605), "1h0m5s");
  EXPECT_EQ(secondsText(0), "0s");

  const FixtureView view;
  base::ManualClock clock(FixtureNow());
  const std::vector<std::pair<std::optional<std::int64_t>, std::string>> deadlines = {
      {47, "expires in 47h"}, {48, "expires in 2d"},   {0, "expires within the hour"},
      {std::nullopt, "expires within the hour"},       {-1, "expired 1h ago"},
      {-5, "expired 5h ago"}, {-50, "expired 2d ago"}, {400, "expires in 16d"},
  };
  for (const auto& [hours_left, want] : deadlines) {
    Case c(view, nullptr, nullptr, nullptr, engine::TriageItem{}, clock);
    if (hours_left) c.Learn("cert.hoursLeft", *hours_left);
    EXPECT_EQ(certDeadline(c), want);
  }
}

TEST(HelpersTest, Lines) {
  EXPECT_EQ(evidenceLine("  short \n"), "short");
  EXPECT_EQ(evidenceLine(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(evidenceLine(std::string(300, 'x')), std::string(240, 'x') + "…");
  std::string accents;
  for (int i = 0; i < 241; ++i) accents += "é";
  std::string want_accents;
  for (int i = 0; i < 240; ++i) want_accents += "é";
  EXPECT_EQ(evidenceLine(accents), want_accents + "…");

  EXPECT_EQ(lastLine("first\nlast  \n\n\n"), "last  ");
  EXPECT_EQ(lastLine("  \n\t\n"), "");
  EXPECT_EQ(lastMatchingLine("a\n  FATAL: Out Of Memory  \nb", "out of memory"),
            "FATAL: Out Of Memory");
  EXPECT_EQ(lastMatchingLine("Out Of Memory", "Out Of Memory"), "");
  EXPECT_EQ(collapseSpace("  a \n\t b  c "), "a b c");

  EXPECT_THAT(splitList(""), ::testing::IsEmpty());
  EXPECT_THAT(splitList("a\nb"), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(cutPair("pod|state|more"), (std::pair<std::string, std::string>{"pod", "state|more"}));
  EXPECT_EQ(cutPair("alone"), (std::pair<std::string, std::string>{"alone", ""}));
}

TEST(HelpersTest, Commands) {
  EXPECT_EQ(describeCmd("Pod", "shop", "web"), "kubectl -n shop describe pod web");
  EXPECT_EQ(describeCmd("Node", "", "n1"), "kubectl describe node n1");
  EXPECT_EQ(eventCmd("Node", "", "n1"),
            "kubectl get events -A --field-selector involvedObject.name=n1,involvedObject.kind=Node "
            "--sort-by=.lastTimestamp");
  EXPECT_EQ(eventCmd("Pod", "shop", "web"),
            "kubectl -n shop get events --field-selector "
            "involvedObject.name=web,involvedObject.kind=Pod --sort-by=.lastTimestamp");
}

TEST(HelpersTest, Ordinals) {
  EXPECT_EQ(ordinalOf("web-12"), 12);
  EXPECT_EQ(ordinalOf("web-0"), 0);
  EXPECT_EQ(ordinalOf("web-"), std::nullopt);
  EXPECT_EQ(ordinalOf("web"), std::nullopt);
  EXPECT_EQ(ordinalOf("web-a1"), std::nullopt);

  const FixtureView view(R"(
kind: Pod
metadata: {name: web-0, namespace: shop, ownerReferences: [{kind: StatefulSet, name: web}]}
status: {phase: Running, conditions: [{type: Ready, status: "True"}]}
---
kind: Pod
metadata: {name: web-1, namespace: shop, ownerReferences: [{kind: StatefulSet, name: web}]}
status: {phase: Running}
---
kind: Pod
metadata: {name: web-2, namespace: shop, ownerReferences: [{kind: StatefulSet, name: web}]}
status: {phase: Pending}
---
kind: Pod
metadata: {name: web-9, namespace: other, ownerReferences: [{kind: StatefulSet, name: web}]}
---
kind: Pod
metadata: {name: web-x, namespace: shop, ownerReferences: [{kind: StatefulSet, name: web}]}
)");
  EXPECT_EQ(stalledOrdinal(view, "shop", "web"), "web-2");
  EXPECT_EQ(stalledOrdinal(view, "shop", "db"), "");
}

TEST(HelpersTest, NewerRevision) {
  const FixtureView view(R"(
kind: ReplicaSet
metadata: {name: r12, creationTimestamp: "2026-01-01T00:00:00Z", annotations: {deployment.kubernetes.io/revision: "12"}}
---
kind: ReplicaSet
metadata: {name: r3, creationTimestamp: "2026-02-01T00:00:00Z", annotations: {deployment.kubernetes.io/revision: "3"}}
---
kind: ReplicaSet
metadata: {name: none, creationTimestamp: "2026-03-01T00:00:00Z"}
---
kind: ReplicaSet
metadata: {name: bad, creationTimestamp: "2026-03-01T00:00:01Z", annotations: {deployment.kubernetes.io/revision: "x"}}
---
kind: ReplicaSet
metadata: {name: r3late, creationTimestamp: "2026-02-02T00:00:00Z", annotations: {deployment.kubernetes.io/revision: "3"}}
)");
  const auto rs = view.ReplicaSets();
  EXPECT_TRUE(newerRevision(rs[0], rs[1]));   // 12 over 3, numbers not texts
  EXPECT_FALSE(newerRevision(rs[1], rs[0]));
  EXPECT_TRUE(newerRevision(rs[1], rs[2]));   // a revision beats none, whatever the times
  EXPECT_FALSE(newerRevision(rs[2], rs[1]));
  EXPECT_TRUE(newerRevision(rs[3], rs[2]));   // neither parses: the later creation time
  EXPECT_TRUE(newerRevision(rs[4], rs[1]));   // equal revisions: the later creation time
  EXPECT_FALSE(newerRevision(rs[1], rs[1]));
}

TEST(HelpersTest, EventsAboutAnObjectAndTheNewest) {
  const FixtureView view(R"(
kind: Event
metadata: {name: e1, namespace: shop}
involvedObject: {kind: Pod, name: web, namespace: shop}
reason: A
message: older
lastTimestamp: "2026-03-01T10:00:00Z"
count: 9
---
kind: Event
metadata: {name: e2, namespace: shop}
involvedObject: {name: web}
reason: A
message: kindless, namespace from the event
eventTime: "2026-03-01T11:00:00.500000Z"
---
kind: Event
metadata: {name: e3, namespace: shop}
involvedObject: {kind: Deployment, name: web, namespace: shop}
reason: A
message: another kind
---
kind: Event
metadata: {name: e4}
involvedObject: {kind: Node, name: web}
reason: A
message: cluster-scoped
series: {count: 3, lastObservedTime: "2026-03-01T11:30:00.000000Z"}
)");
  auto messages = [](const std::vector<k8s::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.Message());
    return out;
  };
  EXPECT_THAT(messages(eventsFor(view, "Pod", "shop", "web")),
              ::testing::ElementsAre("older", "kindless, namespace from the event"));
  EXPECT_THAT(messages(eventsFor(view, "", "shop", "web")),
              ::testing::ElementsAre("older", "kindless, namespace from the event", "another kind"));
  // The kindless event names no involved namespace, so it also counts as cluster-scoped.
  EXPECT_THAT(messages(eventsFor(view, "Node", "", "web")),
              ::testing::ElementsAre("kindless, namespace from the event", "cluster-scoped"));
  EXPECT_EQ(base::FormatRFC3339(eventTime(view.EventList()[3])), "2026-03-01T11:30:00Z");

  const auto newest = newestEventAbout(view, "Pod", "shop", "web", reasonIs("A"));
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->Message(), "kindless, namespace from the event");
  EXPECT_FALSE(newestEventAbout(view, "Pod", "shop", "web", reasonIs("B")).has_value());

  // Equal times: the higher count, then the greater message; equal events keep the first.
  const FixtureView ties(R"(
kind: Event
involvedObject: {kind: Pod, name: p, namespace: ns1}
metadata: {namespace: ns1}
message: b
count: 2
lastTimestamp: "2026-03-01T10:00:00Z"
---
kind: Event
involvedObject: {kind: Pod, name: p, namespace: ns1}
metadata: {namespace: ns1}
message: a
count: 5
lastTimestamp: "2026-03-01T10:00:00Z"
---
kind: Event
involvedObject: {kind: Pod, name: p, namespace: ns1}
metadata: {namespace: ns1}
message: c
count: 5
lastTimestamp: "2026-03-01T10:00:00Z"
)");
  const auto e = ties.EventList();
  EXPECT_TRUE(newerEvent(e[1], e[0]));
  EXPECT_TRUE(newerEvent(e[2], e[1]));
  EXPECT_FALSE(newerEvent(e[2], e[2]));
  auto always = [](const k8s::Event&) { return true; };
  const auto newest_tie = newestEventAbout(ties, "Pod", "ns1", "p", always);
  ASSERT_TRUE(newest_tie.has_value());
  EXPECT_EQ(newest_tie->Message(), "c");
}

TEST(HelpersTest, LeadReasonAndProbeKind) {
  const FixtureView view(R"(
kind: Event
message: old
lastTimestamp: "2026-03-01T10:00:00Z"
---
kind: Event
message: new
lastTimestamp: "2026-03-01T11:00:00Z"
)");
  const auto events = view.EventList();
  std::map<std::string, group> groups = {
      {"BackOff", {5, events[0]}}, {"Failed", {9, events[0]}}, {"FailedMount", {1, events[0]}},
      {"Unhealthy", {9, events[1]}}};
  auto lookup = [&groups](const std::string& r) -> const group& { return groups.at(r); };
  const std::vector<std::string> reasons = {"BackOff", "Failed", "FailedMount", "Unhealthy"};
  EXPECT_EQ(leadReason(reasons, "Pod keeps hitting BackOff", lookup), "BackOff");
  EXPECT_EQ(leadReason(reasons, "FailedMount x3", lookup), "FailedMount");  // longer than Failed
  EXPECT_EQ(leadReason(reasons, "no reason named", lookup), "Unhealthy");  // 9 repeats, newer
  groups["Unhealthy"].newest = events[0];
  EXPECT_EQ(leadReason(reasons, "", lookup), "Failed");  // full tie: the first

  EXPECT_EQ(probeKind("Unhealthy", "Liveness probe failed: timeout"), "liveness");
  EXPECT_EQ(probeKind("Unhealthy", "Readiness probe failed, and a liveness probe too"), "liveness");
  EXPECT_EQ(probeKind("Unhealthy", "Startup probe failed"), "startup");
  EXPECT_EQ(probeKind("Unhealthy", "something"), "");
  EXPECT_EQ(probeKind("BackOff", "Liveness probe failed"), "");
}

TEST(HelpersTest, ContainersOfAPod) {
  const k8s::Pod pod = PodOf(R"(
kind: Pod
metadata: {name: p, namespace: ns1}
spec:
  initContainers: [{name: proxy, restartPolicy: Always}, {name: migrate}]
  containers: [{name: app}, {name: side}]
status:
  phase: Running
  initContainerStatuses:
  - {name: migrate, ready: false}
  - {name: proxy, ready: false, state: {waiting: {reason: CrashLoopBackOff}}}
  containerStatuses:
  - {name: app, ready: true}
  - {name: side, ready: true}
)");
  EXPECT_EQ(pickContainerStatus(pod, "")->Name(), "proxy");
  EXPECT_EQ(pickContainerStatus(pod, "side")->Name(), "side");
  EXPECT_FALSE(pickContainerStatus(pod, "migrate").has_value());
  EXPECT_FALSE(pickContainerStatus(pod, "gone").has_value());
  EXPECT_EQ(specContainer(pod, "")->Name(), "app");
  EXPECT_EQ(specContainer(pod, "migrate")->Name(), "migrate");
  EXPECT_FALSE(specContainer(pod, "gone").has_value());
  EXPECT_THAT(containerNames(pod), ::testing::ElementsAre("app", "side", "proxy", "migrate"));
  EXPECT_EQ(podWaitState(pod), "CrashLoopBackOff");

  const std::vector<std::pair<std::string, std::string>> waits = {
      {R"({kind: Pod, status: {phase: Running, containerStatuses: [{name: a, restartCount: 2, state: {running: {}}, lastState: {terminated: {exitCode: 137}}}]}})",
       "restarting — 2 restarts, last exit 137"},
      {R"({kind: Pod, status: {phase: Running, containerStatuses: [{name: a, restartCount: 1, state: {running: {}}}]}})",
       "restarting — 1 restarts"},
      {R"({kind: Pod, status: {phase: Running, containerStatuses: [{name: a, state: {running: {}}}]}})",
       "running but not Ready"},
      {R"({kind: Pod, status: {phase: Pending}})", "Pending"},
      {R"({kind: Pod, status: {containerStatuses: [{name: a, state: {waiting: {}}}]}})", ""},
  };
  for (const auto& [yaml, want] : waits) EXPECT_EQ(podWaitState(PodOf(yaml)), want) << yaml;

  // A pod whose statuses are all fine answers its first status.
  EXPECT_EQ(pickContainerStatus(PodOf(R"({kind: Pod, status: {containerStatuses: [{name: a, ready: true}, {name: b, ready: true}]}})"), "")->Name(), "a");
  EXPECT_FALSE(pickContainerStatus(PodOf("{kind: Pod}"), "").has_value());
}

TEST(HelpersTest, ReferencedConfig) {
  const k8s::Pod pod = PodOf(R"(
kind: Pod
metadata: {name: p, namespace: ns1}
spec:
  volumes:
  - {name: v1, configMap: {name: cfg}}
  - {name: v2, secret: {secretName: tls, optional: true}}
  - {name: v3, secret: {secretName: creds, optional: false}}
  initContainers:
  - name: init
    envFrom: [{configMapRef: {name: cfg}}, {secretRef: {name: ""}}]
  containers:
  - name: app
    env:
    - {name: A, valueFrom: {configMapKeyRef: {name: cfg2, key: k}}}
    - {name: B, valueFrom: {secretKeyRef: {name: sec, key: k, optional: true}}}
    - {name: C, value: plain}
)");
  EXPECT_THAT(referencedConfig(pod),
              ::testing::ElementsAre("configmap/cfg", "secret/creds", "configmap/cfg",
                                     "configmap/cfg2"));
}

TEST(HelpersTest, KnownessDefaultsToTrue) {
  const engine::MemView plain;  // implements no known-ness interface
  EXPECT_TRUE(podsKnown(plain) && nodesKnown(plain) && eventsKnown(plain) &&
              configMapsKnown(plain) && secretsKnown(plain) && storageClassesKnown(plain));
  EXPECT_EQ(unreadableKinds(plain), "");

  FixtureView view;
  view.secrets_known = false;
  EXPECT_EQ(unreadableKinds(view), "Secrets");
  view.config_maps_known = false;
  EXPECT_EQ(unreadableKinds(view), "ConfigMaps and Secrets");
  view.secrets_known = true;
  EXPECT_EQ(unreadableKinds(view), "ConfigMaps");
}

TEST(SettleTest, RestartedContainersMustRunTheirSettleTime) {
  using std::chrono::seconds;
  EXPECT_EQ(engine::StableRun(0), seconds(0));
  EXPECT_EQ(engine::StableRun(1), seconds(60));
  EXPECT_EQ(engine::StableRun(4), seconds(60));
  EXPECT_EQ(engine::StableRun(5), seconds(360));
  EXPECT_FALSE(engine::RunSettled(3, seconds(59)));
  EXPECT_TRUE(engine::RunSettled(3, seconds(60)));
  EXPECT_FALSE(engine::RunSettled(5, seconds(120)));
  EXPECT_TRUE(engine::RunSettled(0, seconds(0)));

  const k8s::Pod pod = PodOf("kind: Pod\nstatus:\n  containerStatuses:\n"
                             "  - {name: a, restartCount: 3, state: {running: {startedAt: \"" +
                             fixture::Ago(59) + "\"}}}\n"
                             "  - {name: b, restartCount: 3, state: {running: {startedAt: \"" +
                             fixture::Ago(60) + "\"}}}\n"
                             "  - {name: c, restartCount: 9, state: {running: {}}}\n"
                             "  - {name: d, restartCount: 9, state: {waiting: {}}}\n");
  const auto statuses = pod.ContainerStatuses();
  EXPECT_EQ(engine::RunningFor(statuses[0], FixtureNow()), seconds(59));
  EXPECT_FALSE(engine::ContainerSettled(statuses[0], FixtureNow()));
  EXPECT_TRUE(engine::ContainerSettled(statuses[1], FixtureNow()));
  EXPECT_EQ(engine::RunningFor(statuses[2], FixtureNow()), std::nullopt);
  EXPECT_TRUE(engine::ContainerSettled(statuses[2], FixtureNow()));
  EXPECT_EQ(engine::RunningFor(statuses[3], FixtureNow()), std::nullopt);
}

TEST(ChangesTest, RecentChangesAboutTheItemsAndTheirGroups) {
  std::set<nsName> subjects;
  addChangeSubjects(subjects, "shop", "web-1", "Deployment/shop/web");
  addChangeSubjects(subjects, "", "n1", "Node/n1");  // one "/": no second subject
  EXPECT_EQ(subjects, (std::set<nsName>{{"shop", "web-1"}, {"shop", "web"}, {"", "n1"}}));

  const std::int64_t now = base::UnixSeconds(FixtureNow());
  auto entry = [](std::uint64_t seq, std::int64_t t, std::string cat, std::string ns,
                  std::string name) {
    timeline::TimelineEntry e;
    e.Seq = seq;
    e.T = t;
    e.Category = std::move(cat);
    e.Kind = "Pod";
    e.NS = std::move(ns);
    e.Name = std::move(name);
    return e;
  };
  const std::vector<timeline::TimelineEntry> journal = {
      entry(1, now - 3601, "lifecycle", "shop", "web"),  // too old
      entry(2, now - 3600, "lifecycle", "shop", "web"),  // exactly an hour: kept
      entry(3, now - 100, "scale", "shop", "web"),
      entry(4, now - 90, "crash", "shop", "web-1"),      // crashes are left out
      entry(5, now - 80, "image", "shop", "web-1"),
      entry(6, now - 70, "image", "other", "web"),       // another namespace
      entry(7, now - 60, "lifecycle", "", "n1"),
      entry(9, now - 40, "scale", "shop", "web"),
  };
  std::vector<std::uint64_t> seqs;
  for (const auto& e : relevantChanges(subjects, journal, now)) seqs.push_back(e.Seq);
  EXPECT_THAT(seqs, ::testing::ElementsAre(9, 7, 5, 3, 2));
  // At most five are taken.
  std::vector<timeline::TimelineEntry> many(8, entry(1, now, "scale", "shop", "web"));
  EXPECT_EQ(relevantChanges(subjects, many, now).size(), 5u);
  EXPECT_THAT(relevantChanges({}, journal, now), ::testing::IsEmpty());
}

}  // namespace
}  // namespace torvane::runbook
