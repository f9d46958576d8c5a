// store_faults_bench: the journal writer at 300 entries a second over a PostgreSQL that freezes or
// turns slow, with the daemon's own writer bounds (20 s close limit, 10 s per call).
//
//   frozen: entries flow for --warm seconds, then every process of the server is stopped (SIGSTOP,
//     as a paused container); --term seconds later the writer is closed as the daemon's SIGTERM path
//     closes it (no limit of its own). Reports the time Close took, the entries the writer gave up
//     (and logged) and the entries the database lacks once the server runs again; the two counts
//     must be equal.
//   slow: entries flow for --warm seconds, then each inserted journal row costs 25 ms (a trigger
//     calling pg_sleep(0.025)) for --slow seconds, then the store is fast again for --warm seconds
//     before Close. Reports the rows stored during the slow phase (goal: at least 1,200 in 45 s) and
//     the entries dropped in all.
//   resets (not part of both): --runs runs in a row, each on a fresh database reached through a
//     proxy: entries flow for --warm seconds, then the proxy resets every connection for --resets
//     seconds, then --term seconds after the resets end the writer is closed as the daemon's
//     SIGTERM path closes it. With --left-open 1 the server's side of each reset connection is left
//     open and silent, as a NAT or firewall that forgot the connection leaves it (its session lives
//     on with its transaction), else it is reset too; with --at-commit 1 the resets begin when a
//     COMMIT is on its way to the server, which then never receives it. Reports per run how long
//     after the resets' end the store held every entry appended until then (goal: in every run,
//     before the close), and in all the entries dropped and those stored twice (goal: 0 and 0).
//
// The writer's log lines go to standard error as the daemon's would.
//
// Usage: store_faults_bench [frozen|slow|both|resets] [--warm 10] [--term 20] [--slow 45] [--rate 300]
//        [--resets 30] [--runs 20] [--left-open 0|1] [--at-commit 0|1]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "lib/sql/sql.h"
#include "src/store/store.h"
#include "src/store/writer.h"
#include "tests/support/net/resetting_proxy.h"
#include "tests/support/pg/postgres_server.h"

namespace torvane::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Flags {
  std::string mode = "both";
  int warm = 10;
  int term = 20;
  int slow = 45;
  int rate = 300;
  int resets = 30;
  int runs = 20;
  bool left_open = false;
  bool at_commit = false;
};

TimelineRecord Row(int i) {
  return TimelineRecord{"bench", 1'700'000'000 + i / 100, "info", "pod", "Pod", "default",
                        fmt::format("pod-{}", i % 500), fmt::format("entry {}", i), {"a detail line", "another"}};
}

// Appends `rate` entries a second from a thread of its own until stopped; counts what it appended.
class Producer {
 public:
  Producer(TimelineWriter& w, int rate) : w_(w), rate_(rate) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Producer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Appended() const { return n_.load(); }

 private:
  void Run() {
    const auto start = Clock::now();
    while (!stop_) {
      const auto due = static_cast<int>(std::chrono::duration<double>(Clock::now() - start).count() * rate_);
      while (n_ < due) w_.Append(Row(n_++));
      std::this_thread::sleep_for(5ms);
    }
  }
  TimelineWriter& w_;
  const int rate_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> n_ = 0;
  std::thread thread_;
};

std::int64_t CountRows(sql::DB& db) {
  auto row = db.QueryRow(sql::Context::WithTimeout(30s), "SELECT COUNT(*) FROM timeline");
  if (!row) {
    std::fprintf(stderr, "count: %s\n", row.error().Message().c_str());
    return -1;
  }
  return row->Int(0);
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Frozen(testsupport::PostgresServer& server, const Flags& f) {
  auto dsn = server.FreshDatabase();
  if (!dsn) return std::fprintf(stderr, "%s\n", dsn.error().Message().c_str()), 1;
  auto st = Open(*dsn);
  if (!st) return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
  auto writer = NewTimelineWriter(*st);
  Producer producer(*writer, f.rate);
  std::this_thread::sleep_for(std::chrono::seconds(f.warm));
  if (auto s = server.Freeze(); !s) return std::fprintf(stderr, "%s\n", s.error().Message().c_str()), 1;
  std::fprintf(stderr, "frozen: PostgreSQL stopped after %d s; closing the writer %d s later\n", f.warm, f.term);
  std::this_thread::sleep_for(std::chrono::seconds(f.term));
  producer.Stop();
  const auto t0 = Clock::now();
  writer->Close();
  (void)(*st)->Close();
  const double took = Secs(Clock::now() - t0);
  server.Thaw();
  std::this_thread::sleep_for(2s);  // the server rolls back what the dropped connections left open
  auto db = sql::DB::Open(sql::kPostgres, *dsn);
  const std::int64_t stored = CountRows(**db);
  const std::int64_t missing = producer.Appended() - stored;
  std::printf("frozen: %d s at %d/s, PostgreSQL frozen for the last %d s: Close took %.1f s (goal: the process "
              "exits within 35 s); appended %d, stored %lld, missing %lld, given up by the writer %lld (%s)\n",
              f.warm + f.term, f.rate, f.term, took, producer.Appended(), static_cast<long long>(stored),
              static_cast<long long>(missing), static_cast<long long>(writer->Dropped()),
              missing == writer->Dropped() ? "equal" : "NOT EQUAL");
  return 0;
}

int Slow(testsupport::PostgresServer& server, const Flags& f) {
  auto dsn = server.FreshDatabase();
  if (!dsn) return std::fprintf(stderr, "%s\n", dsn.error().Message().c_str()), 1;
  auto st = Open(*dsn);
  if (!st) return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
  auto db = sql::DB::Open(sql::kPostgres, *dsn);
  auto ctx = [] { return sql::Context::WithTimeout(30s); };
  if (auto r = (*db)->Exec(ctx(), "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS "
                                  "$$ BEGIN PERFORM pg_sleep(0.025); RETURN NEW; END $$");
      !r) {
    return std::fprintf(stderr, "%s\n", r.error().Message().c_str()), 1;
  }
  auto writer = NewTimelineWriter(*st);
  Producer producer(*writer, f.rate);
  std::this_thread::sleep_for(std::chrono::seconds(f.warm));
  const std::int64_t before = CountRows(**db);
  (void)(*db)->Exec(ctx(), "CREATE TRIGGER slow BEFORE INSERT ON timeline FOR EACH ROW EXECUTE FUNCTION slow_row()");
  const int appended_before = producer.Appended();
  std::fprintf(stderr, "slow: each row costs 25 ms from now for %d s\n", f.slow);
  std::this_thread::sleep_for(std::chrono::seconds(f.slow));
  (void)(*db)->Exec(ctx(), "DROP TRIGGER slow ON timeline");
  const std::int64_t after = CountRows(**db);
  const int appended_slow = producer.Appended() - appended_before;
  std::fprintf(stderr, "slow: the store is fast again\n");
  std::this_thread::sleep_for(std::chrono::seconds(f.warm));
  producer.Stop();
  writer->Close();
  const std::int64_t stored = CountRows(**db);
  std::printf("slow: 25 ms a row for %d s at %d/s: %lld rows stored during the slow phase (goal: at least %d for "
              "45 s), %d appended meanwhile; in all appended %d, stored %lld, dropped %lld\n",
              f.slow, f.rate, static_cast<long long>(after - before), 1200 * f.slow / 45, appended_slow,
              producer.Appended(), static_cast<long long>(stored), static_cast<long long>(writer->Dropped()));
  (void)(*st)->Close();
  return 0;
}

int Resets(testsupport::PostgresServer& server, const Flags& f) {
  using Side = testing::ResettingProxy::ServerSide;
  const Side side = f.left_open ? Side::kLeftOpen : Side::kReset;
  int recovered_runs = 0;
  long long dropped = 0, twice = 0;
  for (int run = 1; run <= f.runs; ++run) {
    auto dsn = server.FreshDatabase();
    if (!dsn) return std::fprintf(stderr, "%s\n", dsn.error().Message().c_str()), 1;
    testing::ResettingProxy proxy(server.Port());
    if (!proxy.ok()) return std::fprintf(stderr, "no proxy\n"), 1;
    auto st = Open(testsupport::PostgresServer::DsnThrough(*dsn, proxy.Port()));
    if (!st) return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
    auto db = sql::DB::Open(sql::kPostgres, *dsn);
    auto writer = NewTimelineWriter(*st);
    Producer producer(*writer, f.rate);
    std::this_thread::sleep_for(std::chrono::seconds(f.warm));
    if (f.at_commit) {
      proxy.ResetWhenClientSends("COMMIT", side);
    } else {
      proxy.StartResets(side);
    }
    while (proxy.Resets() == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::seconds(f.resets));
    proxy.StopResets();
    const auto ended = Clock::now();
    const int held = producer.Appended();
    std::optional<double> recovered;
    while (Clock::now() - ended < std::chrono::seconds(f.term)) {
      if (!recovered && CountRows(**db) >= held) recovered = Secs(Clock::now() - ended);
      std::this_thread::sleep_for(recovered ? 1s : 100ms);
    }
    producer.Stop();
    writer->Close();
    (void)(*st)->Close();
    auto row = (*db)->QueryRow(sql::Context::WithTimeout(30s), "SELECT COUNT(*), COUNT(DISTINCT title) FROM timeline");
    const long long stored = row ? row->Int(0) : -1, distinct = row ? row->Int(1) : -1;
    dropped += writer->Dropped();
    twice += stored - distinct;
    if (recovered) ++recovered_runs;
    std::printf("resets run %d: %d connections reset over %d s (server side %s%s); every entry held stored %s; "
                "appended %d, stored %lld, dropped %lld, stored twice %lld\n",
                run, proxy.Resets(), f.resets, f.left_open ? "left open" : "reset",
                f.at_commit ? ", from a COMMIT on its way" : "",
                recovered ? fmt::format("{:.1f} s after the resets ended", *recovered).c_str()
                          : fmt::format("NEVER within {} s", f.term).c_str(),
                producer.Appended(), stored, static_cast<long long>(writer->Dropped()), stored - distinct);
    std::fflush(stdout);
  }
  std::printf("resets: %d of %d runs recovered before the close (goal: all); %lld entries dropped, %lld stored twice "
              "(goal: 0 and 0)\n",
              recovered_runs, f.runs, dropped, twice);
  return 0;
}

}  // namespace
}  // namespace torvane::store

int main(int argc, char** argv) {
  torvane::store::Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--warm") {
      f.warm = next();
    } else if (a == "--term") {
      f.term = next();
    } else if (a == "--slow") {
      f.slow = next();
    } else if (a == "--rate") {
      f.rate = next();
    } else if (a == "--resets") {
      f.resets = next();
    } else if (a == "--runs") {
      f.runs = next();
    } else if (a == "--left-open") {
      f.left_open = next() != 0;
    } else if (a == "--at-commit") {
      f.at_commit = next() != 0;
    } else {
      f.mode = std::string(a);
    }
  }
  std::string why;
  auto* server = torvane::testsupport::SharedPostgres(&why);
  if (server == nullptr || !server->Managed()) {
    std::fprintf(stderr, "no PostgreSQL test server of our own: %s\n", why.c_str());
    return 1;
  }
  int rc = 0;
  if (f.mode == "frozen" || f.mode == "both") rc |= torvane::store::Frozen(*server, f);
  if (f.mode == "slow" || f.mode == "both") rc |= torvane::store::Slow(*server, f);
  if (f.mode == "resets") rc |= torvane::store::Resets(*server, f);
  return rc;
}
