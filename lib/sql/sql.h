// One pooled SQL interface over SQLite (libsqlite3) and PostgreSQL (libpq).
//
// `DB` is a handle on one database: it opens connections on demand, keeps at most `max_open` of them
// (4 unless changed) and makes further callers wait for a free one, bounded by their `Context`. A
// connection given back inside a transaction (a BEGIN run by Exec, a Tx whose rollback failed) is
// closed, never pooled, so that no caller's statements run inside another's transaction.
// Statements take positional parameters, written "?" for SQLite and "$1", "$2", ... for PostgreSQL
// (`DB::Placeholder` gives the right one); every value travels as a bound parameter, never inside the
// SQL text. Results are read whole into `Rows`. A query for one row that finds none fails with an
// error tagged `kNoRowsTag`; a failure of the database rather than of the statement is tagged
// `kUnavailableTag`.
//
// A PostgreSQL connection lost in the middle of a statement or a transaction (it broke, or a call
// gave it up) may leave its session on the server, transaction open and locks held, when the network
// lost it without a word to the server (a proxy's reset, a NAT or firewall that forgot it); the
// pool's next call first ends such sessions (pg_terminate_backend of that very session: a role may
// end its own), so that no call waits on a transaction nobody will finish.
//
// SQLite connections run in WAL journal mode with a busy timeout of 5000 ms; SQLite transactions
// begin IMMEDIATE, so a writer waits for the write lock (within the busy timeout) up front instead
// of failing when it upgrades a read snapshot that another writer has overtaken.
//
// This layer knows nothing of the daemon: no schema, no logging.
//
// Thread safety: `DB` is safe for concurrent use from any thread. A `Tx` belongs to one thread at a
// time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace torvane::base {
class Context;
}  // namespace torvane::base

namespace torvane::sql {

// Tag of the error a one-row query returns when it finds no row.
inline constexpr std::string_view kNoRowsTag = "sql.no_rows";
// Tags of the errors a statement returns when its context ends first (the tags of the runtime
// kit's context errors, base::kDeadlineTag and base::kCanceledTag).
inline constexpr std::string_view kDeadlineTag = "context.deadline";
inline constexpr std::string_view kCanceledTag = "context.canceled";
// Tag of the error every call on a closed DB returns.
inline constexpr std::string_view kClosedTag = "sql.closed";
// Tag of the error a call returns when the database could not do the work for a reason of its own
// rather than of the statement and its values: it could not be reached or the connection broke
// (a statement under way may then have taken effect or not), or it is busy, locked, out of room or
// memory, failing to read or write its files, read-only, or shutting down. The same call may
// succeed later. An error without this tag (and without the context and closed tags) is the
// database's answer to the statement itself: a value it cannot store, a broken constraint, an
// unknown table; the same statement with the same values fails the same way while nothing changes.
inline constexpr std::string_view kUnavailableTag = "sql.unavailable";

// How long past the end of its context a call may take to end the statement under way: a PostgreSQL
// statement is canceled on the server and its answer read off the connection within this time; a
// cancel that cannot be delivered and confirmed in time is abandoned and the connection dropped, so
// no call outlives its context by more than this, whatever the server does. A statement that the
// server finished before the cancel reached it returns its own result, as the database did what it
// says; a context error means the server canceled the statement, or that it was given up with its
// connection (it may then have taken effect or not, as when a connection breaks).
inline constexpr std::chrono::milliseconds kCancelLimit{1000};

// Driver names accepted by `DB::Open`.
inline constexpr std::string_view kSQLite = "sqlite";
inline constexpr std::string_view kPostgres = "postgres";

// The deadline and cancellation of one call. A default Context never ends. Cheap to copy.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return Context(); }
  // A context that ends `d` from now.
  static Context WithTimeout(std::chrono::nanoseconds d);

  // A context that ends with `parent` (a request's or a task's scope): same deadline, canceled
  // when the parent is, and reporting the parent's error. A null parent never ends.
  static Context From(const std::shared_ptr<base::Context>& parent);

  // A copy whose deadline is the earlier of this one's and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  // A copy that is also canceled when `stop` is requested.
  Context WithStop(std::stop_token stop) const;

  Clock::time_point Deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  const std::stop_token& Stop() const { return stop_; }

  // Ok while the context runs; afterwards "context deadline exceeded" or "context canceled".
  base::Status Err() const;

 private:
  struct Link;

  Clock::time_point deadline_ = Clock::time_point::max();
  std::stop_token stop_;
  std::shared_ptr<const Link> link_;  // the parent scope, when made by From
};

// One parameter or column value: NULL, integer, real or text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// One result row.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t Size() const { return values_.size(); }
  const Value& At(std::size_t i) const { return values_.at(i); }
  bool IsNull(std::size_t i) const { return std::holds_alternative<std::monostate>(At(i)); }
  // Column i as an integer: text is parsed, a real truncated, NULL is 0.
  std::int64_t Int(std::size_t i) const;
  // Column i as text: numbers are printed, NULL is empty.
  std::string Text(std::size_t i) const;

 private:
  std::vector<Value> values_;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

class Conn;
class Pool;

// A transaction on one connection, from Begin to Commit or Rollback. Destroying an open Tx rolls
// it back. After Commit or Rollback every call fails. Move-only.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Runs a statement; returns the number of rows it inserted, changed or removed.
  base::Result<std::int64_t> Exec(const Context& ctx, std::string_view query,
                                  const std::vector<Value>& args = {});
  // Runs the statement once per argument list, in order, and stops at the first failure, returning
  // its error (the transaction should then be rolled back). PostgreSQL receives all runs in one
  // pipeline instead of one round trip each.
  base::Status ExecMany(const Context& ctx, std::string_view query, const std::vector<std::vector<Value>>& arg_lists);
  base::Result<Rows> Query(const Context& ctx, std::string_view query,
                           const std::vector<Value>& args = {});
  // The first row; an error tagged kNoRowsTag when there is none.
  base::Result<Row> QueryRow(const Context& ctx, std::string_view query,
                             const std::vector<Value>& args = {});
  base::Status Commit(const Context& ctx);
  // Rolling back a finished transaction is no error.
  base::Status Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  void Release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class DB {
 public:
  // Prepares a handle for `driver` (kSQLite with a file path, kPostgres with a libpq connection
  // string or URI). Nothing connects yet: an unreachable server or an unusable file shows up as the
  // error of the first statement. Fails only for an unknown driver.
  static base::Result<std::shared_ptr<DB>> Open(std::string_view driver, std::string dsn);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Driver() const;
  bool IsPostgres() const;
  // The placeholder of the n-th parameter (from 1) in this driver's syntax.
  std::string Placeholder(int n) const;

  // Limits the open connections (at least 1). Open sets 4.
  void SetMaxOpenConns(int n);

  // Runs one statement on a pooled connection; returns the rows it inserted, changed or removed.
  base::Result<std::int64_t> Exec(const Context& ctx, std::string_view query,
                                  const std::vector<Value>& args = {});
  base::Result<Rows> Query(const Context& ctx, std::string_view query,
                           const std::vector<Value>& args = {});
  // The first row; an error tagged kNoRowsTag when there is none.
  base::Result<Row> QueryRow(const Context& ctx, std::string_view query,
                             const std::vector<Value>& args = {});
  // A transaction on a connection of its own. Fails with the context's error when the context has
  // ended by the time the transaction has begun; no transaction is then left open.
  base::Result<Tx> Begin(const Context& ctx);

  // Closes idle connections and refuses further calls; connections in use close when released.
  // Closing twice is no error.
  base::Status Close();

  struct Stats {
    int open = 0;     // connections open, idle or in use
    int in_use = 0;   // connections handed out
    int waiting = 0;  // callers waiting for a connection
  };
  Stats GetStats() const;

 private:
  explicit DB(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

}  // namespace torvane::sql
