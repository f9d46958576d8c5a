// The front's plain routes when the process cannot start a thread (pthread_create refused, as under
// a pids limit): a route whose manager call (or read-only guard) gets no thread answers 503 with the
// refusal's text, never 500, 403, or the answer of a call that did not happen.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/clock.h"
#include "src/httpsrv/httpsrv.h"
#include "tests/lib/base/captured_log.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::httpsrv {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

constexpr char kToken[] = "s3cret-token";

std::string ErrorBody(std::string_view text) { return json::serialize(json::object{{"error", text}}) + "\n"; }

class AllowGuard final : public WriteGuard {
 public:
  base::Status GuardWrite(const std::shared_ptr<base::Context>&, std::string_view) override { return base::Ok(); }
};

// One shell, "s-dev", on context "dev".
class OneShell final : public Shells {
 public:
  base::Result<std::string> Start(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return std::string("s-dev");
  }
  asio::awaitable<void> ServeStream(std::string_view, net::Request&, net::ResponseWriter& w) override {
    co_await net::Reply(w, 200, "text/event-stream", "");
  }
  base::Status Input(std::string_view, std::string_view) override { return base::Ok(); }
  base::Status Resize(std::string_view, std::uint16_t, std::uint16_t) override { return base::Ok(); }
  void Stop(std::string_view) override {}
  std::optional<std::string> ClusterOf(std::string_view id) override {
    if (id == "s-dev") return std::string("dev");
    return std::nullopt;
  }
  void StopAll() override {}
};

// One forward, "f1".
class OneForward final : public Forwards {
 public:
  json::array List() override { return json::array{json::object{{"id", "f1"}}}; }
  base::Result<json::value> Start(const ForwardRequest&) override { return json::value(json::object{{"id", "f1"}}); }
  bool Stop(std::string_view id) override { return id == "f1"; }
  void StopAll() override {}
};

class PlainLogs final : public LogStreams {
 public:
  asio::awaitable<void> ServeLogs(net::Request&, net::ResponseWriter& w) override {
    co_await net::Reply(w, 200, "text/plain", "logs");
  }
  asio::awaitable<void> ServeWorkloadLogs(net::Request&, net::ResponseWriter& w) override {
    co_await net::Reply(w, 200, "text/plain", "workload logs");
  }
};

class AnyCluster final : public Clusters {
 public:
  base::Result<std::shared_ptr<LogStreams>> Get(std::string_view) override { return std::make_shared<PlainLogs>(); }
};

struct Answer {
  int status = 0;
  std::string body;
};

// One exchange with the front on 127.0.0.1:port.
asio::awaitable<Answer> Ask(asio::any_io_executor ex, std::uint16_t port, std::string method, std::string target,
                            std::string body) {
  auto client = net::Client::New(ex);
  // Built in a local: GCC 12 destroys a temporary inside a co_await expression twice.
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = fmt::format("http://127.0.0.1:{}{}", port, target);
  req.headers.Set("x-torvane-token", kToken);
  req.body = std::move(body);
  req.timeout = net::testing::kStateLimit;
  auto resp = co_await (*client)->Do(std::move(req));
  if (!resp) co_return Answer{0, resp.error().Message()};
  co_return Answer{resp->status, std::move(resp->body)};
}

// The threads of this process now.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(RoutesThreads, ACallWithoutAThreadAnswersTheRefusal) {
  // The routes' calls run on threads that end a moment after their answer: the server's context
  // must outlive them, since each lets go of its executor last.
  const std::size_t threads_before = ThreadCount();
  Options opts;
  opts.Token = kToken;
  opts.Guard = std::make_shared<AllowGuard>();
  opts.Exec = std::make_shared<OneShell>();
  opts.Fwd = std::make_shared<OneForward>();
  opts.Reg = std::make_shared<AnyCluster>();
  // The handler runs on this thread (inside Run), so a plan of this thread's starts meets the
  // threads the routes start.
  net::testing::ServerHere here(BuildHandler(opts));
  ASSERT_TRUE(here.Ok());
  (void)here.Run(Ask(here.ex(), here.Port(), "GET", "/api/pf", ""));  // what a first exchange starts once

  const std::string refused = ErrorBody("cannot start a thread: Resource temporarily unavailable");
  const ThreadRefusal first{.refuse = 1, .counted = ThreadRefusal::kThisThread};
  const ThreadRefusal second{.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread};
  const ThreadRefusal third{.pass = 2, .refuse = 1, .counted = ThreadRefusal::kThisThread};
  const std::string start = R"({"context":"dev","namespace":"shop","pod":"web-1"})";
  const std::string forward = R"({"context":"dev","namespace":"shop","pod":"web-1","podPort":80})";
  struct Case {
    std::string name;
    std::string method, target, body;
    ThreadRefusal plan;
    Answer with_thread;  // the answer when every start goes through
  };
  const std::vector<Case> cases = {
      {"logs: the cluster's lookup", "GET", "/api/logs?ctx=dev&pod=web-1", "", first, {200, "logs"}},
      {"logs followed: the cluster's lookup", "GET", "/api/logs?ctx=dev&pod=web-1&follow=1", "", first, {200, "logs"}},
      {"workload logs: the cluster's lookup", "GET", "/api/wlogs?ctx=dev&kind=Deployment&ns=shop&name=web", "", first,
       {200, "workload logs"}},
      {"shell start: its read-only guard", "POST", "/api/exec/start", start, first, {200, "{\"id\":\"s-dev\"}\n"}},
      {"shell start: the start", "POST", "/api/exec/start", start, second, {200, "{\"id\":\"s-dev\"}\n"}},
      {"shell input: the shell's context", "POST", "/api/exec/input", R"({"id":"s-dev","data":"bHM="})", first,
       {204, ""}},
      {"shell input: its read-only guard", "POST", "/api/exec/input", R"({"id":"s-dev","data":"bHM="})", second,
       {204, ""}},
      {"shell input: the input", "POST", "/api/exec/input", R"({"id":"s-dev","data":"bHM="})", third, {204, ""}},
      {"shell resize: the resize", "POST", "/api/exec/resize", R"({"id":"s-dev","cols":80,"rows":24})", third,
       {204, ""}},
      {"shell stop", "POST", "/api/exec/stop", R"({"id":"s-dev"})", first, {204, ""}},
      {"forward list", "GET", "/api/pf", "", first, {200, "{\"forwards\":[{\"id\":\"f1\"}]}\n"}},
      {"forward start: its read-only guard", "POST", "/api/pf", forward, first, {200, "{\"id\":\"f1\"}\n"}},
      {"forward start: the start", "POST", "/api/pf", forward, second, {200, "{\"id\":\"f1\"}\n"}},
      {"forward stop", "DELETE", "/api/pf/f1", "", first, {200, "{\"ok\":true}\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got;
    {
      ScopedThreadRefusal refuse(c.plan);
      got = here.Run(Ask(here.ex(), here.Port(), c.method, c.target, c.body));
    }
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, refused);
    const Answer answered = here.Run(Ask(here.ex(), here.Port(), c.method, c.target, c.body));
    EXPECT_EQ(answered.status, c.with_thread.status);
    EXPECT_EQ(answered.body, c.with_thread.body);
  }
  EXPECT_TRUE(net::testing::Eventually([&] { return ThreadCount() <= threads_before; }));
}

// "/readyz" polled every second while every second thread start is refused: the check gets no
// thread at every other probe, so the daemon is ready and not ready by turns. The log tells it once
// (the first failure, the first return to ready) and then counts, every 5 minutes.
TEST(ProbesThreads, ReadinessThatFlipsAtEveryProbeIsLoggedOnceThenCounted) {
  base::ManualClock clock(base::FromUnixSeconds(1772366400));
  Options opts;
  opts.Token = kToken;
  opts.Ready = [](const std::shared_ptr<base::Context>&) { return base::Ok(); };
  opts.ProbeClock = &clock;
  net::testing::ServerHere here(BuildHandler(opts));
  ASSERT_TRUE(here.Ok());
  (void)here.Run(Ask(here.ex(), here.Port(), "GET", "/readyz", ""));  // what a first exchange starts once

  // The readiness lines logged while `n` probes are made, `every` apart.
  std::map<int, int> answers;  // status -> probes
  auto probe = [&](int n, std::chrono::seconds every) {
    base::testing::CapturedLog log;
    {
      ScopedThreadRefusal refuse({.every = 2, .counted = ThreadRefusal::kThisThread});
      for (int i = 0; i < n; ++i) {
        ++answers[here.Run(Ask(here.ex(), here.Port(), "GET", "/readyz", "")).status];
        clock.Advance(every);
      }
    }
    std::vector<std::string> lines;
    std::istringstream in(log.Text());
    for (std::string line; std::getline(in, line);) {
      // Past the date and time of the line.
      if (line.size() > 20 && line.substr(20).starts_with("readyz: ")) lines.push_back(line.substr(20));
    }
    return lines;
  };
  const std::string refused = "cannot start a thread: Resource temporarily unavailable";
  EXPECT_EQ(probe(90, 1s), (std::vector<std::string>{"readyz: not ready — " + refused +
                                                         "; further failures of this kind are counted and reported "
                                                         "every 5m0s",
                                                     "readyz: ready"}));
  EXPECT_EQ(answers[200], 45);
  EXPECT_EQ(answers[503], 45);
  // Probed less often from here (the flips are the same), until 5 minutes after the last line: one
  // line with the counts.
  EXPECT_EQ(probe(23, 10s), (std::vector<std::string>{"readyz: ready — 55 more failed checks and 55 returns to ready "
                                                      "in the last 5m8s; the last: " +
                                                      refused}));
}

}  // namespace
}  // namespace torvane::httpsrv
