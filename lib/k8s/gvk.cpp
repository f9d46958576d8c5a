#include "lib/k8s/gvk.h"

#include <algorithm>

#include <fmt/format.h>

namespace torvane::k8s {
namespace {

// Splits a key into two or three "/"-separated non-empty parts.
base::Result<std::vector<std::string>> SplitKey(std::string_view key, std::string_view what) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    parts.emplace_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const bool empty_part = std::any_of(parts.begin(), parts.end(),
                                      [](const std::string& p) { return p.empty(); });
  if (parts.size() < 2 || parts.size() > 3 || empty_part) {
    return base::Fail(fmt::format("invalid {} key {:?}: want [group/]version/name", what, key));
  }
  if (parts.size() == 2) parts.insert(parts.begin(), "");
  return parts;
}

std::string JoinKey(const std::string& group, const std::string& version, const std::string& name) {
  return group.empty() ? version + "/" + name : group + "/" + version + "/" + name;
}

}  // namespace

std::string GroupVersion::String() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

base::Result<GroupVersion> ParseGroupVersion(std::string_view text) {
  if (text.empty() || text == "/") return GroupVersion{};
  switch (std::count(text.begin(), text.end(), '/')) {
    case 0:
      return GroupVersion{"", std::string(text)};
    case 1: {
      const std::size_t i = text.find('/');
      return GroupVersion{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
    }
    default:
      return base::Fail(fmt::format("unexpected GroupVersion string: {}", text));
  }
}

std::string GroupVersionKind::Key() const { return JoinKey(group, version, kind); }

std::string GroupVersionKind::String() const {
  return group + "/" + version + ", Kind=" + kind;
}

GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind) {
  auto gv = ParseGroupVersion(api_version);
  if (!gv) return GroupVersionKind{"", "", std::string(kind)};
  return GroupVersionKind{gv->group, gv->version, std::string(kind)};
}

GroupVersionKind ObjectKind(Value object) {
  return FromAPIVersionAndKind(object[keys::apiVersion].String(), object[keys::kind].String());
}

std::string GroupVersionResource::Key() const { return JoinKey(group, version, resource); }

std::string GroupVersionResource::String() const {
  return group + "/" + version + ", Resource=" + resource;
}

base::Result<GroupVersionResource> ParseGVRKey(std::string_view key) {
  auto parts = SplitKey(key, "resource");
  if (!parts) return base::Fail(parts.error());
  return GroupVersionResource{(*parts)[0], (*parts)[1], (*parts)[2]};
}

base::Result<GroupVersionKind> ParseGVKKey(std::string_view key) {
  auto parts = SplitKey(key, "kind");
  if (!parts) return base::Fail(parts.error());
  return GroupVersionKind{(*parts)[0], (*parts)[1], (*parts)[2]};
}

GroupResource ParseGroupResource(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return GroupResource{"", std::string(text)};
  return GroupResource{std::string(text.substr(dot + 1)), std::string(text.substr(0, dot))};
}

std::pair<std::optional<GroupVersionResource>, GroupResource> ParseResourceArg(std::string_view arg) {
  std::optional<GroupVersionResource> gvr;
  if (std::count(arg.begin(), arg.end(), '.') >= 2) {
    const std::size_t a = arg.find('.');
    const std::size_t b = arg.find('.', a + 1);
    gvr = GroupVersionResource{std::string(arg.substr(b + 1)), std::string(arg.substr(a + 1, b - a - 1)),
                               std::string(arg.substr(0, a))};
  }
  return {gvr, ParseGroupResource(arg)};
}

}  // namespace torvane::k8s
