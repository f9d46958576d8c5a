// The cluster registry and the cluster object seen through the narrow interfaces of their readers:
// the streaming hub's HubSource and HubCluster (hub_source.h) and the AI code's ClusterReader
// (src/ai/cluster.h), which also stands behind the MCP tools.
//
// Ownership: the registry holds the hub as its change sink and the hub holds its HubSource, so the
// source holds the registry weakly; once the registry is gone every Get answers 503.
//
// Thread safety: every adapter may be used from any number of threads at once; each call is the
// wrapped operation's own.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "src/ai/cluster.h"
#include "src/kube/cluster.h"
#include "src/kube/registry.h"
#include "src/rpc/hub_source.h"

namespace torvane::rpc {

// The usage function of checks and runbooks over a cluster's metrics store: (namespace, pod,
// container) -> the container's peak, found only when the store has measured it. Empty without a
// metrics store.
engine::UsageFor checkUsage(const kube::ClusterPtr& c);

// One connected cluster as the hub reads it.
std::shared_ptr<HubCluster> HubClusterOf(kube::ClusterPtr c);

// The registry as the hub reads it (held weakly, see above).
std::shared_ptr<HubSource> NewRegistrySource(std::weak_ptr<kube::Registry> reg);

// One connected cluster as the explain and chat flows and the MCP tools read it.
std::shared_ptr<ai::ClusterReader> ClusterReaderOf(kube::ClusterPtr c);

}  // namespace torvane::rpc
