// The hub when the process cannot start a thread (a process or memory limit): the work it would have
// handed to one is done or left to a later flush, and nothing stays counted or set aside. A program of
// its own, since it stands in for pthread_create.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_fixture.h"
#include "tests/src/rpc/hub_harness.h"

namespace {

// pthread_create calls that fail with EAGAIN before the real one runs again.
std::atomic<int> g_refused{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  for (int n = g_refused.load(); n > 0;) {
    if (g_refused.compare_exchange_weak(n, n - 1)) return EAGAIN;
  }
  return next(thread, attr, start, arg);
}

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using testing::GotDelta;
using testing::GotWhole;
using testing::HubTest;
using testing::PodRow;

class SpawnFailTest : public HubTest {
 protected:
  SpawnFailTest() : HubTest(HubOptions{.slow_list = std::chrono::milliseconds(10)}) {}
  ~SpawnFailTest() override { g_refused.store(0); }
};

// A slow list whose broadcast thread cannot be started goes out from the flush itself, and is
// published again at later flushes; shut-down does not wait for a thread that never ran.
TEST_F(SpawnFailTest, ASlowListWithoutAThreadIsBroadcastByTheFlush) {
  dev->OnRows([](const std::string&, const std::string& ns) {
    if (ns.empty()) std::this_thread::sleep_for(20ms);  // the list of all pods is slow
  });
  auto c = h->Open("s1", {"dev|list|pods|", "dev|list|pods|b"});
  ASSERT_TRUE(GotWhole(h->Drain(*c), {"dev|list|pods|"}, 3));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_refused.store(round == 0 ? 1 : 0);
    const std::string status = "v" + std::to_string(round);
    dev->PutRow("pods", PodRow("a", "web-0", status));
    dev->PutRow("pods", PodRow("b", "db-0", status));
    hub().MarkKindDirty("dev", "pods");
    Flush();
    ASSERT_TRUE(hub().WaitIdle(60s)) << "a task stayed counted";
    const auto got = h->Drain(*c);
    EXPECT_TRUE(GotDelta(got, "dev|list|pods|", "a/web-0", status)) << "the slow list was left aside";
    EXPECT_TRUE(GotDelta(got, "dev|list|pods|b", "b/db-0", status)) << "the flush lost its other topics";
  }
}

// A snapshot worker that cannot be started is started by the next flush.
TEST_F(SpawnFailTest, ASnapshotWorkerWithoutAThreadIsStartedByTheNextFlush) {
  auto c = h->Open("s1", {});
  g_refused.store(1);
  ASSERT_TRUE(h->Update("s1", {"dev|list|pods|"}));
  g_refused.store(0);
  Flush();
  EXPECT_TRUE(GotWhole(h->Drain(*c), {"dev|list|pods|"}, 3));
}

// A refresh that cannot be started is tried again once the topic is marked again.
TEST_F(SpawnFailTest, ARefreshWithoutAThreadIsTriedAgain) {
  dev->SetBlob("series|a/web-0", boost::json::object{{"cpu", boost::json::array{1, 2}}});
  auto c = h->Open("s1", {});
  ASSERT_TRUE(h->Update("s1", {"dev|series|a/web-0"}));  // its snapshot worker starts
  ASSERT_TRUE(hub().WaitIdle(60s));
  ASSERT_EQ(h->Drain(*c).size(), 1u);
  ASSERT_EQ(dev->RefreshCalls("series"), 1);
  // Its refresh cannot be started when the topic is published next.
  g_refused.store(1);
  clock.Advance(5s);
  Flush();
  ASSERT_TRUE(hub().WaitIdle(60s));
  EXPECT_EQ(dev->RefreshCalls("series"), 1);
  g_refused.store(0);
  clock.Advance(5s);
  Flush();
  ASSERT_TRUE(hub().WaitIdle(60s));
  EXPECT_EQ(dev->RefreshCalls("series"), 2);
}

}  // namespace
}  // namespace torvane::rpc
