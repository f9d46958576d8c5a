// libFuzzer target: any input is read as a YAML document (both key modes) and as a stream of
// documents. A document that converts is written back as YAML, which must read back to the same
// JSON. Nothing may crash, hang or read out of bounds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "lib/yaml/yaml.h"

namespace {

using namespace torvane;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n  a: %.*s\n  b: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// JSON equality where numbers compare by value (YAML writes 2.0 as 2, which reads back as an int).
bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.kind() == b.kind()) return a == b;
    return a.to_number<double>() == b.to_number<double>();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!Same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const auto* other = y.if_contains(kv.key());
      if (other == nullptr || !Same(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Whether a mapping key may pass YAML's 1024-character limit for implicit keys once escaped (up
// to four characters a byte), which the writer does not switch to explicit "? " keys for.
bool LongKey(const boost::json::value& v) {
  if (v.is_array()) {
    for (const auto& x : v.get_array())
      if (LongKey(x)) return true;
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object())
      if (kv.key().size() > 250 || LongKey(kv.value())) return true;
  }
  return false;
}

void RoundTrip(const boost::json::value& v) {
  if (LongKey(v)) return;
  const std::string text = yaml::FromJSON(v);
  auto back = yaml::ToJSON(text);
  if (!back) Fail("written YAML does not read back", text, back.error().Message());
  if (!Same(v, *back))
    Fail("YAML round trip changed the value", boost::json::serialize(v), boost::json::serialize(*back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = yaml::ToJSON(text);
  // The reader also takes UTF-16/32 (by byte order mark) and passes bytes that are not UTF-8
  // through, and a byte order mark at the start of what is written back is dropped on reading;
  // the round trip is checked for UTF-8 input without such marks.
  const bool plain_utf8 = base::ValidUTF8(text) && text.find("\xEF\xBB\xBF") == std::string_view::npos &&
                          text.find('\0') == std::string_view::npos;
  if (lenient && plain_utf8) RoundTrip(*lenient);
  auto strict = yaml::ToJSON(text, yaml::Keys::kRefuseRepeat);
  if (strict && !lenient) Fail("strict decoding accepts what lenient refuses", text);

  std::istringstream in{std::string(text)};
  yaml::StreamDecoder dec(in, 64);
  for (int i = 0; i < 1000; ++i) {
    auto doc = dec.Next();
    if (!doc || !*doc) break;
  }

  if (size >= sizeof(double)) {
    double d;
    __builtin_memcpy(&d, data, sizeof d);
    (void)yaml::FormatFloat32G(d);
  }
  return 0;
}
