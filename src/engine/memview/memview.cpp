#include "src/engine/memview/memview.h"

#include <sstream>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "lib/yaml/yaml.h"

namespace torvane::engine {

base::Status MemView::Add(k8s::ObjectPtr obj) {
  const std::string_view kind = (*obj)[k8s::keys::kind].String();
  if (kind == "Pod") {
    pods.emplace_back(std::move(obj));
  } else if (kind == "Deployment") {
    deployments.emplace_back(std::move(obj));
  } else if (kind == "ReplicaSet") {
    replica_sets.emplace_back(std::move(obj));
  } else if (kind == "StatefulSet") {
    stateful_sets.emplace_back(std::move(obj));
  } else if (kind == "DaemonSet") {
    daemon_sets.emplace_back(std::move(obj));
  } else if (kind == "Job") {
    jobs.emplace_back(std::move(obj));
  } else if (kind == "CronJob") {
    cron_jobs.emplace_back(std::move(obj));
  } else if (kind == "Service") {
    services.emplace_back(std::move(obj));
  } else if (kind == "Ingress") {
    ingresses.emplace_back(std::move(obj));
  } else if (kind == "ConfigMap") {
    config_maps.emplace_back(std::move(obj));
  } else if (kind == "Secret") {
    secrets.emplace_back(std::move(obj));
  } else if (kind == "PersistentVolumeClaim") {
    pvcs.emplace_back(std::move(obj));
  } else if (kind == "HorizontalPodAutoscaler") {
    hpas.emplace_back(std::move(obj));
  } else if (kind == "PodDisruptionBudget") {
    pdbs.emplace_back(std::move(obj));
  } else if (kind == "Node") {
    nodes.emplace_back(std::move(obj));
  } else if (kind == "Event") {
    events.emplace_back(std::move(obj));
  } else if (kind == "ClusterRoleBinding") {
    cluster_role_bindings.emplace_back(std::move(obj));
  } else if (kind == "ClusterRole") {
    cluster_roles.emplace_back(std::move(obj));
  } else if (kind == "RoleBinding") {
    role_bindings.emplace_back(std::move(obj));
  } else if (kind == "Role") {
    roles.emplace_back(std::move(obj));
  } else if (kind == "StorageClass") {
    storage_classes.emplace_back(std::move(obj));
  } else {
    return base::Fail("memview: kind " + base::Quote(kind) + " is not one of the view's kinds");
  }
  return base::Ok();
}

base::Status MemView::AddText(std::string_view text) {
  std::istringstream in{std::string(text)};
  yaml::StreamDecoder dec(in);
  for (;;) {
    auto doc = dec.Next();
    if (!doc) return base::Fail(doc.error());
    if (!*doc) return base::Ok();
    const boost::json::value& v = **doc;
    if (v.is_null()) continue;
    std::vector<const boost::json::value*> objects;
    const auto* o = v.if_object();
    const auto* items = o ? o->if_contains("items") : nullptr;
    if (o && o->contains("kind") && o->at("kind") == "List" && items && items->is_array()) {
      for (const auto& item : items->get_array()) objects.push_back(&item);
    } else {
      objects.push_back(&v);
    }
    for (const auto* one : objects) {
      auto obj = k8s::Object::FromValue(*one);
      if (!obj) return base::Fail(obj.error());
      if (auto st = Add(std::move(*obj)); !st) return st;
    }
  }
}

}  // namespace torvane::engine
