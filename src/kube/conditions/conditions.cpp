#include "src/kube/conditions/conditions.h"

namespace torvane::conditions {

namespace {

// The first condition of the type in a status.conditions list; missing when none.
k8s::Value Find(k8s::Value conditions, std::string_view type) {
  for (k8s::Value c : conditions.Items()) {
    if (c[k8s::keys::type].String() == type) return c;
  }
  return {};
}

std::string_view StatusOf(k8s::Value conditions, std::string_view type) {
  return Find(conditions, type)["status"].String();
}

}  // namespace

bool PodIsReady(const k8s::Pod& pod) { return StatusOf(pod.Conditions(), "Ready") == "True"; }

std::string NodeCond(const k8s::Node& node, std::string_view type) {
  k8s::Value c = Find(node.Conditions(), type);
  if (!c) return "Unknown";
  return std::string(c["status"].String());
}

bool JobCond(const k8s::Job& job, std::string_view type) {
  return StatusOf(job.Status()[k8s::keys::conditions], type) == "True";
}

bool ProgressDeadlineExceeded(const k8s::Deployment& deployment) {
  for (k8s::Value c : deployment.Status()[k8s::keys::conditions].Items()) {
    if (c[k8s::keys::type].String() == "Progressing" && c["status"].String() == "False" &&
        c[k8s::keys::reason].String() == "ProgressDeadlineExceeded") {
      return true;
    }
  }
  return false;
}

}  // namespace torvane::conditions
