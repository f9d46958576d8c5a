// Internal to lib/sql: one driver connection and the pool that hands them out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/sql.h"

namespace torvane::sql {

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
  base::Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  // Gives a connection back; a broken one, one inside a transaction, or any after Close, is closed
  // instead.
  void Release(std::unique_ptr<Conn> conn);
  void Close();
  DB::Stats GetStats() const;

 private:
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
};

base::Error ClosedError();

}  // namespace torvane::sql
