// The hub when the process cannot start a thread (a process or memory limit): the work it would have
// handed to one is done or left to a later flush, and nothing stays counted or set aside. A program of
// its own, since it stands in for pthread_create.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using testing::GotDelta;
using testing::GotWhole;
using testing::HubTest;
using testing::PodRow;
using torvane::threadfail::AllowThreadStarts;
using torvane::threadfail::RefuseThreadStarts;

class SpawnFailTest : public HubTest {
 protected:
  SpawnFailTest() : HubTest(HubOptions{.slow_list = std::chrono::milliseconds(10)}) {}
  ~SpawnFailTest() override { AllowThreadStarts(); }
};

// A slow list whose broadcast thread cannot be started goes out from the flush itself, and is
// published again at later flushes; shut-down does not wait for a thread that never ran.
TEST_F(SpawnFailTest, ASlowListWithoutAThreadIsBroadcastByTheFlush) {
  dev->OnRows([](const std::string&, const std::string& ns) {
    if (ns.empty()) std::this_thread::sleep_for(20ms);  // the list of all pods is slow
  });
  auto c = h->Open("s1", {"dev|list|pods|", "dev|list|pods|b"});
  ASSERT_TRUE(GotWhole(h->Drain(*c), {"dev|list|pods|"}, 3));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 0) {
      RefuseThreadStarts({.refuse = 1});
    } else {
      AllowThreadStarts();
    }
    const std::string status = "v" + std::to_string(round);
    dev->PutRow("pods", PodRow("a", "web-0", status));
    dev->PutRow("pods", PodRow("b", "db-0", status));
    hub().MarkKindDirty("dev", "pods");
    Flush();
    ASSERT_TRUE(hub().WaitIdle(60s)) << "a task stayed counted";
    const auto got = h->Drain(*c);
    EXPECT_TRUE(GotDelta(got, "dev|list|pods|", "a/web-0", status)) << "the slow list was left aside";
    EXPECT_TRUE(GotDelta(got, "dev|list|pods|b", "b/db-0", status)) << "the flush lost its other topics";
  }
}

// A snapshot worker that cannot be started is started by the next flush.
TEST_F(SpawnFailTest, ASnapshotWorkerWithoutAThreadIsStartedByTheNextFlush) {
  auto c = h->Open("s1", {});
  RefuseThreadStarts({.refuse = 1});
  ASSERT_TRUE(h->Update("s1", {"dev|list|pods|"}));
  AllowThreadStarts();
  Flush();
  EXPECT_TRUE(GotWhole(h->Drain(*c), {"dev|list|pods|"}, 3));
}

// While no thread can be started at all, the flush computes the snapshots of the topics sessions name:
// no session waits for a thread.
TEST_F(SpawnFailTest, WithoutAnyThreadTheFlushMakesTheSnapshots) {
  dev->SetBlob("overview", boost::json::object{{"n", 1}});
  dev->AddJournal({testing::JournalEntry("started")});
  auto c = h->Open("s1", {});
  struct Case {
    std::string topic;
    std::function<bool(const v1::Envelope&)> snapshot;
  };
  const std::vector<Case> cases = {
      {"dev|list|pods|", [](const v1::Envelope& e) { return e.has_list_snapshot(); }},
      {"dev|overview", [](const v1::Envelope& e) { return e.has_blob(); }},
      {"dev|triage", [](const v1::Envelope& e) { return e.has_triage(); }},
      {"dev|timeline", [](const v1::Envelope& e) { return e.has_timeline(); }},
  };
  threadfail::ScopedThreadRefusal none({.refuse = threadfail::ThreadRefusal::kAll});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.topic);
    ASSERT_TRUE(h->Update("s1", {k.topic}));
    Flush();
    const auto got = h->Drain(*c);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                            [&](const v1::Envelope& e) { return e.topic() == k.topic && k.snapshot(e); }))
        << "its snapshot waited for a thread";
  }
}

// Without threads, a flush makes snapshots for at most its slice of the hub's clock, one at least:
// here each read takes longer than the slice, so each flush makes one and leaves the rest to the next.
TEST_F(SpawnFailTest, WithoutAnyThreadEachFlushMakesSnapshotsForAtMostItsSlice) {
  dev->OnRows([&](const std::string&, const std::string&) { clock.Advance(Hub::kFlushSnapshots + 1ms); });
  auto c = h->Open("s1", {});
  threadfail::ScopedThreadRefusal none({.refuse = threadfail::ThreadRefusal::kAll});
  ASSERT_TRUE(h->Update("s1", {"dev|list|pods|a", "dev|list|pods|b", "dev|list|pods|"}));
  std::set<std::string> made;
  for (std::size_t flush = 1; flush <= 3; ++flush) {
    Flush();
    for (const v1::Envelope& e : h->Drain(*c)) {
      if (e.has_list_snapshot()) made.insert(e.topic());
    }
    EXPECT_EQ(made.size(), flush) << "snapshots made by flush " << flush << ": " << fmt::format("{}", made);
  }
}

// While no thread can be started, a session names the list of all pods of a second context whose
// cluster is slow: its first read blocks, or its build is still under way. The flush publishes the
// other sessions' changes before it makes any snapshot, and never waits for the build: the change of
// a session that reads arrives while that first read blocks the flush, or while the build waits.
TEST_F(SpawnFailTest, TheFlushPublishesBeforeItMakesASnapshotAndNeverWaitsForABuild) {
  struct Case {
    const char* name;
    bool build;  // the second context's build is under way (else its first read is slow)
  };
  const Case cases[] = {{"ASlowFirstRead", false}, {"ABuildUnderWay", true}};
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++round;
    const std::string ctx = fmt::format("prod{}", round);
    auto prod = src->Cluster(ctx);
    prod->SetRows("pods", testing::ManyPods(10));
    auto a = h->Open(fmt::format("a{}", round), {"dev|list|pods|"});
    ASSERT_FALSE(h->Drain(*a).empty());
    const std::string status = fmt::format("changed-{}", round);
    auto changed = [&] {
      return a->stream.WaitUntil([&](const auto& got) { return GotDelta(got, "dev|list|pods|", "a/web-0", status); });
    };
    // The slow part waits until the change has reached the reader (a minute at most), as a first
    // read or build that takes long would.
    std::atomic<bool> reached_while_slow{false};
    std::atomic<int> slow_calls{0};
    auto slow = [&] {
      ++slow_calls;
      reached_while_slow = changed();
    };
    if (k.build) {
      src->HoldBuild(ctx, slow);
    } else {
      prod->OnRows([&](const std::string&, const std::string& ns) {
        if (ns.empty()) slow();
      });
    }
    auto b = h->Open(fmt::format("b{}", round), {});
    {
      threadfail::ScopedThreadRefusal none({.refuse = threadfail::ThreadRefusal::kAll});
      ASSERT_TRUE(h->Update(b->request.session_id(), {ctx + "|list|pods|"}));
      dev->PutRow("pods", PodRow("a", "web-0", status));
      hub().MarkKindDirty("dev", "pods");
      Flush();
      EXPECT_TRUE(changed()) << "the reader's change never arrived";
      if (k.build) {
        EXPECT_EQ(slow_calls.load(), 0) << "the flush waited for a context's build";
      } else {
        EXPECT_TRUE(reached_while_slow.load()) << "the flush made the snapshot before it published";
      }
    }
    // Threads come back (and the build ends): the session gets its list.
    src->HoldBuild(ctx, nullptr);
    prod->OnRows(nullptr);
    Flush();
    EXPECT_TRUE(GotWhole(h->Drain(*b), {ctx + "|list|pods|"}, 10));
  }
}

// A refresh that cannot be started is tried again once the topic is marked again.
TEST_F(SpawnFailTest, ARefreshWithoutAThreadIsTriedAgain) {
  dev->SetBlob("series|a/web-0", boost::json::object{{"cpu", boost::json::array{1, 2}}});
  auto c = h->Open("s1", {});
  ASSERT_TRUE(h->Update("s1", {"dev|series|a/web-0"}));  // its snapshot worker starts
  ASSERT_TRUE(hub().WaitIdle(60s));
  ASSERT_EQ(h->Drain(*c).size(), 1u);
  ASSERT_EQ(dev->RefreshCalls("series"), 1);
  // Its refresh cannot be started when the topic is published next.
  RefuseThreadStarts({.refuse = 1});
  clock.Advance(5s);
  Flush();
  ASSERT_TRUE(hub().WaitIdle(60s));
  EXPECT_EQ(dev->RefreshCalls("series"), 1);
  AllowThreadStarts();
  clock.Advance(5s);
  Flush();
  ASSERT_TRUE(hub().WaitIdle(60s));
  EXPECT_EQ(dev->RefreshCalls("series"), 2);
}

}  // namespace
}  // namespace torvane::rpc
