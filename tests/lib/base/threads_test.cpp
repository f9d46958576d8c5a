// Starting threads when the process refuses them (pthread_create failing with EAGAIN, as under a pids
// limit): the log of refusal episodes, the ways to start a thread, and the process's shared threads
// (context deadlines, the pools' timer thread, the pools). A program of its own, since it stands in
// for pthread_create.
#include "lib/base/threads.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "lib/base/blocking.h"
#include "lib/base/pool.h"
#include "lib/base/runtime.h"
#include "tests/lib/base/captured_log.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::base {
namespace {

using namespace std::chrono_literals;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

// ---- the log of episodes

// The lines a ThreadStartLog writes as refusals and starts come at chosen moments: one when an
// episode begins, with the cause; none while it lasts; one with the count when a thread starts a
// quiet period after the last refusal.
TEST(ThreadStartLog, SaysOncePerEpisodeHowManyThreadsCouldNotStart) {
  const std::string first = "could not start a thread for scrape: Resource temporarily unavailable (further refusals "
                            "are counted until threads start again)";
  struct Step {
    std::chrono::seconds at;  // since the case began
    bool refused;             // else a thread started
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"starts alone log nothing", {{0s, false}, {70s, false}}, {}},
      {"a lasting limit is one episode",
       {{0s, true}, {1s, true}, {2s, false}, {30s, true}, {59s, false}, {89s, true}, {149s, false}},
       {first, "threads start again: 4 could not be started in 1m29s"}},
      {"a start within the quiet period keeps the episode open",
       {{0s, true}, {59s, false}, {60s, false}},
       {first, "threads start again: 1 could not be started in 0s"}},
      {"a refusal after the quiet period begins another episode",
       {{0s, true}, {10s, true}, {75s, true}, {140s, false}},
       {first, "threads start again: 2 could not be started in 10s", first,
        "threads start again: 1 could not be started in 0s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SysTime start = FromUnixSeconds(1'700'000'000);
    ManualClock clock(start);
    std::vector<std::string> lines;
    ThreadStartLog log(clock, [&](std::string_view line) { lines.emplace_back(line); });
    for (const Step& s : c.steps) {
      clock.Set(start + s.at);
      if (s.refused) {
        log.Refused("scrape", "Resource temporarily unavailable");
      } else {
        log.Started();
      }
    }
    EXPECT_EQ(lines, c.want);
  }
}

// ---- starting threads

// Each way to start a thread, refused: the caller gets the refusal as an error, the function never
// runs and what it held is let go before the call returns; the next start works again.
TEST(StartThread, ARefusalIsAnErrorAndTheFunctionNeverRuns) {
  struct Case {
    std::string name;
    // Starts fn; the refusal's error when refused.
    std::function<std::optional<Error>(std::function<void()>)> start;
  };
  const std::vector<Case> cases = {
      {"StartThread",
       [](std::function<void()> fn) -> std::optional<Error> {
         auto t = StartThread("test", std::move(fn));
         if (!t) return t.error();
         t->join();
         return std::nullopt;
       }},
      {"StartDetached",
       [](std::function<void()> fn) -> std::optional<Error> {
         auto st = StartDetached("test", std::move(fn));
         if (!st) return st.error();
         return std::nullopt;
       }},
      {"TrySpawnThread",
       [](std::function<void()> fn) -> std::optional<Error> {
         auto task = TrySpawnThread("test", Context::Background(), [fn](const auto&) { fn(); });
         if (!task) return task.error();
         task->Wait();
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused_ran = StopSignal::New();
    auto held = std::make_shared<int>(1);
    std::optional<Error> err;
    {
      ScopedThreadRefusal refuse({.refuse = 1, .counted = ThreadRefusal::kThisThread});
      err = c.start([refused_ran, held] { refused_ran->Close(); });
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(kThreadRefusedTag)) << err->Message();
    EXPECT_EQ(err->Code(), 503);
    EXPECT_EQ(err->Message(), "cannot start a thread: Resource temporarily unavailable");
    EXPECT_EQ(held.use_count(), 1) << "the function was kept";
    auto ran = StopSignal::New();
    EXPECT_FALSE(c.start([ran] { ran->Close(); }).has_value());
    EXPECT_TRUE(ran->WaitFor(60s));
    EXPECT_FALSE(refused_ran->Closed());
  }
}

// RunOnThreads does all the work with the threads it could start, and on the calling thread when it
// could start none.
TEST(RunOnThreads, DoesAllTheWorkWithTheThreadsItCouldStart) {
  struct Case {
    std::string name;
    ThreadRefusal plan;
    std::size_t want_threads;
  };
  const std::vector<Case> cases = {
      {"none refused", {.refuse = 0, .counted = ThreadRefusal::kThisThread}, 8},
      {"the later ones refused", {.pass = 3, .refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}, 3},
      {"every other one refused", {.every = 2, .counted = ThreadRefusal::kThisThread}, 4},
      {"all refused", {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> next{0};
    std::vector<std::atomic<int>> done(100);
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    std::size_t threads = 0;
    {
      ScopedThreadRefusal refuse(c.plan);
      threads = RunOnThreads("test", 8, [&] {
        {
          std::lock_guard lock(mu);
          ran_on.insert(std::this_thread::get_id());
        }
        for (int i = next++; i < 100; i = next++) ++done[i];
      });
    }
    EXPECT_EQ(threads, c.want_threads);
    for (const auto& d : done) EXPECT_EQ(d.load(), 1);
    EXPECT_EQ(ran_on.contains(std::this_thread::get_id()), c.want_threads == 0);
  }
}

// A call off the coroutine that finds no thread for it fails with the refusal without running; one
// that throws fails as a panic.
TEST(RunBlocking, FailsWithTheRefusalOrThePanicWhenTheCallGaveNoResult) {
  struct Case {
    std::string name;
    std::optional<ThreadRefusal> plan;
    bool throws;
    std::string want;  // the error's text
    bool refused;      // the error is the refusal
  };
  const std::vector<Case> cases = {
      {"no thread for it", ThreadRefusal{.refuse = 1, .counted = ThreadRefusal::kThisThread}, false,
       "cannot start a thread: Resource temporarily unavailable", true},
      {"it threw", std::nullopt, true, "test: the call ended in a panic", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::atomic<int> ran{0};
    std::optional<Result<int>> got;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          std::function<int()> fn = [&ran, throws = c.throws] {
            ++ran;
            if (throws) throw std::runtime_error("broke");
            return 1;
          };
          got = co_await RunBlocking<int>("test", std::move(fn));
        },
        boost::asio::detached);
    {
      std::optional<ScopedThreadRefusal> refuse;
      if (c.plan) refuse.emplace(*c.plan);
      io.run();
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().Message(), c.want);
    EXPECT_EQ(got->error().Is(kThreadRefusedTag), c.refused);
    EXPECT_EQ(ran.load(), c.refused ? 0 : 1);
  }
}

// ---- the process's shared threads
//
// Each starts on first use, so each case runs in a process of its own (a death test's child, which
// runs the case alone), where the first use meets the refusals.

class SharedThreads : public ::testing::Test {
 protected:
  SharedThreads() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A deadline set while the deadlines' thread cannot be started fires once a later deadline starts it.
TEST_F(SharedThreads, ADeadlineWaitsForTheThreadALaterDeadlineStarts) {
  EXPECT_EXIT(
      {
        std::shared_ptr<Context> early;
        {
          ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll});
          early = Context::WithTimeout(Context::Background(), 1ms);
        }
        // Long enough not to have passed when it is set (a deadline passed already starts nothing).
        auto later = Context::WithTimeout(Context::Background(), 1h);
        std::exit(early->DoneSignal()->WaitFor(60s) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A loop started while neither the timer thread nor a worker can be had runs once they can: a later
// loop starts the timer thread, and the pool its worker.
TEST_F(SharedThreads, ALoopWaitsForTheTimerThreadALaterLoopStarts) {
  EXPECT_EXIT(
      {
        std::atomic<int> steps{0};
        auto loop = [&steps] {
          LoopOptions o;
          o.label = "test loop";
          o.step = [&steps]() -> std::optional<std::chrono::nanoseconds> {
            ++steps;
            return std::nullopt;
          };
          return StartLoop(std::move(o));
        };
        Task early;
        {
          ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll});
          early = loop();
        }
        Task later = loop();
        std::exit(early.WaitFor(60s) && later.WaitFor(60s) && steps.load() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Work posted to a served context none of whose threads could be started runs once threads can be
// had again, though nothing asks for the context afterwards: its starts are tried again on the timer
// thread. And the timer thread itself, refused at every use so far, starts at TryTimerThreadAgain,
// which the daemon's main thread calls on a pace: the loop that waits on it then runs, though no
// later loop comes.
TEST_F(SharedThreads, ARefusedStartIsTriedAgainThoughNothingAsksAgain) {
  struct Case {
    std::string name;
    bool timer_refused;  // else the timer thread runs, and the served context's threads are refused
  };
  for (const Case& c : {Case{"the threads of a served context", false}, Case{"the timer thread", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::atomic<bool> ran{false};
          if (!c.timer_refused) RunOnTimerThreadAfter(0ms, [] {});
          {
            ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll});
            if (c.timer_refused) {
              LoopOptions o;
              o.label = "test loop";
              o.step = [&ran]() -> std::optional<std::chrono::nanoseconds> {
                ran = true;
                return std::nullopt;
              };
              (void)StartLoop(std::move(o));
            } else {
              // Never destroyed, as the process's served contexts.
              auto* served = new ServedContext("test-served", 2);
              boost::asio::post(served->Get(), [&ran] { ran = true; });
            }
          }
          for (auto until = std::chrono::steady_clock::now() + 60s; !ran && std::chrono::steady_clock::now() < until;) {
            if (c.timer_refused) (void)TryTimerThreadAgain();
            std::this_thread::sleep_for(10ms);
          }
          std::exit(ran ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A pool that cannot start a worker keeps its work, which runs once a thread can be had.
TEST(WorkPoolRefused, WorkWaitsForAWorkerAndRunsOnceOneStarts) {
  WorkPool pool("test-pool", 0, 200ms);  // made before the refusals: the timer thread runs
  std::atomic<int> ran{0};
  Task task;
  {
    ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll});
    task = pool.Spawn("queued", [&ran] { ++ran; });
    EXPECT_EQ(pool.Workers(), 0u);
  }
  ASSERT_TRUE(task.WaitFor(60s));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace torvane::base
