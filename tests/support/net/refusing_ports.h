// Loopback ports bound without listening: a connection to one is refused at once, as a kubeconfig's
// stale context is. The ports stay reserved for as long as the object lives. Header-only, for the
// tests and the benchmarks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace torvane::testing {

class RefusingPorts {
 public:
  // Reserves `n` ports; ok() tells whether every one could be had.
  explicit RefusingPorts(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      fds_.push_back(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
      }
      ports_.push_back(ntohs(addr.sin_port));
    }
  }
  ~RefusingPorts() {
    for (int fd : fds_) ::close(fd);
  }
  RefusingPorts(const RefusingPorts&) = delete;
  RefusingPorts& operator=(const RefusingPorts&) = delete;

  bool ok() const { return !ports_.empty() && ports_.size() == fds_.size(); }
  const std::vector<int>& Ports() const { return ports_; }

  // A kubeconfig whose contexts dead-0, dead-1, ... (clusters of the same names, one user with a
  // stale token) point at the ports.
  std::string Kubeconfig() const {
    std::string out = "apiVersion: v1\nkind: Config\nclusters:\n";
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      out += "- name: dead-" + std::to_string(i) + "\n  cluster:\n    server: https://127.0.0.1:" +
             std::to_string(ports_[i]) + "\n    insecure-skip-tls-verify: true\n";
    }
    out += "contexts:\n";
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const std::string name = "dead-" + std::to_string(i);
      out += "- name: " + name + "\n  context:\n    cluster: " + name + "\n    user: stale\n";
    }
    return out + "users:\n- name: stale\n  user:\n    token: stale\n";
  }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

}  // namespace torvane::testing
