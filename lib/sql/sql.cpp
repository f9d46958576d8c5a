/*
 * Runs statements and transactions for callers over a bounded set of shared connections. A call on
 * DB takes a connection from the Pool, which reuses an idle one, opens a new one or waits until
 * the Context ends, then runs the statement and gives the connection back. Begin instead moves the
 * connection into a Tx, which holds it until Commit, Rollback or destruction. The Pool's counters,
 * idle list and record of lost sessions are shared by callers and guarded by its mutex, which is
 * released while connecting or running SQL. Before a connection is handed out, sessions recorded
 * as lost are ended through it.
 */
#include "lib/sql/sql.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lib/base/runtime.h"
#include "lib/sql/conn.h"

namespace torvane::sql {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// ---- Context ----

static_assert(kDeadlineTag == base::kDeadlineTag && kCanceledTag == base::kCanceledTag);

// Ties a Context to its parent scope: the parent's close requests our stop, and the callback is
// removed when the last copy of the Context goes.
struct Context::Link {
  std::shared_ptr<base::Context> parent;
  // 0 means that no callback was registered, so there is nothing to remove.
  base::StopSignal::CallbackId callback = 0;
  ~Link() {
    if (callback != 0) parent->DoneSignal()->RemoveCallback(callback);
  }
};

Context Context::From(const std::shared_ptr<base::Context>& parent) {
  Context c;
  if (!parent) return c;
  if (auto d = parent->Deadline()) c.deadline_ = *d;
  std::stop_source source;
  c.stop_ = source.get_token();
  auto link = std::make_shared<Link>();
  link->parent = parent;
  // The lambda holds its own copy of the source, which shares the stop state with the token in
  // stop_, so the source may go out of scope here.
  link->callback = parent->DoneSignal()->OnClose([source]() mutable { source.request_stop(); });
  c.link_ = std::move(link);
  return c;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) {
  return Context().WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // The deadline can only move closer: with 5 s left, asking for 10 s keeps 5 s and asking for 2 s
  // gives 2 s.
  if (deadline < c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithStop(std::stop_token stop) const {
  Context c = *this;
  c.stop_ = std::move(stop);
  return c;
}

Status Context::Err() const {
  // The parent is asked first because a stop request alone does not say why the scope ended; its
  // own error does.
  if (link_) {
    if (auto err = link_->parent->Err()) return Fail(*err);
  }
  if (stop_.stop_requested()) return Fail(base::CanceledError());
  if (HasDeadline() && Clock::now() >= deadline_) return Fail(base::DeadlineExceededError());
  return base::Ok();
}

// ---- Row ----

std::int64_t Row::Int(std::size_t i) const {
  // At throws std::out_of_range when i is past the last column.
  const Value& v = At(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t n = 0;
    // The result of from_chars is not checked: "12abc" gives 12 and "3.7" gives 3, while text
    // without leading digits, or a number too large for 64 bits, leaves n at 0.
    std::from_chars(s->data(), s->data() + s->size(), n);
    return n;
  }
  return 0;
}

std::string Row::Text(std::size_t i) const {
  const Value& v = At(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

// ---- Pool ----

Error ClosedError() { return Error("sql: database is closed").WithTag(std::string(kClosedTag)); }

Pool::~Pool() { Close(); }

void Pool::SetMaxOpen(int n) {
  std::lock_guard lock(mu_);
  // Zero and negative limits become 1, since with no slot at all a caller would wait until its
  // context ended.
  max_open_ = n < 1 ? 1 : n;
  // A higher limit may free several slots at once, so all waiters check again.
  cv_.notify_all();
}

Result<std::unique_ptr<Conn>> Pool::Acquire(const Context& ctx) {
  auto conn = Take(ctx);
  if (!conn) return conn;
  if (auto st = EndLost(ctx, **conn); !st) {
    Release(std::move(*conn));
    return Fail(st.error());
  }
  return conn;
}

Status Pool::EndLost(const Context& ctx, Conn& conn) {
  // The atomic flag spares the usual call, with nothing lost, a second turn at the mutex.
  if (!any_lost_.load()) return base::Ok();
  std::deque<LostSession> todo;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list under the lock lets the statements run without it, and keeps two
    // callers from ending the same session.
    todo.swap(lost_);
    any_lost_ = false;
  }
  while (!todo.empty()) {
    auto r = conn.Run(ctx, todo.front().end, todo.front().args, nullptr);
    if (!r && (r.error().Is(kUnavailableTag) || r.error().Is(kDeadlineTag) || r.error().Is(kCanceledTag))) {
      // Not ended: for a later call, on another connection.
      std::lock_guard lock(mu_);
      // An entry is popped only after its statement was answered, so the one that just failed goes
      // back with the rest.
      KeepLostLocked(std::move(todo));
      return Fail(r.error());
    }
    // Ended, or refused for good (the role may not end it): nothing more to do about it either way.
    todo.pop_front();
  }
  return base::Ok();
}

// Needs mu_ held. The older entries go in front of those recorded meanwhile, so when the list
// exceeds kMaxLost the oldest are forgotten first.
void Pool::KeepLostLocked(std::deque<LostSession> older) {
  for (auto& l : lost_) older.push_back(std::move(l));
  lost_ = std::move(older);
  while (lost_.size() > kMaxLost) lost_.pop_front();
  any_lost_ = !lost_.empty();
}

// Takes mu_ itself, so callers must not hold it, and leaves open_ and in_use_ to them. The lost
// session has to be read before the connection is destroyed; on a closed pool it is not recorded,
// as no later call could end it.
void Pool::Drop(std::unique_ptr<Conn> conn) {
  if (auto lost = conn->Lost()) {
    std::lock_guard lock(mu_);
    if (!closed_) {
      lost_.push_back(std::move(*lost));
      if (lost_.size() > kMaxLost) lost_.pop_front();
      any_lost_ = true;
    }
  }
  conn.reset();
}

Result<std::unique_ptr<Conn>> Pool::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ClosedError());
    // Checked on each pass, because the wait below returns alike for a free connection, a stop
    // request and a passed deadline.
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (!idle_.empty()) {
      // The connection given back last is reused first.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      // Counted as in use before unlocking, while open_ still includes it, so the limit holds
      // during the liveness check.
      ++in_use_;
      lock.unlock();
      if (c->Alive()) return c;
      Drop(std::move(c));  // closed by the server while idle: drop it and look again
      lock.lock();
      --in_use_;
      --open_;
      continue;
    }
    if (open_ < max_open_) {
      // The slot is reserved before connecting without the lock. With a limit of 4 and 3 open, two
      // callers arriving together cannot both open one: the second sees 4 and waits.
      ++open_;
      ++in_use_;
      lock.unlock();
      auto c = connect_(ctx);
      if (!c) {
        lock.lock();
        --open_;
        --in_use_;
        // The reserved slot is free again, so a waiter may try to connect in its turn.
        cv_.notify_one();
        return Fail(c.error());
      }
      return std::move(*c);
    }
    ++waiting_;
    std::stop_token stop = ctx.Stop();
    cv_.wait_until(lock, stop, ctx.Deadline(), [&] {
      return closed_ || !idle_.empty() || open_ < max_open_;
    });
    --waiting_;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  // Declared outside the locked block because Drop locks mu_ again and must run after it is
  // released.
  std::unique_ptr<Conn> doomed;
  {
    std::lock_guard lock(mu_);
    --in_use_;
    // The last test shrinks the pool after the limit was lowered: going from 4 to 2 with 4 open,
    // the first two released are closed and the next is kept.
    if (closed_ || conn->Broken() || conn->InTransaction() || open_ > max_open_) {
      --open_;
      doomed = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }
  if (doomed) Drop(std::move(doomed));
}

void Pool::Close() {
  // Declared before the lock, so the idle connections are destroyed only after the mutex is
  // released.
  std::vector<std::unique_ptr<Conn>> doomed;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    doomed.swap(idle_);
    // Waiters wake, find closed_ set and fail with ClosedError.
    cv_.notify_all();
  }
}

DB::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return DB::Stats{open_, in_use_, waiting_};
}

namespace {

// Runs fn on a pooled connection and gives the connection back afterwards.
template <typename Fn>
auto WithConn(Pool& pool, const Context& ctx, Fn&& fn) -> decltype(fn(std::declval<Conn&>())) {
  auto conn = pool.Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The result is complete in memory by now, so the connection can go back before the caller looks
  // at it.
  auto result = fn(**conn);
  pool.Release(std::move(*conn));
  return result;
}

Error NoRows() { return Error("sql: no rows in result set").WithTag(std::string(kNoRowsTag)); }

Result<Row> FirstRow(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  if (rows->rows.empty()) return Fail(NoRows());
  return std::move(rows->rows.front());
}

Error TxDone() { return Error("sql: transaction has already been committed or rolled back"); }

}  // namespace

// ---- Tx ----

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
// Moving leaves the source without a connection, so its destructor rolls nothing back.
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  // Without this test, self-assignment would roll back the open transaction.
  if (this != &other) {
    (void)Rollback();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}
Tx::~Tx() { (void)Rollback(); }

void Tx::Release() {
  // The pool decides from the connection's state whether to keep it; after this, a null conn_
  // marks the transaction as finished.
  if (conn_ && pool_) pool_->Release(std::move(conn_));
  conn_.reset();
}

Result<std::int64_t> Tx::Exec(const Context& ctx, std::string_view query, const std::vector<Value>& args) {
  if (!conn_) return Fail(TxDone());
  return conn_->Run(ctx, query, args, nullptr);
}

Status Tx::ExecMany(const Context& ctx, std::string_view query, const std::vector<std::vector<Value>>& arg_lists) {
  if (!conn_) return Fail(TxDone());
  if (arg_lists.empty()) return base::Ok();
  return conn_->RunMany(ctx, query, arg_lists);
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view query, const std::vector<Value>& args) {
  if (!conn_) return Fail(TxDone());
  Rows rows;
  auto r = conn_->Run(ctx, query, args, &rows);
  if (!r) return Fail(r.error());
  return rows;
}

Result<Row> Tx::QueryRow(const Context& ctx, std::string_view query, const std::vector<Value>& args) {
  return FirstRow(Query(ctx, query, args));
}

Status Tx::Commit(const Context& ctx) {
  if (!conn_) return Fail(TxDone());
  auto r = conn_->Run(ctx, "COMMIT", {}, nullptr);
  if (!r) {
    // A failed COMMIT may leave the transaction open (SQLite when busy): end it before pooling.
    (void)conn_->Run(Context::WithTimeout(std::chrono::seconds(5)), "ROLLBACK", {}, nullptr);
    Release();
    return Fail(r.error());
  }
  Release();
  return base::Ok();
}

Status Tx::Rollback() {
  if (!conn_) return base::Ok();
  // Uses its own limit of 5 seconds: the destructor has no context to pass, and the caller's may
  // already have ended.
  auto r = conn_->Run(Context::WithTimeout(std::chrono::seconds(5)), "ROLLBACK", {}, nullptr);
  // The connection is given up even when ROLLBACK failed; if it is still inside the transaction,
  // the pool closes it.
  Release();
  if (!r) return Fail(r.error());
  return base::Ok();
}

// ---- DB ----

DB::DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
// A Tx shares ownership of the pool and may outlive the DB; its connection is then closed on
// release instead of being pooled.
DB::~DB() { pool_->Close(); }

Result<std::shared_ptr<DB>> DB::Open(std::string_view driver, std::string dsn) {
  Connector connect;
  if (driver == kSQLite) {
    // The lambda keeps its own copy of dsn, as it is called later, whenever the pool needs a new
    // connection.
    connect = [dsn](const Context& ctx) { return ConnectSQLite(dsn, ctx); };
  } else if (driver == kPostgres) {
    connect = [dsn](const Context& ctx) { return ConnectPostgres(dsn, ctx); };
  } else {
    return Fail(base::Errorf("sql: unknown driver \"{}\"", driver));
  }
  auto pool = std::make_shared<Pool>(std::string(driver), std::move(connect));
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

const std::string& DB::Driver() const { return pool_->Driver(); }
bool DB::IsPostgres() const { return pool_->Driver() == kPostgres; }

std::string DB::Placeholder(int n) const { return IsPostgres() ? fmt::format("${}", n) : std::string("?"); }

void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }

Result<std::int64_t> DB::Exec(const Context& ctx, std::string_view query, const std::vector<Value>& args) {
  return WithConn(*pool_, ctx, [&](Conn& c) { return c.Run(ctx, query, args, nullptr); });
}

Result<Rows> DB::Query(const Context& ctx, std::string_view query, const std::vector<Value>& args) {
  return WithConn(*pool_, ctx, [&](Conn& c) -> Result<Rows> {
    Rows rows;
    auto r = c.Run(ctx, query, args, &rows);
    if (!r) return Fail(r.error());
    return rows;
  });
}

Result<Row> DB::QueryRow(const Context& ctx, std::string_view query, const std::vector<Value>& args) {
  return FirstRow(Query(ctx, query, args));
}

Result<Tx> DB::Begin(const Context& ctx) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto r = (*conn)->Run(ctx, (*conn)->BeginStatement(), {}, nullptr);
  if (!r) {
    pool_->Release(std::move(*conn));
    return Fail(r.error());
  }
  // A BEGIN whose answer came after the context ended (the statement is not cut once the server has
  // run it) gives the caller no transaction: it ends with the connection, which the pool closes.
  if (auto st = ctx.Err(); !st) {
    pool_->Release(std::move(*conn));
    return Fail(st.error());
  }
  return Tx(pool_, std::move(*conn));
}

Status DB::Close() {
  pool_->Close();
  return base::Ok();
}

DB::Stats DB::GetStats() const { return pool_->GetStats(); }

}  // namespace torvane::sql
