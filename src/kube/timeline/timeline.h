// A cluster's change journal: what changed in it (workloads created and scaled, images rolled out,
// containers that crashed, nodes that went NotReady, Helm releases that failed), kept in memory as
// numbered entries, handed one by one to a sink (the store's journal writer) and announced to a
// notifier; beside the entries, an index of recent container crashes per pod and per minute.
//
// Which object changes become which entries is decided by OnAdd / OnUpdate / OnDelete (entries.cpp).
//
// This module knows the Kubernetes object form and the engine's pod helpers; it knows nothing of the
// store, the hub or the cluster beyond the narrow Notifier and Sink below.
//
// Thread safety: every method may be called from any thread. Additions are serialised by an emit
// lock taken before the data lock; the sink is called under the emit lock alone (one entry at a time,
// in Seq order), so it must not block and must not add to the same journal. Readers take only the
// data lock. The notifier is called with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "lib/k8s/object.h"

namespace torvane::timeline {

// One journal entry; never changes once added.
struct TimelineEntry {
  std::uint64_t Seq = 0;      // strictly increasing within a journal
  std::int64_t T = 0;         // Unix seconds
  std::string Severity;       // "crit", "warn" or "info"
  std::string Category;       // "lifecycle", "job", "helm", "crash", "scale", "image", "rollout", "config", "node"
  std::string Kind;           // "Deployment", "Pod", "Helm", ...
  std::string NS;             // empty for cluster-scoped objects
  std::string Name;           // object name (a Helm entry names the release)
  std::string Title;          // one line for the user
  std::vector<std::string> Detail;

  bool operator==(const TimelineEntry&) const = default;
};

// JSON form: {"seq","t","sev","cat","kind","ns","name","title","detail"}; "ns" and "detail" are left
// out when empty.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const TimelineEntry& e);

// How the journal tells the rest of the daemon that topics changed (the cluster's change sink).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void MarkDirty(const std::vector<std::string>& topics) = 0;
};

// Receives each new entry; must not block.
using Sink = std::function<void(const TimelineEntry&)>;

// Whether the journal takes changes of a kind id now (the cluster: once the kind's watch finished
// its first listing, whose adds are objects that were there before and no creations, and while the
// cluster is not stopping). Called with each change, on its caller's thread and with no lock of the
// journal held; must be cheap.
using Synced = std::function<bool(std::string_view kind_id)>;

class Timeline {
 public:
  static constexpr std::size_t kMaxEntries = 5000;
  static constexpr std::size_t kSinceZeroEntries = 1500;
  static constexpr std::size_t kMaxCrashesPerPod = 200;
  static constexpr std::size_t kCrashSweepPods = 512;
  static constexpr std::int64_t kCrashRetentionSeconds = 14400;
  static constexpr std::size_t kMaxCrashBuckets = 480;

  // `cluster` prefixes the topic keys the journal marks; `notify` may be null and must outlive the
  // journal; an empty `synced` always answers yes. `clock` gives "now" and must outlive the journal.
  Timeline(std::string cluster, Notifier* notify, Synced synced, base::Clock& clock = base::SystemClock());
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // Sets where later additions go.
  void SetSink(Sink sink);
  // Takes entries replayed from the store, oldest first: renumbers them after the current last Seq,
  // keeps their T, and records the crashes of the last 4 hours among them. No sink call, no notice.
  void Preload(std::vector<TimelineEntry> entries);

  // Since(0): the newest 1500 entries; Since(s): every retained entry with Seq > s. Oldest first,
  // with the newest Seq (or s itself when the journal is empty). The list is the caller's copy.
  std::pair<std::vector<TimelineEntry>, std::uint64_t> Since(std::uint64_t seq) const;
  // T of the oldest retained entry; 0 when there is none.
  std::int64_t Oldest() const;

  // Crashes of the pod ("namespace/name") recorded within the window before now.
  int CrashCount(std::string_view pod_key, std::chrono::seconds window) const;
  // Their times (Unix seconds) in recording order.
  std::vector<std::int64_t> CrashTimes(std::string_view pod_key, std::chrono::seconds window) const;
  // (minute start, crashes) of every minute bucket that starts within the window, ascending.
  std::vector<std::pair<std::int64_t, std::int64_t>> CrashSeries(std::chrono::seconds window) const;

  // Object changes from the cluster's watches (kind id as "pods", "deployments", ...). A change is
  // taken only while `synced` answers yes for its kind id: each kind's changes count from the end
  // of its own first listing, whatever other kinds still list. Null objects and objects of another
  // kind are ignored.
  // `OnDelete` takes the last state the cache knew (the informer's DeletedObject::object, also when
  // its final state is unknown).
  void OnAdd(std::string_view kind, const k8s::ObjectPtr& obj);
  void OnUpdate(std::string_view kind, const k8s::ObjectPtr& old_obj, const k8s::ObjectPtr& new_obj);
  void OnDelete(std::string_view kind, const k8s::ObjectPtr& obj);

 private:
  friend class TimelineTestPeer;

  void Add(TimelineEntry e);
  // Records n crashes of the pod at time t; mu_ held.
  void NoteCrashesLocked(const std::string& pod_key, std::int64_t t, std::int64_t n);
  std::int64_t NowUnix() const { return base::UnixSeconds(clock_.Now()); }

  // Handlers of updates, by kind.
  void UpdatePod(const k8s::ObjectPtr& old_object, const k8s::ObjectPtr& new_object);
  void UpdateScaled(bool deployment, k8s::Value old_obj, k8s::Value new_obj);
  void UpdateDaemonSet(k8s::Value old_obj, k8s::Value new_obj);
  void UpdateConfigMap(k8s::Value old_obj, k8s::Value new_obj);
  void UpdateSecret(k8s::Value old_obj, k8s::Value new_obj);
  void UpdateHelm(k8s::Value old_obj, k8s::Value new_obj);
  void UpdateNode(k8s::Value old_obj, k8s::Value new_obj);
  void UpdateJob(k8s::Value old_obj, k8s::Value new_obj);

  const std::string cluster_;
  Notifier* const notify_;
  const Synced synced_;
  base::Clock& clock_;

  std::mutex emit_mu_;  // serialises additions and sink calls; taken before mu_

  mutable std::mutex mu_;  // guards everything below
  std::deque<TimelineEntry> entries_;  // increasing Seq, at most kMaxEntries
  std::uint64_t seq_ = 0;
  Sink sink_;
  std::unordered_map<std::string, std::vector<std::int64_t>> crash_index_;
  std::size_t crash_sweep_at_ = 0;  // 0 stands for kCrashSweepPods
  std::map<std::int64_t, std::int64_t> crash_buckets_;  // minute start -> crashes
};

// A new journal: no entries, Seq 0, no sink, empty crash index (see the constructor).
std::unique_ptr<Timeline> New(std::string cluster, Notifier* notify, Synced synced,
                              base::Clock& clock = base::SystemClock());

// ---- helpers of the entry rules, exposed for tests ----

// A line diff listing only changed lines ("- " old, "+ " new), bounded to the first 400 lines of
// each side.
std::vector<std::string> DiffLines(std::string_view a, std::string_view b);
// The line diff of two pod specs rendered as YAML with sorted keys, at most 40 lines plus a count.
std::vector<std::string> PodTemplateDiff(k8s::Value old_spec, k8s::Value new_spec);
// "name: old → new" for every running container whose image changed, sorted.
std::vector<std::string> DiffImages(k8s::Value old_spec, k8s::Value new_spec);
// Each key of a binaryData map -> the first 16 hex digits of the SHA-256 of its (base64-decoded)
// bytes.
std::map<std::string, std::string> BinaryDigest(k8s::Value binary_data);
// A 16-hex-digit digest of a string map (keys sorted; "%d:%s%d:%s" per key).
std::string HashData(const std::map<std::string, std::string>& data);
// Keys added or changed, and removed keys followed by " (removed)"; sorted.
std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& old_map,
                                     const std::map<std::string, std::string>& new_map);
std::vector<std::string> ChangedKeySet(const std::vector<std::string>& old_keys,
                                       const std::vector<std::string>& new_keys);

}  // namespace torvane::timeline
