// The eleven read-only MCP tools the daemon offers to an agent: each reads one view of a connected
// cluster (through ai::ClusterReader) and answers with plain text written for a language model,
// with explicit markers where data is missing, stale or cut, so that absence is never read as zero.
//
// The table (mcpTools) holds each tool's name, its exact description, its input JSON schema and its
// run function; the endpoint (mcp.h) lists it by name and runs one tool per call. A tool fails only
// when the service it reads fails; every empty result is named in the tool's own words.
//
// Thread safety: the table is read-only; tools may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/typed.h"
#include "src/ai/cluster.h"
#include "src/kube/timeline/timeline.h"

namespace torvane::mcp {

// A tool's arguments: the "arguments" object of a tools/call (empty when absent).
using Args = boost::json::object;
// Runs a tool: (context with the call's deadline, the cluster, the arguments) -> answer text.
using ToolFn = std::function<base::Result<std::string>(const ai::CtxPtr&, ai::ClusterReader&, const Args&)>;

struct mcpTool {
  std::string Name;
  std::string Desc;
  boost::json::value Schema;  // {"properties": {...}, "required"?: [...], "type": "object"}
  ToolFn Run;
};

// The tools in table order. `clock` gives "now" to pod_metrics and must outlive the table.
std::vector<mcpTool> mcpTools(base::Clock& clock = base::SystemClock());

// ---- the formatting pieces, exposed for tests ----

// "ns/name  ready/total ready  state  restarts=N  node=NODE" over the running containers (native
// sidecars, then app containers); the state is the phase unless a container waits with a reason.
std::string podStateLine(const k8s::Pod& pod);
// Whether a journal entry matches the filter of timeline_recent (namespace, name; a workload's
// entries match its pods and the other way round).
bool timelineMatches(std::string_view ns, std::string_view name, const timeline::TimelineEntry& e);
// The pod_metrics answer for a pod's series (its JSON form) at `now`.
base::Result<std::string> summarizeSeries(const boost::json::value& series, base::SysTime now);
// The freshness warning for a node last scraped at `last` (Unix seconds), or "".
std::string freshnessLine(std::int64_t last, base::SysTime now);
// One reading of a point: "NOT MEASURED (...)" when not measured, else the element at `index`
// divided by `divisor`, rounded, followed by `unit` ("m", "Mi").
std::string reading(const std::vector<double>& point, std::size_t index, bool measured, std::string_view unit,
                    double divisor);
// An integer argument: the default when absent, not a number or not above zero; 400 from 400 up;
// else its integer part, at least 1.
std::int64_t intArg(const Args& args, std::string_view key, std::int64_t def);

}  // namespace torvane::mcp
