// The daemon's Model Context Protocol endpoint ("/mcp"): JSON-RPC 2.0, one request per HTTP POST,
// answered with one JSON object, no sessions. It lets the agent of an explanation or chat turn (and
// any MCP client holding the daemon token) read a cluster through the read-only tools of tools.h;
// the cluster is chosen per request by the query parameter "ctx".
//
//   methods        initialize (protocol versions "2025-06-18", "2025-03-26", "2024-11-05"), ping,
//                  tools/list, tools/call, and notifications/* (202, no body); GET answers 405.
//   limits         a body of at most 1 MiB; each tool call runs on a task of its own under a deadline
//                  (20 s): a tool that misses it is reported as abandoned and runs on to its end
//                  (its late finish is logged with the prefix "mcp: "); at most kMaxToolTasks tool
//                  tasks run at once, abandoned ones included, and a call beyond that is refused
//                  with a JSON-RPC error.
//
// The token and origin checks in front of the handler are the HTTP front's.
//
// Thread safety: the handler serves any number of requests at once; the tool table is read-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/net/http.h"
#include "src/ai/cluster.h"
#include "src/httpsrv/mcp/tools.h"

namespace torvane::mcp {

// Finds (connecting on first use) the cluster of a context name; blocking.
using ClusterSource = std::function<base::Result<std::shared_ptr<ai::ClusterReader>>(std::string_view ctx)>;

inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::chrono::seconds kToolDeadline{20};
// The most tool tasks that may run at once (abandoned ones count until they end).
inline constexpr std::size_t kMaxToolTasks = 32;
// The JSON-RPC code of a call refused because too many tool tasks still run.
inline constexpr int kBusyCode = -32000;

inline constexpr std::string_view kServerName = "torvane";
inline constexpr std::string_view kServerTitle = "Torvane cluster investigator";
inline constexpr std::string_view kServerVersion = "0.5.0";
inline const std::vector<std::string_view> mcpProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// The endpoint with the tools of mcpTools and the 20 s deadline.
net::Handler handleMCP(ClusterSource clusters);

// The endpoint over any tools (listed sorted by name), deadline and cap on running tool tasks.
net::Handler mcpHandlerWithin(ClusterSource clusters, std::vector<mcpTool> tools,
                              std::chrono::milliseconds deadline, std::size_t max_tasks = kMaxToolTasks);

// The protocol version answered to an initialize asking for `requested`.
std::string_view negotiateProtocol(std::string_view requested);

}  // namespace torvane::mcp
