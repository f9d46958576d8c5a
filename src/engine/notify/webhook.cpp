// Delivery of one alert to the user's webhook, and the redaction of the URL in error texts.
#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/net/client.h"
#include "src/engine/notify/notify.h"

namespace torvane::notify {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr auto kPostTimeout = std::chrono::seconds(10);

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The exchange: the status once the headers are in, then at most 64 KiB of the body read and
// dropped within what is left of the time limit (a failure there does not matter: the status
// decides).
asio::awaitable<base::Result<int>> Exchange(asio::any_io_executor ex, net::ClientRequest req) {
  auto client = net::Client::New(ex);
  if (!client) co_return base::Fail(client.error());
  const auto deadline = Clock::now() + req.timeout;
  auto stream = co_await (*client)->Stream(std::move(req));
  if (!stream) co_return base::Fail(stream.error());
  std::size_t read = 0;
  while (read < kMaxAnswerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto piece = co_await (*stream)->Read(left);
    if (!piece || piece->empty()) break;
    read += piece->size();
  }
  (*stream)->Close();
  co_return (*stream)->Status();
}

}  // namespace

std::string safeEndpoint(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "the configured webhook";
  return fmt::format("{}://{}", std::string_view(u->scheme()), std::string_view(u->encoded_host_and_port()));
}

std::string causeOf(const base::Error& err) {
  // The HTTP client wraps every failure as "METHOD URL: cause" around the cause.
  return err.Cause() != nullptr ? err.Cause()->Message() : err.Message();
}

std::string redactURL(std::string_view text, std::string_view url) {
  std::string out(text);
  if (url.empty()) return out;
  ReplaceAll(out, url, safeEndpoint(url));
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return out;
  std::string user;
  if (u->has_userinfo()) {
    user = u->user();
    if (u->has_password()) user += ":" + std::string(u->password());
  }
  for (const std::string& piece : {std::string(u->encoded_path()), std::string(u->encoded_query()), std::string(u->fragment()), user}) {
    if (!TrimSlashes(piece).empty()) ReplaceAll(out, piece, "[redacted]");
  }
  return out;
}

base::Status PostWebhook(std::string_view url, std::chrono::nanoseconds timeout, const Alert& alert) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.Set("Content-Type", "application/json");
  req.body = MarshalJson(alert);
  req.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(timeout));

  asio::io_context io;
  base::Result<int> status = base::Fail("webhook: the exchange did not finish");
  asio::co_spawn(io, Exchange(io.get_executor(), std::move(req)), [&](std::exception_ptr e, base::Result<int> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        status = base::Fail(ex.what());
      } catch (...) {
        status = base::Fail("unknown exception");
      }
      return;
    }
    status = std::move(r);
  });
  io.run();
  if (!status) {
    return base::Fail(fmt::format("webhook: post to {}: {}", safeEndpoint(url), redactURL(causeOf(status.error()), url)));
  }
  if (*status >= 300) return base::Fail(fmt::format("webhook: status {}", *status));
  return base::Ok();
}

void PostAlertsAsync(const std::string& url, const std::vector<Alert>& alerts) {
  if (url.empty()) return;
  for (const auto& a : alerts) {
    if (a.Resolved) continue;
    base::SpawnThread("webhook post", base::Context::Background(), [url, a](const std::shared_ptr<base::Context>&) {
      if (auto st = PostWebhook(url, kPostTimeout, a); !st) base::Logf("webhook: {}", st.error().Message());
    });
  }
}

}  // namespace torvane::notify
