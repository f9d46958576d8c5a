#include "tests/support/fakeapi/h2.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lib/net/nghttp2_nv.h"

namespace torvane::fakeapi {

namespace {

// A streamed answer's bytes that its stream has not taken yet; its feeder waits beyond this, as a
// handler blocks in Write when the client reads nothing.
constexpr std::size_t kPendingLimit = 1u << 20;

struct Stream {
  std::int32_t id = 0;
  // The request, on the session's thread.
  std::string method, path, accept, content_type, user_agent, authorization, body;
  bool refused = false;
  // The answer, from the request's thread: guarded by the session's mutex.
  std::optional<HttpReply> reply;  // set once the API answered, until the session sends its head
  std::string pending;  // body bytes not yet taken by the session
  std::size_t off = 0;
  bool eof = false;    // no more bytes after `pending`
  bool reset = false;  // end the stream abruptly
  bool closed = false;
};

}  // namespace

class H2Session {
 public:
  H2Session(SSL* ssl, int fd, std::string cn, H2Hub& hub) : ssl_(ssl), fd_(fd), cn_(std::move(cn)), hub_(hub) {}
  ~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void RequestGoaway(bool refuse_next) {
    if (refuse_next) {
      refuse_armed_ = true;  // at once: the next request to arrive is the one refused
      return;
    }
    {
      std::lock_guard lock(mu_);
      goaway_asked_ = true;
    }
    Wake();
  }

  void Serve();

 private:
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }
  std::shared_ptr<Stream> Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void Wake() {
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      // The counter cannot overflow here; nothing to do.
    }
  }
  bool Init();
  // Runs on a thread of the request: asks the API, hands the answer to the session, and goes on
  // feeding a streamed answer (or hangs, as the API asks).
  void Answer(std::shared_ptr<Stream> s, HttpRequest req);
  // Sends an answer's head (on the session's thread).
  void Respond(const std::shared_ptr<Stream>& s, HttpReply reply);
  void Reap(bool all);
  void Submit(const std::shared_ptr<Stream>& s, int code, const std::string& content_type,
              std::vector<std::pair<std::string, std::string>> headers, std::string body, bool eof);
  void Feed(std::shared_ptr<Stream> s, std::shared_ptr<StreamSource> source);
  void TakeNews();
  bool Flush();
  bool Read();

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user);

  SSL* ssl_;
  int fd_;
  std::string cn_;
  H2Hub& hub_;
  int wake_fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::atomic<bool> dead_{false};

  std::mutex mu_;  // guards each Stream's answer fields, news_, goaway_asked_
  std::condition_variable space_;  // a feeder may add bytes again
  std::vector<std::shared_ptr<Stream>> news_;  // streams whose answer moved on
  bool goaway_asked_ = false;
  std::atomic<bool> refuse_armed_{false};

  // On the session's thread only.
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Worker> workers_;  // a thread per request, as the API server has a goroutine per stream
  bool draining_ = false;  // GOAWAY sent: close once no stream is left
  bool garbage_ = false;   // answer bytes that are not HTTP/2, then close
  std::shared_ptr<Stream> mid_body_;  // close the connection once this stream's bytes are out
  std::string out_;
  std::size_t out_off_ = 0;
};

void H2Hub::Goaway(bool refuse_next) {
  std::lock_guard lock(mu_);
  for (H2Session* s : live_) s->RequestGoaway(refuse_next);
}

void H2Hub::Add(H2Session* s) {
  std::lock_guard lock(mu_);
  live_.insert(s);
}

void H2Hub::Remove(H2Session* s) {
  std::lock_guard lock(mu_);
  live_.erase(s);
}

bool H2Session::Init() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_ping_ack(opt, 1);  // PINGs are answered by hand, so tests can stop it
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, hub_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
}

void H2Session::Serve() {
  if (!Init()) return;
  hub_.Add(this);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  while (!dead_) {
    TakeNews();
    if (!Flush()) break;
    if (garbage_) {
      static const char kGarbage[] = "this is not HTTP at all\r\n\r\n{{{";
      SSL_write(ssl_, kGarbage, sizeof kGarbage - 1);
      break;
    }
    const bool unsent = out_off_ < out_.size();
    if (mid_body_ && !unsent) {
      std::lock_guard lock(mu_);
      if (mid_body_->off == mid_body_->pending.size()) break;  // the announced body stops here
    }
    if (!unsent && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
    if (draining_ && streams_.empty() && !unsent && nghttp2_session_want_write(session_) == 0) break;
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      while (read(wake_fd_, &n, sizeof n) > 0) {
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Read()) break;
  }
  dead_ = true;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : streams_) s->closed = true;
  }
  space_.notify_all();
  hub_.Remove(this);
  Reap(true);
}

// Hands the session what the feeders brought since the last turn, and a requested GOAWAY.
void H2Session::TakeNews() {
  std::vector<std::shared_ptr<Stream>> news;
  bool goaway = false;
  {
    std::lock_guard lock(mu_);
    news.swap(news_);
    goaway = goaway_asked_;
    goaway_asked_ = false;
  }
  for (auto& s : news) {
    bool reset;
    std::optional<HttpReply> reply;
    {
      std::lock_guard lock(mu_);
      reset = s->reset;
      reply.swap(s->reply);
    }
    if (streams_.count(s->id) == 0) continue;
    if (reply) Respond(s, std::move(*reply));
    if (reset) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    } else {
      nghttp2_session_resume_data(session_, s->id);
    }
  }
  if (goaway) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    draining_ = true;
  }
}

// Sends what the session has queued; false when the connection failed.
bool H2Session::Flush() {
  while (true) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      while (out_.size() < (64u << 10)) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out_.empty()) return true;
    }
    int w = SSL_write(ssl_, out_.data() + out_off_, static_cast<int>(out_.size() - out_off_));
    if (w > 0) {
      out_off_ += static_cast<std::size_t>(w);
      continue;
    }
    int err = SSL_get_error(ssl_, w);
    return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;  // the rest goes out when writable
  }
}

// Reads what arrived; false when the connection ended.
bool H2Session::Read() {
  char buf[64 << 10];
  while (true) {
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) {
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(r)) < 0) {
        return false;
      }
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }
}

void H2Session::Submit(const std::shared_ptr<Stream>& s, int code, const std::string& content_type,
                       std::vector<std::pair<std::string, std::string>> headers, std::string body, bool eof) {
  {
    std::lock_guard lock(mu_);
    if (s->pending.empty()) {
      s->pending = std::move(body);
    } else {
      s->pending.append(body);  // a streamed answer's first chunks may be in already
    }
    s->eof = s->eof || eof;
  }
  net::NvList nv;
  nv.Add(":status", std::to_string(code));
  nv.Add("content-type", content_type);
  for (auto& [k, v] : headers) nv.Add(net::LowerAscii(k), std::move(v));
  const nghttp2_nv* fields = nv.Build();
  nghttp2_data_provider prd;
  prd.source.ptr = s.get();
  prd.read_callback = &H2Session::ReadBody;
  nghttp2_submit_response(session_, s->id, fields, nv.size(), &prd);
}

void H2Session::Reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || *it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void H2Session::Answer(std::shared_ptr<Stream> s, HttpRequest req) {
  HttpReply reply = hub_.handle(req);
  std::shared_ptr<StreamSource> source = reply.stream;
  const bool hang = reply.fault == FaultAction::kHang;
  if (!hang) {
    {
      std::lock_guard lock(mu_);
      s->reply = std::move(reply);
      news_.push_back(s);
    }
    Wake();
  }
  if (hang) {
    hub_.hang();
  } else if (source) {
    Feed(s, source);
  }
}

void H2Session::Respond(const std::shared_ptr<Stream>& s, HttpReply reply) {
  if (reply.fault) {
    switch (*reply.fault) {
      case FaultAction::kGarbage:
        garbage_ = true;
        return;
      case FaultAction::kCloseMidBody:
        Submit(s, 200, "application/json", {{"content-length", "1000"}}, "{\"kind\":\"PodList\",\"items\":[", false);
        mid_body_ = s;
        return;
      case FaultAction::kHang:
      case FaultAction::kStatus:
      case FaultAction::kSilentStream:  // answered as a stream (Api::Handle)
      case FaultAction::kTrickle:
        break;
    }
  }
  if (reply.stream) {
    Submit(s, reply.code, reply.content_type, {{"cache-control", "no-cache, private"}}, "", false);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"cache-control", "no-cache, private"},
                                                              {"content-length", std::to_string(reply.body.size())}};
  for (auto& h : reply.headers) headers.push_back(std::move(h));
  Submit(s, reply.code, reply.content_type, std::move(headers), std::move(reply.body), true);
}

// Runs on a thread of its own: moves a streamed answer's chunks into its stream.
void H2Session::Feed(std::shared_ptr<Stream> s, std::shared_ptr<StreamSource> source) {
  std::string chunk;
  auto alive = [this, s] {
    std::lock_guard lock(mu_);
    return !s->closed && !dead_;
  };
  while (true) {
    auto step = source->Next(chunk, alive);
    {
      std::unique_lock lock(mu_);
      if (step == StreamSource::Step::kData) {
        space_.wait(lock, [&] { return s->pending.size() - s->off < kPendingLimit || s->closed || dead_; });
        if (s->closed || dead_) {
          lock.unlock();
          source->Abort();
          return;
        }
        s->pending.append(chunk);
      } else if (step == StreamSource::Step::kEnd) {
        s->eof = true;
      } else {
        s->reset = true;
      }
      news_.push_back(s);
    }
    Wake();
    if (step != StreamSource::Step::kData) return;
  }
}

int H2Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Session& c = Self(user);
  auto s = std::make_shared<Stream>();
  s->id = frame->hd.stream_id;
  c.streams_[s->id] = s;
  if (c.refuse_armed_.exchange(false)) {
    // This request goes unprocessed: the GOAWAY names the stream before it as the last one.
    c.draining_ = true;
    s->refused = true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, std::max(0, s->id - 2), NGHTTP2_NO_ERROR, nullptr, 0);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  }
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = Self(user).Find(frame->hd.stream_id);
  if (!s) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method = std::move(v);
  } else if (n == ":path") {
    s->path = std::move(v);
  } else if (n == "accept") {
    s->accept = std::move(v);
  } else if (n == "content-type") {
    s->content_type = std::move(v);
  } else if (n == "user-agent") {
    s->user_agent = std::move(v);
  } else if (n == "authorization") {
    s->authorization = std::move(v);
  }
  return 0;
}

int H2Session::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  if (auto s = Self(user).Find(id)) s->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Session::OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  H2Session& c = Self(user);
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    if (c.hub_.answer_pings) nghttp2_submit_ping(session, NGHTTP2_FLAG_ACK, frame->ping.opaque_data);
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    auto s = c.Find(frame->hd.stream_id);
    if (s && !s->refused) {
      HttpRequest req = MakeRequest(s->method, s->path, s->accept, s->content_type, s->user_agent,
                                    s->authorization, c.cn_, std::move(s->body));
      c.Reap(false);
      c.workers_.emplace_back();
      Worker& w = c.workers_.back();
      w.thread = std::thread([&c, s, req = std::move(req), done = w.done]() mutable {
        c.Answer(std::move(s), std::move(req));
        *done = true;
      });
    }
  }
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  H2Session& c = Self(user);
  auto s = c.Find(id);
  if (!s) return 0;
  c.streams_.erase(id);
  {
    std::lock_guard lock(c.mu_);
    s->closed = true;
  }
  c.space_.notify_all();
  return 0;
}

ssize_t H2Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user) {
  H2Session& c = Self(user);
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t n = 0;
  {
    std::lock_guard lock(c.mu_);
    n = std::min(length, s->pending.size() - s->off);
    std::memcpy(buf, s->pending.data() + s->off, n);
    s->off += n;
    if (s->off == s->pending.size()) {
      s->pending.clear();
      s->off = 0;
    }
    if (s->pending.empty() && s->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  c.space_.notify_all();
  return static_cast<ssize_t>(n);
}

void ServeH2(SSL* ssl, int fd, const std::string& client_cn, H2Hub& hub) {
  ++hub.connections;
  H2Session session(ssl, fd, client_cn, hub);
  session.Serve();
}

}  // namespace torvane::fakeapi
