// A cluster view held in memory: fixed lists of objects that tests, benchmarks and offline tools
// fill by hand or from JSON/YAML text, read through the same `View` the cluster object implements.
//
// Lists come back in the order they were filled. The view also answers `KindReadable`: every kind
// is readable unless its id is in `unreadable`.
//
// Filling is not synchronised: fill the view first, then share it; reading is safe from any number
// of threads at once.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/typed.h"
#include "src/engine/vocabulary.h"

namespace torvane::engine {

class MemView : public View, public KindReader {
 public:
  std::vector<k8s::ClusterRoleBinding> cluster_role_bindings;
  std::vector<k8s::ClusterRole> cluster_roles;
  std::vector<k8s::ConfigMap> config_maps;
  std::vector<k8s::CronJob> cron_jobs;
  std::vector<CRMeta> custom_resources;
  std::vector<k8s::DaemonSet> daemon_sets;
  std::vector<k8s::Deployment> deployments;
  std::vector<k8s::Event> events;
  std::vector<k8s::HorizontalPodAutoscaler> hpas;
  std::vector<k8s::Ingress> ingresses;
  std::vector<k8s::Job> jobs;
  std::vector<k8s::Node> nodes;
  std::vector<k8s::PodDisruptionBudget> pdbs;
  std::vector<k8s::PersistentVolumeClaim> pvcs;
  std::vector<k8s::Pod> pods;
  std::vector<k8s::ReplicaSet> replica_sets;
  std::vector<k8s::RoleBinding> role_bindings;
  std::vector<k8s::Role> roles;
  std::vector<k8s::Secret> secrets;
  std::vector<k8s::Service> services;
  std::vector<k8s::StatefulSet> stateful_sets;
  std::vector<k8s::StorageClass> storage_classes;
  // Kind ids ("pdbs", "roles", ...) that KindReadable answers false for.
  std::set<std::string, std::less<>> unreadable;

  // Adds one object to the list of its "kind" (apiVersion plays no part). Fails for a kind the view
  // does not list: "memview: kind \"Foo\" is not one of the view's kinds".
  base::Status Add(k8s::ObjectPtr obj);
  // Adds every object of a JSON value, or of a stream of YAML documents or JSON values (empty
  // documents are skipped; a document of kind "List" adds its items). Fails on text that does not
  // decode and on an unknown kind.
  base::Status AddText(std::string_view text);

  std::vector<k8s::ClusterRoleBinding> ClusterRoleBindings() const override {
    return cluster_role_bindings;
  }
  std::vector<k8s::ClusterRole> ClusterRoles() const override { return cluster_roles; }
  std::vector<k8s::ConfigMap> ConfigMaps() const override { return config_maps; }
  std::vector<k8s::CronJob> CronJobs() const override { return cron_jobs; }
  std::vector<CRMeta> CustomResources() const override { return custom_resources; }
  std::vector<k8s::DaemonSet> DaemonSets() const override { return daemon_sets; }
  std::vector<k8s::Deployment> Deployments() const override { return deployments; }
  std::vector<k8s::Event> EventList() const override { return events; }
  std::vector<k8s::HorizontalPodAutoscaler> HPAs() const override { return hpas; }
  std::vector<k8s::Ingress> Ingresses() const override { return ingresses; }
  std::vector<k8s::Job> Jobs() const override { return jobs; }
  std::vector<k8s::Node> Nodes() const override { return nodes; }
  std::vector<k8s::PodDisruptionBudget> PDBs() const override { return pdbs; }
  std::vector<k8s::PersistentVolumeClaim> PVCs() const override { return pvcs; }
  std::vector<k8s::Pod> Pods() const override { return pods; }
  std::vector<k8s::ReplicaSet> ReplicaSets() const override { return replica_sets; }
  std::vector<k8s::RoleBinding> RoleBindings() const override { return role_bindings; }
  std::vector<k8s::Role> Roles() const override { return roles; }
  std::vector<k8s::Secret> Secrets() const override { return secrets; }
  std::vector<k8s::Service> Services() const override { return services; }
  std::vector<k8s::StatefulSet> StatefulSets() const override { return stateful_sets; }
  std::vector<k8s::StorageClass> StorageClasses() const override { return storage_classes; }

  bool KindReadable(std::string_view kind_id) const override {
    return !unreadable.contains(kind_id);
  }
};

}  // namespace torvane::engine
