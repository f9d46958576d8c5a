#include "src/rpc/hub.h"

#include <algorithm>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/base/threads.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/core_kinds.h"
#include "src/rpc/hub_internal.h"

namespace torvane::rpc {

Hub::Hub(HubOptions options)
    : opts_(options), clock_(options.clock != nullptr ? *options.clock : base::SystemClock()) {}

Hub::~Hub() = default;

std::shared_ptr<Hub> NewHub(HubOptions options) { return std::make_shared<Hub>(options); }

void Hub::SetRegistry(std::shared_ptr<HubSource> source) { reg_.store(std::move(source)); }

void Hub::SetMuted(MutedLookup muted) { muted_ = std::move(muted); }

base::Result<std::shared_ptr<HubSource>> Hub::registry() const {
  auto reg = reg_.load();
  if (!reg) return base::Fail(apierr::New(500, "hub has no cluster registry (SetRegistry was never called)"));
  return reg;
}

base::Result<std::shared_ptr<HubCluster>> Hub::clusterFor(const std::string& ctx) {
  auto reg = registry();
  if (!reg) return base::Fail(reg.error());
  return (*reg)->Get(ctx);
}

// ---- dirty marks

void Hub::markKeyLocked(std::string_view key) {
  if (!dirty_.contains(key)) dirty_.emplace(key);
}

void Hub::markTopicLocked(std::string_view topic) {
  if (auto it = subscribed_.find(topic); it != subscribed_.end()) markKeyLocked(it->second.key);
}

void Hub::markPrefixLocked(std::string_view prefix) {
  for (auto it = subscribed_.lower_bound(prefix); it != subscribed_.end() && it->first.starts_with(prefix); ++it) {
    markKeyLocked(it->second.key);
  }
  for (auto it = spellings_.lower_bound(prefix); it != spellings_.end() && it->first.starts_with(prefix); ++it) {
    markKeyLocked(it->first);
  }
}

void Hub::MarkAllDirty(std::string_view cluster) {
  const std::string prefix = keyField(cluster) + "|";
  std::lock_guard lock(mu_);
  markPrefixLocked(prefix);
}

void Hub::MarkDirty(const std::vector<std::string>& topics) {
  std::vector<std::string> keys;
  for (const std::string& t : topics) {
    for (std::string& k : markKeys(t, false)) keys.push_back(std::move(k));
  }
  std::lock_guard lock(mu_);
  for (const std::string& k : keys) markKeyLocked(k);
}

void Hub::MarkGVRDirty(std::string_view cluster, std::string_view gvr_key) {
  const std::string ctx = keyField(cluster);
  const std::string prefix = ctx + "|cr|" + keyField(gvr_key) + "|";
  // The "cr" topics of a core kind's resource are stored as the kind's list (listOf).
  const kube::CoreKind* core = kube::CoreKindByGVRKey(kube::canonicalGVRKey(gvr_key));
  std::lock_guard lock(mu_);
  markPrefixLocked(prefix);
  if (core != nullptr) markPrefixLocked(ctx + "|list|" + keyField(core->ID) + "|");
  markKeyLocked(ctx + "|crds");
}

void Hub::MarkKindDirty(std::string_view cluster, std::string_view kind_id) {
  const std::string ctx = keyField(cluster);
  const std::string prefix = ctx + "|list|" + keyField(kind_id) + "|";
  std::lock_guard lock(mu_);
  markPrefixLocked(prefix);
  markKeyLocked(ctx + "|overview");
  markKeyLocked(ctx + "|triage");
}

void Hub::MarkPrefixDirty(std::string_view prefix) {
  const std::vector<std::string> keys = markKeys(prefix, true);
  std::lock_guard lock(mu_);
  for (const std::string& k : keys) markPrefixLocked(k);
}

// ---- the flush loop

void Hub::Flush() {
  std::lock_guard flushing(flush_mu_);
  published_.clear();
  struct Forget {
    std::set<std::string>& published;
    ~Forget() { published.clear(); }
  } forget{published_};
  retryHeldAlerts();
  wakeHeld();
  stepHook("held alerts offered");
  keepToBudget();
  startWorkers();  // those a thread could not be had for before
  std::vector<std::string> todo;
  {
    std::lock_guard lock(mu_);
    const base::SteadyTime now = clock_.SteadyNow();
    for (auto it = failed_.begin(); it != failed_.end();) {
      if (now - it->second >= opts_.retry_after) {
        markKeyLocked(it->first);
        it = failed_.erase(it);
      } else {
        ++it;
      }
    }
    while (!remarks_.empty() && remarks_.begin()->first <= now) {
      markTopicLocked(remarks_.begin()->second);
      remarks_.erase(remarks_.begin());
    }
    // Every spelling of each key marked: one named after the mark gets the change too.
    for (const std::string& key : dirty_) {
      if (auto sp = spellings_.find(key); sp != spellings_.end()) todo.insert(todo.end(), sp->second.begin(), sp->second.end());
    }
    dirty_.clear();
  }
  stepHook("dirty topics taken");
  for (const std::string& t : todo) {
    publish(t, nullptr);
    stepHook("topic published");
  }
  snapshotsWithoutThreads();
  // Streams that held a list's old version may have let go meanwhile.
  keepToBudget();
}

void Hub::wakeHeld() {
  std::lock_guard lock(mu_);
  const std::int64_t now = nowNs();
  for (const auto& [id, s] : sessions_) {
    if (s->hold_until != 0 && now >= s->hold_until) s->wake.TryPush(0);
  }
}

void Hub::keepToBudget() {
  std::vector<std::pair<SessionPtr, std::string>> ending;
  Released released;  // freed last, without the lock
  {
    std::lock_guard lock(mu_);
    for (auto& [key, st] : lists_) trimLocked(st, key, released);
    keepToBudgetLocked(ending, released);
    releaseLocked(released);
  }
  for (auto& [s, why] : ending) cut(s, std::move(why));
}

void Hub::Run(const std::shared_ptr<base::StopSignal>& stop) {
  using Steady = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Steady::duration>(opts_.flush_every);
  auto next = Steady::now() + period;
  std::uint64_t ticks = 0;
  while (!stop->WaitUntil(next)) {
    next += period;
    if (const auto now = Steady::now(); next < now) next = now + period;  // missed ticks are not made up
    if (++ticks % kContextsEveryTicks == 0) MarkDirty({"contexts"});
    base::Recover("hub flush", [this] { Flush(); });
  }
  Close();
}

void Hub::Close() {
  std::vector<SessionPtr> live;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [id, s] : sessions_) live.push_back(s);
  }
  // Outside the lock: closing wakes the waiting calls.
  for (const SessionPtr& s : live) s->wake.Close();
}

// ---- tasks

bool Hub::spawn(std::string label, std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  // Counts the thread out when it ends, also when fn throws (Recover catches it). A thread that ran
  // first tells the step hook of its end; it is left out of Tasks() meanwhile but still counted for
  // WaitIdle, so that nobody tears down what the hook uses while it runs.
  struct Ended {
    Hub* hub;
    bool ran;
    ~Ended() {
      if (ran) {
        {
          std::lock_guard lock(hub->tasks_mu_);
          ++hub->ending_;
        }
        hub->stepHook(kThreadEnded);
      }
      std::lock_guard lock(hub->tasks_mu_);
      if (ran) --hub->ending_;
      if (--hub->tasks_ == 0) hub->tasks_cv_.notify_all();
    }
  };
  std::string where = label;
  auto task = base::TrySpawnThread(
      std::move(label), base::Context::Background(),
      [self = shared_from_this(), where = std::move(where), fn = std::move(fn)](const std::shared_ptr<base::Context>&) {
        Ended ended{self.get(), true};
        self->stepHook(where);
        fn();
      });
  if (task) return true;
  // No thread (a process or memory limit; logged per episode by the start): nothing runs, nothing
  // stays counted.
  Ended ended{this, false};
  return false;
}

std::size_t Hub::Tasks() const {
  std::lock_guard lock(tasks_mu_);
  return static_cast<std::size_t>(tasks_ - ending_);
}

bool Hub::WaitIdle(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(tasks_mu_);
  return tasks_cv_.wait_for(lock, timeout, [this] { return tasks_ == 0; });
}

void Hub::refreshInBackground(const std::string& topic, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (auto last = refreshed_.find(topic);
        last != refreshed_.end() && clock_.SteadyNow() - last->second < opts_.series_every) {
      return;  // its pace: the mark series_every after the last one ended brings the next
    }
    if (!scraping_.insert(topic).second) return;  // one refresh per topic at a time
  }
  const bool started = spawn("usage scrape", [this, topic, fn = std::move(fn)] {
    struct Ended {
      Hub* hub;
      const std::string& topic;
      ~Ended() { hub->refreshEnded(topic); }
    } ended{this, topic};
    fn();
  });
  if (!started) refreshEnded(topic);  // tried again at the mark series_every from now
}

void Hub::refreshEnded(const std::string& topic) {
  std::lock_guard lock(mu_);
  scraping_.erase(topic);
  const base::SteadyTime now = clock_.SteadyNow();
  // Kept while the topic is subscribed (unsubscribeLocked), so that a topic published again and
  // again does not call the cluster more often.
  if (subs_.contains(topic)) refreshed_[topic] = now;
  remarks_.emplace(now + std::chrono::duration_cast<base::SteadyTime::duration>(opts_.series_every), topic);
}

}  // namespace torvane::rpc
