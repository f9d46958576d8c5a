#include "cmd/torvaned/heap_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace torvane::torvaned {
namespace {

TEST(HeapPages, AddsOnlyTheSettingsTheEnvironmentDoesNotName) {
  struct Case {
    const char* name;
    const char* current;  // null: unset
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"unset", nullptr, "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1"},
      {"empty", "", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1"},
      {"other settings kept", "glibc.malloc.tcache_count=0",
       "glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1"},
      {"the user's hugetlb wins", "glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0:glibc.malloc.arena_max=1"},
      {"the user's arena_max wins", "glibc.malloc.mmap_max=0:glibc.malloc.arena_max=8",
       "glibc.malloc.mmap_max=0:glibc.malloc.arena_max=8:glibc.malloc.hugetlb=1"},
      {"both named", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
      {"a name that only starts alike", "glibc.malloc.hugetlbx=1:glibc.malloc.arena_max=1",
       "glibc.malloc.hugetlbx=1:glibc.malloc.arena_max=1:glibc.malloc.hugetlb=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heapTunables(c.current), c.want) << c.name;
  }
}

// The run started with the heap's settings hands on the environment it was given.
TEST(HeapPages, TheSecondRunRestoresTheGivenEnvironment) {
  struct Case {
    const char* name;
    const char* carried;
    const char* want;  // null: unset
  };
  const Case cases[] = {
      {"was unset", "-", nullptr},
      {"was set", "+glibc.malloc.tcache_count=0", "glibc.malloc.tcache_count=0"},
      {"was empty", "+", ""},
  };
  const char* outer = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> saved = outer ? std::optional<std::string>(outer) : std::nullopt;
  for (const Case& c : cases) {
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1", 1);
    ::setenv(kGivenTunablesEnv, c.carried, 1);
    ensureHugePageHeap(nullptr);  // the second run never executes anything
    const char* now = std::getenv("GLIBC_TUNABLES");
    if (c.want) {
      ASSERT_NE(now, nullptr) << c.name;
      EXPECT_STREQ(now, c.want) << c.name;
    } else {
      EXPECT_EQ(now, nullptr) << c.name;
    }
    EXPECT_EQ(std::getenv(kGivenTunablesEnv), nullptr) << c.name;
  }
  if (saved) {
    ::setenv("GLIBC_TUNABLES", saved->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace
}  // namespace torvane::torvaned
