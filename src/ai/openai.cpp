// The "openai-compatible" provider: one chat-completions request (POST <base>/chat/completions) per
// call, answered whole.
#include <chrono>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/net/client.h"
#include "src/ai/http_call.h"
#include "src/ai/json.h"
#include "src/ai/provider.h"
#include "src/ai/text.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::ai {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The most of an answer body read; the rest is left unread.
constexpr std::size_t kMaxAnswerBody = 4u << 20;

struct Answer {
  bool got = false;  // a status line arrived
  int status = 0;
  std::string body;
  std::optional<base::Error> transport;  // set when no answer came
};

// Posts and reads at most kMaxAnswerBody bytes of the answer; a failed read keeps what was read.
asio::awaitable<void> Post(asio::any_io_executor ex, net::ClientRequest req, Answer* out) {
  base::Result<std::unique_ptr<net::ResponseStream>> opened = co_await OpenStream(ex, std::move(req));
  if (!opened) {
    out->transport = opened.error();
    co_return;
  }
  std::unique_ptr<net::ResponseStream> stream = std::move(*opened);
  out->got = true;
  out->status = stream->Status();
  out->body = co_await ReadBody(*stream, kMaxAnswerBody);
}

class openAICompat final : public provider {
 public:
  openAICompat(std::string key, std::string base_url, std::string model)
      : key_(std::move(key)), base_url_(std::move(base_url)), model_(std::move(model)) {}

  base::Result<std::string> Complete(const CtxPtr& ctx, const std::string& prompt) override {
    return complete(ctx, prompt, kAnswerTokens);
  }

  base::Result<std::string> Verify(const CtxPtr& ctx) override {
    return TimedProbe(model_, [&] { return complete(ctx, std::string(kProbePrompt), kVerifyTokens); });
  }

  std::string endpoint() const { return ChatCompletionsEndpoint(base_url_); }

 private:
  net::ClientRequest Request(const std::string& prompt, int limit, std::string_view limit_key) const {
    json::object msg;
    msg["role"] = "user";
    msg["content"] = prompt;
    json::object body;
    body["model"] = model_;
    body["messages"] = json::array{std::move(msg)};
    body[limit_key] = limit;
    net::ClientRequest req;
    req.method = "POST";
    req.url = endpoint();
    req.headers.Set("Content-Type", "application/json");
    if (!key_.empty()) req.headers.Set("Authorization", "Bearer " + key_);
    req.body = MarshalJSON(body);
    return req;
  }

  Answer Send(const CtxPtr& ctx, net::ClientRequest req) const {
    Answer out;
    auto st = RunIO(ctx, [&](asio::any_io_executor ex) { return Post(ex, req, &out); });
    if (!st && !out.got && !out.transport) out.transport = st.error();
    return out;
  }

  base::Result<std::string> complete(const CtxPtr& ctx, const std::string& prompt, int limit) {
    if (model_.empty()) return base::Fail(apierr::New(400, "model is required for OpenAI-compatible providers"));
    std::string url = endpoint();
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->encoded_host().empty()) {
      base::Error cause(parsed ? std::string("no host in the URL") : parsed.error().message());
      return base::Fail(apierr::New(400, redactSecrets("bad base URL: " + transportCause("POST", url, cause, nullptr),
                                                       {key_})));
    }
    Answer a = Send(ctx, Request(prompt, limit, "max_completion_tokens"));
    if (a.got && a.status == 400 && a.body.find("max_completion_tokens") != std::string::npos) {
      // Endpoints that predate "max_completion_tokens" take the older "max_tokens".
      Answer again = Send(ctx, Request(prompt, limit, "max_tokens"));
      if (again.got) a = std::move(again);
    }
    if (!a.got) {
      return base::Fail(apierr::New(
          502, redactSecrets("provider unreachable: " + transportCause("POST", url, *a.transport, ctx), {key_})));
    }
    if (a.status == 401 || a.status == 403) return base::Fail(apierr::New(401, "provider rejected the API key"));
    if (a.status < 400) {
      boost::system::error_code ec;
      json::value v = json::parse(a.body, ec);
      const json::object* o = ec ? nullptr : v.if_object();
      const json::value* choices = o ? o->if_contains("choices") : nullptr;
      if (choices && choices->is_array() && !choices->get_array().empty()) {
        const json::value& first = choices->get_array()[0];
        const json::object* fo = first.if_object();
        const json::value* message = fo ? fo->if_contains("message") : nullptr;
        bool shaped = first.is_object() && (message == nullptr || message->is_null() || message->is_object());
        if (shaped) {
          const json::value* content = message && message->is_object() ? message->get_object().if_contains("content") : nullptr;
          if (content == nullptr || content->is_null()) return std::string();
          if (content->is_string()) return std::string(TrimSpace(std::string_view(content->get_string())));
        }
      }
      return base::Fail(apierr::New(502, "provider returned an unexpected payload"));
    }
    return base::Fail(apierr::New(502, fmt::format("provider error {}: {}", a.status,
                                                   truncate(redactSecrets(a.body, {key_}), kProviderErrorLimit))));
  }

  std::string key_;
  std::string base_url_;
  std::string model_;
};

}  // namespace

std::string ChatCompletionsEndpoint(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) base = kOpenAIBaseURL;
  return std::string(base) + "/chat/completions";
}

std::unique_ptr<provider> NewOpenAICompat(std::string key, std::string base_url, std::string model) {
  return std::make_unique<openAICompat>(std::move(key), std::move(base_url), std::move(model));
}

}  // namespace torvane::ai
