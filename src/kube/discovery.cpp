// Discovery of resource types (a sweep at start, every 300 s and 3 s after new custom resource
// definitions), its trouble texts, and kind resolution over the core table and the catalogue.
#include <algorithm>

#include "lib/base/log.h"
#include "lib/base/goformat.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace {

using std::chrono::seconds;

constexpr seconds kDiscoveryDebounce{3};
// Each sweep is bounded as the reference discovery client bounds its requests.
constexpr seconds kDiscoveryTimeout{32};

// "group/version" or "version" -> (group, version); nullopt for more than one "/".
std::optional<std::pair<std::string, std::string>> ParseGroupVersion(std::string_view gv) {
  auto slash = gv.find('/');
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(gv)};
  if (gv.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(gv.substr(0, slash)), std::string(gv.substr(slash + 1))};
}

}  // namespace

void Cluster::discoverOnce() {
  if (!clients_.cs) return;
  k8s::Context ctx = k8s::Context{stop_source_.get_token()}.WithTimeout(kDiscoveryTimeout);
  auto found = disc_.ServerPreferredResources(ctx);
  if (stop_->Closed()) return;  // a sweep cut short by the stop says nothing about the server
  if (!found) {
    noteTotalDiscoveryFailure(&found.error());
    return;
  }
  noteTotalDiscoveryFailure(nullptr);
  std::optional<base::Error> gaps = found->Error();
  noteDiscoveryGaps(gaps ? &*gaps : nullptr, found->failed);
  std::map<std::string, std::string> failed_groups;
  for (const auto& [gv, err] : found->failed) {
    if (auto parsed = ParseGroupVersion(gv)) failed_groups.emplace(parsed->first, gv);
  }
  bool was_empty = false;
  {
    std::lock_guard lock(genericMu_);
    was_empty = resources_.empty();
  }

  for (const auto& list : found->lists) {
    auto gv = ParseGroupVersion(list.group_version);
    if (!gv) continue;
    for (const auto& r : list.resources) {
      if (r.name.find('/') != std::string::npos) continue;
      if (!r.HasVerb("list") || !r.HasVerb("watch")) continue;
      std::string key = gvrKey(gv->first, gv->second, r.name);
      {
        std::lock_guard lock(genericMu_);
        resources_[key] = resInfo{r.kind, gv->first, gv->second, r.name, r.namespaced};
      }
      if (watch_scope_ == kScopeAll) EnsureGeneric(key, false);
    }
  }
  {
    // Only now may resolveGVR take a type the catalogue lacks for one the server does not serve.
    std::lock_guard lock(genericMu_);
    discovered_ = true;
    discoveryFailedGroups_ = std::move(failed_groups);
  }
  EnsureGeneric(kCRDKey, true);
  dirt_->MarkDirty({Name + "|crds"});
  // Lists of generic types asked for before the catalogue had anything started no watch; they can
  // now. (Two sweeps that overlap may both mark them; a second mark costs one more read.)
  bool filled = false;
  {
    std::lock_guard lock(genericMu_);
    filled = was_empty && !resources_.empty();
  }
  if (filled) dirt_->MarkPrefixDirty(Name + "|cr|");
}

void Cluster::requestDiscovery() {
  {
    std::lock_guard lock(genericMu_);
    if (discoverPending_) return;
    discoverPending_ = true;
  }
  loop("discovery debounce", kDiscoveryDebounce, [this]() -> std::optional<std::chrono::nanoseconds> {
    {
      std::lock_guard lock(genericMu_);
      discoverPending_ = false;
    }
    discoverOnce();
    return std::nullopt;
  });
}

void Cluster::noteCRD(const k8s::ObjectPtr& obj) {
  if (!obj || !obj->Root()[k8s::keys::metadata].IsObject()) return;
  requestDiscovery();
  dirt_->MarkDirty({Name + "|crds"});
}

void Cluster::noteTotalDiscoveryFailure(const base::Error* err) {
  std::string text = err ? err->Message() : std::string();
  {
    std::lock_guard lock(genericMu_);
    if (text == discoveryDown_) return;
    discoveryDown_ = text;
  }
  if (!text.empty()) {
    base::Logf("[{}] discovery: {}", Name, text);
  } else {
    base::Logf("[{}] discovery: the API server is answering again", Name);
  }
}

void Cluster::noteDiscoveryGaps(const base::Error* err, const std::map<std::string, base::Error>& failed) {
  std::string text;
  std::size_t count = 0;
  if (err && err->Is(k8s::kGroupDiscoveryTag)) {
    std::vector<std::string> entries;
    for (const auto& [gv, e] : failed) entries.push_back(fmt::format("{} ({})", gv, e.Message()));
    std::sort(entries.begin(), entries.end());
    count = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "; " : "") + entries[i];
  }
  {
    std::lock_guard lock(genericMu_);
    if (text == discoveryGaps_) return;
    discoveryGaps_ = text;
  }
  if (!text.empty()) {
    base::Logf(
        "[{}] discovery INCOMPLETE — {} API group(s) did not answer: {}.\n"
        "  Their types survive from the last good sweep, so the Custom Resources page still lists them — with no "
        "count under watch-scope=lazy and no watch under either scope. The usual cause is an aggregated APIService "
        "whose backing service is down.",
        Name, count, text);
  } else {
    base::Logf("[{}] discovery: every API group answered again", Name);
  }
}

std::string Cluster::KindIDFor(std::string_view kind) const {
  if (const CoreKind* row = CoreKindByKind(kind)) return row->ID;
  // Items of a type listed by its resource key carry that key as their kind ("v1/secrets"): it is
  // an id already, and pluralising it names a type that does not exist.
  if (CoreKindByID(kind) != nullptr) return std::string(kind);
  if (kind.find('/') != std::string_view::npos) {
    const std::string key = canonicalGVRKey(kind);
    if (const CoreKind* row = CoreKindByGVRKey(key)) return row->ID;
    return key;
  }
  std::optional<std::string> best;
  {
    std::lock_guard lock(genericMu_);
    for (const auto& [key, info] : resources_) {
      if (info.Kind == kind && (!best || key < *best)) best = key;
    }
  }
  return best ? *best : KindID(kind);
}

base::Result<ResolvedGVR> Cluster::resolveGVR(std::string_view key) const {
  if (const CoreKind* row = CoreKindByID(key)) {
    return ResolvedGVR{row->GVR.Group, row->GVR.Version, row->GVR.Resource, row->Namespaced};
  }
  auto gvr = parseGVR(key);
  if (!gvr) return base::Fail(gvr.error());
  const std::string canonical = gvrKey(gvr->Group, gvr->Version, gvr->Resource);
  if (const CoreKind* row = CoreKindByGVRKey(canonical)) {
    return ResolvedGVR{row->GVR.Group, row->GVR.Version, row->GVR.Resource, row->Namespaced};
  }
  // Guessing the scope of a type discovery has not catalogued sends a cluster-scoped object to a
  // namespaced path, or refuses it for want of a namespace: neither says what is wrong. Whether the
  // catalogue's silence means the server lacks the type depends on what discovery has seen.
  std::optional<std::string> failed_gv;
  bool unknown = false;
  {
    std::lock_guard lock(genericMu_);
    if (auto it = resources_.find(canonical); it != resources_.end()) {
      return ResolvedGVR{gvr->Group, gvr->Version, gvr->Resource, it->second.Namespaced};
    }
    // Discovery catalogues each group's preferred version only.
    for (const auto& [k, info] : resources_) {
      if (info.Group == gvr->Group && info.Resource == gvr->Resource) {
        return ResolvedGVR{gvr->Group, gvr->Version, gvr->Resource, info.Namespaced};
      }
    }
    unknown = !discovered_ || !discoveryDown_.empty();
    if (auto it = discoveryFailedGroups_.find(gvr->Group); it != discoveryFailedGroups_.end()) failed_gv = it->second;
  }
  if (unknown) {
    return base::Fail(APIErr(503, "resource {} cannot be listed yet: the cluster's resource types are not discovered",
                             base::Quote(key)));
  }
  if (failed_gv) {
    return base::Fail(APIErr(503, "resource {} cannot be listed yet: {} did not answer the last discovery",
                             base::Quote(key), *failed_gv));
  }
  return base::Fail(APIErr(404, "the server doesn't have a resource type {}", base::Quote(key)));
}

std::map<std::string, resInfo> Cluster::Resources() const {
  std::lock_guard lock(genericMu_);
  return resources_;
}

std::optional<resInfo> Cluster::ResourceInfo(std::string_view key) const {
  std::lock_guard lock(genericMu_);
  auto it = resources_.find(std::string(key));
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

}  // namespace torvane::kube
