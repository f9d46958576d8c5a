// The collecting builder both graphs are drawn with, and the card builders they share; not for use
// outside the module.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/k8s/typed.h"
#include "src/engine/graph/graph.h"
#include "src/engine/pods.h"

namespace torvane::graph {

// Card ids.
std::string nodeID(std::string_view kind, std::string_view ns, std::string_view name);
std::string machineID(std::string_view node_name);
std::string nsCardID(std::string_view ns);
inline constexpr std::string_view kPendingID = "Pending/pen";

// The 16 kinds both trims rank above others.
bool coreKind(std::string_view kind);
// Namespace, Node and Pending cards, which the atlas trim never drops.
bool structural(const Node& card);

// A namespace filter: every namespace when `only` is empty, else exactly that one.
struct NSFilter {
  std::string only;
  bool accepts(std::string_view ns) const { return only.empty() || only == ns; }
};

// One graph build: cards by id (the first card added under an id wins, except that Focus only ever
// turns on) and edges by (From, To, Relation). Owned by one call.
class graphBuilder {
 public:
  graphBuilder(const engine::View& view, const HiddenKinds& hidden, bool show_replica_sets)
      : view_(view), hidden_(hidden), show_replica_sets_(show_replica_sets) {}

  const engine::View& view() const { return view_; }
  bool showReplicaSets() const { return show_replica_sets_; }

  // Whether cards of `kind` are hidden ("Namespace" and "Node" never are).
  bool hides(std::string_view kind) const;
  void addNode(Node card);
  void addEdge(std::string_view from, std::string_view to, std::string_view relation);
  bool hasNode(std::string_view id) const { return cards_.contains(id); }
  std::size_t nodeCount() const { return cards_.size(); }
  // Replaces the Status of the card with that id, when there is one.
  void setStatus(std::string_view id, std::string status);

  // All card ids, ascending.
  std::vector<std::string> sortedIDs() const;
  const Node& card(std::string_view id) const { return cards_.find(id)->second; }
  Node& mutableCard(std::string_view id) { return cards_.find(id)->second; }
  // The graph of these cards (in the given order) and the edges between them, sorted.
  Graph assemble(const std::vector<std::string>& ids) const;

  // ---- related-graph state (lazy indexes, built at most once per call) ----
  std::vector<k8s::Service> services(std::string_view ns);
  // The pods of namespace `ns` with an owner reference to `uid`, by name. (Owners and the objects
  // they own share a namespace, so the index is built for the one namespace a walk asks for.)
  std::vector<k8s::Pod> ownedPods(std::string_view ns, std::string_view uid);
  bool pvcUnbound(std::string_view ns, std::string_view claim);
  std::optional<k8s::ReplicaSet> replicaSet(std::string_view ns, std::string_view name);
  std::optional<k8s::Job> job(std::string_view ns, std::string_view name);
  // Owner card ids already walked upwards; created by the first pod walk.
  std::optional<std::set<std::string, std::less<>>> visited;

 private:
  const engine::View& view_;
  const HiddenKinds& hidden_;
  const bool show_replica_sets_;
  std::map<std::string, Node, std::less<>> cards_;
  struct EdgeHash {
    std::size_t operator()(const Edge& e) const;
  };
  std::unordered_set<Edge, EdgeHash> edges_;  // an edge is its (From, To, Relation)

  std::optional<std::map<std::string, std::vector<k8s::Service>, std::less<>>> services_;
  std::string owned_pods_ns_;  // the namespace owned_pods_ was built for
  std::optional<std::map<std::string, std::vector<k8s::Pod>, std::less<>>> owned_pods_;
  std::optional<std::set<std::string, std::less<>>> pvc_unbound_;
  std::optional<std::map<std::pair<std::string, std::string>, k8s::ReplicaSet, std::less<>>>
      replica_sets_;
  std::optional<std::map<std::pair<std::string, std::string>, k8s::Job, std::less<>>> jobs_;
};

// Card builders shared by the atlas and the related graph.
struct Health {
  std::string status;
  std::string tone;
};
Health podHealth(const k8s::Pod& pod);
Node podNode(const k8s::Pod& pod, bool focus);
Node atlasPodNode(const k8s::Pod& pod, std::string_view placed, const AtlasUsage& usage);
std::int32_t podRestarts(const k8s::Pod& pod);
// CPU millicores and memory MiB (truncated) of the pod's effective requests.
engine::CPUMem podRequests(const k8s::PodSpec& spec);
// "1 pod", "0 pods", "3 pods".
std::string plural(std::int64_t count, std::string_view word);
// The pod's envFrom sources (ConfigMaps, Secrets) of its running containers as cards with
// "envFrom" edges from the pod.
void addEnvFromChips(graphBuilder& b, const k8s::Pod& pod, std::string_view pod_id);
// Adds the card {Kind, NS, Name, Tone} of an object of a namespace and an edge from the card
// `from` to it; returns the card's id.
std::string addLinked(graphBuilder& b, std::string_view from, std::string_view relation,
                      std::string_view kind, std::string_view ns, std::string_view name,
                      std::string_view tone);
// The ids to keep of a graph over `limit` cards: those for which `keep` holds, then the others by
// `rank` (lower first; equal ranks in id order) while fewer than `limit` are kept; in id order.
// `ids` are ascending.
std::vector<std::string> keepRanked(const std::vector<std::string>& ids, const graphBuilder& b,
                                    std::int64_t limit, bool (*keep)(const Node&),
                                    int (*rank)(const Node&));
// The ConfigMap, Secret and claim volumes of a pod as cards with "mounts" and "claims" edges;
// `unbound` tells whether a claim of the pod's namespace is not bound.
template <typename Unbound>
void addVolumeCards(graphBuilder& b, const k8s::Pod& pod, std::string_view pod_id, Unbound unbound);

// The atlas's view of one namespace's contents (the filter accepts exactly one namespace).
void buildWorkloadsView(graphBuilder& b, const NSFilter& filter, const AtlasUsage& usage);
// The host-name-like words of one environment value: lower-cased fields split at anything but
// "-", ".", a-z and 0-9, those that start with a letter; nothing for values over 512 bytes.
std::vector<std::string> hostTokens(std::string_view value);

// ---- template definitions ----

template <typename Unbound>
void addVolumeCards(graphBuilder& b, const k8s::Pod& pod, std::string_view pod_id,
                    Unbound unbound) {
  const std::string_view ns = pod.Namespace();
  for (k8s::Value vol : pod.Spec().Raw()["volumes"].Items()) {
    if (k8s::Value cm = vol["configMap"]; cm && !cm.IsNull()) {
      addLinked(b, pod_id, "mounts", "ConfigMap", ns, cm[k8s::keys::name].String(), "muted");
    } else if (k8s::Value sec = vol["secret"]; sec && !sec.IsNull()) {
      addLinked(b, pod_id, "mounts", "Secret", ns, sec["secretName"].String(), "muted");
    } else if (k8s::Value pvc = vol["persistentVolumeClaim"]; pvc && !pvc.IsNull()) {
      const std::string_view claim = pvc["claimName"].String();
      addLinked(b, pod_id, "claims", "PersistentVolumeClaim", ns, claim,
                unbound(ns, claim) ? "warn" : "muted");
    }
  }
}

}  // namespace torvane::graph
