// Relationship graphs of one cluster for the user interface, read through `engine::View`:
//   - the atlas, a map the user zooms through: one card per namespace, the contents of one
//     namespace, or the cluster's nodes with the pods placed on them (`BuildAtlasWith`);
//   - the related graph, the neighbourhood of one object shown beside it (`BuildRelated`).
// Both return a `Graph` of cards (`Node`) and directed, labelled edges (`Edge`). Card ids are Kind,
// namespace and name joined by "/" (a cluster node's card has an empty namespace: "Node//n1"); a
// namespace card is "Namespace/" + the name; unscheduled pods gather on the card "Pending/pen".
// Edges carry one of the relation words "owns", "scales", "selects", "mounts", "claims", "routes",
// "calls", "runsOn" and "envFrom" (and, for pack relations, the pack's own word).
//
// Every function is a pure function of its arguments and of the view's lists at the moment of the
// call; where a view list comes in no fixed order and the answer would depend on it, the objects
// are taken by namespace and name, so the same cluster always gives the same graph. No state
// survives a call; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "src/engine/vocabulary.h"

namespace torvane::graph {

// One card. JSON keys "id", "kind", "ns", "name", "status", "tone" and "focus" are always written;
// the others are left out when empty, zero or false.
struct Node {
  std::string ID{};
  std::string Kind{};  // the object's kind, or "Pending" for the unscheduled-pods bucket
  std::string NS{};    // a namespace card's own name; empty for nodes and the bucket
  std::string Name{};
  std::string Status{};  // short status text; may be empty
  std::string Tone{};    // "err", "warn", "ok", "accent" or "muted"
  bool Focus = false;    // the object a related graph is centred on
  std::string Group{};   // passed on unchanged; no builder here sets it
  std::int32_t Ready = 0;
  std::int32_t Desired = 0;
  std::string
      Placed{};  // atlas pod cards: the node name (workloads view) or namespace (nodes view)
  std::string NodeName{};  // atlas pod cards: the pod's node, or "unscheduled"
  std::int32_t Restarts = 0;
  std::int64_t CpuReqM = 0;   // atlas pod cards: CPU request, millicores
  std::int64_t MemReqMi = 0;  // atlas pod cards: memory request, MiB
  std::int64_t CpuUseM = 0;
  std::int64_t MemUseMi = 0;
  std::int64_t CpuAllocM = 0;      // node cards: allocatable CPU
  std::int64_t MemAllocMi = 0;     // node cards: allocatable memory
  std::int64_t CpuReqTotalM = 0;   // node cards: CPU requests of the pods on the node
  std::int64_t MemReqTotalMi = 0;  // node cards: memory requests of the pods on the node
  std::string Detail{};            // the card's second line

  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  std::string From;
  std::string To;
  std::string Relation;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// Cards in ascending order of id; edges in ascending order of From + "|" + To + "|" + Relation.
struct Graph {
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;

  friend bool operator==(const Graph&, const Graph&) = default;
};

// {"nodes": [...], "edges": [...]} with the keys above.
boost::json::value ToJson(const Node& n);
boost::json::value ToJson(const Edge& e);
boost::json::value ToJson(const Graph& g);

// A pod's measured use: CPU in millicores and memory in MiB, 0 when not measured.
struct PodUse {
  std::int64_t CpuM = 0;
  std::int64_t MemMi = 0;
};
// (namespace, pod name) -> the pod's latest use. May be empty.
using AtlasUsage = std::function<PodUse(std::string_view ns, std::string_view pod)>;

// Kind words the user hid ("Pod", "Secret", ...); "Namespace" and "Node" cards are never hidden.
using HiddenKinds = std::set<std::string, std::less<>>;

// The atlas card budgets a cluster setting may choose.
bool ValidNodeBudget(int budget);
// The budget when valid, else 500.
int BudgetOr(int budget);

// The atlas. `mode` "nodes" gives the nodes view, where `open` is a node card's id or "Pending/pen"
// whose pods are drawn; otherwise a non-empty `ns` gives that namespace's workloads view, and an
// empty one the namespace summary, where `open` names a namespace (not its card id) drawn inline.
// `ns` filters the pods drawn in the nodes view. At most `budget` cards besides namespace, node and
// bucket cards (500 when `budget` <= 0); cards in trouble ("err", then "warn") and of well-known
// kinds are kept first. `show_replica_sets` also draws owned ReplicaSets that still count replicas.
Graph BuildAtlasWith(const engine::View& view, std::string_view ns, std::string_view open,
                     std::string_view mode, int budget, const HiddenKinds& hidden,
                     bool show_replica_sets, const AtlasUsage& usage);

// The neighbourhood of one object: `kind` is the kind id "pods", "services", "deployments",
// "statefulsets" or "daemonsets" (compared exactly). The object's card has Focus; at most 20 pods
// are walked from a Service or workload (the first by name), at most 200 cards returned. An empty
// graph for any other kind or an object that is not found.
Graph BuildRelated(const engine::View& view, std::string_view kind, std::string_view ns,
                   std::string_view name);

// A relation a resource pack declares for an object.
struct PackRelation {
  std::string Kind;
  std::string NS;
  std::string Name;
  std::string Rel;  // the pack's relation word
};

// Adds pack relations to a related graph: from the first card with Focus (appending a focus card
// {kind_name + "/" + ns + "/" + name, kind_name, ns, name} when there is none), one appended card
// {Kind/NS/Name} and one edge {focus, that card, Rel} per relation, in order. Cards and edges are
// appended after the graph's own, unsorted; a relation's card is appended even when a card of that
// id exists. Nothing changes without relations.
void AddPackRelations(Graph& g, std::string_view kind_name, std::string_view ns,
                      std::string_view name, std::span<const PackRelation> relations);

}  // namespace torvane::graph
