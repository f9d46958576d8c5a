// A program that starts as the daemon does (ensureHugePageHeap, then ConfigureHeap), built without
// the sanitizers so that glibc's allocator is the one in use. It prints one line each:
//   args <its arguments, joined by spaces>
//   run_again <yes when this process is the run that ensureHugePageHeap started, else no>
//   hands_on <GLIBC_TUNABLES it hands to what it starts; "-" when unset>
//   arenas <the allocator's arenas once eight threads have allocated>
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cmd/torvaned/heap_pages.h"
#include "lib/base/heap.h"

namespace {

// Whether the process was started with `name` in its environment: /proc/self/environ keeps the
// exec's environment whatever setenv and unsetenv did since.
bool StartedWith(const std::string& name) {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  for (std::string item; std::getline(in, item, '\0');) {
    if (item.starts_with(name + "=")) return true;
  }
  return false;
}

// The arenas glibc's allocator has made once `threads` threads each allocated while all live.
int Arenas(int threads) {
  pthread_barrier_t allocated, counted;
  pthread_barrier_init(&allocated, nullptr, threads + 1);
  pthread_barrier_init(&counted, nullptr, threads + 1);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      void* p = std::malloc(4096);
      pthread_barrier_wait(&allocated);
      pthread_barrier_wait(&counted);
      std::free(p);
    });
  }
  pthread_barrier_wait(&allocated);
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  pthread_barrier_wait(&counted);
  for (auto& t : workers) t.join();
  int n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  std::free(text);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  torvane::torvaned::ensureHugePageHeap(argv);
  torvane::base::ConfigureHeap();
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const char* hands_on = std::getenv("GLIBC_TUNABLES");
  std::printf("args %s\nrun_again %s\nhands_on %s\narenas %d\n", args.c_str(),
              StartedWith(torvane::torvaned::kGivenTunablesEnv) ? "yes" : "no", hands_on != nullptr ? hands_on : "-",
              Arenas(8));
  return 0;
}
