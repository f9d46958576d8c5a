// CEL reads of boost::json values and compact objects give the same answers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/cel/cel.h"
#include "lib/k8s/object.h"
#include "src/engine/celobj/celobj.h"

namespace torvane::celobj {
namespace {
namespace json = boost::json;

const char* kDoc = R"({"metadata":{"name":"web","labels":{"app":"web","tier":"front"}},
  "spec":{"replicas":3,"ratio":0.5,"big":10000000000000000000000,"paused":false,"none":null,
          "containers":[{"name":"a","ports":[1,2]},{"name":"b"},{"name":"c"}]}})";

std::string Eval(const cel::Value& object, const std::string& expr) {
  cel::Env env;
  if (auto st = env.AddVariable("object", cel::Type::Dyn()); !st) return st.error().Message();
  auto prog = env.Compile(expr);
  if (!prog) return "COMPILE " + prog.error().Message();
  cel::MapActivation act;
  act.Set("object", object);
  auto r = prog->Eval(act);
  if (!r) return "ERR";
  return r->DebugString();
}

TEST(CelObj, JSONAndObjectViewsAgree) {
  json::value doc = json::parse(kDoc);
  auto obj = k8s::Object::FromValue(doc);
  ASSERT_TRUE(obj) << obj.error().Message();
  struct Case {
    std::string expr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"object.metadata.name", "\"web\""},
      {"object.spec.replicas + 1", "4"},
      {"object.spec.ratio * 2.0", "1.0"},
      {"object.spec.paused", "false"},
      {"object.spec.none == null", "true"},
      {"object.spec.containers.size()", "3"},
      {"object.spec.containers[2].name", "\"c\""},
      {"object.spec.containers[0].ports[1]", "2"},
      {"object.spec.containers.map(c, c.name).join(',')", "\"a,b,c\""},
      {"object.metadata.labels.all(k, object.metadata.labels[k] != '')", "true"},
      {"'tier' in object.metadata.labels", "true"},
      {"has(object.spec.missing)", "false"},
      {"object.spec.missing", "ERR"},
      {"object.spec.containers[5]", "ERR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eval(FromJSON(doc), c.expr), c.want) << "json: " << c.expr;
    EXPECT_EQ(Eval(FromObject((*obj)->Root()), c.expr), c.want) << "object: " << c.expr;
  }
  // A number beyond int64 reads as a double from the compact form.
  EXPECT_EQ(Eval(FromObject((*obj)->Root()), "type(object.spec.big) == double"), "true");
  EXPECT_EQ(Eval(FromObject(k8s::Value()), "object == null"), "true");
}

TEST(CelObj, ToJSONCopiesResults) {
  cel::Value v = cel::Value::Map({{cel::Value::String("a"), cel::Value::List({cel::Value::Int(1),
                                                                              cel::Value::Bool(true)})},
                                  {cel::Value::Int(2), cel::Value::Double(0.5)}});
  EXPECT_EQ(json::serialize(ToJSON(v)), R"({"a":[1,true],"2":5E-1})");
}

}  // namespace
}  // namespace torvane::celobj
