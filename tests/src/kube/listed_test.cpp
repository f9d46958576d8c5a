// Whether a cluster's lists show what their type's listing found (kindListed, genericListed), and
// whether a view may be computed from the kinds it reads (kindsListed), against the fake API server:
// listing, listed, refused, failing, not answering and listed after failing, and the marks that tell
// each change of the answer, also the end of a listing that found nothing, and the bound passed by
// a listing that does not answer, which no event tells.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

using testing::Answer;
using testing::WaitFor;
using testing::WidgetsOf;

class ListedTest : public testing::FakeClusterTest {};

constexpr std::chrono::seconds kHeld{120};

// Each core kind answers by its own listing, and is marked at each change of the answer; a view of
// every kind waits while one lists within the bound (the cluster's clock stands still here), with
// the first failure. None of the kinds holds an object, so only the listings mark them.
TEST_F(ListedTest, ACoreKindsListingIsOverRefusedOrFailing) {
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  ClusterOptions opts;
  opts.clock = &clock;
  struct Case {
    std::string what;
    std::string kind;
    std::string during;  // the answer while the server does as the case says
    int marks;           // the kind's marks by then
  };
  const std::vector<Case> cases = {
      {"listed", "deployments", "listed", 1},
      {"held", "persistentvolumes", "listing", 0},
      {"forbidden", "secrets", "listed", 1},
      {"failing", "configmaps", "failed 500 etcd down", 1},
  };
  server_->AddDelay({"/api/v1/persistentvolumes", kHeld, 1});
  server_->AddFault({"/api/v1/secrets", "GET", fakeapi::FaultAction::kStatus, 403,
                     R"(secrets is forbidden: User "admin" cannot list resource "secrets" in API group "")"});
  server_->AddFault({"/api/v1/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "etcd down", -1, "limit="});
  auto c = StartCluster(kScopeAll, opts);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string last;
    EXPECT_TRUE(WaitFor([&] { return (last = Answer(c->kindListed(tc.kind))) == tc.during; })) << last;
  }
  // Every other kind lists meanwhile; the failing one is named first, ahead of the one still listing.
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") == 1; }));
  EXPECT_EQ(Answer(c->kindsListed(testing::AllCoreKinds())), "waiting with 500 configmaps: etcd down");
  for (const Case& tc : cases) {
    // The mark follows the change of the answer.
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake " + tc.kind) >= tc.marks; })) << tc.what;
    EXPECT_EQ(sink_->Count("kind fake " + tc.kind), tc.marks) << tc.what;
  }

  server_->ReleaseDelays();
  server_->ClearFaults();
  ASSERT_TRUE(WaitFor([&] { return Answer(c->kindsListed(testing::AllCoreKinds())) == "in"; }));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(Answer(c->kindListed(tc.kind)), "listed");
    // A kind whose answer was "listed" already is not marked again (a refused kind that lists now
    // shows what it found through the events of its objects, of which there are none).
    const int marks = tc.during == "listed" ? 1 : tc.marks + 1;
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake " + tc.kind) >= marks; }));
    EXPECT_EQ(sink_->Count("kind fake " + tc.kind), marks);
  }
  StopClusters();  // before the clock goes
}

// A server that does not answer at all: every kind's listing fails (no status), the kinds' answer
// says so, and the lists are listed, and marked, once the server is back on its port.
TEST_F(ListedTest, AServerThatDoesNotAnswerFailsTheListingsUntilItDoes) {
  fakeapi::Options again;
  again.port = server_->Port();
  again.ca_cert_pem = server_->CaPem();
  again.ca_key_pem = server_->CaKeyPem();
  server_->Stop();
  auto c = StartCluster();
  std::string pods;
  ASSERT_TRUE(WaitFor([&] { return (pods = Answer(c->kindListed("pods"))).starts_with("failed 0 "); })) << pods;
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") >= 1; }));  // the mark follows the answer
  // Once every listing has failed, a view is computed from the empty caches, and names the first of
  // its kinds that failed.
  std::string all;
  EXPECT_TRUE(WaitFor([&] { return (all = Answer(c->kindsListed(testing::AllCoreKinds()))).starts_with("in with 0 pods: "); }))
      << all;

  auto back = fakeapi::Server::Start(again);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  server_ = std::move(*back);
  ASSERT_TRUE(WaitFor([&] { return Answer(c->kindsListed(testing::AllCoreKinds())) == "in"; }));
  EXPECT_EQ(Answer(c->kindListed("pods")), "listed");
  // The failure, then the listing (a failure that read otherwise would have marked it once more).
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") >= 2; }));
}

// A custom resource type answers by its metadata-only watch, started by the first question: listed
// (with no object, marked once), forbidden (listed: it lists empty), failing (the failure, marked,
// then listed once it answers) or held (listing). A key that no watch can be had for answers
// listed, and its rows say why; a core kind's key answers as the kind.
TEST_F(ListedTest, ACustomTypesListingIsOverRefusedOrFailing) {
  struct Case {
    std::string what;
    std::string group;
    std::optional<fakeapi::Fault> fault;
    std::string during;
    int marks;
  };
  const auto fault = [](const std::string& group, int code, const std::string& message) {
    return fakeapi::Fault{"/apis/" + group + "/v1/widgets", "GET", fakeapi::FaultAction::kStatus, code, message, -1,
                          "limit="};
  };
  const std::vector<Case> cases = {
      {"listed with no object", "empty.example.com", std::nullopt, "listed", 1},
      {"forbidden", "forbidden.example.com",
       fault("forbidden.example.com", 403,
             R"(widgets.forbidden.example.com is forbidden: User "admin" cannot list resource "widgets")"),
       "listed", 1},
      {"failing", "failing.example.com", fault("failing.example.com", 500, "etcd down"), "failed 500 etcd down", 1},
      {"held", "held.example.com", std::nullopt, "listing", 0},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(server_->Put(WidgetsOf(tc.group, {"v1"})).has_value());
    if (tc.fault) server_->AddFault(*tc.fault);
  }
  server_->AddDelay({"/apis/held.example.com/v1/widgets", kHeld, 1});
  auto c = StartCluster(kScopeLazy);
  const auto key = [](const Case& tc) { return tc.group + "/v1/widgets"; };
  for (const Case& tc : cases) ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo(key(tc)).has_value(); }));
  EXPECT_EQ(Answer(c->genericListed("held.example.com/v1/widgets")), "listing") << "the question starts its watch";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string last;
    EXPECT_TRUE(WaitFor([&] { return (last = Answer(c->genericListed(key(tc)))) == tc.during; })) << last;
    // The mark follows the change of the answer.
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("gvr fake " + key(tc)) >= tc.marks; }));
    EXPECT_EQ(sink_->Count("gvr fake " + key(tc)), tc.marks);
  }
  EXPECT_EQ(testing::RowsSaid(*c, key(cases[0])), "0 rows");

  ASSERT_TRUE(WaitFor([&] { return c->synced(); }));
  struct Unwatchable {
    std::string key;
    std::string rows;
  };
  for (const Unwatchable& tc : std::vector<Unwatchable>{
           {"nonsense", "404 resource \"nonsense\" is not watchable"},
           {"v1/endpoints", "404 resource \"v1/endpoints\" is not watchable"},
           {"nosuch.example.com/v1/things", "404 resource \"nosuch.example.com/v1/things\" is not watchable"},
           {"v1/pods", "0 rows"},
           {"/v1/pods", "0 rows"},
       }) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(Answer(c->genericListed(tc.key)), "listed");
    EXPECT_EQ(testing::RowsSaid(*c, tc.key), tc.rows);
  }

  server_->ReleaseDelays();
  server_->ClearFaults();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_TRUE(WaitFor([&] { return Answer(c->genericListed(key(tc))) == "listed"; }));
    const int marks = tc.during == "listed" ? tc.marks : tc.marks + 1;
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("gvr fake " + key(tc)) >= marks; }));
    EXPECT_EQ(sink_->Count("gvr fake " + key(tc)), marks);
  }
}

// A reader that asks about a served custom type at every moment of the cluster's first discovery
// sweep is told to wait ("cannot be listed yet", or listing), never that the type is not watchable:
// the sweep fills the catalogue in one step, not type by type while it starts their watches.
TEST_F(ListedTest, ATypeServedAllAlongIsNeverAnsweredAsGoneWhileTheFirstSweepCataloguesIt) {
  const std::string key = "zz.example.com/v1/widgets";  // the last group the sweep reads
  for (const char* group : {"aa.example.com", "mm.example.com", "zz.example.com"}) {
    ASSERT_TRUE(server_->Put(WidgetsOf(group, {"v1"})).has_value());
  }
  for (std::string_view scope : {kScopeAll, kScopeLazy}) {
    SCOPED_TRACE(scope);
    auto c = StartCluster(scope);
    std::vector<std::string> said;  // each new answer of the rows, in order
    ASSERT_TRUE(WaitFor([&] {
      const std::string now = fmt::format("{} / {}", Answer(c->genericListed(key)), testing::RowsSaid(*c, key));
      if (said.empty() || said.back() != now) said.push_back(now);
      return now == "listed / 0 rows";
    })) << fmt::format("{}", fmt::join(said, "\n"));
    for (const std::string& answer : said) EXPECT_EQ(answer.find("not watchable"), std::string::npos) << answer;
    StopClusters();
  }
}

// A deleted definition's type has no watch to wait for: its question answers listed, its rows say
// that it is not watchable, and its key is marked when the type goes, so that its lists read again.
// (The definition has no object: no deletion of one marks the key, which the type's going is left
// to do.)
TEST_F(ListedTest, ADeletedDefinitionsTypeIsAnsweredAndMarkedAsGone) {
  const std::string key = "example.com/v1/widgets";
  ASSERT_TRUE(server_->Put(WidgetsOf("example.com", {"v1"})).has_value());
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo(key).has_value(); }));
  ASSERT_TRUE(WaitFor([&] { return Answer(c->genericListed(key)) == "listed"; }));
  ASSERT_TRUE(WaitFor([&] { return sink_->Count("gvr fake " + key) == 1; }));  // its listing's end
  ASSERT_TRUE(DefinitionWatched(c, "widgets.example.com"));

  ASSERT_TRUE(server_->Remove("customresourcedefinitions", "", "widgets.example.com"));
  ASSERT_TRUE(WaitFor([&] { return !c->ResourceInfo(key).has_value(); }));
  EXPECT_EQ(Answer(c->genericListed(key)), "listed");
  EXPECT_EQ(testing::RowsSaid(*c, key), "404 resource \"example.com/v1/widgets\" is not watchable");
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("gvr fake " + key) >= 2; }));
}

// ---- what the triage board and the overview wait for

// What a view's kinds answer while the server does as the case says with one kind's listing (the
// cluster's clock stands still until the case moves it past the bound): a kind the view reads that
// fails counts at once, with its failure; one that does not answer holds the view back until the
// bound has passed, then counts with "no answer" and is marked; a kind it does not read holds
// nothing back and is not named.
TEST_F(ListedTest, AViewWaitsOnlyForTheKindsItReadsAndNeverPastTheBound) {
  struct Case {
    std::string what;
    std::string kind;  // whose listing the server fails or holds
    bool holds;        // never answers (else answers 500)
    std::string triage, overview;              // the views' answers once the others listed
    std::string triage_after, overview_after;  // once the bound has passed
  };
  const std::string no_answer = "504 {}: its listing has not answered within 10s";
  const std::vector<Case> cases = {
      {"every list of secrets fails", "secrets", false, "in with 500 secrets: encryption provider down",
       "in with 500 secrets: encryption provider down", "", ""},
      {"the secrets listing never answers", "secrets", true, "waiting", "waiting",
       "in with " + fmt::format(fmt::runtime(no_answer), "secrets"),
       "in with " + fmt::format(fmt::runtime(no_answer), "secrets")},
      {"the configmaps listing never answers", "configmaps", true, "in", "waiting", "in",
       "in with " + fmt::format(fmt::runtime(no_answer), "configmaps")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    server_->ClearFaults();
    sink_->Clear();
    server_->AddFault({"/api/v1/" + tc.kind, "GET",
                       tc.holds ? fakeapi::FaultAction::kHang : fakeapi::FaultAction::kStatus, 500,
                       "encryption provider down", -1, "limit="});
    base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
    ClusterOptions opts;
    opts.clock = &clock;
    auto c = StartCluster(kScopeAll, opts);
    ASSERT_TRUE(WaitFor([&] {
      for (const CoreKind& k : coreKinds()) {
        auto listed = c->kindListed(k.ID);
        if (k.ID != tc.kind && !(listed && *listed)) return false;
      }
      return tc.holds || !c->kindListed(tc.kind).has_value();
    }));
    EXPECT_EQ(Answer(c->kindsListed(kTriageKinds)), tc.triage);
    EXPECT_EQ(Answer(c->kindsListed(kOverviewKinds)), tc.overview);
    if (tc.holds) {
      clock.Advance(kListingBound - std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter looks meanwhile
      EXPECT_EQ(Answer(c->kindsListed(kOverviewKinds)), tc.overview) << "before the bound";
      EXPECT_EQ(sink_->Count("kind fake " + tc.kind), 0);
      clock.Advance(std::chrono::seconds(1));
      // No event tells it: the cluster marks the kind, which reaches both views.
      EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake " + tc.kind) == 1; }));
      EXPECT_EQ(Answer(c->kindsListed(kTriageKinds)), tc.triage_after);
      EXPECT_EQ(Answer(c->kindsListed(kOverviewKinds)), tc.overview_after);
      EXPECT_EQ(Answer(c->kindListed(tc.kind)), "listing") << "the kind's own list still waits";
    }
    StopClusters();  // before the clock goes
  }
}

// The triage board and the overview read the caches of the kinds they wait for, and of no other.
TEST(ViewKinds, EachViewReadsOnlyTheKindsItWaitsFor) {
  std::vector<k8s::ObjectPtr> objects;
  for (std::string_view json : {
           R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"web-0","namespace":"a",)"
           R"("ownerReferences":[{"kind":"ReplicaSet","name":"web-1"}]},"status":{"phase":"Pending"}})",
           R"({"kind":"ReplicaSet","apiVersion":"apps/v1","metadata":{"name":"web-1","namespace":"a"}})",
       }) {
    auto o = k8s::Object::Parse(json);
    ASSERT_TRUE(o) << o.error().Message();
    objects.push_back(*o);
  }
  auto c = NewFixtureCluster("fx", FixtureObjects(objects));
  c->CountItemCalls();
  const auto read = [&](const std::function<void()>& view) {
    std::map<std::string, int> before = c->ItemCalls();
    view();
    std::set<std::string> kinds;
    for (const auto& [kind, n] : c->ItemCalls()) {
      if (n > before[kind]) kinds.insert(kind);
    }
    return kinds;
  };
  const auto within = [](const std::set<std::string>& read, std::span<const std::string_view> kinds) {
    std::vector<std::string> beyond;
    for (const std::string& k : read) {
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) beyond.push_back(k);
    }
    return beyond;
  };
  EXPECT_EQ(within(read([&] { (void)c->TriageWithRecovering(); }), kTriageKinds), std::vector<std::string>{});
  boost::json::value overview;
  std::set<std::string> read_overview = read([&] { overview = c->OverviewSnapshot(); });
  for (const auto& [kind, n] : overview.at("inventory").as_object()) read_overview.insert(std::string(kind));
  EXPECT_EQ(within(read_overview, kOverviewKinds), std::vector<std::string>{});
}

}  // namespace
}  // namespace torvane::kube
