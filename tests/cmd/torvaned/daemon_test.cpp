// The daemon's pieces in process: the token sources, the refusal of in-memory SQLite names, the
// persistence's orderly, time-bounded end that drains queued journal rows into SQLite and PostgreSQL,
// and what the teardown leaves of a watched cluster.
#include "cmd/torvaned/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "cmd/torvaned/token.h"
#include "lib/base/flags.h"
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/httpsrv/httpsrv.h"
#include "tests/lib/base/captured_log.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/lib/net/net_fixture.h"
#include "tests/src/store/backends.h"
#include "tests/src/store/forwarding_store.h"
#include "tests/src/httpsrv/http_exchange.h"
#include "tests/support/fakeapi/fake_api.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::torvaned {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Token, FlagWinsAndTheEnvironmentVariableIsAlwaysRemoved) {
  ::setenv("TORVANE_TOKEN", "from-env", 1);
  EXPECT_EQ(ResolveToken("from-flag"), "from-flag");
  EXPECT_EQ(std::getenv("TORVANE_TOKEN"), nullptr);
  ::setenv("TORVANE_TOKEN", "from-env", 1);
  EXPECT_EQ(ResolveToken(""), "from-env");
  EXPECT_EQ(std::getenv("TORVANE_TOKEN"), nullptr);
  EXPECT_EQ(ResolveToken(""), "");
}

TEST(Token, FromFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // "-" for no file
    std::string want;     // empty: a new token is written
  } cases[] = {
      {"blanks around the token", "  \tabc123 \n\n", "abc123"},
      {"only white space", " \n\t", ""},
      {"empty", "", ""},
      {"missing", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    if (c.content != "-") WriteFile(path, c.content);
    auto t = TokenFromFile(path);
    ASSERT_TRUE(t) << t.error().Message();
    if (!c.want.empty()) {
      EXPECT_EQ(*t, c.want);
      EXPECT_EQ(ReadFile(path), c.content);
      continue;
    }
    EXPECT_EQ(t->size(), 48u);
    EXPECT_EQ(ReadFile(path), *t + "\n");
    EXPECT_EQ(TokenFromFile(path).value_or(""), *t);
  }

  const std::string nested = dir.path() + "/a/b/token";
  auto t = TokenFromFile(nested);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Mode(nested), 0600u);
  EXPECT_EQ(Mode(dir.path() + "/a/b"), 0700u);
  EXPECT_EQ(Mode(dir.path() + "/a"), 0700u);

  // A token file open to others is used and named in a warning; a private one says nothing. A blank
  // one written anew is private.
  for (const auto& [mode, warned] : std::vector<std::pair<mode_t, bool>>{{0644, true}, {0640, true}, {0600, false},
                                                                         {0400, false}, {0602, true}}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.File("shared-token");
    std::filesystem::remove(path);
    WriteFile(path, "s3cr3t-token\n");
    ::chmod(path.c_str(), mode);
    store::testing::LogCapture log;
    EXPECT_EQ(TokenFromFile(path).value_or(""), "s3cr3t-token");
    EXPECT_EQ(log.Count("--token-file " + path + " is open to other users (mode "), warned ? 1 : 0) << log.Text();
    EXPECT_EQ(log.Text().find("s3cr3t-token"), std::string::npos);
  }
  const std::string blank = dir.File("blank-token");
  WriteFile(blank, "\n");
  ::chmod(blank.c_str(), 0644);
  ASSERT_TRUE(TokenFromFile(blank));
  EXPECT_EQ(Mode(blank), 0600u);

  // A directory where the file should be cannot be read: no token is made up over it.
  std::filesystem::create_directory(dir.File("dir"));
  auto unreadable = TokenFromFile(dir.File("dir"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "read " + dir.File("dir") + ": is a directory");
}

// A blank token file that others may read, or that someone opened before, never holds the new
// token: the token goes into a new private file that takes the old one's place.
TEST(Token, ABlankFileOpenToOthersNeverHoldsTheNewToken) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    bool through_link;  // the token file's path is a symbolic link to the blank file
  } cases[] = {
      {"empty, readable by all", "", 0644, false},
      {"a line feed, writable by all", "\n", 0666, false},
      {"empty, behind a symbolic link", "", 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File(c.name);
    WriteFile(file, c.content);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    std::string path = file;
    if (c.through_link) {
      path = dir.File(c.name + " link");
      std::filesystem::create_symlink(file, path);
    }
    // Another user's reader, opened while the file was open to all.
    const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto t = TokenFromFile(path);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(ReadFile(path), *t + "\n");
    EXPECT_EQ(Mode(file), 0600u);
    char buf[128];
    const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
    ::close(reader);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.content) << "the old file got the token";
    EXPECT_EQ(std::filesystem::is_symlink(path), c.through_link);
    // Nothing else is left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      entries += e.path().filename().string().starts_with("." + c.name) ? 1 : 0;
    }
    EXPECT_EQ(entries, 0);
  }
}

TEST(Token, NewTokensAreRandomHex) {
  auto a = NewToken(), b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Store, InMemorySQLiteNamesAreRefused) {
  for (std::string_view db : {":memory:", "sqlite::memory:", "sqlite:"}) {
    auto st = CheckDB(db);
    ASSERT_FALSE(st) << db;
    EXPECT_NE(st.error().Message().find("leave --db empty for the in-memory store"), std::string::npos);
  }
  for (std::string_view db : {"", "sqlite:/tmp/x.db", "/tmp/memory.db", "postgres://h/db"}) {
    EXPECT_TRUE(CheckDB(db)) << db;
  }
}

// Journal rows of the last hour (inside any retention window), oldest first.
std::vector<store::TimelineRecord> Rows(int n) {
  const std::int64_t start = base::UnixSeconds(base::SystemClock().Now()) - 3600;
  std::vector<store::TimelineRecord> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({"dev", start + i / 4, "warn", "pod", "Pod", "ns", "p" + std::to_string(i), "changed", {"a", "b"}});
  }
  return rows;
}

// The journal rows of the cluster "dev" in the database at `dsn`, oldest first, read afresh.
std::vector<store::TimelineRecord> StoredRows(const std::string& dsn) {
  auto again = store::Open(dsn);
  EXPECT_TRUE(again) << again.error().Message();
  if (!again) return {};
  auto got = (*again)->RecentTimeline(store::Context::WithTimeout(30s), "dev", 10'000);
  EXPECT_TRUE(got) << got.error().Message();
  (void)(*again)->Close();
  return got ? std::move(*got) : std::vector<store::TimelineRecord>{};
}

// Rows queued in the journal writer when the daemon stops are in the database afterwards.
TEST(Persistence, CloseDrainsTheJournalIntoSQLiteAndPostgres) {
  store::testing::TempDir dir;
  const auto rows = Rows(4000);  // nearly a full queue
  for (const std::string backend : {"sqlite", "postgres"}) {
    const std::string dsn = store::testing::FreshDsn(backend, dir);
    if (dsn.empty()) continue;
    SCOPED_TRACE(dsn);
    auto stop = base::StopSignal::New();
    auto p = Persistence::Open(dsn, 14, stop);
    ASSERT_TRUE(p) << p.error().Message();
    for (const auto& r : rows) (*p)->Journal().Append(r);
    stop->Close();
    (*p)->Close();
    EXPECT_EQ((*p)->Journal().Dropped(), 0);

    EXPECT_TRUE(StoredRows(dsn) == rows);
  }
}

// A close that cannot start a thread to drain the journal on (pthread_create refused, as under a pids
// limit) drains it on its own.
TEST(Persistence, CloseWithoutAThreadForTheDrainDrainsItself) {
  auto memory = store::Open("");
  ASSERT_TRUE(memory) << memory.error().Message();
  auto p = Persistence::Start(*memory, 0, nullptr);
  const auto rows = Rows(100);
  for (const auto& r : rows) p->Journal().Append(r);
  {
    ScopedThreadRefusal refuse({.refuse = 1, .counted = ThreadRefusal::kThisThread});
    p->Close();
  }
  EXPECT_EQ(p->Journal().Dropped(), 0);
  auto got = (*memory)->RecentTimeline(store::Context::WithTimeout(30s), "dev", 5000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), rows.size());
}

// A store that holds every AppendTimeline until released, over the in-memory store.
class StuckStore final : public store::testing::ForwardingStore {
 public:
  base::Status AppendTimeline(const store::Context& ctx, const std::vector<store::TimelineRecord>& r) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
    return inner->AppendTimeline(ctx, r);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool closed = false;
  base::Status Close() override {
    closed = true;
    return inner->Close();
  }

 private:
  std::mutex mu_;  // guards released_
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(Persistence, CloseGivesUpOnAStuckStoreAndLeavesItOpen) {
  store::testing::LogCapture log;
  auto stuck = std::make_shared<StuckStore>();
  auto p = Persistence::Start(stuck, 0, nullptr);
  p->Journal().Append(Rows(1)[0]);
  p->Close(1s, 200ms);  // below the floor: the writer gets kDrainFloor, the wait kDrainGrace more
  EXPECT_FALSE(stuck->closed);
  EXPECT_EQ(log.Count(fmt::format("store: the journal writer did not drain its queue within {}",
                                  base::FormatDuration(Persistence::kDrainFloor + Persistence::kDrainGrace))),
            1)
      << log.Text();
  p->Close();  // a second call does nothing
  stuck->Release();
  // The writer finishes on its own once the store answers.
  for (int i = 0; i < 6000; ++i) {  // up to 60 s
    auto got = stuck->RecentTimeline(store::Context::WithTimeout(1s), "dev", 10);
    if (got && got->size() == 1) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the row never reached the store";
}

// The signal path's Close waits for the whole queue however long the store takes, then closes it.
TEST(Persistence, CloseWithoutALimitWaitsForASlowStore) {
  store::testing::LogCapture log;
  auto stuck = std::make_shared<StuckStore>();
  auto p = Persistence::Start(stuck, 0, nullptr);
  p->Journal().Append(Rows(1)[0]);
  std::atomic<bool> returned = false;
  std::thread closer([&] {
    p->Close(1s, Persistence::kNoLimit);
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned);
  stuck->Release();
  closer.join();
  EXPECT_TRUE(stuck->closed);
  EXPECT_EQ(log.Count("did not drain its queue"), 0);
  EXPECT_EQ(p->Journal().Dropped(), 0);
}

// A store whose Prune waits until released, over the in-memory store.
class HeldPruneStore final : public store::testing::ForwardingStore {
 public:
  base::Result<std::int64_t> Prune(const store::Context& ctx, base::SysTime cutoff) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    lock.unlock();
    return inner->Prune(ctx, cutoff);
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards entered_ and released_
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Close drains the journal while a retention pass under way finishes, not after it: a store that
// holds the pass does not hold the journal's drain on top.
TEST(Persistence, CloseDrainsTheJournalWhileARetentionPassFinishes) {
  auto held = std::make_shared<HeldPruneStore>();
  auto p = Persistence::Start(held, 1, nullptr);
  ASSERT_TRUE(held->WaitEntered());
  std::thread closer([&] { p->Close(120s, Persistence::kNoLimit); });
  // Rows that come after the drain began are dropped: that is how the test sees it begin.
  bool draining = false;
  for (int i = 0; i < 6000 && !draining; ++i) {  // up to 60 s
    p->Journal().Append(Rows(1)[0]);
    draining = p->Journal().Dropped() > 0;
    if (!draining) std::this_thread::sleep_for(10ms);
  }
  held->Release();
  closer.join();
  EXPECT_TRUE(draining) << "the journal's drain waited for the retention pass";
}

// A SQLite store whose Prune holds the database's one write lock for as long as its context lasts,
// as the prune of a large journal does, and ends when its context ends, as the SQL store's
// statements do.
class LockingPruneStore final : public store::testing::ForwardingStore {
 public:
  LockingPruneStore(std::shared_ptr<store::Store> to, std::string path)
      : ForwardingStore(std::move(to)), path_(std::move(path)) {}

  base::Result<std::int64_t> Prune(const store::Context& ctx, base::SysTime) override {
    auto db = sql::DB::Open(sql::kSQLite, path_);
    if (!db) return base::Fail(db.error());
    auto tx = (*db)->Begin(ctx);  // BEGIN IMMEDIATE: the write lock
    if (!tx) return base::Fail(tx.error());
    {
      std::lock_guard lock(mu_);
      locked_ = true;
      cv_.notify_all();
    }
    while (ctx.Err()) std::this_thread::sleep_for(10ms);
    (void)tx->Rollback();
    return base::Fail(ctx.Err().error());
  }
  bool WaitLocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [this] { return locked_; });
  }

 private:
  const std::string path_;
  std::mutex mu_;  // guards locked_
  std::condition_variable cv_;
  bool locked_ = false;
};

// On SQLite the journal's drain at the end does not wait behind a prune, which holds the one write
// lock: the stop ends the prune, and every queued row is written.
TEST(Persistence, OnSQLiteTheJournalDrainsWhileAPruneHoldsTheWriteLock) {
  store::testing::LogCapture log;
  store::testing::TempDir dir;
  const std::string path = store::testing::FreshDsn("sqlite", dir);
  auto opened = store::Open(path);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto held = std::make_shared<LockingPruneStore>(*opened, path);
  auto stop = base::StopSignal::New();
  auto p = Persistence::Start(held, 14, stop);
  ASSERT_TRUE(held->WaitLocked());
  const auto rows = Rows(600);
  for (const auto& r : rows) p->Journal().Append(r);
  stop->Close();
  p->Close(Persistence::kSignalLimit, Persistence::kNoLimit);
  EXPECT_EQ(p->Journal().Dropped(), 0) << log.Text();
  EXPECT_EQ(log.Count("did not finish"), 0) << log.Text();

  EXPECT_EQ(StoredRows(path).size(), rows.size());
}

// A store whose journal writes never answer, whatever their context says, as a server that froze
// with the connection open does; Thaw lets them go.
class FrozenJournalStore final : public store::testing::ForwardingStore {
 public:
  base::Status AppendTimeline(const store::Context&, const std::vector<store::TimelineRecord>&) override {
    thawed_->Wait();
    return base::Fail("the store did not answer");
  }
  void Thaw() { thawed_->Close(); }

 private:
  const std::shared_ptr<base::StopSignal> thawed_ = base::StopSignal::New();
};

// The signal path's bound counts from the signal: a journal drain that begins late (the teardown
// before it took its time) and a store that never answers still end within it.
TEST(Persistence, TheSignalPathsBoundCountsFromTheStop) {
  store::testing::LogCapture log;
  auto frozen = std::make_shared<FrozenJournalStore>();
  struct ThawAtEnd {
    FrozenJournalStore& s;
    ~ThawAtEnd() { s.Thaw(); }
  } thaw{*frozen};
  auto stop = base::StopSignal::New();
  auto p = Persistence::Start(frozen, 14, stop);
  for (const auto& r : Rows(10)) p->Journal().Append(r);
  const auto stopped = std::chrono::steady_clock::now();
  stop->Close();
  std::this_thread::sleep_for(3s);  // the rest of the teardown, leaving more than the drain's floor
  p->Close(9s, 9s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  // 9 s from the stop, with room for a loaded machine; counted from Close it would be 12 s.
  EXPECT_LT(took, 11s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(log.Count("did not drain its queue"), 1) << log.Text();
}

// A teardown before Close that used up the whole bound from the signal (clusters whose tasks did not
// end in their time, a webhook post) still leaves the journal's drain its floor: a working store
// takes the whole queue.
TEST(Persistence, ASlowTeardownStillLeavesTheDrainItsFloor) {
  store::testing::TempDir dir;
  const auto rows = Rows(600);
  for (const std::string backend : {"sqlite", "postgres"}) {
    const std::string dsn = store::testing::FreshDsn(backend, dir);
    if (dsn.empty()) continue;
    SCOPED_TRACE(dsn);
    store::testing::LogCapture log;
    auto stop = base::StopSignal::New();
    auto p = Persistence::Open(dsn, 14, stop);
    ASSERT_TRUE(p) << p.error().Message();
    stop->Close();
    std::this_thread::sleep_for(1s);  // the teardown, for the whole bound
    for (const auto& r : rows) (*p)->Journal().Append(r);  // the journal's last entries
    (*p)->Close(1s, 1s);
    EXPECT_EQ((*p)->Journal().Dropped(), 0) << log.Text();
    EXPECT_EQ(log.Count("did not drain its queue"), 0) << log.Text();

    EXPECT_EQ(StoredRows(dsn).size(), rows.size());
  }
}

// A store whose journal writes get no answer until their context ends, as a frozen server reached
// through the SQL store (which ends a call within sql::kCancelLimit of its context).
class UnansweringStore final : public store::testing::ForwardingStore {
 public:
  base::Status AppendTimelineOnce(const store::Context& ctx, std::string_view,
                                  const std::vector<store::TimelineRecord>&) override {
    while (ctx.Err()) std::this_thread::sleep_for(10ms);
    const base::Error cut = ctx.Err().error();
    return base::Fail(
        base::Error("store: insert: " + cut.Message()).WithTag(std::string(store::kNotStoredTag)).WithCause(cut));
  }
};

// A store whose retention prune ignores its context until thawed, as a store that does not end a call
// with its context, and whose journal writes answer only when their context ends.
class StuckPassStore final : public store::testing::ForwardingStore {
 public:
  base::Result<std::int64_t> Prune(const store::Context& ctx, base::SysTime cutoff) override {
    pruning_->Close();
    thawed_->Wait();
    return inner->Prune(ctx, cutoff);
  }
  base::Status AppendTimelineOnce(const store::Context& ctx, std::string_view,
                                  const std::vector<store::TimelineRecord>&) override {
    while (ctx.Err()) std::this_thread::sleep_for(10ms);
    return base::Fail(base::Error("store: insert: " + ctx.Err().error().Message()));
  }
  bool WaitPruning() { return pruning_->WaitFor(60s); }
  void Thaw() { thawed_->Close(); }

 private:
  const std::shared_ptr<base::StopSignal> pruning_ = base::StopSignal::New();
  const std::shared_ptr<base::StopSignal> thawed_ = base::StopSignal::New();
};

// Without a thread for the journal's drain (a pids limit), a retention pass that outlasts the stop and
// a journal that the store does not take still end within the signal path's bound together: the
// drain runs while the pass may still finish, not after the wait for it.
TEST(Persistence, WithoutAThreadForTheDrainThePassAndTheDrainShareTheBound) {
  store::testing::LogCapture log;
  auto stuck = std::make_shared<StuckPassStore>();
  auto stop = base::StopSignal::New();
  auto p = Persistence::Start(stuck, 14, stop);
  struct ThawAtEnd {
    StuckPassStore& s;
    ~ThawAtEnd() { s.Thaw(); }
  } thaw{*stuck};
  ASSERT_TRUE(stuck->WaitPruning());
  for (const auto& r : Rows(10)) p->Journal().Append(r);
  const auto stopped = std::chrono::steady_clock::now();
  stop->Close();
  {
    ScopedThreadRefusal refuse({.refuse = 1, .counted = ThreadRefusal::kThisThread});
    p->Close(9s, 9s);
  }
  const auto took = std::chrono::steady_clock::now() - stopped;
  // 9 s from the stop, with room for a loaded machine; one after the other it would be 16 s.
  EXPECT_LT(took, 11s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                       << log.Text();
  EXPECT_EQ(log.Count("entries were not written"), 1) << log.Text();
}

// A store whose journal writes fail at once, as one out of room.
class FailingJournalStore final : public store::testing::ForwardingStore {
 public:
  base::Status AppendTimelineOnce(const store::Context&, std::string_view,
                                  const std::vector<store::TimelineRecord>&) override {
    return base::Fail(base::Error("store: insert: disk full").WithTag(std::string(sql::kUnavailableTag)));
  }
};

// When the journal's drain gives up on a store that does not take its entries, one line says so,
// with how many and the true cause: no second line counts them as a store "not keeping up", and
// none says only that the drain did not end.
TEST(Persistence, AGivenUpDrainIsOneLineWithItsCause) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<store::Store>()> make;
    std::string cause;  // the start of the one line
    std::string count;  // its end
  };
  const std::vector<Case> cases = {
      {"a store that does not answer", [] { return std::make_shared<UnansweringStore>(); },
       "timeline: the store had not answered a write for ", "; 600 entries were not written\n"},
      {"a store that keeps failing", [] { return std::make_shared<FailingJournalStore>(); },
       "timeline: the store is still failing at shut-down after ",
       "; 600 entries were not written: store: insert: disk full\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::LogCapture log;
    auto stop = base::StopSignal::New();
    auto p = Persistence::Start(c.make(), 0, stop);
    for (const auto& r : Rows(600)) p->Journal().Append(r);
    stop->Close();
    p->Close(1s, 1s);
    const std::string text = log.Text();
    EXPECT_EQ(log.Count(c.cause), 1) << text;
    EXPECT_EQ(log.Count(c.count), 1) << text;
    EXPECT_EQ(log.Count("entries were not written"), 1) << text;
    EXPECT_EQ(log.Count("not keeping up"), 0) << text;
    EXPECT_EQ(log.Count("did not drain its queue"), 0) << text;
    EXPECT_EQ(p->Journal().Dropped(), 600);
  }
}

// A store whose settings reads fail with the error it is given.
class FailingReadStore final : public store::testing::ForwardingStore {
 public:
  explicit FailingReadStore(base::Error err) : err_(std::move(err)) {}
  base::Result<std::string> GetSetting(const store::Context&, std::string_view) override { return base::Fail(err_); }

 private:
  const base::Error err_;
};

// Stats gives the entries the journal writer dropped since start, whatever dropped them: here
// entries that came after its close.
TEST(Stats, TheJournalsDroppedEntriesAreCounted) {
  base::testing::CapturedLog log;  // the writer's lines
  auto journal = store::NewTimelineWriter(store::NewMemory());
  const auto stats = [&](const store::TimelineWriter* j) {
    return daemonStats(nullptr, nullptr, std::chrono::steady_clock::now(), false, 14, j);
  };
  EXPECT_FALSE(stats(nullptr).contains("journal"));
  EXPECT_EQ(stats(journal.get()).at("journal"), (boost::json::object{{"dropped", 0}}));
  journal->Close();
  for (int i = 0; i < 3; ++i) journal->Append(store::TimelineRecord{"c", i, "info", "job", "Job", "ns", "j", "t", {}});
  EXPECT_EQ(stats(journal.get()).at("journal"), (boost::json::object{{"dropped", 3}}));
}

// However the store's failure reads, the readiness check names one kind of cause for it, so that the
// front logs a store that keeps failing once.
TEST(Readiness, AStoreThatDoesNotAnswerIsOneKindOfCause) {
  const std::vector<base::Error> failures = {
      base::Error("store: get setting: read: Connection reset by peer").WithTag(std::string(sql::kUnavailableTag)),
      base::Error("store: get setting: server closed the connection unexpectedly")
          .WithTag(std::string(sql::kUnavailableTag)),
      base::DeadlineExceededError(),
  };
  for (const base::Error& failure : failures) {
    auto st = std::make_shared<FailingReadStore>(failure);
    auto ready = Readiness(st, nullptr, base::Context::WithTimeout(base::Context::Background(), 2s));
    ASSERT_FALSE(ready) << failure.Message();
    EXPECT_EQ(ready.error().Message(), "journal store is not answering: " + failure.Message());
    EXPECT_EQ(ready.error().Tag(), kStoreNotAnsweringTag) << failure.Message();
  }
}

// With PostgreSQL frozen (every process stopped) "/readyz" answers in its time with the store's own
// reason, not as a check that did not answer.
TEST(Readiness, AFrozenPostgresIsReportedByName) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be frozen";
  store::testing::TempDir dir;
  auto st = store::Open(store::testing::FreshDsn("postgres", dir));
  ASSERT_TRUE(st) << st.error().Message();
  store::testing::LogCapture log;
  net::testing::IoThreads io;
  auto root = base::Context::WithCancel(base::Context::Background());
  std::promise<int> ready;
  httpsrv::Options o;
  o.Token = "t";
  o.OnReady = [&ready](int port) { ready.set_value(port); };
  o.Ready = [st = *st](const std::shared_ptr<base::Context>& ctx) { return Readiness(st, nullptr, ctx); };
  std::thread serving([&] { (void)httpsrv::Serve(io.ex(), root, o); });
  const auto port = static_cast<std::uint16_t>(ready.get_future().get());
  EXPECT_EQ(torvane::testing::Exchange(port, "GET", "/readyz").status, 200);
  {
    std::future<torvane::testing::HttpAnswer> probe;  // declared before the thaw: see ThawAtEnd
    ASSERT_TRUE(server->Freeze());
    store::testing::ThawAtEnd thaw{server};
    probe = std::async(std::launch::async, [&] { return torvane::testing::Exchange(port, "GET", "/readyz"); });
    ASSERT_EQ(probe.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(probe.get().status, 503);
  }
  EXPECT_EQ(log.Count("readyz: not ready — journal store is not answering: store: get setting: context deadline "
                      "exceeded"),
            1)
      << log.Text();
  root->Cancel();
  serving.join();
  EXPECT_TRUE((*st)->Close());
}

// The RPC Shutdown's exit closes the listener before it waits for the store: a caller who comes while
// the journal drains is refused at once, not taken in by a process that is about to end.
TEST(Shutdown, StopsAcceptingBeforeItWaitsForTheStore) {
  net::testing::IoThreads io;
  auto root = base::Context::WithCancel(base::Context::Background());
  auto listener = std::make_shared<httpsrv::Listener>();
  std::promise<int> ready;
  httpsrv::Options o;
  o.Token = "t";
  o.Listen = listener;
  o.OnReady = [&ready](int port) { ready.set_value(port); };
  std::thread serving([&] { (void)httpsrv::Serve(io.ex(), root, o); });
  const auto port = static_cast<std::uint16_t>(ready.get_future().get());
  EXPECT_TRUE(net::testing::RawConn(port).Connected());

  auto stuck = std::make_shared<StuckStore>();
  std::shared_ptr<Persistence> p = Persistence::Start(stuck, 0, nullptr);
  p->Journal().Append(Rows(1)[0]);
  std::promise<int> exited;
  auto exit = ShutdownExit(listener, p, 1s, 60s, [&exited](int status) { exited.set_value(status); });
  std::thread shutting([&] { exit(1); });
  // While the journal waits for the store, new connections are refused.
  EXPECT_TRUE(net::testing::Eventually([&] { return !net::testing::RawConn(port).Connected(); }));
  auto status = exited.get_future();
  EXPECT_EQ(status.wait_for(0s), std::future_status::timeout);
  stuck->Release();
  EXPECT_EQ(status.get(), 1);
  shutting.join();
  EXPECT_TRUE(stuck->closed);
  root->Cancel();
  serving.join();
}

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The start-up steps that start threads, when no thread can be had for them (pthread_create refused,
// as under a pids limit): the front runs on the I/O threads that could be started, the daemon runs
// on without its heap trimmer, and a step whose one thread cannot be started fails the start with
// the refusal. (The hub's flush loop is tried again: see the next test.)
TEST(StartUp, StepsWithoutTheirThreadsRunWithFewerOrFailTheStart) {
  using Step = std::function<base::Status(Daemon&)>;
  struct Case {
    std::string name;
    Step step;
    ThreadRefusal plan;  // of the starts of this thread
    std::string error;   // empty: the step succeeds
  };
  const std::string refused = "cannot start a thread: Resource temporarily unavailable";
  const Step start_hub = [](Daemon& d) {
    d.CreateHub();
    return d.StartHub();
  };
  const std::vector<Case> cases = {
      {"the second I/O thread refused",
       [](Daemon& d) { return d.StartRuntime(); },
       {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread},
       ""},
      {"every I/O thread refused",
       [](Daemon& d) { return d.StartRuntime(); },
       {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread},
       "the HTTP front's I/O threads: " + refused},
      {"the signal watcher refused",
       [](Daemon& d) { return d.WatchSignals(); },
       {.refuse = 1, .counted = ThreadRefusal::kThisThread},
       "signal watcher: " + refused},
      {"the heap trimmer refused",
       start_hub,
       {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    base::FlagSet fs("torvaned", base::FlagSet::OnError::kContinue);
    DefineFlags(fs, opts);
    ASSERT_TRUE(fs.Parse({"--port", "0", "--token", "t"}).has_value());
    Daemon d(std::move(opts));
    base::Status st;
    {
      ScopedThreadRefusal refuse(c.plan);
      st = c.step(d);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// The hub's flush loop when no thread can be had for it (pthread_create refused, as under a pids
// limit): start-up goes on without it, "/readyz" answers 503 and the log says why, and the main
// thread tries the start again while the front serves. Threads that start again start the loop
// (the daemon is then ready and serves until it is stopped); a refusal that outlasts the limit ends
// Serve with it, which ends the process with status 1.
TEST(StartUp, AHubLoopWithoutAThreadIsTriedAgainUntilItsLimit) {
  struct Case {
    std::string name;
    bool threads_return;  // else the limit passes with every start refused
    std::string error;    // Serve's; empty: Ok once stopped
  };
  const std::vector<Case> cases = {
      {"threads start again", true, ""},
      {"the limit passes", false, "the hub's flush loop: cannot start a thread: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::CapturedLog log;
    base::ManualClock clock(base::FromUnixSeconds(1772366400));
    Options opts;
    base::FlagSet fs("torvaned", base::FlagSet::OnError::kContinue);
    DefineFlags(fs, opts);
    ASSERT_TRUE(fs.Parse({"--port", "0", "--token", "t"}).has_value());
    Daemon d(std::move(opts), clock);
    ASSERT_TRUE(d.OpenStore().has_value());
    ASSERT_TRUE(d.StartRuntime().has_value());
    d.CreateHub();
    d.CreateRegistry();
    d.InstallHooks();
    d.CreateSessions();
    d.CreateAI();
    d.CreateService();
    // The hub's start and Serve's tries run on a thread whose own starts are all refused, until the
    // case lifts the plan; the front's I/O threads start theirs (the probe's check) as usual.
    base::Status started, served;
    std::thread main_thread([&] {
      ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
      started = d.StartHub();
      if (started) served = d.Serve();
    });
    if (!net::testing::Eventually([&] { return d.Port() != 0; })) {
      d.Root()->Cancel();
      main_thread.join();
      FAIL() << "the front did not listen\n" << log.Text();
    }
    const auto probe = [&] {
      return torvane::testing::Exchange(static_cast<std::uint16_t>(d.Port()), "GET", "/readyz");
    };
    const torvane::testing::HttpAnswer before = probe();
    EXPECT_EQ(before.status, 503);
    EXPECT_EQ(before.body, "not ready\n");
    EXPECT_EQ(log.Count("the hub's flush loop not started (cannot start a thread: Resource temporarily unavailable); "
                        "trying again every 100ms for up to 1m0s, and /readyz answers 503 until it runs\n"),
              1)
        << log.Text();
    EXPECT_EQ(log.Count("readyz: not ready — the hub's flush loop: cannot start a thread: Resource temporarily "
                        "unavailable;"),
              1)
        << log.Text();
    if (c.threads_return) {
      threadfail::AllowThreadStarts();
      EXPECT_TRUE(net::testing::Eventually([&] { return probe().status == 200; })) << log.Text();
      EXPECT_EQ(log.Count("the hub's flush loop started, "), 1) << log.Text();
      EXPECT_EQ(log.Count("readyz: ready"), 1) << log.Text();
      d.Root()->Cancel();
    } else {
      clock.Advance(RetriedStart::kLimit);
    }
    main_thread.join();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    if (c.error.empty()) {
      EXPECT_TRUE(served.has_value()) << served.error().Message();
    } else {
      ASSERT_FALSE(served.has_value());
      EXPECT_EQ(served.error().Message(), c.error);
      EXPECT_TRUE(d.Root()->DoneSignal()->Closed());
    }
  }
}

// Either way the teardown ends every task of a watched cluster; only kFree frees it. kKeep leaves
// it, stopped, to the process's exit, which hands its memory back whole.
TEST(Teardown, StopsTheClustersAndFreesThemOnlyWhenAsked) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->GeneratePods(20, 2);
  TempDir dir;
  ASSERT_TRUE((*server)->WriteKubeconfig(dir.File("kubeconfig")).has_value());
  ScopedEnv kubeconfig("KUBECONFIG", dir.File("kubeconfig"));
  ScopedEnv home("HOME", dir.path());
  struct Case {
    const char* name;
    Daemon::Release release;
    bool freed;
  };
  for (const Case& c : {Case{"free", Daemon::Release::kFree, true}, Case{"keep", Daemon::Release::kKeep, false}}) {
    SCOPED_TRACE(c.name);
    base::testing::CapturedLog log;
    Options opts;
    base::FlagSet fs("torvaned", base::FlagSet::OnError::kContinue);
    DefineFlags(fs, opts);
    ASSERT_TRUE(fs.Parse({"--port", "0", "--token", "t", "--watch", "fake"}).has_value());
    Daemon d(std::move(opts));
    base::Status ran;
    std::thread running([&] { ran = d.Run(); });
    const bool synced = net::testing::Eventually([&] { return log.Count("[fake] core caches synced") > 0; });
    d.Root()->Cancel();
    running.join();
    ASSERT_TRUE(synced) << log.Text();
    ASSERT_TRUE(ran.has_value()) << ran.error().Message();
    std::vector<std::weak_ptr<kube::Cluster>> clusters;
    for (const kube::ClusterPtr& cl : d.Registry()->Running()) clusters.push_back(cl);
    ASSERT_EQ(clusters.size(), 1u);

    d.Teardown(c.release);
    if (c.freed) {
      EXPECT_TRUE(net::testing::Eventually([&] { return clusters[0].expired(); }));
    } else {
      const kube::ClusterPtr kept = clusters[0].lock();
      ASSERT_NE(kept, nullptr);
      EXPECT_TRUE(kept->WaitStopped(0s));
    }
  }
}

// SIGTERM while calls hold what the end would wait for: every I/O thread of the front (as Events
// calls do that wait behind a lock a slow walk holds), or a callback of the root context's end, which
// runs on the signal's watcher (as the hub's close does behind that lock). The daemon still ends
// within the bound the signal path promises, with the journal written, and says what it went on
// without.
TEST(Signals, TheEndKeepsItsBoundWhateverCallsHold) {
  struct Case {
    std::string name;
    bool io;        // calls hold every I/O thread
    bool callback;  // a callback of the stop waits
  };
  const std::vector<Case> cases = {
      {"calls hold every I/O thread", true, false},
      {"a callback of the stop waits", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::CapturedLog log;
    store::testing::TempDir dir;
    const std::string dsn = store::testing::FreshDsn("sqlite", dir);
    Options opts;
    base::FlagSet fs("torvaned", base::FlagSet::OnError::kContinue);
    DefineFlags(fs, opts);
    ASSERT_TRUE(fs.Parse({"--port", "0", "--token", "t", "--db", dsn}).has_value());
    auto d = std::make_unique<Daemon>(std::move(opts));
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::thread main_thread([&] {
      (void)d->Run();
      d->Teardown(Daemon::Release::kKeep);
      ended.set_value();
    });
    if (!net::testing::Eventually([&] { return d->Port() != 0; })) {
      d->Root()->Cancel();
      main_thread.join();
      FAIL() << "the front did not listen\n" << log.Text();
    }
    const auto rows = Rows(500);
    for (const auto& r : rows) d->Stores()->Journal().Append(r);

    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    if (c.io) {
      for (int i = 0; i < 2; ++i) {
        boost::asio::post(d->IOExecutor(), [&holding, released] {
          ++holding;
          released.wait();
        });
      }
      EXPECT_TRUE(net::testing::Eventually([&] { return holding.load() == 2; }));
    }
    if (c.callback) d->Root()->DoneSignal()->OnClose([released] { released.wait(); });
    const auto signaled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    const bool in_time = end.wait_for(60s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - signaled;
    release.set_value();
    main_thread.join();
    EXPECT_TRUE(in_time) << "the end waited for what calls hold\n" << log.Text();
    EXPECT_LT(took, Persistence::kSignalLimit);
    std::cout << c.name << ": ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM\n";
    EXPECT_TRUE(StoredRows(dsn) == rows);
    if (c.io) {
      EXPECT_EQ(log.Count("http: the drain did not end within 5s, as calls hold the I/O threads"), 1) << log.Text();
      EXPECT_EQ(log.Count("shutdown: going on without 2 of the front's I/O threads, which did not end in time"), 1)
          << log.Text();
    }
    d.reset();  // joins the I/O threads, which the calls have let go of
  }
}

}  // namespace
}  // namespace torvane::torvaned
