// The hub's admission rule from outside: what fits a session's part goes, sessions that read are not
// held back by sessions that stopped reading, those pay with their streams, readers converge, and
// the memory stays within its bound.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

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
using testing::LogFile;
using testing::ManyPods;
using testing::PodListSpelling;
using testing::PodRow;
using testing::SpellingOf;
using testing::StalledClients;
using testing::StatusOf;
using testing::Table;

// A hub of 2 MiB over pods in namespace "a" (400: about 0.7 MiB; 800: more than the pool's 1 MiB)
// and 3 in "b": the list of all pods is larger than any session's part (at most 256 KiB) and takes
// the pool; that of "b" fits any part.
class AdmissionTest : public HubTest {
 protected:
  static constexpr std::size_t kHubBytes = 2u << 20;
  AdmissionTest() : HubTest(HubOptions{.hub_bytes = kHubBytes}) { SetPods(); }

  // All pods number `in_a` + 3 (kAll).
  void SetPods(const std::string& status = "Running", int in_a = 0) {
    if (in_a > 0) kAll = in_a + 3;
    kube::RowMap rows = ManyPods(kAll - 3);
    for (int i = 0; i < 3; ++i) {
      kube::Row r = PodRow("b", fmt::format("small-{}", i), status);
      rows.emplace(r.ID, std::move(r));
    }
    dev->SetRows("pods", std::move(rows));
  }
  // Sessions that read nothing, each naming a spelling of the list of all pods, until they hold the
  // pool full (their writes wait).
  void FillPool(StalledClients& stalled) {
    for (int i = 1; hub().Held().pool < kHubBytes / 2; ++i) {
      ASSERT_LE(i, 2) << "the pool takes more than it should";
      stalled.Open(fmt::format("stalled-{}", i), {PodListSpelling(i)});
      ASSERT_TRUE(stalled[i - 1].WaitHeld());
      ASSERT_TRUE(hub().WaitIdle(60s));
    }
  }

  int kAll = 403;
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
};

// What fits a session's own part always goes: a small list a session names beside a large one that
// waits for the pool arrives at the next flush, and follows its changes.
TEST_F(AdmissionTest, WhatFitsASessionsPartGoesWhileItsLargeListWaits) {
  SetPods("Running", 800);
  StalledClients stalled(*h);
  FillPool(stalled);
  auto reader = h->Open("reader", {"dev|list|pods|"});
  std::vector<v1::Envelope> got = h->Drain(*reader);
  EXPECT_FALSE(GotWhole(got, {"dev|list|pods|"}, kAll)) << "the pool was not full";

  ASSERT_TRUE(h->Update("reader", {"dev|list|pods|b"}));
  Flush();
  for (auto& e : h->Drain(*reader)) got.push_back(std::move(e));
  EXPECT_TRUE(GotWhole(got, {"dev|list|pods|b"}, 3)) << "the small list waited for the large one's room";

  dev->PutRow("pods", PodRow("b", "small-0", "Failed"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  EXPECT_TRUE(GotDelta(h->Drain(*reader), "dev|list|pods|b", "b/small-0", "Failed"));
}

// A session reads from the moment it opens: one that has written nothing yet takes the pool's room
// beside sessions that hold part of it and read nothing, before any of them has stalled.
TEST_F(AdmissionTest, ASessionReadsFromTheMomentItOpens) {
  StalledClients stalled(*h);
  auto& first = stalled.Open("stalled-1", {PodListSpelling(1)});
  ASSERT_TRUE(first.WaitHeld());
  ASSERT_TRUE(hub().WaitIdle(60s));
  ASSERT_GE(hub().Held().pool, kHubBytes / 4);  // more than a quarter of the bound, less than half
  ASSERT_LT(hub().Held().pool, kHubBytes / 2);

  // It has written nothing, not even an envelope of the hub's own.
  auto reader = h->Open("reader", {"dev|list|pods|"}, /*sync=*/false);
  bool whole = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !whole && std::chrono::steady_clock::now() < end;) {
    Flush();
    whole = reader->stream.WaitUntil([this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); }, 50ms);
  }
  EXPECT_TRUE(whole) << "a new session was held to less than the pool";
}

// The pool's room goes to streams that flow: a session whose write has waited a third of stall_after
// is refused it, before it counts as stalled, and one that reads takes it.
TEST_F(AdmissionTest, ThePoolsRoomGoesToStreamsThatFlow) {
  SetPods("Running", 800);  // the list of all pods is larger than the pool: one holder at a time
  StalledClients stalled(*h);
  auto& slow = stalled.Open("slow", {"dev|list|pods|b"});
  ASSERT_TRUE(slow.WaitHeld());
  clock.Advance(HubOptions{}.stall_after / 2);
  ASSERT_TRUE(h->Update("slow", {PodListSpelling(1)}));
  ASSERT_TRUE(hub().WaitIdle(60s));
  EXPECT_EQ(hub().Held().pool, 0u) << "a stream that stopped taking bytes took the pool's room";

  auto reader = h->Open("reader", {"dev|list|pods|"});
  std::vector<v1::Envelope> got;
  EXPECT_TRUE(FlushUntil(*reader, got, [this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); }));
}

// The pool serves waiting sessions in turn: one whose stream has taken a whole envelope before one
// that has taken nothing (a heartbeat shows nothing), whatever their names' order.
TEST_F(AdmissionTest, ThePoolServesSessionsThatHaveReadFirst) {
  SetPods("Running", 800);  // the list of all pods is larger than the pool: one holder at a time
  StalledClients stalled(*h);
  FillPool(stalled);
  auto& fresh = stalled.Open("a-fresh", {PodListSpelling(7)});  // has taken nothing
  auto reader = h->Open("reader", {"dev|list|pods|b"});
  ASSERT_TRUE(GotWhole(h->Drain(*reader), {"dev|list|pods|b"}, 3));  // it has taken an envelope
  ASSERT_TRUE(h->Update("reader", {"dev|list|pods|"}));
  ASSERT_TRUE(hub().WaitIdle(60s));
  // The pool's holder stalls while the reader has nothing under way (a clock that jumps while one
  // of its writes is would count that write as waiting).
  clock.Advance(HubOptions{}.stall_after + 1s);
  std::vector<v1::Envelope> got;
  ASSERT_TRUE(FlushUntil(*reader, got, [this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); }));
  EXPECT_TRUE(fresh.Handed().empty()) << "a session that has read nothing was served first";
}

// The session that stops reading pays: a reader refused the pool's room that stalled sessions hold
// gets it once they have taken nothing for stall_after, their streams end with the reason, and their
// clients, reconnecting, get their topics whole.
TEST_F(AdmissionTest, SessionsThatStopReadingAreEndedWhenReadersNeedTheirRoom) {
  LogFile log;
  StalledClients stalled(*h);
  FillPool(stalled);
  auto reader = h->Open("reader", {"dev|list|pods|"});
  std::vector<v1::Envelope> got = h->Drain(*reader);
  ASSERT_FALSE(GotWhole(got, {"dev|list|pods|"}, kAll));

  // Not yet stalled: they keep their room however long the reader waits for it.
  for (int i = 0; i < 3; ++i) Flush();
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i].Aborted()) << i;

  EXPECT_TRUE(FlushUntil(*reader, got, [this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); },
                         HubOptions{}.stall_after / 2 + 1s))
      << "the reader waited on sessions that stopped reading";
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const std::string id = fmt::format("stalled-{}", i + 1);
    SCOPED_TRACE(id);
    EXPECT_TRUE(stalled[i].Aborted()) << "its stream was not ended";
    auto& call = stalled.Call(i);
    ASSERT_EQ(call.result.wait_for(60s), std::future_status::ready);
    const base::Status st = h->Close(call);
    ASSERT_FALSE(st);
    EXPECT_EQ(connect::CodeOf(st.error()), connect::Code::kResourceExhausted);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("reconnect to receive its topics whole"));
    EXPECT_EQ(log.Lines(fmt::format("rpc: session {} stopped reading", id)).size(), 1u);

    // Reconnected, it gets its list whole.
    auto again = h->Open(id, {PodListSpelling(static_cast<int>(i) + 1)});
    std::vector<v1::Envelope> back;
    EXPECT_TRUE(FlushUntil(*again, back, [&](const auto& got) {
      return GotWhole(got, {PodListSpelling(static_cast<int>(i) + 1)}, kAll);
    }));
  }
}

// A session that reads converges: every list it names reaches it whole, however many are larger than
// its part, while the lists change at every flush and sessions that stopped reading hold the pool;
// once the cluster stops changing its tables equal the cluster, and a change after comes as a delta.
TEST_F(AdmissionTest, ASessionThatReadsGetsEveryListItNamesAndFollowsIt) {
  const std::vector<std::string> gvrs = {"example.com/v1/widgets", "example.com/v1/gadgets"};
  int round = 0;
  auto change = [&] {
    ++round;
    SetPods(fmt::format("v{}", round), 800);
    for (const std::string& gvr : gvrs) dev->SetGenericRows(gvr, ManyPods(300 + round % 7));
    hub().MarkKindDirty("dev", "pods");
    for (const std::string& gvr : gvrs) hub().MarkGVRDirty("dev", gvr);
  };
  change();
  StalledClients stalled(*h);
  FillPool(stalled);
  const std::vector<std::string> topics = {"dev|list|pods|", "dev|list|pods|a", "dev|list|pods|b",
                                           "dev|cr|example.com/v1/widgets|", "dev|cr|example.com/v1/gadgets|"};
  auto reader = h->Open("reader", topics);
  std::map<std::string, Table> tables;
  auto current = [&] {
    std::map<std::string, std::map<std::string, std::string>> want = {
        {topics[0], StatusOf(*dev->RowsCopy("pods", ""))},
        {topics[1], StatusOf(*dev->RowsCopy("pods", "a"))},
        {topics[2], StatusOf(*dev->RowsCopy("pods", "b"))},
    };
    for (std::size_t i = 0; i < gvrs.size(); ++i) want[topics[3 + i]] = StatusOf(kube::CopyRows(*dev->GenericRows(gvrs[i], "")));
    for (const auto& [t, rows] : want) {
      if (tables[t].Status() != rows) return false;
    }
    return true;
  };
  auto apply = [&](const std::vector<v1::Envelope>& got) {
    for (const auto& e : got) tables[e.topic()].Apply(e);
  };
  // The lists change at every flush for a while, and the clock moves a second at each.
  for (int i = 0; i < 20; ++i) {
    change();
    clock.Advance(1s);
    Flush();
    apply(h->Drain(*reader));
  }
  bool converged = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !converged && std::chrono::steady_clock::now() < end;) {
    clock.Advance(1s);
    Flush();
    apply(h->Drain(*reader));
    converged = current();
  }
  ASSERT_TRUE(converged) << "a list of the reader is missing or stale";

  change();
  Flush();
  const auto last = h->Drain(*reader);
  apply(last);
  EXPECT_TRUE(current());
  for (const auto& e : last) EXPECT_TRUE(e.has_list_delta()) << e.topic() << " was sent whole again";
}

// A session that no longer waits for the pool holds no turn: x, refused the list of all pods while
// sessions that do not read held the pool, removes it (keeping "alerts", which never waits); once
// they have left, y gets that list each time it names it, and z, which read it from the start,
// follows a change of every row as a delta, though the delta is larger than its part.
TEST_F(AdmissionTest, ASessionThatNoLongerWaitsForThePoolHoldsNoTurn) {
  SetPods("Running", 800);  // the list of all pods is larger than the pool
  auto z = h->Open("z", {"dev|list|pods|"});
  std::vector<v1::Envelope> zs;
  ASSERT_TRUE(FlushUntil(*z, zs, [this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); }));
  auto y = h->Open("y", {"dev|list|pods|b"});
  ASSERT_TRUE(GotWhole(h->Drain(*y), {"dev|list|pods|b"}, 3));
  {
    StalledClients stalled(*h);
    FillPool(stalled);
    auto x = h->Open("x", {"dev|list|pods|b", "dev|list|pods|"});
    std::vector<v1::Envelope> got = h->Drain(*x);
    for (int i = 0; i < 3; ++i) {
      Flush();
      for (auto& e : h->Drain(*x)) got.push_back(std::move(e));
    }
    ASSERT_FALSE(GotWhole(got, {"dev|list|pods|"}, kAll)) << "the pool was not full";
    ASSERT_TRUE(h->Update("x", {}, {"dev|list|pods|"}));
  }  // the sessions that did not read leave
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(h->Update("y", {"dev|list|pods|"}));
    std::vector<v1::Envelope> got;
    ASSERT_TRUE(FlushUntil(*y, got, [this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); }))
        << "y waits behind a session that waits for nothing";
    ASSERT_TRUE(h->Update("y", {}, {"dev|list|pods|"}));
  }
  h->Drain(*z);
  SetPods("Changed");
  hub().MarkKindDirty("dev", "pods");
  Flush();
  const auto last = h->Drain(*z);
  ASSERT_TRUE(GotDelta(last, "dev|list|pods|", "b/small-0", "Changed")) << "z's delta was dropped";
  for (const auto& e : last) EXPECT_FALSE(e.has_list_snapshot()) << "z was sent its list whole again";
}

// Nothing is computed for a session that the rule refuses it: a scrape's blob larger than what the
// part of a stalled session has left is read once, and neither read nor refreshed again at the
// flushes that follow.
TEST_F(AdmissionTest, NothingIsComputedForASessionTheRuleRefuses) {
  dev->SetBlob("scrape|a/web-0", boost::json::object{{"pad", std::string(300 << 10, 'x')}});
  StalledClients stalled(*h);
  auto& stream = stalled.Open("stalled", {"dev|list|pods|b"});
  ASSERT_TRUE(stream.WaitHeld());
  clock.Advance(HubOptions{}.stall_after + 1s);
  ASSERT_TRUE(h->Update("stalled", {"dev|scrape|a/web-0"}));
  ASSERT_TRUE(hub().WaitIdle(60s));
  ASSERT_LE(dev->BlobReads("scrape|a/web-0"), 1);
  for (int i = 0; i < 50; ++i) {
    clock.Advance(300ms);
    Flush();
    ASSERT_TRUE(hub().WaitIdle(60s));
  }
  EXPECT_LE(dev->BlobReads("scrape|a/web-0"), 1) << "the blob was built again for a session that refuses it";
  EXPECT_LE(dev->RefreshCalls("scrape"), 1) << "the cluster was scraped for a session that refuses the scrape";
  EXPECT_LE(hub().Inspect().wholes_refused, 1u);
}

// A write waits from when its first bytes reach the transport, on the steady clock: a session whose
// large envelope the daemon is still encoding has not stalled however long that takes, and a step of
// the wall clock stalls nobody; a write that has held its bytes for stall_after has, and its session
// is ended for the reader that needs the pool's room it holds.
struct StallCase {
  const char* name;
  bool encoding;  // the holder's write is being encoded (else its bytes are with a client that reads nothing)
  bool wall_step;  // the wall clock steps an hour (else the clock moves stall_after and more)
  bool ended;      // the holder has stalled
};

class StallClockTest : public AdmissionTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallClockTest, AWriteWaitsFromItsFirstBytesOnTheSteadyClock) {
  const StallCase& tc = GetParam();
  SetPods("Running", 800);  // the list of all pods is larger than the pool
  StalledClients clients(*h);
  auto& holder = clients.Open("holder", {PodListSpelling(1)});
  if (tc.encoding) {
    // It has read its first list; its second is being encoded.
    holder.HoldEncoding();
    holder.Resume();
    ASSERT_TRUE(h->Update("holder", {PodListSpelling(2)}));
    bool encoding = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !encoding && std::chrono::steady_clock::now() < end;) {
      Flush();
      encoding = holder.WaitEncoding(50ms);
    }
    ASSERT_TRUE(encoding);
  } else {
    ASSERT_TRUE(holder.WaitHeld());
  }
  ASSERT_TRUE(hub().WaitIdle(60s));
  ASSERT_GE(hub().Held().pool, kHubBytes / 2);
  auto reader = h->Open("reader", {"dev|list|pods|"});
  std::vector<v1::Envelope> got = h->Drain(*reader);
  ASSERT_FALSE(GotWhole(got, {"dev|list|pods|"}, kAll));

  LogFile log;
  if (tc.wall_step) {
    clock.Set(clock.Now() + 1h);
  } else {
    clock.Advance(HubOptions{}.stall_after + 1s);
  }
  for (int i = 0; i < 3; ++i) Flush();
  EXPECT_EQ(log.Lines("rpc: session holder stopped reading").size(), tc.ended ? 1u : 0u);
  holder.EndEncoding();
  holder.Resume();
  EXPECT_TRUE(FlushUntil(*reader, got, [this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, StallClockTest,
                         ::testing::Values(StallCase{"WallClockStep", false, true, false},
                                           StallCase{"Encoding", true, false, false},
                                           StallCase{"BytesHeldForStallAfter", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that pauses to decode, its stream no longer flowing but not stalled, gets its deltas
// however large, from the pool: not its list whole again.
TEST_F(AdmissionTest, AReaderThatPausesGetsItsDeltasNotItsListAgain) {
  SetPods("Running", 800);
  auto reader = h->Open("reader", {"dev|list|pods|"});
  std::vector<v1::Envelope> got;
  ASSERT_TRUE(FlushUntil(*reader, got, [this](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, kAll); }));
  reader->stream.Pause();
  dev->PutRow("pods", PodRow("b", "small-0", "Paused"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  ASSERT_TRUE(reader->stream.WaitHeld());
  clock.Advance(HubOptions{}.stall_after * 2 / 3);  // no longer flowing, not stalled
  kube::RowMap changed = *dev->RowsCopy("pods", "");
  for (auto& [id, row] : changed) row.Cells["status"].T = "Changed";  // a delta larger than the reader's part
  dev->SetRows("pods", std::move(changed));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  reader->stream.Resume();
  Flush();
  const auto after = h->Drain(*reader);
  EXPECT_TRUE(GotDelta(after, "dev|list|pods|", "b/small-0", "Changed"));
  for (const auto& e : after) EXPECT_FALSE(e.has_list_snapshot()) << "the reader was sent its list whole again";
}

// A reader slower than its list's changes (it takes a list larger than the pool bit by bit while
// readings move on many rows at every flush) gets the list whole once: the deltas that outgrow its
// part while it reads are not worth the list whole again, but one delta of all that changed since
// the rows it holds.
TEST_F(AdmissionTest, AReaderSlowerThanItsListsChangesGetsItWholeOnceThenDeltas) {
  SetPods("Running", 800);
  auto reader = h->Open("reader", {});
  ASSERT_TRUE(h->Drain(*reader).empty());
  reader->stream.Pause();
  ASSERT_TRUE(h->Update("reader", {"dev|list|pods|"}));
  ASSERT_TRUE(reader->stream.WaitHeld());
  constexpr int kSteps = 40, kMoved = 60;  // each step's delta about 100 KiB, its part 256 KiB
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
  const auto want = StatusOf(*dev->RowsCopy("pods", ""));
  std::vector<v1::Envelope> got;
  ASSERT_TRUE(FlushUntil(*reader, got, [&](const auto& got) {
    Table t;
    for (const auto& e : got) t.Apply(e);
    return t.Status() == want;
  }, 300ms));
  int wholes = 0;
  for (const auto& e : got) wholes += e.has_list_snapshot() ? 1 : 0;
  EXPECT_EQ(wholes, 1) << "the reader was sent its list whole again";
}

// The whole stays within its bound, also when sessions join one after another while earlier ones,
// which read nothing, hold their parts full: the parts together keep to half of the bound, and a
// reader that joins last gets its part once the others have stalled.
class BoundTest : public HubTest {
 protected:
  static constexpr std::size_t kHubBytes = 1u << 20;
  BoundTest() : HubTest(HubOptions{.hub_bytes = kHubBytes}) {}
};

TEST_F(BoundTest, PartsKeepToHalfTheBoundAsSessionsJoin) {
  dev->SetRows("pods", {});
  dev->PutRow("pods", PodRow("b", "small-0"));
  StalledClients stalled(*h);
  int round = 0;
  std::size_t largest = 0;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> topics;
    for (int n = 1; n <= 40; ++n) topics.push_back(SpellingOf("dev|list|pods|b", 40 * i + n));
    stalled.Open(fmt::format("stalled-{}", i), topics);
    ASSERT_TRUE(hub().WaitIdle(60s));
    for (int j = 0; j < 20; ++j) {  // deltas on every spelling, more than its part holds
      dev->PutRow("pods", PodRow("b", "small-0", fmt::format("v{}", ++round)));
      hub().MarkKindDirty("dev", "pods");
      Flush();
      const Hub::Memory held = hub().Held();
      EXPECT_LE(held.parts, kHubBytes / 2) << "session " << i << ", round " << round;
      largest = std::max(largest, held.total);
    }
  }
  EXPECT_LE(largest, kHubBytes + (64u << 10)) << "the envelopes held more than the bound and one envelope";

  auto reader = h->Open("reader", {"dev|list|pods|b"});
  std::vector<v1::Envelope> got;
  bool whole = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !whole && std::chrono::steady_clock::now() < end;) {
    clock.Advance(1s);
    Flush();
    for (auto& e : h->Drain(*reader)) got.push_back(std::move(e));
    whole = GotWhole(got, {"dev|list|pods|b"}, 1);
  }
  EXPECT_TRUE(whole) << "the reader's part stayed held by sessions that stopped reading";
  dev->PutRow("pods", PodRow("b", "small-0", "last"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  EXPECT_TRUE(GotDelta(h->Drain(*reader), "dev|list|pods|b", "b/small-0", "last"));
}

}  // namespace
}  // namespace torvane::rpc
