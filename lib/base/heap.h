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
#include <optional>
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

// Returns the free pages of every arena to the system; true when some memory was returned. Then
// keeps the main heap's partly used 2 MiB regions off huge pages (KeepHugePagesOffPartlyUsed), so
// that what the trim returned stays returned.
bool TrimHeap();

// The size of a transparent huge page on this kind of machine.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Marks each kHugePage-aligned region of [begin, end) that is resident in part (some of its pages
// and not all) as not for huge pages (MADV_NOHUGEPAGE, on runs of such regions at once); returns the
// regions marked. Where the heap is on transparent huge pages (see the daemon's heap_pages.h) the
// kernel's khugepaged turns a region with even one resident page back into a whole huge page,
// filling in every page a trim handed back: after a large release the process would regain its
// freed memory at up to 1.6 MB/s with nothing allocated, and the trimmer would take that for
// recurring work and back off. A marked region keeps the pages it has and gets small pages on
// later faults, as it would anyway while part of it is mapped; regions resident whole or not at
// all keep huge pages. `begin` and `end` bound an anonymous private mapping.
std::size_t KeepHugePagesOffPartlyUsed(std::byte* begin, std::byte* end);

// The process's resident memory in bytes (0 where it cannot be read).
std::size_t ResidentBytes();

// Tells the heap trimmer that much memory may just have been freed at once (client sessions ended,
// the lists only they held dropped, a load spike's connections closed): it looks within
// kReleaseLook (or kLookGap after its last look, if that is later) rather than at its paced look,
// which its back-off may have pushed minutes away. Cheap, and harmless when little was freed (the
// look then finds nothing to hand back); releases that come together make one look. Takes only a
// lock of its own, held for no work; callable from any thread.
void NoteHeapRelease();

// How long after a noted release the trimmer looks: the rest of a mass release (the other sessions
// of a client that leaves, snapshot work that stops at its next step) is freed first.
inline constexpr std::chrono::seconds kReleaseLook{2};
// The least time between two looks that releases brought forward: kLookGap, or kLookShare times
// as long as the last look took if that is more. A look and a trim walk every free block of the
// heap with the allocator's lock held, which every allocation in the process waits for: after a
// burst that left the heap in pieces (millions of freed blocks between live ones), seconds.
// Releases that keep coming (a client whose sessions end one by one, slowly freed) must not make
// that the daemon's usual state: looks take at most about a tenth of its time.
inline constexpr std::chrono::seconds kLookGap{10};
inline constexpr int kLookShare = 10;

// A trim while the process works hard costs more than it returns. glibc hands back the free pages
// between live blocks too, which splits the huge pages those live blocks are on; the next passes
// over the live data (a flush that reads a 42,000-pod list, 0.1 to 0.5 s) then took 2 to 6 s for a
// few seconds after a trim that returned only 60 MB, and froze every view with them. So a look
// that finds the process busy (more than kBusyCores of CPU over the kBusyWindow before it) is put
// off by kBusyRetry, until looks were put off for the trimmer's longest wait: a daemon that is never
// idle still hands its free memory back that often.
inline constexpr std::chrono::seconds kBusyWindow{2};
inline constexpr double kBusyCores = 0.25;
inline constexpr std::chrono::seconds kBusyRetry{5};

// When the heap trimmer trims, and when it looks next. A trim hands free pages back; work that
// recurs (every metrics cycle, and the list rebuilds it causes) allocates about the same memory
// again within seconds, and then every page handed back costs a page fault to get back. So each
// look checks whether the pages of the last trim came back: whether the resident memory grew again,
// beyond what the heap in use grew by, by at least half of what that trim returned. If they did,
// the trimmer waits twice as long before its next look, up to `max_every`; if they stayed away, it
// looks again after `every`. Memory that live data frees (the heap in use falling) is not pages
// coming back: a release that goes on over several looks keeps the first pace. A noted release
// (Released) brings the next look forward (see NoteHeapRelease, kLookGap); that look judges the
// last trim and trims as any other. A look trims only when the arenas hold more than `free_bytes`
// free and the resident memory beyond the heap in use is more than that too (free pages handed
// back already stay counted as free). Not thread safe: one trimmer owns it.
class TrimPacer {
 public:
  TrimPacer(std::chrono::nanoseconds every, std::chrono::nanoseconds max_every, std::size_t free_bytes,
            SteadyTime start);

  // One look at `now`: `heap` and `resident` as they are now. True when the heap should be trimmed now.
  bool Look(SteadyTime now, const HeapFigures& heap, std::size_t resident);
  // After a trim that Look asked for: the resident bytes before and after it (the heap in use is
  // taken to be as that look saw it: reading it again walks the heap once more).
  void Trimmed(std::size_t resident_before, std::size_t resident_after);
  // How long the last look took, with its trim if it had one.
  void Took(std::chrono::nanoseconds look);
  // A release noted at `now` (see NoteHeapRelease).
  void Released(SteadyTime now);
  // The process is busy at a look due at `now`: true when the look is put off (by kBusyRetry), false
  // when looks were put off for `max_every` already and this one must go ahead (see kBusyCores).
  bool PutOff(SteadyTime now);
  // When to look next.
  SteadyTime next() const { return next_; }
  // How long after a look the next one comes, unless a release brings it forward.
  std::chrono::nanoseconds wait() const { return wait_; }

 private:
  const std::chrono::nanoseconds every_, max_every_;
  const std::size_t free_bytes_;
  std::chrono::nanoseconds wait_;
  SteadyTime next_;
  SteadyTime last_look_;
  std::chrono::nanoseconds gap_;    // the least time from the last look to one a release brings
  std::optional<SteadyTime> put_off_since_;  // the first look put off since the last one taken
  std::size_t in_use_ = 0;          // the heap in use (with its mmapped blocks) at the last look
  std::size_t returned_ = 0;        // resident bytes the last trim handed back (0: none to follow)
  std::size_t resident_after_ = 0;  // resident bytes right after that trim
  std::size_t in_use_after_ = 0;    // the heap in use then
};

// Until `stop` closes: looks at the heap every `every` (or less often, see TrimPacer, at most every
// 16 x `every`; sooner after a noted release) and trims it when it holds much free memory resident.
// Blocks the calling thread. One trimmer per process.
void RunHeapTrimmer(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds every, std::size_t free_bytes);

}  // namespace torvane::base
