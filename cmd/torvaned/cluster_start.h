// The per-cluster start hook of the daemon's start-up: what every freshly built cluster gets before
// its watches start (the registry runs it inside Get, before Start).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/engine/notify/notify.h"
#include "src/kube/cluster.h"
#include "src/kube/promql/promql.h"
#include "src/kube/timeline/timeline.h"
#include "src/kube/triage_alerts.h"
#include "src/store/store.h"
#include "src/store/writer.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::torvaned {

// What the hook hands to each cluster. `store` and `writer` must outlive every cluster.
struct ClusterStartDeps {
  std::shared_ptr<const pack::Registry> packs;  // null without --packs
  std::shared_ptr<store::Store> store;
  store::TimelineWriter* writer = nullptr;
  // The daemon's one alert notifier and where each board's alerts go (alertSink); without a
  // notifier no triage loop starts.
  std::shared_ptr<notify::Notifier> notifier = nullptr;
  kube::AlertSink on_alerts = nullptr;
  promql::PrometheusRef prometheus = {};  // unset without --prometheus
};

// The registry's OnStart: gives the cluster the pack registry and the Prometheus reference, replays
// its journal from the store, points the journal's sink at the writer and starts the triage loop
// every 15 s through the notifier. Never fails the build.
std::function<void(const kube::ClusterPtr&)> onClusterStart(ClusterStartDeps deps);

// Preloads the cluster's journal with its newest 2000 stored rows (oldest first) and logs
// "[%s] replayed %d journal entries from store"; a failed read is logged and preloads nothing.
void replayJournal(kube::Cluster& cluster, store::Store& store);

// The journal's sink: every new entry becomes a row of the context handed to the writer (never
// blocks).
timeline::Sink journalSink(std::string context, store::TimelineWriter& writer);

// One board's alerts: each goes to `push` as the API's Alert (its item carrying id, sev, cat, kind,
// ns, name, title and container), in order; then the firing ones are handed to `webhook` (when set),
// which posts them on its own threads; the triage loop never waits for a post. Resolutions reach
// `push` only. The webhook hears every board, one without alerts too, and starts then the posting
// threads it could not start before.
kube::AlertSink alertSink(std::function<void(const v1::Alert&)> push, std::shared_ptr<notify::WebhookQueue> webhook);

}  // namespace torvane::torvaned
