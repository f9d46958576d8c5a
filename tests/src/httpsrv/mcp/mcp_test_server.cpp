// mcp_test_server: serves the MCP endpoint with the real tool table over a fixture cluster, behind a
// token check like the daemon's ("x-torvane-token" must be "peer-token"), for the Node MCP SDK peer
// test (tests/node/mcp). The context "kind-test" holds the fixture; "missing" cannot be loaded.
// Prints "READY port=<port>" once it listens; drains and exits on SIGTERM or SIGINT.
#include <memory>

#include <boost/json.hpp>

#include "src/httpsrv/mcp/mcp.h"
#include "src/kube/apierr/apierr.h"
#include "tests/lib/net/serve.h"
#include "tests/support/aifake/fake_cluster.h"

namespace asio = boost::asio;
using namespace torvane;

namespace {

std::shared_ptr<aifake::FakeCluster> Fixture() {
  auto c = std::make_shared<aifake::FakeCluster>();
  k8s::Pod pod = aifake::PodFromJson(R"({"metadata":{"namespace":"shop","name":"web-1"},
    "spec":{"nodeName":"node-a","containers":[{"name":"app"}]},
    "status":{"phase":"Running","containerStatuses":[{"name":"app","ready":false,"restartCount":4,
      "state":{"waiting":{"reason":"CrashLoopBackOff"}}}]}})");
  c->pods = {pod};
  c->workload_pods["deployments/shop/web"] = {pod};
  c->yaml["pods/shop/web-1"] = "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web-1\n";
  c->events["Pod/shop/web-1"] = {{"Warning", "BackOff", "12", "Back-off restarting failed container app"}};
  c->logs["shop/web-1//1"] = "fatal: out of memory\n";
  timeline::TimelineEntry e;
  e.T = 1'700'000'000;
  e.Severity = "warn";
  e.Category = "crash";
  e.Kind = "Pod";
  e.NS = "shop";
  e.Name = "web-1";
  e.Title = "container app crashed";
  e.Detail = {"OOMKilled"};
  c->journal = {e};
  c->board = {{{"crit", "crashloop", "Pod", "shop", "web-1", "CrashLoopBackOff", "4 restarts", false}}, 1, 0};
  c->edges = {{"Deployment/shop/web", "Pod/shop/web-1", "owns"}};
  c->series = boost::json::parse(R"({"containers":[{"name":"app","reqCpu":100,"limCpu":200,"reqMem":67108864,
      "limMem":67108864,"points":[[1700000000,150,66060288,60817408,40,1,1,1,1]]}],"crashes":[],
      "scrapedAt":0,"error":""})");
  c->findings = {{"warn", "no-probes", "Deployment", "shop", "web", "container app has no readiness probe"}};
  c->hits = {{"deployments", "shop", "web", "Deployment"}};
  return c;
}

}  // namespace

int main() {
  auto fixture = Fixture();
  net::Handler mcp = mcp::handleMCP([fixture](std::string_view ctx) -> base::Result<std::shared_ptr<ai::ClusterReader>> {
    if (ctx != "kind-test") return base::Fail(apierr::New(404, "context \"" + std::string(ctx) + "\" not found in kubeconfig"));
    return std::static_pointer_cast<ai::ClusterReader>(fixture);
  });
  net::Handler guarded = [mcp](net::Request& req, net::ResponseWriter& w) -> asio::awaitable<void> {
    if (req.headers.Get("x-torvane-token") != "peer-token") {
      co_await net::Reply(w, 401, "application/json", "{\"error\":\"unauthorized\"}\n");
      co_return;
    }
    co_await mcp(req, w);
  };
  net::Router router;
  router.Handle("/mcp", guarded);
  return net::testing::ServeUntilSignalled(router.ToHandler(), 0, 2);
}
