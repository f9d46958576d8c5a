// The listener: accepting, telling HTTP/2 from HTTP/1.1, tracking connections for the drain.
#include "lib/net/server.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/log.h"
#include "lib/net/server_conn.h"

namespace torvane::net {

namespace detail {

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<bool> RunHandler(const Handler& handler, Request& req, ResponseWriter& w) {
  try {
    co_await handler(req, w);
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (req.ClientGone() || w.ClientGone()) co_return true;  // the usual end of a stream whose client left
    base::Logf("http: handler for {} {}: {}", req.method, req.path, e.what());
  } catch (const std::exception& e) {
    base::Logf("http: handler for {} {}: {}", req.method, req.path, e.what());
  } catch (...) {
    base::Logf("http: handler for {} {}: unknown exception", req.method, req.path);
  }
  co_return false;
}

}  // namespace detail

namespace {

using namespace asio::experimental::awaitable_operators;
using detail::Conn;
using detail::ServerShared;

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(const asio::any_io_executor& ex, std::shared_ptr<const ServerShared> shared)
      : ex_(ex), strand_(asio::make_strand(ex)), acceptor_(strand_), shared_(std::move(shared)) {}

  base::Status Bind() {
    const auto& o = shared_->options;
    std::string where = o.host.starts_with('[') ? o.host + ":" + std::to_string(o.port) : JoinHostPort(o.host, o.port);
    auto fail = [&](const boost::system::error_code& ec) {
      return base::Fail(fmt::format("listen tcp {}: {}", where, ec.message()));
    };
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep;
    if (o.host.empty()) {
      ep = asio::ip::tcp::endpoint(asio::ip::address_v6::any(), o.port);
    } else if (o.host == "localhost") {
      ep = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), o.port);
    } else {
      std::string_view host = o.host;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      auto addr = asio::ip::make_address(host, ec);
      if (ec) return fail(ec);
      ep = asio::ip::tcp::endpoint(addr, o.port);
    }
    acceptor_.open(ep.protocol(), ec);
    if (ec) return fail(ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (o.host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(ep, ec);
    if (ec) return fail(ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    local_ = acceptor_.local_endpoint(ec);
    if (ec) return fail(ec);
    return base::Ok();
  }

  std::uint16_t Port() const override { return local_.port(); }
  asio::ip::tcp::endpoint LocalEndpoint() const override { return local_; }
  std::size_t OpenConnections() const override { return open_.load(); }

  void Start() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->started_ || self->shutting_down_) return;
      self->started_ = true;
      asio::co_spawn(self->strand_, self->AcceptLoop(), asio::detached);
    });
  }

  asio::awaitable<bool> Shutdown(std::chrono::milliseconds drain_limit) override {
    // The drain runs as a coroutine of the server's strand, whatever executor the caller is on.
    co_return co_await asio::co_spawn(strand_, Drain(shared_from_this(), drain_limit), asio::use_awaitable);
  }

 private:
  static asio::awaitable<void> TellDrain(std::shared_ptr<Conn> c) {
    c->Drain();
    co_return;
  }

  static asio::awaitable<bool> Drain(std::shared_ptr<ServerImpl> self, std::chrono::milliseconds drain_limit) {
    if (self->shutting_down_) co_return self->drained_;
    self->shutting_down_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    // Tell the connections one after another, oldest first, each on its own strand: when a newer
    // connection has reacted, every older one has been told.
    std::vector<std::weak_ptr<Conn>> conns;
    for (auto& [id, weak] : self->conns_) conns.push_back(weak);
    for (auto& weak : conns) {
      auto c = weak.lock();
      if (!c) continue;
      co_await asio::co_spawn(c->strand, TellDrain(c), asio::use_awaitable);
    }
    bool drained = co_await self->WaitForConns(drain_limit);
    if (!drained) {
      self->ForEachConn([](Conn& c) { c.ForceClose(); });
      // Handlers see their client gone now; give them a moment to return.
      co_await self->WaitForConns(std::chrono::seconds(1));
    }
    self->drained_ = drained;
    co_return drained;
  }

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    while (!shutting_down_) {
      auto conn_strand = asio::make_strand(ex_);
      auto [ec, sock] = co_await acceptor_.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
      if (shutting_down_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: back off briefly instead of spinning.
        base::Logf("http: accept: {}", ec.message());
        asio::steady_timer t(strand_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(conn_strand, std::move(sock), shared_);
      boost::system::error_code rec;
      auto remote = conn->socket.remote_endpoint(rec);
      conn->remote_addr = rec ? std::string("unknown") : detail::EndpointText(remote);
      std::uint64_t id = next_id_++;
      conns_.emplace(id, conn);
      ++open_;
      asio::co_spawn(conn_strand, RunConn(conn), [self, id](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            base::Logf("http: connection: {}", ex.what());
          } catch (...) {
          }
        }
        asio::post(self->strand_, [self, id] { self->Forget(id); });
      });
    }
  }

  // Tells HTTP/2 (prior knowledge) from HTTP/1.1 by the first bytes, then serves the connection.
  static asio::awaitable<void> RunConn(std::shared_ptr<Conn> conn) {
    std::string initial;
    const auto& opts = conn->server->options;
    if (opts.enable_h2c) {
      asio::steady_timer timer(conn->strand, conn->accepted_at + opts.header_timeout);
      char buf[detail::kH2Preface.size()];
      while (initial.size() < detail::kH2Preface.size() && detail::kH2Preface.starts_with(initial)) {
        auto r = co_await (conn->socket.async_read_some(asio::buffer(buf, detail::kH2Preface.size() - initial.size()),
                                                        asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) co_return;  // nothing usable before the header time-out
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return;
        initial.append(buf, n);
      }
    }
    if (opts.enable_h2c && initial == detail::kH2Preface) {
      co_await detail::ServeHttp2(conn, std::move(initial));
    } else {
      co_await detail::ServeHttp1(conn, std::move(initial));
    }
    conn->ForceClose();
  }

  // Runs fn on each live connection's strand.
  template <typename Fn>
  void ForEachConn(Fn fn) {
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) asio::post(c->strand, [c, fn] { fn(*c); });
    }
  }

  void Forget(std::uint64_t id) {
    conns_.erase(id);
    --open_;
    if (conns_.empty() && all_closed_ != nullptr) all_closed_->cancel();
  }

  // Waits on the strand until no connection is left or `limit` passed; true when none is left.
  asio::awaitable<bool> WaitForConns(std::chrono::milliseconds limit) {
    if (conns_.empty()) co_return true;
    asio::steady_timer timer(strand_, limit);
    all_closed_ = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    all_closed_ = nullptr;
    co_return conns_.empty();
  }

  asio::any_io_executor ex_;
  detail::Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const ServerShared> shared_;
  asio::ip::tcp::endpoint local_;   // set by Bind, then immutable
  std::atomic<std::size_t> open_{0};

  // The fields below are used on strand_ only.
  bool started_ = false;
  bool shutting_down_ = false;
  bool drained_ = true;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns_;
  asio::steady_timer* all_closed_ = nullptr;  // the timer WaitForConns parks on, if any
};

}  // namespace

base::Result<std::shared_ptr<Server>> Server::Listen(const asio::any_io_executor& ex, ServerOptions options,
                                                     Handler handler) {
  auto shared = std::make_shared<ServerShared>();
  shared->options = std::move(options);
  shared->handler = std::move(handler);
  auto srv = std::make_shared<ServerImpl>(ex, std::move(shared));
  if (auto st = srv->Bind(); !st) return base::Fail(st.error());
  return srv;
}

}  // namespace torvane::net
