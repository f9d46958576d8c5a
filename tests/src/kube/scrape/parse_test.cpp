#include <cmath>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "lib/base/goformat.h"
#include "src/kube/scrape/scrape.h"

namespace torvane::scrape {
namespace {

// One line per family: name [type] [help] then each sample as {k=v,...}=value.
std::string Show(const std::vector<Metric>& families) {
  std::string out;
  for (const auto& f : families) {
    out += f.Name;
    if (!f.Type.empty()) out += " type=" + f.Type;
    if (!f.Help.empty()) out += " help=" + base::Quote(f.Help);
    out += ":";
    for (const auto& s : f.Samples) {
      out += " {";
      bool first = true;
      for (const auto& [k, v] : s.Labels) {
        out += (first ? "" : ",") + k + "=" + base::Quote(v);
        first = false;
      }
      out += "}=" + base::FormatFloatG(s.Value);
    }
    out += "\n";
  }
  return out;
}

TEST(ParseText, ReadsTheFormatLeniently) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain sample", "up 1", "up: {}=1\n"},
      {"empty label set and timestamp", "up{} 1 1700000000000", "up: {}=1\n"},
      {"labels, value and timestamp", "http_requests_total{code=\"200\",method=\"GET\"} 1027 1395066363000",
       "http_requests_total: {code=\"200\",method=\"GET\"}=1027\n"},
      {"unclosed quote drops only its line", "a{x=\"1} 2\nb 3", "b: {}=3\n"},
      {"backslash ending the line", "a{x=\"1\\\nb 3", "b: {}=3\n"},
      {"no blank before a negative value", "up-1", "up: {}=-1\n"},
      {"no blank after the label set", "up{a=\"b\"}2", "up: {a=\"b\"}=2\n"},
      {"type lower-cased, help unescaped", "# TYPE x COUNTER\n# HELP x line\\nnext \\t tab \\\\ slash\nx 1",
       "x type=counter help=\"line\\nnext \\\\t tab \\\\ slash\": {}=1\n"},
      {"help of a family without samples is dropped", "# HELP gone nobody\n# TYPE gone gauge\nup 1", "up: {}=1\n"},
      {"histogram families by exact name",
       "# HELP h latency\n# TYPE h histogram\nh_bucket{le=\"0.1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.3\nh_count 2",
       "h_bucket: {le=\"0.1\"}=1 {le=\"+Inf\"}=2\nh_sum: {}=0.3\nh_count: {}=2\n"},
      {"special values", "a NaN\nb -Inf\nc +Inf\nd Inf\ne nope\nf 0x1p3\ng 1e999\nh 1_000",
       "a: {}=NaN\nb: {}=-Inf\nc: {}=+Inf\nd: {}=+Inf\nf: {}=8\nh: {}=1000\n"},
      {"escapes in label values", R"(a{p="x\"y\\z\nw\q"} 1)", "a: {p=\"x\\\"y\\\\z\\nw\\\\q\"}=1\n"},
      {"interleaved family lines keep first-seen order", "a 1\nb 2\na 3", "a: {}=1 {}=3\nb: {}=2\n"},
      {"repeated label keeps the last value", "a{x=\"1\",x=\"2\"} 1", "a: {x=\"2\"}=1\n"},
      {"optional commas and a trailing one", "a{ x = \"1\" y=\"2\",} 1", "a: {x=\"1\",y=\"2\"}=1\n"},
      {"other comments are ignored", "# plain comment\n# help x lower\n# TYPE\nx 1", "x: {}=1\n"},
      {"a later TYPE replaces the earlier", "# TYPE x gauge\nx 1\n# TYPE x Summary", "x type=summary: {}=1\n"},
      {"carriage returns and surrounding blanks", "a 1\r\n  b 2  \r\n\n\t\n", "a: {}=1\nb: {}=2\n"},
      {"names", "1a 2\na:b_c 3\n{x=\"1\"} 4", "a:b_c: {}=3\n"},
      {"missing value", "a{x=\"1\"}\nb", ""},
      {"bad label name", "a{1x=\"1\"} 1\na{x=1} 2\na{x} 3", ""},
      {"two label sets", "a{x=\"1\"}{y=\"2\"} 1", ""},
      {"unicode label values", "a{city=\"Zürich\"} 1", "a: {city=\"Zürich\"}=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseText(c.in)), c.want) << c.name;
}

TEST(ParseText, OverlongLineEndsTheParse) {
  const std::string below(kMaxLineBytes - 1, 'x');
  EXPECT_EQ(Show(ParseText("a 1\n#" + below.substr(1) + "\nb 2")), "a: {}=1\nb: {}=2\n");
  const std::string at(kMaxLineBytes, 'x');
  EXPECT_EQ(Show(ParseText("a 1\n#" + at.substr(1) + "\nb 2")), "a: {}=1\n");
  EXPECT_EQ(Show(ParseText("a 1\n#" + at.substr(1))), "a: {}=1\n");
}

TEST(ParseText, JSONWritesNonFiniteValuesAsText) {
  auto families = ParseText("# TYPE a gauge\na{x=\"1\"} NaN\na +Inf\nb -Inf\nc 2.5");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(families)),
            R"([{"name":"a","type":"gauge","samples":[{"labels":{"x":"1"},"value":"NaN"},{"value":"+Inf"}]},)"
            R"({"name":"b","samples":[{"value":"-Inf"}]},{"name":"c","samples":[{"value":2.5E0}]}])");
}

TEST(ParseText, JSONIsValidUTF8WhateverTheInput) {
  auto families = ParseText("# TYPE a \xC3OUNTER\n# HELP a bad \x88 byte\na{x=\"\xE2\x80\"} 1");
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].Help, "bad \x88 byte");  // the family keeps what was written
  const std::string json = boost::json::serialize(boost::json::value_from(families));
  EXPECT_EQ(json, "[{\"name\":\"a\",\"type\":\"\xEF\xBF\xBDounter\",\"help\":\"bad \xEF\xBF\xBD byte\",\"samples\":"
                  "[{\"labels\":{\"x\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"},\"value\":1E0}]}]");
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace torvane::scrape
