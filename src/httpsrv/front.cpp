// The handler of the HTTP front, from the outside in: the probes, the web bundle, the origin and
// token checks with the cross-origin headers, and the route table.
#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/connect/handler.h"
#include "src/httpsrv/blocking.h"
#include "src/httpsrv/httpsrv.h"
#include "src/httpsrv/readiness_log.h"
#include "src/httpsrv/routes.h"
#include "src/kube/apierr/apierr.h"
#include "torvane/v1/torvane.connect.h"

namespace torvane::httpsrv {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProbePaths[] = {"/healthz", "/readyz"};
constexpr std::string_view kQueryTokenPaths[] = {"/api/logs", "/api/wlogs", "/api/exec/stream"};
constexpr auto kReadyLimit = 2s;
// How much longer the probe waits than the check's own deadline, so that a check that honours its
// context answers with its own reason.
constexpr auto kReadyGrace = 250ms;

bool IsProbePath(std::string_view path) {
  for (std::string_view p : kProbePaths) {
    if (p == path) return true;
  }
  return false;
}

// {"error": text} and a line feed, as every JSON refusal of the front reads.
std::string ErrorJSON(std::string_view text) {
  boost::json::object o;
  o["error"] = text;
  std::string body = boost::json::serialize(o);
  body.push_back('\n');
  return body;
}

class Front {
 public:
  explicit Front(Options opts) : opts_(std::move(opts)) {
    std::shared_ptr<v1::TorvaneServiceHandler> api = opts_.API;
    if (!api) api = std::make_shared<v1::UnimplementedTorvaneServiceHandler>();
    // The connect layer's default recover hook logs the panic with the procedure and answers
    // internal "internal error".
    auto rpc = v1::NewTorvaneServiceHandler(std::move(api));
    routes_ = BuildRoutes(opts_, connect::AsHandler(rpc));
    if (opts_.UI) ui_ = net::StaticHandler(opts_.UI);
  }

  // The origin and token checks on a request's head (see Admit); the server runs it before it reads
  // any of the body, so that a caller who fails them costs no body buffer. The probes and the bundle
  // answer without a token and read no body, so they are served from the head: a caller who sends
  // them a body costs none either (the connection closes after the answer; over HTTP/2 the stream is
  // reset).
  net::HeadVerdict CheckHead(const net::Request& req) const {
    if (IsProbePath(req.path) || (ui_ && !NeedsAuth(req.path))) return net::HeadVerdict::ServeHead();
    std::optional<net::HeadAnswer> answer = Admit(req);
    if (answer) return net::HeadVerdict::Answer(std::move(*answer));
    return net::HeadVerdict::ReadBody();
  }

  asio::awaitable<void> Serve(net::Request& req, net::ResponseWriter& w) {
    if (IsProbePath(req.path)) {
      co_await Probe(req, w);
      co_return;
    }
    if (ui_ && !NeedsAuth(req.path)) {
      co_await ServeUI(req, w);
      co_return;
    }
    co_await Auth(req, w);
  }

 private:
  // The paths that the web bundle never answers.
  static bool NeedsAuth(std::string_view path) {
    return path.starts_with("/api/") || path == "/mcp" || path.starts_with(v1::kTorvaneServicePrefix);
  }

  asio::awaitable<void> Probe(net::Request& req, net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    if (req.path == "/healthz") {
      w.WriteHeader(200);
      co_await w.Write("ok\n");
      co_return;
    }
    std::string reason;
    std::string kind;  // of the cause, when not ready: the error's own tag, else its text
    if (opts_.Ready) {
      std::function<base::Status()> check = [ready = opts_.Ready] {
        return ready(base::Context::WithTimeout(base::Context::Background(), kReadyLimit));
      };
      base::Result<base::Status> st =
          co_await detail::RunBlocking<base::Status>("readyz", std::move(check), kReadyLimit + kReadyGrace);
      if (!st && st.error().Is(base::kDeadlineTag)) {
        reason = "the readiness check did not answer within 2s";
      } else if (!st) {
        // No thread for the check, or it threw.
        reason = st.error().Message();
        kind = st.error().Tag();
      } else if (!*st) {
        reason = st->error().Message();
        kind = st->error().Tag();
      }
    }
    const base::Clock& clock = opts_.ProbeClock != nullptr ? *opts_.ProbeClock : base::SystemClock();
    readiness_.Note(kind, reason, clock.SteadyNow());
    if (!reason.empty()) {
      w.WriteHeader(503);
      co_await w.Write("not ready\n");
      co_return;
    }
    w.WriteHeader(200);
    co_await w.Write("ok\n");
  }

  // Serves the bundle: a name the bundle lacks gets the root page, so that the UI's own routes load.
  asio::awaitable<void> ServeUI(net::Request& req, net::ResponseWriter& w) {
    std::string_view name = req.path;
    if (name.starts_with('/')) name.remove_prefix(1);
    if (req.path != "/" && !HasEntry(*opts_.UI, name)) req.path = "/";
    co_await ui_(req, w);
  }

  // Whether the bundle holds a file or a directory of that name.
  static bool HasEntry(const net::Bundle& bundle, std::string_view name) {
    if (name.empty()) return false;
    if (bundle.contains(name)) return true;
    std::string dir(name);
    if (!dir.ends_with('/')) dir.push_back('/');
    auto it = bundle.lower_bound(dir);
    return it != bundle.end() && std::string_view(it->first).starts_with(dir);
  }

  // The cross-origin headers of every answer to an admitted origin, errors included.
  static void SetCORS(net::Headers& h, std::string_view origin) {
    h.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    h.Set("Vary", "Origin");
    h.Set("Access-Control-Allow-Headers", "content-type, x-torvane-token, connect-protocol-version, connect-timeout-ms");
    h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  }

  static net::HeadAnswer JSONError(int status, std::string_view text, net::Headers header) {
    header.Set("Content-Type", "application/json");
    return net::HeadAnswer{status, std::move(header), ErrorJSON(text)};
  }

  // The origin check, the preflight and the token check: the answer to a request that does not go on
  // to the routes (403, the preflight's 204, 401), or nullopt for one that does. Reads only the head.
  std::optional<net::HeadAnswer> Admit(const net::Request& req) const {
    const std::string_view origin = req.headers.Get("Origin");
    if (!AllowedOrigin(origin, opts_.AllowNullOrigin, opts_.InCluster)) {
      return JSONError(403, fmt::format("origin {} is not allowed to call this daemon", base::Quote(origin)), {});
    }
    net::Headers cors;
    SetCORS(cors, origin);
    if (req.method == "OPTIONS") return net::HeadAnswer{204, std::move(cors), ""};
    std::string presented(req.headers.Get("x-torvane-token"));
    if (presented.empty() && QueryTokenAllowed(req.path)) presented = req.QueryValue("token");
    if (!TokenEqual(presented, opts_.Token)) return JSONError(401, "invalid or missing token", std::move(cors));
    return std::nullopt;
  }

  // The same checks inside the handler, for a server without the head check.
  asio::awaitable<void> Auth(net::Request& req, net::ResponseWriter& w) {
    std::optional<net::HeadAnswer> answer = Admit(req);
    if (answer) {
      for (const auto& [k, v] : answer->header) w.Header().Set(k, v);
      w.WriteHeader(answer->status);
      co_await w.Write(answer->body);
      co_return;
    }
    SetCORS(w.Header(), req.headers.Get("Origin"));
    co_await routes_(req, w);
  }

  const Options opts_;
  net::Handler routes_;
  net::Handler ui_;  // set when a bundle is served
  ReadinessLog readiness_;
};

}  // namespace

bool AllowedOrigin(std::string_view origin, bool allow_null, bool in_cluster) {
  if (origin.empty()) return true;
  if (origin == "null") return allow_null;
  // An origin is scheme "://" host [":" port]. The URL parser reads "http://127.0.0.1.evil.example" as
  // the host 127.0.0.1 followed by the path ".evil.example": anything after the authority but a lone
  // "/", a user part, a query or a fragment refuses the origin rather than being read past, and the
  // host is compared as written (an escape in it is no loopback name).
  auto u = boost::urls::parse_absolute_uri(origin);
  std::string_view path;
  if (u) path = u->encoded_path();
  if (!u || !u->has_authority() || u->has_userinfo() || !(path.empty() || path == "/") || u->has_query() ||
      u->has_fragment()) {
    return in_cluster && u.has_value();
  }
  if (u->has_port() && u->port().empty()) return in_cluster;
  const std::string_view host = u->encoded_host();
  bool loopback = false;
  switch (u->host_type()) {
    case boost::urls::host_type::name:
      loopback = host == "localhost";
      break;
    case boost::urls::host_type::ipv4:
      loopback = host == "127.0.0.1";
      break;
    case boost::urls::host_type::ipv6:
      loopback = host == "[::1]";
      break;
    default:
      break;
  }
  return loopback || in_cluster;
}

bool QueryTokenAllowed(std::string_view path) {
  for (std::string_view p : kQueryTokenPaths) {
    if (p == path) return true;
  }
  return false;
}

bool TokenEqual(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  if (token.empty()) return true;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

asio::awaitable<void> WriteJSON(net::ResponseWriter& w, int status, const boost::json::value& v) {
  std::string body = boost::json::serialize(v);
  body.push_back('\n');
  co_await net::Reply(w, status, "application/json", body);
}

asio::awaitable<void> WriteJSONError(net::ResponseWriter& w, int status, std::string_view text) {
  co_await net::Reply(w, status, "application/json", ErrorJSON(text));
}

asio::awaitable<void> WriteErr(net::ResponseWriter& w, const base::Error& err) {
  co_await WriteJSONError(w, apierr::HTTPStatus(err), err.Message());
}

asio::awaitable<void> RefuseUnwired(net::ResponseWriter& w) {
  co_await WriteJSONError(
      w, 500, "this daemon has no read-only enforcement wired up, so it refuses requests that open a connection into a pod");
}

FrontHandlers BuildFront(const Options& opts) {
  auto front = std::make_shared<Front>(opts);
  FrontHandlers out;
  out.handler = [front](net::Request& req, net::ResponseWriter& w) -> asio::awaitable<void> {
    return front->Serve(req, w);
  };
  out.head_check = [front](const net::Request& req) { return front->CheckHead(req); };
  return out;
}

net::Handler BuildHandler(const Options& opts) { return BuildFront(opts).handler; }

}  // namespace torvane::httpsrv
