// The connectivity probe against the fake API server, with an injected clock for its windows.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/kube/apierr/apierr.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WaitFor;

using ProbeTest = testing::ProbeClusterTest;

TEST_F(ProbeTest, AFreshVersionAnswersFromMemory) {
  auto c = Built();
  auto first = c->Ping(k8s::Context{});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->OK);
  EXPECT_EQ(first->Version, "v1.30.2");
  EXPECT_EQ(first->Server, server_->Url());
  EXPECT_EQ(VersionRequests(), 1);

  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(c->Ping(k8s::Context{}).has_value());
  clock_.Advance(std::chrono::seconds(20));  // exactly 30 s old: still fresh
  ASSERT_TRUE(c->Ping(k8s::Context{}).has_value());
  EXPECT_EQ(VersionRequests(), 1);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->Ping(k8s::Context{}).has_value());
  EXPECT_EQ(VersionRequests(), 2);
  auto [version, at] = c->versionSnapshot();
  EXPECT_EQ(version, "v1.30.2");
  EXPECT_EQ(at, clock_.Now());
}

TEST_F(ProbeTest, AFailureIsRememberedFor20Seconds) {
  auto c = Built();
  server_->AddFault({"/version", "GET", fakeapi::FaultAction::kStatus, 500, "apiserver on fire"});
  auto failed = c->Ping(k8s::Context{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(apierr::HTTPStatus(failed.error()), 502);
  EXPECT_EQ(failed.error().Message(), "cluster unreachable: apiserver on fire");
  clock_.Advance(std::chrono::seconds(20));
  auto remembered = c->Ping(k8s::Context{});
  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(remembered.error().Message(), "cluster unreachable: apiserver on fire");
  EXPECT_EQ(VersionRequests(), 1);

  server_->ClearFaults();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->Ping(k8s::Context{}).has_value());
  EXPECT_EQ(VersionRequests(), 2);
}

TEST_F(ProbeTest, ACanceledCallerGets499AndTheOutcomeIsStillStored) {
  auto c = Built();
  std::stop_source gone;
  gone.request_stop();
  auto r = c->Ping(k8s::Context{gone.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 499);
  EXPECT_EQ(r.error().Message(), "ping canceled");
  ASSERT_TRUE(WaitFor([&] { return ClusterTestPeer::Outstanding(*c) == 0; }));
  auto later = c->Ping(k8s::Context{});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(VersionRequests(), 1);  // answered from the canceled caller's probe
}

TEST_F(ProbeTest, AHangingServerCannotHoldTheProbe) {
  server_->AddFault({"/version", "", fakeapi::FaultAction::kHang, 0, ""});
  auto c = Built();
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->Ping(k8s::Context{});
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  // The probe client's 4 s time-out ends the request before the caller's 5 s wait.
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 502);
  EXPECT_THAT(r.error().Message(), StartsWith("cluster unreachable: "));
  EXPECT_LT(waited, std::chrono::milliseconds(5500));
  EXPECT_TRUE(WaitFor([&] { return ClusterTestPeer::Outstanding(*c) == 0; }, std::chrono::seconds(2)));
}

TEST_F(ProbeTest, AHangingCredentialPluginCannotHoldTheProbe) {
  // A plugin that never answers (and leaves a child behind holding its output open).
  std::string plugin = dir_.File("hang.sh");
  base::testing::WriteFile(plugin, "#!/bin/sh\nsleep 30 &\nsleep 30\n");
  ASSERT_EQ(::chmod(plugin.c_str(), 0700), 0);
  fakeapi::KubeconfigSpec spec;
  spec.auth = "exec";
  spec.exec_command = plugin;
  ASSERT_TRUE(server_->WriteKubeconfig(kubeconfig_, spec).has_value());
  auto c = Built();
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->Ping(k8s::Context{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(apierr::HTTPStatus(r.error()), 502);
  EXPECT_THAT(r.error().Message(), HasSubstr("did not finish before the request's deadline"));
  // The plugin sleeps 30 s; the probe's own 4 s limit ends the wait well before (the margin is wide
  // for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(WaitFor([&] { return ClusterTestPeer::Outstanding(*c) == 0; }, std::chrono::seconds(2)));
  EXPECT_EQ(VersionRequests(), 0);
}

TEST_F(ProbeTest, AProbeInProgressAnswersWithoutAnotherRequest) {
  server_->AddFault({"/version", "", fakeapi::FaultAction::kHang, 0, ""});
  auto c = Built();
  std::stop_source caller;
  std::thread first([&] { (void)c->Ping(k8s::Context{caller.get_token()}); });
  ASSERT_TRUE(WaitFor([&] { return VersionRequests() == 1; }));
  auto busy = c->Ping(k8s::Context{});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(apierr::HTTPStatus(busy.error()), 502);
  EXPECT_EQ(busy.error().Message(), "cluster unreachable: probe in progress");
  EXPECT_EQ(VersionRequests(), 1);
  caller.request_stop();
  first.join();
}

TEST_F(ProbeTest, AWarmUpIsGrantedOnceUntilReleased) {
  auto c = Built();
  base::SysTime t = clock_.Now();
  EXPECT_TRUE(c->claimVersionWarm(t));
  EXPECT_FALSE(c->claimVersionWarm(t + std::chrono::seconds(59)));
  EXPECT_TRUE(c->claimVersionWarm(t + std::chrono::seconds(60)));  // an old claim lapses
  c->releaseVersionWarm();
  EXPECT_TRUE(c->claimVersionWarm(t));
  c->releaseVersionWarm();
  ASSERT_TRUE(c->Ping(k8s::Context{}).has_value());
  EXPECT_FALSE(c->claimVersionWarm(clock_.Now() + std::chrono::hours(1)));  // a version is stored
}

}  // namespace
}  // namespace torvane::kube
