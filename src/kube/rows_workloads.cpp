// Workload rows (Deployments, StatefulSets, DaemonSets, ReplicaSets, Jobs, CronJobs) and the rows of
// the kinds that govern workloads (HorizontalPodAutoscalers, PodDisruptionBudgets). A workload's pods
// are the pods of its namespace that its selector matches; owner references are not consulted.
#include <fmt/format.h>

#include "lib/k8s/intorstr.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace {

std::int64_t Int(k8s::Value v) { return v.Int(); }

std::string_view readyReplicaTone(std::int64_t ready, std::int64_t desired) {
  return desired != 0 && ready < desired ? kToneWarn : kToneOK;
}

std::string_view plural(std::int64_t n) { return n == 1 ? "" : "s"; }

// Whether the object has a condition of the type with status "True".
bool ConditionTrue(k8s::Value obj, std::string_view type) {
  for (k8s::Value c : obj[k8s::keys::status][k8s::keys::conditions].Items()) {
    if (c[k8s::keys::type].String() == type && c[k8s::keys::status].String() == "True") return true;
  }
  return false;
}

// The shared cells of the five pod-owning kinds: usage summed over the selected pods, the selector,
// and the object's labels.
void PodOwnerCells(const Cluster& c, const podIndex& idx, const k8s::WorkloadObject& w, Row& r) {
  const PodUsageSums u = sumPodUsage(c, idx, w.Namespace(), w.Selector());
  usageCells(r, u.CPUOK, u.MemOK, u.CPU, u.Mem, u.CPUReq, u.CPULim, u.MemReq, u.MemLim);
  selectorCell(r, w.Selector());
  r.Labels = labelMap(w.Labels());
}

Cell FailingCell(int failing) {
  return cell(fmt::format("{} failing pod{}", failing, plural(failing)), kToneErr);
}

// The name of the controlling owner reference; else of the first reference without a controller
// mark (references marked false are passed over); empty when neither exists.
std::string_view controllingOwner(k8s::Value owners) {
  std::string_view unmarked;
  bool have_unmarked = false;
  for (k8s::Value ref : owners.Items()) {
    k8s::Value ctl = ref[k8s::keys::controller];
    if (ctl.IsBool()) {
      if (ctl.Bool()) return ref[k8s::keys::name].String();
    } else if (!have_unmarked && (!ctl || ctl.IsNull())) {
      unmarked = ref[k8s::keys::name].String();
      have_unmarked = true;
    }
  }
  return unmarked;
}

bool Set(k8s::Value v) { return v && !v.IsNull(); }

}  // namespace

Row deploymentRow(const Cluster& c, const podIndex& idx, const k8s::Deployment& d) {
  Row r = baseRow(d.Name(), d.Namespace(), d.CreationTimestamp());
  const std::int64_t desired = d.Replicas().value_or(1);
  const k8s::Value status = d.Status();
  const std::int64_t ready = Int(status["readyReplicas"]);
  const bool healthy = desired > 0 && ready >= desired;
  r.Cells["ready"] = cell(fmt::format("{}/{}", ready, desired), readyReplicaTone(ready, desired));
  r.Cells["uptodate"] = cell(fmt::format("{}", Int(status["updatedReplicas"])), "");
  r.Cells["available"] = cell(fmt::format("{}", Int(status["availableReplicas"])), "");
  if (desired == 0) {
    r.Cells["status"] = cell("Scaled to 0", kToneMuted);
  } else if (healthy) {
    r.Cells["status"] = cell("Healthy", kToneOK);
  } else if (int failing = failingPods(idx, d.Namespace(), d.Selector()); failing > 0) {
    r.Cells["status"] = FailingCell(failing);
  } else if (ConditionTrue(d.Root(), "Progressing")) {
    r.Cells["status"] = cell("Progressing", kToneWarn);
  } else if (ConditionTrue(d.Root(), "Available")) {
    r.Cells["status"] = cell("Degraded", kToneErr);
  } else {
    r.Cells["status"] = cell("Unavailable", kToneErr);
  }
  PodOwnerCells(c, idx, d, r);
  return r;
}

Row statefulSetRow(const Cluster& c, const podIndex& idx, const k8s::StatefulSet& s) {
  Row r = baseRow(s.Name(), s.Namespace(), s.CreationTimestamp());
  const std::int64_t desired = s.Replicas().value_or(1);
  const std::int64_t ready = Int(s.Status()["readyReplicas"]);
  Cell status;
  if (desired == 0) {
    status = cell("Scaled to 0", kToneMuted);
  } else if (ready >= desired) {
    status = cell("Healthy", kToneOK);
  } else if (int failing = failingPods(idx, s.Namespace(), s.Selector()); failing > 0) {
    status = FailingCell(failing);
  } else {
    status = cell("Progressing", kToneWarn);
  }
  r.Cells["ready"] = cell(fmt::format("{}/{}", ready, desired), status.Tone);
  r.Cells["status"] = std::move(status);
  PodOwnerCells(c, idx, s, r);
  return r;
}

Row daemonSetRow(const Cluster& c, const podIndex& idx, const k8s::DaemonSet& d) {
  Row r = baseRow(d.Name(), d.Namespace(), d.CreationTimestamp());
  const std::int64_t desired = Int(d.Status()["desiredNumberScheduled"]);
  const std::int64_t ready = Int(d.Status()["numberReady"]);
  Cell status;
  if (ready >= desired) {
    status = cell("Healthy", kToneOK);
  } else if (int failing = failingPods(idx, d.Namespace(), d.Selector()); failing > 0) {
    status = FailingCell(failing);
  } else {
    status = cell("Progressing", kToneWarn);
  }
  r.Cells["desired"] = cell(fmt::format("{}", desired), "");
  r.Cells["ready"] = cell(fmt::format("{}", ready), status.Tone);
  r.Cells["status"] = std::move(status);
  PodOwnerCells(c, idx, d, r);
  return r;
}

Row replicaSetRow(const Cluster& c, const podIndex& idx, const k8s::ReplicaSet& rs) {
  Row r = baseRow(rs.Name(), rs.Namespace(), rs.CreationTimestamp());
  const std::int64_t desired = rs.Replicas().value_or(0);
  const std::int64_t ready = Int(rs.Status()["readyReplicas"]);
  std::string_view tone = desired <= 0 ? kToneMuted : (ready >= desired ? kToneOK : kToneWarn);
  r.Cells["ready"] = cell(fmt::format("{}/{}", ready, desired), tone);
  PodOwnerCells(c, idx, rs, r);
  r.Cells["owner"] = cell(controllingOwner(rs.Metadata()[k8s::keys::ownerReferences]), kToneMuted);
  return r;
}

Row jobRow(const Cluster& c, const podIndex& idx, const k8s::Job& j) {
  Row r = baseRow(j.Name(), j.Namespace(), j.CreationTimestamp());
  const k8s::Value completions_v = j.Spec()["completions"];
  const std::int64_t completions = Set(completions_v) ? completions_v.Int() : 1;
  const std::int64_t succeeded = Int(j.Status()["succeeded"]);
  const std::int64_t active = Int(j.Status()["active"]);
  r.Cells["completions"] =
      cell(fmt::format("{}/{}", succeeded, completions), succeeded >= completions ? kToneOK : kToneMuted);
  if (ConditionTrue(j.Root(), "Complete")) {
    r.Cells["status"] = cell("Complete", kToneOK);
  } else if (ConditionTrue(j.Root(), "Failed")) {
    r.Cells["status"] = cell("Failed", kToneErr);
  } else if (active <= 0) {
    r.Cells["status"] = cell("Pending", kToneWarn);
  } else {
    r.Cells["status"] = cell("Running", kToneAccent);
  }
  PodOwnerCells(c, idx, j, r);
  return r;
}

Row cronJobRow(const k8s::CronJob& cj, const base::Clock& clock) {
  Row r = baseRow(cj.Name(), cj.Namespace(), cj.CreationTimestamp());
  r.Cells["schedule"] = cell(cj.Schedule(), "");
  const bool suspended = cj.Suspended();
  r.Cells["suspend"] = cell(suspended ? "Yes" : "No", suspended ? kToneWarn : kToneMuted);
  r.Cells["active"] = cell(fmt::format("{}", cj.Status()["active"].size()), "");
  std::string ago = agoShort(timeOf(cj.Status()["lastScheduleTime"]), clock);
  r.Cells["lastrun"] = cell(ago.empty() ? std::string("never") : ago + " ago", kToneMuted);
  return r;
}

Row hpaRow(const k8s::HorizontalPodAutoscaler& h) {
  Row r = baseRow(h.Name(), h.Namespace(), h.CreationTimestamp());
  const k8s::Value spec = h.Spec();
  const k8s::Value ref = spec["scaleTargetRef"];
  r.Cells["target"] = cell(fmt::format("{}/{}", ref[k8s::keys::kind].String(), ref[k8s::keys::name].String()), "");
  const std::int64_t min = Set(spec["minReplicas"]) ? spec["minReplicas"].Int() : 1;
  const std::int64_t max = Int(spec["maxReplicas"]);
  r.Cells["range"] = cell(fmt::format("{}\u2013{}", min, max), kToneMuted);
  const std::int64_t current = Int(h.Status()["currentReplicas"]);
  r.Cells["replicas"] = cell(fmt::format("{}", current), current < max ? kToneOK : kToneWarn);
  return r;
}

Row pdbRow(const k8s::PodDisruptionBudget& p) {
  Row r = baseRow(p.Name(), p.Namespace(), p.CreationTimestamp());
  const k8s::Value spec = p.Spec();
  auto text = [](k8s::Value v) {
    auto ios = k8s::IntOrString::FromValue(v);
    return ios ? ios->String() : std::string();
  };
  std::string rule;
  if (Set(spec["maxUnavailable"])) {
    rule = "max-unavail " + text(spec["maxUnavailable"]);
  } else if (Set(spec["minAvailable"])) {
    rule = "min " + text(spec["minAvailable"]);
  }
  r.Cells["rule"] = cell(rule, "");
  const std::int64_t allowed = Int(p.Status()["disruptionsAllowed"]);
  r.Cells["allowed"] = cell(fmt::format("{}", allowed), allowed != 0 ? kToneOK : kToneWarn);
  r.Cells["healthy"] =
      cell(fmt::format("{}/{}", Int(p.Status()["currentHealthy"]), Int(p.Status()["desiredHealthy"])), kToneMuted);
  return r;
}

}  // namespace torvane::kube
