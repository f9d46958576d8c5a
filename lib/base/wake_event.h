// A wake-up for one coroutine parked on a strand (or any executor that runs one handler at a time):
// Notify makes the pending Wait, or the next one, return at once; notifications before a Wait are
// not lost. Used on its strand only: post to the strand to notify from elsewhere.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvane::base {

class WakeEvent {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit WakeEvent(const boost::asio::any_io_executor& strand) : timer_(strand, TimePoint::max()) {}

  void Notify() {
    notified_ = true;
    timer_.cancel();
  }
  // Waits for a Notify (returns at once when one came since the last wait) or until `deadline`;
  // false on the deadline (or when the wait is cancelled).
  boost::asio::awaitable<bool> Wait(TimePoint deadline = TimePoint::max()) {
    if (!notified_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    bool got = notified_;
    notified_ = false;
    co_return got;
  }

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace torvane::base
