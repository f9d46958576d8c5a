#include "lib/net/server.h"

namespace torvane::net {

base::Result<std::shared_ptr<Server>> Server::Listen(const asio::any_io_executor&, ServerOptions, Handler) {
  return base::Fail("net: server not available yet");
}

}  // namespace torvane::net
