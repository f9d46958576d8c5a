// The journal as a store: numbering, retention, the sink hand-off and the crash index.

#include "src/kube/timeline/timeline.h"

#include <algorithm>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace torvane::timeline {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const TimelineEntry& e) {
  boost::json::object o;
  o["seq"] = e.Seq;
  o["t"] = e.T;
  o["sev"] = e.Severity;
  o["cat"] = e.Category;
  o["kind"] = e.Kind;
  if (!e.NS.empty()) o["ns"] = e.NS;
  o["name"] = e.Name;
  o["title"] = e.Title;
  if (!e.Detail.empty()) {
    boost::json::array detail;
    for (const auto& line : e.Detail) detail.emplace_back(line);
    o["detail"] = std::move(detail);
  }
  jv = std::move(o);
}

Timeline::Timeline(std::string cluster, Notifier* notify, Synced synced, base::Clock& clock)
    : cluster_(std::move(cluster)),
      notify_(notify),
      synced_(synced ? std::move(synced) : Synced([](std::string_view) { return true; })),
      clock_(clock) {}

std::unique_ptr<Timeline> New(std::string cluster, Notifier* notify, Synced synced, base::Clock& clock) {
  return std::make_unique<Timeline>(std::move(cluster), notify, std::move(synced), clock);
}

void Timeline::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Timeline::Add(TimelineEntry e) {
  {
    std::lock_guard emit(emit_mu_);
    Sink sink;
    {
      std::lock_guard lock(mu_);
      e.Seq = ++seq_;
      if (e.T == 0) e.T = NowUnix();
      entries_.push_back(e);
      while (entries_.size() > kMaxEntries) entries_.pop_front();
      sink = sink_;
    }
    if (sink) sink(e);
  }
  if (notify_ != nullptr) {
    notify_->MarkDirty({cluster_ + "|timeline", cluster_ + "|overview", cluster_ + "|triage"});
  }
}

void Timeline::Preload(std::vector<TimelineEntry> entries) {
  std::lock_guard lock(mu_);
  const std::int64_t cutoff = NowUnix() - kCrashRetentionSeconds;
  for (auto& e : entries) {
    e.Seq = ++seq_;
    if (e.Category == "crash" && e.Kind == "Pod" && !e.Name.empty() && e.T >= cutoff) {
      NoteCrashesLocked(e.NS + "/" + e.Name, e.T, 1);
    }
    entries_.push_back(std::move(e));
  }
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

std::pair<std::vector<TimelineEntry>, std::uint64_t> Timeline::Since(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return {{}, seq};
  const std::uint64_t last = entries_.back().Seq;
  auto first = entries_.begin();
  if (seq == 0) {
    if (entries_.size() > kSinceZeroEntries) first = entries_.end() - static_cast<std::ptrdiff_t>(kSinceZeroEntries);
  } else {
    first = std::upper_bound(entries_.begin(), entries_.end(), seq,
                             [](std::uint64_t s, const TimelineEntry& e) { return s < e.Seq; });
  }
  return {std::vector<TimelineEntry>(first, entries_.end()), last};
}

std::int64_t Timeline::Oldest() const {
  std::lock_guard lock(mu_);
  return entries_.empty() ? 0 : entries_.front().T;
}

int Timeline::CrashCount(std::string_view pod_key, std::chrono::seconds window) const {
  return static_cast<int>(CrashTimes(pod_key, window).size());
}

std::vector<std::int64_t> Timeline::CrashTimes(std::string_view pod_key, std::chrono::seconds window) const {
  const std::int64_t cutoff = NowUnix() - window.count();
  std::vector<std::int64_t> out;
  std::lock_guard lock(mu_);
  auto it = crash_index_.find(std::string(pod_key));
  if (it == crash_index_.end()) return out;
  for (std::int64_t t : it->second) {
    if (t >= cutoff) out.push_back(t);
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Timeline::CrashSeries(std::chrono::seconds window) const {
  const std::int64_t cutoff = NowUnix() - window.count();
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  {
    std::lock_guard lock(mu_);
    for (auto it = crash_buckets_.lower_bound(cutoff); it != crash_buckets_.end(); ++it) out.emplace_back(*it);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Timeline::NoteCrashesLocked(const std::string& pod_key, std::int64_t t, std::int64_t n) {
  if (n <= 0) return;
  n = std::min<std::int64_t>(n, kMaxCrashesPerPod);
  auto& times = crash_index_[pod_key];
  times.insert(times.end(), static_cast<std::size_t>(n), t);
  if (times.size() > kMaxCrashesPerPod) times.erase(times.begin(), times.end() - kMaxCrashesPerPod);

  if (crash_sweep_at_ == 0) crash_sweep_at_ = kCrashSweepPods;
  if (crash_index_.size() >= crash_sweep_at_) {
    std::erase_if(crash_index_, [&](const auto& kv) {
      return kv.second.empty() || *std::max_element(kv.second.begin(), kv.second.end()) < t - kCrashRetentionSeconds;
    });
    crash_sweep_at_ = std::max(2 * crash_index_.size(), kCrashSweepPods);
  }

  // Minute start, with the division rounding toward zero.
  crash_buckets_[(t / 60) * 60] += n;
  if (crash_buckets_.size() > kMaxCrashBuckets) {
    std::erase_if(crash_buckets_, [&](const auto& kv) { return kv.first < t - kCrashRetentionSeconds; });
  }
}

}  // namespace torvane::timeline
