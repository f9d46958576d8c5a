#include "lib/base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/log.h"
#include "lib/base/threads.h"
#include "tests/lib/base/captured_log.h"
#include "tests/lib/base/temp_dir.h"

namespace torvane::base {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ReadFile;
using testing::TempDir;

TEST(StopSignal, ClosesOnceForManyThreadsAndWaiters) {
  auto stop = StopSignal::New();
  std::atomic<int> callbacks{0}, woke{0};
  for (int i = 0; i < 16; ++i) stop->OnClose([&] { callbacks++; });
  asio::thread_pool pool(4);
  std::atomic<int> async_done{0};
  for (int i = 0; i < 32; ++i) {
    stop->AsyncWait(asio::bind_executor(pool, [&](boost::system::error_code ec) {
      EXPECT_FALSE(ec);
      async_done++;
    }));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] {
    stop->Wait();
    woke++;
  });
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { stop->Close(); });
  for (auto& t : threads) t.join();
  pool.join();
  EXPECT_TRUE(stop->Closed());
  EXPECT_EQ(callbacks.load(), 16);
  EXPECT_EQ(woke.load(), 8);
  EXPECT_EQ(async_done.load(), 32);
  // After closing: callbacks run at once, waits return at once.
  bool late = false;
  EXPECT_EQ(stop->OnClose([&] { late = true; }), 0u);
  EXPECT_TRUE(late);
  EXPECT_TRUE(stop->WaitFor(0ns));
}

TEST(StopSignal, RemovedCallbackAndChildren) {
  auto parent = StopSignal::New();
  bool ran = false;
  auto id = parent->OnClose([&] { ran = true; });
  parent->RemoveCallback(id);
  auto child = StopSignal::Child(parent);
  auto grandchild = StopSignal::Child(child);
  {
    auto dropped = StopSignal::Child(parent);  // unregisters itself when destroyed
  }
  EXPECT_FALSE(child->WaitFor(1ms));
  child->Close();  // closing a child leaves the parent open
  EXPECT_TRUE(grandchild->Closed());
  EXPECT_FALSE(parent->Closed());
  auto child2 = StopSignal::Child(parent);
  parent->Close();
  EXPECT_TRUE(child2->Closed());
  EXPECT_FALSE(ran);
}

TEST(StopSignal, CancelledAsyncWaitAborts) {
  asio::io_context io;
  auto stop = StopSignal::New();
  asio::cancellation_signal cancel;
  boost::system::error_code got;
  bool done = false;
  stop->AsyncWait(asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec) {
                                                  got = ec;
                                                  done = true;
                                                })));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();  // returns only once the wait no longer counts as work
  EXPECT_TRUE(done);
  EXPECT_EQ(got, asio::error::operation_aborted);
  stop->Close();  // nothing left to complete
}

TEST(StopSignal, RacesAgainstATimerInsideACoroutine) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto stop = StopSignal::New();
  int timer_won = 0, stop_won = 0;
  auto race = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(io, d);
    auto r = co_await (stop->AsyncWait(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
    (r.index() == 0 ? stop_won : timer_won)++;
  };
  // The losing wait on the open signal is cancelled, so nothing stays pending and run() returns.
  asio::co_spawn(io, race(1ms), asio::detached);
  io.run();
  EXPECT_EQ(timer_won, 1);
  io.restart();
  asio::co_spawn(io, race(1h), asio::detached);
  asio::post(io, [&] { stop->Close(); });
  io.run();
  EXPECT_EQ(stop_won, 1);
}

TEST(Context, CancellationAndDeadlinesFlowDown) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Context>(const std::shared_ptr<Context>& root)> make;
    bool cancel_root;
    std::string want;  // Err of the made context, "" = not done
  } cases[] = {
      {"cancelled by parent", [](auto& r) { return Context::WithCancel(r); }, true, "context canceled"},
      {"parent alive", [](auto& r) { return Context::WithCancel(r); }, false, ""},
      {"own deadline passes", [](auto& r) { return Context::WithTimeout(r, 1ms); }, false,
       "context deadline exceeded"},
      {"deadline already past", [](auto& r) { return Context::WithTimeout(r, -1s); }, false,
       "context deadline exceeded"},
      {"parent's deadline wins", [](auto& r) { return Context::WithCancel(Context::WithTimeout(r, 1ms)); },
       false, "context deadline exceeded"},
      {"far deadline, parent cancelled", [](auto& r) { return Context::WithTimeout(r, 1h); }, true,
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = Context::WithCancel(Context::Background());
    auto ctx = c.make(root);
    if (c.cancel_root) root->Cancel();
    if (c.want.empty()) {
      EXPECT_FALSE(ctx->Done());
      EXPECT_FALSE(ctx->Err().has_value());
      continue;
    }
    ctx->DoneSignal()->Wait();
    ASSERT_TRUE(ctx->Err().has_value());
    EXPECT_EQ(ctx->Err()->Message(), c.want);
  }
  auto bg = Context::Background();
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  auto child = Context::WithCancel(bg);
  child->Cancel();
  EXPECT_TRUE(child->Err()->Is(kCanceledTag));
  EXPECT_FALSE(bg->Done());
}

TEST(Context, ManyThreadsDeriveWaitAndDrop) {
  auto root = Context::WithCancel(Context::Background());
  std::atomic<int> expired{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto ctx = Context::WithTimeout(root, std::chrono::microseconds((i * 7 + t) % 500));
        auto far = Context::WithTimeout(ctx, 1h);  // dropped at once: must unregister cleanly
        if (i % 3 == 0) continue;
        ctx->DoneSignal()->Wait();
        if (ctx->Err()->Is(kDeadlineTag)) expired++;
        if (ctx->Err()->Is(kCanceledTag)) cancelled++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(expired.load() + cancelled.load(), 8 * 200);
  EXPECT_EQ(cancelled.load(), 0);
  // Cancelling the root reaches every live child exactly once.
  std::vector<std::shared_ptr<Context>> kids;
  for (int i = 0; i < 100; ++i) kids.push_back(Context::WithTimeout(root, 1h));
  root->Cancel();
  for (auto& k : kids) EXPECT_EQ(k->Err()->Message(), "context canceled");
}

TEST(Spawn, ThrowingTaskIsLoggedAndOthersGoOn) {
  CapturedLog log;
  asio::thread_pool pool(4);
  std::atomic<int> finished{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(Spawn(pool.get_executor(), fmt::format("worker {}", i), Context::Background(),
                          [i, &finished](const std::shared_ptr<Context>&) {
                            if (i % 5 == 0) throw std::runtime_error(fmt::format("bad input {}", i));
                            finished++;
                          }));
  }
  tasks.push_back(SpawnCoro(pool.get_executor(), "coro worker", Context::Background(),
                            [](std::shared_ptr<Context>) -> asio::awaitable<void> {
                              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                              throw std::logic_error("coroutine broke");
                            }));
  auto thread = TrySpawnThread("blocking worker", Context::Background(), [](const std::shared_ptr<Context>& ctx) {
    ctx->DoneSignal()->WaitFor(1ms);
    throw std::runtime_error("thread broke");
  });
  ASSERT_TRUE(thread.has_value()) << thread.error().Message();
  tasks.push_back(std::move(*thread));
  for (auto& t : tasks) t.Wait();
  pool.join();
  EXPECT_EQ(finished.load(), 16);
  EXPECT_NE(log.Text().find("panic in blocking worker (recovered): thread broke\n"), std::string::npos);
  const std::string text = log.Text();
  for (int i : {0, 5, 10, 15}) {
    EXPECT_NE(text.find(fmt::format("panic in worker {} (recovered): bad input {}\n", i, i)), std::string::npos);
  }
  EXPECT_NE(text.find("panic in coro worker (recovered): coroutine broke\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("panic in worker 1 "), std::string::npos);
}

TEST(Spawn, CoroutineEndsOnCancelAndOnDeadline) {
  CapturedLog log;
  asio::thread_pool pool(2);
  // Cancelled from outside while waiting on a long timer.
  std::atomic<bool> saw_abort{false};
  Task waiting = SpawnCoro(pool.get_executor(), "long wait", Context::Background(),
                           [&](std::shared_ptr<Context>) -> asio::awaitable<void> {
                             asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                             boost::system::error_code ec;
                             co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                             saw_abort = ec == asio::error::operation_aborted;
                           });
  waiting.Cancel();
  waiting.Wait();
  EXPECT_TRUE(saw_abort.load());
  // A deadline inherited from the parent ends a sleep early.
  std::atomic<int> slept{-1};
  auto parent = Context::WithTimeout(Context::Background(), 5ms);
  Task sleeper = SpawnCoro(pool.get_executor(), "sleeper", parent,
                           [&](std::shared_ptr<Context> ctx) -> asio::awaitable<void> {
                             slept = co_await SleepFor(1h, ctx->DoneSignal()) ? 1 : 0;
                           });
  sleeper.Wait();
  EXPECT_EQ(slept.load(), 0);
  EXPECT_EQ(sleeper.Ctx()->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(sleeper.Ctx()->Err()->Is(kDeadlineTag));
  // A short sleep with an open signal runs to its end.
  Task short_sleep = SpawnCoro(pool.get_executor(), "short", Context::Background(),
                               [&](std::shared_ptr<Context> ctx) -> asio::awaitable<void> {
                                 slept = co_await SleepFor(1ms, ctx->DoneSignal()) ? 1 : 0;
                               });
  short_sleep.Wait();
  EXPECT_EQ(slept.load(), 1);
  pool.join();
  EXPECT_EQ(log.Text().find("panic"), std::string::npos) << log.Text();
}

// A task whose context is closed from the deadline thread ends on its pool, and the pool goes at
// once: what the closing thread still holds of the task must not reach into the pool afterwards.
TEST(Spawn, APoolMayGoAsSoonAsItsCoroutineEndedOnADeadline) {
  for (int i = 0; i < 20; ++i) {
    auto pool = std::make_unique<asio::thread_pool>(1);
    auto parent = Context::WithTimeout(Context::Background(), 1ms);
    Task t = SpawnCoro(pool->get_executor(), "deadline", parent,
                       [](std::shared_ptr<Context> ctx) -> asio::awaitable<void> {
                         co_await SleepFor(1h, ctx->DoneSignal());
                       });
    // Runs on the deadline thread after the task's own close callback, while the task ends.
    t.Ctx()->DoneSignal()->OnClose([] { std::this_thread::sleep_for(20ms); });
    t.Wait();
    pool->join();
    pool.reset();
  }
}

TEST(Ticker, KeepsTickingAfterAThrowAndStopsOnSignal) {
  CapturedLog log;
  asio::thread_pool pool(2);
  auto stop = StopSignal::New();
  std::atomic<int> ticks{0};
  auto reached = StopSignal::New();
  auto ticker = StartTicker(pool.get_executor(), {"flaky tick", 1ms, 1ms, true}, stop, [&] {
    const int n = ++ticks;
    if (n == 2) throw std::runtime_error("tick two failed");
    if (n == 5) reached->Close();
  });
  reached->Wait();
  stop->Close();
  ticker->Stopped()->Wait();
  const int after_stop = ticks.load();
  EXPECT_GE(after_stop, 5);
  pool.join();
  EXPECT_EQ(ticks.load(), after_stop);  // no tick after the ticker stopped
  EXPECT_NE(log.Text().find("panic in flaky tick (recovered): tick two failed\n"), std::string::npos);
}

TEST(Ticker, StopBeforeFirstTick) {
  asio::thread_pool pool(1);
  std::atomic<int> ticks{0};
  auto ticker = StartTicker(pool.get_executor(), {"idle", 1h, 0ns, false}, nullptr, [&] { ticks++; });
  ticker->Stop();
  ticker->Stopped()->Wait();
  pool.join();
  EXPECT_EQ(ticks.load(), 0);
}

TEST(BoundedQueue, TryPushRefusesWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(4));
  q.Close();
  EXPECT_FALSE(q.TryPush(5));
  EXPECT_EQ(q.TryPopUpTo(10), (std::vector<int>{2, 4}));
  EXPECT_EQ(q.Pop(), std::nullopt);  // closed and drained: no wait
  EXPECT_EQ(q.PopFor(1h), std::nullopt);
}

TEST(BoundedQueue, EveryAcceptedItemArrivesOnceUnderManyThreads) {
  BoundedQueue<int> q(64);
  constexpr int kProducers = 8, kPerProducer = 2000;
  std::atomic<long> accepted_sum{0}, received_sum{0};
  std::atomic<int> accepted{0}, received{0};
  asio::io_context io;
  // Half the consumers are threads blocked in Pop, half are coroutines on AsyncPop.
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) consumers.emplace_back([&] {
    while (auto v = q.Pop()) {
      received_sum += *v;
      received++;
    }
  });
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto v = co_await q.AsyncPop(asio::use_awaitable)) {
            received_sum += *v;
            received++;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) producers.emplace_back([&, p] {
    for (int i = 1; i <= kPerProducer; ++i) {
      const int v = p * kPerProducer + i;
      if (q.TryPush(v)) {
        accepted_sum += v;
        accepted++;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  for (auto& t : io_threads) t.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(received.load(), accepted.load());
  EXPECT_EQ(received_sum.load(), accepted_sum.load());
}

TEST(BoundedQueue, CancelledAsyncPopGivesNothingAndLosesNothing) {
  asio::io_context io;
  BoundedQueue<std::string> q(4);
  asio::cancellation_signal cancel;
  std::optional<std::optional<std::string>> got;
  q.AsyncPop(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](std::optional<std::string> v) { got = v; })));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(q.TryPush("kept"));
  EXPECT_EQ(q.TryPop(), "kept");
}

TEST(BoundedQueue, RacingReadyWaitAgainstATimerLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  BoundedQueue<int> q(1024);
  asio::io_context io;
  std::atomic<long> got_sum{0};
  std::atomic<int> timeouts{0};
  // A consumer that wakes for an item or after an idle tick, the way a stream sends heartbeats.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          asio::steady_timer idle(io, 50us);
          auto r = co_await (q.AsyncWaitReady(asio::use_awaitable) || idle.async_wait(asio::use_awaitable));
          if (r.index() == 1) timeouts++;
          for (auto v : q.TryPopUpTo(64)) got_sum += v;
          if (q.Closed() && q.Size() == 0) co_return;
        }
      },
      asio::detached);
  std::thread consumer([&] { io.run(); });
  long pushed_sum = 0;
  for (int i = 1; i <= 20000; ++i) {
    while (!q.TryPush(i)) std::this_thread::yield();
    pushed_sum += i;
    if (i % 1000 == 0) std::this_thread::sleep_for(100us);  // let idle ticks happen in between
  }
  q.Close();
  consumer.join();
  EXPECT_EQ(got_sum.load(), pushed_sum);
}

TEST(BoundedQueue, ItemHandedToACancelledPopReturnsToTheQueue) {
  asio::io_context io;
  BoundedQueue<std::string> q(4);
  asio::cancellation_signal cancel;
  std::optional<std::optional<std::string>> got;
  q.AsyncPop(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](std::optional<std::string> v) { got = v; })));
  ASSERT_TRUE(q.TryPush("first"));  // handed to the pending pop; its handler has not run yet
  ASSERT_TRUE(q.TryPush("second"));
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(q.TryPopUpTo(4), (std::vector<std::string>{"first", "second"}));  // order kept
}

TEST(Semaphore, PermitGrantedToACancelledWaitIsReleased) {
  asio::io_context io;
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  asio::cancellation_signal cancel;
  boost::system::error_code got;
  sem.AsyncAcquire(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec) { got = ec; })));
  sem.Release();  // granted to the pending wait; its handler has not run yet
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(got, asio::error::operation_aborted);
  EXPECT_EQ(sem.Available(), 1u);
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
  constexpr int kPermits = 3;
  Semaphore sem(kPermits);
  std::atomic<int> holders{0}, peak{0}, done{0};
  auto hold = [&] {
    const int now = ++holders;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::yield();
    holders--;
    done++;
  };
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sem.AsyncAcquire(asio::use_awaitable);
          Permit permit(sem);
          hold();
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] {
    for (int j = 0; j < 50; ++j) {
      if (j % 2 == 0) {
        ASSERT_TRUE(sem.Acquire());
      } else {
        while (!sem.AcquireFor(1ms)) {
        }
      }
      Permit permit(sem);
      hold();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 50 + 8 * 50);
  EXPECT_LE(peak.load(), kPermits);
  EXPECT_EQ(sem.Available(), static_cast<std::size_t>(kPermits));
}

TEST(Semaphore, WaitsGiveUpOnStopAndCancel) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_FALSE(sem.AcquireFor(1ms));
  auto stop = StopSignal::New();
  std::thread closer([&] { stop->Close(); });
  EXPECT_FALSE(sem.Acquire(stop));
  closer.join();
  asio::io_context io;
  asio::cancellation_signal cancel;
  boost::system::error_code got;
  sem.AsyncAcquire(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](boost::system::error_code ec) { got = ec; })));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(got, asio::error::operation_aborted);
  sem.Release();  // the cancelled waiter took nothing: the permit is free again
  EXPECT_EQ(sem.Available(), 1u);
}

}  // namespace
}  // namespace torvane::base
