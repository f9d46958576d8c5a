// Install bundles: splitting the manifests, the identity of each object and the privilege scan.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/yaml.h"
#include "src/engine/pack/internal.h"
#include "src/engine/pack/pack.h"

namespace torvane::pack {
namespace json = boost::json;
using base::Quote;

namespace {

// The warnings of one bundle: first-seen order, no repeats.
class privSet {
 public:
  void add(std::string text) {
    if (seen_.insert(text).second) list_.push_back(std::move(text));
  }
  void scan(const json::object& doc, const InstallObject& obj);
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::set<std::string> seen_;
};

const json::object* MapAt(const json::object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

bool TrueAt(const json::object& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->value().is_bool() && it->value().get_bool();
}

const json::object* podSpec(const json::object& doc, std::string_view kind) {
  const json::object* spec = MapAt(doc, "spec");
  if (kind == "Pod") return spec;
  static const std::set<std::string_view> kTemplated = {
      "Deployment", "ReplicaSet", "StatefulSet", "DaemonSet", "Job", "ReplicationController"};
  std::vector<std::string_view> path;
  if (kTemplated.contains(kind)) {
    path = {"template", "spec"};
  } else if (kind == "CronJob") {
    path = {"jobTemplate", "spec", "template", "spec"};
  } else {
    return nullptr;
  }
  const json::object* cur = spec;
  for (auto step : path) {
    if (cur == nullptr) return nullptr;
    cur = MapAt(*cur, step);
  }
  return cur;
}

// The string entries of a list, sorted.
std::vector<std::string> strSlice(const json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void privSet::scan(const json::object& doc, const InstallObject& obj) {
  if (obj.kind == "DaemonSet") add("Runs a pod on every node (DaemonSet)");
  if (obj.kind == "ClusterRole" || obj.kind == "ClusterRoleBinding") {
    add(fmt::format("Grants cluster-wide RBAC ({} {})", obj.kind, obj.name));
  }
  const json::object* spec = podSpec(doc, obj.kind);
  if (spec == nullptr) return;
  if (TrueAt(*spec, "hostNetwork")) add("Uses the host network");
  if (TrueAt(*spec, "hostPID")) add("Shares the host process namespace (hostPID)");
  if (TrueAt(*spec, "hostIPC")) add("Shares the host IPC namespace (hostIPC)");
  if (auto it = spec->find("volumes"); it != spec->end() && it->value().is_array()) {
    for (const auto& vol : it->value().get_array()) {
      if (vol.is_object() && vol.get_object().contains("hostPath")) {
        add("Mounts host filesystem paths (hostPath)");
        break;
      }
    }
  }
  // allContainers: init containers first, then app containers; ephemeral ones are not scanned.
  for (std::string_view list : {"initContainers", "containers"}) {
    auto it = spec->find(list);
    if (it == spec->end() || !it->value().is_array()) continue;
    for (const auto& c : it->value().get_array()) {
      if (!c.is_object()) continue;
      const json::object* sc = MapAt(c.get_object(), "securityContext");
      if (sc == nullptr) continue;
      if (TrueAt(*sc, "privileged")) add("Runs privileged containers");
      if (TrueAt(*sc, "allowPrivilegeEscalation")) add("Allows privilege escalation");
      if (const json::object* caps = MapAt(*sc, "capabilities")) {
        auto add_it = caps->find("add");
        if (add_it != caps->end()) {
          auto names = strSlice(add_it->value());
          if (!names.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < names.size(); ++i) {
              if (i) joined += ", ";
              joined += names[i];
            }
            add("Adds Linux capabilities: " + joined);
          }
        }
      }
    }
  }
}

std::string StringAt(const json::object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

InstallObject installObject(const json::object& doc) {
  InstallObject o;
  o.api_version = StringAt(doc, "apiVersion");
  o.kind = StringAt(doc, "kind");
  if (const json::object* md = MapAt(doc, "metadata")) {
    o.name = StringAt(*md, "name");
    o.namespace_ = StringAt(*md, "namespace");
  }
  return o;
}

}  // namespace

json::object ToJSON(const InstallObject& o) {
  json::object out;
  out["apiVersion"] = o.api_version;
  out["kind"] = o.kind;
  if (!o.namespace_.empty()) out["namespace"] = o.namespace_;
  out["name"] = o.name;
  return out;
}

std::vector<std::string> splitYAMLDocs(std::string_view text) {
  std::vector<std::string> docs;
  std::vector<std::string_view> cur;
  auto close = [&] {
    bool keep = false;
    for (auto line : cur) {
      auto t = TrimSpace(line);
      if (!t.empty() && t.front() != '#') {
        keep = true;
        break;
      }
    }
    if (keep) {
      std::string joined;
      for (std::size_t i = 0; i < cur.size(); ++i) {
        if (i) joined += '\n';
        joined += cur[i];
      }
      docs.emplace_back(TrimSpace(joined));
    }
    cur.clear();
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    std::string_view t = line;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "---" || t.starts_with("--- ")) {
      close();
    } else {
      cur.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  close();
  return docs;
}

base::Status compileInstall(Install& in) {
  if (TrimSpace(in.name).empty()) return base::Fail("install: a name is required");
  auto docs = splitYAMLDocs(in.manifests);
  if (docs.empty()) return base::Fail(fmt::format("install {}: manifests are empty", Quote(in.name)));
  privSet privs;
  std::set<std::string> keys;
  in.objects.clear();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::size_t n = i + 1;
    auto v = yaml::ToJSON(docs[i], yaml::Keys::kLastWins);
    if (v && !v->is_object() && !v->is_null()) {
      v = base::Fail(yaml::TypeError(*v, "", "map[string]interface {}"));
    }
    if (!v) {
      return base::Fail(base::Wrap(
          fmt::format("install {}: document {} is not valid YAML", Quote(in.name), n), v.error()));
    }
    static const json::object kEmpty;
    const json::object& doc = v->is_object() ? v->get_object() : kEmpty;
    InstallObject obj = installObject(doc);
    if (obj.api_version.empty() || obj.kind.empty() || obj.name.empty()) {
      return base::Fail(fmt::format("install {}: document {}: each manifest needs apiVersion, "
                                    "kind and metadata.name",
                                    Quote(in.name), n));
    }
    std::string key = obj.api_version + "/" + obj.kind + "/" + obj.namespace_ + "/" + obj.name;
    if (!keys.insert(key).second) {
      return base::Fail(fmt::format("install {}: {} {} appears twice", Quote(in.name), obj.kind,
                                    Quote(obj.name)));
    }
    privs.scan(doc, obj);
    in.objects.push_back(std::move(obj));
  }
  in.privileges = privs.take();
  return base::Ok();
}

}  // namespace torvane::pack
