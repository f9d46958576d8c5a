// Saturating integer arithmetic for figures a cluster controls.
//
// Quantities, usage samples, replica counts and times come from objects anybody with write access to
// a cluster can set (a memory limit of 7Ei is a valid quantity). Arithmetic over them must neither
// overflow (undefined behaviour for signed integers) nor wrap into a plainly wrong figure: these
// helpers clamp to the int64 range instead. Header-only and free of state; safe from any thread.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace torvane::base {

inline constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

// a + b, clamped to the int64 range.
constexpr std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : kMinInt64;
  return r;
}

// a - b, clamped to the int64 range.
constexpr std::int64_t SatSub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMaxInt64 : kMinInt64;
  return r;
}

// a × b, clamped to the int64 range.
constexpr std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? kMaxInt64 : kMinInt64;
  return r;
}

// a × num / den in 128 bits, clamped to the int64 range (den must not be zero). Rounds toward zero.
constexpr std::int64_t SatMulDiv(std::int64_t a, std::int64_t num, std::int64_t den) {
  const __int128 v = static_cast<__int128>(a) * num / den;
  if (v > kMaxInt64) return kMaxInt64;
  if (v < kMinInt64) return kMinInt64;
  return static_cast<std::int64_t>(v);
}

// A double as int64, truncated toward zero and clamped; NaN is 0. A plain cast of a double outside
// the int64 range is undefined behaviour.
inline std::int64_t SatInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (d >= 9223372036854775808.0) return kMaxInt64;
  if (d < -9223372036854775808.0) return kMinInt64;
  return static_cast<std::int64_t>(d);
}

// a - b of two time points as nanoseconds, clamped. Times parsed from a cluster's objects span the
// years 1678 to 2262, so the plain difference of two of them (or of one and now) can overflow.
template <typename Clock>
std::chrono::nanoseconds SatDiff(std::chrono::time_point<Clock, std::chrono::nanoseconds> a,
                                 std::chrono::time_point<Clock, std::chrono::nanoseconds> b) {
  return std::chrono::nanoseconds(SatSub(a.time_since_epoch().count(), b.time_since_epoch().count()));
}

// Unix seconds as a system-clock time, saturating at the ends of its range (about the years 1678 to
// 2262): certificates say 9999-12-31 for "no expiry", and the plain conversion overflows there.
inline std::chrono::system_clock::time_point SatFromUnixSeconds(std::int64_t s) {
  using TimePoint = std::chrono::system_clock::time_point;
  constexpr std::int64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
  if (s >= kMax) return TimePoint::max();
  if (s <= -kMax) return TimePoint::min();
  return TimePoint(std::chrono::seconds(s));
}

}  // namespace torvane::base
