#include "lib/k8s/client/jsonpath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvane::k8s {
namespace {

constexpr std::string_view kList = R"({"kind":"List","items":[
 {"metadata":{"name":"a","labels":{"app":"web","tier":"fe","app.kubernetes.io/name":"shop"}},
  "spec":{"replicas":3,"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80},{"containerPort":443}]},
                                     {"name":"side","image":"side:2"}]},
  "status":{"conditions":[{"type":"Ready","status":"True"},{"type":"Synced","status":"False"}],"ratio":2.50}},
 {"metadata":{"name":"b","labels":{"app":"db"}},
  "spec":{"replicas":1,"containers":[{"name":"db","image":"pg:15"}]},
  "status":{"conditions":[{"type":"Ready","status":"False"}]}}]})";

TEST(JsonPathTest, ExecutesTemplatesLikeKubectl) {
  auto obj = Object::Parse(kList);
  ASSERT_TRUE(obj.has_value());
  struct Case {
    std::string tmpl, want;
  };
  const std::vector<Case> cases = {
      {"{.items[*].metadata.name}", "a b"},
      {"{.items[0].spec.containers[*].image}", "app:1 side:2"},
      {"{range .items[*]}{.metadata.name}{\"\\t\"}{.spec.replicas}{\"\\n\"}{end}", "a\t3\nb\t1\n"},
      {"{.items[?(@.spec.replicas>2)].metadata.name}", "a"},
      {"{.items[?(@.spec.replicas<=1)].metadata.name}", "b"},
      {"{.items[*].status.conditions[?(@.type==\"Ready\")].status}", "True False"},
      {"{.items[*].status.conditions[?(@.type!='Ready')].type}", "Synced"},
      {"{.items[?(@.metadata.labels.tier)].metadata.name}", "a"},
      {"{..image}", "app:1 side:2 pg:15"},
      {"{..ports[0].containerPort}", "80"},
      {"{.items[-1:].metadata.name}", "b"},
      {"{.items[0].spec.containers[1,0].name}", "side app"},
      {"{.items[0].spec.containers[0:1].name}", "app"},
      {"{.items[0].spec.containers[::2].name}", "app"},
      {"{.items[0].metadata.labels.app\\.kubernetes\\.io/name}", "shop"},
      {"{.items[0].metadata.labels['app.kubernetes.io/name']}", "shop"},
      {"{.items[0].metadata.labels}", R"({"app":"web","app.kubernetes.io/name":"shop","tier":"fe"})"},
      {"{.items[0].status.ratio}", "2.50"},
      {"{.items[0].spec.containers[0].ports[*].containerPort}", "80 443"},
      {"{$.kind}", "List"},
      {"kind={.kind}, n={.items[1].spec.replicas}", "kind=List, n=1"},
      {"{.items[0].metadata.*}", R"(a {"app":"web","app.kubernetes.io/name":"shop","tier":"fe"})"},
  };
  for (const auto& tc : cases) {
    auto jp = JsonPath::Parse(tc.tmpl);
    ASSERT_TRUE(jp.has_value()) << tc.tmpl << ": " << jp.error().Message();
    auto out = jp->Execute((*obj)->Root());
    ASSERT_TRUE(out.has_value()) << tc.tmpl << ": " << out.error().Message();
    EXPECT_EQ(*out, tc.want) << tc.tmpl;
  }
}

TEST(JsonPathTest, MissingKeysAndBadTemplates) {
  auto obj = Object::Parse(kList);
  struct Case {
    std::string tmpl;
    bool allow_missing;
    std::string want;  // output, or "error: <text>"
  };
  const std::vector<Case> cases = {
      {"{.items[0].nope}", false, "error: nope is not found"},
      {"{.items[0].nope}", true, ""},
      {"{.items[5].metadata.name}", false, "error: array index out of bounds: index 5, length 2"},
      {"{.items[5].metadata.name}", true, ""},
      {"{.items[*].metadata.labels.tier}", true, "fe"},
      {"{.items[0]", false, "error: unclosed action"},
      {"{range .items[*]}{.x}", false, "error: unclosed range"},
      {"{end}", false, "error: not in range, nothing to end"},
      {"{.items[x]}", false, "error: invalid array index x"},
      {"{.items[?(@.a==1]}", false, "error: unclosed filter"},
      {"{.items['a',}", false, "error: unterminated array"},
      {"{.items['a', b]}", false, "error: invalid array index 'a', b"},
      {"{.items[1:5:9223372036854775807].metadata.name}", false, "b"},
      // Each ".." multiplies the values found; the evaluation stops instead of running for hours.
      {"{" + std::string(80, '.') + "name}", true, "error: evaluation stopped: more than 4194304 values"},
      {"{range ..}{range $..}{range $..}{range $..}{range $..}{'x'}{end}{end}{end}{end}{end}", false,
       "error: evaluation stopped"},
  };
  for (const auto& tc : cases) {
    auto jp = JsonPath::Parse(tc.tmpl);
    std::string got;
    if (!jp) {
      got = "error: " + jp.error().Message();
    } else {
      jp->AllowMissingKeys(tc.allow_missing);
      auto out = jp->Execute((*obj)->Root());
      got = out ? *out : "error: " + out.error().Message();
    }
    EXPECT_THAT(got, ::testing::StartsWith(tc.want)) << tc.tmpl;
    if (tc.want.empty()) {
      EXPECT_EQ(got, "") << tc.tmpl;
    }
  }
}

TEST(JsonPathTest, PrinterColumnsTakeTheFirstValue) {
  auto obj = Object::Parse(R"({"spec":{"replicas":2,"flag":true,"sel":{"a":"b"}},"status":{"conditions":[{"type":"Ready","status":"True"}]}})");
  struct Case {
    std::string path, want;
    bool found;
  };
  const std::vector<Case> cases = {
      {".spec.replicas", "2", true},
      {"spec.flag", "true", true},
      {".spec.sel", R"({"a":"b"})", true},
      {".status.conditions[?(@.type=='Ready')].status", "True", true},
      {".status.missing", "", false},
      {"{.spec.replicas}", "2", true},
  };
  for (const auto& tc : cases) {
    auto jp = JsonPath::Parse(RelaxedJsonPathExpression(tc.path));
    ASSERT_TRUE(jp.has_value()) << tc.path;
    jp->AllowMissingKeys(true);
    auto res = jp->FindResults((*obj)->Root());
    ASSERT_TRUE(res.has_value()) << tc.path;
    bool found = !res->empty() && !(*res)[0].empty();
    EXPECT_EQ(found, tc.found) << tc.path;
    if (found) {
      EXPECT_EQ(JsonPathValueText((*res)[0][0]), tc.want) << tc.path;
    }
  }
}

}  // namespace
}  // namespace torvane::k8s
