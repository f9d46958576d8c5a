// The fake API server's WebSockets (RFC 6455, server side) for the pods' "exec" and "portforward"
// subresources: the opening handshake's answer, and a connection whose one I/O thread owns the socket
// (and its TLS session) while the protocol's threads read and write whole messages through it.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::fakeapi {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

// The "101 Switching Protocols" answer with the chosen subprotocol ("" for none).
std::string WebSocketSwitch(std::string_view key, std::string_view protocol);

// One accepted WebSocket. Run owns the socket; Read, Write, Close and Abort may be called from any
// other thread.
class WsConn {
 public:
  // `fd` is the connected socket, `ssl` its TLS session (null for plain TCP); `initial` holds bytes
  // already read past the handshake.
  WsConn(int fd, SSL* ssl, std::string initial);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The I/O loop: runs until the close handshake ends, the peer leaves or Abort. Every Read then
  // returns nullopt and every Write false.
  void Run();

  // The next text or binary message; nullopt once the connection is over.
  std::optional<std::string> Read();
  // Queues one binary message; false once the connection is over.
  bool Write(std::string_view payload);
  // Starts the close handshake with `code`.
  void Close(std::uint16_t code = 1000);
  // Drops the connection without a close frame, as a broken network would.
  void Abort();
  // Blocks until the connection is over.
  void WaitOver();

 private:
  bool Queue(std::string frame);
  void Wake();
  bool Flush();
  bool Parse();

  const int fd_;
  SSL* const ssl_;
  int wake_[2] = {-1, -1};  // a pipe that wakes the I/O loop
  std::string in_;          // bytes read, not yet parsed
  std::string message_;     // the fragments of a message in progress

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::string outbox_;  // frames waiting for the I/O loop
  bool over_ = false;
  bool aborted_ = false;
  bool closing_sent_ = false;  // our close frame is queued
};

}  // namespace torvane::fakeapi
