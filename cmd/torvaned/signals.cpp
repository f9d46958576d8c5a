#include "cmd/torvaned/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/threads.h"

namespace torvane::torvaned {

namespace {

// The write end of the watcher's pipe, for the signal handler; -1 when no watcher runs.
std::atomic<int> g_pipe_write{-1};

void DefaultActions() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
}

// Async-signal-safe: gives both signals back their default action before anything else, so that a
// second signal cannot be swallowed however slowly the watcher wakes, then wakes the watcher.
extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  DefaultActions();
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::shared_ptr<base::Context> root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Errorf("signal pipe: {}", base::ErrnoText(errno)));
  std::unique_ptr<SignalWatcher> w(new SignalWatcher(fds[0], fds[1]));
  g_pipe_write.store(fds[1]);
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const int read_fd = fds[0];
  auto thread = base::StartThread("signal watcher", [read_fd, root = std::move(root), done = w->done_,
                                                     past_read = w->past_read_] {
    struct Done {
      const std::shared_ptr<base::StopSignal>& signal;
      ~Done() { signal->Close(); }
    } closes{done};
    unsigned char b = 0;
    ssize_t n;
    do {
      n = ::read(read_fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || b == 0) return;  // the watcher is being destroyed
    past_read->store(true);
    base::LogLine("shutting down (interrupt again to exit immediately)");
    root->Cancel();
  });
  if (!thread) return base::Fail(base::Wrap("signal watcher", thread.error()));
  w->thread_ = std::move(*thread);
  return w;
}

SignalWatcher::~SignalWatcher() {
  DefaultActions();
  g_pipe_write.store(-1);
  const unsigned char stop = 0;
  (void)!::write(write_fd_, &stop, 1);
  if (thread_.joinable()) {
    // A watcher past its read uses neither descriptor any more; one before it reads the byte above.
    if (!past_read_->load() || done_->WaitFor(kStopLimit)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  ::close(read_fd_);
  ::close(write_fd_);
}

}  // namespace torvane::torvaned
