// Evaluation of a checked tree.
#pragma once

#include "lib/cel/ast.h"

namespace torvane::cel {

// Evaluates `root` (checked, with at most `local_slots` comprehension variables live at once).
// Returns the result or an error value.
Value EvalTree(const Expr& root, int local_slots, const Activation& activation);

}  // namespace torvane::cel
