// The hub's session record and queued envelopes, shared by its source files (not part of the hub's
// interface).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/base/heap.h"
#include "lib/base/runtime.h"
#include "src/rpc/hub.h"

namespace torvane::rpc {

// A holder's share of counts of memory or envelopes: `n` is in each of `totals` (added by the maker)
// until the share goes, and whatever it `keeps` lives as long. The one RAII count of the hub: an
// envelope's memory in the queues' and the pool's totals, in a session's part, the pool's room
// reserved for a snapshot not built yet (Hub::roomFor), a session's place in the pool.
class Hub::counted {
 public:
  using Total = std::shared_ptr<std::atomic<std::size_t>>;
  counted(std::vector<Total> totals, std::size_t n, std::shared_ptr<const void> keeps = nullptr)
      : totals_(std::move(totals)), n_(n), keeps_(std::move(keeps)) {}
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;
  ~counted() {
    for (const Total& total : totals_) total->fetch_sub(n_.load());
  }
  // Grows the share, in every total.
  void Add(std::size_t more) {
    n_.fetch_add(more);
    for (const Total& total : totals_) total->fetch_add(more);
  }
  std::size_t Amount() const { return n_.load(); }

 private:
  const std::vector<Total> totals_;
  std::atomic<std::size_t> n_;
  const std::shared_ptr<const void> keeps_;
};

// One envelope as offered to queues: its shared message (each wire form encoded once), its encoded
// size, which each session's byte count holds while the envelope waits in that session's queue, and
// the memory it holds, which the hub's counts hold while any queue holds the envelope or a stream
// writes it.
struct Hub::wire {
  wire(std::shared_ptr<const connect::SharedMessage> m, std::size_t b, std::size_t c, Content k)
      : message(std::move(m)), bytes(b), charge(c), kind(k) {}

  const std::shared_ptr<const connect::SharedMessage> message;
  const std::size_t bytes;   // encoded (protobuf) size
  const std::size_t charge;  // the message's memory and its protobuf form; 0 when uncounted
  const Content kind;        // what the rule reads of it

  // The memory it holds now: `charge` and the forms encoded for streams beyond the protobuf one
  // (the JSON form of connect+json sessions, compressed forms), which the message keeps while it
  // lives. 0 when uncounted.
  std::size_t Charge() const { return charge == 0 ? 0 : charge + forms_.load(); }

  // The counts that hold an envelope once however many queues hold it: the memory of all queues,
  // and the pool's (Hub::place).
  enum Count { kQueued = 0, kPooled = 1 };

  // The count `which` holding this envelope: the one already held for another queue, or a new one
  // when `total` is below `bound` (null otherwise). Released when the last holder lets go.
  std::shared_ptr<const void> Hold(Count which, const counted::Total& total, std::size_t bound) const {
    std::lock_guard lock(mu_);
    if (auto held = shared_[which].lock()) return held;
    const std::size_t n = Charge();
    std::size_t now = total->load();
    do {
      if (now >= bound) return nullptr;
    } while (!total->compare_exchange_weak(now, now + n));
    auto held = keepLocked(std::make_shared<counted>(std::vector{total}, n));
    shared_[which] = held;
    return held;
  }
  // Whether the pool's count holds it already (another session took it from the pool).
  bool Pooled() const {
    std::lock_guard lock(mu_);
    return !shared_[kPooled].expired();
  }
  // A count of its own for one holder, already added to each of `totals` (a session's part and the
  // sum of the parts, which the caller bounded) as `added` (Charge() when it checked): from here on
  // it follows the envelope's forms like every count of it.
  std::shared_ptr<const void> HoldIn(std::vector<counted::Total> totals, std::size_t added) const {
    std::lock_guard lock(mu_);
    auto held = keepLocked(std::make_shared<counted>(std::move(totals), added));
    if (const std::size_t now = Charge(); now > added) held->Add(now - added);
    return held;
  }

  // Adds the forms that streams have encoded since the last call to the memory it holds, and to
  // every count that holds it.
  void NoteForms() const {
    if (charge == 0) return;
    const std::size_t held_bytes = message->HeldBytes();
    const std::size_t extra = held_bytes > bytes ? held_bytes - bytes : 0;
    std::lock_guard lock(mu_);
    const std::size_t before = forms_.load();
    if (extra <= before) return;
    forms_.store(extra);
    for (const auto& h : holders_) {
      if (auto held = h.lock()) held->Add(extra - before);
    }
  }

 private:
  // mu_ held: `held` follows the envelope's forms from here on.
  std::shared_ptr<counted> keepLocked(std::shared_ptr<counted> held) const {
    std::erase_if(holders_, [](const std::weak_ptr<counted>& h) { return h.expired(); });
    holders_.push_back(held);
    return held;
  }

  mutable std::mutex mu_;  // guards shared_, holders_ and the growth of forms_
  mutable std::weak_ptr<counted> shared_[2];      // by Count
  mutable std::vector<std::weak_ptr<counted>> holders_;  // every count that holds it
  mutable std::atomic<std::size_t> forms_{0};  // memory of the forms beyond the protobuf one
};

// One envelope in a session's queue, from the push until the envelope has been written out (or the
// queue dropped): the hub's count of it and the room it took (its part's, or its place in the
// pool), both released with it.
struct Hub::queued {
  WirePtr env;
  std::shared_ptr<const void> held;  // the memory of all queues; none when uncounted
  std::shared_ptr<const void> room;  // none when uncounted
};

// The last snapshot built for one subscribed list topic (Hub::snapshotOf).
struct Hub::snapshotSlot {
  std::mutex mu;  // held while the snapshot is built, so that callers that come together build it once
  std::weak_ptr<const kube::SharedRows> rows;  // what it shows (weak: the rows' identity, not their memory)
  std::weak_ptr<const wire> env;                // alive while a queue (or a sender) holds it
};

// One client session: the queue its Events call drains, what its stream is doing, and what the hub's
// lock guards.
struct Hub::session {
  session(std::string session_id, boost::asio::any_io_executor ex)
      : id(std::move(session_id)), executor(std::move(ex)) {}
  // Its last holder (the Events call, a snapshot worker) lets go: what it had queued is freed now.
  ~session() { base::NoteHeapRelease(); }

  const std::string id;
  // Where its Events call runs: the stream is ended there (Hub::cut).
  const boost::asio::any_io_executor executor;
  // The memory of the envelopes it holds within its part, queued or being written, each in full
  // however many sessions share it (Hub::place). Declared before the queue, whose envelopes release
  // it.
  const counted::Total charged = std::make_shared<std::atomic<std::size_t>>(0);
  // Envelopes it holds from the pool, queued or being written: a whole and a delta at most, each
  // counted apart too.
  const counted::Total pooled = std::make_shared<std::atomic<std::size_t>>(0);
  const counted::Total pooled_whole = std::make_shared<std::atomic<std::size_t>>(0);
  const counted::Total pooled_delta = std::make_shared<std::atomic<std::size_t>>(0);
  base::BoundedQueue<queued> ch{kQueueSize};  // filled without waiting (Hub::offer), drained by Events
  std::atomic<std::size_t> bytes{0};  // encoded bytes queued, not counting the envelope being written

  // Its stream, by the hub's steady clock (ns since its epoch; 0: none): since when the write under
  // way has had its first bytes with the transport (while the daemon encodes the message, nothing
  // is asked of the client), and when the stream last took bytes. Written by the Events call.
  std::atomic<std::int64_t> writing_since{0};
  std::atomic<std::int64_t> taken_at{0};
  // A write has been handed to the stream, which has not yet reported its first bytes taken.
  std::atomic<bool> encoding{false};
  // Its stream has taken a whole envelope (a heartbeat does not count): it has shown that it reads.
  std::atomic<bool> proven{false};
  // Whole envelopes it has taken from the pool (Hub::poolTurn).
  std::atomic<int> pool_grants{0};
  // Its stream is being ended (Hub::cut): it takes nothing more.
  std::atomic<bool> cut{false};
  // It has fallen behind (an envelope of it was dropped, or waits for room): logged once.
  std::atomic<bool> behind{false};
  // Ends its stream's write under way; set and cleared by the Events call, used on `executor` only.
  std::function<void()> abort;

  // What a subscription needs to know of its topic.
  struct topicInfo {
    std::string ctx;    // decoded context name; empty for the global topics
    std::string plain;  // plainKey of the topic
    // The session holds nothing of the topic that a later envelope could build on: it has just
    // subscribed (or subscribed again) and its snapshot has not been queued, or an envelope of the
    // topic was dropped from its queue. Its next envelope of the topic is whole; list deltas and
    // journal batches pass it by until then.
    bool whole = true;
    // While `whole`, for a list whose delta the session lost for want of room while it read: the
    // rows it holds. Its next envelope of the topic is then the difference from them, a delta that
    // the delta rule admits (Hub::place), not the list whole. Gone when the session gets the topic,
    // subscribes to it again, or ends.
    std::shared_ptr<const kube::SharedRows> since;
  };

  // The topics it waits for the pool for (Hub::noteWait): the rule's last word on an envelope of
  // each was a refusal for want of the pool's room (the Place says which). It waits for the pool
  // while this is not empty.
  mutable std::mutex wait_mu;  // guards pool_waits; taken after the hub's mu_, never before
  std::map<std::string, Place> pool_waits;

  // Guarded by the hub's mu_:
  std::map<std::string, topicInfo> topics;  // subscribed topics
  std::set<std::string> snapshots;          // subscribed topics whose snapshot no worker has taken yet
  bool in_turn = false;                     // in the hub's turns_
  bool dead = false;                        // the Events call has ended
  std::string cut_why;                      // why its stream is being ended (Hub::cut)
  std::deque<WirePtr> held_alerts;          // alerts that did not fit into ch, oldest first
};

}  // namespace torvane::rpc
