#include "lib/base/goformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvane::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xe2\x98\xba", "\"\xe2\x98\xba\""},           // U+263A is printed as is
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},        // U+10FFFF is not printable
      {std::string("\x04\x00", 2), R"("\x04\x00")"},  // control bytes
      {"\x7f", R"("\x7f")"},
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},  // spaces other than U+0020
      {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen (a format character)
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte order mark
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // an encoded surrogate is three bad bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut sequence
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"caf\xc3\xa9 \xc2\xb5s \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xc2\xb5s \xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format character)
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, MatchesGoDurationString) {
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(1) + seconds(10), "1m10s"},
      {hours(24), "24h0m0s"},
      {minutes(1), "1m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // Every printed duration parses back to itself.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    std::string in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", -seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},
      {"12\xce\xbcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDuration, RejectsBadTextQuotingIt) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x2s", R"(time: unknown unit "x" in duration "1.5x2s")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"3\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "3\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(FormatFloatG, ShortestGoText) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {2.5, "2.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.in), c.want) << c.want;
}

TEST(CoerceUTF8, ReplacesInvalidBytes) {
  EXPECT_EQ(CoerceUTF8("plain Zürich \xE2\x80\x94"), "plain Zürich \xE2\x80\x94");
  EXPECT_EQ(CoerceUTF8("a\x88" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(CoerceUTF8("\xE2\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // a cut sequence, byte by byte
  EXPECT_EQ(CoerceUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(CoerceUTF8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

TEST(ParseFloat, ReadsGoFloatLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  } cases[] = {
      {"1", 1},           {"-2.5", -2.5},       {"+3", 3},          {"1.", 1},
      {".5", 0.5},        {"1e3", 1000},        {"1E-2", 0.01},     {"2.5e+1", 25},
      {"0x1p-2", 0.25},   {"0X1.8P1", 3},       {"-0x10p0", -16},   {"1_000", 1000},
      {"0x_1p0", 1},      {"Inf", inf},         {"+inf", inf},      {"-Infinity", -inf},
      {"INFINITY", inf},  {"1e-400", 0},        {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* nan : {"NaN", "nan", "nAN"}) {
    auto got = ParseFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
  for (const char* bad : {"", "+", ".", "e5", "1e", "1e+", "0x1", "0x", "0x1.8", "1x", "1.2.3", "abc",
                          "+NaN", "-nan", "infin", "Infx", "1e400", "-1e400", "0x1p2000", "1__0", "_1",
                          "1_", "1_.5", "1e_5", " 1", "1 ", "1,5"}) {
    EXPECT_FALSE(ParseFloat(bad).has_value()) << bad;
  }
}

TEST(RFC3339, FormatsUTCWholeSeconds) {
  struct Case {
    SysTime in;
    std::string want;
  } cases[] = {
      {FromUnixSeconds(0), "1970-01-01T00:00:00Z"},
      {FromUnixSeconds(1797260645), "2026-12-14T15:04:05Z"},
      {FromUnixSeconds(1797260645) + milliseconds(999), "2026-12-14T15:04:05Z"},
      {FromUnixSeconds(-1), "1969-12-31T23:59:59Z"},
      {FromUnixSeconds(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.in), c.want);
}

TEST(ValidUTF8, ChecksEveryForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", true},           {"caf\xc3\xa9", true},      {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},           {"\xc0\xaf", false},        {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false},
      {"\x80", false},           {"\xe2\x82", false},        {"\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.text;
  }
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    std::string in;
    SysTime want;
  } cases[] = {
      {"2026-12-14T15:04:05Z", FromUnixSeconds(1797260645)},
      {"2026-12-14T17:04:05+02:00", FromUnixSeconds(1797260645)},
      {"2026-12-14T09:34:05-05:30", FromUnixSeconds(1797260645)},
      {"2026-12-14T15:04:05.25Z", FromUnixSeconds(1797260645) + milliseconds(250)},
      {"2026-12-14T15:04:05.123456789123Z", FromUnixSeconds(1797260645) + nanoseconds(123456789)},
      {"1969-12-31T23:59:59Z", FromUnixSeconds(-1)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RFC3339, YearsBeyondTheClockRangeSaturate) {
  struct Case {
    std::string in;
    SysTime want;
  } cases[] = {
      {"2999-01-01T00:00:00Z", SysTime::max()},
      {"9999-12-31T23:59:59.999999999Z", SysTime::max()},
      {"0001-01-01T00:00:00Z", SysTime::min()},
      {"1600-06-01T00:00:00+01:00", SysTime::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RFC3339, RejectsMalformedTextQuotingIt) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"yesterday", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2026-12-14 15:04:05Z", R"(parsing time "2026-12-14 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2026-12-14T15:04:05", R"(parsing time "2026-12-14T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-12-14T24:00:00Z", R"(parsing time "2026-12-14T24:00:00Z": hour out of range)"},
      {"2026-12-14T15:04:05Zjunk", R"(parsing time "2026-12-14T15:04:05Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ShortAge, WholeTruncatedUnits) {
  struct Case {
    seconds in;
    std::string want;
  } cases[] = {
      {seconds(-5), "0s"},  {seconds(0), "0s"},    {seconds(59), "59s"},  {seconds(60), "1m"},
      {seconds(119), "1m"}, {seconds(3599), "59m"}, {hours(1), "1h"},     {seconds(86399), "23h"},
      {hours(24), "1d"},    {hours(47) + minutes(59), "1d"}, {hours(24 * 400), "400d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortAge(c.in), c.want) << c.in.count();
  EXPECT_EQ(ShortAge(milliseconds(59900)), "59s");
  EXPECT_EQ(ShortAge(-nanoseconds(1)), "0s");
}

TEST(Runes, CountAndTruncateByCodePoint) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 4, "hel\xe2\x80\xa6"},
      {"h\xc3\xa9llo w\xc3\xb6rld", 6, "h\xc3\xa9llo\xe2\x80\xa6"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2, "\xf0\x9f\x98\x80\xe2\x80\xa6"},
      {"ab\xff" "cd", 3, "ab\xe2\x80\xa6"},
      {"abc", 1, "\xe2\x80\xa6"},
      {"abc", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string got = TruncateRunes(c.in, c.n);
    EXPECT_EQ(got, c.want) << c.in << " / " << c.n;
    EXPECT_LE(RuneCount(got), c.n);
  }
  struct {
    std::string in;
    std::size_t n;
    std::string want;
  } byte_cases[] = {
      {"hello", 5, "hello"},
      {"hello", 3, "hel\xe2\x80\xa6"},
      {"h\xc3\xa9llo", 2, "h\xe2\x80\xa6"},  // the cut falls inside "é": it goes whole
      {"h\xc3\xa9llo", 3, "h\xc3\xa9\xe2\x80\xa6"},
      {"abc", 0, "\xe2\x80\xa6"},
  };
  for (const auto& c : byte_cases) EXPECT_EQ(TruncateBytes(c.in, c.n), c.want) << c.in << " / " << c.n;
  EXPECT_EQ(PadRight("\xe2\x86\x92", 3), "\xe2\x86\x92  ");  // one code point in three bytes
  EXPECT_EQ(PadLeft("h\xc3\xa9", 4), "  h\xc3\xa9");
  EXPECT_EQ(PadRight("summary", 6), "summary");  // longer text stays whole
  EXPECT_EQ(RuneCount("ab\xff" "c\xe2\x82"), 6u);  // bad bytes count one each
  EXPECT_EQ(RuneCount("h\xc3\xa9"), 2u);
}

}  // namespace
}  // namespace torvane::base
