// Delivery of one alert to the user's webhook, and the redaction of the URL in error texts.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/runtime.h"
#include "lib/base/threads.h"
#include "lib/net/client.h"
#include "src/engine/notify/notify.h"

namespace torvane::notify {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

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

namespace {

class Queue final : public WebhookQueue, public std::enable_shared_from_this<Queue> {
 public:
  Queue(std::string url, WebhookQueueOptions opts)
      : url_(std::move(url)), opts_(opts), wanted_(static_cast<std::size_t>(std::max(1, opts_.workers))) {
    StartWorkers();
  }
  ~Queue() override { Close(); }

  void Post(const std::vector<Alert>& alerts) override {
    std::int64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (const Alert& a : alerts) {
        if (a.Resolved) continue;
        if (closed_ || queue_.size() >= opts_.capacity) {
          ++dropped;
          continue;
        }
        queue_.push_back(a);
        cv_.notify_one();
      }
    }
    if (dropped > 0) CountDrops(dropped);
    StartWorkers();
  }

  std::int64_t Dropped() const override { return dropped_.load(); }

  void Close() override {
    std::size_t left = 0;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        left = queue_.size();
        queue_.clear();
        cv_.notify_all();
      }
    }
    if (left > 0) {
      dropped_ += static_cast<std::int64_t>(left);
      base::Logf("webhook: shutting down with {} alerts not yet posted; they are dropped", left);
    }
    std::lock_guard join_lock(join_mu_);
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void CountDrops(std::int64_t n) {
    const std::int64_t before = dropped_.fetch_add(n);
    const std::int64_t after = before + n;
    if (before == 0 || before / 100 != after / 100) {
      base::Logf("webhook: the post queue is full ({} alerts), dropped {} alerts so far", opts_.capacity, after);
    }
  }

  // Starts the posting threads that are missing: all of them at first, later those that could not
  // be started before (a pids limit). Alerts wait in the queue for a thread meanwhile.
  void StartWorkers() {
    if (started_.load() >= wanted_) return;
    std::unique_lock join_lock(join_mu_, std::try_to_lock);
    if (!join_lock.owns_lock()) return;  // Close joins them, or another caller starts them
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    while (workers_.size() < wanted_) {
      auto t = base::StartThread("webhook post", [this] { Work(); });
      if (!t) {
        RetryLater();  // and at the next Post
        return;
      }
      workers_.push_back(std::move(*t));
      started_.store(workers_.size());
    }
  }

  // Sets the timer that calls StartWorkers again in kStartRetry, unless one is set, there is no
  // executor for it, the queue is closed or no alert waits (the queue being made: no owner yet).
  void RetryLater() {
    if (!opts_.retry) return;
    std::weak_ptr<Queue> self = weak_from_this();
    if (self.expired()) return;
    std::lock_guard lock(mu_);
    if (closed_ || queue_.empty() || retry_set_) return;
    retry_set_ = true;
    // The timer lives in its handler, and only there: the queue never touches it again, so it may
    // be closed and destroyed while the timer waits, and the timer goes with its io_context.
    auto timer = std::make_shared<asio::steady_timer>(opts_.retry, kStartRetry);
    timer->async_wait([timer, self](const boost::system::error_code&) {
      auto q = self.lock();
      if (!q) return;
      {
        std::lock_guard lock(q->mu_);
        q->retry_set_ = false;
        if (q->closed_ || q->queue_.empty()) return;
      }
      q->StartWorkers();
    });
  }

  // One posting thread: takes the oldest alert and posts it, until Close.
  void Work() {
    for (;;) {
      Alert a;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        a = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto st = PostWebhook(url_, opts_.timeout, a); !st) base::Logf("webhook: {}", st.error().Message());
    }
  }

  const std::string url_;
  const WebhookQueueOptions opts_;
  std::atomic<std::int64_t> dropped_{0};
  std::mutex mu_;  // guards queue_, closed_ and retry_set_
  std::condition_variable cv_;
  std::deque<Alert> queue_;
  bool closed_ = false;
  bool retry_set_ = false;  // RetryLater's timer waits
  const std::size_t wanted_;             // posting threads
  std::atomic<std::size_t> started_{0};  // of those, started: workers_.size()
  std::mutex join_mu_;                   // guards workers_; held by Close while it joins them
  std::vector<std::thread> workers_;
};

}  // namespace

std::shared_ptr<WebhookQueue> NewWebhookQueue(std::string url, WebhookQueueOptions opts) {
  return std::make_shared<Queue>(std::move(url), opts);
}

}  // namespace torvane::notify
