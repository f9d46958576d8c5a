#include "src/kube/core_kinds.h"

#include <optional>
#include <unordered_map>

#include "lib/base/goformat.h"
#include "lib/k8s/client/client.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::kube {

namespace {

CoreKind Row(std::string id, std::string group, std::string resource, std::string kind, bool namespaced,
             std::string version = "v1") {
  std::string api_version = group.empty() ? version : group + "/" + version;
  return CoreKind{std::move(id), {std::move(group), std::move(version), std::move(resource)}, std::move(kind),
                  std::move(api_version), namespaced};
}

struct Tables {
  std::vector<CoreKind> kinds;
  std::unordered_map<std::string_view, const CoreKind*> by_id, by_kind, by_gvr;
  std::vector<std::string> gvr_keys;  // owns the keys of by_gvr
  std::set<GroupVersionResource> unwatched;

  Tables() {
    kinds = {
        Row("pods", "", "pods", "Pod", true),
        Row("deployments", "apps", "deployments", "Deployment", true),
        Row("statefulsets", "apps", "statefulsets", "StatefulSet", true),
        Row("daemonsets", "apps", "daemonsets", "DaemonSet", true),
        Row("replicasets", "apps", "replicasets", "ReplicaSet", true),
        Row("jobs", "batch", "jobs", "Job", true),
        Row("cronjobs", "batch", "cronjobs", "CronJob", true),
        Row("services", "", "services", "Service", true),
        Row("ingresses", "networking.k8s.io", "ingresses", "Ingress", true),
        Row("configmaps", "", "configmaps", "ConfigMap", true),
        Row("secrets", "", "secrets", "Secret", true),
        Row("pvcs", "", "persistentvolumeclaims", "PersistentVolumeClaim", true),
        Row("persistentvolumes", "", "persistentvolumes", "PersistentVolume", false),
        Row("storageclasses", "storage.k8s.io", "storageclasses", "StorageClass", false),
        Row("hpas", "autoscaling", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true, "v2"),
        Row("pdbs", "policy", "poddisruptionbudgets", "PodDisruptionBudget", true),
        Row("networkpolicies", "networking.k8s.io", "networkpolicies", "NetworkPolicy", true),
        Row("ingressclasses", "networking.k8s.io", "ingressclasses", "IngressClass", false),
        Row("serviceaccounts", "", "serviceaccounts", "ServiceAccount", true),
        Row("roles", "rbac.authorization.k8s.io", "roles", "Role", true),
        Row("rolebindings", "rbac.authorization.k8s.io", "rolebindings", "RoleBinding", true),
        Row("clusterroles", "rbac.authorization.k8s.io", "clusterroles", "ClusterRole", false),
        Row("clusterrolebindings", "rbac.authorization.k8s.io", "clusterrolebindings", "ClusterRoleBinding", false),
        Row("resourcequotas", "", "resourcequotas", "ResourceQuota", true),
        Row("limitranges", "", "limitranges", "LimitRange", true),
        Row("nodes", "", "nodes", "Node", false),
        Row("namespaces", "", "namespaces", "Namespace", false),
        Row("events", "", "events", "Event", true),
    };
    gvr_keys.reserve(kinds.size());
    for (const auto& k : kinds) {
      gvr_keys.push_back(gvrKey(k.GVR.Group, k.GVR.Version, k.GVR.Resource));
    }
    // In table order: the first row wins a duplicate (there is none).
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      by_id.emplace(kinds[i].ID, &kinds[i]);
      by_kind.emplace(kinds[i].Kind, &kinds[i]);
      by_gvr.emplace(gvr_keys[i], &kinds[i]);
    }
    unwatched = {
        {"", "v1", "endpoints"},
        {"discovery.k8s.io", "v1", "endpointslices"},
        {"events.k8s.io", "v1", "events"},
        {"coordination.k8s.io", "v1", "leases"},
        {"authentication.k8s.io", "v1", "tokenreviews"},
    };
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

const CoreKind* Lookup(const std::unordered_map<std::string_view, const CoreKind*>& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

const std::vector<CoreKind>& coreKinds() { return T().kinds; }

const CoreKind* CoreKindByID(std::string_view id) { return Lookup(T().by_id, id); }
const CoreKind* CoreKindByKind(std::string_view kind) { return Lookup(T().by_kind, kind); }
const CoreKind* CoreKindByGVRKey(std::string_view key) { return Lookup(T().by_gvr, key); }

std::string gvrKey(std::string_view group, std::string_view version, std::string_view resource) {
  std::string key;
  key.reserve(group.size() + version.size() + resource.size() + 2);
  if (!group.empty()) {
    key.append(group);
    key.push_back('/');
  }
  key.append(version);
  key.push_back('/');
  key.append(resource);
  return key;
}

std::string KindID(std::string_view kind) {
  if (const CoreKind* k = CoreKindByKind(kind)) return k->ID;
  std::string id(kind);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  id.push_back('s');
  return id;
}

std::string coreKindIDByGVK(std::string_view gvk) {
  for (const auto& k : coreKinds()) {
    if (gvk.size() == k.APIVersion.size() + 1 + k.Kind.size() && gvk.starts_with(k.APIVersion) &&
        gvk[k.APIVersion.size()] == '/' && gvk.ends_with(k.Kind)) {
      return k.ID;
    }
  }
  return "";
}

base::Result<GroupVersionResource> parseGVR(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(key.substr(start));
      break;
    }
    parts.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  std::optional<GroupVersionResource> gvr;
  if (parts.size() == 2) gvr = GroupVersionResource{"", std::string(parts[0]), std::string(parts[1])};
  if (parts.size() == 3) {
    gvr = GroupVersionResource{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  }
  // The parts become segments of API paths and watch keys: only the shapes the API server gives
  // them pass ("pods?" or "secrets\r\n" would change what a request addresses).
  if (!gvr || !k8s::ValidateGVR(k8s::GVR{gvr->Group, gvr->Version, gvr->Resource})) {
    return base::Fail(apierr::New(400, "malformed gvr " + base::Quote(key)));
  }
  return *gvr;
}

std::string canonicalGVRKey(std::string_view key) {
  auto gvr = parseGVR(key);
  return gvr ? gvrKey(gvr->Group, gvr->Version, gvr->Resource) : std::string(key);
}

const std::set<GroupVersionResource>& unwatchedGVRs() { return T().unwatched; }

}  // namespace torvane::kube
