#include "tests/support/threadfail/refuse_threads.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

namespace torvane::testing {
namespace {

struct Plan {
  std::mutex mu;  // guards the fields below
  bool armed = false;
  ThreadRefusal plan;
  pthread_t armer{};
  long counted = 0;
};

Plan& State() {
  static auto* p = new Plan();  // never destroyed: threads may start during exit
  return *p;
}

std::atomic<int> g_refused{0};

bool RefuseThisStart() {
  Plan& s = State();
  std::lock_guard lock(s.mu);
  if (!s.armed) return false;
  if (s.plan.this_thread_only && !pthread_equal(s.armer, pthread_self())) return false;
  if (!Refuses(s.plan, ++s.counted)) return false;
  ++g_refused;
  return true;
}

}  // namespace

void RefuseThreadStarts(ThreadRefusal plan) {
  Plan& s = State();
  std::lock_guard lock(s.mu);
  s.armed = true;
  s.plan = plan;
  s.armer = pthread_self();
  s.counted = 0;
}

void AllowThreadStarts() {
  Plan& s = State();
  std::lock_guard lock(s.mu);
  s.armed = false;
}

int RefusedThreadStarts() { return g_refused.load(); }

}  // namespace torvane::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (torvane::testing::RefuseThisStart()) return EAGAIN;
  return next(thread, attr, start, arg);
}
