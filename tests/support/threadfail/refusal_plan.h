// Which thread starts a stand-in for pthread_create refuses (EAGAIN, as under a pids limit or
// RLIMIT_NPROC): shared by the in-program stand-in (refuse_threads.h) and the LD_PRELOAD one
// (preload.cpp).
#pragma once

#include <climits>

namespace torvane::threadfail {

struct ThreadRefusal {
  static constexpr int kAll = INT_MAX;
  // Whose starts the plan counts (and refuses); the others go through.
  enum Counted {
    kAnyThread,
    kThisThread,               // those of the thread that armed the plan
    kThisThreadAndItsThreads,  // also those of the threads it starts while armed, and theirs
  };

  int pass = 0;    // starts that go through first
  int refuse = 1;  // then so many are refused (kAll: every later one), unless `every` is set
  int every = 0;   // above 0: after `pass`, every `every`-th start is refused and the rest go through
  Counted counted = kAnyThread;  // the LD_PRELOAD stand-in counts every thread's
};

// Whether the plan refuses the n-th start it counts (from 1).
inline bool Refuses(const ThreadRefusal& plan, long n) {
  if (n <= plan.pass) return false;
  const long k = n - plan.pass;
  if (plan.every > 0) return k % plan.every == 0;
  return plan.refuse == ThreadRefusal::kAll || k <= plan.refuse;
}

}  // namespace torvane::threadfail
