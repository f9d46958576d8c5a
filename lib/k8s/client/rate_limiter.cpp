#include "lib/k8s/client/rate_limiter.h"

#include <thread>

#include "lib/k8s/client/errors.h"

namespace torvane::k8s {

RateLimiter::RateLimiter(double qps, int burst, base::Clock& clock)
    : qps_(qps), burst_(burst < 1 ? 1 : burst), clock_(clock), tokens_(burst_), last_(clock.Now()) {}

void RateLimiter::Refill(base::SysTime now) {
  if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * qps_);
    last_ = now;
  }
}

bool RateLimiter::TryAccept() {
  if (qps_ <= 0) return true;
  std::lock_guard lock(mu_);
  Refill(clock_.Now());
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  return false;
}

std::chrono::nanoseconds RateLimiter::Reserve() {
  if (qps_ <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard lock(mu_);
  Refill(clock_.Now());
  tokens_ -= 1;
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<long long>(-tokens_ / qps_ * 1e9));
}

base::Status RateLimiter::Wait(const Context& ctx) {
  if (ctx.Canceled()) return std::unexpected(CanceledError());
  auto delay = Reserve();
  if (delay.count() == 0) return base::Ok();
  auto until = std::chrono::steady_clock::now() + delay;
  auto give_back = [&] {
    std::lock_guard lock(mu_);
    tokens_ += 1;
  };
  if (until > ctx.deadline) {
    give_back();
    return std::unexpected(TimeoutError("client rate limiter Wait returned an error: rate: Wait(n=1) would exceed context deadline"));
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, ctx.stop, until, [] { return false; });
  if (ctx.Canceled()) {
    give_back();
    if (ctx.Expired()) return std::unexpected(TimeoutError("client rate limiter Wait returned an error: context deadline exceeded"));
    return std::unexpected(CanceledError());
  }
  return base::Ok();
}

}  // namespace torvane::k8s
