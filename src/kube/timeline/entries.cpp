// Which object changes become journal entries, and what they say. Every entry starts from one of the
// fixed templates below; the handlers fill in the object, a computed title or severity and details.
// No ConfigMap or Secret value ever reaches an entry: ConfigMap values are compared through digests
// that are never recorded, and Secret values are not looked at.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/yaml/yaml.h"
#include "lib/k8s/typed.h"
#include "src/engine/pods.h"
#include "src/kube/timeline/timeline.h"

namespace torvane::timeline {
namespace {

constexpr std::string_view kEnDash = "\u2013";
constexpr std::string_view kHelmReleaseType = "helm.sh/release.v1";
constexpr std::size_t kDiffMaxLines = 400;
constexpr std::size_t kTemplateDiffMaxLines = 40;

struct Template {
  std::string_view severity, category, kind, title;
};

// The fixed templates, in their fixed order; an empty severity or title is set by the handler.
constexpr std::array<Template, 30> kTimelineEvents = {{
    {"info", "lifecycle", "Deployment", "Deployment created"},                     // 0
    {"info", "lifecycle", "Namespace", "Namespace created"},                       // 1
    {"info", "job", "Job", "Job started"},                                         // 2
    {"info", "helm", "Helm", ""},                                                  // 3
    {"info", "helm", "Helm", "Helm uninstall started"},                            // 4
    {"info", "helm", "Helm", "Helm release uninstalled"},                          // 5
    {"warn", "helm", "Helm", ""},                                                  // 6
    {"warn", "lifecycle", "Deployment", "Deployment deleted"},                     // 7
    {"warn", "lifecycle", "Namespace", "Namespace deleted"},                       // 8
    {"", "crash", "Pod", ""},                                                      // 9
    {"crit", "crash", "Pod", "Pod failed"},                                        // 10
    {"info", "scale", "Deployment", ""},                                           // 11
    {"info", "image", "Deployment", "Image updated"},                              // 12
    {"info", "rollout", "Deployment", "Rollout: pod template changed"},            // 13
    {"crit", "rollout", "Deployment", "Rollout failed: progress deadline exceeded"},  // 14
    {"info", "scale", "StatefulSet", ""},                                          // 15
    {"info", "image", "StatefulSet", "Image updated"},                             // 16
    {"info", "rollout", "StatefulSet", "Rollout: pod template changed"},           // 17
    {"info", "image", "DaemonSet", "Image updated"},                               // 18
    {"info", "rollout", "DaemonSet", "Rollout: pod template changed"},             // 19
    {"info", "config", "ConfigMap", "ConfigMap data changed"},                     // 20
    {"info", "config", "Secret", "Secret keys changed"},                           // 21
    {"info", "config", "Secret", "Secret updated"},                                // 22
    {"crit", "node", "Node", "Node became NotReady"},                              // 23
    {"info", "node", "Node", "Node became Ready"},                                 // 24
    {"warn", "node", "Node", "Node cordoned"},                                     // 25
    {"info", "node", "Node", "Node uncordoned"},                                   // 26
    {"warn", "node", "Node", ""},                                                  // 27
    {"crit", "job", "Job", "Job failed"},                                          // 28
    {"info", "job", "Job", "Job completed"},                                       // 29
}};

// A copy of template `row` for the object's namespace and name.
TimelineEntry Make(std::size_t row, std::string_view ns, std::string_view name) {
  const Template& t = kTimelineEvents.at(row);
  TimelineEntry e;
  e.Severity = std::string(t.severity);
  e.Category = std::string(t.category);
  e.Kind = std::string(t.kind);
  e.Title = std::string(t.title);
  e.NS = std::string(ns);
  e.Name = std::string(name);
  return e;
}

std::string_view Namespace(k8s::Value o) { return o[k8s::keys::metadata][k8s::keys::namespace_].String(); }
std::string_view Name(k8s::Value o) { return o[k8s::keys::metadata][k8s::keys::name].String(); }

TimelineEntry Make(std::size_t row, k8s::Value obj) { return Make(row, Namespace(obj), Name(obj)); }

// The Kind that a watch's kind id implies; empty for kind ids the journal does not read.
std::string_view KindOf(std::string_view kind_id) {
  static const std::map<std::string_view, std::string_view> kinds = {
      {"pods", "Pod"},         {"deployments", "Deployment"}, {"statefulsets", "StatefulSet"},
      {"daemonsets", "DaemonSet"}, {"configmaps", "ConfigMap"}, {"secrets", "Secret"},
      {"nodes", "Node"},       {"jobs", "Job"},               {"namespaces", "Namespace"},
  };
  auto it = kinds.find(kind_id);
  return it == kinds.end() ? std::string_view() : it->second;
}

// Whether the object can be read as the kind the kind id implies: an object with metadata whose
// "kind", when the object carries one, is that kind (list items often carry none).
bool IsKind(k8s::Value o, std::string_view kind_id) {
  std::string_view want = KindOf(kind_id);
  if (want.empty() || !o.IsObject() || !o[k8s::keys::metadata].IsObject()) return false;
  k8s::Value kind = o[k8s::keys::kind];
  return kind.IsMissing() || kind.String() == want;
}

std::map<std::string, std::string> StringMap(k8s::Value m) {
  std::map<std::string, std::string> out;
  for (auto [key, v] : m.Members()) out[std::string(key)] = v.IsString() ? std::string(v.String()) : v.ToJson();
  return out;
}

std::vector<std::string> SortedKeys(k8s::Value m) {
  std::vector<std::string> out;
  for (auto [key, v] : m.Members()) out.emplace_back(key);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The first condition of this type, or a missing value.
k8s::Value Condition(k8s::Value obj, std::string_view type) {
  for (k8s::Value c : obj[k8s::keys::status][k8s::keys::conditions].Items()) {
    if (c[k8s::keys::type].String() == type) return c;
  }
  return {};
}

bool HasTrueCondition(k8s::Value obj, std::string_view type) {
  for (k8s::Value c : obj[k8s::keys::status][k8s::keys::conditions].Items()) {
    if (c[k8s::keys::type].String() == type && c["status"].String() == "True") return true;
  }
  return false;
}

std::string Hex16(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string Sha256Hex16(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return Hex16(digest);
}

struct HelmRelease {
  std::string name, version, status;
};

std::optional<HelmRelease> AsHelmRelease(k8s::Value secret) {
  if (secret[k8s::keys::type].String() != kHelmReleaseType) return std::nullopt;
  k8s::Value labels = secret[k8s::keys::metadata][k8s::keys::labels];
  std::string_view name = labels["name"].String();
  std::string_view version = labels["version"].String();
  if (name.empty() || version.empty()) return std::nullopt;
  return HelmRelease{std::string(name), std::string(version), std::string(labels["status"].String())};
}

std::string_view HelmAction(std::string_view status) {
  if (status == "pending-install") return "install";
  if (status == "pending-upgrade") return "upgrade";
  if (status == "pending-rollback") return "rollback";
  return "release";
}

std::int64_t Replicas(k8s::Value obj) {
  return obj[k8s::keys::spec][k8s::keys::replicas].GetInt().value_or(1);
}

k8s::Value TemplateSpec(k8s::Value obj) { return obj[k8s::keys::spec][k8s::keys::template_][k8s::keys::spec]; }

// An absent generation reads as 0.
std::int64_t Generation(k8s::Value obj) { return obj[k8s::keys::metadata][k8s::keys::generation].Int(); }

bool ProgressDeadlineExceeded(k8s::Value deployment) {
  for (k8s::Value c : deployment[k8s::keys::status][k8s::keys::conditions].Items()) {
    if (c[k8s::keys::type].String() == "Progressing" && c["status"].String() == "False" &&
        c[k8s::keys::reason].String() == "ProgressDeadlineExceeded") {
      return true;
    }
  }
  return false;
}

std::string_view NodeReady(k8s::Value node) {
  k8s::Value ready = Condition(node, "Ready");
  return ready.IsMissing() ? std::string_view("Unknown") : ready["status"].String();
}

}  // namespace

// ---- helpers ----

std::vector<std::string> DiffLines(std::string_view a, std::string_view b) {
  auto split = [](std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        lines.push_back(text.substr(start));
        return lines;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  };
  std::vector<std::string_view> la = split(a), lb = split(b);
  const std::size_t extra_a = la.size() > kDiffMaxLines ? la.size() - kDiffMaxLines : 0;
  const std::size_t extra_b = lb.size() > kDiffMaxLines ? lb.size() - kDiffMaxLines : 0;
  la.resize(la.size() - extra_a);
  lb.resize(lb.size() - extra_b);

  const std::size_t n = la.size(), m = lb.size();
  // lcs[i][j]: length of the longest common subsequence of la[i:] and lb[j:].
  std::vector<std::uint16_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = la[i] == lb[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1) : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<std::string> out;
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (la[i] == lb[j]) {
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      out.push_back("+ " + std::string(lb[j++]));
    } else {
      out.push_back("- " + std::string(la[i++]));
    }
  }
  for (; i < n; ++i) out.push_back("- " + std::string(la[i]));
  for (; j < m; ++j) out.push_back("+ " + std::string(lb[j]));
  if (extra_a > 0 || extra_b > 0) {
    out.push_back(fmt::format(
        "\u2026 (compared the first {} lines of each side; {} more before and {} more after were not examined)",
        kDiffMaxLines, extra_a, extra_b));
  }
  return out;
}

std::vector<std::string> PodTemplateDiff(k8s::Value old_spec, k8s::Value new_spec) {
  std::string a, b;
  try {
    a = yaml::FromJSON(old_spec.ToValue());
    b = yaml::FromJSON(new_spec.ToValue());
  } catch (const std::exception&) {
    return {};
  }
  std::vector<std::string> lines = DiffLines(a, b);
  if (lines.size() > kTemplateDiffMaxLines) {
    std::size_t dropped = lines.size() - kTemplateDiffMaxLines;
    lines.resize(kTemplateDiffMaxLines);
    lines.push_back(fmt::format("\u2026 ({} more lines)", dropped));
  }
  return lines;
}

std::vector<std::string> DiffImages(k8s::Value old_spec, k8s::Value new_spec) {
  std::map<std::string_view, std::string_view> old_images;
  for (const k8s::Container& c : engine::RunningContainers(k8s::PodSpec(old_spec))) {
    old_images[c.Raw()[k8s::keys::name].String()] = c.Raw()[k8s::keys::image].String();
  }
  std::vector<std::string> out;
  for (const k8s::Container& c : engine::RunningContainers(k8s::PodSpec(new_spec))) {
    std::string_view name = c.Raw()[k8s::keys::name].String();
    std::string_view image = c.Raw()[k8s::keys::image].String();
    auto it = old_images.find(name);
    if (it != old_images.end() && it->second != image) out.push_back(fmt::format("{}: {} \u2192 {}", name, it->second, image));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> BinaryDigest(k8s::Value binary_data) {
  std::map<std::string, std::string> out;
  for (auto [key, v] : binary_data.Members()) {
    std::string_view text = v.String();
    std::optional<std::string> bytes = base::Base64Decode(text);
    out[std::string(key)] = Sha256Hex16(bytes ? std::string_view(*bytes) : text);
  }
  return out;
}

std::string HashData(const std::map<std::string, std::string>& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& [key, value] : data) {  // std::map iterates in byte order
    std::string chunk = fmt::format("{}:{}{}:{}", key.size(), key, value.size(), value);
    EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return Hex16(digest);
}

std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& old_map,
                                     const std::map<std::string, std::string>& new_map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : new_map) {
    auto it = old_map.find(key);
    if (it == old_map.end() || it->second != value) out.push_back(key);
  }
  for (const auto& [key, value] : old_map) {
    if (!new_map.contains(key)) out.push_back(key + " (removed)");
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ChangedKeySet(const std::vector<std::string>& old_keys,
                                       const std::vector<std::string>& new_keys) {
  std::set<std::string_view> olds(old_keys.begin(), old_keys.end());
  std::set<std::string_view> news(new_keys.begin(), new_keys.end());
  std::vector<std::string> out;
  for (const auto& k : new_keys) {
    if (!olds.contains(k)) out.push_back(k);
  }
  for (const auto& k : old_keys) {
    if (!news.contains(k)) out.push_back(k + " (removed)");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- handlers ----

void Timeline::OnAdd(std::string_view kind, const k8s::ObjectPtr& object) {
  if (object == nullptr || !synced_(kind)) return;
  k8s::Value obj = object->Root();
  if (!IsKind(obj, kind)) return;
  if (kind == "deployments") {
    Add(Make(0, obj));
  } else if (kind == "namespaces") {
    Add(Make(1, "", Name(obj)));
  } else if (kind == "jobs") {
    if (obj[k8s::keys::metadata][k8s::keys::ownerReferences].empty()) Add(Make(2, obj));
  } else if (kind == "secrets") {
    if (auto rel = AsHelmRelease(obj)) {
      TimelineEntry e = Make(3, Namespace(obj), rel->name);
      e.Title = fmt::format("Helm {} started \u2192 rev {}", HelmAction(rel->status), rel->version);
      Add(std::move(e));
    }
  }
}

void Timeline::OnDelete(std::string_view kind, const k8s::ObjectPtr& object) {
  if (object == nullptr || !synced_(kind)) return;
  k8s::Value obj = object->Root();
  if (!IsKind(obj, kind)) return;
  if (kind == "namespaces") {
    Add(Make(8, "", Name(obj)));
  } else if (kind == "deployments") {
    Add(Make(7, obj));
  } else if (kind == "secrets") {
    auto rel = AsHelmRelease(obj);
    if (rel && rel->status != "superseded" && rel->status != "uninstalled") {
      TimelineEntry e = Make(3, Namespace(obj), rel->name);
      e.Title = fmt::format("Helm release uninstalled (was rev {})", rel->version);
      Add(std::move(e));
    }
  }
}

void Timeline::OnUpdate(std::string_view kind, const k8s::ObjectPtr& old_object,
                        const k8s::ObjectPtr& new_object) {
  if (old_object == nullptr || new_object == nullptr || !synced_(kind)) return;
  k8s::Value o = old_object->Root(), n = new_object->Root();
  if (!IsKind(o, kind) || !IsKind(n, kind)) return;
  if (kind == "pods") {
    UpdatePod(old_object, new_object);
  } else if (kind == "deployments") {
    UpdateScaled(true, o, n);
  } else if (kind == "statefulsets") {
    UpdateScaled(false, o, n);
  } else if (kind == "daemonsets") {
    UpdateDaemonSet(o, n);
  } else if (kind == "configmaps") {
    UpdateConfigMap(o, n);
  } else if (kind == "secrets") {
    UpdateSecret(o, n);
  } else if (kind == "nodes") {
    UpdateNode(o, n);
  } else if (kind == "jobs") {
    UpdateJob(o, n);
  }
}

void Timeline::UpdatePod(const k8s::ObjectPtr& old_object, const k8s::ObjectPtr& new_object) {
  const k8s::Value old_pod = old_object->Root(), new_pod = new_object->Root();
  std::map<std::string_view, std::int64_t> old_counts;
  for (const k8s::ContainerStatus& status : engine::RunningContainerStatuses(k8s::Pod(old_object))) {
    k8s::Value s = status.Raw();
    old_counts[s[k8s::keys::name].String()] = s[k8s::keys::restartCount].Int();
  }
  const std::string pod_key = std::string(Namespace(new_pod)) + "/" + std::string(Name(new_pod));
  const std::vector<k8s::ContainerStatus> statuses = engine::RunningContainerStatuses(k8s::Pod(new_object));
  for (const k8s::ContainerStatus& status : statuses) {
    k8s::Value s = status.Raw();
    std::string_view name = s[k8s::keys::name].String();
    const std::int64_t restarts = s[k8s::keys::restartCount].Int();
    auto it = old_counts.find(name);
    const std::int64_t increase = restarts - (it == old_counts.end() ? 0 : it->second);
    if (increase <= 0) continue;

    std::vector<std::string> detail;
    k8s::Value terminated = s[k8s::keys::lastState][k8s::keys::terminated];
    std::string_view reason = terminated[k8s::keys::reason].String();
    if (terminated.IsObject()) {
      detail.push_back(fmt::format("exit code {} ({})", terminated["exitCode"].Int(), reason.empty() ? kEnDash : reason));
    }
    if (increase >= 2) detail.push_back(fmt::format("{} restarts since the last update", increase));
    const bool crit = (terminated.IsObject() && reason == "OOMKilled") || restarts >= 5;
    {
      std::lock_guard lock(mu_);
      NoteCrashesLocked(pod_key, NowUnix(), increase);
    }
    TimelineEntry e = Make(9, new_pod);
    e.Severity = crit ? "crit" : "warn";
    e.Title = fmt::format("Container {} crashed (restart #{})", name, restarts);
    e.Detail = std::move(detail);
    Add(std::move(e));
  }
  if (old_pod[k8s::keys::status][k8s::keys::phase].String() != "Failed" &&
      new_pod[k8s::keys::status][k8s::keys::phase].String() == "Failed") {
    std::string_view reason = new_pod[k8s::keys::status][k8s::keys::reason].String();
    TimelineEntry e = Make(10, new_pod);
    e.Detail = {std::string(reason.empty() ? kEnDash : reason)};
    Add(std::move(e));
  }
}

void Timeline::UpdateScaled(bool deployment, k8s::Value old_obj, k8s::Value new_obj) {
  const std::int64_t old_replicas = Replicas(old_obj), new_replicas = Replicas(new_obj);
  const bool scaled = old_replicas != new_replicas;
  if (scaled) {
    TimelineEntry e = Make(deployment ? 11 : 15, new_obj);
    e.Title = fmt::format("Scaled {} \u2192 {}", old_replicas, new_replicas);
    Add(std::move(e));
  }
  std::vector<std::string> images = DiffImages(TemplateSpec(old_obj), TemplateSpec(new_obj));
  if (!images.empty()) {
    TimelineEntry e = Make(deployment ? 12 : 16, new_obj);
    e.Detail = std::move(images);
    Add(std::move(e));
  } else if (Generation(old_obj) != Generation(new_obj)) {
    std::vector<std::string> diff = PodTemplateDiff(TemplateSpec(old_obj), TemplateSpec(new_obj));
    if (!diff.empty() || !scaled) {
      TimelineEntry e = Make(deployment ? 13 : 17, new_obj);
      e.Detail = std::move(diff);
      Add(std::move(e));
    }
  }
  if (deployment && ProgressDeadlineExceeded(new_obj) && !ProgressDeadlineExceeded(old_obj)) {
    Add(Make(14, new_obj));
  }
}

void Timeline::UpdateDaemonSet(k8s::Value old_obj, k8s::Value new_obj) {
  std::vector<std::string> images = DiffImages(TemplateSpec(old_obj), TemplateSpec(new_obj));
  if (!images.empty()) {
    TimelineEntry e = Make(18, new_obj);
    e.Detail = std::move(images);
    Add(std::move(e));
  } else if (Generation(old_obj) != Generation(new_obj)) {
    TimelineEntry e = Make(19, new_obj);
    e.Detail = PodTemplateDiff(TemplateSpec(old_obj), TemplateSpec(new_obj));
    Add(std::move(e));
  }
}

void Timeline::UpdateConfigMap(k8s::Value old_obj, k8s::Value new_obj) {
  const auto old_data = StringMap(old_obj[k8s::keys::data]);
  const auto new_data = StringMap(new_obj[k8s::keys::data]);
  const auto old_bin = BinaryDigest(old_obj["binaryData"]);
  const auto new_bin = BinaryDigest(new_obj["binaryData"]);
  if (HashData(old_data) == HashData(new_data) && HashData(old_bin) == HashData(new_bin)) return;
  std::vector<std::string> keys = ChangedKeys(old_data, new_data);
  std::vector<std::string> bin_keys = ChangedKeys(old_bin, new_bin);
  keys.insert(keys.end(), bin_keys.begin(), bin_keys.end());
  std::sort(keys.begin(), keys.end());
  TimelineEntry e = Make(20, new_obj);
  e.Detail = {"keys: " + Join(keys, ", ")};
  Add(std::move(e));
}

void Timeline::UpdateSecret(k8s::Value old_obj, k8s::Value new_obj) {
  if (new_obj[k8s::keys::type].String() == kHelmReleaseType) {
    UpdateHelm(old_obj, new_obj);
    return;
  }
  const std::vector<std::string> old_keys = SortedKeys(old_obj[k8s::keys::data]);
  const std::vector<std::string> new_keys = SortedKeys(new_obj[k8s::keys::data]);
  if (Join(old_keys, ",") == Join(new_keys, ",")) {
    if (old_obj[k8s::keys::metadata][k8s::keys::resourceVersion].String() ==
        new_obj[k8s::keys::metadata][k8s::keys::resourceVersion].String()) {
      return;
    }
    TimelineEntry e = Make(22, new_obj);
    e.Detail = {
        "same keys \u2014 a value or its metadata was rewritten (values are never cached, so this cannot say which)"};
    Add(std::move(e));
    return;
  }
  TimelineEntry e = Make(21, new_obj);
  e.Detail = {"keys: " + Join(ChangedKeySet(old_keys, new_keys), ", ")};
  Add(std::move(e));
}

void Timeline::UpdateHelm(k8s::Value old_obj, k8s::Value new_obj) {
  auto rel = AsHelmRelease(old_obj);
  if (!rel) return;
  auto new_rel = AsHelmRelease(new_obj);
  const std::string& old_status = rel->status;
  const std::string new_status = new_rel ? new_rel->status : std::string();
  if (old_status == new_status) return;
  const std::string_view ns = Namespace(new_obj);
  if (new_status == "uninstalling") {
    Add(Make(4, ns, rel->name));
  } else if (old_status == "uninstalling" && new_status == "uninstalled") {
    Add(Make(5, ns, rel->name));
  } else if (old_status.starts_with("pending-")) {
    std::string_view action = HelmAction(old_status);
    if (new_status == "failed") {
      TimelineEntry e = Make(6, ns, rel->name);
      e.Title = fmt::format("Helm {} failed at rev {}", action, rel->version);
      Add(std::move(e));
    } else if (new_status == "deployed") {
      TimelineEntry e = Make(3, ns, rel->name);
      e.Title = fmt::format("Helm {} complete \u2192 rev {}", action, rel->version);
      Add(std::move(e));
    }
  }
}

void Timeline::UpdateNode(k8s::Value old_obj, k8s::Value new_obj) {
  const std::string_view name = Name(new_obj);
  const bool was_ready = NodeReady(old_obj) == "True";
  const bool is_ready = NodeReady(new_obj) == "True";
  if (was_ready && !is_ready) Add(Make(23, "", name));
  if (!was_ready && is_ready) Add(Make(24, "", name));
  const bool was_cordoned = old_obj[k8s::keys::spec]["unschedulable"].Bool();
  const bool is_cordoned = new_obj[k8s::keys::spec]["unschedulable"].Bool();
  if (!was_cordoned && is_cordoned) Add(Make(25, "", name));
  if (was_cordoned && !is_cordoned) Add(Make(26, "", name));
  for (std::string_view pressure : {"MemoryPressure", "DiskPressure", "PIDPressure"}) {
    if (Condition(old_obj, pressure)["status"].String() != "True" &&
        Condition(new_obj, pressure)["status"].String() == "True") {
      TimelineEntry e = Make(27, "", name);
      e.Title = fmt::format("Node has {}", pressure);
      Add(std::move(e));
    }
  }
}

void Timeline::UpdateJob(k8s::Value old_obj, k8s::Value new_obj) {
  if (!HasTrueCondition(old_obj, "Failed") && HasTrueCondition(new_obj, "Failed")) Add(Make(28, new_obj));
  if (!HasTrueCondition(old_obj, "Complete") && HasTrueCondition(new_obj, "Complete")) Add(Make(29, new_obj));
}

}  // namespace torvane::timeline
