#include "src/ai/text.h"

#include <gtest/gtest.h>

#include "src/ai/json.h"
#include "src/ai/runner.h"

namespace torvane::ai {
namespace {

TEST(TextTest, TruncateCutsAtCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"short text unchanged", "abc", 3, "abc"},
      {"ascii cut", "abcdef", 4, "abcd\n…(truncated)"},
      {"cut inside a character moves back", "ab" + euro + "cd", 3, "ab\n…(truncated)"},
      {"cut after a whole character", "ab" + euro + "cd", 5, "ab" + euro + "\n…(truncated)"},
      {"cut at zero", "xyz", 0, "\n…(truncated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.limit), c.want) << c.name;
}

TEST(TextTest, RedactsSecretsLongerThanThreeBytes) {
  EXPECT_EQ(redactSecrets("token=abcd1234 and abcd1234 again", {"abcd1234"}),
            "token=[redacted] and [redacted] again");
  EXPECT_EQ(redactSecrets("key abc stays", {"abc"}), "key abc stays");
  EXPECT_EQ(redactSecrets("two secrets s3cret and t0ken", {"s3cret", "t0ken", ""}), "two secrets [redacted] and [redacted]");
  EXPECT_EQ(redactSecrets("nothing", {}), "nothing");
}

TEST(TextTest, ChatTitleCollapsesWhiteSpaceAndCutsAt72Bytes) {
  EXPECT_EQ(chatTitle("  why   is\n\tweb  down?  "), "why is web down?");
  EXPECT_EQ(chatTitle(" \n\t "), "");
  std::string hundred(100, 'a');
  EXPECT_EQ(chatTitle(hundred), std::string(72, 'a') + "…");
  // A two-byte character across byte 72 is not split.
  std::string mixed = std::string(71, 'b') + "\xC3\xA9" + "tail";
  EXPECT_EQ(chatTitle(mixed), std::string(71, 'b') + "…");
}

TEST(JsonTest, FloatsReadAsGoWritesThem) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {{0, "0"},         {3, "3"},         {0.25, "0.25"},       {0.0123, "0.0123"},
                        {1e-7, "1e-7"},   {1e21, "1e+21"},  {1e20, "100000000000000000000"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.v;
  boost::json::object o;
  o["b"] = "<&>";
  o["a"] = 1;
  EXPECT_EQ(MarshalJSON(o), R"({"b":"\u003c\u0026\u003e","a":1})");
}

}  // namespace
}  // namespace torvane::ai
