// The serving loop of the test servers that peers written in other languages talk to
// (tests/node/*) and that load tests drive (bench/).
#pragma once

#include <cstdint>

#include "lib/net/http.h"

namespace torvane::net::testing {

// Serves `handler` on 127.0.0.1:`port` (0: any) with the daemon's HTTP server on `threads` threads,
// prints "READY port=<port>" once it listens, and returns when SIGTERM or SIGINT has drained it (at
// most 3 s). Returns the exit status: 0, or 1 when it cannot listen (the reason on standard error).
int ServeUntilSignalled(Handler handler, std::uint16_t port, int threads);

}  // namespace torvane::net::testing
