// Helm releases from their storage Secrets, and the redaction of their values and notes.
#include "src/kube/helm.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <utility>

#include <boost/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/connect/codec.h"
#include "lib/k8s/client/errors.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/yaml.h"
#include "src/kube/actions_internal.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace json = boost::json;
using base::Quote;

namespace {

constexpr std::string_view kReleaseType = "helm.sh/release.v1";
constexpr std::size_t kMaxManifestKinds = 100;

// Go's strconv.Atoi on a label: an optional sign and decimal digits; anything else is 0.
std::int64_t atoiOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::string createdText(const k8s::Secret& s) {
  auto t = base::ParseRFC3339(s.CreationTimestamp());
  return t ? base::FormatRFC3339(*t) : std::string();
}

base::Status decodePayload(const json::value& v, helmReleasePayload& p) {
  using yaml::Field;
  using yaml::Str;
  return yaml::DecodeObject(
      v, "", "release.Release",
      {{"name", Str(p.Name)},
       {"info",
        [&p](const json::value& iv, const std::string& path) {
          return yaml::DecodeObject(
              iv, path, "release.Info",
              {{"description", Str(p.Description)}, {"status", Str(p.Status)}, {"notes", Str(p.Notes)}},
              yaml::Unknown::kSkip);
        }},
       {"chart",
        [&p](const json::value& cv, const std::string& path) {
          return yaml::DecodeObject(
              cv, path, "chart.Chart",
              {{"metadata",
                [&p](const json::value& mv, const std::string& mpath) {
                  return yaml::DecodeObject(
                      mv, mpath, "chart.Metadata",
                      {{"name", Str(p.ChartName)}, {"version", Str(p.ChartVersion)}, {"appVersion", Str(p.AppVersion)}},
                      yaml::Unknown::kSkip);
                }}},
              yaml::Unknown::kSkip);
        }},
       {"config",
        [&p](const json::value& cv, const std::string& path) -> base::Status {
          if (cv.is_null()) return base::Ok();
          if (!cv.is_object()) return base::Fail(yaml::TypeError(cv, path, "map[string]interface {}"));
          p.Config = cv.get_object();
          return base::Ok();
        }},
       {"manifest", Str(p.Manifest)},
       {"version", yaml::Int(p.Version)}},
      yaml::Unknown::kSkip);
}

}  // namespace

std::optional<helmSecretInfo> helmSecretMeta(const k8s::Secret& s) {
  if (s.Type() != kReleaseType) return std::nullopt;
  helmSecretInfo info{std::string(s.Label("name").value_or("")), atoiOrZero(s.Label("version").value_or("")),
                      std::string(s.Label("status").value_or(""))};
  if (info.Name.empty() || info.Revision <= 0) return std::nullopt;
  return info;
}

base::Status helmSecretsErr(const Cluster& c) {
  if (c.SecretsKnown()) return base::Ok();
  return base::Fail(APIErr(412,
                           "cannot read Helm releases: this daemon cannot list Secrets in cluster {} — the secrets "
                           "cache has not synced yet, or there is no RBAC rule granting list on secrets",
                           Quote(c.Name)));
}

base::Result<std::vector<HelmReleaseInfo>> HelmReleases(const Cluster& c, std::string_view ns) {
  if (auto st = helmSecretsErr(c); !st) return base::Fail(st.error());
  std::map<std::pair<std::string, std::string>, HelmReleaseInfo> newest;  // (namespace, name)
  for (const auto& s : c.Secrets()) {
    if (!ns.empty() && s.Namespace() != ns) continue;
    auto meta = helmSecretMeta(s);
    if (!meta) continue;
    auto key = std::make_pair(std::string(s.Namespace()), meta->Name);
    auto it = newest.find(key);
    if (it != newest.end() && it->second.Revision >= meta->Revision) continue;
    newest[key] = HelmReleaseInfo{meta->Name, std::string(s.Namespace()), meta->Revision, meta->Status, createdText(s)};
  }
  std::vector<HelmReleaseInfo> out;
  out.reserve(newest.size());
  for (auto& [key, info] : newest) out.push_back(std::move(info));
  return out;
}

base::Result<HelmReleaseDetail> HelmReleaseDetailFor(const Cluster& c, const k8s::Context& ctx, std::string_view ns,
                                                     std::string_view name) {
  if (auto st = helmSecretsErr(c); !st) return base::Fail(st.error());
  HelmReleaseDetail d;
  std::string newest;
  std::int64_t newest_rev = 0;
  for (const auto& s : c.Secrets()) {
    if (s.Namespace() != ns) continue;
    auto meta = helmSecretMeta(s);
    if (!meta || meta->Name != name) continue;
    d.History.push_back(HelmRevision{meta->Revision, meta->Status, createdText(s)});
    if (meta->Revision > newest_rev) {
      newest_rev = meta->Revision;
      newest = std::string(s.Name());
    }
  }
  std::stable_sort(d.History.begin(), d.History.end(),
                   [](const HelmRevision& a, const HelmRevision& b) { return a.Revision > b.Revision; });
  if (d.History.empty()) return base::Fail(APIErr(404, "helm release {}/{} not found", ns, name));
  if (!c.Clientset()) return base::Fail(APIErr(500, "cluster {} has no API client", Quote(c.Name)));
  auto secret = c.Clientset()->Resource({"", "v1", "secrets"}, std::string(ns)).Get(ctx, newest);
  if (!secret) return base::Fail(apierr::FromK8s(secret.error()));
  // The entry is base64 on the wire (a Secret's bytes); what it holds is Helm's own base64 text.
  std::string entry;
  if (std::string_view wire = (*secret)->Root()[k8s::keys::data]["release"].String(); !wire.empty()) {
    auto bytes = base::Base64Decode(wire);
    if (!bytes) return base::Fail(APIErr(500, "decode helm release: base64: illegal base64 data in the Secret"));
    entry = std::move(*bytes);
  }
  auto payload = DecodeHelmRelease(entry);
  if (!payload) return base::Fail(APIErr(500, "decode helm release: {}", payload.error().Message()));
  d.Chart = payload->ChartName;
  d.ChartVersion = payload->ChartVersion;
  d.AppVersion = payload->AppVersion;
  d.Description = payload->Description;
  d.Status = payload->Status;
  d.Revision = payload->Version;
  // A caller that gave up stops the redaction, and is answered so: what it left unread is withheld.
  d.ValuesYAML = renderHelmValues(payload->Config, ctx.stop);
  d.Notes = redactSecretish(payload->Notes, ctx.stop);
  if (ctx.Canceled()) return base::Fail(k8s::CanceledError());
  d.ManifestKinds = ManifestKinds(payload->Manifest);
  return d;
}

base::Result<helmReleasePayload> DecodeHelmRelease(std::string_view bytes) {
  auto raw = base::Base64Decode(bytes);
  if (!raw) return base::Fail(base::Error("base64: illegal base64 data"));
  std::string data = std::move(*raw);
  if (data.size() > 2 && static_cast<unsigned char>(data[0]) == 0x1f && static_cast<unsigned char>(data[1]) == 0x8b) {
    auto inflated = connect::GzipDecompress(data, kHelmReleaseMaxBytes);
    if (!inflated) return base::Fail(base::Error("gunzip: " + inflated.error().Message()));
    data = std::move(*inflated);
  }
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec) return base::Fail(base::Error("release JSON: " + ec.message()));
  helmReleasePayload p;
  if (auto st = decodePayload(v, p); !st) return base::Fail(base::Error("release JSON: " + st.error().Message()));
  return p;
}

std::optional<std::string> manifestKind(std::string_view doc) {
  auto v = yaml::ToJSON(doc);
  if (!v || !v->is_object()) return std::nullopt;
  std::string kind, name;
  auto st = yaml::DecodeObject(
      *v, "", "manifestHead",
      {{"kind", yaml::Str(kind)},
       {"metadata",
        [&name](const json::value& m, const std::string& path) {
          return yaml::DecodeObject(m, path, "metadata", {{"name", yaml::Str(name)}}, yaml::Unknown::kSkip);
        }}},
      yaml::Unknown::kSkip);
  if (!st || kind.empty()) return std::nullopt;
  return kind + " " + name;
}

std::vector<std::string> ManifestKinds(std::string_view manifest) {
  std::vector<std::string> out;
  std::size_t more = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = manifest.find("\n---", start);
    std::string_view piece = manifest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (auto k = manifestKind(piece)) {
      if (out.size() < kMaxManifestKinds) {
        out.push_back(std::move(*k));
      } else {
        ++more;
      }
    }
    if (at == std::string_view::npos) break;
    start = at + 4;
  }
  if (more > 0) out.push_back(fmt::format("+{} more", more));
  return out;
}

std::string renderHelmValues(const json::object& values, std::stop_token stop) {
  if (values.empty()) return "";
  return yaml::FromJSON(redactUnder(values, "", std::move(stop)));
}

json::value redactUnder(const json::value& v, std::string_view parent, std::stop_token stop) {
  return redactValue(v, parent, std::move(stop));
}

std::string redactSecretish(std::string_view notes, std::stop_token stop) {
  return withholdSecretLines(notes, kWithheldNoteLine, std::move(stop));
}

}  // namespace torvane::kube
