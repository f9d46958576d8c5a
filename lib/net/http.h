// The daemon's HTTP server model: requests, response writers, handlers, middleware and the router.
//
// Handlers are C++20 coroutines on Boost.Asio:
//
//   asio::awaitable<void> Hello(net::Request& req, net::ResponseWriter& w) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     co_await w.Write("hello\n");          // buffered
//     co_await w.Flush();                   // sends status, headers and the buffered bytes now
//   }
//
// The same Request/ResponseWriter pair serves HTTP/1.1 and HTTP/2 (cleartext, prior knowledge); the
// server (server.h) picks the protocol per connection. This header does not include Boost.Beast or
// nghttp2: only the server's own sources do.
//
// Threading: each connection (each HTTP/2 stream's handler too) runs on the connection's strand. A
// handler may co_await work on other executors; the coroutine resumes on its own strand afterwards. A
// Request and its ResponseWriter belong to that one handler call and must only be used from it
// (ResponseWriter::Abort also from other work on its strand); they live until the handler's
// coroutine has finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"

namespace torvane::net {

namespace asio = boost::asio;

// ASCII case-insensitive equality, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// An ordered list of header fields whose names compare case-insensitively. Names keep the spelling
// they were added with (HTTP/2 sends them lower-cased). Not thread-safe.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of `name`, or nullopt when absent (tells an empty value from a missing one).
  std::optional<std::string_view> Find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Replaces every field of `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field (keeps existing fields of the same name).
  void Add(std::string_view name, std::string_view value);
  // Removes every field of `name`.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool Empty() const { return fields_.empty(); }

  const std::vector<Field>& Fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Fires once when the peer that sent a request is gone: its connection closed or reset, its HTTP/2
// stream reset, the server closing the connection by force at the end of a drain, or the response
// aborted (ResponseWriter::Abort). Used only on the request's strand.
class GoneSignal {
 public:
  GoneSignal();
  ~GoneSignal();
  GoneSignal(const GoneSignal&) = delete;
  GoneSignal& operator=(const GoneSignal&) = delete;

  bool Fired() const { return fired_; }
  // Completes once the signal has fired (at once when it has already). The wait itself can be
  // cancelled like any Asio operation (it then just returns).
  asio::awaitable<void> Wait();
  // Fires the signal (idempotent) and wakes every Wait.
  void Fire();

 private:
  struct Waiters;
  bool fired_ = false;
  std::unique_ptr<Waiters> waiters_;
};

// One request, read completely (headers and body) before the handler is called, unless the head
// check serves it from its head (see HeadCheck).
struct Request {
  std::string method;    // "GET", "POST", ... as sent (HTTP/2: the :method pseudo-header)
  std::string target;    // the request target as sent: raw path plus "?" and query, if any
  std::string path;      // the path, percent-decoded ("/api/pf/abc"); never empty for origin-form
  std::string raw_path;  // the path as sent, still percent-encoded
  std::string query;     // the raw query after "?", without the "?"; "" when none
  std::string protocol;  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string host;      // Host header (HTTP/2: :authority)
  Headers headers;       // request header fields (HTTP/2: without pseudo-headers)
  std::string body;      // the whole body; at most ServerOptions::max_body_bytes long; empty when
                         // served from the head
  std::string remote_addr;  // the peer as "ip:port" ("[::1]:5000" for IPv6)
  // Fires when the client is gone; see GoneSignal. Never null while the handler runs.
  GoneSignal* gone = nullptr;

  // The first value of query parameter `name` (form-decoded: "+" is a space, %XX escapes), or ""
  // when absent. Pairs are split at "&"; a pair with a malformed escape or a ";" is skipped.
  std::string QueryValue(std::string_view name) const;
  // Whether the query has parameter `name` at all.
  bool HasQuery(std::string_view name) const;
  bool ClientGone() const { return gone != nullptr && gone->Fired(); }
  bool IsHttp2() const { return protocol == "HTTP/2.0"; }
};

// Writes one response. Status and headers may be changed until the first byte goes out (the first
// Flush, a Write that overflows the buffer, or the end of the handler); after that, changes to them
// are ignored. The server finishes the response when the handler returns: a response that was never
// flushed goes out in one piece with a Content-Length; a flushed one ends with the last chunk
// (HTTP/1.1) or an END_STREAM (HTTP/2), followed by the trailers when any were set.
//
// A failed write (client gone, write deadline passed, connection reset) fails that call and every
// later one with the same error; the server then closes the connection (HTTP/1.1) or resets the stream
// (HTTP/2). Handlers never need to check ClientGone before writing: a write to a client that left
// fails.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header fields to send. "Content-Length" may be set by the handler for a body it
  // writes in full; "Connection", "Transfer-Encoding" and HTTP/2 pseudo-headers are the server's.
  virtual Headers& Header() = 0;
  // Trailer fields sent after the body: on HTTP/2 as a trailing HEADERS frame (what gRPC needs); on
  // HTTP/1.1 in the last chunk of a chunked response (they are dropped when the response is sent in
  // one piece with a Content-Length).
  virtual Headers& Trailer() = 0;
  // Sets the status code (default 200). Only the last call before the headers go out counts.
  virtual void WriteHeader(int status) = 0;
  virtual int StatusCode() const = 0;
  // Whether status and headers have gone out.
  virtual bool HeadersSent() const = 0;

  // Appends `data` to the body. The bytes are buffered; when the buffer passes an internal size
  // (tens of KiB) they are sent on. A HEAD request's writer discards body bytes.
  virtual asio::awaitable<base::Status> Write(std::string_view data) = 0;
  // Sends status and headers (when not yet sent) and every buffered byte to the client now, and
  // returns once the bytes are handed to the kernel (HTTP/2: to the session within the peer's flow
  // control window, which may mean waiting for the peer to read).
  virtual asio::awaitable<base::Status> Flush() = 0;

  // Limits every later Write and Flush: a write that has not completed by `deadline` fails with
  // "write deadline exceeded" and the connection (HTTP/2: the stream) is closed. A default-constructed
  // time point clears the limit, which leaves the write timeout (SetWriteTimeout).
  virtual void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Limits every later Write and Flush by what the client takes rather than by the clock: a write
  // fails as past a deadline once the client has taken no bytes for `limit`. Over HTTP/1.1 the client
  // takes what its side acknowledges of the connection, bytes of earlier writes still in the kernel's
  // buffers included: the kernel takes more from a writer only once a third of its send buffer (grown
  // to megabytes) is free, which a client that reads slowly may need far longer than `limit` to
  // drain while it reads all along. The acknowledgements are looked at four times per `limit`, so a
  // client that stopped is cut off within a quarter more. Over HTTP/2 the client takes what the
  // session sends of the stream within its flow control windows. Zero restores the server's
  // ServerOptions::write_timeout. A deadline, while one is set, wins.
  virtual void SetWriteTimeout(std::chrono::milliseconds limit) = 0;

  // Whether the client is known to be gone (or the response failed); writes would fail.
  virtual bool ClientGone() const = 0;
  // Whether this response travels over HTTP/2.
  virtual bool IsHttp2() const = 0;
  // Body bytes accepted by Write so far.
  virtual std::int64_t BytesWritten() const = 0;
  // The bytes of the connection that the client's side has acknowledged so far (HTTP/1.1: the TCP
  // peer's acknowledgements). A Write returns only once the kernel took its bytes, and the kernel
  // wakes a writer only when a third of its buffer (grown to megabytes) is free: this grows as the
  // client reads in between. nullopt where the transport cannot tell (HTTP/2, whose writes follow
  // the client's flow control windows).
  virtual std::optional<std::uint64_t> Acked() const { return std::nullopt; }

  // Ends the response from outside the handler's own flow, e.g. from another coroutine or a
  // posted function on the handler's executor (it must be called on that executor): a Write or
  // Flush under way fails at once with "response aborted by the server", so does every later one,
  // and the transport is closed: the connection for HTTP/1.1, the stream (RST_STREAM CANCEL) for
  // HTTP/2, whose connection serves on. No effect once the response has failed or finished.
  // As when the client leaves, the request's gone signal fires and the handler's coroutine then
  // receives terminal cancellation (see Handler). The writer lives only as long as the handler
  // runs: Abort must not be called once the handler has returned.
  virtual void Abort() = 0;
};

// A request handler. The server keeps the handler object alive for its whole life, so a lambda
// coroutine may use its own captures. (The trap: a temporary lambda coroutine whose object dies
// before its coroutine ends must not use captures.) An exception escaping a handler is logged; the
// client then gets a 500 when nothing was sent yet, otherwise the connection is closed (HTTP/2: the
// stream is reset).
//
// When the client leaves (or the drain limit passes), the handler's coroutine receives terminal
// cancellation: the operation it awaits at that moment (a timer, a channel, a write) completes with
// operation_aborted, and, Asio's default, every later co_await in it throws operation_aborted (a
// handler that must await clean-up can call `co_await asio::this_coro::throw_if_cancelled(false)`).
// The server treats such an exception as the normal end of the request.
//
// GCC 12 traps seen while writing handlers: `if (!co_await f())` can miscompile (crash when run);
// bind the result to a local first. A conditional expression yielding a temporary std::string inside
// a co_await expression can be destroyed twice; build the value in a local first. A capturing lambda
// coroutine handed to asio::co_spawn as a function object can be destroyed twice; spawn a named
// coroutine function that takes its state by value instead.
using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

// An answer given from a request's head alone; the request's body is never read.
struct HeadAnswer {
  int status = 0;
  Headers header;
  std::string body;
};

// What the server does with a request once the head check has seen its head.
struct HeadVerdict {
  enum class Kind {
    kReadBody,   // read the body (within the server's limits), then run the handler
    kServeHead,  // run the handler at once on the head alone (Request::body stays empty)
    kAnswer,     // send `answer` instead of running any handler
  };
  Kind kind = Kind::kReadBody;
  HeadAnswer answer;  // for kAnswer

  static HeadVerdict ReadBody() { return {}; }
  static HeadVerdict ServeHead() { return {Kind::kServeHead, {}}; }
  static HeadVerdict Answer(HeadAnswer a) { return {Kind::kAnswer, std::move(a)}; }
};

// Looks at a request's head as soon as its header block is in: method, target, path, raw_path, query,
// protocol, host, headers and remote_addr are set; the body is empty, and none of it has been read
// into the request or counted against the server's buffer budget yet. kReadBody lets the request go
// on as without a check. With kServeHead and kAnswer the body is never read: a request that has one
// gets its response (the handler's or the answer) and then, over HTTP/1.1, the connection closes
// ("Connection: close"); over HTTP/2 the stream is reset with NO_ERROR once the response is out
// (unless the request had ended) and its DATA is dropped. A request without a body keeps its
// connection. Runs on the connection's strand, so it must not block; it may be called from many
// connections at once. The admission checks (origin, token) belong here, and so does every path that
// is served without them, so that a caller who holds no token costs no body.
using HeadCheck = std::function<HeadVerdict(const Request& head)>;

// A middleware wraps a handler into a new one (the token, origin and CORS checks are middleware).
using Middleware = std::function<Handler(Handler next)>;

// Wraps `h` in `middleware`, the first element outermost: Chain(h, {a, b}) runs a, then b, then h.
Handler Chain(Handler h, const std::vector<Middleware>& middleware);

// Routes requests by exact path and by path prefix. An exact route wins over any prefix; among
// prefixes the longest wins. Paths are compared byte for byte with Request::path (decoded); methods
// are the handlers' business. Unmatched requests go to the not-found handler, by default NotFound.
// Build it completely, then turn it into a Handler; the Router is not thread-safe while being built.
class Router {
 public:
  // Routes exactly `path` ("/healthz") to `h`. A later registration of the same path replaces it.
  void Handle(std::string path, Handler h);
  // Routes every path that begins with `prefix` ("/api/pf/") to `h`.
  void HandlePrefix(std::string prefix, Handler h);
  // Replaces the handler of unmatched requests.
  void SetNotFound(Handler h);

  // The handler for a path, or nullptr when no route matches (the not-found handler is not returned).
  const Handler* Match(std::string_view path) const;
  // A handler that dispatches over a copy of the routes as they are now.
  Handler ToHandler() const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  std::vector<std::pair<std::string, Handler>> prefix_;  // kept sorted longest first
  Handler not_found_;
};

// Answers 404 with the body "404 page not found\n" (text/plain; charset=utf-8, nosniff).
asio::awaitable<void> NotFound(Request& req, ResponseWriter& w);

// Sends a complete response: status, Content-Type and body (nothing else is written afterwards).
// Returns the write's error, if any.
asio::awaitable<base::Status> Reply(ResponseWriter& w, int status, std::string_view content_type,
                                    std::string_view body);

// Decodes %XX escapes, and "+" as a space when `plus_is_space` (query form); nullopt for a malformed
// escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// "host:port", with the host in square brackets when it contains a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// The standard reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace torvane::net
