// The daemon's live sessions as its HTTP front and its RPC service see them: the cluster registry as
// the log routes' source, and the shell and port-forward managers behind the front's session routes
// and the service's read-only revocation. Each adapter connects a context through the registry on
// first use and holds the registry weakly, so it never keeps a torn-down daemon alive.
#pragma once

#include <memory>

#include "src/httpsrv/httpsrv.h"
#include "src/kube/registry.h"
#include "src/kube/session/session.h"
#include "src/rpc/service.h"

namespace torvane::torvaned {

// "/api/logs" and "/api/wlogs" of a context's cluster.
std::shared_ptr<httpsrv::Clusters> LogSource(std::weak_ptr<kube::Registry> reg);
// The shells of the front ("/api/exec/...").
std::shared_ptr<httpsrv::Shells> FrontShells(std::shared_ptr<session::ExecManager> exec,
                                             std::weak_ptr<kube::Registry> reg);
// The port-forwards of the front ("/api/pf").
std::shared_ptr<httpsrv::Forwards> FrontForwards(std::shared_ptr<session::ForwardManager> fwd,
                                                 std::weak_ptr<kube::Registry> reg);
// What the RPC service closes when a context is marked read-only.
std::shared_ptr<rpc::Shells> ServiceShells(std::shared_ptr<session::ExecManager> exec);
std::shared_ptr<rpc::Tunnels> ServiceTunnels(std::shared_ptr<session::ForwardManager> fwd);

}  // namespace torvane::torvaned
