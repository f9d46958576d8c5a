#include "lib/yaml/yaml.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/decode.h"

namespace torvane::yaml {
namespace {
namespace json = boost::json;

std::string Compact(std::string_view yaml_text, Keys keys = Keys::kLastWins) {
  auto v = ToJSON(yaml_text, keys);
  if (!v) return "ERR " + v.error().Message();
  return json::serialize(*v);
}

TEST(ToJSON, ResolvesScalarsAsTheKubernetesToolingDoes) {
  struct Case {
    std::string yaml;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"a: yes", R"({"a":true})"},
      {"a: On", R"({"a":true})"},
      {"a: n", R"({"a":false})"},
      {"a: OFF", R"({"a":false})"},
      {"a: tRUE", R"({"a":"tRUE"})"},
      {"a: 'yes'", R"({"a":"yes"})"},
      {"a: !!str yes", R"({"a":"yes"})"},
      {"a: ~", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: Null", R"({"a":null})"},
      {"a: 0777", R"({"a":511})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 0b101", R"({"a":5})"},
      {"a: 1_000", R"({"a":1000})"},
      {"a: -12", R"({"a":-12})"},
      {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
      {"a: 09", R"({"a":9E0})"},
      {"a: 1.5", R"({"a":1.5E0})"},
      {"a: .5", R"({"a":5E-1})"},
      {"a: 1e3", R"({"a":1E3})"},
      {"a: 1.2.3", R"({"a":"1.2.3"})"},
      {"a: 2024-01-02T03:04:05Z", R"({"a":"2024-01-02T03:04:05Z"})"},
      {"a: \"123\"", R"({"a":"123"})"},
      {"a: |\n  x\n  y\n", R"({"a":"x\ny\n"})"},
      {"a: !custom 12", R"({"a":"12"})"},
      {"yes: 1\n2: b\n1.5: c", R"({"true":1,"2":"b","1.5":"c"})"},
      {"", "null"},
      {"# only a comment\n", "null"},
      {"[1, two]", R"([1,"two"])"},
      {"a: 1\n---\nb: 2\n", R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.yaml), c.json) << c.yaml;
}

TEST(ToJSON, Errors) {
  struct Case {
    std::string yaml;
    Keys keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a: 1\nb: 2\na: 3\n", Keys::kRefuseRepeat, R"(ERR yaml: line 3: key "a" already set in map)"},
      {"x:\n  yes: 1\n  true: 2\n", Keys::kRefuseRepeat,
       R"(ERR yaml: line 3: key "true" already set in map)"},
      {"a: .inf", Keys::kLastWins, "ERR yaml: line 1: json: unsupported value: +Inf"},
      {"~: 1", Keys::kLastWins, "ERR yaml: line 1: unsupported map key of type null"},
      {"[a]: 1", Keys::kLastWins, "ERR yaml: line 1: unsupported map key of type sequence"},
      {"a: !!int abc", Keys::kLastWins, "ERR yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"a: [1, 2", Keys::kLastWins, "ERR yaml: line 1: end of sequence flow not found"},
      {"a: *nope", Keys::kLastWins, "ERR yaml: line 1: the referenced anchor is not defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.yaml, c.keys), c.want) << c.yaml;
  // Lenient decoding keeps the last value.
  EXPECT_EQ(Compact("a: 1\na: 3\n"), R"({"a":3})");
}

TEST(ToJSON, MergeKeysAndAliases) {
  EXPECT_EQ(Compact("base: &b {x: 1, z: 2}\nobj:\n  <<: *b\n  z: 3\n", Keys::kRefuseRepeat),
            R"({"base":{"x":1,"z":2},"obj":{"z":3,"x":1}})");
  EXPECT_EQ(Compact("a: &a [1, 2]\nb: *a\n"), R"({"a":[1,2],"b":[1,2]})");
  EXPECT_EQ(Compact("k: &k name\n*k : 1\n"), R"({"k":"name","name":1})");
  EXPECT_EQ(Compact("a: 1\nb:\n  <<: 5\n"),
            "ERR yaml: line 3: map merge requires map or sequence of maps as the value");
}

TEST(ToJSON, RefusesAliasBombsAndSurvivesDeepNesting) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  auto v = ToJSON(bomb);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("excessive aliasing"), std::string::npos);

  std::string deep(100000, '[');
  auto d = ToJSON(deep);
  EXPECT_FALSE(d);  // refused, not a crash
}

std::vector<std::string> Stream(const std::string& input) {
  std::istringstream in(input);
  StreamDecoder dec(in);
  std::vector<std::string> out;
  for (;;) {
    auto r = dec.Next();
    if (!r) {
      out.push_back("ERR " + r.error().Message());
      break;
    }
    if (!r->has_value()) break;
    out.push_back(json::serialize(**r));
  }
  return out;
}

TEST(StreamDecoder, SplitsYAMLDocumentsAndJSONValues) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a: 1\n---\nb: 2\n", {R"({"a":1})", R"({"b":2})"}},
      {"---\na: 1\n--- # next\n---\n\n---\nb: 2", {R"({"a":1})", "null", R"({"b":2})"}},
      {"a: 1\n---\n# nothing\n---\nb: 2\n", {R"({"a":1})", "null", R"({"b":2})"}},
      {"a: 1\n--- x\n", {"ERR invalid Yaml document separator: x"}},
      {"  {\"a\": 1} {\"b\": [2]}\n{\"c\": 3}", {R"({"a":1})", R"({"b":[2]})", R"({"c":3})"}},
      {"{\"a\": 1} [1]", {R"({"a":1})", "[1]"}},
      {"{\"a\": ", {"ERR json: incomplete JSON at offset 6"}},
      {"", {}},
      {"a: [\n", {"ERR yaml: line 2: end of sequence flow not found"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Stream(c.input), c.want) << c.input;
}

TEST(StreamDecoder, ReadsLongInputsPastThePeekWindow) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "---\nname: item" + std::to_string(i) + "\n";
  auto docs = Stream(input);
  ASSERT_EQ(docs.size(), 2000u);
  EXPECT_EQ(docs.back(), R"({"name":"item1999"})");
}

TEST(FromJSON, WritesSortedBlockYAMLThatReadsBack) {
  auto v = json::parse(R"({"spec":{"replicas":3,"ports":[{"port":80,"name":"http"}],
    "empty":{},"none":[]},"apiVersion":"v1","data":{"flag":"true","num":"8080","text":"a: b",
    "multi":"line1\nline2\n","blank":"","quote":"it's"},"ratio":1.5,"on":null})");
  std::string want = R"(apiVersion: v1
data:
  blank: ""
  flag: "true"
  multi: |
    line1
    line2
  num: "8080"
  quote: it's
  text: 'a: b'
"on": null
ratio: 1.5
spec:
  empty: {}
  none: []
  ports:
  - name: http
    port: 80
  replicas: 3
)";
  EXPECT_EQ(FromJSON(v), want);
  auto back = ToJSON(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(FromJSON, KeysNeverUseBlockScalars) {
  auto v = json::parse(R"({"two\nlines":"x","":1,"123":true})");
  std::string y = FromJSON(v);
  EXPECT_EQ(y, "\"\": 1\n\"123\": true\n\"two\\nlines\": x\n");
  auto back = ToJSON(y);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(FromJSON, MultiLineStringsReadBack) {
  for (const char* text : {" lead\nx", "\n lead\nx", "a\n b\n", "a\n\n\n", "\n\nz", "x\ny  \n", "\n", "\n\n"}) {
    json::value v = {{"k", text}, {"list", json::array{text, json::object{{"in", text}}}}};
    std::string y = FromJSON(v);
    auto back = ToJSON(y);
    ASSERT_TRUE(back) << y;
    EXPECT_EQ(*back, v) << y;
  }
}

TEST(FormatFloat32G, MatchesGo) {
  EXPECT_EQ(FormatFloat32G(1.5), "1.5");
  EXPECT_EQ(FormatFloat32G(3.14159265358979), "3.1415927");
  EXPECT_EQ(FormatFloat32G(1e6), "1e+06");
  EXPECT_EQ(FormatFloat32G(123456), "123456");
  EXPECT_EQ(FormatFloat32G(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat32G(0.00001), "1e-05");
  EXPECT_EQ(FormatFloat32G(-2), "-2");
}

struct Rec {
  std::string name;
  bool enabled = false;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
};

base::Status DecodeRec(const json::value& v, const std::string& path, Rec& r) {
  return DecodeObject(v, path, "Rec",
                      {{"name", Str(r.name)},
                       {"enabled", Bool(r.enabled)},
                       {"count", Int(r.count)},
                       {"tags", StrList(r.tags)},
                       {"labels", Map<std::string>(r.labels,
                                                   [](const json::value& x, const std::string& p,
                                                      std::string& s) -> base::Status {
                                                     auto t = AsText(x, p);
                                                     if (!t) return base::Fail(t.error());
                                                     s = *t;
                                                     return base::Ok();
                                                   })}});
}

TEST(DecodeObject, StrictRecords) {
  struct Case {
    std::string yaml;
    std::string want;  // "ok" or the error
  };
  const std::vector<Case> cases = {
      {"name: 8080\nenabled: true\ncount: 3.0\ntags: [a, yes]\nlabels: {x: 1}", "ok"},
      {"name: a\nnmae: b", R"(json: unknown field "nmae")"},
      {"items: [{name: a, bad: 1}]", R"(json: unknown field "bad" in items[0])"},
      {"name: [a]", "json: cannot unmarshal array into name of type string"},
      {"enabled: \"true\"", "json: cannot unmarshal string into enabled of type bool"},
      {"count: 1.5", "json: cannot unmarshal number 1.5 into count of type int"},
      {"tags: a", "json: cannot unmarshal string into tags of type list"},
      {"- a", "json: cannot unmarshal array into a value of type Rec"},
      {"name: ~\ntags:", "ok"},
  };
  for (const auto& c : cases) {
    auto v = ToJSON(c.yaml, Keys::kRefuseRepeat);
    ASSERT_TRUE(v) << c.yaml;
    Rec r;
    std::vector<Rec> items;
    base::Status st;
    if (v->is_object() && v->get_object().contains("items")) {
      st = DecodeObject(*v, "", "Top",
                        {{"items", List<Rec>(items, [](const json::value& x, const std::string& p,
                                                         Rec& rec) { return DecodeRec(x, p, rec); })}});
    } else {
      st = DecodeRec(*v, "", r);
    }
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.want) << c.yaml;
    if (c.want == "ok" && c.yaml.starts_with("name: 8080")) {
      EXPECT_EQ(r.name, "8080");
      EXPECT_TRUE(r.enabled);
      EXPECT_EQ(r.count, 3);
      EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "true"}));
      EXPECT_EQ(r.labels["x"], "1");
    }
  }
}

}  // namespace
}  // namespace torvane::yaml
