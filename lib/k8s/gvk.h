// Group/version/kind and group/version/resource names: parsing the API machinery's forms
// ("apps/v1", "deployments.v1.apps") and the daemon's keys ("apps/v1/Deployment", "v1/Pod",
// "apps/v1/deployments", "v1/pods": group, version and name joined by "/", the group left out for
// the core group).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

struct GroupVersion {
  std::string group;
  std::string version;

  bool Empty() const { return group.empty() && version.empty(); }
  // "apps/v1", or "v1" for the core group (the apiVersion field's form).
  std::string String() const;
  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
};

// Parses an apiVersion: "" and "/" give the empty group version, "v1" the core group, "apps/v1" a
// group. More than one "/" is an error: unexpected GroupVersion string: a/b/c.
base::Result<GroupVersion> ParseGroupVersion(std::string_view text);

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GetGroupVersion() const { return {group, version}; }
  std::string APIVersion() const { return GetGroupVersion().String(); }
  // "apps/v1/Deployment", or "v1/Pod" for the core group.
  std::string Key() const;
  // "apps/v1, Kind=Deployment", as the API machinery prints it.
  std::string String() const;
  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// The kind of an object from its apiVersion and kind; an unparsable apiVersion gives the kind
// alone, as the API machinery does.
GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind);
// The same, read from an object's "apiVersion" and "kind".
GroupVersionKind ObjectKind(Value object);

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;

  GroupVersion GetGroupVersion() const { return {group, version}; }
  // "apps/v1/deployments", or "v1/pods" for the core group.
  std::string Key() const;
  // "apps/v1, Resource=deployments", as the API machinery prints it.
  std::string String() const;
  friend bool operator==(const GroupVersionResource&, const GroupVersionResource&) = default;
  friend auto operator<=>(const GroupVersionResource&, const GroupVersionResource&) = default;
};

struct GroupResource {
  std::string group;
  std::string resource;
  friend bool operator==(const GroupResource&, const GroupResource&) = default;
};

// Parses a key of the form Key() writes: "v1/pods" or "apps/v1/deployments" (also for kinds:
// "v1/Pod", "apps/v1/Deployment"). Errors quote the text.
base::Result<GroupVersionResource> ParseGVRKey(std::string_view key);
base::Result<GroupVersionKind> ParseGVKKey(std::string_view key);

// "deployments.apps" -> {apps, deployments}; "pods" -> {"", pods}.
GroupResource ParseGroupResource(std::string_view text);
// "deployments.v1.apps" -> the full resource (when the text has at least two dots) and the
// group/resource reading of the same text, as kubectl reads resource arguments.
std::pair<std::optional<GroupVersionResource>, GroupResource> ParseResourceArg(std::string_view arg);

}  // namespace torvane::k8s
