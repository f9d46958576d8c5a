#include "cmd/torvaned/heap_pages.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cmd/torvaned/daemon_process.h"

extern char** environ;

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

// What a run of the heap probe printed, and how it ended.
struct ProbeRun {
  std::map<std::string, std::string> lines;  // first word -> the rest of the line
  int status = -1;                           // the wait status
};

// Runs `argv` with GLIBC_TUNABLES set to `tunables` (unset when null) and the test's environment
// otherwise; waits for its end within testing::kStateLimit.
ProbeRun RunProbe(const std::vector<std::string>& argv, const char* tunables) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env_text.emplace_back(*e);
  }
  if (tunables != nullptr) env_text.push_back(std::string("GLIBC_TUNABLES=") + tunables);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProbeRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return run;
  }
  std::string text;
  const auto limit = std::chrono::steady_clock::now() + testing::kStateLimit;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() < limit) continue;
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::size_t space = line.find(' ');
    run.lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    at = end + 1;
  }
  return run;
}

// The dynamic loader that runs this test: the file that holds the loader's own code.
std::string Loader() {
  Dl_info info{};
  const auto base = ::getauxval(AT_BASE);
  if (base == 0 || ::dladdr(reinterpret_cast<void*>(base), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// Where a program is found on PATH; empty when it is not.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (std::string_view dirs = path != nullptr ? path : ""; !dirs.empty();) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

// The daemon's start, in a program built without the sanitizers (whose own allocator would skip
// it): run directly it starts again with the heap's settings; run through the dynamic loader or
// under valgrind, where the running image is not the program, it starts once, with its arguments
// intact. Either way a glibc.malloc.arena_max the user gave stays in force, and the environment the
// program hands on is the user's.
TEST(HeapPages, TheProgramStartsHoweverItIsRunAndTheUsersArenaSettingWins) {
  const std::string loader = Loader();
  ASSERT_FALSE(loader.empty());
  struct Case {
    std::string name;
    std::vector<std::string> before;  // what runs the probe, if anything
    const char* tunables;             // GLIBC_TUNABLES as the user gives it
    std::string run_again;
    int arenas;  // 0: not looked at (valgrind's allocator is not glibc's)
  };
  const std::vector<Case> cases = {
      {"directly", {}, nullptr, "yes", 1},
      {"directly, the user's arena_max", {}, "glibc.malloc.arena_max=4", "yes", 4},
      {"directly, the user's hugetlb and arena_max", {}, "glibc.malloc.hugetlb=0:glibc.malloc.arena_max=3", "no", 3},
      {"through the loader", {loader}, nullptr, "no", 1},
      {"through the loader, the user's arena_max", {loader}, "glibc.malloc.arena_max=2", "no", 2},
      {"under valgrind", {OnPath("valgrind"), "-q"}, nullptr, "no", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty() && c.before[0].empty()) {
      std::cerr << "skipped \"" << c.name << "\": valgrind is not installed\n";
      continue;
    }
    std::vector<std::string> argv = c.before;
    for (const std::string arg : {HEAP_PROBE_PATH, "--flag", "two words", "last"}) argv.push_back(arg);
    const ProbeRun run = RunProbe(argv, c.tunables);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status;
    EXPECT_EQ(run.lines.at("args"), "--flag two words last");
    EXPECT_EQ(run.lines.at("run_again"), c.run_again);
    EXPECT_EQ(run.lines.at("hands_on"), c.tunables != nullptr ? c.tunables : "-");
    if (c.arenas > 0) {
      EXPECT_EQ(run.lines.at("arenas"), std::to_string(c.arenas));
    }
  }
}

}  // namespace
}  // namespace torvane::torvaned
