// IntOrString: a field that holds either a whole number or a text (ports, maxUnavailable,
// minAvailable), with the API machinery's percentage scaling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

class IntOrString {
 public:
  IntOrString() = default;
  static IntOrString FromInt(std::int32_t v) {
    IntOrString x;
    x.int_ = v;
    return x;
  }
  static IntOrString FromString(std::string s) {
    IntOrString x;
    x.is_string_ = true;
    x.str_ = std::move(s);
    return x;
  }
  // Reads an object field: a JSON number (an integer within int32) or a JSON string. Other values,
  // and a missing one, are errors quoting the JSON.
  static base::Result<IntOrString> FromValue(Value v);

  bool IsString() const { return is_string_; }
  std::int32_t IntValue() const { return int_; }
  const std::string& StrValue() const { return str_; }
  // The number in decimal, or the text.
  std::string String() const { return is_string_ ? str_ : std::to_string(int_); }

  friend bool operator==(const IntOrString&, const IntOrString&) = default;

 private:
  bool is_string_ = false;
  std::int32_t int_ = 0;
  std::string str_;
};

// The value scaled against `total`: a number as it is; a text "N%" as N percent of total, rounded
// up or down. Other texts are errors: invalid value for IntOrString: invalid type: string is not a
// percentage ("...") / invalid value "x%": ... .
base::Result<std::int64_t> GetScaledValueFromIntOrPercent(const IntOrString& v, std::int64_t total,
                                                          bool round_up);

}  // namespace torvane::k8s
