#include "lib/base/clock.h"

namespace torvane::base {

namespace {

class SystemClockImpl final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: detached threads read it until the process has ended, static destructors included.
  static auto* clock = new SystemClockImpl();
  return *clock;
}

}  // namespace torvane::base
