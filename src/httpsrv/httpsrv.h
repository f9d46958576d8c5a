// The daemon's HTTP front: its only listener. It answers the two health probes, admits requests by
// origin and token, adds the cross-origin headers a browser front end needs, and routes to the RPC
// API, the log streams, the interactive shells, the port-forwards, the MCP endpoint and, when
// start-up chose one, the embedded web bundle. Start-up fills `Options` and calls `Start`, which
// prints the READY line once it listens, and drains the front when the root context ends.
//
// The front knows the subsystems behind its routes only through the narrow interfaces below; a
// missing one (null) leaves its routes refusing with `RefuseUnwired`'s answer, and a missing RPC
// implementation leaves every method answering unimplemented. The interfaces' methods may block
// (registry builds, store reads, Kubernetes calls): the front calls them off its I/O threads, each
// on a thread of its own. A call that cannot have its thread (a pids limit) is answered 503 with
// the refusal's text ("cannot start a thread: ..."), whichever route it serves.
//
// Thread safety: `BuildHandler`'s handler serves any number of requests at once; the interfaces'
// implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/net/http.h"
#include "lib/net/static_files.h"

namespace torvane::v1 {
class TorvaneServiceHandler;
}

namespace torvane::httpsrv {

namespace asio = boost::asio;

// The per-context read-only guard of the RPC service.
class WriteGuard {
 public:
  virtual ~WriteGuard() = default;
  // No error when writes to the context are allowed; otherwise the refusal, whose text the front
  // answers with 403.
  virtual base::Status GuardWrite(const std::shared_ptr<base::Context>& ctx, std::string_view context_name) = 0;
};

// One connected cluster's log streams (server-sent events; each reads its own query parameters).
class LogStreams {
 public:
  virtual ~LogStreams() = default;
  virtual asio::awaitable<void> ServeLogs(net::Request& req, net::ResponseWriter& w) = 0;
  virtual asio::awaitable<void> ServeWorkloadLogs(net::Request& req, net::ResponseWriter& w) = 0;
};

// The cluster registry as the front sees it.
class Clusters {
 public:
  virtual ~Clusters() = default;
  // The connected cluster of the context, built on first use; status-coded errors keep their code.
  virtual base::Result<std::shared_ptr<LogStreams>> Get(std::string_view context_name) = 0;
};

// The interactive shells. Errors carry their status codes (404 unknown session, 410 ended, ...).
class Shells {
 public:
  virtual ~Shells() = default;
  // Connects the context and starts a shell in the container; returns the new session id.
  virtual base::Result<std::string> Start(std::string_view context_name, std::string_view ns, std::string_view pod,
                                          std::string_view container) = 0;
  // Streams the session's output as server-sent events.
  virtual asio::awaitable<void> ServeStream(std::string_view id, net::Request& req, net::ResponseWriter& w) = 0;
  virtual base::Status Input(std::string_view id, std::string_view data) = 0;
  virtual base::Status Resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) = 0;
  // Ends the session; an unknown id is ignored.
  virtual void Stop(std::string_view id) = 0;
  // The context a session belongs to; nullopt when no session has that id.
  virtual std::optional<std::string> ClusterOf(std::string_view id) = 0;
  // Ends every shell (process shut-down).
  virtual void StopAll() = 0;
};

// A port-forward to start: the fields of the start request after its checks.
struct ForwardRequest {
  std::string context;
  std::string ns;
  std::string kind;
  std::string name;
  std::string pod;
  std::int64_t pod_port = 0;
  std::int64_t local_port = 0;
};

// The port-forwards. Forwards travel as their JSON form ({"id", "context", "namespace", ...}).
class Forwards {
 public:
  virtual ~Forwards() = default;
  // The live forwards, sorted.
  virtual boost::json::array List() = 0;
  // Connects the context and starts the forward; returns its JSON form.
  virtual base::Result<boost::json::value> Start(const ForwardRequest& fwd) = 0;
  // Whether a forward with that id existed and was stopped.
  virtual bool Stop(std::string_view id) = 0;
  // Stops every forward (process shut-down).
  virtual void StopAll() = 0;
};

// Closes the front's listener ahead of the rest of the end: new connections are refused, the open
// ones go on. The RPC Shutdown ends the process without the drain, so start-up's exit hook closes
// the listener first and no caller is taken in while the process finishes its writes. Thread-safe;
// Close must not run on the I/O threads the front serves on (it waits for them).
class Listener {
 public:
  // Closes the listener now when the front listens, else as soon as it does; returns once it is
  // closed (or after a few seconds when the I/O threads do not answer).
  void Close();

  // For Serve: how to close its listener, and that it has stopped.
  void Attach(std::function<void()> close);
  void Detach();

 private:
  std::mutex mu_;  // guards the fields below
  std::function<void()> close_;
  bool closed_ = false;
};

struct Options {
  // Where to listen; port 0 lets the system choose.
  std::string Host = "127.0.0.1";
  int Port = 0;
  // The shared token every request but the probes and the web bundle must present.
  std::string Token;
  // The RPC API; null: every method answers unimplemented.
  std::shared_ptr<v1::TorvaneServiceHandler> API;
  // The RPC service's read-only guard; null: the guarded routes refuse (RefuseUnwired).
  std::shared_ptr<WriteGuard> Guard;
  std::shared_ptr<Clusters> Reg;
  std::shared_ptr<Forwards> Fwd;
  std::shared_ptr<Shells> Exec;
  // The MCP endpoint; null: "/mcp" refuses (RefuseUnwired).
  net::Handler MCP;
  // The web bundle; null: no UI.
  std::shared_ptr<const net::Bundle> UI;
  // Admit the Origin "null" (the desktop shell).
  bool AllowNullOrigin = false;
  // In-cluster mode: any origin is admitted.
  bool InCluster = false;
  // Called with the listening port before the READY line.
  std::function<void(int port)> OnReady;
  // The readiness check of "/readyz" (no error: ready); called with a context of at most 2 s. Null:
  // always ready. An error names its kind of cause by its own tag (see ReadinessLog), so that a
  // cause whose text varies is logged once and then counted; an untagged error is a kind by its text.
  std::function<base::Status(const std::shared_ptr<base::Context>& ctx)> Ready;
  // The clock of the readiness log's report periods (its steady reading); null: the system's.
  const base::Clock* ProbeClock = nullptr;
  // Lets start-up close the listener early (see Listener); null: only the drain closes it.
  std::shared_ptr<Listener> Listen;
};

// The front's handler and the head check that goes in front of it on the server.
struct FrontHandlers {
  // Probes, web bundle, origin and token checks, routes.
  net::Handler handler;
  // The origin and token checks (and the preflight's answer) on a request's head, so that the server
  // answers a caller who fails them before it reads or holds any of the body; the paths that need no
  // token (the probes, the bundle) are served from the head and never read a body.
  net::HeadCheck head_check;
};
FrontHandlers BuildFront(const Options& opts);

// The handler alone (it runs the origin and token checks itself too).
net::Handler BuildHandler(const Options& opts);

// The front while it listens and serves on its executor, until Drain; destroying it drains it.
class Serving {
 public:
  virtual ~Serving() = default;
  virtual int Port() const = 0;
  // Stops the port-forwards and shells and drains the server for at most 3 s; only the first call
  // does anything. Blocks the calling thread, which must not be one that runs the executor, for at
  // most 5 s once the shells and forwards have stopped: a drain that calls holding the executor's
  // threads keep from ending is given up on (and logged).
  virtual void Drain() = 0;
};

// Listens at Host:Port, prints "TORVANED_READY port=%d\n" on standard output (after OnReady), and
// serves on `ex` until Drain; the listen error at once.
base::Result<std::unique_ptr<Serving>> Start(const asio::any_io_executor& ex, Options opts);

// Start, then a wait until `root` ends, then Drain. Blocks the calling thread, which must not be one
// that runs `ex`. Returns the port, or the listen error at once.
base::Result<int> Serve(const asio::any_io_executor& ex, const std::shared_ptr<base::Context>& root, Options opts);

// Whether a request with this Origin header is admitted: none, the loopback host names on any scheme
// and port, "null" when allowed, and any origin in-cluster.
bool AllowedOrigin(std::string_view origin, bool allow_null, bool in_cluster);

// Whether the query parameter "token" may stand in for the header on this path (the three streaming
// paths an EventSource cannot set headers on).
bool QueryTokenAllowed(std::string_view path);

// Whether two tokens are equal, in a time that depends only on their lengths.
bool TokenEqual(std::string_view presented, std::string_view token);

// Answers {"error": text} with the status-coded error's code as the status (500 for any other).
asio::awaitable<void> WriteErr(net::ResponseWriter& w, const base::Error& err);

// Answers 500 "this daemon has no read-only enforcement wired up, so it refuses requests that open a
// connection into a pod".
asio::awaitable<void> RefuseUnwired(net::ResponseWriter& w);

// The web bundle compiled into this executable from webdist/. It holds ".placeholder" when no UI was
// built into it.
std::shared_ptr<const net::Bundle> EmbeddedUI();

}  // namespace torvane::httpsrv
