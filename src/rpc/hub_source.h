// What the streaming hub reads from the clusters, as a narrow seam: the hub names a context and asks
// for its rows, triage board, journal entries and blobs; it knows nothing else of the cluster object
// or the registry. The daemon adapts the cluster registry to HubSource; tests hand in fakes.
//
// Thread safety: every method may be called from any thread at any time (the hub's flush task, its
// snapshot workers and its background refreshes call them concurrently). The hub holds none of its
// locks while calling, so an implementation may mark topics dirty on the hub from inside a call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/error.h"
#include "src/kube/rows.h"
#include "src/kube/timeline/timeline.h"

namespace torvane::rpc {

// The triage board of one cluster with recently vanished items kept (flagged Recovering), in board
// order (crit first, then impact, group and id); the counts are those of the current items.
struct TriageBoard {
  std::vector<kube::TriageItem> items;
  int crit = 0;
  int warn = 0;
};

// The kubeconfig's contexts: `contexts` is the JSON list the "contexts" blob carries, `current` the
// current context's name.
struct ContextsView {
  boost::json::value contexts;
  std::string current;
};

// A blob as the hub reads it: a JSON value that the hub re-encodes as it is (a JSON object, or null
// sent as an empty object), or the error that goes out on the topic instead.
using BlobResult = base::Result<boost::json::value>;

// How the listing of a kind or resource type stands at its cluster (HubCluster::Listed).
struct Listing {
  // Its first listing is over, so that its rows show the cluster's objects: it listed, or the
  // server refused it for good (its rows then show none, as the user may see none).
  bool in = true;
  // With `in`: why its rows may be empty or stale (a refusal that lasts; its watch failing since it
  // listed), which follows every payload of its lists until it clears. Without: why its lists wait
  // (its listing fails, has not answered within the cluster's bound, or is still listing past it).
  // Empty when none.
  std::string error;
};

// How the kinds that a view reads stand at its cluster (HubCluster::KindsListed).
struct ViewListing {
  bool in = true;  // every kind it reads listed: the view may be computed from the cluster's caches
  // Not in, and every kind it reads that has not listed is past the cluster's bound: a view that has
  // nothing to show without those kinds may be computed from the kinds that listed.
  bool overdue = false;
  // Overdue, and the cluster (a context connected anew) began listing long enough ago that what a
  // view showed of the context's cluster before holds it back no more (kube::kHoldBound): it is
  // computed from the kinds that listed.
  bool hold_over = false;
  // The kinds it reads that have not listed, in its order.
  std::vector<std::string> lacking;
  // "<kind id>: <why>" of the first kind it reads that has an error (Listing::error): why the view
  // so computed may lack objects, or, while the view is held back, why it stands still; empty when
  // none.
  std::string error;
};

// One connected cluster as the hub reads it.
class HubCluster {
 public:
  virtual ~HubCluster() = default;

  // The rows of a core kind ("pods") in a namespace (empty for all), shared (kube::SharedRows: in
  // row id order, each id once; a row that did not change since an earlier call may come as the
  // same pointer, which the hub then need not compare); 400 "unknown kind %q" for a kind id that is
  // no core kind.
  virtual base::Result<kube::SharedRows> Rows(const std::string& kind, const std::string& ns) = 0;
  // Rows, except that the row of an object unchanged since the source's last read of the list is
  // that read's row, showing the usage readings and ages it showed then; nullopt when the source
  // keeps no such rows for the list (the default), and then the hub reads Rows alone. The hub
  // sends the changes of these rows first, then the rest, so that a change of every row's readings
  // does not hold back changes of objects.
  virtual std::optional<kube::SharedRows> RowsKeepingReadings(const std::string& kind, const std::string& ns) {
    (void)kind;
    (void)ns;
    return std::nullopt;
  }
  // How the first listing of a core kind stands (Listing). Until it is in the hub sends no version
  // of the kind's lists, which would show none of its objects and then all of them as a change; it
  // keeps the version it has and sends the listing's error, if any, on the list's topics. Once in,
  // the error stands with the lists' rows. The cluster marks the kind dirty whenever this answer
  // changes.
  virtual Listing Listed(const std::string& kind) {
    (void)kind;
    return {};
  }
  // Listed for any resource type ("group/version/resource", "version/resource" for the core group);
  // in for a type that cannot be watched (GenericRows then says why). The cluster marks the type's
  // key dirty (MarkGVRDirty) whenever this answer changes.
  virtual Listing GenericListed(const std::string& gvr) {
    (void)gvr;
    return {};
  }
  // How the kinds that the view `view` reads stand ("triage": the board, which reads the core kinds
  // kube::kTriageKinds; "overview": kube::kOverviewKinds), as ViewListing. The cluster marks the
  // kind dirty (which reaches both views) whenever a kind's answer changes.
  virtual ViewListing KindsListed(std::string_view view) {
    (void)view;
    return {};
  }
  // The rows of any resource type ("group/version/resource", "version/resource" for the core
  // group), as Rows; 404 "resource %q is not watchable" when it cannot be listed and watched.
  virtual base::Result<kube::SharedRows> GenericRows(const std::string& gvr, const std::string& ns) = 0;
  virtual base::Result<TriageBoard> TriageWithRecovering() = 0;
  // The journal's entries after `seq`, oldest first, and the newest sequence number (`seq` itself
  // when there is none); with 0, the latest 1500 entries (timeline::Timeline::Since).
  virtual std::pair<std::vector<timeline::TimelineEntry>, std::uint64_t> TimelineSince(std::uint64_t seq) = 0;
  // The cluster object behind this view, the same for every view of one connection of the context.
  // A context connected anew (forgotten, then connected again) is another object, whose journal
  // numbers its entries anew; the hub holds it weakly to tell the two apart. Null: not told apart.
  virtual std::shared_ptr<const void> Instance() = 0;

  virtual BlobResult OverviewSnapshot() = 0;
  virtual BlobResult CRDsSnapshot() = 0;
  virtual BlobResult NodeSeriesSnapshot(const std::string& node) = 0;
  // The cached render of a pack page ("pack/page") or tab ("pack/tab|ns/name"); the empty render
  // when none younger than 120 s is cached. The Refresh calls render now (they may block for long).
  virtual BlobResult PageCached(const std::string& ref) = 0;
  virtual void RefreshPage(const std::string& ref) = 0;
  virtual BlobResult TabCached(const std::string& arg) = 0;
  virtual void RefreshTab(const std::string& arg) = 0;
  // The cached scrape of a pod's metrics endpoint ("ns/name"); scraped false when none younger than
  // 120 s is cached. RefreshPodScrape scrapes now.
  virtual BlobResult PodMetricsCached(const std::string& pod) = 0;
  virtual void RefreshPodScrape(const std::string& pod) = 0;
  // The pod's usage series from the metrics store; ScrapePodUsage makes them fresh now.
  virtual BlobResult SeriesFor(const std::string& pod) = 0;
  virtual void ScrapePodUsage(const std::string& pod) = 0;
};

// The cluster registry as the hub reads it.
class HubSource {
 public:
  virtual ~HubSource() = default;
  // The connected cluster of the context, connecting it on first use; the registry's errors (404
  // for a context missing from the kubeconfig, 409 when it was disconnected while connecting, ...).
  virtual base::Result<std::shared_ptr<HubCluster>> Get(const std::string& ctx) = 0;
  // Get without the cluster.
  virtual base::Status EnsureCluster(const std::string& ctx) = 0;
  // Whether the context's cluster is connected, so that Get and EnsureCluster answer without waiting
  // for a build.
  virtual bool Connected(const std::string& ctx) = 0;
  // The cluster object behind the context's connection now (HubCluster::Instance of what Get would
  // answer), without connecting or waiting for a build; null when it is not connected. What the hub
  // read of a cluster that is no longer the context's is not stored: the context was connected anew
  // meanwhile, and that cluster's caches may already have been emptied.
  virtual std::shared_ptr<const void> Current(const std::string& ctx) = 0;
  // The kubeconfig's contexts; 500 "loading kubeconfig: %v" when it cannot be read.
  virtual base::Result<ContextsView> ListContexts() = 0;
};

}  // namespace torvane::rpc
