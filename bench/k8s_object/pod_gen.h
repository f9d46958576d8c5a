// Realistic pods for the object benchmarks: about 6.8 KB of compact JSON each (no managed fields;
// 6 labels, 3 annotations, a ReplicaSet owner, 2 containers with ports, env, resources, probes and
// mounts; 3 volumes; a Running status with 4 conditions and 2 container statuses), over 50
// namespaces.
#pragma once

#include <string>

namespace torvane::bench {

// The compact JSON of the i-th generated pod (deterministic).
std::string GeneratePodJson(int i);

}  // namespace torvane::bench
