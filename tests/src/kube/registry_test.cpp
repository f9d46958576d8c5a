// The registry: one build per context, waiters sharing its result, Forget during a build, the
// process-wide stop, the watch scope, and the kubeconfig's contexts.
#include <future>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/kube/apierr/apierr.h"
#include "src/kube/registry.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

using ::testing::ElementsAre;
using testing::WaitFor;

// A builder that counts its builds, hands out fixture clusters, remembers each cluster's stop
// signal and, while `gate` is set, blocks until it is released.
class FakeBuilder {
 public:
  clusterBuilder Fn() {
    return [this](const std::string& name, std::string_view scope, std::shared_ptr<Dirtier>,
                  std::shared_ptr<base::StopSignal> stop) -> base::Result<ClusterPtr> {
      {
        std::unique_lock lock(mu_);
        ++builds_;
        stops_.push_back(stop);
        scopes_.emplace_back(scope);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !gated_; });
      }
      if (name == "broken") return base::Fail(APIErr(404, "context {} not found in kubeconfig", "\"broken\""));
      return NewFixtureCluster(name, {});
    };
  }
  void Gate() {
    std::lock_guard lock(mu_);
    gated_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    gated_ = false;
    cv_.notify_all();
  }
  bool WaitBuilds(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return builds_ >= n; });
  }
  int Builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }
  std::shared_ptr<base::StopSignal> Stop(int i) {
    std::lock_guard lock(mu_);
    return stops_.at(static_cast<std::size_t>(i));
  }
  std::string Scope(int i) {
    std::lock_guard lock(mu_);
    return scopes_.at(static_cast<std::size_t>(i));
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int builds_ = 0;
  bool gated_ = false;
  std::vector<std::shared_ptr<base::StopSignal>> stops_;
  std::vector<std::string> scopes_;
};

TEST(Registry, ConcurrentGetsShareOneBuild) {
  FakeBuilder b;
  Registry r(nullptr);
  r.SetBuilder(b.Fn());
  std::vector<std::string> started;
  r.OnStart = [&](const ClusterPtr& c) { started.push_back(c->Name); };
  b.Gate();
  auto first = std::async(std::launch::async, [&] { return r.Get("prod"); });
  ASSERT_TRUE(b.WaitBuilds(1));
  auto second = std::async(std::launch::async, [&] { return r.Get("prod"); });
  ASSERT_TRUE(WaitFor([&] { return r.Waiters("prod") == 1; }));
  EXPECT_FALSE(r.Peek("prod").has_value());  // still building
  EXPECT_TRUE(r.Running().empty());
  b.Release();
  auto a = first.get();
  auto c = second.get();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(b.Builds(), 1);
  EXPECT_THAT(started, ElementsAre("prod"));
  EXPECT_EQ(r.Peek("prod").value(), *a);
  EXPECT_EQ(r.Get("prod").value(), *a);
  EXPECT_EQ(r.Running().size(), 1u);
  EXPECT_EQ(b.Builds(), 1);
}

TEST(Registry, AFailedBuildLeavesNothingBehind) {
  FakeBuilder b;
  Registry r(nullptr);
  r.SetBuilder(b.Fn());
  for (int i = 1; i <= 2; ++i) {
    auto c = r.Get("broken");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(apierr::HTTPStatus(c.error()), 404);
    EXPECT_EQ(b.Builds(), i);  // tried again
    EXPECT_TRUE(b.Stop(i - 1)->Closed());
    EXPECT_FALSE(r.Peek("broken").has_value());
    EXPECT_FALSE(r.Forget("broken"));
  }
  EXPECT_FALSE(r.EnsureCluster("broken").has_value());
}

TEST(Registry, AStartThatThrowsFailsThatBuildAndTheNextGetTriesAgain) {
  FakeBuilder b;
  Registry r(nullptr);
  r.SetBuilder(b.Fn());
  std::atomic<int> starts{0};
  r.SetStarter([&](const ClusterPtr&) {
    if (starts.fetch_add(1) == 0) throw std::runtime_error("cannot create a thread");
  });
  testing::CapturedLog log;
  // One caller waits for the build whose start throws: both get the build's error.
  b.Gate();
  auto first = std::async(std::launch::async, [&] { return r.Get("prod"); });
  ASSERT_TRUE(b.WaitBuilds(1));
  auto second = std::async(std::launch::async, [&] { return r.Get("prod"); });
  ASSERT_TRUE(WaitFor([&] { return r.Waiters("prod") == 1; }));
  b.Release();
  for (auto* f : {&first, &second}) {
    auto c = f->get();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(apierr::HTTPStatus(c.error()), 500);
    EXPECT_EQ(c.error().Message(), "starting cluster \"prod\": cannot create a thread");
  }
  EXPECT_TRUE(b.Stop(0)->Closed());
  EXPECT_FALSE(r.Peek("prod").has_value());
  EXPECT_EQ(log.Count("panic in cluster start (recovered): cannot create a thread"), 1);
  // Nothing was left behind: the next Get builds and starts again.
  auto again = r.Get("prod");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(b.Builds(), 2);
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(r.Peek("prod").value(), *again);
}

TEST(Registry, ForgetDuringABuildAnswers409ToEveryCaller) {
  FakeBuilder b;
  Registry r(nullptr);
  r.SetBuilder(b.Fn());
  b.Gate();
  auto builder = std::async(std::launch::async, [&] { return r.Get("prod"); });
  ASSERT_TRUE(b.WaitBuilds(1));
  EXPECT_TRUE(r.Forget("prod"));
  // A caller after the Forget waits for the forgotten build and shares its answer.
  auto waiter = std::async(std::launch::async, [&] { return r.Get("prod"); });
  ASSERT_TRUE(WaitFor([&] { return r.Waiters("prod") == 1; }));
  b.Release();
  for (auto* f : {&builder, &waiter}) {
    auto res = f->get();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(apierr::HTTPStatus(res.error()), 409);
    EXPECT_EQ(res.error().Message(), "context \"prod\" was disconnected while it was still connecting");
  }
  EXPECT_TRUE(b.Stop(0)->Closed());  // the built cluster was stopped
  EXPECT_FALSE(r.Peek("prod").has_value());
  EXPECT_FALSE(r.Forget("prod"));
  // The next Get builds afresh.
  auto again = r.Get("prod");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(b.Builds(), 2);
}

TEST(Registry, ForgetStopsAConnectedClusterOnce) {
  FakeBuilder b;
  Registry r(nullptr);
  r.SetBuilder(b.Fn());
  ASSERT_TRUE(r.Get("prod").has_value());
  EXPECT_FALSE(b.Stop(0)->Closed());
  EXPECT_TRUE(r.Forget("prod"));
  EXPECT_TRUE(b.Stop(0)->Closed());
  EXPECT_FALSE(r.Forget("prod"));
  EXPECT_FALSE(r.Forget("never"));
}

TEST(Registry, TheProcessStopClosesEveryClusterAndEveryBuild) {
  FakeBuilder b;
  auto process = base::StopSignal::New();
  Registry r(process);
  r.SetBuilder(b.Fn());
  ASSERT_TRUE(r.Get("a").has_value());
  b.Gate();
  auto building = std::async(std::launch::async, [&] { return r.Get("b"); });
  ASSERT_TRUE(b.WaitBuilds(2));
  process->Close();
  EXPECT_TRUE(b.Stop(0)->Closed());
  EXPECT_TRUE(b.Stop(1)->Closed());
  b.Release();
  EXPECT_TRUE(building.get().has_value());
}

TEST(Registry, TheWatchScopeTakesOnlyValidValues) {
  FakeBuilder b;
  Registry r(nullptr);
  r.SetBuilder(b.Fn());
  for (std::string_view bad : {"LAZY", "", "All", "some"}) {
    r.SetWatchScope(bad);
    EXPECT_EQ(r.WatchScope(), "all") << bad;
  }
  r.SetWatchScope("lazy");
  EXPECT_EQ(r.WatchScope(), "lazy");
  ASSERT_TRUE(r.Get("x").has_value());
  EXPECT_EQ(b.Scope(0), "lazy");
}

TEST(Registry, InjectRegistersWithoutStarting) {
  Registry r(nullptr);
  auto c = NewFixtureCluster("fixture", {});
  r.Inject("fixture", c);
  EXPECT_EQ(r.Get("fixture").value(), c);
  EXPECT_TRUE(r.Forget("fixture"));
  EXPECT_FALSE(c->stop()->Closed());  // the injected cluster keeps its own signal
}

class RegistryKubeconfigTest : public testing::FakeClusterTest {};

TEST_F(RegistryKubeconfigTest, BuildsFromTheKubeconfigAndListsItsContexts) {
  Registry r(base::StopSignal::New());
  auto missing = r.Get("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(apierr::HTTPStatus(missing.error()), 404);
  EXPECT_EQ(missing.error().Message(), "context \"nope\" not found in kubeconfig");

  auto c = r.Get("fake");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  clusters_.push_back(*c);  // stopped and waited for by the fixture
  EXPECT_TRUE(WaitFor([&] { return (*c)->synced(); }));

  // A second context whose cluster entry is missing, and one with a namespace.
  base::testing::WriteFile(dir_.File("extra"), R"(apiVersion: v1
kind: Config
contexts:
- name: dangling
  context: {cluster: nowhere, user: someone, namespace: team}
- name: alpha
  context: {cluster: fake, user: admin}
)");
  std::string both = kubeconfig_ + ":" + dir_.File("extra");
  ::setenv("KUBECONFIG", both.c_str(), 1);
  auto list = r.ListContexts();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->Current, "fake");
  ASSERT_EQ(list->Contexts.size(), 3u);
  EXPECT_EQ(list->Contexts[0], (ContextInfo{"alpha", "fake", server_->Url(), "", "admin"}));
  EXPECT_EQ(list->Contexts[1], (ContextInfo{"dangling", "nowhere", "", "team", "someone"}));
  EXPECT_EQ(list->Contexts[2].Name, "fake");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(list->Contexts[1])),
            R"({"name":"dangling","cluster":"nowhere","namespace":"team","user":"someone"})");

  base::testing::WriteFile(dir_.File("broken"), "contexts: [[[");
  ::setenv("KUBECONFIG", dir_.File("broken").c_str(), 1);
  auto bad = r.ListContexts();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(apierr::HTTPStatus(bad.error()), 500);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("loading kubeconfig: "));
}

TEST_F(RegistryKubeconfigTest, AnUnknownScopeFallsBackToAll) {
  testing::CapturedLog log;
  auto c = NewCluster("fake", "LAZY", nullptr, base::StopSignal::New());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->WatchScope(), "all");
  EXPECT_EQ(log.Count("[fake] unknown watch scope \"LAZY\" — falling back to \"all\""), 1);
}

}  // namespace
}  // namespace torvane::kube
