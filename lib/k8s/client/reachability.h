// Whether a server answers, as the probes of its clients' informers last found it. Informers waiting
// out a back-off after the server went silent (no answer at all: refused, reset, timed out) wait
// together: one of them, the prober, asks the server for /version once per probe interval, and the
// others sleep until their back-off ends or until a probe finds the server answering again, which
// ends every wait at once (instead of each sleeping out a back-off that has grown to 30 s). When the
// prober's own wait ends, the probing passes to another waiter, which holds it from then on. Every client of the same server
// address and proxy shares one Reachability (see Client::reachability), so a silent server is probed
// once per interval however many clients and informers wait for it, and only the prober wakes for it.
//
// Thread safety: every member may be called from any thread. The wake functions are called without
// the lock held and must not block.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace torvane::k8s {

class Reachability {
 public:
  using Clock = std::chrono::steady_clock;

  // One waiter's part, for as long as the object lives: `wake` is called when a probe finds the
  // server back, and when the probing passes to this waiter.
  class Waiting {
   public:
    Waiting(Reachability& r, std::function<void()> wake) : r_(r), id_(r.Join(std::move(wake))) {}
    ~Waiting() { r_.Leave(id_); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Claims the next probe for this waiter: true when it is the prober (or the probing is free,
    // and it becomes the prober), no probe is under way, and the last one started at least
    // `interval` before `now`. The caller then reports the outcome with ProbeDone.
    bool ClaimProbe(Clock::time_point now, Clock::duration interval) { return r_.Claim(id_, now, interval); }
    // When this waiter should look again, unless woken before: the next probe's time for the
    // prober (or while the probing is free), never for the others.
    Clock::time_point NextLook(Clock::time_point now, Clock::duration interval) { return r_.Next(id_, now, interval); }

   private:
    Reachability& r_;
    const std::uint64_t id_;
  };

  // Claims the next probe for a caller outside the waiters (see Waiting::ClaimProbe): true when no
  // probe is under way and the last one started at least `interval` before `now`.
  bool ClaimProbe(Clock::time_point now, Clock::duration interval) { return Claim(0, now, interval); }

  // The claimed probe's outcome: whether the server gave any HTTP answer. An answer after a probe
  // that got none counts as the server's return, and wakes every waiter.
  void ProbeDone(bool answered) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      probing_ = false;
      if (answered) answers_.fetch_add(1);
      if (answered && silent_) {
        returns_.fetch_add(1);
        for (const auto& w : waiters_) wake.push_back(w.wake);
      }
      silent_ = !answered;
    }
    for (const auto& w : wake) w();
  }

  // Whether the last probe got no answer.
  bool Silent() {
    std::lock_guard lock(mu_);
    return silent_;
  }

  // How many times a probe found the server answering after the one before it had found it silent.
  std::uint64_t Returns() const { return returns_.load(); }
  // How many probes found the server answering, whatever the one before found.
  std::uint64_t Answers() const { return answers_.load(); }

 private:
  struct Waiter {
    std::uint64_t id;
    std::function<void()> wake;
  };

  std::uint64_t Join(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    waiters_.push_back(Waiter{id, std::move(wake)});
    return id;
  }

  void Leave(std::uint64_t id) {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      std::erase_if(waiters_, [&](const Waiter& w) { return w.id == id; });
      if (prober_ != id) return;
      prober_ = 0;
      // The waiter that joined last takes over: the others joined earlier, so their back-offs
      // tend to end sooner. It holds the probing from now on, so that should it leave before its
      // first probe, its own leaving hands the probing on again (the others sleep until woken).
      if (!waiters_.empty()) {
        prober_ = waiters_.back().id;
        next = waiters_.back().wake;
      }
    }
    if (next) next();
  }

  bool Claim(std::uint64_t id, Clock::time_point now, Clock::duration interval) {
    std::lock_guard lock(mu_);
    if (id != 0 && prober_ != 0 && prober_ != id) return false;
    if (probing_ || (started_ && now - last_ < interval)) return false;
    if (id != 0) prober_ = id;
    probing_ = true;
    started_ = true;
    last_ = now;
    return true;
  }

  Clock::time_point Next(std::uint64_t id, Clock::time_point now, Clock::duration interval) {
    std::lock_guard lock(mu_);
    if (prober_ != 0 && prober_ != id) return Clock::time_point::max();
    return started_ ? std::max(now, last_ + interval) : now;
  }

  std::mutex mu_;  // guards the fields below
  bool probing_ = false;
  bool started_ = false;  // a probe was ever claimed
  bool silent_ = false;   // the last probe got no answer
  Clock::time_point last_;  // when the last probe was claimed
  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
  std::uint64_t prober_ = 0;  // the waiter that probes; 0 while none does
  std::atomic<std::uint64_t> returns_{0};
  std::atomic<std::uint64_t> answers_{0};
};

}  // namespace torvane::k8s
