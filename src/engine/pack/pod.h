// The pod readings behind the pack functions podStatus, readyContainers, totalContainers and
// restarts, over a CEL value holding a pod object. A value that does not read as a pod (not a map
// of text keys, or a field of the Pod type holding the wrong type, such as labels that are not a
// map of strings) is no pod. The kind is not looked at.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/cel/cel.h"

namespace torvane::pack {

// (status word, tone) of the pod; ("", "muted") for no pod.
std::pair<std::string, std::string> podStatusOf(const cel::Value& v);

struct PodCounts {
  std::int64_t ready = 0;     // ready statuses among the running containers
  std::int64_t total = 0;     // native sidecars of the spec plus its app containers
  std::int64_t restarts = 0;  // restart counts summed over the running containers' statuses
};
// All zero for no pod.
PodCounts podCounts(const cel::Value& v);

}  // namespace torvane::pack
