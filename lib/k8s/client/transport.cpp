// Each connection owns a private io_context that the calling thread runs while one operation is in
// flight; time-outs are the tcp_stream's expiry and cancellation posts a cancel into that context.
#include "lib/k8s/client/transport.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/k8s/client/errors.h"

namespace torvane::k8s {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

base::Result<std::string> ResponseStream::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

namespace {

// Why a call whose context ended failed: its deadline passed, or it was canceled.
base::Error Ended(const Context& ctx, const std::string& what) {
  if (ctx.Expired()) return TimeoutError(what + ": context deadline exceeded");
  return CanceledError();
}

constexpr uint64_t kBodyLimit = 4ull << 30;

class Conn {
 public:
  net::io_context ioc;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buf;
  bool reused = false;

  beast::tcp_stream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs one asynchronous operation to its end on this thread.
  template <class Start>
  ErrorCode Run(const Context& ctx, Context::TimePoint deadline, const std::atomic<bool>* canceled, Start&& start) {
    ioc.restart();
    ioc.poll();  // drop any cancel posted after the previous operation ended
    if (ctx.Canceled() || (canceled && *canceled)) return net::error::operation_aborted;
    Context::TimePoint dl = std::min(deadline, ctx.deadline);
    if (dl == Context::TimePoint::max()) {
      Lowest().expires_never();
    } else {
      Lowest().expires_at(dl);
    }
    ErrorCode result;
    start([&result](ErrorCode ec, std::size_t = 0) { result = ec; });
    std::stop_callback cb(ctx.stop, [this] { net::post(ioc, [this] {
      ErrorCode ignored;
      Lowest().socket().cancel(ignored);
    }); });
    ioc.restart();
    ioc.run();
    return result;
  }

  template <class F>
  ErrorCode WithStream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
};

std::string OpName(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return out;
}

class BeastTransport;

class BeastStream : public ResponseStream {
 public:
  BeastStream(std::unique_ptr<Conn> conn, std::unique_ptr<http::response_parser<http::buffer_body>> parser,
              Context ctx, std::string what)
      : conn_(std::move(conn)), parser_(std::move(parser)), ctx_(std::move(ctx)), what_(std::move(what)) {}

  ~BeastStream() override {
    std::lock_guard lock(mu_);
    if (conn_) {
      ErrorCode ec;
      conn_->Lowest().socket().close(ec);
    }
    conn_.reset();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      if (parser_->is_done()) return 0;
      if (canceled_) return std::unexpected(CanceledError());
      parser_->get().body().data = buf;
      parser_->get().body().size = n;
      // read_some returns after any progress, which may be a chunk header without body bytes.
      ErrorCode ec = conn_->Run(ctx_, Context::TimePoint::max(), &canceled_, [&](auto handler) {
        conn_->WithStream([&](auto& s) {
          http::async_read_some(s, conn_->buf, *parser_, handler);
          return ErrorCode();
        });
      });
      size_t got = n - parser_->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (canceled_) return std::unexpected(CanceledError());
        if (ctx_.Canceled()) return std::unexpected(Ended(ctx_, what_));
        if (ec == beast::error::timeout) return std::unexpected(TimeoutError(what_ + ": context deadline exceeded"));
        if (got > 0) return got;  // deliver what arrived; the error shows on the next read
        if (ec == http::error::partial_message || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
            ec == net::error::connection_reset) {
          return std::unexpected(base::Error(what_ + ": unexpected EOF"));
        }
        return std::unexpected(base::Error(fmt::format("{}: {}", what_, ec.message())));
      }
      if (got > 0) return got;
    }
  }

  void Cancel() override {
    canceled_ = true;
    std::lock_guard lock(mu_);
    if (conn_) {
      Conn* c = conn_.get();
      net::post(c->ioc, [c] {
        ErrorCode ignored;
        c->Lowest().socket().cancel(ignored);
      });
    }
  }

 private:
  std::mutex mu_;  // guards conn_ against Cancel from another thread during destruction
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  Context ctx_;
  std::string what_;
  std::atomic<bool> canceled_{false};
};

class BeastTransport : public Transport, public std::enable_shared_from_this<BeastTransport> {
 public:
  explicit BeastTransport(TransportConfig cfg) : cfg_(std::move(cfg)), ssl_ctx_(ssl::context::tls_client) {}

  base::Status Init() {
    if (cfg_.scheme != "https") return base::Ok();
    try {
      ssl_ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      if (cfg_.insecure) {
        ssl_ctx_.set_verify_mode(ssl::verify_none);
      } else {
        ssl_ctx_.set_verify_mode(ssl::verify_peer);
        if (!cfg_.ca_pem.empty()) {
          ssl_ctx_.add_certificate_authority(net::buffer(cfg_.ca_pem));
        } else {
          ssl_ctx_.set_default_verify_paths();
        }
        std::string name = cfg_.server_name.empty() ? cfg_.host : cfg_.server_name;
        ssl_ctx_.set_verify_callback(ssl::host_name_verification(name));
      }
      if (!cfg_.cert_pem.empty()) {
        ssl_ctx_.use_certificate_chain(net::buffer(cfg_.cert_pem));
        ssl_ctx_.use_private_key(net::buffer(cfg_.key_pem), ssl::context::pem);
      }
    } catch (const boost::system::system_error& e) {
      return base::Fail(std::string("unable to load TLS configuration: ") + e.code().message());
    }
    return base::Ok();
  }

  std::string Origin() const override {
    std::string h = cfg_.host.find(':') != std::string::npos ? "[" + cfg_.host + "]" : cfg_.host;
    return fmt::format("{}://{}:{}", cfg_.scheme, h, cfg_.port);
  }

  base::Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& req,
                                       Context::TimePoint deadline) override {
    std::string what = fmt::format("{} \"{}{}\"", OpName(req.method), Origin(), req.target);
    for (int attempt = 0;; ++attempt) {
      auto conn = Take(ctx, deadline, what);
      if (!conn) return std::unexpected(conn.error());
      bool reused = (*conn)->reused;
      bool sent = false;
      http::response_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      ErrorCode ec = Send(**conn, ctx, deadline, req);
      if (!ec) {
        sent = true;
        ec = (*conn)->Run(ctx, deadline, nullptr, [&](auto handler) {
          (*conn)->WithStream([&](auto& s) {
            http::async_read(s, (*conn)->buf, parser, handler);
            return ErrorCode();
          });
        });
      }
      if (ec) {
        // A kept-alive connection that the server closed while idle fails before any answer byte;
        // the request never reached the server, so it is sent again on a fresh connection.
        bool stale = reused && attempt == 0 && (!sent || (parser.got_some() == false &&
                                                          (ec == http::error::end_of_stream || ec == net::error::eof ||
                                                           ec == net::error::connection_reset)));
        if (stale) continue;
        return std::unexpected(Failure(ctx, ec, what));
      }
      auto& res = parser.get();
      HttpResponse out;
      out.status = static_cast<int>(res.result_int());
      out.content_type = std::string(res[http::field::content_type]);
      for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      out.body = std::move(res.body());
      if (res.keep_alive()) Give(std::move(*conn));
      return out;
    }
  }

  base::Result<std::unique_ptr<ResponseStream>> Open(const Context& ctx, const HttpRequest& req,
                                                     Context::TimePoint deadline) override {
    std::string what = fmt::format("{} \"{}{}\"", OpName(req.method), Origin(), req.target);
    for (int attempt = 0;; ++attempt) {
      auto conn = Take(ctx, deadline, what);
      if (!conn) return std::unexpected(conn.error());
      bool reused = (*conn)->reused;
      auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
      parser->body_limit(kBodyLimit * 1024);
      ErrorCode ec = Send(**conn, ctx, deadline, req);
      bool sent = !ec;
      if (!ec) {
        ec = (*conn)->Run(ctx, deadline, nullptr, [&](auto handler) {
          (*conn)->WithStream([&](auto& s) {
            http::async_read_header(s, (*conn)->buf, *parser, handler);
            return ErrorCode();
          });
        });
      }
      if (ec) {
        if (reused && attempt == 0 && (!sent || ec == http::error::end_of_stream || ec == net::error::eof)) continue;
        return std::unexpected(Failure(ctx, ec, what));
      }
      int status = static_cast<int>(parser->get().result_int());
      std::string content_type(parser->get()[http::field::content_type]);
      std::string retry_after(parser->get()[http::field::retry_after]);
      auto stream = std::make_unique<BeastStream>(std::move(*conn), std::move(parser), ctx, what);
      stream->status = status;
      stream->content_type = std::move(content_type);
      stream->retry_after = std::move(retry_after);
      return std::unique_ptr<ResponseStream>(std::move(stream));
    }
  }

 private:
  ErrorCode Send(Conn& c, const Context& ctx, Context::TimePoint deadline, const HttpRequest& req) {
    http::request<http::string_body> r;
    r.method_string(req.method);
    r.target(req.target);
    r.version(11);
    r.set(http::field::host, cfg_.host.find(':') != std::string::npos ? "[" + cfg_.host + "]:" + cfg_.port
                                                                      : cfg_.host + ":" + cfg_.port);
    for (const auto& [k, v] : req.headers) r.insert(k, v);  // some repeat (Impersonate-Group)
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      r.body() = req.body;
    }
    r.prepare_payload();
    return c.Run(ctx, deadline, nullptr, [&](auto handler) {
      c.WithStream([&](auto& s) {
        http::async_write(s, r, handler);
        return ErrorCode();
      });
    });
  }

  base::Error Failure(const Context& ctx, ErrorCode ec, const std::string& what) {
    if (ctx.Canceled()) return Ended(ctx, what);
    if (ec == beast::error::timeout) return TimeoutError(what + ": context deadline exceeded");
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
        ec == http::error::partial_message) {
      return base::Error(what + ": EOF");
    }
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return base::Error(fmt::format("{}: malformed HTTP response: {}", what, ec.message()));
    }
    return base::Error(fmt::format("{}: {}", what, ec.message()));
  }

  base::Result<std::unique_ptr<Conn>> Take(const Context& ctx, Context::TimePoint deadline, const std::string& what) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        c->reused = true;
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    c->plain.emplace(c->ioc);
    const bool proxied = !cfg_.proxy_scheme.empty();
    const std::string& dial_host = proxied ? cfg_.proxy_host : cfg_.host;
    const std::string& dial_port = proxied ? cfg_.proxy_port : cfg_.port;
    const std::string dial_what = proxied ? what + ": proxyconnect tcp" : what;
    tcp::resolver resolver(c->ioc);
    tcp::resolver::results_type endpoints;
    ErrorCode ec;
    endpoints = resolver.resolve(dial_host, dial_port, ec);
    if (ec) return base::Fail(fmt::format("{}: dial tcp: lookup {}: {}", dial_what, dial_host, ec.message()));
    ec = c->Run(ctx, deadline, nullptr, [&](auto handler) {
      c->plain->async_connect(endpoints, [handler](ErrorCode e, const tcp::endpoint&) mutable { handler(e); });
    });
    if (ec) {
      if (ctx.Canceled()) return std::unexpected(Ended(ctx, what));
      if (ec == beast::error::timeout) return std::unexpected(TimeoutError(dial_what + ": dial tcp: i/o timeout"));
      return base::Fail(fmt::format("{}: dial tcp {}:{}: connect: {}", dial_what, dial_host, dial_port, ec.message()));
    }
    c->plain->socket().set_option(tcp::no_delay(true), ec);
    if (proxied) {
      auto s = cfg_.proxy_scheme == "socks5" ? Socks5(*c, ctx, deadline) : Tunnel(*c, ctx, deadline);
      if (!s) {
        if (ctx.Canceled()) return std::unexpected(Ended(ctx, what));
        if (s.error().Is(kTimeoutTag)) return std::unexpected(TimeoutError(dial_what + ": i/o timeout"));
        return base::Fail(fmt::format("{}: {}", dial_what, s.error().Message()));
      }
    }
    if (cfg_.scheme == "https") {
      beast::tcp_stream raw = std::move(*c->plain);
      c->plain.reset();
      c->tls.emplace(std::move(raw), ssl_ctx_);
      std::string sni = cfg_.server_name.empty() ? cfg_.host : cfg_.server_name;
      ErrorCode ip_ec;
      net::ip::make_address(sni, ip_ec);
      if (ip_ec) SSL_set_tlsext_host_name(c->tls->native_handle(), sni.c_str());
      ec = c->Run(ctx, deadline, nullptr, [&](auto handler) {
        c->tls->async_handshake(ssl::stream_base::client, handler);
      });
      if (ec) {
        if (ctx.Canceled()) return std::unexpected(Ended(ctx, what));
        if (ec == beast::error::timeout) return std::unexpected(TimeoutError(what + ": net/http: TLS handshake timeout"));
        std::string reason = ec.message();
        long verify = SSL_get_verify_result(c->tls->native_handle());
        if (verify != X509_V_OK) {
          reason = fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
        }
        return base::Fail(fmt::format("{}: {}", what, reason));
      }
    }
    return c;
  }

  // "host:port" of the API server as a proxy is asked for it.
  std::string Authority() const {
    std::string h = cfg_.host.find(':') != std::string::npos ? "[" + cfg_.host + "]" : cfg_.host;
    return h + ":" + cfg_.port;
  }

  static base::Status Io(ErrorCode ec, std::string_view step) {
    if (!ec) return base::Ok();
    if (ec == beast::error::timeout) return std::unexpected(TimeoutError(std::string(step)));
    return base::Fail(fmt::format("{}: {}", step, ec.message()));
  }

  // Opens an HTTP CONNECT tunnel to the API server through the proxy.
  base::Status Tunnel(Conn& c, const Context& ctx, Context::TimePoint deadline) {
    http::request<http::empty_body> req{http::verb::connect, Authority(), 11};
    req.set(http::field::host, Authority());
    if (!cfg_.proxy_user.empty()) {
      req.set(http::field::proxy_authorization,
              "Basic " + base::Base64Encode(cfg_.proxy_user + ":" + cfg_.proxy_password));
    }
    ErrorCode ec = c.Run(ctx, deadline, nullptr, [&](auto handler) { http::async_write(*c.plain, req, handler); });
    if (auto s = Io(ec, "writing the CONNECT request"); !s) return s;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows the head
    ec = c.Run(ctx, deadline, nullptr, [&](auto handler) { http::async_read_header(*c.plain, c.buf, parser, handler); });
    if (auto s = Io(ec, "reading the CONNECT answer"); !s) return s;
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string reason(res.reason());
      return base::Fail(reason.empty() ? fmt::format("proxy answered {}", res.result_int())
                                       : fmt::format("proxy answered {} {}", res.result_int(), reason));
    }
    if (c.buf.size() != 0) return base::Fail("proxy sent data before the tunnel was used");
    return base::Ok();
  }

  // Asks a SOCKS5 proxy (RFC 1928, with RFC 1929 user and password) to connect to the API server.
  base::Status Socks5(Conn& c, const Context& ctx, Context::TimePoint deadline) {
    auto send = [&](const std::string& bytes, std::string_view step) {
      ErrorCode ec = c.Run(ctx, deadline, nullptr,
                           [&](auto handler) { net::async_write(*c.plain, net::buffer(bytes), handler); });
      return Io(ec, step);
    };
    auto recv = [&](std::string& into, size_t n, std::string_view step) {
      into.assign(n, '\0');
      ErrorCode ec = c.Run(ctx, deadline, nullptr,
                           [&](auto handler) { net::async_read(*c.plain, net::buffer(into.data(), n), handler); });
      return Io(ec, step);
    };
    const bool with_password = !cfg_.proxy_user.empty();
    std::string greeting = with_password ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    if (auto s = send(greeting, "socks connect"); !s) return s;
    std::string in;
    if (auto s = recv(in, 2, "socks connect"); !s) return s;
    if (in[0] != 5) return base::Fail("socks connect: the proxy does not speak SOCKS5");
    if (in[1] == '\x02' && with_password) {
      if (cfg_.proxy_user.size() > 255 || cfg_.proxy_password.size() > 255) {
        return base::Fail("socks connect: user or password longer than 255 bytes");
      }
      std::string auth = "\x01";
      auth += static_cast<char>(cfg_.proxy_user.size());
      auth += cfg_.proxy_user;
      auth += static_cast<char>(cfg_.proxy_password.size());
      auth += cfg_.proxy_password;
      if (auto s = send(auth, "socks connect"); !s) return s;
      if (auto s = recv(in, 2, "socks connect"); !s) return s;
      if (in[1] != 0) return base::Fail("socks connect: username/password authentication failed");
    } else if (in[1] != 0) {
      return base::Fail("socks connect: no acceptable authentication methods");
    }
    std::string req("\x05\x01\x00", 3);
    ErrorCode bad;
    auto ip = net::ip::make_address(cfg_.host, bad);
    if (!bad && ip.is_v4()) {
      req += '\x01';
      auto b = ip.to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (!bad) {
      req += '\x04';
      auto b = ip.to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      if (cfg_.host.size() > 255) return base::Fail("socks connect: host name too long");
      req += '\x03';
      req += static_cast<char>(cfg_.host.size());
      req += cfg_.host;
    }
    int port = std::stoi(cfg_.port);
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    if (auto s = send(req, "socks connect"); !s) return s;
    if (auto s = recv(in, 4, "socks connect"); !s) return s;
    static const char* const kReplies[] = {"succeeded", "general SOCKS server failure", "connection not allowed by ruleset",
                                           "network unreachable", "host unreachable", "connection refused",
                                           "TTL expired", "command not supported", "address type not supported"};
    unsigned rep = static_cast<unsigned char>(in[1]);
    if (rep != 0) {
      return base::Fail(fmt::format("socks connect tcp {}: {}", Authority(),
                                    rep < 9 ? kReplies[rep] : "unknown error " + std::to_string(rep)));
    }
    size_t rest = 0;
    switch (in[3]) {
      case '\x01': rest = 4; break;
      case '\x04': rest = 16; break;
      case '\x03': {
        if (auto s = recv(in, 1, "socks connect"); !s) return s;
        rest = static_cast<unsigned char>(in[0]);
        break;
      }
      default: return base::Fail("socks connect: unknown address type in the reply");
    }
    return recv(in, rest + 2, "socks connect");  // the bound address and port
  }

  void Give(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < cfg_.max_idle) idle_.push_back(std::move(c));
  }

  TransportConfig cfg_;
  ssl::context ssl_ctx_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace

base::Result<std::shared_ptr<Transport>> NewTransport(const TransportConfig& cfg) {
  if (cfg.scheme != "https" && cfg.scheme != "http") {
    return base::Fail(fmt::format("unsupported scheme \"{}\"", cfg.scheme));
  }
  auto t = std::make_shared<BeastTransport>(cfg);
  if (auto s = t->Init(); !s) return std::unexpected(s.error());
  return std::shared_ptr<Transport>(t);
}

}  // namespace torvane::k8s
