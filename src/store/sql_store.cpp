// The SQL back end, one implementation for SQLite and PostgreSQL over lib/sql. The two differ only in
// the placeholder syntax and the type of the journal's id column; statements are written once with
// "?" and renumbered "$1", "$2", ... for PostgreSQL.

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "src/store/store.h"

namespace torvane::store {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using sql::Value;

constexpr auto kMigrateTimeout = std::chrono::seconds(10);
// Every call has a limit of its own, whatever its caller's context (a request's may have none): a
// store that does not answer (a stopped server) then costs a caller this long at most, plus the
// sql::kCancelLimit that ends the statement. A settings read is one row by its key; when it takes
// seconds the store is in trouble, and the UI and the readiness check must hear so quickly. A prune
// may remove many rows.
constexpr auto kCallLimit = std::chrono::seconds(10);
constexpr auto kSettingReadLimit = std::chrono::seconds(5);
constexpr auto kPruneLimit = std::chrono::seconds(60);

// The caller's context, ending no later than `limit` from now.
Context Bounded(const Context& caller, std::chrono::seconds limit) {
  return caller.WithDeadline(Context::Clock::now() + limit);
}
// How long the key of a stored journal batch is kept: far longer than any retry of it.
constexpr std::int64_t kBatchKeySeconds = 7 * 24 * 3600;

std::string JoinDetail(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += kDetailSeparator;
    out += lines[i];
  }
  return out;
}

std::vector<std::string> SplitDetail(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(kDetailSeparator, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Creates dir and every missing parent with mode 0700, as `mkdir -p` does; an existing directory is
// left as it is.
Status MkdirAll(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(base::Errorf("mkdir {}: not a directory", prefix.string()));
    }
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      std::string why = std::strerror(errno);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return Fail(base::Errorf("mkdir {}: {}", prefix.string(), why));
    }
  }
  return base::Ok();
}


class SQLStore final : public Store {
 public:
  SQLStore(std::shared_ptr<sql::DB> db) : db_(std::move(db)), pg_(db_->IsPostgres()) {}

  Status Migrate() {
    const Context ctx = Context::WithTimeout(kMigrateTimeout);
    const std::string id_col = pg_ ? "id BIGSERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    struct Step {
      std::string sql;
      const char* fail;
    };
    const Step steps[] = {
        {"CREATE TABLE IF NOT EXISTS timeline (" + id_col +
             ", cluster TEXT NOT NULL, t BIGINT NOT NULL, sev TEXT NOT NULL DEFAULT '', "
             "cat TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT '', ns TEXT NOT NULL DEFAULT '', "
             "name TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', detail TEXT NOT NULL DEFAULT '')",
         "store: migrate"},
        {"CREATE INDEX IF NOT EXISTS idx_timeline_cluster_t ON timeline(cluster, t)", "store: index"},
        // The keys of the journal batches stored in the last days: what makes a retried batch land once.
        {"CREATE TABLE IF NOT EXISTS timeline_batches (batch_key TEXT PRIMARY KEY, at BIGINT NOT NULL)",
         "store: timeline batches table"},
        {"CREATE INDEX IF NOT EXISTS idx_timeline_batches_at ON timeline_batches(at)", "store: index"},
        {"CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '')",
         "store: settings table"},
        {"CREATE TABLE IF NOT EXISTS chats (cluster TEXT NOT NULL, chat_id TEXT NOT NULL, "
         "title TEXT NOT NULL DEFAULT '', session_id TEXT NOT NULL DEFAULT '', created BIGINT NOT NULL, "
         "updated BIGINT NOT NULL, PRIMARY KEY (cluster, chat_id))",
         "store: chat tables"},
        {"CREATE TABLE IF NOT EXISTS chat_messages (cluster TEXT NOT NULL, chat_id TEXT NOT NULL, "
         "seq INTEGER NOT NULL, role TEXT NOT NULL, text TEXT NOT NULL DEFAULT '', tools TEXT NOT NULL DEFAULT '', "
         "meta TEXT NOT NULL DEFAULT '', at BIGINT NOT NULL, PRIMARY KEY (cluster, chat_id, seq))",
         "store: chat tables"},
        {"CREATE TABLE IF NOT EXISTS check_suppressions (cluster TEXT NOT NULL, rule TEXT NOT NULL, "
         "kind TEXT NOT NULL DEFAULT '', ns TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', "
         "reason TEXT NOT NULL DEFAULT '', created BIGINT NOT NULL, PRIMARY KEY (cluster, rule, kind, ns, name))",
         "store: suppressions table"},
    };
    for (const auto& step : steps) {
      if (auto r = db_->Exec(ctx, step.sql); !r) return Fail(base::Wrap(step.fail, r.error()));
    }
    return base::Ok();
  }

  Status AppendChatMessage(const Context& caller, std::string_view cluster, std::string_view chat_id,
                           const ChatMessage& m) override {
    const Context ctx = Bounded(caller, kCallLimit);
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(tx.error());
    static const std::string touch =
        "INSERT INTO chats (cluster, chat_id, title, created, updated) VALUES (?,?,'',?,?) "
        "ON CONFLICT(cluster, chat_id) DO UPDATE SET updated = excluded.updated";
    if (auto r = tx->Exec(ctx, Q(touch), {S(cluster), S(chat_id), m.At, m.At}); !r) {
      return Fail(base::Wrap("store: touch chat", r.error()));
    }
    static const std::string insert =
        "INSERT INTO chat_messages (cluster, chat_id, seq, role, text, tools, meta, at) "
        "SELECT ?, ?, COALESCE(MAX(seq), 0) + 1, ?, ?, ?, ?, ? "
        "FROM chat_messages WHERE cluster = ? AND chat_id = ?";
    if (auto r = tx->Exec(ctx, Q(insert), {S(cluster), S(chat_id), m.Role, m.Text, m.Tools, m.Meta, m.At, S(cluster),
                                           S(chat_id)});
        !r) {
      return Fail(base::Wrap("store: insert chat message", r.error()));
    }
    return tx->Commit(ctx);
  }

  Status AppendTimeline(const Context& caller, const std::vector<TimelineRecord>& records) override {
    const Context ctx = Bounded(caller, kCallLimit);
    if (records.empty()) return base::Ok();
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(tx.error());
    if (auto st = InsertTimeline(ctx, *tx, records); !st) return st;
    return tx->Commit(ctx);
  }

  Status AppendTimelineOnce(const Context& caller, std::string_view batch_key,
                            const std::vector<TimelineRecord>& records) override {
    const Context ctx = Bounded(caller, kCallLimit);
    if (records.empty()) return base::Ok();
    // Up to the commit, a failure leaves nothing of this attempt behind (the transaction is rolled
    // back, or ends with its dropped connection): say so, which lets the caller split the batch.
    auto not_stored = [](const Error& e) {
      return Fail(Error(e.Message()).WithTag(std::string(kNotStoredTag)).WithCause(e));
    };
    auto tx = db_->Begin(ctx);
    if (!tx) return not_stored(tx.error());
    // The key goes in first: when a transaction with this key committed, or is still open on a
    // connection the caller lost, the insert finds (or waits for) it, and a found key means the rows
    // are stored already. Rolling back here leaves the database as it was.
    static const std::string claim =
        "INSERT INTO timeline_batches (batch_key, at) VALUES (?, ?) ON CONFLICT (batch_key) DO NOTHING";
    const std::int64_t now = base::UnixSeconds(base::SystemClock().Now());
    auto claimed = tx->Exec(ctx, Q(claim), {S(batch_key), now});
    if (!claimed) return not_stored(base::Wrap("store: insert batch key", claimed.error()));
    if (*claimed == 0) return tx->Rollback();
    if (auto st = InsertTimeline(ctx, *tx, records); !st) return not_stored(st.error());
    static const std::string expire = "DELETE FROM timeline_batches WHERE at < ?";
    if (auto r = tx->Exec(ctx, Q(expire), {now - kBatchKeySeconds}); !r) {
      return not_stored(base::Wrap("store: expire batch keys", r.error()));
    }
    return tx->Commit(ctx);
  }

  Result<std::vector<ChatMessage>> ChatMessages(const Context& caller, std::string_view cluster,
                                               std::string_view chat_id) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string query =
        "SELECT seq, role, text, tools, meta, at FROM chat_messages "
        "WHERE cluster = ? AND chat_id = ? ORDER BY seq DESC LIMIT ?";
    auto rows = db_->Query(ctx, Q(query), {S(cluster), S(chat_id), std::int64_t{500}});
    if (!rows) return Fail(base::Wrap("store: chat messages", rows.error()));
    std::vector<ChatMessage> out;
    out.reserve(rows->rows.size());
    for (auto it = rows->rows.rbegin(); it != rows->rows.rend(); ++it) {
      const sql::Row& row = *it;
      out.push_back(ChatMessage{static_cast<int>(row.Int(0)), row.Text(1), row.Text(2), row.Text(3), row.Text(4),
                                row.Int(5)});
    }
    return out;
  }

  Result<std::string> ChatSession(const Context& caller, std::string_view cluster, std::string_view chat_id) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string query = "SELECT session_id FROM chats WHERE cluster = ? AND chat_id = ?";
    auto row = db_->QueryRow(ctx, Q(query), {S(cluster), S(chat_id)});
    if (!row) {
      if (row.error().Is(sql::kNoRowsTag)) return std::string();
      return Fail(base::Wrap("store: chat session", row.error()));
    }
    return row->Text(0);
  }

  Status Close() override { return db_->Close(); }

  Status DeleteChat(const Context& caller, std::string_view cluster, std::string_view chat_id) override {
    const Context ctx = Bounded(caller, kCallLimit);
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(base::Wrap("store: delete chat", tx.error()));
    for (const char* table : {"chat_messages", "chats"}) {
      // The table name is one of our two constants, never outside input.
      std::string stmt = Q(fmt::format("DELETE FROM {} WHERE cluster = ? AND chat_id = ?", table));
      if (auto r = tx->Exec(ctx, stmt, {S(cluster), S(chat_id)}); !r) {
        return Fail(base::Wrap("store: delete chat", r.error()));
      }
    }
    return tx->Commit(ctx);
  }

  Result<std::string> GetSetting(const Context& caller, std::string_view key) override {
    const Context ctx = Bounded(caller, kSettingReadLimit);
    static const std::string query = "SELECT value FROM settings WHERE key = ?";
    auto row = db_->QueryRow(ctx, Q(query), {S(key)});
    if (!row) {
      if (row.error().Is(sql::kNoRowsTag)) return std::string();
      return Fail(base::Wrap("store: get setting", row.error()));
    }
    return row->Text(0);
  }

  Result<std::vector<ChatInfo>> ListChats(const Context& caller, std::string_view cluster) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string query =
        "SELECT c.chat_id, c.title, c.session_id, c.created, c.updated, "
        "(SELECT COUNT(*) FROM chat_messages m WHERE m.cluster = c.cluster AND m.chat_id = c.chat_id) "
        "FROM chats c WHERE c.cluster = ? ORDER BY c.updated DESC LIMIT 200";
    auto rows = db_->Query(ctx, Q(query), {S(cluster)});
    if (!rows) return Fail(base::Wrap("store: list chats", rows.error()));
    std::vector<ChatInfo> out;
    out.reserve(rows->rows.size());
    for (const auto& row : rows->rows) {
      out.push_back(ChatInfo{row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4), static_cast<int>(row.Int(5))});
    }
    return out;
  }

  Result<std::vector<Suppression>> ListSuppressions(const Context& caller, std::string_view cluster) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string query =
        "SELECT cluster, rule, kind, ns, name, reason, created "
        "FROM check_suppressions WHERE cluster = ? ORDER BY created DESC";
    auto rows = db_->Query(ctx, Q(query), {S(cluster)});
    if (!rows) return Fail(base::Wrap("store: suppressions", rows.error()));
    std::vector<Suppression> out;
    out.reserve(rows->rows.size());
    for (const auto& row : rows->rows) {
      out.push_back(Suppression{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5), row.Int(6)});
    }
    return out;
  }

  Result<std::int64_t> Prune(const Context& caller, base::SysTime cutoff) override {
    const Context ctx = Bounded(caller, kPruneLimit);
    static const std::string stmt = "DELETE FROM timeline WHERE t < ?";
    auto r = db_->Exec(ctx, Q(stmt), {base::UnixSeconds(cutoff)});
    if (!r) return Fail(base::Wrap("store: prune", r.error()));
    return *r;
  }

  Result<std::int64_t> PruneChats(const Context& caller, base::SysTime cutoff) override {
    const Context ctx = Bounded(caller, kPruneLimit);
    const std::int64_t c = base::UnixSeconds(cutoff);
    auto tx = db_->Begin(ctx);
    if (!tx) return Fail(base::Wrap("store: prune chats", tx.error()));
    static const std::string stale_messages =
        "DELETE FROM chat_messages WHERE (cluster, chat_id) IN (SELECT cluster, chat_id FROM chats WHERE updated < ?)";
    if (auto r = tx->Exec(ctx, Q(stale_messages), {c}); !r) {
      return Fail(base::Wrap("store: prune chat messages", r.error()));
    }
    static const std::string orphans =
        "DELETE FROM chat_messages WHERE at < ? AND NOT EXISTS (SELECT 1 FROM chats c WHERE c.cluster = "
        "chat_messages.cluster AND c.chat_id = chat_messages.chat_id)";
    if (auto r = tx->Exec(ctx, Q(orphans), {c}); !r) {
      return Fail(base::Wrap("store: prune orphaned chat messages", r.error()));
    }
    static const std::string chats = "DELETE FROM chats WHERE updated < ?";
    auto removed = tx->Exec(ctx, Q(chats), {c});
    if (!removed) return Fail(base::Wrap("store: prune chats", removed.error()));
    if (auto st = tx->Commit(ctx); !st) return Fail(base::Wrap("store: prune chats", st.error()));
    return *removed;
  }

  Result<std::vector<TimelineRecord>> RecentTimeline(const Context& caller, std::string_view cluster, int n) override {
    const Context ctx = Bounded(caller, kCallLimit);
    if (n <= 0) return std::vector<TimelineRecord>{};
    static const std::string query =
        "SELECT cluster, t, sev, cat, kind, ns, name, title, detail "
        "FROM timeline WHERE cluster = ? ORDER BY t DESC, id DESC LIMIT ?";
    auto rows = db_->Query(ctx, Q(query), {S(cluster), std::int64_t{n}});
    if (!rows) return Fail(base::Wrap("store: query", rows.error()));
    std::vector<TimelineRecord> out;
    out.reserve(rows->rows.size());
    for (auto it = rows->rows.rbegin(); it != rows->rows.rend(); ++it) {
      const sql::Row& row = *it;
      out.push_back(TimelineRecord{row.Text(0), row.Int(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5),
                                   row.Text(6), row.Text(7), SplitDetail(row.Text(8))});
    }
    return out;
  }

  Status SetChatSession(const Context& caller, std::string_view cluster, std::string_view chat_id,
                        std::string_view session_id) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string stmt = "UPDATE chats SET session_id = ? WHERE cluster = ? AND chat_id = ?";
    if (auto r = db_->Exec(ctx, Q(stmt), {S(session_id), S(cluster), S(chat_id)}); !r) {
      return Fail(base::Wrap("store: set chat session", r.error()));
    }
    return base::Ok();
  }

  Status SetSetting(const Context& caller, std::string_view key, std::string_view value) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string stmt =
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
    if (auto r = db_->Exec(ctx, Q(stmt), {S(key), S(value)}); !r) {
      return Fail(base::Wrap("store: set setting", r.error()));
    }
    return base::Ok();
  }

  Status SuppressCheck(const Context& caller, const Suppression& s) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string stmt =
        "INSERT INTO check_suppressions (cluster, rule, kind, ns, name, reason, created) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(cluster, rule, kind, ns, name) DO UPDATE SET reason = excluded.reason";
    if (auto r = db_->Exec(ctx, Q(stmt), {s.Cluster, s.Rule, s.Kind, s.NS, s.Name, s.Reason, s.Created}); !r) {
      return Fail(base::Wrap("store: suppress", r.error()));
    }
    return base::Ok();
  }

  Status UnsuppressCheck(const Context& caller, std::string_view cluster, std::string_view rule, std::string_view kind,
                         std::string_view ns, std::string_view name) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string stmt =
        "DELETE FROM check_suppressions WHERE cluster = ? AND rule = ? AND kind = ? AND ns = ? AND name = ?";
    if (auto r = db_->Exec(ctx, Q(stmt), {S(cluster), S(rule), S(kind), S(ns), S(name)}); !r) {
      return Fail(base::Wrap("store: unsuppress", r.error()));
    }
    return base::Ok();
  }

  Status UpsertChat(const Context& caller, std::string_view cluster, std::string_view chat_id, std::string_view title,
                    std::int64_t at) override {
    const Context ctx = Bounded(caller, kCallLimit);
    static const std::string stmt =
        "INSERT INTO chats (cluster, chat_id, title, created, updated) VALUES (?,?,?,?,?) "
        "ON CONFLICT(cluster, chat_id) DO UPDATE SET updated = excluded.updated, "
        "title = CASE WHEN chats.title = '' THEN excluded.title ELSE chats.title END";
    if (auto r = db_->Exec(ctx, Q(stmt), {S(cluster), S(chat_id), S(title), at, at}); !r) {
      return Fail(base::Wrap("store: upsert chat", r.error()));
    }
    return base::Ok();
  }

 private:
  static Value S(std::string_view v) { return Value(std::string(v)); }

  // One insert per record, in order, inside `tx`; the first failure is returned (the caller's
  // transaction then rolls the whole batch back).
  Status InsertTimeline(const Context& ctx, sql::Tx& tx, const std::vector<TimelineRecord>& records) {
    static const std::string insert =
        "INSERT INTO timeline (cluster, t, sev, cat, kind, ns, name, title, detail) VALUES (?,?,?,?,?,?,?,?,?)";
    std::vector<std::vector<Value>> rows;
    rows.reserve(records.size());
    for (const auto& r : records) {
      rows.push_back({r.Cluster, r.T, r.Sev, r.Cat, r.Kind, r.NS, r.Name, r.Title, JoinDetail(r.Detail)});
    }
    if (auto st = tx.ExecMany(ctx, Q(insert), rows); !st) return Fail(base::Wrap("store: insert", st.error()));
    return base::Ok();
  }

  // The statement in this driver's placeholder syntax: for PostgreSQL every "?" becomes "$n" in
  // order. Our statement texts hold no "?" but placeholders. The rewritten texts are cached.
  const std::string& Q(const std::string& sqlite_form) {
    if (!pg_) return sqlite_form;
    std::lock_guard lock(mu_);
    auto it = rewritten_.find(sqlite_form);
    if (it != rewritten_.end()) return it->second;
    std::string out;
    int n = 0;
    for (char c : sqlite_form) {
      if (c == '?') {
        out += db_->Placeholder(++n);
      } else {
        out += c;
      }
    }
    return rewritten_.emplace(sqlite_form, std::move(out)).first->second;
  }

  std::shared_ptr<sql::DB> db_;
  const bool pg_;
  std::mutex mu_;  // guards rewritten_
  std::map<std::string, std::string> rewritten_;  // node-based: references stay valid
};

// openSQL: prepares the directory of a SQLite file, opens the pooled handle and ensures the schema.
Result<std::shared_ptr<Store>> OpenSQL(std::string_view driver, const std::string& dsn) {
  if (driver == sql::kSQLite) {
    // The directory part, cleaned lexically ("a//b/./c/.." is "a/b"); "." when there is none.
    std::string dir = std::filesystem::path(dsn).parent_path().lexically_normal().string();
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty() && dir != ".") {
      if (auto st = MkdirAll(dir); !st) {
        return Fail(base::Wrapf(st.error(), "store: creating {}: {}", dir, st.error().Message()));
      }
    }
  }
  auto db = sql::DB::Open(driver, dsn);
  if (!db) return Fail(base::Wrapf(db.error(), "store: open {}: {}", driver, db.error().Message()));
  (*db)->SetMaxOpenConns(4);
  auto store = std::make_shared<SQLStore>(*db);
  if (auto st = store->Migrate(); !st) {
    (void)(*db)->Close();
    return Fail(st.error());
  }
  return std::shared_ptr<Store>(std::move(store));
}

}  // namespace

Result<std::shared_ptr<Store>> Open(std::string_view dsn) {
  if (dsn.empty()) return NewMemory();
  constexpr std::string_view kSQLitePrefix = "sqlite:";
  if (dsn.starts_with(kSQLitePrefix)) return OpenSQL(sql::kSQLite, std::string(dsn.substr(kSQLitePrefix.size())));
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    return OpenSQL(sql::kPostgres, std::string(dsn));
  }
  return OpenSQL(sql::kSQLite, std::string(dsn));
}

bool Suppression::Covers(std::string_view rule, std::string_view kind, std::string_view ns,
                         std::string_view name) const {
  if (rule != Rule) return false;
  if (!Kind.empty() || !NS.empty() || !Name.empty()) return kind == Kind && ns == NS && name == Name;
  return true;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Suppression& s) {
  boost::json::object o;
  o["cluster"] = s.Cluster;
  o["rule"] = s.Rule;
  if (!s.Kind.empty()) o["kind"] = s.Kind;
  if (!s.NS.empty()) o["ns"] = s.NS;
  if (!s.Name.empty()) o["name"] = s.Name;
  o["reason"] = s.Reason;
  o["created"] = s.Created;
  jv = std::move(o);
}

}  // namespace torvane::store
