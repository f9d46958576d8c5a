// connect_test_server: serves the test service (test_service.h) on 127.0.0.1 with the daemon's HTTP
// server, for peers written in other languages (tests/node/connect) and for load tests (bench/).
// Prints "READY port=<port>" once it listens; drains and exits on SIGTERM or SIGINT.
// Usage: connect_test_server [port] [threads]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/net/server.h"
#include "tests/lib/connect/test_service.h"

namespace asio = boost::asio;
using namespace torvane;

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

  asio::io_context io(threads);
  auto service = v1::NewTorvaneServiceHandler(std::make_shared<connect::testing::TestService>());
  net::Router router;
  router.HandlePrefix(service->Prefix(), connect::AsHandler(service));
  auto server = net::Server::Listen(io.get_executor(), {.host = "127.0.0.1", .port = port}, router.ToHandler());
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().Message().c_str());
    return 1;
  }
  auto srv = *server;
  srv->Start();
  std::printf("READY port=%d\n", static_cast<int>(srv->Port()));
  std::fflush(stdout);

  bool stopping = false;
  auto stop = [&] {
    if (stopping) return;
    stopping = true;
    asio::co_spawn(
        io,
        [srv]() -> asio::awaitable<void> { co_await srv->Shutdown(std::chrono::seconds(3)); },
        [&io](std::exception_ptr) { io.stop(); });
  };
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
