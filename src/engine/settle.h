// How long a container that has restarted must run before it counts as settled again: the one rule
// that the triage board's memory (whether a vanished problem's pod is recovering) and the diagnosis
// recovery checks (whether a pod has recovered) share. A container that never restarted is settled
// at once; after 1 to 4 restarts it must have run 60 s, after 5 or more 360 s, so that a container
// between two crashes is not taken for a healthy one.
//
// Pure functions of their arguments and an injected "now"; no state, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "lib/base/clock.h"
#include "lib/k8s/typed.h"

namespace torvane::engine {

// The settle time after `restarts` restarts: 0 s for 0 (or fewer), 60 s for 1 to 4, 360 s from 5.
std::chrono::seconds StableRun(std::int64_t restarts);

// Whether a run of `up` after `restarts` restarts has lasted its settle time (`up` >= StableRun).
bool RunSettled(std::int64_t restarts, std::chrono::seconds up);

// Whole seconds (truncated) since the status's current run started; nullopt unless the container is
// running with a start time (absent or null, as Kubernetes writes the zero time, or unparsable
// counts as unknown).
std::optional<std::chrono::seconds> RunningFor(const k8s::ContainerStatus& status,
                                               base::SysTime now);

// Whether a container status has settled: true unless it is running with a known start time and
// that run is shorter than the settle time of its restart count. (Waiting and readiness are the
// caller's questions.)
bool ContainerSettled(const k8s::ContainerStatus& status, base::SysTime now);

}  // namespace torvane::engine
