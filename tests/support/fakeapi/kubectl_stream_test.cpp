// kubectl's exec (WebSocket, "v5.channel.k8s.io") and followed logs against the fake API server: the
// fake's streaming protocols as a real client speaks them.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fakeapi/fake_api.h"

namespace torvane::fakeapi {
namespace {

using ::testing::HasSubstr;

constexpr const char* kKubectl = "/usr/bin/kubectl";

class KubectlStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed";
    char tmpl[] = "/tmp/fakeapi-kubectl-stream-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Options o;
    o.tls = GetParam();
    auto s = Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_
                    ->LoadYaml(R"(
apiVersion: v1
kind: Pod
metadata: {name: web, namespace: default}
spec: {containers: [{name: app, image: nginx}]}
)")
                    .has_value());
    ASSERT_TRUE(server_->WriteKubeconfig(dir_ + "/kubeconfig").has_value());
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs kubectl with the arguments (a shell word list) and `input` on its standard input; returns
  // the exit code and the combined output.
  std::pair<int, std::string> Kubectl(const std::string& args, const std::string& input = "") {
    const std::string in = dir_ + "/stdin";
    FILE* f = fopen(in.c_str(), "w");
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    std::string cmd = std::string(kKubectl) + " --kubeconfig " + dir_ + "/kubeconfig --request-timeout=20s " +
                      args + " < " + in + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::string dir_;
  std::unique_ptr<Server> server_;
};

TEST_P(KubectlStreamTest, ExecRunsCommandsAndReportsExitCodes) {
  auto [code, out] = Kubectl("exec web -- echo hello world");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "hello world\n");

  std::tie(code, out) = Kubectl("exec -i web -- cat", "typed\nlines\n");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "typed\nlines\n");

  std::tie(code, out) = Kubectl("exec web -- sh -c 'exit 3'");
  EXPECT_EQ(code, 3) << out;
  EXPECT_THAT(out, HasSubstr("command terminated with exit code 3"));

  std::tie(code, out) = Kubectl("exec nope -- echo hi");
  EXPECT_NE(code, 0);
  EXPECT_THAT(out, HasSubstr("pods \"nope\" not found"));
}

TEST_P(KubectlStreamTest, LogsFollowUntilTheServerStops) {
  server_->SetPodLog("default", "web", "app", "first\nsecond");
  std::thread later([&] {
    for (int i = 0; i < 500 && server_->OpenLogFollowers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_->AppendPodLog("default", "web", "app", "third");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_->Stop();
  });
  auto [code, out] = Kubectl("logs -f web");
  later.join();
  EXPECT_THAT(out, HasSubstr("first\nsecond\nthird\n"));
}

INSTANTIATE_TEST_SUITE_P(Transports, KubectlStreamTest, ::testing::Values(true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace torvane::fakeapi
