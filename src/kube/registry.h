// The daemon's directory of connected clusters: one Cluster per kubeconfig context name, built on
// first use by Get (one build at a time per context; concurrent callers wait for that build and
// share its result), shared by every caller, and torn down by Forget or when the process stops. Also
// the listing of the kubeconfig's contexts and the process-wide in-cluster flag.
//
// Thread safety: Get, EnsureCluster, Peek, Forget, Running, Inject and ListContexts may be called
// from any thread. SetDirtier, SetWatchScope, OnStart and SetBuilder are set during start-up,
// before the registry is shared. The registry's mutex guards its maps only: builds, the start hook,
// Start and stop signals all run outside it.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "src/kube/cluster.h"
#include "src/kube/dirtier.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

// One kubeconfig context as the user interface lists it. JSON: {"name","cluster","server",
// "namespace","user"}, the last three left out when empty.
struct ContextInfo {
  std::string Name;
  std::string Cluster;
  std::string Server;
  std::string Namespace;
  std::string User;

  friend bool operator==(const ContextInfo&, const ContextInfo&) = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ContextInfo& c);

// The contexts sorted by name, and the kubeconfig's current context ("" when none).
struct ContextList {
  std::vector<ContextInfo> Contexts;
  std::string Current;
};

// Builds the cluster of a context (NewCluster by default).
using clusterBuilder = std::function<base::Result<ClusterPtr>(
    const std::string& name, std::string_view scope, std::shared_ptr<Dirtier> sink,
    std::shared_ptr<base::StopSignal> stop)>;

// The process-wide in-cluster flag: off at start; SetInClusterMode switches it on for good.
void SetInClusterMode();
bool InCluster();

class Registry {
 public:
  // `stop` is the process-wide stop (closes every cluster when it closes); may be null, in which
  // case only Forget stops clusters.
  explicit Registry(std::shared_ptr<base::StopSignal> stop);
  // Disconnects every connected context (no Get may be running).
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The change sink handed to clusters built afterwards (null: none).
  void SetDirtier(std::shared_ptr<Dirtier> sink) { dirt_ = std::move(sink); }
  // Takes the scope only when ValidWatchScope holds; otherwise keeps the current one silently.
  void SetWatchScope(std::string_view scope);
  const std::string& WatchScope() const { return watch_scope_; }
  // Replaces NewCluster (tests).
  void SetBuilder(clusterBuilder builder) { new_cluster_ = std::move(builder); }
  // Runs on every freshly built cluster before its Start; must not fail the build.
  std::function<void(const ClusterPtr&)> OnStart;
  // Replaces Cluster::Start as the last step of a build (tests: a start that throws).
  void SetStarter(std::function<void(const ClusterPtr&)> starter) { starter_ = std::move(starter); }

  // The connected cluster of the context, building it first when needed. Errors: the builder's
  // (404 for a context missing from the kubeconfig, 500 for other failures), or 409 "context %q was
  // disconnected while it was still connecting" when Forget ran during the build, or 500 "starting
  // cluster %q: ..." when the cluster's Start threw (the build then leaves nothing behind, so the
  // next Get builds again). The wait for another caller's build has no time-out.
  base::Result<ClusterPtr> Get(const std::string& name);
  base::Status EnsureCluster(const std::string& name);
  // The connected cluster, never building one.
  std::optional<ClusterPtr> Peek(const std::string& name) const;
  // Disconnects the context (its stop signal closes); true when it was connected or being built.
  bool Forget(const std::string& name);
  // Every connected cluster, in no defined order (builds in progress left out).
  std::vector<ClusterPtr> Running() const;
  // Test support: registers a built cluster (not started) under the name with a fresh stop signal.
  void Inject(const std::string& name, ClusterPtr cluster);
  // Test support: how many callers wait for the build of the context in progress.
  int Waiters(const std::string& name) const;

  // The kubeconfig's contexts (or the single "in-cluster" one in in-cluster mode). Error: 500
  // "loading kubeconfig: ...".
  base::Result<ContextList> ListContexts() const;

 private:
  using BuildResult = base::Result<ClusterPtr>;
  struct buildJob {
    std::shared_future<BuildResult> done;
    bool forgotten = false;  // guarded by mu_
    int waiters = 0;         // guarded by mu_: callers waiting for this build
  };
  // A cluster's stop signal, and the hook that closes it with the process-wide one.
  std::shared_ptr<base::StopSignal> newStopper();

  mutable std::mutex mu_;  // guards clusters_, stops_ and building_
  std::map<std::string, ClusterPtr> clusters_;
  std::map<std::string, std::shared_ptr<base::StopSignal>> stops_;
  std::map<std::string, std::shared_ptr<buildJob>> building_;

  std::shared_ptr<Dirtier> dirt_;
  std::shared_ptr<base::StopSignal> stop_;
  std::string watch_scope_{kScopeAll};
  clusterBuilder new_cluster_;
  std::function<void(const ClusterPtr&)> starter_;
};

}  // namespace torvane::kube
