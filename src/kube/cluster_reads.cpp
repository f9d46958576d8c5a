// Cache reads: raw reads by kind id, the typed lists of the cluster view, known-ness, log tails and
// watch statistics.
#include <algorithm>

#include "lib/base/goformat.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace {

constexpr std::size_t kLogTailLimit = 256 * 1024;

std::string StoreKey(std::string_view ns, std::string_view name) {
  if (ns.empty()) return std::string(name);
  std::string key;
  key.reserve(ns.size() + name.size() + 1);
  key.append(ns).append("/").append(name);
  return key;
}

}  // namespace

std::vector<k8s::ObjectPtr> Cluster::items(std::string_view kind_id) const {
  if (testObjects_) {
    {
      std::lock_guard lock(itemCallsMu_);
      if (itemCalls_) ++(*itemCalls_)[std::string(kind_id)];
    }
    auto it = testObjects_->find(std::string(kind_id));
    return it == testObjects_->end() ? std::vector<k8s::ObjectPtr>{} : it->second;
  }
  auto inf = coreInformer(kind_id);
  if (!inf) return {};
  return inf->GetStore().List();
}

k8s::ObjectPtr Cluster::objectByName(std::string_view kind_id, std::string_view ns, std::string_view name) const {
  if (testObjects_) {
    auto it = testObjects_->find(std::string(kind_id));
    if (it == testObjects_->end()) return nullptr;
    for (const auto& o : it->second) {
      k8s::Value meta = o->Root()[k8s::keys::metadata];
      if (meta[k8s::keys::namespace_].String() == ns && meta[k8s::keys::name].String() == name) return o;
    }
    return nullptr;
  }
  auto inf = coreInformer(kind_id);
  if (!inf) return nullptr;
  return inf->GetStore().Get(StoreKey(ns, name));
}

int Cluster::CountOf(std::string_view kind_id) const {
  if (testObjects_) {
    auto it = testObjects_->find(std::string(kind_id));
    return it == testObjects_->end() ? 0 : static_cast<int>(it->second.size());
  }
  auto inf = coreInformer(kind_id);
  return inf ? static_cast<int>(inf->GetStore().Size()) : 0;
}

std::vector<k8s::Pod> Cluster::podsIn(std::string_view ns) const {
  if (ns.empty()) return Pods();
  std::vector<k8s::Pod> out;
  if (testObjects_) {
    for (auto& p : Pods()) {
      if (p.Namespace() == ns) out.push_back(std::move(p));
    }
    return out;
  }
  auto inf = coreInformer("pods");
  if (!inf) return out;
  for (auto& o : inf->GetStore().ByNamespace(std::string(ns))) out.emplace_back(std::move(o));
  return out;
}

std::optional<k8s::Pod> Cluster::podByName(std::string_view ns, std::string_view name) const {
  auto inf = coreInformer("pods");
  if (!inf) return std::nullopt;
  k8s::ObjectPtr o = inf->GetStore().Get(StoreKey(ns, name));
  if (!o) return std::nullopt;
  return k8s::Pod(std::move(o));
}

// ---- View -------------------------------------------------------------------------------------

std::vector<k8s::Pod> Cluster::Pods() const { return listAs<k8s::Pod>(*this, "pods"); }
std::vector<k8s::Deployment> Cluster::Deployments() const { return listAs<k8s::Deployment>(*this, "deployments"); }
std::vector<k8s::ReplicaSet> Cluster::ReplicaSets() const { return listAs<k8s::ReplicaSet>(*this, "replicasets"); }
std::vector<k8s::StatefulSet> Cluster::StatefulSets() const { return listAs<k8s::StatefulSet>(*this, "statefulsets"); }
std::vector<k8s::DaemonSet> Cluster::DaemonSets() const { return listAs<k8s::DaemonSet>(*this, "daemonsets"); }
std::vector<k8s::Job> Cluster::Jobs() const { return listAs<k8s::Job>(*this, "jobs"); }
std::vector<k8s::CronJob> Cluster::CronJobs() const { return listAs<k8s::CronJob>(*this, "cronjobs"); }
std::vector<k8s::HorizontalPodAutoscaler> Cluster::HPAs() const {
  return listAs<k8s::HorizontalPodAutoscaler>(*this, "hpas");
}
std::vector<k8s::Role> Cluster::Roles() const { return listAs<k8s::Role>(*this, "roles"); }
std::vector<k8s::RoleBinding> Cluster::RoleBindings() const { return listAs<k8s::RoleBinding>(*this, "rolebindings"); }
std::vector<k8s::ClusterRole> Cluster::ClusterRoles() const { return listAs<k8s::ClusterRole>(*this, "clusterroles"); }
std::vector<k8s::ClusterRoleBinding> Cluster::ClusterRoleBindings() const {
  return listAs<k8s::ClusterRoleBinding>(*this, "clusterrolebindings");
}
std::vector<k8s::PodDisruptionBudget> Cluster::PDBs() const { return listAs<k8s::PodDisruptionBudget>(*this, "pdbs"); }
std::vector<k8s::Service> Cluster::Services() const { return listAs<k8s::Service>(*this, "services"); }
std::vector<k8s::Ingress> Cluster::Ingresses() const { return listAs<k8s::Ingress>(*this, "ingresses"); }
std::vector<k8s::ConfigMap> Cluster::ConfigMaps() const { return listAs<k8s::ConfigMap>(*this, "configmaps"); }
std::vector<k8s::Secret> Cluster::Secrets() const { return listAs<k8s::Secret>(*this, "secrets"); }
std::vector<k8s::PersistentVolumeClaim> Cluster::PVCs() const {
  return listAs<k8s::PersistentVolumeClaim>(*this, "pvcs");
}
std::vector<k8s::StorageClass> Cluster::StorageClasses() const {
  return listAs<k8s::StorageClass>(*this, "storageclasses");
}
std::vector<k8s::Node> Cluster::Nodes() const { return listAs<k8s::Node>(*this, "nodes"); }
std::vector<k8s::Event> Cluster::EventList() const { return listAs<k8s::Event>(*this, "events"); }

std::vector<engine::CRMeta> Cluster::CustomResources() const {
  struct Typed {
    std::string key;
    std::string kind;
    std::shared_ptr<k8s::Informer> inf;
  };
  std::vector<Typed> types;
  {
    std::lock_guard lock(genericMu_);
    std::set<std::string> owned = crdOwnedGroupsLocked();
    for (const auto& [key, info] : resources_) {
      if (!owned.contains(info.Group)) continue;
      auto it = generic_.find(key);
      if (it != generic_.end()) types.push_back({key, info.Kind, it->second.inf});
    }
  }
  std::vector<engine::CRMeta> out;
  for (const auto& t : types) {
    for (const auto& o : t.inf->GetStore().List()) {
      k8s::TypedObject obj(o);
      engine::CRMeta m{t.key, t.kind, std::string(obj.Namespace()), std::string(obj.Name()), std::string(obj.UID()), {}};
      for (const auto& ref : obj.OwnerReferences()) m.Owners.push_back(k8s::OwnerReference::From(ref));
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::set<std::string> Cluster::crdOwnedGroupsLocked() const {
  std::set<std::string> owned;
  auto it = generic_.find(std::string(kCRDKey));
  if (it == generic_.end()) return owned;
  for (const auto& o : it->second.inf->GetStore().List()) {
    k8s::Value meta = o->Root()[k8s::keys::metadata];
    if (!meta.IsObject()) continue;
    std::string_view name = meta[k8s::keys::name].String();
    auto dot = name.find('.');
    if (dot != std::string_view::npos && dot > 0) owned.emplace(name.substr(dot + 1));
  }
  return owned;
}

bool Cluster::known(std::string_view kind_id) const {
  if (!CoreKindByID(kind_id)) return false;
  return kindSynced(kind_id) || CountOf(kind_id) > 0;
}

// ---- Other reads ------------------------------------------------------------------------------

base::Result<std::string> Cluster::LogTailErr(const k8s::Context& ctx, std::string_view ns, std::string_view pod,
                                              std::string_view container, bool previous,
                                              std::int64_t tail_lines) const {
  if (!clients_.cs) return base::Fail(APIErr(500, "cluster {} has no API client", base::Quote(Name)));
  k8s::LogOptions opts;
  opts.container = std::string(container);
  if (opts.container.empty()) {
    if (auto p = podByName(ns, pod)) {
      auto cs = p->Spec().Containers();
      if (!cs.empty()) opts.container = std::string(cs.front().Name());
    }
  }
  opts.previous = previous;
  opts.tail_lines = tail_lines;
  auto stream = clients_.cs->PodLogs(ctx.WithTimeout(std::chrono::seconds(10)), std::string(ns), std::string(pod), opts);
  if (!stream) return base::Fail(apierr::FromK8s(stream.error()));
  std::string out;
  char buf[16384];
  while (out.size() <= kLogTailLimit) {
    std::size_t want = std::min(sizeof buf, kLogTailLimit + 1 - out.size());
    auto n = (*stream)->Read(buf, want);
    if (!n) {
      (*stream)->Cancel();
      return base::Fail(apierr::FromK8s(n.error()));
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() > kLogTailLimit) {
    (*stream)->Cancel();
    out.resize(kLogTailLimit);
    out += fmt::format("\n… log tail cut: more than {}KB of output, the rest was not read\n", kLogTailLimit / 1024);
  }
  return out;
}

std::string Cluster::LogTail(std::string_view ns, std::string_view pod, std::string_view container, bool previous,
                             std::int64_t tail_lines) const {
  auto text = LogTailErr(k8s::Context{}, ns, pod, container, previous, tail_lines);
  return text ? std::move(*text) : std::string();
}

engine::LogTailer Cluster::LogTailer(const k8s::Context& ctx) const {
  std::weak_ptr<const Cluster> weak = weak_from_this();
  return [weak, ctx](std::string_view ns, std::string_view pod, std::string_view container, bool previous,
                     std::int64_t tail_lines) -> std::string {
    auto self = weak.lock();
    if (!self || ctx.Canceled() || ctx.Expired()) return std::string();
    auto text = self->LogTailErr(ctx, ns, pod, container, previous, tail_lines);
    return text ? std::move(*text) : std::string();
  };
}

WatchStatsInfo Cluster::WatchStats() const {
  const CoreInformers* infs = informers_.load(std::memory_order_acquire);
  std::lock_guard lock(genericMu_);
  return WatchStatsInfo{infs ? static_cast<int>(infs->by_index.size()) : 0, static_cast<int>(generic_.size()),
                        syncedAt_.has_value()};
}

std::vector<std::string> Cluster::Namespaces() const {
  std::vector<std::string> out;
  for (const auto& o : items("namespaces")) {
    std::string_view kind = o->Root()[k8s::keys::kind].String();
    if (!kind.empty() && kind != "Namespace") continue;
    out.emplace_back(o->Root()[k8s::keys::metadata][k8s::keys::name].String());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace torvane::kube
