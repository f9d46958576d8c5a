// Starting threads in a process that may have none to give (a pids limit, RLIMIT_NPROC, no memory
// for a stack). Every place of the daemon that starts a thread goes through here, so that a refusal
// is an error value where it happens (the place then runs with fewer threads, runs the work itself,
// or fails the one request that wanted the thread) and the log tells of it once per episode rather
// than once per refusal.
//
//   ThreadStartLog  the episodes of refusals. The first refusal of an episode is logged with its
//                   cause; later ones are only counted. An episode ends when a thread starts kQuiet
//                   or more after the last refusal: one line then says how many could not be
//                   started. ThreadStarts() is the process's log, which every function below
//                   reports to.
//   StartThread     a joinable std::thread, or the refusal as an Error (ThreadRefusedError).
//   StartDetached   the same for a thread nobody joins.
//   TrySpawnThread  a Task (lib/base/runtime.h) on a thread of its own, or the refusal as an Error.
//                   Nothing here runs a refused function on the calling thread: a caller that can
//                   wait for it (one that starts a thread per item and then waits for them all) does
//                   so itself; a caller on an I/O thread answers the refusal instead.
//   RunOnThreads    runs a function on up to n threads at once and waits for them; on the calling
//                   thread when none can be had.
//   ServedContext   an io_context with threads of its own for the life of the process; threads it
//                   could not start are started by a later use or a later try on the timer thread.
//
// A thread's function runs under Recover(what): an exception is logged and ends only that thread.
// On a refusal the function is destroyed (its captures let go) on the calling thread before the
// call returns, and never runs. Everything here is safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"

namespace torvane::base {

// The tag and status code of ThreadRefusedError: the request that wanted the thread may succeed
// when tried again.
inline constexpr std::string_view kThreadRefusedTag = "thread.refused";
inline constexpr int kThreadRefusedCode = 503;

// "cannot start a thread: <cause>" with the tag and code above.
Error ThreadRefusedError(std::string_view cause);

class ThreadStartLog {
 public:
  // The quiet period that ends an episode. Under a limit that keeps biting, refusals recur with the
  // daemon's periodic work: the metrics cycle every 15 to 17 s, pool workers that end after 10 s
  // idle and are started again, the hub's flushes. A minute spans about four metrics cycles, so a
  // lasting limit stays one episode (one line when it begins and one when it has passed) rather
  // than a pair of lines per cycle, and the end line comes a minute after the last refusal.
  static constexpr std::chrono::seconds kQuiet{60};

  // `sink` receives every line (null: the process log).
  explicit ThreadStartLog(const Clock& clock, std::function<void(std::string_view)> sink = nullptr);
  ThreadStartLog(const ThreadStartLog&) = delete;
  ThreadStartLog& operator=(const ThreadStartLog&) = delete;

  // A thread for `what` could not be started for `cause` (the system's text).
  void Refused(std::string_view what, std::string_view cause);
  // A thread started. Cheap while no episode is open.
  void Started();

 private:
  // The line that ends the open episode; mu_ held.
  std::string EndLocked();
  // Writes a line; no lock held.
  void Emit(std::string_view line) const;

  const Clock& clock_;
  const std::function<void(std::string_view)> sink_;
  std::atomic<bool> open_{false};  // mirrors count_ > 0, read without the lock by Started
  mutable std::mutex mu_;          // guards the fields below
  std::int64_t count_ = 0;         // refusals in the open episode
  SysTime first_{};                // its first refusal
  SysTime last_{};                 // its latest refusal
};

// The process's log of refusals (on the system clock; never destroyed).
ThreadStartLog& ThreadStarts();

// Starts a thread that runs fn under Recover(what); the refusal when none can be had.
Result<std::thread> StartThread(std::string_view what, std::function<void()> fn);
// The same, detached: the thread owns fn and ends with it.
Status StartDetached(std::string_view what, std::function<void()> fn);

// Runs fn(ctx) on a thread of its own (detached; wait for it through the Task) under Recover(label),
// where ctx derives from `parent` and is cancelled once fn returns; the refusal when no thread can
// be had.
Result<Task> TrySpawnThread(std::string label, const std::shared_ptr<Context>& parent,
                            std::function<void(const std::shared_ptr<Context>&)> fn);

// Runs fn on up to n (at least 1) threads of their own at once, each under Recover(what), and
// returns once every one has returned. Threads that cannot be started are left out; when none can
// be, fn runs once on the calling thread. Returns the number of threads that ran fn (0: the caller
// did). So that fewer threads still do all the work, fn should take its items from a shared queue
// until none is left.
std::size_t RunOnThreads(std::string_view what, std::size_t n, const std::function<void()>& fn);

// An io_context served by up to `threads` threads of its own (named `name`; Linux keeps 15
// characters), for the process's shared loops: made on first use and never destroyed. A handler
// that throws is logged and the thread goes on. Threads that could not be started are tried again at
// each later Get, and every kRetryPace on the process's timer thread (lib/base/pool.h) until all of
// them run: work posted meanwhile waits for a thread rather than being lost, and gets one once
// threads can be had again, whether or not anyone asks for the context after that.
class ServedContext {
 public:
  static constexpr std::chrono::milliseconds kRetryPace{100};

  // Where the starts that were refused are tried again besides each later Get.
  enum class Retry {
    kOnTimerThread,  // every kRetryPace on the process's timer thread
    kAtUseOnly,      // nowhere else: the timer thread's own context, which cannot wait on itself
                     // (TryTimerThreadAgain, lib/base/pool.h, tries its start from outside)
  };

  ServedContext(std::string name, int threads, Retry retry = Retry::kOnTimerThread);
  ServedContext(const ServedContext&) = delete;
  ServedContext& operator=(const ServedContext&) = delete;

  // The context, once the missing threads have been tried.
  boost::asio::io_context& Get();
  // Whether every one of its threads runs.
  bool AllThreadsRun() const { return running_.load() >= want_; }

 private:
  void Serve();

  const std::string name_;
  const int want_;
  const Retry retry_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::atomic<int> running_{0};      // threads started
  std::atomic<bool> starting_{false};  // a caller is starting the missing ones
  std::atomic<bool> retrying_{false};  // a try is due on the timer thread
};

}  // namespace torvane::base
