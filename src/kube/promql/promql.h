// The daemon's one way to read a Prometheus server: a service inside the cluster, reached through
// the API server's service proxy, so the daemon needs no network path of its own to it. `Render`
// fills query templates that carry ${name} placeholders; `Query` and `QueryRange` run instant and
// range queries and turn the Prometheus HTTP API reply into plain samples and series.
//
// Beside them sit the pure pieces of the cluster's Prometheus values for resource packs and pack
// widgets: the service reference parsed from the command line (`PrometheusRef`), the hand-out of a
// shared query's samples to the objects of a list (`DistributeByLabel`), the cache of per-object
// values with its refresh bookkeeping (`ValueCache`), and the step and summing of range queries
// (`RangeStep`, `SumByTime`). Which queries run when, and the background tasks that run them, belong
// to the cluster object.
//
// This module knows the Kubernetes client; it knows nothing of clusters, packs or the hub.
//
// Thread safety: the free functions keep no state and may run on any number of threads at once;
// `ValueCache` is safe to use from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/client/client.h"

namespace torvane::promql {

// ---------------------------------------------------------------------------------------------
// Queries.

// One instant value; a scalar result has no labels.
struct Sample {
  std::map<std::string, std::string> Labels;
  double Value = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// One series of a range query: (time in Unix seconds as Prometheus sent it, value) pairs in reply
// order.
struct RangeSeries {
  std::map<std::string, std::string> Labels;
  std::vector<std::pair<double, double>> Points;
  friend bool operator==(const RangeSeries&, const RangeSeries&) = default;
};

// Every callers' time limit of one query.
inline constexpr std::chrono::seconds kQueryTimeout{4};
// The largest reply body a query takes: a longer one fails ("...: body limit exceeded") rather than
// being buffered whole.
inline constexpr std::uint64_t kMaxBodyBytes = 32u << 20;

// The template with each ${name} whose name is among `vars` replaced by that value escaped for a
// PromQL string (EscapeLabel). A placeholder of an unknown name, and a "${" without a closing "}",
// stay as written; a template without "${" comes back unchanged.
std::string Render(std::string_view tmpl, const std::map<std::string, std::string>& vars);

// Backslashes doubled, then double quotes preceded by a backslash; nothing else changes.
std::string EscapeLabel(std::string_view value);

// An instant query: GET namespaces/{ns}/services/{service}:{port}/proxy/api/v1/query?query=expr.
// A failed request or an answer that is not a success returns the client's error unchanged;
// otherwise the reply is decoded as DecodeQuery does.
base::Result<std::vector<Sample>> Query(const k8s::Context& ctx, k8s::Client& client, std::string_view ns,
                                        std::string_view service, std::string_view port, std::string_view expr);

// A range query: the same through .../api/v1/query_range with start, end and step (seconds) in
// decimal; decoded as DecodeQueryRange does.
base::Result<std::vector<RangeSeries>> QueryRange(const k8s::Context& ctx, k8s::Client& client, std::string_view ns,
                                                  std::string_view service, std::string_view port,
                                                  std::string_view expr, std::int64_t start, std::int64_t end,
                                                  std::int64_t step);

// The samples of an instant query's reply body: a scalar gives one sample without labels, a vector
// one sample per element, in order; values "NaN" (and values that are no JSON string or number
// text) are dropped; any other result type gives none. Errors: "prometheus: unreadable response:
// ...", "prometheus: unreadable scalar: ...", "prometheus: unreadable vector: ..." and, for a status
// other than "success", "prometheus: " with the reply's error text ("query failed" when empty).
base::Result<std::vector<Sample>> DecodeQuery(std::string_view body);

// The series of a range query's reply body: only a matrix gives series; a pair whose time is no
// JSON number or whose value reads as nothing is dropped, a series keeps its place even when no pair
// survives. Errors as DecodeQuery, with "prometheus: unreadable matrix: ...".
base::Result<std::vector<RangeSeries>> DecodeQueryRange(std::string_view body);

// ---------------------------------------------------------------------------------------------
// Prometheus values of resource packs and widgets.

// The in-cluster Prometheus service named by the command line.
struct PrometheusRef {
  std::string Namespace;
  std::string Service;
  std::string Port;
  // All three are set; with an unset reference nothing queries anything.
  bool IsSet() const { return !Namespace.empty() && !Service.empty() && !Port.empty(); }
  friend bool operator==(const PrometheusRef&, const PrometheusRef&) = default;
};

// Parses "<namespace>/<service>[:<port>]" (port 9090 when omitted; a port name passes), ignoring
// blanks around it; an empty or blank text is the unset reference. Anything else fails with
// "--prometheus %q must be <namespace>/<service>[:<port>]".
base::Result<PrometheusRef> ParsePrometheusRef(std::string_view text);

// One object whose values a refresh resolves.
struct PromTarget {
  std::string ns;
  std::string name;
  friend auto operator<=>(const PromTarget&, const PromTarget&) = default;
};

// Hands the samples of a shared query to the targets: each target's key is `key_template` rendered
// with its name and namespace (the first target to produce a key owns it); a sample goes to the
// target owning the value of its label `label` ("" when it has none) unless that target already has
// a value.
std::map<PromTarget, double> DistributeByLabel(const std::vector<Sample>& samples, std::string_view label,
                                               std::string_view key_template, const std::vector<PromTarget>& targets);

// The step of a range query over `window`: its whole seconds / 240, at least 15.
std::int64_t RangeStep(std::chrono::seconds window);

// One (time, sum) pair per distinct time over all series, the values at exactly equal times added
// up, sorted by time.
std::vector<std::pair<double, double>> SumByTime(const std::vector<RangeSeries>& series);

// The per-cluster cache of pack query values by object, with the bookkeeping of background
// refreshes (at most one per refresh key at a time, not within 15 s of the last one's end).
// Thread-safe; the one mutex is held for map work only.
class ValueCache {
 public:
  static constexpr std::chrono::seconds kFresh{45};
  static constexpr std::chrono::seconds kKeep{180};
  static constexpr std::chrono::seconds kRefreshEvery{15};

  explicit ValueCache(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // The values stored for an object (resource key: a core kind id or a group/version/resource key;
  // a cluster-scoped object has an empty namespace) at most kFresh ago; nullopt when there are none.
  std::optional<std::map<std::string, double>> Values(std::string_view resource, std::string_view ns,
                                                       std::string_view name) const;
  // Stores an object's values (possibly none) as of `at`, first dropping every entry stored more
  // than kKeep before `at`.
  void Store(std::string_view resource, std::string_view ns, std::string_view name,
             std::map<std::string, double> values, base::SysTime at);
  // Whether a refresh of (resource, namespace filter) may start now; when true it is marked running
  // and the caller must call EndRefresh when it ends (also after a failure).
  bool BeginRefresh(std::string_view resource, std::string_view ns_filter);
  void EndRefresh(std::string_view resource, std::string_view ns_filter);
  // The entries held in all three maps (values, running refreshes, ends of recent refreshes): test
  // support, to show that keys callers chose do not pile up.
  std::size_t Held() const;

 private:
  struct Entry {
    std::map<std::string, double> values;
    base::SysTime at;
  };
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards the three maps
  std::map<std::string, Entry, std::less<>> m_;  // resource "|" ns "/" name
  std::set<std::string, std::less<>> refreshing_;  // resource "|" ns filter
  std::map<std::string, base::SysTime, std::less<>> last_refresh_;
};

}  // namespace torvane::promql
