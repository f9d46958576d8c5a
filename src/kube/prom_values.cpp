// Prometheus values of resource packs (the `prom` variable of pack columns), resolved in the
// background per resource and namespace filter, and the PromQL sources of pack widgets. Every query
// goes through the API server's service proxy with the main client, within 4 s of a context of its
// own.
#include <atomic>

#include "lib/base/log.h"
#include "lib/base/recover.h"
#include "lib/base/threads.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace {

constexpr std::size_t kMaxPerObjectTargets = 100;
constexpr std::size_t kQueryWorkers = 8;

k8s::Context queryContext() { return k8s::Context{}.WithTimeout(promql::kQueryTimeout); }

}  // namespace

std::optional<std::map<std::string, double>> Cluster::promValues(std::string_view resource, std::string_view ns,
                                                                 std::string_view name) const {
  return prom_.Values(resource, ns, name);
}

void Cluster::kickPromResolve(std::string_view gvr_key, const pack::Descriptor* desc, std::string_view ns) {
  const std::string key(gvr_key);
  const std::string filter(ns);
  auto targets = [this, key, filter] {
    std::vector<promql::PromTarget> out;
    auto inf = EnsureGenericFull(key);
    if (!inf || !inf->HasSynced()) return out;
    for (const auto& o : inf->GetStore().List()) {
      k8s::Value meta = o->Root()[k8s::keys::metadata];
      std::string_view obj_ns = meta[k8s::keys::namespace_].String();
      if (!filter.empty() && obj_ns != filter) continue;
      out.push_back({std::string(obj_ns), std::string(meta[k8s::keys::name].String())});
    }
    return out;
  };
  kickPromResolveWith(key, desc, ns, std::move(targets), [this, key] { dirt_->MarkGVRDirty(Name, key); });
}

void Cluster::kickPromResolveWith(std::string_view resource, const pack::Descriptor* desc, std::string_view ns,
                                  PromTargetsFn targets, std::function<void()> done) {
  if (!promRef_.IsSet() || desc == nullptr) return;
  const auto* queries = desc->PromQueries();
  if (queries == nullptr || queries->empty()) return;
  if (!prom_.BeginRefresh(resource, ns)) return;
  // The registry holds the descriptor; the task keeps the registry alive with it.
  const bool started = spawn("prom resolve", [this, packs = packs_, desc, resource = std::string(resource), ns = std::string(ns),
                         targets = std::move(targets), done = std::move(done)] {
    base::Recover("prom resolve", [&] {
      std::vector<promql::PromTarget> list = targets ? targets() : std::vector<promql::PromTarget>{};
      resolveProm(resource, *desc, list);
    });
    prom_.EndRefresh(resource, ns);
    if (done) base::Recover("prom resolve", done);
  });
  if (!started) prom_.EndRefresh(resource, ns);  // the cluster stops: nothing is refreshing
}

void Cluster::resolveProm(std::string_view resource, const pack::Descriptor& desc,
                          const std::vector<promql::PromTarget>& targets) {
  k8s::Client* client = restClient();
  if (client == nullptr) return;
  const auto* queries = desc.PromQueries();
  if (queries == nullptr) return;
  const promql::PrometheusRef ref = promRef_;
  std::vector<std::pair<std::string, const pack::PromQuery*>> shared, per_object;
  for (const auto& [name, q] : *queries) (q.by.empty() ? per_object : shared).emplace_back(name, &q);
  const base::SysTime at = clock_.Now();

  std::mutex vals_mu;  // guards vals
  std::map<promql::PromTarget, std::map<std::string, double>> vals;

  for (const auto& [name, q] : shared) {
    auto samples = promql::Query(queryContext(), *client, ref.Namespace, ref.Service, ref.Port, q->query);
    if (!samples) continue;
    for (auto& [target, v] : promql::DistributeByLabel(*samples, q->by, q->key, targets)) vals[target][name] = v;
  }

  if (!per_object.empty() && !targets.empty()) {
    std::size_t handled = targets.size();
    if (handled > kMaxPerObjectTargets) {
      base::Logf("[{}] prom resolve {}: per-object queries capped at {} of {} objects \u2014 use the shared (by:) "
                 "form to cover them all",
                 Name, resource, kMaxPerObjectTargets, targets.size());
      handled = kMaxPerObjectTargets;
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next++; i < handled; i = next++) {
        const promql::PromTarget& t = targets[i];
        base::Recover("prom query", [&] {
          const std::map<std::string, std::string> tvars{{"name", t.name}, {"namespace", t.ns}};
          for (const auto& [name, q] : per_object) {
            auto samples = promql::Query(queryContext(), *client, ref.Namespace, ref.Service, ref.Port,
                                         promql::Render(q->query, tvars));
            if (!samples || samples->empty()) continue;
            std::lock_guard lock(vals_mu);
            vals[t][name] = samples->front().Value;
          }
        });
      }
    };
    // Workers that cannot be started (a pids limit) leave their targets to those that can.
    base::RunOnThreads("prom query", std::min(kQueryWorkers, handled), worker);
  }

  for (const auto& t : targets) {
    auto it = vals.find(t);
    prom_.Store(resource, t.ns, t.name, it == vals.end() ? std::map<std::string, double>{} : std::move(it->second),
                at);
  }
}

// ---- PromQL sources of pack widgets ---------------------------------------------------------

std::optional<double> Cluster::instantQuery(std::string_view expr) const {
  k8s::Client* client = restClient();
  if (!promRef_.IsSet() || client == nullptr) return std::nullopt;
  auto samples = promql::Query(queryContext(), *client, promRef_.Namespace, promRef_.Service, promRef_.Port, expr);
  if (!samples || samples->empty()) return std::nullopt;
  return samples->front().Value;
}

base::Result<std::vector<std::pair<double, double>>> Cluster::rangeQuery(std::string_view expr, base::SysTime now,
                                                                         std::chrono::seconds window) const {
  if (!promRef_.IsSet()) return base::Fail(APIErr(400, "no Prometheus source \u2014 start the daemon with --prometheus"));
  k8s::Client* client = restClient();
  if (client == nullptr) return base::Fail(APIErr(500, "{}", scrape::kNoClientError));
  auto series = promql::QueryRange(queryContext(), *client, promRef_.Namespace, promRef_.Service, promRef_.Port, expr,
                                   base::UnixSeconds(now - window), base::UnixSeconds(now), promql::RangeStep(window));
  if (!series) return base::Fail(series.error());
  return promql::SumByTime(*series);
}

}  // namespace torvane::kube
