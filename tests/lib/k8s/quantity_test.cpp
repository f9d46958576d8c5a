#include "lib/k8s/quantity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;

TEST(QuantityTest, ParsesFormsIntoCanonicalTextAndValues) {
  struct Case {
    std::string in;
    std::string canonical;
    std::int64_t milli;
    std::int64_t value;
  };
  const std::vector<Case> cases = {
      {"100m", "100m", 100, 1},
      {"1Gi", "1Gi", 1073741824000, 1073741824},
      {"1e3", "1e3", 1000000, 1000},
      {"0.5", "500m", 500, 1},
      {"1000", "1k", 1000000, 1000},
      {"1.5Gi", "1536Mi", 1610612736000, 1610612736},
      {"1024Mi", "1Gi", 1073741824000, 1073741824},
      {"8Mi", "8Mi", 8388608000, 8388608},
      {"123Mi", "123Mi", 128974848000, 128974848},
      {"1.5Ki", "1536", 1536000, 1536},
      {"0.5Ki", "512", 512000, 512},
      {"0", "0", 0, 0},
      {"-0", "0", 0, 0},
      {"1500m", "1500m", 1500, 2},
      {"2000m", "2", 2000, 2},
      {"1.0", "1", 1000, 1},
      {"1.5", "1500m", 1500, 2},
      {"1.5k", "1500", 1500000, 1500},
      {"128974848", "128974848", 128974848000, 128974848},
      {"129e6", "129e6", 129000000000, 129000000},
      {"129M", "129M", 129000000000, 129000000},
      {"12E-3", "12E-3", 12, 1},
      {"1200E-5", "12e-3", 12, 1},
      {"-100m", "-100m", -100, -1},
      {"1n", "1n", 1, 1},
      {"0.1n", "1n", 1, 1},
      {"1.1234567891", "1123456790n", 1124, 2},
      {"1E", "1E", 9223372036854775807, 1000000000000000000},
      {"9Ei", "9223372036854775807", 9223372036854775807, 9223372036854775807},
      {"12345678901234567890", "9223372036854775807", 9223372036854775807, 9223372036854775807},
      {"0.000001m", "1n", 1, 1},
      {".5", "500m", 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.has_value()) << q.error().Message();
    EXPECT_EQ(q->String(), c.canonical);
    EXPECT_EQ(q->MilliValue(), c.milli);
    EXPECT_EQ(q->Value(), c.value);
    // The canonical text parses back to an equal quantity with the same text.
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *q);
    EXPECT_EQ(again->String(), c.canonical);
  }
}

TEST(QuantityTest, BadFormsFailQuotingTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "quantities must match the regular expression"},
      {"abc", "quantities must match the regular expression"},
      {"1Q", "quantities must match the regular expression"},
      {"1Gix", "quantities must match the regular expression"},
      {"1.2.3", "quantities must match the regular expression"},
      {"1KiB", "quantities must match the regular expression"},
      {"1e", "unable to parse quantity's suffix"},
      {"1ki", "unable to parse quantity's suffix"},
      {"--1", "unable to parse quantity's suffix"},
  };
  for (const auto& [in, why] : cases) {
    SCOPED_TRACE(in);
    auto q = Quantity::Parse(in);
    ASSERT_FALSE(q.has_value());
    EXPECT_THAT(q.error().Message(), HasSubstr("cannot parse quantity \"" + in + "\": " + why));
  }
}

TEST(QuantityTest, ComparesExactly) {
  struct Case {
    std::string a, b;
    int cmp;
  };
  const std::vector<Case> cases = {
      {"1Gi", "1G", 1},       {"1000m", "1", 0},   {"1e3", "1k", 0},  {"-1", "0", -1},
      {"0.5", "1", -1},       {"1n", "0", 1},      {"-2", "-1", -1},  {"1e100", "9Ei", 1},
      {"-1e100", "-1", -1},   {"1536Mi", "1.5Gi", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto a = Quantity::Parse(c.a);
    auto b = Quantity::Parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Cmp(*b), c.cmp);
    EXPECT_EQ(b->Cmp(*a), -c.cmp);
  }
}

TEST(QuantityTest, ReadsFromObjectFields) {
  auto obj = Object::Parse(R"({"s":"250m","n":2,"e":1.5,"bad":"x","obj":{}})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(Quantity::FromValue((**obj)["s"])->MilliValue(), 250);
  EXPECT_EQ(Quantity::FromValue((**obj)["n"])->MilliValue(), 2000);
  EXPECT_EQ(Quantity::FromValue((**obj)["e"])->String(), "1500m");
  EXPECT_FALSE(Quantity::FromValue((**obj)["bad"]).has_value());
  EXPECT_FALSE(Quantity::FromValue((**obj)["obj"]).has_value());
  EXPECT_FALSE(Quantity::FromValue((**obj)["missing"]).has_value());
}

}  // namespace
}  // namespace torvane::k8s
