#include "tests/src/engine/runbook/list_view.h"

#include <string>

namespace torvane::runbook::fixture {

base::Status ListView::Add(const k8s::ObjectPtr& obj) {
  const std::string kind(obj->Root()["kind"].String());
  if (kind == "ConfigMap") {
    config_maps_.emplace_back(obj);
  } else if (kind == "CronJob") {
    cron_jobs_.emplace_back(obj);
  } else if (kind == "DaemonSet") {
    daemon_sets_.emplace_back(obj);
  } else if (kind == "Deployment") {
    deployments_.emplace_back(obj);
  } else if (kind == "Event") {
    events_.emplace_back(obj);
  } else if (kind == "HorizontalPodAutoscaler") {
    hpas_.emplace_back(obj);
  } else if (kind == "Ingress") {
    ingresses_.emplace_back(obj);
  } else if (kind == "Job") {
    jobs_.emplace_back(obj);
  } else if (kind == "Node") {
    nodes_.emplace_back(obj);
  } else if (kind == "PodDisruptionBudget") {
    pdbs_.emplace_back(obj);
  } else if (kind == "PersistentVolumeClaim") {
    pvcs_.emplace_back(obj);
  } else if (kind == "Pod") {
    pods_.emplace_back(obj);
  } else if (kind == "ReplicaSet") {
    replica_sets_.emplace_back(obj);
  } else if (kind == "Secret") {
    secrets_.emplace_back(obj);
  } else if (kind == "Service") {
    services_.emplace_back(obj);
  } else if (kind == "StatefulSet") {
    stateful_sets_.emplace_back(obj);
  } else if (kind == "StorageClass") {
    storage_classes_.emplace_back(obj);
  } else {
    return base::Fail("list view: kind not held: " + kind);
  }
  return base::Ok();
}

base::Status ListView::AddJson(std::string_view json) {
  auto obj = k8s::Object::Parse(json);
  if (!obj) return base::Fail(obj.error());
  return Add(*obj);
}

}  // namespace torvane::runbook::fixture
