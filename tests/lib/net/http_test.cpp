#include "lib/net/http.h"

#include <gtest/gtest.h>

namespace torvane::net {
namespace {

TEST(RequestTest, ReadsQueryParametersAsFormValues) {
  struct Case {
    std::string query, name, value;
    bool present;
  };
  const Case cases[] = {
      {"ctx=prod&token=abc", "token", "abc", true},
      {"a=1&a=2", "a", "1", true},
      {"a", "a", "", true},
      {"a=", "a", "", true},
      {"b=1", "a", "", false},
      {"a=x+y%21", "a", "x y!", true},
      {"a=%2B%26", "a", "+&", true},
      {"a%20b=1", "a b", "1", true},
      {"a=%zz&a=ok", "a", "ok", true},
      {"a=1;b=2&b=3", "b", "3", true},
      {"a=1;b=2", "a", "", false},
      {"&&a=1&", "a", "1", true},
      {"", "a", "", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.query = c.query;
    EXPECT_EQ(req.QueryValue(c.name), c.value) << c.query;
    EXPECT_EQ(req.HasQuery(c.name), c.present) << c.query;
  }
}

TEST(HeadersTest, ComparesNamesCaseInsensitively) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Trace", "one");
  h.Add("x-trace", "two");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Values("X-TRACE").size(), 2u);
  EXPECT_FALSE(h.Find("missing").has_value());
  h.Set("x-Trace", "only");
  ASSERT_EQ(h.Values("X-Trace").size(), 1u);
  EXPECT_EQ(h.Get("X-Trace"), "only");
  h.Add("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
  EXPECT_EQ(h.Get("empty"), "");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(HttpTextTest, EscapesAndAddresses) {
  struct Unesc {
    std::string in;
    bool plus_is_space;
    std::optional<std::string> out;
  };
  const Unesc unesc[] = {
      {"/a%20b", false, "/a b"}, {"a+b", false, "a+b"}, {"a+b", true, "a b"},
      {"%2f%2F", false, "//"},   {"%", false, std::nullopt}, {"%4", false, std::nullopt},
      {"%g0", false, std::nullopt},
  };
  for (const auto& c : unesc) EXPECT_EQ(Unescape(c.in, c.plus_is_space), c.out) << c.in;

  EXPECT_EQ(JoinHostPort("127.0.0.1", 5171), "127.0.0.1:5171");
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", 0), ":0");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace torvane::net
