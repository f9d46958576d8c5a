#include "lib/connect/code.h"

#include <array>

namespace torvane::connect {
namespace {

constexpr std::array<std::string_view, 17> kNames = {
    "ok",        "canceled",          "unknown",           "invalid_argument", "deadline_exceeded",
    "not_found", "already_exists",    "permission_denied", "resource_exhausted",
    "failed_precondition",            "aborted",           "out_of_range",     "unimplemented",
    "internal",  "unavailable",       "data_loss",         "unauthenticated",
};

}  // namespace

std::string_view CodeName(Code code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : "unknown";
}

std::optional<Code> ParseCode(std::string_view name) {
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) {
      return static_cast<Code>(i);
    }
  }
  return std::nullopt;
}

int HttpStatus(Code code) {
  switch (code) {
    case Code::kOk: return 200;
    case Code::kCanceled: return 499;
    case Code::kUnknown: return 500;
    case Code::kInvalidArgument: return 400;
    case Code::kDeadlineExceeded: return 504;
    case Code::kNotFound: return 404;
    case Code::kAlreadyExists: return 409;
    case Code::kPermissionDenied: return 403;
    case Code::kResourceExhausted: return 429;
    case Code::kFailedPrecondition: return 400;
    case Code::kAborted: return 409;
    case Code::kOutOfRange: return 400;
    case Code::kUnimplemented: return 501;
    case Code::kInternal: return 500;
    case Code::kUnavailable: return 503;
    case Code::kDataLoss: return 500;
    case Code::kUnauthenticated: return 401;
  }
  return 500;
}

base::Error NewError(Code code, std::string message) {
  return base::Error(std::move(message)).WithTag(std::string(kErrorTag)).WithReason(std::string(CodeName(code)));
}

Code CodeOf(const base::Error& err) {
  const base::Error* e = err.Find(kErrorTag);
  if (e == nullptr) {
    return Code::kUnknown;
  }
  return ParseCode(e->Reason()).value_or(Code::kUnknown);
}

std::string WireMessage(const base::Error& err) {
  const base::Error* e = err.Find(kErrorTag);
  return e != nullptr ? e->Message() : err.Message();
}

}  // namespace torvane::connect
