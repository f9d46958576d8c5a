// Admission: the one rule by which envelopes enter the sessions' queues (the table in hub.h), the
// state it reads, the room envelopes take, and the end of the streams that stopped reading while
// others need that room.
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

// A session's part shrinks as sessions join: with 800 hub bytes and 4 live ones the half gives 100
// each, or `hub_bytes / kSessionShare` if that is less. The floor of one session keeps the
// division from a zero count.
std::size_t Hub::partBytes() const {
  const std::size_t sessions = std::max<std::size_t>(1, live_.load());
  return std::min(opts_.hub_bytes / kSessionShare, opts_.hub_bytes / 2 / sessions);
}

std::int64_t Hub::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow().time_since_epoch()).count();
}

// Time counts from the later of the write's start and the last taking of bytes, so a slow write
// that still moves keeps resetting it. Start 100, taken at 250 and now 400 gives 150. With no
// write under way it is 0, and the clamp covers a stamp set after the clock was read.
std::int64_t Hub::waitedNs(const session& s) const {
  const std::int64_t since = s.writing_since.load();
  if (since == 0) return 0;
  return std::max<std::int64_t>(0, nowNs() - std::max(since, s.taken_at.load()));
}

bool Hub::stalled(const session& s) const { return waitedNs(s) >= opts_.stall_after.count(); }

// A stricter test than `!stalled`: a session that has waited between the two limits is neither
// stalled nor flowing, so it may still get a delta from the pool but no whole.
bool Hub::flowing(const session& s) const { return waitedNs(s) < (opts_.stall_after / kFlowShare).count(); }

// Lower goes first. The 2^32 offset puts a proven session with 5 grants (5) ahead of an unproven
// one with none (4294967296), for as long as grants stay below 2^32.
std::uint64_t Hub::poolTurn(const session& s) {
  const std::uint64_t grants = static_cast<std::uint64_t>(s.pool_grants.load());
  return s.proven.load() ? grants : (std::uint64_t{1} << 32) + grants;
}

// The flags are only ever raised, never cleared, so `reclaim` can gather them over many sessions
// with one pair of variables. The caller sets them to false first.
bool Hub::waitsForPool(const session& s, bool* full, bool* parts) {
  std::lock_guard lock(s.wait_mu);
  for (const auto& [topic, why] : s.pool_waits) {
    if (full != nullptr && (why == Place::kPoolFull || why == Place::kPartsFull)) *full = true;
    if (parts != nullptr && why == Place::kPartsFull) *parts = true;
  }
  return !s.pool_waits.empty();
}

// Publishes the lowest waiting turn, which `place` compares without the hub's lock. With waiting
// turns 3 and 5 it stores 3, and the session at 5 gets kPoolTurn. When none waits, UINT64_MAX
// holds nobody back.
void Hub::firstTurnLocked() {
  std::uint64_t first = UINT64_MAX;
  for (const auto& [id, s] : sessions_) {
    // A session that could not take a whole from the pool now must not set the turn, or it would
    // hold up the others for nothing.
    if (s->cut.load() || !flowing(*s) || s->pooled_whole->load() > 0 || !waitsForPool(*s)) continue;
    first = std::min(first, poolTurn(*s));
  }
  pool_turn_.store(first);
}

// The order begins after `first_served_` and wraps round; the stable sort then keeps that rotation
// among equal turns. Ids 1, 2, 3 with 1 served first last time and equal turns give 2, 3, 1.
std::vector<Hub::SessionPtr> Hub::turnOrderLocked() const {
  std::vector<SessionPtr> order;
  order.reserve(sessions_.size());
  auto it = sessions_.upper_bound(first_served_);
  for (std::size_t n = 0; n < sessions_.size(); ++n, ++it) {
    if (it == sessions_.end()) it = sessions_.begin();
    order.push_back(it->second);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const SessionPtr& a, const SessionPtr& b) { return poolTurn(*a) < poolTurn(*b); });
  return order;
}

// Only reads and takes nothing, so its answer can be out of date at once; `offer` repeats the
// limits as it takes the room. The order matters: an ended or full queue refuses even uncounted
// envelopes, and a session's part is tried before the pool.
Hub::Place Hub::place(const session& s, Content kind, std::size_t charge, std::size_t reserved, bool in_pool) const {
  if (s.cut.load()) return Place::kEnded;
  if (s.ch.Size() >= kQueueSize || s.bytes.load() >= opts_.queue_bytes) return Place::kQueueFull;
  if (charge == 0) return Place::kPart;  // uncounted
  const std::size_t half = opts_.hub_bytes / 2;
  const bool fits_part = s.charged->load() + charge <= partBytes();
  if (fits_part && parts_->load() + charge <= half) return Place::kPart;
  // Tests what the pool already holds, not the sum with this charge, so one envelope may carry it
  // past its half: with a half of 50 and 49 held, a charge of 30 still enters. An envelope already
  // in the pool skips the test.
  const bool pool_full = !in_pool && pooled_->load() >= half + reserved;
  if (kind == Content::kDelta) {
    // Refused, it would cost the session the topic whole: it goes while the session reads at all,
    // one at a time, beside the whole the session may be reading from the pool.
    if (stalled(s)) return Place::kStalled;
    // kPartsFull says that the session's own part had space but the parts together did not, which
    // lets `reclaim` look at the parts as well as the pool.
    if (s.pooled_delta->load() > 0) return fits_part ? Place::kPartsFull : Place::kPoolHeld;
    if (pool_full) return fits_part ? Place::kPartsFull : Place::kPoolFull;
    return Place::kPool;
  }
  if (!flowing(s)) return Place::kStalled;
  if (s.pooled_whole->load() > 0) return fits_part ? Place::kPartsFull : Place::kPoolHeld;
  // Turns bind wholes only; deltas returned above without this check.
  if (!in_pool && poolTurn(s) > pool_turn_.load()) return Place::kPoolTurn;
  if (pool_full) return fits_part ? Place::kPartsFull : Place::kPoolFull;
  return Place::kPool;
}

// Keeps the latest reason for each topic. Any outcome that is not a wait for the pool, success
// included, removes the topic, so the map shows only current waits.
void Hub::noteWait(session& s, const std::string& topic, Place where) {
  std::lock_guard lock(s.wait_mu);
  if (ForPool(where)) {
    s.pool_waits[topic] = where;
  } else {
    s.pool_waits.erase(topic);
  }
}

// Asks without reserving, so a later `offer` may still be refused. A refusal is recorded here too,
// which is how the session comes to count in `firstTurnLocked`.
bool Hub::mayTake(session& s, const std::string& topic, std::size_t charge) {
  // A list whose rows the session holds comes as its catch-up, a delta to the rule.
  auto info = s.topics.find(topic);
  const bool catch_up = info != s.topics.end() && info->second.since;
  const Place where = place(s, catch_up ? Content::kDelta : Content::kWhole, charge);
  noteWait(s, topic, where);
  return Taken(where);
}

// Decides by `place`, takes the room, then pushes. Room is owned by `room` and `held`, so every
// early return gives it back.
Hub::Place Hub::offer(session& s, const std::string& topic, const WirePtr& env, std::size_t reserved) {
  const std::size_t charge = env->Charge();
  Place where = place(s, env->kind, charge, reserved, charge != 0 && env->Pooled());
  std::shared_ptr<const void> room;
  if (where == Place::kPart && charge != 0) {
    // Taken at once on both counts, so that offers that race keep to the bounds `place` read.
    const std::size_t part = partBytes(), half = opts_.hub_bytes / 2;
    std::size_t mine = s.charged->load();
    bool fits = true;
    do {
      fits = mine + charge <= part;
    } while (fits && !s.charged->compare_exchange_weak(mine, mine + charge));
    // Adds first and checks after, so racing offers cannot both pass. With a half of 50 and 45
    // held, two charges of 4 give 49 and 53; the second undoes both its counts and reports
    // kPartsFull.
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
    // The session's one place in the pool for a whole, or the one for a delta beside it.
    const bool whole = env->kind != Content::kDelta;
    const counted::Total& one = whole ? s.pooled_whole : s.pooled_delta;
    std::size_t none = 0;
    // Going from 0 to 1 claims the slot, so of two racing offers to one session only one goes on.
    if (!one->compare_exchange_strong(none, 1)) {
      where = Place::kPoolHeld;
    } else if (auto hold = env->Hold(wire::kPooled, pooled_, opts_.hub_bytes / 2 + reserved)) {
      // Each whole from the pool moves the session back in turn; deltas cost no turn.
      if (whole) s.pool_grants.fetch_add(1);
      s.pooled->fetch_add(1);
      // Ties the session's count, its slot and the pool's hold to one owner, so they end together.
      room = std::make_shared<const counted>(std::vector{s.pooled, one}, 1, std::move(hold));
    } else {
      // No owner has the slot yet, so it is freed by hand; otherwise the session would be refused
      // with kPoolHeld from then on.
      one->fetch_sub(1);
      where = Place::kPoolFull;
    }
  }
  // Comes before the refusal returns, so that refused topics are recorded as waiting.
  if (env->kind == Content::kWhole || env->kind == Content::kDelta) noteWait(s, topic, where);
  if (!Taken(where)) return where;
  std::shared_ptr<const void> held;
  if (charge != 0) held = env->Hold(wire::kQueued, queued_, SIZE_MAX);
  // A lock-free maximum: a failed exchange reloads `was`, and the loop ends once another thread
  // has stored a value at least as large.
  for (std::size_t was = largest_.load(); charge > was && !largest_.compare_exchange_weak(was, charge);) {
  }
  // Raised before the push, since a reader could pop the envelope at once and subtract bytes not
  // yet added.
  s.bytes.fetch_add(env->bytes);
  if (!s.ch.TryPush(queued{env, std::move(held), std::move(room)})) {  // full or closed meanwhile
    s.bytes.fetch_sub(env->bytes);
    return s.cut.load() ? Place::kEnded : Place::kQueueFull;
  }
  return where;
}

// Reserves pool room for a whole from its row count, before the envelope exists. Null means
// refused. The charge is at least 1, as `place` would pass 0 as uncounted.
std::shared_ptr<const Hub::counted> Hub::roomFor(session& s, const std::string& topic, std::size_t rows) {
  const std::size_t charge = std::max<std::size_t>(1, snapshotCharge(rows));
  Place where = place(s, Content::kWhole, charge);
  std::shared_ptr<const counted> room;
  if (where == Place::kPart) {
    // A token that counts nothing: it only tells the caller to go ahead, and the part itself is
    // charged in `offer`.
    room = std::make_shared<const counted>(std::vector<counted::Total>{}, 0);
  } else if (where == Place::kPool) {
    const std::size_t half = opts_.hub_bytes / 2;
    std::size_t now = pooled_->load();
    do {
      if (now >= half) break;
    } while (!pooled_->compare_exchange_weak(now, now + charge));
    // `now` still holds the value that ended the loop: below the half means the exchange went
    // through, otherwise nothing was added.
    if (now >= half) {
      where = Place::kPoolFull;
    } else {
      room = std::make_shared<const counted>(std::vector{pooled_}, charge);
    }
  }
  noteWait(s, topic, where);
  return room;
}

void Hub::noteWholeBuilt(bool taken) {
  wholes_built_.fetch_add(1);
  if (!taken) wholes_refused_.fetch_add(1);
}

// Takes `mu_` before `wait_mu`, the same order as `reclaim`. The atomics are read one by one, so
// the figures may not all belong to the same instant.
Hub::Audit Hub::Inspect() const {
  Audit out;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    Audit::Session& a = out.sessions.emplace_back();
    a.id = id;
    a.reads = !stalled(*s);
    a.flows = flowing(*s);
    {
      std::lock_guard waits(s->wait_mu);
      for (const auto& [topic, why] : s->pool_waits) a.waiting.push_back(topic);
    }
    for (const auto& [topic, info] : s->topics) {
      if (info.whole) a.whole.push_back(topic);
    }
    if (!a.waiting.empty()) a.turn = poolTurn(*s);
    a.part = s->charged->load();
    a.pooled = s->pooled->load();
    a.pooled_whole = s->pooled_whole->load() > 0;
    a.queued = s->ch.Size();
    a.writing = s->encoding.load() || s->writing_since.load() != 0;
    a.ended = s->cut.load();
  }
  if (const std::uint64_t first = pool_turn_.load(); first != UINT64_MAX) out.first_turn = first;
  out.largest = largest_.load();
  out.wholes_built = wholes_built_.load();
  out.wholes_refused = wholes_refused_.load();
  return out;
}

void Hub::noteBehind(session& s, const std::string& topic, Place why, Content kind) const {
  // Logs once per spell of being behind, until the flag is cleared. An ended session returns
  // before the exchange and leaves the flag as it was.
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
                         base::FormatDuration(kind == Content::kDelta ? opts_.stall_after
                                                                      : opts_.stall_after / kFlowShare));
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

// Takes `mu_` itself, so call it without that lock. A second call finds the flag set and does
// nothing.
void Hub::cut(const SessionPtr& s, std::string why) {
  {
    std::lock_guard lock(mu_);
    if (s->dead || s->cut.load()) return;
    // Stored before the flag, so whoever sees `cut` set finds the reason in place.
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
  // The abort runs on the session's own executor, and the captured pointer keeps the session alive
  // until then.
  boost::asio::post(s->executor, [s] {
    if (s->abort) s->abort();
  });
}

void Hub::reclaim() {
  const std::size_t half = opts_.hub_bytes / 2;
  std::vector<SessionPtr> stuck;
  {
    std::lock_guard lock(mu_);
    // Readers that wait for room the full pool or the full parts hold.
    bool pool = false, parts = false;
    for (const auto& [id, s] : sessions_) {
      // Only sessions that still read count as waiting; stalled ones cannot cause others to be
      // cut.
      if (!s->cut.load() && !stalled(*s)) waitsForPool(*s, &pool, &parts);
    }
    const bool pool_short = pool && pooled_->load() >= half;
    // Short when one more full part would not fit: with a half of 50 and a part of 10, 45 held is
    // short and 40 is not.
    const bool parts_short = parts && parts_->load() + partBytes() > half;
    if (!pool_short && !parts_short) return;
    for (const auto& [id, s] : sessions_) {
        if (s->cut.load() || !stalled(*s)) continue;
      // Picks a stalled session only if it holds the kind of room that is short, since ending any
      // other would free nothing useful.
      if ((pool_short && s->pooled->load() > 0) || (parts_short && s->charged->load() > 0)) stuck.push_back(s);
    }
  }
  // Runs after the lock is released, because `cut` takes `mu_` again.
  for (const SessionPtr& s : stuck) {
    cut(s, fmt::format("its stream has taken no bytes for {} or more while sessions that read wait for room it "
                       "holds ({} bytes in its part, {} envelope(s) from the pool)",
                       base::FormatDuration(opts_.stall_after), s->charged->load(), s->pooled->load()));
  }
}

}  // namespace torvane::rpc
