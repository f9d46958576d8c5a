// The shared threads of every API client in the process (internal to the client):
//   - the network loop, kNetThreads threads: dialing, TLS, HTTP/1.1 and HTTP/2 framing of every
//     connection (each connection on a strand of its own). Work on it never blocks.
//   - the workers, kWorkerThreads threads: informers (list and watch decoding, caches, event
//     handlers; each informer on a strand of its own), and the blocking step of a dial (the name
//     lookup).
// Both start on first use and run until the process ends, whatever the number of clients, clusters or
// watches.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvane::k8s::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr int kNetThreads = 2;
inline constexpr int kWorkerThreads = 4;

boost::asio::io_context& NetContext();
boost::asio::io_context& Workers();

// A wake-up for a coroutine parked on a strand: Notify from the strand (post to it from elsewhere).
class StrandEvent {
 public:
  explicit StrandEvent(const Strand& s) : timer_(s, std::chrono::steady_clock::time_point::max()) {}
  void Notify() {
    notified_ = true;
    timer_.cancel();
  }
  // Waits for a Notify (returns at once when one came since the last wait) or `deadline`; true when
  // notified.
  asio::awaitable<bool> Wait(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    if (!notified_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    bool got = notified_;
    notified_ = false;
    co_return got;
  }
  void Cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace torvane::k8s::detail
