// The "anthropic" provider: Anthropic's Messages API (POST <base>/v1/messages) over lib/net's
// client, whole or streamed as server-sent events.
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/net/client.h"
#include "lib/net/sse.h"
#include "src/ai/http_call.h"
#include "src/ai/json.h"
#include "src/ai/provider.h"
#include "src/ai/text.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::ai {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Longest error body read from a failed streamed request.
constexpr std::size_t kMaxErrorBody = 1u << 20;

// How one exchange ended: an answer, an API error (a status and the API's own text), or no answer.
struct Outcome {
  std::string text;
  bool stopped = false;               // the stream reached message_stop
  bool too_long = false;              // the streamed text grew past kAnswerTextLimit
  int api_status = 0;                 // set for an API error
  std::string api_text;
  std::optional<base::Error> transport;  // set when no answer came
};

// The status an error event names by its type, as the API documents them.
int StatusOfErrorType(std::string_view type) {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  if (type == "request_too_large") return 413;
  if (type == "rate_limit_error") return 429;
  if (type == "overloaded_error") return 529;
  return 500;
}

// The API's own text of an error body {"type":"error","error":{"type","message"}}: its message, or
// the body itself when it is not in that shape.
std::string ErrorText(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec) {
    if (const json::object* o = v.if_object()) {
      if (const json::value* e = o->if_contains("error")) {
        if (auto m = StringMember(*e, "message")) return *m;
      }
    }
  }
  return std::string(TrimSpace(body));
}

// The text blocks of a message, joined in order.
base::Result<std::string> MessageText(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return base::Fail("the answer is not a JSON message");
  std::string out;
  if (const json::value* content = v.get_object().if_contains("content"); content && content->is_array()) {
    for (const json::value& block : content->get_array()) {
      if (StringMember(block, "type") == "text") out += StringMember(block, "text").value_or("");
    }
  }
  return out;
}

asio::awaitable<void> CreateMessage(asio::any_io_executor ex, net::ClientRequest req, Outcome* out) {
  auto client = net::Client::New(ex);
  if (!client) {
    out->transport = client.error();
    co_return;
  }
  base::Result<net::ClientResponse> resp = co_await (*client)->Do(std::move(req));
  if (!resp) {
    out->transport = resp.error();
    co_return;
  }
  if (resp->status >= 300) {
    out->api_status = resp->status;
    out->api_text = ErrorText(resp->body);
    co_return;
  }
  auto text = MessageText(resp->body);
  if (!text) {
    out->transport = text.error();
    co_return;
  }
  out->text = std::move(*text);
}

asio::awaitable<void> StreamMessage(asio::any_io_executor ex, net::ClientRequest req, const DeltaFn* on_delta,
                                    Outcome* out) {
  base::Result<std::unique_ptr<net::ResponseStream>> opened = co_await OpenStream(ex, std::move(req));
  if (!opened) {
    out->transport = opened.error();
    co_return;
  }
  std::unique_ptr<net::ResponseStream> stream = std::move(*opened);
  if (stream->Status() >= 300) {
    std::string body = co_await ReadBody(*stream, kMaxErrorBody);
    out->api_status = stream->Status();
    out->api_text = ErrorText(body);
    co_return;
  }
  net::SseParser parser;
  while (!out->stopped) {
    base::Result<std::string> piece = co_await stream->Read(std::chrono::milliseconds(0));
    if (!piece) {
      out->transport = piece.error();
      break;
    }
    if (piece->empty()) {
      if (!out->stopped) out->transport = base::Error("the event stream ended before the message was complete");
      break;
    }
    for (const net::SseEvent& ev : parser.Feed(*piece)) {
      boost::system::error_code ec;
      json::value data = json::parse(ev.data, ec);
      if (ec) continue;
      std::string type = StringMember(data, "type").value_or(ev.event);
      if (type == "content_block_delta") {
        const json::object* o = data.if_object();
        const json::value* delta = o ? o->if_contains("delta") : nullptr;
        std::string t = delta ? StringMember(*delta, "text").value_or("") : "";
        if (out->text.size() + t.size() > kAnswerTextLimit) {
          out->too_long = true;
          break;
        }
        if (!t.empty()) {
          out->text += t;
          if (on_delta != nullptr && *on_delta) (*on_delta)(t);
        }
      } else if (type == "error") {
        const json::object* o = data.if_object();
        const json::value* err = o ? o->if_contains("error") : nullptr;
        out->api_status = StatusOfErrorType(err ? StringMember(*err, "type").value_or("") : "");
        out->api_text = err ? StringMember(*err, "message").value_or(ev.data) : ev.data;
        break;
      } else if (type == "message_stop") {
        out->stopped = true;
        break;
      }
    }
    if (out->api_status != 0 || out->too_long) break;
  }
  stream->Close();
}

class anthropicAPI final : public provider, public streamingProvider {
 public:
  anthropicAPI(std::string key, std::string model, std::string base_url)
      : key_(std::move(key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

  base::Result<std::string> Complete(const CtxPtr& ctx, const std::string& prompt) override {
    return Create(ctx, prompt, kAnswerTokens);
  }

  base::Result<std::string> Verify(const CtxPtr& ctx) override {
    return TimedProbe(resolvedModel(), [&] { return Create(ctx, std::string(kProbePrompt), kVerifyTokens); });
  }

  base::Result<StreamAnswer> CompleteStream(const CtxPtr& ctx, const std::string& prompt,
                                            const DeltaFn& on_delta) override {
    Outcome out;
    net::ClientRequest req = Request(prompt, kAnswerTokens, true);
    auto st = RunIO(ctx, [&](asio::any_io_executor ex) { return StreamMessage(ex, req, &on_delta, &out); });
    if (!st && !out.transport && out.api_status == 0) out.transport = st.error();
    if (auto err = Failure(ctx, out)) return base::Fail(*err);
    return StreamAnswer{std::string(TrimSpace(out.text)), StreamMeta{.Model = resolvedModel()}};
  }

  std::string resolvedModel() const { return model_.empty() ? std::string(kDefaultAnthropicModel) : model_; }

 private:
  std::string Endpoint() const {
    std::string_view base = base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) base = kAnthropicBaseURL;
    return std::string(base) + "/v1/messages";
  }

  // The request of every call: the model, the token limit and one user message holding the prompt.
  net::ClientRequest Request(const std::string& prompt, int max_tokens, bool stream) const {
    json::object body;
    body["model"] = resolvedModel();
    body["max_tokens"] = max_tokens;
    json::object block;
    block["type"] = "text";
    block["text"] = prompt;
    json::object msg;
    msg["role"] = "user";
    msg["content"] = json::array{std::move(block)};
    body["messages"] = json::array{std::move(msg)};
    if (stream) body["stream"] = true;
    net::ClientRequest req;
    req.method = "POST";
    req.url = Endpoint();
    req.headers.Set("X-Api-Key", key_);
    req.headers.Set("anthropic-version", kAnthropicVersion);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
    req.body = MarshalJSON(body);
    return req;
  }

  base::Result<std::string> Create(const CtxPtr& ctx, const std::string& prompt, int max_tokens) {
    Outcome out;
    net::ClientRequest req = Request(prompt, max_tokens, false);
    auto st = RunIO(ctx, [&](asio::any_io_executor ex) { return CreateMessage(ex, req, &out); });
    if (!st && !out.transport && out.api_status == 0) out.transport = st.error();
    if (auto err = Failure(ctx, out)) return base::Fail(*err);
    return std::string(TrimSpace(out.text));
  }

  // mapErr: the status-coded error of a failed exchange; nullopt when it succeeded.
  std::optional<base::Error> Failure(const CtxPtr& ctx, const Outcome& out) const {
    if (out.too_long) {
      return apierr::New(502, fmt::format("Anthropic's answer grew past {} MiB, so the rest of it was not read",
                                          kAnswerTextLimit / (1024 * 1024)));
    }
    if (out.api_status != 0) {
      switch (out.api_status) {
        case 401:
          return apierr::New(401, "Anthropic rejected the API key");
        case 404:
          return apierr::New(400, fmt::format("model {} not found", base::Quote(resolvedModel())));
        case 429:
          return apierr::New(429, "Anthropic rate limit — try again shortly");
        default:
          return apierr::New(502, fmt::format("Anthropic API error {}: {}", out.api_status,
                                              truncate(redactSecrets(out.api_text, {key_}), kProviderErrorLimit)));
      }
    }
    if (out.transport) {
      return apierr::New(502, redactSecrets("Anthropic API unreachable: " +
                                                transportCause("POST", Endpoint(), *out.transport, ctx),
                                            {key_}));
    }
    return std::nullopt;
  }

  std::string key_;
  std::string model_;
  std::string base_url_;
};

}  // namespace

std::unique_ptr<provider> NewAnthropicAPI(std::string key, std::string model, std::string base_url) {
  return std::make_unique<anthropicAPI>(std::move(key), std::move(model), std::move(base_url));
}

}  // namespace torvane::ai
