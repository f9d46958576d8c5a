#include "src/engine/checks/cache.h"

#include <limits>

#include "lib/base/runtime.h"

namespace torvane::checks {

ChecksRun RunPass(const engine::View& view, std::string_view ns, const engine::UsageFor& usage,
                  const DisabledGroups& disabled, std::span<const CustomRule> custom) {
  ChecksRun run;
  run.findings = RunChecksWith(view, ns, usage, disabled, custom);
  run.scanned = static_cast<std::int32_t>(CountScanned(view, ns));
  run.usage_ready = UsageReady(view, usage);
  return run;
}

std::string ChecksKey(std::string_view context, std::string_view ns,
                      const DisabledGroups& disabled) {
  std::string key;
  key.append(context).push_back('\x1f');
  key.append(ns);
  for (const std::string& group : disabled) {  // the set is in ascending order
    key.push_back('\x1f');
    key.append(group);
  }
  return key;
}

struct ChecksCache::Entry {
  std::shared_ptr<base::StopSignal> done = base::StopSignal::New();
  ChecksRun run;                    // under mu_
  std::optional<base::SysTime> at;  // under mu_; unset while the pass runs
};

ChecksCache::ChecksCache(const base::Clock& clock, std::chrono::nanoseconds window)
    : clock_(clock), window_(window > std::chrono::nanoseconds::zero() ? window : kDefaultWindow) {}

ChecksCache::~ChecksCache() = default;

ChecksRun ChecksCache::Get(const std::string& key, const std::function<ChecksRun()>& pass) {
  std::shared_ptr<Entry> entry;
  {
    std::unique_lock lock(mu_);
    const base::SysTime now = clock_.Now();
    std::erase_if(entries_,
                  [&](const auto& kv) { return kv.second->at && now - *kv.second->at > window_; });
    if (auto it = entries_.find(key); it != entries_.end()) {
      std::shared_ptr<Entry> found = it->second;
      lock.unlock();
      found->done->Wait();
      lock.lock();
      return found->run;
    }
    entry = std::make_shared<Entry>();
    entries_.emplace(key, entry);
  }
  runs_.fetch_add(1);

  // Completes the entry on every way out of the pass, with what was computed (nothing when the pass
  // threw).
  struct Complete {
    ChecksCache* cache;
    Entry* entry;
    ChecksRun run;
    ~Complete() {
      {
        std::lock_guard lock(cache->mu_);
        entry->run = std::move(run);
        entry->at = cache->clock_.Now();
      }
      entry->done->Close();
    }
  } complete{this, entry.get(), {}};
  complete.run = pass();
  return complete.run;
}

}  // namespace torvane::checks
