// Every operation of a WebSocket runs on its connection's strand; the blocking calls post there and
// wait for the handler. Beast allows one read and one write (or close) in flight at a time: the
// reader thread owns the reads, and the writes queue on the strand.
#include "lib/k8s/client/websocket.h"

#include <deque>
#include <future>
#include <mutex>
#include <stop_token>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "lib/k8s/client/client.h"
#include "lib/k8s/client/errors.h"
#include "lib/k8s/client/transport.h"
#include "lib/k8s/client/transport_conn.h"

namespace torvane::k8s::detail {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using ErrorCode = boost::system::error_code;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

template <class Next>
class Ws final : public WebSocket, public std::enable_shared_from_this<Ws<Next>> {
 public:
  Ws(Strand strand, std::unique_ptr<Next> next, std::string what)
      : strand_(std::move(strand)), next_(std::move(next)), ws_(*next_), what_(std::move(what)) {}

  // Runs the opening handshake; on the strand.
  void Handshake(const std::string& host, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers, std::string offered,
                 std::function<void(base::Status)> done) {
    websocket::stream_base::timeout t;
    t.handshake_timeout = kHandshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers), offered](websocket::request_type& r) {
      for (const auto& [k, v] : headers) {
        if (beast::iequals(k, "Accept")) continue;
        r.insert(k, v);
      }
      r.set(http::field::sec_websocket_protocol, offered);
    }));
    ws_.read_message_max(64u << 20);
    // Whole messages go out as one frame each (no 4 KiB fragments), masked in large pieces.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 * 1024);
    auto self = this->shared_from_this();
    ws_.async_handshake(res_, host, target, [self, done = std::move(done)](ErrorCode ec) {
      if (!ec) {
        self->ws_.binary(true);
        self->protocol_ = std::string(self->res_[http::field::sec_websocket_protocol]);
        done(base::Ok());
        return;
      }
      if (ec == websocket::error::upgrade_declined) {
        const auto& r = self->res_;
        done(base::Fail(ErrorFromResponse(static_cast<int>(r.result_int()), r.body(),
                                          std::string(r[http::field::content_type]))));
        return;
      }
      if (ec == beast::error::timeout) {
        done(base::Fail(TimeoutError(self->what_ + ": i/o timeout")));
        return;
      }
      done(base::Fail(fmt::format("{}: {}", self->what_, ec.message())));
    });
  }

  const std::string& Protocol() const override { return protocol_; }

  base::Result<std::optional<std::string>> Read() override {
    auto p = std::make_shared<std::promise<base::Result<std::optional<std::string>>>>();
    auto f = p->get_future();
    auto self = this->shared_from_this();
    boost::asio::post(strand_, [self, p] {
      if (self->aborted_) {
        p->set_value(std::unexpected(base::Error(self->what_ + ": connection closed")));
        return;
      }
      self->ws_.async_read(self->rbuf_, [self, p](ErrorCode ec, std::size_t) {
        if (!ec) {
          std::string m = beast::buffers_to_string(self->rbuf_.data());
          self->rbuf_.consume(self->rbuf_.size());
          p->set_value(std::optional<std::string>(std::move(m)));
        } else if (ec == websocket::error::closed || self->closing_ ||
                   (ec == boost::asio::ssl::error::stream_truncated && self->ws_.reason().code != 0)) {
          // The close handshake ended the connection (a peer that drops TLS without its closing
          // alert after the close frames still ended it cleanly).
          p->set_value(std::optional<std::string>());
        } else if (self->aborted_) {
          p->set_value(std::unexpected(base::Error(self->what_ + ": connection closed")));
        } else {
          p->set_value(std::unexpected(base::Error(fmt::format("{}: {}", self->what_, ec.message()))));
        }
      });
    });
    return f.get();
  }

  base::Status Write(std::string message) override {
    auto p = std::make_shared<std::promise<base::Status>>();
    auto f = p->get_future();
    auto self = this->shared_from_this();
    boost::asio::post(strand_, [self, p, m = std::move(message)]() mutable {
      if (self->aborted_ || self->closing_ || self->failed_) {
        p->set_value(base::Fail(self->what_ + ": the connection is closed"));
        return;
      }
      self->out_.push_back({std::move(m), std::move(p)});
      self->Pump();
    });
    return f.get();
  }

  void Close() override {
    auto self = this->shared_from_this();
    boost::asio::post(strand_, [self] {
      if (self->closing_ || self->aborted_) return;
      self->closing_ = true;
      self->Pump();
    });
  }

  void Abort() override {
    auto self = this->shared_from_this();
    boost::asio::post(strand_, [self] {
      self->aborted_ = true;
      ErrorCode ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
      if (self->writing_) return;  // the write in flight fails, and with it the queue
      for (auto& [m, p] : self->out_) p->set_value(base::Fail(self->what_ + ": the connection is closed"));
      self->out_.clear();
    });
  }

 private:
  // Writes the queued messages one at a time, then the close frame once asked for; on the strand.
  void Pump() {
    if (writing_ || aborted_) return;
    if (out_.empty()) {
      if (closing_ && !close_sent_ && !failed_) {
        close_sent_ = true;
        writing_ = true;
        auto self = this->shared_from_this();
        ws_.async_close(websocket::close_code::normal, [self](ErrorCode) { self->writing_ = false; });
      }
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    ws_.async_write(boost::asio::buffer(out_.front().first), [self](ErrorCode ec, std::size_t) {
      self->writing_ = false;
      auto p = std::move(self->out_.front().second);
      self->out_.pop_front();
      if (ec || self->aborted_) {
        self->failed_ = true;
        p->set_value(base::Fail(fmt::format("{}: {}", self->what_, ec.message())));
        for (auto& [m, q] : self->out_) q->set_value(base::Fail(self->what_ + ": the connection is closed"));
        self->out_.clear();
        return;
      }
      p->set_value(base::Ok());
      self->Pump();
    });
  }

  Strand strand_;
  std::unique_ptr<Next> next_;
  websocket::stream<Next&> ws_;
  std::string what_;
  websocket::response_type res_;
  std::string protocol_;
  beast::flat_buffer rbuf_;
  // On the strand only:
  std::deque<std::pair<std::string, std::shared_ptr<std::promise<base::Status>>>> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool failed_ = false;
  bool aborted_ = false;
};

}  // namespace

base::Result<std::shared_ptr<WebSocket>> DialWebSocket(Client& client, const Context& ctx, const RawRequest& req,
                                                       const std::vector<std::string>& protocols) {
  auto prepared = client.Prepare(ctx, req);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string what = fmt::format("{} \"{}{}\"", "Get", prepared->transport->Origin(), prepared->target);

  // The dial and the handshake report here; a cancelled context or its deadline aborts them.
  struct Outcome {
    std::mutex mu;  // guards socket and aborted
    std::shared_ptr<WebSocket> socket;
    bool aborted = false;
    std::promise<base::Status> done;
  };
  auto out = std::make_shared<Outcome>();
  auto fut = out->done.get_future();
  prepared->transport->DialUpgrade([out, what, target = prepared->target, headers = std::move(prepared->headers),
                                    offered = Join(protocols)](base::Result<std::unique_ptr<UpgradeConn>> conn) mutable {
    if (!conn) {
      out->done.set_value(base::Fail(conn.error()));
      return;
    }
    auto start = [&](auto ws) {
      bool aborted;
      {
        std::lock_guard lock(out->mu);
        out->socket = ws;
        aborted = out->aborted;
      }
      ws->Handshake((*conn)->host, target, std::move(headers), offered,
                    [out](base::Status st) { out->done.set_value(std::move(st)); });
      if (aborted) ws->Abort();
    };
    if ((*conn)->tls) {
      start(std::make_shared<Ws<TlsStream>>((*conn)->strand, std::move((*conn)->tls), what));
    } else {
      start(std::make_shared<Ws<Tcp::socket>>((*conn)->strand, std::move((*conn)->plain), what));
    }
  });
  auto abort = [out] {
    std::shared_ptr<WebSocket> ws;
    {
      std::lock_guard lock(out->mu);
      ws = out->socket;
      out->aborted = true;
    }
    if (ws) ws->Abort();
  };
  base::Status st;
  {
    std::stop_callback on_stop(ctx.stop, abort);
    if (ctx.deadline != Context::TimePoint::max() && fut.wait_until(ctx.deadline) == std::future_status::timeout) {
      abort();
    }
    st = fut.get();
  }
  if (ctx.Canceled()) {
    abort();
    return std::unexpected(CanceledError());
  }
  if (!st) {
    if (ctx.Expired()) return std::unexpected(TimeoutError(what + ": context deadline exceeded"));
    return std::unexpected(st.error());
  }
  std::shared_ptr<WebSocket> ws;
  {
    std::lock_guard lock(out->mu);
    ws = out->socket;
  }
  if (std::find(protocols.begin(), protocols.end(), ws->Protocol()) == protocols.end()) {
    ws->Abort();
    return base::Fail(fmt::format("{}: the server chose none of the offered subprotocols ({}), but \"{}\"", what,
                                  Join(protocols), ws->Protocol()));
  }
  return ws;
}

}  // namespace torvane::k8s::detail
