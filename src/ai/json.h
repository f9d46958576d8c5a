// JSON text as the AI code writes it: compact, strings escaped as Go's encoder escapes them
// (HTML-safe), numbers as Go writes float64 and integers. Members keep the order they were inserted
// in, so a writer controls the order on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "src/engine/json_text.h"

namespace torvane::ai {

using engine::FormatJSONFloat;
using engine::MarshalJSON;

// The member `key` of an object as a string; nullopt when v is not an object, the member is absent
// or null, or holds another type.
std::optional<std::string> StringMember(const boost::json::value& v, std::string_view key);

// Reads one member by Go's decoding rules: an absent (nullptr) or null value leaves `out` as it is
// and succeeds; a value of another type fails. Integers must be whole numbers within int64; floats
// take any number.
bool ReadJSONString(const boost::json::value* v, std::string& out);
bool ReadJSONInt(const boost::json::value* v, std::int64_t& out);
bool ReadJSONFloat(const boost::json::value* v, double& out);

}  // namespace torvane::ai
