#include "lib/base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
  (void)mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

bool TrimHeap() {
#if defined(__GLIBC__)
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

void RunHeapTrimmer(const std::shared_ptr<StopSignal>& stop, std::chrono::nanoseconds every, std::size_t free_bytes) {
  while (!stop->WaitFor(every)) {
    if (ReadHeap().free > free_bytes) TrimHeap();
  }
}

}  // namespace torvane::base
