// The read side of the store: latest readings, peaks, summed and blob series, cluster totals, and
// the seeding helpers of tests.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/pods.h"
#include "src/kube/metrics/state.h"

namespace torvane::metrics {

namespace json = boost::json;

namespace {

std::string Key(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).push_back('/');
  k.append(b);
  return k;
}

Reading ReadingOf(const Point& p) { return Reading{p.CPU, p.Mem, p.CPUOK, p.MemOK}; }

json::array NetPoints(const Ring<NetPoint>& ring) {
  json::array out;
  out.reserve(ring.Size());
  ring.ForEach([&](const NetPoint& p) { out.push_back(json::array{p.T, p.Rx, p.Tx}); });
  return out;
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& jv, const VolumeUsage& v) {
  json::object o{{"used", v.Used}, {"capacity", v.Capacity}, {"at", v.At}};
  if (v.UsedOK) o["usedOk"] = true;
  jv = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const ClusterUsage& u) {
  json::array points;
  points.reserve(u.Points.size());
  for (const auto& p : u.Points) points.push_back(json::array{p.T, p.CPU, p.Mem});
  json::object o{{"points", std::move(points)},
                 {"allocCpu", u.AllocCPU},
                 {"allocMem", u.AllocMem},
                 {"nodes", u.Nodes},
                 {"reporting", u.Reporting}};
  if (!u.Error.empty()) o["error"] = base::CoerceUTF8(u.Error);
  jv = std::move(o);
}

Reading MetricsStore::PodUsage(std::string_view ns, std::string_view pod) const {
  const base::SysTime now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = impl_->pod_latest.find(Key(ns, pod));
  if (it == impl_->pod_latest.end() || !impl_->Fresh(it->second.T, now)) return {};
  return ReadingOf(it->second);
}

Reading MetricsStore::NodeUsage(std::string_view node) const {
  const base::SysTime now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = impl_->node_latest.find(std::string(node));
  if (it == impl_->node_latest.end() || !impl_->Fresh(it->second.T, now)) return {};
  return ReadingOf(it->second);
}

VolumeUsage MetricsStore::NodeFs(std::string_view node) const {
  const base::SysTime now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = impl_->node_fs.find(std::string(node));
  if (it == impl_->node_fs.end() || !impl_->Fresh(it->second.At, now)) return {};
  return it->second;
}

VolumeUsage MetricsStore::PVCUsage(std::string_view ns, std::string_view claim) const {
  const base::SysTime now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = impl_->volumes.find(Key(ns, claim));
  if (it == impl_->volumes.end() || !impl_->Fresh(it->second.At, now)) return {};
  return it->second;
}

std::optional<Peak> MetricsStore::ContainerPeak(std::string_view ns, std::string_view pod,
                                                std::string_view container) const {
  std::shared_lock lock(mu_);
  auto pit = impl_->containers.find(Key(ns, pod));
  if (pit == impl_->containers.end()) return std::nullopt;
  auto cit = pit->second.find(std::string(container));
  if (cit == pit->second.end()) return std::nullopt;
  const Ring<Point>& ring = cit->second.ring;
  Peak peak;
  ring.ForEach([&](const Point& p) {
    if (p.CPUOK) {
      if (peak.CPUSamples++ == 0) peak.CPUFirstT = p.T;
      peak.CPUMilli = std::max(peak.CPUMilli, p.CPU);
      peak.CPULastT = p.T;
    }
    if (p.MemOK) {
      if (peak.MemSamples++ == 0) peak.MemFirstT = p.T;
      peak.MemBytes = std::max(peak.MemBytes, p.Mem);
      peak.MemLastT = p.T;
    }
  });
  if (peak.CPUSamples == 0 && peak.MemSamples == 0) return std::nullopt;
  return peak;
}

std::vector<std::pair<std::int64_t, double>> MetricsStore::PodSummedSeries(std::string_view pod_key, int which) const {
  std::map<std::int64_t, double> sums;
  {
    std::shared_lock lock(mu_);
    auto it = impl_->containers.find(std::string(pod_key));
    if (it != impl_->containers.end() && which >= 1 && which <= 3) {
      for (const auto& [name, series] : it->second) {
        series.ring.ForEach([&](const Point& p) {
          const bool ok = which == 1 ? p.CPUOK : which == 2 ? p.MemOK : p.RSSOK;
          if (ok) sums[p.T] += which == 1 ? p.CPU : which == 2 ? p.Mem : p.RSS;
        });
      }
    }
  }
  return {sums.begin(), sums.end()};
}

json::object MetricsStore::SeriesFor(std::string_view pod_key) const {
  // Read outside the lock: the pod's node and its running containers' requests and limits.
  struct Resources {
    double req_cpu = 0, lim_cpu = 0, req_mem = 0, lim_mem = 0;
  };
  std::map<std::string, Resources, std::less<>> resources;
  std::string node;
  const auto [ns, name] = SplitNSName(pod_key);
  if (std::optional<k8s::Pod> pod = o_.PodByName ? o_.PodByName(ns, name) : std::nullopt) {
    node = pod->NodeName();
    for (const k8s::Container& c : engine::RunningContainers(pod->Spec())) {
      const engine::CPUMem req = engine::quantities(c.Requests());
      const engine::CPUMem lim = engine::quantities(c.Limits());
      resources[std::string(c.Name())] = {static_cast<double>(req.CPUMilli), static_cast<double>(lim.CPUMilli),
                                          static_cast<double>(req.MemBytes), static_cast<double>(lim.MemBytes)};
    }
  }
  json::array crashes;
  if (o_.Crashes) {
    for (std::int64_t t : o_.Crashes(pod_key, std::chrono::hours(4))) crashes.push_back(t);
  }

  json::array containers, network;
  std::string error;
  std::int64_t scraped_at = 0;
  {
    std::shared_lock lock(mu_);
    const std::string key(pod_key);
    if (auto it = impl_->containers.find(key); it != impl_->containers.end()) {
      for (const auto& [cname, series] : it->second) {
        Resources r;
        if (auto rit = resources.find(cname); rit != resources.end()) r = rit->second;
        json::array points;
        points.reserve(series.ring.Size());
        series.ring.ForEach([&](const Point& p) {
          points.push_back(json::array{p.T, p.CPU, p.Mem, p.RSS, p.Thr, p.ThrOK ? 1 : 0, p.CPUOK ? 1 : 0,
                                       p.MemOK ? 1 : 0, p.RSSOK ? 1 : 0});
        });
        containers.push_back(json::object{{"name", cname},
                                          {"reqCpu", r.req_cpu},
                                          {"limCpu", r.lim_cpu},
                                          {"reqMem", r.req_mem},
                                          {"limMem", r.lim_mem},
                                          {"points", std::move(points)}});
      }
    }
    if (auto it = impl_->pod_net.find(key); it != impl_->pod_net.end()) network = NetPoints(it->second.ring);
    if (!node.empty()) {
      if (auto it = impl_->node_errors.find(node); it != impl_->node_errors.end()) error = it->second;
      if (auto it = impl_->node_ok_at.find(node); it != impl_->node_ok_at.end()) {
        scraped_at = base::UnixSeconds(it->second);
      }
    }
  }
  return json::object{{"containers", std::move(containers)},
                      {"network", std::move(network)},
                      {"crashes", std::move(crashes)},
                      {"scrapedAt", scraped_at},
                      {"error", base::CoerceUTF8(error)}};
}

json::object MetricsStore::NodeSeriesFor(std::string_view node) const {
  const std::string key(node);
  json::array points, network;
  std::int64_t scraped_at = 0;
  std::shared_lock lock(mu_);
  if (auto it = impl_->node_series.find(key); it != impl_->node_series.end()) {
    points.reserve(it->second.Size());
    it->second.ForEach([&](const Point& p) { points.push_back(json::array{p.T, p.CPU, p.Mem, p.RSS, p.Thr}); });
  }
  if (auto it = impl_->node_net.find(key); it != impl_->node_net.end()) network = NetPoints(it->second.ring);
  if (auto it = impl_->node_ok_at.find(key); it != impl_->node_ok_at.end()) scraped_at = base::UnixSeconds(it->second);
  return json::object{{"points", std::move(points)}, {"network", std::move(network)}, {"scrapedAt", scraped_at}};
}

ClusterUsage MetricsStore::ClusterSeries() const {
  ClusterUsage u;
  std::shared_lock lock(mu_);
  const Impl& s = *impl_;
  u.AllocCPU = s.alloc_cpu;
  u.AllocMem = s.alloc_mem;
  u.Nodes = s.node_count;
  u.Reporting = s.reporting_count;
  u.Error = s.ScrapeError();
  u.Points.reserve(s.cluster.Size());
  s.cluster.ForEach([&](const Point& p) { u.Points.push_back(ClusterPoint{p.T, p.CPU, p.Mem}); });
  return u;
}

std::string MetricsStore::Impl::ScrapeError() const {
  std::map<std::string, std::string> merged(cadvisor_parse_err.begin(), cadvisor_parse_err.end());
  for (const auto& [node, text] : node_errors) merged[node] = text;
  if (merged.empty()) return "";
  const auto& [node, text] = *merged.begin();
  const std::string first = node + ": " + text;
  if (merged.size() == 1) return first;
  const std::size_t more = merged.size() - 1;
  return fmt::format("{} (and {} more node{})", first, more, more == 1 ? "" : "s");
}

void MetricsStore::SeedContainerSample(std::string_view ns, std::string_view pod, std::string_view container,
                                       const ContainerSample& s) {
  std::unique_lock lock(mu_);
  const std::string key = Key(ns, pod);
  auto& series = impl_->containers[key];
  ContainerSeries& cs = series[std::string(container)];
  cs.last_seen = s.At;
  Point p;
  p.T = base::UnixSeconds(s.At);
  p.CPU = s.CPUMilli;
  p.Mem = s.WorkingSet;
  p.RSS = s.RSS;
  p.Thr = s.ThrottlePct;
  p.ThrOK = s.ThrottleMeasured;
  p.CPUOK = p.MemOK = p.RSSOK = true;
  cs.ring.Push(p);
  Point latest;
  latest.T = p.T;
  for (const auto& [name, other] : series) {
    if (other.ring.Size() == 0) continue;
    const Point& n = other.ring.Newest();
    latest.CPU += n.CPU;
    latest.Mem += n.Mem;
    latest.RSS += n.RSS;
  }
  latest.CPUOK = latest.MemOK = latest.RSSOK = true;
  impl_->pod_latest[key] = latest;
}

void MetricsStore::SeedNodeSample(std::string_view node, const NodeSample& s) {
  std::unique_lock lock(mu_);
  Point p;
  p.T = base::UnixSeconds(s.At);
  p.CPU = s.CPUMilli;
  p.Mem = s.WorkingSet;
  p.CPUOK = s.CPUMeasured;
  p.MemOK = s.MemMeasured;
  impl_->node_latest[std::string(node)] = p;
  impl_->node_ok_at[std::string(node)] = s.At;
}

void MetricsStore::SeedNodeFs(std::string_view node, const VolumeUsage& u) {
  std::unique_lock lock(mu_);
  impl_->node_fs[std::string(node)] = u;
}

void MetricsStore::SeedPVCUsage(std::string_view ns, std::string_view claim, const VolumeUsage& u) {
  std::unique_lock lock(mu_);
  impl_->volumes[Key(ns, claim)] = u;
}

}  // namespace torvane::metrics
