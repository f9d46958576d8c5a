#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/threads.h"
#include "src/ai/json.h"
#include "src/ai/text.h"
#include "src/httpsrv/mcp/mcp.h"

namespace torvane::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

using SteadyClock = std::chrono::steady_clock;

// One request body: {"jsonrpc", "id", "method", "params"}.
struct RPCRequest {
  json::value id;  // null when absent
  std::string method;
  std::optional<json::value> params;  // none when absent
};

// Reads the first JSON value of the body as a request; what follows it is not read. Only an object
// (or null, an empty request) is a request.
std::optional<RPCRequest> ParseRequest(std::string_view body) {
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  json::value v = p.release();
  RPCRequest r;
  if (v.is_null()) return r;
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  for (const char* key : {"jsonrpc", "method"}) {
    const json::value* m = o.if_contains(key);
    if (m != nullptr && !m->is_null() && !m->is_string()) return std::nullopt;
  }
  if (const json::value* id = o.if_contains("id")) r.id = *id;
  if (auto m = ai::StringMember(v, "method")) r.method = *m;
  if (const json::value* params = o.if_contains("params")) r.params = *params;
  return r;
}

std::string rpcResult(const json::value& id, json::value result) {
  json::object o;
  o["id"] = id;
  o["jsonrpc"] = "2.0";
  o["result"] = std::move(result);
  return ai::MarshalJSON(o) + "\n";
}

std::string rpcError(const json::value& id, int code, std::string_view message) {
  json::object err;
  err["code"] = code;
  err["message"] = message;
  json::object o;
  o["error"] = std::move(err);
  o["id"] = id;
  o["jsonrpc"] = "2.0";
  return ai::MarshalJSON(o) + "\n";
}

// The result of a tools/call: one text content, with "isError" true for a failure.
json::value toolText(std::string_view text, bool is_error) {
  json::object content;
  content["text"] = text;
  content["type"] = "text";
  json::object o;
  o["content"] = json::array{std::move(content)};
  if (is_error) o["isError"] = true;
  return o;
}

// Counts a running tool task (or cluster lookup) for as long as some holder keeps it.
class Ticket {
 public:
  explicit Ticket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  ~Ticket() { count_->fetch_sub(1); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// What a tool task and its caller share.
struct ToolRun {
  enum Caller { kWaiting, kAbandoned, kHungUp };
  std::mutex mu;  // guards the fields below
  std::optional<base::Result<std::string>> result;
  Caller caller = kWaiting;
};

// Runs fn on a thread of its own and waits for it without blocking the connection; nullopt when fn
// threw, the refusal when no thread could be had.
template <typename T>
asio::awaitable<std::optional<base::Result<T>>> OffThread(std::string label, std::function<base::Result<T>()> fn) {
  auto slot = std::make_shared<std::optional<base::Result<T>>>();
  auto task = base::TrySpawnThread(std::move(label), base::Context::Background(),
                                   [slot, fn = std::move(fn)](const std::shared_ptr<base::Context>&) { *slot = fn(); });
  if (!task) co_return base::Result<T>(base::Fail(task.error()));
  co_await task->DoneSignal()->AsyncWait(asio::use_awaitable);
  co_return std::move(*slot);
}

class Endpoint {
 public:
  Endpoint(ClusterSource clusters, std::vector<mcpTool> tools, std::chrono::milliseconds deadline, std::size_t max_tasks)
      : clusters_(std::move(clusters)), tools_(std::move(tools)), deadline_(deadline), max_tasks_(max_tasks) {
    std::sort(tools_.begin(), tools_.end(), [](const mcpTool& a, const mcpTool& b) { return a.Name < b.Name; });
    for (const auto& t : tools_) by_name_[t.Name] = &t;
  }

  asio::awaitable<void> Serve(net::Request& req, net::ResponseWriter& w) {
    if (req.method == "GET") {
      w.WriteHeader(405);
      co_return;
    }
    std::string answer;
    if (req.body.size() > kMaxBodyBytes) {
      answer = rpcError(nullptr, -32600, fmt::format("request too large (limit {} bytes)", kMaxBodyBytes));
    } else {
      std::optional<RPCRequest> parsed = ParseRequest(req.body);
      if (!parsed) {
        answer = rpcError(nullptr, -32700, "parse error");
      } else if (parsed->method.starts_with("notifications/")) {
        w.WriteHeader(202);
        co_return;
      } else if (parsed->method == "tools/call") {
        answer = co_await CallTool(req, *parsed);
      } else {
        answer = Answer(*parsed);
      }
    }
    co_await net::Reply(w, 200, "application/json", answer);
  }

 private:
  // Every method but tools/call.
  std::string Answer(const RPCRequest& r) const {
    if (r.method == "ping") return rpcResult(r.id, json::object());
    if (r.method == "initialize") {
      std::string requested;
      if (r.params) requested = ai::StringMember(*r.params, "protocolVersion").value_or("");
      json::object caps;
      caps["tools"] = json::object();
      json::object info;
      info["name"] = kServerName;
      info["title"] = kServerTitle;
      info["version"] = kServerVersion;
      json::object result;
      result["capabilities"] = std::move(caps);
      result["protocolVersion"] = negotiateProtocol(requested);
      result["serverInfo"] = std::move(info);
      return rpcResult(r.id, std::move(result));
    }
    if (r.method == "tools/list") {
      json::array list;
      for (const auto& t : tools_) {
        json::object o;
        o["description"] = t.Desc;
        o["inputSchema"] = t.Schema;
        o["name"] = t.Name;
        list.push_back(std::move(o));
      }
      json::object result;
      result["tools"] = std::move(list);
      return rpcResult(r.id, std::move(result));
    }
    return rpcError(r.id, -32601, "method not found: " + r.method);
  }

  asio::awaitable<std::string> CallTool(net::Request& req, const RPCRequest& r) {
    // params: {"name": text, "arguments": object}; absent params do not read.
    const json::object* po = r.params && r.params->is_object() ? &r.params->get_object() : nullptr;
    bool readable = r.params && (r.params->is_null() || po != nullptr);
    const json::value* name_v = po ? po->if_contains("name") : nullptr;
    const json::value* args_v = po ? po->if_contains("arguments") : nullptr;
    if (!readable || (name_v && !name_v->is_null() && !name_v->is_string()) ||
        (args_v && !args_v->is_null() && !args_v->is_object())) {
      co_return rpcError(r.id, -32602, "invalid params");
    }
    std::string name = name_v && name_v->is_string() ? std::string(name_v->get_string()) : "";
    auto it = by_name_.find(name);
    if (it == by_name_.end()) co_return rpcError(r.id, -32602, "unknown tool " + name);
    const mcpTool& tool = *it->second;
    Args args = args_v && args_v->is_object() ? args_v->get_object() : Args();

    std::size_t before = running_->fetch_add(1);
    auto ticket = std::make_shared<Ticket>(running_);
    if (before >= max_tasks_) {
      co_return rpcError(r.id, kBusyCode,
                         fmt::format("too many tool calls are still running on the daemon ({} of {}) — wait for "
                                     "them to finish, or narrow the queries",
                                     before, max_tasks_));
    }

    std::string ctx_name = req.QueryValue("ctx");
    ClusterSource clusters = clusters_;
    // Temporaries inside a co_await expression are not safe with GCC 12: build the arguments first.
    std::string label = "mcp: cluster " + ctx_name;
    std::function<base::Result<std::shared_ptr<ai::ClusterReader>>()> lookup = [clusters, ctx_name, ticket] {
      return clusters(ctx_name);
    };
    std::optional<base::Result<std::shared_ptr<ai::ClusterReader>>> got =
        co_await OffThread<std::shared_ptr<ai::ClusterReader>>(std::move(label), std::move(lookup));
    if (!got) got = base::Result<std::shared_ptr<ai::ClusterReader>>(base::Fail("the cluster lookup failed"));
    if (!*got || !**got) {
      std::string why = *got ? std::string("no cluster") : (*got).error().Message();
      co_return rpcResult(r.id, toolText("cluster unavailable: " + why, true));
    }
    std::shared_ptr<ai::ClusterReader> cluster = **got;
    base::Result<std::string> out = co_await runTool(tool, cluster, std::move(args), ticket);
    if (!out) co_return rpcResult(r.id, toolText(out.error().Message(), true));
    std::string text = ai::truncate(*out, ai::kToolAnswerLimit);
    co_return rpcResult(r.id, toolText(text, false));
  }

  // Runs the tool on a task of its own and waits for it at most the deadline.
  asio::awaitable<base::Result<std::string>> runTool(const mcpTool& tool, std::shared_ptr<ai::ClusterReader> cluster,
                                                     Args args, std::shared_ptr<Ticket> ticket) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), deadline_);
    auto run = std::make_shared<ToolRun>();
    auto start = SteadyClock::now();
    std::string name = tool.Name;
    std::chrono::milliseconds deadline = deadline_;
    auto task = base::TrySpawnThread(
        "mcp: " + name, ctx,
        [run, ctx, fn = tool.Run, name, cluster, args = std::move(args), start, deadline,
         ticket](const std::shared_ptr<base::Context>&) {
          base::Result<std::string> r = base::Fail("no result");
          try {
            r = fn(ctx, *cluster, args);
          } catch (const std::exception& e) {
            r = base::Fail(fmt::format("tool {} failed: {}", name, e.what()));
          } catch (...) {
            r = base::Fail(fmt::format("tool {} failed: unknown exception", name));
          }
          ToolRun::Caller caller;
          {
            std::lock_guard lock(run->mu);
            run->result = std::move(r);
            caller = run->caller;
          }
          auto took = base::FormatDuration(
              std::chrono::round<std::chrono::milliseconds>(SteadyClock::now() - start));
          if (caller == ToolRun::kAbandoned) {
            base::Logf("mcp: {} finished after {}, past its {} deadline — the caller had already been told it was "
                       "abandoned",
                       name, took, base::FormatDuration(deadline));
          } else if (caller == ToolRun::kHungUp) {
            base::Logf("mcp: {} finished after {}, after the caller hung up", name, took);
          }
        });
    if (!task) {
      // No thread for it (a pids limit); its ticket was given back with the function.
      ctx->Cancel();
      co_return base::Fail(fmt::format("{} could not be started: {}", name, task.error().Message()));
    }
    // On every way out the tool's context is released; a caller that leaves before the result is
    // taken counts as hung up.
    struct Leave {
      std::shared_ptr<ToolRun> run;
      std::shared_ptr<base::Context> ctx;
      bool settled = false;
      ~Leave() {
        if (!settled) {
          std::lock_guard lock(run->mu);
          if (!run->result) run->caller = ToolRun::kHungUp;
        }
        ctx->Cancel();
      }
    } leave{run, ctx};
    co_await (task->DoneSignal()->AsyncWait(asio::use_awaitable) || ctx->DoneSignal()->AsyncWait(asio::use_awaitable));
    std::optional<base::Result<std::string>> result;
    {
      std::lock_guard lock(run->mu);
      if (run->result) {
        result = std::move(run->result);
      } else {
        run->caller = ToolRun::kAbandoned;
      }
    }
    leave.settled = true;
    if (result) co_return std::move(*result);
    co_return base::Fail(fmt::format(
        "{} did not finish within {} and was abandoned — it is still running on the daemon. Narrow the query (a "
        "namespace, one workload) or use a cheaper tool",
        name, base::FormatDuration(deadline)));
  }

  ClusterSource clusters_;
  std::vector<mcpTool> tools_;  // sorted by name; read-only
  std::map<std::string, const mcpTool*, std::less<>> by_name_;
  std::chrono::milliseconds deadline_;
  std::size_t max_tasks_;
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

std::string_view negotiateProtocol(std::string_view requested) {
  for (std::string_view v : mcpProtocolVersions) {
    if (v == requested) return v;
  }
  return mcpProtocolVersions.front();
}

net::Handler mcpHandlerWithin(ClusterSource clusters, std::vector<mcpTool> tools, std::chrono::milliseconds deadline,
                              std::size_t max_tasks) {
  auto ep = std::make_shared<Endpoint>(std::move(clusters), std::move(tools), deadline, max_tasks);
  return [ep](net::Request& req, net::ResponseWriter& w) { return ep->Serve(req, w); };
}

net::Handler handleMCP(ClusterSource clusters) {
  return mcpHandlerWithin(std::move(clusters), mcpTools(), kToolDeadline);
}

}  // namespace torvane::mcp
