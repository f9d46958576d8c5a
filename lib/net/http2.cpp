// HTTP/2 over cleartext TCP (prior knowledge) on libnghttp2. One session per connection, driven by a
// read loop and a write loop on the connection's strand; each request runs its handler on a task of
// its own once its END_STREAM has arrived. Response bodies are handed to nghttp2 through a deferred
// data source, so the peer's flow-control windows decide how fast a stream's Flush completes.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/base/log.h"
#include "lib/net/server_conn.h"

namespace torvane::net::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kStreamBufferBytes = 64 * 1024;
constexpr std::int32_t kInitialWindow = 1 << 20;

// A one-shot or repeatable wake-up for a coroutine parked on the strand.
class Event {
 public:
  explicit Event(const Strand& s) : timer_(s, Clock::time_point::max()) {}
  void Notify() {
    notified_ = true;
    timer_.cancel();
  }
  // Waits for a Notify (returns at once when one came since the last wait) or until `deadline`;
  // returns false on the deadline.
  asio::awaitable<bool> Wait(Clock::time_point deadline = Clock::time_point::max()) {
    if (!notified_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    bool got = notified_;
    notified_ = false;
    co_return got;
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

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
  bool started = false;  // the handler task was started

  // Response side, all on the strand.
  std::string out;  // body bytes not yet taken by nghttp2
  std::size_t out_offset = 0;
  bool submitted = false;  // response HEADERS submitted
  bool finished = false;   // the handler is done; the body ends once `out` is taken
  bool closed = false;     // nghttp2 closed the stream
  Headers trailers;
  Event drained;           // notified when `out` was taken or the stream closed
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "transfer-encoding") || EqualFold(name, "keep-alive") ||
         EqualFold(name, "upgrade") || EqualFold(name, "proxy-connection");
}

// Owned name/value storage for an nghttp2_nv array.
struct NvList {
  std::vector<std::pair<std::string, std::string>> storage;
  std::vector<nghttp2_nv> nv;
  void Add(std::string name, std::string value) { storage.emplace_back(std::move(name), std::move(value)); }
  const nghttp2_nv* Build() {
    nv.clear();
    for (auto& [n, v] : storage) {
      nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv.data();
  }
};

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

  asio::awaitable<base::Status> Write(std::string_view data) override;
  asio::awaitable<base::Status> Flush() override;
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
  std::optional<base::Error> failed_;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  explicit H2Conn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), kick_(conn_->strand), tasks_done_(conn_->strand) {}
  ~H2Conn() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Conn::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Conn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Conn::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const auto& o = conn_->server->options;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX))},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 4 * kInitialWindow);
    return true;
  }

  asio::awaitable<void> Serve(std::string initial) {
    auto self = shared_from_this();
    conn_->on_drain = [this] {
      if (dead_) return;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      Kick();
    };
    if (!Feed(initial)) {
      co_await FlushOutput();
    } else {
      co_await (ReadLoop() || WriteLoop());
    }
    conn_->on_drain = nullptr;
    dead_ = true;
    conn_->ForceClose();
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->gone.Fire();
      s->drained.Notify();
    }
    streams_.clear();
    while (tasks_ > 0) co_await tasks_done_.Wait();
  }

  nghttp2_session* Session() { return dead_ ? nullptr : session_; }
  const Strand& strand() const { return conn_->strand; }
  bool WriterBusy() const { return writing_; }
  void Kick() { kick_.Notify(); }
  void ForceClose() { conn_->ForceClose(); }

 private:
  // Hands bytes to the session; false on a protocol error (the session has queued a GOAWAY).
  bool Feed(std::string_view data) {
    auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    Kick();
    return n >= 0;
  }

  bool Done() const {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) return true;
    return conn_->draining && streams_.empty() && nghttp2_session_want_write(session_) == 0;
  }

  asio::awaitable<void> ReadLoop() {
    std::array<char, 16 * 1024> buf;
    const auto idle = conn_->server->options.idle_timeout;
    while (true) {
      asio::steady_timer timer(conn_->strand, idle);
      auto r = co_await (conn_->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) {
        if (streams_.empty()) {
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                NGHTTP2_NO_ERROR, nullptr, 0);
          Kick();
          co_await FlushOutput();
          co_return;
        }
        continue;
      }
      auto [ec, n] = std::get<0>(r);
      if (ec) co_return;
      if (!Feed(std::string_view(buf.data(), n))) {
        co_await FlushOutput();
        co_return;
      }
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
      auto [ec, written] = co_await asio::async_write(conn_->socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      writing_ = false;
      if (ec) co_return false;
    }
  }

  void StartStream(const std::shared_ptr<H2Stream>& s);
  asio::awaitable<void> RunStream(std::shared_ptr<H2Stream> s);

  static H2Conn& Self(void* user) { return *static_cast<H2Conn*>(user); }
  H2Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Conn& c = Self(user);
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, c.conn_->strand);
    s->req.protocol = "HTTP/2.0";
    s->req.remote_addr = c.conn_->remote_addr;
    s->body_cap = c.conn_->server->options.max_body_bytes;
    c.streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = Self(user).Find(frame->hd.stream_id);
    if (s == nullptr || s->started) return 0;  // trailers of a request are not read
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Counted as HTTP/2 counts a header list: name, value and 32 bytes per field.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > Self(user).conn_->server->options.max_header_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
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

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    H2Stream* s = Self(user).Find(stream_id);
    if (s == nullptr || s->body_too_large) return 0;
    if (s->req.body.size() + len > s->body_cap) {
      s->body_too_large = true;
      s->req.body.clear();
      s->req.body.shrink_to_fit();
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      H2Conn& c = Self(user);
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end() && !it->second->started) c.StartStream(it->second);
    }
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
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    std::size_t avail = s->out.size() - s->out_offset;
    std::size_t n = std::min(avail, length);
    if (n > 0) std::memcpy(buf, s->out.data() + s->out_offset, n);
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
          nv.Add(Lower(k), SanitizeHeaderValue(v));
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
  bool dead_ = false;     // the session's loops ended; handlers must not touch it
  bool writing_ = false;  // a socket write is in progress
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;  // open streams with a request
  Event kick_;            // wakes the write loop
  int tasks_ = 0;         // running handler tasks
  Event tasks_done_;
};

void H2Writer::Submit(bool with_body) {
  nghttp2_session* session = conn_->Session();
  if (session == nullptr) return;
  NvList nv;
  nv.Add(":status", std::to_string(status_));
  for (const auto& [k, v] : header_) {
    if (!ValidHeaderName(k) || ConnectionSpecific(k)) continue;
    nv.Add(Lower(k), SanitizeHeaderValue(v));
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
  Clock::time_point deadline = deadline_ == Clock::time_point{} ? Clock::time_point::max() : deadline_;
  while (s_->out_offset < s_->out.size() && !s_->closed) {
    bool drained = co_await s_->drained.Wait(deadline);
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

void H2Writer::Fail() {
  if (s_->closed) return;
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
  s->started = true;
  ++tasks_;
  asio::co_spawn(conn_->strand, RunStream(s), [self = shared_from_this()](std::exception_ptr) {
    if (--self->tasks_ == 0) self->tasks_done_.Notify();
  });
}

asio::awaitable<void> H2Conn::RunStream(std::shared_ptr<H2Stream> s) {
  auto self = shared_from_this();
  H2Writer w(self, s);
  Request& req = s->req;
  req.gone = &s->gone;
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  auto decoded = Unescape(req.raw_path, false);
  if (req.method.empty() || !decoded || req.raw_path.empty()) {
    if (nghttp2_session* session = Session()) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
      Kick();
    }
    co_return;
  }
  req.path = std::move(*decoded);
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
