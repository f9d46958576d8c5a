// Heap allocations per benchmark iteration: counting replacements of the global operator new and
// delete, and a counter that reports "allocs" and "alloc_bytes" per iteration of a benchmark. Every
// allocation of the program, on any thread, is counted.
//
// The replacements are defined here, not declared: include this header in exactly one source file
// of a benchmark program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

// GCC cannot see that the replaced operator new pairs with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace torvane::bench {

inline std::atomic<std::uint64_t> g_allocs{0};
inline std::atomic<std::uint64_t> g_alloc_bytes{0};

// Counts from its construction to its end, over the benchmark's iterations.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state)
      : state_(state), allocs_(g_allocs.load()), bytes_(g_alloc_bytes.load()) {}
  ~AllocCounter() {
    const double n = static_cast<double>(state_.iterations());
    state_.counters["allocs"] = static_cast<double>(g_allocs.load() - allocs_) / n;
    state_.counters["alloc_bytes"] = static_cast<double>(g_alloc_bytes.load() - bytes_) / n;
  }
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

 private:
  benchmark::State& state_;
  std::uint64_t allocs_, bytes_;
};

}  // namespace torvane::bench

void* operator new(std::size_t n) {
  torvane::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  torvane::bench::g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
