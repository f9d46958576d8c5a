// What the transport's pool (transport.cpp, HTTP/1.1 on Beast) and its HTTP/2 connections
// (transport_h2.cpp, nghttp2) share. Internal to the client; includes Asio but neither Beast nor
// nghttp2.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "lib/base/wake_event.h"
#include "lib/k8s/client/exchange.h"
#include "lib/k8s/client/loop.h"

namespace torvane::k8s::detail {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

// The pool as its HTTP/2 connections see it.
class ConnPool {
 public:
  virtual ~ConnPool() = default;
  // Sends an exchange that was never processed on a connection that can take it.
  virtual void Dispatch(std::shared_ptr<Exchange> ex) = 0;
  // The connection takes no new request any more (GOAWAY, lost, closed).
  virtual void Unusable(const void* conn) = 0;
};

struct H2Options {
  std::string authority;  // "host:port"
  std::chrono::milliseconds read_idle_timeout{0};
  std::chrono::milliseconds ping_timeout{0};
};

// One HTTP/2 connection. Thread-safe.
class H2Conn {
 public:
  virtual ~H2Conn() = default;
  // Reserves a stream for one more request; false when the connection takes no new request or has
  // reached the server's concurrent-stream limit (known once its SETTINGS arrived).
  virtual bool TryReserve() = 0;
  // Sends a request that reserved a stream, or that waited for this connection while it was being
  // made (it then holds it until the server's SETTINGS arrive and hands back what exceeds the limit).
  virtual void Submit(std::shared_ptr<Exchange> ex) = 0;
  // Closes the connection: streams in flight fail ("http2: client conn is closed").
  virtual void Close() = 0;
};

// A connection dialed for one upgraded request (transport.h, DialUpgrade): TLS or plain, and the
// Host header of the API server.
struct UpgradeConn {
  Strand strand;
  std::unique_ptr<TlsStream> tls;
  std::unique_ptr<Tcp::socket> plain;
  std::string host;
};

// Starts the HTTP/2 session on a connected TLS stream that negotiated "h2". Runs on `strand`.
std::shared_ptr<H2Conn> StartH2Conn(Strand strand, std::unique_ptr<TlsStream> stream, std::weak_ptr<ConnPool> pool,
                                    H2Options opts);

}  // namespace torvane::k8s::detail
