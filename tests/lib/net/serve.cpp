#include "tests/lib/net/serve.h"

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/net/server.h"

namespace torvane::net::testing {

namespace asio = boost::asio;

int ServeUntilSignalled(Handler handler, std::uint16_t port, int threads) {
  asio::io_context io(threads);
  auto server = Server::Listen(io.get_executor(), {.host = "127.0.0.1", .port = port}, std::move(handler));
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
        io, [srv]() -> asio::awaitable<void> { co_await srv->Shutdown(std::chrono::seconds(3)); },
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

}  // namespace torvane::net::testing
