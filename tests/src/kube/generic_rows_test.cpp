// Rows of non-core types against the fake API server: printer columns of every type, a pack that
// describes a custom resource, metadata rows, refusals; the "crds" blob; pack relations and the
// objects of a gvk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/engine/pack/pack.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/cluster.h"
#include "src/kube/rows_internal.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/src/kube/lists_fixture.h"

namespace torvane::kube {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::WaitFor;

using testing::kNow;

constexpr const char* kGadgetCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "gadgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced", "names": {"plural": "gadgets", "kind": "Gadget"},
    "versions": [
      {"name": "v1", "served": true, "storage": true,
       "additionalPrinterColumns": [
         {"name": "Name", "type": "string", "jsonPath": ".metadata.name"},
         {"name": "Age", "type": "date", "jsonPath": ".metadata.creationTimestamp"},
         {"name": "Status", "type": "string", "jsonPath": ".status.phase", "priority": 0},
         {"name": "Debug", "type": "string", "jsonPath": ".status.debug", "priority": 1},
         {"name": "status", "type": "string", "jsonPath": ".status.other"},
         {"name": "Replicas", "type": "integer", "jsonPath": ".spec.replicas"},
         {"name": "Ratio", "type": "number", "jsonPath": ".status.ratio"},
         {"name": "Enabled", "type": "boolean", "jsonPath": ".spec.enabled"},
         {"name": "Last Seen", "type": "date", "jsonPath": ".status.lastSeen"},
         {"name": "Spare", "type": "string", "jsonPath": ".spec.spare"}]},
      {"name": "v1alpha1", "served": true, "storage": false,
       "additionalPrinterColumns": [{"name": "Old", "type": "string", "jsonPath": ".spec.old"}]}]}
})";

// Cluster-scoped, eight columns of priority 0: the first six are kept, one of them does not parse.
constexpr const char* kGizmoCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "gizmos.example.com"},
  "spec": {"group": "example.com", "scope": "Cluster", "names": {"plural": "gizmos", "kind": "Gizmo"},
    "versions": [{"name": "v1", "served": true, "storage": true,
       "additionalPrinterColumns": [
         {"name": "Items", "type": "integer", "jsonPath": ".spec.items[*]"},
         {"name": "Broken", "type": "string", "jsonPath": ".spec["},
         {"name": "Nested", "type": "string", "jsonPath": ".spec.nested"},
         {"name": "Missing", "type": "string", "jsonPath": ".status.nothing"},
         {"name": "Nulls", "type": "string", "jsonPath": ".spec.nulls[*]"},
         {"name": "When", "type": "date", "jsonPath": ".spec.when"},
         {"name": "Seventh", "type": "string", "jsonPath": ".spec.x"},
         {"name": "Eighth", "type": "string", "jsonPath": ".spec.y"}]}]}
})";

// No printer columns: metadata rows.
constexpr const char* kPlainCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "plains.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced", "names": {"plural": "plains", "kind": "Plain"},
    "versions": [{"name": "v1", "served": true, "storage": true}]}
})";

constexpr const char* kWidgetCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.example.com"},
  "spec": {"group": "example.com", "scope": "Namespaced", "names": {"plural": "widgets", "kind": "Widget"},
    "versions": [{"name": "v1", "served": true, "storage": true,
       "additionalPrinterColumns": [{"name": "Size", "type": "string", "jsonPath": ".spec.size"}]}]}
})";

constexpr const char* kWidgetPack = R"(pack: demo
label: Demo Widgets
install:
  name: widget-operator
  description: The Widget CRD and its controller.
  manifests: |
    apiVersion: apiextensions.k8s.io/v1
    kind: CustomResourceDefinition
    metadata:
      name: widgets.example.com
    ---
    apiVersion: apps/v1
    kind: Deployment
    metadata:
      name: widget-controller
      namespace: widgets
    spec:
      template:
        spec:
          hostNetwork: true
          containers:
          - name: manager
            image: example.com/widget-controller:1.0
resources:
- gvk: example.com/v1/Widget
  group: Demo
  label: Widgets
  icon: cube
  columns:
  - name: Phase
    value: object.status.phase
    tone: 'object.status.phase == "Ready" ? "ok" : "err"'
  - name: Disk
    value: string(object.status.diskUsed)
    use: object.status.diskUsed
    cap: object.spec.diskSize
  - name: Age
    value: age
  related:
  - to: v1/ConfigMap
    name: object.spec.configRef
    rel: configures
  - to: v1/Secret
    name: object.spec.secretRef
    namespace: '"vault"'
    rel: uses
  - to: v1/Pod
    match: object.metadata.labels.widget == owner.metadata.name
    rel: runs
  - to: example.com/v1/Gadget
    match: 'true'
    rel: pairs
  prometheus:
    queries:
      requests: sum(rate(widget_requests_total{widget="${name}"}[5m]))
pages:
- id: overview
  label: Widget overview
  group: Demo
  icon: chart
  layout:
  - {type: markdown, text: hello}
- id: plain
  label: Plain page
  layout:
  - {type: markdown, text: hi}
tabs:
- id: usage
  label: Usage
  kinds: [example.com/v1/Widget, v1/Pod, example.com/v1/Nothing]
  layout:
  - {type: markdown, text: x}
- id: lost
  kinds: [example.com/v9/Nothing]
  layout:
  - {type: markdown, text: x}
atlas:
  hide: [v1/ConfigMap, v1/Secret]
)";

constexpr const char* kOtherPack = R"(pack: zz-other
resources:
- gvk: example.com/v1/Gizmo
  columns:
  - {name: Kind, value: object.kind}
atlas:
  hide: [v1/Secret, v1/Event]
)";

class GenericRowsTest : public testing::FakeClusterTest {
 protected:
  void Put(const std::string& json) { ASSERT_TRUE(server_->Put(json).has_value()) << json; }

  // Rows of the key once `ready` holds for them.
  RowMap RowsWhen(const ClusterPtr& c, const std::string& key, const std::string& ns,
                  const std::function<bool(const RowMap&)>& ready) {
    RowMap rows;
    EXPECT_TRUE(WaitFor([&] {
      auto r = c->GenericRows(key, ns);
      if (!r) return false;
      rows = std::move(*r);
      return ready(rows);
    })) << key;
    return rows;
  }

  base::ManualClock clock_{kNow};
};

TEST_F(GenericRowsTest, PrinterColumnsOfEveryType) {
  Put(kGadgetCRD);
  Put(kGizmoCRD);
  Put(R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g1","namespace":"a","creationTimestamp":"2026-03-01T09:00:00Z"},)"
      R"("spec":{"replicas":3,"enabled":true},"status":{"phase":"RUNNING","ratio":0.25,"lastSeen":"2026-03-01T09:00:00Z","other":"x"}})");
  Put(R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g2","namespace":"b","creationTimestamp":"2026-03-01T09:00:00Z"},)"
      R"("spec":{"enabled":false},"status":{"phase":"Pending!","ratio":2.0,"lastSeen":"not a time"}})");
  Put(R"({"apiVersion":"example.com/v1","kind":"Gizmo","metadata":{"name":"z1","creationTimestamp":"2026-03-01T09:00:00Z"},)"
      R"("spec":{"items":[1,2,3,4,5,6,7,8,9,10],"nested":{"b":1,"a":"x"},"nulls":[null,null],"when":"soon"}})");
  ClusterOptions opts;
  opts.clock = &clock_;
  auto c = StartCluster(kScopeAll, opts);

  ASSERT_TRUE(WaitFor([&] { return !c->crdPrinterColumns("example.com/v1/gadgets").empty(); }));
  std::vector<std::string> keys;
  for (const CRColumn& col : c->crdPrinterColumns("example.com/v1/gadgets")) keys.push_back(col.Key);
  EXPECT_THAT(keys, ElementsAre("name", "status", "replicas", "ratio", "enabled", "lastseen"));
  EXPECT_EQ(c->crdPrinterColumns("example.com/v1/gadgets")[5], (CRColumn{"lastseen", "Last Seen", "date", ".status.lastSeen"}));
  EXPECT_EQ(c->crdPrinterColumns("example.com/v1alpha1/gadgets").size(), 1u);
  EXPECT_TRUE(c->crdPrinterColumns("example.com/v2/gadgets").empty());
  EXPECT_TRUE(c->crdPrinterColumns("v1/pods").empty());
  EXPECT_TRUE(c->crdPrinterColumns("nonsense").empty());

  RowMap rows = RowsWhen(c, "example.com/v1/gadgets", "", [](const RowMap& r) {
    return r.size() == 2 && r.begin()->second.Cells.size() == 6;
  });
  ASSERT_EQ(rows.size(), 2u);
  const Row& g1 = rows.at("a/g1");
  EXPECT_EQ(g1.Created, "2026-03-01T09:00:00Z");
  auto cell_of = [](const Row& r, const std::string& k) {
    const Cell& c = r.Cells.at(k);
    return c.T + "|" + c.Tone;
  };
  EXPECT_EQ(cell_of(g1, "name"), "g1|");
  EXPECT_EQ(cell_of(g1, "status"), "RUNNING|ok");  // case ignored
  EXPECT_EQ(cell_of(g1, "replicas"), "3|");
  EXPECT_EQ(cell_of(g1, "ratio"), "0.25|");
  EXPECT_EQ(cell_of(g1, "enabled"), "true|ok");
  EXPECT_EQ(cell_of(g1, "lastseen"), "3h|");
  const Row& g2 = rows.at("b/g2");
  EXPECT_EQ(cell_of(g2, "status"), "Pending!|");  // a word with more around it has no tone
  EXPECT_EQ(cell_of(g2, "replicas"), "\u2013|muted");
  EXPECT_EQ(cell_of(g2, "ratio"), "2|");  // an integral float shows no fraction
  EXPECT_EQ(cell_of(g2, "enabled"), "false|err");
  EXPECT_EQ(cell_of(g2, "lastseen"), "not a time|");

  // One namespace of a namespaced type.
  auto only_b = c->GenericRows("example.com/v1/gadgets", "b");
  ASSERT_TRUE(only_b.has_value());
  EXPECT_THAT(std::vector<std::string>({only_b->begin()->first}), ElementsAre("b/g2"));
  EXPECT_EQ(only_b->size(), 1u);

  // A cluster-scoped type ignores the namespace; the column that does not parse has no cell.
  RowMap gizmos = RowsWhen(c, "example.com/v1/gizmos", "a", [](const RowMap& r) {
    return r.size() == 1 && !r.begin()->second.Cells.empty();
  });
  ASSERT_EQ(gizmos.size(), 1u);
  const Row& z1 = gizmos.at("/z1");
  EXPECT_EQ(z1.Namespace, "");
  std::vector<std::string> cells;
  for (const auto& [k, v] : z1.Cells) cells.push_back(k + "=" + v.T);
  EXPECT_THAT(cells, ElementsAre("items=1, 2, 3, 4, 5, 6, 7, 8 +2 more", "missing=\u2013", R"(nested={"a":"x","b":1})",
                                 "nulls=\u2013", "when=soon"));
}

TEST_F(GenericRowsTest, MetadataRowsAndRefusals) {
  Put(kPlainCRD);
  Put(R"({"apiVersion":"example.com/v1","kind":"Plain","metadata":{"name":"p1","namespace":"a","creationTimestamp":"2026-03-01T09:00:00Z"}})");
  Put(R"({"apiVersion":"example.com/v1","kind":"Plain","metadata":{"name":"p2","namespace":"b","creationTimestamp":"2026-03-01T09:00:00Z"}})");
  Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web","namespace":"a"},"spec":{"containers":[{"name":"c"}]}})");
  auto c = StartCluster(kScopeLazy);

  RowMap plains = RowsWhen(c, "example.com/v1/plains", "", [](const RowMap& r) { return r.size() == 2; });
  ASSERT_EQ(plains.size(), 2u);
  const Row& p1 = plains.at("a/p1");
  EXPECT_EQ(p1.Name, "p1");
  EXPECT_EQ(p1.Created, "2026-03-01T09:00:00Z");
  EXPECT_TRUE(p1.Cells.empty());
  EXPECT_FALSE(ClusterTestPeer::HasFullWatch(*c, "example.com/v1/plains"));  // metadata only

  // A core resource key gives the core rows.
  RowMap pods = RowsWhen(c, "v1/pods", "a", [](const RowMap& r) { return r.size() == 1; });
  EXPECT_TRUE(pods.at("a/web").Pod.has_value());

  // The definitions' own type keeps whole objects: no metadata rows.
  ASSERT_TRUE(WaitFor([&] {
    auto crds = c->GenericInformer(kCRDKey, false);
    return crds && crds->HasSynced();
  }));
  auto defs = c->GenericRows(kCRDKey, "");
  ASSERT_TRUE(defs.has_value());
  EXPECT_TRUE(defs->empty());

  for (std::string key : {"coordination.k8s.io/v1/leases", "v1/endpoints", "events.k8s.io/v1/events", "nonsense",
                          "a/b/c/d"}) {
    auto r = c->GenericRows(key, "");
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(apierr::HTTPStatus(r.error()), 404) << key;
    EXPECT_EQ(r.error().Message(), fmt::format("resource {} is not watchable", base::Quote(key)));
  }
  // A fixture cluster watches nothing.
  auto fx = NewFixtureCluster("fx", {});
  EXPECT_FALSE(fx->GenericRows("example.com/v1/plains", "").has_value());
}

// A type of a group that did not answer the last sweep is not refused for good: its list says "not
// yet" (the hub tries a failed topic again), and has rows once the group answers a sweep.
TEST_F(GenericRowsTest, ATypeOfAGroupThatDidNotAnswerIsNotYetListable) {
  Put(kPlainCRD);
  server_->FailGroupVersion("example.com/v1");
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(Discovered(c));
  const std::string key = "example.com/v1/plains";
  auto refused = c->GenericRows(key, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(apierr::HTTPStatus(refused.error()), 503);
  EXPECT_EQ(refused.error().Message(),
            "resource \"example.com/v1/plains\" cannot be listed yet: example.com/v1 did not answer the last discovery");
  // A group that answered keeps the refusal of a type it does not serve.
  auto unknown = c->GenericRows("apps/v1/gadgets", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "resource \"apps/v1/gadgets\" is not watchable");

  server_->RestoreGroupVersion("example.com/v1");
  c->discoverOnce();
  EXPECT_TRUE(RowsWhen(c, key, "", [](const RowMap& r) { return r.empty(); }).empty());
}

// A "cr" topic names its type in text the caller chose. Each distinct spelling of "v1/pods?x=N" once
// started a watch caching every pod, which outlived the session; now a watch starts only for a key
// of Kubernetes' shape whose type discovery has catalogued.
TEST_F(GenericRowsTest, OnlyCataloguedTypesOfKubernetesShapeAreWatched) {
  Put(kPlainCRD);
  Put(R"({"apiVersion":"example.com/v1","kind":"Plain","metadata":{"name":"p1","namespace":"a"}})");
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] { return c->ResourceInfo("example.com/v1/plains").has_value(); }));
  server_->ClearRequests();
  for (const std::string key : {"v1/pods?x=1", "v1/pods?x=2", "example.com/v1/plains?x=1", "example.com/v1/plains#",
                                "example.com/v1/plains\r\nX-Evil: 1", "example.com/v1/Plains", "/v1/", "a//",
                                "example.com/v1/nothings", "example.com/v2/plains", "v1/secrets?"}) {
    auto r = c->GenericRows(key, "");
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(apierr::HTTPStatus(r.error()), 404) << key;
    EXPECT_EQ(c->GenericInformer(key, false), nullptr) << key;
    EXPECT_EQ(c->EnsureGenericFull(key), nullptr) << key;
  }
  for (const auto& r : server_->Requests()) {
    if (r.query.find("x=") != std::string::npos || r.path.find("nothings") != std::string::npos ||
        r.path.find("/v2/") != std::string::npos || r.path.find("Plains") != std::string::npos) {
      ADD_FAILURE() << "sent: " << r.method << " " << r.path << "?" << r.query;
    }
  }
  // The catalogued type is watched.
  RowMap plains = RowsWhen(c, "example.com/v1/plains", "", [](const RowMap& r) { return r.size() == 1; });
  EXPECT_EQ(plains.size(), 1u);
}

TEST_F(GenericRowsTest, CRDBlobWithoutPacksAndBeforeAnyRead) {
  Put(kGadgetCRD);
  Put(kPlainCRD);
  Put(R"({"apiVersion":"example.com/v1","kind":"Plain","metadata":{"name":"p1","namespace":"a"}})");
  auto c = StartCluster(kScopeLazy);
  ASSERT_TRUE(WaitFor([&] {
    // The preferred version of each group is catalogued: gadgets v1 and plains v1.
    return c->CRDsSnapshot().as_object().at("crds").as_array().size() == 2;
  }));
  boost::json::value blob = c->CRDsSnapshot();
  EXPECT_EQ(boost::json::serialize(blob.at("crds").at(0)),
            R"({"gvr":"example.com/v1/gadgets","kind":"Gadget","group":"example.com","namespaced":true,"count":-1,)"
            R"("columns":[{"key":"name","label":"Name","type":"string"},{"key":"status","label":"Status","type":"string"},)"
            R"({"key":"replicas","label":"Replicas","type":"integer"},{"key":"ratio","label":"Ratio","type":"number"},)"
            R"({"key":"enabled","label":"Enabled","type":"boolean"},{"key":"lastseen","label":"Last Seen","type":"date"}]})");
  EXPECT_EQ(blob.at("crds").at(1).at("gvr"), "example.com/v1/plains");
  EXPECT_FALSE(blob.at("crds").at(1).as_object().contains("columns"));
  for (const char* k : {"installs", "coreExt", "packPages", "packTabs", "atlasHide"}) {
    EXPECT_TRUE(blob.at(k).is_null()) << k;
  }
  // Reading a type starts its watch: it is counted from then on.
  ASSERT_TRUE(c->GenericRows("example.com/v1/plains", "").has_value());
  ASSERT_TRUE(WaitFor([&] { return c->CRDsSnapshot().at("crds").at(1).at("count") == 1; }));
  EXPECT_EQ(c->CRDsSnapshot().at("crds").at(0).at("count"), -1);

  // Without a definitions' watch nothing is owned.
  auto fx = NewFixtureCluster("fx", {});
  EXPECT_EQ(boost::json::serialize(fx->CRDsSnapshot()),
            R"({"crds":[],"installs":null,"coreExt":null,"packPages":null,"packTabs":null,"atlasHide":null})");
}

TEST_F(GenericRowsTest, APackDescribesACustomResource) {
  testing::PackDir dir(std::map<std::string, std::string>{{"demo.yaml", kWidgetPack}, {"other.yaml", kOtherPack}});
  Put(kWidgetCRD);
  Put(kGadgetCRD);
  Put(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"a","creationTimestamp":"2026-03-01T10:00:00Z",)"
      R"("labels":{"widget":"w1"}},"spec":{"size":"L","diskSize":100,"configRef":"w1-config","secretRef":"w1-secret"},)"
      R"("status":{"phase":"Ready","diskUsed":40}})");
  Put(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w2","namespace":"b","creationTimestamp":"2026-02-28T12:00:00Z"},)"
      R"("spec":{"size":"S"},"status":{"phase":"Broken"}})");
  Put(R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g1","namespace":"a"}})");
  Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"w1-pod","namespace":"a","labels":{"widget":"w1"}},"spec":{"containers":[{"name":"c"}]}})");
  Put(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"other-pod","namespace":"a","labels":{"widget":"w2"}},"spec":{"containers":[{"name":"c"}]}})");

  ClusterOptions opts;
  opts.clock = &clock_;
  auto c = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New(), opts);
  ASSERT_TRUE(c.has_value());
  clusters_.push_back(*c);
  ClusterPtr cl = *c;
  cl->SetPacks(dir.Load());
  cl->Start();

  const std::string key = "example.com/v1/widgets";
  // Until discovery catalogues the type no pack is found for it, and its printer columns show.
  RowMap rows = RowsWhen(cl, key, "", [](const RowMap& r) {
    return r.size() == 2 && r.begin()->second.Cells.contains("phase");
  });
  ASSERT_EQ(rows.size(), 2u);
  const Row& w1 = rows.at("a/w1");
  EXPECT_EQ(w1.Cells.at("phase").T, "Ready");
  EXPECT_EQ(w1.Cells.at("phase").Tone, "ok");
  EXPECT_EQ(w1.Cells.at("disk").T, "40");
  EXPECT_EQ(w1.Cells.at("disk").BarUse, 40);
  EXPECT_EQ(w1.Cells.at("disk").BarCap, 100);
  EXPECT_EQ(w1.Cells.at("age").T, "2h");
  EXPECT_FALSE(w1.Cells.contains("size"));  // pack columns win over printer columns
  const Row& w2 = rows.at("b/w2");
  EXPECT_EQ(w2.Cells.at("phase").Tone, "err");
  EXPECT_EQ(w2.Cells.at("disk").BarCap, 0);  // no capacity, no bar
  EXPECT_EQ(w2.Cells.at("age").T, "1d");

  // The blob: the pack's group, label, icon and columns (untyped) for the described type; printer
  // columns for the other; what the packs offer.
  boost::json::value blob;
  ASSERT_TRUE(WaitFor([&] {
    blob = cl->CRDsSnapshot();
    const auto& list = blob.at("crds").as_array();
    return list.size() == 2 && list[1].at("count") == 2;
  })) << boost::json::serialize(blob);
  const auto& crds = blob.at("crds").as_array();
  EXPECT_EQ(crds[0].at("gvr"), "example.com/v1/gadgets");
  EXPECT_EQ(crds[0].at("columns").as_array().size(), 6u);
  EXPECT_FALSE(crds[0].as_object().contains("packGroup"));
  EXPECT_EQ(boost::json::serialize(crds[1]),
            R"({"gvr":"example.com/v1/widgets","kind":"Widget","group":"example.com","namespaced":true,"count":2,)"
            R"("columns":[{"key":"phase","label":"Phase","type":""},{"key":"disk","label":"Disk","type":""},)"
            R"({"key":"age","label":"Age","type":""}],"packGroup":"Demo","packLabel":"Widgets","packIcon":"cube"})");
  EXPECT_EQ(boost::json::serialize(blob.at("installs")),
            R"([{"pack":"demo","name":"widget-operator","description":"The Widget CRD and its controller.",)"
            R"("privileges":["Uses the host network"],"objects":2}])");
  EXPECT_TRUE(blob.at("coreExt").is_null());
  EXPECT_EQ(boost::json::serialize(blob.at("packPages")),
            R"([{"ref":"demo/overview","label":"Widget overview","group":"Demo","icon":"chart"},)"
            R"({"ref":"demo/plain","label":"Plain page","group":"Demo Widgets"}])");
  EXPECT_EQ(boost::json::serialize(blob.at("packTabs")),
            R"([{"ref":"demo/usage","label":"Usage","kinds":["example.com/v1/widgets","pods"]},)"
            R"({"ref":"demo/lost","label":"lost","kinds":[]}])");
  EXPECT_EQ(boost::json::serialize(blob.at("atlasHide")), R"(["v1/ConfigMap","v1/Secret","v1/Event"])");

  // Relations: references (a missing namespace takes the object's), then query matches (the
  // candidates' full-object watch starts on the first call, so its objects come later).
  std::pair<std::string, std::vector<PackRelation>> related;
  ASSERT_TRUE(WaitFor([&] {
    related = cl->PackRelations(key, "a", "w1");
    return related.second.size() == 4;
  }));
  const auto& [kind, rels] = related;
  EXPECT_EQ(kind, "Widget");
  std::vector<std::string> got;
  for (const PackRelation& r : rels) got.push_back(fmt::format("{} {}/{} {}", r.Kind, r.NS, r.Name, r.Rel));
  EXPECT_THAT(got, ElementsAre("ConfigMap a/w1-config configures", "Secret vault/w1-secret uses", "Pod a/w1-pod runs",
                               "Gadget a/g1 pairs"));
  EXPECT_EQ(cl->PackRelations(key, "a", "nope").second.size(), 0u);
  EXPECT_EQ(cl->PackRelations(key, "a", "nope").first, "Widget");
  EXPECT_EQ(cl->PackRelations("example.com/v1/gadgets", "a", "g1").first, "");

  // Objects of a gvk: core kinds from their caches, catalogued types from a full-object watch,
  // nothing for a kind that is neither.
  ASSERT_TRUE(WaitFor([&] {
    auto pods = cl->objectsOfGVK("v1/Pod");
    return pods && pods->size() == 2;
  }));
  auto widgets = cl->objectsOfGVK("example.com/v1/Widget");
  ASSERT_TRUE(widgets.has_value());
  EXPECT_EQ(widgets->size(), 2u);
  EXPECT_FALSE(cl->objectsOfGVK("example.com/v1/Nothing").has_value());
  EXPECT_FALSE(cl->objectsOfGVK("Pod").has_value());
}

TEST_F(GenericRowsTest, ManyQueryMatchesAreCappedAt200) {
  testing::PackDir dir(std::map<std::string, std::string>{{"demo.yaml", kWidgetPack}});
  Put(kWidgetCRD);
  Put(kGadgetCRD);
  Put(R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"a"},"spec":{"configRef":"c"}})");
  for (int i = 0; i < 500; ++i) {
    Put(fmt::format(R"({{"apiVersion":"example.com/v1","kind":"Gadget","metadata":{{"name":"g{:03}","namespace":"a"}}}})", i));
  }
  auto c = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New(), {});
  ASSERT_TRUE(c.has_value());
  clusters_.push_back(*c);
  (*c)->SetPacks(dir.Load());
  (*c)->Start();
  ASSERT_TRUE(WaitFor([&] {
    auto g = (*c)->objectsOfGVK("example.com/v1/Gadget");
    return g && g->size() == 500 && (*c)->PackRelations("example.com/v1/widgets", "a", "w1").second.size() > 0;
  }));
  auto rels = (*c)->PackRelations("example.com/v1/widgets", "a", "w1").second;
  EXPECT_EQ(rels.size(), 200u);  // 2 references and 198 matches
  EXPECT_EQ(rels[0].Kind, "ConfigMap");
  EXPECT_EQ(rels[2].Rel, "pairs");
}

}  // namespace
}  // namespace torvane::kube
