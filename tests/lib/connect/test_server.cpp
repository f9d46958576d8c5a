// connect_test_server: serves the test service (test_service.h) on 127.0.0.1 with the daemon's HTTP
// server, for peers written in other languages (tests/node/connect) and for load tests (bench/).
// Prints "READY port=<port>" once it listens; drains and exits on SIGTERM or SIGINT.
// Usage: connect_test_server [port] [threads]
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tests/lib/connect/serve.h"
#include "tests/lib/connect/test_service.h"

using namespace torvane;

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  return connect::testing::ServeUntilSignalled(std::make_shared<connect::testing::TestService>(), port, threads);
}
