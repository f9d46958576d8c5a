// SQLite connections: one sqlite3 handle each, with a small cache of prepared statements.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "lib/sql/conn.h"

namespace torvane::sql {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxCachedStatements = 64;

// The error of result code `rc`, tagged kUnavailableTag when the file rather than the statement
// failed: held by another writer past the busy timeout, unreadable or unwritable, full, damaged,
// or not a database at all.
Error SQLiteError(sqlite3* db, int rc) {
  Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
      return err.WithTag(std::string(kUnavailableTag));
    default:
      return err;
  }
}

// Called by SQLite every few thousand virtual-machine steps; a non-zero answer interrupts the
// statement, which is how a context's deadline or cancellation reaches a running statement.
int ProgressCheck(void* arg) {
  const auto* ctx = static_cast<const Context*>(arg);
  return ctx->Err().has_value() ? 0 : 1;
}

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  std::string_view BeginStatement() const override { return "BEGIN IMMEDIATE"; }
  bool Broken() const override { return false; }
  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

  Result<std::int64_t> Run(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                           Rows* out) override {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    auto stmt = Prepare(query);
    if (!stmt) return Fail(stmt.error());
    sqlite3_stmt* s = *stmt;
    if (auto b = Bind(s, args); !b) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      return Fail(b.error());
    }
    sqlite3_progress_handler(db_, 1000, &ProgressCheck, const_cast<Context*>(&ctx));
    Result<std::int64_t> result = Step(ctx, s, out);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return result;
  }

 private:
  Error LastError() const { return SQLiteError(db_, sqlite3_errcode(db_)); }

  Result<sqlite3_stmt*> Prepare(std::string_view query) {
    std::string key(query);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, key.data(), static_cast<int>(key.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Fail(LastError());
    }
    if (stmt == nullptr) return Fail(Error("sql: empty statement"));
    if (cache_.size() >= kMaxCachedStatements) {
      for (auto& [sql, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(std::move(key), stmt);
    return stmt;
  }

  base::Status Bind(sqlite3_stmt* s, const std::vector<Value>& args) {
    int want = sqlite3_bind_parameter_count(s);
    if (want != static_cast<int>(args.size())) {
      return Fail(base::Errorf("sql: expected {} arguments, got {}", want, args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[static_cast<std::size_t>(i)];
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(s, i + 1, *n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(s, i + 1, *d);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        // The argument vector outlives the statement's run, so SQLite need not copy the text.
        rc = sqlite3_bind_text64(s, i + 1, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(s, i + 1);
      }
      if (rc != SQLITE_OK) return Fail(LastError());
    }
    return base::Ok();
  }

  Result<std::int64_t> Step(const Context& ctx, sqlite3_stmt* s, Rows* out) {
    const int ncol = sqlite3_column_count(s);
    if (out != nullptr) {
      out->columns.clear();
      for (int c = 0; c < ncol; ++c) out->columns.emplace_back(sqlite3_column_name(s, c));
    }
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        if (out == nullptr) continue;
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(ncol));
        for (int c = 0; c < ncol; ++c) {
          switch (sqlite3_column_type(s, c)) {
            case SQLITE_INTEGER:
              values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, c)));
              break;
            case SQLITE_FLOAT:
              values.emplace_back(sqlite3_column_double(s, c));
              break;
            case SQLITE_NULL:
              values.emplace_back(std::monostate{});
              break;
            default: {
              const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
              int len = sqlite3_column_bytes(s, c);
              values.emplace_back(std::string(text == nullptr ? "" : text, static_cast<std::size_t>(len)));
            }
          }
        }
        out->rows.emplace_back(std::move(values));
        continue;
      }
      if (rc == SQLITE_INTERRUPT) {
        if (auto st = ctx.Err(); !st) return Fail(st.error());
      }
      return Fail(LastError());
    }
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The database holds the user's settings and history: it is made readable by its owner only (SQLite
// gives the -wal, -shm and -journal files it creates the mode of the database file), and a file of
// ours found readable by others is tightened, with the side files that exist. What fails here is
// left to sqlite3_open_v2 to report.
void KeepPrivate(const std::string& path) {
  if (path.empty() || path == ":memory:") return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 077) != 0) (void)::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> ConnectSQLite(const std::string& path, const Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  KeepPrivate(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Whatever the code, a file that cannot be opened is no fault of a statement.
    Error err = SQLiteError(db, rc).WithTag(std::string(kUnavailableTag));
    sqlite3_close_v2(db);
    return Fail(err);
  }
  sqlite3_extended_result_codes(db, 0);
  auto conn = std::make_unique<SQLiteConn>(db);
  // The busy timeout first, so that switching to WAL waits for a concurrent opener too.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  Rows mode;
  if (auto r = conn->Run(ctx, "PRAGMA journal_mode=WAL", {}, &mode); !r) return Fail(r.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace torvane::sql
