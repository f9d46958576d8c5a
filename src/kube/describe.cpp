// The describe sections of pods, deployments and nodes, from the watch caches.
#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "lib/k8s/quantity.h"
#include "src/engine/pods.h"
#include "src/kube/detail.h"

namespace torvane::kube {

namespace json = boost::json;

namespace {

constexpr std::string_view kNone = "–";
constexpr std::size_t kMaxLabels = 12;

DescribeField f(std::string key, std::string value) { return {std::move(key), std::move(value), "", false}; }
DescribeField fm(std::string key, std::string value) { return {std::move(key), std::move(value), "", true}; }
DescribeField ft(std::string key, std::string value, std::string tone) {
  return {std::move(key), std::move(value), std::move(tone), false};
}

std::string orNone(std::string_view s) { return s.empty() ? std::string(kNone) : std::string(s); }

// Present and not null, as a Go pointer field that is set.
bool isSet(k8s::Value v) { return v && !v.IsNull(); }

std::string toneCond(std::string_view status) {
  if (status == "True") return "ok";
  if (status == "False") return "err";
  return "warn";
}

// status, " · " reason, " — " message (the message only when `with_message`).
std::string conditionText(k8s::Value cond, bool with_message) {
  std::string text(cond["status"].String());
  if (std::string_view r = cond[k8s::keys::reason].String(); !r.empty()) text += fmt::format(" · {}", r);
  if (with_message) {
    if (std::string_view m = cond[k8s::keys::message].String(); !m.empty()) text += fmt::format(" — {}", m);
  }
  return text;
}

void conditionsSection(k8s::Value conds, std::vector<DescribeSection>& out) {
  if (conds.empty()) return;
  DescribeSection s{"Conditions", {}};
  for (k8s::Value c : conds.Items()) {
    s.Fields.push_back(
        ft(std::string(c[k8s::keys::type].String()), conditionText(c, true), toneCond(c["status"].String())));
  }
  out.push_back(std::move(s));
}

void labelsSection(k8s::Value labels, std::vector<DescribeSection>& out) {
  if (labels.empty()) return;
  out.push_back({"Labels", labelFields(labels, kMaxLabels)});
}

// An int-or-string value as text ("25%", "1").
std::string intOrString(k8s::Value v) {
  if (v.IsString()) return std::string(v.String());
  return std::string(v.NumberText());
}

std::string volumeKind(k8s::Value v) {
  if (isSet(v["persistentVolumeClaim"])) return fmt::format("PVC {}", v["persistentVolumeClaim"]["claimName"].String());
  if (isSet(v["configMap"])) return fmt::format("ConfigMap {}", v["configMap"][k8s::keys::name].String());
  if (isSet(v["secret"])) return fmt::format("Secret {}", v["secret"]["secretName"].String());
  if (isSet(v["emptyDir"])) return "emptyDir";
  if (isSet(v["hostPath"])) return fmt::format("hostPath {}", v["hostPath"]["path"].String());
  if (isSet(v["projected"])) return "projected";
  if (isSet(v["downwardAPI"])) return "downwardAPI";
  return "other";
}

std::string quantityText(k8s::Value v) {
  auto q = k8s::Quantity::FromValue(v);
  if (q) return q->String();
  return v.IsString() ? std::string(v.String()) : std::string(v.NumberText());
}

void statusFields(const k8s::ContainerStatus& st, const base::Clock& clock, std::vector<DescribeField>& out) {
  out.push_back(st.Ready() ? ft("Ready", "yes", "ok") : ft("Ready", "no", "err"));
  if (st.RestartCount() > 0) out.push_back(ft("Restarts", std::to_string(st.RestartCount()), "warn"));
  if (k8s::Value w = st.Waiting(); isSet(w)) {
    std::string_view reason = w[k8s::keys::reason].String();
    std::string text(reason);
    if (std::string_view m = w[k8s::keys::message].String(); !m.empty()) text += fmt::format(" — {}", m);
    out.push_back(ft("Waiting", std::move(text), std::string(engine::WaitingTone(reason))));
  }
  if (k8s::Value t = st.LastState()[k8s::keys::terminated]; isSet(t)) {
    Cell cell = lastExitCell(t, clock);
    out.push_back(ft("Last exit", std::move(cell.T), std::move(cell.Tone)));
  }
}

DescribeSection containerSection(const k8s::Container& c, std::string title, const k8s::Pod& pod,
                                 const base::Clock& clock) {
  DescribeSection s{std::move(title), {}};
  s.Fields.push_back(fm("Image", std::string(c.Image())));
  if (std::string_view p = c.Raw()["imagePullPolicy"].String(); !p.empty())
    s.Fields.push_back(f("Pull policy", std::string(p)));
  if (std::string r = resourceString(c.Requests()); !r.empty()) s.Fields.push_back(fm("Requests", std::move(r)));
  if (std::string l = resourceString(c.Limits()); !l.empty()) s.Fields.push_back(fm("Limits", std::move(l)));
  s.Fields.push_back(f("Probes", probeSummary(c)));
  if (std::string e = envSummary(c); !e.empty()) s.Fields.push_back(fm("Env from", std::move(e)));
  if (k8s::Value mounts = c.Raw()["volumeMounts"]; !mounts.empty()) {
    std::vector<std::string> parts;
    for (k8s::Value m : mounts.Items()) {
      parts.push_back(fmt::format("{}→{}", m[k8s::keys::name].String(), m["mountPath"].String()));
    }
    s.Fields.push_back(fm("Mounts", fmt::format("{}", fmt::join(parts, ", "))));
  }
  for (const auto& list : {pod.InitContainerStatuses(), pod.ContainerStatuses()}) {
    for (const auto& st : list) {
      if (st.Name() == c.Name()) statusFields(st, clock, s.Fields);
    }
  }
  return s;
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& jv, const DescribeField& fl) {
  json::object o{{"key", fl.Key}, {"value", fl.Value}};
  if (!fl.Tone.empty()) o["tone"] = fl.Tone;
  if (fl.Mono) o["mono"] = true;
  jv = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const DescribeSection& s) {
  jv = json::object{{"title", s.Title}, {"fields", json::value_from(s.Fields)}};
}

std::vector<DescribeField> labelFields(k8s::Value labels, std::size_t max) {
  std::vector<std::pair<std::string_view, std::string_view>> kv;
  for (auto [key, v] : labels.Members()) kv.emplace_back(key, v.String());
  std::sort(kv.begin(), kv.end());
  std::vector<DescribeField> out;
  for (std::size_t i = 0; i < kv.size() && i < max; ++i)
    out.push_back(fm(std::string(kv[i].first), std::string(kv[i].second)));
  if (kv.size() > max) out.push_back(f("", fmt::format("…and {} more", kv.size() - max)));
  return out;
}

std::string mapString(k8s::Value map) {
  std::vector<std::pair<std::string_view, std::string_view>> kv;
  for (auto [key, v] : map.Members()) kv.emplace_back(key, v.String());
  if (kv.empty()) return std::string(kNone);
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (const auto& [key, v] : kv) out += fmt::format("{}{}={}", out.empty() ? "" : ",", key, v);
  return out;
}

std::string resourceString(k8s::Value resources) {
  static const std::pair<std::string_view, std::string_view> kKnown[] = {
      {"cpu", "cpu"}, {"memory", "mem"}, {"ephemeral-storage", "ephemeral"}};
  std::vector<std::string> parts;
  for (auto [name, shown] : kKnown) {
    if (k8s::Value q = resources[name]; q) parts.push_back(fmt::format("{} {}", shown, quantityText(q)));
  }
  std::vector<std::pair<std::string_view, k8s::Value>> others;
  for (auto [name, q] : resources.Members()) {
    if (name != "cpu" && name != "memory" && name != "ephemeral-storage") others.emplace_back(name, q);
  }
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, q] : others) parts.push_back(fmt::format("{} {}", name, quantityText(q)));
  return fmt::format("{}", fmt::join(parts, " · "));
}

std::string probeSummary(const k8s::Container& c) {
  std::vector<std::string_view> names;
  if (isSet(c.Raw()["livenessProbe"])) names.push_back("liveness");
  if (isSet(c.Raw()["readinessProbe"])) names.push_back("readiness");
  if (isSet(c.Raw()["startupProbe"])) names.push_back("startup");
  if (names.empty()) return "none";
  return fmt::format("{}", fmt::join(names, ", "));
}

std::string envSummary(const k8s::Container& c) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string s) {
    if (seen.insert(s).second) out.push_back(std::move(s));
  };
  for (k8s::Value src : c.Raw()["envFrom"].Items()) {
    if (k8s::Value cm = src["configMapRef"]; isSet(cm)) add(fmt::format("ConfigMap/{}", cm[k8s::keys::name].String()));
    if (k8s::Value sec = src["secretRef"]; isSet(sec)) add(fmt::format("Secret/{}", sec[k8s::keys::name].String()));
  }
  for (k8s::Value env : c.Raw()["env"].Items()) {
    k8s::Value from = env["valueFrom"];
    if (k8s::Value cm = from["configMapKeyRef"]; isSet(cm)) {
      add(fmt::format("ConfigMap/{}:{}", cm[k8s::keys::name].String(), cm["key"].String()));
    }
    if (k8s::Value sec = from["secretKeyRef"]; isSet(sec)) {
      add(fmt::format("Secret/{}:{}", sec[k8s::keys::name].String(), sec["key"].String()));
    }
  }
  return fmt::format("{}", fmt::join(out, ", "));
}

std::vector<DescribeSection> describePod(const k8s::Pod& pod, const base::Clock& clock) {
  std::vector<DescribeSection> out;
  k8s::Value spec = pod.Root()[k8s::keys::spec];
  DescribeSection sched{"Scheduling", {}};
  sched.Fields.push_back(fm("Node", orNone(pod.NodeName())));
  sched.Fields.push_back(fm("Pod IP", orNone(pod.PodIP())));
  sched.Fields.push_back(f("QoS class", std::string(pod.Status()["qosClass"].String())));
  sched.Fields.push_back(fm("Service account", orNone(pod.Spec().ServiceAccountName())));
  if (std::string_view pc = spec["priorityClassName"].String(); !pc.empty()) {
    sched.Fields.push_back(fm("Priority class", std::string(pc)));
  }
  if (k8s::Value sel = spec["nodeSelector"]; !sel.empty()) sched.Fields.push_back(fm("Node selector", mapString(sel)));
  if (k8s::Value tols = spec["tolerations"]; !tols.empty()) {
    std::vector<std::string_view> keys;
    for (k8s::Value t : tols.Items()) {
      if (std::string_view k = t["key"].String(); !k.empty()) keys.push_back(k);
    }
    sched.Fields.push_back(fm("Tolerations", fmt::format("{} ({})", tols.size(), fmt::join(keys, ", "))));
  }
  if (isSet(spec["affinity"])) sched.Fields.push_back(f("Affinity", "set — see YAML"));
  out.push_back(std::move(sched));

  for (const auto& c : pod.Spec().InitContainers()) {
    std::string title = engine::IsNativeSidecar(c) ? "Sidecar container " : "Init container ";
    out.push_back(containerSection(c, title + std::string(c.Name()), pod, clock));
  }
  for (const auto& c : pod.Spec().Containers()) {
    out.push_back(containerSection(c, "Container " + std::string(c.Name()), pod, clock));
  }

  if (k8s::Value vols = spec["volumes"]; !vols.empty()) {
    DescribeSection s{"Volumes", {}};
    for (k8s::Value v : vols.Items()) s.Fields.push_back(fm(std::string(v[k8s::keys::name].String()), volumeKind(v)));
    out.push_back(std::move(s));
  }
  conditionsSection(pod.Conditions(), out);
  labelsSection(pod.Labels(), out);
  return out;
}

std::vector<DescribeSection> describeDeployment(const k8s::Deployment& d) {
  std::vector<DescribeSection> out;
  k8s::Value spec = d.Spec();
  k8s::Value status = d.Status();
  std::int64_t desired = d.Replicas().value_or(1);
  std::int64_t ready = status["readyReplicas"].Int();
  DescribeSection replicas{"Replicas", {}};
  replicas.Fields.push_back(
      ft("Ready", fmt::format("{} / {}", ready, desired), desired != 0 && ready < desired ? "warn" : "ok"));
  replicas.Fields.push_back(f("Up to date", std::to_string(status["updatedReplicas"].Int())));
  replicas.Fields.push_back(f("Available", std::to_string(status["availableReplicas"].Int())));
  if (std::int64_t un = status["unavailableReplicas"].Int(); un > 0) {
    replicas.Fields.push_back(ft("Unavailable", std::to_string(un), "warn"));
  }
  out.push_back(std::move(replicas));

  DescribeSection s{"Spec", {}};
  s.Fields.push_back(f("Strategy", std::string(spec["strategy"][k8s::keys::type].String())));
  k8s::Value rolling = spec["strategy"]["rollingUpdate"];
  if (isSet(rolling["maxSurge"])) s.Fields.push_back(f("Max surge", intOrString(rolling["maxSurge"])));
  if (isSet(rolling["maxUnavailable"]))
    s.Fields.push_back(f("Max unavailable", intOrString(rolling["maxUnavailable"])));
  if (isSet(d.Selector())) s.Fields.push_back(fm("Selector", mapString(d.Selector()[k8s::keys::matchLabels])));
  s.Fields.push_back(f("Revision history", std::to_string(spec["revisionHistoryLimit"].Int())));
  if (auto pd = spec["progressDeadlineSeconds"].GetInt())
    s.Fields.push_back(f("Progress deadline", fmt::format("{}s", *pd)));
  out.push_back(std::move(s));

  std::vector<k8s::Container> containers = d.Template().Spec().Containers();
  if (!containers.empty()) {
    DescribeSection images{"Images", {}};
    for (const auto& c : containers) images.Fields.push_back(fm(std::string(c.Name()), std::string(c.Image())));
    out.push_back(std::move(images));
  }
  conditionsSection(status[k8s::keys::conditions], out);
  labelsSection(d.Labels(), out);
  return out;
}

std::vector<DescribeSection> describeNode(const k8s::Node& n) {
  std::vector<DescribeSection> out;
  k8s::Value info = n.Status()["nodeInfo"];
  out.push_back({"Node",
                 {fm("Kubelet", std::string(info["kubeletVersion"].String())),
                  fm("OS image", std::string(info["osImage"].String())),
                  fm("Container runtime", std::string(info["containerRuntimeVersion"].String())),
                  fm("Kernel", std::string(info["kernelVersion"].String())),
                  f("Schedulable", n.Unschedulable() ? "no" : "yes")}});
  if (k8s::Value taints = n.Spec()["taints"]; !taints.empty()) {
    DescribeSection s{"Taints", {}};
    for (k8s::Value t : taints.Items()) {
      std::string_view value = t["value"].String();
      std::string_view effect = t["effect"].String();
      s.Fields.push_back(ft(std::string(t["key"].String()),
                            value.empty() ? std::string(effect) : fmt::format("{} · {}", value, effect), "warn"));
    }
    out.push_back(std::move(s));
  }
  DescribeSection conds{"Conditions", {}};
  for (k8s::Value c : n.Conditions().Items()) {
    std::string_view type = c[k8s::keys::type].String();
    std::string_view status = c["status"].String();
    std::string tone = type == "Ready" ? toneCond(status) : (status == "True" ? "err" : "muted");
    conds.Fields.push_back(ft(std::string(type), conditionText(c, false), std::move(tone)));
  }
  out.push_back(std::move(conds));
  return out;
}

std::vector<DescribeSection> Describe(const Cluster& c, std::string_view kind_key, std::string_view ns,
                                      std::string_view name) {
  auto cached = [&](std::string_view kind, std::string_view ns_key) -> k8s::ObjectPtr {
    k8s::ObjectPtr o = c.objectByName(kind, ns_key, name);
    if (!o) return nullptr;
    std::string_view k = o->Root()[k8s::keys::kind].String();
    const CoreKind* row = CoreKindByID(kind);
    return k.empty() || k == row->Kind ? o : nullptr;
  };
  if (kind_key == "pods") {
    if (auto o = cached("pods", ns)) return describePod(k8s::Pod(o), c.clock());
  } else if (kind_key == "deployments") {
    if (auto o = cached("deployments", ns)) return describeDeployment(k8s::Deployment(o));
  } else if (kind_key == "nodes") {
    if (auto o = cached("nodes", "")) return describeNode(k8s::Node(o));
  }
  return {};
}

}  // namespace torvane::kube
