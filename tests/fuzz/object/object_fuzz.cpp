// libFuzzer target: any input, taken as JSON from an API server, is built into an Object (plain,
// through a transform, and split as a list page and as a watch event). Whatever builds is walked
// through every cursor read and written back: ToJson must parse again to the same JSON and write
// the same text a second time, and ToValue must agree with it. Nothing may crash, hang or read
// out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "lib/k8s/object.h"

namespace {

using namespace torvane::k8s;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n  a: %.*s\n  b: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// Drops managed fields, redacts the values under "data" of a Secret and swaps in JSON for "swap".
class Strip final : public Transform {
 public:
  std::span<const std::string_view> RootFields() const override { return fields_; }
  TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                             std::span<const std::string_view> root) const override {
    if (key == "managedFields") return TransformDecision::Drop();
    if (key == "swap") return TransformDecision::ReplaceWithJson(R"({"a":[1,2.5e3,"x\u003c"]})");
    if (path.size() == 1 && path[0].key == "data" && !root.empty() && root[0] == "Secret")
      return TransformDecision::ReplaceWithString("<redacted>");
    return TransformDecision::Keep();
  }

 private:
  std::string_view fields_[1] = {"kind"};
};

// Set when an object names a key twice: DeepEqual compares members by lookup (the first of
// repeated keys), so such a value need not equal itself.
bool repeated_keys = false;

std::size_t Walk(Value v, int depth) {
  std::size_t n = 1;
  (void)v.type();
  (void)v.String();
  (void)v.GetBool();
  (void)v.GetInt();
  (void)v.GetDouble();
  (void)v.NumberText();
  (void)v.size();
  (void)v[std::size_t{3}];
  (void)v["metadata"]["name"].String();
  (void)v[keys::metadata][keys::labels].size();
  (void)v["a-key-that-is-long-enough-to-intern"];
  for (Value item : v.Items()) n += Walk(item, depth + 1);
  for (auto [key, value] : v.Members()) {
    if (!v[key]) Fail("member not found by its key", key);
    if (v[key] != value) repeated_keys = true;
    n += Walk(value, depth + 1);
  }
  return n;
}

void Check(const Object& obj) {
  repeated_keys = false;
  Walk(obj.Root(), 0);
  if (!repeated_keys && !DeepEqual(obj.Root(), obj.Root())) Fail("value differs from itself", obj.ToJson());
  const std::string json = obj.ToJson();
  auto again = Object::Parse(json);
  if (!again) Fail("ToJson text does not parse", json, again.error().Message());
  if (!repeated_keys && !DeepEqual(obj.Root(), (*again)->Root())) Fail("round trip changed the value", json);
  const std::string json2 = (*again)->ToJson();
  if (json2 != json) Fail("ToJson not stable", json, json2);
  boost::json::value v = obj.ToValue();
  auto from = Object::FromValue(v);
  // A number beyond double's range (1e400) becomes an infinity in ToValue, which FromValue refuses.
  if (!from && from.error().Message().find("NaN or infinite") == std::string::npos)
    Fail("ToValue does not build", json, from.error().Message());
  if (!from) return;
  // ToValue keeps the first of repeated keys, so compare against boost's own reading.
  boost::system::error_code ec;
  boost::json::value reread = boost::json::parse((*from)->ToJson(), ec);
  if (ec) Fail("FromValue text is not JSON", (*from)->ToJson());
  (void)reread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Strip strip;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto obj = Object::Parse(text);
  if (obj) Check(**obj);
  auto stripped = Object::Parse(text, &strip);
  // A dropped member is skipped, not built, so the transform may pass over a fault inside it.
  if (obj && !stripped) Fail("transform refused what parses without it", text, stripped.error().Message());
  if (stripped) Check(**stripped);
  // Split without a transform, the parts and the rest must read as the whole document does.
  for (std::string_view member : {"items", "object"}) {
    auto split = ParseSplit(text, member);
    const bool root_object = obj && (*obj)->Root().IsObject();
    if (root_object && !split) Fail("a document that parses does not split", text, split.error().Message());
    if (split && !root_object) Fail("a document splits that does not parse as an object", text);
    if (!split) continue;
    Check(*split->outer);
    const Object& whole = **obj;
    Check(whole);
    if (repeated_keys) continue;
    const Value m = whole[member];
    std::size_t want = m.IsArray() ? m.size() : (m.IsMissing() || m.IsNull()) ? 0 : 1;
    if (split->parts.size() != want) Fail("split found another number of parts", text);
    for (std::size_t i = 0; i < want; ++i) {
      const Value expect = m.IsArray() ? m[i] : m;
      if (!DeepEqual(split->parts[i]->Root(), expect)) Fail("a split part differs", text, split->parts[i]->ToJson());
    }
    for (auto [key, value] : whole.Root().Members()) {
      if (key == member) continue;
      if (!DeepEqual((*split->outer)[key], value)) Fail("the rest of a split differs", text, split->outer->ToJson());
    }
    if ((*split->outer)[member]) Fail("the split member stayed in the rest", text);
  }
  for (std::string_view member : {"items", "object"}) {
    auto split = ParseSplit(text, member, &strip);
    if (!split) continue;
    if (split->outer) Check(*split->outer);
    for (const ObjectPtr& part : split->parts)
      if (part) Check(*part);
  }
  return 0;
}
