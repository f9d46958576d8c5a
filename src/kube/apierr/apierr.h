// The status-coded error of the daemon: an error that carries the HTTP status the HTTP front answers
// with (and that the RPC layer maps to a Connect code). Code deep in the cluster layer says what kind
// of failure happened (400 bad request, 404 not found, 409 conflict, 502 upstream unreachable, ...)
// by making one with New; errors the Kubernetes API server answered keep the server's own code and
// message through FromK8s.
//
// An apierr error is a base::Error tagged kTag whose own code is the status; its text is the message
// alone. Wrapping it with context prefixes keeps it findable (As) and keeps its code (Code()).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::apierr {

inline constexpr std::string_view kTag = "apierr";

// An error with exactly this code and message (no defaulting, no formatting).
base::Error New(int code, std::string message);

// The status-coded error itself when `err` is one or wraps one at any depth; failing that, a
// request the Kubernetes client refused to send (k8s::kInvalidRequestTag, code 400) or a thread the
// process refused to start (base::kThreadRefusedTag, code 503: the request may succeed when tried
// again) found the same way; nullptr otherwise.
const base::Error* As(const base::Error& err);

// The HTTP status for an error: the code of the status-coded error found in its chain, else 500.
int HTTPStatus(const base::Error& err);

// When `err` is, or wraps at any depth, an error the Kubernetes API server answered with a Status
// (tag base::kK8sStatusTag), a new status-coded error with that status's own code and own message,
// exactly as the server sent them (outer prefixes are dropped); any other error unchanged.
base::Error FromK8s(const base::Error& err);
// No error in, no error out.
base::Status FromK8s(const base::Status& st);
template <typename T>
base::Result<T> FromK8s(base::Result<T> r) {
  if (r.has_value()) return r;
  return base::Fail(FromK8s(r.error()));
}

}  // namespace torvane::apierr
