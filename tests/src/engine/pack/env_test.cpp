// The pack CEL environment: its functions, compile rules and result conversions.

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/k8s/object.h"
#include "src/engine/celobj/celobj.h"
#include "src/engine/pack/pack.h"

namespace torvane::pack {
namespace {
namespace json = boost::json;

// Evaluates `expr` with `object` bound; "ERR" when compiling or evaluating fails.
std::string Eval(const std::string& expr, const std::string& object_json = "{}") {
  static const auto env = newEnv();
  if (!env) return "ENV " + env.error().Message();
  auto prog = compileStr(*env, expr);
  if (!prog) return "ERR " + prog.error().Message();
  json::value obj = json::parse(object_json);
  cel::MapActivation act;
  act.Set("object", celobj::FromJSON(obj));
  auto r = prog->Eval(act);
  if (!r) return "ERR";
  return celString(*r);
}

const std::string kConds = R"({"status":{"conditions":[
  {"type":"Available","status":"True","message":"ok"},
  {"type":"Available","status":"False"},
  "junk",
  {"type":"Ready","status":"Unknown","message":"waiting"},
  {"type":"Odd","status":3}]}})";

const std::string kPod = R"({"metadata":{"name":"p"},
  "spec":{"initContainers":[{"name":"proxy","restartPolicy":"Always"},{"name":"setup"}],
          "containers":[{"name":"app"},{"name":"log"}]},
  "status":{"phase":"Running",
    "initContainerStatuses":[{"name":"proxy","ready":true,"restartCount":1},
                             {"name":"setup","ready":true,"restartCount":7}],
    "containerStatuses":[{"name":"app","ready":true,"restartCount":2},
                         {"name":"log","ready":false,"restartCount":3}]}})";

TEST(PackEnv, Functions) {
  struct Case {
    std::string expr;
    std::string object;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ready(object)", "{}", "false"},
      {"ready(object)", R"({"status":{"conditions":[]}})", "false"},
      {"ready(object)", R"({"status":{"conditions":[{"type":"Ready","status":"False"}]}})", "false"},
      {"ready(object)", kConds, "false"},
      {"ready(object)", R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})", "true"},
      {"ready('text')", "{}", "false"},
      {"condition(object, 'Available')", kConds, "True"},
      {"condition(object, 'Odd')", kConds, ""},
      {"condition(object, 'Missing')", kConds, ""},
      {"condMessage(object, 'Ready')", kConds, "waiting"},
      {"condition({'status': {'conditions': [{'type': 'X', 'status': 'Y'}]}}, 'X')", "{}", "Y"},
      {"keys({'b': 1, 'a': 2}).join(',')", "{}", "a,b"},
      {"keys(object.metadata).join(',')", R"({"metadata":{"name":"x","labels":{},"b":1}})",
       "b,labels,name"},
      {"size(keys('text'))", "{}", "0"},
      {"size(keys({1: 2}))", "{}", "0"},
      {"podStatus(object).text + '/' + podStatus(object).tone", kPod, "Running/ok"},
      {"podStatus(object).text + '/' + podStatus(object).tone", R"({"spec":{"containers":"x"}})",
       "/muted"},
      {"podStatus(object).text + '/' + podStatus(object).tone", "[1]", "/muted"},
      {"podStatus(object).text + '/' + podStatus(object).tone",
       R"({"status":{"phase":"Running","containerStatuses":[{"name":"a",
          "state":{"waiting":{"reason":"ImagePullBackOff"}}}]}})",
       "ImagePullBackOff/err"},
      {"podStatus(object).text + '/' + podStatus(object).tone",
       R"({"status":{"phase":"Pending","initContainerStatuses":[{"name":"i",
          "state":{"waiting":{"reason":"PodInitializing"}}},{"name":"j",
          "state":{"waiting":{"reason":"ContainerCreating"}}}]}})",
       "Init:ContainerCreating/warn"},
      {"podStatus(object).text", R"({"metadata":{"deletionTimestamp":"2024-01-01T00:00:00Z"}})",
       "Terminating"},
      {"podStatus(object).text", R"({"status":{"phase":"Succeeded"}})", "Completed"},
      {"podStatus(object).text", R"({"status":{"phase":"Failed","reason":"Evicted"}})", "Evicted"},
      {"totalContainers(object)", kPod, "3"},
      {"readyContainers(object)", kPod, "2"},
      {"restarts(object)", kPod, "6"},
      {"restarts(object)", R"({"status":{"containerStatuses":[{"restartCount":2.0}]}})", "2"},
      {"restarts(object)", R"({"status":{"containerStatuses":[{"restartCount":"2"}]}})", "0"},
      {"totalContainers('x')", "{}", "0"},
      // Any field of the Pod type holding the wrong type makes the object no pod, not only the
      // fields these functions read.
      {"podStatus(object).text + '/' + podStatus(object).tone",
       R"({"metadata":{"labels":5},"status":{"phase":"Running"}})", "/muted"},
      {"podStatus(object).text + '/' + podStatus(object).tone",
       R"({"spec":{"nodeName":7},"status":{"phase":"Running"}})", "/muted"},
      {"readyContainers(object)",
       R"({"spec":{"containers":[{"name":"a","ports":[{"containerPort":"http"}]}]},
           "status":{"containerStatuses":[{"name":"a","ready":true}]}})", "0"},
      {"totalContainers(object)", R"({"spec":{"containers":[{"name":"a","command":"sh"}]}})", "0"},
      {"restarts(object)",
       R"({"status":{"conditions":{"type":"Ready"},"containerStatuses":[{"restartCount":2}]}})", "0"},
      {"restarts(object)",
       R"({"metadata":{"kind":7},"spec":{"replicas":3},"status":{"containerStatuses":[{"restartCount":2}]}})",
       "2"},
      {"podStatus({'status': {'phase': 'Running'}, 'other': [1]}).text", "{}", "Running"},
      {"podStatus({'metadata': {'labels': {'a': 1}}, 'status': {'phase': 'Running'}}).tone", "{}", "muted"},
      {"podStatus({'metadata': {'labels': {1: 'a'}}, 'status': {'phase': 'Running'}}).tone", "{}", "muted"},
      {"ago(timestamp('2024-01-01T00:00:00Z'), timestamp('2024-01-01T00:00:00Z'))", "{}", "0s"},
      {"ago(timestamp('2024-01-01T00:01:30Z'), timestamp('2024-01-01T00:00:00Z'))", "{}", "1m"},
      {"ago(timestamp('2024-01-02T01:00:00Z'), timestamp('2024-01-01T00:00:00Z'))", "{}", "1d"},
      {"ago(timestamp('2024-01-01T00:00:00Z'), timestamp('2024-01-01T00:01:00Z'))", "{}", "0s"},
      {"refs", "{}", "ERR"},
      {"age", "{}", "ERR"},
      {"object.spec.replicas", R"({"spec":{}})", "ERR"},
      {"'abc'.upperAscii()", "{}", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expr, c.object), c.want) << c.expr;
}

TEST(PackEnv, PodFunctionsReadCompactObjects) {
  auto env = newEnv();
  ASSERT_TRUE(env);
  auto prog = compileStr(*env,
                         "podStatus(object).text + ' ' + string(readyContainers(object)) + '/' + "
                         "string(totalContainers(object)) + ' ' + string(restarts(object)) + ' ' + "
                         "string(restarts(object.wrapped))");
  ASSERT_TRUE(prog) << prog.error().Message();
  json::value doc = json::parse(kPod);
  doc.as_object()["wrapped"] = json::parse(kPod);
  auto obj = k8s::Object::FromValue(doc);
  ASSERT_TRUE(obj);
  for (const cel::Value& v : {celobj::FromJSON(doc), celobj::FromObject((*obj)->Root())}) {
    cel::MapActivation act;
    act.Set("object", v);
    auto r = prog->Eval(act);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(celString(*r), "Running 2/3 6 6");
  }
  // A compact object is checked as a pod too.
  doc.as_object()["metadata"].as_object()["labels"] = 5;
  auto bad = k8s::Object::FromValue(doc);
  ASSERT_TRUE(bad);
  cel::MapActivation act;
  act.Set("object", celobj::FromObject((*bad)->Root()));
  auto r = prog->Eval(act);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(celString(*r), " 0/0 0 6");
}

TEST(PackEnv, CompileBoolWantsStaticBool) {
  auto env = newEnv();
  ASSERT_TRUE(env) << env.error().Message();
  struct Case {
    std::string expr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"object.status.ready", "expression yields dyn, want bool"},
      {"object.status.ready == true", "ok"},
      {"'yes'", "expression yields string, want bool"},
      {"restarts(object)", "expression yields int, want bool"},
      {"ready(object)", "ok"},
  };
  for (const auto& c : cases) {
    auto p = compileBool(*env, c.expr);
    EXPECT_EQ(p ? "ok" : p.error().Message(), c.want) << c.expr;
  }
  EXPECT_TRUE(compileStr(*env, "object.status.ready"));
  EXPECT_FALSE(compileStr(*env, ""));
  EXPECT_FALSE(compileStr(*env, "nosuchvar"));
  EXPECT_FALSE(compileStr(*env, "ready()"));
}

TEST(PackEnv, CelStringAndNumber) {
  struct Case {
    cel::Value v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {cel::Value::Double(1.5), "1.5"},
      {cel::Value::Double(3.0), "3"},
      {cel::Value::Double(-0.0), "0"},
      {cel::Value::Double(1e15), "1000000000000000"},
      {cel::Value::Double(1e20), "1e+20"},
      {cel::Value::Double(1e21), "1e+21"},
      {cel::Value::Double(0.00001), "1e-05"},
      {cel::Value::Double(1234567.5), "1.2345675e+06"},
      {cel::Value::Double(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {cel::Value::Int(-42), "-42"},
      {cel::Value::Uint(42), "42"},
      {cel::Value::Bool(true), "true"},
      {cel::Value::String("text"), "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(celString(c.v), c.text) << c.v.DebugString();

  EXPECT_EQ(celNumber(cel::Value::Int(2)), 2.0);
  EXPECT_EQ(celNumber(cel::Value::Uint(3)), 3.0);
  EXPECT_EQ(celNumber(cel::Value::Double(0.5)), 0.5);
  EXPECT_EQ(celNumber(cel::Value::String("2")), std::nullopt);
  EXPECT_EQ(celNumber(cel::Value::Bool(true)), std::nullopt);
}

TEST(PackEnv, DurShortTruncates) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {seconds(-5), "0s"},
      {milliseconds(59900), "59s"},
      {seconds(60), "1m"},
      {seconds(119), "1m"},
      {minutes(59) + seconds(59), "59m"},
      {hours(1), "1h"},
      {hours(23) + minutes(59), "23h"},
      {hours(47) + minutes(59), "1d"},
      {hours(24 * 400), "400d"},
  };
  for (const auto& c : cases) EXPECT_EQ(durShort(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace torvane::pack
