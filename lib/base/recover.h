// The guard for background tasks and callbacks: an exception escaping `fn` is logged as
// "panic in <label> (recovered): <what>\n<stack trace>" and swallowed, so that only that task ends.
#pragma once

#include <functional>
#include <string_view>

namespace torvane::base {

// Runs fn; returns true when it finished normally, false when it threw (and the throw was logged).
bool Recover(std::string_view label, const std::function<void()>& fn);

}  // namespace torvane::base
