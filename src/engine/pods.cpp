#include "src/engine/pods.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "lib/base/saturate.h"
#include "lib/k8s/quantity.h"

namespace torvane::engine {
namespace {

// The names of the spec's native sidecars.
std::set<std::string_view> SidecarNames(const k8s::PodSpec& spec) {
  std::set<std::string_view> names;
  for (const k8s::Container& c : spec.InitContainers()) {
    if (IsNativeSidecar(c)) names.insert(c.Name());
  }
  return names;
}

// The waiting reason of a status; nullopt when it is not waiting.
std::optional<std::string_view> WaitingReasonOf(const k8s::ContainerStatus& s) {
  const k8s::Value w = s.Waiting();
  if (!w || w.IsNull()) return std::nullopt;
  return s.WaitingReason();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status and containers.

std::string_view WaitingTone(std::string_view reason) {
  if (reason == "ErrImagePull" || reason == "CrashLoopBackOff" || reason == "ImagePullBackOff" ||
      reason == "CreateContainerError" || reason == "CreateContainerConfigError") {
    return "err";
  }
  return "warn";
}

bool IsNativeSidecar(const k8s::Container& c) {
  const auto policy = c.RestartPolicy();
  return policy.has_value() && *policy == "Always";
}

std::vector<k8s::Container> RunningContainers(const k8s::PodSpec& spec) {
  std::vector<k8s::Container> out;
  for (const k8s::Container& c : spec.InitContainers()) {
    if (IsNativeSidecar(c)) out.push_back(c);
  }
  for (const k8s::Container& c : spec.Containers()) out.push_back(c);
  return out;
}

std::vector<k8s::ContainerStatus> RunningContainerStatuses(const k8s::Pod& pod) {
  const std::set<std::string_view> sidecars = SidecarNames(pod.Spec());
  std::vector<k8s::ContainerStatus> out;
  if (!sidecars.empty()) {
    for (const k8s::ContainerStatus& s : pod.InitContainerStatuses()) {
      if (sidecars.count(s.Name()) != 0) out.push_back(s);
    }
  }
  for (const k8s::ContainerStatus& s : pod.ContainerStatuses()) out.push_back(s);
  return out;
}

PodStatusWord PodStatus(const k8s::Pod& pod) {
  // 1. Deleting.
  if (pod.HasDeletionTimestamp()) return {"Terminating", "warn"};
  // 2. Ordinary init containers still waiting.
  const std::set<std::string_view> sidecars = SidecarNames(pod.Spec());
  for (const k8s::ContainerStatus& s : pod.InitContainerStatuses()) {
    if (sidecars.count(s.Name()) != 0) continue;
    const auto reason = WaitingReasonOf(s);
    if (reason && !reason->empty() && *reason != "PodInitializing") {
      return {"Init:" + std::string(*reason), std::string(WaitingTone(*reason))};
    }
  }
  // 3. Running containers waiting.
  const std::vector<k8s::ContainerStatus> running = RunningContainerStatuses(pod);
  for (const k8s::ContainerStatus& s : running) {
    const auto reason = WaitingReasonOf(s);
    if (reason && !reason->empty()) {
      return {std::string(*reason), std::string(WaitingTone(*reason))};
    }
  }
  // 4. A ready container that was OOM-killed before.
  const std::string_view phase = pod.Phase();
  if (phase == "Running") {
    for (const k8s::ContainerStatus& s : running) {
      if (s.LastTerminationReason() == "OOMKilled" && s.Ready()) return {"Running", "warn"};
    }
  }
  // 5. By phase.
  if (phase == "Failed") {
    const std::string_view reason = pod.Reason();
    return {reason.empty() ? "Failed" : std::string(reason), "err"};
  }
  if (phase == "Pending") return {"Pending", "warn"};
  if (phase == "Running") return {"Running", "ok"};
  if (phase == "Succeeded") return {"Completed", "muted"};
  return {std::string(phase), "muted"};
}

bool PodIsTerminal(const k8s::Pod& pod) {
  const std::string_view phase = pod.Phase();
  return phase == "Succeeded" || phase == "Failed";
}

bool IsPodReady(const k8s::Pod& pod) {
  if (pod.Phase() != "Running") return false;
  for (k8s::Value c : pod.Conditions().Items()) {
    if (c[k8s::keys::type].String() == "Ready") return c[k8s::keys::status].String() == "True";
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Selection and ownership.

bool SelectorMatches(k8s::Value selector, k8s::Value labels) {
  if (selector.empty()) return false;
  for (auto [key, want] : selector.Members()) {
    if (labels[key].String() != want.String()) return false;
  }
  return true;
}

bool SelectorMatches(const std::map<std::string, std::string>& selector,
                     const std::map<std::string, std::string>& labels) {
  if (selector.empty()) return false;
  for (const auto& [key, want] : selector) {
    auto it = labels.find(key);
    const std::string_view have = it == labels.end() ? std::string_view() : it->second;
    if (have != want) return false;
  }
  return true;
}

bool OwnedByJob(const k8s::Pod& pod, std::string_view job_name) {
  for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
    if (o.Kind() == "Job" && o.Name() == job_name) return true;
  }
  return false;
}

bool OwnsPodName(std::string_view workload_name, std::string_view pod_name) {
  if (workload_name.empty() || pod_name.empty()) return false;
  if (workload_name == pod_name) return true;
  if (pod_name.size() <= workload_name.size() + 1 || !pod_name.starts_with(workload_name) ||
      pod_name[workload_name.size()] != '-') {
    return false;
  }
  std::string_view rest = pod_name.substr(workload_name.size() + 1);
  int parts = 0;
  while (true) {
    const std::size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    if (part.empty()) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  return parts <= 2;
}

std::optional<k8s::Pod> FindPod(const View& view, std::string_view ns, std::string_view name) {
  for (const k8s::Pod& p : view.Pods()) {
    if (p.Namespace() == ns && p.Name() == name) return p;
  }
  return std::nullopt;
}

std::optional<k8s::Service> FindService(const View& view, std::string_view ns,
                                        std::string_view name) {
  for (const k8s::Service& s : view.Services()) {
    if (s.Namespace() == ns && s.Name() == name) return s;
  }
  return std::nullopt;
}

std::string WorkloadKey(std::string_view kind, std::string_view ns, std::string_view name) {
  std::string key;
  key.reserve(kind.size() + ns.size() + name.size() + 2);
  key.append(kind).append("/").append(ns).append("/").append(name);
  return key;
}

std::vector<k8s::Pod> PodIndex::PodsOf(std::string_view workload_key) const {
  auto it = pods_.find(workload_key);
  if (it == pods_.end()) return {};
  return it->second;
}

PodIndex NewPodIndex(const View& view) {
  // ReplicaSet (namespace/name) -> the Deployment of its first Deployment owner reference.
  std::map<std::string, std::string, std::less<>> deployment_of;
  for (const k8s::ReplicaSet& rs : view.ReplicaSets()) {
    for (const k8s::OwnerReferenceView& o : rs.OwnerReferences()) {
      if (o.Kind() == "Deployment") {
        deployment_of.emplace(std::string(rs.Namespace()) + "/" + std::string(rs.Name()),
                              std::string(o.Name()));
        break;
      }
    }
  }
  PodIndex index;
  for (const k8s::Pod& pod : view.Pods()) {
    if (pod.Phase() != "Running") continue;
    std::vector<std::string> keys;
    for (const k8s::OwnerReferenceView& o : pod.OwnerReferences()) {
      const std::string_view kind = o.Kind();
      std::string key;
      if (kind == "Job" || kind == "DaemonSet" || kind == "StatefulSet") {
        key = WorkloadKey(kind, pod.Namespace(), o.Name());
      } else if (kind == "ReplicaSet") {
        auto it = deployment_of.find(std::string(pod.Namespace()) + "/" + std::string(o.Name()));
        if (it == deployment_of.end()) continue;
        key = WorkloadKey("Deployment", pod.Namespace(), it->second);
      } else {
        continue;
      }
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    for (std::string& key : keys) index.pods_[std::move(key)].push_back(pod);
  }
  return index;
}

// ---------------------------------------------------------------------------------------------
// Amounts.

k8s::Value PickResources(ResourceDimension dim, const k8s::Container& c) {
  return dim == ResourceDimension::kRequests ? c.Requests() : c.Limits();
}

std::optional<k8s::Value> PickPodResources(ResourceDimension dim, const k8s::PodSpec& spec) {
  const k8s::Value r = spec.Resources();
  if (!r || r.IsNull()) return std::nullopt;
  return dim == ResourceDimension::kRequests ? r[k8s::keys::requests] : r[k8s::keys::limits];
}

CPUMem quantities(k8s::Value resource_list) {
  CPUMem out;
  if (k8s::Value cpu = resource_list["cpu"]) {
    if (auto q = k8s::Quantity::FromValue(cpu)) out.CPUMilli = q->MilliValue();
  }
  if (k8s::Value mem = resource_list["memory"]) {
    if (auto q = k8s::Quantity::FromValue(mem)) out.MemBytes = q->Value();
  }
  return out;
}

CPUMem PodResourceTotals(ResourceDimension dim, const k8s::PodSpec& spec) {
  CPUMem sidecars;  // sums of the native sidecars seen so far
  CPUMem init_max;
  for (const k8s::Container& c : spec.InitContainers()) {
    const CPUMem amounts = quantities(PickResources(dim, c));
    const CPUMem candidate{base::SatAdd(amounts.CPUMilli, sidecars.CPUMilli),
                           base::SatAdd(amounts.MemBytes, sidecars.MemBytes)};
    init_max.CPUMilli = std::max(init_max.CPUMilli, candidate.CPUMilli);
    init_max.MemBytes = std::max(init_max.MemBytes, candidate.MemBytes);
    if (IsNativeSidecar(c)) sidecars = candidate;
  }
  CPUMem steady = sidecars;
  for (const k8s::Container& c : spec.Containers()) {
    const CPUMem amounts = quantities(PickResources(dim, c));
    steady.CPUMilli = base::SatAdd(steady.CPUMilli, amounts.CPUMilli);
    steady.MemBytes = base::SatAdd(steady.MemBytes, amounts.MemBytes);
  }
  CPUMem result{std::max(init_max.CPUMilli, steady.CPUMilli),
                std::max(init_max.MemBytes, steady.MemBytes)};
  if (const auto pod_level = PickPodResources(dim, spec);
      pod_level && *pod_level && !pod_level->IsNull()) {
    const CPUMem amounts = quantities(*pod_level);
    if ((*pod_level)["cpu"]) result.CPUMilli = amounts.CPUMilli;
    if ((*pod_level)["memory"]) result.MemBytes = amounts.MemBytes;
  }
  const CPUMem overhead = quantities(spec.Overhead());
  if (dim == ResourceDimension::kRequests) {
    result.CPUMilli = base::SatAdd(result.CPUMilli, overhead.CPUMilli);
    result.MemBytes = base::SatAdd(result.MemBytes, overhead.MemBytes);
  } else {
    if (result.CPUMilli > 0) result.CPUMilli = base::SatAdd(result.CPUMilli, overhead.CPUMilli);
    if (result.MemBytes > 0) result.MemBytes = base::SatAdd(result.MemBytes, overhead.MemBytes);
  }
  return result;
}

std::int64_t HeadroomBytes(std::int64_t peak_bytes) {
  constexpr std::int64_t kStep = 32 * 1024 * 1024;
  const std::int64_t raised = base::SatMulDiv(peak_bytes, 5, 4);
  const std::int64_t rem = raised % kStep;  // negative for a negative value
  if (rem == 0) return raised;
  return rem > 0 ? base::SatAdd(raised, kStep - rem) : raised - rem;
}

std::string Milli(std::int64_t millicores) {
  if (millicores >= 1000 && millicores % 1000 == 0) return std::to_string(millicores / 1000);
  return std::to_string(millicores) + "m";
}

std::string Mem(std::int64_t bytes) {
  constexpr std::int64_t kKi = 1024, kMi = kKi * 1024, kGi = kMi * 1024;
  char buf[64];
  // %.Nf rounds as Go's fmt does (to nearest, ties to even on exact halves).
  if (bytes >= kGi) {
    std::snprintf(buf, sizeof buf, "%.1fGi", static_cast<double>(bytes) / static_cast<double>(kGi));
  } else if (bytes < kMi) {
    std::snprintf(buf, sizeof buf, "%.0fKi", static_cast<double>(bytes) / static_cast<double>(kKi));
  } else {
    std::snprintf(buf, sizeof buf, "%.0fMi", static_cast<double>(bytes) / static_cast<double>(kMi));
  }
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Events and certificates.

std::int64_t EventCount(const k8s::Event& event) {
  std::int64_t n = event.Count();
  if (const auto series = event.SeriesCount()) n = std::max<std::int64_t>(n, *series);
  return std::max<std::int64_t>(n, 1);
}

std::string_view EventObjectNS(const k8s::Event& event) {
  return event.InvolvedObject()[k8s::keys::namespace_].String();
}

bool EventIsAbout(const k8s::Event& event, std::string_view kind, std::string_view ns,
                  std::string_view name) {
  const k8s::Value obj = event.InvolvedObject();
  if (obj[k8s::keys::name].String() != name) return false;
  const std::string_view obj_kind = obj[k8s::keys::kind].String();
  if (!kind.empty() && !obj_kind.empty() && kind != obj_kind) return false;
  const std::string_view obj_ns = obj[k8s::keys::namespace_].String();
  if (!ns.empty()) {
    const std::string_view have = obj_ns.empty() ? event.Namespace() : obj_ns;
    return have == ns;
  }
  return obj_ns.empty();
}

std::optional<k8s::Certificate> LeafCert(std::string_view pem) {
  for (const k8s::PemBlock& block : k8s::DecodePem(pem)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = k8s::Certificate::ParseDer(block.bytes);
    if (!cert) return std::nullopt;
    return *cert;
  }
  return std::nullopt;
}

std::string CertName(const k8s::Certificate& cert) {
  const std::vector<std::string> dns = cert.DNSNames();
  if (!dns.empty()) return dns.front();
  return cert.SubjectCommonName();
}

}  // namespace torvane::engine
