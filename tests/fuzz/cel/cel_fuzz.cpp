// libFuzzer target: any input, taken as an expression, is parsed, checked and (when it compiles)
// evaluated against a JSON document read through the host value interface, a few typed
// variables and a declared function. Nothing may crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "lib/cel/cel.h"
#include "tests/lib/cel/json_host.h"

namespace {

using namespace torvane::cel;

struct World {
  World() {
    doc = boost::json::parse(R"({"metadata": {"name": "web-1", "namespace": "prod", "labels": {"app": "web"}},
      "spec": {"replicas": 3, "containers": [{"name": "app", "image": "nginx:1.25", "ports": [{"containerPort": 80}]}]},
      "status": {"phase": "Running", "ratio": 0.5, "big": 18446744073709551615, "nothing": null,
                 "conditions": [{"type": "Ready", "status": "True"}]}})");
    for (Env* e : {&full, &bare}) {
      (void)e->AddVariable("x", Type::Dyn());
      (void)e->AddVariable("s", Type::String());
      (void)e->AddVariable("n", Type::Int());
      (void)e->AddVariable("ts", Type::Timestamp());
      (void)e->AddVariable("l", Type::List(Type::Int()));
      (void)e->AddVariable("m", Type::Map(Type::String(), Type::Dyn()));
    }
    (void)full.AddFunction("keys", {Overload{"keys_dyn", {Type::Dyn()}, Type::Dyn(), false,
                                             [](std::span<const Value> a) {
                                               std::vector<Value> out;
                                               if (a[0].kind() == ValueKind::kMap) {
                                                 for (std::size_t i = 0; i < a[0].Size(); ++i) out.push_back(a[0].KeyAt(i));
                                               }
                                               return Value::List(std::move(out));
                                             }}});
    act.Set("x", torvane::cel::testing::JsonAccess::Of(doc));
    act.Set("s", Value::String("héllo"));
    act.Set("n", Value::Int(-7));
    act.Set("ts", Value::TimestampOf(Timestamp{1710055815, 250'000'000}));
    act.Set("l", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)}));
    act.Set("m", Value::Map({{Value::String("a"), Value::Double(1.5)}, {Value::String("b"), Value::List({})}}));
  }
  boost::json::value doc;
  Env full;
  Env bare{EnvOptions{.strings_extension = false}};
  MapActivation act;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  for (Env* env : {&w.full, &w.bare}) {
    auto p = env->Compile(expr);
    if (!p) continue;
    (void)p->OutputType().Name();
    auto v = p->Eval(w.act);
    if (v) {
      (void)v->DebugString();
      (void)v->Detach().Equals(*v);
    }
  }
  return 0;
}
