// Publishing: computing one topic and offering it to one session (a snapshot) or to all its
// subscribers (a broadcast).
#include <cstdint>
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
    const WirePtr shared = wireOf(std::move(env));
    std::vector<SessionPtr> all;
    if (to) {
      all.push_back(to);
    } else {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(topic); it != subs_.end()) all.assign(it->second.begin(), it->second.end());
    }
    const std::size_t bytes = shared->Message().ByteSizeLong();
    for (const SessionPtr& s : all) offer(*s, shared, bytes);
    return;
  }
  const std::string& type = p->type;
  if (type == "list" || type == "cr") {
    if (to) {
      joinRows(topic, *p, to);
    } else {
      publishRows(topic, *p);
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

void Hub::publishObjectChanges(const std::string& topic, const parsedTopic& p) {
  // Called by the flush only (memo_ is its own).
  const std::string key = plainKey(p);
  std::shared_ptr<const kube::SharedRows> held;
  if (auto m = memo_.held.find(key); m != memo_.held.end()) {
    held = m->second;
  } else {
    if (auto cluster = clusterFor(p.ctx)) {
      if (auto rows = (*cluster)->RowsKeepingReadings(p.kind, p.ns)) {
        kube::SortRows(*rows);
        held = std::make_shared<const kube::SharedRows>(std::move(*rows));
      }
    }
    memo_.held.emplace(key, held);  // errors show in the full read that follows
  }
  if (!held) return;
  std::shared_ptr<const kube::SharedRows> base;
  {
    std::lock_guard lock(mu_);
    if (auto it = lists_.find(topic); it != lists_.end()) base = it->second.rows;
  }
  if (!base) return;  // its first broadcast goes out whole
  auto [d, computed] = memo_.deltas.try_emplace({base.get(), held.get()});
  if (computed) {
    d->second.base = base;
    DiffRows(*base, *held, d->second.upserts, d->second.deletes);
  }
  if (d->second.upserts.empty() && d->second.deletes.empty()) return;
  std::vector<SessionPtr> part, whole;
  {
    std::lock_guard lock(mu_);
    if (!subs_.contains(topic)) return;
    auto it = lists_.find(topic);
    if (it == lists_.end() || it->second.rows != base) return;
    it->second.rows = held;
    // Those waiting for the topic whole get the full rows next, from publishRows.
    recipientsLocked(topic, /*changed=*/true, /*can_whole=*/false, part, whole);
  }
  if (part.empty()) return;
  auto env = NewEnvelope(topic);
  v1::ListDelta* delta = env->mutable_list_delta();
  delta->mutable_upserts()->Reserve(static_cast<int>(d->second.upserts.size()));
  for (const kube::Row* row : d->second.upserts) rowToProto(*row, delta->add_upserts());
  for (const std::string& id : d->second.deletes) delta->add_deletes(id);
  deliver(topic, std::move(env), part);
}

void Hub::publishRows(const std::string& topic, const parsedTopic& p) {
  // Called by the flush only (memo_ is its own).
  if (p.type == "list") publishObjectChanges(topic, p);
  const std::string key = plainKey(p);
  std::shared_ptr<const kube::SharedRows> fresh;
  if (auto m = memo_.rows.find(key); m != memo_.rows.end()) {
    fresh = m->second;
  } else {
    auto rows = topicRows(p);
    if (!rows) {
      sendErr(topic, rows.error().Message(), nullptr);
      return;
    }
    fresh = std::move(*rows);
    memo_.rows.emplace(key, fresh);
  }
  std::shared_ptr<const kube::SharedRows> base;
  {
    std::lock_guard lock(mu_);
    if (auto it = lists_.find(topic); it != lists_.end()) base = it->second.rows;
  }
  // Compared outside the lock: once a topic has a base, only a flush replaces it, and flushes do not
  // overlap. (A snapshot worker stores a base only where there is none.)
  std::vector<const kube::Row*> upserts;
  std::vector<std::string> deletes;
  if (base) {
    auto [d, computed] = memo_.deltas.try_emplace({base.get(), fresh.get()});
    if (computed) {
      d->second.base = base;
      DiffRows(*base, *fresh, d->second.upserts, d->second.deletes);
    }
    upserts = d->second.upserts;
    deletes = d->second.deletes;
  }
  std::vector<SessionPtr> part;   // hold `base`: get the delta
  std::vector<SessionPtr> whole;  // get `fresh` whole
  {
    std::lock_guard lock(mu_);
    if (!subs_.contains(topic)) return;  // nobody left to send it to; keep no state for it
    listState& st = lists_[topic];
    // The topic lost its last subscriber and got a new one while its rows were read: whatever base
    // its subscribers hold, the fresh rows go out whole.
    if (st.rows != base) base = nullptr;
    const bool changed = !base || !upserts.empty() || !deletes.empty();
    if (changed) st.rows = fresh;
    recipientsLocked(topic, changed, /*can_whole=*/true, part, whole);
    if (!base) {
      whole.insert(whole.end(), part.begin(), part.end());
      part.clear();
    }
    if (!part.empty() || !whole.empty()) failed_.erase(topic);
  }
  if (!part.empty()) {
    auto env = NewEnvelope(topic);
    v1::ListDelta* delta = env->mutable_list_delta();
    delta->mutable_upserts()->Reserve(static_cast<int>(upserts.size()));
    for (const kube::Row* row : upserts) rowToProto(*row, delta->add_upserts());
    for (std::string& id : deletes) delta->add_deletes(std::move(id));
    deliver(topic, std::move(env), part);
  }
  if (!whole.empty()) {
    auto env = NewEnvelope(topic);
    SnapshotOf(*fresh, env->mutable_list_snapshot());
    deliver(topic, std::move(env), whole);
  }
}

void Hub::joinRows(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  // The snapshot is the stored base, queued under the lock only while that base is still current:
  // every delta computed after it goes out after it, and none computed before reaches the session
  // (it waits for the topic whole until then). A flush that replaces the base in between sends the
  // session the new rows whole itself, unless its queue is short of room; then this tries again.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::shared_ptr<const kube::SharedRows> base;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;
      if (auto it = lists_.find(topic); it != lists_.end()) base = it->second.rows;
    }
    if (!base) {
      auto rows = topicRows(p);
      if (!rows) {
        sendErr(topic, rows.error().Message(), to);
        return;
      }
      auto fresh = std::move(*rows);
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;
      listState& st = lists_[topic];
      if (!st.rows) st.rows = std::move(fresh);
      base = st.rows;
    }
    auto env = NewEnvelope(topic);
    SnapshotOf(*base, env->mutable_list_snapshot());
    const std::size_t bytes = env->ByteSizeLong();
    const WirePtr shared = wireOf(std::move(env));
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;  // a flush sent it whole meanwhile
      auto it = lists_.find(topic);
      if (it == lists_.end() || it->second.rows != base) continue;
      failed_.erase(topic);
      queued = queueSnapshotLocked(to, topic, shared, bytes);
    }
    if (!queued) {
      base::Logf("rpc: session {} is behind; dropped a {} envelope, resending in full", to->id, topic);
    }
    return;
  }
  std::lock_guard lock(mu_);
  if (wantsWholeLocked(*to, topic)) behind_.insert(topic);
}

// ---- triage

void Hub::publishTriage(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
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
      for (const SessionPtr& s : it->second) waiting = waiting || (wantsWholeLocked(*s, topic) && hasRoom(*s));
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
    recipientsLocked(topic, changed, have_latest, part, whole);
    if (last == 0) {
      whole.insert(whole.end(), part.begin(), part.end());
      part.clear();
    }
    if (!part.empty() || !whole.empty()) failed_.erase(topic);
  }
  if (!part.empty()) deliver(topic, JournalEnvelope(topic, p.ctx, entries, false), part);
  if (!whole.empty()) deliver(topic, JournalEnvelope(topic, p.ctx, last == 0 ? entries : latest, true), whole);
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
    const EnvelopePtr env = JournalEnvelope(topic, p.ctx, (*cluster)->TimelineSince(0).first, true);
    const std::size_t bytes = env->ByteSizeLong();
    const WirePtr wire = wireOf(env);
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;
      auto it = last_seq_.find(topic);
      if ((it == last_seq_.end() ? 0 : it->second) != last) continue;
      failed_.erase(topic);
      queued = queueSnapshotLocked(to, topic, wire, bytes);
    }
    if (!queued) {
      base::Logf("rpc: session {} is behind; dropped a {} envelope, resending in full", to->id, topic);
    }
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
  const std::size_t bytes = env->ByteSizeLong();
  if (to) {
    // A snapshot leaves the broadcast hash alone.
    const WirePtr wire = wireOf(env);
    bool queued = true;
    {
      std::lock_guard lock(mu_);
      if (!wantsWholeLocked(*to, topic)) return;  // a broadcast sent it whole meanwhile
      failed_.erase(topic);
      queued = queueSnapshotLocked(to, topic, wire, bytes);
    }
    if (!queued) {
      base::Logf("rpc: session {} is behind; dropped a {} envelope, resending in full", to->id, topic);
    }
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
    recipientsLocked(topic, changed, /*can_whole=*/true, part, whole);
    if (!part.empty() || !whole.empty()) failed_.erase(topic);
  }
  part.insert(part.end(), whole.begin(), whole.end());
  deliver(topic, env, part);
}

Hub::WirePtr Hub::wireOf(EnvelopePtr env) { return std::make_shared<const connect::SharedMessage>(std::move(env)); }

bool Hub::offer(session& s, const WirePtr& env, std::size_t bytes) const {
  // The byte bound admits one envelope into an empty queue whatever its size, or a list larger than
  // the bound would never go out.
  const std::size_t before = s.bytes.fetch_add(bytes);
  if ((before > 0 && before + bytes > opts_.queue_bytes) || !s.ch.TryPush(queued{env, bytes})) {
    s.bytes.fetch_sub(bytes);
    return false;
  }
  return true;
}

bool Hub::hasRoom(const session& s) const {
  return s.ch.Size() <= kQueueSize / 2 && s.bytes.load() <= opts_.queue_bytes / 2;
}

bool Hub::wantsWholeLocked(const session& s, const std::string& topic) {
  if (s.dead) return false;
  auto it = s.topics.find(topic);
  return it != s.topics.end() && it->second.whole;
}

void Hub::recipientsLocked(const std::string& topic, bool changed, bool can_whole, std::vector<SessionPtr>& part,
                           std::vector<SessionPtr>& whole) {
  auto it = subs_.find(topic);
  if (it == subs_.end()) return;
  for (const SessionPtr& s : it->second) {
    auto info = s->topics.find(topic);
    if (info == s->topics.end()) continue;
    if (!info->second.whole) {
      if (changed) part.push_back(s);
    } else if (can_whole && hasRoom(*s)) {
      info->second.whole = false;
      whole.push_back(s);
    } else if (can_whole) {
      behind_.insert(topic);
    }
  }
}

bool Hub::queueSnapshotLocked(const SessionPtr& to, const std::string& topic, const WirePtr& env,
                              std::size_t bytes) {
  if (offer(*to, env, bytes)) {
    to->topics[topic].whole = false;
    return true;
  }
  behind_.insert(topic);
  return false;
}

void Hub::deliver(const std::string& topic, const EnvelopePtr& env, const std::vector<SessionPtr>& to) {
  if (to.empty()) return;
  const std::size_t bytes = env->ByteSizeLong();
  const WirePtr shared = wireOf(env);
  std::vector<SessionPtr> lost;
  for (const SessionPtr& s : to) {
    if (!offer(*s, shared, bytes)) lost.push_back(s);
  }
  if (lost.empty()) return;
  for (const SessionPtr& s : lost) {
    base::Logf("rpc: session {} is behind; dropped a {} envelope, resending in full", s->id, topic);
  }
  std::lock_guard lock(mu_);
  for (const SessionPtr& s : lost) {
    if (s->dead) continue;
    if (auto info = s->topics.find(topic); info != s->topics.end()) {
      info->second.whole = true;
      behind_.insert(topic);
    }
  }
}

void Hub::sendErr(const std::string& topic, const std::string& text, const SessionPtr& to) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lock(mu_);
    failed_[topic] = clock_.Now();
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
  const std::size_t bytes = env->ByteSizeLong();
  const WirePtr shared = wireOf(std::move(env));
  for (const SessionPtr& s : all) {
    if (!offer(*s, shared, bytes)) {
      base::Logf("rpc: session {} is behind; dropped a {} error envelope", s->id, topic);
    }
  }
}

}  // namespace torvane::rpc
