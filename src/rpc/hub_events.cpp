// The Events stream: one call per client session, writing what the session pulls (Hub::pullLocked)
// onto the wire, with a heartbeat between.
#include <chrono>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/goformat.h"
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
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto attached = attach(request.session_id(), executor, stream.PayloadCodec());
  if (!attached) co_return base::Fail(attached.error());
  const SessionPtr s = *attached;
  // What the hub needs of the stream: when a write's first bytes are with the transport and when it
  // takes bytes (the first report of a write comes once its payload is ready to go), and a way to cut
  // off a write that takes none (Hub::cut, which calls it on this executor).
  stream.OnProgress([this, s = s.get()] {
    const std::int64_t now = nowNs();
    if (s->encoding.exchange(false)) s->writing_since.store(now);
    s->taken_at.store(now);
  });
  s->abort = [&stream, s = s.get()] {
    if (s->encoding.load() || s->writing_since.load() != 0) stream.Abort();
  };
  // Detached on every way out, also when the coroutine is destroyed while it waits; nothing may
  // reach the stream after that.
  struct Detach {
    Hub* hub;
    const SessionPtr& s;
    ~Detach() {
      s->abort = nullptr;
      hub->detach(s);
    }
  } detach_guard{this, s};
  // A fresh session holds no topic, so only the limits could refuse, and the request was vetted.
  auto subscribed = updateTopics(s, topics, {});
  if (!subscribed) co_return base::Fail(subscribed.error());

  const auto beat = std::chrono::duration_cast<Steady::duration>(opts_.heartbeat);
  auto next_beat = Steady::now() + beat;
  asio::steady_timer ticker(executor);
  const v1::Envelope heartbeat;
  // A write that failed (the client stopped reading past the write deadline, or the connection broke)
  // ends the stream; said once. A session the hub ended says why instead.
  auto ended = [this, &s](base::Status st) {
    if (s->cut.load()) return cutStatus(*s);
    base::Logf("rpc: session {} ended: {}", s->id, st.error().Message());
    return st;
  };
  // The stream's times for the memory rule: a write handed to the stream (its wait starts with the
  // first report of progress, once its payload is ready), and the bytes it took.
  auto writing = [&s] {
    s->writing_since.store(0);
    s->encoding.store(true);
  };
  auto wrote = [this, &s](const base::Status& st) {
    s->encoding.store(false);
    s->writing_since.store(0);
    if (st) s->taken_at.store(nowNs());
  };
  auto beating = [&]() -> asio::awaitable<base::Status> {
    writing();
    auto sent = co_await stream.Send(heartbeat);
    wrote(sent);
    next_beat += beat;
    if (next_beat < Steady::now()) next_beat = Steady::now() + beat;
    co_return sent;
  };
  for (;;) {
    if (s->cut.load()) co_return cutStatus(*s);
    (void)s->wake.TryPop();  // a nudge from here on wakes the wait below
    std::optional<pulled> next;
    std::int64_t hold_until = 0;  // it waits for topics it just named until then (hub clock)
    {
      std::lock_guard lock(mu_);
      next = pullLocked(*s);
      hold_until = s->hold_until;
      // Its write is under way from here: what it pulled is no longer ready, and not yet written.
      if (next) s->encoding.store(true);
    }
    if (next) {
      writing();
      base::Status st = base::Ok();
      if (next->shared) {
        st = co_await stream.SendShared(*next->shared);
      } else {
        std::shared_ptr<const ListEnvelope> env = std::move(next->list);
        if (!env) env = ListEnvelope::Delta(next->topic, std::make_shared<const DeltaRows>(Coalesce(next->chain)));
        next->chain.clear();
        st = co_await stream.SendAssembled(*env);
      }
      wrote(st);
      {
        std::lock_guard lock(mu_);
        s->writing_list.clear();  // what it wrote no longer anchors its list
      }
      next.reset();  // freed here, without the lock
      if (!st) co_return ended(st);
      if (Steady::now() >= next_beat) {
        if (auto sent = co_await beating(); !sent) co_return ended(sent);
      }
      continue;
    }
    if (s->wake.Closed()) {
      if (s->cut.load()) co_return cutStatus(*s);
      co_return base::Ok();  // the hub has shut down and everything ready went out
    }
    if (Steady::now() >= next_beat) {
      if (auto sent = co_await beating(); !sent) co_return ended(sent);
      continue;
    }
    auto wake_at = next_beat;
    if (const std::int64_t left = hold_until - nowNs(); hold_until != 0 && left > 0) {
      wake_at = std::min(wake_at, Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                      std::chrono::nanoseconds(left)));
    }
    ticker.expires_at(wake_at);
    co_await (s->wake.AsyncWaitReady(asio::as_tuple(asio::use_awaitable)) ||
              ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return base::Ok();  // the client left
  }
}

base::Status Hub::cutStatus(const session& s) {
  std::string why;
  {
    std::lock_guard lock(mu_);
    why = s.cut_why;
  }
  return base::Fail(connect::NewError(
      connect::Code::kResourceExhausted,
      fmt::format("session {} was ended: {}; reconnect to receive its topics whole", base::Quote(s.id), why)));
}

}  // namespace torvane::rpc
