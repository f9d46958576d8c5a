// The stand-in for pthread_create as an LD_PRELOAD library, for a whole daemon under a limit of
// threads (bench/e2e/threads.sh): while the file that $TORVANE_REFUSE_THREADS names exists, it
// holds a plan of refusals as words "pass=N", "refuse=N" or "refuse=all", "every=N" (see
// refusal_plan.h), and the starts it refuses fail with EAGAIN; with the file gone every start goes
// through, and the count starts again when it comes back. The word "cap=N" (or "cap=now": the
// process's threads when the file is first seen) stands in for a pids limit instead: a start is
// refused while the process has N threads or more, so that one goes through whenever another has
// ended.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tests/support/threadfail/refusal_plan.h"

namespace {

using torvane::threadfail::ThreadRefusal;

// The process's threads now.
long LiveThreads() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  long n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

// The plan in the file, or false when there is none. `cap`: the word "cap=" (-1: none, 0: "now").
bool ReadPlan(const char* path, ThreadRefusal& plan, long& cap) {
  cap = -1;
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char word[64];
  while (std::fscanf(f, "%63s", word) == 1) {
    if (std::strcmp(word, "refuse=all") == 0) {
      plan.refuse = ThreadRefusal::kAll;
    } else if (std::strncmp(word, "pass=", 5) == 0) {
      plan.pass = std::atoi(word + 5);
    } else if (std::strncmp(word, "refuse=", 7) == 0) {
      plan.refuse = std::atoi(word + 7);
    } else if (std::strncmp(word, "every=", 6) == 0) {
      plan.every = std::atoi(word + 6);
    } else if (std::strcmp(word, "cap=now") == 0) {
      cap = 0;
    } else if (std::strncmp(word, "cap=", 4) == 0) {
      cap = std::atol(word + 4);
    }
  }
  std::fclose(f);
  return true;
}

bool RefuseThisStart() {
  static const char* path = std::getenv("TORVANE_REFUSE_THREADS");
  static std::mutex mu;
  static long counted = 0;  // starts counted since the file came
  static long cap_now = 0;  // "cap=now": the threads when the file came
  if (path == nullptr) return false;
  ThreadRefusal plan;
  long cap = -1;
  const bool armed = ReadPlan(path, plan, cap);
  std::lock_guard lock(mu);
  if (!armed) {
    counted = 0;
    cap_now = 0;
    return false;
  }
  if (cap >= 0) {
    const long live = LiveThreads();
    if (cap == 0 && cap_now == 0) cap_now = live;
    return live >= (cap == 0 ? cap_now : cap);
  }
  return torvane::threadfail::Refuses(plan, ++counted);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (RefuseThisStart()) return EAGAIN;
  return next(thread, attr, start, arg);
}
