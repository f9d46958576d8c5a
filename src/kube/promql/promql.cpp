#include "src/kube/promql/promql.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/yaml/decode.h"
#include "src/engine/userfiles.h"

namespace torvane::promql {

namespace json = boost::json;

namespace {

base::Error TypeError(std::string_view what, std::string_view want, const json::value& got) {
  return yaml::TypeError(got, std::string(what), want);
}

// A text member of the envelope ("" when absent or null).
base::Result<std::string> TextMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(TypeError(key, "string", *v));
  return std::string(v->as_string());
}

// The reply envelope: status, resultType, error and the result left as it came.
struct Envelope {
  json::value doc;
  std::string status, result_type, error;
  const json::value* result = nullptr;  // into doc; nullptr when absent
};

base::Result<Envelope> DecodeEnvelope(std::string_view body) {
  Envelope env;
  auto unreadable = [](base::Error cause) { return base::Fail(base::Wrap("prometheus: unreadable response", cause)); };
  boost::system::error_code ec;
  env.doc = json::parse(body, ec);
  if (ec) return unreadable(base::Error(ec.message()));
  // A reply of `null` carries no status, so it is no success either.
  if (env.doc.is_null()) return base::Fail("prometheus: query failed");
  if (!env.doc.is_object()) return unreadable(TypeError("", "prometheus reply", env.doc));
  const json::object& o = env.doc.as_object();
  auto status = TextMember(o, "status");
  if (!status) return unreadable(status.error());
  env.status = *status;
  auto error = TextMember(o, "error");
  if (!error) return unreadable(error.error());
  env.error = *error;
  if (auto type = TextMember(o, "errorType"); !type) return unreadable(type.error());
  if (const json::value* data = o.if_contains("data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) return unreadable(TypeError("data", "object", *data));
    auto rt = TextMember(data->as_object(), "resultType");
    if (!rt) return unreadable(rt.error());
    env.result_type = *rt;
    env.result = data->as_object().if_contains("result");
  }
  if (env.status != "success") {
    return base::Fail(fmt::format("prometheus: {}", env.error.empty() ? "query failed" : env.error));
  }
  return env;
}

// One value as Prometheus writes it: a JSON string; "NaN" yields nothing.
std::optional<double> ParseValue(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view s = v->as_string();
  if (s == "NaN") return std::nullopt;
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  return base::ParseFloat(s);
}

// The i-th element of a [time, value] pair (nullptr past its end or for null).
const json::value* PairAt(const json::value* pair, std::size_t i) {
  if (pair == nullptr || !pair->is_array() || i >= pair->as_array().size()) return nullptr;
  return &pair->as_array()[i];
}

// A label map (absent and null give none).
base::Result<std::map<std::string, std::string>> Labels(const json::object& o, const std::string& path) {
  std::map<std::string, std::string> out;
  const json::value* m = o.if_contains("metric");
  if (m == nullptr || m->is_null()) return out;
  if (!m->is_object()) return base::Fail(TypeError(yaml::Join(path, "metric"), "map", *m));
  for (const auto& [k, v] : m->as_object()) {
    if (v.is_null()) {
      out[std::string(k)];
      continue;
    }
    if (!v.is_string()) return base::Fail(TypeError(yaml::Join(yaml::Join(path, "metric"), k), "string", v));
    out[std::string(k)] = std::string(v.as_string());
  }
  return out;
}

// A list result: absent and null give an empty list.
base::Result<const json::array*> ListOf(const json::value* result) {
  static const json::array kEmpty;
  if (result == nullptr || result->is_null()) return &kEmpty;
  if (!result->is_array()) return base::Fail(TypeError("result", "list", *result));
  return &result->as_array();
}

// An element of a list result that must be an object, or an array when `array` is set (null is
// the empty one).
base::Status Expect(const json::value& v, std::string_view what, bool array) {
  if (v.is_null() || (array ? v.is_array() : v.is_object())) return base::Ok();
  return base::Fail(TypeError(what, array ? "list" : "object", v));
}

base::Result<std::vector<Sample>> DecodeVector(const json::value* result) {
  auto list = ListOf(result);
  if (!list) return std::unexpected(list.error());
  std::vector<Sample> out;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const json::value& e = (**list)[i];
    const std::string path = yaml::Index("result", i);
    if (auto s = Expect(e, path, false); !s) return std::unexpected(s.error());
    if (e.is_null()) continue;  // no value: dropped
    const json::object& o = e.as_object();
    auto labels = Labels(o, path);
    if (!labels) return std::unexpected(labels.error());
    const json::value* value = o.if_contains("value");
    if (value != nullptr) {
      if (auto s = Expect(*value, yaml::Join(path, "value"), true); !s) return std::unexpected(s.error());
    }
    if (auto v = ParseValue(PairAt(value, 1))) out.push_back(Sample{std::move(*labels), *v});
  }
  return out;
}

base::Result<std::vector<RangeSeries>> DecodeMatrix(const json::value* result) {
  auto list = ListOf(result);
  if (!list) return std::unexpected(list.error());
  std::vector<RangeSeries> out;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    const json::value& e = (**list)[i];
    const std::string path = yaml::Index("result", i);
    if (auto s = Expect(e, path, false); !s) return std::unexpected(s.error());
    RangeSeries series;
    if (e.is_object()) {
      const json::object& o = e.as_object();
      auto labels = Labels(o, path);
      if (!labels) return std::unexpected(labels.error());
      series.Labels = std::move(*labels);
      const json::value* values = o.if_contains("values");
      const std::string values_path = yaml::Join(path, "values");
      if (values != nullptr) {
        if (auto s = Expect(*values, values_path, true); !s) return std::unexpected(s.error());
      }
      if (values != nullptr && values->is_array()) {
        for (std::size_t j = 0; j < values->as_array().size(); ++j) {
          const json::value& pair = values->as_array()[j];
          if (auto s = Expect(pair, yaml::Index(values_path, j), true); !s) return std::unexpected(s.error());
          const json::value* t = PairAt(&pair, 0);
          auto v = ParseValue(PairAt(&pair, 1));
          if (t == nullptr || !t->is_number() || !v) continue;
          series.Points.emplace_back(t->to_number<double>(), *v);
        }
      }
    }
    out.push_back(std::move(series));
  }
  return out;
}

}  // namespace

std::string EscapeLabel(std::string_view value) {
  if (value.find_first_of("\\\"") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string Render(std::string_view tmpl, const std::map<std::string, std::string>& vars) {
  if (tmpl.find("${") == std::string_view::npos) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size());
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '$' && i + 2 < tmpl.size() && tmpl[i + 1] == '{') {
      const std::size_t close = tmpl.find('}', i + 2);
      if (close != std::string_view::npos) {
        auto it = vars.find(std::string(tmpl.substr(i + 2, close - i - 2)));
        if (it != vars.end()) {
          out += EscapeLabel(it->second);
          i = close;
          continue;
        }
      }
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

base::Result<std::vector<Sample>> DecodeQuery(std::string_view body) {
  auto env = DecodeEnvelope(body);
  if (!env) return std::unexpected(env.error());
  if (env->result_type == "scalar") {
    const json::value* r = env->result;
    if (r != nullptr && !r->is_null() && !r->is_array()) {
      return base::Fail(base::Wrap("prometheus: unreadable scalar", TypeError("result", "list", *r)));
    }
    if (auto v = ParseValue(PairAt(r, 1))) return std::vector<Sample>{Sample{{}, *v}};
    return std::vector<Sample>{};
  }
  if (env->result_type == "vector") {
    auto samples = DecodeVector(env->result);
    if (!samples) return base::Fail(base::Wrap("prometheus: unreadable vector", samples.error()));
    return samples;
  }
  return std::vector<Sample>{};
}

base::Result<std::vector<RangeSeries>> DecodeQueryRange(std::string_view body) {
  auto env = DecodeEnvelope(body);
  if (!env) return std::unexpected(env.error());
  if (env->result_type != "matrix") return std::vector<RangeSeries>{};
  auto series = DecodeMatrix(env->result);
  if (!series) return base::Fail(base::Wrap("prometheus: unreadable matrix", series.error()));
  return series;
}

base::Result<std::vector<Sample>> Query(const k8s::Context& ctx, k8s::Client& client, std::string_view ns,
                                        std::string_view service, std::string_view port, std::string_view expr) {
  auto res = client.ProxyGet(ctx, k8s::ProxyKind::kService, std::string(ns), fmt::format("{}:{}", service, port),
                             "api/v1/query", {{"query", std::string(expr)}}, kMaxBodyBytes);
  if (!res) return std::unexpected(res.error());
  return DecodeQuery(res->body);
}

base::Result<std::vector<RangeSeries>> QueryRange(const k8s::Context& ctx, k8s::Client& client, std::string_view ns,
                                                  std::string_view service, std::string_view port,
                                                  std::string_view expr, std::int64_t start, std::int64_t end,
                                                  std::int64_t step) {
  auto res = client.ProxyGet(ctx, k8s::ProxyKind::kService, std::string(ns), fmt::format("{}:{}", service, port),
                             "api/v1/query_range",
                             {{"query", std::string(expr)},
                              {"start", std::to_string(start)},
                              {"end", std::to_string(end)},
                              {"step", std::to_string(step)}},
                             kMaxBodyBytes);
  if (!res) return std::unexpected(res.error());
  return DecodeQueryRange(res->body);
}

// ---- pack values ----

base::Result<PrometheusRef> ParsePrometheusRef(std::string_view text) {
  const std::string_view t = engine::TrimSpace(text);
  if (t.empty()) return PrometheusRef{};
  auto invalid = [&] {
    return base::Fail(fmt::format("--prometheus {} must be <namespace>/<service>[:<port>]", base::Quote(t)));
  };
  const std::size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return invalid();
  PrometheusRef ref;
  ref.Namespace = t.substr(0, slash);
  const std::string_view rest = t.substr(slash + 1);
  const std::size_t colon = rest.find(':');
  ref.Service = rest.substr(0, colon);
  ref.Port = colon == std::string_view::npos ? "9090" : rest.substr(colon + 1);
  if (ref.Service.empty() || ref.Port.empty()) return invalid();
  return ref;
}

std::map<PromTarget, double> DistributeByLabel(const std::vector<Sample>& samples, std::string_view label,
                                               std::string_view key_template, const std::vector<PromTarget>& targets) {
  std::map<std::string, const PromTarget*> owner;
  for (const auto& t : targets) {
    owner.emplace(Render(key_template, {{"name", t.name}, {"namespace", t.ns}}), &t);
  }
  std::map<PromTarget, double> out;
  const std::string key(label);
  for (const auto& s : samples) {
    auto l = s.Labels.find(key);
    auto it = owner.find(l == s.Labels.end() ? std::string() : l->second);
    if (it != owner.end()) out.emplace(*it->second, s.Value);
  }
  return out;
}

std::int64_t RangeStep(std::chrono::seconds window) { return std::max<std::int64_t>(15, window.count() / 240); }

std::vector<std::pair<double, double>> SumByTime(const std::vector<RangeSeries>& series) {
  std::map<double, double> sums;
  for (const auto& s : series) {
    for (const auto& [t, v] : s.Points) sums[t] += v;
  }
  return {sums.begin(), sums.end()};
}

namespace {
std::string ValueKey(std::string_view resource, std::string_view ns, std::string_view name) {
  return fmt::format("{}|{}/{}", resource, ns, name);
}
std::string RefreshKey(std::string_view resource, std::string_view ns_filter) {
  return fmt::format("{}|{}", resource, ns_filter);
}
}  // namespace

std::optional<std::map<std::string, double>> ValueCache::Values(std::string_view resource, std::string_view ns,
                                                               std::string_view name) const {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = m_.find(ValueKey(resource, ns, name));
  if (it == m_.end() || now - it->second.at > kFresh || it->second.values.empty()) return std::nullopt;
  return it->second.values;
}

void ValueCache::Store(std::string_view resource, std::string_view ns, std::string_view name,
                       std::map<std::string, double> values, base::SysTime at) {
  std::lock_guard lock(mu_);
  std::erase_if(m_, [&](const auto& e) { return at - e.second.at > kKeep; });
  m_.insert_or_assign(ValueKey(resource, ns, name), Entry{std::move(values), at});
}

bool ValueCache::BeginRefresh(std::string_view resource, std::string_view ns_filter) {
  const base::SysTime now = clock_.Now();
  const std::string key = RefreshKey(resource, ns_filter);
  std::lock_guard lock(mu_);
  if (refreshing_.contains(key)) return false;
  if (auto it = last_refresh_.find(key); it != last_refresh_.end() && now - it->second < kRefreshEvery) return false;
  refreshing_.insert(key);
  return true;
}

void ValueCache::EndRefresh(std::string_view resource, std::string_view ns_filter) {
  const base::SysTime now = clock_.Now();
  const std::string key = RefreshKey(resource, ns_filter);
  std::lock_guard lock(mu_);
  refreshing_.erase(key);
  // An end older than kRefreshEvery no longer holds anything back: dropping it keeps the map to the
  // keys refreshed lately, whatever namespace filters callers have sent.
  std::erase_if(last_refresh_, [&](const auto& e) { return now - e.second >= kRefreshEvery; });
  last_refresh_.insert_or_assign(key, now);
}

std::size_t ValueCache::Held() const {
  std::lock_guard lock(mu_);
  return m_.size() + refreshing_.size() + last_refresh_.size();
}

}  // namespace torvane::promql
