// Pod scrapes through the API server's pod proxy, and the per-pod scrape blob and its cache.
#include <algorithm>
#include <stop_token>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/kube/scrape/scrape.h"

namespace torvane::scrape {

namespace json = boost::json;

namespace {

// The path percent-escaped segment by segment; nullopt when a segment is "..".
std::optional<std::string> EscapeProxyPath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg == "..") return std::nullopt;
    out += k8s::PathEscape(seg);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

base::Result<std::vector<Metric>> Pod(const k8s::Context& ctx, k8s::Client& client, std::string_view ns,
                                      std::string_view pod, std::string_view port, std::string_view path) {
  if (path.empty()) path = "metrics";
  if (path.front() == '/') path.remove_prefix(1);
  auto escaped = EscapeProxyPath(path);
  if (!escaped) {
    return base::Fail(fmt::format("metrics path {} climbs out of the pod's proxy \u2014 it is not requested",
                                  base::Quote(path)));
  }
  auto res = client.ProxyGet(ctx, k8s::ProxyKind::kPod, std::string(ns), fmt::format("{}:{}", pod, port), *escaped,
                             {}, kMaxBodyBytes);
  if (!res) return std::unexpected(res.error());
  return ParseText(res->body);
}

std::optional<std::pair<std::string_view, std::string_view>> SplitPodRef(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == key.size()) return std::nullopt;
  return std::make_pair(key.substr(0, slash), key.substr(slash + 1));
}

std::string FirstContainerPort(const k8s::Pod& pod) {
  for (k8s::Value c : pod.Root()[k8s::keys::spec][k8s::keys::containers].Items()) {
    for (k8s::Value p : c["ports"].Items()) {
      const std::int64_t port = p["containerPort"].Int();
      if (port > 0) return std::to_string(port);
    }
  }
  return "";
}

bool AsksToBeScraped(const k8s::Pod& pod) {
  return EqualFoldASCII(pod.Annotation("prometheus.io/scrape").value_or(""), "true");
}

PodMetrics ScrapePod(const k8s::Pod& pod, k8s::Client* client, base::Clock& clock) {
  PodMetrics out;
  if (!AsksToBeScraped(pod)) return out;
  out.Scraped = true;
  std::string port(pod.Annotation("prometheus.io/port").value_or(""));
  if (port.empty()) port = FirstContainerPort(pod);
  if (port.empty()) {
    out.Error = kNoPortError;
    return out;
  }
  const std::string_view path_annotation = pod.Annotation("prometheus.io/path").value_or("");
  std::string path(path_annotation);
  if (path.empty()) {
    path = "/metrics";
  } else if (path.front() != '/') {
    path.insert(path.begin(), '/');
  }
  out.Endpoint = port + path;
  if (client == nullptr) {
    out.Error = kNoClientError;
    return out;
  }
  k8s::Context ctx = k8s::Context{}.WithTimeout(kScrapeTimeout);
  out.At = base::FormatRFC3339(clock.Now());
  auto families = Pod(ctx, *client, pod.Namespace(), pod.Name(), port, path_annotation);
  if (!families) {
    const std::string& text = families.error().Message();
    out.Error = base::TruncateBytes(text, kMaxErrorBytes);
    return out;
  }
  out.Families = std::move(*families);
  std::sort(out.Families.begin(), out.Families.end(),
            [](const Metric& a, const Metric& b) { return a.Name < b.Name; });
  if (out.Families.size() > kMaxFamilies) {
    out.Truncated = static_cast<int>(out.Families.size() - kMaxFamilies);
    out.Families.resize(kMaxFamilies);
  }
  return out;
}

std::optional<std::map<std::string, double>> SumFamilies(const PodMetrics& m) {
  if (m.Families.empty()) return std::nullopt;
  std::map<std::string, double> out;
  for (const auto& f : m.Families) {
    double sum = 0;
    for (const auto& s : f.Samples) sum += s.Value;
    out[f.Name] = sum;
  }
  return out;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const PodMetrics& m) {
  json::object o;
  o["scraped"] = m.Scraped;
  if (!m.Endpoint.empty()) o["endpoint"] = base::CoerceUTF8(m.Endpoint);
  if (!m.At.empty()) o["at"] = m.At;
  if (!m.Families.empty()) o["families"] = json::value_from(m.Families);
  if (m.Truncated != 0) o["truncated"] = m.Truncated;
  if (!m.Error.empty()) o["error"] = base::CoerceUTF8(m.Error);
  jv = std::move(o);
}

// ---- cache ----

PodMetrics ScrapeCache::Get(const std::string& key) const {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || now - it->second.at > kFresh) return {};
  return it->second.res;
}

void ScrapeCache::Put(const std::string& key, PodMetrics res) {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(m_, [&](const auto& e) { return now - e.second.at > kFresh; });
  m_.insert_or_assign(key, Entry{std::move(res), now});
}

std::optional<std::map<std::string, double>> ScrapeCache::Vals(const std::string& key) const {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || now - it->second.at > kFresh) return std::nullopt;
  return SumFamilies(it->second.res);
}

bool ScrapeCache::BeginKick(const std::string& key) {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  if (auto it = m_.find(key); it != m_.end() && now - it->second.at < kKickAfter) return false;
  return inflight_.insert(key).second;
}

void ScrapeCache::EndKick(const std::string& key) {
  std::lock_guard lock(mu_);
  inflight_.erase(key);
}

}  // namespace torvane::scrape
