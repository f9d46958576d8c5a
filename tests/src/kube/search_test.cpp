// Search: the fuzzy score, query forms, limits and order over a fixture cluster, and the discovered
// types of a live cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/kube/cluster.h"
#include "src/kube/rows_internal.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/src/kube/lists_fixture.h"

namespace torvane::kube {
namespace {

using ::testing::ElementsAre;
using testing::Obj;
using testing::WaitFor;

TEST(FuzzyScore, TiersAndTheirOrder) {
  struct Case {
    std::string query, name;
    int want;
  };
  const std::vector<Case> cases = {
      {"nginx", "nginx", 1000},
      {"NGINX", "nginx", 1000},
      {"nginx", "nginx-7d9", 796},    // prefix, four extra bytes
      {"nginx", "my-nginx", 594},     // substring at offset 3, three extra bytes
      {"nginx", "n-g-i-n-x-1", 290},  // subsequence, six extra bytes, four gaps
      {"nginx", "nginy", 0},
      {"", "nginx", 0},
      {"nginx", "", 0},
      {"abc", "xaybzc", 294},          // characters before the first match are gaps too
      {"abc", "abxxxxxc", 300 - 5 - 5},
      {"ac", "a" + std::string(400, 'x') + "c", 1},  // at least 1
      {"/etc", "/etc/hosts", 794},
      // Full Unicode case mapping: the Kelvin sign is a K, capital dotted I lower-cases to two code
      // points, and a two-byte character passed over is one gap.
      {"k", "\u212A", 1000},
      {"\u00c9COLE", "\u00e9cole", 1000},
      {"i", "\u0130stanbul", 791},
      {"\u00e9a", "\u00fc\u00e9xa", 295},
  };
  for (const Case& tc : cases) EXPECT_EQ(fuzzyScore(tc.query, tc.name), tc.want) << tc.query << " ~ " << tc.name;
  EXPECT_EQ(lowerUnicode("ABC\xff" "\u00c9"), "abc\xff" "\u00e9");  // an invalid byte stays as it is
}

std::vector<std::string> Hits(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(fmt::format("{} {}/{} {}", h.Score, h.NS, h.Name, h.Kind));
  return out;
}

ClusterPtr SearchFixture() {
  std::vector<k8s::ObjectPtr> objs = {
      Obj(R"({"kind":"Pod","metadata":{"name":"coredns-5d78","namespace":"kube-system"}})"),
      Obj(R"({"kind":"Pod","metadata":{"name":"dns-probe","namespace":"monitoring"}})"),
      Obj(R"({"kind":"Service","metadata":{"name":"kube-dns","namespace":"kube-system"}})"),
      Obj(R"({"kind":"Service","metadata":{"name":"dns","namespace":"my-kube"}})"),
      Obj(R"({"kind":"Node","metadata":{"name":"dns-node"}})"),
      Obj(R"({"kind":"Namespace","metadata":{"name":"kube-system"}})"),
      Obj(R"({"kind":"Event","metadata":{"name":"dns","namespace":"kube-system"}})"),
      Obj(R"({"kind":"ConfigMap","metadata":{"name":"/etc","namespace":"default"}})"),
      Obj(R"({"kind":"ConfigMap","metadata":{"name":"etc","namespace":"default"}})"),
      Obj(R"({"kind":"ConfigMap","metadata":{"name":"x","namespace":"kube-system"}})"),
      Obj(R"({"kind":"ConfigMap","no":"metadata"})"),
  };
  return NewFixtureCluster("fx", FixtureObjects(objs));
}

TEST(Search, QueryForms) {
  auto c = SearchFixture();
  struct Case {
    std::string name, query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"blank", "  \t ", {}},
      {"plain name, events never", " dns\n",
       {"1000 my-kube/dns services", "795 /dns-node nodes", "794 monitoring/dns-probe pods",
        "590 kube-system/kube-dns services", "587 kube-system/coredns-5d78 pods"}},
      {"namespace containing kube, name dns", "kube/dns",
       {"1000 my-kube/dns services", "590 kube-system/kube-dns services", "587 kube-system/coredns-5d78 pods"}},
      {"namespace filter ignores case", "KUBE-S/dns",
       {"590 kube-system/kube-dns services", "587 kube-system/coredns-5d78 pods"}},
      {"namespace only: shortest names first", "kube-system/",
       {"799 kube-system/x configmaps", "792 kube-system/kube-dns services", "788 kube-system/coredns-5d78 pods"}},
      {"a leading slash is part of the name", "/etc", {"1000 default//etc configmaps"}},
      {"a name query with a slash", "default//etc", {"1000 default//etc configmaps"}},
  };
  for (const Case& tc : cases) EXPECT_THAT(Hits(c->Search(tc.query, 10)), ::testing::ElementsAreArray(tc.want)) << tc.name;
}

TEST(Search, LimitsAndTies) {
  std::vector<k8s::ObjectPtr> objs;
  // 60 equal scores: names decide, then namespaces, then kinds.
  for (int i = 59; i >= 0; --i) {
    objs.push_back(Obj(fmt::format(R"({{"kind":"Pod","metadata":{{"name":"app-{:02}","namespace":"ns-b"}}}})", i)));
    objs.push_back(Obj(fmt::format(R"({{"kind":"Service","metadata":{{"name":"app-{:02}","namespace":"ns-a"}}}})", i)));
  }
  objs.push_back(Obj(R"({"kind":"Secret","metadata":{"name":"app-00","namespace":"ns-a"}})"));
  auto c = NewFixtureCluster("fx", FixtureObjects(objs));
  for (int limit : {0, -1, 101, 500}) EXPECT_EQ(c->Search("app", limit).size(), 25u) << limit;
  EXPECT_EQ(c->Search("app", 100).size(), 100u);
  EXPECT_EQ(c->Search("app", 1).size(), 1u);
  auto hits = c->Search("app", 5);
  EXPECT_THAT(Hits(hits), ElementsAre("797 ns-a/app-00 secrets", "797 ns-a/app-00 services", "797 ns-b/app-00 pods",
                                      "797 ns-a/app-01 services", "797 ns-b/app-01 pods"));
  EXPECT_EQ(hits[0].KindLabel, "Secret");
  EXPECT_FALSE(hits[0].Generic);
}

class SearchLiveTest : public testing::FakeClusterTest {};

TEST_F(SearchLiveTest, DiscoveredTypesButNoEvents) {
  for (const char* crd : {
           R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"widgets.example.com"},)"
           R"("spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"widgets","kind":"Widget"},)"
           R"("versions":[{"name":"v1","served":true,"storage":true}]}})",
           R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition","metadata":{"name":"events.example.com"},)"
           R"("spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"events","kind":"Event"},)"
           R"("versions":[{"name":"v1","served":true,"storage":true}]}})",
       }) {
    ASSERT_TRUE(server_->Put(crd).has_value());
  }
  for (const char* o : {
           R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"probe-widget","namespace":"a"}})",
           R"({"apiVersion":"example.com/v1","kind":"Event","metadata":{"name":"probe-event","namespace":"a"}})",
           R"({"apiVersion":"v1","kind":"Event","metadata":{"name":"probe-core-event","namespace":"a"},"involvedObject":{"kind":"Pod","name":"x"}})",
           R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"probe-pod","namespace":"a"},"spec":{"containers":[{"name":"c"}]}})",
       }) {
    ASSERT_TRUE(server_->Put(o).has_value());
  }
  auto c = StartCluster();
  ASSERT_TRUE(WaitFor([&] {
    return c->Search("probe", 10).size() == 2 && c->GenericInformer("example.com/v1/events", false) != nullptr &&
           c->GenericInformer("example.com/v1/events", false)->GetStore().Size() == 1 && c->CountOf("events") == 1;
  }));
  auto hits = c->Search("probe", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (SearchHit{"pods", "a", "probe-pod", "Pod", false, 796}));
  EXPECT_EQ(hits[1], (SearchHit{"example.com/v1/widgets", "a", "probe-widget", "Widget", true, 793}));
}

}  // namespace
}  // namespace torvane::kube
