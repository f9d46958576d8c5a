#include "lib/base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace torvane::base {

HeapFigures ReadHeap() {
#if defined(__GLIBC__)
  const struct mallinfo2 mi = mallinfo2();
  return HeapFigures{mi.uordblks, mi.fordblks, mi.hblkhd};
#else
  return {};
#endif
}

void ConfigureHeap() {
#if defined(__GLIBC__)
  // The allocator read GLIBC_TUNABLES at start; mallopt would override what it found there.
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && SetsTunable(tunables, "glibc.malloc.arena_max")) return;
  (void)mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

bool SetsTunable(std::string_view tunables, std::string_view name) {
  while (!tunables.empty()) {
    const std::size_t colon = tunables.find(':');
    const std::string_view item = tunables.substr(0, colon);
    if (item.substr(0, item.find('=')) == name) return true;
    if (colon == std::string_view::npos) break;
    tunables.remove_prefix(colon + 1);
  }
  return false;
}

bool TrimHeap() {
#if defined(__GLIBC__)
  const bool returned = malloc_trim(0) != 0;
  // The main heap: the "[heap]" mappings (one, or several once regions of it were marked). The
  // arenas of other threads, where there are any, are not on huge pages.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> heap;
  if (std::FILE* f = std::fopen("/proc/self/maps", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long lo = 0, hi = 0;
      if (std::strstr(line, "[heap]") == nullptr || std::sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
      heap.emplace_back(lo, hi);
    }
    std::fclose(f);
  }
  for (const auto& [lo, hi] : heap) {
    KeepHugePagesOffPartlyUsed(reinterpret_cast<std::byte*>(lo), reinterpret_cast<std::byte*>(hi));
  }
  return returned;
#else
  return false;
#endif
}

std::size_t KeepHugePagesOffPartlyUsed(std::byte* begin, std::byte* end) {
  constexpr std::size_t kPages = kHugePage / 4096;
  constexpr std::size_t kStep = 32;  // regions per mincore call
  if (sysconf(_SC_PAGESIZE) != 4096) return 0;
  auto at = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
  const auto stop = reinterpret_cast<std::uintptr_t>(end) & ~(kHugePage - 1);
  std::size_t marked = 0;
  std::uintptr_t run = 0;  // start of the current run of regions to mark (0: none)
  auto close_run = [&run](std::uintptr_t until) {
    if (run != 0) ::madvise(reinterpret_cast<void*>(run), until - run, MADV_NOHUGEPAGE);
    run = 0;
  };
  unsigned char resident[kStep * kPages];
  while (at < stop) {
    const std::size_t regions = std::min(kStep, (stop - at) / kHugePage);
    if (::mincore(reinterpret_cast<void*>(at), regions * kHugePage, resident) != 0) break;
    for (std::size_t r = 0; r < regions; ++r, at += kHugePage) {
      std::size_t pages = 0;
      for (std::size_t p = 0; p < kPages; ++p) pages += resident[r * kPages + p] & 1;
      if (pages > 0 && pages < kPages) {
        ++marked;
        if (run == 0) run = at;
      } else {
        close_run(at);
      }
    }
  }
  close_run(at);
  return marked;
}

std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

namespace {

// The CPU time the process has used, all its threads together.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Resident bytes beyond the heap in use: free pages the arenas hold resident, plus what is not heap
// at all (code, stacks), which changes little between looks.
std::size_t Slack(std::size_t resident, const HeapFigures& heap) {
  const std::size_t used = heap.in_use + heap.mapped;
  return resident > used ? resident - used : 0;
}

}  // namespace

TrimPacer::TrimPacer(std::chrono::nanoseconds every, std::chrono::nanoseconds max_every, std::size_t free_bytes,
                     SteadyTime start)
    : every_(every),
      max_every_(std::max(every, max_every)),
      free_bytes_(free_bytes),
      wait_(every),
      next_(start + every),
      last_look_(start),
      gap_(kLookGap) {}

bool TrimPacer::PutOff(SteadyTime now) {
  if (!put_off_since_) put_off_since_ = now;
  if (now - *put_off_since_ >= max_every_) return false;
  next_ = now + kBusyRetry;
  return true;
}

bool TrimPacer::Look(SteadyTime now, const HeapFigures& heap, std::size_t resident) {
  put_off_since_.reset();
  in_use_ = heap.in_use + heap.mapped;
  if (returned_ > 0) {
    // Resident growth that new live data does not account for; live data freed meanwhile is
    // resident still, and is no sign of the trimmed pages either.
    const std::size_t grown = resident > resident_after_ ? resident - resident_after_ : 0;
    const std::size_t lived = in_use_ > in_use_after_ ? in_use_ - in_use_after_ : 0;
    const bool came_back = grown > lived && grown - lived >= returned_ / 2;
    wait_ = came_back ? std::min(wait_ * 2, max_every_) : every_;
    returned_ = 0;
  }
  last_look_ = now;
  next_ = now + wait_;
  return heap.free > free_bytes_ && Slack(resident, heap) > free_bytes_;
}

void TrimPacer::Trimmed(std::size_t resident_before, std::size_t resident_after) {
  returned_ = resident_before > resident_after ? resident_before - resident_after : 0;
  resident_after_ = resident_after;
  in_use_after_ = in_use_;
}

void TrimPacer::Took(std::chrono::nanoseconds look) {
  gap_ = std::max<std::chrono::nanoseconds>(kLookGap, look * kLookShare);
}

void TrimPacer::Released(SteadyTime now) {
  next_ = std::min(next_, std::max(now + kReleaseLook, last_look_ + gap_));
}

namespace {

// The releases noted since the process started, and the trimmer's wake-up. Process-wide: the hub
// and the trimmer know nothing of each other.
struct ReleaseNotes {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;  // guarded by mu
};

ReleaseNotes& Notes() {
  static ReleaseNotes* notes = new ReleaseNotes();  // never destroyed: noted from any thread until exit
  return *notes;
}

}  // namespace

void NoteHeapRelease() {
  ReleaseNotes& n = Notes();
  {
    std::lock_guard lock(n.mu);
    ++n.count;
  }
  n.cv.notify_all();
}

void RunHeapTrimmer(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds every, std::size_t free_bytes) {
  ReleaseNotes& n = Notes();
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(n.mu);
    seen = n.count;
  }
  // Wakes the wait below when the stop signal closes; the lock orders the wake-up after the check.
  const StopSignal::CallbackId woken = stop->OnClose([&n] {
    { std::lock_guard lock(n.mu); }
    n.cv.notify_all();
  });
  TrimPacer pacer(every, every * 16, free_bytes, std::chrono::steady_clock::now());
  for (;;) {
    {
      std::unique_lock lock(n.mu);
      const bool noted = n.cv.wait_until(lock, pacer.next(), [&] { return n.count != seen || stop->Closed(); });
      if (stop->Closed()) break;
      if (noted) {
        seen = n.count;
        lock.unlock();
        pacer.Released(std::chrono::steady_clock::now());
        continue;
      }
    }
    // How busy the process is right before the look: a look finds it so only if it waits to see.
    {
      const SteadyTime from = std::chrono::steady_clock::now();
      const std::chrono::nanoseconds cpu = ProcessCpuTime();
      std::unique_lock lock(n.mu);
      n.cv.wait_until(lock, from + kBusyWindow, [&] { return stop->Closed(); });
      if (stop->Closed()) break;
      lock.unlock();
      const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      const auto used = std::chrono::duration<double>(ProcessCpuTime() - cpu).count();
      if (used > kBusyCores * took && pacer.PutOff(std::chrono::steady_clock::now())) continue;
    }
    const SteadyTime start = std::chrono::steady_clock::now();
    const std::size_t before = ResidentBytes();
    if (pacer.Look(start, ReadHeap(), before)) {
      TrimHeap();
      pacer.Trimmed(before, ResidentBytes());
    }
    pacer.Took(std::chrono::steady_clock::now() - start);
  }
  stop->RemoveCallback(woken);
}

}  // namespace torvane::base
