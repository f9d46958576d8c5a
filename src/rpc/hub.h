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
// Admission: one rule, Hub::place, decides for every envelope offered to a session's queue whether
// it goes and from which room, and, before a whole envelope is built, whether it would go by its
// estimate (a list's rows at the memory a row took in the last snapshot built; for any other topic,
// its last whole envelope). H is HubOptions::hub_bytes, n the live sessions, a session's part
// min(H/8, H/(2n)), c the envelope's memory (its message and encoded forms; Hub::wire).
//
// The state the rule reads, and nothing else:
//   the session  ended (its stream is being ended, or its call has returned); its queue's envelopes
//                and bytes; what its part holds; the envelopes it holds from the pool; whether it
//                waits for the pool, and its turn (both below); which lists it holds rows of that
//                it waits for (its next envelope of those is a catch-up, a delta: see Refused)
//   its stream   it reads while no write of it has waited stall_after (else it is stalled), and
//                flows while none has waited stall_after / kFlowShare. A write waits from when its
//                first bytes were handed to the transport (never while the daemon encodes it), or
//                from the last bytes the stream took since; on the hub's steady clock. A session
//                reads from the moment it opens, and each piece of a large envelope that its
//                stream takes counts
//   the hub      what the parts hold together, what the pool holds, and the first turn (below)
//
//   envelope              | session reads                        | session stalled    | session ended
//   ----------------------+--------------------------------------+--------------------+--------------
//   any, its queue full   | refused                              | refused            | refused
//   (kQueueSize envelopes |                                      |                    |
//    or queue_bytes)      |                                      |                    |
//   alert (uncounted)     | queued                               | queued             | refused
//   c fits what its part  | queued in its part                   | queued in its part | refused
//   has left (*)          |                                      |                    |
//   a delta (**)          | queued from the pool, when it holds  | refused            | refused
//                         | no delta of the pool and the pool    |                    |
//                         | holds < H/2; else refused            |                    |
//   any other             | queued from the pool, when its       | refused            | refused
//                         | stream flows, it holds no whole      |                    |
//                         | envelope of the pool, no session of  |                    |
//                         | an earlier turn waits for the pool   |                    |
//                         | (***) and the pool holds < H/2;      |                    |
//                         | else refused                         |                    |
//
//   (*)   and the parts together hold at most H/2 with it: they do unless parts shrank as sessions
//         joined while others held theirs.
//   (**)  what builds on what the session holds: a list's delta, the journal's new entries, and a
//         list's catch-up (below). It goes while the session reads at all: a reader that pauses to
//         decode a large envelope (its stream no longer flows) gets its deltas, not its lists
//         again. One at a time, beside the whole it may be reading from the pool.
//   (***) an envelope that another session took from the pool already is free to take: it costs the
//         pool nothing.
//
// Waiting for the pool: a session waits while it names a topic whose content the rule refused for
// want of the pool's room (the pool full, a whole of the pool held already, an earlier turn, or the
// parts full). Hub::noteWait records every answer of the rule on a topic's content: the topic stops
// waiting when the rule lets it in (it goes out from any room), when the rule refuses it for another
// reason (the session stalled, its queue full), or when it is removed. "alerts" never waits. Of the
// sessions that wait, flow and hold no whole of the pool, the one of the first turn goes first
// (Hub::poolTurn: sessions whose streams have taken a whole envelope before those that have not, and
// of each, those that took fewer wholes from the pool); the first turn is found again at each flush
// and whenever a session's topics change. A session that waits for nothing holds no turn.
//
// Refused: an alert is held for the session (the newest kMaxHeldAlerts) and offered again at each
// flush; any other envelope is dropped for that session alone, which then waits for the topic whole
// and gets it at the first flush whose rule lets it in, while the other subscribers go on with
// deltas. A list's delta (or catch-up) refused for want of room while the session reads costs it
// less: the session keeps the rows it holds (the delta's base), and its next envelope of the list is
// its catch-up, the difference from them to the list's rows then, admitted as a delta. A reader
// slower than the list's changes (one that takes a large list at 0.5 MB/s while readings change)
// so gets the list whole once, then deltas. A delta refused because the session stalled or its queue
// is full costs it the list whole; a catch-up, never: the session keeps the rows it holds until it
// gets the list, subscribes to it again or ends (a stream that never reads again ends at its write
// deadline). Sessions that wait are served in one order a flush (Hub::turnOrderLocked): by their turns
// for the pool, then from the one after the session served first last time. No whole envelope is
// built for a session the rule would refuse it to, and a blob or triage board that no subscriber may
// take is not computed at all; the refreshes behind blobs that call the cluster (pack pages and
// tabs, pod scrapes, usage series) run at their own pace, series_every after the last one ended,
// however often their topics are published. A session that falls behind is logged once.
//
// The session that stops reading pays: when a session that reads waits for the pool because it is
// full, or for its part because the parts are full, every stalled session holding that room is
// ended at the next flush (Hub::cut): its queue is dropped and its stream ends, with an end message
// that says why when it is between envelopes, cut off when it is in the middle of one. Its client
// reconnects and gets its topics whole again. Sessions that stopped reading thus hold back one
// another only.
//
// The bound: the memory of the envelopes that queues hold and streams write stays within
//   H + the largest envelope:
// the parts hold at most H/2 (each envelope counted in full for every session that holds it), the
// pool less than H/2 before its last envelope (each counted once). A list larger than any bound so
// still goes out, one session at a time, and while it is written its reader's deltas go on. Alerts
// are not counted: each is one small envelope for all sessions, at most kQueueSize and
// kMaxHeldAlerts of them per session. Nor are the rows a session keeps for its catch-up: they are
// the list's rows as its base was when the session fell behind, shared with every session that fell
// behind at the same broadcast; what they keep alive beyond the list's rows now is the old form of
// the rows that changed since, until the session gets its catch-up or ends.
//
// The RPC service embeds the hub: its Events, UpdateTopics, PushAlert, Run, SetRegistry and the five
// dirty marks are the hub's.
//
// Thread safety: every public method may be called from any thread. One mutex guards the sessions,
// subscriptions, dirty set, stored list rows, hashes, journal positions, failed topics and running
// refreshes; it is never held while rows, triage, journal entries or blobs are computed or encoded,
// nor while logging; offers to queues (which never wait) happen under it only where a snapshot must
// be queued atomically with the check that its base is still current. What the rule last said of a
// session's topics (its waits for the pool) has a small lock of its own, taken after the hub's mutex
// and never before it, so that offers made without the hub's mutex record it too. Snapshots run on at most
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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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
  // The wall clock of mutes, and the steady clock of streams' waits, retries and refreshes; default:
  // the system's.
  base::Clock* clock = nullptr;
  std::chrono::nanoseconds retry_after = std::chrono::seconds(4);   // a failed topic is retried after
  // A refresh behind a blob starts at most this long after the last one of its topic ended, and its
  // topic is marked again then.
  std::chrono::nanoseconds series_every = std::chrono::seconds(5);
  std::chrono::nanoseconds flush_every = std::chrono::milliseconds(300);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(15);
  // A list whose last broadcast took at least this long is broadcast on a thread of its own, so that
  // the flush goes on with the other topics (see Hub::publishRows).
  std::chrono::nanoseconds slow_list = std::chrono::milliseconds(100);
  std::size_t queue_bytes = 64u << 20;  // encoded bytes a session's queue holds at most
  // Memory that the envelopes queued for all sessions hold at most, beyond one envelope (the table
  // above): an envelope's memory is its protobuf arena plus each encoded form it keeps (a list's
  // snapshot holds about nine times its encoded size).
  std::size_t hub_bytes = 160u << 20;
  // A session whose stream takes no bytes of a write for this long has stopped reading (the table
  // above). Longer than the pauses of a client that reads (decoding the largest list takes it a
  // second or two), short against the 45 s write deadline that would end it anyway.
  std::chrono::nanoseconds stall_after = std::chrono::seconds(3);
  // Threads that compute snapshots for all sessions together (Hub::kSnapshotWorkers); one makes the
  // order in which they go out the order of the sessions' turns alone.
  std::size_t snapshot_workers = 8;
};

class Hub final : public kube::Dirtier, public timeline::Notifier, public std::enable_shared_from_this<Hub> {
 public:
  static constexpr std::size_t kQueueSize = 512;            // envelopes per session
  static constexpr std::size_t kMaxHeldAlerts = 64;         // per session
  static constexpr std::size_t kSnapshotWorkers = 8;        // for all sessions together, by default
  static constexpr std::size_t kSlowListThreads = 4;        // lists broadcast beside the flush at once
  // A session's part of HubOptions::hub_bytes is at most this fraction of it (and less when more
  // than kSessionShare / 2 sessions split the half of it that the parts share).
  static constexpr std::size_t kSessionShare = 8;
  static constexpr int kContextsEveryTicks = 16;     // "contexts" is re-read every 16th flush
  // A session whose write under way has taken nothing for stall_after / kFlowShare gets no room in
  // the pool (see the table above).
  static constexpr int kFlowShare = 3;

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
  // Subscribed cluster|cr|key|... topics, and always cluster|crds. A core kind's resource key also
  // reaches the kind's list topics, and they its "cr" topics: both are one list (listOf).
  void MarkGVRDirty(std::string_view cluster, std::string_view gvr_key) override;
  // Subscribed cluster|list|kind|... topics, with the "cr" topics of the kind's resource key, and
  // always cluster|overview and cluster|triage.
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

  // What the envelopes that queues hold and streams write hold now (the bound at the top): the
  // parts' memory (each envelope in full for every session that holds it), the pool's, and all of it
  // (each envelope once). For tests and benchmarks.
  struct Memory {
    std::size_t parts = 0, pool = 0, total = 0;
  };
  Memory Held() const { return {parts_->load(), pooled_->load(), queued_->load()}; }

  // The state that the admission rule reads, as it stands now, and what the hub built for nothing:
  // for tests and benchmarks (a model of the rule checks its invariants against it).
  struct Audit {
    struct Session {
      std::string id;
      bool reads = false;  // its stream has not stalled
      bool flows = false;  // nor begun to
      std::vector<std::string> waiting;   // topics it waits for the pool for
      std::vector<std::string> whole;     // topics whose next envelope for it is whole
      std::optional<std::uint64_t> turn;  // its turn for the pool, while it waits
      std::size_t part = 0;               // what its part holds
      std::size_t pooled = 0;             // envelopes it holds from the pool
      bool pooled_whole = false;          // of them a whole
      std::size_t queued = 0;             // envelopes in its queue
      bool writing = false;               // its stream has a write under way
      bool ended = false;                 // its stream is being ended (it stopped reading)
    };
    std::vector<Session> sessions;  // live sessions, by id
    std::optional<std::uint64_t> first_turn;  // the turn that may take the pool's room now; none: any
    std::size_t largest = 0;  // the memory of the largest envelope queued so far
    // Whole envelopes built (once however many sessions they went to), and those of them that every
    // session they were built for refused.
    std::uint64_t wholes_built = 0, wholes_refused = 0;
  };
  Audit Inspect() const;

  // Waits until no snapshot worker, slow list broadcast or background refresh runs (tests,
  // shut-down); false when `timeout` passed first.
  bool WaitIdle(std::chrono::nanoseconds timeout);

 private:
  struct session;
  struct queued;
  struct wire;
  struct snapshotSlot;
  class counted;
  using SessionPtr = std::shared_ptr<session>;
  using EnvelopePtr = std::shared_ptr<const v1::Envelope>;
  // What an envelope is to the admission rule (the table at the top).
  enum class Content {
    kAlert,  // uncounted
    kWhole,  // a topic's whole content: a list's snapshot, a blob, a triage board, the latest entries
    kDelta,  // what builds on what the session holds: a list's delta, the journal's new entries
    kError,  // a topic's error, which carries no content
  };
  // An envelope as the queues hold it (hub_internal.h): one per envelope, shared by every session it
  // is offered to, so that each wire form is encoded once however many streams send it. Alerts do
  // not count against hub_bytes: they are small, never dropped (a session holds those that do not
  // fit) and each one envelope for all sessions.
  using WirePtr = std::shared_ptr<const wire>;
  static WirePtr wireOf(EnvelopePtr env, Content kind);
  // A whole envelope of `topic`, whose memory is then the estimate of the topic's next one
  // (wholeChargeLocked).
  WirePtr wholeOf(const std::string& topic, EnvelopePtr env);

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
  // ---- admission (the table at the top)
  // Where an envelope goes for a session, or why it does not.
  enum class Place {
    kPart,       // in its part
    kPool,       // from the pool
    kEnded,      // the session has ended, or its stream is being ended
    kQueueFull,  // its queue holds kQueueSize envelopes or queue_bytes
    kPartsFull,  // it fits the session's part, but the parts hold H/2 (and the pool has no room)
    kStalled,    // beyond its part, and its stream does not flow (a delta: it has stalled)
    kPoolHeld,   // beyond its part, and it holds an envelope of the pool of its kind already
    kPoolTurn,   // beyond its part, and a session of an earlier turn waits for the pool (poolTurn)
    kPoolFull,   // beyond its part, and the pool holds H/2
  };
  static bool Taken(Place p) { return p == Place::kPart || p == Place::kPool; }
  // A refusal for want of the pool's room: the session waits for the pool (noteWait).
  static bool ForPool(Place p) {
    return p == Place::kPartsFull || p == Place::kPoolFull || p == Place::kPoolHeld || p == Place::kPoolTurn;
  }
  // The rule: where an envelope of `kind` and memory `charge` (0: uncounted) goes for `s` now.
  // `reserved`: pool room the caller holds for it (roomFor); `in_pool`: another session took it from
  // the pool already, so it costs the pool nothing. Reads the state and changes nothing.
  Place place(const session& s, Content kind, std::size_t charge, std::size_t reserved = 0,
              bool in_pool = false) const;
  // Offers an envelope of `topic` to one queue without waiting, where `place` puts it: the room it
  // took, or why it did not go (noted: noteWait). The envelope a stream writes stays in its room until
  // written.
  Place offer(session& s, const std::string& topic, const WirePtr& env, std::size_t reserved = 0);
  // The pool's room to build a list snapshot of `rows` rows of `topic` for the session, before it is
  // built, at the memory a row took in the last one built: null when `place` refuses it (noted);
  // else a share that holds the pool's room for it (none, when it fits the session's part) until the
  // snapshot is offered, so that the snapshot workers do not build at once what only one of them
  // could queue.
  std::shared_ptr<const counted> roomFor(session& s, const std::string& topic, std::size_t rows);
  // Whether `place` lets a whole envelope of `topic` of about `charge` in now (noted): worth building
  // one.
  bool mayTake(session& s, const std::string& topic, std::size_t charge);
  // Records the rule's answer on content of `topic` for `s`: refused for want of the pool's room,
  // the session waits for the pool for that topic; any other answer ends that wait.
  void noteWait(session& s, const std::string& topic, Place where);
  // Whether `s` waits for the pool now (for any topic), and for want of what: `full`, a refusal
  // because the pool or the parts were full; `parts`, because the parts were.
  static bool waitsForPool(const session& s, bool* full = nullptr, bool* parts = nullptr);
  // How long its stream's write under way has taken nothing, in ns (0: no write under way, or its
  // first bytes are not with the transport yet).
  std::int64_t waitedNs(const session& s) const;
  // Its turn for the pool's room, the lower the sooner: sessions whose streams have taken a whole
  // envelope before those that have not, and of each, those that took fewer wholes from the pool
  // first, so that the pool serves sessions in turn and one that sits on what it took waits longest.
  static std::uint64_t poolTurn(const session& s);
  // mu_ held: the first turn among the sessions that wait for the pool, flow and hold no whole of it
  // (UINT64_MAX: none), stored where `place` reads it.
  void firstTurnLocked();
  // mu_ held: the live sessions in the order in which they are served this flush: by their turns for
  // the pool, then from the one after first_served_.
  std::vector<SessionPtr> turnOrderLocked() const;
  // Its stream has taken no bytes of a write under way for stall_after.
  bool stalled(const session& s) const;
  // Its stream takes what it is given: no write under way has waited stall_after / kFlowShare.
  bool flowing(const session& s) const;
  // The hub's steady clock in ns since its epoch, as the sessions' stream times are kept.
  std::int64_t nowNs() const;
  // A session's part: min(H/8, H/(2n)) for n live sessions, so that every part together stays within
  // half of hub_bytes.
  std::size_t partBytes() const;
  // Ends the stream of a session that stopped reading: it takes nothing more, its queue is dropped
  // now, and on its stream's executor the write under way is cut off (the envelope it was writing
  // goes when that write returns), or, between envelopes, the call ends with `why`.
  void cut(const SessionPtr& s, std::string why);
  // At the start of a flush: when sessions that read wait for room that is still short (the pool, or
  // the parts), ends the stalled sessions that hold it.
  void reclaim();
  // How the Events call of a session that `cut` ended ends: resource_exhausted with the reason.
  base::Status cutStatus(const session& s);
  // Logs, once per session, that it fell behind (dropped an envelope of `topic` of `kind`), and why.
  void noteBehind(session& s, const std::string& topic, Place why, Content kind = Content::kWhole) const;
  // mu_ held: the estimate of the topic's whole envelope for the session: a list's rows at the
  // memory a row took in the last snapshot built; any other topic's last whole envelope. At least 1
  // byte, so that what was never built still needs room in a part.
  std::size_t wholeChargeLocked(const session& s, const std::string& topic) const;
  // mu_ held: the session is live, subscribes to the topic and waits for it whole.
  static bool wantsWholeLocked(const session& s, const std::string& topic);
  // mu_ held: splits the topic's subscribers into those that hold its last envelope (`part`, only
  // when `changed`) and those that wait for it whole and may take it (`whole`, only when a whole
  // envelope of about `whole_charge` goes out; they count as served from here on). Those left
  // waiting keep the topic in behind_.
  void recipientsLocked(const std::string& topic, bool changed, std::optional<std::size_t> whole_charge,
                        std::vector<SessionPtr>& part, std::vector<SessionPtr>& whole);
  // mu_ held: the sessions in the order the last flush served sessions in (served_order_), those it
  // did not know last, by id.
  void inTurnLocked(std::vector<SessionPtr>& sessions) const;
  // mu_ held: whether any subscriber of the topic may take its whole envelope now, by its estimate.
  // When none may, none is built: each waits for it whole (noted), and the topic is in behind_.
  bool anyMayTakeLocked(const std::string& topic);
  // mu_ held: queues a whole envelope for a session that waits for the topic whole (offer); when it
  // did not go, the session waits on and the topic is in behind_.
  Place queueSnapshotLocked(const SessionPtr& to, const std::string& topic, const WirePtr& env,
                            std::size_t reserved = 0);
  // Offers the envelope that `make` builds to the sessions that hold the topic's last envelope
  // (`part`) and to those that get it whole (`whole`, chosen by recipientsLocked); a session that
  // is refused it waits for the topic whole (waitWhole). Nothing is built when every one has ended.
  // `reserved[i]`: the pool's room held for whole[i] (roomFor); none when empty. `base`: for a
  // list's delta, the rows it builds on; `catch_up`: the delta is the catch-up of sessions that
  // hold `base`.
  void deliver(const std::string& topic, const std::function<WirePtr()>& make, const std::vector<SessionPtr>& part,
               const std::vector<SessionPtr>& whole, const std::vector<std::size_t>& reserved = {},
               const std::shared_ptr<const kube::SharedRows>& base = nullptr, bool catch_up = false);
  // The sessions, each refused an envelope of the topic for the reason beside it, wait for the
  // topic whole (again): their next envelope of it is whole, and the topic is in behind_. Those
  // refused a list's delta built on `base` for want of room, and those refused their catch-up for
  // any reason, keep `base` as the rows they hold (since): they get the difference from them
  // instead.
  void waitWhole(const std::string& topic, const std::vector<std::pair<SessionPtr, Place>>& sessions,
                 const std::shared_ptr<const kube::SharedRows>& base = nullptr, bool catch_up = false);
  // A whole envelope was built for sessions: `taken`, one of them at least took it (Audit).
  void noteWholeBuilt(bool taken);
  // Runs `fn` on a thread of its own for the topic, unless one runs already or the last one ended
  // less than series_every ago.
  void refreshInBackground(const std::string& topic, std::function<void()> fn);
  void refreshEnded(const std::string& topic);
  base::Result<std::shared_ptr<HubSource>> registry() const;
  base::Result<std::shared_ptr<HubCluster>> clusterFor(const std::string& ctx);

  // ---- sessions
  // A new session whose Events call runs on `ex`.
  base::Result<SessionPtr> attach(const std::string& id, boost::asio::any_io_executor ex);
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
  // Runs fn on a thread of its own, counted in tasks_; false when no thread could be started (then
  // fn never runs and nothing stays counted).
  [[nodiscard]] bool spawn(std::string label, std::function<void()> fn);
  // Starts the snapshot workers that the waiting sessions want (workersWantedLocked); those that
  // cannot be started are left to the next flush.
  void startWorkers();

  // One Flush at a time: list bases change only under it, or in the one broadcast a flush handed a
  // slow list to (aside_); guards published_.
  std::mutex flush_mu_;
  std::set<std::string> published_;  // plainKeys of the lists the running flush has published

  const HubOptions opts_;
  base::Clock& clock_;
  MutedLookup muted_;                               // written once before serving
  std::atomic<std::shared_ptr<HubSource>> reg_;
  // Memory of the envelopes that queues hold, each once; shared with what they hold, which may
  // outlive the hub.
  const std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
  // The pool's memory: the envelopes taken beyond a session's part, each once, with the room reserved
  // for such envelopes before they are built (roomFor).
  const std::shared_ptr<std::atomic<std::size_t>> pooled_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> live_{0};  // sessions_.size(), read by partBytes without the lock
  // The memory that the sessions' parts hold, each envelope in full for every session that holds it
  // (place); shared with what they hold, which may outlive the hub.
  const std::shared_ptr<std::atomic<std::size_t>> parts_ = std::make_shared<std::atomic<std::size_t>>(0);
  // The first turn (poolTurn) among the sessions that wait for the pool (firstTurnLocked): sessions
  // of a later turn get no pool room meanwhile. UINT64_MAX: none waits.
  std::atomic<std::uint64_t> pool_turn_{UINT64_MAX};
  // Audit: whole envelopes built, and those that every session they were built for refused; the
  // largest envelope queued.
  std::atomic<std::uint64_t> wholes_built_{0}, wholes_refused_{0};
  std::atomic<std::size_t> largest_{0};
  // The memory a row took in the last list snapshot built (roomFor); a pod row's to begin with.
  mutable std::atomic<std::size_t> row_charge_{4u << 10};
  // The memory a snapshot of `rows` rows will take, before it is built, by row_charge_.
  std::size_t snapshotCharge(std::size_t rows) const { return rows * row_charge_.load(); }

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
  // Session id -> its place in the order the last flush served sessions in (turnOrderLocked), which
  // a list's broadcast follows for its spellings.
  std::map<std::string, std::size_t> served_order_;
  std::map<std::string, std::uint64_t> blob_hash_;
  // Subscribed topics but lists -> the memory of their last whole envelope: what the next one is
  // estimated at (wholeChargeLocked).
  std::map<std::string, std::size_t> whole_charge_;
  std::map<std::string, std::uint64_t> last_seq_;
  // Times below are the clock's steady ones.
  std::map<std::string, base::SteadyTime> failed_;  // topic -> when its last error went out
  std::set<std::string> scraping_;                  // topics whose background refresh runs
  std::map<std::string, base::SteadyTime> refreshed_;  // topic -> when its last refresh ended
  std::set<std::string> aside_;                     // plainKeys of slow lists broadcast beside the flush
  std::multimap<base::SteadyTime, std::string> remarks_;  // refreshed topics to mark dirty at that time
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
