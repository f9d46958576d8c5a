#include "cmd/torvaned/heap_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace torvane::torvaned {

namespace {

constexpr std::string_view kSettings[][2] = {
    {"glibc.malloc.hugetlb", "1"},
    {"glibc.malloc.arena_max", "1"},
};

// Whether a colon-separated list of name=value settings names `name`.
bool Names(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view item = list.substr(0, colon);
    if (item.substr(0, item.find('=')) == name) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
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
    if (Names(given, name)) continue;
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
  if (kOwnAllocator) return;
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
