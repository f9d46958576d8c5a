// The guard for background tasks and callbacks: an exception escaping `fn` is logged as
// "panic in <label> (recovered): <what>\n<stack trace>" and swallowed, so that only that task ends.
//
// The stack trace is the one taken where the exception was thrown, not where it was caught: this
// library hooks the C++ runtime's throw (every `throw` expression in the process, our code's and
// the libraries') to record the throwing stack beside the exception, for as long as the exception
// lives. The record follows the exception through `throw;` and through `std::exception_ptr`, so an
// exception thrown in a coroutine or another thread and rethrown here still shows where it began.
// An exception made without a throw (`std::make_exception_ptr`) has no record; its trace is the
// stack of the catch.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace torvane::base {

// Runs fn; returns true when it finished normally, false when it threw (and the throw was logged).
bool Recover(std::string_view label, const std::function<void()>& fn);

// Only inside a catch block: the text of the exception being handled, as the panic line shows it:
// what() of a std::exception, the message of an Error, the text of a string, Go's %v form of a
// number or a bool, else "unknown exception of type <type>".
std::string CurrentExceptionText();

// Only inside a catch block: the stack trace of the exception being handled as it was taken at its
// throw (one frame a line, innermost first), or the current stack when the throw was not recorded.
std::string CurrentExceptionTrace();

}  // namespace torvane::base
