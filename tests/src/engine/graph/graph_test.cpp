// The graphs compared as JSON with golden files for a fixture cluster, plus the budget, the caps
// and the edge cases of each view.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/graph/builder.h"
#include "src/engine/graph/graph.h"
#include "src/engine/memview/memview.h"

namespace torvane::graph {

void PrintTo(const Node& n, std::ostream* os) { *os << boost::json::serialize(ToJson(n)); }
void PrintTo(const Edge& e, std::ostream* os) { *os << boost::json::serialize(ToJson(e)); }

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

fs::path TestData() {
  const char* src = std::getenv("TORVANE_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "tests/src/engine/graph/testdata";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture cluster, plus its custom resources.
engine::MemView Cluster() {
  engine::MemView v;
  auto st = v.AddText(ReadFile(TestData() / "cluster.yaml"));
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  v.custom_resources = {
      engine::CRMeta{"example.com/v1/databases", "Database", "shop", "orders", "cr-orders", {}},
      engine::CRMeta{"example.com/v1/clusterthings", "ClusterThing", "", "global", "cr-g", {}},
      engine::CRMeta{"example.com/v1/databases", "Database", "crs-only", "lonely", "cr-l", {}},
  };
  return v;
}

// One card or edge per line, so that a golden file reads and diffs line by line.
std::string Lines(const Graph& g) {
  std::string out = "nodes:\n";
  for (const Node& n : g.Nodes) out += boost::json::serialize(ToJson(n)) + "\n";
  out += "edges:\n";
  for (const Edge& e : g.Edges) out += boost::json::serialize(ToJson(e)) + "\n";
  return out;
}

void CheckGolden(const std::string& name, const Graph& g) {
  const fs::path p = TestData() / "golden" / name;
  const std::string got = Lines(g);
  if (std::getenv("TORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(p, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadFile(p)) << "golden " << name;
}

PodUse FixedUse(std::string_view, std::string_view pod) {
  return pod == "web-new-a" ? PodUse{120, 210} : PodUse{};
}

TEST(AtlasGoldenTest, ViewsOfTheFixtureCluster) {
  const engine::MemView v = Cluster();
  struct Case {
    std::string golden;
    std::string ns, open, mode;
    HiddenKinds hidden;
    bool show_rs;
  };
  const std::vector<Case> cases = {
      {"atlas_shop.txt", "shop", "", "", {}, false},
      {"atlas_shop_replicasets.txt", "shop", "", "", {}, true},
      {"atlas_summary.txt", "", "", "", {}, false},
      {"atlas_summary_open_shop.txt", "", "shop", "", {}, false},
      {"atlas_summary_hidden_pods.txt", "", "", "", {"Pod", "Namespace"}, false},
      {"atlas_nodes_open_n1.txt", "", "Node//n1", "nodes", {}, false},
      {"atlas_nodes_open_pending.txt", "shop", "Pending/pen", "nodes", {"Node"}, false},
      {"atlas_nodes_hidden_pods.txt", "", "", "nodes", {"Pod"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    CheckGolden(c.golden, BuildAtlasWith(v, c.ns, c.open, c.mode, 0, c.hidden, c.show_rs, FixedUse));
  }
}

TEST(RelatedGoldenTest, NeighbourhoodsOfTheFixtureCluster) {
  const engine::MemView v = Cluster();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pods", "web-new-a"}, {"services", "web"}, {"deployments", "web"},
      {"statefulsets", "cart"}, {"pods", "nightly-1-x"}};
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(kind + "/" + name);
    CheckGolden(fmt::format("related_{}_{}.txt", kind, name), BuildRelated(v, kind, "shop", name));
  }
}

TEST(AtlasTest, TheSameClusterInAnyListOrderGivesTheSameGraph) {
  const engine::MemView v = Cluster();
  engine::MemView reversed = v;
  auto rev = [](auto& list) { std::reverse(list.begin(), list.end()); };
  rev(reversed.pods);
  rev(reversed.hpas);
  rev(reversed.replica_sets);
  rev(reversed.services);
  rev(reversed.deployments);
  rev(reversed.custom_resources);
  EXPECT_EQ(BuildAtlasWith(v, "shop", "", "", 0, {}, true, FixedUse),
            BuildAtlasWith(reversed, "shop", "", "", 0, {}, true, FixedUse));
  EXPECT_EQ(BuildRelated(v, "deployments", "shop", "web"),
            BuildRelated(reversed, "deployments", "shop", "web"));
}

// A namespace "big" with n pods named p000... of the given phase, each mounting its own ConfigMap
// when `with_config`.
engine::MemView ManyPods(int n, std::string_view phase = "Running", bool with_config = false,
                         std::string_view labels = "{app: big}") {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += fmt::format(
        "kind: Pod\nmetadata: {{name: p{:03}, namespace: big, uid: u{}, labels: {}}}\n"
        "spec: {{containers: [{{name: c, image: x:1}}]{}}}\nstatus: {{phase: {}}}\n---\n",
        i, i, labels,
        with_config ? fmt::format(", volumes: [{{name: v, configMap: {{name: cm{:03}}}}}]", i) : "",
        phase);
  }
  engine::MemView v;
  auto st = v.AddText(text);
  EXPECT_TRUE(st.has_value());
  return v;
}

TEST(AtlasBudgetTest, TrimsToTheBudgetKeepingTroubleAndKnownKindsFirst) {
  // 30 pods (Pending: "warn") each with a ConfigMap ("muted", a known kind): 60 cards.
  const engine::MemView v = ManyPods(30, "Pending", true);
  EXPECT_EQ(BuildAtlasWith(v, "big", "", "", 0, {}, false, {}).Nodes.size(), 60u);
  EXPECT_EQ(BuildAtlasWith(v, "big", "", "", 60, {}, false, {}).Nodes.size(), 60u);
  const Graph g = BuildAtlasWith(v, "big", "", "", 40, {}, false, {});
  ASSERT_EQ(g.Nodes.size(), 40u);
  std::vector<std::string> kinds;
  for (const Node& n : g.Nodes) kinds.push_back(n.Kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "Pod"), 30);
  // The ConfigMaps with the lowest ids survive, in id order, and edges only join kept cards.
  EXPECT_EQ(g.Nodes.front().ID, "ConfigMap/big/cm000");
  EXPECT_EQ(g.Nodes[9].ID, "ConfigMap/big/cm009");
  EXPECT_EQ(g.Edges.size(), 10u);
  for (const Edge& e : g.Edges) EXPECT_EQ(e.Relation, "mounts");

  // A custom kind ranks below the known kinds.
  engine::MemView custom = v;
  custom.custom_resources.push_back(engine::CRMeta{"x/v1/things", "Thing", "big", "t", "t", {}});
  const Graph trimmed = BuildAtlasWith(custom, "big", "", "", 60, {}, false, {});
  EXPECT_EQ(trimmed.Nodes.size(), 60u);
  for (const Node& n : trimmed.Nodes) EXPECT_NE(n.Kind, "Thing");
}

TEST(AtlasBudgetTest, StructuralCardsAreNeverTrimmed) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += fmt::format("kind: Node\nmetadata: {{name: n{}}}\n---\n", i);
  }
  text += "kind: Pod\nmetadata: {name: p, namespace: a}\nspec: {}\nstatus: {phase: Pending}\n";
  engine::MemView v;
  ASSERT_TRUE(v.AddText(text).has_value());
  // 8 nodes and the bucket exceed a budget of 5: all structural cards stay, nothing else.
  const Graph g = BuildAtlasWith(v, "", "Pending/pen", "nodes", 5, {}, false, {});
  EXPECT_EQ(g.Nodes.size(), 9u);
  EXPECT_THAT(g.Edges, IsEmpty());
  EXPECT_EQ(g.Nodes.back().ID, "Pending/pen");
}

TEST(AtlasTest, HidingDeploymentsKeepsTheirReplicaSetsOwned) {
  const engine::MemView v = Cluster();
  const Graph g = BuildAtlasWith(v, "shop", "", "", 0, {"Deployment"}, false, {});
  for (const Node& n : g.Nodes) {
    EXPECT_NE(n.Kind, "Deployment");
    EXPECT_NE(n.ID, "ReplicaSet/shop/web-new");
  }
  for (const Edge& e : g.Edges) {
    EXPECT_FALSE(e.To == "Pod/shop/web-new-a" && e.Relation == "owns") << e.From;
  }
}

TEST(AtlasTest, AServiceWhosePodsAreAllHiddenHasNoEndpoints) {
  const engine::MemView v = Cluster();
  const Graph g = BuildAtlasWith(v, "shop", "", "", 0, {"Pod"}, false, {});
  auto it = std::find_if(g.Nodes.begin(), g.Nodes.end(),
                         [](const Node& n) { return n.ID == "Service/shop/cart"; });
  ASSERT_NE(it, g.Nodes.end());
  EXPECT_EQ(it->Status, "no endpoints");
  EXPECT_EQ(it->Tone, "err");
  EXPECT_EQ(it->Detail, "app=cart");
}

TEST(RelatedCapsTest, AServiceWalksTwentyOfItsPods) {
  engine::MemView v = ManyPods(45);
  ASSERT_TRUE(v.AddText("kind: Service\nmetadata: {name: big, namespace: big}\n"
                        "spec: {type: ClusterIP, selector: {app: big}}\n"
                        "---\nkind: Service\nmetadata: {name: none, namespace: big}\nspec: {}\n")
                  .has_value());
  const Graph g = BuildRelated(v, "services", "big", "big");
  ASSERT_EQ(g.Nodes.size(), 21u);
  EXPECT_EQ(g.Nodes.front().ID, "Pod/big/p000");
  EXPECT_EQ(g.Nodes[19].ID, "Pod/big/p019");
  const Node& svc = g.Nodes.back();
  EXPECT_TRUE(svc.Focus);
  EXPECT_EQ(svc.Status, "showing 20 of 45 pods");
  EXPECT_EQ(g.Edges.size(), 20u);
  for (const Edge& e : g.Edges) EXPECT_EQ(e, (Edge{"Service/big/big", e.To, "selects"}));

  const Graph none = BuildRelated(v, "services", "big", "none");
  ASSERT_EQ(none.Nodes.size(), 1u);
  EXPECT_EQ(none.Nodes[0].Status, "");
}

TEST(RelatedCapsTest, TheCardCapKeepsFocusThenTroubleThenKnownKinds) {
  // A StatefulSet with 20 pods, each pulling in its own ConfigMaps: more than 200 cards.
  auto build = [](int config_maps_per_pod) {
    std::string text =
        "kind: StatefulSet\nmetadata: {name: db, namespace: big, uid: ss}\n"
        "spec: {template: {spec: {}}}\n---\n";
    for (int i = 0; i < 20; ++i) {
      std::string volumes;
      for (int c = 0; c < config_maps_per_pod; ++c) {
        volumes += fmt::format("{{name: v{0}, configMap: {{name: cm{1:02}-{0:02}}}}},", c, i);
      }
      text += fmt::format(
          "kind: Pod\nmetadata: {{name: db-{:02}, namespace: big, uid: p{}, "
          "ownerReferences: [{{kind: StatefulSet, name: db, uid: ss}}]}}\n"
          "spec: {{volumes: [{}], containers: [{{name: c}}]}}\nstatus: {{phase: {}}}\n---\n",
          i, i, volumes, i == 7 ? "Failed" : "Running");
    }
    engine::MemView v;
    EXPECT_TRUE(v.AddText(text).has_value());
    return v;
  };
  // 1 focus + 20 pods + 20 x 8 ConfigMaps: under the cap, untrimmed.
  EXPECT_EQ(BuildRelated(build(8), "statefulsets", "big", "db").Nodes.size(), 181u);

  // 1 focus + 20 pods + 20 x 10 ConfigMaps = 221 cards. The focus stays, then the failed pod
  // ("err"); running pods ("ok") and ConfigMaps ("muted") rank alike as known kinds, so the
  // lowest ids go first: the ConfigMaps, whose ids sort before the pods'.
  const Graph g = BuildRelated(build(10), "statefulsets", "big", "db");
  ASSERT_EQ(g.Nodes.size(), 200u);
  const Node& focus = *std::find_if(g.Nodes.begin(), g.Nodes.end(),
                                    [](const Node& n) { return n.Focus; });
  EXPECT_EQ(focus.ID, "StatefulSet/big/db");
  EXPECT_EQ(focus.Status, "showing 200 of 221 cards");
  std::vector<std::string> pods;
  for (const Node& n : g.Nodes) {
    if (n.Kind == "Pod") pods.push_back(n.Name);
  }
  EXPECT_THAT(pods, ElementsAre("db-07"));
  auto has = [&g](std::string_view id) {
    return std::any_of(g.Nodes.begin(), g.Nodes.end(), [id](const Node& n) { return n.ID == id; });
  };
  EXPECT_TRUE(has("ConfigMap/big/cm19-07"));
  EXPECT_FALSE(has("ConfigMap/big/cm19-08"));
  // Edges to the dropped pods go with them.
  for (const Edge& e : g.Edges) EXPECT_TRUE(has(e.From) && has(e.To));
}

TEST(RelatedCapsTest, ANoteIsAppendedToAFocusStatusThatHasOne) {
  // A pending pod with 229 ConfigMaps: 230 cards, and the focus pod's status is its phase.
  std::string volumes;
  for (int c = 0; c < 229; ++c) volumes += fmt::format("{{name: v{0}, configMap: {{name: cm{0:03}}}}},", c);
  engine::MemView v;
  ASSERT_TRUE(v.AddText(fmt::format(
                            "kind: Pod\nmetadata: {{name: wide, namespace: big}}\n"
                            "spec: {{volumes: [{}], containers: [{{name: c}}]}}\nstatus: {{phase: Pending}}\n",
                            volumes))
                  .has_value());
  const Graph g = BuildRelated(v, "pods", "big", "wide");
  ASSERT_EQ(g.Nodes.size(), 200u);
  const Node& focus = *std::find_if(g.Nodes.begin(), g.Nodes.end(),
                                    [](const Node& n) { return n.Focus; });
  EXPECT_EQ(focus.Status, "Pending · showing 200 of 230 cards");
  EXPECT_EQ(g.Nodes.front().ID, "ConfigMap/big/cm000");
}

TEST(RelatedTest, DeploymentsWalkEveryReplicaSetUnderOneCap) {
  std::string text =
      "kind: Deployment\nmetadata: {name: web, namespace: big, uid: d}\nspec: {template: {spec: {}}}\n---\n";
  for (int r = 0; r < 3; ++r) {
    text += fmt::format(
        "kind: ReplicaSet\nmetadata: {{name: web-{0}, namespace: big, uid: rs{0}, "
        "ownerReferences: [{{kind: Deployment, name: web, uid: d}}]}}\nstatus: {{replicas: {1}}}\n---\n",
        r, r == 2 ? 15 : 0);
    for (int i = 0; i < (r == 1 ? 0 : 15); ++i) {
      text += fmt::format(
          "kind: Pod\nmetadata: {{name: web-{0}-{1:02}, namespace: big, uid: p{0}{1}, "
          "ownerReferences: [{{kind: ReplicaSet, name: web-{0}, uid: rs{0}}}]}}\n"
          "spec: {{}}\nstatus: {{phase: Running}}\n---\n",
          r, i);
    }
  }
  engine::MemView v;
  ASSERT_TRUE(v.AddText(text).has_value());
  const Graph g = BuildRelated(v, "deployments", "big", "web");
  int pods = 0, sets = 0;
  for (const Node& n : g.Nodes) {
    pods += n.Kind == "Pod";
    sets += n.Kind == "ReplicaSet";
  }
  EXPECT_EQ(sets, 3);
  EXPECT_EQ(pods, 20);  // 15 of web-0, then 5 of web-2
  const Node& focus = *std::find_if(g.Nodes.begin(), g.Nodes.end(),
                                    [](const Node& n) { return n.Focus; });
  EXPECT_EQ(focus.Status, "showing 20 of 30 pods");
}

TEST(RelatedTest, UnknownKindsAndMissingObjectsGiveAnEmptyGraph) {
  const engine::MemView v = Cluster();
  for (const auto& [kind, name] : std::vector<std::pair<std::string, std::string>>{
           {"jobs", "migrate"}, {"Pod", "web-new-a"}, {"pod", "web-new-a"}, {"pods", "nope"},
           {"deployments", "nope"}, {"daemonsets", "nope"}}) {
    EXPECT_EQ(BuildRelated(v, kind, "shop", name), Graph{}) << kind << " " << name;
  }
}

TEST(PackRelationsTest, AttachToTheFocusOrAddOne) {
  Graph g{{Node{.ID = "Pod/a/p", .Kind = "Pod", .NS = "a", .Name = "p", .Focus = true}}, {}};
  AddPackRelations(g, "Pod", "a", "p", {});
  EXPECT_EQ(g.Nodes.size(), 1u);
  const std::vector<PackRelation> rels = {{"Certificate", "a", "tls", "secures"},
                                          {"Pod", "a", "p", "self"}};
  AddPackRelations(g, "Pod", "a", "p", rels);
  ASSERT_EQ(g.Nodes.size(), 3u);
  EXPECT_EQ(g.Nodes[1].ID, "Certificate/a/tls");
  EXPECT_EQ(g.Nodes[2].ID, "Pod/a/p");  // appended even though the graph holds that id
  EXPECT_THAT(g.Edges, ElementsAre(Edge{"Pod/a/p", "Certificate/a/tls", "secures"},
                                   Edge{"Pod/a/p", "Pod/a/p", "self"}));

  Graph empty;
  AddPackRelations(empty, "Widget", "a", "w", {{{"Gadget", "a", "g", "uses"}}});
  ASSERT_EQ(empty.Nodes.size(), 2u);
  EXPECT_EQ(empty.Nodes[0], (Node{.ID = "Widget/a/w", .Kind = "Widget", .NS = "a", .Name = "w",
                                  .Focus = true}));
  EXPECT_THAT(empty.Edges, ElementsAre(Edge{"Widget/a/w", "Gadget/a/g", "uses"}));
}

TEST(GraphHelpersTest, HostTokensPluralAndBudgets) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> tokens = {
      {"http://CART.shop.svc:8080/api", {"http", "cart.shop.svc", "api"}},
      {"redis-0.redis:6379,9lives", {"redis-0.redis"}},
      {"", {}},
      {std::string(513, 'a'), {}},
      {std::string(512, 'a'), {std::string(512, 'a')}},
  };
  for (const auto& [value, want] : tokens) EXPECT_EQ(hostTokens(value), want) << value;
  EXPECT_EQ(plural(1, "pod"), "1 pod");
  EXPECT_EQ(plural(0, "pod"), "0 pods");
  EXPECT_EQ(plural(3, "active job"), "3 active jobs");
  EXPECT_TRUE(ValidNodeBudget(350));
  EXPECT_FALSE(ValidNodeBudget(300));
  EXPECT_EQ(BudgetOr(0), 500);
  EXPECT_EQ(BudgetOr(300), 500);
  EXPECT_EQ(BudgetOr(200), 200);
}

TEST(GraphJsonTest, EmptyFieldsAreLeftOutExceptTheFirstSeven) {
  EXPECT_EQ(boost::json::serialize(ToJson(Graph{{Node{.ID = "Pod/a/p", .Kind = "Pod"},
                                                 Node{.ID = "Node//n", .Ready = 2, .NodeName = "n",
                                                      .MemReqTotalMi = 5, .Detail = "d"}},
                                                {Edge{"a", "b", "owns"}}})),
            R"({"nodes":[{"id":"Pod/a/p","kind":"Pod","ns":"","name":"","status":"","tone":"",)"
            R"("focus":false},{"id":"Node//n","kind":"","ns":"","name":"","status":"","tone":"",)"
            R"("focus":false,"ready":2,"nodeName":"n","memReqTotalMi":5,"detail":"d"}],)"
            R"("edges":[{"from":"a","to":"b","relation":"owns"}]})");
}

}  // namespace
}  // namespace torvane::graph
