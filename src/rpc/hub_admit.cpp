// Admission: the one rule by which envelopes enter the sessions' queues (the table in hub.h), the
// room they take, and the end of the streams that stopped reading while others need that room.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/rpc/hub.h"
#include "src/rpc/hub_internal.h"

namespace torvane::rpc {

namespace {

// A session's place in the pool, with the pool's count of its envelope: both go with the envelope.
struct placeInPool {
  placeInPool(std::shared_ptr<const void> h, std::shared_ptr<std::atomic<int>> p)
      : hold(std::move(h)), pooled(std::move(p)) {}
  placeInPool(const placeInPool&) = delete;
  placeInPool& operator=(const placeInPool&) = delete;
  ~placeInPool() { pooled->fetch_sub(1); }
  const std::shared_ptr<const void> hold;
  const std::shared_ptr<std::atomic<int>> pooled;
};

// Pool room reserved for an envelope not built yet (Hub::roomFor).
struct reservation {
  reservation(std::shared_ptr<std::atomic<std::size_t>> t, std::size_t c) : total(std::move(t)), n(c) {}
  reservation(const reservation&) = delete;
  reservation& operator=(const reservation&) = delete;
  ~reservation() { total->fetch_sub(n); }
  const std::shared_ptr<std::atomic<std::size_t>> total;
  const std::size_t n;
};

}  // namespace

std::size_t Hub::partBytes() const {
  const std::size_t sessions = std::max<std::size_t>(1, live_.load());
  return std::min(opts_.hub_bytes / kSessionShare, opts_.hub_bytes / 2 / sessions);
}

std::int64_t Hub::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

std::int64_t Hub::waitedNs(const session& s) const {
  const std::int64_t since = s.writing_since.load();
  if (since == 0) return 0;
  return nowNs() - std::max(since, s.taken_at.load());
}

bool Hub::stalled(const session& s) const { return waitedNs(s) >= opts_.stall_after.count(); }

std::uint64_t Hub::poolTurn(const session& s) {
  const std::uint64_t grants = static_cast<std::uint64_t>(s.pool_grants.load());
  return s.proven.load() ? grants : (std::uint64_t{1} << 32) + grants;
}

bool Hub::flowing(const session& s) const { return waitedNs(s) < (opts_.stall_after / kFlowShare).count(); }

Hub::Place Hub::place(const session& s, std::size_t charge, std::size_t reserved, bool in_pool) const {
  if (s.cut.load()) return Place::kEnded;
  if (s.ch.Size() >= kQueueSize || s.bytes.load() >= opts_.queue_bytes) return Place::kQueueFull;
  if (charge == 0) return Place::kPart;
  const std::size_t half = opts_.hub_bytes / 2;
  const bool fits_part = s.charged->load() + charge <= partBytes();
  if (fits_part && parts_->load() + charge <= half) return Place::kPart;
  // Beyond what its part has left (or the parts are full): the pool, for a session whose stream
  // flows.
  if (!flowing(s)) return Place::kStalled;
  if (s.pooled->load() > 0) return fits_part ? Place::kPartsFull : Place::kPoolHeld;
  if (!in_pool) {
    if (poolTurn(s) > pool_turn_.load()) return Place::kPoolTurn;
    if (pooled_->load() >= half + reserved) return fits_part ? Place::kPartsFull : Place::kPoolFull;
  }
  return Place::kPool;
}

bool Hub::mayTake(session& s, std::size_t charge) {
  const Place where = place(s, charge);
  if (Taken(where)) return true;
  refused(s, where);
  return false;
}

void Hub::refused(session& s, Place why) {
  switch (why) {
    case Place::kPartsFull:
      want_parts_.store(true);
      want_pool_.store(true);
      s.wants_pool.store(true);
      break;
    case Place::kPoolFull:
      want_pool_.store(true);
      s.wants_pool.store(true);
      break;
    case Place::kPoolHeld:
    case Place::kPoolTurn:
      s.wants_pool.store(true);
      break;
    default:
      break;
  }
}

Hub::Place Hub::offer(session& s, const WirePtr& env, std::size_t reserved) {
  const std::size_t charge = env->Charge();
  Place where = place(s, charge, reserved, charge != 0 && env->Pooled());
  std::shared_ptr<const void> room;
  if (where == Place::kPart && charge != 0) {
    // Taken at once on both counts, so that offers that race keep to the bounds `place` read.
    const std::size_t part = partBytes(), half = opts_.hub_bytes / 2;
    std::size_t mine = s.charged->load();
    bool fits = true;
    do {
      fits = mine + charge <= part;
    } while (fits && !s.charged->compare_exchange_weak(mine, mine + charge));
    if (fits && parts_->fetch_add(charge) + charge > half) {
      parts_->fetch_sub(charge);
      s.charged->fetch_sub(charge);
      fits = false;
    }
    if (fits) {
      room = env->HoldIn({s.charged, parts_}, charge);
    } else {
      where = Place::kPartsFull;
    }
  } else if (where == Place::kPool) {
    int none = 0;
    if (!s.pooled->compare_exchange_strong(none, 1)) {
      where = Place::kPoolHeld;
    } else if (auto hold = env->Hold(wire::kPooled, pooled_, opts_.hub_bytes / 2 + reserved)) {
      room = std::make_shared<const placeInPool>(std::move(hold), s.pooled);
      s.wants_pool.store(false);
      s.pool_grants.fetch_add(1);
    } else {
      s.pooled->fetch_sub(1);
      where = Place::kPoolFull;
    }
  }
  if (!Taken(where)) {
    refused(s, where);
    return where;
  }
  std::shared_ptr<const void> held;
  if (charge != 0) held = env->Hold(wire::kQueued, queued_, SIZE_MAX);
  s.bytes.fetch_add(env->bytes);
  if (!s.ch.TryPush(queued{env, std::move(held), std::move(room)})) {  // full or closed meanwhile
    s.bytes.fetch_sub(env->bytes);
    return s.cut.load() ? Place::kEnded : Place::kQueueFull;
  }
  return where;
}

std::shared_ptr<const std::size_t> Hub::roomFor(session& s, std::size_t rows) {
  const std::size_t charge = snapshotCharge(rows);
  const Place where = place(s, charge);
  if (where == Place::kPart) return std::make_shared<const std::size_t>(0);
  if (where != Place::kPool) {
    refused(s, where);
    return nullptr;
  }
  const std::size_t half = opts_.hub_bytes / 2;
  std::size_t now = pooled_->load();
  do {
    if (now >= half) {
      refused(s, Place::kPoolFull);
      return nullptr;
    }
  } while (!pooled_->compare_exchange_weak(now, now + charge));
  auto r = std::make_shared<const reservation>(pooled_, charge);
  return std::shared_ptr<const std::size_t>(r, &r->n);
}

void Hub::noteBehind(session& s, const std::string& topic, Place why) const {
  if (why == Place::kEnded || s.behind.exchange(true)) return;
  std::string text;
  switch (why) {
    case Place::kQueueFull:
      text = fmt::format("its queue holds {} envelopes of {} bytes (bounds {} and {})", s.ch.Size(), s.bytes.load(),
                         kQueueSize, opts_.queue_bytes);
      break;
    case Place::kStalled:
      text = fmt::format("its stream has taken nothing for {} or more, and an envelope larger than its part has "
                         "left waits for it to read",
                         base::FormatDuration(opts_.stall_after / kFlowShare));
      break;
    case Place::kPartsFull:
      text = fmt::format("the sessions' parts hold {} of their {} bytes", parts_->load(), opts_.hub_bytes / 2);
      break;
    default:
      text = fmt::format(
          "its part of the hub's bound holds {} of its {} bytes, and the envelope beyond it waits for the pool ({} of "
          "{} bytes held{})",
          s.charged->load(), partBytes(), pooled_->load(), opts_.hub_bytes / 2,
          why == Place::kPoolHeld   ? ", one envelope of it this session's already"
          : why == Place::kPoolTurn ? ", sessions of an earlier turn first"
                                    : "");
      break;
  }
  base::Logf("rpc: session {} is behind: {}; dropped a {} envelope — its topics are resent in full when it has room",
             s.id, text, topic);
}

void Hub::cut(const SessionPtr& s, std::string why) {
  {
    std::lock_guard lock(mu_);
    if (s->dead || s->cut.load()) return;
    s->cut_why = why;
    s->cut.store(true);
  }
  base::Logf("rpc: session {} stopped reading: {} — ending its stream; its client gets its topics whole when it "
             "reconnects",
             s->id, why);
  // What its queue holds goes now (its room and the hub's count with it); the envelope its stream
  // writes, once the write has been cut off.
  std::vector<queued> dropped = s->ch.TryPopUpTo(kQueueSize);
  for (const queued& q : dropped) s->bytes.fetch_sub(q.env->bytes);
  dropped.clear();
  s->ch.Close();  // wakes its Events call
  boost::asio::post(s->executor, [s] {
    if (s->abort) s->abort();
  });
}

void Hub::reclaim() {
  const bool pool = want_pool_.exchange(false);
  const bool parts = want_parts_.exchange(false);
  const std::size_t half = opts_.hub_bytes / 2;
  const bool pool_short = pool && pooled_->load() >= half;
  const bool parts_short = parts && parts_->load() + partBytes() > half;
  if (!pool_short && !parts_short) return;
  std::vector<SessionPtr> stuck;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->cut.load() || !stalled(*s)) continue;
      if ((pool_short && s->pooled->load() > 0) || (parts_short && s->charged->load() > 0)) stuck.push_back(s);
    }
  }
  for (const SessionPtr& s : stuck) {
    cut(s, fmt::format("its stream has taken no bytes for {} or more while sessions that read wait for room it "
                       "holds ({} bytes in its part, {} envelope(s) from the pool)",
                       base::FormatDuration(opts_.stall_after), s->charged->load(), s->pooled->load()));
  }
}

}  // namespace torvane::rpc
