// The graph model: ids, the collecting builder, the shared card builders and the JSON form.

#include <algorithm>
#include <functional>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/engine/graph/builder.h"

namespace torvane::graph {
namespace json = boost::json;

std::string nodeID(std::string_view kind, std::string_view ns, std::string_view name) {
  return engine::WorkloadKey(kind, ns, name);
}
std::string machineID(std::string_view node_name) { return nodeID("Node", "", node_name); }
std::string nsCardID(std::string_view ns) { return fmt::format("Namespace/{}", ns); }

bool coreKind(std::string_view kind) {
  static const std::set<std::string_view> known = {"Pod",
                                                   "Deployment",
                                                   "ReplicaSet",
                                                   "StatefulSet",
                                                   "DaemonSet",
                                                   "Job",
                                                   "CronJob",
                                                   "Service",
                                                   "Ingress",
                                                   "ConfigMap",
                                                   "Secret",
                                                   "PersistentVolumeClaim",
                                                   "HorizontalPodAutoscaler",
                                                   "Node",
                                                   "Namespace",
                                                   "Pending"};
  return known.contains(kind);
}

bool structural(const Node& card) {
  return card.Kind == "Namespace" || card.Kind == "Node" || card.Kind == "Pending";
}

bool ValidNodeBudget(int budget) { return budget == 200 || budget == 350 || budget == 500; }
int BudgetOr(int budget) { return ValidNodeBudget(budget) ? budget : 500; }

// ---------------------------------------------------------------------------------------------
// The builder.

bool graphBuilder::hides(std::string_view kind) const {
  return kind != "Namespace" && kind != "Node" && hidden_.contains(kind);
}

void graphBuilder::addNode(Node card) {
  if (hides(card.Kind)) return;
  auto it = cards_.find(card.ID);
  if (it == cards_.end()) {
    std::string id = card.ID;
    cards_.emplace(std::move(id), std::move(card));
  } else if (card.Focus) {
    it->second.Focus = true;
  }
}

std::size_t graphBuilder::EdgeHash::operator()(const Edge& e) const {
  const std::hash<std::string_view> h;
  std::size_t seed = h(e.From);
  seed ^= h(e.To) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  seed ^= h(e.Relation) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  return seed;
}

void graphBuilder::addEdge(std::string_view from, std::string_view to, std::string_view relation) {
  edges_.insert(Edge{std::string(from), std::string(to), std::string(relation)});
}

void graphBuilder::setStatus(std::string_view id, std::string status) {
  if (auto it = cards_.find(id); it != cards_.end()) it->second.Status = std::move(status);
}

std::vector<std::string> graphBuilder::sortedIDs() const {
  std::vector<std::string> ids;
  ids.reserve(cards_.size());
  for (const auto& [id, card] : cards_) ids.push_back(id);  // the map is ordered by id
  return ids;
}

Graph graphBuilder::assemble(const std::vector<std::string>& ids) const {
  Graph g;
  g.Nodes.reserve(ids.size());
  std::set<std::string_view> kept;
  for (const std::string& id : ids) {
    g.Nodes.push_back(cards_.find(id)->second);
    kept.insert(id);
  }
  std::vector<std::pair<std::string, const Edge*>> edges;
  for (const Edge& e : edges_) {
    if (kept.contains(e.From) && kept.contains(e.To)) {
      edges.emplace_back(fmt::format("{}|{}|{}", e.From, e.To, e.Relation), &e);
    }
  }
  std::sort(edges.begin(), edges.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  g.Edges.reserve(edges.size());
  for (const auto& [order, e] : edges) g.Edges.push_back(*e);
  return g;
}

// ---- related-graph indexes ----

std::vector<k8s::Service> graphBuilder::services(std::string_view ns) {
  if (!services_) {
    services_.emplace();
    std::vector<k8s::Service> all = view_.Services();
    engine::SortByNamespaceName(all);
    for (k8s::Service& s : all) (*services_)[std::string(s.Namespace())].push_back(std::move(s));
  }
  auto it = services_->find(ns);
  return it == services_->end() ? std::vector<k8s::Service>{} : it->second;
}

std::vector<k8s::Pod> graphBuilder::ownedPods(std::string_view ns, std::string_view uid) {
  if (!owned_pods_ || owned_pods_ns_ != ns) {
    owned_pods_.emplace();
    owned_pods_ns_ = ns;
    for (const k8s::Pod& pod : view_.Pods()) {
      if (pod.Namespace() != ns) continue;
      std::set<std::string_view> uids;
      for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
        if (uids.insert(o.UID()).second) (*owned_pods_)[std::string(o.UID())].push_back(pod);
      }
    }
    // Each list by namespace and name, so that the pods walked past a cap are always the same.
    for (auto& [uid, pods] : *owned_pods_) engine::SortByNamespaceName(pods);
  }
  auto it = owned_pods_->find(uid);
  return it == owned_pods_->end() ? std::vector<k8s::Pod>{} : it->second;
}

bool graphBuilder::pvcUnbound(std::string_view ns, std::string_view claim) {
  if (!pvc_unbound_) {
    pvc_unbound_.emplace();
    for (const k8s::PersistentVolumeClaim& c : view_.PVCs()) {
      if (c.Status()[k8s::keys::phase].String() != "Bound") {
        pvc_unbound_->insert(fmt::format("{}/{}", c.Namespace(), c.Name()));
      }
    }
  }
  return pvc_unbound_->contains(fmt::format("{}/{}", ns, claim));
}

namespace {

// The object of `index` (built from `list` on first use) with that namespace and name.
template <typename T>
std::optional<T> byKey(
    std::optional<std::map<std::pair<std::string, std::string>, T, std::less<>>>& index,
    const std::function<std::vector<T>()>& list, std::string_view ns, std::string_view name) {
  if (!index) {
    index.emplace();
    for (T& o : list()) {
      std::pair<std::string, std::string> key{o.Namespace(), o.Name()};
      index->emplace(std::move(key), std::move(o));
    }
  }
  auto it = index->find(std::pair<std::string, std::string>{ns, name});
  if (it == index->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<k8s::ReplicaSet> graphBuilder::replicaSet(std::string_view ns,
                                                        std::string_view name) {
  return byKey<k8s::ReplicaSet>(
      replica_sets_, [this] { return view_.ReplicaSets(); }, ns, name);
}

std::optional<k8s::Job> graphBuilder::job(std::string_view ns, std::string_view name) {
  return byKey<k8s::Job>(
      jobs_, [this] { return view_.Jobs(); }, ns, name);
}

std::vector<std::string> keepRanked(const std::vector<std::string>& ids, const graphBuilder& b,
                                    std::int64_t limit, bool (*keep)(const Node&),
                                    int (*rank)(const Node&)) {
  std::vector<std::string> kept;
  std::vector<std::pair<int, const std::string*>> candidates;  // (rank, id) in id order
  for (const std::string& id : ids) {
    const Node& card = b.card(id);
    if (keep(card)) {
      kept.push_back(id);
    } else {
      candidates.emplace_back(rank(card), &id);
    }
  }
  const std::int64_t room = limit - static_cast<std::int64_t>(kept.size());
  if (room > 0) {
    // Stable: equal ranks keep their id order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    const std::size_t n = std::min(candidates.size(), static_cast<std::size_t>(room));
    for (std::size_t i = 0; i < n; ++i) kept.push_back(*candidates[i].second);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::string addLinked(graphBuilder& b, std::string_view from, std::string_view relation,
                      std::string_view kind, std::string_view ns, std::string_view name,
                      std::string_view tone) {
  std::string id = nodeID(kind, ns, name);
  b.addNode(Node{.ID = id,
                 .Kind = std::string(kind),
                 .NS = std::string(ns),
                 .Name = std::string(name),
                 .Tone = std::string(tone)});
  b.addEdge(from, id, relation);
  return id;
}

// ---------------------------------------------------------------------------------------------
// Card builders.

Health podHealth(const k8s::Pod& pod) {
  const std::string_view phase = pod.Phase();
  Health h{std::string(phase), "muted"};
  if (phase == "Failed") {
    h.tone = "err";
  } else if (phase == "Pending") {
    h.tone = "warn";
  } else if (phase == "Running") {
    h.tone = "ok";
  }
  for (const k8s::ContainerStatus& s : engine::RunningContainerStatuses(pod)) {
    if (s.WaitingReason() == "CrashLoopBackOff") return Health{"CrashLoopBackOff", "err"};
  }
  return h;
}

Node podNode(const k8s::Pod& pod, bool focus) {
  Health h = podHealth(pod);
  return Node{.ID = nodeID("Pod", pod.Namespace(), pod.Name()),
              .Kind = "Pod",
              .NS = std::string(pod.Namespace()),
              .Name = std::string(pod.Name()),
              .Status = std::move(h.status),
              .Tone = std::move(h.tone),
              .Focus = focus};
}

std::int32_t podRestarts(const k8s::Pod& pod) {
  std::int64_t n = 0;  // a sum of int32 counts, clamped on the way out
  for (const k8s::ContainerStatus& s : engine::RunningContainerStatuses(pod)) {
    n += s.RestartCount();
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

engine::CPUMem podRequests(const k8s::PodSpec& spec) {
  engine::CPUMem r = engine::PodResourceTotals(engine::ResourceDimension::kRequests, spec);
  r.MemBytes /= 1048576;
  return r;
}

Node atlasPodNode(const k8s::Pod& pod, std::string_view placed, const AtlasUsage& usage) {
  Node card = podNode(pod, false);
  card.Placed = placed;
  card.NodeName = pod.NodeName().empty() ? "unscheduled" : std::string(pod.NodeName());
  card.Restarts = podRestarts(pod);
  const engine::CPUMem req = podRequests(pod.Spec());
  card.CpuReqM = req.CPUMilli;
  card.MemReqMi = req.MemBytes;
  if (usage) {
    const PodUse use = usage(pod.Namespace(), pod.Name());
    card.CpuUseM = use.CpuM;
    card.MemUseMi = use.MemMi;
  }
  return card;
}

std::string plural(std::int64_t count, std::string_view word) {
  if (count == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", count, word);
}

void addEnvFromChips(graphBuilder& b, const k8s::Pod& pod, std::string_view pod_id) {
  const std::string_view ns = pod.Namespace();
  for (const k8s::Container& c : engine::RunningContainers(pod.Spec())) {
    for (k8s::Value src : c.Raw()["envFrom"].Items()) {
      for (std::string_view kind : {"ConfigMap", "Secret"}) {
        const k8s::Value ref = src[kind == "ConfigMap" ? "configMapRef" : "secretRef"];
        if (!ref || ref.IsNull()) continue;
        addLinked(b, pod_id, "envFrom", kind, ns, ref[k8s::keys::name].String(), "muted");
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// JSON and pack relations.

json::value ToJson(const Node& n) {
  json::object o;
  o["id"] = n.ID;
  o["kind"] = n.Kind;
  o["ns"] = n.NS;
  o["name"] = n.Name;
  o["status"] = n.Status;
  o["tone"] = n.Tone;
  o["focus"] = n.Focus;
  auto text = [&o](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto number = [&o](std::string_view key, std::int64_t v) {
    if (v != 0) o[key] = v;
  };
  text("group", n.Group);
  number("ready", n.Ready);
  number("desired", n.Desired);
  text("placed", n.Placed);
  text("nodeName", n.NodeName);
  number("restarts", n.Restarts);
  number("cpuReqM", n.CpuReqM);
  number("memReqMi", n.MemReqMi);
  number("cpuUseM", n.CpuUseM);
  number("memUseMi", n.MemUseMi);
  number("cpuAllocM", n.CpuAllocM);
  number("memAllocMi", n.MemAllocMi);
  number("cpuReqTotalM", n.CpuReqTotalM);
  number("memReqTotalMi", n.MemReqTotalMi);
  text("detail", n.Detail);
  return o;
}

json::value ToJson(const Edge& e) {
  return json::object{{"from", e.From}, {"to", e.To}, {"relation", e.Relation}};
}

json::value ToJson(const Graph& g) {
  json::array nodes, edges;
  for (const Node& n : g.Nodes) nodes.push_back(ToJson(n));
  for (const Edge& e : g.Edges) edges.push_back(ToJson(e));
  return json::object{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

void AddPackRelations(Graph& g, std::string_view kind_name, std::string_view ns,
                      std::string_view name, std::span<const PackRelation> relations) {
  if (relations.empty()) return;
  std::string focus;
  for (const Node& n : g.Nodes) {
    if (n.Focus) {
      focus = n.ID;
      break;
    }
  }
  if (focus.empty()) {
    focus = fmt::format("{}/{}/{}", kind_name, ns, name);
    g.Nodes.push_back(Node{.ID = focus,
                           .Kind = std::string(kind_name),
                           .NS = std::string(ns),
                           .Name = std::string(name),
                           .Focus = true});
  }
  for (const PackRelation& r : relations) {
    std::string id = fmt::format("{}/{}/{}", r.Kind, r.NS, r.Name);
    g.Nodes.push_back(Node{.ID = id, .Kind = r.Kind, .NS = r.NS, .Name = r.Name});
    g.Edges.push_back(Edge{focus, std::move(id), r.Rel});
  }
}

}  // namespace torvane::graph
