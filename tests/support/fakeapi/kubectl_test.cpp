// kubectl against the fake API server: keeps the fake faithful to the real wire protocol.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fakeapi/fake_api.h"
#include "tests/support/kubectl/kubectl_peer.h"

extern char** environ;

namespace torvane::fakeapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using kubectl_peer::kKubectl;

// Each test runs twice: kubectl negotiates HTTP/2 by itself, and falls back to HTTP/1.1 when the
// server refuses it.
class KubectlTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed";
    char tmpl[] = "/tmp/fakeapi-kubectl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Options opts;
    opts.http2 = GetParam();
    auto s = Server::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    server_->GeneratePods(20);
    ASSERT_TRUE(server_->WriteKubeconfig(dir_ + "/token.kubeconfig").has_value());
    KubeconfigSpec cert;
    cert.auth = "cert";
    ASSERT_TRUE(server_->WriteKubeconfig(dir_ + "/cert.kubeconfig", cert).has_value());
  }
  void TearDown() override {
    if (server_) {
      if (!IsSkipped()) {
        EXPECT_EQ(server_->Http2Connections() > 0, GetParam()) << "kubectl spoke the protocol under test";
      }
      server_->Stop();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs kubectl with the arguments (a shell word list) and `input` on its standard input; returns
  // exit code and combined output.
  std::pair<int, std::string> Kubectl(const std::string& args, const std::string& kubeconfig = "token",
                                      const std::string& input = "") {
    std::string cmd = std::string(kKubectl) + " --kubeconfig " + dir_ + "/" + kubeconfig +
                      ".kubeconfig --request-timeout=20s " + args + " < " + Write("stdin", input) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  std::unique_ptr<Server> server_;
};

TEST_P(KubectlTest, GetListAndDiscovery) {
  struct Case {
    std::string args, kubeconfig, want;
  };
  const std::vector<Case> cases = {
      {"version -o json", "token", "\"gitVersion\": \"v1.30.2\""},
      {"get pods -A -o name", "token", "pod/app-0000-"},
      {"get pods -A -o name", "cert", "pod/app-0001-"},
      {"get nodes", "token", "node-002"},
      {"get deploy -n ns-01 -o jsonpath={.items[0].spec.replicas}", "token", "10"},
      {"get pods -n ns-00 -l app=app-0000 -o name", "token", "pod/app-0000-"},
      {"api-resources", "token", "deployments"},
      {"get --raw /api/v1/nodes/node-000/proxy/stats/summary", "token", "\"nodeName\":\"node-000\""},
  };
  for (const auto& tc : cases) {
    auto [code, out] = Kubectl(tc.args, tc.kubeconfig);
    EXPECT_EQ(code, 0) << tc.args << "\n" << out;
    EXPECT_THAT(out, HasSubstr(tc.want)) << tc.args;
  }
  auto [code, out] = Kubectl("get pods -A -o name");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20);
  auto [nf_code, nf] = Kubectl("get pod nope -n ns-00");
  EXPECT_NE(nf_code, 0);
  EXPECT_THAT(nf, HasSubstr("pods \"nope\" not found"));
}

TEST_P(KubectlTest, ApplyWatchAndDelete) {
  std::string manifest = Write("cm.yaml",
                               "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: demo\n  namespace: default\n"
                               "data:\n  a: \"1\"\n");
  // No OpenAPI document is served, so client-side validation is switched off.
  auto [c1, o1] = Kubectl("apply --validate=false -f " + manifest);
  EXPECT_EQ(c1, 0) << o1;
  EXPECT_THAT(o1, HasSubstr("configmap/demo created"));
  Write("cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: demo\n  namespace: default\n"
                   "data:\n  a: \"2\"\n");
  auto [c2, o2] = Kubectl("apply --validate=false -f " + manifest);
  EXPECT_EQ(c2, 0) << o2;
  EXPECT_THAT(o2, HasSubstr("configmap/demo configured"));
  auto [c3, o3] = Kubectl("apply --validate=false --server-side -f " + manifest);
  EXPECT_EQ(c3, 0) << o3;
  EXPECT_THAT(o3, HasSubstr("serverside-applied"));
  auto [c4, o4] = Kubectl("get cm demo -n default -o jsonpath={.data.a}");
  EXPECT_EQ(o4, "2");

  // Watch: kubectl prints the event of an object created while it watches.
  std::string out_path = dir_ + "/watch.out";
  std::string cmd = std::string(kKubectl) + " --kubeconfig " + dir_ +
                    "/token.kubeconfig get cm -n default -w -o name > " + out_path + " 2>&1";
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto read_out = [&] {
    std::ifstream f(out_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_->OpenWatches() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"watched","namespace":"default"}})").has_value());
  while (read_out().find("configmap/watched") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_THAT(read_out(), HasSubstr("configmap/watched"));

  auto [c5, o5] = Kubectl("delete cm demo -n default");
  EXPECT_EQ(c5, 0) << o5;
  EXPECT_THAT(o5, HasSubstr("configmap \"demo\" deleted"));
  EXPECT_EQ(server_->Get("configmaps", "default", "demo"), "");
}

TEST_P(KubectlTest, LogsAndErrors) {
  auto [c1, names] = Kubectl("get pods -n ns-00 -o name");
  std::string pod = names.substr(4, names.find('\n') - 4);
  server_->SetPodLog("ns-00", pod, "app-0000", "hello\nworld\n");
  auto [c2, logs] = Kubectl("logs -n ns-00 " + pod + " -c app-0000 --tail=1");
  EXPECT_EQ(c2, 0) << logs;
  EXPECT_EQ(logs, "world\n");
  server_->AddFault({"/configmaps", "GET", FaultAction::kStatus, 403, "configmaps is forbidden: User \"x\" cannot list resource", -1});
  auto [c3, denied] = Kubectl("get cm -A");
  EXPECT_NE(c3, 0);
  EXPECT_THAT(denied, HasSubstr("configmaps is forbidden"));
}

// kubectl exec speaks "v5.channel.k8s.io" over a WebSocket of its own (HTTP/1.1 whatever the
// protocol of its other requests).
TEST_P(KubectlTest, ExecRunsCommandsAndReportsExitCodes) {
  if (kubectl_peer::KubectlMinor() < 30) {
    GTEST_SKIP() << "kubectl 1." << kubectl_peer::KubectlMinor()
                 << " runs exec over SPDY only; the fake API server serves exec over WebSocket, as kubectl 1.30 and later use";
  }
  ASSERT_TRUE(server_->LoadYaml("{apiVersion: v1, kind: Pod, metadata: {name: web, namespace: default}, "
                                "spec: {containers: [{name: app, image: nginx}]}}")
                  .has_value());
  struct Case {
    std::string args, input;
    int code;
    std::string output;  // whole, or a part of it when the command fails
  };
  const std::vector<Case> cases = {
      {"exec web -- echo hello world", "", 0, "hello world\n"},
      {"exec -i web -- cat", "typed\nlines\n", 0, "typed\nlines\n"},
      {"exec web -- sh -c 'exit 3'", "", 3, "command terminated with exit code 3"},
      {"exec nope -- echo hi", "", 1, "pods \"nope\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [code, out] = Kubectl(c.args, "token", c.input);
    EXPECT_EQ(code, c.code) << out;
    if (c.code == 0) {
      EXPECT_EQ(out, c.output);
    } else {
      EXPECT_THAT(out, HasSubstr(c.output));
    }
  }
}

TEST_P(KubectlTest, LogsFollowUntilTheServerStops) {
  ASSERT_TRUE(server_->LoadYaml("{apiVersion: v1, kind: Pod, metadata: {name: web, namespace: default}, "
                                "spec: {containers: [{name: app, image: nginx}]}}")
                  .has_value());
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

// A delete takes the dependents with it (or orphans them), as the garbage collector would: objects
// that name the deleted one in their ownerReferences, as they are stored now.
TEST_P(KubectlTest, DeletesReachTheCurrentDependents) {
  auto uid = [&](const std::string& resource, const std::string& name) {
    const std::string text = server_->Get(resource, "shop", name);
    return text.empty() ? std::string() : std::string(boost::json::parse(text).at("metadata").at("uid").as_string());
  };
  auto put = [&](const std::string& api, const std::string& kind, const std::string& name, const std::string& owner_kind,
                 const std::string& owner) {
    std::string refs;
    if (!owner.empty()) {
      refs = R"(,"ownerReferences":[{"apiVersion":"apps/v1","kind":")" + owner_kind + R"(","name":"x","uid":")" + owner +
             R"(","controller":true}])";
    }
    ASSERT_TRUE(server_->Put(R"({"apiVersion":")" + api + R"(","kind":")" + kind + R"(","metadata":{"name":")" + name +
                             R"(","namespace":"shop")" + refs + "}}")
                    .has_value());
  };
  put("apps/v1", "Deployment", "web", "", "");
  put("apps/v1", "ReplicaSet", "web-1", "Deployment", uid("deployments", "web"));
  put("v1", "Pod", "web-1-a", "ReplicaSet", uid("replicasets", "web-1"));
  put("v1", "Pod", "web-1-b", "ReplicaSet", uid("replicasets", "web-1"));
  put("v1", "Pod", "alone", "", "");

  auto [c1, o1] = Kubectl("delete deployment web -n shop --cascade=orphan");
  EXPECT_EQ(c1, 0) << o1;
  const std::string rs = server_->Get("replicasets", "shop", "web-1");
  ASSERT_NE(rs, "") << "orphaned, not deleted";
  EXPECT_THAT(rs, ::testing::Not(HasSubstr("ownerReferences")));

  // web-1-b no longer names the replica set: it stays when the replica set goes.
  put("v1", "Pod", "web-1-b", "", "");
  auto [c2, o2] = Kubectl("delete replicaset web-1 -n shop --cascade=background");
  EXPECT_EQ(c2, 0) << o2;
  EXPECT_EQ(server_->Get("pods", "shop", "web-1-a"), "");
  EXPECT_NE(server_->Get("pods", "shop", "web-1-b"), "");
  EXPECT_NE(server_->Get("pods", "shop", "alone"), "");
}

TEST_P(KubectlTest, KubeletSummariesFollowThePods) {
  // The kubelet view is kept between scrapes and refreshed per pod: every change of the store
  // shows on the next summary of each node concerned.
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"kv-a"}})").has_value());
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"kv-b"}})").has_value());
  auto pod = [](const std::string& name, const std::string& node, const std::string& container) {
    return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
           R"(","namespace":"kv"},"spec":{"nodeName":")" + node + R"(","containers":[{"name":")" + container +
           R"(","image":"i"}]}})";
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> on_a, on_b;  // pod and container names each summary must hold
    std::vector<std::string> not_on_a, not_on_b;
  };
  const std::vector<Step> steps = {
      {"a pod created", [&] { ASSERT_TRUE(server_->Put(pod("kv-p1", "kv-a", "c1")).has_value()); },
       {"kv-p1", "c1"}, {}, {}, {"kv-p1"}},
      {"a second pod", [&] { ASSERT_TRUE(server_->Put(pod("kv-p2", "kv-a", "c2")).has_value()); },
       {"kv-p1", "kv-p2", "c2"}, {}, {}, {"kv-p2"}},
      {"the first deleted", [&] { ASSERT_TRUE(server_->Remove("pods", "kv", "kv-p1")); },
       {"kv-p2"}, {}, {"kv-p1", "c1"}, {"kv-p1"}},
      {"the second moved with a new container", [&] { ASSERT_TRUE(server_->Put(pod("kv-p2", "kv-b", "c3")).has_value()); },
       {}, {"kv-p2", "c3"}, {"kv-p2", "c2", "c3"}, {"c2"}},
  };
  auto summary = [&](const std::string& node) {
    // A generous limit of its own (the later flag wins): eight reads in a row on a loaded machine.
    auto [code, out] = Kubectl("--request-timeout=90s get --raw /api/v1/nodes/" + node + "/proxy/stats/summary");
    EXPECT_EQ(code, 0) << out;
    return out;
  };
  for (const Step& step : steps) {
    step.change();
    const std::string a = summary("kv-a"), b = summary("kv-b");
    for (const auto& n : step.on_a) EXPECT_THAT(a, HasSubstr("\"" + n + "\"")) << step.what;
    for (const auto& n : step.on_b) EXPECT_THAT(b, HasSubstr("\"" + n + "\"")) << step.what;
    for (const auto& n : step.not_on_a) EXPECT_THAT(a, Not(HasSubstr("\"" + n + "\""))) << step.what;
    for (const auto& n : step.not_on_b) EXPECT_THAT(b, Not(HasSubstr("\"" + n + "\""))) << step.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, KubectlTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace
}  // namespace torvane::fakeapi
