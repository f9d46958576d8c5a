// The node and service runbooks, with the node platform steps and the node recovery check.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/runbook/runbook.h"
#include "tests/src/engine/runbook/fixture.h"

namespace torvane::runbook {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

std::string Node(std::string_view conditions, bool cordoned = false) {
  return fmt::format("---\nkind: Node\nmetadata: {{name: n1}}\nspec: {{unschedulable: {}}}\n"
                     "status: {{conditions: {}}}\n",
                     cordoned ? "true" : "false", conditions);
}

std::string NodeEvent(std::string_view reason, std::string_view message) {
  return fmt::format(R"(---
kind: Event
metadata: {{namespace: default}}
involvedObject: {{kind: Node, name: n1}}
reason: {}
message: "{}"
)",
                     reason, message);
}

const engine::TriageItem kNodeItem = Item("node-notready", "Node", "", "n1");

TEST(NodeTest, AKubeletThatStoppedReporting) {
  const engine::Report r =
      Diagnose(FixtureView(Node("[{type: Ready, status: Unknown}]")), kNodeItem);
  EXPECT_EQ(Summary(r),
            "headline: Node stopped reporting — the kubelet hasn't posted status recently\n"
            "finding crit: Kubelet unreachable [status.conditions[Ready]: Unknown]\n"
            "cmd: kubectl describe node n1\n"
            "cmd: kubectl get pods --all-namespaces --field-selector spec.nodeName=n1\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n default get node n1 -w`\n"
            "trace probe node: read the node's conditions and schedulability\n"
            "trace probe nodeevents: read what the platform said about this node\n"
            "trace step recovered.node: Check the node is still unhealthy — nothing found\n"
            "trace step node.open: Read the node's conditions\n"
            "trace step node.silent: The kubelet stopped reporting\n"
            "trace step node.pressure: Resource pressure on the node — nothing found\n"
            "trace step node.draining: Check whether a drain is stuck on this node — nothing "
            "found\n"
            "trace step node.cnisg: Check whether pod networking can reconcile — nothing found\n");
}

TEST(NodeTest, WhatTheNodeSaysAboutItself) {
  struct Case {
    std::string name, yaml, headline;
    std::vector<std::pair<std::string, std::vector<std::string>>> findings;  // title, evidence
  };
  const std::vector<Case> cases = {
      {"NotReady with a message",
       Node("[{type: Ready, status: \"False\", reason: KubeletNotReady, message: \"PLEG is not "
            "healthy: 50% over\"}]"),
       "Kubelet reports NotReady: PLEG is not healthy: 50% over",
       {{"KubeletNotReady", {"PLEG is not healthy: 50% over"}}}},
      {"NotReady with a reason only", Node("[{type: Ready, status: \"False\", reason: Down}]"),
       "Kubelet reports NotReady: Down", {{"Down", {}}}},
      {"NotReady with nothing", Node("[{type: Ready, status: \"False\"}]"),
       "Kubelet reports NotReady, and gives no reason for it",
       {{"NotReady", {"status.conditions[Ready]: False, no reason or message"}}}},
      {"pressure on a Ready node",
       Node("[{type: Ready, status: \"True\"}, {type: MemoryPressure, status: \"True\"}, {type: "
            "DiskPressure, status: \"True\"}]"),
       "Node condition warning", {{"MemoryPressure", {}}, {"DiskPressure", {}}}},
      {"cordoned, no Ready condition", Node("[]", true), "Node condition warning",
       {{"Node is cordoned", {}}}},
      {"no conditions at all", Node("[]"),
       "This node reports no conditions at all — there is nothing to diagnose yet",
       {{"The node has posted no status", {"status.conditions: empty"}}}},
      {"a blocked drain and a security-group conflict",
       Node("[{type: Ready, status: \"True\"}]") +
           NodeEvent("FailedDraining", "Cannot evict pod as it would violate the pod's disruption "
                                       "budget.") +
           NodeEvent("FailedNetworkReconcile", "found 2 securityGroups tagged for the cluster"),
       "Pod networking can't reconcile — two security groups claim this cluster",
       {{"A drain is stuck waiting for pods to be evicted",
         {"Cannot evict pod as it would violate the pod's disruption budget."}},
        {"Two security groups both claim this cluster's tag",
         {"found 2 securityGroups tagged for the cluster"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::Report r = Diagnose(FixtureView(c.yaml), kNodeItem);
    EXPECT_EQ(r.Headline, c.headline);
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const engine::Finding& f : r.Findings) got.emplace_back(f.Title, f.Evidence);
    EXPECT_EQ(got, c.findings);
  }
  const engine::Report both = Diagnose(FixtureView(cases.back().yaml), kNodeItem);
  EXPECT_EQ(both.Steps.size(), 6u);
}

TEST(NodeTest, RecoveredOrGone) {
  engine::Report r = Diagnose(FixtureView(Node("[{type: Ready, status: \"True\"}]", true)), kNodeItem);
  EXPECT_EQ(Summary(r),
            "headline: This node is Ready — the condition that flagged it has cleared\n"
            "finding ok: Recovered: the kubelet is reporting healthy\n"
            "finding warn: Still cordoned, though\n"
            "fix: Uncordon it once you're satisfied: `kubectl uncordon n1`\n"
            "ref: nodes Node /n1 (the node, now Ready)\n"
            "trace probe node: read the node's conditions and schedulability\n"
            "trace probe nodeevents: read what the platform said about this node\n"
            "trace step recovered.node: Check the node is still unhealthy\n");

  // Ready, but a drain is stuck: not recovered.
  r = Diagnose(FixtureView(Node("[{type: Ready, status: \"True\"}]") +
                           NodeEvent("FailedDraining", "evict refused")),
               Item("node-pressure", "Node", "", "n1"));
  EXPECT_EQ(r.Headline, "This node's drain is blocked — something is refusing an eviction");

  r = Diagnose(FixtureView(), kNodeItem);
  EXPECT_EQ(r.Headline, "Node no longer exists — it was probably terminated");
  EXPECT_THAT(r.Commands, ::testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Services.

std::string Service(std::string_view selector, std::string_view ports = "[{port: 80, targetPort: http}]") {
  return fmt::format("---\nkind: Service\nmetadata: {{name: web, namespace: shop}}\nspec: "
                     "{{selector: {}, ports: {}}}\n",
                     selector, ports);
}

std::string Backend(std::string_view name, std::string_view phase, bool ready,
                    std::string_view waiting = "", std::string_view ports = "[{name: http, containerPort: 8080}]") {
  return fmt::format(R"(---
kind: Pod
metadata: {{name: {}, namespace: shop, labels: {{app: web, tier: front, extra: x}}}}
spec: {{containers: [{{name: app, ports: {}}}]}}
status:
  phase: {}
  conditions: [{{type: Ready, status: "{}"}}]
  containerStatuses: [{{name: app, state: {}}}]
)",
                     name, ports, phase, ready ? "True" : "False",
                     waiting.empty() ? std::string("{running: {}}")
                                     : fmt::format("{{waiting: {{reason: {}}}}}", waiting));
}

constexpr std::string_view kSelector = "{tier: front, app: web}";
const engine::TriageItem kServiceItem = Item("no-endpoints", "Service", "shop", "web");

TEST(ServiceTest, BackendsThatAreNotReady) {
  std::string yaml = Service(kSelector, "[{port: 80, targetPort: http}, {port: 9090, targetPort: metrics}]");
  for (const char* name : {"web-e", "web-c", "web-a", "web-d", "web-b"}) {
    yaml += Backend(name, "Running", false, "CrashLoopBackOff");
  }
  const engine::Report r = Diagnose(FixtureView(yaml), kServiceItem);
  EXPECT_EQ(Summary(r),
            "headline: 5 pod(s) match the selector but none is Ready — the backends are unhealthy\n"
            "finding warn: Backend web-a: CrashLoopBackOff\n"
            "finding warn: Backend web-b: CrashLoopBackOff\n"
            "finding warn: Backend web-c: CrashLoopBackOff\n"
            "finding info: 2 more backend(s) are also not Ready [not-Ready backends: 5 · shown: 3]\n"
            "finding warn: targetPort metrics not declared by the backend containers\n"
            "cmd: kubectl -n shop describe service web\n"
            "cmd: kubectl -n shop get endpointslices -l kubernetes.io/service-name=web\n"
            "cmd: kubectl -n shop get pods -l app=web,tier=front -o wide\n"
            "fix: Fix the unready backends (each has its own triage entry) — the service heals "
            "itself once a pod passes readiness.\n"
            "ref: services Service shop/web (the service with no backends)\n"
            "trace probe service: resolve the selector against the pods that actually exist\n"
            "trace step svc.open: Compare the selector against real pods\n"
            "trace step svc.unready: Backends exist but none is Ready\n"
            "trace step svc.targetport: Check the port the service aims at\n"
            "trace step svc.pods: List what the selector does match\n");
}

TEST(ServiceTest, WhyNothingMatches) {
  // Nothing at all matches.
  engine::Report r = Diagnose(FixtureView(Service(kSelector)), kServiceItem);
  EXPECT_EQ(r.Headline, "The selector matches no pods at all — label mismatch is the usual cause");
  EXPECT_EQ(FindingTitled(r, "Selector vs pod labels").Evidence,
            std::vector<std::string>{"selector: app=web,tier=front"});
  EXPECT_EQ(r.Steps[0], "List what the selector actually matches: `kubectl -n shop get pods -l "
                        "app=web,tier=front`");

  // The pod list has not synced: no verdict about the labels.
  FixtureView unsynced(Service(kSelector));
  unsynced.pods_known = false;
  r = Diagnose(unsynced, kServiceItem);
  EXPECT_EQ(r.Headline, "The pods could not be listed — nothing here says the selector is wrong");
  EXPECT_EQ(FindingTitled(r, "Pods could not be listed").Evidence,
            std::vector<std::string>{"selector: app=web,tier=front · pods could not be listed"});
  for (const engine::Finding& f : r.Findings) EXPECT_NE(f.Sev, "crit");

  // Only terminated pods match.
  r = Diagnose(FixtureView(Service(kSelector) + Backend("job-1", "Succeeded", false) +
                           Backend("job-2", "Failed", false)),
               kServiceItem);
  EXPECT_EQ(r.Headline,
            "Every pod matching this selector has terminated — nothing is running behind the "
            "service");
  EXPECT_EQ(FindingTitled(r, "2 matching pod(s), all Succeeded or Failed").Evidence,
            std::vector<std::string>{"selector: app=web,tier=front · terminated pods matching it: 2"});
}

TEST(ServiceTest, HealthySelectorlessAndGone) {
  engine::Report r = Diagnose(
      FixtureView(Service(kSelector, "[{port: 80, targetPort: 8080}, {port: 81, targetPort: "
                                     "admin}, {port: 82}]") +
                  Backend("web-a", "Running", true)),
      kServiceItem);
  EXPECT_EQ(r.Headline, "Endpoints look healthy now");
  std::vector<std::string> titles;
  for (const engine::Finding& f : r.Findings) titles.push_back(f.Title);
  EXPECT_THAT(titles, ElementsAre("targetPort admin not declared by the backend containers"));

  r = Diagnose(FixtureView(Service("{}")), kServiceItem);
  EXPECT_EQ(Summary(r),
            "headline: Service has no selector — endpoints must be managed manually\n"
            "finding info: Selectorless service\n"
            "cmd: kubectl -n shop describe service web\n"
            "cmd: kubectl -n shop get endpointslices -l kubernetes.io/service-name=web\n"
            "fix: Re-run triage from the current board — this incident may have resolved or "
            "moved.\n"
            "fix: If it recurs, watch it live: `kubectl -n shop get service web -w`\n"
            "ref: services Service shop/web (the service with no backends)\n"
            "trace probe service: resolve the selector against the pods that actually exist\n"
            "trace step svc.open: Compare the selector against real pods\n"
            "trace step svc.selectorless: It has no selector at all\n");

  r = Diagnose(FixtureView(), kServiceItem);
  EXPECT_EQ(r.Headline, "Service no longer exists");
}

TEST(ServiceTest, TargetPortsAreJudgedOnlyAgainstDeclaredPorts) {
  // Pods that declare no ports flag nothing.
  EXPECT_EQ(ProbeFacts(FixtureView(Service(kSelector, "[{port: 80, targetPort: metrics}]") +
                                   Backend("web-a", "Running", true, "", "[]")),
                       kServiceItem, "service"),
            "service.exists=true\n"
            "service.matched=1\n"
            "service.ready=1\n"
            "service.selector=\"app=web,tier=front\"\n");
  // Four undeclared ports, three listed.
  EXPECT_THAT(ProbeFacts(FixtureView(Service(kSelector, "[{targetPort: a}, {targetPort: 9}, "
                                                        "{targetPort: 8080}, {targetPort: b}, "
                                                        "{targetPort: c}]") +
                                     Backend("web-a", "Running", true)),
                         kServiceItem, "service"),
              ::testing::HasSubstr("service.badTargetPorts=\"a\\n9\\nb\"\n"
                                   "service.badTargetPortsTotal=4\n"));
}

}  // namespace
}  // namespace torvane::runbook
