// HTTP/2 client connections on libnghttp2 over a TLS stream. One session per connection, driven on
// the connection's strand by a read loop, a write loop and the health check. Flow control is manual:
// the connection window is given back as soon as bytes arrive, a stream's window only as its consumer
// takes the bytes (Exchange::Take), or at once for whole answers; so a consumer that stops reading
// stops its own stream and never the connection. Each stream has the window its exchange asks for.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/k8s/client/errors.h"
#include "lib/k8s/client/transport_conn.h"
#include "lib/net/nghttp2_nv.h"

namespace torvane::k8s::detail {

namespace {

using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// The connection window: given back as bytes arrive, so it only bounds what is in flight.
constexpr std::int32_t kConnWindow = 16 << 20;
// Requests refused unprocessed (GOAWAY, REFUSED_STREAM) are sent again up to this many times.
constexpr int kMaxAttempts = 4;

bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "upgrade" ||
         name == "proxy-connection" || name == "host" || name == "te";
}

class Http2Conn final : public H2Conn, public std::enable_shared_from_this<Http2Conn> {
 public:
  Http2Conn(Strand strand, std::unique_ptr<TlsStream> stream, std::weak_ptr<ConnPool> pool, H2Options opts)
      : strand_(std::move(strand)),
        stream_(std::move(stream)),
        pool_(std::move(pool)),
        opts_(std::move(opts)),
        kick_(strand_),
        health_(strand_, Clock::time_point::max()) {}

  ~Http2Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(cb, &Http2Conn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2Conn::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Http2Conn::OnFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Http2Conn::OnFrameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2Conn::OnStreamClose);
    nghttp2_session_callbacks_set_error_callback2(cb, &Http2Conn::OnError);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kMinStreamWindow)},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    return true;
  }

  void Run() {
    last_read_ = Clock::now();
    auto self = shared_from_this();
    asio::co_spawn(strand_, ReadLoop(self), asio::detached);
    asio::co_spawn(strand_, WriteLoop(self), asio::detached);
    if (opts_.read_idle_timeout.count() > 0 && opts_.ping_timeout.count() > 0) {
      asio::co_spawn(strand_, HealthLoop(self), asio::detached);
    }
  }

  bool TryReserve() override {
    std::lock_guard lock(mu_);
    if (!usable_) return false;
    if (settings_received_ && reserved_ >= max_streams_) return false;
    ++reserved_;
    return true;
  }

  void Submit(std::shared_ptr<Exchange> ex) override {
    asio::post(strand_, [self = shared_from_this(), ex = std::move(ex)]() mutable { self->DoSubmit(std::move(ex)); });
  }

  void Close() override {
    asio::post(strand_, [self = shared_from_this()] { self->Fail("http2: client conn is closed"); });
  }

 private:
  struct Stream {
    std::shared_ptr<Exchange> ex;
    std::size_t body_sent = 0;
    ResponseHead head;
    bool head_done = false;
    bool widened = false;  // its window was set (OnFrameSent)
  };

  static Http2Conn& Self(void* user) { return *static_cast<Http2Conn*>(user); }
  Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  void Release() {
    std::lock_guard lock(mu_);
    if (reserved_ > 0) --reserved_;
  }

  void MarkUnusable() {
    {
      std::lock_guard lock(mu_);
      if (!usable_) return;
      usable_ = false;
    }
    if (auto pool = pool_.lock()) pool->Unusable(static_cast<const H2Conn*>(this));
  }

  // Sends the exchange again elsewhere (it was never processed here).
  void Redispatch(std::shared_ptr<Exchange> ex) {
    ex->Detach();
    if (ex->Ended()) return;
    if (++ex->attempts > kMaxAttempts) {
      ex->Fail(base::Error(ex->what() + ": http2: request refused by the server too many times"));
      return;
    }
    if (auto pool = pool_.lock()) {
      pool->Dispatch(std::move(ex));
    } else {
      ex->Fail(base::Error(ex->what() + ": http2: client conn is closed"));
    }
  }

  void DoSubmit(std::shared_ptr<Exchange> ex) {
    if (dead_ || goaway_) {
      Release();
      Redispatch(std::move(ex));
      return;
    }
    if (!settings_received_) {
      waiting_.push_back(std::move(ex));
      return;
    }
    Send(std::move(ex));
  }

  void Send(std::shared_ptr<Exchange> ex) {
    if (ex->Ended()) {  // canceled before it went out
      Release();
      return;
    }
    const HttpRequest& req = ex->request();
    net::NvList nv;
    nv.Add(":method", req.method);
    nv.Add(":scheme", "https");
    nv.Add(":authority", opts_.authority);
    nv.Add(":path", req.target);
    for (const auto& [k, v] : req.headers) {
      std::string name = net::LowerAscii(k);
      if (ConnectionSpecific(name)) continue;
      std::string value = v;
      for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      nv.Add(std::move(name), std::move(value));
    }
    const nghttp2_nv* arr = nv.Build();
    nghttp2_data_provider prd;
    prd.source.ptr = nullptr;
    prd.read_callback = &Http2Conn::ReadBody;
    const bool with_body = !req.body.empty();
    std::int32_t id = nghttp2_submit_request(session_, nullptr, arr, nv.nv.size(), with_body ? &prd : nullptr, nullptr);
    if (id < 0) {
      Release();
      ex->Fail(base::Error(fmt::format("{}: http2: {}", ex->what(), nghttp2_strerror(id))));
      return;
    }
    std::weak_ptr<Http2Conn> weak = weak_from_this();
    Exchange::Link link;
    if (ex->options().stream) {
      link.taken = [weak, id](std::size_t n) {
        if (auto self = weak.lock()) {
          asio::post(self->strand_, [self, id, n] { self->Consume(id, n); });
        }
      };
    }
    link.cancel = [weak, id] {
      if (auto self = weak.lock()) {
        asio::post(self->strand_, [self, id] { self->Reset(id); });
      }
    };
    streams_[id].ex = ex;
    if (!ex->Attach(std::move(link))) Reset(id);
    Kick();
  }

  void Consume(std::int32_t id, std::size_t n) {
    if (dead_ || Find(id) == nullptr) return;
    nghttp2_session_consume_stream(session_, id, n);
    Kick();
  }

  void Reset(std::int32_t id) {
    if (dead_ || Find(id) == nullptr) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Kick();
  }

  void Kick() { kick_.Notify(); }

  // The connection is gone: every stream fails with `reason`; requests never sent go elsewhere.
  void Fail(const std::string& reason) {
    if (dead_) return;
    dead_ = true;
    MarkUnusable();
    auto streams = std::move(streams_);
    streams_.clear();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [id, s] : streams) {
      Release();
      s.ex->Fail(base::Error(s.ex->what() + ": " + reason));
    }
    for (auto& ex : waiting) {
      Release();
      Redispatch(std::move(ex));
    }
    ErrorCode ignored;
    stream_->lowest_layer().shutdown(Tcp::socket::shutdown_both, ignored);
    stream_->lowest_layer().close(ignored);
    kick_.Notify();
    health_.cancel();
  }

  void OnSettings() {
    uint32_t max = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    std::size_t keep = 0;
    {
      std::lock_guard lock(mu_);
      max_streams_ = max;
      if (!settings_received_) {
        settings_received_ = true;
        // Of the requests that waited for the limit, those beyond it go elsewhere.
        const std::size_t excess = reserved_ > max ? std::min(waiting_.size(), reserved_ - max) : 0;
        keep = waiting_.size() - excess;
      }
    }
    if (waiting_.empty()) return;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (i < keep) {
        Send(std::move(waiting[i]));
      } else {
        Release();
        Redispatch(std::move(waiting[i]));
      }
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Http2Conn> self) {
    std::vector<uint8_t> buf(64 << 10);
    while (!self->dead_) {
      auto [ec, n] = co_await self->stream_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (self->dead_) co_return;
      if (ec) {
        const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                         ec == asio::error::connection_reset;
        self->Fail(eof ? "unexpected EOF" : ec.message());
        co_return;
      }
      self->last_read_ = Clock::now();
      auto rv = nghttp2_session_mem_recv(self->session_, buf.data(), n);
      if (rv < 0) {
        self->Fail(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
        co_return;
      }
      self->Kick();
      if (nghttp2_session_want_read(self->session_) == 0) {
        // The session ended (a protocol error made it send GOAWAY): send what is queued, then stop.
        co_await self->FlushOutput();
        self->Fail(self->protocol_error_.empty() ? "http2: connection closed" : "http2: " + self->protocol_error_);
        co_return;
      }
    }
  }

  // Sends everything the session has queued; false when the socket failed.
  asio::awaitable<bool> FlushOutput() {
    while (!dead_) {
      out_.clear();
      while (out_.size() < (64u << 10)) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return false;
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out_.empty()) co_return true;
      auto [ec, written] = co_await asio::async_write(*stream_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    co_return false;
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Http2Conn> self) {
    while (!self->dead_) {
      bool ok = co_await self->FlushOutput();
      if (self->dead_) co_return;
      if (!ok) {
        self->Fail("unexpected EOF");
        co_return;
      }
      if (self->goaway_ && self->streams_.empty() && self->waiting_.empty()) {
        self->Fail("http2: client conn is closed");  // drained after GOAWAY: nothing is left to fail
        co_return;
      }
      co_await self->kick_.Wait();
    }
  }

  // The reference client's health check: after read_idle_timeout without a frame, a PING; no answer
  // within ping_timeout and the connection is dropped.
  static asio::awaitable<void> HealthLoop(std::shared_ptr<Http2Conn> self) {
    while (!self->dead_) {
      const auto due = self->last_read_ + self->opts_.read_idle_timeout;
      if (Clock::now() < due) {
        self->health_.expires_at(due);
        co_await self->health_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      self->ping_outstanding_ = true;
      nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
      self->Kick();
      self->health_.expires_after(self->opts_.ping_timeout);
      co_await self->health_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->dead_) co_return;
      if (self->ping_outstanding_) {
        self->Fail("http2: client connection lost");
        co_return;
      }
    }
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = Self(user).Find(frame->hd.stream_id);
    if (s == nullptr || s->head_done) return 0;  // trailers are not read
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');
      s->head.status = status;
    } else if (!n.starts_with(':')) {
      if (n == "content-type") s->head.content_type = v;
      s->head.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    nghttp2_session_consume_connection(session, len);
    Stream* s = Self(user).Find(stream_id);
    if (s == nullptr) return 0;
    if (!s->ex->options().stream) nghttp2_session_consume_stream(session, stream_id, len);
    s->ex->Append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Conn& c = Self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream* s = c.Find(frame->hd.stream_id);
        if (s == nullptr) break;
        if (!s->head_done) {
          if (s->head.status >= 100 && s->head.status < 200) {
            s->head = ResponseHead{};  // an informational answer; the real one follows
            break;
          }
          s->head_done = true;
          s->ex->SetHead(std::move(s->head));
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->ex->End();
        break;
      }
      case NGHTTP2_DATA: {
        Stream* s = c.Find(frame->hd.stream_id);
        if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->ex->End();
        break;
      }
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) c.OnSettings();
        break;
      case NGHTTP2_GOAWAY:
        // Streams above the last one processed are closed by the session as REFUSED_STREAM and sent
        // again elsewhere; the others go on here until they end.
        c.goaway_ = true;
        c.MarkUnusable();
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) c.ping_outstanding_ = false;
        break;
      default:
        break;
    }
    return 0;
  }

  // A stream opens with the least window (the connection's initial one) and is widened to its own
  // as its request goes out: the WINDOW_UPDATE follows the HEADERS in the same write.
  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = Self(user).Find(frame->hd.stream_id);
    if (s == nullptr || s->widened) return 0;
    s->widened = true;
    const std::size_t window = s->ex->options().StreamWindow();
    if (window > kMinStreamWindow) {
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                            static_cast<std::int32_t>(window));
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    Http2Conn& c = Self(user);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    std::shared_ptr<Exchange> ex = std::move(it->second.ex);
    c.streams_.erase(it);
    c.Release();
    if (!ex->Ended()) {
      if (error_code == NGHTTP2_REFUSED_STREAM && !ex->Begun()) {
        c.Redispatch(std::move(ex));
      } else {
        ex->Fail(base::Error(fmt::format("{}: stream error: stream ID {}; {}; received from peer", ex->what(),
                                         stream_id, nghttp2_http2_strerror(error_code)))
                     .WithTag(std::string(kStreamResetTag)));
      }
    }
    if (c.goaway_ && c.streams_.empty()) c.Kick();  // the write loop closes a drained connection
    return 0;
  }

  static int OnError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    Self(user).protocol_error_.assign(msg, len);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Stream* s = Self(user).Find(stream_id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string& body = s->ex->request().body;
    std::size_t n = std::min(length, body.size() - s->body_sent);
    std::memcpy(buf, body.data() + s->body_sent, n);
    s->body_sent += n;
    if (s->body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Strand strand_;
  std::unique_ptr<TlsStream> stream_;
  std::weak_ptr<ConnPool> pool_;
  const H2Options opts_;
  nghttp2_session* session_ = nullptr;

  std::mutex mu_;  // guards usable_, settings_received_, max_streams_, reserved_
  bool usable_ = true;
  bool settings_received_ = false;
  uint32_t max_streams_ = UINT32_MAX;
  std::size_t reserved_ = 0;  // streams open, or reserved and on their way to the session

  // On the strand only.
  std::map<std::int32_t, Stream> streams_;
  std::deque<std::shared_ptr<Exchange>> waiting_;  // submitted before the server's SETTINGS
  bool dead_ = false;
  bool goaway_ = false;
  bool ping_outstanding_ = false;
  Clock::time_point last_read_;
  std::string protocol_error_;
  std::string out_;
  base::WakeEvent kick_;
  asio::steady_timer health_;
};

}  // namespace

std::shared_ptr<H2Conn> StartH2Conn(Strand strand, std::unique_ptr<TlsStream> stream, std::weak_ptr<ConnPool> pool,
                                    H2Options opts) {
  auto conn = std::make_shared<Http2Conn>(std::move(strand), std::move(stream), std::move(pool), std::move(opts));
  if (!conn->Init()) return nullptr;
  conn->Run();
  return conn;
}

}  // namespace torvane::k8s::detail
