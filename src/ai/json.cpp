#include "src/ai/json.h"

#include <limits>
#include <string>

#include <boost/json.hpp>

namespace torvane::ai {

namespace json = boost::json;

std::optional<std::string> StringMember(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const json::value* m = o->if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

bool ReadJSONString(const json::value* v, std::string& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool ReadJSONInt(const json::value* v, std::int64_t& out) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

bool ReadJSONFloat(const json::value* v, double& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->to_number<double>();
  return true;
}

}  // namespace torvane::ai
