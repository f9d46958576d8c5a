#include "src/rpc/frame.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/core_kinds.h"

namespace torvane::rpc {

namespace {

connect::Code codeFor(int status) {
  switch (status) {
    case 400: return connect::Code::kInvalidArgument;
    case 401: return connect::Code::kUnauthenticated;
    case 403: return connect::Code::kPermissionDenied;
    case 404: return connect::Code::kNotFound;
    case 409: return connect::Code::kAborted;
    case 412: return connect::Code::kFailedPrecondition;
    case 429: return connect::Code::kResourceExhausted;
    case 499: return connect::Code::kCanceled;
    case 502:
    case 503:
    case 504: return connect::Code::kUnavailable;
    default: return connect::Code::kInternal;
  }
}

// A JSON array of strings holding the name; nullopt when the text is no such array. JSON null is
// the empty list, as parseClusterList reads it (SetPref stores what it accepted).
std::optional<bool> listHolds(std::string_view text, std::string_view name) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (!ec && v.is_null()) return false;
  if (ec || !v.is_array()) return std::nullopt;
  bool found = false;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return std::nullopt;
    found = found || e.get_string() == name;
  }
  return found;
}

}  // namespace

base::Error connErr(const base::Error& err) {
  if (const base::Error* coded = apierr::As(err)) {
    return connect::NewError(codeFor(coded->OwnCode()), coded->Message()).WithCause(*coded);
  }
  return connect::NewError(connect::Code::kInternal, err.Message()).WithCause(err);
}

base::Status checkRefKind(const v1::ObjectRef* ref) {
  if (ref == nullptr || !ref->generic()) return base::Ok();
  const std::string& kind = ref->kind();
  if (kube::CoreKindByID(kind)) {
    return base::Fail(
        Refusal(connect::Code::kInvalidArgument, 400,
                fmt::format("ref.generic is set but kind {} is a core kind id, not a group/version/resource "
                            "— one of the two is wrong, and guessing which would resolve this call "
                            "against an object the caller did not name",
                            base::Quote(kind))));
  }
  if (kind.find('/') == std::string::npos) {
    return base::Fail(Refusal(connect::Code::kInvalidArgument, 400,
                              fmt::format("ref.generic is set but kind {} is not a group/version/resource key (want "
                                          "group/version/resource, or version/resource for a core group)",
                                          base::Quote(kind))));
  }
  return base::Ok();
}

base::Result<kube::ClusterPtr> cluster(kube::Registry& reg, const std::string& name) {
  if (name.empty()) return base::Fail(Refusal(connect::Code::kInvalidArgument, 400, "ctx required"));
  auto c = reg.Get(name);
  if (!c) return base::Fail(connErr(c.error()));
  return *c;
}

bool ReadOnlyGuard::ReadOnly(const std::shared_ptr<base::Context>& ctx, std::string_view context_name) const {
  if (context_name.empty()) return false;
  if (!store_) return true;
  auto value = store_->GetSetting(store::Context::From(ctx), kReadOnlyClustersKey);
  if (!value) return true;
  if (value->empty()) return false;
  return listHolds(*value, context_name).value_or(true);
}

base::Status ReadOnlyGuard::GuardWrite(const std::shared_ptr<base::Context>& ctx, std::string_view context_name) const {
  if (!ReadOnly(ctx, context_name)) return base::Ok();
  return base::Fail(Refusal(connect::Code::kPermissionDenied, 403,
                            fmt::format("{} is marked read-only in Settings — no changes will be made from Torvane. "
                                        "Clear the read-only flag for this context if you meant to do this",
                                        base::Quote(context_name))));
}

}  // namespace torvane::rpc
