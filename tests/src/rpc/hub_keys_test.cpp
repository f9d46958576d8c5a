// What the hub keeps by one key and reads by another stays right when only one of them changes: a
// change marked while a list was held under one spelling reaches the spelling that holds it at the
// flush, and a context connected anew (a new cluster object, its journal numbered anew, its lists
// not yet listed) keeps its journal and lists live without going back.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using testing::HubTest;
using testing::PodListSpelling;
using testing::PodRow;
using testing::Table;

// ---- a mark belongs to the list, not to a spelling

struct SwapCase {
  const char* name;
  std::string from;  // the spelling that holds the list when the change is marked
  std::string to;    // the spelling that holds it at the flush
};

class SpellingSwapTest : public HubTest, public ::testing::WithParamInterface<SwapCase> {};

// The list of all pods is held under one spelling by X. A pod changes and is marked. Before the flush,
// Y names the list under another spelling and X removes its own. Y, and a fresh session under either
// spelling, get the change.
TEST_P(SpellingSwapTest, AChangeMarkedUnderASpellingThatGoesReachesTheSpellingThatHoldsTheList) {
  const SwapCase& c = GetParam();
  auto x = h->Open("x", {c.from});
  ASSERT_FALSE(h->Drain(*x).empty());

  dev->PutRow("pods", PodRow("a", "web-0", "changed"));
  hub().MarkKindDirty("dev", "pods");
  auto y = h->Open("y", {c.to});
  ASSERT_TRUE(hub().WaitIdle(60s));  // Y's snapshot is the list as stored: before the change
  ASSERT_TRUE(h->Update("x", {}, {c.from}));
  Flush();

  Table view;
  for (const auto& e : h->Drain(*y)) view.Apply(e);
  EXPECT_EQ(view.Status()["a/web-0"], "changed") << "the change marked under " << c.from << " never reached " << c.to;
  const std::vector<std::string> spellings = {c.from, c.to};
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    auto fresh = h->Open(fmt::format("fresh-{}", i), {spellings[i]});
    Table t;
    for (const auto& e : h->Drain(*fresh)) t.Apply(e);
    EXPECT_EQ(t.Status()["a/web-0"], "changed") << "a fresh session under " << spellings[i];
    h->Close(*fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SpellingSwapTest,
    ::testing::Values(SwapCase{"ResourceToKind", "dev|cr|v1%2Fpods|", "dev|list|pods|"},
                      SwapCase{"KindToResource", "dev|list|pods|", "dev|cr|v1%2Fpods|"},
                      SwapCase{"PlainToEncoded", "dev|list|pods|", PodListSpelling(5)},
                      SwapCase{"EncodedToPlain", PodListSpelling(5), "dev|list|pods|"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a context connected anew

std::vector<timeline::TimelineEntry> Entries(const std::string& prefix, int n) {
  std::vector<timeline::TimelineEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(testing::JournalEntry(fmt::format("{}-{}", prefix, i)));
  return out;
}

// A client's view of a journal topic, kept as the user interface keeps it: by sequence number, a
// snapshot replacing what it showed.
struct Journal {
  std::map<std::uint64_t, std::string> entries;  // seq -> title
  void Apply(const v1::Envelope& e) {
    if (!e.has_timeline()) return;
    if (e.timeline().snapshot()) entries.clear();
    for (const auto& x : e.timeline().entries()) entries[x.seq()] = x.title();
  }
  std::set<std::string> Titles() const {
    std::set<std::string> out;
    for (const auto& [seq, title] : entries) out.insert(title);
    return out;
  }
};

class RebuildTest : public HubTest {
 protected:
  // The context forgotten and connected again: a new cluster object with the same pods, its journal
  // the last entries replayed from the store and numbered from 1, then `fresh` new ones.
  std::shared_ptr<testing::FakeCluster> Reconnect(int replayed, const std::vector<timeline::TimelineEntry>& fresh) {
    kube::RowMap pods = *dev->RowsCopy("pods", "");
    auto c = src->Rebuild("dev");
    c->SetRows("pods", std::move(pods));
    c->AddJournal(Entries("replayed", replayed));
    c->AddJournal(fresh);
    return c;
  }
};

struct AnewCase {
  const char* name;
  int old_entries;  // in the old cluster's journal
  int replayed;     // the new cluster's first entries, numbered from 1
};

class JournalAnewTest : public RebuildTest, public ::testing::WithParamInterface<AnewCase> {};

// The context is connected anew: its new cluster numbers the entries it replays from the store from 1,
// below or past the position the hub held of the old journal. Entries added after that reach the
// session that holds the journal, none of the old cluster's stays, and a fresh session's journal is
// the new cluster's.
TEST_P(JournalAnewTest, AJournalNumberedAnewStaysLive) {
  const AnewCase& c = GetParam();
  dev->AddJournal(Entries("old", c.old_entries));
  const std::string last_old = fmt::format("old-{}", c.old_entries - 1);
  auto s = h->Open("s", {"dev|timeline", "dev|list|pods|"});
  Journal view;
  for (const auto& e : h->Drain(*s)) view.Apply(e);
  ASSERT_TRUE(view.Titles().contains(last_old));
  // The journal has gone out as broadcasts: the hub holds a position in the old numbering.
  dev->AddJournal(Entries("old-later", 1));
  hub().MarkDirty({"dev|timeline"});
  Flush();
  for (const auto& e : h->Drain(*s)) view.Apply(e);
  ASSERT_TRUE(view.Titles().contains("old-later-0"));

  auto fresh_cluster = Reconnect(c.replayed, Entries("new", 3));
  hub().MarkDirty({"dev|timeline"});
  Flush();
  for (const auto& e : h->Drain(*s)) view.Apply(e);
  for (const char* t : {"new-0", "new-1", "new-2"}) EXPECT_TRUE(view.Titles().contains(t)) << t << " never arrived";
  EXPECT_FALSE(view.Titles().contains(last_old)) << "the old cluster's journal stayed in the session's view";

  // Later entries follow as batches of the new numbering.
  fresh_cluster->AddJournal(Entries("later", 1));
  hub().MarkDirty({"dev|timeline"});
  Flush();
  for (const auto& e : h->Drain(*s)) view.Apply(e);
  EXPECT_TRUE(view.Titles().contains("later-0"));

  auto f = h->Open("f", {"dev|timeline"});
  Journal fresh;
  for (const auto& e : h->Drain(*f)) fresh.Apply(e);
  EXPECT_TRUE(fresh.Titles().contains("later-0")) << "a fresh session's journal is not the new cluster's";
  EXPECT_FALSE(fresh.Titles().contains(last_old)) << "a fresh session got the old cluster's journal";
}

INSTANTIATE_TEST_SUITE_P(Positions, JournalAnewTest,
                         ::testing::Values(AnewCase{"BelowTheHubsPosition", 2400, 2000},
                                           AnewCase{"PastTheHubsPosition", 1000, 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fresh session that names the journal after the context was connected anew, before any flush,
// gets the new cluster's journal, whose numbers are below those the hub held; so does the session
// that held the old one.
TEST_F(RebuildTest, AJournalJoinedAfterTheContextWasConnectedAnewIsTheNewOne) {
  dev->AddJournal(Entries("old", 2400));
  auto s = h->Open("s", {"dev|timeline"});
  Journal view;
  for (const auto& e : h->Drain(*s)) view.Apply(e);
  Reconnect(100, Entries("new", 1));

  auto f = h->Open("f", {"dev|timeline"});
  Journal fresh;
  for (const auto& e : h->Drain(*f)) fresh.Apply(e);
  EXPECT_TRUE(fresh.Titles().contains("new-0"));
  EXPECT_FALSE(fresh.Titles().contains("old-2399"));
  Flush();
  for (const auto& e : h->Drain(*s)) view.Apply(e);
  EXPECT_TRUE(view.Titles().contains("new-0"));
  EXPECT_FALSE(view.Titles().contains("old-2399"));
}

// The new cluster's first list of pods is still under way when the pods are marked: the list keeps
// its rows (no change deletes them, a fresh session gets them), and the listing's end brings what
// changed meanwhile as one change.
TEST_F(RebuildTest, AListKeepsItsRowsUntilTheNewClusterHasListedIt) {
  auto s = h->Open("s", {"dev|list|pods|"});
  Table view;
  for (const auto& e : h->Drain(*s)) view.Apply(e);
  ASSERT_EQ(view.rows.size(), 3u);
  const std::map<std::string, std::string> before = view.Status();

  auto fresh_cluster = src->Rebuild("dev");
  fresh_cluster->SetListed("pods", false);
  fresh_cluster->SetRows("pods", {});
  hub().MarkKindDirty("dev", "pods");
  Flush();
  std::vector<v1::Envelope> got = h->Drain(*s);
  for (const auto& e : got) view.Apply(e);
  EXPECT_EQ(view.Status(), before) << "the session's table emptied while the new cluster listed";
  auto f = h->Open("f", {"dev|list|pods|"});
  Table fresh;
  for (const auto& e : h->Drain(*f)) fresh.Apply(e);
  EXPECT_EQ(fresh.Status(), before) << "a fresh session's snapshot";

  fresh_cluster->PutRow("pods", PodRow("a", "web-0", "moved"));
  fresh_cluster->PutRow("pods", PodRow("a", "web-1"));
  fresh_cluster->PutRow("pods", PodRow("c", "cache-0"));
  fresh_cluster->SetListed("pods", true);
  hub().MarkKindDirty("dev", "pods");
  Flush();
  got = h->Drain(*s);
  int deltas = 0;
  for (const auto& e : got) {
    deltas += e.has_list_delta() ? 1 : 0;
    view.Apply(e);
  }
  EXPECT_EQ(deltas, 1) << "the listing's end brings one change";
  EXPECT_EQ(view.Status(), (std::map<std::string, std::string>{
                               {"a/web-0", "moved"}, {"a/web-1", "Running"}, {"c/cache-0", "Running"}}));
}

}  // namespace
}  // namespace torvane::rpc
