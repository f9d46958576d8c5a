// Install bundles: document splitting, object identity and the privilege scan.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/pack/pack.h"

namespace torvane::pack {
namespace {
namespace fs = std::filesystem;

// Loads a pack whose install bundle has these manifests.
base::Result<std::shared_ptr<const Registry>> LoadBundle(const std::string& manifests,
                                                         const std::string& name = "op") {
  fs::path dir = fs::temp_directory_path() / ("packs_install_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string text = "pack: p\ninstall:\n  name: " + name + "\n  manifests: |\n";
  std::size_t start = 0;
  while (start < manifests.size()) {
    std::size_t nl = manifests.find('\n', start);
    if (nl == std::string::npos) nl = manifests.size();
    text += "    " + manifests.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  if (manifests.empty()) text = "pack: p\ninstall:\n  name: " + name + "\n  manifests: ''\n";
  std::ofstream(dir / "p.yaml") << text;
  auto r = Load(dir.string());
  fs::remove_all(dir);
  return r;
}

TEST(SplitYAMLDocs, SeparatorsAndBlankDocuments) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a: 1\n---\nb: 2\n", {"a: 1", "b: 2"}},
      {"---\na: 1\n---\n---\nb: 2\n---\n", {"a: 1", "b: 2"}},
      {"a: 1\n--- # two\nb: 2", {"a: 1", "b: 2"}},
      {"a: 1\n--- !tag\nb: 2", {"a: 1", "b: 2"}},
      {"a: 1\n---\t \nb: 2", {"a: 1", "b: 2"}},
      {"a: 1\n---b\nc: 2", {"a: 1\n---b\nc: 2"}},
      {"a: 1\n ---\nc: 2", {"a: 1\n ---\nc: 2"}},
      {"a: 1\n---\r\nc: 2", {"a: 1\n---\r\nc: 2"}},
      {"# only\n\n---\n  # comment\n---\n", {}},
      {"", {}},
      {"\n  a: 1  \n\n", {"a: 1"}},
      // No-break and wide spaces count as white space: a line of them alone is blank.
      {"\xC2\xA0\na: 1\xE3\x80\x80\n---\n\xE2\x80\x83\n", {"a: 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitYAMLDocs(c.text), c.want) << c.text;
}

TEST(Install, RefusesBadBundles) {
  struct Case {
    std::string name;
    std::string manifests;
    std::string want;
  };
  const std::string cm = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: a\n";
  const std::vector<Case> cases = {
      {"empty", "", R"(p.yaml: install "op": manifests are empty)"},
      {"only separators and comments", "---\n# c\n---\n\n---", R"(p.yaml: install "op": manifests are empty)"},
      {"bad yaml", "---\n---\n" + cm + "---\na: [\n",
       R"(p.yaml: install "op": document 2 is not valid YAML: yaml: line 1: end of sequence flow not found)"},
      {"not a map", cm + "---\n- a\n",
       R"(p.yaml: install "op": document 2 is not valid YAML: json: cannot unmarshal array into a value of type map[string]interface {})"},
      {"no name", "apiVersion: v1\nkind: ConfigMap\n",
       R"(p.yaml: install "op": document 1: each manifest needs apiVersion, kind and metadata.name)"},
      {"numeric kind", "apiVersion: v1\nkind: 5\nmetadata: {name: a}\n",
       R"(p.yaml: install "op": document 1: each manifest needs apiVersion, kind and metadata.name)"},
      {"null document", "~\n",
       R"(p.yaml: install "op": document 1: each manifest needs apiVersion, kind and metadata.name)"},
      {"twice", cm + "---\n" + cm, R"(p.yaml: install "op": ConfigMap "a" appears twice)"},
  };
  for (const auto& c : cases) {
    auto r = LoadBundle(c.manifests);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  auto blank = LoadBundle("a: 1", "' '");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "p.yaml: install: a name is required");
}

TEST(Install, ObjectsInDocumentOrder) {
  auto r = LoadBundle(
      "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, namespace: a}\n---\n"
      "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, namespace: b}\n---\n"
      "apiVersion: v1\nkind: Service\nmetadata: {name: web, namespace: a}\n---\n"
      "apiVersion: v1\nkind: Namespace\nmetadata: {name: a, namespace: 7}\n");
  ASSERT_TRUE(r) << r.error().Message();
  const Install& in = *(*r)->Packs()[0]->install;
  ASSERT_EQ(in.Objects().size(), 4u);
  EXPECT_EQ(in.Objects()[1].namespace_, "b");
  EXPECT_EQ(in.Objects()[2].kind, "Service");
  EXPECT_EQ(in.Objects()[3].namespace_, "");  // not a string
  EXPECT_TRUE(in.Privileges().empty());
  EXPECT_EQ(boost::json::serialize(ToJSON(in.Objects()[0])),
            R"({"apiVersion":"apps/v1","kind":"Deployment","namespace":"a","name":"web"})");
  EXPECT_EQ(boost::json::serialize(ToJSON(in.Objects()[3])),
            R"({"apiVersion":"v1","kind":"Namespace","name":"a"})");
}

TEST(Install, PrivilegeScan) {
  struct Case {
    std::string name;
    std::string manifests;
    std::vector<std::string> want;
  };
  auto deploy = [](const std::string& name, const std::string& pod_spec) {
    return "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: " + name +
           "}\nspec:\n  template:\n    spec:\n" + pod_spec;
  };
  const std::vector<Case> cases = {
      {"daemonsets once",
       "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: a}\n---\n"
       "apiVersion: apps/v1\nkind: DaemonSet\nmetadata: {name: b}\n",
       {"Runs a pod on every node (DaemonSet)"}},
      {"cluster roles each",
       "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: a}\n---\n"
       "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: b}\n---\n"
       "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\nmetadata: {name: a}\n",
       {"Grants cluster-wide RBAC (ClusterRole a)", "Grants cluster-wide RBAC (ClusterRole b)",
        "Grants cluster-wide RBAC (ClusterRoleBinding a)"}},
      {"host namespaces", deploy("a", "      hostNetwork: true\n      hostPID: true\n      hostIPC: true\n"),
       {"Uses the host network", "Shares the host process namespace (hostPID)",
        "Shares the host IPC namespace (hostIPC)"}},
      {"string true is not true", deploy("a", "      hostNetwork: \"true\"\n      hostPID: 1\n"), {}},
      {"host path", deploy("a", "      volumes:\n      - name: x\n      - hostPath: ~\n"),
       {"Mounts host filesystem paths (hostPath)"}},
      {"capabilities deduplicated",
       deploy("a", "      containers:\n      - securityContext: {capabilities: {add: [SYS_TIME, NET_ADMIN]}}\n"
                   "      - securityContext: {capabilities: {add: [NET_ADMIN, SYS_TIME, 5]}}\n"
                   "      - securityContext: {capabilities: {add: [CHOWN]}}\n"
                   "      - securityContext: {capabilities: {add: [7]}}\n"),
       {"Adds Linux capabilities: NET_ADMIN, SYS_TIME", "Adds Linux capabilities: CHOWN"}},
      {"init containers first",
       deploy("a", "      containers:\n      - securityContext: {allowPrivilegeEscalation: true}\n"
                   "      initContainers:\n      - securityContext: {privileged: true}\n"
                   "      ephemeralContainers:\n      - securityContext: {capabilities: {add: [X]}}\n"),
       {"Runs privileged containers", "Allows privilege escalation"}},
      {"pod", "apiVersion: v1\nkind: Pod\nmetadata: {name: p}\nspec: {hostIPC: true}\n",
       {"Shares the host IPC namespace (hostIPC)"}},
      {"cronjob",
       "apiVersion: batch/v1\nkind: CronJob\nmetadata: {name: c}\nspec:\n  jobTemplate:\n    spec:\n"
       "      template:\n        spec: {hostPID: true}\n",
       {"Shares the host process namespace (hostPID)"}},
      {"custom resource with a template",
       "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w}\nspec:\n  template:\n"
       "    spec: {hostNetwork: true}\n",
       {}},
      {"template not a map", deploy("a", "      - 1\n"), {}},
  };
  for (const auto& c : cases) {
    auto r = LoadBundle(c.manifests);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ((*r)->Packs()[0]->install->Privileges(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvane::pack
