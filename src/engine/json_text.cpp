#include "src/engine/json_text.h"

#include <charconv>
#include <cmath>
#include <string>

#include <boost/json.hpp>

#include "lib/k8s/object.h"

namespace torvane::engine {

namespace json = boost::json;

namespace {

void Marshal(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      out += FormatJSONFloat(v.get_double());
      return;
    case json::kind::string:
      k8s::AppendJsonString(out, std::string_view(v.get_string()));
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        Marshal(out, item);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        k8s::AppendJsonString(out, std::string_view(kv.key()));
        out += ':';
        Marshal(out, kv.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string FormatJSONFloat(double v) {
  if (!std::isfinite(v)) return "null";  // Go refuses these; nothing here produces them
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // Go writes "1e-07" as "1e-7".
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string MarshalJSON(const json::value& v) {
  std::string out;
  Marshal(out, v);
  return out;
}

}  // namespace torvane::engine
