// API errors of the Kubernetes client. A `Status` body from the API server becomes a base::Error
// tagged base::kK8sStatusTag whose own text is the status message exactly, own code the status code
// and reason the status reason; answers without a Status body get the generic text the reference
// client uses for that code. Failures of the client itself that callers must tell apart are tagged
// too: a call canceled through its Context (kCanceledTag, "context canceled") and a call that ran
// out of time (kTimeoutTag, "... context deadline exceeded ...").
//
// The Is* helpers look through wrapping (Error::Find), like Go's errors.As.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::k8s {

// Tag of a request the client refused to send (InvalidRequestError): a part of it does not have
// the form the API server gives that part. Such an error carries status code 400 and means that
// nothing went over the wire.
inline constexpr std::string_view kInvalidRequestTag = "k8s.invalid_request";

// The same tags as base::kCanceledTag and base::kDeadlineTag (lib/base/runtime.h), so that callers
// test client errors and their own scopes' errors alike.
inline constexpr std::string_view kCanceledTag = "context.canceled";
inline constexpr std::string_view kTimeoutTag = "context.deadline";
// Tags that say what kind of failure an error is (see FailureKind); each marks an error whose text
// and code stay those of the failure, kept as its cause (Marked).
// A watch the server answered and that broke, or ended within its first second having delivered
// nothing, before its end.
inline constexpr std::string_view kWatchCutTag = "k8s.watch.cut";
// A request whose HTTP/2 stream the server reset (RST_STREAM): it was there to take the request.
inline constexpr std::string_view kStreamResetTag = "k8s.http2.reset";
// An answer (a list, a watch event) that cannot be decoded.
inline constexpr std::string_view kUndecodableTag = "k8s.undecodable";
// The exec credential plugin failed to hand out a credential.
inline constexpr std::string_view kCredentialTag = "k8s.credential";
// The server's certificate failed verification.
inline constexpr std::string_view kTlsVerifyTag = "k8s.tls.verify";
// Tag of the error an informer reports for a watch it ended itself because the watch outlived the
// time it asked the server for (OverdueWatchError).
inline constexpr std::string_view kOverdueWatchTag = "k8s.watch.overdue";
// Tag of the cause attached to a Status error whose details name "ResourceVersionTooLarge".
inline constexpr std::string_view kTooLargeResourceVersionTag = "k8s.cause.ResourceVersionTooLarge";

// The error of an HTTP answer with status `code` and this body (a Status JSON or anything else).
base::Error ErrorFromResponse(int code, std::string_view body, std::string_view content_type);
// The error for a decoded Status object given as JSON text; nullopt when it is not a failure Status.
std::optional<base::Error> ErrorFromStatusJson(std::string_view json);

// The status reason of an API error ("" when `err` carries none).
std::string_view StatusReason(const base::Error& err);
// The status code of an API error (0 when `err` is not one).
int StatusCode(const base::Error& err);

bool IsNotFound(const base::Error& err);
bool IsAlreadyExists(const base::Error& err);
bool IsForbidden(const base::Error& err);
bool IsUnauthorized(const base::Error& err);
bool IsConflict(const base::Error& err);
// 410 Gone, including the "Expired" reason of too old resource versions and continue tokens.
bool IsGone(const base::Error& err);
// The server has not reached the resource version asked for (504 Timeout whose details name the
// cause "ResourceVersionTooLarge", or, from servers before that cause existed, whose text says
// "Too large resource version"): a version from another life of the server, or from a server
// still catching up. As after a 410, the cure is a list without a version.
bool IsResourceVersionTooLarge(const base::Error& err);
bool IsMethodNotSupported(const base::Error& err);
bool IsTooManyRequests(const base::Error& err);
bool IsInvalid(const base::Error& err);
// The server's time-outs (reason Timeout, 504) and the client's own (kTimeoutTag).
bool IsTimeout(const base::Error& err);
bool IsCanceled(const base::Error& err);
// A request the client refused before sending it (kInvalidRequestTag).
bool IsInvalidRequest(const base::Error& err);
// No answer at all from the server (a refused, reset or timed-out connection, no route), as opposed
// to any other kind of failure (KindOf is kUnanswered).
bool IsUnanswered(const base::Error& err);

// A watch the client ended itself because it outlived the time it asked for (kOverdueWatchTag).
bool IsOverdueWatch(const base::Error& err);

// What kind of failure an error of the client is, for callers that report failures by their kind.
enum class FailureKind {
  kUnanswered,     // no answer at all: the connection was refused, reset or timed out, no route
  kStatus,         // the server answered with an error status
  kWatchCut,       // the server took the watch and cut it: answered and then broken (kWatchCutTag),
                   // or its stream reset (kStreamResetTag)
  kOverdueWatch,   // a watch held silent past its time (kOverdueWatchTag)
  kUndecodable,    // an answer or event that cannot be decoded (kUndecodableTag)
  kCredential,     // the exec credential plugin failed (kCredentialTag)
  kTlsVerify,      // the server's certificate failed verification (kTlsVerifyTag)
  kCanceled,       // the caller canceled the call
  kInvalidRequest  // the client refused to send the request
};
FailureKind KindOf(const base::Error& err);

// `err` with its text and code unchanged, tagged `tag`; `err` is kept as the cause, so that its
// own tag is still found.
base::Error Marked(base::Error err, std::string_view tag);

// Errors the client makes for its own failures.
base::Error CanceledError();
base::Error TimeoutError(std::string_view what);
// An error with code 400 and this text, tagged kInvalidRequestTag.
base::Error InvalidRequestError(std::string message);

}  // namespace torvane::k8s
