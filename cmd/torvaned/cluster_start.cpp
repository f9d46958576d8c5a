/*
 * Builds the callbacks that join a cluster to the store, the journal writer and alert delivery. At
 * start, stored rows flow into the timeline; from then on new entries flow out through the sink to
 * the writer. Cluster name is the key in both directions, so rows written in one run are found by
 * the next.
 */
#include "cmd/torvaned/cluster_start.h"

#include "lib/base/log.h"

namespace torvane::torvaned {

namespace {

constexpr int kReplayRows = 2000;

}  // namespace

std::function<void(const kube::ClusterPtr&)> onClusterStart(ClusterStartDeps deps) {
  // The hook may run for many clusters, so it keeps `deps` and copies from it; moving a member out
  // would leave later clusters without it.
  return [deps = std::move(deps)](const kube::ClusterPtr& c) {
    c->SetPacks(deps.packs);
    c->SetPrometheus(deps.prometheus);
    // Replay comes before SetSink: no sink is attached yet, so preloaded history cannot be
    // appended to the store a second time.
    if (deps.store) replayJournal(*c, *deps.store);
    if (deps.writer) c->Timeline().SetSink(journalSink(c->Name, *deps.writer));
    if (deps.notifier) kube::StartTriageAlerts(c, deps.notifier, deps.on_alerts);
  };
}

kube::AlertSink alertSink(std::function<void(const v1::Alert&)> push, std::shared_ptr<notify::WebhookQueue> webhook) {
  return [push = std::move(push), webhook = std::move(webhook)](std::vector<notify::Alert> alerts) {
    for (const notify::Alert& a : alerts) {
      v1::Alert msg;
      msg.set_cluster(a.Cluster);
      v1::TriageItem* item = msg.mutable_item();
      item->set_id(a.Item.ID);
      item->set_sev(a.Item.Sev);
      item->set_cat(a.Item.Cat);
      item->set_kind(a.Item.Kind);
      item->set_ns(a.Item.NS);
      item->set_name(a.Item.Name);
      item->set_title(a.Item.Title);
      item->set_container(a.Item.Container);
      msg.set_at(a.At);
      msg.set_resolved(a.Resolved);
      // Runs on the caller's thread, so a slow `push` delays the remaining alerts and the webhook.
      if (push) push(msg);
    }
    // Every board, with alerts or none: the queue then starts the posting threads it could not start
    // before, so alerts that waited for one are posted at the next tick rather than the next alert.
    if (webhook) webhook->Post(alerts);
  };
}

void replayJournal(kube::Cluster& cluster, store::Store& st) {
  auto rows = st.RecentTimeline(store::Context::Background(), cluster.Name, kReplayRows);
  if (!rows) {
    base::Logf("[{}] journal replay failed, so this cluster's timeline starts empty: {} — the history is still on "
               "disk, it is not being read",
               cluster.Name, rows.error().Message());
    return;
  }
  std::vector<timeline::TimelineEntry> entries;
  entries.reserve(rows->size());
  for (auto& r : *rows) {
    // Positional: the order must follow TimelineEntry's fields. The leading 0 does not come from
    // the row.
    entries.push_back(timeline::TimelineEntry{0, r.T, std::move(r.Sev), std::move(r.Cat), std::move(r.Kind),
                                              std::move(r.NS), std::move(r.Name), std::move(r.Title),
                                              std::move(r.Detail)});
  }
  if (entries.empty()) return;  // a cluster without history starts quietly
  // Counted before the move below, which leaves `entries` unspecified for the log line.
  const std::size_t n = entries.size();
  cluster.Timeline().Preload(std::move(entries));
  base::Logf("[{}] replayed {} journal entries from store", cluster.Name, n);
}

timeline::Sink journalSink(std::string context, store::TimelineWriter& writer) {
  // `writer` is held by reference, `context` by value.
  return [context = std::move(context), &writer](const timeline::TimelineEntry& e) {
    writer.Append(store::TimelineRecord{context, e.T, e.Severity, e.Category, e.Kind, e.NS, e.Name, e.Title, e.Detail});
  };
}

}  // namespace torvane::torvaned
