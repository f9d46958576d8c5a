#include "src/rpc/mutes.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "src/engine/userfiles.h"
#include "src/rpc/refusal.h"

namespace torvane::rpc {

namespace {

constexpr std::int64_t kDaySeconds = 86400;
constexpr auto kLookupTimeout = std::chrono::seconds(3);

// The mutes of a stored value; nullopt when it is JSON null or does not decode (a wrong kind
// anywhere).
std::optional<MutedMap> DecodeMuted(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  MutedMap out;
  for (const auto& kv : v.get_object()) {
    mutedAlert m;
    const boost::json::value& entry = kv.value();
    if (entry.is_object()) {
      for (const auto& field : entry.get_object()) {
        const boost::json::value& f = field.value();
        if (f.is_null()) continue;
        if (field.key() == "title") {
          if (!f.is_string()) return std::nullopt;
          m.Title = std::string(f.get_string());
        } else if (field.key() == "until") {
          auto n = f.to_number<std::int64_t>(ec);
          if (ec) return std::nullopt;
          m.Until = n;
        }
      }
    } else if (!entry.is_null()) {
      return std::nullopt;
    }
    out[std::string(kv.key())] = std::move(m);
  }
  return out;
}

std::string EncodeMuted(const MutedMap* mutes) {
  if (mutes == nullptr) return "null";
  boost::json::object obj;
  for (const auto& [id, m] : *mutes) {
    obj[id] = boost::json::object{{"title", m.Title}, {"until", m.Until}};
  }
  return boost::json::serialize(obj);
}

std::int64_t MuteDays(std::int32_t days) {
  if (days <= 0) return 7;
  return std::min<std::int64_t>(days, 90);
}

}  // namespace

FilteredTriage filterMuted(const std::vector<kube::TriageItem>& items, const MutedMap& mutes, std::int64_t now) {
  FilteredTriage out;
  for (const kube::TriageItem& item : items) {
    auto m = mutes.find(item.ID);
    if (m != mutes.end() && m->second.Until > now) continue;
    if (!item.Recovering) {
      if (item.Severity == "crit") ++out.crit;
      if (item.Severity == "warn") ++out.warn;
    }
    out.items.push_back(item);
  }
  for (const auto& [id, m] : mutes) {  // std::map: ascending byte order of ids
    if (m.Until <= now) continue;
    v1::MutedAlert& a = out.muted.emplace_back();
    a.set_id(id);
    a.set_title(m.Title);
    a.set_until(m.Until);
  }
  return out;
}

std::string mutedKey(std::string_view ctx) { return "triage.muted." + std::string(ctx); }

Mutes::Mutes(std::shared_ptr<store::Store> store, std::weak_ptr<kube::Dirtier> dirt, base::Clock& clock)
    : store_(std::move(store)), dirt_(std::move(dirt)), clock_(clock) {}

base::Result<std::optional<MutedMap>> Mutes::mutedFor(const store::Context& ctx, std::string_view cluster) {
  auto text = store_->GetSetting(ctx, mutedKey(cluster));
  if (!text) return base::Fail(text.error());
  if (text->empty()) return std::optional<MutedMap>();
  return DecodeMuted(*text);
}

base::Status Mutes::writeMuted(const store::Context& ctx, std::string_view cluster, const MutedMap* mutes) {
  return store_->SetSetting(ctx, mutedKey(cluster), EncodeMuted(mutes));
}

void Mutes::markTriage(std::string_view cluster) {
  if (auto dirt = dirt_.lock()) dirt->MarkDirty({std::string(cluster) + "|triage"});
}

base::Status Mutes::serialised(const std::string& cluster, std::function<base::Status()> change) {
  std::promise<base::Status> done;
  std::future<base::Status> result = done.get_future();
  std::function<void()> job = [&done, &change] {
    try {
      done.set_value(change());
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  };
  {
    std::lock_guard lock(mu_);
    auto [it, idle] = queues_.try_emplace(cluster);
    if (!idle) {
      it->second.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    job();
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mu_);
        auto it = queues_.find(cluster);
        if (it->second.empty()) {
          queues_.erase(it);
          break;
        }
        next = std::move(it->second.front());
        it->second.pop_front();
      }
      next();
    }
  }
  return result.get();
}

base::Status Mutes::changeMuted(const store::Context& ctx, const std::string& cluster,
                                const std::function<const MutedMap*(std::optional<MutedMap>&)>& change) {
  auto st = serialised(cluster, [&]() -> base::Status {
    auto mutes = mutedFor(ctx, cluster);
    if (!mutes) {
      return base::Fail(base::Wrapf(mutes.error(),
                                    "muted alerts of {} could not be read, so they were left as they are: {}",
                                    base::Quote(cluster), mutes.error().Message()));
    }
    return writeMuted(ctx, cluster, change(*mutes));
  });
  if (!st) return st;
  markTriage(cluster);
  return base::Ok();
}

base::Status Mutes::MuteAlert(const store::Context& ctx, const v1::MuteAlertRequest& req) {
  if (!store_) return base::Fail(Refusal(connect::Code::kFailedPrecondition, 412, "no store configured"));
  const std::string id(engine::TrimSpace(req.id()));
  if (id.empty() || req.ctx().empty()) {
    return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "ctx and id are required"));
  }
  return changeMuted(ctx, req.ctx(), [&](std::optional<MutedMap>& mutes) {
    if (!mutes) mutes.emplace();
    const std::int64_t now = base::UnixSeconds(clock_.Now());
    std::erase_if(*mutes, [now](const auto& kv) { return kv.second.Until <= now; });
    (*mutes)[id] = mutedAlert{req.title(), now + MuteDays(req.days()) * kDaySeconds};
    return &*mutes;
  });
}

base::Status Mutes::UnmuteAlert(const store::Context& ctx, const v1::UnmuteAlertRequest& req) {
  if (!store_) return base::Fail(Refusal(connect::Code::kFailedPrecondition, 412, "no store configured"));
  const std::string id(engine::TrimSpace(req.id()));
  return changeMuted(ctx, req.ctx(), [&](std::optional<MutedMap>& mutes) -> const MutedMap* {
    if (!mutes) return nullptr;  // written as JSON null
    mutes->erase(id);
    return &*mutes;
  });
}

MutedMap Mutes::LiveMutedAlerts(std::string_view ctx) {
  MutedMap live;
  if (!store_) return live;
  auto mutes = mutedFor(store::Context::WithTimeout(kLookupTimeout), ctx);
  if (!mutes || !*mutes) return live;
  const std::int64_t now = base::UnixSeconds(clock_.Now());
  for (auto& [id, m] : **mutes) {
    if (m.Until > now) live.emplace(id, std::move(m));
  }
  return live;
}

}  // namespace torvane::rpc
