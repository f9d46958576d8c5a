#include "src/engine/vocabulary.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvane::engine {
namespace {

TEST(ContainerUsageTest, TrustworthyBoundsAreInclusive) {
  struct Case {
    int samples;
    std::int64_t window;
    bool want;
  };
  const std::vector<Case> cases = {
      {120, 1800, true}, {120, 1799, false}, {119, 3600, false}, {500, 7200, true}, {0, 0, false}};
  for (const Case& c : cases) {
    ContainerUsage u;
    u.CPUSamples = c.samples;
    u.CPUWindowSec = c.window;
    EXPECT_EQ(u.TrustworthyCPU(), c.want) << c.samples << " over " << c.window;
    EXPECT_FALSE(u.TrustworthyMem());
    ContainerUsage m;
    m.MemSamples = c.samples;
    m.MemWindowSec = c.window;
    EXPECT_EQ(m.TrustworthyMem(), c.want);
    EXPECT_FALSE(m.TrustworthyCPU());
  }
  // Trustworthy CPU with two memory samples is trustworthy for CPU only.
  ContainerUsage both{100, 1e9, 120, 1800, 2, 1800};
  EXPECT_TRUE(both.TrustworthyCPU());
  EXPECT_FALSE(both.TrustworthyMem());
}

TEST(TriageItemTest, EncodesKeysInOrderLeavingOutEmptyOnes) {
  struct Case {
    TriageItem item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {TriageItem{"pods/shop/web", "crit", "crashloop", "Pod", "", "web", "Crash looping",
                  "", "", 0, false, ""},
       R"({"id":"pods/shop/web","sev":"crit","cat":"crashloop","kind":"Pod","name":"web","title":"Crash looping"})"},
      {TriageItem{"i", "warn", "oom", "Pod", "shop", "web", "t <b> & co", "d", "2026-01-01T00:00:00Z",
                  4, true, "app"},
       R"({"id":"i","sev":"warn","cat":"oom","kind":"Pod","ns":"shop","name":"web","title":"t \u003cb\u003e \u0026 co","detail":"d","since":"2026-01-01T00:00:00Z","count":4,"hasLogs":true,"container":"app"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalJson(c.item), c.want);
    auto back = TriageItemFromJson(boost::json::parse(c.want));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.item);
  }
  auto bad = TriageItemFromJson(boost::json::parse(R"({"id":1})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("\"id\""));
}

TEST(ReportTest, EncodesAlwaysWrittenAndOptionalKeys) {
  Report empty;
  EXPECT_EQ(MarshalJson(empty), R"({"headline":"","findings":[],"commands":[]})");

  Report r;
  r.Headline = "Pod web is crash looping";
  r.Findings = {Finding{"Exit 137", "killed", "crit", {"OOMKilled"}}, Finding{"t", "d", "ok", {}}};
  r.Commands = {"kubectl -n shop logs web --previous"};
  r.Steps = {"raise the limit"};
  r.Ref("Deployment", "owner", "shop", "web", "");
  r.Ref("Deployment", "owner", "shop", "web", "");
  r.Trace = {TraceEntry{"probe", "logs", "read 40 lines", false},
             TraceEntry{"step", "oom", "", true}};
  const std::string want =
      R"({"headline":"Pod web is crash looping",)"
      R"("findings":[{"title":"Exit 137","detail":"killed","sev":"crit","evidence":["OOMKilled"]},{"title":"t","detail":"d","sev":"ok"}],)"
      R"("commands":["kubectl -n shop logs web --previous"],"steps":["raise the limit"],)"
      R"("refs":[{"kind":"Deployment","label":"owner","ns":"shop","name":"web","note":""},{"kind":"Deployment","label":"owner","ns":"shop","name":"web","note":""}],)"
      R"("trace":[{"kind":"probe","id":"logs","note":"read 40 lines"},{"kind":"step","id":"oom","note":"","missing":true}]})";
  EXPECT_EQ(MarshalJson(r), want);
  auto back = ReportFromJson(boost::json::parse(want));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(boost::json::serialize(ToJson(r)), boost::json::serialize(boost::json::parse(want)));

  // A key of the wrong type is refused and named.
  for (std::string_view key : {"findings", "commands", "steps", "refs", "trace"}) {
    boost::json::object bad{{"headline", "h"}};
    bad[key] = "x";
    auto got = ReportFromJson(bad);
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(fmt::format("\"{}\"", key)));
  }
}

}  // namespace
}  // namespace torvane::engine
