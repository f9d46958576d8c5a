// A seeded model of the hub's admission rule on its manual clock. Sessions that read (pausing for
// less than stall_after), sessions that stall and come back, and sessions that never read open and
// close, add and remove topics ("alerts" among them) over lists larger than a session's part and
// than the pool, while the cluster changes at every flush. Throughout, the memory stays within its
// bound and the turn for the pool is held only by a session that waits for it. Once the changes
// stop, every session that reads holds tables equal to the cluster within a bounded number of
// flushes, and gets deltas only from then on; nothing whole is built for sessions that the rule
// refuses, and refreshes keep their pace; when every session has closed, every count is back to 0.
//
// A run is a function of its seed: the hub computes snapshots on one thread, and the streams take
// what they are given only when the model lets them, between flushes, each step waiting until the
// hub's threads and the streams have settled. Each seed is one run; TORVANE_HUB_MODEL_SEEDS sets how
// many run (default 24). A seed that once found a fault stays below as a case of its own.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using testing::PodRow;
using testing::RecordingStream;
using testing::SpellingOf;
using testing::StatusOf;
using testing::Table;

constexpr std::size_t kHubBytes = 2u << 20;
constexpr auto kStep = 300ms;  // the clock's move at each flush
constexpr int kStallSteps = 10;  // stall_after (3 s) in steps
constexpr const char* kWidgets = "example.com/v1/widgets";
constexpr const char* kScraped = "scrape|small/pod-0";

// Pod namespaces and their sizes: "big" is larger than the pool (1 MiB), "mid" than any part
// (at most 256 KiB), "small" fits every part; the list of all pods holds all three.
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

enum class Kind { kReader, kStaller, kNever };

// One client of the model: what it names, its connection, and its tables as a user interface keeps
// them.
struct Client {
  std::string id;
  Kind kind = Kind::kReader;
  std::set<std::string> topics;
  std::shared_ptr<testing::Client> call;    // null while disconnected
  RecordingStream* stream = nullptr;        // the call's
  std::size_t seen = 0;                     // envelopes of `stream` applied
  std::map<std::string, Table> tables;      // list topics
  std::map<std::string, std::int64_t> blob; // the overview's last "n"
  int paused_until = -1;                    // the step from which its stream reads again
  int reconnect_at = -1;                    // disconnected: the step it comes back
  std::map<std::string, int> snapshots;     // list snapshots received, by topic
};

class HubModel : public testing::HubTest {
 protected:
  HubModel() : HubTest(HubOptions{.heartbeat = 1h, .hub_bytes = kHubBytes, .snapshot_workers = 1}) {}
  ~HubModel() override {
    // Held writes go, so that the harness can end every call.
    for (auto& s : streams_) s->Resume();
    h.reset();
  }

  void Run(unsigned seed) {
    rng_.seed(seed);
    SetUpCluster();
    for (int i = 0; i < 2; ++i) OpenClient(Kind::kReader);
    OpenClient(Kind::kStaller);
    OpenClient(Kind::kNever);

    // Changes at every flush, with clients coming, going and changing their topics.
    constexpr int kChanging = 90;
    for (; step_ < kChanging; ++step_) {
      Act();
      Change();
      Step();
      if (HasFatalFailure() || failures_ > 3) return;
    }
    // Quiet: stallers come back; readers still pause for a while, then read on.
    for (Client& c : clients_) {
      if (c.kind == Kind::kStaller) c.paused_until = step_;
    }
    constexpr int kQuiet = 80;  // the bound on flushes to converge
    std::optional<int> converged;
    for (int i = 0; i < kQuiet && !converged; ++i, ++step_) {
      if (i < kQuiet / 2) PauseReaders();
      if (i == kQuiet / 2) {
        for (Client& c : clients_) {
          if (c.kind != Kind::kNever) c.paused_until = step_;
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
    for (const Client& c : clients_) before[c.id] = c.snapshots;
    Change();
    Step();
    ++step_;
    EXPECT_TRUE(Converged(/*report=*/true)) << report_;
    for (const Client& c : clients_) {
      if (c.kind == Kind::kNever || !c.call) continue;
      EXPECT_EQ(c.snapshots, before[c.id]) << c.id << " got a list whole again where a delta would do";
    }

    // Nothing changes: nothing whole is built for the sessions that the rule refuses, and the
    // refresh behind the scrape keeps its pace.
    const std::uint64_t refused = hub().Inspect().wholes_refused;
    const int refreshes = dev->RefreshCalls("scrape");
    constexpr int kIdle = 40;  // 12 s
    for (int i = 0; i < kIdle; ++i, ++step_) Step();
    EXPECT_EQ(hub().Inspect().wholes_refused, refused) << "whole envelopes were built for sessions that refused them";
    EXPECT_LE(dev->RefreshCalls("scrape") - refreshes, kIdle * kStep / HubOptions{}.series_every + 1)
        << "the scrape was refreshed faster than its pace";

    // Every count returns to 0 once every session has closed.
    for (Client& c : clients_) Disconnect(c);
    ASSERT_TRUE(hub().WaitIdle(60s));
    Flush();
    const Hub::Memory held = hub().Held();
    EXPECT_EQ(held.parts, 0u);
    EXPECT_EQ(held.pool, 0u);
    EXPECT_EQ(held.total, 0u);
  }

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
    // The scrape's blob is larger than what a part holds beside a few envelopes.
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

  void OpenClient(Kind kind) {
    Client& c = clients_.emplace_back();
    c.id = fmt::format("s{}", next_id_++);
    c.kind = kind;
    c.topics = RandomTopics();
    if (kind == Kind::kReader && !c.topics.contains("alerts") && Chance(0.5)) c.topics.insert("alerts");
    if (kind == Kind::kNever) c.paused_until = INT32_MAX;
    Connect(c);
  }

  void Connect(Client& c) {
    // Its writes wait until the model lets its stream take them (Deliver).
    auto& stream = *streams_.emplace_back(std::make_unique<RecordingStream>());
    stream.Pause();
    c.stream = &stream;
    c.seen = 0;
    c.tables.clear();
    c.blob.clear();
    c.reconnect_at = -1;
    c.call = h->Open(c.id, {c.topics.begin(), c.topics.end()}, /*sync=*/false, &stream);
    Quiesce();
  }

  void Disconnect(Client& c) {
    if (!c.call) return;
    c.stream->Resume();
    h->Close(*c.call);
    c.call = nullptr;
    Quiesce();
  }

  // The clients' moves of one step: come and go, change topics, pause.
  void Act() {
    if (clients_.size() < 7 && Chance(0.06)) {
      const int r = Rand(0, 3);
      OpenClient(r < 2 ? Kind::kReader : r == 2 ? Kind::kStaller : Kind::kNever);
    }
    if (Chance(0.02)) {
      Client& c = clients_[Rand(0, static_cast<int>(clients_.size()) - 1)];
      Disconnect(c);
      c.reconnect_at = step_ + Rand(1, 10);
    }
    for (Client& c : clients_) {
      if (!c.call) continue;
      std::vector<std::string> add, remove;
      if (Chance(0.08)) {
        const std::string t = Universe()[Rand(0, static_cast<int>(Universe().size()) - 1)].topic;
        add.push_back(t);  // also one it holds: it gets it whole again
      }
      if (!c.topics.empty() && Chance(0.06)) {
        auto it = c.topics.begin();
        std::advance(it, Rand(0, static_cast<int>(c.topics.size()) - 1));
        remove.push_back(*it);
        if (Chance(0.3)) add.push_back(*it);  // removed and named again at once
      }
      if (add.empty() && remove.empty()) continue;
      const base::Status st = h->Update(c.id, add, remove);
      Quiesce();
      if (!st) continue;  // the session ended meanwhile (its stream was cut): it reconnects
      for (const std::string& t : remove) {
        c.topics.erase(t);
        c.tables.erase(t);
        c.blob.erase(t);
      }
      for (const std::string& t : add) c.topics.insert(t);
    }
    PauseReaders();
    for (Client& c : clients_) {
      if (c.kind == Kind::kStaller && c.paused_until < step_ && Chance(0.05)) c.paused_until = step_ + Rand(12, 40);
    }
    Reconnect();
  }

  // A reader pauses to decode for less than stall_after now and then.
  void PauseReaders() {
    for (Client& c : clients_) {
      if (c.kind == Kind::kReader && c.paused_until < step_ && Chance(0.2)) {
        c.paused_until = step_ + Rand(1, kStallSteps - 1);
      }
    }
  }

  void Reconnect() {
    for (Client& c : clients_) {
      if (!c.call && c.reconnect_at >= 0 && c.reconnect_at <= step_) Connect(c);
    }
  }

  // The cluster's changes of one step.
  void Change() {
    ++version_;
    for (int n = Rand(1, 6); n > 0; --n) {
      auto it = Namespaces().begin();
      std::advance(it, Rand(0, static_cast<int>(Namespaces().size()) - 1));
      const auto& [ns, size] = *it;
      const std::string name = fmt::format("pod-{}", Rand(0, size - 1));
      if (Chance(0.1)) {
        dev->DeleteRow("pods", ns + "/" + name);
      } else {
        dev->PutRow("pods", PodRow(ns, name, fmt::format("v{}", version_)));
      }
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

  // One flush on the clock; the sessions the hub ended gone; what the clients that read now were
  // given taken; what they received applied; and the invariants checked.
  void Step() {
    {
      // The streams wait while the hub flushes: what they do meanwhile (a write that the hub cut off
      // returning its room) happens after it, whatever the threads' timing.
      std::promise<void> frozen, thaw;
      boost::asio::post(h->io(), [&frozen, done = thaw.get_future()]() mutable {
        frozen.set_value();
        done.wait();
      });
      frozen.get_future().wait();
      if (std::getenv("TORVANE_HUB_MODEL_TRACE") != nullptr) fmt::print(stderr, "before {}\n{}", step_, AuditText());
      clock.Advance(kStep);
      Flush();
      const bool idle = hub().WaitIdle(60s);
      thaw.set_value();
      ASSERT_TRUE(idle);
    }
    Quiesce();
    if (std::getenv("TORVANE_HUB_MODEL_TRACE") != nullptr) fmt::print(stderr, "step {}\n{}", step_, AuditText());
    CheckInvariants(/*flushed=*/true);
    for (const Hub::Audit::Session& s : hub().Inspect().sessions) {
      if (!s.ended) continue;
      for (Client& c : clients_) {
        if (c.id == s.id && c.call) {
          ASSERT_EQ(c.call->result.wait_for(60s), std::future_status::ready);
        }
      }
    }
    Deliver();
    for (Client& c : clients_) Receive(c);
    CheckInvariants(/*flushed=*/false);
  }

  bool Reads(const Client& c) const { return c.call && c.paused_until <= step_; }

  // Waits until the hub's threads are idle, the sessions it ended are gone and every other stream has
  // either a write under way or nothing queued: checked on the streams' own thread, where a write and
  // its queue's state change together.
  void Quiesce() {
    ASSERT_TRUE(hub().WaitIdle(60s));
    Settle([](const Hub::Audit::Session& s) { return !s.ended && (s.queued == 0 || s.writing); });
  }

  void Settle(const std::function<bool(const Hub::Audit::Session&)>& done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      std::promise<bool> idle;
      boost::asio::post(h->io(), [&] {
        const Hub::Audit a = hub().Inspect();
        idle.set_value(std::all_of(a.sessions.begin(), a.sessions.end(), done));
      });
      if (idle.get_future().get()) return;
    }
    FAIL() << "streams did not settle";
  }

  // The streams of the clients that read now take everything queued for them, then hold their
  // writes again.
  void Deliver() {
    std::set<std::string> reading;
    for (Client& c : clients_) {
      if (!Reads(c)) continue;
      reading.insert(c.id);
      c.stream->Resume();
    }
    Settle([&](const Hub::Audit::Session& s) {
      return !reading.contains(s.id) || s.ended || (s.queued == 0 && !s.writing);
    });
    for (Client& c : clients_) {
      if (reading.contains(c.id)) c.stream->Pause();
    }
  }

  void Receive(Client& c) {
    if (!c.call) return;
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
    // A session the hub ended (it stopped reading while readers needed its room) reconnects.
    if (c.call->result.wait_for(0s) == std::future_status::ready) {
      const base::Status st = h->Close(*c.call);
      c.call = nullptr;
      c.reconnect_at = step_ + Rand(1, 10);
      if (st) ADD_FAILURE() << c.id << "'s call ended without an error";
    }
  }

  // `flushed`: right after a flush, before any stream took what it was given, when the turn the rule
  // reads must be the first of the sessions that wait for the pool now.
  void CheckInvariants(bool flushed) {
    const Hub::Audit a = hub().Inspect();
    const Hub::Memory held = hub().Held();
    std::string bad;
    if (held.parts > kHubBytes / 2) bad += fmt::format("the parts hold {} bytes; ", held.parts);
    if (held.total > kHubBytes + a.largest) bad += fmt::format("the envelopes hold {} bytes; ", held.total);
    std::optional<std::uint64_t> first;
    for (const Hub::Audit::Session& s : a.sessions) {
      if (s.turn && s.flows && !s.pooled_whole && !s.ended) first = std::min(first.value_or(UINT64_MAX), *s.turn);
      for (const std::string& t : s.waiting) {
        if (t == "alerts" || std::find(s.whole.begin(), s.whole.end(), t) == s.whole.end()) {
          bad += fmt::format("{} waits for the pool for {}, which it does not wait for whole; ", s.id, t);
        }
      }
    }
    if (flushed && a.first_turn != first) {
      bad += fmt::format("the turn that may take the pool is {}, where the first of those that wait is {}; ",
                         a.first_turn ? std::to_string(*a.first_turn) : "none", first ? std::to_string(*first) : "none");
    }
    if (!bad.empty()) {
      ++failures_;
      ADD_FAILURE() << "step " << step_ << ": " << bad << "\n" << AuditText();
    }
  }

  // Whether every session that reads holds tables equal to the cluster for each list it names, and
  // the last overview; what differs goes to report_ when `report`.
  bool Converged(bool report) {
    report_.clear();
    bool all = true;
    for (const Client& c : clients_) {
      if (c.kind == Kind::kNever || !c.call) {
        if (c.kind != Kind::kNever) {
          all = false;
          if (report) report_ += fmt::format("{} is not connected\n", c.id);
        }
        continue;
      }
      for (const std::string& t : c.topics) {
        const Spec* spec = SpecOf(t);
        std::optional<std::map<std::string, std::string>> want;
        if (spec->type == Spec::kPods) want = StatusOf(*dev->RowsCopy("pods", spec->ns));
        if (spec->type == Spec::kWidgets) want = StatusOf(kube::CopyRows(*dev->GenericRows(kWidgets, "")));
        if (want) {
          auto table = c.tables.find(t);
          const bool same = table != c.tables.end() && table->second.Status() == *want;
          if (!same && report) {
            report_ += fmt::format("{} {}: {} rows, want {}\n", c.id, t,
                                   table == c.tables.end() ? -1 : static_cast<int>(table->second.rows.size()),
                                   want->size());
          }
          all = all && same;
        } else if (spec->type == Spec::kOverview) {
          auto got = c.blob.find(t);
          const bool same = got != c.blob.end() && got->second == overview_n_;
          if (!same && report) report_ += fmt::format("{} {}: stale\n", c.id, t);
          all = all && same;
        }
      }
    }
    if (report) report_ += AuditText();
    return all;
  }

  // The state the rule reads, for a failure's message.
  std::string AuditText() const {
    std::string out;
    const Hub::Audit a = const_cast<HubModel*>(this)->hub().Inspect();
    for (const Hub::Audit::Session& s : a.sessions) {
      out += fmt::format("  {} reads={} flows={} waiting=[{}] whole=[{}] turn={} part={} pooled={}{} queued={}{}\n",
                         s.id, s.reads, s.flows, fmt::join(s.waiting, " "), fmt::join(s.whole, " "),
                         s.turn ? std::to_string(*s.turn) : "-", s.part, s.pooled, s.pooled_whole ? " (a whole)" : "",
                         s.queued, s.ended ? " ended" : "");
    }
    const Hub::Memory held = const_cast<HubModel*>(this)->hub().Held();
    out += fmt::format("  first turn {}; held {}/{}/{}\n", a.first_turn ? std::to_string(*a.first_turn) : "none",
                       held.parts, held.pool, held.total);
    return out;
  }

  std::mt19937 rng_;
  int step_ = 0;
  int next_id_ = 0;
  int version_ = 0;
  int failures_ = 0;
  std::int64_t overview_n_ = 0;
  std::deque<Client> clients_;  // never shrinks: a client that left may come back
  std::vector<std::unique_ptr<RecordingStream>> streams_;  // outlive the calls that write into them
  std::string report_;
};

// Seeds that found faults.
// A session refused a list for want of the pool's room removed it, keeping "alerts", and held the
// first turn for good: another reader never got the list of all pods while the pool stood empty.
TEST_F(HubModel, ATurnHeldBySessionThatWaitsForNothing) { Run(4); }
// The same, and a reader whose delta of the list of all pods had been refused waited for the list
// whole behind it: its table stayed stale.
TEST_F(HubModel, ARefusedDeltaBehindATurnHeldForNothing) { Run(12); }

class HubModelSeeds : public HubModel, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HubModelSeeds, ReadersConvergeWithinTheBound) { Run(GetParam()); }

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
