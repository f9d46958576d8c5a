#include "lib/net/panic_log.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <sstream>
#include <thread>

#include "lib/base/error.h"
#include "lib/base/log.h"
#include "lib/base/runtime.h"

namespace torvane::net {

namespace {

struct Pending {
  std::string head;
  boost::stacktrace::stacktrace trace;
};

constexpr std::size_t kMaxPending = 64;

// The queue of the symbolising thread, started on first use and kept for the life of the process.
base::BoundedQueue<Pending>& Queue() {
  static auto* queue = [] {
    auto* q = new base::BoundedQueue<Pending>(kMaxPending);
    std::thread([q] {
      while (auto p = q->Pop()) {
        std::ostringstream trace;
        trace << p->trace;
        base::Logf("{}\n{}", p->head, trace.str());
      }
    }).detach();
    return q;
  }();
  return *queue;
}

}  // namespace

void LogPanic(std::string_view label, std::string_view what) {
  std::string head = fmt::format("panic in {} (recovered): {}", label, what);
  // Skip this frame; the caller's chain follows.
  if (!Queue().TryPush(Pending{head, boost::stacktrace::stacktrace(1, 64)})) {
    base::Logf("{}\n(stack trace left out: {} panics are waiting to be logged)", head, kMaxPending);
  }
}

std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const base::Error& err) {
    return err.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s == nullptr ? "unknown exception" : s;
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace torvane::net
