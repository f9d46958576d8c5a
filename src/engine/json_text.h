// JSON text as Go's encoding/json writes it: compact, strings with HTML-safe escapes, float64
// numbers in Go's shortest form. Members keep their insertion order, so a writer controls the order
// on the wire.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace torvane::engine {

// Compact JSON text of v.
std::string MarshalJSON(const boost::json::value& v);

// A float64 as Go's encoding/json writes it ("0.25", "1e-7", "1e+21", "3").
std::string FormatJSONFloat(double v);

}  // namespace torvane::engine
