// kubectl, a real client of the fake API server, reads back what the object methods wrote: the
// applied object with the field manager "torvane", the restart annotation, the replicas, the
// cordon, a pack's objects gone after the uninstall; and the YAML view of a Secret that kubectl
// applied shows no value unless revealed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "tests/src/rpc/object_methods_fixture.h"
#include "tests/support/kubectl/kubectl_peer.h"

namespace torvane::rpc {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

using kubectl_peer::kKubectl;

class KubectlPeerTest : public testing::ObjectMethodsTest {
 protected:
  void SetUp() override {
    if (access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed";
    testing::ObjectMethodsTest::SetUp();
    UsePacks({{"demo.yaml", testing::kDemoPack}});
    Connected();
  }

  // Runs kubectl with the arguments (a shell word list): exit code and combined output.
  std::pair<int, std::string> Kubectl(const std::string& args) {
    std::string cmd =
        std::string(kKubectl) + " --kubeconfig " + kubeconfig_ + " --request-timeout=20s " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
  std::string Read(const std::string& args) {
    auto [code, out] = Kubectl(args);
    EXPECT_EQ(code, 0) << args << "\n" << out;
    return out;
  }
};

TEST_F(KubectlPeerTest, ReadsBackWhatTheMethodsWrote) {
  v1::ApplyYamlRequest apply;
  apply.set_ctx("fake");
  apply.set_yaml("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: tuned, namespace: default}\ndata: {level: '3'}\n");
  ASSERT_TRUE(methods_->ApplyYaml(ctx_, apply));
  // kubectl before 1.21 has no --show-managed-fields (and shows them always).
  const bool flag = kubectl_peer::KubectlMinor() >= 21;
  json::value cm = json::parse(Read(std::string("get configmap tuned -n default -o json") + (flag ? " --show-managed-fields" : "")));
  EXPECT_EQ(cm.at_pointer("/data/level"), "3");
  const auto& managers = cm.at_pointer("/metadata/managedFields").as_array();
  ASSERT_EQ(managers.size(), 1u);
  EXPECT_EQ(managers[0].at("manager"), "torvane");
  EXPECT_EQ(managers[0].at("operation"), "Apply");

  v1::RolloutRestartRequest restart;
  *restart.mutable_ref() = Ref("fake", "deployments", "default", "web");
  ASSERT_TRUE(methods_->RolloutRestart(ctx_, restart));
  std::string stamp = Read(
      R"(get deployment web -n default -o 'jsonpath={.spec.template.metadata.annotations.kubectl\.kubernetes\.io/restartedAt}')");
  EXPECT_TRUE(base::ParseRFC3339(stamp)) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');

  v1::ScaleRequest scale;
  *scale.mutable_ref() = Ref("fake", "deployments", "default", "web");
  scale.set_replicas(5);
  ASSERT_TRUE(methods_->Scale(ctx_, scale));
  EXPECT_EQ(Read("get deployment web -n default -o jsonpath={.spec.replicas}"), "5");

  v1::CordonRequest cordon;
  cordon.set_ctx("fake");
  cordon.set_node("node-a");
  cordon.set_cordon(true);
  ASSERT_TRUE(methods_->Cordon(ctx_, cordon));
  EXPECT_EQ(Read("get node node-a -o jsonpath={.spec.unschedulable}"), "true");

  v1::InstallPackRequest install;
  install.set_ctx("fake");
  install.set_pack("demo");
  auto installed = methods_->InstallPack(ctx_, install);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->applied_size(), 2);
  EXPECT_EQ(Read("get configmaps -A -l torvane.dev/pack=demo,app.kubernetes.io/managed-by=torvane -o name"),
            "configmap/demo-settings\n");
  v1::UninstallPackRequest uninstall;
  uninstall.set_ctx("fake");
  uninstall.set_pack("demo");
  ASSERT_TRUE(methods_->UninstallPack(ctx_, uninstall));
  for (std::string args : {"get configmap demo-settings -n default", "get clusterrole demo-reader"}) {
    auto [code, out] = Kubectl(args);
    EXPECT_NE(code, 0) << args;
    EXPECT_THAT(out, HasSubstr("not found")) << args;
  }
}

TEST_F(KubectlPeerTest, SecretValuesKubectlAppliedStayHiddenUnlessRevealed) {
  std::string path = dir_.File("secret.yaml");
  std::ofstream(path) << "apiVersion: v1\nkind: Secret\nmetadata: {name: db, namespace: default}\n"
                         "stringData: {password: hunter2-but-longer}\n";
  // No OpenAPI document is served, so client-side validation is switched off.
  auto [code, out] = Kubectl("apply --validate=false -f " + path);
  ASSERT_EQ(code, 0) << out;
  std::string encoded = base::Base64Encode("hunter2-but-longer");

  v1::GetYamlRequest req;
  *req.mutable_ref() = Ref("fake", "secrets", "default", "db");
  auto hidden = methods_->GetYaml(ctx_, req);
  ASSERT_TRUE(hidden) << hidden.error().Message();
  EXPECT_THAT(hidden->yaml(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(hidden->yaml(), Not(HasSubstr(encoded)));
  EXPECT_THAT(hidden->yaml(), HasSubstr("password: «redacted 18 bytes»"));
  EXPECT_THAT(hidden->yaml(), HasSubstr("«redacted (contains secret values)»"));

  req.set_reveal(true);
  auto shown = methods_->GetYaml(ctx_, req);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_THAT(shown->yaml(), HasSubstr("stringData:\n  password: hunter2-but-longer\n"));
}

}  // namespace
}  // namespace torvane::rpc
