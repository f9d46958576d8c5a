#include "src/engine/memview/memview.h"

#include <gtest/gtest.h>

namespace torvane::engine {
namespace {

TEST(MemViewTest, AddsYAMLDocumentsJSONValuesAndListsByKind) {
  MemView v;
  ASSERT_TRUE(v.AddText("# a comment\nkind: Pod\nmetadata: {name: a, namespace: x}\n---\n---\n"
                        "kind: List\nitems:\n- {kind: Service, metadata: {name: s}}\n"
                        "- {kind: ClusterRole, metadata: {name: r}}\n")
                  .has_value());
  ASSERT_TRUE(v.AddText(R"({"kind":"Pod","metadata":{"name":"b"}} {"kind":"Node","metadata":{"name":"n"}})")
                  .has_value());
  ASSERT_EQ(v.Pods().size(), 2u);
  EXPECT_EQ(v.Pods()[0].Name(), "a");
  EXPECT_EQ(v.Pods()[1].Name(), "b");
  EXPECT_EQ(v.Services().size(), 1u);
  EXPECT_EQ(v.ClusterRoles().size(), 1u);
  EXPECT_EQ(v.Nodes().size(), 1u);
  EXPECT_TRUE(v.Deployments().empty());
}

TEST(MemViewTest, RefusesKindsOutsideTheViewAndBadText) {
  MemView v;
  auto st = v.AddText("kind: Certificate\nmetadata: {name: c}\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(memview: kind "Certificate" is not one of the view's kinds)");
  EXPECT_FALSE(v.AddText("kind: [\n").has_value());
}

TEST(MemViewTest, KindReadableUnlessListed) {
  MemView v;
  v.unreadable = {"pdbs"};
  const KindReader& reader = v;
  EXPECT_FALSE(reader.KindReadable("pdbs"));
  EXPECT_TRUE(reader.KindReadable("pods"));
}

}  // namespace
}  // namespace torvane::engine
