// List-and-watch caches (informers): an informer lists one resource type (in pages), fills its
// store, then watches from the list's resource version, keeping the store current and calling the
// event handlers once per change. A dropped watch resumes from the last resource version seen; an
// expired one ("410") makes it list again, and the difference between store and new list becomes
// add, update and delete events (deletions seen only that way carry `final_state_unknown`, the
// tombstone). Failures go to the watch-error handler and are retried with backoff (0.8 s doubling to
// 30 s, reset by a successful list).
//
// Objects are built straight from the list page or watch event, with the informer's transform
// applied while building, and shared immutably with every reader.
//
// Threads: each informer runs on its own thread (Start) or on the caller's (Run). Handlers run on
// that thread, never under the store's lock, each guarded by base::Recover. The store is safe to read
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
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
  std::chrono::milliseconds backoff_initial{800};
  std::chrono::milliseconds backoff_max{30000};
  // Server-side length of one watch request, randomised in [min, 2*min).
  std::chrono::seconds watch_timeout{300};
};

class Informer {
 public:
  Informer(ResourceClient resource, InformerOptions opts = {});
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Adds handlers; objects already cached are handed to on_add first, on the calling thread (so
  // handlers added while the informer runs may see that replay overlap with its own events).
  void AddEventHandler(EventHandlers handlers);
  // Called with every list or watch failure (before the retry).
  void SetWatchErrorHandler(std::function<void(const base::Error&)> fn);
  // The transform applied while building objects (before Start).
  void SetTransform(const Transform* transform);

  const Store& GetStore() const { return store_; }
  // True once the first list has been stored.
  bool HasSynced() const { return synced_; }
  // The resource version of the last list, event or bookmark.
  std::string LastResourceVersion() const;
  const ResourceClient& resource() const { return resource_; }

  // Runs the list/watch loop on the calling thread until `stop` is requested.
  void Run(std::stop_token stop);
  // Runs it on a thread of its own; Stop ends it and waits. Start twice or after Stop is a no-op.
  void Start();
  void Stop();

 private:
  struct Handler {
    EventHandlers handlers;
  };
  base::Result<std::string> ListAndReplace(std::stop_token stop);
  // Watches from rv until the stream ends; returns the error that ended it (ok for a clean end).
  base::Status WatchOnce(std::stop_token stop, std::string& rv);
  void Notify(const std::function<void(const EventHandlers&)>& fn);
  void ReportError(const base::Error& err);
  bool Sleep(std::stop_token stop, std::chrono::milliseconds d);

  ResourceClient resource_;
  InformerOptions opts_;
  Store store_;
  std::atomic<bool> synced_{false};
  mutable std::mutex mu_;  // guards handlers_, error_handler_, last_rv_
  std::vector<std::shared_ptr<Handler>> handlers_;
  std::function<void(const base::Error&)> error_handler_;
  std::string last_rv_;
  std::mutex run_mu_;  // guards thread_ and started_
  std::jthread thread_;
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
