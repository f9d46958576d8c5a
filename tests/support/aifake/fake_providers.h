// Fake AI provider servers on loopback, written from the providers' public API documents, so the
// provider code is tested over real HTTP without reaching a public endpoint:
//
//   FakeMessagesAPI       Anthropic's Messages API: POST /v1/messages with "x-api-key" and
//                         "anthropic-version", whole answers or server-sent events (message_start,
//                         content_block_start, ping, content_block_delta, content_block_stop,
//                         message_delta, message_stop), and error bodies
//                         {"type":"error","error":{"type","message"}}.
//   FakeChatCompletions   an OpenAI-compatible chat-completions endpoint: POST .../chat/completions
//                         with a Bearer key, {"choices":[{"message":{"content"}}]} answers, error
//                         bodies {"error":{"message","type","param","code"}}, and optionally an
//                         older server that refuses "max_completion_tokens".
//
// Each runs its own lib/net server on an io_context of its own; the behaviour fields are read
// under a lock when a request arrives, so a test may change them between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "lib/net/http.h"
#include "lib/net/server.h"

namespace torvane::aifake {

// One request a fake received.
struct SeenRequest {
  std::string method;
  std::string path;
  net::Headers headers;
  std::string body;
};

// An io_context run by one thread with a lib/net server on 127.0.0.1.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::Handler handler);
  ~LoopbackServer();
  std::uint16_t Port() const { return port_; }
  std::string BaseURL() const;

 private:
  boost::asio::io_context io_;
  std::shared_ptr<net::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class FakeMessagesAPI {
 public:
  enum class Fault {
    kNone,
    kRateLimit,          // 429 rate_limit_error
    kServerErrorEchoKey, // 500 api_error whose message repeats the API key
    kStreamErrorMidway,  // streamed: one delta, then an "error" event (overloaded_error)
    kCutStream,          // streamed: the deltas, then the body ends without message_stop
    kHang,               // no answer until the client leaves
  };
  struct Behaviour {
    std::string key = "sk-ant-test-0123456789";
    std::set<std::string> models = {"claude-opus-5", "claude-test-1"};
    std::vector<std::string> reply = {"Hello", ", ", "world."};  // the text deltas
    Fault fault = Fault::kNone;
  };

  FakeMessagesAPI();
  std::string BaseURL() const { return server_->BaseURL(); }
  void Set(Behaviour b);
  Behaviour Get() const;
  std::vector<SeenRequest> Requests() const;

 private:
  boost::asio::awaitable<void> Serve(net::Request& req, net::ResponseWriter& w);
  mutable std::mutex mu_;  // guards behaviour_ and seen_
  Behaviour behaviour_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<LoopbackServer> server_;
};

class FakeChatCompletions {
 public:
  struct Behaviour {
    std::string key = "sk-oa-test-0123456789";  // "" accepts any or no key
    bool legacy = false;         // refuse "max_completion_tokens" as older servers do
    std::string reply = "  the answer  ";
    int status = 0;              // with raw_body: answer this status and body instead
    std::string raw_body{};
    bool hang = false;           // no answer until the client leaves
  };

  FakeChatCompletions();
  std::string BaseURL() const { return server_->BaseURL(); }
  void Set(Behaviour b);
  std::vector<SeenRequest> Requests() const;

 private:
  boost::asio::awaitable<void> Serve(net::Request& req, net::ResponseWriter& w);
  mutable std::mutex mu_;  // guards behaviour_ and seen_
  Behaviour behaviour_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace torvane::aifake
