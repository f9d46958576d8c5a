#include "lib/k8s/client/loop.h"

#include <pthread.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/base/recover.h"

namespace torvane::k8s::detail {

namespace {

// Never destroyed: the threads serve until the process exits, so no exit-time destructor races them.
struct Threads {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  Threads(int n, const char* name) : ioc(n) {
    for (int i = 0; i < n; ++i) {
      std::thread([this, name] {
        pthread_setname_np(pthread_self(), name);
        // A handler that throws is a bug: it is logged, and the thread goes on serving the others.
        while (!base::Recover(name, [this] { ioc.run(); })) {
        }
      }).detach();
    }
  }
};

}  // namespace

boost::asio::io_context& NetContext() {
  static Threads* net = new Threads(kNetThreads, "k8s-net");
  return net->ioc;
}

boost::asio::io_context& Workers() {
  static Threads* workers = new Threads(kWorkerThreads, "k8s-worker");
  return workers->ioc;
}

}  // namespace torvane::k8s::detail
