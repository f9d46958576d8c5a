// A cluster view over fixed lists of objects, for tests and benchmarks: objects are added by their
// "kind"; kinds never added read as empty. It implements none of the known-ness interfaces, so it
// vouches for every kind.
#pragma once

#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/object.h"
#include "src/engine/vocabulary.h"

namespace torvane::runbook::fixture {

class ListView : public engine::View {
 public:
  // Adds an object by its "kind"; an error for a kind the view does not hold.
  base::Status Add(const k8s::ObjectPtr& obj);
  // Parses JSON text and adds the object.
  base::Status AddJson(std::string_view json);

  std::vector<k8s::ClusterRoleBinding> ClusterRoleBindings() const override { return {}; }
  std::vector<k8s::ClusterRole> ClusterRoles() const override { return {}; }
  std::vector<k8s::ConfigMap> ConfigMaps() const override { return config_maps_; }
  std::vector<k8s::CronJob> CronJobs() const override { return cron_jobs_; }
  std::vector<engine::CRMeta> CustomResources() const override { return {}; }
  std::vector<k8s::DaemonSet> DaemonSets() const override { return daemon_sets_; }
  std::vector<k8s::Deployment> Deployments() const override { return deployments_; }
  std::vector<k8s::Event> EventList() const override { return events_; }
  std::vector<k8s::HorizontalPodAutoscaler> HPAs() const override { return hpas_; }
  std::vector<k8s::Ingress> Ingresses() const override { return ingresses_; }
  std::vector<k8s::Job> Jobs() const override { return jobs_; }
  std::vector<k8s::Node> Nodes() const override { return nodes_; }
  std::vector<k8s::PodDisruptionBudget> PDBs() const override { return pdbs_; }
  std::vector<k8s::PersistentVolumeClaim> PVCs() const override { return pvcs_; }
  std::vector<k8s::Pod> Pods() const override { return pods_; }
  std::vector<k8s::ReplicaSet> ReplicaSets() const override { return replica_sets_; }
  std::vector<k8s::RoleBinding> RoleBindings() const override { return {}; }
  std::vector<k8s::Role> Roles() const override { return {}; }
  std::vector<k8s::Secret> Secrets() const override { return secrets_; }
  std::vector<k8s::Service> Services() const override { return services_; }
  std::vector<k8s::StatefulSet> StatefulSets() const override { return stateful_sets_; }
  std::vector<k8s::StorageClass> StorageClasses() const override { return storage_classes_; }

 private:
  std::vector<k8s::ConfigMap> config_maps_;
  std::vector<k8s::CronJob> cron_jobs_;
  std::vector<k8s::DaemonSet> daemon_sets_;
  std::vector<k8s::Deployment> deployments_;
  std::vector<k8s::Event> events_;
  std::vector<k8s::HorizontalPodAutoscaler> hpas_;
  std::vector<k8s::Ingress> ingresses_;
  std::vector<k8s::Job> jobs_;
  std::vector<k8s::Node> nodes_;
  std::vector<k8s::PodDisruptionBudget> pdbs_;
  std::vector<k8s::PersistentVolumeClaim> pvcs_;
  std::vector<k8s::Pod> pods_;
  std::vector<k8s::ReplicaSet> replica_sets_;
  std::vector<k8s::Secret> secrets_;
  std::vector<k8s::Service> services_;
  std::vector<k8s::StatefulSet> stateful_sets_;
  std::vector<k8s::StorageClass> storage_classes_;
};

}  // namespace torvane::runbook::fixture
