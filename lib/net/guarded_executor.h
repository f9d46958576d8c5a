// An executor adapter that keeps an exception from ending the process. Asio runs completion handlers
// (and the intermediate steps of composed operations such as Beast's reads) straight from the I/O
// thread's run loop, where an escaping exception unwinds through io_context::run and, on a thread
// nobody catches it on, ends the process. Every function handed to a GuardedExecutor runs inside a
// try block instead: an escaping exception is logged as a panic (LogPanic: base::Recover's line, with
// the guard's label) and the guard's `on_panic` runs in its place, on the same executor; the operation
// that threw is abandoned (its coroutine, if any, is destroyed once nothing refers to it).
//
// Internal to lib/net. Use it around a strand, so that `on_panic` runs in the strand too.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace torvane::net::detail {

namespace asio = boost::asio;

// What a guarded executor does when a function it ran threw. Shared by every copy of the executor;
// `label` and `on_panic` are set before the first function runs and not changed afterwards.
struct PanicGuard {
  std::string label;              // names the task in the log ("http connection 127.0.0.1:5000")
  std::function<void()> on_panic;  // runs on the guarded executor after the panic was logged
};

// Logs the exception `e` as a panic (see panic_log.h), then runs the guard's on_panic (an exception
// of its own is dropped).
void HandlePanic(const PanicGuard& guard, std::exception_ptr e) noexcept;

template <typename Inner>
class GuardedExecutor {
 public:
  GuardedExecutor(Inner inner, std::shared_ptr<const PanicGuard> guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const PanicGuard>& guard() const noexcept { return guard_; }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute(Guarded<std::decay_t<Function>>{std::forward<Function>(f), guard_});
  }

  template <typename Property>
  auto query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
      -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                          typename asio::query_result<const Inner&, Property>::type> {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> std::enable_if_t<asio::can_require<const Inner&, Property>::value &&
                              !std::is_convertible_v<Property, asio::execution::blocking_t::always_t>,
                          GuardedExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
    return {asio::require(inner_, p), guard_};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const Inner&, Property>::value &&
                              !std::is_convertible_v<Property, asio::execution::blocking_t::always_t>,
                          GuardedExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
    return {asio::prefer(inner_, p), guard_};
  }

  friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.guard_ == b.guard_;
  }
  friend bool operator!=(const GuardedExecutor& a, const GuardedExecutor& b) noexcept { return !(a == b); }

 private:
  template <typename F>
  struct Guarded {
    F f;
    std::shared_ptr<const PanicGuard> guard;
    void operator()() {
      try {
        f();
      } catch (...) {
        HandlePanic(*guard, std::current_exception());
      }
    }
  };

  Inner inner_;
  std::shared_ptr<const PanicGuard> guard_;
};

}  // namespace torvane::net::detail
