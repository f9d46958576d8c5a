// Order under concurrency in the hub: a list's version only moves forward whoever publishes it and
// whatever sessions do meanwhile; a session's own snapshot of a blob or triage board does not hide
// content stored while it was computed; a reader's first lists wait neither for the snapshot work of
// sessions that do not read nor behind its own large lists; a broadcast read before a session's
// snapshot never takes the session back; rows are encoded by the hub's workers, never by a stream;
// and what the streams that read hold is counted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lib/connect/codec.h"
#include "src/rpc/hub.h"
#include "src/rpc/list_wire.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::AuditShows;
using testing::GotDelta;
using testing::GotWhole;
using testing::HubTest;
using testing::LogFile;
using testing::ManyPods;
using testing::PodRow;
using testing::RecordingStream;
using testing::StalledClients;
using testing::Table;
using testing::Topics;

// A hub whose step hook runs the test's function (set at any time; called from the flush's thread and
// the hub's own).
class StepTest : public HubTest {
 protected:
  explicit StepTest(HubOptions options = {})
      : HubTest([this, options]() mutable {
          options.step = [this](std::string_view where) {
            std::function<void(std::string_view)> fn;
            {
              std::lock_guard lock(step_mu_);
              fn = on_step_;
            }
            if (fn) fn(where);
          };
          return options;
        }()) {}

  // Runs `fn` once, at the first step named `where` on any thread.
  void AtStep(std::string where, std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(step_mu_);
    on_step_ = [where = std::move(where), fn = std::move(fn), done](std::string_view at) {
      if (at == where && !done->exchange(true)) fn();
    };
  }

  // Waits until the list (by its plain key) has a version stored.
  bool WaitStored(const std::string& key) {
    return AuditShows(hub(), [&](const Hub::Audit& audit) {
      return std::ranges::any_of(audit.lists, [&](const auto& l) { return l.key == key && l.version != 0; });
    });
  }

  // Waits until the session's stream waits for topics it named before a large write.
  bool WaitHolding(const std::string& id) {
    return AuditShows(hub(), [&](const Hub::Audit& audit) {
      return std::ranges::any_of(audit.sessions, [&](const auto& s) { return s.id == id && s.holding; });
    });
  }

  std::mutex step_mu_;  // guards on_step_
  std::function<void(std::string_view)> on_step_;
};

// ---- a list's version only moves forward

struct ForwardCase {
  const char* name;
  const char* where;   // the step of the publisher at which the session acts
  bool slow = false;   // the list is broadcast on a thread of its own
  bool held = false;   // the source keeps rows with their readings: the object changes go first
  // Whether the publisher read the rows before the snapshot worker read those that stand: then its
  // dropped store is logged. A publisher that read them after is only sent to read again.
  bool older = true;
};

class ForwardTest : public StepTest, public ::testing::WithParamInterface<ForwardCase> {
 protected:
  ForwardTest() : StepTest(HubOptions{.slow_list = GetParam().slow ? 1ns : std::chrono::hours(1)}) {}
};

// A session holds the list of all pods alone. Pod A changes; while a publisher has read the list's rows,
// the session removes the list, pod B changes and the session names the list again: its snapshot
// worker stores the list as it is now. The publisher's older rows never replace them: the session's
// view and a fresh session's snapshot show both changes, and the dropped store is logged once.
TEST_P(ForwardTest, APublishersOlderReadNeverReplacesNewerRows) {
  LogFile log;
  const std::string list = "dev|list|pods|";
  auto t = h->Open("t", {list});
  Table view;
  for (const auto& e : h->Drain(*t)) view.Apply(e);
  ASSERT_EQ(view.rows.size(), 3u);
  if (GetParam().held) dev->HoldRows("pods", *dev->RowsCopy("pods", ""));
  if (GetParam().slow) {
    // The list's first broadcast measures it, so that the next goes on a thread of its own.
    dev->PutRow("pods", PodRow("a", "web-1", "warm"));
    hub().MarkKindDirty("dev", "pods");
    Flush();
    ASSERT_TRUE(hub().WaitIdle(60s));
    for (const auto& e : h->Drain(*t)) view.Apply(e);
  }

  dev->PutRow("pods", PodRow("a", "web-0", "A1"));
  if (GetParam().held) dev->HoldRows("pods", *dev->RowsCopy("pods", ""));
  hub().MarkKindDirty("dev", "pods");
  AtStep(GetParam().where, [&] {
    ASSERT_TRUE(h->Update("t", {}, {list}));
    dev->PutRow("pods", PodRow("b", "db-0", "B1"));
    if (GetParam().held) dev->HoldRows("pods", *dev->RowsCopy("pods", ""));
    ASSERT_TRUE(h->Update("t", {list}));
    ASSERT_TRUE(WaitStored(list)) << "the session's snapshot worker did not store the list";
  });
  Flush();
  ASSERT_TRUE(hub().WaitIdle(60s));
  for (int i = 0; i < 3; ++i) {
    clock.Advance(300ms);
    Flush();
    ASSERT_TRUE(hub().WaitIdle(60s));
  }

  for (const auto& e : h->Drain(*t)) view.Apply(e);
  const std::map<std::string, std::string> want = {{"a/web-0", "A1"}, {"a/web-1", GetParam().slow ? "warm" : "Running"},
                                                   {"b/db-0", "B1"}};
  EXPECT_EQ(view.Status(), want) << "the session's view";
  auto fresh = h->Open("fresh", {list});
  Table snapshot;
  for (const auto& e : h->Drain(*fresh)) snapshot.Apply(e);
  EXPECT_EQ(snapshot.Status(), want) << "a fresh session's snapshot";
  EXPECT_EQ(log.Lines("read the rows of dev|list|pods|").size(), GetParam().older ? 1u : 0u)
      << (GetParam().older ? "the dropped store is logged once, with its publisher"
                           : "a read newer than the rows that stand was called older");
}

INSTANTIATE_TEST_SUITE_P(Publishers, ForwardTest,
                         ::testing::Values(ForwardCase{"TheFlush", "list rows read"},
                                           ForwardCase{"ASlowListsThread", "list rows read", /*slow=*/true},
                                           ForwardCase{"TheObjectChanges", "object changes read", /*slow=*/false,
                                                       /*held=*/true},
                                           ForwardCase{"TheFlushReadingAfterTheWorker", "list ticket taken",
                                                       /*slow=*/false, /*held=*/false, /*older=*/false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a snapshot computed while newer content is stored

struct LateCase {
  const char* name;
  std::string topic;
  std::function<void(testing::FakeCluster&, int n)> set;         // content number n
  std::function<int(const v1::Envelope&)> number;                 // the number an envelope shows; -1: none
};

class LateSnapshotTest : public StepTest, public ::testing::WithParamInterface<LateCase> {};

// A session's snapshot of a blob or triage board is computed; before it is stored, the content changes
// and a flush stores the new content for the topic's other subscribers, while the session's stream is
// busy. The session gets its snapshot, then the new content.
TEST_P(LateSnapshotTest, ContentStoredWhileASnapshotIsComputedStillReachesTheSession) {
  const LateCase& c = GetParam();
  c.set(*dev, 1);
  auto other = h->Open("other", {c.topic});
  ASSERT_FALSE(h->Drain(*other).empty());
  auto s = h->Open("s", {});
  AtStep("whole made", [&] {
    // On the snapshot worker, with its content computed.
    c.set(*dev, 2);
    hub().MarkDirty({c.topic});
    hub().MarkKindDirty("dev", "pods");
    Flush();
  });
  // The session's stream is busy with an alert meanwhile: it takes the topic once both are stored.
  s->stream.Pause();
  v1::Alert busy;
  busy.set_cluster("busy");
  hub().PushAlert(busy);
  ASSERT_TRUE(s->stream.WaitHeld());
  ASSERT_TRUE(h->Update("s", {c.topic}));
  ASSERT_TRUE(hub().WaitIdle(60s));
  s->stream.Resume();
  auto last = [&](const std::vector<v1::Envelope>& got) {
    int n = -1;
    for (const auto& e : got) {
      if (e.topic() == c.topic && c.number(e) >= 0) n = c.number(e);
    }
    return n;
  };
  EXPECT_TRUE(s->stream.WaitUntil([&](const auto& got) { return last(got) == 2; }))
      << "the session kept the content its snapshot was computed from: " << last(s->stream.All());
}

// The blob and the triage board, each as a number that a test sets and reads back.
std::vector<LateCase> WholeTopics() {
  return {LateCase{"Overview", "dev|overview",
                   [](testing::FakeCluster& d, int n) { d.SetBlob("overview", boost::json::object{{"n", n}}); },
                   [](const v1::Envelope& e) {
                     return e.has_blob() ? static_cast<int>(e.blob().fields().at("n").number_value()) : -1;
                   }},
          LateCase{"Triage", "dev|triage",
                   [](testing::FakeCluster& d, int n) {
                     TriageBoard board;
                     board.crit = n;
                     d.SetTriage(board);
                   },
                   [](const v1::Envelope& e) { return e.has_triage() ? e.triage().crit() : -1; }}};
}

INSTANTIATE_TEST_SUITE_P(Topics, LateSnapshotTest, ::testing::ValuesIn(WholeTopics()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a broadcast read before a session's snapshot

class EarlyBroadcastTest : public StepTest, public ::testing::WithParamInterface<LateCase> {};

// A flush's broadcast of a blob or triage board has read content 1 and not stored it yet when the
// content becomes 2 and a session joins: its snapshot reads 2, and the session shows it. The
// broadcast, stored after the snapshot but read before it, never takes the session back to 1; the
// next flush brings what the cluster holds.
TEST_P(EarlyBroadcastTest, ABroadcastReadBeforeASessionsSnapshotNeverTakesItBack) {
  const LateCase& c = GetParam();
  c.set(*dev, 0);
  auto other = h->Open("other", {c.topic});  // so that flushes broadcast the topic
  ASSERT_FALSE(h->Drain(*other).empty());
  c.set(*dev, 1);
  auto flushing = std::make_shared<std::atomic<std::thread::id>>();
  auto held = std::make_shared<std::promise<void>>();
  auto release = base::StopSignal::New();
  {
    std::lock_guard lock(step_mu_);
    on_step_ = [=, once = std::make_shared<std::atomic<bool>>(false)](std::string_view at) {
      if (at == "whole made" && std::this_thread::get_id() == flushing->load() && !once->exchange(true)) {
        held->set_value();
        release->Wait();
      }
    };
  }
  hub().MarkDirty({c.topic});
  hub().MarkKindDirty("dev", "pods");
  std::thread flusher([&] {
    flushing->store(std::this_thread::get_id());
    Flush();
  });
  held->get_future().wait();  // the broadcast has read 1
  c.set(*dev, 2);
  auto s = h->Open("s", {c.topic});
  auto numbers = [&](const std::vector<v1::Envelope>& got) {
    std::vector<int> out;
    for (const auto& e : got) {
      if (e.topic() == c.topic && c.number(e) >= 0) out.push_back(c.number(e));
    }
    return out;
  };
  EXPECT_TRUE(s->stream.WaitUntil([&](const auto& got) { return numbers(got) == std::vector<int>{2}; }))
      << fmt::format("{}", fmt::join(numbers(s->stream.All()), " "));
  release->Close();
  flusher.join();
  Flush();
  (void)h->Drain(*s);
  EXPECT_EQ(fmt::format("{}", fmt::join(numbers(s->stream.All()), " ")).find('1'), std::string::npos)
      << "the session went back: " << fmt::format("{}", fmt::join(numbers(s->stream.All()), " "));
  (void)h->Drain(*other);
  const std::vector<int> seen = numbers(other->stream.All());
  EXPECT_EQ(seen.empty() ? -1 : seen.back(), 2) << "the other subscriber ends with what the cluster holds";
}

INSTANTIATE_TEST_SUITE_P(Topics, EarlyBroadcastTest, ::testing::ValuesIn(WholeTopics()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a thread's end

// A snapshot worker's end is told to the step hook once the thread no longer counts in Tasks(); the
// hub is not idle until that call returned, so whoever waits for it may then tear down what the hook
// uses.
TEST_F(StepTest, TheHubIsIdleOnlyOnceTheStepAtAThreadsEndReturned) {
  auto in_hook = base::StopSignal::New();
  auto gate = base::StopSignal::New();
  AtStep(std::string(Hub::kThreadEnded), [&] {
    in_hook->Close();
    gate->Wait();
  });
  auto s = h->Open("s", {"dev|list|pods|"});
  ASSERT_TRUE(in_hook->WaitFor(60s)) << "no snapshot worker ended";
  EXPECT_EQ(hub().Tasks(), 0u) << "a thread at its end step still counts as running";
  EXPECT_FALSE(hub().WaitIdle(50ms)) << "the hub was idle while a thread's end step ran";
  gate->Close();
  EXPECT_TRUE(hub().WaitIdle(60s));
}

// ---- a reader's first lists

// Eight sessions that never read name the lists of all pods of two clusters, whose first reads take
// long. A reader that names the pods of one namespace gets them meanwhile: no snapshot worker waits
// for another's read.
TEST_F(StepTest, SnapshotWorkOfSessionsThatDoNotReadDelaysNoReader) {
  auto dev2 = src->Cluster("dev2");
  dev2->SetRows("pods", ManyPods(10));
  auto gate = base::StopSignal::New();
  auto slow = [gate](const std::string& kind, const std::string& ns) {
    if (kind == "pods" && ns.empty()) gate->Wait();
  };
  dev->OnRows(slow);
  dev2->OnRows(slow);
  {
    StalledClients idle(*h);
    for (int i = 0; i < 8; ++i) idle.Open(fmt::format("idle-{}", i), {"dev|list|pods|", "dev2|list|pods|"});
    auto reader = h->Open("reader", {"dev|list|pods|b"});
    EXPECT_TRUE(reader->stream.WaitUntil([](const auto& got) { return GotWhole(got, {"dev|list|pods|b"}, 1); }))
        << "the reader waited for the other sessions' snapshots";
    gate->Close();
  }
}

// A session names a large list (over a progress piece) and a small one together; the large one is
// ready first. The small one goes first; and while it is still being read, the large write waits
// until the session named its topics kHoldForNew ago.
TEST_F(StepTest, ASessionsSmallListsGoBeforeItsLargeOnes) {
  dev->SetRows("pods", ManyPods(4000));
  dev->PutRow("pods", PodRow("b", "db-0"));
  auto warm = h->Open("warm", {"dev|list|pods|"});  // the large list is read and stored already
  ASSERT_TRUE(warm->stream.WaitUntil([](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, 4001); }));

  auto gate = base::StopSignal::New();
  dev->OnRows([gate](const std::string&, const std::string& ns) {
    if (ns == "b") gate->Wait();
  });
  auto s = h->Open("s", {"dev|list|pods|", "dev|list|pods|b"});
  // The large list is ready, the small one is being read: the large write waits.
  ASSERT_TRUE(WaitHolding("s"));
  gate->Close();
  auto lists = [](const std::vector<v1::Envelope>& got) {
    std::vector<std::string> out;
    for (const auto& e : got) {
      if (e.has_list_snapshot()) out.push_back(e.topic());
    }
    return out;
  };
  ASSERT_TRUE(s->stream.WaitUntil([&](const auto& got) { return lists(got).size() == 2; }));
  EXPECT_EQ(lists(s->stream.All()), (std::vector<std::string>{"dev|list|pods|b", "dev|list|pods|"}))
      << "the small list goes first";

  // The hold ends after kHoldForNew whatever the new topic does.
  auto gate2 = base::StopSignal::New();
  dev->OnRows([gate2](const std::string&, const std::string& ns) {
    if (ns == "c") gate2->Wait();
  });
  auto s2 = h->Open("s2", {"dev|list|pods|", "dev|list|pods|c"});
  ASSERT_TRUE(WaitHolding("s2"));
  clock.Advance(Hub::kHoldForNew);
  Flush();
  EXPECT_TRUE(s2->stream.WaitUntil([&](const auto& got) { return lists(got).size() == 1; }))
      << "the large list still waited once the hold was over";
  gate2->Close();
}

// A stream that takes a given number of envelopes, each as soon as it is granted (a client that reads
// a few envelopes between its other work); what it took is recorded by a RecordingStream.
class MeteredStream final : public connect::MessageSink {
 public:
  // Lets it take `n` more envelopes; from any thread.
  void Grant(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      allowance_ += n;
    }
    nudge_.TryPush(0);
  }
  // Takes back what is left of its grant.
  void Stop() {
    std::lock_guard lock(mu_);
    allowance_ = 0;
  }
  RecordingStream& Recorded() { return recorded_; }

  connect::Codec PayloadCodec() const override { return recorded_.PayloadCodec(); }
  void OnProgress(std::function<void()> fn) override { recorded_.OnProgress(std::move(fn)); }
  asio::awaitable<base::Status> Send(const google::protobuf::Message& message) override {
    co_await granted();
    co_return co_await recorded_.Send(message);
  }
  asio::awaitable<base::Status> SendAssembled(const connect::AssembledMessage& message) override {
    co_await granted();
    co_return co_await recorded_.SendAssembled(message);
  }

 private:
  asio::awaitable<void> granted() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (allowance_ > 0) {
          --allowance_;
          co_return;
        }
      }
      co_await nudge_.AsyncWaitReady(asio::as_tuple(asio::use_awaitable));
      (void)nudge_.TryPop();
    }
  }

  RecordingStream recorded_;
  std::mutex mu_;  // guards allowance_
  std::size_t allowance_ = 0;
  base::BoundedQueue<char> nudge_{1};
};

// A stream takes three envelopes per flush; its session holds a large list and six small topics that
// change at every flush. A change of every row of the large list (a delta over a progress piece) still
// arrives: within a bounded wait behind the small ones (a second of the hub's clock), not never.
TEST_F(StepTest, ALargeListIsNotStarvedBySmallTopicsThatChangeAtEveryFlush) {
  dev->SetRows("pods", ManyPods(4000));
  std::vector<std::string> small;
  for (int i = 0; i < 6; ++i) {
    small.push_back(fmt::format("dev|node|n{}", i));
    dev->SetBlob(fmt::format("node|n{}", i), boost::json::object{{"n", 0}});
  }
  const std::string large = "dev|list|pods|";
  std::vector<std::string> topics = small;
  topics.push_back(large);
  MeteredStream metered;
  metered.Grant(SIZE_MAX / 2);
  auto s = h->Open("s", topics, /*sync=*/false, &metered);
  RecordingStream& got = metered.Recorded();
  ASSERT_TRUE(got.WaitUntil([&](const auto& all) { return GotWhole(all, {large}, 4000) && all.size() >= 7; }));
  // From here on it takes three envelopes per flush, once every one it was granted has gone out.
  ASSERT_TRUE(hub().WaitIdle(60s));
  h->Settle();
  metered.Stop();
  kube::RowMap rows = *dev->RowsCopy("pods", "");
  for (auto& [id, row] : rows) row.Cells["status"].T = "changed";
  dev->SetRows("pods", std::move(rows));
  hub().MarkKindDirty("dev", "pods");
  auto arrived = [&] { return GotDelta(got.All(), large, "a/pod-7", "changed"); };
  int flushes = 0;
  constexpr int kMost = 40;
  for (; flushes < kMost && !arrived(); ++flushes) {
    for (int i = 0; i < 6; ++i) dev->SetBlob(fmt::format("node|n{}", i), boost::json::object{{"n", flushes + 1}});
    hub().MarkDirty(small);
    clock.Advance(300ms);
    Flush();
    const std::size_t before = got.Count();
    metered.Grant(3);
    ASSERT_TRUE(got.WaitUntil([&](const auto& all) { return all.size() == before + 3; }));
  }
  EXPECT_TRUE(arrived()) << "the large list's change did not arrive in " << kMost << " flushes";
  EXPECT_LE(flushes, 7) << "the large list waited longer than a second of the hub's clock behind the small ones";
  metered.Grant(SIZE_MAX / 2);
  h->Close(*s);  // before the stream goes
}

// ---- row forms are made by the hub, never by a stream

class FormsTest : public StepTest {
 protected:
  FormsTest() : StepTest(HubOptions{.history_bytes = 1}) {}
};

// The rows' wire forms are made before a stream writes them: the forms a stream had to make itself
// (FormsMadeAtOpen) stay none.
TEST_F(FormsTest, NoStreamMakesARowsForm) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"RowsBuiltAgainEqualToTheListsKeepTheirForms",
       [this] {
         // A session gets the list whole again (the version it held went with the budget) after the
         // source built every row anew, equal to the rows the list holds, twice.
         auto s = h->Open("s1", {"dev|list|pods|"});
         ASSERT_FALSE(h->Drain(*s).empty());
         s->stream.Pause();
         v1::Alert a;
         a.set_cluster("hold");
         hub().PushAlert(a);
         ASSERT_TRUE(s->stream.WaitHeld());
         for (int i = 0; i < 2; ++i) {
           kube::RowMap rows = *dev->RowsCopy("pods", "");  // copies: new rows, equal, without forms
           rows.at("b/db-0").Cells["status"].T = fmt::format("changed-{}", i);
           dev->SetRows("pods", std::move(rows));
           hub().MarkKindDirty("dev", "pods");
           Flush();
         }
         s->stream.Resume();
         ASSERT_TRUE(GotWhole(h->Drain(*s), {"dev|list|pods|"}, 3));
       }},
      {"ASessionOfAnotherCodecJoiningWhileTheFormsAreMade",
       [this] {
         auto s = h->Open("s2", {"dev|list|pods|"});
         ASSERT_FALSE(h->Drain(*s).empty());
         RecordingStream json(connect::Codec::kJson);
         std::shared_ptr<testing::Client> j;
         AtStep("list version made", [&] {
           j = h->Open("j", {"dev|list|pods|", "alerts"}, /*sync=*/false, &json);
           ASSERT_TRUE(hub().WaitIdle(60s));
         });
         dev->PutRow("pods", PodRow("a", "web-9", "new"));
         hub().MarkKindDirty("dev", "pods");
         Flush();
         ASSERT_TRUE(j);
         EXPECT_TRUE(json.WaitUntil([](const std::vector<v1::Envelope>& got) {
           Table t;
           for (const auto& e : got) t.Apply(e);
           return t.rows.contains("a/web-9");
         }));
         h->Close(*j);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = FormsMadeAtOpen();
    c.run();
    EXPECT_EQ(FormsMadeAtOpen() - before, 0u) << "a stream encoded rows itself";
  }
}

// ---- what streams that read hold

struct ReadersCase {
  const char* name;
  int readers;  // sessions that stop in the middle of a write, each at its own version
};

class ReadersTest : public StepTest, public ::testing::WithParamInterface<ReadersCase> {};

// Readers stop in the middle of a change of a list of which every row changes at every flush, each
// at its own version, while twelve more flushes go by. What the hub says they hold is what their
// changes put that the list no longer shows, each row once: within twice the memory of those rows,
// not the churn of every flush since the oldest of them.
TEST_P(ReadersTest, WhatReadersHoldIsWhatTheirVersionsPutThatTheListNoLongerShows) {
  constexpr int kRows = 2000;
  dev->SetRows("pods", ManyPods(kRows));
  std::vector<std::shared_ptr<testing::Client>> readers;
  for (int i = 0; i < GetParam().readers; ++i) {
    readers.push_back(h->Open(fmt::format("r{}", i), {"dev|list|pods|"}));
    ASSERT_FALSE(h->Drain(*readers.back()).empty());
  }
  int round = 0;
  auto change_all = [&] {
    ++round;
    kube::RowMap rows = *dev->RowsCopy("pods", "");
    for (auto& [id, row] : rows) row.Cells["status"].T = fmt::format("round-{}", round);
    dev->SetRows("pods", std::move(rows));
    hub().MarkKindDirty("dev", "pods");
    clock.Advance(300ms);
    Flush();
  };
  // Reader i stops while it writes the i-th change; the others read it whole.
  for (auto& r : readers) {
    r->stream.Pause();
    change_all();
    ASSERT_TRUE(r->stream.WaitHeld());
  }
  for (int i = 0; i < 12; ++i) change_all();

  const Hub::Audit a = hub().Inspect();
  ASSERT_EQ(a.lists.size(), 1u);
  std::size_t row = 0;
  a.lists[0].current->ForEach([&](const kube::RowPtr& r) { row = std::max(row, RowCharge(*r)); });
  // Each reader holds the rows of one change of every row, none of which the list shows now.
  const std::size_t held = static_cast<std::size_t>(GetParam().readers) * kRows * row;
  EXPECT_LE(a.lists[0].readers, 2 * held) << "the readers' bytes count more than the rows they hold";
  EXPECT_GE(2 * a.lists[0].readers, held) << "the readers' bytes count less than the rows they hold";
  EXPECT_EQ(hub().Held().readers, a.readers);
  for (auto& r : readers) r->stream.Resume();
}

INSTANTIATE_TEST_SUITE_P(Readers, ReadersTest,
                         ::testing::Values(ReadersCase{"OneReader", 1}, ReadersCase{"SixReaders", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader writes an old version of a list slowly (it reads, so it is no anchor of the budget) while
// every row of the list changes: the rows it holds are counted as the readers' bytes, not as kept,
// and counted no more once its write is through.
TEST_F(StepTest, WhatAReaderHoldsOfAnOldVersionIsCounted) {
  dev->SetRows("pods", ManyPods(500));
  auto r = h->Open("r", {"dev|list|pods|"});
  ASSERT_FALSE(h->Drain(*r).empty());
  r->stream.Pause();
  ASSERT_TRUE(h->Update("r", {"dev|list|pods|"}));  // named again: its snapshot goes out
  ASSERT_TRUE(r->stream.WaitHeld());
  kube::RowMap rows = *dev->RowsCopy("pods", "");
  for (auto& [id, row] : rows) row.Cells["status"].T = "next";
  dev->SetRows("pods", std::move(rows));
  hub().MarkKindDirty("dev", "pods");
  Flush();

  Hub::Audit a = hub().Inspect();
  ASSERT_EQ(a.lists.size(), 1u);
  EXPECT_GT(a.lists[0].readers, 500u * 100) << "the 500 rows the reader holds are not counted";
  EXPECT_EQ(a.readers, a.lists[0].readers);
  EXPECT_EQ(hub().Held().readers, a.readers);
  EXPECT_EQ(a.kept, 0u) << "a stream that reads is no anchor of the budget";

  r->stream.Resume();
  ASSERT_FALSE(h->Drain(*r).empty());
  Flush();
  EXPECT_EQ(hub().Held().readers, 0u) << "its write is through";
}

}  // namespace
}  // namespace torvane::rpc
