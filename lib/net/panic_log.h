// Panic logging for the server's I/O threads: the line base::Recover writes ("panic in <label>
// (recovered): <what>\n<stack trace>"), without stalling the thread that caught the exception.
//
// Symbolising a stack trace (Boost.Stacktrace on libbacktrace) builds the symbol tables once per
// thread that does it and keeps them for the life of the process: about 180 ms and 20 MB on the
// first panic of every I/O thread. Here the calling thread only takes the exception's text (and,
// without an exception, captures the frames: well under a millisecond); one background thread
// symbolises the stack and writes the line, so the tables are built once per process. The line may
// therefore follow log lines written after the panic.
//
// Thread-safe.
#pragma once

#include <exception>
#include <string_view>

namespace torvane::net {

// Logs the exception `e` as a panic of `label`, with the stack where it was thrown (as
// base::CurrentExceptionTrace gives it: the exception is kept alive until the line is written).
// At most 64 panics wait for the background thread; beyond that the line is written at once, its
// stack replaced by a note.
void LogPanic(std::string_view label, std::exception_ptr e);

// Logs a panic of `label` with the text `what` and the caller's stack, for a caller that holds only
// the exception's text.
void LogPanic(std::string_view label, std::string_view what);

}  // namespace torvane::net
