// The service's frame: construction, the blocking runner every method goes through, the hub's
// streams, the read-only guard and the methods that forward to other parts as they are (object
// methods, mutes, login item and update channel, stats and shutdown).
#include "src/rpc/service.h"

#include <utility>

#include "lib/base/log.h"
#include "src/kube/apierr/apierr.h"
#include "src/rpc/adapters.h"
#include "src/rpc/convert.h"
#include "src/rpc/frame.h"
#include "src/rpc/service_internal.h"

namespace torvane::rpc {

// ---------------------------------------------------------------------------------------------
// Construction

Service::Service(ServiceOptions opts)
    : hub_(opts.hub),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()),
      mutes_(opts_.store, std::weak_ptr<kube::Dirtier>(hub_), clock_),
      checks_cache_(clock_, opts_.checks_window),
      guard_(opts_.store),
      objects_(opts_.reg, opts_.store) {}

Service::~Service() = default;

std::shared_ptr<Service> NewService(ServiceOptions opts) { return std::make_shared<Service>(std::move(opts)); }

std::int64_t Service::nowUnix() const { return base::UnixSeconds(clock_.Now()); }

base::Result<kube::ClusterPtr> Service::lookup(const std::string& context) const {
  if (!opts_.reg) {
    if (context.empty()) return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "ctx required"));
    return base::Fail(connErr(apierr::New(503, "this daemon has no cluster registry")));
  }
  return cluster(*opts_.reg, context);
}

// ---------------------------------------------------------------------------------------------
// The hub's streams (errors unchanged)

boost::asio::awaitable<base::Status> Service::Events(connect::CallContext& ctx, const v1::EventsRequest& request,
                                                     connect::ServerStream<v1::Envelope>& stream) {
  co_return co_await hub_->Events(ctx, request, stream);
}

Service::Reply<v1::UpdateTopicsResponse> Service::UpdateTopics(connect::CallContext& ctx,
                                                               const v1::UpdateTopicsRequest& r) {
  co_return co_await hub_->UpdateTopics(ctx, r);
}

// ---------------------------------------------------------------------------------------------
// Read-only guard

bool Service::ReadOnly(const Scope& ctx, std::string_view context_name) const {
  return guard_.ReadOnly(ctx, context_name);
}

base::Status Service::GuardWrite(const Scope& ctx, std::string_view context_name) const {
  return guard_.GuardWrite(ctx, context_name);
}

// ---------------------------------------------------------------------------------------------
// Object and action methods and the name search (object_methods.h).

#define TV_OBJECT_METHOD(Method)                                                                         \
  Service::Reply<v1::Method##Response> Service::Method(connect::CallContext& call, const v1::Method##Request& r) { \
    std::function<base::Result<v1::Method##Response>(const Scope&)> fn = [this, r](const Scope& ctx) {  \
      return objects_.Method(ctx, r);                                                                    \
    };                                                                                                   \
    co_return co_await blocking(call, #Method, std::move(fn));                                           \
  }
TV_OBJECT_METHOD(GetYaml)
TV_OBJECT_METHOD(DeleteObject)
TV_OBJECT_METHOD(RolloutRestart)
TV_OBJECT_METHOD(Scale)
TV_OBJECT_METHOD(BumpMemoryLimit)
TV_OBJECT_METHOD(Cordon)
TV_OBJECT_METHOD(Describe)
TV_OBJECT_METHOD(EventsFor)
TV_OBJECT_METHOD(ApplyYaml)
TV_OBJECT_METHOD(GetPackInstall)
TV_OBJECT_METHOD(InstallPack)
TV_OBJECT_METHOD(UninstallPack)
TV_OBJECT_METHOD(HelmReleases)
TV_OBJECT_METHOD(GetHelmRelease)
TV_OBJECT_METHOD(Search)
#undef TV_OBJECT_METHOD

// ---------------------------------------------------------------------------------------------
// Mutes

Service::Reply<v1::MuteAlertResponse> Service::MuteAlert(connect::CallContext& call, const v1::MuteAlertRequest& r) {
  std::function<base::Result<v1::MuteAlertResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::MuteAlertResponse> {
    if (auto st = mutes_.MuteAlert(store::Context::From(ctx), r); !st) return base::Fail(detail::passRefusal(st.error()));
    return v1::MuteAlertResponse();
  };
  co_return co_await blocking(call, "MuteAlert", std::move(fn));
}

Service::Reply<v1::UnmuteAlertResponse> Service::UnmuteAlert(connect::CallContext& call,
                                                             const v1::UnmuteAlertRequest& r) {
  std::function<base::Result<v1::UnmuteAlertResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::UnmuteAlertResponse> {
    if (auto st = mutes_.UnmuteAlert(store::Context::From(ctx), r); !st) {
      return base::Fail(detail::passRefusal(st.error()));
    }
    return v1::UnmuteAlertResponse();
  };
  co_return co_await blocking(call, "UnmuteAlert", std::move(fn));
}

}  // namespace torvane::rpc
