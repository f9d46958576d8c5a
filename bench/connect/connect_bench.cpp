// In-process cost of one RPC through the protocol layer, without sockets: request decoding, the
// generated routing, the handler and response encoding, for unary Ping in each codec and one
// streamed message.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/connect/codec.h"
#include "tests/lib/connect/fake_writer.h"
#include "tests/lib/connect/test_service.h"

namespace {

using namespace torvane;
using connect::testing::FakeWriter;

void RunOnce(boost::asio::io_context& io, const connect::ServiceHandler& h, net::Request& req) {
  FakeWriter w;
  boost::asio::co_spawn(io, h.Serve(req, w), boost::asio::detached);
  io.restart();
  io.run();
  benchmark::DoNotOptimize(w.body);
}

net::Request MakeRequest(std::string path, std::string content_type, std::string body, net::GoneSignal& gone) {
  net::Request req;
  req.method = "POST";
  req.path = std::move(path);
  req.protocol = "HTTP/1.1";
  req.headers.Add("Content-Type", content_type);
  req.body = std::move(body);
  req.gone = &gone;
  return req;
}

void BM_PingProto(benchmark::State& state) {
  auto h = v1::NewTorvaneServiceHandler(std::make_shared<connect::testing::TestService>());
  boost::asio::io_context io;
  net::GoneSignal gone;
  v1::PingRequest p;
  p.set_ctx("bench");
  auto req = MakeRequest("/torvane.v1.TorvaneService/Ping", "application/proto", p.SerializeAsString(), gone);
  for (auto _ : state) RunOnce(io, *h, req);
}
BENCHMARK(BM_PingProto);

void BM_PingJson(benchmark::State& state) {
  auto h = v1::NewTorvaneServiceHandler(std::make_shared<connect::testing::TestService>());
  boost::asio::io_context io;
  net::GoneSignal gone;
  auto req = MakeRequest("/torvane.v1.TorvaneService/Ping", "application/json", R"({"ctx":"bench"})", gone);
  for (auto _ : state) RunOnce(io, *h, req);
}
BENCHMARK(BM_PingJson);

void BM_StreamMessages(benchmark::State& state) {
  auto h = v1::NewTorvaneServiceHandler(std::make_shared<connect::testing::TestService>());
  boost::asio::io_context io;
  net::GoneSignal gone;
  v1::EventsRequest r;
  r.set_session_id("bench");
  r.add_topics("count=1000");
  r.add_topics("echo");
  auto req = MakeRequest("/torvane.v1.TorvaneService/Events", "application/connect+proto",
                         connect::MakeEnvelope(0, r.SerializeAsString()), gone);
  for (auto _ : state) RunOnce(io, *h, req);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_StreamMessages);

void BM_GzipSmallMessage(benchmark::State& state) {
  v1::PingResponse resp;
  resp.set_ok(true);
  resp.set_version("v1.29.3");
  resp.set_server("https://127.0.0.1:6443");
  const std::string bytes = resp.SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(connect::GzipCompress(bytes));
}
BENCHMARK(BM_GzipSmallMessage);

}  // namespace

BENCHMARK_MAIN();
