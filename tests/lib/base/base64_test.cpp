#include "lib/base/base64.h"

#include <gtest/gtest.h>

namespace torvane::base {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, DecodesWithoutPaddingAGroupCutShort) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vY", "foo"},  // a character alone gives no byte
      {"AP/+", std::string("\x00\xff\xfe", 3)},
      {"Zg==", std::nullopt},
      {"Zm9v\nYmFy", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeUnpadded(c.text), c.bytes) << c.text;
}

TEST(Base64, SkipsLineBreaksOnly) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n"), std::optional<std::string>("foobar"));
  EXPECT_EQ(Base64Decode("Zm9v YmFy"), std::nullopt);
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zg==x", "Zm9v!", "Zm-v"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace torvane::base
