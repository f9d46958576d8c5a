#include "src/kube/timeline/running.h"

#include <set>
#include <string_view>

namespace torvane::timeline {

std::vector<k8s::Value> RunningContainers(k8s::Value pod_spec) {
  std::vector<k8s::Value> out;
  for (k8s::Value c : pod_spec[k8s::keys::initContainers].Items()) {
    if (c[k8s::keys::restartPolicy].String() == "Always") out.push_back(c);
  }
  for (k8s::Value c : pod_spec[k8s::keys::containers].Items()) out.push_back(c);
  return out;
}

std::vector<k8s::Value> RunningContainerStatuses(k8s::Value pod) {
  std::set<std::string_view> sidecars;
  for (k8s::Value c : pod[k8s::keys::spec][k8s::keys::initContainers].Items()) {
    if (c[k8s::keys::restartPolicy].String() == "Always") sidecars.insert(c[k8s::keys::name].String());
  }
  std::vector<k8s::Value> out;
  for (k8s::Value s : pod[k8s::keys::status][k8s::keys::initContainerStatuses].Items()) {
    if (sidecars.contains(s[k8s::keys::name].String())) out.push_back(s);
  }
  for (k8s::Value s : pod[k8s::keys::status][k8s::keys::containerStatuses].Items()) out.push_back(s);
  return out;
}

}  // namespace torvane::timeline
