#include "lib/net/panic_log.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <atomic>
#include <sstream>
#include <string>

#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/base/runtime.h"
#include "lib/base/threads.h"

namespace torvane::net {

namespace {

// One panic waiting for its line: the exception, or else the frames captured where it was caught.
struct Pending {
  std::string head;
  std::exception_ptr error;
  boost::stacktrace::stacktrace frames;
};

constexpr std::size_t kMaxPending = 64;

std::string TraceText(const Pending& p) {
  if (p.error) {
    try {
      std::rethrow_exception(p.error);
    } catch (...) {
      return base::CurrentExceptionTrace();
    }
  }
  std::ostringstream trace;
  trace << p.frames;
  return trace.str();
}

// The queue of the symbolising thread, started on first use and kept for the life of the process.
// A refused start (a pids limit) is tried again by the next panic.
struct Symboliser {
  base::BoundedQueue<Pending> q{kMaxPending};
  std::atomic<bool> started{false};
  std::atomic<bool> starting{false};

  // True when the thread runs.
  bool Start() {
    if (started.load() || starting.exchange(true)) return started.load();
    if (base::StartDetached("panic log", [this] {
          while (auto p = q.Pop()) base::Logf("{}\n{}", p->head, TraceText(*p));
        })) {
      started.store(true);
    }
    starting.store(false);
    return started.load();
  }
};

Symboliser& Panics() {
  static auto* s = new Symboliser();
  return *s;
}

void Enqueue(Pending p) {
  Symboliser& s = Panics();
  if (!s.Start()) {
    base::Logf("{}\n(stack trace left out: no thread to symbolise it)", p.head);
    return;
  }
  std::string head = p.head;
  if (!s.q.TryPush(std::move(p))) {
    base::Logf("{}\n(stack trace left out: {} panics are waiting to be logged)", head, kMaxPending);
  }
}

}  // namespace

void LogPanic(std::string_view label, std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    what = base::CurrentExceptionText();
  }
  Enqueue(Pending{fmt::format("panic in {} (recovered): {}", label, what), std::move(e), {}});
}

void LogPanic(std::string_view label, std::string_view what) {
  // Skip this frame; the caller's chain follows.
  Enqueue(Pending{fmt::format("panic in {} (recovered): {}", label, what), nullptr, boost::stacktrace::stacktrace(1, 64)});
}

}  // namespace torvane::net
