#include "lib/k8s/client/informer.h"

#include <condition_variable>
#include <random>

#include "lib/base/recover.h"

namespace torvane::k8s {

std::string KeyOf(const Object& obj) {
  Value meta = obj.Root()[keys::metadata];
  std::string_view ns = meta[keys::namespace_].String();
  std::string_view name = meta[keys::name].String();
  if (ns.empty()) return std::string(name);
  std::string key;
  key.reserve(ns.size() + name.size() + 1);
  key.append(ns).append("/").append(name);
  return key;
}

// --- Store ---

std::string Store::NamespaceOf(const std::string& key) {
  auto slash = key.find('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

ObjectPtr Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

std::vector<ObjectPtr> Store::ByNamespace(const std::string& ns) const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  auto it = by_ns_.find(ns);
  if (it == by_ns_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& k : it->second) out.push_back(items_.at(k));
  return out;
}

std::vector<std::string> Store::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

ObjectPtr Store::Put(const std::string& key, ObjectPtr obj) {
  std::unique_lock lock(mu_);
  auto& slot = items_[key];
  ObjectPtr old = std::move(slot);
  slot = std::move(obj);
  if (!old) by_ns_[NamespaceOf(key)].insert(key);
  return old;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  ObjectPtr old = std::move(it->second);
  items_.erase(it);
  std::string ns = NamespaceOf(key);
  auto nit = by_ns_.find(ns);
  if (nit != by_ns_.end()) {
    nit->second.erase(key);
    if (nit->second.empty()) by_ns_.erase(nit);
  }
  return old;
}

// --- Informer ---

namespace {
std::string_view RvOf(const ObjectPtr& o) { return o->Root()[keys::metadata][keys::resourceVersion].String(); }
}  // namespace

Informer::Informer(ResourceClient resource, InformerOptions opts)
    : resource_(std::move(resource)), opts_(std::move(opts)) {}

Informer::~Informer() { Stop(); }

void Informer::AddEventHandler(EventHandlers handlers) {
  auto h = std::make_shared<Handler>(Handler{std::move(handlers)});
  {
    std::lock_guard lock(mu_);
    handlers_.push_back(h);
  }
  if (h->handlers.on_add) {
    for (const auto& o : store_.List()) {
      base::Recover("informer add handler", [&] { h->handlers.on_add(o); });
    }
  }
}

void Informer::SetWatchErrorHandler(std::function<void(const base::Error&)> fn) {
  std::lock_guard lock(mu_);
  error_handler_ = std::move(fn);
}

void Informer::SetTransform(const Transform* transform) { opts_.transform = transform; }

std::string Informer::LastResourceVersion() const {
  std::lock_guard lock(mu_);
  return last_rv_;
}

void Informer::Notify(const std::function<void(const EventHandlers&)>& fn) {
  std::vector<std::shared_ptr<Handler>> hs;
  {
    std::lock_guard lock(mu_);
    hs = handlers_;
  }
  for (const auto& h : hs) base::Recover("informer handler", [&] { fn(h->handlers); });
}

void Informer::ReportError(const base::Error& err) {
  std::function<void(const base::Error&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = error_handler_;
  }
  if (fn) base::Recover("informer watch-error handler", [&] { fn(err); });
}

bool Informer::Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

base::Result<std::string> Informer::ListAndReplace(std::stop_token stop) {
  ListOptions lo;
  lo.label_selector = opts_.label_selector;
  lo.field_selector = opts_.field_selector;
  lo.limit = opts_.page_size;
  lo.transform = opts_.transform;
  auto page = resource_.ListAll(Context{stop}, lo);
  if (!page && IsGone(page.error()) && !stop.stop_requested()) {
    // The continue token expired between pages: list again without paging.
    lo.limit = 0;
    page = resource_.ListAll(Context{stop}, lo);
  }
  if (!page) return std::unexpected(page.error());
  std::set<std::string> seen;
  for (auto& obj : page->items) {
    std::string key = KeyOf(*obj);
    seen.insert(key);
    ObjectPtr old = store_.Get(key);
    if (old && RvOf(old) == RvOf(obj)) continue;  // unchanged: no event
    store_.Put(key, obj);
    if (old) {
      Notify([&](const EventHandlers& h) {
        if (h.on_update) h.on_update(old, obj);
      });
    } else {
      Notify([&](const EventHandlers& h) {
        if (h.on_add) h.on_add(obj);
      });
    }
  }
  for (const auto& key : store_.Keys()) {
    if (seen.count(key)) continue;
    ObjectPtr old = store_.Remove(key);
    if (!old) continue;
    DeletedObject d{key, old, true};
    Notify([&](const EventHandlers& h) {
      if (h.on_delete) h.on_delete(d);
    });
  }
  {
    std::lock_guard lock(mu_);
    last_rv_ = page->resource_version;
  }
  synced_ = true;
  return page->resource_version;
}

base::Status Informer::WatchOnce(std::stop_token stop, std::string& rv) {
  static thread_local std::mt19937 rng(std::random_device{}());
  ListOptions lo;
  lo.label_selector = opts_.label_selector;
  lo.field_selector = opts_.field_selector;
  lo.resource_version = rv;
  lo.allow_watch_bookmarks = true;
  lo.transform = opts_.transform;
  auto secs = opts_.watch_timeout.count();
  lo.timeout_seconds = secs + static_cast<int64_t>(rng() % static_cast<uint64_t>(std::max<int64_t>(1, secs)));
  auto w = resource_.Watch(Context{stop}, lo);
  if (!w) return std::unexpected(w.error());
  while (true) {
    auto ev = (*w)->Next();
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) return base::Ok();
    WatchEvent& e = **ev;
    std::string new_rv(RvOf(e.object));
    if (e.type == "ADDED" || e.type == "MODIFIED") {
      std::string key = KeyOf(*e.object);
      ObjectPtr old = store_.Put(key, e.object);
      if (old) {
        Notify([&](const EventHandlers& h) {
          if (h.on_update) h.on_update(old, e.object);
        });
      } else {
        Notify([&](const EventHandlers& h) {
          if (h.on_add) h.on_add(e.object);
        });
      }
    } else if (e.type == "DELETED") {
      std::string key = KeyOf(*e.object);
      ObjectPtr old = store_.Remove(key);
      DeletedObject d{key, e.object, false};
      Notify([&](const EventHandlers& h) {
        if (h.on_delete) h.on_delete(d);
      });
    }
    if (!new_rv.empty()) {
      rv = new_rv;
      std::lock_guard lock(mu_);
      last_rv_ = rv;
    }
  }
}

void Informer::Run(std::stop_token stop) {
  auto backoff = opts_.backoff_initial;
  auto grow = [&] { backoff = std::min(opts_.backoff_max, backoff * 2); };
  while (!stop.stop_requested()) {
    auto rv = ListAndReplace(stop);
    if (!rv) {
      if (stop.stop_requested()) return;
      ReportError(rv.error());
      if (!Sleep(stop, backoff)) return;
      grow();
      continue;
    }
    backoff = opts_.backoff_initial;
    std::string cur = *rv;
    while (!stop.stop_requested()) {
      auto s = WatchOnce(stop, cur);
      if (stop.stop_requested()) return;
      if (s) continue;  // the server ended the watch: resume from where it stopped
      ReportError(s.error());
      if (IsGone(s.error())) break;  // relist at once
      if (!Sleep(stop, backoff)) return;
      grow();
    }
  }
}

void Informer::Start() {
  std::lock_guard lock(run_mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) {
    base::Recover("informer " + resource_.CollectionPath(), [&] { Run(stop); });
  });
}

void Informer::Stop() {
  std::lock_guard lock(run_mu_);
  started_ = true;  // no start after a stop
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// --- InformerFactory ---

InformerFactory::InformerFactory(std::shared_ptr<Client> client, InformerOptions defaults)
    : client_(std::move(client)), defaults_(std::move(defaults)) {}

InformerFactory::~InformerFactory() { Shutdown(); }

std::shared_ptr<Informer> InformerFactory::For(const GVR& gvr, bool metadata_only, const std::string& ns) {
  std::string key = gvr.GroupVersion() + "/" + gvr.resource + "|" + ns + (metadata_only ? "|meta" : "|full");
  std::lock_guard lock(mu_);
  auto& slot = informers_[key];
  if (!slot) slot = std::make_shared<Informer>(client_->Resource(gvr, ns, metadata_only), defaults_);
  return slot;
}

void InformerFactory::Start() {
  std::vector<std::shared_ptr<Informer>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : informers_) all.push_back(v);
  }
  for (auto& i : all) i->Start();
}

bool InformerFactory::WaitForCacheSync(const Context& ctx) {
  std::vector<std::shared_ptr<Informer>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : informers_) all.push_back(v);
  }
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    bool done = true;
    for (auto& i : all) done = done && i->HasSynced();
    if (done) return true;
    if (ctx.Canceled() || ctx.Expired()) return false;
    std::unique_lock lock(m);
    // Poll the synced flags every 10 ms (as the reference client polls every 100 ms).
    auto until = std::min(ctx.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    cv.wait_until(lock, ctx.stop, until, [] { return false; });
  }
}

void InformerFactory::Shutdown() {
  std::vector<std::shared_ptr<Informer>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : informers_) all.push_back(v);
  }
  for (auto& i : all) i->Stop();
}

}  // namespace torvane::k8s
