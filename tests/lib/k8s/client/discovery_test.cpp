#include "lib/k8s/client/discovery.h"

#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/pool.h"
#include "tests/lib/k8s/client/test_util.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::k8s {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

class DiscoveryTest : public testing::FakeClusterTest {};

const APIResource* Find(const PreferredResources& p, const std::string& gv, const std::string& name) {
  for (const auto& l : p.lists) {
    if (l.group_version != gv) continue;
    for (const auto& r : l.resources) {
      if (r.name == name) return &r;
    }
  }
  return nullptr;
}

TEST_F(DiscoveryTest, PreferredResourcesWithVerbsScopeAndSubresources) {
  Discovery disc(NewTestClient());
  auto v = disc.ServerVersion({});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->git_version, "v1.30.2");
  EXPECT_EQ(v->minor, "30");
  auto pref = disc.ServerPreferredResources({});
  ASSERT_TRUE(pref.has_value()) << pref.error().Message();
  EXPECT_FALSE(pref->Error().has_value());
  EXPECT_EQ(pref->lists.front().group_version, "v1");
  struct Case {
    std::string gv, name, kind;
    bool namespaced, watch;
  };
  const std::vector<Case> cases = {
      {"v1", "pods", "Pod", true, true},
      {"v1", "nodes", "Node", false, true},
      {"v1", "pods/log", "Pod", true, false},
      {"apps/v1", "deployments", "Deployment", true, true},
      {"apps/v1", "deployments/scale", "Scale", true, false},
      {"autoscaling/v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true, true},
      {"metrics.k8s.io/v1beta1", "pods", "PodMetrics", true, false},
  };
  for (const auto& tc : cases) {
    const APIResource* r = Find(*pref, tc.gv, tc.name);
    ASSERT_NE(r, nullptr) << tc.gv << " " << tc.name;
    EXPECT_EQ(r->kind, tc.kind);
    EXPECT_EQ(r->namespaced, tc.namespaced);
    EXPECT_EQ(r->HasVerb("watch"), tc.watch) << tc.name;
    EXPECT_EQ(r->group + "/" + r->version, tc.gv.find('/') == std::string::npos ? "/" + tc.gv : tc.gv);
  }
  EXPECT_THAT(Find(*pref, "v1", "pods")->short_names, Contains("po"));
}

TEST_F(DiscoveryTest, FailingGroupVersionIsNamedAndTheRestReturned) {
  server_->FailGroupVersion("metrics.k8s.io/v1beta1");
  server_->FailGroupVersion("policy/v1");
  Discovery disc(NewTestClient());
  auto pref = disc.ServerPreferredResources({});
  ASSERT_TRUE(pref.has_value());
  EXPECT_NE(Find(*pref, "apps/v1", "deployments"), nullptr);
  EXPECT_EQ(Find(*pref, "metrics.k8s.io/v1beta1", "pods"), nullptr);
  ASSERT_EQ(pref->failed.size(), 2u);
  EXPECT_EQ(pref->failed.at("metrics.k8s.io/v1beta1").Code(), 503);
  auto err = pref->Error();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(kGroupDiscoveryTag));
  EXPECT_EQ(err->Message(),
            "unable to retrieve the complete list of server APIs: metrics.k8s.io/v1beta1: the server is currently "
            "unable to handle the request, policy/v1: the server is currently unable to handle the request");

  // A failure of the group list itself fails the whole call.
  server_->AddFault({"/apis", "GET", fakeapi::FaultAction::kStatus, 500, "apiserver down", -1});
  auto down = disc.ServerPreferredResources({});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message(), "apiserver down");
}

// The groups' lists are read by the threads that could be started (pthread_create refused, as
// under a pids limit), or by the caller when none could.
TEST_F(DiscoveryTest, ReadsEveryGroupWithTheThreadsItCouldStart) {
  Discovery disc(NewTestClient());
  auto whole = disc.ServerPreferredResources({});  // the client's threads start before the refusals
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  ASSERT_GT(whole->lists.size(), 2u);
  struct Case {
    std::string name;
    ThreadRefusal plan;
  };
  const std::vector<Case> cases = {
      {"the later threads refused", {.pass = 1, .refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}},
      {"every thread refused", {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PreferredResources> pref = base::Fail("not read");
    {
      ScopedThreadRefusal refuse(c.plan);
      pref = disc.ServerPreferredResources({});
    }
    ASSERT_TRUE(pref.has_value()) << pref.error().Message();
    EXPECT_FALSE(pref->Error().has_value());
    EXPECT_EQ(pref->lists.size(), whole->lists.size());
    EXPECT_NE(Find(*pref, "apps/v1", "deployments"), nullptr);
  }
}

// The client's shared loops start their threads on first use; those that cannot be started then
// (pthread_create refused, as under a pids limit) are left out, and the others serve the requests.
// In a process of its own (a death test's child, which runs the case alone), where the first use
// meets the refusals.
TEST_F(DiscoveryTest, TheClientsLoopsServeWithTheThreadsThatStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Discovery disc(NewTestClient());
        base::Result<VersionInfo> v = base::Fail("not asked");
        {
          ScopedThreadRefusal refuse({.every = 2, .counted = ThreadRefusal::kThisThread});
          v = disc.ServerVersion({});
        }
        const bool refused = threadfail::RefusedThreadStarts() > 0;
        std::exit(refused && v.has_value() && disc.ServerVersion({}).has_value() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The client's threads that could not be started at their first use start once threads can be had
// again: a request made while no thread of the network loop could be started waits for one, though
// no later request asks for the loop; a name lookup whose thread could not be started fails with the
// refusal, and the next lookup starts it. In a process of its own (a death test's child), where the
// first use meets the refusals; the timer thread runs, as in the daemon, whose main thread sees to it.
TEST_F(DiscoveryTest, TheClientsThreadsRefusedAtTheirFirstUseStartOnceThreadsCanBeHad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::string host;    // how the kubeconfig names the server
    ThreadRefusal plan;  // while the first request is made
    int refusals;        // threads can be had again once so many starts were refused
    bool first_answers;  // else it fails with the refusal
  };
  const std::vector<Case> cases = {
      {"the network loop's threads", "127.0.0.1", {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread},
       2, true},
      // The network loop runs: the next start is the lookups' thread.
      {"the name lookups' thread", "localhost", {.refuse = 1}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          base::LoopOptions warm;
          warm.step = []() -> std::optional<std::chrono::nanoseconds> { return std::nullopt; };
          base::StartLoop(std::move(warm)).Wait();
          if (c.host != "127.0.0.1" && !Discovery(NewTestClient()).ServerVersion({})) std::exit(2);
          auto text = server_->Kubeconfig();
          const std::string at = "https://127.0.0.1:";
          text->replace(text->find(at), at.size(), "https://" + c.host + ":");
          auto rest = BuildRestConfig(*ParseKubeconfig(*text), "");
          rest->timeout = std::chrono::seconds(10);
          Discovery disc(*NewClient(*rest));
          std::thread allow([&c] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (threadfail::RefusedThreadStarts() < c.refusals && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            threadfail::AllowThreadStarts();
          });
          threadfail::RefuseThreadStarts(c.plan);
          auto first = disc.ServerVersion({});
          allow.join();
          const bool as_planned = c.first_answers ? first.has_value()
                                                  : !first && first.error().Message().find("cannot start a thread: ") !=
                                                                  std::string::npos;
          std::exit(as_planned && disc.ServerVersion({}).has_value() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(DiscoveryTest, CustomResourceDefinitionsAppearInDiscovery) {
  ASSERT_TRUE(server_->LoadYaml(R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, kind: Widget}
  versions: [{name: v1, served: true, storage: true}]
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: default}
spec: {size: 3}
)").has_value());
  auto client = NewTestClient();
  auto pref = Discovery(client).ServerPreferredResources({});
  ASSERT_TRUE(pref.has_value());
  const APIResource* w = Find(*pref, "example.com/v1", "widgets");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->kind, "Widget");
  auto list = client->Resource({"example.com", "v1", "widgets"}).List({}, {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0]->Root()["spec"]["size"].Int(), 3);
}

// A group version goes into the request path: one named by a user's manifest ("%2e%2e%2fapi..."
// once fetched the Secrets of a namespace with the user's credentials) is refused before sending.
TEST_F(DiscoveryTest, GroupVersionsNotOfKubernetesShapeAreNeverRequested) {
  ASSERT_TRUE(server_->LoadYaml("apiVersion: v1\nkind: Secret\nmetadata: {name: s, namespace: ns-00}\n").has_value());
  Discovery disc(NewTestClient());
  server_->ClearRequests();
  for (const std::string gv : {"%2e%2e%2fapi%2fv1%2fnamespaces%2fns-00%2fsecrets", "..", "v1/..", "../v1",
                               "apps/v1/../../api/v1/namespaces/ns-00/secrets", "v1%2F..", "apps/%2E%2E", "V1",
                               "Apps/v1", "v1?x=1", "v1#", "apps/v1\r\nX-Evil: 1", "", "/", "apps/", "/v1"}) {
    auto got = disc.ServerResourcesForGroupVersion({}, gv);
    ASSERT_FALSE(got.has_value()) << gv;
    EXPECT_EQ(got.error().Code(), 400) << gv;
    EXPECT_TRUE(IsInvalidRequest(got.error())) << gv << ": " << got.error().Message();
  }
  for (const auto& r : server_->Requests()) ADD_FAILURE() << "sent: " << r.method << " " << r.path << "?" << r.query;
  for (const std::string gv : {"v1", "apps/v1", "metrics.k8s.io/v1beta1"}) {
    EXPECT_TRUE(disc.ServerResourcesForGroupVersion({}, gv).has_value()) << gv;
  }
}

}  // namespace
}  // namespace torvane::k8s
