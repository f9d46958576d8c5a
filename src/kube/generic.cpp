// Generic watches: metadata-only watches of discovered types (with the slimmed watch of custom
// resource definitions among them), full-object watches, and the rules that end them. A removed
// watch is handed to a shared worker, which stops it: a watch may be removed from its own handler
// (its watch-error handler), where it cannot wait for itself.
#include "lib/base/log.h"
#include "lib/k8s/client/errors.h"
#include "src/kube/cluster.h"
#include "src/kube/internal.h"

namespace torvane::kube {

namespace {

constexpr std::chrono::seconds kWatchLogEvery{300};
constexpr int kGoneStreakLimit = 3;

}  // namespace

bool Cluster::servedLocked(const std::string& key) const { return key == kCRDKey || resources_.contains(key); }

Cluster::genericWatch Cluster::newWatch(std::shared_ptr<k8s::Informer> inf, bool pin) const {
  genericWatch w;
  w.inf = std::move(inf);
  w.lastUsed = now();
  w.pinned = pin;
  w.answered = answerText(false);
  return w;
}

void Cluster::touchLocked(genericWatch& w) const {
  w.lastUsed = now();
  ++w.uses;
}

void Cluster::EnsureGeneric(std::string_view key_text, bool pin) {
  auto parsed = parseGVR(key_text);
  if (!parsed || unwatchedGVRs().contains(*parsed)) return;
  const std::string key = gvrKey(parsed->Group, parsed->Version, parsed->Resource);
  if (CoreKindByGVRKey(key)) return;
  auto touch = [&](genericWatch& w) {
    touchLocked(w);
    if (pin) w.pinned = true;
  };
  {
    std::lock_guard lock(genericMu_);
    if (stopped_ || !servedLocked(key)) return;
    if (auto it = generic_.find(key); it != generic_.end()) {
      touch(it->second);
      return;
    }
  }
  if (!clients_.meta) return;  // a fixture cluster watches nothing

  const k8s::GVR gvr = toGVR(*parsed);
  const bool crd = key == kCRDKey;
  k8s::InformerOptions opts = informerOptions();
  if (crd) opts.transform = &stripCRDSchemas();
  auto inf = std::make_shared<k8s::Informer>(crd ? clients_.dyn->Resource(gvr) : clients_.meta->Resource(gvr, "", true),
                                             opts);
  inf->SetWatchErrorHandler(
      [this, key, raw = inf.get()](const base::Error& err) { noteGenericWatchError(key, err, raw); });
  // A list that found nothing brings no event: its end must mark the lists waiting for it. A list
  // stored, or a watch that runs normally, ends a failure since the type listed.
  inf->SetListedHandler([this, key, raw = inf.get()] { noteGenericRecovered(key, raw, false); });
  inf->SetRunningHandler([this, key, raw = inf.get()] { noteGenericRecovered(key, raw, true); });
  auto mark = [this, key] {
    answered();
    dirt_->MarkGVRDirty(Name, key);
  };
  inf->AddEventHandler(safeHandlers(
      "generic handler " + key, [mark](const k8s::ObjectPtr&) { mark(); },
      [mark](const k8s::ObjectPtr&, const k8s::ObjectPtr&) { mark(); }, [mark](const k8s::DeletedObject&) { mark(); }));
  if (crd) {
    inf->AddEventHandler(safeHandlers(
        "crd handler", [this](const k8s::ObjectPtr& o) { noteCRD(o); },
        [this](const k8s::ObjectPtr& old_obj, const k8s::ObjectPtr& new_obj) { noteCRDUpdate(old_obj, new_obj); },
        [this](const k8s::DeletedObject& d) { forgetCRD(d.object); }));
  }
  {
    std::lock_guard lock(genericMu_);
    if (auto it = generic_.find(key); it != generic_.end()) {
      touch(it->second);  // a concurrent caller won; the new cache was never started
      return;
    }
    // Stopped, or its type forgotten (its definition deleted) while the cache was made.
    if (stopped_ || !servedLocked(key)) return;
    generic_.emplace(key, newWatch(inf, pin));
  }
  inf->Start();
  base::Logf("[{}] started on-demand watch: {}", Name, key);
}

std::shared_ptr<k8s::Informer> Cluster::EnsureGenericFull(std::string_view key_text) {
  auto parsed = parseGVR(key_text);
  if (!parsed) return nullptr;
  const std::string key = gvrKey(parsed->Group, parsed->Version, parsed->Resource);
  {
    std::lock_guard lock(genericMu_);
    if (stopped_ || !servedLocked(key)) return nullptr;
    if (auto it = genericFull_.find(key); it != genericFull_.end()) {
      touchLocked(it->second);
      return it->second.inf;
    }
  }
  if (!clients_.dyn) return nullptr;

  const k8s::GVR gvr = toGVR(*parsed);
  k8s::InformerOptions opts = informerOptions();
  // Whole objects of any type, core types too: Secrets must reach this cache redacted as well.
  opts.transform = &stripTransformFor(gvr);
  auto inf = std::make_shared<k8s::Informer>(clients_.dyn->Resource(gvr), opts);
  inf->SetWatchErrorHandler([this, key](const base::Error& err) {
    if (!noteWatchFailure(key, err)) base::Logf("[{}] full watch {}: {}", Name, key, err.Message());
  });
  auto mark = [this, key] { dirt_->MarkGVRDirty(Name, key); };
  inf->AddEventHandler(safeHandlers(
      "full-object handler " + key, [mark](const k8s::ObjectPtr&) { mark(); },
      [mark](const k8s::ObjectPtr&, const k8s::ObjectPtr&) { mark(); }, [mark](const k8s::DeletedObject&) { mark(); }));
  {
    std::lock_guard lock(genericMu_);
    if (auto it = genericFull_.find(key); it != genericFull_.end()) {
      touchLocked(it->second);
      return it->second.inf;
    }
    if (stopped_ || !servedLocked(key)) return nullptr;
    genericFull_.emplace(key, newWatch(inf, false));
  }
  inf->Start();
  base::Logf("[{}] started full-object watch: {}", Name, key);
  return inf;
}

base::Result<bool> Cluster::listedLocked(const genericWatch& w) {
  if (w.inf->HasSynced()) return true;
  if (!w.listErr) return false;
  // Not allowed to list it, for good: its list shows nothing, as a core kind the server refuses
  // does.
  if (k8s::IsForbidden(*w.listErr) && w.forbidden.lasted) return true;
  return base::Fail(*w.listErr);
}

base::Result<bool> Cluster::genericListed(std::string_view key_arg) {
  const std::string key = canonicalGVRKey(key_arg);
  if (const CoreKind* core = CoreKindByGVRKey(key)) return kindListed(core->ID);
  const auto answer = [&]() -> std::optional<base::Result<bool>> {
    std::lock_guard lock(genericMu_);
    auto it = generic_.find(key);
    if (it == generic_.end()) return std::nullopt;
    touchLocked(it->second);  // asked by a reader of its list, also while the listing fails
    return listedLocked(it->second);
  };
  if (auto listed = answer()) return *listed;
  EnsureGeneric(key, false);
  // Still no watch: none can be had, and the read of the rows says why.
  return answer().value_or(true);
}

KindListing Cluster::genericListing(std::string_view key_arg) {
  const std::string key = canonicalGVRKey(key_arg);
  if (const CoreKind* core = CoreKindByGVRKey(key)) return kindListing(core->ID);
  KindListing out;
  auto listed = genericListed(key);
  const std::optional<base::Error> silent = silence();
  if (!listed) {
    out.listed = false;
    out.error = silent ? *silent : listed.error();
    return out;
  }
  out.listed = *listed;
  if (silent) out.error = *silent;
  if (!out.listed || silent) return out;
  std::lock_guard lock(genericMu_);
  auto it = generic_.find(key);
  if (it == generic_.end()) return out;
  if (!it->second.inf->HasSynced()) {
    // A refusal that lasts lists the type empty, and stays the reason why until it lists.
    if (it->second.listErr) out.error = *it->second.listErr;
  } else if (it->second.stale.err) {
    out.error = *it->second.stale.err;  // its rows stay as cached
  }
  return out;
}

std::string Cluster::genericText(const genericWatch& w) {
  std::string out = answerText(listedLocked(w));
  if (w.stale.err) out += "; since: " + w.stale.err->Message();
  return out;
}

void Cluster::noteGenericAnswer(const std::string& key, const k8s::Informer* inf) {
  {
    std::lock_guard lock(genericMu_);
    auto it = generic_.find(key);
    if (it == generic_.end() || (inf && it->second.inf.get() != inf)) return;
    std::string answer = genericText(it->second);
    if (it->second.answered == answer) return;
    it->second.answered = std::move(answer);
  }
  dirt_->MarkGVRDirty(Name, key);
}

void Cluster::noteGenericRecovered(const std::string& key, const k8s::Informer* inf, bool running) {
  answered();
  {
    std::lock_guard lock(genericMu_);
    auto it = generic_.find(key);
    if (it == generic_.end() || it->second.inf.get() != inf) return;
    it->second.stale.Recovered(running);
  }
  noteGenericAnswer(key, inf);
}

std::shared_ptr<k8s::Informer> Cluster::GenericInformer(std::string_view key, bool touch) {
  const std::string canonical = canonicalGVRKey(key);
  std::lock_guard lock(genericMu_);
  auto it = generic_.find(canonical);
  if (it == generic_.end()) return nullptr;
  if (touch) touchLocked(it->second);
  return it->second.inf;
}

void Cluster::noteGenericWatchError(const std::string& key, const base::Error& err, const k8s::Informer* inf) {
  // A failure without an answer goes to the outage's count, one of the kinds logged once to its
  // tally (and either resets the streak below).
  const bool noted = noteWatchFailure(key, err);
  const base::SysTime t = now();
  bool removed = false, log = false;
  {
    std::lock_guard lock(genericMu_);
    auto it = generic_.find(key);
    if (it == generic_.end() || (inf && it->second.inf.get() != inf)) return;  // removed (or replaced)
    genericWatch& w = it->second;
    if (w.inf->HasSynced()) w.stale.Fail(err);
    w.listErr = err;
    w.forbidden.Note(k8s::IsForbidden(err), t);
    w.goneStreak = k8s::IsNotFound(err) ? w.goneStreak + 1 : 0;
    if (!noted && (!w.lastWatchLogAt || t - *w.lastWatchLogAt >= kWatchLogEvery)) {
      w.lastWatchLogAt = t;
      log = true;
    }
    if (w.goneStreak >= kGoneStreakLimit) {
      retired_.push_back(w.inf);
      generic_.erase(it);
      removed = true;
    }
  }
  if (removed) {
    kickRetired();
    base::Logf("[{}] stopped watch: {} no longer exists on this cluster ({})", Name, key, err.Message());
    dirt_->MarkGVRDirty(Name, key);  // its lists read again
    return;
  }
  if (log) base::Logf("[{}] watch {}: {}", Name, key, err.Message());
  noteGenericAnswer(key, inf);
}

}  // namespace torvane::kube
