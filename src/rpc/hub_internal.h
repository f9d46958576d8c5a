// The hub's session record and queued envelopes, shared by its source files (not part of the hub's
// interface).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/base/heap.h"
#include "lib/base/runtime.h"
#include "src/rpc/hub.h"

namespace torvane::rpc {

// One envelope as offered to queues: its shared message (each wire form encoded once), its encoded
// size, which each session's byte count holds while the envelope waits in that session's queue, and
// the memory it holds, which the hub's count holds once while any queue holds the envelope or a
// stream writes it.
struct Hub::wire {
  wire(std::shared_ptr<const connect::SharedMessage> m, std::size_t b, std::size_t c)
      : message(std::move(m)), bytes(b), charge(c) {}

  const std::shared_ptr<const connect::SharedMessage> message;
  const std::size_t bytes;   // encoded (protobuf) size
  const std::size_t charge;  // the message's memory and its protobuf form; 0 when uncounted

  // The memory it holds now: `charge` and the forms encoded for streams beyond the protobuf one
  // (the JSON form of connect+json sessions, compressed forms), which the message keeps while it
  // lives. 0 when uncounted.
  std::size_t Charge() const { return charge == 0 ? 0 : charge + forms_.load(); }

  // The hub's counts an envelope is held in: the memory of all queues, and of the envelopes taken
  // beyond a session's part.
  enum Count { kQueued = 0, kPooled = 1 };

  // The hub's count `which` holding this envelope: the one already held for another queue, or a new
  // one when `total` is below `bound` (null otherwise). Released when the last holder lets go.
  std::shared_ptr<const void> Hold(Count which, const std::shared_ptr<std::atomic<std::size_t>>& total,
                                   std::size_t bound) const {
    std::lock_guard lock(mu_);
    if (auto held = held_[which].lock()) return held;
    const std::size_t n = Charge();
    std::size_t now = total->load();
    do {
      if (now >= bound) return nullptr;
    } while (!total->compare_exchange_weak(now, now + n));
    auto held = std::make_shared<counted>(total, n);
    held_[which] = held;
    return held;
  }

  // Adds the forms that streams have encoded since the last call to the memory it holds, and to the
  // hub's counts while they hold it.
  void NoteForms() const {
    if (charge == 0) return;
    const std::size_t held_bytes = message->HeldBytes();
    const std::size_t extra = held_bytes > bytes ? held_bytes - bytes : 0;
    std::lock_guard lock(mu_);
    const std::size_t before = forms_.load();
    if (extra <= before) return;
    forms_.store(extra);
    for (const auto& h : held_) {
      if (auto held = h.lock()) held->Add(extra - before);
    }
  }

 private:
  struct counted {
    counted(std::shared_ptr<std::atomic<std::size_t>> t, std::size_t c) : total(std::move(t)), n(c) {}
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
    ~counted() { total->fetch_sub(n.load()); }
    void Add(std::size_t more) {
      n.fetch_add(more);
      total->fetch_add(more);
    }
    const std::shared_ptr<std::atomic<std::size_t>> total;
    std::atomic<std::size_t> n;
  };

  mutable std::mutex mu_;  // guards held_ and the growth of forms_
  mutable std::weak_ptr<counted> held_[2];  // by Count
  mutable std::atomic<std::size_t> forms_{0};  // memory of the forms beyond the protobuf one
};

// One envelope in a session's queue, with the hub's count of it (none when uncounted), from the push
// until the envelope has been written out; and what the session's counts were charged for it.
struct Hub::queued {
  WirePtr env;
  std::shared_ptr<const void> held;
  std::shared_ptr<const void> pooled;  // the hub's count of envelopes beyond parts, when `beyond`
  std::size_t charge = 0;  // memory charged to the session's part (wire::Charge when queued)
  // Taken beyond the session's part (from the room the hub keeps for envelopes of any size): it
  // leaves the session's count once its write starts, and holds only the hub's count from there.
  bool beyond = false;
};

// The last snapshot built for one subscribed list topic (Hub::snapshotOf).
struct Hub::snapshotSlot {
  std::mutex mu;  // held while the snapshot is built, so that callers that come together build it once
  std::weak_ptr<const kube::SharedRows> rows;  // what it shows (weak: the rows' identity, not their memory)
  std::weak_ptr<const wire> env;                // alive while a queue (or a sender) holds it
};

// One client session: the queue its Events call drains, and what the hub's lock guards.
struct Hub::session {
  explicit session(std::string session_id) : id(std::move(session_id)) {}
  // Its last holder (the Events call, a snapshot worker) lets go: what it had queued is freed now.
  ~session() { base::NoteHeapRelease(); }

  const std::string id;
  base::BoundedQueue<queued> ch{kQueueSize};  // filled without waiting (Hub::offer), drained by Events only
  std::atomic<std::size_t> bytes{0};    // encoded bytes queued, not counting the envelope being written
  // The memory of the envelopes queued within the session's part (Hub::offer), and of the one being
  // written when it was one of them; each in full, however many sessions share it.
  std::atomic<std::size_t> charged{0};
  // An envelope beyond its part was refused because the hub had no room for it: no whole envelope is
  // built for the session until the hub has room again (Hub::hasRoom).
  std::atomic<bool> wants_room{false};
  // Envelopes taken beyond its part and not yet written: at most one, so that sessions that do not
  // read hold one such envelope each and leave the rest of the hub's room to the others.
  std::atomic<int> beyond{0};
  // When its stream last finished writing an envelope (steady clock, ns since its epoch; 0: never).
  std::atomic<std::int64_t> wrote_at{0};
  // It has fallen behind (an envelope of it was dropped, or waits for room): logged once.
  std::atomic<bool> behind{false};
  // What a subscription needs to know of its topic.
  struct topicInfo {
    std::string ctx;    // decoded context name; empty for the global topics
    std::string plain;  // plainKey of the topic
    // The session holds nothing of the topic that a later envelope could build on: it has just
    // subscribed (or subscribed again) and its snapshot has not been queued, or an envelope of the
    // topic was dropped from its queue. Its next envelope of the topic is whole; list deltas and
    // journal batches pass it by until then.
    bool whole = true;
  };

  // Guarded by the hub's mu_:
  std::map<std::string, topicInfo> topics;  // subscribed topics
  std::set<std::string> snapshots;          // subscribed topics whose snapshot no worker has taken yet
  bool in_turn = false;                     // in the hub's turns_
  bool dead = false;                        // the Events call has ended
  std::deque<WirePtr> held_alerts;      // alerts that did not fit into ch, oldest first
};

}  // namespace torvane::rpc
