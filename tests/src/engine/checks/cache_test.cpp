// The checks cache: one pass per key within the window, waiters share a running pass.

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/runtime.h"
#include "src/engine/checks/cache.h"
#include "tests/src/engine/checks/fixture.h"

namespace torvane::checks {
namespace {

using namespace std::chrono_literals;

ChecksRun RunNamed(std::string name) {
  ChecksRun run;
  run.findings.push_back(CheckFinding{"bare-pod", "info", "Pod", "shop", std::move(name), "m", "s"});
  run.scanned = 1;
  return run;
}

TEST(ChecksKeyTest, JoinsContextNamespaceAndSortedGroups) {
  EXPECT_EQ(ChecksKey("prod", "shop", {"rbac", "hygiene"}), "prod\x1fshop\x1fhygiene\x1frbac");
  EXPECT_EQ(ChecksKey("prod", "", {}), "prod\x1f");
  EXPECT_NE(ChecksKey("prod", "", {"rbac"}), ChecksKey("prod", "", {}));
}

TEST(ChecksCacheTest, ConcurrentCallersShareOnePass) {
  base::ManualClock clock(base::FromUnixSeconds(1000));
  ChecksCache cache(clock);
  auto started = base::StopSignal::New();
  auto release = base::StopSignal::New();
  ChecksRun first, second;
  std::thread a([&] {
    first = cache.Get("k", [&] {
      started->Close();
      release->Wait();
      return RunNamed("x");
    });
  });
  started->Wait();
  std::thread b([&] { second = cache.Get("k", [&] { return RunNamed("other pass"); }); });
  release->Close();
  a.join();
  b.join();
  EXPECT_EQ(cache.Runs(), 1);
  EXPECT_EQ(first, RunNamed("x"));
  EXPECT_EQ(second, first);
}

TEST(ChecksCacheTest, AFinishedPassServesTheWindowThenExpires) {
  base::ManualClock clock(base::FromUnixSeconds(1000));
  ChecksCache cache(clock);
  int passes = 0;
  auto pass = [&] { return RunNamed(std::to_string(++passes)); };

  EXPECT_EQ(cache.Get("k", pass), RunNamed("1"));
  clock.Advance(1s);
  EXPECT_EQ(cache.Get("k", pass), RunNamed("1"));
  clock.Advance(1s);  // exactly the window: still served
  EXPECT_EQ(cache.Get("k", pass), RunNamed("1"));
  EXPECT_EQ(cache.Get("other", pass), RunNamed("2"));  // another key runs its own pass
  clock.Advance(1s);
  EXPECT_EQ(cache.Get("k", pass), RunNamed("3"));
  EXPECT_EQ(cache.Runs(), 3);

  ChecksCache longer(clock, 10s);
  EXPECT_EQ(longer.Get("k", pass), RunNamed("4"));
  clock.Advance(5s);
  EXPECT_EQ(longer.Get("k", pass), RunNamed("4"));
}

TEST(ChecksCacheTest, AFailedPassCompletesWithNothingForWaiters) {
  base::ManualClock clock(base::FromUnixSeconds(1000));
  ChecksCache cache(clock);
  auto started = base::StopSignal::New();
  auto release = base::StopSignal::New();
  ChecksRun waited = RunNamed("unset");
  std::thread a([&] {
    EXPECT_THROW(cache.Get("k",
                           [&]() -> ChecksRun {
                             started->Close();
                             release->Wait();
                             throw std::runtime_error("boom");
                           }),
                 std::runtime_error);
  });
  started->Wait();
  std::thread b([&] { waited = cache.Get("k", [] { return RunNamed("never"); }); });
  release->Close();
  a.join();
  b.join();
  EXPECT_EQ(waited, ChecksRun{});
  EXPECT_EQ(cache.Runs(), 1);
  clock.Advance(3s);
  EXPECT_EQ(cache.Get("k", [] { return RunNamed("again"); }), RunNamed("again"));
}

TEST(RunPassTest, FindingsCountAndUsageReadiness) {
  engine::MemView view = testing_fixture::ViewOf(testing_fixture::Pod("bare", "{}"));
  const ChecksRun run = RunPass(view, "", {}, {}, {});
  EXPECT_EQ(run.findings, RunChecksWith(view, "", {}, {}, {}));
  EXPECT_EQ(run.scanned, 1);
  EXPECT_FALSE(run.usage_ready);
}

}  // namespace
}  // namespace torvane::checks
