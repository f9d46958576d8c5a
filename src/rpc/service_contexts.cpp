// The watch list and the contexts: ListContexts, Ping, Namespaces, WatchCluster, ForgetCluster, and
// the start-up calls SetWatched and ResumeWatched. The watched list is saved under
// "daemon.watched" as a JSON array (null when empty) after every change made here.
#include <algorithm>

#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/k8s/client/base_context.h"
#include "src/rpc/service_internal.h"

namespace torvane::rpc {

namespace {

namespace json = boost::json;

constexpr std::string_view kWatchedKey = "daemon.watched";

}  // namespace

// ---- the watched list

void Service::SetWatched(std::vector<std::string> names) {
  std::lock_guard lock(watchMu_);
  watched_ = std::move(names);
}

std::vector<std::string> Service::watchedList() const {
  std::lock_guard lock(watchMu_);
  return watched_;
}

void Service::addWatched(const Scope& ctx, const std::string& name) {
  {
    std::lock_guard lock(watchMu_);
    if (std::find(watched_.begin(), watched_.end(), name) != watched_.end()) return;
    watched_.push_back(name);
  }
  persistWatched(ctx);
}

void Service::removeWatched(const Scope& ctx, const std::string& name) {
  {
    std::lock_guard lock(watchMu_);
    std::erase(watched_, name);
  }
  persistWatched(ctx);
}

void Service::persistWatched(const Scope& ctx) {
  if (!opts_.store) return;
  const std::vector<std::string> list = watchedList();
  const std::string text = list.empty() ? "null" : json::serialize(json::value_from(list));
  if (auto st = opts_.store->SetSetting(store::Context::From(ctx), kWatchedKey, text); !st) {
    base::Logf("persist watched clusters: {}", st.error().Message());
  }
}

void Service::ResumeWatched(const Scope& ctx) {
  if (!opts_.store) return;
  auto value = opts_.store->GetSetting(store::Context::From(ctx), kWatchedKey);
  if (!value || value->empty()) return;
  auto names = parseClusterList(*value);
  if (!names) return;
  for (const std::string& name : *names) {
    addWatched(ctx, name);
    if (!opts_.reg) continue;
    if (auto c = lookup(name); !c) base::Logf("resume watch {}: {}", name, connect::WireMessage(c.error()));
  }
  if (!names->empty()) base::Logf("resumed watching {} cluster(s)", names->size());
}

// ---- methods

base::Result<v1::ListContextsResponse> Service::listContexts() const {
  if (!opts_.reg) return base::Fail(connErr(apierr::New(503, "this daemon has no cluster registry")));
  auto list = opts_.reg->ListContexts();
  if (!list) return base::Fail(connErr(list.error()));
  v1::ListContextsResponse out;
  for (const kube::ContextInfo& c : list->Contexts) {
    v1::ContextInfo* p = out.add_contexts();
    p->set_name(c.Name);
    p->set_cluster(c.Cluster);
    p->set_server(c.Server);
    p->set_namespace_(c.Namespace);
    p->set_user(c.User);
  }
  out.set_kube_current(list->Current);
  return out;
}

base::Result<v1::PingResponse> Service::ping(const Scope& ctx, const v1::PingRequest& r) const {
  auto c = lookup(r.ctx());
  if (!c) return base::Fail(c.error());
  k8s::BoundContext bound(ctx);
  auto res = (*c)->Ping(bound.get());
  if (!res) return base::Fail(connErr(res.error()));
  v1::PingResponse out;
  out.set_ok(true);
  out.set_version(res->Version);
  out.set_server(res->Server);
  return out;
}

base::Result<v1::NamespacesResponse> Service::namespaces(const v1::NamespacesRequest& r) const {
  auto c = lookup(r.ctx());
  if (!c) return base::Fail(c.error());
  v1::NamespacesResponse out;
  for (std::string& ns : (*c)->Namespaces()) out.add_namespaces(std::move(ns));
  return out;
}

base::Result<v1::WatchClusterResponse> Service::watchCluster(const Scope& ctx, const v1::WatchClusterRequest& r) {
  auto c = lookup(r.ctx());
  if (!c) return base::Fail(c.error());
  addWatched(ctx, r.ctx());
  return v1::WatchClusterResponse();
}

v1::ForgetClusterResponse Service::forgetCluster(const Scope& ctx, const v1::ForgetClusterRequest& r) {
  v1::ForgetClusterResponse out;
  out.set_was_watched(opts_.reg && opts_.reg->Forget(r.ctx()));
  removeWatched(ctx, r.ctx());
  return out;
}

Service::Reply<v1::ListContextsResponse> Service::ListContexts(connect::CallContext& call,
                                                               const v1::ListContextsRequest&) {
  std::function<base::Result<v1::ListContextsResponse>(const Scope&)> fn = [this](const Scope&) {
    return listContexts();
  };
  co_return co_await blocking(call, "ListContexts", std::move(fn));
}

Service::Reply<v1::PingResponse> Service::Ping(connect::CallContext& call, const v1::PingRequest& r) {
  std::function<base::Result<v1::PingResponse>(const Scope&)> fn = [this, r](const Scope& ctx) {
    return ping(ctx, r);
  };
  co_return co_await blocking(call, "Ping", std::move(fn));
}

Service::Reply<v1::NamespacesResponse> Service::Namespaces(connect::CallContext& call,
                                                           const v1::NamespacesRequest& r) {
  std::function<base::Result<v1::NamespacesResponse>(const Scope&)> fn = [this, r](const Scope&) {
    return namespaces(r);
  };
  co_return co_await blocking(call, "Namespaces", std::move(fn));
}

Service::Reply<v1::WatchClusterResponse> Service::WatchCluster(connect::CallContext& call,
                                                               const v1::WatchClusterRequest& r) {
  std::function<base::Result<v1::WatchClusterResponse>(const Scope&)> fn = [this, r](const Scope& ctx) {
    return watchCluster(ctx, r);
  };
  co_return co_await blocking(call, "WatchCluster", std::move(fn));
}

Service::Reply<v1::ForgetClusterResponse> Service::ForgetCluster(connect::CallContext& call,
                                                                 const v1::ForgetClusterRequest& r) {
  std::function<base::Result<v1::ForgetClusterResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::ForgetClusterResponse> { return forgetCluster(ctx, r); };
  co_return co_await blocking(call, "ForgetCluster", std::move(fn));
}

}  // namespace torvane::rpc
