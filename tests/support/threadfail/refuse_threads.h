// Stands in for pthread_create in the test program that links it, so that a test can have the
// process refuse to start threads as a pids limit or RLIMIT_NPROC does (EAGAIN), at the start it
// chooses. Every thread of such a program starts through it, so it goes into programs of their own.
// While no plan is armed every start goes through.
#pragma once

#include "tests/support/threadfail/refusal_plan.h"

namespace torvane::threadfail {

// Arms `plan`, replacing the one before; its count of starts begins at zero.
void RefuseThreadStarts(ThreadRefusal plan);
// Disarms the plan: every start goes through.
void AllowThreadStarts();
// Starts refused since the program began.
int RefusedThreadStarts();

// Arms a plan for its own life.
class ScopedThreadRefusal {
 public:
  explicit ScopedThreadRefusal(ThreadRefusal plan) { RefuseThreadStarts(plan); }
  ~ScopedThreadRefusal() { AllowThreadStarts(); }
  ScopedThreadRefusal(const ScopedThreadRefusal&) = delete;
  ScopedThreadRefusal& operator=(const ScopedThreadRefusal&) = delete;
};

}  // namespace torvane::threadfail
