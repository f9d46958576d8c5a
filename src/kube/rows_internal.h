// The row builders of the core kinds and the per-call helpers behind Cluster::Rows; not part of the
// module's interface (tests include it to reach single builders).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/clock.h"
#include "lib/cel/cel.h"
#include "lib/k8s/client/jsonpath.h"
#include "lib/k8s/labels.h"
#include "lib/k8s/typed.h"
#include "src/kube/cells.h"
#include "src/kube/helpers.h"
#include "src/kube/lists.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/rows.h"

namespace torvane::kube {

class Cluster;

// What a kept row was built from besides its object: the usage readings its cells show (zero for
// rows that show none).
struct rowInputs {
  metrics::Reading usage;
  metrics::VolumeUsage fs;
  friend bool operator==(const rowInputs&, const rowInputs&) = default;
};

// How Cluster::memoRows builds the rows of a kind that are kept between reads.
struct rowRecipe {
  bool namespaced = true;  // row ids carry the object's namespace ("ns/name", else "/name")
  // The readings of an object's row; absent for rows that show only their object.
  std::function<rowInputs(const k8s::ObjectPtr&)> inputs;
  std::function<Row(const k8s::ObjectPtr&, const rowInputs&)> build;
  // Whether a kept row of the same object and readings reads now as a fresh one would (rows with
  // cells that depend on the time); absent: always.
  std::function<bool(const k8s::ObjectPtr&, const Row&)> current;
};

// Namespace -> the cached pods of that namespace, in cache order. Built once per list call; the
// keys point into the pods, which the index keeps alive.
using podIndex = std::unordered_map<std::string_view, std::vector<k8s::Pod>>;

podIndex newPodIndex(const Cluster& c);

// The usage of a workload summed over the pods its selector matches in its namespace (terminal
// pods skipped): CPU in millicores, memory in bytes.
struct PodUsageSums {
  bool CPUOK = false, MemOK = false;
  double CPU = 0, Mem = 0;
  double CPUReq = 0, CPULim = 0, MemReq = 0, MemLim = 0;
};
PodUsageSums sumPodUsage(const Cluster& c, const podIndex& idx, std::string_view ns, k8s::Value selector);
// The matching pods of the namespace that podIsFailing (terminal pods included).
int failingPods(const podIndex& idx, std::string_view ns, k8s::Value selector);

// The names of the cached StorageClasses, and whether they are known (some are cached, or the
// watch finished its first listing).
struct StorageClassSet {
  std::set<std::string, std::less<>> names;
  bool known = false;
};
StorageClassSet storageClassNames(const Cluster& c);

// Pods, workloads and the kinds that govern them.
Row podRow(const Cluster& c, const k8s::Pod& pod);
// The pod's row with the given usage reading (podRow reads it from the cluster's metrics store).
Row podRowWith(const Cluster& c, const k8s::Pod& pod, const metrics::Reading& usage);
Row deploymentRow(const Cluster& c, const podIndex& idx, const k8s::Deployment& d);
Row statefulSetRow(const Cluster& c, const podIndex& idx, const k8s::StatefulSet& s);
Row daemonSetRow(const Cluster& c, const podIndex& idx, const k8s::DaemonSet& d);
Row replicaSetRow(const Cluster& c, const podIndex& idx, const k8s::ReplicaSet& r);
Row jobRow(const Cluster& c, const podIndex& idx, const k8s::Job& j);
Row cronJobRow(const k8s::CronJob& cj, const base::Clock& clock);
Row hpaRow(const k8s::HorizontalPodAutoscaler& h);
Row pdbRow(const k8s::PodDisruptionBudget& p);

// Services, networking, configuration and access.
Row serviceRow(const k8s::Service& s);
Row ingressRow(const k8s::Ingress& i);
Row ingressClassRow(const k8s::TypedObject& ic);
Row networkPolicyRow(const k8s::TypedObject& np);
Row configMapRow(const k8s::ConfigMap& cm);
Row secretRow(const k8s::Secret& s);
Row serviceAccountRow(const k8s::TypedObject& sa);
Row resourceQuotaRow(const k8s::TypedObject& rq);
Row limitRangeRow(const k8s::TypedObject& lr);
Row namespaceRow(const k8s::TypedObject& ns);
Row roleRow(std::string_view name, std::string_view ns, std::string_view created, std::size_t rules);
Row bindingRow(std::string_view name, std::string_view ns, std::string_view created, std::string_view role_ref,
               std::size_t subjects);

// Storage and nodes.
Row pvcRow(const Cluster& c, const StorageClassSet& classes, const k8s::PersistentVolumeClaim& pvc);
Row persistentVolumeRow(const Cluster& c, const k8s::PersistentVolume& pv);
Row storageClassRow(const k8s::StorageClass& sc);
Row nodeRow(const Cluster& c, const k8s::Node& n);
// The node's row with the given usage and root filesystem readings (nodeRow reads them from the
// cluster's metrics store).
Row nodeRowWith(const k8s::Node& n, const metrics::Reading& usage, const metrics::VolumeUsage& fs);
std::string shortAccessMode(std::string_view mode);

// The labels of a metadata labels object (string values only).
std::map<std::string, std::string> labelMap(k8s::Value labels);
// A structured selector that is present, converts and is not empty; nullopt otherwise.
std::optional<k8s::LabelSelector> usableSelector(k8s::Value selector);

// Printer columns of custom resource definitions.

// A printer column with its compiled path.
struct compiledCRColumn {
  CRColumn col;
  k8s::JsonPath jp;
};
// The usable columns of a version's "additionalPrinterColumns" list, at most 6: priority 0 or less,
// a name, a path other than ".metadata.creationTimestamp", and a key (the name's ASCII letters in
// lower case and its digits) not used before.
std::vector<CRColumn> parsePrinterColumns(k8s::Value entries);
// The columns whose path parses, in order.
std::vector<compiledCRColumn> compileCRColumns(const std::vector<CRColumn>& cols);
// Column key -> cell: up to 8 formatted values with " +N more", toned by the first; "–" (muted) for
// a path that finds nothing, fails, or finds only nulls.
std::map<std::string, Cell> crCells(const std::vector<compiledCRColumn>& cols, k8s::Value obj,
                                    const base::Clock& clock);
// One value as a cell text: a "date" column's RFC 3339 text as its short age; booleans, integers
// and shortest floats; texts as they are; objects and lists as JSON.
std::string formatCRValue(k8s::Value v, std::string_view type, const base::Clock& clock);
// The tone of a status-like text, compared whole and ignoring case ("" for anything else).
std::string_view crTone(std::string_view text);

// "group/version/Kind", or "version/Kind" for the core group (the gvk of packs).
std::string gvkText(std::string_view group, std::string_view version, std::string_view kind);

// A CEL map from names to numbers ("prom" and "scrape" of pack expressions).
cel::Value celNumberMap(const std::map<std::string, double>& m);

// The short age of an object ("age" of pack expressions): durShort of now minus its creation time.
std::string objectAge(k8s::Value obj, base::SysTime now);

// Lower-cases with the full Unicode case mapping (ASCII text takes a fast path). Invalid UTF-8
// bytes are kept as they are.
std::string lowerUnicode(std::string_view s);
// Lower-cases into `out` (reusing its capacity).
void lowerUnicodeInto(std::string_view s, std::string& out);

}  // namespace torvane::kube
