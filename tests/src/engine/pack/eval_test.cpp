// Descriptor evaluation: every failure gives its neutral value and never stops the others.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/k8s/object.h"
#include "src/engine/celobj/celobj.h"
#include "src/engine/pack/pack.h"

namespace torvane::pack {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;

std::shared_ptr<const Registry> LoadOne(const std::string& yaml_text) {
  fs::path dir = fs::temp_directory_path() / ("packs_eval_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "p.yaml") << yaml_text;
  auto r = Load(dir.string());
  fs::remove_all(dir);
  if (!r) ADD_FAILURE() << r.error().Message();
  return r ? *r : nullptr;
}

const char* kPack = R"Y(pack: demo
resources:
- gvk: example.com/v1/Widget
  columns:
  - {name: Name, value: object.metadata.name}
  - {name: Missing, value: object.spec.nothing, tone: '"err"'}
  - {name: Replicas, value: object.spec.replicas}
  - {name: Ratio, value: object.spec.ratio, tone: object.spec.nothing}
  - {name: Flag, value: object.spec.flag}
  - {name: Text bar, value: '""', use: '"half"', cap: '2'}
  - {name: Bad cap, value: '""', use: object.spec.ratio, cap: object.spec.nothing}
  - {name: Good bar, value: '""', use: object.spec.replicas, cap: '4u'}
  - {name: Prom, value: prom.requests}
  - {name: Prom size, value: size(prom)}
  - {name: Now, value: 'has(object.spec) ? string(now) : ""'}
  health:
    ok: object.spec.replicas > 2
    message: object.spec.reason
  related:
  - {to: v1/ConfigMap, name: object.spec.config, namespace: object.metadata.namespace, rel: uses}
  - {to: v1/Secret, name: '""', rel: never}
  - {to: v1/Secret, name: object.spec.secret, namespace: object.spec.nothing, rel: reads}
  - {to: v1/Pod, match: object.metadata.labels.app == owner.metadata.name, rel: runs}
  - {to: v1/Pod, match: 'now > timestamp("2000-01-01T00:00:00Z")', rel: never}
  summary: object.metadata.name + "!"
- gvk: example.com/v1/Gadget
  health:
    ok: object.spec.fine == true
    severity: info
    category: gadgets
  summary: object.spec.nothing
- gvk: example.com/v1/Plain
)Y";

TEST(Evaluation, NeutralValuesOnFailure) {
  auto reg = LoadOne(kPack);
  ASSERT_NE(reg, nullptr);
  const Descriptor* d = reg->Descriptor("example.com/v1/Widget");
  ASSERT_NE(d, nullptr);
  json::value obj = json::parse(R"({"metadata":{"name":"w","namespace":"ns"},
      "spec":{"replicas":3,"ratio":0.5,"flag":true,"config":"cfg","secret":"s","reason":"r"}})");
  EvalContext ctx;
  ctx.now = base::SysTime(std::chrono::seconds(1'700'000'000));
  auto cells = d->Cells(celobj::FromJSON(obj), ctx);
  ASSERT_EQ(cells.size(), 11u);
  struct Want {
    std::string key, text, tone;
    bool bar;
    double use, cap;
  };
  const std::vector<Want> want = {
      {"name", "w", "", false, 0, 0},
      {"missing", "", "err", false, 0, 0},
      {"replicas", "3", "", false, 0, 0},
      {"ratio", "0.5", "", false, 0, 0},
      {"flag", "true", "", false, 0, 0},
      {"textbar", "", "", false, 0, 0},
      {"badcap", "", "", true, 0.5, 0},
      {"goodbar", "", "", true, 3, 4},
      {"prom", "", "", false, 0, 0},
      {"promsize", "0", "", false, 0, 0},
      {"now", "2023-11-14T22:13:20Z", "", false, 0, 0},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(cells[i].key, want[i].key);
    EXPECT_EQ(cells[i].text, want[i].text);
    EXPECT_EQ(cells[i].tone, want[i].tone);
    EXPECT_EQ(cells[i].bar, want[i].bar);
    EXPECT_EQ(cells[i].use, want[i].use);
    EXPECT_EQ(cells[i].cap, want[i].cap);
  }

  // Caller variables replace the defaults; a zero time binds no `now`.
  EvalContext with_prom;
  with_prom.vars["prom"] = cel::Value::Map({{cel::Value::String("requests"), cel::Value::Double(2.5)}});
  auto cells2 = d->Cells(celobj::FromJSON(obj), with_prom);
  EXPECT_EQ(cells2[8].text, "2.5");
  EXPECT_EQ(cells2[10].text, "");

  auto h = d->Assess(celobj::FromJSON(obj), ctx);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ok);
  EXPECT_EQ(h->severity, "warn");
  EXPECT_EQ(h->category, "demo");
  EXPECT_EQ(h->message, "r");
  json::value no_replicas = json::parse(R"({"spec":{}})");
  EXPECT_FALSE(d->Assess(celobj::FromJSON(no_replicas), ctx));

  auto edges = d->Edges(celobj::FromJSON(obj), ctx);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].to_gvk, "v1/ConfigMap");
  EXPECT_EQ(edges[0].name, "cfg");
  EXPECT_EQ(edges[0].namespace_, "ns");
  EXPECT_EQ(edges[0].rel, "uses");
  EXPECT_EQ(edges[1].name, "s");
  EXPECT_EQ(edges[1].namespace_, "");
  EXPECT_EQ(d->Summarize(celobj::FromJSON(obj), ctx), "w!");

  auto rels = d->MatchRelations();
  ASSERT_EQ(rels.size(), 2u);
  json::value pod = json::parse(R"({"metadata":{"labels":{"app":"w"}}})");
  json::value other = json::parse(R"({"metadata":{"labels":{"app":"x"}}})");
  EXPECT_TRUE(rels[0].Matches(celobj::FromJSON(pod), celobj::FromJSON(obj)));
  EXPECT_FALSE(rels[0].Matches(celobj::FromJSON(other), celobj::FromJSON(obj)));
  EXPECT_FALSE(rels[0].Matches(celobj::FromJSON(no_replicas), celobj::FromJSON(obj)));
  EXPECT_FALSE(rels[1].Matches(celobj::FromJSON(pod), celobj::FromJSON(obj)));  // no `now` here
}

TEST(Evaluation, CompactObjectsReadLikeJSON) {
  auto reg = LoadOne(kPack);
  ASSERT_NE(reg, nullptr);
  const Descriptor* d = reg->Descriptor("example.com/v1/Widget");
  json::value doc = json::parse(R"({"metadata":{"name":"w","namespace":"ns"},
      "spec":{"replicas":3,"ratio":0.5,"flag":true,"config":"cfg","secret":"s","reason":"r"}})");
  auto obj = k8s::Object::FromValue(doc);
  ASSERT_TRUE(obj);
  EvalContext ctx;
  auto from_json = d->Cells(celobj::FromJSON(doc), ctx);
  auto from_obj = d->Cells(celobj::FromObject((*obj)->Root()), ctx);
  ASSERT_EQ(from_json.size(), from_obj.size());
  for (std::size_t i = 0; i < from_json.size(); ++i) {
    EXPECT_EQ(from_json[i].text, from_obj[i].text) << from_json[i].key;
    EXPECT_EQ(from_json[i].bar, from_obj[i].bar) << from_json[i].key;
    EXPECT_EQ(from_json[i].use, from_obj[i].use) << from_json[i].key;
  }
  EXPECT_EQ(d->Edges(celobj::FromObject((*obj)->Root()), ctx).size(), 2u);
}

TEST(Evaluation, HealthDefaultsAndAbsences) {
  auto reg = LoadOne(kPack);
  ASSERT_NE(reg, nullptr);
  json::value obj = json::parse(R"({"spec":{"fine":false}})");
  const Descriptor* g = reg->Descriptor("example.com/v1/Gadget");
  auto h = g->Assess(celobj::FromJSON(obj), {});
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ok);
  EXPECT_EQ(h->severity, "info");
  EXPECT_EQ(h->category, "gadgets");
  EXPECT_EQ(h->message, "");
  EXPECT_EQ(g->Summarize(celobj::FromJSON(obj), {}), "");

  const Descriptor* p = reg->Descriptor("example.com/v1/Plain");
  EXPECT_FALSE(p->Assess(celobj::FromJSON(obj), {}));
  EXPECT_TRUE(p->Edges(celobj::FromJSON(obj), {}).empty());
  EXPECT_TRUE(p->Cells(celobj::FromJSON(obj), {}).empty());
  EXPECT_EQ(p->Summarize(celobj::FromJSON(obj), {}), "");
}

TEST(Evaluation, Widgets) {
  auto reg = LoadOne(R"Y(pack: p
pages:
- id: home
  layout:
  - {type: stat, title: S, value: 'q.total * 2.0', tone: 'q.missing'}
  - type: table
    title: T
    source: pods
    filter: object.status.phase == "Running"
    tableColumns:
    - {name: Name, value: object.metadata.name, tone: '"ok"', use: '1', cap: '2'}
)Y");
  ASSERT_NE(reg, nullptr);
  const Page* page = reg->PageByRef("p/home");
  ASSERT_NE(page, nullptr);
  const Widget& stat = page->layout[0];
  const Widget& table = page->layout[1];
  json::value obj = json::parse(R"({"metadata":{"name":"a"},"status":{"phase":"Running"}})");
  json::value pending = json::parse(R"({"status":{"phase":"Pending"}})");
  json::value empty = json::parse("{}");
  EvalContext ctx;
  ctx.vars["q"] = cel::Value::Map({{cel::Value::String("total"), cel::Value::Double(1.5)}});
  EXPECT_EQ(EvalString(stat.ValueProg(), celobj::FromJSON(obj), ctx), "3");
  EXPECT_EQ(EvalString(stat.ToneProg(), celobj::FromJSON(obj), ctx), "");
  EXPECT_EQ(EvalString(nullptr, celobj::FromJSON(obj), ctx), "");
  EXPECT_TRUE(EvalBool(table.FilterProg(), celobj::FromJSON(obj), ctx));
  EXPECT_FALSE(EvalBool(table.FilterProg(), celobj::FromJSON(pending), ctx));
  EXPECT_FALSE(EvalBool(table.FilterProg(), celobj::FromJSON(empty), ctx));
  EXPECT_TRUE(EvalBool(nullptr, celobj::FromJSON(empty), ctx));
  EXPECT_EQ(stat.FilterProg(), nullptr);

  std::vector<const Column*> cols;
  for (const auto& c : table.table_columns) cols.push_back(&c);
  auto cells = RenderCells(cols, celobj::FromJSON(obj), ctx);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].text, "a");
  EXPECT_EQ(cells[0].tone, "ok");
  EXPECT_FALSE(cells[0].bar);  // table columns never draw bars
}

}  // namespace
}  // namespace torvane::pack
