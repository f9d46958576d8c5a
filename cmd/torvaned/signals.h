// The interrupt and terminate signals: the first one starts the orderly shut-down, a second one ends
// the process at once.
#pragma once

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

  // Gives both signals their default action again and ends the watching thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  const int read_fd_;
  const int write_fd_;
  std::thread thread_;
};

}  // namespace torvane::torvaned
