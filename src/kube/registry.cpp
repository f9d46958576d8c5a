#include "src/kube/registry.h"

#include <atomic>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "lib/base/recover.h"
#include "lib/k8s/client/kubeconfig.h"

namespace torvane::kube {

namespace {

std::atomic<bool> g_in_cluster{false};

}  // namespace

void SetInClusterMode() { g_in_cluster.store(true); }
bool InCluster() { return g_in_cluster.load(); }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ContextInfo& c) {
  boost::json::object o;
  o["name"] = c.Name;
  o["cluster"] = c.Cluster;
  if (!c.Server.empty()) o["server"] = c.Server;
  if (!c.Namespace.empty()) o["namespace"] = c.Namespace;
  if (!c.User.empty()) o["user"] = c.User;
  jv = std::move(o);
}

Registry::Registry(std::shared_ptr<base::StopSignal> stop) : stop_(std::move(stop)) {}

Registry::~Registry() {
  // Whoever still holds a cluster keeps a readable record; its watches end here.
  std::map<std::string, std::shared_ptr<base::StopSignal>> stops;
  {
    std::lock_guard lock(mu_);
    stops.swap(stops_);
  }
  for (auto& [name, s] : stops) s->Close();
}

void Registry::SetWatchScope(std::string_view scope) {
  if (ValidWatchScope(scope)) watch_scope_ = std::string(scope);
}

std::shared_ptr<base::StopSignal> Registry::newStopper() {
  auto stopper = base::StopSignal::New();
  if (!stop_) return stopper;
  // The process-wide stop closes the cluster's; once the cluster's has closed (by Forget, a failed
  // build or the process stop) the hook is dropped.
  std::weak_ptr<base::StopSignal> weak = stopper;
  auto id = stop_->OnClose([weak] {
    base::Recover("cluster stopper", [&] {
      if (auto s = weak.lock()) s->Close();
    });
  });
  stopper->OnClose([proc = stop_, id] { proc->RemoveCallback(id); });
  return stopper;
}

base::Result<ClusterPtr> Registry::Get(const std::string& name) {
  std::promise<BuildResult> promise;
  auto job = std::make_shared<buildJob>();
  {
    std::unique_lock lock(mu_);
    if (auto it = clusters_.find(name); it != clusters_.end()) return it->second;
    if (auto it = building_.find(name); it != building_.end()) {
      std::shared_future<BuildResult> done = it->second->done;
      ++it->second->waiters;
      lock.unlock();
      return done.get();
    }
    job->done = promise.get_future().share();
    building_.emplace(name, job);
  }

  auto stopper = newStopper();
  BuildResult result = base::Fail(APIErr(500, "building cluster {}: the build failed", base::Quote(name)));
  base::Recover("cluster build", [&] {
    result = new_cluster_ ? new_cluster_(name, watch_scope_, dirt_, stopper)
                          : NewCluster(name, watch_scope_, dirt_, stopper);
  });
  if (result) {
    if (OnStart) base::Recover("cluster start hook", [&] { OnStart(*result); });
    // A start that throws ends this build with an error (its waiters get the same); nothing is
    // registered, so the next Get builds again.
    std::string failure;
    const bool started = base::Recover("cluster start", [&] {
      try {
        if (starter_) {
          starter_(*result);
        } else {
          (*result)->Start();
        }
      } catch (...) {
        failure = base::CurrentExceptionText();
        throw;
      }
    });
    if (!started) result = base::Fail(APIErr(500, "starting cluster {}: {}", base::Quote(name), failure));
  }
  if (!result) stopper->Close();

  bool forgotten = false;
  {
    std::lock_guard lock(mu_);
    forgotten = job->forgotten;
    if (result && !forgotten) {
      clusters_[name] = *result;
      stops_[name] = stopper;
    }
    building_.erase(name);
  }
  if (result && forgotten) {
    stopper->Close();
    result = base::Fail(APIErr(409, "context {} was disconnected while it was still connecting", base::Quote(name)));
  }
  promise.set_value(result);
  return result;
}

base::Status Registry::EnsureCluster(const std::string& name) {
  auto c = Get(name);
  if (!c) return base::Fail(c.error());
  return base::Ok();
}

std::optional<ClusterPtr> Registry::Peek(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = clusters_.find(name);
  if (it == clusters_.end()) return std::nullopt;
  return it->second;
}

bool Registry::Forget(const std::string& name) {
  std::shared_ptr<base::StopSignal> stopper;
  bool connected = false, building = false;
  {
    std::lock_guard lock(mu_);
    connected = clusters_.erase(name) > 0;
    if (auto it = stops_.find(name); it != stops_.end()) {
      stopper = std::move(it->second);
      stops_.erase(it);
    }
    if (auto it = building_.find(name); it != building_.end()) {
      it->second->forgotten = true;
      building = true;
    }
  }
  if (stopper) stopper->Close();
  return connected || building;
}

std::vector<ClusterPtr> Registry::Running() const {
  std::lock_guard lock(mu_);
  std::vector<ClusterPtr> out;
  out.reserve(clusters_.size());
  for (const auto& [name, c] : clusters_) out.push_back(c);
  return out;
}

int Registry::Waiters(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = building_.find(name);
  return it == building_.end() ? 0 : it->second->waiters;
}

void Registry::Inject(const std::string& name, ClusterPtr cluster) {
  std::lock_guard lock(mu_);
  clusters_[name] = std::move(cluster);
  stops_[name] = base::StopSignal::New();
}

base::Result<ContextList> Registry::ListContexts() const {
  ContextList out;
  if (InCluster()) {
    out.Contexts.push_back(ContextInfo{"in-cluster", "in-cluster", "in-cluster", "", ""});
    out.Current = "in-cluster";
    return out;
  }
  auto kc = k8s::LoadKubeconfig(k8s::DefaultKubeconfigPaths());
  if (!kc) return base::Fail(APIErr(500, "loading kubeconfig: {}", kc.error().Message()));
  for (const auto& [name, ctx] : kc->contexts) {  // a std::map: sorted by name, byte-wise
    ContextInfo info{name, ctx.cluster, "", ctx.ns, ctx.user};
    if (auto it = kc->clusters.find(ctx.cluster); it != kc->clusters.end()) info.Server = it->second.server;
    out.Contexts.push_back(std::move(info));
  }
  out.Current = kc->current_context;
  return out;
}

}  // namespace torvane::kube
