// CEL views of the daemon's object representations: boost::json values and k8s::Object cursors,
// read lazily by the CEL engine through its host-access interface, without copying.
//
// Lifetime: the viewed data must stay alive and unchanged while the returned cel::Value, and any
// value read from it during evaluation, is in use.
//
// Thread safety: the access objects are stateless singletons; views may be read from any thread.
#pragma once

#include <boost/json.hpp>

#include "lib/cel/cel.h"
#include "lib/k8s/object.h"

namespace torvane::celobj {

// A CEL value reading `v`: objects are maps from string, arrays are lists, numbers keep their JSON
// kind (int64 as int, uint64 as uint, double as double).
cel::Value FromJSON(const boost::json::value& v);

// The host access behind FromJSON.
const cel::HostAccess& JSONAccess();

// A CEL value reading a cursor of a compact object: numbers whose text is an integer within int64
// read as int, every other number as double (as Kubernetes' own JSON decoding does). A missing
// cursor reads as null.
cel::Value FromObject(k8s::Value v);

// The host access behind FromObject.
const cel::HostAccess& ObjectAccess();

// A deep copy of a CEL value as JSON (maps with non-string keys use the keys' text; timestamps,
// durations, bytes and types become their text). Used where a CEL result must outlive its inputs.
boost::json::value ToJSON(const cel::Value& v);

}  // namespace torvane::celobj
