// The type checker: resolves names and overloads in an environment and infers static types.
#pragma once

#include <vector>

#include "lib/cel/ast.h"
#include "lib/cel/env_internal.h"

namespace torvane::cel {

struct CheckOutcome {
  std::vector<ParseIssue> issues;  // empty when the expression checks
  int local_slots = 0;             // comprehension variables live at once, at most
};

// Annotates `root` in place (types, identifier kinds, candidate overloads, compiled patterns).
CheckOutcome Check(Expr& root, const Env::Data& env);

}  // namespace torvane::cel
