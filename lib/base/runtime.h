// The runtime kit on Boost.Asio: what the daemon's background tasks, loops and hand-overs are built
// from.
//
//   StopSignal    a close-once signal, waited on by threads (Wait, WaitFor), by coroutines and other
//                 Asio operations (AsyncWait) and by callbacks (OnClose).
//   Context       a cancellable scope with an optional deadline, derived from a parent: cancelled
//                 when the parent is, when Cancel is called or when the deadline passes. Err() tells
//                 why: "context canceled" or "context deadline exceeded".
//   Spawn...      runs a function on an executor, or a coroutine, as a task under Recover (an
//                 exception is logged as a panic with the task's label and ends only that task); the
//                 returned Task cancels the task's context and waits for its end. A task on a thread
//                 of its own is TrySpawnThread's (lib/base/threads.h), which may be refused one.
//   SleepFor      a coroutine sleep that ends early when a signal closes.
//   StartTicker   runs a function every period plus a random jitter until stopped.
//   BoundedQueue  a bounded queue whose TryPush never blocks (false when full or closed); consumers
//                 pop by blocking, with a time-out or asynchronously, or wait for readiness.
//   Semaphore     a counting semaphore, acquired blocking, with a time-out or asynchronously.
//
// Every class here is safe to use from any thread. Asynchronous waits complete through their
// handler's associated executor (never inline in the caller of Close/Push/Release) and keep that
// executor's work count up while pending; they honour per-operation cancellation (a cancelled wait
// completes with operation_aborted, or with an empty value for AsyncPop). An item or permit handed
// to a wait that is cancelled before its handler runs goes back to the queue or semaphore, so a
// race of waits (awaitable operators) loses nothing as long as the cancellation reaches the wait
// before its handler runs, which holds on one thread or a strand. Close every signal, queue
// and semaphore that has pending asynchronous waits before the io_context they run on is destroyed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include "lib/base/error.h"

namespace torvane::base {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {

// One pending asynchronous wait with completion signature void(Args...), always held by
// std::shared_ptr. The owner keeps it in a list under its own mutex and completes it at most once;
// completion posts the handler to its executor. While pending it holds work on that executor.
//
// A wait that is cancelled after the owner handed it a result but before its handler ran can be
// revoked: the handler then gets the aborted result and the owner's undo takes the result back (a
// permit or an item returns), so a cancelled wait whose result a caller throws away loses nothing.
template <typename... Args>
class AsyncWaiter : public std::enable_shared_from_this<AsyncWaiter<Args...>> {
 public:
  template <typename Handler>
  explicit AsyncWaiter(Handler&& handler)
      : work_(asio::prefer(
            asio::any_io_executor(asio::get_associated_executor(handler, asio::system_executor())),
            asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  // Installs a per-operation cancellation hook on the handler's slot, if it has one. Call before
  // the waiter is published. `cancel` runs on the cancelling side; it completes the waiter when
  // it is still pending and otherwise calls Revoke.
  template <typename Fn>
  void OnCancel(Fn cancel) {
    // The type-erased handler has a slot of its own (the original one forwards to it).
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([cancel = std::move(cancel)](asio::cancellation_type type) mutable {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) != asio::cancellation_type::none) {
          cancel();
        }
      });
    }
  }

  // Completes with `args`; cannot be revoked.
  void Complete(Args... args) {
    state_.store(kDelivered);
    Post([... a = std::move(args)](auto& h) mutable { std::move(h)(std::move(a)...); });
  }

  // Completes with `value` unless revoked before the handler runs; then `undo(value)` runs and the
  // handler gets `aborted`.
  void CompleteRevocable(std::tuple<Args...> value, std::tuple<Args...> aborted,
                         std::function<void(std::tuple<Args...>&)> undo) {
    state_.store(kHanded);
    Post([self = this->shared_from_this(), value = std::move(value), aborted = std::move(aborted),
          undo = std::move(undo)](auto& h) mutable {
      int expected = kHanded;
      if (self->state_.compare_exchange_strong(expected, kDelivered)) {
        std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(value));
      } else {
        if (undo) undo(value);
        std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(aborted));
      }
    });
  }

  // Called by a cancellation that found the waiter already handed a result: true when the result
  // will be taken back (see CompleteRevocable).
  bool Revoke() {
    int expected = kHanded;
    return state_.compare_exchange_strong(expected, kRevoked);
  }

 private:
  static constexpr int kPending = 0, kHanded = 1, kDelivered = 2, kRevoked = 3;

  template <typename Invoke>
  void Post(Invoke invoke) {
    auto work = std::move(work_);
    asio::post(work, [h = std::move(handler_), invoke = std::move(invoke)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      invoke(h);
    });
  }

  asio::any_io_executor work_;  // the handler's executor, counting this wait as work
  asio::any_completion_handler<void(Args...)> handler_;
  std::atomic<int> state_{kPending};
};

// Arms `w`'s cancellation for an owner that lists its pending waiters in the member `list`,
// guarded by its member mutex `mu`: cancelling a waiter still listed removes it and completes it
// with `aborted`; a waiter no longer listed was handed its result already and is revoked, so that
// the result goes back (see AsyncWaiter::CompleteRevocable).
template <typename Owner, typename W, typename List, typename... Aborted>
void RemoveOnCancel(const std::weak_ptr<Owner>& owner, const std::shared_ptr<W>& w,
                    List Owner::*list, Aborted... aborted) {
  std::weak_ptr<W> cell = w;
  w->OnCancel([owner, cell, list, aborted...] {
    auto self = owner.lock();
    auto waiter = cell.lock();
    if (!self || !waiter) return;
    {
      std::lock_guard lock(self->mu);
      auto& listed = (*self).*list;
      auto it = std::find(listed.begin(), listed.end(), waiter);
      if (it == listed.end()) {
        waiter->Revoke();
        return;
      }
      listed.erase(it);
    }
    waiter->Complete(aborted...);
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// StopSignal: closes once and stays closed. Shared by std::shared_ptr between the closer and every
// waiter.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  using CallbackId = std::uint64_t;

  static std::shared_ptr<StopSignal> New();
  // A signal that closes when `parent` closes (or by its own Close). It stops listening to the
  // parent when it is destroyed.
  static std::shared_ptr<StopSignal> Child(const std::shared_ptr<StopSignal>& parent);

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  // Closes the signal; only the first call has an effect. Callbacks run on the calling thread,
  // without any lock held, before Close returns.
  void Close();
  bool Closed() const;

  // Blocks the calling thread until the signal closes.
  void Wait() const;
  // Blocks until the signal closes or `d` passes; true when closed.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime deadline) const;

  // Runs `fn` once when the signal closes; when it is closed already, runs `fn` now and returns 0.
  // `fn` must not block.
  CallbackId OnClose(std::function<void()> fn);
  // Forgets a callback that has not run yet. When Close is running on another thread at that
  // moment the callback may still run once, so it must own what it touches. Unknown ids are
  // ignored.
  void RemoveCallback(CallbackId id);

  // Waits asynchronously; completes with success once the signal is closed (at once when it is
  // closed already) or with operation_aborted when the wait is cancelled.
  template <typename Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->StartWait(std::move(handler)); }, token);
  }

 private:
  StopSignal() = default;
  using Waiter = detail::AsyncWaiter<boost::system::error_code>;

  template <typename Handler>
  void StartWait(Handler handler) {
    auto waiter = std::make_shared<Waiter>(std::move(handler));
    std::weak_ptr<StopSignal> weak = weak_from_this();
    std::weak_ptr<Waiter> weak_waiter = waiter;
    waiter->OnCancel([weak, weak_waiter] {
      if (auto self = weak.lock()) self->CancelWait(weak_waiter.lock());
    });
    AddWaiter(std::move(waiter));
  }
  void AddWaiter(std::shared_ptr<Waiter> waiter);
  void CancelWait(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mu_;                 // guards every field below
  mutable std::condition_variable cv_;    // notified on close
  bool closed_ = false;
  CallbackId next_id_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::weak_ptr<StopSignal> parent_;  // set for children
  CallbackId parent_cb_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Context: a cancellable scope with an optional deadline (Go's context.Context without values).
class Context {
 public:
  // The root scope: never cancelled, no deadline.
  static std::shared_ptr<Context> Background();
  // A child cancelled by Cancel or with its parent.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child that is also cancelled when `deadline` passes (the earlier of its and the parent's).
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent, SteadyTime deadline);
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              std::chrono::nanoseconds timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels this scope and its children with "context canceled"; later calls do nothing.
  void Cancel();
  bool Done() const { return done_->Closed(); }
  // Why the scope ended: "context canceled" (tag kCanceledTag) or "context deadline exceeded" (tag
  // kDeadlineTag); no value while not done. Neither carries a status code.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const { return deadline_; }
  // The signal that closes when the scope ends.
  const std::shared_ptr<StopSignal>& DoneSignal() const { return done_; }

 private:
  Context() : done_(StopSignal::New()) {}
  void Finish(Error why);
  static std::shared_ptr<Context> Derive(const std::shared_ptr<Context>& parent,
                                         std::optional<SteadyTime> deadline);

  std::shared_ptr<StopSignal> done_;
  std::optional<SteadyTime> deadline_;
  mutable std::mutex mu_;    // guards err_
  std::optional<Error> err_;
  std::shared_ptr<Context> parent_;  // kept alive: its deadline and cancellation reach this scope
  StopSignal::CallbackId parent_cb_ = 0;
  std::uint64_t timer_id_ = 0;  // in the deadline service; 0 when none
};

// The errors of a finished Context.
inline constexpr std::string_view kCanceledTag = "context.canceled";
inline constexpr std::string_view kDeadlineTag = "context.deadline";
Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

// ---------------------------------------------------------------------------------------------
// Tasks.
class Task {
 public:
  Task() = default;
  Task(std::shared_ptr<Context> ctx, std::shared_ptr<StopSignal> done)
      : ctx_(std::move(ctx)), done_(std::move(done)) {}

  // Cancels the task's context (the task decides when to return).
  void Cancel() const {
    if (ctx_) ctx_->Cancel();
  }
  bool Done() const { return !done_ || done_->Closed(); }
  void Wait() const {
    if (done_) done_->Wait();
  }
  // True when the task ended within `d`.
  bool WaitFor(std::chrono::nanoseconds d) const { return !done_ || done_->WaitFor(d); }
  // Closes when the task has returned (normally or by an exception).
  const std::shared_ptr<StopSignal>& DoneSignal() const { return done_; }
  const std::shared_ptr<Context>& Ctx() const { return ctx_; }

 private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<StopSignal> done_;
};

// Runs fn(ctx) on `ex` under Recover(label), where ctx derives from `parent`; the task's context
// is cancelled once fn returns.
Task Spawn(const asio::any_io_executor& ex, std::string label, const std::shared_ptr<Context>& parent,
           std::function<void(const std::shared_ptr<Context>&)> fn);

// Runs the coroutine fn(ctx) on `ex`. Cancelling the context also cancels the Asio operation the
// coroutine is waiting on (it sees operation_aborted). An exception escaping the coroutine is
// logged like Recover does, except operation_aborted after the context was cancelled, which is a
// normal end.
Task SpawnCoro(const asio::any_io_executor& ex, std::string label, const std::shared_ptr<Context>& parent,
               std::function<asio::awaitable<void>(std::shared_ptr<Context>)> fn);

// Sleeps for `d` inside a coroutine; returns true when the whole time passed and false as soon as
// `stop` closes (or the coroutine's wait is cancelled).
asio::awaitable<bool> SleepFor(std::chrono::nanoseconds d, std::shared_ptr<StopSignal> stop);

// ---------------------------------------------------------------------------------------------
// Ticker.
struct TickerOptions {
  std::string label;                     // the Recover label of every tick
  std::chrono::nanoseconds period{0};    // time between the starts of two ticks (must be > 0)
  std::chrono::nanoseconds jitter{0};    // each wait is lengthened by a uniform random [0, jitter]
  bool immediate = false;                // run the first tick at once instead of after one period
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Stops the ticker: no tick starts after Stop returns, except one already running.
  virtual void Stop() = 0;
  // Closes when the ticker has stopped and no tick is running.
  virtual const std::shared_ptr<StopSignal>& Stopped() const = 0;
};

// Runs fn on a strand of `ex` (ticks never overlap) every period plus jitter until Stop or until
// `stop` (when given) closes. A tick that throws is logged by Recover and the ticker goes on. A
// tick that overruns the period delays the next one; missed ticks are not made up.
std::shared_ptr<Ticker> StartTicker(const asio::any_io_executor& ex, TickerOptions opts,
                                    std::shared_ptr<StopSignal> stop, std::function<void()> fn);

// A uniform random duration in [0, max]; 0 for max <= 0. Thread-safe.
std::chrono::nanoseconds RandomJitter(std::chrono::nanoseconds max);

// ---------------------------------------------------------------------------------------------
// BoundedQueue: at most `capacity` items; producers never block.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  // Adds v unless the queue is full or closed (then v is dropped and false returned).
  bool TryPush(T v) { return s_->Push(std::move(v)); }

  // Takes the oldest item without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(s_->mu);
    return s_->TakeLocked();
  }
  // Takes up to `max` items (oldest first) without waiting.
  std::vector<T> TryPopUpTo(std::size_t max) {
    std::vector<T> out;
    std::lock_guard lock(s_->mu);
    while (out.size() < max && !s_->items.empty()) out.push_back(*s_->TakeLocked());
    return out;
  }
  // Blocks until an item is there (returns it) or the queue is closed and empty (no value).
  std::optional<T> Pop() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->closed; });
    return s_->TakeLocked();
  }
  // Like Pop, giving up after `d` (no value).
  std::optional<T> PopFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, d, [&] { return !s_->items.empty() || s_->closed; });
    return s_->TakeLocked();
  }
  // Waits asynchronously for an item; completes with void(std::optional<T>): the item, or no value
  // when the queue is closed and empty or the wait was cancelled (an item already handed to it then
  // returns to the front of the queue).
  template <typename Token>
  auto AsyncPop(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [s = s_](auto handler) { s->StartPop(std::move(handler)); }, token);
  }
  // Waits asynchronously, taking nothing, until the queue holds an item or is closed (at once when
  // it does or is); completes with void(error_code): success, or operation_aborted when cancelled.
  // Follow it with TryPop / TryPopUpTo (which may find nothing when several consumers share the
  // queue); suits a consumer that races the queue against a timer on a multi-threaded executor.
  template <typename Token>
  auto AsyncWaitReady(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [s = s_](auto handler) { s->StartWaitReady(std::move(handler)); }, token);
  }

  // Refuses further pushes and wakes every waiter; items already queued can still be popped.
  void Close() { s_->Close(); }
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  std::size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  std::size_t Capacity() const { return s_->capacity; }

 private:
  using Waiter = detail::AsyncWaiter<std::optional<T>>;
  using ReadyWaiter = detail::AsyncWaiter<boost::system::error_code>;
  struct State : std::enable_shared_from_this<State> {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::deque<T> items;
    std::list<std::shared_ptr<Waiter>> waiters;             // pending pops; only while items is empty
    std::list<std::shared_ptr<ReadyWaiter>> ready_waiters;  // pending AsyncWaitReady calls
    bool closed = false;

    std::optional<T> TakeLocked() {
      if (items.empty()) return std::nullopt;
      std::optional<T> v(std::move(items.front()));
      items.pop_front();
      return v;
    }
    bool Push(T v) {
      std::shared_ptr<Waiter> w;
      std::list<std::shared_ptr<ReadyWaiter>> ready;
      {
        std::lock_guard lock(mu);
        if (closed || (waiters.empty() && items.size() >= capacity)) return false;
        if (!waiters.empty()) {
          w = std::move(waiters.front());
          waiters.pop_front();
        } else {
          items.push_back(std::move(v));
          ready.swap(ready_waiters);
        }
      }
      if (w) {
        Hand(w, std::move(v));
      } else {
        cv.notify_one();
        for (auto& r : ready) r->Complete(boost::system::error_code());
      }
      return true;
    }
    // Gives v to a pending pop; should that pop be cancelled before its handler runs, v returns to
    // the front of the queue.
    void Hand(const std::shared_ptr<Waiter>& w, T v) {
      std::weak_ptr<State> weak = this->weak_from_this();
      w->CompleteRevocable(std::tuple<std::optional<T>>(std::move(v)), std::tuple<std::optional<T>>(),
                           [weak](std::tuple<std::optional<T>>& back) {
                             if (auto self = weak.lock()) self->Requeue(std::move(*std::get<0>(back)));
                           });
    }
    void Requeue(T v) {
      std::shared_ptr<Waiter> w;
      std::list<std::shared_ptr<ReadyWaiter>> ready;
      {
        std::lock_guard lock(mu);
        if (!waiters.empty()) {
          w = std::move(waiters.front());
          waiters.pop_front();
        } else {
          items.push_front(std::move(v));  // it was accepted once: no capacity check
          ready.swap(ready_waiters);
        }
      }
      if (w) {
        Hand(w, std::move(v));
      } else {
        cv.notify_one();
        for (auto& r : ready) r->Complete(boost::system::error_code());
      }
    }
    void Close() {
      std::list<std::shared_ptr<Waiter>> ws;
      std::list<std::shared_ptr<ReadyWaiter>> ready;
      {
        std::lock_guard lock(mu);
        closed = true;
        ws.swap(waiters);
        ready.swap(ready_waiters);
      }
      cv.notify_all();
      for (auto& w : ws) w->Complete(std::nullopt);
      for (auto& r : ready) r->Complete(boost::system::error_code());
    }
    template <typename Handler>
    void StartWaitReady(Handler handler) {
      auto w = std::make_shared<ReadyWaiter>(std::move(handler));
      detail::RemoveOnCancel(this->weak_from_this(), w, &State::ready_waiters,
                             boost::system::error_code(asio::error::operation_aborted));
      {
        std::lock_guard lock(mu);
        if (items.empty() && !closed) {
          ready_waiters.push_back(w);
          return;
        }
      }
      w->Complete(boost::system::error_code());
    }
    template <typename Handler>
    void StartPop(Handler handler) {
      auto w = std::make_shared<Waiter>(std::move(handler));
      detail::RemoveOnCancel(this->weak_from_this(), w, &State::waiters, std::optional<T>());
      std::optional<T> ready;
      {
        std::lock_guard lock(mu);
        if (!items.empty() || closed) {
          ready = TakeLocked();
        } else {
          waiters.push_back(w);
          return;
        }
      }
      if (ready) {
        Hand(w, std::move(*ready));
      } else {
        w->Complete(std::nullopt);
      }
    }
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------
// Semaphore: a count of permits. Release gives a permit to the oldest asynchronous waiter first,
// else to a blocked thread.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  bool TryAcquire();
  // Blocks until a permit is free; with `stop`, gives up (false) when it closes.
  bool Acquire(const std::shared_ptr<StopSignal>& stop = nullptr);
  // Blocks at most `d`; true when a permit was taken.
  bool AcquireFor(std::chrono::nanoseconds d);
  // Completes with void(error_code): success holding a permit, or operation_aborted (no permit)
  // when the wait is cancelled (a permit already granted to it is released again).
  template <typename Token>
  auto AsyncAcquire(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [s = s_](auto handler) { StartAcquire(s, std::move(handler)); }, token);
  }
  // Returns one permit.
  void Release();
  std::size_t Available() const;

 private:
  using Waiter = detail::AsyncWaiter<boost::system::error_code>;
  struct State {
    mutable std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::size_t permits = 0;
    std::list<std::shared_ptr<Waiter>> waiters;
  };
  template <typename Handler>
  static void StartAcquire(const std::shared_ptr<State>& s, Handler handler) {
    auto w = std::make_shared<Waiter>(std::move(handler));
    detail::RemoveOnCancel(std::weak_ptr<State>(s), w, &State::waiters,
                           boost::system::error_code(asio::error::operation_aborted));
    {
      std::lock_guard lock(s->mu);
      if (s->permits == 0 || !s->waiters.empty()) {
        s->waiters.push_back(w);
        return;
      }
      --s->permits;
    }
    Grant(s, w);
  }
  // Completes w holding a permit; should w be cancelled before its handler runs, the permit is
  // released again.
  static void Grant(const std::shared_ptr<State>& s, const std::shared_ptr<Waiter>& w);
  static void ReleaseTo(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

// Holds one permit of a Semaphore and returns it when destroyed (use after a successful acquire).
class Permit {
 public:
  explicit Permit(Semaphore& sem) : sem_(&sem) {}
  Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (sem_) sem_->Release();
  }

 private:
  Semaphore* sem_;
};

}  // namespace torvane::base
