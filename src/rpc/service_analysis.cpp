// Diagnose, GetRelated, GetAtlas and Fleet: the runbooks, the graphs and the fleet summary as API
// answers.
#include <algorithm>
#include <set>
#include <thread>

#include "lib/base/recover.h"
#include "lib/k8s/client/base_context.h"
#include "src/engine/graph/graph.h"
#include "src/engine/runbook/changes.h"
#include "src/engine/runbook/runbook.h"
#include "src/kube/metrics/metrics.h"
#include "src/kube/triage.h"
#include "src/rpc/adapters.h"
#include "src/rpc/convert.h"
#include "src/rpc/service_internal.h"

namespace torvane::rpc {

namespace {

void nodeToProto(const graph::Node& n, v1::RelatedNode* p, bool all) {
  p->set_id(n.ID);
  p->set_kind(n.Kind);
  p->set_ns(n.NS);
  p->set_name(n.Name);
  p->set_status(n.Status);
  p->set_tone(n.Tone);
  p->set_focus(n.Focus);
  if (!all) return;
  p->set_group(n.Group);
  p->set_ready(n.Ready);
  p->set_desired(n.Desired);
  p->set_placed(n.Placed);
  p->set_restarts(n.Restarts);
  p->set_cpu_req_m(n.CpuReqM);
  p->set_mem_req_mi(n.MemReqMi);
  p->set_cpu_use_m(n.CpuUseM);
  p->set_mem_use_mi(n.MemUseMi);
  p->set_cpu_alloc_m(n.CpuAllocM);
  p->set_mem_alloc_mi(n.MemAllocMi);
  p->set_cpu_req_total_m(n.CpuReqTotalM);
  p->set_mem_req_total_mi(n.MemReqTotalMi);
  p->set_node_name(n.NodeName);
  p->set_detail(n.Detail);
}

v1::GetRelatedResponse graphToProto(const graph::Graph& g, bool all_fields) {
  v1::GetRelatedResponse out;
  for (const graph::Node& n : g.Nodes) nodeToProto(n, out.add_nodes(), all_fields);
  for (const graph::Edge& e : g.Edges) {
    v1::RelatedEdge* p = out.add_edges();
    p->set_from(e.From);
    p->set_to(e.To);
    p->set_relation(e.Relation);
  }
  return out;
}

void reportToProto(const engine::Report& r, v1::DiagnoseResponse* out) {
  out->set_headline(r.Headline);
  for (const engine::Finding& f : r.Findings) {
    v1::DiagnoseFinding* p = out->add_findings();
    p->set_title(f.Title);
    p->set_detail(f.Detail);
    p->set_sev(f.Sev);
    for (const std::string& e : f.Evidence) p->add_evidence(e);
  }
  for (const std::string& c : r.Commands) out->add_commands(c);
  for (const std::string& s : r.Steps) out->add_steps(s);
  for (const engine::Ref& ref : r.Refs) {
    v1::DiagnoseRef* p = out->add_refs();
    p->set_kind(ref.Kind);
    p->set_label(ref.Label);
    p->set_ns(ref.NS);
    p->set_name(ref.Name);
    p->set_note(ref.Note);
  }
  for (const engine::TraceEntry& t : r.Trace) {
    v1::DiagnoseTraceEntry* p = out->add_trace();
    p->set_kind(t.Kind);
    p->set_id(t.ID);
    p->set_note(t.Note);
    p->set_missing(t.Missing);
  }
}

// The atlas's usage of a pod: its latest reading, CPU truncated to millicores and memory to MiB.
graph::AtlasUsage atlasUsage(const kube::ClusterPtr& c) {
  std::shared_ptr<metrics::MetricsStore> m = c->Metrics();
  return [m](std::string_view ns, std::string_view pod) -> graph::PodUse {
    if (!m) return {};
    const metrics::Reading r = m->PodUsage(ns, pod);
    graph::PodUse use;
    if (r.CPUOK) use.CpuM = static_cast<std::int64_t>(r.CPU);
    if (r.MemOK) use.MemMi = static_cast<std::int64_t>(r.Mem / (1 << 20));
    return use;
  };
}

}  // namespace

engine::TriageItem triageFromProto(const v1::TriageItem* item) {
  engine::TriageItem out;
  if (item == nullptr) return out;
  out.ID = item->id();
  out.Sev = item->sev();
  out.Cat = item->cat();
  out.Kind = item->kind();
  out.NS = item->ns();
  out.Name = item->name();
  out.Title = item->title();
  out.Container = item->container();
  return out;
}

base::Result<v1::DiagnoseResponse> Service::diagnose(const Scope& ctx, const v1::DiagnoseRequest& r) const {
  auto got = lookup(r.ctx());
  if (!got) return base::Fail(got.error());
  const kube::ClusterPtr& c = *got;
  k8s::BoundContext bound(ctx ? ctx : base::Context::Background());
  engine::Report report;
  std::set<runbook::nsName> subjects;
  if (!r.items().empty()) {
    std::vector<engine::TriageItem> items;
    for (const v1::TriageItem& it : r.items()) {
      items.push_back(triageFromProto(&it));
      runbook::addChangeSubjects(subjects, it.ns(), it.name(), it.group());
    }
    report = runbook::DiagnoseIncidentWithUsage(*c, c->LogTailer(bound.get()), checkUsage(c), items, clock_);
  } else {
    const v1::TriageItem* item = r.has_item() ? &r.item() : nullptr;
    report = runbook::DiagnoseWithUsage(*c, c->LogTailer(bound.get()), checkUsage(c), triageFromProto(item), clock_);
    if (item != nullptr) runbook::addChangeSubjects(subjects, item->ns(), item->name(), item->group());
  }
  v1::DiagnoseResponse out;
  reportToProto(report, &out);
  const std::vector<timeline::TimelineEntry> journal = c->Timeline().Since(0).first;
  for (const timeline::TimelineEntry& e : runbook::relevantChanges(subjects, journal, nowUnix())) {
    timelineToProto(e, "", out.add_recent_changes());
  }
  return out;
}

base::Result<v1::GetRelatedResponse> Service::getRelated(const v1::GetRelatedRequest& r) const {
  const v1::ObjectRef& ref = r.has_ref() ? r.ref() : v1::ObjectRef::default_instance();
  if (auto st = checkRefKind(&ref); !st) return base::Fail(st.error());
  auto c = lookup(ref.ctx());
  if (!c) return base::Fail(c.error());
  graph::Graph g = graph::BuildRelated(**c, ref.kind(), ref.ns(), ref.name());
  auto [kind_name, relations] = (*c)->PackRelations(ref.kind(), ref.ns(), ref.name());
  graph::AddPackRelations(g, kind_name, ref.ns(), ref.name(), relations);
  return graphToProto(g, false);
}

base::Result<v1::GetRelatedResponse> Service::getAtlas(const Scope& ctx, const v1::GetAtlasRequest& r) const {
  auto c = lookup(r.ctx());
  if (!c) return base::Fail(c.error());
  const v1::ClusterSettings s = clusterSettings(ctx, r.ctx());
  graph::HiddenKinds hidden(s.atlas_hidden_kinds().begin(), s.atlas_hidden_kinds().end());
  const int budget = graph::BudgetOr(s.atlas_node_budget());
  graph::Graph g = graph::BuildAtlasWith(**c, r.ns(), r.open(), r.view(), budget, hidden, s.atlas_show_replicasets(),
                                         atlasUsage(*c));
  return graphToProto(g, true);
}

base::Result<v1::FleetResponse> Service::fleet(const Scope& ctx) const {
  std::vector<kube::ClusterPtr> running;
  if (opts_.reg) running = opts_.reg->Running();
  const std::vector<std::string> watched = watchedList();
  const std::set<std::string> watched_set(watched.begin(), watched.end());

  std::vector<v1::FleetCluster> slots(running.size());
  auto snapshot = [&](std::size_t i) {
    const kube::ClusterPtr& c = running[i];
    v1::FleetCluster& slot = slots[i];
    slot.set_name(c->Name);
    slot.set_watched(watched_set.contains(c->Name));
    slot.set_reachable(true);
    const auto [crit, warn] = c->CachedTriage();
    slot.set_crit(crit);
    slot.set_warn(warn);
    const kube::FleetCount counts = c->FleetCounts();
    slot.set_nodes_ready(counts.NodesReady);
    slot.set_nodes_total(counts.NodesTotal);
    slot.set_pods_running(counts.PodsRunning);
    slot.set_pods_total(counts.PodsTotal);
    k8s::BoundContext bound(ctx);
    auto ping = c->Ping(bound.get());
    if (!ping) {
      slot.set_reachable(false);
    } else {
      slot.set_version(ping->Version);
    }
  };
  // One thread per cluster, so that one slow API server does not hold up the rest; a cluster that
  // gets no thread (a pids limit) is read on this thread, which waits for them all anyway.
  std::vector<base::Task> tasks;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto task = base::TrySpawnThread("fleet snapshot", ctx, [&snapshot, i](const std::shared_ptr<base::Context>&) {
      snapshot(i);
    });
    if (task) {
      tasks.push_back(std::move(*task));
    } else {
      base::Recover("fleet snapshot", [&] { snapshot(i); });
    }
  }
  for (const base::Task& t : tasks) t.Wait();

  v1::FleetResponse out;
  std::set<std::string> connected;
  for (v1::FleetCluster& slot : slots) {
    connected.insert(slot.name());
    *out.add_clusters() = std::move(slot);
  }
  for (const std::string& name : watched) {
    if (connected.contains(name)) continue;
    v1::FleetCluster* p = out.add_clusters();
    p->set_name(name);
    p->set_watched(true);
  }
  std::stable_sort(out.mutable_clusters()->begin(), out.mutable_clusters()->end(),
                   [](const v1::FleetCluster& a, const v1::FleetCluster& b) { return a.name() < b.name(); });
  return out;
}

// ---- methods

Service::Reply<v1::DiagnoseResponse> Service::Diagnose(connect::CallContext& call, const v1::DiagnoseRequest& r) {
  std::function<base::Result<v1::DiagnoseResponse>(const Scope&)> fn = [this, r](const Scope& ctx) {
    return diagnose(ctx, r);
  };
  co_return co_await blocking(call, "Diagnose", std::move(fn));
}

Service::Reply<v1::GetRelatedResponse> Service::GetRelated(connect::CallContext& call,
                                                           const v1::GetRelatedRequest& r) {
  std::function<base::Result<v1::GetRelatedResponse>(const Scope&)> fn = [this, r](const Scope&) {
    return getRelated(r);
  };
  co_return co_await blocking(call, "GetRelated", std::move(fn));
}

Service::Reply<v1::GetRelatedResponse> Service::GetAtlas(connect::CallContext& call, const v1::GetAtlasRequest& r) {
  std::function<base::Result<v1::GetRelatedResponse>(const Scope&)> fn = [this, r](const Scope& ctx) {
    return getAtlas(ctx, r);
  };
  co_return co_await blocking(call, "GetAtlas", std::move(fn));
}

Service::Reply<v1::FleetResponse> Service::Fleet(connect::CallContext& call, const v1::FleetRequest&) {
  std::function<base::Result<v1::FleetResponse>(const Scope&)> fn =
      [this](const Scope& ctx) { return fleet(ctx); };
  co_return co_await blocking(call, "Fleet", std::move(fn));
}

}  // namespace torvane::rpc
