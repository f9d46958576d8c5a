// Server-side apply of a manifest: the document splitter, the type lookup and the apply of one
// object with its conflict summary.
#include <cctype>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/yaml.h"
#include "src/kube/actions.h"
#include "src/kube/actions_internal.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace json = boost::json;
using base::Quote;

namespace {

constexpr std::size_t kConflictSummaryMax = 300;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A kept document has a line that is neither blank nor a comment.
bool HasContent(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> yamlDocs(std::string_view text) {
  std::vector<std::string> docs;
  std::vector<std::string_view> chunk;
  auto close = [&] {
    if (HasContent(chunk)) {
      std::string doc;
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (i > 0) doc += '\n';
        doc += chunk[i];
      }
      docs.push_back(std::move(doc));
    }
    chunk.clear();
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    if (trimmed == "---" || trimmed.starts_with("--- ")) {
      close();
    } else {
      chunk.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  close();
  return docs;
}

std::string conflictSummary(const base::Error& err) {
  std::string_view text = err.Message();
  if (auto at = text.find("conflicts with"); at != std::string_view::npos) text.remove_prefix(at);
  if (text.size() <= kConflictSummaryMax) return std::string(text);
  return std::string(text.substr(0, kConflictSummaryMax)) + "…";
}

GroupVersion splitAPIVersion(std::string_view api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version), true};
  if (api_version.find('/', slash + 1) != std::string_view::npos) return {"", "", false};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1)), true};
}

std::string_view textAt(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return {};
  return it->value().get_string();
}

const json::object* objectAt(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

base::Result<std::shared_ptr<k8s::Client>> dynamicClient(const Cluster& c) {
  if (!c.Dynamic()) return base::Fail(APIErr(500, "cluster {} has no API client", Quote(c.Name)));
  return c.Dynamic();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

base::Status requireName(std::string_view name) {
  // Without a name the request would address the whole collection; "." and ".." or a "/" would
  // address another path.
  return k8s::ValidatePathSegment("resource name", name);
}

base::Result<ResolvedGVR> gvrForGVK(const Cluster& c, const k8s::Context& ctx, std::string_view group,
                                    std::string_view version, std::string_view kind) {
  for (const auto& [key, info] : c.Resources()) {
    if (info.Kind == kind && info.Group == group && info.Version == version) {
      return ResolvedGVR{info.Group, info.Version, info.Resource, info.Namespaced};
    }
  }
  std::string gv = group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
  auto client = dynamicClient(c);
  if (!client) return base::Fail(client.error());
  auto list = c.Disc().ServerResourcesForGroupVersion(ctx, gv);
  if (!list) return base::Fail(APIErr(400, "unknown apiVersion {}: {}", Quote(gv), list.error().Message()));
  for (const auto& r : list->resources) {
    if (r.kind != kind || r.name.find('/') != std::string::npos) continue;
    return ResolvedGVR{std::string(group), std::string(version), r.name, r.namespaced};
  }
  return base::Fail(APIErr(400, "kind {} not found in {}", Quote(kind), Quote(gv)));
}

base::Result<ApplyResult> applyObject(const Cluster& c, const k8s::Context& ctx, const json::object& obj, bool force) {
  std::string_view api_version = textAt(obj, "apiVersion");
  GroupVersion gv = splitAPIVersion(api_version);
  std::string_view kind = gv.ok ? textAt(obj, "kind") : std::string_view();
  const json::object* meta = objectAt(obj, "metadata");
  std::string_view name = meta ? textAt(*meta, "name") : std::string_view();
  if (api_version.empty() || kind.empty() || name.empty()) {
    return base::Fail(APIErr(400, "manifest needs apiVersion, kind and metadata.name"));
  }
  auto gvr = gvrForGVK(c, ctx, gv.group, gv.version, kind);
  if (!gvr) return base::Fail(gvr.error());
  auto client = dynamicClient(c);
  if (!client) return base::Fail(client.error());
  std::string ns;
  if (gvr->Namespaced) {
    ns = std::string(textAt(*meta, "namespace"));
    if (ns.empty()) {
      return base::Fail(APIErr(400,
                               "{} {} is namespaced but the manifest sets no metadata.namespace — add one. Torvane "
                               "will not pick a namespace for a write.",
                               kind, Quote(name)));
    }
  }
  k8s::ResourceClient rc = (*client)->Resource(gvr->AsGVR(), ns);
  auto applied =
      rc.Apply(ctx, std::string(name), json::serialize(obj), k8s::ApplyOptions{std::string(kFieldManager), force});
  if (!applied) {
    if (k8s::IsConflict(applied.error())) {
      return base::Fail(
          APIErr(409, "field conflict: {} — apply with force to take ownership", conflictSummary(applied.error())));
    }
    return base::Fail(apierr::FromK8s(applied.error()));
  }
  k8s::Value root = (*applied)->Root();
  return ApplyResult{std::string(root[k8s::keys::kind].String()),
                     std::string(root[k8s::keys::metadata][k8s::keys::namespace_].String()),
                     std::string(root[k8s::keys::metadata][k8s::keys::name].String())};
}

base::Result<json::object> decodeManifest(std::string_view doc) {
  auto v = yaml::ToJSON(doc);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) return json::object();
  if (!v->is_object()) return base::Fail(yaml::TypeError(*v, "", "map[string]interface {}"));
  return std::move(v->get_object());
}

base::Result<ApplyResult> ApplyYAML(const Cluster& c, const k8s::Context& ctx, std::string_view yaml, bool force) {
  std::vector<std::string> docs = yamlDocs(yaml);
  if (docs.empty()) return base::Fail(APIErr(400, "the manifest is empty"));
  if (docs.size() > 1) {
    return base::Fail(APIErr(400, "apply one document at a time (multi-document manifests are not supported here)"));
  }
  auto obj = decodeManifest(docs.front());
  if (!obj) return base::Fail(APIErr(400, "invalid YAML: {}", obj.error().Message()));
  return applyObject(c, ctx, *obj, force);
}

}  // namespace torvane::kube
