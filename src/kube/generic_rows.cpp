// Rows of non-core resource types: pack columns when a pack describes the type, else the printer
// columns its custom resource definition declares, else the common row fields from the
// metadata-only watch; and the printer columns themselves (reading, compiling, cells, values, tones).
#include <cmath>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/k8s/client/jsonpath.h"
#include "src/engine/celobj/celobj.h"
#include "src/engine/pack/pack.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"
#include "src/kube/internal.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace {

constexpr std::size_t kPrinterColumnsMax = 6;
constexpr std::size_t kCellValuesMax = 8;

bool InNamespace(k8s::Value root, std::string_view ns) {
  return ns.empty() || root[k8s::keys::metadata][k8s::keys::namespace_].String() == ns;
}

Row RowOf(k8s::Value root) {
  const k8s::Value meta = root[k8s::keys::metadata];
  return baseRow(meta[k8s::keys::name].String(), meta[k8s::keys::namespace_].String(),
                 meta[k8s::keys::creationTimestamp].String());
}

void Put(RowMap& rows, Row r) {
  std::string key = r.ID;
  rows.insert_or_assign(rows.end(), std::move(key), std::move(r));
}

}  // namespace

// ---- Printer columns ----------------------------------------------------------------------------

std::vector<CRColumn> parsePrinterColumns(k8s::Value entries) {
  std::vector<CRColumn> out;
  std::set<std::string, std::less<>> used;
  for (k8s::Value e : entries.Items()) {
    if (!e.IsObject()) continue;
    const std::string_view name = e["name"].String();
    const std::string_view path = e["jsonPath"].String();
    const std::string_view type = e["type"].String();
    const std::int64_t priority = e["priority"].GetInt().value_or(0);
    if (priority > 0 || name.empty() || path.empty() || path == ".metadata.creationTimestamp") continue;
    std::string key = pack::slug(name);
    if (key.empty() || used.contains(key)) continue;
    used.insert(key);
    out.push_back(CRColumn{std::move(key), std::string(name), std::string(type), std::string(path)});
    if (out.size() == kPrinterColumnsMax) break;
  }
  return out;
}

std::vector<compiledCRColumn> compileCRColumns(const std::vector<CRColumn>& cols) {
  std::vector<compiledCRColumn> out;
  for (const CRColumn& c : cols) {
    auto jp = k8s::JsonPath::Parse("{" + c.Path + "}");
    if (!jp) continue;
    out.push_back(compiledCRColumn{c, std::move(*jp)});
  }
  return out;
}

std::string_view crTone(std::string_view text) {
  const std::string t = lowerUnicode(text);
  for (std::string_view w : {"true", "ready", "bound", "active", "running", "healthy", "available", "succeeded",
                             "established"}) {
    if (t == w) return kToneOK;
  }
  for (std::string_view w : {"unknown", "pending", "updating", "progressing", "provisioning"}) {
    if (t == w) return kToneWarn;
  }
  for (std::string_view w : {"false", "error", "failed", "degraded", "unhealthy", "terminating"}) {
    if (t == w) return kToneErr;
  }
  return "";
}

std::string formatCRValue(k8s::Value v, std::string_view type, const base::Clock& clock) {
  if (type == "date" && v.IsString()) {
    if (auto t = base::ParseRFC3339(v.String())) return agoShort(*t, clock);
  }
  switch (v.type()) {
    case k8s::Type::kBool:
      return v.Bool() ? "true" : "false";
    case k8s::Type::kNumber: {
      if (auto i = v.GetInt()) return fmt::format("{}", *i);
      const double d = v.GetDouble().value_or(0);
      if (std::isfinite(d) && d == std::trunc(d)) {
        // Integral values beyond the int64 range keep all their digits.
        if (std::fabs(d) < 9.2e18) return fmt::format("{}", static_cast<std::int64_t>(d));
        return fmt::format("{:.0f}", d);
      }
      return base::FormatFloatG(d);
    }
    case k8s::Type::kString:
      return std::string(v.String());
    default:
      return k8s::JsonPathValueText(v);
  }
}

std::map<std::string, Cell> crCells(const std::vector<compiledCRColumn>& cols, k8s::Value obj,
                                    const base::Clock& clock) {
  std::map<std::string, Cell> out;
  for (const compiledCRColumn& c : cols) {
    Cell result = cell(kNoValue, kToneMuted);
    auto found = c.jp.FindResults(obj);
    if (found && !found->empty()) {
      std::vector<std::string> texts;
      std::size_t total = 0;
      for (const auto& set : *found) {
        for (k8s::Value v : set) {
          if (v.IsNull()) continue;
          ++total;
          if (texts.size() < kCellValuesMax) texts.push_back(formatCRValue(v, c.col.Type, clock));
        }
      }
      if (!texts.empty()) {
        const std::string_view tone = crTone(texts.front());
        result = joinedCellOf(texts, total, tone);
      }
    }
    out.insert_or_assign(c.col.Key, std::move(result));
  }
  return out;
}

std::vector<CRColumn> Cluster::crdPrinterColumns(std::string_view key) const {
  auto gvr = parseGVR(key);
  if (!gvr || gvr->Group.empty()) return {};
  std::shared_ptr<k8s::Informer> crds;
  {
    std::lock_guard lock(genericMu_);
    auto it = generic_.find(std::string(kCRDKey));
    if (it == generic_.end()) return {};
    crds = it->second.inf;
  }
  k8s::ObjectPtr def = crds->GetStore().Get(gvr->Resource + "." + gvr->Group);
  if (!def) return {};
  for (k8s::Value v : def->Root()[k8s::keys::spec]["versions"].Items()) {
    if (!v.IsObject() || !v[k8s::keys::name].IsString() || v[k8s::keys::name].String() != gvr->Version) continue;
    return parsePrinterColumns(v["additionalPrinterColumns"]);
  }
  return {};
}

// ---- Generic rows -------------------------------------------------------------------------------

base::Result<SharedRows> Cluster::GenericRowsShared(std::string_view key, std::string_view ns) {
  if (const CoreKind* core = CoreKindByGVRKey(canonicalGVRKey(key))) return RowsShared(core->ID, ns);
  auto rows = GenericRows(key, ns);
  if (!rows) return base::Fail(rows.error());
  return ShareRows(std::move(*rows));
}

base::Result<RowMap> Cluster::GenericRows(std::string_view key_arg, std::string_view ns_arg) {
  const std::string key = canonicalGVRKey(key_arg);
  if (const CoreKind* core = CoreKindByGVRKey(key)) return Rows(core->ID, ns_arg);
  EnsureGeneric(key, false);
  std::string ns(ns_arg);
  std::shared_ptr<k8s::Informer> meta;
  bool undiscovered = false;
  auto parsed = parseGVR(key);
  std::optional<std::string> failed_gv;  // of the key's group, in the last sweep
  {
    std::lock_guard lock(genericMu_);
    if (auto it = generic_.find(key); it != generic_.end()) {
      touchLocked(it->second);
      meta = it->second.inf;
    }
    if (auto it = resources_.find(key); it != resources_.end() && !it->second.Namespaced) ns.clear();
    undiscovered = resources_.empty() && !stopped_;
    // A type whose definition was deleted is gone, though its group's document failed the last sweep
    // (as it does when the sweep reads it just after the deletion).
    if (parsed && !stopped_ && !deletedTypes_.contains({parsed->Group, parsed->Resource})) {
      if (auto it = discoveryFailedGroups_.find(parsed->Group); it != discoveryFailedGroups_.end()) failed_gv = it->second;
    }
  }
  if (!meta) {
    // Not watchable only where discovery has looked: its answer may yet bring the type.
    if (clients_.meta && parsed && !unwatchedGVRs().contains(*parsed)) {
      if (undiscovered) return base::Fail(notDiscoveredYet(key_arg));
      if (failed_gv) return base::Fail(notAnsweredYet(key_arg, *failed_gv));
    }
    return base::Fail(APIErr(404, "resource {} is not watchable", base::Quote(key_arg)));
  }

  RowMap rows;
  if (const pack::Descriptor* d = descriptorFor(key)) {
    auto full = EnsureGenericFull(key);
    if (full && full->HasSynced()) {
      const base::SysTime t = now();
      for (const k8s::ObjectPtr& o : full->GetStore().List()) {
        const k8s::Value root = o->Root();
        if (!InNamespace(root, ns)) continue;
        Row r = RowOf(root);
        pack::EvalContext ctx;
        ctx.now = t;
        ctx.vars["age"] = cel::Value::String(objectAge(root, t));
        if (auto prom = promValues(key, r.Namespace, r.Name)) ctx.vars["prom"] = celNumberMap(*prom);
        for (const pack::ColumnValue& v : d->Cells(celobj::FromObject(root), ctx)) {
          r.Cells.insert_or_assign(v.key, descCell(v));
        }
        Put(rows, std::move(r));
      }
      kickPromResolve(key, d, ns);
      return rows;
    }
  }

  if (std::vector<CRColumn> cols = crdPrinterColumns(key); !cols.empty()) {
    auto full = EnsureGenericFull(key);
    if (full && full->HasSynced()) {
      const std::vector<compiledCRColumn> compiled = compileCRColumns(cols);
      for (const k8s::ObjectPtr& o : full->GetStore().List()) {
        const k8s::Value root = o->Root();
        if (!InNamespace(root, ns)) continue;
        Row r = RowOf(root);
        r.Cells = crCells(compiled, root, clock_);
        Put(rows, std::move(r));
      }
      return rows;
    }
  }

  // The watch of definitions keeps whole objects rather than metadata-only ones, so its type has
  // no metadata rows (the definitions are offered through the "crds" blob instead).
  if (key == kCRDKey) return rows;
  for (const k8s::ObjectPtr& o : meta->GetStore().List()) {
    const k8s::Value root = o->Root();
    if (!InNamespace(root, ns)) continue;
    Put(rows, RowOf(root));
  }
  return rows;
}

}  // namespace torvane::kube
