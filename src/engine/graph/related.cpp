// The related-objects graph: one object's neighbourhood, capped at 20 walked pods and 200 cards.

#include <algorithm>

#include <fmt/format.h>

#include "src/engine/graph/builder.h"

namespace torvane::graph {
namespace {

constexpr int kPodCap = 20;
constexpr std::size_t kCardCap = 200;

std::string partialLabel(int walked, int total) {
  return fmt::format("showing {} of {} pods", walked, total);
}

class relatedWalk {
 public:
  explicit relatedWalk(graphBuilder& b) : b_(b) {}

  void walkPod(const k8s::Pod& pod, bool focus) {
    Node card = podNode(pod, focus);
    const std::string id = card.ID;
    const std::string_view ns = pod.Namespace();
    b_.addNode(std::move(card));

    if (!b_.visited) b_.visited.emplace();
    std::vector<k8s::OwnerReference> refs;
    for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
      refs.push_back(k8s::OwnerReference::From(o));
    }
    walkOwnersFrom(id, refs, ns);

    for (const k8s::Service& svc : b_.services(ns)) {
      if (!engine::SelectorMatches(svc.Selector(), pod.Labels())) continue;
      const std::string svc_id = nodeID("Service", ns, svc.Name());
      b_.addNode(Node{.ID = svc_id,
                      .Kind = "Service",
                      .NS = std::string(ns),
                      .Name = std::string(svc.Name()),
                      .Status = std::string(svc.Type()),
                      .Tone = "accent"});
      b_.addEdge(svc_id, id, "selects");
    }

    addVolumeCards(b_, pod, id, [this](std::string_view ns, std::string_view claim) {
      return b_.pvcUnbound(ns, claim);
    });
    addEnvFromChips(b_, pod, id);

    if (const std::string_view node = pod.NodeName(); !node.empty()) {
      const std::string node_id = machineID(node);
      b_.addNode(Node{.ID = node_id, .Kind = "Node", .Name = std::string(node), .Tone = "muted"});
      b_.addEdge(id, node_id, "runsOn");
    }
  }

  void walkOwnersFrom(const std::string& child_id, const std::vector<k8s::OwnerReference>& refs,
                      std::string_view ns) {
    for (const k8s::OwnerReference& ref : refs) {
      const std::string owner_id = nodeID(ref.kind, ns, ref.name);
      const bool seen = !b_.visited->insert(owner_id).second;
      Node card{.ID = owner_id, .Kind = ref.kind, .NS = std::string(ns), .Name = ref.name};
      if (ref.kind == "ReplicaSet") {
        card.Tone = "muted";
        b_.addNode(std::move(card));
        b_.addEdge(owner_id, child_id, "owns");
        if (seen) continue;
        if (auto rs = b_.replicaSet(ns, ref.name)) walkOwnersFrom(owner_id, refsOf(*rs), ns);
      } else if (ref.kind == "Job" || ref.kind == "CronJob" || ref.kind == "DaemonSet" ||
                 ref.kind == "Deployment" || ref.kind == "StatefulSet") {
        card.Tone = "accent";
        b_.addNode(std::move(card));
        b_.addEdge(owner_id, child_id, "owns");
        if (ref.kind != "Job" || seen) continue;
        if (auto job = b_.job(ns, ref.name)) walkOwnersFrom(owner_id, refsOf(*job), ns);
      } else {
        card.Tone = "muted";
        b_.addNode(std::move(card));
        b_.addEdge(owner_id, child_id, "owns");
      }
    }
  }

  // The pods of that owner in the namespace: all counted, the first by name walked while fewer than
  // the cap have been walked in this call (`already` counts earlier walks of the same focus).
  std::pair<int, int> podsOwnedBy(const std::string& owner_id, std::string_view uid,
                                  std::string_view ns, int already) {
    int walked = 0, total = 0;
    for (const k8s::Pod& pod : b_.ownedPods(ns, uid)) {
      ++total;
      if (already + walked >= kPodCap) continue;
      walkPod(pod, false);
      b_.addEdge(owner_id, nodeID("Pod", ns, pod.Name()), "owns");
      ++walked;
    }
    return {walked, total};
  }

  std::pair<int, int> walkWorkloadDown(const std::string& deploy_id, std::string_view uid,
                                       std::string_view ns) {
    int walked = 0, total = 0;
    std::vector<k8s::ReplicaSet> sets = b_.view().ReplicaSets();
    engine::SortByNamespaceName(sets);
    for (const k8s::ReplicaSet& rs : sets) {
      if (rs.Namespace() != ns) continue;
      for (const k8s::OwnerReferenceView& o : rs.OwnerReferences()) {
        if (o.UID() != uid) continue;
        const std::string rs_id = nodeID("ReplicaSet", ns, rs.Name());
        b_.addNode(Node{.ID = rs_id,
                        .Kind = "ReplicaSet",
                        .NS = std::string(ns),
                        .Name = std::string(rs.Name()),
                        .Tone = "muted"});
        b_.addEdge(deploy_id, rs_id, "owns");
        const auto [w, t] = podsOwnedBy(rs_id, rs.UID(), ns, walked);
        walked += w;
        total += t;
        break;
      }
    }
    return {walked, total};
  }

 private:
  static std::vector<k8s::OwnerReference> refsOf(const k8s::TypedObject& obj) {
    std::vector<k8s::OwnerReference> out;
    for (const k8s::OwnerReferenceView& o : obj.OwnerReferences()) {
      out.push_back(k8s::OwnerReference::From(o));
    }
    return out;
  }

  graphBuilder& b_;
};

template <typename T>
std::optional<T> findIn(std::vector<T> items, std::string_view ns, std::string_view name) {
  for (T& o : items) {
    if (o.Namespace() == ns && o.Name() == name) return std::move(o);
  }
  return std::nullopt;
}

Node focusCard(std::string_view kind, std::string_view ns, std::string_view name) {
  return Node{.ID = nodeID(kind, ns, name),
              .Kind = std::string(kind),
              .NS = std::string(ns),
              .Name = std::string(name),
              .Tone = "accent",
              .Focus = true};
}

std::vector<std::string> trimDrawer(const std::vector<std::string>& ids, const graphBuilder& b) {
  return keepRanked(
      ids, b, kCardCap, [](const Node& card) { return card.Focus; },
      [](const Node& card) {
        return card.Tone == "err"          ? 0
               : card.Tone == "warn"       ? 1
               : card.Kind == "ReplicaSet" ? 3
               : coreKind(card.Kind)       ? 2
                                           : 4;
      });
}

Graph drain(graphBuilder& b) {
  std::vector<std::string> ids = b.sortedIDs();
  if (ids.size() > kCardCap) {
    const std::size_t before = ids.size();
    ids = trimDrawer(ids, b);
    const std::string note = fmt::format("showing {} of {} cards", ids.size(), before);
    for (const std::string& id : ids) {
      Node& card = b.mutableCard(id);
      if (!card.Focus) continue;
      card.Status = card.Status.empty() ? note : card.Status + " · " + note;
    }
  }
  return b.assemble(ids);
}

}  // namespace

Graph BuildRelated(const engine::View& view, std::string_view kind, std::string_view ns,
                   std::string_view name) {
  static const HiddenKinds kNothingHidden;
  graphBuilder b(view, kNothingHidden, false);
  relatedWalk walk(b);
  std::string focus_id;
  int walked = 0, total = 0;
  if (kind == "pods") {
    if (auto pod = engine::FindPod(view, ns, name)) walk.walkPod(*pod, true);
  } else if (kind == "services") {
    if (auto svc = engine::FindService(view, ns, name)) {
      Node card = focusCard("Service", ns, name);
      focus_id = card.ID;
      b.addNode(std::move(card));
      // The pods in name order, so which are walked past the cap does not depend on the view.
      std::vector<k8s::Pod> pods = view.Pods();
      engine::SortByNamespaceName(pods);
      const k8s::Value selector = svc->Selector();
      for (const k8s::Pod& pod : pods) {
        if (pod.Namespace() != ns || !engine::SelectorMatches(selector, pod.Labels())) continue;
        ++total;
        if (walked < kPodCap) {
          walk.walkPod(pod, false);
          ++walked;
        }
      }
    }
  } else if (kind == "deployments") {
    if (auto d = findIn(view.Deployments(), ns, name)) {
      Node card = focusCard("Deployment", ns, name);
      focus_id = card.ID;
      b.addNode(std::move(card));
      std::tie(walked, total) = walk.walkWorkloadDown(focus_id, d->UID(), ns);
    }
  } else if (kind == "statefulsets" || kind == "daemonsets") {
    std::optional<k8s::TypedObject> obj;
    if (kind == "statefulsets") {
      if (auto s = findIn(view.StatefulSets(), ns, name)) obj = *s;
    } else if (auto d = findIn(view.DaemonSets(), ns, name)) {
      obj = *d;
    }
    if (obj) {
      Node card = focusCard(kind == "statefulsets" ? "StatefulSet" : "DaemonSet", ns, name);
      focus_id = card.ID;
      b.addNode(std::move(card));
      std::tie(walked, total) = walk.podsOwnedBy(focus_id, obj->UID(), ns, 0);
    }
  }
  if (!focus_id.empty() && walked < total) b.setStatus(focus_id, partialLabel(walked, total));
  return drain(b);
}

}  // namespace torvane::graph
