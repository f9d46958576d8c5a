// IntOrString, group/version/kind names and the PEM/X.509 helpers.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/k8s/cert.h"
#include "lib/k8s/gvk.h"
#include "lib/k8s/intorstr.h"
#include "lib/k8s/typed.h"

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;

TEST(IntOrStringTest, ScalesPercentages) {
  struct Case {
    IntOrString v;
    std::int64_t total;
    bool round_up;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {IntOrString::FromInt(3), 10, false, 3},
      {IntOrString::FromString("25%"), 10, true, 3},
      {IntOrString::FromString("25%"), 10, false, 2},
      {IntOrString::FromString("100%"), 7, false, 7},
      {IntOrString::FromString("0%"), 7, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.String());
    auto got = GetScaledValueFromIntOrPercent(c.v, c.total, c.round_up);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  auto bad = GetScaledValueFromIntOrPercent(IntOrString::FromString("half"), 10, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("string is not a percentage (\"half\")"));
  auto bad_pct = GetScaledValueFromIntOrPercent(IntOrString::FromString("x%"), 10, true);
  ASSERT_FALSE(bad_pct.has_value());
  EXPECT_THAT(bad_pct.error().Message(), HasSubstr("invalid value \"x%\""));
}

TEST(IntOrStringTest, ReadsObjectFields) {
  auto obj = Object::Parse(R"({"i":8080,"s":"http","f":1.5,"big":4294967296})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(*IntOrString::FromValue((**obj)["i"]), IntOrString::FromInt(8080));
  EXPECT_EQ(*IntOrString::FromValue((**obj)["s"]), IntOrString::FromString("http"));
  EXPECT_FALSE(IntOrString::FromValue((**obj)["f"]).has_value());
  EXPECT_FALSE(IntOrString::FromValue((**obj)["big"]).has_value());
  EXPECT_FALSE(IntOrString::FromValue((**obj)["missing"]).has_value());
}

TEST(GroupVersionTest, ParsesApiVersionsAndKeys) {
  const std::vector<std::tuple<std::string, std::string, std::string>> gv_cases = {
      {"", "", ""}, {"/", "", ""}, {"v1", "", "v1"}, {"apps/v1", "apps", "v1"}};
  for (const auto& [in, group, version] : gv_cases) {
    auto gv = ParseGroupVersion(in);
    ASSERT_TRUE(gv.has_value()) << in;
    EXPECT_EQ(gv->group, group);
    EXPECT_EQ(gv->version, version);
  }
  auto bad = ParseGroupVersion("a/b/c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unexpected GroupVersion string: a/b/c");

  EXPECT_EQ(FromAPIVersionAndKind("apps/v1", "Deployment").Key(), "apps/v1/Deployment");
  EXPECT_EQ(FromAPIVersionAndKind("v1", "Pod").Key(), "v1/Pod");
  EXPECT_EQ(FromAPIVersionAndKind("v1", "Pod").String(), "/v1, Kind=Pod");
  EXPECT_EQ(FromAPIVersionAndKind("a/b/c", "X"), (GroupVersionKind{"", "", "X"}));

  const std::vector<std::pair<std::string, GroupVersionResource>> keys = {
      {"v1/pods", {"", "v1", "pods"}},
      {"apps/v1/deployments", {"apps", "v1", "deployments"}},
  };
  for (const auto& [key, want] : keys) {
    auto gvr = ParseGVRKey(key);
    ASSERT_TRUE(gvr.has_value());
    EXPECT_EQ(*gvr, want);
    EXPECT_EQ(gvr->Key(), key);
  }
  for (std::string bad_key : {"pods", "a/b/c/d", "apps//deployments", "/v1/pods"}) {
    auto gvr = ParseGVRKey(bad_key);
    ASSERT_FALSE(gvr.has_value()) << bad_key;
    EXPECT_THAT(gvr.error().Message(), HasSubstr("\"" + bad_key + "\""));
  }
  auto [full, gr] = ParseResourceArg("deployments.v1.apps");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (GroupVersionResource{"apps", "v1", "deployments"}));
  EXPECT_EQ(gr, (GroupResource{"v1.apps", "deployments"}));
  EXPECT_EQ(ParseGroupResource("pods"), (GroupResource{"", "pods"}));
}

// A self-signed certificate made with OpenSSL, as PEM.
std::string MakeCertPem(const std::string& cn, const std::vector<std::string>& dns, long days) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!dns.empty()) {
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CertTest, DecodesPemBlocksAsGoDoes) {
  const std::string cert = MakeCertPem("web.example.com", {"web.example.com", "www.example.com"}, 30);
  const std::string key_block = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";
  const std::string bad_block = "-----BEGIN CERTIFICATE-----\n!!!notbase64\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, data;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"key then cert", key_block + cert, {"PRIVATE KEY", "CERTIFICATE"}},
      {"garbage around", "junk\n" + cert + "trailing junk\n", {"CERTIFICATE"}},
      {"bad block skipped", bad_block + cert, {"CERTIFICATE"}},
      {"no blocks", "hello world", {}},
      {"begin not at line start", "x-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n", {}},
      {"headers", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n-----END RSA PRIVATE KEY-----\n",
       {"RSA PRIVATE KEY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> types;
    for (const PemBlock& b : DecodePem(c.data)) types.push_back(b.type);
    EXPECT_EQ(types, c.types);
  }
  auto blocks = DecodePem(key_block);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes, std::string("\x00\x01\x02", 3));
}

TEST(CertTest, ReadsNamesAndExpiry) {
  const std::string pem = MakeCertPem("web.example.com", {"web.example.com", "www.example.com"}, 30);
  auto certs = ParseCertificatesPem(pem);
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  ASSERT_EQ(certs->size(), 1u);
  const Certificate& c = (*certs)[0];
  EXPECT_EQ(c.SubjectCommonName(), "web.example.com");
  EXPECT_EQ(c.DNSNames(), (std::vector<std::string>{"web.example.com", "www.example.com"}));
  const auto valid = std::chrono::duration_cast<std::chrono::hours>(c.NotAfter() - c.NotBefore());
  EXPECT_EQ(valid.count(), 30 * 24);
  EXPECT_GT(c.NotAfter(), std::chrono::system_clock::now());

  auto expired = ParseCertificatesPem(MakeCertPem("old", {}, -1));
  ASSERT_TRUE(expired.has_value());
  EXPECT_LT((*expired)[0].NotAfter(), std::chrono::system_clock::now());
  EXPECT_TRUE((*expired)[0].DNSNames().empty());

  auto none = ParseCertificatesPem("not a pem at all");
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), HasSubstr("\"not a pem at all\""));
  auto garbage = ParseCertificatesPem("-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().Message(), "x509: malformed certificate");
}

TEST(TypedViewTest, ReadsKindsWithZeroValuesForAbsentFields) {
  auto dep = Object::Parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop",)"
      R"("generation":4,"labels":{"app":"web"},"deletionTimestamp":null,)"
      R"("ownerReferences":[{"apiVersion":"x/v1","kind":"Thing","name":"t","uid":"u1","controller":true,"blockOwnerDeletion":true}]},)"
      R"("spec":{"replicas":3,"selector":{"matchLabels":{"app":"web"}},)"
      R"("template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"app","image":"nginx"}]}}}})");
  ASSERT_TRUE(dep.has_value());
  Deployment d(*dep);
  EXPECT_EQ(d.Name(), "web");
  EXPECT_EQ(d.Namespace(), "shop");
  EXPECT_EQ(d.Generation(), 4);
  EXPECT_EQ(d.Label("app"), "web");
  EXPECT_EQ(d.Label("missing"), std::nullopt);
  EXPECT_FALSE(d.HasDeletionTimestamp());
  EXPECT_EQ(d.Replicas(), 3);
  EXPECT_EQ(ObjectKind(d.Root()).Key(), "apps/v1/Deployment");
  ASSERT_EQ(d.OwnerReferences().size(), 1u);
  EXPECT_EQ(OwnerReference::From(d.OwnerReferences()[0]),
            (OwnerReference{"x/v1", "Thing", "t", "u1", true, true}));
  PodTemplateSpec tmpl = d.Template();
  d = Deployment();  // the template keeps the object alive on its own
  ASSERT_EQ(tmpl.Spec().Containers().size(), 1u);
  EXPECT_EQ(tmpl.Spec().Containers()[0].Image(), "nginx");
  EXPECT_EQ(tmpl.Labels()["app"].String(), "web");

  Pod empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.Name(), "");
  EXPECT_EQ(empty.Phase(), "");
  EXPECT_TRUE(empty.ContainerStatuses().empty());
  EXPECT_TRUE(empty.OwnerReferences().empty());

  auto ev = Object::Parse(R"({"count":2,"series":{"count":5},"involvedObject":{"kind":"Pod"}})");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(Event(*ev).SeriesCount(), 5);
  EXPECT_EQ(Event(*ev).Count(), 2);
  auto cj = Object::Parse(
      R"({"spec":{"schedule":"*/5 * * * *","jobTemplate":{"spec":{"template":{"spec":{"containers":[{"name":"c"}]}}}}}})");
  ASSERT_TRUE(cj.has_value());
  EXPECT_EQ(CronJob(*cj).Template().Spec().Containers()[0].Name(), "c");
  EXPECT_EQ(CronJob(*cj).Schedule(), "*/5 * * * *");
}

TEST(TypedViewTest, PodShapeCheckRefusesMistypedFields) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"metadata":{"name":"a","labels":{"x":"y"}},"spec":{"containers":[{"name":"c","resources":{"limits":{"cpu":"1","memory":2}}}]},"status":{"phase":"Running","containerStatuses":[{"name":"c","ready":true,"restartCount":3}]},"extra":{"anything":[1]}})",
       ""},
      {R"({"metadata":null,"spec":{"containers":null},"status":{}})", ""},
      {R"({"status":{"containerStatuses":[{"restartCount":"3"}]}})",
       "status.containerStatuses[0].restartCount must be an integer, got \"3\""},
      {R"({"status":{"containerStatuses":[{"restartCount":1.5}]}})",
       "status.containerStatuses[0].restartCount must be an integer, got 1.5"},
      {R"({"metadata":{"labels":{"a":1}}})", "metadata.labels.a must be a string"},
      {R"({"spec":{"containers":{"name":"c"}}})", "spec.containers must be a list of objects"},
      {R"({"spec":{"containers":["c"]}})", "spec.containers[0] must be an object"},
      {R"({"spec":{"containers":[{"resources":{"requests":{"cpu":"lots"}}}]}})",
       "spec.containers[0].resources.requests.cpu: cannot parse quantity \"lots\""},
      {R"({"status":{"phase":1}})", "status.phase must be a string, got 1"},
      {R"({"status":{"containerStatuses":[{"ready":"true"}]}})", "ready must be a boolean"},
      {R"([1])", "not an object"},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    auto obj = Object::Parse(json);
    ASSERT_TRUE(obj.has_value());
    auto st = CheckPodShape((*obj)->Root());
    if (want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().Message(), HasSubstr(want));
    }
  }
}

}  // namespace
}  // namespace torvane::k8s
