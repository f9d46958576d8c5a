// Rows of PersistentVolumeClaims, PersistentVolumes, StorageClasses and Nodes, with the live usage
// of the metrics store: the filled share of volumes and of a node's root filesystem, and a node's
// CPU and memory against its allocatable amounts.
#include <algorithm>

#include <fmt/format.h>

#include "lib/k8s/quantity.h"
#include "src/kube/cluster.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace {

// The canonical text of a quantity field; empty when absent (or not a quantity).
std::string QuantityText(k8s::Value v) {
  if (!v || v.IsNull()) return "";
  auto q = k8s::Quantity::FromValue(v);
  return q ? q->String() : std::string();
}

// The "used" cell of a claim's volume: "7.5Gi (75%)" with a bar ("warn" above 75 %, "err" above
// 90 %), or "–" when the filled share is not known.
Cell VolumeUsedCell(const metrics::VolumeUsage& u) {
  auto pct = diskPct(u);
  if (!pct) return cell(kNoValue, kToneMuted);
  std::string_view tone = *pct > 90 ? kToneErr : (*pct > 75 ? kToneWarn : kToneMuted);
  return barCell(fmt::format("{} ({:.0f}%)", fmtMem(u.Used), *pct), tone, u.Used, u.Capacity);
}

metrics::VolumeUsage ClaimUsage(const Cluster& c, std::string_view ns, std::string_view name) {
  const auto& m = c.Metrics();
  return m ? m->PVCUsage(ns, name) : metrics::VolumeUsage{};
}

}  // namespace

StorageClassSet storageClassNames(const Cluster& c) {
  StorageClassSet out;
  for (const k8s::StorageClass& sc : c.StorageClasses()) out.names.emplace(sc.Name());
  out.known = !out.names.empty() || c.kindSynced("storageclasses");
  return out;
}

Row pvcRow(const Cluster& c, const StorageClassSet& classes, const k8s::PersistentVolumeClaim& pvc) {
  Row r = baseRow(pvc.Name(), pvc.Namespace(), pvc.CreationTimestamp());
  const k8s::Value spec = pvc.Spec();
  const std::string_view class_name = spec["storageClassName"].String();
  const bool missing = !class_name.empty() && classes.known && !classes.names.contains(class_name);
  const std::string_view phase = pvc.Status()[k8s::keys::phase].String();
  std::string_view tone = phase == "Bound" ? kToneOK : kToneWarn;
  if (phase == "Pending" && missing) tone = kToneErr;
  r.Cells["status"] = cell(phase, tone);
  std::string capacity = QuantityText(pvc.Status()["capacity"]["storage"]);
  if (capacity.empty()) capacity = QuantityText(spec[k8s::keys::resources][k8s::keys::requests]["storage"]);
  r.Cells["capacity"] = cell(capacity, "");
  r.Cells["used"] = VolumeUsedCell(ClaimUsage(c, pvc.Namespace(), pvc.Name()));
  r.Cells["class"] = missing ? cell(std::string(class_name) + " (missing)", kToneErr) : cell(class_name, "");
  r.Cells["volume"] = cell(spec["volumeName"].String(), kToneMuted);
  return r;
}

Row persistentVolumeRow(const Cluster& c, const k8s::PersistentVolume& pv) {
  Row r = baseRow(pv.Name(), "", pv.CreationTimestamp());
  const k8s::Value spec = pv.Spec();
  const std::string_view phase = pv.Status()[k8s::keys::phase].String();
  std::string_view tone = kToneWarn;
  if (phase == "Bound") {
    tone = kToneOK;
  } else if (phase == "Failed") {
    tone = kToneErr;
  } else if (phase == "Available") {
    tone = kToneMuted;
  }
  r.Cells["status"] = cell(phase, tone);
  r.Cells["capacity"] = cell(QuantityText(spec["capacity"]["storage"]), "");
  const k8s::Value ref = spec["claimRef"];
  const bool claimed = ref && !ref.IsNull();
  r.Cells["used"] = claimed ? VolumeUsedCell(ClaimUsage(c, ref[k8s::keys::namespace_].String(),
                                                        ref[k8s::keys::name].String()))
                            : cell(kNoValue, kToneMuted);
  std::string modes;
  for (k8s::Value m : spec["accessModes"].Items()) {
    if (!modes.empty()) modes += ",";
    modes += shortAccessMode(m.String());
  }
  r.Cells["modes"] = cell(modes, kToneMuted);
  r.Cells["reclaim"] = cell(spec["persistentVolumeReclaimPolicy"].String(), kToneMuted);
  r.Cells["claim"] = cell(claimed ? fmt::format("{}/{}", ref[k8s::keys::namespace_].String(),
                                                ref[k8s::keys::name].String())
                                  : std::string(),
                          kToneMuted);
  r.Cells["class"] = cell(spec["storageClassName"].String(), kToneMuted);
  return r;
}

std::string shortAccessMode(std::string_view mode) {
  if (mode == "ReadWriteOnce") return "RWO";
  if (mode == "ReadOnlyMany") return "ROX";
  if (mode == "ReadWriteMany") return "RWX";
  if (mode == "ReadWriteOncePod") return "RWOP";
  return std::string(mode);
}

Row storageClassRow(const k8s::StorageClass& sc) {
  Row r = baseRow(sc.Name(), "", sc.CreationTimestamp());
  const k8s::Value root = sc.Root();
  r.Cells["provisioner"] = cell(root["provisioner"].String(), "");
  r.Cells["reclaim"] = cell(root["reclaimPolicy"].String(), kToneMuted);
  r.Cells["binding"] = cell(root["volumeBindingMode"].String(), kToneMuted);
  const bool def = sc.Annotation("storageclass.kubernetes.io/is-default-class") == "true";
  r.Cells["default"] = cell(def ? "default" : "", kToneAccent);
  return r;
}

Row nodeRow(const Cluster& c, const k8s::Node& n) {
  metrics::Reading usage;
  metrics::VolumeUsage fs;
  if (const auto& m = c.Metrics()) {
    usage = m->NodeUsage(n.Name());
    fs = m->NodeFs(n.Name());
  }
  return nodeRowWith(n, usage, fs);
}

Row nodeRowWith(const k8s::Node& n, const metrics::Reading& usage, const metrics::VolumeUsage& fs) {
  Row r = baseRow(n.Name(), "", n.CreationTimestamp());
  bool ready = false;
  for (k8s::Value cond : n.Conditions().Items()) {
    if (cond[k8s::keys::type].String() == "Ready" && cond[k8s::keys::status].String() == "True") ready = true;
  }
  const bool cordoned = n.Unschedulable();
  if (ready) {
    r.Cells["status"] = cordoned ? cell("Cordoned", kToneWarn) : cell("Ready", kToneOK);
  } else {
    r.Cells["status"] = cell(cordoned ? "NotReady, Cordoned" : "NotReady", kToneErr);
  }

  double alloc_cpu = 0, alloc_mem = 0;
  if (auto q = k8s::Quantity::FromValue(n.Allocatable()["cpu"])) alloc_cpu = static_cast<double>(q->MilliValue());
  if (auto q = k8s::Quantity::FromValue(n.Allocatable()["memory"])) alloc_mem = static_cast<double>(q->Value());
  auto against = [](bool measured, Formatter f, double used, double alloc) {
    if (!measured) return cell(f(alloc), kToneMuted);
    return barCell(f(used) + " / " + f(alloc), kToneMuted, used, alloc);
  };
  r.Cells["cpu"] = against(usage.CPUOK, fmtCPU, usage.CPU, alloc_cpu);
  r.Cells["mem"] = against(usage.MemOK, fmtMem, usage.Mem, alloc_mem);
  if (auto pct = diskPct(fs)) {
    std::string_view tone = *pct > 90 ? kToneErr : (*pct > 80 ? kToneWarn : kToneMuted);
    r.Cells["disk"] = barCell(fmt::format("{:.0f}%", *pct), tone, fs.Used, fs.Capacity);
  } else {
    r.Cells["disk"] = cell(kNoValue, kToneMuted);
  }

  std::vector<std::string> roles;
  constexpr std::string_view kRolePrefix = "node-role.kubernetes.io/";
  for (auto [k, v] : n.Labels().Members()) {
    if (k.starts_with(kRolePrefix)) roles.emplace_back(k.substr(kRolePrefix.size()));
  }
  std::sort(roles.begin(), roles.end());
  std::string role_text;
  for (const std::string& role : roles) {
    if (!role_text.empty()) role_text += ", ";
    role_text += role;
  }
  if (role_text.empty()) role_text = "worker";
  r.Cells["roles"] =
      cell(role_text, role_text.find("control-plane") != std::string::npos ? kToneAccent : kToneMuted);
  r.Cells["version"] = cell(n.Status()["nodeInfo"]["kubeletVersion"].String(), "");
  return r;
}

}  // namespace torvane::kube
