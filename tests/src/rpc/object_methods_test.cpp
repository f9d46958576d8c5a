// The object and action methods: the order of their checks, the read-only guard in front of every
// write, the zero and factor defaults, and the mapping of the cluster operations' errors.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/yaml/yaml.h"
#include "src/httpsrv/mcp/tools.h"
#include "src/kube/apierr/apierr.h"
#include "src/rpc/adapters.h"
#include "tests/src/kube/base64_secrets.h"
#include "tests/src/kube/text_secrets.h"
#include "tests/src/rpc/object_methods_fixture.h"

namespace torvane::rpc {
namespace {

using connect::Code;
using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Of;
using ::testing::StartsWith;

// A clock whose next reading throws, once armed; else the clock it wraps.
class BreakingClock final : public base::Clock {
 public:
  explicit BreakingClock(const base::Clock& inner) : inner_(inner) {}
  base::SysTime Now() const override {
    if (armed_.exchange(false)) throw std::runtime_error("the clock broke");
    return inner_.Now();
  }
  base::SteadyTime SteadyNow() const override { return inner_.SteadyNow(); }
  void BreakNext() { armed_ = true; }

 private:
  const base::Clock& inner_;
  mutable std::atomic<bool> armed_{false};
};

// A namespaced custom resource definition of `group` that lists `versions` (the first one stored),
// each served unless named in `unserved`.
std::string CRD(const std::string& group, const std::string& plural, const std::string& kind,
                const std::vector<std::string>& versions, const std::set<std::string>& unserved = {}) {
  boost::json::array vs;
  for (const auto& v : versions) {
    vs.push_back(boost::json::object{{"name", v}, {"served", !unserved.contains(v)}, {"storage", v == versions[0]}});
  }
  return boost::json::serialize(boost::json::object{
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", {{"name", plural + "." + group}}},
      {"spec",
       {{"group", group}, {"scope", "Namespaced"}, {"names", {{"plural", plural}, {"kind", kind}}}, {"versions", vs}}}});
}

class ObjectMethodsTest : public testing::ObjectMethodsTest {
 protected:
  void SetUp() override {
    testing::ObjectMethodsTest::SetUp();
    UsePacks({{"demo.yaml", testing::kDemoPack}});
  }

  // Every write method once, against the context `ctx`.
  std::vector<std::pair<std::string, Answer>> EveryWrite(const std::string& ctx) {
    v1::DeleteObjectRequest del;
    *del.mutable_ref() = Ref(ctx, "deployments", "default", "web");
    v1::RolloutRestartRequest restart;
    *restart.mutable_ref() = Ref(ctx, "deployments", "default", "web");
    v1::ScaleRequest scale;
    *scale.mutable_ref() = Ref(ctx, "deployments", "default", "web");
    scale.set_replicas(0);
    v1::BumpMemoryLimitRequest bump;
    *bump.mutable_ref() = Ref(ctx, "deployments", "default", "web");
    v1::CordonRequest cordon;
    cordon.set_ctx(ctx);
    cordon.set_node("node-a");
    cordon.set_cordon(true);
    v1::ApplyYamlRequest apply;
    apply.set_ctx(ctx);
    apply.set_yaml("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x, namespace: default}\n");
    v1::InstallPackRequest install;
    install.set_ctx(ctx);
    install.set_pack("demo");
    v1::UninstallPackRequest uninstall;
    uninstall.set_ctx(ctx);
    uninstall.set_pack("demo");
    std::vector<std::pair<std::string, Answer>> out;
    out.emplace_back("RolloutRestart", Of(methods_->RolloutRestart(ctx_, restart)));
    out.emplace_back("Scale", Of(methods_->Scale(ctx_, scale)));
    out.emplace_back("BumpMemoryLimit", Of(methods_->BumpMemoryLimit(ctx_, bump)));
    out.emplace_back("Cordon", Of(methods_->Cordon(ctx_, cordon)));
    out.emplace_back("ApplyYaml", Of(methods_->ApplyYaml(ctx_, apply)));
    out.emplace_back("InstallPack", Of(methods_->InstallPack(ctx_, install)));
    out.emplace_back("UninstallPack", Of(methods_->UninstallPack(ctx_, uninstall)));
    out.emplace_back("DeleteObject", Of(methods_->DeleteObject(ctx_, del)));
    return out;
  }

  void TearDown() override {
    unstarted_stop_->Close();  // TearDown waits for the cluster's tasks, which use clock_
    testing::ObjectMethodsTest::TearDown();
  }

  // A cluster of "fake" that is built and never started, so that discovery sweeps only when the
  // test runs one; the registry hands it out for "fake".
  kube::ClusterPtr Unstarted(kube::ClusterOptions opts = {}) {
    if (opts.clock == nullptr) opts.clock = &clock_;
    auto built = kube::NewCluster("fake", kube::kScopeLazy, sink_, unstarted_stop_, opts);
    EXPECT_TRUE(built) << built.error().Message();
    if (!built) return nullptr;
    reg_->Inject("fake", *built);
    reader_ = ClusterReaderOf(*built);
    return *built;
  }

  // What GetYaml and the assistant's k8s_get answer for the object of one key.
  struct KeyAnswer {
    std::string what;
    std::string key, ns, name;
    Code code;
    int status;           // of the tool's error (0: answered)
    std::string message;  // of both errors
  };
  // Asks both (the cluster of Unstarted): an answer shows the object; an error has the code (the
  // tool's its status) and the text of the row.
  void ExpectAnswers(const KeyAnswer& tc) {
    SCOPED_TRACE(::testing::Message() << tc.what << ": " << tc.key);
    v1::GetYamlRequest r;
    *r.mutable_ref() = Ref("fake", tc.key, tc.ns, tc.name, tc.key.find('/') != std::string::npos);
    auto yaml = methods_->GetYaml(ctx_, r);
    Answer got = Of(yaml);
    EXPECT_EQ(got.code, tc.code);
    EXPECT_EQ(got.message, tc.message);
    if (yaml) {
      EXPECT_THAT(yaml->yaml(), HasSubstr("name: " + tc.name));
    }

    auto tool = k8s_get_.Run(ctx_, *reader_, boost::json::object{{"kind", tc.key}, {"ns", tc.ns}, {"name", tc.name}});
    if (tc.status == 0) {
      ASSERT_TRUE(tool) << tool.error().Message();
      EXPECT_THAT(*tool, HasSubstr("name: " + tc.name));
    } else {
      ASSERT_FALSE(tool);
      EXPECT_EQ(apierr::HTTPStatus(tool.error()), tc.status);
      EXPECT_EQ(tool.error().Message(), tc.message);
    }
  }

  base::ManualClock clock_{base::SysTime(std::chrono::hours(24 * 365 * 56))};
  BreakingClock breaking_clock_{clock_};  // outlives the clusters of a test, as clock_ does
  const std::shared_ptr<base::StopSignal> unstarted_stop_ = base::StopSignal::New();
  std::shared_ptr<ai::ClusterReader> reader_;
  const mcp::mcpTool k8s_get_ = [] {
    const std::vector<mcp::mcpTool> tools = mcp::mcpTools();
    return *std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t.Name == "k8s_get"; });
  }();
};

TEST_F(ObjectMethodsTest, ReadOnlyContextsRefuseEveryWrite) {
  MarkReadOnly(R"(["fake"])");
  Connected();
  server_->ClearRequests();
  for (const auto& [method, got] : EveryWrite("fake")) {
    EXPECT_EQ(got.code, Code::kPermissionDenied) << method;
    EXPECT_EQ(got.message,
              "\"fake\" is marked read-only in Settings — no changes will be made from Torvane. Clear the read-only "
              "flag for this context if you meant to do this")
        << method;
  }
  EXPECT_TRUE(Writes().empty());

  // Reads pass whatever the list says.
  v1::GetYamlRequest yaml;
  *yaml.mutable_ref() = Ref("fake", "deployments", "default", "web");
  yaml.set_reveal(true);
  EXPECT_EQ(Of(methods_->GetYaml(ctx_, yaml)).code, Code::kOk);
  v1::GetPackInstallRequest info;
  info.set_ctx("fake");
  info.set_pack("demo");
  auto got = methods_->GetPackInstall(ctx_, info);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->total(), 2);
  EXPECT_EQ(got->objects(0).kind(), "ConfigMap");

  // The guard runs before the lookup: a context that cannot be reached is refused just the same.
  MarkReadOnly(R"(["elsewhere"])");
  for (const auto& [method, ans] : EveryWrite("elsewhere")) EXPECT_EQ(ans.code, Code::kPermissionDenied) << method;
  // The list is exact: "Fake" is not "fake" (and is no kubeconfig context either).
  MarkReadOnly(R"(["Fake"])");
  EXPECT_EQ(Of(methods_->Cordon(ctx_,
                                [] {
                                  v1::CordonRequest r;
                                  r.set_ctx("fake");
                                  r.set_node("node-a");
                                  return r;
                                }()))
                .code,
            Code::kOk);
}

TEST_F(ObjectMethodsTest, WritableContextsTakeEveryWrite) {
  Connected();
  auto answers = EveryWrite("fake");
  // Scale was sent without confirm_zero: refused by the service itself.
  for (const auto& [method, got] : answers) {
    if (method == "Scale") {
      EXPECT_EQ(got.code, Code::kInvalidArgument);
      EXPECT_THAT(got.message, StartsWith("refusing to scale default/web to zero on an unconfirmed request"));
    } else {
      EXPECT_EQ(got.code, Code::kOk) << method << ": " << got.message;
    }
  }
  EXPECT_EQ(server_->Get("deployments", "default", "web"), "");
}

TEST_F(ObjectMethodsTest, OrderOfChecks) {
  // An unconfirmed zero on a context that does not exist: refused before the lookup.
  v1::ScaleRequest zero;
  *zero.mutable_ref() = Ref("nowhere", "deployments", "default", "web");
  Answer got = Of(methods_->Scale(ctx_, zero));
  EXPECT_EQ(got.code, Code::kInvalidArgument);
  EXPECT_EQ(got.message,
            "refusing to scale default/web to zero on an unconfirmed request: an omitted `replicas` is "
            "indistinguishable on the wire from an explicit 0, and 0 stops the workload. Set confirm_zero if that is "
            "what you meant");
  // On a read-only context the guard answers first.
  MarkReadOnly(R"(["nowhere"])");
  EXPECT_EQ(Of(methods_->Scale(ctx_, zero)).code, Code::kPermissionDenied);
  // The kind check runs before the guard.
  v1::DeleteObjectRequest generic;
  *generic.mutable_ref() = Ref("nowhere", "pods", "default", "p", true);
  EXPECT_EQ(Of(methods_->DeleteObject(ctx_, generic)).code, Code::kInvalidArgument);
  // No reference at all: an empty context, never read-only, refused by the lookup.
  for (Answer a :
       {Of(methods_->DeleteObject(ctx_, {})), Of(methods_->GetYaml(ctx_, {})), Of(methods_->Describe(ctx_, {}))}) {
    EXPECT_EQ(a.code, Code::kInvalidArgument);
    EXPECT_EQ(a.message, "ctx required");
  }
  // A context missing from the kubeconfig is the registry's 404.
  v1::DescribeRequest describe;
  *describe.mutable_ref() = Ref("nowhere", "pods", "default", "p");
  got = Of(methods_->Describe(ctx_, describe));
  EXPECT_EQ(got.code, Code::kNotFound);
  EXPECT_EQ(got.message, "context \"nowhere\" not found in kubeconfig");
}

TEST_F(ObjectMethodsTest, ScaleAndMemoryDefaults) {
  Connected();
  v1::ScaleRequest zero;
  *zero.mutable_ref() = Ref("fake", "deployments", "default", "web");
  zero.set_confirm_zero(true);
  ASSERT_EQ(Of(methods_->Scale(ctx_, zero)).code, Code::kOk);
  EXPECT_EQ(Writes().back().body, R"({"spec":{"replicas":0}})");
  zero.set_replicas(501);
  EXPECT_EQ(Of(methods_->Scale(ctx_, zero)).message, "replicas must be between 0 and 500");

  v1::BumpMemoryLimitRequest bump;
  *bump.mutable_ref() = Ref("fake", "deployments", "default", "web");
  auto doubled = methods_->BumpMemoryLimit(ctx_, bump);
  ASSERT_TRUE(doubled) << doubled.error().Message();
  EXPECT_EQ(doubled->message(), "Raised: app 256Mi → 512Mi — the workload is rolling out now");
  bump.set_factor(1);
  Answer refused = Of(methods_->BumpMemoryLimit(ctx_, bump));
  EXPECT_EQ(refused.code, Code::kInvalidArgument);
  EXPECT_EQ(refused.message, "factor must be between 2 and 8");
}

TEST_F(ObjectMethodsTest, ClusterErrorsReachTheClientThroughTheirCodes) {
  kube::ClusterPtr c = Connected();
  // The first discovery sweep is over once it has ensured the definitions' watch.
  ASSERT_TRUE(kube::testing::WaitFor([&] { return c->GenericInformer(kube::kCRDKey, false) != nullptr; }));
  struct Case {
    std::string name;
    std::function<Answer()> call;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing object",
       [&] {
         v1::DeleteObjectRequest r;
         *r.mutable_ref() = Ref("fake", "deployments", "default", "gone");
         return Of(methods_->DeleteObject(ctx_, r));
       },
       Code::kNotFound, "deployments.apps \"gone\" not found"},
      {"namespace missing",
       [&] {
         v1::RolloutRestartRequest r;
         *r.mutable_ref() = Ref("fake", "deployments", "", "web");
         return Of(methods_->RolloutRestart(ctx_, r));
       },
       Code::kInvalidArgument, "namespace required for deployments"},
      {"type the server does not serve",
       [&] {
         v1::GetYamlRequest r;
         *r.mutable_ref() = Ref("fake", "example.com/v1/gadgets", "", "g");
         return Of(methods_->GetYaml(ctx_, r));
       },
       Code::kNotFound, "the server doesn't have a resource type \"example.com/v1/gadgets\""},
      {"forbidden",
       [&] {
         server_->AddFault({"/nodes/node-a", "PATCH", fakeapi::FaultAction::kStatus, 403, "nodes is forbidden", 1});
         v1::CordonRequest r;
         r.set_ctx("fake");
         r.set_node("node-a");
         return Of(methods_->Cordon(ctx_, r));
       },
       Code::kPermissionDenied, "nodes is forbidden"},
      {"pack install failure keeps the cause's code",
       [&] {
         v1::InstallPackRequest r;
         r.set_ctx("fake");
         r.set_pack("nope");
         return Of(methods_->InstallPack(ctx_, r));
       },
       Code::kNotFound, "unknown pack \"nope\""},
      {"apply conflict",
       [&] {
         auto rc = reg_->Get("fake").value()->Dynamic()->Resource({"", "v1", "configmaps"}, "default");
         EXPECT_TRUE(rc.Apply({}, "c",
                              R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},"data":{"a":"1"}})",
                              {"helm", false}));
         v1::ApplyYamlRequest r;
         r.set_ctx("fake");
         r.set_yaml("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c, namespace: default}\ndata: {a: '2'}\n");
         return Of(methods_->ApplyYaml(ctx_, r));
       },
       Code::kAborted,
       "field conflict: Apply failed with 1 conflict: conflict with \"helm\": .data.a — apply with force to take "
       "ownership"},
  };
  for (const auto& tc : cases) {
    Answer got = tc.call();
    EXPECT_EQ(got.code, tc.code) << tc.name;
    EXPECT_EQ(got.message, tc.message) << tc.name;
  }
}

TEST_F(ObjectMethodsTest, ReadsFillTheirMessages) {
  auto c = Connected();
  ASSERT_TRUE(kube::testing::WaitFor([&] { return c->CountOf("events") == 1 && c->CountOf("deployments") == 1; }));
  v1::DescribeRequest describe;
  *describe.mutable_ref() = Ref("fake", "deployments", "default", "web");
  auto d = methods_->Describe(ctx_, describe);
  ASSERT_TRUE(d);
  ASSERT_GE(d->sections_size(), 2);
  EXPECT_EQ(d->sections(0).title(), "Replicas");
  EXPECT_EQ(d->sections(0).fields(0).value(), "0 / 3");
  EXPECT_EQ(d->sections(0).fields(0).tone(), "warn");
  *describe.mutable_ref() = Ref("fake", "services", "default", "web");
  EXPECT_EQ(methods_->Describe(ctx_, describe)->sections_size(), 0);

  v1::EventsForRequest events;
  events.set_ctx("fake");
  events.set_kind("apps/v1/deployments");
  events.set_ns("default");
  events.set_name("web");
  auto rows = methods_->EventsFor(ctx_, events);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows_size(), 1);
  EXPECT_EQ(rows->rows(0).id(), "default/web.1");
  EXPECT_EQ(rows->rows(0).created(), "2024-01-01T10:00:00Z");
  EXPECT_EQ(rows->rows(0).cells().at("reason").t(), "ScalingReplicaSet");
  EXPECT_EQ(rows->rows(0).cells().at("type").tone(), "muted");

  // The name search: objects of one name tie at 1000 and come by kind; a limit of 0 means 25.
  v1::SearchRequest search;
  search.set_ctx("fake");
  search.set_query("WEB");
  auto found = methods_->Search(ctx_, search);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_GE(found->hits_size(), 1);
  EXPECT_EQ(found->hits(0).kind(), "deployments");
  EXPECT_EQ(found->hits(0).kind_label(), "Deployment");
  EXPECT_EQ(found->hits(0).ns(), "default");
  EXPECT_EQ(found->hits(0).name(), "web");
  EXPECT_EQ(found->hits(0).score(), 1000);
  EXPECT_FALSE(found->hits(0).generic());
  search.set_ctx("");
  EXPECT_EQ(Of(methods_->Search(ctx_, search)).code, Code::kInvalidArgument);

  v1::HelmReleasesRequest helm;
  helm.set_ctx("fake");
  auto releases = methods_->HelmReleases(ctx_, helm);
  ASSERT_TRUE(releases) << releases.error().Message();
  EXPECT_EQ(releases->releases_size(), 0);
  v1::GetHelmReleaseRequest detail;
  detail.set_ctx("fake");
  detail.set_ns("default");
  detail.set_name("web");
  EXPECT_EQ(Of(methods_->GetHelmRelease(ctx_, detail)).code, Code::kNotFound);

  v1::ApplyYamlRequest apply;
  apply.set_ctx("fake");
  apply.set_yaml("apiVersion: v1\nkind: Secret\nmetadata: {name: s, namespace: default}\ndata: {a: aGVsbG8=}\n");
  auto applied = methods_->ApplyYaml(ctx_, apply);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->kind(), "Secret");
  EXPECT_EQ(applied->ns(), "default");
  EXPECT_EQ(applied->name(), "s");
  v1::GetYamlRequest yaml;
  *yaml.mutable_ref() = Ref("fake", "v1/secrets", "default", "s", true);
  EXPECT_THAT(methods_->GetYaml(ctx_, yaml)->yaml(), HasSubstr("a: «redacted 5 bytes»"));
  yaml.set_reveal(true);
  EXPECT_THAT(methods_->GetYaml(ctx_, yaml)->yaml(), HasSubstr("stringData:\n  a: hello\n"));
}

// The assistant's k8s_get shows an object as the redaction leaves it: a kubeconfig in base64 whose
// client-key-data holds a private key goes whole.
TEST_F(ObjectMethodsTest, K8sGetWithholdsAKubeconfigInBase64) {
  const std::string key =
      kube::testing::MadeUpKey("EC PRIVATE KEY", "MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5oGF0cHJvZHVjdGlvbkS3cr3t", 6);
  const std::string kubeconfig = kube::testing::KubeconfigWithClientKey(key);
  const std::string kubeconfig64 = base::Base64Encode(kubeconfig);
  ASSERT_TRUE(server_->Put(boost::json::serialize(boost::json::object{
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", "admin-kubeconfig"}, {"namespace", "default"}}},
      {"data", {{"kubeconfig.b64", kubeconfig64}}}})));
  const auto reader = ClusterReaderOf(Connected());
  const boost::json::object args{{"kind", "configmaps"}, {"ns", "default"}, {"name", "admin-kubeconfig"}};
  auto shown = k8s_get_.Run(ctx_, *reader, args);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_THAT(*shown, HasSubstr("kubeconfig.b64: torvane:redacted\n"));
  EXPECT_THAT(*shown, Not(HasSubstr(kube::testing::Encoding(kubeconfig, base::Base64Encode(key)))));
}

// k8s_get shows the assistant pages, scripts, .npmrc files and certificate files (text_secrets.h) as
// the redaction leaves them: each secret goes, and a text that holds none shows whole.
TEST_F(ObjectMethodsTest, K8sGetWithholdsTheSecretsOfTextsOfEveryForm) {
  const std::vector<kube::testing::HeldText> texts = kube::testing::AllHeldTexts();
  ASSERT_TRUE(server_->Put(boost::json::serialize(
      boost::json::object{{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "texts"}, {"namespace", "default"}}},
                          {"data", kube::testing::AsEntries(texts)}})));
  const auto reader = ClusterReaderOf(Connected());
  const boost::json::object args{{"kind", "configmaps"}, {"ns", "default"}, {"name", "texts"}};
  auto shown = k8s_get_.Run(ctx_, *reader, args);
  ASSERT_TRUE(shown) << shown.error().Message();
  auto read = yaml::ToJSON(*shown);
  ASSERT_TRUE(read) << *shown;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const boost::json::value& entry = read->at("data").at(kube::testing::EntryName(n));
    EXPECT_EQ(kube::testing::WrongIn(texts[n], entry.as_string()), "") << texts[n].name;
  }
}

// A k8s_get whose caller gave up (its deadline passed, it hung up) stops redacting and answers that
// it was canceled, rather than the object.
TEST_F(ObjectMethodsTest, K8sGetOfACallerThatGaveUpAnswersCanceled) {
  ASSERT_TRUE(server_->Put(
      boost::json::serialize(boost::json::object{{"apiVersion", "v1"},
                                                 {"kind", "ConfigMap"},
                                                 {"metadata", {{"name", "app"}, {"namespace", "default"}}},
                                                 {"data", {{"app.properties", "db.password=S3cr3tK02\nport=80\n"}}}})));
  const auto reader = ClusterReaderOf(Connected());
  const boost::json::object args{{"kind", "configmaps"}, {"ns", "default"}, {"name", "app"}};
  ASSERT_TRUE(k8s_get_.Run(ctx_, *reader, args));
  const auto gone = base::Context::WithCancel(ctx_);
  gone->Cancel();
  auto shown = k8s_get_.Run(gone, *reader, args);
  ASSERT_FALSE(shown) << *shown;
  EXPECT_TRUE(shown.error().Is(base::kCanceledTag)) << shown.error().Message();
}

// A key names a type the cluster does not serve only once discovery has seen the server's types:
// before the first sweep, and for a group that did not answer the last one, the answer is
// unavailable; afterwards it is not_found in kubectl's words. GetYaml and the assistant's k8s_get
// answer alike (the tool with the status of its error and the same text).
TEST_F(ObjectMethodsTest, KeysOfTypesTheClusterDoesNotServeAnswerByWhatDiscoverySaw) {
  ASSERT_TRUE(server_->Put(R"({"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced", "names": {"plural": "widgets", "kind": "Widget"},
             "versions": [{"name": "v1", "served": true, "storage": true}]}})")
                  .has_value());
  ASSERT_TRUE(
      server_->Put(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"default"}})")
          .has_value());
  const kube::ClusterPtr c = Unstarted();
  ASSERT_NE(c, nullptr);

  enum State { kNotSwept, kSwept, kGroupFailed };
  struct Case {
    State state;
    KeyAnswer answer;
  };
  const std::string not_discovered = "cannot be listed yet: the cluster's resource types are not discovered";
  const std::vector<Case> cases = {
      {kNotSwept, {"core", "deployments", "default", "web", Code::kOk, 0, ""}},
      {kNotSwept, {"core key", "v1/nodes", "", "node-a", Code::kOk, 0, ""}},
      {kNotSwept, {"catalogued CRD", "example.com/v1/widgets", "default", "w1", Code::kUnavailable, 503,
       "resource \"example.com/v1/widgets\" " + not_discovered}},
      {kNotSwept, {"missing CRD", "example.com/v1/gadgets", "default", "g", Code::kUnavailable, 503,
       "resource \"example.com/v1/gadgets\" " + not_discovered}},
      {kNotSwept, {"mistyped key", "apps/v1/deploymnets", "default", "web", Code::kUnavailable, 503,
       "resource \"apps/v1/deploymnets\" " + not_discovered}},
      {kNotSwept, {"mistyped id", "deploymnets", "default", "web", Code::kInvalidArgument, 400,
       "malformed gvr \"deploymnets\""}},

      {kSwept, {"core", "deployments", "default", "web", Code::kOk, 0, ""}},
      {kSwept, {"core key", "v1/nodes", "", "node-a", Code::kOk, 0, ""}},
      {kSwept, {"catalogued CRD", "example.com/v1/widgets", "default", "w1", Code::kOk, 0, ""}},
      {kSwept, {"missing CRD", "example.com/v1/gadgets", "default", "g", Code::kNotFound, 404,
       "the server doesn't have a resource type \"example.com/v1/gadgets\""}},
      {kSwept, {"missing CRD of a group not installed", "acme.io/v1/gizmos", "", "g", Code::kNotFound, 404,
       "the server doesn't have a resource type \"acme.io/v1/gizmos\""}},
      {kSwept, {"mistyped key", "apps/v1/deploymnets", "default", "web", Code::kNotFound, 404,
       "the server doesn't have a resource type \"apps/v1/deploymnets\""}},
      {kSwept, {"mistyped id", "deploymnets", "default", "web", Code::kInvalidArgument, 400,
       "malformed gvr \"deploymnets\""}},
      // Discovery catalogues each group's preferred version; another version is looked up in its
      // own document, which the server does not serve here.
      {kSwept, {"other version of a catalogued type", "apps/v1beta1/deployments", "default", "web", Code::kNotFound,
       404, "the server doesn't have a resource type \"apps/v1beta1/deployments\""}},

      {kGroupFailed, {"core", "deployments", "default", "web", Code::kOk, 0, ""}},
      {kGroupFailed, {"catalogued CRD of the group", "example.com/v1/widgets", "default", "w1", Code::kOk, 0, ""}},
      {kGroupFailed, {"missing CRD of the group", "example.com/v1/gadgets", "default", "g", Code::kUnavailable, 503,
       "resource \"example.com/v1/gadgets\" cannot be listed yet: example.com/v1 did not answer the last discovery"}},
      {kGroupFailed, {"missing CRD of another group", "acme.io/v1/gizmos", "", "g", Code::kNotFound, 404,
       "the server doesn't have a resource type \"acme.io/v1/gizmos\""}},
      {kGroupFailed, {"mistyped key", "apps/v1/deploymnets", "default", "web", Code::kNotFound, 404,
       "the server doesn't have a resource type \"apps/v1/deploymnets\""}},
  };
  auto check = [&](State state) {
    SCOPED_TRACE(::testing::Message() << "state " << state);
    for (const Case& tc : cases) {
      if (tc.state == state) ExpectAnswers(tc.answer);
    }
  };

  check(kNotSwept);

  c->discoverOnce();
  ASSERT_TRUE(c->ResourceInfo("example.com/v1/widgets").has_value());
  check(kSwept);

  // The definitions' watch, started by the sweep, asks for one more sweep 3 s after it listed the
  // definition; each sweep and the definition mark "fake|crds". That sweep must be over before the
  // group fails, or it could end after the next one and speak for the group again.
  ASSERT_TRUE(kube::testing::WaitFor([&] { return sink_->Count("dirty fake|crds") >= 3; }));
  server_->FailGroupVersion("example.com/v1");
  c->discoverOnce();
  check(kGroupFailed);
}

// The catalogue holds what the last sweep found listable and watchable in each group's preferred
// version. A key it lacks is looked up in what the server serves now (each document read again at
// most once per 5 s), and refused only when the server does not serve it: the rows' types are
// served, some since the sweep, some only in a version the sweep did not read, some without watch.
TEST_F(ObjectMethodsTest, TypesTheServerServesAreReadWhateverTheLastSweepCatalogued) {
  const auto crd = [](const std::string& group, const std::string& plural, const std::string& kind,
                      const std::vector<std::string>& versions) { return CRD(group, plural, kind, versions); };
  const auto put = [&](const std::string& json) { ASSERT_TRUE(server_->Put(json).has_value()) << json; };
  // At the sweep: metrics-server's types and componentstatuses (get and list, no watch); a group
  // whose gadgets are served only in its older version; two aggregated APIs that do not answer.
  put(crd("stable.example.com", "widgets", "Widget", {"v1", "v1beta1"}));
  put(crd("stable.example.com", "gadgets", "Gadget", {"v1beta1"}));
  server_->ServeTypes({{"broken.example.io", "v1", "things", "Thing"}, {"recovering.example.io", "v1", "things", "Thing"}});
  server_->FailGroupVersion("broken.example.io/v1");
  server_->FailGroupVersion("recovering.example.io/v1");
  put(R"({"apiVersion":"metrics.k8s.io/v1beta1","kind":"PodMetrics","metadata":{"name":"web-1","namespace":"default"},
          "window":"15s","containers":[{"name":"app","usage":{"cpu":"2m","memory":"12Mi"}}]})");
  put(R"({"apiVersion":"metrics.k8s.io/v1beta1","kind":"NodeMetrics","metadata":{"name":"node-a"},
          "window":"15s","usage":{"cpu":"250m","memory":"2Gi"}})");
  put(R"({"apiVersion":"v1","kind":"ComponentStatus","metadata":{"name":"scheduler"},
          "conditions":[{"type":"Healthy","status":"True","message":"ok"}]})");
  put(R"({"apiVersion":"stable.example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"default"}})");
  put(R"({"apiVersion":"stable.example.com/v1beta1","kind":"Gadget","metadata":{"name":"g1","namespace":"default"}})");
  put(R"({"apiVersion":"recovering.example.io/v1","kind":"Thing","metadata":{"name":"t1","namespace":"default"}})");
  const kube::ClusterPtr c = Unstarted();
  ASSERT_NE(c, nullptr);
  c->discoverOnce();
  ASSERT_TRUE(c->ResourceInfo("stable.example.com/v1/widgets").has_value());
  ASSERT_FALSE(c->ResourceInfo("stable.example.com/v1beta1/gadgets").has_value());
  ASSERT_FALSE(c->ResourceInfo("metrics.k8s.io/v1beta1/pods").has_value());

  // Since the sweep: an aggregated API installed; a definition of the group created, its object
  // read at once; one of the failing APIs answers again.
  server_->ServeTypes({{"reports.example.io", "v1alpha1", "reports", "Report"}});
  put(R"({"apiVersion":"reports.example.io/v1alpha1","kind":"Report","metadata":{"name":"r1","namespace":"default"}})");
  put(crd("stable.example.com", "cogs", "Cog", {"v1"}));
  put(R"({"apiVersion":"stable.example.com/v1","kind":"Cog","metadata":{"name":"c1","namespace":"default"}})");
  server_->RestoreGroupVersion("recovering.example.io/v1");

  const auto missing = [](const std::string& key) {
    return "the server doesn't have a resource type \"" + key + "\"";
  };
  const std::vector<KeyAnswer> cases = {
      {"catalogued", "stable.example.com/v1/widgets", "default", "w1", Code::kOk, 0, ""},
      {"metrics-server's pods (get, list)", "metrics.k8s.io/v1beta1/pods", "default", "web-1", Code::kOk, 0, ""},
      {"metrics-server's nodes (get, list)", "metrics.k8s.io/v1beta1/nodes", "", "node-a", Code::kOk, 0, ""},
      {"componentstatuses (get, list)", "v1/componentstatuses", "", "scheduler", Code::kOk, 0, ""},
      {"only in the group's older version", "stable.example.com/v1beta1/gadgets", "default", "g1", Code::kOk, 0, ""},
      {"an aggregated API installed since", "reports.example.io/v1alpha1/reports", "default", "r1", Code::kOk, 0, ""},
      {"a definition created since, read at once", "stable.example.com/v1/cogs", "default", "c1", Code::kOk, 0, ""},
      {"a group that failed the sweep and answers now", "recovering.example.io/v1/things", "default", "t1", Code::kOk,
       0, ""},
      {"a type its group does not serve", "stable.example.com/v1/sprockets", "default", "s", Code::kNotFound, 404,
       missing("stable.example.com/v1/sprockets")},
      {"a version the group does not serve", "metrics.k8s.io/v1/pods", "default", "web-1", Code::kNotFound, 404,
       missing("metrics.k8s.io/v1/pods")},
      {"a group the server does not have", "nowhere.example.io/v1/things", "default", "t1", Code::kNotFound, 404,
       missing("nowhere.example.io/v1/things")},
      {"a group that does not answer", "broken.example.io/v1/things", "default", "t1", Code::kUnavailable, 503,
       "resource \"broken.example.io/v1/things\" cannot be listed yet: broken.example.io/v1 did not answer the last "
       "discovery"},
  };
  server_->ClearRequests();
  for (const KeyAnswer& tc : cases) ExpectAnswers(tc);

  // The two askers of a key share one read of its document (here one that no sweep reads); a
  // version the group list does not name is not read.
  EXPECT_EQ(server_->RequestCount("GET /apis/stable.example.com/v1beta1"), 1);
  EXPECT_EQ(server_->RequestCount("GET /apis/metrics.k8s.io/v1"), 0);
}

// A group the group list named at the sweep may serve a version since: a definition that serves
// one more, or serves one again, or an aggregated API's new version. A miss of that version reads
// the group list again (at most once per 5 s, as for a group the list did not name) and then the
// version's document, and so answers with the object.
TEST_F(ObjectMethodsTest, AVersionAGroupGainsSinceTheSweepIsFoundByAMiss) {
  const auto put = [&](const std::string& json) { ASSERT_TRUE(server_->Put(json).has_value()) << json; };
  struct Case {
    std::string what;
    std::function<void()> at_sweep, since;  // what the server serves then
    std::string key, object;                // the key of the version gained, and an object of it
  };
  const std::vector<Case> cases = {
      {"a definition that serves one more version",
       [&] { put(CRD("more.example.com", "widgets", "Widget", {"v1"})); },
       [&] { put(CRD("more.example.com", "widgets", "Widget", {"v1", "v2"})); }, "more.example.com/v2/widgets",
       R"({"apiVersion":"more.example.com/v2","kind":"Widget","metadata":{"name":"w2","namespace":"default"}})"},
      {"a definition that serves a version again",
       [&] { put(CRD("again.example.com", "widgets", "Widget", {"v1", "v2"}, {"v2"})); },
       [&] { put(CRD("again.example.com", "widgets", "Widget", {"v1", "v2"})); }, "again.example.com/v2/widgets",
       R"({"apiVersion":"again.example.com/v2","kind":"Widget","metadata":{"name":"w2","namespace":"default"}})"},
      {"an aggregated API that serves a new version of its group",
       [&] { server_->ServeTypes({{"reports.example.io", "v1", "reports", "Report"}}); },
       [&] { server_->ServeTypes({{"reports.example.io", "v2", "reports", "Report"}}); },
       "reports.example.io/v2/reports",
       R"({"apiVersion":"reports.example.io/v2","kind":"Report","metadata":{"name":"w2","namespace":"default"}})"},
  };
  for (const Case& tc : cases) tc.at_sweep();
  const kube::ClusterPtr c = Unstarted();
  ASSERT_NE(c, nullptr);
  c->discoverOnce();
  for (const Case& tc : cases) {
    ExpectAnswers({tc.what + ", at the sweep", tc.key, "default", "w2", Code::kNotFound, 404,
                   "the server doesn't have a resource type \"" + tc.key + "\""});
  }
  for (const Case& tc : cases) {
    tc.since();
    put(tc.object);
  }
  clock_.Advance(std::chrono::seconds(5));
  for (const Case& tc : cases) ExpectAnswers({tc.what + ", since", tc.key, "default", "w2", Code::kOk, 0, ""});
}

// A definition keeps one store of its objects whatever versions it serves: an object created at
// one version is read at a version the definition serves since, carrying that version, and still at
// the one it was created at.
TEST_F(ObjectMethodsTest, AnObjectIsReadAtAVersionItsDefinitionServesSince) {
  const auto put = [&](const std::string& json) { ASSERT_TRUE(server_->Put(json).has_value()) << json; };
  put(CRD("example.com", "widgets", "Widget", {"v1"}));
  put(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"default"},)"
      R"("spec":{"size":"L"}})");
  const kube::ClusterPtr c = Unstarted();
  ASSERT_NE(c, nullptr);
  c->discoverOnce();
  put(CRD("example.com", "widgets", "Widget", {"v1", "v2"}));
  clock_.Advance(std::chrono::seconds(5));  // the group list read at the sweep no longer stands
  for (const std::string version : {"v2", "v1"}) {
    const std::string key = "example.com/" + version + "/widgets";
    ExpectAnswers({"served at " + version, key, "default", "w1", Code::kOk, 0, ""});
    v1::GetYamlRequest r;
    *r.mutable_ref() = Ref("fake", key, "default", "w1", true);
    auto yaml = methods_->GetYaml(ctx_, r);
    ASSERT_TRUE(yaml) << yaml.error().Message();
    EXPECT_THAT(yaml->yaml(), HasSubstr("apiVersion: example.com/" + version + "\n"));
    EXPECT_THAT(yaml->yaml(), HasSubstr("size: L"));
  }
}

// Misses share reads: a burst of them costs one read of their group version's document, and
// misses in groups the server does not name one read of its group list, until 5 s after the read.
TEST_F(ObjectMethodsTest, ABurstOfMissesCostsOneReadPerDocument) {
  const kube::ClusterPtr c = Unstarted();
  ASSERT_NE(c, nullptr);
  c->discoverOnce();
  const auto burst = [&](const std::function<std::string(int)>& key) {
    std::vector<std::thread> askers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 16; ++i) {
      askers.emplace_back([&, i] {
        v1::GetYamlRequest r;
        *r.mutable_ref() = Ref("fake", key(i), "default", "web", true);
        if (Of(methods_->GetYaml(ctx_, r)).code == Code::kNotFound) ++refused;
        auto tool = k8s_get_.Run(ctx_, *reader_, boost::json::object{{"kind", key(i)}, {"ns", "default"}, {"name", "web"}});
        if (!tool && apierr::HTTPStatus(tool.error()) == 404) ++refused;
      });
    }
    for (auto& t : askers) t.join();
    EXPECT_EQ(refused.load(), 32);
  };
  // GETs of a path since the sweep.
  const auto reads = [&](const std::string& path) {
    const auto log = server_->Requests();
    return std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.method == "GET" && r.path == path; });
  };
  const auto typo = [](int) { return std::string("apps/v1/deploymnets"); };
  const auto unknown_group = [](int i) { return fmt::format("g{}.nowhere.example.io/v1/things", i); };

  // The first read is held until the burst has come.
  server_->ClearRequests();
  server_->AddDelay({"/apis/apps/v1", std::chrono::seconds(60), 1});
  std::thread first([&] { burst(typo); });
  EXPECT_TRUE(kube::testing::WaitFor([&] { return server_->HeldRequests() == 1; }));
  server_->ReleaseDelays();
  first.join();
  EXPECT_EQ(reads("/apis/apps/v1"), 1);
  burst(unknown_group);
  EXPECT_EQ(reads("/apis"), 1);

  clock_.Advance(std::chrono::milliseconds(4999));
  burst(typo);
  burst(unknown_group);
  EXPECT_EQ(reads("/apis/apps/v1"), 1);
  EXPECT_EQ(reads("/apis"), 1);

  clock_.Advance(std::chrono::milliseconds(1));
  burst(typo);
  burst(unknown_group);
  EXPECT_EQ(reads("/apis/apps/v1"), 2);
  EXPECT_EQ(reads("/apis"), 2);
  for (const auto& r : server_->Requests()) EXPECT_THAT(r.path, ::testing::Not(HasSubstr("nowhere"))) << r.path;
}

// Misses of a type whose group version's document hangs (an aggregated API whose backend takes the
// connection and never answers) share one read of it, which ends by its bound: each caller has that
// read's outcome or its own deadline, whichever comes first, and the document that failed is not
// read again for 5 s. Every other caller has a deadline shorter than the bound.
TEST_F(ObjectMethodsTest, MissesShareOneReadOfADocumentThatHangs) {
  constexpr auto kBound = std::chrono::seconds(3);
  constexpr auto kDeadline = std::chrono::milliseconds(1500);
  // Generous: what is checked is that no caller waits for another's read or for a second read.
  constexpr auto kSlack = std::chrono::seconds(5);
  struct Case {
    int callers;
    std::string group;
  };
  const std::vector<Case> cases = {{4, "four.example.io"}, {40, "forty.example.io"}};
  for (const Case& tc : cases) {
    server_->ServeTypes({{tc.group, "v1", "things", "Thing"}});
    server_->FailGroupVersion(tc.group + "/v1");  // at the sweep, at once
  }
  kube::ClusterOptions opts;
  opts.discovery_timeout = kBound;
  const kube::ClusterPtr c = Unstarted(opts);
  ASSERT_NE(c, nullptr);
  c->discoverOnce();

  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.callers << " callers");
    const std::string doc = "/apis/" + tc.group + "/v1";
    server_->RestoreGroupVersion(tc.group + "/v1");
    server_->AddFault(fakeapi::Fault(doc, "GET", fakeapi::FaultAction::kHang, 0, ""));
    const int swept = server_->RequestCount("GET " + doc);
    const auto reads = [&] { return server_->RequestCount("GET " + doc) - swept; };
    const std::string key = tc.group + "/v1/things";
    const Answer not_answered{Code::kUnavailable, "resource \"" + key + "\" cannot be listed yet: " + tc.group +
                                                      "/v1 did not answer the last discovery"};
    // All callers at once; `reading`: a read of the document is under way for them (else the
    // failure of the last read answers at once).
    const auto burst = [&](bool reading) {
      std::vector<Answer> got(tc.callers);
      std::vector<std::chrono::steady_clock::duration> took(tc.callers);
      std::vector<std::thread> callers;
      for (int i = 0; i < tc.callers; ++i) {
        callers.emplace_back([&, i] {
          const bool patient = i % 2 == 1;
          const auto scope = patient ? base::Context::Background()
                                     : base::Context::WithTimeout(base::Context::Background(), kDeadline);
          v1::GetYamlRequest r;
          *r.mutable_ref() = Ref("fake", key, "default", "t1", true);
          const auto began = std::chrono::steady_clock::now();
          got[i] = Of(methods_->GetYaml(scope, r));
          took[i] = std::chrono::steady_clock::now() - began;
        });
      }
      for (auto& t : callers) t.join();
      for (int i = 0; i < tc.callers; ++i) {
        SCOPED_TRACE(::testing::Message() << "caller " << i);
        const bool patient = i % 2 == 1;
        if (!reading || patient) {
          EXPECT_EQ(got[i].code, not_answered.code);
          EXPECT_EQ(got[i].message, not_answered.message);
        } else {
          EXPECT_EQ(got[i].message, "waiting for discovery: context deadline exceeded");
        }
        EXPECT_LT(took[i], (reading ? (patient ? kBound : kDeadline) : std::chrono::milliseconds(0)) + kSlack);
      }
    };
    burst(true);
    EXPECT_EQ(reads(), 1);
    clock_.Advance(std::chrono::milliseconds(4999));
    burst(false);
    EXPECT_EQ(reads(), 1);
    clock_.Advance(std::chrono::milliseconds(1));
    burst(true);
    EXPECT_EQ(reads(), 2);
  }
}

// The group list names the versions each group serves: a version it does not name is refused
// without a read of its document, and leaves nothing to remember. Such a version of a group it
// names, and a group it does not name, cost one read of the list for every such key of the next
// 5 s (the list may name them by now); a version of the core group costs no read at all.
TEST_F(ObjectMethodsTest, VersionsTheGroupListDoesNotNameAreRefusedWithoutARead) {
  const kube::ClusterPtr c = Unstarted();
  ASSERT_NE(c, nullptr);
  c->discoverOnce();
  server_->ClearRequests();
  struct Case {
    std::string what;
    std::function<std::string(int)> key;
    int list_reads;  // of /apis, for the 30 keys
  };
  const std::vector<Case> cases = {
      {"made-up versions of apps", [](int i) { return fmt::format("apps/v{}/deployments", 9 + i); }, 1},
      {"made-up versions of the core group", [](int i) { return fmt::format("v{}/pods", 9 + i); }, 0},
      {"groups the list does not name", [](int i) { return fmt::format("g{}.nowhere.example.io/v1/things", i); }, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    clock_.Advance(std::chrono::seconds(5));  // the last case's read of the list stands no more
    server_->ClearRequests();
    for (int i = 0; i < 30; ++i) {
      const std::string key = tc.key(i);
      ExpectAnswers({tc.what, key, "default", "web", Code::kNotFound, 404,
                     "the server doesn't have a resource type \"" + key + "\""});
    }
    int list_reads = 0;
    for (const auto& r : server_->Requests()) {
      if (r.method != "GET") continue;
      const auto slashes = std::count(r.path.begin(), r.path.end(), '/');
      const bool version_doc =
          (r.path.starts_with("/api/") && slashes == 2) || (r.path.starts_with("/apis/") && slashes == 3);
      EXPECT_FALSE(version_doc) << r.path;
      list_reads += r.path == "/apis";
    }
    EXPECT_EQ(list_reads, tc.list_reads);
    EXPECT_LE(kube::ClusterTestPeer::MissReads(*c), 1u);
  }
}

// A read for a miss that breaks off with an exception (here the clock, as it ends) still ends for
// its misses, and a later miss reads the document again.
TEST_F(ObjectMethodsTest, AMissReadThatThrowsStillEndsForItsMisses) {
  kube::ClusterOptions opts;
  opts.clock = &breaking_clock_;
  const kube::ClusterPtr c = Unstarted(opts);
  ASSERT_NE(c, nullptr);
  c->discoverOnce();
  server_->ClearRequests();
  v1::GetYamlRequest typo;
  *typo.mutable_ref() = Ref("fake", "apps/v1/deploymnets", "default", "web", true);
  const Answer missing{Code::kNotFound, "the server doesn't have a resource type \"apps/v1/deploymnets\""};

  // Deadlines, so that a read that never ends for its misses fails the test rather than hangs it.
  const auto ask = [&] {
    const auto scope = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    return Of(methods_->GetYaml(scope, typo));
  };
  server_->AddDelay({"/apis/apps/v1", std::chrono::seconds(60), 1});
  std::optional<Answer> got;
  std::thread asker([&] { got = ask(); });
  EXPECT_TRUE(kube::testing::WaitFor([&] { return server_->HeldRequests() == 1; }));
  breaking_clock_.BreakNext();
  server_->ReleaseDelays();
  asker.join();
  ASSERT_TRUE(got.has_value());
  // The server had answered when the read broke off.
  EXPECT_EQ(got->code, missing.code);
  EXPECT_EQ(got->message, missing.message);

  clock_.Advance(std::chrono::seconds(5));
  const Answer again = ask();
  EXPECT_EQ(again.code, missing.code);
  EXPECT_EQ(again.message, missing.message);
  const auto log = server_->Requests();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.path == "/apis/apps/v1"; }), 2);
}

}  // namespace
}  // namespace torvane::rpc
