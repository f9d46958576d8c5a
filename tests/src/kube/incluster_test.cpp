// In-cluster mode switches on for good, so it has a test binary of its own.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/kube/apierr/apierr.h"
#include "src/kube/registry.h"

namespace torvane::kube {
namespace {

TEST(InCluster, ListsOnlyTheInClusterContext) {
  ::setenv("KUBECONFIG", "/nonexistent/kubeconfig", 1);
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  // The context named "in-cluster" always means the service account, never the kubeconfig.
  auto c = NewCluster("in-cluster", kScopeAll, nullptr, base::StopSignal::New());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(apierr::HTTPStatus(c.error()), 500);
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("in-cluster config: unable to load in-cluster configuration"));

  EXPECT_FALSE(InCluster());
  SetInClusterMode();
  EXPECT_TRUE(InCluster());
  Registry r(nullptr);
  auto list = r.ListContexts();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Current, "in-cluster");
  ASSERT_EQ(list->Contexts.size(), 1u);
  EXPECT_EQ(list->Contexts[0], (ContextInfo{"in-cluster", "in-cluster", "in-cluster", "", ""}));
}

}  // namespace
}  // namespace torvane::kube
