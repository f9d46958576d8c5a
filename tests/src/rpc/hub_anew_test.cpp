// A view shows what its cluster holds: a list, the triage board and the overview keep what they show
// until the cluster behind the context has listed what they read (also when the context was connected
// anew, and while its listing fails, which they then say); a list whose type is no longer served
// holds no rows; a client shows a topic's error while it stands, after the content it is about, and
// no longer once it has passed; a read of a cluster the context no longer has is never stored; and a failed read is
// tried again under whatever spelling holds the list then.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/kube/apierr/apierr.h"
#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using testing::HubTest;
using testing::JournalEntry;
using testing::PodRow;
using testing::Table;

constexpr const char* kWidgets = "example.com/v1/widgets";
const std::string kWidgetList = fmt::format("dev|cr|{}|", kWidgets);

kube::RowMap Widgets(const std::vector<std::string>& names, const std::string& status = "Ready") {
  kube::RowMap rows;
  for (const std::string& n : names) {
    kube::Row r = PodRow("w", n, status);
    rows.emplace(r.ID, std::move(r));
  }
  return rows;
}

// What a client shows of one topic: a list's rows by id and status, the triage board's crit count or
// the overview's "n", as text; and the errors it was told.
struct View {
  Table table;
  std::optional<int> crit;
  std::optional<std::int64_t> n;
  std::vector<std::string> errors;
  bool emptied = false;  // it showed an empty list, an empty board or an empty overview at some point

  void Apply(const v1::Envelope& e) {
    if (!e.error().empty()) errors.push_back(e.error());
    table.Apply(e);
    if (e.has_triage()) crit = e.triage().crit();
    if (e.has_blob()) n = static_cast<std::int64_t>(e.blob().fields().at("n").number_value());
    const bool content = e.has_list_snapshot() || e.has_list_delta() || e.has_triage() || e.has_blob();
    if (content && (Shows().empty() || crit == 0 || n == 0)) emptied = true;
  }
  std::string Shows() const {
    if (crit) return fmt::format("crit {}", *crit);
    if (n) return fmt::format("n {}", *n);
    std::string out;
    for (const auto& [id, status] : table.Status()) out += fmt::format("{}={} ", id, status);
    return out;
  }
};

class AnewTest : public HubTest {
 protected:
  AnewTest() {
    dev->SetGenericRows(kWidgets, Widgets({"w0", "w1", "w2"}));
    dev->SetTriage(TriageBoard{{}, 3, 0});
    dev->SetBlob("overview", boost::json::object{{"n", 1}});
  }

  // Flushes until the hub's threads are idle, and a few more times on the clock (retries included).
  void Flushes(int n = 3) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(5s);
      Flush();
      ASSERT_TRUE(hub().WaitIdle(60s));
    }
  }

  View Open(const std::string& id, const std::string& topic) {
    auto c = h->Open(id, {topic});
    clients_.push_back(c);
    View v;
    for (const auto& e : h->Drain(*c)) v.Apply(e);
    return v;
  }
  void Read(std::size_t client, View& v) {
    for (const auto& e : h->Drain(*clients_.at(client))) v.Apply(e);
  }

  std::vector<std::shared_ptr<testing::Client>> clients_;
};

// ---- a view keeps what it shows until its cluster has listed what it reads

struct ListingCase {
  const char* name;
  std::string topic;
  std::string listing;  // what the new cluster lists: a kind, or a resource type
  bool fails = false;   // its listing fails (the server is down) before it lists
  // While it fails, what the view shows (empty: what it showed before) and the error with it.
  std::string failing_shows = "";
  std::string failing_error = "";
  bool overdue = false;  // the failing listing has passed the cluster's bound
};

class ListingTest : public AnewTest, public ::testing::WithParamInterface<ListingCase> {};

// The context is connected anew; the new cluster has not listed yet (or its listing fails) and shows
// nothing. The session's view and a fresh session's show what the old cluster did, and say why while
// the listing fails or once it has passed the cluster's bound (the triage board and the overview too:
// what they show has the kind, which a view computed now would not). Once it has listed, both
// sessions show the new cluster.
TEST_P(ListingTest, AViewKeepsWhatItShowsUntilTheNewClusterHasListed) {
  const ListingCase& c = GetParam();
  View view = Open("s", c.topic);
  const std::string before = view.Shows();
  ASSERT_NE(before, "") << "the session's first view";

  auto fresh = src->Rebuild("dev");
  fresh->SetRows("pods", {});
  fresh->SetGenericRows(kWidgets, {});
  fresh->SetTriage(TriageBoard{});
  fresh->SetBlob("overview", boost::json::object{{"n", 0}});
  const std::string why = "Get \"https://127.0.0.1:1/api/v1/pods\": connection refused";
  if (c.fails) {
    fresh->FailListing(c.listing, base::Error(why));
  } else {
    fresh->SetListed(c.listing, false);
  }
  fresh->PassBound(c.listing, c.overdue);
  hub().MarkAllDirty("dev");
  Flushes();
  Read(0, view);
  const std::string during = c.failing_shows.empty() ? before : c.failing_shows;
  EXPECT_EQ(view.Shows(), during) << "the session's view while the new cluster has not listed";
  View late = Open("late", c.topic);
  EXPECT_EQ(late.Shows(), during) << "a fresh session's view";
  if (c.fails || c.overdue) {
    // As the clients show them: the error after the content it is about.
    const std::string shown = c.failing_error.empty() ? why : c.failing_error;
    EXPECT_EQ(testing::ClientView::Of(clients_[0]->stream.All())[c.topic].error, shown)
        << "the session was not shown why its view is stale";
    EXPECT_EQ(testing::ClientView::Of(clients_[1]->stream.All())[c.topic].error, shown)
        << "the fresh session was not shown why its view is stale";
  }

  fresh->PutRow("pods", PodRow("c", "cache-0"));
  fresh->SetGenericRows(kWidgets, Widgets({"w9"}));
  fresh->SetTriage(TriageBoard{{}, 7, 0});
  fresh->SetBlob("overview", boost::json::object{{"n", 2}});
  fresh->FailListing(c.listing, std::nullopt);
  fresh->SetListed(c.listing, true);
  hub().MarkKindDirty("dev", "pods");
  hub().MarkGVRDirty("dev", kWidgets);
  Flushes();
  Read(0, view);
  Read(1, late);
  EXPECT_NE(view.Shows(), before) << "the listing's end did not reach the session";
  EXPECT_EQ(late.Shows(), view.Shows());
}

INSTANTIATE_TEST_SUITE_P(
    Views, ListingTest,
    ::testing::Values(ListingCase{"APodList", "dev|list|pods|", "pods"},
                      ListingCase{"APodListWhoseListingFails", "dev|list|pods|", "pods", true},
                      ListingCase{"ACustomResourceList", kWidgetList, kWidgets},
                      ListingCase{"ACustomResourceListWhoseListingFails", kWidgetList, kWidgets, true},
                      ListingCase{"TheTriageBoard", "dev|triage", "pods"},
                      ListingCase{"TheTriageBoardWhileAListingFails", "dev|triage", "pods", true, "",
                                  "pods: Get \"https://127.0.0.1:1/api/v1/pods\": connection refused"},
                      ListingCase{"TheTriageBoardWhileAListingFailsPastTheBound", "dev|triage", "pods", true, "",
                                  "pods: Get \"https://127.0.0.1:1/api/v1/pods\": connection refused", true},
                      ListingCase{"TheTriageBoardWhileAListingIsHeldPastTheBound", "dev|triage", "pods", false, "",
                                  "pods: its listing has not answered within 10s", true},
                      ListingCase{"APodListWhileItsListingIsHeldPastTheBound", "dev|list|pods|", "pods", false, "",
                                  "pods: its listing has not answered within 10s", true},
                      ListingCase{"TheOverview", "dev|overview", "pods"},
                      ListingCase{"TheOverviewWhileAListingFails", "dev|overview", "pods", true, "",
                                  "pods: Get \"https://127.0.0.1:1/api/v1/pods\": connection refused"},
                      ListingCase{"TheOverviewWhileAListingFailsPastTheBound", "dev|overview", "pods", true, "",
                                  "pods: Get \"https://127.0.0.1:1/api/v1/pods\": connection refused", true},
                      ListingCase{"TheOverviewWhileAListingIsHeldPastTheBound", "dev|overview", "pods", false, "",
                                  "pods: its listing has not answered within 10s", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a type that goes shows as gone

struct GoneCase {
  const char* name;
  bool anew;  // the context is connected anew to a cluster without the type; else its definition goes
};

class GoneTest : public AnewTest, public ::testing::WithParamInterface<GoneCase> {};

// Sessions hold the list of a custom resource type; the type goes. The open session gets the
// deletions and the error, a fresh session an empty list with the error.
TEST_P(GoneTest, AListOfATypeNoLongerServedHoldsNoRows) {
  View view = Open("s", kWidgetList);
  ASSERT_EQ(view.table.rows.size(), 3u);
  if (GetParam().anew) {
    auto fresh = src->Rebuild("dev");
    fresh->SetRows("pods", {});
    hub().MarkAllDirty("dev");
  } else {
    dev->DropGeneric(kWidgets);
    hub().MarkGVRDirty("dev", kWidgets);
  }
  Flushes();
  Read(0, view);
  const std::string why = fmt::format("resource \"{}\" is not watchable", kWidgets);
  EXPECT_TRUE(view.table.rows.empty()) << "the open session still shows " << view.Shows();
  EXPECT_NE(std::find(view.errors.begin(), view.errors.end(), why), view.errors.end());
  View late = Open("late", kWidgetList);
  EXPECT_TRUE(late.table.rows.empty()) << "a fresh session shows " << late.Shows();
  EXPECT_NE(std::find(late.errors.begin(), late.errors.end(), why), late.errors.end());
}

INSTANTIATE_TEST_SUITE_P(Types, GoneTest,
                         ::testing::Values(GoneCase{"ItsDefinitionDeleted", false},
                                           GoneCase{"AClusterWithoutIt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a reason follows its content

struct ReasonCase {
  const char* name;
  std::string topic;
  std::function<void(testing::FakeSource&, Hub&)> fail;    // its failure begins
  std::function<void(testing::FakeSource&, Hub&)> change;  // its content changes while the failure stands (none: no content can)
  std::function<void(testing::FakeSource&, Hub&)> heal;    // the failure passes, the content as it was
  std::string error;                      // what its clients show while it fails
  std::optional<std::string> failing = std::nullopt;  // what they show of its content meanwhile; none: what they did
};

class ReasonTest : public AnewTest, public ::testing::WithParamInterface<ReasonCase> {
 protected:
  // What a client shows of the topic's content, as text.
  static std::string Content(const testing::ClientView::Shown& t) {
    if (t.triage) return fmt::format("crit {}", t.triage->crit());
    if (t.blob) return t.blob->ShortDebugString();
    std::string out;
    for (const auto& [seq, title] : t.journal) out += title + " ";
    for (const auto& [id, row] : t.table.rows) out += id + " ";
    return out;
  }
  testing::ClientView::Shown Shown(std::size_t client) {
    (void)h->Drain(*clients_.at(client));
    return testing::ClientView::Of(clients_.at(client)->stream.All())[GetParam().topic];
  }
};

// A topic fails while a session holds it. Its client shows what it held (or what the failure left,
// or the content that changed meanwhile) with the error, and so does a session that joins then; once
// the failure passes, neither client shows the error any more, also when nothing changed.
TEST_P(ReasonTest, AnErrorIsShownWhileItStandsAndNoLonger) {
  const ReasonCase& c = GetParam();
  dev->AddJournal({JournalEntry("one")});
  dev->SetBlob("crds", boost::json::object{{"n", 1}});
  (void)Open("s", c.topic);
  const std::string before = Content(Shown(0));
  ASSERT_NE(before, "");

  c.fail(*src, hub());
  Flushes();
  std::string during = c.failing.value_or(before);
  if (c.change) {
    c.change(*src, hub());
    Flushes();
    during = Content(Shown(0));
    EXPECT_NE(during, before) << "the content did not change while the topic failed";
  }
  EXPECT_EQ(Content(Shown(0)), during);
  EXPECT_EQ(Shown(0).error, c.error) << "the session does not show why";
  (void)Open("late", c.topic);
  EXPECT_EQ(Content(Shown(1)), during) << "a session that joined";
  EXPECT_EQ(Shown(1).error, c.error) << "a session that joined does not show why";

  c.heal(*src, hub());
  Flushes();
  for (std::size_t client : {0u, 1u}) {
    EXPECT_EQ(Shown(client).error, "") << "session " << client << " still shows the error";
    EXPECT_EQ(Content(Shown(client)), during) << "session " << client;
  }
}

const base::Error kUnreadable("the cache is not readable");

INSTANTIATE_TEST_SUITE_P(
    Topics, ReasonTest,
    ::testing::Values(
        ReasonCase{"APodListWhoseReadsFail", "dev|list|pods|",
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->FailRows("pods", kUnreadable);
                     hub.MarkKindDirty("dev", "pods");
                   },
                   nullptr,
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->FailRows("pods", std::nullopt);
                     hub.MarkKindDirty("dev", "pods");
                   },
                   "the cache is not readable"},
        ReasonCase{"ACustomResourceListOfATypeThatGoesAndIsMadeAgain", kWidgetList,
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->DropGeneric(kWidgets);
                     hub.MarkGVRDirty("dev", kWidgets);
                   },
                   nullptr,
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->SetGenericRows(kWidgets, {});
                     hub.MarkGVRDirty("dev", kWidgets);
                   },
                   fmt::format("resource \"{}\" is not watchable", kWidgets), ""},
        ReasonCase{"TheTriageBoardWhileAKindItReadsFailsSinceItListed", "dev|triage",
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->StaleListing("secrets", base::Error("encryption provider down"));
                     hub.MarkKindDirty("dev", "secrets");
                   },
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->SetTriage(TriageBoard{{}, 5, 0});
                     hub.MarkKindDirty("dev", "pods");
                   },
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->StaleListing("secrets", std::nullopt);
                     hub.MarkKindDirty("dev", "secrets");
                   },
                   "secrets: encryption provider down"},
        ReasonCase{"TheOverviewWhileAKindItReadsFailsSinceItListed", "dev|overview",
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->StaleListing("secrets", base::Error("encryption provider down"));
                     hub.MarkKindDirty("dev", "secrets");
                   },
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->SetBlob("overview", boost::json::object{{"n", 5}});
                     hub.MarkKindDirty("dev", "pods");
                   },
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->StaleListing("secrets", std::nullopt);
                     hub.MarkKindDirty("dev", "secrets");
                   },
                   "secrets: encryption provider down"},
        ReasonCase{"APodListWhoseWatchFailsSinceItListed", "dev|list|pods|",
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->StaleListing("pods", base::Error(403, "pods is forbidden"));
                     hub.MarkKindDirty("dev", "pods");
                   },
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->PutRow("pods", PodRow("a", "late-0"));
                     hub.MarkKindDirty("dev", "pods");
                   },
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->StaleListing("pods", std::nullopt);
                     hub.MarkKindDirty("dev", "pods");
                   },
                   "pods is forbidden"},
        ReasonCase{"ABlobThatCannotBeEncoded", "dev|crds",
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->SetBlob("crds", boost::json::object{{"n", std::numeric_limits<double>::quiet_NaN()}});
                     hub.MarkDirty({"dev|crds"});
                   },
                   nullptr,
                   [](testing::FakeSource& src, Hub& hub) {
                     src.Cluster("dev")->SetBlob("crds", boost::json::object{{"n", 1}});
                     hub.MarkDirty({"dev|crds"});
                   },
                   "json: unsupported value: NaN"},
        ReasonCase{"TheJournalWhileItsClusterCannotBeHad", "dev|timeline",
                   [](testing::FakeSource& src, Hub& hub) {
                     src.FailGet("dev", base::Error("building clientset: no route"));
                     hub.MarkDirty({"dev|timeline"});
                   },
                   nullptr,
                   [](testing::FakeSource& src, Hub& hub) {
                     src.FailGet("dev", std::nullopt);
                     hub.MarkDirty({"dev|timeline"});
                   },
                   "building clientset: no route"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one cluster per read

struct MidReadCase {
  const char* name;
  std::string topic;
  std::string at;        // the read of the old cluster after which the context is connected anew
  std::string listing;   // what the new cluster has not listed yet
  bool joins = false;    // the read is a session's first (its snapshot), not a broadcast
};

class MidReadTest : public AnewTest, public ::testing::WithParamInterface<MidReadCase> {};

// The context is connected anew right after a read of the old cluster, in the middle of a broadcast or
// of a session's snapshot. The new cluster has not listed and shows nothing: no view empties, neither
// the sessions' nor a fresh one's, and once the new cluster has listed they all show it.
TEST_P(MidReadTest, TheContextConnectedAnewInTheMiddleOfAReadEmptiesNoView) {
  const MidReadCase& c = GetParam();
  std::optional<View> view;
  if (!c.joins) view = Open("s", c.topic);
  std::shared_ptr<testing::FakeCluster> fresh;
  std::atomic<bool> once{false};
  dev->OnRead([&](const std::string& what) {
    if (what != c.at || once.exchange(true)) return;
    fresh = src->Rebuild("dev");
    fresh->SetRows("pods", {});
    fresh->SetGenericRows(kWidgets, {});
    fresh->SetTriage(TriageBoard{});
    fresh->SetBlob("overview", boost::json::object{{"n", 0}});
    fresh->SetListed(c.listing, false);
    hub().MarkAllDirty("dev");
  });
  std::string before;
  if (c.joins) {
    view = Open("s", c.topic);
  } else {
    before = view->Shows();
    hub().MarkAllDirty("dev");
  }
  Flushes();
  ASSERT_TRUE(once) << "the hub never read " << c.at;
  Read(0, *view);
  View late = Open("late", c.topic);
  if (!c.joins) {
    EXPECT_EQ(view->Shows(), before) << "the session's view changed before the new cluster listed";
    EXPECT_EQ(late.Shows(), before) << "a fresh session's view";
  }
  EXPECT_FALSE(view->emptied) << "the session's view emptied before the new cluster listed";

  fresh->PutRow("pods", PodRow("c", "cache-0"));
  fresh->SetGenericRows(kWidgets, Widgets({"w9"}));
  fresh->SetTriage(TriageBoard{{}, 7, 0});
  fresh->SetListed(c.listing, true);
  hub().MarkKindDirty("dev", "pods");
  hub().MarkGVRDirty("dev", kWidgets);
  Flushes();
  Read(0, *view);
  Read(1, late);
  const std::map<std::string, std::string> want_shows = {
      {"dev|list|pods|", "c/cache-0=Running "}, {kWidgetList, "w/w9=Ready "}, {"dev|triage", "crit 7"}};
  EXPECT_EQ(view->Shows(), want_shows.at(c.topic));
  EXPECT_EQ(late.Shows(), want_shows.at(c.topic));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MidReadTest,
    ::testing::Values(MidReadCase{"AListsBroadcast", "dev|list|pods|", "listed|pods", "pods"},
                      MidReadCase{"ACustomResourceListsBroadcast", kWidgetList, std::string("listed|") + kWidgets,
                                  kWidgets},
                      MidReadCase{"ACustomResourceListsFirstRead", kWidgetList, std::string("listed|") + kWidgets,
                                  kWidgets, true},
                      MidReadCase{"TheTriageBoardsBroadcast", "dev|triage", "kinds listed", "pods"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session joins the journal while the context is connected anew: its snapshot read the old
// cluster's journal, and the hub meanwhile stored the new one's. The old entries never replace the
// new journal, for this session or the one that held it.
TEST_F(AnewTest, AJournalReadOfTheOldClusterNeverReplacesTheNewOne) {
  struct Journal {
    std::map<std::uint64_t, std::string> entries;
    void Apply(const std::vector<v1::Envelope>& got) {
      for (const auto& e : got) {
        if (!e.has_timeline()) continue;
        if (e.timeline().snapshot()) entries.clear();
        for (const auto& x : e.timeline().entries()) entries[x.seq()] = x.title();
      }
    }
    std::string Titles() const {
      std::string out;
      for (const auto& [seq, title] : entries) out += title + " ";
      return out;
    }
  };
  dev->AddJournal({JournalEntry("old-0"), JournalEntry("old-1"), JournalEntry("old-2")});
  auto holder = h->Open("holder", {"dev|timeline"});
  Journal held;
  held.Apply(h->Drain(*holder));
  ASSERT_EQ(held.Titles(), "old-0 old-1 old-2 ");

  // The joiner's read of the old journal waits until the new cluster's journal is stored.
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, go = false;
  dev->OnRead([&](const std::string& what) {
    if (what != "timeline") return;
    std::unique_lock lock(mu);
    if (reading) return;
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  auto joiner = h->Open("joiner", {"dev|timeline"});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return reading; }));
  }
  auto fresh = src->Rebuild("dev");
  fresh->SetRows("pods", {});
  fresh->AddJournal({JournalEntry("new-0")});
  hub().MarkDirty({"dev|timeline"});
  clock.Advance(300ms);
  Flush();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(hub().WaitIdle(60s));
  clock.Advance(300ms);
  Flush();

  Journal joined;
  joined.Apply(h->Drain(*joiner));
  held.Apply(h->Drain(*holder));
  EXPECT_EQ(joined.Titles(), "new-0 ") << "the joiner's journal";
  EXPECT_EQ(held.Titles(), "new-0 ") << "the holder's journal";
}

// ---- failed reads are retried per list

// A session names the overview while it changes: its snapshot has taken its ticket when a flush reads
// the overview (n 2) and stores it, the overview changes again (n 3), and then the snapshot reads it.
// The session shows n 3 at last, and never n 2 after it: its snapshot stands for what it read.
TEST_F(AnewTest, ABlobSnapshotReadAfterAStoredBroadcastIsNeverFollowedByIt) {
  const std::string topic = "dev|overview";
  (void)Open("a", topic);  // the topic holds n 1
  std::atomic<bool> armed{true};
  dev->OnRead([&](const std::string& what) {
    // The snapshot worker's look at the kinds: its ticket is taken, its read not begun.
    if (what != "kinds listed" || !armed.exchange(false)) return;
    dev->SetBlob("overview", boost::json::object{{"n", 2}});
    hub().MarkDirty({topic});
    Flush();
    dev->SetBlob("overview", boost::json::object{{"n", 3}});
    hub().MarkDirty({topic});  // as the cluster marks each change
  });
  auto b = h->Open("b", {topic});
  Flushes();
  std::vector<std::int64_t> shown;
  for (const auto& e : h->Drain(*b)) {
    if (e.topic() == topic && e.has_blob()) shown.push_back(static_cast<std::int64_t>(e.blob().fields().at("n").number_value()));
  }
  ASSERT_FALSE(armed) << "the snapshot never looked at the kinds";
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << fmt::format("the session showed n {}", fmt::join(shown, ", then "));
  EXPECT_EQ(shown.back(), 3);
}

// The list of all pods is held under one spelling when its read fails: the change marked then is not
// read. Another spelling takes the list over before the retry; the retry still reads it, and the
// change reaches the new holder.
TEST_F(AnewTest, AFailedReadIsRetriedUnderTheSpellingThatHoldsTheListThen) {
  const std::string plain = "dev|list|pods|";
  const std::string spelled = testing::PodListSpelling(5);
  auto x = h->Open("x", {plain});
  ASSERT_FALSE(h->Drain(*x).empty());
  dev->PutRow("pods", PodRow("a", "web-0", "changed"));
  dev->FailRows("pods", apierr::New(500, "the cache is not readable"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  ASSERT_TRUE(hub().WaitIdle(60s));

  auto y = h->Open("y", {spelled});
  Table view;
  for (const auto& e : h->Drain(*y)) view.Apply(e);
  ASSERT_TRUE(h->Update("x", {}, {plain}));
  dev->FailRows("pods", std::nullopt);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(HubOptions{}.retry_after);
    Flush();
    ASSERT_TRUE(hub().WaitIdle(60s));
  }
  for (const auto& e : h->Drain(*y)) view.Apply(e);
  EXPECT_EQ(view.Status()["a/web-0"], "changed") << "the failed read was never tried again for " << spelled;
}

}  // namespace
}  // namespace torvane::rpc
