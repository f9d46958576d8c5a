// Publishing: computing one topic and offering it to one session (a snapshot) or to all its
// subscribers (a broadcast).
#include <cstdint>
#include <utility>

#include <boost/json/value.hpp>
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

std::shared_ptr<v1::Envelope> NewEnvelope(const std::string& topic) {
  auto env = std::make_shared<v1::Envelope>();
  env->set_topic(topic);
  return env;
}

}  // namespace

void Hub::publish(const std::string& topic, const SessionPtr& to) {
  auto p = parseTopic(topic);
  if (!p) {
    auto env = NewEnvelope(topic);
    env->set_error("malformed topic");
    send(topic, std::move(env), to);
    return;
  }
  const std::string& type = p->type;
  if (type == "list" || type == "cr") {
    publishRows(topic, *p, to);
  } else if (type == "triage") {
    publishTriage(topic, *p, to);
  } else if (type == "timeline") {
    publishJournal(topic, *p, to);
  } else if (type != "alerts") {  // alerts reach the queues only through PushAlert
    publishBlob(topic, *p, to);
  }
}

// ---- rows

base::Result<kube::RowMap> Hub::topicRows(const parsedTopic& p) {
  auto cluster = clusterFor(p.ctx);
  if (!cluster) return base::Fail(cluster.error());
  if (p.type == "cr") return (*cluster)->GenericRows(p.gvr, p.ns);
  return (*cluster)->Rows(p.kind, p.ns);
}

void Hub::publishRows(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  auto rows = topicRows(p);
  if (!rows) {
    sendErr(topic, rows.error().Message(), to);
    return;
  }
  auto fresh = std::make_shared<const kube::RowMap>(std::move(*rows));
  std::shared_ptr<const kube::RowMap> snapshot;  // rows to send whole; none: a delta
  std::vector<const kube::Row*> upserts;
  std::vector<std::string> deletes;
  {
    std::lock_guard lock(mu_);
    auto it = lists_.find(topic);
    const bool subscribed = subs_.contains(topic);
    if (it != lists_.end()) {
      if (to) {
        // The stored rows, so that the session starts from the base of later deltas.
        snapshot = it->second.rows;
      } else {
        const kube::RowMap& stored = *it->second.rows;
        for (const auto& [id, row] : *fresh) {
          auto old = stored.find(id);
          if (old == stored.end() || !rowEqual(old->second, row)) upserts.push_back(&row);
        }
        for (const auto& [id, row] : stored) {
          if (!fresh->contains(id)) deletes.push_back(id);
        }
        it->second.rows = fresh;
      }
    } else {
      snapshot = fresh;
      // A topic whose subscribers lost an envelope keeps no base until a broadcast has sent it whole
      // to all of them; a snapshot for one session must not become that base.
      if (subscribed && (!to || !resend_.contains(topic))) lists_[topic].rows = fresh;
      if (!to) resend_.erase(topic);
    }
  }
  auto env = NewEnvelope(topic);
  if (snapshot) {
    rowsToProto(*snapshot, env->mutable_list_snapshot()->mutable_rows());
  } else {
    if (upserts.empty() && deletes.empty()) return;
    v1::ListDelta* delta = env->mutable_list_delta();
    delta->mutable_upserts()->Reserve(static_cast<int>(upserts.size()));
    for (const kube::Row* row : upserts) rowToProto(*row, delta->add_upserts());
    for (std::string& id : deletes) delta->add_deletes(std::move(id));
  }
  send(topic, std::move(env), to);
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
  if (dedupe(topic, *env, to)) send(topic, std::move(env), to);
}

// ---- journal

void Hub::publishJournal(const std::string& topic, const parsedTopic& p, const SessionPtr& to) {
  std::uint64_t last = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = last_seq_.find(topic); it != last_seq_.end()) last = it->second;
  }
  auto cluster = clusterFor(p.ctx);
  if (!cluster) {
    sendErr(topic, cluster.error().Message(), to);
    return;
  }
  auto [entries, newest] = (*cluster)->TimelineSince(to ? 0 : last);
  if (!to) {
    if (entries.empty()) return;
    std::lock_guard lock(mu_);
    if (subs_.contains(topic)) last_seq_[topic] = newest;
  }
  auto env = NewEnvelope(topic);
  v1::TimelineBatch* batch = env->mutable_timeline();
  batch->mutable_entries()->Reserve(static_cast<int>(entries.size()));
  for (const timeline::TimelineEntry& e : entries) timelineToProto(e, p.ctx, batch->add_entries());
  batch->set_snapshot(to != nullptr || last == 0);
  send(topic, std::move(env), to);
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
  if (dedupe(topic, *env, to)) send(topic, std::move(env), to);
}

// ---- sending

bool Hub::dedupe(const std::string& topic, const v1::Envelope& env, const SessionPtr& to) {
  if (to) return true;  // a snapshot always goes, and leaves the broadcast hash alone
  std::string bytes;
  bool encoded = false;
  {
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.SetSerializationDeterministic(true);  // map entries in key order
    encoded = env.SerializeToCodedStream(&coded);
  }
  if (!encoded) {
    base::Logf("rpc: hashing {} for dedupe: {} — sending it anyway", topic, "the envelope could not be encoded");
    return true;
  }
  const std::uint64_t hash = Fnv1a64(bytes);
  std::lock_guard lock(mu_);
  if (!subs_.contains(topic)) return false;  // nobody left to send it to; keep no state for it
  std::uint64_t& prev = blob_hash_[topic];
  const bool changed = prev != hash;
  prev = hash;
  return changed;
}

void Hub::send(const std::string& topic, EnvelopePtr env, const SessionPtr& to) {
  if (env->error().empty()) {
    std::lock_guard lock(mu_);
    failed_.erase(topic);
  }
  if (to) {
    if (!to->ch.TryPush(env)) {
      base::Logf("rpc: session {} is behind; dropped a {} envelope, resending in full", to->id, topic);
      invalidate(topic);
    }
    return;
  }
  std::vector<SessionPtr> subscribers;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(topic); it != subs_.end()) subscribers.assign(it->second.begin(), it->second.end());
  }
  bool dropped = false;
  for (const SessionPtr& s : subscribers) {
    if (!s->ch.TryPush(env)) {
      base::Logf("rpc: session {} is behind; dropped a {} envelope, resending in full", s->id, topic);
      dropped = true;
    }
  }
  if (dropped) invalidate(topic);
}

void Hub::sendErr(const std::string& topic, const std::string& text, const SessionPtr& to) {
  {
    std::lock_guard lock(mu_);
    failed_[topic] = clock_.Now();
  }
  auto env = NewEnvelope(topic);
  env->set_error(text);
  send(topic, std::move(env), to);
}

void Hub::invalidate(const std::string& topic) {
  auto p = parseTopic(topic);
  const bool list = p && (p->type == "list" || p->type == "cr");
  std::lock_guard lock(mu_);
  lists_.erase(topic);
  blob_hash_.erase(topic);
  last_seq_.erase(topic);
  if (subs_.contains(topic)) {
    dirty_.insert(topic);
    if (list) resend_.insert(topic);
  }
}

}  // namespace torvane::rpc
