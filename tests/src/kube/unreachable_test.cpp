// Clusters whose API server cannot be reached (a kubeconfig's stale contexts): while they wait they
// hold no thread of their own, and their log says so once, counts every few minutes, and says when
// the server answers again.
#include <stdlib.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "src/kube/registry.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/support/fakeapi/certs.h"
#include "tests/support/net/refusing_ports.h"

namespace torvane::kube {
namespace {

using testing::CapturedLog;
using torvane::testing::RefusingPorts;
using testing::WaitFor;

// Threads of this process now.
int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Clusters connected through the registry, as the daemon connects its watched contexts (with the
// triage loop its start hook starts), whose servers refuse every connection. Once their first
// steps are done, twenty of them run on the threads that one of them needed.
TEST(UnreachableCluster, HoldsNoThreadOfItsOwnWhileItWaits) {
  constexpr int kMore = 20;
  RefusingPorts ports(kMore + 1);
  ASSERT_TRUE(ports.ok()) << "cannot reserve loopback ports";
  base::testing::TempDir dir;
  const std::string kubeconfig = dir.File("kubeconfig");
  std::ofstream(kubeconfig) << ports.Kubeconfig();
  ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  CapturedLog log;
  std::vector<ClusterPtr> clusters;
  {
    Registry reg(nullptr);
    reg.OnStart = [](const ClusterPtr& c) { c->StartTriageLoop(std::chrono::seconds(15), nullptr); };
    auto connect = [&](int i) {
      auto c = reg.Get(fmt::format("dead-{}", i));
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      clusters.push_back(*c);
      ASSERT_TRUE(WaitFor([&] { return log.Count(fmt::format("[dead-{}] watch ", i)) > 0; })) << "dead-" << i << " fails";
    };
    // The first one starts what every cluster shares: the client's network threads and workers,
    // the timer thread, the pool's workers.
    connect(0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int before = Threads();
    for (int i = 1; i <= kMore; ++i) connect(i);
    // The workers their first steps needed at once end after a spell without work.
    int after = Threads();
    EXPECT_TRUE(WaitFor([&] { return (after = Threads()) <= before + 2; }, std::chrono::seconds(90)))
        << "threads with one refused cluster: " << before << "; with " << kMore << " more: " << after;
  }  // the registry's end stops every cluster
  for (const auto& c : clusters) EXPECT_TRUE(c->WaitStopped(std::chrono::seconds(60)));
  ::unsetenv("KUBECONFIG");
}

class UnreachableLogTest : public testing::FakeClusterTest {};

// A server that is gone makes the cluster's 28 core watches fail again and again. The log says so
// with the first failure, then counts the failures every 5 minutes (the cluster's clock), and says
// once that the server answers again when it is back on its port.
TEST_F(UnreachableLogTest, AnOutageIsLoggedOnceThenCountedThenItsEnd) {
  base::ManualClock clock{base::FromUnixSeconds(1'800'000'000)};
  CapturedLog log;
  fakeapi::Options again;
  again.port = server_->Port();
  again.ca_cert_pem = server_->CaPem();
  again.ca_key_pem = server_->CaKeyPem();
  again.yaml = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"back","namespace":"default"}})";
  server_->Stop();
  ClusterOptions opts;
  opts.clock = &clock;
  ClusterPtr c = StartCluster(kScopeAll, opts);
  ASSERT_TRUE(c);
  // Each watch fails again after a back-off of at most 200 ms.
  ASSERT_TRUE(WaitFor([&] { return ClusterTestPeer::OutageFailures(*c) >= 300; }));
  EXPECT_EQ(log.Count("[fake] watch"), 1) << log.Text();
  EXPECT_EQ(log.Count("the API server does not answer; the failures of this cluster's watches are counted from now "
                      "on and reported every 5m0s until it answers again"),
            1);

  clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(WaitFor([&] { return log.Count("[fake] watches: still no answer from the API server after 5m0s: ") == 1; }))
      << log.Text();
  EXPECT_EQ(log.Count("failed attempts of 28 watches in the last 5m0s; the last: "), 1) << log.Text();

  auto back = fakeapi::Server::Start(again);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  server_ = std::move(*back);
  ASSERT_TRUE(WaitFor([&] {
    return log.Count("[fake] watches: the API server answers again, after 5m0s without an answer (") == 1;
  })) << log.Text();
  ASSERT_TRUE(WaitFor([&] { return c->synced() && c->CountOf("configmaps") > 0; }));
  EXPECT_EQ(log.Count("[fake] watch"), 3) << log.Text();
  StopClusters();  // they read this frame's clock
}

// Failures that came with an answer of the server, or that no probe of it can end, are no outage:
// each kind is logged once as what it is, then counted every 5 minutes (the cluster's clock) while
// it goes on. (A failing credential plugin is told apart by the client's tests: here it would run
// a process per request of 28 watches.)
TEST_F(UnreachableLogTest, OtherFailuresAreLoggedOnceByKindThenCounted) {
  auto other_ca = fakeapi::CertAuthority::Create("other");
  ASSERT_TRUE(other_ca.has_value());
  auto write_kubeconfig = [&](fakeapi::KubeconfigSpec spec, const std::string& ca_pem) {
    auto text = server_->Kubeconfig(spec);
    ASSERT_TRUE(text.has_value());
    const std::string ours = base::Base64Encode(server_->CaPem());
    const auto at = text->find(ours);
    ASSERT_NE(at, std::string::npos);
    text->replace(at, ours.size(), base::Base64Encode(ca_pem));
    std::ofstream(kubeconfig_) << *text;
  };
  struct Case {
    std::string name;
    std::function<void()> fail;  // makes every watch of the cluster fail so
    k8s::FailureKind kind;
    std::string what;  // what the log calls it
  };
  const std::vector<Case> cases = {
      // First: its handshakes still under way when its cluster stops are over by the program's end.
      {"a certificate that does not verify", [&] { write_kubeconfig({}, other_ca->CaPem()); },
       k8s::FailureKind::kTlsVerify, "the API server's certificate could not be verified"},
      {"watches cut half a second after their answer",
       [&] { server_->SetWatchLifetime(std::chrono::milliseconds(500)); }, k8s::FailureKind::kWatchCut,
       "the API server took the watch, then cut it"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::ManualClock clock{base::FromUnixSeconds(1'800'000'000)};
    CapturedLog log;
    tc.fail();
    ClusterOptions opts;
    opts.clock = &clock;
    ClusterPtr c = StartCluster(kScopeAll, opts);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitFor([&] { return ClusterTestPeer::TallyFailures(*c, tc.kind) >= 100; })) << log.Text();
    EXPECT_EQ(log.Count("does not answer"), 0) << log.Text();
    EXPECT_EQ(log.Count("answers again"), 0) << log.Text();
    EXPECT_EQ(log.Count("— " + tc.what + "; more failures of this kind in this cluster's watches are counted and "
                        "reported every 5m0s"),
              1)
        << log.Text();
    clock.Advance(std::chrono::minutes(5));
    ASSERT_TRUE(WaitFor([&] { return log.Count("more failures (" + tc.what + ") of ") == 1; })) << log.Text();
    EXPECT_EQ(log.Count("[fake] watches: "), 1) << log.Text();
    StopClusters();  // they read this frame's clock
    server_->SetWatchLifetime(std::chrono::milliseconds(0));
    ASSERT_TRUE(server_->WriteKubeconfig(kubeconfig_).has_value());
  }
}

// One watch that the server takes and never answers (a hung aggregated API, say) while everything
// else answers: it ends after the answer time-out as a failure without an answer, which begins an
// outage in the log, but a probe of the server gets its answer, so the outage ends at its first look
// and no list of the cluster says that the server does not answer.
TEST_F(UnreachableLogTest, OneWatchThatGetsNoAnswerIsNoOutageOfTheServer) {
  server_->AddFault({"/api/v1/configmaps", "GET", fakeapi::FaultAction::kHang, 0, "", -1, "watch="});
  CapturedLog log;
  ClusterOptions opts;
  opts.watch_answer_timeout = std::chrono::milliseconds(500);
  ClusterPtr c = StartCluster(kScopeAll, opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return log.Count("the API server does not answer") >= 1; })) << log.Text();
  ASSERT_TRUE(WaitFor([&] { return log.Count("the API server answers again") >= 1; })) << log.Text();
  for (std::string_view kind : {"pods", "configmaps"}) {
    const KindListing k = c->kindListing(kind);
    EXPECT_FALSE(k.error && k.error->Message().find("does not answer") != std::string::npos)
        << kind << ": " << k.error->Message();
  }
  StopClusters();
}

}  // namespace
}  // namespace torvane::kube
