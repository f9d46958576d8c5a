#include "lib/k8s/object.h"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;

ObjectPtr MustParse(std::string_view json, const Transform* t = nullptr) {
  auto obj = Object::Parse(json, t);
  EXPECT_TRUE(obj.has_value()) << (obj ? "" : obj.error().Message());
  return obj ? *obj : nullptr;
}

// Compact JSON as Go's encoder writes it comes back byte for byte, from text and from boost::json.
TEST(ObjectTest, RoundTripsCompactJson) {
  const std::vector<std::string> cases = {
      R"({})",
      R"([])",
      R"({"a":{},"b":[],"c":[{}],"d":[[]]})",
      R"({"n":[0,-1,1.50,1e3,1E+21,-0.0,123456789012345678901234567890,9223372036854775807,18446744073709551615]})",
      R"({"s":["","a","abcdefg","abcdefgh","café – ✓ 𝄞","\u003cb\u003e \u0026 \u2028\u2029","q\"\\\n\r\t\u0001"]})",
      R"({"b":[true,false,null]})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-5d8f7c9b6-x2x4z","namespace":"shop","labels":{"app.kubernetes.io/name":"web","pod-template-hash":"5d8f7c9b6"}},"spec":{"containers":[{"name":"app","image":"registry.example.com/shop/web:1.2.3","resources":{"requests":{"cpu":"100m","memory":"128Mi"}}}]},"status":{"phase":"Running","containerStatuses":[{"name":"app","ready":true,"restartCount":3}]}})",
      R"({"dup":1,"dup":2})",
      R"("just a string")",
      R"(42)",
      R"(null)",
      R"({"dup-long-key-that-is-not-short":"x","dup-long-key-that-is-not-short":"y"})",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    ObjectPtr obj = MustParse(json);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->ToJson(), json);
    auto again = Object::FromValue(obj->ToValue());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    // Through boost::json numbers lose their text form; everything else survives.
    if (json.find("\"n\"") == std::string::npos && json.find("dup") == std::string::npos) {
      EXPECT_EQ((*again)->ToJson(), json);
    }
  }
}

TEST(ObjectTest, ParsesWhitespaceAndEscapesIntoCanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" { \"a\" : [ 1 , 2 ] , \"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {R"({"s":"\u00e9\/<>&"})", R"({"s":"é/\u003c\u003e\u0026"})"},
      {R"({"s":"\b\f"})", R"({"s":"\u0008\u000c"})"},
      {R"({"s":"caf\u00e9 \ud834\udd1e"})", R"({"s":"café 𝄞"})"},
      {"[1.0 , -2e-3\n]", "[1.0,-2e-3]"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    ObjectPtr obj = MustParse(in);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->ToJson(), want);
  }
}

TEST(ObjectTest, CursorsReadTypedValues) {
  ObjectPtr obj = MustParse(
      R"({"metadata":{"name":"web","labels":{"app":"web","tier":"front"}},)"
      R"("spec":{"replicas":3,"ratio":0.25,"big":1e3,"huge":99999999999999999999,)"
      R"("paused":false,"none":null,"containers":[{"name":"a"},{"name":"b"},{"name":"c"}]}})");
  ASSERT_NE(obj, nullptr);
  Value root = obj->Root();
  EXPECT_EQ(root["metadata"]["name"].String(), "web");
  EXPECT_EQ(root[keys::metadata][keys::name].String(), "web");
  EXPECT_EQ(root["metadata"]["missing"]["deeper"].String("fallback"), "fallback");
  EXPECT_TRUE(root["metadata"]["missing"].IsMissing());
  EXPECT_FALSE(root["metadata"]["missing"]);
  EXPECT_EQ(root["spec"]["replicas"].Int(), 3);
  EXPECT_EQ(root["spec"]["replicas"].NumberText(), "3");
  EXPECT_EQ(root["spec"]["ratio"].GetInt(), std::nullopt);
  EXPECT_DOUBLE_EQ(*root["spec"]["ratio"].GetDouble(), 0.25);
  EXPECT_EQ(root["spec"]["big"].GetInt(), std::nullopt);
  EXPECT_DOUBLE_EQ(*root["spec"]["big"].GetDouble(), 1000);
  EXPECT_EQ(root["spec"]["huge"].GetInt(), std::nullopt);
  EXPECT_EQ(root["spec"]["huge"].NumberText(), "99999999999999999999");
  EXPECT_EQ(root["spec"]["paused"].GetBool(), false);
  EXPECT_TRUE(root["spec"]["paused"].IsBool());
  EXPECT_TRUE(root["spec"]["none"].IsNull());
  EXPECT_TRUE(static_cast<bool>(root["spec"]["none"]));
  // Wrong types read as the fallback.
  EXPECT_EQ(root["spec"]["replicas"].String("x"), "x");
  EXPECT_EQ(root["metadata"]["name"].GetInt(), std::nullopt);
  EXPECT_EQ(root["metadata"]["name"]["sub"].type(), Type::kMissing);

  Value containers = root["spec"]["containers"];
  EXPECT_EQ(containers.size(), 3u);
  EXPECT_EQ(containers[1]["name"].String(), "b");
  EXPECT_TRUE(containers[3].IsMissing());
  EXPECT_TRUE(containers[-1].IsMissing());
  std::vector<std::string> names;
  for (Value c : containers.Items()) names.emplace_back(c["name"].String());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> labels;
  for (auto [k, v] : root["metadata"]["labels"].Members()) {
    labels.push_back(std::string(k) + "=" + std::string(v.String()));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"app=web", "tier=front"}));
  // Ranges of non-containers are empty.
  EXPECT_EQ(root["metadata"]["name"].Items().begin(), root["metadata"]["name"].Items().end());
  EXPECT_EQ(root["nope"].Members().begin(), root["nope"].Members().end());
  EXPECT_EQ(root["spec"]["containers"][0].ToJson(), R"({"name":"a"})");
}

TEST(ObjectTest, MalformedJsonErrorsQuoteTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":1,)", ""},
      {R"({"a":tru})", "tru"},
      {R"({"a":01})", "01"},
      {R"({"a":1.})", "1."},
      {R"({"a":-})", "-"},
      {R"({"a":"x"} trailing)", "trailing"},
      {R"({"a" 1})", ""},
      {"", ""},
      {R"(["unterminated)", ""},
      {"{\"a\":\"\xff\"}", ""},
      {R"({"a":nul})", "nul"},
      {"42 43", "43"},
      {"truex", "truex"},
      // A split member is typed by its first byte; its text must still be checked.
      {R"({"items":nope,"kind":"List"})", "nope"},
      {R"({"object":nul})", "nul"},
  };
  for (const auto& [json, quoted] : cases) {
    SCOPED_TRACE(json);
    auto obj = Object::Parse(json);
    ASSERT_FALSE(obj.has_value());
    EXPECT_THAT(obj.error().Message(), HasSubstr("k8s: malformed JSON near \""));
    if (!quoted.empty()) {
      EXPECT_THAT(obj.error().Message(), HasSubstr(quoted));
    }
    for (std::string_view member : {"items", "object"}) {
      auto split = ParseSplit(json, member);
      ASSERT_FALSE(split.has_value()) << member;
      EXPECT_THAT(split.error().Message(), HasSubstr("k8s: malformed JSON near \""));
      if (!quoted.empty()) {
        EXPECT_THAT(split.error().Message(), HasSubstr(quoted));
      }
    }
  }
}

TEST(ObjectTest, RefusesNestingDeeperThanTheLimit) {
  const std::vector<std::pair<int, bool>> cases = {
      {kMaxDepth, true}, {kMaxDepth + 1, false}, {100000, false}};
  for (const auto& [depth, ok] : cases) {
    SCOPED_TRACE(depth);
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    auto a = Object::Parse(arrays);
    EXPECT_EQ(a.has_value(), ok);
    if (!ok) {
      EXPECT_THAT(a.error().Message(), HasSubstr("nested deeper than 256 levels"));
    } else {
      EXPECT_EQ((*a)->ToJson(), arrays);
    }
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(depth, '}');
    auto o = Object::Parse(objects);
    EXPECT_EQ(o.has_value(), ok);
  }
  // The same limit holds for boost::json input.
  boost::json::value deep = boost::json::array();
  for (int i = 0; i < kMaxDepth + 5; ++i) deep = boost::json::array{deep};
  auto b = Object::FromValue(deep);
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().Message(), HasSubstr("nested deeper"));
}

// The cache transform: drop managed fields and the last-applied annotation, redact Secret values
// unless the Secret is a TLS secret's certificate.
class CacheLikeTransform : public Transform {
 public:
  std::span<const std::string_view> RootFields() const override { return fields_; }
  TransformDecision OnMember(std::span<const PathStep> path, std::string_view key,
                             std::span<const std::string_view> root) const override {
    if (path.size() == 1 && path[0].key == "metadata" && key == "managedFields") {
      return TransformDecision::Drop();
    }
    if (path.size() == 2 && path[1].key == "annotations" &&
        key == "kubectl.kubernetes.io/last-applied-configuration") {
      return TransformDecision::Drop();
    }
    if (path.size() == 1 && path[0].key == "data") {
      if (root[0] == "kubernetes.io/tls" && key == "tls.crt") return {};
      return TransformDecision::ReplaceWithString("torvane:redacted");
    }
    if (path.empty() && key == "replaceMe") {
      return TransformDecision::ReplaceWithJson(R"({"x":[1,2]})");
    }
    return {};
  }

 private:
  std::array<std::string_view, 1> fields_{"type"};
};

TEST(ObjectTest, TransformDropsAndReplacesWhileBuilding) {
  CacheLikeTransform t;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"metadata":{"name":"a","managedFields":[{"manager":"kubectl"}],"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}","keep":"me"}}})",
       R"({"metadata":{"name":"a","annotations":{"keep":"me"}}})"},
      {R"({"kind":"Secret","data":{"password":"aHVudGVyMg==","tls.crt":"Y2VydA=="},"type":"Opaque"})",
       R"({"kind":"Secret","data":{"password":"torvane:redacted","tls.crt":"torvane:redacted"},"type":"Opaque"})"},
      // "type" comes after "data", yet decides what is kept.
      {R"({"kind":"Secret","data":{"tls.key":"a2V5","tls.crt":"Y2VydA=="},"type":"kubernetes.io/tls"})",
       R"({"kind":"Secret","data":{"tls.key":"torvane:redacted","tls.crt":"Y2VydA=="},"type":"kubernetes.io/tls"})"},
      // Only the member at the matching path is touched.
      {R"({"spec":{"metadata":{"managedFields":1}},"items":[{"data":{"k":"v"}}]})",
       R"({"spec":{"metadata":{"managedFields":1}},"items":[{"data":{"k":"v"}}]})"},
      {R"({"replaceMe":"old","z":1})", R"({"replaceMe":{"x":[1,2]},"z":1})"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    ObjectPtr obj = MustParse(in, &t);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->ToJson(), want);
    auto from_boost = Object::FromValue(boost::json::parse(in), &t);
    ASSERT_TRUE(from_boost.has_value());
    EXPECT_EQ((*from_boost)->ToJson(), want);
  }
}

TEST(ObjectTest, SplitsListPagesAndWatchEvents) {
  CacheLikeTransform t;
  auto list = ParseSplit(
      R"({"kind":"SecretList","metadata":{"resourceVersion":"42","continue":"c1"},"items":[)"
      R"({"metadata":{"name":"a","managedFields":[]},"data":{"k":"djE="},"type":"Opaque"},)"
      R"({"metadata":{"name":"b"},"data":{"tls.crt":"Y2VydA=="},"type":"kubernetes.io/tls"}]})",
      "items", &t);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->outer->ToJson(),
            R"({"kind":"SecretList","metadata":{"resourceVersion":"42","continue":"c1"}})");
  ASSERT_EQ(list->parts.size(), 2u);
  EXPECT_EQ(list->parts[0]->ToJson(),
            R"({"metadata":{"name":"a"},"data":{"k":"torvane:redacted"},"type":"Opaque"})");
  EXPECT_EQ(list->parts[1]->ToJson(),
            R"({"metadata":{"name":"b"},"data":{"tls.crt":"Y2VydA=="},"type":"kubernetes.io/tls"})");

  auto event = ParseSplit(R"({"type":"MODIFIED","object":{"metadata":{"name":"x"}}})", "object");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->outer->Root()["type"].String(), "MODIFIED");
  ASSERT_EQ(event->parts.size(), 1u);
  EXPECT_EQ(event->parts[0]->Root()["metadata"]["name"].String(), "x");

  auto empty = ParseSplit(R"({"items":null,"metadata":{}})", "items");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->parts.empty());

  auto bad = ParseSplit(R"({"items":[{"a":1},{"a":tru}]})", "items");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("tru"));
}

TEST(ObjectTest, ConvertsToBoostJsonWithTypedNumbers) {
  ObjectPtr obj = MustParse(R"({"i":-5,"u":18446744073709551615,"d":2.5,"e":1e3,"s":"x"})");
  ASSERT_NE(obj, nullptr);
  boost::json::value v = obj->ToValue();
  EXPECT_EQ(v.at("i").as_int64(), -5);
  EXPECT_EQ(v.at("u").as_uint64(), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(v.at("d").as_double(), 2.5);
  EXPECT_DOUBLE_EQ(v.at("e").as_double(), 1000);
  EXPECT_EQ(v.at("s").as_string(), "x");
  // Doubles coming from boost::json are written the way Go writes float64 values.
  auto from = Object::FromValue(boost::json::parse(R"([2.5,1e21,1e-7,0.000001,100.0])"));
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ((*from)->ToJson(), "[2.5,1e+21,1e-7,0.000001,100]");
}

TEST(ObjectTest, KeysComparedByIdAndByText) {
  const std::string long_key(200, 'k');  // longer than the interner takes
  const std::string json = R"({"short":1,"interned.example.com/key":2,")" + long_key + R"(":3})";
  ObjectPtr obj = MustParse(json);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ((*obj)[Key("short")].Int(), 1);
  EXPECT_EQ((*obj)[Key("interned.example.com/key")].Int(), 2);
  EXPECT_EQ((*obj)[Key(long_key)].Int(), 3);
  EXPECT_EQ((*obj)["interned.example.com/key"].Int(), 2);
  EXPECT_EQ((*obj)[long_key].Int(), 3);
  EXPECT_TRUE((*obj)[Key("interned.example.com/other")].IsMissing());
  EXPECT_EQ(Key(long_key).text(), long_key);
  EXPECT_TRUE((*obj)[std::string_view()].IsMissing());
  EXPECT_EQ(MustParse(R"({"":1})")->Root()[Key(std::string_view())].Int(), 1);
  EXPECT_EQ(Key("short").text(), "short");
  EXPECT_EQ(obj->ToJson(), json);
}

// Values seen in several objects move to the shared value interner; reads and writes must not tell.
TEST(ObjectTest, RecurringValuesReadBackAfterInterning) {
  const std::string json =
      R"({"image":"registry.example.com/shop/web:1.2.3","same":["IfNotPresent","IfNotPresent"]})";
  std::vector<ObjectPtr> objs;
  for (int i = 0; i < 4; ++i) objs.push_back(MustParse(json));
  for (const ObjectPtr& obj : objs) {
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->ToJson(), json);
    EXPECT_EQ((*obj)["image"].String(), "registry.example.com/shop/web:1.2.3");
    EXPECT_TRUE((*obj)["same"][1].IsString());
    EXPECT_EQ((*obj)["same"][1].ToValue().as_string(), "IfNotPresent");
  }
  EXPECT_LT(objs[3]->ByteSize(), objs[0]->ByteSize());
}

// The value interner keeps what it takes for the life of the process, so it must take only values
// that recur across objects: the versions of one object (same uid) that a watch delivers one after
// the other count as one object, or every pod created and deleted would leave its name, uid and
// timestamps behind.
TEST(ObjectTest, OnlyValuesOfDifferentObjectsAreInterned) {
  struct Case {
    const char* name;
    std::vector<const char*> uids;  // one object version per entry, all carrying the same values
    bool boost_json;                // built from boost::json instead of text
    std::size_t interned;           // values the interner gained
  };
  const std::vector<Case> cases = {
      {"one pod added, modified and deleted", {"uid-a", "uid-a", "uid-a"}, false, 0},
      {"one pod from boost::json, twice", {"uid-b", "uid-b"}, true, 0},
      // Name, label value and IP; not the creation time, as times recur only among objects touched
      // in the same second: the interner would keep every busy second of the process's life.
      {"two pods sharing their values", {"uid-c", "uid-d"}, false, 3},
  };
  static int round = 0;  // the interner lives as long as the process: fresh values on every run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = round++;
    const std::string tag = std::to_string(n);
    const std::string time = fmt::format("2031-05-01T10:{:02}:{:02}Z", n / 60 % 60, n % 60);
    std::size_t before = InternedValueCount();
    for (const char* uid : c.uids) {
      // Five values longer than the inline limit: the uid, a name, a creation time, a label value
      // and an IP; only the uid differs between the objects of a case.
      const std::string pod = R"({"kind":"Pod","metadata":{"name":"churned-pod-)" + tag +
                              R"(","namespace":"ns","uid":")" + uid + "-" + tag +
                              R"(","creationTimestamp":")" + time +
                              R"(","labels":{"run":"churned-run-)" + tag + R"("}},"status":{"podIP":"10.9.)" + tag +
                              R"(.77"}})";
      if (c.boost_json) {
        auto obj = Object::FromValue(boost::json::parse(pod));
        ASSERT_TRUE(obj.has_value());
        EXPECT_EQ((*obj)->ToJson(), pod);
      } else {
        auto event = ParseSplit(R"({"type":"ADDED","object":)" + pod + "}", "object");
        ASSERT_TRUE(event.has_value()) << event.error().Message();
        ASSERT_EQ(event->parts.size(), 1u);
        EXPECT_EQ(event->parts[0]->ToJson(), pod);
      }
    }
    EXPECT_EQ(InternedValueCount() - before, c.interned);
  }
}

// Every truncation and many single-byte corruptions of a real-looking object either parse or fail
// with an error; none crashes or reads out of bounds (the sanitizer builds check the latter).
TEST(ObjectTest, DamagedInputFailsCleanly) {
  const std::string pod =
      R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"web-1","namespace":"shop",)"
      R"("labels":{"app":"web"},"ownerReferences":[{"kind":"ReplicaSet","name":"web","controller":true}]},)"
      R"("spec":{"containers":[{"name":"app","image":"nginx:1.25","ports":[{"containerPort":80}],)"
      R"("resources":{"limits":{"cpu":"1","memory":"1.5Gi"}}}]},"status":{"phase":"Running",)"
      R"("containerStatuses":[{"name":"app","ready":true,"restartCount":0,"state":{"running":{}}}],)"
      R"("podIP":"10.0.0.1","ratio":-1.5e-3,"note":"caf\u00e9 \"q\""}})";
  ASSERT_NE(MustParse(pod), nullptr);
  int failures = 0;
  for (std::size_t n = 0; n < pod.size(); ++n) {
    auto obj = Object::Parse(std::string_view(pod).substr(0, n));
    if (!obj) ++failures;
  }
  EXPECT_EQ(failures, static_cast<int>(pod.size()));  // no proper prefix is a whole document
  const std::string noise = "\"{}[]:,0-eE.\\ tfn\x01\xff";
  for (std::size_t i = 0; i < pod.size(); ++i) {
    std::string damaged = pod;
    damaged[i] = noise[i % noise.size()];
    auto obj = Object::Parse(damaged);
    if (obj) {
      EXPECT_FALSE((*obj)->ToJson().empty());
    }
  }
}

// A document larger than the per-thread buffers keep builds correctly, and so do the ones after it.
TEST(ObjectTest, BuildsHugeDocumentsThenSmallOnes) {
  const std::string big(6 << 20, 'x');
  const std::string json = R"({"data":{"blob":")" + big + R"("},"items":[1,2,3]})";
  ObjectPtr obj = MustParse(json);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ((*obj)["data"]["blob"].String().size(), big.size());
  auto split = ParseSplit(json, "items");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->parts.size(), 3u);
  ObjectPtr small = MustParse(R"({"a":"small"})");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->ToJson(), R"({"a":"small"})");
  EXPECT_EQ(obj->ToJson(), json);
}

TEST(ObjectTest, DeepEqualComparesJsonMeaning) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {R"({"a":1,"b":[1,"x",null,true]})", R"({"b":[1,"x",null,true],"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":"1"})", R"({"a":1})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":{}})", R"({"a":{},"b":null})", false},
      {R"({"long-key-name":"registry.example.com/x:1"})", R"({"long-key-name":"registry.example.com/x:1"})", true},
      {R"({"a":{"b":{"c":false}}})", R"({"a":{"b":{"c":true}}})", false},
  };
  for (const auto& [x, y, want] : cases) {
    SCOPED_TRACE(x + " vs " + y);
    ObjectPtr a = MustParse(x), b = MustParse(y);
    EXPECT_EQ(DeepEqual(a->Root(), b->Root()), want);
    EXPECT_EQ(DeepEqual(b->Root(), a->Root()), want);
  }
  EXPECT_TRUE(DeepEqual(Value(), Value()));
}

TEST(ObjectTest, ConcurrentBuildersAndReadersAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &results] {
      std::string last;
      for (int i = 0; i < 200; ++i) {
        std::string json = R"({"metadata":{"key-number-)" + std::to_string(i % 50) +
                           R"(-of-thread":")" + std::to_string(t) + R"("}})";
        auto obj = Object::Parse(json);
        if (!obj || (*obj)->ToJson() != json) return;
        last = json;
      }
      results[t] = last;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_FALSE(results[t].empty());
}

}  // namespace
}  // namespace torvane::k8s
