#include "lib/base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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
  return malloc_trim(0) != 0;
#else
  return false;
#endif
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

// Resident bytes beyond the heap in use: free pages the arenas hold resident, plus what is not heap
// at all (code, stacks), which changes little between looks.
std::size_t Slack(std::size_t resident, const HeapFigures& heap) {
  const std::size_t used = heap.in_use + heap.mapped;
  return resident > used ? resident - used : 0;
}

}  // namespace

TrimPacer::TrimPacer(std::chrono::nanoseconds every, std::chrono::nanoseconds max_every, std::size_t free_bytes)
    : every_(every), max_every_(std::max(every, max_every)), free_bytes_(free_bytes), wait_(every) {}

bool TrimPacer::Look(const HeapFigures& heap, std::size_t resident) {
  if (returned_ > 0) {
    const bool came_back = Slack(resident, heap) >= slack_after_ + returned_ / 2;
    wait_ = came_back ? std::min(wait_ * 2, max_every_) : every_;
    returned_ = 0;
  }
  return heap.free > free_bytes_;
}

void TrimPacer::Trimmed(std::size_t resident_before, std::size_t resident_after, const HeapFigures& heap) {
  returned_ = resident_before > resident_after ? resident_before - resident_after : 0;
  slack_after_ = Slack(resident_after, heap);
}

void RunHeapTrimmer(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds every, std::size_t free_bytes) {
  TrimPacer pacer(every, every * 16, free_bytes);
  while (!stop->WaitFor(pacer.wait())) {
    const std::size_t before = ResidentBytes();
    if (!pacer.Look(ReadHeap(), before)) continue;
    TrimHeap();
    pacer.Trimmed(before, ResidentBytes(), ReadHeap());
  }
}

}  // namespace torvane::base
