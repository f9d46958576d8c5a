#include "tests/support/threadfail/refuse_threads.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

namespace torvane::threadfail {
namespace {

struct Plan {
  std::mutex mu;  // guards the fields below
  bool armed = false;
  ThreadRefusal plan;
  pthread_t armer{};
  long epoch = 0;    // arms so far: a thread of the lineage of the current plan carries it
  long counted = 0;  // starts counted under the current plan
};

Plan& State() {
  static auto* p = new Plan();  // never destroyed: threads may start during exit
  return *p;
}

std::atomic<int> g_refused{0};
// The plan whose armer this thread descends from (kThisThreadAndItsThreads); 0 for none.
thread_local long t_lineage = 0;

// What the stand-in does with one start.
struct Verdict {
  bool refuse = false;
  long lineage = 0;  // above 0: the new thread joins this plan's lineage
};

Verdict Judge() {
  Plan& s = State();
  std::lock_guard lock(s.mu);
  if (!s.armed) return {};
  bool counts = true;
  switch (s.plan.counted) {
    case ThreadRefusal::kAnyThread:
      break;
    case ThreadRefusal::kThisThread:
      counts = pthread_equal(s.armer, pthread_self()) != 0;
      break;
    case ThreadRefusal::kThisThreadAndItsThreads:
      counts = t_lineage == s.epoch;
      break;
  }
  if (!counts) return {};
  if (Refuses(s.plan, ++s.counted)) {
    ++g_refused;
    return {true, 0};
  }
  return {false, s.plan.counted == ThreadRefusal::kThisThreadAndItsThreads ? s.epoch : 0};
}

// The start routine of a thread of a lineage: marks it, then runs the thread's own.
struct Child {
  void* (*start)(void*);
  void* arg;
  long lineage;
};

void* StartChild(void* p) {
  const Child c = *static_cast<Child*>(p);
  delete static_cast<Child*>(p);
  t_lineage = c.lineage;
  return c.start(c.arg);
}

}  // namespace

void RefuseThreadStarts(ThreadRefusal plan) {
  Plan& s = State();
  std::lock_guard lock(s.mu);
  s.armed = true;
  s.plan = plan;
  s.armer = pthread_self();
  s.counted = 0;
  t_lineage = ++s.epoch;
}

void AllowThreadStarts() {
  Plan& s = State();
  std::lock_guard lock(s.mu);
  s.armed = false;
}

int RefusedThreadStarts() { return g_refused.load(); }

}  // namespace torvane::threadfail

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const torvane::threadfail::Verdict v = torvane::threadfail::Judge();
  if (v.refuse) return EAGAIN;
  if (v.lineage == 0) return next(thread, attr, start, arg);
  auto* child = new torvane::threadfail::Child{start, arg, v.lineage};
  const int rc = next(thread, attr, torvane::threadfail::StartChild, child);
  if (rc != 0) delete child;
  return rc;
}
