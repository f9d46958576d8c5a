#include "src/rpc/object_methods.h"

#include <fmt/format.h>

#include "lib/k8s/client/base_context.h"
#include "src/kube/actions.h"
#include "src/kube/detail.h"
#include "src/kube/helm.h"
#include "src/rpc/convert.h"

namespace torvane::rpc {

namespace {

using Scope = ObjectMethods::Scope;

const v1::ObjectRef& refOf(const v1::ObjectRef* ref) {
  return ref != nullptr ? *ref : v1::ObjectRef::default_instance();
}

Scope orBackground(const Scope& ctx) { return ctx ? ctx : base::Context::Background(); }

// The k8s client's view of the request's scope, for the duration of one call.
class callScope {
 public:
  explicit callScope(const Scope& ctx) : scope_(orBackground(ctx)), bound_(scope_) {}
  const Scope& scope() const { return scope_; }
  const k8s::Context& k8s() const { return bound_.get(); }

 private:
  Scope scope_;
  k8s::BoundContext bound_;
};

base::Status mapped(const base::Status& st) {
  if (st) return base::Ok();
  return base::Fail(connErr(st.error()));
}

void toProto(const pack::InstallObject& o, v1::PackInstallObject* out) {
  out->set_api_version(o.api_version);
  out->set_kind(o.kind);
  out->set_ns(o.namespace_);
  out->set_name(o.name);
}

}  // namespace

base::Result<kube::ClusterPtr> ObjectMethods::admitWrite(const Scope& ctx, const std::string& context,
                                                         base::Status check) const {
  if (auto st = guard_.GuardWrite(ctx, context); !st) return base::Fail(st.error());
  if (!check) return base::Fail(check.error());
  return cluster(*reg_, context);
}

base::Result<v1::GetYamlResponse> ObjectMethods::GetYaml(const Scope& ctx, const v1::GetYamlRequest& req) const {
  const v1::ObjectRef& ref = refOf(req.has_ref() ? &req.ref() : nullptr);
  if (auto st = checkRefKind(&ref); !st) return base::Fail(st.error());
  if (req.reveal() && kube::InCluster()) {
    return base::Fail(Refusal(connect::Code::kPermissionDenied, 403,
                              "revealing Secret values is disabled for the in-cluster deployment — this daemon is "
                              "shared and its ClusterRole reads every namespace. Use kubectl with your own "
                              "credentials, which are audited and scoped to you"));
  }
  auto c = cluster(*reg_, ref.ctx());
  if (!c) return base::Fail(c.error());
  callScope call(ctx);
  auto text = kube::YAML(**c, call.k8s(), ref.kind(), ref.ns(), ref.name(), req.reveal());
  if (!text) return base::Fail(connErr(text.error()));
  v1::GetYamlResponse out;
  out.set_yaml(std::move(*text));
  return out;
}

base::Result<v1::DeleteObjectResponse> ObjectMethods::DeleteObject(const Scope& ctx,
                                                                   const v1::DeleteObjectRequest& req) const {
  const v1::ObjectRef& ref = refOf(req.has_ref() ? &req.ref() : nullptr);
  if (auto st = checkRefKind(&ref); !st) return base::Fail(st.error());
  callScope call(ctx);
  auto c = admitWrite(call.scope(), ref.ctx());
  if (!c) return base::Fail(c.error());
  if (auto st = mapped(kube::Delete(**c, call.k8s(), ref.kind(), ref.ns(), ref.name())); !st) {
    return base::Fail(st.error());
  }
  return v1::DeleteObjectResponse();
}

base::Result<v1::RolloutRestartResponse> ObjectMethods::RolloutRestart(const Scope& ctx,
                                                                       const v1::RolloutRestartRequest& req) const {
  const v1::ObjectRef& ref = refOf(req.has_ref() ? &req.ref() : nullptr);
  if (auto st = checkRefKind(&ref); !st) return base::Fail(st.error());
  callScope call(ctx);
  auto c = admitWrite(call.scope(), ref.ctx());
  if (!c) return base::Fail(c.error());
  if (auto st = mapped(kube::RolloutRestart(**c, call.k8s(), ref.kind(), ref.ns(), ref.name())); !st) {
    return base::Fail(st.error());
  }
  return v1::RolloutRestartResponse();
}

base::Result<v1::ScaleResponse> ObjectMethods::Scale(const Scope& ctx, const v1::ScaleRequest& req) const {
  const v1::ObjectRef& ref = refOf(req.has_ref() ? &req.ref() : nullptr);
  if (auto st = checkRefKind(&ref); !st) return base::Fail(st.error());
  base::Status zero = base::Ok();
  if (req.replicas() == 0 && !req.confirm_zero()) {
    zero = base::Fail(Refusal(connect::Code::kInvalidArgument, 400,
                              fmt::format("refusing to scale {}/{} to zero on an unconfirmed request: an omitted "
                                          "`replicas` is indistinguishable on the wire from an explicit 0, and 0 "
                                          "stops the workload. Set confirm_zero if that is what you meant",
                                          ref.ns(), ref.name())));
  }
  callScope call(ctx);
  auto c = admitWrite(call.scope(), ref.ctx(), zero);
  if (!c) return base::Fail(c.error());
  if (auto st = mapped(kube::Scale(**c, call.k8s(), ref.kind(), ref.ns(), ref.name(), req.replicas())); !st) {
    return base::Fail(st.error());
  }
  return v1::ScaleResponse();
}

base::Result<v1::BumpMemoryLimitResponse> ObjectMethods::BumpMemoryLimit(const Scope& ctx,
                                                                         const v1::BumpMemoryLimitRequest& req) const {
  const v1::ObjectRef& ref = refOf(req.has_ref() ? &req.ref() : nullptr);
  if (auto st = checkRefKind(&ref); !st) return base::Fail(st.error());
  callScope call(ctx);
  auto c = admitWrite(call.scope(), ref.ctx());
  if (!c) return base::Fail(c.error());
  std::int64_t factor = req.factor() == 0 ? 2 : req.factor();
  auto msg = kube::BumpMemoryLimit(**c, call.k8s(), ref.kind(), ref.ns(), ref.name(), factor);
  if (!msg) return base::Fail(connErr(msg.error()));
  v1::BumpMemoryLimitResponse out;
  out.set_message(std::move(*msg));
  return out;
}

base::Result<v1::DescribeResponse> ObjectMethods::Describe(const Scope&, const v1::DescribeRequest& req) const {
  const v1::ObjectRef& ref = refOf(req.has_ref() ? &req.ref() : nullptr);
  if (auto st = checkRefKind(&ref); !st) return base::Fail(st.error());
  auto c = cluster(*reg_, ref.ctx());
  if (!c) return base::Fail(c.error());
  v1::DescribeResponse out;
  for (const auto& s : kube::Describe(**c, ref.kind(), ref.ns(), ref.name())) {
    v1::DescribeSection* section = out.add_sections();
    section->set_title(s.Title);
    for (const auto& f : s.Fields) {
      v1::DescribeField* field = section->add_fields();
      field->set_key(f.Key);
      field->set_value(f.Value);
      field->set_tone(f.Tone);
      field->set_mono(f.Mono);
    }
  }
  return out;
}

base::Result<v1::CordonResponse> ObjectMethods::Cordon(const Scope& ctx, const v1::CordonRequest& req) const {
  callScope call(ctx);
  auto c = admitWrite(call.scope(), req.ctx());
  if (!c) return base::Fail(c.error());
  if (auto st = mapped(kube::Cordon(**c, call.k8s(), req.node(), req.cordon())); !st) return base::Fail(st.error());
  return v1::CordonResponse();
}

base::Result<v1::ApplyYamlResponse> ObjectMethods::ApplyYaml(const Scope& ctx, const v1::ApplyYamlRequest& req) const {
  callScope call(ctx);
  auto c = admitWrite(call.scope(), req.ctx());
  if (!c) return base::Fail(c.error());
  auto applied = kube::ApplyYAML(**c, call.k8s(), req.yaml(), req.force());
  if (!applied) return base::Fail(connErr(applied.error()));
  v1::ApplyYamlResponse out;
  out.set_kind(applied->Kind);
  out.set_ns(applied->NS);
  out.set_name(applied->Name);
  return out;
}

base::Result<v1::GetPackInstallResponse> ObjectMethods::GetPackInstall(const Scope& ctx,
                                                                       const v1::GetPackInstallRequest& req) const {
  auto c = cluster(*reg_, req.ctx());
  if (!c) return base::Fail(c.error());
  callScope call(ctx);
  auto info = kube::InstallInfoFor(**c, call.k8s(), req.pack());
  if (!info) return base::Fail(connErr(info.error()));
  v1::GetPackInstallResponse out;
  out.set_pack(info->Pack);
  out.set_name(info->Name);
  out.set_description(info->Description);
  out.mutable_privileges()->Add(info->Privileges.begin(), info->Privileges.end());
  for (const auto& o : info->Objects) toProto(o, out.add_objects());
  out.set_manifests(info->Manifests);
  out.set_present(info->Present);
  out.set_total(info->Total);
  out.set_error(info->Error);
  return out;
}

base::Result<v1::InstallPackResponse> ObjectMethods::InstallPack(const Scope& ctx,
                                                                 const v1::InstallPackRequest& req) const {
  callScope call(ctx);
  auto c = admitWrite(call.scope(), req.ctx());
  if (!c) return base::Fail(c.error());
  kube::InstallOutcome done = kube::InstallPack(**c, call.k8s(), req.pack());
  if (done.Err) return base::Fail(connErr(*done.Err));
  v1::InstallPackResponse out;
  for (const auto& o : done.Applied) toProto(o, out.add_applied());
  return out;
}

base::Result<v1::UninstallPackResponse> ObjectMethods::UninstallPack(const Scope& ctx,
                                                                     const v1::UninstallPackRequest& req) const {
  callScope call(ctx);
  auto c = admitWrite(call.scope(), req.ctx());
  if (!c) return base::Fail(c.error());
  if (auto st = mapped(kube::UninstallPack(**c, call.k8s(), req.pack())); !st) return base::Fail(st.error());
  return v1::UninstallPackResponse();
}

base::Result<v1::HelmReleasesResponse> ObjectMethods::HelmReleases(const Scope&,
                                                                   const v1::HelmReleasesRequest& req) const {
  auto c = cluster(*reg_, req.ctx());
  if (!c) return base::Fail(c.error());
  auto releases = kube::HelmReleases(**c, req.ns());
  if (!releases) return base::Fail(connErr(releases.error()));
  v1::HelmReleasesResponse out;
  for (const auto& r : *releases) {
    v1::HelmRelease* rel = out.add_releases();
    rel->set_name(r.Name);
    rel->set_ns(r.NS);
    rel->set_revision(static_cast<std::int32_t>(r.Revision));
    rel->set_status(r.Status);
    rel->set_updated(r.Updated);
  }
  return out;
}

base::Result<v1::GetHelmReleaseResponse> ObjectMethods::GetHelmRelease(const Scope& ctx,
                                                                       const v1::GetHelmReleaseRequest& req) const {
  auto c = cluster(*reg_, req.ctx());
  if (!c) return base::Fail(c.error());
  callScope call(ctx);
  auto d = kube::HelmReleaseDetailFor(**c, call.k8s(), req.ns(), req.name());
  if (!d) return base::Fail(connErr(d.error()));
  v1::GetHelmReleaseResponse out;
  out.set_chart(d->Chart);
  out.set_chart_version(d->ChartVersion);
  out.set_app_version(d->AppVersion);
  out.set_description(d->Description);
  out.set_status(d->Status);
  out.set_revision(static_cast<std::int32_t>(d->Revision));
  out.set_values_yaml(d->ValuesYAML);
  out.set_notes(d->Notes);
  out.mutable_manifest_kinds()->Add(d->ManifestKinds.begin(), d->ManifestKinds.end());
  for (const auto& h : d->History) {
    v1::HelmRevision* rev = out.add_history();
    rev->set_revision(static_cast<std::int32_t>(h.Revision));
    rev->set_status(h.Status);
    rev->set_updated(h.Updated);
  }
  return out;
}

base::Result<v1::EventsForResponse> ObjectMethods::EventsFor(const Scope&, const v1::EventsForRequest& req) const {
  auto c = cluster(*reg_, req.ctx());
  if (!c) return base::Fail(c.error());
  v1::EventsForResponse out;
  for (const auto& row : kube::EventsFor(**c, req.kind(), req.ns(), req.name())) rowToProto(row, out.add_rows());
  return out;
}

base::Result<v1::SearchResponse> ObjectMethods::Search(const Scope&, const v1::SearchRequest& req) const {
  auto c = cluster(*reg_, req.ctx());
  if (!c) return base::Fail(c.error());
  v1::SearchResponse out;
  for (const kube::SearchHit& h : (*c)->Search(req.query(), req.limit())) {
    v1::SearchHit* p = out.add_hits();
    p->set_kind(h.Kind);
    p->set_ns(h.NS);
    p->set_name(h.Name);
    p->set_kind_label(h.KindLabel);
    p->set_generic(h.Generic);
    p->set_score(h.Score);
  }
  return out;
}

}  // namespace torvane::rpc
