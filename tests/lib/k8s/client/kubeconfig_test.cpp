#include "lib/k8s/client/kubeconfig.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/k8s/client/test_util.h"

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

std::string Config(const std::string& current, const std::string& ctx, const std::string& cluster,
                   const std::string& server, const std::string& user, const std::string& token) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current + "\nclusters:\n- name: " + cluster +
         "\n  cluster:\n    server: " + server + "\ncontexts:\n- name: " + ctx + "\n  context:\n    cluster: " +
         cluster + "\n    user: " + user + "\n    namespace: ns-" + ctx + "\nusers:\n- name: " + user +
         "\n  user:\n    token: " + token + "\n";
}

TEST(KubeconfigTest, MergesFilesFirstDefinitionWins) {
  TempDir dir;
  std::string a = dir.Write("a", Config("", "shared", "c1", "https://a.example:6443", "u1", "token-a"));
  std::string b = dir.Write("b", Config("shared", "shared", "c1", "https://b.example:6443", "u1", "token-b") +
                                     "");
  std::string c = dir.Write("c", Config("other", "other", "c2", "https://c.example", "u2", "token-c"));
  struct Case {
    std::vector<std::string> files;
    std::string context;  // "" = current
    std::string want_host, want_token, want_ns, want_current;
  };
  const std::vector<Case> cases = {
      // a sets no current context, so b's wins; a's entries win over b's of the same name.
      {{a, b}, "", "https://a.example:6443", "token-a", "ns-shared", "shared"},
      {{b, a}, "", "https://b.example:6443", "token-b", "ns-shared", "shared"},
      {{c, a, b}, "", "https://c.example", "token-c", "ns-other", "other"},
      {{a, b, c}, "other", "https://c.example", "token-c", "ns-other", "shared"},
      // A missing file in the list is skipped.
      {{dir.path() + "/missing", b}, "", "https://b.example:6443", "token-b", "ns-shared", "shared"},
  };
  for (const auto& tc : cases) {
    auto cfg = LoadKubeconfig(tc.files);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->current_context, tc.want_current);
    auto rest = BuildRestConfig(*cfg, tc.context);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    EXPECT_EQ(rest->host, tc.want_host);
    EXPECT_EQ(rest->bearer_token, tc.want_token);
    EXPECT_EQ(rest->ns, tc.want_ns);
  }
}

TEST(KubeconfigTest, KubeconfigEnvListAndDefault) {
  setenv("KUBECONFIG", "/x/a::/x/b:/x/a", 1);
  EXPECT_EQ(DefaultKubeconfigPaths(), (std::vector<std::string>{"/x/a", "/x/b"}));
  unsetenv("KUBECONFIG");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultKubeconfigPaths(), (std::vector<std::string>{"/home/someone/.kube/config"}));
}

TEST(KubeconfigTest, BadInputGivesClearErrors) {
  TempDir dir;
  std::string good = Config("ctx", "ctx", "c", "https://h:1", "u", "t");
  struct Case {
    std::string text;
    std::string context;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"clusters: [unclosed", "", "yaml"},
      {"- just\n- a list\n", "", "not a map"},
      {"clusters: 5\n", "", "clusters must be a list"},
      {good, "nope", "context \"nope\" does not exist"},
      {"current-context: \"\"\n", "", "no configuration has been provided"},
      {"current-context: x\ncontexts:\n- name: x\n  context:\n    cluster: gone\n", "",
       "cluster \"gone\" referenced by context \"x\" does not exist"},
      {"current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\n    "
       "certificate-authority-data: '!!!'\ncontexts:\n- name: x\n  context:\n    cluster: c\n",
       "", "illegal base64 data in certificate-authority-data of cluster c"},
      {"current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\n    certificate-authority: "
       "ca.pem\ncontexts:\n- name: x\n  context:\n    cluster: c\n",
       "", "unable to read certificate-authority: open " + dir.path() + "/ca.pem"},
      {"current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\ncontexts:\n- name: x\n"
       "  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n  user:\n    exec:\n"
       "      apiVersion: client.authentication.k8s.io/v1\n      command: plugin\n",
       "", "interactiveMode must be specified for u to use exec authentication plugin"},
      {"current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\ncontexts:\n- name: x\n"
       "  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n  user:\n    token: t\n    as-groups: [admins]\n",
       "", "user \"u\" asks to act with a uid, groups or extras but names no user to act as"},
      {"current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\ncontexts:\n- name: x\n"
       "  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n  user:\n    auth-provider:\n      name: gcp\n",
       "", "user \"u\": no Auth Provider found for name \"gcp\""},
      {"current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\ncontexts:\n- name: x\n"
       "  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n  user:\n    auth-provider:\n      name: oidc\n"
       "      config:\n        refresh-token: r\n",
       "", "the oidc auth provider has no id-token"},
  };
  for (const auto& tc : cases) {
    std::string path = dir.Write("cfg", tc.text);
    auto cfg = LoadKubeconfig({path});
    std::string got;
    if (!cfg) {
      got = cfg.error().Message();
      EXPECT_THAT(got, HasSubstr(path)) << "a file that does not parse is named";
    } else {
      auto rest = BuildRestConfig(*cfg, tc.context);
      ASSERT_FALSE(rest.has_value()) << tc.text;
      got = rest.error().Message();
    }
    EXPECT_THAT(got, HasSubstr(tc.want)) << tc.text;
  }
}

TEST(KubeconfigTest, ReadsFilesRelativeToTheKubeconfig) {
  TempDir dir;
  dir.Write("token", "file-token\n");
  dir.Write("ca.pem", "CA PEM");
  std::string path = dir.Write(
      "cfg",
      "current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h:6443/prefix/\n"
      "    certificate-authority: ca.pem\n    tls-server-name: api.internal\ncontexts:\n- name: x\n  context:\n"
      "    cluster: c\n    user: u\nusers:\n- name: u\n  user:\n    tokenFile: token\n");
  auto cfg = LoadKubeconfig({path});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto rest = BuildRestConfig(*cfg);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(rest->host, "https://h:6443/prefix");
  EXPECT_EQ(rest->ca_pem, "CA PEM");
  EXPECT_EQ(rest->bearer_token_file, dir.path() + "/token");
  EXPECT_EQ(rest->tls_server_name, "api.internal");
}

TEST(KubeconfigTest, OidcProviderSendsItsIdToken) {
  auto cfg = ParseKubeconfig(
      "current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://h\ncontexts:\n- name: x\n"
      "  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n  user:\n    auth-provider:\n      name: oidc\n"
      "      config:\n        id-token: eyJ.id.token\n        idp-issuer-url: https://issuer.example\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto rest = BuildRestConfig(*cfg);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(rest->bearer_token, "eyJ.id.token");
}

TEST(KubeconfigTest, InClusterConfig) {
  TempDir dir;
  unsetenv("KUBERNETES_SERVICE_HOST");
  auto missing = InClusterConfig(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
            "defined");
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  EXPECT_FALSE(InClusterConfig(dir.path()).has_value()) << "no token file";
  dir.Write("token", "sa-token");
  dir.Write("ca.crt", "CA");
  dir.Write("namespace", "kube-system\n");
  auto rc = InClusterConfig(dir.path());
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(rc->host, "https://[fd00::1]:443");
  EXPECT_EQ(rc->bearer_token_file, dir.path() + "/token");
  EXPECT_EQ(rc->ca_pem, "CA");
  EXPECT_EQ(rc->ns, "kube-system");
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
}

}  // namespace
}  // namespace torvane::k8s
