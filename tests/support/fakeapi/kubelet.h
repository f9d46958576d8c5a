// The answers behind the fake API server's node and service proxies, in the public formats: the
// kubelet's stats summary (Summary API, stats/v1alpha1 JSON), its cAdvisor and own metrics (the
// Prometheus text exposition format, shaped as a real node writes them: HELP and TYPE lines, every
// cgroup's series with millisecond timestamps, escaped label values, histograms and summaries),
// and Prometheus HTTP API replies to /api/v1/query and /api/v1/query_range.
//
// Everything here is a pure function of its inputs, so that tests can predict the numbers:
// counters grow with `tick` (the number of earlier requests for the same node and path).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace torvane::fakeapi {

struct HttpReply;

// What the kubelet of a node knows of one of its pods.
struct KubeletPod {
  std::string ns, name, uid;
  int index = 0;                        // position in the node's pod list
  std::vector<std::string> containers;  // regular containers, then native sidecars
  std::vector<std::string> volumes;     // names of the volumes that are no claims
  std::vector<std::pair<std::string, std::string>> claims;  // (volume name, claim name)
};

// The stats/summary document of a node (node_index spreads the numbers across nodes).
std::string KubeletSummary(const std::string& node, int node_index, const std::vector<KubeletPod>& pods,
                           long long tick);

// The metrics/cadvisor text of a node: the machine, the root cgroup, and per pod its cgroup, its
// sandbox (container "POD") and each container, about 60 series per cgroup. The CFS counters of a
// container grow by 150 periods per tick, 15 of them throttled for every third container.
std::string CadvisorMetrics(const std::string& node, int node_index, const std::vector<KubeletPod>& pods,
                            long long tick);

// The kubelet's own metrics text (node proxy path "metrics").
std::string KubeletMetrics(const std::string& node);

// The reply of a Prometheus server to `path` ("api/v1/query" or "api/v1/query_range") with these
// query parameters: a vector for an instant query, a scalar for a number literal or time(), a
// matrix for a range selector or a range query, and bad_data errors (HTTP 400) for a missing
// parameter, unbalanced brackets or too many points.
HttpReply PrometheusReply(const std::string& path, const std::map<std::string, std::string>& query);

}  // namespace torvane::fakeapi
