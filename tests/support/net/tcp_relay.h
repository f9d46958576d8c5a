// A TCP relay on 127.0.0.1 in front of a loopback port: each connection taken is carried to the
// target port, byte for byte, with the server's bytes held back for a chosen delay, as a distant
// server's answers reach its client. Closing by either side is passed on the same way (the server's
// close after its delayed bytes). Header-only, for the tests and the benchmarks.
//
// Thread safety: SetServerDelay may be called from any thread while the relay runs; it applies to
// the bytes read from then on.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net/loopback.h"

namespace torvane::testing {

class TcpRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on a free loopback port; ok() tells whether it could.
  explicit TcpRelay(int target_port) : target_port_(target_port) {
    const LoopbackListener l = ListenOnLoopback();
    listen_fd_ = l.fd;
    port_ = l.port;
    if (port_ != 0) acceptor_ = std::thread([this] { Accept(); });
  }

  ~TcpRelay() {
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(mu_);
      links.swap(links_);
    }
    for (auto& l : links) l->Stop();
    for (auto& l : links) l->Join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  bool ok() const { return port_ != 0; }
  int Port() const { return port_; }
  void SetServerDelay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

 private:
  static bool WriteAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One relayed connection: a pump from the client to the server, and from the server a reader that
  // stamps what it reads and a writer that hands it on once its delay has passed.
  struct Link {
    int client = -1;
    int server = -1;
    std::mutex mu;  // guards queue and stopped
    std::condition_variable cv;
    struct Chunk {
      Clock::time_point due;
      std::string bytes;  // empty: the server closed
    };
    std::deque<Chunk> queue;
    bool stopped = false;
    std::thread up, down_read, down_write;

    void Stop() {
      {
        std::lock_guard lock(mu);
        stopped = true;
      }
      cv.notify_all();
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
    void Join() {
      for (std::thread* t : {&up, &down_read, &down_write}) {
        if (t->joinable()) t->join();
      }
      ::close(client);
      ::close(server);
    }
  };

  void Accept() {
    while (!stopping_) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = LoopbackAddress(target_port_);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (s >= 0) ::close(s);
        ::close(c);
        continue;
      }
      auto link = std::make_shared<Link>();
      link->client = c;
      link->server = s;
      link->up = std::thread([link] {
        char buf[16384];
        for (;;) {
          const ssize_t n = ::recv(link->client, buf, sizeof buf, 0);
          if (n <= 0 || !WriteAll(link->server, std::string(buf, static_cast<std::size_t>(n)))) break;
        }
        ::shutdown(link->server, SHUT_WR);
      });
      link->down_read = std::thread([this, link] {
        char buf[16384];
        for (;;) {
          const ssize_t n = ::recv(link->server, buf, sizeof buf, 0);
          const auto due = Clock::now() + std::chrono::milliseconds(delay_ms_.load());
          {
            std::lock_guard lock(link->mu);
            link->queue.push_back({due, n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string()});
          }
          link->cv.notify_all();
          if (n <= 0) return;
        }
      });
      link->down_write = std::thread([link] {
        std::unique_lock lock(link->mu);
        for (;;) {
          link->cv.wait(lock, [&] { return link->stopped || !link->queue.empty(); });
          if (link->stopped) return;
          const auto due = link->queue.front().due;
          if (link->cv.wait_until(lock, due, [&] { return link->stopped; })) return;
          Link::Chunk chunk = std::move(link->queue.front());
          link->queue.pop_front();
          lock.unlock();
          if (chunk.bytes.empty() || !WriteAll(link->client, chunk.bytes)) {
            ::shutdown(link->client, SHUT_WR);
            return;
          }
          lock.lock();
        }
      });
      std::lock_guard lock(mu_);
      links_.push_back(std::move(link));
    }
  }

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> delay_ms_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards links_
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace torvane::testing
