#include "lib/k8s/intorstr.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace torvane::k8s {

base::Result<IntOrString> IntOrString::FromValue(Value v) {
  if (auto s = v.GetString()) return FromString(std::string(*s));
  if (auto i = v.GetInt()) {
    if (*i >= std::numeric_limits<std::int32_t>::min() &&
        *i <= std::numeric_limits<std::int32_t>::max()) {
      return FromInt(static_cast<std::int32_t>(*i));
    }
  }
  return base::Fail(fmt::format("invalid IntOrString value {}", v.ToJson()));
}

base::Result<std::int64_t> GetScaledValueFromIntOrPercent(const IntOrString& v, std::int64_t total,
                                                          bool round_up) {
  if (!v.IsString()) return static_cast<std::int64_t>(v.IntValue());
  const std::string& s = v.StrValue();
  if (s.empty() || s.back() != '%') {
    return base::Fail(fmt::format(
        "invalid value for IntOrString: invalid type: string is not a percentage ({:?})", s));
  }
  std::int64_t percent = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size() - 1;
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, percent);
  if (first == last || ec != std::errc() || p != last) {
    return base::Fail(fmt::format(
        "invalid value for IntOrString: invalid value {:?}: strconv.Atoi: parsing {:?}: invalid "
        "syntax",
        s, s.substr(0, s.size() - 1)));
  }
  const double scaled = static_cast<double>(percent) * static_cast<double>(total) / 100;
  const double rounded = round_up ? std::ceil(scaled) : std::floor(scaled);
  return static_cast<std::int64_t>(rounded);
}

}  // namespace torvane::k8s
