#include "src/engine/pods.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvane::engine {
namespace {

k8s::ObjectPtr Obj(std::string_view json) {
  auto obj = k8s::Object::Parse(json);
  EXPECT_TRUE(obj.has_value()) << (obj ? "" : obj.error().Message()) << "\n" << json;
  return obj ? *obj : nullptr;
}

k8s::Pod PodFrom(std::string_view json) { return k8s::Pod(Obj(json)); }

// A view over fixed lists; kinds the tests do not fill are empty.
class FakeView : public View {
 public:
  std::vector<k8s::Pod> pods;
  std::vector<k8s::ReplicaSet> replica_sets;
  std::vector<k8s::Service> services;

  std::vector<k8s::ClusterRoleBinding> ClusterRoleBindings() const override { return {}; }
  std::vector<k8s::ClusterRole> ClusterRoles() const override { return {}; }
  std::vector<k8s::ConfigMap> ConfigMaps() const override { return {}; }
  std::vector<k8s::CronJob> CronJobs() const override { return {}; }
  std::vector<CRMeta> CustomResources() const override { return {}; }
  std::vector<k8s::DaemonSet> DaemonSets() const override { return {}; }
  std::vector<k8s::Deployment> Deployments() const override { return {}; }
  std::vector<k8s::Event> EventList() const override { return {}; }
  std::vector<k8s::HorizontalPodAutoscaler> HPAs() const override { return {}; }
  std::vector<k8s::Ingress> Ingresses() const override { return {}; }
  std::vector<k8s::Job> Jobs() const override { return {}; }
  std::vector<k8s::Node> Nodes() const override { return {}; }
  std::vector<k8s::PodDisruptionBudget> PDBs() const override { return {}; }
  std::vector<k8s::PersistentVolumeClaim> PVCs() const override { return {}; }
  std::vector<k8s::Pod> Pods() const override { return pods; }
  std::vector<k8s::ReplicaSet> ReplicaSets() const override { return replica_sets; }
  std::vector<k8s::RoleBinding> RoleBindings() const override { return {}; }
  std::vector<k8s::Role> Roles() const override { return {}; }
  std::vector<k8s::Secret> Secrets() const override { return {}; }
  std::vector<k8s::Service> Services() const override { return services; }
  std::vector<k8s::StatefulSet> StatefulSets() const override { return {}; }
  std::vector<k8s::StorageClass> StorageClasses() const override { return {}; }
};

constexpr std::string_view kSidecarSpec =
    R"("spec":{"initContainers":[{"name":"proxy","restartPolicy":"Always"},{"name":"migrate"}],"containers":[{"name":"app"}]})";

TEST(PodStatusTest, StatusWordsAndTones) {
  struct Case {
    std::string name;
    std::string json;
    PodStatusWord want;
  };
  const std::vector<Case> cases = {
      {"terminating wins over waiting containers",
       R"({"metadata":{"deletionTimestamp":"2026-01-01T00:00:00Z"},"status":{"phase":"Running","containerStatuses":[{"name":"a","state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})",
       {"Terminating", "warn"}},
      {"native sidecar crash shows without Init prefix",
       R"({"spec":{"initContainers":[{"name":"proxy","restartPolicy":"Always"}],"containers":[{"name":"app"}]},"status":{"phase":"Running","initContainerStatuses":[{"name":"proxy","state":{"waiting":{"reason":"CrashLoopBackOff"}}}],"containerStatuses":[{"name":"app","ready":true}]}})",
       {"CrashLoopBackOff", "err"}},
      {"PodInitializing does not stop the init walk",
       R"({"spec":{"initContainers":[{"name":"a"},{"name":"b"}]},"status":{"phase":"Pending","initContainerStatuses":[{"name":"a","state":{"waiting":{"reason":"PodInitializing"}}},{"name":"b","state":{"waiting":{"reason":"ErrImagePull"}}}]}})",
       {"Init:ErrImagePull", "err"}},
      {"init waiting with another reason is a warning",
       R"({"spec":{"initContainers":[{"name":"a"}]},"status":{"phase":"Pending","initContainerStatuses":[{"name":"a","state":{"waiting":{"reason":"ContainerCreating"}}}]}})",
       {"Init:ContainerCreating", "warn"}},
      {"app container waiting",
       R"({"status":{"phase":"Pending","containerStatuses":[{"name":"a","state":{"waiting":{"reason":"ImagePullBackOff"}}}]}})",
       {"ImagePullBackOff", "err"}},
      {"waiting with empty reason is passed over",
       R"({"status":{"phase":"Pending","containerStatuses":[{"name":"a","state":{"waiting":{}}}]}})",
       {"Pending", "warn"}},
      {"ready container OOM-killed before",
       R"({"status":{"phase":"Running","containerStatuses":[{"name":"a","ready":true,"lastState":{"terminated":{"reason":"OOMKilled"}}}]}})",
       {"Running", "warn"}},
      {"OOM-killed but not ready",
       R"({"status":{"phase":"Running","containerStatuses":[{"name":"a","ready":false,"lastState":{"terminated":{"reason":"OOMKilled"}}}]}})",
       {"Running", "ok"}},
      {"OOM-killed in another phase",
       R"({"status":{"phase":"Succeeded","containerStatuses":[{"name":"a","ready":true,"lastState":{"terminated":{"reason":"OOMKilled"}}}]}})",
       {"Completed", "muted"}},
      {"failed with reason", R"({"status":{"phase":"Failed","reason":"Evicted"}})",
       {"Evicted", "err"}},
      {"failed without reason", R"({"status":{"phase":"Failed"}})", {"Failed", "err"}},
      {"unknown phase", R"({"status":{"phase":"Unknown"}})", {"Unknown", "muted"}},
      {"no phase", R"({})", {"", "muted"}},
      {"terminated init containers play no part",
       R"({"spec":{"initContainers":[{"name":"a"}]},"status":{"phase":"Running","initContainerStatuses":[{"name":"a","state":{"terminated":{"reason":"Error","exitCode":1}}}],"containerStatuses":[{"name":"b","ready":true}]}})",
       {"Running", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PodStatus(PodFrom(c.json)), c.want);
  }
}

TEST(PodStatusTest, WaitingTones) {
  for (std::string_view r : {"ErrImagePull", "CrashLoopBackOff", "ImagePullBackOff",
                             "CreateContainerError", "CreateContainerConfigError"}) {
    EXPECT_EQ(WaitingTone(r), "err") << r;
  }
  for (std::string_view r : {"ContainerCreating", "", "RunContainerError"}) {
    EXPECT_EQ(WaitingTone(r), "warn") << r;
  }
}

TEST(RunningContainersTest, NativeSidecarsFirstThenAppContainers) {
  k8s::Pod pod = PodFrom(
      std::string(R"({)") + std::string(kSidecarSpec) +
      R"(,"status":{"initContainerStatuses":[{"name":"migrate"},{"name":"proxy","restartCount":2}],)"
      R"("containerStatuses":[{"name":"app","restartCount":1}]}})");
  std::vector<std::string> names;
  for (const auto& c : RunningContainers(pod.Spec())) names.emplace_back(c.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"proxy", "app"}));
  names.clear();
  for (const auto& s : RunningContainerStatuses(pod)) names.emplace_back(s.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"proxy", "app"}));

  // A restart policy other than Always, or none, is an ordinary init container.
  const std::vector<std::pair<std::string, bool>> policies = {
      {R"({"name":"x","restartPolicy":"Always"})", true},
      {R"({"name":"x","restartPolicy":"OnFailure"})", false},
      {R"({"name":"x"})", false},
      {R"({"name":"x","restartPolicy":null})", false}};
  for (const auto& [json, want] : policies) {
    auto obj = Obj(json);
    EXPECT_EQ(IsNativeSidecar(k8s::Container(obj->Root())), want) << json;
  }

  // A workload's containers are all init containers (sidecar or not), then the app containers.
  k8s::ObjectPtr tmpl = Obj(std::string("{") + std::string(kSidecarSpec) + "}");
  Workload w{"Deployment", "ns", "web", 1, k8s::PodTemplateSpec(tmpl, tmpl->Root())};
  names.clear();
  for (const auto& c : w.Containers()) names.emplace_back(c.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"proxy", "migrate", "app"}));
}

TEST(PodReadinessTest, ReadyAndTerminal) {
  struct Case {
    std::string json;
    bool ready, terminal;
  };
  const std::vector<Case> cases = {
      {R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}]}})", true, false},
      {R"({"status":{"phase":"Running","conditions":[{"type":"Ready","status":"False"},{"type":"Ready","status":"True"}]}})",
       false, false},
      {R"({"status":{"phase":"Running"}})", false, false},
      {R"({"status":{"phase":"Pending","conditions":[{"type":"Ready","status":"True"}]}})", false, false},
      {R"({"status":{"phase":"Succeeded"}})", false, true},
      {R"({"status":{"phase":"Failed"}})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    k8s::Pod pod = PodFrom(c.json);
    EXPECT_EQ(IsPodReady(pod), c.ready);
    EXPECT_EQ(PodIsTerminal(pod), c.terminal);
  }
}

TEST(OwnershipTest, OwnsPodName) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"web", "web-0", true},
      {"web", "web-5d8f7c9b6-x2x4z", true},
      {"web", "web-5d8f7c9b6-x2x4z-1", false},
      {"web", "web--a", false},
      {"web", "web-", false},
      {"web", "web", true},
      {"", "", false},
      {"web", "", false},
      {"web", "webx-1", false},
      {"web", "other-1", false},
  };
  for (const auto& [workload, pod, want] : cases) {
    EXPECT_EQ(OwnsPodName(workload, pod), want) << workload << " / " << pod;
  }
}

TEST(OwnershipTest, SelectorMatches) {
  auto obj = Obj(R"({"labels":{"app":"web","tier":"front"},"none":{}})");
  const k8s::Value labels = (*obj)["labels"];
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({})", false},
      {R"({"app":"web"})", true},
      {R"({"app":"web","tier":"front"})", true},
      {R"({"app":"db"})", false},
      {R"({"missing":""})", true},
      {R"({"missing":"x"})", false},
  };
  for (const auto& [sel, want] : cases) {
    auto s = Obj(sel);
    EXPECT_EQ(SelectorMatches(s->Root(), labels), want) << sel;
  }
  // An empty selector matches nothing, even a pod without labels.
  EXPECT_FALSE(SelectorMatches(std::map<std::string, std::string>{}, {}));
  EXPECT_TRUE(SelectorMatches({{"a", ""}}, {}));
  EXPECT_FALSE(SelectorMatches((*obj)["missing"], (*obj)["none"]));
}

TEST(OwnershipTest, PodIndexCountsPodsOfReplicaSetsForTheirDeployment) {
  FakeView view;
  view.replica_sets = {
      k8s::ReplicaSet(Obj(R"({"metadata":{"name":"web-1","namespace":"shop","ownerReferences":[{"kind":"Other","name":"x"},{"kind":"Deployment","name":"web"},{"kind":"Deployment","name":"second"}]}})")),
      k8s::ReplicaSet(Obj(R"({"metadata":{"name":"orphan-1","namespace":"shop"}})")),
      k8s::ReplicaSet(Obj(R"({"metadata":{"name":"web-1","namespace":"other","ownerReferences":[{"kind":"Deployment","name":"api"}]}})")),
  };
  auto pod = [](std::string name, std::string ns, std::string phase, std::string owners) {
    return PodFrom(R"({"metadata":{"name":")" + name + R"(","namespace":")" + ns +
                   R"(","ownerReferences":[)" + owners + R"(]},"status":{"phase":")" + phase +
                   R"("}})");
  };
  view.pods = {
      pod("web-1-a", "shop", "Running", R"({"kind":"ReplicaSet","name":"web-1"})"),
      pod("web-1-b", "shop", "Pending", R"({"kind":"ReplicaSet","name":"web-1"})"),
      pod("orphan-1-a", "shop", "Running", R"({"kind":"ReplicaSet","name":"orphan-1"})"),
      pod("job-a", "shop", "Running", R"({"kind":"Job","name":"nightly-123"})"),
      pod("db-0", "shop", "Running",
          R"({"kind":"StatefulSet","name":"db"},{"kind":"StatefulSet","name":"db"})"),
      pod("ds-a", "shop", "Running", R"({"kind":"DaemonSet","name":"agent"})"),
      pod("web-1-c", "shop", "Running", R"({"kind":"ReplicaSet","name":"web-1"})"),
      pod("api-a", "other", "Running", R"({"kind":"ReplicaSet","name":"web-1"})"),
      pod("cr-a", "shop", "Running", R"({"kind":"Rollout","name":"web"})"),
  };
  PodIndex index = NewPodIndex(view);
  auto names = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const auto& p : index.PodsOf(key)) out.emplace_back(p.Name());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("Deployment/shop/web"), (V{"web-1-a", "web-1-c"}));
  EXPECT_EQ(names("Deployment/other/api"), (V{"api-a"}));
  EXPECT_EQ(names("Job/shop/nightly-123"), (V{"job-a"}));
  EXPECT_EQ(names("StatefulSet/shop/db"), (V{"db-0"}));
  EXPECT_EQ(names("DaemonSet/shop/agent"), (V{"ds-a"}));
  EXPECT_EQ(names("Deployment/shop/second"), V{});
  EXPECT_EQ(names("ReplicaSet/shop/orphan-1"), V{});
  EXPECT_EQ(names("Rollout/shop/web"), V{});
  EXPECT_TRUE(PodIndex().PodsOf("Deployment/shop/web").empty());
  EXPECT_EQ(WorkloadKey("Deployment", "shop", "web"), "Deployment/shop/web");

  view.services = {k8s::Service(Obj(R"({"metadata":{"name":"web","namespace":"shop"}})"))};
  EXPECT_TRUE(FindService(view, "shop", "web").has_value());
  EXPECT_FALSE(FindService(view, "other", "web").has_value());
  auto found = FindPod(view, "shop", "db-0");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Name(), "db-0");
  EXPECT_FALSE(FindPod(view, "shop", "nope").has_value());
  EXPECT_TRUE(OwnedByJob(view.pods[3], "nightly-123"));
  EXPECT_FALSE(OwnedByJob(view.pods[3], "nightly"));
}

TEST(AmountsTest, PodResourceTotals) {
  struct Case {
    std::string name;
    std::string spec;
    ResourceDimension dim;
    CPUMem want;
  };
  const std::string sidecar_pod =
      R"({"initContainers":[{"name":"proxy","restartPolicy":"Always","resources":{"requests":{"cpu":"500m","memory":"64Mi"}}},)"
      R"({"name":"init","resources":{"requests":{"cpu":"1","memory":"32Mi"}}}],)"
      R"("containers":[{"name":"a","resources":{"requests":{"cpu":"200m","memory":"100Mi"},"limits":{"cpu":"200m"}}},)"
      R"({"name":"b","resources":{"requests":{"cpu":"200m","memory":"100Mi"},"limits":{"cpu":"200m"}}}],)"
      R"("overhead":{"cpu":"10m","memory":"1Mi"}})";
  const std::int64_t mi = 1024 * 1024;
  const std::vector<Case> cases = {
      {"init maximum wins", sidecar_pod, ResourceDimension::kRequests, {1500 + 10, 264 * mi + mi}},
      {"limits only on app containers", sidecar_pod, ResourceDimension::kLimits, {400 + 10, 0}},
      {"pod-level resources replace what they name",
       R"({"containers":[{"name":"a","resources":{"requests":{"cpu":"1","memory":"1Gi"}}}],"resources":{"requests":{"memory":"2Gi"}}})",
       ResourceDimension::kRequests, {1000, 2048 * mi}},
      {"pod-level resources without the dimension",
       R"({"containers":[{"name":"a","resources":{"limits":{"cpu":"1"}}}],"resources":{"requests":{"cpu":"3"}}})",
       ResourceDimension::kLimits, {1000, 0}},
      {"rounding up", R"({"containers":[{"name":"a","resources":{"requests":{"cpu":"0.0001","memory":"1.5"}}}]})",
       ResourceDimension::kRequests, {1, 2}},
      {"nothing requested", R"({"containers":[{"name":"a"}]})", ResourceDimension::kRequests, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = Obj(c.spec);
    EXPECT_EQ(PodResourceTotals(c.dim, k8s::PodSpec(obj->Root())), c.want);
  }
}

TEST(AmountsTest, FormatsAndHeadroom) {
  const std::vector<std::pair<std::int64_t, std::string>> milli = {
      {999, "999m"}, {1000, "1"}, {1001, "1001m"}, {2000, "2"}, {1500, "1500m"}, {0, "0m"}};
  for (const auto& [v, want] : milli) EXPECT_EQ(Milli(v), want) << v;
  const std::vector<std::pair<std::int64_t, std::string>> mem = {
      {1048575, "1024Ki"}, {1048576, "1Mi"}, {1610612736, "1.5Gi"}, {0, "0Ki"},
      {1073741823, "1024Mi"}, {1073741824, "1.0Gi"}, {314572800, "300Mi"}, {1342177280, "1.2Gi"}};
  for (const auto& [v, want] : mem) EXPECT_EQ(Mem(v), want) << v;
  const std::int64_t mi = 1024 * 1024;
  const std::vector<std::pair<std::int64_t, std::int64_t>> headroom = {
      {100 * mi, 128 * mi}, {0, 0}, {128 * mi, 160 * mi}, {1, 32 * mi}, {-100 * mi, -96 * mi},
      {-1, 0}};
  for (const auto& [peak, want] : headroom) EXPECT_EQ(HeadroomBytes(peak), want) << peak;
}

TEST(EventsTest, CountAndSubject) {
  const std::vector<std::pair<std::string, std::int64_t>> counts = {
      {R"({"count":3})", 3},
      {R"({"count":3,"series":{"count":7}})", 7},
      {R"({"count":9,"series":{"count":7}})", 9},
      {R"({})", 1},
      {R"({"series":null})", 1},
  };
  for (const auto& [json, want] : counts) {
    EXPECT_EQ(EventCount(k8s::Event(Obj(json))), want) << json;
  }
  struct Case {
    std::string json, kind, ns, name;
    bool want;
  };
  const std::vector<Case> about = {
      {R"({"involvedObject":{"kind":"Pod","namespace":"shop","name":"web"}})", "Pod", "shop", "web", true},
      {R"({"involvedObject":{"kind":"Pod","namespace":"shop","name":"web"}})", "", "shop", "web", true},
      {R"({"involvedObject":{"kind":"Pod","namespace":"shop","name":"web"}})", "Deployment", "shop", "web", false},
      {R"({"involvedObject":{"namespace":"shop","name":"web"}})", "Deployment", "shop", "web", true},
      {R"({"involvedObject":{"kind":"Pod","namespace":"shop","name":"web"}})", "Pod", "other", "web", false},
      {R"({"metadata":{"namespace":"shop"},"involvedObject":{"kind":"Pod","name":"web"}})", "Pod", "shop", "web", true},
      {R"({"involvedObject":{"kind":"Node","name":"n1"}})", "Node", "", "n1", true},
      {R"({"involvedObject":{"kind":"Pod","namespace":"shop","name":"n1"}})", "Pod", "", "n1", false},
      {R"({"involvedObject":{"kind":"Pod","namespace":"shop","name":"web"}})", "Pod", "shop", "api", false},
  };
  for (const Case& c : about) {
    k8s::Event e(Obj(c.json));
    EXPECT_EQ(EventIsAbout(e, c.kind, c.ns, c.name), c.want) << c.json << " " << c.kind << " " << c.ns;
  }
  EXPECT_EQ(EventObjectNS(k8s::Event(Obj(about[0].json))), "shop");
}

std::string CertPem(const std::string& cn, const std::string& san, long days) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  if (!san.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CertificatesTest, LeafCertNameAndExpiry) {
  const std::string with_san = CertPem("cn.example.com", "DNS:shop.example.com,DNS:www.example.com", 10);
  const std::string cn_only = CertPem("cn.example.com", "", -2);
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, pem;
    std::optional<std::string> want;
    bool expired = false;
  };
  const std::vector<Case> cases = {
      {"key block before the certificate", key + with_san, "shop.example.com"},
      {"common name without alternative names", cn_only, "cn.example.com", true},
      {"first certificate wins in a chain", with_san + cn_only, "shop.example.com"},
      {"unparsable first certificate: later ones are not tried", broken + with_san, std::nullopt},
      {"no certificate block", key, std::nullopt},
      {"not PEM", "hello", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = LeafCert(c.pem);
    ASSERT_EQ(cert.has_value(), c.want.has_value());
    if (!cert) continue;
    EXPECT_EQ(CertName(*cert), *c.want);
    EXPECT_EQ(cert->NotAfter() < std::chrono::system_clock::now(), c.expired);
  }
}

}  // namespace
}  // namespace torvane::engine
