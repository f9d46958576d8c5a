// The process heap as the C library's allocator keeps it, and handing its free memory back to the
// system. glibc's allocator keeps what the program frees for reuse, in one arena per group of
// threads, and returns little of it by itself: after a burst (a relist, a churn of objects) the
// process would hold the burst's peak for good. The daemon's heap trimmer gives back free pages
// once the allocator holds many of them.
//
// Without glibc's allocator (another C library, a sanitizer's allocator in test builds) the figures
// are those of glibc's unused arenas or zero, and trimming does nothing harmful.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/base/runtime.h"

namespace torvane::base {

struct HeapFigures {
  std::size_t in_use = 0;  // bytes in allocated blocks of the arenas (blocks served by mmap apart)
  std::size_t free = 0;    // bytes the arenas hold free
  std::size_t mapped = 0;  // bytes in blocks served by mmap of their own
};

HeapFigures ReadHeap();

// The arenas the allocator may make at most. glibc makes one for each thread that meets another in
// the allocator, up to 8 per core, and keeps the free pages of each apart from the others: every
// metrics cycle's scrape workers (up to 32 threads) filled arenas of their own, and what each held
// free stayed resident (about 45 MiB with 500 nodes and full histories). The daemon's busy threads
// are few (network, informer workers, I/O, one hub loop), and one arena serves them without a
// measurable cost in CPU; it is also the only arena whose heap huge pages back (see the daemon's
// heap_pages.h), and the one that holds least with a full metrics history (about 5 MiB less than two).
inline constexpr int kHeapArenas = 1;

// Bounds the allocator to kHeapArenas arenas, unless the environment's GLIBC_TUNABLES sets
// glibc.malloc.arena_max: the user's setting wins. Call it at the start of main, before any other
// thread.
void ConfigureHeap();

// Whether a GLIBC_TUNABLES value (name=value settings joined by colons) sets the tunable `name`.
bool SetsTunable(std::string_view tunables, std::string_view name);

// Returns the free pages of every arena to the system; true when some memory was returned.
bool TrimHeap();

// The process's resident memory in bytes (0 where it cannot be read).
std::size_t ResidentBytes();

// When the heap trimmer trims, and how long it waits before it looks again. A trim hands free pages
// back; work that recurs (every metrics cycle, and the list rebuilds it causes) allocates about the
// same memory again within seconds, and then every page handed back costs a page fault to get back.
// So each look checks whether the pages of the last trim came back (the resident memory beyond the
// heap in use grew again by at least half of what that trim returned): if they did, the trimmer
// waits twice as long before its next look, up to `max_every`; if they stayed away, it looks again
// after `every`. Memory freed once (a relist, a churn of objects, a removed cluster) is still handed
// back within `max_every`. Not thread safe: one trimmer owns it.
class TrimPacer {
 public:
  TrimPacer(std::chrono::nanoseconds every, std::chrono::nanoseconds max_every, std::size_t free_bytes);

  // One look: `heap` and `resident` as they are now. True when the heap should be trimmed now.
  bool Look(const HeapFigures& heap, std::size_t resident);
  // After a trim that Look asked for: the resident bytes before and after it, and the heap after it.
  void Trimmed(std::size_t resident_before, std::size_t resident_after, const HeapFigures& heap);
  // How long to wait before the next look.
  std::chrono::nanoseconds wait() const { return wait_; }

 private:
  const std::chrono::nanoseconds every_, max_every_;
  const std::size_t free_bytes_;
  std::chrono::nanoseconds wait_;
  std::size_t returned_ = 0;     // resident bytes the last trim handed back (0: none to follow)
  std::size_t slack_after_ = 0;  // resident bytes beyond the heap in use right after that trim
};

// Until `stop` closes: looks at the heap every `every` (or less often, see TrimPacer, at most every
// 16 x `every`) and trims it when its arenas hold more than `free_bytes` free. Blocks the calling
// thread.
void RunHeapTrimmer(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds every, std::size_t free_bytes);

}  // namespace torvane::base
