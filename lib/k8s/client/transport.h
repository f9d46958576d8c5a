// HTTP/1.1 over TCP or TLS (Boost.Beast and OpenSSL) for the API client: one transport per client,
// keeping idle connections for reuse (keep-alive), plain requests read whole and streaming requests
// read as the bytes arrive (chunked or not). Time-outs and cancellation come from the call's Context.
//
// Thread safety: a Transport may be used from many threads at once; a ResponseStream belongs to one
// reader thread, except Cancel, which any thread may call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/client/context.h"

namespace torvane::k8s {

struct TransportConfig {
  std::string scheme = "https";  // "https" or "http"
  std::string host;              // name or address, without brackets
  std::string port;
  std::string ca_pem;            // empty: the system's trust store
  std::string cert_pem, key_pem;  // client certificate
  bool insecure = false;
  std::string server_name;  // SNI and the name to verify; empty: host
  size_t max_idle = 16;
  // A proxy every connection goes through: "http" (a CONNECT tunnel) or "socks5"; empty: none.
  std::string proxy_scheme;
  std::string proxy_host, proxy_port;          // host without brackets
  std::string proxy_user, proxy_password;      // from the proxy URL's user information
};

struct HttpRequest {
  std::string method = "GET";
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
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

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and reads the whole answer before `deadline` (and the context's).
  virtual base::Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& req,
                                               Context::TimePoint deadline) = 0;
  // Sends the request and reads the answer's headers before `deadline`; the body is read from the
  // stream afterwards with no time limit but the context's deadline.
  virtual base::Result<std::unique_ptr<ResponseStream>> Open(const Context& ctx, const HttpRequest& req,
                                                             Context::TimePoint deadline) = 0;
  // The "scheme://host:port" prefix of URLs, for error texts.
  virtual std::string Origin() const = 0;
};

base::Result<std::shared_ptr<Transport>> NewTransport(const TransportConfig& cfg);

}  // namespace torvane::k8s
