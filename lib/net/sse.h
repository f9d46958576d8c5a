// Server-sent events: formatting and writing event streams on the server side, and parsing them on
// the client side by the event-stream rules of the HTML standard (fields data/event/id/retry,
// multi-line data, comments, CR/LF/CRLF line ends, a leading byte-order mark).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/net/http.h"

namespace torvane::net {

// One dispatched event.
struct SseEvent {
  std::string event;  // the event type; "" stands for the default type "message"
  std::string data;   // data lines joined with "\n" (no trailing line feed)
  std::string id;     // the last event id in force when the event was dispatched
  // The reconnection time from a "retry" field seen in this event's block, if any.
  std::optional<std::int64_t> retry_ms;

  bool operator==(const SseEvent&) const = default;
};

// The wire text of one event: "event: <type>\n" when the type is set, "id: <id>\n" when set, one
// "data: <line>\n" per line of data (a "\n" in data starts a new line; an empty data still gives one
// "data: \n"), and a blank line. Types and ids must not contain line breaks.
std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id = "");

// A comment line (": text\n\n"), e.g. a keep-alive ping that clients ignore.
std::string FormatSseComment(std::string_view text);

// Incremental parser: feed bytes as they arrive, in pieces of any size, and collect the events that
// complete. The "id" and "retry" state persists across events as the standard says. An event with no
// data lines is not dispatched; an id containing NUL is ignored; a retry that is not all ASCII digits
// is ignored. Not thread-safe.
class SseParser {
 public:
  // Consumes `bytes`; returns the events completed by them (in order).
  std::vector<SseEvent> Feed(std::string_view bytes);
  // The last event id in force (what a client would send as Last-Event-ID).
  const std::string& LastEventId() const { return last_id_; }
  // The reconnection time last set by a retry field, if any.
  std::optional<std::int64_t> RetryMs() const { return retry_ms_; }

 private:
  void Line(std::string_view line, std::vector<SseEvent>& out);

  std::string pending_;       // bytes of an unfinished line
  bool checked_bom_ = false;  // whether the stream's first bytes were looked at for a BOM
  bool last_was_cr_ = false;  // the previous chunk ended with CR (a following LF belongs to it)
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::string last_id_;
  std::optional<std::int64_t> retry_ms_;
  std::optional<std::int64_t> block_retry_ms_;
};

// Writes an event stream on a response. Start sends the status 200 and the headers
// "Content-Type: text/event-stream", "Cache-Control: no-cache, no-transform" and
// "X-Accel-Buffering: no" at once. Every Send writes one frame under its own write deadline and
// flushes it; once a frame fails, the writer is closed and every later Send fails without writing.
class SseWriter {
 public:
  explicit SseWriter(ResponseWriter& w, std::chrono::milliseconds frame_deadline = std::chrono::seconds(45))
      : w_(w), frame_deadline_(frame_deadline) {}

  // Sets the headers and flushes the status line and headers.
  asio::awaitable<base::Status> Start();
  // Writes one event (FormatSseEvent) and flushes it.
  asio::awaitable<base::Status> Send(std::string_view event, std::string_view data, std::string_view id = "");
  // Writes already formatted frame text and flushes it.
  asio::awaitable<base::Status> SendRaw(std::string_view frame);
  // Whether a frame failed (or the client left); later Sends do nothing.
  bool Closed() const { return closed_ || w_.ClientGone(); }

 private:
  ResponseWriter& w_;
  std::chrono::milliseconds frame_deadline_;
  bool closed_ = false;
};

}  // namespace torvane::net
