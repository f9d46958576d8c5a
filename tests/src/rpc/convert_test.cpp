#include "src/rpc/convert.h"

#include <cmath>
#include <functional>
#include <utility>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/src/rpc/fake_source.h"

namespace torvane::rpc {
namespace {

using testing::PodRow;

TEST(RowEqualTest, EveryDisplayedFieldCounts) {
  struct Case {
    std::string name;
    std::function<void(kube::Row&)> change;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](kube::Row&) {}, true},
      {"one label value", [](kube::Row& r) { r.Labels["app"] = "other"; }, false},
      {"a label more", [](kube::Row& r) { r.Labels["tier"] = "web"; }, false},
      {"one bar value", [](kube::Row& r) { r.Cells["cpu"].BarUse = 251; }, false},
      {"bar cap", [](kube::Row& r) { r.Cells["cpu"].BarCap = 2000; }, false},
      {"cell tone", [](kube::Row& r) { r.Cells["status"].Tone = "warn"; }, false},
      {"cell text", [](kube::Row& r) { r.Cells["status"].T = "Pending"; }, false},
      {"cell under another key", [](kube::Row& r) { r.Cells["mem"] = r.Cells["cpu"]; r.Cells.erase("cpu"); }, false},
      {"container order", [](kube::Row& r) { std::swap(r.Pod->Containers[0], r.Pod->Containers[1]); }, false},
      {"ports", [](kube::Row& r) { r.Pod->Ports = {8080, 9090}; }, false},
      {"pod extras gone", [](kube::Row& r) { r.Pod.reset(); }, false},
      {"created", [](kube::Row& r) { r.Created = ""; }, false},
      {"name", [](kube::Row& r) { r.Name = "x"; }, false},
      {"zero bar stays zero", [](kube::Row& r) { r.Cells["status"].BarUse = -0.0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Row a = PodRow("ns", "web");
    kube::Row b = a;
    c.change(b);
    EXPECT_EQ(rowEqual(a, b), c.equal);
    EXPECT_EQ(rowEqual(b, a), c.equal);
  }
}

TEST(ConvertTest, RowTriageAndJournalFields) {
  kube::Row cluster_scoped;
  cluster_scoped.ID = "/node-1";
  cluster_scoped.Name = "node-1";
  cluster_scoped.Cells["roles"] = kube::Cell{"control-plane", "accent", 0, 0};
  v1::Row r;
  rowToProto(cluster_scoped, &r);
  EXPECT_EQ(r.id(), "/node-1");
  EXPECT_EQ(r.namespace_(), "");
  EXPECT_FALSE(r.has_pod());
  EXPECT_EQ(r.cells().at("roles").tone(), "accent");

  v1::Row pod;
  rowToProto(PodRow("ns", "web"), &pod);
  EXPECT_EQ(pod.pod().containers(1), "app");
  EXPECT_EQ(pod.pod().ports(0), 8080);
  EXPECT_EQ(pod.cells().at("cpu").bar_cap(), 1000);
  EXPECT_EQ(pod.labels().at("app"), "web");

  kube::TriageItem item{"crashloop:ns/web", "crit", "crashloop", "Pod", "ns", "web", "CrashLoopBackOff",
                        "last exit: code 1 (Error)", "2026-12-14T10:00:00Z", 7, true, "app",
                        "Deployment/ns/web", true, 3};
  v1::TriageItem t;
  triageToProto(item, &t);
  EXPECT_EQ(t.id(), item.ID);
  EXPECT_EQ(t.sev(), "crit");
  EXPECT_EQ(t.cat(), "crashloop");
  EXPECT_EQ(t.kind(), "Pod");
  EXPECT_EQ(t.ns(), "ns");
  EXPECT_EQ(t.name(), "web");
  EXPECT_EQ(t.title(), item.Title);
  EXPECT_EQ(t.detail(), item.Detail);
  EXPECT_EQ(t.since(), item.Since);
  EXPECT_EQ(t.count(), 7);
  EXPECT_TRUE(t.has_logs());
  EXPECT_EQ(t.container(), "app");
  EXPECT_EQ(t.group(), "Deployment/ns/web");
  EXPECT_TRUE(t.recovering());
  EXPECT_EQ(t.impact(), 3);

  timeline::TimelineEntry e{9, 1767225600, "warn", "scale", "Deployment", "ns", "web", "scaled", {"1 → 3"}};
  v1::TimelineEntry te;
  timelineToProto(e, "prod|blue", &te);
  EXPECT_EQ(te.seq(), 9u);
  EXPECT_EQ(te.t(), 1767225600);
  EXPECT_EQ(te.sev(), "warn");
  EXPECT_EQ(te.cat(), "scale");
  EXPECT_EQ(te.detail_size(), 1);
  EXPECT_EQ(te.cluster(), "prod|blue");
}

TEST(ToStructTest, ObjectsOnlyAndFiniteNumbers) {
  auto s = toStruct(boost::json::parse(R"({"n":3,"big":9007199254740993,"s":"x","b":true,"z":null,"l":[1,{"k":"v"}]})"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->fields().at("n").number_value(), 3.0);
  EXPECT_EQ(s->fields().at("big").number_value(), 9007199254740992.0);  // every number is a double
  EXPECT_EQ(s->fields().at("s").string_value(), "x");
  EXPECT_TRUE(s->fields().at("b").bool_value());
  EXPECT_TRUE(s->fields().at("z").has_null_value());
  EXPECT_EQ(s->fields().at("l").list_value().values(1).struct_value().fields().at("k").string_value(), "v");

  auto null = toStruct(boost::json::value(nullptr));
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->fields_size(), 0);

  auto list = toStruct(boost::json::array{1, 2});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "blob is a JSON array, not an object");

  boost::json::object nan{{"usage", boost::json::array{1.0, std::numeric_limits<double>::quiet_NaN()}}};
  auto bad = toStruct(nan);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN");
  auto inf = toStruct(boost::json::object{{"x", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace torvane::rpc
