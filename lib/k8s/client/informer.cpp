#include "lib/k8s/client/informer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/recover.h"
#include "lib/base/runtime.h"
#include "lib/base/wake_event.h"
#include "lib/k8s/client/exec_credential.h"
#include "lib/k8s/client/list_decoder.h"
#include "lib/k8s/client/loop.h"
#include "lib/k8s/client/requests.h"
#include "lib/k8s/client/transport.h"

namespace torvane::k8s {

namespace asio = boost::asio;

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
std::string_view UidOf(const ObjectPtr& o) { return o->Root()[keys::metadata][keys::uid].String(); }

// A resource version as the number the API server makes of it; nullopt when it is not one (versions
// are opaque to clients, but every API server backed by etcd counts them up).
std::optional<unsigned long long> RvNumber(std::string_view rv) {
  if (rv.empty() || rv.size() > 19 || rv.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long long n = 0;
  for (char c : rv) n = n * 10 + static_cast<unsigned long long>(c - '0');
  return n;
}
}  // namespace

namespace {

// What a metadata-only informer builds: only the metadata of each object, named PartialObjectMetadata,
// whatever the server answered. A server may ignore the request for metadata (the Accept header
// lets it fall back to whole objects, and an aggregated API may not know the form), and whole
// objects in a cache sized for metadata would cost many times its memory. Members below the root
// go to the informer's own transform, if any.
class MetadataOnlyTransform final : public Transform {
 public:
  explicit MetadataOnlyTransform(const Transform* inner) : inner_(inner) {}
  std::span<const std::string_view> RootFields() const override {
    return inner_ ? inner_->RootFields() : std::span<const std::string_view>();
  }
  TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                             std::span<const std::string_view> root_fields) const override {
    if (path.empty()) {
      if (key == "kind") return TransformDecision::ReplaceWithString("PartialObjectMetadata");
      if (key == "apiVersion") return TransformDecision::ReplaceWithString("meta.k8s.io/v1");
      if (key != "metadata") return TransformDecision::Drop();
    }
    return inner_ ? inner_->OnMember(path, key, root_fields) : TransformDecision::Keep();
  }

 private:
  const Transform* inner_;
};

// An object built by MetadataOnlyTransform from an item that carried no kind (items of lists of
// built-in types do not): the same metadata with the kind and apiVersion of the metadata form.
ObjectPtr NameMetadataOnly(ObjectPtr obj) {
  if (!obj || obj->Root()[keys::kind].String() == "PartialObjectMetadata") return obj;
  std::string json = obj->ToJson();  // {"metadata":{...}} or {}
  std::string text = R"({"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1")";
  if (json.size() > 2) text.append(",").append(json, 1, std::string::npos);
  else text.append("}");
  auto rebuilt = Object::Parse(text);
  return rebuilt ? *rebuilt : obj;
}
}  // namespace

Informer::Informer(ResourceClient resource, InformerOptions opts)
    : resource_(std::move(resource)), opts_(std::move(opts)) {
  SetTransform(opts_.transform);
}

const Transform* Informer::BuildTransform() const {
  return meta_transform_ ? meta_transform_.get() : opts_.transform;
}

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

void Informer::SetListedHandler(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  listed_handler_ = std::move(fn);
}

void Informer::SetProgressHandler(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  progress_handler_ = std::move(fn);
}

void Informer::SetRunningHandler(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  running_handler_ = std::move(fn);
}

void Informer::SetTransform(const Transform* transform) {
  opts_.transform = transform;
  if (resource_.metadata_only()) meta_transform_ = std::make_unique<MetadataOnlyTransform>(transform);
}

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

void Informer::ReportListed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = listed_handler_;
  }
  if (fn) base::Recover("informer listed handler", fn);
}

void Informer::ReportProgress() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = progress_handler_;
  }
  if (fn) base::Recover("informer progress handler", fn);
}

void Informer::ReportRunning() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = running_handler_;
  }
  if (fn) base::Recover("informer running handler", fn);
}

void Informer::Replace(std::vector<ObjectPtr>& items, const std::string& resource_version) {
  // An empty store (the first list) has nothing to delete: no need to remember what was listed.
  const bool track = store_.Size() > 0;
  // A list older than what the cache has seen comes from another life of the server (one that
  // started over on a new store): its versions count from the start again, so an equal version says
  // nothing about equal content, and every object it shares with the cache is handed on as changed.
  bool trust_versions = true;
  {
    std::lock_guard lock(mu_);
    auto before = RvNumber(last_rv_), now = RvNumber(resource_version);
    trust_versions = !before || !now || *now >= *before;
  }
  std::set<std::string> seen;
  for (auto& obj : items) {
    std::string key = KeyOf(*obj);
    ObjectPtr old = track ? store_.Get(key) : nullptr;
    // No event for an object the cache already holds: the same version of the same object (a
    // name taken by a new object has a new uid).
    const bool unchanged = old && trust_versions && RvOf(old) == RvOf(obj) && UidOf(old) == UidOf(obj);
    if (!unchanged) store_.Put(key, obj);
    if (track) seen.insert(std::move(key));
    if (unchanged) continue;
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
  for (const auto& key : track ? store_.Keys() : std::vector<std::string>()) {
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
    last_rv_ = resource_version;
  }
  synced_ = true;
}

void Informer::Apply(WatchEvent& e) {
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
    store_.Remove(key);
    DeletedObject d{key, e.object, false};
    Notify([&](const EventHandlers& h) {
      if (h.on_delete) h.on_delete(d);
    });
  }
  if (!new_rv.empty()) {
    std::lock_guard lock(mu_);
    last_rv_ = std::move(new_rv);
  }
}

// --- the loop ---

namespace {

using Clock = std::chrono::steady_clock;
using detail::Strand;

// List pages wake their reader in batches of this many bytes; watch events wake it at once.
constexpr std::size_t kListWakeBytes = 256u << 10;
// Pages of one list read and decoded at once, each on a worker of its own.
constexpr std::size_t kPagesInFlight = 3;
// How long a probe of the server waits at most for its answer (see Informer::Probe): it holds the
// back-off of the informer that probes meanwhile.
constexpr auto kProbeAnswer = std::chrono::seconds(4);

// A cancel flag that is never set.
const std::atomic<bool> kNever{false};
// A watch hands the workers back after this many events in a row (the rest follow at once).
constexpr int kEventsPerTurn = 128;

// A watch that ends sooner than this having delivered no event did not run normally (the reference
// client's "very short watch"): its end counts as a failure, however it ended, so that a server or
// proxy that ends every watch at once is not asked again and again without a pause.
constexpr auto kShortWatch = std::chrono::seconds(1);

// The most a watch asks the server to last: a watch held silent by a proxy is found out no later
// than this plus InformerOptions::watch_overdue.
constexpr auto kMaxWatchTimeout = std::chrono::minutes(5);

// How one watch ended.
struct WatchEnd {
  base::Status status;  // ok when the server ended the stream; else what ended it
  bool lost = false;    // the stream or its connection broke (the transport's error, not the server's word)
  bool healthy = false;  // it delivered an event or ran kShortWatch or longer
  // Ended here: it outlived the time it asked for by InformerOptions::watch_overdue (status says so).
  bool overdue = false;
};

// A back-off over consecutive failures: each wait twice the one before, from `initial` up to `max`,
// until Reset.
class Streak {
 public:
  Streak(std::chrono::milliseconds initial, std::chrono::milliseconds max)
      : initial_(initial), max_(max), next_(initial) {}
  // The wait for the failure that just happened.
  std::chrono::milliseconds Next() {
    auto d = next_;
    next_ = std::min(max_, next_ * 2);
    return d;
  }
  void Reset() { next_ = initial_; }

 private:
  std::chrono::milliseconds initial_, max_, next_;
};

// A watch the server refused: not allowed (401, 403) or not found there (404). The next try lists.
bool RefusedWatch(const base::Error& err) { return IsForbidden(err) || IsUnauthorized(err) || IsNotFound(err); }

// `d` stretched by a random part of itself, [d, 2d], as the reference client jitters its back-off:
// informers that failed together do not come back together.
std::chrono::nanoseconds Jittered(std::chrono::milliseconds d) { return d + base::RandomJitter(d); }

// Cancels an exchange that the loop leaves, however it leaves (a watch would otherwise stay open).
struct ExchangeGuard {
  std::shared_ptr<Exchange> ex;
  ExchangeGuard() = default;
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  ~ExchangeGuard() { Reset(); }
  void Reset(std::shared_ptr<Exchange> next = nullptr) {
    if (ex) {
      ex->SetNotify(nullptr);
      ex->Cancel();
    }
    ex = std::move(next);
  }
};

// Wakes a coroutine parked on a strand, from any thread (exchange news, a stop request).
struct Waker : std::enable_shared_from_this<Waker> {
  explicit Waker(Strand s) : strand(std::move(s)), event(strand) {}
  Strand strand;
  base::WakeEvent event;  // used on the strand
  void Poke() {
    asio::post(strand, [self = shared_from_this()] { self->event.Notify(); });
  }
};

// One page of a list, read and decoded by a coroutine on a strand of its own while the list's loop
// goes on. The loop reads the results once `done`.
struct PageTask {
  explicit PageTask(Strand s) : waker(std::make_shared<Waker>(std::move(s))) {}
  std::shared_ptr<Waker> waker;
  std::atomic<bool> cancel{false};  // set by the loop when it leaves the list
  std::atomic<bool> headway{false};  // bytes arrived since the loop last looked (see kPageHeadway)
  std::mutex mu;  // guards the fields below
  bool token_known = false;  // the page's continue token is in `token`
  std::string token;
  bool done = false;
  base::Status status = base::Ok();
  std::string resource_version;
  std::vector<ObjectPtr> items;
};

// Cancels the page tasks a list leaves behind, however it leaves.
struct PageTasks {
  std::deque<std::shared_ptr<PageTask>> tasks;
  ~PageTasks() {
    for (auto& t : tasks) {
      t->cancel = true;
      t->waker->Poke();
    }
  }
};

}  // namespace

// The running list/watch loop of one informer: a coroutine on a strand of the shared workers (the
// waker's), plus a coroutine per list page being read. Members are used on the loop's strand, except
// `stopping`, the done signal and what the page coroutines use (the client, Sleep, Await, Launch and
// Send, which touch only their arguments).
struct InformerLoop : std::enable_shared_from_this<InformerLoop> {
  InformerLoop(Informer* i, std::shared_ptr<Client> c)
      : inf(i), client(std::move(c)), waker(std::make_shared<Waker>(asio::make_strand(detail::Workers()))) {}

  Informer* inf;
  std::shared_ptr<Client> client;  // keeps the client and its connections alive
  std::shared_ptr<Waker> waker;
  std::atomic<bool> stopping{false};
  std::mutex done_mu;  // guards main_done, tasks and done
  std::condition_variable done_cv;
  bool main_done = false;
  int tasks = 0;
  bool done = false;  // the loop and every page coroutine ended
  std::mutex pool_mu;  // guards pool
  std::vector<std::string> pool;  // page buffers between pages, so that a list touches its memory once

  std::string TakeBuffer() {
    std::lock_guard lock(pool_mu);
    if (pool.empty()) return std::string();
    std::string b = std::move(pool.back());
    pool.pop_back();
    return b;
  }
  void GiveBack(std::string b) {
    b.clear();
    std::lock_guard lock(pool_mu);
    if (pool.size() < 2 * kPagesInFlight) pool.push_back(std::move(b));
  }

  const Strand& strand() const { return waker->strand; }
  void RequestStop() {
    stopping = true;
    waker->Poke();
  }
  void Ended(bool main) {
    {
      std::lock_guard lock(done_mu);
      if (main) {
        main_done = true;
      } else {
        --tasks;
      }
      if (!main_done || tasks > 0) return;
      done = true;
    }
    done_cv.notify_all();
  }
  void WaitDone() {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [this] { return done; });
  }
  // Runs a page coroutine; the loop counts as ended only once it has too.
  void Spawn(const Strand& s, asio::awaitable<void> aw) {
    {
      std::lock_guard lock(done_mu);
      ++tasks;
    }
    asio::co_spawn(s, std::move(aw), [self = shared_from_this()](std::exception_ptr e) {
      if (e) base::Recover("informer list page", [&] { std::rethrow_exception(e); });
      self->Ended(false);
    });
  }

  bool Gone(const std::atomic<bool>& cancel) const { return stopping || cancel; }

  // Sleeps for `d`; false when stopping or canceled.
  asio::awaitable<bool> Sleep(Waker& w, const std::atomic<bool>& cancel, std::chrono::nanoseconds d) {
    const auto until = Clock::now() + d;
    while (!Gone(cancel) && Clock::now() < until) co_await w.event.Wait(until);
    co_return !Gone(cancel);
  }

  // Waits until `done(state)`; fails when stopping or canceled, or when `deadline` passes (the
  // exchange is then dropped).
  asio::awaitable<base::Result<Exchange::State>> Await(Waker& w, const std::atomic<bool>& cancel, Exchange& ex,
                                                       Clock::time_point deadline,
                                                       bool (*done)(const Exchange::State&)) {
    while (true) {
      Exchange::State st = ex.Poll();
      if (done(st)) co_return st;
      if (Gone(cancel)) co_return std::unexpected(CanceledError());
      if (Clock::now() >= deadline) {
        ex.Cancel();
        co_return std::unexpected(DeadlineError(ex.what()));
      }
      co_await w.event.Wait(deadline);
    }
  }

  // Waits until the exchange has bytes to read or has ended, or until `until`, keeping it either way;
  // also ends when stopping or canceled.
  asio::awaitable<void> Until(Waker& w, Exchange& ex, Clock::time_point until,
                              const std::atomic<bool>& cancel = kNever) {
    while (!Gone(cancel) && Clock::now() < until) {
      const Exchange::State st = ex.Poll();
      if (st.unread > 0 || st.ended) co_return;
      co_await w.event.Wait(until);
    }
  }

  // Sends a request without waiting for its answer: headers, credentials and the transport as the
  // blocking calls use them. The caller has taken a rate-limit token.
  base::Result<std::shared_ptr<Exchange>> Launch(Waker& w, const RawRequest& req, ExchangeOptions opts) {
    std::shared_ptr<Transport> transport;
    // May run an exec plugin, which must finish within the request's time-out.
    auto headers = client->Headers(req, &transport, client->Deadline());
    if (!headers) return std::unexpected(headers.error());
    auto ex = transport->Start(HttpRequest{req.method, client->Target(req), std::move(*headers), req.body}, opts);
    std::weak_ptr<Waker> weak = w.weak_from_this();
    ex->SetNotify([weak] {
      if (auto waker = weak.lock()) waker->Poke();
    });
    return ex;
  }

  // Sends a request once its rate-limit token is due and waits for its answer's head; sends it again
  // as Client::Do does: once after a 401 when an exec plugin may hand out a new credential, and
  // after the wait a Retry-After asks for. Returns the exchange of a successful answer.
  // With `answer_within`, the answer's head must come within that much of the request's going out
  // (else the request fails as one that got no answer).
  asio::awaitable<base::Result<std::shared_ptr<Exchange>>> Send(
      Waker& w, const std::atomic<bool>& cancel, const RawRequest& req, ExchangeOptions opts,
      std::optional<std::chrono::nanoseconds> answer_within = std::nullopt) {
    ExchangeGuard guard;
    int retries = 0;
    for (int attempt = 0;; ++attempt) {
      auto wait = client->limiter().Reserve();
      if (wait.count() > 0) {
        bool slept = co_await Sleep(w, cancel, wait);
        if (!slept) co_return std::unexpected(CanceledError());
      }
      auto launched = Launch(w, req, opts);
      if (!launched) co_return std::unexpected(launched.error());
      guard.ex = std::move(*launched);
      Clock::time_point deadline = client->Deadline();
      if (answer_within) deadline = std::min(deadline, Clock::now() + *answer_within);
      auto head =
          co_await Await(w, cancel, *guard.ex, deadline, [](const Exchange::State& s) { return s.head || s.ended; });
      if (!head) co_return std::unexpected(head.error());
      if (head->error) co_return std::unexpected(*head->error);
      ResponseHead h = guard.ex->Head();
      if (h.status < 300) {
        auto ex = std::move(guard.ex);
        guard.ex = nullptr;
        co_return ex;
      }
      auto ended = co_await Await(w, cancel, *guard.ex, deadline, [](const Exchange::State& s) { return s.ended; });
      if (!ended) co_return std::unexpected(ended.error());
      std::string body;
      guard.ex->Take(body);
      guard.Reset();
      if (h.status == 401 && client->exec_ && attempt == 0) {
        client->exec_->Invalidate();
        continue;
      }
      if (auto after = RetryAfter(h.status, h.Header("Retry-After")); after && retries < kMaxRetries) {
        ++retries;
        bool slept = co_await Sleep(w, cancel, std::chrono::seconds(*after));
        if (!slept) co_return std::unexpected(CanceledError());
        continue;
      }
      co_return std::unexpected(ErrorFromResponse(h.status, body, h.content_type));
    }
  }

  // Reads one list page into its task: its continue token as soon as it is in, then its items. The
  // whole page must arrive within the client's time-out.
  static asio::awaitable<void> ReadPage(std::shared_ptr<InformerLoop> self, std::shared_ptr<PageTask> t,
                                        RawRequest req, const Transform* transform, std::shared_ptr<Waker> loop) {
    auto finish = [&](base::Status st) {
      {
        std::lock_guard lock(t->mu);
        t->status = std::move(st);
        t->done = true;
      }
      loop->Poke();
    };
    ExchangeOptions opts;
    opts.stream = true;
    opts.wake_bytes = kListWakeBytes;
    const Clock::time_point deadline = self->client->Deadline();
    auto sent = co_await self->Send(*t->waker, t->cancel, req, opts);
    if (!sent) {
      finish(std::unexpected(sent.error()));
      co_return;
    }
    ExchangeGuard guard;
    guard.ex = std::move(*sent);
    guard.ex->GiveBuffer(self->TakeBuffer());  // the two buffers the page's bytes pass through
    std::string buf = self->TakeBuffer();
    ListDecoder dec(transform);
    bool told = false;  // the token went to the loop
    // The page's bytes wake it in batches (kListWakeBytes); it also looks every kPageHeadway, so that
    // bytes that trickle in below a batch still count as headway.
    Clock::time_point look = Clock::now() + kPageHeadway;
    while (true) {
      co_await self->Until(*t->waker, *guard.ex, std::min(deadline, look), t->cancel);
      const Exchange::State polled = guard.ex->Poll();
      if (polled.unread == 0 && !polled.ended && !self->Gone(t->cancel) && Clock::now() < deadline) {
        look = Clock::now() + kPageHeadway;
        continue;
      }
      auto st = co_await self->Await(*t->waker, t->cancel, *guard.ex, deadline,
                                     [](const Exchange::State& s) { return s.unread > 0 || s.ended; });
      if (!st) {
        finish(std::unexpected(st.error()));
        co_return;
      }
      if (st->unread > 0 && Clock::now() >= look) {
        // Told to the list's loop, which reports it on the informer's strand.
        look = Clock::now() + kPageHeadway;
        t->headway = true;
        loop->Poke();
      }
      if (st->unread == 0) {
        if (st->error) {
          finish(std::unexpected(*st->error));
          co_return;
        }
        break;
      }
      guard.ex->Take(buf);
      auto fed = dec.Feed(Padded(buf));
      if (!fed) {
        finish(std::unexpected(Marked(fed.error(), kUndecodableTag)));
        co_return;
      }
      if (!told && dec.Meta()) {
        told = true;
        {
          std::lock_guard lock(t->mu);
          t->token = dec.Meta()->continue_token;
          t->token_known = true;
        }
        loop->Poke();
      }
    }
    std::string other;
    guard.ex->Take(other);  // the exchange's buffer, now empty
    self->GiveBack(std::move(other));
    self->GiveBack(std::move(buf));
    auto fin = dec.Finish();
    if (!fin) {
      finish(std::unexpected(Marked(fin.error(), kUndecodableTag)));
      co_return;
    }
    {
      std::lock_guard lock(t->mu);
      t->token = dec.Meta()->continue_token;
      t->token_known = true;
      t->resource_version = dec.Meta()->resource_version;
      t->items = std::move(dec.Items());
    }
    finish(base::Ok());
  }

  // Reads every page of the list into `items`; `rv` gets the first page's resource version. A page is
  // asked for as soon as the continue token of the one before it is in, and up to kPagesInFlight
  // pages are read and decoded at once (each on a worker of its own); their items join in order.
  asio::awaitable<base::Status> ListPages(ListOptions lo, std::vector<ObjectPtr>& items, std::string& rv) {
    PageTasks pages;
    auto start = [&](const ListOptions& page) {
      auto t = std::make_shared<PageTask>(asio::make_strand(detail::Workers()));
      pages.tasks.push_back(t);
      Spawn(t->waker->strand, ReadPage(shared_from_this(), t, ListRequest(inf->resource_, page), lo.transform, waker));
      return t;
    };
    std::shared_ptr<PageTask> newest = start(lo);  // the last page asked for, until the next is
    bool first = true;
    while (true) {
      bool progressed = false;
      bool taken = false;  // a page's items joined, or bytes of a page arrived
      if (newest && pages.tasks.size() < kPagesInFlight) {
        std::optional<std::string> token;
        {
          std::lock_guard lock(newest->mu);
          if (newest->token_known) token = newest->token;
        }
        if (token) {
          progressed = true;
          newest = nullptr;
          if (!token->empty()) {
            // The token carries the list's resource version; the server refuses both together.
            lo.continue_token = *token;
            lo.resource_version.clear();
            newest = start(lo);
          }
        }
      }
      while (!pages.tasks.empty()) {
        std::shared_ptr<PageTask> t = pages.tasks.front();  // outlives the lock below
        std::lock_guard lock(t->mu);
        if (!t->done) break;
        if (!t->status) co_return t->status;
        if (first) rv = t->resource_version;
        first = false;
        items.insert(items.end(), std::make_move_iterator(t->items.begin()), std::make_move_iterator(t->items.end()));
        t->items.clear();
        pages.tasks.pop_front();
        progressed = true;
        taken = true;
      }
      for (const auto& t : pages.tasks) taken = t->headway.exchange(false) || taken;
      if (taken) inf->ReportProgress();  // outside the page's lock
      if (pages.tasks.empty() && !newest) co_return base::Ok();
      if (!progressed) {
        co_await waker->event.Wait();
        if (stopping) co_return std::unexpected(CanceledError());
      }
    }
  }

  asio::awaitable<base::Result<std::string>> ListAndReplace() {
    ListOptions lo;
    lo.label_selector = inf->opts_.label_selector;
    lo.field_selector = inf->opts_.field_selector;
    lo.limit = inf->opts_.page_size;
    lo.transform = inf->BuildTransform();
    std::vector<ObjectPtr> items;
    std::string rv;
    auto st = co_await ListPages(lo, items, rv);
    if (!st && IsGone(st.error()) && !stopping) {
      // The continue token expired between pages: list again without paging.
      lo.limit = 0;
      items.clear();
      st = co_await ListPages(lo, items, rv);
    }
    {
      std::lock_guard lock(pool_mu);
      pool.clear();  // lists are rare: their buffers are not kept
    }
    if (!st) co_return std::unexpected(st.error());
    if (inf->resource_.metadata_only()) {
      for (auto& o : items) o = NameMetadataOnly(std::move(o));
    }
    inf->Replace(items, rv);
    inf->ReportListed();
    co_return rv;
  }

  // Watches from rv until the stream ends, and says how it ended.
  asio::awaitable<WatchEnd> WatchOnce(std::string& rv) {
    static thread_local std::mt19937 rng(std::random_device{}());
    ListOptions lo;
    lo.label_selector = inf->opts_.label_selector;
    lo.field_selector = inf->opts_.field_selector;
    lo.resource_version = rv;
    lo.allow_watch_bookmarks = true;
    lo.transform = inf->BuildTransform();
    const int64_t most = std::clamp<int64_t>(inf->opts_.watch_timeout.count(), 1,
                                             std::chrono::seconds(kMaxWatchTimeout).count());
    const int64_t least = std::max<int64_t>(1, most / 2);
    lo.timeout_seconds = least + static_cast<int64_t>(rng() % static_cast<uint64_t>(most - least + 1));
    ExchangeOptions opts;
    opts.stream = true;
    // Counted from before the request, so that a watch the server holds for a second lasts one here.
    const Clock::time_point began = Clock::now();
    int events = 0;
    auto ended = [&](base::Status st, bool lost = false) {
      WatchEnd end{std::move(st)};
      end.lost = lost;
      end.healthy = events > 0 || Clock::now() - began >= kShortWatch;
      return end;
    };
    auto sent = co_await Send(*waker, kNever, WatchRequest(inf->resource_, lo), opts, inf->opts_.answer_timeout);
    if (!sent) co_return WatchEnd{std::unexpected(sent.error())};
    ExchangeGuard guard;
    guard.ex = std::move(*sent);
    // The server's time runs from its answer's head: Send may have waited long before the request
    // went out (a rate-limit token, an exec credential plugin, up to ten Retry-After pauses), and that
    // wait is no silence of the server's. It ends the watch by then, unless something between holds it.
    const Clock::time_point answered = guard.ex->Head().arrived;
    const Clock::time_point overdue = answered + std::chrono::seconds(lo.timeout_seconds) + inf->opts_.watch_overdue;
    std::string buf;
    std::string partial;  // a line cut by the end of the bytes taken so far
    int turn = 0;
    // Applies one complete line.
    auto apply = [&](std::string_view line) -> base::Status {
      auto ev = DecodeWatchEvent(line, lo.transform);
      if (!ev) return std::unexpected(ev.error());
      if (!*ev) return base::Ok();
      ++events;
      if (inf->resource_.metadata_only()) (*ev)->object = NameMetadataOnly(std::move((*ev)->object));
      inf->Apply(**ev);
      std::string_view new_rv = RvOf((*ev)->object);
      if (!new_rv.empty()) rv = std::string(new_rv);
      return base::Ok();
    };
    bool running = false;  // told the informer's running handler
    while (true) {
      if (!running) {
        // A watch runs normally with its first event, or once it has stayed open a second.
        const Clock::time_point settled = began + kShortWatch;
        if (events == 0 && Clock::now() < settled) co_await Until(*waker, *guard.ex, std::min(overdue, settled));
        if (events > 0 || Clock::now() >= settled) {
          running = true;
          inf->ReportRunning();
        }
      }
      auto st = co_await Await(*waker, kNever, *guard.ex, overdue,
                               [](const Exchange::State& s) { return s.unread > 0 || s.ended; });
      if (!st && Clock::now() >= overdue) {  // Await dropped the exchange
        WatchEnd end = ended(std::unexpected(
            base::Error(fmt::format("watch {}: no end {} after the {}s it asked for (last resource version {}); "
                                    "ended, listing again",
                                    inf->resource_.CollectionPath(),
                                    base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - answered - std::chrono::seconds(lo.timeout_seconds))),
                                    lo.timeout_seconds, rv))
                .WithTag(std::string(kOverdueWatchTag))));
        end.overdue = true;
        co_return end;
      }
      if (!st) co_return ended(std::unexpected(st.error()));
      if (st->unread == 0) {
        // Answered, then broken: the server (or what stands between) was there.
        if (st->error) co_return ended(std::unexpected(Marked(*st->error, kWatchCutTag)), true);
        if (!partial.empty()) {  // a last event without its newline
          auto s = apply(partial);
          if (!s) co_return ended(std::move(s));
        }
        co_return ended(base::Ok());
      }
      guard.ex->Take(buf);
      std::string_view rest(buf);
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          partial.append(rest);
          break;
        }
        base::Status s = base::Ok();
        if (!partial.empty()) {
          partial.append(rest.substr(0, nl));
          s = apply(partial);
          partial.clear();
        } else {
          s = apply(rest.substr(0, nl));
        }
        if (!s) co_return ended(std::move(s));
        rest.remove_prefix(nl + 1);
        if (stopping) co_return ended(base::Ok());
        if (++turn % kEventsPerTurn == 0) co_await asio::post(strand(), asio::use_awaitable);
      }
    }
  }

  // Asks the server for /version: whether it gave any HTTP answer (within the answer time-out).
  asio::awaitable<bool> Probe() {
    RawRequest req;
    req.path = "/version";
    auto sent = co_await Send(*waker, kNever, req, ExchangeOptions{}, std::min<std::chrono::nanoseconds>(
                                                                            kProbeAnswer, inf->opts_.answer_timeout));
    if (!sent) co_return StatusCode(sent.error()) != 0;
    ExchangeGuard guard;
    guard.ex = std::move(*sent);
    co_return true;
  }

  // Waits out a back-off of `d` after `err`. When the server gave no answer at all, or a watch it
  // took was cut (its connection may have gone with the server), the wait also ends as soon as a
  // probe (this informer's or another's of the server) finds it answering again after finding it
  // silent; only the informer that probes wakes between probes (see reachability.h). False when
  // stopping.
  asio::awaitable<bool> BackOff(const base::Error& err, std::chrono::nanoseconds d) {
    const FailureKind kind = KindOf(err);
    if (kind != FailureKind::kUnanswered && kind != FailureKind::kWatchCut) co_return co_await Sleep(*waker, kNever, d);
    Reachability& reach = client->reachability();
    const std::uint64_t returns = reach.Returns();
    const auto interval = inf->opts_.probe_interval;
    const auto until = Clock::now() + d;
    Reachability::Waiting waiting(reach, [w = waker] { w->Poke(); });
    while (!stopping && Clock::now() < until) {
      if (reach.Returns() != returns) break;
      if (waiting.ClaimProbe(Clock::now(), interval)) {
        reach.ProbeDone(co_await Probe());
        continue;
      }
      co_await waker->event.Wait(std::min<Clock::time_point>(until, waiting.NextLook(Clock::now(), interval)));
    }
    co_return !stopping;
  }

  // Lists, then watches from the list's version for as long as it can. A watch that ends after it
  // ran normally (the server's time-out, a proxy or load balancer cutting it, a lost connection) is
  // started again at once from where it stopped; what fails waits out a back-off that grows over
  // consecutive failures and starts over once a list succeeds or a watch runs normally. A version
  // the server no longer has (410) or has not reached calls for a list, after a jittered pause that
  // grows likewise while the server keeps answering so, so that such a server does not get one
  // full list after another.
  static asio::awaitable<void> Main(std::shared_ptr<InformerLoop> self) {
    Informer* inf = self->inf;
    Streak failures(inf->opts_.backoff_initial, inf->opts_.backoff_max);
    // Lists forced by the server with no normal watch between them.
    Streak relists(inf->opts_.relist_pause, inf->opts_.backoff_max);
    while (!self->stopping) {
      auto rv = co_await self->ListAndReplace();
      if (self->stopping) co_return;
      if (!rv) {
        inf->ReportError(rv.error());
        if (!co_await self->BackOff(rv.error(), failures.Next())) co_return;
        continue;
      }
      failures.Reset();
      std::string cur = *rv;
      while (!self->stopping) {
        WatchEnd end = co_await self->WatchOnce(cur);
        if (self->stopping) co_return;
        if (end.overdue) {
          // Held silent past its time: said, and listed again at once. Resuming from `cur` is not
          // enough: what held this watch (a proxy, a stuck load balancer) may hold the next one too,
          // and then only a list brings the changes made meanwhile.
          inf->ReportError(end.status.error());
          failures.Reset();
          relists.Reset();
          break;
        }
        if (end.healthy) {
          failures.Reset();
          relists.Reset();
          // Ended as watches end: resume from where it stopped.
          if (end.status || end.lost) continue;
        }
        const base::Error err =
            end.status ? base::Error(fmt::format("very short watch: {}: Unexpected watch close - watch lasted less "
                                                 "than a second and no items received",
                                                 inf->resource_.CollectionPath()))
                             .WithTag(std::string(kWatchCutTag))
                       : end.status.error();
        inf->ReportError(err);
        if (IsGone(err) || IsResourceVersionTooLarge(err)) {
          if (!co_await self->Sleep(*self->waker, kNever, Jittered(relists.Next()))) co_return;
          break;
        }
        if (!co_await self->BackOff(err, failures.Next())) co_return;
        // A watch the server refuses while it may let the list through (a role that may list but
        // not watch): each try lists again, as the reference client's reflector does, so that the
        // cache follows the server at the back-off's pace rather than staying as first listed.
        if (RefusedWatch(err)) break;
      }
    }
  }
};

void Informer::Run(std::stop_token stop) {
  Start(stop);
  std::shared_ptr<InformerLoop> loop;
  {
    std::lock_guard lock(run_mu_);
    loop = loop_;
  }
  if (loop) {
    std::unique_lock lock(loop->done_mu);
    // The loop's own end (Stop from elsewhere) also ends the wait.
    while (!loop->done && !stop.stop_requested()) {
      loop->done_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  Stop();
}

void Informer::Start() {
  std::lock_guard lock(run_mu_);
  if (started_) return;
  started_ = true;
  loop_ = std::make_shared<InformerLoop>(this, resource_.client_);
  std::string label = "informer " + resource_.CollectionPath();
  auto loop = loop_;
  asio::co_spawn(loop->strand(), InformerLoop::Main(loop), [loop, label](std::exception_ptr e) {
    if (e) base::Recover(label, [&] { std::rethrow_exception(e); });
    loop->Ended(true);
  });
}

void Informer::Start(std::stop_token stop) {
  Start();
  std::lock_guard lock(run_mu_);
  if (stop_cb_ || !loop_) return;
  std::weak_ptr<InformerLoop> weak = loop_;
  stop_cb_.emplace(std::move(stop), std::function<void()>([weak] {
                     if (auto loop = weak.lock()) loop->RequestStop();
                   }));
}

void Informer::Stop() {
  std::shared_ptr<InformerLoop> loop;
  {
    std::lock_guard lock(run_mu_);
    started_ = true;  // no start after a stop
    loop = loop_;
  }
  if (!loop) return;
  loop->RequestStop();
  if (loop->strand().running_in_this_thread()) return;  // from a handler: the loop ends after it
  loop->WaitDone();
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

void InformerFactory::Start() { Start(std::stop_token()); }

void InformerFactory::Start(std::stop_token stop) {
  std::vector<std::shared_ptr<Informer>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : informers_) all.push_back(v);
  }
  for (auto& i : all) {
    if (stop.stop_possible()) {
      i->Start(stop);
    } else {
      i->Start();
    }
  }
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
