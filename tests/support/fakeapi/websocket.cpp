#include "tests/support/fakeapi/websocket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "lib/base/base64.h"

namespace torvane::fakeapi {

namespace {

std::string Frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>((n >> 8) & 0xff);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
  }
  f.append(payload);
  return f;
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string WebSocketSwitch(std::string_view key, std::string_view protocol) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out += WebSocketAccept(key);
  out += "\r\n";
  if (!protocol.empty()) {
    out += "Sec-WebSocket-Protocol: ";
    out += protocol;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

WsConn::WsConn(int fd, SSL* ssl, std::string initial) : fd_(fd), ssl_(ssl), in_(std::move(initial)) {
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

WsConn::~WsConn() {
  for (int f : wake_) {
    if (f >= 0) ::close(f);
  }
}

std::optional<std::string> WsConn::Read() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !inbox_.empty() || over_; });
  if (inbox_.empty()) return std::nullopt;
  std::string m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

bool WsConn::Write(std::string_view payload) { return Queue(Frame(2, payload)); }

void WsConn::Close(std::uint16_t code) {
  std::string body;
  body += static_cast<char>(code >> 8);
  body += static_cast<char>(code & 0xff);
  {
    std::lock_guard lock(mu_);
    if (over_ || closing_sent_) return;
    closing_sent_ = true;
    outbox_ += Frame(8, body);
  }
  Wake();
}

void WsConn::WaitOver() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return over_; });
}

void WsConn::Abort() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  Wake();
}

bool WsConn::Queue(std::string frame) {
  {
    std::lock_guard lock(mu_);
    if (over_) return false;
    outbox_ += frame;
  }
  Wake();
  return true;
}

void WsConn::Wake() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)::write(wake_[1], &c, 1);
  }
}

// Writes everything queued; false when the connection failed.
bool WsConn::Flush() {
  std::string out;
  {
    std::lock_guard lock(mu_);
    out.swap(outbox_);
  }
  std::size_t off = 0;
  while (off < out.size()) {
    int n = 0;
    int want = 0;
    if (ssl_) {
      n = SSL_write(ssl_, out.data() + off, static_cast<int>(out.size() - off));
      if (n <= 0) {
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        else return false;
      }
    } else {
      n = static_cast<int>(::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL));
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        want = POLLOUT;
      }
    }
    if (want) {
      pollfd p{fd_, static_cast<short>(want), 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
      std::lock_guard lock(mu_);
      if (aborted_) return false;
      continue;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes every complete frame out of in_; false when the peer ended the connection (its close frame
// answered) or broke the protocol.
bool WsConn::Parse() {
  while (in_.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(in_[0]);
    const auto b1 = static_cast<unsigned char>(in_[1]);
    const bool fin = b0 & 0x80;
    const int opcode = b0 & 0x0f;
    const bool masked = b1 & 0x80;
    std::uint64_t len = b1 & 0x7f;
    std::size_t pos = 2;
    if (len == 126) {
      if (in_.size() < 4) return true;
      len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
      pos = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return true;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
      pos = 10;
    }
    if (!masked) return false;  // a client's frames are always masked
    if (in_.size() < pos + 4 + len) return true;
    const std::string key = in_.substr(pos, 4);
    std::string payload = in_.substr(pos + 4, len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    in_.erase(0, pos + 4 + len);
    switch (opcode) {
      case 0:
      case 1:
      case 2:
        message_ += payload;
        if (fin) {
          std::lock_guard lock(mu_);
          inbox_.push_back(std::move(message_));
          message_.clear();
          cv_.notify_all();
        }
        break;
      case 8: {
        {
          std::lock_guard lock(mu_);
          if (!std::exchange(closing_sent_, true)) outbox_ += Frame(8, payload.substr(0, 2));
        }
        Flush();
        return false;
      }
      case 9: {
        std::lock_guard lock(mu_);
        outbox_ += Frame(10, payload);
        break;
      }
      default:
        break;
    }
  }
  return true;
}

void WsConn::Run() {
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  bool alive = Parse();
  char buf[65536];
  std::optional<std::chrono::steady_clock::time_point> close_by;
  while (alive) {
    {
      std::lock_guard lock(mu_);
      if (aborted_) break;
      if (closing_sent_ && !close_by) close_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    if (close_by && std::chrono::steady_clock::now() > *close_by) break;
    if (!Flush()) break;
    int n = 0;
    bool would_block = false;
    if (ssl_) {
      n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          would_block = true;
        } else {
          break;
        }
      }
    } else {
      n = static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        would_block = true;
      } else if (n <= 0) {
        break;
      }
    }
    if (would_block) {
      bool pending_out;
      {
        std::lock_guard lock(mu_);
        pending_out = !outbox_.empty();
      }
      if (pending_out) continue;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, close_by ? 100 : 1000) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      continue;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    alive = Parse();
  }
  if (ssl_) {
    // A closing alert, as Go's TLS connections send when they close (one try: the socket does not
    // block).
    SSL_shutdown(ssl_);
  }
  std::lock_guard lock(mu_);
  over_ = true;
  cv_.notify_all();
}

}  // namespace torvane::fakeapi
