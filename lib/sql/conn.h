// Internal to lib/sql: one driver connection and the pool that hands them out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/sql.h"

namespace torvane::sql {

// A server session that this process lost without the server being told: its connection broke, or
// was dropped, with a statement under way or a transaction open. When the network lost the
// connection without a word to the server (a proxy's reset, a NAT or firewall that forgot the
// connection), the session lives on, its transaction open and every lock of it held, until the
// server's keepalive finds out, hours later; a retry that needs one of those locks (the key of a
// batch claimed in that transaction) would wait for it until then. `end` (with `args`) ends that
// session from another connection of the same database, and nothing else: not a later session
// that took the same number.
struct LostSession {
  std::string end;
  std::vector<Value> args;
};

// One open connection of a driver. Used by one thread at a time (the pool guarantees it).
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement with bound parameters. When `out` is set, the result rows go there. Returns
  // the number of rows the statement inserted, changed or removed (0 for a query).
  virtual base::Result<std::int64_t> Run(const Context& ctx, std::string_view query,
                                         const std::vector<Value>& args, Rows* out) = 0;
  // Runs one statement once per argument list, in order, up to the first failure, whose error it
  // returns. Drivers that can send the runs without waiting for each answer do so.
  virtual base::Status RunMany(const Context& ctx, std::string_view query,
                               const std::vector<std::vector<Value>>& arg_lists) {
    for (const auto& args : arg_lists) {
      if (auto r = Run(ctx, query, args, nullptr); !r) return base::Fail(r.error());
    }
    return base::Ok();
  }
  // The statement that starts a transaction in this driver.
  virtual std::string_view BeginStatement() const = 0;
  // True once the connection can no longer be used (the server went away); the pool then drops it.
  virtual bool Broken() const = 0;
  // True while the connection is inside a transaction, or cannot tell: such a connection is never
  // pooled, since the next caller's statements would run inside that transaction (its writes
  // uncommitted, its locks held); the pool closes it instead, which ends the transaction.
  virtual bool InTransaction() const = 0;
  // Checks, without a round trip, that an idle connection has not been closed by the other side
  // meanwhile (a restarted server); false means it must not be used.
  virtual bool Alive() { return !Broken(); }
  // The session this connection leaves behind on the server when it is closed now, if any: when it
  // broke, or was dropped, while a statement was under way or a transaction open. A sound
  // connection leaves none (closing it tells the server), and neither do drivers without sessions.
  virtual std::optional<LostSession> Lost() const { return std::nullopt; }
};

using Connector = std::function<base::Result<std::unique_ptr<Conn>>(const Context&)>;

base::Result<std::unique_ptr<Conn>> ConnectSQLite(const std::string& path, const Context& ctx);
base::Result<std::unique_ptr<Conn>> ConnectPostgres(const std::string& dsn, const Context& ctx);

// The shared state of a DB and of its transactions.
class Pool {
 public:
  Pool(std::string driver, Connector connect) : driver_(std::move(driver)), connect_(std::move(connect)) {}
  ~Pool();

  const std::string& Driver() const { return driver_; }
  void SetMaxOpen(int n);
  // A connection for the caller's exclusive use, waiting (bounded by ctx) while max_open are busy.
  // Before it is handed out, it ends the sessions that connections closed before left behind
  // (Conn::Lost), so that no call waits on a transaction that nobody will ever finish; when that
  // fails for the connection or the context, the call fails with it and they are ended by a later
  // one.
  base::Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  // Gives a connection back; a broken one, one inside a transaction, or any after Close, is closed
  // instead. The session a closed one leaves behind (Conn::Lost) is ended by the next Acquire.
  void Release(std::unique_ptr<Conn> conn);
  void Close();
  DB::Stats GetStats() const;

 private:
  // Sessions left behind that wait to be ended: the most recent ones, a bound on what a long
  // outage can pile up.
  static constexpr std::size_t kMaxLost = 64;

  base::Result<std::unique_ptr<Conn>> Take(const Context& ctx);
  base::Status EndLost(const Context& ctx, Conn& conn);
  // Closes a connection the pool will not keep (outside mu_), noting the session it leaves behind.
  void Drop(std::unique_ptr<Conn> conn);
  // Puts sessions taken out of lost_ back, in front of those noted since.
  void KeepLostLocked(std::deque<LostSession> older);

  const std::string driver_;
  const Connector connect_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int in_use_ = 0;
  int waiting_ = 0;
  int max_open_ = 4;
  bool closed_ = false;
  std::deque<LostSession> lost_;  // oldest first
  std::atomic<bool> any_lost_{false};  // !lost_.empty(), read without the lock
};

base::Error ClosedError();

}  // namespace torvane::sql
