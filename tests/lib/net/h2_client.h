// An HTTP/2 client for tests: an nghttp2 client session over a blocking loopback socket, with
// prior knowledge, that can leave a request body unfinished.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/net/http.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::net::testing {

struct StreamResult {
  int status = 0;
  Headers headers;
  Headers trailers;
  std::string body;
  bool closed = false;
  bool reset = false;  // the server sent RST_STREAM
  std::uint32_t error_code = 0;
};

// One client connection; used from one thread.
class H2Client {
 public:
  // `window` > 0: the stream and connection windows it grants the server (else HTTP/2's 64 KiB), so
  // that a response can fill the socket buffers while the client reads nothing.
  explicit H2Client(std::uint16_t port, std::int32_t window = 0) : conn_(port) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &H2Client::OnSend);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Client::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Client::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Client::OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Client::OnFrame);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (window > 0) {
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window)}};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
    } else {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Submits a request; with `end_body` false the body is sent but never ended.
  std::int32_t Submit(std::string method, std::string path, std::string body = "", Headers extra = {},
                      bool end_body = true) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    for (const auto& [k, v] : extra) fields.emplace_back(k, v);
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    auto upload = std::make_unique<Upload>(Upload{std::move(body), 0, end_body});
    nghttp2_data_provider prd;
    prd.source.ptr = upload.get();
    prd.read_callback = &H2Client::ReadUpload;
    bool has_body = method == "POST";
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), has_body ? &prd : nullptr, nullptr);
    upload_of_[id] = upload.get();
    uploads_.push_back(std::move(upload));
    results_[id];
    return id;
  }

  // Ends the body of a request submitted with `end_body` false, once what it holds has gone out.
  void EndBody(std::int32_t id) {
    upload_of_[id]->end = true;
    nghttp2_session_resume_data(session_, id);
  }

  // Body bytes of stream `id` handed to the server so far.
  std::size_t Uploaded(std::int32_t id) { return upload_of_.count(id) ? upload_of_[id]->offset : 0; }

  // Exchanges frames for `d`, however little comes; false when the connection ended.
  bool RunFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (nghttp2_session_send(session_) != 0) return false;
      pollfd p{Fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
        return false;
      }
    }
    return true;
  }

  // Sends what is due, then hands the session at most `n` bytes of what has come (waiting up to
  // 20 ms for some), for a client that reads at a pace of its own; false when the connection ended.
  bool ReadAtMost(std::size_t n) {
    if (nghttp2_session_send(session_) != 0) return false;
    pollfd p{Fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) return true;
    char buf[16384];
    ssize_t got = ::recv(Fd(), buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return false;
    return nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(got)) >= 0;
  }

  // Exchanges frames until `done` holds or `limit` passed; whether `done` held.
  bool RunUntilFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (!RunFor(std::chrono::milliseconds(20))) return done();
    }
    return done();
  }

  void Reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges frames until `done` holds; false when the connection ended first.
  bool RunUntil(const std::function<bool()>& done) {
    while (true) {
      if (nghttp2_session_send(session_) != 0) return false;
      if (done()) return true;
      char buf[16384];
      ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
        return false;
      }
    }
  }
  bool RunUntilClosed(std::int32_t id) {
    return RunUntil([&] { return results_[id].closed; });
  }

  StreamResult& Result(std::int32_t id) { return results_[id]; }
  bool GoawayReceived() const { return goaway_; }
  RawConn& Raw() { return conn_; }

 private:
  struct Upload {
    std::string data;
    std::size_t offset;
    bool end;
  };
  int Fd() { return conn_.Fd(); }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    static_cast<H2Client*>(user)->conn_.Send(std::string_view(reinterpret_cast<const char*>(data), len));
    return static_cast<ssize_t>(len);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    auto& r = self->results_[frame->hd.stream_id];
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      r.trailers.Add(n, v);
    } else if (n == ":status") {
      r.status = std::stoi(std::string(v));
    } else {
      r.headers.Add(n, v);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    static_cast<H2Client*>(user)->results_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    auto& r = static_cast<H2Client*>(user)->results_[id];
    r.closed = true;
    r.error_code = error_code;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway_ = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) static_cast<H2Client*>(user)->results_[frame->hd.stream_id].reset = true;
    return 0;
  }
  static ssize_t ReadUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* u = static_cast<Upload*>(source->ptr);
    std::size_t n = std::min(length, u->data.size() - u->offset);
    if (n == 0 && !u->end) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, u->data.data() + u->offset, n);
    u->offset += n;
    if (u->offset == u->data.size() && u->end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  RawConn conn_;
  nghttp2_session* session_ = nullptr;
  bool goaway_ = false;
  std::map<std::int32_t, StreamResult> results_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::map<std::int32_t, Upload*> upload_of_;
};

}  // namespace torvane::net::testing
