#include "lib/net/client.h"

namespace torvane::net {

base::Result<std::shared_ptr<Client>> Client::New(const asio::any_io_executor&, ClientOptions) {
  return base::Fail("net: client not available yet");
}

}  // namespace torvane::net
