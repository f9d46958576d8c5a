// What the service's method files share: the request scope of a call, the mapping of errors that may
// already be refusals, and the definition of Service::blocking. Internal to src/rpc.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/base/blocking.h"
#include "lib/base/runtime.h"
#include "lib/base/threads.h"
#include "lib/connect/code.h"
#include "lib/connect/handler.h"
#include "src/rpc/frame.h"
#include "src/rpc/refusal.h"
#include "src/rpc/service.h"

namespace torvane::rpc::detail {

// A scope that ends at the call's deadline (none when the client set none); the caller cancels it
// when the call ends.
inline std::shared_ptr<base::Context> callScope(const connect::CallContext& call) {
  if (auto d = call.Deadline()) return base::Context::WithDeadline(base::Context::Background(), *d);
  return base::Context::WithCancel(base::Context::Background());
}

// An error that already carries a Connect code (a refusal) unchanged; any other through connErr.
inline base::Error passRefusal(const base::Error& err) {
  if (connect::CodeOf(err) != connect::Code::kUnknown) return err;
  return connErr(err);
}

}  // namespace torvane::rpc::detail

namespace torvane::rpc {

template <typename T>
boost::asio::awaitable<base::Result<T>> Service::blocking(connect::CallContext& call, const char* label,
                                                          std::function<base::Result<T>(const Scope&)> fn) {
  Scope scope = detail::callScope(call);
  // The scope ends with the call: a client that leaves (or a deadline that passes) cancels the
  // blocking work's requests, which run on to their end and answer no one.
  struct cancelOnExit {
    Scope s;
    ~cancelOnExit() { s->Cancel(); }
  } guard{scope};
  std::function<base::Result<T>()> run = [self = shared_from_this(), scope, fn = std::move(fn)] { return fn(scope); };
  auto got = co_await base::RunBlocking<base::Result<T>>(label, std::move(run));
  if (got) co_return std::move(*got);
  // No thread for the call (a pids limit) is unavailable, which a client may try again; a panic is
  // answered as the Connect layer answers one.
  if (got.error().Is(base::kThreadRefusedTag)) co_return base::Fail(connErr(got.error()));
  co_return base::Fail(connect::NewError(connect::Code::kInternal, "internal error"));
}

}  // namespace torvane::rpc
