// Rows and cells: the common row constructor, the formatters, the composite cells, Unicode
// lower-casing, and Rows, the live list of one core kind.
#include <algorithm>
#include <cmath>
#include <functional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <unicode/ustring.h>

#include "lib/base/goformat.h"
#include "lib/k8s/labels.h"
#include "src/engine/pack/pack.h"
#include "src/kube/cluster.h"
#include "src/kube/detail.h"
#include "src/kube/helpers.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace json = boost::json;

namespace {

constexpr std::size_t kJoinedMax = 8;
constexpr std::size_t kItemRunes = 40;
constexpr std::size_t kEventRowsMax = 500;

// "2024-05-01T09:30:00Z": already the form Created is written in.
bool CanonicalTime(std::string_view s) {
  if (s.size() != 20 || s[19] != 'Z') return false;
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = s[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != 'T') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

std::string CutItem(std::string_view s) { return base::TruncateRunes(s, kItemRunes); }

}  // namespace

// ---- Shared rows --------------------------------------------------------------------------------

const std::string* RowForms::Keep(int slot, std::string form) const {
  auto made = std::make_unique<const std::string>(std::move(form));
  const std::string* none = nullptr;
  if (forms_[slot].compare_exchange_strong(none, made.get(), std::memory_order_acq_rel)) return made.release();
  return none;  // another reader's, kept first
}

void RowForms::Reset() noexcept {
  for (auto& form : forms_) delete form.exchange(nullptr);
  noted_.store(0);
}

RowMap CopyRows(const SharedRows& rows) {
  RowMap out;
  for (const RowPtr& r : rows) out.insert_or_assign(out.end(), r->ID, *r);
  return out;
}

SharedRows ShareRows(RowMap rows) {
  SharedRows out;
  out.reserve(rows.size());
  for (auto& [id, r] : rows) out.push_back(std::make_shared<const Row>(std::move(r)));
  return out;
}

bool InRowOrder(const SharedRows& rows) {
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!(rows[i - 1]->ID < rows[i]->ID)) return false;
  }
  return true;
}

void SortRows(SharedRows& rows) {
  SortByRowID(rows, [](const RowPtr& r) -> const std::string& { return r->ID; });
}

// ---- Rows and cells ----------------------------------------------------------------------------

Row baseRow(std::string_view name, std::string_view ns, std::string_view created) {
  Row r;
  r.ID.reserve(ns.size() + 1 + name.size());
  r.ID.append(ns).append("/").append(name);
  r.Name = name;
  r.Namespace = ns;
  if (CanonicalTime(created)) {
    r.Created = created;
  } else if (!created.empty()) {
    if (auto t = base::ParseRFC3339(created)) r.Created = base::FormatRFC3339(*t);
  }
  return r;
}

Row baseRow(std::string_view name, std::string_view ns, base::SysTime created) {
  Row r = baseRow(name, ns, std::string_view());
  if (created != base::SysTime{}) r.Created = base::FormatRFC3339(created);
  return r;
}

Cell cell(std::string_view text, std::string_view tone) { return Cell{std::string(text), std::string(tone), 0, 0}; }

Cell barCell(std::string_view text, std::string_view tone, double used, double capacity) {
  Cell c = cell(text, tone);
  if (capacity > 0) {
    c.BarUse = used;
    c.BarCap = capacity;
  }
  return c;
}

// ---- Formatters ---------------------------------------------------------------------------------

std::string fmtCPU(double m) {
  if (!(m > 0)) return std::string(kNoValue);
  if (m < 1000) return fmt::format("{}m", static_cast<std::int64_t>(m + 0.5));
  std::string s = fmt::format("{:.2f}", m / 1000);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + "c";
}

std::string fmtMem(double b) {
  constexpr double kKi = 1024, kMi = kKi * 1024, kGi = kMi * 1024;
  if (!(b > 0)) return std::string(kNoValue);
  if (b < kMi) return fmt::format("{}Ki", static_cast<std::int64_t>(b / kKi));
  if (b < kGi) return fmt::format("{}Mi", static_cast<std::int64_t>(b / kMi));
  return fmt::format("{:.1f}Gi", b / kGi);
}

std::optional<double> diskPct(const metrics::VolumeUsage& u) {
  if (u.Capacity > 0 && u.UsedOK) return u.Used / u.Capacity * 100;
  return std::nullopt;
}

Cell usageCell(bool measured, Formatter f, double used, double request, double limit) {
  std::string ref;
  double scale = 0;
  if (limit > 0) {
    ref = f(limit);
    scale = limit;
  } else if (request > 0) {
    ref = f(request) + " req";
    scale = request;
  }
  if (measured && !ref.empty()) return barCell(f(used) + " / " + ref, kToneMuted, used, scale);
  if (measured) return cell(f(used), kToneMuted);
  if (!ref.empty()) return cell(ref, kToneMuted);
  return cell(kNoValue, kToneMuted);
}

void usageCells(Row& row, bool cpu_measured, bool mem_measured, double cpu_used, double mem_used, double cpu_req,
                double cpu_lim, double mem_req, double mem_lim) {
  row.Cells["cpu"] = usageCell(cpu_measured, fmtCPU, cpu_used, cpu_req, cpu_lim);
  row.Cells["mem"] = usageCell(mem_measured, fmtMem, mem_used, mem_req, mem_lim);
}

void selectorCell(Row& row, k8s::Value selector) {
  if (auto sel = usableSelector(selector)) row.Cells["selector"] = cell(sel->String(), "");
}

std::map<std::string, std::string> labelMap(k8s::Value labels) {
  std::map<std::string, std::string> out;
  for (auto [k, v] : labels.Members()) {
    if (v.IsString()) out.try_emplace(std::string(k), v.String());  // a repeated key keeps its first value
  }
  return out;
}

std::optional<k8s::LabelSelector> usableSelector(k8s::Value selector) {
  if (!selector || selector.IsNull()) return std::nullopt;
  auto sel = k8s::LabelSelector::FromValue(selector);
  if (!sel || sel->Empty()) return std::nullopt;
  return std::move(*sel);
}

Cell joinedCellOf(const std::vector<std::string>& items, std::size_t total, std::string_view tone) {
  const std::size_t n = std::min(items.size(), kJoinedMax);
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ", ";
    text += CutItem(items[i]);
  }
  if (total > n) text += fmt::format(" +{} more", total - n);
  return cell(text, tone);
}

Cell joinedCell(const std::vector<std::string>& items, std::string_view tone) {
  return joinedCellOf(items, items.size(), tone);
}

Cell keysCell(std::vector<std::string> keys) {
  if (keys.empty()) return cell("empty", kToneMuted);
  std::sort(keys.begin(), keys.end());
  const std::size_t n = std::min(keys.size(), kJoinedMax);
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) joined += ", ";
    joined += CutItem(keys[i]);
  }
  std::string text = fmt::format("{}: {}", keys.size(), joined);
  if (keys.size() > n) text += fmt::format(" +{} more", keys.size() - n);
  return cell(text, "");
}

// ---- Unicode lower-casing -----------------------------------------------------------------------

namespace {

// Appends the full lower-case mapping of valid UTF-8 text.
void AppendLowerValid(std::string_view s, std::string& out) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : s) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    return;
  }
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) {
    out.append(s);
    return;
  }
  std::u16string in(static_cast<std::size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), n16, nullptr, s.data(), static_cast<std::int32_t>(s.size()), &err);
  if (U_FAILURE(err)) {
    out.append(s);
    return;
  }
  // Lower-casing can lengthen a text (U+0130 becomes two code units); ask for the size first.
  err = U_ZERO_ERROR;
  const std::int32_t nl = u_strToLower(nullptr, 0, in.data(), n16, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) {
    out.append(s);
    return;
  }
  std::u16string lower(static_cast<std::size_t>(nl), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(lower.data(), nl, in.data(), n16, "", &err);
  if (U_FAILURE(err)) {
    out.append(s);
    return;
  }
  std::int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, lower.data(), nl, &err);
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n8));
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data() + at, n8, nullptr, lower.data(), nl, &err);
  if (U_FAILURE(err)) {
    out.resize(at);
    out.append(s);
  }
}

}  // namespace

void lowerUnicodeInto(std::string_view s, std::string& out) {
  // ASCII text (every Kubernetes name) is mapped in place without looking further.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) {
    out.resize(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) {
      const char ch = s[k];
      out[k] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return;
  }
  out.clear();
  // Valid runs are mapped; a byte that starts no valid sequence is kept as it is.
  std::size_t run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.r == base::kRuneError && r.width == 1) {
      AppendLowerValid(s.substr(run, i - run), out);
      out.push_back(s[i]);
      run = ++i;
      continue;
    }
    i += r.width;
  }
  AppendLowerValid(s.substr(run), out);
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  lowerUnicodeInto(s, out);
  return out;
}

// ---- The live list of a core kind ---------------------------------------------------------------

namespace {

// Whether a cached object is of the kind (list items of built-in types carry no kind).
bool OfKind(const k8s::ObjectPtr& o, const CoreKind& row) {
  if (!o) return false;
  std::string_view kind = o->Root()[k8s::keys::kind].String();
  return kind.empty() || kind == row.Kind;
}

// The objects of the kind in the namespace ("" for all).
std::vector<k8s::ObjectPtr> Listed(std::vector<k8s::ObjectPtr> objs, const CoreKind& row, std::string_view ns) {
  std::vector<k8s::ObjectPtr> out;
  out.reserve(objs.size());
  for (auto& o : objs) {
    if (!OfKind(o, row)) continue;
    if (!ns.empty() && o->Root()[k8s::keys::metadata][k8s::keys::namespace_].String() != ns) continue;
    out.push_back(std::move(o));
  }
  return out;
}

std::string RoleRefText(k8s::Value obj) {
  k8s::Value ref = obj["roleRef"];
  std::string out(ref[k8s::keys::kind].String());
  out += "/";
  out += ref[k8s::keys::name].String();
  return out;
}

}  // namespace

base::Result<RowMap> Cluster::Rows(std::string_view kind_id, std::string_view ns) {
  auto rows = RowsShared(kind_id, ns);
  if (!rows) return base::Fail(rows.error());
  return CopyRows(*rows);
}

base::Result<SharedRows> Cluster::RowsShared(std::string_view kind_id, std::string_view ns_arg) {
  const CoreKind* row = CoreKindByID(kind_id);
  if (!row) return base::Fail(APIErr(400, "unknown kind {}", base::Quote(kind_id)));
  const std::string_view id = row->ID;
  // Cluster-scoped kinds ignore the namespace; pack columns still see the one asked for.
  const std::string_view ns = row->Namespaced ? ns_arg : std::string_view();

  std::optional<podIndex> idx;
  if (id == "deployments" || id == "replicasets" || id == "statefulsets" || id == "daemonsets" || id == "jobs") {
    idx = newPodIndex(*this);
  }
  std::optional<StorageClassSet> classes;
  if (id == "pvcs") classes = storageClassNames(*this);

  std::vector<k8s::ObjectPtr> objs = items(id);
  if (id == "events") {
    // Newest first by the time each event was last seen; ties in key order so that a list is
    // stable between calls.
    struct Timed {
      base::SysTime at;
      k8s::Event ev;
    };
    std::vector<Timed> events;
    for (auto& o : objs) {
      if (!OfKind(o, *row)) continue;
      k8s::Event ev(std::move(o));
      if (!ns.empty() && ev.Namespace() != ns) continue;
      events.push_back({eventTime(ev), std::move(ev)});
    }
    const std::size_t keep = std::min(events.size(), kEventRowsMax);
    std::partial_sort(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(keep), events.end(),
                      [](const Timed& a, const Timed& b) {
                        if (a.at != b.at) return a.at > b.at;
                        if (a.ev.Namespace() != b.ev.Namespace()) return a.ev.Namespace() < b.ev.Namespace();
                        return a.ev.Name() < b.ev.Name();
                      });
    RowMap rows;
    for (std::size_t i = 0; i < keep; ++i) {
      Row r = eventRow(events[i].ev);
      std::string key = r.ID;
      rows.insert_or_assign(std::move(key), std::move(r));
    }
    return extendRows(id, ns_arg, ShareRows(std::move(rows)));
  }

  // The builder of the kind, chosen once. `kept`: the row shows only its object, so that it can be
  // kept between reads as long as the object is the same.
  std::function<Row(const k8s::ObjectPtr&)> build;
  bool kept = false;
  const Cluster& c = *this;
  if (id == "pods" || id == "nodes") {
    // Kept between reads, with their usage readings as inputs.
  } else if (id == "deployments") {
    build = [&](const k8s::ObjectPtr& o) { return deploymentRow(c, *idx, k8s::Deployment(o)); };
  } else if (id == "statefulsets") {
    build = [&](const k8s::ObjectPtr& o) { return statefulSetRow(c, *idx, k8s::StatefulSet(o)); };
  } else if (id == "daemonsets") {
    build = [&](const k8s::ObjectPtr& o) { return daemonSetRow(c, *idx, k8s::DaemonSet(o)); };
  } else if (id == "replicasets") {
    build = [&](const k8s::ObjectPtr& o) { return replicaSetRow(c, *idx, k8s::ReplicaSet(o)); };
  } else if (id == "jobs") {
    build = [&](const k8s::ObjectPtr& o) { return jobRow(c, *idx, k8s::Job(o)); };
  } else if (id == "cronjobs") {
    build = [&](const k8s::ObjectPtr& o) { return cronJobRow(k8s::CronJob(o), c.clock()); };
  } else if (id == "pvcs") {
    build = [&](const k8s::ObjectPtr& o) { return pvcRow(c, *classes, k8s::PersistentVolumeClaim(o)); };
  } else if (id == "persistentvolumes") {
    build = [&](const k8s::ObjectPtr& o) { return persistentVolumeRow(c, k8s::PersistentVolume(o)); };
  } else {
    kept = true;
    if (id == "hpas") {
      build = [](const k8s::ObjectPtr& o) { return hpaRow(k8s::HorizontalPodAutoscaler(o)); };
    } else if (id == "pdbs") {
      build = [](const k8s::ObjectPtr& o) { return pdbRow(k8s::PodDisruptionBudget(o)); };
    } else if (id == "services") {
      build = [](const k8s::ObjectPtr& o) { return serviceRow(k8s::Service(o)); };
    } else if (id == "ingresses") {
      build = [](const k8s::ObjectPtr& o) { return ingressRow(k8s::Ingress(o)); };
    } else if (id == "configmaps") {
      build = [](const k8s::ObjectPtr& o) { return configMapRow(k8s::ConfigMap(o)); };
    } else if (id == "secrets") {
      build = [](const k8s::ObjectPtr& o) { return secretRow(k8s::Secret(o)); };
    } else if (id == "networkpolicies") {
      build = [](const k8s::ObjectPtr& o) { return networkPolicyRow(k8s::TypedObject(o)); };
    } else if (id == "serviceaccounts") {
      build = [](const k8s::ObjectPtr& o) { return serviceAccountRow(k8s::TypedObject(o)); };
    } else if (id == "resourcequotas") {
      build = [](const k8s::ObjectPtr& o) { return resourceQuotaRow(k8s::TypedObject(o)); };
    } else if (id == "limitranges") {
      build = [](const k8s::ObjectPtr& o) { return limitRangeRow(k8s::TypedObject(o)); };
    } else if (id == "roles" || id == "clusterroles") {
      const bool namespaced = row->Namespaced;
      build = [namespaced](const k8s::ObjectPtr& o) {
        k8s::TypedObject obj(o);
        return roleRow(obj.Name(), namespaced ? obj.Namespace() : std::string_view(), obj.CreationTimestamp(),
                       obj.Root()["rules"].size());
      };
    } else if (id == "rolebindings" || id == "clusterrolebindings") {
      const bool namespaced = row->Namespaced;
      build = [namespaced](const k8s::ObjectPtr& o) {
        k8s::TypedObject obj(o);
        return bindingRow(obj.Name(), namespaced ? obj.Namespace() : std::string_view(), obj.CreationTimestamp(),
                          RoleRefText(obj.Root()), obj.Root()["subjects"].size());
      };
    } else if (id == "ingressclasses") {
      build = [](const k8s::ObjectPtr& o) { return ingressClassRow(k8s::TypedObject(o)); };
    } else if (id == "namespaces") {
      build = [](const k8s::ObjectPtr& o) { return namespaceRow(k8s::TypedObject(o)); };
    } else if (id == "storageclasses") {
      build = [](const k8s::ObjectPtr& o) { return storageClassRow(k8s::StorageClass(o)); };
    } else {
      return extendRows(id, ns_arg, SharedRows());
    }
  }

  const std::vector<k8s::ObjectPtr> listed = Listed(std::move(objs), *row, ns);

  rowRecipe recipe;
  recipe.namespaced = row->Namespaced;
  if (id == "pods" || id == "nodes") {
    recipe = readingsRecipe(id);
  } else if (kept) {
    recipe.build = [&build](const k8s::ObjectPtr& o, const rowInputs&) { return build(o); };
  } else {
    // Built afresh: the row reads other objects or the time.
    RowMap rows;
    for (const auto& o : listed) {
      Row r = build(o);
      std::string key = r.ID;
      // The stores list in key order, which is row id order: appending at the end is cheap.
      rows.insert_or_assign(rows.end(), std::move(key), std::move(r));
    }
    return extendRows(id, ns_arg, ShareRows(std::move(rows)));
  }
  return extendRows(id, ns_arg, memoRows(id, ns, listed, recipe, /*hold_readings=*/false));
}

rowRecipe Cluster::readingsRecipe(std::string_view kind_id) const {
  rowRecipe recipe;
  std::shared_ptr<metrics::MetricsStore> m = Metrics();
  if (kind_id == "pods") {
    recipe.inputs = [m](const k8s::ObjectPtr& o) {
      rowInputs in;
      if (m) {
        const k8s::Value meta = o->Root()[k8s::keys::metadata];
        in.usage = m->PodUsage(meta[k8s::keys::namespace_].String(), meta[k8s::keys::name].String());
      }
      return in;
    };
    recipe.build = [this](const k8s::ObjectPtr& o, const rowInputs& in) {
      return podRowWith(*this, k8s::Pod(o), in.usage);
    };
    // The last termination's age is the one cell of a pod row that moves with the time.
    recipe.current = [this](const k8s::ObjectPtr& o, const Row& r) {
      auto cell = r.Cells.find("laststate");
      if (cell == r.Cells.end()) return true;
      auto last = lastTermination(k8s::Pod(o));
      if (!last) return false;
      const Cell now = lastExitCell(*last, clock());
      return now.T == cell->second.T && now.Tone == cell->second.Tone;
    };
  } else {
    recipe.namespaced = false;
    recipe.inputs = [m](const k8s::ObjectPtr& o) {
      rowInputs in;
      if (m) {
        const std::string_view name = o->Root()[k8s::keys::metadata][k8s::keys::name].String();
        in.usage = m->NodeUsage(name);
        in.fs = m->NodeFs(name);
      }
      return in;
    };
    recipe.build = [](const k8s::ObjectPtr& o, const rowInputs& in) {
      return nodeRowWith(k8s::Node(o), in.usage, in.fs);
    };
  }
  return recipe;
}

std::optional<SharedRows> Cluster::RowsKeepingReadings(std::string_view kind_id, std::string_view ns_arg) {
  const CoreKind* row = CoreKindByID(kind_id);
  if (!row || (row->ID != "pods" && row->ID != "nodes")) return std::nullopt;
  // Pack cells are computed on each read: held rows would lack them.
  if (const pack::Descriptor* d = descriptorForCoreKind(row->ID); d && !d->ExtendColumns().empty()) {
    return std::nullopt;
  }
  const std::string_view ns = row->Namespaced ? ns_arg : std::string_view();
  return memoRows(row->ID, ns, Listed(items(row->ID), *row, ns), readingsRecipe(row->ID), /*hold_readings=*/true);
}

}  // namespace torvane::kube
