// A Store that hands every call to another one (the in-memory store unless given). Tests derive
// from it and override only the calls they hold, fail, count or make throw.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/store.h"

namespace torvane::store::testing {

class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(std::shared_ptr<Store> to = NewMemory()) : inner(std::move(to)) {}

  std::shared_ptr<Store> inner;

  base::Status AppendChatMessage(const Context& c, std::string_view cluster, std::string_view chat,
                                 const ChatMessage& m) override {
    return inner->AppendChatMessage(c, cluster, chat, m);
  }
  base::Status AppendTimeline(const Context& c, const std::vector<TimelineRecord>& records) override {
    return inner->AppendTimeline(c, records);
  }
  base::Result<std::vector<ChatMessage>> ChatMessages(const Context& c, std::string_view cluster,
                                                      std::string_view chat) override {
    return inner->ChatMessages(c, cluster, chat);
  }
  base::Result<std::string> ChatSession(const Context& c, std::string_view cluster, std::string_view chat) override {
    return inner->ChatSession(c, cluster, chat);
  }
  base::Status Close() override { return inner->Close(); }
  base::Status DeleteChat(const Context& c, std::string_view cluster, std::string_view chat) override {
    return inner->DeleteChat(c, cluster, chat);
  }
  base::Result<std::string> GetSetting(const Context& c, std::string_view key) override {
    return inner->GetSetting(c, key);
  }
  base::Result<std::vector<ChatInfo>> ListChats(const Context& c, std::string_view cluster) override {
    return inner->ListChats(c, cluster);
  }
  base::Result<std::vector<Suppression>> ListSuppressions(const Context& c, std::string_view cluster) override {
    return inner->ListSuppressions(c, cluster);
  }
  base::Result<std::int64_t> Prune(const Context& c, base::SysTime cutoff) override { return inner->Prune(c, cutoff); }
  base::Result<std::int64_t> PruneChats(const Context& c, base::SysTime cutoff) override {
    return inner->PruneChats(c, cutoff);
  }
  base::Result<std::vector<TimelineRecord>> RecentTimeline(const Context& c, std::string_view cluster,
                                                           int n) override {
    return inner->RecentTimeline(c, cluster, n);
  }
  base::Status SetChatSession(const Context& c, std::string_view cluster, std::string_view chat,
                              std::string_view session) override {
    return inner->SetChatSession(c, cluster, chat, session);
  }
  base::Status SetSetting(const Context& c, std::string_view key, std::string_view value) override {
    return inner->SetSetting(c, key, value);
  }
  base::Status SuppressCheck(const Context& c, const Suppression& s) override { return inner->SuppressCheck(c, s); }
  base::Status UnsuppressCheck(const Context& c, std::string_view cluster, std::string_view rule,
                               std::string_view kind, std::string_view ns, std::string_view name) override {
    return inner->UnsuppressCheck(c, cluster, rule, kind, ns, name);
  }
  base::Status UpsertChat(const Context& c, std::string_view cluster, std::string_view chat, std::string_view title,
                          std::int64_t at) override {
    return inner->UpsertChat(c, cluster, chat, title, at);
  }
};

}  // namespace torvane::store::testing
