// List-and-watch caches (informers): an informer lists one resource type (in pages), fills its
// store, then watches from the list's resource version, keeping the store current and calling the
// event handlers once per change. A watch that ends after running normally (it delivered an event or
// lasted a second: the server's time-out, a proxy or load balancer cutting it, a lost connection)
// is started again at once from the last resource version seen. An expired version ("410"), or one
// the server has not reached ("ResourceVersionTooLarge": the server started over on a new store),
// makes it list again after a short jittered pause (0.8-1.6 s, doubling while the server keeps
// answering so, up to 30-60 s; reset by a watch that runs normally), and the difference between
// store and new list becomes add, update and delete events (deletions seen only that way carry
// `final_state_unknown`, the tombstone). A list whose resource version is lower than the cache's
// comes from another life of the server: its objects are all handed on as updates, equal versions
// notwithstanding. Failures (a list or watch request that fails, a watch that breaks or ends
// within its first second having delivered nothing) go to the watch-error handler and are retried
// with a back-off that grows over consecutive failures (0.8 s doubling to 30 s) and starts over
// once a list succeeds or a watch runs normally; while the server gives no answer at all it is
// probed every second (see reachability.h), and its return ends the back-off at once. A watch the
// server refuses (401, 403, 404) is retried as a list and a watch from that list, so that a cache
// whose rights allow the list but not the watch still follows the server at the back-off's pace; a
// failed watch is otherwise retried from the last resource version seen. A watch that
// outlives the time it asked the server for by more than a short margin (one a proxy holds silent),
// counted from its answer's head (what the request waited for before it was sent is no silence),
// is ended here, reported to the watch-error handler (IsOverdueWatch), and started again at once
// from the last resource version seen.
//
// Objects are built straight from the list page or watch event as its bytes arrive, with the
// informer's transform applied while building, and shared immutably with every reader. The next
// page of a list is asked for as soon as the current one's continue token is in, and a few pages
// are read and decoded at once.
//
// Threads: informers own no thread. Every informer of the process runs on the client's shared
// workers (four threads, see loop.h), each on a strand of its own: its handlers run there one at a
// time and in order, never on a network thread and never under the store's lock, each guarded by
// base::Recover. A handler that takes long delays only its own informer: while it runs, the
// informer reads nothing more of its watch, and flow control holds that one stream back at the
// server. (It does hold one of the shared workers meanwhile, so handlers should not block for long.)
// The store is safe to read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

// The cache key of an object: "namespace/name", or "name" for cluster-scoped objects.
std::string KeyOf(const Object& obj);

// A thread-safe map key -> object with an index by namespace.
class Store {
 public:
  ObjectPtr Get(const std::string& key) const;
  // Every object (order unspecified).
  std::vector<ObjectPtr> List() const;
  // The objects of one namespace.
  std::vector<ObjectPtr> ByNamespace(const std::string& ns) const;
  std::vector<std::string> Keys() const;
  size_t Size() const;

  // Writers (the informer): return the previous object, or null.
  ObjectPtr Put(const std::string& key, ObjectPtr obj);
  ObjectPtr Remove(const std::string& key);

 private:
  static std::string NamespaceOf(const std::string& key);
  mutable std::shared_mutex mu_;  // guards items_ and by_ns_
  std::map<std::string, ObjectPtr> items_;
  std::map<std::string, std::set<std::string>> by_ns_;
};

// What a delete handler receives.
struct DeletedObject {
  std::string key;
  ObjectPtr object;  // the last state known to the cache
  // True when the deletion was inferred from a relist (the watch missed it), so `object` may be
  // older than the object's final state.
  bool final_state_unknown = false;
};

struct EventHandlers {
  std::function<void(const ObjectPtr&)> on_add;
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> on_update;
  std::function<void(const DeletedObject&)> on_delete;
};

struct InformerOptions {
  std::string label_selector;
  std::string field_selector;
  int64_t page_size = 500;
  const Transform* transform = nullptr;
  // The back-off after consecutive failures: doubling from initial to max.
  std::chrono::milliseconds backoff_initial{800};
  std::chrono::milliseconds backoff_max{30000};
  // The first pause before a list that the server's 410 or "too large" answer calls for; it doubles
  // (up to backoff_max) while the server keeps answering so, and each pause is stretched by a random
  // part of itself, up to as much again.
  std::chrono::milliseconds relist_pause{800};
  // While the server gives no answer at all, how often it is probed (once per client however many
  // of its informers wait): its first answer ends every back-off at once.
  std::chrono::milliseconds probe_interval{1000};
  // The longest a watch asks the server to last (timeoutSeconds), at most 5 minutes; each watch asks
  // for a random time between half of it and all of it, so that watches started together do not
  // end together.
  std::chrono::seconds watch_timeout{300};
  // How long a watch may outlive the time it asked for (counted from its answer's head) before the
  // informer ends it itself, lists again and watches from there: a proxy that passes a watch's answer
  // and then holds it (maybe every watch) would otherwise leave the cache stale for good.
  std::chrono::milliseconds watch_overdue{10000};
  // How long a watch request, or a probe of the server, waits at most for its answer's head: a
  // server that takes requests and never answers them (a hung server, or a proxy holding every new
  // request) counts as one that does not answer, and is probed until it does, instead of holding the
  // informer for good.
  std::chrono::milliseconds answer_timeout{15000};
};

struct InformerLoop;

// While a list page's bytes keep arriving, how often at most the page reports its headway (see
// Informer::SetProgressHandler): a slow link is not a silent server.
inline constexpr std::chrono::seconds kPageHeadway{1};

class Informer {
 public:
  Informer(ResourceClient resource, InformerOptions opts = {});
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Adds handlers; objects already cached are handed to on_add first, on the calling thread (so
  // handlers added while the informer runs may see that replay overlap with its own events).
  void AddEventHandler(EventHandlers handlers);
  // Called with every list or watch failure, and with the 410 or "too large" answer that makes it
  // list again (before the retry). A watch that ends after running normally is no failure.
  void SetWatchErrorHandler(std::function<void(const base::Error&)> fn);
  // Called after each list is stored (the first one and every one after), once the events the list
  // brought have been handed to the handlers and HasSynced holds: also a list that found nothing,
  // which brings no event. Runs as the handlers do, under base::Recover.
  void SetListedHandler(std::function<void()> fn);
  // Called as a list makes headway: each page read in (the first and every one after), and while a
  // page's bytes keep arriving, at least once in every kPageHeadway that brought some, on the
  // informer's strand, so a list that takes long while its pages (or a slow link) keep coming can be
  // told from one that gets no answer. Runs under base::Recover; it should only note the time.
  void SetProgressHandler(std::function<void()> fn);
  // Called once per watch when it runs normally: with its first event, or once it has lasted a
  // second (kShortWatch) still open. A watch the server refuses or cuts at once never gets there.
  // Runs as the handlers do, under base::Recover.
  void SetRunningHandler(std::function<void()> fn);
  // The transform applied while building objects (before Start). A metadata-only informer keeps only
  // each object's metadata (as PartialObjectMetadata) whatever the server answers, and hands the
  // members of the metadata to this transform.
  void SetTransform(const Transform* transform);

  const Store& GetStore() const { return store_; }
  // True once the first list has been stored.
  bool HasSynced() const { return synced_; }
  // The resource version of the last list, event or bookmark.
  std::string LastResourceVersion() const;
  const ResourceClient& resource() const { return resource_; }

  // Runs the list/watch loop until `stop` is requested, blocking the calling thread meanwhile (the
  // loop itself runs on the shared workers; prefer Start(stop), which holds no thread).
  void Run(std::stop_token stop);
  // Starts the list/watch loop on the shared workers and returns at once. Start twice or after Stop
  // is a no-op.
  void Start();
  // As Start; the loop also ends (without waiting for it) once `stop` is requested.
  void Start(std::stop_token stop);
  // Ends the loop and waits until it has (unless called from one of this informer's own handlers,
  // which returns at once: the loop ends after the handler).
  void Stop();

 private:
  friend struct InformerLoop;  // the loop (informer.cpp)
  struct Handler {
    EventHandlers handlers;
  };
  // Stores a list's items and derives the events from the difference with the store.
  void Replace(std::vector<ObjectPtr>& items, const std::string& resource_version);
  // Applies one watch event to the store and calls the handlers.
  void Apply(WatchEvent& e);
  void Notify(const std::function<void(const EventHandlers&)>& fn);
  // The transform objects are built with: opts_.transform, inside the metadata-only one for a
  // metadata-only resource.
  const Transform* BuildTransform() const;
  void ReportError(const base::Error& err);
  void ReportListed();
  void ReportProgress();
  void ReportRunning();

  ResourceClient resource_;
  InformerOptions opts_;
  std::unique_ptr<Transform> meta_transform_;  // set for metadata-only resources (see SetTransform)
  Store store_;
  std::atomic<bool> synced_{false};
  // guards handlers_, error_handler_, listed_handler_, progress_handler_, running_handler_, last_rv_
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Handler>> handlers_;
  std::function<void(const base::Error&)> error_handler_;
  std::function<void()> listed_handler_;
  std::function<void()> progress_handler_;
  std::function<void()> running_handler_;
  std::string last_rv_;
  std::mutex run_mu_;  // guards loop_, stop_cb_ and started_
  std::shared_ptr<InformerLoop> loop_;
  std::optional<std::stop_callback<std::function<void()>>> stop_cb_;
  bool started_ = false;
};

// Creates informers over one client and starts and waits for them together.
class InformerFactory {
 public:
  explicit InformerFactory(std::shared_ptr<Client> client, InformerOptions defaults = {});
  ~InformerFactory();

  // The informer of (gvr, namespace, metadata-only); created on first request, then shared.
  std::shared_ptr<Informer> For(const GVR& gvr, bool metadata_only = false, const std::string& ns = "");
  // Starts every informer not yet started.
  void Start();
  // As Start; the informers also end once `stop` is requested.
  void Start(std::stop_token stop);
  // Waits until every informer created so far has synced; false when the context ends first.
  bool WaitForCacheSync(const Context& ctx);
  // Stops every informer.
  void Shutdown();

 private:
  std::shared_ptr<Client> client_;
  InformerOptions defaults_;
  std::mutex mu_;  // guards informers_
  std::map<std::string, std::shared_ptr<Informer>> informers_;
};

}  // namespace torvane::k8s
