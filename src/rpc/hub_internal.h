// The hub's session record and topic states, shared by its source files (not part of the hub's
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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/base/heap.h"
#include "lib/base/runtime.h"
#include "src/rpc/hub.h"
#include "src/rpc/list_wire.h"

namespace torvane::rpc {

// A list's state, by plainKey: its current version, the base of its next change, and the changes
// that lead to it from the oldest version a subscriber holds. Made when a spelling of the list is
// first published after it had none (a new generation), erased when its last spelling goes.
struct Hub::listState {
  // Hub-wide, never one twice: a publisher that read the list under another generation (the list
  // lost its last subscriber meanwhile, and marks of its changes were dropped) cannot store into it.
  std::uint64_t generation = 0;
  std::shared_ptr<const ListVersion> rows;  // null until the list is first read
  // When the read of the current rows began (Hub::listTicket::read).
  std::uint64_t read = 0;
  // Consecutive changes, oldest first: each one's `from` is the one before's `to`, and the last one's
  // `to` is the current version.
  std::deque<std::shared_ptr<const ListChange>> history;
  // What the list has retired since it was first read: the memory (RowCharge) of every row it
  // replaced or removed, summed (the memory rule's measure).
  std::size_t retired = 0;
  // Rows it retired while streams wrote versions or changes that showed them: their memory, by the
  // version that put them and the one that retired them. A stream whose write shows rows put after
  // `lo` up to `hi` (a snapshot of version v: 0 to v; a change: its from to its to) holds those that
  // went after `hi`. What the streams that read hold (the readers' term) is the sum of the entries
  // one of them holds: no row walked, however many streams write however large a list. An entry goes
  // once no stream holds it.
  struct heldRows {
    std::uint64_t put = 0, gone = 0;
    std::size_t bytes = 0;
  };
  std::vector<heldRows> held;
  // Why the list's last read failed (empty: it did not): its version may be stale, or show no rows
  // of a type that went. Its standing error: every envelope of the list that a session pulls is
  // followed by it (Hub::pullLocked), the snapshot of a session that joins included.
  std::string error;
  // A snapshot worker reads the list for the first time: the sessions and spellings that join it
  // meanwhile leave the read to it (its store readies every subscriber), and flushes leave the list
  // marked dirty.
  bool first_read = false;
  std::chrono::nanoseconds cost{0};  // how long its last broadcast (or first read) took
  // About the bytes of one row on the wire, from the forms of the rows its last version brought:
  // what sizes its envelopes for the order in which a session pulls them.
  std::size_t row_bytes = 0;
};

// What a publisher of a list takes before it reads the list's rows: the list's generation and the
// version the rows will be compared with. Its rows are stored only while both still stand, so that a
// list's version only moves forward: whatever is stored after a version was read after it.
struct Hub::listTicket {
  std::uint64_t generation = 0;  // 0 once a store under it was dropped: it stands no more
  std::shared_ptr<const ListVersion> base;  // null: the list has no rows yet
  // When its publisher began to read the rows it stores: the hub-wide order of reads (Hub::beginRead),
  // and the time.
  std::uint64_t read = 0;
  std::chrono::steady_clock::time_point at;
};

// The current content of a blob or triage topic.
struct Hub::blobState {
  std::uint64_t generation = 0;  // hub-wide; changes whenever the content does
  std::optional<std::uint64_t> hash;  // of its deterministic encoding; none when it could not be hashed
  WirePtr env;
  std::size_t bytes = 0;  // of its deterministic encoding
  // When the read of the content stored began (Hub::reads_): a broadcast that began to read before
  // it is not stored over it.
  std::uint64_t read = 0;
  // The topic's standing error (empty: none): why its last broadcast could not be computed (the
  // content stays), or why the view it stored may lack objects (a kind it reads failed to list).
  // Every envelope of the topic that a session pulls is followed by it.
  std::string error;
  // A view's: the kinds it reads that had not listed when the content stored was computed (past
  // the cluster's bound). Content computed without a kind not among them is not stored over it.
  std::vector<std::string> lacking;
};

// The content of a triage board or overview that every subscriber left, with the order it was
// left in (Hub::parked_).
struct Hub::parkedView {
  std::uint64_t order = 0;
  blobState content;
};

// A journal topic: where its broadcasts stand, the batches it keeps, and its latest entries whole,
// all numbered by the journal of one cluster object (HubCluster::Instance).
struct Hub::journalState {
  // The cluster object whose journal it was read from; unset before the first read (or when the
  // source does not tell its objects apart). A context connected anew numbers its journal anew.
  std::weak_ptr<const void> instance;
  bool has_instance = false;
  std::uint64_t last = 0;  // the newest entry broadcast; 0 before the first broadcast
  struct batch {
    std::uint64_t from = 0, to = 0;  // the entries after `from`, up to `to`
    WirePtr env;
  };
  std::deque<batch> batches;  // oldest first, consecutive, the last one's `to` is `last`
  WirePtr whole;              // the latest entries, up to `whole_seq`
  std::uint64_t whole_seq = 0;
  std::size_t whole_bytes = 0;  // of `whole`, encoded
  // Why its last broadcast could not read the journal (empty: it could); as blobState::error.
  std::string error;
};

// What a session's stream writes next (Hub::pullLocked).
struct Hub::pulled {
  std::string topic;
  WirePtr shared;                               // an alert, blob, triage board, batch or error; or
  std::shared_ptr<const ListEnvelope> list;     // a list's snapshot or one change; or
  std::vector<std::shared_ptr<const ListChange>> chain;  // changes to coalesce into one delta
};

// One client session: what its stream is doing, and what the hub's lock guards.
struct Hub::session {
  session(std::string session_id, boost::asio::any_io_executor ex, connect::Codec c)
      : id(std::move(session_id)), executor(std::move(ex)), codec(c) {}
  // Its last holder (the Events call, a snapshot worker) lets go: what it held is freed now.
  ~session() { base::NoteHeapRelease(); }

  const std::string id;
  // Where its Events call runs: the stream is ended there (Hub::cut).
  const boost::asio::any_io_executor executor;
  const connect::Codec codec;  // what its stream writes payloads in
  // A nudge for its Events call that it has something to pull; closed when the hub closes or ends
  // its stream.
  base::BoundedQueue<char> wake{1};

  // Its stream, by the hub's steady clock (ns since its epoch; 0: none): since when the write under
  // way has had its first bytes with the transport (while the daemon encodes the message, nothing
  // is asked of the client), and when the stream last took bytes. Written by the Events call.
  std::atomic<std::int64_t> writing_since{0};
  std::atomic<std::int64_t> taken_at{0};
  // A write has been handed to the stream, which has not yet reported its first bytes taken.
  std::atomic<bool> encoding{false};
  // Its stream is being ended (Hub::cut): it takes nothing more.
  std::atomic<bool> cut{false};
  // Ends its stream's write under way; set and cleared by the Events call, used on `executor` only.
  std::function<void()> abort;

  // What it holds of one subscribed topic.
  struct topicInfo {
    std::string ctx;    // decoded context name; empty for the global topics
    std::string plain;  // plainKey of the topic
    Kind kind = Kind::kOther;
    // It holds nothing of the topic that a later envelope could build on: it has just subscribed
    // (or subscribed again). Its next envelope of the topic is whole.
    bool whole = true;
    // Its snapshot worker has not computed the topic for it yet (a list: has not made the forms of
    // the list's rows that its stream writes).
    bool waiting = true;
    std::uint64_t version = 0;  // a list's version, a blob's generation
    std::size_t mark = 0;       // a list: what the list had retired when `version` became current
    std::uint64_t seq = 0;      // a journal: the newest entry it holds
    // An error to send, after what it has to pull of the topic's content (a reason follows its
    // content: a client shows an error until a later payload of the topic), and its text.
    WirePtr error;
    std::string error_text;
    // The error its client shows of the topic now (the last envelope it pulled of the topic was
    // that error); empty while it shows a payload.
    std::string shown_error;
    // The error its client shows no longer stands: its next envelope of the topic is a payload, the
    // one it holds again when nothing changed (Hub::supersedingLocked).
    bool supersede = false;
    // A blob or triage board: when the read of the content it holds, or of the snapshot it is to
    // get, began (Hub::reads_).
    std::uint64_t read = 0;
    // A blob or triage board: the snapshot computed for it alone, which it gets before anything else
    // of the topic (the broadcasts' dedupe does not count it: the next broadcast goes to it too).
    WirePtr snapshot;
    std::uint64_t snapshot_generation = 0;  // the broadcast's generation when it started to be computed
    std::size_t snapshot_bytes = 0;
    std::uint64_t ready = 0;    // its place in the session's ready order; 0: nothing to pull
    std::int64_t ready_at = 0;  // since when it has been ready, by the hub's steady clock (ns)
  };

  // Guarded by the hub's mu_:
  std::map<std::string, topicInfo> topics;  // subscribed topics
  std::map<std::uint64_t, std::string> ready;  // topics with something to pull, by their place
  std::deque<std::pair<std::uint64_t, WirePtr>> alerts;  // queued alerts, by their place in the order
  std::deque<WirePtr> held_alerts;          // alerts that did not fit into the queue, oldest first
  std::set<std::string> snapshots;          // subscribed topics whose snapshot no worker has taken yet
  bool in_turn = false;                     // in the hub's turns_
  bool dead = false;                        // the Events call has ended
  std::string cut_why;                      // why its stream is being ended (Hub::cut)
  // The list its write under way shows, and what the list had retired when that version was current
  // (the memory rule's anchor); empty while it writes no list.
  std::string writing_list;
  std::size_t writing_mark = 0;
  std::uint64_t writing_generation = 0;  // the list's generation then
  std::size_t writing_bytes = 0;         // about the memory of the rows it writes (RowCharge)
  // The rows its write shows: those put after version `writing_lo` up to `writing_hi`, which was
  // current when it pulled (listState::held).
  std::uint64_t writing_lo = 0, writing_hi = 0;
  bool fell_behind = false;  // it got a list whole again, its version no longer kept: logged once
  // When it last named topics, and until when its stream waits for them before it starts a large
  // write (Hub::kHoldForNew), by the hub's steady clock (ns since its epoch; 0: none).
  std::int64_t named_at = 0;
  std::int64_t hold_until = 0;
};

}  // namespace torvane::rpc
