// A TCP echo server on 127.0.0.1: the default target of the fake API server's forwarded ports, and a
// loopback peer for benchmarks. Every connection is echoed on a thread of its own until the peer
// ends it; the destructor ends every connection.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

namespace torvane::fakeapi {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  // The port it listens on (0 when it could not listen).
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;  // guards the fields below
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace torvane::fakeapi
