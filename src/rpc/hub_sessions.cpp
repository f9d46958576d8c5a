// Client sessions: attaching and detaching, subscription changes with their snapshot workers, and
// the alert path with held alerts.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/heap.h"
#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "src/rpc/hub.h"
#include "src/rpc/hub_internal.h"
#include "src/rpc/refusal.h"

namespace torvane::rpc {

Hub::SessionPtr Hub::sessionByID(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<Hub::SessionPtr> Hub::attach(const std::string& id, boost::asio::any_io_executor ex,
                                          connect::Codec codec) {
  auto s = std::make_shared<session>(id, std::move(ex), codec);
  std::lock_guard lock(mu_);
  if (sessions_.contains(id)) {
    // A Connect error of its own, with no status-coded cause: an error mapping that follows status
    // codes would turn this 409 into aborted, and the client must see already_exists.
    return base::Fail(connect::NewError(
        connect::Code::kAlreadyExists,
        fmt::format("session_id {} is already streaming — use a fresh one per connection", base::Quote(id))));
  }
  sessions_.emplace(id, s);
  if (closed_) s->wake.Close();  // nothing waits on a fresh session yet
  return s;
}

bool Hub::unsubscribeLocked(const SessionPtr& s, const std::string& topic, Released& released) {
  auto info = s->topics.find(topic);
  if (info == s->topics.end()) return false;
  bool list_went = false;
  if (info->second.ready != 0) s->ready.erase(info->second.ready);
  auto it = subs_.find(topic);
  if (it != subs_.end()) {
    it->second.erase(s);
    if (it->second.empty()) {
      subs_.erase(it);
      std::string key;
      if (auto sub = subscribed_.find(topic); sub != subscribed_.end()) {
        key = std::move(sub->second.key);
        subscribed_.erase(sub);
      }
      if (auto b = blobs_.find(topic); b != blobs_.end()) {
        if (b->second.env) parkLocked(topic, std::move(b->second), released);
        blobs_.erase(b);
      }
      journals_.erase(topic);
      refreshed_.erase(topic);
      if (auto sp = spellings_.find(key); sp != spellings_.end()) {
        sp->second.erase(topic);
        if (sp->second.empty()) {
          spellings_.erase(sp);
          // The list's last spelling is gone.
          if (auto l = lists_.find(key); l != lists_.end()) {
            if (l->second.rows) released.push_back(std::move(l->second.rows));
            for (auto& change : l->second.history) released.push_back(std::move(change));
            lists_.erase(l);
            list_went = true;
          }
        }
      }
    }
  }
  s->snapshots.erase(topic);
  s->topics.erase(info);  // last: `topic` may be this entry's key
  return list_went;
}

void Hub::parkLocked(const std::string& topic, blobState content, Released& released) {
  auto p = parseTopic(topic);
  if (!p || (p->type != "triage" && p->type != "overview")) {
    released.push_back(std::move(content.env));
    return;
  }
  parked_[topic] = parkedView{++parkOrder_, std::move(content)};
  if (parked_.size() <= kParkedViews) return;
  auto oldest = std::min_element(parked_.begin(), parked_.end(),
                                 [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  released.push_back(std::move(oldest->second.content.env));
  parked_.erase(oldest);
}

void Hub::releaseLocked(Released& released) {
  if (!closed_) return;
  for (auto& rows : released) retired_.push_back(std::move(rows));
  released.clear();
}

void Hub::detach(const SessionPtr& s) {
  Released released;  // freed last, without the lock
  bool list_went = false;
  {
    std::lock_guard lock(mu_);
    s->dead = true;  // no snapshot worker takes a topic of it from now on
    while (!s->topics.empty()) list_went |= unsubscribeLocked(s, s->topics.begin()->first, released);
    s->snapshots.clear();
    s->ready.clear();
    s->alerts.clear();
    if (s->in_turn) {
      std::erase(turns_, s);
      s->in_turn = false;
    }
    if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
    s->held_alerts.clear();
    s->writing_list.clear();
    releaseLocked(released);
  }
  if (list_went) keepToBudget();
}

base::Result<bool> Hub::updateTopics(const SessionPtr& s, const std::vector<std::string>& add,
                                     const std::vector<std::string>& remove) {
  // The added topics were vetted by the caller, so each parses. A topic named more than once counts
  // once.
  std::vector<std::pair<std::string, session::topicInfo>> added;
  added.reserve(add.size());
  std::set<std::string_view> seen;
  for (const std::string& t : add) {
    if (!seen.insert(t).second) continue;
    auto p = parseTopic(t);
    session::topicInfo info;
    if (p) {
      info.ctx = p->ctx;
      info.plain = plainKey(*p);
    }
    info.kind = kindOf(p);
    info.whole = info.kind != Kind::kAlerts;
    // A list's snapshot is its stored version, once the session's snapshot worker has made its
    // codec's forms of it; any other topic's is computed for the session first.
    info.waiting = info.kind == Kind::kList || info.kind == Kind::kBlob || info.kind == Kind::kJournal;
    added.emplace_back(t, std::move(info));
  }
  Released released;  // freed last, without the lock
  bool list_went = false;
  {
    std::lock_guard lock(mu_);
    if (s->dead) return false;

    // The limits hold for the session as a whole, whatever number of requests built it up.
    std::map<std::string, std::string> after;
    for (const auto& [t, info] : s->topics) after.emplace(t, info.ctx);
    for (const std::string& t : remove) after.erase(t);
    for (const auto& [t, info] : added) after.emplace(t, info.ctx);
    if (after.size() > kMaxTopics) {
      return base::Fail(Refusal(connect::Code::kInvalidArgument, 400,
                                fmt::format("session {} would hold {} topics, limit {}", base::Quote(s->id),
                                            after.size(), kMaxTopics)));
    }
    std::set<std::string> contexts;
    for (const auto& [t, ctx] : after) {
      if (!ctx.empty()) contexts.insert(ctx);
    }
    if (contexts.size() > kMaxContexts) {
      return base::Fail(Refusal(
          connect::Code::kInvalidArgument, 400,
          fmt::format("session {} would hold topics of {} distinct contexts, limit {} — each one the daemon does "
                      "not already have starts informers, watches and a metrics scraper that nothing evicts",
                      base::Quote(s->id), contexts.size(), kMaxContexts)));
    }

    for (const std::string& t : remove) list_went |= unsubscribeLocked(s, t, released);
    releaseLocked(released);
    for (auto& [t, info] : added) {
      // A topic already held gets a fresh snapshot too: its next envelope is whole, and what it
      // held no longer counts. "alerts" has no snapshot.
      if (auto held = s->topics.find(t); held != s->topics.end()) {
        held->second.whole = info.whole;
        held->second.waiting = info.waiting;
        held->second.version = 0;
        held->second.mark = 0;
        held->second.seq = 0;
        held->second.snapshot = nullptr;
      } else {
        auto [sub, fresh] = subs_.try_emplace(t);
        sub->second.insert(s);
        if (fresh) {
          const std::string& key = info.plain.empty() ? t : info.plain;
          subscribed_[t] = subscribedTopic{++epoch_, key};
          spellings_[key].insert(t);
          if (auto p = parked_.find(t); p != parked_.end()) {
            // The content comes back, not why it stood as it did then: the session's snapshot is
            // computed afresh, with its reason, and the next broadcast says how it stands.
            blobState& b = blobs_[t] = std::move(p->second.content);
            b.error.clear();
            parked_.erase(p);
          }
        }
        s->topics.emplace(t, std::move(info));
      }
      if (t != "alerts") s->snapshots.insert(t);  // "alerts" has no snapshot
    }
    if (!added.empty()) s->named_at = nowNs();
    // A client that repeats UpdateTopics only adds to the session's list, where each topic is once,
    // and the session takes its turn with the others.
    if (!s->snapshots.empty() && !s->in_turn) {
      s->in_turn = true;
      turns_.push_back(s);
    }
  }
  // The lists that only this session held are freed on return.
  if (!released.empty()) base::NoteHeapRelease();
  if (list_went) keepToBudget();
  startWorkers();
  return true;
}

void Hub::snapshotsWithoutThreads() {
  {
    std::lock_guard lock(mu_);
    if (workers_ > 0 || turns_.empty()) return;  // a worker serves them, or none waits
    ++workers_;  // counted out by the worker's loop
  }
  snapshotWorker(std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFlushSnapshots));
}

void Hub::startWorkers() {
  std::size_t wanted = 0;
  {
    std::lock_guard lock(mu_);
    wanted = workersWantedLocked();
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    if (!spawn("topic snapshot worker", [this] { snapshotWorker(); })) {
      std::lock_guard lock(mu_);
      workers_ -= wanted - i;  // counted, never started: the next flush starts them
      return;
    }
  }
}

std::size_t Hub::workersWantedLocked() {
  // One worker per waiting topic, up to HubOptions::snapshot_workers for the whole hub. A worker in
  // the middle of a topic (a list's first read of 42,000 pods, a context that connects) serves none
  // of them meanwhile: only the others count as serving them.
  const std::size_t most = std::max<std::size_t>(1, opts_.snapshot_workers);
  std::size_t waiting = 0;
  for (const SessionPtr& s : turns_) {
    waiting += s->snapshots.size();
    if (waiting >= most) break;
  }
  const std::size_t free = workers_ - busy_;
  if (waiting <= free || workers_ >= most) return 0;
  const std::size_t more = std::min(waiting - free, most - workers_);
  workers_ += more;
  return more;
}

void Hub::snapshotWorker(std::optional<std::chrono::steady_clock::duration> slice) {
  // Counted out in the same hold of the lock that finds nothing left, so that updateTopics never
  // counts on a worker that is leaving; also should the worker itself throw.
  bool counted_out = false;
  struct CountOut {
    Hub* hub;
    bool& counted_out;
    ~CountOut() {
      if (counted_out) return;
      std::lock_guard lock(hub->mu_);
      --hub->workers_;
    }
  } guard{this, counted_out};
  // On the hub's clock, as every time it keeps, so that a model on a clock of its own replays it.
  const auto until = slice ? std::optional(clock_.SteadyNow() + *slice) : std::nullopt;
  // On the flush's thread: the topics left for a worker, given back when the slice ends.
  std::vector<std::pair<SessionPtr, std::string>> left;
  struct GiveBack {
    Hub* hub;
    std::vector<std::pair<SessionPtr, std::string>>& left;
    ~GiveBack() {
      if (left.empty()) return;
      std::lock_guard lock(hub->mu_);
      for (auto& [s, topic] : left) {
        if (s->dead || !s->topics.contains(topic)) continue;
        s->snapshots.insert(std::move(topic));
        if (!s->in_turn) {
          s->in_turn = true;
          hub->turns_.push_back(s);
        }
      }
    }
  } give_back{this, left};
  for (bool served = false;; served = true) {
    SessionPtr s;
    std::string topic;
    {
      std::lock_guard lock(mu_);
      // One topic of the session first in turn, which then goes to the back: a session with many
      // topics does not hold up the others.
      while (!s && !turns_.empty() && !(served && until && clock_.SteadyNow() >= *until)) {
        SessionPtr next = std::move(turns_.front());
        turns_.pop_front();
        if (next->dead || next->snapshots.empty()) {
          next->in_turn = false;
          continue;
        }
        s = std::move(next);
      }
      if (!s) {
        --workers_;
        counted_out = true;
        return;
      }
      topic = *s->snapshots.begin();
      s->snapshots.erase(s->snapshots.begin());
      ++busy_;
      if (s->snapshots.empty()) {
        s->in_turn = false;
      } else {
        turns_.push_back(s);
      }
    }
    // A snapshot that throws is logged and costs that topic alone: the workers serve every session.
    bool done = true;
    base::Recover("topic snapshot worker", [&] { done = snapshotTopic(topic, s, until.has_value()); });
    if (!done) left.emplace_back(s, std::move(topic));
    std::lock_guard lock(mu_);
    --busy_;
  }
}

bool Hub::snapshotTopic(const std::string& topic, const SessionPtr& s, bool on_flush) {
  {
    std::lock_guard lock(mu_);
    if (s->dead || !s->topics.contains(topic)) return true;  // gone meanwhile
  }
  auto p = parseTopic(topic);
  if (p && p->type != "contexts" && p->type != "alerts") {
    // Connects the context on first use.
    auto reg = registry();
    if (on_flush && reg && !(*reg)->Connected(p->ctx)) return false;
    base::Status st = reg ? (*reg)->EnsureCluster(p->ctx) : base::Status(base::Fail(reg.error()));
    if (!st) {
      sendErr(topic, st.error().Message(), s);
      return true;
    }
  }
  stepHook("snapshot cluster ensured");
  publish(topic, s);
  return true;
}

boost::asio::awaitable<base::Result<v1::UpdateTopicsResponse>> Hub::UpdateTopics(
    connect::CallContext&, const v1::UpdateTopicsRequest& request) {
  const std::string& id = request.session_id();
  SessionPtr s = sessionByID(id);
  if (!s) {
    co_return base::Fail(
        Refusal(connect::Code::kNotFound, 404, fmt::format("unknown session {}", base::Quote(id))));
  }
  std::vector<std::string> add(request.add().begin(), request.add().end());
  std::vector<std::string> remove(request.remove().begin(), request.remove().end());
  if (auto st = checkTopicCount(add); !st) co_return base::Fail(st.error());
  auto live = updateTopics(s, add, remove);
  if (!live) co_return base::Fail(live.error());
  if (!*live) {
    co_return base::Fail(Refusal(
        connect::Code::kNotFound, 404,
        fmt::format("session {} ended while this request was in flight", base::Quote(id))));
  }
  co_return v1::UpdateTopicsResponse();
}

// ---- alerts

void Hub::offerAlertLocked(const SessionPtr& s, const WirePtr& env, std::vector<std::string>& logs) {
  if (s->held_alerts.empty()) {
    if (s->alerts.size() < kQueueSize) {
      s->alerts.emplace_back(++stamp_, env);
      s->wake.TryPush(0);
      return;
    }
    logs.push_back(fmt::format(
        "rpc: session {} is behind; holding an alert for redelivery rather than dropping it — nothing re-sends an "
        "alert",
        s->id));
  }
  // Behind held alerts a new one always queues up, so that alerts keep their order.
  s->held_alerts.push_back(env);
  if (s->held_alerts.size() > kMaxHeldAlerts) {
    const std::size_t over = s->held_alerts.size() - kMaxHeldAlerts;
    logs.push_back(fmt::format("rpc: session {} has not drained through {} held alerts; discarding the {} oldest",
                               s->id, kMaxHeldAlerts, over));
    s->held_alerts.erase(s->held_alerts.begin(), s->held_alerts.begin() + static_cast<std::ptrdiff_t>(over));
  }
}

void Hub::PushAlert(const v1::Alert& alert) {
  auto env = std::make_shared<v1::Envelope>();
  env->set_topic("alerts");
  *env->mutable_alert() = alert;
  const WirePtr shared = wireOf(std::move(env));
  std::vector<std::string> logs;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find("alerts"); it != subs_.end()) {
      for (const SessionPtr& s : it->second) offerAlertLocked(s, shared, logs);
    }
  }
  for (const std::string& line : logs) base::LogLine(line);
}

void Hub::retryHeldAlerts() {
  std::vector<std::string> logs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->held_alerts.empty()) continue;
      if (!s->topics.contains("alerts")) {
        s->held_alerts.clear();
        continue;
      }
      std::size_t delivered = 0;
      while (!s->held_alerts.empty() && s->alerts.size() < kQueueSize) {
        s->alerts.emplace_back(++stamp_, std::move(s->held_alerts.front()));
        s->held_alerts.pop_front();
        ++delivered;
      }
      if (delivered > 0) s->wake.TryPush(0);
      if (s->held_alerts.empty()) {
        logs.push_back(fmt::format("rpc: session {} caught up; delivered {} held alert(s)", s->id, delivered));
      }
    }
  }
  for (const std::string& line : logs) base::LogLine(line);
}

}  // namespace torvane::rpc
