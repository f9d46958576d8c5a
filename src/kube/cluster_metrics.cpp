// The cluster's metrics store: its making (clients, cache reads, the change sink, the journal's crash
// times, the stop signal and the clock), and the pod scrapes through the pod proxy with their cache
// and the background kicks of pack expressions.
#include "lib/base/recover.h"
#include "src/kube/cluster.h"

namespace torvane::kube {

namespace {

constexpr int kMaxKickedScrapes = 8;

// The change sink as the metrics store's notifier.
class SinkMetricsNotifier final : public metrics::Notifier {
 public:
  explicit SinkMetricsNotifier(std::shared_ptr<Dirtier> sink) : sink_(std::move(sink)) {}
  void MarkDirty(const std::vector<std::string>& topics) override { sink_->MarkDirty(topics); }
  void MarkKindDirty(std::string_view cluster, std::string_view kind_id) override {
    sink_->MarkKindDirty(cluster, kind_id);
  }
  void MarkPrefixDirty(std::string_view prefix) override { sink_->MarkPrefixDirty(prefix); }

 private:
  std::shared_ptr<Dirtier> sink_;
};

}  // namespace

void Cluster::wireMetrics() {
  metrics_notifier_ = std::make_unique<SinkMetricsNotifier>(dirt_);
  metrics::Opts o;
  o.Cluster = Name;
  o.Clientset = clients_.scrape;
  o.Nodes = [this] { return Nodes(); };
  o.PodByName = [this](std::string_view ns, std::string_view name) { return podByName(ns, name); };
  o.Notify = metrics_notifier_.get();
  o.Crashes = [this](std::string_view pod_key, std::chrono::seconds window) {
    return timeline_->CrashTimes(pod_key, window);
  };
  o.Stop = stop_;
  o.Clock = &clock_;
  o.Pause = opts_.metrics_pause;
  metrics_ = metrics::New(std::move(o));
}

void Cluster::startMetrics() {
  // Called once every core cache has settled: a cycle reads every node's kubelet, which would take
  // the CPU from the first listings of a large cluster. The cycles run on the low-priority workers
  // (their own workers inherit the lower priority), so they yield the CPU to the informers, row
  // builds and RPCs.
  base::WorkPool& pool = base::LowPriorityWorkers();
  if (opts_.metrics_pause) {
    // A test's pause waits on the loop's own thread.
    spawn("metrics scraper", [this] { metrics_->Run(); }, &pool);
    return;
  }
  loop(
      "metrics scraper", metrics::kFirstCycleWait,
      [this]() -> std::optional<std::chrono::nanoseconds> {
        metrics_->RunCycle();
        return metrics::NextCycleWait();
      },
      nullptr, &pool);
}

// ---- pod scrapes ------------------------------------------------------------------------------

scrape::PodMetrics Cluster::PodMetricsCached(std::string_view pod_key) const {
  return scrapes_.Get(std::string(pod_key));
}

std::optional<std::map<std::string, double>> Cluster::scrapeVals(std::string_view pod_key) const {
  return scrapes_.Vals(std::string(pod_key));
}

scrape::PodMetrics Cluster::scrapePodNow(std::string_view pod_key) const {
  auto ref = scrape::SplitPodRef(pod_key);
  if (!ref) return {};
  k8s::ObjectPtr obj = objectByName("pods", ref->first, ref->second);
  if (!obj) return {};
  return scrape::ScrapePod(k8s::Pod(std::move(obj)), restClient(), clock_);
}

void Cluster::RefreshPodScrape(std::string_view pod_key) {
  scrape::PodMetrics res = scrapePodNow(pod_key);
  scrapes_.Put(std::string(pod_key), std::move(res));
}

void Cluster::kickPodScrape(std::string_view pod_key) {
  std::string key(pod_key);
  if (!scrapes_.BeginKick(key)) return;
  bool start_worker = false;
  {
    std::lock_guard lock(kickMu_);
    kickQueue_.push_back(std::move(key));
    if (kickWorkers_ < kMaxKickedScrapes) {
      ++kickWorkers_;
      start_worker = true;
    }
  }
  // A kick beyond the eighth waits in the queue for a worker to come free.
  if (start_worker) spawn("pod scrape kick", [this] { podScrapeKicks(); });
}

void Cluster::podScrapeKicks() {
  while (true) {
    std::string key;
    {
      std::lock_guard lock(kickMu_);
      if (kickQueue_.empty()) {
        --kickWorkers_;
        return;
      }
      key = std::move(kickQueue_.front());
      kickQueue_.pop_front();
    }
    base::Recover("pod scrape kick", [&] {
      RefreshPodScrape(key);
      // Pod lists with pack columns are rebuilt with the new values.
      dirt_->MarkKindDirty(Name, "pods");
    });
    scrapes_.EndKick(key);
  }
}

// ---- usage sources of pack widgets --------------------------------------------------------------

metrics::ReqLim Cluster::clusterReqLim() const { return metrics::ClusterReqLim(Pods()); }

boost::json::object Cluster::podUsageVars(const k8s::Pod& pod) const { return metrics::PodUsageVars(*metrics_, pod); }

}  // namespace torvane::kube
