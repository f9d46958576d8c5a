// The custom resource definitions blob: the custom resource types with their counts and table
// columns, and what the loaded packs offer (install bundles, core-table columns, pages, tabs, the
// kinds they hide in the atlas).
#include <boost/json.hpp>

#include "src/engine/pack/pack.h"
#include "src/kube/cluster.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace json = boost::json;

namespace {

json::array Columns(const std::vector<CRColumn>& cols) {
  json::array out;
  for (const CRColumn& c : cols) out.push_back(json::value_from(c));
  return out;
}

// A list, or null when it has no entries (what the user interface has always been sent).
json::value ListOrNull(json::array a) { return a.empty() ? json::value(nullptr) : json::value(std::move(a)); }

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& jv, const CoreExt& e) {
  jv = json::object{{"kind", e.Kind}, {"columns", Columns(e.Columns)}};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const CRDInfo& c) {
  json::object o{{"gvr", c.GVR}, {"kind", c.Kind}, {"group", c.Group}, {"namespaced", c.Namespaced},
                 {"count", c.Count}};
  if (!c.Columns.empty()) o["columns"] = Columns(c.Columns);
  if (!c.PackGroup.empty()) o["packGroup"] = c.PackGroup;
  if (!c.PackLabel.empty()) o["packLabel"] = c.PackLabel;
  if (!c.PackIcon.empty()) o["packIcon"] = c.PackIcon;
  jv = std::move(o);
}

std::string gvkText(std::string_view group, std::string_view version, std::string_view kind) {
  std::string out;
  if (!group.empty()) out.append(group).append("/");
  out.append(version).append("/").append(kind);
  return out;
}

std::vector<CRDInfo> Cluster::crdInfos() const {
  struct Typed {
    std::string key;
    resInfo info;
    std::shared_ptr<k8s::Informer> inf;
  };
  std::vector<Typed> types;
  {
    std::lock_guard lock(genericMu_);
    const std::set<std::string> owned = crdOwnedGroupsLocked();
    for (const auto& [key, info] : resources_) {
      if (!owned.contains(info.Group)) continue;
      auto it = generic_.find(key);
      types.push_back({key, info, it == generic_.end() ? nullptr : it->second.inf});
    }
  }
  std::vector<CRDInfo> out;
  out.reserve(types.size());
  for (const Typed& t : types) {
    CRDInfo c;
    c.GVR = t.key;
    c.Kind = t.info.Kind;
    c.Group = t.info.Group;
    c.Namespaced = t.info.Namespaced;
    c.Count = t.inf ? static_cast<int>(t.inf->GetStore().Size()) : -1;
    out.push_back(std::move(c));
  }
  // The catalogue is a sorted map: `out` is in resource key order already.
  return out;
}

json::value Cluster::CRDsSnapshot() const {
  json::array crds;
  for (CRDInfo& c : crdInfos()) {
    const pack::Descriptor* d = nullptr;
    if (packs_) {
      auto gvr = parseGVR(c.GVR);
      if (gvr) d = packs_->Descriptor(gvkText(gvr->Group, gvr->Version, c.Kind));
    }
    if (d) {
      for (const pack::Column& col : d->columns) c.Columns.push_back(CRColumn{col.Key(), col.name, "", ""});
      c.PackGroup = d->group;
      c.PackLabel = d->label;
      c.PackIcon = d->icon;
    } else {
      c.Columns = crdPrinterColumns(c.GVR);
    }
    crds.push_back(json::value_from(c));
  }

  json::array installs, pages, tabs, hide;
  if (packs_) {
    for (const auto& p : packs_->Packs()) {
      if (p->install) {
        json::object o{{"pack", p->pack}, {"name", p->install->name}};
        if (!p->install->description.empty()) o["description"] = p->install->description;
        if (!p->install->Privileges().empty()) {
          o["privileges"] = json::array(p->install->Privileges().begin(), p->install->Privileges().end());
        }
        o["objects"] = p->install->Objects().size();
        installs.push_back(std::move(o));
      }
      for (const pack::Page& page : p->pages) {
        json::object o{{"ref", p->pack + "/" + page.id}, {"label", page.label}, {"group", page.group}};
        if (!page.icon.empty()) o["icon"] = page.icon;
        pages.push_back(std::move(o));
      }
      for (const pack::Tab& tab : p->tabs) {
        json::array kinds;
        for (const std::string& gvk : tab.kinds) {
          std::string kind = coreKindIDByGVK(gvk);
          if (kind.empty()) kind = gvrKeyOfGVK(gvk);
          if (!kind.empty()) kinds.emplace_back(kind);
        }
        tabs.push_back(json::object{{"ref", p->pack + "/" + tab.id}, {"label", tab.label}, {"kinds", std::move(kinds)}});
      }
    }
    for (const std::string& k : packs_->AtlasHide()) hide.emplace_back(k);
  }
  json::array core_ext;
  for (const CoreExt& e : coreExts()) core_ext.push_back(json::value_from(e));

  return json::object{{"crds", std::move(crds)},
                      {"installs", ListOrNull(std::move(installs))},
                      {"coreExt", ListOrNull(std::move(core_ext))},
                      {"packPages", ListOrNull(std::move(pages))},
                      {"packTabs", ListOrNull(std::move(tabs))},
                      {"atlasHide", ListOrNull(std::move(hide))}};
}

}  // namespace torvane::kube
