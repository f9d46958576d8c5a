#include "src/httpsrv/routes.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "lib/base/base64.h"
#include "src/httpsrv/blocking.h"
#include "torvane/v1/torvane.connect.h"

namespace torvane::httpsrv {

namespace {

namespace json = boost::json;
using asio::awaitable;

constexpr std::string_view kForwardPrefix = "/api/pf/";

// Sets one field from a JSON value; false when the value does not fit the field.
bool Assign(const json::value& v, const BodyField& f) {
  if (v.is_null()) return true;
  if (auto* s = std::get_if<std::string*>(&f.dst)) {
    if (!v.is_string()) return false;
    (*s)->assign(v.get_string().data(), v.get_string().size());
    return true;
  }
  // Integers only: 1.0 or 1e2 is refused, as is anything out of the field's range.
  std::optional<std::int64_t> n;
  if (v.is_int64()) n = v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    n = static_cast<std::int64_t>(v.get_uint64());
  }
  if (!n) return false;
  if (auto* u = std::get_if<std::uint16_t*>(&f.dst)) {
    if (*n < 0 || *n > std::numeric_limits<std::uint16_t>::max()) return false;
    **u = static_cast<std::uint16_t>(*n);
    return true;
  }
  *std::get<std::int64_t*>(f.dst) = *n;
  return true;
}

// The body's field for a key: the exact match, else one that matches ignoring ASCII case.
const BodyField* FieldFor(std::string_view key, std::initializer_list<BodyField> fields) {
  for (const BodyField& f : fields) {
    if (f.key == key) return &f;
  }
  for (const BodyField& f : fields) {
    if (net::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// The routes, each a coroutine over the options.
class Routes {
 public:
  explicit Routes(Options opts) : opts_(std::move(opts)) {}

  awaitable<void> Logs(net::Request& req, net::ResponseWriter& w, bool workload) {
    if (!opts_.Reg) {
      co_await RefuseUnwired(w);
      co_return;
    }
    std::function<base::Result<std::shared_ptr<LogStreams>>()> connect = [reg = opts_.Reg,
                                                                           name = req.QueryValue("ctx")] {
      return reg->Get(name);
    };
    auto cluster =
        co_await detail::RunBlocking<base::Result<std::shared_ptr<LogStreams>>>("logs: connect", std::move(connect));
    if (!cluster || !*cluster) {
      co_await WriteErr(w, cluster ? cluster->error() : cluster.error());
      co_return;
    }
    if (workload) {
      co_await (**cluster)->ServeWorkloadLogs(req, w);
    } else {
      co_await (**cluster)->ServeLogs(req, w);
    }
  }

  awaitable<void> ExecStart(net::Request& req, net::ResponseWriter& w) {
    std::string context, ns, pod, container;
    const bool ok = DecodeBody(
        req.body, {{"context", &context}, {"namespace", &ns}, {"pod", &pod}, {"container", &container}});
    if (!ok || context.empty() || ns.empty() || pod.empty()) {
      co_await WriteJSONError(w, 400, "context, namespace, pod required");
      co_return;
    }
    const bool allowed = co_await GuardWrite(w, context);
    if (!allowed) co_return;
    if (!opts_.Exec) {
      co_await RefuseUnwired(w);
      co_return;
    }
    std::function<base::Result<std::string>()> start = [exec = opts_.Exec, context, ns, pod, container] {
      return exec->Start(context, ns, pod, container);
    };
    auto id = co_await detail::RunBlocking<base::Result<std::string>>("exec: start", std::move(start));
    if (!id || !*id) {
      co_await WriteErr(w, id ? id->error() : id.error());
      co_return;
    }
    json::object o;
    o["id"] = **id;
    co_await WriteJSON(w, 200, o);
  }

  awaitable<void> ExecStream(net::Request& req, net::ResponseWriter& w) {
    if (!opts_.Exec) {
      co_await RefuseUnwired(w);
      co_return;
    }
    const std::string id = req.QueryValue("id");
    co_await opts_.Exec->ServeStream(id, req, w);
  }

  awaitable<void> ExecInput(net::Request& req, net::ResponseWriter& w) {
    std::string id, data;
    if (!DecodeBody(req.body, {{"id", &id}, {"data", &data}})) {
      co_await WriteJSONError(w, 400, "id, data required");
      co_return;
    }
    const bool allowed = co_await GuardExecWrite(w, id);
    if (!allowed) co_return;
    std::optional<std::string> bytes = base::Base64Decode(data);
    if (!bytes) {
      co_await WriteJSONError(w, 400, "data must be base64");
      co_return;
    }
    std::function<base::Status()> input = [exec = opts_.Exec, id, bytes = std::move(*bytes)] {
      return exec->Input(id, bytes);
    };
    auto st = co_await detail::RunBlocking<base::Status>("exec: input", std::move(input));
    co_await NoContentOr(w, st);
  }

  awaitable<void> ExecResize(net::Request& req, net::ResponseWriter& w) {
    std::string id;
    std::uint16_t cols = 0, rows = 0;
    if (!DecodeBody(req.body, {{"id", &id}, {"cols", &cols}, {"rows", &rows}})) {
      co_await WriteJSONError(w, 400, "id, cols, rows required");
      co_return;
    }
    const bool allowed = co_await GuardExecWrite(w, id);
    if (!allowed) co_return;
    std::function<base::Status()> resize = [exec = opts_.Exec, id, cols, rows] { return exec->Resize(id, cols, rows); };
    auto st = co_await detail::RunBlocking<base::Status>("exec: resize", std::move(resize));
    co_await NoContentOr(w, st);
  }

  awaitable<void> ExecStop(net::Request& req, net::ResponseWriter& w) {
    std::string id;
    if (!DecodeBody(req.body, {{"id", &id}}) || id.empty()) {
      co_await WriteJSONError(w, 400, "id required");
      co_return;
    }
    if (!opts_.Exec) {
      co_await RefuseUnwired(w);
      co_return;
    }
    std::function<bool()> stop = [exec = opts_.Exec, id] {
      exec->Stop(id);
      return true;
    };
    auto stopped = co_await detail::RunBlocking<bool>("exec: stop", std::move(stop));
    if (!stopped) {
      co_await WriteErr(w, stopped.error());
      co_return;
    }
    w.WriteHeader(204);
  }

  awaitable<void> Forwards(net::Request& req, net::ResponseWriter& w) {
    if (req.method == "GET") {
      if (!opts_.Fwd) {
        co_await RefuseUnwired(w);
        co_return;
      }
      std::function<json::array()> list_all = [fwd = opts_.Fwd] { return fwd->List(); };
      auto list = co_await detail::RunBlocking<json::array>("port-forward: list", std::move(list_all));
      if (!list) {
        if (list.error().Is(base::kThreadRefusedTag)) {
          co_await WriteErr(w, list.error());
        } else {
          co_await WriteJSONError(w, 503, "the port-forwards could not be listed");
        }
        co_return;
      }
      json::object o;
      o["forwards"] = std::move(*list);
      co_await WriteJSON(w, 200, o);
      co_return;
    }
    if (req.method != "POST") {
      co_await WriteJSONError(w, 405, "unsupported method");
      co_return;
    }
    ForwardRequest f;
    if (!DecodeBody(req.body, {{"context", &f.context},
                               {"namespace", &f.ns},
                               {"kind", &f.kind},
                               {"name", &f.name},
                               {"pod", &f.pod},
                               {"podPort", &f.pod_port},
                               {"localPort", &f.local_port}})) {
      co_await WriteJSONError(w, 400, "invalid body");
      co_return;
    }
    if (f.name.empty()) f.name = f.pod;
    if (f.context.empty() || f.ns.empty() || f.name.empty() || f.pod_port == 0) {
      co_await WriteJSONError(w, 400, "context, namespace, name, podPort required");
      co_return;
    }
    const bool allowed = co_await GuardWrite(w, f.context);
    if (!allowed) co_return;
    if (!opts_.Fwd) {
      co_await RefuseUnwired(w);
      co_return;
    }
    std::function<base::Result<json::value>()> start = [fwd = opts_.Fwd, f] { return fwd->Start(f); };
    auto info = co_await detail::RunBlocking<base::Result<json::value>>("port-forward: start", std::move(start));
    if (!info || !*info) {
      co_await WriteErr(w, info ? info->error() : info.error());
      co_return;
    }
    co_await WriteJSON(w, 200, **info);
  }

  awaitable<void> ForwardStop(net::Request& req, net::ResponseWriter& w) {
    if (req.method != "DELETE") {
      co_await WriteJSONError(w, 405, "DELETE required");
      co_return;
    }
    if (!opts_.Fwd) {
      co_await RefuseUnwired(w);
      co_return;
    }
    std::function<bool()> stop = [fwd = opts_.Fwd, id = req.path.substr(kForwardPrefix.size())] {
      return fwd->Stop(id);
    };
    auto stopped = co_await detail::RunBlocking<bool>("port-forward: stop", std::move(stop));
    if (!stopped) {
      co_await WriteErr(w, stopped.error());
      co_return;
    }
    json::object o;
    o["ok"] = *stopped;
    co_await WriteJSON(w, 200, o);
  }

  awaitable<void> MCP(net::Request& req, net::ResponseWriter& w) {
    if (!opts_.MCP) {
      co_await RefuseUnwired(w);
      co_return;
    }
    co_await opts_.MCP(req, w);
  }

 private:
  // The read-only guard of a context; false when a refusal was written.
  awaitable<bool> GuardWrite(net::ResponseWriter& w, const std::string& context) {
    if (!opts_.Guard) {
      co_await RefuseUnwired(w);
      co_return false;
    }
    std::function<base::Status()> check = [guard = opts_.Guard, context] {
      return guard->GuardWrite(base::Context::Background(), context);
    };
    auto st = co_await detail::RunBlocking<base::Status>("read-only guard", std::move(check));
    if (!st) {
      // The guard did not run. Without a thread for it, the refusal (503: worth trying again);
      // when it threw, this write is refused as a read-only context's would be.
      if (st.error().Is(base::kThreadRefusedTag)) {
        co_await WriteErr(w, st.error());
      } else {
        co_await WriteJSONError(w, 403, "the read-only guard failed, so this write is refused");
      }
      co_return false;
    }
    if (!*st) {
      co_await WriteJSONError(w, 403, st->error().Message());
      co_return false;
    }
    co_return true;
  }

  // The guard of the context a shell belongs to; an unknown session passes (the manager then answers
  // with its own not-found error).
  awaitable<bool> GuardExecWrite(net::ResponseWriter& w, const std::string& id) {
    if (!opts_.Guard || !opts_.Exec) {
      co_await RefuseUnwired(w);
      co_return false;
    }
    std::function<std::optional<std::string>()> lookup = [exec = opts_.Exec, id] { return exec->ClusterOf(id); };
    auto context = co_await detail::RunBlocking<std::optional<std::string>>("exec: lookup", std::move(lookup));
    if (!context) {
      // The lookup did not run (no thread could be had for it: the refusal) or threw: the guard
      // cannot tell.
      if (context.error().Is(base::kThreadRefusedTag)) {
        co_await WriteErr(w, context.error());
      } else {
        co_await WriteJSONError(w, 503, "the shell's context could not be looked up, so this write is refused");
      }
      co_return false;
    }
    if (!*context) co_return true;
    co_return co_await GuardWrite(w, **context);
  }

  static awaitable<void> NoContentOr(net::ResponseWriter& w, const base::Result<base::Status>& st) {
    if (!st || !*st) {
      co_await WriteErr(w, st ? st->error() : st.error());
      co_return;
    }
    w.WriteHeader(204);
  }

  const Options opts_;
};

}  // namespace

bool DecodeBody(std::string_view body, std::initializer_list<BodyField> fields) {
  if (body.size() > kMaxJSONBody) return false;
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  if (ec) return false;
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return false;
  }
  const json::value v = p.release();
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.get_object()) {
    const BodyField* f = FieldFor(key, fields);
    if (f != nullptr && !Assign(value, *f)) return false;
  }
  return true;
}

net::Handler BuildRoutes(const Options& opts, net::Handler rpc) {
  auto r = std::make_shared<Routes>(opts);
  net::Router router;
  router.HandlePrefix(std::string(v1::kTorvaneServicePrefix), std::move(rpc));
  router.Handle("/api/logs", [r](net::Request& q, net::ResponseWriter& w) { return r->Logs(q, w, false); });
  router.Handle("/api/wlogs", [r](net::Request& q, net::ResponseWriter& w) { return r->Logs(q, w, true); });
  router.Handle("/mcp", [r](net::Request& q, net::ResponseWriter& w) { return r->MCP(q, w); });
  router.Handle("/api/exec/start", [r](net::Request& q, net::ResponseWriter& w) { return r->ExecStart(q, w); });
  router.Handle("/api/exec/stream", [r](net::Request& q, net::ResponseWriter& w) { return r->ExecStream(q, w); });
  router.Handle("/api/exec/input", [r](net::Request& q, net::ResponseWriter& w) { return r->ExecInput(q, w); });
  router.Handle("/api/exec/resize", [r](net::Request& q, net::ResponseWriter& w) { return r->ExecResize(q, w); });
  router.Handle("/api/exec/stop", [r](net::Request& q, net::ResponseWriter& w) { return r->ExecStop(q, w); });
  router.Handle("/api/pf", [r](net::Request& q, net::ResponseWriter& w) { return r->Forwards(q, w); });
  router.HandlePrefix(std::string(kForwardPrefix),
                      [r](net::Request& q, net::ResponseWriter& w) { return r->ForwardStop(q, w); });
  return router.ToHandler();
}

}  // namespace torvane::httpsrv
