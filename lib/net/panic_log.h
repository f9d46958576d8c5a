// Panic logging for the server's I/O threads: the line base::Recover writes ("panic in <label>
// (recovered): <what>\n<stack trace>"), without stalling the thread that caught the exception.
//
// Symbolising a stack trace (Boost.Stacktrace on libbacktrace) builds the symbol tables once per
// thread that does it and keeps them for the life of the process: about 180 ms and 20 MB on the
// first panic of every I/O thread. Here the calling thread only captures the frames (well under a
// millisecond); one background thread symbolises them and writes the line, so the tables are built
// once per process, and a panic costs the I/O thread next to nothing. The line may therefore follow
// log lines written after the panic.
//
// Thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace torvane::net {

// Logs a panic of `label` with the text `what` and the caller's stack. At most 64 panics wait for the
// background thread; beyond that the line is written at once, its stack replaced by a note.
void LogPanic(std::string_view label, std::string_view what);

// The text base::Recover logs for the exception `e`: what() of a std::exception, the message of a
// base::Error, a thrown string as it is, otherwise "unknown exception".
std::string PanicText(std::exception_ptr e);

}  // namespace torvane::net
