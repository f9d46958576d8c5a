#include "lib/yaml/decode.h"

#include <cmath>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/yaml/yaml.h"

namespace torvane::yaml {
namespace json = boost::json;

std::string_view KindWord(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

base::Error TypeError(const json::value& v, const std::string& path, std::string_view want) {
  if (path.empty()) {
    return base::Errorf("json: cannot unmarshal {} into a value of type {}", KindWord(v), want);
  }
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", KindWord(v), path, want);
}

std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

std::string Index(const std::string& path, std::size_t i) {
  return fmt::format("{}[{}]", path, i);
}

base::Status DecodeObject(const json::value& v, const std::string& path,
                          std::string_view type_name, std::initializer_list<Field> fields,
                          Unknown unknown) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(TypeError(v, path, type_name));
  for (const auto& kv : v.get_object()) {
    const Field* f = nullptr;
    for (const auto& cand : fields) {
      if (cand.key == kv.key()) {
        f = &cand;
        break;
      }
    }
    if (f == nullptr) {
      if (unknown == Unknown::kSkip) continue;
      if (path.empty()) {
        return base::Fail(base::Errorf("json: unknown field {}", base::Quote(kv.key())));
      }
      return base::Fail(
          base::Errorf("json: unknown field {} in {}", base::Quote(kv.key()), path));
    }
    auto st = f->decode(kv.value(), Join(path, kv.key()));
    if (!st) return st;
  }
  return base::Ok();
}

base::Result<std::string> AsText(const json::value& v, const std::string& path) {
  switch (v.kind()) {
    case json::kind::null: return std::string();
    case json::kind::string: return std::string(v.get_string());
    case json::kind::bool_: return std::string(v.get_bool() ? "true" : "false");
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return FormatFloat32G(v.get_double());
    default: break;
  }
  return base::Fail(TypeError(v, path, "string"));
}

FieldFn Str(std::string& out) {
  return [&out](const json::value& v, const std::string& path) -> base::Status {
    auto t = AsText(v, path);
    if (!t) return base::Fail(t.error());
    out = std::move(*t);
    return base::Ok();
  };
}

FieldFn Bool(bool& out) {
  return [&out](const json::value& v, const std::string& path) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (!v.is_bool()) return base::Fail(TypeError(v, path, "bool"));
    out = v.get_bool();
    return base::Ok();
  };
}

FieldFn Int(std::int64_t& out) {
  return [&out](const json::value& v, const std::string& path) -> base::Status {
    switch (v.kind()) {
      case json::kind::null: return base::Ok();
      case json::kind::int64: out = v.get_int64(); return base::Ok();
      case json::kind::uint64:
        if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
          out = static_cast<std::int64_t>(v.get_uint64());
          return base::Ok();
        }
        break;
      case json::kind::double_: {
        double d = v.get_double();
        if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
          out = static_cast<std::int64_t>(d);
          return base::Ok();
        }
        return base::Fail(base::Errorf("json: cannot unmarshal number {} into {} of type int",
                                       base::FormatFloatG(d), path));
      }
      default: break;
    }
    return base::Fail(TypeError(v, path, "int"));
  };
}

FieldFn StrList(std::vector<std::string>& out) {
  return List<std::string>(
      out, [](const json::value& v, const std::string& path, std::string& s) -> base::Status {
        auto t = AsText(v, path);
        if (!t) return base::Fail(t.error());
        s = std::move(*t);
        return base::Ok();
      });
}

}  // namespace torvane::yaml
