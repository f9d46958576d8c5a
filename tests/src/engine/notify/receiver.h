// A webhook receiver for tests: one HTTP/1.1 server on 127.0.0.1 (TLS when given a key pair) that
// records every request and answers as told.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/fakeapi/certs.h"

namespace torvane::notify::testing {

// What the receiver answers.
struct Answer {
  int status = 204;
  std::chrono::milliseconds delay{0};  // before the answer's headers
  std::size_t body_bytes = 0;          // of filler
};

// One HTTP/1.1 receiver on 127.0.0.1 (TLS when given a key pair): every connection's request is
// recorded and answered with `answer`. A delayed answer ends early when the receiver is destroyed.
class Receiver {
 public:
  explicit Receiver(Answer answer, const fakeapi::KeyPair* tls = nullptr) : answer_(answer) {
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) ctx_ = MakeContext(*tls);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Receiver() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::string Url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", ctx_ ? "https" : "http", port_, path);
  }
  int Port() const { return port_; }
  // The requests received (head and body as sent).
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Bytes of the answer's body that were written before the connection broke or the body ended.
  std::size_t BodyBytesSent() const { return sent_.load(); }

 private:
  static SSL_CTX* MakeContext(const fakeapi::KeyPair& kp) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(kp.cert_pem.data(), static_cast<int>(kp.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(kp.key_pem.data(), static_cast<int>(kp.key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    return ctx;
  }

  // Reads and writes through TLS or the bare socket.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    long Read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, static_cast<size_t>(n), 0); }
    long Write(const char* buf, int n) { return ssl ? SSL_write(ssl, buf, n) : ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL); }
  };

  void Serve() {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        continue;
      }
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Conn conn{c};
      if (ctx_) {
        conn.ssl = SSL_new(ctx_);
        SSL_set_fd(conn.ssl, c);
        if (SSL_accept(conn.ssl) <= 0) {
          SSL_free(conn.ssl);
          ::close(c);
          continue;
        }
      }
      Handle(conn);
      if (conn.ssl) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      }
      ::close(c);
    }
  }

  void Handle(Conn& conn) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (req.size() < want) {
      const long n = conn.Read(buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        const auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        if (auto at = req.find("Content-Length: "); at != std::string::npos) length = std::stoul(req.substr(at + 16));
        want = end + 4 + length;
      }
    }
    {
      std::unique_lock lock(mu_);
      requests_.push_back(req);
      cv_.wait_for(lock, answer_.delay, [&] { return stopping_; });
      if (stopping_) return;
    }
    const std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                         answer_.status, answer_.body_bytes);
    if (conn.Write(head.data(), static_cast<int>(head.size())) <= 0) return;
    const std::string chunk(16 * 1024, 'x');
    for (std::size_t left = answer_.body_bytes; left > 0;) {
      const int n = static_cast<int>(std::min(left, chunk.size()));
      if (conn.Write(chunk.data(), n) <= 0) return;
      sent_ += static_cast<std::size_t>(n);
      left -= static_cast<std::size_t>(n);
    }
  }

  const Answer answer_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards requests_ and stopping_
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::atomic<std::size_t> sent_{0};
};

// The body of a recorded request (what follows the blank line after its head).
inline std::string BodyOf(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

}  // namespace torvane::notify::testing
