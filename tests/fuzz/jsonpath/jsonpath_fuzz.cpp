// libFuzzer target: the first line of the input is a JSONPath template (as a printer column or
// -o jsonpath carries it), the rest a JSON document it runs on (a small fixed object when the rest
// is not JSON). The template is parsed and, when it parses, run with and without missing keys
// allowed. Nothing may crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/k8s/client/jsonpath.h"
#include "lib/k8s/object.h"

using namespace torvane::k8s;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ObjectPtr fixed = *Object::Parse(R"({"kind":"List","items":[
    {"metadata":{"name":"a","labels":{"app":"web","tier.k8s.io/x":"1"}},"spec":{"replicas":3},
     "status":{"conditions":[{"type":"Ready","status":"True"},{"type":"Busy","n":2.5}]}},
    {"metadata":{"name":"b"},"spec":{"replicas":0,"list":[1,[2,[3]],{"a":null}]}}],
    "n":-1,"big":10000000000000000000000,"s":"\u003ctag\u003e","t":true})");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  std::string_view tmpl = text.substr(0, nl);
  ObjectPtr doc = fixed;
  if (nl != std::string_view::npos) {
    auto parsed = Object::Parse(text.substr(nl + 1));
    if (parsed) doc = *parsed;
  }
  (void)RelaxedJsonPathExpression(tmpl);
  auto path = JsonPath::Parse(tmpl);
  if (!path) path = JsonPath::Parse(RelaxedJsonPathExpression(tmpl));
  if (!path) return 0;
  for (bool allow : {false, true}) {
    path->AllowMissingKeys(allow);
    (void)path->Execute(doc->Root());
    (void)path->FindResults(doc->Root());
  }
  (void)JsonPathValueText(doc->Root());
  return 0;
}
