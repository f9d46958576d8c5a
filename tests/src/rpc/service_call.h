// Calling the service's methods directly in tests: a call context, and a coroutine run to its end.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/connect/handler.h"

namespace torvane::rpc::testing {

inline connect::CallContext Call() {
  return connect::CallContext(nullptr, "/test", connect::Protocol::kConnect, {}, {});
}

// Runs a coroutine of the service to its end on an io_context of its own, on this thread.
template <typename T>
T RunCoro(boost::asio::awaitable<T> coro) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(coro), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace torvane::rpc::testing
