#include "lib/net/panic_log.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <sstream>
#include <string>
#include <thread>

#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/base/runtime.h"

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
base::BoundedQueue<Pending>& Queue() {
  static auto* queue = [] {
    auto* q = new base::BoundedQueue<Pending>(kMaxPending);
    std::thread([q] {
      while (auto p = q->Pop()) base::Logf("{}\n{}", p->head, TraceText(*p));
    }).detach();
    return q;
  }();
  return *queue;
}

void Enqueue(Pending p) {
  std::string head = p.head;
  if (!Queue().TryPush(std::move(p))) {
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
