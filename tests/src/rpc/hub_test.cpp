// The hub in-process over a fake cluster source and a manual clock: list snapshots and deltas,
// triage with mutes, the journal, blobs with their background refreshes, failures and retries,
// slow subscribers, sessions, topic changes and held alerts.
#include "src/rpc/hub.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <limits>
#include <set>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/connect/code.h"
#include "lib/base/log.h"
#include "src/kube/apierr/apierr.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::FakeCluster;
using testing::FakeSource;
using testing::GotDelta;
using testing::GotWhole;
using testing::Harness;
using testing::HubTest;
using testing::Ids;
using testing::JournalEntry;
using testing::LogFile;
using testing::ManyPods;
using testing::PodListSpelling;
using testing::PodListSpellings;
using testing::PodRow;
using testing::SpellingOf;
using testing::StalledClients;
using testing::StatusOf;
using testing::Table;
using testing::Topics;
using testing::kStart;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST_F(HubTest, PodListSnapshotThenDeltas) {
  auto c = h->Open("s1", {"dev|list|pods|", "dev|list|pods|b"});
  auto first = h->Drain(*c);
  ASSERT_EQ(first.size(), 2u);
  std::map<std::string, v1::Envelope> by_topic;
  for (auto& e : first) by_topic[e.topic()] = e;
  ASSERT_TRUE(by_topic["dev|list|pods|"].has_list_snapshot());
  EXPECT_THAT(Ids(by_topic["dev|list|pods|"].list_snapshot().rows()), UnorderedElementsAre("a/web-0", "a/web-1", "b/db-0"));
  EXPECT_THAT(Ids(by_topic["dev|list|pods|b"].list_snapshot().rows()), ElementsAre("b/db-0"));

  // One pod changes: one delta, on the topic that shows it.
  dev->PutRow("pods", PodRow("a", "web-0", "CrashLoopBackOff"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  auto changed = h->Drain(*c);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].topic(), "dev|list|pods|");
  ASSERT_TRUE(changed[0].has_list_delta());
  EXPECT_THAT(Ids(changed[0].list_delta().upserts()), ElementsAre("a/web-0"));
  EXPECT_EQ(changed[0].list_delta().upserts(0).cells().at("status").t(), "CrashLoopBackOff");
  EXPECT_EQ(changed[0].list_delta().deletes_size(), 0);

  // One goes, one comes.
  dev->DeleteRow("pods", "a/web-1");
  dev->PutRow("pods", PodRow("b", "db-1"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  auto moved = h->Drain(*c);
  ASSERT_EQ(moved.size(), 2u);
  for (const auto& e : moved) {
    ASSERT_TRUE(e.has_list_delta()) << e.topic();
    EXPECT_THAT(Ids(e.list_delta().upserts()), ElementsAre("b/db-1"));
    if (e.topic() == "dev|list|pods|") {
      EXPECT_THAT(e.list_delta().deletes(), ElementsAre("a/web-1"));
    } else {
      EXPECT_EQ(e.list_delta().deletes_size(), 0);
    }
  }

  // Marks without a change, and marks of another kind, send nothing.
  hub().MarkKindDirty("dev", "pods");
  hub().MarkKindDirty("dev", "pods");
  const int calls = dev->RowsCalls();
  Flush();
  EXPECT_EQ(dev->RowsCalls(), calls + 2);  // coalesced: each topic computed once
  hub().MarkKindDirty("dev", "deployments");
  hub().MarkKindDirty("other", "pods");
  Flush();
  EXPECT_EQ(dev->RowsCalls(), calls + 2);
  EXPECT_TRUE(h->Drain(*c).empty());
}

// A flush in which every row's readings changed (a metrics cycle) and some objects changed too:
// subscribers get the objects' changes before the full rows are even read, then the readings, and end
// with the full rows.
TEST_F(HubTest, ObjectChangesGoOutAheadOfAListWideReadingChange) {
  auto c = h->Open("s1", {"dev|list|pods|"});
  ASSERT_EQ(h->Drain(*c).size(), 1u);

  auto measured = [](kube::Row r) {
    r.Cells["cpu"] = kube::Cell{"300m / 1c", "muted", 300, 1000};
    return r;
  };
  // The source's rows now: web-0 crashed, web-2 is new, db-0 is gone, every row has a new reading.
  dev->SetRows("pods", {{"a/web-0", measured(PodRow("a", "web-0", "CrashLoopBackOff"))},
                        {"a/web-1", measured(PodRow("a", "web-1"))},
                        {"a/web-2", measured(PodRow("a", "web-2"))}});
  // The same with the readings of the unchanged objects held.
  dev->HoldRows("pods", kube::RowMap{{"a/web-0", measured(PodRow("a", "web-0", "CrashLoopBackOff"))},
                                     {"a/web-1", PodRow("a", "web-1")},
                                     {"a/web-2", measured(PodRow("a", "web-2"))}});
  // The full read waits (up to a minute) until the subscriber has the objects' changes.
  std::atomic<bool> armed{true}, ahead{false};
  dev->OnRows([&](const std::string&, const std::string&) {
    if (!armed.exchange(false)) return;
    ahead = c->stream.WaitUntil([](const auto& got) { return got.back().has_list_delta(); });
  });
  hub().MarkKindDirty("dev", "pods");
  Flush();
  EXPECT_TRUE(ahead.load()) << "the objects' changes waited for the full read";
  auto got = h->Drain(*c);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].has_list_delta());
  EXPECT_THAT(Ids(got[0].list_delta().upserts()), ElementsAre("a/web-0", "a/web-2"));
  EXPECT_THAT(got[0].list_delta().deletes(), ElementsAre("b/db-0"));
  ASSERT_TRUE(got[1].has_list_delta());
  EXPECT_THAT(Ids(got[1].list_delta().upserts()), ElementsAre("a/web-1"));
  EXPECT_EQ(got[1].list_delta().deletes_size(), 0);

  // The base is the full rows: a joiner's snapshot shows them, and nothing is sent again. (A source
  // holds the rows of its last full read.)
  dev->HoldRows("pods", dev->RowsCopy("pods", "").value());
  auto j = h->Open("s2", {"dev|list|pods|"});
  auto snap = h->Drain(*j);
  ASSERT_EQ(snap.size(), 1u);
  ASSERT_TRUE(snap[0].has_list_snapshot());
  EXPECT_EQ(snap[0].list_snapshot().rows(1).cells().at("cpu").t(), "300m / 1c");
  hub().MarkKindDirty("dev", "pods");
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());

  // Held rows that show no change send one delta, as without them.
  dev->PutRow("pods", measured(PodRow("a", "web-1", "Pending")));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  got = h->Drain(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(Ids(got[0].list_delta().upserts()), ElementsAre("a/web-1"));
}

TEST_F(HubTest, PercentEncodedTopicsReceiveTheClusterMarks) {
  auto blue = src->Cluster("prod|blue");
  blue->SetRows("pods", {{"a/web-0", PodRow("a", "web-0")}});
  blue->SetBlob("overview", boost::json::object{{"pods", 1}});
  auto c = h->Open("s1", {"prod%7Cblue|list|pods|", "prod%7cblue|overview", "prod%7Cblue|list|pods|%61"});
  EXPECT_EQ(h->Drain(*c).size(), 3u);

  blue->PutRow("pods", PodRow("a", "web-1"));
  blue->SetBlob("overview", boost::json::object{{"pods", 2}});
  hub().MarkKindDirty("prod|blue", "pods");  // also marks the overview
  Flush();
  auto got = h->Drain(*c);
  EXPECT_THAT(Topics(got), UnorderedElementsAre("prod%7Cblue|list|pods|", "prod%7cblue|overview",
                                                "prod%7Cblue|list|pods|%61"));

  blue->SetBlob("overview", boost::json::object{{"pods", 3}});
  hub().MarkAllDirty("prod|blue");
  Flush();
  EXPECT_THAT(Topics(h->Drain(*c)), ElementsAre("prod%7cblue|overview"));
  blue->SetBlob("overview", boost::json::object{{"pods", 4}});
  hub().MarkDirty({"prod|blue|overview"});
  Flush();
  EXPECT_THAT(Topics(h->Drain(*c)), ElementsAre("prod%7cblue|overview"));
  blue->SetBlob("overview", boost::json::object{{"pods", 5}});
  hub().MarkPrefixDirty("prod|blue|over");
  Flush();
  EXPECT_THAT(Topics(h->Drain(*c)), ElementsAre("prod%7cblue|overview"));
}

// A list of a kind whose first listing is not over sends nothing; the mark of its end brings the
// snapshot with the rows, to every session and spelling that waits, never an empty one first.
TEST_F(HubTest, ListSnapshotWaitsForTheFirstListing) {
  dev->SetListed("pods", false);
  dev->SetRows("pods", {});
  auto c = h->Open("s1", {"dev|list|pods|", "dev|list|pods|a"});
  auto d = h->Open("s2", {"dev|list|pods|"});
  EXPECT_TRUE(h->Drain(*c).empty());
  EXPECT_TRUE(h->Drain(*d).empty());
  hub().MarkAllDirty("dev");
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());
  EXPECT_TRUE(h->Drain(*d).empty());

  dev->PutRow("pods", PodRow("a", "web-0"));
  dev->PutRow("pods", PodRow("b", "db-0"));
  dev->SetListed("pods", true);
  hub().MarkKindDirty("dev", "pods");
  Flush();
  for (auto* client : {c.get(), d.get()}) {
    auto got = h->Drain(*client);
    ASSERT_FALSE(got.empty());
    for (const auto& e : got) {
      SCOPED_TRACE(e.topic());
      ASSERT_TRUE(e.has_list_snapshot());
      const std::vector<std::string> want = e.topic() == "dev|list|pods|a"
                                                ? std::vector<std::string>{"a/web-0"}
                                                : std::vector<std::string>{"a/web-0", "b/db-0"};
      EXPECT_EQ(Ids(e.list_snapshot().rows()), want);
    }
  }

  // Once in, a list joined later is sent at once.
  auto late = h->Open("s3", {"dev|list|pods|b"});
  auto got = h->Drain(*late);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(Ids(got[0].list_snapshot().rows()), ElementsAre("b/db-0"));
}

// Two clusters whose topics' decoded fields, joined by "|", read the same: the pods of cluster "c"
// in namespace "overview", and the overview of cluster "c|list|pods". Each session gets its own.
TEST_F(HubTest, ContextNamesThatHoldBarsKeepTheirTopicsApart) {
  auto c = src->Cluster("c");
  c->SetRows("pods", {{"overview/web-0", PodRow("overview", "web-0")}});
  auto barred = src->Cluster("c|list|pods");
  barred->SetRows("pods", {});
  barred->SetBlob("overview", boost::json::object{{"pods", 7}});
  auto lists = h->Open("s1", {"c|list|pods|overview"});
  auto blobs = h->Open("s2", {"c%7Clist%7Cpods|overview"});
  auto first = h->Drain(*lists);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].has_list_snapshot());
  EXPECT_THAT(Ids(first[0].list_snapshot().rows()), ElementsAre("overview/web-0"));
  auto blob = h->Drain(*blobs);
  ASSERT_EQ(blob.size(), 1u);
  ASSERT_TRUE(blob[0].has_blob());
  EXPECT_EQ(blob[0].blob().fields().at("pods").number_value(), 7);

  c->PutRow("pods", PodRow("overview", "web-1"));
  hub().MarkKindDirty("c", "pods");
  Flush();
  auto changed = h->Drain(*lists);
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_TRUE(changed[0].has_list_delta());
  EXPECT_THAT(Ids(changed[0].list_delta().upserts()), ElementsAre("overview/web-1"));
  for (const auto& e : h->Drain(*blobs)) {
    EXPECT_FALSE(e.has_list_delta() || e.has_list_snapshot()) << e.topic();
  }

  // A plain mark that reads both ways reaches both topics; each sends only what changed on it.
  barred->SetBlob("overview", boost::json::object{{"pods", 8}});
  hub().MarkDirty({"c|list|pods|overview"});
  Flush();
  EXPECT_TRUE(h->Drain(*lists).empty());
  auto again = h->Drain(*blobs);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].topic(), "c%7Clist%7Cpods|overview");
  ASSERT_TRUE(again[0].has_blob());
  EXPECT_EQ(again[0].blob().fields().at("pods").number_value(), 8);
}

TEST_F(HubTest, TriageFilteredByMutesThatExpire) {
  auto item = [](std::string id, std::string sev) {
    kube::TriageItem t;
    t.ID = std::move(id);
    t.Severity = std::move(sev);
    t.Title = "title of " + t.ID;
    return t;
  };
  dev->SetTriage({{item("a1", "crit"), item("b2", "warn")}, 1, 1});
  auto mutes = std::make_shared<Mutes>(store::NewMemory(), h->hub().shared_from_this(), clock);
  hub().SetMuted([weak = std::weak_ptr<Mutes>(mutes)](std::string_view ctx) {
    auto m = weak.lock();
    return m ? m->LiveMutedAlerts(ctx) : MutedMap{};
  });

  auto c = h->Open("s1", {"dev|triage"});
  auto first = h->Drain(*c);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].has_triage());
  EXPECT_EQ(first[0].triage().items_size(), 2);
  EXPECT_EQ(first[0].triage().crit(), 1);
  EXPECT_EQ(first[0].triage().warn(), 1);

  // The same board broadcast twice goes out once (the first broadcast after a snapshot is sent).
  hub().MarkDirty({"dev|triage"});
  Flush();
  EXPECT_EQ(h->Drain(*c).size(), 1u);
  hub().MarkKindDirty("dev", "pods");
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());

  v1::MuteAlertRequest mute;
  mute.set_ctx("dev");
  mute.set_id("a1");
  mute.set_title("web is crash-looping");
  mute.set_days(1);
  ASSERT_TRUE(mutes->MuteAlert(store::Context::WithTimeout(5s), mute));
  Flush();
  auto muted = h->Drain(*c);
  ASSERT_EQ(muted.size(), 1u);
  const v1::TriageData& t = muted[0].triage();
  ASSERT_EQ(t.items_size(), 1);
  EXPECT_EQ(t.items(0).id(), "b2");
  EXPECT_EQ(t.crit(), 0);
  EXPECT_EQ(t.warn(), 1);
  ASSERT_EQ(t.muted_size(), 1);
  EXPECT_EQ(t.muted(0).id(), "a1");
  EXPECT_EQ(t.muted(0).title(), "web is crash-looping");
  EXPECT_EQ(t.muted(0).until(), kStart + 86400);

  clock.Advance(24h);
  hub().MarkDirty({"dev|triage"});
  Flush();
  auto back = h->Drain(*c);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].triage().items_size(), 2);
  EXPECT_EQ(back[0].triage().crit(), 1);
  EXPECT_EQ(back[0].triage().muted_size(), 0);
}

std::vector<std::uint64_t> Seqs(const v1::TimelineBatch& b) {
  std::vector<std::uint64_t> out;
  for (const auto& e : b.entries()) out.push_back(e.seq());
  return out;
}

TEST_F(HubTest, TimelineSnapshotThenNewEntries) {
  dev->AddJournal({JournalEntry("one"), JournalEntry("two"), JournalEntry("three")});
  auto c = h->Open("s1", {"dev|timeline"});
  auto first = h->Drain(*c);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].has_timeline());
  EXPECT_TRUE(first[0].timeline().snapshot());
  EXPECT_THAT(Seqs(first[0].timeline()), ElementsAre(1, 2, 3));
  EXPECT_EQ(first[0].timeline().entries(0).cluster(), "dev");

  // The first broadcast after the first subscription is itself a snapshot.
  hub().MarkDirty({"dev|timeline"});
  Flush();
  auto again = h->Drain(*c);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].timeline().snapshot());
  EXPECT_THAT(Seqs(again[0].timeline()), ElementsAre(1, 2, 3));

  dev->AddJournal({JournalEntry("four"), JournalEntry("five")});
  hub().MarkDirty({"dev|timeline"});
  Flush();
  auto next = h->Drain(*c);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].timeline().snapshot());
  EXPECT_THAT(Seqs(next[0].timeline()), ElementsAre(4, 5));

  hub().MarkDirty({"dev|timeline"});
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());

  // A later subscriber gets the latest entries whole.
  auto late = h->Open("s2", {"dev|timeline"});
  auto snap = h->Drain(*late);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap[0].timeline().snapshot());
  EXPECT_THAT(Seqs(snap[0].timeline()), ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(HubTest, BlobsGoOutWhenTheyChange) {
  dev->SetBlob("overview", boost::json::object{{"pods", 3}, {"version", "v1.31"}});
  dev->SetBlob("node|n1", boost::json::object{{"allocCpu", 4000}});
  src->SetContexts({boost::json::array{boost::json::object{{"name", "dev"}}}, "dev"});
  auto c = h->Open("s1", {"dev|overview", "contexts", "dev|node|n1"});
  auto first = h->Drain(*c);
  ASSERT_EQ(first.size(), 3u);
  for (const auto& e : first) {
    ASSERT_TRUE(e.has_blob()) << e.topic();
    if (e.topic() == "contexts") {
      EXPECT_EQ(e.blob().fields().at("kubeCurrent").string_value(), "dev");
    }
    if (e.topic() == "dev|overview") {
      EXPECT_EQ(e.blob().fields().at("pods").number_value(), 3);
    }
  }

  // A broadcast equal to the last broadcast is suppressed.
  hub().MarkDirty({"dev|overview", "contexts"});
  Flush();
  EXPECT_THAT(Topics(h->Drain(*c)), UnorderedElementsAre("dev|overview", "contexts"));
  hub().MarkDirty({"dev|overview", "contexts"});
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());

  dev->SetBlob("overview", boost::json::object{{"pods", 4}, {"version", "v1.31"}});
  dev->SetBlob("node|n1", boost::json::object{{"allocCpu", 8000}});
  hub().MarkDirty({"dev|overview"});
  hub().MarkPrefixDirty("dev|node|");
  Flush();
  auto changed = h->Drain(*c);
  EXPECT_THAT(Topics(changed), UnorderedElementsAre("dev|overview", "dev|node|n1"));

  // A value that cannot be encoded fails that publish with the encoder's message; the stored hash
  // stays, so the old content coming back is no new generation: it goes out again only to supersede
  // the error its client shows.
  dev->SetBlob("overview", boost::json::object{{"cpu", std::numeric_limits<double>::quiet_NaN()}});
  hub().MarkDirty({"dev|overview"});
  Flush();
  auto failed = h->Drain(*c);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error(), "json: unsupported value: NaN");
  EXPECT_FALSE(failed[0].has_blob());
  dev->SetBlob("overview", boost::json::object{{"pods", 4}, {"version", "v1.31"}});
  clock.Advance(4s);
  Flush();  // the failed topic is retried
  auto again = h->Drain(*c);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].blob().fields().at("pods").number_value(), 4);
  clock.Advance(4s);
  hub().MarkDirty({"dev|overview"});
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());
}

TEST_F(HubTest, PackPagesRefreshInTheBackgroundOneAtATime) {
  auto release = base::StopSignal::New();
  dev->OnRefresh("page", [this, release](const std::string& ref) {
    release->Wait();
    dev->SetBlob("page|" + ref, boost::json::object{{"title", "Home"}, {"widgets", boost::json::array{1}}});
  });
  auto c = h->Open("s1", {"dev|ppage|demo/home", "dev|scrape|a/web-0"});
  // The snapshots; the page refresh is still waiting.
  ASSERT_TRUE(c->stream.WaitUntil([](const auto& got) { return got.size() >= 2; }));
  auto first = h->Drain(*c, /*wait_idle=*/false);
  ASSERT_EQ(first.size(), 2u);
  for (const auto& e : first) {
    if (e.topic() == "dev|ppage|demo/home") {
      EXPECT_EQ(e.blob().fields().at("title").string_value(), "");
      EXPECT_EQ(e.blob().fields().at("widgets").list_value().values_size(), 0);
    } else {
      EXPECT_FALSE(e.blob().fields().at("scraped").bool_value());
    }
  }
  // Published again while its refresh runs: no second refresh.
  hub().MarkDirty({"dev|ppage|demo/home"});
  Flush();
  EXPECT_EQ(h->Drain(*c, /*wait_idle=*/false).size(), 1u);

  release->Close();
  ASSERT_TRUE(hub().WaitIdle(5s));
  EXPECT_EQ(dev->RefreshCalls("page"), 1);
  clock.Advance(4900ms);
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());
  clock.Advance(100ms);  // 5 s after the refreshes ended, their topics are marked again
  Flush();
  auto rendered = h->Drain(*c);
  ASSERT_THAT(Topics(rendered), UnorderedElementsAre("dev|ppage|demo/home", "dev|scrape|a/web-0"));
  for (const auto& e : rendered) {
    if (e.topic() == "dev|ppage|demo/home") {
      EXPECT_EQ(e.blob().fields().at("title").string_value(), "Home");
    }
  }
  EXPECT_EQ(dev->RefreshCalls("page"), 2);
  EXPECT_EQ(dev->RefreshCalls("scrape"), 2);

  // The cycle ends with the subscription: a re-mark of a topic nobody holds is dropped.
  ASSERT_TRUE(h->Update("s1", {}, {"dev|ppage|demo/home", "dev|scrape|a/web-0"}));
  ASSERT_TRUE(hub().WaitIdle(5s));
  clock.Advance(5s);
  Flush();
  EXPECT_EQ(dev->RefreshCalls("page"), 2);
}

TEST_F(HubTest, ARefreshThatThrowsStillReleasesItsTopic) {
  dev->OnRefresh("series", [](const std::string&) { throw std::runtime_error("scrape exploded"); });
  dev->SetBlob("series|a/web-0", boost::json::object{{"cpu", boost::json::array{1, 2}}});
  auto c = h->Open("s1", {"dev|series|a/web-0"});
  ASSERT_EQ(h->Drain(*c).size(), 1u);
  clock.Advance(5s);
  Flush();
  ASSERT_TRUE(hub().WaitIdle(5s));
  EXPECT_EQ(dev->RefreshCalls("series"), 2);
}

TEST_F(HubTest, FailuresReachTheSubscriberAndAreRetried) {
  dev->FailRows("pods", apierr::New(502, "the API server did not answer"));
  auto c = h->Open("s1", {"dev|list|pods|", "nope|overview", "dev|list|nosuchkind|", "dev|cr|example.com/v1/widgets|"});
  auto first = h->Drain(*c);
  std::map<std::string, std::string> errors;
  for (const auto& e : first) {
    if (!e.error().empty()) errors[e.topic()] = e.error();
  }
  EXPECT_EQ(errors, (std::map<std::string, std::string>{
                        {"dev|list|pods|", "the API server did not answer"},
                        {"nope|overview", "context \"nope\" not found in kubeconfig"},
                        {"dev|list|nosuchkind|", "unknown kind \"nosuchkind\""},
                        {"dev|cr|example.com/v1/widgets|", "resource \"example.com/v1/widgets\" is not watchable"},
                    }));
  // A type the cluster does not serve shows no rows, beside its error.
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const v1::Envelope& e) {
    return e.topic() == "dev|cr|example.com/v1/widgets|" && e.has_list_snapshot() && e.list_snapshot().rows_size() == 0;
  }));

  dev->FailRows("pods", std::nullopt);
  clock.Advance(3s);
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());
  clock.Advance(1s);
  Flush();  // every failed topic is tried again; the pods come through
  auto retried = h->Drain(*c);
  EXPECT_THAT(Topics(retried), UnorderedElementsAre("dev|list|pods|", "nope|overview", "dev|list|nosuchkind|",
                                                    "dev|cr|example.com/v1/widgets|"));
  for (const auto& e : retried) {
    if (e.topic() == "dev|list|pods|") {
      EXPECT_EQ(e.list_snapshot().rows_size(), 3);
    }
  }
  clock.Advance(4s);
  Flush();  // the pods no longer failed; the others go on failing every 4 s
  EXPECT_THAT(Topics(h->Drain(*c)),
              UnorderedElementsAre("nope|overview", "dev|list|nosuchkind|", "dev|cr|example.com/v1/widgets|"));
}

TEST_F(HubTest, NoRegistryIsAnErrorOnTheTopic) {
  auto bare = NewHub({.clock = &clock});
  Harness h2(bare);
  auto c = h2.Open("s1", {"dev|overview", "contexts"});
  auto got = h2.Drain(*c);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) {
    EXPECT_EQ(e.error(), "hub has no cluster registry (SetRegistry was never called)") << e.topic();
  }
}

// A client that stops reading: its queue fills, list envelopes are dropped, and once it reads again
// it gets the whole list, even when a new subscriber's snapshot comes between the drop and the
// next flush.
// A subscriber that stops reading while alerts fill its queue and its list changes loses nothing: its
// alerts are held, and once it reads again its list arrives as one delta from the rows it holds.
TEST_F(HubTest, ASlowSubscriberCatchesUpWithOneDelta) {
  auto fast = h->Open("fast", {"dev|list|pods|"});
  auto slow = h->Open("slow", {"dev|list|pods|", "alerts"}, /*sync=*/false);
  Table fast_table;
  for (const auto& e : h->Drain(*fast)) fast_table.Apply(e);
  ASSERT_TRUE(slow->stream.WaitUntil([](const auto& got) { return got.size() == 2; }));  // snapshot, marker

  // The slow client stops reading; alerts fill its queue (they are held, never dropped).
  slow->stream.Pause();
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 100; ++j) hub().PushAlert(v1::Alert());
    h->Drain(*fast);
  }
  ASSERT_TRUE(slow->stream.WaitHeld());
  // Changes while it is behind.
  for (int i = 0; i < 3; ++i) {
    dev->PutRow("pods", PodRow("a", "web-0", fmt::format("v{}", i)));
    dev->PutRow("pods", PodRow("c", fmt::format("extra-{}", i)));
    hub().MarkKindDirty("dev", "pods");
    Flush();
  }
  for (const auto& e : h->Drain(*fast)) fast_table.Apply(e);
  // A new subscriber's snapshot comes first.
  auto late = h->Open("late", {"dev|list|pods|"});
  Table late_table;
  for (const auto& e : h->Drain(*late)) late_table.Apply(e);

  slow->stream.Resume();
  ASSERT_TRUE(slow->stream.WaitUntil([](const auto& got) { return got.size() >= 2 + Hub::kQueueSize; }));
  dev->PutRow("pods", PodRow("a", "web-0", "final"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  for (const auto& e : h->Drain(*fast)) fast_table.Apply(e);
  for (const auto& e : h->Drain(*late)) late_table.Apply(e);

  const auto want = StatusOf(*dev->RowsCopy("pods", ""));
  EXPECT_EQ(want.size(), 6u);
  auto slow_status = [](const std::vector<v1::Envelope>& got) {
    Table t;
    for (const auto& e : got) t.Apply(e);
    return t.Status();
  };
  EXPECT_TRUE(slow->stream.WaitUntil([&](const auto& got) { return slow_status(got) == want; }))
      << "the slow client's list lacks what it missed";
  int snapshots = 0;
  for (const auto& e : slow->stream.All()) snapshots += e.has_list_snapshot() ? 1 : 0;
  EXPECT_EQ(snapshots, 1) << "the slow client got its list whole again";
  EXPECT_EQ(fast_table.Status(), want);
  EXPECT_EQ(late_table.Status(), want);
}

// Every mark of a resource type reaches the topics of that type in that cluster (also percent-encoded
// ones) and the cluster's crds, and nothing else: not a type whose key merely begins alike, not
// another cluster.
TEST_F(HubTest, MarkGVRDirtyReachesTheTypesTopicsAndTheCRDs) {
  auto other = src->Cluster("other");
  const std::vector<std::string> gvrs = {"example.com/v1/widgets", "example.com/v1/widgetsx", "v1/configmaps"};
  int version = 0;
  // Every topic gets new content, so that whatever is published goes out.
  auto change = [&] {
    ++version;
    for (const auto& c : {dev, other}) {
      for (const std::string& gvr : gvrs) {
        c->SetGenericRows(gvr, {{"ns1/w", PodRow("ns1", "w", fmt::format("v{}", version))}});
      }
      // A core kind's resource is read as the kind's list.
      c->SetRows("configmaps", {{"ns1/w", PodRow("ns1", "w", fmt::format("v{}", version))}});
      c->SetBlob("crds", boost::json::object{{"version", version}});
    }
  };
  change();
  auto c = h->Open("s1", {"dev|cr|example.com/v1/widgets|", "dev|cr|example.com/v1/widgets|ns1",
                          "d%65v|cr|example.com/v1/widgets|", "dev|cr|example.com/v1/widgetsx|",
                          "dev|cr|v1/configmaps|", "dev|crds", "other|cr|example.com/v1/widgets|", "other|crds"});
  ASSERT_EQ(h->Drain(*c).size(), 8u);
  // The first broadcast of a blob after its snapshot goes out whatever it holds.
  hub().MarkDirty({"dev|crds", "other|crds"});
  Flush();
  ASSERT_EQ(h->Drain(*c).size(), 2u);

  struct Case {
    std::string name, ctx, gvr;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a custom type", "dev", "example.com/v1/widgets",
       {"dev|cr|example.com/v1/widgets|", "dev|cr|example.com/v1/widgets|ns1", "d%65v|cr|example.com/v1/widgets|",
        "dev|crds"}},
      {"a core type", "dev", "v1/configmaps", {"dev|cr|v1/configmaps|", "dev|crds"}},
      {"a key that is the start of another", "dev", "example.com/v1/widget", {"dev|crds"}},
      {"the longer key", "dev", "example.com/v1/widgetsx", {"dev|cr|example.com/v1/widgetsx|", "dev|crds"}},
      {"another cluster", "other", "example.com/v1/widgets", {"other|cr|example.com/v1/widgets|", "other|crds"}},
      {"a cluster nobody watches", "third", "example.com/v1/widgets", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    change();
    hub().MarkGVRDirty(tc.ctx, tc.gvr);
    Flush();
    auto got = Topics(h->Drain(*c));
    std::sort(got.begin(), got.end());
    auto want = tc.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A "cr" topic that names a core kind's resource is that kind's list: the kind's changes reach it
// as deltas, however the resource key is spelled, and it is read once with the "list" topic.
TEST_F(HubTest, CoreKindsResourceTopicsFollowTheKindsChanges) {
  const std::vector<std::string> topics = {"dev|cr|v1%2Fpods|a", "dev|cr|/v1/pods|a", "dev|list|pods|a"};
  auto c = h->Open("s1", topics);
  std::map<std::string, Table> tables;
  for (const auto& e : h->Drain(*c)) tables[e.topic()].Apply(e);
  ASSERT_EQ(tables.size(), topics.size());

  dev->PutRow("pods", PodRow("a", "web-2"));
  hub().MarkKindDirty("dev", "pods");
  const int reads = dev->RowsCalls();
  Flush();
  EXPECT_EQ(dev->RowsCalls(), reads + 1) << "the list was read more than once";
  dev->PutRow("pods", PodRow("a", "web-2", "Running-labelled"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  for (const auto& e : h->Drain(*c)) {
    EXPECT_TRUE(e.has_list_delta()) << e.topic();
    tables[e.topic()].Apply(e);
  }
  const auto want = StatusOf(*dev->RowsCopy("pods", "a"));
  ASSERT_EQ(want.at("a/web-2"), "Running-labelled");
  for (const std::string& t : topics) EXPECT_EQ(tables[t].Status(), want) << t;
}

// A subscriber that stops reading costs the others nothing: they go on receiving deltas, each change
// is computed once, and the stalled one gets the list whole once it reads again.
TEST_F(HubTest, AStalledSubscriberLeavesTheOthersTheirDeltas) {
  auto fast = h->Open("fast", {"dev|list|pods|"});
  auto stalled = h->Open("stalled", {"dev|list|pods|", "alerts"}, /*sync=*/false);
  Table fast_table;
  for (const auto& e : h->Drain(*fast)) fast_table.Apply(e);
  ASSERT_TRUE(stalled->stream.WaitUntil([](const auto& got) { return got.size() == 2; }));  // snapshot, marker

  // The stalled reader's queue fills with alerts (held, never dropped); then the list changes, and
  // each flush computes the rows once.
  stalled->stream.Pause();
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 100; ++j) hub().PushAlert(v1::Alert());
    h->Drain(*fast);
  }
  for (int i = 0; i < 10; ++i) {
    dev->PutRow("pods", PodRow("a", "web-0", fmt::format("v{}", i)));
    if (i % 3 == 0) dev->DeleteRow("pods", fmt::format("c/extra-{}", i - 3));
    dev->PutRow("pods", PodRow("c", fmt::format("extra-{}", i)));
    hub().MarkKindDirty("dev", "pods");
    const int calls = dev->RowsCalls();
    Flush();
    EXPECT_EQ(dev->RowsCalls(), calls + 1);
    for (const auto& e : h->Drain(*fast)) {
      EXPECT_FALSE(e.has_list_snapshot()) << "round " << i << ": the fast subscriber got the whole list";
      fast_table.Apply(e);
    }
  }
  ASSERT_TRUE(stalled->stream.WaitHeld());
  const auto want = StatusOf(*dev->RowsCopy("pods", ""));
  EXPECT_EQ(fast_table.Status(), want);

  // Flushes while it stays stalled send it nothing and the others nothing either.
  for (int i = 0; i < 3; ++i) {
    hub().MarkKindDirty("dev", "pods");
    Flush();
  }
  EXPECT_TRUE(h->Drain(*fast).empty());

  // It reads again: the next flush sends it the list whole, and deltas follow.
  stalled->stream.Resume();
  ASSERT_TRUE(stalled->stream.WaitUntil([](const auto& got) { return got.size() >= 2 + Hub::kQueueSize; }));
  Flush();
  auto table_of = [](const std::vector<v1::Envelope>& got) {
    Table t;
    for (const auto& e : got) t.Apply(e);
    return t.Status();
  };
  EXPECT_TRUE(stalled->stream.WaitUntil([&](const auto& got) { return table_of(got) == want; }, 60s));
  dev->PutRow("pods", PodRow("a", "web-1", "final"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  for (const auto& e : h->Drain(*fast)) {
    EXPECT_TRUE(e.has_list_delta());
    fast_table.Apply(e);
  }
  const auto last = StatusOf(*dev->RowsCopy("pods", ""));
  EXPECT_EQ(fast_table.Status(), last);
  EXPECT_TRUE(stalled->stream.WaitUntil([&](const auto& got) { return table_of(got) == last; }, 60s));
  const auto all = stalled->stream.All();
  for (auto e = all.rbegin(); e != all.rend(); ++e) {
    if (e->topic() != "dev|list|pods|") continue;
    EXPECT_TRUE(e->has_list_delta());  // the last change came as a delta
    break;
  }
}

// A session that joins a list with subscribers: its first envelope of the list is its snapshot, even
// when a flush sends a delta while the snapshot is being made.
TEST_F(HubTest, AJoinersFirstEnvelopeIsItsSnapshot) {
  auto first = h->Open("first", {"dev|list|pods|"});
  ASSERT_EQ(h->Drain(*first).size(), 1u);
  // Rows read by any thread but this one (which flushes) wait until the flush has gone out.
  auto gate = base::StopSignal::New();
  const auto flusher = std::this_thread::get_id();
  dev->OnRows([gate, flusher](const std::string&, const std::string&) {
    if (std::this_thread::get_id() != flusher) gate->Wait();
  });
  auto joiner = h->Open("joiner", {"dev|list|pods|"});
  dev->DeleteRow("pods", "a/web-1");
  hub().MarkKindDirty("dev", "pods");
  Flush();
  gate->Close();
  auto got = h->Drain(*joiner);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].has_list_snapshot()) << "a delta came before the snapshot";
  Table t;
  for (const auto& e : got) t.Apply(e);
  EXPECT_EQ(t.Status(), StatusOf(*dev->RowsCopy("pods", "")));
}

// Sessions that join a list while its rows are being deleted in bursts, with flushes running all the
// time: each one's first envelope of the list is its snapshot, and once the changes stop, every
// session's table equals the cluster's rows.
TEST_F(HubTest, JoinersDuringABurstOfDeletesEndEqualToTheCluster) {
  kube::RowMap rows;
  for (int i = 0; i < 600; ++i) {
    kube::Row r = PodRow(fmt::format("n{}", i % 7), fmt::format("pod-{}", i));
    rows.emplace(r.ID, std::move(r));
  }
  dev->SetRows("pods", std::move(rows));
  std::atomic<bool> running{true};
  std::atomic<int> opened{0};
  std::thread flusher([&] {
    while (running.load()) {
      hub().Flush();
      std::this_thread::sleep_for(5ms);
    }
  });
  // At most three bursts per joiner: on a loaded machine, where opening a session is slow and the
  // flushes go on, the deltas every joiner records stay as many as on an idle one.
  constexpr int kBurstsPerJoiner = 3;
  std::thread churn([&] {
    for (int i = 0; running.load(); ++i) {
      while (running.load() && i >= kBurstsPerJoiner * (opened.load() + 1)) std::this_thread::sleep_for(1ms);
      // A burst of deletes, then as many creates.
      for (int j = 0; j < 40; ++j) dev->DeleteRow("pods", fmt::format("n{}/pod-{}", (i * 40 + j) % 7, (i * 40 + j) % 600));
      hub().MarkKindDirty("dev", "pods");
      std::this_thread::sleep_for(5ms);
      for (int j = 0; j < 40; ++j) {
        dev->PutRow("pods", PodRow(fmt::format("n{}", (i * 40 + j) % 7), fmt::format("pod-{}", (i * 40 + j) % 600),
                                   fmt::format("r{}", i)));
      }
      if (i % 3 == 0) {
        for (int j = 0; j < 40; ++j) dev->DeleteRow("pods", fmt::format("n{}/pod-{}", (i + j) % 7, (i * 7 + j * 11) % 600));
      }
      hub().MarkKindDirty("dev", "pods");
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::shared_ptr<Client>> joiners;
  for (int i = 0; i < 16; ++i) {
    joiners.push_back(h->Open(fmt::format("joiner-{}", i), {"dev|list|pods|"}));
    ++opened;
    std::this_thread::sleep_for(10ms);
  }
  running = false;
  churn.join();
  flusher.join();
  hub().MarkKindDirty("dev", "pods");
  // A session whose queue overflowed during the churn (a loaded machine) gets the list whole at a
  // flush that finds room in its queue: flush and read until a pass brings nobody anything.
  std::vector<std::vector<v1::Envelope>> received(joiners.size());
  for (int pass = 0; pass < 20; ++pass) {
    Flush();
    bool any = false;
    for (std::size_t i = 0; i < joiners.size(); ++i) {
      for (auto& e : h->Drain(*joiners[i])) {
        if (e.topic() != "dev|list|pods|") continue;
        any = true;
        received[i].push_back(std::move(e));
      }
    }
    if (!any) break;
  }
  const auto want = StatusOf(*dev->RowsCopy("pods", ""));
  for (std::size_t i = 0; i < joiners.size(); ++i) {
    SCOPED_TRACE(joiners[i]->request.session_id());
    Table t;
    bool first = true;
    for (const auto& e : received[i]) {
      if (first) {
        EXPECT_TRUE(e.has_list_snapshot()) << "a delta came before the snapshot";
      }
      first = false;
      t.Apply(e);
    }
    const auto got = t.Status();
    std::size_t stale = 0;
    for (const auto& [id, status] : got) stale += want.contains(id) ? 0 : 1;
    EXPECT_EQ(stale, 0u) << "rows of pods that no longer exist";
    EXPECT_EQ(got, want);
  }
}

// However many spellings name a list, and however many sessions, it is read and stored once: each
// spelling gets the list on its own text, and one read per flush brings every spelling its delta.
TEST_F(HubTest, SpellingsOfAListAreReadAndStoredOnce) {
  const auto spellings = PodListSpellings(0, 24);
  const std::vector<std::string> of_a(spellings.begin(), spellings.begin() + 16);
  const std::vector<std::string> of_b(spellings.begin() + 8, spellings.end());
  auto a = h->Open("a", of_a);
  auto b = h->Open("b", of_b);
  for (const auto& [c, topics] : {std::pair{a, of_a}, std::pair{b, of_b}}) {
    auto got = h->Drain(*c);
    EXPECT_THAT(Topics(got), ::testing::UnorderedElementsAreArray(topics));
    EXPECT_TRUE(GotWhole(got, topics, 3));
  }
  EXPECT_EQ(dev->RowsCalls(), 1) << "the list was read for each spelling";

  dev->PutRow("pods", PodRow("a", "web-0", "Failed"));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  EXPECT_EQ(dev->RowsCalls(), 2);
  for (const auto& [c, topics] : {std::pair{a, of_a}, std::pair{b, of_b}}) {
    auto got = h->Drain(*c);
    EXPECT_THAT(Topics(got), ::testing::UnorderedElementsAreArray(topics));
    for (const auto& e : got) {
      ASSERT_TRUE(e.has_list_delta()) << e.topic();
      EXPECT_THAT(Ids(e.list_delta().upserts()), ElementsAre("a/web-0"));
    }
  }

  // The list stays while one spelling names it, and goes with the last.
  ASSERT_TRUE(h->Update("a", {}, of_a));
  ASSERT_TRUE(h->Update("b", {}, std::vector<std::string>(of_b.begin(), of_b.end() - 1)));
  hub().MarkKindDirty("dev", "pods");
  Flush();
  EXPECT_EQ(dev->RowsCalls(), 3);
  EXPECT_TRUE(h->Drain(*b).empty());
  ASSERT_TRUE(h->Update("b", {}, {of_b.back()}));
  ASSERT_TRUE(h->Update("a", {of_a[3]}));
  EXPECT_TRUE(GotWhole(h->Drain(*a), {of_a[3]}, 3));
  EXPECT_EQ(dev->RowsCalls(), 4);
}

// Snapshots run on one set of workers for all sessions, however many sessions wait; each session
// still gets its snapshot.
TEST_F(HubTest, SnapshotWorkersAreBoundedForAllSessions) {
  struct Reads {
    std::atomic<std::size_t> inside{0}, most{0};
    std::shared_ptr<base::StopSignal> gate = base::StopSignal::New();
  };
  auto reads = std::make_shared<Reads>();
  dev->OnRows([reads](const std::string&, const std::string&) {
    const std::size_t now = ++reads->inside;
    for (std::size_t most = reads->most.load(); now > most && !reads->most.compare_exchange_weak(most, now);) {
    }
    reads->gate->Wait();
    --reads->inside;
  });
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(h->Open(fmt::format("s{}", i), {fmt::format("dev|list|pods|n{}", i)}));
  for (auto end = std::chrono::steady_clock::now() + 60s;
       reads->most.load() < Hub::kSnapshotWorkers && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);  // time for any further reader to show up
  EXPECT_EQ(reads->most.load(), Hub::kSnapshotWorkers);
  reads->gate->Close();
  for (int i = 0; i < 32; ++i) {
    EXPECT_THAT(Topics(h->Drain(*clients[i])), ElementsAre(fmt::format("dev|list|pods|n{}", i)));
  }
}

// Sessions that never read hold back no one: a reader gets its lists at once beside them, and once
// they read again, each gets every list it names.
TEST_F(HubTest, AReaderGoesOnBesideSessionsThatDoNotRead) {
  dev->SetRows("pods", ManyPods(400));
  StalledClients stalled(*h);
  std::vector<std::vector<std::string>> names;
  for (int i = 0; i < 2; ++i) {
    names.push_back(PodListSpellings(30 * i, 30));
    stalled.Open(fmt::format("stalled-{}", i), names.back());
  }
  ASSERT_TRUE(hub().WaitIdle(60s));
  const auto of_reader = PodListSpellings(60, 10);
  auto reader = h->Open("reader", of_reader);
  EXPECT_TRUE(GotWhole(h->Drain(*reader), of_reader, 400)) << "the reader waited on sessions that do not read";

  stalled.Resume();
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(stalled[i].WaitUntil([&](const auto& got) { return GotWhole(got, names[i], 400); }))
        << "stalled-" << i << " still misses a list";
  }
}

// A large list holds back no other session while it is written, and its reader gets it once,
// followed by deltas.
TEST_F(HubTest, ALargeListHoldsBackNoOtherSession) {
  kube::RowMap rows = ManyPods(6000);  // of namespace "a"
  for (int i = 0; i < 3; ++i) {
    kube::Row r = PodRow("b", fmt::format("small-{}", i));
    rows.emplace(r.ID, std::move(r));
  }
  dev->SetRows("pods", std::move(rows));
  auto small = h->Open("small", {"dev|list|pods|b"});
  ASSERT_TRUE(GotWhole(h->Drain(*small), {"dev|list|pods|b"}, 3));
  StalledClients clients(*h);
  auto& big = clients.Open("big", {"dev|list|pods|"});
  ASSERT_TRUE(big.WaitHeld());  // its snapshot is being written

  // Both lists change at every flush: the small one's session gets each change as a delta.
  int round = 0;
  auto change = [&] {
    ++round;
    dev->PutRow("pods", PodRow("b", "small-0", fmt::format("v{}", round)));
    dev->PutRow("pods", PodRow("a", fmt::format("pod-{}", round), fmt::format("v{}", round)));
    hub().MarkKindDirty("dev", "pods");
    Flush();
  };
  for (int i = 0; i < 5; ++i) {
    change();
    const auto got = h->Drain(*small);
    EXPECT_TRUE(GotDelta(got, "dev|list|pods|b", "b/small-0", fmt::format("v{}", round)))
        << "round " << round << ": the small list's change did not arrive while the large one is written";
  }

  // The large list's reader reads: its snapshot, then a delta at each flush, never the list again.
  clients.Resume();
  ASSERT_TRUE(big.WaitUntil([](const auto& got) { return GotWhole(got, {"dev|list|pods|"}, 6003); }));
  ASSERT_GT(big.All()[0].ByteSizeLong(), connect::kProgressBytes);
  for (int i = 0; i < 5; ++i) {
    change();
    const std::string want = fmt::format("v{}", round);
    EXPECT_TRUE(big.WaitUntil([&](const auto& got) {
      return GotDelta(got, "dev|list|pods|", fmt::format("a/pod-{}", round), want) ||
             std::count_if(got.begin(), got.end(), [](const auto& e) { return e.has_list_snapshot(); }) > 1;
    })) << "round " << round;
    EXPECT_TRUE(GotDelta(h->Drain(*small), "dev|list|pods|b", "b/small-0", want)) << "round " << round;
  }
  const auto got = big.All();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& e) { return e.has_list_snapshot(); }), 1)
      << "the large list was sent whole again";
  Table t;
  for (const auto& e : got) t.Apply(e);
  EXPECT_EQ(t.Status(), StatusOf(*dev->RowsCopy("pods", "")));
}

// Sessions that stop reading while their lists change hold back no one: one that reads gets its list
// and its changes beside them, and they get their lists as the cluster has them once they read again.
TEST_F(HubTest, SessionsThatDoNotReadUnderChangesHoldBackNoOne) {
  dev->SetRows("pods", {});
  for (int i = 0; i < 3; ++i) dev->PutRow("pods", PodRow("b", fmt::format("small-{}", i)));
  StalledClients stalled(*h);
  std::vector<std::vector<std::string>> names;
  for (int i = 0; i < 4; ++i) {
    names.emplace_back();
    for (int n = 1; n <= 40; ++n) names.back().push_back(SpellingOf("dev|list|pods|b", 40 * i + n));
    stalled.Open(fmt::format("stalled-{}", i), names.back());
  }
  ASSERT_TRUE(hub().WaitIdle(60s));
  int round = 0;
  auto change = [&] {
    ++round;
    dev->PutRow("pods", PodRow("b", "small-0", fmt::format("v{}", round)));
    hub().MarkKindDirty("dev", "pods");
    Flush();
  };
  for (int i = 0; i < 40; ++i) change();

  auto reader = h->Open("reader", {"dev|list|pods|b"});
  ASSERT_TRUE(GotWhole(h->Drain(*reader), {"dev|list|pods|b"}, 3)) << "the reader waited on sessions that do not read";
  for (int i = 0; i < 5; ++i) {
    change();
    EXPECT_TRUE(GotDelta(h->Drain(*reader), "dev|list|pods|b", "b/small-0", fmt::format("v{}", round)))
        << "round " << round;
  }
  stalled.Resume();

// Reading again, each gets every spelling as the cluster has it now.
  const auto want = StatusOf(*dev->RowsCopy("pods", "b"));
  auto current = [&](std::size_t i) {
    std::map<std::string, Table> tables;
    for (const auto& e : stalled[i].All()) tables[e.topic()].Apply(e);
    return std::all_of(names[i].begin(), names[i].end(), [&](const auto& t) { return tables[t].Status() == want; });
  };
  bool all = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !all && std::chrono::steady_clock::now() < end;) {
    Flush();
    hub().WaitIdle(60s);
    std::this_thread::sleep_for(10ms);
    all = true;
    for (std::size_t i = 0; i < stalled.size(); ++i) all = all && current(i);
  }
  EXPECT_TRUE(all) << "a session that read again still misses a list";
}

// A stream whose every write fails as one past its write deadline does.
class CutStream final : public connect::MessageSink {
 public:
  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message&) override {
    co_return base::Fail("write deadline exceeded");
  }
};

// A session that falls behind (a version of a list it holds is no longer kept) is logged once, with
// its id and why, however many of its lists fell behind; a stream that a failed write ends, once,
// with the failure.
class SmallBudgetTest : public HubTest {
 protected:
  SmallBudgetTest() : HubTest(HubOptions{.history_bytes = 64u << 10}) {}
};

TEST_F(SmallBudgetTest, ASessionBehindAndAStreamCutAreLoggedOnce) {
  LogFile log;
  dev->SetRows("pods", ManyPods(200));
  for (int i = 0; i < 3; ++i) dev->PutRow("pods", PodRow("b", fmt::format("small-{}", i)));
  // It holds the lists of "b" under 10 spellings, then stops reading while it writes the list of all
  // pods.
  std::vector<std::string> topics;
  for (int n = 1; n <= 10; ++n) topics.push_back(SpellingOf("dev|list|pods|b", n));
  auto c0 = h->Open("stalled", topics);
  ASSERT_TRUE(GotWhole(h->Drain(*c0), topics, 3));
  auto& stream = c0->stream;
  stream.Pause();
  ASSERT_TRUE(h->Update("stalled", {"dev|list|pods|"}));
  ASSERT_TRUE(stream.WaitHeld());
  ASSERT_TRUE(hub().WaitIdle(60s));
  for (int i = 0; i < 60; ++i) {  // changes of "b" beyond the budget
    for (int j = 0; j < 3; ++j) dev->PutRow("pods", PodRow("b", fmt::format("small-{}", j), fmt::format("v{}", i)));
    hub().MarkKindDirty("dev", "pods");
    Flush();
  }
  stream.Resume();
  const auto want = StatusOf(*dev->RowsCopy("pods", "b"));
  ASSERT_TRUE(stream.WaitUntil([&](const auto& got) {
    std::map<std::string, Table> tables;
    for (const auto& e : got) tables[e.topic()].Apply(e);
    return std::all_of(topics.begin(), topics.end(), [&](const auto& t) { return tables[t].Status() == want; });
  }));
  const auto behind = log.Lines("rpc: session stalled is behind");
  ASSERT_EQ(behind.size(), 1u) << fmt::format("{}", fmt::join(log.Lines("rpc:"), "\n"));
  EXPECT_THAT(behind[0], ::testing::HasSubstr("no longer kept"));

  CutStream cut;
  auto c = h->Open("cut", {"dev|list|pods|b"}, /*sync=*/false, &cut);
  ASSERT_EQ(c->result.wait_for(60s), std::future_status::ready);  // the snapshot's write failed
  EXPECT_FALSE(h->Close(*c));
  const auto ended = log.Lines("rpc: session cut ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0], ::testing::HasSubstr("write deadline exceeded"));
}

// Snapshot work ends with its session: UpdateTopics repeated many times runs at most the hub's
// workers, and when the client leaves, no further snapshot is computed.
class SlowListTest : public HubTest {
 protected:
  SlowListTest() : HubTest(HubOptions{.slow_list = std::chrono::milliseconds(10)}) {}
};

// A list whose broadcast is slow (all pods of a large cluster) goes out beside the flush: the pods of
// one namespace get their change while it is still being read, and it gets its own after, once.
TEST_F(SlowListTest, ASlowListHoldsBackNoOtherTopicOfTheFlush) {
  auto all = h->Open("all", {"dev|list|pods|"});
  auto one = h->Open("one", {"dev|list|pods|b"});
  Table whole;
  for (const auto& e : h->Drain(*all)) whole.Apply(e);
  ASSERT_EQ(h->Drain(*one).size(), 1u);
  // Reading all pods takes 20 ms, and then waits for the gate while one is set.
  auto gate = std::make_shared<std::atomic<base::StopSignal*>>(nullptr);
  auto held = base::StopSignal::New();
  auto all_reads = std::make_shared<std::atomic<int>>(0);
  dev->OnRows([gate, all_reads](const std::string&, const std::string& ns) {
    if (!ns.empty()) return;
    ++*all_reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto* g = gate->load()) g->Wait();
  });
  dev->PutRow("pods", PodRow("a", "web-0", "Pending"));
  hub().MarkKindDirty("dev", "pods");
  Flush();  // the flush learns that the list is slow
  for (const auto& e : h->Drain(*all)) whole.Apply(e);

  gate->store(held.get());
  const int reads = all_reads->load();
  dev->PutRow("pods", PodRow("b", "db-0", "CrashLoopBackOff"));
  hub().MarkKindDirty("dev", "pods");
  auto flushed = std::async(std::launch::async, [this] { Flush(); });
  const bool returned = flushed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  bool one_changed = false;
  if (returned) {
    // The slow list's read runs beside the flush, and waits at the gate.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (all_reads->load() == reads && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Flushes while it is read leave it to that read and go on with the rest.
    hub().MarkKindDirty("dev", "pods");
    Flush();
    one_changed = one->stream.WaitUntil([](const std::vector<v1::Envelope>& got) {
      for (const auto& e : got) {
        if (e.topic() == "dev|list|pods|b" && e.has_list_delta() && e.list_delta().upserts_size() == 1 &&
            e.list_delta().upserts(0).cells().at("status").t() == "CrashLoopBackOff") {
          return true;
        }
      }
      return false;
    });
  }
  const int reads_while_held = all_reads->load();
  held->Close();
  flushed.wait();
  ASSERT_TRUE(returned) << "the flush waited for the slow list";
  EXPECT_TRUE(one_changed) << "the pods of namespace b waited for the slow list";
  EXPECT_EQ(reads_while_held, reads + 1) << "the slow list was read again while its read ran";

  // Once the read ends, the slow list gets what changed, and a flush after it what changed meanwhile.
  ASSERT_TRUE(hub().WaitIdle(std::chrono::seconds(60)));
  Flush();
  for (const auto& e : h->Drain(*all)) whole.Apply(e);
  EXPECT_EQ(whole.Status(), StatusOf(*dev->RowsCopy("pods", "")));
}

TEST_F(HubTest, SnapshotWorkStopsWhenTheSessionEnds) {
  auto gate = base::StopSignal::New();
  dev->OnRows([gate](const std::string&, const std::string&) { gate->Wait(); });
  std::vector<std::string> topics;
  for (int i = 0; i < 100; ++i) topics.push_back(fmt::format("dev|list|pods|ns{}", i));
  auto c = h->Open("loop", {}, /*sync=*/false);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h->Update("loop", topics));
  EXPECT_TRUE(h->Close(*c).has_value());
  gate->Close();
  ASSERT_TRUE(hub().WaitIdle(60s));
  EXPECT_LE(dev->RowsCalls(), static_cast<int>(Hub::kSnapshotWorkers)) << "snapshots computed for a session that left";
}

TEST_F(HubTest, SessionIdInUse) {
  auto first = h->Open("s1", {"dev|overview"});
  ASSERT_EQ(h->Drain(*first).size(), 1u);
  auto second = h->Open("s1", {"dev|list|pods|"});
  auto refused = h->Close(*second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(connect::CodeOf(refused.error()), connect::Code::kAlreadyExists);
  EXPECT_EQ(connect::WireMessage(refused.error()),
            "session_id \"s1\" is already streaming — use a fresh one per connection");

  // The first stream goes on; once it has ended the id is free again.
  dev->SetBlob("overview", boost::json::object{{"pods", 9}});
  hub().MarkDirty({"dev|overview"});
  Flush();
  EXPECT_THAT(Topics(h->Drain(*first)), ElementsAre("dev|overview"));
  EXPECT_TRUE(h->Close(*first).has_value());
  auto third = h->Open("s1", {"dev|overview"});
  EXPECT_EQ(h->Drain(*third).size(), 1u);
}

TEST_F(HubTest, EventsRefusals) {
  struct Case {
    std::string name, id;
    std::vector<std::string> topics;
    std::string message;
  };
  std::vector<std::string> too_many;
  for (int i = 0; i < 513; ++i) too_many.push_back(fmt::format("dev|node|n{}", i));
  const std::vector<Case> cases = {
      {"no id", "", {}, "session_id required"},
      {"malformed", "x", {"dev|list|pods"}, "topic \"dev|list|pods\" is malformed — it cannot be resolved to anything the daemon can compute, so subscribing to it would register state that only ever produces an error"},
      {"too many", "y", too_many, "513 topics in one request, limit 512"},
      {"bar in a namespace", "z", {"fake|list|pods|list%7Cpods%7C"}, "topic \"fake|list|pods|list%7Cpods%7C\" is malformed — it cannot be resolved to anything the daemon can compute, so subscribing to it would register state that only ever produces an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = h->Open(c.id, c.topics, /*sync=*/false);
    auto st = h->Close(*client);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(connect::CodeOf(st.error()), connect::Code::kInvalidArgument);
    EXPECT_EQ(connect::WireMessage(st.error()), c.message);
  }
}

TEST_F(HubTest, UpdateTopicsChangesSubscriptions) {
  auto c = h->Open("s1", {"dev|overview"});
  ASSERT_EQ(h->Drain(*c).size(), 1u);

  // Removal before addition: the topic stays and is sent again; a topic named twice counts once;
  // removing what is not held does nothing.
  ASSERT_TRUE(h->Update("s1", {"dev|overview", "dev|list|pods|b", "dev|list|pods|b"}, {"dev|overview", "dev|crds"}));
  auto got = h->Drain(*c);
  EXPECT_THAT(Topics(got), UnorderedElementsAre("dev|overview", "dev|list|pods|b"));

  ASSERT_TRUE(h->Update("s1", {}, {"dev|list|pods|b"}));
  dev->PutRow("pods", PodRow("b", "db-9"));
  hub().MarkPrefixDirty("dev|list|");
  Flush();
  EXPECT_TRUE(h->Drain(*c).empty());

  // Subscribing to "alerts" sends nothing by itself.
  ASSERT_TRUE(h->Update("s1", {"alerts"}));
  EXPECT_TRUE(h->Drain(*c).empty());

  auto unknown = h->Update("nobody", {"dev|overview"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(connect::CodeOf(unknown.error()), connect::Code::kNotFound);
  EXPECT_EQ(connect::WireMessage(unknown.error()), "unknown session \"nobody\"");

  EXPECT_TRUE(h->Close(*c).has_value());
  auto ended = h->Update("s1", {"dev|overview"});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(connect::CodeOf(ended.error()), connect::Code::kNotFound);
}

TEST_F(HubTest, TopicLimitsHoldPerSession) {
  for (int i = 0; i < 9; ++i) src->Cluster(fmt::format("c{}", i));
  auto c = h->Open("s1", {}, /*sync=*/false);
  auto nodes = [](int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(fmt::format("dev|node|n{}", i));
    return out;
  };
  ASSERT_TRUE(h->Update("s1", nodes(0, 400)));
  auto over = h->Update("s1", nodes(400, 400));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(connect::CodeOf(over.error()), connect::Code::kInvalidArgument);
  EXPECT_EQ(connect::WireMessage(over.error()), "session \"s1\" would hold 800 topics, limit 512");
  // Replacing within the limit is fine; the same topics again count once.
  ASSERT_TRUE(h->Update("s1", nodes(400, 112), nodes(0, 100)));
  ASSERT_TRUE(h->Update("s1", nodes(400, 112)));
  auto one_more = h->Update("s1", nodes(600, 101));
  EXPECT_FALSE(one_more.has_value());

  auto in = [](int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(fmt::format("c{}|overview", i));
    return out;
  };
  ASSERT_TRUE(h->Update("s1", in(0, 4), nodes(100, 300)));  // dev and c0..c3: 5 contexts
  ASSERT_TRUE(h->Update("s1", in(4, 3)));                   // 8
  auto ninth = h->Update("s1", in(7, 1));
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(connect::WireMessage(ninth.error()),
            "session \"s1\" would hold topics of 9 distinct contexts, limit 8 — each one the daemon does not "
            "already have starts informers, watches and a metrics scraper that nothing evicts");
  ASSERT_TRUE(h->Update("s1", in(7, 1), in(0, 1)));  // one context out, another in
}

TEST_F(HubTest, AlertsAreHeldForASessionThatIsBehind) {
  auto behind = h->Open("behind", {"alerts"}, /*sync=*/false);
  auto other = h->Open("other", {"dev|overview"}, /*sync=*/false);  // not subscribed to alerts
  ASSERT_TRUE(hub().WaitIdle(5s));
  auto alert = [](int i) {
    v1::Alert a;
    a.set_cluster("dev");
    a.mutable_item()->set_id(fmt::format("a{}", i));
    a.set_at(kStart + i);
    return a;
  };
  auto ids = [&] {
    std::vector<int> out;
    for (const auto& e : behind->stream.All()) {
      if (e.has_alert()) out.push_back(std::stoi(e.alert().item().id().substr(1)));
    }
    return out;
  };
  // One write waits, 512 queue up, 70 are held of which the 6 oldest are discarded.
  behind->stream.Pause();
  hub().PushAlert(alert(0));
  ASSERT_TRUE(behind->stream.WaitHeld());
  for (int i = 1; i <= 512 + 70; ++i) hub().PushAlert(alert(i));
  behind->stream.Resume();
  ASSERT_TRUE(behind->stream.WaitUntil([](const auto& got) { return got.size() == 513; }));
  Flush();  // offers the held alerts again
  ASSERT_TRUE(behind->stream.WaitUntil([](const auto& got) { return got.size() == 513 + 64; }));
  std::vector<int> want;
  for (int i = 0; i <= 512; ++i) want.push_back(i);
  for (int i = 519; i <= 582; ++i) want.push_back(i);
  EXPECT_EQ(ids(), want);
  EXPECT_EQ(other->stream.Count(), 1u);  // its overview snapshot only

  // Held alerts of a session that left "alerts" are dropped at the next flush.
  behind->stream.Pause();
  hub().PushAlert(alert(1000));
  ASSERT_TRUE(behind->stream.WaitHeld());
  for (int i = 1; i < 520; ++i) hub().PushAlert(alert(1000 + i));  // 512 queued, 7 held
  ASSERT_TRUE(h->Update("behind", {}, {"alerts"}));
  Flush();
  behind->stream.Resume();
  hub().PushAlert(alert(5000));  // not subscribed any more
  Flush();                       // would deliver held alerts that were kept
  ASSERT_TRUE(h->Update("behind", {"dev|overview"}));
  ASSERT_TRUE(behind->stream.WaitUntil([](const auto& got) { return !got.empty() && got.back().has_blob(); }));
  for (int i = 1000; i <= 1512; ++i) want.push_back(i);
  EXPECT_EQ(ids(), want);
}

class HeartbeatTest : public HubTest {
 protected:
  HeartbeatTest() : HubTest(HubOptions{.heartbeat = 20ms}) {}
};

TEST_F(HeartbeatTest, EmptyEnvelopesKeepTheRhythm) {
  auto c = h->Open("s1", {}, /*sync=*/false);
  ASSERT_TRUE(c->stream.WaitUntil([](const auto& got) { return got.size() >= 3; }));
  for (const auto& e : c->stream.All()) {
    EXPECT_EQ(e.ByteSizeLong(), 0u);  // no topic, no error, no payload
  }
  EXPECT_TRUE(h->Close(*c).has_value());
}

class RunLoopTest : public HubTest {
 protected:
  RunLoopTest() : HubTest(HubOptions{.flush_every = 1ms}) {}
};

TEST_F(RunLoopTest, ContextsAreReadAgainEverySixteenthTick) {
  src->SetContexts({boost::json::array(), "dev"});
  auto c = h->Open("s1", {"contexts"}, /*sync=*/false);
  ASSERT_TRUE(c->stream.WaitUntil([](const auto& got) { return got.size() == 1; }));
  auto stop = base::StopSignal::New();
  std::thread loop([&] { hub().Run(stop); });
  src->SetContexts({boost::json::array(), "prod"});
  EXPECT_TRUE(c->stream.WaitUntil([](const auto& got) {
    return !got.empty() && got.back().blob().fields().at("kubeCurrent").string_value() == "prod";
  }));
  stop->Close();
  loop.join();
}

// A stream still waiting when the daemon stops would otherwise hold its coroutine, and through it the
// hub, in the hub's own session table for good.
TEST_F(RunLoopTest, TheLoopsEndEndsEveryStream) {
  src->SetContexts({boost::json::array(), "dev"});
  auto waiting = h->Open("s1", {"contexts"}, /*sync=*/false);
  ASSERT_TRUE(waiting->stream.WaitUntil([](const auto& got) { return got.size() == 1; }));
  auto stop = base::StopSignal::New();
  std::thread loop([&] { hub().Run(stop); });
  stop->Close();
  loop.join();
  ASSERT_EQ(waiting->result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting->result.get().has_value());

  // A stream that starts after the end returns at once.
  auto late = h->Open("s2", {}, /*sync=*/false);
  ASSERT_EQ(late->result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(late->result.get().has_value());
}

// The daemon's I/O threads stop without running what the hub's end woke up: the call, which holds
// the hub as the RPC layer's frames do, goes with the I/O context instead of keeping the hub alive.
TEST(HubShutdownTest, AStreamWaitingAtTheEndDoesNotKeepTheHub) {
  std::weak_ptr<Hub> weak;
  {
    testing::RecordingStream stream;
    connect::ServerStream<v1::Envelope> typed(stream);
    connect::CallContext ctx{nullptr, "/torvane.v1.TorvaneService/Events", connect::Protocol::kConnect, {},
                             std::nullopt};
    v1::EventsRequest request;
    request.set_session_id("s1");
    auto hub = NewHub();
    weak = hub;
    boost::asio::io_context io;
    auto call = [](std::shared_ptr<Hub> hub, connect::CallContext& ctx, const v1::EventsRequest& request,
                   connect::ServerStream<v1::Envelope>& typed) -> boost::asio::awaitable<void> {
      (void)co_await hub->Events(ctx, request, typed);
    };
    boost::asio::co_spawn(io, call(hub, ctx, request, typed), boost::asio::detached);
    io.poll();  // the call attaches and waits
    auto stop = base::StopSignal::New();
    stop->Close();
    hub->Run(stop);
    hub.reset();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace torvane::rpc
