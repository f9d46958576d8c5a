// The seam between a cluster's triage loop and the daemon's one alert notifier: what the per-cluster
// start hook calls so that every board of the loop goes through the notifier and its alerts reach
// the hub (and the webhook) through a callback of the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "src/engine/notify/notify.h"
#include "src/kube/cluster.h"

namespace torvane::kube {

// How often the daemon's triage loop runs per cluster.
inline constexpr std::chrono::seconds kTriagePeriod{15};

// What receives the alerts of each board, on the cluster's triage thread: called after every board,
// with none when the board changed nothing, so that it doubles as the tick on which work that waits
// (the webhook's posts that found no thread) is tried again. The daemon pushes the alerts to the
// hub's alerts topic and hands the firing ones to the webhook queue (notify::WebhookQueue). It must
// not block for long: it delays the next pass.
using AlertSink = std::function<void(std::vector<notify::Alert>)>;

// The item an alert carries: the board item's id, severity, category, kind, namespace, name, title
// and container. Detail, since, count and logs are left empty (so the webhook body leaves their keys
// out); group, recovering and impact are the board's own.
engine::TriageItem AlertItem(const TriageItem& item);

// Starts the cluster's triage loop (Cluster::StartTriageLoop) every `period`; each board is handed,
// as alert items (AlertItem), to `notifier`'s Observe with the cluster's context name and its
// clock's now, and the alerts that come back, none or more, go to `on_alerts` (may be empty).
// Returns at once; the loop ends with the cluster's stop signal.
void StartTriageAlerts(const ClusterPtr& cluster, std::shared_ptr<notify::Notifier> notifier, AlertSink on_alerts,
                       std::chrono::nanoseconds period = kTriagePeriod);

}  // namespace torvane::kube
