// The HTTP server: one listener serving HTTP/1.1 (keep-alive, chunked streaming responses) and
// HTTP/2 over cleartext TCP with prior knowledge (a connection that opens with the HTTP/2 preface
// "PRI * HTTP/2.0") on the same port, both through the Request/ResponseWriter model of http.h.
//
//   auto srv = net::Server::Listen(io.get_executor(), {.host = "127.0.0.1", .port = 0}, handler);
//   if (!srv) return srv.error();
//   (*srv)->Start();
//   ... (*srv)->Port() ...
//   co_await (*srv)->Shutdown(std::chrono::seconds(3));
//
// Limits: a request's headers must arrive within `header_timeout` of the connection's start or, on a
// kept-alive connection, of the first byte of the request, and its body within `body_timeout` of the
// headers; a kept-alive connection with no request for `idle_timeout` is closed; a body longer than
// `max_body_bytes` gets 413 and the connection is closed; header blocks over `max_header_bytes`, and
// HTTP/1.1 header fields whose name or value is 64 KiB or longer, get 431 (over HTTP/2, nghttp2's
// header decoder ends the connection on a field over 64 KiB). A write during which the client takes
// no bytes for `write_timeout` fails and closes the connection. At most `max_connections` are open at once:
// when a new connection finds the cap near, the connection that has idled longest is closed to make
// room (oldest first, one per new connection), where a connection idles whenever no handler runs on
// it: since it was accepted, between requests, and while a request's head or body is still arriving;
// only when every connection runs a handler is the excess answered 503 at once. Request bytes held in
// memory are bounded per HTTP/2 connection and across the server; beyond that, flow control holds
// clients back. There is no overall request time limit: streaming responses run as long as the client
// reads them (writes may carry their own deadline).
//
// An exception escaping any of a connection's handlers (the request handler or an I/O completion) is
// logged as a panic and ends only that connection.
//
// Thread safety: Port, LocalEndpoint, Start, StopAccepting and Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/base/error.h"
#include "lib/net/http.h"

namespace torvane::net {

struct ServerOptions {
  // Address to bind: an IPv4 or IPv6 literal ("127.0.0.1", "::1" or "[::1]", "0.0.0.0") or
  // "localhost" (127.0.0.1); an empty host binds every IPv4 and IPv6 address.
  std::string host = "127.0.0.1";
  // TCP port; 0 lets the system choose (read it back with Server::Port).
  std::uint16_t port = 0;
  // Longest request body accepted (413 beyond it).
  std::size_t max_body_bytes = 32u << 20;
  // Longest request header block accepted (431 beyond it).
  std::size_t max_header_bytes = 1u << 20;
  // Time for a request's headers to arrive.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Time for a request's body to arrive once its headers are in (HTTP/1.1: "408 Request Timeout" and
  // the connection is closed; HTTP/2: the stream is reset). Also bounds an HTTP/2 stream whose header
  // block never ends, together with header_timeout.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Longest a write may wait while the client takes no bytes (HTTP/1.1: its side acknowledges none of
  // the connection's; see ResponseWriter::SetWriteTimeout), unless the handler set a write deadline or
  // timeout of its own. Past it the write fails with "write deadline exceeded" and the connection
  // (HTTP/2 with the peer still reading: the stream) is closed.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Most connections open at once. From 15/16 of it on, each new connection closes the connection
  // that has idled longest, that is, has gone longest without a handler running on it (HTTP/1.1:
  // waiting for a request or still receiving one; HTTP/2: no stream's handler running, its unfinished
  // streams are refused and it gets GOAWAY); at the cap, a new connection is admitted only in exchange
  // for such a closing one, otherwise it gets "503 Service Unavailable" at once and is closed (one log
  // line per 10 s tells how many were refused). 0 takes three quarters of the process's descriptor
  // limit (RLIMIT_NOFILE), leaving the rest (at least 64) to the rest of the process and to accepting
  // and answering the excess.
  std::size_t max_connections = 0;
  // Serve HTTP/2 cleartext with prior knowledge on the same port.
  bool enable_h2c = true;
  // Most concurrent HTTP/2 streams per connection (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t h2_max_concurrent_streams = 256;
  // HTTP/2: decoded request header bytes (counted as HTTP/2 counts a header list: name, value and 32
  // per field) the open streams of one connection may hold; a stream beyond it is refused
  // (RST_STREAM REFUSED_STREAM). HPACK lets a few bytes on the wire decode to kilobytes, so this and
  // max_header_bytes bound what a connection can make the server hold.
  std::size_t h2_max_conn_header_bytes = 4u << 20;
  // HTTP/2: request body bytes the streams of one connection may hold before flow control holds the
  // peer back (the stream windows are not opened further); the connection's oldest unfinished body
  // may still grow to max_body_bytes, so that a connection always makes progress.
  std::size_t h2_max_conn_body_bytes = 16u << 20;
  // Request bytes (HTTP/2 header lists and bodies, HTTP/1.1 bodies) held across the server. Beyond
  // it, new HTTP/2 streams are refused, no HTTP/2 window is opened and HTTP/1.1 bodies are not read on
  // until bytes are freed (body_timeout still applies).
  std::size_t max_buffered_bytes = 256u << 20;
  // Runs on every request's head before its body is read and decides whether the body is read at
  // all (see HeadCheck); null: every request goes on to its body and the handler.
  HeadCheck head_check = nullptr;
};

class Server {
 public:
  // Binds and listens at once, so the port is known and connections queue from here on, but accepts
  // nothing before Start. Fails with the bind or listen error (e.g. "listen tcp 127.0.0.1:80: ...").
  // Connections run on strands of `ex`'s execution context.
  static base::Result<std::shared_ptr<Server>> Listen(const asio::any_io_executor& ex,
                                                      ServerOptions options, Handler handler);

  virtual ~Server() = default;

  // The port the listener got (the system's choice when the options asked for 0).
  virtual std::uint16_t Port() const = 0;
  virtual asio::ip::tcp::endpoint LocalEndpoint() const = 0;

  // Starts accepting connections. Calling it twice has no effect.
  virtual void Start() = 0;

  // Closes the listener: new connections are refused from now on, while the open ones go on as
  // before (Shutdown still drains them). Completes once the listener is closed; later calls, and
  // Start afterwards, do nothing.
  virtual asio::awaitable<void> StopAccepting() = 0;

  // Graceful shut-down: closes the listener (new connections are refused), closes connections that
  // wait for a request, lets requests in progress finish (their responses carry "Connection: close";
  // HTTP/2 connections get GOAWAY), and after `drain_limit` closes whatever is still open, which makes
  // the remaining handlers see their client gone. Completes once every connection has ended and
  // nothing of the server's own waits on the executor any more (so I/O threads stopped then leave
  // none of it, nor of the handler, behind); returns true when the connections all ended within the
  // limit. Later calls complete at once.
  virtual asio::awaitable<bool> Shutdown(std::chrono::milliseconds drain_limit) = 0;

  // Connections currently open (for tests and statistics).
  virtual std::size_t OpenConnections() const = 0;
  // Request bytes held in memory now, counted against max_buffered_bytes (for tests and statistics).
  virtual std::size_t BufferedBytes() const = 0;
  // Connections on which no handler runs now, the ones that make room near the cap (for tests and
  // statistics).
  virtual std::size_t IdleConnections() const = 0;
};

}  // namespace torvane::net
