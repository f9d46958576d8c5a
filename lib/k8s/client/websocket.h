// WebSockets to the API server (internal to the client): the upgrade of one request on a connection
// of its own (HTTP/1.1, see Transport::DialUpgrade) and blocking message I/O over it, run on the
// client's shared network threads (Boost.Beast's WebSocket). Used by exec and port-forward
// (remote.cpp); includes neither Asio nor Beast.
//
// Thread safety: Read belongs to one reader thread; Write, Close and Abort may be called from any
// thread (writes go out in the order they were made). No method may be called from a network
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/client/context.h"

namespace torvane::k8s {

class Client;
struct RawRequest;

namespace detail {

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The subprotocol the server chose.
  virtual const std::string& Protocol() const = 0;
  // The next message (text or binary); nullopt once the server closed the connection with a close
  // frame; an error when the connection broke or was aborted.
  virtual base::Result<std::optional<std::string>> Read() = 0;
  // Sends one binary message and returns once it was written; an error once the connection is over
  // or closing.
  virtual base::Status Write(std::string message) = 0;
  // Starts the close handshake after the writes already made; returns at once.
  virtual void Close() = 0;
  // Drops the connection: a blocked Read or Write returns an error.
  virtual void Abort() = 0;
};

// Upgrades `req` (GET; its path and query) to a WebSocket offering `protocols`, with the client's
// headers. Errors: the dial's or handshake's failure; an answer other than 101 as the API error it
// carries (a Status: not found, forbidden, bad request ...); a server that chose none of the
// protocols. The context bounds the upgrade only; cancelling it meanwhile aborts the dial.
base::Result<std::shared_ptr<WebSocket>> DialWebSocket(Client& client, const Context& ctx, const RawRequest& req,
                                                       const std::vector<std::string>& protocols);

}  // namespace detail
}  // namespace torvane::k8s
