// The RPC service when the process cannot start a thread (pthread_create refused, as under a pids
// limit): a method whose blocking work gets no thread answers unavailable with the refusal, an
// assistant run never runs on the I/O thread that serves its call, Shutdown still answers before
// the process ends, and the fleet reads the clusters it got no thread for itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/threads.h"
#include "lib/connect/code.h"
#include "lib/k8s/object.h"
#include "src/rpc/service.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/src/rpc/service_call.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

constexpr char kRefused[] = "cannot start a thread: Resource temporarily unavailable";

k8s::ObjectPtr Obj(std::string_view json) {
  auto o = k8s::Object::Parse(json);
  EXPECT_TRUE(o.has_value());
  return *o;
}

k8s::ObjectPtr Pod(std::string_view name) {
  return Obj(fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"namespace":"shop","name":"{}"}},
    "spec":{{"containers":[{{"name":"app","image":"app:1"}}]}},"status":{{"phase":"Running"}}}})",
                         name));
}

// The service over two fixture clusters ("dev" with one pod, "prod" empty), the memory store and an
// assistant whose runs `agent_run` answers.
struct Fixture {
  base::testing::TempDir dir;
  std::shared_ptr<kube::Registry> reg = std::make_shared<kube::Registry>(nullptr);
  std::shared_ptr<Service> svc;

  explicit Fixture(ai::AgentRunFn agent_run = nullptr, std::function<void(int)> exit = nullptr) {
    reg->Inject("dev", kube::NewFixtureCluster("dev", kube::FixtureObjects({Pod("web-1")})));
    reg->Inject("prod", kube::NewFixtureCluster("prod", {}));
    ServiceOptions o;
    o.hub = NewHub();
    o.reg = reg;
    o.store = store::NewMemory();
    o.exit = std::move(exit);
    (void)o.store->SetSetting({}, ai::kConfigKey, R"({"provider":"claude-cli"})");
    ai::RunnerOptions ro;
    ro.dir = dir.path();
    ro.agent_run = std::move(agent_run);
    o.ai = ai::NewAIRunner(o.store, ro);
    svc = NewService(std::move(o));
  }
};

using testing::Call;
using testing::RunCoro;

// A call's outcome: its error, or none.
template <typename T>
std::optional<base::Error> ErrorOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A method whose blocking work gets no thread answers unavailable with the refusal's text (the
// error's chain carries the refusal's tag), never internal; with its thread it answers as it does.
TEST(ServiceThreads, AMethodWithoutAThreadAnswersUnavailable) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<std::optional<base::Error>()> call;
    std::string with_thread;  // the error's text with a thread; "" for success
  };
  const std::vector<Case> cases = {
      {"Ping",
       [&] {
         auto call = Call();
         v1::PingRequest r;
         r.set_ctx("dev");
         return ErrorOf(RunCoro(f.svc->Ping(call, r)));
       },
       "cluster unreachable: no API client"},  // a fixture cluster has no API server
      {"GetYaml",
       [&] {
         auto call = Call();
         v1::GetYamlRequest r;
         r.mutable_ref()->set_ctx("dev");
         r.mutable_ref()->set_kind("pods");
         r.mutable_ref()->set_ns("shop");
         r.mutable_ref()->set_name("web-1");
         return ErrorOf(RunCoro(f.svc->GetYaml(call, r)));
       },
       ""},
      {"Namespaces",
       [&] {
         auto call = Call();
         v1::NamespacesRequest r;
         r.set_ctx("dev");
         return ErrorOf(RunCoro(f.svc->Namespaces(call, r)));
       },
       ""},
      {"Stats",
       [&] {
         auto call = Call();
         return ErrorOf(RunCoro(f.svc->Stats(call, {})));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> refused;
    {
      ScopedThreadRefusal refuse({.refuse = 1, .counted = ThreadRefusal::kThisThread});
      refused = c.call();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(connect::CodeOf(*refused), connect::Code::kUnavailable) << refused->Message();
    EXPECT_EQ(connect::WireMessage(*refused), kRefused);
    EXPECT_TRUE(refused->Is(base::kThreadRefusedTag));

    const std::optional<base::Error> answered = c.call();
    if (c.with_thread.empty()) {
      EXPECT_FALSE(answered.has_value()) << answered->Message();
    } else {
      ASSERT_TRUE(answered.has_value());
      EXPECT_EQ(connect::WireMessage(*answered), c.with_thread);
    }
  }
}

// Collects the chunks of a stream.
class chunkSink final : public connect::MessageSink {
 public:
  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message& m) override {
    chunks.push_back(dynamic_cast<const v1::ExplainChunk&>(m));
    co_return base::Ok();
  }
  std::vector<v1::ExplainChunk> chunks;
};

// An assistant run blocks for as long as its provider takes, so it runs on a thread of its own:
// while it runs, the I/O thread that serves its call serves other work (here a handler posted to it,
// standing for a request that needs no thread). Without a thread for the run the call is refused
// before any chunk, and the run never starts on the I/O thread.
TEST(ServiceThreads, AnAssistantRunNeverRunsOnTheIOThread) {
  // Filled by the run; `io_thread` and `io` are set before any call.
  std::mutex mu;
  std::condition_variable cv;
  bool probe_ran = false;        // guarded by mu
  boost::asio::io_context* io = nullptr;
  std::thread::id io_thread;
  std::atomic<int> runs{0};
  std::atomic<int> runs_on_io_thread{0};
  std::atomic<bool> probe_ran_during_run{false};
  Fixture f([&](const ai::CtxPtr&, const std::string&, const ai::RunOptions&,
                const ai::EventFn& cb) -> base::Result<ai::StreamAnswer> {
    ++runs;
    if (std::this_thread::get_id() == io_thread) {
      ++runs_on_io_thread;  // nothing else can run on the I/O thread meanwhile: do not wait for it
    } else {
      boost::asio::post(*io, [&] {
        std::lock_guard lock(mu);
        probe_ran = true;
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      probe_ran_during_run = cv.wait_for(lock, 60s, [&] { return probe_ran; });
    }
    cb(ai::Event{"It is memory.", "", ""});
    return ai::StreamAnswer{"It is memory.", ai::StreamMeta{"opus", 0, 1, 1, "s"}};
  });

  struct Case {
    std::string name;
    std::optional<ThreadRefusal> plan;  // of this thread's starts, which serves the calls
    std::function<boost::asio::awaitable<base::Status>(connect::CallContext&, connect::ServerStream<v1::ExplainChunk>&)>
        call;
  };
  // The requests outlive the calls, which hold them by reference.
  v1::ChatRequest chat_request;
  chat_request.set_ctx("dev");
  chat_request.set_chat_id("c1");
  chat_request.set_message("why?");
  v1::ExplainRequest explain_request;
  explain_request.set_ctx("dev");
  auto chat = [&](connect::CallContext& call, connect::ServerStream<v1::ExplainChunk>& stream) {
    return f.svc->Chat(call, chat_request, stream);
  };
  auto explain = [&](connect::CallContext& call, connect::ServerStream<v1::ExplainChunk>& stream) {
    return f.svc->ExplainStream(call, explain_request, stream);
  };
  // The first start is the preparation's (the context's lookup), the second the run's.
  const ThreadRefusal run_refused{.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread};
  const std::vector<Case> cases = {
      {"Chat with a thread for its run", std::nullopt, chat},
      {"Chat without one", run_refused, chat},
      {"ExplainStream without one", run_refused, explain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    runs_on_io_thread = 0;
    probe_ran_during_run = false;
    probe_ran = false;
    boost::asio::io_context here;
    io = &here;
    io_thread = std::this_thread::get_id();
    chunkSink sink;
    connect::ServerStream<v1::ExplainChunk> stream(sink);
    auto call = Call();
    auto done = boost::asio::co_spawn(here, c.call(call, stream), boost::asio::use_future);
    {
      std::optional<ScopedThreadRefusal> refuse;
      if (c.plan) refuse.emplace(*c.plan);
      here.run();
    }
    const base::Status st = done.get();
    EXPECT_EQ(runs_on_io_thread.load(), 0);
    if (!c.plan) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(runs.load(), 1);
      EXPECT_TRUE(probe_ran_during_run.load());
      ASSERT_EQ(sink.chunks.size(), 2u);
      EXPECT_TRUE(sink.chunks.back().done());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(connect::CodeOf(st.error()), connect::Code::kUnavailable);
    EXPECT_EQ(connect::WireMessage(st.error()), kRefused);
    EXPECT_TRUE(st.error().Is(base::kThreadRefusedTag));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(sink.chunks.empty());
  }
}

// Shutdown answers first and ends the process about 300 ms later, also when no thread can be started
// for its timer.
TEST(ServiceThreads, ShutdownAnswersBeforeItExitsWithOrWithoutAThread) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no thread for the timer" : "a thread for the timer");
    // Shared with the exit hook, which the timer's thread may still hold after the test has seen it.
    struct Seen {
      std::atomic<bool> answered{false};
      std::promise<std::pair<bool, int>> exit;  // whether the answer had gone then, and the status
    };
    auto seen = std::make_shared<Seen>();
    Fixture f(nullptr, [seen](int status) { seen->exit.set_value({seen->answered.load(), status}); });
    auto call = Call();
    const auto before = std::chrono::steady_clock::now();
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await f.svc->Shutdown(call, {});
          seen->answered = r.has_value();
        },
        boost::asio::detached);
    {
      std::optional<ScopedThreadRefusal> refuse;
      if (refused) refuse.emplace(ThreadRefusal{.refuse = 1, .counted = ThreadRefusal::kThisThread});
      io.run();
    }
    auto exited = seen->exit.get_future();
    ASSERT_EQ(exited.wait_for(60s), std::future_status::ready);
    const auto [answered_first, status] = exited.get();
    EXPECT_TRUE(answered_first);
    EXPECT_EQ(status, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  }
}

// The fleet reads each cluster on a thread of its own, and on its own thread the clusters it could
// start none for: every cluster is answered either way.
TEST(ServiceThreads, TheFleetReadsTheClustersItGotNoThreadForItself) {
  Fixture f;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no thread for any cluster" : "a thread for each cluster");
    base::Result<v1::FleetResponse> got = base::Fail("not called");
    {
      std::optional<ScopedThreadRefusal> refuse;
      if (refused) refuse.emplace(ThreadRefusal{.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
      got = f.svc->fleet(base::Context::Background());
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->clusters_size(), 2);
    EXPECT_EQ(got->clusters(0).name(), "dev");
    EXPECT_EQ(got->clusters(0).pods_total(), 1);
    EXPECT_EQ(got->clusters(0).pods_running(), 1);
    EXPECT_EQ(got->clusters(1).name(), "prod");
    EXPECT_FALSE(got->clusters(1).reachable());  // a fixture cluster has no API server
  }
}

}  // namespace
}  // namespace torvane::rpc
