// HTTP/1.1 connections: Beast parses requests; responses are framed here (Content-Length for a
// response sent in one piece, chunked once the handler flushes).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/base/log.h"
#include "lib/net/server_conn.h"
#include "lib/net/tcp_acked.h"

namespace torvane::net::detail {

namespace {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

constexpr std::size_t kWriteBufferBytes = 32 * 1024;
// A header field name or value this long or longer is refused with 431 (nghttp2's header decoder
// ends an HTTP/2 connection on a field longer than this).
constexpr std::size_t kMaxFieldBytes = 64 * 1024;
// Pipelined requests a connection serves in a row before it lets others run.
constexpr int kPipelineBurst = 8;
// How often a body read that waits for the server's buffer budget looks again.
constexpr auto kBudgetPoll = std::chrono::milliseconds(50);
// Bytes of a body reserved up front, whatever Content-Length promises: the rest grows as it arrives.
constexpr std::size_t kBodyReserveBytes = 64 * 1024;
// After an answer from the request's head, what the client still sends is read and dropped for at
// most this long and this much before the connection closes (see LingerClose).
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Parses one request straight into a Request: method, target, header fields and body (Beast's own
// field container cannot hold a field of 64 KiB or more and throws on one).
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::system::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override {
    ec = http::error::bad_version;  // never called for requests
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name.size() >= kMaxFieldBytes || value.size() >= kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    req_.headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReserveBytes)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& req_;
  int version_ = 0;
};

// Whether the header block at the start of the unparsed bytes holds a line feed without its carriage
// return. The parser waits for CRLF CRLF and would only time out on such a request. Bytes after the
// block (a body, a pipelined request) are not looked at. `scanned` carries the bytes already looked
// at between calls.
bool HasBareLf(const boost::beast::flat_buffer& buffer, std::size_t& scanned) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (scanned > data.size()) scanned = 0;  // the parser consumed bytes: look at all again
  std::size_t end = data.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
  end = end == std::string_view::npos ? data.size() : end + 4;
  for (std::size_t i = scanned; i < end; ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  }
  scanned = end;
  return false;
}

// Whether the peer closed or reset the connection, even with bytes still unread before its FIN.
bool PeerEnded(tcp::socket& socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// Holds the bytes of one request body against the server's buffer budget.
class BodyHold {
 public:
  explicit BodyHold(BufferBudget& budget) : budget_(budget) {}
  ~BodyHold() { budget_.Give(held_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  // Accounts for the body having grown to `size` bytes.
  void Grow(std::size_t size) {
    if (size > held_) budget_.Take(size - held_);
    held_ = std::max(held_, size);
  }

 private:
  BufferBudget& budget_;
  std::size_t held_ = 0;
};

class Http1Writer final : public ResponseWriter {
 public:
  // `gone`, when given, is the request's signal, fired by Abort.
  Http1Writer(Conn& conn, bool head, bool http10, bool keep_alive, GoneSignal* gone = nullptr)
      : conn_(conn), head_(head), http10_(http10), keep_alive_(keep_alive), gone_(gone) {}

  Headers& Header() override { return header_; }
  Headers& Trailer() override { return trailer_; }
  void WriteHeader(int status) override {
    if (!headers_sent_) status_ = status;
  }
  int StatusCode() const override { return status_; }
  bool HeadersSent() const override { return headers_sent_; }
  bool ClientGone() const override { return failed_.has_value(); }
  bool IsHttp2() const override { return false; }
  std::int64_t BytesWritten() const override { return bytes_; }
  std::optional<std::uint64_t> Acked() const override { return detail::AckedBytes(conn_.socket.native_handle()); }
  void SetWriteDeadline(Clock::time_point deadline) override { deadline_ = deadline; }
  void SetWriteTimeout(std::chrono::milliseconds limit) override { timeout_ = limit; }

  asio::awaitable<base::Status> Write(std::string_view data) override {
    if (failed_) co_return base::Fail(*failed_);
    bytes_ += static_cast<std::int64_t>(data.size());
    if (head_ || !BodyAllowed(status_)) co_return base::Ok();
    // A piece as large as the buffer goes out from where it lies, after what is buffered: megabytes
    // copied into the buffer would only be touched once more.
    if (data.size() >= kWriteBufferBytes) co_return co_await Send(false, data);
    pending_.append(data);
    if (pending_.size() >= kWriteBufferBytes) co_return co_await Send(false);
    co_return base::Ok();
  }

  asio::awaitable<base::Status> Flush() override {
    if (failed_) co_return base::Fail(*failed_);
    co_return co_await Send(false);
  }

  // Ends the response after the handler returned.
  asio::awaitable<base::Status> Finish() {
    finished_ = true;
    if (failed_) co_return base::Fail(*failed_);
    co_return co_await Send(true);
  }

  // Closing the socket makes a WriteAll that waits for it wake with an error, which Send then
  // reports as the abort; failed_ keeps the connection from being reused.
  void Abort() override {
    if (failed_ || finished_) return;
    failed_ = base::Error(std::string(kResponseAborted));
    conn_.ForceClose();
    if (gone_ != nullptr) gone_->Fire();
  }

  // Whether the connection may carry another request after this response.
  // A response whose handler declared a Content-Length it did not write leaves the client unable to
  // find the next response: such a connection is closed.
  bool Reusable() const {
    bool length_kept = !declared_length_ || head_ || *declared_length_ == static_cast<std::uint64_t>(bytes_);
    return !failed_ && keep_alive_ && !close_after_ && length_kept;
  }
  void ForceClose() { close_after_ = true; }

 private:
  // Sends headers (when not yet sent), the pending bytes and then `more` (body bytes not buffered;
  // only before the end); `last` ends the body.
  asio::awaitable<base::Status> Send(bool last, std::string_view more = {}) {
    std::string out;
    if (!headers_sent_) {
      StartHead(out, last);
      headers_sent_ = true;
    }
    std::string after;  // what follows `more`
    if (chunked_) {
      const std::size_t size = pending_.size() + more.size();
      if (size > 0) {
        out.append(fmt::format("{:x}\r\n", size)).append(pending_);
        after.append("\r\n");
      }
      if (last) {
        after.append("0\r\n");
        for (const auto& [k, v] : trailer_) {
          if (!ValidHeaderName(k)) continue;
          after.append(k).append(": ").append(SanitizeHeaderValue(v)).append("\r\n");
        }
        after.append("\r\n");
      }
    } else {
      out.append(pending_);
    }
    pending_.clear();
    if (more.empty()) {
      out.append(after);
      after.clear();
    }
    boost::system::error_code ec;
    const std::array<std::string_view, 3> pieces = {out, more, after};
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      ec = co_await WriteAll(conn_, piece, deadline_, timeout_);
      if (ec || failed_) break;
    }
    if (ec || failed_) {
      // An abort during the write keeps its own text over the error of the closed socket.
      if (!failed_) {
        failed_ = ec == asio::error::timed_out ? base::Error("write deadline exceeded")
                                                 : base::Error("write: " + ec.message());
      }
      conn_.ForceClose();
      co_return base::Fail(*failed_);
    }
    co_return base::Ok();
  }

  // The status line and header block. A response that is complete here gets a Content-Length; one
  // that goes on streaming is chunked (HTTP/1.0: delimited by closing the connection).
  void StartHead(std::string& out, bool complete) {
    if (conn_.draining) close_after_ = true;
    bool body_allowed = BodyAllowed(status_);
    if (complete) {
      if (body_allowed && !head_) {
        header_.Set("Content-Length", std::to_string(pending_.size()));
      } else if (head_ && !header_.Has("Content-Length") && body_allowed) {
        header_.Set("Content-Length", std::to_string(bytes_));
      }
    } else if (body_allowed && !head_) {
      if (auto cl = header_.Find("Content-Length")) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (ec == std::errc() && end == cl->data() + cl->size() && !cl->empty()) {
          declared_length_ = n;
        } else {
          header_.Del("Content-Length");  // unreadable: frame the body ourselves
        }
      }
      if (!declared_length_) {
        if (http10_) {
          close_after_ = true;
        } else {
          chunked_ = true;
        }
      }
    }
    if (!body_allowed) header_.Del("Content-Length");
    std::string_view reason = StatusText(status_);
    out.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(status_)).append(" ");
    out.append(reason.empty() ? "status code" : reason).append("\r\n");
    for (const auto& [k, v] : header_) {
      if (!ValidHeaderName(k) || EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
      out.append(k).append(": ").append(SanitizeHeaderValue(v)).append("\r\n");
    }
    if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
    if (!keep_alive_ || close_after_) {
      out.append("Connection: close\r\n");
    } else if (http10_) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
  }

  Conn& conn_;
  const bool head_;
  const bool http10_;
  const bool keep_alive_;
  GoneSignal* const gone_;
  Headers header_;
  Headers trailer_;
  int status_ = 200;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool finished_ = false;  // Finish was called: the handler has returned
  std::string pending_;
  std::int64_t bytes_ = 0;
  std::optional<std::uint64_t> declared_length_;  // a Content-Length the handler set before flushing
  Clock::time_point deadline_{};
  std::chrono::milliseconds timeout_{};  // 0: the server's write_timeout
  std::optional<base::Error> failed_;
};

// Watches the idle side of the socket while a handler runs: a close or reset by the client fires
// `gone`. Bytes of a pipelined next request are left in place (the watch then just waits to be
// cancelled).
asio::awaitable<void> WatchClient(Conn& conn, GoneSignal& gone) {
  auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;  // the handler finished first
  if (!ec) {
    char c;
    ssize_t n = ::recv(conn.socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      asio::steady_timer park(conn.strand, Clock::time_point::max());
      co_await park.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
  }
  gone.Fire();
}

// A complete error answer for a request the server refuses before any handler runs.
asio::awaitable<void> WriteError(Conn& conn, int status, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  co_await WriteAll(conn, out, Clock::now() + std::chrono::seconds(5));
}

// Waits until the socket has bytes (or is closed) for at most `limit`; false on time-out or drain.
asio::awaitable<bool> WaitReadable(Conn& conn, Clock::duration limit) {
  asio::steady_timer timer(conn.strand, limit);
  conn.on_drain = [&timer] { timer.cancel(); };
  auto r = co_await (conn.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  conn.on_drain = nullptr;
  if (r.index() == 1) co_return false;
  co_return !std::get<0>(std::get<0>(r)) && !conn.draining;
}

// Closes a connection whose request was answered before its body was read. Closing a socket with
// unread bytes resets the connection, which can make the client lose the answer before it reads it;
// so the sending side is shut first and what the client still sends is read and dropped (never held
// or counted), for at most kLingerTime and kLingerBytes.
asio::awaitable<void> LingerClose(Conn& conn) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(conn.strand, Clock::now() + kLingerTime);
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const std::span<char> sink = ThreadReadBuffer();
    const std::size_t n = conn.socket.read_some(asio::buffer(sink.data(), sink.size()), ec);
    if (!ec) {
      dropped += n;
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;  // the client closed
    auto r = co_await (conn.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return;
    if (auto [wec] = std::get<0>(r); wec) co_return;
  }
}

// Sends the head check's answer. A request without a body (a preflight, a GET) is then complete, and
// the connection may carry the next one: true. One whose body is not read leaves the connection
// unusable, so it closes after the answer (false).
asio::awaitable<bool> AnswerHead(Conn& conn, const Request& req, bool http10, bool complete, bool keep_alive,
                                 HeadAnswer answer) {
  Http1Writer w(conn, req.method == "HEAD", http10, complete && keep_alive);
  w.Header() = std::move(answer.header);
  w.WriteHeader(answer.status);
  base::Status wrote = co_await w.Write(answer.body);
  if (!wrote) co_return false;
  base::Status finished = co_await w.Finish();
  if (!finished) co_return false;
  if (complete) co_return w.Reusable();
  co_await LingerClose(conn);
  co_return false;
}

// Why reading a request ended early.
enum class ReadEnd { kOk, kClosed, kTimeout, kHeaderTooLarge, kBodyTooLarge, kBad };

ReadEnd Classify(const boost::system::error_code& ec) {
  if (!ec) return ReadEnd::kOk;
  if (ec == http::error::header_limit) return ReadEnd::kHeaderTooLarge;
  if (ec == http::error::body_limit) return ReadEnd::kBodyTooLarge;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == asio::error::bad_descriptor) {
    return ReadEnd::kClosed;
  }
  return ReadEnd::kBad;
}

// One step of reading into the parser: parses what the socket has now, without waiting; when it has
// nothing, waits until it has or `timer` fires. Taking what is there first spares a trip through the
// event loop, whose queue under load is as long as the busy connections are many.
asio::awaitable<ReadEnd> ReadStep(Conn& conn, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                  asio::steady_timer& timer) {
  boost::system::error_code ec;
  http::read_some(conn.socket, buffer, parser, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return Classify(ec);
  auto r = co_await (conn.socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return ReadEnd::kTimeout;
  auto [wec] = std::get<0>(r);
  co_return Classify(wec);
}

// Reads a request's header block by `deadline`.
asio::awaitable<ReadEnd> ReadHeader(Conn& conn, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                    Clock::time_point deadline) {
  asio::steady_timer timer(conn.strand, deadline);
  std::size_t scanned = 0;
  while (!parser.is_header_done()) {
    if (HasBareLf(buffer, scanned)) co_return ReadEnd::kBad;
    if (auto end = co_await ReadStep(conn, buffer, parser, timer); end != ReadEnd::kOk) co_return end;
  }
  co_return ReadEnd::kOk;
}

// Reads the rest of a request's body by `deadline`, holding its bytes against the server's budget;
// while the budget is spent, reads nothing (TCP flow control then holds the client back).
asio::awaitable<ReadEnd> ReadBody(Conn& conn, boost::beast::flat_buffer& buffer, RequestParser& parser,
                                  const Request& req, BodyHold& hold, Clock::time_point deadline) {
  BufferBudget& budget = *conn.server->budget;
  asio::steady_timer timer(conn.strand, deadline);
  hold.Grow(req.body.size());
  while (!parser.is_done()) {
    if (budget.Over()) {
      if (Clock::now() >= deadline) co_return ReadEnd::kTimeout;
      asio::steady_timer poll(conn.strand, std::min(deadline, Clock::now() + kBudgetPoll));
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      if (conn.draining || PeerEnded(conn.socket)) co_return ReadEnd::kClosed;
      continue;
    }
    auto end = co_await ReadStep(conn, buffer, parser, timer);
    hold.Grow(req.body.size());
    if (end != ReadEnd::kOk) co_return end;
  }
  co_return ReadEnd::kOk;
}

// Answers a request that could not be read, where an answer is due; the connection closes after.
asio::awaitable<void> AnswerReadEnd(Conn& conn, ReadEnd end, bool reading_body) {
  switch (end) {
    case ReadEnd::kOk:
    case ReadEnd::kClosed:
      co_return;
    case ReadEnd::kTimeout:
      // Headers too slow: close without a word, as is usual. A body too slow: say so.
      if (reading_body) co_await WriteError(conn, 408, "408 Request Timeout");
      co_return;
    case ReadEnd::kHeaderTooLarge:
      co_await WriteError(conn, 431, "431 Request Header Fields Too Large");
      co_return;
    case ReadEnd::kBodyTooLarge:
      co_await WriteError(conn, 413, "413 Request Entity Too Large");
      co_return;
    case ReadEnd::kBad:
      co_await WriteError(conn, 400, "400 Bad Request");
      co_return;
  }
}

}  // namespace

asio::awaitable<void> ServeHttp1(std::shared_ptr<Conn> conn, std::string initial) {
  const ServerOptions& opts = conn->server->options;
  boost::beast::flat_buffer buffer;
  if (!initial.empty()) {
    auto dst = buffer.prepare(initial.size());
    asio::buffer_copy(dst, asio::buffer(initial));
    buffer.commit(initial.size());
  }
  bool first = true;
  int without_wait = 0;  // requests served from bytes at hand since the connection last waited
  // The connection is in the idle set (see IdleSet) from its admission on, except while a handler
  // runs and its response goes out: near the connection cap the listener may take it whenever it
  // waits for a request or receives one, and then closes its socket (Conn::Evict), which ends any
  // read or wait below.
  while (!conn->draining) {
    Clock::time_point header_deadline = conn->accepted_at + opts.header_timeout;
    if (!first) {
      if (buffer.size() == 0) {
        bool readable = co_await WaitReadable(*conn, opts.idle_timeout);
        if (!readable) co_return;
        without_wait = 0;
      } else if (++without_wait >= kPipelineBurst) {
        // Pipelined requests are served without waiting for anything: let others run now and then.
        without_wait = 0;
        co_await asio::post(conn->strand, asio::use_awaitable);
      }
      header_deadline = Clock::now() + opts.header_timeout;
    }
    first = false;

    Request req;
    RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser.body_limit(opts.max_body_bytes);
    if (auto end = co_await ReadHeader(*conn, buffer, parser, header_deadline); end != ReadEnd::kOk) {
      co_await AnswerReadEnd(*conn, end, false);
      co_return;
    }
    if (parser.version() != 10 && parser.version() != 11) {
      co_await WriteError(*conn, 505, "505 HTTP Version Not Supported");
      co_return;
    }
    if (!SplitTarget(req)) {
      co_await WriteError(*conn, 400, "400 Bad Request");
      co_return;
    }
    req.protocol = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.host = std::string(req.headers.Get("Host"));
    req.remote_addr = conn->remote_addr;
    // The head check sees the request before a byte of its body is taken from the buffer (bytes that
    // came with the header block stay there unparsed) or counted against the budget.
    HeadVerdict verdict;
    if (opts.head_check) verdict = opts.head_check(req);
    if (verdict.kind == HeadVerdict::Kind::kAnswer) {
      bool reusable = co_await AnswerHead(*conn, req, parser.version() == 10, parser.is_done(), parser.keep_alive(),
                                          std::move(verdict.answer));
      if (!reusable) co_return;
      continue;
    }
    BodyHold hold(*conn->server->budget);
    if (verdict.kind == HeadVerdict::Kind::kReadBody) {
      if (auto len = parser.content_length(); len && *len > opts.max_body_bytes) {
        co_await WriteError(*conn, 413, "413 Request Entity Too Large");
        co_return;
      }
      const Clock::time_point body_deadline = Clock::now() + opts.body_timeout;
      if (!parser.is_done() && EqualFold(req.headers.Get("Expect"), "100-continue") && parser.version() >= 11) {
        auto ec = co_await WriteAll(*conn, "HTTP/1.1 100 Continue\r\n\r\n", body_deadline);
        if (ec) co_return;
      }
      if (!parser.is_done()) {
        if (auto end = co_await ReadBody(*conn, buffer, parser, req, hold, body_deadline); end != ReadEnd::kOk) {
          co_await AnswerReadEnd(*conn, end, true);
          co_return;
        }
      }
    }
    // Served from its head, a request with a body leaves it unread: the connection cannot carry
    // another request after the response.
    const bool body_unread = !parser.is_done();

    // The handler claims the connection until its response is out. The listener may have taken it
    // to make room meanwhile: then it is closing, and no handler starts.
    if (!conn->idle.Leave()) co_return;
    GoneSignal gone;
    req.gone = &gone;

    Http1Writer w(*conn, req.method == "HEAD", parser.version() == 10, parser.keep_alive() && !body_unread, &gone);
    bool ok = true;
    auto r = co_await (RunHandler(conn->server->handler, req, w) || WatchClient(*conn, gone));
    if (r.index() == 0) ok = std::get<0>(r);
    if (gone.Fired() || w.ClientGone()) co_return;
    if (!ok) {
      if (w.HeadersSent()) co_return;  // a half-sent response: only closing the connection ends it
      w.Header().Clear();
      w.Trailer().Clear();
      w.ForceClose();
      w.WriteHeader(500);
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      co_await w.Write("500 Internal Server Error");
    }
    auto finished = co_await w.Finish();
    if (!finished) co_return;
    conn->idle.Enter(conn);
    if (body_unread) {
      co_await LingerClose(*conn);
      co_return;
    }
    if (!w.Reusable()) co_return;
  }
}

}  // namespace torvane::net::detail
