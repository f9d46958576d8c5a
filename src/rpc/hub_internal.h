// The hub's session record, shared by its source files (not part of the hub's interface).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "lib/base/heap.h"
#include "lib/base/runtime.h"
#include "src/rpc/hub.h"

namespace torvane::rpc {

// One envelope in a session's queue with its encoded size, which the session's byte count holds
// from the push until the envelope has been written out.
struct Hub::queued {
  WirePtr env;
  std::size_t bytes = 0;
};

// One client session: the queue its Events call drains, and what the hub's lock guards.
struct Hub::session {
  explicit session(std::string session_id) : id(std::move(session_id)) {}
  // Its last holder (the Events call, a snapshot worker) lets go: what it had queued is freed now.
  ~session() { base::NoteHeapRelease(); }

  const std::string id;
  base::BoundedQueue<queued> ch{kQueueSize};  // filled without waiting (Hub::offer), drained by Events only
  std::atomic<std::size_t> bytes{0};          // encoded bytes queued, and of the envelope being written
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
  std::size_t workers = 0;                  // snapshot workers running for this session
  bool dead = false;                        // the Events call has ended
  std::deque<WirePtr> held_alerts;      // alerts that did not fit into ch, oldest first
};

}  // namespace torvane::rpc
