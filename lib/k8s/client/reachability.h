// Whether a server answers, as the probes of its clients' informers last found it. Informers waiting
// out a back-off after the server went silent (no answer at all: refused, reset, timed out) take
// turns to ask it for /version, one probe at a time per server (every client of the same server
// address and proxy shares one Reachability, see Client::reachability), and all go back to it as
// soon as one probe finds it answering again, instead of each sleeping out a back-off that has
// grown to 30 s.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace torvane::k8s {

class Reachability {
 public:
  using Clock = std::chrono::steady_clock;

  // Claims the next probe: true when no probe is under way and the last one started at least
  // `interval` before `now`. The caller then reports the outcome with ProbeDone.
  bool ClaimProbe(Clock::time_point now, Clock::duration interval) {
    std::lock_guard lock(mu_);
    if (probing_ || (started_ && now - last_ < interval)) return false;
    probing_ = true;
    started_ = true;
    last_ = now;
    return true;
  }

  // The claimed probe's outcome: whether the server gave any HTTP answer. An answer after a probe
  // that got none counts as the server's return.
  void ProbeDone(bool answered) {
    std::lock_guard lock(mu_);
    probing_ = false;
    if (answered && silent_) returns_.fetch_add(1);
    silent_ = !answered;
  }

  // Whether the last probe got no answer.
  bool Silent() {
    std::lock_guard lock(mu_);
    return silent_;
  }

  // How many times a probe found the server answering after the one before it had found it silent.
  std::uint64_t Returns() const { return returns_.load(); }

 private:
  std::mutex mu_;  // guards the fields below
  bool probing_ = false;
  bool started_ = false;  // a probe was ever claimed
  bool silent_ = false;   // the last probe got no answer
  Clock::time_point last_;  // when the last probe was claimed
  std::atomic<std::uint64_t> returns_{0};
};

}  // namespace torvane::k8s
