// Running one agent runner process: spawned in a process group of its own, fed its standard input,
// its standard output and error read as they come, and the whole group killed with SIGKILL when the
// caller's context ends. Used by the agent run and the self-check (agent.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ai/types.h"

namespace torvane::ai {

struct ChildSpec {
  std::string path{};               // the executable
  std::vector<std::string> args{};  // the arguments after argv[0] (argv[0] is `path`)
  std::vector<std::string> env{};   // the whole environment, "NAME=value" entries
  std::string dir{};                // working directory; "" keeps the daemon's
  std::optional<std::string> input{};  // standard input, then end of input; none: /dev/null
};

struct ChildOutcome {
  // Set when the child could not be run: pipe_error for the pipes, start_error for the spawn.
  std::string pipe_error{};
  std::string start_error{};
  // "" after exit status 0; else "exit status N" or "signal: killed" (Go's wording).
  std::string failure{};
  // The context ended while the child ran (its group was killed then).
  bool ctx_ended = false;
};

// Runs the child to its end. Standard output bytes go to on_stdout, in order, on the calling
// thread; when it returns false, the daemon stops reading standard output (the child then meets a
// closed pipe). Standard error bytes go to on_stderr. When ctx ends, the process group is killed
// and the output pipes get at most 5 s more to close. Returns after the child was reaped.
ChildOutcome RunChild(const CtxPtr& ctx, const ChildSpec& spec,
                      const std::function<bool(std::string_view)>& on_stdout,
                      const std::function<void(std::string_view)>& on_stderr);

}  // namespace torvane::ai
