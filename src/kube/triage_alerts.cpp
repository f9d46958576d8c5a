#include "src/kube/triage_alerts.h"

namespace torvane::kube {

engine::TriageItem AlertItem(const TriageItem& i) {
  engine::TriageItem out;
  out.ID = i.ID;
  out.Sev = i.Severity;
  out.Cat = i.Category;
  out.Kind = i.Kind;
  out.NS = i.NS;
  out.Name = i.Name;
  out.Title = i.Title;
  out.Container = i.Container;
  return out;
}

void StartTriageAlerts(const ClusterPtr& cluster, std::shared_ptr<notify::Notifier> notifier, AlertSink on_alerts,
                       std::chrono::nanoseconds period) {
  // The callback runs on the cluster's own triage task, so it holds the clock by reference (the
  // cluster's clock outlives the cluster) and never the cluster itself.
  cluster->StartTriageLoop(period, [name = cluster->Name, &clock = cluster->clock(), notifier = std::move(notifier),
                                    on_alerts = std::move(on_alerts)](std::vector<TriageItem> board) {
    std::vector<engine::TriageItem> items;
    items.reserve(board.size());
    for (const auto& it : board) items.push_back(AlertItem(it));
    std::vector<notify::Alert> alerts = notifier->Observe(name, items, clock.Now());
    if (on_alerts) on_alerts(std::move(alerts));
  });
}

}  // namespace torvane::kube
