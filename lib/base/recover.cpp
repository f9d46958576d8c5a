#include "lib/base/recover.h"

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <exception>
#include <sstream>
#include <string>

#include "lib/base/log.h"

namespace torvane::base {

namespace {

void LogPanic(std::string_view label, std::string_view what) {
  std::ostringstream trace;
  // Skip this frame; the caller's chain (Recover and the task that ran it) follows.
  trace << boost::stacktrace::stacktrace(1, 64);
  Logf("panic in {} (recovered): {}\n{}", label, what, trace.str());
}

}  // namespace

bool Recover(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    LogPanic(label, e.what());
  } catch (const Error& e) {
    LogPanic(label, e.Message());
  } catch (const std::string& s) {
    LogPanic(label, s);
  } catch (const char* s) {
    LogPanic(label, s == nullptr ? "unknown exception" : s);
  } catch (...) {
    LogPanic(label, "unknown exception");
  }
  return false;
}

}  // namespace torvane::base
