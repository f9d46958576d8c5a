// In in-cluster mode (a process-wide switch, hence a binary of its own) GetYaml refuses to reveal
// Secret values before it even looks at the context.
#include <gtest/gtest.h>

#include "lib/connect/code.h"
#include "src/rpc/object_methods.h"

namespace torvane::rpc {
namespace {

TEST(GetYaml, RevealIsRefusedInCluster) {
  kube::SetInClusterMode();
  ObjectMethods methods(std::make_shared<kube::Registry>(nullptr), store::NewMemory());
  v1::GetYamlRequest req;
  req.set_reveal(true);
  auto got = methods.GetYaml(base::Context::Background(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(connect::CodeOf(got.error()), connect::Code::kPermissionDenied);
  EXPECT_EQ(connect::WireMessage(got.error()),
            "revealing Secret values is disabled for the in-cluster deployment — this daemon is shared and its "
            "ClusterRole reads every namespace. Use kubectl with your own credentials, which are audited and scoped "
            "to you");
  // Without reveal the request goes on to the context check.
  req.set_reveal(false);
  EXPECT_EQ(connect::WireMessage(methods.GetYaml(base::Context::Background(), req).error()), "ctx required");
}

}  // namespace
}  // namespace torvane::rpc
