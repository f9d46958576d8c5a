// The daemon benchmark's side of the wire (rpc_hub_daemon_bench): one loopback HTTP/1.1 connection
// with a deadline on every wait, Connect unary calls in JSON, and the body of a Connect server stream
// taken apart as it comes (chunks, then envelopes). Shared by the benchmark and its client processes.
//
// Times cross process boundaries as Stamp values: nanoseconds of the steady clock, which on Linux is
// CLOCK_MONOTONIC, one clock for every process of the machine.
//
// Not thread-safe: a Conn or StreamBody belongs to one thread at a time (Shutdown excepted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::bench::hubd {

using Clock = std::chrono::steady_clock;

// How long one probe, one session's response head or one unary call may take before it counts as
// failed.
inline constexpr auto kCallLimit = std::chrono::seconds(120);

double Seconds(Clock::duration d);
std::int64_t Stamp(Clock::time_point t);
Clock::time_point FromStamp(std::int64_t ns);

// One loopback TCP connection, with a deadline on every read.
class Conn {
 public:
  // `rcvbuf`: the socket's receive buffer in bytes (SO_RCVBUF, set before the connect, which bounds
  // the window the peer may fill); 0 leaves the system's. `mss`: the largest segment it announces
  // (TCP_MAXSEG, set before the connect), in which the peer then sends; 0: loopback's 64 KiB. It does
  // not bound the peer's send buffer: towards a slow reader Linux grows that past a megabyte either way.
  explicit Conn(std::uint16_t port, int rcvbuf = 0, int mss = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends all of `data`; false once the connection failed.
  bool Send(std::string_view data);
  // Reads until the response head is in; its status code, or 0 (closed, or `deadline` passed).
  // Reads in small steps, so that little of what follows the head is taken off the socket.
  int ReadHead(Clock::time_point deadline);
  // Reads one whole response (a Content-Length or chunked body); its status code and body, or 0.
  // A chunked body is returned still chunked.
  int ReadResponse(Clock::time_point deadline, std::string* body = nullptr);
  // What was read past the response head, taken out of the buffer; `chunked` tells whether the body
  // comes in chunks. Call after ReadHead succeeded.
  std::string TakeBody(bool* chunked);
  // Waits up to `wait_ms` for bytes and appends what has come, at most `most` bytes; with `all`, goes
  // on taking, without waiting, until nothing more is there or `most` is reached. The bytes taken:
  // 0 when none came in time, -1 once the peer closed or the connection failed.
  long Take(std::string& out, std::size_t most, int wait_ms, bool all);
  // Ends both directions; a Take on another thread returns. The descriptor stays until Close.
  void Shutdown();
  // Ends the connection (a reset where data lay unread).
  void Close();

 private:
  std::string LowerHead() const;  // the response head read so far, in lower case
  bool ReadSome(Clock::time_point deadline, std::size_t most);
  int Status() const;

  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// A Connect unary call in JSON of the daemon's service; its status code (0: no answer in time).
int Unary(std::uint16_t port, const std::string& token, std::string_view method, const std::string& json,
          std::string* body = nullptr);

// ["a","b"] of texts that need no escapes.
std::string JsonList(const std::vector<std::string>& items);

// The body of a Connect server stream over HTTP/1.1, fed as its bytes come: chunks taken apart when
// the body is chunked, then envelopes (a flag byte, a 4-byte big-endian length, the payload).
class StreamBody {
 public:
  struct Frame {
    std::uint8_t flags = 0;
    std::string_view payload;  // valid until the next Feed
  };
  explicit StreamBody(bool chunked) : chunked_(chunked) {}
  void Feed(std::string_view bytes);
  // The next whole envelope, or nullopt until more bytes come.
  std::optional<Frame> Next();
  // Whether the body's last chunk came: the stream has ended.
  bool Ended() const { return ended_; }

 private:
  const bool chunked_;
  bool ended_ = false;
  std::string size_line_;      // the chunk-size line read so far
  std::size_t chunk_left_ = 0;  // bytes of the current chunk still to come
  std::size_t crlf_left_ = 0;   // bytes of the CRLF after a chunk still to come
  std::string body_;           // the body's bytes; those before used_ were taken as envelopes
  std::size_t used_ = 0;
};

}  // namespace torvane::bench::hubd
