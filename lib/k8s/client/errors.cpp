#include "lib/k8s/client/errors.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace torvane::k8s {
namespace json = boost::json;

namespace {

// The reason the reference client assumes for a code when the body is not a Status.
std::string ReasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

std::string GenericMessage(int code, std::string_view body) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "Unauthorized";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 406: return "the server was unable to respond with a content type that the client supports";
    case 409: return "the server reported a conflict";
    case 410: return "the server reported that the resource is gone";
    case 415: return "the server does not support the media type sent by the client";
    case 422: return "the server rejected our request due to an error in our request";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 503: return "the server is currently unable to handle the request";
    case 504: return "the server was unable to return a response in the time allotted, but may still be processing the request";
    default: break;
  }
  std::string text(body.substr(0, 256));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (code == 500 || code == 502) {
    return fmt::format("an error on the server (\"{}\") has prevented the request from succeeding", text);
  }
  return fmt::format("the server responded with the status code {} but did not return more information", code);
}

// The cause kept beside a Status error when its details say the resource version is ahead of the
// server (the text stays the Status message).
base::Error TooLargeCauseError() {
  return base::Error("Too large resource version").WithTag(std::string(kTooLargeResourceVersionTag));
}

// Whether a Status object's details.causes name "ResourceVersionTooLarge" (or, as servers before
// that reason did, carry the message "Too large resource version").
bool TooLargeCause(const json::object& status) {
  const auto* details = status.if_contains("details");
  if (!details || !details->is_object()) return false;
  const auto* causes = details->as_object().if_contains("causes");
  if (!causes || !causes->is_array()) return false;
  for (const auto& c : causes->as_array()) {
    if (!c.is_object()) continue;
    const auto* reason = c.as_object().if_contains("reason");
    const auto* message = c.as_object().if_contains("message");
    if (reason && reason->is_string() && reason->as_string() == "ResourceVersionTooLarge") return true;
    if (message && message->is_string() && message->as_string() == "Too large resource version") return true;
  }
  return false;
}

}  // namespace

std::optional<base::Error> ErrorFromStatusJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  auto str = [&](std::string_view k) -> std::string {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  if (str("kind") != "Status" || str("status") == "Success") return std::nullopt;
  int code = 0;
  if (auto* c = o.if_contains("code"); c && c->is_number()) code = static_cast<int>(c->to_number<double>());
  std::string reason = str("reason");
  std::string message = str("message");
  if (message.empty()) message = GenericMessage(code, "");
  base::Error err = base::Error(code, message).WithReason(reason).WithTag(std::string(base::kK8sStatusTag));
  if (TooLargeCause(o)) err = err.WithCause(TooLargeCauseError());
  return err;
}

base::Error ErrorFromResponse(int code, std::string_view body, std::string_view content_type) {
  if (content_type.find("json") != std::string_view::npos || body.starts_with("{")) {
    if (auto e = ErrorFromStatusJson(body)) {
      if (e->OwnCode() == 0) {
        base::Error fixed =
            base::Error(code, e->Message()).WithReason(e->Reason()).WithTag(std::string(base::kK8sStatusTag));
        return e->Cause() ? fixed.WithCause(*e->Cause()) : fixed;
      }
      return *e;
    }
  }
  return base::Error(code, GenericMessage(code, body))
      .WithReason(ReasonForCode(code))
      .WithTag(std::string(base::kK8sStatusTag));
}

std::string_view StatusReason(const base::Error& err) {
  const base::Error* e = err.Find(base::kK8sStatusTag);
  return e ? std::string_view(e->Reason()) : std::string_view();
}

int StatusCode(const base::Error& err) {
  const base::Error* e = err.Find(base::kK8sStatusTag);
  return e ? e->OwnCode() : 0;
}

namespace {
// reason matches, or the reason is unknown and the code matches (as the reference client decides)
bool Match(const base::Error& err, std::string_view reason, int code) {
  const base::Error* e = err.Find(base::kK8sStatusTag);
  if (!e) return false;
  if (e->Reason() == reason) return true;
  return e->Reason().empty() && e->OwnCode() == code;
}
}  // namespace

bool IsNotFound(const base::Error& err) { return Match(err, "NotFound", 404); }
bool IsAlreadyExists(const base::Error& err) { return Match(err, "AlreadyExists", 0); }
bool IsForbidden(const base::Error& err) { return Match(err, "Forbidden", 403); }
bool IsUnauthorized(const base::Error& err) { return Match(err, "Unauthorized", 401); }
bool IsConflict(const base::Error& err) { return Match(err, "Conflict", 409); }
bool IsGone(const base::Error& err) { return Match(err, "Gone", 410) || Match(err, "Expired", 0); }
bool IsMethodNotSupported(const base::Error& err) { return Match(err, "MethodNotAllowed", 405); }
bool IsTooManyRequests(const base::Error& err) {
  return Match(err, "TooManyRequests", 429) || StatusCode(err) == 429;
}
bool IsInvalid(const base::Error& err) { return Match(err, "Invalid", 422); }
bool IsTimeout(const base::Error& err) {
  return Match(err, "Timeout", 504) || err.Is(kTimeoutTag);
}
bool IsCanceled(const base::Error& err) { return err.Is(kCanceledTag); }
bool IsResourceVersionTooLarge(const base::Error& err) {
  if (err.Is(kTooLargeResourceVersionTag)) return true;
  const base::Error* e = err.Find(base::kK8sStatusTag);
  return e && Match(*e, "Timeout", 504) && e->Message().find("Too large resource version") != std::string::npos;
}

base::Error CanceledError() { return base::Error("context canceled").WithTag(std::string(kCanceledTag)); }
base::Error TimeoutError(std::string_view what) {
  return base::Error(std::string(what)).WithTag(std::string(kTimeoutTag));
}

base::Error InvalidRequestError(std::string message) {
  return base::Error(400, std::move(message)).WithTag(std::string(kInvalidRequestTag));
}

bool IsInvalidRequest(const base::Error& err) { return err.Is(kInvalidRequestTag); }

bool IsOverdueWatch(const base::Error& err) { return err.Is(kOverdueWatchTag); }

FailureKind KindOf(const base::Error& err) {
  if (IsCanceled(err)) return FailureKind::kCanceled;
  if (IsInvalidRequest(err)) return FailureKind::kInvalidRequest;
  if (err.Is(kCredentialTag)) return FailureKind::kCredential;
  if (err.Is(kTlsVerifyTag)) return FailureKind::kTlsVerify;
  // An ERROR event in a watch is the server's word, however the watch ended.
  if (StatusCode(err) != 0) return FailureKind::kStatus;
  if (IsOverdueWatch(err)) return FailureKind::kOverdueWatch;
  if (err.Is(kUndecodableTag)) return FailureKind::kUndecodable;
  if (err.Is(kWatchCutTag) || err.Is(kStreamResetTag)) return FailureKind::kWatchCut;
  return FailureKind::kUnanswered;
}

base::Error Marked(base::Error err, std::string_view tag) {
  std::string text = err.Message();
  return base::Error(std::move(text)).WithTag(std::string(tag)).WithCause(std::move(err));
}

bool IsUnanswered(const base::Error& err) { return KindOf(err) == FailureKind::kUnanswered; }

}  // namespace torvane::k8s
