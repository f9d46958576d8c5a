// The pod probes: the pod's status, the chosen container's spec, its events, log tail, memory peak
// and owner, and the ConfigMaps and Secrets it references.
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"
#include "lib/k8s/quantity.h"
#include "src/engine/pods.h"
#include "src/engine/runbook/helpers.h"
#include "src/engine/runbook/steps.h"
#include "src/engine/settle.h"

namespace torvane::runbook {
namespace {

constexpr std::int64_t kLogTailLines = 60;

bool Present(k8s::Value v) { return v && !v.IsNull(); }

// finish - start of a termination, rounded to whole seconds; nullopt without both times.
std::optional<std::int64_t> RanFor(k8s::Value terminated) {
  const std::string_view start = terminated["startedAt"].String();
  const std::string_view finish = terminated["finishedAt"].String();
  if (start.empty() || finish.empty()) return std::nullopt;
  auto s = base::ParseRFC3339(start);
  auto f = base::ParseRFC3339(finish);
  if (!s || !f) return std::nullopt;
  const std::int64_t ns = base::SatDiff(*f, *s).count();
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Half a second rounds away from zero.
  const std::int64_t rounded = ns >= 0 ? base::SatAdd(ns, kSecond / 2) / kSecond
                                       : -(base::SatAdd(base::SatSub(0, ns), kSecond / 2) / kSecond);
  return rounded;
}

// The failing init container of step 6 of the pod probe: the first ordinary init container (not a
// native sidecar) that waits in CrashLoopBackOff, exited non-zero, or restarted after a non-zero
// exit.
void InitFailing(const k8s::Pod& pod, std::vector<Fact>& facts) {
  std::set<std::string_view> sidecars;
  for (const k8s::Container& c : pod.Spec().InitContainers()) {
    if (engine::IsNativeSidecar(c)) sidecars.insert(c.Name());
  }
  for (const k8s::ContainerStatus& s : pod.InitContainerStatuses()) {
    if (sidecars.count(s.Name()) != 0) continue;
    const k8s::Value term = s.Terminated();
    const k8s::Value last = s.LastState()[k8s::keys::terminated];
    const bool crash_loop = Present(s.Waiting()) && s.WaitingReason() == "CrashLoopBackOff";
    const bool failed_now = Present(term) && term["exitCode"].Int() != 0;
    const bool failed_before =
        Present(last) && last["exitCode"].Int() != 0 && s.RestartCount() > 0;
    if (!crash_loop && !failed_now && !failed_before) continue;
    std::int64_t code = -1;
    if (Present(term)) {
      code = term["exitCode"].Int();
    } else if (Present(last)) {
      code = last["exitCode"].Int();
    }
    facts.push_back(StrFact("init.failing", std::string(s.Name())));
    facts.push_back(IntFact("init.restarts", s.RestartCount()));
    facts.push_back(IntFact("init.exit", code));
    return;
  }
}

}  // namespace

ProbeResult probePod(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) {
    return base::Fail(fmt::format("pod {}/{} no longer exists — it may already have been replaced",
                                  c.Item.NS, c.Item.Name));
  }
  std::vector<Fact> facts = {
      BoolFact("pod.exists", true),
      StrFact("cat.original", c.Item.Cat),
      StrFact("pod.phase", std::string(pod->Phase())),
      StrFact("pod.node", std::string(pod->NodeName())),
  };
  const auto status = pickContainerStatus(*pod, c.Item.Container);
  if (!status && !c.Item.Container.empty()) {
    facts.push_back(StrFact("container.absent", c.Item.Container));
    facts.push_back(StrFact("pod.containers", join(containerNames(*pod), ", ")));
  }
  if (status) {
    facts.push_back(StrFact("container", std::string(status->Name())));
    facts.push_back(IntFact("container.restarts", status->RestartCount()));
    facts.push_back(BoolFact("container.ready", status->Ready()));
    if (const auto up = engine::RunningFor(*status, c.Now())) {
      facts.push_back(IntFact("container.upFor", up->count()));
    }
    if (Present(status->Waiting())) {
      facts.push_back(StrFact("container.waiting", std::string(status->WaitingReason())));
      facts.push_back(StrFact("container.waiting.message",
                              std::string(status->Waiting()[k8s::keys::message].String())));
    }
    const k8s::Value last = status->LastState()[k8s::keys::terminated];
    if (Present(last)) {
      facts.push_back(IntFact("exit.code", last["exitCode"].Int()));
      facts.push_back(StrFact("exit.reason", std::string(last[k8s::keys::reason].String())));
      if (const auto ran = RanFor(last)) facts.push_back(StrFact("exit.ranFor", secondsText(*ran)));
    }
  }
  InitFailing(*pod, facts);
  return facts;
}

ProbeResult probeSpec(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  const std::string name = c.Str("container");
  const auto container = specContainer(*pod, name);
  if (!container) {
    return base::Fail(fmt::format("container {} is not in the pod spec", base::Quote(name)));
  }
  const k8s::Value raw = container->Raw();
  std::vector<Fact> facts = {StrFact("spec.image", std::string(container->Image()))};

  std::vector<std::string> words;
  for (k8s::Value w : raw["command"].Items()) words.emplace_back(w.String());
  for (k8s::Value w : raw["args"].Items()) words.emplace_back(w.String());
  const std::string command = trim(join(words, " "));
  if (!command.empty()) {
    facts.push_back(StrFact("spec.command", command));
    if (const auto code = scriptedExitCode(command); code && *code != 0) {
      facts.push_back(IntFact("spec.scriptedExit", *code));
    }
  }

  if (const k8s::Value mem = container->Limits()["memory"]) {
    if (auto q = k8s::Quantity::FromValue(mem); q && !q->IsZero()) {
      facts.push_back(StrFact("spec.memLimit", q->String()));
      facts.push_back(IntFact("spec.memLimitBytes", q->Value()));
    }
  }

  if (const k8s::Value probe = raw["livenessProbe"]; Present(probe)) {
    facts.push_back(StrFact(
        "spec.liveness",
        fmt::format("initialDelay {}s, period {}s, timeout {}s, failureThreshold {}",
                    probe["initialDelaySeconds"].Int(), probe["periodSeconds"].Int(),
                    probe["timeoutSeconds"].Int(), probe["failureThreshold"].Int())));
  }

  std::vector<std::string> writable;
  for (k8s::Value m : raw["volumeMounts"].Items()) {
    if (!m["readOnly"].Bool()) writable.emplace_back(m["mountPath"].String());
  }
  if (!writable.empty()) facts.push_back(StrFact("spec.writableMounts", join(writable, "\n")));

  const k8s::Value pod_sc = pod->Spec().Raw()["securityContext"];
  const k8s::Value sc = raw["securityContext"];
  if (const auto fs_group = pod_sc["fsGroup"].GetInt()) {
    facts.push_back(IntFact("spec.fsGroup", *fs_group));
  }
  if (auto user = sc["runAsUser"].GetInt()) {
    facts.push_back(IntFact("spec.runAsUser", *user));
  } else if (auto pod_user = pod_sc["runAsUser"].GetInt()) {
    facts.push_back(IntFact("spec.runAsUser", *pod_user));
  }
  bool non_root = false;
  if (auto v = sc["runAsNonRoot"].GetBool()) {
    non_root = *v;
  } else if (auto pv = pod_sc["runAsNonRoot"].GetBool()) {
    non_root = *pv;
  }
  facts.push_back(BoolFact("spec.runAsNonRoot", non_root));
  return facts;
}

ProbeResult probeEvents(const Case& c) {
  std::vector<std::pair<std::string, k8s::Event>> newest;  // by lower-cased reason, first seen first
  for (k8s::Event& e : eventsFor(c.V, "Pod", c.Item.NS, c.Item.Name)) {
    const std::string key = lower(e.Reason());
    auto it = std::find_if(newest.begin(), newest.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it == newest.end()) {
      newest.emplace_back(key, std::move(e));
    } else if (newerEvent(e, it->second)) {
      it->second = std::move(e);
    }
  }
  std::vector<Fact> facts;
  for (const auto& [reason, event] : newest) {
    facts.push_back(StrFact("event." + reason, std::string(event.Message())));
  }
  return facts;
}

ProbeResult probeLogs(const Case& c) {
  if (!c.Logs) return base::Fail("no log source available");
  std::string container = c.Str("init.failing");
  if (container.empty()) container = c.Str("container");
  const std::string previous = c.Logs(c.Item.NS, c.Item.Name, container, true, kLogTailLines);
  const std::string current = c.Logs(c.Item.NS, c.Item.Name, container, false, kLogTailLines);
  const bool use_previous = !trim(previous).empty();
  const std::string& text = use_previous ? previous : current;
  if (trim(text).empty()) return base::Fail("the container produced no output before it died");
  std::vector<Fact> facts = {
      StrFact("logs.tail", text),
      StrFact("logs.from", use_previous ? "previous run" : "current run"),
  };
  if (!previous.empty() && previous == current) facts.push_back(BoolFact("logs.identical", true));
  return facts;
}

ProbeResult probeUsage(const Case& c) {
  if (!c.Usage) return base::Fail("no metrics for this cluster");
  const auto usage = c.Usage(c.Item.NS, c.Item.Name, c.Str("container"));
  if (!usage) return base::Fail("no samples for this container yet");
  std::vector<Fact> facts = {IntFact("usage.peakMem", base::SatInt64(usage->PeakMemBytes))};
  if (usage->TrustworthyMem()) facts.push_back(BoolFact("usage.trustworthy", true));
  return facts;
}

ProbeResult probeOwner(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  if (const auto owner = podOwnerRef(c.V, *pod)) {
    return std::vector<Fact>{StrFact("owner.kind", owner->Kind), StrFact("owner.label", owner->Label),
                             StrFact("owner.name", owner->Name)};
  }
  const std::vector<k8s::OwnerReferenceView> refs = pod->OwnerReferences();
  if (refs.empty()) return std::vector<Fact>{BoolFact("owner.bare", true)};
  std::vector<std::string> names;
  for (const k8s::OwnerReferenceView& o : refs) {
    names.push_back(std::string(o.Kind()) + "/" + std::string(o.Name()));
  }
  return std::vector<Fact>{StrFact("owner.unresolved", joinFirst(names, 3, ", ")),
                           IntFact("owner.unresolvedTotal", static_cast<std::int64_t>(refs.size()))};
}

ProbeResult probeConfig(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  std::set<std::string> existing;
  for (const k8s::ConfigMap& cm : c.V.ConfigMaps()) {
    if (cm.Namespace() == pod->Namespace()) existing.insert("configmap/" + std::string(cm.Name()));
  }
  for (const k8s::Secret& s : c.V.Secrets()) {
    if (s.Namespace() == pod->Namespace()) existing.insert("secret/" + std::string(s.Name()));
  }
  const bool cm_known = configMapsKnown(c.V);
  const bool secret_known = secretsKnown(c.V);
  std::set<std::string> seen;
  std::vector<std::string> missing;
  bool unreadable = false;
  for (const std::string& ref : referencedConfig(*pod)) {
    if (existing.count(ref) != 0 || !seen.insert(ref).second) continue;
    const bool is_cm = ref.starts_with("configmap/");
    const std::string name = ref.substr(ref.find('/') + 1);
    if (!(is_cm ? cm_known : secret_known)) {
      unreadable = true;
      continue;
    }
    missing.push_back(fmt::format("{} {}", is_cm ? "ConfigMap" : "Secret", base::Quote(name)));
  }
  std::vector<Fact> facts;
  if (!missing.empty()) {
    facts.push_back(StrFact("config.missing", joinFirst(missing, 3, ", ")));
    facts.push_back(IntFact("config.missingTotal", static_cast<std::int64_t>(missing.size())));
  }
  if (unreadable) facts.push_back(StrFact("config.unreadable", unreadableKinds(c.V)));
  return facts;
}

ProbeResult probePull(const Case& c) {
  std::optional<k8s::Event> fallback, classified;
  for (k8s::Event& e : eventsFor(c.V, "Pod", c.Item.NS, c.Item.Name)) {
    const std::string_view msg = e.Message();
    if (msg.empty()) continue;
    const std::string_view reason = e.Reason();
    if (msg.find("pull") == std::string_view::npos && reason != "Failed" &&
        reason != "ErrImagePull") {
      continue;
    }
    if (!pullCause(lower(msg)).empty() && (!classified || newerEvent(e, *classified))) {
      classified = e;
    }
    if (!fallback || newerEvent(e, *fallback)) fallback = std::move(e);
  }
  std::string fallback_msg = fallback ? std::string(fallback->Message()) : "";
  std::string classified_msg = classified ? std::string(classified->Message()) : "";
  if (const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name)) {
    for (const k8s::ContainerStatus& s : engine::RunningContainerStatuses(*pod)) {
      if (!Present(s.Waiting())) continue;
      const std::string msg(s.Waiting()[k8s::keys::message].String());
      if (msg.empty()) continue;
      if (fallback_msg.empty()) fallback_msg = msg;
      if (classified_msg.empty() && !pullCause(lower(msg)).empty()) classified_msg = msg;
    }
  }
  const std::string& message = classified_msg.empty() ? fallback_msg : classified_msg;
  if (message.empty()) {
    return base::Fail("neither the events nor the container status say why the pull failed");
  }
  std::vector<Fact> facts = {StrFact("pull.message", message)};
  if (std::string cause = pullCause(lower(message)); !cause.empty()) {
    facts.push_back(StrFact("pull.cause", std::move(cause)));
  }
  return facts;
}

ProbeResult probeConfigRefs(const Case& c) {
  const auto pod = engine::FindPod(c.V, c.Item.NS, c.Item.Name);
  if (!pod) return base::Fail("pod is gone");
  std::map<std::string, k8s::ConfigMap, std::less<>> config_maps;
  std::map<std::string, k8s::Secret, std::less<>> secrets;
  for (k8s::ConfigMap& cm : c.V.ConfigMaps()) {
    if (cm.Namespace() == pod->Namespace()) config_maps.emplace(std::string(cm.Name()), std::move(cm));
  }
  for (k8s::Secret& s : c.V.Secrets()) {
    if (s.Namespace() == pod->Namespace()) secrets.emplace(std::string(s.Name()), std::move(s));
  }
  const bool cm_known = configMapsKnown(c.V);
  const bool secret_known = secretsKnown(c.V);

  std::vector<std::string> problems;
  bool unreadable = false;
  auto problem = [&problems](const std::string& message, std::string_view advice,
                             std::string_view resource, std::string_view name) {
    problems.push_back(fmt::format("{}|{}|{}|{}", message, advice, resource, name));
  };
  // A reference to a whole object: a problem when it is missing and its kind can be vouched for.
  auto object_ref = [&](k8s::Value ref, std::string_view name_key, bool is_cm,
                        const std::string& message, std::string_view advice) {
    if (!Present(ref) || optional(ref)) return;
    const std::string_view name = ref[name_key].String();
    if (name.empty()) return;
    const bool exists = is_cm ? config_maps.count(name) != 0 : secrets.count(name) != 0;
    if (exists) return;
    if (!(is_cm ? cm_known : secret_known)) {
      unreadable = true;
      return;
    }
    problem(message, advice, is_cm ? "configmaps" : "secrets", name);
  };
  static constexpr std::string_view kKeyAdvice =
      "The object exists but has no such key — check for a typo or a key that was renamed.";
  static constexpr std::string_view kVolumeAdvice =
      "A non-optional volume source that does not exist — the kubelet will not create the "
      "container.";

  for (const k8s::Container& container : allContainers(*pod)) {
    const k8s::Value raw = container.Raw();
    for (k8s::Value e : raw["envFrom"].Items()) {
      const k8s::Value cm = e["configMapRef"];
      object_ref(cm, "name", true,
                 fmt::format("envFrom ConfigMap {} missing", base::Quote(cm["name"].String())),
                 "Create the ConfigMap or remove the reference — the container cannot start "
                 "without it.");
      const k8s::Value s = e["secretRef"];
      object_ref(s, "name", false,
                 fmt::format("envFrom Secret {} missing", base::Quote(s["name"].String())),
                 "Create the Secret or remove the reference.");
    }
    for (k8s::Value e : raw["env"].Items()) {
      const std::string_view var = e["name"].String();
      for (const bool is_cm : {true, false}) {
        const k8s::Value ref = e["valueFrom"][is_cm ? "configMapKeyRef" : "secretKeyRef"];
        if (!Present(ref) || optional(ref)) continue;
        const std::string_view name = ref["name"].String();
        if (name.empty()) continue;
        const std::string_view kind = is_cm ? "ConfigMap" : "Secret";
        const std::string_view key = ref["key"].String();
        bool exists = false, has_key = false;
        if (is_cm) {
          auto it = config_maps.find(name);
          exists = it != config_maps.end();
          has_key = exists && (it->second.Data()[key] || it->second.BinaryData()[key]);
        } else {
          auto it = secrets.find(name);
          exists = it != secrets.end();
          has_key = exists && (it->second.Data()[key] || it->second.Root()["stringData"][key]);
        }
        const std::string_view resource = is_cm ? "configmaps" : "secrets";
        if (!exists) {
          if (!(is_cm ? cm_known : secret_known)) {
            unreadable = true;
            continue;
          }
          problem(fmt::format("env {}: {} {} missing", var, kind, base::Quote(name)),
                  is_cm ? "The referenced ConfigMap does not exist in this namespace."
                        : "The referenced Secret does not exist in this namespace.",
                  resource, name);
        } else if (!has_key) {
          problem(fmt::format("env {}: key {} missing from {} {}", var, base::Quote(key), kind,
                              base::Quote(name)),
                  kKeyAdvice, resource, name);
        }
      }
    }
  }
  for (k8s::Value v : pod->Spec().Raw()["volumes"].Items()) {
    const std::string volume = base::Quote(v["name"].String());
    const k8s::Value cm = v["configMap"];
    object_ref(cm, "name", true,
               fmt::format("volume {}: ConfigMap {} missing", volume, base::Quote(cm["name"].String())),
               kVolumeAdvice);
    const k8s::Value s = v["secret"];
    object_ref(s, "secretName", false,
               fmt::format("volume {}: Secret {} missing", volume,
                           base::Quote(s["secretName"].String())),
               kVolumeAdvice);
  }

  std::vector<Fact> facts;
  if (!problems.empty()) {
    facts.push_back(StrFact("configrefs.problems", joinFirst(problems, 3, "\n")));
    facts.push_back(IntFact("configrefs.problemsTotal", static_cast<std::int64_t>(problems.size())));
  }
  if (unreadable) facts.push_back(StrFact("configrefs.unreadable", unreadableKinds(c.V)));
  return facts;
}

}  // namespace torvane::runbook
