// Condition tests over the status conditions of pods, nodes, jobs and deployments, shared by the
// lists, triage and runbooks. Pure functions of the object; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/k8s/typed.h"

namespace torvane::conditions {

// The pod's first "Ready" condition has status "True".
bool PodIsReady(const k8s::Pod& pod);
// The status of the node's first condition of the type; "Unknown" when it has none.
std::string NodeCond(const k8s::Node& node, std::string_view type);
// The job's first condition of the type has status "True".
bool JobCond(const k8s::Job& job, std::string_view type);
// The deployment has a "Progressing" condition with status "False" and reason
// "ProgressDeadlineExceeded".
bool ProgressDeadlineExceeded(const k8s::Deployment& deployment);

}  // namespace torvane::conditions
