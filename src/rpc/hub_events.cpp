// The Events stream: one call per client session, draining its queue onto the wire with a
// heartbeat between.
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/log.h"
#include "src/rpc/hub.h"
#include "src/rpc/hub_internal.h"
#include "src/rpc/refusal.h"

namespace torvane::rpc {

namespace asio = boost::asio;

asio::awaitable<base::Status> Hub::Events(connect::CallContext&, const v1::EventsRequest& request,
                                          connect::ServerStream<v1::Envelope>& stream) {
  using namespace asio::experimental::awaitable_operators;
  using Steady = std::chrono::steady_clock;

  if (request.session_id().empty()) {
    co_return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "session_id required"));
  }
  std::vector<std::string> topics(request.topics().begin(), request.topics().end());
  if (auto st = checkTopicCount(topics); !st) co_return st;
  auto attached = attach(request.session_id());
  if (!attached) co_return base::Fail(attached.error());
  const SessionPtr s = *attached;
  // Detached on every way out, also when the coroutine is destroyed while it waits.
  struct Detach {
    Hub* hub;
    const SessionPtr& s;
    ~Detach() { hub->detach(s); }
  } detach_guard{this, s};
  // A fresh session holds no topic, so only the limits could refuse, and the request was vetted.
  auto subscribed = updateTopics(s, topics, {});
  if (!subscribed) co_return base::Fail(subscribed.error());

  const auto beat = std::chrono::duration_cast<Steady::duration>(opts_.heartbeat);
  auto next_beat = Steady::now() + beat;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  const v1::Envelope heartbeat;
  // A write that failed (the client stopped reading past the write deadline, or the connection broke)
  // ends the stream; said once, with what it left queued.
  auto ended = [&s](base::Status st) {
    base::Logf("rpc: session {} ended: {} — {} envelopes ({} bytes) were still queued for it", s->id,
               st.error().Message(), s->ch.Size(), s->bytes.load());
    return st;
  };
  for (;;) {
    // Whatever is queued goes out first; the heartbeat keeps its rhythm in between.
    while (auto q = s->ch.TryPop()) {
      // Once its write starts, an envelope no longer holds the session's queue back: what is queued
      // behind it is held to the session's bounds as if it had gone out. Its memory stays counted
      // until it has been written (a stalled write holds its envelope): in the session's part when it
      // was taken within it, and in the hub's count in any case.
      s->bytes.fetch_sub(q->env->bytes);
      if (q->beyond) s->charged.fetch_sub(q->charge);
      auto st = co_await stream.SendShared(*q->env->message);
      q->env->NoteForms();  // the forms encoded for this stream stay with the envelope
      if (st) s->wrote_at.store(Steady::now().time_since_epoch().count());
      if (q->beyond) {
        s->beyond.fetch_sub(1);
      } else {
        s->charged.fetch_sub(q->charge);
      }
      q.reset();  // and so is the hub's count of it
      if (!st) co_return ended(st);
      if (Steady::now() >= next_beat) {
        if (auto st = co_await stream.Send(heartbeat); !st) co_return ended(st);
        next_beat += beat;
      }
    }
    if (s->ch.Closed()) {
      if (s->ch.Size() == 0) co_return base::Ok();  // the hub has shut down and everything went out
      continue;
    }
    if (Steady::now() >= next_beat) {
      if (auto st = co_await stream.Send(heartbeat); !st) co_return ended(st);
      next_beat += beat;
      if (next_beat < Steady::now()) next_beat = Steady::now() + beat;
      continue;
    }
    ticker.expires_at(next_beat);
    co_await (s->ch.AsyncWaitReady(asio::as_tuple(asio::use_awaitable)) ||
              ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return base::Ok();  // the client left
  }
}

}  // namespace torvane::rpc
