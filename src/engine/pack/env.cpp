// The CEL environment of pack expressions: declared variables, the pack's own functions, the two
// compile operations and the conversions of results to text and numbers.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/pack/internal.h"
#include "src/engine/pack/pack.h"
#include "src/engine/pack/pod.h"

namespace torvane::pack {
using cel::Type;
using cel::Value;
using cel::ValueKind;

namespace {

// Go's zero time (0001-01-01T00:00:00Z) in seconds from the Unix epoch.
constexpr std::int64_t kZeroTimeSeconds = -62135596800;

std::string asString(const Value& v) {
  return v.kind() == ValueKind::kString ? std::string(v.StringValue()) : std::string();
}

// A map whose keys are all strings, as the object functions accept; nullptr otherwise.
const Value* toObj(const Value& v) {
  if (v.kind() != ValueKind::kMap) return nullptr;
  if (v.HostHandle() != nullptr) return &v;  // host maps are keyed by text
  for (std::size_t i = 0; i < v.Size(); ++i) {
    if (v.KeyAt(i).kind() != ValueKind::kString) return nullptr;
  }
  return &v;
}

Value ago(std::span<const Value> args) {
  auto nanos = [](const Value& v) -> __int128 {
    if (v.kind() != ValueKind::kTimestamp) return static_cast<__int128>(kZeroTimeSeconds) * 1000000000;
    auto t = v.TimestampValue();
    return static_cast<__int128>(t.seconds) * 1000000000 + t.nanos;
  };
  __int128 d = nanos(args[0]) - nanos(args[1]);
  // Differences beyond what a duration holds saturate, as time subtraction does.
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  if (d > kMax) d = kMax;
  if (d < -kMax) d = -kMax;
  return Value::String(durShort(std::chrono::nanoseconds(static_cast<std::int64_t>(d))));
}

Value keys(std::span<const Value> args) {
  std::vector<std::string> names;
  if (const Value* m = toObj(args[0])) {
    for (std::size_t i = 0; i < m->Size(); ++i) names.emplace_back(m->KeyAt(i).StringValue());
  }
  std::sort(names.begin(), names.end());
  std::vector<Value> items;
  items.reserve(names.size());
  for (auto& n : names) items.push_back(Value::String(std::move(n)));
  return Value::List(std::move(items));
}

}  // namespace

// The named field of the first status condition of the given type ("" when absent or not text).
std::string conditionField(const Value& object, std::string_view type, std::string_view field) {
  const Value* obj = toObj(object);
  if (obj == nullptr) return "";
  auto status = obj->FindField("status");
  if (!status || status->kind() != ValueKind::kMap) return "";
  auto conds = status->FindField("conditions");
  if (!conds || conds->kind() != ValueKind::kList) return "";
  for (std::size_t i = 0; i < conds->Size(); ++i) {
    Value c = conds->Element(i);
    if (c.kind() != ValueKind::kMap) continue;
    auto t = c.FindField("type");
    std::string ctype = t ? asString(*t) : "";
    if (ctype != type) continue;
    auto f = c.FindField(field);
    return f ? asString(*f) : "";
  }
  return "";
}

std::string durShort(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  using namespace std::chrono;
  if (d < minutes(1)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d < hours(1)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{}h", duration_cast<hours>(d).count());
  return fmt::format("{}d", duration_cast<hours>(d).count() / 24);
}

std::string celString(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return std::to_string(v.IntValue());
    case ValueKind::kUint: return std::to_string(v.UintValue());
    case ValueKind::kBool: return v.BoolValue() ? "true" : "false";
    case ValueKind::kString: return std::string(v.StringValue());
    case ValueKind::kDouble: {
      double d = v.DoubleValue();
      // Whole numbers within int64 print as integers (2.0 gives 2).
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
        return std::to_string(static_cast<std::int64_t>(d));
      }
      return base::FormatFloatG(d);
    }
    case ValueKind::kError: return "";
    default: break;
  }
  return v.DebugString();
}

std::optional<double> celNumber(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return static_cast<double>(v.IntValue());
    case ValueKind::kUint: return static_cast<double>(v.UintValue());
    case ValueKind::kDouble: return v.DoubleValue();
    default: break;
  }
  return std::nullopt;
}

base::Result<cel::Env> newEnv() {
  cel::Env env;
  const std::pair<const char*, Type> vars[] = {
      {"object", Type::Dyn()}, {"now", Type::Timestamp()}, {"age", Type::String()},
      {"usage", Type::Dyn()},  {"refs", Type::Dyn()},      {"prom", Type::Dyn()},
      {"scrape", Type::Dyn()}, {"q", Type::Dyn()},         {"owner", Type::Dyn()},
  };
  for (const auto& [name, type] : vars) {
    if (auto st = env.AddVariable(name, type); !st) return base::Fail(st.error());
  }

  auto fn = [&env](std::string name, std::string id, std::vector<Type> args, Type result,
                   cel::FunctionImpl impl) -> base::Status {
    return env.AddFunction(std::move(name),
                           {cel::Overload{std::move(id), std::move(args), std::move(result), false,
                                          std::move(impl)}});
  };
  const Type dyn = Type::Dyn();
  base::Status st[] = {
      fn("ago", "ago_ts_ts", {Type::Timestamp(), Type::Timestamp()}, Type::String(), ago),
      fn("keys", "keys_dyn", {dyn}, dyn, keys),
      fn("ready", "ready_dyn", {dyn}, Type::Bool(),
         [](std::span<const Value> a) {
           return Value::Bool(conditionField(a[0], "Ready", "status") == "True");
         }),
      fn("condition", "condition_dyn_string", {dyn, Type::String()}, Type::String(),
         [](std::span<const Value> a) {
           return Value::String(conditionField(a[0], asString(a[1]), "status"));
         }),
      fn("condMessage", "condmessage_dyn_string", {dyn, Type::String()}, Type::String(),
         [](std::span<const Value> a) {
           return Value::String(conditionField(a[0], asString(a[1]), "message"));
         }),
      fn("podStatus", "podstatus_dyn", {dyn}, dyn,
         [](std::span<const Value> a) {
           auto [text, tone] = podStatusOf(a[0]);
           return Value::Map({{Value::String("text"), Value::String(std::move(text))},
                              {Value::String("tone"), Value::String(std::move(tone))}});
         }),
      fn("readyContainers", "readycontainers_dyn", {dyn}, Type::Int(),
         [](std::span<const Value> a) { return Value::Int(podCounts(a[0]).ready); }),
      fn("totalContainers", "totalcontainers_dyn", {dyn}, Type::Int(),
         [](std::span<const Value> a) { return Value::Int(podCounts(a[0]).total); }),
      fn("restarts", "restarts_dyn", {dyn}, Type::Int(),
         [](std::span<const Value> a) { return Value::Int(podCounts(a[0]).restarts); }),
  };
  for (auto& s : st) {
    if (!s) return base::Fail(s.error());
  }
  return env;
}

base::Result<cel::Program> compileStr(const cel::Env& env, std::string_view expr) {
  return env.Compile(expr);
}

base::Result<cel::Program> compileBool(const cel::Env& env, std::string_view expr) {
  auto p = env.Compile(expr);
  if (!p) return p;
  if (p->OutputType().kind() != Type::Kind::kBool) {
    return base::Fail(fmt::format("expression yields {}, want bool", p->OutputType().Name()));
  }
  return p;
}

}  // namespace torvane::pack
