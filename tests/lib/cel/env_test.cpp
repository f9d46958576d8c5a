// Environments as the daemon builds them (pack expressions, custom check rules), declared
// functions, host values, limits against hostile input and concurrent evaluation.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/json.hpp>

#include "lib/cel/cel.h"
#include "tests/lib/cel/json_host.h"

namespace torvane::cel {
namespace {

// The compile-as-bool rule of the pack and custom-rule loaders, written against this API.
Result<Program> CompileBool(const Env& env, std::string_view expr) {
  auto p = env.Compile(expr);
  if (!p) return p;
  if (p->OutputType().kind() != Type::Kind::kBool)
    return base::Fail(fmt::format("expression yields {}, want bool", p->OutputType().Name()));
  return p;
}

// The condition status of type `t` in object.status.conditions, as a pack function reads it
// through the value interface.
std::string ConditionStatus(const Value& obj, std::string_view t) {
  if (obj.kind() != ValueKind::kMap) return "";
  auto status = obj.FindField("status");
  if (!status || status->kind() != ValueKind::kMap) return "";
  auto conds = status->FindField("conditions");
  if (!conds || conds->kind() != ValueKind::kList) return "";
  for (std::size_t i = 0; i < conds->Size(); ++i) {
    Value c = conds->Element(i);
    if (c.kind() != ValueKind::kMap) continue;
    auto type = c.FindField("type");
    if (!type || type->kind() != ValueKind::kString || type->StringValue() != t) continue;
    auto s = c.FindField("status");
    return s && s->kind() == ValueKind::kString ? std::string(s->StringValue()) : "";
  }
  return "";
}

Env PackEnv() {
  Env env;
  for (const char* name : {"object"}) EXPECT_TRUE(env.AddVariable(name, Type::Dyn()).has_value());
  EXPECT_TRUE(env.AddVariable("now", Type::Timestamp()).has_value());
  EXPECT_TRUE(env.AddVariable("age", Type::String()).has_value());
  for (const char* name : {"usage", "refs", "prom", "scrape", "q", "owner"})
    EXPECT_TRUE(env.AddVariable(name, Type::Dyn()).has_value());
  auto add = [&](const char* name, const char* id, std::vector<Type> args, Type result, FunctionImpl impl) {
    auto st = env.AddFunction(name, {Overload{id, std::move(args), std::move(result), false, std::move(impl)}});
    EXPECT_TRUE(st.has_value()) << name << ": " << (st ? "" : st.error().Message());
  };
  add("ago", "ago_ts_ts", {Type::Timestamp(), Type::Timestamp()}, Type::String(), [](std::span<const Value> a) {
    auto d = a[0].TimestampValue().seconds - a[1].TimestampValue().seconds;
    return Value::String(std::to_string(std::max<std::int64_t>(d, 0)) + "s");
  });
  add("keys", "keys_dyn", {Type::Dyn()}, Type::Dyn(), [](std::span<const Value> a) {
    std::vector<std::string> keys;
    if (a[0].kind() == ValueKind::kMap) {
      for (std::size_t i = 0; i < a[0].Size(); ++i) {
        Value k = a[0].KeyAt(i);
        if (k.kind() == ValueKind::kString) keys.emplace_back(k.StringValue());
      }
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Value> out;
    for (auto& k : keys) out.push_back(Value::String(std::move(k)));
    return Value::List(std::move(out));
  });
  add("ready", "ready_dyn", {Type::Dyn()}, Type::Bool(),
      [](std::span<const Value> a) { return Value::Bool(ConditionStatus(a[0], "Ready") == "True"); });
  add("condition", "condition_dyn_string", {Type::Dyn(), Type::String()}, Type::String(),
      [](std::span<const Value> a) { return Value::String(ConditionStatus(a[0], a[1].StringValue())); });
  add("condMessage", "condmessage_dyn_string", {Type::Dyn(), Type::String()}, Type::String(),
      [](std::span<const Value>) { return Value::String(""); });
  add("podStatus", "podstatus_dyn", {Type::Dyn()}, Type::Dyn(), [](std::span<const Value>) {
    return Value::Map({{Value::String("text"), Value::String("Running")}, {Value::String("tone"), Value::String("ok")}});
  });
  for (auto [name, id] : {std::pair{"readyContainers", "readycontainers_dyn"},
                          std::pair{"totalContainers", "totalcontainers_dyn"}, std::pair{"restarts", "restarts_dyn"}}) {
    add(name, id, {Type::Dyn()}, Type::Int(), [](std::span<const Value>) { return Value::Int(0); });
  }
  return env;
}

const char* kPod = R"({
  "metadata": {"name": "web-1", "labels": {"tier": "front", "app": "web"},
               "creationTimestamp": "2024-03-10T07:00:00Z"},
  "status": {"phase": "Running", "conditions": [{"type": "Ready", "status": "True"},
                                                {"type": "Available", "status": "False"},
                                                {"type": "Available", "status": "True"}]}
})";

TEST(PackEnvTest, CompilesAndRunsPackExpressions) {
  Env env = PackEnv();
  auto pod = boost::json::parse(kPod);
  MapActivation act;
  act.Set("object", testing::JsonAccess::Of(pod));
  act.Set("now", Value::TimestampOf(Timestamp{1710055815, 0}));
  act.Set("prom", Value::Map({}));
  act.Set("scrape", Value::Map({}));
  struct Case {
    const char* expr;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"ready(object)", "true"},
           {"condition(object, 'Available')", "\"False\""},
           {"keys(object.metadata.labels)", "[\"app\", \"tier\"]"},
           {"keys('text')", "[]"},
           {"podStatus(object).tone", "\"ok\""},
           {"ago(now, timestamp(object.metadata.creationTimestamp))", "\"1815s\""},
           {"object.metadata.name.upperAscii() + '/' + object.status.phase", "\"WEB-1/Running\""},
           {"restarts(object) + totalContainers(object)", "0"},
       }) {
    auto p = env.Compile(c.expr);
    ASSERT_TRUE(p.has_value()) << c.expr << ": " << p.error().Message();
    auto v = p->Eval(act);
    ASSERT_TRUE(v.has_value()) << c.expr << ": " << v.error().Message();
    EXPECT_EQ(v->DebugString(), c.want) << c.expr;
  }
}

TEST(PackEnvTest, BoolRuleNamesTheTypeItGot) {
  Env env = PackEnv();
  struct Case {
    const char* expr;
    const char* error;  // empty when accepted
  };
  for (const auto& c : std::vector<Case>{
           {"ready(object)", ""},
           {"object.status.phase == 'Running'", ""},
           {"object.status.phase", "expression yields dyn, want bool"},
           {"condition(object, 'Ready')", "expression yields string, want bool"},
           {"restarts(object)", "expression yields int, want bool"},
           {"now", "expression yields google.protobuf.Timestamp, want bool"},
           {"ready(object, 1)", "found no matching overload for 'ready' applied to '(dyn, int)'"},
           {"ago(now, 'x')", "found no matching overload for 'ago'"},
       }) {
    auto p = CompileBool(env, c.expr);
    if (*c.error == '\0') {
      EXPECT_TRUE(p.has_value()) << c.expr << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p.has_value()) << c.expr;
      EXPECT_NE(p.error().Message().find(c.error), std::string::npos) << p.error().Message();
    }
  }
}

TEST(PackEnvTest, VariablesNotSuppliedFailAtEvaluation) {
  Env env = PackEnv();
  auto pod = boost::json::parse(kPod);
  MapActivation act;
  act.Set("object", testing::JsonAccess::Of(pod));
  act.Set("prom", Value::Map({}));
  for (const char* expr : {"refs.x", "age", "now.getHours()", "prom.rate", "owner.metadata.name"}) {
    auto p = env.Compile(expr);
    ASSERT_TRUE(p.has_value()) << expr << ": " << p.error().Message();
    EXPECT_FALSE(p->Eval(act).has_value()) << expr;
  }
}

TEST(CustomRuleEnvTest, OnlyObjectAndNoExtensions) {
  Env env(EnvOptions{.strings_extension = false});
  ASSERT_TRUE(env.AddVariable("object", Type::Dyn()).has_value());
  auto ok = CompileBool(env, "has(object.spec.replicas) && object.spec.replicas < 2");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto bare = CompileBool(env, "object.spec.replicas");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Message(), "expression yields dyn, want bool");
  EXPECT_FALSE(env.Compile("object.metadata.name.lowerAscii() == 'x'").has_value());
  EXPECT_FALSE(env.Compile("now < now").has_value());
  EXPECT_FALSE(env.Compile("").has_value());

  auto replicas = boost::json::parse(R"({"spec": {"replicas": 1}})");
  auto unset = boost::json::parse(R"({"spec": {}})");
  MapActivation act;
  act.Set("object", testing::JsonAccess::Of(replicas));
  auto r = ok->Eval(act);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->BoolValue());
  auto unguarded = env.Compile("object.spec.replicas < 2");
  ASSERT_TRUE(unguarded.has_value());
  act.Set("object", testing::JsonAccess::Of(unset));
  auto err = unguarded->Eval(act);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "no such key: replicas");
}

TEST(EnvTest, RefusesBadDeclarations) {
  Env env;
  EXPECT_TRUE(env.AddVariable("a.b", Type::Int()).has_value());
  EXPECT_FALSE(env.AddVariable("a.b", Type::Int()).has_value());
  EXPECT_FALSE(env.AddVariable("1x", Type::Int()).has_value());
  EXPECT_FALSE(env.AddVariable("", Type::Int()).has_value());
  auto impl = [](std::span<const Value>) { return Value::Int(1); };
  EXPECT_TRUE(env.AddFunction("f", {Overload{"f_int", {Type::Int()}, Type::Int(), false, impl}}).has_value());
  // Same id again, same argument types again, no implementation, and a clash with size(string).
  EXPECT_FALSE(env.AddFunction("f", {Overload{"f_int", {Type::String()}, Type::Int(), false, impl}}).has_value());
  EXPECT_FALSE(env.AddFunction("f", {Overload{"f_int2", {Type::Int()}, Type::Int(), false, impl}}).has_value());
  EXPECT_FALSE(env.AddFunction("g", {Overload{"g_int", {Type::Int()}, Type::Int(), false, nullptr}}).has_value());
  EXPECT_FALSE(env.AddFunction("size", {Overload{"my_size", {Type::String()}, Type::Int(), false, impl}}).has_value());
  // A dotted variable is reached by its qualified name.
  MapActivation act;
  act.Set("a.b", Value::Int(41));
  auto p = env.Compile("a.b + f(1)");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Eval(act)->IntValue(), 42);
}

TEST(EnvTest, QualifiedNamesResolveToTheLongestDeclaredPrefix) {
  Env env;
  ASSERT_TRUE(env.AddVariable("a.b", Type::Map(Type::String(), Type::String())).has_value());
  ASSERT_TRUE(env.AddVariable("a.b.c", Type::String()).has_value());
  MapActivation act;
  act.Set("a.b", Value::Map({{Value::String("c"), Value::String("oops")}, {Value::String("d"), Value::String("field")}}));
  act.Set("a.b.c", Value::String("yeah"));
  // A field name in backticks is always a selection, as one behind parentheses is.
  for (auto [expr, want] : {std::pair{"a.b.c", "\"yeah\""}, std::pair{"a.b.d", "\"field\""},
                            std::pair{"(a.b).c", "\"oops\""}, std::pair{"a.b.`c`", "\"oops\""},
                            std::pair{"[1].map(a, a.b.c)", "error"}}) {
    auto p = env.Compile(expr);
    if (std::string_view(want) == "error") {
      // A comprehension variable hides the declared names that start with it.
      EXPECT_FALSE(p.has_value()) << expr;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << expr << ": " << p.error().Message();
    EXPECT_EQ(p->Eval(act)->DebugString(), want) << expr;
  }
}

TEST(EnvTest, ReceiverOverloadsAndRuntimeDispatch) {
  Env env;
  ASSERT_TRUE(env.AddVariable("v", Type::Dyn()).has_value());
  auto twice = [](std::span<const Value> a) { return Value::Int(a[0].IntValue() * 2); };
  auto shout = [](std::span<const Value> a) { return Value::String(std::string(a[0].StringValue()) + "!"); };
  auto fail = [](std::span<const Value>) { return Value::Error("custom failure"); };
  ASSERT_TRUE(env.AddFunction("twice", {Overload{"int_twice", {Type::Int()}, Type::Int(), true, twice},
                                        Overload{"string_twice", {Type::String()}, Type::String(), true, shout}})
                  .has_value());
  ASSERT_TRUE(env.AddFunction("boom", {Overload{"boom", {}, Type::Bool(), false, fail}}).has_value());
  MapActivation act;
  struct Case {
    const char* expr;
    Value v;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"v.twice()", Value::Int(4), "8"},
           {"v.twice()", Value::String("hey"), "\"hey!\""},
           {"v.twice()", Value::Double(1), "error: no matching overload for 'twice' applied to (double)"},
           {"boom() || true", Value(), "true"},
           {"boom()", Value(), "error: custom failure"},
       }) {
    act.Set("v", c.v);
    auto p = env.Compile(c.expr);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto r = p->Eval(act);
    std::string got = r ? r->DebugString() : "error: " + r.error().Message();
    EXPECT_EQ(got, c.want) << c.expr;
  }
  EXPECT_FALSE(env.Compile("twice(1)").has_value());  // receiver style only
  EXPECT_EQ(env.Compile("1.twice()")->OutputType().Name(), "int");
}

TEST(EnvTest, ProgramsKeepTheDeclarationsTheyWereCheckedAgainst) {
  Env env;
  ASSERT_TRUE(env.AddFunction("one", {Overload{"one", {}, Type::Int(), false,
                                               [](std::span<const Value>) { return Value::Int(1); }}})
                  .has_value());
  auto p = env.Compile("one()");
  ASSERT_TRUE(p.has_value());
  for (int i = 0; i < 50; ++i) {
    std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(env.AddFunction(name, {Overload{name, {}, Type::Int(), false,
                                                [](std::span<const Value>) { return Value::Int(2); }}})
                    .has_value());
  }
  Env copy = env;
  ASSERT_TRUE(copy.AddVariable("late", Type::Int()).has_value());
  EXPECT_FALSE(env.Compile("late").has_value());
  MapActivation act;
  EXPECT_EQ(p->Eval(act)->IntValue(), 1);
  Program empty;
  EXPECT_EQ(empty.OutputType().Name(), "dyn");
  EXPECT_FALSE(empty.Eval(act).has_value());
}

TEST(ValueTest, HostValuesAreReadInPlace) {
  auto doc = boost::json::parse(R"({"name": "pod-a", "items": [1, 2.5, "x", null, true, {"k": "v"}]})");
  Value v = testing::JsonAccess::Of(doc);
  ASSERT_EQ(v.kind(), ValueKind::kMap);
  ASSERT_NE(v.HostHandle(), nullptr);
  auto name = v.FindField("name");
  ASSERT_TRUE(name.has_value());
  // The string is a view into the document, not a copy.
  EXPECT_EQ(name->StringValue().data(), doc.at("name").get_string().data());
  EXPECT_EQ(v.DebugString(), "{\"name\": \"pod-a\", \"items\": [1, 2.5, \"x\", null, true, {\"k\": \"v\"}]}");
  Value detached = v.Detach();
  EXPECT_EQ(detached.HostHandle(), nullptr);
  EXPECT_TRUE(detached.Equals(v));
  doc = nullptr;  // the detached copy owns its data
  EXPECT_EQ(detached.FindField("items")->Element(5).FindField("k")->StringValue(), "v");
}

// A host list whose elements are reached only by stepping, like a tape that cannot seek: reading
// element i > 0 by index counts as a slow access.
class SteppingList final : public HostAccess {
 public:
  explicit SteppingList(std::vector<std::int64_t> items) : items_(std::move(items)) {}
  mutable int indexed_reads = 0;
  Value Root() const { return Value::Host(HostRef{this, nullptr, kRoot}); }

  HostKind Kind(const HostRef& r) const override { return r.aux == kRoot ? HostKind::kList : HostKind::kInt; }
  bool Bool(const HostRef&) const override { return false; }
  std::int64_t Int(const HostRef& r) const override { return items_[r.aux]; }
  std::uint64_t Uint(const HostRef&) const override { return 0; }
  double Double(const HostRef&) const override { return 0; }
  std::string_view String(const HostRef&) const override { return {}; }
  std::size_t Size(const HostRef&) const override { return items_.size(); }
  HostRef Element(const HostRef&, std::size_t i) const override {
    if (i > 0) ++indexed_reads;
    return HostRef{this, nullptr, i};
  }
  HostRef NextElement(const HostRef&, const HostRef& at, std::size_t) const override {
    return HostRef{this, nullptr, at.aux + 1};
  }
  std::optional<HostRef> Field(const HostRef&, std::string_view) const override { return std::nullopt; }
  std::string_view KeyAt(const HostRef&, std::size_t) const override { return {}; }
  HostRef ValueAt(const HostRef&, std::size_t) const override { return {}; }

 private:
  static constexpr std::uint64_t kRoot = ~0ull;
  std::vector<std::int64_t> items_;
};

TEST(ValueTest, MacrosAndInStepThroughHostLists) {
  SteppingList list({5, 6, 7, 8});
  Env env;
  ASSERT_TRUE(env.AddVariable("l", Type::Dyn()).has_value());
  MapActivation act;
  act.Set("l", list.Root());
  struct Case {
    const char* expr;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"l.map(i, i * 2)", "[10, 12, 14, 16]"},
                                         {"l.filter(i, i > 6)", "[7, 8]"},
                                         {"l.exists_one(i, i == 8)", "true"},
                                         {"8 in l", "true"},
                                         {"9 in l", "false"},
                                         {"l", "[5, 6, 7, 8]"},
                                         {"l == [5, 6, 7, 8] && l != [5, 6, 7]", "true"},
                                         {"l + [9]", "[5, 6, 7, 8, 9]"},
                                         {"'%s'.format([l])", "\"[5, 6, 7, 8]\""}}) {
    auto p = env.Compile(c.expr);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto v = p->Eval(act);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->DebugString(), c.want) << c.expr;
  }
  EXPECT_EQ(list.Root().Detach().DebugString(), "[5, 6, 7, 8]");
  EXPECT_EQ(list.indexed_reads, 0);
}

// A host map that can only be walked: positional reads count as slow accesses.
class WalkedMap final : public HostAccess {
 public:
  explicit WalkedMap(std::vector<std::pair<std::string, std::int64_t>> entries) : entries_(std::move(entries)) {}
  mutable int positional_reads = 0;
  Value Root() const { return Value::Host(HostRef{this, nullptr, kRoot}); }

  HostKind Kind(const HostRef& r) const override { return r.aux == kRoot ? HostKind::kMap : HostKind::kInt; }
  bool Bool(const HostRef&) const override { return false; }
  std::int64_t Int(const HostRef& r) const override { return entries_[r.aux].second; }
  std::uint64_t Uint(const HostRef&) const override { return 0; }
  double Double(const HostRef&) const override { return 0; }
  std::string_view String(const HostRef&) const override { return {}; }
  std::size_t Size(const HostRef&) const override { return entries_.size(); }
  HostRef Element(const HostRef&, std::size_t) const override { return {}; }
  std::optional<HostRef> Field(const HostRef&, std::string_view key) const override {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return HostRef{this, nullptr, i};
    }
    return std::nullopt;
  }
  std::string_view KeyAt(const HostRef&, std::size_t i) const override {
    ++positional_reads;
    return entries_[i].first;
  }
  HostRef ValueAt(const HostRef&, std::size_t i) const override {
    ++positional_reads;
    return HostRef{this, nullptr, i};
  }
  void ForEachEntry(const HostRef&, EntryVisitor visit, void* ctx) const override {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!visit(ctx, entries_[i].first, HostRef{this, nullptr, i})) return;
    }
  }

 private:
  static constexpr std::uint64_t kRoot = ~0ull;
  std::vector<std::pair<std::string, std::int64_t>> entries_;
};

TEST(ValueTest, MacrosEqualityAndTextWalkHostMaps) {
  WalkedMap map({{"b", 2}, {"a", 1}, {"c", 3}});
  Env env;
  ASSERT_TRUE(env.AddVariable("m", Type::Dyn()).has_value());
  MapActivation act;
  act.Set("m", map.Root());
  struct Case {
    const char* expr;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"m.map(k, k + string(m[k]))", "[\"b2\", \"a1\", \"c3\"]"},
                                         {"m.exists(k, k == 'c')", "true"},
                                         {"m == {'a': 1, 'b': 2, 'c': 3}", "true"},
                                         {"m == {'a': 1, 'b': 2, 'c': 4}", "false"},
                                         {"m", "{\"b\": 2, \"a\": 1, \"c\": 3}"},
                                         {"'%s'.format([m])", "\"{a: 1, b: 2, c: 3}\""}}) {
    auto p = env.Compile(c.expr);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto v = p->Eval(act);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->DebugString(), c.want) << c.expr;
  }
  EXPECT_EQ(map.Root().Detach().DebugString(), "{\"b\": 2, \"a\": 1, \"c\": 3}");
  std::string keys;
  map.Root().ForEachEntry([&](const Value& k, const Value& v) {
    keys += std::string(k.StringValue()) + std::to_string(v.IntValue());
    return k.StringValue() != "a";  // stops after the second entry
  });
  EXPECT_EQ(keys, "b2a1");
  EXPECT_EQ(map.positional_reads, 0);
}

TEST(ValueTest, MapLookupsWithManyKeysAndNumericKeys) {
  std::vector<std::pair<Value, Value>> entries;
  for (int i = 0; i < 40; ++i) entries.emplace_back(Value::String("k" + std::to_string(i)), Value::Int(i));
  entries.emplace_back(Value::Int(7), Value::String("seven"));
  entries.emplace_back(Value::String("k3"), Value::Int(333));  // replaces the earlier k3
  Value m = Value::Map(std::move(entries));
  EXPECT_EQ(m.Size(), 41u);
  EXPECT_EQ(m.FindField("k39")->IntValue(), 39);
  EXPECT_EQ(m.FindField("k3")->IntValue(), 333);
  EXPECT_FALSE(m.FindField("k40").has_value());
  EXPECT_EQ(m.Find(Value::Uint(7))->StringValue(), "seven");
  EXPECT_EQ(m.Find(Value::Double(7.0))->StringValue(), "seven");
  EXPECT_FALSE(m.Find(Value::Double(7.5)).has_value());

  std::vector<std::pair<Value, Value>> names;
  for (int i = 0; i < 20; ++i) names.emplace_back(Value::String("q" + std::to_string(i % 10)), Value::Int(i));
  Value deduped = Value::Map(std::move(names));
  EXPECT_EQ(deduped.Size(), 10u);
  EXPECT_EQ(deduped.FindField("q4")->IntValue(), 14);
  EXPECT_EQ(deduped.KeyAt(0).StringValue(), "q0");
}

TEST(LimitsTest, HostileNestingIsRefusedNotOverflowed) {
  Env env;
  struct Case {
    std::string expr;
    bool ok;
  };
  std::string deep_parens = std::string(5000, '(') + "1" + std::string(5000, ')');
  std::string long_chain = "1";
  for (int i = 0; i < 5000; ++i) long_chain += " + 1";
  std::string nots(5000, '!');
  std::string lists = std::string(3000, '[') + std::string(3000, ']');
  std::string selects = "{'a': 1}";
  for (int i = 0; i < 3000; ++i) selects += ".a";
  std::string nested_macros = "[1]";
  for (int i = 0; i < 400; ++i) nested_macros = "[1].exists(x" + std::to_string(i) + ", " + nested_macros + " == [1])";
  std::string shallow = std::string(30, '(') + "1" + std::string(30, ')');
  std::string ok_chain = "1";
  for (int i = 0; i < 100; ++i) ok_chain += " + 1";
  for (const auto& c : std::vector<Case>{{deep_parens, false}, {long_chain, false}, {nots + "true", false},
                                         {lists, false}, {selects, false}, {nested_macros, false},
                                         {std::string(kMaxExpressionBytes + 1, ' ') + "1", false},
                                         {shallow, true}, {ok_chain, true}}) {
    auto p = env.Compile(c.expr);
    EXPECT_EQ(p.has_value(), c.ok) << c.expr.substr(0, 60);
    if (!c.ok && !p) {
      EXPECT_NE(p.error().Message().find("too"), std::string::npos) << p.error().Message().substr(0, 200);
    }
  }
}

TEST(LimitsTest, RunawayEvaluationsStopWithAnError) {
  Env env;
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + std::to_string(i);
  hundred += "]";
  std::string cube = hundred + ".map(i, " + hundred + ".map(j, " + hundred + ".map(k, 1)))";
  std::string growth = "'aaaa'";
  for (int i = 0; i < 13; ++i) growth += ".replace('a', 'aaaa')";
  std::string square = hundred + ".map(i, " + hundred + ".map(j, i * j)).size()";
  struct Case {
    std::string expr;
    const char* want;  // error text, or empty for success
  };
  MapActivation act;
  for (const auto& c : std::vector<Case>{{cube, "macro iterations"},
                                         {growth, "string longer than"},
                                         {square, ""}}) {
    auto p = env.Compile(c.expr);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto v = p->Eval(act);
    if (*c.want == '\0') {
      EXPECT_TRUE(v.has_value()) << v.error().Message();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_NE(v.error().Message().find(c.want), std::string::npos) << v.error().Message();
    }
  }
}

TEST(ConcurrencyTest, OneProgramManyThreads) {
  Env env;
  ASSERT_TRUE(env.AddVariable("object", Type::Dyn()).has_value());
  auto p = env.Compile(
      "object.items.filter(i, i % 3 == 0).map(i, string(i)).join(',').size() > 0 && "
      "object.name.matches('^pod-[0-9]+$') && 'x'.charAt(0) == 'x' && "
      // The first reads of a zone load it from the system's tzdata while other threads read too.
      "timestamp('2024-07-01T12:00:00Z').getHours('Europe/Paris') == 14");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  constexpr int kThreads = 4;
  std::vector<boost::json::value> docs;
  for (int t = 0; t < kThreads; ++t) {
    boost::json::array items;
    for (int i = 0; i < 30; ++i) items.push_back(i + t);
    docs.push_back(boost::json::object{{"name", "pod-" + std::to_string(t)}, {"items", items}});
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      MapActivation act;
      act.Set("object", testing::JsonAccess::Of(docs[static_cast<std::size_t>(t)]));
      for (int i = 0; i < 300; ++i) {
        auto v = p->Eval(act);
        if (!v || v->kind() != ValueKind::kBool || !v->BoolValue()) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace torvane::cel
