// A seeded model of the hub on its manual clock, whose clients act inside the hub's work. Sessions
// that read (pausing for less than stall_after, now and then in the middle of an envelope), sessions
// that stall and come back, and sessions that never read open and close, add, remove and name again
// their topics ("alerts" among them) over lists larger than the lists' budget, while the cluster
// changes at every flush. Client actions land at the points where the hub holds none of its locks
// between two steps of its work (HubOptions::step): within a flush, a list's broadcast and a snapshot
// worker. Throughout, the lists keep to their budget, or only a stream that reads holds them beyond
// it. Once the changes stop, every session that reads holds tables equal to the cluster within a
// bounded number of flushes (no row the cluster no longer holds), and gets deltas only from then on;
// refreshes keep their pace; when every session has closed, nothing is kept.
//
// A run is a function of its seed: each client's stream runs on a thread of its own, frozen while
// the hub flushes (what the hub wakes it for runs after, in order), and takes bytes, a piece at a
// time, only when the model grants them; the hub computes snapshots on one thread. Each seed is one
// run; TORVANE_HUB_MODEL_SEEDS sets how many run (default 24), TORVANE_HUB_MODEL_TRACE prints the
// hub's state at each step. Races that a fault once hid in stay below as scripted cases.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lib/connect/codec.h"
#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"

namespace torvane::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PodRow;
using testing::SpellingOf;
using testing::StatusOf;
using testing::Table;

constexpr std::size_t kBudget = 512u << 10;  // the lists' budget: about half the list of all pods
constexpr std::size_t kPiece = 16u << 10;    // what a stream takes at a time
constexpr auto kStep = 300ms;                // the clock's move at each flush
constexpr int kStallSteps = 10;              // stall_after (3 s) in steps
constexpr const char* kWidgets = "example.com/v1/widgets";
constexpr const char* kScraped = "scrape|small/pod-0";

// Pod namespaces and their sizes: the list of all pods holds all three.
const std::map<std::string, int>& Namespaces() {
  static const std::map<std::string, int> ns = {{"big", 700}, {"mid", 260}, {"small", 3}};
  return ns;
}

// What a topic of the model is, to the model.
struct Spec {
  std::string topic;
  enum Type { kPods, kWidgets, kOverview, kOther } type = kOther;
  std::string ns;  // kPods
};

const std::vector<Spec>& Universe() {
  static const std::vector<Spec> topics = {
      {"dev|list|pods|", Spec::kPods, ""},
      {"dev|list|pods|big", Spec::kPods, "big"},
      {"dev|list|pods|mid", Spec::kPods, "mid"},
      {SpellingOf("dev|list|pods|mid", 5), Spec::kPods, "mid"},
      {"dev|list|pods|small", Spec::kPods, "small"},
      {fmt::format("dev|cr|{}|", kWidgets), Spec::kWidgets, ""},
      {"dev|overview", Spec::kOverview, ""},
      {"dev|triage", Spec::kOther, ""},
      {fmt::format("dev|{}", kScraped), Spec::kOther, ""},
      {"alerts", Spec::kOther, ""},
  };
  return topics;
}

const Spec* SpecOf(const std::string& topic) {
  for (const Spec& s : Universe()) {
    if (s.topic == topic) return &s;
  }
  return nullptr;
}

// A client's stream as the model drives it: every message is read as the transport reads it, a piece
// of kPiece bytes at a time (an assembled message through its cursor), and each piece waits for the
// model's grant. Used on its client's thread, but for Grant, Gone and Blocked.
class ModelStream final : public connect::MessageSink {
 public:
  explicit ModelStream(connect::Codec codec) : codec_(codec) {}
  connect::Codec PayloadCodec() const override { return codec_; }
  void OnProgress(std::function<void()> fn) override { progress_ = std::move(fn); }

  asio::awaitable<base::Status> Send(const google::protobuf::Message& message) override {
    auto bytes = connect::Marshal(message, codec_);
    if (!bytes) co_return base::Fail(bytes.error());
    co_return co_await take(std::move(*bytes));
  }
  asio::awaitable<base::Status> SendShared(const connect::SharedMessage& message) override {
    auto bytes = message.Payload(codec_, false);
    if (!bytes) co_return base::Fail(bytes.error());
    co_return co_await take(**bytes);
  }
  asio::awaitable<base::Status> SendAssembled(const connect::AssembledMessage& message) override {
    auto cursor = message.Open(codec_);
    if (!cursor) co_return base::Fail(cursor.error());
    if (progress_) progress_();  // its payload is ready to go
    std::string payload;
    for (std::size_t left = (*cursor)->Size(); left > 0;) {
      if (!co_await grant()) co_return base::Fail("client is gone");
      const std::size_t before = payload.size();
      (*cursor)->Next(payload, std::min(left, kPiece));
      if (payload.size() == before) co_return base::Fail("the message ended short of its length");
      left -= payload.size() - before;
      if (progress_) progress_();
    }
    co_return record(payload);
  }

  // Lets its client take `pieces` more pieces.
  void Grant(std::size_t pieces) {
    {
      std::lock_guard lock(mu_);
      allowance_ += pieces;
    }
    nudge_.TryPush(0);
  }
  // Takes back what is left of the grant: its client stops reading.
  void Stop() {
    std::lock_guard lock(mu_);
    allowance_ = 0;
  }
  // Its client has gone: every write fails from now on.
  void Gone() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
    }
    nudge_.TryPush(0);
  }
  // A write waits for a grant.
  bool Blocked() const {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  std::vector<v1::Envelope> From(std::size_t first) const {
    std::lock_guard lock(mu_);
    if (first >= got_.size()) return {};
    return {got_.begin() + static_cast<std::ptrdiff_t>(first), got_.end()};
  }

 private:
  asio::awaitable<base::Status> take(std::string bytes) {
    if (progress_) progress_();
    for (std::size_t at = 0; at < bytes.size() || at == 0; at += kPiece) {
      if (!co_await grant()) co_return base::Fail("client is gone");
      if (progress_) progress_();
      if (bytes.empty()) break;
    }
    co_return record(bytes);
  }
  // Waits for a piece of the grant; false once the client has gone.
  asio::awaitable<bool> grant() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (gone_) co_return false;
        if (allowance_ > 0) {
          --allowance_;
          blocked_ = false;
          co_return true;
        }
        blocked_ = true;
      }
      auto [ec] = co_await nudge_.AsyncWaitReady(asio::as_tuple(asio::use_awaitable));
      (void)nudge_.TryPop();
      if (ec) {
        std::lock_guard lock(mu_);
        blocked_ = false;
        co_return false;
      }
    }
  }
  base::Status record(const std::string& payload) {
    v1::Envelope e;
    if (auto st = connect::Unmarshal(payload, codec_, e); !st) return st;
    std::lock_guard lock(mu_);
    got_.push_back(std::move(e));
    return base::Ok();
  }

  const connect::Codec codec_;
  std::function<void()> progress_;
  base::BoundedQueue<char> nudge_{1};
  mutable std::mutex mu_;  // guards the fields below
  std::size_t allowance_ = 0;
  bool gone_ = false;
  bool blocked_ = false;
  std::vector<v1::Envelope> got_;
};

enum class Kind { kReader, kStaller, kNever };

// One client of the model: what it names, its connection on a thread of its own, and its tables as a
// user interface keeps them.
struct Client {
  std::string id;
  Kind kind = Kind::kReader;
  connect::Codec codec = connect::Codec::kProto;
  std::set<std::string> topics;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;
  std::optional<std::promise<void>> thaw;  // set while its thread is frozen
  // Its call: null while disconnected.
  std::shared_ptr<ModelStream> stream;
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::shared_ptr<std::promise<base::Status>> ended;
  std::shared_future<base::Status> result;
  v1::EventsRequest request;
  connect::CallContext ctx{nullptr, "/torvane.v1.TorvaneService/Events", connect::Protocol::kConnect, {},
                           std::nullopt};
  std::size_t seen = 0;                     // envelopes of `stream` applied
  std::map<std::string, Table> tables;      // list topics
  std::map<std::string, std::int64_t> blob; // the overview's last "n"
  int paused_until = -1;                    // the step from which its stream reads again
  int reconnect_at = -1;                    // disconnected: the step it comes back
  std::map<std::string, int> snapshots;     // list snapshots received, by topic

  bool Connected() const { return stream != nullptr; }
};

class HubModel : public testing::HubTest {
 protected:
  HubModel()
      : HubTest(HubOptions{.heartbeat = 1h,
                           .history_bytes = kBudget,
                           .snapshot_workers = 1,
                           .step = [this](std::string_view where) { OnStep(where); }}) {
    control_thread_ = std::thread([this] { control_.run(); });
    SetUpCluster();
  }
  ~HubModel() override {
    for (auto& c : clients_) {
      Thaw(*c);
      Disconnect(*c);
      c->work.reset();
      if (c->runner.joinable()) c->runner.join();
    }
    h.reset();
    control_work_.reset();
    control_thread_.join();
  }

  // A scripted action, called at every step of the hub's work on the flush's thread with the step's
  // name and the flush's number; replaces the seed's random actions there.
  using Script = std::function<void(std::string_view where, int step)>;

  void Run(unsigned seed) {
    rng_.seed(seed);
    random_steps_ = true;
    for (int i = 0; i < 2; ++i) OpenClient(Kind::kReader);
    OpenClient(Kind::kStaller);
    OpenClient(Kind::kNever);

    // Changes at every flush, with clients coming, going and changing their topics, also within it.
    constexpr int kChanging = 90;
    for (; step_ < kChanging; ++step_) {
      Act();
      Change();
      Step();
      if (HasFatalFailure() || failures_ > 3) return;
    }
    Settle();
  }

  // The clients' moves are the script's, at the steps of the hub's work, over `flushes` flushes of
  // changes (`change` at each, the model's own when empty); then as Run.
  void RunScript(int flushes, Script script, const std::function<void(int step)>& change = nullptr) {
    script_ = std::move(script);
    for (; step_ < flushes; ++step_) {
      if (change) {
        change(step_);
      } else {
        Change();
      }
      Step();
      if (HasFatalFailure() || failures_ > 3) return;
    }
    script_ = nullptr;
    Settle();
  }

  Client& OpenClient(Kind kind, std::set<std::string> topics = {}) {
    Client& c = *clients_.emplace_back(std::make_unique<Client>());
    c.id = fmt::format("s{}", next_id_++);
    c.kind = kind;
    c.codec = Chance(0.25) ? connect::Codec::kJson : connect::Codec::kProto;
    c.topics = topics.empty() ? RandomTopics() : std::move(topics);
    if (kind == Kind::kReader && !c.topics.contains("alerts") && Chance(0.5)) c.topics.insert("alerts");
    if (kind == Kind::kNever) c.paused_until = INT32_MAX;
    c.work.emplace(asio::make_work_guard(c.io));
    c.runner = std::thread([&c] { c.io.run(); });
    Connect(c);
    if (in_flush_) Freeze(c);  // opened inside a flush: it waits for the flush's end like the others
    return c;
  }

  Client& ClientNamed(const std::string& id) {
    for (auto& c : clients_) {
      if (c->id == id) return *c;
    }
    throw std::logic_error("no client " + id);
  }

  // UpdateTopics of the client's session, as its user interface sends it; false when the session
  // ended meanwhile. Runs on a thread of the model's: the client's own may be frozen.
  bool Update(Client& c, const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    v1::UpdateTopicsRequest req;
    req.set_session_id(c.id);
    for (const auto& t : add) req.add_add(t);
    for (const auto& t : remove) req.add_remove(t);
    connect::CallContext ctx(nullptr, "/torvane.v1.TorvaneService/UpdateTopics", connect::Protocol::kConnect, {},
                             std::nullopt);
    std::promise<bool> done;
    asio::co_spawn(control_, hub().UpdateTopics(ctx, req),
                   [&done](std::exception_ptr e, base::Result<v1::UpdateTopicsResponse> r) {
                     done.set_value(!e && r.has_value());
                   });
    const bool ok = done.get_future().get();
    if (!ok) return false;
    for (const std::string& t : remove) {
      c.topics.erase(t);
      c.tables.erase(t);
      c.blob.erase(t);
    }
    for (const std::string& t : add) c.topics.insert(t);
    return true;
  }

  // The client goes away (its connection breaks); it comes back `after` steps later.
  void Leave(Client& c, int after) {
    const bool frozen = c.thaw.has_value();
    Thaw(c);
    Disconnect(c);
    if (frozen) Freeze(c);
    c.reconnect_at = step_ + after;
  }

  const Client& At(std::size_t i) const { return *clients_.at(i); }

 private:
  void SetUpCluster() {
    kube::RowMap pods;
    for (const auto& [ns, n] : Namespaces()) {
      for (int i = 0; i < n; ++i) {
        kube::Row r = PodRow(ns, fmt::format("pod-{}", i));
        pods.emplace(r.ID, std::move(r));
      }
    }
    dev->SetRows("pods", std::move(pods));
    kube::RowMap widgets;
    for (int i = 0; i < 60; ++i) {
      kube::Row r = PodRow("w", fmt::format("widget-{}", i));
      widgets.emplace(r.ID, std::move(r));
    }
    dev->SetGenericRows(kWidgets, std::move(widgets));
    dev->SetBlob(kScraped, boost::json::object{{"scraped", true}, {"pad", std::string(96 << 10, 'x')}});
    SetOverview();
  }

  void SetOverview() { dev->SetBlob("overview", boost::json::object{{"n", overview_n_}}); }

  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::set<std::string> RandomTopics() {
    std::set<std::string> out;
    for (int n = Rand(1, 4); static_cast<int>(out.size()) < n;) {
      out.insert(Universe()[Rand(0, static_cast<int>(Universe().size()) - 1)].topic);
    }
    return out;
  }

  void Connect(Client& c) {
    c.stream = std::make_shared<ModelStream>(c.codec);
    c.cancel = std::make_shared<asio::cancellation_signal>();
    c.ended = std::make_shared<std::promise<base::Status>>();
    c.result = c.ended->get_future().share();
    c.seen = 0;
    c.tables.clear();
    c.blob.clear();
    c.reconnect_at = -1;
    c.request.Clear();
    c.request.set_session_id(c.id);
    for (const auto& t : c.topics) c.request.add_topics(t);
    std::promise<void> started;
    asio::post(c.io, [this, &c, &started] {
      asio::co_spawn(c.io, Call(c, c.stream),
                     asio::bind_cancellation_slot(c.cancel->slot(), [ended = c.ended](std::exception_ptr e, base::Status st) {
                       ended->set_value(e ? base::Status(base::Fail("the Events call threw")) : std::move(st));
                     }));
      started.set_value();
    });
    started.get_future().wait();
    Quiesce();
  }

  asio::awaitable<base::Status> Call(Client& c, std::shared_ptr<ModelStream> stream) {
    connect::ServerStream<v1::Envelope> typed(*stream);
    co_return co_await hub().Events(c.ctx, c.request, typed);
  }

  void Disconnect(Client& c) {
    if (!c.Connected()) return;
    auto stream = c.stream;
    auto cancel = c.cancel;
    asio::post(c.io, [stream, cancel, result = c.result] {
      stream->Gone();
      if (result.wait_for(0s) != std::future_status::ready) cancel->emit(asio::cancellation_type::terminal);
    });
    EXPECT_EQ(c.result.wait_for(60s), std::future_status::ready) << c.id << "'s call did not end";
    c.stream = nullptr;
  }

  void Freeze(Client& c) {
    if (c.thaw) return;
    c.thaw.emplace();
    std::promise<void> frozen;
    asio::post(c.io, [&frozen, done = c.thaw->get_future()]() mutable {
      frozen.set_value();
      done.wait();
    });
    frozen.get_future().wait();
  }
  void Thaw(Client& c) {
    if (!c.thaw) return;
    c.thaw->set_value();
    c.thaw.reset();
  }

  // ---- inside the hub's work

  void OnStep(std::string_view where) {
    if (std::this_thread::get_id() != main_thread_) {
      // A snapshot worker: the model acts there only while its own thread waits for the worker.
      if (!parked_.load() || !random_steps_) return;
      std::lock_guard lock(worker_mu_);
      if (Chance(0.1)) RandomTopicAction();
      return;
    }
    if (!in_flush_) return;
    if (script_) {
      script_(where, step_);
    } else if (random_steps_ && Chance(0.12)) {
      if (Chance(0.15)) {
        std::vector<Client*> connected;
        for (auto& c : clients_) {
          if (c->Connected()) connected.push_back(c.get());
        }
        if (!connected.empty()) Leave(*connected[Rand(0, static_cast<int>(connected.size()) - 1)], Rand(1, 6));
      } else {
        RandomTopicAction();
      }
    }
    // The snapshots an action started run now, while the flush waits: the same each run.
    ASSERT_TRUE(hub().WaitIdle(60s));
  }

  // A client adds a topic, removes one, or names one it holds again.
  void RandomTopicAction() {
    std::vector<Client*> connected;
    for (auto& c : clients_) {
      if (c->Connected()) connected.push_back(c.get());
    }
    if (connected.empty()) return;
    Client& c = *connected[Rand(0, static_cast<int>(connected.size()) - 1)];
    const int r = Rand(0, 2);
    if (r == 0 || c.topics.empty()) {
      Update(c, {Universe()[Rand(0, static_cast<int>(Universe().size()) - 1)].topic}, {});
      return;
    }
    auto it = c.topics.begin();
    std::advance(it, Rand(0, static_cast<int>(c.topics.size()) - 1));
    const std::string t = *it;
    if (r == 1) {
      Update(c, {}, {t});
    } else {
      Update(c, {t}, {});
    }
  }

  // ---- between flushes

  // The clients' moves of one step: come and go, change topics, pause.
  void Act() {
    if (clients_.size() < 7 && Chance(0.06)) {
      const int r = Rand(0, 3);
      OpenClient(r < 2 ? Kind::kReader : r == 2 ? Kind::kStaller : Kind::kNever);
    }
    if (Chance(0.02)) Leave(*clients_[Rand(0, static_cast<int>(clients_.size()) - 1)], Rand(1, 10));
    for (auto& c : clients_) {
      if (!c->Connected()) continue;
      std::vector<std::string> add, remove;
      if (Chance(0.08)) add.push_back(Universe()[Rand(0, static_cast<int>(Universe().size()) - 1)].topic);
      if (!c->topics.empty() && Chance(0.06)) {
        auto it = c->topics.begin();
        std::advance(it, Rand(0, static_cast<int>(c->topics.size()) - 1));
        remove.push_back(*it);
        if (Chance(0.3)) add.push_back(*it);  // removed and named again at once
      }
      if (!add.empty() || !remove.empty()) Update(*c, add, remove);
    }
    Quiesce();
    PauseReaders();
    for (auto& c : clients_) {
      if (c->kind == Kind::kStaller && c->paused_until < step_ && Chance(0.05)) c->paused_until = step_ + Rand(12, 40);
    }
    Reconnect();
  }

  // A reader pauses to decode for less than stall_after now and then.
  void PauseReaders() {
    for (auto& c : clients_) {
      if (c->kind == Kind::kReader && c->paused_until < step_ && Chance(0.2)) {
        c->paused_until = step_ + Rand(1, kStallSteps - 1);
      }
    }
  }

  void Reconnect() {
    for (auto& c : clients_) {
      if (!c->Connected() && c->reconnect_at >= 0 && c->reconnect_at <= step_) Connect(*c);
    }
  }

  // The cluster's changes of one step: pods change, are created and deleted.
  void Change() {
    ++version_;
    for (int n = Rand(1, 6); n > 0; --n) {
      auto it = Namespaces().begin();
      std::advance(it, Rand(0, static_cast<int>(Namespaces().size()) - 1));
      const auto& [ns, size] = *it;
      const std::string name = Chance(0.15) ? fmt::format("temp-{}", Rand(0, 9)) : fmt::format("pod-{}", Rand(0, size - 1));
      if (Chance(0.15)) {
        dev->DeleteRow("pods", ns + "/" + name);
      } else {
        dev->PutRow("pods", PodRow(ns, name, fmt::format("v{}", version_)));
      }
    }
    if (Chance(0.05)) {  // a change of every row (a metrics cycle), beyond the budget
      kube::RowMap rows = *dev->RowsCopy("pods", "");
      for (auto& [id, row] : rows) row.Cells["cpu"].T = fmt::format("{}m", version_);
      dev->SetRows("pods", std::move(rows));
    }
    hub().MarkKindDirty("dev", "pods");
    kube::RowMap widgets = kube::CopyRows(*dev->GenericRows(kWidgets, ""));
    kube::Row w = PodRow("w", fmt::format("widget-{}", Rand(0, 59)), fmt::format("v{}", version_));
    widgets[w.ID] = std::move(w);
    dev->SetGenericRows(kWidgets, std::move(widgets));
    hub().MarkGVRDirty("dev", kWidgets);
    ++overview_n_;
    SetOverview();
    if (Chance(0.3)) {
      TriageBoard board;
      board.crit = version_;
      dev->SetTriage(board);
    }
  }

  // One flush on the clock with the streams frozen; the bound checked; what the clients that read
  // now take given to them; what they received applied.
  void Step() {
    for (auto& c : clients_) Freeze(*c);
    if (std::getenv("TORVANE_HUB_MODEL_TRACE") != nullptr) fmt::print(stderr, "before {}\n{}", step_, AuditText());
    clock.Advance(kStep);
    in_flush_ = true;
    Flush();
    in_flush_ = false;
    Park();
    CheckBound();
    for (auto& c : clients_) Thaw(*c);
    Quiesce();
    if (std::getenv("TORVANE_HUB_MODEL_TRACE") != nullptr) fmt::print(stderr, "step {}\n{}", step_, AuditText());
    Deliver();
    for (auto& c : clients_) Receive(*c);
  }

  // Waits for the snapshot worker, letting the model act inside its steps meanwhile.
  void Park() {
    parked_ = true;
    const bool idle = hub().WaitIdle(60s);
    parked_ = false;
    ASSERT_TRUE(idle);
  }

  bool Reads(const Client& c) const { return c.Connected() && c.paused_until <= step_; }

  // Waits until the hub's threads are idle and every stream has settled: it waits for a grant, or
  // has nothing to write; or its call has ended. Checked on each stream's own thread, where its
  // writes and its session's state change together.
  void Quiesce() {
    Park();
    for (auto& c : clients_) {
      if (!c->Connected() || c->thaw) continue;
      bool settled = false;
      for (auto end = std::chrono::steady_clock::now() + 60s; !settled && std::chrono::steady_clock::now() < end;) {
        std::promise<bool> idle;
        asio::post(c->io, [&] { idle.set_value(SettledOnItsThread(*c)); });
        settled = idle.get_future().get();
      }
      ASSERT_TRUE(settled) << c->id << "'s stream did not settle";
    }
  }

  bool SettledOnItsThread(const Client& c) {
    if (c.result.wait_for(0s) == std::future_status::ready || c.stream->Blocked()) return true;
    for (const Hub::Audit::Session& s : hub().Inspect().sessions) {
      if (s.id == c.id) return !s.writing && s.ready.empty() && s.alerts == 0;
    }
    return true;  // detached
  }

  // The streams of the clients that read now take what they have; a few of them stop in the middle of
  // an envelope (a piece or three of it).
  void Deliver() {
    for (auto& c : clients_) {
      if (!Reads(*c)) continue;
      if (c->kind == Kind::kReader && random_steps_ && Chance(0.1)) {
        c->stream->Grant(static_cast<std::size_t>(Rand(1, 3)));
      } else {
        c->stream->Grant(SIZE_MAX / 2);
      }
    }
    Quiesce();
    for (auto& c : clients_) {
      if (c->Connected()) c->stream->Stop();
    }
  }

  void Receive(Client& c) {
    if (!c.Connected()) return;
    for (const v1::Envelope& e : c.stream->From(c.seen)) {
      ++c.seen;
      if (!c.topics.contains(e.topic())) continue;  // removed while it was on its way
      const Spec* spec = SpecOf(e.topic());
      if (spec == nullptr) continue;
      if (spec->type == Spec::kPods || spec->type == Spec::kWidgets) {
        c.tables[e.topic()].Apply(e);
        if (e.has_list_snapshot()) ++c.snapshots[e.topic()];
      } else if (spec->type == Spec::kOverview && e.has_blob()) {
        c.blob[e.topic()] = static_cast<std::int64_t>(e.blob().fields().at("n").number_value());
      }
    }
    // A session the hub ended (it stopped reading while what it wrote held the budget) reconnects.
    if (c.result.wait_for(0s) == std::future_status::ready) {
      const base::Status st = c.result.get();
      c.stream = nullptr;
      c.reconnect_at = step_ + Rand(1, 10);
      if (st) ADD_FAILURE() << c.id << "'s call ended without an error";
    }
  }

  // Right after a flush: the lists keep to their budget, unless what keeps one beyond it is a stream
  // that reads.
  void CheckBound() {
    const Hub::Audit a = hub().Inspect();
    if (a.kept <= kBudget) return;
    std::string bad;
    for (const Hub::Audit::List& l : a.lists) {
      if (l.kept > 0 && !l.anchored_by_reader && l.changes > 0) {
        bad += fmt::format("{} keeps {} bytes in {} changes; ", l.key, l.kept, l.changes);
      }
    }
    if (!bad.empty()) {
      ++failures_;
      ADD_FAILURE() << "step " << step_ << ": the lists keep " << a.kept << " bytes, beyond the budget: " << bad << "\n"
                    << AuditText();
    }
  }

  // The quiet end of a run: stallers come back; readers still pause for a while, then read on; every
  // reader converges, then gets deltas only; refreshes keep their pace; nothing is kept once all
  // have gone.
  void Settle() {
    // The changes, and the clients' actions inside the hub's work, stop.
    const bool random = random_steps_;
    random_steps_ = false;
    for (auto& c : clients_) {
      if (c->kind == Kind::kStaller) c->paused_until = step_;
    }
    constexpr int kQuiet = 80;  // the bound on flushes to converge
    std::optional<int> converged;
    for (int i = 0; i < kQuiet && !converged; ++i, ++step_) {
      if (i < kQuiet / 2 && random) PauseReaders();
      if (i == kQuiet / 2) {
        for (auto& c : clients_) {
          if (c->kind != Kind::kNever) c->paused_until = step_;
        }
      }
      Reconnect();
      Step();
      if (HasFatalFailure() || failures_ > 3) return;
      if (i >= kQuiet / 2 && Converged(/*report=*/false)) converged = i;
    }
    ASSERT_TRUE(converged) << "within " << kQuiet << " flushes of the last change, a session that reads still holds "
                           << "a stale or missing list:\n"
                           << (Converged(/*report=*/true), report_);

    // One more change goes out as deltas to every session that reads.
    std::map<std::string, std::map<std::string, int>> before;
    for (const auto& c : clients_) before[c->id] = c->snapshots;
    Change();
    Step();
    ++step_;
    EXPECT_TRUE(Converged(/*report=*/true)) << report_;
    for (const auto& c : clients_) {
      if (c->kind == Kind::kNever || !c->Connected()) continue;
      EXPECT_EQ(c->snapshots, before[c->id]) << c->id << " got a list whole again where a delta would do";
    }

    // Nothing changes: the refresh behind the scrape keeps its pace.
    const int refreshes = dev->RefreshCalls("scrape");
    constexpr int kIdle = 40;  // 12 s
    for (int i = 0; i < kIdle; ++i, ++step_) Step();
    EXPECT_LE(dev->RefreshCalls("scrape") - refreshes, kIdle * kStep / HubOptions{}.series_every + 1)
        << "the scrape was refreshed faster than its pace";

    // Nothing is kept once every session has closed.
    for (auto& c : clients_) Disconnect(*c);
    ASSERT_TRUE(hub().WaitIdle(60s));
    Flush();
    const Hub::Memory held = hub().Held();
    EXPECT_EQ(held.kept, 0u);
    EXPECT_EQ(held.changes, 0u);
    EXPECT_TRUE(hub().Inspect().lists.empty());
  }

  // Whether every session that reads holds tables equal to the cluster for each list it names (no row
  // more, none less, none stale), and the last overview; what differs goes to report_ when `report`.
  bool Converged(bool report) {
    report_.clear();
    bool all = true;
    for (const auto& c : clients_) {
      if (c->kind == Kind::kNever || !c->Connected()) {
        if (c->kind != Kind::kNever) {
          all = false;
          if (report) report_ += fmt::format("{} is not connected\n", c->id);
        }
        continue;
      }
      for (const std::string& t : c->topics) {
        const Spec* spec = SpecOf(t);
        std::optional<std::map<std::string, std::string>> want;
        if (spec->type == Spec::kPods) want = StatusOf(*dev->RowsCopy("pods", spec->ns));
        if (spec->type == Spec::kWidgets) want = StatusOf(kube::CopyRows(*dev->GenericRows(kWidgets, "")));
        if (want) {
          auto table = c->tables.find(t);
          const bool same = table != c->tables.end() && table->second.Status() == *want;
          if (!same && report) {
            std::size_t gone = 0;
            if (table != c->tables.end()) {
              for (const auto& [id, row] : table->second.rows) gone += want->contains(id) ? 0 : 1;
            }
            report_ += fmt::format("{} {}: {} rows ({} the cluster no longer holds), want {}\n", c->id, t,
                                   table == c->tables.end() ? -1 : static_cast<int>(table->second.rows.size()), gone,
                                   want->size());
          }
          all = all && same;
        } else if (spec->type == Spec::kOverview) {
          auto got = c->blob.find(t);
          const bool same = got != c->blob.end() && got->second == overview_n_;
          if (!same && report) report_ += fmt::format("{} {}: stale\n", c->id, t);
          all = all && same;
        }
      }
    }
    if (report) report_ += AuditText();
    return all;
  }

  std::string AuditText() {
    std::string out;
    const Hub::Audit a = hub().Inspect();
    for (const Hub::Audit::Session& s : a.sessions) {
      out += fmt::format("  {} reads={} writing={} ready=[{}] whole=[{}] alerts={}/{}{}\n", s.id, s.reads, s.writing,
                         fmt::join(s.ready, " "), fmt::join(s.whole, " "), s.alerts, s.held_alerts,
                         s.ended ? " ended" : "");
    }
    for (const Hub::Audit::List& l : a.lists) {
      out += fmt::format("  list {} v{} rows={} changes={} kept={}{}\n", l.key, l.version, l.rows, l.changes, l.kept,
                         l.anchored_by_reader ? " (a reader holds it)" : "");
    }
    out += fmt::format("  kept {} of {}\n", a.kept, kBudget);
    return out;
  }

 protected:
  std::mt19937 rng_;
  int step_ = 0;

 private:
  int next_id_ = 0;
  int version_ = 0;
  int failures_ = 0;
  std::int64_t overview_n_ = 0;
  bool random_steps_ = false;
  Script script_;
  bool in_flush_ = false;
  std::atomic<bool> parked_{false};
  std::mutex worker_mu_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  std::deque<std::unique_ptr<Client>> clients_;  // never shrinks: a client that left may come back
  asio::io_context control_;  // UpdateTopics calls of the model
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> control_work_{
      asio::make_work_guard(control_)};
  std::thread control_thread_;
  std::string report_;
};

// Races that a hub once had inside a flush, scripted at the step where they struck.

// A client removes a list while the flush stores and offers that list's change: what the session held
// of it goes with it, it holds back no one, and another session's list of all pods comes at once.
TEST_F(HubModel, AListRemovedWhileItsChangeGoesOutHoldsBackNoOne) {
  Client& a = OpenClient(Kind::kReader, {"dev|list|pods|big", "alerts"});
  Client* other = nullptr;
  RunScript(6, [&](std::string_view where, int step) {
    if (step == 2 && !other && where == "list version made") {
      ASSERT_TRUE(Update(a, {}, {"dev|list|pods|big"}));
      // Another window opens the list of all pods right there.
      other = &OpenClient(Kind::kReader, {"dev|list|pods|"});
    }
  });
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->snapshots["dev|list|pods|"], 1) << "the other window's list came whole once, then deltas";
}

// A client names a list it holds again while the flush stores a change of it in which a pod is
// created, then deleted at the next: its table ends as the cluster's, without that pod.
TEST_F(HubModel, AListNamedAgainWhileItsChangeGoesOutGetsItWholeAndCurrent) {
  Client& a = OpenClient(Kind::kReader, {"dev|list|pods|small", "dev|list|pods|"});
  bool named = false;
  RunScript(
      6,
      [&](std::string_view where, int step) {
        if (step == 2 && !named && where == "list version made") {
          named = true;
          ASSERT_TRUE(Update(a, {"dev|list|pods|small"}, {}));
        }
      },
      [&](int step) {
        if (step == 2) dev->PutRow("pods", PodRow("small", "temp-x"));
        if (step == 3) dev->DeleteRow("pods", "small/temp-x");
        if (step != 2 && step != 3) dev->PutRow("pods", PodRow("small", "pod-0", fmt::format("s{}", step)));
        hub().MarkKindDirty("dev", "pods");
      });
  EXPECT_TRUE(named);
}

class HubModelSeeds : public HubModel, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HubModelSeeds, ReadersConvergeWithinTheBudget) { Run(GetParam()); }

std::vector<unsigned> Seeds() {
  int n = 24;
  if (const char* env = std::getenv("TORVANE_HUB_MODEL_SEEDS")) n = std::max(1, std::atoi(env));
  std::vector<unsigned> out;
  for (int i = 1; i <= n; ++i) out.push_back(static_cast<unsigned>(i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(Random, HubModelSeeds, ::testing::ValuesIn(Seeds()));

}  // namespace
}  // namespace torvane::rpc
