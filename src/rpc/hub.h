// The streaming hub: the daemon's main loop towards its clients. A client opens one `Events` stream
// with a session id and topics (grammar in topic.h), changes them with `UpdateTopics`, and receives
// envelopes: a snapshot of each topic, then only what changed (list deltas, journal batches, triage
// data and blobs when their content changed), alerts, and an empty heartbeat every 15 s.
//
// The cluster model reports changes by marking topics dirty (the hub is its kube::Dirtier and the
// journal's Notifier); every 300 ms the flush computes each dirty topic that has subscribers from the
// clusters (through HubSource), once for all of them, and stores the result as the topic's current
// content. It never waits on a client.
//
// Subscriptions are by the topic text as sent, and every envelope carries that text as its topic.
// A list is stored by its decoded fields (plainKey): however many spellings name it, it is read,
// stored and compared once, and its spellings share its versions. Dirty marks are kept by key too: a
// change marked while one spelling held the list reaches the spellings that hold it at the flush,
// one named after the mark included.
//
// A list's version only moves forward. Its publishers (the flush, the thread a slow list's broadcast
// runs on, and the snapshot worker that reads it first) take a ticket before they read its rows: the
// list's generation (a list that lost its last subscriber and got a new one starts a new generation)
// and its current version, the base of their change. They store only while both still stand;
// otherwise they drop what they read and mark the list again. Blobs, triage boards and journals are
// stored under the topic's subscription epoch read before they were computed, and a session's own
// snapshot of one stands for the content stored whose read began before its own (also when that was
// stored after its ticket was taken), so that only content read after it reaches the session after
// it. A blob or triage board only moves forward too: a broadcast whose read began
// before that of the content stored, or of a snapshot a subscriber holds or is to get, is dropped and
// the topic marked again (reads are ordered hub-wide, as the lists' are); and a session gets what the
// topic holds only when its read began after that of what the session holds.
//
// Sessions hold versions, not queues. Per topic a session keeps what it was last sent: a list's
// version, a blob's (or triage board's) generation, the journal's sequence number. Whenever its
// stream can take more, the session's Events call pulls the next topic that has something newer for
// it (Hub::pullLocked): the first in the order in which its topics became ready, alerts among them,
// whose envelope is small (up to connect::kProgressBytes) or that has been ready for kLargeWaitsAtMost,
// else the first; while a topic the session named less than kHoldForNew ago is still being made, it
// starts no large write (but one that has waited that long). What it pulls:
//   a list     the broadcast step from the version it holds to the next, when that is the current
//              one (one change, shared by every session at that version); one coalesced delta from
//              its version to the current one when it holds an older version the hub still keeps;
//              the list whole (a snapshot of the current version) when it holds none, or one the
//              hub no longer keeps;
//   a blob     the current envelope, when its generation differs from the one the session holds;
//   a journal  the next broadcast batch after the entry it holds; the latest entries whole when it
//              holds none or its entry is older than the batches the hub keeps.
// A journal's position and batches are numbers of one cluster object's journal (HubCluster::
// Instance). A context connected anew is a new object whose journal numbers anew: when the hub reads
// another object, or a newest number below its position, the journal starts over from the new
// journal's latest entries, whole for every subscriber. A list of a kind that the cluster has not
// listed yet (its first listing, also after the context was connected anew) keeps its version: it is
// read again once the listing's end marks it, and goes out as one change. A triage board or overview
// that shows content keeps it, with the reason, while a kind it reads has not listed at the
// context's current cluster, within the hold: as long as the kind's listing makes headway, else
// until the cluster has been listing kube::kHoldBound (a context connected anew); past the
// cluster's bound, one that has nothing to show without that kind (the context's first connection)
// is computed from the kinds that listed, and past the hold any is, and follows the cluster from
// then on. What a board or overview showed stays with the hub after its last subscriber left (the
// last kParkedViews of them), so that one opened again holds or follows as one kept open does.
// A session's first envelope of a topic (after it subscribed, or named the topic again) is whole, and
// every later one builds on what it was sent: no delta reaches a session before its snapshot, none is
// lost between. A session that falls behind gets one coalesced delta, never its list again, while its
// version is kept. Sessions never wait for one another, and a stream that is slow only delays itself.
//
// Alerts alone are queued: each session has a queue of kQueueSize alert envelopes,
// filled without waiting; an alert that does not fit is held (the newest kMaxHeldAlerts) and offered
// again at each flush.
//
// Errors. A client shows an envelope's error until a later envelope of the topic with a payload
// supersedes it; so the reason goes after the content it is about. An error of a topic goes to its
// subscribers once each, after whatever content the session has to pull of the topic. A topic's
// standing error (a list whose listing or read fails, or whose kind the server refuses for good or
// fails to watch since it listed; a type gone; a triage board or overview computed while a kind it
// reads has such an error or did not list; a blob or journal whose last broadcast failed) follows every
// payload of the topic that a session pulls, so that its client shows it while it stands; when it
// clears, a session whose client shows an error of the topic gets a payload that supersedes it: the
// list's version again as an empty change, the blob or board it holds again, an empty journal batch.
//
// Lists on the wire. A list envelope is never built as a message: it is a small head plus references
// to the rows of a version or a change (list_wire.h). Each row keeps its wire forms (Protocol Buffers
// and JSON), made once, by the flush or a snapshot worker for the codecs its subscribers read, and
// shared by every envelope and session; the stream writes the envelope piece by piece from them
// (connect::AssembledMessage), holding one piece at a time, uncompressed when it is large. A version
// of a list shares its runs of rows with the versions before it (ListVersion), so a stream that writes
// an older version holds the runs that changed since, not a copy of the list.
//
// The memory rule. Beside its current rows, each list keeps the changes since the oldest version a
// subscriber holds (its history), and streams hold the version they write until it is through. Both
// keep rows alive that the list no longer shows: a change holds the rows it put, which later changes
// may replace, and a stream the rows of its version. The list's kept bytes are what it retired (every
// row it replaced or removed, counted at RowCharge) since its oldest anchor: the version after its
// history's first change, or a version that one of its streams which stopped reading (no bytes taken
// for stall_after) writes, whichever is older. An upper bound: a row put and replaced since then may
// be held by nothing. The budget is HubOptions::history_bytes, over all lists. At each flush, and
// whenever a list stores a version, while the lists keep more:
//   - in the list that keeps most, when its anchor is its history, the history's oldest change goes:
//     the sessions that held that version get the list whole at their next pull, from the current
//     rows, at no extra memory;
//   - when its anchor is a stream that stopped reading, that stream is ended (Hub::cut): its client
//     reconnects and gets its topics whole.
// A stream that reads is no anchor: a stream that takes a few hundred KB every few seconds is a
// reader, it delays no one and is never ended, and the history goes on being trimmed while it
// writes. What it holds goes when its write is through; it then pulls the coalesced delta from the
// version it wrote while the history still has it, else the list whole.
// The bound: the current rows and their forms + history_bytes + one piece (kProgressBytes) per
// stream + the readers' term: each stream that reads holds the rows of the version it writes that
// the list no longer shows, at most one list's rows, shared by every stream that writes that version
// or one near it. The readers' term is counted (Memory::readers, Audit::List::readers: the rows of the
// versions and changes that streams which read write that the list's current version does not show,
// each row once) and reported in the daemon's statistics beside the kept bytes. A stream that writes a version of a list's earlier generation
// (or of a list whose state is gone) is not measured by the list's retired rows: it counts its own
// estimate, taken when it pulled (its rows, by a sample of them), in the kept bytes while it has
// stopped reading (and it is ended first when the lists keep too much), in the readers' term while it
// reads. Alerts are not counted: each is one small envelope for all sessions, at most kQueueSize +
// kMaxHeldAlerts of them per session.
//
// A worked example. A list of 20,000 rows is at version 40. Sessions A and B hold 40. A flush sees 12
// pods change: it diffs them (change 40->41: 12 upserts; it retires the 12 rows they replace), stores
// version 41, which shares all runs of 40 but the few that hold the 12, and marks the topic ready
// for A and B. A, idle, pulls at once: it holds 40, the history's step from 40 is the last one, so
// it gets that change, shared, and now holds 41. B is writing another topic's envelope, slowly. Two
// more flushes bring 42 and 43. B pulls: it holds 40; the history holds 40->41, 41->42, 42->43; B
// gets one delta coalescing the three (each id's last row; a pod created and deleted meanwhile
// appears in none of it) and holds 43. At the next flush both hold 43 and the history is trimmed to
// nothing. Had B stopped reading for minutes while the rows churned, the history from 40 would have
// grown past the budget and been trimmed; B, not writing that list, would then get the list whole at
// its next pull, once, from the current version.
//
// The RPC service embeds the hub: its Events, UpdateTopics, PushAlert, Run, SetRegistry and the five
// dirty marks are the hub's.
//
// Thread safety: every public method may be called from any thread. One mutex guards the sessions,
// subscriptions, dirty set, list versions and histories, blob and journal states, failed topics and
// running refreshes; it is never held while rows, triage, journal entries or blobs are computed or
// encoded, nor while logging, nor while a stream writes. Snapshots run on at most snapshot_workers
// threads for all sessions together, which take one topic of each waiting session in turn and skip
// sessions that have ended; a worker in the middle of a topic serves no other meanwhile, so more are
// started beside it while topics wait. No worker waits for another: the sessions that join a list that
// a worker reads first leave the read to it, and its store readies them all. When no worker can be
// started, the flush computes the waiting snapshots itself, after it published and for at most
// kFlushSnapshots, never one that would wait for a context's build. Background refreshes (pack pages and tabs, pod
// scrapes, usage series) run on a thread each, at most one per topic. Row forms are made by the
// publisher that stores a version (for every codec its subscribers read) and by the snapshot worker of
// a session that joins a list, never by a stream (FormsMadeAtOpen counts those a stream had to make).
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
#include "src/rpc/list_wire.h"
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
  // What the lists may keep beyond their current rows, over all lists (the memory rule above).
  std::size_t history_bytes = 64u << 20;
  // A stream that takes no bytes of a write for this long has stopped reading: when what it writes
  // keeps the lists beyond their budget, it is ended (the memory rule above). What the hub sees taken
  // is what the client's kernel acknowledged, and a receive buffer that the kernel grew to tens of MB
  // (tcp_rmem), once full, opens again only after the client read about a sixteenth of its window:
  // one or two MB, some 15 s for a client that takes 300 KB every 2 s. Shorter than the transport's
  // write deadline (45 s), which ends a write that takes nothing anyway.
  std::chrono::nanoseconds stall_after = std::chrono::seconds(30);
  // Threads that compute snapshots for all sessions together (Hub::kSnapshotWorkers).
  std::size_t snapshot_workers = 8;
  // For tests and benchmarks: called, when set, where the hub holds none of its locks between two
  // steps of a flush, a list's broadcast, a publish or a snapshot worker, first on every thread the
  // hub starts (with the thread's label), and last on it (with Hub::kThreadEnded, once the thread
  // no longer counts in Hub::Tasks; WaitIdle still waits for the call), with the point's name, so that a model can act as a client
  // right there, or hold the thread (but at its end). Must not call Flush.
  std::function<void(std::string_view where)> step = {};
};

class Hub final : public kube::Dirtier, public timeline::Notifier, public std::enable_shared_from_this<Hub> {
 public:
  static constexpr std::size_t kQueueSize = 512;            // alert envelopes per session
  static constexpr std::size_t kMaxHeldAlerts = 64;         // per session
  static constexpr std::size_t kSnapshotWorkers = 8;        // for all sessions together, by default
  static constexpr std::size_t kSlowListThreads = 4;        // lists broadcast beside the flush at once
  static constexpr int kContextsEveryTicks = 16;            // "contexts" is re-read every 16th flush
  static constexpr std::size_t kJournalBatches = 64;        // broadcast batches a journal topic keeps
  // Triage boards and overviews that nobody subscribes any more whose content the hub keeps (the
  // ones left last), so that a view opened again shows what one kept open would (Hub::parked_).
  static constexpr std::size_t kParkedViews = 16;
  // A session that named topics waits this long at most for them, before it starts a large write of
  // others (larger than connect::kProgressBytes): the small lists it just opened go first.
  static constexpr std::chrono::milliseconds kHoldForNew{200};
  // How long a ready topic whose envelope is large waits at most behind small ones (hub clock).
  static constexpr std::chrono::seconds kLargeWaitsAtMost{1};
  // What a flush spends at most on snapshots when no worker can be had (at least one topic).
  static constexpr std::chrono::milliseconds kFlushSnapshots{100};
  // The step hook's name for the end of a thread the hub started (HubOptions::step).
  static constexpr std::string_view kThreadEnded = "thread ended";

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
  // Each topic, subscribed or not (a mark is kept by key until the next flush, which publishes the
  // spellings subscribed then; with none, it is dropped).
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
  // Ends every Events stream, those that start later at once: what each session has ready still goes
  // out, then the call returns Ok. A waiting call holds its whole coroutine stack (and through it the
  // service and the hub) in its session, which the hub owns: once the I/O threads have stopped,
  // nothing else would ever release it.
  void Close();
  // One pass: offers held alerts again, keeps the lists to their budget (the memory rule), marks
  // failed topics due for a retry and topics whose refresh ended series_every ago, then publishes
  // every dirty topic that has subscribers. Passes do not overlap.
  void Flush();

  // ---- the API.
  // The event stream of one session. Refusals: invalid_argument "session_id required" or a topic
  // refusal (topic.h); already_exists when the id is streaming already. Runs until the client leaves
  // (then Ok) or a write fails (that error); resource_exhausted when the hub ended it (the memory
  // rule).
  boost::asio::awaitable<base::Status> Events(connect::CallContext& ctx, const v1::EventsRequest& request,
                                              connect::ServerStream<v1::Envelope>& stream);
  // Removes, then adds topics of a live session; the added topics' snapshots follow on the stream,
  // one per distinct topic (a topic named twice, or already held, gets one fresh snapshot). Refusals:
  // not_found for an unknown session or one that ended meanwhile; invalid_argument for a topic
  // refusal of the `add` list, or when the session would hold more than 512 topics or topics of more
  // than 8 contexts.
  boost::asio::awaitable<base::Result<v1::UpdateTopicsResponse>> UpdateTopics(connect::CallContext& ctx,
                                                                              const v1::UpdateTopicsRequest& request);
  // Offers the alert (topic "alerts") to every session subscribed to "alerts", within one hold of
  // the hub's lock; a session whose queue is full holds it for the next flushes.
  void PushAlert(const v1::Alert& alert);

  // What the lists keep beyond their current rows (the memory rule), for the daemon's statistics,
  // tests and benchmarks: the kept bytes of all lists together, those of the changes their histories
  // hold, how many changes those are, and what the streams that read hold beside them (the rows
  // their lists retired since the versions they write).
  struct Memory {
    std::size_t kept = 0, history = 0, changes = 0, readers = 0;
  };
  Memory Held() const;

  // The state the hub serves sessions from, as it stands now: for tests and benchmarks (a model of
  // the hub checks its invariants against it).
  struct Audit {
    struct Session {
      std::string id;
      bool reads = false;                 // its stream has not stalled
      bool writing = false;               // a write of it is under way
      bool ended = false;                 // the hub ended its stream (the memory rule)
      bool holding = false;               // it waits for topics it named before a large write
      std::vector<std::string> ready;     // topics it has something to pull of, in its order
      std::vector<std::string> whole;     // topics whose next envelope for it is whole
      std::size_t alerts = 0, held_alerts = 0;
    };
    struct List {
      std::string key;
      std::uint64_t version = 0;    // current; 0: not read yet
      std::size_t rows = 0;
      std::size_t changes = 0;      // in its history
      std::size_t kept = 0;         // its kept bytes
      bool reader_older = false;    // a stream that reads writes an older version (beside it)
      std::size_t readers = 0;      // what the streams that read and write it hold beyond its rows
      std::size_t loose_readers = 0;  // of those, the estimates of writes of its earlier generations
      std::shared_ptr<const ListVersion> current;  // null: not read yet
    };
    std::vector<Session> sessions;  // live sessions, by id
    std::vector<List> lists;        // by key
    std::size_t kept = 0;           // all lists' kept bytes
    std::size_t readers = 0;        // all lists' bytes held by streams that read
    std::size_t tasks = 0;          // snapshot workers, slow list broadcasts and refreshes running
  };
  Audit Inspect() const;

  // Waits until no snapshot worker, slow list broadcast or background refresh runs (tests,
  // shut-down); false when `timeout` passed first.
  bool WaitIdle(std::chrono::nanoseconds timeout);
  // How many of those run now (Audit::tasks), without the rest of Inspect's work.
  std::size_t Tasks() const;

 private:
  struct session;
  struct listState;
  struct blobState;
  struct parkedView;  // a triage board's or overview's content kept (parked_)
  struct journalState;
  struct listTicket;
  struct pulled;
  using SessionPtr = std::shared_ptr<session>;
  // What the holder of the hub's lock lets go of (a list that lost its last subscriber, the version
  // a new one replaces, the changes a history drops): freed once the lock is released, as freeing
  // the rows of a list of 20,000 takes a while that nobody should wait for.
  using Released = std::vector<std::shared_ptr<const void>>;
  using EnvelopePtr = std::shared_ptr<const v1::Envelope>;
  // An envelope as sessions share it: each wire form encoded once however many streams send it.
  using WirePtr = std::shared_ptr<const connect::SharedMessage>;
  static WirePtr wireOf(EnvelopePtr env);
  // A topic's kind, as a session pulls it.
  enum class Kind { kList, kBlob, kJournal, kAlerts, kOther };
  static Kind kindOf(const std::optional<parsedTopic>& p);

  // ---- marks (mu_ held). A mark is kept by key (dirty_).
  void markKeyLocked(std::string_view key);
  // The key of a subscribed topic text; nothing for one nobody subscribes.
  void markTopicLocked(std::string_view topic);
  // Every key that begins with the prefix, and the key of every subscribed topic text that does.
  void markPrefixLocked(std::string_view prefix);

  // ---- publishing. With a session `to`, publish computes the topic's snapshot for that session;
  // without, it broadcasts.
  void publish(const std::string& topic, const SessionPtr& to);
  // Broadcasts the list of `p` on all its spellings at once (they share its versions); once per
  // flush. A slow list (HubOptions::slow_list) is broadcast on a thread of its own while the flush
  // goes on: a list of 42,000 pods takes up to 2 s when every row's readings moved, and the pods of
  // one namespace would wait for it. While that broadcast runs, and while a snapshot worker reads a
  // list for the first time, flushes leave the list to it and marked dirty.
  void publishRows(const parsedTopic& p);
  // The broadcast itself, by `publisher` (the flush, or the thread it handed the list to).
  void broadcastRows(const std::string& key, const parsedTopic& p, std::string_view publisher);
  // The first half of a list's broadcast: the rows with the changes of objects alone
  // (HubCluster::RowsKeepingReadings) become a version of their own; broadcastRows then stores the
  // rest. Nothing when the source keeps no such rows, or the list has no version yet.
  void publishObjectChanges(const std::string& key, const parsedTopic& p, HubCluster& c, listTicket& ticket,
                            std::string_view publisher);
  // Whether the list of `p` is in at the cluster object `c` (HubCluster::Listed), which the caller
  // got once for its whole publish: its standing error when it is (empty: none); nullopt while it
  // waits, its subscribers told why when the cluster says (listFailed).
  std::optional<std::string> listIn(const std::string& key, const parsedTopic& p, HubCluster& c);
  // One read of the list's rows on `c` (beginRead under the ticket; `read_step` names the step hook
  // after it), once listIn said it is in. The rows to store; nullopt when there are none to store:
  // the read failed, and its subscribers were told why (listFailed); or `c` is no longer the
  // context's cluster, and the list is marked to be read again. A type no longer served (a custom
  // resource's definition deleted) reads as no rows, and its subscribers are told why. A read that
  // succeeds makes `standing` (listIn's) the list's error: it goes to the subscribers when it is new
  // to the list, and follows each version; an empty one supersedes what they show.
  std::optional<kube::SharedRows> readList(const std::string& key, const parsedTopic& p, HubCluster& c,
                                           listTicket& ticket, std::string_view read_step,
                                           const std::string& standing);
  // The list's read failed: the error goes to every subscriber of each spelling of it, and stands
  // with its version (a session that joins gets it too) until a read succeeds; the list is tried
  // again retry_after later.
  void listFailed(const std::string& key, const std::string& text);
  // Whether `c` is still the context's cluster (HubSource::Current), so that what was read of it
  // may be stored. A context connected anew has another one, whose rows, journal and boards are read
  // again; what the old one shows may already be its emptied caches.
  bool stillCurrent(const std::string& ctx, HubCluster& c);
  // mu_ held: the list's state, made (a new generation) when it has none.
  listState& listLocked(const std::string& key);
  // mu_ held: what a publisher of the list takes before it reads the list's rows; none when no
  // spelling of the list is subscribed.
  std::optional<listTicket> ticketLocked(const std::string& key);
  // Right before each read of the list's rows under the ticket: when it began.
  void beginRead(listTicket& ticket);
  // Stores `fresh` (in row id order, each id once) as the list's next version after the ticket's
  // base, with the change between them, while the ticket still stands: the list's generation and
  // current version are those it was taken with. Otherwise drops them and marks the list again,
  // logging when the list's rows were read after these. Returns whether it stored; the ticket's
  // base is then the version stored. A row of `fresh` equal to the base's is replaced by the
  // base's, which keeps its wire forms; the forms that the subscribers' codecs need are made
  // before the version goes out.
  bool storeVersion(const std::string& key, listTicket& ticket, kube::SharedRows fresh, std::string_view publisher);
  // The codecs that the list's subscribers read (mu_ held).
  std::set<connect::Codec> codecsLocked(const std::string& key) const;
  // An error of the list, to every subscriber of each spelling of it (recorded as sendErr does).
  void sendListErr(const std::string& key, const std::string& text, bool record = true);
  void joinRows(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  // What a publisher of a blob, triage board or journal takes before it computes the topic: the
  // topic's subscription epoch (a topic unsubscribed by all and subscribed again is a new epoch), and
  // the generation of the content stored then. 0 epoch: nobody subscribes it.
  struct wholeTicket {
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    // When its publisher began to read what it computes (reads_, taken right before the read).
    std::uint64_t read = 0;
  };
  wholeTicket wholeTicketLocked(const std::string& topic) const;
  void publishTriage(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  void publishJournal(const std::string& topic, const parsedTopic& p);
  void joinJournal(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  // Builds the journal's latest entries whole and stores them as the topic's whole, unless the
  // broadcast position moved while they were read; whether it stored them.
  bool storeJournalWhole(const std::string& topic, const parsedTopic& p, HubCluster& cluster);
  void publishBlob(const std::string& topic, const parsedTopic& p, const SessionPtr& to);
  // What a triage board or overview was computed from: why it may lack objects (empty: none), and
  // the kinds it reads that had not listed (ViewListing). Other blobs have neither.
  struct viewRead {
    std::string error;
    std::vector<std::string> lacking;
    // Computed past the hold of what the topic showed (ViewListing::hold_over): stored over it.
    bool hold_over = false;
  };
  // Stores a whole envelope (triage, blob) computed under `ticket` as the topic's content: a new
  // generation when its content changed since the last one stored, and ready for every subscriber
  // that does not hold it. A snapshot for one session goes to it alone, stamped with the ticket's
  // generation, so that content stored meanwhile still reaches it. Dropped when the topic's epoch
  // changed meanwhile (a broadcast then marks the topic again), and a broadcast when a read stored
  // (or a subscriber's snapshot) began after its own (it marks the topic again). A snapshot read
  // after the content stored stands for it. `view.error` (empty: none) is why the content may lack
  // objects: it follows the content, and a broadcast makes it the topic's standing error; a
  // broadcast without one clears it. Content computed without a kind that what the topic holds
  // shows (showsMoreLocked) is not stored, unless past the hold (`view.hold_over`): the session that
  // asked gets what the topic holds.
  void storeWhole(const std::string& topic, EnvelopePtr env, const SessionPtr& to, wholeTicket ticket,
                  viewRead view);
  // mu_ held: whether the content the topic holds shows a kind of `lacking` (it was computed with
  // that kind listed).
  bool showsMoreLocked(const std::string& topic, const std::vector<std::string>& lacking) const;
  // The topic's rows in row id order, each id once (put so when a source broke that promise).
  base::Result<kube::SharedRows> topicRows(HubCluster& c, const parsedTopic& p);
  // A blob's value read from `c` (null for "contexts", which reads the kubeconfig).
  base::Result<boost::json::value> topicBlob(const std::string& topic, const parsedTopic& p,
                                             const std::shared_ptr<HubCluster>& c);
  // Whether the triage board or overview (`view`) of `c` may be computed now (HubCluster::
  // KindsListed): the kinds it reads are in, or every one that is not is past the cluster's bound
  // and either what the topic holds lacks them too (nothing yet, on a context's first connection)
  // or the hold of what it holds is over (a context connected anew, past kube::kHoldBound). What it
  // is computed from (viewRead); nullopt while it waits: the topic keeps what it holds, with the
  // reason as its error (sendErr) if the cluster gives one, and a session that joins (`to`) gets
  // that.
  std::optional<viewRead> viewIn(const std::string& topic, HubCluster& c, std::string_view view,
                                 const SessionPtr& to);
  // stillCurrent for a triage board or blob computed from `c`; when `c` is no longer the context's
  // cluster, the topic is marked to be computed again, and a session that joined gets what the
  // topic holds meanwhile.
  bool stillCurrentFor(const std::string& topic, const parsedTopic& p, HubCluster& c, const SessionPtr& to);
  // mu_ held: a session that joined a triage board or blob that is not computed for it now gets what
  // the topic holds (the broadcast's), if anything, and whatever the next broadcast stores.
  void joinStoredLocked(const SessionPtr& to, const std::string& topic);
  // An error envelope on the topic for `to`, or for every subscriber; recorded as failed (by the
  // topic's key) unless `record` is false. For every subscriber, a blob's or journal's error becomes
  // the topic's standing error (a list's is set by listFailed).
  void sendErr(const std::string& topic, const std::string& text, const SessionPtr& to, bool record = true);
  static WirePtr errorWire(const std::string& topic, const std::string& text);
  // A journal batch of no entries: a payload that changes nothing.
  static WirePtr emptyBatch(const std::string& topic);
  // mu_ held: the topic's errors no longer stand: each subscriber's pending error goes, and one whose
  // client shows an error of the topic gets a payload that supersedes it.
  void clearErrorsLocked(const std::string& topic);
  // mu_ held: the key a topic text is subscribed under (plainKey), or the text itself when nobody
  // subscribes it.
  std::string keyLocked(const std::string& topic) const;

  // ---- what sessions pull (mu_ held)
  // The topic has something new for the session: it joins the session's ready order (where it
  // stays if it is there already) and its stream is woken.
  void readyLocked(session& s, const std::string& topic);
  // readyLocked for every subscriber of each spelling of the list.
  void listReadyLocked(const std::string& key);
  // The next envelope for the session's stream, or none when it has nothing to pull. Sets what the
  // session holds of the topic to what the envelope brings.
  std::optional<pulled> pullLocked(session& s);
  // The topic's content that the session has to pull, by what it holds (see the header); none when
  // it holds the newest.
  std::optional<pulled> contentLocked(session& s, const std::string& topic);
  // What supersedes the error the session's client shows of the topic when it has no content to
  // pull: the list's version it holds as an empty change, the blob it holds, an empty journal batch.
  std::optional<pulled> supersedingLocked(session& s, const std::string& topic);
  // The topic's standing error (empty: none).
  std::string standingLocked(const session& s, const std::string& topic) const;
  // About the bytes of the session's next envelope of the topic (0: small, or nothing to pull).
  std::size_t nextBytesLocked(const session& s, const std::string& topic) const;
  // Whether the session waits before it starts a large write: it named topics less than
  // kHoldForNew ago, and one of them is still being made. Sets its hold_until.
  bool holdingLocked(session& s);
  // What the list had retired when the first version its history holds rows of became current.
  static std::size_t historyMark(const listState& st);
  // The streams that stopped reading and write the list's oldest version, when that is older than
  // its history's.
  std::vector<SessionPtr> oldestStalledLocked(const listState& st, const std::string& key) const;
  // The list's kept bytes (the memory rule), and whether a stream that reads writes a version older
  // than those it counts.
  std::size_t keptLocked(const listState& st, const std::string& key, bool* reader_older = nullptr) const;
  // Drops the changes no subscriber of the list needs (before the oldest version one holds).
  void trimLocked(listState& st, const std::string& key, Released& released);
  void dropOldestLocked(listState& st, Released& released);
  // What the streams that read and write a version of the list hold beyond its current rows: the rows
  // it retired that their writes show (listState::held), each row once, and what the loose ones among
  // them write. A sum over a few entries per change and stream: no row is walked.
  std::size_t readersLocked(const listState& st, const std::string& key) const;
  // The spans of versions whose rows the streams that write the list's current generation show
  // (session::writing_lo and writing_hi): all of them, or only those of streams that read.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writesLocked(const listState& st, const std::string& key,
                                                                    bool reading_only) const;
  // Notes the rows that the change to version `to` retired (`gone`) which a stream's write shows
  // (listState::held).
  void noteHeldLocked(listState& st, const std::string& key, std::uint64_t to, const std::vector<RetiredRow>& gone);
  // Drops what no stream's write holds any more.
  void forgetHeldLocked(listState& st, const std::string& key);
  // Whether the session's write is of the list's current generation: what it holds is then measured
  // against the list's retired rows. A loose write (of a generation the list no longer has, or of a
  // list gone) counts its own estimate.
  bool anchoredLocked(const session& s, const std::string& key) const;
  // The estimates of the loose writes of the list by streams that stopped reading (or by streams
  // that read), and those streams when `writers` is given.
  std::size_t looseLocked(const std::string& key, bool stalled_ones, std::vector<SessionPtr>* writers) const;
  // The lists that streams write whose state is gone.
  std::set<std::string> orphansLocked() const;
  // At the start of a flush: keeps the lists to their budget (the memory rule); the stalled streams
  // to end go to `cut`.
  void keepToBudgetLocked(std::vector<std::pair<SessionPtr, std::string>>& ending, Released& released);
  // The same for every list, with the lock taken, and the streams ended.
  void keepToBudget();
  // Wakes the streams whose wait for the topics they named is over (on a clock the stream's own
  // timer does not follow, as in tests, the flush is what ends it).
  void wakeHeld();

  // ---- streams
  // Its stream has taken no bytes of a write under way for stall_after.
  bool stalled(const session& s) const;
  // The hub's steady clock in ns since its epoch, as the sessions' stream times are kept.
  std::int64_t nowNs() const;
  // Ends the stream of a session that stopped reading: it takes nothing more, and on its stream's
  // executor the write under way is cut off, or, between envelopes, the call ends with `why`.
  void cut(const SessionPtr& s, std::string why);
  // How the Events call of a session that `cut` ended ends: resource_exhausted with the reason.
  base::Status cutStatus(const session& s);
  // The test hook (HubOptions::step).
  void stepHook(std::string_view where) const {
    if (opts_.step) opts_.step(where);
  }

  // Runs `fn` on a thread of its own for the topic, unless one runs already or the last one ended
  // less than series_every ago.
  void refreshInBackground(const std::string& topic, std::function<void()> fn);
  void refreshEnded(const std::string& topic);
  base::Result<std::shared_ptr<HubSource>> registry() const;
  base::Result<std::shared_ptr<HubCluster>> clusterFor(const std::string& ctx);

  // ---- sessions
  // A new session whose Events call runs on `ex` and writes payloads in `codec`.
  base::Result<SessionPtr> attach(const std::string& id, boost::asio::any_io_executor ex, connect::Codec codec);
  void detach(const SessionPtr& s);
  // false when the session is dead; an error when the session would break a limit.
  base::Result<bool> updateTopics(const SessionPtr& s, const std::vector<std::string>& add,
                                  const std::vector<std::string>& remove);
  // True when the topic's list went with it: the streams that still write a version of it keep what
  // they hold as rows of no list (looseLocked), so the budget is to be kept again (keepToBudget).
  bool unsubscribeLocked(const SessionPtr& s, const std::string& topic, Released& released);
  // mu_ held: keeps the content of a triage board or overview that every subscriber left (parked_),
  // letting go of the oldest kept beyond kParkedViews; other topics' content goes to `released`.
  void parkLocked(const std::string& topic, blobState content, Released& released);
  // mu_ held: where released state goes. After Close it is kept with the hub: the process is ending,
  // and freeing a list of 20,000 rows on the stream's way out would hold the server's drain.
  void releaseLocked(Released& released);
  // Computes one topic's snapshot for a session. On the flush's thread (`on_flush`), a topic whose
  // context is not connected yet is left for a worker: false, nothing done.
  bool snapshotTopic(const std::string& topic, const SessionPtr& s, bool on_flush);
  // mu_ held: the snapshot workers to start for the sessions waiting in turns_ (counted in workers_).
  std::size_t workersWantedLocked();
  // Serves the waiting sessions, one topic of each in turn, until none waits; on the flush's thread
  // (`slice` set), until the slice has passed after a topic.
  void snapshotWorker(std::optional<std::chrono::steady_clock::duration> slice = std::nullopt);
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
  // The flush's part when no snapshot worker runs (none could be started), after it published: it
  // serves the waiting sessions itself for at most kFlushSnapshots of the hub's clock (one topic at
  // least), so that no session waits for a thread and no broadcast waits for a snapshot. A topic
  // whose context is still to be connected waits for a worker: the flush never waits for a build.
  void snapshotsWithoutThreads();

  // One Flush at a time: list versions change only under it, or in the one broadcast a flush handed
  // a slow list to (aside_); guards published_.
  std::mutex flush_mu_;
  std::set<std::string> published_;  // plainKeys of the lists the running flush has published

  const HubOptions opts_;
  base::Clock& clock_;
  MutedLookup muted_;                               // written once before serving
  std::atomic<std::shared_ptr<HubSource>> reg_;
  std::atomic<std::uint64_t> next_version_{0};      // list versions, hub-wide: never one twice
  std::atomic<std::uint64_t> reads_{0};             // the order in which list reads began, hub-wide

  mutable std::mutex mu_;  // guards every field below up to tasks_mu_
  std::map<std::string, SessionPtr> sessions_;       // live sessions by id
  std::map<std::string, std::set<SessionPtr>, std::less<>> subs_; // topic -> subscribers; a key only while non-empty
  // plainKey -> the subscribed topics with that key, however spelled; a key only while non-empty.
  std::map<std::string, std::set<std::string>, std::less<>> spellings_;
  // The keys (plainKey) marked dirty since the last flush took them. A mark belongs to what the key
  // names, however spelled: the flush publishes every spelling subscribed then, those named after
  // the mark included, and a list's spellings share one broadcast.
  std::set<std::string, std::less<>> dirty_;
  std::map<std::string, listState> lists_;          // by plainKey, while a spelling of the list is subscribed
  std::map<std::string, blobState> blobs_;          // by topic: blobs and triage boards
  // The content of triage boards and overviews that every subscriber left (by topic, with the order
  // they were left in), kParkedViews at most, taken back when the topic is subscribed again: whether a
  // view holds what it showed (a context connected anew) or is computed must not depend on whether
  // its client closed it meanwhile.
  std::map<std::string, parkedView> parked_;
  std::uint64_t parkOrder_ = 0;
  std::map<std::string, journalState> journals_;    // by topic
  std::uint64_t stamp_ = 0;                         // the sessions' ready order, hub-wide
  std::uint64_t generation_ = 0;                    // blob generations, hub-wide
  std::uint64_t epoch_ = 0;                         // list generations and topic epochs, hub-wide
  // A subscribed topic: its epoch (set when its first subscriber comes) and its key (plainKey).
  struct subscribedTopic {
    std::uint64_t epoch = 0;
    std::string key;
  };
  // By topic text; erased with its last subscriber.
  std::map<std::string, subscribedTopic, std::less<>> subscribed_;
  std::uint64_t change_seq_ = 0;                    // changes' order of creation
  // Times below are the clock's steady ones.
  // Key (plainKey) -> when the last error of a topic with that key went out: a retry reaches every
  // spelling subscribed then.
  std::map<std::string, base::SteadyTime> failed_;
  std::set<std::string> scraping_;                  // topics whose background refresh runs
  std::map<std::string, base::SteadyTime> refreshed_;  // topic -> when its last refresh ended
  std::set<std::string> aside_;                     // plainKeys of slow lists broadcast beside the flush
  std::multimap<base::SteadyTime, std::string> remarks_;  // refreshed topics to mark dirty at that time
  // Sessions with snapshots that no worker has taken yet, in the order in which the workers serve
  // them (one topic each, then to the back); each at most once.
  std::deque<SessionPtr> turns_;
  std::size_t workers_ = 0;                         // snapshot workers running
  std::size_t busy_ = 0;                            // those of them computing a topic
  bool closed_ = false;                             // Close has run
  Released retired_;                                // state released after Close (see releaseLocked)

  mutable std::mutex tasks_mu_;  // guards tasks_
  std::condition_variable tasks_cv_;
  int tasks_ = 0;        // snapshot workers and refreshes running
  int ending_ = 0;       // of those, threads past their work that tell the step hook of their end
};

// A hub with empty tables and the given timings.
std::shared_ptr<Hub> NewHub(HubOptions options = {});

}  // namespace torvane::rpc
