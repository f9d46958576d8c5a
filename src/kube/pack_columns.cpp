// The cluster's side of resource packs: the descriptor of a catalogued type or a core kind, the
// pack columns marked "extend" added to core lists, the list of those columns for the user
// interface, the objects a pack relates to an object, and the objects of any apiVersion and Kind for
// pack evaluation.
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"
#include "src/engine/celobj/celobj.h"
#include "src/engine/pack/pack.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace {

constexpr std::size_t kRelationsMax = 200;

// The text after the last "/" (the whole text without one).
std::string kindOfGVK(std::string_view gvk) {
  auto slash = gvk.rfind('/');
  return std::string(slash == std::string_view::npos ? gvk : gvk.substr(slash + 1));
}

}  // namespace

cel::Value celNumberMap(const std::map<std::string, double>& m) {
  std::vector<std::pair<cel::Value, cel::Value>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(cel::Value::String(k), cel::Value::Double(v));
  return cel::Value::Map(std::move(entries));
}

std::string objectAge(k8s::Value obj, base::SysTime now) {
  const base::SysTime t = timeOf(obj[k8s::keys::metadata][k8s::keys::creationTimestamp]);
  // An object without a creation time is as old as a duration can be.
  if (t == base::SysTime{}) return durShort(std::chrono::nanoseconds::max());
  return durShort(base::SatDiff(now, t));
}

const pack::Descriptor* Cluster::descriptorFor(std::string_view key) const {
  if (!packs_) return nullptr;
  std::string gvk;
  {
    std::lock_guard lock(genericMu_);
    auto it = resources_.find(std::string(key));
    if (it == resources_.end()) return nullptr;
    gvk = gvkText(it->second.Group, it->second.Version, it->second.Kind);
  }
  return packs_->Descriptor(gvk);
}

const pack::Descriptor* Cluster::descriptorForCoreKind(std::string_view id) const {
  if (!packs_) return nullptr;
  const CoreKind* row = CoreKindByID(id);
  if (!row) return nullptr;
  return packs_->Descriptor(row->APIVersion + "/" + row->Kind);
}

SharedRows Cluster::extendRows(std::string_view id, std::string_view ns, SharedRows rows) {
  const pack::Descriptor* d = descriptorForCoreKind(id);
  if (!d) return rows;
  const std::vector<const pack::Column*> cols = d->ExtendColumns();

  if (d->PromQueries() && !d->PromQueries()->empty()) {
    std::vector<promql::PromTarget> targets;
    targets.reserve(rows.size());
    for (const RowPtr& r : rows) targets.push_back({r->Namespace, r->Name});
    kickPromResolveWith(
        id, d, ns, [targets = std::move(targets)] { return targets; },
        [sink = dirt_, name = Name, kind = std::string(id)] { sink->MarkKindDirty(name, kind); });
  }
  if (cols.empty()) return rows;

  // Pack cells read the time, scrapes and Prometheus values: a row with them is a new row each read
  // (shared rows are never modified).
  const base::SysTime now = clock_.Now();
  for (RowPtr& shared : rows) {
    k8s::ObjectPtr obj = objectByName(id, shared->Namespace, shared->Name);
    if (!obj) continue;
    auto r = std::make_shared<Row>(*shared);
    const k8s::Value root = obj->Root();
    pack::EvalContext ctx;
    ctx.now = now;
    if (root[k8s::keys::metadata].IsObject()) ctx.vars["age"] = cel::Value::String(objectAge(root, now));
    if (id == "pods" && scrape::AsksToBeScraped(k8s::Pod(obj))) {
      const std::string pod_key = r->Namespace + "/" + r->Name;
      kickPodScrape(pod_key);
      if (auto vals = scrapeVals(pod_key)) ctx.vars["scrape"] = celNumberMap(*vals);
    }
    if (auto prom = promValues(id, r->Namespace, r->Name)) ctx.vars["prom"] = celNumberMap(*prom);
    for (const pack::ColumnValue& v : d->CellsOf(cols, celobj::FromObject(root), ctx)) {
      // Cells of the core row builder win over pack cells of the same key.
      r->Cells.try_emplace(v.key, descCell(v));
    }
    shared = std::move(r);
  }
  return rows;
}

std::vector<CoreExt> Cluster::coreExts() const {
  std::vector<CoreExt> out;
  if (!packs_) return out;
  for (const CoreKind& row : coreKinds()) {
    const pack::Descriptor* d = packs_->Descriptor(row.APIVersion + "/" + row.Kind);
    if (!d) continue;
    std::vector<const pack::Column*> cols = d->ExtendColumns();
    if (cols.empty()) continue;
    CoreExt ext{row.ID, {}};
    for (const pack::Column* col : cols) ext.Columns.push_back(CRColumn{col->Key(), col->name, "string", ""});
    out.push_back(std::move(ext));
  }
  return out;
}

std::pair<std::string, std::vector<PackRelation>> Cluster::PackRelations(std::string_view key, std::string_view ns,
                                                                         std::string_view name) {
  std::vector<PackRelation> rels;
  const pack::Descriptor* d = descriptorFor(key);
  if (!d) return {"", rels};
  auto full = EnsureGenericFull(key);
  if (!full) return {d->Kind(), rels};
  k8s::ObjectPtr obj = full->GetStore().Get(ns.empty() ? std::string(name) : fmt::format("{}/{}", ns, name));
  if (!obj) return {d->Kind(), rels};
  const cel::Value owner = celobj::FromObject(obj->Root());

  for (const pack::Edge& e : d->Edges(owner, pack::EvalContext{})) {
    rels.push_back(PackRelation{kindOfGVK(e.to_gvk), e.namespace_.empty() ? std::string(ns) : e.namespace_, e.name,
                                e.rel});
  }
  for (const pack::MatchRelation& m : d->MatchRelations()) {
    auto candidates = objectsOfGVK(m.to_gvk);
    if (!candidates) continue;
    const std::string kind = kindOfGVK(m.to_gvk);
    for (const k8s::ObjectPtr& cand : *candidates) {
      if (rels.size() >= kRelationsMax) break;
      if (!m.Matches(celobj::FromObject(cand->Root()), owner)) continue;
      const k8s::Value meta = cand->Root()[k8s::keys::metadata];
      rels.push_back(PackRelation{kind, std::string(meta[k8s::keys::namespace_].String()),
                                  std::string(meta[k8s::keys::name].String()), m.rel});
    }
  }
  return {d->Kind(), rels};
}

}  // namespace torvane::kube
