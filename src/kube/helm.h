// Helm releases of a connected cluster, read from Helm's own release records: one Secret of type
// "helm.sh/release.v1" per revision, labelled "name", "status" and "version", whose "release" entry
// holds the release as base64 of (usually gzipped) JSON. The daemon never runs Helm.
//
// The list comes from the Secrets cache alone (labels and metadata; the values there are redacted);
// the detail reads the newest revision's Secret live and decodes it, passing the values and the notes
// through the one redaction of secrets (redact.h): the values as a tree, the notes line by line.
//
// Thread safety: every function may be called from any thread and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/base/error.h"
#include "lib/k8s/client/context.h"
#include "lib/k8s/typed.h"
#include "src/kube/cluster.h"
#include "src/kube/redact.h"

namespace torvane::kube {

// The marker that replaces a withheld value (the one the Secrets cache uses too).
inline constexpr std::string_view kHelmRedacted = kRedactedText;
// What a withheld line of the notes reads as.
inline constexpr std::string_view kWithheldNoteLine = "  torvane:redacted (line withheld: it names a credential)";
// Decompressed release records are read up to this many bytes.
inline constexpr std::size_t kHelmReleaseMaxBytes = 32 * 1024 * 1024;

// The newest revision of one release. Updated is the creation time of that revision's Secret (RFC
// 3339, UTC, whole seconds).
struct HelmReleaseInfo {
  std::string Name;
  std::string NS;
  std::int64_t Revision = 0;
  std::string Status;
  std::string Updated;

  friend bool operator==(const HelmReleaseInfo&, const HelmReleaseInfo&) = default;
};

struct HelmRevision {
  std::int64_t Revision = 0;
  std::string Status;
  std::string Updated;

  friend bool operator==(const HelmRevision&, const HelmRevision&) = default;
};

struct HelmReleaseDetail {
  std::vector<HelmRevision> History;  // newest first
  std::string Chart;
  std::string ChartVersion;
  std::string AppVersion;
  std::string Description;
  std::string Status;
  std::int64_t Revision = 0;
  std::string ValuesYAML;  // redacted
  std::string Notes;       // redacted
  std::vector<std::string> ManifestKinds;
};

// The fields of Helm's release JSON that the detail reads.
struct helmReleasePayload {
  std::string Name;
  std::string Description;     // info.description
  std::string Status;          // info.status
  std::string Notes;           // info.notes
  std::string ChartName;       // chart.metadata.name
  std::string ChartVersion;    // chart.metadata.version
  std::string AppVersion;      // chart.metadata.appVersion
  boost::json::object Config;  // the user-supplied values
  std::string Manifest;
  std::int64_t Version = 0;
};

// The release name, revision and status of a release Secret; nullopt unless the type is
// "helm.sh/release.v1", the "name" label is set and the "version" label is a decimal above 0.
struct helmSecretInfo {
  std::string Name;
  std::int64_t Revision = 0;
  std::string Status;
};
std::optional<helmSecretInfo> helmSecretMeta(const k8s::Secret& s);

// 412 "cannot read Helm releases: this daemon cannot list Secrets in cluster %q — ..." while the
// Secrets are not known (not synced and none cached, or not listable).
base::Status helmSecretsErr(const Cluster& c);

// The newest revision of every release in the namespace ("" for all), sorted by namespace then name.
base::Result<std::vector<HelmReleaseInfo>> HelmReleases(const Cluster& c, std::string_view ns);

// The detail of one release: its history from the cache, its newest record read live. Errors: the
// 412 above; 404 "helm release %s/%s not found"; the API's refusal; 500 "decode helm release: %v".
base::Result<HelmReleaseDetail> HelmReleaseDetailFor(const Cluster& c, const k8s::Context& ctx, std::string_view ns,
                                                     std::string_view name);

// Decodes the bytes of a record's "release" entry: base64, then gzip when the data starts with its
// magic (read up to kHelmReleaseMaxBytes), then JSON. Errors read "base64: ...", "gunzip: ..." or
// "release JSON: ...".
base::Result<helmReleasePayload> DecodeHelmRelease(std::string_view bytes);

// "Kind name" of every document of a rendered manifest (split at "\n---"; pieces that do not
// decode or name no kind are skipped), the first 100, then "+%d more".
std::vector<std::string> ManifestKinds(std::string_view manifest);
std::optional<std::string> manifestKind(std::string_view doc);

// The values as YAML (keys sorted) after redactUnder; "" for no values.
std::string renderHelmValues(const boost::json::object& values, std::stop_token stop = {});
// A redacted copy of a values tree held by the key `parent` ("" at the top): redactValue, stopped
// with `stop`.
boost::json::value redactUnder(const boost::json::value& v, std::string_view parent, std::stop_token stop = {});
// The notes with every line that names a credential or holds a secret replaced by kWithheldNoteLine
// (withholdSecretLines).
std::string redactSecretish(std::string_view notes, std::stop_token stop = {});

}  // namespace torvane::kube
