// Errors as values.
//
// Every fallible call returns `base::Result<T>` (an alias of `std::expected<T, base::Error>`), or
// `base::Status` when there is no value. An `Error` is immutable once made and cheap to copy (its
// cause chain is shared). It carries:
//   - the whole text that logs and users see (`Message()`), already including every context prefix;
//   - an optional status code (an HTTP status; 0 when none) that stays visible through any depth of
//     wrapping (`Code()` looks through the causes);
//   - an optional tag naming where the error comes from ("k8s.status", "apierr", "sql.no_rows", ...),
//     which callers test with `Is` or `Find` through the whole chain, the way Go code uses errors.As;
//   - an optional reason word (a Kubernetes status reason such as "NotFound").
//
// Wrapping (`Wrap("store: get setting", err)`) makes a new error whose text is "store: get setting: "
// followed by the cause's text and whose cause is the wrapped error.
//
// Thread safety: Error values are immutable; copies may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace torvane::base {

class Error {
 public:
  // An error with this text, no code and no tag.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error with this status code and text.
  Error(int code, std::string message) : message_(std::move(message)), code_(code) {}

  // Returns a copy of this error carrying the tag (see the header comment).
  Error WithTag(std::string tag) const {
    Error e = *this;
    e.tag_ = std::move(tag);
    return e;
  }
  // Returns a copy of this error carrying the reason word.
  Error WithReason(std::string reason) const {
    Error e = *this;
    e.reason_ = std::move(reason);
    return e;
  }
  // Returns a copy of this error with `cause` as its cause; the text is unchanged.
  Error WithCause(Error cause) const {
    Error e = *this;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // The whole text of the error, prefixes included (what Go's Error() returns).
  const std::string& Message() const { return message_; }
  // This error's own code, else the first non-zero code of its causes; 0 when none has one.
  int Code() const;
  // This error's own code (0 when none), without looking at causes.
  int OwnCode() const { return code_; }
  const std::string& Tag() const { return tag_; }
  const std::string& Reason() const { return reason_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // This error or the first of its causes whose tag equals `tag`; nullptr when none.
  const Error* Find(std::string_view tag) const;
  bool Is(std::string_view tag) const { return Find(tag) != nullptr; }

 private:
  std::string message_;
  int code_ = 0;
  std::string tag_;
  std::string reason_;
  std::shared_ptr<const Error> cause_;
};

// Tag of an error that a Kubernetes API server answered with a Status (set by the API client): its
// own text is the status message exactly as the server sent it, its own code the status code and its
// reason the status reason ("NotFound", "Forbidden", ...).
inline constexpr std::string_view kK8sStatusTag = "k8s.status";

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The success value of a Status.
inline Status Ok() { return {}; }

// An unexpected Error, for `return Fail(...)` in functions returning Result or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(int code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

// A new error "prefix: cause" that wraps `cause` (Go's fmt.Errorf("prefix: %w", cause)).
Error Wrap(std::string_view prefix, Error cause);

// A new error whose text is formatted with fmt and which wraps nothing.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A new error whose text is formatted with fmt and which wraps `cause` (the text is expected to
// contain the cause's text where Go would put %w).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...)).WithCause(std::move(cause));
}

}  // namespace torvane::base

// fmt::format("{}", err) prints the error's text, as Go's %v does.
template <>
struct fmt::formatter<torvane::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const torvane::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
