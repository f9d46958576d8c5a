// The hub's session record, shared by its source files (not part of the hub's interface).
#pragma once

#include <deque>
#include <map>
#include <string>

#include "lib/base/runtime.h"
#include "src/rpc/hub.h"

namespace torvane::rpc {

// One client session: the queue its Events call drains, and what the hub's lock guards.
struct Hub::session {
  explicit session(std::string session_id) : id(std::move(session_id)) {}

  const std::string id;
  base::BoundedQueue<EnvelopePtr> ch{kQueueSize};  // filled without waiting, drained by Events only
  // What a subscription needs to know of its topic.
  struct topicInfo {
    std::string ctx;    // decoded context name; empty for the global topics
    std::string plain;  // plainKey of the topic
  };

  // Guarded by the hub's mu_:
  std::map<std::string, topicInfo> topics;  // subscribed topics
  bool dead = false;                           // the Events call has ended
  std::deque<EnvelopePtr> held_alerts;         // alerts that did not fit into ch, oldest first
};

}  // namespace torvane::rpc
