#include "src/kube/core_kinds.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/base/goformat.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::kube {
namespace {

TEST(CoreKinds, TableAndLookupsAgree) {
  const auto& kinds = coreKinds();
  ASSERT_EQ(kinds.size(), 28u);
  std::set<std::string> ids;
  for (const auto& k : kinds) {
    EXPECT_TRUE(ids.insert(k.ID).second) << k.ID;
    EXPECT_EQ(CoreKindByID(k.ID), &k);
    EXPECT_EQ(CoreKindByKind(k.Kind), &k);
    EXPECT_EQ(CoreKindByGVRKey(gvrKey(k.GVR.Group, k.GVR.Version, k.GVR.Resource)), &k);
    EXPECT_EQ(k.APIVersion, k.GVR.Group.empty() ? k.GVR.Version : k.GVR.Group + "/" + k.GVR.Version);
    EXPECT_EQ(coreKindIDByGVK(k.APIVersion + "/" + k.Kind), k.ID);
  }
  // Every row, in table order (code that walks the table visits the kinds in this order).
  struct Row {
    std::string id, group, version, resource, kind;
    bool namespaced;
  };
  const std::vector<Row> want = {
      {"pods", "", "v1", "pods", "Pod", true},
      {"deployments", "apps", "v1", "deployments", "Deployment", true},
      {"statefulsets", "apps", "v1", "statefulsets", "StatefulSet", true},
      {"daemonsets", "apps", "v1", "daemonsets", "DaemonSet", true},
      {"replicasets", "apps", "v1", "replicasets", "ReplicaSet", true},
      {"jobs", "batch", "v1", "jobs", "Job", true},
      {"cronjobs", "batch", "v1", "cronjobs", "CronJob", true},
      {"services", "", "v1", "services", "Service", true},
      {"ingresses", "networking.k8s.io", "v1", "ingresses", "Ingress", true},
      {"configmaps", "", "v1", "configmaps", "ConfigMap", true},
      {"secrets", "", "v1", "secrets", "Secret", true},
      {"pvcs", "", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true},
      {"persistentvolumes", "", "v1", "persistentvolumes", "PersistentVolume", false},
      {"storageclasses", "storage.k8s.io", "v1", "storageclasses", "StorageClass", false},
      {"hpas", "autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true},
      {"pdbs", "policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true},
      {"networkpolicies", "networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true},
      {"ingressclasses", "networking.k8s.io", "v1", "ingressclasses", "IngressClass", false},
      {"serviceaccounts", "", "v1", "serviceaccounts", "ServiceAccount", true},
      {"roles", "rbac.authorization.k8s.io", "v1", "roles", "Role", true},
      {"rolebindings", "rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true},
      {"clusterroles", "rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false},
      {"clusterrolebindings", "rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false},
      {"resourcequotas", "", "v1", "resourcequotas", "ResourceQuota", true},
      {"limitranges", "", "v1", "limitranges", "LimitRange", true},
      {"nodes", "", "v1", "nodes", "Node", false},
      {"namespaces", "", "v1", "namespaces", "Namespace", false},
      {"events", "", "v1", "events", "Event", true},
  };
  ASSERT_EQ(kinds.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Row& r = want[i];
    const CoreKind& k = kinds[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(k.ID, r.id);
    EXPECT_EQ(k.GVR, (GroupVersionResource{r.group, r.version, r.resource}));
    EXPECT_EQ(k.Kind, r.kind);
    EXPECT_EQ(k.Namespaced, r.namespaced);
  }
  EXPECT_EQ(CoreKindByGVRKey("autoscaling/v2/horizontalpodautoscalers"), &kinds[14]);
  EXPECT_EQ(CoreKindByGVRKey("v1/persistentvolumeclaims"), &kinds[11]);
  EXPECT_EQ(CoreKindByID("events")->APIVersion, "v1");
  EXPECT_EQ(CoreKindByKind("ClusterRoleBinding")->APIVersion, "rbac.authorization.k8s.io/v1");
  EXPECT_EQ(CoreKindByID("pod"), nullptr);
  EXPECT_EQ(CoreKindByKind("pod"), nullptr);
  EXPECT_EQ(CoreKindByGVRKey("events.k8s.io/v1/events"), nullptr);
  EXPECT_EQ(CoreKindByGVRKey("/v1/pods"), nullptr);
}

TEST(CoreKinds, KindIDs) {
  struct Case {
    std::string kind, want;
  } cases[] = {
      {"Pod", "pods"},           {"PersistentVolumeClaim", "pvcs"}, {"HorizontalPodAutoscaler", "hpas"},
      {"Gateway", "gateways"},   {"Policy", "policys"},             {"", "s"},
      {"pod", "pods"},           {"POD", "pods"},                   {"PodDisruptionBudget", "pdbs"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindID(c.kind), c.want) << c.kind;
}

TEST(CoreKinds, IDsByGVK) {
  struct Case {
    std::string gvk, want;
  } cases[] = {
      {"v1/Pod", "pods"},
      {"apps/v1/Deployment", "deployments"},
      {"autoscaling/v2/HorizontalPodAutoscaler", "hpas"},
      {"events.k8s.io/v1/Event", ""},
      {"v1/Deployment", ""},
      {"apps/v1beta1/Deployment", ""},
      {"Pod", ""},
      {"v1/pod", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(coreKindIDByGVK(c.gvk), c.want) << c.gvk;
}

TEST(CoreKinds, ResourceKeys) {
  EXPECT_EQ(gvrKey("", "v1", "pods"), "v1/pods");
  EXPECT_EQ(gvrKey("apps", "v1", "deployments"), "apps/v1/deployments");
  struct Case {
    std::string key;
    GroupVersionResource want;
  } ok[] = {
      {"v1/pods", {"", "v1", "pods"}},
      {"apps/v1/deployments", {"apps", "v1", "deployments"}},
      {"/v1/pods", {"", "v1", "pods"}},
      {"cert-manager.io/v1/certificates", {"cert-manager.io", "v1", "certificates"}},
      {"metrics.k8s.io/v1beta1/pods", {"metrics.k8s.io", "v1beta1", "pods"}},
  };
  for (const auto& c : ok) {
    auto got = parseGVR(c.key);
    ASSERT_TRUE(got.has_value()) << c.key;
    EXPECT_EQ(*got, c.want) << c.key;
  }
  // Parts that are not of Kubernetes' shape would change what an API path addresses.
  for (std::string bad : {"pods", "", "a/b/c/d", "example.com/v1/widgets/status", "a//", "/", "v1/", "/v1/",
                          "v1/secrets?", "v1/pods?x=1", "v1/pods#", "v1/pods\r\nX: y", "v1/..", "../pods", "v1/Pods",
                          "Apps/v1/deployments", "apps?/v1/deployments", "v1/pods%3F", "v1/po ds", "-a/v1/x"}) {
    auto got = parseGVR(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "malformed gvr " + base::Quote(bad));
    EXPECT_EQ(got.error().Code(), 400);
    EXPECT_NE(apierr::As(got.error()), nullptr);
  }
}

TEST(CoreKinds, NeverWatchedGenerically) {
  const auto& un = unwatchedGVRs();
  EXPECT_EQ(un.size(), 5u);
  for (const char* key : {"v1/endpoints", "discovery.k8s.io/v1/endpointslices", "events.k8s.io/v1/events",
                          "coordination.k8s.io/v1/leases", "authentication.k8s.io/v1/tokenreviews"}) {
    EXPECT_TRUE(un.contains(*parseGVR(key))) << key;
  }
  EXPECT_FALSE(un.contains(*parseGVR("v1/events")));
  EXPECT_FALSE(un.contains(*parseGVR("discovery.k8s.io/v1beta1/endpointslices")));
}

}  // namespace
}  // namespace torvane::kube
