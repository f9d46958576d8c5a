// The streaming hub: the daemon's main loop towards its clients. A client opens one `Events` stream
// with a session id and topics (grammar in topic.h), changes them with `UpdateTopics`, and receives
// envelopes: a snapshot of each topic, then only what changed (list deltas, journal batches, triage
// data and blobs when their content changed), alerts, and an empty heartbeat every 15 s.
//
// The cluster model reports changes by marking topics dirty (the hub is its kube::Dirtier and the
// journal's Notifier); every 300 ms the flush computes each dirty topic that has subscribers from the
// clusters (through HubSource) and offers the result to the subscribers' queues without ever
// waiting. A queue that is full makes the hub send that topic whole again at the next flush; alerts
// that do not fit are held per session (the newest 64) and offered again at each flush.
//
// The RPC service embeds the hub: its Events, UpdateTopics, PushAlert, Run, SetRegistry and the five
// dirty marks are the hub's.
//
// Thread safety: every public method may be called from any thread. One mutex guards the sessions,
// subscriptions, dirty set, stored list rows, hashes, journal positions, failed topics and running
// refreshes; it is never held while rows, triage, journal entries or blobs are computed, while
// envelopes are offered to queues, or while logging. Snapshots for a subscription change run on up to
// 8 worker threads; background refreshes (pack pages and tabs, pod scrapes, usage series) on a
// thread each, at most one per topic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/connect/handler.h"
#include "src/kube/dirtier.h"
#include "src/kube/rows.h"
#include "src/kube/timeline/timeline.h"
#include "src/rpc/hub_source.h"
#include "src/rpc/mutes.h"
#include "src/rpc/topic.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::rpc {

struct HubOptions {
  base::Clock* clock = nullptr;  // "now" of failed topics, refresh re-marks and mutes; default: system
  std::chrono::nanoseconds retry_after = std::chrono::seconds(4);   // a failed topic is retried after
  std::chrono::nanoseconds series_every = std::chrono::seconds(5);  // re-mark after a refresh ends
  std::chrono::nanoseconds flush_every = std::chrono::milliseconds(300);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(15);
};

class Hub final : public kube::Dirtier, public timeline::Notifier, public std::enable_shared_from_this<Hub> {
 public:
  static constexpr std::size_t kQueueSize = 512;     // envelopes per session
  static constexpr std::size_t kMaxHeldAlerts = 64;  // per session
  static constexpr std::size_t kSnapshotWorkers = 8; // per subscription change
  static constexpr int kContextsEveryTicks = 16;     // "contexts" is re-read every 16th flush

  // The live mutes of a cluster (Mutes::LiveMutedAlerts); must not block for long.
  using MutedLookup = std::function<MutedMap(std::string_view ctx)>;

  explicit Hub(HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub() override;

  // ---- dirty marks (kube::Dirtier). Each only records topics and returns. A mark reaches a topic
  // whose text begins with the given prefix as sent by the client, and also one whose decoded fields
  // do (a topic with a percent-encoded context name or argument).
  // Every subscribed topic of the cluster.
  void MarkAllDirty(std::string_view cluster) override;
  // Each topic, subscribed or not (marks of unsubscribed topics are dropped at the next flush).
  void MarkDirty(const std::vector<std::string>& topics) override;
  // Subscribed cluster|cr|key|... topics, and always cluster|crds.
  void MarkGVRDirty(std::string_view cluster, std::string_view gvr_key) override;
  // Subscribed cluster|list|kind|... topics, and always cluster|overview and cluster|triage.
  void MarkKindDirty(std::string_view cluster, std::string_view kind_id) override;
  // Every subscribed topic that begins with the prefix.
  void MarkPrefixDirty(std::string_view prefix) override;

  // ---- wiring, once at start-up.
  // The clusters the hub reads; swapped atomically (may be called at any time).
  void SetRegistry(std::shared_ptr<HubSource> source);
  // The muted-alert lookup; set before the hub serves requests. Without one, triage goes out
  // unfiltered.
  void SetMuted(MutedLookup muted);

  // The flush loop: flushes every flush_every until `stop` closes; every 16th tick first marks
  // "contexts" dirty. Blocks the calling thread; a flush that throws is logged and the loop goes on.
  // When `stop` closes, ends every Events stream (Close) before returning.
  void Run(const std::shared_ptr<base::StopSignal>& stop);
  // Ends every Events stream, those that start later at once: each session's queue closes, what it
  // holds still goes out, then the call returns Ok. A waiting call holds its whole coroutine stack
  // (and through it the service and the hub) in its session's queue, which the hub owns: once the
  // I/O threads have stopped, nothing else would ever release it.
  void Close();
  // One pass: offers held alerts again, marks failed topics due for a retry and topics whose refresh
  // ended series_every ago, then publishes every dirty topic that has subscribers.
  void Flush();

  // ---- the API.
  // The event stream of one session. Refusals: invalid_argument "session_id required" or a topic
  // refusal (topic.h); already_exists when the id is streaming already. Runs until the client leaves
  // (then Ok) or a write fails (that error).
  boost::asio::awaitable<base::Status> Events(connect::CallContext& ctx, const v1::EventsRequest& request,
                                              connect::ServerStream<v1::Envelope>& stream);
  // Removes, then adds topics of a live session; the added topics' snapshots follow on the stream.
  // Refusals: not_found for an unknown session or one that ended meanwhile; invalid_argument for a
  // topic refusal of the `add` list, or when the session would hold more than 512 topics or topics
  // of more than 8 contexts.
  boost::asio::awaitable<base::Result<v1::UpdateTopicsResponse>> UpdateTopics(connect::CallContext& ctx,
                                                                              const v1::UpdateTopicsRequest& request);
  // Offers the alert (topic "alerts") to every session subscribed to "alerts", within one hold of
  // the hub's lock; a session whose queue is full holds it for the next flushes.
  void PushAlert(const v1::Alert& alert);

  // Waits until no snapshot worker and no background refresh runs (tests, shut-down); false when
  // `timeout` passed first.
  bool WaitIdle(std::chrono::nanoseconds timeout);

 private:
  struct session;
  using SessionPtr = std::shared_ptr<session>;
  using EnvelopePtr = std::shared_ptr<const v1::Envelope>;

  // The rows last published on a list topic: the base of its next delta.
  struct listState {
    std::shared_ptr<const kube::RowMap> rows;
  };

  // ---- marks (mu_ held)
  void markExactLocked(const std::string& topic);
  void markPrefixLocked(std::string_view prefix);

  // ---- publishing
  void publish(const std::string& topic, const SessionPtr& to);
  void publishRows(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  void publishTriage(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  void publishJournal(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  void publishBlob(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  base::Result<kube::RowMap> topicRows(const parsedTopic& p);
  base::Result<boost::json::value> topicBlob(const std::string& topic, const parsedTopic& p);
  void send(const std::string& topic, EnvelopePtr env, const SessionPtr& to);
  void sendErr(const std::string& topic, const std::string& text, const SessionPtr& to);
  bool dedupe(const std::string& topic, const v1::Envelope& env, const SessionPtr& to);
  void invalidate(const std::string& topic);
  void refreshInBackground(const std::string& topic, std::function<void()> fn);
  void refreshEnded(const std::string& topic);
  base::Result<std::shared_ptr<HubSource>> registry() const;
  base::Result<std::shared_ptr<HubCluster>> clusterFor(const std::string& ctx);

  // ---- sessions
  base::Result<SessionPtr> attach(const std::string& id);
  void detach(const SessionPtr& s);
  // false when the session is dead; an error when the session would break a limit.
  base::Result<bool> updateTopics(const SessionPtr& s, const std::vector<std::string>& add,
                                  const std::vector<std::string>& remove);
  void unsubscribeLocked(const SessionPtr& s, const std::string& topic);
  void snapshotTopic(const std::string& topic, const SessionPtr& s);
  SessionPtr sessionByID(const std::string& id) const;
  void offerAlertLocked(const SessionPtr& s, const EnvelopePtr& env, std::vector<std::string>& logs);
  void retryHeldAlerts();

  // ---- tasks
  void spawn(std::string label, std::function<void()> fn);

  const HubOptions opts_;
  base::Clock& clock_;
  MutedLookup muted_;                               // written once before serving
  std::atomic<std::shared_ptr<HubSource>> reg_;

  mutable std::mutex mu_;  // guards every field below up to tasks_mu_
  std::map<std::string, SessionPtr> sessions_;       // live sessions by id
  std::map<std::string, std::set<SessionPtr>, std::less<>> subs_; // topic -> subscribers; a key only while non-empty
  std::map<std::string, std::set<std::string>, std::less<>> plain_;  // plainKey -> subscribed topics that differ from it
  std::set<std::string> dirty_;
  std::map<std::string, listState> lists_;
  // List topics whose envelope a subscriber lost: the next broadcast sends them whole, and until it
  // has, a snapshot for one new subscriber does not become the base of later deltas.
  std::set<std::string> resend_;
  std::map<std::string, std::uint64_t> blob_hash_;
  std::map<std::string, std::uint64_t> last_seq_;
  std::map<std::string, base::SysTime> failed_;     // topic -> when its last error went out
  std::set<std::string> scraping_;                  // topics whose background refresh runs
  std::multimap<base::SysTime, std::string> remarks_;  // refreshed topics to mark dirty at that time
  bool closed_ = false;                             // Close has run

  std::mutex tasks_mu_;  // guards tasks_
  std::condition_variable tasks_cv_;
  int tasks_ = 0;        // snapshot workers and refreshes running
};

// A hub with empty tables and the given timings.
std::shared_ptr<Hub> NewHub(HubOptions options = {});

}  // namespace torvane::rpc
