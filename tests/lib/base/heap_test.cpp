#include "lib/base/heap.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace torvane::base {
namespace {

using std::chrono::seconds;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One step of the trimmer: a look at the time the pacer asked for, with the heap as given, or a
// release noted at `at`. After each step the pacer's next look is `next` seconds from its start.
struct Step {
  bool release = false;
  int at = 0;                                      // seconds from the start, for a release
  std::size_t in_use = 0, free = 0, resident = 0;  // MiB, for a look
  bool trims = false;                              // what the pacer should answer to the look
  std::size_t resident_after = 0;                  // MiB, when it trims
  int next = 0;                                    // seconds from the start
  int took = 0;                                    // seconds the look (and its trim) took
};

Step LookAt(std::size_t in_use, std::size_t free, std::size_t resident, bool trims, std::size_t after, int next,
            int took = 0) {
  return Step{false, 0, in_use, free, resident, trims, after, next, took};
}
Step ReleaseAt(int at, int next) { return Step{true, at, 0, 0, 0, false, 0, next}; }

TEST(TrimPacer, TrimsAtAPaceThatBacksOffForRecurringWorkAndComesForwardAfterARelease) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"little free memory is left alone",
       {LookAt(100, 10, 150, false, 0, 60), LookAt(100, 20, 160, false, 0, 90)}},
      {"memory freed once is handed back, and the pace stays",
       {LookAt(100, 200, 350, true, 160, 60), LookAt(100, 10, 160, false, 0, 90), LookAt(100, 10, 160, false, 0, 120)}},
      {"free memory handed back already is not trimmed again",
       {LookAt(100, 200, 350, true, 160, 60), LookAt(100, 200, 120, false, 0, 90),
        LookAt(100, 3000, 120, false, 0, 120)}},
      {"a recurring burst that takes its pages back slows the trimmer down to its limit",
       {LookAt(100, 200, 350, true, 160, 60), LookAt(100, 200, 350, true, 160, 120),
        LookAt(100, 200, 350, true, 160, 240), LookAt(100, 200, 350, true, 160, 480),
        LookAt(100, 200, 350, true, 160, 960), LookAt(100, 200, 350, true, 160, 1440)}},
      {"once the burst ends the trimmer looks at its first pace again",
       {LookAt(100, 200, 350, true, 160, 60), LookAt(100, 200, 350, true, 160, 120),
        LookAt(100, 200, 170, true, 160, 150), LookAt(100, 10, 160, false, 0, 180)}},
      {"the heap in use growing is not pages coming back",
       {LookAt(100, 200, 350, true, 160, 60), LookAt(250, 40, 320, true, 300, 90)}},
      {"pages half back count as back",
       {LookAt(100, 200, 350, true, 150, 60), LookAt(100, 100, 250, true, 150, 120)}},
      {"a release is looked at soon however far the back-off pushed the next look, and the back-off stays",
       {LookAt(100, 200, 350, true, 160, 60), LookAt(100, 200, 350, true, 160, 120),
        LookAt(100, 200, 350, true, 160, 240), LookAt(100, 200, 350, true, 160, 480),
        LookAt(100, 200, 350, true, 160, 960), ReleaseAt(500, 502), LookAt(100, 3000, 3200, true, 160, 982)}},
      {"releases that come together make one look",
       {ReleaseAt(10, 12), ReleaseAt(11, 12), LookAt(100, 3000, 3200, true, 160, 42), ReleaseAt(20, 22),
        LookAt(100, 3000, 120, false, 0, 52)}},
      {"a release never puts off a look that comes sooner", {ReleaseAt(29, 30), LookAt(100, 10, 150, false, 0, 60)}},
      {"releases that keep coming bring looks no closer together than the gap",
       {LookAt(100, 10, 150, false, 0, 60), ReleaseAt(31, 40), LookAt(100, 10, 150, false, 0, 70), ReleaseAt(41, 50)}},
      {"a look that held the heap for long keeps the next one ten times as long away",
       {LookAt(100, 200, 350, true, 160, 60, 2), ReleaseAt(31, 50), LookAt(100, 10, 160, false, 0, 80),
        ReleaseAt(51, 60)}},
      {"live data freed over several looks is not pages coming back",
       {LookAt(100, 200, 200, true, 160, 60), LookAt(20, 280, 170, true, 60, 90), LookAt(20, 280, 50, false, 0, 120)}},
  };
  for (const auto& c : cases) {
    const SteadyTime start{};
    TrimPacer pacer(seconds(30), seconds(480), 32 * kMiB, start);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.release) {
        pacer.Released(start + seconds(s.at));
      } else {
        const HeapFigures heap{s.in_use * kMiB, s.free * kMiB, 0};
        EXPECT_EQ(pacer.Look(pacer.next(), heap, s.resident * kMiB), s.trims) << c.name << ", step " << i;
        if (s.trims) pacer.Trimmed(s.resident * kMiB, s.resident_after * kMiB);
        pacer.Took(seconds(s.took));
      }
      EXPECT_EQ(pacer.next() - start, seconds(s.next)) << c.name << ", step " << i;
    }
  }
}

TEST(TrimPacer, PutsOffLooksWhileTheProcessIsBusyForAtMostItsLongestWait) {
  const int retry = static_cast<int>(kBusyRetry.count());
  const HeapFigures heap{100 * kMiB, 200 * kMiB, 0};
  {
    // Looks in turn, each at the time the pacer asks for: busy or not, and the next look after it.
    struct Look {
      bool busy;
      int next;  // seconds from the start
    };
    const std::vector<Look> looks = {
        {true, 30 + retry}, {true, 30 + 2 * retry}, {false, 30 + 2 * retry + 30}, {true, 30 + 2 * retry + 30 + retry}};
    const SteadyTime start{};
    TrimPacer pacer(seconds(30), seconds(480), 32 * kMiB, start);
    for (std::size_t i = 0; i < looks.size(); ++i) {
      if (looks[i].busy) {
        EXPECT_TRUE(pacer.PutOff(pacer.next())) << "look " << i;
      } else {
        EXPECT_TRUE(pacer.Look(pacer.next(), heap, 350 * kMiB)) << "look " << i;
        pacer.Trimmed(350 * kMiB, 160 * kMiB);
      }
      EXPECT_EQ(pacer.next() - start, seconds(looks[i].next)) << "look " << i;
    }
  }
  // Busy without end: put off until the longest wait after the first look put off, then taken.
  const SteadyTime start{};
  TrimPacer pacer(seconds(30), seconds(480), 32 * kMiB, start);
  int put_off = 0;
  while (pacer.PutOff(pacer.next())) ++put_off;
  EXPECT_EQ(pacer.next() - start, seconds(30 + 480));
  EXPECT_EQ(put_off, 480 / retry);
  EXPECT_TRUE(pacer.Look(pacer.next(), heap, 350 * kMiB));
  EXPECT_TRUE(pacer.PutOff(pacer.next())) << "a look taken starts the count again";
}

// Whether the mapping that holds `addr` is marked not for huge pages ("nh" in its VmFlags).
bool NoHugePages(const std::byte* addr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {  // a mapping's first line
      inside = lo <= a && a < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return (line + " ").find(" nh ") != std::string::npos;
    }
  }
  return false;
}

TEST(HeapPages, PartlyResidentRegionsAreKeptOffHugePages) {
  constexpr std::size_t kPages = kHugePage / 4096;
  struct Case {
    std::string name;
    std::vector<std::size_t> resident;  // pages resident in each region, in order
  };
  const std::vector<Case> cases = {
      {"whole and empty regions keep huge pages", {kPages, 0, kPages, 0}},
      {"a region with one page left is marked", {kPages, 1, kPages}},
      {"regions in part resident are marked, alone or in runs", {kPages / 2, 0, 7, kPages - 1, kPages, 1}},
  };
  for (const auto& c : cases) {
    const std::size_t size = (c.resident.size() + 1) * kHugePage;
    void* raw = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(raw, MAP_FAILED);
    const auto aligned = (reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
    auto* base = reinterpret_cast<std::byte*>(aligned);
    std::size_t want = 0;
    for (std::size_t r = 0; r < c.resident.size(); ++r) {
      std::byte* region = base + r * kHugePage;
      if (c.resident[r] == 0) continue;
      std::memset(region, 1, kHugePage);
      if (c.resident[r] < kPages) {
        ::madvise(region + c.resident[r] * 4096, kHugePage - c.resident[r] * 4096, MADV_DONTNEED);
        ++want;
      }
    }
    std::byte* end = base + c.resident.size() * kHugePage;
    EXPECT_EQ(KeepHugePagesOffPartlyUsed(base, end), want) << c.name;
    for (std::size_t r = 0; r < c.resident.size(); ++r) {
      const bool partly = c.resident[r] > 0 && c.resident[r] < kPages;
      EXPECT_EQ(NoHugePages(base + r * kHugePage), partly) << c.name << ", region " << r;
    }
    ::munmap(raw, size);
  }
}

// The trimmer's wait ends for a noted release and for its stop signal, whatever its period.
TEST(HeapTrimmer, EndsWhenItsStopSignalClosesWhileReleasesAreNoted) {
  auto stop = StopSignal::New();
  std::promise<void> ended;
  std::thread trimmer([&] {
    RunHeapTrimmer(stop, std::chrono::hours(1), 32 * kMiB);
    ended.set_value();
  });
  for (int i = 0; i < 50; ++i) NoteHeapRelease();
  stop->Close();
  EXPECT_EQ(ended.get_future().wait_for(seconds(60)), std::future_status::ready);
  trimmer.join();
}

}  // namespace
}  // namespace torvane::base
