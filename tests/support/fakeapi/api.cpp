#include "tests/support/fakeapi/api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "tests/support/fakeapi/json_ops.h"
#include "tests/support/fakeapi/kubelet.h"

namespace torvane::fakeapi {
namespace json = boost::json;
using Clock = std::chrono::system_clock;

namespace {

std::string Rfc3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Rfc3339Nano(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
            1000000000LL;
  std::string s = Rfc3339(t);
  s.pop_back();
  return fmt::format("{}.{:09d}Z", s, ns);
}

std::string Str(const json::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string Str(const json::object& o, std::string_view key) { return Str(o.if_contains(key)); }

json::object& Meta(json::object& obj) {
  auto& m = obj["metadata"];
  if (!m.is_object()) m = json::object();
  return m.as_object();
}

}  // namespace

HttpReply StatusReply(int code, const std::string& reason, const std::string& message, json::object details) {
  json::object s{{"kind", "Status"},      {"apiVersion", "v1"},  {"metadata", json::object()},
                 {"status", "Failure"},   {"message", message},  {"reason", reason}};
  if (!details.empty()) s["details"] = std::move(details);
  s["code"] = code;
  HttpReply r;
  r.code = code;
  r.body = json::serialize(s);
  return r;
}

HttpReply NotFound(const ResourceType& t, const std::string& name) {
  return StatusReply(404, "NotFound", fmt::format("{}{}{} \"{}\" not found", t.resource,
                                                  t.group.empty() ? "" : ".", t.group, name),
                     {{"name", name}, {"group", t.group}, {"kind", t.resource}});
}

namespace {

HttpReply Json(int code, std::string body) {
  HttpReply r;
  r.code = code;
  r.body = std::move(body);
  return r;
}

std::string ObjKey(const std::string& ns, const std::string& name) { return ns + "/" + name; }

bool IsCrdType(const ResourceType& type) {
  return type.group == "apiextensions.k8s.io" && type.resource == "customresourcedefinitions";
}

std::map<std::string, std::string> LabelsOf(const json::object& obj) {
  std::map<std::string, std::string> out;
  auto* m = obj.if_contains("metadata");
  if (!m || !m->is_object()) return out;
  auto* l = m->as_object().if_contains("labels");
  if (!l || !l->is_object()) return out;
  for (const auto& [k, v] : l->as_object()) out[std::string(k)] = Str(&v);
  return out;
}

// The uids of an object's ownerReferences.
std::vector<std::string> OwnerUIDsOf(const json::object& obj) {
  std::vector<std::string> out;
  auto* m = obj.if_contains("metadata");
  if (!m || !m->is_object()) return out;
  auto* refs = m->as_object().if_contains("ownerReferences");
  if (!refs || !refs->is_array()) return out;
  for (const auto& r : refs->as_array()) {
    if (r.is_object()) out.push_back(Str(r.as_object(), "uid"));
  }
  return out;
}

std::string MetaOnly(const std::string& text) {
  json::value v = json::parse(text);
  json::object out{{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}};
  if (auto* m = v.as_object().if_contains("metadata")) out["metadata"] = *m;
  return json::serialize(out);
}

bool MetaAccept(const std::string& accept, const char* as) {
  return accept.find(std::string("as=") + as) != std::string::npos &&
         accept.find("g=meta.k8s.io") != std::string::npos;
}

std::string ManagerOf(const HttpRequest& req) {
  auto it = req.query.find("fieldManager");
  if (it != req.query.end() && !it->second.empty()) return it->second;
  std::string ua = req.user_agent;
  auto slash = ua.find('/');
  if (slash != std::string::npos) ua = ua.substr(0, slash);
  return ua.empty() ? "unknown" : ua;
}

bool SystemPath(const std::string& p) {
  static const char* kSystem[] = {".apiVersion", ".kind", ".metadata.name", ".metadata.namespace",
                                  ".metadata.managedFields", ".metadata.resourceVersion",
                                  ".metadata.uid", ".metadata.creationTimestamp",
                                  ".metadata.generation", ".status"};
  for (const char* s : kSystem) {
    std::string dotted = Dotted(s);
    std::string_view sv(dotted);
    if (p == sv || (p.size() > sv.size() && p.compare(0, sv.size(), sv) == 0 && p[sv.size()] == kSep)) {
      return true;
    }
  }
  return false;
}

std::set<std::string> OwnedPaths(const json::value& v) {
  std::set<std::string> all, out;
  LeafPaths(v, "", all);
  for (const auto& p : all) {
    if (!SystemPath(p)) out.insert(p);
  }
  return out;
}

bool Related(const std::string& a, const std::string& b) {
  auto prefix = [](const std::string& x, const std::string& y) {
    return y.size() > x.size() && y.compare(0, x.size(), x) == 0 && y[x.size()] == kSep;
  };
  return a == b || prefix(a, b) || prefix(b, a);
}

struct ManagedEntry {
  std::string manager, operation, api_version, time;
  std::set<std::string> paths;
};

std::vector<ManagedEntry> ReadManaged(const json::object& obj) {
  std::vector<ManagedEntry> out;
  auto* m = obj.if_contains("metadata");
  if (!m || !m->is_object()) return out;
  auto* mf = m->as_object().if_contains("managedFields");
  if (!mf || !mf->is_array()) return out;
  for (const auto& e : mf->as_array()) {
    if (!e.is_object()) continue;
    ManagedEntry me;
    me.manager = Str(e.as_object(), "manager");
    me.operation = Str(e.as_object(), "operation");
    me.api_version = Str(e.as_object(), "apiVersion");
    me.time = Str(e.as_object(), "time");
    if (auto* f = e.as_object().if_contains("fieldsV1"); f && f->is_object()) {
      FromFieldsV1(f->as_object(), "", me.paths);
    }
    out.push_back(std::move(me));
  }
  return out;
}

void WriteManaged(json::object& obj, const std::vector<ManagedEntry>& entries) {
  json::array arr;
  for (const auto& e : entries) {
    if (e.paths.empty()) continue;
    arr.push_back(json::object{{"manager", e.manager},
                               {"operation", e.operation},
                               {"apiVersion", e.api_version},
                               {"time", e.time},
                               {"fieldsType", "FieldsV1"},
                               {"fieldsV1", ToFieldsV1(e.paths)}});
  }
  if (arr.empty()) {
    Meta(obj).erase("managedFields");
  } else {
    Meta(obj)["managedFields"] = std::move(arr);
  }
}

// Gives `paths` to (manager, operation), taking them from every other entry.
void Own(json::object& obj, const std::string& manager, const std::string& operation,
         const std::set<std::string>& paths, bool replace) {
  auto entries = ReadManaged(obj);
  ManagedEntry* mine = nullptr;
  for (auto& e : entries) {
    if (e.manager == manager && e.operation == operation) {
      mine = &e;
      continue;
    }
    for (auto it = e.paths.begin(); it != e.paths.end();) {
      bool taken = false;
      for (const auto& p : paths) {
        if (Related(*it, p)) {
          taken = true;
          break;
        }
      }
      it = taken ? e.paths.erase(it) : std::next(it);
    }
  }
  if (!mine) {
    entries.push_back({manager, operation, Str(obj, "apiVersion"), Rfc3339(Clock::now()), {}});
    mine = &entries.back();
  }
  if (replace) mine->paths.clear();
  mine->paths.insert(paths.begin(), paths.end());
  mine->time = Rfc3339(Clock::now());
  WriteManaged(obj, entries);
}

std::set<std::string> ChangedPaths(const json::value& before, const json::value& after) {
  std::set<std::string> out;
  for (const auto& p : OwnedPaths(after)) {
    const json::value* a = AtPath(before, p);
    const json::value* b = AtPath(after, p);
    if (!a || !b || *a != *b) out.insert(p);
  }
  return out;
}

base::Result<json::value> ParseBody(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec) return v;
  auto docs = YamlDocuments(body);
  if (!docs || docs->size() != 1) return base::Fail("the body of the request was in an unknown format");
  return std::move((*docs)[0]);
}

// Appends a stored object's JSON (or a watch event's) as served at `api_version`. The objects of a
// resource are stored once, at the version they were written at, and every served version reads
// them: a definition without a conversion webhook converts by setting apiVersion alone. Stored
// objects begin {"kind":"...","apiVersion":"...", (Commit writes them so).
void AppendAtVersion(std::string& out, std::string_view text, std::string_view api_version) {
  constexpr std::string_view kField = R"(,"apiVersion":")";
  const size_t at = text.starts_with(R"({"kind":")") ? text.find(kField) : std::string_view::npos;
  const size_t from = at == std::string_view::npos ? at : at + kField.size();
  const size_t to = from == std::string_view::npos ? from : text.find('"', from);
  if (to == std::string_view::npos || text.substr(from, to - from) == api_version) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, from));
  out.append(api_version);
  out.append(text.substr(to));
}

std::string AtVersion(std::string_view text, std::string_view api_version) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendAtVersion(out, text, api_version);
  return out;
}

// Kubernetes' version priority, by which a custom resource's group orders its versions (the first
// is the preferred one): "v" MAJOR, then "alpha" or "beta" MINOR; GA before beta before alpha, a
// higher major first, then a higher minor (v2, v1, v1beta2, v1beta1, v1alpha1). Names of another
// shape come after them all, in alphabetical order.
struct KubeVersion {
  int stability = -1;  // 2 GA, 1 beta, 0 alpha; -1 for a name of another shape
  unsigned long long major = 0, minor = 0;
};

KubeVersion ParseKubeVersion(std::string_view v) {
  const auto number = [](std::string_view digits, unsigned long long& out) {
    if (digits.empty()) return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  if (!v.starts_with('v')) return {};
  v.remove_prefix(1);
  const size_t letters = v.find_first_not_of("0123456789");
  KubeVersion out;
  if (!number(v.substr(0, letters), out.major)) return {};
  if (letters == std::string_view::npos) {
    out.stability = 2;
    return out;
  }
  std::string_view rest = v.substr(letters);
  for (auto [word, stability] : {std::pair<std::string_view, int>{"beta", 1}, {"alpha", 0}}) {
    if (rest.starts_with(word) && number(rest.substr(word.size()), out.minor)) {
      out.stability = stability;
      return out;
    }
  }
  return {};
}

bool OutranksVersion(const std::string& a, const std::string& b) {
  const KubeVersion x = ParseKubeVersion(a), y = ParseKubeVersion(b);
  if (x.stability < 0 || y.stability < 0) {
    if (x.stability != y.stability) return x.stability > y.stability;
    return a < b;
  }
  if (x.stability != y.stability) return x.stability > y.stability;
  if (x.major != y.major) return x.major > y.major;
  return x.minor > y.minor;
}

}  // namespace

// --- streams ---

class Watcher : public StreamSource {
 public:
  std::string type_key;
  std::string ns;
  std::string label_selector;
  std::string field_selector;
  bool meta_only = false;
  bool bookmarks = false;
  std::string kind;
  std::string api_version;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Where a proxy in front of the server would cut the stream (Options::watch_lifetime): abruptly,
  // unless `cut_clean`; what is still queued then is not sent.
  std::chrono::steady_clock::time_point cut_at = std::chrono::steady_clock::time_point::max();
  bool cut_clean = false;
  // Held by a proxy (FaultAction::kSilentStream): nothing is sent, and only an abort or the
  // client's leaving ends it.
  bool silent = false;

  void Push(std::string line) {
    std::lock_guard lock(m_);
    q_.push_back(std::move(line));
    cv_.notify_all();
  }
  Step Next(std::string& out, const std::function<bool()>& alive) override {
    std::unique_lock lock(m_);
    while (true) {
      if (dropped_) return Step::kDrop;
      auto now = std::chrono::steady_clock::now();
      if (silent) {
        cv_.wait_until(lock, now + std::chrono::milliseconds(50));
        if (!dropped_ && alive && !alive()) dropped_ = true;
        continue;
      }
      if (now >= cut_at) {
        if (cut_clean) return Step::kEnd;
        dropped_ = true;
        return Step::kDrop;
      }
      if (!q_.empty()) {
        out = std::move(q_.front());
        q_.pop_front();
        return Step::kData;
      }
      if (ended_) return Step::kEnd;
      if (now >= deadline) return Step::kEnd;
      auto slice = std::min({deadline, cut_at, now + std::chrono::milliseconds(50)});
      cv_.wait_until(lock, slice);
      if (q_.empty() && !dropped_ && !ended_ && alive && !alive()) {
        dropped_ = true;
        return Step::kDrop;
      }
    }
  }
  void Abort() override {
    std::lock_guard lock(m_);
    dropped_ = true;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;  // guards q_, dropped_, ended_
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool dropped_ = false;
  bool ended_ = false;
};

class LogFollower : public Watcher {
 public:
  std::string pod, container;
  bool timestamps = false;
};

// --- the type table ---

namespace {

std::vector<ResourceType> BuiltinTypes() {
  const std::vector<std::string> rw = {"create", "delete", "deletecollection", "get", "list",
                                       "patch",  "update", "watch"};
  const std::vector<std::string> ro = {"get", "list"};
  std::vector<ResourceType> t = {
      {"", "v1", "pods", "Pod", true, rw, {"po"}, {"log", "status", "proxy", "exec", "portforward"}},
      {"", "v1", "services", "Service", true, rw, {"svc"}, {"status", "proxy"}},
      {"", "v1", "endpoints", "Endpoints", true, rw, {"ep"}, {}},
      {"", "v1", "configmaps", "ConfigMap", true, rw, {"cm"}, {}},
      {"", "v1", "secrets", "Secret", true, rw, {}, {}},
      {"", "v1", "namespaces", "Namespace", false, rw, {"ns"}, {"status", "finalize"}},
      {"", "v1", "nodes", "Node", false, rw, {"no"}, {"status", "proxy"}},
      {"", "v1", "events", "Event", true, rw, {"ev"}, {}},
      {"", "v1", "serviceaccounts", "ServiceAccount", true, rw, {"sa"}, {}},
      {"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, rw, {"pvc"}, {"status"}},
      {"", "v1", "persistentvolumes", "PersistentVolume", false, rw, {"pv"}, {"status"}},
      {"", "v1", "resourcequotas", "ResourceQuota", true, rw, {"quota"}, {"status"}},
      {"", "v1", "limitranges", "LimitRange", true, rw, {"limits"}, {}},
      {"", "v1", "replicationcontrollers", "ReplicationController", true, rw, {"rc"}, {"status", "scale"}},
      {"", "v1", "componentstatuses", "ComponentStatus", false, ro, {"cs"}, {}},
      {"apps", "v1", "deployments", "Deployment", true, rw, {"deploy"}, {"status", "scale"}},
      {"apps", "v1", "replicasets", "ReplicaSet", true, rw, {"rs"}, {"status", "scale"}},
      {"apps", "v1", "statefulsets", "StatefulSet", true, rw, {"sts"}, {"status", "scale"}},
      {"apps", "v1", "daemonsets", "DaemonSet", true, rw, {"ds"}, {"status"}},
      {"apps", "v1", "controllerrevisions", "ControllerRevision", true, rw, {}, {}},
      {"batch", "v1", "jobs", "Job", true, rw, {}, {"status"}},
      {"batch", "v1", "cronjobs", "CronJob", true, rw, {"cj"}, {"status"}},
      {"autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true, rw, {"hpa"}, {"status"}},
      {"networking.k8s.io", "v1", "ingresses", "Ingress", true, rw, {"ing"}, {"status"}},
      {"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, rw, {"netpol"}, {}},
      {"networking.k8s.io", "v1", "ingressclasses", "IngressClass", false, rw, {}, {}},
      {"policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, rw, {"pdb"}, {"status"}},
      {"rbac.authorization.k8s.io", "v1", "roles", "Role", true, rw, {}, {}},
      {"rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true, rw, {}, {}},
      {"rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false, rw, {}, {}},
      {"rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false, rw, {}, {}},
      {"storage.k8s.io", "v1", "storageclasses", "StorageClass", false, rw, {"sc"}, {}},
      {"apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false, rw, {"crd", "crds"}, {"status"}},
      {"coordination.k8s.io", "v1", "leases", "Lease", true, rw, {}, {}},
      {"metrics.k8s.io", "v1beta1", "nodes", "NodeMetrics", false, ro, {}, {}},
      {"metrics.k8s.io", "v1beta1", "pods", "PodMetrics", true, ro, {}, {}},
  };
  return t;
}

std::string Singular(const ResourceType& t) {
  std::string s = t.kind;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Api::Api(Options opts) : opts_(std::move(opts)), crd_cleanup_pace_(opts_.crd_cleanup_pace) {
  for (auto& t : BuiltinTypes()) types_.push_back(std::move(t));
  // The store starts at its first version; nothing from before it can be watched.
  rv_ = std::max<long long>(1, opts_.first_resource_version);
  compacted_ = rv_;
}

bool Api::WantsMeta(const HttpRequest& req, const char* as) const {
  return !opts_.ignore_metadata_only && MetaAccept(req.accept, as);
}

namespace {

// The API server's answer to a read at a resource version it has not reached (its watch cache
// waits up to 3 s for it first; this server answers at once): 504 Timeout, the cause
// "ResourceVersionTooLarge" in the details, and a retry after a second.
HttpReply TooLargeResourceVersion(long long asked, long long current) {
  HttpReply r = StatusReply(
      504, "Timeout", fmt::format("Too large resource version: {}, current: {}", asked, current),
      {{"causes", json::array{json::object{{"reason", "ResourceVersionTooLarge"}, {"message", "Too large resource version"}}}},
       {"retryAfterSeconds", 1}});
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace

Api::~Api() { Shutdown(); }

void Api::Shutdown() {
  std::vector<std::shared_ptr<Watcher>> live;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    for (auto& w : watchers_) {
      if (auto s = w.lock()) live.push_back(s);
    }
    for (auto& w : followers_) {
      if (auto s = w.lock()) live.push_back(s);
    }
  }
  for (auto& w : live) w->Abort();
  StopStreams();
  cleanup_cv_.notify_all();
  if (cleaner_.joinable() && cleaner_.get_id() != std::this_thread::get_id()) cleaner_.join();
}

const ResourceType* Api::FindType(const std::string& group, const std::string& version,
                                  const std::string& resource) const {
  for (const auto& t : types_) {
    if (t.served && t.group == group && t.version == version && t.resource == resource) return &t;
  }
  return nullptr;
}

const ResourceType* Api::TypeOfObject(const json::object& obj) const {
  std::string api_version = Str(obj, "apiVersion");
  std::string kind = Str(obj, "kind");
  std::string group, version = api_version;
  if (auto slash = api_version.find('/'); slash != std::string::npos) {
    group = api_version.substr(0, slash);
    version = api_version.substr(slash + 1);
  }
  for (const auto& t : types_) {
    if (t.served && t.group == group && t.version == version && t.kind == kind) return &t;
  }
  return nullptr;
}

bool Api::Authorized(const HttpRequest& req) const {
  if (!req.client_cn.empty()) return true;
  const std::string prefix = "Bearer ";
  if (req.authorization.rfind(prefix, 0) != 0) return false;
  std::string token = req.authorization.substr(prefix.size());
  return std::find(opts_.tokens.begin(), opts_.tokens.end(), token) != opts_.tokens.end();
}

// --- recording and committing ---

void Api::Record(const ResourceType& type, const std::string& ns, const std::string& event_type,
                 const std::string& text, long long rv) {
  std::string key = type.Key();
  history_.push_back({rv, key, ns, event_type, text});
  while (history_.size() > opts_.history) {
    compacted_ = history_.front().rv;
    history_.pop_front();
  }
  std::optional<json::object> parsed;
  std::string meta_text;
  std::map<std::string, std::string> versioned;  // the event's object at each watched version
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    auto w = it->lock();
    if (!w) {
      it = watchers_.erase(it);
      continue;
    }
    ++it;
    if (w->type_key != key || (!w->ns.empty() && w->ns != ns)) continue;
    if (!w->label_selector.empty() || !w->field_selector.empty()) {
      if (!parsed) parsed = json::parse(text).as_object();
      auto l = MatchLabels(w->label_selector, LabelsOf(*parsed));
      auto f = MatchFields(w->field_selector, *parsed);
      if (!l || !*l || !f || !*f) continue;
    }
    if (w->meta_only && meta_text.empty()) meta_text = MetaOnly(text);
    const std::string* object = &meta_text;
    if (!w->meta_only) {
      auto [at, made] = versioned.try_emplace(w->api_version);
      if (made) at->second = AtVersion(text, w->api_version);
      object = &at->second;
    }
    w->Push(fmt::format("{{\"type\":\"{}\",\"object\":{}}}\n", event_type, *object));
  }
}

std::string Api::Commit(const ResourceType& type, json::object obj, const std::string& event) {
  if (type.group.empty() && type.resource == "secrets") {
    // As the API server does: stringData is written into data (base64) and never stored.
    if (auto* sd = obj.if_contains("stringData"); sd && sd->is_object()) {
      auto& data = obj["data"];
      if (!data.is_object()) data = json::object();
      for (const auto& [k, v] : sd->as_object()) data.as_object()[k] = Base64(Str(&v));
    }
    obj.erase("stringData");
  }
  auto& meta = Meta(obj);
  long long rv = ++rv_;
  meta["resourceVersion"] = std::to_string(rv);
  if (Str(meta, "uid").empty()) {
    meta["uid"] = fmt::format("{:08x}-fa4e-4a91-8000-{:012x}", static_cast<unsigned>(rv_ * 2654435761u),
                              ++uid_seq_);
  }
  if (Str(meta, "creationTimestamp").empty()) meta["creationTimestamp"] = Rfc3339(Clock::now());
  obj["apiVersion"] = type.GroupVersion();  // the version written at, whatever the body said
  if (Str(obj, "kind").empty()) obj["kind"] = type.kind;
  std::string ns = Str(meta, "namespace");
  std::string name = Str(meta, "name");
  // Served with kind and apiVersion first, as the API server writes objects.
  json::object ordered;
  ordered.reserve(obj.size());
  ordered["kind"] = obj["kind"];
  ordered["apiVersion"] = obj["apiVersion"];
  std::string type_meta = json::serialize(ordered);  // {"kind":..,"apiVersion":..}
  for (auto& [k, v] : obj) {
    if (k != "kind" && k != "apiVersion") ordered[k] = std::move(v);
  }
  obj = std::move(ordered);
  Stored s;
  s.text = json::serialize(obj);
  s.type_meta = type_meta.size();  // in text its "}" is the "," before the next member
  s.labels = LabelsOf(obj);
  s.owners = OwnerUIDsOf(obj);
  s.rv = rv;
  Preserve(type.Key());
  Stored& slot = objects_[type.Key()][ObjKey(ns, name)];
  const bool crd = IsCrdType(type);
  bool spec_changed = false;
  if (crd && !slot.text.empty()) {
    json::object old = json::parse(slot.text).as_object();
    const auto spec = [](const json::object& o) { return o.contains("spec") ? o.at("spec") : json::value(); };
    spec_changed = spec(old) != spec(obj);
    // A definition being deleted stays so whatever an update says, as the API server keeps it.
    json::object& old_meta = Meta(old);
    for (const char* k : {"deletionTimestamp", "finalizers"}) {
      if (auto* v = old_meta.if_contains(k); v && !Meta(obj).contains(k)) Meta(obj)[k] = *v;
    }
    if (Meta(obj).contains("deletionTimestamp")) s.text = json::serialize(obj);
  }
  std::string text = s.text;
  ForgetOwners(slot);
  for (const auto& uid : s.owners) ++owned_by_[uid];
  slot = std::move(s);
  if (crd) AddCrdTypes(obj, spec_changed);
  Record(type, ns, event, text, rv);
  return text;
}

void Api::ForgetOwners(const Stored& s) {
  for (const auto& uid : s.owners) {
    auto it = owned_by_.find(uid);
    if (it != owned_by_.end() && --it->second <= 0) owned_by_.erase(it);
  }
}

void Api::Preserve(const std::string& type_key) {
  for (auto& sn : snapshots_) {
    if (sn->type_key == type_key && !sn->items) sn->items = objects_[type_key];
  }
}

void Api::Erase(const ResourceType& type, const std::string& key, const std::string& propagation) {
  if (IsCrdType(type)) {
    BeginCrdTermination(key);
    return;
  }
  EraseNow(type, key, propagation);
}

void Api::EraseNow(const ResourceType& type, const std::string& key, const std::string& propagation) {
  auto& bucket = objects_[type.Key()];
  auto it = bucket.find(key);
  if (it == bucket.end()) return;
  json::object obj = json::parse(it->second.text).as_object();
  Preserve(type.Key());
  ForgetOwners(it->second);
  bucket.erase(it);
  long long rv = ++rv_;
  Meta(obj)["resourceVersion"] = std::to_string(rv);
  std::string ns = Str(Meta(obj), "namespace");
  std::string uid = Str(Meta(obj), "uid");
  std::string name = Str(Meta(obj), "name");
  Record(type, ns, "DELETED", json::serialize(obj), rv);
  // Nothing to collect: no object names this one as its owner, and it is no namespace.
  if (type.resource != "namespaces" && (uid.empty() || !owned_by_.contains(uid))) return;

  // What the garbage collector and the namespace controller would do, at once.
  const std::deque<ResourceType> types = types_;
  std::set<std::string> scanned;  // the versions of a resource share its store
  for (const auto& t : types) {
    if (!scanned.insert(t.Key()).second) continue;
    auto oit = objects_.find(t.Key());
    if (oit == objects_.end()) continue;
    std::vector<std::string> doomed;
    std::vector<json::object> orphans;
    for (const auto& [k, st] : oit->second) {
      if (type.resource == "namespaces" && t.namespaced && k.compare(0, name.size() + 1, name + "/") == 0) {
        doomed.push_back(k);
        continue;
      }
      if (st.text.find(uid) == std::string::npos || uid.empty()) continue;
      json::object child = json::parse(st.text).as_object();
      auto* refs = Meta(child).if_contains("ownerReferences");
      if (!refs || !refs->is_array()) continue;
      bool owned = false;
      json::array kept;
      for (const auto& r : refs->as_array()) {
        if (r.is_object() && Str(r.as_object(), "uid") == uid) {
          owned = true;
        } else {
          kept.push_back(r);
        }
      }
      if (!owned) continue;
      if (propagation == "Orphan") {
        if (kept.empty()) {
          Meta(child).erase("ownerReferences");
        } else {
          Meta(child)["ownerReferences"] = std::move(kept);
        }
        orphans.push_back(std::move(child));
      } else {
        doomed.push_back(k);
      }
    }
    for (auto& o : orphans) Commit(t, std::move(o), "MODIFIED");
    for (const auto& k : doomed) Erase(t, k, propagation);
  }
}

namespace {

// The group and plural a definition names; empty when it names none.
std::pair<std::string, std::string> CrdResource(const json::object& crd) {
  const auto* spec = crd.if_contains("spec");
  if (!spec || !spec->is_object()) return {};
  const auto* names = spec->as_object().if_contains("names");
  if (!names || !names->is_object()) return {};
  return {Str(spec->as_object(), "group"), Str(names->as_object(), "plural")};
}

}  // namespace

void Api::AddCrdTypes(const json::object& crd, bool spec_changed) {
  auto [group, plural] = CrdResource(crd);
  if (plural.empty()) return;
  const auto& s = crd.at("spec").as_object();
  std::string kind = Str(s.at("names").as_object(), "kind");
  bool namespaced = Str(s, "scope") != "Cluster";
  auto* versions = s.if_contains("versions");
  if (!versions || !versions->is_array()) return;
  const bool terminating = crd.contains("metadata") && crd.at("metadata").is_object() &&
                           crd.at("metadata").as_object().contains("deletionTimestamp");
  // As the API server does, discovery and requests follow the versions the definition serves now:
  // one it gains appears, one it stops serving (or drops) goes. All of them read the resource's one
  // store.
  std::vector<std::string> served;
  for (const auto& v : versions->as_array()) {
    if (!v.is_object()) continue;
    const auto* flag = v.as_object().if_contains("served");
    if (flag && flag->is_bool() && flag->as_bool()) served.push_back(Str(v.as_object(), "name"));
  }
  std::set<std::string> known;
  std::string key;
  for (auto& t : types_) {
    if (!t.custom || t.group != group || t.resource != plural) continue;
    known.insert(t.version);
    t.served = std::find(served.begin(), served.end(), t.version) != served.end();
    t.kind = kind;
    t.namespaced = namespaced;
    t.terminating = terminating;
    key = t.Key();
  }
  for (const auto& version : served) {
    if (known.contains(version) || FindType(group, version, plural)) continue;
    ResourceType t{group, version, plural, kind, namespaced,
                   {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"},
                   {}, {}};
    t.custom = true;
    t.terminating = terminating;
    types_.push_back(std::move(t));
  }
  // The API server serves a definition's resource from storage made for its spec; a new spec tears
  // that storage down, and with it every watch of the resource at any version, which watch again.
  if (spec_changed && !key.empty()) EndWatches(key, "");
}

void Api::RemoveCrdTypes(const json::object& crd) {
  auto [group, plural] = CrdResource(crd);
  if (plural.empty()) return;
  const ResourceType* type = nullptr;
  for (auto& t : types_) {
    if (!t.custom || t.group != group || t.resource != plural) continue;
    t.served = false;
    t.terminating = false;
    type = &t;
  }
  if (!type) return;
  // Watchers see each object left go (one stored directly while the definition terminated), then
  // their watch end; lists paged at an earlier version end too.
  const std::string key = type->Key();
  std::vector<std::string> names;
  for (const auto& [k, st] : objects_[key]) names.push_back(k);
  for (const auto& k : names) EraseNow(*type, k, "Background");
  EndWatches(key, "");
  std::erase_if(snapshots_, [&](const auto& sn) { return sn->type_key == key; });
}

namespace {

constexpr std::string_view kCrdCleanupFinalizer = "customresourcecleanup.apiextensions.k8s.io";

// Sets the definition's status condition "Terminating" (True) to `reason` and `message`.
void SetTerminating(json::object& crd, std::string_view reason, std::string_view message) {
  json::value& status = crd["status"];
  if (!status.is_object()) status = json::object();
  json::value& conds = status.as_object()["conditions"];
  if (!conds.is_array()) conds = json::array();
  json::object cond{{"type", "Terminating"},
                    {"status", "True"},
                    {"lastTransitionTime", Rfc3339(Clock::now())},
                    {"reason", reason},
                    {"message", message}};
  for (auto& c : conds.as_array()) {
    if (c.is_object() && Str(c.as_object(), "type") == "Terminating") {
      c = std::move(cond);
      return;
    }
  }
  conds.as_array().push_back(std::move(cond));
}

std::string TerminatingReason(const json::object& crd) {
  const auto* status = crd.if_contains("status");
  const auto* conds = status && status->is_object() ? status->as_object().if_contains("conditions") : nullptr;
  if (!conds || !conds->is_array()) return "";
  for (const auto& c : conds->as_array()) {
    if (c.is_object() && Str(c.as_object(), "type") == "Terminating") return Str(c.as_object(), "reason");
  }
  return "";
}

}  // namespace

std::string Api::BeginCrdTermination(const std::string& key) {
  const ResourceType* crds = FindType("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  auto& bucket = objects_[crds->Key()];
  auto it = bucket.find(key);
  if (it == bucket.end()) return "";
  json::object crd = json::parse(it->second.text).as_object();
  json::object& meta = Meta(crd);
  if (meta.contains("deletionTimestamp")) return it->second.text;  // terminating already
  // What the definition's registry does with the first DELETE: the object stays, marked.
  meta["deletionTimestamp"] = Rfc3339(Clock::now());
  json::value& finalizers = meta["finalizers"];
  if (!finalizers.is_array()) finalizers = json::array();
  if (std::find(finalizers.as_array().begin(), finalizers.as_array().end(), json::value(kCrdCleanupFinalizer)) ==
      finalizers.as_array().end()) {
    finalizers.as_array().push_back(json::string(kCrdCleanupFinalizer));
  }
  SetTerminating(crd, "InstanceDeletionPending",
                 "CustomResourceDefinition marked for deletion; CustomResource deletion will begin soon");
  std::string text = Commit(*crds, std::move(crd), "MODIFIED");
  terminating_.push_back(key.substr(key.find('/') + 1));
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { RunCrdCleanup(); });
  cleanup_cv_.notify_all();
  return text;
}

void Api::SetCrdCleanupPace(std::chrono::milliseconds pace) {
  std::lock_guard lock(mu_);
  crd_cleanup_pace_ = pace;
  ++pace_changes_;
  cleanup_cv_.notify_all();
}

void Api::RunCrdCleanup() {
  std::unique_lock lock(mu_);
  while (!shut_) {
    if (terminating_.empty()) {
      cleanup_cv_.wait(lock);
      continue;
    }
    if (!CrdCleanupStep(lock, terminating_.front())) terminating_.pop_front();
  }
}

bool Api::CrdCleanupStep(std::unique_lock<std::mutex>& lock, const std::string& name) {
  const ResourceType* crds = FindType("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  auto& bucket = objects_[crds->Key()];
  auto it = bucket.find(ObjKey("", name));
  if (it == bucket.end()) return false;
  json::object crd = json::parse(it->second.text).as_object();
  // The finalizer says that it has begun.
  if (TerminatingReason(crd) == "InstanceDeletionPending") {
    SetTerminating(crd, "InstanceDeletionInProgress", "CustomResource deletion is in progress");
    Commit(*crds, std::move(crd), "MODIFIED");
    return true;
  }
  auto [group, plural] = CrdResource(crd);
  const ResourceType* type = nullptr;
  for (const auto& t : types_) {
    if (t.custom && t.group == group && t.resource == plural) type = &t;
  }
  auto objects = type ? objects_.find(type->Key()) : objects_.end();
  if (objects != objects_.end() && !objects->second.empty()) {
    // One object after each pause; a new pace starts the pause over.
    const std::uint64_t changes = pace_changes_;
    if (cleanup_cv_.wait_for(lock, crd_cleanup_pace_, [&] { return shut_ || pace_changes_ != changes; })) {
      return true;
    }
    objects = objects_.find(type->Key());  // the store may have changed meanwhile
    if (objects != objects_.end() && !objects->second.empty()) {
      EraseNow(*type, objects->second.begin()->first, "Background");
    }
    return true;
  }
  // Every object is gone: the finalizer is done, and the definition goes with its types.
  SetTerminating(crd, "InstanceDeletionCompleted", "removed all instances");
  if (auto* f = Meta(crd).if_contains("finalizers"); f && f->is_array()) {
    json::array& list = f->as_array();
    list.erase(std::remove(list.begin(), list.end(), json::value(kCrdCleanupFinalizer)), list.end());
    if (list.empty()) Meta(crd).erase("finalizers");
  }
  RemoveCrdTypes(crd);
  it = bucket.find(ObjKey("", name));
  if (it == bucket.end()) return false;
  it->second.text = json::serialize(crd);  // the final state its DELETED event carries
  EraseNow(*crds, it->first, "Background");
  return false;
}

void Api::EndWatches(const std::string& type_key, const std::string& api_version) {
  std::erase_if(watchers_, [&](const std::weak_ptr<Watcher>& wp) {
    auto w = wp.lock();
    if (!w) return true;
    if (w->type_key != type_key || (!api_version.empty() && w->api_version != api_version)) return false;
    w->End();
    return true;
  });
}

std::string Api::PutLocked(json::object obj, const std::string& manager) {
  const ResourceType* type = TypeOfObject(obj);
  if (!type) return "";
  auto& meta = Meta(obj);
  if (type->namespaced && Str(meta, "namespace").empty()) meta["namespace"] = "default";
  std::string key = ObjKey(Str(meta, "namespace"), Str(meta, "name"));
  auto& bucket = objects_[type->Key()];
  bool exists = bucket.count(key) > 0;
  if (!manager.empty() && !meta.contains("managedFields")) {
    Own(obj, manager, "Update", OwnedPaths(obj), false);
  }
  return Commit(*type, std::move(obj), exists ? "MODIFIED" : "ADDED");
}

// --- public store operations ---

base::Result<std::string> Api::Put(const std::string& text) {
  auto v = ParseBody(text);
  if (!v || !v->is_object()) return base::Fail("fakeapi: not a JSON object");
  std::lock_guard lock(mu_);
  std::string out = PutLocked(std::move(v->as_object()), "");
  if (out.empty()) return base::Fail("fakeapi: unknown kind in " + text.substr(0, 80));
  return out;
}

base::Status Api::LoadYaml(const std::string& text) {
  auto docs = YamlDocuments(text);
  if (!docs) return std::unexpected(docs.error());
  std::lock_guard lock(mu_);
  std::vector<json::object> objs;
  for (auto& d : *docs) {
    if (!d.is_object()) return base::Fail("fakeapi: a document is not an object");
    auto& o = d.as_object();
    if (Str(o, "kind") == "List" || Str(o, "kind").ends_with("List")) {
      if (auto* items = o.if_contains("items"); items && items->is_array()) {
        for (auto& i : items->as_array()) {
          if (i.is_object()) objs.push_back(i.as_object());
        }
      }
      continue;
    }
    objs.push_back(std::move(o));
  }
  // CRDs first, so that their custom resources find a type.
  std::stable_partition(objs.begin(), objs.end(), [](const json::object& o) {
    return Str(o, "kind") == "CustomResourceDefinition";
  });
  for (auto& o : objs) {
    std::string kind = Str(o, "kind");
    if (PutLocked(std::move(o), "").empty()) return base::Fail("fakeapi: unknown kind " + kind);
  }
  return base::Ok();
}

std::string Api::Get(const std::string& resource, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& t : types_) {
    if (t.resource != resource) continue;
    auto it = objects_.find(t.Key());
    if (it == objects_.end()) continue;
    auto o = it->second.find(ObjKey(ns, name));
    if (o != it->second.end()) return o->second.text;
  }
  return "";
}

bool Api::Remove(const std::string& resource, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& t : types_) {
    if (t.resource != resource) continue;
    auto it = objects_.find(t.Key());
    if (it == objects_.end() || !it->second.count(ObjKey(ns, name))) continue;
    Erase(t, ObjKey(ns, name), "Background");
    return true;
  }
  return false;
}

long long Api::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
}

void Api::SetPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                    const std::string& text, bool previous) {
  std::lock_guard lock(mu_);
  auto& lines = logs_[{ns, pod, container, previous}];
  lines.clear();
  auto now = Clock::now();
  std::istringstream in(text);
  std::string line;
  int i = 0;
  std::vector<std::string> all;
  while (std::getline(in, line)) all.push_back(line);
  for (const auto& l : all) {
    // Spread old lines one minute apart, ending now, so sinceSeconds has something to cut.
    auto ts = now - std::chrono::minutes(static_cast<long>(all.size()) - 1 - i++);
    lines.push_back({Rfc3339Nano(ts), l});
  }
}

void Api::AppendPodLog(const std::string& ns, const std::string& pod, const std::string& container,
                       const std::string& text) {
  std::vector<std::pair<std::shared_ptr<LogFollower>, std::string>> out;
  {
    std::lock_guard lock(mu_);
    auto& lines = logs_[{ns, pod, container, false}];
    std::istringstream in(text);
    std::string line;
    std::string ts = Rfc3339Nano(Clock::now());
    std::vector<LogLine> added;
    while (std::getline(in, line)) added.push_back({ts, line});
    lines.insert(lines.end(), added.begin(), added.end());
    for (auto& wf : followers_) {
      auto f = wf.lock();
      if (!f || f->ns != ns || f->pod != pod || f->container != container) continue;
      std::string chunk;
      for (const auto& l : added) chunk += (f->timestamps ? l.ts + " " : "") + l.text + "\n";
      out.push_back({f, chunk});
    }
  }
  for (auto& [f, chunk] : out) f->Push(chunk);
}

void Api::GenerateFollowedLogs(long lines, int bytes) {
  // Built once here, so that serving a follower only copies the chunks; they go out in chunks of
  // about 64 KB, as a busy container's log would.
  const auto width = static_cast<size_t>(std::max(30, bytes));
  std::vector<std::string> chunks;
  std::string chunk;
  for (long i = 0; i < lines; ++i) {
    std::string line =
        fmt::format("2026-12-14T23:00:00.000000Z INFO served request id={:09} path=/api/v1/items status=200 ", i);
    line.resize(width, 'x');
    chunk += line;
    chunk += '\n';
    if (chunk.size() >= 64 * 1024) chunks.push_back(std::exchange(chunk, std::string()));
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  std::lock_guard lock(mu_);
  followed_chunks_ = std::move(chunks);
}

void Api::SetProxyAnswer(const std::string& kind, const std::string& name, const std::string& path,
                         int code, const std::string& content_type, const std::string& body) {
  std::lock_guard lock(mu_);
  proxy_answers_[kind + "|" + name + "|" + path] = {code, content_type, body};
}

std::vector<ProxyRequest> Api::ProxyRequests() const {
  std::lock_guard lock(mu_);
  return proxy_requests_;
}

void Api::AddFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void Api::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  failed_gvs_.clear();
}

void Api::DropWatches() {
  std::vector<std::shared_ptr<Watcher>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& w : watchers_) {
      if (auto s = w.lock()) live.push_back(s);
    }
    watchers_.clear();
  }
  for (auto& w : live) w->Abort();
}

void Api::SetWatchLifetime(std::chrono::milliseconds lifetime, bool clean) {
  std::lock_guard lock(mu_);
  opts_.watch_lifetime = lifetime;
  opts_.watch_lifetime_clean = clean;
}

void Api::ExpireResourceVersions() {
  std::lock_guard lock(mu_);
  history_.clear();
  compacted_ = ++rv_;
}

void Api::SendBookmarks() {
  std::lock_guard lock(mu_);
  for (auto& wp : watchers_) {
    auto w = wp.lock();
    if (!w || !w->bookmarks) continue;
    w->Push(fmt::format("{{\"type\":\"BOOKMARK\",\"object\":{{\"kind\":\"{}\",\"apiVersion\":\"{}\","
                        "\"metadata\":{{\"resourceVersion\":\"{}\"}}}}}}\n",
                        w->meta_only ? "PartialObjectMetadata" : w->kind,
                        w->meta_only ? "meta.k8s.io/v1" : w->api_version, rv_));
  }
}

void Api::ServeTypes(const std::vector<APIType>& types) {
  std::lock_guard lock(mu_);
  for (const APIType& t : types) {
    if (FindType(t.group, t.version, t.resource)) continue;
    types_.push_back({t.group, t.version, t.resource, t.kind, t.namespaced, t.verbs, {}, {}});
  }
}

void Api::FailGroupVersion(const std::string& gv) {
  std::lock_guard lock(mu_);
  failed_gvs_.insert(gv);
}

void Api::RestoreGroupVersion(const std::string& gv) {
  std::lock_guard lock(mu_);
  failed_gvs_.erase(gv);
}

int Api::RequestCount(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, int> Api::RequestCounts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::string Api::LastDeleteOptions() const {
  std::lock_guard lock(mu_);
  return last_delete_;
}

std::vector<RecordedRequest> Api::Requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

void Api::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string Api::LastUserAgent() const {
  std::lock_guard lock(mu_);
  return last_user_agent_;
}

std::string Api::LastQuery(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = last_queries_.find(key);
  return it == last_queries_.end() ? std::string() : it->second;
}

int Api::OpenLogFollowers() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& f : followers_) n += f.expired() ? 0 : 1;
  return n;
}

int Api::OpenWatches() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& w : watchers_) n += w.expired() ? 0 : 1;
  return n;
}

// --- request handling ---

namespace {

bool Matches(const Fault& f, const HttpRequest& req) {
  return (f.path_contains.empty() || req.path.find(f.path_contains) != std::string::npos) &&
         (f.method.empty() || f.method == req.method) &&
         (f.query_contains.empty() || req.raw_query.find(f.query_contains) != std::string::npos);
}

// A body sent in pieces, a pause before each but the first (FaultAction::kTrickle).
class Trickle final : public StreamSource {
 public:
  Trickle(HttpReply reply, std::size_t bytes, std::chrono::milliseconds every)
      : body_(std::move(reply.body)), body_fn_(std::move(reply.body_fn)), bytes_(std::max<std::size_t>(1, bytes)),
        every_(every) {}
  Step Next(std::string& out, const std::function<bool()>& alive) override {
    if (body_fn_) {
      body_ = body_fn_();  // on the transport's thread, outside the API's lock
      body_fn_ = nullptr;
    }
    if (pos_ >= body_.size()) return Step::kEnd;
    if (pos_ > 0) {
      std::unique_lock lock(mu_);
      const auto until = std::chrono::steady_clock::now() + every_;
      while (!aborted_ && std::chrono::steady_clock::now() < until) {
        cv_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        if (alive && !alive()) aborted_ = true;
      }
      if (aborted_) return Step::kDrop;
    }
    out = body_.substr(pos_, bytes_);
    pos_ += out.size();
    return Step::kData;
  }
  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  std::string body_;
  std::function<std::string()> body_fn_;
  const std::size_t bytes_;
  const std::chrono::milliseconds every_;
  std::size_t pos_ = 0;
  std::mutex mu_;  // guards aborted_
  std::condition_variable cv_;
  bool aborted_ = false;
};

}  // namespace

HttpReply Api::Handle(const HttpRequest& req) {
  std::optional<Fault> trickle;
  {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->action != FaultAction::kTrickle || !Matches(*it, req)) continue;
      trickle = *it;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      break;
    }
  }
  HttpReply reply = Answer(req);
  if (!trickle || reply.code != 200 || reply.stream || reply.fault || reply.websocket) return reply;
  HttpReply slow;
  slow.code = reply.code;
  slow.content_type = reply.content_type;
  slow.stream = std::make_shared<Trickle>(std::move(reply), trickle->trickle_bytes, trickle->trickle_every);
  return slow;
}

HttpReply Api::Answer(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  counts_[req.method + " " + req.path]++;
  last_queries_[req.method + " " + req.path] = req.raw_query;
  last_user_agent_ = req.user_agent;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->action == FaultAction::kTrickle || !Matches(*it, req)) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    if (f.action == FaultAction::kStatus) {
      static const std::map<int, std::string> kReasons = {
          {400, "BadRequest"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "NotFound"},
          {405, "MethodNotAllowed"}, {409, "Conflict"}, {410, "Gone"}, {429, "TooManyRequests"},
          {500, "InternalError"}, {503, "ServiceUnavailable"}, {504, "Timeout"}};
      auto r = kReasons.find(f.code);
      HttpReply rep = StatusReply(f.code, r == kReasons.end() ? "" : r->second, f.message);
      std::string after = f.retry_after.value_or(f.code == 429 ? "1" : "");
      if (!after.empty()) rep.headers.push_back({"Retry-After", after});
      return rep;
    }
    HttpReply rep;
    if (f.action == FaultAction::kSilentStream) {
      auto w = std::make_shared<Watcher>();
      w->silent = true;
      watchers_.push_back(w);
      if (shut_) w->Abort();
      rep.stream = w;
      return rep;
    }
    rep.fault = f.action;
    return rep;
  }
  if (req.path == "/healthz" || req.path == "/livez" || req.path == "/readyz") {
    HttpReply r;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "ok";
    return r;
  }
  if (!Authorized(req)) return StatusReply(401, "Unauthorized", "Unauthorized");
  constexpr std::size_t kMaxRecorded = 2000;
  requests_.push_back({req.method, req.path, req.raw_query, req.content_type, req.body});
  if (requests_.size() > kMaxRecorded) requests_.pop_front();

  bool handled = false;
  HttpReply d = Discovery(req, &handled);
  if (handled) return d;

  std::vector<std::string> segs;
  {
    size_t i = 1;
    while (i <= req.path.size()) {
      size_t j = req.path.find('/', i);
      if (j == std::string::npos) j = req.path.size();
      if (j > i) segs.push_back(req.path.substr(i, j - i));
      i = j + 1;
    }
  }
  std::string group, version;
  size_t at;
  if (segs.size() >= 3 && segs[0] == "api") {
    version = segs[1];
    at = 2;
  } else if (segs.size() >= 4 && segs[0] == "apis") {
    group = segs[1];
    version = segs[2];
    at = 3;
  } else {
    return StatusReply(404, "NotFound", "the server could not find the requested resource");
  }
  std::vector<std::string> rest(segs.begin() + static_cast<long>(at), segs.end());
  std::string ns;
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    const ResourceType* inner = FindType(group, version, rest[2]);
    if (inner && inner->namespaced) {
      ns = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
  }
  const ResourceType* type = FindType(group, version, rest[0]);
  if (!type) return StatusReply(404, "NotFound", "the server could not find the requested resource");
  std::string name = rest.size() > 1 ? rest[1] : "";
  std::string sub = rest.size() > 2 ? rest[2] : "";
  std::string tail;
  for (size_t i = 3; i < rest.size(); ++i) tail += (tail.empty() ? "" : "/") + rest[i];
  if (rest.size() > 3 && sub == "proxy" && req.path.back() == '/') tail += "/";
  return Resource(req, *type, ns, name, sub, tail);
}

HttpReply Api::Discovery(const HttpRequest& req, bool* handled) {
  *handled = true;
  const std::string& p = req.path;
  if (p.rfind("/openapi", 0) == 0) {
    return StatusReply(404, "NotFound", "the server could not find the requested resource");
  }
  if (p == "/version" || p == "/version/") {
    std::string minor = "30";
    if (auto a = opts_.git_version.find('.'); a != std::string::npos) {
      auto b = opts_.git_version.find('.', a + 1);
      minor = opts_.git_version.substr(a + 1, b - a - 1);
    }
    return Json(200, json::serialize(json::object{{"major", "1"},
                                                  {"minor", minor},
                                                  {"gitVersion", opts_.git_version},
                                                  {"gitCommit", "0000000000000000000000000000000000000000"},
                                                  {"gitTreeState", "clean"},
                                                  {"buildDate", "2026-01-01T00:00:00Z"},
                                                  {"goVersion", "go1.22.4"},
                                                  {"compiler", "gc"},
                                                  {"platform", "linux/amd64"}}));
  }
  if (p == "/api" || p == "/api/") {
    return Json(200, json::serialize(json::object{
                         {"kind", "APIVersions"},
                         {"versions", json::array{"v1"}},
                         {"serverAddressByClientCIDRs",
                          json::array{json::object{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", host_port_}}}}}));
  }
  auto group_doc = [&](const std::string& group) {
    // Built-in and aggregated groups keep the order their versions came in; the versions of custom
    // resources go by version priority, as the API server orders them.
    std::vector<std::string> names;
    bool custom = false;
    for (const auto& t : types_) {
      if (!t.served || t.group != group) continue;
      custom = custom || t.custom;
      if (std::find(names.begin(), names.end(), t.version) == names.end()) names.push_back(t.version);
    }
    if (custom) std::stable_sort(names.begin(), names.end(), OutranksVersion);
    json::array versions;
    for (const auto& n : names) versions.push_back(json::object{{"groupVersion", group + "/" + n}, {"version", n}});
    json::object g{{"name", group}, {"versions", versions}};
    if (!versions.empty()) g["preferredVersion"] = versions[0];
    return g;
  };
  if (p == "/apis" || p == "/apis/") {
    json::array groups;
    std::vector<std::string> names;
    for (const auto& t : types_) {
      if (t.served && !t.group.empty() && std::find(names.begin(), names.end(), t.group) == names.end()) {
        names.push_back(t.group);
      }
    }
    for (const auto& n : names) groups.push_back(group_doc(n));
    return Json(200, json::serialize(json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}));
  }
  std::string gv;
  if (p == "/api/v1" || p == "/api/v1/") {
    gv = "v1";
  } else if (p.rfind("/apis/", 0) == 0) {
    std::string rest = p.substr(6);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    size_t slashes = std::count(rest.begin(), rest.end(), '/');
    if (slashes == 0) {
      for (const auto& t : types_) {
        if (t.served && t.group == rest) {
          json::object g = group_doc(rest);
          g["kind"] = "APIGroup";
          g["apiVersion"] = "v1";
          return Json(200, json::serialize(g));
        }
      }
      return StatusReply(404, "NotFound", "the server could not find the requested resource");
    }
    if (slashes == 1) gv = rest;
  }
  if (gv.empty()) {
    *handled = false;
    return {};
  }
  if (failed_gvs_.count(gv)) {
    return StatusReply(503, "ServiceUnavailable", "the server is currently unable to handle the request");
  }
  json::array resources;
  for (const auto& t : types_) {
    if (!t.served || t.GroupVersion() != gv) continue;
    json::array verbs, shorts;
    for (const auto& v : t.verbs) {
      // A terminating definition's resource offers only what reads and deletes.
      if (t.terminating && (v == "create" || v == "patch" || v == "update")) continue;
      verbs.push_back(json::string(v));
    }
    for (const auto& s : t.short_names) shorts.push_back(json::string(s));
    json::object r{{"name", t.resource}, {"singularName", Singular(t)}, {"namespaced", t.namespaced},
                   {"kind", t.kind},     {"verbs", verbs}};
    if (!shorts.empty()) r["shortNames"] = shorts;
    resources.push_back(r);
    for (const auto& s : t.subresources) {
      json::array sv;
      if (s == "log" || s == "proxy") {
        sv = {"get"};
      } else if (s == "exec" || s == "portforward") {
        sv = {"create", "get"};
      } else {
        sv = {"get", "patch", "update"};
      }
      resources.push_back(json::object{{"name", t.resource + "/" + s},
                                       {"singularName", ""},
                                       {"namespaced", t.namespaced},
                                       {"kind", s == "scale" ? "Scale" : t.kind},
                                       {"verbs", sv}});
    }
  }
  if (resources.empty()) {
    return StatusReply(404, "NotFound", "the server could not find the requested resource");
  }
  return Json(200, json::serialize(json::object{{"kind", "APIResourceList"},
                                                {"apiVersion", "v1"},
                                                {"groupVersion", gv},
                                                {"resources", resources}}));
}

HttpReply Api::Resource(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                        const std::string& name, const std::string& sub, const std::string& tail) {
  const std::string& m = req.method;
  if (!sub.empty()) {
    if (sub == "log" && type.resource == "pods" && m == "GET") return Logs(req, ns, name);
    if ((sub == "exec" || sub == "portforward") && type.resource == "pods") return PodStream(req, ns, name, sub);
    if (sub == "proxy" && m == "GET" &&
        (type.resource == "nodes" || type.resource == "pods" || type.resource == "services")) {
      return ProxyGet(req, type.resource, ns, name, tail);
    }
    if (sub != "status" && sub != "scale") {
      return StatusReply(404, "NotFound", "the server could not find the requested resource");
    }
  }
  if (m == "GET") {
    if (name.empty()) {
      auto w = req.query.find("watch");
      if (w != req.query.end() && (w->second == "true" || w->second == "1")) {
        return StartWatch(req, type, ns);
      }
      return List(req, type, ns);
    }
    auto& bucket = objects_[type.Key()];
    auto it = bucket.find(ObjKey(ns, name));
    if (it == bucket.end()) return NotFound(type, name);
    if (WantsMeta(req, "PartialObjectMetadata")) return Json(200, MetaOnly(it->second.text));
    return Json(200, AtVersion(it->second.text, type.GroupVersion()));
  }
  if (std::find(type.verbs.begin(), type.verbs.end(), "create") == type.verbs.end()) {
    return StatusReply(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
  }
  if (m == "POST" && type.terminating) {
    return StatusReply(405, "MethodNotAllowed", "create not allowed while custom resource definition is terminating",
                       {{"group", type.group}, {"kind", type.resource}});
  }
  if (m == "POST" && name.empty()) return Create(req, type, ns);
  if (m == "PUT" && !name.empty()) return Update(req, type, ns, name);
  if (m == "PATCH" && !name.empty()) return PatchObject(req, type, ns, name);
  if (m == "DELETE" && !name.empty()) return DeleteObject(req, type, ns, name);
  return StatusReply(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
}

HttpReply Api::List(const HttpRequest& req, const ResourceType& type, const std::string& ns) {
  auto q = [&](const char* k) {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string() : it->second;
  };
  std::string labels = q("labelSelector"), fields = q("fieldSelector"), cont = q("continue");
  long long limit = 0;
  if (!q("limit").empty()) limit = std::atoll(q("limit").c_str());
  long long list_rv = rv_;
  std::string start;
  long long served = 0;  // items of the list's earlier pages (unfiltered lists)
  std::shared_ptr<Snapshot> snap;
  if (!cont.empty()) {
    // The token carries the list's resource version; a second one is refused.
    if (std::string rv = q("resourceVersion"); !rv.empty() && rv != "0") {
      return StatusReply(400, "BadRequest", "specifying resource version is not allowed when using continue");
    }
    boost::system::error_code ec;
    json::value tok = json::parse(Unbase64(cont), ec);
    if (ec || !tok.is_object() || !tok.as_object().contains("rv") || !tok.as_object().contains("start")) {
      return StatusReply(400, "BadRequest", "continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
    }
    list_rv = tok.as_object().at("rv").to_number<long long>();
    start = Str(tok.as_object(), "start");
    if (const auto* n = tok.as_object().if_contains("served"); n && n->is_int64()) served = n->as_int64();
    for (const auto& sn : snapshots_) {
      if (sn->rv == list_rv && sn->type_key == type.Key()) snap = sn;
    }
    if (list_rv < compacted_ || !snap) {
      return StatusReply(410, "Expired",
                         "The provided continue parameter is too old to display a consistent list result. "
                         "You can start a new list without the continue parameter, or use the continue token "
                         "in this response to retrieve the remainder of the results. Continuing with the "
                         "provided token results in an inconsistent list - objects that were created, "
                         "modified, or deleted between the time the first chunk was returned and now may "
                         "show up in the list.");
    }
  }
  if (std::string rv = q("resourceVersion"); cont.empty() && !rv.empty() && rv != "0") {
    // A list at least as new as the version asked for: the present, unless the server is behind it.
    long long asked = std::atoll(rv.c_str());
    if (asked > rv_) return TooLargeResourceVersion(asked, rv_);
  }
  if (auto l = MatchLabels(labels, {}); !l) return StatusReply(400, "BadRequest", l.error().Message());
  bool meta_only = WantsMeta(req, "PartialObjectMetadataList");
  const bool typed_list = !type.custom;
  const std::string api_version = type.GroupVersion();
  const auto& bucket = snap && snap->items ? *snap->items : objects_[type.Key()];
  auto it = start.empty() ? bucket.begin() : bucket.upper_bound(start);
  // The page's objects are picked first and written once into a buffer of the page's size (pages of
  // large lists are megabytes).
  std::vector<const Stored*> page;
  long long remaining = 0;
  std::string last;
  // Without a filter the rest of the list is counted from the token, not walked.
  const bool unfiltered = ns.empty() && labels.empty() && fields.empty();
  for (; it != bucket.end(); ++it) {
    if (!ns.empty() && it->first.compare(0, ns.size() + 1, ns + "/") != 0) continue;
    if (!labels.empty() && !*MatchLabels(labels, it->second.labels)) continue;
    if (!fields.empty()) {
      auto f = MatchFields(fields, json::parse(it->second.text).as_object());
      if (!f) return StatusReply(400, "BadRequest", f.error().Message());
      if (!*f) continue;
    }
    if (limit > 0 && static_cast<long long>(page.size()) >= limit) {
      if (unfiltered) {
        remaining = static_cast<long long>(bucket.size()) - served - static_cast<long long>(page.size());
        break;
      }
      ++remaining;
      continue;
    }
    page.push_back(&it->second);
    last = it->first;
  }
  json::object meta{{"resourceVersion", std::to_string(list_rv)}};
  if (remaining > 0 && !snap) {
    snapshots_.push_back(std::make_shared<Snapshot>(Snapshot{list_rv, type.Key(), std::nullopt}));
    while (snapshots_.size() > 8) snapshots_.pop_front();
  }
  if (remaining > 0) {
    json::object token{{"rv", list_rv}, {"start", last}};
    if (unfiltered) token["served"] = served + static_cast<long long>(page.size());
    meta["continue"] = Base64(json::serialize(token));
    meta["remainingItemCount"] = remaining;
  }
  std::string head = meta_only
                         ? std::string(R"({"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1")")
                         : fmt::format(R"({{"kind":"{}List","apiVersion":"{}")", type.kind, type.GroupVersion());
  std::string body = fmt::format(R"({},"metadata":{},"items":[)", head, json::serialize(meta));
  size_t size = body.size() + 2;
  for (const Stored* st : page) size += st->text.size() + 1 + (typed_list ? 0 : api_version.size());
  body.reserve(size);
  for (size_t i = 0; i < page.size(); ++i) {
    const Stored& st = *page[i];
    if (i > 0) body += ",";
    if (meta_only) {
      body += MetaOnly(st.text);
    } else if (typed_list && st.type_meta > 0 && st.text.size() > st.type_meta) {
      // Items of built-in lists carry no kind or apiVersion (the list says them once).
      body += "{";
      body.append(st.text, st.type_meta, std::string::npos);
    } else {
      AppendAtVersion(body, st.text, api_version);
    }
  }
  body += "]}";
  return Json(200, std::move(body));
}

HttpReply Api::StartWatch(const HttpRequest& req, const ResourceType& type, const std::string& ns) {
  auto q = [&](const char* k) {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string() : it->second;
  };
  auto w = std::make_shared<Watcher>();
  w->type_key = type.Key();
  w->ns = ns;
  w->label_selector = q("labelSelector");
  w->field_selector = q("fieldSelector");
  w->meta_only = WantsMeta(req, "PartialObjectMetadata");
  w->bookmarks = q("allowWatchBookmarks") == "true";
  w->kind = type.kind;
  w->api_version = type.GroupVersion();
  if (auto l = MatchLabels(w->label_selector, {}); !l) return StatusReply(400, "BadRequest", l.error().Message());
  if (!q("timeoutSeconds").empty()) {
    w->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(q("timeoutSeconds").c_str()));
  }
  if (opts_.watch_lifetime.count() > 0) {
    w->cut_at = std::chrono::steady_clock::now() + opts_.watch_lifetime;
    w->cut_clean = opts_.watch_lifetime_clean;
  }
  std::string rv_text = q("resourceVersion");
  auto matches = [&](const std::string& text) {
    if (w->label_selector.empty() && w->field_selector.empty()) return true;
    json::object o = json::parse(text).as_object();
    auto l = MatchLabels(w->label_selector, LabelsOf(o));
    auto f = MatchFields(w->field_selector, o);
    return l && *l && f && *f;
  };
  auto line = [&](const std::string& t, const std::string& text) {
    return fmt::format("{{\"type\":\"{}\",\"object\":{}}}\n", t,
                       w->meta_only ? MetaOnly(text) : AtVersion(text, w->api_version));
  };
  if (rv_text.empty() || rv_text == "0") {
    // Start at the present: the current objects arrive as ADDED first.
    for (const auto& [k, st] : objects_[type.Key()]) {
      if (!ns.empty() && k.compare(0, ns.size() + 1, ns + "/") != 0) continue;
      if (matches(st.text)) w->Push(line("ADDED", st.text));
    }
  } else {
    long long from = std::atoll(rv_text.c_str());
    if (from > rv_) {
      // A version this server has not reached (one from another life of the server, which counts
      // from its start again): an ERROR event in an answered stream, as the watch cache sends it.
      w->Push(fmt::format("{{\"type\":\"ERROR\",\"object\":{}}}\n", TooLargeResourceVersion(from, rv_).body));
      w->End();
      HttpReply r;
      r.stream = w;
      return r;
    }
    if (from < compacted_) {
      w->Push(fmt::format(
          "{{\"type\":\"ERROR\",\"object\":{}}}\n",
          StatusReply(410, "Expired", fmt::format("too old resource version: {} ({})", from, compacted_ + 1)).body));
      w->End();
      HttpReply r;
      r.stream = w;
      return r;
    }
    for (const auto& e : history_) {
      if (e.rv <= from || e.type_key != w->type_key || (!ns.empty() && e.ns != ns)) continue;
      if (matches(e.text)) w->Push(line(e.type, e.text));
    }
  }
  watchers_.push_back(w);
  if (shut_) w->Abort();
  HttpReply r;
  r.stream = w;
  return r;
}

HttpReply Api::Create(const HttpRequest& req, const ResourceType& type, const std::string& ns) {
  auto body = ParseBody(req.body);
  if (!body || !body->is_object()) return StatusReply(400, "BadRequest", "the body of the request was in an unknown format");
  json::object obj = std::move(body->as_object());
  auto& meta = Meta(obj);
  if (type.namespaced) {
    if (ns.empty()) return StatusReply(404, "NotFound", "the server could not find the requested resource");
    std::string body_ns = Str(meta, "namespace");
    if (!body_ns.empty() && body_ns != ns) {
      return StatusReply(400, "BadRequest", "the namespace of the provided object does not match the namespace sent on the request");
    }
    meta["namespace"] = ns;
  }
  std::string name = Str(meta, "name");
  if (name.empty() && !Str(meta, "generateName").empty()) {
    static const char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
    name = Str(meta, "generateName");
    std::mt19937 rng(static_cast<unsigned>(rv_ * 7919 + uid_seq_));
    for (int i = 0; i < 5; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    meta["name"] = name;
  }
  if (name.empty()) {
    return StatusReply(422, "Invalid", fmt::format("{} \"\" is invalid: metadata.name: Required value: name or generateName is required", type.kind));
  }
  auto& bucket = objects_[type.Key()];
  if (bucket.count(ObjKey(ns, name))) {
    return StatusReply(409, "AlreadyExists",
                       fmt::format("{}{}{} \"{}\" already exists", type.resource, type.group.empty() ? "" : ".", type.group, name),
                       {{"name", name}, {"group", type.group}, {"kind", type.resource}});
  }
  meta.erase("resourceVersion");
  obj["apiVersion"] = type.GroupVersion();
  obj["kind"] = type.kind;
  Own(obj, ManagerOf(req), "Update", OwnedPaths(obj), false);
  return Json(201, Commit(type, std::move(obj), "ADDED"));
}

HttpReply Api::Update(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                      const std::string& name) {
  auto body = ParseBody(req.body);
  if (!body || !body->is_object()) return StatusReply(400, "BadRequest", "the body of the request was in an unknown format");
  auto& bucket = objects_[type.Key()];
  auto it = bucket.find(ObjKey(ns, name));
  if (it == bucket.end()) return NotFound(type, name);
  json::value old = json::parse(AtVersion(it->second.text, type.GroupVersion()));
  json::object obj = std::move(body->as_object());
  auto& meta = Meta(obj);
  std::string rv = Str(meta, "resourceVersion");
  if (!rv.empty() && rv != std::to_string(it->second.rv)) {
    return StatusReply(409, "Conflict",
                       fmt::format("Operation cannot be fulfilled on {}{}{} \"{}\": the object has been modified; "
                                   "please apply your changes to the latest version and try again",
                                   type.resource, type.group.empty() ? "" : ".", type.group, name),
                       {{"name", name}, {"group", type.group}, {"kind", type.resource}});
  }
  const auto& old_meta = old.as_object().at("metadata").as_object();
  meta["name"] = name;
  if (type.namespaced) meta["namespace"] = ns;
  for (const char* k : {"uid", "creationTimestamp"}) {
    if (auto* v = old_meta.if_contains(k)) meta[k] = *v;
  }
  if (!meta.contains("managedFields")) {
    if (auto* v = old_meta.if_contains("managedFields")) meta["managedFields"] = *v;
  }
  Own(obj, ManagerOf(req), "Update", ChangedPaths(old, obj), false);
  return Json(200, Commit(type, std::move(obj), "MODIFIED"));
}

HttpReply Api::PatchObject(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                           const std::string& name) {
  std::string ct = req.content_type.substr(0, req.content_type.find(';'));
  auto body = ParseBody(req.body);
  if (!body) return StatusReply(400, "BadRequest", body.error().Message());
  auto& bucket = objects_[type.Key()];
  auto it = bucket.find(ObjKey(ns, name));
  bool apply = ct == "application/apply-patch+yaml" || ct == "application/apply-patch+json";
  if (it == bucket.end() && !apply) return NotFound(type, name);
  if (apply) {
    auto fm = req.query.find("fieldManager");
    if (fm == req.query.end() || fm->second.empty()) {
      return StatusReply(400, "BadRequest", "PATCH " + req.path + ": fieldManager is required for apply requests");
    }
    if (!body->is_object()) return StatusReply(400, "BadRequest", "the body of the request was in an unknown format");
    json::value patch_value = std::move(*body);
    json::object& patch = patch_value.as_object();
    auto& pmeta = Meta(patch);
    pmeta["name"] = name;
    if (type.namespaced) {
      pmeta["namespace"] = ns;
    } else {
      pmeta.erase("namespace");  // as the API server clears it for cluster-scoped objects
    }
    pmeta.erase("managedFields");
    pmeta.erase("resourceVersion");
    std::set<std::string> applied = OwnedPaths(patch_value);
    bool force = req.query.count("force") && req.query.at("force") == "true";
    if (it == bucket.end()) {
      patch["apiVersion"] = type.GroupVersion();
      patch["kind"] = type.kind;
      Own(patch, fm->second, "Apply", applied, true);
      return Json(201, Commit(type, std::move(patch), "ADDED"));
    }
    json::value cur = json::parse(AtVersion(it->second.text, type.GroupVersion()));
    auto entries = ReadManaged(cur.as_object());
    std::map<std::string, std::vector<std::string>> conflicts;  // manager -> paths
    for (const auto& e : entries) {
      if (e.manager == fm->second) continue;
      for (const auto& p : applied) {
        for (const auto& q : e.paths) {
          if (!Related(p, q)) continue;
          const json::value* now = AtPath(cur, p);
          const json::value* want = AtPath(patch_value, p);
          if (!now || !want || *now != *want) {
            // Managers that updated (rather than applied) are named with the API version they used.
            std::string who = fmt::format("\"{}\"", e.manager);
            if (e.operation == "Update") who += " using " + e.api_version;
            conflicts[who].push_back(p);
          }
          break;
        }
      }
    }
    size_t n = 0;
    for (const auto& [mgr, ps] : conflicts) n += ps.size();
    if (n > 0 && !force) {
      std::string msg = fmt::format("Apply failed with {} conflict{}: ", n, n == 1 ? "" : "s");
      json::array causes;
      bool first = true;
      for (const auto& [mgr, ps] : conflicts) {
        if (!first) msg += "\n";
        first = false;
        if (n == 1) {
          msg += fmt::format("conflict with {}: {}", mgr, Display(ps[0]));
        } else {
          msg += fmt::format("conflicts with {}:", mgr);
          for (const auto& p : ps) msg += "\n- " + Display(p);
        }
        for (const auto& p : ps) {
          causes.push_back(json::object{{"reason", "FieldManagerConflict"},
                                        {"message", fmt::format("conflict with {}", mgr)},
                                        {"field", Display(p)}});
        }
      }
      return StatusReply(409, "Conflict", msg,
                         {{"name", name}, {"group", type.group}, {"kind", type.kind}, {"causes", causes}});
    }
    // Fields this manager applied before and leaves out now are removed unless someone else owns them.
    for (const auto& e : entries) {
      if (e.manager != fm->second || e.operation != "Apply") continue;
      for (const auto& p : e.paths) {
        if (applied.count(p)) continue;
        bool other = false;
        for (const auto& o : entries) {
          if (o.manager != fm->second && o.paths.count(p)) other = true;
        }
        if (!other) RemovePath(cur, p);
      }
    }
    StrategicMergePatch(cur, patch_value);
    Own(cur.as_object(), fm->second, "Apply", applied, true);
    return Json(200, Commit(type, std::move(cur.as_object()), "MODIFIED"));
  }
  json::value cur = json::parse(AtVersion(it->second.text, type.GroupVersion()));
  json::value before = cur;
  if (ct == "application/merge-patch+json") {
    MergePatch(cur, *body);
  } else if (ct == "application/strategic-merge-patch+json") {
    StrategicMergePatch(cur, *body);
  } else if (ct == "application/json-patch+json") {
    if (auto s = JsonPatch(cur, *body); !s) return StatusReply(422, "Invalid", s.error().Message());
  } else {
    return StatusReply(415, "UnsupportedMediaType", "the body of the request was in an unknown format - accepted media types include: application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml, application/strategic-merge-patch+json");
  }
  if (!cur.is_object()) return StatusReply(422, "Invalid", "the patch did not produce an object");
  auto& meta = Meta(cur.as_object());
  meta["name"] = name;
  Own(cur.as_object(), ManagerOf(req), "Update", ChangedPaths(before, cur), false);
  return Json(200, Commit(type, std::move(cur.as_object()), "MODIFIED"));
}

HttpReply Api::DeleteObject(const HttpRequest& req, const ResourceType& type, const std::string& ns,
                            const std::string& name) {
  std::string propagation;
  if (auto it = req.query.find("propagationPolicy"); it != req.query.end()) propagation = it->second;
  if (!req.body.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(req.body, ec);
    if (!ec && v.is_object()) propagation = Str(v.as_object(), "propagationPolicy");
    last_delete_ = req.body;
  } else {
    last_delete_ = propagation.empty() ? "" : "propagationPolicy=" + propagation;
  }
  auto& bucket = objects_[type.Key()];
  auto it = bucket.find(ObjKey(ns, name));
  if (it == bucket.end()) return NotFound(type, name);
  // A definition stays until its objects are gone: the answer is the definition marked so.
  if (IsCrdType(type)) return Json(200, BeginCrdTermination(ObjKey(ns, name)));
  std::string text = AtVersion(it->second.text, type.GroupVersion());
  Erase(type, ObjKey(ns, name), propagation);
  return Json(200, text);
}

std::optional<HttpReply> ChooseContainer(const json::value& obj, const std::string& pod, std::string& container) {
  std::vector<std::string> containers;
  for (const char* list : {".spec.containers", ".spec.initContainers"}) {
    if (auto* cs = AtPath(obj, Dotted(list)); cs && cs->is_array()) {
      for (const auto& c : cs->as_array()) {
        if (c.is_object()) containers.push_back(Str(c.as_object(), "name"));
      }
    }
  }
  if (container.empty()) {
    if (containers.size() != 1) {
      std::string names;
      for (const auto& c : containers) names += (names.empty() ? "" : " ") + c;
      return StatusReply(400, "BadRequest",
                         fmt::format("a container name must be specified for pod {}, choose one of: [{}]", pod, names));
    }
    container = containers[0];
  }
  if (std::find(containers.begin(), containers.end(), container) == containers.end()) {
    return StatusReply(400, "BadRequest", fmt::format("container {} is not valid for pod {}", container, pod));
  }
  return std::nullopt;
}

HttpReply Api::Logs(const HttpRequest& req, const std::string& ns, const std::string& pod) {
  auto q = [&](const char* k) {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string() : it->second;
  };
  const ResourceType* pods = FindType("", "v1", "pods");
  auto& bucket = objects_[pods->Key()];
  auto it = bucket.find(ObjKey(ns, pod));
  if (it == bucket.end()) return NotFound(*pods, pod);
  std::string container = q("container");
  if (auto refused = ChooseContainer(json::parse(it->second.text), pod, container)) return std::move(*refused);
  bool previous = q("previous") == "true";
  auto lit = logs_.find({ns, pod, container, previous});
  if (previous && lit == logs_.end()) {
    return StatusReply(400, "BadRequest",
                       fmt::format("previous terminated container \"{}\" in pod \"{}\" not found", container, pod));
  }
  std::vector<LogLine> lines;
  if (lit != logs_.end()) {
    lines = lit->second;
  } else {
    std::string ts = Rfc3339Nano(Clock::now());
    for (int i = 1; i <= 3; ++i) lines.push_back({ts, fmt::format("{} {} line {}", pod, container, i)});
  }
  if (!q("sinceSeconds").empty()) {
    std::string cut = Rfc3339Nano(Clock::now() - std::chrono::seconds(std::atoll(q("sinceSeconds").c_str())));
    std::erase_if(lines, [&](const LogLine& l) { return l.ts < cut; });
  }
  if (!q("tailLines").empty()) {
    size_t tail = static_cast<size_t>(std::max(0LL, std::atoll(q("tailLines").c_str())));
    if (lines.size() > tail) lines.erase(lines.begin(), lines.end() - static_cast<long>(tail));
  }
  bool ts = q("timestamps") == "true";
  std::string text;
  for (const auto& l : lines) text += (ts ? l.ts + " " : "") + l.text + "\n";
  HttpReply r;
  r.content_type = "text/plain";
  if (q("follow") == "true") {
    auto f = std::make_shared<LogFollower>();
    f->ns = ns;
    f->pod = pod;
    f->container = container;
    f->timestamps = ts;
    if (!text.empty()) f->Push(text);
    if (!followed_chunks_.empty()) {
      for (const auto& c : followed_chunks_) f->Push(c);
      f->End();
    }
    followers_.push_back(f);
    if (shut_) f->Abort();
    r.stream = f;
    return r;
  }
  r.body = std::move(text);
  return r;
}

HttpReply Api::ProxyGet(const HttpRequest& req, const std::string& kind, const std::string& ns,
                        const std::string& name, const std::string& tail) {
  proxy_requests_.push_back({kind, ns, name, tail, req.raw_query});
  std::string bare = name;
  if (kind == "services" || kind == "pods") {
    // [scheme:]name[:port]
    std::vector<std::string> parts;
    size_t i = 0;
    while (true) {
      size_t j = name.find(':', i);
      parts.push_back(name.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    bare = parts.size() == 3 ? parts[1] : parts[0];
  }
  const ResourceType* type = FindType("", "v1", kind);
  auto& bucket = objects_[type->Key()];
  auto it = bucket.find(ObjKey(ns, bare));
  if (it == bucket.end()) return NotFound(*type, bare);
  for (const auto& key : {kind + "|" + bare + "|" + tail, kind + "||" + tail}) {
    if (auto a = proxy_answers_.find(key); a != proxy_answers_.end()) {
      HttpReply r;
      r.code = a->second.code;
      r.content_type = a->second.content_type;
      r.body = a->second.body;
      return r;
    }
  }
  HttpReply r;
  r.content_type = "text/plain; version=0.0.4";
  if (kind == "nodes" && (tail == "stats/summary" || tail == "metrics/cadvisor" || tail == "metrics")) {
    // Built after the lock is released (a node's cAdvisor text runs to megabytes).
    const long long tick = opts_.steady_usage ? 0 : proxy_ticks_[kind + "|" + bare + "|" + tail]++;
    const int node_index = static_cast<int>(std::distance(bucket.begin(), it));
    if (tail == "stats/summary") {
      r.content_type = "application/json";
      r.body_fn = [bare, node_index, pods = NodePodsLocked(bare), tick] {
        return KubeletSummary(bare, node_index, pods, tick);
      };
    } else if (tail == "metrics/cadvisor") {
      r.body_fn = [bare, node_index, pods = NodePodsLocked(bare), tick] {
        return CadvisorMetrics(bare, node_index, pods, tick);
      };
    } else {
      r.body_fn = [bare] { return KubeletMetrics(bare); };
    }
    return r;
  }
  if (kind == "nodes" && tail == "metrics/resource") {
    r.body =
        "# TYPE node_cpu_usage_seconds_total counter\nnode_cpu_usage_seconds_total 99\n"
        "# TYPE node_memory_working_set_bytes gauge\nnode_memory_working_set_bytes 2.147483648e+09\n";
    return r;
  }
  if (kind == "pods" && tail == "metrics") {
    r.body = "# TYPE http_requests_total counter\nhttp_requests_total{code=\"200\"} 1027\n";
    return r;
  }
  if (kind == "services" && (tail == "api/v1/query" || tail == "api/v1/query_range")) {
    return PrometheusReply(tail, req.query);
  }
  r.code = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "404 page not found\n";
  return r;
}

namespace {

// The kubelet's view of a stored pod; `node` gets its spec.nodeName.
KubeletPod ParseKubeletPod(const std::string& text, std::string& node) {
  KubeletPod kp;
  json::value p = json::parse(text);
  node = Str(AtPath(p, Dotted(".spec.nodeName")));
  kp.ns = Str(AtPath(p, Dotted(".metadata.namespace")));
  kp.name = Str(AtPath(p, Dotted(".metadata.name")));
  kp.uid = Str(AtPath(p, Dotted(".metadata.uid")));
  if (auto* cs = AtPath(p, Dotted(".spec.containers")); cs && cs->is_array()) {
    for (const auto& c : cs->as_array()) {
      if (c.is_object()) kp.containers.push_back(Str(c.as_object(), "name"));
    }
  }
  // Native sidecars (init containers that restart "Always") run beside them.
  if (auto* cs = AtPath(p, Dotted(".spec.initContainers")); cs && cs->is_array()) {
    for (const auto& c : cs->as_array()) {
      if (c.is_object() && Str(c.as_object(), "restartPolicy") == "Always") {
        kp.containers.push_back(Str(c.as_object(), "name"));
      }
    }
  }
  if (auto* vs = AtPath(p, Dotted(".spec.volumes")); vs && vs->is_array()) {
    for (const auto& v : vs->as_array()) {
      if (!v.is_object()) continue;
      const auto* claim = v.as_object().if_contains("persistentVolumeClaim");
      if (claim && claim->is_object()) {
        kp.claims.emplace_back(Str(v.as_object(), "name"), Str(claim->as_object(), "claimName"));
      } else {
        kp.volumes.push_back(Str(v.as_object(), "name"));
      }
    }
  }
  return kp;
}

}  // namespace

std::vector<KubeletPod> Api::NodePodsLocked(const std::string& node) {
  if (node_pods_rv_ != rv_) {
    // Both maps are in key order: one pass drops the pods that are gone, adds the new ones and
    // parses those whose version moved; the nodes they were or are on are stale until scraped.
    const ResourceType* pt = FindType("", "v1", "pods");
    auto leave = [&](const std::string& key, const NodePod& np) {
      if (np.node.empty()) return;
      stale_nodes_.insert(np.node);
      if (auto m = node_members_.find(np.node); m != node_members_.end()) m->second.erase(key);
    };
    auto c = node_pod_cache_.begin();
    for (const auto& [key, st] : objects_[pt->Key()]) {
      while (c != node_pod_cache_.end() && c->first < key) {
        leave(c->first, c->second);
        c = node_pod_cache_.erase(c);
      }
      if (c == node_pod_cache_.end() || c->first != key) c = node_pod_cache_.emplace_hint(c, key, NodePod{});
      if (c->second.rv != st.rv) {
        leave(key, c->second);
        c->second.pod = ParseKubeletPod(st.text, c->second.node);
        c->second.rv = st.rv;
        if (!c->second.node.empty()) {
          stale_nodes_.insert(c->second.node);
          node_members_[c->second.node].insert(key);
        }
      }
      ++c;
    }
    while (c != node_pod_cache_.end()) {
      leave(c->first, c->second);
      c = node_pod_cache_.erase(c);
    }
    node_pods_rv_ = rv_;
  }
  if (stale_nodes_.erase(node) > 0) {
    auto& list = node_pods_[node];
    list.clear();
    for (const std::string& key : node_members_[node]) {
      list.push_back(node_pod_cache_.at(key).pod);
      list.back().index = static_cast<int>(list.size()) - 1;
    }
  }
  auto it = node_pods_.find(node);
  return it == node_pods_.end() ? std::vector<KubeletPod>{} : it->second;
}

long long Api::DelayFor(const HttpRequest& req) {
  std::lock_guard lock(mu_);
  for (auto it = delays_.begin(); it != delays_.end(); ++it) {
    if (req.path.find(it->path_contains) == std::string::npos) continue;
    if (req.raw_query.find(it->query_contains) == std::string::npos) continue;
    const long long ms = it->delay.count();
    if (it->times > 0 && --it->times == 0) delays_.erase(it);
    return ms;
  }
  return 0;
}

void Api::AddDelay(Delay d) {
  std::lock_guard lock(mu_);
  delays_.push_back(std::move(d));
}

void Api::ClearDelays() {
  std::lock_guard lock(mu_);
  delays_.clear();
}

}  // namespace torvane::fakeapi
