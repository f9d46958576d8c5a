// Pieces of the pack loader shared between its source files; not for use outside the module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "lib/base/error.h"
#include "lib/cel/cel.h"
#include "src/engine/pack/pack.h"
#include "src/engine/userfiles.h"

namespace torvane::pack {

// The OS error texts and the white-space trim shared with the other loaders of user files.
using engine::TrimSpace;

// Strict decoding of one pack document (unknown keys refused; the YAML must already have refused
// repeated keys).
base::Status DecodePack(const boost::json::value& v, Pack& p);
// YAML text to a decoded (not yet validated) pack.
base::Result<std::unique_ptr<Pack>> DecodePackText(std::string_view text);

// Validation and compilation, in the order `Load` runs them.
base::Status compilePack(const cel::Env& env, Pack& p);
base::Status compileDescriptor(const cel::Env& env, Descriptor& d);
base::Status compileInstall(Install& in);
base::Status compilePages(const cel::Env& env, Pack& p);
base::Result<int> compileWidgets(const cel::Env& env, std::vector<Widget>& widgets, int count);

}  // namespace torvane::pack
