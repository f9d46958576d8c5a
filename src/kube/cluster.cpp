// Cluster construction, Start with the core watches, the cache-sync waiter and the idle reaper's
// loop (which also ends every watch when the cluster stops). The cluster's loops own no thread: they
// wait on the shared timers and run their steps on the shared workers (lib/base/pool.h), so that a
// cluster whose server does not answer costs nothing while it waits.
#include "src/kube/cluster.h"

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/k8s/client/kubeconfig.h"
#include "src/kube/helpers.h"
#include "src/kube/internal.h"

namespace torvane::kube {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How often the cache-sync waiter looks while listings are under way, and once every listing still
// missing has failed (each then waits out a back-off) or after kSyncPatience.
constexpr milliseconds kSyncPoll{10};
constexpr milliseconds kSyncPollSlow{1000};
constexpr seconds kSyncPatience{30};
constexpr seconds kProbeTimeout{4};
// A refusal of a listing lasts with this many in a row, or once one comes this long after the first
// of its row. Failed listings are retried after 0.8 s, then 1.6 s (the watches' back-off), so the
// third refusal comes some 2.5 s after the first: a refusal that passes (rights still being bound,
// a group still being installed) is told as the failure it is, and one that lasts frees the sync
// wait within seconds; no timer is needed, as each refusal is judged when it comes.
constexpr int kRefusalsToLast = 3;
constexpr seconds kRefusalLasts{5};
// The idle reaper: a generic watch unused for longer is condemned, and a look at least kReapGrace
// after the condemnation stops it unless it was used meanwhile. With the reaper's minute tick that
// is the next look; a quicker tick (tests) still leaves the hub, whose re-read of the held topics
// takes a flush (300 ms) but can take seconds under load or behind a large broadcast, that long.
constexpr seconds kIdle{600};
constexpr seconds kReapGrace{30};

// The journal's notifier: the cluster's change sink.
class SinkNotifier final : public timeline::Notifier {
 public:
  explicit SinkNotifier(std::shared_ptr<Dirtier> sink) : sink_(std::move(sink)) {}
  void MarkDirty(const std::vector<std::string>& topics) override { sink_->MarkDirty(topics); }

 private:
  std::shared_ptr<Dirtier> sink_;
};

}  // namespace

bool ValidWatchScope(std::string_view scope) { return scope == kScopeAll || scope == kScopeLazy; }

k8s::EventHandlers safeHandlers(std::string label, std::function<void(const k8s::ObjectPtr&)> added,
                                std::function<void(const k8s::ObjectPtr&, const k8s::ObjectPtr&)> updated,
                                std::function<void(const k8s::DeletedObject&)> deleted) {
  k8s::EventHandlers h;
  if (added) {
    h.on_add = [label, added = std::move(added)](const k8s::ObjectPtr& o) { base::Recover(label, [&] { added(o); }); };
  }
  if (updated) {
    h.on_update = [label, updated = std::move(updated)](const k8s::ObjectPtr& a, const k8s::ObjectPtr& b) {
      base::Recover(label, [&] { updated(a, b); });
    };
  }
  if (deleted) {
    h.on_delete = [label, deleted = std::move(deleted)](const k8s::DeletedObject& d) {
      base::Recover(label, [&] { deleted(d); });
    };
  }
  return h;
}

std::string objectTypeName(const CoreKind& kind) { return "*" + kind.GVR.Version + "." + kind.Kind; }

std::string answerText(const base::Result<bool>& listed) {
  if (!listed) return "failed: " + listed.error().Message();
  return *listed ? "listed" : "listing";
}

// A kind's listing as kindListing answers it, for telling its changes apart.
std::string listingText(const KindListing& k) {
  std::string out = k.listed ? "listed" : k.hold_over ? "held out" : k.overdue ? "overdue" : "listing";
  if (k.error) out += ": " + k.error->Message();
  return out;
}

std::int64_t steadyTicks(base::SteadyTime t) { return t.time_since_epoch().count(); }

// ---------------------------------------------------------------------------------------------
// Construction.

k8s::RestConfig scrapeConfig(const k8s::RestConfig& cfg) {
  k8s::RestConfig c = cfg;
  c.qps = 200;
  c.burst = 400;
  return c;
}

base::Result<ClusterPtr> NewCluster(const std::string& name, std::string_view scope, std::shared_ptr<Dirtier> sink,
                                    std::shared_ptr<base::StopSignal> stop, ClusterOptions opts) {
  k8s::RestConfig cfg;
  if (name == "in-cluster") {
    auto in = k8s::InClusterConfig();
    if (!in) return base::Fail(APIErr(500, "in-cluster config: {}", in.error().Message()));
    cfg = std::move(*in);
  } else {
    auto kc = k8s::LoadKubeconfig(k8s::DefaultKubeconfigPaths());
    if (!kc) return base::Fail(APIErr(500, "loading kubeconfig: {}", kc.error().Message()));
    if (!kc->contexts.contains(name)) {
      return base::Fail(APIErr(404, "context {} not found in kubeconfig", base::Quote(name)));
    }
    auto rest = k8s::BuildRestConfig(*kc, name);
    if (!rest) return base::Fail(APIErr(500, "building client config: {}", rest.error().Message()));
    cfg = std::move(*rest);
  }
  cfg.qps = 50;
  cfg.burst = 100;

  ClusterClients clients;
  clients.cfg = cfg;
  auto build = [](const k8s::RestConfig& c, std::string_view what,
                  std::shared_ptr<k8s::Client>& out) -> base::Status {
    auto client = k8s::NewClient(c);
    if (!client) return base::Fail(APIErr(500, "building {}: {}", what, client.error().Message()));
    out = std::move(*client);
    return base::Ok();
  };
  k8s::RestConfig ping = cfg;
  ping.timeout = kProbeTimeout;
  for (auto [c, what, out] : {std::tuple{&cfg, "clientset", &clients.cs}, std::tuple{&cfg, "dynamic client", &clients.dyn},
                              std::tuple{&cfg, "metadata client", &clients.meta},
                              std::tuple{&ping, "ping client", &clients.ping}}) {
    if (auto st = build(*c, what, *out); !st) return base::Fail(st.error());
  }
  if (auto st = build(scrapeConfig(cfg), "metrics scrape client", clients.scrape); !st) return base::Fail(st.error());
  return assembleCluster(name, scope, std::move(sink), std::move(stop), std::move(clients), opts);
}

ClusterPtr assembleCluster(std::string name, std::string_view scope, std::shared_ptr<Dirtier> sink,
                           std::shared_ptr<base::StopSignal> stop, ClusterClients clients, ClusterOptions opts) {
  if (!ValidWatchScope(scope)) {
    base::Logf("[{}] unknown watch scope {} — falling back to {}", name, base::Quote(scope), base::Quote(kScopeAll));
    scope = kScopeAll;
  }
  if (!sink) sink = std::make_shared<NopDirtier>();
  if (!stop) stop = base::StopSignal::New();
  return ClusterPtr(new Cluster(std::move(name), scope, std::move(sink), std::move(stop), std::move(clients), opts));
}

Cluster::Cluster(std::string name, std::string_view scope, std::shared_ptr<Dirtier> sink,
                 std::shared_ptr<base::StopSignal> stop, ClusterClients clients, const ClusterOptions& opts)
    : Name(std::move(name)),
      watch_scope_(scope),
      dirt_(std::move(sink)),
      stop_(std::move(stop)),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      opts_(opts),
      clients_(std::move(clients)),
      disc_(clients_.cs),
      ping_disc_(clients_.ping) {
  if (clients_.cs) {
    factory_ = std::make_unique<k8s::InformerFactory>(clients_.cs, informerOptions());
  }
  kindAnswered_.fill("listing");
  timeline_notifier_ = std::make_unique<SinkNotifier>(dirt_);
  timeline_ = timeline::New(
      Name, timeline_notifier_.get(), [this](std::string_view kind_id) { return journals(kind_id); }, clock_);
  wireMetrics();
  // The callback owns what it touches: it may run once more while the destructor removes it.
  stop_cb_ = stop_->OnClose([src = stop_source_]() mutable { src.request_stop(); });
}

Cluster::~Cluster() {
  stop_->RemoveCallback(stop_cb_);
  stop_source_.request_stop();
  // The watches' handlers use this object: end them before any member goes.
  if (factory_) factory_->Shutdown();
  std::vector<std::shared_ptr<k8s::Informer>> all;
  {
    std::lock_guard lock(genericMu_);
    stopped_ = true;
    for (auto* m : {&generic_, &genericFull_}) {
      for (auto& [k, w] : *m) all.push_back(w.inf);
      m->clear();
    }
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& inf : all) inf->Stop();
}

k8s::InformerOptions Cluster::informerOptions() const {
  k8s::InformerOptions o;
  if (opts_.watch_backoff_initial.count() > 0) o.backoff_initial = opts_.watch_backoff_initial;
  if (opts_.watch_backoff_max.count() > 0) o.backoff_max = opts_.watch_backoff_max;
  if (opts_.watch_answer_timeout.count() > 0) o.answer_timeout = opts_.watch_answer_timeout;
  return o;
}

bool Cluster::keepTask(const std::function<base::Task(ClusterPtr)>& start) {
  // Decided under tasks_mu_ with the task's entry: once the stop signal has closed no task starts,
  // so the list WaitStopped reads after the close is every task there will ever be.
  std::lock_guard lock(tasks_mu_);
  if (stop_->Closed()) return false;
  // Absent while the destructor runs (a watch's handler may ask for a task then): the destructor
  // itself ends what such a task would.
  ClusterPtr self = weak_from_this().lock();
  if (!self) return false;
  base::Task t = start(std::move(self));
  std::erase_if(tasks_, [](const base::Task& task) { return task.Done(); });
  tasks_.push_back(std::move(t));
  return true;
}

bool Cluster::spawn(std::string label, std::function<void()> fn, base::WorkPool* pool) {
  // Only the task holds the cluster: were the caller to keep a reference of its own, the cluster
  // could end on the caller's thread, which may be one of its watches.
  return keepTask([&](ClusterPtr self) {
    return (pool ? *pool : base::SharedWorkers())
        .Spawn(std::move(label), [self = std::move(self), fn = std::move(fn)] { fn(); });
  });
}

bool Cluster::loop(std::string label, std::chrono::nanoseconds first, Step step, std::function<void()> on_stop,
                   base::WorkPool* pool) {
  return keepTask([&](const ClusterPtr& self) {
    base::LoopOptions o;
    o.label = std::move(label);
    o.pool = pool;
    o.stop = stop_;
    o.first = first;
    o.step = [self, step = std::move(step)] { return step(); };
    if (on_stop) o.on_stop = [self, on_stop = std::move(on_stop)] { on_stop(); };
    return base::StartLoop(std::move(o));
  });
}

bool Cluster::WaitStopped(std::chrono::nanoseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  // A task may have started another before the stop signal closed: look again until a look finds
  // every listed task ended.
  while (true) {
    std::vector<base::Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks = tasks_;
    }
    bool all = true;
    for (const auto& t : tasks) {
      auto left = until - std::chrono::steady_clock::now();
      if (!t.WaitFor(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0)))) return false;
    }
    {
      std::lock_guard lock(tasks_mu_);
      for (const auto& t : tasks_) all = all && t.Done();
    }
    if (all) return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Start and the core watches.

void Cluster::Start() {
  if (testObjects_ || !factory_ || started_.exchange(true)) return;
  // Before the watches are published: kindListing reads these once they are.
  listingFrom_ = clock_.SteadyNow();
  for (auto& h : headway_) h = steadyTicks(listingFrom_);
  const auto& rows = coreKinds();
  auto owner = std::make_unique<CoreInformers>();
  for (const auto& row : rows) {
    k8s::GVR gvr = toGVR(row.GVR);
    auto inf = factory_->For(gvr);
    inf->SetTransform(&stripTransformFor(gvr));
    owner->by_index.push_back(std::move(inf));
  }
  informers_owner_ = std::move(owner);
  informers_.store(informers_owner_.get(), std::memory_order_release);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = rows[i].ID;
    const auto& inf = informers_owner_->by_index[i];
    inf->SetWatchErrorHandler([this, i, id, raw = inf.get()](const base::Error& err) {
      failed_[i] = true;
      if (!noteWatchFailure(id, err)) base::Logf("[{}] watch {}: {}", Name, id, err.Message());
      const base::SysTime t = now();
      {
        std::lock_guard lock(listMu_);
        if (raw->HasSynced()) stale_[i].Fail(err);
        listErr_[i] = err;
        // A listing the server refuses for good (no right to list the kind, or a type it does not
        // serve) must not hold the first full sync back forever; one it refuses for a moment must
        // not empty the kind's lists.
        refusals_[i].Note(k8s::IsForbidden(err) || k8s::IsNotFound(err), t);
        if (refusals_[i].lasted) refused_[i] = true;
      }
      noteKindAnswer(i);
    });
    // Lists of a kind wait for its listing (kindListed); one that found no objects has no event
    // that would mark them.
    // A list stored, or a watch that runs normally, ends a failure since the kind listed.
    auto recovered = [this, i](bool running) {
      answered();
      {
        std::lock_guard lock(listMu_);
        stale_[i].Recovered(running);
      }
      noteKindAnswer(i);
    };
    inf->SetListedHandler([recovered] { recovered(false); });
    inf->SetRunningHandler([recovered] { recovered(true); });
    // A listing whose pages keep coming is answering, however long it takes; a failure before them
    // has passed.
    inf->SetProgressHandler([this, i] { noteHeadway(i); });
    // An event is an answer of the server: an outage the watches saw is over.
    inf->AddEventHandler(safeHandlers(
        "core handler " + id,
        [this, id](const k8s::ObjectPtr& o) {
          answered();
          dirt_->MarkKindDirty(Name, id);
          timeline_->OnAdd(id, o);
        },
        [this, id](const k8s::ObjectPtr& a, const k8s::ObjectPtr& b) {
          answered();
          dirt_->MarkKindDirty(Name, id);
          timeline_->OnUpdate(id, a, b);
        },
        [this, id](const k8s::DeletedObject& d) {
          answered();
          dirt_->MarkKindDirty(Name, id);
          timeline_->OnDelete(id, d.object);
        }));
  }
  startedAt_ = std::chrono::steady_clock::now();
  factory_->Start();

  // The metrics store's loop starts once the waiter has seen every core cache settle.
  loop("cache-sync waiter", std::chrono::nanoseconds::zero(), [this] { return cacheSyncStep(); }, [this] { cacheSynced(); });
  loop("discovery loop", std::chrono::nanoseconds::zero(), [this] { return discoveryStep(); });
  const bool reaping = loop(
      "idle reaper", opts_.idle_tick,
      [this]() -> std::optional<std::chrono::nanoseconds> {
        reapIdle();
        stopRetired();
        pruneRowMemos(now());
        return opts_.idle_tick;
      },
      [this] { stopWatches(); });
  // Stopped while starting: end the watches here, as the reaper would have on the stop.
  if (!reaping) stopWatches();
  base::Logf("[{}] supervisor started", Name);
}

std::shared_ptr<k8s::Informer> Cluster::coreInformer(std::string_view kind_id) const {
  const CoreInformers* infs = informers_.load(std::memory_order_acquire);
  if (!infs) return nullptr;
  const CoreKind* row = CoreKindByID(kind_id);
  if (!row) return nullptr;
  return infs->by_index[static_cast<std::size_t>(row - coreKinds().data())];
}

bool Cluster::synced() const {
  std::lock_guard lock(genericMu_);
  return syncedAt_.has_value();
}

bool Cluster::kindSynced(std::string_view kind_id) const {
  auto inf = coreInformer(kind_id);
  return inf && inf->HasSynced();
}

bool Cluster::journals(std::string_view kind_id) const {
  if (testObjects_) return true;
  return !stop_->Closed() && kindSynced(kind_id);
}

void Cluster::refusalStreak::Note(bool refusal, base::SysTime t) {
  if (!refusal) {
    *this = {};
    return;
  }
  if (count++ == 0) first = t;
  lasted = lasted || count >= kRefusalsToLast || t - first >= kRefusalLasts;
}

base::Result<bool> Cluster::kindListed(std::string_view kind_id) const {
  const CoreKind* row = CoreKindByID(kind_id);
  if (!row || !informers_.load(std::memory_order_acquire)) return true;
  return kindListedAt(static_cast<std::size_t>(row - coreKinds().data()));
}

base::Result<bool> Cluster::kindListedAt(std::size_t i) const {
  const CoreInformers* infs = informers_.load(std::memory_order_acquire);
  if (infs->by_index[i]->HasSynced() || refused_[i].load()) return true;
  std::lock_guard lock(listMu_);
  if (listErr_[i]) return base::Fail(*listErr_[i]);
  return false;
}

KindListing Cluster::kindListing(std::string_view kind_id) const {
  const CoreKind* row = CoreKindByID(kind_id);
  if (!row || !informers_.load(std::memory_order_acquire)) return {};
  return kindListingAt(static_cast<std::size_t>(row - coreKinds().data()));
}

KindListing Cluster::kindListingAt(std::size_t i) const {
  const CoreInformers* infs = informers_.load(std::memory_order_acquire);
  const std::string& id = coreKinds()[i].ID;
  KindListing out;
  const std::optional<base::Error> silent = silence();
  const bool synced = infs->by_index[i]->HasSynced();
  if (synced || refused_[i].load()) {
    std::lock_guard lock(listMu_);
    const std::optional<base::Error>& why = synced ? stale_[i].err : listErr_[i];  // else the refusal
    if (silent) {
      out.error = base::Wrap(id, *silent);
    } else if (why) {
      out.error = base::Wrap(id, *why);
    }
    return out;
  }
  out.listed = false;
  const base::SteadyTime now = clock_.SteadyNow();
  // Counted from the listing's last headway (its start, a page or bytes of one): a failure is an
  // answer but no headway, so a listing that fails without a page between is overdue as one that
  // gets no answer is.
  out.overdue = now - base::SteadyTime(base::SteadyTime::duration(headway_[i].load())) >= kListingBound;
  out.hold_over = out.overdue && now - listingFrom_ >= kHoldBound;
  {
    std::lock_guard lock(listMu_);
    if (listErr_[i]) out.error = base::Wrap(id, *listErr_[i]);
  }
  if (silent) {
    out.error = base::Wrap(id, *silent);
  } else if (out.error) {
    return out;  // its listing's failure since its last headway
  } else if (out.overdue) {
    out.error = APIErr(504, "{}: its listing has not answered within {}s", id, kListingBound.count());
  } else if (now - listingFrom_ >= kListingBound) {
    out.error = APIErr(503, "{}: still listing after {}s, its pages keep coming", id, kListingBound.count());
  }
  return out;
}

void Cluster::noteHeadway(std::size_t i) {
  answered();
  headway_[i] = steadyTicks(clock_.SteadyNow());
  if (failed_[i].load()) {
    std::lock_guard lock(listMu_);
    listErr_[i].reset();
    refusals_[i] = {};
  }
  failed_[i] = false;
  noteKindAnswer(i);
}

KindsListing Cluster::kindsListed(std::span<const std::string_view> kinds) const {
  KindsListing out;
  if (!informers_.load(std::memory_order_acquire)) return out;
  bool overdue = true, hold_over = true;  // every kind that has not listed
  for (std::string_view id : kinds) {
    const CoreKind* row = CoreKindByID(id);
    if (!row) continue;
    KindListing k = kindListingAt(static_cast<std::size_t>(row - coreKinds().data()));
    if (!k.listed) {
      out.in = false;
      out.lacking.push_back(row->ID);
      overdue = overdue && k.overdue;
      hold_over = hold_over && k.hold_over;
    }
    if (k.error && !out.error) out.error = std::move(k.error);
  }
  out.overdue = !out.in && overdue;
  out.hold_over = out.overdue && hold_over;
  return out;
}

void Cluster::staleFailure::Fail(const base::Error& e) {
  if (k8s::IsGone(e) || k8s::IsResourceVersionTooLarge(e) || k8s::IsOverdueWatch(e)) return;
  if (k8s::StatusCode(e) == 0 && ++cuts < 2) return;  // a cut may come back at once
  err = e;
}

void Cluster::staleFailure::Recovered(bool running) {
  cuts = 0;
  if (running || (err && !k8s::IsForbidden(*err) && !k8s::IsUnauthorized(*err) && !k8s::IsNotFound(*err))) {
    err.reset();
  }
}

void Cluster::noteListingTimes() {
  const CoreInformers* infs = informers_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < coreKinds().size(); ++i) {
    if (!infs->by_index[i]->HasSynced() && !refused_[i].load()) noteKindAnswer(i);
  }
}

void Cluster::noteKindAnswer(std::size_t i) {
  std::string answer = listingText(kindListingAt(i));
  {
    std::lock_guard lock(listMu_);
    if (kindAnswered_[i] == answer) return;
    kindAnswered_[i] = std::move(answer);
  }
  dirt_->MarkKindDirty(Name, coreKinds()[i].ID);
}

std::optional<std::chrono::nanoseconds> Cluster::cacheSyncStep() {
  noteListingTimes();
  const CoreInformers* infs = informers_.load(std::memory_order_acquire);
  bool all = true, listing = false;
  for (std::size_t i = 0; i < coreKinds().size(); ++i) {
    if (infs->by_index[i]->HasSynced() || refused_[i].load()) continue;
    all = false;
    if (!failed_[i].load()) listing = true;
  }
  if (all) {
    cacheSynced();
    startMetrics();
    return std::nullopt;
  }
  // A watch that failed waits out its back-off before it can sync: looking for that often would
  // only cost CPU in every cluster whose server does not answer.
  if (listing && std::chrono::steady_clock::now() - startedAt_ < kSyncPatience) return kSyncPoll;
  return kSyncPollSlow;
}

void Cluster::cacheSynced() {
  const CoreInformers* infs = informers_.load(std::memory_order_acquire);
  const auto& rows = coreKinds();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!infs->by_index[i]->HasSynced()) {
      base::Logf("[{}] informer for {} failed to sync", Name, objectTypeName(rows[i]));
    }
  }
  {
    std::lock_guard lock(genericMu_);
    syncedAt_ = now();
  }
  base::Logf("[{}] core caches synced", Name);
  dirt_->MarkAllDirty(Name);
}

// ---------------------------------------------------------------------------------------------
// The idle reaper; when the cluster stops, it ends every watch.

void Cluster::stopWatches() {
  stopGeneric();
  stopRetired();
  factory_->Shutdown();
}

void Cluster::kickRetired() { spawn("retired watches", [this] { stopRetired(); }); }

void Cluster::reapIdle() {
  const base::SysTime t = now();
  std::vector<std::string> lines;
  std::vector<std::string> stopped_keys;  // of the metadata-only watches stopped
  bool condemned = false, stopped_full = false;
  {
    std::lock_guard lock(genericMu_);
    // Whether the look stops the watch: only one condemned at least kReapGrace ago and not used
    // since; one found idle now is condemned.
    const auto stops = [&](genericWatch& w) {
      if (w.condemned && w.uses != w.condemned->uses) w.condemned.reset();  // used since: spared
      if (w.condemned) return t - w.condemned->at >= kReapGrace;
      if (t - w.lastUsed > kIdle) {
        w.condemned = condemnation{t, w.uses};
        condemned = true;
      }
      return false;
    };
    if (watch_scope_ == kScopeLazy) {
      for (auto it = generic_.begin(); it != generic_.end();) {
        if (!it->second.pinned && stops(it->second)) {
          retired_.push_back(it->second.inf);
          lines.push_back(fmt::format("[{}] stopped idle watch: {}", Name, it->first));
          stopped_keys.push_back(it->first);
          it = generic_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto it = genericFull_.begin(); it != genericFull_.end();) {
      if (stops(it->second)) {
        retired_.push_back(it->second.inf);
        lines.push_back(fmt::format("[{}] stopped idle full watch: {}", Name, it->first));
        stopped_full = true;
        it = genericFull_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& l : lines) base::LogLine(l);
  if (condemned || stopped_full) dirt_->MarkAllDirty(Name);
  for (const auto& key : stopped_keys) dirt_->MarkGVRDirty(Name, key);
}

void Cluster::stopRetired() {
  std::vector<std::shared_ptr<k8s::Informer>> retired;
  {
    std::lock_guard lock(genericMu_);
    retired.swap(retired_);
  }
  for (auto& inf : retired) inf->Stop();
}

void Cluster::stopGeneric() {
  std::lock_guard lock(genericMu_);
  if (stopped_) return;
  stopped_ = true;
  for (auto* m : {&generic_, &genericFull_}) {
    for (auto& [k, w] : *m) retired_.push_back(w.inf);
    m->clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Fixture mode.

std::map<std::string, std::vector<k8s::ObjectPtr>> FixtureObjects(const std::vector<k8s::ObjectPtr>& objects) {
  std::map<std::string, std::vector<k8s::ObjectPtr>> out;
  for (const auto& o : objects) {
    if (!o) continue;
    std::string_view kind = o->Root()[k8s::keys::kind].String();
    const CoreKind* row = CoreKindByKind(kind);
    out[row ? row->ID : KindID(kind)].push_back(o);
  }
  return out;
}

namespace {

// Fixture Secrets are redacted like cached ones; an object that does not survive the transform is
// dropped.
void redactFixtureSecrets(std::vector<k8s::ObjectPtr>& secrets) {
  for (auto& o : secrets) {
    if (!o) continue;
    auto redacted = k8s::Object::Parse(o->ToJson(), &stripTransform(true));
    o = redacted ? *redacted : nullptr;
  }
  std::erase(secrets, nullptr);
}

}  // namespace

ClusterPtr NewFixtureCluster(std::string name, std::map<std::string, std::vector<k8s::ObjectPtr>> objects,
                             std::shared_ptr<Dirtier> sink, ClusterOptions opts) {
  if (auto it = objects.find("secrets"); it != objects.end()) redactFixtureSecrets(it->second);
  if (!sink) sink = std::make_shared<NopDirtier>();
  ClusterOptions fixture;
  fixture.clock = opts.clock;
  ClusterPtr c(new Cluster(std::move(name), kScopeAll, std::move(sink), base::StopSignal::New(), ClusterClients{},
                           fixture));
  c->testObjects_ = std::move(objects);
  c->syncedAt_ = c->now();
  return c;
}

void Cluster::ReplaceFixtureObjects(const std::string& kind_id, std::vector<k8s::ObjectPtr> objects) {
  if (!testObjects_) return;
  if (kind_id == "secrets") redactFixtureSecrets(objects);
  (*testObjects_)[kind_id] = std::move(objects);
}

void Cluster::SetFixtureMetrics(std::shared_ptr<metrics::MetricsStore> store) {
  if (testObjects_ && store) metrics_ = std::move(store);
}

void Cluster::CountItemCalls() {
  std::lock_guard lock(itemCallsMu_);
  if (!itemCalls_) itemCalls_.emplace();
}

std::map<std::string, int> Cluster::ItemCalls() const {
  std::lock_guard lock(itemCallsMu_);
  return itemCalls_ ? *itemCalls_ : std::map<std::string, int>{};
}

base::Status Cluster::WaitForFixtures(const std::vector<k8s::ObjectPtr>& objects,
                                      std::chrono::nanoseconds timeout) const {
  std::map<std::string, int> want;
  for (const auto& o : objects) {
    std::string_view kind = o ? o->Root()[k8s::keys::kind].String() : std::string_view();
    if (kind.empty()) {
      return base::Fail(base::Errorf("cannot resolve a Kind for {}: {}", o ? base::Quote(k8s::KeyOf(*o)) : "<nil>",
                                     "the object names no kind"));
    }
    std::string id = KindID(kind);
    if (CoreKindByID(id)) ++want[id];
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string short_kind;
  while (true) {
    short_kind.clear();
    for (const auto& [id, n] : want) {
      int have = CountOf(id);
      if (have < n) {
        short_kind = fmt::format("{} ({} of {})", id, have, n);
        break;
      }
    }
    if (short_kind.empty()) return base::Ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return base::Fail(base::Errorf("informers did not sync in {}: {} — every read below would have run against an empty cache",
                                 base::FormatDuration(timeout), short_kind));
}

}  // namespace torvane::kube
