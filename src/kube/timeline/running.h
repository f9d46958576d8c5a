// The running containers of a pod, as the journal's pod and workload rules read them: native sidecars
// (init containers with restartPolicy "Always") in init-container order, then every app container.
#pragma once

#include <vector>

#include "lib/k8s/object.h"

namespace torvane::timeline {

// The running containers of a pod spec.
std::vector<k8s::Value> RunningContainers(k8s::Value pod_spec);
// The statuses of a pod's running containers: the init container statuses whose name is a native
// sidecar of the spec, in status order, then every app container status.
std::vector<k8s::Value> RunningContainerStatuses(k8s::Value pod);

}  // namespace torvane::timeline
