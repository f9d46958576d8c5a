// The MCP endpoint over HTTP: raw JSON-RPC exchanges with a lib/net server on loopback.
#include "src/httpsrv/mcp/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/net/client.h"
#include "src/ai/http_call.h"
#include "src/kube/apierr/apierr.h"
#include "tests/support/aifake/fake_cluster.h"
#include "tests/support/aifake/fake_providers.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::mcp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

asio::awaitable<void> Exchange(asio::any_io_executor ex, net::ClientRequest req, Reply* out) {
  auto client = net::Client::New(ex);
  base::Result<net::ClientResponse> r = co_await (*client)->Do(std::move(req));
  if (r) {
    out->status = r->status;
    out->content_type = std::string(r->headers.Get("Content-Type"));
    out->body = std::move(r->body);
  }
}

// A gate tools wait at until the test opens it.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() {
    cluster->pods.push_back(aifake::PodFromJson(
        R"({"metadata":{"namespace":"shop","name":"web-1"},"spec":{"nodeName":"n1","containers":[{"name":"app"}]},
            "status":{"phase":"Running"}})"));
    tools = mcpTools();
    auto add = [&](std::string name, ToolFn fn) { tools.push_back({std::move(name), "test tool", json::object(), fn}); };
    add("boom", [](const ai::CtxPtr&, ai::ClusterReader&, const Args&) -> base::Result<std::string> {
      throw std::runtime_error("kaboom");
    });
    add("fails", [](const ai::CtxPtr&, ai::ClusterReader&, const Args&) -> base::Result<std::string> {
      return base::Fail(apierr::New(404, "pods \"x\" not found"));
    });
    add("huge", [](const ai::CtxPtr&, ai::ClusterReader&, const Args&) -> base::Result<std::string> {
      return std::string(40000, 'h');
    });
    add("slow", [this](const ai::CtxPtr& ctx, ai::ClusterReader&, const Args&) -> base::Result<std::string> {
      ctx->DoneSignal()->Wait();  // runs past its deadline, until its caller had the answer
      answered.Wait();
      slow_done.Open();
      return std::string("late");
    });
    add("block", [this](const ai::CtxPtr&, ai::ClusterReader&, const Args&) -> base::Result<std::string> {
      blocked.Wait();
      ++unblocked;
      return std::string("unblocked");
    });
    add("echo_ctx", [](const ai::CtxPtr&, ai::ClusterReader& c, const Args&) -> base::Result<std::string> {
      return c.Name();
    });
    Listen(60s);
  }
  ~EndpointTest() override {
    blocked.Open();
    answered.Open();
    server.reset();
  }

  // Serves the tools with calls abandoned after `deadline`, two at most still running. Tests of
  // anything but the deadline give calls a minute, which a loaded machine does not reach.
  void Listen(std::chrono::milliseconds deadline) {
    server.reset();
    server = std::make_unique<aifake::LoopbackServer>(mcpHandlerWithin(
        [this](std::string_view ctx) -> base::Result<std::shared_ptr<ai::ClusterReader>> {
          if (ctx == "missing") return base::Fail(apierr::New(404, "context \"missing\" not found in kubeconfig"));
          auto c = std::make_shared<aifake::FakeCluster>();
          c->pods = cluster->pods;
          c->name = std::string(ctx);
          return std::static_pointer_cast<ai::ClusterReader>(c);
        },
        tools, deadline, 2));
  }

  Reply Send(std::string body, std::string method = "POST", std::string query = "?ctx=kind-test") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = server->BaseURL() + "/mcp" + query;
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    Reply out;
    auto st = ai::RunIO(base::Context::WithTimeout(base::Context::Background(), 60s),
                        [&](asio::any_io_executor ex) { return Exchange(ex, req, &out); });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  json::value Call(std::string tool, std::string args = "{}", std::string query = "?ctx=kind-test") {
    Reply r = Send(fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                               tool, args),
                   "POST", query);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  }

  std::shared_ptr<aifake::FakeCluster> cluster = std::make_shared<aifake::FakeCluster>();
  std::vector<mcpTool> tools;
  Latch answered;  // the slow tool's caller had its answer
  Latch slow_done;
  Latch blocked;
  std::atomic<int> unblocked{0};
  std::unique_ptr<aifake::LoopbackServer> server;
};

TEST_F(EndpointTest, RawRequestsAndErrors) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "GET", "", 405, ""},
      {"notification, even with an id", "POST", R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", 202,
       ""},
      {"ping", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"a batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200,
       "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
      {"not JSON", "POST", "{", 200,
       "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
      {"a method of the wrong type", "POST", R"({"id":1,"method":5})", 200,
       "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
      {"too large", "POST", R"({"id":1,"method":"ping","pad":")" + std::string(2'000'000, ' ') + "\"}", 200,
       "{\"error\":{\"code\":-32600,\"message\":\"request too large (limit 1048576 bytes)\"},\"id\":null,\"jsonrpc\":"
       "\"2.0\"}\n"},
      {"unknown method", "POST", R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})", 200,
       "{\"error\":{\"code\":-32601,\"message\":\"method not found: resources/list\"},\"id\":\"x\",\"jsonrpc\":\"2.0\"}\n"},
      {"unknown tool", "POST", R"({"id":2,"method":"tools/call","params":{"name":"nope"}})", 200,
       "{\"error\":{\"code\":-32602,\"message\":\"unknown tool nope\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
      {"no params", "POST", R"({"id":2,"method":"tools/call"})", 200,
       "{\"error\":{\"code\":-32602,\"message\":\"invalid params\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
      {"arguments not an object", "POST", R"({"id":2,"method":"tools/call","params":{"name":"list_pods","arguments":[]}})",
       200, "{\"error\":{\"code\":-32602,\"message\":\"invalid params\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
  };
  for (const auto& c : cases) {
    Reply r = Send(c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.content_type, "application/json") << c.name;
    }
  }
}

TEST_F(EndpointTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    std::string params;
    std::string want;
  };
  const Case cases[] = {{R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                        {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
                        {R"("not an object")", "2025-06-18"},
                        {"{}", "2025-06-18"}};
  for (const auto& c : cases) {
    Reply r = Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)" + c.params + "}");
    EXPECT_EQ(r.body, "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"" +
                          c.want +
                          "\",\"serverInfo\":{\"name\":\"torvane\",\"title\":\"Torvane cluster investigator\","
                          "\"version\":\"0.5.0\"}}}\n")
        << c.params;
  }
}

TEST_F(EndpointTest, ToolsAreListedByName) {
  json::value v = json::parse(Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body);
  std::vector<std::string> names;
  for (const auto& t : v.at("result").at("tools").as_array()) {
    names.emplace_back(t.at("name").as_string());
    EXPECT_EQ(t.as_object().begin()->key(), "description");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"block", "boom", "echo_ctx", "fails", "huge", "k8s_events", "k8s_get",
                                             "list_pods", "pod_logs", "pod_metrics", "pods_for", "related_graph",
                                             "run_checks", "search_objects", "slow", "timeline_recent",
                                             "triage_now"}));
}

TEST_F(EndpointTest, ToolCallsAnswerTextOrErrorResults) {
  EXPECT_EQ(json::serialize(Call("list_pods")),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"shop/web-1  0/1 ready  Running  restarts=0  node=n1\n","type":"text"}]}})");
  EXPECT_EQ(Call("echo_ctx", "{}", "?ctx=kind+a%2Fb").at("result").at("content").at(0).at("text"), "kind a/b");
  EXPECT_EQ(json::serialize(Call("list_pods", "{}", "?ctx=missing").at("result")),
            R"({"content":[{"text":"cluster unavailable: context \"missing\" not found in kubeconfig","type":"text"}],"isError":true})");
  EXPECT_EQ(json::serialize(Call("fails").at("result")),
            R"({"content":[{"text":"pods \"x\" not found","type":"text"}],"isError":true})");
  EXPECT_EQ(Call("boom").at("result").at("content").at(0).at("text"), "tool boom failed: kaboom");
  std::string huge(Call("huge").at("result").at("content").at(0).at("text").as_string());
  EXPECT_EQ(huge, std::string(30000, 'h') + "\n…(truncated)");
}

TEST_F(EndpointTest, ASlowToolIsAbandonedAtItsDeadlineAndLoggedWhenItEnds) {
  std::string log = (std::filesystem::temp_directory_path() / ("mcp-log-" + std::to_string(::getpid()))).string();
  ASSERT_TRUE(base::LogToFile(log, 1 << 20));
  Listen(300ms);
  // The tool runs on until the answer is here: an answer at all is one given at the deadline.
  json::value v = Call("slow");
  answered.Open();
  EXPECT_EQ(json::serialize(v.at("result")),
            R"({"content":[{"text":"slow did not finish within 300ms and was abandoned — it is still running on the daemon. )"
            R"(Narrow the query (a namespace, one workload) or use a cheaper tool","type":"text"}],"isError":true})");
  slow_done.Wait();
  std::string text;
  for (int i = 0; i < 6000 && text.find("mcp: slow") == std::string::npos; ++i) {  // up to 60 s
    std::this_thread::sleep_for(10ms);
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  base::LogToStderr();
  std::filesystem::remove(log);
  EXPECT_THAT(text, testing::MatchesRegex(
                        ".*mcp: slow finished after [0-9.]+m?s, past its 300ms deadline — the caller had already been "
                        "told it was abandoned\n"));
}

TEST_F(EndpointTest, StillRunningToolsAreCapped) {
  Listen(300ms);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(std::string(Call("block").at("result").at("content").at(0).at("text").as_string()),
                StartsWith("block did not finish within 300ms"));
  }
  json::value busy = Call("list_pods");
  EXPECT_EQ(json::serialize(busy.at("error")),
            R"({"code":-32000,"message":"too many tool calls are still running on the daemon (2 of 2) — wait for them to finish, or narrow the queries"})");
  blocked.Open();
  json::value after;
  for (int i = 0; i < 6000; ++i) {  // up to 60 s
    after = Call("list_pods");
    if (after.as_object().contains("result")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(after.as_object().contains("result"));
  EXPECT_EQ(unblocked.load(), 2);
}

// The text of a tool call's result.
std::string Text(const json::value& answer) {
  return std::string(answer.at("result").at("content").at(0).at("text").as_string());
}

// A cluster lookup or tool call that no thread can be started for (pthread_create refused, as under a
// pids limit) answers with the refusal, and gives its place among the running calls back.
TEST_F(EndpointTest, ACallWithoutAThreadAnswersTheRefusal) {
  using torvane::threadfail::ThreadRefusal;
  // One call at a time: a place kept by a refused call would refuse the next as busy.
  net::testing::ServerHere here(mcpHandlerWithin(
      [this](std::string_view) -> base::Result<std::shared_ptr<ai::ClusterReader>> {
        auto c = std::make_shared<aifake::FakeCluster>();
        c->pods = cluster->pods;
        return std::static_pointer_cast<ai::ClusterReader>(c);
      },
      mcpTools(), 60s, 1));
  ASSERT_TRUE(here.Ok());
  auto call = [&] {
    net::ClientRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/mcp?ctx=kind-test", here.Port());
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_pods","arguments":{}}})";
    Reply out;
    here.Run(Exchange(here.ex(), std::move(req), &out));
    EXPECT_EQ(out.status, 200);
    return json::parse(out.body);
  };
  const std::string listed = "shop/web-1  0/1 ready  Running  restarts=0  node=n1\n";
  ASSERT_EQ(Text(call()), listed);  // starts what a process starts once
  struct Case {
    std::string name;
    ThreadRefusal plan;  // of the starts of this thread, which serves the calls
    std::string text;
  };
  const std::string refused = "cannot start a thread: Resource temporarily unavailable";
  const std::vector<Case> cases = {
      {"its cluster lookup refused", {.refuse = 1, .counted = ThreadRefusal::kThisThread},
       "cluster unavailable: " + refused},
      {"its tool refused", {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread},
       "list_pods could not be started: " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::value got;
    {
      torvane::threadfail::ScopedThreadRefusal refuse(c.plan);
      got = call();
    }
    EXPECT_EQ(Text(got), c.text) << json::serialize(got);
    EXPECT_EQ(got.at("result").at("isError"), true);
    EXPECT_EQ(Text(call()), listed);
  }
}

}  // namespace
}  // namespace torvane::mcp
