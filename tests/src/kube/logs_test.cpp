// The pod and workload log streams of a cluster, served by the daemon's HTTP server in front of the
// fake API server: query options and their bounds as the API server receives them, the event stream
// byte for byte, errors inside the stream, the line limit, the keep-alive, the end of a followed
// stream when the client leaves, and workload streams over several pods with grep and the pod cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/net/client.h"
#include "lib/net/server.h"
#include "lib/net/sse.h"
#include "src/kube/logs.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/src/kube/cluster_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;

// Waits for a state with a generous limit, so that only a real fault fails a run on a loaded machine.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return testing::WaitFor(pred, limit);
}

constexpr const char* kObjects = R"(
apiVersion: v1
kind: Pod
metadata: {name: solo, namespace: shop}
spec: {containers: [{name: app, image: nginx}, {name: side, image: envoy}]}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop}
spec: {selector: {matchLabels: {app: web}}, template: {metadata: {labels: {app: web}}, spec: {containers: [{name: app, image: nginx}]}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: all, namespace: shop}
spec: {selector: {}}
---
apiVersion: v1
kind: Service
metadata: {name: web, namespace: shop}
spec: {selector: {app: web}}
---
apiVersion: v1
kind: Service
metadata: {name: headless, namespace: shop}
spec: {}
)";

std::string WebPod(int i, const std::string& app = "web") {
  return fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}-{}","namespace":"shop","labels":{{"app":"{}"}}}},
"spec":{{"containers":[{{"name":"app","image":"nginx"}},{{"name":"side","image":"envoy"}}]}}}})",
                     app, i, app, app);
}

// The event stream of one request: its raw body and the events parsed from it.
struct Stream {
  std::string raw;
  std::vector<net::SseEvent> events;
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.event == "line") out.push_back(e.data);
    }
    return out;
  }
};

class LogsTest : public testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    ASSERT_TRUE(server_->LoadYaml(kObjects).has_value());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(server_->Put(WebPod(i)).has_value());
    cluster_ = StartCluster();
    ASSERT_TRUE(WaitFor([&] { return cluster_->podsIn("shop").size() == 4 && cluster_->synced(); }));
    auto srv = net::Server::Listen(io_.ex(), {}, Handler());
    ASSERT_TRUE(srv.has_value());
    http_ = *srv;
    http_->Start();
  }
  void TearDown() override {
    if (http_) io_.Run(http_->Shutdown(std::chrono::seconds(1)));
    setHeartbeatEvery(std::chrono::seconds(15));
    setLogReadsMax(kLogReadsMax);
    FakeClusterTest::TearDown();
  }

  // The routes: /api/wlogs the workload streams, the rest pod streams (of the cold cluster with cold=1).
  net::Handler Handler() {
    return [this](net::Request& req, net::ResponseWriter& w) -> asio::awaitable<void> {
      ClusterPtr c = req.QueryValue("cold") == "1" ? cold_ : cluster_;
      if (req.path == "/api/wlogs") return c->ServeWorkloadLogs(req, w);
      return c->ServeLogs(req, w);
    };
  }

  // Reads the stream of `target` to its end, or until `enough` holds for what came so far (then the
  // client goes away).
  Stream Read(const std::string& target, std::function<bool(const std::string&)> enough = {}) {
    return Parse(io_.Run(net::testing::ReadStreamBody(io_.ex(), http_->Port(), target, std::move(enough))));
  }

  // Reads the stream of `target` whole from a server that this thread runs, under `plan` for the
  // starts of this thread: those of the stream's reader threads.
  Stream ReadRefused(const std::string& target, const torvane::threadfail::ThreadRefusal& plan) {
    net::testing::ServerHere here(Handler());
    EXPECT_TRUE(here.Ok());
    // A workload without pods starts no thread; the first exchange starts what a process starts
    // once, so that the plan counts only the stream's own starts.
    (void)here.Run(net::testing::ReadStreamBody(here.ex(), here.Port(), "/api/wlogs?kind=Pod&ns=shop&name=x"));
    torvane::threadfail::ScopedThreadRefusal refuse(plan);
    return Parse(here.Run(net::testing::ReadStreamBody(here.ex(), here.Port(), target)));
  }

  static Stream Parse(std::string raw) {
    Stream s;
    s.raw = std::move(raw);
    net::SseParser p;
    s.events = p.Feed(s.raw);
    return s;
  }

  // The status and body of a GET of `target`, read whole.
  std::pair<int, std::string> Get(const std::string& target) {
    return io_.Run([](asio::any_io_executor ex, std::string url) -> asio::awaitable<std::pair<int, std::string>> {
      auto client = net::Client::New(ex);
      net::ClientRequest req;
      req.url = std::move(url);
      auto resp = co_await (*client)->Do(std::move(req));
      if (!resp) co_return std::pair(0, resp.error().Message());
      co_return std::pair(resp->status, resp->body);
    }(io_.ex(), fmt::format("http://127.0.0.1:{}{}", http_->Port(), target)));
  }

  std::string LogQuery(const std::string& pod) {
    return server_->LastQuery(fmt::format("GET /api/v1/namespaces/shop/pods/{}/log", pod));
  }

  net::testing::IoThreads io_;
  ClusterPtr cluster_;
  ClusterPtr cold_;  // built, never started: its pod cache knows nothing
  std::shared_ptr<net::Server> http_;
};

TEST_F(LogsTest, SendsOptionsWithinTheirBounds) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> sent;      // in the API server's query
    std::vector<std::string> not_sent;  // absent from it
  };
  const std::vector<Case> cases = {
      {"DefaultTail", "", {"tailLines=200", "container=app"}, {"follow", "previous", "timestamps", "sinceSeconds"}},
      {"TailZero", "&tail=0", {"tailLines=200"}, {}},
      {"TailNegative", "&tail=-5", {"tailLines=200"}, {}},
      {"TailTooLarge", "&tail=10001", {"tailLines=200"}, {}},
      {"TailNotANumber", "&tail=lots", {"tailLines=200"}, {}},
      {"TailLargest", "&tail=10000", {"tailLines=10000"}, {}},
      {"TailLeadingInteger", "&tail=12abc", {"tailLines=12"}, {}},
      {"SinceZero", "&since=0", {}, {"sinceSeconds"}},
      {"SinceTooLong", "&since=604801", {}, {"sinceSeconds"}},
      {"SinceLongest", "&since=604800", {"sinceSeconds=604800"}, {}},
      {"FlagsOnlyForOne", "&follow=true&previous=yes&timestamps=1", {"timestamps=true"}, {"follow", "previous"}},
      {"ContainerGiven", "&container=side", {"container=side"}, {"container=app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = Read("/api/logs?ns=shop&pod=web-1" + c.query);
    EXPECT_THAT(s.Names(), ElementsAre("line", "line", "line", "end")) << s.raw;
    const std::string q = LogQuery("web-1");
    for (const auto& want : c.sent) EXPECT_THAT(q, HasSubstr(want));
    for (const auto& bad : c.not_sent) EXPECT_THAT(q, Not(HasSubstr(bad)));
  }
}

TEST_F(LogsTest, WritesTheEventStreamByteForByte) {
  server_->SetPodLog("shop", "web-1", "app", "plain\r\n<b>&</b>\n\nbad \xff byte\nlast");
  Stream s = Read("/api/logs?ns=shop&pod=web-1");
  EXPECT_EQ(s.raw,
            ": connected\n\n"
            "event: line\ndata: \"plain\"\n\n"
            "event: line\ndata: \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n\n"
            "event: line\ndata: \"\"\n\n"
            "event: line\ndata: \"bad \xef\xbf\xbd byte\"\n\n"
            "event: line\ndata: \"last\"\n\n"
            "event: end\ndata: {\"message\":\"stream closed\"}\n\n");
}

TEST_F(LogsTest, ReportsFailuresInsideTheStream) {
  struct Case {
    std::string name;
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"UnknownPod", "ns=shop&pod=nope", "pods \"nope\" not found"},
      {"NoPreviousInstance", "ns=shop&pod=web-2&previous=1",
       "previous terminated container \"app\" in pod \"web-2\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = Read("/api/logs?" + c.query);
    ASSERT_THAT(s.Names(), ElementsAre("err")) << s.raw;
    EXPECT_EQ(s.events[0].data, messageJSON(c.message));
    EXPECT_TRUE(s.raw.starts_with(": connected\n\n"));
  }
  // A pod the cluster has not cached: the request names no container, and the API server refuses to
  // pick one of two.
  auto cold = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New());
  ASSERT_TRUE(cold.has_value());
  cold_ = *cold;
  Stream s = Read("/api/logs?ns=shop&pod=solo&cold=1");
  ASSERT_THAT(s.Names(), ElementsAre("err")) << s.raw;
  EXPECT_THAT(s.events[0].data, HasSubstr("a container name must be specified for pod solo"));
  EXPECT_THAT(LogQuery("solo"), Not(HasSubstr("container=")));
}

TEST_F(LogsTest, CutsTheStreamAtALineOfOneMebibyte) {
  const std::string longest(kLogLineMax - 1, 'x');
  server_->SetPodLog("shop", "web-1", "app", "first\n" + longest + "\nafter");
  Stream ok = Read("/api/logs?ns=shop&pod=web-1");
  ASSERT_THAT(ok.Names(), ElementsAre("line", "line", "line", "end"));
  EXPECT_EQ(ok.events[1].data.size(), longest.size() + 2);

  server_->SetPodLog("shop", "web-1", "app", "first\n" + std::string(kLogLineMax, 'y') + "\nnever");
  Stream cut = Read("/api/logs?ns=shop&pod=web-1");
  ASSERT_THAT(cut.Names(), ElementsAre("line", "err"));
  EXPECT_EQ(cut.events[1].data,
            messageJSON("log stream cut: a single line exceeded 1024KB — the rest of this stream was not read"));
}

TEST_F(LogsTest, FollowsWithKeepAliveAndEndsTheReadWhenTheClientLeaves) {
  setHeartbeatEvery(std::chrono::milliseconds(50));
  server_->SetPodLog("shop", "web-2", "app", "one\ntwo");
  std::thread appender([&] {
    WaitFor([&] { return server_->OpenLogFollowers() == 1; });
    server_->AppendPodLog("shop", "web-2", "app", "three");
  });
  Stream s = Read("/api/logs?ns=shop&pod=web-2&follow=1", [](const std::string& body) {
    return body.find("three") != std::string::npos && body.find(": ping\n\n") != std::string::npos;
  });
  appender.join();
  EXPECT_THAT(s.Lines(), ElementsAre("\"one\"", "\"two\"", "\"three\""));
  EXPECT_THAT(s.raw, HasSubstr(": ping\n\n"));
  // The client left: the read from the API server ends too.
  EXPECT_TRUE(WaitFor([&] { return server_->OpenLogFollowers() == 0; }));
}

// The daemon shuts down with a followed stream open: its I/O threads stop, so the request's
// coroutine never runs again, and its cluster stops. The stream's readers must still end their
// upstream follows (and so their reads) rather than stay blocked for the life of the process; the
// frame, destroyed with the io_context afterwards, must find nothing left to wake.
TEST_F(LogsTest, ShutDownWithAnOpenFollowEndsTheUpstreamRead) {
  server_->SetPodLog("shop", "web-1", "app", "one\ntwo");
  server_->SetPodLog("shop", "web-2", "app", "three");
  struct Case {
    std::string name;
    std::string target;
    std::string seen;  // the text that shows every follow is open
    int follows;
  };
  const std::vector<Case> cases = {
      {"Pod", "/api/logs?ns=shop&pod=web-1&follow=1", "two", 1},
      {"Workload", "/api/wlogs?kind=Deployment&ns=shop&name=web&follow=1", "three", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterPtr cluster = StartCluster();
    ASSERT_TRUE(WaitFor([&] { return cluster->podsIn("shop").size() == 4 && cluster->synced(); },
                        std::chrono::seconds(60)));
    auto io = std::make_unique<asio::io_context>();
    auto work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io->get_executor());
    net::Handler h = [cluster](net::Request& req, net::ResponseWriter& w) -> asio::awaitable<void> {
      if (req.path == "/api/wlogs") return cluster->ServeWorkloadLogs(req, w);
      return cluster->ServeLogs(req, w);
    };
    auto srv = net::Server::Listen(io->get_executor(), {}, std::move(h));
    ASSERT_TRUE(srv.has_value());
    (*srv)->Start();
    std::thread runner([&] { io->run(); });

    // The client stays connected: it never has enough.
    std::atomic<bool> seen{false};
    auto body = asio::co_spawn(io_.ex(),
                               net::testing::ReadStreamBody(io_.ex(), (*srv)->Port(), c.target,
                                                            [&](const std::string& got) {
                                                              if (got.find(c.seen) != std::string::npos) seen = true;
                                                              return false;
                                                            }),
                               asio::use_future);
    ASSERT_TRUE(WaitFor([&] { return seen.load() && server_->OpenLogFollowers() == c.follows; },
                        std::chrono::seconds(60)));

    // The I/O threads stop, then the cluster.
    work.reset();
    io->stop();
    runner.join();
    cluster->stop()->Close();
    EXPECT_TRUE(WaitFor([&] { return server_->OpenLogFollowers() == 0 && logReadsRunning() == 0; },
                        std::chrono::seconds(60)));
    srv->reset();
    io.reset();
    (void)body.get();
  }
}

TEST_F(LogsTest, LogTailerEndsWithTheCallersContext) {
  server_->SetPodLog("shop", "web-1", "app", "tail line");
  std::stop_source live;
  EXPECT_EQ(cluster_->LogTailer(k8s::Context{live.get_token()})("shop", "web-1", "", false, 5), "tail line\n");

  std::stop_source cancelled;
  cancelled.request_stop();
  const int before = server_->RequestCount("GET /api/v1/namespaces/shop/pods/web-2/log");
  EXPECT_EQ(cluster_->LogTailer(k8s::Context{cancelled.get_token()})("shop", "web-2", "", false, 5), "");
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/shop/pods/web-2/log"), before);

  server_->AddDelay({"/pods/web-3/log", std::chrono::seconds(60), -1});
  std::stop_source caller;
  engine::LogTailer tail = cluster_->LogTailer(k8s::Context{caller.get_token()});
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread fetch([&] {
    (void)tail("shop", "web-3", "", false, 5);
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return server_->HeldRequests() == 1; }, std::chrono::seconds(60)));
  cancelled_at = std::chrono::steady_clock::now();
  caller.request_stop();
  fetch.join();
  server_->ReleaseDelays();
  EXPECT_TRUE(returned.load());
  // Well inside the 10 s that a fetch ignoring its caller would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(8));
}

// The daemon-wide cap on log reads: a stream that cannot have every read it needs is refused before
// its event stream opens and before any log is asked for; a read given back makes room again.
TEST_F(LogsTest, RefusesStreamsBeyondTheDaemonsLogReads) {
  ASSERT_TRUE(WaitFor([&] { return logReadsRunning() == 0; }, std::chrono::seconds(60)));  // earlier tests' readers
  setLogReadsMax(3);
  setHeartbeatEvery(std::chrono::milliseconds(50));
  server_->SetPodLog("shop", "web-1", "app", "one");
  std::atomic<bool> leave{false};
  auto follow = asio::co_spawn(io_.ex(),
                               net::testing::ReadStreamBody(io_.ex(), http_->Port(), "/api/logs?ns=shop&pod=web-1&follow=1",
                                                            [&](const std::string&) { return leave.load(); }),
                               asio::use_future);
  ASSERT_TRUE(WaitFor([&] { return server_->OpenLogFollowers() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(logReadsRunning(), 1u);

  // Three pods need three reads; two are free.
  const int asked = server_->RequestCount("GET /api/v1/namespaces/shop/pods/web-2/log");
  auto [status, body] = Get("/api/wlogs?kind=Deployment&ns=shop&name=web");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(body,
            "{\"error\":\"too many log streams: the daemon reads at most 3 logs at once — close a log view and try "
            "again\"}\n");
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/shop/pods/web-2/log"), asked);

  // One pod's stream fits.
  server_->SetPodLog("shop", "web-2", "app", "two");
  EXPECT_THAT(Read("/api/logs?ns=shop&pod=web-2").Lines(), ElementsAre("\"two\""));

  // The follow ends: its read is given back and the workload stream is served.
  leave = true;
  (void)follow.get();
  ASSERT_TRUE(WaitFor([&] { return logReadsRunning() == 0; }, std::chrono::seconds(60)));
  Stream all = Read("/api/wlogs?kind=Deployment&ns=shop&name=web");
  ASSERT_FALSE(all.events.empty()) << all.raw;
  EXPECT_EQ(all.events.back().data, messageJSON("all streams closed"));
  EXPECT_TRUE(WaitFor([&] { return logReadsRunning() == 0; }, std::chrono::seconds(60)));
}

TEST_F(LogsTest, MergesTheLogsOfAWorkloadsPodsWithGrep) {
  server_->SetPodLog("shop", "web-1", "app", "GET /a\nERROR boom\nok");
  server_->SetPodLog("shop", "web-2", "app", "error: disk\nfine");
  server_->AddFault({"/pods/web-3/log", "GET", fakeapi::FaultAction::kStatus, 403, "logs are off limits here"});

  Stream s = Read("/api/wlogs?kind=Deployment&ns=shop&name=web&grep=Error");
  ASSERT_FALSE(s.events.empty()) << s.raw;
  EXPECT_EQ(s.events.front().event, "pods");
  EXPECT_EQ(s.events.front().data, R"({"pods":["web-1","web-2","web-3"],"truncated":false})");
  EXPECT_EQ(s.events.back().event, "end");
  EXPECT_EQ(s.events.back().data, messageJSON("all streams closed"));
  std::vector<std::string> lines = s.Lines();
  std::sort(lines.begin(), lines.end());
  // Every matching line of every pod, and the notice of the pod whose log could not be opened
  // (notices pass the filter).
  EXPECT_THAT(lines, ElementsAre(jsonText("[web-1] ERROR boom"), jsonText("[web-2] error: disk"),
                                 jsonText("[web-3] \u26a0 logs are off limits here")));
  EXPECT_THAT(server_->LastQuery("GET /api/v1/namespaces/shop/pods/web-1/log"), HasSubstr("tailLines=100"));
  EXPECT_THAT(server_->LastQuery("GET /api/v1/namespaces/shop/pods/web-1/log"), HasSubstr("container=app"));

  // An expression that does not compile is matched as plain text in any letter case.
  server_->SetPodLog("shop", "web-1", "app", "a [x\nA [X\nb");
  Stream plain = Read("/api/wlogs?kind=services&ns=shop&name=web&grep=%5Bx&tail=2001");
  EXPECT_THAT(plain.Lines(), ::testing::Contains(jsonText("[web-1] a [x"))) << plain.raw;
  EXPECT_THAT(plain.Lines(), ::testing::Contains(jsonText("[web-1] A [X")));
  EXPECT_THAT(plain.Lines(), Not(::testing::Contains(jsonText("[web-1] b"))));
  EXPECT_THAT(server_->LastQuery("GET /api/v1/namespaces/shop/pods/web-1/log"), HasSubstr("tailLines=100"));
}

// A stream that no thread can be started to read (pthread_create refused, as under a pids limit) says
// so in the stream and gives its log read back; a workload stream goes on with the pods whose tails
// could be started, and notes the others.
TEST_F(LogsTest, StreamsWithoutReaderThreadsSayWhyAndGiveTheirReadsBack) {
  using torvane::threadfail::ThreadRefusal;
  ASSERT_TRUE(WaitFor([&] { return logReadsRunning() == 0; }, std::chrono::seconds(60)));  // earlier tests' readers
  const std::string refused = "cannot start a thread: Resource temporarily unavailable";
  Stream pod = ReadRefused("/api/logs?ns=shop&pod=web-1", {.refuse = 1, .counted = ThreadRefusal::kThisThread});
  ASSERT_THAT(pod.Names(), ElementsAre("err")) << pod.raw;
  EXPECT_EQ(pod.events[0].data, messageJSON("log stream: " + refused));
  EXPECT_EQ(logReadsRunning(), 0u);

  for (int i = 1; i <= 3; ++i) server_->SetPodLog("shop", fmt::format("web-{}", i), "app", fmt::format("line {}", i));
  struct Case {
    std::string name;
    ThreadRefusal plan;
    std::vector<std::string> lines;  // sorted
  };
  const std::vector<Case> cases = {
      {"every tail refused",
       {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread},
       {jsonText("[web-1] \u26a0 log stream: " + refused), jsonText("[web-2] \u26a0 log stream: " + refused),
        jsonText("[web-3] \u26a0 log stream: " + refused)}},
      {"the second tail refused",
       {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread},
       {jsonText("[web-1] line 1"), jsonText("[web-2] \u26a0 log stream: " + refused), jsonText("[web-3] line 3")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = ReadRefused("/api/wlogs?kind=Deployment&ns=shop&name=web", c.plan);
    ASSERT_FALSE(s.events.empty()) << s.raw;
    EXPECT_EQ(s.events.back().data, messageJSON("all streams closed"));
    std::vector<std::string> lines = s.Lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(WaitFor([&] { return logReadsRunning() == 0; }, std::chrono::seconds(60)));
  }
}

TEST_F(LogsTest, SelectsNoPodsForUnknownKindsAndUnusableSelectors) {
  for (const std::string q : {"kind=deployment&ns=shop&name=web", "kind=Deployment&ns=shop&name=all",
                              "kind=Service&ns=shop&name=headless", "kind=Deployment&ns=shop&name=missing",
                              "kind=Pod&ns=shop&name=web-1"}) {
    SCOPED_TRACE(q);
    Stream s = Read("/api/wlogs?" + q);
    ASSERT_THAT(s.Names(), ElementsAre("pods", "end")) << s.raw;
    EXPECT_EQ(s.events[0].data, R"({"pods":[],"truncated":false})");
    EXPECT_EQ(s.events[1].data, messageJSON("no pods match this workload"));
  }
}

TEST_F(LogsTest, StreamsAtMostTwentyPods) {
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(server_->Put(WebPod(i, "many")).has_value());
  ASSERT_TRUE(server_->Put(R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"many","namespace":"shop"},
"spec":{"selector":{"matchLabels":{"app":"many"}}}})")
                  .has_value());
  ASSERT_TRUE(WaitFor([&] { return cluster_->workloadPods("statefulsets", "shop", "many").size() == 25; }));
  std::vector<k8s::Pod> pods = cluster_->WorkloadPods("StatefulSet", "shop", "many");
  EXPECT_EQ(pods.front().Name(), "many-1");
  EXPECT_EQ(pods[1].Name(), "many-10");  // byte order

  Stream s = Read("/api/wlogs?kind=StatefulSet&ns=shop&name=many&tail=1");
  ASSERT_FALSE(s.events.empty());
  EXPECT_THAT(s.events.front().data, HasSubstr("\"truncated\":true"));
  EXPECT_THAT(s.events.front().data, HasSubstr("\"many-1\",\"many-10\""));
  EXPECT_THAT(s.events.front().data, Not(HasSubstr("\"many-9\"")));
  EXPECT_EQ(s.Lines().size(), 20u);
  EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/shop/pods/many-9/log"), 0);
}

}  // namespace
}  // namespace torvane::kube
