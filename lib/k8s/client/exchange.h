// One request and its answer as it arrives, shared between the connection that carries it (HTTP/1.1
// or an HTTP/2 stream, on a network thread) and the one consumer that reads it (a blocking caller, or
// an informer on the shared workers). Internal to the API client.
//
// The body arrives into a buffer that the consumer takes whole (Take swaps buffers, nothing is copied)
// and parses in place: the buffer always has kParsePadding spare bytes behind the body. In stream mode
// the unread bytes are flow-controlled: the connection tells the server how much more it may send only
// as the consumer takes bytes (HTTP/2 WINDOW_UPDATE of that stream; HTTP/1.1 reads the socket only
// while fewer than kStreamWindow bytes wait), so a slow consumer holds back its own stream and nothing
// else. In whole mode every byte is accepted as it comes, and the consumer is woken for the head and
// the end only, not for each piece of the body.
//
// Thread safety: every method may be called from any thread; the consumer's methods by one consumer
// at a time. No lock is held while the notify function or a connection hook runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/client/context.h"
#include "lib/k8s/object.h"

namespace torvane::k8s {

// The unread bytes a stream-mode answer may hold before the server is held back (the HTTP/2 stream
// window). Smaller than the reference client's 4 MiB: it bounds what a slow reader holds per stream,
// and list pages are read several at a time.
inline constexpr std::size_t kStreamWindow = 1u << 20;
// The least a stream's window may be: HTTP/2's default initial window, which every stream is opened
// with (whether or not the server acknowledged the SETTINGS yet) and widened from to its own as its
// request goes out.
inline constexpr std::size_t kMinStreamWindow = 65535;

struct HttpRequest {
  std::string method = "GET";
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A whole answer whose body grows beyond this many bytes fails with "<what>: body limit exceeded"
  // and the request is dropped, over HTTP/1.1 and HTTP/2 alike. (A stream-mode answer is bounded by
  // its flow control instead; over HTTP/1.1 the limit counts there too.)
  std::uint64_t max_body = kMaxBody;
};

struct ResponseHead {
  int status = 0;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // When the head reached the exchange (steady clock, set by Exchange::SetHead). A streamed answer
  // has run from here, whatever its request waited for before it went out (a rate-limit token, an
  // exec credential plugin, a Retry-After).
  std::chrono::steady_clock::time_point arrived{};
  // The first value of a header (names compare case-insensitively), "" when absent.
  std::string Header(std::string_view name) const;
};

struct ExchangeOptions {
  // Stream mode (flow-controlled, read as it comes) rather than a whole answer.
  bool stream = false;
  // The consumer (its notify function, or a blocked Wait) is woken once this many unread bytes are
  // there (and for the head, the first body bytes and the end whatever the count). Batches the
  // wake-ups of bulk readers while letting them see the start of the body (a list's continue token)
  // at once. In stream mode at most half the window, or the server is held back short of a batch.
  std::size_t wake_bytes = 1;
  // Stream mode: the unread bytes that hold the server back, 0 for kStreamWindow; at least
  // kMinStreamWindow. A reader that may stop long before the end asks for less, so that little
  // is sent in vain.
  std::size_t window = 0;
  std::size_t StreamWindow() const {
    return !stream || window == 0 ? kStreamWindow : std::max(window, kMinStreamWindow);
  }
};

class Exchange {
 public:
  Exchange(std::string what, HttpRequest req, ExchangeOptions opts);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // "Get \"https://host:port/path\"": the prefix of the exchange's error texts.
  const std::string& what() const { return what_; }
  const HttpRequest& request() const { return req_; }
  const ExchangeOptions& options() const { return opts_; }

  // --- the consumer's side ---

  struct State {
    bool head = false;   // the response head arrived
    bool ended = false;  // the answer is complete, or failed (then `error`)
    std::optional<base::Error> error;
    std::size_t unread = 0;  // body bytes waiting for Take
  };
  State Poll() const;
  // The response head; valid once State::head.
  ResponseHead Head() const;
  // Replaces `buf` by the unread body bytes and keeps the old buffer's storage for later bytes.
  // Afterwards buf.capacity() >= buf.size() + kParsePadding (see Padded).
  void Take(std::string& buf);
  // Sets the function run (on a network thread, with no lock held) after changes that concern the
  // consumer; it must not block. Null clears it.
  void SetNotify(std::function<void()> fn);
  // Blocks until `done(state)` holds, the context is canceled or `deadline` passes (whichever is
  // first); returns the last state seen. With ExchangeOptions::wake_bytes above 1, `done` is looked
  // at only when the consumer would be woken (head, first bytes, each batch, end).
  State Wait(const Context& ctx, Context::TimePoint deadline, const std::function<bool(const State&)>& done);
  // Ends the exchange with `why` (CanceledError by default) unless it ended already, and tells the
  // connection to drop the request (HTTP/2 resets the stream, HTTP/1.1 closes the connection).
  void Cancel(std::optional<base::Error> why = std::nullopt);
  // Gives the exchange a buffer (its storage is reused for the body) before the answer arrives.
  void GiveBuffer(std::string buf);

  // --- the connection's side ---

  // How the connection learns that the consumer took bytes (flow control) or canceled; each runs on
  // the consumer's thread and must only post work to the connection.
  struct Link {
    std::function<void(std::size_t)> taken;
    std::function<void()> cancel;
  };
  // Binds the exchange to the connection that sends it; false when it ended meanwhile (canceled).
  bool Attach(Link link);
  // Forgets the connection (before the exchange is sent again on another one).
  void Detach();
  void SetHead(ResponseHead head);
  void Append(const char* data, std::size_t n);
  void End();
  void Fail(base::Error err);
  bool Ended() const;
  // Whether the answer has begun (head or body bytes seen): then sending it again is no longer safe.
  bool Begun() const;
  // Attempts so far (a request refused unprocessed, or sent on a stale connection, is sent again).
  int attempts = 0;

 private:
  // Runs after a change, and releases `lock`: wakes a blocked consumer (of a batching exchange only
  // when `wake`), and the notify function when `wake`.
  void Changed(std::unique_lock<std::mutex>& lock, bool wake);

  const std::string what_;
  const HttpRequest req_;
  const ExchangeOptions opts_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::function<void()> notify_;
  Link link_;
  bool head_arrived_ = false;
  ResponseHead head_;
  std::string body_;  // unread body bytes
  std::uint64_t received_ = 0;  // body bytes appended so far
  bool ended_ = false;
  bool begun_ = false;
  bool taken_ = false;  // the consumer took body bytes before
  std::optional<base::Error> error_;
};

// Appends kParsePadding spaces after a taken buffer's bytes without moving them and returns the view
// of the bytes alone, which Object::ParsePadded may then read.
std::string_view Padded(std::string& buf);

// The time-out error of a call: "<what>: context deadline exceeded".
base::Error DeadlineError(const std::string& what);
// Why a call whose context ended failed: its deadline passed, or it was canceled.
base::Error Ended(const Context& ctx, const std::string& what);

}  // namespace torvane::k8s
