#include "lib/base/threads.h"

#include "lib/base/blocking.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/base/pool.h"
#include "lib/base/recover.h"

namespace torvane::base {

Error ThreadRefusedError(std::string_view cause) {
  return Error(kThreadRefusedCode, fmt::format("cannot start a thread: {}", cause)).WithTag(std::string(kThreadRefusedTag));
}

Error BlockingPanicError(std::string_view label) {
  return Error(fmt::format("{}: the call ended in a panic", label));
}

// ---- the log of refusals ----

ThreadStartLog::ThreadStartLog(const Clock& clock, std::function<void(std::string_view)> sink)
    : clock_(clock), sink_(std::move(sink)) {}

std::string ThreadStartLog::EndLocked() {
  const auto span = std::chrono::round<std::chrono::seconds>(last_ - first_);
  std::string line = fmt::format("threads start again: {} could not be started in {}", count_, FormatDuration(span));
  count_ = 0;
  open_.store(false);
  return line;
}

void ThreadStartLog::Refused(std::string_view what, std::string_view cause) {
  const SysTime now = clock_.Now();
  std::string ended, began;
  {
    std::lock_guard lock(mu_);
    // A refusal after a whole quiet period begins an episode of its own, even when no thread
    // started in between to end the last one.
    if (count_ > 0 && now - last_ >= kQuiet) ended = EndLocked();
    if (count_ == 0) {
      first_ = now;
      open_.store(true);
      began = fmt::format("could not start a thread for {}: {} (further refusals are counted until threads start again)",
                          what, cause);
    }
    ++count_;
    last_ = now;
  }
  if (!ended.empty()) Emit(ended);
  if (!began.empty()) Emit(began);
}

void ThreadStartLog::Started() {
  if (!open_.load(std::memory_order_relaxed)) return;
  const SysTime now = clock_.Now();
  std::string ended;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0 || now - last_ < kQuiet) return;
    ended = EndLocked();
  }
  Emit(ended);
}

void ThreadStartLog::Emit(std::string_view line) const {
  if (sink_) {
    sink_(line);
  } else {
    LogLine(line);
  }
}

ThreadStartLog& ThreadStarts() {
  static auto* log = new ThreadStartLog(SystemClock());
  return *log;
}

// ---- starting threads ----

Result<std::thread> StartThread(std::string_view what, std::function<void()> fn) {
  try {
    // The thread's state holds fn; when the start fails, std::thread destroys it before throwing.
    std::thread t([label = std::string(what), fn = std::move(fn)] { Recover(label, fn); });
    ThreadStarts().Started();
    return t;
  } catch (const std::system_error& e) {
    const std::string cause = e.code().message();
    ThreadStarts().Refused(what, cause);
    return Fail(ThreadRefusedError(cause));
  }
}

Status StartDetached(std::string_view what, std::function<void()> fn) {
  auto t = StartThread(what, std::move(fn));
  if (!t) return Fail(t.error());
  t->detach();
  return Ok();
}

std::size_t RunOnThreads(std::string_view what, std::size_t n, const std::function<void()>& fn) {
  n = std::max<std::size_t>(n, 1);
  std::vector<std::thread> threads;
  threads.reserve(n);
  // Every start is tried: a refusal may be momentary, and each thread that does start shares the work.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto t = StartThread(what, [&fn] { fn(); })) threads.push_back(std::move(*t));
  }
  if (threads.empty()) Recover(what, fn);
  for (std::thread& t : threads) t.join();
  return threads.size();
}

// ---- served contexts ----

ServedContext::ServedContext(std::string name, int threads, Retry retry)
    : name_(std::move(name)), want_(std::max(threads, 1)), retry_(retry), ioc_(want_) {
  (void)Get();
}

boost::asio::io_context& ServedContext::Get() {
  if (running_.load() < want_ && !starting_.exchange(true)) {
    while (running_.load() < want_) {
      if (!StartDetached(name_, [this] { Serve(); })) break;
      ++running_;
    }
    starting_.store(false);
    // Work may wait for a thread that nobody asks for again (a connection's first dial, a loop's
    // wait): the start is tried again on a pace. A Get that lost the race for `starting_` to one
    // under way leaves this to that one, which looks only after it has let `starting_` go.
    if (running_.load() < want_ && retry_ == Retry::kOnTimerThread && !retrying_.exchange(true)) {
      RunOnTimerThreadAfter(kRetryPace, [this] {
        retrying_.store(false);
        (void)Get();
      });
    }
  }
  return ioc_;
}

void ServedContext::Serve() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  // A handler that throws is a bug: it is logged, and the thread goes on serving the others.
  while (!Recover(name_, [this] { ioc_.run(); })) {
  }
}

}  // namespace torvane::base
