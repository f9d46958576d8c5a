// A token bucket (QPS and burst), the client-side rate limit of one API client. The bucket starts
// full; tokens come back at `qps` per second up to `burst`. Time is read from an injected clock, so
// tests count tokens without waiting. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/k8s/client/context.h"

namespace torvane::k8s {

class RateLimiter {
 public:
  // qps <= 0 means no limit.
  RateLimiter(double qps, int burst, base::Clock& clock = base::SystemClock());

  // Takes a token when one is there; false (nothing taken) otherwise.
  bool TryAccept();
  // Takes a token, possibly on credit, and returns how long the caller must wait before using it
  // (zero when one was there).
  std::chrono::nanoseconds Reserve();
  // Takes a token, sleeping until it is due; fails with the context's error when the context is
  // canceled or would expire before then (the token is then given back).
  base::Status Wait(const Context& ctx);

  double qps() const { return qps_; }
  int burst() const { return burst_; }

 private:
  void Refill(base::SysTime now);

  const double qps_;
  const int burst_;
  base::Clock& clock_;
  std::mutex mu_;  // guards tokens_, last_
  double tokens_;
  base::SysTime last_;
};

}  // namespace torvane::k8s
