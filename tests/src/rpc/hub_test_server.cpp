// hub_test_server: serves Events and UpdateTopics of a hub with the daemon's timings over a fake
// cluster "dev" whose pods keep changing, for the Node Connect client (tests/node/connect/hub.mjs).
// The pods a/web-0 .. a/web-4 exist from the start; every 700 ms one of them changes its status; the
// triage board holds one item and the overview counts the changes. Prints "READY port=<port>" once it
// listens; drains and exits on SIGTERM or SIGINT.
// Usage: hub_test_server [port] [threads]
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "src/rpc/hub.h"
#include "tests/lib/connect/serve.h"
#include "tests/src/rpc/fake_source.h"
#include "torvane/v1/torvane.connect.h"

namespace asio = boost::asio;
using namespace torvane;

namespace {

// The two stream methods, answered by the hub, as the RPC service forwards them.
class HubService final : public v1::UnimplementedTorvaneServiceHandler {
 public:
  explicit HubService(std::shared_ptr<rpc::Hub> hub) : hub_(std::move(hub)) {}
  asio::awaitable<base::Status> Events(connect::CallContext& ctx, const v1::EventsRequest& request,
                                       connect::ServerStream<v1::Envelope>& stream) override {
    return hub_->Events(ctx, request, stream);
  }
  asio::awaitable<base::Result<v1::UpdateTopicsResponse>> UpdateTopics(
      connect::CallContext& ctx, const v1::UpdateTopicsRequest& request) override {
    return hub_->UpdateTopics(ctx, request);
  }

 private:
  std::shared_ptr<rpc::Hub> hub_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

  auto src = std::make_shared<rpc::testing::FakeSource>();
  auto dev = src->Cluster("dev");
  dev->SetRows("pods", {});
  for (int i = 0; i < 5; ++i) dev->PutRow("pods", rpc::testing::PodRow("a", fmt::format("web-{}", i)));
  kube::TriageItem item;
  item.ID = "crashloop:a/web-0";
  item.Severity = "crit";
  item.Category = "crashloop";
  item.Kind = "Pod";
  item.NS = "a";
  item.Name = "web-0";
  item.Title = "CrashLoopBackOff";
  dev->SetTriage({{item}, 1, 0});
  dev->SetBlob("overview", boost::json::object{{"changes", 0}});

  auto hub = rpc::NewHub();
  hub->SetRegistry(src);
  auto stop = base::StopSignal::New();
  std::thread flusher([&] { hub->Run(stop); });
  std::thread changer([&] {
    for (int n = 1; !stop->WaitFor(std::chrono::milliseconds(700)); ++n) {
      dev->PutRow("pods", rpc::testing::PodRow("a", fmt::format("web-{}", n % 5), fmt::format("Restarted {}", n)));
      dev->SetBlob("overview", boost::json::object{{"changes", n}});
      hub->MarkKindDirty("dev", "pods");
    }
  });

  const int status =
      connect::testing::ServeUntilSignalled(std::make_shared<HubService>(hub), port, threads);
  stop->Close();
  flusher.join();
  changer.join();
  hub->WaitIdle(std::chrono::seconds(5));
  return status;
}
