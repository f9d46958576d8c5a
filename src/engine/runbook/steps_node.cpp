// The node and service runbooks.
#include <fmt/format.h>

#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

// ---------------------------------------------------------------------------------------------
// Nodes.

void nodeOpen(Case& c) {
  if (!c.Bool("node.exists")) {
    c.Headline("Node no longer exists — it was probably terminated");
    c.Done();
    return;
  }
  c.Cmd({"kubectl describe node " + c.Item.Name,
         "kubectl get pods --all-namespaces --field-selector spec.nodeName=" + c.Item.Name});
  c.Learn("node.opened", true);
}

void nodeSilent(Case& c) {
  c.Headline("Node stopped reporting — the kubelet hasn't posted status recently");
  c.Find("crit", "Kubelet unreachable",
         "Usually the machine is down, partitioned, or the kubelet crashed. Pods on it will be "
         "evicted after the eviction timeout.",
         {orDefault(c.Str("node.readyMessage"), "status.conditions[Ready]: Unknown")});
}

void nodeNotReady(Case& c) {
  const std::string reason = c.Str("node.readyReason");
  const std::string message = c.Str("node.readyMessage");
  if (!message.empty()) {
    c.Headline("Kubelet reports NotReady: " + message);
  } else if (!reason.empty()) {
    c.Headline("Kubelet reports NotReady: " + reason);
  } else {
    c.Headline("Kubelet reports NotReady, and gives no reason for it");
  }
  const std::string title = orDefault(reason, "NotReady");
  if (reason.empty() && message.empty()) {
    c.Find("crit", title,
           "The kubelet is running and says the node can't accept pods, but the condition carries "
           "neither a reason nor a message — which is what a kubelet posts while it is restarting. "
           "There is nothing here to diagnose from; describe the node and read its events.",
           {"status.conditions[Ready]: False, no reason or message"});
    return;
  }
  c.Find("crit", title,
         "The kubelet is running but says the node can't accept pods — its message names the "
         "failing subsystem (runtime, network, PLEG).",
         {message});
}

void nodePressure(Case& c) {
  if (c.Bool("node.memoryPressure")) {
    c.Find("warn", "MemoryPressure",
           "The kubelet is evicting pods to reclaim memory. Look for workloads without limits on "
           "this node.");
  }
  if (c.Bool("node.diskPressure")) {
    c.Find("warn", "DiskPressure",
           "Node filesystem or image storage almost full — clean images (`crictl rmi --prune`) or "
           "grow the disk.");
  }
  if (c.Bool("node.cordoned")) {
    c.Find("info", "Node is cordoned", "Unschedulable=true — new pods won't land here until uncordoned.");
  }
  if (!c.report().Headline.empty()) return;
  if (!c.report().Findings.empty()) {
    c.Headline("Node condition warning");
    return;
  }
  // A node whose Ready condition is "True" has posted status; it reaches this step only when a
  // stuck drain or a networking conflict kept its recovery check silent, and the steps after this
  // one speak about those.
  if (c.Has("node.ready")) return;
  c.Headline("This node reports no conditions at all — there is nothing to diagnose yet");
  c.Find("info", "The node has posted no status",
         "A Node object exists but carries no Ready condition, so the kubelet has not reported since "
         "it registered — or the status could not be read. This is a limit of what we can see, not "
         "a finding about the node.",
         {"status.conditions: empty"});
}

// ---------------------------------------------------------------------------------------------
// Services.

void svcOpen(Case& c) {
  if (!c.Bool("service.exists")) {
    c.Headline("Service no longer exists");
    c.Done();
    return;
  }
  c.Ref("services", "Service", c.Item.NS, c.Item.Name, "the service with no backends");
  c.Cmd({fmt::format("kubectl -n {} describe service {}", c.Item.NS, c.Item.Name),
         fmt::format("kubectl -n {} get endpointslices -l kubernetes.io/service-name={}", c.Item.NS,
                     c.Item.Name)});
  c.Learn("svc.opened", true);
}

void svcSelectorless(Case& c) {
  c.Headline("Service has no selector — endpoints must be managed manually");
  c.Find("info", "Selectorless service",
         "Kubernetes only creates endpoints for selector services. This one needs an EndpointSlice "
         "managed by something else.");
  c.Done();
}

void svcNoMatch(Case& c) {
  const std::string selector = c.Str("service.selector");
  if (c.Bool("service.podsUnreadable")) {
    c.Headline("The pods could not be listed — nothing here says the selector is wrong");
    c.Find("info", "Pods could not be listed",
           "The daemon's pod cache is empty, and an empty cache means either that this namespace has "
           "no pods or that we were never able to read them — an informer that has not finished its "
           "initial LIST, or no RBAC rule for pods. Since the selector is resolved against that "
           "list, there is no basis here for a verdict about the labels either way. Check by hand "
           "with the command below.",
           {"selector: " + selector + " · pods could not be listed"});
    c.Fix({fmt::format("Resolve the selector by hand: `kubectl -n {} get pods -l {}`", c.Item.NS,
                       selector)});
    return;
  }
  const std::int64_t terminal = c.Int("service.terminal");
  if (terminal < 1) {
    c.Headline("The selector matches no pods at all — label mismatch is the usual cause");
    c.Find("crit", "Selector vs pod labels",
           "No pod in this namespace carries all the selector labels. Compare against the "
           "workload's template labels — one changed label (or a typo) severs the service.",
           {"selector: " + selector});
    c.Fix({fmt::format("List what the selector actually matches: `kubectl -n {} get pods -l {}`",
                       c.Item.NS, selector),
           "Open the Service's YAML (link below) and align `spec.selector` with the workload's pod "
           "labels — or fix the workload's labels."});
    return;
  }
  c.Headline("Every pod matching this selector has terminated — nothing is running behind the service");
  c.Find("crit", fmt::format("{} matching pod(s), all Succeeded or Failed", terminal),
         "Pods that have terminated stay in the API server until pod garbage collection removes "
         "them, and Kubernetes never routes traffic to one — so the selector is doing its job and "
         "there is simply no live replica left. An eviction, a node that went away, or a workload "
         "scaled to zero all look like this.",
         {fmt::format("selector: {} · terminated pods matching it: {}", selector, terminal)});
  c.Fix({fmt::format("Look at why they ended rather than at the labels: `kubectl -n {} get pods -l {}`",
                     c.Item.NS, selector),
         "Check the workload behind them — a Deployment at zero available replicas, a StatefulSet "
         "whose node is gone, or a Job that has finished all name the same symptom."});
}

void svcUnready(Case& c) {
  c.Headline(fmt::format(
      "{} pod(s) match the selector but none is Ready — the backends are unhealthy",
      c.Int("service.matched")));
  const std::vector<std::string> lines = splitList(c.Str("service.backends"));
  for (const std::string& line : lines) {
    const auto [pod, state] = cutPair(line);
    c.Find("warn", "Backend " + pod + ": " + state,
           "Fix the pod (readiness probe failing, crash, or still starting) and the service heals "
           "itself.");
  }
  findRemainder(c, c.Int("service.backendsTotal"), static_cast<std::int64_t>(lines.size()),
                "{} more backend(s) are also not Ready",
                "Only the first few are listed, in name order. They usually fail the same way — fix "
                "one and the rest follow — but if the named ones look healthy, the others are where "
                "to look.",
                "not-Ready backends");
  c.Fix({"Fix the unready backends (each has its own triage entry) — the service heals itself once "
         "a pod passes readiness."});
}

void svcTargetPort(Case& c) {
  const std::vector<std::string> lines = splitList(c.Str("service.badTargetPorts"));
  for (const std::string& port : lines) {
    c.Find("warn", fmt::format("targetPort {} not declared by the backend containers", port),
           "Traffic still flows if the process listens there, but an undeclared port often means "
           "the service points at the wrong port entirely.");
  }
  findRemainder(c, c.Int("service.badTargetPortsTotal"), static_cast<std::int64_t>(lines.size()),
                "{} more targetPort(s) are undeclared too",
                "Only the first few are listed, in the order the Service declares its ports. A "
                "whole spec of undeclared ports usually means the service points at the wrong "
                "workload, not at the wrong port.",
                "undeclared targetPorts");
}

void svcPods(Case& c) {
  c.Cmd({fmt::format("kubectl -n {} get pods -l {} -o wide", c.Item.NS, c.Str("service.selector"))});
}

void svcHealthy(Case& c) { c.Headline("Endpoints look healthy now"); }

}  // namespace torvane::runbook
