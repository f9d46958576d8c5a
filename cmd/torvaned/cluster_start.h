// The per-cluster start hook of the daemon's start-up: what every freshly built cluster gets before
// its watches start (the registry runs it inside Get, before Start).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/kube/cluster.h"
#include "src/kube/timeline/timeline.h"
#include "src/store/store.h"
#include "src/store/writer.h"

namespace torvane::torvaned {

// What the hook hands to each cluster. `store` and `writer` must outlive every cluster.
struct ClusterStartDeps {
  std::shared_ptr<const pack::Registry> packs;  // null without --packs
  std::shared_ptr<store::Store> store;
  store::TimelineWriter* writer = nullptr;
};

// The registry's OnStart: gives the cluster the pack registry, replays its journal from the store
// and points the journal's sink at the writer. Never fails the build. (The Prometheus reference and
// the triage loop are added here once those parts land.)
std::function<void(const kube::ClusterPtr&)> onClusterStart(ClusterStartDeps deps);

// Preloads the cluster's journal with its newest 2000 stored rows (oldest first) and logs
// "[%s] replayed %d journal entries from store"; a failed read is logged and preloads nothing.
void replayJournal(kube::Cluster& cluster, store::Store& store);

// The journal's sink: every new entry becomes a row of the context handed to the writer (never
// blocks).
timeline::Sink journalSink(std::string context, store::TimelineWriter& writer);

}  // namespace torvane::torvaned
