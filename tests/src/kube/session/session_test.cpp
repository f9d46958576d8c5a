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
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/goformat.h"
#include "lib/k8s/client/errors.h"
#include "lib/net/server.h"
#include "lib/net/sse.h"
#include "src/kube/apierr/apierr.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;
namespace asio = boost::asio;

// Waits for a state with a generous limit, so that only a real fault fails a run on a loaded machine.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return testing::WaitFor(pred, limit);
}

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
    if (exec_) exec_->StopAll();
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

  // Manager options on the test's clock: at most `max_shells`, reaping every `reap_every` (0: tests
  // call reapOnce), a stopped shell's output settled within 50 ms.
  session::ExecManagerOptions ShellOptions(std::size_t max_shells,
                                           std::chrono::nanoseconds reap_every = std::chrono::nanoseconds(0)) {
    session::ExecManagerOptions eo;
    eo.clock = &clock_;
    eo.reap_every = reap_every;
    eo.settle_max = std::chrono::milliseconds(50);
    eo.max_shells = max_shells;
    return eo;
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

TEST_F(SessionTest, RefusesShellsBeyondTheCap) {
  exec_ = session::NewExecManager(ShellOptions(2));
  auto a = exec_->Start(cluster_, "shop", "db", "");
  auto b = exec_->Start(cluster_, "shop", "web-a", "");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto refused = exec_->Start(cluster_, "shop", "db", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), 429);
  EXPECT_EQ(refused.error().Message(),
            "too many shells: 2 are running, the most this daemon keeps open at once — close one and try again");

  // An ended shell that is still listed does not count; a refused start took no id.
  exec_->Stop(*a);
  std::optional<std::string> next;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto r = exec_->Start(cluster_, "shop", "db", "");
        if (r) next = *r;
        return r.has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(next, "exec-3");
  EXPECT_EQ(exec_->Input(*a, "x").error().Code(), 410);
}

// A shell whose stream thread cannot be started (pthread_create refused, as under a pids limit) is
// refused with 503 and keeps no place.
TEST_F(SessionTest, AShellWithoutAThreadIsRefusedAndKeepsNoPlace) {
  exec_ = session::NewExecManager(ShellOptions(1));
  base::Result<std::string> refused = base::Fail("not started");
  {
    ScopedThreadRefusal refuse({.refuse = 1, .counted = ThreadRefusal::kThisThread});
    refused = exec_->Start(cluster_, "shop", "db", "");
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), 503);
  EXPECT_EQ(refused.error().Message(), "exec: cannot start a thread: Resource temporarily unavailable");
  auto next = exec_->Start(cluster_, "shop", "db", "");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_TRUE(WaitFor([&] { return server_->OpenExecs() == 1; }));
}

// A manager whose reaper could not be started (no thread to be had when it was made) starts it with
// its next shell: the unwatched shell is reaped, and its place serves another.
TEST_F(SessionTest, AReaperThatCouldNotStartIsStartedByTheNextShell) {
  {
    ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
    exec_ = session::NewExecManager(ShellOptions(1, std::chrono::milliseconds(10)));
  }
  auto idle = exec_->Start(cluster_, "shop", "db", "");
  ASSERT_TRUE(idle.has_value()) << idle.error().Message();
  ASSERT_TRUE(WaitFor([&] { return server_->OpenExecs() == 1; }));
  clock_.Advance(std::chrono::minutes(2) + std::chrono::seconds(1));
  EXPECT_TRUE(WaitFor([&] { return exec_->Start(cluster_, "shop", "web-a", "").has_value(); }));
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

// The real exec stream over the fake API server, with two seams for the test: every output chunk
// is counted as the stream writes it, and the terminal sizes are pulled only once `gate` closes.
class seamExecutor final : public k8s::Executor {
 public:
  seamExecutor(std::unique_ptr<k8s::Executor> real, std::atomic<int>* chunks, std::shared_ptr<base::StopSignal> gate)
      : real_(std::move(real)), chunks_(chunks), gate_(std::move(gate)) {}
  base::Status Stream(const k8s::Context& ctx, const k8s::StreamOptions& so) override {
    struct counting final : public k8s::Writer {
      k8s::Writer* out;
      std::atomic<int>* n;
      base::Status Write(std::string_view bytes) override {
        auto st = out->Write(bytes);
        ++*n;
        return st;
      }
    } out;
    out.out = so.stdout;
    out.n = chunks_;
    struct gated final : public k8s::TerminalSizeQueue {
      std::shared_ptr<k8s::TerminalSizeQueue> in;
      std::shared_ptr<base::StopSignal> gate;
      std::optional<k8s::TerminalSize> Next() override {
        gate->Wait();
        return in->Next();
      }
    };
    k8s::StreamOptions o = so;
    o.stdout = &out;
    auto sizes = std::make_shared<gated>();
    sizes->in = so.sizes;
    sizes->gate = gate_;
    o.sizes = sizes;
    return real_->Stream(ctx, o);
  }

 private:
  std::unique_ptr<k8s::Executor> real_;
  std::atomic<int>* chunks_;
  std::shared_ptr<base::StopSignal> gate_;
};

// The event frame of one output chunk.
std::string frameOf(std::string_view chunk) { return "data: " + base::Base64Encode(chunk) + "\n\n"; }

class SeamShellTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    session::ExecManagerOptions eo;
    eo.clock = &clock_;
    eo.reap_every = std::chrono::nanoseconds(0);
    eo.settle_max = std::chrono::milliseconds(50);
    eo.executor = [this](const session::Target& t, const std::string& ns, const std::string& pod,
                         const k8s::ExecOptions& opts) -> base::Result<std::unique_ptr<k8s::Executor>> {
      auto real = k8s::NewExecutor(t.Clientset(), ns, pod, opts);
      if (!real) return base::Fail(real.error());
      return std::unique_ptr<k8s::Executor>(std::make_unique<seamExecutor>(std::move(*real), &chunks_, gate_));
    };
    exec_ = session::NewExecManager(eo);
  }
  void TearDown() override {
    gate_->Close();
    SessionTest::TearDown();
  }
  std::atomic<int> chunks_{0};
  std::shared_ptr<base::StopSignal> gate_ = base::StopSignal::New();
};

// A stream that falls behind by more than its queue of 256 chunks: before its next chunk it is told
// how many it lost, and it then gets the newest chunks that fit.
TEST_F(SeamShellTest, AStreamThatFallsBehindIsToldHowManyChunksItLost) {
  gate_->Close();
  auto id = exec_->Start(cluster_, "shop", "db", "");
  ASSERT_TRUE(id.has_value());
  const std::string notice = "\r\n[torvane: 44 chunk(s) of output dropped — this terminal could not keep up]\r\n";
  std::atomic<bool> attached{false};
  std::atomic<bool> noticed{false};
  auto body = asio::co_spawn(
      io_.ex(),
      net::testing::ReadStreamBody(io_.ex(), http_->Port(), "/api/exec/stream?id=" + *id,
                                   [&](const std::string& raw) {
                                     // Each echoed line is one chunk, so one frame of its own.
                                     if (raw.find(frameOf("hello\r\n")) != std::string::npos) attached = true;
                                     if (raw.find(frameOf(notice)) != std::string::npos) noticed = true;
                                     return raw.find(frameOf("marker\r\n")) != std::string::npos;
                                   }),
      asio::use_future);
  ASSERT_TRUE(WaitFor([&] { return exec_->Input(*id, "hello\r").has_value(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor([&] { return attached.load(); }, std::chrono::seconds(60)));

  // Both I/O threads are held while 300 chunks of 1 KiB arrive: the stream cannot send any.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(io_.ex(), [&held, released] {
      ++held;
      released.wait();
    });
  }
  ASSERT_TRUE(WaitFor([&] { return held.load() == 2; }, std::chrono::seconds(60)));
  const int before = chunks_.load();
  ASSERT_TRUE(exec_->Input(*id, "flood 300\r").has_value());
  ASSERT_TRUE(WaitFor([&] { return chunks_.load() == before + 300; }, std::chrono::seconds(60)));
  release.set_value();
  // The marker is sent once the stream has taken a chunk from its full queue (the notice goes out
  // with the first): sent before, it would be one more chunk dropped.
  ASSERT_TRUE(WaitFor([&] { return noticed.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(exec_->Input(*id, "marker\r").has_value());
  ShellStream s = Parse(body.get());

  const std::string line(1023, 'x');
  std::string kept;
  for (int i = 0; i < 256; ++i) kept += line + "\n";
  EXPECT_TRUE(s.output == "hello\r\n" + notice + kept + "marker\r\n")
      << s.output.substr(0, 200) << " … (" << s.output.size() << " bytes)";
}

// Terminal sizes wait in a queue of four while the stream is not pulling them: a fifth drops the
// oldest, so the newest four reach the API server; an ended shell takes none.
TEST_F(SeamShellTest, ResizesBeyondTheQueueDropTheOldest) {
  struct Case {
    std::string name;
    int sizes;
    std::vector<std::pair<int, int>> received;
  };
  const std::vector<Case> cases = {
      {"Fits", 3, {{11, 1}, {12, 2}, {13, 3}}},
      {"Full", 6, {{13, 3}, {14, 4}, {15, 5}, {16, 6}}},
  };
  const std::vector<std::string> pods = {"db", "web-a"};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    gate_ = base::StopSignal::New();
    auto id = exec_->Start(cluster_, "shop", pods[k], "");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(WaitFor([&] { return exec_->Input(*id, "up\r").has_value(); }, std::chrono::seconds(60)));
    for (int i = 1; i <= c.sizes; ++i) {
      auto st = exec_->Resize(*id, static_cast<std::uint16_t>(10 + i), static_cast<std::uint16_t>(i));
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    gate_->Close();
    ASSERT_TRUE(WaitFor([&] { return server_->ExecResizes("shop", pods[k]).size() == c.received.size(); },
                        std::chrono::seconds(60)));
    EXPECT_EQ(server_->ExecResizes("shop", pods[k]), c.received);
    exec_->Stop(*id);
    ASSERT_TRUE(WaitFor([&] { return exec_->Resize(*id, 1, 1).error().Code() == 410; }, std::chrono::seconds(60)));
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
    if (fwd_) fwd_->StopAll();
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

TEST_F(ForwardTest, RefusesForwardsBeyondTheCap) {
  session::ForwardManagerOptions o;
  o.max_forwards = 1;
  auto capped = session::NewForwardManager(o);
  auto first = capped->Start(cluster_, "", "shop", "db", 5432, 0);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto refused = capped->Start(cluster_, "", "shop", "web-a", 80, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), 429);
  EXPECT_EQ(refused.error().Message(),
            "too many port-forwards: 1 are open, the most this daemon keeps at once — stop one and try again");
  EXPECT_EQ(capped->List().size(), 1u);
  // A failed start gives its place back at once.
  EXPECT_TRUE(capped->Stop(first->ID));
  auto missing = capped->Start(cluster_, "", "shop", "nope", 80, 0);
  EXPECT_EQ(missing.error().Code(), 404);
  auto again = capped->Start(cluster_, "", "shop", "web-a", 80, 0);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  capped->StopAll();
}

// A forward whose pump or supervisor thread cannot be started (pthread_create refused, as under a
// pids limit) fails with 503, leaves nothing listed or bound, and gives its place back.
TEST_F(ForwardTest, AForwardWithoutItsThreadsFailsAndLeavesNothing) {
  session::ForwardManagerOptions o;
  o.max_forwards = 1;
  auto capped = session::NewForwardManager(o);
  auto first = capped->Start(cluster_, "", "shop", "db", 5432, 0);  // a local port that is free
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::int64_t port = first->LocalPort;
  ASSERT_TRUE(capped->Stop(first->ID));
  struct Case {
    std::string name;
    ThreadRefusal plan;  // of the starts of the caller's thread
  };
  const std::vector<Case> cases = {
      {"its pump refused", {.refuse = 1, .counted = ThreadRefusal::kThisThread}},
      {"its supervisor refused", {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<session::ForwardInfo> refused = base::Fail("not started");
    {
      ScopedThreadRefusal refuse(c.plan);
      refused = capped->Start(cluster_, "", "shop", "db", 5432, port);
    }
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Code(), 503);
    EXPECT_EQ(refused.error().Message(), "port-forward: cannot start a thread: Resource temporarily unavailable");
    EXPECT_TRUE(capped->List().empty());
    EXPECT_EQ(Dial(port), -1);
    auto again = capped->Start(cluster_, "", "shop", "db", 5432, port);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    ASSERT_TRUE(capped->Stop(again->ID));
  }
}

TEST_F(ForwardTest, ListsAForwardWithoutLocalConnectionsAsIdle) {
  auto f = fwd_->Start(cluster_, "", "shop", "db", 5432, 0);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  auto idleSince = [&] {
    auto l = fwd_->List();
    return l.size() == 1 ? l[0].IdleSince : std::string("<no forward>");
  };
  EXPECT_EQ(idleSince(), "");
  EXPECT_FALSE(session::ToJSON(fwd_->List()[0]).contains("idleSince"));
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_EQ(idleSince(), "");  // exactly the limit is not more than it
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(idleSince(), f->StartedAt);
  EXPECT_EQ(session::ToJSON(fwd_->List()[0]).at("idleSince").as_string(), f->StartedAt);
  EXPECT_EQ(fwd_->List()[0].Status, "active");  // still up

  // A connection since the last list: used now. The forward is idle again once the connection has
  // closed (its tunnel side may take a moment) and the limit has passed since it was last seen.
  EXPECT_EQ(Echo(f->LocalPort, "ping"), "ping");
  EXPECT_EQ(idleSince(), "");
  std::string last_seen = base::FormatRFC3339(clock_.Now());
  ASSERT_TRUE(WaitFor(
      [&] {
        clock_.Advance(std::chrono::minutes(31));
        const std::string idle = idleSince();
        if (idle.empty()) {
          last_seen = base::FormatRFC3339(clock_.Now());
          return false;
        }
        EXPECT_EQ(idle, last_seen);
        return true;
      },
      std::chrono::seconds(60)));

  // A connection held open keeps it in use however long it lasts.
  int held = Dial(f->LocalPort);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(WaitFor([&] { return idleSince().empty(); }, std::chrono::seconds(60)));
  clock_.Advance(std::chrono::hours(5));
  EXPECT_EQ(idleSince(), "");
  ::close(held);
}

// The pod a forward goes to: the first ready pod behind a workload, else the first by name; a
// workload without pods is refused.
TEST_F(ForwardTest, PicksAReadyPodBehindAWorkload) {
  ASSERT_TRUE(server_->LoadYaml(R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: api, namespace: shop}
spec: {selector: {matchLabels: {app: api}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: empty, namespace: shop}
spec: {selector: {matchLabels: {app: none}}}
---
apiVersion: v1
kind: Pod
metadata: {name: api-2, namespace: shop, labels: {app: api}}
spec: {containers: [{name: app, image: nginx}]}
status: {phase: Running, conditions: [{type: Ready, status: "False"}]}
---
apiVersion: v1
kind: Pod
metadata: {name: api-1, namespace: shop, labels: {app: api}}
spec: {containers: [{name: app, image: nginx}]}
status: {phase: Running}
)")
                  .has_value());
  ASSERT_TRUE(WaitFor([&] { return cluster_->podsIn("shop").size() == 5; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor([&] { return cluster_->WorkloadPods("Deployment", "shop", "empty").empty() &&
                                   cluster_->WorkloadPods("Deployment", "shop", "api").size() == 2; },
                      std::chrono::seconds(60)));
  struct Case {
    std::string kind, name;
    std::string pod;    // the pod chosen
    int code;           // or the refusal
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Deployment", "web", "web-b", 0, ""},  // web-a sorts first but is not ready
      {"deployments", "api", "api-1", 0, ""},  // none ready: the first by name
      {"Deployment", "empty", "", 404, "no pods behind Deployment shop/empty"},
      {"Deployment", "gone", "", 404, "no pods behind Deployment shop/gone"},
      {"", "db", "db", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.name);
    auto f = fwd_->Start(cluster_, c.kind, "shop", c.name, 80, 0);
    if (c.code != 0) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Code(), c.code);
      EXPECT_EQ(f.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->Pod, c.pod);
    EXPECT_TRUE(fwd_->Stop(f->ID));
  }
}

// A tunnel that drops while its pod cannot be reached: the forward is listed as reconnecting with
// the reason, the pauses between attempts double up to their ceiling, and the first attempt that
// succeeds makes it active again without an error.
TEST_F(ForwardTest, ReconnectsShowingWhyWithGrowingPauses) {
  std::vector<std::pair<std::string, std::string>> seen;  // status and error at each pause
  session::ForwardManagerOptions o;
  o.clock = &clock_;
  std::shared_ptr<session::ForwardManager> m;
  o.sleep = [&](std::chrono::nanoseconds d, const std::shared_ptr<base::StopSignal>& stop) {
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      auto l = m->List();
      seen.emplace_back(l.at(0).Status, l.at(0).Error);
    }
    return !stop->Closed();
  };
  m = session::NewForwardManager(o);
  auto f = m->Start(cluster_, "", "shop", "db", 5432, 0);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  int held = Dial(f->LocalPort);
  ASSERT_GE(held, 0);
  ::send(held, "x", 1, MSG_NOSIGNAL);
  char ch;
  ASSERT_EQ(::recv(held, &ch, 1, 0), 1);
  // Six attempts find the pod's API refusing; the seventh gets through.
  server_->AddFault({"/namespaces/shop/pods/db", "GET", fakeapi::FaultAction::kStatus, 403,
                     "pods \"db\" is forbidden: tunnels are off", 6});
  server_->DropTunnels();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto l = m->List();
        std::lock_guard lock(mu_);
        return pauses_.size() == 7 && l.size() == 1 && l[0].Status == "active";
      },
      std::chrono::seconds(60)));
  ::close(held);
  std::lock_guard lock(mu_);
  EXPECT_THAT(pauses_, ElementsAre(2, 4, 8, 16, 32, 32, 32));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].first, "reconnecting");
    if (i > 0) {
      EXPECT_EQ(seen[i].second, "port-forward failed: pods \"db\" is forbidden: tunnels are off");
    }
  }
  auto l = m->List();
  EXPECT_EQ(l[0].Error, "");
  EXPECT_EQ(l[0].LocalPort, f->LocalPort);
  EXPECT_EQ(Echo(f->LocalPort, "again"), "again");
  m->StopAll();
}

// Stopped while it pauses between attempts: the pause ends at once, no attempt follows, and the
// forward is gone.
TEST_F(ForwardTest, StopDuringAPauseEndsTheSupervisorAtOnce) {
  std::atomic<int> pauses{0};
  std::atomic<bool> woken_by_stop{false};
  session::ForwardManagerOptions o;
  o.clock = &clock_;
  o.sleep = [&](std::chrono::nanoseconds, const std::shared_ptr<base::StopSignal>& stop) {
    ++pauses;
    const bool stopped = stop->WaitFor(std::chrono::seconds(120));
    woken_by_stop = stopped;
    return !stopped;
  };
  auto m = session::NewForwardManager(o);
  auto f = m->Start(cluster_, "", "shop", "db", 5432, 0);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  int held = Dial(f->LocalPort);
  ASSERT_GE(held, 0);
  ::send(held, "x", 1, MSG_NOSIGNAL);
  char ch;
  ASSERT_EQ(::recv(held, &ch, 1, 0), 1);
  server_->DropTunnels();
  ASSERT_TRUE(WaitFor([&] { return pauses.load() == 1; }, std::chrono::seconds(60)));
  const int asked = server_->RequestCount("GET /api/v1/namespaces/shop/pods/db");
  EXPECT_TRUE(m->Stop(f->ID));
  EXPECT_TRUE(woken_by_stop.load());  // Stop waited for the supervisor, which left its pause
  EXPECT_TRUE(m->List().empty());
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/shop/pods/db"), asked);
  ::close(held);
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
