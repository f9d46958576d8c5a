// A seeded model of the hub on its manual clock, in which everything runs at the model's choice, so
// that a seed replays. Sessions that read (pausing for less than stall_after, now and then in the
// middle of an envelope), sessions that stall and come back, and sessions that never read open and
// close, add, remove and name again their topics ("alerts" among them) over lists larger than the
// lists' budget, while the cluster changes at every flush. Sessions hand a list between its spellings
// right after its change was marked; thread starts are refused for a while now and then (the flush
// then makes the snapshots); in half the seeds every list after its first broadcast goes out on a
// thread of its own beside the flush; the context is connected anew now and then, at any step of the
// flush or of a hub's thread: a new cluster object, its journal numbered anew, that shows nothing
// until it has listed its kinds a few flushes later. Its pods' first listing may fail meanwhile, or
// be refused (403, 404): one to three answers, then it lists; or in a row that lasts (three in a
// row, or two 5 s apart), and the pods count as listed and show none, with the refusal, until it
// ends (maybe never); or outlast the bound, held by the server or slow with its pages coming (still
// listing, never overdue; also after a failure that passed), while the views keep what they showed,
// a held listing no longer than the hold (30 s of the clock since the object began listing), after
// which they follow the object without the pods, and may go back once. Once listed, the pods' watch
// or the widgets' is refused or fails now and then for a stretch of flushes: their lists keep their
// rows and say why until it runs again. The API server goes silent now and then (in the quiet end
// maybe for good): every list and view says so until it answers again. Reads of the lists fail
// for a few flushes now and then; the custom resource type goes (its definition deleted) and comes
// back; the server's secrets, which the triage board and the overview read but no list shows, fail
// or never answer for stretches of flushes, or for good: a cluster object that starts meanwhile
// holds those views back until its listing passes the bound (10 s of the clock), then shows them
// with the error naming secrets, computed without secrets when what they showed lacked them too or
// once the hold is over. In half the seeds the resource types are watched in scope "lazy":
// the widgets rest for stretches of flushes, every session closes their list now and then, and the
// idle reaper, on the model's clock, condemns a watch unused for a while (everything of the cluster
// is read again), stops it after a grace unless it was used meanwhile, and a read of a stopped watch
// starts it again, listing for a few flushes.
// Client actions land at the points where the hub holds none of its locks (HubOptions::step): within
// a flush and between the steps of the hub's threads, which run beside the flush. The model keeps the
// cluster's objects itself (what a cluster object shows once listed); its clients show their topics
// by the wire rule (testing::ClientView: an error stands until a later payload of the topic).
// Throughout, the lists keep to their budget, and what the model sees its streams hold of rows their
// lists no longer show is within what the hub counts for them, which is not more than twice that; no
// list's version lacks an object that the cluster has held since before the list could last be read
// (no change deletes rows the cluster still holds, nor a refusal that passes); no triage board or
// overview goes back, and a reader shows both within a few flushes whenever the kinds they read are
// in (listed, or past the bound: what the topic held, or a view computed without them). Once the changes stop, every session that reads shows tables, a
// journal, a triage board and an overview equal to the cluster's within a bounded number of flushes
// (no row the cluster no longer holds, none older than it; an empty list of a type that went), each
// with the error the cluster stands with and no other (a type that went says so; a view past the
// bound names the kind), and gets deltas only from then on; so does a session opened then; refreshes
// keep their pace; when every session has closed, nothing is kept.
//
// A run is a function of its seed. The clients' Events and UpdateTopics calls run on one io_context
// that only the model's thread polls; a stream takes bytes, a piece at a time, only when the model
// grants them. Every thread the hub starts (snapshot workers, refreshes) is held at each of its steps
// until the model lets it go on to the next, one thread at a time: the model runs them inside a
// flush's steps, between its own actions, and after the flush. Each seed is one run;
// TORVANE_HUB_MODEL_SEEDS sets how many run (default 24), TORVANE_HUB_MODEL_TRACE prints a run's
// trace. Races that a fault once hid in stay below as scripted cases.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lib/base/clock.h"
#include "lib/base/goformat.h"
#include "lib/connect/codec.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/cluster.h"
#include "src/kube/rows.h"
#include "src/rpc/convert.h"
#include "src/rpc/hub.h"
#include "src/rpc/list_wire.h"
#include "src/rpc/topic.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::JournalEntry;
using testing::PodRow;
using testing::SpellingOf;
using testing::StatusOf;

constexpr std::size_t kBudget = 512u << 10;  // the lists' budget: about half the list of all pods
constexpr std::size_t kPiece = 16u << 10;    // what a stream takes at a time
constexpr auto kStep = 300ms;                // the clock's move at each flush
constexpr auto kStallAfter = 3s;
constexpr int kStallSteps = kStallAfter / kStep;  // stall_after in steps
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
  enum Type { kPods, kWidgets, kOverview, kTriage, kJournal, kOther } type = kOther;
  std::string ns;  // kPods
};

const std::vector<Spec>& Universe() {
  static const std::vector<Spec> topics = {
      {"dev|list|pods|", Spec::kPods, ""},
      {"dev|cr|v1%2Fpods|", Spec::kPods, ""},
      {"dev|list|pods|big", Spec::kPods, "big"},
      {"dev|list|pods|mid", Spec::kPods, "mid"},
      {SpellingOf("dev|list|pods|mid", 5), Spec::kPods, "mid"},
      {"dev|list|pods|small", Spec::kPods, "small"},
      {fmt::format("dev|cr|{}|", kWidgets), Spec::kWidgets, ""},
      {"dev|overview", Spec::kOverview, ""},
      {"dev|triage", Spec::kTriage, ""},
      {"dev|timeline", Spec::kJournal, ""},
      {fmt::format("dev|{}", kScraped), Spec::kOther, ""},
      {"alerts", Spec::kOther, ""},
  };
  return topics;
}

// The overview's "n", which the model counts up at each change.
std::int64_t OverviewN(const google::protobuf::Struct& blob) {
  auto n = blob.fields().find("n");
  return n == blob.fields().end() ? -1 : static_cast<std::int64_t>(n->second.number_value());
}

const Spec* SpecOf(const std::string& topic) {
  for (const Spec& s : Universe()) {
    if (s.topic == topic) return &s;
  }
  return nullptr;
}

// ---- the hub's threads, held at their steps

// The name a hub thread got at its first step: its label and the count of threads of that label.
thread_local std::string held_name;

// Holds every thread the hub starts at each of its steps until the model lets it go on, one at a time.
// Threads that start together are alike until they first go on, so naming them in the order in which
// they reach their first step names them the same in every run. A thread reports each step it
// reaches and its end, so the model sleeps while it waits for them: the cores are the hub's.
class HeldThreads {
 public:
  // On a thread of the hub, at a step: waits there until Go names the thread. At its end, only
  // reports it.
  void Hold(std::string_view where) {
    std::unique_lock lock(mu_);
    if (where == Hub::kThreadEnded) {
      cv_.notify_all();
      return;
    }
    if (held_name.empty()) held_name = fmt::format("{}#{}", where, ++started_[std::string(where)]);
    const std::string name = held_name;
    held_[name] = std::string(where);
    cv_.notify_all();
    cv_.wait(lock, [&] { return go_.contains(name); });
    go_.erase(name);
    held_.erase(name);
  }
  // The held threads by name (those told to go on left out), with the step each is at.
  std::map<std::string, std::string> Held() const {
    std::lock_guard lock(mu_);
    return heldLocked();
  }
  // Lets the thread go on to its next step or its end, then waits until every thread is held again.
  bool Go(const std::string& name, const Hub& hub) {
    {
      std::lock_guard lock(mu_);
      go_.insert(name);
    }
    cv_.notify_all();
    return Quiet(hub);
  }
  // Waits until every thread the hub runs is held at a step; false after a minute. A thread reports
  // reaching a step or its end; one that could not be started was counted out on the thread that
  // asked for it, which is held or the model's own; the timed wake-up is only a safeguard.
  bool Quiet(const Hub& hub) const {
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::unique_lock lock(mu_);
    for (;;) {
      if (heldLocked().size() == hub.Tasks()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      cv_.wait_for(lock, 20ms);
    }
  }

 private:
  std::map<std::string, std::string> heldLocked() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, where] : held_) {
      if (!go_.contains(name)) out.emplace(name, where);
    }
    return out;
  }

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> held_;  // name -> step
  std::set<std::string> go_;                 // held threads told to go on
  std::map<std::string, int> started_;       // threads named, by label
};

// ---- clients

// A client's stream as the model drives it: every message is read as the transport reads it, a piece
// of kPiece bytes at a time (an assembled message through its cursor), and each piece waits for the
// model's grant. Used on the model's thread only.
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
    writing_ = dynamic_cast<const ListEnvelope*>(&message);
    struct Done {
      const ListEnvelope*& writing;
      ~Done() { writing = nullptr; }
    } done{writing_};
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
    allowance_ += pieces;
    nudge_.TryPush(0);
  }
  // Takes back what is left of the grant: its client stops reading.
  void Stop() { allowance_ = 0; }
  // Its client has gone: every write fails from now on.
  void Gone() {
    gone_ = true;
    nudge_.TryPush(0);
  }
  // The list envelope it is writing; null when none.
  const ListEnvelope* Writing() const { return writing_; }
  // What its client received since the last Take.
  std::vector<v1::Envelope> Take() { return std::exchange(got_, {}); }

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
      if (gone_) co_return false;
      if (allowance_ > 0) {
        --allowance_;
        co_return true;
      }
      auto [ec] = co_await nudge_.AsyncWaitReady(asio::as_tuple(asio::use_awaitable));
      (void)nudge_.TryPop();
      if (ec) co_return false;
    }
  }
  base::Status record(const std::string& payload) {
    v1::Envelope e;
    if (auto st = connect::Unmarshal(payload, codec_, e); !st) return st;
    got_.push_back(std::move(e));
    return base::Ok();
  }

  const connect::Codec codec_;
  std::function<void()> progress_;
  base::BoundedQueue<char> nudge_{1};
  std::size_t allowance_ = 0;
  bool gone_ = false;
  const ListEnvelope* writing_ = nullptr;
  std::vector<v1::Envelope> got_;
};

enum class Kind { kReader, kStaller, kNever };

// One client of the model: what it names, its call, and what it shows of its topics by the wire rule.
struct Client {
  std::string id;
  Kind kind = Kind::kReader;
  connect::Codec codec = connect::Codec::kProto;
  std::set<std::string> topics;
  // Its call: null while disconnected.
  std::shared_ptr<ModelStream> stream;
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::shared_ptr<std::optional<base::Status>> result;  // set when the call ends
  v1::EventsRequest request;
  connect::CallContext ctx{nullptr, "/torvane.v1.TorvaneService/Events", connect::Protocol::kConnect, {},
                           std::nullopt};
  testing::ClientView view;                 // what it shows, by topic
  int paused_until = -1;                    // the step from which its stream reads again
  int reconnect_at = -1;                    // disconnected: the step it comes back
  bool read_all = false;                    // its stream took all it had at the step's delivery
  std::map<std::string, int> snapshots;     // list snapshots received, by topic
  // The triage board and the overview: the steps its stream took all it had while it named the
  // topic and the kinds the view reads were in (since it named it, or they were last out).
  std::map<std::string, int> reads_in;
  // The views that may go back once: the hold of what they showed of the cluster object before
  // ended, and they show the object's own (without the kinds it has not listed).
  std::set<std::string> may_go_back;

  bool Connected() const { return stream != nullptr; }
};

// ---- the model

class World {
 public:
  // A scripted action at a step of the flush (on the model's thread), with the flush's number.
  using Script = std::function<void(std::string_view where, int step)>;

  explicit World(unsigned seed) : seed_(seed) {
    rng_.seed(seed);
    // In even seeds, a list's broadcasts after its first go out on a thread of their own.
    hub_ = NewHub(HubOptions{.clock = &clock_,
                             .heartbeat = 1h,
                             .slow_list = seed % 2 == 0 ? std::chrono::nanoseconds(1) : std::chrono::nanoseconds(1h),
                             .history_bytes = kBudget,
                             .stall_after = kStallAfter,
                             .snapshot_workers = 3,
                             .step = [this](std::string_view where) { OnStep(where); }});
    hub_->SetRegistry(src_);
    dev = src_->Cluster("dev");
    SetUpCluster();
  }
  ~World() {
    threadfail::AllowThreadStarts();
    random_ = false;
    script_ = nullptr;
    for (auto& c : clients_) Disconnect(*c);
    // The threads still held run to their ends.
    do {
      Quiet();
    } while (RunOne());
    work_.reset();
    io_.run();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Hub& hub() { return *hub_; }
  const std::vector<std::string>& Trace() const { return trace_; }

  void RunRandom() {
    const std::uint64_t forms_at_open = FormsMadeAtOpen();
    struct Forms {
      std::uint64_t before;
      ~Forms() { EXPECT_EQ(FormsMadeAtOpen() - before, 0u) << "a stream encoded rows itself"; }
    } forms{forms_at_open};
    random_ = true;
    // In half the seeds the resource types are watched in scope "lazy", with the idle reaper on the
    // model's clock (its times in flushes, shorter than the cluster's); in some, the server's secrets
    // are broken from the start.
    if (seed_ / 2 % 2 == 1) {
      lazy_ = true;
      lazy_times_ = {.idle = 12 * kStep, .grace = 6 * kStep, .listing = Rand(1, 3) * kStep};
      dev->WatchLazily(lazy_times_);
    }
    if (Chance(0.35)) {
      BreakSecrets();
      ListSecrets();
    }
    for (int i = 0; i < 2; ++i) OpenClient(Kind::kReader);
    OpenClient(Kind::kStaller);
    OpenClient(Kind::kNever);
    // Changes at every flush, with clients coming, going and changing their topics, also within it.
    constexpr int kChanging = 90;
    for (; step_ < kChanging; ++step_) {
      Act();
      Change();
      if (Chance(0.1)) Swap();  // the change is marked: a list changes hands between its spellings
      Step();
      if (Failed()) return;
    }
    Settle();
  }

  // The clients' moves are the script's: `act` before each flush's changes, `inside` at the steps of
  // the flush, over `flushes` flushes of changes (`change` at each, the model's own when empty); then
  // as RunRandom.
  void RunScript(int flushes, Script inside, const std::function<void(int step)>& change = nullptr,
                 const std::function<void(int step)>& act = nullptr) {
    script_ = std::move(inside);
    for (; step_ < flushes; ++step_) {
      if (act) act(step_);
      if (change) {
        change(step_);
      } else {
        Change();
      }
      Step();
      if (Failed()) return;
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
    Note("{} opens ({}) [{}]", c.id, kind == Kind::kReader ? "reader" : kind == Kind::kStaller ? "staller" : "never",
         fmt::join(c.topics, " "));
    Connect(c);
    return c;
  }

  // UpdateTopics of the client's session, as its user interface sends it; false when the session
  // ended meanwhile.
  bool Update(Client& c, const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    Note("{} updates +[{}] -[{}]", c.id, fmt::join(add, " "), fmt::join(remove, " "));
    v1::UpdateTopicsRequest req;
    req.set_session_id(c.id);
    for (const auto& t : add) req.add_add(t);
    for (const auto& t : remove) req.add_remove(t);
    connect::CallContext ctx(nullptr, "/torvane.v1.TorvaneService/UpdateTopics", connect::Protocol::kConnect, {},
                             std::nullopt);
    auto done = std::make_shared<std::optional<bool>>();
    asio::co_spawn(io_, hub_->UpdateTopics(ctx, req),
                   [done](std::exception_ptr e, base::Result<v1::UpdateTopicsResponse> r) {
                     *done = !e && r.has_value();
                   });
    Poll();
    Quiet();
    EXPECT_TRUE(done->has_value()) << "UpdateTopics did not complete";
    if (!done->value_or(false)) return false;
    for (const std::string& t : remove) {
      c.topics.erase(t);
      c.view.topics.erase(t);
      c.reads_in.erase(t);
    }
    for (const std::string& t : add) {
      c.topics.insert(t);
      c.reads_in.erase(t);
    }
    return true;
  }

  // The client goes away (its connection breaks); it comes back `after` steps later.
  void Leave(Client& c, int after) {
    Note("{} leaves for {} steps", c.id, after);
    Disconnect(c);
    c.reconnect_at = step_ + after;
  }

  // Runs the hub's held threads, one step at a time (the first by name when several), until one is
  // held at `where`.
  void RunUntil(std::string_view where) {
    for (;;) {
      const auto held = threads_.Held();
      if (held.empty()) {
        ADD_FAILURE() << "no thread of the hub reached " << where;
        return;
      }
      for (const auto& [name, at] : held) {
        if (at == where) return;
      }
      Go(held.begin()->first);
    }
  }
  // Runs every held thread to its end, in an order of the seed's.
  void RunAll() {
    while (RunOne()) {
      if (random_ && Chance(0.05)) RandomTopicAction();
      if (random_ && Chance(0.002)) Rebuild();  // between two steps of a hub's thread
    }
  }

  Client& At(std::size_t i) { return *clients_.at(i); }
  bool Failed() const { return ::testing::Test::HasFatalFailure() || failures_ > 3; }

  std::shared_ptr<testing::FakeCluster> dev;
  std::int64_t overview_n = 0;
  // The overview as the cluster shows it, once it has listed.
  void SetOverview() {
    if (listed_at_ < 0) dev->SetBlob("overview", boost::json::object{{"n", overview_n}});
  }
  // A pod is put or deleted: in the model's cluster, and in the cluster object once it has listed.
  void PutPod(kube::Row row) {
    const std::string id = row.ID;
    if (!pods_truth_.contains(id)) pods_alive_since_[id] = step_;
    pods_truth_.insert_or_assign(id, row);
    if (pods_shown_) dev->PutRow("pods", std::move(row));
  }
  void DeletePod(const std::string& id) {
    pods_truth_.erase(id);
    if (pods_shown_) dev->DeleteRow("pods", id);
  }
  // The context is forgotten and connected again (see Rebuild).
  void ConnectAnew() { Rebuild(); }

 private:
  template <typename... Args>
  void Note(fmt::format_string<Args...> f, Args&&... args) {
    trace_.push_back(fmt::format("{:>3} {}", step_, fmt::format(f, std::forward<Args>(args)...)));
    if (std::getenv("TORVANE_HUB_MODEL_TRACE") != nullptr) fmt::print(stderr, "{}\n", trace_.back());
  }

  void SetUpCluster() {
    for (const auto& [ns, n] : Namespaces()) {
      for (int i = 0; i < n; ++i) {
        kube::Row r = PodRow(ns, fmt::format("pod-{}", i));
        pods_alive_since_[r.ID] = 0;
        pods_truth_.emplace(r.ID, std::move(r));
      }
    }
    dev->SetRows("pods", pods_truth_);
    MakeWidgets();
    dev->SetGenericRows(kWidgets, *widgets_truth_);
    dev->SetBlob(kScraped, boost::json::object{{"scraped", true}, {"pad", std::string(96 << 10, 'x')}});
    SetOverview();
    std::vector<timeline::TimelineEntry> journal;
    for (int i = 0; i < 20; ++i) journal.push_back(JournalEntry(fmt::format("start-{}", i)));
    dev->AddJournal(std::move(journal));
  }


  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::set<std::string> RandomTopics() {
    std::set<std::string> out;
    for (int n = Rand(1, 4); static_cast<int>(out.size()) < n;) {
      if (auto t = AnyTopic()) out.insert(*t);
    }
    return out;
  }
  // A topic of the universe, drawn by the seed; none when it drew the widgets' list while every
  // session keeps it closed.
  std::optional<std::string> AnyTopic() {
    const std::string& t = Universe()[Rand(0, static_cast<int>(Universe().size()) - 1)].topic;
    if (step_ < widgets_closed_until_ && SpecOf(t)->type == Spec::kWidgets) return std::nullopt;
    return t;
  }

  // Runs what the clients' calls have ready, until nothing is.
  void Poll() {
    while (io_.poll() > 0) {
    }
  }
  // Waits until every thread the hub started is held at a step.
  void Quiet() {
    if (!threads_.Quiet(*hub_)) {
      ++failures_;
      ADD_FAILURE() << "a thread of the hub neither reached a step nor ended within a minute";
    }
  }
  void Go(const std::string& name) {
    Note("run {} from {}", name, threads_.Held()[name]);
    if (!threads_.Go(name, *hub_)) {
      ++failures_;
      ADD_FAILURE() << name << " neither reached its next step nor ended within a minute";
    }
    Poll();  // the streams it woke pull
  }
  // Runs one held thread on to its next step, chosen by the seed; false when none is held.
  bool RunOne() {
    Quiet();  // threads just started reach their first step
    const auto held = threads_.Held();
    if (held.empty()) return false;
    auto it = held.begin();
    std::advance(it, Rand(0, static_cast<int>(held.size()) - 1));
    Go(it->first);
    return true;
  }

  void Connect(Client& c) {
    c.stream = std::make_shared<ModelStream>(c.codec);
    c.cancel = std::make_shared<asio::cancellation_signal>();
    c.result = std::make_shared<std::optional<base::Status>>();
    c.view = {};
    c.reads_in.clear();
    c.reconnect_at = -1;
    c.request.Clear();
    c.request.set_session_id(c.id);
    for (const auto& t : c.topics) c.request.add_topics(t);
    auto ended = [result = c.result](std::exception_ptr e, base::Status st) {
      *result = e ? base::Status(base::Fail("the Events call threw")) : std::move(st);
    };
    asio::co_spawn(io_, Call(c, c.stream), asio::bind_cancellation_slot(c.cancel->slot(), std::move(ended)));
    Poll();
    Quiet();
  }

  asio::awaitable<base::Status> Call(Client& c, std::shared_ptr<ModelStream> stream) {
    connect::ServerStream<v1::Envelope> typed(*stream);
    co_return co_await hub_->Events(c.ctx, c.request, typed);
  }

  void Disconnect(Client& c) {
    if (!c.Connected()) return;
    c.stream->Gone();
    if (!c.result->has_value()) c.cancel->emit(asio::cancellation_type::terminal);
    Poll();
    EXPECT_TRUE(c.result->has_value()) << c.id << "'s call did not end";
    c.stream = nullptr;
    Quiet();
  }

  // ---- inside the hub's work

  void OnStep(std::string_view where) {
    if (std::this_thread::get_id() != main_thread_) {
      threads_.Hold(where);
      return;
    }
    if (!in_flush_) return;
    Note("flush at {}", where);
    if (script_) {
      script_(where, step_);
    } else if (random_) {
      if (Chance(0.25)) RunOne();  // a snapshot worker beside the flush
      if (Chance(0.002)) Rebuild();  // in the middle of the flush's work
      if (Chance(0.12)) {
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
    }
  }

  // A client adds a topic, removes one, or names one it holds again.
  void RandomTopicAction() {
    std::vector<Client*> connected;
    for (auto& c : clients_) {
      if (c->Connected()) connected.push_back(c.get());
    }
    if (connected.empty()) return;
    Client& c = *connected[Rand(0, static_cast<int>(connected.size()) - 1)];
    const int r = Rand(0, 3);
    if (r == 3) {
      Swap();
      return;
    }
    if (r == 0 || c.topics.empty()) {
      if (auto t = AnyTopic()) Update(c, {*t}, {});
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

  // A list changes hands between two of its spellings: a session names another spelling of a list a
  // session holds, and the holder removes its own, in either order (a user interface that opens the
  // new spelling before it closes the old one, or two windows).
  void Swap() {
    struct Held {
      Client* c;
      std::string topic, other;
    };
    std::vector<Held> held;
    for (auto& c : clients_) {
      if (!c->Connected()) continue;
      for (const std::string& t : c->topics) {
        const Spec* spec = SpecOf(t);
        for (const Spec& other : Universe()) {
          if (other.topic != t && other.type == spec->type && spec->type == Spec::kPods && other.ns == spec->ns) {
            held.push_back({c.get(), t, other.topic});
          }
        }
      }
    }
    if (held.empty()) return;
    const Held& h = held[Rand(0, static_cast<int>(held.size()) - 1)];
    std::vector<Client*> takers;
    for (auto& c : clients_) {
      if (c->Connected() && !c->topics.contains(h.other)) takers.push_back(c.get());
    }
    if (takers.empty()) return;
    Client& y = *takers[Rand(0, static_cast<int>(takers.size()) - 1)];
    Client& x = *h.c;
    const std::string topic = h.topic, other = h.other;
    Note("{} hands {} to {} as {}", x.id, topic, y.id, other);
    if (Chance(0.5)) {
      Update(y, {other}, {});
      if (x.Connected() && x.topics.contains(topic)) Update(x, {}, {topic});
    } else {
      Update(x, {}, {topic});
      if (y.Connected()) Update(y, {other}, {});
    }
  }

  // The context is forgotten and connected again: a new cluster object, its journal the old one's
  // latest entries replayed and numbered anew, that shows nothing (no pods, no widgets, an empty
  // triage board and overview) until it has listed 1-4 flushes later. Its pods' first listing lists
  // then; or fails meanwhile (the server does not answer); or fails one to three times, refused
  // (403, 404) mostly, then lists then; or is refused in a row that lasts (three in a row, or two
  // kRefusalLasts apart): the pods count as listed and show none until the refusal ends, some
  // flushes later (or, in the quiet end, maybe not at all). Its secrets' listing fails, or never
  // answers, while the server's secrets are broken.
  void Rebuild() {
    Note("the context is connected anew");
    auto old = dev;
    dev = src_->Rebuild("dev");
    if (lazy_) dev->WatchLazily(lazy_times_);
    object_from_ = clock_.Now();
    overdue_.clear();
    hold_passed_ = false;
    for (auto& c : clients_) c->may_go_back.clear();
    if (silent_until_ >= 0) dev->Silence(Silent());  // the new object's watches find it silent too
    dev->SetRows("pods", {});
    pods_shown_ = pods_refused_ = pods_lasting_ = false;
    pods_answers_.clear();
    refusal_ends_at_ = -1;
    listed_at_ = step_ + Rand(1, 4);
    const int plan = Rand(0, 9);
    if (plan < 3) {
      dev->FailListing("pods", Unanswered());
    } else {
      dev->SetListed("pods", false);
    }
    pods_stale_until_ = widgets_stale_until_ = -1;
    pods_headway_at_ = -1;
    if (plan < 6 && Chance(0.3)) {
      // A listing that outlasts the bound: held by the server, or slow with its pages coming (which
      // is not overdue; also after a failure that passed: its pages' headway beats it); the views
      // keep what they show meanwhile, a held one no longer than the hold (kube::kHoldBound).
      listed_at_ = step_ + (Chance(0.3) ? Rand(100, 130) : Rand(36, 50));
      if (plan < 3 && Chance(0.5)) {
        pods_headway_at_ = step_ + Rand(1, 8);
        Note("the pods' listing fails, then is slow, its pages coming from {} until {}", pods_headway_at_,
             listed_at_);
      } else if (plan >= 3 && Chance(0.5)) {
        Note("the pods' listing is slow, its pages coming, until {}", listed_at_);
        dev->Progress("pods");
      } else {
        Note("the pods' listing is held until {}", listed_at_);
      }
    }
    if (plan == 6 || plan == 7) {
      // One to three failed answers before it lists, refusals mostly: three refusals in a row would
      // last, so the second of three is another failure, which ends the row.
      const int answers = Rand(1, std::min(3, listed_at_ - step_));
      for (int i = 0; i < answers; ++i) {
        pods_answers_.emplace(step_ + i, answers == 3 && i == 1 ? Unanswered() : Refusal());
      }
    } else if (plan >= 8) {
      // A row that lasts: three refusals in a row, or two, the second kRefusalLasts after the first.
      // The one that makes the row last comes once the rest of the object has listed.
      pods_lasting_ = true;
      if (Chance(0.5)) {
        for (int i = 0; i < testing::FakeCluster::kRefusalsToLast; ++i) {
          pods_answers_.emplace(i == testing::FakeCluster::kRefusalsToLast - 1 ? std::max(step_ + i, listed_at_)
                                                                               : step_ + i,
                                Refusal());
        }
      } else {
        constexpr int kLasts = (testing::FakeCluster::kRefusalLasts + kStep - 1ns) / kStep;
        pods_answers_.emplace(step_, Refusal());
        pods_answers_.emplace(std::max(step_ + kLasts, listed_at_), Refusal());
      }
    }
    // A type the server no longer serves is no watch's to list: the new object answers its lists at
    // once, with the rows that say it is not watchable.
    if (widgets_truth_) {
      dev->SetListed(kWidgets, false);
      dev->SetGenericRows(kWidgets, {});
    }
    dev->SetBlob(kScraped, boost::json::object{{"scraped", true}, {"pad", std::string(96 << 10, 'x')}});
    dev->SetBlob("overview", boost::json::object{{"n", 0}});
    auto [entries, newest] = old->TimelineSince(0);
    const std::size_t replayed = static_cast<std::size_t>(Rand(0, static_cast<int>(entries.size())));
    dev->AddJournal({entries.end() - static_cast<std::ptrdiff_t>(replayed), entries.end()});
    pods_.Gone();
    widgets_.Gone();
    pods_fail_until_ = widgets_fail_until_ = -1;  // the new object reads well
    widgets_listed_at_ = -1;
    if (secrets_broken_until_ < step_ && Chance(0.15)) BreakSecrets();
    ListSecrets();
    hub_->MarkAllDirty("dev");
    AnswerPods();
  }

  // The outage of a server that does not answer, as a cluster tells it.
  static base::Error Silent() {
    return base::Error("the API server does not answer (since 2027-01-15T08:00:00Z); what is shown is as it was "
                       "last seen");
  }
  // A listing the server does not answer.
  static base::Error Unanswered() {
    return base::Error("Get \"https://127.0.0.1:1/api/v1/pods\": connection refused");
  }
  // A refusal of a listing: rights not bound yet, or a group not installed yet.
  base::Error Refusal() {
    return Chance(0.5) ? apierr::New(403, "pods is forbidden: User \"dev\" cannot list resource \"pods\" in API "
                                          "group \"\" at the cluster scope")
                       : apierr::New(404, "the server could not find the requested resource");
  }

  // The failed answers of the pods' listing that are due, each as the object's watch reports it,
  // which marks the kind when Listed's answer changed. A row of refusals that lasts counts the pods
  // as listed, showing none: from then on the lists lose their pods, rightly, until it ends.
  void AnswerPods() {
    while (!pods_answers_.empty() && pods_answers_.begin()->first <= step_) {
      const base::Error err = pods_answers_.begin()->second;
      pods_answers_.erase(pods_answers_.begin());
      Note("the pods' listing fails: {}", err.Message());
      if (dev->AnswerListing("pods", err)) hub_->MarkKindDirty("dev", "pods");
      if (dev->Listed("pods").in && !pods_refused_) {
        Note("the refusal lasts: the pods count as listed, and show none");
        pods_refused_ = true;
        pods_.last = pods_.before = -1;
        refusal_ends_at_ = refusal_for_good_ ? -1 : step_ + Rand(3, 20);
      }
    }
  }

  // The cluster object's pods have listed: it shows the cluster's pods, and the listing's end marks
  // them.
  void PodsListed() {
    Note("the pods are listed");
    pods_shown_ = true;
    pods_refused_ = pods_lasting_ = false;
    pods_headway_at_ = -1;
    pods_answers_.clear();
    refusal_ends_at_ = -1;
    dev->SetRows("pods", pods_truth_);
    dev->FailListing("pods", std::nullopt);
    dev->Progress("pods", false);
    dev->SetListed("pods", true);
    if (pods_fail_until_ < 0) pods_.Back();  // else once its reads go through
    hub_->MarkKindDirty("dev", "pods");
    pods_.marked = true;
  }

  // The server's secrets break (a broken encryption provider answers every list of them with a 500,
  // or their listings never answer) for a stretch of flushes, or for good.
  void BreakSecrets() {
    secrets_broken_until_ = Chance(0.3) ? INT32_MAX : step_ + Rand(5, 60);
    secrets_silent_ = Chance(0.4);
    Note("the server's secrets {} until {}", secrets_silent_ ? "never answer" : "fail", secrets_broken_until_);
  }

  // The cluster object's listing of secrets, at its start: it fails or waits while the server's
  // secrets are broken.
  void ListSecrets() {
    secrets_listing_ = secrets_broken_until_ > step_;
    if (!secrets_listing_) return;
    if (secrets_silent_) {
      dev->SetListed("secrets", false);
    } else {
      dev->FailListing("secrets", apierr::New(500, "Internal error occurred: unable to transform key "
                                                   "\"/registry/secrets/a/db\": the KMS provider is unreachable"));
    }
  }

  // What the cluster object does on its own at each flush, before it: the pods' refusals due, and
  // the end of a refusal that lasted; the secrets' listing once the server's secrets mend; the kinds
  // whose listing passes the bound (each marked once, as the cache-sync waiter does); and in watch
  // scope "lazy", the watches' listings that end and the idle reaper's look.
  void ClusterTick() {
    AnswerPods();
    StaleNowAndThen();
    if (pods_refused_ && refusal_ends_at_ >= 0 && step_ >= refusal_ends_at_) {
      Note("the refusal of the pods ends");
      PodsListed();
    }
    if (secrets_listing_ && step_ >= secrets_broken_until_) {
      Note("the secrets are listed");
      secrets_listing_ = false;
      dev->FailListing("secrets", std::nullopt);
      dev->SetListed("secrets", true);
      hub_->MarkKindDirty("dev", "secrets");
    }
    if (pods_headway_at_ >= 0 && step_ >= pods_headway_at_) {
      // Pages come after the failure: the listing counts as slow from now on, and its bound anew.
      Note("the pods' pages come");
      pods_headway_at_ = -1;
      dev->FailListing("pods", std::nullopt);
      dev->SetListed("pods", false);
      dev->Progress("pods");
      hub_->MarkKindDirty("dev", "pods");
    }
    if (clock_.Now() - object_from_ >= kube::kListingBound) {
      for (const std::string kind : {"pods", "secrets"}) {
        if (dev->Listed(kind).in || !overdue_.insert(kind).second) continue;
        Note("the listing of {} passed the bound", kind);
        dev->PassBound(kind);
        hub_->MarkKindDirty("dev", kind);
      }
    }
    if (!hold_passed_ && clock_.Now() - object_from_ >= kube::kHoldBound) {
      // The hold of what the views showed of the object before ends: the kinds not listed are marked,
      // as the cluster's answer for them changes.
      Note("the object passed the hold");
      hold_passed_ = true;
      dev->PassHold();
      for (auto& c : clients_) c->may_go_back = {"dev|triage", "dev|overview"};
      for (const std::string kind : {"pods", "secrets"}) {
        if (!dev->Listed(kind).in) hub_->MarkKindDirty("dev", kind);
      }
    }
    SilentNowAndThen();
    const testing::FakeCluster::Ticked ticked = dev->Tick(*hub_);
    if (ticked.Empty()) return;
    Note("watches listed [{}] condemned [{}] stopped [{}]", fmt::join(ticked.listed, " "),
         fmt::join(ticked.condemned, " "), fmt::join(ticked.stopped, " "));
    for (const std::string& gvr : ticked.listed) {
      if (gvr == kWidgets) widgets_.marked = true;
    }
    for (const std::string& gvr : ticked.stopped) {
      if (gvr == kWidgets) widgets_.disturbed = true;
    }
  }

  // Now and then the pods' watch, or the widgets', is refused (403) or failed (500) after they
  // listed, for a stretch of flushes: their lists keep their rows and carry the error until it runs
  // again.
  void StaleNowAndThen() {
    if (pods_stale_until_ >= 0 && step_ >= pods_stale_until_) {
      Note("the pods' watch runs again");
      pods_stale_until_ = -1;
      dev->StaleListing("pods", std::nullopt);
      hub_->MarkKindDirty("dev", "pods");
    }
    if (widgets_stale_until_ >= 0 && step_ >= widgets_stale_until_) {
      Note("the widgets' watch runs again");
      widgets_stale_until_ = -1;
      dev->StaleListing(kWidgets, std::nullopt);
      hub_->MarkGVRDirty("dev", kWidgets);
    }
    const auto failure = [&] { return Chance(0.5) ? Refusal() : apierr::New(500, "etcdserver: request timed out"); };
    if (random_ && pods_stale_until_ < 0 && pods_shown_ && !pods_refused_ && Chance(0.03)) {
      const base::Error err = failure();
      pods_stale_until_ = step_ + Rand(2, 15);
      Note("the pods' watch fails until {}: {}", pods_stale_until_, err.Message());
      dev->StaleListing("pods", err);
      hub_->MarkKindDirty("dev", "pods");
    }
    if (random_ && widgets_stale_until_ < 0 && widgets_truth_ && widgets_listed_at_ < 0 && listed_at_ < 0 &&
        Chance(0.03)) {
      const base::Error err = failure();
      widgets_stale_until_ = step_ + Rand(2, 15);
      Note("the widgets' watch fails until {}: {}", widgets_stale_until_, err.Message());
      dev->StaleListing(kWidgets, err);
      hub_->MarkGVRDirty("dev", kWidgets);
    }
  }

  // Now and then the API server stops answering for a stretch of flushes: every list and view of
  // the cluster says so, rows and counts kept, until it answers again; everything is marked at both
  // ends, as the cluster does.
  void SilentNowAndThen() {
    if (silent_until_ >= 0 && step_ >= silent_until_) {
      Note("the API server answers again");
      silent_until_ = -1;
      dev->Silence(std::nullopt);
      hub_->MarkAllDirty("dev");
    }
    if (!random_ || silent_until_ >= 0 || !Chance(0.015)) return;
    silent_until_ = step_ + Rand(3, 25);
    Note("the API server does not answer until {}", silent_until_);
    dev->Silence(Silent());
    hub_->MarkAllDirty("dev");
  }

  // The new cluster object has listed: it shows what the cluster holds (its pods unless their
  // refusal is to last), and the ends of its listings mark what they list.
  void ListedNow() {
    if (listed_at_ < 0) return;
    Note("the cluster is listed");
    listed_at_ = -1;
    dev->SetTriage(board_);
    SetOverview();
    if (pods_lasting_) {
      hub_->MarkKindDirty("dev", "deployments");
    } else {
      PodsListed();
    }
    WidgetsListed();
  }

  // The widgets' watch has listed.
  void WidgetsListed() {
    widgets_listed_at_ = -1;
    if (widgets_truth_) dev->SetGenericRows(kWidgets, *widgets_truth_);
    dev->SetListed(kWidgets, true);
    widgets_.Back();
    MarkWidgets();
  }

  // The widgets changed: the mark of their watch's handlers, which see the change only while the
  // watch runs and has listed (in watch scope "lazy", a watch stopped sees nothing, and one listing
  // marks at the listing's end).
  void MarkWidgets() {
    if (!dev->Watching(kWidgets)) return;
    hub_->MarkGVRDirty("dev", kWidgets);
    widgets_.marked = true;
  }

  // 60 widgets, made now.
  void MakeWidgets() {
    widgets_truth_.emplace();
    for (int i = 0; i < 60; ++i) {
      kube::Row r = PodRow("w", fmt::format("widget-{}", i), fmt::format("w{}", version_));
      widgets_alive_since_[r.ID] = step_;
      widgets_truth_->emplace(r.ID, std::move(r));
    }
  }

  // The widgets' type goes (its definition deleted), or comes back (a definition made again, whose
  // watch lists 1-3 flushes later); reads of the pods or of the widgets fail for a few flushes.
  void TypesAndFailures() {
    if (listed_at_ >= 0) return;  // the cluster object is new: it has not listed yet
    if (widgets_truth_ && widgets_listed_at_ < 0 && Chance(0.02)) {
      Note("the widgets' type goes");
      widgets_truth_.reset();
      dev->DropGeneric(kWidgets);
      widgets_.Gone();
      hub_->MarkGVRDirty("dev", kWidgets);
    } else if (!widgets_truth_ && Chance(0.15)) {
      Note("the widgets' type is made again");
      MakeWidgets();
      widgets_.Gone();  // until its watch has listed
      dev->SetListed(kWidgets, false);
      dev->SetGenericRows(kWidgets, {});
      widgets_listed_at_ = step_ + Rand(1, 3);
      // The discovery sweep that catalogues the type again marks its key: a list that says it is
      // gone reads it again (and so starts its watch, in scope "lazy").
      hub_->MarkGVRDirty("dev", kWidgets);
    }
    if (widgets_listed_at_ >= 0 && step_ >= widgets_listed_at_) WidgetsListed();
    const base::Error broken("the cache is not readable");
    if (pods_fail_until_ < 0 && Chance(0.03)) {
      Note("reads of the pods fail");
      pods_fail_until_ = step_ + Rand(1, 3);
      dev->FailRows("pods", broken);
      pods_.Gone();
    } else if (pods_fail_until_ >= 0 && step_ >= pods_fail_until_) {
      Note("reads of the pods go through");
      pods_fail_until_ = -1;
      dev->FailRows("pods", std::nullopt);
      if (pods_shown_) pods_.Back();  // the pods of a refusal that lasts show none still
    }
    if (widgets_fail_until_ < 0 && widgets_truth_ && widgets_listed_at_ < 0 && Chance(0.03)) {
      Note("reads of the widgets fail");
      widgets_fail_until_ = step_ + Rand(1, 3);
      dev->FailRows(kWidgets, broken);
      widgets_.Gone();
    } else if (widgets_fail_until_ >= 0 && step_ >= widgets_fail_until_) {
      Note("reads of the widgets go through");
      widgets_fail_until_ = -1;
      dev->FailRows(kWidgets, std::nullopt);
      widgets_.Back();
    }
  }

  // In watch scope "lazy", every session closes the widgets' list now and then, for long enough that
  // the reaper stops its watch, and a reader names it again once the stretch ends: its read starts
  // the watch again, which lists before the list shows the widgets.
  void CloseWidgetsNowAndThen() {
    const std::string topic = fmt::format("dev|cr|{}|", kWidgets);
    if (step_ == widgets_closed_until_) {
      std::vector<Client*> readers;
      for (auto& c : clients_) {
        if (c->Connected() && c->kind == Kind::kReader) readers.push_back(c.get());
      }
      if (!readers.empty()) Update(*readers[Rand(0, static_cast<int>(readers.size()) - 1)], {topic}, {});
    }
    if (step_ <= widgets_closed_until_ || !Chance(0.03)) return;
    widgets_closed_until_ = step_ + Rand(22, 40);
    Note("every session closes the widgets' list until {}", widgets_closed_until_);
    for (auto& c : clients_) {
      if (!c->topics.contains(topic)) continue;
      if (c->Connected()) {
        Update(*c, {}, {topic});
      } else {
        c->topics.erase(topic);  // it comes back without it
      }
    }
  }

  // Thread starts are refused for a while now and then.
  void RefuseNowAndThen() {
    if (!refusing_ && Chance(0.04)) {
      Note("thread starts are refused");
      refusing_ = true;
      threadfail::RefuseThreadStarts({.refuse = threadfail::ThreadRefusal::kAll});
    } else if (refusing_ && Chance(0.2)) {
      Note("thread starts go through");
      refusing_ = false;
      threadfail::AllowThreadStarts();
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
      if (Chance(0.08)) {
        if (auto t = AnyTopic()) add.push_back(*t);
      }
      if (!c->topics.empty() && Chance(0.06)) {
        auto it = c->topics.begin();
        std::advance(it, Rand(0, static_cast<int>(c->topics.size()) - 1));
        remove.push_back(*it);
        if (Chance(0.3)) add.push_back(*it);  // removed and named again at once
      }
      if (!add.empty() || !remove.empty()) Update(*c, add, remove);
      // A snapshot worker the action started may go on at once.
      if (Chance(0.3)) RunOne();
    }
    PauseReaders();
    for (auto& c : clients_) {
      if (c->kind == Kind::kStaller && c->paused_until < step_ && Chance(0.05)) c->paused_until = step_ + Rand(12, 40);
    }
    Reconnect();
    if (lazy_) CloseWidgetsNowAndThen();
    RefuseNowAndThen();
    if (listed_at_ >= 0 && step_ >= listed_at_) ListedNow();
    if (Chance(0.02)) Rebuild();
    TypesAndFailures();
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
      if (!c->Connected() && c->reconnect_at >= 0 && c->reconnect_at <= step_) {
        Note("{} reconnects", c->id);
        Connect(*c);
      }
    }
  }

  // The cluster's changes of one step: pods change, are created and deleted.
  void Change() {
    ++version_;
    for (int n = Rand(1, 6); n > 0; --n) {
      auto it = Namespaces().begin();
      std::advance(it, Rand(0, static_cast<int>(Namespaces().size()) - 1));
      const auto& [ns, size] = *it;
      const std::string name =
          Chance(0.15) ? fmt::format("temp-{}", Rand(0, 9)) : fmt::format("pod-{}", Rand(0, size - 1));
      if (Chance(0.15)) {
        DeletePod(ns + "/" + name);
      } else {
        PutPod(PodRow(ns, name, fmt::format("v{}", version_)));
      }
    }
    if (Chance(0.05)) {  // a change of every row (a metrics cycle), beyond the budget
      for (auto& [id, row] : pods_truth_) row.Cells["cpu"].T = fmt::format("{}m", version_);
      if (pods_shown_) dev->SetRows("pods", pods_truth_);
    }
    hub_->MarkKindDirty("dev", "pods");
    pods_.marked = true;
    // In watch scope "lazy" the widgets rest for stretches of flushes, in which their watch ages.
    if (lazy_ && widgets_quiet_until_ < step_ && Chance(0.06)) widgets_quiet_until_ = step_ + Rand(15, 40);
    if (widgets_truth_ && !(lazy_ && step_ < widgets_quiet_until_)) {
      kube::Row w = PodRow("w", fmt::format("widget-{}", Rand(0, 59)), fmt::format("v{}", version_));
      if (!widgets_truth_->contains(w.ID)) widgets_alive_since_[w.ID] = step_;
      widgets_truth_->insert_or_assign(w.ID, w);
      if (listed_at_ < 0 && widgets_listed_at_ < 0) dev->SetGenericRows(kWidgets, *widgets_truth_);
      MarkWidgets();
    }
    ++overview_n;
    SetOverview();
    if (Chance(0.3)) {
      board_.crit = version_;
      if (listed_at_ < 0) dev->SetTriage(board_);
      hub_->MarkDirty({"dev|triage"});
    }
    dev->AddJournal({JournalEntry(fmt::format("change-{}", version_))});
    hub_->MarkDirty({"dev|timeline"});
  }

  // No list's version lacks an object the cluster has held since before the list could last be read
  // for a whole step, and the one before (a list read then, or marked and read again at the next
  // flush): no change deleted it, whichever cluster object the hub read.
  void CheckViews() {
    const Hub::Audit a = hub_->Inspect();
    for (const Hub::Audit::List& l : a.lists) {
      const Spec* spec = SpecOfKey(l.key);
      if (spec == nullptr || !l.current) continue;
      const bool pods = spec->type == Spec::kPods;
      const Readable& r = pods ? pods_ : widgets_;
      if (r.before < 0 || (!pods && !widgets_truth_)) continue;
      std::unordered_set<std::string_view> shown;
      l.current->ForEach([&](const kube::RowPtr& row) { shown.insert(row->ID); });
      const auto& since = pods ? pods_alive_since_ : widgets_alive_since_;
      std::vector<std::string> lost;
      for (const auto& [id, row] : pods ? pods_truth_ : *widgets_truth_) {
        if (pods && !spec->ns.empty() && row.Namespace != spec->ns) continue;
        if (since.at(id) < r.before && !shown.contains(id)) lost.push_back(id);
      }
      if (lost.empty()) continue;
      ++failures_;
      ADD_FAILURE() << "step " << step_ << ": list " << l.key << " v" << l.version << " lacks " << lost.size()
                    << " objects the cluster has held since before step " << r.before << " (" << lost.front()
                    << ", ...)\n"
                    << AuditText(a);
    }
  }

  // The spec of a list by its key (plainKey).
  static const Spec* SpecOfKey(const std::string& key) {
    for (const Spec& s : Universe()) {
      if (s.type != Spec::kPods && s.type != Spec::kWidgets) continue;
      if (auto p = parseTopic(s.topic); p && plainKey(listOf(*p)) == key) return &s;
    }
    return nullptr;
  }

  // One flush on the clock, the held threads run beside and after it, the bound checked, what the
  // clients that read now take given to them, and what they received applied.
  void Step() {
    Note("flush");
    clock_.Advance(kStep);
    ClusterTick();
    in_flush_ = true;
    hub_->Flush();
    in_flush_ = false;
    RunAll();
    Poll();
    pods_.StepEnded(step_);
    widgets_.StepEnded(step_);
    CheckViews();
    CheckBound();
    NoteAudit();
    Deliver();
    for (auto& c : clients_) Receive(*c);
    CheckShown();
  }

  // The triage board and the overview are shown whenever the kinds they read are in (listed, or
  // past the bound: what the topic held, or what the cluster shows without them): a reader that
  // names one shows it once its stream took all it had at kShowWithin flushes while they were.
  void CheckShown() {
    constexpr int kShowWithin = 8;
    const auto shows = [&](std::string_view view) {
      const ViewListing kinds = dev->KindsListed(view);
      return kinds.in || kinds.overdue;
    };
    const std::pair<const char*, bool> views[] = {{"dev|triage", shows("triage")}, {"dev|overview", shows("overview")}};
    for (auto& c : clients_) {
      if (c->kind != Kind::kReader || !c->Connected()) continue;
      for (const auto& [topic, in] : views) {
        if (!c->topics.contains(topic)) continue;
        int& reads = c->reads_in[topic];
        reads = in ? reads + (c->read_all ? 1 : 0) : 0;
        if (reads < kShowWithin || c->view[topic].payloads > 0) continue;
        ++failures_;
        ADD_FAILURE() << "step " << step_ << ": " << c->id << " shows no " << topic << " after " << reads
                      << " flushes at which it read all while the kinds it reads were in";
        reads = 0;
      }
    }
  }

  bool Reads(const Client& c) const { return c.Connected() && c.paused_until <= step_; }

  // The streams of the clients that read now take what they have; a few of them stop in the middle of
  // an envelope (a piece or three of it).
  void Deliver() {
    for (auto& c : clients_) {
      c->read_all = false;
      if (!Reads(*c)) continue;
      if (c->kind == Kind::kReader && random_ && Chance(0.1)) {
        c->stream->Grant(static_cast<std::size_t>(Rand(1, 3)));
      } else {
        c->stream->Grant(SIZE_MAX / 2);
        c->read_all = true;
      }
    }
    Poll();
    CheckBound();
    for (auto& c : clients_) {
      if (c->Connected()) c->stream->Stop();
    }
  }

  void Receive(Client& c) {
    if (!c.Connected()) return;
    for (const v1::Envelope& e : c.stream->Take()) {
      if (e.has_list_snapshot() || e.has_list_delta()) {
        Note("{} <- {} {} {}", c.id, e.topic(), e.has_list_snapshot() ? "snapshot" : "delta",
             e.has_list_snapshot() ? e.list_snapshot().rows_size()
                                   : e.list_delta().upserts_size() + e.list_delta().deletes_size());
      } else {
        const auto* field = e.GetDescriptor()->FindFieldByNumber(static_cast<int>(e.payload_case()));
        Note("{} <- {} {}", c.id, e.topic(),
             !e.error().empty() ? "error " + e.error() : field != nullptr ? field->name() : std::string("heartbeat"));
      }
      if (!c.topics.contains(e.topic())) continue;  // removed while it was on its way
      const Spec* spec = SpecOf(e.topic());
      if (spec == nullptr) continue;
      const testing::ClientView::Shown& shown = c.view[e.topic()];
      if (spec->type == Spec::kOverview && e.has_blob() && shown.blob) {
        const std::int64_t n = OverviewN(e.blob()), was = OverviewN(*shown.blob);
        if (n < was && !c.may_go_back.erase(e.topic())) {
          ++failures_;
          ADD_FAILURE() << "step " << step_ << ": " << c.id << "'s overview went back from " << was << " to " << n;
        }
      } else if (spec->type == Spec::kTriage && e.has_triage() && shown.triage &&
                 e.triage().crit() < shown.triage->crit() && !c.may_go_back.erase(e.topic())) {
        ++failures_;
        ADD_FAILURE() << "step " << step_ << ": " << c.id << "'s triage board went back from crit "
                      << shown.triage->crit() << " to " << e.triage().crit();
      }
      if (e.has_list_snapshot()) ++c.snapshots[e.topic()];
      c.view.Apply(e);
    }
    // A session the hub ended (it stopped reading while what it wrote held the budget) reconnects.
    if (c.result->has_value()) {
      const base::Status st = **c.result;
      Note("{} was ended: {}", c.id, st ? "ok" : st.error().Message());
      c.stream = nullptr;
      c.reconnect_at = step_ + Rand(1, 10);
      if (st) ADD_FAILURE() << c.id << "'s call ended without an error";
    }
  }

  // The lists keep to their budget; and what the model sees its streams hold of rows their lists no
  // longer show (as RowCharge counts them) is within what the hub counts for each list: the kept
  // bytes (which a stream that stopped reading anchors) and the readers' bytes.
  void CheckBound() {
    const Hub::Audit a = hub_->Inspect();
    if (a.kept > kBudget) {
      ++failures_;
      ADD_FAILURE() << "step " << step_ << ": the lists keep " << a.kept << " bytes, beyond the budget\n"
                    << AuditText(a);
    }
    std::map<std::string, const Hub::Audit::List*> lists;
    for (const auto& l : a.lists) lists.emplace(l.key, &l);
    std::set<std::string> ended;
    for (const auto& s : a.sessions) {
      if (s.ended) ended.insert(s.id);
    }
    std::map<std::string, std::map<std::string, kube::RowPtr>> current;  // by key, by row id
    std::map<std::string, std::set<const kube::Row*>> retired;          // by key
    std::map<std::string, std::size_t> held;                            // by key
    std::map<std::string, std::size_t> reading;                         // by key: by streams that read
    std::map<std::string, std::set<const kube::Row*>> pinned;           // by key: the rows they hold
    std::map<std::string, std::string> writers;                         // by key
    std::set<std::string> reads;
    for (const auto& s : a.sessions) {
      if (s.reads) reads.insert(s.id);
    }
    for (const auto& c : clients_) {
      if (!c->Connected() || ended.contains(c->id) || c->stream->Writing() == nullptr) continue;
      const ListEnvelope& env = *c->stream->Writing();
      auto p = parseTopic(env.Topic());
      if (!p) continue;
      const std::string key = plainKey(listOf(*p));
      auto l = lists.find(key);
      if (l == lists.end() || !l->second->current) continue;
      auto [rows, fresh] = current.try_emplace(key);
      if (fresh) l->second->current->ForEach([&](const kube::RowPtr& r) { rows->second.emplace(r->ID, r); });
      std::size_t mine = 0;
      // A row of a list may be shared with the same list's next generation, whose readers of the
      // other codec may make their form of it after this list let it go: counted without it.
      const int other = c->codec == connect::Codec::kJson ? 0 : 1;
      env.ForEachRow([&](const kube::RowPtr& row) {
        auto now = rows->second.find(row->ID);
        if (now != rows->second.end() && now->second == row) return;
        // What a stream that reads holds, all of it: every row the list no longer has, forms and all.
        if (reads.contains(c->id) && pinned[key].insert(row.get()).second) reading[key] += RowCharge(*row);
        if (now != rows->second.end() && rowEqual(*now->second, *row)) return;
        if (retired[key].insert(row.get()).second) {
          const std::string* form = row->Forms.Get(other);
          const std::size_t charge = RowCharge(*row) - (form != nullptr ? FormCharge(*form) : 0);
          held[key] += charge;
          mine += charge;
        }
      });
      writers[key] += fmt::format("  {} writes {} {} of {} rows ({}): {} bytes of it\n", c->id, env.Topic(),
                                  env.IsSnapshot() ? "a snapshot" : "a delta", env.Rows(),
                                  c->codec == connect::Codec::kJson ? "json" : "proto", mine);
    }
    for (const auto& [key, bytes] : held) {
      const Hub::Audit::List& l = *lists.at(key);
      if (bytes <= l.kept + l.readers) continue;
      ++failures_;
      ADD_FAILURE() << "step " << step_ << ": streams hold " << bytes << " bytes of rows " << key
                    << " no longer shows, the hub counts " << l.kept << " kept and " << l.readers
                    << " for its readers\n"
                    << writers[key] << AuditText(a);
    }
    // Nor does the hub say its readers hold much more than they do: what it counts of the versions
    // they write (its estimates of writes of a list's earlier generation left out) is within twice
    // what the model sees them hold, and a row's worth more.
    constexpr std::size_t kRowSlack = 4 << 10;
    for (const Hub::Audit::List& l : a.lists) {
      const std::size_t counted = l.readers - std::min(l.readers, l.loose_readers);
      const std::size_t seen = reading.contains(l.key) ? reading.at(l.key) : 0;
      if (counted <= 2 * seen + kRowSlack) continue;
      ++failures_;
      ADD_FAILURE() << "step " << step_ << ": the hub counts " << counted << " bytes for the readers of " << l.key
                    << ", who hold " << seen << " bytes of rows it no longer shows\n"
                    << writers[l.key] << AuditText(a);
    }
  }

  // The quiet end of a run: stallers come back; readers still pause for a while, then read on; every
  // reader converges, then gets deltas only; refreshes keep their pace; nothing is kept once all
  // have gone.
  void Settle() {
    // The changes, and the clients' actions inside the hub's work, stop; threads start, and the pods of
    // a cluster connected anew are listed. A refusal of the pods planned to last comes within 17
    // flushes, and lasts to the end or ends within 20 flushes more; the server's secrets mend within
    // 30 flushes or stay broken; the bound of a cluster connected anew passes within 34. So the
    // cluster is still well before the quiet flushes after which sessions must show it.
    const bool random = random_;
    random_ = false;
    if (refusing_) {
      Note("thread starts go through");
      refusing_ = false;
      threadfail::AllowThreadStarts();
    }
    ListedNow();
    if (pods_lasting_ && Chance(0.5)) {
      refusal_for_good_ = true;
      refusal_ends_at_ = -1;
    }
    if (secrets_broken_until_ > step_ + 30) secrets_broken_until_ = INT32_MAX;
    if (silent_until_ >= 0 && Chance(0.3)) silent_until_ = INT32_MAX;  // the server stays silent
    if (widgets_listed_at_ >= 0) WidgetsListed();
    if (pods_fail_until_ >= 0) {
      pods_fail_until_ = -1;
      dev->FailRows("pods", std::nullopt);
      if (pods_shown_) pods_.Back();
    }
    if (widgets_fail_until_ >= 0) {
      widgets_fail_until_ = -1;
      dev->FailRows(kWidgets, std::nullopt);
      widgets_.Back();
    }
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
      if (Failed()) return;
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

    // A session opened now gets every topic as the cluster shows it.
    std::set<std::string> all;
    for (const Spec& s : Universe()) all.insert(s.topic);
    OpenClient(Kind::kReader, all);
    std::optional<int> fresh;
    constexpr int kFresh = 10;
    for (int i = 0; i < kFresh && !fresh; ++i, ++step_) {
      Step();
      if (Converged(/*report=*/false)) fresh = i;
    }
    EXPECT_TRUE(fresh) << "within " << kFresh << " flushes, a session opened after the changes still holds a stale "
                       << "or missing topic:\n"
                       << (Converged(/*report=*/true), report_);

    // Nothing changes: the refresh behind the scrape keeps its pace.
    const int refreshes = dev->RefreshCalls("scrape");
    constexpr int kIdle = 40;  // 12 s
    for (int i = 0; i < kIdle; ++i, ++step_) Step();
    EXPECT_LE(dev->RefreshCalls("scrape") - refreshes, kIdle * kStep / HubOptions{}.series_every + 1)
        << "the scrape was refreshed faster than its pace";

    // Nothing is kept once every session has closed.
    for (auto& c : clients_) Disconnect(*c);
    RunAll();
    hub_->Flush();
    RunAll();
    const Hub::Memory held = hub_->Held();
    EXPECT_EQ(held.kept, 0u);
    EXPECT_EQ(held.changes, 0u);
    EXPECT_EQ(held.readers, 0u);
    EXPECT_TRUE(hub_->Inspect().lists.empty());
  }

  // What a client shows of a topic once the changes stopped: a list's rows (their status by id) and
  // the error the topic stands with (none: empty). A type that went shows no rows and says so; the
  // pods of a refusal that lasts show none, with the refusal; the triage board and the overview go
  // with the error of the kinds they read (a kind past the bound, a refusal that lasts), as the
  // cluster tells it.
  struct Want {
    std::optional<std::map<std::string, std::string>> rows;
    std::string error;
  };
  Want WantOf(const Spec& spec) {
    Want want;
    switch (spec.type) {
      case Spec::kPods:
        want.rows.emplace();
        want.error = dev->Listed("pods").error;  // a refusal that lasts, a watch failing since it listed
        if (pods_refused_) break;
        for (const auto& [id, row] : pods_truth_) {
          if (spec.ns.empty() || row.Namespace == spec.ns) want.rows->emplace(id, row.Cells.at("status").T);
        }
        break;
      case Spec::kWidgets:
        want.rows = widgets_truth_ ? StatusOf(*widgets_truth_) : std::map<std::string, std::string>{};
        // A watch failing since it listed, the server silent; a type that went says so.
        want.error = widgets_truth_ ? dev->GenericListedQuietly(kWidgets).error
                                    : fmt::format("resource {} is not watchable", base::Quote(kWidgets));
        break;
      case Spec::kTriage:
        want.error = dev->KindsListed("triage").error;
        break;
      case Spec::kOverview:
        want.error = dev->KindsListed("overview").error;
        break;
      default:
        break;
    }
    return want;
  }

  // Whether every session that reads shows each topic it names as the cluster does, by the wire rule:
  // a list's rows equal to the cluster's (none more, none less, none stale), the last triage board,
  // overview and journal the cluster's, and the error the topic stands with (Want) or none; what
  // differs goes to report_ when `report`.
  bool Converged(bool report) {
    report_.clear();
    bool all = true;
    std::map<std::uint64_t, std::string> journal;
    for (const auto& e : dev->TimelineSince(0).first) journal.emplace(e.Seq, e.Title);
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
        const testing::ClientView::Shown& shown = c->view[t];
        const Want want = WantOf(*spec);
        std::string differs;
        if (want.rows) {
          const auto& rows = shown.table.rows;
          std::size_t gone = 0, stale = 0;
          for (const auto& [id, row] : rows) {
            auto w = want.rows->find(id);
            gone += w == want.rows->end() ? 1 : 0;
            stale += w != want.rows->end() && w->second != row.cells().at("status").t() ? 1 : 0;
          }
          if (gone + stale > 0 || rows.size() != want.rows->size()) {
            differs = fmt::format("{} rows ({} the cluster does not show, {} stale), want {}", rows.size(), gone, stale,
                                  want.rows->size());
          }
        } else if (spec->type == Spec::kOverview) {
          // A kind it reads that has not listed (one past the bound at a cluster connected anew) holds
          // what it showed, within the hold: the error alone says how it stands. Past the hold, it
          // follows the cluster.
          const ViewListing kinds = dev->KindsListed("overview");
          if (!shown.blob || ((kinds.in || kinds.hold_over) && OverviewN(*shown.blob) != overview_n)) {
            differs = fmt::format("{} where the cluster shows {}",
                                  shown.blob ? std::to_string(OverviewN(*shown.blob)) : std::string("nothing"),
                                  overview_n);
          }
        } else if (spec->type == Spec::kTriage) {
          const ViewListing kinds = dev->KindsListed("triage");
          if (!shown.triage || ((kinds.in || kinds.hold_over) && shown.triage->crit() != board_.crit)) {
            differs = fmt::format("crit {} where the cluster shows {}",
                                  shown.triage ? std::to_string(shown.triage->crit()) : std::string("nothing"),
                                  board_.crit);
          }
        } else if (spec->type == Spec::kJournal && shown.journal != journal) {
          std::size_t missing = 0, other = 0;
          for (const auto& [seq, title] : journal) missing += shown.journal.contains(seq) ? 0 : 1;
          for (const auto& [seq, title] : shown.journal) {
            auto w = journal.find(seq);
            other += w == journal.end() || w->second != title ? 1 : 0;
          }
          differs = fmt::format("{} entries, {} of the cluster's missing, {} it does not hold", shown.journal.size(),
                                missing, other);
        }
        if (shown.error != want.error) {
          differs += fmt::format("{}shows the error \"{}\" where the cluster says \"{}\"", differs.empty() ? "" : "; ",
                                 shown.error, want.error);
        }
        if (differs.empty()) continue;
        all = false;
        if (report) report_ += fmt::format("{} {}: {}\n", c->id, t, differs);
      }
    }
    if (report) report_ += AuditText(hub_->Inspect());
    return all;
  }

  void NoteAudit() {
    const Hub::Audit a = hub_->Inspect();
    for (const Hub::Audit::List& l : a.lists) {
      Note("list {} v{} rows={} changes={} kept={} readers={}", l.key, l.version, l.rows, l.changes, l.kept, l.readers);
    }
    for (const Hub::Audit::Session& s : a.sessions) {
      Note("session {} reads={} writing={} ready=[{}] whole=[{}]{}", s.id, s.reads, s.writing, fmt::join(s.ready, " "),
           fmt::join(s.whole, " "), s.ended ? " ended" : "");
    }
  }

  static std::string AuditText(const Hub::Audit& a) {
    std::string out;
    for (const Hub::Audit::Session& s : a.sessions) {
      out += fmt::format("  {} reads={} writing={} ready=[{}] whole=[{}] alerts={}/{}{}\n", s.id, s.reads, s.writing,
                         fmt::join(s.ready, " "), fmt::join(s.whole, " "), s.alerts, s.held_alerts,
                         s.ended ? " ended" : "");
    }
    for (const Hub::Audit::List& l : a.lists) {
      out += fmt::format("  list {} v{} rows={} changes={} kept={} readers={}{}\n", l.key, l.version, l.rows,
                         l.changes, l.kept, l.readers, l.reader_older ? " (a reader writes an older version)" : "");
    }
    out += fmt::format("  kept {} of {}\n", a.kept, kBudget);
    return out;
  }

  const unsigned seed_;
  base::ManualClock clock_{base::FromUnixSeconds(testing::kStart)};
  std::shared_ptr<testing::FakeSource> src_ = std::make_shared<testing::FakeSource>(clock_);
  asio::io_context io_;  // the clients' calls; polled by the model's thread only
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  HeldThreads threads_;
  std::shared_ptr<Hub> hub_;
  std::mt19937 rng_;
  int step_ = 0;
  int next_id_ = 0;
  int version_ = 0;
  int failures_ = 0;
  bool random_ = false;
  bool in_flush_ = false;
  bool refusing_ = false;  // thread starts are refused
  int listed_at_ = -1;     // the step at which the new cluster object lists; -1: it has listed
  base::SysTime object_from_ = clock_.Now();  // when the cluster object began to list
  std::set<std::string> overdue_;             // its kinds whose listing passed the bound
  bool hold_passed_ = false;                  // it began listing kube::kHoldBound ago or more
  // Its pods' first listing: the refusals planned, by the step they come at; whether they are to
  // last; whether they lasted (the pods count as listed and show none) and the step that ends it.
  std::map<int, base::Error> pods_answers_;
  bool pods_lasting_ = false;
  bool pods_refused_ = false;
  int refusal_ends_at_ = -1;
  bool refusal_for_good_ = false;  // in the quiet end: a refusal that lasts does not end
  int pods_stale_until_ = -1;  // its pods' watch fails since they listed until then; -1: it does not
  int widgets_stale_until_ = -1;  // as the pods', for the widgets' watch
  int silent_until_ = -1;  // the API server does not answer until then; -1: it answers
  int pods_headway_at_ = -1;  // the failing first listing of the pods gets pages from then; -1: not
  bool pods_shown_ = true;  // its pods' cache shows the cluster's pods
  // The server's secrets fail (or never answer: silent) until then; -1: they do not. The object's
  // listing of them has not listed meanwhile.
  int secrets_broken_until_ = -1;
  bool secrets_silent_ = false;
  bool secrets_listing_ = false;
  // Watch scope "lazy": its times, and the step until which the widgets rest.
  bool lazy_ = false;
  testing::FakeCluster::LazyWatches lazy_times_{};
  int widgets_quiet_until_ = -1;
  int widgets_closed_until_ = -1;  // no session names the widgets' list until then
  TriageBoard board_;      // the cluster's triage board
  // What the cluster holds (a cluster object that has listed shows it): the pods, the widgets (none
  // while their type is gone), and since when each object has been there, by id (the step it was
  // last made).
  kube::RowMap pods_truth_;
  std::optional<kube::RowMap> widgets_truth_;
  std::map<std::string, int> pods_alive_since_, widgets_alive_since_;
  int pods_fail_until_ = -1, widgets_fail_until_ = -1;  // reads fail until then; -1: they do not
  int widgets_listed_at_ = -1;  // the step at which the widgets' new watch lists; -1: it has
  // Whether the lists of a kind can be read (the cluster object has listed it, its reads do not
  // fail), and the last two steps at which they could for the whole step and were marked: a list's
  // version then holds every object the cluster has held since before the earlier of them.
  struct Readable {
    bool in = true;
    bool disturbed = false;  // in or out changed during the step
    bool marked = false;     // the kind was marked dirty before the step's flush
    int last = -1, before = -1;
    void Gone() {
      in = false;
      disturbed = true;
    }
    void Back() {
      in = true;
      disturbed = true;
    }
    void StepEnded(int step) {
      if (in && !disturbed && marked) {
        before = last;
        last = step;
      }
      disturbed = marked = false;
    }
  };
  Readable pods_, widgets_;
  Script script_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  std::deque<std::unique_ptr<Client>> clients_;  // never shrinks: a client that left may come back
  std::vector<std::string> trace_;
  std::string report_;
};

// ---- scripted races

// A client removes a list while the flush stores and offers that list's change: what the session held
// of it goes with it, it holds back no one, and another session's list of all pods comes at once.
TEST(HubModel, AListRemovedWhileItsChangeGoesOutHoldsBackNoOne) {
  World w(1);
  Client& a = w.OpenClient(Kind::kReader, {"dev|list|pods|big", "alerts"});
  Client* other = nullptr;
  w.RunScript(
      6,
      [&](std::string_view where, int step) {
        if (step == 2 && !other && where == "list version made") {
          ASSERT_TRUE(w.Update(a, {}, {"dev|list|pods|big"}));
          // Another window opens the list of all pods right there.
          other = &w.OpenClient(Kind::kReader, {"dev|list|pods|"});
        }
      },
      [&](int step) {
        w.PutPod(PodRow("big", "pod-0", fmt::format("b{}", step)));
        w.hub().MarkKindDirty("dev", "pods");
      });
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->snapshots["dev|list|pods|"], 1) << "the other window's list came whole once, then deltas";
}

// A client names a list it holds again while the flush stores a change of it in which a pod is
// created, then deleted at the next: its table ends as the cluster's, without that pod.
TEST(HubModel, AListNamedAgainWhileItsChangeGoesOutGetsItWholeAndCurrent) {
  World w(1);
  Client& a = w.OpenClient(Kind::kReader, {"dev|list|pods|small", "dev|list|pods|"});
  bool named = false;
  w.RunScript(
      6,
      [&](std::string_view where, int step) {
        if (step == 2 && !named && where == "list version made") {
          named = true;
          ASSERT_TRUE(w.Update(a, {"dev|list|pods|small"}, {}));
        }
      },
      [&](int step) {
        if (step == 2) w.PutPod(PodRow("small", "temp-x"));
        if (step == 3) w.DeletePod("small/temp-x");
        if (step != 2 && step != 3) w.PutPod(PodRow("small", "pod-0", fmt::format("s{}", step)));
        w.hub().MarkKindDirty("dev", "pods");
      });
  EXPECT_TRUE(named);
}

// A session holds the list of all pods alone. Pod A changes; while the flush holds the rows it read
// for the change, the session removes the list, pod B changes and the session names the list again,
// and its snapshot worker stores the list as it is now. The flush's older rows never replace them:
// B's change stays in the session's view.
TEST(HubModel, AListNamedAgainWhileABroadcastHoldsOlderRowsNeverGoesBack) {
  World w(1);
  Client& t = w.OpenClient(Kind::kReader, {"dev|list|pods|", "alerts"});
  bool named = false;
  w.RunScript(
      6,
      [&](std::string_view where, int step) {
        if (step == 2 && !named && where == "list rows read") {
          named = true;
          ASSERT_TRUE(w.Update(t, {}, {"dev|list|pods|"}));
          w.PutPod(PodRow("small", "pod-1", "B"));
          ASSERT_TRUE(w.Update(t, {"dev|list|pods|"}, {}));
          w.RunAll();  // its snapshot worker reads and stores the list
        }
      },
      [&](int step) {
        if (step != 2) return;
        w.PutPod(PodRow("small", "pod-0", "A"));
        w.hub().MarkKindDirty("dev", "pods");
      });
  EXPECT_TRUE(named);
}

// A session names the overview; its snapshot worker computes it, and before it stores it the overview
// changes and a flush stores the new one for the topic's other subscriber. The session gets its
// snapshot, then the new overview.
TEST(HubModel, ABlobSnapshotComputedBeforeNewerContentIsFollowedByIt) {
  World w(1);
  w.OpenClient(Kind::kReader, {"dev|overview"});
  Client* s = nullptr;
  w.RunScript(
      6, [](std::string_view, int) {},
      [&](int step) {
        if (step != 2) return;
        ++w.overview_n;
        w.SetOverview();
        w.hub().MarkDirty({"dev|overview"});
      },
      [&](int step) {
        if (step != 2) return;
        s = &w.OpenClient(Kind::kReader, {"alerts"});
        ASSERT_TRUE(w.Update(*s, {"dev|overview"}, {}));
        w.RunUntil("whole made");  // its worker computed the overview as it is now
      });
  ASSERT_NE(s, nullptr);
}

// A session names the overview again after it changed and before a flush stored the change: its
// snapshot worker computes it as it is now. Then the context is connected anew, and the new cluster
// object holds the overview back until it has listed. Named once more meanwhile, the session keeps
// showing its newer overview (the one the topic holds was read before it) until a newer one comes.
// (Seed 46 of the model found it.)
TEST(HubModel, ABlobNamedAgainWhileItsViewIsHeldBackNeverGoesBack) {
  World w(1);
  Client& s = w.OpenClient(Kind::kReader, {"dev|overview"});
  w.RunScript(
      6, [](std::string_view, int) {},
      [&](int step) {
        if (step >= 3) return;
        ++w.overview_n;
        w.SetOverview();
        w.hub().MarkDirty({"dev|overview"});
      },
      [&](int step) {
        if (step == 3) {
          ++w.overview_n;
          w.SetOverview();
          ASSERT_TRUE(w.Update(s, {"dev|overview"}, {}));
          w.RunAll();  // its worker computes and stores its snapshot
          w.ConnectAnew();
        }
        if (step == 4) {
          ASSERT_TRUE(w.Update(s, {"dev|overview"}, {}));
        }
      });
}

// ---- seeds

// The same seed gives the same run: every action, every step a thread of the hub took, every envelope
// each client received and the hub's state after each flush.
TEST(HubModelReplay, ASeedGivesTheSameTraceTwice) {
  std::vector<std::string> traces[2];
  for (auto& trace : traces) {
    World w(7);
    w.RunRandom();
    trace = w.Trace();
  }
  ASSERT_FALSE(traces[0].empty());
  const auto diff = std::mismatch(traces[0].begin(), traces[0].end(), traces[1].begin(), traces[1].end());
  EXPECT_TRUE(diff.first == traces[0].end() && diff.second == traces[1].end())
      << "the runs part at line " << (diff.first - traces[0].begin()) << ":\n  "
      << (diff.first == traces[0].end() ? std::string("(end)") : *diff.first) << "\n  "
      << (diff.second == traces[1].end() ? std::string("(end)") : *diff.second);
}

class HubModelSeeds : public ::testing::TestWithParam<unsigned> {};

TEST_P(HubModelSeeds, ReadersConvergeWithinTheBudget) {
  World w(GetParam());
  w.RunRandom();
}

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
