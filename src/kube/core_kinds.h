// The 28 core kinds: the Kubernetes resource types the daemon keeps a full watch cache and a live
// list of, the lookups between their three names (kind id "pods", Kind "Pod", resource key
// "v1/pods"), and the resource types the generic watches never take.
//
// Everything here is built once, on first use, and read-only afterwards: safe from any thread.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace torvane::kube {

// A resource type: API group (empty for the core group), version and plural resource name.
struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;

  auto operator<=>(const GroupVersionResource&) const = default;
};

// One row of the core kind table.
struct CoreKind {
  std::string ID;  // short kind id used by topic keys, Rows and the API ("pods", "pvcs")
  GroupVersionResource GVR;
  std::string Kind;        // as the API server writes it ("Pod")
  std::string APIVersion;  // as objects carry it ("v1", "apps/v1")
  bool Namespaced = false;
};

// The 28 rows in their fixed order (walked in this order by pack columns, pack tabs and search).
const std::vector<CoreKind>& coreKinds();

// Lookups; nullptr when not found. Kind is matched exactly (case-sensitive).
const CoreKind* CoreKindByID(std::string_view id);
const CoreKind* CoreKindByKind(std::string_view kind);
const CoreKind* CoreKindByGVRKey(std::string_view key);

// The resource key: "group/version/resource", or "version/resource" for the core group.
std::string gvrKey(std::string_view group, std::string_view version, std::string_view resource);

// The kind id of a Kind: the core row's ID, else the Kind in lower case followed by "s" (no other
// plural rule: "Gateway" gives "gateways", "Policy" gives "policys").
std::string KindID(std::string_view kind);

// The ID of the first core row whose APIVersion + "/" + Kind equals `gvk` ("v1/Pod" gives "pods",
// "apps/v1/Deployment" gives "deployments"); empty when none does.
std::string coreKindIDByGVK(std::string_view gvk);

// Splits a resource key on every "/": two parts are version and resource of the core group, three
// are group, version and resource ("/v1/pods" has the empty core group). The group must be empty
// or a lower-case DNS subdomain, the version and resource lower-case DNS labels (k8s::ValidateGVR).
// Any other count or shape fails with the status-coded error 400 "malformed gvr \"KEY\"".
base::Result<GroupVersionResource> parseGVR(std::string_view key);
// The key of the type that `key` names, as gvrKey writes it ("/v1/pods" gives "v1/pods"): watches,
// their dirty marks and list look-ups go by this key, so that spellings of one type share them. A
// key that does not parse comes back unchanged.
std::string canonicalGVRKey(std::string_view key);

// The resource types generic watches never watch: endpoints, endpoint slices, events.k8s.io
// events, leases and token reviews.
const std::set<GroupVersionResource>& unwatchedGVRs();

}  // namespace torvane::kube
