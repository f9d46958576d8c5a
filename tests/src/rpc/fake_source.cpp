#include "tests/src/rpc/fake_source.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/cluster.h"

namespace torvane::rpc::testing {

kube::Row PodRow(const std::string& ns, const std::string& name, const std::string& status) {
  kube::Row r;
  r.ID = ns + "/" + name;
  r.Name = name;
  r.Namespace = ns;
  r.Created = "2026-12-14T10:00:00Z";
  r.Cells["status"] = kube::Cell{status, status == "Running" ? "ok" : "err", 0, 0};
  r.Cells["cpu"] = kube::Cell{"250m / 1c", "muted", 250, 1000};
  r.Pod = kube::PodExtra{{"init", "app"}, {8080}};
  r.Labels["app"] = name;
  return r;
}

FakeCluster::FakeCluster(std::string name, base::Clock& clock)
    : name_(std::move(name)), clock_(clock), journal_(timeline::New(name_, nullptr, {}, clock)) {}

namespace {

// Puts the kind's error in `errors`, or takes it out (nullopt).
void Keep(std::map<std::string, base::Error>& errors, const std::string& kind, std::optional<base::Error> err) {
  if (err) {
    errors.insert_or_assign(kind, std::move(*err));
  } else {
    errors.erase(kind);
  }
}

// Puts the kind in `kinds`, or takes it out.
void Keep(std::set<std::string>& kinds, const std::string& kind, bool in) {
  if (in) {
    kinds.insert(kind);
  } else {
    kinds.erase(kind);
  }
}

std::map<std::string, kube::RowPtr> Shared(kube::RowMap rows) {
  std::map<std::string, kube::RowPtr> out;
  for (auto& [id, row] : rows) out.emplace(id, std::make_shared<const kube::Row>(std::move(row)));
  return out;
}

}  // namespace

kube::SharedRows FakeCluster::ListRows(const std::string& list, const std::map<std::string, kube::RowPtr>& all,
                                       const std::string& ns) {
  // Each list its own row objects, as a cluster builds the rows of each list it is asked for: a row
  // of one list never carries what a reader of another made of it.
  // Both maps are in id order: one walk of each, the memo brought up to date as it goes.
  auto& memo = memo_[list];
  kube::SharedRows out;
  auto kept = memo.begin();
  for (const auto& [id, row] : all) {
    if (!ns.empty() && row->Namespace != ns) continue;
    while (kept != memo.end() && kept->first < id) kept = memo.erase(kept);
    if (kept == memo.end() || kept->first != id) {
      kept = memo.emplace_hint(kept, id, std::make_pair(row, std::make_shared<const kube::Row>(*row)));
    } else if (kept->second.first != row) {
      kept->second = {row, std::make_shared<const kube::Row>(*row)};
    }
    out.push_back(kept->second.second);
    ++kept;
  }
  memo.erase(kept, memo.end());
  return out;
}

void FakeCluster::PutRow(const std::string& kind, kube::Row row) {
  auto shared = std::make_shared<const kube::Row>(std::move(row));
  std::lock_guard lock(mu_);
  rows_[kind][shared->ID] = std::move(shared);
}

void FakeCluster::DeleteRow(const std::string& kind, const std::string& id) {
  std::lock_guard lock(mu_);
  rows_[kind].erase(id);
}

void FakeCluster::SetRows(const std::string& kind, kube::RowMap rows) {
  std::lock_guard lock(mu_);
  rows_[kind] = Shared(std::move(rows));
}

void FakeCluster::SetGenericRows(const std::string& gvr, kube::RowMap rows) {
  std::lock_guard lock(mu_);
  generic_[gvr] = Shared(std::move(rows));
}

void FakeCluster::DropGeneric(const std::string& gvr) {
  std::lock_guard lock(mu_);
  generic_.erase(gvr);
  watches_.erase(gvr);  // its watch ends with the type
}

void FakeCluster::HoldRows(const std::string& kind, std::optional<kube::RowMap> rows) {
  std::lock_guard lock(mu_);
  if (rows) {
    held_[kind] = Shared(std::move(*rows));
  } else {
    held_.erase(kind);
  }
}

std::optional<kube::SharedRows> FakeCluster::RowsKeepingReadings(const std::string& kind, const std::string& ns) {
  std::lock_guard lock(mu_);
  auto it = held_.find(kind);
  if (it == held_.end()) return std::nullopt;
  return ListRows("held|" + kind + "|" + ns, it->second, ns);
}

void FakeCluster::SetListed(const std::string& kind, bool listed) {
  std::lock_guard lock(mu_);
  if (listed) {
    unlisted_.erase(kind);
    refusing_.erase(kind);
  } else {
    unlisted_.insert(kind);
  }
}

void FakeCluster::FailListing(const std::string& kind, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  Keep(listing_errors_, kind, std::move(err));
}

void FakeCluster::StaleListing(const std::string& kind, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  Keep(stale_, kind, std::move(err));
}

void FakeCluster::Progress(const std::string& kind, bool progressing) {
  std::lock_guard lock(mu_);
  Keep(progressing_, kind, progressing);
}

void FakeCluster::PassBound(const std::string& kind, bool passed) {
  std::lock_guard lock(mu_);
  Keep(overdue_, kind, passed);
}

void FakeCluster::PassHold(bool passed) {
  std::lock_guard lock(mu_);
  hold_over_ = passed;
}

void FakeCluster::Silence(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  silence_ = std::move(err);
}

bool FakeCluster::AnswerListing(const std::string& kind, const base::Error& err) {
  std::lock_guard lock(mu_);
  const auto text = [&] {
    Listing listed = listingLocked(kind);
    return std::string(listed.in ? "in: " : "out: ") + listed.error;
  };
  const std::string before = text();
  if (!refused_.contains(kind)) {
    const base::SysTime now = clock_.Now();
    refusals& row = refusing_[kind];
    if (err.Code() != 403 && err.Code() != 404) {
      row = {};
    } else if (row.count++ == 0) {
      row.first = now;
    }
    if (row.count >= kRefusalsToLast || (row.count > 0 && now - row.first >= kRefusalLasts)) {
      refused_.insert_or_assign(kind, err);
      refusing_.erase(kind);
      listing_errors_.erase(kind);
      unlisted_.erase(kind);
    } else {
      listing_errors_.insert_or_assign(kind, err);
    }
  }
  return text() != before;
}

void FakeCluster::WatchLazily(LazyWatches times) {
  std::lock_guard lock(mu_);
  lazy_ = times;
}

void FakeCluster::useLocked(const std::string& gvr) {
  if (!lazy_ || !generic_.contains(gvr)) return;
  const base::SysTime now = clock_.Now();
  auto [w, started] = watches_.try_emplace(gvr);
  if (started) w->second.listing = now;
  ++w->second.uses;
  w->second.used = now;
}

FakeCluster::Ticked FakeCluster::Tick(kube::Dirtier& sink) {
  Ticked out;
  {
    std::lock_guard lock(mu_);
    if (!lazy_) return out;
    const base::SysTime now = clock_.Now();
    for (auto& [gvr, w] : watches_) {
      if (w.listing && now - *w.listing >= lazy_->listing) {
        w.listing.reset();
        out.listed.push_back(gvr);
      }
    }
    for (auto it = watches_.begin(); it != watches_.end();) {
      lazyWatch& w = it->second;
      if (w.condemned && w.uses != w.condemned->second) w.condemned.reset();  // used since: spared
      if (w.condemned && now - w.condemned->first >= lazy_->grace) {
        out.stopped.push_back(it->first);
        it = watches_.erase(it);
        continue;
      }
      if (!w.condemned && now - w.used > lazy_->idle) {
        w.condemned = std::make_pair(now, w.uses);
        out.condemned.push_back(it->first);
      }
      ++it;
    }
  }
  for (const std::string& gvr : out.listed) sink.MarkGVRDirty(name_, gvr);
  if (!out.condemned.empty()) sink.MarkAllDirty(name_);
  for (const std::string& gvr : out.stopped) sink.MarkGVRDirty(name_, gvr);
  return out;
}

bool FakeCluster::Watching(const std::string& gvr) const {
  std::lock_guard lock(mu_);
  if (!lazy_) return true;
  auto w = watches_.find(gvr);
  return w != watches_.end() && !w->second.listing;
}

Listing FakeCluster::listingLocked(const std::string& kind) const {
  Listing out = answerLocked(kind);
  if (silence_) out.error = kube::CoreKindByID(kind) ? kind + ": " + silence_->Message() : silence_->Message();
  return out;
}

Listing FakeCluster::answerLocked(const std::string& kind) const {
  if (auto r = refused_.find(kind); r != refused_.end()) return Listing{true, r->second.Message()};
  if (auto e = listing_errors_.find(kind); e != listing_errors_.end()) return Listing{false, e->second.Message()};
  if (unlisted_.contains(kind)) {
    if (!overdue_.contains(kind)) return Listing{false, {}};
    if (progressing_.contains(kind)) return Listing{false, kind + ": still listing after 10s, its pages keep coming"};
    return Listing{false, kind + ": its listing has not answered within 10s"};
  }
  if (auto e = stale_.find(kind); e != stale_.end()) return Listing{true, e->second.Message()};
  return {};
}

Listing FakeCluster::Listed(const std::string& kind) {
  Listing out = [&] {
    std::lock_guard lock(mu_);
    return listingLocked(kind);
  }();
  read("listed|" + kind);
  return out;
}

Listing FakeCluster::GenericListed(const std::string& gvr) {
  Listing out = [&] {
    std::lock_guard lock(mu_);
    useLocked(gvr);
    return genericListingLocked(gvr);
  }();
  read("listed|" + gvr);
  return out;
}

Listing FakeCluster::GenericListedQuietly(const std::string& gvr) {
  std::lock_guard lock(mu_);
  return genericListingLocked(gvr);
}

Listing FakeCluster::genericListingLocked(const std::string& gvr) const {
  Listing listed = listingLocked(gvr);
  if (auto w = watches_.find(gvr); listed.in && w != watches_.end() && w->second.listing) {
    return Listing{false, silence_ ? silence_->Message() : std::string()};
  }
  return listed;
}

ViewListing FakeCluster::KindsListed(std::string_view view) {
  const std::span<const std::string_view> kinds =
      view == "triage" ? std::span<const std::string_view>(kube::kTriageKinds)
                        : std::span<const std::string_view>(kube::kOverviewKinds);
  ViewListing out = [&] {
    std::lock_guard lock(mu_);
    ViewListing in;
    bool overdue = true;  // every kind that has not listed
    for (std::string_view kind : kinds) {
      const std::string k(kind);
      Listing listed = listingLocked(k);
      if (!listed.in) {
        in.in = false;
        in.lacking.push_back(k);
        overdue = overdue && overdue_.contains(k) && !progressing_.contains(k);
      }
      if (in.error.empty() && !listed.error.empty()) {
        in.error = listed.error.starts_with(k + ": ") ? listed.error : k + ": " + listed.error;
      }
    }
    in.overdue = !in.in && overdue;
    in.hold_over = in.overdue && hold_over_;
    return in;
  }();
  read("kinds listed");
  return out;
}

void FakeCluster::FailRows(const std::string& kind, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  Keep(row_errors_, kind, std::move(err));
}

void FakeCluster::SetTriage(TriageBoard board) {
  std::lock_guard lock(mu_);
  triage_ = std::move(board);
}

void FakeCluster::SetBlob(const std::string& name, boost::json::value v) {
  std::lock_guard lock(mu_);
  blobs_[name] = std::move(v);
}

void FakeCluster::OnRefresh(const std::string& what, std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  refresh_[what] = std::move(fn);
}

void FakeCluster::AddJournal(std::vector<timeline::TimelineEntry> entries) { journal_->Preload(std::move(entries)); }

int FakeCluster::RefreshCalls(const std::string& what) const {
  std::lock_guard lock(mu_);
  auto it = refresh_calls_.find(what);
  return it == refresh_calls_.end() ? 0 : it->second;
}

void FakeCluster::OnRows(std::function<void(const std::string& kind, const std::string& ns)> fn) {
  on_rows_ = std::move(fn);
}

void FakeCluster::OnRead(std::function<void(const std::string& what)> fn) { on_read_ = std::move(fn); }

base::Result<kube::SharedRows> FakeCluster::Rows(const std::string& kind, const std::string& ns) {
  ++rows_calls_;
  if (on_rows_) on_rows_(kind, ns);
  std::lock_guard lock(mu_);
  if (auto e = row_errors_.find(kind); e != row_errors_.end()) return base::Fail(e->second);
  auto it = rows_.find(kind);
  if (it == rows_.end()) return base::Fail(apierr::New(400, fmt::format("unknown kind {}", base::Quote(kind))));
  return ListRows("rows|" + kind + "|" + ns, it->second, ns);
}

base::Result<kube::RowMap> FakeCluster::RowsCopy(const std::string& kind, const std::string& ns) {
  auto rows = Rows(kind, ns);
  if (!rows) return base::Fail(rows.error());
  return kube::CopyRows(*rows);
}

base::Result<kube::SharedRows> FakeCluster::GenericRows(const std::string& gvr, const std::string& ns) {
  std::lock_guard lock(mu_);
  useLocked(gvr);
  if (auto e = row_errors_.find(gvr); e != row_errors_.end()) return base::Fail(e->second);
  auto it = generic_.find(gvr);
  if (it == generic_.end()) {
    return base::Fail(apierr::New(404, fmt::format("resource {} is not watchable", base::Quote(gvr))));
  }
  // A watch that has not listed yet holds none of the type's objects.
  if (auto w = watches_.find(gvr); w != watches_.end() && w->second.listing) return kube::SharedRows{};
  return ListRows("generic|" + gvr + "|" + ns, it->second, ns);
}

base::Result<TriageBoard> FakeCluster::TriageWithRecovering() {
  TriageBoard board = [&] {
    std::lock_guard lock(mu_);
    return triage_;
  }();
  read("triage");
  return board;
}

std::pair<std::vector<timeline::TimelineEntry>, std::uint64_t> FakeCluster::TimelineSince(std::uint64_t seq) {
  auto out = journal_->Since(seq);
  read("timeline");
  return out;
}

int FakeCluster::BlobReads(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = blob_reads_.find(name);
  return it == blob_reads_.end() ? 0 : it->second;
}

boost::json::value FakeCluster::Blob(const std::string& name) const {
  boost::json::value out = [&] {
    std::lock_guard lock(mu_);
    ++blob_reads_[name];
    auto it = blobs_.find(name);
    return it == blobs_.end() ? boost::json::value(boost::json::object()) : it->second;
  }();
  read("blob|" + name);
  return out;
}

rpc::BlobResult FakeCluster::PageCached(const std::string& ref) {
  std::lock_guard lock(mu_);
  ++blob_reads_[std::string("page|") + ref];
  auto it = blobs_.find("page|" + ref);
  if (it != blobs_.end()) return it->second;
  return boost::json::object{{"title", ""}, {"widgets", boost::json::array()}};
}

rpc::BlobResult FakeCluster::TabCached(const std::string& arg) {
  std::lock_guard lock(mu_);
  ++blob_reads_[std::string("tab|") + arg];
  auto it = blobs_.find("tab|" + arg);
  if (it != blobs_.end()) return it->second;
  return boost::json::object{{"title", ""}, {"widgets", boost::json::array()}};
}

rpc::BlobResult FakeCluster::PodMetricsCached(const std::string& pod) {
  std::lock_guard lock(mu_);
  ++blob_reads_[std::string("scrape|") + pod];
  auto it = blobs_.find("scrape|" + pod);
  if (it != blobs_.end()) return it->second;
  return boost::json::object{{"scraped", false}};
}

void FakeCluster::Refresh(const std::string& what, const std::string& arg) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    ++refresh_calls_[what];
    if (auto it = refresh_.find(what); it != refresh_.end()) fn = it->second;
  }
  if (fn) fn(arg);
}

std::shared_ptr<FakeCluster> FakeSource::Cluster(const std::string& ctx) {
  std::lock_guard lock(mu_);
  auto& c = clusters_[ctx];
  if (!c) c = std::make_shared<FakeCluster>(ctx, clock_);
  return c;
}

std::shared_ptr<FakeCluster> FakeSource::Rebuild(const std::string& ctx) {
  auto c = std::make_shared<FakeCluster>(ctx, clock_);
  std::lock_guard lock(mu_);
  clusters_[ctx] = c;
  return c;
}

void FakeSource::HoldBuild(const std::string& ctx, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (fn) {
    builds_[ctx] = std::move(fn);
  } else {
    builds_.erase(ctx);
  }
}

bool FakeSource::Connected(const std::string& ctx) {
  std::lock_guard lock(mu_);
  return clusters_.contains(ctx) && !builds_.contains(ctx);
}

std::shared_ptr<const void> FakeSource::Current(const std::string& ctx) {
  std::lock_guard lock(mu_);
  auto it = clusters_.find(ctx);
  if (it == clusters_.end() || builds_.contains(ctx)) return nullptr;
  return it->second->Instance();
}

void FakeSource::FailGet(const std::string& ctx, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (err) {
    get_errors_.insert_or_assign(ctx, *err);
  } else {
    get_errors_.erase(ctx);
  }
}

void FakeSource::SetContexts(ContextsView contexts) {
  std::lock_guard lock(mu_);
  contexts_ = std::move(contexts);
}

base::Result<std::shared_ptr<HubCluster>> FakeSource::Get(const std::string& ctx) {
  ++get_calls_;
  std::function<void()> build;
  {
    std::lock_guard lock(mu_);
    if (auto it = builds_.find(ctx); it != builds_.end()) build = it->second;
  }
  if (build) build();
  std::lock_guard lock(mu_);
  if (auto e = get_errors_.find(ctx); e != get_errors_.end()) return base::Fail(e->second);
  auto it = clusters_.find(ctx);
  if (it == clusters_.end()) {
    return base::Fail(apierr::New(404, fmt::format("context {} not found in kubeconfig", base::Quote(ctx))));
  }
  return std::shared_ptr<HubCluster>(it->second);
}

base::Status FakeSource::EnsureCluster(const std::string& ctx) {
  auto c = Get(ctx);
  if (!c) return base::Fail(c.error());
  return base::Ok();
}

base::Result<ContextsView> FakeSource::ListContexts() {
  std::lock_guard lock(mu_);
  return contexts_;
}

}  // namespace torvane::rpc::testing
