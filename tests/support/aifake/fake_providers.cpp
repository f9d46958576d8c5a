#include "tests/support/aifake/fake_providers.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/net/sse.h"

namespace torvane::aifake {

namespace asio = boost::asio;
namespace json = boost::json;

LoopbackServer::LoopbackServer(net::Handler handler) {
  auto srv = net::Server::Listen(io_.get_executor(), {.host = "127.0.0.1", .port = 0}, std::move(handler));
  if (!srv) {
    std::fprintf(stderr, "fake provider: %s\n", srv.error().Message().c_str());
    std::abort();
  }
  server_ = *srv;
  port_ = server_->Port();
  server_->Start();
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

LoopbackServer::~LoopbackServer() {
  asio::co_spawn(io_, server_->Shutdown(std::chrono::milliseconds(200)), asio::use_future).wait();
  io_.stop();
  thread_.join();
}

std::string LoopbackServer::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

namespace {

std::string AnthropicError(std::string_view type, std::string_view message) {
  json::object err;
  err["type"] = type;
  err["message"] = message;
  json::object o;
  o["type"] = "error";
  o["error"] = std::move(err);
  o["request_id"] = "req_fake";
  return json::serialize(o);
}

std::string OpenAIError(std::string_view message, std::string_view type, std::string_view param,
                        std::string_view code) {
  json::object err;
  err["message"] = message;
  err["type"] = type;
  err["param"] = param.empty() ? json::value(nullptr) : json::value(param);
  err["code"] = code.empty() ? json::value(nullptr) : json::value(code);
  json::object o;
  o["error"] = std::move(err);
  return json::serialize(o);
}

asio::awaitable<void> SendEvent(net::ResponseWriter& w, std::string type, std::string data) {
  std::string frame = net::FormatSseEvent(type, data);
  co_await w.Write(frame);
  co_await w.Flush();
}

}  // namespace

// ---- Messages API ----

FakeMessagesAPI::FakeMessagesAPI()
    : server_(std::make_unique<LoopbackServer>(
          [this](net::Request& req, net::ResponseWriter& w) { return Serve(req, w); })) {}

void FakeMessagesAPI::Set(Behaviour b) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(b);
}

FakeMessagesAPI::Behaviour FakeMessagesAPI::Get() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

std::vector<SeenRequest> FakeMessagesAPI::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

asio::awaitable<void> FakeMessagesAPI::Serve(net::Request& req, net::ResponseWriter& w) {
  Behaviour b;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.headers, req.body});
    b = behaviour_;
  }
  if (req.method != "POST" || req.path != "/v1/messages") {
    co_await net::Reply(w, 404, "application/json", AnthropicError("not_found_error", "Not found"));
    co_return;
  }
  if (req.headers.Get("x-api-key") != b.key) {
    co_await net::Reply(w, 401, "application/json", AnthropicError("authentication_error", "invalid x-api-key"));
    co_return;
  }
  if (req.headers.Get("anthropic-version").empty()) {
    co_await net::Reply(w, 400, "application/json",
                        AnthropicError("invalid_request_error", "anthropic-version: header is required"));
    co_return;
  }
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  const json::object* o = ec ? nullptr : body.if_object();
  if (o == nullptr || !o->contains("max_tokens") || !o->contains("messages") || !o->contains("model")) {
    co_await net::Reply(w, 400, "application/json",
                        AnthropicError("invalid_request_error", "model, max_tokens and messages are required"));
    co_return;
  }
  std::string model(o->at("model").as_string());
  if (!b.models.contains(model)) {
    co_await net::Reply(w, 404, "application/json", AnthropicError("not_found_error", "model: " + model));
    co_return;
  }
  switch (b.fault) {
    case Fault::kRateLimit:
      co_await net::Reply(w, 429, "application/json",
                          AnthropicError("rate_limit_error", "Number of request tokens has exceeded your rate limit"));
      co_return;
    case Fault::kServerErrorEchoKey:
      co_await net::Reply(w, 500, "application/json",
                          AnthropicError("api_error", "Internal server error while checking key " + b.key));
      co_return;
    case Fault::kHang:
      co_await req.gone->Wait();
      co_return;
    default:
      break;
  }
  const json::value* stream = o->if_contains("stream");
  std::string quoted_model = json::serialize(json::value(model));
  if (stream == nullptr || !stream->is_bool() || !stream->get_bool()) {
    std::string text;
    for (const auto& piece : b.reply) text += piece;
    std::string msg = fmt::format(
        R"({{"id":"msg_fake","type":"message","role":"assistant","model":{},"content":[{{"type":"text","text":{}}}],)"
        R"("stop_reason":"end_turn","usage":{{"input_tokens":12,"output_tokens":5}}}})",
        quoted_model, json::serialize(json::value(text)));
    co_await net::Reply(w, 200, "application/json", msg);
    co_return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  co_await SendEvent(w, "message_start",
                     fmt::format(R"({{"type":"message_start","message":{{"id":"msg_fake","type":"message",)"
                                 R"("role":"assistant","content":[],"model":{},"stop_reason":null,)"
                                 R"("usage":{{"input_tokens":12,"output_tokens":1}}}}}})",
                                 quoted_model));
  co_await SendEvent(w, "content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  co_await SendEvent(w, "ping", R"({"type":"ping"})");
  for (std::size_t i = 0; i < b.reply.size(); ++i) {
    std::string data = fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":{}}}}})",
                                   json::serialize(json::value(b.reply[i])));
    co_await SendEvent(w, "content_block_delta", data);
    if (b.fault == Fault::kStreamErrorMidway) {
      co_await SendEvent(w, "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
      co_return;
    }
  }
  if (b.fault == Fault::kCutStream) {
    // Ends the body without the closing events.
    co_return;
  }
  co_await SendEvent(w, "content_block_stop", R"({"type":"content_block_stop","index":0})");
  co_await SendEvent(w, "message_delta",
                     R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                     R"("usage":{"output_tokens":15}})");
  co_await SendEvent(w, "message_stop", R"({"type":"message_stop"})");
}

// ---- chat completions ----

FakeChatCompletions::FakeChatCompletions()
    : server_(std::make_unique<LoopbackServer>(
          [this](net::Request& req, net::ResponseWriter& w) { return Serve(req, w); })) {}

void FakeChatCompletions::Set(Behaviour b) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(b);
}

std::vector<SeenRequest> FakeChatCompletions::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

asio::awaitable<void> FakeChatCompletions::Serve(net::Request& req, net::ResponseWriter& w) {
  Behaviour b;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.headers, req.body});
    b = behaviour_;
  }
  if (req.method != "POST" || !req.path.ends_with("/chat/completions")) {
    co_await net::Reply(w, 404, "application/json",
                        OpenAIError("Invalid URL (" + req.method + " " + req.path + ")", "invalid_request_error", "", ""));
    co_return;
  }
  if (!b.key.empty() && req.headers.Get("Authorization") != "Bearer " + b.key) {
    co_await net::Reply(w, 401, "application/json",
                        OpenAIError("Incorrect API key provided.", "invalid_request_error", "", "invalid_api_key"));
    co_return;
  }
  if (b.hang) {
    co_await req.gone->Wait();
    co_return;
  }
  if (b.status != 0) {
    co_await net::Reply(w, b.status, "application/json", b.raw_body);
    co_return;
  }
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  const json::object* o = ec ? nullptr : body.if_object();
  if (o == nullptr || !o->contains("model") || !o->contains("messages")) {
    co_await net::Reply(w, 400, "application/json",
                        OpenAIError("you must provide a model parameter", "invalid_request_error", "", ""));
    co_return;
  }
  if (b.legacy && o->contains("max_completion_tokens")) {
    co_await net::Reply(w, 400, "application/json",
                        OpenAIError("Unrecognized request argument supplied: max_completion_tokens",
                                    "invalid_request_error", "", ""));
    co_return;
  }
  std::string answer = fmt::format(
      R"({{"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":{},"choices":[{{"index":0,)"
      R"("message":{{"role":"assistant","content":{}}},"finish_reason":"stop"}}],)"
      R"("usage":{{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13}}}})",
      json::serialize(o->at("model")), json::serialize(json::value(b.reply)));
  co_await net::Reply(w, 200, "application/json", answer);
}

}  // namespace torvane::aifake
