// The persistence store: user settings by key, every cluster's journal rows, accepted check findings
// (suppressions) and AI chats with their messages, behind one interface with three back ends chosen
// once at start-up: memory, a SQLite file or a PostgreSQL server.
//
// Errors of the SQL back ends read "store: <step>: <cause>" and keep the cause attached. An error
// that carries sql::kUnavailableTag (or a context's tag, or sql::kClosedTag) says that the store
// could not do the work now; any other error is its answer to what it was given. Times are Unix
// seconds. The cluster argument is the cluster's kubeconfig context name.
//
// Thread safety: every Store is safe for concurrent use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/sql/sql.h"

namespace torvane::store {

// The deadline and cancellation of one store call; `Context::From(scope)` makes one from a request's
// or task's base::Context.
using Context = sql::Context;

// Tag of an AppendTimelineOnce error after which that attempt has certainly stored nothing: it
// failed before its transaction's commit was sent. Without it (a commit cut short) the rows may have
// been stored unseen, and only a retry under the same key is safe.
inline constexpr std::string_view kNotStoredTag = "store.not_stored";

// One stored journal row: a journal entry without its sequence number, plus its cluster.
struct TimelineRecord {
  std::string Cluster;
  std::int64_t T = 0;
  std::string Sev;
  std::string Cat;
  std::string Kind;
  std::string NS;
  std::string Name;
  std::string Title;
  std::vector<std::string> Detail;

  bool operator==(const TimelineRecord&) const = default;
};

// One accepted check finding of a cluster. Its identity is (Cluster, Rule, Kind, NS, Name).
struct Suppression {
  std::string Cluster;
  std::string Rule;
  std::string Kind;  // empty for a rule-wide suppression
  std::string NS;
  std::string Name;
  std::string Reason;
  std::int64_t Created = 0;

  // Whether this suppression applies to a finding of `rule` on the object (kind, ns, name). Cluster
  // is not compared.
  bool Covers(std::string_view rule, std::string_view kind, std::string_view ns, std::string_view name) const;

  bool operator==(const Suppression&) const = default;
};

// JSON form: {"cluster","rule","kind","ns","name","reason","created"}, kind/ns/name left out when empty.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Suppression& s);

// One chat in a list.
struct ChatInfo {
  std::string ChatID;
  std::string Title;
  std::string SessionID;
  std::int64_t Created = 0;
  std::int64_t Updated = 0;
  int Messages = 0;

  bool operator==(const ChatInfo&) const = default;
};

// One stored chat message; Seq is given by the store (1 for a chat's first message).
struct ChatMessage {
  int Seq = 0;
  std::string Role;
  std::string Text;
  std::string Tools;
  std::string Meta;
  std::int64_t At = 0;

  bool operator==(const ChatMessage&) const = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Touches or creates the chat and stores the message under the chat's next sequence number (the
  // message's own Seq is ignored).
  virtual base::Status AppendChatMessage(const Context& ctx, std::string_view cluster, std::string_view chat_id,
                                         const ChatMessage& m) = 0;
  // Stores every record, all or none; an empty list stores nothing and touches no database.
  virtual base::Status AppendTimeline(const Context& ctx, const std::vector<TimelineRecord>& records) = 0;
  // As AppendTimeline, except that a batch whose `batch_key` was stored before stores nothing and
  // succeeds. A caller that got an error may therefore send the same batch with the same key again
  // without storing it twice, also when the error hid a commit that went through (a connection lost
  // while the commit was under way). Keys are unique per batch (the journal writer draws 128 random
  // bits); the SQL store keeps each key, in the transaction of its rows, for 7 days, the memory store
  // the newest 4096 keys. The default, for wrappers and fakes, is AppendTimeline.
  virtual base::Status AppendTimelineOnce(const Context& ctx, std::string_view batch_key,
                                          const std::vector<TimelineRecord>& records) {
    (void)batch_key;
    return AppendTimeline(ctx, records);
  }
  // The chat's last 500 messages, oldest first; empty for an absent chat.
  virtual base::Result<std::vector<ChatMessage>> ChatMessages(const Context& ctx, std::string_view cluster,
                                                             std::string_view chat_id) = 0;
  // The chat's session id; empty text when the chat is absent or has none.
  virtual base::Result<std::string> ChatSession(const Context& ctx, std::string_view cluster,
                                                std::string_view chat_id) = 0;
  // Releases the back end. Memory keeps working after Close; the SQL store refuses further calls.
  virtual base::Status Close() = 0;
  // Removes the chat and its messages; an absent chat is no error.
  virtual base::Status DeleteChat(const Context& ctx, std::string_view cluster, std::string_view chat_id) = 0;
  // The value of `key`; empty text, and no error, when it was never set.
  virtual base::Result<std::string> GetSetting(const Context& ctx, std::string_view key) = 0;
  // At most 200 chats of the cluster, most recently updated first, each with its message count.
  virtual base::Result<std::vector<ChatInfo>> ListChats(const Context& ctx, std::string_view cluster) = 0;
  // The cluster's suppressions, greatest Created first.
  virtual base::Result<std::vector<Suppression>> ListSuppressions(const Context& ctx, std::string_view cluster) = 0;
  // Removes the journal rows of every cluster whose T is before `cutoff`; returns how many.
  virtual base::Result<std::int64_t> Prune(const Context& ctx, base::SysTime cutoff) = 0;
  // Removes chats (with their messages) not updated since `cutoff`; returns how many chats.
  virtual base::Result<std::int64_t> PruneChats(const Context& ctx, base::SysTime cutoff) = 0;
  // The cluster's newest n rows, oldest first (equal T in insertion order); empty for n <= 0.
  virtual base::Result<std::vector<TimelineRecord>> RecentTimeline(const Context& ctx, std::string_view cluster,
                                                                   int n) = 0;
  // Sets the chat's session id (empty clears it); an absent chat is left absent, without error.
  virtual base::Status SetChatSession(const Context& ctx, std::string_view cluster, std::string_view chat_id,
                                      std::string_view session_id) = 0;
  // Inserts the key or replaces its value.
  virtual base::Status SetSetting(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Inserts; when a suppression with the same identity exists, replaces only its Reason.
  virtual base::Status SuppressCheck(const Context& ctx, const Suppression& s) = 0;
  // Removes the suppression with exactly this identity; removing nothing is no error.
  virtual base::Status UnsuppressCheck(const Context& ctx, std::string_view cluster, std::string_view rule,
                                       std::string_view kind, std::string_view ns, std::string_view name) = 0;
  // Creates the chat, or touches it (Updated = at) and gives it `title` when it has none.
  virtual base::Status UpsertChat(const Context& ctx, std::string_view cluster, std::string_view chat_id,
                                  std::string_view title, std::int64_t at) = 0;
};

// Opens the back end that the `db` flag names: empty text gives memory; "sqlite:" + path a SQLite
// file; text beginning "postgres://" or "postgresql://" a PostgreSQL server (the whole text is the
// connection string); any other text a SQLite file at that path. The SQL back ends create their
// schema when it is missing; an error leaves nothing open.
base::Result<std::shared_ptr<Store>> Open(std::string_view dsn);

// The in-memory back end, empty.
std::shared_ptr<Store> NewMemory();

// The separator of detail lines in the stored journal text.
inline constexpr char kDetailSeparator = '\x1f';

}  // namespace torvane::store
