// The row of one Kubernetes Event and its count text, and the JSON form of rows for blobs that carry
// them (the overview's recent warnings). Events come in two styles (count with first and last
// timestamps, or a series with its own count and last observed time); eventTime and
// eventFirstTime (helpers.h) give every event one last and one first time whichever it uses.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/k8s/typed.h"
#include "src/kube/rows.h"

namespace torvane::kube {

// "%d" of the count; "%d over %s" (durShort of last - first) when the count is above 1, the first
// time is set and the last lies at least 2 h after it.
std::string eventCountText(std::int64_t count, base::SysTime first, base::SysTime last);

// The row of an Event: id, name and namespace of the Event object, Created its eventTime; cells
// "type" (tone "warn" for "Warning", else "muted"), "reason" (tone "warn" for a Warning event),
// "object" (involved kind "/" name), "message" (white space runs collapsed, ends trimmed) and
// "count" (muted; eventCountText of the event's count and its first and last time).
Row eventRow(const k8s::Event& ev);

// JSON forms with the rows' keys: a cell {"t", "tone", "barUse", "barCap"} and a row {"id", "name",
// "namespace", "created", "cells", "pod", "labels"}, empty or zero members left out ("cells"
// always written).
boost::json::value ToJson(const Cell& cell);
boost::json::value ToJson(const Row& row);

}  // namespace torvane::kube
