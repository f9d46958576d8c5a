#include "lib/k8s/client/discovery.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/threads.h"

namespace torvane::k8s {
namespace json = boost::json;

namespace {

std::string Str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::vector<std::string> Strs(const json::object& o, std::string_view k) {
  std::vector<std::string> out;
  auto* v = o.if_contains(k);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

base::Result<json::object> GetJson(Client& c, const Context& ctx, const std::string& path) {
  RawRequest req;
  req.path = path;
  auto res = c.Do(ctx, req);
  if (!res) return std::unexpected(res.error());
  boost::system::error_code ec;
  json::value v = json::parse(res->body, ec);
  if (ec || !v.is_object()) return base::Fail(fmt::format("decoding {}: not a JSON object", path));
  return std::move(v.as_object());
}

}  // namespace

bool APIResource::HasVerb(std::string_view v) const {
  return std::find(verbs.begin(), verbs.end(), v) != verbs.end();
}

std::optional<base::Error> PreferredResources::Error() const {
  if (failed.empty()) return std::nullopt;
  std::string msg = "unable to retrieve the complete list of server APIs: ";
  bool first = true;
  for (const auto& [gv, err] : failed) {
    msg += (first ? "" : ", ") + gv + ": " + err.Message();
    first = false;
  }
  return base::Error(msg).WithTag(std::string(kGroupDiscoveryTag));
}

base::Result<std::vector<APIGroup>> Discovery::ServerGroups(const Context& ctx) const {
  std::vector<APIGroup> out;
  auto core = GetJson(*client_, ctx, "/api");
  if (!core) {
    // A server without the legacy group answers 404 here; anything else is a failure.
    if (!IsNotFound(core.error())) return std::unexpected(core.error());
  } else {
    auto versions = Strs(*core, "versions");
    if (!versions.empty()) out.push_back({"", versions, versions[0]});
  }
  auto groups = ServerAPIGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  std::move(groups->begin(), groups->end(), std::back_inserter(out));
  return out;
}

base::Result<std::vector<APIGroup>> Discovery::ServerAPIGroups(const Context& ctx) const {
  std::vector<APIGroup> out;
  auto groups = GetJson(*client_, ctx, "/apis");
  if (!groups) {
    if (!IsNotFound(groups.error())) return std::unexpected(groups.error());
    return out;
  }
  auto* list = groups->if_contains("groups");
  if (list && list->is_array()) {
    for (const auto& g : list->as_array()) {
      if (!g.is_object()) continue;
      const auto& go = g.as_object();
      APIGroup group;
      group.name = Str(go, "name");
      if (auto* vs = go.if_contains("versions"); vs && vs->is_array()) {
        for (const auto& v : vs->as_array()) {
          if (v.is_object()) group.versions.push_back(Str(v.as_object(), "groupVersion"));
        }
      }
      if (auto* p = go.if_contains("preferredVersion"); p && p->is_object()) {
        group.preferred = Str(p->as_object(), "groupVersion");
      }
      if (group.preferred.empty() && !group.versions.empty()) group.preferred = group.versions[0];
      out.push_back(std::move(group));
    }
  }
  return out;
}

base::Result<APIResourceList> Discovery::ServerResourcesForGroupVersion(const Context& ctx,
                                                                       const std::string& gv) const {
  // The group version may come from a user's manifest as well as from the server's group list.
  if (auto st = ValidateGroupVersionText(gv); !st) return std::unexpected(st.error());
  std::string path = gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
  auto doc = GetJson(*client_, ctx, path);
  if (!doc) return std::unexpected(doc.error());
  APIResourceList out;
  out.group_version = Str(*doc, "groupVersion");
  if (out.group_version.empty()) out.group_version = gv;
  std::string group, version = gv;
  if (auto slash = gv.find('/'); slash != std::string::npos) {
    group = gv.substr(0, slash);
    version = gv.substr(slash + 1);
  }
  if (auto* rs = doc->if_contains("resources"); rs && rs->is_array()) {
    for (const auto& r : rs->as_array()) {
      if (!r.is_object()) continue;
      const auto& ro = r.as_object();
      APIResource res;
      res.name = Str(ro, "name");
      res.singular_name = Str(ro, "singularName");
      if (auto* n = ro.if_contains("namespaced"); n && n->is_bool()) res.namespaced = n->as_bool();
      res.kind = Str(ro, "kind");
      res.group = Str(ro, "group");
      res.version = Str(ro, "version");
      if (res.group.empty()) res.group = group;
      if (res.version.empty()) res.version = version;
      res.verbs = Strs(ro, "verbs");
      res.short_names = Strs(ro, "shortNames");
      out.resources.push_back(std::move(res));
    }
  }
  return out;
}

base::Result<PreferredResources> Discovery::ServerPreferredResources(const Context& ctx) const {
  auto groups = ServerGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  // One request per group, in parallel, as the reference client does: a thread per group, and
  // those that cannot be started (a pids limit) leave their groups to the others.
  std::vector<base::Result<APIResourceList>> got(groups->size(), base::Fail("the request threw"));
  std::atomic<std::size_t> next{0};
  if (!got.empty()) {
    base::RunOnThreads("discovery", got.size(), [&] {
      for (std::size_t i = next++; i < got.size(); i = next++) {
        got[i] = ServerResourcesForGroupVersion(ctx, (*groups)[i].preferred);
      }
    });
  }
  PreferredResources out;
  out.groups = *groups;
  for (size_t i = 0; i < got.size(); ++i) {
    auto& r = got[i];
    if (r) {
      out.lists.push_back(std::move(*r));
    } else {
      out.failed.emplace((*groups)[i].preferred, r.error());
    }
  }
  return out;
}

}  // namespace torvane::k8s
