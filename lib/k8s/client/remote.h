// Commands in containers and tunnels to pod ports through the API server (the pod's "exec" and
// "portforward" subresources), over WebSocket with the API server's channel protocols:
//
//   exec         "v5.channel.k8s.io", falling back to "v4.channel.k8s.io": every binary message
//                starts with its channel (0 stdin, 1 stdout, 2 stderr, 3 the Status of the command's
//                end, 4 terminal sizes as {"Width","Height"}); v5 closes stdin with the message
//                255, 0. The exit status comes from the Status: "Success", or "Failure" with reason
//                "NonZeroExitCode" and the code among its causes ("ExitCode").
//   portforward  "v4.channel.k8s.io" with the query "ports=N": a data channel (0) and an error
//                channel (1) for the port, each opening with the port number (2 bytes, little
//                endian). One WebSocket per local connection.
//
// Both travel over the client's own connection settings: the same TLS verification, client
// certificates, bearer tokens or exec plugins, impersonation and proxy as every other request
// (WebSocket needs HTTP/1.1, so these connections never negotiate HTTP/2).
//
// Thread safety: an Executor runs one Stream at a time; a PortForwarder's methods may be called from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/k8s/client/context.h"

namespace torvane::k8s {

class Client;

// A source of bytes that blocks until some arrive: 0 at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// A terminal's size in character cells.
struct TerminalSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The sizes a terminal takes on, pulled by the executor: Next blocks until the next size, or
// returns nullopt to end the updates.
class TerminalSizeQueue {
 public:
  virtual ~TerminalSizeQueue() = default;
  virtual std::optional<TerminalSize> Next() = 0;
};

struct ExecOptions {
  std::string container;  // empty: the pod's only container (the API server decides)
  std::vector<std::string> command;
  bool stdin = false;
  bool stdout = true;
  bool stderr = false;
  bool tty = false;
};

struct StreamOptions {
  // Read until its end, which closes the command's input; held by the copier until it ends.
  std::shared_ptr<Reader> stdin;
  Writer* stdout = nullptr;  // every chunk of output as it arrives, written before Stream returns
  Writer* stderr = nullptr;
  bool tty = false;
  // With tty: the size updates; held by the copier until Next returns nullopt.
  std::shared_ptr<TerminalSizeQueue> sizes;
};

// The tag of the error a command that ended with a non-zero status returns; ExitCode reads its
// status.
inline constexpr std::string_view kExitTag = "k8s.exit";
// The exit status of an error tagged kExitTag; nullopt for any other error.
std::optional<int> ExitCode(const base::Error& err);

// One command in a container.
class Executor {
 public:
  virtual ~Executor() = default;
  // Connects, runs the command and returns when it has ended: no error for exit status 0; the
  // Status error of the API server (refused, not found, a failed start) with its code; the exit error
  // (kExitTag, "command terminated with non-zero exit code: ...") for another status; the connection's
  // error; CanceledError when `ctx` was cancelled. Copies `stdin` and the sizes on threads of their
  // own that end once their source ends (or after the command's end, at their next step), so the
  // caller ends those sources after Stream returns; the copiers keep them alive until then.
  virtual base::Status Stream(const Context& ctx, const StreamOptions& opts) = 0;
};

// The executor of a command in the pod (POST on the "exec" subresource). Fails without sending
// anything when the options cannot be used (no command, no stream asked for).
base::Result<std::unique_ptr<Executor>> NewExecutor(std::shared_ptr<Client> client, std::string ns, std::string pod,
                                                    ExecOptions opts);

// One forwarded port as bound.
struct ForwardedPort {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
};

// The local connections a forwarder has carried: how many it accepted so far, and how many are
// open now.
struct ForwardConnections {
  std::uint64_t accepted = 0;
  std::uint64_t open = 0;
};

// Listens on local addresses and carries every connection to a port of the pod.
class PortForwarder {
 public:
  virtual ~PortForwarder() = default;
  // The local connections so far; from any thread. A forwarder that does not count them reports
  // none.
  virtual ForwardConnections Connections() const { return {}; }
  // Listens on every address and port pair, raises `ready` once it does, and carries each accepted
  // connection over a WebSocket of its own. Returns when `stop` closes (no error), when it cannot
  // listen, or when the API server refuses or breaks a tunnel (the tunnel is lost: the error); every
  // connection is closed on the way out.
  virtual base::Status ForwardPorts() = 0;
  // The pairs actually bound (the local port the system chose for 0), once ready.
  virtual base::Result<std::vector<ForwardedPort>> GetPorts() = 0;
};

// A forwarder to the pod (the "portforward" subresource). `ports` are "LOCAL:REMOTE" pairs (LOCAL 0
// for any free port); `addresses` are IP literals or "localhost". Fails on a malformed pair or
// address.
base::Result<std::unique_ptr<PortForwarder>> NewPortForwarder(std::shared_ptr<Client> client, std::string ns,
                                                              std::string pod, std::vector<std::string> addresses,
                                                              std::vector<std::string> ports,
                                                              std::shared_ptr<base::StopSignal> stop,
                                                              std::shared_ptr<base::StopSignal> ready);

}  // namespace torvane::k8s
