// The in-memory back end: one mutex over flat lists and maps. Nothing is written anywhere.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "src/store/store.h"

namespace torvane::store {
namespace {

using base::Result;
using base::Status;

constexpr std::size_t kMaxChatMessages = 500;
constexpr std::size_t kMaxChats = 200;
constexpr std::size_t kMaxBatchKeys = 4096;

class Memory final : public Store {
 public:
  Status AppendChatMessage(const Context&, std::string_view cluster, std::string_view chat_id,
                           const ChatMessage& m) override {
    std::lock_guard lock(mu_);
    auto [it, created] = chats_.try_emplace(ChatKey(cluster, chat_id));
    MemChat& chat = it->second;
    if (created) {
      chat.info.ChatID = std::string(chat_id);
      chat.info.Created = m.At;
    }
    ChatMessage stored = m;
    stored.Seq = static_cast<int>(chat.msgs.size()) + 1;
    chat.msgs.push_back(std::move(stored));
    chat.info.Updated = m.At;
    return base::Ok();
  }

  Status AppendTimeline(const Context&, const std::vector<TimelineRecord>& records) override {
    std::lock_guard lock(mu_);
    recs_.insert(recs_.end(), records.begin(), records.end());
    return base::Ok();
  }

  Status AppendTimelineOnce(const Context&, std::string_view batch_key,
                            const std::vector<TimelineRecord>& records) override {
    if (records.empty()) return base::Ok();
    std::lock_guard lock(mu_);
    if (!batch_keys_.emplace(batch_key).second) return base::Ok();
    batch_order_.emplace_back(batch_key);
    if (batch_order_.size() > kMaxBatchKeys) {
      batch_keys_.erase(batch_order_.front());
      batch_order_.pop_front();
    }
    recs_.insert(recs_.end(), records.begin(), records.end());
    return base::Ok();
  }

  Result<std::vector<ChatMessage>> ChatMessages(const Context&, std::string_view cluster,
                                               std::string_view chat_id) override {
    std::lock_guard lock(mu_);
    auto it = chats_.find(ChatKey(cluster, chat_id));
    if (it == chats_.end()) return std::vector<ChatMessage>{};
    const auto& msgs = it->second.msgs;
    std::size_t from = msgs.size() > kMaxChatMessages ? msgs.size() - kMaxChatMessages : 0;
    return std::vector<ChatMessage>(msgs.begin() + static_cast<std::ptrdiff_t>(from), msgs.end());
  }

  Result<std::string> ChatSession(const Context&, std::string_view cluster, std::string_view chat_id) override {
    std::lock_guard lock(mu_);
    auto it = chats_.find(ChatKey(cluster, chat_id));
    if (it == chats_.end()) return std::string();
    return it->second.info.SessionID;
  }

  Status Close() override { return base::Ok(); }

  Status DeleteChat(const Context&, std::string_view cluster, std::string_view chat_id) override {
    std::lock_guard lock(mu_);
    chats_.erase(ChatKey(cluster, chat_id));
    return base::Ok();
  }

  Result<std::string> GetSetting(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = settings_.find(std::string(key));
    return it == settings_.end() ? std::string() : it->second;
  }

  Result<std::vector<ChatInfo>> ListChats(const Context&, std::string_view cluster) override {
    std::vector<ChatInfo> out;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, chat] : chats_) {
        if (key.first != cluster) continue;
        ChatInfo info = chat.info;
        info.Messages = static_cast<int>(chat.msgs.size());
        out.push_back(std::move(info));
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ChatInfo& a, const ChatInfo& b) { return a.Updated > b.Updated; });
    if (out.size() > kMaxChats) out.resize(kMaxChats);
    return out;
  }

  Result<std::vector<Suppression>> ListSuppressions(const Context&, std::string_view cluster) override {
    std::vector<Suppression> out;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : sups_) {
        if (s.Cluster == cluster) out.push_back(s);
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Suppression& a, const Suppression& b) { return a.Created > b.Created; });
    return out;
  }

  Result<std::int64_t> Prune(const Context&, base::SysTime cutoff) override {
    const std::int64_t c = base::UnixSeconds(cutoff);
    std::lock_guard lock(mu_);
    auto keep_end = std::stable_partition(recs_.begin(), recs_.end(), [c](const TimelineRecord& r) { return r.T >= c; });
    auto removed = static_cast<std::int64_t>(recs_.end() - keep_end);
    recs_.erase(keep_end, recs_.end());
    return removed;
  }

  Result<std::int64_t> PruneChats(const Context&, base::SysTime cutoff) override {
    const std::int64_t c = base::UnixSeconds(cutoff);
    std::lock_guard lock(mu_);
    std::int64_t removed = std::erase_if(chats_, [c](const auto& kv) { return kv.second.info.Updated < c; });
    return removed;
  }

  Result<std::vector<TimelineRecord>> RecentTimeline(const Context&, std::string_view cluster, int n) override {
    if (n <= 0) return std::vector<TimelineRecord>{};
    std::lock_guard lock(mu_);
    std::vector<TimelineRecord> out;
    for (const auto& r : recs_) {
      if (r.Cluster == cluster) out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const TimelineRecord& a, const TimelineRecord& b) { return a.T < b.T; });
    if (out.size() > static_cast<std::size_t>(n)) out.erase(out.begin(), out.end() - n);
    return out;
  }

  Status SetChatSession(const Context&, std::string_view cluster, std::string_view chat_id,
                        std::string_view session_id) override {
    std::lock_guard lock(mu_);
    auto it = chats_.find(ChatKey(cluster, chat_id));
    if (it != chats_.end()) it->second.info.SessionID = std::string(session_id);
    return base::Ok();
  }

  Status SetSetting(const Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    settings_[std::string(key)] = std::string(value);
    return base::Ok();
  }

  Status SuppressCheck(const Context&, const Suppression& s) override {
    std::lock_guard lock(mu_);
    for (auto& e : sups_) {
      if (SameIdentity(e, s.Cluster, s.Rule, s.Kind, s.NS, s.Name)) {
        e.Reason = s.Reason;
        return base::Ok();
      }
    }
    sups_.push_back(s);
    return base::Ok();
  }

  Status UnsuppressCheck(const Context&, std::string_view cluster, std::string_view rule, std::string_view kind,
                         std::string_view ns, std::string_view name) override {
    std::lock_guard lock(mu_);
    std::erase_if(sups_, [&](const Suppression& e) { return SameIdentity(e, cluster, rule, kind, ns, name); });
    return base::Ok();
  }

  Status UpsertChat(const Context&, std::string_view cluster, std::string_view chat_id, std::string_view title,
                    std::int64_t at) override {
    std::lock_guard lock(mu_);
    auto [it, created] = chats_.try_emplace(ChatKey(cluster, chat_id));
    ChatInfo& info = it->second.info;
    if (created) {
      info.ChatID = std::string(chat_id);
      info.Created = at;
    }
    if (info.Title.empty()) info.Title = std::string(title);
    info.Updated = at;
    return base::Ok();
  }

 private:
  using ChatKeyT = std::pair<std::string, std::string>;  // cluster, chat id
  struct MemChat {
    ChatInfo info;  // Messages is filled in only when listing
    std::vector<ChatMessage> msgs;
  };

  static ChatKeyT ChatKey(std::string_view cluster, std::string_view chat_id) {
    return {std::string(cluster), std::string(chat_id)};
  }
  static bool SameIdentity(const Suppression& e, std::string_view cluster, std::string_view rule,
                           std::string_view kind, std::string_view ns, std::string_view name) {
    return e.Cluster == cluster && e.Rule == rule && e.Kind == kind && e.NS == ns && e.Name == name;
  }

  std::mutex mu_;  // guards everything below
  std::vector<TimelineRecord> recs_;  // append order, all clusters
  std::map<std::string, std::string, std::less<>> settings_;
  std::map<ChatKeyT, MemChat> chats_;
  std::vector<Suppression> sups_;  // insertion order
  // The keys of the newest stored batches: a writer retries only its latest batch, so a short
  // memory is enough.
  std::set<std::string, std::less<>> batch_keys_;
  std::deque<std::string> batch_order_;
};

}  // namespace

std::shared_ptr<Store> NewMemory() { return std::make_shared<Memory>(); }

}  // namespace torvane::store
