// One suite of store behaviour, run unchanged against memory, a SQLite file and PostgreSQL.

#include <algorithm>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/store/store.h"
#include "tests/src/store/backends.h"

namespace torvane::store {
namespace {

using testing::Ctx;

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dsn_ = testing::FreshDsn(GetParam(), dir_);
    if (GetParam() != "memory") {
      ASSERT_FALSE(dsn_.empty());
    }
    auto s = Open(dsn_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }

  static TimelineRecord Rec(std::string cluster, std::int64_t t, std::string title,
                            std::vector<std::string> detail = {}) {
    return TimelineRecord{std::move(cluster), t, "info", "scale", "Deployment", "ns", "web", std::move(title),
                          std::move(detail)};
  }
  static std::vector<std::string> Titles(const std::vector<TimelineRecord>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.Title);
    return out;
  }
  std::vector<std::string> Recent(const std::string& cluster, int n) {
    auto r = store_->RecentTimeline(Ctx(), cluster, n);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? Titles(*r) : std::vector<std::string>{};
  }

  testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<Store> store_;
};

TEST_P(StoreContract, SettingsMissingKeyIsEmptyAndSetReplaces) {
  auto missing = store_->GetSetting(Ctx(), "readyz.probe");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, "");
  ASSERT_TRUE(store_->SetSetting(Ctx(), "ai.config", "{\"model\":\"a\"}"));
  ASSERT_TRUE(store_->SetSetting(Ctx(), "ai.config", "it's \"second\" – ünï"));
  auto got = store_->GetSetting(Ctx(), "ai.config");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "it's \"second\" – ünï");
}

TEST_P(StoreContract, RecentTimelineNewestRowsOldestFirstPerCluster) {
  ASSERT_TRUE(store_->AppendTimeline(Ctx(), {}));
  ASSERT_TRUE(store_->AppendTimeline(Ctx(), {Rec("a", 30, "a30"), Rec("b", 5, "b5"), Rec("a", 10, "a10"),
                                             Rec("a", 20, "a20-first"), Rec("a", 20, "a20-second")}));
  ASSERT_TRUE(store_->AppendTimeline(Ctx(), {Rec("a", 20, "a20-third"), Rec("a", 40, "a40")}));

  struct Case {
    std::string cluster;
    int n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a", 0, {}},
      {"a", -3, {}},
      {"a", 100, {"a10", "a20-first", "a20-second", "a20-third", "a30", "a40"}},
      {"a", 3, {"a20-third", "a30", "a40"}},
      {"a", 5, {"a20-first", "a20-second", "a20-third", "a30", "a40"}},
      {"b", 10, {"b5"}},
      {"none", 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Recent(c.cluster, c.n), c.want) << c.cluster << " n=" << c.n;
  }
}

TEST_P(StoreContract, RecordsKeepEveryFieldAndDetailText) {
  const std::vector<std::string> detail = {
      "it's \"quoted\"", "Ünïcödé – 日本語 🚀", "back\\slash $1 ? %s %v", "", "last"};
  TimelineRecord r{"ctx-ü", 1700000000, "crit", "crash", "Pod", "kube-system", "coredns-1", "Container x crashed",
                   detail};
  ASSERT_TRUE(store_->AppendTimeline(Ctx(), {r, Rec("ctx-ü", 1700000001, "no detail")}));
  auto got = store_->RecentTimeline(Ctx(), "ctx-ü", 10);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], r);
  EXPECT_TRUE((*got)[1].Detail.empty());
}

TEST_P(StoreContract, ABatchKeyIsStoredOnce) {
  ASSERT_TRUE(store_->AppendTimelineOnce(Ctx(), "k1", {}));
  ASSERT_TRUE(store_->AppendTimelineOnce(Ctx(), "k1", {Rec("a", 1, "one"), Rec("a", 2, "two")}));
  ASSERT_TRUE(store_->AppendTimelineOnce(Ctx(), "k1", {Rec("a", 1, "one"), Rec("a", 2, "two")}));
  ASSERT_TRUE(store_->AppendTimelineOnce(Ctx(), "k2", {Rec("a", 3, "three")}));
  ASSERT_TRUE(store_->AppendTimelineOnce(Ctx(), "k1", {Rec("a", 4, "again")}));
  EXPECT_EQ(Recent("a", 10), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_P(StoreContract, PruneRemovesRowsBeforeTheCutoffOfEveryCluster) {
  ASSERT_TRUE(store_->AppendTimeline(Ctx(), {Rec("a", 100, "a100"), Rec("a", 99, "a99"), Rec("b", 50, "b50"),
                                             Rec("b", 100, "b100"), Rec("a", 101, "a101")}));
  auto none = store_->Prune(Ctx(), base::FromUnixSeconds(50));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);

  auto removed = store_->Prune(Ctx(), base::FromUnixSeconds(100));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Recent("a", 10), (std::vector<std::string>{"a100", "a101"}));
  EXPECT_EQ(Recent("b", 10), (std::vector<std::string>{"b100"}));

  auto all = store_->Prune(Ctx(), base::FromUnixSeconds(4000000000));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 3);
  EXPECT_TRUE(Recent("a", 10).empty());
}

TEST_P(StoreContract, SuppressionsKeepFirstCreatedAndMatchExactIdentity) {
  ASSERT_TRUE(store_->SuppressCheck(Ctx(), {"c1", "rule-a", "Deployment", "", "", "first", 100}));
  ASSERT_TRUE(store_->SuppressCheck(Ctx(), {"c1", "rule-a", "Deployment", "", "", "second", 500}));
  ASSERT_TRUE(store_->SuppressCheck(Ctx(), {"c1", "rule-a", "Deployment", "prod", "web", "with ns", 200}));
  ASSERT_TRUE(store_->SuppressCheck(Ctx(), {"c1", "rule-b", "", "", "", "rule wide", 300}));
  ASSERT_TRUE(store_->SuppressCheck(Ctx(), {"c2", "rule-a", "", "", "", "other cluster", 400}));

  // An empty namespace is a value of its own, not a wildcard: it does not reach the suppression
  // that has one.
  ASSERT_TRUE(store_->UnsuppressCheck(Ctx(), "c1", "rule-a", "Deployment", "", "web"));
  ASSERT_TRUE(store_->UnsuppressCheck(Ctx(), "c9", "nothing", "", "", ""));

  auto list = store_->ListSuppressions(Ctx(), "c1");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<Suppression> want = {
      {"c1", "rule-b", "", "", "", "rule wide", 300},
      {"c1", "rule-a", "Deployment", "prod", "web", "with ns", 200},
      {"c1", "rule-a", "Deployment", "", "", "second", 100},
  };
  EXPECT_EQ(*list, want);

  ASSERT_TRUE(store_->UnsuppressCheck(Ctx(), "c1", "rule-a", "Deployment", "prod", "web"));
  list = store_->ListSuppressions(Ctx(), "c1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  auto empty = store_->ListSuppressions(Ctx(), "nobody");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(StoreContract, UpsertChatKeepsFirstTitleAndCreated) {
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", "chat1", "", 10));
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", "chat1", "given later", 20));
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", "chat1", "ignored", 15));
  auto chats = store_->ListChats(Ctx(), "c");
  ASSERT_TRUE(chats) << chats.error().Message();
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0], (ChatInfo{"chat1", "given later", "", 10, 15, 0}));
}

TEST_P(StoreContract, AppendChatMessageCreatesChatAndNumbersMessages) {
  ChatMessage m{99, "user", "hello 'there' – ü", "[{\"tool\":1}]", "{}", 50};
  ASSERT_TRUE(store_->AppendChatMessage(Ctx(), "c", "chat", m));
  m.Role = "assistant";
  m.At = 60;
  ASSERT_TRUE(store_->AppendChatMessage(Ctx(), "c", "chat", m));
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", "chat", "title now", 70));

  auto msgs = store_->ChatMessages(Ctx(), "c", "chat");
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0], (ChatMessage{1, "user", "hello 'there' – ü", "[{\"tool\":1}]", "{}", 50}));
  EXPECT_EQ((*msgs)[1].Seq, 2);
  EXPECT_EQ((*msgs)[1].Role, "assistant");

  auto chats = store_->ListChats(Ctx(), "c");
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0], (ChatInfo{"chat", "title now", "", 50, 70, 2}));

  auto other = store_->ChatMessages(Ctx(), "other-cluster", "chat");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_P(StoreContract, ChatMessagesReturnsTheLast500) {
  for (int i = 1; i <= 600; ++i) {
    ASSERT_TRUE(store_->AppendChatMessage(Ctx(), "c", "long", {0, "user", std::to_string(i), "", "", i}));
  }
  auto msgs = store_->ChatMessages(Ctx(), "c", "long");
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 500u);
  EXPECT_EQ(msgs->front().Seq, 101);
  EXPECT_EQ(msgs->front().Text, "101");
  EXPECT_EQ(msgs->back().Seq, 600);
  auto chats = store_->ListChats(Ctx(), "c");
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].Messages, 600);
}

TEST_P(StoreContract, ListChatsReturnsThe200MostRecentOfTheCluster) {
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", fmt::format("chat{}", i), "t", 1000 + i));
  }
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "other", "x", "t", 5000));
  auto chats = store_->ListChats(Ctx(), "c");
  ASSERT_TRUE(chats) << chats.error().Message();
  ASSERT_EQ(chats->size(), 200u);
  EXPECT_EQ(chats->front().ChatID, "chat249");
  EXPECT_EQ(chats->back().ChatID, "chat50");
}

TEST_P(StoreContract, ChatSessionsAndDeletion) {
  auto absent = store_->ChatSession(Ctx(), "c", "nope");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(*absent, "");
  ASSERT_TRUE(store_->SetChatSession(Ctx(), "c", "nope", "sess"));
  auto still = store_->ListChats(Ctx(), "c");
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->empty()) << "SetChatSession must not create a chat";

  ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", "chat", "t", 10));
  ASSERT_TRUE(store_->AppendChatMessage(Ctx(), "c", "chat", {0, "user", "hi", "", "", 11}));
  ASSERT_TRUE(store_->SetChatSession(Ctx(), "c", "chat", "sess-1"));
  auto s = store_->ChatSession(Ctx(), "c", "chat");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "sess-1");
  auto chats = store_->ListChats(Ctx(), "c");
  ASSERT_TRUE(chats);
  EXPECT_EQ((*chats)[0].Updated, 11) << "setting the session does not touch the chat";

  ASSERT_TRUE(store_->DeleteChat(Ctx(), "c", "chat"));
  ASSERT_TRUE(store_->DeleteChat(Ctx(), "c", "chat"));
  auto gone = store_->ChatMessages(Ctx(), "c", "chat");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  // A chat made again after deletion numbers from 1.
  ASSERT_TRUE(store_->AppendChatMessage(Ctx(), "c", "chat", {0, "user", "again", "", "", 12}));
  auto again = store_->ChatMessages(Ctx(), "c", "chat");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().Seq, 1);
}

TEST_P(StoreContract, PruneChatsRemovesChatsUpdatedBeforeTheCutoff) {
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "c", "stays", "t", 100));
  ASSERT_TRUE(store_->AppendChatMessage(Ctx(), "c", "goes", {0, "user", "old", "", "", 99}));
  ASSERT_TRUE(store_->AppendChatMessage(Ctx(), "c", "goes", {0, "user", "old too", "", "", 99}));
  ASSERT_TRUE(store_->UpsertChat(Ctx(), "d", "goes-too", "t", 5));
  auto removed = store_->PruneChats(Ctx(), base::FromUnixSeconds(100));
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  auto chats = store_->ListChats(Ctx(), "c");
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].ChatID, "stays");
  auto msgs = store_->ChatMessages(Ctx(), "c", "goes");
  ASSERT_TRUE(msgs);
  EXPECT_TRUE(msgs->empty());
}

TEST_P(StoreContract, ConcurrentAppendsToOneChatGetConsecutiveNumbers) {
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = store_->AppendChatMessage(Ctx(), "c", "busy", {0, "user", fmt::format("{}-{}", t, i), "", "", 1});
        if (!st) {
          ++failures;
          ADD_FAILURE() << st.error().Message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto msgs = store_->ChatMessages(Ctx(), "c", "busy");
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < msgs->size(); ++i) EXPECT_EQ((*msgs)[i].Seq, static_cast<int>(i + 1));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values("memory", "sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(Suppression, Covers) {
  struct Case {
    std::string name;
    Suppression s;
    std::string rule, kind, ns, obj;
    bool want;
  };
  const Suppression rule_wide{"c", "r", "", "", "", "", 0};
  const Suppression kind_only{"c", "r", "Deployment", "", "", "", 0};
  const Suppression object{"c", "r", "Deployment", "prod", "web", "", 0};
  const std::vector<Case> cases = {
      {"rule-wide covers any object", rule_wide, "r", "Pod", "x", "y", true},
      {"other rule", rule_wide, "q", "", "", "", false},
      {"kind only, empty ns and name", kind_only, "r", "Deployment", "", "", true},
      {"kind only, object with ns", kind_only, "r", "Deployment", "prod", "web", false},
      {"exact object", object, "r", "Deployment", "prod", "web", true},
      {"other name", object, "r", "Deployment", "prod", "api", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Covers(c.rule, c.kind, c.ns, c.obj), c.want) << c.name;
}

TEST(Suppression, JSONLeavesOutEmptyObjectFields) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(Suppression{"c", "r", "", "", "", "why", 5})),
            R"({"cluster":"c","rule":"r","reason":"why","created":5})");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(Suppression{"c", "r", "Pod", "ns", "p", "why", 5})),
            R"({"cluster":"c","rule":"r","kind":"Pod","ns":"ns","name":"p","reason":"why","created":5})");
}

}  // namespace
}  // namespace torvane::store
