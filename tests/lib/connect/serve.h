// Serves a TorvaneService implementation on 127.0.0.1 with the daemon's HTTP server, for peers
// written in other languages (tests/node/connect) and for load tests (bench/).
#pragma once

#include <cstdint>
#include <memory>

#include "torvane/v1/torvane.connect.h"

namespace torvane::connect::testing {

// Listens on `port` (0: any), prints "READY port=<port>" once it listens and serves on `threads`
// threads until SIGTERM or SIGINT, then drains for at most 3 s. Returns the exit status: 0, or 1
// when it cannot listen.
int ServeUntilSignalled(std::shared_ptr<v1::TorvaneServiceHandler> impl, std::uint16_t port, int threads);

}  // namespace torvane::connect::testing
