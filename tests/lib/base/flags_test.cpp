#include "lib/base/flags.h"

#include <gtest/gtest.h>

namespace torvane::base {
namespace {

using namespace std::chrono_literals;

// A flag set like a small daemon's, writing its output into a string.
struct Fixture {
  FlagSet fs{"demo", FlagSet::OnError::kContinue};
  std::string out;
  std::int64_t port = 0;
  std::string host, token;
  bool ui = false, v = false;
  std::chrono::nanoseconds every{};
  Fixture() {
    fs.SetOutput([this](std::string_view s) { out.append(s); });
    fs.IntVar(&port, "port", 5171, "port to listen on (0 = random)");
    fs.StringVar(&host, "host", "127.0.0.1", "bind address");
    fs.StringVar(&token, "token", "", "auth token");
    fs.BoolVar(&ui, "ui", false, "serve the UI");
    fs.BoolVar(&v, "v", false, "verbose");
    fs.DurationVar(&every, "every", 15s, "how often");
  }
};

TEST(Flags, ParsesGoSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t port;
    std::string host;
    bool ui;
    std::chrono::nanoseconds every;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 5171, "127.0.0.1", false, 15s, {}},
      {{"-port", "8080"}, 8080, "127.0.0.1", false, 15s, {}},
      {{"--port=0x1F"}, 31, "127.0.0.1", false, 15s, {}},
      {{"-port=-1_000"}, -1000, "127.0.0.1", false, 15s, {}},
      {{"--host", "-x"}, 5171, "-x", false, 15s, {}},  // a value may start with a dash
      {{"-host="}, 5171, "", false, 15s, {}},
      {{"-ui"}, 5171, "127.0.0.1", true, 15s, {}},
      {{"--ui=true", "-ui=F"}, 5171, "127.0.0.1", false, 15s, {}},
      {{"-ui", "false"}, 5171, "127.0.0.1", true, 15s, {"false"}},  // a bool takes no separate value
      {{"-every", "1m30s"}, 5171, "127.0.0.1", false, 90s, {}},
      {{"-port", "1", "file.yaml", "-ui"}, 1, "127.0.0.1", false, 15s, {"file.yaml", "-ui"}},
      {{"-ui", "--", "-port", "2"}, 5171, "127.0.0.1", true, 15s, {"-port", "2"}},
      {{"-", "-ui"}, 5171, "127.0.0.1", false, 15s, {"-", "-ui"}},
      {{"-port", "1", "-port", "2"}, 2, "127.0.0.1", false, 15s, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.host, c.host);
    EXPECT_EQ(f.ui, c.ui);
    EXPECT_EQ(f.every, c.every);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"--token", "s3cret", "-v"}).has_value());
  EXPECT_TRUE(f.fs.IsSet("token"));
  EXPECT_TRUE(f.fs.IsSet("v"));
  EXPECT_FALSE(f.fs.IsSet("port"));
}

TEST(Flags, BadCommandLinesQuoteTheText) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port=99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
      {{"-port", "08"}, R"(invalid value "08" for flag -port: parse error)"},
      {{"-port", "1__0"}, R"(invalid value "1__0" for flag -port: parse error)"},
      {{"-port", ""}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-ui=maybe"}, R"(invalid boolean value "maybe" for -ui: parse error)"},
      {{"-ui=\x01"}, R"(invalid boolean value "\x01" for -ui: parse error)"},
      {{"-every", "5 days"}, R"(invalid value "5 days" for flag -every: parse error)"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(IsHelp(st.error()));
    // The message, then the usage, went to the output.
    EXPECT_EQ(f.out.rfind(c.want + "\nUsage of demo:\n", 0), 0u) << f.out;
  }
}

TEST(Flags, HelpPrintsGoUsageSortedByName) {
  for (const char* arg : {"-h", "--help", "-help", "--h"}) {
    Fixture f;
    auto st = f.fs.Parse({"-port", "1", arg, "-nope"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsHelp(st.error()));
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_EQ(f.out,
              "Usage of demo:\n"
              "  -every duration\n"
              "    \thow often (default 15s)\n"
              "  -host string\n"
              "    \tbind address (default \"127.0.0.1\")\n"
              "  -port int\n"
              "    \tport to listen on (0 = random) (default 5171)\n"
              "  -token string\n"
              "    \tauth token\n"
              "  -ui\n"
              "    \tserve the UI\n"
              "  -v\tverbose\n");
  }
}

TEST(Flags, UsageNamesValueFromBackQuotesAndIndentsLines) {
  FlagSet fs("x", FlagSet::OnError::kContinue);
  std::string a, b;
  bool c = true;
  fs.StringVar(&a, "prom", "", "reads metrics (the `prom` variable)");
  fs.StringVar(&b, "dir", "a\"b", "first line\nsecond line");
  fs.BoolVar(&c, "on", true, "starts `switched` on");
  EXPECT_EQ(fs.DefaultsText(),
            "  -dir string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"a\\\"b\")\n"
            "  -on switched\n"
            "    \tstarts switched on (default true)\n"
            "  -prom prom\n"
            "    \treads metrics (the prom variable)\n");
}

TEST(Flags, GoIntegerAndBoolText) {
  struct IntCase {
    std::string in;
    std::optional<std::int64_t> want;  // none: rejected
  } ints[] = {
      {"0", 0},         {"-0", 0},       {"017", 15},     {"0o17", 15},        {"0b101", 5},
      {"0X_ff", 255},   {"1_000", 1000}, {"+7", 7},       {"_1", std::nullopt}, {"1_", std::nullopt},
      {"0x", std::nullopt}, {" 1", std::nullopt}, {"1.5", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : ints) {
    auto got = ParseGoInt(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseGoBool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseGoBool(t), false) << t;
  for (const char* t : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseGoBool(t).has_value()) << t;
}

}  // namespace
}  // namespace torvane::base
