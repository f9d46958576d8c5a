// End-to-end runs of the offline renderer as a process, compared with golden outputs, plus the
// formatting rules of its output.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/celobj/celobj.h"
#include "src/engine/pack/render.h"

namespace torvane::pack {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

fs::path SourceDir() {
  const char* s = std::getenv("TORVANE_SOURCE_DIR");
  return fs::path(s ? s : TORVANE_TEST_SOURCE_DIR) / "tests/src/engine/pack/testdata";
}

fs::path Cli() {
  const char* b = std::getenv("TORVANE_BINARY_DIR");
  return fs::path(b ? b : TORVANE_TEST_BINARY_DIR) / "cmd/torvaned/torvaned";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the daemon executable in the testdata directory with `args` after "packs".
CliRun RunCli(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  fs::path tmp = fs::temp_directory_path() /
                 ("packs_cli_" + std::to_string(::getpid()) + "_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(tmp);
  {
    std::ofstream(tmp / "stdin") << stdin_text;
  }
  std::string cmd = "cd " + ShellQuote(SourceDir().string()) + " && " + ShellQuote(Cli().string()) +
                    " packs";
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " < " + ShellQuote((tmp / "stdin").string()) + " > " + ShellQuote((tmp / "out").string()) +
         " 2> " + ShellQuote((tmp / "err").string());
  int rc = std::system(cmd.c_str());
  CliRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = ReadFile(tmp / "out");
  r.err = ReadFile(tmp / "err");
  fs::remove_all(tmp);
  return r;
}

void CheckGolden(const std::string& name, const std::string& got) {
  fs::path p = SourceDir() / "golden" / name;
  if (std::getenv("TORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(p, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadFile(p)) << "golden " << name;
}

// The process log line: "2006/01/02 15:04:05 " followed by the message.
void ExpectLogLine(const std::string& err, const std::string& message) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  std::string last = err;
  // The error line is the last line of standard error.
  if (!last.empty() && last.back() == '\n') last.pop_back();
  if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
  ASSERT_TRUE(std::regex_search(last, m, kPrefix)) << err;
  EXPECT_EQ(last.substr(m.length()), message);
}

TEST(PacksRender, RendersExamplesLikeTheGoldenOutput) {
  struct Case {
    std::string golden;
    std::vector<std::string> args;
    std::string stdin_file;
  };
  const std::vector<Case> cases = {
      {"widgets.txt", {"render", "--packs", "packs", "objects/widgets.yaml"}, ""},
      {"pods.txt", {"render", "-packs=packs"}, "objects/pods.json"},
      {"empty.txt", {"render", "-packs", "packs", "objects/empty.yaml", "objects/empty.yaml"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    CliRun r = RunCli(c.args, c.stdin_file.empty() ? "" : ReadFile(SourceDir() / c.stdin_file));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    CheckGolden(c.golden, r.out);
  }
}

TEST(PacksRender, FailsWithTheDocumentedMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string message;       // the log line's text
    std::string usage_output;  // expected start of what precedes it on standard error
    std::string out;           // standard output
  };
  const std::string usage =
      "Usage of packs render:\n  -packs string\n    \tdirectory of *.yaml resource packs\n";
  const std::vector<Case> cases = {
      {"no subcommand", {}, "", "usage: torvaned packs render --packs DIR [FILE ...]", "", ""},
      {"other subcommand", {"list"}, "", "usage: torvaned packs render --packs DIR [FILE ...]", "", ""},
      {"no packs", {"render", "objects/pods.json"}, "", "--packs DIR is required", "", ""},
      {"empty packs", {"render", "--packs="}, "", "--packs DIR is required", "", ""},
      {"unknown option", {"render", "-x", "a"}, "", "flag provided but not defined: -x",
       "flag provided but not defined: -x\n" + usage, ""},
      {"missing value", {"render", "--packs"}, "", "flag needs an argument: -packs",
       "flag needs an argument: -packs\n" + usage, ""},
      {"help", {"render", "-h"}, "", "flag: help requested", usage, ""},
      {"bad syntax", {"render", "---packs", "x"}, "", "bad flag syntax: ---packs",
       "bad flag syntax: ---packs\n" + usage, ""},
      {"missing directory", {"render", "--packs", "no-such-dir"}, "",
       "load packs: open no-such-dir: no such file or directory", "", ""},
      {"missing file", {"render", "--packs", "packs", "objects/empty.yaml", "nope.yaml"}, "",
       "open nope.yaml: no such file or directory", "", "no resources on input\n"},
      {"document not a map",
       {"render", "--packs", "packs"},
       "apiVersion: v1\nkind: Namespace\nmetadata: {name: a}\n---\n- x\n",
       "json: cannot unmarshal array into a value of type map[string]interface {}", "",
       "\n── v1/Namespace  a ──\n  (no descriptor for v1/Namespace)\n"},
      {"broken yaml",
       {"render", "--packs", "packs"},
       "a: [1, 2\n",
       "yaml: line 2: end of sequence flow not found", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = RunCli(c.args, c.stdin_text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    ExpectLogLine(r.err, c.message);
    EXPECT_TRUE(r.err.starts_with(c.usage_output)) << r.err;
  }
}

TEST(PacksRender, LoadFailureNamesTheFile) {
  fs::path dir = fs::temp_directory_path() / ("packs_bad_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.yaml") << "pack: a\nresources:\n- gvk: v1/Pod\n  colums: []\n";
  CliRun r = RunCli({"render", "--packs", dir.string()});
  EXPECT_EQ(r.status, 1);
  ExpectLogLine(r.err, R"(load packs: a.yaml: json: unknown field "colums" in resources[0])");
  fs::remove_all(dir);
}

TEST(TrimFloat, OneDigitTiesToEven) {
  struct Case {
    double v;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{2, "2"}, {0.25, "0.2"}, {1.75, "1.8"}, {0.5, "0.5"},
                                         {9.75, "9.8"}, {10, "10"}, {0.04, "0"}, {-1.5, "-1.5"},
                                         {1234567.25, "1234567.2"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"},
                                         {-std::numeric_limits<double>::infinity(), "-Inf"},
                                         {std::numeric_limits<double>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(trimFloat(c.v), c.want) << c.v;
  }
}

// renderOne against a fixed time: ages, padding, and kinds without columns.
TEST(RenderOne, UsesTheStreamTimeForAges) {
  fs::path dir = fs::temp_directory_path() / ("packs_age_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.yaml") << R"Y(pack: a
resources:
- gvk: v1/ConfigMap
  columns:
  - name: Age
    value: age
  - name: Keys in data
    value: size(object.data)
- gvk: v1/Secret
  summary: '"secret " + object.metadata.name'
  related:
  - to: v1/ServiceAccount
    name: object.metadata.annotations["kubernetes.io/service-account.name"]
    rel: token of
)Y";
  auto reg = Load(dir.string());
  ASSERT_TRUE(reg) << reg.error().Message();
  auto now = base::SysTime(std::chrono::seconds(1'800'000'000));
  struct Case {
    std::string object;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"n",
          "creationTimestamp":"2027-01-14T07:00:00Z"},"data":{"x":"1"}})",
       "\n── v1/ConfigMap  n/c ──\n  Age           1d\n  Keys in data  1\n"},
      {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c",
          "creationTimestamp":"not a time"}})",
       "\n── v1/ConfigMap  c ──\n  Age           \n  Keys in data  \n"},
      {R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","annotations":{
          "kubernetes.io/service-account.name":"builder"}}})",
       "\n── v1/Secret  s ──\n  →  → v1/ServiceAccount builder (token of)\n  summary  secret s\n"},
      {R"({"kind":"Secret"})", "\n── /Secret   ──\n  (no descriptor for /Secret)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    renderOne(json::parse(c.object), **reg, now, out);
    EXPECT_EQ(out.str(), c.want) << c.object;
  }
  fs::remove_all(dir);
}

TEST(Flatten, UnrollsListsOnly) {
  auto list = json::parse(R"({"kind":"PodList","items":[{"a":1},2,{"b":2}]})");
  EXPECT_EQ(flatten(list).size(), 2u);
  auto not_list = json::parse(R"({"kind":"PodList","items":{"a":1}})");
  ASSERT_EQ(flatten(not_list).size(), 1u);
  EXPECT_EQ(flatten(not_list)[0], &not_list);
  auto plain = json::parse(R"({"kind":"Listing","items":[{"a":1}]})");
  EXPECT_EQ(flatten(plain).size(), 1u);
}

}  // namespace
}  // namespace torvane::pack
