// An in-memory net::ResponseWriter and a helper that serves one request through a ServiceHandler,
// so that the protocol layer is tested without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/connect/codec.h"
#include "lib/connect/handler.h"
#include "lib/net/http.h"

namespace torvane::connect::testing {

class FakeWriter final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return headers; }
  net::Headers& Trailer() override { return trailers; }
  void WriteHeader(int s) override {
    if (!head_sent) status = s;
  }
  int StatusCode() const override { return status; }
  bool HeadersSent() const override { return head_sent; }
  boost::asio::awaitable<base::Status> Write(std::string_view data) override {
    if (aborted) co_return base::Fail("response aborted by the server");
    if (fail_after_writes >= 0 && writes >= fail_after_writes) {
      gone = true;
      co_return base::Fail("write: broken pipe");
    }
    ++writes;
    body.append(data);
    co_return base::Ok();
  }
  boost::asio::awaitable<base::Status> Flush() override {
    if (aborted) co_return base::Fail("response aborted by the server");
    if (gone) co_return base::Fail("write: broken pipe");
    head_sent = true;
    ++flushes;
    co_return base::Ok();
  }
  void SetWriteDeadline(std::chrono::steady_clock::time_point) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  bool ClientGone() const override { return gone; }
  bool IsHttp2() const override { return false; }
  std::int64_t BytesWritten() const override { return static_cast<std::int64_t>(body.size()); }
  void Abort() override {
    if (gone) return;
    aborted = true;
    gone = true;
  }

  net::Headers headers;
  net::Headers trailers;
  int status = 200;
  bool head_sent = false;
  std::string body;
  int writes = 0;
  int flushes = 0;
  int fail_after_writes = -1;  // >= 0: writes after this many fail as if the client left
  bool gone = false;
  bool aborted = false;  // Abort was called: every later write fails
};

struct Exchange {
  std::string method = "POST";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves `ex` and runs the io_context until the call has finished.
inline FakeWriter Serve(const ServiceHandler& service, const Exchange& ex, int fail_after_writes = -1) {
  boost::asio::io_context io;
  net::GoneSignal gone;
  net::Request req;
  req.method = ex.method;
  req.path = ex.path;
  req.raw_path = ex.path;
  req.target = ex.path;
  req.protocol = "HTTP/1.1";
  for (const auto& [k, v] : ex.headers) req.headers.Add(k, v);
  req.body = ex.body;
  req.gone = &gone;
  FakeWriter w;
  w.fail_after_writes = fail_after_writes;
  boost::asio::co_spawn(io, service.Serve(req, w), boost::asio::detached);
  io.run();
  return w;
}

struct Frame {
  std::uint8_t flags;
  std::string payload;
};

// Splits an enveloped body into frames; a trailing partial frame is dropped.
inline std::vector<Frame> Frames(std::string_view body) {
  std::vector<Frame> out;
  while (body.size() >= 5) {
    const auto* b = reinterpret_cast<const unsigned char*>(body.data());
    const std::uint32_t n = (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
    if (body.size() - 5 < n) break;
    out.push_back({b[0], std::string(body.substr(5, n))});
    body.remove_prefix(5 + n);
  }
  return out;
}

// A frame's payload, inflated when its flag says it is compressed; nullopt when that fails.
inline std::optional<std::string> PlainPayload(const Frame& f) {
  if ((f.flags & kFlagCompressed) == 0) return f.payload;
  auto inflated = GzipDecompress(f.payload, 64 << 20);
  if (!inflated) return std::nullopt;
  return *inflated;
}

}  // namespace torvane::connect::testing
