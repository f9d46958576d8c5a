// The real torvaned binary against the fake API server with a proxy's habits: watches that end
// every second. Long (it follows changes for twenty seconds), so a program of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/torvaned/daemon_process.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/support/fakeapi/fake_api.h"

namespace torvane::torvaned {
namespace {

using testing::DaemonProcess;

// A proxy in front of the API server cuts every watch a second after it began. An Events subscriber
// of the daemon's pod list still sees each new pod soon after it is made, whatever point of a
// watch's life or of the gap between two watches the change falls in: the daemon's watches start
// again at once after each cut. (Had each cut been taken for a failure, the waits after them would
// grow to 30 s within twenty seconds, and the view would stay blind that long.)
TEST(LiveViews, FollowChangesThroughWatchesThatKeepBeingCut) {
  fakeapi::Options opts;
  opts.watch_lifetime = std::chrono::seconds(1);
  auto server = fakeapi::Server::Start(opts);
  ASSERT_TRUE(server) << server.error().Message();
  fakeapi::Server& api = **server;
  auto pod = [](const std::string& name) {
    return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
           R"(","namespace":"demo"},"spec":{"containers":[{"name":"app","image":"app:1"}]},"status":{"phase":"Running"}})";
  };
  ASSERT_TRUE(api.Put(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"demo"}})").has_value());
  ASSERT_TRUE(api.Put(pod("p-0")).has_value());
  base::testing::TempDir dir;
  const std::string kubeconfig = dir.File("kubeconfig");
  ASSERT_TRUE(api.WriteKubeconfig(kubeconfig).has_value());
  DaemonProcess d({"--port", "0", "--watch", "fake"}, {{"KUBECONFIG", kubeconfig}});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  ASSERT_TRUE(d.WaitStderr("[fake] core caches synced", std::chrono::seconds(60))) << d.Stderr();

  const std::string msg = R"({"sessionId":"cuts-e2e","topics":["fake|list|pods|demo"]})";
  std::string frame(5, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((msg.size() >> (8 * (3 - i))) & 0xff);
  net::testing::RawConn events(d.Port());
  events.Send("POST /torvane.v1.TorvaneService/Events HTTP/1.1\r\nHost: x\r\nx-torvane-token: " + d.Token() +
              "\r\nContent-Type: application/connect+json\r\nContent-Length: " +
              std::to_string(frame.size() + msg.size()) + "\r\n\r\n" + frame + msg);
  ASSERT_NE(events.ReadUntil("\"p-0\"").find("\"p-0\""), std::string::npos) << "the first snapshot";

  // A new pod every 0.7 s for twenty seconds, each awaited on the stream before the next.
  std::vector<std::chrono::milliseconds> took;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 1; std::chrono::steady_clock::now() < until; ++i) {
    const std::string name = "p-" + std::to_string(i);
    const auto made = std::chrono::steady_clock::now();
    ASSERT_TRUE(api.Put(pod(name)).has_value());
    ASSERT_NE(events.ReadUntil("\"" + name + "\"").find("\"" + name + "\""), std::string::npos)
        << name << " never reached the subscriber\n" << d.Stderr();
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  std::vector<std::chrono::milliseconds> sorted = took;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%zu pods across the cuts reached the subscriber after p50 %lld ms, p90 %lld ms, max %lld ms\n",
              sorted.size(), static_cast<long long>(sorted[sorted.size() / 2].count()),
              static_cast<long long>(sorted[sorted.size() * 9 / 10].count()),
              static_cast<long long>(sorted.back().count()));
  // Far above what a loaded machine needs, far below the blind spells of a back-off after each cut.
  EXPECT_LT(sorted.back(), std::chrono::seconds(10));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
}

}  // namespace
}  // namespace torvane::torvaned
