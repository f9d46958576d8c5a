// The injectable clock that every time rule of the daemon reads. Production code takes a `Clock&`
// (or uses `SystemClock()`); tests hand in a `ManualClock` and move it by hand.
//
// Two readings: the wall clock (Now), for times that are shown or stored, and a steady one
// (SteadyNow), for intervals that must not jump when the wall clock is stepped (how long a stream
// has waited, when a refresh is due).
#pragma once

#include <chrono>
#include <mutex>

namespace torvane::base {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual SysTime Now() const = 0;
  // A monotonic time: it never goes back and a step of the wall clock does not move it. Only the
  // distance between two readings means anything.
  virtual SteadyTime SteadyNow() const = 0;
};

// The real clock; the returned reference lives for the whole process. Thread-safe.
Clock& SystemClock();

// A clock that only moves when told to. Thread-safe. Advance moves both readings; Set steps the wall
// clock alone, as an operator or NTP does, and the steady reading stays where it was.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start) : now_(start) {}
  SysTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  SteadyTime SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void Set(SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;  // guards now_ and steady_
  SysTime now_;
  // Far from the epoch, so that a reading is never the zero that callers may keep for "none".
  SteadyTime steady_{std::chrono::hours(24)};
};

// Unix seconds of a time point (floor).
inline std::int64_t UnixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline SysTime FromUnixSeconds(std::int64_t s) { return SysTime(std::chrono::seconds(s)); }

}  // namespace torvane::base
