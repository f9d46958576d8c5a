// Internals shared by the server's listener and its two protocol engines (HTTP/1.1 on Beast, HTTP/2
// on nghttp2). Not part of the module's interface: only lib/net's own sources include it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "lib/base/error.h"
#include "lib/net/server.h"

namespace torvane::net::detail {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// What every connection reads from its server; immutable after Listen.
struct ServerShared {
  ServerOptions options;
  Handler handler;
};

// One accepted connection. Lives in a shared_ptr; every member is used on `strand` only.
struct Conn {
  Conn(Strand s, asio::ip::tcp::socket sock, std::shared_ptr<const ServerShared> srv)
      : strand(std::move(s)), socket(std::move(sock)), server(std::move(srv)) {}

  Strand strand;
  asio::ip::tcp::socket socket;
  std::shared_ptr<const ServerShared> server;
  std::string remote_addr;
  Clock::time_point accepted_at = Clock::now();
  // The server is shutting down: finish the request in progress, take no further one.
  bool draining = false;
  // Set by the protocol engine: what to do when the drain starts (close an idle connection, send
  // GOAWAY, ...). Called on the strand.
  std::function<void()> on_drain;

  void Drain() {
    if (draining) return;
    draining = true;
    if (on_drain) on_drain();
  }
  // Ends the connection at once: pending reads and writes fail, so handlers see their client gone.
  void ForceClose() {
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// The HTTP/2 connection preface a prior-knowledge client sends first.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/1.1 requests on the connection until it closes; `initial` holds bytes already read.
asio::awaitable<void> ServeHttp1(std::shared_ptr<Conn> conn, std::string initial);
// Serves an HTTP/2 session on the connection; `initial` holds bytes already read (the preface).
asio::awaitable<void> ServeHttp2(std::shared_ptr<Conn> conn, std::string initial);

// Runs the handler for one request, giving it terminal cancellation when `gone` fires; turns an
// escaping exception into a logged error. Returns false when the handler threw.
asio::awaitable<bool> RunHandler(const Handler& handler, Request& req, ResponseWriter& w);

// "ip:port" of an endpoint, with IPv6 addresses in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Header values may not carry line breaks onto the wire.
std::string SanitizeHeaderValue(std::string_view v);
// Whether `name` is a valid header field name (an RFC 9110 token).
bool ValidHeaderName(std::string_view name);

}  // namespace torvane::net::detail
