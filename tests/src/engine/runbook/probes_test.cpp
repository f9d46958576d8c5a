// The facts the pod probes write: the contract the steps read.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using namespace fixture;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPod = R"(
kind: Pod
metadata: {name: web-1, namespace: shop, ownerReferences: [{kind: ReplicaSet, name: orphan-rs}]}
spec:
  nodeName: n1
  securityContext: {runAsUser: 1000, fsGroup: 2000}
  initContainers:
  - {name: proxy, restartPolicy: Always, image: envoy}
  - {name: migrate, image: migrate}
  containers:
  - name: app
    image: web:1
    command: [sh, -c, "run; exit 0"]
    securityContext: {runAsUser: 1001}
    resources: {limits: {memory: "0"}}
    volumeMounts: [{name: a, mountPath: /data}, {name: b, mountPath: /etc/x, readOnly: true}, {name: c, mountPath: /tmp}]
  - name: side
    image: side:2
    resources: {limits: {memory: 1.5Gi}}
    livenessProbe: {periodSeconds: 10}
status:
  phase: Running
  initContainerStatuses:
  - {name: migrate, restartCount: 1, state: {terminated: {exitCode: 3}}}
  - {name: proxy, ready: false, restartCount: 0, state: {waiting: {reason: CrashLoopBackOff, message: proxy down}}}
  containerStatuses:
  - name: app
    ready: true
    restartCount: 2
    state: {running: {startedAt: "2026-03-01T11:58:20Z"}}
    lastState: {terminated: {exitCode: 1, reason: Error, startedAt: "2026-03-01T10:00:00Z", finishedAt: "2026-03-01T11:00:03Z"}}
  - name: side
    ready: true
    lastState: {terminated: {exitCode: 137, reason: OOMKilled, startedAt: "2026-03-01T10:00:00Z"}}
---
kind: ReplicaSet
metadata: {name: orphan-rs, namespace: shop}
)";

engine::TriageItem PodItem(std::string container = "") {
  return Item("crashloop", "Pod", "shop", "web-1", std::move(container));
}

TEST(PodProbeTest, TheChosenContainerAndAFailingInitContainer) {
  const FixtureView view(kPod);
  EXPECT_EQ(ProbeFacts(view, PodItem("app"), "pod"),
            "cat.original=\"crashloop\"\n"
            "container=\"app\"\n"
            "container.ready=true\n"
            "container.restarts=2\n"
            "container.upFor=100\n"
            "exit.code=1\n"
            "exit.ranFor=\"1h0m3s\"\n"
            "exit.reason=\"Error\"\n"
            "init.exit=3\n"
            "init.failing=\"migrate\"\n"
            "init.restarts=1\n"
            "pod.exists=true\n"
            "pod.node=\"n1\"\n"
            "pod.phase=\"Running\"\n");
  // Without a name the first container that restarted or is not ready; by name a native sidecar.
  EXPECT_THAT(ProbeFacts(view, PodItem(), "pod"), HasSubstr("container=\"app\"\n"));
  EXPECT_THAT(ProbeFacts(view, PodItem("proxy"), "pod"),
              HasSubstr("container=\"proxy\"\ncontainer.ready=false\ncontainer.restarts=0\n"
                        "container.waiting=\"CrashLoopBackOff\"\n"
                        "container.waiting.message=\"proxy down\"\n"));
  // A last termination without a start and a finish has no run time.
  const std::string side = ProbeFacts(view, PodItem("side"), "pod");
  EXPECT_THAT(side, HasSubstr("exit.code=137\n"));
  EXPECT_THAT(side, Not(HasSubstr("exit.ranFor")));
  // A container the pod does not have.
  const std::string absent = ProbeFacts(view, PodItem("old"), "pod");
  EXPECT_THAT(absent, HasSubstr("container.absent=\"old\"\n"));
  EXPECT_THAT(absent, HasSubstr("pod.containers=\"app, side, proxy, migrate\"\n"));
  EXPECT_THAT(absent, Not(HasSubstr("container=")));
  EXPECT_EQ(ProbeFacts(FixtureView(), PodItem(), "pod"),
            "error: pod shop/web-1 no longer exists — it may already have been replaced");
}

TEST(PodProbeTest, WhatTheContainerAskedFor) {
  const FixtureView view(kPod);
  EXPECT_EQ(ProbeFacts(view, PodItem(), "spec", {{"container", std::string("app")}}),
            "spec.command=\"sh -c run; exit 0\"\n"
            "spec.fsGroup=2000\n"
            "spec.image=\"web:1\"\n"
            "spec.runAsNonRoot=false\n"
            "spec.runAsUser=1001\n"
            "spec.writableMounts=\"/data\\n/tmp\"\n");
  EXPECT_EQ(ProbeFacts(view, PodItem(), "spec", {{"container", std::string("side")}}),
            "spec.fsGroup=2000\n"
            "spec.image=\"side:2\"\n"
            "spec.liveness=\"initialDelay 0s, period 10s, timeout 0s, failureThreshold 0\"\n"
            "spec.memLimit=\"1536Mi\"\n"
            "spec.memLimitBytes=1610612736\n"
            "spec.runAsNonRoot=false\n"
            "spec.runAsUser=1000\n");
  // Without a "container" fact: the first app container; an init container by name.
  EXPECT_THAT(ProbeFacts(view, PodItem(), "spec"), HasSubstr("spec.image=\"web:1\"\n"));
  EXPECT_THAT(ProbeFacts(view, PodItem(), "spec", {{"container", std::string("migrate")}}),
              HasSubstr("spec.image=\"migrate\"\n"));
  EXPECT_EQ(ProbeFacts(view, PodItem(), "spec", {{"container", std::string("gone")}}),
            "error: container \"gone\" is not in the pod spec");
  EXPECT_EQ(ProbeFacts(FixtureView(), PodItem(), "spec"), "error: pod is gone");
}

TEST(PodProbeTest, LogsUsageAndOwner) {
  const FixtureView view(kPod);
  FixtureLogs logs;
  logs.Set("shop", "web-1", "migrate", true, "");
  logs.Set("shop", "web-1", "migrate", false, "still migrating\n");
  EXPECT_EQ(ProbeFacts(view, PodItem(), "logs",
                       {{"container", std::string("app")}, {"init.failing", std::string("migrate")}},
                       logs.Tailer()),
            "logs.from=\"current run\"\n"
            "logs.tail=\"still migrating\\n\"\n");
  logs.Set("shop", "web-1", "app", true, "same\n");
  logs.Set("shop", "web-1", "app", false, "same\n");
  EXPECT_EQ(ProbeFacts(view, PodItem(), "logs", {{"container", std::string("app")}}, logs.Tailer()),
            "logs.from=\"previous run\"\n"
            "logs.identical=true\n"
            "logs.tail=\"same\\n\"\n");
  EXPECT_EQ(ProbeFacts(view, PodItem(), "logs", {{"container", std::string("side")}}, logs.Tailer()),
            "error: the container produced no output before it died");
  EXPECT_EQ(ProbeFacts(view, PodItem(), "logs"), "error: no log source available");

  FixtureUsage usage;
  engine::ContainerUsage few;
  few.PeakMemBytes = 1234.9;
  few.MemSamples = 119;
  few.MemWindowSec = 4000;
  usage.Set("shop", "web-1", "app", few);
  EXPECT_EQ(ProbeFacts(view, PodItem(), "usage", {{"container", std::string("app")}}, nullptr,
                       usage.For()),
            "usage.peakMem=1234\n");
  EXPECT_EQ(ProbeFacts(view, PodItem(), "usage", {{"container", std::string("side")}}, nullptr,
                       usage.For()),
            "error: no samples for this container yet");
  EXPECT_EQ(ProbeFacts(view, PodItem(), "usage"), "error: no metrics for this cluster");

  // A ReplicaSet without a Deployment owner does not resolve.
  EXPECT_EQ(ProbeFacts(view, PodItem(), "owner"),
            "owner.unresolved=\"ReplicaSet/orphan-rs\"\n"
            "owner.unresolvedTotal=1\n");
}

TEST(PodProbeTest, EventsAndEvictionsAndTheirEdges) {
  // Reasons that differ only in case share one fact holding the newer message.
  const FixtureView events(R"(
kind: Event
metadata: {namespace: shop}
involvedObject: {kind: Pod, name: web-1, namespace: shop}
reason: BackOff
message: newer
lastTimestamp: "2026-03-01T11:00:00Z"
---
kind: Event
metadata: {namespace: shop}
involvedObject: {kind: Pod, name: web-1, namespace: shop}
reason: backoff
message: older
lastTimestamp: "2026-03-01T10:00:00Z"
)");
  EXPECT_EQ(ProbeFacts(events, PodItem(), "events"), "event.backoff=\"newer\"\n");
  EXPECT_EQ(ProbeFacts(FixtureView(), PodItem(), "events"), "");

  const FixtureView evicted(R"(
kind: Pod
metadata: {name: web-1, namespace: shop}
status: {message: "low on ephemeral-storage and memory"}
)");
  EXPECT_EQ(ProbeFacts(evicted, PodItem(), "eviction"),
            "eviction.kind=\"ephemeral\"\n"
            "eviction.message=\"low on ephemeral-storage and memory\"\n");
}

TEST(PodProbeTest, WarningsGroupedByReasonAndProbeKind) {
  auto unhealthy = [](std::string_view message, int count, std::string_view at) {
    return fmt::format(R"(---
kind: Event
metadata: {{namespace: shop}}
involvedObject: {{kind: Pod, name: web-1, namespace: shop}}
type: Warning
reason: Unhealthy
message: "{}"
count: {}
lastTimestamp: "{}"
)",
                       message, count, at);
  };
  // Equal counts: the kind whose newest event is newer leads; a count of 0 still adds 1.
  const FixtureView view(unhealthy("Liveness probe failed", 3, "2026-03-01T10:00:00Z") +
                         unhealthy("Readiness probe failed", 2, "2026-03-01T11:00:00Z") +
                         unhealthy("Readiness probe failed again", 0, "2026-03-01T09:00:00Z"));
  EXPECT_EQ(ProbeFacts(view, Item("warning-events", "Pod", "shop", "web-1"), "objevents"),
            "objevents.count=3\n"
            "objevents.message=\"Readiness probe failed\"\n"
            "objevents.probe=\"readiness\"\n"
            "objevents.probeMessage=\"Readiness probe failed\"\n"
            "objevents.probeOthers=\"liveness ×3\"\n"
            "objevents.probeRepeats=3\n"
            "objevents.reason=\"Unhealthy\"\n"
            "objevents.repeats=6\n"
            "objevents.source=\"\"\n");
}

}  // namespace
}  // namespace torvane::runbook
