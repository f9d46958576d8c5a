// HTTP/2 over TLS for the fake API server (internal to the fake): one thread per connection runs the
// nghttp2 session, and each request is answered on a thread of its own (as the API server serves each
// stream on a goroutine), which goes on feeding a streamed answer (a watch, a followed log). Switches
// for tests: GOAWAY (graceful, or refusing the next request unprocessed) and PING answers.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/fakeapi/api.h"

namespace torvane::fakeapi {

class H2Session;

// What every HTTP/2 connection of one server shares. Thread-safe.
class H2Hub {
 public:
  // Answers one request (the API).
  std::function<HttpReply(const HttpRequest&)> handle;
  // Blocks until the server stops (a hung answer).
  std::function<void()> hang;
  uint32_t max_concurrent_streams = 1000;
  std::atomic<bool> answer_pings{true};
  std::atomic<int> connections{0};  // connections that chose HTTP/2 so far

  // Sends GOAWAY on every live connection (see Server::SendGoaway).
  void Goaway(bool refuse_next);

  void Add(H2Session* s);
  void Remove(H2Session* s);

 private:
  std::mutex mu_;  // guards live_
  std::set<H2Session*> live_;
};

// Serves one HTTP/2 session on an established TLS connection (the socket `fd`) until it ends.
void ServeH2(SSL* ssl, int fd, const std::string& client_cn, H2Hub& hub);

// The request the API sees, from the parts of an HTTP request (shared with the HTTP/1.1 path).
HttpRequest MakeRequest(std::string method, std::string_view target, std::string accept, std::string content_type,
                        std::string user_agent, std::string authorization, std::string client_cn, std::string body);

}  // namespace torvane::fakeapi
