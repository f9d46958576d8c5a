// Journal throughput and replay reads of the SQL store.
//
//   Writer/<engine>: journal rows per second through TimelineWriter (batches of up to 512) into a
//     SQLite file or a PostgreSQL database. One iteration hands 4096 rows (one full queue, so none is
//     dropped) to a fresh writer and closes it, which waits until all are stored.
//   RecentTimeline/<engine>: RecentTimeline of 2000 rows of one cluster from a table of 1,000,000
//     rows over 10 clusters (the replay read of start-up).
//
// PostgreSQL runs as the test server (tests/support/pg): a fresh cluster in a temporary directory
// with fsync off, so the figures show the store's own cost rather than the disk's.

#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/sql/sql.h"
#include "src/store/store.h"
#include "src/store/writer.h"
#include "tests/support/pg/postgres_server.h"

namespace torvane::store {
namespace {

constexpr int kRowsPerIteration = 4096;
constexpr int kTableRows = 1'000'000;
constexpr int kClusters = 10;

std::filesystem::path TempDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("tv-store-bench-{}", ::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A fresh database of the engine ("sqlite" or "postgres"); empty text when it cannot be had.
std::string FreshDsn(const std::string& engine) {
  static int n = 0;
  if (engine == "sqlite") return (TempDir() / fmt::format("bench{}.db", n++)).string();
  auto* server = testsupport::SharedPostgres();
  if (server == nullptr) return "";
  auto dsn = server->FreshDatabase();
  return dsn ? *dsn : "";
}

TimelineRecord Row(int i) {
  return TimelineRecord{"prod-eu", 1'800'000'000 + i, "warn", "crash", "Pod", "shop", fmt::format("api-7f9c-{}", i % 50),
                        "Container app crashed (restart #3)", {"exit code 1 (Error)", "2 restarts since the last update"}};
}

void Writer(benchmark::State& state, const std::string& engine) {
  std::string dsn = FreshDsn(engine);
  auto s = Open(dsn);
  if (dsn.empty() || !s) {
    state.SkipWithError(s ? "no database" : s.error().Message().c_str());
    return;
  }
  std::vector<TimelineRecord> rows;
  for (int i = 0; i < kRowsPerIteration; ++i) rows.push_back(Row(i));
  std::int64_t dropped = 0;
  for (auto _ : state) {
    auto writer = NewTimelineWriter(*s);
    for (const auto& r : rows) writer->Append(r);
    writer->Close();
    dropped += writer->Dropped();
  }
  if (dropped > 0) state.SkipWithError("rows were dropped");
  state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
  (void)(*s)->Close();
}

// Fills the journal table with kTableRows rows over kClusters clusters in a few statements.
base::Status Fill(const std::string& engine, const std::string& dsn) {
  auto db = sql::DB::Open(engine == "sqlite" ? sql::kSQLite : sql::kPostgres, dsn);
  if (!db) return base::Fail(db.error());
  auto ctx = sql::Context::WithTimeout(std::chrono::minutes(10));
  const std::string detail = std::string("exit code 1 (Error)") + kDetailSeparator + "2 restarts since the last update";
  std::string fill;
  if (engine == "sqlite") {
    fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "INSERT INTO timeline (cluster, t, sev, cat, kind, ns, name, title, detail) "
        "SELECT 'cluster-' || (i % 10), 1800000000 + i / 10, 'warn', 'crash', 'Pod', 'shop', 'api-' || (i % 50), "
        "'Container app crashed (restart #3)', ? FROM n";
  } else {
    fill =
        "INSERT INTO timeline (cluster, t, sev, cat, kind, ns, name, title, detail) "
        "SELECT 'cluster-' || (i % 10), 1800000000 + i / 10, 'warn', 'crash', 'Pod', 'shop', 'api-' || (i % 50), "
        "'Container app crashed (restart #3)', $2 FROM generate_series(0, $1::bigint - 1) AS i";
  }
  if (auto r = (*db)->Exec(ctx, fill, {std::int64_t{kTableRows}, detail}); !r) return base::Fail(r.error());
  if (engine == "postgres") {
    if (auto r = (*db)->Exec(ctx, "ANALYZE timeline"); !r) return base::Fail(r.error());
  }
  return (*db)->Close();
}

void RecentTimeline(benchmark::State& state, const std::string& engine) {
  static std::map<std::string, std::string> filled;  // engine -> dsn, filled once per run
  if (!filled.contains(engine)) {
    std::string dsn = FreshDsn(engine);
    auto s = Open(dsn);  // creates the schema
    if (dsn.empty() || !s) {
      state.SkipWithError("no database");
      return;
    }
    (void)(*s)->Close();
    if (auto st = Fill(engine, dsn); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    filled[engine] = dsn;
  }
  auto s = Open(filled[engine]);
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  int cluster = 0;
  for (auto _ : state) {
    auto rows = (*s)->RecentTimeline(Context::WithTimeout(std::chrono::seconds(30)),
                                     fmt::format("cluster-{}", cluster++ % kClusters), 2000);
    if (!rows || rows->size() != 2000) {
      state.SkipWithError(rows ? "short read" : rows.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  (void)(*s)->Close();
}

BENCHMARK_CAPTURE(Writer, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Writer, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RecentTimeline, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(RecentTimeline, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvane::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(torvane::store::TempDir(), ec);
  return 0;
}
