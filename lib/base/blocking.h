// Calls that block (store reads, registry builds, Kubernetes requests) made from request coroutines
// without holding an I/O thread: each runs on a thread of its own, and the coroutine waits for its
// end asynchronously.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/runtime.h"
#include "lib/base/threads.h"

namespace torvane::base {

// Why a call of RunBlocking has no result when its thread ran fn and fn threw (the panic is
// logged with the label).
Error BlockingPanicError(std::string_view label);

// Runs fn on a thread of its own under Recover(label) and returns its result. Fails with the
// refusal (ThreadRefusedError: code 503, tag kThreadRefusedTag) when no thread could be had for it
// (fn never runs; the refusal is logged), with BlockingPanicError when fn threw, or, with a limit
// above zero, with DeadlineExceededError when `limit` passed first. A call that outlives its limit
// (or the awaiting coroutine) runs on to its end, owning everything it uses.
//
// GCC 12 trap: a lambda written inside the co_await expression can have its captures destroyed
// twice. Build the std::function in a named local and move it in.
template <typename T>
boost::asio::awaitable<Result<T>> RunBlocking(const char* label, std::function<T()> fn,
                                              std::chrono::nanoseconds limit = std::chrono::nanoseconds(0)) {
  struct Slot {
    std::mutex mu;  // guards value
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  auto spawned = TrySpawnThread(label, Context::Background(), [slot, fn = std::move(fn)](const std::shared_ptr<Context>&) {
    T v = fn();
    std::lock_guard lock(slot->mu);
    slot->value = std::move(v);
  });
  if (!spawned) co_return Fail(spawned.error());
  Task task = std::move(*spawned);
  // Either the call's end or the limit, whichever comes first.
  auto woken = StopSignal::New();
  task.DoneSignal()->OnClose([woken] { woken->Close(); });
  std::shared_ptr<Context> deadline;
  if (limit.count() > 0) {
    deadline = Context::WithTimeout(Context::Background(), limit);
    deadline->DoneSignal()->OnClose([woken] { woken->Close(); });
  }
  co_await woken->AsyncWait(boost::asio::use_awaitable);
  if (deadline) deadline->Cancel();
  std::lock_guard lock(slot->mu);
  if (slot->value) co_return std::move(*slot->value);
  if (!task.Done()) co_return Fail(DeadlineExceededError());
  co_return Fail(BlockingPanicError(label));
}

}  // namespace torvane::base
