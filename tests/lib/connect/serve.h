// Serves a TorvaneService implementation for peers written in other languages (tests/node/connect)
// and for load tests (bench/).
#pragma once

#include <cstdint>
#include <memory>

#include "lib/net/http.h"
#include "tests/lib/net/serve.h"
#include "torvane/v1/torvane.connect.h"

namespace torvane::connect::testing {

// The service under its prefix, served as net::testing::ServeUntilSignalled serves a handler.
inline int ServeUntilSignalled(std::shared_ptr<v1::TorvaneServiceHandler> impl, std::uint16_t port, int threads) {
  auto service = v1::NewTorvaneServiceHandler(std::move(impl));
  net::Router router;
  router.HandlePrefix(service->Prefix(), AsHandler(service));
  return net::testing::ServeUntilSignalled(router.ToHandler(), port, threads);
}

}  // namespace torvane::connect::testing
