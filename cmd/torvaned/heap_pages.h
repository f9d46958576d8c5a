// The daemon's heap on transparent huge pages.
//
// A large cluster fills the caches with hundreds of megabytes within the first second or two. On
// 4 KiB pages every fresh page costs a fault; on a virtual machine with shadow paging one costs
// 15-20 µs, which made page faults about half the CPU of a 20,000-pod start. On huge pages one fault
// maps 2 MiB. glibc's allocator asks for huge pages only when GLIBC_TUNABLES says so at exec
// (glibc.malloc.hugetlb=1), and only its main arena grows in steps that huge pages can back (the
// arenas of other threads grow a few pages at a time), so the daemon also keeps every thread on the
// main arena (glibc.malloc.arena_max=1).
//
// When its environment lacks these settings, the daemon runs itself again with them before it does
// anything else; the process that then runs puts the environment back as it was given, so that what
// the daemon starts (credential plugins, shells) inherits the user's settings. A setting the user
// gave for either tunable wins.
#pragma once

#include <optional>
#include <string>

namespace torvane::torvaned {

// The variable that carries the given GLIBC_TUNABLES across the second exec: "+" and the value, or
// "-" when it was unset.
inline constexpr char kGivenTunablesEnv[] = "TORVANED_GIVEN_GLIBC_TUNABLES";

// The GLIBC_TUNABLES value the heap wants, given the current one (null when unset): the current
// settings plus those of the two tunables above that it does not name. Nullopt when it names both.
std::optional<std::string> heapTunables(const char* current);

// Runs this program again (same pid, arguments and descriptors) with heapTunables in its environment
// when that adds anything; returns only when it did not (nothing to add, a sanitizer's allocator,
// the running image is not this program but a loader or tool that runs it, the exec failed, or this
// is already the second run, whose environment it restores).
void ensureHugePageHeap(char** argv);

}  // namespace torvane::torvaned
