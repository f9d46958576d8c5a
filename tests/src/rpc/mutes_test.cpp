#include "src/rpc/mutes.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/connect/code.h"
#include "tests/src/store/forwarding_store.h"

namespace torvane::rpc {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kDay = 86400;

store::Context Ctx() { return store::Context::WithTimeout(10s); }

// The memory store with settings reads that can fail or dawdle.
class FlakyStore final : public store::testing::ForwardingStore {
 public:
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> slow_reads{false};
  std::atomic<int> writes{0};

  base::Result<std::string> GetSetting(const store::Context& ctx, std::string_view key) override {
    if (fail_reads) return base::Fail("store: get setting: database is locked");
    if (slow_reads) std::this_thread::sleep_for(2ms);  // widens the window between read and write
    return inner->GetSetting(ctx, key);
  }
  base::Status SetSetting(const store::Context& ctx, std::string_view key, std::string_view value) override {
    ++writes;
    return inner->SetSetting(ctx, key, value);
  }
};

// Records the topics marked dirty (from any thread, as a change sink is called; read `marked` once
// those threads are done).
class RecordingDirtier final : public kube::Dirtier {
 public:
  std::vector<std::string> marked;  // guarded by mu_ while writers run
  void MarkAllDirty(std::string_view) override {}
  void MarkDirty(const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    marked.insert(marked.end(), topics.begin(), topics.end());
  }
  void MarkGVRDirty(std::string_view, std::string_view) override {}
  void MarkKindDirty(std::string_view, std::string_view) override {}
  void MarkPrefixDirty(std::string_view) override {}

 private:
  std::mutex mu_;
};

struct Fixture {
  base::ManualClock clock{base::FromUnixSeconds(kNow)};
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>();
  std::shared_ptr<RecordingDirtier> dirt = std::make_shared<RecordingDirtier>();
  Mutes mutes{store, dirt, clock};

  base::Status Mute(const std::string& ctx, const std::string& id, int days, const std::string& title = "t") {
    v1::MuteAlertRequest req;
    req.set_ctx(ctx);
    req.set_id(id);
    req.set_title(title);
    req.set_days(days);
    return mutes.MuteAlert(Ctx(), req);
  }
  base::Status Unmute(const std::string& ctx, const std::string& id) {
    v1::UnmuteAlertRequest req;
    req.set_ctx(ctx);
    req.set_id(id);
    return mutes.UnmuteAlert(Ctx(), req);
  }
  std::string Stored(const std::string& ctx) { return *store->inner->GetSetting(Ctx(), "triage.muted." + ctx); }
};

TEST(MutesTest, DaysAreClampedAndStoredByCluster) {
  struct Case {
    int days;
    std::int64_t want_days;
  };
  const std::vector<Case> cases = {{0, 7}, {-3, 7}, {7, 7}, {1, 1}, {30, 30}, {90, 90}, {365, 90}};
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Mute("prod", "a1", c.days, "web is crash-looping"));
    EXPECT_EQ(f.Stored("prod"),
              fmt::format(R"({{"a1":{{"title":"web is crash-looping","until":{}}}}})", kNow + c.want_days * kDay))
        << c.days;
    EXPECT_EQ(f.dirt->marked, std::vector<std::string>{"prod|triage"});
  }
}

TEST(MutesTest, TrimmedIdsExpiryAndUnmute) {
  Fixture f;
  ASSERT_TRUE(f.Mute("prod", "  a1 ", 1, "  keeps its blanks "));
  auto live = f.mutes.LiveMutedAlerts("prod");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.at("a1"), (mutedAlert{"  keeps its blanks ", kNow + kDay}));

  ASSERT_TRUE(f.Mute("prod", "b2", 3));
  // At Until itself a mute has expired.
  f.clock.Advance(std::chrono::seconds(kDay));
  live = f.mutes.LiveMutedAlerts("prod");
  EXPECT_EQ(live.size(), 1u);
  EXPECT_TRUE(live.contains("b2"));
  // Unmuting keeps expired mutes; muting drops them.
  ASSERT_TRUE(f.Unmute("prod", "nothing-here"));
  EXPECT_NE(f.Stored("prod").find("\"a1\""), std::string::npos);
  ASSERT_TRUE(f.Mute("prod", "c3", 1));
  EXPECT_EQ(f.Stored("prod").find("\"a1\""), std::string::npos);
  ASSERT_TRUE(f.Unmute("prod", " b2"));
  ASSERT_TRUE(f.Unmute("prod", "c3"));
  EXPECT_EQ(f.Stored("prod"), "{}");
  EXPECT_TRUE(f.mutes.LiveMutedAlerts("prod").empty());

  // Nothing stored: unmuting writes null, also for the empty context name, and marks its triage.
  ASSERT_TRUE(f.Unmute("", "x"));
  EXPECT_EQ(f.Stored(""), "null");
  EXPECT_EQ(f.dirt->marked.back(), "|triage");
}

TEST(MutesTest, Refusals) {
  Fixture f;
  struct Case {
    std::string ctx, id;
    connect::Code code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"prod", "  ", connect::Code::kInvalidArgument, "ctx and id are required"},
                                         {"", "a1", connect::Code::kInvalidArgument, "ctx and id are required"}}) {
    auto st = f.Mute(c.ctx, c.id, 1);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(connect::CodeOf(st.error()), c.code);
    EXPECT_EQ(connect::WireMessage(st.error()), c.message);
  }
  Mutes none(nullptr, {});
  v1::MuteAlertRequest mute;
  mute.set_ctx("prod");
  mute.set_id("a1");
  auto st = none.MuteAlert(Ctx(), mute);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(connect::CodeOf(st.error()), connect::Code::kFailedPrecondition);
  EXPECT_EQ(connect::WireMessage(st.error()), "no store configured");
  auto un = none.UnmuteAlert(Ctx(), v1::UnmuteAlertRequest());
  ASSERT_FALSE(un.has_value());
  EXPECT_EQ(connect::CodeOf(un.error()), connect::Code::kFailedPrecondition);
  EXPECT_TRUE(none.LiveMutedAlerts("prod").empty());
}

TEST(MutesTest, UndecodableValueCountsAsNone) {
  Fixture f;
  ASSERT_TRUE(f.store->inner->SetSetting(Ctx(), "triage.muted.prod", R"({"a1":{"until":"soon"}})"));
  EXPECT_TRUE(f.mutes.LiveMutedAlerts("prod").empty());
  ASSERT_TRUE(f.Mute("prod", "b2", 1));
  EXPECT_EQ(f.Stored("prod"), fmt::format(R"({{"b2":{{"title":"t","until":{}}}}})", kNow + kDay));
}

TEST(MutesTest, FailedReadRefusesTheChangeAndKeepsTheOtherMutes) {
  Fixture f;
  ASSERT_TRUE(f.Mute("prod", "a1", 5));
  ASSERT_TRUE(f.Mute("prod", "b2", 5));
  const std::string before = f.Stored("prod");
  const int writes = f.store->writes;
  f.store->fail_reads = true;
  auto st = f.Mute("prod", "c3", 5);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("database is locked"), std::string::npos);
  EXPECT_FALSE(f.Unmute("prod", "a1").has_value());
  EXPECT_EQ(f.store->writes, writes);
  // The hub's lookup fails open: no mutes.
  EXPECT_TRUE(f.mutes.LiveMutedAlerts("prod").empty());
  f.store->fail_reads = false;
  EXPECT_EQ(f.Stored("prod"), before);
  EXPECT_EQ(f.mutes.LiveMutedAlerts("prod").size(), 2u);
}

TEST(MutesTest, ConcurrentChangesOfOneClusterAreNotLost) {
  Fixture f;
  f.store->slow_reads = true;
  constexpr int kThreads = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&f, i] { EXPECT_TRUE(f.Mute("prod", fmt::format("id{}", i), 1)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.mutes.LiveMutedAlerts("prod").size(), static_cast<std::size_t>(kThreads));
}

TEST(FilterMutedTest, KeptItemsCountsAndLiveMutes) {
  auto item = [](std::string id, std::string sev, bool recovering = false) {
    kube::TriageItem t;
    t.ID = std::move(id);
    t.Severity = std::move(sev);
    t.Recovering = recovering;
    return t;
  };
  const std::vector<kube::TriageItem> items = {
      item("a1", "crit"),       item("a9", "warn"), item("r", "crit", true), item("C", "Crit"),
      item("expired", "crit"), item("w", "warn"),
  };
  const MutedMap mutes = {
      {"a1", {"muted one", kNow + 10}},
      {"expired", {"over", kNow}},
      {"a10", {"not on the board", kNow + 5}},
      {"a9", {"muted nine", kNow + 1}},
  };
  FilteredTriage got = filterMuted(items, mutes, kNow);
  std::vector<std::string> ids;
  for (const auto& i : got.items) ids.push_back(i.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r", "C", "expired", "w"}));
  EXPECT_EQ(got.crit, 1);  // "expired"; the recovering one and "Crit" do not count
  EXPECT_EQ(got.warn, 1);
  std::vector<std::string> muted;
  for (const auto& m : got.muted) muted.push_back(m.id());
  EXPECT_EQ(muted, (std::vector<std::string>{"a1", "a10", "a9"}));
  EXPECT_EQ(got.muted[1].title(), "not on the board");
  EXPECT_EQ(got.muted[1].until(), kNow + 5);
}

}  // namespace
}  // namespace torvane::rpc
