// The HTTP front in process: its handler on a real listener, with the managers behind its routes
// replaced by recording fakes that answer with the status-coded errors the real ones use.
#include "src/httpsrv/httpsrv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/log.h"
#include "src/httpsrv/readiness_log.h"
#include "src/httpsrv/routes.h"
#include "src/kube/apierr/apierr.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/lib/net/h2_client.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/src/httpsrv/http_exchange.h"
#include "torvane/v1/torvane.connect.h"

namespace torvane::httpsrv {
namespace {

namespace json = boost::json;
using testing::Exchange;
using testing::HttpAnswer;

constexpr char kToken[] = "s3cret-token";
const std::string kAuth = std::string("x-torvane-token: ") + kToken;
constexpr char kUnwired[] =
    "{\"error\":\"this daemon has no read-only enforcement wired up, so it refuses requests that open a connection "
    "into a pod\"}\n";

std::string ErrorBody(std::string_view text) {
  json::object o;
  o["error"] = text;
  return json::serialize(o) + "\n";
}

// Sends the process log to a file for the life of the object.
class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(base::LogToFile(dir_.File("log.txt"), 1 << 30)); }
  ~LogCapture() { base::LogToStderr(); }
  std::string Text() const { return base::testing::ReadFile(dir_.File("log.txt")); }

 private:
  base::testing::TempDir dir_;
};

class FakeGuard final : public WriteGuard {
 public:
  base::Status GuardWrite(const std::shared_ptr<base::Context>&, std::string_view name) override {
    std::lock_guard lock(mu);
    checked.emplace_back(name);
    if (readonly.contains(std::string(name))) return base::Fail(fmt::format("\"{}\" is marked read-only", name));
    return base::Ok();
  }
  std::mutex mu;
  std::set<std::string> readonly;
  std::vector<std::string> checked;
};

class FakeShells final : public Shells {
 public:
  base::Result<std::string> Start(std::string_view context, std::string_view ns, std::string_view pod,
                                  std::string_view container) override {
    std::lock_guard lock(mu);
    started.push_back(fmt::format("{}|{}|{}|{}", context, ns, pod, container));
    return std::string("shell-1");
  }
  asio::awaitable<void> ServeStream(std::string_view id, net::Request&, net::ResponseWriter& w) override {
    const std::string body = fmt::format("data: stream {}\n\n", id);
    co_await net::Reply(w, 200, "text/event-stream", body);
  }
  base::Status Input(std::string_view id, std::string_view data) override {
    std::lock_guard lock(mu);
    if (!sessions.contains(std::string(id))) return base::Fail(apierr::New(404, "exec session not found"));
    inputs.emplace_back(data);
    return base::Ok();
  }
  base::Status Resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(mu);
    if (!sessions.contains(std::string(id))) return base::Fail(apierr::New(404, "exec session not found"));
    resized.push_back(fmt::format("{}x{}", cols, rows));
    return base::Ok();
  }
  void Stop(std::string_view id) override {
    std::lock_guard lock(mu);
    stopped.emplace_back(id);
  }
  std::optional<std::string> ClusterOf(std::string_view id) override {
    std::lock_guard lock(mu);
    if (lookup_throws) throw std::runtime_error("lookup failed");
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  void StopAll() override { stop_all_at = ++*clock; }

  std::mutex mu;
  std::map<std::string, std::string> sessions;  // id -> context
  bool lookup_throws = false;
  std::vector<std::string> started, inputs, resized, stopped;
  std::atomic<int>* clock = nullptr;
  int stop_all_at = 0;
};

class FakeForwards final : public Forwards {
 public:
  json::array List() override {
    if (list_throws) throw std::runtime_error("list failed");
    json::array a;
    a.push_back(json::object{{"id", "f1"}, {"context", "dev"}});
    return a;
  }
  base::Result<json::value> Start(const ForwardRequest& f) override {
    std::lock_guard lock(mu);
    started.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", f.context, f.ns, f.kind, f.name, f.pod, f.pod_port,
                                  f.local_port));
    if (f.name == "gone") return base::Fail(apierr::New(404, "pod default/gone not found"));
    return json::value(json::object{{"id", "f2"}, {"name", f.name}});
  }
  bool Stop(std::string_view id) override { return id == "f1"; }
  void StopAll() override { stop_all_at = ++*clock; }

  std::mutex mu;
  bool list_throws = false;
  std::vector<std::string> started;
  std::atomic<int>* clock = nullptr;
  int stop_all_at = 0;
};

class FakeLogs final : public LogStreams {
 public:
  explicit FakeLogs(std::string ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<void> ServeLogs(net::Request& req, net::ResponseWriter& w) override {
    const std::string body = fmt::format("logs of {} pod {}", ctx_, req.QueryValue("pod"));
    co_await net::Reply(w, 200, "text/plain", body);
  }
  asio::awaitable<void> ServeWorkloadLogs(net::Request&, net::ResponseWriter& w) override {
    const std::string body = "workload logs of " + ctx_;
    co_await net::Reply(w, 200, "text/plain", body);
  }

 private:
  std::string ctx_;
};

class FakeClusters final : public Clusters {
 public:
  base::Result<std::shared_ptr<LogStreams>> Get(std::string_view name) override {
    if (name.empty()) return base::Fail(apierr::New(400, "ctx required"));
    if (name == "missing") return base::Fail(apierr::New(404, "context \"missing\" not found in kubeconfig"));
    return std::make_shared<FakeLogs>(std::string(name));
  }
};

// An API whose Ping panics.
class PanickingAPI final : public v1::UnimplementedTorvaneServiceHandler {
 public:
  asio::awaitable<base::Result<v1::PingResponse>> Ping(connect::CallContext&, const v1::PingRequest&) override {
    throw std::runtime_error("boom");
    co_return v1::PingResponse();
  }
};

// The front's handler on a loopback listener; with `head_check`, also its checks on the request head,
// as Serve installs them.
class FrontServer {
 public:
  explicit FrontServer(const Options& opts, bool head_check = false, net::ServerOptions so = {}) {
    FrontHandlers front = BuildFront(opts);
    so.host = "127.0.0.1";
    so.port = 0;
    if (head_check) so.head_check = front.head_check;
    auto srv = net::Server::Listen(io_->ex(), so, front.handler);
    EXPECT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    srv_->Start();
  }
  // The routes' blocking calls end on threads of their own, which let go of the server's executor a
  // moment after the answer went out: the io_context stays for the rest of the program, its threads
  // end here.
  ~FrontServer() {
    io_->Run(srv_->Shutdown(std::chrono::seconds(1)));
    io_->Stop();
    static std::vector<std::unique_ptr<net::testing::IoThreads>> kept;
    kept.push_back(std::move(io_));
  }
  std::uint16_t Port() const { return srv_->Port(); }
  std::size_t BufferedBytes() const { return srv_->BufferedBytes(); }
  std::size_t OpenConnections() const { return srv_->OpenConnections(); }

 private:
  std::unique_ptr<net::testing::IoThreads> io_ = std::make_unique<net::testing::IoThreads>();
  std::shared_ptr<net::Server> srv_;
};

struct Wired {
  std::atomic<int> clock{0};
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  std::shared_ptr<FakeShells> shells = std::make_shared<FakeShells>();
  std::shared_ptr<FakeForwards> forwards = std::make_shared<FakeForwards>();
  Options opts;
  Wired() {
    shells->clock = &clock;
    forwards->clock = &clock;
    shells->sessions = {{"s-dev", "dev"}, {"s-prod", "prod"}};
    guard->readonly = {"prod"};
    opts.Token = kToken;
    opts.Guard = guard;
    opts.Exec = shells;
    opts.Fwd = forwards;
    opts.Reg = std::make_shared<FakeClusters>();
  }
};

struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;  // the exact body
};

void RunCases(std::uint16_t port, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Exchange(port, c.method, c.target, {kAuth}, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    if (!c.answer.empty() && c.answer.front() == '{') {
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    }
  }
}

TEST(Routes, ShellRoutesCheckBodiesThenTheGuardThenCallTheManager) {
  Wired w;
  FrontServer srv(w.opts);
  RunCases(srv.Port(), {
      {"start: not JSON", "POST", "/api/exec/start", "{", 400, ErrorBody("context, namespace, pod required")},
      {"start: no namespace", "POST", "/api/exec/start", R"({"context":"dev","pod":"p"})", 400,
       ErrorBody("context, namespace, pod required")},
      {"start: a number for a text", "POST", "/api/exec/start", R"({"context":1,"namespace":"n","pod":"p"})", 400,
       ErrorBody("context, namespace, pod required")},
      {"start: read-only context", "POST", "/api/exec/start", R"({"context":"prod","namespace":"n","pod":"p"})", 403,
       ErrorBody("\"prod\" is marked read-only")},
      {"start: keys match ignoring case, unknown keys ignored", "POST", "/api/exec/start",
       R"({"Context":"dev","namespace":"n","POD":"p","container":"c","extra":[1]} trailing)", 200,
       "{\"id\":\"shell-1\"}\n"},
      {"input: not decodable", "POST", "/api/exec/input", "[]", 400, ErrorBody("id, data required")},
      {"input: the session's context is read-only", "POST", "/api/exec/input", R"({"id":"s-prod","data":"bHM="})",
       403, ErrorBody("\"prod\" is marked read-only")},
      {"input: bad base64", "POST", "/api/exec/input", R"({"id":"s-dev","data":"%%%"})", 400,
       ErrorBody("data must be base64")},
      {"input: unknown session reaches the manager", "POST", "/api/exec/input", R"({"id":"nope","data":"bHM="})", 404,
       ErrorBody("exec session not found")},
      {"input", "POST", "/api/exec/input", R"({"id":"s-dev","data":"bHMK"})", 204, ""},
      {"resize: out of range", "POST", "/api/exec/resize", R"({"id":"s-dev","cols":70000,"rows":40})", 400,
       ErrorBody("id, cols, rows required")},
      {"resize: fractional", "POST", "/api/exec/resize", R"({"id":"s-dev","cols":1.5,"rows":40})", 400,
       ErrorBody("id, cols, rows required")},
      {"resize", "POST", "/api/exec/resize", R"({"id":"s-dev","cols":120,"rows":40})", 204, ""},
      {"stop: no id", "POST", "/api/exec/stop", "{}", 400, ErrorBody("id required")},
      {"stop: unknown id", "POST", "/api/exec/stop", R"({"id":"nope"})", 204, ""},
      {"stream", "GET", "/api/exec/stream?id=s-dev", "", 200, "data: stream s-dev\n\n"},
  });
  EXPECT_EQ(w.shells->started, std::vector<std::string>{"dev|n|p|c"});
  EXPECT_EQ(w.shells->inputs, std::vector<std::string>{"ls\n"});
  EXPECT_EQ(w.shells->resized, std::vector<std::string>{"120x40"});
  EXPECT_EQ(w.shells->stopped, std::vector<std::string>{"nope"});
}

TEST(Routes, ForwardAndLogRoutes) {
  Wired w;
  FrontServer srv(w.opts);
  const std::string huge = R"({"context":"dev","namespace":"n","name":")" + std::string(kMaxJSONBody, 'x') +
                           R"(","podPort":80})";
  RunCases(srv.Port(), {
      {"list", "GET", "/api/pf", "", 200, "{\"forwards\":[{\"id\":\"f1\",\"context\":\"dev\"}]}\n"},
      {"wrong method", "PUT", "/api/pf", "", 405, ErrorBody("unsupported method")},
      {"not decodable", "POST", "/api/pf", "{\"podPort\":\"80\"}", 400, ErrorBody("invalid body")},
      {"over the body cap", "POST", "/api/pf", huge, 400, ErrorBody("invalid body")},
      {"no namespace", "POST", "/api/pf", R"({"context":"dev","pod":"p","podPort":80})", 400,
       ErrorBody("context, namespace, name, podPort required")},
      {"no pod port", "POST", "/api/pf", R"({"context":"dev","namespace":"n","pod":"p"})", 400,
       ErrorBody("context, namespace, name, podPort required")},
      {"read-only context", "POST", "/api/pf", R"({"context":"prod","namespace":"n","pod":"p","podPort":80})", 403,
       ErrorBody("\"prod\" is marked read-only")},
      {"the pod names the forward", "POST", "/api/pf",
       R"({"context":"dev","namespace":"n","pod":"web-1","podPort":80,"localPort":8080})", 200,
       "{\"id\":\"f2\",\"name\":\"web-1\"}\n"},
      {"the manager's error keeps its code", "POST", "/api/pf",
       R"({"context":"dev","namespace":"default","name":"gone","podPort":80})", 404,
       ErrorBody("pod default/gone not found")},
      {"stop a known forward", "DELETE", "/api/pf/f1", "", 200, "{\"ok\":true}\n"},
      {"stop an unknown forward", "DELETE", "/api/pf/zzz", "", 200, "{\"ok\":false}\n"},
      {"stop needs DELETE", "GET", "/api/pf/f1", "", 405, ErrorBody("DELETE required")},
      {"logs", "GET", "/api/logs?ctx=dev&pod=web-1", "", 200, "logs of dev pod web-1"},
      {"workload logs", "GET", "/api/wlogs?ctx=dev", "", 200, "workload logs of dev"},
      {"logs of an unknown context", "GET", "/api/logs?ctx=missing", "", 404,
       ErrorBody("context \"missing\" not found in kubeconfig")},
      {"unknown route", "GET", "/api/nothing", "", 404, "404 page not found\n"},
      {"unknown procedure", "POST", "/torvane.v1.TorvaneService/Nope", "{}", 404, "404 page not found\n"},
  });
  EXPECT_EQ(w.forwards->started, (std::vector<std::string>{"dev|n||web-1|web-1|80|8080",
                                                           "dev|default||gone||80|0"}));
}

// A call of a manager that did not run (no thread could be had for it, or it threw) is an error: a
// shell write whose session could not be looked up is refused rather than let past the read-only
// guard, and a forward list that could not be read is not answered as an empty one.
TEST(Routes, ManagerCallsThatDidNotRunAreRefused) {
  Wired w;
  w.shells->lookup_throws = true;
  w.forwards->list_throws = true;
  FrontServer srv(w.opts);
  RunCases(srv.Port(), {
      {"input to a read-only context's shell", "POST", "/api/exec/input", R"({"id":"s-prod","data":"bHM="})", 503,
       ErrorBody("the shell's context could not be looked up, so this write is refused")},
      {"resize", "POST", "/api/exec/resize", R"({"id":"s-prod","cols":80,"rows":24})", 503,
       ErrorBody("the shell's context could not be looked up, so this write is refused")},
      {"forward list", "GET", "/api/pf", "", 503, ErrorBody("the port-forwards could not be listed")},
  });
  EXPECT_TRUE(w.shells->inputs.empty());
  EXPECT_TRUE(w.shells->resized.empty());
}

TEST(Routes, MissingManagersRefuseAsUnwired) {
  Options opts;
  opts.Token = kToken;
  FrontServer srv(opts);
  RunCases(srv.Port(), {
      {"logs", "GET", "/api/logs?ctx=dev", "", 500, kUnwired},
      {"workload logs", "GET", "/api/wlogs?ctx=dev", "", 500, kUnwired},
      {"mcp", "POST", "/mcp", "{}", 500, kUnwired},
      {"shell start", "POST", "/api/exec/start", R"({"context":"dev","namespace":"n","pod":"p"})", 500, kUnwired},
      {"shell start still checks its body first", "POST", "/api/exec/start", "{}", 400,
       ErrorBody("context, namespace, pod required")},
      {"shell stream", "GET", "/api/exec/stream?id=x", "", 500, kUnwired},
      {"shell input", "POST", "/api/exec/input", R"({"id":"x","data":""})", 500, kUnwired},
      {"shell resize", "POST", "/api/exec/resize", R"({"id":"x","cols":1,"rows":1})", 500, kUnwired},
      {"shell stop", "POST", "/api/exec/stop", R"({"id":"x"})", 500, kUnwired},
      {"forward list", "GET", "/api/pf", "", 500, kUnwired},
      {"forward start", "POST", "/api/pf", R"({"context":"dev","namespace":"n","pod":"p","podPort":80})", 500,
       kUnwired},
      {"forward stop", "DELETE", "/api/pf/x", "", 500, kUnwired},
  });
  // Every RPC method answers unimplemented until the service is wired.
  HttpAnswer a = Exchange(srv.Port(), "POST", "/torvane.v1.TorvaneService/Stats", {kAuth, "Content-Type: application/json"},
                          "{}");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body, R"({"code":"unimplemented","message":"torvane.v1.TorvaneService.Stats is not implemented"})");
}

TEST(Routes, PanicInAnRPCMethodAnswersInternalAndIsLogged) {
  LogCapture log;
  Options opts;
  opts.Token = kToken;
  opts.API = std::make_shared<PanickingAPI>();
  FrontServer srv(opts);
  HttpAnswer a = Exchange(srv.Port(), "POST", "/torvane.v1.TorvaneService/Ping", {kAuth, "Content-Type: application/json"},
                          "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"code":"internal","message":"internal error"})");
  // The panic line is written by the log's background symboliser, so it may land a moment later.
  bool logged = false;
  for (int i = 0; i < 6000 && !logged; ++i) {  // up to 60 s
    logged = log.Text().find("panic in /torvane.v1.TorvaneService/Ping (recovered): boom") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged) << log.Text();
  // The daemon goes on.
  EXPECT_EQ(Exchange(srv.Port(), "GET", "/healthz").status, 200);
}

TEST(Probes, ReadinessAnswersAndLogsOnlyChanges) {
  LogCapture log;
  std::atomic<int> state{0};  // 0 ready, 1 failing
  Options opts;
  opts.Token = kToken;
  opts.Ready = [&state](const std::shared_ptr<base::Context>& ctx) -> base::Status {
    EXPECT_TRUE(ctx->Deadline().has_value());
    if (state.load() == 1) return base::Fail("journal store is not answering: store: closed");
    return base::Ok();
  };
  FrontServer srv(opts);
  auto probe = [&](std::string_view path, std::vector<std::string> headers = {}) {
    return Exchange(srv.Port(), "GET", path, headers);
  };
  HttpAnswer a = probe("/readyz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok\n");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  state = 1;
  for (int i = 0; i < 2; ++i) {
    a = probe("/readyz", {"Origin: http://evil.example"});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "not ready\n");
    EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin"));
  }
  state = 0;
  EXPECT_EQ(probe("/readyz").status, 200);
  a = probe("/healthz", {"Origin: http://evil.example"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok\n");
  const std::string text = log.Text();
  EXPECT_EQ(text.find("readyz: not ready — journal store is not answering: store: closed"),
            text.rfind("readyz: not ready — "));
  EXPECT_NE(text.find("readyz: not ready — journal store is not answering: store: closed"), std::string::npos);
  EXPECT_NE(text.find("readyz: ready"), std::string::npos);
  EXPECT_EQ(text.find("readyz: ready"), text.rfind("readyz: ready"));
  EXPECT_LT(text.find("readyz: not ready"), text.find("readyz: ready"));
}

// The log lines written during `fn`, without their date prefixes.
std::vector<std::string> LoggedLines(const std::function<void()>& fn) {
  LogCapture log;
  fn();
  std::vector<std::string> lines;
  std::istringstream in(log.Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  return lines;
}

// Each kind of cause is logged once and then counted, whatever its text does, and so are returns to
// ready after the first: the counts are logged every report period and with the first return to
// ready. Only a whole report period without a failure ends the counting.
TEST(Probes, ReadinessLogsEachKindOfCauseOnceThenCounts) {
  using namespace std::chrono_literals;
  const std::string counted = "; further failures of this kind are counted and reported every 5m0s";
  struct Probe {
    std::string kind;  // the check error's tag
    std::string reason;
    std::chrono::seconds at;
  };
  struct Case {
    std::string name;
    std::vector<Probe> probes;
    std::vector<std::string> want;
  };
  const std::string reset = "journal store is not answering: store: get setting: read: Connection reset by peer";
  const std::string closed =
      "journal store is not answering: store: get setting: server closed the connection unexpectedly";
  const std::string unlisted = "cluster a has not finished its initial LIST";
  const std::vector<Case> cases = {
      {"ready from the first probe logs nothing", {{"", "", 0s}, {"", "", 2s}}, {}},
      {"a resetting store whose text alternates is one kind",
       {{"store", reset, 0s}, {"store", closed, 2s}, {"store", reset, 4s}, {"store", closed, 6s}, {"", "", 8s}},
       {"readyz: not ready — " + reset + counted, "readyz: ready (3 more failed checks since the last line)"}},
      {"each kind is logged once, an untagged reason being a kind by its text",
       {{"store", reset, 0s}, {"", unlisted, 2s}, {"store", closed, 4s}, {"", unlisted, 6s}, {"", "", 8s}},
       {"readyz: not ready — " + reset + counted, "readyz: not ready — " + unlisted + counted,
        "readyz: ready (2 more failed checks since the last line)"}},
      {"the count of a kind is logged once a report period has passed",
       {{"store", reset, 0s}, {"store", closed, 60s}, {"store", reset, 300s}, {"store", closed, 302s},
        {"", "", 304s}},
       {"readyz: not ready — " + reset + counted,
        "readyz: still not ready — 2 more failed checks in the last 5m0s; the last: " + reset,
        "readyz: ready (1 more failed check since the last line)"}},
      {"a cause back soon after the return to ready is counted, and so are further returns",
       {{"store", reset, 0s}, {"", "", 2s}, {"store", closed, 4s}, {"", "", 6s}, {"store", reset, 8s}},
       {"readyz: not ready — " + reset + counted, "readyz: ready"}},
      {"flips are reported with the failures every report period, ready or not",
       {{"store", reset, 0s},
        {"", "", 1s},
        {"store", closed, 2s},
        {"", "", 3s},
        {"store", reset, 301s},
        {"", "", 302s},
        {"store", closed, 303s},
        {"", "", 601s}},
       {"readyz: not ready — " + reset + counted, "readyz: ready",
        "readyz: still not ready — 2 more failed checks and 1 return to ready in the last 5m0s; the last: " + reset,
        "readyz: ready — 1 more failed check and 2 returns to ready in the last 5m0s; the last: " + closed}},
      {"a whole report period of readiness ends the counting: the counts left go then, a cause is logged again",
       {{"store", reset, 0s},
        {"", "", 1s},
        {"store", closed, 2s},
        {"", "", 3s},
        {"", "", 302s},
        {"", "", 303s},
        {"store", closed, 304s}},
       {"readyz: not ready — " + reset + counted, "readyz: ready",
        "readyz: ready — 1 more failed check and 1 return to ready in the last 5m1s; the last: " + closed,
        "readyz: not ready — " + closed + counted}},
  };
  for (const Case& c : cases) {
    ReadinessLog readiness;
    const auto start = ReadinessLog::Clock::now();
    const auto lines = LoggedLines([&] {
      for (const Probe& p : c.probes) readiness.Note(p.kind, p.reason, start + p.at);
    });
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

// Through the front: the kind of a failed check is its error's tag.
TEST(Probes, AStoreThatKeepsResettingIsLoggedOnce) {
  std::atomic<int> probes{0};
  Options opts;
  opts.Token = kToken;
  opts.Ready = [&probes](const std::shared_ptr<base::Context>&) -> base::Status {
    const bool odd = probes.fetch_add(1) % 2 == 1;
    return base::Fail(base::Error(odd ? "journal store is not answering: server closed the connection unexpectedly"
                                      : "journal store is not answering: Connection reset by peer")
                          .WithTag("store"));
  };
  const auto lines = LoggedLines([&] {
    FrontServer srv(opts);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Exchange(srv.Port(), "GET", "/readyz").status, 503);
  });
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("readyz: not ready — journal store is not answering: Connection reset by peer"))
      << lines[0];
}

TEST(WebBundle, ServesTheBundleOutsideTheAPIWithoutAToken) {
  static constexpr std::string_view kIndex = "<html>ui</html>";
  static constexpr std::string_view kApp = "console.log(1)";
  auto bundle = std::make_shared<net::Bundle>();
  (*bundle)["index.html"] = {kIndex, ""};
  (*bundle)["assets/app.js"] = {kApp, ""};
  Options with_ui;
  with_ui.Token = kToken;
  with_ui.UI = bundle;
  FrontServer ui(with_ui);
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/", {}, 200, std::string(kIndex)},
      {"/clusters/dev/pods", {}, 200, std::string(kIndex)},
      {"/assets/app.js", {}, 200, std::string(kApp)},
      {"/api/nothing", {}, 401, ErrorBody("invalid or missing token")},
      {"/api/nothing", {kAuth}, 404, "404 page not found\n"},
      {"/mcp", {}, 401, ErrorBody("invalid or missing token")},
      {"/torvane.v1.TorvaneService/Ping", {}, 401, ErrorBody("invalid or missing token")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer a = Exchange(ui.Port(), "GET", c.target, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  Options without_ui;
  without_ui.Token = kToken;
  FrontServer plain(without_ui);
  EXPECT_EQ(Exchange(plain.Port(), "GET", "/").status, 401);
  EXPECT_EQ(Exchange(plain.Port(), "GET", "/", {kAuth}).body, "404 page not found\n");
}

// A caller without the token or from a refused origin is answered from the request head: the
// stalled 16 MiB uploads below hold no byte of the server's body budget, and reach no route.
TEST(Admission, RefusalsComeFromTheRequestHeadBeforeTheBody) {
  Wired w;
  FrontServer srv(w.opts, /*head_check=*/true);
  struct Case {
    std::string name;
    std::string head;  // request line and header fields
    int status;
    std::string body;
    std::string allow_origin;  // "" when the answer has no Access-Control-Allow-Origin
  } cases[] = {
      {"no token", "POST /torvane.v1.TorvaneService/Ping HTTP/1.1", 401, ErrorBody("invalid or missing token"), "*"},
      {"wrong token, admitted origin",
       "POST /api/exec/start HTTP/1.1\r\nOrigin: http://localhost:5173\r\nx-torvane-token: nope", 401,
       ErrorBody("invalid or missing token"), "http://localhost:5173"},
      {"query token off its paths", std::string("POST /api/pf?token=") + kToken + " HTTP/1.1", 401,
       ErrorBody("invalid or missing token"), "*"},
      {"look-alike origin with the token",
       "POST /api/pf HTTP/1.1\r\nOrigin: https://127.0.0.1.attacker.com\r\n" + kAuth, 403,
       ErrorBody("origin \"https://127.0.0.1.attacker.com\" is not allowed to call this daemon"), ""},
  };
  std::vector<std::unique_ptr<net::testing::RawConn>> stalled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_unique<net::testing::RawConn>(srv.Port());
    conn->Send(c.head + "\r\nHost: h\r\nContent-Length: 16777216\r\n\r\n" + std::string(64 << 10, 'u'));
    HttpAnswer a = testing::ParseAnswer(conn->ReadUntil("}\n"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(a.headers.Get("Connection"), "close");
    stalled.push_back(std::move(conn));
  }
  EXPECT_EQ(srv.BufferedBytes(), 0u);
  // The preflight is answered from its head too, and its connection stays open.
  net::testing::RawConn pre(srv.Port());
  pre.Send("OPTIONS /api/pf HTTP/1.1\r\nHost: h\r\nOrigin: http://[::1]:3000\r\n\r\n");
  HttpAnswer p = testing::ParseAnswer(pre.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(p.headers.Get("Access-Control-Allow-Origin"), "http://[::1]:3000");
  EXPECT_EQ(p.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_FALSE(p.headers.Has("Connection"));
  // A caller with the token is served while the uploads stall.
  HttpAnswer ok = Exchange(srv.Port(), "POST", "/api/pf", {kAuth},
                           R"({"context":"dev","namespace":"n","pod":"p","podPort":80})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(w.forwards->started.size(), 1u);
  EXPECT_TRUE(w.shells->started.empty());
}

// gRPC calls over HTTP/2 with a wrong token, each sending its message and end of stream after its
// headers (here: once the answer is in): every one gets its status, and no reset that a client could
// take for the end of a call it has not read yet.
TEST(Admission, WrongTokenCallsOverHttp2EachGetTheirStatus) {
  Wired w;
  net::ServerOptions so;
  so.body_timeout = std::chrono::minutes(10);  // however slow the client is to end its request
  FrontServer srv(w.opts, /*head_check=*/true, so);
  net::testing::H2Client c(srv.Port());
  net::Headers grpc;
  grpc.Set("content-type", "application/grpc");
  grpc.Set("te", "trailers");
  grpc.Set("x-torvane-token", "wrong");
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const std::int32_t id =
        c.Submit("POST", "/torvane.v1.TorvaneService/Ping", std::string(5, '\0'), grpc, /*end_body=*/false);
    ASSERT_TRUE(c.RunUntil([&] { return c.Result(id).status != 0 || c.Result(id).closed; }));
    c.EndBody(id);
    ASSERT_TRUE(c.RunUntilClosed(id));
    const net::testing::StreamResult& r = c.Result(id);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, ErrorBody("invalid or missing token"));
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(r.error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  }
  EXPECT_EQ(srv.BufferedBytes(), 0u);
}

// The paths that answer without a token: both probes, and with a bundle every path outside the API.
struct OpenPath {
  std::string target;
  int status;        // the answer to a POST with a body (the bundle allows GET and HEAD only)
  std::string body;
  std::string got;   // the body of a GET
};
const OpenPath kOpenPaths[] = {
    {"/healthz", 200, "ok\n", "ok\n"},
    {"/readyz", 200, "ok\n", "ok\n"},
    {"/", 405, "405 method not allowed\n", "<html>ui</html>"},
    {"/assets/app.js", 405, "405 method not allowed\n", "console.log(1)"},
};

// A front with the token, a bundle and a readiness check, so that every path of kOpenPaths is open.
struct OpenFront : Wired {
  OpenFront() {
    auto bundle = std::make_shared<net::Bundle>();
    (*bundle)["index.html"] = {"<html>ui</html>", ""};
    (*bundle)["assets/app.js"] = {"console.log(1)", ""};
    opts.UI = bundle;
    opts.Ready = [](const std::shared_ptr<base::Context>&) { return base::Ok(); };
  }
};

// A port-forward start with the token whose body is padded to `size` bytes, and its answer.
std::string ForwardBody(std::size_t size) {
  std::string body = R"({"context":"dev","namespace":"n","pod":"p","podPort":80,"pad":")";
  body.append(size - body.size() - 2, 'x').append("\"}");
  return body;
}
const std::string kForwardAnswer = "{\"id\":\"f2\",\"name\":\"p\"}\n";

net::Headers TokenHeader() {
  net::Headers h;
  h.Set("x-torvane-token", kToken);
  return h;
}

// Stalled 16 MiB uploads to the paths that answer without a token hold nothing: each is answered from
// its head and ends (HTTP/1.1: the connection closes; HTTP/2: the stream is reset once the answer is
// out and the client has filled the stream's window), so the body budget stays whole for a caller
// with the token. Bodiless GETs keep their connection.
TEST(OpenPaths, StalledUploadsAreAnsweredFromTheHeadAndHoldNothing) {
  OpenFront w;
  net::ServerOptions so;
  so.max_buffered_bytes = 1 << 20;
  so.body_timeout = std::chrono::minutes(10);  // only an answer ends a stalled upload
  FrontServer srv(w.opts, /*head_check=*/true, so);
  // Three uploads per path and protocol, each stalling after 128 KiB (over HTTP/2 at the stream's
  // window of 256 KiB): more than 4 MiB in all, over four times the budget.
  const std::string upload(128 << 10, 'u');
  const std::string h2_upload(320 << 10, 'u');
  std::vector<std::unique_ptr<net::testing::RawConn>> h1;
  std::vector<std::unique_ptr<net::testing::H2Client>> h2;
  std::vector<std::vector<std::int32_t>> streams;
  for (const OpenPath& p : kOpenPaths) {
    for (int i = 0; i < 3; ++i) {
      h1.push_back(std::make_unique<net::testing::RawConn>(srv.Port()));
      h1.back()->Send("POST " + p.target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 16777216\r\n\r\n" + upload);
    }
    h2.push_back(std::make_unique<net::testing::H2Client>(srv.Port()));
    streams.emplace_back();
    for (int i = 0; i < 3; ++i) streams.back().push_back(h2.back()->Submit("POST", p.target, h2_upload, {}, false));
  }
  for (std::size_t i = 0; i < h1.size(); ++i) {
    const OpenPath& p = kOpenPaths[i / 3];
    SCOPED_TRACE("HTTP/1.1 " + p.target);
    HttpAnswer a = testing::ParseAnswer(h1[i]->ReadUntil(p.body));
    ASSERT_EQ(a.status, p.status);
    EXPECT_EQ(a.body, p.body);
    EXPECT_EQ(a.headers.Get("Connection"), "close");
    EXPECT_TRUE(h1[i]->PeerClosed());
  }
  for (std::size_t i = 0; i < h2.size(); ++i) {
    const OpenPath& p = kOpenPaths[i];
    SCOPED_TRACE("HTTP/2 " + p.target);
    for (std::int32_t id : streams[i]) {
      ASSERT_TRUE(h2[i]->RunUntilClosed(id));
      const net::testing::StreamResult& r = h2[i]->Result(id);
      EXPECT_EQ(r.status, p.status);
      EXPECT_EQ(r.body, p.body);
      EXPECT_EQ(r.error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    }
  }
  EXPECT_EQ(srv.BufferedBytes(), 0u);
  // Callers with the token are served while the uploads stall, over both protocols.
  HttpAnswer ok = Exchange(srv.Port(), "POST", "/api/pf", {kAuth}, ForwardBody(512 << 10));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, kForwardAnswer);
  const std::int32_t id = h2.back()->Submit("POST", "/api/pf", ForwardBody(512 << 10), TokenHeader());
  ASSERT_TRUE(h2.back()->RunUntilClosed(id));
  EXPECT_EQ(h2.back()->Result(id).status, 200);
  EXPECT_EQ(h2.back()->Result(id).body, kForwardAnswer);
  // Bodiless GETs of every open path share one kept-alive connection, as before.
  net::testing::RawConn keep(srv.Port());
  for (const OpenPath& p : kOpenPaths) {
    SCOPED_TRACE("keep-alive " + p.target);
    keep.Send("GET " + p.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    HttpAnswer a = testing::ParseAnswer(keep.ReadUntil("\r\n\r\n" + p.got));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, p.got);
    EXPECT_FALSE(a.headers.Has("Connection"));
  }
}

// Near the connection cap, connections parked on the paths that answer without a token (a head that
// never ends; a request whose body never ends, answered, on a connection kept open) make room for
// callers with the token, oldest first.
TEST(OpenPaths, ParkedConnectionsMakeRoomNearTheCap) {
  OpenFront w;
  net::ServerOptions so;
  so.max_connections = 12;
  so.header_timeout = so.body_timeout = so.idle_timeout = std::chrono::minutes(10);
  FrontServer srv(w.opts, /*head_check=*/true, so);
  std::vector<std::unique_ptr<net::testing::RawConn>> half_heads;  // HTTP/1.1, then HTTP/2, per path
  std::vector<std::unique_ptr<net::testing::H2Client>> bodies;
  std::vector<std::int32_t> body_streams;
  std::size_t open = 0;
  for (const OpenPath& p : kOpenPaths) {
    half_heads.push_back(std::make_unique<net::testing::RawConn>(srv.Port()));
    half_heads.back()->Send("POST " + p.target + " HTTP/1.1\r\nHost: h\r\nContent-Len");
    ASSERT_TRUE(net::testing::Eventually([&] { return srv.OpenConnections() == open + 1; }));
    // An HTTP/2 header block without END_HEADERS, whose CONTINUATION never comes.
    half_heads.push_back(std::make_unique<net::testing::RawConn>(srv.Port()));
    const std::string fields = "\x83\x86" + net::testing::HpackInt(0, 4, 4) +
                               net::testing::HpackInt(0, 7, p.target.size()) + p.target + "\x01\x01t";
    half_heads.back()->Send(net::testing::H2Start() + net::testing::H2Frame(net::testing::kFrameHeaders, 0, 1, fields));
    ASSERT_TRUE(net::testing::Eventually([&] { return srv.OpenConnections() == open + 2; }));
    bodies.push_back(std::make_unique<net::testing::H2Client>(srv.Port()));
    // More than the stream's window: once answered, the stream is reset (its client can send no more).
    body_streams.push_back(bodies.back()->Submit("POST", p.target, std::string(320 << 10, 'u'), {}, false));
    ASSERT_TRUE(bodies.back()->RunFor(std::chrono::milliseconds(50)));
    ASSERT_TRUE(net::testing::Eventually([&] { return srv.OpenConnections() == open + 3; }));
    open += 3;
  }
  // At the cap, a caller with the token takes the place of the connection parked longest: the
  // HTTP/1.1 head to the first path.
  HttpAnswer ok = Exchange(srv.Port(), "POST", "/api/pf", {kAuth}, ForwardBody(1024));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, kForwardAnswer);
  EXPECT_TRUE(half_heads[0]->PeerClosed());
  ASSERT_TRUE(net::testing::Eventually([&] { return srv.OpenConnections() == open - 1; }));
  // Filled up again, the next over HTTP/2 takes the HTTP/2 header block to the first path.
  net::testing::RawConn filler(srv.Port());
  ASSERT_TRUE(net::testing::Eventually([&] { return srv.OpenConnections() == open; }));
  net::testing::H2Client caller(srv.Port());
  const std::int32_t id = caller.Submit("POST", "/api/pf", ForwardBody(1024), TokenHeader());
  ASSERT_TRUE(caller.RunUntilClosed(id));
  EXPECT_EQ(caller.Result(id).status, 200);
  EXPECT_EQ(caller.Result(id).body, kForwardAnswer);
  EXPECT_TRUE(half_heads[1]->PeerClosed());
  // The requests whose bodies never end were answered from their heads, and their connections,
  // newer than the two taken, still serve.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const OpenPath& p = kOpenPaths[i];
    SCOPED_TRACE(p.target);
    ASSERT_TRUE(bodies[i]->RunUntilClosed(body_streams[i]));
    EXPECT_EQ(bodies[i]->Result(body_streams[i]).status, p.status);
    EXPECT_EQ(bodies[i]->Result(body_streams[i]).body, p.body);
    const std::int32_t get = bodies[i]->Submit("GET", p.target);
    ASSERT_TRUE(bodies[i]->RunUntilClosed(get));
    EXPECT_EQ(bodies[i]->Result(get).status, 200);
  }
}

TEST(Origins, AllowList) {
  struct Case {
    std::string origin;
    bool allow_null;
    bool in_cluster;
    bool want;
  } cases[] = {
      {"", false, false, true},
      {"null", false, false, false},
      {"null", true, false, true},
      {"http://localhost:5173", false, false, true},
      {"https://127.0.0.1", false, false, true},
      {"http://[::1]:3000", false, false, true},
      {"app://localhost", false, false, true},
      {"http://LOCALHOST", false, false, false},
      {"http://LOCALHOST", false, true, true},
      {"http://localhost.evil.example", false, false, false},
      {"https://evil.example", false, false, false},
      {"https://evil.example", false, true, true},
      {"localhost:3000", false, false, false},
      {"http://[::1", false, true, false},
      {"http://localhost/", false, false, true},
      {"http://127.0.0.1:8080", false, false, true},
      // Look-alikes: the loopback text followed by more host, a path, a user part or an escape.
      {"https://127.0.0.1.attacker.com", false, false, false},
      {"http://127.0.0.1-evil.example", false, false, false},
      {"https://127.0.0.1.nip.io", false, false, false},
      {"http://[::1].evil.example", false, false, false},
      {"http://[::1]evil.example", false, false, false},
      {"http://127.0.0.1:80.evil.example", false, false, false},
      {"http://127.0.0.1/.evil.example", false, false, false},
      {"http://localhost.", false, false, false},
      {"http://localhost@evil.example", false, false, false},
      {"http://evil.example@localhost", false, false, false},
      {"http://evil.example#@localhost", false, false, false},
      {"http://localhost?.evil.example", false, false, false},
      {"http://%6cocalhost", false, false, false},
      {"http://127.1", false, false, false},
      {"http://localhost:", false, false, false},
      {"//localhost", false, false, false},
      {"https://127.0.0.1.attacker.com", false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedOrigin(c.origin, c.allow_null, c.in_cluster), c.want)
        << c.origin << " null=" << c.allow_null << " in-cluster=" << c.in_cluster;
  }
}

TEST(Tokens, ComparisonAndQueryPaths) {
  EXPECT_TRUE(TokenEqual("abc", "abc"));
  EXPECT_FALSE(TokenEqual("abd", "abc"));
  EXPECT_FALSE(TokenEqual("ab", "abc"));
  EXPECT_FALSE(TokenEqual("", "abc"));
  for (std::string_view p : {"/api/logs", "/api/wlogs", "/api/exec/stream"}) EXPECT_TRUE(QueryTokenAllowed(p)) << p;
  for (std::string_view p : {"/mcp", "/api/pf", "/api/exec/start", "/torvane.v1.TorvaneService/Ping", "/api/logs/"}) {
    EXPECT_FALSE(QueryTokenAllowed(p)) << p;
  }
}

TEST(Bodies, DecodeLikeTheClientsExpect) {
  struct Case {
    std::string body;
    bool ok;
    std::string id;
    std::int64_t port;
  } cases[] = {
      {R"({"id":"a","port":5})", true, "a", 5},
      {R"(  {"ID":"b"} {"id":"ignored"})", true, "b", 0},
      {R"({"Id":"case","id":"exact"})", true, "exact", 0},
      {"null", true, "", 0},
      {R"({"id":null,"port":null})", true, "", 0},
      {"", false, "", 0},
      {"{", false, "", 0},
      {"[1]", false, "", 0},
      {R"({"id":5})", false, "", 0},
      {R"({"port":"5"})", false, "", 0},
      {R"({"port":5.0})", false, "", 0},
      {R"({"port":18446744073709551615})", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string id;
    std::int64_t port = 0;
    EXPECT_EQ(DecodeBody(c.body, {{"id", &id}, {"port", &port}}), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.body;
      EXPECT_EQ(port, c.port) << c.body;
    }
  }
  std::string big(kMaxJSONBody + 1, ' ');
  big.replace(0, 2, "{}");
  std::string id;
  EXPECT_FALSE(DecodeBody(big, {{"id", &id}}));
}

TEST(Serve, ReportsThePortDrainsAndStopsSessionsOnTheWayOut) {
  Wired w;
  net::testing::IoThreads io;
  auto root = base::Context::WithCancel(base::Context::Background());
  std::promise<int> ready;
  w.opts.Port = 0;
  w.opts.OnReady = [&ready](int port) { ready.set_value(port); };
  std::future<base::Result<int>> served =
      std::async(std::launch::async, [&] { return Serve(io.ex(), root, w.opts); });
  const int port = ready.get_future().get();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Exchange(static_cast<std::uint16_t>(port), "GET", "/healthz").status, 200);
  root->Cancel();
  auto result = served.get();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, port);
  EXPECT_EQ(w.forwards->stop_all_at, 1);  // forwards first, then shells
  EXPECT_EQ(w.shells->stop_all_at, 2);
  EXPECT_FALSE(net::testing::RawConn(static_cast<std::uint16_t>(port)).Connected());
}

TEST(Serve, ListenFailuresAreReturned) {
  net::testing::IoThreads io;
  auto root = base::Context::WithCancel(base::Context::Background());
  net::testing::IoThreads other;
  auto taken = net::Server::Listen(other.ex(), {.host = "127.0.0.1", .port = 0},
                                   [](net::Request&, net::ResponseWriter&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(taken);
  Options opts;
  opts.Port = (*taken)->Port();
  EXPECT_FALSE(Serve(io.ex(), root, opts));
  opts.Port = 70000;
  auto bad = Serve(io.ex(), root, opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "listen tcp: address 70000: invalid port");
}

}  // namespace
}  // namespace torvane::httpsrv
