#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace torvane::base {
namespace {

TEST(ErrorTest, CodeAndTagSurviveWrapping) {
  Error inner = Error(404, "pods \"x\" not found").WithTag("k8s.status").WithReason("NotFound");
  Error outer = Wrap("store", Wrap("get setting", inner));
  EXPECT_EQ(outer.Message(), "store: get setting: pods \"x\" not found");
  EXPECT_EQ(outer.Code(), 404);
  EXPECT_EQ(outer.OwnCode(), 0);
  ASSERT_NE(outer.Find("k8s.status"), nullptr);
  EXPECT_EQ(outer.Find("k8s.status")->Reason(), "NotFound");
  EXPECT_FALSE(outer.Is("sql.no_rows"));
  EXPECT_EQ(fmt::format("{}", outer), outer.Message());
}

}  // namespace
}  // namespace torvane::base
