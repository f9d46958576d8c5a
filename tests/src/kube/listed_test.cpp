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

#include "lib/base/clock.h"
#include "lib/k8s/client/errors.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

using testing::Answer;
using testing::WaitFor;
using testing::WidgetsOf;

constexpr std::chrono::seconds kHeld{120};

class ListedTest : public testing::FakeClusterTest {
 protected:
  // Starts a cluster on `clock` whose listing of pods the server holds, page by page, until the test
  // lets each go (NextPodsPage); returns once the first request is held.
  ClusterPtr StartHoldingPods(base::ManualClock& clock) {
    server_->AddDelay({"/api/v1/pods", kHeld, -1, "limit="});
    ClusterOptions opts;
    opts.clock = &clock;
    ClusterPtr c = StartCluster(kScopeAll, opts);
    EXPECT_TRUE(WaitFor([&] { return server_->HeldRequests() == 1; }));
    return c;
  }
  // Puts `n` pods, p-0 to p-(n-1), in namespace "default".
  void PutPods(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          server_->Put(fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"p-{}","namespace":"default"}}}})", i))
              .has_value());
    }
  }
  // Lets the held list pages of pods go and waits until the next one is held, the `served`th having
  // been answered, and the listing took it in.
  void NextPodsPage(int served) {
    ASSERT_TRUE(testing::NextListPage(*server_, "/api/v1/pods", served));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};


// Each core kind answers by its own listing, and is marked at each change of the answer; a view of
// every kind waits while one lists within the bound (the cluster's clock stands still here), with
// the first failure. None of the kinds holds an object, so only the listings mark them. (A lasting
// refusal is marked twice: the refusal, told while it may yet pass, then the empty list once it
// lasted.)
TEST_F(ListedTest, ACoreKindsListingIsOverRefusedOrFailing) {
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  ClusterOptions opts;
  opts.clock = &clock;
  struct Case {
    std::string what;
    std::string kind;
    std::string during;  // the answer while the server does as the case says
    int marks;           // the kind's marks by then
    int marks_after;     // and once it listed
  };
  const std::vector<Case> cases = {
      {"listed", "deployments", "listed", 1, 1},
      {"held", "persistentvolumes", "listing", 0, 1},
      // The refusal, told while it may yet pass; the empty list with the refusal once it lasted; the
      // list without it once it lists.
      {"forbidden", "secrets", "listed", 2, 3},
      // The failure; listing again once a page comes (the failure passed); listed.
      {"failing", "configmaps", "failed 500 etcd down", 1, 3},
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
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake " + tc.kind) >= tc.marks_after; }));
    EXPECT_EQ(sink_->Count("kind fake " + tc.kind), tc.marks_after);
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
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  ClusterOptions opts;
  opts.clock = &clock;
  auto c = StartCluster(kScopeAll, opts);
  std::string pods;
  ASSERT_TRUE(WaitFor([&] { return (pods = Answer(c->kindListed("pods"))).starts_with("failed 0 "); })) << pods;
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") >= 1; }));  // the mark follows the answer
  // Once every listing has failed for the bound, the view is overdue (one with nothing to show may be
  // computed from the empty caches), and names the first of its kinds that failed; until then it
  // waits, with that failure.
  const auto all = [&] { return Answer(c->kindsListed(testing::AllCoreKinds())); };
  std::string seen;
  EXPECT_TRUE(WaitFor([&] { return (seen = all()).starts_with("waiting with 0 pods: "); })) << seen;
  clock.Advance(kListingBound);
  EXPECT_TRUE(WaitFor([&] {
    seen = all();
    return seen.starts_with("overdue [") && seen.find("] with 0 pods: ") != std::string::npos;
  })) << seen;

  auto back = fakeapi::Server::Start(again);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  server_ = std::move(*back);
  ASSERT_TRUE(WaitFor([&] { return Answer(c->kindsListed(testing::AllCoreKinds())) == "in"; }));
  EXPECT_EQ(Answer(c->kindListed("pods")), "listed");
  // The failure, then the listing (a failure that read otherwise would have marked it once more).
  EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") >= 2; }));
  StopClusters();  // before the clock goes
}

// A custom resource type answers by its metadata-only watch, started by the first question: listed
// (with no object, marked once), forbidden for good (listed: it lists empty; marked with the
// refusal, then once it lasted), failing (the failure, marked, then listed once it answers) or held
// (listing). A key that no watch can be had for answers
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
       "listed", 2},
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

// The first listing of pods refused, then listed: a refusal that passes (rights still being bound,
// a group still being installed) is the kind's failure while it stands, never "listed" with the
// empty cache, and the cluster does not count the kind as synced meanwhile; a refusal that lasts
// (every listing refused) counts as listed with no row, and lets the cluster sync. The watches
// retry after 1 s, so the refusal stands that long.
TEST_F(ListedTest, ARefusedPodsListingIsAFailureUntilTheRefusalLasts) {
  constexpr std::size_t kPods = 20;
  const std::string forbidden = R"(pods is forbidden: User "admin" cannot list resource "pods" in API group "")";
  const std::string not_found = "the server could not find the requested resource";
  struct Case {
    std::string what;
    int code;
    std::string message;
    int times;             // refusals before it lists (-1: every time)
    std::string refusal;   // the answer meanwhile
    std::string settled;   // the answer and rows in the end
  };
  const std::vector<Case> cases = {
      {"forbidden once", 403, forbidden, 1, "failed 403 " + forbidden, "listed, 20 rows"},
      {"not found once", 404, not_found, 1, "failed 404 " + not_found, "listed, 20 rows"},
      {"forbidden for good", 403, forbidden, -1, "failed 403 " + forbidden, "listed, 0 rows"},
  };
  for (std::size_t i = 0; i < kPods; ++i) {
    ASSERT_TRUE(server_->Put(fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"p-{}","namespace":"default"}}}})", i))
                    .has_value());
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    server_->AddFault({"/api/v1/pods", "GET", fakeapi::FaultAction::kStatus, tc.code, tc.message, tc.times, "limit="});
    ClusterOptions opts;
    opts.watch_backoff_initial = std::chrono::seconds(1);
    opts.watch_backoff_max = std::chrono::seconds(1);
    auto c = StartCluster(kScopeAll, opts);
    // Each new answer with the rows a read then finds, in order ("listing" left out).
    std::vector<std::string> said;
    bool synced_while_refused = false;
    ASSERT_TRUE(WaitFor([&] {
      const bool synced = c->synced();
      const std::string answer = Answer(c->kindListed("pods"));
      const std::string now =
          answer == "listed" ? fmt::format("listed, {} rows", c->Rows("pods", "")->size()) : answer;
      if (now.starts_with("failed") && synced) synced_while_refused = true;
      if (now != "listing" && (said.empty() || said.back() != now)) said.push_back(now);
      return synced && answer == "listed";
    })) << fmt::format("{}", fmt::join(said, "\n"));
    EXPECT_EQ(said, (std::vector<std::string>{tc.refusal, tc.settled}));
    EXPECT_FALSE(synced_while_refused);
    EXPECT_EQ(c->kindSynced("pods"), tc.times > 0);
    StopClusters();
    server_->ClearFaults();
  }
}

// A custom type's listing forbidden (403) answers that failure until the refusal lasts: three in a
// row, or one 5 s or more after the first of its row; then it lists empty. Any other failure ends
// the row. The errors are handed to the watch as it reports them, on the cluster's clock, while
// its listing is held.
TEST_F(ListedTest, AForbiddenCustomTypeListsEmptyOnlyOnceTheRefusalLasts) {
  const base::Error forbidden = base::Error(403, R"(widgets is forbidden: User "admin" cannot list resource "widgets")")
                                    .WithTag(std::string(base::kK8sStatusTag))
                                    .WithReason("Forbidden");
  const base::Error down = base::Error(500, "etcd down").WithTag(std::string(base::kK8sStatusTag));
  const std::string refused = "failed 403 " + forbidden.Message();
  struct Step {
    std::chrono::seconds after;  // since the step before
    base::Error err;
    std::string answer;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
  };
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {"three in a row", {{seconds(0), forbidden, refused}, {seconds(1), forbidden, refused}, {seconds(1), forbidden, "listed"}}},
      {"another failure ends the row",
       {{seconds(0), forbidden, refused},
        {seconds(1), forbidden, refused},
        {seconds(1), down, "failed 500 etcd down"},
        {seconds(1), forbidden, refused},
        {seconds(1), forbidden, refused},
        {seconds(1), forbidden, "listed"}}},
      {"5 s after the first", {{seconds(0), forbidden, refused}, {seconds(5), forbidden, "listed"}}},
      {"4 s after the first", {{seconds(0), forbidden, refused}, {seconds(4), forbidden, refused}}},
  };
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  ClusterOptions opts;
  opts.clock = &clock;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string group = fmt::format("r{}.example.com", i);
    ASSERT_TRUE(server_->Put(WidgetsOf(group, {"v1"})).has_value());
    server_->AddDelay({"/apis/" + group + "/v1/widgets", kHeld, -1});
  }
  auto c = StartCluster(kScopeLazy, opts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.what);
    const std::string key = fmt::format("r{}.example.com/v1/widgets", i);
    ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo(key).has_value(); }));
    ASSERT_EQ(Answer(c->genericListed(key)), "listing");
    for (const Step& step : tc.steps) {
      clock.Advance(step.after);
      ClusterTestPeer::WatchError(*c, key, step.err);
      EXPECT_EQ(Answer(c->genericListed(key)), step.answer);
    }
    // Its lists: empty once the refusal lasts, and saying why.
    if (tc.steps.back().answer == "listed") {
      EXPECT_EQ(Answer(c->genericListing(key)), "listed with " + refused.substr(std::string("failed ").size()));
    }
  }
  server_->ReleaseDelays();
  StopClusters();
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
// fails, or does not answer, holds the view back until the bound has passed (a failing one with its
// failure), then counts with its failure or "no answer" and is marked; a kind it does not read holds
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
  const std::string fails = "500 secrets: encryption provider down";
  const std::vector<Case> cases = {
      {"every list of secrets fails", "secrets", false, "waiting with " + fails, "waiting with " + fails,
       "overdue [secrets] with " + fails, "overdue [secrets] with " + fails},
      {"the secrets listing never answers", "secrets", true, "waiting", "waiting",
       "overdue [secrets] with " + fmt::format(fmt::runtime(no_answer), "secrets"),
       "overdue [secrets] with " + fmt::format(fmt::runtime(no_answer), "secrets")},
      {"the configmaps listing never answers", "configmaps", true, "in", "waiting", "in",
       "overdue [configmaps] with " + fmt::format(fmt::runtime(no_answer), "configmaps")},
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
    // A failing listing's answer was marked when it failed.
    const int marks = tc.holds ? 0 : 1;
    ASSERT_TRUE(WaitFor([&] { return sink_->Count("kind fake " + tc.kind) >= marks; }));
    clock.Advance(kListingBound - std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter looks meanwhile
    EXPECT_EQ(Answer(c->kindsListed(kOverviewKinds)), tc.overview) << "before the bound";
    EXPECT_EQ(sink_->Count("kind fake " + tc.kind), marks);
    clock.Advance(std::chrono::seconds(1));
    // No event tells it: the cluster marks the kind, which reaches both views.
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake " + tc.kind) == marks + 1; }));
    EXPECT_EQ(Answer(c->kindsListed(kTriageKinds)), tc.triage_after);
    EXPECT_EQ(Answer(c->kindsListed(kOverviewKinds)), tc.overview_after);
    if (tc.holds) {
      EXPECT_EQ(Answer(c->kindListed(tc.kind)), "listing") << "the kind's own list still waits";
    }
    StopClusters();  // before the clock goes
  }
}

// The first listing of 1,200 pods (three pages), each page held until the test lets it go: how the
// kind's listing and a view that reads it stand as the cluster's steady clock moves. The bound counts
// from the last page, not from the start: past it since the start with a page 6 s ago, the kind is
// still listing (the view waits, saying so); 10 s without a page, it is overdue (a view with nothing
// to show may go without it); a page again, still listing. A wall clock stepped back an hour moves
// none of it. Each change of the answer marks the kind.
TEST_F(ListedTest, AListingIsOverdueOnlyAfterTheBoundWithoutAPage) {
  constexpr int kPods = 1200;
  PutPods(kPods);
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  auto c = StartHoldingPods(clock);
  // Lets the held page go, and waits until the next one is held (the listing took this one in).
  int pages = 0;
  const auto page = [&] { NextPodsPage(++pages); };
  const std::string still = "503 pods: still listing after 10s, its pages keep coming";
  const std::string silent = "504 pods: its listing has not answered within 10s";
  struct Step {
    std::string what;
    std::function<void()> act;
    std::string pods, view;  // kindListing("pods"), kindsListed(kOverviewKinds)
  };
  const std::vector<Step> steps = {
      {"6 s, a page", [&] { clock.Advance(std::chrono::seconds(6)); page(); }, "listing", "waiting"},
      {"12 s, the last page 6 s ago", [&] { clock.Advance(std::chrono::seconds(6)); }, "listing with " + still,
       "waiting with " + still},
      {"the wall clock an hour back", [&] { clock.Set(clock.Now() - std::chrono::hours(1)); }, "listing with " + still,
       "waiting with " + still},
      {"17 s, the last page 11 s ago", [&] { clock.Advance(std::chrono::seconds(5)); }, "overdue with " + silent,
       "overdue [pods] with " + silent},
      {"a page again", page, "listing with " + still, "waiting with " + still},
      {"the last page", [&] { server_->ReleaseDelays(); }, "listed", "in"},
  };
  int marks = 0;
  std::string before = "listing";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    std::string pods;
    EXPECT_TRUE(WaitFor([&] { return (pods = Answer(c->kindListing("pods"))) == step.pods; })) << pods;
    EXPECT_EQ(Answer(c->kindsListed(kOverviewKinds)), step.view);
    if (step.pods != before) ++marks;
    before = step.pods;
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("kind fake pods") >= marks; }));
    // (Once listed, each pod's add marks the kind too.)
    if (step.pods != "listed") {
      EXPECT_EQ(sink_->Count("kind fake pods"), marks);
    }
  }
  StopClusters();  // before the clock goes
}

// Headway beats a failure that passed: the first listing of 1,200 pods fails once (500), then lists
// again with its pages held until the test lets each go. A page after the failure makes the listing
// a slow one again, its bound counted from the page: the failure is no longer told, and past 10 s
// since the start it is still listing (not overdue with the failure, as if it had failed all along);
// 10 s without a page, it is overdue.
TEST_F(ListedTest, APageAfterAFailureMakesTheListingSlowNotFailing) {
  constexpr int kPods = 1200;
  PutPods(kPods);
  server_->AddFault({"/api/v1/pods", "GET", fakeapi::FaultAction::kStatus, 500, "etcd leader changed", 1, "limit="});
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  auto c = StartHoldingPods(clock);
  int served = 0;
  const auto page = [&] { NextPodsPage(++served); };
  const std::string failed = "500 pods: etcd leader changed";
  const std::string still = "503 pods: still listing after 10s, its pages keep coming";
  struct Step {
    std::string what;
    std::function<void()> act;
    std::string pods;  // kindListing("pods")
  };
  const auto fail = [&] {
    server_->ReleaseHeld();  // (a request the server fails is not recorded as a page served)
    ASSERT_TRUE(WaitFor([&] { return c->kindListing("pods").error && server_->HeldRequests() == 1; }));
  };
  const std::vector<Step> steps = {
      {"the first request fails", fail, "listing with " + failed},
      {"6 s, the retry's first page", [&] { clock.Advance(std::chrono::seconds(6)); page(); }, "listing"},
      {"12 s, the page 6 s ago", [&] { clock.Advance(std::chrono::seconds(6)); }, "listing with " + still},
      {"15 s, a page", [&] { clock.Advance(std::chrono::seconds(3)); page(); }, "listing with " + still},
      {"26 s, the page 11 s ago", [&] { clock.Advance(std::chrono::seconds(11)); },
       "overdue with 504 pods: its listing has not answered within 10s"},
      {"the last page", [&] { server_->ReleaseDelays(); }, "listed"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    std::string pods;
    EXPECT_TRUE(WaitFor([&] { return (pods = Answer(c->kindListing("pods"))) == step.pods; })) << pods;
  }
  StopClusters();  // before the clock goes
}

// A slow link is not a silent server: the first list page of pods comes a kilobyte at a time, one
// every 100 ms, for longer than the bound. While its bytes keep arriving the listing is still
// listing, never overdue, though no page has been read in; then it lists.
TEST_F(ListedTest, APageWhoseBytesKeepArrivingIsHeadway) {
  constexpr int kPods = 400;  // some 100 KB of list: 10 s and more at that pace
  for (int i = 0; i < kPods; ++i) {
    ASSERT_TRUE(server_->Put(fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"p-{}","namespace":"default",)"
                                         R"("labels":{{"app":"web-{}","tier":"frontend"}}}},"spec":{{"nodeName":"node-{}"}}}})",
                                         i, i, i % 7))
                    .has_value());
  }
  fakeapi::Fault slow{"/api/v1/pods", "GET", fakeapi::FaultAction::kTrickle, 200, "", 1, "limit="};
  slow.trickle_bytes = 1024;
  slow.trickle_every = std::chrono::milliseconds(100);
  server_->AddFault(slow);
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  ClusterOptions opts;
  opts.clock = &clock;
  auto c = StartCluster(kScopeAll, opts);
  ASSERT_TRUE(WaitFor([&] { return testing::ListPagesServed(*server_, "/api/v1/pods") == 1; }));
  const std::string still = "listing with 503 pods: still listing after 10s, its pages keep coming";
  // 12 s of the cluster's clock, in steps that each leave the page time to take bytes in.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NE(Answer(c->kindListing("pods")).substr(0, 7), "overdue") << "after " << 3 * (i + 1) << " s";
  }
  EXPECT_EQ(Answer(c->kindListing("pods")), still);
  EXPECT_TRUE(WaitFor([&] { return Answer(c->kindListing("pods")) == "listed"; }));
  EXPECT_EQ(c->CountOf("pods"), kPods);
  StopClusters();  // before the clock goes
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
