// Drives a hub in-process the way the RPC layer does: Events calls run as coroutines on an
// io_context thread and write into recording streams; UpdateTopics runs to completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/base/runtime.h"
#include "lib/connect/codec.h"
#include "src/rpc/hub.h"

namespace torvane::rpc::testing {

namespace asio = boost::asio;

// Polls the hub's audit until `done` holds for it; false after a minute.
inline bool AuditShows(const Hub& hub, const std::function<bool(const Hub::Audit&)>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (done(hub.Inspect())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done(hub.Inspect());
}

// What one Events call wrote, in order, and the address of each message it was handed (a message
// shared by several streams has one address while they all hold it). Pause makes its writes wait (as
// a client that stops reading does), so that the session's queue fills up. It reports progress as a
// transport does: when a message is handed to it (its payload ready to go) and when it was taken.
class RecordingStream final : public connect::MessageSink {
 public:
  // The stream's codec: an assembled message (a list envelope) is read through its cursor in pieces
  // as the transport reads it, in this codec, and decoded back into the envelope the client sees.
  explicit RecordingStream(connect::Codec codec = connect::Codec::kProto) : codec_(codec) {}
  connect::Codec PayloadCodec() const override { return codec_; }

  asio::awaitable<base::Status> SendAssembled(const connect::AssembledMessage& message) override {
    auto cursor = message.Open(codec_);
    if (!cursor) co_return base::Fail(cursor.error());
    std::string payload;
    const std::size_t size = (*cursor)->Size();
    while (payload.size() < size) {
      const std::size_t before = payload.size();
      (*cursor)->Next(payload, std::min(connect::kProgressBytes, size - payload.size()));
      if (payload.size() == before) break;
    }
    std::string rest;
    (*cursor)->Next(rest, 1);
    if (payload.size() != size || !rest.empty()) {
      co_return base::Fail(fmt::format("an assembled message of {} bytes yielded {}", size, payload.size() + rest.size()));
    }
    auto env = std::make_unique<v1::Envelope>();
    if (auto st = connect::Unmarshal(payload, codec_, *env); !st) co_return st;
    co_return co_await Send(*env);
  }

  asio::awaitable<base::Status> Send(const google::protobuf::Message& message) override {
    std::shared_ptr<base::StopSignal> gate, encoding;
    {
      std::lock_guard lock(mu_);
      if (aborted_) co_return base::Fail("response aborted by the server");
      encoding = encoding_;
    }
    if (encoding) {
      {
        std::lock_guard lock(mu_);
        ++encodings_;
      }
      cv_.notify_all();
      co_await encoding->AsyncWait(asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard lock(mu_);
      if (aborted_) co_return base::Fail("response aborted by the server");
      gate = gate_;
      handed_.push_back(&message);
    }
    if (progress_) progress_();
    if (gate) {
      {
        std::lock_guard lock(mu_);
        ++waiting_;
      }
      cv_.notify_all();
      co_await gate->AsyncWait(asio::as_tuple(asio::use_awaitable));
    }
    {
      std::lock_guard lock(mu_);
      if (gate) --waiting_;
      if (aborted_) {
        cv_.notify_all();
        co_return base::Fail("response aborted by the server");
      }
      got_.push_back(static_cast<const v1::Envelope&>(message));
    }
    if (progress_) progress_();
    cv_.notify_all();
    co_return base::Ok();
  }
  void OnProgress(std::function<void()> fn) override { progress_ = std::move(fn); }
  // The client took bytes of the write under way, as one that reads a large message slowly does;
  // on the stream's executor (Harness::Took).
  void Took() {
    if (progress_) progress_();
  }
  // Cuts off the write under way (which then fails, unrecorded) and fails every later one, as the
  // transport's abort does.
  void Abort() override {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    open(gate_);
    open(encoding_);
    cv_.notify_all();
  }
  bool Aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }

  void Pause() {
    std::lock_guard lock(mu_);
    gate_ = base::StopSignal::New();
  }
  // The next writes wait before their first bytes reach it, as while the daemon encodes a large
  // message, until EndEncoding.
  void HoldEncoding() {
    std::lock_guard lock(mu_);
    encoding_ = base::StopSignal::New();
  }
  void EndEncoding() { open(encoding_); }
  // Waits until a write waits in its encoding; false after `timeout`.
  bool WaitEncoding(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return encodings_ > 0; });
  }
  void Resume() { open(gate_); }
  // Waits until a write is held by the pause; false after `timeout`.
  bool WaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }
  // Waits until `done` holds for everything written so far; false after `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<v1::Envelope>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(got_); });
  }
  std::vector<v1::Envelope> All() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // What was written from the `first`th envelope on.
  std::vector<v1::Envelope> From(std::size_t first) const {
    std::lock_guard lock(mu_);
    if (first >= got_.size()) return {};
    return {got_.begin() + static_cast<std::ptrdiff_t>(first), got_.end()};
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // The addresses of the messages handed to Send, the held one included.
  std::vector<const void*> Handed() const {
    std::lock_guard lock(mu_);
    return handed_;
  }

 private:
  // Takes the hold in `slot` (gate_ or encoding_) and lets its writes go, outside the lock.
  void open(std::shared_ptr<base::StopSignal>& slot) {
    std::shared_ptr<base::StopSignal> hold;
    {
      std::lock_guard lock(mu_);
      hold.swap(slot);
    }
    if (hold) hold->Close();
  }

  const connect::Codec codec_;
  mutable std::mutex mu_;  // guards gate_, encoding_, encodings_, waiting_, aborted_, got_ and handed_
  std::condition_variable cv_;
  std::shared_ptr<base::StopSignal> gate_;
  std::shared_ptr<base::StopSignal> encoding_;
  int encodings_ = 0;  // writes that reached the encoding hold
  int waiting_ = 0;  // writes held by the pause
  bool aborted_ = false;
  std::vector<v1::Envelope> got_;
  std::vector<const void*> handed_;
  std::function<void()> progress_;  // set before the first Send, used on the stream's executor
};

// One client session with its Events call, writing into `stream` or a sink of the caller's.
struct Client {
  explicit Client(connect::MessageSink* sink) : typed(sink != nullptr ? *sink : stream) {}

  v1::EventsRequest request;
  connect::CallContext ctx{nullptr, "/torvane.v1.TorvaneService/Events", connect::Protocol::kConnect, {},
                           std::nullopt};
  RecordingStream stream;
  connect::ServerStream<v1::Envelope> typed;
  asio::cancellation_signal cancel;  // used on the io thread only
  std::promise<base::Status> ended;
  std::future<base::Status> result = ended.get_future();
  bool done = false;     // the call has completed; used on the io thread only
  std::size_t seen = 0;  // envelopes already handed out by Harness::Drain
  base::Status final = base::Ok();
};

class Harness {
 public:
  explicit Harness(std::shared_ptr<Hub> hub) : hub_(std::move(hub)), runner_([this] { io_.run(); }) {}
  ~Harness() {
    for (auto& c : clients_) Close(*c);
    hub_->WaitIdle(std::chrono::seconds(10));
    work_.reset();
    runner_.join();
  }

  Hub& hub() { return *hub_; }
  asio::io_context& io() { return io_; }

  // Starts an Events call; the topics get "alerts" added when `sync` (see Drain). The call writes
  // into the client's RecordingStream, or into `sink` when given (which must outlive the call).
  std::shared_ptr<Client> Open(const std::string& id, std::vector<std::string> topics, bool sync = true,
                               connect::MessageSink* sink = nullptr) {
    auto c = std::make_shared<Client>(sink);
    c->request.set_session_id(id);
    if (sync) topics.push_back("alerts");
    for (auto& t : topics) c->request.add_topics(t);
    clients_.push_back(c);
    // Started from the io thread, the call runs at once up to its first wait: when the posted
    // function returns, the session is attached and its snapshot workers started.
    std::promise<void> started;
    asio::post(io_, [this, c, &started] {
      asio::co_spawn(io_, hub_->Events(c->ctx, c->request, c->typed),
                     asio::bind_cancellation_slot(c->cancel.slot(), [c](std::exception_ptr e, base::Status st) {
                       c->done = true;
                       c->ended.set_value(e ? base::Status(base::Fail("the Events call threw")) : std::move(st));
                     }));
      started.set_value();
    });
    started.get_future().wait();
    return c;
  }

  // The client of `c` takes bytes of the write its pause holds, and goes on reading.
  void Took(Client& c) {
    asio::post(io_, [&c] { c.stream.Took(); });
    Settle();
  }

  // Waits until everything the io thread was asked to run before now has run.
  void Settle() {
    std::promise<void> ran;
    asio::post(io_, [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }

  // Ends an Events call as a client that goes away does, and waits for its end.
  base::Status Close(Client& c) {
    if (c.result.valid()) {
      // On the io thread, where the call also completes: a call that has ended is not cancelled.
      asio::post(io_, [&c] {
        if (!c.done) c.cancel.emit(asio::cancellation_type::terminal);
      });
      c.result.wait();
      c.final = c.result.get();
    }
    return c.final;
  }

  base::Status Update(const std::string& id, const std::vector<std::string>& add,
                      const std::vector<std::string>& remove = {}) {
    v1::UpdateTopicsRequest req;
    req.set_session_id(id);
    for (const auto& t : add) req.add_add(t);
    for (const auto& t : remove) req.add_remove(t);
    connect::CallContext ctx(nullptr, "/torvane.v1.TorvaneService/UpdateTopics", connect::Protocol::kConnect, {},
                             std::nullopt);
    std::promise<base::Status> done;
    asio::co_spawn(io_, hub_->UpdateTopics(ctx, req),
                   [&done](std::exception_ptr e, base::Result<v1::UpdateTopicsResponse> r) {
                     if (e) {
                       done.set_value(base::Fail("UpdateTopics threw"));
                     } else {
                       done.set_value(r ? base::Ok() : base::Status(base::Fail(r.error())));
                     }
                   });
    return done.get_future().get();
  }

  // Everything the client received since the last Drain, heartbeats and sync markers left out. A
  // sync marker is an alert pushed after every snapshot worker has finished: once it has arrived,
  // everything queued before it has arrived too. The client must subscribe to "alerts".
  std::vector<v1::Envelope> Drain(Client& c, bool wait_idle = true) {
    if (wait_idle) hub_->WaitIdle(std::chrono::seconds(60));
    // Small envelopes go before large ones: the marker is pushed once the session has nothing ready
    // and no write under way (but what it holds back for topics it just named), or has ended.
    (void)AuditShows(*hub_, [&](const Hub::Audit& audit) {
      for (const Hub::Audit::Session& s : audit.sessions) {
        if (s.id == c.request.session_id()) return s.holding || (!s.writing && s.ready.empty());
      }
      return true;
    });
    const std::string mark = "sync-" + std::to_string(++marks_);
    v1::Alert a;
    a.set_cluster(mark);
    hub_->PushAlert(a);
    const bool arrived = c.stream.WaitUntil([&](const std::vector<v1::Envelope>& got) {
      for (std::size_t i = c.seen; i < got.size(); ++i) {
        if (got[i].alert().cluster() == mark) return true;
      }
      return false;
    });
    std::vector<v1::Envelope> out;
    if (!arrived) {
      out.emplace_back().set_error("sync marker never arrived");
      return out;
    }
    // The write of the marker has returned to the Events call too, which runs on in the same turn
    // of the io thread: for the hub, no write of this session is under way now.
    Settle();
    // Only what came since the last drain: a session that gets many envelopes is not copied whole
    // at every drain.
    const auto rest = c.stream.From(c.seen);
    for (const v1::Envelope& e : rest) {
      ++c.seen;
      if (e.has_alert() && e.alert().cluster().starts_with("sync-")) {
        if (e.alert().cluster() == mark) break;
        continue;
      }
      if (e.ByteSizeLong() == 0) continue;  // heartbeat
      out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<Hub> hub_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::shared_ptr<Client>> clients_;
  int marks_ = 0;
  std::thread runner_;
};

}  // namespace torvane::rpc::testing
