// Sessions hold versions: one that falls behind gets one coalesced delta, a reader that pauses gets its
// deltas and never its list again, and the lists keep to their budget, ending only the streams that
// stopped reading while what they write holds it.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/connect/code.h"
#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using testing::GotDelta;
using testing::GotWhole;
using testing::HubTest;
using testing::Ids;
using testing::LogFile;
using testing::ManyPods;
using testing::PodRow;
using testing::RecordingStream;
using testing::StatusOf;
using testing::Table;
using ::testing::ElementsAre;

class VersionsTest : public HubTest {
 protected:
  explicit VersionsTest(HubOptions options = {}) : HubTest(std::move(options)) { SetPods(); }

  // `in_a` pods in namespace "a" and 3 in "b".
  void SetPods(int in_a = 400, const std::string& status = "Running") {
    kAll = in_a + 3;
    kube::RowMap rows = ManyPods(in_a);
    for (int i = 0; i < 3; ++i) {
      kube::Row r = PodRow("b", fmt::format("small-{}", i), status);
      rows.emplace(r.ID, std::move(r));
    }
    dev->SetRows("pods", std::move(rows));
  }
  // Every row's status changes: a change of the whole list.
  void ChangeAll(const std::string& status) {
    kube::RowMap rows = *dev->RowsCopy("pods", "");
    for (auto& [id, row] : rows) row.Cells["status"].T = status;
    dev->SetRows("pods", std::move(rows));
    hub().MarkKindDirty("dev", "pods");
    Flush();
  }
  // Flushes (the manual clock moving `step` each time) until `done` holds for what `c` received;
  // false after a minute.
  bool FlushUntil(testing::Client& c, std::vector<v1::Envelope>& got,
                  const std::function<bool(const std::vector<v1::Envelope>&)>& done,
                  std::chrono::nanoseconds step = 0s) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      clock.Advance(step);
      Flush();
      for (auto& e : h->Drain(c)) got.push_back(std::move(e));
      if (done(got)) return true;
    }
    return false;
  }
  bool Equal(const std::vector<v1::Envelope>& got, const std::string& ns = "") const {
    Table t;
    for (const auto& e : got) t.Apply(e);
    return t.Status() == StatusOf(*dev->RowsCopy("pods", ns));
  }

  int kAll = 403;
};

// A session busy writing while its list changes three times gets one delta from the version it holds
// to the list as it is: each row's last state, and the deletes of rows it held; a pod created and
// deleted meanwhile appears in none of it.
TEST_F(VersionsTest, ASessionThatFallsBehindGetsOneCoalescedDelta) {
  SetPods(3);
  auto fast = h->Open("fast", {"dev|list|pods|"});
  auto slow = h->Open("slow", {"dev|list|pods|"});
  Table fast_table;
  for (const auto& e : h->Drain(*fast)) fast_table.Apply(e);
  ASSERT_TRUE(GotWhole(h->Drain(*slow), {"dev|list|pods|"}, 6));
  slow->stream.Pause();
  auto change = [&](const std::function<void()>& edit) {
    edit();
    hub().MarkKindDirty("dev", "pods");
    Flush();
    for (const auto& e : h->Drain(*fast)) fast_table.Apply(e);
  };
  change([&] { dev->PutRow("pods", PodRow("a", "pod-0", "v1")); });
  ASSERT_TRUE(slow->stream.WaitHeld());  // it writes that change, slowly
  const std::size_t before = slow->stream.Count();
  change([&] { dev->PutRow("pods", PodRow("a", "temp")); });
  change([&] {
    dev->DeleteRow("pods", "a/temp");
    dev->DeleteRow("pods", "b/small-2");
    dev->PutRow("pods", PodRow("a", "pod-1", "v3"));
  });
  change([&] { dev->PutRow("pods", PodRow("a", "pod-0", "v4")); });
  slow->stream.Resume();
  ASSERT_TRUE(slow->stream.WaitUntil([&](const auto& got) { return Equal(got); }));
  const auto after = slow->stream.From(before);
  std::vector<v1::Envelope> lists;
  for (const auto& e : after) {
    if (e.topic() == "dev|list|pods|") lists.push_back(e);
  }
  ASSERT_EQ(lists.size(), 2u) << "not the change it was writing and one delta";
  ASSERT_TRUE(lists[1].has_list_delta());
  std::map<std::string, std::string> upserts;
  for (const auto& r : lists[1].list_delta().upserts()) upserts[r.id()] = r.cells().at("status").t();
  EXPECT_EQ(upserts, (std::map<std::string, std::string>{{"a/pod-0", "v4"}, {"a/pod-1", "v3"}}));
  EXPECT_THAT(lists[1].list_delta().deletes(), ElementsAre("b/small-2"));
  EXPECT_EQ(fast_table.Status(), StatusOf(*dev->RowsCopy("pods", "")));
}

// A reader that pauses to decode (its write under way, not stalled) while its whole list changes gets
// its deltas, however large: not its list whole again.
TEST_F(VersionsTest, AReaderThatPausesGetsItsDeltasNotItsListAgain) {
  SetPods(800);
  auto reader = h->Open("reader", {"dev|list|pods|"});
  ASSERT_TRUE(GotWhole(h->Drain(*reader), {"dev|list|pods|"}, kAll));
  reader->stream.Pause();
  dev->PutRow("pods", PodRow("b", "small-0", "Paused"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  ASSERT_TRUE(reader->stream.WaitHeld());
  clock.Advance(HubOptions{}.stall_after * 2 / 3);
  ChangeAll("Changed");
  ChangeAll("Changed again");
  reader->stream.Resume();
  std::vector<v1::Envelope> got;
  ASSERT_TRUE(FlushUntil(*reader, got, [&](const auto& got) { return GotDelta(got, "dev|list|pods|", "b/small-0", "Changed again"); }));
  for (const auto& e : got) EXPECT_FALSE(e.has_list_snapshot()) << "the reader was sent its list whole again";
}

// A reader slower than its list's changes (it takes a large list bit by bit while readings move on
// many rows at every flush) gets the list whole once, then deltas.
TEST_F(VersionsTest, AReaderSlowerThanItsListsChangesGetsItWholeOnceThenDeltas) {
  SetPods(800);
  auto reader = h->Open("reader", {});
  ASSERT_TRUE(h->Drain(*reader).empty());
  reader->stream.Pause();
  ASSERT_TRUE(h->Update("reader", {"dev|list|pods|"}));
  ASSERT_TRUE(reader->stream.WaitHeld());
  constexpr int kSteps = 40, kMoved = 60;
  for (int step = 0; step < kSteps; ++step) {
    kube::RowMap rows = *dev->RowsCopy("pods", "");
    int n = 0;
    for (auto& [id, row] : rows) {
      if ((n++ + step * kMoved) % static_cast<int>(rows.size()) < kMoved) row.Cells["status"].T = fmt::format("r{}", step);
    }
    dev->SetRows("pods", std::move(rows));
    hub().MarkKindDirty("dev", "pods");
    clock.Advance(300ms);
    Flush();
    ASSERT_TRUE(hub().WaitIdle(60s));
    h->Took(*reader);  // it reads on: never stalled
  }
  reader->stream.Resume();
  std::vector<v1::Envelope> got;
  ASSERT_TRUE(FlushUntil(*reader, got, [&](const auto& got) { return Equal(got); }, 300ms));
  int wholes = 0;
  for (const auto& e : reader->stream.All()) wholes += e.has_list_snapshot() ? 1 : 0;
  EXPECT_EQ(wholes, 1) << "the reader was sent its list whole again";
}

// The lists keep to their budget when sessions hold old versions without writing them: the history
// goes back no further than the budget, a session whose version fell out of it gets the list whole
// (once), and a reader that keeps up leaves no history at all.
class BudgetTest : public VersionsTest {
 protected:
  static constexpr std::size_t kBudget = 256u << 10;
  BudgetTest() : VersionsTest(HubOptions{.history_bytes = kBudget}) {}
};

TEST_F(BudgetTest, TheListsKeepToTheirBudget) {
  dev->SetBlob("overview", boost::json::object{{"n", 0}});
  auto fast = h->Open("fast", {"dev|list|pods|"});
  auto busy = h->Open("busy", {"dev|list|pods|", "dev|overview"});
  ASSERT_TRUE(GotWhole(h->Drain(*fast), {"dev|list|pods|"}, kAll));
  ASSERT_TRUE(GotWhole(h->Drain(*busy), {"dev|list|pods|"}, kAll));
  // It stops reading while it writes the overview: it holds the list's version without writing it.
  busy->stream.Pause();
  dev->SetBlob("overview", boost::json::object{{"n", 1}});
  hub().MarkDirty({"dev|overview"});
  Flush();
  ASSERT_TRUE(busy->stream.WaitHeld());
  const std::size_t before = busy->stream.Count();
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 10; ++j) dev->PutRow("pods", PodRow("a", fmt::format("pod-{}", (i * 10 + j) % 400), fmt::format("v{}", i)));
    hub().MarkKindDirty("dev", "pods");
    Flush();
    h->Drain(*fast);
    EXPECT_LE(hub().Held().kept, kBudget) << "after change " << i;
  }
  EXPECT_GT(hub().Held().changes, 0u);
  busy->stream.Resume();
  ASSERT_TRUE(busy->stream.WaitUntil([&](const auto& got) { return Equal(got); }));
  int wholes = 0;
  for (const auto& e : busy->stream.From(before)) wholes += e.has_list_snapshot() ? 1 : 0;
  EXPECT_EQ(wholes, 1) << "its version fell out of the budget: the list whole, once";

  // Both hold the current version: nothing is kept for anyone.
  h->Drain(*fast);
  h->Drain(*busy);
  Flush();
  EXPECT_EQ(hub().Held().changes, 0u);
  EXPECT_EQ(hub().Held().kept, 0u);
}

// The stall clock: a write waits from its first bytes with the transport, on the steady clock. A
// stream that writes a version the lists' budget cannot keep is ended once it has taken nothing for
// stall_after; not while its message is still being encoded, nor for a step of the wall clock, nor
// while it takes bytes, however slowly. A reader beside it gets its list at once whatever happens.
struct StallCase {
  const char* name;
  bool encoding;   // the holder's write is being encoded (else its bytes are with a client)
  bool wall_step;  // the wall clock steps an hour (else the steady clock moves past stall_after)
  bool reads;      // the holder's client takes bytes as the clock moves
  bool ended;
};

class StallClockTest : public BudgetTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallClockTest, AStreamIsEndedOnlyWhenItStoppedReadingWhileItHoldsTheBudget) {
  const StallCase& tc = GetParam();
  RecordingStream stream;
  if (tc.encoding) {
    stream.HoldEncoding();
  } else {
    stream.Pause();
  }
  auto holder = h->Open("holder", {"dev|list|pods|"}, /*sync=*/false, &stream);
  ASSERT_TRUE(tc.encoding ? stream.WaitEncoding() : stream.WaitHeld());
  ASSERT_TRUE(hub().WaitIdle(60s));
  LogFile log;
  for (int i = 0; i < 3; ++i) ChangeAll(fmt::format("v{}", i));  // the version it writes retires all its rows
  ASSERT_GT(hub().Held().kept, kBudget);
  if (tc.wall_step) {
    clock.Set(clock.Now() + 1h);
  } else {
    clock.Advance(HubOptions{}.stall_after + 1s);
  }
  if (tc.reads) {
    boost::asio::post(h->io(), [&stream] { stream.Took(); });
    h->Settle();
  }
  for (int i = 0; i < 3; ++i) Flush();
  EXPECT_EQ(log.Lines("rpc: session holder stopped reading").size(), tc.ended ? 1u : 0u);
  if (tc.ended) {
    EXPECT_LE(hub().Held().kept, kBudget);
  }

  auto reader = h->Open("reader", {"dev|list|pods|"});
  EXPECT_TRUE(Equal(h->Drain(*reader))) << "the reader waited";

  stream.EndEncoding();
  stream.Resume();
  if (tc.ended) {
    ASSERT_EQ(holder->result.wait_for(60s), std::future_status::ready);
    const base::Status st = h->Close(*holder);
    ASSERT_FALSE(st);
    EXPECT_EQ(connect::CodeOf(st.error()), connect::Code::kResourceExhausted);
  } else {
    EXPECT_TRUE(stream.WaitUntil([&](const auto& got) { return Equal(got); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StallClockTest,
                         ::testing::Values(StallCase{"WallClockStep", false, true, false, false},
                                           StallCase{"Encoding", true, false, false, false},
                                           StallCase{"ReadsSlowly", false, false, true, false},
                                           StallCase{"BytesHeldForStallAfter", false, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvane::rpc
