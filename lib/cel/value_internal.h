// Representation details of values shared by the engine's own sources (not part of the API).
#pragma once

#include <string>
#include <type_traits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/cel/cel.h"

namespace torvane::cel {

struct ListData {
  std::vector<Value> items;
};

struct MapData {
  std::vector<std::pair<Value, Value>> entries;
  // Position of each string key, built for larger maps so that lookups stay constant time.
  std::unordered_map<std::string_view, std::size_t> string_index;
};

// Fast paths into Value for the evaluator.
struct ValueOps {
  static const ListData* List(const Value& v) {
    return v.host_ ? nullptr : static_cast<const ListData*>(v.ref_.get());
  }
  static const MapData* Map(const Value& v) {
    return v.host_ ? nullptr : static_cast<const MapData*>(v.ref_.get());
  }
  static const HostRef* Host(const Value& v) { return v.host_ ? &v.u_.h : nullptr; }
  // A string value borrowing `s` but keeping `owner` (the payload of `from`) alive.
  static Value Substring(const Value& from, std::string_view s) {
    Value v;
    v.kind_ = from.kind_;
    v.u_.s = {s.data(), s.size()};
    v.ref_ = from.ref_;
    return v;
  }
  // The same string or bytes without an owner: valid while the original lives.
  static Value Borrow(const Value& v) {
    Value r = v;
    r.ref_.reset();
    return r;
  }
  static Value MakeTimestamp(std::int64_t seconds, std::int32_t nanos) {
    Value v;
    v.kind_ = ValueKind::kTimestamp;
    v.u_.t = {seconds, nanos};
    return v;
  }
  static Value MapUnchecked(std::vector<std::pair<Value, Value>> entries);

  // Calls f(key, value) for each entry of a map in order until f returns false; host maps are
  // walked with ForEachEntry.
  template <typename F>
  static void ForEachEntry(const Value& map, F&& f) {
    if (!map.host_) {
      for (const auto& [k, v] : static_cast<const MapData*>(map.ref_.get())->entries) {
        if (!f(k, v)) return;
      }
      return;
    }
    using Fn = std::remove_reference_t<F>;
    const HostRef& h = map.u_.h;
    h.access->ForEachEntry(
        h,
        [](void* ctx, std::string_view key, const HostRef& value) -> bool {
          return (*static_cast<Fn*>(ctx))(Value::StringView(key), Value::Host(value));
        },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

  // Calls f(element) for each element of a list in order until f returns false; host lists are
  // walked with NextElement.
  template <typename F>
  static void ForEachElement(const Value& list, F&& f) {
    if (!list.host_) {
      for (const Value& v : static_cast<const ListData*>(list.ref_.get())->items) {
        if (!f(v)) return;
      }
      return;
    }
    const HostRef& h = list.u_.h;
    std::size_t n = h.access->Size(h);
    if (n == 0) return;
    HostRef at = h.access->Element(h, 0);
    for (std::size_t i = 0;; ++i) {
      if (!f(Value::Host(at))) return;
      if (i + 1 >= n) return;
      at = h.access->NextElement(h, at, i);
    }
  }
};

// Valid range of timestamps in seconds since the epoch: 0001-01-01T00:00:00Z..9999-12-31T23:59:59Z.
inline constexpr std::int64_t kMinTimestampSeconds = -62135596800;
inline constexpr std::int64_t kMaxTimestampSeconds = 253402300799;

// Go's strconv.FormatFloat(v, 'g', -1, 64) (the text CEL gives for string(double)).
std::string FormatDouble(double d);
// "1.5s", "-0.000000001s", "3600s": the seconds of a duration with up to nine fractional digits.
std::string FormatDurationText(std::int64_t nanos);
// RFC 3339 text in UTC; the fraction of a second, when not zero, without trailing zeros.
std::string FormatTimestampText(Timestamp t);
// A CEL string literal for s ("..." with escapes for quotes, backslashes and control bytes).
std::string QuoteString(std::string_view s);

// CEL ordering of two values of comparable kinds: -1, 0, 1; nullopt when they do not compare
// (different non-numeric kinds, NaN, lists, ...).
std::optional<int> CompareValues(const Value& a, const Value& b);

}  // namespace torvane::cel
