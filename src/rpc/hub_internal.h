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
// size, which each session's byte count holds while the envelope is in that session's queue, and the
// memory it holds, which the hub's count holds once while any queue holds the envelope.
struct Hub::wire {
  wire(std::shared_ptr<const connect::SharedMessage> m, std::size_t b, std::size_t c)
      : message(std::move(m)), bytes(b), charge(c) {}

  const std::shared_ptr<const connect::SharedMessage> message;
  const std::size_t bytes;   // encoded (protobuf) size
  const std::size_t charge;  // the message's memory and its encoded form; 0 when uncounted

  // The hub's count holding this envelope: the one already held for another queue, or a new one
  // when `total` is below `bound` (null otherwise), so that the count exceeds the bound by one
  // envelope at most. Released when the last queue lets go.
  std::shared_ptr<const void> Hold(const std::shared_ptr<std::atomic<std::size_t>>& total, std::size_t bound) const {
    struct counted {
      counted(std::shared_ptr<std::atomic<std::size_t>> t, std::size_t c) : total(std::move(t)), n(c) {}
      counted(const counted&) = delete;
      counted& operator=(const counted&) = delete;
      ~counted() { total->fetch_sub(n); }
      const std::shared_ptr<std::atomic<std::size_t>> total;
      const std::size_t n;
    };
    std::lock_guard lock(mu_);
    if (auto held = held_.lock()) return held;
    std::size_t now = total->load();
    do {
      if (now >= bound) return nullptr;
    } while (!total->compare_exchange_weak(now, now + charge));
    auto held = std::make_shared<const counted>(total, charge);
    held_ = held;
    return held;
  }

 private:
  mutable std::mutex mu_;  // guards held_
  mutable std::weak_ptr<const void> held_;
};

// One envelope in a session's queue, with the hub's count of it (none when uncounted), from the push
// until the envelope has been written out.
struct Hub::queued {
  WirePtr env;
  std::shared_ptr<const void> held;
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
  std::atomic<std::size_t> bytes{0};          // encoded bytes queued, and of the envelope being written
  std::atomic<std::size_t> charged{0};        // the same envelopes' memory (wire::charge), each in full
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
