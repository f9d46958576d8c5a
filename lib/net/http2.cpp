// HTTP/2 over cleartext TCP (prior knowledge) on libnghttp2. One session per connection, driven by a
// read loop and a write loop on the connection's strand; each request runs its handler on a task of
// its own once its END_STREAM has arrived. Response bodies are handed to nghttp2 through a deferred
// data source, so the peer's flow-control windows decide how fast a stream's Flush completes.
//
// What a peer can make the server hold is bounded: decoded header lists per stream (max_header_bytes)
// and per connection (h2_max_conn_header_bytes; streams beyond are refused), and request bodies by
// flow control: the stream windows are given back by hand (no automatic WINDOW_UPDATE), only while
// the connection holds less than h2_max_conn_body_bytes, except for its oldest unfinished body, and
// while the server as a whole is under max_buffered_bytes. A header block must end within
// header_timeout and a request within body_timeout of its headers.
//
// The server's head check runs when a request's header block has ended, before any of its DATA is
// taken: a stream it answers, or serves from its head, drops its DATA (its window is never opened
// again). Once the response is out, a request that is still unfinished is reset with NO_ERROR when
// its client has filled the stream's window (it can send no more), or when body_timeout runs out
// or the connection drains; a client that ends its request meanwhile closes the stream itself. A
// reset right after the response would race a client that is ending its request anyway (a gRPC
// call sends its message and end of stream after its headers): a client may drop a response it
// has not read yet when the stream is reset, and then sees no status at all.
//
// The connection idles (see IdleSet) whenever no handler runs on it, however many streams wait for
// their bodies or header blocks. Near the connection cap the listener may take it then: its
// unfinished streams are refused (REFUSED_STREAM: the client may send them again elsewhere), the rest
// are cancelled, and it ends after a GOAWAY.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/base/log.h"
#include "lib/base/wake_event.h"
#include "lib/net/nghttp2_nv.h"
#include "lib/net/server_conn.h"

namespace torvane::net::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kStreamBufferBytes = 64 * 1024;
// Body bytes a peer may send on a new stream before the server gives window back: with many streams
// open, what arrives before flow control can act is streams times this.
constexpr std::int32_t kStreamWindow = 256 * 1024;
// The connection's window; given back as soon as bytes arrive (the stream windows do the holding).
constexpr std::int32_t kConnectionWindow = 4 << 20;
// Reads a connection makes in a row before it lets others run.
constexpr int kReadBurst = 4;
// How often a connection whose peer is held back by the server-wide budget looks again.
constexpr auto kBudgetPoll = std::chrono::milliseconds(50);

using Event = base::WakeEvent;

class H2Conn;

struct H2Stream {
  explicit H2Stream(std::int32_t i, const Strand& s) : id(i), drained(s) {}
  std::int32_t id;
  Request req;
  std::string scheme;
  GoneSignal gone;
  std::size_t body_cap = 0;
  std::size_t header_bytes = 0;  // request header bytes so far, against max_header_bytes
  bool body_too_large = false;
  bool refused = false;  // reset by the server before the request was complete; its bytes are dropped
  bool body_unread = false;  // answered or served from its head by the head check; its DATA is dropped
  bool answered = false;  // body_unread, and the response has ended its side of the stream
  bool reset = false;     // the server has reset the stream (it closes once the frame is out)
  bool started = false;  // the request is complete and its handler task (or the head answer) was started
  bool handling = false;  // its handler runs
  Clock::time_point headers_done_at{};  // when the header block ended; the body is due body_timeout later
  // Bytes held against the connection's and the server's budgets (header list as counted above;
  // body bytes buffered), and body bytes whose stream window was not given back yet.
  std::size_t header_held = 0;
  std::size_t body_held = 0;
  std::size_t unconsumed = 0;

  // Response side, all on the strand.
  std::string out;  // body bytes not yet taken by nghttp2
  std::size_t out_offset = 0;
  bool submitted = false;  // response HEADERS submitted
  bool finished = false;   // the handler is done; the body ends once `out` is taken
  bool closed = false;     // nghttp2 closed the stream
  Headers trailers;
  Event drained;           // notified when `out` was taken or the stream closed
  Clock::time_point last_taken{};  // when nghttp2 last took bytes of `out`
};

bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "transfer-encoding") || EqualFold(name, "keep-alive") ||
         EqualFold(name, "upgrade") || EqualFold(name, "proxy-connection");
}

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> stream)
      : conn_(std::move(conn)), s_(std::move(stream)), head_(s_->req.method == "HEAD") {}

  Headers& Header() override { return header_; }
  Headers& Trailer() override { return s_->trailers; }
  void WriteHeader(int status) override {
    if (!s_->submitted) status_ = status;
  }
  int StatusCode() const override { return status_; }
  bool HeadersSent() const override { return s_->submitted; }
  bool ClientGone() const override { return failed_.has_value() || s_->closed; }
  bool IsHttp2() const override { return true; }
  std::int64_t BytesWritten() const override { return bytes_; }
  void SetWriteDeadline(Clock::time_point d) override { deadline_ = d; }
  void SetWriteTimeout(std::chrono::milliseconds limit) override { timeout_ = limit; }

  asio::awaitable<base::Status> Write(std::string_view data) override;
  asio::awaitable<base::Status> Flush() override;
  void Abort() override;
  // Ends the response after the handler returned.
  void Finish();
  // Replaces the response with a plain 500 when nothing was sent yet, else resets the stream.
  void Fail();

 private:
  base::Status Check() const {
    if (failed_) return base::Fail(*failed_);
    if (s_->closed) return base::Fail("stream closed");
    return base::Ok();
  }
  void Submit(bool with_body);

  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2Stream> s_;
  const bool head_;
  Headers header_;
  int status_ = 200;
  std::int64_t bytes_ = 0;
  Clock::time_point deadline_{};
  std::chrono::milliseconds timeout_{};  // 0: the server's write_timeout
  std::optional<base::Error> failed_;
  bool aborted_ = false;  // Abort reset the stream: nothing more is sent on it
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  explicit H2Conn(std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)), kick_(conn_->strand), rewake_(conn_->strand), tasks_done_(conn_->strand) {}
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &H2Conn::OnBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Conn::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Conn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Conn::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Conn::OnFrameSent);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const auto& o = conn_->server->options;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX))},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  asio::awaitable<void> Serve(std::string initial) {
    auto self = shared_from_this();
    conn_->on_drain = [this] {
      if (dead_) return;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      for (auto& [id, s] : streams_) {
        if (s->answered) ResetAnswered(*s);  // the drain would wait for their clients' bodies
      }
      Kick();
    };
    conn_->on_evict = [this] { Evict(); };
    conn_->idle.Enter(conn_);  // in the set since its admission, unless taken meanwhile
    if (!Feed(initial)) {
      co_await FlushOutput();
    } else {
      co_await (ReadLoop() || WriteLoop());
    }
    conn_->on_drain = nullptr;
    conn_->on_evict = nullptr;
    dead_ = true;
    conn_->idle.Leave();
    conn_->ForceClose();
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->gone.Fire();
      s->drained.Notify();
      if (!s->started) Release(*s);
    }
    streams_.clear();
    while (tasks_ > 0) co_await tasks_done_.Wait();
  }

  // Gives back what the stream holds against the connection's and the server's budgets.
  void Release(H2Stream& s) {
    BufferBudget& budget = *conn_->server->budget;
    budget.Give(s.header_held + s.body_held);
    header_bytes_ -= s.header_held;
    body_bytes_ -= s.body_held;
    s.header_held = 0;
    s.body_held = 0;
  }
  // Frees a finished request's header fields and body, and what they held against the budgets.
  void ReleaseRequest(H2Stream& s) {
    Release(s);
    s.req.headers = Headers();
    s.req.body = std::string();
  }
  // Gives back the stream windows that the budgets allow (see the top of this file).
  void Grant();

  nghttp2_session* Session() { return dead_ ? nullptr : session_; }
  const Strand& strand() const { return conn_->strand; }
  bool WriterBusy() const { return writing_; }
  std::chrono::milliseconds WriteTimeout() const { return conn_->server->options.write_timeout; }
  void Kick() { kick_.Notify(); }
  void ForceClose() { conn_->ForceClose(); }

 private:
  // Hands bytes to the session; false on a protocol error (the session has queued a GOAWAY).
  bool Feed(std::string_view data) {
    auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (n >= 0) {
      if (received_ > 0) nghttp2_session_consume_connection(session_, received_);
      received_ = 0;
      Grant();
    }
    Kick();
    return n >= 0;
  }

  // What the read loop does when its timer fires rather than the socket.
  enum class Wake { kGoOn, kIdle, kStuck };

  // The next time the read loop must look at the connection without input.
  Clock::time_point NextWake() const {
    const auto& o = conn_->server->options;
    Clock::time_point wake = Clock::time_point::max();
    if (streams_.empty()) wake = last_read_ + o.idle_timeout;
    if (header_block_since_) wake = std::min(wake, *header_block_since_ + o.header_timeout);
    for (const auto& [id, s] : streams_) {
      if ((!s->started && !s->refused && s->headers_done_at != Clock::time_point{}) || (s->answered && !s->reset)) {
        wake = std::min(wake, s->headers_done_at + o.body_timeout);
      }
    }
    if (withheld_) wake = std::min(wake, Clock::now() + kBudgetPoll);
    return wake;
  }

  // Enforces the deadlines at `now`: resets streams whose request did not arrive in time.
  Wake Housekeep(Clock::time_point now) {
    const auto& o = conn_->server->options;
    if (header_block_since_ && now >= *header_block_since_ + o.header_timeout) return Wake::kStuck;
    if (streams_.empty() && now >= last_read_ + o.idle_timeout) return Wake::kIdle;
    std::vector<std::int32_t> late;
    for (const auto& [id, s] : streams_) {
      if (!s->started && !s->refused && s->headers_done_at != Clock::time_point{} &&
          now >= s->headers_done_at + o.body_timeout) {
        late.push_back(id);
      }
      if (s->answered && now >= s->headers_done_at + o.body_timeout) ResetAnswered(*s);
    }
    for (std::int32_t id : late) Refuse(*streams_[id], NGHTTP2_CANCEL);
    Grant();
    Kick();
    return Wake::kGoOn;
  }

  // Resets with NO_ERROR an answered stream whose request has not ended (see the top of this file).
  void ResetAnswered(H2Stream& s) {
    if (s.reset || s.closed || nghttp2_session_get_stream_remote_close(session_, s.id) != 0) return;
    s.reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }
  // Resets an answered stream whose client has filled the stream's window: it cannot end its
  // request, and would wait for the window until body_timeout.
  void ResetIfStalled(H2Stream& s) {
    if (s.answered && nghttp2_session_get_stream_local_window_size(session_, s.id) <= 0) ResetAnswered(s);
  }

  // Resets a stream whose request is not complete and drops what it holds.
  void Refuse(H2Stream& s, std::uint32_t error_code) {
    if (s.refused) return;
    s.refused = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, error_code);
    ReleaseRequest(s);
  }

  // Ends the connection that the listener took to make room: no handler runs on it, so no request is
  // cut short but the ones still arriving, which are refused (the client may send them again), and
  // responses the peer has not taken in full.
  void Evict() {
    if (dead_) {
      conn_->ForceClose();
      return;
    }
    taken_ = true;
    for (auto& [id, s] : streams_) {
      if (s->handling) continue;
      if (!s->started) {
        Refuse(*s, NGHTTP2_REFUSED_STREAM);
      } else if (!s->closed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    conn_->Drain();  // GOAWAY; the connection ends once its streams are closed and the frames are out
    Kick();
  }

  bool Done() const {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) return true;
    return conn_->draining && streams_.empty() && nghttp2_session_want_write(session_) == 0;
  }

  // Reads what the socket has into a buffer of the thread's (nghttp2 copies what it keeps, so a
  // connection needs no read buffer of its own: 16 KiB each, at thousands of connections), and waits
  // for the socket to be readable when it has nothing. After a few reads in a row it waits anyway,
  // which lets the write loop and other connections run.
  asio::awaitable<void> ReadLoop() {
    last_read_ = Clock::now();
    int burst = 0;
    while (true) {
      if (burst++ < kReadBurst) {
        boost::system::error_code ec;
        const std::span<char> buf = ThreadReadBuffer();
        std::size_t n = conn_->socket.read_some(asio::buffer(buf.data(), buf.size()), ec);
        if (!ec) {
          last_read_ = Clock::now();
          if (!Feed(std::string_view(buf.data(), n))) {
            co_await FlushOutput();
            co_return;
          }
          continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
      }
      burst = 0;
      // The wake is due by NextWake, or sooner when a new deadline began meanwhile (Rewake).
      auto r = co_await (conn_->socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                         rewake_.Wait(NextWake()));
      if (r.index() == 1) {
        Wake w = Housekeep(Clock::now());
        if (w == Wake::kGoOn) continue;
        // Idle: say goodbye. Stuck in a header block: the connection's header decoder cannot go on.
        std::uint32_t code = w == Wake::kIdle ? NGHTTP2_NO_ERROR : NGHTTP2_PROTOCOL_ERROR;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                              nullptr, 0);
        Kick();
        co_await FlushOutput();
        co_return;
      }
      if (auto [wec] = std::get<0>(r); wec) co_return;
    }
  }

  asio::awaitable<void> WriteLoop() {
    while (true) {
      bool flushed = co_await FlushOutput();
      if (!flushed) co_return;
      if (Done()) co_return;
      co_await kick_.Wait();
    }
  }

  // Sends everything the session has queued; false when the socket failed.
  asio::awaitable<bool> FlushOutput() {
    while (true) {
      std::string out;
      while (out.size() < 256 * 1024) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return false;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out.empty()) co_return true;
      writing_ = true;
      auto ec = co_await WriteAll(*conn_, out);
      writing_ = false;
      if (ec) co_return false;
    }
  }

  void StartStream(const std::shared_ptr<H2Stream>& s);
  // Runs the server's head check on a stream whose header block ended.
  void CheckHead(const std::shared_ptr<H2Stream>& s);
  // Sends the head check's answer, then frees the request.
  asio::awaitable<void> RunAnswer(std::shared_ptr<H2Stream> s, HeadAnswer answer);
  // Serves a complete request, then frees it.
  asio::awaitable<void> RunStream(std::shared_ptr<H2Stream> s);
  asio::awaitable<void> ServeStream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> s);

  static H2Conn& Self(void* user) { return *static_cast<H2Conn*>(user); }
  H2Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Notes when a header block starts and ends: one that never ends stalls the whole connection.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    H2Conn& c = Self(user);
    bool ends = (hd->flags & NGHTTP2_FLAG_END_HEADERS) != 0;
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_PUSH_PROMISE) {
      c.header_block_since_.reset();
      if (!ends) c.header_block_since_ = Clock::now();
    } else if (hd->type == NGHTTP2_CONTINUATION && ends) {
      c.header_block_since_.reset();
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Conn& c = Self(user);
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, c.conn_->strand);
    s->req.protocol = "HTTP/2.0";
    s->req.remote_addr = c.conn_->remote_addr;
    s->body_cap = c.conn_->server->options.max_body_bytes;
    H2Stream& ref = *s;
    c.streams_[frame->hd.stream_id] = std::move(s);
    // When the listener took this connection to make room, it is closing: the request is refused,
    // which tells the client it may send it again elsewhere.
    if (c.taken_ || c.conn_->server->budget->Over() ||
        c.header_bytes_ >= c.conn_->server->options.h2_max_conn_header_bytes) {
      c.Refuse(ref, NGHTTP2_REFUSED_STREAM);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Conn& c = Self(user);
    H2Stream* s = c.Find(frame->hd.stream_id);
    if (s == nullptr || s->started || s->refused) return 0;  // trailers of a request are not read
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Counted as HTTP/2 counts a header list: name, value and 32 bytes per field. The HPACK table
    // lets one byte on the wire stand for a field of kilobytes: the counts bound what is held.
    const std::size_t bytes = namelen + valuelen + 32;
    const auto& o = c.conn_->server->options;
    s->header_bytes += bytes;
    if (s->header_bytes > o.max_header_bytes) {
      c.Release(*s);
      s->refused = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    if (c.header_bytes_ + bytes > o.h2_max_conn_header_bytes || c.conn_->server->budget->Over()) {
      c.Refuse(*s, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->header_held += bytes;
    c.header_bytes_ += bytes;
    c.conn_->server->budget->Take(bytes);
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":path") {
      s->req.target = v;
    } else if (n == ":authority") {
      s->req.host = v;
    } else if (n == ":scheme") {
      s->scheme = v;
    } else if (!n.starts_with(':')) {
      s->req.headers.Add(n, v);
      if (n == "host" && s->req.host.empty()) s->req.host = v;
    }
    return 0;
  }

  // Body bytes. The connection window is given back at once (in Feed); the stream's only as the
  // budgets allow (Grant), which is what holds a peer back.
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    H2Conn& c = Self(user);
    c.received_ += len;
    H2Stream* s = c.Find(stream_id);
    if (s == nullptr) return 0;
    s->unconsumed += len;
    if (s->body_unread) return 0;  // dropped, and its window stays shut
    if (s->refused || s->body_too_large) return 0;  // dropped; Grant gives the window back
    if (s->req.body.size() + len > s->body_cap) {
      s->body_too_large = true;
      c.Release(*s);
      s->req.body = std::string();
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    s->body_held += len;
    c.body_bytes_ += len;
    c.conn_->server->budget->Take(len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Conn& c = Self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    H2Stream& s = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && s.headers_done_at == Clock::time_point{}) {
      s.headers_done_at = Clock::now();
      if (!s.refused) c.CheckHead(it->second);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !s.started && !s.refused) c.StartStream(it->second);
    if (frame->hd.type == NGHTTP2_DATA) c.ResetIfStalled(s);
    return 0;
  }

  // Once the response to a request whose body is left unread has ended its stream, a client that
  // can send no more is told to stop; one that still can is left to end its request.
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    H2Conn& c = Self(user);
    H2Stream* s = c.Find(frame->hd.stream_id);
    if (s == nullptr || !s->body_unread) return 0;
    s->answered = true;
    c.ResetIfStalled(*s);
    if (!s->reset) c.rewake_.Notify();  // its body_timeout is a deadline of the read loop's now
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    H2Conn& c = Self(user);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto s = it->second;
    c.streams_.erase(it);
    s->closed = true;
    s->gone.Fire();
    s->drained.Notify();
    if (!s->started) c.Release(*s);  // a running handler still reads its request; RunStream releases it
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::size_t avail = s->out.size() - s->out_offset;
    std::size_t n = std::min(avail, length);
    if (n > 0) {
      std::memcpy(buf, s->out.data() + s->out_offset, n);
      s->last_taken = Clock::now();
    }
    s->out_offset += n;
    if (s->out_offset == s->out.size()) {
      s->out.clear();
      s->out_offset = 0;
      s->drained.Notify();
    }
    if (n == 0 && !s->finished) return NGHTTP2_ERR_DEFERRED;
    if (s->finished && s->out.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.Empty()) {
        NvList nv;
        for (const auto& [k, v] : s->trailers) {
          if (!ValidHeaderName(k) || ConnectionSpecific(k)) continue;
          nv.Add(LowerAscii(k), SanitizeHeaderValue(v));
        }
        const nghttp2_nv* arr = nv.Build();
        if (nghttp2_submit_trailer(session, stream_id, arr, nv.nv.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
    }
    return static_cast<ssize_t>(n);
  }

  friend class H2Writer;

  std::shared_ptr<Conn> conn_;
  nghttp2_session* session_ = nullptr;
  bool taken_ = false;    // the listener took this idle connection to make room: it serves no more
  bool dead_ = false;     // the session's loops ended; handlers must not touch it
  bool writing_ = false;  // a socket write is in progress
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;  // open streams with a request, oldest first
  std::size_t header_bytes_ = 0;  // header bytes held by the streams, against h2_max_conn_header_bytes
  std::size_t body_bytes_ = 0;    // body bytes held by the streams, against h2_max_conn_body_bytes
  std::size_t received_ = 0;      // DATA bytes received in the current Feed (connection window to give back)
  bool withheld_ = false;         // some stream's window is held back for want of budget
  Clock::time_point last_read_{};
  std::optional<Clock::time_point> header_block_since_;  // a header block began and has not ended
  Event kick_;            // wakes the write loop
  Event rewake_;          // wakes the read loop to look at its deadlines again (NextWake)
  int tasks_ = 0;         // running tasks: handlers and head answers
  int handlers_ = 0;      // running handlers; while there are none, the connection idles
  Event tasks_done_;
};

void H2Conn::Grant() {
  withheld_ = false;
  if (dead_) return;
  const bool server_ok = !conn_->server->budget->Over();
  const std::size_t conn_limit = conn_->server->options.h2_max_conn_body_bytes;
  bool oldest = true;  // the first unfinished body may always complete
  for (auto& [id, s] : streams_) {
    if (s->started) continue;
    bool dropped = s->refused || s->body_too_large;
    bool may = dropped || (server_ok && (oldest || body_bytes_ < conn_limit));
    if (!dropped) oldest = false;
    if (s->unconsumed == 0) continue;
    if (!may) {
      withheld_ = true;
      continue;
    }
    nghttp2_session_consume_stream(session_, id, s->unconsumed);
    s->unconsumed = 0;
  }
}

void H2Writer::Submit(bool with_body) {
  nghttp2_session* session = conn_->Session();
  if (session == nullptr) return;
  NvList nv;
  nv.Add(":status", std::to_string(status_));
  for (const auto& [k, v] : header_) {
    if (!ValidHeaderName(k) || ConnectionSpecific(k)) continue;
    nv.Add(LowerAscii(k), SanitizeHeaderValue(v));
  }
  const nghttp2_nv* arr = nv.Build();
  nghttp2_data_provider prd;
  prd.source.ptr = s_.get();
  prd.read_callback = &H2Conn::ReadBody;
  nghttp2_submit_response(session, s_->id, arr, nv.nv.size(), with_body ? &prd : nullptr);
  s_->submitted = true;
  conn_->Kick();
}

asio::awaitable<base::Status> H2Writer::Write(std::string_view data) {
  if (auto st = Check(); !st) co_return st;
  bytes_ += static_cast<std::int64_t>(data.size());
  if (head_) co_return base::Ok();
  s_->out.append(data);
  if (s_->out.size() - s_->out_offset >= kStreamBufferBytes) co_return co_await Flush();
  co_return base::Ok();
}

asio::awaitable<base::Status> H2Writer::Flush() {
  if (auto st = Check(); !st) co_return st;
  if (!s_->submitted) {
    Submit(true);
  } else if (nghttp2_session* session = conn_->Session()) {
    nghttp2_session_resume_data(session, s_->id);
    conn_->Kick();
  }
  // Without a deadline of the handler's, the peer must take some bytes every write timeout.
  const bool own_deadline = deadline_ != Clock::time_point{};
  const std::chrono::milliseconds timeout = timeout_ > timeout_.zero() ? timeout_ : conn_->WriteTimeout();
  s_->last_taken = Clock::now();
  while (s_->out_offset < s_->out.size() && !s_->closed && !failed_) {
    Clock::time_point deadline = own_deadline ? deadline_ : s_->last_taken + timeout;
    bool drained = co_await s_->drained.Wait(deadline);
    if (!drained && !own_deadline && Clock::now() < s_->last_taken + timeout) continue;
    if (!drained) {
      failed_ = base::Error("write deadline exceeded");
      if (conn_->WriterBusy()) {
        conn_->ForceClose();  // the peer reads nothing at all: the whole connection is stuck
      } else if (nghttp2_session* session = conn_->Session()) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
        conn_->Kick();
      }
      co_return base::Fail(*failed_);
    }
  }
  co_return Check();
}

void H2Writer::Finish() {
  if (s_->closed || failed_) return;
  s_->finished = true;
  if (!s_->submitted) {
    bool body = !s_->out.empty() || !s_->trailers.Empty();
    if (!head_ && !body) header_.Set("Content-Length", "0");
    if (!head_ && !s_->out.empty() && s_->trailers.Empty()) header_.Set("Content-Length", std::to_string(s_->out.size()));
    Submit(body);
  } else if (nghttp2_session* session = conn_->Session()) {
    nghttp2_session_resume_data(session, s_->id);
    conn_->Kick();
  }
}

// The reset goes out on the write loop's next turn, or once the peer takes what the socket holds
// when the connection is stuck; the handler does not wait for it.
void H2Writer::Abort() {
  if (failed_ || s_->closed || s_->finished) return;
  failed_ = base::Error(std::string(kResponseAborted));
  aborted_ = true;
  // What nghttp2 has not taken is never sent: free it now, it may be megabytes.
  s_->out = std::string();
  s_->out_offset = 0;
  if (nghttp2_session* session = conn_->Session()) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
    conn_->Kick();
  }
  s_->drained.Notify();  // a Flush waiting for the peer's window returns the failure now
  s_->gone.Fire();
}

void H2Writer::Fail() {
  if (s_->closed || aborted_) return;
  if (!s_->submitted) {
    header_.Clear();
    s_->trailers.Clear();
    s_->out.clear();
    s_->out_offset = 0;
    status_ = 500;
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    s_->out = "500 Internal Server Error";
    failed_.reset();
    Finish();
    return;
  }
  if (nghttp2_session* session = conn_->Session()) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
    conn_->Kick();
  }
}

void H2Conn::StartStream(const std::shared_ptr<H2Stream>& s) {
  // The first running handler claims the connection: while one runs, the listener cannot take it to
  // make room. When it took the connection meanwhile, the connection is closing and the request is
  // refused, which tells the client it may send it again elsewhere.
  if (handlers_ == 0 && !conn_->idle.Leave()) taken_ = true;
  if (taken_) {
    Refuse(*s, NGHTTP2_REFUSED_STREAM);
    return;
  }
  s->started = true;
  s->handling = true;
  ++tasks_;
  ++handlers_;
  asio::co_spawn(conn_->strand, RunStream(s), [self = shared_from_this(), s](std::exception_ptr e) {
    EndAfterPanic(*self->conn_, "http/2 stream of", e);
    s->handling = false;
    if (--self->handlers_ == 0 && !self->taken_ && !self->dead_) self->conn_->idle.Enter(self->conn_);
    if (--self->tasks_ == 0) self->tasks_done_.Notify();
  });
}

void H2Conn::CheckHead(const std::shared_ptr<H2Stream>& s) {
  Request& req = s->req;
  if (req.method.empty() || !SplitTarget(req)) {
    Refuse(*s, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  const HeadCheck& check = conn_->server->options.head_check;
  if (!check) return;
  HeadVerdict verdict = check(req);
  switch (verdict.kind) {
    case HeadVerdict::Kind::kReadBody:
      return;
    case HeadVerdict::Kind::kServeHead:
      s->body_unread = true;
      StartStream(s);
      return;
    case HeadVerdict::Kind::kAnswer:
      break;
  }
  s->body_unread = true;
  s->started = true;
  ++tasks_;
  asio::co_spawn(conn_->strand, RunAnswer(s, std::move(verdict.answer)),
                 [self = shared_from_this()](std::exception_ptr e) {
                   EndAfterPanic(*self->conn_, "http/2 stream of", e);
                   if (--self->tasks_ == 0) self->tasks_done_.Notify();
                 });
}

asio::awaitable<void> H2Conn::RunAnswer(std::shared_ptr<H2Stream> s, HeadAnswer answer) {
  auto self = shared_from_this();
  H2Writer w(self, s);
  ReleaseRequest(*s);
  w.Header() = std::move(answer.header);
  w.WriteHeader(answer.status);
  base::Status wrote = co_await w.Write(answer.body);
  if (wrote) w.Finish();
  Kick();
}

asio::awaitable<void> H2Conn::RunStream(std::shared_ptr<H2Stream> s) {
  auto self = shared_from_this();
  co_await ServeStream(self, s);
  ReleaseRequest(*s);
  Grant();
  Kick();
}

asio::awaitable<void> H2Conn::ServeStream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> s) {
  H2Writer w(self, s);
  Request& req = s->req;  // its target was split when its header block ended (CheckHead)
  req.gone = &s->gone;
  if (s->body_too_large) {
    co_await Reply(w, 413, "text/plain; charset=utf-8", "413 Request Entity Too Large");
    w.Finish();
    co_return;
  }
  bool ok = true;
  auto r = co_await (RunHandler(conn_->server->handler, req, w) || s->gone.Wait());
  if (r.index() == 0) ok = std::get<0>(r);
  if (s->closed) co_return;
  if (!ok) {
    w.Fail();
    co_return;
  }
  w.Finish();
}

}  // namespace

asio::awaitable<void> ServeHttp2(std::shared_ptr<Conn> conn, std::string initial) {
  auto h2 = std::make_shared<H2Conn>(conn);
  if (!h2->Init()) {
    base::LogLine("http: cannot start an HTTP/2 session");
    co_return;
  }
  co_await h2->Serve(std::move(initial));
}

}  // namespace torvane::net::detail
