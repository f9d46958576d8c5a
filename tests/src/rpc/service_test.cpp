// The RPC service's methods over a fixture cluster, the memory store and a manual clock: the watched
// list, preferences with the read-only audit and revocations, cluster settings, the checks cache
// with suppressions, Diagnose's recent changes, stats, shutdown and the conversions.
#include "src/rpc/service.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/connect/code.h"
#include "lib/k8s/object.h"
#include "src/kube/apierr/apierr.h"
#include "tests/lib/base/captured_log.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/src/rpc/service_call.h"
#include "tests/src/store/forwarding_store.h"
#include "tests/support/aifake/fake_providers.h"
#include "tests/support/fakeapi/fake_api.h"

namespace torvane::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using Scope = Service::Scope;

// Each test builds a Fixture, whose constructor wires an injected "dev" cluster, fake tunnels and
// shells and the clock into ServiceOptions, lets the test change them, and then makes the service.
// Lower-case methods are called directly, while the capitalised ones are coroutines driven by
// RunCoro. Outcomes are read from the answer and also from what the call left behind: saved
// settings, timeline rows, log text, the count of check passes. The AI tests replace the agent or
// the provider with a scripted one and hand the service a sink that records, refuses or delays the
// chunks sent to it.
k8s::ObjectPtr Obj(std::string_view json) {
  auto o = k8s::Object::Parse(json);
  EXPECT_TRUE(o.has_value());
  return *o;
}

// A Deployment whose one container may run as root ("runs-as-root" and other rules fire on it).
k8s::ObjectPtr Deployment(std::string_view ns, std::string_view name) {
  // Doubled braces are fmt's escape for a literal brace. The name fills three places besides the
  // namespace: the object's own name, the selector and the template's label, so the selector
  // matches the pods that the template describes.
  return Obj(fmt::format(R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"namespace":"{}","name":"{}"}},
    "spec":{{"replicas":1,"selector":{{"matchLabels":{{"app":"{}"}}}},"template":{{"metadata":{{"labels":{{"app":"{}"}}}},
    "spec":{{"containers":[{{"name":"c","image":"nginx:latest"}}]}}}}}}}})",
                         ns, name, name, name));
}

// Stands in for live port-forwards. Only context "c" has any, so a test can tell a context with
// something to close from one without.
class recordingTunnels final : public Tunnels {
 public:
  std::vector<ForwardInfo> StopCluster(std::string_view context) override {
    // Recorded before the check on the name, so a context with no forwards also shows that it was
    // asked for.
    stopped.emplace_back(context);
    if (context != "c") return {};
    // The last field differs on purpose between the two: empty for the first, "gone" for the
    // second, which the journal line is expected to show after a dash.
    return {ForwardInfo{"pods", "ns", "web", 8080, 18080, ""}, ForwardInfo{"services", "ns", "api", 80, 18081, "gone"}};
  }
  std::vector<std::string> stopped;
};

// Counterpart of recordingTunnels for shells: one open shell on "c" and none elsewhere. It keeps
// no list of calls, so tests see its effect through the timeline alone.
class recordingShells final : public Shells {
 public:
  std::vector<ExecInfo> StopCluster(std::string_view context) override {
    if (context != "c") return {};
    return {ExecInfo{"ns", "web-1", "app"}};
  }
};

// Holds the service and its collaborators. The service gets a plain pointer to clock, which is
// declared before svc and is therefore destroyed after it; keep that order when adding members.
struct Fixture {
  // Time moves only through Advance. Tests write this start out as a number: a suppression made
  // one second later is expected to be stamped 1'700'000'001.
  base::ManualClock clock{base::SysTime(std::chrono::seconds(1'700'000'000))};
  std::shared_ptr<store::Store> st = store::NewMemory();
  std::shared_ptr<kube::Registry> reg = std::make_shared<kube::Registry>(nullptr);
  std::shared_ptr<recordingTunnels> fwd = std::make_shared<recordingTunnels>();
  std::shared_ptr<Service> svc;
  Scope ctx = base::Context::Background();

  // The objects become the content of "dev"; the tweak may change any service option. With no
  // arguments the result is an empty but connected "dev" and a service without stats or an AI
  // runner.
  explicit Fixture(std::vector<k8s::ObjectPtr> objects = {}, std::function<void(ServiceOptions&)> tweak = nullptr) {
    reg->Inject("dev", kube::NewFixtureCluster("dev", kube::FixtureObjects(objects)));
    // Unknown contexts fail to connect as a missing kubeconfig context would.
    reg->SetBuilder([](const std::string& name, std::string_view, std::shared_ptr<kube::Dirtier>,
                       std::shared_ptr<base::StopSignal>) -> base::Result<kube::ClusterPtr> {
      // The 404 is what callers see as kNotFound, and the text reappears in the log line of a
      // failed resume.
      return base::Fail(apierr::New(404, fmt::format("context {} not found in kubeconfig", name)));
    });
    ServiceOptions o;
    o.hub = NewHub();
    o.reg = reg;
    o.store = st;
    o.fwd = fwd;
    o.shells = std::make_shared<recordingShells>();
    o.clock = &clock;
    // Runs after the defaults are set and before the service is made, so it can replace any of
    // them, the store included. Replacing the store changes only the option: st remains the
    // fixture's own memory store.
    if (tweak) tweak(o);
    svc = NewService(std::move(o));
  }

  // Reads st directly, past the service. A key never saved reads as "", so a failed read gets a
  // text of its own and cannot pass for an unset key.
  std::string Setting(std::string_view key) { return st->GetSetting({}, key).value_or("<error>"); }
};

// Success maps to kUnknown, so comparing with a concrete refusal code fails when a call
// unexpectedly succeeds, instead of reading an error that is not there.
connect::Code CodeOf(const base::Status& st) { return st ? connect::Code::kUnknown : connect::CodeOf(st.error()); }
// The same mapping for calls that answer a value, so tests can write CodeOf around either kind of
// call.
template <typename T>
connect::Code CodeOf(const base::Result<T>& r) {
  return r ? connect::Code::kUnknown : connect::CodeOf(r.error());
}

using testing::Call;
using testing::RunCoro;

// An explanation of the crash loop of pod web/api-1 on "dev".
v1::ExplainRequest CrashLoopExplainRequest() {
  v1::ExplainRequest r;
  r.set_ctx("dev");
  r.mutable_item()->set_kind("Pod");
  // Namespace and name match the Pod that the redaction test puts in its cluster. Change them
  // together, or that object's YAML will not be found for the prompt.
  r.mutable_item()->set_ns("web");
  r.mutable_item()->set_name("api-1");
  r.mutable_item()->set_cat("crashloop");
  // The prompt test looks for the beginning of this title after "flagged:".
  r.mutable_item()->set_title("Back-off restarting failed container");
  return r;
}

// ---- watched list

TEST(WatchedList, WatchOnceForgetAndResume) {
  Fixture f;
  v1::WatchClusterRequest w;
  w.set_ctx("dev");
  ASSERT_TRUE(f.svc->watchCluster(f.ctx, w).has_value());
  // Watching the same context twice succeeds, yet the list and the saved setting below hold it
  // once.
  ASSERT_TRUE(f.svc->watchCluster(f.ctx, w).has_value());
  EXPECT_THAT(f.svc->watchedList(), ElementsAre("dev"));
  EXPECT_EQ(f.Setting("daemon.watched"), R"(["dev"])");

  // A context that does not connect is not added.
  w.set_ctx("nowhere");
  // The fixture's builder refuses "nowhere" with a 404, and the failed lookup leaves the list as
  // it was.
  EXPECT_EQ(CodeOf(f.svc->watchCluster(f.ctx, w)), connect::Code::kNotFound);
  EXPECT_THAT(f.svc->watchedList(), ElementsAre("dev"));

  // Forgetting a listed context that is not connected answers was_watched false and saves null.
  f.svc->SetWatched({"dev", "gone"});
  v1::ForgetClusterRequest fr;
  fr.set_ctx("gone");
  EXPECT_FALSE(f.svc->forgetCluster(f.ctx, fr).was_watched());
  fr.set_ctx("dev");
  EXPECT_TRUE(f.svc->forgetCluster(f.ctx, fr).was_watched());
  EXPECT_THAT(f.svc->watchedList(), IsEmpty());
  // An emptied list is saved as JSON null rather than [], so whatever reads this setting has to
  // accept both forms.
  EXPECT_EQ(f.Setting("daemon.watched"), "null");

  // The saved list is merged into the seeded one; a context that fails stays listed and is logged.
  ASSERT_TRUE(f.st->SetSetting({}, "daemon.watched", R"(["a","b"])").has_value());
  // Seeded names keep their order and come first, then saved names not yet listed: b, c merged
  // with a, b gives b, c, a, with b only once.
  f.svc->SetWatched({"b", "c"});
  base::testing::CapturedLog log;
  f.svc->ResumeWatched(f.ctx);
  EXPECT_THAT(f.svc->watchedList(), ElementsAre("b", "c", "a"));
  EXPECT_THAT(log.Text(), HasSubstr("resume watch a: context a not found in kubeconfig"));
  // The figure matches the two names that were saved, a and b, not the three that are listed after
  // the merge.
  EXPECT_THAT(log.Text(), HasSubstr("resumed watching 2 cluster(s)"));
  // The merged list is written back, so the seeded c is now saved as well.
  EXPECT_EQ(f.Setting("daemon.watched"), R"(["b","c","a"])");
}

// ---- fleet

// Every connected context and every watched one, by name: a watched context that is not connected
// has zero counts and is unreachable; a cluster whose ping fails (a fixture cluster has no client
// to ping with) is unreachable but keeps its counts; a live one answers its version.
TEST(Fleet, ConnectedAndWatchedContextsByName) {
  // Gives one cluster a real API endpoint to ping; the version expected for "z-live" comes from
  // this server.
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  base::testing::TempDir dir;
  // KUBECONFIG is pointed at this file before the live cluster is made, and is unset at the end so
  // that later tests in the process do not inherit it.
  const std::string kubeconfig = dir.File("kubeconfig");
  fakeapi::KubeconfigSpec spec;
  spec.context = "z-live";
  ASSERT_TRUE((*server)->WriteKubeconfig(kubeconfig, spec).has_value());
  ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);

  // The second argument is the text of the Ready condition, "True" or "False" as Kubernetes writes
  // it, not a C++ bool.
  auto node = [](std::string_view name, std::string_view ready) {
    return Obj(fmt::format(R"({{"apiVersion":"v1","kind":"Node","metadata":{{"name":"{}"}},
      "status":{{"conditions":[{{"type":"Ready","status":"{}"}}]}}}})", name, ready));
  };
  auto pod = [](std::string_view name, std::string_view phase) {
    return Obj(fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"namespace":"ns","name":"{}"}},
      "spec":{{"containers":[{{"name":"c","image":"i"}}]}},"status":{{"phase":"{}"}}}})", name, phase));
  };
  Fixture f;
  // Gives every count a value of its own: n1 of n1 and n2 is ready, so 1 of 2 nodes; p1 and p2 of
  // three pods are Running, so 2 of 3.
  f.reg->Inject("b-prod", kube::NewFixtureCluster("b-prod", kube::FixtureObjects({node("n1", "True"), node("n2", "False"),
                                                                                  pod("p1", "Running"), pod("p2", "Running"),
                                                                                  pod("p3", "Pending")})));
  auto live = kube::NewCluster("z-live", kube::kScopeAll, nullptr, base::StopSignal::New());
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  f.reg->Inject("z-live", *live);
  // Makes the three combinations: "dev" is connected and watched, "c-missing" and "a-gone" are
  // only watched, "b-prod" and "z-live" only connected.
  f.svc->SetWatched({"dev", "c-missing", "a-gone"});

  // One expected cluster. The four counts are positional in the table below: nodes ready, nodes in
  // total, pods running, pods in total.
  struct Row {
    std::string name;
    bool watched, reachable;
    std::string version;
    int nodes_ready, nodes_total, pods_running, pods_total;
  };
  // Rows are compared by index, so this table asserts the order by name as well as the content.
  const std::vector<Row> want = {
      {"a-gone", true, false, "", 0, 0, 0, 0},
      {"b-prod", false, false, "", 1, 2, 2, 3},
      {"c-missing", true, false, "", 0, 0, 0, 0},
      {"dev", true, false, "", 0, 0, 0, 0},
      {"z-live", false, true, "v1.30.2", 0, 0, 0, 0},
  };
  auto got = f.svc->fleet(f.ctx);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Has to stop the test on a mismatch, because the loop indexes the answer by the position in the
  // expected table.
  ASSERT_EQ(got->clusters_size(), static_cast<int>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Row& w = want[i];
    const v1::FleetCluster& c = got->clusters(static_cast<int>(i));
    SCOPED_TRACE(w.name);
    EXPECT_EQ(c.name(), w.name);
    EXPECT_EQ(c.watched(), w.watched);
    EXPECT_EQ(c.reachable(), w.reachable);
    EXPECT_EQ(c.version(), w.version);
    EXPECT_EQ(c.nodes_ready(), w.nodes_ready);
    EXPECT_EQ(c.nodes_total(), w.nodes_total);
    EXPECT_EQ(c.pods_running(), w.pods_running);
    EXPECT_EQ(c.pods_total(), w.pods_total);
  }
  // A fixture cluster's ping fails at once, with the reason.
  auto ping = (*f.reg->Peek("dev"))->Ping(k8s::Context{});
  ASSERT_FALSE(ping.has_value());
  // An unreachable cluster is reported as a bad gateway, which tells it apart from the 404 of an
  // unknown context.
  EXPECT_EQ(apierr::HTTPStatus(ping.error()), 502);
  EXPECT_EQ(ping.error().Message(), "cluster unreachable: no API client");

  // Nothing connected and nothing watched: an empty list.
  for (const char* name : {"dev", "b-prod", "z-live"}) f.reg->Forget(name);
  // SetWatched replaces the list rather than adding to it; otherwise the three names set earlier
  // would still appear as unreachable clusters.
  f.svc->SetWatched({});
  got = f.svc->fleet(f.ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->clusters_size(), 0);
  (*live)->stop()->Close();
  // Waits until the live cluster has stopped, before the fake server and the temporary directory
  // it depends on are destroyed at the end of the test.
  EXPECT_TRUE((*live)->WaitStopped(std::chrono::seconds(60)));
  ::unsetenv("KUBECONFIG");
}

// ---- preferences

TEST(Prefs, RefusalsTable) {
  // The message is matched as a substring. The two JSON cases end in a colon and a blank because
  // the reason that follows depends on what was wrong with the value.
  struct Case {
    std::string name, key, value;
    connect::Code code;
    std::string message;
  } cases[] = {
      {"no key", "", "x", connect::Code::kInvalidArgument, "key is required"},
      {"unknown key", "theme", "dark", connect::Code::kInvalidArgument,
       "\"theme\" is not a daemon-side preference (the daemon keeps only [used-clusters readonly-clusters notify poll "
       "k9s-keys]; everything else lives in the browser)"},
      {"read-only list not JSON", "readonly-clusters", "prod", connect::Code::kInvalidArgument,
       "\"readonly-clusters\" must be a JSON array of context names: "},
      {"read-only list of numbers", "readonly-clusters", "[1]", connect::Code::kInvalidArgument,
       "\"readonly-clusters\" must be a JSON array of context names: "},
  };
  // Shared by all cases, so the check after the loop covers every refusal at once.
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::SetPrefRequest r;
    r.set_key(c.key);
    r.set_value(c.value);
    auto st = f.svc->setPref(f.ctx, r);
    EXPECT_EQ(CodeOf(st), c.code);
    // Only a failed status has an error to read; an unexpected success has already been reported
    // by the comparison above.
    if (!st) {
      EXPECT_THAT(connect::WireMessage(st.error()), HasSubstr(c.message));
    }
  }
  // Preferences are stored under their key with "ui." in front. Empty here means that neither of
  // the refused read-only lists was saved.
  EXPECT_EQ(f.Setting("ui.readonly-clusters"), "");

  // Without a store, writing and reading differ: setPref is refused as a failed precondition,
  // while getPrefs succeeds with an empty map.
  Fixture none({}, [](ServiceOptions& o) { o.store = nullptr; });
  v1::SetPrefRequest r;
  r.set_key("notify");
  EXPECT_EQ(CodeOf(none.svc->setPref(none.ctx, r)), connect::Code::kFailedPrecondition);
  auto prefs = none.svc->getPrefs(none.ctx);
  ASSERT_TRUE(prefs.has_value());
  EXPECT_THAT(prefs->prefs(), IsEmpty());
}

TEST(Prefs, ReadOnlyChangeIsAuditedAndRevokesLiveAccess) {
  Fixture f;
  auto set = [&](std::string value) {
    v1::SetPrefRequest r;
    r.set_key("readonly-clusters");
    r.set_value(std::move(value));
    return f.svc->setPref(f.ctx, r);
  };
  ASSERT_TRUE(set(R"(["a","b"])").has_value());
  // The first save newly protected a and b and may have recorded them; clearing leaves only what
  // the second save closes.
  f.fwd->stopped.clear();
  // One step covers all three transitions: a loses protection, b keeps it and c gains it. Only the
  // gain closes live access, and only the loss is journalled as cleared.
  ASSERT_TRUE(set(R"(["b","c"])").has_value());
  // Only c is newly protected.
  EXPECT_THAT(f.fwd->stopped, ElementsAre("c"));
  EXPECT_TRUE(f.svc->ReadOnly(f.ctx, "c"));
  // Context names are matched with regard to case, so protecting "c" says nothing about "C".
  EXPECT_FALSE(f.svc->ReadOnly(f.ctx, "C"));
  EXPECT_FALSE(f.svc->ReadOnly(f.ctx, "a"));

  auto a = f.st->RecentTimeline({}, "a", 10);
  ASSERT_TRUE(a.has_value());
  // Only the clearing is here. Protecting a earlier closed nothing, since the fakes have
  // connections on c alone, and so left no row.
  ASSERT_THAT(*a, SizeIs(1));
  EXPECT_EQ((*a)[0].Title, "Read-only protection cleared");
  EXPECT_EQ((*a)[0].Cat, "config");
  EXPECT_EQ((*a)[0].Name, "readonly-clusters");

  auto c = f.st->RecentTimeline({}, "c", 10);
  ASSERT_TRUE(c.has_value());
  // Forwards and shells are journalled separately, one row for each kind that had something to
  // close.
  ASSERT_THAT(*c, SizeIs(2));
  EXPECT_EQ((*c)[0].Title, "Closed 2 port-forward(s) on marking read-only");
  // The detail begins with the reason, then has one line per closed forward: kind, object, remote
  // port, local end and, where the forward had one, its last field after a dash.
  EXPECT_THAT((*c)[0].Detail, ElementsAre(HasSubstr("A forward is an unsupervised connection"),
                                          "closed: pods ns/web :8080 → 127.0.0.1:18080",
                                          "closed: services ns/api :80 → 127.0.0.1:18081 — gone"));
  EXPECT_EQ((*c)[1].Title, "Closed 1 shell(s) on marking read-only");
  EXPECT_THAT((*c)[1].Detail, ElementsAre(HasSubstr("The next keystroke would have been refused"),
                                          "closed: shell in ns/web-1 [app]"));

  auto prefs = f.svc->getPrefs(f.ctx);
  ASSERT_TRUE(prefs.has_value());
  // The value comes back as the text that was saved.
  EXPECT_EQ(prefs->prefs().at("readonly-clusters"), R"(["b","c"])");

  // Clearing the list journals each context that lost protection.
  ASSERT_TRUE(set("").has_value());
  auto b = f.st->RecentTimeline({}, "b", 10);
  ASSERT_TRUE(b.has_value());
  // This row is b's first. It stayed protected through the second save, which wrote nothing for
  // it, and lost protection only now. An empty value is thus accepted as an empty list.
  EXPECT_THAT(*b, SizeIs(1));
  EXPECT_FALSE(f.svc->ReadOnly(f.ctx, "b"));
}

// JSON null is the empty list both for SetPref, which journals the clearing, and for the guard, which
// then lets writes through: through the API, on a context that does not connect (the guard runs
// before the lookup, so a refusal shows as permission_denied and a pass as not_found).
TEST(Prefs, ANullReadOnlyListClearsProtectionForTheGuardToo) {
  Fixture f;
  connect::CallContext call = Call();
  auto set = [&](std::string value) {
    v1::SetPrefRequest r;
    r.set_key("readonly-clusters");
    r.set_value(std::move(value));
    // Goes through the coroutine method, unlike the test above, so the list is saved and enforced
    // along the path a client's call takes.
    return RunCoro(f.svc->SetPref(call, r));
  };
  // Answers only the code of a write attempted on "prod". As the fixture cannot connect to that
  // context, even a permitted cordon changes nothing and ends in kNotFound.
  auto cordon = [&] {
    v1::CordonRequest r;
    r.set_ctx("prod");
    r.set_node("node-a");
    r.set_cordon(true);
    return CodeOf(RunCoro(f.svc->Cordon(call, r)));
  };
  ASSERT_TRUE(set(R"(["prod"])").has_value());
  EXPECT_EQ(cordon(), connect::Code::kPermissionDenied);

  ASSERT_TRUE(set("null").has_value());
  auto journal = f.st->RecentTimeline({}, "prod", 10);
  ASSERT_TRUE(journal.has_value());
  // Protecting "prod" had no forwards or shells to close and wrote nothing, so the clearing is the
  // single row.
  ASSERT_THAT(*journal, SizeIs(1));
  EXPECT_EQ((*journal)[0].Title, "Read-only protection cleared");
  EXPECT_EQ(cordon(), connect::Code::kNotFound);
  auto prefs = RunCoro(f.svc->GetPrefs(call, {}));
  ASSERT_TRUE(prefs.has_value());
  // Null is kept as written, not normalised to an empty array, so each reader of the list has to
  // understand it.
  EXPECT_EQ(prefs->prefs().at("readonly-clusters"), "null");

  // Protection set again after null is enforced again.
  ASSERT_TRUE(set(R"(["prod"])").has_value());
  EXPECT_EQ(cordon(), connect::Code::kPermissionDenied);
}

// While the store cannot be read, every GetPrefs call is refused (the UI asks on each load); the
// log says why once for the outage, then once that the preferences can be read again, and a later
// outage is told again.
TEST(Prefs, AStoreOutageIsLoggedOnceAndItsEndOnce) {
  // Only GetSetting can be made to fail, and only while down is set; the other calls go on to the
  // inner store as ForwardingStore passes them.
  struct OutageStore final : store::testing::ForwardingStore {
    std::atomic<bool> down{false};
    base::Result<std::string> GetSetting(const store::Context& ctx, std::string_view key) override {
      if (down) return base::Fail("store: get setting: connection refused");
      return inner->GetSetting(ctx, key);
    }
  };
  auto st = std::make_shared<OutageStore>();
  // The service reads through the failing store, while f.st stays a separate memory store that
  // this test does not use.
  Fixture f({}, [&](ServiceOptions& o) { o.store = st; });
  base::testing::CapturedLog log;
  const std::string refused = "rpc: reading preference \"used-clusters\" failed";
  // The log is captured across both rounds, so the expected counts are running totals: 1 after the
  // first outage, 2 after the second.
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    st->down = true;
    // Thirty refusals must add a single log line. The same thirty appear in the message at the end
    // of the outage.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(f.svc->getPrefs(f.ctx).has_value());
    EXPECT_EQ(log.Count(refused), outage);
    st->down = false;
    EXPECT_TRUE(f.svc->getPrefs(f.ctx).has_value());
    // A second successful read must not announce the recovery again. In the second round the
    // message still says 30 and not 60, so the tally of refused calls starts afresh with each
    // outage.
    EXPECT_TRUE(f.svc->getPrefs(f.ctx).has_value());
    EXPECT_EQ(log.Count("rpc: GetPrefs reads the preferences again (30 calls were refused meanwhile)"), outage);
  }
}

// ---- cluster settings

TEST(ClusterSettings, BudgetsStorageAndDefaults) {
  Fixture f;
  // The value 300 lies between two permitted budgets, and 1 and -200 lie below them all: a wrong
  // budget is refused, never rounded to a neighbour.
  for (int budget : {300, 1, -200}) {
    v1::SetClusterSettingsRequest r;
    r.set_ctx("dev");
    r.mutable_settings()->set_atlas_node_budget(budget);
    auto st = f.svc->setClusterSettings(f.ctx, r);
    EXPECT_EQ(CodeOf(st), connect::Code::kInvalidArgument) << budget;
    if (!st) {
      EXPECT_EQ(connect::WireMessage(st.error()), "atlas_node_budget must be one of [200 350 500] (or 0 for the default)");
    }
  }
  // Zero is accepted and reads back as 0, so a caller can still tell "use the default" from a
  // chosen budget.
  for (int budget : {0, 200, 350, 500}) {
    v1::SetClusterSettingsRequest r;
    r.set_ctx("dev");
    r.mutable_settings()->set_atlas_node_budget(budget);
    r.mutable_settings()->add_disabled_check_groups("rbac");
    EXPECT_TRUE(f.svc->setClusterSettings(f.ctx, r).has_value()) << budget;
    EXPECT_EQ(f.svc->clusterSettings(f.ctx, "dev").atlas_node_budget(), budget);
  }
  // Each save replaces the whole setting. Four requests each added "rbac", yet it is stored once,
  // beside the budget of the last one, 500.
  EXPECT_EQ(f.Setting("cluster.dev.settings"), R"({"disabled_check_groups":["rbac"],"atlas_node_budget":500})");
  v1::SetClusterSettingsRequest empty_ctx;
  EXPECT_EQ(CodeOf(f.svc->setClusterSettings(f.ctx, empty_ctx)), connect::Code::kInvalidArgument);

  // Unset, undecodable and wrongly typed values read as defaults.
  for (std::string stored : {"", "not json", R"({"atlas_node_budget":"x"})", R"({"disabled_check_groups":[1]})"}) {
    // Written straight to the store, because setClusterSettings would not produce such values.
    ASSERT_TRUE(f.st->SetSetting({}, "cluster.x.settings", stored).has_value());
    // A message with no field set serialises to zero bytes, so this one check covers all fields
    // and also catches a value that was decoded halfway.
    EXPECT_EQ(f.svc->clusterSettings(f.ctx, "x").ByteSizeLong(), 0u) << stored;
  }
  // Fields at their default are left out of the stored JSON, so empty settings become an empty
  // object.
  EXPECT_EQ(encodeClusterSettings({}), "{}");
}

// ---- checks

TEST(Checks, OnePassPerWindowAndSuppressionsPerRequest) {
  // Two Deployments that both break the same rule, which is where the counts of 2 further down
  // come from.
  Fixture f({Deployment("web", "a"), Deployment("web", "b")});
  v1::GetChecksRequest r;
  r.set_ctx("dev");
  r.set_ns("web");

  // Two callers at the same moment share one pass.
  auto one = std::async(std::launch::async, [&] { return f.svc->getChecks(f.ctx, r); });
  auto two = std::async(std::launch::async, [&] { return f.svc->getChecks(f.ctx, r); });
  auto first = one.get();
  auto second = two.get();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->SerializeAsString(), second->SerializeAsString());
  // Checked right after both answers. The clock has not moved, so even callers that did not
  // overlap would find the first pass still current.
  EXPECT_EQ(f.svc->checksRuns(), 1);
  ASSERT_FALSE(first->findings().empty());
  EXPECT_GT(first->objects_scanned(), 0);

  // Within the window the pass is reused; an accepted finding shows at once.
  f.clock.Advance(std::chrono::seconds(1));
  v1::SuppressCheckRequest sup;
  sup.set_ctx("dev");
  sup.mutable_suppression()->set_rule("runs-as-root");
  // A reason of blanks counts as none. The next one is trimmed before it is saved, since the
  // findings are expected to show "legacy image" without the surrounding blanks.
  sup.mutable_suppression()->set_reason("  ");
  EXPECT_EQ(CodeOf(f.svc->suppressCheck(f.ctx, sup)), connect::Code::kInvalidArgument);
  sup.mutable_suppression()->set_reason("  legacy image  ");
  ASSERT_TRUE(f.svc->suppressCheck(f.ctx, sup).has_value());
  auto again = f.svc->getChecks(f.ctx, r);
  ASSERT_TRUE(again.has_value());
  // The suppression was applied to the cached pass when answering, without scanning again.
  EXPECT_EQ(f.svc->checksRuns(), 1);
  int accepted = 0;
  for (const v1::CheckFinding& fd : again->findings()) {
    // The suppression names a rule and no object, so it must cover every finding of that rule in
    // "dev" and none of any other.
    EXPECT_EQ(fd.accepted(), fd.rule() == "runs-as-root") << fd.rule();
    if (fd.accepted()) {
      EXPECT_EQ(fd.accepted_reason(), "legacy image");
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 2);

  // The catalogue counts each object once per rule, accepted apart from affected.
  v1::GetCheckCatalogRequest cr;
  cr.set_ctx("dev");
  cr.set_ns("web");
  auto cat = f.svc->getCheckCatalog(f.ctx, cr);
  ASSERT_TRUE(cat.has_value());
  // Each known rule is listed, including those with no finding.
  EXPECT_THAT(cat->rules(), SizeIs(checks::Rules().size()));
  for (const v1::CheckRule& rule : cat->rules()) {
    if (rule.id() == "runs-as-root") {
      // Both Deployments were accepted, so they move entirely from affected to accepted: 2 and 0,
      // not 2 and 2.
      EXPECT_EQ(rule.accepted(), 2);
      EXPECT_EQ(rule.affected(), 0);
    }
  }
  // The catalogue was answered from the same pass as the findings, as it asked for the same
  // context and namespace.
  EXPECT_EQ(f.svc->checksRuns(), 1);

  // After the window a new pass runs; a disabled group is a new key at once.
  f.clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(f.svc->getChecks(f.ctx, r).has_value());
  EXPECT_EQ(f.svc->checksRuns(), 2);
  v1::SetClusterSettingsRequest s;
  s.set_ctx("dev");
  s.mutable_settings()->add_disabled_check_groups("pod-security");
  ASSERT_TRUE(f.svc->setClusterSettings(f.ctx, s).has_value());
  auto cat2 = f.svc->getCheckCatalog(f.ctx, cr);
  ASSERT_TRUE(cat2.has_value());
  // The clock has not moved since the second pass, so the third is due to the changed settings
  // alone.
  EXPECT_EQ(f.svc->checksRuns(), 3);
  for (const v1::CheckRule& rule : cat2->rules()) {
    // An equality on every rule, so it also fails when a rule outside the group is marked as
    // disabled.
    EXPECT_EQ(rule.disabled(), rule.group() == "pod-security") << rule.id();
    if (rule.disabled()) {
      EXPECT_FALSE(rule.waiting()) << rule.id();
    }
  }

  // Suppressions list newest first; without a store, nothing and no error.
  auto list = f.svc->suppressions(f.ctx, "dev");
  ASSERT_THAT(list, SizeIs(1));
  // The stamp is the service's clock at the moment of suppressing, one second after the start,
  // although the clock has moved on to second 4 since.
  EXPECT_EQ(list[0].Created, 1'700'000'001);
  Fixture none({}, [](ServiceOptions& o) { o.store = nullptr; });
  EXPECT_THAT(none.svc->suppressions(none.ctx, "dev"), IsEmpty());
  // Reading suppressions without a store answers nothing, but accepting a finding must be refused,
  // as it could not be kept.
  EXPECT_EQ(CodeOf(none.svc->suppressCheck(none.ctx, sup)), connect::Code::kFailedPrecondition);

  // An unknown context is the lookup's error, and nothing is cached for it.
  r.set_ctx("");
  EXPECT_EQ(CodeOf(f.svc->getChecks(f.ctx, r)), connect::Code::kInvalidArgument);
}

// ---- analysis

TEST(Diagnose, RecentChangesOfTheItemAndItsGroup) {
  Fixture f;
  auto c = f.reg->Peek("dev");
  ASSERT_TRUE(c.has_value());
  // Equals the fixture clock's start, which has not been advanced. The ages below therefore count
  // back from the service's own present: 4000 seconds is too old, 60 and less is recent.
  const std::int64_t now = 1'700'000'000;
  (*c)->Timeline().Preload({
      {0, now - 4000, "info", "scale", "Deployment", "web", "api", "too old", {}},
      {0, now - 60, "warn", "crash", "Pod", "web", "api-1", "crashed", {}},
      {0, now - 50, "info", "scale", "Deployment", "web", "api", "scaled", {}},
      {0, now - 40, "info", "image", "Pod", "web", "api-1", "new image", {}},
      {0, now - 30, "info", "image", "Pod", "other", "x", "elsewhere", {}},
  });
  v1::DiagnoseRequest r;
  r.set_ctx("dev");
  v1::TriageItem* item = r.add_items();
  item->set_id("crash/web/api-1");
  item->set_cat("crashloop");
  item->set_kind("Pod");
  item->set_ns("web");
  item->set_name("api-1");
  // Written as kind, namespace and name. It is what brings in the change to the Deployment, which
  // does not concern the pod itself.
  item->set_group("Deployment/web/api");
  auto d = f.svc->diagnose(f.ctx, r);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->headline().empty());
  std::vector<std::string> titles;
  for (const v1::TimelineEntry& e : d->recent_changes()) titles.push_back(e.title());
  // Newest first: 40 seconds ago comes before 50. The crash row is recent and about the same pod,
  // but it is a warning of what went wrong rather than a change, and is left out, as is the row of
  // the other namespace.
  EXPECT_THAT(titles, ElementsAre("new image", "scaled"));

  // Neither item nor items: an empty item, no recent changes.
  v1::DiagnoseRequest none;
  none.set_ctx("dev");
  auto e = f.svc->diagnose(f.ctx, none);
  ASSERT_TRUE(e.has_value());
  EXPECT_THAT(e->recent_changes(), IsEmpty());
}

TEST(Related, RefKindIsCheckedBeforeTheLookup) {
  Fixture f;
  v1::GetRelatedRequest r;
  r.mutable_ref()->set_generic(true);
  // A plain "pods" is refused while the reference is marked generic; the same kind is accepted at
  // the end, once that mark is off and a context is given.
  r.mutable_ref()->set_kind("pods");
  EXPECT_EQ(CodeOf(f.svc->getRelated(r)), connect::Code::kInvalidArgument);
  r.mutable_ref()->set_generic(false);
  EXPECT_EQ(CodeOf(f.svc->getRelated(r)), connect::Code::kInvalidArgument);  // ctx required
  r.mutable_ref()->set_ctx("dev");
  EXPECT_TRUE(f.svc->getRelated(r).has_value());
}

// ---- daemon methods

TEST(Daemon, StatsNumbersAreDoublesAndShutdownExitsWithOne) {
  // With no stats function configured the method still succeeds, with a struct that has no fields.
  Fixture bare;
  auto empty = bare.svc->stats();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->stats().fields_size(), 0);

  // Declared before the fixture, so that it outlives the service whose exit callback refers to it.
  std::promise<int> exited;
  Fixture f({}, [&](ServiceOptions& o) {
    // The integer, the boolean and the nested objects exercise the conversion from JSON to a
    // protobuf Struct at each level.
    o.stats = [] { return boost::json::object{{"uptimeSec", 12}, {"clusters", {{"dev", {{"synced", true}}}}}}; };
    o.exit = [&exited](int status) { exited.set_value(status); };
  });
  auto s = f.svc->stats();
  ASSERT_TRUE(s.has_value());
  // A protobuf Struct has a single number type, a double, so the integer 12 arrives as 12.0.
  EXPECT_DOUBLE_EQ(s->stats().fields().at("uptimeSec").number_value(), 12.0);
  EXPECT_TRUE(s->stats().fields().at("clusters").struct_value().fields().at("dev").struct_value().fields().at("synced").bool_value());

  auto call = Call();
  const auto before = std::chrono::steady_clock::now();
  // RunCoro returns only when its io_context has no work left. An exit delay waiting on that
  // context would hold the answer back and break the limit of 250 ms below.
  auto answered = RunCoro(f.svc->Shutdown(call, {}));
  EXPECT_TRUE(answered.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  auto fut = exited.get_future();
  // A bounded wait, so a missing exit fails the test instead of hanging it.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1);
  // Measured from the same start as the answer: answered in under 250 ms and exited at 300 ms or
  // later, so the reply has time to leave before the process ends.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
}

TEST(AI, WithoutARunnerEveryMethodIsRefusedAfterTheLookup) {
  Fixture f;
  auto call = Call();
  auto status = RunCoro(f.svc->AIStatus(call, {}));
  EXPECT_EQ(CodeOf(status), connect::Code::kFailedPrecondition);
  EXPECT_EQ(connect::WireMessage(status.error()),
            "this daemon was built without an AI runner, so nothing can answer this request");
  v1::ExplainRequest er;
  // The request names no context, and that error wins over the missing runner. Once "dev" is set,
  // the missing runner is what remains.
  EXPECT_EQ(connect::WireMessage(RunCoro(f.svc->Explain(call, er)).error()), "ctx required");
  er.set_ctx("dev");
  EXPECT_EQ(CodeOf(RunCoro(f.svc->Explain(call, er))), connect::Code::kFailedPrecondition);
  v1::ChatListRequest cl;
  EXPECT_EQ(CodeOf(RunCoro(f.svc->ChatList(call, cl))), connect::Code::kFailedPrecondition);
}

// Collects the chunks of a stream; the send numbered `fail_at` (1-based) and later ones fail.
class chunkSink final : public connect::MessageSink {
 public:
  // Zero means that no send fails. With 2, the first chunk is taken and every later one is
  // refused.
  explicit chunkSink(std::size_t fail_at = 0) : fail_at_(fail_at) {}
  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message& m) override {
    // Counted before the failure check, so sends includes refused attempts while chunks holds only
    // what was taken.
    ++sends;
    if (fail_at_ != 0 && sends >= fail_at_) co_return base::Fail(base::Error("client gone"));
    // Casting to a reference throws std::bad_cast for any other message type, so a wrong kind of
    // chunk cannot go unnoticed.
    chunks.push_back(dynamic_cast<const v1::ExplainChunk&>(m));
    co_return base::Ok();
  }
  std::size_t sends = 0;
  std::vector<v1::ExplainChunk> chunks;

 private:
  std::size_t fail_at_;
};

TEST(AI, ChatStreamsEachEventThenOneFinalChunk) {
  base::testing::TempDir dir;
  std::atomic<int> runs{0};
  Fixture f({}, [&](ServiceOptions& o) {
    (void)o.store->SetSetting({}, ai::kConfigKey, R"({"provider":"claude-cli"})");
    // The provider setting is stored just before, so it is already in place when the runner is
    // made over the same store.
    ai::RunnerOptions ro;
    ro.dir = dir.path();
    ro.agent_run = [&runs](const ai::CtxPtr&, const std::string&, const ai::RunOptions&,
                           const ai::EventFn& cb) -> base::Result<ai::StreamAnswer> {
      ++runs;
      // An event's fields are text, tool name and tool arguments; this one reports a tool call and
      // has no text.
      cb(ai::Event{"", "triage_now", "{}"});
      cb(ai::Event{"It is ", "", ""});
      cb(ai::Event{"memory.", "", ""});
      // The returned answer repeats the streamed text in full. The test expects the final chunk to
      // have an empty delta, so that the client does not receive the text twice.
      return ai::StreamAnswer{"It is memory.", ai::StreamMeta{"opus", 0.25, 900, 2, "sess"}};
    };
    o.ai = ai::NewAIRunner(o.store, ro);
  });
  v1::ChatRequest r;
  r.set_ctx("dev");
  r.set_chat_id("c1");
  r.set_message("why?");
  auto call = Call();
  {
    chunkSink sink;
    connect::ServerStream<v1::ExplainChunk> stream(sink);
    auto st = RunCoro(f.svc->Chat(call, r, stream));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Three events and the closing chunk, which alone has done set and bears the model and the
    // cost from the answer's metadata.
    ASSERT_THAT(sink.chunks, SizeIs(4));
    EXPECT_EQ(sink.chunks[0].tool(), "triage_now");
    EXPECT_EQ(sink.chunks[0].tool_args(), "{}");
    EXPECT_EQ(sink.chunks[1].delta(), "It is ");
    EXPECT_EQ(sink.chunks[2].delta(), "memory.");
    EXPECT_TRUE(sink.chunks[3].done());
    EXPECT_TRUE(sink.chunks[3].delta().empty());
    EXPECT_EQ(sink.chunks[3].model(), "opus");
    EXPECT_DOUBLE_EQ(sink.chunks[3].cost_usd(), 0.25);
  }
  {
    // A client gone after the first chunk: the run completes, the call ends with the send error.
    chunkSink sink(2);
    connect::ServerStream<v1::ExplainChunk> stream(sink);
    r.set_chat_id("c2");
    auto st = RunCoro(f.svc->Chat(call, r, stream));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "client gone");
    // One chunk taken and one refused: after a failed send no further one is attempted, though the
    // agent still had events to report.
    EXPECT_EQ(sink.sends, 2u);
    EXPECT_EQ(runs.load(), 2);
  }
  // An empty message is refused before anything runs.
  r.set_message("");
  chunkSink sink;
  connect::ServerStream<v1::ExplainChunk> stream(sink);
  auto st = RunCoro(f.svc->Chat(call, r, stream));
  EXPECT_EQ(CodeOf(st), connect::Code::kInvalidArgument);
  EXPECT_EQ(sink.sends, 0u);
  // Still the two runs from the calls above, so the refused message never reached the agent.
  EXPECT_EQ(runs.load(), 2);
}

// A sink that takes nothing until `ready` holds (polled every 10 ms, for at most a minute), then
// every chunk at once: a client that fell behind.
class slowSink final : public connect::MessageSink {
 public:
  // The predicate is called again on every poll, so it may keep state between calls, as the chat
  // test's does to notice a standstill.
  explicit slowSink(std::function<bool()> ready) : ready_(std::move(ready)) {}
  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message& m) override {
    // Only the first send waits. By then the run is ahead of the reader, and the rest is taken as
    // fast as it comes.
    if (sends++ == 0) {
      // A timer on the coroutine's own executor suspends this send without blocking the thread, so
      // the io_context can go on serving other handlers meanwhile.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      // 6000 polls of 10 ms make the limit of one minute. After that the chunk is taken anyway, so
      // a predicate that never holds cannot hang the test.
      for (int i = 0; i < 6000 && !ready_(); ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
    chunks.push_back(dynamic_cast<const v1::ExplainChunk&>(m));
    co_return base::Ok();
  }
  // Joins the deltas in order of arrival, so a lost, doubled or misplaced piece shows up as a
  // different text.
  std::string Text() const {
    std::string out;
    for (const auto& c : chunks) out += c.delta();
    return out;
  }
  std::size_t sends = 0;
  std::vector<v1::ExplainChunk> chunks;

 private:
  std::function<bool()> ready_;
};

// An explanation through a configured provider: the fake Messages API answers whole (Explain) and
// streamed (ExplainStream), about the item asked for.
TEST(AI, ExplainAndExplainStreamAnswerThroughTheConfiguredProvider) {
  aifake::FakeMessagesAPI fake;
  base::testing::TempDir dir;
  // Kept outside the lambda because the options are moved into the service, and the runner still
  // has to be configured afterwards.
  std::shared_ptr<ai::AIRunner> runner;
  Fixture f({}, [&](ServiceOptions& o) {
    ai::RunnerOptions ro;
    ro.dir = dir.path();
    runner = ai::NewAIRunner(o.store, ro);
    o.ai = runner;
  });
  // Points the runner at the fake's address and uses the fake's own key, so the requests arrive at
  // the fake.
  auto configured = runner->Configure(f.ctx, ai::Config{"anthropic", fake.Get().key, fake.BaseURL(), ""});
  ASSERT_TRUE(configured.has_value()) << configured.error().Message();
  const v1::ExplainRequest r = CrashLoopExplainRequest();
  auto call = Call();

  auto whole = RunCoro(f.svc->Explain(call, r));
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->text(), "Hello, world.");
  EXPECT_EQ(whole->model(), "claude-opus-5");
  auto seen = fake.Requests();
  ASSERT_FALSE(seen.empty());
  // The newest request is the one just made. Its body is JSON, so quotes inside the prompt appear
  // with a backslash in front.
  EXPECT_THAT(seen.back().body, HasSubstr("Pod api-1 in namespace \\\"web\\\" — flagged: Back-off restarting"));

  chunkSink sink;
  connect::ServerStream<v1::ExplainChunk> stream(sink);
  auto st = RunCoro(f.svc->ExplainStream(call, r, stream));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Three pieces that join to the same "Hello, world." as the whole answer, then the closing chunk
  // with the model.
  ASSERT_THAT(sink.chunks, SizeIs(4));
  EXPECT_EQ(sink.chunks[0].delta(), "Hello");
  EXPECT_EQ(sink.chunks[1].delta(), ", ");
  EXPECT_EQ(sink.chunks[2].delta(), "world.");
  EXPECT_TRUE(sink.chunks[3].done());
  EXPECT_EQ(sink.chunks[3].model(), "claude-opus-5");
}

// The object's YAML in the prompt shows no secret written inline in it: a flag's value in the
// next argument, after a blank or an environment assignment, as a release's values show none.
TEST(AI, ExplainSendsTheObjectWithoutTheSecretsWrittenInIt) {
  aifake::FakeMessagesAPI fake;
  base::testing::TempDir dir;
  std::shared_ptr<ai::AIRunner> runner;
  // Four ways to write a secret: as the argument after its flag, as an assignment in a shell
  // command, after a flag and a blank in that command, and as the value of a variable with a
  // telling name. The port and the log level are ordinary values that must survive.
  Fixture f({Obj(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"api-1","namespace":"web"},"spec":{)"
                 R"("containers":[{"name":"app","image":"app:1","args":["--password","S3cr3t-one","-p","5432"],)"
                 R"("command":["sh","-c","PGPASSWORD=S3cr3t-two run --db-pass S3cr3t-three"],)"
                 R"("env":[{"name":"API_TOKEN","value":"S3cr3t-four"},{"name":"LOG_LEVEL","value":"debug"}]}]}})")},
            [&](ServiceOptions& o) {
              ai::RunnerOptions ro;
              ro.dir = dir.path();
              runner = ai::NewAIRunner(o.store, ro);
              o.ai = runner;
            });
  ASSERT_TRUE(runner->Configure(f.ctx, ai::Config{"anthropic", fake.Get().key, fake.BaseURL(), ""}).has_value());
  const v1::ExplainRequest r = CrashLoopExplainRequest();
  auto call = Call();
  auto whole = RunCoro(f.svc->Explain(call, r));
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  auto seen = fake.Requests();
  ASSERT_FALSE(seen.empty());
  const std::string& sent = seen.back().body;
  // Shows that the object did reach the prompt; without this, the absence of the secrets would
  // also hold for a prompt with no object in it.
  EXPECT_THAT(sent, HasSubstr("## Object YAML (secrets redacted)"));
  for (const char* secret : {"S3cr3t-one", "S3cr3t-two", "S3cr3t-three", "S3cr3t-four"}) {
    EXPECT_THAT(sent, Not(HasSubstr(secret))) << secret;
  }
  // Only values are replaced. Flag and variable names stay readable, and so does 5432, although it
  // follows a short flag just as the password follows its own.
  for (const char* kept : {"--password", "5432", "PGPASSWORD=torvane:redacted", "--db-pass torvane:redacted",
                           "API_TOKEN", "debug"}) {
    EXPECT_THAT(sent, HasSubstr(kept)) << kept;
  }
}

// A client that reads slowly gets the whole answer: the run is held back, not dropped from. The
// answers hold more pieces than a count-bounded queue of 4,096 would.
TEST(AI, ASlowReaderGetsTheWholeAnswer) {
  const int pieces = 6000;
  // Each piece is 97 bytes, 5 digits, a blank, 90 letters and a bar, so the answer comes to
  // 582,000 bytes. The number makes every piece unique, which exposes a gap or a swap.
  auto piece = [](int i) { return fmt::format("{:05} {}|", i, std::string(90, 'x')); };
  std::string want;
  for (int i = 0; i < pieces; ++i) want += piece(i);
  base::testing::TempDir dir;
  auto call = Call();

  // Chat over a scripted agent: the client starts reading once the run has stopped getting ahead
  // (it is held back) or has finished.
  std::atomic<int> emitted{0};
  Fixture f({}, [&](ServiceOptions& o) {
    (void)o.store->SetSetting({}, ai::kConfigKey, R"({"provider":"claude-cli"})");
    ai::RunnerOptions ro;
    ro.dir = dir.path();
    ro.agent_run = [&](const ai::CtxPtr&, const std::string&, const ai::RunOptions&,
                       const ai::EventFn& cb) -> base::Result<ai::StreamAnswer> {
      for (int i = 0; i < pieces; ++i) {
        cb(ai::Event{piece(i), "", ""});
        // Raised only after the callback has returned. While the service holds the run back inside
        // the callback the number stands still, which is what the sink watches for.
        ++emitted;
      }
      return ai::StreamAnswer{want, ai::StreamMeta{"opus", 0, 1, 1, "s"}};
    };
    o.ai = ai::NewAIRunner(o.store, ro);
  });
  // No real count is -1, so the first poll is always seen as a change and starts the 300 ms from
  // that moment.
  int last = -1;
  auto last_change = std::chrono::steady_clock::now();
  slowSink chat_sink([&] {
    const int now = emitted.load();
    if (now == pieces) return true;
    if (now != last) {
      last = now;
      last_change = std::chrono::steady_clock::now();
    }
    // No progress for 300 ms is taken as being held back. A run that is never held back ends the
    // wait through the full count instead.
    return std::chrono::steady_clock::now() - last_change > std::chrono::milliseconds(300);
  });
  connect::ServerStream<v1::ExplainChunk> chat_stream(chat_sink);
  v1::ChatRequest cr;
  cr.set_ctx("dev");
  cr.set_chat_id("slow");
  cr.set_message("why?");
  auto st = RunCoro(f.svc->Chat(call, cr, chat_stream));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Compared as a bool and reported by size, as EXPECT_EQ would print both texts of over half a
  // million bytes.
  EXPECT_TRUE(chat_sink.Text() == want) << chat_sink.Text().size() << " bytes of " << want.size();
  ASSERT_FALSE(chat_sink.chunks.empty());
  EXPECT_TRUE(chat_sink.chunks.back().done());

  // ExplainStream over the fake Messages API: the client reads nothing for its first half second.
  aifake::FakeMessagesAPI fake;
  // A copy of the fake's current behaviour, so the new reply takes effect only when it is handed
  // back with Set.
  auto b = fake.Get();
  b.reply.clear();
  for (int i = 0; i < pieces; ++i) b.reply.push_back(piece(i));
  fake.Set(b);
  std::shared_ptr<ai::AIRunner> runner;
  Fixture g({}, [&](ServiceOptions& o) {
    ai::RunnerOptions ro;
    ro.dir = dir.path();
    runner = ai::NewAIRunner(o.store, ro);
    o.ai = runner;
  });
  auto configured = runner->Configure(g.ctx, ai::Config{"anthropic", b.key, fake.BaseURL(), ""});
  ASSERT_TRUE(configured.has_value()) << configured.error().Message();
  const auto started = std::chrono::steady_clock::now();
  // The provider's progress cannot be seen from here, so this reader waits for a fixed time
  // instead of a standstill.
  slowSink explain_sink([&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(500); });
  connect::ServerStream<v1::ExplainChunk> explain_stream(explain_sink);
  v1::ExplainRequest er;
  er.set_ctx("dev");
  auto est = RunCoro(g.svc->ExplainStream(call, er, explain_stream));
  ASSERT_TRUE(est.has_value()) << est.error().Message();
  // The reply was scripted from the same pieces, so the text expected of the chat serves here too.
  EXPECT_TRUE(explain_sink.Text() == want) << explain_sink.Text().size() << " bytes of " << want.size();
  EXPECT_TRUE(explain_sink.chunks.back().done());
}

// A client that reads nothing at all: the run is held back for the hold time, then stopped, and the
// call fails saying so.
TEST(AI, AReaderThatTakesNothingStopsTheRunAfterTheHoldTime) {
  base::testing::TempDir dir;
  // Releases the sink. Until the agent has returned the reader takes nothing, so the run can only
  // end by being stopped or by running out of events.
  std::atomic<bool> returned{false};
  std::atomic<bool> cancelled{false};
  Fixture f({}, [&](ServiceOptions& o) {
    (void)o.store->SetSetting({}, ai::kConfigKey, R"({"provider":"claude-cli"})");
    // Kept short for the test, and repeated in the expected error text as 300ms; change both
    // together.
    o.answer_hold = std::chrono::milliseconds(300);
    ai::RunnerOptions ro;
    ro.dir = dir.path();
    ro.agent_run = [&](const ai::CtxPtr& ctx, const std::string&, const ai::RunOptions&,
                       const ai::EventFn& cb) -> base::Result<ai::StreamAnswer> {
      // At most 600,000 bytes, which has to be more than the service takes in before holding back.
      // If all of it fitted, the context would not be cancelled and the test would fail.
      for (int i = 0; i < 6000 && !ctx->Done(); ++i) cb(ai::Event{std::string(100, 'y'), "", ""});
      // Stored before returned, which lets the sink go on and the call finish, so the value is
      // settled when the test reads it.
      cancelled = ctx->Done();
      returned = true;
      // The agent itself reports success, so the failure expected below has to come from the
      // service's own limit and not from the run's result.
      return ai::StreamAnswer{"y", ai::StreamMeta{}};
    };
    o.ai = ai::NewAIRunner(o.store, ro);
  });
  slowSink sink([&] { return returned.load(); });
  connect::ServerStream<v1::ExplainChunk> stream(sink);
  v1::ChatRequest r;
  r.set_ctx("dev");
  r.set_chat_id("stuck");
  r.set_message("why?");
  auto call = Call();
  auto st = RunCoro(f.svc->Chat(call, r, stream));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st), connect::Code::kResourceExhausted);
  EXPECT_EQ(connect::WireMessage(st.error()), "the client read nothing of the answer for 300ms, so the run was stopped");
  EXPECT_TRUE(cancelled.load());
}

TEST(Conversions, ChatMessagesAndTriageItems) {
  // Tools and metadata are stored as JSON text and decoded independently. First the metadata is
  // unreadable and the tools are good, then the other way round; the bad half is left empty and
  // the good half still comes through.
  store::ChatMessage m{3, "assistant", "hello", R"([{"name":"pod_logs","args":"{}"}])", "not json", 42};
  v1::ChatMessage p = chatMessageToProto(m);
  EXPECT_EQ(p.role(), "assistant");
  EXPECT_EQ(p.text(), "hello");
  EXPECT_EQ(p.at(), 42);
  ASSERT_EQ(p.tools_size(), 1);
  EXPECT_EQ(p.tools(0).name(), "pod_logs");
  EXPECT_TRUE(p.model().empty());
  m.Meta = R"({"model":"m1","tookMs":7,"costUsd":0.5,"error":""})";
  m.Tools = "garbage";
  p = chatMessageToProto(m);
  EXPECT_EQ(p.model(), "m1");
  EXPECT_EQ(p.took_ms(), 7);
  EXPECT_EQ(p.tools_size(), 0);

  v1::TriageItem t;
  t.set_id("i");
  t.set_detail("d");
  t.set_count(4);
  t.set_container("c");
  // Only part of the item is taken over: id and container arrive, while the detail and the count
  // of 4 sent by the client are dropped.
  engine::TriageItem e = triageFromProto(&t);
  EXPECT_EQ(e.ID, "i");
  EXPECT_EQ(e.Container, "c");
  EXPECT_TRUE(e.Detail.empty());
  EXPECT_EQ(e.Count, 0);
  // A null pointer is allowed and gives a default item, which is how a request without an item can
  // be handled.
  EXPECT_EQ(triageFromProto(nullptr), engine::TriageItem{});
}

}  // namespace
}  // namespace torvane::rpc
