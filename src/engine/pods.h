// The daemon's single reading of the questions that recur about pods and workloads: a pod's one-word
// status and tone, its running containers (native sidecars included), readiness, which pods a
// workload owns, what a pod requests and may use, how amounts print, how to find a pod or service
// in a View, which events concern an object, and which certificate a PEM bundle holds.
//
// All functions are pure: they read their arguments (never modified) and return new values; none
// keeps state, takes a lock or fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/k8s/cert.h"
#include "lib/k8s/typed.h"
#include "src/engine/vocabulary.h"

namespace torvane::engine {

// ---------------------------------------------------------------------------------------------
// Status and containers.

// A pod's one-word status and its display tone ("ok", "warn", "err" or "muted").
struct PodStatusWord {
  std::string Text;
  std::string Tone;
  friend bool operator==(const PodStatusWord&, const PodStatusWord&) = default;
};

// The status word every list, check and runbook shows for a pod (rules in pods.cpp).
PodStatusWord PodStatus(const k8s::Pod& pod);

// "err" for ErrImagePull, CrashLoopBackOff, ImagePullBackOff, CreateContainerError and
// CreateContainerConfigError; "warn" for any other waiting reason.
std::string_view WaitingTone(std::string_view reason);

// An init container whose restart policy is set and equal to "Always".
bool IsNativeSidecar(const k8s::Container& c);

// The native sidecars among the init containers, in order, then every app container in order.
std::vector<k8s::Container> RunningContainers(const k8s::PodSpec& spec);

// The init container statuses named like a native sidecar of the spec (status order), then every
// app container status in order.
std::vector<k8s::ContainerStatus> RunningContainerStatuses(const k8s::Pod& pod);

// Phase "Succeeded" or "Failed".
bool PodIsTerminal(const k8s::Pod& pod);

// Phase "Running" and the first "Ready" condition has status "True".
bool IsPodReady(const k8s::Pod& pod);

// ---------------------------------------------------------------------------------------------
// Selection and ownership.

// False for an empty selector; otherwise true when every selector entry equals the label of that
// key, an absent label counting as "". Both arguments are JSON label maps (e.g. a Service's
// spec.selector and a pod's metadata.labels); a missing map is empty.
bool SelectorMatches(k8s::Value selector, k8s::Value labels);
bool SelectorMatches(const std::map<std::string, std::string>& selector,
                     const std::map<std::string, std::string>& labels);

// One of the pod's owner references has kind "Job" and this name (namespaces are the caller's).
bool OwnedByJob(const k8s::Pod& pod, std::string_view job_name);

// Whether a pod name has the shape of a pod of that workload: equal names, or the workload name, a
// "-" and one or two non-empty "-"-separated parts (web owns web-0 and web-5d8f7c9b6-x2x4z).
bool OwnsPodName(std::string_view workload_name, std::string_view pod_name);

// The first pod (service) of the view with exactly this namespace and name.
std::optional<k8s::Pod> FindPod(const View& view, std::string_view ns, std::string_view name);
std::optional<k8s::Service> FindService(const View& view, std::string_view ns,
                                        std::string_view name);

// Sorts typed objects (the View's lists) by namespace, then name, in byte order: the fixed order in
// which analysis walks lists that the View hands out in no fixed order.
template <typename T>
void SortByNamespaceName(std::vector<T>& items) {
  // Each object's keys are read once; the views stay valid since the objects do not move.
  struct Keyed {
    std::string_view ns, name;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keys.push_back(Keyed{items[i].Namespace(), items[i].Name(), i});
  }
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.name < b.name;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const Keyed& k : keys) sorted.push_back(std::move(items[k.index]));
  items = std::move(sorted);
}

// kind + "/" + namespace + "/" + name (Deployment/shop/web).
std::string WorkloadKey(std::string_view kind, std::string_view ns, std::string_view name);

// Running pods by the workload key of their owning Job, DaemonSet, StatefulSet, or (through their
// ReplicaSet) Deployment. Built once per check run, read-only afterwards (safe to share).
class PodIndex {
 public:
  // A copy of the pods indexed under the key (in the view's order); empty for an unknown key.
  std::vector<k8s::Pod> PodsOf(std::string_view workload_key) const;

 private:
  friend PodIndex NewPodIndex(const View& view);
  std::map<std::string, std::vector<k8s::Pod>, std::less<>> pods_;
};

PodIndex NewPodIndex(const View& view);

// ---------------------------------------------------------------------------------------------
// Amounts.

enum class ResourceDimension : int { kRequests = 0, kLimits = 1 };

// The requests or limits map of a container's resources (missing when absent).
k8s::Value PickResources(ResourceDimension dim, const k8s::Container& c);
// The requests or limits map of a pod's pod-level resources; nullopt when the pod has no pod-level
// resources (a missing map inside present pod-level resources is an empty value).
std::optional<k8s::Value> PickPodResources(ResourceDimension dim, const k8s::PodSpec& spec);

// CPU in millicores and memory in bytes.
struct CPUMem {
  std::int64_t CPUMilli = 0;
  std::int64_t MemBytes = 0;
  friend bool operator==(const CPUMem&, const CPUMem&) = default;
};

// The "cpu" entry as millicores and the "memory" entry as whole bytes, both rounded up as
// Kubernetes quantities compute them; 0 for an absent (or unparsable) entry.
CPUMem quantities(k8s::Value resource_list);

// The pod's effective requests or limits: init containers (with the native sidecars started before
// them), the steady total of sidecars and app containers, pod-level resources, and the overhead
// (always for requests; for limits only on a non-zero result).
CPUMem PodResourceTotals(ResourceDimension dim, const k8s::PodSpec& spec);

// The peak × 5 / 4 (fraction dropped), rounded up to a multiple of 32 MiB.
std::int64_t HeadroomBytes(std::int64_t peak_bytes);

// "2" for 2000, "1500m" for 1500, "0m" for 0.
std::string Milli(std::int64_t millicores);
// "1.5Gi" from 1 GiB up, "512Ki" below 1 MiB, else "300Mi".
std::string Mem(std::int64_t bytes);

// ---------------------------------------------------------------------------------------------
// Events and certificates.

// The larger of the event's count and its series count, at least 1.
std::int64_t EventCount(const k8s::Event& event);
// The namespace of the event's involved object.
std::string_view EventObjectNS(const k8s::Event& event);
// Whether the event is about that object (an empty kind on either side matches any kind; an empty
// namespace asks for a cluster-scoped object).
bool EventIsAbout(const k8s::Event& event, std::string_view kind, std::string_view ns,
                  std::string_view name);

// The first "CERTIFICATE" block of the PEM bytes, parsed; nullopt when there is none or it does not
// parse (later blocks are not tried).
std::optional<k8s::Certificate> LeafCert(std::string_view pem);
// The first DNS name of the subject alternative names, else the subject common name.
std::string CertName(const k8s::Certificate& cert);

}  // namespace torvane::engine
