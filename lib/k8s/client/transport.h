// The connections of the API client to one API server (internal to the client).
//
// A Transport is one connection pool per server and TLS/proxy configuration, shared by every client of
// the process that has that configuration (NewTransport hands out the same pool while any client holds
// it). Over TLS it offers HTTP/2 (ALPN "h2") and falls back to HTTP/1.1 when the server does not
// choose it, or when the server is plain HTTP:
//   - HTTP/2: one connection carries every concurrent request and watch as a stream; a second one is
//     opened only when the server's concurrent-stream limit is reached. A GOAWAY stops new streams on
//     the connection (streams the server did not process are sent again on a new one; the others run
//     on); a connection that received nothing for the read-idle time-out is sent a PING and dropped
//     when no answer comes within the ping time-out; when a connection is lost every stream on it
//     ends with an error.
//   - HTTP/1.1: a connection per request in flight, idle ones kept for reuse (keep-alive).
// Connections run on the client's shared network threads (loop.h) and through a proxy when one is
// configured (an HTTP CONNECT or SOCKS5 tunnel carries the TLS connection).
//
// Requests start with Start, which never blocks; the blocking RoundTrip and Open wait on the calling
// thread. Time-outs and cancellation are the caller's (Exchange::Cancel, a Context); dialing has its
// own limits (30 s to connect, 10 s for the TLS handshake).
//
// Thread safety: a Transport may be used from many threads at once; a ResponseStream belongs to one
// reader thread, except Cancel, which any thread may call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/client/context.h"
#include "lib/k8s/client/exchange.h"

namespace torvane::k8s {

namespace detail {
struct UpgradeConn;
}  // namespace detail

struct TransportConfig {
  std::string scheme = "https";  // "https" or "http"
  std::string host;              // name or address, without brackets
  std::string port;
  std::string ca_pem;            // empty: the system's trust store
  std::string cert_pem, key_pem;  // client certificate
  bool insecure = false;
  std::string server_name;  // SNI and the name to verify; empty: host
  size_t max_idle = 16;     // idle HTTP/1.1 connections kept
  // A proxy every connection goes through: "http" (a CONNECT tunnel) or "socks5"; empty: none.
  std::string proxy_scheme;
  std::string proxy_host, proxy_port;          // host without brackets
  std::string proxy_user, proxy_password;      // from the proxy URL's user information
  // Offer HTTP/2 over TLS.
  bool http2 = true;
  // HTTP/2 health check (zero turns it off).
  std::chrono::milliseconds read_idle_timeout{30000};
  std::chrono::milliseconds ping_timeout{15000};
};

// A whole answer: its head and body.
struct HttpResponse : ResponseHead {
  std::string body;
};

// The body of a streaming answer.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  int status = 0;
  std::string content_type;
  std::string retry_after;  // the Retry-After header, "" when none
  // Reads up to n bytes of body; 0 at the clean end. Errors: the connection broke, the stream was
  // canceled (CanceledError), the context ran out.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads the whole rest of the body (for error answers).
  base::Result<std::string> ReadAll(size_t limit = 1 << 20);
  // Ends the stream from any thread; a blocked Read returns the canceled error.
  virtual void Cancel() = 0;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  virtual ~Transport() = default;
  // Sends the request without waiting; the answer arrives in the returned exchange.
  virtual std::shared_ptr<Exchange> Start(HttpRequest req, ExchangeOptions opts) = 0;
  // The "scheme://host:port" prefix of URLs, for error texts.
  virtual std::string Origin() const = 0;
  // Dials a connection of its own for one request that upgrades it (WebSocket): HTTP/1.1 only (over
  // TLS only "http/1.1" is offered), through the proxy, never pooled. `done` runs on the
  // connection's strand with the connection or the dial's error.
  virtual void DialUpgrade(std::function<void(base::Result<std::unique_ptr<detail::UpgradeConn>>)> done) = 0;

  // Sends the request and reads the whole answer before `deadline` (and the context's).
  base::Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& req, Context::TimePoint deadline);
  // Sends the request and reads the answer's headers before `deadline`; the body is read from the
  // stream afterwards with no time limit but the context's deadline.
  // `window` and `wake_bytes`: the stream's window and the batch its reader is woken for
  // (ExchangeOptions; the batch is held to half the window).
  base::Result<std::unique_ptr<ResponseStream>> Open(const Context& ctx, const HttpRequest& req,
                                                     Context::TimePoint deadline, std::size_t window = 0,
                                                     std::size_t wake_bytes = 1);
};

// The shared transport for the configuration (see the header comment). Fails on a configuration that
// cannot work (an unknown scheme, unreadable certificates).
base::Result<std::shared_ptr<Transport>> NewTransport(const TransportConfig& cfg);

}  // namespace torvane::k8s
