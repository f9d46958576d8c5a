// The object and action methods of the RPC service: reading one object (YAML, describe sections,
// events), Helm releases and pack install bundles, and the user's writes (delete, rollout restart,
// scale, memory raise, cordon, apply, pack install and uninstall). Each is an adapter: it checks the
// request in a fixed order, resolves the context, calls one operation of the cluster (src/kube's
// actions.h, detail.h and helm.h) and copies the result into its response message.
//
// Order of checks: the methods that take an ObjectRef run checkRefKind first; every write then runs
// the read-only guard before the context is resolved (so a read-only context is refused even when
// it cannot be reached); Scale refuses an unconfirmed zero after the guard; GetYaml refuses a
// reveal in in-cluster mode before anything is resolved. Refusals of the frame come back as they
// are; errors of the cluster operations go through connErr. Nothing is retried.
//
// The service's methods call these from threads that may block (registry builds, store reads,
// Kubernetes requests), with the request's scope: cancelling it cancels the requests.
//
// Thread safety: an ObjectMethods may be used from any number of threads at once.
#pragma once

#include <memory>

#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "src/kube/registry.h"
#include "src/rpc/frame.h"
#include "src/store/store.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::rpc {

class ObjectMethods {
 public:
  using Scope = std::shared_ptr<base::Context>;

  // `store` may be null (every write to a named context is then refused).
  ObjectMethods(std::shared_ptr<kube::Registry> reg, std::shared_ptr<store::Store> store)
      : reg_(std::move(reg)), guard_(std::move(store)) {}

  const ReadOnlyGuard& Guard() const { return guard_; }

  base::Result<v1::GetYamlResponse> GetYaml(const Scope& ctx, const v1::GetYamlRequest& req) const;
  base::Result<v1::DeleteObjectResponse> DeleteObject(const Scope& ctx, const v1::DeleteObjectRequest& req) const;
  base::Result<v1::RolloutRestartResponse> RolloutRestart(const Scope& ctx, const v1::RolloutRestartRequest& req) const;
  // A zero replica count needs confirm_zero; the cluster keeps its range of 0 to 500.
  base::Result<v1::ScaleResponse> Scale(const Scope& ctx, const v1::ScaleRequest& req) const;
  // A factor of 0 (or none) is sent as 2.
  base::Result<v1::BumpMemoryLimitResponse> BumpMemoryLimit(const Scope& ctx,
                                                            const v1::BumpMemoryLimitRequest& req) const;
  // Never fails once the context resolves: kinds it does not describe answer no sections.
  base::Result<v1::DescribeResponse> Describe(const Scope& ctx, const v1::DescribeRequest& req) const;
  base::Result<v1::CordonResponse> Cordon(const Scope& ctx, const v1::CordonRequest& req) const;
  base::Result<v1::ApplyYamlResponse> ApplyYaml(const Scope& ctx, const v1::ApplyYamlRequest& req) const;
  base::Result<v1::GetPackInstallResponse> GetPackInstall(const Scope& ctx, const v1::GetPackInstallRequest& req) const;
  base::Result<v1::InstallPackResponse> InstallPack(const Scope& ctx, const v1::InstallPackRequest& req) const;
  base::Result<v1::UninstallPackResponse> UninstallPack(const Scope& ctx, const v1::UninstallPackRequest& req) const;
  base::Result<v1::HelmReleasesResponse> HelmReleases(const Scope& ctx, const v1::HelmReleasesRequest& req) const;
  base::Result<v1::GetHelmReleaseResponse> GetHelmRelease(const Scope& ctx, const v1::GetHelmReleaseRequest& req) const;
  // Never fails once the context resolves.
  base::Result<v1::EventsForResponse> EventsFor(const Scope& ctx, const v1::EventsForRequest& req) const;
  // The cluster's name search (a limit outside 1 to 100 counts as 25); never fails once the context
  // resolves.
  base::Result<v1::SearchResponse> Search(const Scope& ctx, const v1::SearchRequest& req) const;

 private:
  // The checks of a write before its action, in order: the read-only guard, `check` (already made,
  // reported only here), the context lookup.
  base::Result<kube::ClusterPtr> admitWrite(const Scope& ctx, const std::string& context,
                                            base::Status check = base::Ok()) const;

  std::shared_ptr<kube::Registry> reg_;
  ReadOnlyGuard guard_;
};

}  // namespace torvane::rpc
