// The injectable clock that every time rule of the daemon reads. Production code takes a `Clock&`
// (or uses `SystemClock()`); tests hand in a `ManualClock` and move it by hand.
#pragma once

#include <chrono>
#include <mutex>

namespace torvane::base {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual SysTime Now() const = 0;
};

// The real clock; the returned reference lives for the whole process. Thread-safe.
Clock& SystemClock();

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start) : now_(start) {}
  SysTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;  // guards now_
  SysTime now_;
};

// Unix seconds of a time point (floor).
inline std::int64_t UnixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline SysTime FromUnixSeconds(std::int64_t s) { return SysTime(std::chrono::seconds(s)); }

}  // namespace torvane::base
