// Shells and port-forwards of a cluster watching the fake API server, whose pods answer exec with an
// echo shell and forward their ports to an echo server: a shell end to end (kept output, input,
// resize, exit status, stop, the reaper on a manual clock, read-only closing) and a forward
// carrying bytes both ways, rebuilt after its tunnel drops, on a port the system chose.
#include "src/kube/session/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/k8s/client/errors.h"
#include "lib/net/server.h"
#include "lib/net/sse.h"
#include "src/kube/apierr/apierr.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/src/kube/cluster_fixture.h"

namespace torvane::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::WaitFor;
namespace asio = boost::asio;

constexpr const char* kObjects = R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop}
spec: {selector: {matchLabels: {app: web}}}
---
apiVersion: v1
kind: Pod
metadata: {name: web-a, namespace: shop, labels: {app: web}}
spec: {containers: [{name: app, image: nginx}]}
status: {phase: Running}
---
apiVersion: v1
kind: Pod
metadata: {name: web-b, namespace: shop, labels: {app: web}}
spec: {containers: [{name: app, image: nginx}]}
status: {phase: Running, conditions: [{type: Ready, status: "True"}]}
---
apiVersion: v1
kind: Pod
metadata: {name: db, namespace: shop}
spec: {containers: [{name: pg, image: postgres}]}
status: {phase: Running}
)";

// The events of a shell's output stream: "data" frames decoded, "end" as its JSON.
struct ShellStream {
  std::string raw;
  std::string output;
  std::vector<std::string> names;
  std::string end;
};

class SessionTest : public testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    ASSERT_TRUE(server_->LoadYaml(kObjects).has_value());
    cluster_ = StartCluster();
    ASSERT_TRUE(WaitFor([&] { return cluster_->podsIn("shop").size() == 3 && cluster_->synced(); }));
    session::ExecManagerOptions eo;
    eo.clock = &clock_;
    eo.reap_every = std::chrono::nanoseconds(0);
    eo.settle_max = std::chrono::milliseconds(200);
    exec_ = session::NewExecManager(eo);
    net::Handler h = [this](net::Request& req, net::ResponseWriter& w) -> asio::awaitable<void> {
      return exec_->ServeStream(req, w, req.QueryValue("id"));
    };
    auto srv = net::Server::Listen(io_.ex(), {}, std::move(h));
    ASSERT_TRUE(srv.has_value());
    http_ = *srv;
    http_->Start();
  }
  void TearDown() override {
    exec_->StopAll();
    if (http_) io_.Run(http_->Shutdown(std::chrono::seconds(1)));
    FakeClusterTest::TearDown();
  }

  // Reads the output stream of the shell until "end", or until `enough` holds (the client then
  // leaves).
  ShellStream Watch(const std::string& id, std::function<bool(const ShellStream&)> enough = {}) {
    auto until = [enough](const std::string& r) {
      // The end event whole, up to the blank line that closes it (its data line may come in a later
      // read); Base64 data never holds "event: end".
      const auto at = r.find("event: end\n");
      if (at != std::string::npos) return r.find("\n\n", at) != std::string::npos;
      return enough && enough(Parse(r));
    };
    std::string raw =
        io_.Run(net::testing::ReadStreamBody(io_.ex(), http_->Port(), "/api/exec/stream?id=" + id, until));
    return Parse(raw);
  }

  static ShellStream Parse(const std::string& raw) {
    ShellStream s;
    s.raw = raw;
    net::SseParser p;
    for (const auto& e : p.Feed(raw)) {
      s.names.push_back(e.event);
      if (e.event == "data") s.output += base::Base64Decode(e.data).value_or("<bad base64>");
      if (e.event == "end") s.end = e.data;
    }
    return s;
  }

  base::ManualClock clock_{base::FromUnixSeconds(1'800'000'000)};
  net::testing::IoThreads io_;
  ClusterPtr cluster_;
  std::shared_ptr<session::ExecManager> exec_;
  std::shared_ptr<net::Server> http_;
};

std::string EndJSON(const std::string& message) { return "{\"message\":\"" + message + "\"}"; }

TEST_F(SessionTest, ShellRunsEndToEnd) {
  auto id = exec_->Start(cluster_, "shop", "db", "");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "exec-1");
  EXPECT_EQ(exec_->ClusterOf(*id), "fake");
  ASSERT_TRUE(WaitFor([&] { return server_->OpenExecs() == 1; }));

  // Output while nobody watches is kept for the first stream.
  ASSERT_TRUE(exec_->Input(*id, "before\r").has_value());
  ASSERT_TRUE(exec_->Resize(*id, 100, 30).has_value());
  ASSERT_TRUE(WaitFor([&] { return server_->ExecResizes("shop", "db").size() == 1; }));
  ASSERT_TRUE(exec_->Input(*id, "size\r").has_value());
  ShellStream first = Watch(*id, [](const ShellStream& s) { return s.output.find("rows=30") != std::string::npos; });
  EXPECT_TRUE(first.raw.starts_with(": connected\n\n"));
  EXPECT_EQ(first.output, "before\r\ncols=100 rows=30\r\n");

  // A second stream sees what follows, then the exit status as the end text.
  std::atomic<bool> attached{false};
  std::thread typist([&] {
    WaitFor([&] { return attached.load(); });
    exec_->Input(*id, "after\r");
    exec_->Input(*id, "exit 3\r");
  });
  ShellStream second = Watch(*id, [&](const ShellStream& got) {
    attached = got.raw.starts_with(": connected\n\n");
    return false;
  });
  typist.join();
  EXPECT_EQ(second.output, "after\r\n");
  EXPECT_EQ(second.end, EndJSON("command terminated with non-zero exit code: 3"));
  EXPECT_THAT(server_->ExecResizes("shop", "db"), ElementsAre(std::pair(100, 30)));
  EXPECT_EQ(server_->LastQuery("GET /api/v1/namespaces/shop/pods/db/exec").find("container=pg") != std::string::npos,
            true);

  // Ended: input and resize answer 410 until the reaper removes the shell, then 404.
  EXPECT_EQ(exec_->Input(*id, "x").error().Code(), 410);
  EXPECT_EQ(exec_->Resize(*id, 1, 1).error().Code(), 410);
  clock_.Advance(std::chrono::seconds(31));
  exec_->reapOnce(clock_.Now());
  EXPECT_EQ(exec_->Input(*id, "x").error().Code(), 404);
  EXPECT_EQ(exec_->ClusterOf(*id), std::nullopt);
}

TEST_F(SessionTest, ShellEndTexts) {
  // Stop while a stream is attached: the stream sees the end.
  auto stopped = exec_->Start(cluster_, "shop", "db", "");
  ASSERT_TRUE(stopped.has_value());
  std::thread typist([&] {
    WaitFor([&] { return server_->OpenExecs() == 1; });
    exec_->Input(*stopped, "last words\r");
  });
  bool stop_sent = false;
  ShellStream s = Watch(*stopped, [&](const ShellStream& got) {
    if (!stop_sent && got.output.find("last words") != std::string::npos) {
      stop_sent = true;
      exec_->Stop(*stopped);
    }
    return false;
  });
  typist.join();
  EXPECT_EQ(s.end, EndJSON("this shell was stopped"));
  EXPECT_THAT(s.output, HasSubstr("last words\r\n"));

  // A pod that does not exist: the start succeeds and the shell ends with the API server's refusal.
  auto missing = exec_->Start(cluster_, "shop", "nope", "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(Watch(*missing).end, EndJSON("pods \\\"nope\\\" not found"));

  // A pod name that would leave the pod's path is refused at the start (400).
  for (const std::string bad : {"..", ".", "a/b"}) {
    auto refused = exec_->Start(cluster_, "shop", bad, "");
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(apierr::HTTPStatus(refused.error()), 400) << refused.error().Message();
  }

  // Exit status 0 leaves the end text empty.
  auto clean = exec_->Start(cluster_, "shop", "db", "");
  ASSERT_TRUE(clean.has_value());
  ASSERT_TRUE(WaitFor([&] { return exec_->Input(*clean, "exit 0\r").has_value(); }));
  EXPECT_EQ(Watch(*clean).end, EndJSON(""));
}

TEST_F(SessionTest, UnwatchedShellIsReapedAfterTwoMinutes) {
  auto idle = exec_->Start(cluster_, "shop", "db", "");
  auto typed = exec_->Start(cluster_, "shop", "web-a", "");
  ASSERT_TRUE(idle.has_value() && typed.has_value());
  ASSERT_TRUE(WaitFor([&] { return server_->OpenExecs() == 2; }));
  ASSERT_TRUE(exec_->Input(*typed, "hello\r").has_value());  // input stops the idle clock
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(exec_->reapOnce(clock_.Now()).empty());  // exactly two minutes is not more than two
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT(exec_->reapOnce(clock_.Now()), ElementsAre(*idle));
  ShellStream s = Watch(*idle);
  EXPECT_EQ(s.end, EndJSON("this shell was closed after 2m0s with nobody watching it — start a new one"));
  ASSERT_TRUE(WaitFor([&] { return server_->OpenExecs() == 1; }));

  // Read-only: the running shell of the context is closed; the ended one is not listed.
  auto closed = exec_->StopCluster("fake");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ID, *typed);
  EXPECT_EQ(closed[0].Pod, "web-a");
  EXPECT_EQ(closed[0].Container, "app");
  EXPECT_TRUE(exec_->StopCluster("other").empty());
  EXPECT_EQ(Watch(*typed).end,
            EndJSON("this shell was closed because its cluster was marked read-only — a command already running is "
                    "a write nothing else can stop"));
}

// A command that prints the given chunks at once, then runs until it is cancelled.
class PrintingExecutor final : public k8s::Executor {
 public:
  PrintingExecutor(std::vector<std::string> chunks, std::atomic<bool>* printed)
      : chunks_(std::move(chunks)), printed_(printed) {}
  base::Status Stream(const k8s::Context& ctx, const k8s::StreamOptions& so) override {
    for (const auto& c : chunks_) (void)so.stdout->Write(c);
    *printed_ = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx.stop, [] { return false; });
    return base::Fail(k8s::CanceledError());
  }

 private:
  std::vector<std::string> chunks_;
  std::atomic<bool>* printed_;
};

TEST_F(SessionTest, KeepsTheNewestOutputWithinItsBounds) {
  struct Case {
    std::string name;
    std::vector<std::string> printed;
    std::string kept;
  };
  std::vector<std::string> many, big;
  std::string newest;
  for (int i = 0; i < 300; ++i) {
    many.push_back(fmt::format("{:03}", i));
    if (i >= 44) newest += many.back();
  }
  const std::string huge(300 * 1024, 'h');
  const std::vector<Case> cases = {
      {"AtMost256Chunks", many, newest},
      {"AtMost256KiB", {std::string(200 * 1024, 'a'), std::string(100 * 1024, 'b')}, std::string(100 * 1024, 'b')},
      {"ALargeChunkAlone", {"x", huge}, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::ExecManagerOptions eo;
    eo.clock = &clock_;
    eo.reap_every = std::chrono::nanoseconds(0);
    eo.settle_max = std::chrono::milliseconds(50);
    std::atomic<bool> printed{false};
    eo.executor = [&](const session::Target&, const std::string&, const std::string&, const k8s::ExecOptions&) {
      return base::Result<std::unique_ptr<k8s::Executor>>(std::make_unique<PrintingExecutor>(c.printed, &printed));
    };
    exec_ = session::NewExecManager(eo);
    auto id = exec_->Start(cluster_, "shop", "db", "");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(WaitFor([&] { return printed.load(); }));  // all printed while nobody watched
    // A stream opened after the end still receives what was kept, then the end.
    exec_->Stop(*id);
    ASSERT_TRUE(WaitFor([&] { return exec_->Input(*id, "x").error().Code() == 410; }));
    ShellStream s = Watch(*id);
    EXPECT_TRUE(s.output == c.kept) << s.output.size() << " bytes, not " << c.kept.size();
    EXPECT_EQ(s.end, EndJSON("this shell was stopped"));
  }
}

// ---------------------------------------------------------------------------------------------
// Port-forwards.

int Dial(std::int64_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Sends `text` through a new connection to the local port and reads it back from the echo.
std::string Echo(std::int64_t port, const std::string& text) {
  int s = Dial(port);
  if (s < 0) return "<no connection>";
  ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.size() < text.size()) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return got;
}

class ForwardTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    session::ForwardManagerOptions o;
    o.clock = &clock_;
    o.sleep = [this](std::chrono::nanoseconds d, const std::shared_ptr<base::StopSignal>& stop) {
      {
        std::lock_guard lock(mu_);
        pauses_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      }
      return !stop->WaitFor(std::chrono::milliseconds(10));
    };
    fwd_ = session::NewForwardManager(o);
  }
  void TearDown() override {
    fwd_->StopAll();
    SessionTest::TearDown();
  }
  std::vector<std::int64_t> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  std::shared_ptr<session::ForwardManager> fwd_;
  std::mutex mu_;
  std::vector<std::int64_t> pauses_;
};

TEST_F(ForwardTest, CarriesBytesAndReconnectsAfterADrop) {
  auto f = fwd_->Start(cluster_, "Deployment", "shop", "web", 8080, 0);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->ID, "1");
  EXPECT_EQ(f->Pod, "web-b");  // the ready pod behind the deployment
  EXPECT_NE(f->LocalPort, 0);
  EXPECT_EQ(f->Status, "active");
  EXPECT_EQ(Echo(f->LocalPort, "hello"), "hello");

  // A connection held open while its tunnel drops: the forward reconnects on the same port.
  int held = Dial(f->LocalPort);
  ASSERT_GE(held, 0);
  ::send(held, "x", 1, MSG_NOSIGNAL);
  char c;
  ASSERT_EQ(::recv(held, &c, 1, 0), 1);
  server_->DropTunnels();
  ASSERT_TRUE(WaitFor([&] { return !Pauses().empty(); }));
  ASSERT_TRUE(WaitFor([&] {
    auto l = fwd_->List();
    return l.size() == 1 && l[0].Status == "active" && l[0].Error.empty();
  }));
  EXPECT_EQ(Pauses().front(), 2);
  auto listed = fwd_->List();
  EXPECT_EQ(listed[0].LocalPort, f->LocalPort);
  EXPECT_EQ(Echo(f->LocalPort, "again"), "again");
  ::close(held);

  EXPECT_TRUE(fwd_->Stop("1"));
  EXPECT_FALSE(fwd_->Stop("1"));
  EXPECT_TRUE(fwd_->List().empty());
  EXPECT_EQ(Dial(f->LocalPort), -1);

  // Ids count up across the manager's life.
  auto next = fwd_->Start(cluster_, "", "shop", "db", 5432, 0);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->ID, "2");
  auto revoked = fwd_->StopCluster("fake");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].Name, "db");
}

TEST_F(ForwardTest, RefusesWhatCannotBeForwarded) {
  auto missing = fwd_->Start(cluster_, "", "shop", "nope", 80, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), 404);
  EXPECT_EQ(missing.error().Message(), "pod shop/nope not found");

  // Ports out of range are the caller's mistake (400), refused before any connection.
  for (auto [pod_port, local_port] : {std::pair<std::int64_t, std::int64_t>{70000, 0}, {-1, 0}, {5432, 70000}, {5432, -2}}) {
    auto bad = fwd_->Start(cluster_, "", "shop", "db", pod_port, local_port);
    ASSERT_FALSE(bad.has_value()) << pod_port << ":" << local_port;
    EXPECT_EQ(apierr::HTTPStatus(bad.error()), 400) << bad.error().Message();
    EXPECT_THAT(bad.error().Message(), HasSubstr("invalid port specification"));
  }

  // A local port already taken: the start fails and leaves nothing behind.
  auto first = fwd_->Start(cluster_, "", "shop", "db", 5432, 0);
  ASSERT_TRUE(first.has_value());
  auto taken = fwd_->Start(cluster_, "", "shop", "db", 5432, first->LocalPort);
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().Message(), HasSubstr("unable to listen on any of the requested ports"));
  EXPECT_EQ(fwd_->List().size(), 1u);
}

TEST_F(ForwardTest, TimesOutWhenTheAPIServerDoesNotAnswer) {
  session::ForwardManagerOptions o;
  o.ready_wait = std::chrono::milliseconds(300);
  auto impatient = session::NewForwardManager(o);
  server_->AddDelay({"/namespaces/shop/pods/db", std::chrono::seconds(60), -1});
  auto f = impatient->Start(cluster_, "", "shop", "db", 5432, 0);
  server_->ReleaseDelays();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Code(), 504);
  // The abandoned tunnel ended at once: no port is said to be still bound.
  EXPECT_EQ(f.error().Message(), "port-forward timed out");
  EXPECT_TRUE(impatient->List().empty());
}

}  // namespace
}  // namespace torvane::kube
