#include "bench/rpc/hub_daemon_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace torvane::bench::hubd {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t Stamp(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point FromStamp(std::int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

Conn::Conn(std::uint16_t port, int rcvbuf, int mss) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (mss > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() { Close(); }

bool Conn::Send(std::string_view data) {
  while (ok_ && !data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) ok_ = false;
    if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_;
}

int Conn::ReadHead(Clock::time_point deadline) {
  while (in_.find("\r\n\r\n") == std::string::npos) {
    if (!ReadSome(deadline, 512)) return 0;
  }
  return Status();
}

int Conn::ReadResponse(Clock::time_point deadline, std::string* body) {
  const int code = ReadHead(deadline);
  if (code == 0) return 0;
  const std::size_t start = in_.find("\r\n\r\n") + 4;
  const std::string lower = LowerHead();
  if (auto at = lower.find("content-length:"); at != std::string::npos) {
    const std::size_t want = start + std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    while (in_.size() < want) {
      if (!ReadSome(deadline, 64 << 10)) return 0;
    }
    if (body) *body = in_.substr(start, want - start);
    return code;
  }
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    while (in_.find("\r\n0\r\n\r\n", start - 2) == std::string::npos) {
      if (!ReadSome(deadline, 64 << 10)) return 0;
    }
    if (body) *body = in_.substr(start);
    return code;
  }
  return code;  // no body
}

std::string Conn::TakeBody(bool* chunked) {
  const std::size_t start = in_.find("\r\n\r\n") + 4;
  *chunked = LowerHead().find("transfer-encoding: chunked") != std::string::npos;
  std::string body = in_.substr(start);
  in_.clear();
  return body;
}

long Conn::Take(std::string& out, std::size_t most, int wait_ms, bool all) {
  if (!ok_) return -1;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, wait_ms);
  if (ready <= 0) return ready < 0 && errno != EINTR ? -1 : 0;
  char buf[1 << 16];
  std::size_t got = 0;
  bool closed = false;
  while (got < most) {
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most - got), MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      if (!all) break;
      continue;
    }
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    break;
  }
  if (closed) ok_ = false;  // what came before the close is still returned
  if (got > 0) return static_cast<long>(got);
  return closed ? -1 : 0;
}

void Conn::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

std::string Conn::LowerHead() const {
  std::string lower = in_.substr(0, in_.find("\r\n\r\n") + 4);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

bool Conn::ReadSome(Clock::time_point deadline, std::size_t most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (!ok_ || left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  std::string buf(most, '\0');
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n <= 0) return false;
  in_.append(buf, 0, static_cast<std::size_t>(n));
  return true;
}

int Conn::Status() const {
  const auto sp = in_.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(in_.c_str() + sp + 1);
}

int Unary(std::uint16_t port, const std::string& token, std::string_view method, const std::string& json,
          std::string* body) {
  Conn c(port);
  c.Send(fmt::format("POST /torvane.v1.TorvaneService/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     method, token, json.size(), json));
  return c.ReadResponse(Clock::now() + kCallLimit, body);
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) out += (out.size() > 1 ? ",\"" : "\"") + s + "\"";
  return out + "]";
}

void StreamBody::Feed(std::string_view bytes) {
  // What Next took goes before new bytes come, so that a large body is not kept whole.
  if (used_ > 0) {
    body_.erase(0, used_);
    used_ = 0;
  }
  if (!chunked_) {
    body_.append(bytes);
    return;
  }
  while (!bytes.empty() && !ended_) {
    if (chunk_left_ > 0) {
      const std::size_t n = std::min(chunk_left_, bytes.size());
      body_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      chunk_left_ -= n;
      if (chunk_left_ == 0) crlf_left_ = 2;
      continue;
    }
    if (crlf_left_ > 0) {
      const std::size_t n = std::min(crlf_left_, bytes.size());
      bytes.remove_prefix(n);
      crlf_left_ -= n;
      continue;
    }
    const std::size_t eol = bytes.find('\n');
    if (eol == std::string_view::npos) {
      size_line_.append(bytes);
      return;
    }
    size_line_.append(bytes.substr(0, eol));
    bytes.remove_prefix(eol + 1);
    chunk_left_ = std::strtoul(size_line_.c_str(), nullptr, 16);  // stops at extensions and the CR
    size_line_.clear();
    if (chunk_left_ == 0) ended_ = true;  // the last chunk
  }
}

std::optional<StreamBody::Frame> StreamBody::Next() {
  const std::size_t have = body_.size() - used_;
  if (have < 5) return std::nullopt;
  const auto* head = reinterpret_cast<const unsigned char*>(body_.data() + used_);
  const std::size_t size = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) |
                           (std::size_t{head[3]} << 8) | std::size_t{head[4]};
  if (have < 5 + size) return std::nullopt;
  Frame f{head[0], std::string_view(body_).substr(used_ + 5, size)};
  used_ += 5 + size;
  return f;
}

}  // namespace torvane::bench::hubd
