#include "tests/support/fakeapi/json_ops.h"

#include <gtest/gtest.h>

namespace torvane::fakeapi {
namespace {

namespace json = boost::json;

TEST(JsonOpsTest, PatchesApplyAsTheApiServerDoes) {
  const std::string pod =
      R"({"metadata":{"labels":{"a":"1","b":"2"}},"spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"http"}],"volumeMounts":[{"mountPath":"/a","name":"x"}]},{"name":"side","image":"side:1"}]}})";
  struct Case {
    std::string kind;  // merge, strategic, json
    std::string patch;
    std::string want;  // the result, or "error"
  };
  const std::vector<Case> cases = {
      {"merge", R"({"metadata":{"labels":{"a":null,"c":"3"}}})",
       R"({"metadata":{"labels":{"b":"2","c":"3"}},"spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"http"}],"volumeMounts":[{"mountPath":"/a","name":"x"}]},{"name":"side","image":"side:1"}]}})"},
      {"merge", R"({"spec":{"containers":[{"name":"only"}]}})",
       R"({"metadata":{"labels":{"a":"1","b":"2"}},"spec":{"containers":[{"name":"only"}]}})"},
      {"strategic", R"({"spec":{"containers":[{"name":"side","image":"side:2"},{"name":"new","image":"n"}]}})",
       R"({"metadata":{"labels":{"a":"1","b":"2"}},"spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"http"}],"volumeMounts":[{"mountPath":"/a","name":"x"}]},{"name":"side","image":"side:2"},{"name":"new","image":"n"}]}})"},
      {"strategic", R"({"spec":{"containers":[{"name":"app","ports":[{"containerPort":80,"name":"web"}],"volumeMounts":[{"mountPath":"/b","name":"y"}]}]}})",
       R"({"metadata":{"labels":{"a":"1","b":"2"}},"spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"web"}],"volumeMounts":[{"mountPath":"/a","name":"x"},{"mountPath":"/b","name":"y"}]},{"name":"side","image":"side:1"}]}})"},
      {"strategic", R"({"spec":{"containers":[{"name":"side","$patch":"delete"}]}})",
       R"({"metadata":{"labels":{"a":"1","b":"2"}},"spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"http"}],"volumeMounts":[{"mountPath":"/a","name":"x"}]}]}})"},
      {"json", R"([{"op":"replace","path":"/spec/containers/1/image","value":"s:3"},{"op":"remove","path":"/metadata/labels/a"},{"op":"add","path":"/metadata/labels/x~1y","value":"z"}])",
       R"({"metadata":{"labels":{"b":"2","x/y":"z"}},"spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"http"}],"volumeMounts":[{"mountPath":"/a","name":"x"}]},{"name":"side","image":"s:3"}]}})"},
      {"json", R"([{"op":"move","from":"/metadata/labels/a","path":"/metadata/labels/c"},{"op":"test","path":"/metadata/labels/c","value":"1"}])",
       R"({"metadata":{"labels":{"b":"2","c":"1"}},"spec":{"containers":[{"name":"app","image":"app:1","ports":[{"containerPort":80,"name":"http"}],"volumeMounts":[{"mountPath":"/a","name":"x"}]},{"name":"side","image":"side:1"}]}})"},
      {"json", R"([{"op":"test","path":"/metadata/labels/a","value":"9"}])", "error"},
      {"json", R"([{"op":"remove","path":"/nope"}])", "error"},
      {"json", R"([{"op":"jump","path":"/a"}])", "error"},
  };
  for (const auto& tc : cases) {
    json::value target = json::parse(pod);
    json::value patch = json::parse(tc.patch);
    bool ok = true;
    if (tc.kind == "merge") {
      MergePatch(target, patch);
    } else if (tc.kind == "strategic") {
      StrategicMergePatch(target, patch);
    } else {
      ok = JsonPatch(target, patch).has_value();
    }
    if (tc.want == "error") {
      EXPECT_FALSE(ok) << tc.patch;
      continue;
    }
    ASSERT_TRUE(ok) << tc.patch;
    EXPECT_EQ(target, json::parse(tc.want)) << tc.kind << " " << tc.patch << "\n" << json::serialize(target);
  }
}

TEST(JsonOpsTest, SelectorsAndYaml) {
  std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "fe"}};
  struct Case {
    std::string sel;
    bool want;
    bool error;
  };
  const std::vector<Case> cases = {
      {"", true, false},           {"app=web", true, false},       {"app==web,tier=fe", true, false},
      {"app=db", false, false},    {"app!=db", true, false},       {"missing!=x", true, false},
      {"app in (db, web)", true, false}, {"app notin (web)", false, false}, {"tier", true, false},
      {"!tier", false, false},     {"app in web", false, true},    {"a b", false, true},
  };
  for (const auto& tc : cases) {
    auto r = MatchLabels(tc.sel, labels);
    ASSERT_EQ(r.has_value(), !tc.error) << tc.sel;
    if (r) {
      EXPECT_EQ(*r, tc.want) << tc.sel;
    }
  }
  auto docs = YamlDocuments("a: 1\nb: '2'\nc: true\nd: 1.5\ne: ~\n---\n---\nf: [x, 'y']\n");
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0], json::parse(R"({"a":1,"b":"2","c":true,"d":1.5,"e":null})"));
  EXPECT_EQ((*docs)[1], json::parse(R"({"f":["x","y"]})"));
  EXPECT_FALSE(YamlDocuments("a: [").has_value());
  EXPECT_EQ(Unbase64(Base64("any\x01 bytes")), "any\x01 bytes");
}

}  // namespace
}  // namespace torvane::fakeapi
