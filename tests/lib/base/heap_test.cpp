#include "lib/base/heap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace torvane::base {
namespace {

using std::chrono::seconds;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One look of the trimmer and, when it trims, the resident memory right after the trim.
struct Look {
  std::size_t in_use, free, resident;  // MiB
  bool trims;                           // what the pacer should answer
  std::size_t resident_after = 0;       // MiB, when it trims
  int wait = 0;                         // seconds the pacer should wait after this look
};

TEST(TrimPacer, BacksOffWhileTrimmedPagesComeBackAndReturnsOnceTheyStayAway) {
  struct Case {
    std::string name;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"little free memory is left alone",
       {{100, 10, 150, false, 0, 30}, {100, 20, 160, false, 0, 30}}},
      {"memory freed once is handed back, and the pace stays",
       {{100, 200, 350, true, 160, 30}, {100, 10, 160, false, 0, 30}, {100, 10, 160, false, 0, 30}}},
      {"a recurring burst that takes its pages back slows the trimmer down to its limit",
       {{100, 200, 350, true, 160, 30},
        {100, 200, 350, true, 160, 60},
        {100, 200, 350, true, 160, 120},
        {100, 200, 350, true, 160, 240},
        {100, 200, 350, true, 160, 480},
        {100, 200, 350, true, 160, 480}}},
      {"once the burst ends the trimmer looks at its first pace again",
       {{100, 200, 350, true, 160, 30},
        {100, 200, 350, true, 160, 60},
        {100, 200, 170, true, 160, 30},
        {100, 10, 160, false, 0, 30}}},
      {"the heap in use growing is not pages coming back",
       {{100, 200, 350, true, 160, 30}, {250, 40, 320, true, 300, 30}}},
      {"pages half back count as back",
       {{100, 200, 350, true, 150, 30}, {100, 100, 250, true, 150, 60}}},
  };
  for (const auto& c : cases) {
    TrimPacer pacer(seconds(30), seconds(480), 32 * kMiB);
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const Look& l = c.looks[i];
      const HeapFigures heap{l.in_use * kMiB, l.free * kMiB, 0};
      EXPECT_EQ(pacer.Look(heap, l.resident * kMiB), l.trims) << c.name << ", look " << i;
      if (l.trims) pacer.Trimmed(l.resident * kMiB, l.resident_after * kMiB, heap);
      EXPECT_EQ(pacer.wait(), seconds(l.wait)) << c.name << ", look " << i;
    }
  }
}

}  // namespace
}  // namespace torvane::base
