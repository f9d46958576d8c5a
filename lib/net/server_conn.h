// Internals shared by the server's listener and its two protocol engines (HTTP/1.1 on Beast, HTTP/2
// on nghttp2). Not part of the module's interface: only lib/net's own sources include it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "lib/base/error.h"
#include "lib/net/guarded_executor.h"
#include "lib/net/server.h"

namespace torvane::net::detail {

using Clock = std::chrono::steady_clock;
// A connection's executor: a strand whose handlers run under a PanicGuard that closes the connection.
using Strand = GuardedExecutor<asio::strand<asio::any_io_executor>>;

// Request bytes held in memory across a whole server (HTTP/2 header lists and bodies, HTTP/1.1
// bodies), against one limit. Taking never fails: bytes that arrived are held; readers consult
// Over() before they let a client send more. Thread-safe.
class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}
  void Take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  // Whether the bytes held reached the limit.
  bool Over() const { return used_.load(std::memory_order_relaxed) >= limit_; }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct Conn;

// The connections on which no handler runs, in the order they became so, so that the listener can
// close the one that has waited longest when the connection cap is near. A connection enters when it
// is accepted and whenever its last running handler has answered, and leaves when a handler starts:
// waiting for a request, slow to finish one's head, or parked on a body that no handler has claimed,
// it is idle alike. Thread-safe: connections enter and leave from their own strands, the listener
// takes from its own.
class IdleSet {
 public:
  // Notes `conn` as idle from now; returns the ticket to leave with (never 0).
  std::uint64_t Enter(std::weak_ptr<Conn> conn);
  // Ends the idle spell of `ticket` (0: none). False when the listener took the connection for
  // closing meanwhile: it must not start a handler.
  bool Leave(std::uint64_t ticket);
  // Takes the connection idle longest out of the set, to be closed; null when none idles.
  std::shared_ptr<Conn> TakeOldest();
  std::size_t Size();

 private:
  std::mutex mu_;  // guards the fields below
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::weak_ptr<Conn>> idle_;  // by ticket: oldest first
};

// One connection's place in the IdleSet; leaves it when destroyed. Used on the connection's strand
// (and by the listener before the connection starts).
class IdleTicket {
 public:
  explicit IdleTicket(IdleSet& set) : set_(set) {}
  ~IdleTicket() { Leave(); }
  IdleTicket(const IdleTicket&) = delete;
  IdleTicket& operator=(const IdleTicket&) = delete;
  // Enters the set unless the connection is in it already (keeping its place).
  void Enter(std::weak_ptr<Conn> conn) {
    if (ticket_ == 0) ticket_ = set_.Enter(std::move(conn));
  }
  // See IdleSet::Leave; true when the connection was not idle (a taken connection then stays
  // outside, so a later Leave is true too: its engine remembers the first answer).
  bool Leave() {
    const std::uint64_t t = ticket_;
    ticket_ = 0;
    return set_.Leave(t);
  }

 private:
  IdleSet& set_;
  std::uint64_t ticket_ = 0;
};

// What every connection reads from its server; immutable after Listen except for the budget and the
// idle set.
struct ServerShared {
  ServerOptions options;
  Handler handler;
  std::unique_ptr<BufferBudget> budget;
  mutable IdleSet idle;
};

// One accepted connection. Lives in a shared_ptr; every member is used on `strand` only.
struct Conn {
  Conn(Strand s, asio::ip::tcp::socket sock, std::shared_ptr<const ServerShared> srv)
      : strand(std::move(s)), socket(std::move(sock)), server(std::move(srv)), idle(server->idle) {}
  ~Conn() {
    if (on_destroy) on_destroy();
  }

  Strand strand;
  asio::ip::tcp::socket socket;  // in non-blocking mode (see WriteAll)
  std::shared_ptr<const ServerShared> server;
  // Its place among the connections on which no handler runs (see IdleSet).
  IdleTicket idle;
  std::string remote_addr;
  Clock::time_point accepted_at = Clock::now();
  // Set by the server: tells it the connection is gone. Runs in the destructor, so that a connection
  // whose coroutine was abandoned after a panic is forgotten too.
  std::function<void()> on_destroy;
  // The server is shutting down: finish the request in progress, take no further one.
  bool draining = false;
  // Set by the protocol engine: what to do when the drain starts (close an idle connection, send
  // GOAWAY, ...). Called on the strand.
  std::function<void()> on_drain;
  // Set by the protocol engine: how to end the connection when the listener took it from the idle set
  // to make room (no handler runs on it). Unset: close the socket. Called on the strand.
  std::function<void()> on_evict;

  void Drain() {
    if (draining) return;
    draining = true;
    if (on_drain) on_drain();
  }
  // Ends a connection that the listener took to make room.
  void Evict() {
    if (on_evict) {
      on_evict();
    } else {
      ForceClose();
    }
  }
  // Ends the connection at once: pending reads and writes fail, so handlers see their client gone.
  void ForceClose() {
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// What a Write or Flush fails with once the response was aborted (ResponseWriter::Abort).
inline constexpr std::string_view kResponseAborted = "response aborted by the server";

// The HTTP/2 connection preface a prior-knowledge client sends first.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/1.1 requests on the connection until it closes; `initial` holds bytes already read.
asio::awaitable<void> ServeHttp1(std::shared_ptr<Conn> conn, std::string initial);
// Serves an HTTP/2 session on the connection; `initial` holds bytes already read (the preface).
asio::awaitable<void> ServeHttp2(std::shared_ptr<Conn> conn, std::string initial);

// Writes all of `data` to the connection's socket. Tries at once without waiting (most answers fit the
// socket buffer), then waits for the socket to take more. With `deadline` set, the whole write must
// finish by then; without, it may wait as long as the peer takes bytes: it fails once neither has the
// socket taken more nor the peer acknowledged more of the connection's bytes for `idle` (0: the
// server's write_timeout), looked at four times per `idle`. The kernel wakes a writer only once a
// third of its send buffer is free, which a client that keeps reading, however slowly, may take long
// to drain: it is not cut off. Fails with asio::error::timed_out when the time is up.
asio::awaitable<boost::system::error_code> WriteAll(Conn& conn, std::string_view data, Clock::time_point deadline = {},
                                                    std::chrono::milliseconds idle = {});

// Logs an exception that ended one of the connection's tasks as a panic (see panic_log.h) and closes
// the connection. For the completion handlers of the connection's coroutines.
void EndAfterPanic(Conn& conn, std::string_view task, std::exception_ptr e);

// Runs the handler for one request, giving it terminal cancellation when `gone` fires; turns an
// escaping exception into a logged error. Returns false when the handler threw.
asio::awaitable<bool> RunHandler(const Handler& handler, Request& req, ResponseWriter& w);

// Fills raw_path, query and path (percent-decoded) from the request's target; false when the path
// is empty or badly escaped.
bool SplitTarget(Request& req);

// A 16 KiB read buffer of the calling thread, for bytes used before the caller next suspends (a
// coroutine may resume on another thread: take it again after each suspension). Allocated at the
// thread's first call: a thread_local array would be zeroed in every thread of the process at its
// start, whether or not it ever serves a connection.
std::span<char> ThreadReadBuffer();

// "ip:port" of an endpoint, with IPv6 addresses in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// Header values may not carry line breaks onto the wire.
std::string SanitizeHeaderValue(std::string_view v);
// Whether `name` is a valid header field name (an RFC 9110 token).
bool ValidHeaderName(std::string_view name);

}  // namespace torvane::net::detail
