#include "lib/k8s/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;

TEST(LabelSelectorTest, ParsesTheStringSyntax) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"app=web", "app=web"},
      {"app = web , tier in ( b , a ) , !canary , release",
       "app=web,!canary,release,tier in (a,b)"},
      {"x==y", "x==y"},
      {"x!=y", "x!=y"},
      {"x notin (a,a)", "x notin (a)"},
      {"x>5", "x>5"},
      {"x<-3", "x<-3"},
      {"a=", "a="},
      {"a in ()", "a in ()"},
      {"a in (,b)", "a in (,b)"},
      {"example.com/role=db", "example.com/role=db"},
      {"in=notin", "in=notin"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto s = LabelSelector::Parse(in);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->String(), want);
    EXPECT_EQ(s->Empty(), want.empty());
  }
}

TEST(LabelSelectorTest, BadSyntaxFailsQuotingTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=b=c", "found '=', expected: ',' or 'end of string'"},
      {"x in a", "found 'a' expected: '('"},
      {"(x", "found '(', expected: !, identifier, or 'end of string'"},
      {"x>a", "the value must be an integer"},
      {"a b", "found 'b', expected: in, notin, =, ==, !=, gt, lt"},
      {"a=b,", "found '', expected: identifier after ','"},
      {"-bad=1", "invalid label key \"-bad\""},
      {"a=-bad-", "invalid label value \"-bad-\""},
      {"x in (a b)", "found 'b', expected: ',' or ')'"},
      {"a=(b)", "found '(', expected: identifier"},
  };
  for (const auto& [in, why] : cases) {
    SCOPED_TRACE(in);
    auto s = LabelSelector::Parse(in);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), HasSubstr("invalid label selector \"" + in + "\""));
    EXPECT_THAT(s.error().Message(), HasSubstr(why));
  }
}

TEST(LabelSelectorTest, MatchesLabels) {
  const std::map<std::string, std::string> labels = {{"app", "web"}, {"tier", "front"}, {"n", "7"}};
  auto obj = Object::Parse(R"({"labels":{"app":"web","tier":"front","n":"7"}})");
  ASSERT_TRUE(obj.has_value());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"app=web", true},
      {"app==web,tier=front", true},
      {"app!=web", false},
      {"missing!=x", true},
      {"missing=", false},
      {"tier in (front,back)", true},
      {"tier notin (front)", false},
      {"missing notin (a)", true},
      {"app", true},
      {"!app", false},
      {"!missing", true},
      {"n>5", true},
      {"n<5", false},
      {"app>5", false},
      {"missing>5", false},
  };
  for (const auto& [sel, want] : cases) {
    SCOPED_TRACE(sel);
    auto s = LabelSelector::Parse(sel);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Matches(labels), want);
    EXPECT_EQ(s->Matches((**obj)["labels"]), want);
  }
  EXPECT_FALSE(LabelSelector::Nothing().Matches(labels));
  EXPECT_FALSE(LabelSelector::Nothing().Empty());
  EXPECT_TRUE(LabelSelector::Everything().Matches((**obj)["none"]));
}

TEST(LabelSelectorTest, ConvertsStructuredSelectors) {
  struct Case {
    std::string json;
    std::string want;  // String(), or the error text
    bool ok;
    bool nothing = false;
  };
  const std::vector<Case> cases = {
      {R"({"s":{"matchLabels":{"tier":"front","app":"web"},"matchExpressions":[{"key":"env","operator":"NotIn","values":["dev","ci"]},{"key":"gpu","operator":"DoesNotExist"}]}})",
       "app=web,env notin (ci,dev),!gpu,tier=front", true},
      {R"({"s":{}})", "", true},
      {R"({"s":null})", "", true, true},
      {R"({})", "", true, true},
      {R"({"s":{"matchExpressions":[{"key":"a","operator":"Foo"}]}})",
       "\"Foo\" is not a valid label selector operator", false},
      {R"({"s":{"matchExpressions":[{"key":"a","operator":"In","values":[]}]}})",
       "values set can't be empty", false},
      {R"({"s":{"matchExpressions":[{"key":"a","operator":"Exists","values":["x"]}]}})",
       "values set must be empty", false},
      {R"({"s":{"matchLabels":{"a":"not valid"}}})", "invalid label value \"not valid\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto obj = Object::Parse(c.json);
    ASSERT_TRUE(obj.has_value());
    auto s = LabelSelector::FromValue((**obj)["s"]);
    ASSERT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->String(), c.want);
      EXPECT_EQ(s->IsNothing(), c.nothing);
    } else {
      EXPECT_THAT(s.error().Message(), HasSubstr(c.want));
    }
  }
}

TEST(LabelSelectorTest, ExactMatchFromSet) {
  auto s = LabelSelector::FromSet({{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->String(), "a=1,b=2");
  EXPECT_TRUE(s->Matches(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_FALSE(s->Matches(std::map<std::string, std::string>{{"a", "1"}}));
  auto empty = LabelSelector::FromSet({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Empty());
  EXPECT_FALSE(LabelSelector::FromSet({{"bad key", "x"}}).has_value());
}

}  // namespace
}  // namespace torvane::k8s
