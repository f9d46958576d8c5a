// User rules: loading a rule directory with every load error, and running the rules.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/engine/checks/fixture.h"

namespace torvane::checks {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A temporary rule directory holding the given files; a name ending "/" makes a directory.
class RuleDir {
 public:
  explicit RuleDir(const std::map<std::string, std::string>& files) {
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("checks_rules_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(dir_);
    for (const auto& [name, text] : files) {
      if (name.ends_with("/")) {
        fs::create_directories(dir_ / name);
      } else {
        std::ofstream(dir_ / name, std::ios::binary) << text;
      }
    }
  }
  ~RuleDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

std::string RuleText(std::string_view id, std::string_view extra = "",
                     std::string_view cel = "object.spec.replicas > 3") {
  return fmt::format("id: {}\nseverity: warn\nkind: Deployment\ncel: {}\nmessage: too many\n{}",
                     id, cel, extra);
}

std::string LoadError(const std::map<std::string, std::string>& files) {
  RuleDir d(files);
  auto r = LoadCustomRules(d.path());
  return r ? "ok" : r.error().Message();
}

TEST(LoadCustomRulesTest, ReadsYAMLFilesInNameOrderAndSortsRulesById) {
  RuleDir d({
      {"a.yaml", "---\n" + RuleText("zeta", "title: Zeta\nsuggestion: scale down\n") +
                     "--- # the second rule\n" + RuleText("alpha") + "---\n\n"},
      {"b.yml", RuleText("beta")},
      {"c.YAML", "not: a rule"},
      {"d.json", "{}"},
      {"e.yaml/", ""},
      {"README", "nothing"},
  });
  auto rules = LoadCustomRules(d.path());
  ASSERT_TRUE(rules.has_value()) << rules.error().Message();
  std::vector<std::string> ids;
  for (const auto& r : *rules) {
    ids.push_back(r.ID);
    EXPECT_TRUE(r.prog.has_value()) << r.ID;
  }
  EXPECT_THAT(ids, ElementsAre("alpha", "beta", "zeta"));
  EXPECT_EQ((*rules)[2].Title, "Zeta");
  EXPECT_EQ((*rules)[2].Suggestion, "scale down");

  RuleDir empty(std::map<std::string, std::string>{{"notes.txt", "x"}});
  auto none = LoadCustomRules(empty.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

TEST(LoadCustomRulesTest, RefusesBadRulesWithTheirMessages) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"unknown key", {{"a.yaml", RuleText("x", "sevrity: warn\n")}},
       R"(a.yaml: json: unknown field "sevrity")"},
      {"repeated key", {{"a.yaml", "id: x\nid: y\n"}},
       R"(a.yaml: yaml: line 2: key "id" already set in map)"},
      {"duplicate id across files",
       {{"a.yaml", RuleText("x") + "---\n" + RuleText("y")}, {"b.yaml", RuleText("x")}},
       R"(b.yaml: rule "x" already defined in a.yaml)"},
      {"duplicate id in one file", {{"a.yaml", RuleText("x") + "---\n" + RuleText("x")}},
       R"(a.yaml: rule "x" already defined in a.yaml)"},
      {"a document of comments only", {{"a.yaml", RuleText("x") + "---\n# nothing here\n"}},
       R"(a.yaml: rule "": id is required)"},
      {"capitalised severity", {{"a.yaml", "id: x\nseverity: Warn\nkind: Pod\ncel: 'true'\nmessage: m\n"}},
       R"(a.yaml: rule "x": severity "Warn" is not crit|warn|info)"},
      {"lower-case kind", {{"a.yaml", "id: x\nseverity: warn\nkind: deployment\ncel: 'true'\nmessage: m\n"}},
       R"(a.yaml: rule "x": kind "deployment" is not supported (want one of CronJob, DaemonSet, )"
       R"(Deployment, Ingress, Job, Pod, Service, StatefulSet))"},
      {"no message", {{"a.yaml", "id: x\nseverity: info\nkind: Pod\ncel: 'true'\n"}},
       R"(a.yaml: rule "x": message is required)"},
      {"a bare field is not boolean", {{"a.yaml", RuleText("x", "", "object.spec.replicas")}},
       R"(a.yaml: rule "x": cel: expression yields dyn, want bool)"},
      {"arithmetic is not boolean", {{"a.yaml", RuleText("x", "", "1 + 1")}},
       R"(a.yaml: rule "x": cel: expression yields int, want bool)"},
      {"bad CEL", {{"a.yaml", RuleText("x", "", "object.spec.replicas >")}},
       R"(a.yaml: rule "x": cel: ERROR: <input>:1:)", true},
      {"empty CEL", {{"a.yaml", "id: x\nseverity: info\nkind: Pod\nmessage: m\n"}},
       R"(a.yaml: rule "x": cel: )", true},
      {"four dashes leave one in the next document",
       {{"a.yaml", RuleText("x") + "----\n" + RuleText("y")}},
       "a.yaml: json: cannot unmarshal array into a value of type CustomRule"},
      {"a later file is not read after a failure",
       {{"a.yaml", "id: x\n"}, {"b.yaml", "bad: [\n"}}, R"(a.yaml: rule "x": severity "" )", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prefix) {
      EXPECT_THAT(LoadError(c.files), StartsWith(c.want));
    } else {
      EXPECT_EQ(LoadError(c.files), c.want);
    }
  }
  EXPECT_EQ(LoadCustomRules("/nonexistent/rules").error().Message(),
            "open /nonexistent/rules: no such file or directory");
}

// Deployments shop/a (5 replicas), shop/b (replicas unset), shop/c (1), shop/d (10), tools/e
// (unset); a CronJob's Job and a Succeeded pod.
engine::MemView RuntimeCluster() {
  return ViewOf(Deploy("a", CleanSpec(), 5) + Deploy("b", CleanSpec(), -1) +
                Deploy("c", CleanSpec(), 1) + Deploy("d", CleanSpec(), 10) +
                Deploy("e", CleanSpec(), -1, "tools") +
                R"({"kind":"Job","metadata":{"name":"nightly-1","namespace":"shop",)"
                R"("ownerReferences":[{"kind":"CronJob","name":"nightly","uid":"c"}]}})" +
                Pod("done", CleanSpec(), "shop", "Succeeded"));
}

std::vector<CustomRule> Load(const std::map<std::string, std::string>& files) {
  RuleDir d(files);
  auto rules = LoadCustomRules(d.path());
  EXPECT_TRUE(rules.has_value()) << rules.error().Message();
  return rules ? *rules : std::vector<CustomRule>{};
}

TEST(RunCustomTest, ReportsTrueObjectsAndOneErrorPerRule) {
  const auto rules = Load({{"r.yaml", RuleText("many-replicas", "suggestion: scale down\n")}});
  engine::MemView view = RuntimeCluster();
  const auto found = OfRule(RunChecksWith(view, "", {}, {}, rules), "custom.many-replicas");
  const std::string error_sugg =
      "guard optional fields with has(); the rule is skipped where it errors";
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (CheckFinding{"custom.many-replicas", "warn", "Deployment", "shop", "a",
                                    "too many", "scale down"}));
  EXPECT_EQ(found[1].Sev, "info");
  EXPECT_EQ(found[1].Name, "b");
  EXPECT_THAT(found[1].Message, StartsWith("rule error on this object: "));
  EXPECT_GT(found[1].Message.size(), std::string("rule error on this object: ").size());
  EXPECT_EQ(found[1].Suggestion, error_sugg);
  EXPECT_EQ(found[2].Name, "d");

  // With a scope, the other namespace's objects are neither evaluated nor reported.
  const auto scoped = OfRule(RunChecksWith(view, "tools", {}, {}, rules), "custom.many-replicas");
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0].NS, "tools");
  EXPECT_EQ(scoped[0].Sev, "info");
}

TEST(RunCustomTest, KindsSeeEveryObjectOfTheirListAndRunLastById) {
  const auto rules = Load({{"r.yaml",
                            "id: z-pods\nseverity: info\nkind: Pod\ncel: 'true'\nmessage: pod\n"
                            "---\n"
                            "id: jobs\nseverity: crit\nkind: Job\n"
                            "cel: object.metadata.name.startsWith('nightly')\nmessage: job\n"}});
  engine::MemView view = RuntimeCluster();
  const auto all = RunChecksWith(view, "shop", {}, {}, rules);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2],
            (CheckFinding{"custom.jobs", "crit", "Job", "shop", "nightly-1", "job", ""}));
  EXPECT_EQ(all.back(), (CheckFinding{"custom.z-pods", "info", "Pod", "shop", "done", "pod", ""}));

  // Disabling "custom" removes every user rule and nothing else.
  const auto without = RunChecksWith(view, "shop", {}, {"custom"}, rules);
  EXPECT_EQ(without.size(), all.size() - 2);
  EXPECT_EQ(without, RunChecksWith(view, "shop", {}, {}, {}));
}

}  // namespace
}  // namespace torvane::checks
