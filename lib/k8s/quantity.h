// Kubernetes resource quantities ("100m", "1Gi", "1e3", "0.5"), with the API machinery's parsing,
// rounding, comparison and canonical text.
//
// A quantity is a decimal number with a suffix: binary SI (Ki, Mi, Gi, Ti, Pi, Ei), decimal SI
// (n, u, m, "", k, M, G, T, P, E) or a decimal exponent (e3, E-2). Parsing follows Kubernetes
// exactly: values are rounded up (away from zero) to nano units, capped at 2^63-1, and remember
// their format so that `String` gives the same canonical text Kubernetes prints ("1.5Gi" prints as
// "1536Mi", "0.5" as "500m", "1000" as "1k"; a text already canonical is kept as written).
//
// Quantities are immutable values; safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

class Quantity {
 public:
  enum class Format : std::uint8_t { kDecimalExponent, kBinarySI, kDecimalSI };

  // Zero, in the decimal SI format.
  Quantity() = default;

  // Parses a quantity. Errors quote the text: cannot parse quantity "12x": quantities must match
  // the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$' (or "unable to parse
  // quantity's suffix", "unable to parse numeric part of quantity").
  static base::Result<Quantity> Parse(std::string_view text);
  // Reads a quantity from an object field: a JSON string, or a JSON number taken as its text.
  static base::Result<Quantity> FromValue(Value v);

  // The canonical text.
  std::string String() const;
  Format format() const { return format_; }

  // The value rounded up (away from zero) to a whole number, in units (Value), milli-units
  // (MilliValue) or units of 10^scale (ScaledValue(-3) == MilliValue()). Results outside the int64
  // range saturate.
  std::int64_t Value() const { return ScaledValue(0); }
  std::int64_t MilliValue() const { return ScaledValue(-3); }
  std::int64_t ScaledValue(int scale) const;
  // The nearest double.
  double AsApproximateFloat64() const;

  bool IsZero() const { return unscaled_ == 0; }
  int Sign() const { return unscaled_ < 0 ? -1 : (unscaled_ > 0 ? 1 : 0); }
  // -1, 0 or 1 as this quantity is less than, equal to or greater than `other` (exact).
  int Cmp(const Quantity& other) const;
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Quantity& a, const Quantity& b) {
    return a.Cmp(b) <=> 0;
  }

 private:
  __int128 unscaled_ = 0;  // the value is unscaled_ × 10^scale_
  std::int32_t scale_ = 0;
  Format format_ = Format::kDecimalSI;
  std::string text_;  // the parsed text when it was already canonical
};

}  // namespace torvane::k8s
