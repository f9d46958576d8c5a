// The object and action methods: the order of their checks, the read-only guard in front of every
// write, the zero and factor defaults, and the mapping of the cluster operations' errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "src/httpsrv/mcp/tools.h"
#include "src/kube/apierr/apierr.h"
#include "src/rpc/adapters.h"
#include "tests/src/rpc/object_methods_fixture.h"

namespace torvane::rpc {
namespace {

using connect::Code;
using testing::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Of;
using ::testing::StartsWith;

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
  // Built and never started: discovery sweeps only when the test runs one.
  auto stop = base::StopSignal::New();
  auto built = kube::NewCluster("fake", kube::kScopeLazy, sink_, stop);
  ASSERT_TRUE(built) << built.error().Message();
  const kube::ClusterPtr c = *built;
  reg_->Inject("fake", c);
  const std::shared_ptr<ai::ClusterReader> reader = ClusterReaderOf(c);
  const std::vector<mcp::mcpTool> tools = mcp::mcpTools();
  const mcp::mcpTool& k8s_get = *std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t.Name == "k8s_get"; });

  enum State { kNotSwept, kSwept, kGroupFailed };
  struct Case {
    State state;
    std::string what;
    std::string key, ns, name;
    Code code;
    int status;           // of the tool's error (0: answered)
    std::string message;  // of both errors
  };
  const std::string not_discovered = "cannot be listed yet: the cluster's resource types are not discovered";
  const std::vector<Case> cases = {
      {kNotSwept, "core", "deployments", "default", "web", Code::kOk, 0, ""},
      {kNotSwept, "core key", "v1/nodes", "", "node-a", Code::kOk, 0, ""},
      {kNotSwept, "catalogued CRD", "example.com/v1/widgets", "default", "w1", Code::kUnavailable, 503,
       "resource \"example.com/v1/widgets\" " + not_discovered},
      {kNotSwept, "missing CRD", "example.com/v1/gadgets", "default", "g", Code::kUnavailable, 503,
       "resource \"example.com/v1/gadgets\" " + not_discovered},
      {kNotSwept, "mistyped key", "apps/v1/deploymnets", "default", "web", Code::kUnavailable, 503,
       "resource \"apps/v1/deploymnets\" " + not_discovered},
      {kNotSwept, "mistyped id", "deploymnets", "default", "web", Code::kInvalidArgument, 400,
       "malformed gvr \"deploymnets\""},

      {kSwept, "core", "deployments", "default", "web", Code::kOk, 0, ""},
      {kSwept, "core key", "v1/nodes", "", "node-a", Code::kOk, 0, ""},
      {kSwept, "catalogued CRD", "example.com/v1/widgets", "default", "w1", Code::kOk, 0, ""},
      {kSwept, "missing CRD", "example.com/v1/gadgets", "default", "g", Code::kNotFound, 404,
       "the server doesn't have a resource type \"example.com/v1/gadgets\""},
      {kSwept, "missing CRD of a group not installed", "acme.io/v1/gizmos", "", "g", Code::kNotFound, 404,
       "the server doesn't have a resource type \"acme.io/v1/gizmos\""},
      {kSwept, "mistyped key", "apps/v1/deploymnets", "default", "web", Code::kNotFound, 404,
       "the server doesn't have a resource type \"apps/v1/deploymnets\""},
      {kSwept, "mistyped id", "deploymnets", "default", "web", Code::kInvalidArgument, 400,
       "malformed gvr \"deploymnets\""},
      // Discovery catalogues each group's preferred version; another version of a catalogued type
      // has its scope, and the server says whether it serves it.
      {kSwept, "other version of a catalogued type", "apps/v1beta1/deployments", "default", "web", Code::kNotFound,
       404, "the server could not find the requested resource"},

      {kGroupFailed, "core", "deployments", "default", "web", Code::kOk, 0, ""},
      {kGroupFailed, "catalogued CRD of the group", "example.com/v1/widgets", "default", "w1", Code::kOk, 0, ""},
      {kGroupFailed, "missing CRD of the group", "example.com/v1/gadgets", "default", "g", Code::kUnavailable, 503,
       "resource \"example.com/v1/gadgets\" cannot be listed yet: example.com/v1 did not answer the last discovery"},
      {kGroupFailed, "missing CRD of another group", "acme.io/v1/gizmos", "", "g", Code::kNotFound, 404,
       "the server doesn't have a resource type \"acme.io/v1/gizmos\""},
      {kGroupFailed, "mistyped key", "apps/v1/deploymnets", "default", "web", Code::kNotFound, 404,
       "the server doesn't have a resource type \"apps/v1/deploymnets\""},
  };
  auto check = [&](State state) {
    for (const Case& tc : cases) {
      if (tc.state != state) continue;
      SCOPED_TRACE(::testing::Message() << "state " << state << ", " << tc.what << ": " << tc.key);
      v1::GetYamlRequest r;
      *r.mutable_ref() = Ref("fake", tc.key, tc.ns, tc.name, tc.key.find('/') != std::string::npos);
      auto yaml = methods_->GetYaml(ctx_, r);
      Answer got = Of(yaml);
      EXPECT_EQ(got.code, tc.code);
      EXPECT_EQ(got.message, tc.message);
      if (yaml) {
        EXPECT_THAT(yaml->yaml(), HasSubstr("name: " + tc.name));
      }

      auto tool = k8s_get.Run(ctx_, *reader,
                              boost::json::object{{"kind", tc.key}, {"ns", tc.ns}, {"name", tc.name}});
      if (tc.status == 0) {
        ASSERT_TRUE(tool) << tool.error().Message();
        EXPECT_THAT(*tool, HasSubstr("name: " + tc.name));
      } else {
        ASSERT_FALSE(tool);
        EXPECT_EQ(apierr::HTTPStatus(tool.error()), tc.status);
        EXPECT_EQ(tool.error().Message(), tc.message);
      }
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

  stop->Close();
  EXPECT_TRUE(c->WaitStopped(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace torvane::rpc
