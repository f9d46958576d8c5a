#include "lib/sql/sql.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/runtime.h"
#include "lib/sql/pg_cancel.h"
#include "tests/support/net/resetting_proxy.h"
#include "tests/support/net/tcp_relay.h"
#include "tests/support/pg/postgres_server.h"

namespace torvane::sql {
namespace {

using namespace std::chrono_literals;

Context Ctx() { return Context::WithTimeout(20s); }

// Opens a fresh, empty database of one driver.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Driver() const = 0;
  // A connection string of a fresh empty database, or empty text with the reason in `why`.
  virtual std::string FreshDsn(std::string* why) = 0;
};

class SQLiteBackend final : public Backend {
 public:
  SQLiteBackend() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tv-sql-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
  }
  ~SQLiteBackend() override { std::filesystem::remove_all(dir_); }
  std::string Driver() const override { return std::string(kSQLite); }
  std::string FreshDsn(std::string*) override { return (dir_ / fmt::format("db{}.sqlite", n_++)).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  int n_ = 0;
};

class PostgresBackend final : public Backend {
 public:
  std::string Driver() const override { return std::string(kPostgres); }
  std::string FreshDsn(std::string* why) override {
    auto* server = testsupport::SharedPostgres(why);
    if (server == nullptr) return {};
    auto dsn = server->FreshDatabase();
    if (!dsn) {
      *why = dsn.error().Message();
      return {};
    }
    return *dsn;
  }
};

class SqlTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == kSQLite) {
      backend_ = std::make_unique<SQLiteBackend>();
    } else {
      backend_ = std::make_unique<PostgresBackend>();
    }
    std::string why;
    dsn_ = backend_->FreshDsn(&why);
    ASSERT_FALSE(dsn_.empty()) << why;
    auto db = DB::Open(backend_->Driver(), dsn_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto r = db_->Exec(Ctx(), "CREATE TABLE t (id BIGINT NOT NULL, s TEXT NOT NULL DEFAULT '', r DOUBLE PRECISION)");
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::string P(int n) const { return db_->Placeholder(n); }
  // "INSERT INTO t (id, s) VALUES (?, ?)" in this driver's placeholders.
  std::string InsertSQL() const { return fmt::format("INSERT INTO t (id, s) VALUES ({}, {})", P(1), P(2)); }
  std::int64_t Count() {
    auto row = db_->QueryRow(Ctx(), "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Int(0) : -1;
  }

  std::unique_ptr<Backend> backend_;
  std::string dsn_;
  std::shared_ptr<DB> db_;
};

TEST_P(SqlTest, ValuesRoundTripAsBoundParameters) {
  struct Case {
    std::string name;
    std::int64_t id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"quotes", 1, "it's \"quoted\" 'twice'"},
      {"injection", 2, "x'); DROP TABLE t; --"},
      {"unicode", 3, "Ünïcödé – 日本語 🚀"},
      {"unit separator", 4, std::string("a\x1f") + "b\x1f"},
      {"backslashes and dollars", 5, "C:\\path $1 ? %s"},
      {"empty", 6, ""},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "min"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "max"},
  };
  for (const auto& c : cases) {
    auto r = db_->Exec(Ctx(), InsertSQL(), {c.id, c.text});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, 1) << c.name;
  }
  for (const auto& c : cases) {
    auto row = db_->QueryRow(Ctx(), fmt::format("SELECT id, s FROM t WHERE s = {}", P(1)), {c.text});
    ASSERT_TRUE(row) << c.name << ": " << row.error().Message();
    EXPECT_EQ(row->Int(0), c.id) << c.name;
    EXPECT_EQ(row->Text(1), c.text) << c.name;
  }
  EXPECT_EQ(Count(), static_cast<std::int64_t>(cases.size()));
}

TEST_P(SqlTest, TextWithANulByteIsStoredWholeOrRefused) {
  const std::string nul("a\0b", 3);
  auto r = db_->Exec(Ctx(), InsertSQL(), {1, nul});
  if (GetParam() == kPostgres) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "sql: parameter 2 holds a NUL byte, which PostgreSQL text cannot store");
    EXPECT_EQ(Count(), 0) << "never cut short";
    return;
  }
  ASSERT_TRUE(r) << r.error().Message();
  auto row = db_->QueryRow(Ctx(), "SELECT s FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), nul);
}

TEST_P(SqlTest, NullAndRealValues) {
  ASSERT_TRUE(db_->Exec(Ctx(), fmt::format("INSERT INTO t (id, r) VALUES ({}, {})", P(1), P(2)), {1, 2.5}));
  ASSERT_TRUE(db_->Exec(Ctx(), fmt::format("INSERT INTO t (id, r) VALUES ({}, {})", P(1), P(2)), {2, Value{}}));
  auto rows = db_->Query(Ctx(), "SELECT id, r FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(std::get<double>(rows->rows[0].At(1)), 2.5);
  EXPECT_TRUE(rows->rows[1].IsNull(1));
  EXPECT_EQ(rows->rows[1].Text(1), "");
}

TEST_P(SqlTest, QueryRowWithoutRowIsDistinct) {
  auto row = db_->QueryRow(Ctx(), fmt::format("SELECT s FROM t WHERE id = {}", P(1)), {42});
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(kNoRowsTag)) << row.error().Message();

  auto bad = db_->QueryRow(Ctx(), "SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(kNoRowsTag)) << bad.error().Message();
}

TEST_P(SqlTest, ExecCountsRowsRemoved) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_->Exec(Ctx(), InsertSQL(), {i, "x"}));
  auto removed = db_->Exec(Ctx(), fmt::format("DELETE FROM t WHERE id < {}", P(1)), {3});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 3);
  auto none = db_->Exec(Ctx(), fmt::format("DELETE FROM t WHERE id < {}", P(1)), {3});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_P(SqlTest, TransactionsCommitOrLeaveNothing) {
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(Ctx(), InsertSQL(), {1, "kept"}));
    ASSERT_TRUE(tx->Commit(Ctx()));
    EXPECT_FALSE(tx->Exec(Ctx(), InsertSQL(), {9, "after commit"}));
  }
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Ctx(), InsertSQL(), {2, "rolled back"}));
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Ctx(), InsertSQL(), {3, "abandoned"}));
    // Destroyed without commit.
  }
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(Ctx(), InsertSQL(), {4, "before failure"}));
    EXPECT_FALSE(tx->Exec(Ctx(), "INSERT INTO nosuchtable VALUES (1)"));
    ASSERT_TRUE(tx->Rollback());
  }
  auto rows = db_->Query(Ctx(), "SELECT s FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].Text(0), "kept");
  EXPECT_EQ(db_->GetStats().in_use, 0);
}

// A statement that leaves its connection inside a transaction does not hand that transaction to
// the next caller of the pool: the next statement runs on its own and is committed.
TEST_P(SqlTest, AConnectionLeftInsideATransactionIsNotPooled) {
  db_->SetMaxOpenConns(1);
  ASSERT_TRUE(db_->Exec(Ctx(), "BEGIN"));
  auto r = db_->Exec(Ctx(), InsertSQL(), {1, "after BEGIN"});
  ASSERT_TRUE(r) << r.error().Message();
  auto other = DB::Open(backend_->Driver(), dsn_);
  ASSERT_TRUE(other);
  auto seen = (*other)->QueryRow(Ctx(), "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(seen->Int(0), 1) << "the row went into the transaction left open";
  EXPECT_EQ(db_->GetStats().in_use, 0);
}

TEST_P(SqlTest, ExecManyRunsInOrderAndStopsAtTheFirstFailure) {
  ASSERT_TRUE(db_->Exec(Ctx(), "CREATE UNIQUE INDEX t_id ON t (id)"));
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 600; ++i) rows.push_back({i, fmt::format("row {}", i)});
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx);
    auto st = tx->ExecMany(Ctx(), InsertSQL(), rows);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(tx->Commit(Ctx()));
  }
  EXPECT_EQ(Count(), 600);
  auto last = db_->QueryRow(Ctx(), "SELECT s FROM t ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Text(0), "row 599");

  // A duplicate in the middle fails the batch with the database's message; nothing of it stays.
  std::vector<std::vector<Value>> clash = {{1000, "a"}, {1001, "b"}, {5, "duplicate"}, {1002, "c"}};
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx);
    auto st = tx->ExecMany(Ctx(), InsertSQL(), clash);
    ASSERT_FALSE(st);
    std::string text = st.error().Message();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(text.find("unique"), std::string::npos) << st.error().Message();
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Count(), 600);

  // Mixed parameter types (a NULL among texts) and an empty list work too.
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->ExecMany(Ctx(), fmt::format("INSERT INTO t (id, r) VALUES ({}, {})", P(1), P(2)),
                             {{2000, 1.5}, {2001, Value{}}}));
    ASSERT_TRUE(tx->ExecMany(Ctx(), InsertSQL(), {}));
    ASSERT_TRUE(tx->Commit(Ctx()));
  }
  EXPECT_EQ(Count(), 602);
}

TEST_P(SqlTest, AtMostFourConnectionsAndWaitersGetTheNextFreeOne) {
  // Holding connections takes open transactions; SQLite lets only one of them write at a time (its
  // transactions begin IMMEDIATE), and the pool is the same for both drivers.
  if (GetParam() == kSQLite) GTEST_SKIP() << "pool limits are exercised through PostgreSQL";
  std::vector<Tx> held;
  for (int i = 0; i < 4; ++i) {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().Message();
    held.push_back(std::move(*tx));
  }
  EXPECT_EQ(db_->GetStats().open, 4);

  // A fifth caller waits until its context ends.
  auto expired = db_->QueryRow(Context::WithTimeout(50ms), "SELECT 1");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(kDeadlineTag)) << expired.error().Message();

  // A canceled caller stops waiting too.
  std::stop_source stop;
  stop.request_stop();
  auto canceled = db_->QueryRow(Context().WithStop(stop.get_token()), "SELECT 1");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(kCanceledTag));

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto row = db_->QueryRow(Ctx(), "SELECT 7");
    got = row.has_value() && row->Int(0) == 7;
  });
  while (db_->GetStats().waiting == 0) std::this_thread::yield();
  ASSERT_TRUE(held.back().Commit(Ctx()));
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_LE(db_->GetStats().open, 4);
}

TEST_P(SqlTest, ContextDeadlineEndsARunningStatement) {
  std::string slow = GetParam() == kPostgres
                         ? "SELECT pg_sleep(30)"
                         : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c";
  auto r = db_->Query(Context::WithTimeout(200ms), slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineTag)) << r.error().Message();
  // The connection is usable afterwards.
  auto row = db_->QueryRow(Ctx(), "SELECT 1");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Int(0), 1);
}

TEST_P(SqlTest, ARequestScopeEndsItsStatements) {
  std::string slow = GetParam() == kPostgres
                         ? "SELECT pg_sleep(30)"
                         : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c";
  auto timed = base::Context::WithTimeout(base::Context::Background(), 200ms);
  auto r = db_->Query(Context::From(timed), slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineTag)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");

  auto request = base::Context::WithCancel(base::Context::Background());
  std::thread canceler([&] {
    while (db_->GetStats().in_use == 0) std::this_thread::yield();
    request->Cancel();
  });
  auto c = db_->Query(Context::From(request), slow);
  canceler.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context canceled");
  EXPECT_TRUE(c.error().Is(kCanceledTag));

  // A scope that never ends changes nothing.
  auto ok = db_->QueryRow(Context::From(base::Context::Background()), "SELECT 1");
  ASSERT_TRUE(ok) << ok.error().Message();
}

// What the database refuses for the statement's sake is told apart from the database failing:
// only the latter is tagged kUnavailableTag, which tells a caller that trying again may help.
TEST_P(SqlTest, AStatementTheDatabaseRefusesIsNotTaggedUnavailable) {
  struct Case {
    std::string name;
    std::string sql;
    std::vector<Value> args;
    bool postgres_only = false;
  };
  const std::vector<Case> cases = {
      {"a NULL in a NOT NULL column", InsertSQL(), {Value{}, "x"}},
      {"an unknown table", "INSERT INTO nosuchtable VALUES (1)", {}},
      {"a syntax error", "INSERT INTO t VALUES (", {}},
      {"a NUL byte in text", InsertSQL(), {1, std::string("a\0b", 3)}, true},
      {"text that is not UTF-8", InsertSQL(), {1, std::string("caf\xe9")}, true},
  };
  for (const auto& c : cases) {
    if (c.postgres_only && GetParam() != kPostgres) continue;
    auto r = db_->Exec(Ctx(), c.sql, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().Is(kUnavailableTag)) << c.name << ": " << r.error().Message();
  }
}

TEST(SqlUnavailable, ADatabaseOutOfReachIsTaggedUnavailable) {
  struct Case {
    std::string name;
    std::string driver;
    std::string dsn;
  };
  const std::vector<Case> cases = {
      {"no PostgreSQL server on the port", std::string(kPostgres),
       fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", testsupport::FreeLoopbackPort())},
      {"a SQLite file in a missing directory", std::string(kSQLite), "/nonexistent/dir/store.db"},
  };
  for (const auto& c : cases) {
    auto db = DB::Open(c.driver, c.dsn);
    ASSERT_TRUE(db) << c.name;
    auto r = (*db)->Exec(Ctx(), "SELECT 1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(kUnavailableTag)) << c.name << ": " << r.error().Message();
  }
}

TEST_P(SqlTest, ClosedDatabaseRefusesCalls) {
  ASSERT_TRUE(db_->Close());
  auto r = db_->Exec(Ctx(), InsertSQL(), {1, "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kClosedTag));
  EXPECT_EQ(r.error().Message(), "sql: database is closed");
  EXPECT_FALSE(db_->Begin(Ctx()));
  EXPECT_TRUE(db_->Close());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SqlTest, ::testing::Values(std::string(kSQLite), std::string(kPostgres)),
                         [](const auto& info) { return info.param; });

TEST(SqlOpen, UnknownDriverFails) {
  auto db = DB::Open("mysql", "x");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "sql: unknown driver \"mysql\"");
}

TEST(SqlOpen, PlaceholdersFollowTheDriver) {
  auto lite = DB::Open(kSQLite, "/nonexistent/x.db");
  auto pg = DB::Open(kPostgres, "postgres://127.0.0.1:1/x");
  ASSERT_TRUE(lite && pg);
  EXPECT_EQ((*lite)->Placeholder(3), "?");
  EXPECT_EQ((*pg)->Placeholder(3), "$3");
  EXPECT_TRUE((*pg)->IsPostgres());
  EXPECT_FALSE((*lite)->IsPostgres());
}

TEST(SQLite, EveryConnectionIsInWALModeWithBusyTimeout) {
  SQLiteBackend backend;
  auto db = DB::Open(kSQLite, backend.FreshDsn(nullptr));
  ASSERT_TRUE(db);
  std::vector<Tx> held;
  for (int i = 0; i < 4; ++i) {
    auto tx = (*db)->Begin(Ctx());
    if (i == 0) {
      ASSERT_TRUE(tx) << tx.error().Message();
      auto mode = tx->QueryRow(Ctx(), "PRAGMA journal_mode");
      ASSERT_TRUE(mode);
      EXPECT_EQ(mode->Text(0), "wal");
      auto busy = tx->QueryRow(Ctx(), "PRAGMA busy_timeout");
      ASSERT_TRUE(busy);
      EXPECT_EQ(busy->Int(0), 5000);
      ASSERT_TRUE(tx->Rollback());
    }
  }
  // Readers on other connections see data while a writer holds the write lock.
  ASSERT_TRUE((*db)->Exec(Ctx(), "CREATE TABLE t (id INTEGER)"));
  auto writer = (*db)->Begin(Ctx());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Exec(Ctx(), "INSERT INTO t VALUES (1)"));
  auto count = (*db)->QueryRow(Ctx(), "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->Int(0), 0);
  ASSERT_TRUE(writer->Commit(Ctx()));
}

TEST(SQLite, ConcurrentWritersFromTwoHandlesLoseNoRows) {
  SQLiteBackend backend;
  std::string path = backend.FreshDsn(nullptr);
  auto a = DB::Open(kSQLite, path);
  auto b = DB::Open(kSQLite, path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Exec(Ctx(), "CREATE TABLE t (id INTEGER)"));
  constexpr int kThreads = 8, kTx = 20, kRows = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      DB& db = (w % 2 == 0) ? **a : **b;
      for (int i = 0; i < kTx; ++i) {
        auto tx = db.Begin(Ctx());
        if (!tx) {
          ++failures;
          continue;
        }
        for (int r = 0; r < kRows; ++r) {
          if (!tx->Exec(Ctx(), "INSERT INTO t VALUES (?)", {w * 1000 + i})) ++failures;
        }
        if (!tx->Commit(Ctx())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto count = (*a)->QueryRow(Ctx(), "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int(0), kThreads * kTx * kRows);
}

TEST(Postgres, ServerDownIsAnErrorNotACrash) {
  int port = testsupport::FreeLoopbackPort();
  auto db = DB::Open(kPostgres, fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable", port));
  ASSERT_TRUE(db) << "opening does not connect";
  auto r = (*db)->Exec(Ctx(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("127.0.0.1"), std::string::npos) << r.error().Message();
  EXPECT_EQ((*db)->GetStats().open, 0);
}

TEST(Postgres, IdleConnectionsOfARestartedServerAreReplaced) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be restarted";
  auto db = DB::Open(kPostgres, server->Dsn());
  ASSERT_TRUE(db);
  {
    std::vector<Tx> held;  // four connections, then all idle
    for (int i = 0; i < 4; ++i) {
      auto tx = (*db)->Begin(Ctx());
      ASSERT_TRUE(tx) << tx.error().Message();
      held.push_back(std::move(*tx));
    }
  }
  ASSERT_EQ((*db)->GetStats().open, 4);
  ASSERT_TRUE(server->Stop());
  auto down = (*db)->QueryRow(Ctx(), "SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(kUnavailableTag)) << down.error().Message();
  ASSERT_TRUE(server->Restart());
  for (int i = 0; i < 6; ++i) {
    auto row = (*db)->QueryRow(Ctx(), "SELECT 1");
    ASSERT_TRUE(row) << i << ": " << row.error().Message();
  }
  EXPECT_LE((*db)->GetStats().open, 4);
}

}  // namespace
}  // namespace torvane::sql

namespace torvane::sql {
namespace {

// Resumes a frozen test server when the test ends, however it ends.
struct ThawAtEnd {
  testsupport::PostgresServer* server;
  ~ThawAtEnd() { server->Thaw(); }
};

// How many sessions of `db`'s database sit inside a transaction.
std::int64_t SessionsInTransaction(DB& db) {
  auto row = db.QueryRow(
      Ctx(), "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in%'");
  EXPECT_TRUE(row) << row.error().Message();
  return row ? row->Int(0) : -1;
}

// Waits up to 60 s for no session of `db`'s database to sit inside a transaction (a closed one
// goes within moments); returns how many still do.
std::int64_t SessionsInTransactionOnceSettled(DB& db) {
  std::int64_t open = -1;
  for (int i = 0; i < 600 && open != 0; ++i) {
    open = SessionsInTransaction(db);
    if (open != 0) std::this_thread::sleep_for(100ms);
  }
  return open;
}

// A statement the server does not answer in time is canceled on the server, and the connection,
// its answer read off, serves the next call.
TEST(Postgres, ACanceledStatementKeepsItsConnection) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  auto db = DB::Open(kPostgres, server->Dsn());
  ASSERT_TRUE(db);
  auto pid = (*db)->QueryRow(Ctx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().Message();
  auto r = (*db)->Query(Context::WithTimeout(200ms), "SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineTag)) << r.error().Message();
  auto again = (*db)->QueryRow(Ctx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Int(0), pid->Int(0)) << "the canceled statement's connection was dropped";
  EXPECT_EQ((*db)->GetStats().open, 1);
}

// A server that stops answering altogether (every process stopped, as a paused container or a hung
// host behind a proxy) holds no call past its context: the cancel cannot be delivered, so it is
// abandoned and the connection dropped. Once the server runs again the pool serves calls at once.
TEST(Postgres, AFrozenServerHoldsNoCallPastItsContext) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be frozen";
  auto dsn = server->FreshDatabase();
  ASSERT_TRUE(dsn) << dsn.error().Message();

  struct Case {
    std::string name;
    // Runs on `db` with `ctx` while the server is frozen; `tx` was begun before the freeze.
    std::function<base::Status(DB& db, Tx& tx, const Context& ctx)> call;
  };
  const std::vector<Case> cases = {
      {"a statement on a pooled connection",
       [](DB& db, Tx&, const Context& ctx) -> base::Status {
         if (auto r = db.QueryRow(ctx, "SELECT 1"); !r) return base::Fail(r.error());
         return base::Ok();
       }},
      {"a pipeline of inserts in a transaction",
       [](DB&, Tx& tx, const Context& ctx) {
         std::vector<std::vector<Value>> rows;
         for (std::int64_t i = 0; i < 512; ++i) rows.push_back({i, std::string(200, 'x')});
         return tx.ExecMany(ctx, "INSERT INTO t (id, s) VALUES ($1, $2)", rows);
       }},
      {"a commit", [](DB&, Tx& tx, const Context& ctx) { return tx.Commit(ctx); }},
      {"a new connection",
       [dsn = *dsn](DB&, Tx&, const Context& ctx) -> base::Status {
         auto fresh = DB::Open(kPostgres, dsn);
         if (!fresh) return base::Fail(fresh.error());
         if (auto r = (*fresh)->Exec(ctx, "SELECT 1"); !r) return base::Fail(r.error());
         return base::Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = DB::Open(kPostgres, *dsn);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(Ctx(), "CREATE TABLE IF NOT EXISTS t (id BIGINT, s TEXT)"));
    auto tx = (*db)->Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(Ctx(), "INSERT INTO t (id, s) VALUES ($1, $2)", {std::int64_t{-1}, std::string("x")}));
    {
      std::future<base::Status> call;  // its end waits for the call: declared before the thaw
      ASSERT_TRUE(server->Freeze());
      ThawAtEnd thaw{server};
      const auto start = std::chrono::steady_clock::now();
      call = std::async(std::launch::async, [&] { return c.call(**db, *tx, Context::WithTimeout(500ms)); });
      // Only a call that waits on the frozen server for good misses this.
      ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the call waits on the frozen server";
      const auto took = std::chrono::steady_clock::now() - start;
      const base::Status st = call.get();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kDeadlineTag)) << st.error().Message();
      std::cout << c.name << ": returned after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                << " ms\n";
    }
    (void)tx->Rollback();
    auto row = (*db)->QueryRow(Ctx(), "SELECT 1");
    ASSERT_TRUE(row) << row.error().Message();
  }
}

// A server whose answers come late (here: 300 ms behind a relay) may run a statement after the
// caller's context ended. What the server did is what the call reports, and nothing of it is left
// on a pooled connection: a BEGIN answered late gives no transaction and leaves none open for the
// next caller; an INSERT answered late is reported as stored, since it is.
TEST(Postgres, AStatementAnsweredAfterItsContextEndedReportsWhatTheServerDid) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the relay needs the port of the managed test server";
  auto dsn = server->FreshDatabase();
  ASSERT_TRUE(dsn) << dsn.error().Message();
  auto direct = DB::Open(kPostgres, *dsn);
  ASSERT_TRUE(direct);
  ASSERT_TRUE((*direct)->Exec(Ctx(), "CREATE TABLE t (id BIGINT)"));

  testing::TcpRelay relay(server->Port());
  ASSERT_TRUE(relay.ok());
  auto db = DB::Open(kPostgres, testsupport::PostgresServer::DsnThrough(*dsn, relay.Port()));
  ASSERT_TRUE(db);
  (*db)->SetMaxOpenConns(1);
  ASSERT_TRUE((*db)->Exec(Ctx(), "SELECT 1"));  // the pool's one connection, open before the server slows
  relay.SetServerDelay(300ms);
  auto count = [&](std::int64_t id) {
    auto row = (*direct)->QueryRow(Ctx(), "SELECT COUNT(*) FROM t WHERE id = $1", {id});
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Int(0) : -1;
  };

  auto start = std::chrono::steady_clock::now();
  auto tx = (*db)->Begin(Context::WithTimeout(150ms));
  const auto begin_took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().Is(kDeadlineTag)) << tx.error().Message();
  auto next = (*db)->Exec(Ctx(), "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(count(1), 1) << "the INSERT after the cut BEGIN went into a transaction left open";

  start = std::chrono::steady_clock::now();
  auto late = (*db)->Exec(Context::WithTimeout(150ms), "INSERT INTO t VALUES (2)");
  const auto insert_took = std::chrono::steady_clock::now() - start;
  if (late) {
    EXPECT_EQ(*late, 1);
    EXPECT_EQ(count(2), 1);
  } else {
    // Only a statement given up with its connection (its cancel not confirmed in time, as on a
    // machine under heavy load) may end without telling what the server did.
    EXPECT_TRUE(late.error().Is(kDeadlineTag)) << late.error().Message();
    EXPECT_EQ((*db)->GetStats().open, 0) << "an INSERT the server ran is reported as not run";
  }
  std::cout << "BEGIN cut at 150 ms: failed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(begin_took).count()
            << " ms; INSERT cut at 150 ms: returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(insert_took).count() << " ms\n";

  EXPECT_EQ(SessionsInTransactionOnceSettled(**direct), 0) << "a session is left idle in transaction";
}

// A connection lost inside a transaction without a word to the server (a proxy that resets the
// client's side and leaves the server's open and silent, as a NAT or firewall that forgot the
// connection does): the server's session lives on, its transaction open, holding its locks. The
// pool's next call ends that session first, so that nothing waits on a transaction nobody will
// finish; the call itself, and the pool's other sessions, go on as usual.
TEST(Postgres, ASessionLostInsideATransactionIsEndedByTheNextCall) {
  using Side = testing::ResettingProxy::ServerSide;
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the proxy needs the port of the managed test server";
  auto dsn = server->FreshDatabase();
  ASSERT_TRUE(dsn) << dsn.error().Message();
  auto direct = DB::Open(kPostgres, *dsn);
  ASSERT_TRUE(direct);
  ASSERT_TRUE((*direct)->Exec(Ctx(), "CREATE TABLE k (id BIGINT PRIMARY KEY)"));

  testing::ResettingProxy proxy(server->Port());
  ASSERT_TRUE(proxy.ok());
  auto db = DB::Open(kPostgres, testsupport::PostgresServer::DsnThrough(*dsn, proxy.Port()));
  ASSERT_TRUE(db);
  {
    auto tx = (*db)->Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(Ctx(), "INSERT INTO k VALUES (1)"));
    proxy.StartResets(Side::kLeftOpen);
    for (int i = 0; i < 6000 && proxy.Resets() == 0; ++i) std::this_thread::sleep_for(10ms);  // up to 60 s
    auto lost = tx->Exec(Ctx(), "INSERT INTO k VALUES (2)");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().Is(kUnavailableTag)) << lost.error().Message();
  }
  proxy.StopResets();
  EXPECT_EQ(SessionsInTransaction(**direct), 1) << "the proxy did not leave the server's session open";

  auto next = (*db)->QueryRow(Ctx(), "SELECT 1");
  ASSERT_TRUE(next) << next.error().Message();
  // The lost session went, and with it its hold on key 1.
  EXPECT_EQ(SessionsInTransactionOnceSettled(**direct), 0) << "the session lost inside its transaction lives on";
  EXPECT_TRUE((*direct)->Exec(Context::WithTimeout(5s), "INSERT INTO k VALUES (1)"))
      << "key 1 is still held by the lost transaction";
  EXPECT_TRUE((*db)->Exec(Ctx(), "INSERT INTO k VALUES (3)"));
}

// The private record of libpq is read only for the versions whose layout is known; the
// non-blocking cancel is used wherever the library has it; any other library gets no cancel.
TEST(PostgresCancel, TheMethodFollowsTheLibraryVersion) {
  struct Case {
    std::string name;
    int version;
    bool non_blocking;
    CancelMethod want;
  };
  const std::vector<Case> cases = {
      {"libpq 18 with the non-blocking cancel", 180001, true, CancelMethod::kNonBlocking},
      {"libpq 17 with the non-blocking cancel", 170005, true, CancelMethod::kNonBlocking},
      {"libpq 18 without it", 180000, false, CancelMethod::kDrop},
      {"libpq 17 without it", 170000, false, CancelMethod::kDrop},
      {"libpq 16", 160009, false, CancelMethod::kPrivateRecord},
      {"libpq 15", 150013, false, CancelMethod::kPrivateRecord},
      {"libpq 12.0", 120000, false, CancelMethod::kPrivateRecord},
      {"libpq 11", 110022, false, CancelMethod::kDrop},
      {"libpq 9.6", 90624, false, CancelMethod::kDrop},
      {"an unknown version", 0, false, CancelMethod::kDrop},
      {"an unknown version with the non-blocking cancel", 0, true, CancelMethod::kNonBlocking},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseCancelMethod(c.version, c.non_blocking), c.want) << c.name;
}

}  // namespace
}  // namespace torvane::sql
