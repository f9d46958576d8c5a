// Pieces shared by the action, YAML-view, Helm and pack-install sources; not part of the module's
// interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "lib/base/error.h"
#include "lib/k8s/client/client.h"
#include "src/kube/cluster.h"

namespace torvane::kube {

// An apiVersion split into group and version: "apps/v1", or "v1" for the core group (empty group).
// More than one "/" is malformed: ok is false and both parts are empty.
struct GroupVersion {
  std::string group;
  std::string version;
  bool ok = true;
};
GroupVersion splitAPIVersion(std::string_view api_version);

// The text or object member of a JSON object; empty / null when absent or of another type.
std::string_view textAt(const boost::json::object& obj, std::string_view key);
const boost::json::object* objectAt(const boost::json::object& obj, std::string_view key);

// The cluster's dynamic client; 500 when it has none (fixture clusters).
base::Result<std::shared_ptr<k8s::Client>> dynamicClient(const Cluster& c);

// Refuses an object name that is not one path segment, as the reference client does ("resource name
// may not be empty"; ".", ".." and names holding "/" or "%" too): without one, a request would
// address the whole collection or another path. The refusal carries code 400.
base::Status requireName(std::string_view name);

// resource() for one named object: its errors first, then requireName's.
base::Result<k8s::ResourceClient> namedResource(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                                std::string_view ns, std::string_view name);

// `s` with ASCII letters in lower case.
std::string asciiLower(std::string_view s);

// One manifest document as an object: YAML (or JSON) decoded leniently; an empty document is an
// empty object; anything but a mapping fails. Errors are the decoder's own texts.
base::Result<boost::json::object> decodeManifest(std::string_view doc);

}  // namespace torvane::kube
