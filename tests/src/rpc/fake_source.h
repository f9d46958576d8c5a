// A cluster source for the hub's tests, test server and benchmark: clusters by context name whose
// rows, triage board, blobs and refresh behaviour the test sets, and whose journal is a real
// timeline::Timeline. Every read is counted.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/clock.h"
#include "src/kube/dirtier.h"
#include "src/rpc/hub_source.h"

namespace torvane::rpc::testing {

// A pod row: id ns/name, a "status" cell, labels {app: name}, containers {"init", "app"} and port 8080.
kube::Row PodRow(const std::string& ns, const std::string& name, const std::string& status = "Running");

class FakeCluster final : public HubCluster {
 public:
  explicit FakeCluster(std::string name, base::Clock& clock = base::SystemClock());

  // ---- what the test sets
  // Replaces one row of a core kind (or adds it), or removes it.
  void PutRow(const std::string& kind, kube::Row row);
  void DeleteRow(const std::string& kind, const std::string& id);
  // Replaces every row of a kind.
  void SetRows(const std::string& kind, kube::RowMap rows);
  void SetGenericRows(const std::string& gvr, kube::RowMap rows);
  // The type is no longer served: GenericRows answers 404 "resource %q is not watchable".
  void DropGeneric(const std::string& gvr);
  // What RowsKeepingReadings answers for the kind (filtered by namespace); nullopt (the start)
  // answers nullopt.
  void HoldRows(const std::string& kind, std::optional<kube::RowMap> rows);
  // Runs at the start of every Rows call, outside the fake's lock (it may block).
  void OnRows(std::function<void(const std::string& kind, const std::string& ns)> fn);
  // Runs after each of these reads took its answer, outside the fake's lock (it may block), with the
  // read's name: "listed|<kind or type>" (Listed, GenericListed), "kinds listed", "triage",
  // "timeline", "blob|<name>" (the blobs of SetBlob). Set before the hub reads.
  void OnRead(std::function<void(const std::string& what)> fn);
  // What Listed answers for a core kind, or GenericListed for a resource type ("example.com/v1/
  // widgets"): in at the start; not in while it lists; not in with the error while its listing
  // fails (an error given here wins over the flag until it is cleared with nullopt); in with the
  // error of StaleListing (a failure since it listed) or of a refusal that lasted. A kind that lists
  // says why once PassBound says it passed the bound: "<kind>: its listing has not answered within
  // 10s", or, while Progress says its pages keep coming, "<kind>: still listing after 10s, its pages
  // keep coming" (and it is not overdue). KindsListed answers for the kinds the
  // view reads (kube::kTriageKinds, kube::kOverviewKinds) as a cluster does: in when every kind is;
  // overdue when every one that is not has passed the bound; the kinds not in; the first error of
  // a kind, as "<kind>: <error>".
  void SetListed(const std::string& kind, bool listed);
  void FailListing(const std::string& kind, std::optional<base::Error> err);
  // The kind's watch fails since it listed (nullopt: it runs again): it stays in, with the error.
  void StaleListing(const std::string& kind, std::optional<base::Error> err);
  // The kind's listing, past the bound, keeps receiving its pages (false: it no longer does).
  void Progress(const std::string& kind, bool progressing = true);
  // One failed answer of the core kind's first listing, at the clock's now, as a cluster's watch
  // reports it. A refusal (403, 404) joins the row of refusals under way, any other failure ends it.
  // Listed answers the failure (and KindsListed counts it as failing) until a row of refusals lasts
  // (kRefusalsToLast in a row, or one kRefusalLasts or more after the first of its row); from then
  // on the kind counts as listed for good, with the refusal as its error, and shows the rows the test holds for it
  // (none, as the cache of a listing refused holds none, until the test puts them). SetListed(kind,
  // true) ends the row. Whether Listed's answer changed (the cluster then marks the kind).
  bool AnswerListing(const std::string& kind, const base::Error& err);
  static constexpr int kRefusalsToLast = 3;
  static constexpr std::chrono::seconds kRefusalLasts{5};
  // Whether the kind's listing has passed the cluster's bound (false at the start).
  void PassBound(const std::string& kind, bool passed = true);
  // Whether the cluster began listing kube::kHoldBound ago or more (false at the start): from then
  // on KindsListed says the hold is over (hold_over) whenever it says overdue.
  void PassHold(bool passed = true);
  // The cluster's API server does not answer (nullopt: it answers again): every Listed,
  // GenericListed and KindsListed says so as the error ("<kind>: <error>" for core kinds and the
  // views), listed or not, as a cluster tells an outage of its watches.
  void Silence(std::optional<base::Error> err);
  // GenericListed without the use of the type's watch (for a test's own look).
  Listing GenericListedQuietly(const std::string& gvr);
  // Watch scope "lazy" for the resource types, on the fake's clock (off at the start: every type is
  // watched for good and shows what SetGenericRows puts). While on, a type's rows are its watch's:
  // each GenericListed and GenericRows of a type that is served is a use of its watch, and starts it
  // when it does not run; a watch started lists for `listing` (GenericListed answers false, its rows
  // are none), and Tick ends its listing (it then shows what SetGenericRows put). The reaper's look
  // in Tick condemns a watch unused for more than `idle` and stops one condemned `grace` or more
  // before and not used since. A stopped watch sees no changes: nothing marks them (Watching).
  struct LazyWatches {
    std::chrono::nanoseconds idle;
    std::chrono::nanoseconds grace;
    std::chrono::nanoseconds listing;
  };
  void WatchLazily(LazyWatches times);
  // What Tick did, for the test's trace: the types whose listing ended, condemned and stopped.
  struct Ticked {
    std::vector<std::string> listed, condemned, stopped;
    bool Empty() const { return listed.empty() && condemned.empty() && stopped.empty(); }
  };
  // The cluster's background work at the clock's now, in watch scope "lazy" (nothing otherwise), as a
  // cluster reports it to its change sink: the listings of watches that end (each marks its type,
  // MarkGVRDirty), then the idle reaper's look (a look that condemns asks for everything to be read
  // again, MarkAllDirty, so that the holders of a list use its watch; a watch it stops marks its
  // type, so that a holder the re-read missed reads it, which starts the watch again).
  Ticked Tick(kube::Dirtier& sink);
  // Whether the type's watch runs and has listed, so that it sees a change of its rows (the test then
  // marks the type, as the watch's handlers do); always true outside watch scope "lazy".
  bool Watching(const std::string& gvr) const;
  // Makes Rows of the kind (GenericRows of the type) fail with this error until cleared (nullopt).
  void FailRows(const std::string& kind, std::optional<base::Error> err);
  void SetTriage(TriageBoard board);
  // Blobs by name: "overview", "crds", "node|<name>", "page|<ref>", "tab|<arg>", "scrape|<pod>",
  // "series|<pod>".
  void SetBlob(const std::string& name, boost::json::value v);
  // Runs instead of the default refresh (which does nothing) for "page", "tab", "scrape" and
  // "series" (the usage scrape); gets the argument.
  void OnRefresh(const std::string& what, std::function<void(const std::string&)> fn);
  // The journal: entries added here get the next sequence numbers.
  void AddJournal(std::vector<timeline::TimelineEntry> entries);

  // ---- counts
  int RowsCalls() const { return rows_calls_.load(); }
  int RefreshCalls(const std::string& what) const;
  // Reads of a blob by its name (see SetBlob): what publishing it cost the cluster.
  int BlobReads(const std::string& name) const;

  // ---- HubCluster
  // Rows hands out each list (kind and namespace) its own copies of the rows as stored, as a cluster
  // builds each list's rows: a row not put again since is the same pointer at each call of its list.
  base::Result<kube::SharedRows> Rows(const std::string& kind, const std::string& ns) override;
  base::Result<kube::SharedRows> GenericRows(const std::string& gvr, const std::string& ns) override;
  std::optional<kube::SharedRows> RowsKeepingReadings(const std::string& kind, const std::string& ns) override;
  Listing Listed(const std::string& kind) override;
  Listing GenericListed(const std::string& gvr) override;
  ViewListing KindsListed(std::string_view view) override;
  // Rows as a plain map.
  base::Result<kube::RowMap> RowsCopy(const std::string& kind, const std::string& ns);
  base::Result<TriageBoard> TriageWithRecovering() override;
  std::pair<std::vector<timeline::TimelineEntry>, std::uint64_t> TimelineSince(std::uint64_t seq) override;
  std::shared_ptr<const void> Instance() override { return instance_; }
  rpc::BlobResult OverviewSnapshot() override { return Blob("overview"); }
  rpc::BlobResult CRDsSnapshot() override { return Blob("crds"); }
  rpc::BlobResult NodeSeriesSnapshot(const std::string& node) override { return Blob("node|" + node); }
  rpc::BlobResult PageCached(const std::string& ref) override;
  void RefreshPage(const std::string& ref) override { Refresh("page", ref); }
  rpc::BlobResult TabCached(const std::string& arg) override;
  void RefreshTab(const std::string& arg) override { Refresh("tab", arg); }
  rpc::BlobResult PodMetricsCached(const std::string& pod) override;
  void RefreshPodScrape(const std::string& pod) override { Refresh("scrape", pod); }
  rpc::BlobResult SeriesFor(const std::string& pod) override { return Blob("series|" + pod); }
  void ScrapePodUsage(const std::string& pod) override { Refresh("series", pod); }

 private:
  boost::json::value Blob(const std::string& name) const;
  void Refresh(const std::string& what, const std::string& arg);

  const std::string name_;
  base::Clock& clock_;
  const std::shared_ptr<const int> instance_ = std::make_shared<const int>(0);
  std::unique_ptr<timeline::Timeline> journal_;
  std::atomic<int> rows_calls_{0};
  std::function<void(const std::string&, const std::string&)> on_rows_;  // set before use
  std::function<void(const std::string&)> on_read_;                       // set before use
  void read(const std::string& what) const {
    if (on_read_) on_read_(what);
  }
  mutable std::mutex mu_;  // guards everything below
  using sharedMap = std::map<std::string, kube::RowPtr>;  // by row id
  std::map<std::string, sharedMap> rows_;
  std::map<std::string, sharedMap> generic_;
  std::map<std::string, sharedMap> held_;
  std::map<std::string, base::Error> row_errors_;
  std::set<std::string> unlisted_;                      // kinds and types still listing
  std::map<std::string, base::Error> listing_errors_;   // kinds and types whose listing fails
  std::set<std::string> overdue_;                       // kinds whose listing passed the bound
  std::set<std::string> progressing_;                   // kinds still listing, pages coming
  std::map<std::string, base::Error> stale_;            // kinds failing since they listed
  bool hold_over_ = false;                              // PassHold
  std::optional<base::Error> silence_;                  // Silence
  // A row of refusals of a kind's listing: how many, and when the first came.
  struct refusals {
    int count = 0;
    base::SysTime first{};
  };
  std::map<std::string, refusals> refusing_;  // kinds whose listing is being refused
  std::map<std::string, base::Error> refused_;  // kinds whose refusal lasted: listed for good
  // The answer of Listed (the silence over the cluster's answer, answerLocked), of GenericListed.
  Listing listingLocked(const std::string& kind) const;
  Listing answerLocked(const std::string& kind) const;
  Listing genericListingLocked(const std::string& gvr) const;
  // A resource type's watch in watch scope "lazy": its uses, the last one's time, the reaper's
  // condemnation (when, and the uses then), and, while it lists, since when.
  struct lazyWatch {
    std::uint64_t uses = 0;
    base::SysTime used{};
    std::optional<std::pair<base::SysTime, std::uint64_t>> condemned;
    std::optional<base::SysTime> listing;
  };
  std::optional<LazyWatches> lazy_;
  std::map<std::string, lazyWatch> watches_;  // by type, while its watch runs
  // A use of the type's watch, which starts it when it does not run (a type that is served).
  void useLocked(const std::string& gvr);
  TriageBoard triage_;
  std::map<std::string, boost::json::value> blobs_;
  std::map<std::string, std::function<void(const std::string&)>> refresh_;
  std::map<std::string, int> refresh_calls_;
  mutable std::map<std::string, int> blob_reads_;
  // Per list: each row as stored, and the list's copy of it.
  std::map<std::string, std::map<std::string, std::pair<kube::RowPtr, kube::RowPtr>>> memo_;
  // The rows of `all` in the namespace (all: empty), as the list's own copies (mu_ held).
  kube::SharedRows ListRows(const std::string& list, const std::map<std::string, kube::RowPtr>& all,
                            const std::string& ns);
};

class FakeSource final : public HubSource {
 public:
  explicit FakeSource(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // The cluster of a context, made on first use here (Get of an unknown context fails instead).
  std::shared_ptr<FakeCluster> Cluster(const std::string& ctx);
  // Replaces the context's cluster with a new one, empty, its journal numbered from 1: the context
  // forgotten and connected again.
  std::shared_ptr<FakeCluster> Rebuild(const std::string& ctx);
  // While set, the context's cluster is being built: Connected answers false, and Get and
  // EnsureCluster run `fn` first (which may block, as a wait for the build does). Null clears it.
  void HoldBuild(const std::string& ctx, std::function<void()> fn);
  void SetContexts(ContextsView contexts);
  // Get and EnsureCluster of the context fail with this error until cleared (nullopt), as a registry
  // that cannot build the context's cluster does.
  void FailGet(const std::string& ctx, std::optional<base::Error> err);
  int GetCalls() const { return get_calls_.load(); }

  base::Result<std::shared_ptr<HubCluster>> Get(const std::string& ctx) override;
  base::Status EnsureCluster(const std::string& ctx) override;
  bool Connected(const std::string& ctx) override;
  std::shared_ptr<const void> Current(const std::string& ctx) override;
  base::Result<ContextsView> ListContexts() override;

 private:
  base::Clock& clock_;
  std::atomic<int> get_calls_{0};
  mutable std::mutex mu_;  // guards clusters_, builds_, get_errors_ and contexts_
  std::map<std::string, std::shared_ptr<FakeCluster>> clusters_;
  std::map<std::string, std::function<void()>> builds_;
  std::map<std::string, base::Error> get_errors_;
  ContextsView contexts_{boost::json::array(), ""};
};

}  // namespace torvane::rpc::testing
