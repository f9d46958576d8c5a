// The usage sources of pack pages and tabs: named series of the whole cluster or of one pod, and the
// usage variables of a pod that pack expressions read as `usage`. Units: CPU in millicores, memory in
// bytes, times in Unix seconds.
//
// Pure functions of the store and the pods they are given; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "lib/k8s/typed.h"
#include "src/kube/metrics/metrics.h"

namespace torvane::metrics {

// Requests and limits summed over pods.
struct ReqLim {
  double ReqCPU = 0, ReqMem = 0, LimCPU = 0, LimMem = 0;
  friend bool operator==(const ReqLim&, const ReqLim&) = default;
};

// The effective requests and limits of the pods that are scheduled and neither Succeeded nor Failed.
ReqLim ClusterReqLim(const std::vector<k8s::Pod>& pods);

// A named series: (time, value) pairs, or the text of why there is none.
struct UsageSeriesResult {
  std::vector<std::pair<std::int64_t, double>> Points;
  std::string Error;
  friend bool operator==(const UsageSeriesResult&, const UsageSeriesResult&) = default;
};

// A cluster series by name: "cpu" and "mem" from the totals' points, and "reqCpu", "reqMem",
// "limCpu", "limMem" (from `reqlim`, asked only for those) and "allocCpu", "allocMem" as flat lines
// from the first to the last point (empty when there is no point or the value is not above 0).
UsageSeriesResult ClusterUsageSeries(const ClusterUsage& usage, const std::function<ReqLim()>& reqlim,
                                     std::string_view name);

// A pod series by name: "cpu", "mem" and "rss", the pod's containers summed per sample.
UsageSeriesResult PodUsageSeries(const MetricsStore& store, std::string_view pod_key, std::string_view name);

// A series for a widget: a name beginning "cluster." is a cluster series, anything else a series of
// the object (namespace, name) that the widget shows, which must then be named.
UsageSeriesResult UsageSeries(const MetricsStore& store, const std::function<ReqLim()>& reqlim,
                              std::string_view ns, std::string_view object_name, std::string_view usage_name);

// The pod's `usage` variables: {"cpu", "cpuOK", "mem", "memOK", "reqCpu", "reqMem", "limCpu",
// "limMem"}, numbers as doubles and the two flags as booleans.
boost::json::object PodUsageVars(const MetricsStore& store, const k8s::Pod& pod);

}  // namespace torvane::metrics
