// Shared background threads for the periodic and occasional work of many owners (every connected
// cluster's loops, sweeps and probes), so that an owner holds no thread of its own while it waits:
//
//   WorkPool   runs posted functions on worker threads. Work posted while a worker runs waits for
//              it to come free; when some has waited kStarved, one more worker (an idle one, or a
//              new one) takes it, and another after each further kStarved. A worker ends after an
//              idle spell (the one idle longest goes first). So a burst of short functions runs on
//              one worker, a function that blocks holds one worker and delays the rest by at most
//              kStarved, and a pool without work keeps no thread.
//   StartLoop  runs a step on a pool again and again, each after a wait the step chose. The waits
//              of every loop of the process share one timer thread, which runs nothing else.
//
// The process's pools (SharedWorkers, LowPriorityWorkers) and the timer thread start on first use
// and serve until the process ends; a start that was refused is tried again (the timer thread's at
// its next use and by TryTimerThreadAgain). Every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/runtime.h"

namespace torvane::base {

class WorkPool {
 public:
  static constexpr std::chrono::milliseconds kStarved{10};

  // Starts a detached thread that runs its argument, or throws std::system_error when no thread
  // can be had (as std::thread does).
  using ThreadStarter = std::function<void(std::function<void()>)>;

  // `name` names the threads (Linux keeps 15 characters). `nice` lowers their scheduling priority
  // by that much (Linux keeps a nice value per thread, and threads they start inherit it). A worker
  // ends once it has had nothing to do for `idle`. `start` starts the workers' threads (null: a
  // std::thread each). When no thread can be had, the refusal goes to the process's log of them
  // (ThreadStarts, lib/base/threads.h), and the start is tried again every kStarved while work
  // waits.
  WorkPool(std::string name, int nice, std::chrono::nanoseconds idle, ThreadStarter start = nullptr);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Only for pools whose work has all ended: workers still running keep using the pool.
  ~WorkPool();

  // Runs fn on a worker under Recover(label); the task is done once fn has returned (normally or
  // by an exception) and the captures of fn are gone. Never blocks.
  Task Spawn(std::string label, std::function<void()> fn);
  // Runs fn on a worker; fn must not throw. Never blocks.
  void Post(std::function<void()> fn);

  // Workers alive now, and of those the idle ones.
  std::size_t Workers() const;
  std::size_t IdleWorkers() const;

 private:
  // One idle worker, waiting for the function handed to it.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> job;  // set by Post, guarded by mu_
  };
  void Work();
  // Hands fn to the worker idle the shortest time; mu_ held, an idle worker there.
  void HandLocked(std::function<void()> fn);
  // Starts a worker; false when no thread can be had. mu_ not held.
  bool StartWorker();
  // Looks kStarved from now whether work still waits (see the header comment).
  void Watch();
  struct Watcher;  // its timer (pool.cpp)

  const std::string name_;
  const int nice_;
  const std::chrono::nanoseconds idle_;
  const ThreadStarter start_;
  mutable std::mutex mu_;  // guards the fields below and every Idle::job
  std::deque<std::function<void()>> pending_;  // posted while no worker was idle
  std::vector<Idle*> idle_workers_;  // the most recently idle last
  std::size_t workers_ = 0;
  std::size_t running_ = 0;  // workers running a function
  bool watching_ = false;  // a look at waiting work is due
  bool closing_ = false;   // the destructor runs: idle workers end
  std::unique_ptr<Watcher> watcher_;
  std::condition_variable gone_;  // notified when a worker ends (the destructor waits on it)
};

// The daemon's pool for background work of its clusters; workers end after 10 s without work.
WorkPool& SharedWorkers();
// The same at a lower scheduling priority (nice 10 over the daemon's), for work that must yield the
// CPU to the rest (the metrics store's sampling cycles).
WorkPool& LowPriorityWorkers();

struct LoopOptions {
  std::string label;  // the Recover label of every step
  WorkPool* pool = nullptr;  // where the steps run; SharedWorkers() when null
  // Ends the loop when it closes: a wait under way ends at once, and no step starts afterwards.
  std::shared_ptr<StopSignal> stop;
  std::chrono::nanoseconds first{0};  // the wait before the first step
  // One round: returns the wait before the next, or nullopt to end the loop. A step that throws is
  // logged (Recover) and ends the loop.
  std::function<std::optional<std::chrono::nanoseconds>()> step;
  // Runs once, on the pool, when the loop ends because `stop` closed (not when a step ended it).
  std::function<void()> on_stop;
};

// Runs fn once `d` has passed, on the process's timer thread. fn must be short and must not block:
// every wait of the process's pools and loops shares that thread. (When its thread cannot be started,
// fn waits for a later use of the timer thread, or TryTimerThreadAgain, to start it.)
void RunOnTimerThreadAfter(std::chrono::nanoseconds d, std::function<void()> fn);

// Tries again to start the timer thread when its start was refused at its uses so far; true when it
// runs, or has not been wanted yet. Every wait of the pools and loops, and every retry of a refused
// start of a shared thread (ServedContext), waits on that thread: were its start refused while the
// process starts its loops, nothing would ask for it again once threads can be had. A thread that
// is sure to run (the daemon's main thread) therefore calls this on a pace while it answers false,
// and learns when to begin from OnTimerThreadMissing.
bool TryTimerThreadAgain();
// Calls `missing` whenever a use of the timer thread finds it not running (its start refused), on the
// using thread, which may hold locks of its own: `missing` must only wake someone. One at a time: a
// later call replaces it, and null removes it (a call under way may still end afterwards, so
// `missing` owns what it touches).
void OnTimerThreadMissing(std::function<void()> missing);

// Starts a loop (see the header comment) and returns at once. The task is done once the loop has
// ended, nothing of it runs any more, and the captures of its functions are gone. With `stop`
// closed already, nothing runs (not even on_stop) and the task is done.
Task StartLoop(LoopOptions opts);

}  // namespace torvane::base
