// The transforms applied while cached objects are built (see cluster.h).
#include <array>

#include "src/kube/cluster.h"

namespace torvane::kube {

namespace {

using k8s::PathStep;
using k8s::TransformDecision;

constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";
// base64("torvane:redacted"): a Secret's data values are base64 on the wire.
constexpr std::string_view kRedactedBase64 = "dG9ydmFuZTpyZWRhY3RlZA==";

bool IsMember(const PathStep& s, std::string_view key) { return !s.is_index && s.key == key; }

// managedFields and the last-applied annotation; the decision for every other member is "keep".
TransformDecision StripMetadata(std::span<const PathStep> path, std::string_view key) {
  if (path.size() == 1 && IsMember(path[0], "metadata") && key == "managedFields") return TransformDecision::Drop();
  if (path.size() == 2 && IsMember(path[0], "metadata") && IsMember(path[1], "annotations") && key == kLastApplied) {
    return TransformDecision::Drop();
  }
  return TransformDecision::Keep();
}

class StripTransform final : public k8s::Transform {
 public:
  explicit StripTransform(bool secrets) : secrets_(secrets) {}

  std::span<const std::string_view> RootFields() const override {
    if (!secrets_) return {};
    return fields_;
  }

  TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                             std::span<const std::string_view> root) const override {
    if (secrets_) {
      if (path.empty() && key == "stringData") return TransformDecision::Drop();
      if (path.size() == 1 && IsMember(path[0], "data")) {
        if (root[0] == "kubernetes.io/tls" && key == "tls.crt") return TransformDecision::Keep();
        return TransformDecision::ReplaceWithString(kRedactedBase64);
      }
    }
    return StripMetadata(path, key);
  }

 private:
  const bool secrets_;
  std::array<std::string_view, 1> fields_{"type"};
};

class CRDTransform final : public k8s::Transform {
 public:
  TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                             std::span<const std::string_view>) const override {
    if (path.empty() && key == "status") return TransformDecision::Drop();
    if (path.size() == 3 && IsMember(path[0], "spec") && IsMember(path[1], "versions") && path[2].is_index &&
        (key == "schema" || key == "subresources")) {
      return TransformDecision::Drop();
    }
    if (path.size() == 1 && IsMember(path[0], "metadata") && key == "managedFields") return TransformDecision::Drop();
    return TransformDecision::Keep();
  }
};

}  // namespace

const k8s::Transform& stripTransform(bool secrets) {
  static const StripTransform plain(false), secret(true);
  return secrets ? secret : plain;
}

const k8s::Transform& stripTransformFor(const k8s::GVR& gvr) {
  return stripTransform(gvr.group.empty() && gvr.resource == "secrets");
}

const k8s::Transform& stripCRDSchemas() {
  static const CRDTransform t;
  return t;
}

}  // namespace torvane::kube
