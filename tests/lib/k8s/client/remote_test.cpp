// Exec and port-forward over WebSocket against the fake API server, whose other requests speak
// HTTP/2 or HTTP/1.1: the upgrades always travel over HTTP/1.1.
#include "lib/k8s/client/remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/k8s/client/errors.h"
#include "tests/lib/k8s/client/test_util.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::WaitFor;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

constexpr const char* kPods = R"(
apiVersion: v1
kind: Pod
metadata: {name: web, namespace: default}
spec: {containers: [{name: app, image: nginx}]}
status: {phase: Running}
---
apiVersion: v1
kind: Pod
metadata: {name: waiting, namespace: default}
spec: {containers: [{name: app, image: nginx}]}
status: {phase: Pending}
)";

// Standard input fed by the test: Feed adds bytes, End ends the input.
class Input final : public Reader {
 public:
  void Feed(std::string bytes) {
    std::lock_guard lock(mu_);
    data_ += bytes;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || ended_; });
    const size_t k = std::min(n, data_.size());
    std::copy_n(data_.data(), k, buf);
    data_.erase(0, k);
    return k;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool ended_ = false;
};

class Output final : public Writer {
 public:
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return base::Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class Sizes final : public TerminalSizeQueue {
 public:
  void Push(TerminalSize s) {
    std::lock_guard lock(mu_);
    q_.push_back(s);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::optional<TerminalSize> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || ended_; });
    if (q_.empty()) return std::nullopt;
    auto s = q_.front();
    q_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TerminalSize> q_;
  bool ended_ = false;
};

class RemoteTest : public testing::WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    ASSERT_TRUE(server_->LoadYaml(kPods).has_value());
    client_ = NewTestClient();
  }

  // Runs a command without input; returns its end and its output.
  std::pair<base::Status, std::string> Run(std::vector<std::string> command, const std::string& pod = "web") {
    ExecOptions o;
    o.command = std::move(command);
    auto ex = NewExecutor(client_, "default", pod, o);
    EXPECT_TRUE(ex.has_value());
    Output out;
    StreamOptions so;
    so.stdout = &out;
    base::Status st = (*ex)->Stream(Context{}, so);
    return {st, out.Text()};
  }

  std::shared_ptr<Client> client_;
};

TEST_P(RemoteTest, ExecReportsOutputAndExitStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string pod;
    std::string output;
    std::optional<int> exit_code;  // nullopt: success
    std::string error;             // part of the error text when not an exit error
  };
  const std::vector<Case> cases = {
      {"echo", {"echo", "hello", "world"}, "web", "hello world\n", std::nullopt, ""},
      {"exit 3", {"sh", "-c", "exit 3"}, "web", "", 3, ""},
      {"exit 0", {"sh", "-c", "exit 0"}, "web", "", std::nullopt, ""},
      {"no such binary", {"nope"}, "web", "", std::nullopt, "executable file not found"},
      {"no such pod", {"echo"}, "gone", "", std::nullopt, "pods \"gone\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, out] = Run(c.command, c.pod);
    EXPECT_EQ(out, c.output);
    if (c.exit_code) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(ExitCode(st.error()), c.exit_code) << st.error().Message();
    } else if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
      EXPECT_EQ(ExitCode(st.error()), std::nullopt);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
  }
  EXPECT_EQ(IsNotFound(Run({"echo"}, "gone").first.error()), true);
}

TEST_P(RemoteTest, ExecCopiesInputUntilItEnds) {
  for (const auto& protocols : {std::vector<std::string>{"v5.channel.k8s.io"},
                                std::vector<std::string>{"v4.channel.k8s.io"}}) {
    SCOPED_TRACE(protocols[0]);
    server_->SetExecProtocols(protocols);
    ExecOptions o;
    o.command = {"sh"};
    o.stdin = true;
    auto ex = NewExecutor(client_, "default", "web", o);
    ASSERT_TRUE(ex.has_value());
    auto in = std::make_shared<Input>();
    Output out;
    in->Feed("one\r");
    in->Feed("two\rexit 4\r");
    StreamOptions so;
    so.stdin = in;
    so.stdout = &out;
    base::Status st = (*ex)->Stream(Context{}, so);
    in->End();
    EXPECT_EQ(out.Text(), "one\r\ntwo\r\n");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(ExitCode(st.error()), 4);
  }
  // The end of the input reaches the command over v5 ("cat" ends with it).
  server_->SetExecProtocols({"v5.channel.k8s.io", "v4.channel.k8s.io"});
  ExecOptions o;
  o.command = {"cat"};
  o.stdin = true;
  auto ex = NewExecutor(client_, "default", "web", o);
  ASSERT_TRUE(ex.has_value());
  auto in = std::make_shared<Input>();
  Output out;
  in->Feed("typed\n");
  in->End();
  StreamOptions so;
  so.stdin = in;
  so.stdout = &out;
  base::Status st = (*ex)->Stream(Context{}, so);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out.Text(), "typed\n");
}

TEST_P(RemoteTest, ExecSendsTerminalSizesAndEndsOnCancel) {
  ExecOptions o;
  o.command = {"/bin/sh", "-c", "command -v bash >/dev/null 2>&1 && exec bash || exec sh"};
  o.stdin = true;
  o.tty = true;
  auto ex = NewExecutor(client_, "default", "web", o);
  ASSERT_TRUE(ex.has_value());
  auto in = std::make_shared<Input>();
  Output out;
  auto sizes = std::make_shared<Sizes>();
  StreamOptions so;
  so.stdin = in;
  so.stdout = &out;
  so.tty = true;
  so.sizes = sizes;
  std::stop_source cancel;
  base::Status st;
  std::thread t([&] { st = (*ex)->Stream(Context{cancel.get_token()}, so); });
  sizes->Push({120, 40});
  ASSERT_TRUE(WaitFor([&] { return server_->ExecResizes("default", "web").size() == 1; }));
  sizes->Push({80, 24});
  ASSERT_TRUE(WaitFor([&] { return server_->ExecResizes("default", "web").size() == 2; }));
  in->Feed("size\r");
  ASSERT_TRUE(WaitFor([&] { return out.Text() == "cols=80 rows=24\r\n"; })) << out.Text();
  in->Feed("stall\r");
  ASSERT_TRUE(WaitFor([&] { return server_->OpenExecs() == 1; }));
  cancel.request_stop();
  t.join();
  in->End();
  sizes->End();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().Message();
  EXPECT_THAT(server_->ExecResizes("default", "web"), ElementsAre(Pair(120, 40), Pair(80, 24)));
  EXPECT_TRUE(WaitFor([&] { return server_->OpenExecs() == 0; }));
}

// A command whose input or terminal sizes no thread can be started to copy (pthread_create refused,
// as under a pids limit) ends at once with the refusal, and its stream is closed.
TEST_P(RemoteTest, ExecWithoutACopierThreadEndsWithTheRefusal) {
  ASSERT_TRUE(Run({"echo", "warm"}).first.has_value());  // the client's threads start before the refusals
  struct Case {
    std::string name;
    bool tty;
    ThreadRefusal plan;  // of the starts of the caller's thread
    std::string error;
  };
  const std::vector<Case> cases = {
      {"its input copier refused",
       false,
       {.refuse = 1, .counted = ThreadRefusal::kThisThread},
       "exec: the command's input: cannot start a thread: Resource temporarily unavailable"},
      {"its terminal size copier refused",
       true,
       {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread},
       "exec: the terminal's size: cannot start a thread: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions o;
    o.command = {"sh"};
    o.stdin = true;
    o.tty = c.tty;
    auto ex = NewExecutor(client_, "default", "web", o);
    ASSERT_TRUE(ex.has_value());
    auto in = std::make_shared<Input>();
    auto sizes = std::make_shared<Sizes>();
    Output out;
    StreamOptions so;
    so.stdin = in;
    so.stdout = &out;
    so.tty = c.tty;
    if (c.tty) so.sizes = sizes;
    base::Status st;
    {
      ScopedThreadRefusal refuse(c.plan);
      st = (*ex)->Stream(Context{}, so);
    }
    in->End();
    sizes->End();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(WaitFor([&] { return server_->OpenExecs() == 0; }));
  }
}

TEST_P(RemoteTest, ExecRefusesUnusableOptions) {
  ExecOptions none;
  EXPECT_FALSE(NewExecutor(client_, "default", "web", none).has_value());
  ExecOptions silent;
  silent.command = {"true"};
  silent.stdout = false;
  EXPECT_FALSE(NewExecutor(client_, "default", "web", silent).has_value());
}

// Connects to 127.0.0.1:port; -1 on failure.
int Dial(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends `data` and reads as many bytes back.
std::string EchoThrough(int s, const std::string& data) {
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  return got;
}

struct Forward {
  std::shared_ptr<base::StopSignal> stop = base::StopSignal::New();
  std::shared_ptr<base::StopSignal> ready = base::StopSignal::New();
  std::unique_ptr<PortForwarder> fwd;
  base::Status result;
  std::thread pump;
  ~Forward() {
    stop->Close();
    if (pump.joinable()) pump.join();
  }
};

TEST_P(RemoteTest, PortForwardCarriesBytesBothWaysOnAFreePort) {
  Forward f;
  auto made = NewPortForwarder(client_, "default", "web", {"127.0.0.1"}, {"0:8080"}, f.stop, f.ready);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  f.fwd = std::move(*made);
  f.pump = std::thread([&] { f.result = f.fwd->ForwardPorts(); });
  ASSERT_TRUE(f.ready->WaitFor(std::chrono::seconds(10)));
  auto ports = f.fwd->GetPorts();
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_NE((*ports)[0].local, 0);
  EXPECT_EQ((*ports)[0].remote, 8080);

  // Two connections at once, one small and one of 4 MiB.
  int a = Dial((*ports)[0].local), b = Dial((*ports)[0].local);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string got_big;
  std::thread t([&] { got_big = EchoThrough(b, big); });
  EXPECT_EQ(EchoThrough(a, "ping"), "ping");
  t.join();
  EXPECT_TRUE(got_big == big);
  EXPECT_EQ(server_->OpenTunnels(), 2);
  ::close(a);
  ::close(b);
  EXPECT_TRUE(WaitFor([&] { return server_->OpenTunnels() == 0; }));

  f.stop->Close();
  f.pump.join();
  EXPECT_TRUE(f.result.has_value()) << f.result.error().Message();
  EXPECT_EQ(Dial((*ports)[0].local), -1);  // no longer listening
}

// True once the peer closed `s` within a minute.
bool ClosedByPeer(int s) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return false;
  char c;
  return ::recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

// A local connection that no thread can be started to carry (pthread_create refused, as under a pids
// limit) is closed, and only it: the forwarder carries the next.
TEST_P(RemoteTest, PortForwardClosesAConnectionItHasNoThreadFor) {
  struct Case {
    std::string name;
    ThreadRefusal plan;  // of the starts of the forwarder's thread and the threads it starts
  };
  const std::vector<Case> cases = {
      {"its connection thread refused", {.refuse = 1, .counted = ThreadRefusal::kThisThreadAndItsThreads}},
      {"its upload thread refused", {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThreadAndItsThreads}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forward f;
    f.fwd = std::move(*NewPortForwarder(client_, "default", "web", {"127.0.0.1"}, {"0:80"}, f.stop, f.ready));
    f.pump = std::thread([&] {
      torvane::threadfail::RefuseThreadStarts(c.plan);
      f.result = f.fwd->ForwardPorts();
    });
    ASSERT_TRUE(f.ready->WaitFor(std::chrono::seconds(60)));
    const auto port = f.fwd->GetPorts()->front().local;
    int refused = Dial(port);
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(ClosedByPeer(refused));
    int carried = Dial(port);
    ASSERT_GE(carried, 0);
    EXPECT_EQ(EchoThrough(carried, "ping"), "ping");
    torvane::threadfail::AllowThreadStarts();
    ::close(refused);
    ::close(carried);
    f.stop->Close();
    f.pump.join();
    EXPECT_TRUE(f.result.has_value()) << f.result.error().Message();
    EXPECT_TRUE(WaitFor([&] { return server_->OpenTunnels() == 0; }));
  }
}

TEST_P(RemoteTest, PortForwardEndsWhenATunnelDrops) {
  Forward f;
  f.fwd = std::move(*NewPortForwarder(client_, "default", "web", {"127.0.0.1"}, {"0:80"}, f.stop, f.ready));
  f.pump = std::thread([&] { f.result = f.fwd->ForwardPorts(); });
  ASSERT_TRUE(f.ready->WaitFor(std::chrono::seconds(10)));
  int a = Dial(f.fwd->GetPorts()->front().local);
  EXPECT_EQ(EchoThrough(a, "x"), "x");
  server_->DropTunnels();
  f.pump.join();
  ASSERT_FALSE(f.result.has_value());
  char c;
  EXPECT_LE(::recv(a, &c, 1, 0), 0);  // the local connection was closed too
  ::close(a);
}

TEST_P(RemoteTest, PortForwardFailsBeforeReadyForAPodThatCannotServe) {
  struct Case {
    std::string pod;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"gone", "pods \"gone\" not found"},
                                         {"waiting", "pod is not running. Current status=Pending"}}) {
    SCOPED_TRACE(c.pod);
    Forward f;
    f.fwd = std::move(*NewPortForwarder(client_, "default", c.pod, {"127.0.0.1"}, {"0:80"}, f.stop, f.ready));
    base::Status st = f.fwd->ForwardPorts();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(f.ready->Closed());
  }
  // Malformed pairs and addresses never get that far.
  for (const auto& p : {"x:80", "80:0", "70000:80", ""}) {
    EXPECT_FALSE(NewPortForwarder(client_, "default", "web", {"127.0.0.1"}, {p}, nullptr, nullptr).has_value()) << p;
  }
  EXPECT_FALSE(NewPortForwarder(client_, "default", "web", {"example.com"}, {"0:80"}, nullptr, nullptr).has_value());
}

TEST_P(RemoteTest, PortForwardReportsATakenPort) {
  Forward first;
  first.fwd = std::move(*NewPortForwarder(client_, "default", "web", {"127.0.0.1"}, {"0:80"}, first.stop, first.ready));
  first.pump = std::thread([&] { first.result = first.fwd->ForwardPorts(); });
  ASSERT_TRUE(first.ready->WaitFor(std::chrono::seconds(10)));
  const auto port = first.fwd->GetPorts()->front().local;
  Forward second;
  second.fwd = std::move(*NewPortForwarder(client_, "default", "web", {"127.0.0.1"},
                                           {std::to_string(port) + ":80"}, second.stop, second.ready));
  base::Status st = second.fwd->ForwardPorts();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("unable to listen on any of the requested ports"));
}

INSTANTIATE_TEST_SUITE_P(Wires, RemoteTest, ::testing::Values(testing::Wire::kHttp2, testing::Wire::kHttp1),
                         testing::WireName);

}  // namespace
}  // namespace torvane::k8s
