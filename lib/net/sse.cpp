#include "lib/net/sse.h"

#include <algorithm>

namespace torvane::net {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void AppendLines(std::string& out, std::string_view prefix, std::string_view text) {
  while (true) {
    std::size_t nl = text.find('\n');
    out.append(prefix).append(text.substr(0, nl)).append("\n");
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string FormatSseEvent(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + id.size() + 24);
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  AppendLines(out, "data: ", data);
  out.append("\n");
  return out;
}

std::string FormatSseComment(std::string_view text) {
  std::string out;
  AppendLines(out, ": ", text);
  out.append("\n");
  return out;
}

std::vector<SseEvent> SseParser::Feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  if (!checked_bom_) {
    // The byte-order mark may arrive split over several pieces: hold bytes until it can be decided.
    pending_.append(bytes);
    if (pending_.size() < kBom.size() && kBom.starts_with(pending_)) return out;
    checked_bom_ = true;
    std::string start = std::move(pending_);
    pending_.clear();
    std::string_view rest = start;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    auto more = Feed(rest);
    return more;
  }
  for (char c : bytes) {
    if (last_was_cr_) {
      last_was_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF pair
    }
    if (c == '\n' || c == '\r') {
      last_was_cr_ = (c == '\r');
      Line(pending_, out);
      pending_.clear();
    } else {
      pending_.push_back(c);
    }
  }
  return out;
}

void SseParser::Line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (!data_.empty()) {
      SseEvent ev;
      ev.event = std::move(event_);
      ev.data = std::move(data_);
      ev.data.pop_back();  // the line feed after the last data line
      ev.id = last_id_;
      ev.retry_ms = block_retry_ms_;
      out.push_back(std::move(ev));
    }
    data_.clear();
    event_.clear();
    block_retry_ms_.reset();
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    data_.append(value).push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    if (!value.empty() && value.size() <= 18 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::int64_t ms = 0;
      for (char c : value) ms = ms * 10 + (c - '0');
      retry_ms_ = ms;
      block_retry_ms_ = ms;
    }
  }
}

asio::awaitable<base::Status> SseWriter::Start() {
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-cache, no-transform");
  w_.Header().Set("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
  w_.SetWriteDeadline(std::chrono::steady_clock::now() + frame_deadline_);
  auto st = co_await w_.Flush();
  w_.SetWriteDeadline({});
  if (!st) closed_ = true;
  co_return st;
}

asio::awaitable<base::Status> SseWriter::Send(std::string_view event, std::string_view data, std::string_view id) {
  co_return co_await SendRaw(FormatSseEvent(event, data, id));
}

asio::awaitable<base::Status> SseWriter::SendRaw(std::string_view frame) {
  if (Closed()) co_return base::Fail("event stream closed");
  w_.SetWriteDeadline(std::chrono::steady_clock::now() + frame_deadline_);
  auto st = co_await w_.Write(frame);
  if (st) st = co_await w_.Flush();
  w_.SetWriteDeadline({});
  if (!st) closed_ = true;
  co_return st;
}

}  // namespace torvane::net
