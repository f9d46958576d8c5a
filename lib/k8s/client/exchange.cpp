#include "lib/k8s/client/exchange.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

#include "lib/k8s/client/errors.h"

namespace torvane::k8s {

namespace {
// The most a whole answer's announced length reserves ahead of its bytes.
constexpr std::uint64_t kMaxReserve = 64u << 20;
}  // namespace

std::string ResponseHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::string_view Padded(std::string& buf) {
  const std::size_t n = buf.size();
  buf.append(kParsePadding, ' ');
  return std::string_view(buf.data(), n);
}

base::Error DeadlineError(const std::string& what) { return TimeoutError(what + ": context deadline exceeded"); }

base::Error Ended(const Context& ctx, const std::string& what) {
  if (ctx.Expired()) return DeadlineError(what);
  return CanceledError();
}

Exchange::Exchange(std::string what, HttpRequest req, ExchangeOptions opts)
    : what_(std::move(what)), req_(std::move(req)), opts_(opts) {}

Exchange::State Exchange::Poll() const {
  std::lock_guard lock(mu_);
  return State{head_arrived_, ended_, error_, body_.size()};
}

ResponseHead Exchange::Head() const {
  std::lock_guard lock(mu_);
  return head_;
}

void Exchange::Take(std::string& buf) {
  std::function<void(std::size_t)> taken;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    buf.clear();
    buf.swap(body_);
    n = buf.size();
    if (n > 0) {
      taken = link_.taken;
      taken_ = true;
    }
  }
  if (buf.capacity() < buf.size() + kParsePadding) buf.reserve(buf.size() + kParsePadding);
  if (taken) taken(n);
}

void Exchange::SetNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

Exchange::State Exchange::Wait(const Context& ctx, Context::TimePoint deadline,
                               const std::function<bool(const State&)>& done) {
  std::unique_lock lock(mu_);
  auto state = [&] { return State{head_arrived_, ended_, error_, body_.size()}; };
  if (deadline == Context::TimePoint::max()) {
    cv_.wait(lock, ctx.stop, [&] { return done(state()); });
  } else {
    cv_.wait_until(lock, ctx.stop, deadline, [&] { return done(state()); });
  }
  return state();
}

void Exchange::Cancel(std::optional<base::Error> why) {
  std::function<void()> cancel;
  {
    std::unique_lock lock(mu_);
    cancel = std::move(link_.cancel);
    link_ = {};
    if (ended_) {
      lock.unlock();
      if (cancel) cancel();
      return;
    }
    ended_ = true;
    error_ = why ? std::move(*why) : CanceledError();
    Changed(lock, true);
  }
  if (cancel) cancel();
}

void Exchange::GiveBuffer(std::string buf) {
  std::lock_guard lock(mu_);
  if (body_.empty() && buf.capacity() > body_.capacity()) {
    buf.clear();
    body_.swap(buf);
  }
}

bool Exchange::Attach(Link link) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  link_ = std::move(link);
  return true;
}

void Exchange::Detach() {
  std::lock_guard lock(mu_);
  link_ = {};
}

void Exchange::SetHead(ResponseHead head) {
  std::unique_lock lock(mu_);
  if (ended_) return;
  if (!opts_.stream) {
    // A whole answer of announced length gets its buffer once, rather than growing into it through
    // copies and fresh pages; what is reserved ahead is capped, as the announcement is the sender's.
    const std::string length = head.Header("content-length");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size() && n <= req_.max_body && n <= kMaxReserve &&
        body_.capacity() < n + kParsePadding) {
      body_.reserve(n + kParsePadding);
    }
  }
  head_ = std::move(head);
  head_.arrived = std::chrono::steady_clock::now();
  head_arrived_ = true;
  begun_ = true;
  Changed(lock, true);
}

void Exchange::Append(const char* data, std::size_t n) {
  if (n == 0) return;
  std::unique_lock lock(mu_);
  if (ended_) return;
  received_ += n;
  if (!opts_.stream && received_ > req_.max_body) {
    // The sender decides how much arrives; past the limit the answer is dropped, not buffered. The
    // connection drops the request as for a cancel (HTTP/2 resets the stream).
    ended_ = true;
    error_ = base::Error(what_ + ": body limit exceeded");
    body_ = std::string();
    std::function<void()> cancel = std::move(link_.cancel);
    link_ = {};
    Changed(lock, true);
    if (cancel) cancel();
    return;
  }
  const std::size_t before = body_.size();
  if (body_.capacity() < before + n + kParsePadding) {
    body_.reserve(std::max({body_.capacity() * 2, before + n + kParsePadding, std::size_t{16} << 10}));
  }
  body_.append(data, n);
  begun_ = true;
  if (!opts_.stream) {
    // A whole answer is read once it ended: a piece of its body wakes nobody (an answer of
    // megabytes arrives in thousands of pieces, and each wake-up costs both threads a switch).
    return;
  }
  // Wake the consumer when the unread bytes reach its batch size (the first bytes at once); once
  // woken it takes them all.
  const std::size_t batch = taken_ ? opts_.wake_bytes : 1;
  const bool wake = before < batch && body_.size() >= batch;
  Changed(lock, wake);
}

void Exchange::End() {
  std::unique_lock lock(mu_);
  if (ended_) return;
  ended_ = true;
  link_ = {};
  Changed(lock, true);
}

void Exchange::Fail(base::Error err) {
  std::unique_lock lock(mu_);
  if (ended_) return;
  ended_ = true;
  error_ = std::move(err);
  link_ = {};
  Changed(lock, true);
}

bool Exchange::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool Exchange::Begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

void Exchange::Changed(std::unique_lock<std::mutex>& lock, bool wake) {
  // A batching consumer is woken by its batches alone; any other blocked Wait sees every change, as
  // its condition may be any.
  const bool waiters = wake || opts_.wake_bytes <= 1;
  std::function<void()> notify = wake ? notify_ : nullptr;
  lock.unlock();
  if (waiters) cv_.notify_all();
  if (notify) notify();
}

}  // namespace torvane::k8s
