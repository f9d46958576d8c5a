// The scheduling probes (scheduler verdict, mounted claims, a claim's binding chain, eviction
// record, what holds a deletion), the platform probes (autoscaler refusals, registries failing
// cluster-wide, mount failures, node events) and the warning events about any object.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"
#include "src/engine/pods.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"

namespace torvane::runbook {
namespace {

std::optional<k8s::PersistentVolumeClaim> FindClaim(const engine::View& view, std::string_view ns,
                                                    std::string_view name) {
  for (k8s::PersistentVolumeClaim& pvc : view.PVCs()) {
    if (pvc.Namespace() == ns && pvc.Name() == name) return std::move(pvc);
  }
  return std::nullopt;
}

base::SysTime CreatedAt(const k8s::TypedObject& obj) {
  auto t = base::ParseRFC3339(obj.CreationTimestamp());
  return t ? *t : base::SysTime{};
}

// Appends a cut list: the first three entries joined by sep, and key + "Total" with the count; both
// only when the list is not empty.
void CutList(std::vector<Fact>& facts, const std::string& key, const std::vector<std::string>& list,
             std::string_view sep) {
  if (list.empty()) return;
  facts.push_back(StrFact(key, joinFirst(list, 3, sep)));
  facts.push_back(IntFact(key + "Total", static_cast<std::int64_t>(list.size())));
}

}  // namespace

ProbeResult probeSched(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  std::vector<Fact> facts = {
      IntFact("sched.nodeCount", static_cast<std::int64_t>(c.V.Nodes().size()))};
  for (k8s::Value cond : pod->Conditions().Items()) {
    if (cond[k8s::keys::type].String() == "PodScheduled" &&
        cond[k8s::keys::status].String() != "True") {
      facts.push_back(StrFact("sched.message", std::string(cond[k8s::keys::message].String())));
    }
  }
  return facts;
}

ProbeResult probeVolumes(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  std::set<std::string, std::less<>> pending;
  for (const k8s::PersistentVolumeClaim& pvc : c.V.PVCs()) {
    if (pvc.Namespace() == pod->Namespace() && pvc.Status()[k8s::keys::phase].String() == "Pending") {
      pending.emplace(pvc.Name());
    }
  }
  std::vector<std::string> listed;
  for (k8s::Value v : pod->Spec().Raw()["volumes"].Items()) {
    const k8s::Value claim = v["persistentVolumeClaim"]["claimName"];
    if (claim && pending.count(claim.String()) != 0) listed.emplace_back(claim.String());
  }
  std::vector<Fact> facts;
  CutList(facts, "volumes.pendingClaims", listed, "\n");
  return facts;
}

ProbeResult probePVC(const Case& c) {
  const auto claim = FindClaim(c.V, c.Item.NS, c.Item.Name);
  if (!claim) {
    return base::Fail(fmt::format("claim {}/{} no longer exists", c.Item.NS, c.Item.Name));
  }
  std::vector<Fact> facts = {
      BoolFact("pvc.exists", true),
      StrFact("pvc.phase", std::string(claim->Status()[k8s::keys::phase].String())),
      StrFact("pvc.volume", std::string(claim->Spec()["volumeName"].String())),
  };
  const auto failure = newestEventAbout(c.V, "PersistentVolumeClaim", c.Item.NS, c.Item.Name,
                                        reasonIs("ProvisioningFailed"));
  const std::string provision_err = failure ? std::string(failure->Message()) : "";

  std::map<std::string, k8s::StorageClass, std::less<>> classes;
  std::optional<k8s::StorageClass> default_class;
  std::vector<k8s::StorageClass> all_classes = c.V.StorageClasses();
  for (k8s::StorageClass& sc : all_classes) {
    if (sc.Annotation("storageclass.kubernetes.io/is-default-class") == "true") default_class = sc;
    classes.insert_or_assign(std::string(sc.Name()), std::move(sc));
  }
  std::vector<std::string> names;
  for (const auto& [name, sc] : classes) names.push_back(name);
  // The count is the view's; the names (each once) are in ascending order.
  facts.push_back(IntFact("pvc.availableTotal", static_cast<std::int64_t>(all_classes.size())));
  facts.push_back(StrFact("pvc.available", joinFirst(names, 3, "\n")));

  const bool known = storageClassesKnown(c.V);
  const std::string want(claim->Spec()["storageClassName"].String());
  std::optional<k8s::StorageClass> cls;
  if (!want.empty()) {
    auto it = classes.find(want);
    if (it == classes.end()) {
      facts.push_back(BoolFact(known ? "pvc.classMissing" : "pvc.classesUnreadable", true));
      facts.push_back(StrFact("pvc.wantClass", want));
      return facts;
    }
    cls = it->second;
  } else if (!default_class) {
    facts.push_back(BoolFact(known ? "pvc.noDefault" : "pvc.classesUnreadable", true));
    return facts;
  } else {
    cls = default_class;
  }
  if (!provision_err.empty() && lower(provision_err).find("not found") == std::string::npos) {
    facts.push_back(StrFact("pvc.provisionErr", provision_err));
    return facts;
  }
  const std::vector<k8s::Pod> consumers = pvcConsumers(c.V, c.Item.NS, c.Item.Name);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(base::SatDiff(c.Now(), CreatedAt(*claim)));
  facts.push_back(StrFact("pvc.class", std::string(cls->Name())));
  facts.push_back(StrFact("pvc.provisioner", std::string(cls->Root()["provisioner"].String())));
  facts.push_back(IntFact("pvc.consumers", static_cast<std::int64_t>(consumers.size())));
  facts.push_back(StrFact("pvc.age", agoRound(age)));
  facts.push_back(
      BoolFact("pvc.wffc", cls->Root()["volumeBindingMode"].String() == "WaitForFirstConsumer"));
  if (!consumers.empty()) {
    facts.push_back(StrFact("pvc.firstConsumer", std::string(consumers.front().Name())));
  } else if (age > std::chrono::minutes(30)) {
    facts.push_back(BoolFact("pvc.forgotten", true));
  }
  return facts;
}

ProbeResult probeEviction(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  const std::string message(pod->Status()[k8s::keys::message].String());
  std::vector<Fact> facts = {StrFact("eviction.message", message)};
  const std::string m = lower(message);
  if (m.find("ephemeral") != std::string::npos) {
    facts.push_back(StrFact("eviction.kind", "ephemeral"));
  } else if (m.find("memory") != std::string::npos) {
    facts.push_back(StrFact("eviction.kind", "memory"));
    bool best_effort = true;
    for (const k8s::Container& container : allContainers(*pod)) {
      const engine::CPUMem req = engine::quantities(container.Requests());
      const engine::CPUMem lim = engine::quantities(container.Limits());
      if (req.CPUMilli != 0 || req.MemBytes != 0 || lim.CPUMilli != 0 || lim.MemBytes != 0) {
        best_effort = false;
      }
    }
    facts.push_back(BoolFact("eviction.bestEffort", best_effort));
  }
  return facts;
}

ProbeResult probeTermination(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  std::vector<Fact> facts = {IntFact(
      "termination.grace", pod->Spec().Raw()["terminationGracePeriodSeconds"].GetInt().value_or(30))};
  std::vector<std::string> finalizers;
  for (k8s::Value f : pod->Metadata()["finalizers"].Items()) finalizers.emplace_back(f.String());
  if (!finalizers.empty()) {
    facts.push_back(StrFact("termination.finalizers", joinFirst(finalizers, 3, ", ")));
    facts.push_back(
        IntFact("termination.finalizersTotal", static_cast<std::int64_t>(finalizers.size())));
  }
  const std::string_view node_name = pod->NodeName();
  if (node_name.empty()) return facts;
  std::optional<k8s::Node> node;
  for (k8s::Node& n : c.V.Nodes()) {
    if (n.Name() == node_name) {
      node = std::move(n);
      break;
    }
  }
  if (node) {
    std::string ready = "Unknown";
    for (k8s::Value cond : node->Conditions().Items()) {
      if (cond[k8s::keys::type].String() == "Ready") ready = cond[k8s::keys::status].String();
    }
    if (ready != "True") facts.push_back(BoolFact("termination.nodeGone", true));
  } else if (nodesKnown(c.V)) {
    facts.push_back(BoolFact("termination.nodeGone", true));
    facts.push_back(BoolFact("termination.nodeMissing", true));
  } else {
    facts.push_back(BoolFact("termination.nodesUnreadable", true));
  }
  return facts;
}

ProbeResult probeAutoscaler(const Case& c) {
  const auto event = newestEventAbout(c.V, "Pod", c.Item.NS, c.Item.Name, [](const k8s::Event& e) {
    if (e.Reason() != "FailedScheduling") return false;
    const std::string source = eventSource(e);
    return !source.empty() && source != "default-scheduler";
  });
  if (!event) return std::vector<Fact>{};
  return std::vector<Fact>{StrFact("scale.rejection", std::string(event->Message()))};
}

ProbeResult probePullScope(const Case& c) {
  std::set<std::string> registries;
  for (const k8s::Pod& pod : c.V.Pods()) {
    for (const k8s::ContainerStatus& s : engine::RunningContainerStatuses(pod)) {
      const k8s::Value waiting = s.Waiting();
      if (!waiting || waiting.IsNull()) continue;
      const std::string_view reason = s.WaitingReason();
      if (reason != "ImagePullBackOff" && reason != "ErrImagePull") continue;
      if (std::string registry = registryOf(s.Image()); !registry.empty()) {
        registries.insert(std::move(registry));
      }
    }
  }
  const std::vector<std::string> list(registries.begin(), registries.end());
  return std::vector<Fact>{IntFact("pullscope.listTotal", static_cast<std::int64_t>(list.size())),
                           StrFact("pullscope.list", joinFirst(list, 3, ", "))};
}

ProbeResult probeMount(const Case& c) {
  const auto event =
      newestEventAbout(c.V, "Pod", c.Item.NS, c.Item.Name, reasonIs("FailedMount"));
  std::vector<Fact> facts;
  if (!event) return facts;
  const std::string message(event->Message());
  facts.push_back(StrFact("mount.message", message));
  if (message.find("not registered") != std::string::npos) {
    facts.push_back(BoolFact("mount.notRegistered", true));
  }
  return facts;
}

ProbeResult probeNodeEvents(const Case& c) {
  std::vector<Fact> facts;
  if (const auto drain = newestEventAbout(c.V, "Node", "", c.Item.Name, reasonIs("FailedDraining"))) {
    facts.push_back(StrFact("nodeevents.drainBlocked", std::string(drain->Message())));
  }
  const auto cni = newestEventAbout(c.V, "Node", "", c.Item.Name, [](const k8s::Event& e) {
    return e.Reason() == "FailedNetworkReconcile" &&
           e.Message().find("securityGroup") != std::string_view::npos;
  });
  if (cni) facts.push_back(StrFact("nodeevents.cniConflict", std::string(cni->Message())));
  return facts;
}

ProbeResult probeObjEvents(const Case& c) {
  std::vector<k8s::Event> warnings;
  for (k8s::Event& e : eventsFor(c.V, c.Item.Kind, c.Item.NS, c.Item.Name)) {
    if (e.Type() == "Warning") warnings.push_back(std::move(e));
  }
  std::vector<Fact> facts;
  if (warnings.empty()) {
    facts.push_back(IntFact("objevents.count", 0));
    if (!eventsKnown(c.V)) facts.push_back(BoolFact("objevents.unreadable", true));
    return facts;
  }
  // Adds an event to a group: its count (at least 1), and the newest event.
  auto add = [](group& g, bool fresh, const k8s::Event& e) {
    g.repeats += engine::EventCount(e);
    if (fresh || newerEvent(e, g.newest)) g.newest = e;
  };
  std::map<std::string, group> groups;
  for (const k8s::Event& e : warnings) {
    auto [it, fresh] = groups.try_emplace(std::string(e.Reason()));
    add(it->second, fresh, e);
  }
  std::vector<std::string> reasons;
  for (const auto& [reason, g] : groups) reasons.push_back(reason);
  const std::string lead =
      leadReason(reasons, c.Item.Title, [&](const std::string& r) -> const group& {
        return groups.at(r);
      });
  const group& lead_group = groups.at(lead);
  facts.push_back(IntFact("objevents.count", static_cast<std::int64_t>(warnings.size())));
  facts.push_back(StrFact("objevents.reason", lead));
  facts.push_back(IntFact("objevents.repeats", lead_group.repeats));
  facts.push_back(StrFact("objevents.message", collapseSpace(lead_group.newest.Message())));
  facts.push_back(StrFact("objevents.source", eventSource(lead_group.newest)));
  std::vector<std::string> others;
  for (const std::string& r : reasons) {
    if (r != lead) others.push_back(r);
  }
  if (!others.empty()) {
    facts.push_back(StrFact("objevents.others", joinFirst(others, 3, "\n")));
    facts.push_back(IntFact("objevents.othersTotal", static_cast<std::int64_t>(others.size())));
  }

  std::map<std::string, group> kinds;  // by probe kind, ascending
  for (const k8s::Event& e : warnings) {
    if (e.Reason() != lead) continue;
    const std::string kind = probeKind(e.Reason(), e.Message());
    if (kind.empty()) continue;
    auto [it, fresh] = kinds.try_emplace(kind);
    add(it->second, fresh, e);
  }
  if (kinds.empty()) return facts;
  auto best = kinds.begin();
  for (auto it = kinds.begin(); it != kinds.end(); ++it) {
    if (it->second.repeats > best->second.repeats ||
        (it->second.repeats == best->second.repeats &&
         newerEvent(it->second.newest, best->second.newest))) {
      best = it;
    }
  }
  facts.push_back(StrFact("objevents.probe", best->first));
  facts.push_back(IntFact("objevents.probeRepeats", best->second.repeats));
  facts.push_back(StrFact("objevents.probeMessage", collapseSpace(best->second.newest.Message())));
  if (kinds.size() > 1) {
    std::vector<std::string> rest;
    for (const auto& [kind, g] : kinds) {
      if (kind != best->first) rest.push_back(fmt::format("{} ×{}", kind, g.repeats));
    }
    facts.push_back(StrFact("objevents.probeOthers", join(rest, ", ")));
  }
  return facts;
}

}  // namespace torvane::runbook
