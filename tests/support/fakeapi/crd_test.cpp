// The fake API server's custom resources against what the API server does with a definition: its
// group's versions in discovery go by Kubernetes' version priority, every version it serves reads
// and writes one store of its objects (each answer at the version asked for), and an update or a
// deletion of the definition changes what is served, ending the watches of what goes. The daemon's
// discovery and its watches of custom resources rely on all of it.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fakeapi/api.h"

namespace torvane::fakeapi {
namespace {

namespace json = boost::json;

const std::string kUnknownType = "the server could not find the requested resource";

HttpRequest Request(const std::string& method, const std::string& path, std::string body = "",
                    std::map<std::string, std::string> query = {}, std::string content_type = "application/json") {
  HttpRequest r;
  r.method = method;
  r.path = path;
  r.authorization = "Bearer fake-token";
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  for (const auto& [k, v] : query) r.raw_query += (r.raw_query.empty() ? "" : "&") + k + "=" + v;
  r.query = std::move(query);
  return r;
}

// A namespaced definition of `plural` in `group` with `versions` ({name, served}); the first is
// the storage version.
std::string Crd(const std::string& group, const std::string& plural, const std::string& kind,
                const std::vector<std::pair<std::string, bool>>& versions) {
  json::array vs;
  for (const auto& [name, served] : versions) {
    vs.push_back(json::object{{"name", name}, {"served", served}, {"storage", name == versions.front().first}});
  }
  return json::serialize(json::object{
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", {{"name", plural + "." + group}}},
      {"spec",
       {{"group", group}, {"scope", "Namespaced"}, {"names", {{"plural", plural}, {"kind", kind}}}, {"versions", vs}}}});
}

std::string Widget(const std::string& api_version, const std::string& name) {
  return fmt::format(R"({{"apiVersion":"{}","kind":"Widget","metadata":{{"name":"{}","namespace":"default"}},)"
                     R"("spec":{{"size":"L"}}}})",
                     api_version, name);
}

std::string Str(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* at = &v;
  for (auto key : path) {
    if (!at->is_object() || !at->as_object().contains(key)) return "";
    at = &at->as_object().at(key);
  }
  return at->is_string() ? std::string(at->as_string()) : "";
}

// The versions a group document names, in its order, and its preferred version.
std::pair<std::vector<std::string>, std::string> GroupVersions(const json::value& group) {
  std::vector<std::string> out;
  for (const auto& v : group.at("versions").as_array()) out.push_back(Str(v, {"version"}));
  return {out, Str(group, {"preferredVersion", "version"})};
}

// A watch stream read in process: each event as it comes, or how the stream ended. A stream that
// brings nothing for a minute is dropped (a real server's would have ended or sent long before).
class Stream {
 public:
  explicit Stream(std::shared_ptr<StreamSource> s) : s_(std::move(s)) {}
  ~Stream() {
    if (s_) s_->Abort();
  }
  // The next event, or null with `step` saying how the stream ended.
  std::optional<json::object> Next(StreamSource::Step* step = nullptr) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    const StreamSource::Step got = s_->Next(line, [&] { return std::chrono::steady_clock::now() < limit; });
    if (step) *step = got;
    if (got != StreamSource::Step::kData) return std::nullopt;
    return json::parse(line).as_object();
  }

 private:
  std::shared_ptr<StreamSource> s_;
};

std::string StepName(StreamSource::Step step) {
  switch (step) {
    case StreamSource::Step::kData: return "data";
    case StreamSource::Step::kEnd: return "end";
    case StreamSource::Step::kDrop: return "drop";
  }
  return "?";
}

// "TYPE apiVersion name" of an event.
std::string Said(const std::optional<json::object>& ev) {
  if (!ev) return "(no event)";
  const json::value& obj = ev->at("object");
  return fmt::format("{} {} {}", Str(*ev, {"type"}), Str(obj, {"apiVersion"}), Str(obj, {"metadata", "name"}));
}

class CrdTest : public ::testing::Test {
 protected:
  CrdTest() : api_(Options{}) {}

  void Put(const std::string& json) { ASSERT_TRUE(api_.Put(json).has_value()) << json; }
  HttpReply Do(const HttpRequest& r) { return api_.Handle(r); }
  json::value Ok(const HttpRequest& r, int code = 200) {
    const HttpReply rep = api_.Handle(r);
    EXPECT_EQ(rep.code, code) << r.method << " " << r.path << ": " << rep.body;
    boost::system::error_code ec;
    json::value v = json::parse(rep.body, ec);
    return ec ? json::value() : v;
  }
  // Watches `path` from now on (the objects it has arrive as ADDED first).
  Stream Watch(const std::string& path) {
    HttpReply rep = api_.Handle(Request("GET", path, "", {{"watch", "true"}}));
    EXPECT_EQ(rep.code, 200) << rep.body;
    EXPECT_TRUE(rep.stream) << path;
    return Stream(rep.stream);
  }

  Api api_;
};

TEST_F(CrdTest, AGroupsVersionsGoByVersionPriority) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, bool>> defined;  // in the definition's order
    std::vector<std::string> discovered;                // in discovery's order, the preferred first
  };
  const std::vector<Case> cases = {
      {"GA before beta before alpha", {{"v1alpha1", true}, {"v1beta1", true}, {"v1", true}}, {"v1", "v1beta1", "v1alpha1"}},
      {"the higher major first", {{"v1", true}, {"v2", true}}, {"v2", "v1"}},
      {"majors as numbers", {{"v2", true}, {"v10", true}}, {"v10", "v2"}},
      {"the higher minor first", {{"v1beta1", true}, {"v1beta2", true}}, {"v1beta2", "v1beta1"}},
      {"the major before the minor", {{"v1beta2", true}, {"v2beta1", true}}, {"v2beta1", "v1beta2"}},
      {"a major's beta after a lower GA", {{"v2beta1", true}, {"v1", true}}, {"v1", "v2beta1"}},
      {"other names last, alphabetically",
       {{"v1beta", true}, {"foo10", true}, {"v1alpha1", true}, {"foo1", true}, {"v1", true}},
       {"v1", "v1alpha1", "foo1", "foo10", "v1beta"}},
      {"versions not served are left out", {{"v2", false}, {"v1", true}, {"v1beta1", true}}, {"v1", "v1beta1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Api api{Options{}};
    ASSERT_TRUE(api.Put(Crd("example.com", "widgets", "Widget", tc.defined)).has_value());
    const HttpReply group = api.Handle(Request("GET", "/apis/example.com"));
    ASSERT_EQ(group.code, 200) << group.body;
    EXPECT_EQ(GroupVersions(json::parse(group.body)),
              std::make_pair(tc.discovered, tc.discovered.front()));
    const HttpReply all = api.Handle(Request("GET", "/apis"));
    ASSERT_EQ(all.code, 200) << all.body;
    bool listed = false;
    const json::value listing = json::parse(all.body);
    for (const auto& g : listing.at("groups").as_array()) {
      if (Str(g, {"name"}) != "example.com") continue;
      listed = true;
      EXPECT_EQ(GroupVersions(g), std::make_pair(tc.discovered, tc.discovered.front()));
    }
    EXPECT_TRUE(listed);
  }
}

// An object written at one version is the same object at every other version the definition
// serves, each answer carrying the version its request named: reads, list items, watch events and
// the answers to writes. A version the definition does not serve finds no type.
TEST_F(CrdTest, EveryServedVersionServesTheResourcesOneStore) {
  const std::string v1 = "/apis/example.com/v1/namespaces/default/widgets";
  const std::string v2 = "/apis/example.com/v2/namespaces/default/widgets";
  const std::string v3 = "/apis/example.com/v3/namespaces/default/widgets";
  Put(Crd("example.com", "widgets", "Widget", {{"v1", true}}));
  const json::value created = Ok(Request("POST", v1, Widget("example.com/v1", "w1")), 201);
  EXPECT_EQ(Str(created, {"apiVersion"}), "example.com/v1");
  // Once v2 is served (v3 defined but not), the object is read there too.
  Put(Crd("example.com", "widgets", "Widget", {{"v1", true}, {"v2", true}, {"v3", false}}));
  Stream at_v1 = Watch(v1);
  Stream at_v2 = Watch(v2);
  EXPECT_EQ(Said(at_v1.Next()), "ADDED example.com/v1 w1");
  EXPECT_EQ(Said(at_v2.Next()), "ADDED example.com/v2 w1");

  struct Read {
    std::string path;
    std::string api_version;
  };
  for (const Read& tc : std::vector<Read>{{v1, "example.com/v1"}, {v2, "example.com/v2"}}) {
    SCOPED_TRACE(tc.path);
    const json::value got = Ok(Request("GET", tc.path + "/w1"));
    EXPECT_EQ(Str(got, {"apiVersion"}), tc.api_version);
    EXPECT_EQ(Str(got, {"metadata", "uid"}), Str(created, {"metadata", "uid"}));
    EXPECT_EQ(Str(got, {"spec", "size"}), "L");
    const json::value list = Ok(Request("GET", tc.path));
    EXPECT_EQ(Str(list, {"apiVersion"}), tc.api_version);
    ASSERT_EQ(list.at("items").as_array().size(), 1u) << list;
    EXPECT_EQ(Str(list.at("items").at(0), {"apiVersion"}), tc.api_version);
  }
  for (const std::string& path : {v3, v3 + "/w1"}) {
    const HttpReply rep = Do(Request("GET", path));
    EXPECT_EQ(rep.code, 404) << path;
    EXPECT_EQ(Str(json::parse(rep.body), {"message"}), kUnknownType) << path;
  }

  // Writes at v2 answer at v2; the watch at v1 sees each at v1, the one at v2 at v2.
  struct Write {
    std::string what;
    HttpRequest request;
    int code;
    std::string event;  // of the object's name
  };
  const std::vector<Write> writes = {
      {"create", Request("POST", v2, Widget("example.com/v2", "w2")), 201, "ADDED {} w2"},
      {"update", Request("PUT", v2 + "/w1", Widget("example.com/v2", "w1")), 200, "MODIFIED {} w1"},
      {"merge patch", Request("PATCH", v2 + "/w1", R"({"spec":{"size":"M"}})", {}, "application/merge-patch+json"),
       200, "MODIFIED {} w1"},
      {"apply", Request("PATCH", v2 + "/w3", Widget("example.com/v2", "w3"), {{"fieldManager", "test"}},
                        "application/apply-patch+yaml"),
       201, "ADDED {} w3"},
      {"delete", Request("DELETE", v2 + "/w2"), 200, "DELETED {} w2"},
  };
  for (const Write& tc : writes) {
    SCOPED_TRACE(tc.what);
    const json::value answer = Ok(tc.request, tc.code);
    EXPECT_EQ(Str(answer, {"apiVersion"}), "example.com/v2");
    EXPECT_EQ(Said(at_v1.Next()), fmt::format(fmt::runtime(tc.event), "example.com/v1"));
    EXPECT_EQ(Said(at_v2.Next()), fmt::format(fmt::runtime(tc.event), "example.com/v2"));
  }
  // What was written at v2 is read at v1.
  const json::value list = Ok(Request("GET", v1));
  std::vector<std::string> names;
  for (const auto& item : list.at("items").as_array()) {
    EXPECT_EQ(Str(item, {"apiVersion"}), "example.com/v1");
    names.push_back(Str(item, {"metadata", "name"}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"w1", "w3"}));
  EXPECT_EQ(Str(Ok(Request("GET", v1 + "/w1")), {"spec", "size"}), "M");
}

// A version the definition stops serving goes from discovery and requests; the objects stay, read
// at the versions still served. Served again, it reads them again.
TEST_F(CrdTest, AVersionNoLongerServedGoesFromDiscoveryAndRequests) {
  Put(Crd("example.com", "widgets", "Widget", {{"v1", true}, {"v2", true}}));
  Put(Widget("example.com/v1", "w1"));

  struct Case {
    std::string what;
    std::vector<std::pair<std::string, bool>> versions;
    std::vector<std::string> discovered;
  };
  for (const Case& tc : std::vector<Case>{{"v1 not served", {{"v1", false}, {"v2", true}}, {"v2"}},
                                          {"v1 dropped", {{"v2", true}}, {"v2"}},
                                          {"v1 served again", {{"v1", true}, {"v2", true}}, {"v2", "v1"}}}) {
    SCOPED_TRACE(tc.what);
    Put(Crd("example.com", "widgets", "Widget", tc.versions));
    EXPECT_EQ(GroupVersions(Ok(Request("GET", "/apis/example.com"))).first, tc.discovered);
    for (const std::string v : {"v1", "v2"}) {
      const bool served = std::find(tc.discovered.begin(), tc.discovered.end(), v) != tc.discovered.end();
      const HttpReply rep = Do(Request("GET", fmt::format("/apis/example.com/{}/namespaces/default/widgets/w1", v)));
      EXPECT_EQ(rep.code, served ? 200 : 404) << v << ": " << rep.body;
      EXPECT_EQ(Do(Request("GET", "/apis/example.com/" + v)).code, served ? 200 : 404) << v;
    }
  }
}

// The API server serves a definition's resource from storage made for the definition's spec: a
// change of the spec (its versions, its printer columns) tears that storage down, and every watch
// of the resource ends, at every version; lists and reads go on, and a watch begun afresh sees what
// comes. A change outside the spec (a label) leaves the watches be.
TEST_F(CrdTest, ASpecUpdateEndsEveryWatchOfTheResource) {
  // The definition of widgets in `group`, each version with one printer column.
  const auto definition = [](const std::string& group, const std::string& column, const std::string& label,
                             const std::vector<std::pair<std::string, bool>>& versions) {
    json::value crd = json::parse(Crd(group, "widgets", "Widget", versions));
    crd.at("metadata").as_object()["labels"] = json::object{{"tier", label}};
    for (auto& v : crd.at("spec").at("versions").as_array()) {
      v.as_object()["additionalPrinterColumns"] =
          json::array{json::object{{"name", column}, {"type", "string"}, {"jsonPath", ".spec.size"}}};
    }
    return json::serialize(crd);
  };
  struct Case {
    std::string what;
    std::string column, label;
    std::vector<std::pair<std::string, bool>> versions;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"a label changes", "Size", "b", {{"v1", true}, {"v2", true}}, false},
      {"a printer column changes", "Length", "a", {{"v1", true}, {"v2", true}}, true},
      {"a version is served no more", "Size", "a", {{"v1", false}, {"v2", true}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.what);
    const std::string group = fmt::format("c{}.example.com", i);
    const std::string v2 = fmt::format("/apis/{}/v2/namespaces/default/widgets", group);
    Put(definition(group, "Size", "a", {{"v1", true}, {"v2", true}}));
    Put(Widget(group + "/v1", "w1"));
    Stream at_v1 = Watch(fmt::format("/apis/{}/v1/namespaces/default/widgets", group));
    Stream at_v2 = Watch(v2);
    EXPECT_EQ(Said(at_v1.Next()), fmt::format("ADDED {}/v1 w1", group));
    EXPECT_EQ(Said(at_v2.Next()), fmt::format("ADDED {}/v2 w1", group));
    Put(definition(group, tc.column, tc.label, tc.versions));
    Put(Widget(group + "/v2", "w2"));
    for (Stream* s : {&at_v1, &at_v2}) {
      StreamSource::Step step{};
      const std::optional<json::object> ev = s->Next(&step);
      if (tc.ended) {
        EXPECT_EQ(ev, std::nullopt) << Said(ev);
        EXPECT_EQ(StepName(step), "end");
      } else {
        EXPECT_THAT(Said(ev), ::testing::EndsWith(" w2"));
      }
    }
    // Lists and reads go on; a watch begun afresh sees what comes next.
    EXPECT_EQ(Str(Ok(Request("GET", v2 + "/w2")), {"metadata", "name"}), "w2");
    EXPECT_EQ(Ok(Request("GET", v2)).at("items").as_array().size(), 2u);
    Stream again = Watch(v2);
    for (int seen = 0; seen < 2; ++seen) again.Next();  // w1 and w2
    Put(Widget(group + "/v2", "w3"));
    EXPECT_EQ(Said(again.Next()), fmt::format("ADDED {}/v2 w3", group));
  }
}

// A definition's DELETE answers the definition marked Terminating, as the API server's registry
// marks it for its finalizer: it stays readable, watchers of definitions see it MODIFIED, its
// resource can no longer be created (405) though its objects are still read, listed, changed and
// watched, and discovery offers only the verbs that read and delete. The objects go only then, one
// at a time (each DELETED to the resource's watchers), and the definition after them.
TEST_F(CrdTest, ADeletedDefinitionTerminatesBeforeItGoes) {
  const std::string widgets = "/apis/example.com/v1/namespaces/default/widgets";
  const std::string crd_path = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
  Put(Crd("example.com", "widgets", "Widget", {{"v1", true}}));
  for (const char* name : {"w1", "w2", "w3"}) Put(Widget("example.com/v1", name));
  api_.SetCrdCleanupPace(std::chrono::hours(1));  // held: no object goes until the pace changes
  Stream definitions = Watch(crd_path);
  EXPECT_EQ(Said(definitions.Next()), "ADDED apiextensions.k8s.io/v1 widgets.example.com");
  Stream objects = Watch(widgets);
  for (int i = 0; i < 3; ++i) objects.Next();

  const json::value answer = Ok(Request("DELETE", crd_path + "/widgets.example.com"));
  const auto terminating = [](const json::value& crd) {
    std::string reason;
    for (const auto& c : crd.at("status").at("conditions").as_array()) {
      if (Str(c, {"type"}) == "Terminating" && Str(c, {"status"}) == "True") reason = Str(c, {"reason"});
    }
    const json::value* finalizers = crd.at("metadata").as_object().if_contains("finalizers");
    return fmt::format("deletion {}, finalizers {}, terminating {}",
                       !Str(crd, {"metadata", "deletionTimestamp"}).empty(),
                       finalizers ? json::serialize(*finalizers) : "none", reason);
  };
  const std::string pending = R"(deletion true, finalizers ["customresourcecleanup.apiextensions.k8s.io"], )"
                              "terminating InstanceDeletionPending";
  ASSERT_TRUE(answer.is_object() && answer.as_object().contains("status")) << answer;
  EXPECT_EQ(terminating(answer), pending);
  std::optional<json::object> marked = definitions.Next();
  EXPECT_EQ(Said(marked), "MODIFIED apiextensions.k8s.io/v1 widgets.example.com");
  EXPECT_EQ(terminating(marked->at("object")), pending);
  // The cleanup says that it has begun, and waits for the pace.
  marked = definitions.Next();
  EXPECT_EQ(Said(marked), "MODIFIED apiextensions.k8s.io/v1 widgets.example.com");
  EXPECT_THAT(terminating(marked->at("object")), ::testing::EndsWith("terminating InstanceDeletionInProgress"));

  // While it terminates.
  const HttpReply create = Do(Request("POST", widgets, Widget("example.com/v1", "w4")));
  EXPECT_EQ(create.code, 405) << create.body;
  EXPECT_EQ(Str(json::parse(create.body), {"message"}),
            "create not allowed while custom resource definition is terminating");
  EXPECT_EQ(Str(json::parse(create.body), {"reason"}), "MethodNotAllowed");
  EXPECT_EQ(Ok(Request("GET", widgets)).at("items").as_array().size(), 3u);
  EXPECT_EQ(Str(Ok(Request("GET", widgets + "/w1")), {"metadata", "name"}), "w1");
  Ok(Request("PATCH", widgets + "/w1", R"({"spec":{"size":"S"}})", {}, "application/merge-patch+json"));
  EXPECT_EQ(Said(objects.Next()), "MODIFIED example.com/v1 w1");
  const json::value doc = Ok(Request("GET", "/apis/example.com/v1"));
  EXPECT_EQ(json::serialize(doc.at("resources").at(0).at("verbs")),
            R"(["delete","deletecollection","get","list","watch"])");
  EXPECT_EQ(Do(Request("DELETE", crd_path + "/widgets.example.com")).code, 200) << "a second DELETE answers the same";
  EXPECT_EQ(Do(Request("POST", crd_path, Crd("example.com", "widgets", "Widget", {{"v1", true}}))).code, 409);

  // Let go: each object goes on its own, then the definition, then the resource's watches end.
  api_.SetCrdCleanupPace(std::chrono::milliseconds(0));
  std::vector<std::string> gone;
  long long last_object = 0;
  for (int i = 0; i < 3; ++i) {
    const std::optional<json::object> ev = objects.Next();
    gone.push_back(Said(ev));
    if (ev) last_object = std::atoll(Str(ev->at("object"), {"metadata", "resourceVersion"}).c_str());
  }
  EXPECT_EQ(gone, (std::vector<std::string>{"DELETED example.com/v1 w1", "DELETED example.com/v1 w2",
                                            "DELETED example.com/v1 w3"}));
  const std::optional<json::object> removed = definitions.Next();
  EXPECT_EQ(Said(removed), "DELETED apiextensions.k8s.io/v1 widgets.example.com");
  ASSERT_TRUE(removed);
  EXPECT_GT(std::atoll(Str(removed->at("object"), {"metadata", "resourceVersion"}).c_str()), last_object);
  EXPECT_EQ(terminating(removed->at("object")),
            "deletion true, finalizers none, terminating InstanceDeletionCompleted");
  StreamSource::Step step{};
  EXPECT_EQ(objects.Next(&step), std::nullopt);
  EXPECT_EQ(StepName(step), "end");
  EXPECT_EQ(Do(Request("GET", widgets)).code, 404);
}

// Deleting a definition takes its objects (watchers see each go, then their watch end), its types
// and, with the last definition of its group, the group, from discovery and requests, once its
// cleanup is over; the other definitions of the group stay. A definition made again starts with no
// objects.
TEST_F(CrdTest, ADeletedDefinitionTakesItsObjectsTypesAndGroup) {
  const std::string widgets = "/apis/example.com/v1/namespaces/default/widgets";
  const std::string gadgets = "/apis/example.com/v1/namespaces/default/gadgets";
  const std::string crd_path = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
  Put(Crd("example.com", "widgets", "Widget", {{"v1", true}}));
  Put(Crd("example.com", "gadgets", "Gadget", {{"v1", true}}));
  Put(Widget("example.com/v1", "w1"));
  Put(R"({"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g1","namespace":"default"}})");
  Stream watch = Watch(widgets);
  EXPECT_EQ(Said(watch.Next()), "ADDED example.com/v1 w1");

  const auto resources = [&] {
    std::vector<std::string> out;
    const HttpReply rep = Do(Request("GET", "/apis/example.com/v1"));
    if (rep.code != 200) return out;
    const json::value doc = json::parse(rep.body);
    for (const auto& r : doc.at("resources").as_array()) out.push_back(Str(r, {"name"}));
    return out;
  };
  const auto groups = [&] {
    std::vector<std::string> out;
    const json::value listing = Ok(Request("GET", "/apis"));
    for (const auto& g : listing.at("groups").as_array()) {
      if (Str(g, {"name"}).ends_with("example.com")) out.push_back(Str(g, {"name"}));
    }
    return out;
  };
  const auto unknown = [&](const std::string& path) {
    const HttpReply rep = Do(Request("GET", path));
    EXPECT_EQ(rep.code, 404) << path << ": " << rep.body;
    EXPECT_EQ(Str(json::parse(rep.body), {"message"}), kUnknownType) << path;
  };
  // The definition's cleanup runs after the DELETE answered: wait for its end.
  const auto gone = [&](const std::string& name) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Do(Request("GET", crd_path + "/" + name)).code != 404) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  ASSERT_EQ(resources(), (std::vector<std::string>{"widgets", "gadgets"}));

  Ok(Request("DELETE", crd_path + "/widgets.example.com"));
  EXPECT_EQ(Said(watch.Next()), "DELETED example.com/v1 w1");
  StreamSource::Step step{};
  EXPECT_EQ(watch.Next(&step), std::nullopt);
  EXPECT_EQ(StepName(step), "end") << "the watch ends";
  EXPECT_EQ(Do(Request("GET", crd_path + "/widgets.example.com")).code, 404) << "the definition is gone with it";
  EXPECT_EQ(resources(), std::vector<std::string>{"gadgets"});
  EXPECT_EQ(groups(), std::vector<std::string>{"example.com"});
  for (const std::string& path : std::vector<std::string>{widgets, widgets + "/w1", "/apis/example.com/v1/widgets"}) {
    unknown(path);
  }
  EXPECT_EQ(Do(Request("POST", widgets, Widget("example.com/v1", "w2"))).code, 404);
  EXPECT_FALSE(api_.Put(Widget("example.com/v1", "w2")).has_value());
  EXPECT_EQ(Ok(Request("GET", gadgets)).at("items").as_array().size(), 1u);

  // The group's last definition takes the group.
  ASSERT_TRUE(api_.Remove("customresourcedefinitions", "", "gadgets.example.com"));
  ASSERT_TRUE(gone("gadgets.example.com"));
  EXPECT_TRUE(groups().empty());
  for (const std::string& path : std::vector<std::string>{"/apis/example.com", "/apis/example.com/v1", gadgets}) {
    unknown(path);
  }

  // Made again, the definition serves an empty store.
  Put(Crd("example.com", "widgets", "Widget", {{"v1", true}}));
  EXPECT_EQ(resources(), std::vector<std::string>{"widgets"});
  EXPECT_TRUE(Ok(Request("GET", widgets)).at("items").as_array().empty());
}

}  // namespace
}  // namespace torvane::fakeapi
