// The atlas's view of one namespace: autoscalers, workloads, custom resources, ReplicaSets, pods
// and what they use, Services, Ingresses, and the calls that environment values reveal.
//
// The steps run in a fixed order because the first card added under an id wins.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "src/engine/graph/builder.h"

namespace torvane::graph {
namespace {

// A workload or custom resource with its owner references, for the owner edges of step 7.
struct owned {
  std::string id;
  std::vector<std::string> owner_uids;
};

template <typename T>
std::vector<T> inFilter(std::vector<T> items, const NSFilter& filter) {
  std::erase_if(items, [&](const T& o) { return !filter.accepts(o.Namespace()); });
  engine::SortByNamespaceName(items);
  return items;
}

std::vector<std::string> ownerUIDs(const k8s::TypedObject& obj) {
  std::vector<std::string> out;
  for (const k8s::OwnerReferenceView& o : obj.OwnerReferences()) out.emplace_back(o.UID());
  return out;
}

std::string readyTone(std::int64_t ready, std::int64_t desired) {
  return desired > 0 && ready < desired ? "warn" : "accent";
}

std::int32_t int32Of(k8s::Value v, std::int32_t fallback = 0) {
  return static_cast<std::int32_t>(v.Int(fallback));
}

// The state of one call.
class workloadsView {
 public:
  workloadsView(graphBuilder& b, const NSFilter& filter, const AtlasUsage& usage)
      : b_(b), v_(b.view()), filter_(filter), usage_(usage) {}

  void build() {
    autoscalers();
    workloads();
    customResources();
    replicaSets();
    indexPods();
    pods();
    ownerEdges();
    services();
    claims();
    ingresses();
    calls();
  }

 private:
  // Adds a card of a workload kind and records its uid; the autoscaler aimed at it gets its edge.
  void workload(const k8s::TypedObject& obj, Node card) {
    const std::string id = card.ID;
    workload_ids_[std::string(obj.UID())] = id;
    owned_.push_back(owned{id, ownerUIDs(obj)});
    b_.addNode(std::move(card));
    if (auto it = hpa_by_target_.find(id); it != hpa_by_target_.end()) {
      b_.addEdge(it->second, id, "scales");
    }
  }

  static Node base(std::string_view kind, const k8s::TypedObject& obj) {
    return Node{.ID = nodeID(kind, obj.Namespace(), obj.Name()),
                .Kind = std::string(kind),
                .NS = std::string(obj.Namespace()),
                .Name = std::string(obj.Name())};
  }

  // Step 1.
  void autoscalers() {
    // By name, so that of two autoscalers on one target the later name wins, whatever the view's
    // order.
    for (const auto& hpa : inFilter(v_.HPAs(), filter_)) {
      const k8s::Value spec = hpa.Spec();
      const k8s::Value target = spec["scaleTargetRef"];
      Node card = base("HorizontalPodAutoscaler", hpa);
      card.Tone = "muted";
      card.Detail = fmt::format("{}–{} · now {}", spec["minReplicas"].Int(1),
                                spec["maxReplicas"].Int(), hpa.Status()["currentReplicas"].Int());
      hpa_by_target_[nodeID(target[k8s::keys::kind].String(), hpa.Namespace(),
                            target[k8s::keys::name].String())] = card.ID;
      b_.addNode(std::move(card));
    }
  }

  // Step 2.
  void workloads() {
    auto replicated = [this](std::string_view kind, const auto& items) {
      for (const auto& o : items) {
        Node card = base(kind, o);
        card.Desired = o.Replicas().value_or(1);
        card.Ready = int32Of(o.Status()["readyReplicas"]);
        card.Tone = readyTone(card.Ready, card.Desired);
        workload(o, std::move(card));
      }
    };
    replicated("Deployment", inFilter(v_.Deployments(), filter_));
    replicated("StatefulSet", inFilter(v_.StatefulSets(), filter_));
    for (const auto& d : inFilter(v_.DaemonSets(), filter_)) {
      Node card = base("DaemonSet", d);
      card.Desired = int32Of(d.Status()["desiredNumberScheduled"]);
      card.Ready = int32Of(d.Status()["numberReady"]);
      card.Tone = readyTone(card.Ready, card.Desired);
      workload(d, std::move(card));
    }
    for (const auto& j : inFilter(v_.Jobs(), filter_)) {
      Node card = base("Job", j);
      card.Desired = int32Of(j.Spec()["completions"], 1);
      card.Ready = int32Of(j.Status()["succeeded"]);
      for (k8s::Value c : j.Status()[k8s::keys::conditions].Items()) {
        if (c[k8s::keys::status].String() != "True") continue;
        const std::string_view type = c[k8s::keys::type].String();
        if (type == "Failed") {
          card.Status = "Failed";
          card.Tone = "err";
          break;
        }
        if (type == "Complete") {
          card.Status = "Complete";
          card.Tone = "accent";
          break;
        }
      }
      if (card.Status.empty()) {
        const bool idle = j.Status()["active"].Int() < 1;
        card.Status = idle ? "Pending" : "Running";
        card.Tone = idle ? "warn" : "accent";
      }
      workload(j, std::move(card));
    }
    for (const auto& c : inFilter(v_.CronJobs(), filter_)) {
      Node card = base("CronJob", c);
      const std::size_t active = c.Status()["active"].size();
      card.Status = active > 0 ? plural(static_cast<std::int64_t>(active), "active job") : "idle";
      card.Tone = "accent";
      if (c.Suspended()) {
        card.Status = "suspended";
        card.Tone = "muted";
      }
      card.Detail = c.Schedule();
      workload(c, std::move(card));
    }
  }

  // Step 3.
  void customResources() {
    std::vector<engine::CRMeta> crs = v_.CustomResources();
    std::sort(crs.begin(), crs.end(), [](const engine::CRMeta& a, const engine::CRMeta& b) {
      return std::tie(a.Kind, a.NS, a.Name) < std::tie(b.Kind, b.NS, b.Name);
    });
    for (const engine::CRMeta& cr : crs) {
      if (cr.NS.empty() || !filter_.accepts(cr.NS)) continue;
      std::string id = nodeID(cr.Kind, cr.NS, cr.Name);
      workload_ids_[cr.UID] = id;
      owned o{id, {}};
      for (const k8s::OwnerReference& ref : cr.Owners) o.owner_uids.push_back(ref.uid);
      owned_.push_back(std::move(o));
      b_.addNode(Node{.ID = std::move(id),
                      .Kind = cr.Kind,
                      .NS = cr.NS,
                      .Name = cr.Name,
                      .Status = "custom",
                      .Tone = "accent",
                      .Detail = cr.Kind});
    }
  }

  // Step 4.
  void replicaSets() {
    for (const auto& rs : inFilter(v_.ReplicaSets(), filter_)) {
      std::string owner;
      for (const k8s::OwnerReferenceView& o : rs.OwnerReferences()) {
        if (auto it = workload_ids_.find(o.UID()); it != workload_ids_.end()) {
          owner = it->second;
          break;
        }
      }
      const std::int32_t replicas = int32Of(rs.Status()[k8s::keys::replicas]);
      const std::string uid(rs.UID());
      if (!owner.empty() && !(b_.showReplicaSets() && replicas != 0)) {
        representative_[uid] = owner;  // its pods hang under the workload
        continue;
      }
      const std::int32_t ready = int32Of(rs.Status()["readyReplicas"]);
      Node card = base("ReplicaSet", rs);
      card.Status = fmt::format("{}/{}", ready, replicas);
      card.Ready = ready;
      card.Desired = replicas;
      card.Tone = replicas == 0 ? "muted" : ready == 0 ? "err" : ready < replicas ? "warn" : "ok";
      const std::string id = card.ID;
      workload_ids_[uid] = id;
      representative_[uid] = id;
      b_.addNode(std::move(card));
      if (!owner.empty()) b_.addEdge(owner, id, "owns");
    }
  }

  // Step 5.
  void indexPods() {
    for (const k8s::PersistentVolumeClaim& c : v_.PVCs()) {
      if (c.Status()[k8s::keys::phase].String() != "Bound") {
        unbound_.insert(fmt::format("{}/{}", c.Namespace(), c.Name()));
      }
    }
    // Only the filter's pods: the pods and Services drawn here all pass it.
    all_pods_ = inFilter(v_.Pods(), filter_);
    for (const k8s::Pod& pod : all_pods_) {
      auto& by_label = label_index_[std::string(pod.Namespace())];
      for (auto [key, value] : pod.Labels().Members()) {
        by_label[fmt::format("{}={}", key, value.String())].push_back(&pod);
      }
    }
  }

  // Step 6.
  void pods() {
    auto unbound = [this](std::string_view ns, std::string_view claim) {
      return unbound_.contains(fmt::format("{}/{}", ns, claim));
    };
    for (const k8s::Pod& pod : all_pods_) {
      if (pod.Phase() == "Succeeded") continue;
      std::string owner;
      for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
        const auto& table = o.Kind() == "ReplicaSet" ? representative_ : workload_ids_;
        if (auto it = table.find(o.UID()); it != table.end()) {
          owner = it->second;
          break;
        }
      }
      const std::string_view node = pod.NodeName();
      Node card = atlasPodNode(pod, node.empty() ? std::string_view("unscheduled") : node, usage_);
      const std::string id = card.ID;
      b_.addNode(std::move(card));
      if (!owner.empty()) b_.addEdge(owner, id, "owns");
      addVolumeCards(b_, pod, id, unbound);
      addEnvFromChips(b_, pod, id);
    }
  }

  // Step 7.
  void ownerEdges() {
    for (const owned& o : owned_) {
      for (const std::string& uid : o.owner_uids) {
        auto it = workload_ids_.find(uid);
        if (it != workload_ids_.end() && it->second != o.id) b_.addEdge(it->second, o.id, "owns");
      }
    }
  }

  // Step 8.
  void services() {
    for (const auto& svc : inFilter(v_.Services(), filter_)) {
      const k8s::Value selector = svc.Selector();
      if (selector.empty()) continue;
      std::vector<std::string> terms;
      for (auto [key, value] : selector.Members()) {
        terms.push_back(fmt::format("{}={}", key, value.String()));
      }
      std::sort(terms.begin(), terms.end());
      std::string detail;
      for (const std::string& t : terms) {
        if (!detail.empty()) detail += ",";
        detail += t;
      }
      const std::string id = nodeID("Service", svc.Namespace(), svc.Name());
      bool drawn = false;
      for (const k8s::Pod* pod : candidates(svc.Namespace(), terms)) {
        const std::string pod_id = nodeID("Pod", pod->Namespace(), pod->Name());
        if (!engine::SelectorMatches(selector, pod->Labels()) || !b_.hasNode(pod_id)) continue;
        if (!drawn) {
          Node card = base("Service", svc);
          card.Status = svc.Type();
          card.Tone = "accent";
          card.Detail = detail;
          b_.addNode(std::move(card));
          drawn = true;
        }
        b_.addEdge(id, pod_id, "selects");
      }
      if (!drawn) {
        Node card = base("Service", svc);
        card.Status = "no endpoints";
        card.Tone = "err";
        card.Detail = detail;
        b_.addNode(std::move(card));
      }
    }
  }

  // The shortest of the label index's lists for the terms; none when a term has no entry.
  const std::vector<const k8s::Pod*>& candidates(std::string_view ns,
                                                 const std::vector<std::string>& terms) const {
    static const std::vector<const k8s::Pod*> kNone;
    auto by_ns = label_index_.find(ns);
    if (by_ns == label_index_.end()) return kNone;
    const std::vector<const k8s::Pod*>* shortest = nullptr;
    for (const std::string& t : terms) {
      auto it = by_ns->second.find(t);
      if (it == by_ns->second.end()) return kNone;
      if (shortest == nullptr || it->second.size() < shortest->size()) shortest = &it->second;
    }
    return shortest != nullptr ? *shortest : kNone;
  }

  // Step 9.
  void claims() {
    for (const auto& c : inFilter(v_.PVCs(), filter_)) {
      const std::string_view phase = c.Status()[k8s::keys::phase].String();
      Node card = base("PersistentVolumeClaim", c);
      if (b_.hasNode(card.ID) || phase == "Bound") continue;
      card.Status = phase;
      card.Tone = "err";
      card.Detail = "not bound";
      b_.addNode(std::move(card));
    }
  }

  // Step 10.
  void ingresses() {
    for (const auto& ing : inFilter(v_.Ingresses(), filter_)) {
      const std::string id = nodeID("Ingress", ing.Namespace(), ing.Name());
      const std::string_view ns = ing.Namespace();
      bool backend = false;
      std::vector<std::string> hosts;
      auto route = [&](k8s::Value be) {
        if (k8s::Value svc = be["service"]; svc && !svc.IsNull()) {
          addLinked(b_, id, "routes", "Service", ns, svc[k8s::keys::name].String(), "accent");
          backend = true;
        } else if (k8s::Value res = be["resource"]; res && !res.IsNull()) {
          backend = true;
        }
      };
      route(ing.Spec()["defaultBackend"]);
      for (k8s::Value rule : ing.Spec()["rules"].Items()) {
        const std::string host(rule["host"].String());
        if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
          hosts.push_back(host);
        }
        for (k8s::Value path : rule["http"]["paths"].Items()) route(path["backend"]);
      }
      std::string hosts_text;
      for (const std::string& h : hosts) {
        if (!hosts_text.empty()) hosts_text += ", ";
        hosts_text += h;
      }
      Node card = base("Ingress", ing);
      if (backend) {
        card.Tone = "accent";
        card.Status =
            hosts.size() >= 2 ? fmt::format("{} +{} more", hosts[0], hosts.size() - 1) : hosts_text;
        card.Detail = hosts_text;
      } else {
        card.Status = "no backend";
        card.Tone = "err";
        card.Detail = hosts.empty() ? "routes to no Service" : hosts_text;
      }
      b_.addNode(std::move(card));
    }
  }

  // Steps 11 to 13.
  void calls() {
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> service_names;
    for (const k8s::Service& s : v_.Services()) {
      if (filter_.accepts(s.Namespace())) {
        service_names[std::string(s.Namespace())].insert(std::string(s.Name()));
      }
    }
    auto step = [&](std::string_view kind, const k8s::TypedObject& obj,
                    const k8s::PodTemplateSpec& tmpl) {
      const std::string_view ns = obj.Namespace();
      const std::string_view name = obj.Name();
      auto names = service_names.find(ns);
      if (names == service_names.end()) return;
      const std::string from = nodeID(kind, ns, name);
      for (const k8s::Container& c : engine::RunningContainers(tmpl.Spec())) {
        for (k8s::Value env : c.Raw()["env"].Items()) {
          const std::optional<std::string_view> value = env["value"].GetString();
          if (!value) continue;
          for (const std::string& token : hostTokens(*value)) {
            const std::string_view word = std::string_view(token).substr(0, token.find('.'));
            if (word == name || !names->second.contains(word)) continue;
            addLinked(b_, from, "calls", "Service", ns, word, "accent");
          }
        }
      }
    };
    for (const auto& o : inFilter(v_.Deployments(), filter_)) step("Deployment", o, o.Template());
    for (const auto& o : inFilter(v_.StatefulSets(), filter_)) step("StatefulSet", o, o.Template());
    for (const auto& o : inFilter(v_.DaemonSets(), filter_)) step("DaemonSet", o, o.Template());
    for (const auto& o : inFilter(v_.Jobs(), filter_)) step("Job", o, o.Template());
    for (const auto& o : inFilter(v_.CronJobs(), filter_)) step("CronJob", o, o.Template());
  }

  graphBuilder& b_;
  const engine::View& v_;
  const NSFilter& filter_;
  const AtlasUsage& usage_;
  std::map<std::string, std::string, std::less<>> hpa_by_target_;   // target card id -> HPA id
  std::map<std::string, std::string, std::less<>> workload_ids_;    // uid -> card id
  std::map<std::string, std::string, std::less<>> representative_;  // ReplicaSet uid -> card id
  std::vector<owned> owned_;
  std::set<std::string, std::less<>> unbound_;  // "namespace/name" of claims not Bound
  std::vector<k8s::Pod> all_pods_;              // the filter's pods, by namespace and name
  // namespace -> "key=value" -> the pods of that namespace carrying that label (any phase)
  std::map<std::string, std::map<std::string, std::vector<const k8s::Pod*>, std::less<>>,
           std::less<>>
      label_index_;
};

}  // namespace

std::vector<std::string> hostTokens(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty() || value.size() > 512) return out;
  std::string field;
  auto flush = [&] {
    if (!field.empty() && field[0] >= 'a' && field[0] <= 'z') out.push_back(field);
    field.clear();
  };
  for (char ch : value) {
    char c = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (c == '-' || c == '.' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      field += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

void buildWorkloadsView(graphBuilder& b, const NSFilter& filter, const AtlasUsage& usage) {
  workloadsView(b, filter, usage).build();
}

}  // namespace torvane::graph
