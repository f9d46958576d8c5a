// Loading pack directories: validation messages, defaults and the registry's lookups.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/pack/pack.h"

namespace torvane::pack {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A temporary pack directory holding the given files.
class PackDir {
 public:
  explicit PackDir(const std::map<std::string, std::string>& files) {
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("packs_load_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(dir_);
    for (const auto& [name, text] : files) std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  ~PackDir() { fs::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

std::string LoadError(const std::map<std::string, std::string>& files) {
  PackDir d(files);
  auto r = Load(d.path());
  return r ? "ok" : r.error().Message();
}

const std::string kPod = "pack: p\nresources:\n- gvk: v1/Pod\n";

TEST(Load, RefusesBadPacksWithTheirMessages) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "p.yaml: pack: a pack id (pack:) is required"},
      {"blank pack id", "pack: '  '\n", "p.yaml: pack: a pack id (pack:) is required"},
      {"pack id of Unicode spaces", "pack: \"\\u00a0\\u3000\\x85\"\n",
       "p.yaml: pack: a pack id (pack:) is required"},
      {"misspelt key", kPod + "  colums: []\n",
       R"(p.yaml: json: unknown field "colums" in resources[0])"},
      {"repeated key", "pack: p\nlabel: a\nlabel: b\n",
       R"(p.yaml: yaml: line 3: key "label" already set in map)"},
      {"broken yaml", "pack: p\nresources: [\n", "p.yaml: yaml: line 3: end of sequence flow not found"},
      {"wrong type", "pack: p\nresources: {gvk: v1/Pod}\n",
       "p.yaml: json: cannot unmarshal object into resources of type list"},
      {"wrong bool", kPod + "  columns:\n  - {name: A, value: '1', extend: maybe}\n",
       "p.yaml: json: cannot unmarshal string into resources[0].columns[0].extend of type bool"},
      {"one-part gvk", "pack: p\nresources:\n- gvk: Pod\n",
       R"(p.yaml: Pod: gvk "Pod" must be group/version/Kind (or version/Kind))"},
      {"four-part gvk", "pack: p\nresources:\n- gvk: a/b/c/D\n",
       R"(p.yaml: a/b/c/D: gvk "a/b/c/D" must be group/version/Kind (or version/Kind))"},
      {"gvk twice", kPod + "- gvk: v1/Pod\n", R"(p.yaml: gvk "v1/Pod" appears twice in this pack)"},
      {"column without name", kPod + "  columns:\n  - value: '1'\n",
       "p.yaml: v1/Pod: column: name is required"},
      {"column name without letters", kPod + "  columns:\n  - {name: '-', value: '1'}\n",
       R"(p.yaml: v1/Pod: column "-": name has no letters or digits)"},
      {"health without ok", kPod + "  health: {severity: crit}\n",
       "p.yaml: v1/Pod: health: an ok expression is required"},
      {"health dyn ok", kPod + "  health: {ok: object.status.ready}\n",
       "p.yaml: v1/Pod: health ok: expression yields dyn, want bool"},
      {"health int ok", kPod + "  health: {ok: '1 + 1'}\n",
       "p.yaml: v1/Pod: health ok: expression yields int, want bool"},
      {"bad severity", kPod + "  health: {ok: 'true', severity: fatal}\n",
       R"(p.yaml: v1/Pod: health severity "fatal" is not crit|warn|info)"},
      {"related without to", kPod + "  related:\n  - name: '\"x\"'\n",
       "p.yaml: v1/Pod: related: to is required"},
      {"related bad to", kPod + "  related:\n  - {to: Secret, name: '\"x\"'}\n",
       R"(p.yaml: v1/Pod: related to: gvk "Secret" must be group/version/Kind (or version/Kind))"},
      {"related both", kPod + "  related:\n  - {to: v1/Secret, name: '\"x\"', match: 'true'}\n",
       R"(p.yaml: v1/Pod: related to "v1/Secret": set exactly one of name (a reference) or match (a query))"},
      {"related neither", kPod + "  related:\n  - {to: v1/Secret}\n",
       R"(p.yaml: v1/Pod: related to "v1/Secret": set exactly one of name (a reference) or match (a query))"},
      {"related dyn match", kPod + "  related:\n  - {to: v1/Secret, match: object.x}\n",
       "p.yaml: v1/Pod: related match: expression yields dyn, want bool"},
      {"no queries", kPod + "  prometheus: {queries: {}}\n",
       "p.yaml: v1/Pod: prometheus: at least one query is required"},
      {"query name with digit first", kPod + "  prometheus: {queries: {1x: up}}\n",
       R"(p.yaml: v1/Pod: prometheus query name "1x" must be a bare identifier [a-zA-Z_][a-zA-Z0-9_]* — it is read as prom.1x)"},
      {"query name with dash", kPod + "  prometheus: {queries: {a-b: up}}\n",
       R"(p.yaml: v1/Pod: prometheus query name "a-b" must be a bare identifier [a-zA-Z_][a-zA-Z0-9_]* — it is read as prom.a-b)"},
      {"blank query", kPod + "  prometheus: {queries: {a: {query: ' '}}}\n",
       R"(p.yaml: v1/Pod: prometheus query "a": an expression is required)"},
      {"shared query with placeholder",
       kPod + "  prometheus: {queries: {a: {query: 'up{pod=\"${name}\"}', by: pod}}}\n",
       R"(p.yaml: v1/Pod: prometheus query "a": a shared query (by: set) runs once for the whole table and cannot use ${…} placeholders — put the identity in `key` instead)"},
      {"key without by", kPod + "  prometheus: {queries: {a: {query: up, key: x}}}\n",
       R"(p.yaml: v1/Pod: prometheus query "a": `key` only applies to a shared query — set `by` too, or drop it)"},
      {"query as a number", kPod + "  prometheus: {queries: {a: 5}}\n",
       "p.yaml: json: cannot unmarshal number into resources[0].prometheus.queries.a of type plain"},
      {"query with unknown key", kPod + "  prometheus: {queries: {a: {query: up, step: 1}}}\n",
       R"(p.yaml: json: unknown field "step" in resources[0].prometheus.queries.a)"},
      // Queries are checked in name order, whatever the file's order.
      {"first bad query by name", kPod + "  prometheus: {queries: {zz: ' ', b-c: up}}\n",
       R"(p.yaml: v1/Pod: prometheus query name "b-c" must be a bare identifier [a-zA-Z_][a-zA-Z0-9_]* — it is read as prom.b-c)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError({{"p.yaml", c.yaml}}), c.want) << c.name;
  }
}

TEST(Load, WrapsCompileErrorsWithTheKeyBeingCompiled) {
  struct Case {
    std::string yaml;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {kPod + "  columns:\n  - {name: Ready, value: 'object.'}\n", "p.yaml: v1/Pod: column \"Ready\" value: "},
      {kPod + "  columns:\n  - {name: Ready}\n", "p.yaml: v1/Pod: column \"Ready\" value: "},
      {kPod + "  columns:\n  - {name: R, value: '1', tone: 'nope'}\n", "p.yaml: v1/Pod: column \"R\" tone: "},
      {kPod + "  columns:\n  - {name: R, value: '1', use: '1'}\n", "p.yaml: v1/Pod: column \"R\" cap: "},
      {kPod + "  columns:\n  - {name: R, value: '1', use: '1 +'}\n", "p.yaml: v1/Pod: column \"R\" use: "},
      {kPod + "  health: {ok: 'true', message: '('}\n", "p.yaml: v1/Pod: health message: "},
      {kPod + "  related:\n  - {to: v1/Secret, name: 'x'}\n", "p.yaml: v1/Pod: related name: "},
      {kPod + "  related:\n  - {to: v1/Secret, name: '\"a\"', namespace: ')'}\n",
       "p.yaml: v1/Pod: related namespace: "},
      {kPod + "  summary: 'unknownFn()'\n", "p.yaml: v1/Pod: summary: "},
  };
  for (const auto& c : cases) {
    std::string msg = LoadError({{"p.yaml", c.yaml}});
    EXPECT_THAT(msg, StartsWith(c.prefix)) << c.yaml;
    EXPECT_THAT(msg, HasSubstr("ERROR")) << c.yaml;
  }
}

TEST(Load, AcceptsValidShapesAndFillsDefaults) {
  PackDir d({{"a.yaml", R"Y(pack: shop
resources:
- gvk: apps/v1/Deployment
  columns:
  - {name: "Ready %", value: "1"}
  - {name: "CPU (cores)", value: "2", cap: "ignored ( because no use"}
  - {name: Extra, value: "3", extend: true}
  health: {ok: object.status.ready == true}
  related:
  - {to: v1/Pod, match: "object.metadata.name == owner.metadata.name", namespace: "ignored("}
  prometheus:
    queries:
      plain_1: up
      _shared: {query: sum(up), by: pod}
      keyed: {query: sum(up), by: pod, key: "${namespace}/${name}"}
- gvk: v1/Pod
  label: Pods
)Y"},
             {"b.yml", "pack: other\nlabel: Other\nresources:\n- gvk: example.com/v1/Thing\n"},
             {"c.YAML", "this is not read: ["},
             {"notes.txt", "nor this"}});
  auto r = Load(d.path());
  ASSERT_TRUE(r) << r.error().Message();
  const Registry& reg = **r;
  ASSERT_EQ(reg.Packs().size(), 2u);
  EXPECT_EQ(reg.Packs()[0]->label, "shop");
  EXPECT_EQ(reg.Packs()[1]->label, "Other");

  std::vector<std::string> kinds;
  for (const auto* k : reg.Kinds()) kinds.push_back(k->gvk);
  EXPECT_EQ(kinds, (std::vector<std::string>{"apps/v1/Deployment", "example.com/v1/Thing", "v1/Pod"}));

  const Descriptor* dep = reg.Descriptor("apps/v1/Deployment");
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(reg.Descriptor("apps/v1/deployment"), nullptr);
  EXPECT_EQ(dep->Pack(), "shop");
  EXPECT_EQ(dep->GroupVersion(), (std::pair<std::string, std::string>{"apps", "v1"}));
  EXPECT_EQ(dep->Kind(), "Deployment");
  EXPECT_EQ(dep->label, "Deployment");
  EXPECT_EQ(dep->columns[0].Key(), "ready");
  EXPECT_EQ(dep->columns[1].Key(), "cpucores");
  EXPECT_FALSE(dep->columns[1].cap_prog.has_value());
  ASSERT_EQ(dep->ExtendColumns().size(), 1u);
  EXPECT_EQ(dep->ExtendColumns()[0]->name, "Extra");
  EXPECT_EQ(dep->health->severity, "warn");
  EXPECT_EQ(dep->MatchRelations().size(), 1u);
  const auto* q = dep->PromQueries();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->at("plain_1").by, "");
  EXPECT_EQ(q->at("plain_1").key, "");
  EXPECT_EQ(q->at("_shared").key, "${name}");
  EXPECT_EQ(q->at("keyed").key, "${namespace}/${name}");

  const Descriptor* pod = reg.Descriptor("v1/Pod");
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->label, "Pods");
  EXPECT_EQ(pod->GroupVersion().first, "");
  EXPECT_EQ(pod->PromQueries(), nullptr);
}

TEST(Load, DirectoryLevelRules) {
  // The later file in name order is named when a gvk repeats across files.
  EXPECT_EQ(LoadError({{"b.yaml", kPod}, {"a.yaml", "pack: q\nresources:\n- gvk: v1/Pod\n"}}),
            R"(b.yaml: gvk "v1/Pod" is already defined by another pack)");
  // Only the first document of a file is read.
  EXPECT_EQ(LoadError({{"a.yaml", "pack: a\n---\npack: [b\n"}}), "ok");
  // Pack ids may repeat across files.
  EXPECT_EQ(LoadError({{"a.yaml", "pack: p\n"}, {"b.yaml", "pack: p\n"}}), "ok");
  // No pack files: an empty registry.
  PackDir empty(std::map<std::string, std::string>{{"readme.md", "x"}});
  auto r = Load(empty.path());
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Kinds().empty());
  // A missing directory.
  auto missing = Load("/nonexistent-packs-dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-packs-dir: no such file or directory");
  // A link to a directory is read like a file and fails; the error names the path cleaned.
  PackDir linked(std::map<std::string, std::string>{{"a.yaml", "pack: a\n"}});
  fs::create_directories(fs::path(linked.path()) / "sub");
  fs::create_directory_symlink("sub", fs::path(linked.path()) / "b.yaml");
  auto through_link = Load(linked.path() + "/./");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().Message(),
            "b.yaml: read " + linked.path() + "/b.yaml: is a directory");
  // A directory named like a pack file is skipped.
  PackDir with_dir(std::map<std::string, std::string>{{"a.yaml", "pack: a\n"}});
  fs::create_directories(fs::path(with_dir.path()) / "sub.yaml");
  EXPECT_TRUE(Load(with_dir.path()));
}

TEST(Load, SurvivesHugeAndHostileFiles) {
  // A few megabytes of columns load; an alias bomb and deep nesting are refused, not fatal.
  std::string big = kPod + "  columns:\n";
  for (int i = 0; i < 20000; ++i) {
    big += "  - {name: c" + std::to_string(i) + ", value: '\"" + std::string(100, 'x') + "\"'}\n";
  }
  EXPECT_EQ(LoadError({{"p.yaml", big}}), "ok");

  std::string bomb = "pack: p\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  EXPECT_THAT(LoadError({{"p.yaml", bomb}}), HasSubstr("excessive aliasing"));

  EXPECT_THAT(LoadError({{"p.yaml", "pack: " + std::string(50000, '[')}}), StartsWith("p.yaml: yaml: "));
  EXPECT_THAT(LoadError({{"p.yaml", std::string("\xff\xfe\x00garbage", 10)}}), StartsWith("p.yaml: "));
}

TEST(Helpers, ParseGVKSlugAndIdent) {
  auto g = parseGVK("apps/v1/Deployment");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, std::make_tuple(std::string("apps"), std::string("v1"), std::string("Deployment")));
  g = parseGVK("v1/Pod");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, std::make_tuple(std::string(), std::string("v1"), std::string("Pod")));
  EXPECT_TRUE(parseGVK("//"));  // empty parts are accepted
  EXPECT_FALSE(parseGVK("Pod"));
  EXPECT_FALSE(parseGVK("a/b/c/D"));

  EXPECT_EQ(slug("Ready %"), "ready");
  EXPECT_EQ(slug("CPU (cores)"), "cpucores");
  EXPECT_EQ(slug("Größe 2"), "gre2");
  EXPECT_EQ(slug("-"), "");

  for (auto ok : {"a", "_", "_a1", "Abc_9"}) EXPECT_TRUE(isIdent(ok)) << ok;
  for (auto bad : {"", "1a", "a-b", "a.b", "é"}) EXPECT_FALSE(isIdent(bad)) << bad;
}


std::string Layout(int widgets) {
  std::string s = "  layout:\n";
  for (int i = 0; i < widgets; ++i) s += "  - {type: markdown, text: hi}\n";
  return s;
}

std::string Queries(int n) {
  std::string s = "  queries:\n";
  for (int i = 0; i < n; ++i) s += "    q" + std::to_string(i) + ": {source: promql, query: up}\n";
  return s;
}

TEST(Pages, RefusesBadPagesTabsAndWidgets) {
  const std::string page = "pack: p\npages:\n- id: home\n";
  const std::string tab = "pack: p\ntabs:\n- id: t\n  kinds: [v1/Pod]\n";
  const std::string md = "  layout: [{type: markdown, text: hi}]\n";
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
  };
  std::string grid64 = page + "  layout:\n  - type: grid\n    items:\n";
  for (int i = 0; i < 64; ++i) grid64 += "    - {type: markdown, text: hi}\n";
  const std::vector<Case> cases = {
      {"page id", "pack: p\npages:\n- id: 1st\n" + md, R"(p.yaml: page id "1st" must be a bare identifier)"},
      {"page twice", page + md + "- id: home\n" + md, R"(p.yaml: page "home" appears twice in this pack)"},
      {"zero window", page + "  window: 0s\n" + md,
       R"(p.yaml: page "home": window "0s" must be a positive duration up to 24h0m0s)"},
      {"negative window", page + "  window: -1h\n" + md,
       R"(p.yaml: page "home": window "-1h" must be a positive duration up to 24h0m0s)"},
      {"long window", page + "  window: 25h\n" + md,
       R"(p.yaml: page "home": window "25h" must be a positive duration up to 24h0m0s)"},
      {"bare number window", page + "  window: 60\n" + md,
       R"(p.yaml: page "home": window "60" must be a positive duration up to 24h0m0s)"},
      {"17 queries", page + Queries(17) + md, R"(p.yaml: page "home": 17 queries exceeds the limit of 16)"},
      {"query name", page + "  queries: {a-b: {source: promql, query: up}}\n" + md,
       R"(p.yaml: page "home" query "a-b": must be a bare identifier — it is read as q.a-b)"},
      {"query without source", page + "  queries: {up: {query: up}}\n" + md,
       R"(p.yaml: page "home" query "up": source "" is not supported (promql))"},
      {"query source", page + "  queries: {up: {source: PromQL, query: up}}\n" + md,
       R"(p.yaml: page "home" query "up": source "PromQL" is not supported (promql))"},
      {"blank query", page + "  queries: {up: {source: promql, query: ' '}}\n" + md,
       R"(p.yaml: page "home" query "up": an expression is required)"},
      {"no layout", page, R"(p.yaml: page "home": a layout is required)"},
      {"empty layout", page + "  layout: []\n", R"(p.yaml: page "home": a layout is required)"},
      {"65 widgets", page + Layout(65), R"(p.yaml: page "home": layout exceeds 64 widgets)"},
      {"grid of 64", grid64, R"(p.yaml: page "home": layout exceeds 64 widgets)"},
      {"grid without items", page + "  layout: [{type: grid}]\n", R"(p.yaml: page "home": grid: items are required)"},
      {"stat without value", page + "  layout: [{type: stat, title: S}]\n",
       R"(p.yaml: page "home": stat "S": a value expression is required)"},
      {"table without columns", page + "  layout: [{type: table, title: T, source: pods}]\n",
       R"(p.yaml: page "home": table "T": source and tableColumns are required)"},
      {"table without source", page + "  layout: [{type: table, title: T, tableColumns: [{name: a, value: '1'}]}]\n",
       R"(p.yaml: page "home": table "T": source and tableColumns are required)"},
      {"table column without name", page + "  layout: [{type: table, title: T, source: pods, tableColumns: [{value: '1'}]}]\n",
       R"(p.yaml: page "home": table "T": every column needs a name)"},
      {"table dyn filter", page + "  layout: [{type: table, title: T, source: pods, filter: object.x, tableColumns: [{name: a, value: '1'}]}]\n",
       R"(p.yaml: page "home": table "T" filter: expression yields dyn, want bool)"},
      {"timeseries without series", page + "  layout: [{type: timeseries, title: C}]\n",
       R"(p.yaml: page "home": timeseries "C": series are required)"},
      {"series with both", page + "  layout: [{type: timeseries, title: C, series: [{usage: cpu, promql: up}]}]\n",
       R"(p.yaml: page "home": timeseries "C": each series sets exactly one of usage or promql)"},
      {"series with neither", page + "  layout: [{type: timeseries, title: C, series: [{label: x}]}]\n",
       R"(p.yaml: page "home": timeseries "C": each series sets exactly one of usage or promql)"},
      {"bad unit", page + "  layout: [{type: timeseries, title: C, unit: MiB, series: [{usage: cpu}]}]\n",
       R"(p.yaml: page "home": timeseries "C": unit "MiB" is not cpu|bytes|number|percent)"},
      {"blank markdown", page + "  layout: [{type: markdown, text: '  '}]\n",
       R"(p.yaml: page "home": markdown: text is required)"},
      {"markdown of wide spaces", page + "  layout: [{type: markdown, text: \"\\u2003\\n\\u205f\"}]\n",
       R"(p.yaml: page "home": markdown: text is required)"},
      {"unknown widget", page + "  layout: [{type: Stat}]\n",
       R"(p.yaml: page "home": widget type "Stat" is not grid|stat|table|timeseries|markdown)"},
      {"tab id", "pack: p\ntabs:\n- id: a.b\n  kinds: [v1/Pod]\n" + md, R"(p.yaml: tab id "a.b" must be a bare identifier)"},
      {"tab twice", tab + md + "- id: t\n  kinds: [v1/Pod]\n" + md, R"(p.yaml: tab "t" appears twice in this pack)"},
      {"tab without kinds", "pack: p\ntabs:\n- id: t\n" + md, R"(p.yaml: tab "t": at least one kind is required)"},
      {"tab bad kind", "pack: p\ntabs:\n- id: t\n  kinds: [Pod]\n" + md,
       R"(p.yaml: tab "t": gvk "Pod" must be group/version/Kind (or version/Kind))"},
      {"tab window", tab + "  window: 1d\n" + md,
       R"(p.yaml: tab "t": window "1d" must be a positive duration up to 24h0m0s)"},
      {"tab without layout", tab, R"(p.yaml: tab "t": a layout is required)"},
      {"atlas", "pack: p\natlas: {hide: [v1/Pod, Node]}\n",
       R"(p.yaml: atlas hide: gvk "Node" must be group/version/Kind (or version/Kind))"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError({{"p.yaml", c.yaml}}), c.want) << c.name;

  // Compile errors of optional expressions still fail the load.
  EXPECT_THAT(LoadError({{"p.yaml", page + "  layout: [{type: stat, title: S, value: '1', tone: '('}]\n"}}),
              StartsWith(R"(p.yaml: page "home": stat "S" tone: )"));
  EXPECT_THAT(LoadError({{"p.yaml", page + "  layout: [{type: table, title: T, source: pods, tableColumns: [{name: a, value: ')'}]}]\n"}}),
              StartsWith(R"(p.yaml: page "home": table "T" column "a": )"));
}

TEST(Pages, AcceptsLimitsAndResolvesReferences) {
  std::string first = "pack: p\nlabel: Shop\npages:\n- id: home\n  window: 24h\n" + Queries(16) + Layout(64) +
                      "- id: other\n  group: Ops\n  layout:\n  - type: table\n    source: pods\n"
                      "    tableColumns: [{name: '-', value: '1', use: 'x(', cap: ')'}]\n"
                      "tabs:\n- id: home\n  kinds: [v1/Pod, v1/Pod]\n  window: 90m\n" + Layout(1) +
                      "atlas: {hide: [v1/Pod, v1/Node]}\n";
  std::string second = "pack: p\npages:\n- id: second\n" + Layout(1) +
                       "tabs:\n- id: t2\n  label: Second\n  kinds: [v1/Pod]\n" + Layout(1) +
                       "atlas: {hide: [v1/Node, v1/Secret]}\n";
  PackDir d({{"a.yaml", first}, {"b.yaml", second}});
  auto r = Load(d.path());
  ASSERT_TRUE(r) << r.error().Message();
  const Registry& reg = **r;

  auto pages = reg.Pages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]->Span(), std::chrono::hours(24));
  EXPECT_EQ(pages[0]->label, "home");
  EXPECT_EQ(pages[0]->group, "Shop");
  EXPECT_EQ(pages[1]->group, "Ops");
  EXPECT_EQ(pages[1]->layout[0].table_columns[0].Key(), "");
  EXPECT_EQ(pages[2]->Span(), std::chrono::hours(1));
  EXPECT_EQ(pages[2]->group, "p");

  EXPECT_EQ(reg.PageByRef("p/home"), pages[0]);
  EXPECT_EQ(reg.PageByRef("p/second"), pages[2]);  // the second pack with the same id is searched
  EXPECT_EQ(reg.PageByRef("phome"), nullptr);
  EXPECT_EQ(reg.PageByRef("q/home"), nullptr);
  ASSERT_NE(reg.TabByRef("p/home"), nullptr);  // page and tab ids are separate
  EXPECT_EQ(reg.TabByRef("p/home")->Span(), std::chrono::minutes(90));
  EXPECT_EQ(reg.TabByRef("p/t2")->label, "Second");
  EXPECT_EQ(reg.TabByRef("p/home")->PackID(), "p");

  EXPECT_EQ(reg.TabsFor("v1/Pod").size(), 2u);
  EXPECT_TRUE(reg.TabsFor("v1/pod").empty());
  EXPECT_EQ(reg.AtlasHide(), (std::vector<std::string>{"v1/Pod", "v1/Node", "v1/Secret"}));
}

}  // namespace
}  // namespace torvane::pack
