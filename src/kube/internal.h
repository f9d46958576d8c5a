// Pieces shared by the cluster's source files; not part of the module's interface.
#pragma once

#include <functional>
#include <string>

#include "lib/base/error.h"
#include "lib/k8s/client/informer.h"
#include "src/kube/core_kinds.h"

namespace torvane::kube {

// Event handlers whose callbacks each run under Recover(label), so that an exception is logged and
// only that callback ends; an absent callback does nothing.
k8s::EventHandlers safeHandlers(std::string label, std::function<void(const k8s::ObjectPtr&)> added,
                                std::function<void(const k8s::ObjectPtr&, const k8s::ObjectPtr&)> updated,
                                std::function<void(const k8s::DeletedObject&)> deleted);

// The typed-object name of a core kind as the log shows it ("*v1.Pod", "*v2.HorizontalPodAutoscaler").
std::string objectTypeName(const CoreKind& kind);

inline k8s::GVR toGVR(const GroupVersionResource& g) { return {g.Group, g.Version, g.Resource}; }

// The answers for a type that cannot be had yet (status 503): while discovery has nothing to go by,
// and while `doc` (a group version, or "the API group list") does not answer.
base::Error notDiscoveredYet(std::string_view key);
base::Error notAnsweredYet(std::string_view key, std::string_view doc);

// kindListed's and genericListed's answer as one text, to tell its changes: "listed", "listing", or
// "failed: " and the failure's text.
std::string answerText(const base::Result<bool>& listed);

}  // namespace torvane::kube
