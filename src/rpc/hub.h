// The streaming hub: the daemon's main loop towards its clients. A client opens one `Events` stream
// with a session id and topics (grammar in topic.h), changes them with `UpdateTopics`, and receives
// envelopes: a snapshot of each topic, then only what changed (list deltas, journal batches, triage
// data and blobs when their content changed), alerts, and an empty heartbeat every 15 s.
//
// The cluster model reports changes by marking topics dirty (the hub is its kube::Dirtier and the
// journal's Notifier); every 300 ms the flush computes each dirty topic that has subscribers from the
// clusters (through HubSource), once for all of them, and offers the result to the subscribers'
// queues without ever waiting.
//
// Subscriptions are by the topic text as sent, and every envelope carries that text as its topic.
// A list is stored by its decoded fields (plainKey): however many spellings name it, it is read,
// stored and compared once, and its spellings share one base; a change of it goes out on every
// spelling that has subscribers.
//
// A session's first envelope of a topic is whole (a list snapshot, the journal's latest entries, the
// blob), and a list snapshot is the exact base of the first delta the session receives after it: no
// delta of the topic reaches the session before its snapshot, none is lost between. A list's
// snapshot is built once per (topic text, base) and shared by the sessions that join meanwhile.
//
// Queues are bounded per session (kQueueSize envelopes, HubOptions::queue_bytes) and in memory
// (HubOptions::hub_bytes), so that what one session holds never costs another its envelopes: half of
// hub_bytes is split into the sessions' parts (Hub::partBytes), each session's envelopes of every
// kind held to its own part; the other half is room for envelopes larger than what a part leaves,
// one per session until it is written, taken while such envelopes hold less than that half for a
// session that reads, or less than a quarter of hub_bytes for one that does not: sessions that
// stopped reading keep to the quarter and leave the rest to those that read, however much they hold
// in their parts, and the whole stays within hub_bytes and one envelope. A list larger
// than any bound so still arrives, and while it is written its reader's deltas keep to its part and
// the other sessions' to theirs.
// An envelope that does not fit is dropped for that session alone: the session gets the topic whole
// at the first flush that finds room for it, sessions that wait served in turn, while the other
// subscribers go on with deltas. Until then it waits: no snapshot is built for a session without
// room. A session that falls behind, and a stream that ends on a failed write, is logged once.
// Alerts that do not fit are held per session (the newest 64) and offered again at each flush.
//
// The RPC service embeds the hub: its Events, UpdateTopics, PushAlert, Run, SetRegistry and the five
// dirty marks are the hub's.
//
// Thread safety: every public method may be called from any thread. One mutex guards the sessions,
// subscriptions, dirty set, stored list rows, hashes, journal positions, failed topics and running
// refreshes; it is never held while rows, triage, journal entries or blobs are computed or encoded,
// nor while logging; offers to queues (which never wait) happen under it only where a snapshot must
// be queued atomically with the check that its base is still current. Snapshots run on at most
// kSnapshotWorkers threads for all sessions together, which take one topic of each waiting session
// in turn and skip sessions that have ended; background refreshes (pack pages and tabs, pod scrapes,
// usage series) on a thread each, at most one per topic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
  // A list whose last broadcast took at least this long is broadcast on a thread of its own, so that
  // the flush goes on with the other topics (see Hub::publishRows).
  std::chrono::nanoseconds slow_list = std::chrono::milliseconds(100);
  std::size_t queue_bytes = 64u << 20;  // encoded bytes a session's queue holds at most (see Hub::offer)
  // Memory that the envelopes queued for all sessions hold at most (see Hub::offer), beyond one
  // envelope: each envelope counted once however many queues hold it, as its protobuf arena plus each
  // encoded form it keeps (a list's snapshot holds about nine times its encoded size). See also
  // Hub::kSessionShare.
  std::size_t hub_bytes = 160u << 20;
};

class Hub final : public kube::Dirtier, public timeline::Notifier, public std::enable_shared_from_this<Hub> {
 public:
  static constexpr std::size_t kQueueSize = 512;            // envelopes per session
  static constexpr std::size_t kMaxHeldAlerts = 64;         // per session
  static constexpr std::size_t kSnapshotWorkers = 8;        // for all sessions together
  static constexpr std::size_t kSlowListThreads = 4;        // lists broadcast beside the flush at once
  // A session's part of HubOptions::hub_bytes is at most this fraction of it (and less when more
  // than kSessionShare / 2 sessions split the half of it that the parts share).
  static constexpr std::size_t kSessionShare = 8;
  static constexpr int kContextsEveryTicks = 16;     // "contexts" is re-read every 16th flush

  // The live mutes of a cluster (Mutes::LiveMutedAlerts); must not block for long.
  using MutedLookup = std::function<MutedMap(std::string_view ctx)>;

  explicit Hub(HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub() override;

  // ---- dirty marks (kube::Dirtier). Each only records topics and returns. Marks name contexts and
  // arguments plainly (a context name may hold "|"); a mark reaches every topic whose key (plainKey)
  // it names, however the client spelled the topic, and MarkDirty and MarkPrefixDirty reach the
  // topics of each key that markKeys reads the mark as.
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
  // One pass: offers held alerts again, marks failed topics due for a retry, topics whose refresh
  // ended series_every ago and topics that a session with room in its queue waits for whole, then
  // publishes every dirty topic that has subscribers. Passes do not overlap.
  void Flush();

  // ---- the API.
  // The event stream of one session. Refusals: invalid_argument "session_id required" or a topic
  // refusal (topic.h); already_exists when the id is streaming already. Runs until the client leaves
  // (then Ok) or a write fails (that error).
  boost::asio::awaitable<base::Status> Events(connect::CallContext& ctx, const v1::EventsRequest& request,
                                              connect::ServerStream<v1::Envelope>& stream);
  // Removes, then adds topics of a live session; the added topics' snapshots follow on the stream,
  // one per distinct topic (a topic named twice, or already held, gets one fresh snapshot). Refusals: not_found for an unknown session or one that ended meanwhile; invalid_argument for a
  // topic refusal of the `add` list, or when the session would hold more than 512 topics or topics
  // of more than 8 contexts.
  boost::asio::awaitable<base::Result<v1::UpdateTopicsResponse>> UpdateTopics(connect::CallContext& ctx,
                                                                              const v1::UpdateTopicsRequest& request);
  // Offers the alert (topic "alerts") to every session subscribed to "alerts", within one hold of
  // the hub's lock; a session whose queue is full holds it for the next flushes.
  void PushAlert(const v1::Alert& alert);

  // Waits until no snapshot worker, slow list broadcast or background refresh runs (tests,
  // shut-down); false when `timeout` passed first.
  bool WaitIdle(std::chrono::nanoseconds timeout);

 private:
  struct session;
  struct queued;
  struct wire;
  struct snapshotSlot;
  using SessionPtr = std::shared_ptr<session>;
  using EnvelopePtr = std::shared_ptr<const v1::Envelope>;
  // An envelope as the queues hold it (hub_internal.h): one per envelope, shared by every session it
  // is offered to, so that each wire form is encoded once however many streams send it. Uncounted,
  // it does not count against hub_bytes: alerts, which are small, never dropped (a session holds
  // those that do not fit) and each one envelope for all sessions.
  using WirePtr = std::shared_ptr<const wire>;
  static WirePtr wireOf(EnvelopePtr env, bool counted = true);

  // A list's stored state, by plainKey: the rows last published on it, the base of the next delta
  // of each of its spellings. Shared with the cluster, which hands an unchanged row out again as
  // the same pointer.
  struct listState {
    std::shared_ptr<const kube::SharedRows> rows;
    // Held by a snapshot worker while it reads a list that has no rows yet, so that the spellings
    // and sessions joining it together read it once.
    std::shared_ptr<std::mutex> first;
    std::chrono::nanoseconds cost{0};  // how long its last broadcast (or first read) took
  };

  // ---- marks (mu_ held)
  void markExactLocked(const std::string& topic);
  void markPrefixLocked(std::string_view prefix);

  // ---- publishing. With a session `to`, publish computes the topic's snapshot for that session
  // (queued only while the session still waits for the topic whole); without, it broadcasts.
  void publish(const std::string& topic, const SessionPtr& to);
  // Broadcasts the list of `p` on all its spellings at once (they share its base); once per flush.
  // A slow list (HubOptions::slow_list) is broadcast on a thread of its own while the flush goes on:
  // a list of 42,000 pods takes up to 2 s when every row's readings moved, and the pods of one
  // namespace would wait for it. While that broadcast runs, and while a snapshot worker reads a list
  // for the first time, flushes leave the list to it and marked dirty.
  void publishRows(const parsedTopic& p);
  // The broadcast itself, by the list's one publisher: the flush, or the thread it handed it to.
  void broadcastRows(const std::string& key, const parsedTopic& p);
  // The first half of a list's broadcast: subscribers that hold the list's base get the changes of
  // objects alone (HubCluster::RowsKeepingReadings), which become the base; publishRows then sends
  // the rest. Nothing when the source keeps no such rows, or the list has no base yet.
  void publishObjectChanges(const std::string& key, const parsedTopic& p);
  void joinRows(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  void publishTriage(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  void publishJournal(const std::string& topic, const parsedTopic& p);
  void joinJournal(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  void publishBlob(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  // Sends a whole envelope (triage, blob): a broadcast goes to every subscriber when its content
  // changed since the last broadcast, and else only to those that wait for the topic whole.
  void sendWhole(const std::string& topic, EnvelopePtr env, const SessionPtr& to);
  // The topic's rows in row id order, each id once (put so when a source broke that promise).
  base::Result<std::shared_ptr<const kube::SharedRows>> topicRows(const parsedTopic& p);
  // The snapshot of `rows` labelled `topic`: the one built earlier for the same topic text and rows
  // while any queue still holds it, else built now (once, however many callers ask together).
  WirePtr snapshotOf(const std::string& topic, const std::shared_ptr<const kube::SharedRows>& rows);
  base::Result<boost::json::value> topicBlob(const std::string& topic, const parsedTopic& p);
  void sendErr(const std::string& topic, const std::string& text, const SessionPtr& to);
  // Offers an envelope to one queue without waiting; false when it did not fit. It fits while the
  // queue holds fewer than kQueueSize envelopes, fewer than queue_bytes encoded bytes and less than
  // its part of memory (partBytes), and then: within what its part has left, whatever other sessions
  // hold; beyond it, one envelope at a time until it is written, while the envelopes taken beyond
  // parts hold less than poolBound (unless another queue holds it beyond already), whatever its own
  // size, so that a list larger than a bound still goes out. Uncounted envelopes keep to the
  // first two bounds alone. The envelope a stream is writing counts in the session's part only when
  // it was taken within it. `reserved`: memory of the hub's room that the caller reserved for this
  // envelope (roomFor).
  bool offer(session& s, const WirePtr& env, std::size_t reserved = 0) const;
  // Room to build a list snapshot of `rows` rows for the session, before it is built: none (null)
  // when the snapshot, at the memory a row took in the last one built, would go beyond what the
  // session's part has left while the session holds such an envelope already or the hub has no room
  // for it; else a token that holds the hub's room for it until the snapshot is offered (or not), so
  // that the snapshot workers do not build at once what only one of them could queue.
  std::shared_ptr<const std::size_t> roomFor(session& s, std::size_t rows) const;
  // How much memory the envelopes taken beyond the sessions' parts may hold for the session to take
  // one more: the half of hub_bytes that the parts leave while it reads (a write of it ended within
  // the last second), else half of that, so that sessions that stopped reading (or never started)
  // leave the rest to those that read whatever else they hold.
  std::size_t poolBound(const session& s) const;
  // Whether offer could take an envelope now (it may still refuse a new one when others come first).
  bool mayOffer(const session& s) const;
  // The queue is at most half full (in envelopes, in bytes, in memory of its part), and when an
  // envelope beyond its part was refused for want of the hub's room, the hub has room again: worth
  // building a whole envelope for.
  bool hasRoom(const session& s) const;
  // A session's part of memory: kSessionShare-th of hub_bytes, or its even split of half of hub_bytes
  // among the live sessions when that is less. Every part together stays within half of hub_bytes.
  std::size_t partBytes() const;
  // Logs, once per session, that it fell behind (dropped an envelope of `topic`), and why.
  void noteBehind(session& s, const std::string& topic) const;
  // mu_ held: the session is live, subscribes to the topic and waits for it whole.
  static bool wantsWholeLocked(const session& s, const std::string& topic);
  // mu_ held: splits the topic's subscribers into those that hold its last envelope (`part`, only
  // when `changed`) and those that wait for it whole and have room (`whole`, only when `can_whole`;
  // they count as served from here on). Those left waiting keep the topic in behind_.
  void recipientsLocked(const std::string& topic, bool changed, bool can_whole, std::vector<SessionPtr>& part,
                        std::vector<SessionPtr>& whole);
  // mu_ held: queues a snapshot for a session that waits for the topic whole; false when it did not
  // fit (the session then waits on, and the topic is in behind_).
  bool queueSnapshotLocked(const SessionPtr& to, const std::string& topic, const WirePtr& env,
                           std::size_t reserved = 0);
  // Offers the envelope that `make` builds to the sessions that hold the topic's last envelope
  // (`part`) and to those that get it whole (`whole`, chosen by recipientsLocked); a session that
  // drops it waits for the topic whole. Of `whole`, those that have no room by now wait on without
  // being offered it. Nothing is built when no session could take it. `reserved`: the hub's room held
  // for the whole envelope (roomFor).
  void deliver(const std::string& topic, const std::function<WirePtr()>& make, const std::vector<SessionPtr>& part,
               const std::vector<SessionPtr>& whole, std::size_t reserved = 0);
  void deliver(const std::string& topic, EnvelopePtr env, const std::vector<SessionPtr>& part,
               const std::vector<SessionPtr>& whole);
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
  // The stored bases of lists that lost their last subscriber, freed once the hub's lock is released.
  using Released = std::vector<std::shared_ptr<const kube::SharedRows>>;
  void unsubscribeLocked(const SessionPtr& s, const std::string& topic, Released& released);
  // mu_ held: where the released bases go. After Close they are kept with the hub: the process is
  // ending, and freeing a list of 20,000 rows on the stream's way out would hold the server's drain.
  void releaseLocked(Released& released);
  // Computes one topic's snapshot for a session; when the session (or the hub) has no room in its
  // queues, leaves the topic to the flush, which sends it whole once there is room.
  void snapshotTopic(const std::string& topic, const SessionPtr& s);
  // mu_ held: the snapshot workers to start for the sessions waiting in turns_ (counted in workers_).
  std::size_t workersWantedLocked();
  void snapshotWorker();
  SessionPtr sessionByID(const std::string& id) const;
  void offerAlertLocked(const SessionPtr& s, const WirePtr& env, std::vector<std::string>& logs);
  void retryHeldAlerts();

  // ---- tasks
  void spawn(std::string label, std::function<void()> fn);

  // One Flush at a time: list bases change only under it, or in the one broadcast a flush handed a
  // slow list to (aside_); guards published_.
  std::mutex flush_mu_;
  std::set<std::string> published_;  // plainKeys of the lists the running flush has published

  const HubOptions opts_;
  base::Clock& clock_;
  MutedLookup muted_;                               // written once before serving
  std::atomic<std::shared_ptr<HubSource>> reg_;
  // Memory of the envelopes that queues hold (HubOptions::hub_bytes); shared with what they hold, which
  // may outlive the hub.
  const std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Of it, the memory of the envelopes taken beyond a session's part (poolBound), with the room that
  // snapshot workers reserved for such envelopes (roomFor).
  const std::shared_ptr<std::atomic<std::size_t>> pooled_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> live_{0};  // sessions_.size(), read by partBytes without the lock
  // The memory a row took in the last list snapshot built (roomFor); a pod row's to begin with.
  mutable std::atomic<std::size_t> row_charge_{4u << 10};

  mutable std::mutex mu_;  // guards every field below up to tasks_mu_
  std::map<std::string, SessionPtr> sessions_;       // live sessions by id
  std::map<std::string, std::set<SessionPtr>, std::less<>> subs_; // topic -> subscribers; a key only while non-empty
  // plainKey -> the subscribed topics with that key, however spelled; a key only while non-empty.
  std::map<std::string, std::set<std::string>, std::less<>> spellings_;
  std::set<std::string> dirty_;
  std::map<std::string, listState> lists_;          // by plainKey, while a spelling of the list is subscribed
  // Subscribed list topics -> their last snapshot (snapshotOf).
  std::map<std::string, std::shared_ptr<snapshotSlot>> snapshots_;
  // Topics that a subscriber waits for whole after a lost envelope (or a snapshot that did not fit):
  // each flush marks those of them dirty for which such a subscriber has room in its queue.
  std::set<std::string> behind_;
  // The id of the session whose waiting topics the last flush published first: the next flush
  // starts after it, so that sessions that wait are served in turn whatever their topics' text.
  std::string first_served_;
  std::map<std::string, std::uint64_t> blob_hash_;
  std::map<std::string, std::uint64_t> last_seq_;
  std::map<std::string, base::SysTime> failed_;     // topic -> when its last error went out
  std::set<std::string> scraping_;                  // topics whose background refresh runs
  std::set<std::string> aside_;                     // plainKeys of slow lists broadcast beside the flush
  std::multimap<base::SysTime, std::string> remarks_;  // refreshed topics to mark dirty at that time
  // Sessions with snapshots that no worker has taken yet, in the order in which the workers serve
  // them (one topic each, then to the back); each at most once.
  std::deque<SessionPtr> turns_;
  std::size_t workers_ = 0;                         // snapshot workers running
  bool closed_ = false;                             // Close has run
  Released retired_;                                // bases released after Close (see releaseLocked)

  std::mutex tasks_mu_;  // guards tasks_
  std::condition_variable tasks_cv_;
  int tasks_ = 0;        // snapshot workers and refreshes running
};

// A hub with empty tables and the given timings.
std::shared_ptr<Hub> NewHub(HubOptions options = {});

}  // namespace torvane::rpc
