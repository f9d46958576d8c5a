// What every method of the RPC service shares: the context lookup (`cluster`), the mapping of
// status-coded errors to Connect codes (`connErr`), the check of an object reference's kind
// (`checkRefKind`) and the per-context read-only guard (`ReadOnlyGuard`), which fails closed.
//
// The service's own refusals are Refusal errors (refusal.h): their Connect code directly and, as
// their cause, the status-coded error of the same message (so the HTTP front finds a status for
// them too); errors of the cluster operations go through connErr.
//
// Thread safety: the free functions are pure; a ReadOnlyGuard may be used from any thread (it reads
// the store on every call and keeps nothing).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/runtime.h"
#include "lib/connect/code.h"
#include "src/kube/registry.h"
#include "src/rpc/refusal.h"
#include "src/store/store.h"
#include "torvane/v1/torvane.pb.h"

namespace torvane::rpc {

// The settings key of the read-only contexts: a JSON array of context names.
inline constexpr std::string_view kReadOnlyClustersKey = "ui.readonly-clusters";

// The Connect error for an error of a cluster, store or AI operation: the first status-coded error
// (apierr) in its chain decides the code (400 invalid_argument, 401 unauthenticated, 403
// permission_denied, 404 not_found, 409 aborted, 412 failed_precondition, 429 resource_exhausted,
// 499 canceled, 502, 503 and 504 unavailable, any other internal) and becomes the cause, so the
// client sees its message without the prefixes that wrapped it; without one, internal with the
// whole error as its cause.
base::Error connErr(const base::Error& err);

// Guards the methods that take an ObjectRef: a reference with `generic` set must name a resource key
// ("group/version/resource" or "version/resource"), never a core kind id; both refusals are
// invalid_argument. No reference, or `generic` unset, passes.
base::Status checkRefKind(const v1::ObjectRef* ref);

// The connected cluster of a context, built on first use. An empty name is invalid_argument "ctx
// required"; the registry's errors go through connErr.
base::Result<kube::ClusterPtr> cluster(kube::Registry& reg, const std::string& name);

// The per-context read-only guard over the setting "ui.readonly-clusters", read on every call.
class ReadOnlyGuard {
 public:
  // `store` may be null: every named context is then read-only.
  explicit ReadOnlyGuard(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // Whether writes to the context are refused: false for an empty name; true without a store, when
  // the setting cannot be read, or when it is set but neither a JSON array of strings nor JSON null
  // (the empty list, as SetPref reads it); otherwise whether the array holds the name exactly.
  bool ReadOnly(const std::shared_ptr<base::Context>& ctx, std::string_view context_name) const;
  // permission_denied "%q is marked read-only in Settings — ..." when ReadOnly holds.
  base::Status GuardWrite(const std::shared_ptr<base::Context>& ctx, std::string_view context_name) const;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace torvane::rpc
