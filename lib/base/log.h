// The process log: one line per call, prefixed with the local date and time as Go's log package
// writes it ("2006/01/02 15:04:05 "), to standard error by default or to a size-capped file with two
// generations (the older at path + ".1"). Safe to call from any thread; never hold a lock of your own
// while calling it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/base/error.h"

namespace torvane::base {

// Writes one line (a newline is added unless the text ends in one).
void LogLine(std::string_view text);

// Formats with fmt and writes one line.
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Sends the log to `path`, capped at `max_bytes` per generation: when a write would pass the cap the
// file is renamed to path + ".1" (replacing the older one) and a new file is started. Fails when the
// file cannot be opened; the log then stays where it was.
Status LogToFile(const std::string& path, std::int64_t max_bytes);

// Sends the log back to standard error (closing any file).
void LogToStderr();

// The prefix Go's log package writes for the current local time, e.g. "2026/12/14 15:04:05 ".
std::string LogPrefixNow();

}  // namespace torvane::base
