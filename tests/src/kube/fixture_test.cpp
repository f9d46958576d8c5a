// Fixture clusters (reads served from fixed objects), the transforms applied to cached objects, and
// the small helpers of the cluster code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "src/kube/cluster.h"
#include "src/kube/conditions/conditions.h"
#include "src/kube/helpers.h"

namespace torvane::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

k8s::ObjectPtr Obj(std::string_view json, const k8s::Transform* t = nullptr) {
  auto o = k8s::Object::Parse(json, t);
  EXPECT_TRUE(o.has_value()) << json;
  return o ? *o : nullptr;
}

std::vector<k8s::ObjectPtr> Objects() {
  return {
      Obj(R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"a","namespace":"ns1"},"spec":{"containers":[{"name":"c"}]}})"),
      Obj(R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"b","namespace":"ns2"}})"),
      Obj(R"({"kind":"Node","apiVersion":"v1","metadata":{"name":"n1"}})"),
      Obj(R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"kube-system"}})"),
      Obj(R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"kube"}})"),
      Obj(R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"Zeta"}})"),
      Obj(R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"s","namespace":"ns1"},"data":{"k":"dg=="},"stringData":{"x":"y"}})"),
      Obj(R"({"kind":"Widget","apiVersion":"example.com/v1","metadata":{"name":"w"}})"),
  };
}

TEST(FixtureCluster, ServesReadsFromItsObjects) {
  auto c = NewFixtureCluster("fx", FixtureObjects(Objects()));
  EXPECT_EQ(c->Name, "fx");
  EXPECT_EQ(c->CountOf("pods"), 2);
  EXPECT_EQ(c->Pods().size(), 2u);
  EXPECT_EQ(c->podsIn("ns1").size(), 1u);
  EXPECT_EQ(c->podsIn("").size(), 2u);
  EXPECT_NE(c->objectByName("nodes", "", "n1"), nullptr);
  EXPECT_EQ(c->objectByName("nodes", "ns1", "n1"), nullptr);
  EXPECT_NE(c->objectByName("pods", "ns2", "b"), nullptr);
  EXPECT_EQ(c->CountOf("widgets"), 1);  // fixtures may hold any kind id
  EXPECT_FALSE(c->KindReadable("widgets"));
  EXPECT_TRUE(c->PodsKnown());
  EXPECT_TRUE(c->NodesKnown());
  EXPECT_FALSE(c->EventsKnown());
  // The pod cache itself is read by name even in fixture mode: a fixture cluster has none.
  EXPECT_FALSE(c->podByName("ns1", "a").has_value());
  // Byte-wise order: capitals first, a prefix before its extensions.
  EXPECT_THAT(c->Namespaces(), ElementsAre("Zeta", "kube", "kube-system"));
  // Fixture Secrets are redacted like cached ones.
  ASSERT_EQ(c->Secrets().size(), 1u);
  k8s::Value secret = c->Secrets()[0].Root();
  EXPECT_EQ(secret["data"]["k"].String(), base::Base64Encode(kRedactedValue));
  EXPECT_FALSE(secret["stringData"]);
  EXPECT_TRUE(c->WatchStats().Synced);
  EXPECT_EQ(c->WatchStats().CoreInformers, 0);
  c->Start();  // does nothing for a fixture
  EXPECT_EQ(c->WatchStats().CoreInformers, 0);
}

TEST(FixtureCluster, CountsItemCallsAndSkipsObjectsOfAnotherKind) {
  std::map<std::string, std::vector<k8s::ObjectPtr>> objects;
  objects["pods"] = {Obj(R"({"kind":"Pod","metadata":{"name":"a"}})"), Obj(R"({"kind":"Node","metadata":{"name":"x"}})"),
                     Obj(R"({"metadata":{"name":"no-kind"}})")};
  auto c = NewFixtureCluster("fx", objects);
  EXPECT_TRUE(c->ItemCalls().empty());
  c->CountItemCalls();
  std::vector<std::string> names;
  for (const auto& p : c->Pods()) names.emplace_back(p.Name());
  EXPECT_THAT(names, ElementsAre("a", "no-kind"));
  (void)c->items("nodes");
  (void)c->items("pods");
  EXPECT_EQ(c->ItemCalls(), (std::map<std::string, int>{{"nodes", 1}, {"pods", 2}}));
}

TEST(FixtureCluster, WaitForFixturesNamesTheShortKind) {
  auto c = NewFixtureCluster("fx", FixtureObjects({Objects()[0]}));
  auto objs = Objects();
  EXPECT_TRUE(c->WaitForFixtures({objs[0]}, std::chrono::nanoseconds(0)).has_value());
  auto st = c->WaitForFixtures(objs, std::chrono::nanoseconds(0));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "informers did not sync in 0s: namespaces (0 of 3) — every read below would have run against an "
            "empty cache");
  auto nokind = c->WaitForFixtures({Obj(R"({"metadata":{"name":"x","namespace":"y"}})")}, std::chrono::seconds(1));
  ASSERT_FALSE(nokind.has_value());
  EXPECT_EQ(nokind.error().Message(), "cannot resolve a Kind for \"y/x\": the object names no kind");
}

// ---- Transforms ----------------------------------------------------------------------------

TEST(StripTransform, KeepsCachesSmallAndSecretsOut) {
  const std::string r = base::Base64Encode(kRedactedValue);
  struct Case {
    std::string name;
    bool secrets;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"managed fields and last-applied go", false,
       R"({"metadata":{"name":"a","managedFields":[{"manager":"m"}],"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}","keep":"me"}}})",
       R"({"metadata":{"name":"a","annotations":{"keep":"me"}}})"},
      {"only last-applied leaves an empty map", false,
       R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}}})",
       R"({"metadata":{"annotations":{}}})"},
      {"no annotations stay none", false, R"({"metadata":{"name":"a"}})", R"({"metadata":{"name":"a"}})"},
      {"data of other kinds is kept", false, R"({"data":{"k":"v"},"stringData":{"x":"y"}})",
       R"({"data":{"k":"v"},"stringData":{"x":"y"}})"},
      {"opaque secret, tls.crt too", true, R"({"type":"Opaque","data":{"tls.crt":"Y2VydA==","p":"cA=="}})",
       R"({"type":"Opaque","data":{"tls.crt":")" + r + R"(","p":")" + r + R"("}})"},
      {"tls secret keeps its certificate, type after data", true,
       R"({"data":{"tls.crt":"Y2VydA==","tls.key":"a2V5","ca.crt":"Y2E="},"type":"kubernetes.io/tls"})",
       R"({"data":{"tls.crt":"Y2VydA==","tls.key":")" + r + R"(","ca.crt":")" + r + R"("},"type":"kubernetes.io/tls"})"},
      {"string data dropped", true, R"({"stringData":{"x":"y"},"metadata":{"name":"s","managedFields":[]}})",
       R"({"metadata":{"name":"s"}})"},
      {"nested data untouched", true, R"({"spec":{"data":{"k":"v"}}})", R"({"spec":{"data":{"k":"v"}}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = Obj(tc.in, &stripTransform(tc.secrets));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ToJson(), tc.want);
  }
  EXPECT_EQ(&stripTransformFor({"", "v1", "secrets"}), &stripTransform(true));
  EXPECT_EQ(&stripTransformFor({"", "v1", "configmaps"}), &stripTransform(false));
  EXPECT_EQ(&stripTransformFor({"example.com", "v1", "secrets"}), &stripTransform(false));
}

TEST(StripTransform, DefinitionsLoseSchemasStatusAndManagedFields) {
  auto o = Obj(R"({"metadata":{"name":"w.example.com","managedFields":[{}]},"spec":{"group":"example.com",)"
               R"("versions":[{"name":"v1","schema":{"x":1},"subresources":{"status":{}},"additionalPrinterColumns":[{"name":"A"}]},)"
               R"({"name":"v2","schema":{}}]},"status":{"storedVersions":["v1"]}})",
               &stripCRDSchemas());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->ToJson(), R"({"metadata":{"name":"w.example.com"},"spec":{"group":"example.com","versions":[)"
                         R"({"name":"v1","additionalPrinterColumns":[{"name":"A"}]},{"name":"v2"}]}})");
}

// ---- Helpers -------------------------------------------------------------------------------

TEST(Helpers, ShortDurationsAndAges) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{{seconds(59), "59s"}, {milliseconds(59900), "59s"}, {seconds(60), "1m"},
                                          {minutes(59), "59m"}, {hours(1), "1h"}, {hours(47), "1d"},
                                          {hours(48), "2d"}, {seconds(-5), "0s"}}) {
    EXPECT_EQ(durShort(tc.d), tc.want) << tc.d.count();
  }
  base::ManualClock clock(base::FromUnixSeconds(1'800'000'000));
  EXPECT_EQ(agoShort(base::SysTime{}, clock), "");
  EXPECT_EQ(agoShort(clock.Now() - minutes(3), clock), "3m");
}

TEST(Helpers, EventTimes) {
  struct Case {
    std::string name;
    std::string json;
    std::string last, first;
  };
  const std::vector<Case> cases = {
      {"last and first timestamps",
       R"({"lastTimestamp":"2026-01-02T03:04:05Z","firstTimestamp":"2026-01-01T00:00:00Z","metadata":{"creationTimestamp":"2025-01-01T00:00:00Z"}})",
       "2026-01-02T03:04:05Z", "2026-01-01T00:00:00Z"},
      {"a series: its last observation, first seen at creation",
       R"({"lastTimestamp":null,"series":{"count":4,"lastObservedTime":"2026-01-03T00:00:00.123456Z"},"eventTime":"2026-01-02T00:00:00.000000Z","metadata":{"creationTimestamp":"2026-01-01T10:00:00Z"}})",
       "2026-01-03T00:00:00Z", "2026-01-01T10:00:00Z"},
      {"only an event time", R"({"eventTime":"2026-01-02T00:00:00.000001Z","metadata":{"creationTimestamp":"2026-01-01T10:00:00Z"}})",
       "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"only the creation time", R"({"metadata":{"creationTimestamp":"2026-01-01T10:00:00Z"}})", "2026-01-01T10:00:00Z",
       "2026-01-01T10:00:00Z"},
      {"nothing", R"({"metadata":{}})", "", ""},
  };
  auto text = [](base::SysTime t) { return t == base::SysTime{} ? std::string() : base::FormatRFC3339(t); };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    k8s::Event ev(Obj(tc.json));
    EXPECT_EQ(text(eventTime(ev)), tc.last);
    EXPECT_EQ(text(eventFirstTime(ev)), tc.first);
  }
}

TEST(Conditions, ReadStatusConditions) {
  k8s::Pod ready(Obj(R"({"status":{"phase":"Pending","conditions":[{"type":"Ready","status":"True"}]}})"));
  k8s::Pod unready(Obj(R"({"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"Ready","status":"True"}]}})"));
  EXPECT_TRUE(conditions::PodIsReady(ready));
  EXPECT_FALSE(conditions::PodIsReady(unready));
  EXPECT_FALSE(conditions::PodIsReady(k8s::Pod(Obj("{}"))));

  k8s::Node node(Obj(R"({"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"MemoryPressure","status":"True"}]}})"));
  EXPECT_EQ(conditions::NodeCond(node, "Ready"), "False");
  EXPECT_EQ(conditions::NodeCond(node, "MemoryPressure"), "True");
  EXPECT_EQ(conditions::NodeCond(node, "DiskPressure"), "Unknown");

  k8s::Job job(Obj(R"({"status":{"conditions":[{"type":"Failed","status":"True"},{"type":"Complete","status":"False"}]}})"));
  EXPECT_TRUE(conditions::JobCond(job, "Failed"));
  EXPECT_FALSE(conditions::JobCond(job, "Complete"));
  EXPECT_FALSE(conditions::JobCond(job, "Suspended"));

  k8s::Deployment stuck(Obj(R"({"status":{"conditions":[{"type":"Available","status":"True"},)"
                            R"({"type":"Progressing","status":"False","reason":"ProgressDeadlineExceeded"}]}})"));
  k8s::Deployment fine(Obj(R"({"status":{"conditions":[{"type":"Progressing","status":"True","reason":"NewReplicaSetAvailable"}]}})"));
  EXPECT_TRUE(conditions::ProgressDeadlineExceeded(stuck));
  EXPECT_FALSE(conditions::ProgressDeadlineExceeded(fine));
}

}  // namespace
}  // namespace torvane::kube
