// A TCP proxy on 127.0.0.1 in front of a loopback port that resets connections on demand, as a
// flaky network path does: between StartResets and StopResets every connection is reset (those open
// at the start at once, each new one as soon as it is taken), and otherwise bytes pass through
// unchanged. The client always sees the reset (RST). The server's side is either reset too, or left
// open and silent, as when a NAT or firewall on the way loses the connection's state: the server
// then never hears of the end, and its session stays as it was (a transaction open) until the
// proxy is destroyed. Header-only, for the tests and the benchmarks.
//
// Thread safety: StartResets, StopResets and Resets may be called from any thread while the proxy
// runs.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/net/loopback.h"

namespace torvane::testing {

class ResettingProxy {
 public:
  // What a reset does to the server's side of a connection.
  enum class ServerSide {
    kReset,     // reset as well: the server's session ends
    kLeftOpen,  // left open and silent until the proxy ends: the server's session lingers
  };

  // Listens on a free loopback port; ok() tells whether it could.
  explicit ResettingProxy(int target_port) : target_port_(target_port) {
    const LoopbackListener l = ListenOnLoopback();
    listen_fd_ = l.fd;
    port_ = l.port;
    if (port_ != 0) acceptor_ = std::thread([this] { Accept(); });
  }

  ~ResettingProxy() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> links;
    {
      std::lock_guard lock(mu_);
      links.swap(links_);
    }
    for (auto& t : links) t.join();
    for (int fd : parked_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  ResettingProxy(const ResettingProxy&) = delete;
  ResettingProxy& operator=(const ResettingProxy&) = delete;

  bool ok() const { return port_ != 0; }
  int Port() const { return port_; }

  // Resets every connection from now until StopResets.
  void StartResets(ServerSide side) {
    left_open_ = side == ServerSide::kLeftOpen;
    resetting_ = true;
  }
  void StopResets() { resetting_ = false; }
  // Resets as StartResets does from the moment a client sends bytes that hold `text` (the first
  // time only); those bytes never reach the server: a reset that catches them on their way.
  void ResetWhenClientSends(std::string text, ServerSide side) {
    std::lock_guard lock(mu_);
    trigger_ = std::move(text);
    trigger_side_ = side;
  }
  // Connections reset so far.
  int Resets() const { return resets_.load(); }

 private:
  // How often the threads look at the flags, in milliseconds: a reset takes effect within it.
  static constexpr int kLook = 10;

  // Closes with RST rather than FIN.
  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  // The reset of one connection: the client's side always, the server's as asked.
  void ResetLink(int client, int server) {
    Reset(client);
    if (server >= 0) {
      if (left_open_) {
        std::lock_guard lock(mu_);
        parked_.push_back(server);
      } else {
        Reset(server);
      }
    }
    ++resets_;
  }

  // Whether these bytes of a client fire the armed trigger; when they do, the resets start.
  bool Triggered(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (trigger_.empty() || bytes.find(trigger_) == std::string_view::npos) return false;
    trigger_.clear();
    left_open_ = trigger_side_ == ServerSide::kLeftOpen;
    resetting_ = true;
    return true;
  }

  // Sends all of `data`; false when the peer is gone.
  static bool SendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  void Accept() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, kLook) <= 0) continue;
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (resetting_) {
        ResetLink(c, -1);
        continue;
      }
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = LoopbackAddress(target_port_);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (s >= 0) ::close(s);
        Reset(c);
        continue;
      }
      std::lock_guard lock(mu_);
      links_.emplace_back([this, c, s] { Relay(c, s); });
    }
  }

  // Carries bytes both ways until either side closes (the close is passed on) or a reset.
  void Relay(int client, int server) {
    char buf[16384];
    bool client_open = true, server_open = true;
    while (!stopping_ && (client_open || server_open)) {
      if (resetting_) {
        ResetLink(client, server);
        return;
      }
      pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0}};
      if (::poll(p, 2, kLook) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? client : server;
        const int to = i == 0 ? server : client;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n > 0 && i == 0 && Triggered(std::string_view(buf, static_cast<std::size_t>(n)))) {
          ResetLink(client, server);
          return;
        }
        if (n > 0 && SendAll(to, buf, static_cast<std::size_t>(n))) continue;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The end of one direction is passed on; the relay ends once both have ended.
        ::shutdown(to, SHUT_WR);
        (i == 0 ? client_open : server_open) = false;
      }
    }
    ::close(client);
    ::close(server);
  }

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> resetting_{false};
  std::atomic<bool> left_open_{false};
  std::atomic<int> resets_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards the fields below
  std::vector<std::thread> links_;
  std::vector<int> parked_;  // servers' sides left open by resets
  std::string trigger_;      // armed while not empty
  ServerSide trigger_side_ = ServerSide::kReset;
};

}  // namespace torvane::testing
