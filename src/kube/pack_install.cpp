// Install bundles of resource packs on a cluster: their state, install and uninstall.
#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "src/kube/actions.h"
#include "src/kube/actions_internal.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace json = boost::json;
using base::Quote;

namespace {

// metadata.labels as a text map; a missing map, or one with any value that is not a text, starts
// empty.
json::object labelsOf(const json::object& meta) {
  const json::object* labels = objectAt(meta, "labels");
  if (!labels) return {};
  for (const auto& kv : *labels) {
    if (!kv.value().is_string()) return {};
  }
  return *labels;
}

void addPackLabels(json::object& doc, std::string_view pack_id) {
  json::value& meta = doc["metadata"];
  if (!meta.is_object()) meta = json::object();
  json::object labels = labelsOf(meta.get_object());
  labels[kManagedByLabel] = kFieldManager;
  labels[packLabelKey] = pack_id;
  meta.get_object()["labels"] = std::move(labels);
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& jv, const InstallInfo& info) {
  json::array objects;
  for (const auto& o : info.Objects) objects.push_back(pack::ToJSON(o));
  json::object out{{"pack", info.Pack},
                   {"name", info.Name},
                   {"description", info.Description},
                   {"privileges", json::value_from(info.Privileges)},
                   {"objects", std::move(objects)},
                   {"manifests", info.Manifests},
                   {"present", info.Present},
                   {"total", info.Total}};
  if (!info.Error.empty()) out["error"] = info.Error;
  jv = std::move(out);
}

base::Result<const pack::Install*> packInstall(const Cluster& c, std::string_view pack_id) {
  const auto& packs = c.Packs();
  if (!packs) return base::Fail(APIErr(404, "no packs are loaded"));
  for (const auto& p : packs->Packs()) {
    if (p->pack != pack_id) continue;
    if (!p->install) return base::Fail(APIErr(400, "pack {} declares no install bundle", Quote(pack_id)));
    return &*p->install;
  }
  return base::Fail(APIErr(404, "unknown pack {}", Quote(pack_id)));
}

base::Result<k8s::ResourceClient> resolveInstall(const Cluster& c, const k8s::Context& ctx,
                                                 std::string_view api_version, std::string_view kind,
                                                 std::string_view ns) {
  GroupVersion gv = splitAPIVersion(api_version);
  auto gvr = gvrForGVK(c, ctx, gv.group, gv.version, kind);
  if (!gvr) return base::Fail(gvr.error());
  auto client = dynamicClient(c);
  if (!client) return base::Fail(client.error());
  return (*client)->Resource(gvr->AsGVR(), gvr->Namespaced ? std::string(ns) : std::string());
}

base::Result<bool> installObjectExists(const Cluster& c, const k8s::Context& ctx, const InstallObject& obj) {
  auto rc = resolveInstall(c, ctx, obj.api_version, obj.kind, obj.namespace_);
  if (!rc) return base::Fail(rc.error());
  if (auto st = requireName(obj.name); !st) return base::Fail(st.error());
  auto got = rc->Get(ctx, obj.name);
  if (got) return true;
  if (k8s::IsNotFound(got.error())) return false;
  return base::Fail(got.error());
}

base::Status deleteInstallObject(const Cluster& c, const k8s::Context& ctx, const InstallObject& obj) {
  auto rc = resolveInstall(c, ctx, obj.api_version, obj.kind, obj.namespace_);
  if (!rc) return base::Fail(rc.error());
  if (auto st = requireName(obj.name); !st) return st;
  auto st = rc->Delete(ctx, obj.name);
  if (!st && !k8s::IsNotFound(st.error())) return base::Fail(apierr::FromK8s(st.error()));
  return base::Ok();
}

base::Result<InstallInfo> InstallInfoFor(const Cluster& c, const k8s::Context& ctx, std::string_view pack_id) {
  auto in = packInstall(c, pack_id);
  if (!in) return base::Fail(in.error());
  const pack::Install& bundle = **in;
  InstallInfo info{std::string(pack_id),
                   bundle.name,
                   bundle.description,
                   bundle.Privileges(),
                   bundle.Objects(),
                   bundle.manifests,
                   0,
                   0,
                   {}};
  info.Total = static_cast<int>(bundle.Objects().size());
  for (const InstallObject& obj : bundle.Objects()) {
    auto exists = installObjectExists(c, ctx, obj);
    if (!exists) {
      info.Error = exists.error().Message();
    } else if (*exists) {
      ++info.Present;
    }
  }
  return info;
}

InstallOutcome InstallPack(const Cluster& c, const k8s::Context& ctx, std::string_view pack_id) {
  InstallOutcome out;
  auto in = packInstall(c, pack_id);
  if (!in) {
    out.Err = in.error();
    return out;
  }
  for (const std::string& text : yamlDocs((*in)->manifests)) {
    auto doc = decodeManifest(text);
    if (!doc) {
      out.Err = APIErr(400, "install {}: invalid YAML: {}", Quote(pack_id), doc.error().Message());
      return out;
    }
    addPackLabels(*doc, pack_id);
    auto applied = applyObject(c, ctx, *doc, true);
    if (!applied) {
      const json::object* meta = objectAt(*doc, "metadata");
      out.Err = base::Wrapf(applied.error(), "install {}: applying {} {}: {}", Quote(pack_id), textAt(*doc, "kind"),
                            Quote(meta ? textAt(*meta, "name") : std::string_view()), applied.error().Message());
      return out;
    }
    out.Applied.push_back(
        InstallObject{std::string(textAt(*doc, "apiVersion")), applied->Kind, applied->NS, applied->Name});
  }
  return out;
}

base::Status UninstallPack(const Cluster& c, const k8s::Context& ctx, std::string_view pack_id) {
  auto in = packInstall(c, pack_id);
  if (!in) return base::Fail(in.error());
  base::Status first = base::Ok();
  for (const InstallObject& obj : (*in)->Objects()) {
    auto st = deleteInstallObject(c, ctx, obj);
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace torvane::kube
