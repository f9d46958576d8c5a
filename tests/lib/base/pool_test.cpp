// The shared pools and loops: a blocked worker holds up nothing else, idle workers end, and a loop
// waits between its steps on the timer thread, ends by its step or at once by its stop signal.
#include "lib/base/pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "tests/lib/base/captured_log.h"

namespace torvane::base {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

// Waits (polling) up to a minute for pred.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WorkPool, ABlockedWorkerHoldsUpNothingAndIdleWorkersEnd) {
  WorkPool pool("test-pool", 0, 200ms);
  // A burst of short functions runs on the workers there are, not on a worker each.
  std::atomic<int> burst{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back(pool.Spawn("short", [&burst] { ++burst; }));
  for (const Task& t : tasks) ASSERT_TRUE(t.WaitFor(60s));
  EXPECT_EQ(burst.load(), 200);
  EXPECT_LE(pool.Workers(), 20u);

  auto release = StopSignal::New();
  Task blocked = pool.Spawn("blocked", [release] { release->Wait(); });
  std::atomic<int> ran{0};
  std::vector<Task> quick;
  for (int i = 0; i < 20; ++i) quick.push_back(pool.Spawn("quick", [&ran] { ++ran; }));
  for (const Task& t : quick) ASSERT_TRUE(t.WaitFor(60s));
  EXPECT_EQ(ran.load(), 20);
  EXPECT_FALSE(blocked.Done());
  release->Close();
  ASSERT_TRUE(blocked.WaitFor(60s));
  // Once idle for 200 ms every worker ends; a new function starts one again.
  EXPECT_TRUE(Eventually([&] { return pool.Workers() == 0; })) << pool.Workers() << " workers left";
  ASSERT_TRUE(pool.Spawn("later", [&ran] { ++ran; }).WaitFor(60s));
  EXPECT_EQ(ran.load(), 21);
}

// A pool whose worker thread cannot be started keeps its work and starts the worker again: the
// work runs once a thread can be had, and the failures, one episode, are logged once.
TEST(WorkPool, WorkRunsOnceAWorkerCanBeStartedAgain) {
  struct Case {
    std::string name;
    int failures;  // starts that find no thread before one does
  };
  CapturedLog log;
  for (const Case& tc : {Case{"one failed start", 1}, Case{"several failed starts", 5}}) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> starts{0};
    WorkPool pool("test-pool", 0, 200ms, [&](std::function<void()> run) {
      if (starts++ < tc.failures) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(std::move(run)).detach();
    });
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Spawn("queued", [&ran] { ran = true; }).WaitFor(60s)) << "the work waits with no worker";
    EXPECT_TRUE(ran);
    // (Under load the work may wait a whole spell for the started worker, and another is started.)
    EXPECT_GT(starts.load(), tc.failures);
    EXPECT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  }
  EXPECT_EQ(log.Count("could not start a thread for test-pool worker: Resource temporarily unavailable"), 1)
      << log.Text();
}

// The task of a function that throws is done all the same, and the throw is logged with its label.
TEST(WorkPool, AThrowIsLoggedAndEndsOnlyItsTask) {
  CapturedLog log;
  WorkPool pool("test-pool", 0, 1s);
  Task t = pool.Spawn("exploding job", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.WaitFor(60s));
  EXPECT_NE(log.Text().find("panic in exploding job (recovered): boom"), std::string::npos) << log.Text();
}

TEST(Loop, EndsWhenItsStepSaysSoWithoutItsStopHook) {
  std::atomic<int> steps{0}, stops{0};
  LoopOptions o;
  o.label = "counting loop";
  o.stop = StopSignal::New();
  o.step = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (++steps == 3) return std::nullopt;
    return 1ms;
  };
  o.on_stop = [&] { ++stops; };
  Task t = StartLoop(std::move(o));
  ASSERT_TRUE(t.WaitFor(60s));
  EXPECT_EQ(steps.load(), 3);
  EXPECT_EQ(stops.load(), 0);
}

// A loop that waits an hour between steps ends at once when its stop signal closes: its stop hook
// runs once, no step runs after it, and what the loop's functions hold is let go.
TEST(Loop, ItsStopEndsAWaitAtOnce) {
  std::atomic<int> steps{0}, stops{0};
  auto held = std::make_shared<int>(7);
  auto stop = StopSignal::New();
  LoopOptions o;
  o.label = "hourly loop";
  o.stop = stop;
  o.step = [&, held]() -> std::optional<std::chrono::nanoseconds> {
    ++steps;
    return 1h;
  };
  o.on_stop = [&, held] { ++stops; };
  Task t = StartLoop(std::move(o));
  ASSERT_TRUE(Eventually([&] { return steps.load() == 1; }));
  EXPECT_FALSE(t.WaitFor(50ms));
  stop->Close();
  ASSERT_TRUE(t.WaitFor(60s));
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(held.use_count(), 1);

  // A loop whose stop signal is closed already runs nothing.
  LoopOptions late;
  late.stop = stop;
  late.step = [&]() -> std::optional<std::chrono::nanoseconds> {
    ++steps;
    return 1ms;
  };
  late.on_stop = [&] { ++stops; };
  EXPECT_TRUE(StartLoop(std::move(late)).Done());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace torvane::base
