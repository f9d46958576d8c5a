// The warning-event runbook (an object that keeps drawing Warning events no other runbook covers)
// and the readiness runbook (a container that runs but has never passed readiness).
#include <fmt/format.h>

#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {

void eventsOpen(Case& c) {
  const engine::TriageItem& item = c.Item;
  if (c.Int("objevents.count") != 0) {
    const std::string reason = c.Str("objevents.reason");
    const std::int64_t repeats = c.Int("objevents.repeats");
    c.Headline(fmt::format("{} ×{} on {} {} — repeated warnings with no dedicated runbook", reason,
                           repeats, item.Kind, item.Name));
    c.Find("warn",
           fmt::format("{}, reported {} time(s) by {}", reason, repeats,
                       orDefault(c.Str("objevents.source"), "the cluster")),
           "Nothing else in the cluster's state explains this one, so the event text is the "
           "evidence. A reason that repeats is a loop somebody has to break: the component named "
           "below keeps retrying and keeps failing the same way.",
           {evidenceLine(c.Str("objevents.message"))});
    if (const auto id = kindResource(item.Kind)) {
      c.Ref(std::string(*id), item.Kind, item.NS, item.Name, "the object the warnings are about");
    }
    c.Cmd({describeCmd(item.Kind, item.NS, item.Name), eventCmd(item.Kind, item.NS, item.Name)});
    c.Learn("events.opened", true);
    return;
  }
  if (c.Bool("objevents.unreadable")) {
    c.Headline("The warning events could not be read — this is not the same as their being gone");
    c.Find("info", "Events could not be listed",
           "The daemon's events cache is empty, and an empty cache means either that there is "
           "nothing to read or that we were never able to read it — an informer that has not "
           "finished its initial LIST, or no RBAC rule for events. It cannot tell those two apart, "
           "so it will not guess which one this is. Check by hand with the command below.",
           {"events could not be listed"});
  } else {
    c.Headline("The warnings have expired — nothing is being reported about this object now");
    c.Find("info", "No warning events remain",
           "Events live about an hour in the API server. The item that raised this was built from "
           "events that have since aged out, so there is nothing left to read: either it stopped, "
           "or it is slow enough that the record expired between one warning and the next.",
           {"warning events now: 0"});
  }
  c.Cmd({eventCmd(item.Kind, item.NS, item.Name)});
  c.Done();
}

void eventsProbeFail(Case& c) {
  std::string line = evidenceLine(c.Str("objevents.probeMessage"));
  const std::int64_t p = c.Int("objevents.probeRepeats");
  const std::int64_t r = c.Int("objevents.repeats");
  if (p > 0 && p < r) {
    line = fmt::format("{} ({} of the {} {} events)", line, p, r, c.Str("objevents.reason"));
  }
  if (const std::string others = c.Str("objevents.probeOthers"); !others.empty()) {
    c.Find("warn", "More than one probe kind is failing on this object",
           "A liveness and a readiness probe usually point at the same endpoint, so one hanging "
           "handler fails both — but they have different consequences and different fixes, and the "
           "verdict below is about the one that is failing most. Read this one too.",
           {"also failing: " + others});
  }
  const std::string kind = c.Str("objevents.probe");
  if (kind == "startup") {
    c.Headline("A startup probe is failing — the container is being killed before it finishes "
               "starting");
    c.Find("crit", "The start-up allowance is shorter than the app's real start-up",
           "failureThreshold × periodSeconds is the total time the container is given to come up, "
           "and it is not enough. The kubelet kills it at that point and the whole start-up begins "
           "again — which is why a slow-starting application in this state can never make progress.",
           {line});
    c.Fix({"Raise `startupProbe.failureThreshold` (times periodSeconds) past the slowest real "
           "start-up you have measured — a JVM or a large cache warm-up routinely needs minutes.",
           "Time the start-up honestly first: `kubectl logs` on the killed container shows how far "
           "it got before the probe gave up."});
  } else if (kind == "liveness") {
    c.Headline("A liveness probe is failing — the kubelet is restarting this container");
    c.Find("crit", "Liveness probe failures restart the container",
           "Once the failure threshold is reached the kubelet kills the container and starts it "
           "again, so a liveness probe that is merely too strict manufactures the outage it was "
           "meant to detect. Check the probe before the application: a timeoutSeconds the endpoint "
           "cannot meet under load, or an initialDelaySeconds shorter than the app's real start-up, "
           "both look exactly like this.",
           {line});
    c.Fix({"Compare the probe's timeoutSeconds against what the endpoint actually takes under load "
           "— a probe handler that does real work (a database ping, a dependency check) is the "
           "usual cause.",
           "If the container needs longer to boot than the probe allows, move that allowance into a "
           "`startupProbe`: the liveness probe then only starts once startup has succeeded.",
           "A liveness probe should answer 'is this process wedged', not 'is everything downstream "
           "healthy' — dependency checks belong in readiness, where failing costs traffic rather "
           "than a restart."});
  } else if (kind == "readiness") {
    c.Headline("A readiness probe is failing — this pod is out of its Service's endpoints");
    c.Find("warn", "Readiness failures remove the pod from every Service that selects it",
           "The container keeps running and is taken out of the load balancer, so the symptom is "
           "capacity quietly disappearing rather than a crash — and a rollout will stall on it, "
           "because a pod that never becomes Ready never counts as available.",
           {line});
    c.Fix({"Check whether the readiness endpoint depends on something downstream: a dependency "
           "outage then removes every replica at once, which is a much bigger failure than the one "
           "it was guarding against.",
           "If pods pass readiness eventually, the probe is racing start-up — raise "
           "initialDelaySeconds or add a startupProbe.",
           "The Service will heal itself as soon as one backend passes readiness; nothing needs "
           "restarting."});
  }
}

void eventsOthers(Case& c) {
  const std::vector<std::string> entries = splitList(c.Str("objevents.others"));
  const std::int64_t total = c.Int("objevents.othersTotal");
  const std::string text =
      moreNotShown(join(entries, ", "), total - static_cast<std::int64_t>(entries.size()));
  c.Find("info", fmt::format("{} other warning reason(s) on the same object", total),
         "These are being reported about the same object in the same window. Several unrelated "
         "reasons at once usually means one underlying cause with several symptoms, and the one you "
         "clicked may not be the informative one.",
         {text});
}

void probeNotReady(Case& c) {
  if (c.Bool("container.ready") || !c.Bool("pod.exists")) return;
  c.Headline("Readiness has never passed — this pod serves no traffic");
  const std::string name = orDefault(c.Str("container"), c.Item.Container);
  std::vector<std::string> evidence = {fmt::format(
      "container {} running {}, ready: false", name, secondsText(c.Int("container.upFor")))};
  if (const std::string message = c.Str("objevents.probeMessage"); !message.empty()) {
    evidence.push_back(evidenceLine(message));
  }
  c.Find("warn", "Every Service that selects this pod is routing around it",
         "The container runs, so nothing crashes and nothing restarts — the symptom is capacity "
         "that quietly never arrives. A rollout will also stall on it: a pod that never becomes "
         "Ready never counts as available.",
         std::move(evidence));
  c.Fix({"Read the probe's own error first: `kubectl -n " + c.Item.NS + " describe pod " +
             c.Item.Name + "` — the Unhealthy events quote the failing check.",
         "Check the readiness endpoint against the probe's port and path; a probe pointed at the "
         "wrong containerPort fails forever with a healthy app behind it.",
         "If it passes eventually but slowly, the probe is racing start-up — raise "
         "initialDelaySeconds or add a startupProbe."});
  c.Cmd({fmt::format("kubectl -n {} describe pod {}", c.Item.NS, c.Item.Name)});
}

}  // namespace torvane::runbook
