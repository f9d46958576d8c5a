// One connected cluster: its API clients, the watch caches of the 28 core kinds, the catalogue of
// discovered resource types with their generic watches (metadata-only, the slimmed watch of custom
// resource definitions, and full-object watches), the connectivity probe, the change journal, the
// metrics store, and the pack data: pod metrics scrapes, Prometheus values and pack page renders.
// The registry (registry.h) builds clusters with NewCluster, runs the start hook and calls Start;
// nothing else creates live clusters. Tests of later code build fixture clusters with
// NewFixtureCluster, which serve their reads from a fixed set of objects.
//
// Cache reads never fail: a kind that is not cached, not listed yet or not readable gives an empty
// list; the known-ness answers (PodsKnown, ..., KindReadable) tell "none" from "not known yet".
// Objects from the caches are shared with every reader and never modified.
//
// Secrets never enter a cache with their values: every path that caches objects (the core watches,
// the full-object watches, fixtures) builds them through stripTransform.
//
// Background work: the cluster owns no thread. Its loops (the cache-sync waiter, discovery, the idle
// reaper, the metrics store's sampling, the triage loop, the watch outage's count) wait on the
// process's shared timer thread and run their steps, like its probes and sweeps, on the shared
// workers (lib/base/pool.h); its watches run on the Kubernetes client's shared workers.
//
// Thread safety: every public method may be called from any thread. Locks: `genericMu_` guards the
// generic watches, the catalogue, what discovery read of the server, the discovery trouble texts
// and the sync time; `versionMu_` guards the probe state; `triageMu_` guards the triage board's
// memory and the triage loop's counts; `outageMu_` guards the outage the watches see; `listMu_`
// guards the core kinds' listing failures and the listing answers last marked. None is held across
// a request, the construction or run of a watch, a call of the change sink or (except the idle
// reaper's and the watch-stop lines) a log write. The change sink is called from the watches'
// threads and must never call back into the cluster.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/pool.h"
#include "lib/base/runtime.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/client/discovery.h"
#include "lib/k8s/client/informer.h"
#include "lib/k8s/object.h"
#include "lib/k8s/typed.h"
#include "lib/net/http.h"
#include "src/engine/vocabulary.h"
#include "src/kube/core_kinds.h"
#include "src/kube/dirtier.h"
#include "src/kube/lists.h"
#include "src/kube/metrics/usage.h"
#include "src/kube/pack_render.h"
#include "src/kube/promql/promql.h"
#include "src/kube/rows.h"
#include "src/kube/scrape/scrape.h"
#include "src/kube/session/session.h"
#include "src/kube/timeline/timeline.h"
#include "src/kube/triage.h"

namespace torvane::metrics {
class MetricsStore;  // src/kube/metrics: the kubelet usage samples of one cluster
}
namespace torvane::pack {
class Registry;  // src/engine/pack: the loaded resource packs
}

namespace torvane::kube {

// The resource key of custom resource definitions; their watch is pinned and keeps whole (slimmed)
// objects.
inline constexpr std::string_view kCRDKey = "apiextensions.k8s.io/v1/customresourcedefinitions";
// What every cached Secret value reads as once decoded; cached as its base64 form, so the object
// stays a valid Secret.
inline constexpr std::string_view kRedactedValue = "torvane:redacted";

// The watch scopes: "all" watches every discovered type from the first sweep; "lazy" watches a type
// only while it is read.
inline constexpr std::string_view kScopeAll = "all";
inline constexpr std::string_view kScopeLazy = "lazy";

// True for exactly "all" and "lazy" (case-sensitive).
bool ValidWatchScope(std::string_view scope);

// ---------------------------------------------------------------------------------------------
// Records.

// One catalogued resource type (listable and watchable, found by discovery).
struct resInfo {
  std::string Kind;
  std::string Group;  // empty for the core group
  std::string Version;
  std::string Resource;  // the plural resource name
  bool Namespaced = false;

  friend bool operator==(const resInfo&, const resInfo&) = default;
};

// What resolveGVR answers: where objects of a kind live, for the dynamic client.
struct ResolvedGVR {
  std::string Group;
  std::string Version;
  std::string Resource;
  bool Namespaced = true;

  k8s::GVR AsGVR() const { return {Group, Version, Resource}; }
};

// The watch statistics of WatchStats.
struct WatchStatsInfo {
  int CoreInformers = 0;   // 0 before Start, 28 after
  int GenericWatches = 0;  // running metadata-only watches (the watch of definitions included)
  bool Synced = false;     // every core cache finished (or settled) its first listing
};

// A successful Ping: "ok" is always true, "version" the server's git version, "server" the API
// server address of the cluster's REST configuration.
struct PingResult {
  bool OK = true;
  std::string Version;
  std::string Server;
};

// Knobs for tests; production code uses the defaults.
struct ClusterOptions {
  // Every "now" of the cluster (probe windows, idle times, the journal); must outlive the cluster.
  base::Clock* clock = nullptr;  // null: the system clock
  // How often the idle reaper looks at the generic watches (see reapIdle: a look stops only
  // watches an earlier look, at least 30 s of `clock` before, found idle).
  std::chrono::milliseconds idle_tick{60000};
  // Back-off of the watches after a failure (the client's defaults when zero).
  std::chrono::milliseconds watch_backoff_initial{0};
  std::chrono::milliseconds watch_backoff_max{0};
  // How long a watch request, or a probe of the server, waits at most for its answer (the client's
  // default when zero: k8s::InformerOptions::answer_timeout).
  std::chrono::milliseconds watch_answer_timeout{0};
  // How the metrics store's sampling loop waits before each cycle (false ends the loop); absent: it
  // waits on the stop signal.
  std::function<bool(std::chrono::nanoseconds)> metrics_pause;
  // The bound of each discovery request: a sweep's, and each read of one document for keys the
  // catalogue lacks (32 s, as the reference discovery client bounds its requests).
  std::chrono::milliseconds discovery_timeout{32000};
};

// The API clients of one cluster. `cs`, `dyn` and `meta` share one configuration but each has its
// own rate limiter (50 per second, bursts of 100); `ping` has a 4 s request time-out and a limiter
// of its own; `scrape` (200 per second, bursts of 400) serves only the kubelet scrapes of the
// metrics store.
struct ClusterClients {
  k8s::RestConfig cfg;                // the main configuration (server address in `host`)
  std::shared_ptr<k8s::Client> cs;    // typed reads, core watches, writes, logs
  std::shared_ptr<k8s::Client> dyn;   // dynamic access to any resource type
  std::shared_ptr<k8s::Client> meta;  // metadata-only watches of generic types
  std::shared_ptr<k8s::Client> ping;  // the version probe
  std::shared_ptr<k8s::Client> scrape;
};

// The core kinds whose caches the overview reads (Cluster::OverviewSnapshot): its counts, its
// inventory (every kind of which it counts the objects) and its recent warnings.
inline constexpr std::string_view kOverviewKinds[] = {
    "pods", "nodes", "deployments", "events", "services", "statefulsets",
    "daemonsets", "jobs", "cronjobs", "pvcs", "configmaps", "secrets",
};
// How long a view waits at most for a kind's first listing that makes no headway: no page (nor
// bytes of one) for that long since the listing began or since its last page, whether it fails
// meanwhile or gets no answer (Cluster::kindListing). On the cluster's steady clock.
inline constexpr std::chrono::seconds kListingBound{10};
// How long at most after a cluster began listing (a context connected anew) a view may keep what
// it showed of the context's cluster before while a kind it reads has not listed and makes no
// headway: past it, the view is computed from the kinds that listed (KindListing::hold_over).
inline constexpr std::chrono::seconds kHoldBound{30};

// How the listing of one core kind stands (Cluster::kindListing).
struct KindListing {
  // Rows shows what the kind's listing found: it listed, or the server's refusal of it lasts (Rows
  // then shows none).
  bool listed = true;
  // Not listed, and past kListingBound: its listing has made no headway for the bound (failing
  // meanwhile or not).
  bool overdue = false;
  // Overdue, and the cluster began listing kHoldBound ago or more: what a view showed of an earlier
  // connection of the context no longer holds it back.
  bool hold_over = false;
  // Listed: why its rows may be empty or stale (the refusal that lasts; a failure of its watch or
  // list since it listed, until it lists again or its watch runs normally). Not listed: why it
  // waits (its listing's failure since its last headway; "its listing has not answered within
  // 10s"; "still listing" for one past the bound whose pages keep coming); none while it lists
  // within the bound. While the cluster's API server does not answer (an outage of its watches,
  // once it lasted kOutageShown), that instead, listed or not. Always "<kind id>: ...".
  std::optional<base::Error> error;
};

// How the kinds a view reads stand (Cluster::kindsListed).
struct KindsListing {
  bool in = true;  // every kind listed: the view may be computed from the caches
  // Not in, and every kind that has not listed is overdue: a view that has nothing to show yet may
  // be computed from the kinds that listed.
  bool overdue = false;
  // Overdue, and the hold of each kind that has not listed is over (KindListing::hold_over): a view
  // is computed from the kinds that listed, whatever it showed before.
  bool hold_over = false;
  // The kinds that have not listed, in the view's order.
  std::vector<std::string> lacking;
  // The first error among the kinds (KindListing::error), in the view's order: why a view computed
  // now may lack or show stale objects, or why it waits.
  std::optional<base::Error> error;
};

// ---------------------------------------------------------------------------------------------
// Transforms.

// The transform of every object a cluster caches whole: drops metadata.managedFields and the
// annotation "kubectl.kubernetes.io/last-applied-configuration" (an annotation map left empty stays
// as {}); for Secrets it also replaces every value of "data" by the base64 form of
// "torvane:redacted" (keeping every key), except "tls.crt" of a Secret of type
// "kubernetes.io/tls", and drops "stringData". List items of built-in types carry no kind, so the
// Secret rules are chosen by the resource type: `secrets` for the core group's "secrets".
const k8s::Transform& stripTransform(bool secrets);
// The strip transform for objects of a resource type.
const k8s::Transform& stripTransformFor(const k8s::GVR& gvr);
// The transform of the watch of custom resource definitions: drops "schema" and "subresources" from
// every entry of spec.versions, metadata.managedFields and the top-level "status"; names, served
// versions and additionalPrinterColumns stay.
const k8s::Transform& stripCRDSchemas();

// ---------------------------------------------------------------------------------------------
// The cluster.

class Cluster;
using ClusterPtr = std::shared_ptr<Cluster>;
struct rowRecipe;  // rows_internal.h
struct rowMemo;    // rows_memo.cpp

class Cluster final : public engine::View,
                      public engine::PodKnower,
                      public engine::NodeKnower,
                      public engine::EventKnower,
                      public engine::ConfigMapKnower,
                      public engine::SecretKnower,
                      public engine::StorageClassKnower,
                      public engine::KindReader,
                      public session::Target,
                      public std::enable_shared_from_this<Cluster> {
 public:
  // The context name ("in-cluster" in in-cluster mode).
  const std::string Name;

  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // ---- Life ----------------------------------------------------------------------------------

  // Brings the cluster to life and returns at once: the 28 core watches (handlers: the change sink's
  // MarkKindDirty first, then the journal, which takes a change only once its kind has finished its
  // first listing, whose adds are no creations, and never once the stop signal has closed), the
  // cache-sync waiter, the discovery loop and the idle reaper; once every core cache has settled,
  // the waiter starts the metrics store's sampling loop ("metrics scraper"). Called once, by the
  // registry after the start hook; a second call and a call on a fixture cluster do nothing.
  // Everything ends when the stop signal closes.
  //
  // A watch failure without any answer from the server (refused, reset, timed out) is logged once
  // per outage of the server: "[%s] watch %s: %v — the API server does not answer; ..." with the
  // first one, then every 5 minutes a count of those since ("[%s] watches: still no answer ..."), and
  // once "[%s] watches: the API server answers again, ..." when a probe, an answer or an event shows
  // it back (or 5 minutes pass without a failure). A watch answered and then cut, an answer that
  // cannot be decoded, a credential plugin that fails, a certificate that fails verification and a
  // watch held silent past its time are each logged as what they are with their first failure
  // ("[%s] watch %s: %v — <what it is>; ..."), then counted every 5 minutes while they go on
  // ("[%s] watches: %d more failures (<what>) ..."). Other failures are logged as before. An outage
  // still under way at its loop's first look (5 s after its first failure) is told by every list and
  // view of the cluster (kindListing, genericListing, kindsListed: "<kind>: the API server does not
  // answer (since <time>); ...") until it ends (a probe, an event, a page, a list stored or a watch
  // that runs normally).
  void Start();
  // True once every core cache finished its first listing (a kind whose listing the server's refusal
  // lasts counts as settled: see kindListed), or the stop signal ended the wait.
  bool synced() const;
  // True when the core watch of the kind id exists and finished its first listing.
  bool kindSynced(std::string_view kind_id) const;
  // Whether Rows of a core kind shows what the kind's first listing found. True once the listing is
  // over, also when the server's refusal lasts (403 or 404 three times in a row, or one that comes 5
  // s or more of the cluster's clock after the first of its row, with no other answer between them:
  // the kind then lists empty, as it is not readable); false while it is under way; while it fails
  // and the kind has not listed yet, the listing's last failure as the watch reported it (its status
  // code kept; 0 for a server that did not answer) until a page comes, a refusal that has not lasted
  // yet included
  // (rights still being bound, a group still being installed: the lists keep what they show). Once
  // true it stays true (a later failure of the watch leaves the rows as cached). True for an id
  // outside the core table and for a cluster without core watches (a fixture cluster, or one not
  // started). Each change of the answer (listed, refused, failed, a failure that reads otherwise,
  // listed after failing) marks the kind (MarkKindDirty).
  base::Result<bool> kindListed(std::string_view kind_id) const;
  // kindListed for any resource key ("group/version/resource", "version/resource", any spelling): a
  // core kind's key answers as kindListed of its kind. Another type answers by its metadata-only
  // watch, whose rows GenericRows shows until the full-object watch of pack or printer columns has
  // listed: true once it listed, or the server's 403 lasts (as kindListed's refusal: it lists empty);
  // false while it lists; the last failure while its listing fails (a 403 that has not lasted yet
  // included; a 404 too: a type the server no longer has, whose watch ends after three and whose list
  // then says that it is not watchable). The question is a use of the watch (idle reaping). A type
  // served but not watched yet has its watch started (as GenericRows does) and answers false. A key
  // no watch can be had for answers true, as GenericRows then says why: one that does not parse, a
  // never-watched type, one that discovery has not catalogued (not served, deleted, not discovered
  // yet), a stopped or fixture cluster. Each change of the answer of a watch (listed, also with no
  // object, forbidden, failed, a failure that reads otherwise, listed after failing) and the end of a
  // type's watch because its type went mark the key (MarkGVRDirty).
  base::Result<bool> genericListed(std::string_view key);
  // genericListed as a KindListing, for lists: a core kind's key answers as kindListing of its kind;
  // another type's lasting refusal lists it empty with the refusal as its error, until it lists; a
  // failure of its watch or list since it listed keeps its rows and stands as its error by the
  // rule of core kinds (kindListing); so does an outage of the server (silence), listed or not.
  KindListing genericListing(std::string_view key);
  // How the listing of a core kind stands (KindListing), for its lists and the views that read it.
  // A kind outside the core table, and any kind of a cluster without core watches, answers listed.
  // Each change of the answer marks the kind (MarkKindDirty): also its passing the bound, a listing
  // whose pages come again after a stall, and a watch failing, or running again, after it listed.
  KindListing kindListing(std::string_view kind_id) const;
  // How the core kinds `kinds` that a view reads (kTriageKinds, kOverviewKinds) stand together
  // (KindsListing). Ids outside the core table, and a cluster without core watches, count as listed.
  KindsListing kindsListed(std::span<const std::string_view> kinds) const;
  // Closed once when the cluster is forgotten or the daemon stops.
  const std::shared_ptr<base::StopSignal>& stop() const { return stop_; }
  // After the stop signal closed, waits up to `d` for every background task of the cluster to end
  // (no task starts once the signal has closed, so none can slip past the wait); true when they all
  // did. False leaves tasks running that still use the cluster and what its options point at (the
  // clock): a caller must not free those then.
  bool WaitStopped(std::chrono::nanoseconds d) const;

  // ---- Clients and parts -----------------------------------------------------------------------

  const std::string& ClusterName() const override { return Name; }
  // The main client (typed reads, logs, writes; exec and port-forward requests are built on it).
  const std::shared_ptr<k8s::Client>& Clientset() const override { return clients_.cs; }
  const std::shared_ptr<k8s::Client>& Dynamic() const { return clients_.dyn; }
  const std::shared_ptr<k8s::Client>& MetadataClient() const { return clients_.meta; }
  // The kubelet-scrape client of the metrics store.
  const std::shared_ptr<k8s::Client>& ScrapeClient() const { return clients_.scrape; }
  const k8s::RestConfig& RESTConfig() const override { return clients_.cfg; }
  // The main client's discovery.
  const k8s::Discovery& Disc() const { return disc_; }
  const std::string& WatchScope() const { return watch_scope_; }
  Dirtier& Sink() const { return *dirt_; }
  base::Clock& clock() const { return clock_; }

  timeline::Timeline& Timeline() const { return *timeline_; }
  // The metrics store: made with the cluster (from the scrape client, Nodes, PodByName, the sink,
  // the journal's crash times, the stop signal and the clock; a fixture cluster's samples nothing
  // but can be seeded); Start runs its sampling loop. Never null.
  const std::shared_ptr<metrics::MetricsStore>& Metrics() const { return metrics_; }

  // The loaded resource packs (absent without packs); set once by the start hook before Start and
  // read-only afterwards.
  void SetPacks(std::shared_ptr<const pack::Registry> packs) { packs_ = std::move(packs); }
  const std::shared_ptr<const pack::Registry>& Packs() const { return packs_; }

  // ---- Cache reads by kind id (never fail) -------------------------------------------------

  // The core watch of a kind id (its store answers lookups by "namespace/name"); null for a
  // non-core id and before Start.
  std::shared_ptr<k8s::Informer> coreInformer(std::string_view kind_id) const;

  // Every cached object of a core kind (store order); empty for a non-core id and before Start.
  std::vector<k8s::ObjectPtr> items(std::string_view kind_id) const;
  // The cached object under "namespace/name" (the bare name when `ns` is empty); null when absent.
  k8s::ObjectPtr objectByName(std::string_view kind_id, std::string_view ns, std::string_view name) const;
  // The number of cached objects of the kind.
  int CountOf(std::string_view kind_id) const;
  // The pods of a namespace from the namespace index; every pod for "".
  std::vector<k8s::Pod> podsIn(std::string_view ns) const;
  // The pod under "namespace/name" in the pod cache (read from the watch even in fixture mode).
  std::optional<k8s::Pod> podByName(std::string_view ns, std::string_view name) const;
  std::optional<k8s::Pod> PodByName(std::string_view ns, std::string_view name) const override {
    return podByName(ns, name);
  }

  // ---- engine::View ---------------------------------------------------------------------------

  std::vector<k8s::ClusterRoleBinding> ClusterRoleBindings() const override;
  std::vector<k8s::ClusterRole> ClusterRoles() const override;
  std::vector<k8s::ConfigMap> ConfigMaps() const override;
  std::vector<k8s::CronJob> CronJobs() const override;
  // Every object of the metadata-only watches of custom resource types (types whose group a custom
  // resource definition owns); no defined order.
  std::vector<engine::CRMeta> CustomResources() const override;
  std::vector<k8s::DaemonSet> DaemonSets() const override;
  std::vector<k8s::Deployment> Deployments() const override;
  std::vector<k8s::Event> EventList() const override;
  std::vector<k8s::HorizontalPodAutoscaler> HPAs() const override;
  std::vector<k8s::Ingress> Ingresses() const override;
  std::vector<k8s::Job> Jobs() const override;
  std::vector<k8s::Node> Nodes() const override;
  std::vector<k8s::PodDisruptionBudget> PDBs() const override;
  std::vector<k8s::PersistentVolumeClaim> PVCs() const override;
  std::vector<k8s::Pod> Pods() const override;
  std::vector<k8s::ReplicaSet> ReplicaSets() const override;
  std::vector<k8s::RoleBinding> RoleBindings() const override;
  std::vector<k8s::Role> Roles() const override;
  // Values redacted (see stripTransform).
  std::vector<k8s::Secret> Secrets() const override;
  std::vector<k8s::Service> Services() const override;
  std::vector<k8s::StatefulSet> StatefulSets() const override;
  std::vector<k8s::StorageClass> StorageClasses() const override;

  // ---- Known-ness: the kind's watch finished its first listing, or its cache holds objects ------

  bool PodsKnown() const override { return podsKnown(); }
  bool NodesKnown() const override { return nodesKnown(); }
  bool EventsKnown() const override { return known("events"); }
  bool ConfigMapsKnown() const override { return known("configmaps"); }
  bool SecretsKnown() const override { return known("secrets"); }
  bool StorageClassesKnown() const override { return known("storageclasses"); }
  // False for any non-core id.
  bool KindReadable(std::string_view kind_id) const override { return known(kind_id); }
  bool podsKnown() const { return known("pods"); }
  bool nodesKnown() const { return known("nodes"); }

  // ---- Other reads ------------------------------------------------------------------------------

  // The tail of a container's log (the first container of a cached pod when `container` is empty),
  // at most 256 KiB followed by a cut notice; bounded by 10 s. API errors keep their status.
  base::Result<std::string> LogTailErr(const k8s::Context& ctx, std::string_view ns, std::string_view pod,
                                       std::string_view container, bool previous, std::int64_t tail_lines) const;
  // LogTailErr without a caller's context; "" on any error.
  std::string LogTail(std::string_view ns, std::string_view pod, std::string_view container, bool previous,
                      std::int64_t tail_lines) const;
  // The engine's LogTailer for one caller: each fetch is LogTailErr under `ctx` bounded by 10 s, so
  // a cancelled caller stops waiting at once ("" on any error). `ctx` is copied; a BoundContext it
  // came from must outlive the tailer's use.
  engine::LogTailer LogTailer(const k8s::Context& ctx) const;
  WatchStatsInfo WatchStats() const;
  // The names of the cached namespaces, sorted byte-wise.
  std::vector<std::string> Namespaces() const;

  // ---- Log streams (logs.cpp) -----------------------------------------------------------------

  // The cached pods behind a workload, sorted by namespace and name: the pods that the selector of
  // a Job, Service (its label map, with at least one entry), DaemonSet, Deployment or StatefulSet
  // selects, the kind named by its Kind or plural id. Empty for any other kind, a workload not
  // cached, and a selector that is missing, invalid or selects everything.
  std::vector<k8s::Pod> workloadPods(std::string_view kind, std::string_view ns, std::string_view name) const;
  std::vector<k8s::Pod> WorkloadPods(std::string_view kind, std::string_view ns,
                                     std::string_view name) const override {
    return workloadPods(kind, ns, name);
  }
  // "/api/logs": one container's log as server-sent events (query ns, pod, container, follow,
  // previous, timestamps, tail, since). Status 200 at once; every failure travels in the stream.
  boost::asio::awaitable<void> ServeLogs(net::Request& req, net::ResponseWriter& w);
  // "/api/wlogs": the merged logs of the first 20 pods behind a workload (query kind, ns, name,
  // follow, grep, tail), each line prefixed with "[pod] ".
  boost::asio::awaitable<void> ServeWorkloadLogs(net::Request& req, net::ResponseWriter& w);

  // ---- Triage board, overview and node blobs (triage.cpp, overview.cpp) ------------------------

  // The board as the caches stand now (see triage.h): every rule applied, sorted, with its counts.
  // Pure: takes no lock of the cluster's own and keeps nothing.
  TriageBoard TriageItems() const;
  // The board with its memory: problems that vanished within the last 5 minutes stay listed (marked
  // Recovering while their pod looks healthy) unless their object is gone; sorted; the counts are
  // those of TriageItems. Every call refreshes the memory.
  TriageBoard TriageWithRecovering();
  // {"items": TriageWithRecovering's items, "summary": {"crit", "warn"}}.
  boost::json::value TriageSnapshot();
  // Starts the cluster's triage task and returns at once: every `period` (the first one period after
  // the start) it computes TriageItems, stores the counts for CachedTriage and calls `on_board` (may
  // be empty) with the sorted items on its own thread. A pass that throws is logged under Recover
  // ("triage loop") and the next tick runs as usual; a slow pass delays the next one (ticks that fall
  // due meanwhile collapse into one). Ends when the stop signal closes.
  void StartTriageLoop(std::chrono::nanoseconds period, std::function<void(std::vector<TriageItem>)> on_board);
  // The crit and warn counts of the triage loop's last pass; (0, 0) before the first.
  std::pair<int, int> CachedTriage() const;
  // The fleet view's node and pod counts.
  FleetCount FleetCounts() const;
  // How a remembered item's object looks now (see ItemHealth): only pods are judged, every other
  // kind is kItemRecovering.
  int itemHealth(const TriageItem& item) const;
  // pod key "namespace/name" -> the workload key of its owner (a Job's CronJob, a ReplicaSet's
  // Deployment, else the owner itself) for owners of kind Job, ReplicaSet, DaemonSet, StatefulSet;
  // `job_to_cron` maps a Job's object key to its CronJob's workload key.
  std::unordered_map<std::string, std::string> podOwnerIndex(
      const std::vector<k8s::Pod>& pods, const std::unordered_map<std::string, std::string>& job_to_cron) const;

  // The overview blob (twelve keys); may start one background fetch of the server version. It reads
  // the caches of kOverviewKinds alone.
  boost::json::value OverviewSnapshot();
  // The usage, capacity, requests and limits of one node (seven keys).
  boost::json::value NodeSeriesSnapshot(std::string_view node) const;

  // ---- Connectivity probe --------------------------------------------------------------------

  // Whether the API server answers, and its version: a version at most 30 s old and a failure at
  // most 20 s old answer from memory; otherwise at most one probe is current, at most 3 may hang,
  // and no caller waits more than 5 s. Errors are status-coded: 502 "cluster unreachable: ...",
  // 499 "ping canceled", 504 "cluster not answering ...". A fixture cluster (no client) and a
  // stopped one answer 502 at once.
  base::Result<PingResult> Ping(const k8s::Context& ctx);
  // Grants one background warm-up probe (see Ping); releaseVersionWarm ends it.
  bool claimVersionWarm(base::SysTime now);
  void releaseVersionWarm();
  // The last recorded server version and when it was recorded (zero time when never).
  std::pair<std::string, base::SysTime> versionSnapshot() const;

  // ---- Discovery and kind resolution ---------------------------------------------------------

  // The id under which a Kind is listed here: its core id, else the smallest resource key of a
  // discovered type of that Kind, else KindID(kind). A kind id or resource key given as the kind
  // comes back as the id of that type (a core type's key as its core id).
  std::string KindIDFor(std::string_view kind) const;
  // A core id or resource key -> where its objects live: a core type, or a type the server serves
  // in that group version by what discovery read last (every type of the documents read, whatever
  // its verbs, not only the catalogue's). A malformed key is the 400 of parseGVR. A key discovery has
  // not seen is looked up again before it is refused, as kubectl forgets its discovery on a miss:
  // the document of its group version (and, for a group version the server's group list did not
  // name, that list first) is read again unless a read of it ended less than 5 s ago. A version
  // that the group list, read again, does not name is refused without reading its document; so is
  // a version of the core group that /api did not name, without a read. Concurrent misses of one
  // document share one read, which its callers do not end (see rereadForMiss). Refusals: 503
  // "resource %q cannot be listed yet: the cluster's resource types are not discovered" while no
  // sweep has catalogued its lists or the last sweep failed outright (nothing is read then); 503
  // "resource %q cannot be listed yet: %s did not answer the last discovery" (its group version, or
  // "the API group list") while that document fails (its read timed out included); otherwise 404
  // "the server doesn't have a resource type %q", as kubectl says it. A wait given up by `ctx` is the
  // client's cancel or time-out error. Blocks for the read, within `ctx` and discovery_timeout.
  base::Result<ResolvedGVR> resolveGVR(const k8s::Context& ctx, std::string_view key) const;
  // A copy of the catalogue (resource key -> type).
  std::map<std::string, resInfo> Resources() const;
  std::optional<resInfo> ResourceInfo(std::string_view key) const;
  // One discovery sweep; requestDiscovery schedules one 3 s later unless one is pending. A sweep
  // catalogues the types its documents name, except those whose definition's deletion the
  // definitions' watch saw after the sweep began, and drops the types of definitions' groups that the
  // server's answer no longer names (see unnamedCustomTypesLocked).
  void discoverOnce();
  void requestDiscovery();
  // A step of the discovery loop: a sweep, then the wait before the next. Once a sweep has had the
  // server's answer, kDiscoveryPeriod (300 s); until then a back-off from 1 s, doubled after each
  // sweep that got none, up to 30 s, so that a server that did not answer the first sweep (not up
  // yet, no connection to it yet) is catalogued within seconds of answering.
  std::optional<std::chrono::nanoseconds> discoveryStep();

  // ---- Generic watches -----------------------------------------------------------------------

  // Makes sure a metadata-only watch of the type runs (the watch of definitions keeps whole slimmed
  // objects), and counts as a use of it (idle reaping, see reapIdle); `pin` keeps it from idle
  // reaping for good. Keys that do not parse, core kinds, the never-watched types and types that
  // discovery has not catalogued are refused silently: a watch caches a whole collection and outlives
  // the caller, so one is started only for a type the server serves. While discovery has catalogued
  // nothing yet (start-up, or a server whose discovery fails) only the watch of definitions starts;
  // the sweep that first fills the catalogue marks the "cr" lists dirty, so that lists asked for
  // meanwhile are read again. Watches are keyed by the parsed type (canonicalGVRKey):
  // "/v1/podtemplates" and "v1/podtemplates" share one.
  void EnsureGeneric(std::string_view key, bool pin);
  // The full-object watch of a type (started when needed; core types included, always through
  // stripTransform), counted as a use of it; null after the cluster stopped, for a key that does not
  // parse, or for a type the catalogue lacks (as EnsureGeneric). Check HasSynced before relying on
  // complete data.
  std::shared_ptr<k8s::Informer> EnsureGenericFull(std::string_view key);
  // The running metadata-only watch of a type (any spelling of its key), or null; `touch` counts as
  // a use (idle reaping).
  std::shared_ptr<k8s::Informer> GenericInformer(std::string_view key, bool touch);
  // Removes every generic watch for good, handing them to stopRetired (or the destructor) to stop.
  void stopGeneric();

  // ==== Live lists ==============================================================================
  // Rows of every kind, rows of generic types, the custom resource definitions blob, pack columns
  // and relations, search (rows*.cpp, generic_rows.cpp, crds.cpp, pack_columns.cpp, search.cpp).
  // Each call reads the caches afresh, takes no lock of its own beyond short catalogue look-ups, and
  // returns new values that belong to the caller; any number of calls may run at once.

  // The live list of a core kind id: one row per cached object of the namespace (every namespace
  // for ""; cluster-scoped kinds ignore it), keyed "namespace/name" ("/name" for cluster-scoped
  // objects, the row id for events: the newest 500 events only), with the pack columns marked
  // "extend" added. An empty map before the caches have synced. Error: 400 "unknown kind %q" for an
  // id outside the core kind table.
  base::Result<RowMap> Rows(std::string_view kind_id, std::string_view ns);
  // Rows as shared rows (the same list and error). The rows of pods and nodes, and of the kinds whose
  // row shows only its object, are kept between reads: a row whose object and usage readings are
  // those it was built from, and whose time-dependent cells would read the same, is handed out
  // again as the same pointer. Rows with pack columns, and those of every other kind, are new on
  // each read.
  base::Result<SharedRows> RowsShared(std::string_view kind_id, std::string_view ns);
  // The rows kept for a list go once no read of it came for this long (at the next read of any
  // list, or in the idle reaper).
  static constexpr std::chrono::seconds kRowMemoIdle{60};
  // The list as RowsShared gives it, except that the row of an object that is the one the last read
  // of the list found is that read's row, with the usage readings and ages it showed then; nullopt
  // for kinds whose rows show no readings (all but pods and nodes) and for lists with pack columns.
  // A list-wide change of readings (a metrics cycle) then need not hold back changes of objects:
  // the hub sends the difference to these rows first, then the rest.
  std::optional<SharedRows> RowsKeepingReadings(std::string_view kind_id, std::string_view ns);
  // The live list of any resource type by resource key: core types as Rows; others with the pack
  // columns of a pack that describes the type, else the printer columns of its definition (at most
  // 6), each once its full-object watch has synced, else the common row fields from its
  // metadata-only watch (started on first use). Any spelling of a type's key reads the same list
  // (canonicalGVRKey). Errors: 404 "resource %q is not watchable" when no metadata-only watch can
  // run (a key that does not parse, a never-watched type, a type discovery did not catalogue, a
  // stopped or fixture cluster); 503 "resource %q cannot be listed yet: the cluster's resource
  // types are not discovered" while discovery has catalogued nothing (the first sweep to fill the
  // catalogue marks these lists dirty), and 503 "resource %q cannot be listed yet: %s did not
  // answer the last discovery" for an uncatalogued type of a group whose preferred version (named)
  // failed the last sweep, unless the definitions' watch saw the type's definition deleted (and not
  // made again): that type is not watchable.
  base::Result<RowMap> GenericRows(std::string_view key, std::string_view ns);
  // GenericRows as shared rows; core types as RowsShared.
  base::Result<SharedRows> GenericRowsShared(std::string_view key, std::string_view ns);
  // The "crds" blob: {"crds", "installs", "coreExt", "packPages", "packTabs", "atlasHide"}; "crds"
  // is a list sorted by resource key (empty when none), the other five are null when they have no
  // entries. Never fails.
  boost::json::value CRDsSnapshot() const;
  // The printer columns the type's custom resource definition declares for its version (none for
  // core types or before the definitions' watch holds it).
  std::vector<CRColumn> crdPrinterColumns(std::string_view key) const;
  // Objects found by name in the caches (core kinds but events, and every type with a metadata-only
  // watch), best first: at most `limit` (1 to 100; anything else means 25). "ns/name" restricts the
  // namespace to those containing "ns"; "ns/" lists the objects of such namespaces, shortest names
  // first.
  std::vector<SearchHit> Search(std::string_view query, int limit) const;

  // The pack descriptor of a catalogued type (by resource key) or of a core kind id; null when no
  // pack describes it or no packs are loaded.
  const pack::Descriptor* descriptorFor(std::string_view key) const;
  const pack::Descriptor* descriptorForCoreKind(std::string_view kind_id) const;
  // The pack columns marked "extend" of every core kind that has some, in core table order.
  std::vector<CoreExt> coreExts() const;
  // The Kind of the pack descriptor of a type and the objects the pack relates to the object
  // ns/name: its reference relations, then its query relations while fewer than 200 are found. An
  // empty Kind when no pack describes the type; no relations until its full-object watch holds the
  // object.
  std::pair<std::string, std::vector<PackRelation>> PackRelations(std::string_view key, std::string_view ns,
                                                                   std::string_view name);
  // ==== End of live lists =======================================================================

  // ---- Fixture mode (test support) -----------------------------------------------------------

  // Waits until every core kind of `objects` has at least as many cached objects as `objects`
  // holds of it; fails after `timeout` naming a short kind.
  base::Status WaitForFixtures(const std::vector<k8s::ObjectPtr>& objects, std::chrono::nanoseconds timeout) const;
  // Counts calls of items per kind id from now on (fixture clusters only).
  void CountItemCalls();
  // Replaces the objects of one kind id of a fixture cluster (Secrets redacted as at construction).
  // Not safe while another thread reads the cluster: tests call it between reads.
  void ReplaceFixtureObjects(const std::string& kind_id, std::vector<k8s::ObjectPtr> objects);
  // Replaces a fixture cluster's own metrics store with one a test made; before any read.
  void SetFixtureMetrics(std::shared_ptr<metrics::MetricsStore> store);
  std::map<std::string, int> ItemCalls() const;

 private:
  friend class ClusterTestPeer;
  friend ClusterPtr assembleCluster(std::string name, std::string_view scope, std::shared_ptr<Dirtier> sink,
                                    std::shared_ptr<base::StopSignal> stop, ClusterClients clients,
                                    ClusterOptions opts);
  friend ClusterPtr NewFixtureCluster(std::string name, std::map<std::string, std::vector<k8s::ObjectPtr>> objects,
                                      std::shared_ptr<Dirtier> sink, ClusterOptions opts);

  // One resource type as a discovery document lists it.
  struct apiType {
    std::string Kind;
    bool Namespaced = false;
    std::vector<std::string> Verbs;
  };
  // One read of a discovery document for keys that were missing (rereadForMiss), shared by every
  // miss that comes while it runs or within kMissReread of its end. Guarded by genericMu_.
  struct missRead {
    base::SysTime began{};
    bool done = false;
    base::SysTime ended{};  // once done
    // Once done: why the read told nothing (the cluster stopped, or the read broke off). Unset when
    // what the server told (its answer or its failure) is noted in apiTypes_ and the rest.
    std::optional<base::Error> err;
  };
  // Ends a missRead on every way out of its task (a return, an exception, or no run at all) and
  // wakes its waiters (discovery.cpp).
  struct missReadEnd;
  // A row of refusals of a listing (403, and for core kinds 404 too) with no other answer between
  // them. It lasts with its third refusal, or with one that comes kRefusalLasts or more after the
  // first; any other failure ends it. (A listing that succeeds makes its kind listed for good,
  // whatever row came before.)
  struct refusalStreak {
    int count = 0;
    base::SysTime first{};
    bool lasted = false;
    // Notes one failure of the listing, a refusal or not, at `now`.
    void Note(bool refusal, base::SysTime now);
  };
  // A failure of a watch, or of a list, since its kind or type listed: the rows stay as cached, and
  // the failure stands as their reason until a watch runs normally, or a list is stored (not after a
  // refusal: a watch refused lists again at each try, and only a watch that runs shows it allowed).
  struct staleFailure {
    int cuts = 0;  // failures without an answer (cut, unanswered) since it last ran normally or listed
    std::optional<base::Error> err;
    // Notes a failure since listing: an answer of the server stands at once, a cut or no answer when
    // the next try fails too (a cut may come back at once); the server's 410 or "too large" and a
    // watch held silent (each lists again at once) set nothing.
    void Fail(const base::Error& e);
    // A list stored (`running` false), or a watch that runs normally.
    void Recovered(bool running);
  };
  // The idle reaper's condemnation of a generic watch (see reapIdle): when, and the watch's use
  // count then.
  struct condemnation {
    base::SysTime at{};
    std::uint64_t uses = 0;
  };
  struct genericWatch {
    std::shared_ptr<k8s::Informer> inf;
    base::SysTime lastUsed;
    bool pinned = false;
    int goneStreak = 0;  // consecutive not-found watch errors
    std::optional<base::SysTime> lastWatchLogAt;  // unset before the first logged error
    // Metadata-only watches: the last failure of the watch (genericListed answers it while the
    // watch has not listed), the answer last marked (genericText), and the row of 403s.
    std::optional<base::Error> listErr;
    std::string answered;
    refusalStreak forbidden;
    staleFailure stale;  // since it listed
    std::uint64_t uses = 0;  // the uses so far (touchLocked)
    std::optional<condemnation> condemned;  // set by the reaper's look that found it idle
  };
  // The published core informers, index-aligned with coreKinds().
  struct CoreInformers {
    std::vector<std::shared_ptr<k8s::Informer>> by_index;
  };
  // The probe's report to its caller.
  struct ProbeReport;
  // An outage of the API server as the cluster's watches see it: their failures that got no answer
  // at all (refused, reset or timed-out connections), from the first such failure until the server
  // answers again (outage.cpp).
  struct Outage {
    std::uint64_t seq = 0;  // counts the outages; its loop ends when another one began
    bool down = false;
    base::SysTime since{};     // the first failure
    base::SysTime reported{};  // the last line about it
    std::uint64_t answers = 0;  // the probes of the server that it answered (k8s::Reachability) then
    std::int64_t failures = 0;  // all failures of the outage
    std::int64_t unreported = 0;  // failures since the last line
    std::set<std::string> watches;  // the watches that failed since the last line
    std::string last;  // "watch: error" of the latest failure
    // Its loop's first look found it still under way (kOutageLook after its first failure): every
    // list and view of the cluster tells it (silence) until it ends.
    bool shown = false;
  };
  // The failures of one kind logged once and then counted (see Start), from the first until a
  // report period passes without one (outage.cpp).
  struct FailureTally {
    std::uint64_t seq = 0;  // tells this tally's loop from a later one's of the same kind
    base::SysTime reported{};  // the last line about it
    std::int64_t unreported = 0;  // failures since the last line
    std::set<std::string> watches;  // the watches that failed since the last line
    std::string last;  // "watch: error" of the latest failure
  };

  Cluster(std::string name, std::string_view scope, std::shared_ptr<Dirtier> sink,
          std::shared_ptr<base::StopSignal> stop, ClusterClients clients, const ClusterOptions& opts);

  base::SysTime now() const { return clock_.Now(); }
  bool known(std::string_view kind_id) const;
  // Starts a background task on a shared worker (of `pool`; the daemon's shared workers when
  // null) that holds the cluster, kept for WaitStopped; false (and nothing runs) once the stop
  // signal has closed, or while the cluster is being destroyed.
  bool spawn(std::string label, std::function<void()> fn, base::WorkPool* pool = nullptr);
  // What spawn and loop share: under tasks_mu_, unless the stop signal has closed or the cluster is
  // being destroyed, starts a task by `start` (handed the cluster, which only the task may hold) and
  // keeps it for WaitStopped.
  // The options of every informer of the cluster (ClusterOptions' watch settings over the client's).
  k8s::InformerOptions informerOptions() const;
  bool keepTask(const std::function<base::Task(ClusterPtr)>& start);
  // Starts a background loop on the shared timers and workers (base::StartLoop with the cluster's
  // stop signal) that holds the cluster, kept for WaitStopped; false as spawn.
  using Step = std::function<std::optional<std::chrono::nanoseconds>()>;
  bool loop(std::string label, std::chrono::nanoseconds first, Step step, std::function<void()> on_stop = nullptr,
            base::WorkPool* pool = nullptr);

  // kindListed of the core kind at index `i` of coreKinds() (the core watches published).
  base::Result<bool> kindListedAt(std::size_t i) const;
  // Marks the core kind at index `i` when kindListed's answer differs from the one last marked.
  void noteKindAnswer(std::size_t i);
  // kindListing of the core kind at index `i` of coreKinds() (the core watches published).
  KindListing kindListingAt(std::size_t i) const;
  // Marks the kinds that have not listed whose answer changed with time alone (the bound passed, a
  // stall, pages again), as no event tells it: the cache-sync waiter's look.
  void noteListingTimes();
  // The failure of the core kind at index `i`'s watch or list after it listed (the error handler's
  // part, under listMu_): an answer of the server stands at once; a watch cut or unanswered stands
  // when the next try fails too; the server's call to list again, or a watch held silent (which
  // lists again at once), does not.
  void noteFailureAfterListingLocked(std::size_t i, const base::Error& err);
  // Marks the key of a metadata-only watch when genericListed's answer differs from the one last
  // marked; nothing for a watch no longer kept (or, with `inf`, no longer that one).
  void noteGenericAnswer(const std::string& key, const k8s::Informer* inf = nullptr);
  // One look of the cache-sync waiter: nullopt once every core cache has settled (then the rest
  // of the wait is done), else the wait before the next look.
  std::optional<std::chrono::nanoseconds> cacheSyncStep();
  // The end of the cache-sync waiter's wait: the lines about caches that did not sync, syncedAt_,
  // "core caches synced", MarkAllDirty.
  void cacheSynced();
  // Starts the metrics store's sampling loop ("metrics scraper") at a lower scheduling priority
  // than the rest of the daemon (cluster_metrics.cpp).
  void startMetrics();
  // Ends every watch for good (the idle reaper's end).
  void stopWatches();
  // Hands the removed watches to a worker that stops them (a watch may be removed from its own
  // handler, where it cannot wait for itself).
  void kickRetired();
  // The idle reaper's look, in two phases. A generic watch unused for more than 10 minutes of the
  // cluster's clock (a metadata-only one in scope "lazy" unless pinned; a full-object one in either
  // scope) is not stopped at once: a held list that nothing changes is read by nobody, so its
  // watches age while it is held. The look notes such watches as condemned and asks the change sink
  // to re-read everything of the cluster (MarkAllDirty): the hub then reads every topic a session
  // holds, and every read counts as a use of the watches it reads (EnsureGeneric,
  // EnsureGenericFull, GenericRows, genericListed, GenericInformer with `touch`). A later look, at
  // least kReapGrace of the cluster's clock after the condemnation, stops those not used since; a
  // watch used meanwhile is spared. A watch stopped anyway marks what may read it, a metadata-only
  // one its key (MarkGVRDirty) and a full-object one the whole cluster (MarkAllDirty: core lists
  // and pack pages read them too), so that a holder the re-read missed reads again and its read
  // starts the watch again (its list keeps its version meanwhile: genericListed answers false).
  void reapIdle();
  void stopRetired();
  // Called by every watch-error handler of the cluster (`watch`: the kind id or resource key).
  // True when the failure is taken care of here, and the caller logs nothing: one that got no
  // answer from the API server goes to the outage, whose first failure is logged here; one of the
  // kinds logged once and then counted (see Start) goes to its tally, likewise. False for any other
  // failure (a status answer), which the caller logs by its own rule. A failure that came with an
  // answer of the server ends an outage.
  bool noteWatchFailure(std::string_view watch, const base::Error& err);
  // noteWatchFailure for a failure that got no answer.
  void noteUnanswered(std::string_view watch, const base::Error& err);
  // The tally's loop, while it lasts: the count of its failures every kOutageReport; its end once a
  // period passed without one.
  std::optional<std::chrono::nanoseconds> tallyStep(k8s::FailureKind kind, std::uint64_t seq);
  // The outage's loop, while it lasts: the count of failures every kOutageReport, and its end once
  // the server answered again.
  std::optional<std::chrono::nanoseconds> outageStep(std::uint64_t seq);
  // Ends the outage (logging its end) when one is under way; one that was shown marks everything.
  void endOutage();
  // Why every list and view of the cluster may be stale: its API server does not answer (an outage
  // that was shown); nullopt otherwise.
  std::optional<base::Error> silence() const;
  // A sign of the server's answering (an event, a page, a list stored, a watch that runs): ends an
  // outage under way.
  void answered() {
    if (outageDown_.load(std::memory_order_relaxed)) endOutage();
  }
  // Notes headway of the core kind at index `i`'s first listing (a page, or bytes of one): its
  // bound counts from now, and a failure before it is no longer told.
  void noteHeadway(std::size_t i);
  // The watch-error handler of the metadata-only watch `inf` of `key` (any watch of it when null).
  void noteGenericWatchError(const std::string& key, const base::Error& err, const k8s::Informer* inf = nullptr);
  // Under genericMu_: a metadata-only watch's answer as its marks tell it apart (genericListed's,
  // and a failure since it listed).
  static std::string genericText(const genericWatch& w);
  // The metadata-only watch `inf` of `key` stored a list (`running` false) or runs normally: a
  // failure since the type listed ends (staleFailure::Recovered), and an outage too.
  void noteGenericRecovered(const std::string& key, const k8s::Informer* inf, bool running);
  // Under genericMu_: genericListed's answer for a metadata-only watch.
  static base::Result<bool> listedLocked(const genericWatch& w);
  // A new entry of generic_ or genericFull_: used now, listing.
  genericWatch newWatch(std::shared_ptr<k8s::Informer> inf, bool pin) const;
  // Under genericMu_: a use of a generic watch (idle reaping).
  void touchLocked(genericWatch& w) const;
  // Whether the journal takes a change of the core kind now: on a fixture cluster always; on a live
  // one once the kind's watch finished its first listing (its adds are objects that were there
  // before, no creations) and while the stop signal has not closed.
  bool journals(std::string_view kind_id) const;
  void noteTotalDiscoveryFailure(const base::Error* err);
  void noteDiscoveryGaps(const base::Error* err, const std::map<std::string, base::Error>& failed);
  void noteCRD(const k8s::ObjectPtr& obj);
  // The delete handler of the same watch: the server takes a deleted definition's type away with it
  // (its objects are gone by then, and its versions' documents), and no sweep follows a deletion, so
  // the catalogue and the documents read forget the type here, its watches are stopped and its keys
  // marked: its lists then say that it is not watchable, rather than watching it again. A sweep or
  // a read of a document that began before the deletion does not bring the type back (crdChanged_).
  void forgetCRD(const k8s::ObjectPtr& obj);
  // Under genericMu_: takes the catalogue entry and the watches of `key` away (the watches to
  // retired_); true when it held any of them.
  bool dropTypeLocked(const std::string& key);
  // A sweep's, or a document read's, span (discoveryRead): its start (the crdChanges_ count then)
  // is kept in readsUnderway_ until its end, so that what it read is not taken for newer than the
  // definitions' changes it missed.
  struct discoveryRead;
  std::uint64_t beginDiscoveryRead() const;
  void endDiscoveryRead(std::uint64_t began) const;
  // Notes a change of the definition of (group, plural) under genericMu_: made or changed, or
  // deleted.
  void noteCRDChangeLocked(const std::string& group, const std::string& plural, bool deleted);
  // Under genericMu_: whether the definition of (group, plural) was deleted (`deleted`), or made or
  // changed, after a read began at `began`, and not since otherwise.
  bool changedSinceLocked(const std::string& group, const std::string& plural, std::uint64_t began,
                          bool deleted) const;
  // Under genericMu_: the catalogued types of a definition's group (crdGroups_) that the answer of
  // a sweep begun at `began` no longer names: their group is gone from its group list, their version
  // from their group, or their version's document (read by the sweep) names them no more. A version
  // whose document failed keeps its types; so does one still listed whose document the sweep did
  // not read (not preferred), and a type whose definition was made or changed since `began`.
  std::vector<std::string> unnamedCustomTypesLocked(const k8s::PreferredResources& found, std::uint64_t began) const;
  // The update handler of the same watch: a definition whose served versions changed changes the
  // server's group list and version documents, so it asks for a sweep as an addition does.
  void noteCRDUpdate(const k8s::ObjectPtr& old_obj, const k8s::ObjectPtr& new_obj);
  // Under genericMu_: the groups of a read of the group list (each group's entry replaced).
  void noteAPIGroupsLocked(const std::vector<k8s::APIGroup>& groups) const;
  // Under genericMu_: what one read of a group version's document says: its types (but those of
  // definitions forgotten since the read began at `began`), or its failure (a 404 says that nothing
  // is served there).
  void noteAPITypesLocked(const std::string& gv, const k8s::APIResourceList& list, std::uint64_t began) const;
  void noteAPITypesFailedLocked(const std::string& gv, const base::Error& err) const;
  // Under genericMu_: whether the type of a parsed key is namespaced, by what discovery read (the
  // catalogue, then every document read); nullopt for a type it has not seen.
  std::optional<bool> scopeLocked(const GroupVersionResource& gvr, const std::string& key) const;
  // The outcome of a read of `doc` (kGroupListDoc or a group version) for a missing key
  // (resolveGVR): the read under way, else the last one if it ended less than kMissReread ago,
  // else a new one. The read runs on a task of its own, bounded by discovery_timeout and ended by
  // the cluster's stop, never by a caller; each caller waits for it until it ends or `ctx` gives
  // up. Ok when what the server told is noted; the read's error when it told nothing; the client's
  // cancel or time-out error when `ctx` gave up first.
  base::Status rereadForMiss(const k8s::Context& ctx, const std::string& doc) const;
  // The task of such a read.
  void runMissRead(const std::string& doc, const std::shared_ptr<missRead>& read) const;
  // One read of `doc`, noted under genericMu_ (an answer, or a failure, its time-out included);
  // false when the cluster stopped before the server told anything.
  bool readForMiss(const k8s::Context& ctx, const std::string& doc) const;
  // Under genericMu_: whether a generic watch of the type (its canonical key) may start: the
  // definitions' key always, any other key once discovery has catalogued its type.
  bool servedLocked(const std::string& key) const;
  // Under genericMu_: the groups owned by custom resource definitions.
  std::set<std::string> crdOwnedGroupsLocked() const;
  bool pingBusy(base::SysTime now) const;  // versionMu_ held
  void runProbe(std::uint64_t flight, std::shared_ptr<ProbeReport> report);

  const std::string watch_scope_;
  const std::shared_ptr<Dirtier> dirt_;
  const std::shared_ptr<base::StopSignal> stop_;
  std::stop_source stop_source_;  // requested when stop_ closes (cancels the cluster's requests)
  base::StopSignal::CallbackId stop_cb_ = 0;
  base::Clock& clock_;
  const ClusterOptions opts_;
  const ClusterClients clients_;
  const k8s::Discovery disc_;
  const k8s::Discovery ping_disc_;
  std::unique_ptr<k8s::InformerFactory> factory_;
  std::unique_ptr<CoreInformers> informers_owner_;
  std::atomic<const CoreInformers*> informers_{nullptr};
  // Per core kind (index-aligned with coreKinds()): the server's refusal of its listing (403 or
  // 404) lasted (refusalStreak), so it counts as listed (empty) and the cache-sync waiter stops
  // waiting for it. Set for good.
  std::array<std::atomic<bool>, 28> refused_{};
  // Per core kind: its watch has failed since its listing's last headway (so it waits out a back-off
  // before it can sync).
  std::array<std::atomic<bool>, 28> failed_{};
  mutable std::mutex listMu_;  // guards listErr_, refusals_, stale_ and kindAnswered_
  // Per core kind: the last failure of its watch since its listing's last headway (what kindListed
  // answers while it has not listed); a page read in clears it.
  std::array<std::optional<base::Error>, 28> listErr_;
  // Per core kind: the row of refusals of its listing under way.
  std::array<refusalStreak, 28> refusals_;
  // Per core kind: the failure of its watch or list since it listed.
  std::array<staleFailure, 28> stale_;
  // Per core kind: the answer of kindListing last marked (listingText), "listing" before any.
  std::array<std::string, 28> kindAnswered_;
  std::atomic<bool> started_{false};
  std::chrono::steady_clock::time_point startedAt_{};  // when Start ran
  // When the core kinds' first listings began, on the cluster's steady clock.
  base::SteadyTime listingFrom_{};
  // Per core kind: the last headway of its first listing (its start, a page or bytes of one read
  // in), on the cluster's steady clock, in its ticks since the epoch.
  std::array<std::atomic<std::int64_t>, 28> headway_{};

  mutable std::mutex outageMu_;  // guards outage_, tallies_ and tallySeq_
  Outage outage_;
  std::map<k8s::FailureKind, FailureTally> tallies_;
  std::uint64_t tallySeq_ = 0;
  std::atomic<bool> outageDown_{false};  // outage_.down, read without the lock by the watch handlers

  std::shared_ptr<const pack::Registry> packs_;

  mutable std::mutex genericMu_;  // guards the fields below up to syncedAt_
  std::map<std::string, genericWatch> generic_;      // metadata-only watches (and the definitions' watch)
  std::map<std::string, genericWatch> genericFull_;  // full-object watches
  std::vector<std::shared_ptr<k8s::Informer>> retired_;  // removed watches the idle reaper stops
  bool stopped_ = false;
  std::map<std::string, resInfo> resources_;
  bool discoverPending_ = false;
  std::string discoveryGaps_;
  std::string discoveryDown_;
  // A sweep has catalogued the lists it got (resolveGVR: until then no type is known to be missing).
  bool discovered_ = false;
  // The discovery loop's wait after a sweep that got no answer while none has had one yet; used by
  // the loop's steps only (one at a time), not guarded.
  std::chrono::nanoseconds firstSweepRetry_{0};
  // The groups whose preferred version did not answer the last sweep that got lists: group ->
  // that group version.
  std::map<std::string, std::string> discoveryFailedGroups_;
  // What the server serves, by the discovery documents read last (the sweeps', and resolveGVR's for
  // keys they lacked; a cache of the server, so resolveGVR writes it too):
  // group version -> resource -> type, every verb. A document that answers replaces its group
  // version's entry (404: nothing served there); one that fails leaves it.
  mutable std::map<std::string, std::map<std::string, apiType>> apiTypes_;
  // Group versions whose document failed when last read -> the error's text.
  mutable std::map<std::string, std::string> apiTypesFailed_;
  // The groups of the server's group list as last read -> their versions (the core group as "").
  mutable std::map<std::string, std::set<std::string>> apiGroups_;
  // The failure of the last read of the group list by resolveGVR (a sweep that read it clears it).
  mutable std::optional<std::string> apiGroupsFailed_;
  // resolveGVR's reads, by document (kGroupListDoc or a group version the group list names): the
  // one under way or ended less than kMissReread ago. Older ones are let go at the next miss that
  // reads, so this holds at most one read per document the server lists.
  mutable std::map<std::string, std::shared_ptr<missRead>> missReads_;
  mutable std::condition_variable_any missReadEnded_;  // with genericMu_
  // The changes of definitions seen by their watch so far (made, changed, deleted); the type
  // (group, plural) of each definition changed -> the count its last change made, and whether that
  // change deleted it. An entry is kept while a read that began before it is under way
  // (readsUnderway_, the count at each one's start): such a read brings no deleted type back and
  // drops no type made meanwhile.
  std::uint64_t crdChanges_ = 0;
  mutable std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, bool>> crdChanged_;
  mutable std::multiset<std::uint64_t> readsUnderway_;
  // The groups custom resource definitions have named (noteCRD): their types are custom ones.
  std::set<std::string> crdGroups_;
  // The types (group, plural) whose definition the definitions' watch saw deleted and not made again:
  // gone, whatever the last sweep could not read of their group.
  std::set<std::pair<std::string, std::string>> deletedTypes_;
  std::optional<base::SysTime> syncedAt_;  // when every core cache first settled

  mutable std::mutex versionMu_;  // guards the probe fields below
  std::string versionInfo_;
  std::optional<base::SysTime> versionAt_;  // unset until a probe succeeds
  std::string pingErr_;
  base::SysTime pingErrAt_{};
  bool pingInFlight_ = false;
  base::SysTime pingStartedAt_{};
  std::uint64_t pingFlight_ = 0;
  bool versionWarming_ = false;
  base::SysTime versionWarmingAt_{};
  int pingOutstanding_ = 0;

  // Fixture mode: kind id -> objects, served instead of the watches; absent for live clusters.
  std::optional<std::map<std::string, std::vector<k8s::ObjectPtr>>> testObjects_;
  mutable std::mutex itemCallsMu_;  // guards itemCalls_
  mutable std::optional<std::map<std::string, int>> itemCalls_;

  // ==== Live lists (private) =====================================================================
  // Adds the pack columns marked "extend" of the core kind to its rows (cells of the row builder
  // win) and asks for fresh Prometheus values of the rows' objects.
  SharedRows extendRows(std::string_view kind_id, std::string_view ns, SharedRows rows);
  // The rows kept between reads, per list (rows_memo.cpp): what each row was built from, and when the
  // list was last read. A read replaces its list's memo with the rows of the objects it found, so
  // that the rows (and objects) of deleted objects leave it; a list not read for kRowMemoIdle goes
  // whole.
  // The rows of `objs` (already filtered to the list), built by `recipe` or kept from the list's
  // memo, in row id order; stores them as the list's memo. With `hold_readings`, the memo's row of
  // an unchanged object is kept whatever its readings and time-dependent cells read now.
  SharedRows memoRows(std::string_view kind_id, std::string_view ns, const std::vector<k8s::ObjectPtr>& objs,
                      const rowRecipe& recipe, bool hold_readings);
  // The recipe of pod or node rows: their usage readings are their inputs.
  rowRecipe readingsRecipe(std::string_view kind_id) const;
  // Drops the memos of lists not read since `now` - kRowMemoIdle.
  void pruneRowMemos(base::SysTime now);
  mutable std::mutex rowMemoMu_;  // guards rowMemos_
  std::map<std::string, std::shared_ptr<const rowMemo>, std::less<>> rowMemos_;  // by kind id + "|" + namespace
  // The catalogued types whose group a custom resource definition owns, by resource key, with
  // their object counts (no columns or pack fields).
  std::vector<CRDInfo> crdInfos() const;
  // ==== End of live lists =======================================================================

  std::unique_ptr<timeline::Notifier> timeline_notifier_;
  std::unique_ptr<timeline::Timeline> timeline_;

  mutable std::mutex tasks_mu_;  // guards tasks_
  std::vector<base::Task> tasks_;

  mutable std::mutex triageMu_;  // guards the triage fields below and nothing else
  std::pair<int, int> cachedTriage_{0, 0};  // crit and warn of the triage loop's last pass
  RecentItems recentItems_;  // the board's memory (see mergeRecovering)
  RecentSeen recentSeen_;

  // ===============================================================================================
  // Pack data: the metrics store's wiring, pod metrics scrapes, Prometheus values of packs, the
  // usage and PromQL sources of pack widgets, and pack page and tab renders (cluster_metrics.cpp,
  // prom_values.cpp, pack_render.cpp). None of these reads
  // ever waits for a scrape or a query: those run on background tasks, or on the caller's thread
  // only in the Refresh calls, each scrape within 5 s and each PromQL query within 4 s of a
  // context of its own that no caller can cancel.
 public:
  // ---- Pod metrics scrapes (pod key: "namespace/name") ----

  // The cached scrape when stored at most 120 s ago, else the zero PodMetrics. Never scrapes.
  scrape::PodMetrics PodMetricsCached(std::string_view pod_key) const;
  // Scrapes the pod now, on the calling thread, and stores the result (also a zero one).
  void RefreshPodScrape(std::string_view pod_key);
  // Starts a background rescrape unless the cached one is younger than 30 s or one is queued or
  // running for the pod; at most 8 run at once per cluster, and each ends with MarkKindDirty of
  // "pods". Returns at once.
  void kickPodScrape(std::string_view pod_key);
  // The fresh cached scrape as family name -> the sum of its samples; nullopt without one or
  // without families.
  std::optional<std::map<std::string, double>> scrapeVals(std::string_view pod_key) const;
  // One scrape of the cached pod (zero for a malformed key, a pod not cached or not annotated);
  // stores nothing.
  scrape::PodMetrics scrapePodNow(std::string_view pod_key) const;
  // The main client, which pod scrapes and PromQL queries share (with its rate limit); null for a
  // cluster without clients.
  k8s::Client* restClient() const { return clients_.cs.get(); }

  // ---- Prometheus values of packs ----

  // Installs the Prometheus service; called once by the start hook before Start, read without a
  // lock afterwards.
  void SetPrometheus(promql::PrometheusRef ref) { promRef_ = std::move(ref); }
  const promql::PrometheusRef& PrometheusSource() const { return promRef_; }
  // The values of an object (resource: core kind id or resource key) stored at most 45 s ago.
  std::optional<std::map<std::string, double>> promValues(std::string_view resource, std::string_view ns,
                                                           std::string_view name) const;
  using PromTargetsFn = std::function<std::vector<promql::PromTarget>()>;
  // Refreshes the values of a discovered resource's objects in namespace `ns` ("" for all) in the
  // background; the targets are the objects of its full-object watch once that has synced. Ends
  // with MarkGVRDirty of the resource key.
  void kickPromResolve(std::string_view gvr_key, const pack::Descriptor* desc, std::string_view ns);
  // The common entry: nothing without a Prometheus source or queries, while a refresh of (resource,
  // ns) runs, or within 15 s of its last end; otherwise one background task calls `targets`,
  // resolveProm, and then `done` (also after a failure).
  void kickPromResolveWith(std::string_view resource, const pack::Descriptor* desc, std::string_view ns,
                           PromTargetsFn targets, std::function<void()> done);
  // One refresh on the calling thread: each shared query once, handed out by its label; the
  // per-object queries for the first 100 targets, 8 at a time; then every target's values stored.
  void resolveProm(std::string_view resource, const pack::Descriptor& desc,
                   const std::vector<promql::PromTarget>& targets);

  // ---- Sources of pack widgets ----

  // The first sample of an instant query; nullopt without a source or client, on failure or with
  // no sample.
  std::optional<double> instantQuery(std::string_view expr) const;
  // A range query over (now - window, now] with the step of promql::RangeStep, all series summed
  // per time. Errors: 400 "no Prometheus source — start the daemon with --prometheus", 500 "no API
  // client for this cluster", or the query's.
  base::Result<std::vector<std::pair<double, double>>> rangeQuery(std::string_view expr, base::SysTime now,
                                                                  std::chrono::seconds window) const;
  // Requests and limits of the cached pods that are scheduled and neither Succeeded nor Failed.
  metrics::ReqLim clusterReqLim() const;
  // The pod's `usage` variables for pack expressions (see metrics::PodUsageVars).
  boost::json::object podUsageVars(const k8s::Pod& pod) const;

  // ---- Pack pages and tabs ----

  // The cached render of a page ("pack/page") or tab ("pack/tab|namespace/name") when stored at
  // most 120 s ago, else the empty PageRender. Never render.
  PageRender PageCached(std::string_view ref) const;
  PageRender TabCached(std::string_view target) const;
  // Render now on the calling thread and store the result, unless a render of the same page or tab
  // runs or the last one ended less than 15 s ago. The claim is released on every way out.
  void RefreshPage(std::string_view ref);
  void RefreshTab(std::string_view target);
  // One render, stored nowhere; failures are texts inside the result.
  PageRender renderPage(std::string_view ref);
  PageRender renderTab(std::string_view target);
  // Every pack tab (packs in load order, tabs in file order) with its kinds as core kind ids or
  // resource keys (kinds that are neither are left out).
  std::vector<PackTabInfo> packTabs() const;
  // The key of the first catalogued resource (in key order) whose gvk is `gvk`; "" when none.
  std::string gvrKeyOfGVK(std::string_view gvk) const;
  // The cached objects of a gvk: a core kind's cache, or the store of a discovered type's
  // full-object watch (started when needed; not waited for). nullopt when the gvk is neither.
  std::optional<std::vector<k8s::ObjectPtr>> objectsOfGVK(std::string_view gvk);

 private:
  struct RenderEnv;
  // Makes the metrics store (called by the constructor).
  void wireMetrics();
  // A worker of the kicked pod scrapes: runs queued scrapes until none is left.
  void podScrapeKicks();
  RenderedWidget renderWidget(const RenderEnv& env, const pack::Widget& w);
  void renderTable(const RenderEnv& env, const pack::Widget& w, RenderedWidget& out);
  void renderSeries(const RenderEnv& env, const pack::Widget& w, RenderedWidget& out);

  std::unique_ptr<metrics::Notifier> metrics_notifier_;  // the change sink, as the store's notifier
  std::shared_ptr<metrics::MetricsStore> metrics_;

  promql::PrometheusRef promRef_;
  promql::ValueCache prom_{clock_};
  scrape::ScrapeCache scrapes_{clock_};
  std::mutex kickMu_;  // guards kickQueue_ and kickWorkers_
  std::deque<std::string> kickQueue_;  // kicked pod keys waiting for a worker
  int kickWorkers_ = 0;
  RenderCache renders_{clock_};
};

// The typed list of a kind: every cached object of the kind id wrapped as T, skipping objects whose
// "kind" names another Kind (list items of built-in types carry none and are kept).
template <typename T>
std::vector<T> listAs(const Cluster& c, std::string_view kind_id) {
  const CoreKind* row = CoreKindByID(kind_id);
  std::vector<k8s::ObjectPtr> objs = c.items(kind_id);
  std::vector<T> out;
  out.reserve(objs.size());
  for (auto& o : objs) {
    if (!o) continue;
    std::string_view kind = o->Root()[k8s::keys::kind].String();
    if (!kind.empty() && row && kind != row->Kind) continue;
    out.emplace_back(std::move(o));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Construction.

// Builds the cluster of a kubeconfig context (or, for "in-cluster", of the pod's service account):
// its clients and record; no request is made and nothing runs until Start. Errors: 404 "context %q
// not found in kubeconfig"; 500 "loading kubeconfig: ...", "in-cluster config: ...", "building
// client config: ...", "building clientset: ...", "building dynamic client: ...", "building
// metadata client: ...", "building ping client: ...", "building metrics scrape client: ...".
base::Result<ClusterPtr> NewCluster(const std::string& name, std::string_view scope, std::shared_ptr<Dirtier> sink,
                                    std::shared_ptr<base::StopSignal> stop, ClusterOptions opts = {});

// Wires a cluster from built clients: an unknown scope is logged and becomes "all", an absent sink
// NopDirtier; creates the informer factory (stripTransform on every core watch) and the journal.
// Never fails.
ClusterPtr assembleCluster(std::string name, std::string_view scope, std::shared_ptr<Dirtier> sink,
                           std::shared_ptr<base::StopSignal> stop, ClusterClients clients, ClusterOptions opts = {});

// The scrape client's configuration: the main one with 200 requests per second, bursts of 400.
k8s::RestConfig scrapeConfig(const k8s::RestConfig& cfg);

// Test support: a cluster without clients whose cache reads (items, objectByName, CountOf, podsIn
// and so the View) serve `objects` (kind id -> objects; Secrets are redacted on the way in) instead
// of watches. It is never started; its journal counts as synced. Of `opts` only the clock is used.
ClusterPtr NewFixtureCluster(std::string name, std::map<std::string, std::vector<k8s::ObjectPtr>> objects,
                             std::shared_ptr<Dirtier> sink = nullptr, ClusterOptions opts = {});
// Groups objects by kind id (the core id of their "kind", else KindID of it).
std::map<std::string, std::vector<k8s::ObjectPtr>> FixtureObjects(const std::vector<k8s::ObjectPtr>& objects);

}  // namespace torvane::kube
