// Connect error codes and how they travel: their wire names ("not_found"), the HTTP status that a
// Connect unary error carries, and the numeric gRPC status. Errors are base::Error values tagged
// "connect" whose reason word is the code name; NewError makes one and CodeOf finds it through any
// depth of wrapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::connect {

enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The tag of errors made by NewError.
inline constexpr std::string_view kErrorTag = "connect";

// "invalid_argument" and so on; "ok" for kOk.
std::string_view CodeName(Code code);
// The code of a wire name; nullopt for a name that is not a code.
std::optional<Code> ParseCode(std::string_view name);
// The HTTP status of a Connect unary error with this code (400 invalid_argument, 404 not_found,
// 499 canceled, 504 deadline_exceeded, ...).
int HttpStatus(Code code);

// An error that reaches the client with this code and message.
base::Error NewError(Code code, std::string message);
// The code of the first error in err's chain made by NewError; kUnknown when there is none.
Code CodeOf(const base::Error& err);
// The message sent to the client: that of the first error in the chain made by NewError, or the
// whole text when there is none.
std::string WireMessage(const base::Error& err);

}  // namespace torvane::connect
