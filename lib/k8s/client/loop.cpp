#include "lib/k8s/client/loop.h"

#include "lib/base/threads.h"

namespace torvane::k8s::detail {

boost::asio::io_context& NetContext() {
  static auto* net = new base::ServedContext("k8s-net", kNetThreads);
  return net->Get();
}

boost::asio::io_context& Workers() {
  static auto* workers = new base::ServedContext("k8s-worker", kWorkerThreads);
  return workers->Get();
}

}  // namespace torvane::k8s::detail
