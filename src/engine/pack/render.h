// The offline mode `torvaned packs render --packs DIR [FILE ...]`: loads a pack directory, reads
// Kubernetes objects (YAML or JSON, several per input, Lists unrolled) from the files or standard
// input, and prints what the packs say about each object: columns, health, relations and summary.
//
// Single-threaded; normal output goes to `out`, the option parser's messages to `err`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "src/engine/pack/pack.h"

namespace torvane::pack {

// Runs the subcommand with the arguments that follow "packs" (so args[0] should be "render").
// An error means exit status 1; the caller writes its text as one log line on standard error.
base::Status runPacks(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      std::ostream& err);

// Renders every object of one input against one time taken at its start. Prints
// "no resources on input" when the input holds no object.
base::Status renderStream(std::istream& in, const Registry& reg, std::ostream& out);

// The objects of one document: the map entries of `items` for a kind ending in "List" whose items
// are a list, otherwise the document itself.
std::vector<const boost::json::value*> flatten(const boost::json::value& doc);

// Prints one object's block.
void renderOne(const boost::json::value& obj, const Registry& reg, base::SysTime now,
               std::ostream& out);

// One digit after the decimal point (ties to even), a trailing ".0" dropped: 2, 0.2, 1.8; the
// non-finite values read +Inf, -Inf and NaN.
std::string trimFloat(double v);

}  // namespace torvane::pack
