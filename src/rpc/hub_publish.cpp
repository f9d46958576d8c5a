// Publishing: computing one topic and offering it to one session (a snapshot) or to all its
// subscribers (a broadcast).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <utility>

#include <boost/json/value.hpp>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/core_kinds.h"
#include "src/rpc/convert.h"
#include "src/rpc/hub.h"
#include "src/rpc/hub_internal.h"

namespace torvane::rpc {

namespace {

using EnvelopePtr = std::shared_ptr<const v1::Envelope>;

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The envelope and all it holds live on one arena that goes with the last reference: a snapshot of
// a large list is otherwise about a million small blocks, allocated one by one on the flush and
// freed one by one after the send.
std::shared_ptr<v1::Envelope> NewEnvelope(const std::string& topic) {
  google::protobuf::ArenaOptions opts;
  opts.max_block_size = 256 << 10;
  auto arena = std::make_shared<google::protobuf::Arena>(opts);
  v1::Envelope* env = google::protobuf::Arena::CreateMessage<v1::Envelope>(arena.get());
  env->set_topic(topic);
  return std::shared_ptr<v1::Envelope>(std::move(arena), env);
}

void SnapshotOf(const kube::SharedRows& rows, v1::ListSnapshot* out) {
  auto* dst = out->mutable_rows();
  dst->Reserve(static_cast<int>(rows.size()));
  for (const kube::RowPtr& r : rows) rowToProto(*r, dst->Add());
}

}  // namespace

void Hub::publish(const std::string& topic, const SessionPtr& to) {
  auto p = parseTopic(topic);
  if (!p) {
    // Not reached for subscribed topics (they were vetted); not recorded as failed.
    auto env = NewEnvelope(topic);
    env->set_error("malformed topic");
    const WirePtr shared = wireOf(std::move(env), Content::kError);
    std::vector<SessionPtr> all;
    if (to) {
      all.push_back(to);
    } else {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(topic); it != subs_.end()) all.assign(it->second.begin(), it->second.end());
    }
    for (const SessionPtr& s : all) {
      if (const Place where = offer(*s, topic, shared); !Taken(where)) noteBehind(*s, topic, where);
    }
    return;
  }
  const std::string& type = p->type;
  if (type == "list" || type == "cr") {
    const parsedTopic list = listOf(*p);  // a core kind's "cr" topic reads as the kind's list
    if (to) {
      joinRows(topic, list, to);
    } else {
      publishRows(list);
    }
  } else if (type == "triage") {
    publishTriage(topic, *p, to);
  } else if (type == "timeline") {
    if (to) {
      joinJournal(topic, *p, to);
    } else {
      publishJournal(topic, *p);
    }
  } else if (type != "alerts") {  // alerts reach the queues only through PushAlert
    publishBlob(topic, *p, to);
  }
}

// ---- rows

base::Result<std::shared_ptr<const kube::SharedRows>> Hub::topicRows(const parsedTopic& p) {
  auto cluster = clusterFor(p.ctx);
  if (!cluster) return base::Fail(cluster.error());
  auto rows = p.type == "cr" ? (*cluster)->GenericRows(p.gvr, p.ns) : (*cluster)->Rows(p.kind, p.ns);
  if (!rows) return base::Fail(rows.error());
  kube::SortRows(*rows);
  return std::make_shared<const kube::SharedRows>(std::move(*rows));
}

namespace {

// A list delta labelled `topic`.
std::shared_ptr<v1::Envelope> DeltaEnvelope(const std::string& topic, const std::vector<const kube::Row*>& upserts,
                                            const std::vector<std::string>& deletes) {
  auto env = NewEnvelope(topic);
  v1::ListDelta* delta = env->mutable_list_delta();
  delta->mutable_upserts()->Reserve(static_cast<int>(upserts.size()));
  for (const kube::Row* row : upserts) rowToProto(*row, delta->add_upserts());
  for (const std::string& id : deletes) delta->add_deletes(id);
  return env;
}

// Whether the list of `p` is in at its cluster (HubCluster::Listed); a cluster that cannot be had
// says so with the rows.
bool ListIn(const base::Result<std::shared_ptr<HubCluster>>& cluster, const parsedTopic& p) {
  if (!cluster) return true;
  if (p.type != "cr") return (*cluster)->Listed(p.kind);
  const kube::CoreKind* core = kube::CoreKindByGVRKey(kube::canonicalGVRKey(p.gvr));
  return core == nullptr || (*cluster)->Listed(core->ID);
}

// Whether two pointers came from one allocation (also when `a` has expired meanwhile: its control
// block lives on with the weak pointer, so no later allocation shares it).
template <typename T>
bool SameOwner(const std::weak_ptr<T>& a, const std::shared_ptr<T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void Hub::publishObjectChanges(const std::string& key, const parsedTopic& p) {
  std::shared_ptr<const kube::SharedRows> held;
  if (auto cluster = clusterFor(p.ctx)) {
    if (auto rows = (*cluster)->RowsKeepingReadings(p.kind, p.ns)) {
      kube::SortRows(*rows);
      held = std::make_shared<const kube::SharedRows>(std::move(*rows));
    }
  }
  if (!held) return;  // errors show in the full read that follows
  std::shared_ptr<const kube::SharedRows> base;
  {
    std::lock_guard lock(mu_);
    if (auto it = lists_.find(key); it != lists_.end()) base = it->second.rows;
  }
  if (!base) return;  // its first broadcast goes out whole
  std::vector<const kube::Row*> upserts;
  std::vector<std::string> deletes;
  DiffRows(*base, *held, upserts, deletes);
  if (upserts.empty() && deletes.empty()) return;
  std::vector<std::pair<std::string, std::vector<SessionPtr>>> part;  // by spelling
  {
    std::lock_guard lock(mu_);
    auto it = lists_.find(key);
    auto sp = spellings_.find(key);
    if (it == lists_.end() || it->second.rows != base || sp == spellings_.end()) return;
    it->second.rows = held;
    // Those waiting for the topic whole get the full rows next, from publishRows.
    for (const std::string& t : sp->second) {
      std::vector<SessionPtr> to, whole;
      recipientsLocked(t, /*changed=*/true, /*whole_charge=*/std::nullopt, to, whole);
      if (!to.empty()) part.emplace_back(t, std::move(to));
    }
  }
  for (const auto& [t, to] : part) {
    deliver(t, [&, &t = t] { return wireOf(DeltaEnvelope(t, upserts, deletes), Content::kDelta); }, to, {}, {},
            base);
  }
}

void Hub::publishRows(const parsedTopic& p) {
  // Called by the flush only (published_ is its own).
  const std::string key = plainKey(p);
  if (!published_.insert(key).second) return;
  bool aside = false;
  {
    std::lock_guard lock(mu_);
    auto it = lists_.find(key);
    // Left to the broadcast or the read that runs, and to a flush after it for what changed meanwhile:
    // - its broadcast beside the flush still runs;
    // - a snapshot worker reads it for the first time, to store it as its base (read here as well,
    //   a list of 42,000 pods would hold every other topic of the flush for seconds).
    bool left = aside_.contains(key);
    if (!left && it != lists_.end() && !it->second.rows && it->second.first) {
      left = !it->second.first->try_lock();
      if (!left) it->second.first->unlock();
    }
    if (left) {
      if (auto sp = spellings_.find(key); sp != spellings_.end()) {
        for (const std::string& t : sp->second) markExactLocked(t);
      }
      return;
    }
    aside = it != lists_.end() && it->second.cost >= opts_.slow_list && aside_.size() < kSlowListThreads;
    if (aside) aside_.insert(key);
  }
  if (!aside) {
    broadcastRows(key, p);
    return;
  }
  const bool started = spawn("list broadcast", [this, key, p] {
    struct Ended {
      Hub* hub;
      const std::string& key;
      ~Ended() {
        std::lock_guard lock(hub->mu_);
        hub->aside_.erase(key);
      }
    } ended{this, key};
    broadcastRows(key, p);
  });
  if (!started) {
    // No thread for it: the flush broadcasts it itself.
    {
      std::lock_guard lock(mu_);
      aside_.erase(key);
    }
    broadcastRows(key, p);
  }
}

void Hub::broadcastRows(const std::string& key, const parsedTopic& p) {
  // Every spelling of the list goes out here at once: they share the list's base, so a change of it
  // reaches all of them or none.
  struct Timed {
    Hub* hub;
    const std::string& key;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      const auto took = std::chrono::steady_clock::now() - start;
      std::lock_guard lock(hub->mu_);
      if (auto it = hub->lists_.find(key); it != hub->lists_.end()) it->second.cost = took;
    }
  } timed{this, key};
  if (p.type == "list") publishObjectChanges(key, p);
  auto rows = topicRows(p);
  if (!rows) {
    std::vector<std::string> spelled;
    {
      std::lock_guard lock(mu_);
      if (auto sp = spellings_.find(key); sp != spellings_.end()) spelled.assign(sp->second.begin(), sp->second.end());
    }
    for (const std::string& t : spelled) sendErr(t, rows.error().Message(), nullptr);
    return;
  }
  std::shared_ptr<const kube::SharedRows> fresh = std::move(*rows);
  std::shared_ptr<const kube::SharedRows> base;
  {
    std::lock_guard lock(mu_);
    if (auto it = lists_.find(key); it != lists_.end()) base = it->second.rows;
  }
  // Its first rows go out once the list is in; the mark that says so brings them.
  if (!base && !ListIn(clusterFor(p.ctx), p)) return;
  // Compared outside the lock: once a list has a base, only its one publisher replaces it (the flush,
  // or the broadcast it handed the list to). A snapshot worker stores a base only where there is none.
  std::vector<const kube::Row*> upserts;
  std::vector<std::string> deletes;
  if (base) DiffRows(*base, *fresh, upserts, deletes);
  struct recipients {
    std::string topic;
    std::vector<SessionPtr> part;   // hold `base`: get the delta
    std::vector<SessionPtr> whole;  // get `fresh` whole
    // Lost a delta while they read: get the difference from the rows they hold, by those rows.
    std::map<std::shared_ptr<const kube::SharedRows>, std::vector<SessionPtr>> since;
  };
  std::vector<recipients> spelled;
  {
    std::lock_guard lock(mu_);
    auto sp = spellings_.find(key);
    if (sp == spellings_.end()) return;  // nobody left to send it to; keep no state for it
    listState& st = lists_[key];
    // The list lost its last subscriber and got a new one while its rows were read: whatever base
    // its subscribers hold, the fresh rows go out whole.
    if (st.rows != base) base = nullptr;
    const bool changed = !base || !upserts.empty() || !deletes.empty();
    if (changed) st.rows = fresh;
    for (const std::string& t : sp->second) {
      recipients& r = spelled.emplace_back(recipients{t, {}, {}, {}});
      recipientsLocked(t, changed, snapshotCharge(fresh->size()), r.part, r.whole);
      if (!base) {
        r.whole.insert(r.whole.end(), r.part.begin(), r.part.end());
        r.part.clear();
        inTurnLocked(r.whole);
      }
      std::erase_if(r.whole, [&](const SessionPtr& s) {
        auto info = s->topics.find(t);
        if (info == s->topics.end() || !info->second.since) return false;
        r.since[std::move(info->second.since)].push_back(s);
        info->second.since.reset();
        return true;
      });
      if (!r.part.empty() || !r.whole.empty()) failed_.erase(t);
    }
    // The spellings that sessions get whole go out in the order the flush serves sessions in
    // (turnOrderLocked), not in text order: when the hub has room for only some of them, a
    // percent-encoded spelling does not always come before the plain one.
    if (spelled.size() > 1) {
      auto first = [&](const recipients& r) {
        std::size_t at = SIZE_MAX;
        for (const SessionPtr& s : r.whole) {
          if (auto t = served_order_.find(s->id); t != served_order_.end()) at = std::min(at, t->second);
        }
        return at;
      };
      std::stable_sort(spelled.begin(), spelled.end(),
                       [&](const recipients& a, const recipients& b) { return first(a) < first(b); });
    }
  }
  for (const recipients& r : spelled) {
    deliver(r.topic, [&] { return wireOf(DeltaEnvelope(r.topic, upserts, deletes), Content::kDelta); }, r.part, {}, {},
            base);
    for (const auto& [held, to] : r.since) {
      std::vector<const kube::Row*> changed;
      std::vector<std::string> gone;
      DiffRows(*held, *fresh, changed, gone);
      if (changed.empty() && gone.empty()) continue;  // they hold the list as it is
      deliver(r.topic, [&] { return wireOf(DeltaEnvelope(r.topic, changed, gone), Content::kDelta); }, to, {}, {},
              held, /*catch_up=*/true);
    }
    // Those that `place` refuses the list by now wait for it (what went out on the topics published
    // before this one, in this flush the other spellings of the list, counts now).
    std::vector<SessionPtr> whole, waiting;
    std::vector<std::size_t> reserved;
    std::vector<std::shared_ptr<const counted>> rooms;
    for (const SessionPtr& s : r.whole) {
      if (auto room = roomFor(*s, r.topic, fresh->size())) {
        whole.push_back(s);
        reserved.push_back(room->Amount());
        rooms.push_back(std::move(room));
      } else {
        waiting.push_back(s);
      }
    }
    if (!whole.empty()) deliver(r.topic, [&] { return snapshotOf(r.topic, fresh); }, {}, whole, reserved);
    if (!waiting.empty()) {
      std::vector<std::pair<SessionPtr, Place>> lost;
      for (const SessionPtr& s : waiting) lost.emplace_back(s, Place::kPoolFull);
      waitWhole(r.topic, lost);
    }
  }
}

Hub::WirePtr Hub::snapshotOf(const std::string& topic, const std::shared_ptr<const kube::SharedRows>& rows) {
  auto build = [&] {
    auto env = NewEnvelope(topic);
    SnapshotOf(*rows, env->mutable_list_snapshot());
    WirePtr wire = wireOf(std::move(env), Content::kWhole);
    if (rows->size() >= 100) row_charge_.store(wire->charge / rows->size());
    return wire;
  };
  std::shared_ptr<snapshotSlot> slot;
  {
    std::lock_guard lock(mu_);
    if (!subs_.contains(topic)) return build();  // nobody else will ask for it
    auto& entry = snapshots_[topic];
    if (!entry) entry = std::make_shared<snapshotSlot>();
    slot = entry;
  }
  std::lock_guard building(slot->mu);
  if (SameOwner(slot->rows, rows)) {
    if (auto env = slot->env.lock()) return env;
  }
  WirePtr env = build();
  slot->rows = rows;
  slot->env = env;
  return env;
}

void Hub::joinRows(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  // The snapshot is the stored base, queued under the lock only while that base is still current:
  // every delta computed after it goes out after it, and none computed before reaches the session
  // (it waits for the topic whole until then). A flush that replaces the base in between sends the
  // session the new rows whole itself, unless its queue is short of room; then this tries again.
  const std::string key = plainKey(p);
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::shared_ptr<const kube::SharedRows> base;
    std::shared_ptr<std::mutex> first;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;
      listState& st = lists_[key];  // the session subscribes a spelling of it: kept until that goes
      base = st.rows;
      if (!base) {
        if (!st.first) st.first = std::make_shared<std::mutex>();
        first = st.first;
      }
    }
    if (!base) {
      // The list's first read, once for the spellings and sessions that join it together.
      std::lock_guard reading(*first);
      {
        std::lock_guard lock(mu_);
        if (!wantsWholeLocked(*to, topic)) return;
        if (auto it = lists_.find(key); it != lists_.end()) base = it->second.rows;
      }
      if (!base) {
        // Before the list is in, the session waits for it whole: the flush that the mark of its
        // end brings sends it.
        if (!ListIn(clusterFor(p.ctx), p)) return;
        const auto start = std::chrono::steady_clock::now();
        auto rows = topicRows(p);
        if (!rows) {
          sendErr(topic, rows.error().Message(), to);
          return;
        }
        std::lock_guard lock(mu_);
        if (!wantsWholeLocked(*to, topic)) return;
        listState& st = lists_[key];
        if (!st.rows) {
          st.rows = std::move(*rows);
          st.cost = std::chrono::steady_clock::now() - start;  // the flush knows a slow list from its start
        }
        base = st.rows;
      }
    }
    const auto room = roomFor(*to, topic, base->size());
    if (!room) break;  // the flush sends it once there is room
    const WirePtr shared = snapshotOf(topic, base);
    Place queued = Place::kEnded;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;  // a flush sent it whole meanwhile
      auto it = lists_.find(key);
      if (it == lists_.end() || it->second.rows != base) continue;
      failed_.erase(topic);
      queued = queueSnapshotLocked(to, topic, shared, room->Amount());
    }
    if (!Taken(queued)) noteBehind(*to, topic, queued);
    return;
  }
  std::lock_guard lock(mu_);
  if (wantsWholeLocked(*to, topic)) behind_.insert(topic);
}

// ---- triage

void Hub::publishTriage(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  if (!to) {
    std::lock_guard lock(mu_);
    if (!anyMayTakeLocked(topic)) return;
  }
  auto cluster = clusterFor(p.ctx);
  if (!cluster) {
    sendErr(topic, cluster.error().Message(), to);
    return;
  }
  auto got = (*cluster)->TriageWithRecovering();
  if (!got) {
    sendErr(topic, got.error().Message(), to);
    return;
  }
  TriageBoard board = std::move(*got);
  auto env = NewEnvelope(topic);
  v1::TriageData* data = env->mutable_triage();
  MutedMap mutes;
  if (muted_) mutes = muted_(p.ctx);
  if (!mutes.empty()) {
    FilteredTriage kept = filterMuted(board.items, mutes, base::UnixSeconds(clock_.Now()));
    for (const kube::TriageItem& item : kept.items) triageToProto(item, data->add_items());
    data->set_crit(kept.crit);
    data->set_warn(kept.warn);
    for (v1::MutedAlert& m : kept.muted) *data->add_muted() = std::move(m);
  } else {
    for (const kube::TriageItem& item : board.items) triageToProto(item, data->add_items());
    data->set_crit(board.crit);
    data->set_warn(board.warn);
  }
  sendWhole(topic, std::move(env), to);
}

// ---- journal

namespace {

std::shared_ptr<v1::Envelope> JournalEnvelope(const std::string& topic, const std::string& ctx,
                                              const std::vector<timeline::TimelineEntry>& entries, bool snapshot) {
  auto env = NewEnvelope(topic);
  v1::TimelineBatch* batch = env->mutable_timeline();
  batch->mutable_entries()->Reserve(static_cast<int>(entries.size()));
  for (const timeline::TimelineEntry& e : entries) timelineToProto(e, ctx, batch->add_entries());
  batch->set_snapshot(snapshot);
  return env;
}

}  // namespace

void Hub::publishJournal(const std::string& topic, const parsedTopic& p) {
  std::uint64_t last = 0;
  bool waiting = false;  // a subscriber with room waits for the topic whole
  {
    std::lock_guard lock(mu_);
    if (auto it = last_seq_.find(topic); it != last_seq_.end()) last = it->second;
    if (auto it = subs_.find(topic); it != subs_.end()) {
      for (const SessionPtr& s : it->second) {
        if (wantsWholeLocked(*s, topic)) waiting = mayTake(*s, topic, wholeChargeLocked(*s, topic)) || waiting;
      }
    }
  }
  auto cluster = clusterFor(p.ctx);
  if (!cluster) {
    sendErr(topic, cluster.error().Message(), nullptr);
    return;
  }
  auto [entries, newest] = (*cluster)->TimelineSince(last);
  // The first broadcast is itself a snapshot, for everyone; after it, a session that waits for the
  // topic whole gets the latest entries.
  std::vector<timeline::TimelineEntry> latest;
  const bool have_latest = last == 0 || waiting;
  if (last != 0 && waiting) latest = (*cluster)->TimelineSince(0).first;
  std::vector<SessionPtr> part, whole;
  {
    std::lock_guard lock(mu_);
    if (!subs_.contains(topic)) return;
    const bool changed = !entries.empty();
    if (changed) last_seq_[topic] = newest;
    std::optional<std::size_t> whole_charge;
    if (have_latest) {
      auto est = whole_charge_.find(topic);
      whole_charge = est == whole_charge_.end() ? 1 : std::max<std::size_t>(1, est->second);
    }
    recipientsLocked(topic, changed, whole_charge, part, whole);
    if (last == 0) {
      whole.insert(whole.end(), part.begin(), part.end());
      part.clear();
      inTurnLocked(whole);
    }
    if (!part.empty() || !whole.empty()) failed_.erase(topic);
  }
  if (!part.empty()) {
    deliver(topic, [&] { return wireOf(JournalEnvelope(topic, p.ctx, entries, false), Content::kDelta); }, part, {});
  }
  if (!whole.empty()) {
    deliver(topic, [&] { return wholeOf(topic, JournalEnvelope(topic, p.ctx, last == 0 ? entries : latest, true)); },
            {}, whole);
  }
}

void Hub::joinJournal(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  // The latest entries, queued only while the broadcast position is where it was before they were
  // read: the next broadcast then carries every entry after them (and maybe some of them again;
  // entries are told apart by their sequence number).
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::uint64_t last = 0;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;
      if (auto it = last_seq_.find(topic); it != last_seq_.end()) last = it->second;
    }
    auto cluster = clusterFor(p.ctx);
    if (!cluster) {
      sendErr(topic, cluster.error().Message(), to);
      return;
    }
    const WirePtr wire = wholeOf(topic, JournalEnvelope(topic, p.ctx, (*cluster)->TimelineSince(0).first, true));
    Place queued = Place::kEnded;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;
      auto it = last_seq_.find(topic);
      if ((it == last_seq_.end() ? 0 : it->second) != last) continue;
      failed_.erase(topic);
      queued = queueSnapshotLocked(to, topic, wire);
    }
    if (!Taken(queued)) noteBehind(*to, topic, queued);
    return;
  }
  std::lock_guard lock(mu_);
  if (wantsWholeLocked(*to, topic)) behind_.insert(topic);
}

// ---- blobs

base::Result<boost::json::value> Hub::topicBlob(const std::string& topic, const parsedTopic& p) {
  if (p.type == "contexts") {
    auto reg = registry();
    if (!reg) return base::Fail(reg.error());
    auto list = (*reg)->ListContexts();
    if (!list) return base::Fail(list.error());
    return boost::json::value{{"contexts", std::move(list->contexts)}, {"kubeCurrent", list->current}};
  }
  auto got = clusterFor(p.ctx);
  if (!got) return base::Fail(got.error());
  std::shared_ptr<HubCluster> c = *got;
  if (p.type == "overview") return c->OverviewSnapshot();
  if (p.type == "crds") return c->CRDsSnapshot();
  if (p.type == "node") return c->NodeSeriesSnapshot(p.arg);
  // The refresh starts before the cached value is read: this publish sends what the cache held, the
  // refreshed value goes out with a later one.
  if (p.type == "ppage") {
    refreshInBackground(topic, [c, ref = p.arg] { c->RefreshPage(ref); });
    return c->PageCached(p.arg);
  }
  if (p.type == "ptab") {
    refreshInBackground(topic, [c, arg = p.arg] { c->RefreshTab(arg); });
    return c->TabCached(p.arg);
  }
  if (p.type == "scrape") {
    refreshInBackground(topic, [c, pod = p.arg] { c->RefreshPodScrape(pod); });
    return c->PodMetricsCached(p.arg);
  }
  if (p.type == "series") {
    refreshInBackground(topic, [c, pod = p.arg] { c->ScrapePodUsage(pod); });
    return c->SeriesFor(p.arg);
  }
  return base::Fail(apierr::New(400, fmt::format("unknown blob topic {}", base::Quote(p.type))));
}

void Hub::publishBlob(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  if (!to) {
    // Not computed, and its refresh not started, when no subscriber may take it now.
    std::lock_guard lock(mu_);
    if (!anyMayTakeLocked(topic)) return;
  }
  auto value = topicBlob(topic, p);
  if (!value) {
    sendErr(topic, value.error().Message(), to);
    return;
  }
  auto blob = toStruct(*value);
  if (!blob) {
    sendErr(topic, blob.error().Message(), to);
    return;
  }
  auto env = NewEnvelope(topic);
  *env->mutable_blob() = std::move(*blob);
  sendWhole(topic, std::move(env), to);
}

// ---- sending

void Hub::sendWhole(const std::string& topic, EnvelopePtr env, const SessionPtr& to) {
  if (to) {
    // A snapshot leaves the broadcast hash alone.
    const WirePtr wire = wholeOf(topic, env);
    Place queued = Place::kEnded;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;  // a broadcast sent it whole meanwhile
      failed_.erase(topic);
      queued = queueSnapshotLocked(to, topic, wire);
    }
    if (!Taken(queued)) noteBehind(*to, topic, queued);
    return;
  }
  std::optional<std::uint64_t> hash;
  {
    std::string encoded;
    bool ok = false;
    {
      google::protobuf::io::StringOutputStream out(&encoded);
      google::protobuf::io::CodedOutputStream coded(&out);
      coded.SetSerializationDeterministic(true);  // map entries in key order
      ok = env->SerializeToCodedStream(&coded);
    }
    if (ok) hash = Fnv1a64(encoded);
  }
  if (!hash) {
    base::Logf("rpc: hashing {} for dedupe: {} — sending it anyway", topic, "the envelope could not be encoded");
  }
  const WirePtr wire = wholeOf(topic, std::move(env));
  std::vector<SessionPtr> part, whole;
  {
    std::lock_guard lock(mu_);
    if (!subs_.contains(topic)) return;  // nobody left to send it to; keep no state for it
    bool changed = true;
    if (hash) {
      std::uint64_t& prev = blob_hash_[topic];
      changed = prev != *hash;
      prev = *hash;
    }
    recipientsLocked(topic, changed, wire->Charge(), part, whole);
    if (!part.empty() || !whole.empty()) failed_.erase(topic);
  }
  deliver(topic, [&wire] { return wire; }, part, whole);
}

Hub::WirePtr Hub::wireOf(EnvelopePtr env, Content kind) {
  const std::size_t bytes = env->ByteSizeLong();
  std::size_t charge = 0;
  if (kind != Content::kAlert) {
    // An envelope built by NewEnvelope lives on an arena of its own.
    const google::protobuf::Arena* arena = env->GetArena();
    charge = (arena != nullptr ? arena->SpaceAllocated() : env->SpaceUsedLong()) + bytes;
  }
  return std::make_shared<const wire>(std::make_shared<const connect::SharedMessage>(std::move(env)), bytes, charge,
                                      kind);
}

Hub::WirePtr Hub::wholeOf(const std::string& topic, EnvelopePtr env) {
  WirePtr wire = wireOf(std::move(env), Content::kWhole);
  std::lock_guard lock(mu_);
  if (subs_.contains(topic)) whole_charge_[topic] = wire->Charge();
  return wire;
}

bool Hub::wantsWholeLocked(const session& s, const std::string& topic) {
  if (s.dead) return false;
  auto it = s.topics.find(topic);
  return it != s.topics.end() && it->second.whole;
}

void Hub::recipientsLocked(const std::string& topic, bool changed, std::optional<std::size_t> whole_charge,
                           std::vector<SessionPtr>& part, std::vector<SessionPtr>& whole) {
  auto it = subs_.find(topic);
  if (it == subs_.end()) return;
  for (const SessionPtr& s : it->second) {
    auto info = s->topics.find(topic);
    if (info == s->topics.end()) continue;
    if (!info->second.whole) {
      if (changed) part.push_back(s);
    } else if (whole_charge && mayTake(*s, topic, *whole_charge)) {
      info->second.whole = false;
      whole.push_back(s);
    } else if (whole_charge) {
      behind_.insert(topic);
    }
  }
  // Offered in the flush's order: where the room is short, the sessions' turns decide who gets it.
  inTurnLocked(part);
  inTurnLocked(whole);
}

void Hub::inTurnLocked(std::vector<SessionPtr>& sessions) const {
  auto rank = [this](const SessionPtr& s) {
    auto it = served_order_.find(s->id);
    return std::pair(it == served_order_.end() ? SIZE_MAX : it->second, std::string_view(s->id));
  };
  std::sort(sessions.begin(), sessions.end(), [&](const SessionPtr& a, const SessionPtr& b) { return rank(a) < rank(b); });
}

bool Hub::anyMayTakeLocked(const std::string& topic) {
  auto it = subs_.find(topic);
  if (it == subs_.end()) return true;  // nobody: the publish finds that out itself
  std::vector<std::pair<session*, Place>> refused;
  for (const SessionPtr& s : it->second) {
    if (s->dead) continue;
    const Place where = place(*s, Content::kWhole, wholeChargeLocked(*s, topic));
    if (Taken(where)) return true;
    refused.emplace_back(s.get(), where);
  }
  for (auto [s, where] : refused) {
    s->topics[topic].whole = true;
    noteWait(*s, topic, where);
  }
  if (!refused.empty()) behind_.insert(topic);
  return refused.empty();
}

Hub::Place Hub::queueSnapshotLocked(const SessionPtr& to, const std::string& topic, const WirePtr& env,
                                    std::size_t reserved) {
  const Place where = offer(*to, topic, env, reserved);
  noteWholeBuilt(Taken(where));
  if (Taken(where)) {
    auto& info = to->topics[topic];
    info.whole = false;
    info.since.reset();
  } else {
    behind_.insert(topic);
  }
  return where;
}

void Hub::deliver(const std::string& topic, const std::function<WirePtr()>& make, const std::vector<SessionPtr>& part,
                  const std::vector<SessionPtr>& whole, const std::vector<std::size_t>& reserved,
                  const std::shared_ptr<const kube::SharedRows>& base, bool catch_up) {
  const bool any = std::any_of(part.begin(), part.end(), [](const SessionPtr& s) { return !s->cut.load(); }) ||
                   std::any_of(whole.begin(), whole.end(), [](const SessionPtr& s) { return !s->cut.load(); });
  std::vector<std::pair<SessionPtr, Place>> lost;
  if (any) {
    const WirePtr shared = make();
    bool taken = false;
    for (const SessionPtr& s : part) {
      if (const Place where = offer(*s, topic, shared); !Taken(where)) {
        noteBehind(*s, topic, where, shared->kind);
        lost.emplace_back(s, where);
      } else {
        taken = true;
      }
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
      const Place where = offer(*whole[i], topic, shared, i < reserved.size() ? reserved[i] : 0);
      if (!Taken(where)) {
        noteBehind(*whole[i], topic, where, shared->kind);
        lost.emplace_back(whole[i], where);
      } else {
        taken = true;
      }
    }
    if (shared->kind == Content::kWhole) noteWholeBuilt(taken);
  } else {
    for (const auto* to : {&part, &whole}) {
      for (const SessionPtr& s : *to) lost.emplace_back(s, Place::kEnded);
    }
  }
  if (!lost.empty()) waitWhole(topic, lost, base, catch_up);
}

void Hub::waitWhole(const std::string& topic, const std::vector<std::pair<SessionPtr, Place>>& sessions,
                    const std::shared_ptr<const kube::SharedRows>& base, bool catch_up) {
  std::lock_guard lock(mu_);
  for (const auto& [s, why] : sessions) {
    if (s->dead) continue;
    if (auto info = s->topics.find(topic); info != s->topics.end()) {
      info->second.whole = true;
      // A list's session refused a delta for want of room keeps the rows the delta built on; one
      // refused its catch-up keeps them too, whatever the reason (a reader that pauses to decode
      // is stalled meanwhile): a stream that never reads again ends at its write deadline.
      if (base && (catch_up || ForPool(why)) && !info->second.since) info->second.since = base;
      behind_.insert(topic);
    }
  }
}

void Hub::sendErr(const std::string& topic, const std::string& text, const SessionPtr& to) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lock(mu_);
    failed_[topic] = clock_.SteadyNow();
    if (to) {
      all.push_back(to);
    } else if (auto it = subs_.find(topic); it != subs_.end()) {
      all.assign(it->second.begin(), it->second.end());
    }
  }
  // An error carries no content: a session that drops it loses nothing the topic builds on, and the
  // topic is tried again for everyone retry_after later.
  auto env = NewEnvelope(topic);
  env->set_error(text);
  const WirePtr shared = wireOf(std::move(env), Content::kError);
  for (const SessionPtr& s : all) {
    if (const Place where = offer(*s, topic, shared); !Taken(where)) noteBehind(*s, topic, where);
  }
}

}  // namespace torvane::rpc
