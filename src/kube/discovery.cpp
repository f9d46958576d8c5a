// Discovery of resource types (a sweep at start, again after 1, 2, 4 ... up to 30 s while none has had
// the server's answer, then every 300 s, and 3 s after new custom resource definitions or a change
// of the versions one serves; and reads of single documents for keys it lacks), its trouble texts,
// and kind resolution over the core table, the catalogue and every type the server serves.
#include <algorithm>

#include "lib/base/log.h"
#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"
#include "src/kube/internal.h"

namespace torvane::kube {

namespace {

using std::chrono::seconds;

constexpr seconds kDiscoveryDebounce{3};
constexpr seconds kDiscoveryPeriod{300};
// The first wait after a sweep that got no answer while none has had one, and its bound.
constexpr seconds kFirstSweepRetry{1};
constexpr seconds kFirstSweepRetryMax{30};
// How long after a read of a document for keys it lacks ended (answered, failed or timed out) its
// outcome stands for further misses. A key that stays missing (a typo, a type not installed, a name
// the assistant made up) then costs one request per 5 s however often it is asked for, far below the
// main client's 50 per second that actions and watches share, and a document that hangs one per
// bound plus 5 s; a type that appears is found within 5 s of the last miss, in step with the 3 s
// debounced sweep after a definition's event (which records it in any case).
constexpr seconds kMissReread{5};
// The missReads_ key of the server's group list: no group version begins with "/".
const std::string kGroupListDoc = "/apis";

// "group/version" or "version" -> (group, version); nullopt for more than one "/".
std::optional<std::pair<std::string, std::string>> ParseGroupVersion(std::string_view gv) {
  auto slash = gv.find('/');
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(gv)};
  if (gv.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(gv.substr(0, slash)), std::string(gv.substr(slash + 1))};
}

// "group/version", or "version" for the core group.
std::string groupVersionText(std::string_view group, std::string_view version) {
  return group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
}

// The version of a group version text ("apps/v1" or "v1").
std::string_view versionOf(std::string_view gv) {
  auto slash = gv.rfind('/');
  return slash == std::string_view::npos ? gv : gv.substr(slash + 1);
}

// The versions a custom resource definition serves, in its order: what the server's group list
// and version documents follow.
std::vector<std::string_view> servedVersions(const k8s::Object& crd) {
  std::vector<std::string_view> out;
  for (k8s::Value v : crd.Root()[k8s::keys::spec]["versions"].Items()) {
    if (v["served"].Bool()) out.push_back(v[k8s::keys::name].String());
  }
  return out;
}

// The group and plural of a custom resource definition; an empty plural when it names none.
std::pair<std::string, std::string> crdType(const k8s::Object& crd) {
  const k8s::Value spec = crd.Root()[k8s::keys::spec];
  return {std::string(spec["group"].String()), std::string(spec["names"]["plural"].String())};
}

// The error of a wait that its caller's context gave up. A request's scope also cancels its context
// as its deadline passes: a deadline that has passed is the cause.
base::Error gaveUp(const k8s::Context& ctx) {
  return ctx.Expired() ? k8s::TimeoutError("waiting for discovery: context deadline exceeded") : k8s::CanceledError();
}

}  // namespace

base::Error notDiscoveredYet(std::string_view key) {
  return APIErr(503, "resource {} cannot be listed yet: the cluster's resource types are not discovered",
                base::Quote(key));
}

base::Error notAnsweredYet(std::string_view key, std::string_view doc) {
  return APIErr(503, "resource {} cannot be listed yet: {} did not answer the last discovery", base::Quote(key), doc);
}

struct Cluster::discoveryRead {
  explicit discoveryRead(const Cluster& cluster) : c(cluster), began(cluster.beginDiscoveryRead()) {}
  ~discoveryRead() { c.endDiscoveryRead(began); }
  discoveryRead(const discoveryRead&) = delete;
  discoveryRead& operator=(const discoveryRead&) = delete;

  const Cluster& c;
  const std::uint64_t began;
};

std::uint64_t Cluster::beginDiscoveryRead() const {
  std::lock_guard lock(genericMu_);
  readsUnderway_.insert(crdChanges_);
  return crdChanges_;
}

void Cluster::endDiscoveryRead(std::uint64_t began) const {
  std::lock_guard lock(genericMu_);
  readsUnderway_.erase(readsUnderway_.find(began));
  // A change matters only to the reads that began before it.
  std::erase_if(crdChanged_, [&](const auto& c) {
    return readsUnderway_.empty() || c.second.first <= *readsUnderway_.begin();
  });
}

void Cluster::noteCRDChangeLocked(const std::string& group, const std::string& plural, bool deleted) {
  ++crdChanges_;
  if (readsUnderway_.empty()) return;  // no read can take it for older
  crdChanged_[{group, plural}] = {crdChanges_, deleted};
}

bool Cluster::changedSinceLocked(const std::string& group, const std::string& plural, std::uint64_t began,
                                 bool deleted) const {
  auto it = crdChanged_.find({group, plural});
  return it != crdChanged_.end() && it->second.first > began && it->second.second == deleted;
}

void Cluster::discoverOnce() {
  if (!clients_.cs) return;
  const discoveryRead read(*this);
  k8s::Context ctx = k8s::Context{stop_source_.get_token()}.WithTimeout(opts_.discovery_timeout);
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
  std::vector<std::string> unnamed;  // custom types the server no longer serves
  std::vector<std::string> added;    // the types catalogued, in the documents' order
  bool retired = false;
  bool filled = false;  // the catalogue had nothing before
  {
    // The catalogue changes in one step: a reader in between would take a type still to come for one
    // the server does not serve.
    std::lock_guard lock(genericMu_);
    const bool was_empty = resources_.empty();
    apiGroups_.clear();
    noteAPIGroupsLocked(found->groups);
    for (const auto& list : found->lists) {
      if (auto gv = ParseGroupVersion(list.group_version)) {
        noteAPITypesLocked(groupVersionText(gv->first, gv->second), list, read.began);
      }
    }
    for (const auto& [gv, err] : found->failed) noteAPITypesFailedLocked(gv, err);
    unnamed = unnamedCustomTypesLocked(*found, read.began);
    for (const auto& key : unnamed) retired = dropTypeLocked(key) || retired;
    for (const auto& list : found->lists) {
      auto gv = ParseGroupVersion(list.group_version);
      if (!gv) continue;
      for (const auto& r : list.resources) {
        if (r.name.find('/') != std::string::npos) continue;
        if (!r.HasVerb("list") || !r.HasVerb("watch")) continue;
        // Read before its definition was deleted: the server no longer has it.
        if (changedSinceLocked(gv->first, r.name, read.began, true)) continue;
        std::string key = gvrKey(gv->first, gv->second, r.name);
        resources_[key] = resInfo{r.kind, gv->first, gv->second, r.name, r.namespaced};
        added.push_back(std::move(key));
      }
    }
    // Only now may resolveGVR take a type the catalogue lacks for one the server does not serve.
    discovered_ = true;
    discoveryFailedGroups_ = std::move(failed_groups);
    filled = was_empty && !resources_.empty();
  }
  if (retired) kickRetired();
  for (const auto& key : unnamed) dirt_->MarkGVRDirty(Name, key);
  if (watch_scope_ == kScopeAll) {
    for (const auto& key : added) EnsureGeneric(key, false);
  }
  EnsureGeneric(kCRDKey, true);
  dirt_->MarkDirty({Name + "|crds"});
  // Lists of generic types asked for before the catalogue had anything started no watch; they can
  // now. (Two sweeps that overlap may both mark them; a second mark costs one more read.)
  if (filled) dirt_->MarkPrefixDirty(Name + "|cr|");
}

std::optional<std::chrono::nanoseconds> Cluster::discoveryStep() {
  discoverOnce();
  {
    // Any sweep's answer counts, a debounced one's too.
    std::lock_guard lock(genericMu_);
    if (discovered_) return kDiscoveryPeriod;
  }
  firstSweepRetry_ = firstSweepRetry_.count() == 0
                         ? std::chrono::nanoseconds(kFirstSweepRetry)
                         : std::min<std::chrono::nanoseconds>(firstSweepRetry_ * 2, kFirstSweepRetryMax);
  return firstSweepRetry_;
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
  if (auto [group, plural] = crdType(*obj); !plural.empty()) {
    std::lock_guard lock(genericMu_);
    crdGroups_.insert(group);
    deletedTypes_.erase({group, plural});
    noteCRDChangeLocked(group, plural, false);
  }
  requestDiscovery();
  dirt_->MarkDirty({Name + "|crds"});
}

bool Cluster::dropTypeLocked(const std::string& key) {
  resources_.erase(key);
  bool retired = false;
  for (auto* watches : {&generic_, &genericFull_}) {
    if (auto it = watches->find(key); it != watches->end()) {
      retired_.push_back(it->second.inf);
      watches->erase(it);
      retired = true;
    }
  }
  return retired;
}

void Cluster::forgetCRD(const k8s::ObjectPtr& obj) {
  std::set<std::string> keys;  // the type's keys that were catalogued or watched
  bool retired = false;
  if (obj) {
    std::string group, plural;
    std::tie(group, plural) = crdType(*obj);
    if (!plural.empty()) {
      std::lock_guard lock(genericMu_);
      noteCRDChangeLocked(group, plural, true);
      deletedTypes_.emplace(group, plural);
      for (auto& [gv, types] : apiTypes_) {
        if (auto parsed = ParseGroupVersion(gv); parsed && parsed->first == group) types.erase(plural);
      }
      const auto ofType = [&](const std::string& key) {
        auto gvr = parseGVR(key);
        if (gvr && gvr->Group == group && gvr->Resource == plural) keys.insert(key);
      };
      for (const auto& [key, info] : resources_) ofType(key);
      for (const auto* watches : {&generic_, &genericFull_}) {
        for (const auto& [key, w] : *watches) ofType(key);
      }
      for (const auto& key : keys) retired = dropTypeLocked(key) || retired;
    }
  }
  if (retired) kickRetired();
  dirt_->MarkDirty({Name + "|crds"});
  // Their lists read again, to say that the type is gone.
  for (const auto& key : keys) dirt_->MarkGVRDirty(Name, key);
}

std::vector<std::string> Cluster::unnamedCustomTypesLocked(const k8s::PreferredResources& found,
                                                          std::uint64_t began) const {
  std::map<std::string, std::set<std::string>> versions;  // group -> the versions its group list names
  for (const auto& g : found.groups) {
    for (const auto& gv : g.versions) versions[g.name].emplace(versionOf(gv));
  }
  std::map<std::string, std::set<std::string>> named;  // group version read -> the types it names
  for (const auto& list : found.lists) {
    auto parsed = ParseGroupVersion(list.group_version);
    if (!parsed) continue;
    std::set<std::string>& types = named[groupVersionText(parsed->first, parsed->second)];
    for (const auto& r : list.resources) types.insert(r.name);
  }
  std::vector<std::string> out;
  for (const auto& [key, info] : resources_) {
    if (!crdGroups_.contains(info.Group)) continue;
    const std::string gv = groupVersionText(info.Group, info.Version);
    if (found.failed.contains(gv)) continue;  // not answered: it keeps what it had
    if (changedSinceLocked(info.Group, info.Resource, began, false)) continue;  // newer than the answer
    auto group = versions.find(info.Group);
    auto read = named.find(gv);
    const bool gone = group == versions.end() || !group->second.contains(info.Version) ||
                      (read != named.end() && !read->second.contains(info.Resource));
    if (gone) out.push_back(key);
  }
  return out;
}

void Cluster::noteCRDUpdate(const k8s::ObjectPtr& old_obj, const k8s::ObjectPtr& new_obj) {
  if (!old_obj || !new_obj || servedVersions(*old_obj) == servedVersions(*new_obj)) return;
  if (auto [group, plural] = crdType(*new_obj); !plural.empty()) {
    std::lock_guard lock(genericMu_);
    noteCRDChangeLocked(group, plural, false);
  }
  requestDiscovery();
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

base::Result<ResolvedGVR> Cluster::resolveGVR(const k8s::Context& ctx, std::string_view key) const {
  if (const CoreKind* row = CoreKindByID(key)) {
    return ResolvedGVR{row->GVR.Group, row->GVR.Version, row->GVR.Resource, row->Namespaced};
  }
  auto gvr = parseGVR(key);
  if (!gvr) return base::Fail(gvr.error());
  const std::string canonical = gvrKey(gvr->Group, gvr->Version, gvr->Resource);
  if (const CoreKind* row = CoreKindByGVRKey(canonical)) {
    return ResolvedGVR{row->GVR.Group, row->GVR.Version, row->GVR.Resource, row->Namespaced};
  }
  // Guessing the scope of a type discovery has not seen sends a cluster-scoped object to a
  // namespaced path, or refuses it for want of a namespace: neither says what is wrong.
  ResolvedGVR out{gvr->Group, gvr->Version, gvr->Resource, true};
  const std::string gv = groupVersionText(gvr->Group, gvr->Version);
  const base::Error missing = APIErr(404, "the server doesn't have a resource type {}", base::Quote(key));
  const auto version_listed = [&] {  // under genericMu_
    auto listed = apiGroups_.find(gvr->Group);
    return listed != apiGroups_.end() && listed->second.contains(gvr->Version);
  };
  bool listed = false;
  {
    std::lock_guard lock(genericMu_);
    if (auto namespaced = scopeLocked(*gvr, canonical)) {
      out.Namespaced = *namespaced;
      return out;
    }
    if (!discovered_ || !discoveryDown_.empty() || !clients_.cs) return base::Fail(notDiscoveredYet(key));
    listed = version_listed();
    // The core group is named by /api, which a sweep reads, not by the group list.
    if (!listed && gvr->Group.empty()) return base::Fail(missing);
  }
  // The group list names every version a group serves, so a version it does not name is never
  // asked for (a made-up name costs no read of a version document). What it names changes, though:
  // a group that came since (an aggregated API installed, a first definition of its group) or a
  // version a group gained (a definition that serves one more, an aggregated API's new version).
  // The list is read again for every such key at once.
  if (!listed) {
    if (auto st = rereadForMiss(ctx, kGroupListDoc); !st) return base::Fail(st.error());
    std::lock_guard lock(genericMu_);
    if (!version_listed()) {
      if (apiGroupsFailed_) return base::Fail(notAnsweredYet(key, "the API group list"));
      return base::Fail(missing);
    }
  }
  if (auto st = rereadForMiss(ctx, gv); !st) return base::Fail(st.error());
  std::lock_guard lock(genericMu_);
  if (auto namespaced = scopeLocked(*gvr, canonical)) {
    out.Namespaced = *namespaced;
    return out;
  }
  if (apiTypesFailed_.contains(gv)) return base::Fail(notAnsweredYet(key, gv));
  return base::Fail(missing);
}

std::optional<bool> Cluster::scopeLocked(const GroupVersionResource& gvr, const std::string& key) const {
  if (auto it = resources_.find(key); it != resources_.end()) return it->second.Namespaced;
  auto gv = apiTypes_.find(groupVersionText(gvr.Group, gvr.Version));
  if (gv == apiTypes_.end()) return std::nullopt;
  auto type = gv->second.find(gvr.Resource);
  if (type == gv->second.end()) return std::nullopt;
  return type->second.Namespaced;
}

void Cluster::noteAPIGroupsLocked(const std::vector<k8s::APIGroup>& groups) const {
  for (const auto& g : groups) {
    std::set<std::string>& versions = apiGroups_[g.name];
    for (const auto& gv : g.versions) versions.emplace(versionOf(gv));
  }
  apiGroupsFailed_.reset();
}

void Cluster::noteAPITypesLocked(const std::string& gv, const k8s::APIResourceList& list, std::uint64_t began) const {
  const auto parsed = ParseGroupVersion(gv);
  std::map<std::string, apiType>& types = apiTypes_[gv];
  types.clear();
  for (const auto& r : list.resources) {
    if (r.name.find('/') != std::string::npos) continue;  // a subresource
    if (parsed && changedSinceLocked(parsed->first, r.name, began, true)) continue;
    types[r.name] = apiType{r.kind, r.namespaced, r.verbs};
  }
  apiTypesFailed_.erase(gv);
}

void Cluster::noteAPITypesFailedLocked(const std::string& gv, const base::Error& err) const {
  if (k8s::IsNotFound(err)) {
    apiTypes_.erase(gv);
    apiTypesFailed_.erase(gv);
    return;
  }
  apiTypesFailed_[gv] = err.Message();
}

struct Cluster::missReadEnd {
  missReadEnd(const Cluster& cluster, std::shared_ptr<missRead> r) : c(cluster), read(std::move(r)) {}
  missReadEnd(const missReadEnd&) = delete;
  missReadEnd& operator=(const missReadEnd&) = delete;
  ~missReadEnd() {
    {
      std::lock_guard lock(c.genericMu_);
      read->done = true;
      read->ended = ended.value_or(read->began);
      read->err = std::move(err);
    }
    c.missReadEnded_.notify_all();
  }

  const Cluster& c;
  const std::shared_ptr<missRead> read;
  // What the read's waiters get unless the server told something: the read broke off.
  std::optional<base::Error> err = base::Error("discovery: the read broke off before the server told anything");
  std::optional<base::SysTime> ended;  // unset: `began`, so that a read that keeps breaking waits too
};

base::Status Cluster::rereadForMiss(const k8s::Context& ctx, const std::string& doc) const {
  std::unique_lock lock(genericMu_);
  const base::SysTime t = now();
  // (A clock set back reads again rather than waiting for it to catch up.)
  const auto stands = [&](const missRead& r) { return !r.done || (t >= r.ended && t - r.ended < kMissReread); };
  std::erase_if(missReads_, [&](const auto& entry) { return !stands(*entry.second); });
  std::shared_ptr<missRead>& slot = missReads_[doc];
  const bool start = slot == nullptr;
  if (start) {
    slot = std::make_shared<missRead>();
    slot->began = t;
  }
  const std::shared_ptr<missRead> read = slot;  // the map's entry may go while this waits
  if (start) {
    lock.unlock();
    // Starting a task is the cluster's bookkeeping, not a change of what it serves: resolveGVR,
    // a reader, stays const.
    const bool spawned =
        const_cast<Cluster*>(this)->spawn("discovery read", [this, doc, read] { runMissRead(doc, read); });
    if (!spawned) {
      missReadEnd end(*this, read);  // the cluster stops
      end.err = k8s::CanceledError();
    }
    lock.lock();
  }
  const auto ended = [&] { return read->done; };
  const bool woke = ctx.deadline == k8s::Context::TimePoint::max()
                        ? missReadEnded_.wait(lock, ctx.stop, ended)
                        : missReadEnded_.wait_until(lock, ctx.stop, ctx.deadline, ended);
  if (!woke) return base::Fail(gaveUp(ctx));
  if (read->err) return base::Fail(*read->err);
  return {};
}

void Cluster::runMissRead(const std::string& doc, const std::shared_ptr<missRead>& read) const {
  missReadEnd end(*this, read);
  const bool told = readForMiss(k8s::Context{stop_source_.get_token()}.WithTimeout(opts_.discovery_timeout), doc);
  end.err = told ? std::nullopt : std::optional<base::Error>(k8s::CanceledError());
  end.ended = now();
}

bool Cluster::readForMiss(const k8s::Context& ctx, const std::string& doc) const {
  const discoveryRead read(*this);
  // A read that ran out of time is a failure of the server's: it is noted, as any other.
  if (doc == kGroupListDoc) {
    auto groups = disc_.ServerAPIGroups(ctx);
    if (!groups && ctx.Canceled()) return false;
    std::lock_guard lock(genericMu_);
    if (!groups) {
      apiGroupsFailed_ = groups.error().Message();
      return true;
    }
    std::erase_if(apiGroups_, [](const auto& g) { return !g.first.empty(); });  // the core group is not in it
    noteAPIGroupsLocked(*groups);
    return true;
  }
  auto list = disc_.ServerResourcesForGroupVersion(ctx, doc);
  if (!list && ctx.Canceled()) return false;
  std::lock_guard lock(genericMu_);
  if (list) {
    noteAPITypesLocked(doc, *list, read.began);
  } else {
    noteAPITypesFailedLocked(doc, list.error());
  }
  return true;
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
