// The check methods: GetChecks and GetCheckCatalog over one cached pass per scope (the checks
// cache), with suppressions applied per request; SuppressCheck, UnsuppressCheck and
// ListSuppressions over the store.
#include <map>
#include <set>

#include "src/engine/userfiles.h"
#include "src/rpc/adapters.h"
#include "src/rpc/service_internal.h"

namespace torvane::rpc {

namespace {

// The first suppression (store order, newest first) that covers the finding; null when none.
const store::Suppression* coveredBy(const std::vector<store::Suppression>& sups, const checks::CheckFinding& f) {
  for (const store::Suppression& s : sups) {
    if (s.Covers(f.Rule, f.Kind, f.NS, f.Name)) return &s;
  }
  return nullptr;
}

}  // namespace

base::Result<Service::checkPassResult> Service::checkPass(const Scope& ctx, const std::string& context,
                                                          const std::string& ns) {
  auto c = lookup(context);
  if (!c) return base::Fail(c.error());
  checkPassResult out;
  out.cluster = *c;
  const v1::ClusterSettings settings = clusterSettings(ctx, context);
  out.disabled.insert(settings.disabled_check_groups().begin(), settings.disabled_check_groups().end());
  const engine::UsageFor usage = checkUsage(*c);
  const kube::ClusterPtr& cl = out.cluster;
  const checks::DisabledGroups& disabled = out.disabled;
  out.run = checks_cache_.Get(checks::ChecksKey(context, ns, out.disabled), [&] {
    return checks::RunPass(*cl, ns, usage, disabled, opts_.custom_rules);
  });
  return out;
}

std::vector<store::Suppression> Service::suppressions(const Scope& ctx, std::string_view context) const {
  if (!opts_.store) return {};
  auto list = opts_.store->ListSuppressions(store::Context::From(ctx), context);
  if (!list) return {};
  return std::move(*list);
}

base::Result<v1::GetChecksResponse> Service::getChecks(const Scope& ctx, const v1::GetChecksRequest& r) {
  auto pass = checkPass(ctx, r.ctx(), r.ns());
  if (!pass) return base::Fail(pass.error());
  const std::vector<store::Suppression> sups = suppressions(ctx, r.ctx());
  v1::GetChecksResponse out;
  for (const checks::CheckFinding& f : pass->run.findings) {
    v1::CheckFinding* p = out.add_findings();
    p->set_rule(f.Rule);
    p->set_sev(f.Sev);
    p->set_kind(f.Kind);
    p->set_ns(f.NS);
    p->set_name(f.Name);
    p->set_message(f.Message);
    p->set_suggestion(f.Suggestion);
    if (const store::Suppression* s = coveredBy(sups, f)) {
      p->set_accepted(true);
      p->set_accepted_reason(s->Reason);
    }
  }
  out.set_objects_scanned(pass->run.scanned);
  return out;
}

base::Result<v1::GetCheckCatalogResponse> Service::getCheckCatalog(const Scope& ctx,
                                                                   const v1::GetCheckCatalogRequest& r) {
  auto pass = checkPass(ctx, r.ctx(), r.ns());
  if (!pass) return base::Fail(pass.error());
  const std::vector<store::Suppression> sups = suppressions(ctx, r.ctx());
  struct counts {
    std::int32_t affected = 0;
    std::int32_t accepted = 0;
  };
  std::map<std::string, counts, std::less<>> tally;
  std::set<std::string, std::less<>> seen;
  for (const checks::CheckFinding& f : pass->run.findings) {
    std::string object = f.Rule + '\x1f' + f.Kind + '\x1f' + f.NS + '\x1f' + f.Name;
    if (!seen.insert(std::move(object)).second) continue;
    counts& c = tally[f.Rule];
    if (coveredBy(sups, f) != nullptr) {
      ++c.accepted;
    } else {
      ++c.affected;
    }
  }
  v1::GetCheckCatalogResponse out;
  for (const checks::Rule& rule : checks::Rules()) {
    v1::CheckRule* p = out.add_rules();
    p->set_id(rule.ID);
    p->set_title(rule.Title);
    p->set_why(rule.Why);
    p->set_group(rule.Group);
    p->set_severity(rule.Severity);
    p->set_standard(rule.Standard);
    p->set_docs(rule.Docs);
    if (auto it = tally.find(rule.ID); it != tally.end()) {
      p->set_affected(it->second.affected);
      p->set_accepted(it->second.accepted);
    }
    const bool disabled = pass->disabled.contains(rule.Group);
    p->set_disabled(disabled);
    p->set_waiting(!disabled && ((rule.NeedsUsage && !pass->run.usage_ready) ||
                                 !checks::CanReadKind(*pass->cluster, rule.NeedsKind)));
  }
  out.set_objects_scanned(pass->run.scanned);
  return out;
}

base::Status Service::suppressCheck(const Scope& ctx, const v1::SuppressCheckRequest& r) {
  if (!opts_.store) return base::Fail(Refusal(connect::Code::kFailedPrecondition, 412, "no store configured"));
  if (!r.has_suppression() || r.suppression().rule().empty()) {
    return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "rule is required"));
  }
  const v1::Suppression& s = r.suppression();
  const std::string reason(engine::TrimSpace(s.reason()));
  if (reason.empty()) {
    return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "a reason is required to accept a finding"));
  }
  store::Suppression row{r.ctx(), s.rule(), s.kind(), s.ns(), s.name(), reason, nowUnix()};
  if (auto st = opts_.store->SuppressCheck(store::Context::From(ctx), row); !st) return base::Fail(connErr(st.error()));
  return base::Ok();
}

base::Status Service::unsuppressCheck(const Scope& ctx, const v1::UnsuppressCheckRequest& r) {
  if (!opts_.store) return base::Fail(Refusal(connect::Code::kFailedPrecondition, 412, "no store configured"));
  if (auto st = opts_.store->UnsuppressCheck(store::Context::From(ctx), r.ctx(), r.rule(), r.kind(), r.ns(), r.name());
      !st) {
    return base::Fail(connErr(st.error()));
  }
  return base::Ok();
}

// ---- methods

Service::Reply<v1::GetChecksResponse> Service::GetChecks(connect::CallContext& call, const v1::GetChecksRequest& r) {
  std::function<base::Result<v1::GetChecksResponse>(const Scope&)> fn = [this, r](const Scope& ctx) {
    return getChecks(ctx, r);
  };
  co_return co_await blocking(call, "GetChecks", std::move(fn));
}

Service::Reply<v1::GetCheckCatalogResponse> Service::GetCheckCatalog(connect::CallContext& call,
                                                                     const v1::GetCheckCatalogRequest& r) {
  std::function<base::Result<v1::GetCheckCatalogResponse>(const Scope&)> fn = [this, r](const Scope& ctx) {
    return getCheckCatalog(ctx, r);
  };
  co_return co_await blocking(call, "GetCheckCatalog", std::move(fn));
}

Service::Reply<v1::SuppressCheckResponse> Service::SuppressCheck(connect::CallContext& call,
                                                                 const v1::SuppressCheckRequest& r) {
  std::function<base::Result<v1::SuppressCheckResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::SuppressCheckResponse> {
    if (auto st = suppressCheck(ctx, r); !st) return base::Fail(st.error());
    return v1::SuppressCheckResponse();
  };
  co_return co_await blocking(call, "SuppressCheck", std::move(fn));
}

Service::Reply<v1::UnsuppressCheckResponse> Service::UnsuppressCheck(connect::CallContext& call,
                                                                     const v1::UnsuppressCheckRequest& r) {
  std::function<base::Result<v1::UnsuppressCheckResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::UnsuppressCheckResponse> {
    if (auto st = unsuppressCheck(ctx, r); !st) return base::Fail(st.error());
    return v1::UnsuppressCheckResponse();
  };
  co_return co_await blocking(call, "UnsuppressCheck", std::move(fn));
}

Service::Reply<v1::ListSuppressionsResponse> Service::ListSuppressions(connect::CallContext& call,
                                                                       const v1::ListSuppressionsRequest& r) {
  std::function<base::Result<v1::ListSuppressionsResponse>(const Scope&)> fn =
      [this, r](const Scope& ctx) -> base::Result<v1::ListSuppressionsResponse> {
    v1::ListSuppressionsResponse out;
    for (const store::Suppression& s : suppressions(ctx, r.ctx())) {
      v1::Suppression* p = out.add_suppressions();
      p->set_rule(s.Rule);
      p->set_kind(s.Kind);
      p->set_ns(s.NS);
      p->set_name(s.Name);
      p->set_reason(s.Reason);
      p->set_created(s.Created);
    }
    return out;
  };
  co_return co_await blocking(call, "ListSuppressions", std::move(fn));
}

}  // namespace torvane::rpc
