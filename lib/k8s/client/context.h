// The cancellation and deadline of one call into the API client (Go's context.Context for this
// library): a stop token that cancels the call from any thread and an optional deadline. Cheap to
// copy; a default Context never cancels and has no deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace torvane::k8s {

struct Context {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::stop_token stop;
  TimePoint deadline = TimePoint::max();

  // This context with the deadline moved to at most now + d.
  Context WithTimeout(std::chrono::steady_clock::duration d) const {
    Context c = *this;
    TimePoint t = std::chrono::steady_clock::now() + d;
    if (t < c.deadline) c.deadline = t;
    return c;
  }
  bool Canceled() const { return stop.stop_requested(); }
  bool Expired() const { return deadline != TimePoint::max() && std::chrono::steady_clock::now() >= deadline; }
};

// The largest answer body a call takes unless it asks for less (RawRequest::max_body): callers that
// read what a pod or a service inside the cluster sends ask for less.
inline constexpr std::uint64_t kMaxBody = 4ull << 30;

}  // namespace torvane::k8s
