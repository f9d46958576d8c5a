// Behaviour of the SQL back ends beyond the common contract: schema, the stored detail text, the
// choice of back end, directories, closed and failing databases.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/sql/sql.h"
#include "src/store/store.h"
#include "tests/src/store/backends.h"

namespace torvane::store {
namespace {

using namespace std::chrono_literals;

using testing::Ctx;

class SQLStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dsn_ = testing::FreshDsn(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    auto s = Open(dsn_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  // A second, raw handle on the same database.
  std::shared_ptr<sql::DB> Raw() {
    auto db = GetParam() == "sqlite" ? sql::DB::Open(sql::kSQLite, dsn_) : sql::DB::Open(sql::kPostgres, dsn_);
    EXPECT_TRUE(db);
    return *db;
  }

  testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<Store> store_;
};

TEST_P(SQLStoreTest, OpenCreatesTheSchemaOnceAndKeepsData) {
  auto raw = Raw();
  const std::string tables_sql =
      GetParam() == "sqlite"
          ? "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' "
            "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name"
          : "SELECT tablename FROM pg_tables WHERE schemaname = 'public' UNION ALL "
            "SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx_%' "
            "ORDER BY 1";
  auto names = [&] {
    std::vector<std::string> out;
    auto rows = raw->Query(Ctx(), tables_sql);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (rows) {
      for (const auto& r : rows->rows) out.push_back(r.Text(0));
    }
    return out;
  };
  const std::vector<std::string> want = {"chat_messages",          "chats",    "check_suppressions",
                                         "idx_timeline_batches_at", "idx_timeline_cluster_t", "settings",
                                         "timeline",               "timeline_batches"};
  EXPECT_EQ(names(), want);

  ASSERT_TRUE(store_->SetSetting(Ctx(), "k", "v"));
  ASSERT_TRUE(store_->AppendTimeline(Ctx(), {{"c", 1, "info", "job", "Job", "ns", "j", "Job started", {}}}));
  ASSERT_TRUE(store_->Close());
  auto again = Open(dsn_);
  ASSERT_TRUE(again) << again.error().Message();
  store_ = *again;
  EXPECT_EQ(names(), want);
  auto v = store_->GetSetting(Ctx(), "k");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v");
  auto recs = store_->RecentTimeline(Ctx(), "c", 10);
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->size(), 1u);
}

TEST_P(SQLStoreTest, DetailLinesTravelJoinedWithTheUnitSeparator) {
  const std::string us = "\x1f";
  struct Case {
    std::string name;
    std::vector<std::string> detail;
    std::string stored;
    std::vector<std::string> back;
  };
  const std::vector<Case> cases = {
      {"no lines", {}, "", {}},
      {"one empty line", {""}, "", {}},
      {"second line empty", {"a", ""}, "a" + us, {"a", ""}},
      {"empty between", {"a", "", "b"}, "a" + us + us + "b", {"a", "", "b"}},
      {"separator inside a line", {"x" + us + "y"}, "x" + us + "y", {"x", "y"}},
      {"quotes and unicode", {"it's \"q\"", "ü – 🚀"}, "it's \"q\"" + us + "ü – 🚀", {"it's \"q\"", "ü – 🚀"}},
  };
  auto raw = Raw();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string cluster = fmt::format("c{}", i);
    ASSERT_TRUE(store_->AppendTimeline(Ctx(), {{cluster, 1, "info", "config", "ConfigMap", "", "x", "t", c.detail}}));
    auto stored = raw->QueryRow(Ctx(), "SELECT detail FROM timeline WHERE cluster = " + raw->Placeholder(1), {cluster});
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().Message();
    EXPECT_EQ(stored->Text(0), c.stored) << c.name;
    auto recs = store_->RecentTimeline(Ctx(), cluster, 1);
    ASSERT_TRUE(recs) << c.name;
    ASSERT_EQ(recs->size(), 1u) << c.name;
    EXPECT_EQ((*recs)[0].Detail, c.back) << c.name;
  }
}

TEST_P(SQLStoreTest, AppendTimelineStoresAllRecordsOrNone) {
  auto raw = Raw();
  // A trigger that refuses one title stands in for a database that fails in the middle of a batch.
  if (GetParam() == "sqlite") {
    ASSERT_TRUE(raw->Exec(Ctx(),
                          "CREATE TRIGGER refuse BEFORE INSERT ON timeline WHEN NEW.title = 'boom' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  } else {
    ASSERT_TRUE(raw->Exec(Ctx(),
                          "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.title = 'boom' THEN "
                          "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(raw->Exec(Ctx(), "CREATE TRIGGER refuse BEFORE INSERT ON timeline FOR EACH ROW EXECUTE FUNCTION refuse()"));
  }
  std::vector<TimelineRecord> batch;
  for (int i = 0; i < 10; ++i) batch.push_back({"c", i, "info", "job", "Job", "", "j", i == 7 ? "boom" : "ok", {}});
  auto st = store_->AppendTimeline(Ctx(), batch);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("store: insert: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("refused"), std::string::npos) << st.error().Message();
  auto recs = store_->RecentTimeline(Ctx(), "c", 100);
  ASSERT_TRUE(recs);
  EXPECT_TRUE(recs->empty());
  // The store goes on working after the failed batch.
  batch[7].Title = "fine";
  ASSERT_TRUE(store_->AppendTimeline(Ctx(), batch));
  recs = store_->RecentTimeline(Ctx(), "c", 100);
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->size(), 10u);
}

TEST_P(SQLStoreTest, ClosedStoreFailsEveryCallWithItsStep) {
  ASSERT_TRUE(store_->Close());
  // An empty batch does not touch the database.
  EXPECT_TRUE(store_->AppendTimeline(Ctx(), {}));
  auto recent0 = store_->RecentTimeline(Ctx(), "c", 0);
  EXPECT_TRUE(recent0);

  auto get = store_->GetSetting(Ctx(), "k");
  EXPECT_TRUE(get.error().Is(sql::kClosedTag)) << "the cause stays attached";
  auto message = [](const auto& result) { return result ? std::string("(no error)") : result.error().Message(); };
  const std::string closed = "sql: database is closed";
  const Suppression sup{"c", "r", "", "", "", "why", 1};
  // A failed begin is returned unchanged, except where the step names it (deleting and pruning chats).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"store: get setting: " + closed, message(get)},
      {"store: set setting: " + closed, message(store_->SetSetting(Ctx(), "k", "v"))},
      {"store: query: " + closed, message(store_->RecentTimeline(Ctx(), "c", 5))},
      {"store: prune: " + closed, message(store_->Prune(Ctx(), base::FromUnixSeconds(10)))},
      {"store: suppress: " + closed, message(store_->SuppressCheck(Ctx(), sup))},
      {"store: unsuppress: " + closed, message(store_->UnsuppressCheck(Ctx(), "c", "r", "", "", ""))},
      {"store: suppressions: " + closed, message(store_->ListSuppressions(Ctx(), "c"))},
      {"store: upsert chat: " + closed, message(store_->UpsertChat(Ctx(), "c", "x", "t", 1))},
      {"store: set chat session: " + closed, message(store_->SetChatSession(Ctx(), "c", "x", "s"))},
      {"store: chat session: " + closed, message(store_->ChatSession(Ctx(), "c", "x"))},
      {"store: list chats: " + closed, message(store_->ListChats(Ctx(), "c"))},
      {"store: chat messages: " + closed, message(store_->ChatMessages(Ctx(), "c", "x"))},
      {"store: delete chat: " + closed, message(store_->DeleteChat(Ctx(), "c", "x"))},
      {"store: prune chats: " + closed, message(store_->PruneChats(Ctx(), base::FromUnixSeconds(10)))},
      {closed, message(store_->AppendChatMessage(Ctx(), "c", "x", {0, "user", "hi", "", "", 1}))},
      {closed, message(store_->AppendTimeline(Ctx(), {{"c", 1, "", "", "", "", "", "", {}}}))},
  };
  for (const auto& [want, got] : cases) EXPECT_EQ(got, want);
}

// Makes the database refuse `event` on `table` for rows matching `cond` (NEW.x / OLD.x) until the
// returned function drops the trigger again; stands in for a database that fails mid-transaction.
std::function<void()> Refuse(const std::shared_ptr<sql::DB>& raw, bool postgres, const std::string& name,
                             const std::string& table, const std::string& event, const std::string& cond) {
  if (!postgres) {
    EXPECT_TRUE(raw->Exec(Ctx(), fmt::format("CREATE TRIGGER {} BEFORE {} ON {} WHEN {} BEGIN SELECT RAISE(ABORT, "
                                             "'refused'); END",
                                             name, event, table, cond)));
    return [=] { EXPECT_TRUE(raw->Exec(Ctx(), "DROP TRIGGER " + name)); };
  }
  EXPECT_TRUE(raw->Exec(Ctx(), fmt::format("CREATE FUNCTION {}() RETURNS trigger AS $$ BEGIN IF {} THEN RAISE "
                                           "EXCEPTION 'refused'; END IF; IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; "
                                           "RETURN NEW; END $$ LANGUAGE plpgsql",
                                           name, cond)));
  EXPECT_TRUE(raw->Exec(
      Ctx(), fmt::format("CREATE TRIGGER {0} BEFORE {1} ON {2} FOR EACH ROW EXECUTE FUNCTION {0}()", name, event, table)));
  return [=] {
    EXPECT_TRUE(raw->Exec(Ctx(), fmt::format("DROP TRIGGER {} ON {}", name, table)));
    EXPECT_TRUE(raw->Exec(Ctx(), fmt::format("DROP FUNCTION {}()", name)));
  };
}

TEST_P(SQLStoreTest, AFailedStatementNamesItsStepAndUndoesItsTransaction) {
  auto raw = Raw();
  const bool pg = GetParam() == "postgres";
  Store& st = *store_;
  auto chat_ids = [&] {
    std::vector<std::string> out;
    auto chats = st.ListChats(Ctx(), "c");
    EXPECT_TRUE(chats) << chats.error().Message();
    if (chats) {
      for (const auto& c : *chats) out.push_back(fmt::format("{}:{}", c.ChatID, c.Messages));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto prune_chats = [&]() -> base::Status {
    auto r = st.PruneChats(Ctx(), base::FromUnixSeconds(100));
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  auto stale_chat = [&] { ASSERT_TRUE(st.AppendChatMessage(Ctx(), "c", "stale", {0, "user", "old", "", "", 5})); };
  struct Case {
    std::string name;
    std::string table, event, cond;
    std::function<void()> setup;
    std::function<base::Status()> call;
    std::string prefix;
    std::vector<std::string> chats_after;  // chat:message count of cluster "c" after the failure
  };
  const std::vector<Case> cases = {
      {"touch", "chats", "INSERT", "1=1", [] {},
       [&] { return st.AppendChatMessage(Ctx(), "c", "new", {0, "user", "hi", "", "", 10}); }, "store: touch chat: ",
       {}},
      {"message insert undoes the touch", "chat_messages", "INSERT", "1=1", [] {},
       [&] { return st.AppendChatMessage(Ctx(), "c", "new", {0, "user", "hi", "", "", 10}); },
       "store: insert chat message: ", {}},
      {"upsert", "chats", "INSERT", "1=1", [] {}, [&] { return st.UpsertChat(Ctx(), "c", "new", "t", 10); },
       "store: upsert chat: ", {}},
      {"set session", "chats", "UPDATE", "1=1", stale_chat,
       [&] { return st.SetChatSession(Ctx(), "c", "stale", "s"); }, "store: set chat session: ", {"stale:1"}},
      {"delete keeps the messages", "chats", "DELETE", "1=1", stale_chat,
       [&] { return st.DeleteChat(Ctx(), "c", "stale"); }, "store: delete chat: ", {"stale:1"}},
      {"prune messages of stale chats", "chat_messages", "DELETE", "1=1", stale_chat,
       prune_chats,
       "store: prune chat messages: ", {"stale:1"}},
      {"prune orphans undoes the stale messages", "chat_messages", "DELETE", "OLD.role = 'orphan'",
       [&] {
         stale_chat();
         std::string ins = "INSERT INTO chat_messages (cluster, chat_id, seq, role, at) VALUES (" +
                           raw->Placeholder(1) + ", 'gone', 1, 'orphan', 1)";
         ASSERT_TRUE(raw->Exec(Ctx(), ins, {std::string("c")}));
       },
       prune_chats,
       "store: prune orphaned chat messages: ", {"stale:1"}},
      {"prune chats", "chats", "DELETE", "1=1", stale_chat,
       prune_chats,
       "store: prune chats: ", {"stale:1"}},
      {"suppress", "check_suppressions", "INSERT", "1=1", [] {},
       [&] { return st.SuppressCheck(Ctx(), {"c", "r", "", "", "", "why", 1}); }, "store: suppress: ", {}},
      {"unsuppress", "check_suppressions", "DELETE", "1=1",
       [&] { ASSERT_TRUE(st.SuppressCheck(Ctx(), {"c", "r", "", "", "", "why", 1})); },
       [&] { return st.UnsuppressCheck(Ctx(), "c", "r", "", "", ""); }, "store: unsuppress: ", {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    for (const char* table : {"chats", "chat_messages", "check_suppressions"}) {
      ASSERT_TRUE(raw->Exec(Ctx(), fmt::format("DELETE FROM {}", table)));
    }
    c.setup();
    auto drop = Refuse(raw, pg, fmt::format("refuse_{}", i), c.table, c.event, c.cond);
    auto got = c.call();
    drop();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
    EXPECT_NE(got.error().Message().find("refused"), std::string::npos) << got.error().Message();
    EXPECT_EQ(chat_ids(), c.chats_after);
  }
}

TEST_P(SQLStoreTest, PruneChatsRemovesOldMessagesThatBelongToNoChat) {
  auto raw = Raw();
  const std::string ins = fmt::format("INSERT INTO chat_messages (cluster, chat_id, seq, role, at) VALUES ({}, {}, 1, "
                                      "'user', {})",
                                      raw->Placeholder(1), raw->Placeholder(2), raw->Placeholder(3));
  for (auto [chat, at] : std::vector<std::pair<std::string, std::int64_t>>{{"old", 99}, {"at-cutoff", 100}}) {
    ASSERT_TRUE(raw->Exec(Ctx(), ins, {std::string("c"), chat, at}));
  }
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", "kept", "t", 100));
  ASSERT_TRUE(raw->Exec(Ctx(), ins, {std::string("c"), std::string("kept"), std::int64_t{1}}));
  auto removed = store_->PruneChats(Ctx(), base::FromUnixSeconds(100));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 0) << "messages are not counted";
  auto left = raw->Query(Ctx(), "SELECT chat_id FROM chat_messages ORDER BY chat_id");
  ASSERT_TRUE(left) << left.error().Message();
  std::vector<std::string> ids;
  for (const auto& r : left->rows) ids.push_back(r.Text(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"at-cutoff", "kept"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, SQLStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ---- choice of back end and SQLite files ----

// Runs the body with the working directory set to a temporary directory.
class InTempCwd {
 public:
  InTempCwd() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.Path()); }
  ~InTempCwd() { std::filesystem::current_path(old_); }
  const std::filesystem::path& Path() const { return dir_.Path(); }

 private:
  testing::TempDir dir_;
  std::filesystem::path old_;
};

TEST(OpenChoice, PicksTheBackEndFromTheText) {
  InTempCwd cwd;
  struct Case {
    std::string dsn;
    std::string file;  // the SQLite file that must exist afterwards, relative to the cwd
  };
  const std::vector<Case> cases = {
      {"sqlite:plain.db", "plain.db"},
      {"sqlite:postgres://host/db", "postgres:/host/db"},
      {"bare.db", "bare.db"},
      {"mysql://user@host/db", "mysql:/user@host/db"},
      {"sub/dir/x.db", "sub/dir/x.db"},
  };
  for (const auto& c : cases) {
    auto s = Open(c.dsn);
    ASSERT_TRUE(s) << c.dsn << ": " << s.error().Message();
    ASSERT_TRUE((*s)->SetSetting(Ctx(), "k", "v")) << c.dsn;
    ASSERT_TRUE((*s)->Close());
    EXPECT_TRUE(std::filesystem::is_regular_file(cwd.Path() / c.file)) << c.dsn;
  }
  // A bare file name creates no directory.
  std::vector<std::string> dirs;
  for (const auto& e : std::filesystem::directory_iterator(cwd.Path())) {
    if (e.is_directory()) dirs.push_back(e.path().filename().string());
  }
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"mysql:", "postgres:", "sub"}));

  auto memory = Open("");
  ASSERT_TRUE(memory);
  ASSERT_TRUE((*memory)->SetSetting(Ctx(), "k", "v"));
  EXPECT_TRUE((*memory)->Close());
}

TEST(OpenChoice, MissingDirectoriesAreCreatedPrivate) {
  testing::TempDir dir;
  auto path = dir.Path() / "a" / "b" / "store.db";
  auto s = Open("sqlite:" + path.string());
  ASSERT_TRUE(s) << s.error().Message();
  (void)(*s)->Close();
  for (const auto& d : {dir.Path() / "a", dir.Path() / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

// The file holds settings and history: it and its side files are its owner's only, whether the
// store creates it or finds it readable by others.
TEST(OpenChoice, TheSQLiteFileAndItsSideFilesArePrivate) {
  testing::TempDir dir;
  const mode_t old_mask = ::umask(022);
  const auto fresh = dir.Path() / "fresh.db";
  const auto loose = dir.Path() / "loose.db";
  for (const auto& path : {fresh, loose}) {
    if (path == loose) {
      // A database made by an earlier run with the default mode, side files included.
      auto first = Open("sqlite:" + path.string());
      ASSERT_TRUE(first) << first.error().Message();
      (void)(*first)->Close();
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::ofstream(path.string() + suffix, std::ios::app).flush();
        ::chmod((path.string() + suffix).c_str(), 0644);
      }
    }
    auto s = Open("sqlite:" + path.string());
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->SetSetting(Ctx(), "k", "v"));  // the write-ahead log and its index exist now
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = path.string() + suffix;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    (void)(*s)->Close();
  }
  ::umask(old_mask);
}

TEST(OpenChoice, UncreatableDirectoryNamesThePath) {
  testing::TempDir dir;
  std::ofstream(dir.Path() / "file") << "not a directory";
  auto target = dir.Path() / "file" / "sub";
  // The directory is named in its clean form, however the path spells it.
  for (const std::string& dsn : {(target / "store.db").string(), dir.Path().string() + "/./file//sub/x/../store.db"}) {
    auto s = Open(dsn);
    ASSERT_FALSE(s) << dsn;
    EXPECT_EQ(s.error().Message(),
              "store: creating " + target.string() + ": mkdir " + (dir.Path() / "file").string() + ": not a directory");
  }
}

TEST(OpenChoice, UnusableSQLiteFileFailsAtMigration) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "is-a-dir.db");
  auto s = Open((dir.Path() / "is-a-dir.db").string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("store: migrate: ")) << s.error().Message();
}

TEST(SQLiteStore, ConcurrentWritersFromTwoStoresLoseNoRows) {
  testing::TempDir dir;
  const std::string path = (dir.Path() / "shared.db").string();
  auto a = Open(path);
  auto b = Open(path);
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 8, kBatches = 25, kRows = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      Store& s = w % 2 == 0 ? **a : **b;
      for (int i = 0; i < kBatches; ++i) {
        std::vector<TimelineRecord> batch;
        for (int r = 0; r < kRows; ++r) batch.push_back({"c", i, "info", "job", "Job", "", "j", "t", {}});
        if (auto st = s.AppendTimeline(Ctx(), batch); !st) {
          ++failures;
          ADD_FAILURE() << st.error().Message();
        }
        if (auto st = s.SetSetting(Ctx(), fmt::format("writer{}", w), std::to_string(i)); !st) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto recs = (*a)->RecentTimeline(Ctx(), "c", 1000000);
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->size(), static_cast<std::size_t>(kThreads * kBatches * kRows));
}

// ---- PostgreSQL that is down or goes away ----

TEST(PostgresStore, ServerDownAtOpenIsAMigrationError) {
  int port = testsupport::FreeLoopbackPort();
  auto s = Open(fmt::format("postgres://postgres@127.0.0.1:{}/postgres?sslmode=disable&connect_timeout=5", port));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("store: migrate: ")) << s.error().Message();
  EXPECT_NE(s.error().Message().find(std::to_string(port)), std::string::npos) << s.error().Message();
}

TEST(PostgresStore, BothURISchemesOpenPostgres) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  auto dsn = server->FreshDatabase();
  ASSERT_TRUE(dsn) << dsn.error().Message();
  ASSERT_TRUE(dsn->starts_with("postgres://"));
  for (const std::string& form : {*dsn, fmt::format("postgresql://{}", dsn->substr(std::string("postgres://").size()))}) {
    auto s = Open(form);
    ASSERT_TRUE(s) << form << ": " << s.error().Message();
    ASSERT_TRUE((*s)->SetSetting(Ctx(), "scheme", form));
    auto v = (*s)->GetSetting(Ctx(), "scheme");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, form);
    EXPECT_TRUE((*s)->Close());
  }
  // No SQLite file was made under either name.
  EXPECT_FALSE(std::filesystem::exists("postgres:"));
  EXPECT_FALSE(std::filesystem::exists("postgresql:"));
}

TEST(PostgresStore, ServerGoingAwayMidRunGivesErrorsAndKeepsWrittenRows) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be stopped";
  auto dsn = server->FreshDatabase();
  ASSERT_TRUE(dsn) << dsn.error().Message();
  auto s = Open(*dsn);
  ASSERT_TRUE(s) << s.error().Message();
  Store& store = **s;
  ASSERT_TRUE(store.AppendTimeline(Ctx(), {{"c", 1, "info", "job", "Job", "", "a", "before 1", {}},
                                           {"c", 2, "info", "job", "Job", "", "b", "before 2", {"x"}}}));

  ASSERT_TRUE(server->Stop());
  auto failed = store.AppendTimeline(Ctx(), {{"c", 3, "info", "job", "Job", "", "c", "while down", {}}});
  EXPECT_FALSE(failed);
  auto get = store.GetSetting(Ctx(), "k");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Message().starts_with("store: get setting: ")) << get.error().Message();
  auto recent = store.RecentTimeline(Ctx(), "c", 10);
  EXPECT_FALSE(recent);

  ASSERT_TRUE(server->Restart());
  // The broken connections were dropped; the store reconnects and finds the earlier rows intact.
  auto after = store.RecentTimeline(Ctx(), "c", 10);
  ASSERT_TRUE(after) << after.error().Message();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].Title, "before 1");
  EXPECT_EQ((*after)[1].Detail, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(store.Close());
}

// A frozen PostgreSQL (every process stopped) answers nothing, yet a settings read whose caller set
// no limit fails within seconds, naming the store, and the store serves again once the server runs.
TEST(PostgresStore, AFrozenServerFailsASettingsReadWithinSeconds) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be frozen";
  auto dsn = server->FreshDatabase();
  ASSERT_TRUE(dsn) << dsn.error().Message();
  auto s = Open(*dsn);
  ASSERT_TRUE(s) << s.error().Message();
  Store& store = **s;
  ASSERT_TRUE(store.SetSetting(Ctx(), "ui.theme", "dark"));
  {
    std::future<base::Result<std::string>> read;  // declared before the thaw: see ThawAtEnd
    ASSERT_TRUE(server->Freeze());
    testing::ThawAtEnd thaw{server};
    read = std::async(std::launch::async, [&] { return store.GetSetting(Context::Background(), "ui.theme"); });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the read waits on the frozen server";
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("store: get setting: ")) << got.error().Message();
    EXPECT_TRUE(got.error().Is(sql::kDeadlineTag)) << got.error().Message();
  }
  auto again = store.GetSetting(Ctx(), "ui.theme");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "dark");
  EXPECT_TRUE(store.Close());
}

}  // namespace
}  // namespace torvane::store
