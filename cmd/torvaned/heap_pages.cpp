#include "cmd/torvaned/heap_pages.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "lib/base/heap.h"

namespace torvane::torvaned {

namespace {

constexpr std::string_view kSettings[][2] = {
    {"glibc.malloc.hugetlb", "1"},
    {"glibc.malloc.arena_max", "1"},
};

// Whether the running image is this program: the file the kernel runs (/proc/self/exe) is the one
// the program was started as (AT_EXECFN, which the dynamic loader sets to the program when it is run
// as a command). Started through the loader (ld.so /path/torvaned) or under a tool such as valgrind,
// the running image is the loader or the tool, and running that again with the program's arguments
// would not start the program.
bool RunningItself() {
  const auto* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  struct stat started {}, running {};
  if (execfn == nullptr || ::stat(execfn, &started) != 0 || ::stat("/proc/self/exe", &running) != 0) return false;
  return started.st_dev == running.st_dev && started.st_ino == running.st_ino;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator reads no glibc tunables
#else
constexpr bool kOwnAllocator = false;
#endif

}  // namespace

std::optional<std::string> heapTunables(const char* current) {
  const std::string_view given = current ? current : "";
  std::string out(given);
  for (const auto& [name, value] : kSettings) {
    if (base::SetsTunable(given, name)) continue;
    if (!out.empty()) out += ':';
    out.append(name).append("=").append(value);
  }
  if (out.size() == given.size()) return std::nullopt;
  return out;
}

void ensureHugePageHeap(char** argv) {
  if (const char* given = std::getenv(kGivenTunablesEnv)) {
    // The second run: the allocator has read its settings; hand on what the user gave.
    if (given[0] == '+') {
      ::setenv("GLIBC_TUNABLES", given + 1, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    ::unsetenv(kGivenTunablesEnv);
    return;
  }
  if (kOwnAllocator || !RunningItself()) return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  const auto want = heapTunables(current);
  if (!want) return;
  const std::string given = current ? std::string("+") + current : std::string("-");
  ::setenv(kGivenTunablesEnv, given.c_str(), 1);
  ::setenv("GLIBC_TUNABLES", want->c_str(), 1);
  // By the binary's own path, which names the process as before ("/proc/self/exe" would name it
  // "exe"); by the link only when that path is gone.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  const bool usable = !path.empty() && !path.ends_with(" (deleted)") && ::access(path.c_str(), X_OK) == 0;
  ::execv(usable ? path.c_str() : "/proc/self/exe", argv);
  // Not run again: go on with the heap as it is, in the environment as it was.
  if (current) {
    ::setenv("GLIBC_TUNABLES", given.c_str() + 1, 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
  ::unsetenv(kGivenTunablesEnv);
}

}  // namespace torvane::torvaned
