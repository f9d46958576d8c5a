// The standard library and the strings extension: typed declarations for the checker and the
// implementations the evaluator dispatches to.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/cel/cel.h"
#include "lib/cel/env_internal.h"

namespace torvane::cel {

using FunctionTable = std::map<std::string, FunctionDecl, std::less<>>;

// Operators (declared for type checking only; the evaluator implements them itself) and the
// standard functions.
const FunctionTable& StandardLibrary();
// charAt, indexOf, ..., strings.quote, format.
const FunctionTable& StringsLibrary();

// Whether the runtime values fit the overload's parameter types.
bool RuntimeMatches(const Overload& o, std::span<const Value> args);

// The error for a call that no overload accepts.
Value NoMatchingOverload(std::string_view function, std::span<const Value> args);

template <typename... Args>
Value Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Value::Error(fmt::format(f, std::forward<Args>(args)...));
}

// Conversion of a runtime value's kind to the type name that messages show.
std::string KindName(const Value& v);

// Time zone arithmetic for the timestamp accessors: the offset from UTC in seconds that applies at
// `seconds` in zone `tz` ("UTC", "+05:30", "-08:00", "America/New_York"); an error value for an
// unknown zone.
std::expected<std::int64_t, Value> ZoneOffset(std::string_view tz, std::int64_t seconds);

// RFC 3339 timestamp parsing; an error value when malformed or out of range.
Value ParseTimestamp(std::string_view s);

}  // namespace torvane::cel
