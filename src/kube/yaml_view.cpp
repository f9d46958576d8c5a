// The YAML view of one object, with Secret values withheld unless revealed.
#include <boost/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "lib/yaml/yaml.h"
#include "src/kube/actions.h"
#include "src/kube/actions_internal.h"
#include "src/kube/detail.h"
#include "src/kube/helpers.h"
#include "src/kube/redact.h"

namespace torvane::kube {

namespace json = boost::json;

namespace {

constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";
constexpr std::string_view kRedactedAnnotation = "«redacted (contains secret values)»";

// Secret material lives in the resource "secrets" of whichever group serves it.
bool holdsSecretMaterial(std::string_view resource) { return resource == "secrets"; }

bool readableText(const std::string& bytes) { return base::ValidUTF8(bytes) && bytes.find('\0') == std::string::npos; }

void reveal(json::object& secret) {
  const json::object* data = objectAt(secret, "data");
  if (!data) return;
  json::object rest = *data;
  json::object text;
  for (const auto& kv : *data) {
    if (!kv.value().is_string()) continue;
    auto bytes = base::Base64Decode(kv.value().get_string());
    if (!bytes || !readableText(*bytes)) continue;
    text[kv.key()] = *bytes;
    rest.erase(kv.key());
  }
  if (text.empty()) return;
  secret["stringData"] = std::move(text);
  if (rest.empty()) {
    secret.erase("data");
  } else {
    secret["data"] = std::move(rest);
  }
}

void redact(json::object& secret) {
  if (const json::object* data = objectAt(secret, "data")) {
    json::object copy = *data;
    for (auto& kv : copy) {
      if (kv.value().is_string()) {
        kv.value() = fmt::format("«redacted {} bytes»", base64Len(kv.value().get_string()));
      }
    }
    secret["data"] = std::move(copy);
  }
  secret.erase("stringData");
  auto meta = secret.find("metadata");
  if (meta == secret.end() || !meta->value().is_object()) return;
  auto ann = meta->value().get_object().find("annotations");
  if (ann == meta->value().get_object().end() || !ann->value().is_object()) return;
  auto last = ann->value().get_object().find(kLastApplied);
  if (last != ann->value().get_object().end()) last->value() = kRedactedAnnotation;
}

}  // namespace

std::int64_t base64Len(std::string_view text) {
  std::int64_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  return static_cast<std::int64_t>(text.size() / 4 * 3) - pad;
}

std::optional<json::object> cachedFull(const Cluster& c, std::string_view kind_key, std::string_view ns,
                                       std::string_view name) {
  const CoreKind* row = CoreKindByID(kind_key);
  if (!row || holdsSecretMaterial(row->GVR.Resource)) return std::nullopt;
  k8s::ObjectPtr obj = c.objectByName(kind_key, ns, name);
  if (!obj) return std::nullopt;
  json::value v = obj->ToValue();
  if (!v.is_object()) return std::nullopt;
  json::object& out = v.get_object();
  out["apiVersion"] = row->APIVersion;
  out["kind"] = row->Kind;
  return std::move(out);
}

namespace {

// The object as the YAML view shows it (see YAML), before it is written out.
base::Result<json::object> viewObject(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                      std::string_view ns, std::string_view name, bool reveal_values) {
  auto gvr = c.resolveGVR(ctx, kind_key);
  if (!gvr) return base::Fail(gvr.error());
  std::optional<json::object> obj = cachedFull(c, kind_key, ns, name);
  if (!obj) {
    auto rc = namedResource(c, ctx, kind_key, ns, name);
    if (!rc) return base::Fail(rc.error());
    auto live = rc->Get(ctx, std::string(name));
    if (!live) return base::Fail(apierr::FromK8s(live.error()));
    json::value v = (*live)->ToValue();
    obj = v.is_object() ? std::move(v.get_object()) : json::object();
  }
  if (auto meta = obj->find("metadata"); meta != obj->end() && meta->value().is_object()) {
    meta->value().get_object().erase("managedFields");
  }
  if (holdsSecretMaterial(gvr->Resource)) {
    if (reveal_values) {
      reveal(*obj);
    } else {
      redact(*obj);
    }
  }
  return std::move(*obj);
}

}  // namespace

base::Result<std::string> YAML(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                               std::string_view ns, std::string_view name, bool reveal_values) {
  auto obj = viewObject(c, ctx, kind_key, ns, name, reveal_values);
  if (!obj) return base::Fail(obj.error());
  return yaml::FromJSON(json::value(std::move(*obj)));
}

base::Result<std::string> AssistantYAML(const Cluster& c, const k8s::Context& ctx, std::string_view kind_key,
                                        std::string_view ns, std::string_view name) {
  auto obj = viewObject(c, ctx, kind_key, ns, name, false);
  if (!obj) return base::Fail(obj.error());
  // A caller that gave up stops the redaction, and is answered so: what it left unread is withheld.
  json::value shown = redactForAssistant(*obj, ctx.stop);
  if (ctx.Canceled()) return base::Fail(k8s::CanceledError());
  // A Secret's values are withheld already, each as its length, which tells the assistant more than
  // the marker its key's name would earn it.
  auto gvr = c.resolveGVR(ctx, kind_key);
  const json::object* data = objectAt(*obj, "data");
  if (gvr && holdsSecretMaterial(gvr->Resource) && data != nullptr) shown.get_object()["data"] = *data;
  return yaml::FromJSON(shown);
}

}  // namespace torvane::kube
