// The interrupt and terminate signals: the first one starts the orderly shut-down, a second one ends
// the process at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lib/base/error.h"
#include "lib/base/runtime.h"

namespace torvane::torvaned {

// Watches SIGINT and SIGTERM (no other signal). The first one logs "shutting down (interrupt again to
// exit immediately)" and cancels `root`; from that signal on both have their default action again,
// so that the next one ends the process without the orderly shut-down. One watcher per process.
class SignalWatcher {
 public:
  // Installs the handlers and starts the watching thread.
  static base::Result<std::unique_ptr<SignalWatcher>> Start(std::shared_ptr<base::Context> root);

  // How long the destructor waits for a watcher that is still cancelling `root`: the cancellation's
  // callbacks may wait on locks that calls hold for long, and the end of the process must not.
  static constexpr auto kStopLimit = std::chrono::seconds(1);

  // Gives both signals their default action again and ends the watching thread, or, when it is still
  // cancelling the root context after kStopLimit, leaves it to finish on its own.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  const int read_fd_;
  const int write_fd_;
  std::thread thread_;
  std::shared_ptr<base::StopSignal> done_ = base::StopSignal::New();  // closes when the thread returns
  // Set once the thread has read a signal: from then on it uses neither descriptor.
  std::shared_ptr<std::atomic<bool>> past_read_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace torvane::torvaned
