#include "src/rpc/adapters.h"

#include <string>
#include <utility>

#include <boost/json/value_from.hpp>

#include "lib/k8s/client/base_context.h"
#include "src/engine/checks/checks.h"
#include "src/engine/graph/graph.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/detail.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/pack_render.h"
#include "src/kube/scrape/scrape.h"
#include "src/kube/triage.h"

namespace torvane::rpc {

namespace {

namespace json = boost::json;

Listing ListingOf(const kube::KindListing& k) { return Listing{k.listed, k.error ? k.error->Message() : std::string()}; }

class clusterHub final : public HubCluster {
 public:
  explicit clusterHub(kube::ClusterPtr c) : c_(std::move(c)) {}

  base::Result<kube::SharedRows> Rows(const std::string& kind, const std::string& ns) override {
    return c_->RowsShared(kind, ns);
  }
  std::optional<kube::SharedRows> RowsKeepingReadings(const std::string& kind, const std::string& ns) override {
    return c_->RowsKeepingReadings(kind, ns);
  }
  Listing Listed(const std::string& kind) override { return ListingOf(c_->kindListing(kind)); }
  Listing GenericListed(const std::string& gvr) override { return ListingOf(c_->genericListing(gvr)); }
  ViewListing KindsListed(std::string_view view) override {
    kube::KindsListing in = c_->kindsListed(view == "triage" ? std::span<const std::string_view>(kube::kTriageKinds)
                                                             : std::span<const std::string_view>(kube::kOverviewKinds));
    return ViewListing{in.in, in.overdue, in.hold_over, std::move(in.lacking),
                       in.error ? in.error->Message() : std::string()};
  }
  base::Result<kube::SharedRows> GenericRows(const std::string& gvr, const std::string& ns) override {
    return c_->GenericRowsShared(gvr, ns);
  }
  base::Result<TriageBoard> TriageWithRecovering() override {
    kube::TriageBoard b = c_->TriageWithRecovering();
    return TriageBoard{std::move(b.Items), b.Crit, b.Warn};
  }
  std::pair<std::vector<timeline::TimelineEntry>, std::uint64_t> TimelineSince(std::uint64_t seq) override {
    return c_->Timeline().Since(seq);
  }
  std::shared_ptr<const void> Instance() override { return c_; }
  BlobResult OverviewSnapshot() override { return c_->OverviewSnapshot(); }
  BlobResult CRDsSnapshot() override { return c_->CRDsSnapshot(); }
  BlobResult NodeSeriesSnapshot(const std::string& node) override { return c_->NodeSeriesSnapshot(node); }
  BlobResult PageCached(const std::string& ref) override { return json::value_from(c_->PageCached(ref)); }
  void RefreshPage(const std::string& ref) override { c_->RefreshPage(ref); }
  BlobResult TabCached(const std::string& arg) override { return json::value_from(c_->TabCached(arg)); }
  void RefreshTab(const std::string& arg) override { c_->RefreshTab(arg); }
  BlobResult PodMetricsCached(const std::string& pod) override { return json::value_from(c_->PodMetricsCached(pod)); }
  void RefreshPodScrape(const std::string& pod) override { c_->RefreshPodScrape(pod); }
  BlobResult SeriesFor(const std::string& pod) override {
    return json::value(c_->Metrics()->SeriesFor(pod));
  }
  void ScrapePodUsage(const std::string& pod) override {
    c_->Metrics()->EnsureFresh(pod);
  }

 private:
  kube::ClusterPtr c_;
};

class registrySource final : public HubSource {
 public:
  explicit registrySource(std::weak_ptr<kube::Registry> reg) : reg_(std::move(reg)) {}

  base::Result<std::shared_ptr<HubCluster>> Get(const std::string& ctx) override {
    auto reg = registry();
    if (!reg) return base::Fail(reg.error());
    auto c = (*reg)->Get(ctx);
    if (!c) return base::Fail(c.error());
    return HubClusterOf(std::move(*c));
  }
  base::Status EnsureCluster(const std::string& ctx) override {
    auto reg = registry();
    if (!reg) return base::Fail(reg.error());
    return (*reg)->EnsureCluster(ctx);
  }
  bool Connected(const std::string& ctx) override {
    auto reg = registry();
    return reg && (*reg)->Peek(ctx).has_value();
  }
  std::shared_ptr<const void> Current(const std::string& ctx) override {
    auto reg = registry();
    if (!reg) return nullptr;
    auto c = (*reg)->Peek(ctx);
    return c ? *c : nullptr;
  }
  base::Result<ContextsView> ListContexts() override {
    auto reg = registry();
    if (!reg) return base::Fail(reg.error());
    auto list = (*reg)->ListContexts();
    if (!list) return base::Fail(list.error());
    return ContextsView{json::value_from(list->Contexts), list->Current};
  }

 private:
  base::Result<std::shared_ptr<kube::Registry>> registry() const {
    auto reg = reg_.lock();
    if (!reg) return base::Fail(apierr::New(503, "the cluster registry has shut down"));
    return reg;
  }

  std::weak_ptr<kube::Registry> reg_;
};

class clusterReader final : public ai::ClusterReader {
 public:
  explicit clusterReader(kube::ClusterPtr c) : c_(std::move(c)) {}

  std::string Name() const override { return c_->Name; }
  std::string KindIDFor(std::string_view kind) const override { return c_->KindIDFor(kind); }
  base::Result<std::string> YAML(const ai::CtxPtr& ctx, std::string_view kind, std::string_view ns,
                                 std::string_view name) override {
    k8s::BoundContext bound(ctx ? ctx : base::Context::Background());
    return kube::AssistantYAML(*c_, bound.get(), kind, ns, name);
  }
  std::vector<ai::EventLine> EventsFor(std::string_view kind, std::string_view ns, std::string_view name) override {
    std::vector<ai::EventLine> out;
    for (const kube::Row& row : kube::EventsFor(*c_, kind, ns, name)) {
      auto cell = [&row](const char* key) {
        auto it = row.Cells.find(key);
        return it == row.Cells.end() ? std::string() : it->second.T;
      };
      out.push_back({cell("type"), cell("reason"), cell("count"), cell("message")});
    }
    return out;
  }
  base::Result<std::string> LogTailErr(const ai::CtxPtr& ctx, std::string_view ns, std::string_view pod,
                                       std::string_view container, bool previous, std::int64_t lines) override {
    k8s::BoundContext bound(ctx ? ctx : base::Context::Background());
    return c_->LogTailErr(bound.get(), ns, pod, container, previous, lines);
  }
  std::vector<timeline::TimelineEntry> Journal() override { return c_->Timeline().Since(0).first; }
  ai::Board TriageWithRecovering() override {
    kube::TriageBoard b = c_->TriageWithRecovering();
    ai::Board out;
    out.Crit = b.Crit;
    out.Warn = b.Warn;
    for (kube::TriageItem& it : b.Items) {
      out.Items.push_back({std::move(it.Severity), std::move(it.Category), std::move(it.Kind), std::move(it.NS),
                           std::move(it.Name), std::move(it.Title), std::move(it.Detail), it.Recovering});
    }
    return out;
  }
  std::vector<k8s::Pod> WorkloadPods(std::string_view kind, std::string_view ns, std::string_view name) override {
    return c_->WorkloadPods(kind, ns, name);
  }
  std::vector<k8s::Pod> Pods() override { return c_->Pods(); }
  std::vector<ai::GraphEdge> Related(std::string_view kind, std::string_view ns, std::string_view name) override {
    graph::Graph g = graph::BuildRelated(*c_, kind, ns, name);
    std::vector<ai::GraphEdge> out;
    out.reserve(g.Edges.size());
    for (auto& e : g.Edges) out.push_back({std::move(e.From), std::move(e.To), std::move(e.Relation)});
    return out;
  }
  void EnsureFresh(std::string_view pod_key) override {
    c_->Metrics()->EnsureFresh(pod_key);
  }
  base::Result<json::value> SeriesFor(std::string_view pod_key) override {
    return json::value(c_->Metrics()->SeriesFor(pod_key));
  }
  std::vector<ai::CheckFinding> RunChecks(std::string_view ns) override {
    std::vector<checks::CheckFinding> found = checks::RunChecksWith(*c_, ns, checkUsage(c_), {}, {});
    std::vector<ai::CheckFinding> out;
    out.reserve(found.size());
    for (auto& f : found) {
      out.push_back({std::move(f.Sev), std::move(f.Rule), std::move(f.Kind), std::move(f.NS), std::move(f.Name),
                     std::move(f.Message)});
    }
    return out;
  }
  std::vector<ai::SearchHit> Search(std::string_view query, int limit) override {
    std::vector<ai::SearchHit> out;
    for (kube::SearchHit& h : c_->Search(query, limit)) {
      out.push_back({std::move(h.Kind), std::move(h.NS), std::move(h.Name), std::move(h.KindLabel)});
    }
    return out;
  }

 private:
  kube::ClusterPtr c_;
};

}  // namespace

engine::UsageFor checkUsage(const kube::ClusterPtr& c) {
  std::shared_ptr<metrics::MetricsStore> m = c ? c->Metrics() : nullptr;
  return [m](std::string_view ns, std::string_view pod, std::string_view container)
             -> std::optional<engine::ContainerUsage> {
    if (!m) return std::nullopt;
    auto peak = m->ContainerPeak(ns, pod, container);
    if (!peak) return std::nullopt;
    return peak->Usage();
  };
}

std::shared_ptr<HubCluster> HubClusterOf(kube::ClusterPtr c) { return std::make_shared<clusterHub>(std::move(c)); }

std::shared_ptr<HubSource> NewRegistrySource(std::weak_ptr<kube::Registry> reg) {
  return std::make_shared<registrySource>(std::move(reg));
}

std::shared_ptr<ai::ClusterReader> ClusterReaderOf(kube::ClusterPtr c) {
  return std::make_shared<clusterReader>(std::move(c));
}

}  // namespace torvane::rpc
