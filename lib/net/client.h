// The HTTP/1.1 client for outgoing calls (AI providers, webhooks): http:// and https:// URLs, TLS
// verified against the system's trust store (OpenSSL's default verify paths) with host-name
// checking, time-outs, a cap on how much of a response is read, and streaming reads for server-sent
// events. One connection per request (no pooling): the daemon's outgoing calls are few.
//
// The client starts no thread: a numeric host is dialled as it is, and a name is looked up with
// getaddrinfo on the thread that runs the client's coroutine, which blocks for as long as the
// system's resolver takes (its own time-outs bound it, not connect_timeout). Run it on an
// io_context of the calling thread's own (as the AI providers and the webhook do), never on a
// shared I/O thread, when the host may be a name.
//
//   net::Client client(ex, {});
//   auto resp = co_await client.Do({.method = "POST", .url = "https://api.example.com/v1/x",
//                                   .headers = h, .body = json});
//
// Thread safety: a Client may be used from many coroutines at once; a ResponseStream from one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/net/http.h"

namespace torvane::net {

struct ClientOptions {
  // Time to resolve, connect and finish the TLS handshake (a lookup that used it up fails the dial).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // PEM file of extra trusted certificate authorities, added to the system store ("" = none).
  std::string extra_ca_file{};
  // PEM text of extra trusted certificate authorities, added to the system store ("" = none).
  std::string extra_ca_pem{};
  // Longest response header block read.
  std::size_t max_header_bytes = 1u << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url{};  // "http://host[:port]/path?query" or "https://..."; IPv6 hosts in brackets
  Headers headers{};  // Host, Content-Length and User-Agent are filled in when absent
  std::string body{};
  // Limit on the whole exchange, from the start of the connection until the last body byte (Do) or
  // until the response headers (Stream); 0 = none.
  std::chrono::milliseconds timeout{0};
  // Do: the most body bytes read; a longer body fails with "response body exceeds %d bytes".
  std::size_t max_response_bytes = 16u << 20;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body{};
};

// A response whose body is read piece by piece (an event stream).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual int Status() const = 0;
  virtual const Headers& Header() const = 0;
  // The next piece of the body: bytes as they arrive (chunk framing removed), or "" at the end of the
  // body. Fails on a broken connection or when no byte arrives within `idle_timeout` (0 = wait for
  // ever).
  virtual asio::awaitable<base::Result<std::string>> Read(std::chrono::milliseconds idle_timeout) = 0;
  // Closes the connection; pending and later reads fail.
  virtual void Close() = 0;
};

class Client {
 public:
  // Fails only when the TLS context cannot be set up (e.g. an unreadable extra CA file).
  static base::Result<std::shared_ptr<Client>> New(const asio::any_io_executor& ex, ClientOptions options = {});
  virtual ~Client() = default;

  // Sends the request and reads the whole response (up to max_response_bytes). Any status is a
  // success; errors are transport failures, time-outs and the read cap.
  virtual asio::awaitable<base::Result<ClientResponse>> Do(ClientRequest req) = 0;
  // Sends the request and returns once the response headers are in; the body is read through the
  // stream.
  virtual asio::awaitable<base::Result<std::unique_ptr<ResponseStream>>> Stream(ClientRequest req) = 0;
};

}  // namespace torvane::net
