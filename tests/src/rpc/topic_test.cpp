#include "src/rpc/topic.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/connect/code.h"

namespace torvane::rpc {
namespace {

TEST(ParseTopicTest, GrammarEdges) {
  struct Want {
    std::string ctx = "", type = "", kind = "", gvr = "", ns = "", arg = "";
  };
  struct Case {
    std::string topic;
    bool ok;
    Want want;
  };
  const std::vector<Case> cases = {
      {"contexts", true, {.type = "contexts"}},
      {"alerts", true, {.type = "alerts"}},
      {"contexts|overview", true, {.ctx = "contexts", .type = "overview"}},
      {"|overview", false, {}},
      {"overview", false, {}},
      {"", false, {}},
      {"prod|Overview", false, {}},
      {"prod|triage|", false, {}},
      {"prod|list|pods", false, {}},
      {"prod|list|pods|default|x", false, {}},
      {"prod|node", false, {}},
      {"prod|list|pods|", true, {.ctx = "prod", .type = "list", .kind = "pods"}},
      {"prod|list|pods|default", true, {.ctx = "prod", .type = "list", .kind = "pods", .ns = "default"}},
      {"prod%7Cblue|overview", true, {.ctx = "prod|blue", .type = "overview"}},
      {"prod%7cblue|overview", true, {.ctx = "prod|blue", .type = "overview"}},
      {"prod%2|overview", false, {}},
      {"prod%|overview", false, {}},
      {"a+b|overview", true, {.ctx = "a+b", .type = "overview"}},
      {"prod|%6Cist|pods|", false, {}},
      {"prod|node|", true, {.ctx = "prod", .type = "node"}},
      {"prod|list|nosuchkind|", true, {.ctx = "prod", .type = "list", .kind = "nosuchkind"}},
      {"prod|cr|apps%2Fv1/widgets|ns", true, {.ctx = "prod", .type = "cr", .gvr = "apps/v1/widgets", .ns = "ns"}},
      {"prod|cr|v1/widgets|%zz", false, {}},
      {"prod|ptab|demo/logs|default/web-0", true, {.ctx = "prod", .type = "ptab", .arg = "demo/logs|default/web-0"}},
      {"prod|ptab|demo/logs", false, {}},
      {"prod|ppage|demo/home", true, {.ctx = "prod", .type = "ppage", .arg = "demo/home"}},
      {"prod|scrape|ns/pod", true, {.ctx = "prod", .type = "scrape", .arg = "ns/pod"}},
      {"prod|series|ns/p%7Cod", true, {.ctx = "prod", .type = "series", .arg = "ns/p|od"}},
      {"prod|timeline", true, {.ctx = "prod", .type = "timeline"}},
      {"prod|crds", true, {.ctx = "prod", .type = "crds"}},
      {"prod|alerts", false, {}},
      // A kind, resource key or namespace that holds a "|" names nothing the daemon lists.
      {"fake|list|pods|list%7Cpods%7C", false, {}},
      {"fake|list|po%7Cds|", false, {}},
      {"fake|cr|v1%7Cx/widgets|", false, {}},
      {"fake|cr|v1/widgets|a%7cb", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    auto got = parseTopic(c.topic);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->raw, c.topic);
    EXPECT_EQ(got->ctx, c.want.ctx);
    EXPECT_EQ(got->type, c.want.type);
    EXPECT_EQ(got->kind, c.want.kind);
    EXPECT_EQ(got->gvr, c.want.gvr);
    EXPECT_EQ(got->ns, c.want.ns);
    EXPECT_EQ(got->arg, c.want.arg);
  }
}

TEST(ParseTopicTest, PlainKeyJoinsDecodedFields) {
  struct Case {
    std::string topic, want;
  };
  const std::vector<Case> cases = {
      {"contexts", "contexts"},
      {"prod|list|pods|", "prod|list|pods|"},
      {"pr%6Fd|list|pods|default", "prod|list|pods|default"},
      {"prod%7cblue|overview", "prod%7Cblue|overview"},
      {"a%25b|overview", "a%25b|overview"},
      {"prod|cr|apps%2Fv1%2Fwidgets|", "prod|cr|apps/v1/widgets|"},
      {"prod|cr|/v1/podtemplates|ns", "prod|cr|v1/podtemplates|ns"},  // one type, one watch, one mark
      {"prod|cr|v1/pods?x=1|", "prod|cr|v1/pods?x=1|"},               // no type: left as it is
      // A core kind's resource is that kind's list: one cache, one base, the kind's marks.
      {"prod|cr|v1%2Fpods|ns", "prod|list|pods|ns"},
      {"prod|cr|/v1/pods|", "prod|list|pods|"},
      {"pr%6Fd|cr|apps/v1/deployments|a", "prod|list|deployments|a"},
      {"prod|cr|v1/configmaps|", "prod|list|configmaps|"},
      {"prod|node|", "prod|node|"},
      {"prod|ptab|demo/logs|default/web-0", "prod|ptab|demo/logs|default/web-0"},
      {"prod|ptab|demo%7Clogs|default/web-0", "prod|ptab|demo%7Clogs|default/web-0"},
  };
  for (const Case& c : cases) {
    auto p = parseTopic(c.topic);
    ASSERT_TRUE(p.has_value()) << c.topic;
    EXPECT_EQ(plainKey(*p), c.want) << c.topic;
  }
}

// Each group holds distinct topics whose decoded fields, joined by "|", read the same: a context
// name may hold "|", and so may the arguments of other types.
TEST(ParseTopicTest, PlainKeysOfDistinctTopicsDiffer) {
  const std::vector<std::vector<std::string>> groups = {
      {"c|list|pods|overview", "c%7Clist%7Cpods|overview"},
      {"c|node|x%7Cppage%7Cy", "c%7Cnode%7Cx|ppage|y"},
      {"c|ptab|a%7Cb|d", "c|ptab|a|b%7Cd", "c%7Cptab%7Ca|ppage|b%7Cd"},
      {"c|series|a%7Cb", "c%7Cseries%7Ca|scrape|b"},
      {"a|overview", "a%7C|overview", "a%25|overview", "a%257C|overview"},
  };
  for (const auto& group : groups) {
    std::set<std::string> keys;
    for (const std::string& topic : group) {
      auto p = parseTopic(topic);
      ASSERT_TRUE(p.has_value()) << topic;
      keys.insert(plainKey(*p));
    }
    EXPECT_EQ(keys.size(), group.size()) << group[0];
  }
}

TEST(ParseTopicTest, MarksOfPlainNamesReadAsKeys) {
  struct Case {
    std::string mark;
    bool prefix;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"contexts", false, {"contexts"}},
      {"dev|overview", false, {"dev|overview"}},
      {"prod|blue|overview", false, {"prod%7Cblue|overview"}},
      {"a%b|crds", false, {"a%25b|crds"}},
      {"dev|ppage|demo/home", false, {"dev|ppage|demo/home"}},
      {"dev|ptab|demo/logs|default/web-0", false, {"dev|ptab|demo/logs|default/web-0"}},
      {"c|node|x|overview", false, {"c%7Cnode%7Cx|overview"}},  // a mark's arguments hold no "|"
      {"c|overview|crds", false, {"c%7Coverview|crds"}},
      {"c|ppage|crds", false, {"c|ppage|crds", "c%7Cppage|crds"}},  // both readings
      {"dev|nosuchtype", false, {}},
      {"dev|overview|x", false, {}},
      {"dev|series|", true, {"dev|series|", "dev%7Cseries|"}},
      {"prod|blue|cr|", true, {"prod%7Cblue|cr|", "prod%7Cblue%7Ccr|"}},
      {"prod|blue|over", true, {"prod%7Cblue|over"}},
      {"dev|list|pods|", true, {"dev|list|pods|", "dev%7Clist%7Cpods|"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(markKeys(c.mark, c.prefix), c.want) << c.mark;
  }
}

std::vector<std::string> Topics(int contexts, int total) {
  std::vector<std::string> out;
  for (int i = 0; i < total; ++i) out.push_back(fmt::format("c{}|list|pods|ns{}", i % contexts, i));
  return out;
}

TEST(CheckTopicCountTest, LimitsAndOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> topics;
    std::string want;  // empty: accepted
  };
  std::vector<std::string> malformed_and_many = Topics(9, 9);
  malformed_and_many.push_back("prod|list|pods");
  std::vector<std::string> globals = Topics(8, 100);
  globals.push_back("contexts");
  globals.push_back("alerts");
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"512 topics", Topics(1, 512), ""},
      {"513 topics", Topics(1, 513), "513 topics in one request, limit 512"},
      {"8 contexts over many topics", Topics(8, 400), ""},
      {"global topics count no context", globals, ""},
      {"9 contexts", Topics(9, 9),
       "9 distinct contexts in one request, limit 8 — each one the daemon does not already have starts informers, "
       "watches and a metrics scraper that nothing evicts"},
      {"malformed before contexts", malformed_and_many,
       "topic \"prod|list|pods\" is malformed — it cannot be resolved to anything the daemon can compute, so "
       "subscribing to it would register state that only ever produces an error"},
      {"decoded names count", {"a|overview", "%61|triage"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkTopicCount(c.topics);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(connect::CodeOf(st.error()), connect::Code::kInvalidArgument);
    EXPECT_EQ(connect::WireMessage(st.error()), c.want);
    EXPECT_EQ(st.error().Code(), 400);
  }
}

}  // namespace
}  // namespace torvane::rpc
