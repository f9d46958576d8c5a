// The words the daemon's analysis code shares: the read-only view of one cluster that checks,
// graphs and runbooks read, the triage item, a container's measured usage, the two function types
// through which analysis asks for usage and log tails, the diagnosis report, and the panic guard.
//
// These are plain records; who fills them lies elsewhere (the cluster object implements `View`, the
// triage board fills `TriageItem`, the metrics store produces the peaks behind `ContainerUsage`, the
// runbooks fill `Report`). The pod and workload rules are in pods.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/error.h"
#include "lib/base/recover.h"
#include "lib/k8s/typed.h"

namespace torvane::engine {

// The panic guard of background tasks: see lib/base/recover.h.
using base::Recover;

// One custom resource (an object of a kind that is not among the view's 22 kinds).
struct CRMeta {
  std::string GVR;  // group, version and resource joined by "/" (version/resource for core)
  std::string Kind;
  std::string NS;  // empty for a cluster-scoped object
  std::string Name;
  std::string UID;
  std::vector<k8s::OwnerReference> Owners;
};

// The read-only view of one cluster: every cached object of one kind, over all namespaces (callers
// filter by namespace), as shared references to the watch caches' own objects, which readers never
// modify. An empty list means none, or a kind not listed yet (the cluster's known-ness questions
// tell these apart). Safe to call from any number of threads at once.
class View {
 public:
  virtual ~View() = default;
  virtual std::vector<k8s::ClusterRoleBinding> ClusterRoleBindings() const = 0;
  virtual std::vector<k8s::ClusterRole> ClusterRoles() const = 0;
  virtual std::vector<k8s::ConfigMap> ConfigMaps() const = 0;
  virtual std::vector<k8s::CronJob> CronJobs() const = 0;
  virtual std::vector<CRMeta> CustomResources() const = 0;
  virtual std::vector<k8s::DaemonSet> DaemonSets() const = 0;
  virtual std::vector<k8s::Deployment> Deployments() const = 0;
  virtual std::vector<k8s::Event> EventList() const = 0;
  virtual std::vector<k8s::HorizontalPodAutoscaler> HPAs() const = 0;
  virtual std::vector<k8s::Ingress> Ingresses() const = 0;
  virtual std::vector<k8s::Job> Jobs() const = 0;
  virtual std::vector<k8s::Node> Nodes() const = 0;
  virtual std::vector<k8s::PodDisruptionBudget> PDBs() const = 0;
  virtual std::vector<k8s::PersistentVolumeClaim> PVCs() const = 0;
  virtual std::vector<k8s::Pod> Pods() const = 0;
  virtual std::vector<k8s::ReplicaSet> ReplicaSets() const = 0;
  virtual std::vector<k8s::RoleBinding> RoleBindings() const = 0;
  virtual std::vector<k8s::Role> Roles() const = 0;
  virtual std::vector<k8s::Secret> Secrets() const = 0;
  virtual std::vector<k8s::Service> Services() const = 0;
  virtual std::vector<k8s::StatefulSet> StatefulSets() const = 0;
  virtual std::vector<k8s::StorageClass> StorageClasses() const = 0;
};

// Whether the view can vouch for a kind: its cache has finished its first listing or holds objects.
// A view implements those it can answer; readers ask with dynamic_cast and take a view that does not
// implement one as able to vouch for that kind. An empty list from a kind the view cannot vouch for
// means "cannot tell", not "none".
class PodKnower {
 public:
  virtual ~PodKnower() = default;
  virtual bool PodsKnown() const = 0;
};
class NodeKnower {
 public:
  virtual ~NodeKnower() = default;
  virtual bool NodesKnown() const = 0;
};
class EventKnower {
 public:
  virtual ~EventKnower() = default;
  virtual bool EventsKnown() const = 0;
};
class ConfigMapKnower {
 public:
  virtual ~ConfigMapKnower() = default;
  virtual bool ConfigMapsKnown() const = 0;
};
class SecretKnower {
 public:
  virtual ~SecretKnower() = default;
  virtual bool SecretsKnown() const = 0;
};
class StorageClassKnower {
 public:
  virtual ~StorageClassKnower() = default;
  virtual bool StorageClassesKnown() const = 0;
};
// Whether the view can read objects of a core kind (by kind id) at all; the checks skip rules over
// kinds a view cannot read. A view that does not implement it reads everything.
// (The interface is named for its reader; its one operation is `KindReadable`.)
class KindReader {
 public:
  virtual ~KindReader() = default;
  virtual bool KindReadable(std::string_view kind_id) const = 0;
};

// One workload as the checks see it.
struct Workload {
  std::string Kind;  // "Deployment", "StatefulSet", "DaemonSet", "Job", "CronJob", or "Pod"
  std::string NS;
  std::string Name;
  std::int32_t Replicas = 0;
  k8s::PodTemplateSpec Template;

  // Every init container of the template in order (native sidecars or not), then every app
  // container in order.
  std::vector<k8s::Container> Containers() const;
};

// One problem on the triage board in the form alerts, the webhook and the runbooks use. The JSON
// keys are part of the webhook's wire format.
struct TriageItem {
  std::string ID;         // id
  std::string Sev;        // sev: "crit", "warn" or "info"
  std::string Cat;        // cat: the problem category, which selects a runbook
  std::string Kind;       // kind
  std::string NS;         // ns, left out when empty
  std::string Name;       // name
  std::string Title;      // title
  std::string Detail;     // detail, left out when empty
  std::string Since;      // since, left out when empty
  std::int64_t Count = 0; // count, left out when 0
  bool HasLogs = false;   // hasLogs, left out when false
  std::string Container;  // container, left out when empty

  friend bool operator==(const TriageItem&, const TriageItem&) = default;
};

// The measured usage of one container over the metrics store's window.
struct ContainerUsage {
  double PeakCPUMilli = 0;       // highest CPU use seen, millicores
  double PeakMemBytes = 0;       // highest memory working set seen, bytes
  int CPUSamples = 0;            // samples with a CPU measurement
  std::int64_t CPUWindowSec = 0; // seconds between the first and the last CPU sample
  int MemSamples = 0;
  std::int64_t MemWindowSec = 0;

  // A peak may be acted on from 120 samples over at least 1800 s (both bounds inclusive).
  bool TrustworthyCPU() const { return CPUSamples >= 120 && CPUWindowSec >= 1800; }
  bool TrustworthyMem() const { return MemSamples >= 120 && MemWindowSec >= 1800; }
};

// (namespace, pod, container) -> the container's usage; nullopt when nothing was measured.
using UsageFor = std::function<std::optional<ContainerUsage>(
    std::string_view ns, std::string_view pod, std::string_view container)>;

// (namespace, pod, container, previous instance, tail lines) -> the log text; "" on any failure.
using LogTailer = std::function<std::string(std::string_view ns, std::string_view pod,
                                            std::string_view container, bool previous,
                                            std::int64_t tail_lines)>;

struct Finding {
  std::string Title;                  // title
  std::string Detail;                 // detail
  std::string Sev;                    // sev: "crit", "warn", "info" or "ok"
  std::vector<std::string> Evidence;  // evidence, left out when empty

  friend bool operator==(const Finding&, const Finding&) = default;
};

// A related object a report links to; every key is always written.
struct Ref {
  std::string Kind;   // kind
  std::string Label;  // label
  std::string NS;     // ns
  std::string Name;   // name
  std::string Note;   // note

  friend bool operator==(const Ref&, const Ref&) = default;
};

// One line of a diagnosis trace.
struct TraceEntry {
  std::string Kind;      // kind: "probe", "step" or "engine"
  std::string ID;        // id
  std::string Note;      // note
  bool Missing = false;  // missing, left out when false

  friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};

// The result of one diagnosis. `headline`, `findings` and `commands` are always written (empty
// lists as []); `steps`, `refs` and `trace` are left out when empty.
struct Report {
  std::string Headline;
  std::vector<Finding> Findings;
  std::vector<std::string> Commands;
  std::vector<std::string> Steps;
  std::vector<engine::Ref> Refs;
  std::vector<TraceEntry> Trace;

  // Appends a Ref with these values (no checks, duplicates kept).
  void Ref(std::string kind, std::string label, std::string ns, std::string name,
           std::string note) {
    Refs.push_back(engine::Ref{std::move(kind), std::move(label), std::move(ns), std::move(name),
                               std::move(note)});
  }

  friend bool operator==(const Report&, const Report&) = default;
};

// JSON forms, keys in field order. `ToJson` gives a boost::json value; `MarshalJson` the compact
// text Go's encoder writes (HTML-safe escapes). The parsers accept what MarshalJson writes (missing
// keys read as empty); errors name the offending key.
boost::json::value ToJson(const TriageItem& item);
boost::json::value ToJson(const Report& report);
std::string MarshalJson(const TriageItem& item);
std::string MarshalJson(const Report& report);
base::Result<TriageItem> TriageItemFromJson(const boost::json::value& v);
base::Result<Report> ReportFromJson(const boost::json::value& v);

}  // namespace torvane::engine
