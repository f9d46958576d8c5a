// Discovery: the server's version, API groups and the resources each group version serves.
// ServerPreferredResources asks every group for its preferred version and tolerates groups that fail
// (an aggregated API whose backend is down): the lists that answered come back together with the
// failures, named by group version.
//
// Thread-safe (stateless apart from the shared client).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/client/client.h"

namespace torvane::k8s {

// Tag of the error that reports failed group versions (see PreferredResources::Error).
inline constexpr std::string_view kGroupDiscoveryTag = "k8s.group_discovery";

struct APIResource {
  std::string name;  // "deployments", or "pods/log" for a subresource
  std::string singular_name;
  bool namespaced = false;
  std::string group;  // the group version's, unless the resource names its own
  std::string version;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  bool HasVerb(std::string_view v) const;
};

struct APIResourceList {
  std::string group_version;  // "apps/v1" or "v1"
  std::vector<APIResource> resources;
};

struct APIGroup {
  std::string name;  // "" for the core group
  std::vector<std::string> versions;  // group versions, "apps/v1"
  std::string preferred;               // the preferred group version
};

struct PreferredResources {
  std::vector<APIGroup> groups;        // every group of the server (the core group first)
  std::vector<APIResourceList> lists;  // in the server's group order
  std::map<std::string, base::Error> failed;  // group version -> its error
  // nullopt when every group answered; else an error tagged kGroupDiscoveryTag reading
  // "unable to retrieve the complete list of server APIs: gv: err, gv: err" (sorted by group version).
  std::optional<base::Error> Error() const;
};

class Discovery {
 public:
  explicit Discovery(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<VersionInfo> ServerVersion(const Context& ctx) const { return client_->ServerVersion(ctx); }
  // The core group ("v1" from /api) first, then the groups of /apis.
  base::Result<std::vector<APIGroup>> ServerGroups(const Context& ctx) const;
  // The groups of /apis alone (empty from a server without it).
  base::Result<std::vector<APIGroup>> ServerAPIGroups(const Context& ctx) const;
  // The resources of one group version ("apps/v1", or "v1" for the core group). A group version not
  // of Kubernetes' shape is refused before anything is sent (ValidateGroupVersionText, code 400).
  base::Result<APIResourceList> ServerResourcesForGroupVersion(const Context& ctx, const std::string& gv) const;
  // Fails only when the group list itself cannot be read.
  base::Result<PreferredResources> ServerPreferredResources(const Context& ctx) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace torvane::k8s
