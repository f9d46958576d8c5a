// How the hub and the mute operations refuse a request: a Connect error with its code, carrying the
// status-coded error of the same message as its cause, so that the code reaches the client as it is
// whichever layer looks at it.
#pragma once

#include <string>

#include "lib/connect/code.h"
#include "src/kube/apierr/apierr.h"

namespace torvane::rpc {

inline base::Error Refusal(connect::Code code, int status, std::string message) {
  base::Error cause = apierr::New(status, message);
  return connect::NewError(code, std::move(message)).WithCause(std::move(cause));
}

}  // namespace torvane::rpc
