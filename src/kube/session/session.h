// Live sessions into pods: the daemon's interactive shells (ExecManager) and port-forwards
// (ForwardManager), each one table for the whole daemon. A shell is one exec stream to the API
// server running a shell with a terminal in a container; it outlives the connections that show it
// (its output is kept while nobody reads it) and a reaper closes shells nobody has watched for two
// minutes. A forward listens on 127.0.0.1 only and carries each local connection to a port of a pod
// (or of a ready pod behind a workload); a supervisor rebuilds a dropped tunnel on the same local
// port, with a growing pause, until the forward is stopped.
//
// Both are capped daemon-wide (a shell holds three threads and an exec stream, a forward two threads,
// a listener and one thread per local connection): a start beyond the cap is refused with 429 and
// a text that says so. A forward nobody has connected to for a long time stays up (only its user
// stops it) and is listed as idle.
//
// This module knows a cluster only through `Target` (implemented by kube::Cluster) and the API
// client's exec and port-forward (lib/k8s/client/remote.h). Errors are status-coded (apierr).
//
// Thread safety: every public method of both managers may be called from any thread. Locks:
// ExecManager::mu_ guards its table (taken before a shell's activity lock, never the other way);
// ForwardManager::mu_ guards its table and every forward's shown fields; a forward's connMu guards
// its tunnel's stop signal and its end signal; the two are never held together. No lock is held
// while a stream is made, stopped or awaited, nor while a log line is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/k8s/client/client.h"
#include "lib/k8s/client/remote.h"
#include "lib/k8s/typed.h"
#include "lib/net/http.h"

namespace torvane::session {

// What shells and port-forwards need of one cluster.
class Target {
 public:
  virtual ~Target() = default;
  // The cluster's typed client (exec and port-forward requests are made from it).
  virtual const std::shared_ptr<k8s::Client>& Clientset() const = 0;
  virtual const std::string& ClusterName() const = 0;
  // The pod from the cluster's cache.
  virtual std::optional<k8s::Pod> PodByName(std::string_view ns, std::string_view name) const = 0;
  virtual const k8s::RestConfig& RESTConfig() const = 0;
  // The cached pods behind a workload, sorted by namespace and name.
  virtual std::vector<k8s::Pod> WorkloadPods(std::string_view kind, std::string_view ns,
                                             std::string_view name) const = 0;
};

// Makes the exec stream of a shell (tests replace it); the default is k8s::NewExecutor on the
// target's client.
using ExecutorFactory = std::function<base::Result<std::unique_ptr<k8s::Executor>>(
    const Target& target, const std::string& ns, const std::string& pod, const k8s::ExecOptions& opts)>;

// ---------------------------------------------------------------------------------------------
// Shells.

// The default cap on running shells.
inline constexpr std::size_t kMaxShells = 64;

// One shell closed by StopCluster.
struct ExecInfo {
  std::string ID;
  std::string Context;
  std::string Namespace;
  std::string Pod;
  std::string Container;
};

struct ExecManagerOptions {
  // Every "now" of the idle clock and the ends; must outlive the manager. Null: the system clock.
  base::Clock* clock = nullptr;
  // How often the reaper runs; zero starts no reaper (tests call reapOnce).
  std::chrono::nanoseconds reap_every = std::chrono::seconds(30);
  // The longest an Input waits for the shell's stream to take its bytes.
  std::chrono::nanoseconds input_wait = std::chrono::seconds(10);
  // How often and how long the output is watched to settle when the daemon closes a shell.
  std::chrono::nanoseconds settle_poll = std::chrono::milliseconds(20);
  std::chrono::nanoseconds settle_max = std::chrono::seconds(1);
  // The keep-alive period of output streams.
  std::chrono::nanoseconds ping_every = std::chrono::seconds(15);
  // The most shells running at once (ended shells still listed do not count).
  std::size_t max_shells = kMaxShells;
  ExecutorFactory executor;  // empty: k8s::NewExecutor
};

// The shell's command: bash when the container has it, else sh.
extern const std::vector<std::string> kShellCommand;

class ExecManager : public std::enable_shared_from_this<ExecManager> {
 public:
  ~ExecManager();
  ExecManager(const ExecManager&) = delete;
  ExecManager& operator=(const ExecManager&) = delete;

  // Starts a shell in the container (the first container of the cached pod when empty) and returns
  // its id ("exec-N") at once; a shell that cannot connect ends at once with the reason as its end
  // text. Errors: 429 "too many shells ..." when max_shells are running; 500 "exec transport: ..."
  // when the stream cannot be made; 503 "exec: cannot start a thread: ..." when no thread can be
  // had for it.
  base::Result<std::string> Start(std::shared_ptr<Target> target, std::string_view ns, std::string_view pod,
                                  std::string_view container);
  // The context a shell belongs to.
  std::optional<std::string> ClusterOf(std::string_view id) const;
  // Types into the shell: returns once its stream took the bytes (at most input_wait). Errors: 404
  // "exec session not found", 410 "this shell has ended", 504 when the stream did not take the bytes
  // in time, the pipe's error once the input is closed.
  base::Status Input(std::string_view id, std::string_view bytes);
  // Queues a terminal size. Errors: 404, 410, 503 "the terminal size queue is not draining — the
  // shell's size was not changed".
  base::Status Resize(std::string_view id, std::uint16_t cols, std::uint16_t rows);
  // Ends the shell ("this shell was stopped"); it stays listed until the reaper removes it. Unknown
  // ids are ignored.
  void Stop(std::string_view id);
  // Closes the context's running shells (read-only switched on) without waiting; sorted by
  // namespace, pod and id.
  std::vector<ExecInfo> StopCluster(std::string_view context);
  // Closes every shell and waits at most 2 s in all for them to end.
  void StopAll();
  // "/api/exec/stream": the shell's output as server-sent events of Base64 chunks, then "end".
  boost::asio::awaitable<void> ServeStream(net::Request& req, net::ResponseWriter& w, std::string id);
  // One reaper pass at `now`: removes shells that ended more than 30 s ago and closes running ones
  // unwatched for more than 2 min; returns the ids it closed.
  std::vector<std::string> reapOnce(base::SysTime now);

  struct execSession;

 private:
  friend std::shared_ptr<ExecManager> NewExecManager(ExecManagerOptions opts);
  explicit ExecManager(ExecManagerOptions opts);
  std::shared_ptr<execSession> get(std::string_view id) const;
  // Starts the reaper unless it runs (or none is wanted); false when no thread could be had.
  bool startReaper();

  const ExecManagerOptions opts_;
  base::Clock& clock_;
  std::shared_ptr<base::StopSignal> reaper_stop_;
  std::mutex reaper_mu_;  // guards reaper_ and reaper_started_
  base::Task reaper_;
  bool reaper_started_ = false;

  mutable std::mutex mu_;  // guards seq_ and sessions_
  int seq_ = 0;
  std::map<std::string, std::shared_ptr<execSession>, std::less<>> sessions_;
  // Shells whose stream thread runs (taken by Start, given back when the thread ends).
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// A manager with an empty table; starts its reaper.
std::shared_ptr<ExecManager> NewExecManager(ExecManagerOptions opts = {});

// ---------------------------------------------------------------------------------------------
// Port-forwards.

// The default cap on forwards, and how long a forward goes without a local connection before it is
// listed as idle.
inline constexpr std::size_t kMaxForwards = 64;
inline constexpr std::chrono::minutes kForwardIdleAfter{30};

// One forward as the HTTP front shows it (JSON keys: id, context, namespace, kind, name, pod,
// podPort, localPort, status, startedAt, error, idleSince — the last two left out when empty).
struct ForwardInfo {
  std::string ID;
  std::string Context;
  std::string Namespace;
  std::string Kind;
  std::string Name;
  std::string Pod;
  std::int64_t PodPort = 0;
  std::int64_t LocalPort = 0;
  std::string Status;     // "active" or "reconnecting"
  std::string StartedAt;  // RFC 3339, UTC, whole seconds
  std::string Error;
  // Set while no local connection has been open for more than the idle limit: since when (RFC 3339,
  // UTC, whole seconds). The forward stays up either way.
  std::string IdleSince;
};
// The JSON form (keys in the order above).
boost::json::object ToJSON(const ForwardInfo& f);

// Makes a tunnel's forwarder (tests replace it); the default is k8s::NewPortForwarder on the
// target's client.
using ForwarderFactory = std::function<base::Result<std::unique_ptr<k8s::PortForwarder>>(
    const Target& target, const std::string& ns, const std::string& pod, std::vector<std::string> addresses,
    std::vector<std::string> ports, std::shared_ptr<base::StopSignal> stop, std::shared_ptr<base::StopSignal> ready)>;

struct ForwardManagerOptions {
  // The longest a new tunnel may take to be ready.
  std::chrono::nanoseconds ready_wait = std::chrono::seconds(15);
  // How long a stopped tunnel or supervisor is waited for.
  std::chrono::nanoseconds exit_wait = std::chrono::seconds(5);
  // The pauses before reconnect attempts: the first, and the ceiling it doubles towards.
  std::chrono::nanoseconds pause_first = std::chrono::seconds(2);
  std::chrono::nanoseconds pause_doubling_below = std::chrono::seconds(30);
  // Sleeps `d` unless `stop` closes first (then false); tests record the pauses instead.
  std::function<bool(std::chrono::nanoseconds d, const std::shared_ptr<base::StopSignal>& stop)> sleep;
  ForwarderFactory forwarder;  // empty: k8s::NewPortForwarder
  base::Clock* clock = nullptr;  // "startedAt" and the idle clock; null: the system clock
  // The most forwards at once (reconnecting ones count).
  std::size_t max_forwards = kMaxForwards;
  // A forward without a local connection for longer than this is listed as idle.
  std::chrono::nanoseconds idle_after = kForwardIdleAfter;
};

class ForwardManager : public std::enable_shared_from_this<ForwardManager> {
 public:
  ~ForwardManager();
  ForwardManager(const ForwardManager&) = delete;
  ForwardManager& operator=(const ForwardManager&) = delete;

  // Every forward, sorted by namespace, name, local port and id. The idle clock is read here: a
  // forward whose tunnel carried or accepted a local connection since the last list counts as used
  // now.
  std::vector<ForwardInfo> List() const;
  // Resolves the pod (an empty kind means "pods"), opens the tunnel on 127.0.0.1 and starts its
  // supervisor. Errors: 429 "too many port-forwards ..." when max_forwards exist or are starting,
  // 404 "pod %s/%s not found", 404 "no pods behind %s %s/%s", 500
  // "port-forward transport: ...", 500 "port-forward: ...", 500 "port-forward: no bound port...",
  // 504 "port-forward timed out...", 502 "port-forward failed: ...". A failed start leaves nothing.
  base::Result<ForwardInfo> Start(std::shared_ptr<Target> target, std::string_view kind, std::string_view ns,
                                  std::string_view name, std::int64_t pod_port, std::int64_t local_port);
  // Whether the forward existed; it is gone from the list once this returns.
  bool Stop(std::string_view id);
  // Stops the context's forwards (read-only switched on) and returns them, sorted.
  std::vector<ForwardInfo> StopCluster(std::string_view context);
  // Stops every forward (shut-down) and waits at most exit_wait in all for them to end.
  void StopAll();

  struct forwardEntry;

 private:
  friend std::shared_ptr<ForwardManager> NewForwardManager(ForwardManagerOptions opts);
  explicit ForwardManager(ForwardManagerOptions opts);

  // What a tunnel's pump leaves when its forwarder returns: the result, then `done` closes.
  struct exitSlot {
    std::shared_ptr<base::StopSignal> done = base::StopSignal::New();
    base::Status result;
  };
  struct tunnel {
    std::shared_ptr<base::StopSignal> stop;
    std::shared_ptr<exitSlot> exit;
    std::int64_t local_port = 0;
    std::shared_ptr<k8s::PortForwarder> fwd;  // read for its local connections
  };
  base::Result<std::string> resolveForwardPod(const Target& target, const std::string& kind, const std::string& ns,
                                              const std::string& name) const;
  base::Result<tunnel> connectOnce(const Target& target, const std::string& ns, const std::string& pod,
                                   std::int64_t pod_port, std::int64_t local_port) const;
  std::string abandonTunnel(const tunnel& t, std::int64_t local_port) const;
  std::string stillBound(std::int64_t local_port) const;
  bool awaitTunnelExit(const std::shared_ptr<exitSlot>& exit) const;
  void supervise(std::shared_ptr<Target> target, std::shared_ptr<forwardEntry> e, tunnel t);
  void setStatus(const std::string& id, const std::string& status, const std::string& pod,
                 std::shared_ptr<k8s::PortForwarder> fwd = nullptr);
  base::SysTime now() const;
  void noteReason(const std::string& id, const base::Error& err, const std::string& what);
  bool sleepFor(std::chrono::nanoseconds d, const std::shared_ptr<base::StopSignal>& stop) const;

  const ForwardManagerOptions opts_;

  mutable std::mutex mu_;  // guards seq_, starting_, active_ and every entry's info and idle clock
  int seq_ = 0;
  std::size_t starting_ = 0;  // starts past the cap check that have not entered active_ yet
  std::map<std::string, std::shared_ptr<forwardEntry>, std::less<>> active_;
};

// A manager with an empty table.
std::shared_ptr<ForwardManager> NewForwardManager(ForwardManagerOptions opts = {});

}  // namespace torvane::session
