#include "tests/lib/connect/test_service.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvane::connect::testing {

namespace asio = boost::asio;

namespace {

base::Error ParseFailure(std::string_view spec) {
  const auto colon = spec.find(':');
  const auto code = ParseCode(spec.substr(0, colon)).value_or(Code::kUnknown);
  return NewError(code, colon == std::string_view::npos ? "" : std::string(spec.substr(colon + 1)));
}

// An envelope written as an assembled message: its payload yielded by a cursor in small, uneven
// pieces, as a list's head and rows are.
class AssembledEnvelope final : public AssembledMessage {
 public:
  explicit AssembledEnvelope(v1::Envelope env) : env_(std::move(env)) {}
  base::Result<std::unique_ptr<Cursor>> Open(Codec codec) const override {
    auto bytes = Marshal(env_, codec);
    if (!bytes) return base::Fail(bytes.error());
    return std::unique_ptr<Cursor>(std::make_unique<Pieces>(std::move(*bytes)));
  }
  std::unique_ptr<google::protobuf::Message> Build() const override { return std::make_unique<v1::Envelope>(env_); }

 private:
  class Pieces final : public Cursor {
   public:
    explicit Pieces(std::string payload) : payload_(std::move(payload)) {}
    std::size_t Size() const override { return payload_.size(); }
    void Next(std::string& out, std::size_t max) override {
      const std::size_t n = std::min({max, payload_.size() - at_, std::size_t{1000} + at_ % 7});
      out.append(payload_, at_, n);
      at_ += n;
    }

   private:
    const std::string payload_;
    std::size_t at_ = 0;
  };
  const v1::Envelope env_;
};

struct EndGuard {
  std::atomic<int>& ended;
  std::atomic<int>& active;
  ~EndGuard() {
    --active;
    ++ended;
  }
};

}  // namespace

// A running "abortable" stream. `running` is read and written on `ex` only: the stream's own
// executor, which its handler runs on.
struct TestService::Abortable {
  asio::any_io_executor ex;
  ServerStream<v1::Envelope>* stream;
  bool running = true;
};

void TestService::AbortStreams() {
  std::lock_guard lock(mu_);
  for (const auto& a : abortable_) {
    asio::post(a->ex, [a] {
      if (a->running) a->stream->Abort();
    });
  }
}

std::string TestService::LastSendError() {
  std::lock_guard lock(mu_);
  return last_send_error_;
}

asio::awaitable<base::Result<v1::PingResponse>> TestService::Ping(CallContext& ctx, const v1::PingRequest& request) {
  const std::string& c = request.ctx();
  if (c.rfind("fail:", 0) == 0) {
    co_return base::Fail(ParseFailure(std::string_view(c).substr(5)));
  }
  if (c == "throw") {
    throw std::runtime_error("boom");
  }
  if (c == "sleep") {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  ctx.ResponseHeaders().Set("x-test-header", "pong");
  v1::PingResponse resp;
  resp.set_ok(true);
  resp.set_version("test");
  resp.set_server(c);
  co_return resp;
}

asio::awaitable<base::Status> TestService::Events(CallContext& ctx, const v1::EventsRequest& request,
                                                  ServerStream<v1::Envelope>& stream) {
  ++streams_active;
  EndGuard guard{streams_ended, streams_active};
  int count = 3;
  int every_ms = 0;
  bool echo = false;
  bool shared = false;
  bool assembled = false;
  std::size_t pad = 0;
  bool abortable = false;
  std::string fail;
  for (const std::string& t : request.topics()) {
    if (t.rfind("count=", 0) == 0) count = std::stoi(t.substr(6));
    if (t.rfind("every_ms=", 0) == 0) every_ms = std::stoi(t.substr(9));
    if (t.rfind("fail=", 0) == 0) fail = t.substr(5);
    if (t == "echo") echo = true;
    if (t == "shared") shared = true;  // each message through a SharedMessage
    if (t == "assembled") assembled = true;  // each message through an AssembledMessage
    if (t.rfind("pad=", 0) == 0) pad = std::stoul(t.substr(4));
    if (t == "progress") stream.OnProgress([this] { ++progress_calls; });
    if (t == "abortable") abortable = true;
    // "trailer=name:value" adds one trailer value.
    if (t.rfind("trailer=", 0) == 0) {
      const auto colon = t.find(':');
      ctx.ResponseTrailers().Add(t.substr(8, colon - 8), t.substr(colon + 1));
    }
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto handle = std::make_shared<Abortable>(Abortable{ex, &stream});
  if (abortable) {
    std::lock_guard lock(mu_);
    abortable_.push_back(handle);
  }
  // On every way out, on this executor: no abort reaches the stream once the handler is gone.
  struct Unregister {
    TestService& svc;
    std::shared_ptr<Abortable> handle;
    ~Unregister() {
      handle->running = false;
      std::lock_guard lock(svc.mu_);
      std::erase(svc.abortable_, handle);
    }
  } unregister{*this, handle};
  asio::steady_timer timer(ex);
  for (int i = 0; i < count; ++i) {
    if (every_ms > 0) {
      timer.expires_after(std::chrono::milliseconds(every_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    v1::Envelope env;
    if (echo) env.set_topic(request.session_id() + "/" + std::to_string(i) + std::string(pad, 'p'));
    base::Status st;
    if (shared) {
      const SharedMessage message(std::make_shared<const v1::Envelope>(env));
      st = co_await stream.SendShared(message);
    } else if (assembled) {
      st = co_await stream.SendAssembled(AssembledEnvelope(env));
    } else {
      st = co_await stream.Send(env);
    }
    progress_at_send = progress_calls.load();
    if (!st) {
      std::lock_guard lock(mu_);
      last_send_error_ = st.error().Message();
    }
    if (!st) co_return st;
    ++messages_sent;
  }
  if (!fail.empty()) {
    co_return base::Fail(ParseFailure(fail));
  }
  co_return base::Ok();
}

}  // namespace torvane::connect::testing

namespace torvane::connect::testing {

asio::awaitable<base::Result<v1::StatsResponse>> TestService::Stats(CallContext&, const v1::StatsRequest&) {
  v1::StatsResponse resp;
  auto& fields = *resp.mutable_stats()->mutable_fields();
  fields["streamsEnded"].set_number_value(streams_ended.load());
  fields["messagesSent"].set_number_value(messages_sent.load());
  fields["streamsActive"].set_number_value(streams_active.load());
  co_return resp;
}

}  // namespace torvane::connect::testing
