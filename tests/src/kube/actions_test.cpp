// The write actions against the fake API server: the request each one sends (method, path, content
// type, body), its refusals before any request, and the API's refusals passed on with their codes;
// server-side apply with its conflict summary; pack install bundles.
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "src/engine/pack/pack.h"
#include "src/kube/actions.h"
#include "src/kube/apierr/apierr.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status code and message of an error ("" and 0 for success).
struct Outcome {
  int code = 0;
  std::string message;
};
// Actions such as Delete and Scale return a Status, which carries no value. It converts to true on
// success, so the error is read after that test has ruled success out.
Outcome Of(const base::Status& st) {
  if (st) return {};
  return {apierr::HTTPStatus(st.error()), st.error().Message()};
}
// The counterpart for calls that return a value, such as ApplyYAML, BumpMemoryLimit and
// InstallInfoFor. The value itself is dropped, so a test that also needs it keeps the Result and
// reads it there.
template <typename T>
Outcome Of(const base::Result<T>& r) {
  if (r) return {};
  return {apierr::HTTPStatus(r.error()), r.error().Message()};
}

// The containers of web are chosen for the memory raise: app has a binary limit, big a decimal one
// that needs rounding, odd one that is no quantity, init is an ordinary init container, and proxy
// counts as a sidecar through restartPolicy Always. db sets a memory request but no memory limit,
// and agent has an empty pod spec. A change to a name or limit here changes the messages and
// patches expected in the BumpMemoryLimit tests.
constexpr const char* kWorkloads = R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  replicas: 2
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      initContainers:
      - {name: init, image: busybox, resources: {limits: {memory: 64Mi}}}
      - {name: proxy, image: envoy, restartPolicy: Always, resources: {limits: {memory: 100Mi}}}
      containers:
      - {name: app, image: nginx, resources: {limits: {memory: 512Mi, cpu: "1"}}}
      - {name: odd, image: nginx, resources: {limits: {memory: lots}}}
      - {name: big, image: nginx, resources: {limits: {memory: 1G}}}
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db, namespace: default}
spec:
  template:
    spec:
      containers:
      - {name: db, image: postgres, resources: {requests: {memory: 1Gi}, limits: {cpu: "2"}}}
---
apiVersion: apps/v1
kind: DaemonSet
metadata: {name: agent, namespace: default}
spec:
  template: {spec: {}}
---
apiVersion: v1
kind: Node
metadata: {name: node-a}
)";

// Gives each test a running cluster whose server already holds kWorkloads, a request log cleared
// after startup, and a clock that stands still until the test advances it. The pack tests derive
// from it and build further clusters against the same server.
class ActionsTest : public testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    // The objects are loaded before the cluster starts, so its first reads can already see them.
    ASSERT_TRUE(server_->LoadYaml(kWorkloads).has_value());
    ClusterOptions opts;
    // The restart stamp is taken from this clock, which is what lets a test compare the whole
    // patch body as text.
    opts.clock = &clock_;
    cluster_ = StartCluster(kScopeAll, opts);
    ASSERT_NE(cluster_, nullptr);
    // Comes last, so that requests made while the cluster started are not counted as a test's own.
    // Reads in the background may still arrive later, which is why most tests look at Writes() and
    // not at the whole log.
    server_->ClearRequests();
  }

  // The requests that write (every method but GET), in order.
  std::vector<fakeapi::RecordedRequest> Writes() const {
    // The cluster lists and watches on its own with GET while a test runs. Leaving GET out makes
    // the result depend on the action under test alone, so a test can demand an exact count.
    std::vector<fakeapi::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.method != "GET") out.push_back(r);
    }
    return out;
  }
  // Every request whose path contains `part`, in order.
  std::vector<fakeapi::RecordedRequest> RequestsTo(const std::string& part) const {
    // Reads are kept here, unlike in Writes(), so that a test can check that a GET came before a
    // PATCH. The match is by substring: "/deployments/web" would also match a deployment called
    // web2.
    std::vector<fakeapi::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.path.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // The stored object as JSON.
  json::value Stored(const std::string& resource, const std::string& ns, const std::string& name) const {
    // The server gives empty text for an object it does not hold. Parsing that would throw, so
    // null is returned in its place.
    std::string text = server_->Get(resource, ns, name);
    return text.empty() ? json::value() : json::parse(text);
  }

  // This instant is the restartedAt value expected in the restart tests. The cluster is given the
  // clock's address, so the clock is declared before cluster_: members are destroyed in reverse
  // order, and the clock outlives the fixture's pointer to the cluster.
  base::ManualClock clock_{base::ParseRFC3339("2024-05-01T12:30:00Z").value()};
  ClusterPtr cluster_;
  k8s::Context ctx_;
};

// ---- yamlDocs and conflictSummary ----------------------------------------------------------------

TEST(YamlDocs, SplitsAtSeparatorLinesAndDropsEmptyDocuments) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  // The rows pin down the rule: a separator starts in the first column with exactly three dashes,
  // followed by the line's end, a space or a tab, and the rest of that line is dropped. So "a:
  // 1\n--- b: 2\nc: 3" yields "a: 1" and "c: 3". The line break before a separator goes too,
  // whereas a document that ends with the text keeps its last one. A document with nothing but
  // blanks and comments is dropped, but comments beside content stay.
  const std::vector<Case> cases = {
      {"blank, comments and separators only", "\n# a\n---\n  \n--- # x\n#b\n", {}},
      {"separators around one document", "---\na: 1\n---\n", {"a: 1"}},
      {"a comment-only second document is dropped", "a: 1\n---\n# just a note\n", {"a: 1"}},
      {"content after '--- ' is lost", "a: 1\n--- b: 2\nc: 3", {"a: 1", "c: 3"}},
      {"trailing blanks and tabs after the marker", "a: 1\n--- \t\nb: 2", {"a: 1", "b: 2"}},
      {"an indented marker is no separator", "a: |\n  ---\n  x", {"a: |\n  ---\n  x"}},
      {"a carriage return after the marker is no separator", "a: 1\n---\r\nb: 2", {"a: 1\n---\r\nb: 2"}},
      {"comments and indentation are kept", "# head\n  a: 1\n", {"# head\n  a: 1\n"}},
      {"'----' is no separator", "a: 1\n----\nb: 2", {"a: 1\n----\nb: 2"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(yamlDocs(tc.text), tc.want) << tc.name;
}

TEST(ConflictSummary, KeepsTheTailFromConflictsWithAndCutsAt300Bytes) {
  // With one conflict the server writes "conflict with" in the singular, which does not match the
  // plural phrase searched for, so the whole message is kept.
  EXPECT_EQ(conflictSummary(base::Error("Apply failed with 1 conflict: conflict with \"kubectl\": .data.a")),
            "Apply failed with 1 conflict: conflict with \"kubectl\": .data.a");
  // The earlier "2 conflicts:" is no match either, because "with" does not follow it. The summary
  // starts at the second "conflicts" and keeps the line breaks of the field list.
  EXPECT_EQ(conflictSummary(base::Error("Apply failed with 2 conflicts: conflicts with \"x\":\n- .a\n- .b")),
            "conflicts with \"x\":\n- .a\n- .b");
  // The opening text is 19 bytes and the 200 letters add 400, which makes 419 and so passes the
  // limit. The first 300 bytes hold the opening and 281 bytes of letters, so the cut falls inside
  // the 141st letter. The ellipsis is added after the 300 bytes and not counted among them.
  std::string tail = "conflicts with \"m\":";
  for (int i = 0; i < 200; ++i) tail += "é";  // two bytes a letter: the cut is by bytes
  std::string got = conflictSummary(base::Error("Apply failed: " + tail));
  EXPECT_EQ(got, tail.substr(0, 300) + "…");
  // Exactly 300 bytes is still within the limit: nothing is cut and no ellipsis is added. Without
  // the phrase "conflicts with", the message is taken from its start.
  EXPECT_EQ(conflictSummary(base::Error(std::string(300, 'x'))), std::string(300, 'x'));
}

// ---- ApplyYAML --------------------------------------------------------------------------------------

TEST_F(ActionsTest, ApplyRefusesBadManifestsBeforeAnyWrite) {
  struct Case {
    std::string name, yaml;
    int code;
    std::string message;
  };
  // Messages are compared as prefixes, because the YAML and discovery rows end in text from the
  // parser or the lookup. The two-document row shows the order of the checks: neither document has
  // a kind, yet the refusal is about their number. Scale exists in apps/v1 just as a subresource
  // of the workloads, so it is no kind that can be applied. For web2 the namespace is demanded and
  // not defaulted, so that a write cannot land in a place the manifest does not name.
  const std::vector<Case> cases = {
      {"empty", "# nothing\n---\n\n", 400, "the manifest is empty"},
      {"two documents", "a: 1\n---\nb: 2\n", 400,
       "apply one document at a time (multi-document manifests are not supported here)"},
      {"not YAML", "a: [1, 2\n", 400, "invalid YAML: "},
      {"not a mapping", "- a\n- b\n", 400, "invalid YAML: "},
      {"no kind", "apiVersion: v1\nmetadata: {name: x, namespace: default}\n", 400,
       "manifest needs apiVersion, kind and metadata.name"},
      {"no name", "apiVersion: v1\nkind: ConfigMap\nmetadata: {namespace: default}\n", 400,
       "manifest needs apiVersion, kind and metadata.name"},
      {"no apiVersion", "kind: ConfigMap\nmetadata: {name: x, namespace: default}\n", 400,
       "manifest needs apiVersion, kind and metadata.name"},
      {"malformed apiVersion", "apiVersion: a/b/c\nkind: ConfigMap\nmetadata: {name: x}\n", 400,
       "manifest needs apiVersion, kind and metadata.name"},
      {"unknown group version", "apiVersion: nope.io/v9\nkind: Thing\nmetadata: {name: x}\n", 400,
       "unknown apiVersion \"nope.io/v9\": "},
      {"kind served only as a subresource", "apiVersion: apps/v1\nkind: Scale\nmetadata: {name: x}\n", 400,
       "kind \"Scale\" not found in \"apps/v1\""},
      {"namespaced kind without namespace", "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web2}\n", 400,
       "Deployment \"web2\" is namespaced but the manifest sets no metadata.namespace — add one. Torvane will not "
       "pick a namespace for a write."},
  };
  for (const auto& tc : cases) {
    Outcome got = Of(ApplyYAML(*cluster_, ctx_, tc.yaml, false));
    EXPECT_EQ(got.code, tc.code) << tc.name;
    EXPECT_THAT(got.message, StartsWith(tc.message)) << tc.name;
  }
  // Looking up an apiVersion may read from the server, so this rules out writes and not requests
  // in general.
  EXPECT_TRUE(Writes().empty());
}

// A manifest's apiVersion names the group version that discovery asks about: one not of
// Kubernetes' shape once went out as GET /api/%2e%2e%2fapi%2fv1%2fnamespaces%2fns-00%2fsecrets with
// the user's credentials, and a server that decodes before it resolves answered with the Secrets.
TEST_F(ActionsTest, ApplyRefusesAnAPIVersionNotOfKubernetesShapeBeforeAnyRequest) {
  ASSERT_TRUE(server_->LoadYaml("apiVersion: v1\nkind: Secret\nmetadata: {name: s, namespace: ns-00}\n").has_value());
  server_->ClearRequests();
  struct Case {
    std::string api_version, cause;
  };
  // The cause tells which half of the apiVersion was refused. The part before a slash is the group
  // and the part after it the version, and without a slash the whole text is a version. Hence
  // "apps/%2e%2e" fails by its version and "apps%2f..%2fapi/v1" by its group. The inner single
  // quotes are YAML quoting: a plain scalar may not begin with a percent sign.
  const std::vector<Case> cases = {
      {"'%2e%2e%2fapi%2fv1%2fnamespaces%2fns-00%2fsecrets'", "invalid API version"},
      {"..", "invalid API version"},
      {"'%2E%2E'", "invalid API version"},
      {"apps/%2e%2e", "invalid API version"},
      {"apps%2f..%2fapi/v1", "invalid API group"},
      {"V1", "invalid API version"},
      {"'v1?watch=1'", "invalid API version"},
      {"'apps#/v1'", "invalid API group"},
  };
  for (const auto& tc : cases) {
    Outcome got = Of(ApplyYAML(
        *cluster_, ctx_, "apiVersion: " + tc.api_version + "\nkind: Secret\nmetadata: {name: s, namespace: ns-00}\n",
        false));
    // The refusal is worded like that of an apiVersion the server does not know, so the cause has
    // to be checked as well to show that the shape was what failed.
    EXPECT_EQ(got.code, 400) << tc.api_version;
    EXPECT_THAT(got.message, StartsWith("unknown apiVersion ")) << tc.api_version;
    EXPECT_THAT(got.message, HasSubstr(tc.cause)) << tc.api_version;
  }
  // (The cluster's own watch of every Secret may list and watch meanwhile, under /api/v1/secrets.)
  for (const auto& r : server_->Requests()) {
    // Looks for traces of the manifests above in the paths sent: the namespaced Secrets path, dots
    // that climb, characters that have a meaning in a URL, and the upper-case version. The
    // cluster's own watch uses the path without a namespace and so does not trip the first test.
    if (r.path.find("/namespaces/ns-00/secrets") != std::string::npos || r.path.find("..") != std::string::npos ||
        r.path.find_first_of("%?#\\") != std::string::npos || r.path.find("V1") != std::string::npos) {
      ADD_FAILURE() << "sent: " << r.method << " " << r.path << "?" << r.query;
    }
  }
}

TEST_F(ActionsTest, ApplySendsOneServerSideApplyUnderTheFieldManager) {
  // The leading and trailing separators and the comment show that surrounding empty documents do
  // not count towards the limit of one document.
  auto r = ApplyYAML(*cluster_, ctx_,
                     "---\n# the config\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg\n  namespace: "
                     "default\ndata:\n  a: \"1\"\n---\n",
                     false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (ApplyResult{"ConfigMap", "default", "cfg"}));
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PATCH");
  EXPECT_EQ(writes[0].path, "/api/v1/namespaces/default/configmaps/cfg");
  // An unforced apply sends no force parameter at all. The forced one further down adds
  // "&force=true".
  EXPECT_EQ(writes[0].query, "fieldManager=torvane");
  EXPECT_EQ(writes[0].content_type, "application/apply-patch+yaml");
  // The body is compared as parsed JSON, so the order of keys does not matter. JSON is acceptable
  // under the YAML content type because it can be read as YAML.
  EXPECT_EQ(json::parse(writes[0].body),
            json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"cfg","namespace":"default"},
                            "data":{"a":"1"}})"));
  json::value stored = Stored("configmaps", "default", "cfg");
  EXPECT_EQ(stored.at_pointer("/metadata/managedFields/0/manager"), "torvane");

  // A cluster-scoped kind needs no namespace; one written in the manifest is left to the server.
  auto role = ApplyYAML(*cluster_, ctx_,
                        "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata: {name: reader, "
                        "namespace: ignored}\nrules: []\n",
                        true);
  ASSERT_TRUE(role) << role.error().Message();
  // The result carries the namespace that was used, not the one written: the manifest says
  // "ignored", but the kind is cluster-scoped, so the result has an empty namespace and the path
  // below has no namespace segment.
  EXPECT_EQ(*role, (ApplyResult{"ClusterRole", "", "reader"}));
  EXPECT_EQ(Writes().back().path, "/apis/rbac.authorization.k8s.io/v1/clusterroles/reader");
  EXPECT_EQ(Writes().back().query, "fieldManager=torvane&force=true");
}

TEST_F(ActionsTest, ApplyFindsAKindDefinedAMomentAgoThroughDiscovery) {
  // The definition is stored after the cluster has started, so what the cluster learned at startup
  // cannot include Widget.
  ASSERT_TRUE(server_
                  ->Put(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"widgets","kind":"Widget"},
            "versions":[{"name":"v1","served":true,"storage":true}]}})")
                  .has_value());
  // A precondition: the cluster's catalogue does not list the kind yet. If it did, the apply could
  // succeed from the catalogue and the test would not show that the kind is looked up when needed.
  ASSERT_FALSE(cluster_->ResourceInfo("example.com/v1/widgets").has_value());
  auto r = ApplyYAML(*cluster_, ctx_,
                     "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w, namespace: default}\n", false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Kind, "Widget");
  EXPECT_EQ(Writes().back().path, "/apis/example.com/v1/namespaces/default/widgets/w");
}

TEST_F(ActionsTest, ApplyConflictIsSummarisedAndForceTakesOwnership) {
  // Another manager applied both values first.
  auto other = cluster_->Dynamic()->Resource({"", "v1", "configmaps"}, "default");
  // This goes through the dynamic client because ApplyYAML uses the field manager torvane, and a
  // conflict needs a different one. The values have to differ too: under server-side apply, two
  // managers that apply the same value share the field without a conflict.
  ASSERT_TRUE(other.Apply(
      ctx_, "shared", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"shared"},"data":{"a":"1","b":"2"}})",
      {"helm", false}));
  std::string mine =
      "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: shared, namespace: default}\ndata: {a: x, b: y}\n";
  Outcome refused = Of(ApplyYAML(*cluster_, ctx_, mine, false));
  EXPECT_EQ(refused.code, 409);
  // The server's message is reduced by conflictSummary to the part that names the manager and the
  // fields. The text before and after it is added by ApplyYAML, and the code stays 409, so a
  // caller can offer to force.
  EXPECT_EQ(refused.message,
            "field conflict: conflicts with \"helm\":\n- .data.a\n- .data.b — apply with force to take ownership");
  // A refused apply changes nothing, not even in part: the value is still helm's.
  EXPECT_EQ(Stored("configmaps", "default", "shared").at_pointer("/data/a"), "1");

  ASSERT_TRUE(ApplyYAML(*cluster_, ctx_, mine, true));
  json::value stored = Stored("configmaps", "default", "shared");
  EXPECT_EQ(stored.at_pointer("/data/a"), "x");
  // managedFields has an entry for each manager in no order the test relies on, so the loop
  // searches for torvane's. The flag stays false if there is no such entry or if it does not list
  // the key a under data, which is written f:a in this format.
  bool torvane_owns = false;
  for (const auto& e : stored.at_pointer("/metadata/managedFields").as_array()) {
    if (e.at("manager") == "torvane") torvane_owns = e.at("fieldsV1").at_pointer("/f:data").as_object().contains("f:a");
  }
  EXPECT_TRUE(torvane_owns);
}

TEST_F(ActionsTest, ApplyPassesOtherRefusalsOnWithTheirCodes) {
  server_->AddFault({"/configmaps/", "PATCH", fakeapi::FaultAction::kStatus, 403,
                     "configmaps \"x\" is forbidden: User \"u\" cannot patch resource", 1});
  Outcome got = Of(
      ApplyYAML(*cluster_, ctx_, "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: x, namespace: default}\n", false));
  // Just the conflict is reworded. A 403 comes back with the server's text unchanged, without the
  // "field conflict" wording or the hint about force.
  EXPECT_EQ(got.code, 403);
  EXPECT_EQ(got.message, "configmaps \"x\" is forbidden: User \"u\" cannot patch resource");
}

// ---- Delete, restart, cordon, scale ----------------------------------------------------------------

TEST_F(ActionsTest, ActionsSendTheirPatchesAndDeletes) {
  struct Case {
    std::string name;
    std::function<base::Status()> act;
    std::string method, path, content_type, body;
  };
  // Bodies are compared as exact text here, so the order of keys matters. The node row passes the
  // namespace "default" and expects a path without one, since nodes are cluster-scoped. Scaling to
  // 0 and to 500 covers both ends of the accepted range. The last row gives the kind as version
  // and resource instead of a short name, and has to reach the same path.
  const std::vector<Case> cases = {
      {"delete with background propagation", [&] { return Delete(*cluster_, ctx_, "deployments", "default", "web"); },
       "DELETE", "/apis/apps/v1/namespaces/default/deployments/web", "application/json",
       R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})"},
      {"delete of a node ignores the namespace", [&] { return Delete(*cluster_, ctx_, "nodes", "default", "node-a"); },
       "DELETE", "/api/v1/nodes/node-a", "application/json",
       R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})"},
      {"restart", [&] { return RolloutRestart(*cluster_, ctx_, "statefulsets", "default", "db"); }, "PATCH",
       "/apis/apps/v1/namespaces/default/statefulsets/db", "application/strategic-merge-patch+json",
       R"({"spec":{"template":{"metadata":{"annotations":{"kubectl.kubernetes.io/restartedAt":"2024-05-01T12:30:00Z"}}}}})"},
      {"cordon", [&] { return Cordon(*cluster_, ctx_, "node-a", true); }, "PATCH", "/api/v1/nodes/node-a",
       "application/merge-patch+json", R"({"spec":{"unschedulable":true}})"},
      {"uncordon an uncordoned node", [&] { return Cordon(*cluster_, ctx_, "node-a", false); }, "PATCH",
       "/api/v1/nodes/node-a", "application/merge-patch+json", R"({"spec":{"unschedulable":false}})"},
      {"scale to 500", [&] { return Scale(*cluster_, ctx_, "deployments", "default", "web", 500); }, "PATCH",
       "/apis/apps/v1/namespaces/default/deployments/web", "application/merge-patch+json",
       R"({"spec":{"replicas":500}})"},
      {"scale to 0", [&] { return Scale(*cluster_, ctx_, "statefulsets", "default", "db", 0); }, "PATCH",
       "/apis/apps/v1/namespaces/default/statefulsets/db", "application/merge-patch+json",
       R"({"spec":{"replicas":0}})"},
      {"generic key", [&] { return Delete(*cluster_, ctx_, "v1/nodes", "", "node-a"); }, "DELETE",
       "/api/v1/nodes/node-a", "application/json",
       R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})"},
  };
  // Until discovery has catalogued v1/nodes, the generic key counts as namespaced.
  ASSERT_TRUE(testing::WaitFor([&] { return cluster_->ResourceInfo("v1/nodes").has_value(); }));
  for (const auto& tc : cases) {
    // The workloads are loaded again for each row because earlier rows delete them: the first
    // removes web and the second node-a, which the cordon and scale rows patch.
    ASSERT_TRUE(server_->LoadYaml(kWorkloads).has_value());
    // Cleared after loading and right before the action, so that the single write counted below
    // belongs to this row.
    server_->ClearRequests();
    auto st = tc.act();
    EXPECT_TRUE(st) << tc.name << ": " << st.error().Message();
    auto writes = Writes();
    // ASSERT and not EXPECT, because the lines below index the first write and must not run when
    // there is none.
    ASSERT_EQ(writes.size(), 1u) << tc.name;
    EXPECT_EQ(writes[0].method, tc.method) << tc.name;
    EXPECT_EQ(writes[0].path, tc.path) << tc.name;
    EXPECT_EQ(writes[0].query, "") << tc.name;
    EXPECT_EQ(writes[0].content_type, tc.content_type) << tc.name;
    EXPECT_EQ(writes[0].body, tc.body) << tc.name;
  }
}

TEST_F(ActionsTest, ActionsRefuseBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<base::Status()> act;
    std::string message;
  };
  // These refusals follow from the arguments alone. 501 and -1 lie just outside the accepted range
  // of 0 to 500. Restart takes the plural resource key, so the Kind name "Deployment" is refused
  // as well, and daemonsets can be restarted but not scaled.
  const std::vector<Case> cases = {
      {"malformed key", [&] { return Delete(*cluster_, ctx_, "a/b/c/d", "default", "x"); },
       "malformed gvr \"a/b/c/d\""},
      {"delete without namespace", [&] { return Delete(*cluster_, ctx_, "deployments", "", "web"); },
       "namespace required for deployments"},
      {"restart of replicasets", [&] { return RolloutRestart(*cluster_, ctx_, "replicasets", "default", "x"); },
       "restart not supported for \"replicasets\""},
      {"restart of a Kind name", [&] { return RolloutRestart(*cluster_, ctx_, "Deployment", "default", "web"); },
       "restart not supported for \"Deployment\""},
      {"scale of daemonsets", [&] { return Scale(*cluster_, ctx_, "daemonsets", "default", "agent", 1); },
       "scale not supported for \"daemonsets\""},
      {"scale to 501", [&] { return Scale(*cluster_, ctx_, "deployments", "default", "web", 501); },
       "replicas must be between 0 and 500"},
      {"scale to -1", [&] { return Scale(*cluster_, ctx_, "deployments", "default", "web", -1); },
       "replicas must be between 0 and 500"},
      {"scale without namespace", [&] { return Scale(*cluster_, ctx_, "deployments", "", "web", 1); },
       "namespace required for deployments"},
  };
  for (const auto& tc : cases) {
    Outcome got = Of(tc.act());
    EXPECT_EQ(got.code, 400) << tc.name;
    EXPECT_EQ(got.message, tc.message) << tc.name;
  }
  // A type discovery does not know has no scope to go by, with a namespace or without: until a sweep
  // is over it cannot be had yet (503), after it the server does not have it.
  for (const std::string ns : {"", "default"}) {
    // Declared outside the lambda so that the last answer can be inspected after the wait. While
    // the code is 503 the wait goes on, and the first other answer ends it.
    Outcome unknown;
    ASSERT_TRUE(testing::WaitFor([&] {
      unknown = Of(Delete(*cluster_, ctx_, "x.io/v1/things", ns, "a"));
      return unknown.code != 503;
    }));
    EXPECT_EQ(unknown.code, 404) << ns;
    EXPECT_EQ(unknown.message, "the server doesn't have a resource type \"x.io/v1/things\"");
  }
  // An empty name would address the whole collection.
  EXPECT_EQ(Of(Delete(*cluster_, ctx_, "deployments", "default", "")).message, "resource name may not be empty");
  EXPECT_EQ(Of(Cordon(*cluster_, ctx_, "", true)).message, "resource name may not be empty");
  // Covers every refusal above, including the unknown type that was tried again and again during
  // the wait. Discovery may read meanwhile, and that is allowed.
  EXPECT_TRUE(Writes().empty());
}

// Kind keys and names become parts of the request path: "v1/pods?" once sent
// DELETE .../pods?/NAME, which a real API server takes as the deletion of the whole collection.
TEST_F(ActionsTest, HostileKindsAndNamesAreRefusedBeforeAnyRequest) {
  for (const std::string kind : {"v1/pods?", "v1/pods?x=1", "apps/v1/deployments?dryRun=All", "v1/pods#",
                                 "v1/pods\r\nX-Evil: 1", "v1/..", "v1/Pods", "apps/v1/deployments/", "/v1/",
                                 "a//", "/"}) {
    // Were these keys pasted into a request, "?" and "#" would end the path early, a line break
    // would start a new header, ".." would climb, and an empty segment would address something
    // else. They are refused for their shape, before it is asked whether such a type exists, hence
    // 400 and not 404.
    Outcome got = Of(Delete(*cluster_, ctx_, kind, "default", "web"));
    EXPECT_EQ(got.code, 400) << kind;
    // The expected text is built with the quoting helper, so the key with line breaks needs no
    // escapes written by hand.
    EXPECT_EQ(got.message, "malformed gvr " + base::Quote(kind));
  }
  // "w%65b" is the subtle one: %65 is the letter e, so a server that decodes the path would take
  // it for web, which exists.
  for (const std::string name : {".", "..", "a/b", "../web", "w%65b"}) {
    Outcome got = Of(Delete(*cluster_, ctx_, "deployments", "default", name));
    EXPECT_EQ(got.code, 400) << name;
    EXPECT_THAT(got.message, StartsWith("resource name ")) << name;
    // Scale is tried with the same names to show that the check covers patches as well as deletes.
    EXPECT_EQ(Of(Scale(*cluster_, ctx_, "deployments", "default", name, 1)).code, 400) << name;
  }
  // The namespace is a path segment too, so it is held to the same rule as the name.
  EXPECT_EQ(Of(Delete(*cluster_, ctx_, "deployments", "..", "web")).code, 400);
  EXPECT_EQ(Of(Delete(*cluster_, ctx_, "deployments", "a/b", "web")).code, 400);
  // Each write that slipped through is reported with its path, which tells more than a failed test
  // for emptiness would.
  for (const auto& r : Writes()) ADD_FAILURE() << "sent: " << r.method << " " << r.path << "?" << r.query;
  // A second proof, from the stored state: several of the names above would have hit web had they
  // been resolved.
  EXPECT_FALSE(server_->Get("deployments", "default", "web").empty());
}

TEST_F(ActionsTest, APIRefusalsKeepTheirCodeAndMessage) {
  // This 404 comes from the server's own lookup, with no fault set. The cluster does not check
  // first whether the object exists.
  Outcome missing = Of(Delete(*cluster_, ctx_, "deployments", "default", "nope"));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.message, "deployments.apps \"nope\" not found");
  server_->AddFault({"/nodes/node-a", "PATCH", fakeapi::FaultAction::kStatus, 403,
                     "nodes \"node-a\" is forbidden: User \"u\" cannot patch resource \"nodes\"", 1});
  Outcome forbidden = Of(Cordon(*cluster_, ctx_, "node-a", true));
  EXPECT_EQ(forbidden.code, 403);
  EXPECT_EQ(forbidden.message, "nodes \"node-a\" is forbidden: User \"u\" cannot patch resource \"nodes\"");
  // A conflict on a scale keeps its 409, just as one on an apply does, so callers can tell it from
  // other refusals by the code.
  server_->AddFault({"/deployments/web", "PATCH", fakeapi::FaultAction::kStatus, 409, "the object was changed", 1});
  EXPECT_EQ(Of(Scale(*cluster_, ctx_, "deployments", "default", "web", 3)).code, 409);
}

TEST_F(ActionsTest, TwoRestartsInOneSecondSendTheSameStamp) {
  ASSERT_TRUE(RolloutRestart(*cluster_, ctx_, "deployments", "default", "web"));
  // 900 ms later the clock reads 12:30:00.9, but the stamp has whole seconds, so the second patch
  // carries the same text. The pod template then stays as it was, and Kubernetes starts no further
  // rollout for an unchanged template.
  clock_.Advance(std::chrono::milliseconds(900));
  ASSERT_TRUE(RolloutRestart(*cluster_, ctx_, "deployments", "default", "web"));
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].body, writes[1].body);
  // In a JSON Pointer "~1" stands for a slash inside a key. Written plainly, the slash in the
  // annotation's name would be read as one more level.
  EXPECT_EQ(Stored("deployments", "default", "web")
                .at_pointer("/spec/template/metadata/annotations/"
                            "kubectl.kubernetes.io~1restartedAt"),
            "2024-05-01T12:30:00Z");
}

// ---- BumpMemoryLimit ------------------------------------------------------------------------------

TEST_F(ActionsTest, MemoryRaiseReadsLiveAndPatchesOnlyTheLimits) {
  // The limit of odd cannot be read as a quantity. That container is passed over, without a word
  // in the message, and does not make the whole raise fail.
  auto msg = BumpMemoryLimit(*cluster_, ctx_, "deployments", "default", "web", 3);
  ASSERT_TRUE(msg) << msg.error().Message();
  // 1G is 1,000,000,000 bytes; times 3 is 2861.02 MiB, rounded up. The init container without
  // restartPolicy Always is left alone; the native sidecar comes after the regular containers.
  EXPECT_EQ(*msg, "Raised: app 512Mi → 1536Mi, big 1G → 2862Mi, proxy 100Mi → 300Mi — the workload is rolling out now");
  auto reqs = RequestsTo("/deployments/web");
  // One read and one write: the limits are taken from the live object and not from the cluster's
  // cached copy, so the new values are worked out from what is in force now.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/apis/apps/v1/namespaces/default/deployments/web");
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].content_type, "application/strategic-merge-patch+json");
  // A strategic merge patch joins container lists by name. That is why odd and init can be left
  // out without being deleted, and why the entry for app needs no image or cpu limit. A plain
  // merge patch would replace both lists as a whole.
  EXPECT_EQ(json::parse(reqs[1].body), json::parse(R"({"spec":{"template":{"spec":{
      "containers":[{"name":"app","resources":{"limits":{"memory":"1536Mi"}}},
                    {"name":"big","resources":{"limits":{"memory":"2862Mi"}}}],
      "initContainers":[{"name":"proxy","resources":{"limits":{"memory":"300Mi"}}}]}}}})"));
  json::value stored = Stored("deployments", "default", "web");
  EXPECT_EQ(stored.at_pointer("/spec/template/spec/containers/0/resources/limits/cpu"), "1");
  EXPECT_EQ(stored.at_pointer("/spec/template/spec/containers/0/resources/limits/memory"), "1536Mi");
  EXPECT_EQ(stored.at_pointer("/spec/template/spec/initContainers/0/resources/limits/memory"), "64Mi");
}

TEST_F(ActionsTest, MemoryRaiseRefusals) {
  struct Case {
    std::string name, kind, workload;
    std::int64_t factor;
    int code;
    std::string message;
    std::size_t requests;  // how many requests were made before the refusal
  };
  // The last column separates two stages. A bad factor or kind is refused from the arguments, with
  // no request made, while the other rows need the live object and so cost one read. Factors 1 and
  // 9 lie just outside the range of 2 to 8. A pod is refused although kind and factor are well
  // formed, since the raise edits a workload's pod template.
  const std::vector<Case> cases = {
      {"factor 1", "deployments", "web", 1, 400, "factor must be between 2 and 8", 0},
      {"factor 9", "deployments", "web", 9, 400, "factor must be between 2 and 8", 0},
      {"a pod", "pods", "web", 2, 400,
       "memory limits can only be raised on a deployment, statefulset or daemonset (got \"pods\")", 0},
      {"only requests and cpu limits", "statefulsets", "db", 2, 400,
       "no container on this workload sets a memory limit, so there is nothing to raise — set one first", 1},
      {"no container list", "daemonsets", "agent", 2, 400, "could not read the container list", 1},
      {"missing workload", "deployments", "gone", 2, 404, "deployments.apps \"gone\" not found", 1},
  };
  for (const auto& tc : cases) {
    server_->ClearRequests();
    Outcome got = Of(BumpMemoryLimit(*cluster_, ctx_, tc.kind, "default", tc.workload, tc.factor));
    EXPECT_EQ(got.code, tc.code) << tc.name;
    EXPECT_EQ(got.message, tc.message) << tc.name;
    // Counted by the workload's name in the path, so background reads of whole collections are
    // left out.
    EXPECT_EQ(RequestsTo("/" + tc.workload).size(), tc.requests) << tc.name;
  }
  // The smallest factor accepted. big comes to 2,000,000,000 bytes, or 1907.35 MiB, rounded up to
  // 1908. The old values shown are still the original ones, so the refusals above changed nothing
  // on web.
  auto factor2 = BumpMemoryLimit(*cluster_, ctx_, "deployments", "default", "web", 2);
  ASSERT_TRUE(factor2);
  EXPECT_THAT(*factor2, StartsWith("Raised: app 512Mi → 1024Mi, big 1G → 1908Mi, proxy 100Mi → 200Mi"));
}

// ---- Pack install bundles -------------------------------------------------------------------------

constexpr const char* kPack = R"(pack: demo
install:
  name: Demo
  description: two config maps and a role
  manifests: |
    apiVersion: v1
    kind: ConfigMap
    metadata:
      name: one
      namespace: default
      labels: {app.kubernetes.io/managed-by: someone, team: a}
    data: {a: "1"}
    ---
    apiVersion: v1
    kind: ConfigMap
    metadata: {name: two, namespace: default}
    ---
    apiVersion: rbac.authorization.k8s.io/v1
    kind: ClusterRole
    metadata: {name: demo-reader}
    rules: []
)";

// Flattens each object to one line so that lists can be compared in order. A cluster-scoped object
// has an empty namespace, which leaves a bare slash before the name, as in "/demo-reader".
std::vector<std::string> Keys(const std::vector<InstallObject>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(fmt::format("{} {} {}/{}", o.api_version, o.kind, o.namespace_, o.name));
  return out;
}

// The cluster_ made by the base class has no packs and serves for the tests of that state. Tests
// that need packs write them to disk, load them and give them to a second cluster on the same
// server.
class PackInstallTest : public ActionsTest {
 protected:
  std::shared_ptr<const pack::Registry> LoadPacks(const std::map<std::string, std::string>& files) {
    auto dir = dir_.File("packs");
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of each statement. The
    // files are therefore complete before pack::Load reads the directory.
    for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
    auto reg = pack::Load(dir);
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *reg : nullptr;
  }
  // A fresh cluster of the same context with these packs.
  ClusterPtr WithPacks(std::shared_ptr<const pack::Registry> packs) {
    auto c = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New());
    EXPECT_TRUE(c.has_value());
    (*c)->SetPacks(std::move(packs));
    return *c;
  }
};

TEST_F(PackInstallTest, WithoutPacksEveryOperationIs404) {
  // cluster_ was never given a registry, which is a different refusal from asking a loaded
  // registry for a pack it does not have.
  EXPECT_EQ(Of(InstallInfoFor(*cluster_, ctx_, "demo")).message, "no packs are loaded");
  EXPECT_EQ(Of(InstallInfoFor(*cluster_, ctx_, "demo")).code, 404);
  // InstallPack returns no Result: it has to report an error together with the objects applied
  // before it, so the error is a member of the outcome.
  EXPECT_EQ(InstallPack(*cluster_, ctx_, "demo").Err->Message(), "no packs are loaded");
  EXPECT_EQ(Of(UninstallPack(*cluster_, ctx_, "demo")).code, 404);
  auto c = WithPacks(LoadPacks({{"a.yaml", kPack}, {"b.yaml", "pack: plain\n"}}));
  EXPECT_EQ(Of(InstallInfoFor(*c, ctx_, "nope")).message, "unknown pack \"nope\"");
  // The pack exists but has no install section. The request cannot be met for this pack, so the
  // code is 400 and not 404.
  EXPECT_EQ(Of(InstallInfoFor(*c, ctx_, "plain")).message, "pack \"plain\" declares no install bundle");
  EXPECT_EQ(Of(InstallInfoFor(*c, ctx_, "plain")).code, 400);
}

TEST_F(PackInstallTest, InstallLabelsAppliesInOrderAndUninstallRemoves) {
  auto c = WithPacks(LoadPacks({{"a.yaml", kPack}}));
  // One of the bundle's three objects is put there beforehand, so that the count starts at 1 of 3.
  // It has no pack label, which shows that Present goes by the object's existence and not by who
  // installed it.
  ASSERT_TRUE(
      server_->Put(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"two","namespace":"default"}})"));
  auto info = InstallInfoFor(*c, ctx_, "demo");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Pack, "demo");
  EXPECT_EQ(info->Name, "Demo");
  EXPECT_EQ(info->Present, 1);
  EXPECT_EQ(info->Total, 3);
  EXPECT_EQ(info->Error, "");
  // The JSON leaves out what is empty: the ClusterRole has no namespace key, and there is no error
  // key. The literal needs its own delimiter because the privileges text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  json::value want = json::parse(R"js({"pack":"demo","name":"Demo","description":"two config maps and a role",
      "privileges":["Grants cluster-wide RBAC (ClusterRole demo-reader)"],
      "objects":[{"apiVersion":"v1","kind":"ConfigMap","namespace":"default","name":"one"},
                 {"apiVersion":"v1","kind":"ConfigMap","namespace":"default","name":"two"},
                 {"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","name":"demo-reader"}],
      "present":1,"total":3})js");
  // The manifest text is copied from the result, so the comparison checks that the key is present
  // but does not pin its wording.
  want.as_object()["manifests"] = info->Manifests;
  EXPECT_EQ(json::value_from(*info), want);

  server_->ClearRequests();
  InstallOutcome out = InstallPack(*c, ctx_, "demo");
  ASSERT_FALSE(out.Err) << out.Err->Message();
  // The order is that of the documents in the bundle. It matters for bundles in which a later
  // object depends on an earlier one.
  EXPECT_THAT(Keys(out.Applied), ElementsAre("v1 ConfigMap default/one", "v1 ConfigMap default/two",
                                             "rbac.authorization.k8s.io/v1 ClusterRole /demo-reader"));
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 3u);
  // An install applies with force, so it takes over fields that another manager holds, such as
  // those of an object created by hand.
  for (const auto& w : writes) EXPECT_EQ(w.query, "fieldManager=torvane&force=true");
  json::value one = Stored("configmaps", "default", "one");
  // The pack's own managed-by value "someone" is overwritten, the unrelated team label survives,
  // and a label naming the pack is added.
  EXPECT_EQ(one.at_pointer("/metadata/labels"),
            json::parse(R"({"app.kubernetes.io/managed-by":"torvane","team":"a","torvane.dev/pack":"demo"})"));
  EXPECT_EQ(InstallInfoFor(*c, ctx_, "demo")->Present, 3);

  // A second install applies the same objects again.
  InstallOutcome again = InstallPack(*c, ctx_, "demo");
  // Installing over an existing install is no error, so a pack can be applied again to repair or
  // update its objects.
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(Keys(again.Applied), Keys(out.Applied));
  EXPECT_EQ(Stored("configmaps", "default", "one").at_pointer("/data"), one.at_pointer("/data"));

  // Uninstall removes what the bundle lists, including the config map two that existed before the
  // install.
  ASSERT_TRUE(UninstallPack(*c, ctx_, "demo"));
  EXPECT_EQ(server_->Get("configmaps", "default", "one"), "");
  EXPECT_EQ(server_->Get("clusterroles", "", "demo-reader"), "");
  EXPECT_EQ(InstallInfoFor(*c, ctx_, "demo")->Present, 0);
  // Objects already gone count as removed.
  EXPECT_TRUE(UninstallPack(*c, ctx_, "demo"));
}

TEST_F(PackInstallTest, FailuresKeepWhatWasAppliedAndUninstallGoesOn) {
  // The order is deliberate: an ordinary object comes first and one of an undefined kind second,
  // so the install fails halfway.
  constexpr const char* kCustom = R"(pack: crd
install:
  name: Widgets
  manifests: |
    apiVersion: v1
    kind: ConfigMap
    metadata: {name: before, namespace: default}
    ---
    apiVersion: example.com/v1
    kind: Widget
    metadata: {name: w1, namespace: default}
)";
  auto c = WithPacks(LoadPacks({{"a.yaml", kPack}, {"c.yaml", kCustom}}));
  // Before its definition exists, the custom object is not present and the lookup says why.
  auto info = InstallInfoFor(*c, ctx_, "crd");
  // The call itself succeeds even though one lookup failed. The reason goes into the Error member,
  // and the count is 0 because the config map has not been applied yet either.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Present, 0);
  EXPECT_THAT(info->Error, StartsWith("unknown apiVersion \"example.com/v1\": "));
  InstallOutcome out = InstallPack(*c, ctx_, "crd");
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->Message(), StartsWith("install \"crd\": applying Widget \"w1\": unknown apiVersion"));
  // The message has gained the pack and the object as context, while the status code of the
  // underlying refusal comes through the wrapping.
  EXPECT_EQ(apierr::HTTPStatus(*out.Err), 400);
  // There is no rollback: the config map applied before the failure stays on the server and is
  // reported in Applied, so the caller can say what was left behind.
  EXPECT_EQ(out.Applied.size(), 1u);
  EXPECT_NE(server_->Get("configmaps", "default", "before"), "");

  // One forbidden delete: the others still go, and the refusal comes back.
  ASSERT_FALSE(InstallPack(*c, ctx_, "demo").Err);
  // The fault is set after the install and for DELETE alone, so it strikes just the uninstall of
  // this one object.
  server_->AddFault({"/configmaps/one", "DELETE", fakeapi::FaultAction::kStatus, 403, "forbidden here", 1});
  Outcome got = Of(UninstallPack(*c, ctx_, "demo"));
  EXPECT_EQ(got.code, 403);
  EXPECT_EQ(got.message, "forbidden here");
  // The refused object stays while the other two are gone: the uninstall goes through the whole
  // bundle before it reports the failure.
  EXPECT_NE(server_->Get("configmaps", "default", "one"), "");
  EXPECT_EQ(server_->Get("configmaps", "default", "two"), "");
  EXPECT_EQ(server_->Get("clusterroles", "", "demo-reader"), "");
}

}  // namespace
}  // namespace torvane::kube
