// The connection pool of one API server: dialing (TCP, proxy tunnels, TLS with ALPN), HTTP/1.1
// exchanges on Boost.Beast, and the hand-over to HTTP/2 connections (transport_h2.cpp). Every
// connection lives on a strand of the shared network loop; dials and exchanges are coroutines there.
#include "lib/k8s/client/transport.h"

#include <algorithm>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/threads.h"
#include "lib/k8s/client/errors.h"
#include "lib/k8s/client/loop.h"
#include "lib/k8s/client/transport_conn.h"

namespace torvane::k8s {

namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using ErrorCode = boost::system::error_code;
using detail::asio::as_tuple;
using detail::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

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

// --- blocking use ---

namespace {

// "Get", "Post", ...: the method as the reference client names it in error texts.
std::string OpName(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return out;
}

// A streaming answer read by a blocking caller. Keeps the transport alive while it is read.
class ExchangeStream : public ResponseStream {
 public:
  ExchangeStream(std::shared_ptr<Transport> transport, std::shared_ptr<Exchange> ex, Context ctx)
      : transport_(std::move(transport)), ex_(std::move(ex)), ctx_(std::move(ctx)) {}
  ~ExchangeStream() override { ex_->Cancel(); }

  base::Result<size_t> Read(char* out, size_t n) override {
    while (true) {
      if (off_ < buf_.size()) {
        size_t k = std::min(n, buf_.size() - off_);
        std::memcpy(out, buf_.data() + off_, k);
        off_ += k;
        return k;
      }
      if (canceled_) return std::unexpected(CanceledError());
      auto st = ex_->Wait(ctx_, ctx_.deadline,
                          [this](const Exchange::State& s) { return s.unread > 0 || s.ended || canceled_; });
      if (canceled_) return std::unexpected(CanceledError());
      if (st.unread > 0) {
        ex_->Take(buf_);
        off_ = 0;
        continue;
      }
      if (st.ended) {
        if (st.error) return std::unexpected(*st.error);
        return 0;
      }
      ex_->Cancel();
      return std::unexpected(Ended(ctx_, ex_->what()));
    }
  }

  void Cancel() override {
    canceled_ = true;
    ex_->Cancel();
  }

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Exchange> ex_;
  Context ctx_;
  std::string buf_;
  size_t off_ = 0;
  std::atomic<bool> canceled_{false};
};

// Waits for `done` within the deadline; on a time-out or cancellation the exchange is dropped.
base::Result<Exchange::State> Await(const Context& ctx, Exchange& ex, Context::TimePoint deadline,
                                    const std::function<bool(const Exchange::State&)>& done) {
  auto dl = std::min(deadline, ctx.deadline);
  auto st = ex.Wait(ctx, dl, done);
  if (!done(st)) {
    ex.Cancel();
    if (ctx.Canceled()) return std::unexpected(Ended(ctx, ex.what()));
    return std::unexpected(DeadlineError(ex.what()));
  }
  if (st.error) return std::unexpected(*st.error);
  return st;
}

}  // namespace

base::Result<HttpResponse> Transport::RoundTrip(const Context& ctx, const HttpRequest& req,
                                                Context::TimePoint deadline) {
  auto ex = Start(req, ExchangeOptions{});
  auto st = Await(ctx, *ex, deadline, [](const Exchange::State& s) { return s.ended; });
  if (!st) return std::unexpected(st.error());
  HttpResponse out;
  static_cast<ResponseHead&>(out) = ex->Head();
  ex->Take(out.body);
  return out;
}

base::Result<std::unique_ptr<ResponseStream>> Transport::Open(const Context& ctx, const HttpRequest& req,
                                                              Context::TimePoint deadline, std::size_t window,
                                                              std::size_t wake_bytes) {
  ExchangeOptions opts;
  opts.stream = true;
  opts.window = window;
  opts.wake_bytes = std::clamp<std::size_t>(wake_bytes, 1, opts.StreamWindow() / 2);
  auto ex = Start(req, opts);
  auto st = Await(ctx, *ex, deadline, [](const Exchange::State& s) { return s.head || s.ended; });
  if (!st) return std::unexpected(st.error());
  if (!st->head) return std::unexpected(base::Error(ex->what() + ": EOF"));
  ResponseHead head = ex->Head();
  // The transport stays alive while the stream is read.
  auto stream = std::make_unique<ExchangeStream>(shared_from_this(), ex, ctx);
  stream->status = head.status;
  stream->content_type = head.content_type;
  stream->retry_after = head.Header("Retry-After");
  return std::unique_ptr<ResponseStream>(std::move(stream));
}

namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Why a dial failed; each waiting request prefixes its own "Get \"url\"".
struct DialFailure {
  std::string text;
  bool timeout = false;
  bool unverified = false;  // the server's certificate failed verification
  base::Error For(const Exchange& ex) const { return ForText(ex.what() + ": " + text); }
  // The error with this text (the failure's own, prefixed by its caller).
  base::Error ForText(std::string msg) const {
    if (unverified) return base::Error(std::move(msg)).WithTag(std::string(kTlsVerifyTag));
    return timeout ? TimeoutError(msg) : base::Error(msg);
  }
};

struct Dialed {
  std::unique_ptr<TlsStream> tls;
  std::unique_ptr<Tcp::socket> plain;
  bool h2 = false;
};

// Requests waiting for a connection being dialed.
struct PendingDial {
  std::vector<std::shared_ptr<Exchange>> waiting;
};

// Runs `op` until `deadline`; nullopt when the deadline came first (the operation is then canceled).
template <typename T>
asio::awaitable<std::optional<T>> Within(asio::awaitable<T> op, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(as_tuple(use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}

// Looks `host` up on Asio's resolver thread: the addresses, or the failure's text. Asio starts that
// thread at its first lookup and throws from within the lookup's start when none can be had (a pids
// limit), which would leave the coroutine waiting for good: such a lookup ends with the refusal
// instead, and the next one tries the start again.
asio::awaitable<std::expected<Tcp::resolver::results_type, std::string>> LookUp(Tcp::resolver& resolver,
                                                                                const std::string& host,
                                                                                const std::string& port) {
  using Found = std::expected<Tcp::resolver::results_type, std::string>;
  return asio::async_initiate<decltype(use_awaitable), void(Found)>(
      [&resolver, host, port](auto handler) {
        // Held apart from the lookup, so that a throw that ends the lookup's start leaves it here.
        auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        try {
          resolver.async_resolve(host, port, [held](const ErrorCode& ec, Tcp::resolver::results_type found) {
            std::move(**held)(ec ? Found(std::unexpect, ec.message()) : Found(std::move(found)));
          });
        } catch (const boost::system::system_error& e) {
          const std::string cause = e.code().message();
          base::ThreadStarts().Refused("name lookups", cause);
          asio::post(resolver.get_executor(), [held, text = base::ThreadRefusedError(cause).Message()] {
            std::move(**held)(Found(std::unexpect, text));
          });
        }
      },
      use_awaitable);
}

class Pool;

// One HTTP/1.1 connection: one exchange at a time, kept alive between them.
class H1Conn : public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(Strand strand, Dialed d, std::weak_ptr<Pool> pool, std::string host_header)
      : strand_(std::move(strand)),
        tls_(std::move(d.tls)),
        plain_(std::move(d.plain)),
        pool_(std::move(pool)),
        host_header_(std::move(host_header)),
        resume_(strand_),
        scratch_(64 << 10) {}

  void Submit(std::shared_ptr<Exchange> ex) {
    asio::co_spawn(strand_, Run(shared_from_this(), std::move(ex)), asio::detached);
  }
  void Close() {
    asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  Tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
  void CloseNow() {
    closed_ = true;
    ErrorCode ignored;
    Socket().shutdown(Tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
    resume_.Notify();
  }

  static asio::awaitable<void> Run(std::shared_ptr<H1Conn> self, std::shared_ptr<Exchange> ex) {
    if (self->tls_) {
      co_await self->Serve(*self->tls_, std::move(ex));
    } else {
      co_await self->Serve(*self->plain_, std::move(ex));
    }
  }

  base::Error Failure(const Exchange& ex, ErrorCode ec, bool in_body) const {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == http::error::partial_message || (in_body && ec == asio::error::connection_reset)) {
      return base::Error(ex.what() + (in_body ? ": unexpected EOF" : ": EOF"));
    }
    // The request's own limit, not a fault of the answer: the same text as over HTTP/2.
    if (ec == http::error::body_limit) return base::Error(ex.what() + ": body limit exceeded");
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return base::Error(fmt::format("{}: malformed HTTP response: {}", ex.what(), ec.message()));
    }
    return base::Error(fmt::format("{}: {}", ex.what(), ec.message()));
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& s, std::shared_ptr<Exchange> ex);

  void Retry(std::shared_ptr<Exchange> ex);
  // Ends the connection's part in an exchange it can no longer serve.
  void Abandon(Exchange& ex);
  // The exchange is over: the connection goes back to the pool, or closes.
  void Done(bool keep_alive);

  Strand strand_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<Tcp::socket> plain_;
  std::weak_ptr<Pool> pool_;
  std::string host_header_;
  base::WakeEvent resume_;
  std::vector<char> scratch_;
  beast::flat_buffer buf_;
  bool reused_ = false;  // an earlier exchange ran on it (the server may have closed it meanwhile)
  bool closed_ = false;
  const Exchange* current_ = nullptr;  // the exchange being served
};

class Pool final : public Transport, public ConnPool {
 public:
  explicit Pool(TransportConfig cfg) : cfg_(std::move(cfg)), ssl_ctx_(ssl::context::tls_client) {}

  ~Pool() override {
    for (auto& c : h2_) c->Close();
    for (auto& c : idle_) c->Close();
  }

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
          ssl_ctx_.add_certificate_authority(asio::buffer(cfg_.ca_pem));
        } else {
          ssl_ctx_.set_default_verify_paths();
        }
        ssl_ctx_.set_verify_callback(ssl::host_name_verification(ServerName()));
      }
      if (!cfg_.cert_pem.empty()) {
        ssl_ctx_.use_certificate_chain(asio::buffer(cfg_.cert_pem));
        ssl_ctx_.use_private_key(asio::buffer(cfg_.key_pem), ssl::context::pem);
      }
    } catch (const boost::system::system_error& e) {
      return base::Fail(std::string("unable to load TLS configuration: ") + e.code().message());
    }
    return base::Ok();
  }

  std::string Origin() const override { return fmt::format("{}://{}", cfg_.scheme, Authority()); }

  std::shared_ptr<Exchange> Start(HttpRequest req, ExchangeOptions opts) override {
    std::string what = fmt::format("{} \"{}{}\"", OpName(req.method), Origin(), req.target);
    auto ex = std::make_shared<Exchange>(std::move(what), std::move(req), opts);
    Dispatch(ex);
    return ex;
  }

  void Dispatch(std::shared_ptr<Exchange> ex) override {
    if (ex->Ended()) return;
    std::shared_ptr<H2Conn> h2;
    std::shared_ptr<H1Conn> h1;
    std::shared_ptr<PendingDial> dial;
    {
      std::lock_guard lock(mu_);
      if (proto_ != Proto::kH1) {
        for (auto& c : h2_) {
          if (c->TryReserve()) {
            h2 = c;
            break;
          }
        }
        if (!h2) {
          // Wait for the connection being made: it may speak HTTP/2 and take this request too.
          if (!pending_) {
            pending_ = std::make_shared<PendingDial>();
            dial = pending_;
          }
          pending_->waiting.push_back(ex);
        }
      } else if (!idle_.empty()) {
        h1 = std::move(idle_.back());
        idle_.pop_back();
      } else {
        dial = std::make_shared<PendingDial>();
        dial->waiting.push_back(ex);
      }
    }
    if (h2) {
      h2->Submit(std::move(ex));
    } else if (h1) {
      h1->Submit(std::move(ex));
    } else if (dial) {
      Strand strand = asio::make_strand(NetContext());
      asio::co_spawn(strand, DialAndServe(Self(), strand, dial), asio::detached);
    }
  }

  void Unusable(const void* conn) override {
    std::lock_guard lock(mu_);
    std::erase_if(h2_, [conn](const std::shared_ptr<H2Conn>& c) { return c.get() == conn; });
  }

  // An HTTP/1.1 connection finished an exchange and may serve the next one.
  void ReturnIdle(std::shared_ptr<H1Conn> conn) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < cfg_.max_idle) {
        idle_.push_back(std::move(conn));
        return;
      }
    }
    conn->Close();
  }

 private:
  enum class Proto { kUnknown, kH1, kH2 };

  std::shared_ptr<Pool> Self() { return std::static_pointer_cast<Pool>(shared_from_this()); }

  std::string ServerName() const { return cfg_.server_name.empty() ? cfg_.host : cfg_.server_name; }
  // "host:port" of the API server, as the Host header and proxies name it.
  std::string Authority() const {
    std::string h = cfg_.host.find(':') != std::string::npos ? "[" + cfg_.host + "]" : cfg_.host;
    return h + ":" + cfg_.port;
  }

  static asio::awaitable<void> DialAndServe(std::shared_ptr<Pool> self, Strand strand, std::shared_ptr<PendingDial> pd) {
    auto dialed = co_await self->Dial(strand);
    self->OnDialed(strand, pd, std::move(dialed));
  }

  void OnDialed(const Strand& strand, const std::shared_ptr<PendingDial>& pd,
                std::expected<Dialed, DialFailure> dialed) {
    std::vector<std::shared_ptr<Exchange>> waiting;
    std::shared_ptr<H2Conn> h2;
    if (dialed && dialed->h2) {
      H2Options opts{Authority(), cfg_.read_idle_timeout, cfg_.ping_timeout};
      h2 = StartH2Conn(strand, std::move(dialed->tls), std::weak_ptr<ConnPool>(Self()), opts);
      if (!h2) dialed = std::unexpected(DialFailure{"http2: cannot start a session"});
    }
    {
      std::lock_guard lock(mu_);
      if (pending_ == pd) pending_.reset();
      waiting = std::move(pd->waiting);
      if (h2) {
        proto_ = Proto::kH2;
        h2_.push_back(h2);
      } else if (dialed) {
        proto_ = Proto::kH1;
      }
    }
    if (!dialed) {
      for (auto& ex : waiting) ex->Fail(dialed.error().For(*ex));
      return;
    }
    if (h2) {
      for (auto& ex : waiting) {
        if (h2->TryReserve()) {
          h2->Submit(std::move(ex));
        } else {
          Dispatch(std::move(ex));
        }
      }
      return;
    }
    // HTTP/1.1: the first request takes this connection, each other one a connection of its own.
    auto conn = std::make_shared<H1Conn>(strand, std::move(*dialed), std::weak_ptr<Pool>(Self()), Authority());
    bool used = false;
    for (auto& ex : waiting) {
      if (ex->Ended()) continue;
      if (!used) {
        conn->Submit(std::move(ex));
        used = true;
      } else {
        Dispatch(std::move(ex));
      }
    }
    if (!used) ReturnIdle(std::move(conn));
  }

  void DialUpgrade(std::function<void(base::Result<std::unique_ptr<UpgradeConn>>)> done) override {
    Strand strand = asio::make_strand(NetContext());
    asio::co_spawn(
        strand,
        [self = Self(), strand, done = std::move(done)]() -> asio::awaitable<void> {
          auto dialed = co_await self->Dial(strand, /*h1_only=*/true);
          if (!dialed) {
            done(base::Fail(dialed.error().ForText(fmt::format("{}: {}", self->Origin(), dialed.error().text))));
            co_return;
          }
          auto conn = std::make_unique<UpgradeConn>(UpgradeConn{strand, std::move(dialed->tls),
                                                                std::move(dialed->plain), self->Authority()});
          done(std::move(conn));
        },
        asio::detached);
  }

  asio::awaitable<std::expected<Dialed, DialFailure>> Dial(Strand strand, bool h1_only = false) {
    const bool proxied = !cfg_.proxy_scheme.empty();
    const std::string& host = proxied ? cfg_.proxy_host : cfg_.host;
    const std::string& port = proxied ? cfg_.proxy_port : cfg_.port;
    const std::string prefix = proxied ? "proxyconnect tcp: " : "";
    auto fail = [&](std::string text, bool timeout = false) {
      return std::expected<Dialed, DialFailure>(std::unexpect, DialFailure{prefix + text, timeout});
    };
    const auto connect_deadline = Clock::now() + kConnectTimeout;

    Tcp::resolver::results_type endpoints;
    ErrorCode ip_ec;
    auto ip = asio::ip::make_address(host, ip_ec);
    if (!ip_ec) {
      endpoints = Tcp::resolver::results_type::create(Tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port))),
                                                      host, port);
    } else {
      // Asio looks names up on a thread of its own: a slow lookup holds up neither the network
      // loop nor the workers (whose handlers may be waiting for this very connection).
      Tcp::resolver resolver(strand);
      auto found = co_await LookUp(resolver, host, port);
      if (!found) co_return fail(fmt::format("dial tcp: lookup {}: {}", host, found.error()));
      endpoints = std::move(*found);
    }
    auto sock = std::make_unique<Tcp::socket>(strand);
    auto connected =
        co_await Within(asio::async_connect(*sock, endpoints, as_tuple(use_awaitable)), connect_deadline);
    if (!connected) co_return fail("dial tcp: i/o timeout", true);
    if (auto ec = std::get<0>(*connected)) {
      co_return fail(fmt::format("dial tcp {}:{}: connect: {}", host, port, ec.message()));
    }
    ErrorCode ignored;
    sock->set_option(Tcp::no_delay(true), ignored);
    sock->set_option(asio::socket_base::keep_alive(true), ignored);
    if (proxied) {
      std::expected<void, DialFailure> st;
      if (cfg_.proxy_scheme == "socks5") {
        st = co_await Socks5(*sock, connect_deadline);
      } else {
        st = co_await Tunnel(*sock, connect_deadline);
      }
      if (!st) co_return fail(st.error().text, st.error().timeout);
    }
    Dialed out;
    if (cfg_.scheme != "https") {
      out.plain = std::move(sock);
      co_return std::move(out);
    }
    auto tls = std::make_unique<TlsStream>(std::move(*sock), ssl_ctx_);
    std::string sni = ServerName();
    ErrorCode sni_ec;
    asio::ip::make_address(sni, sni_ec);
    if (sni_ec) SSL_set_tlsext_host_name(tls->native_handle(), sni.c_str());
    static const unsigned char kH2AndH1[] = "\x02h2\x08http/1.1";
    static const unsigned char kH1Only[] = "\x08http/1.1";
    if (cfg_.http2 && !h1_only) {
      SSL_set_alpn_protos(tls->native_handle(), kH2AndH1, sizeof kH2AndH1 - 1);
    } else {
      SSL_set_alpn_protos(tls->native_handle(), kH1Only, sizeof kH1Only - 1);
    }
    auto shaken = co_await Within(tls->async_handshake(ssl::stream_base::client, as_tuple(use_awaitable)),
                                  Clock::now() + kHandshakeTimeout);
    if (!shaken) co_return std::expected<Dialed, DialFailure>(std::unexpect, DialFailure{"net/http: TLS handshake timeout", true});
    if (auto ec = std::get<0>(*shaken)) {
      DialFailure failure{ec.message()};
      long verify = SSL_get_verify_result(tls->native_handle());
      if (verify != X509_V_OK) {
        failure.text = fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
        failure.unverified = true;
      }
      co_return std::expected<Dialed, DialFailure>(std::unexpect, std::move(failure));
    }
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(tls->native_handle(), &alpn, &alpn_len);
    out.h2 = alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0;
    out.tls = std::move(tls);
    co_return std::move(out);
  }

  // Opens an HTTP CONNECT tunnel to the API server through the proxy.
  asio::awaitable<std::expected<void, DialFailure>> Tunnel(Tcp::socket& sock, Clock::time_point deadline) {
    using R = std::expected<void, DialFailure>;
    http::request<http::empty_body> req{http::verb::connect, Authority(), 11};
    req.set(http::field::host, Authority());
    if (!cfg_.proxy_user.empty()) {
      req.set(http::field::proxy_authorization,
              "Basic " + base::Base64Encode(cfg_.proxy_user + ":" + cfg_.proxy_password));
    }
    auto wrote = co_await Within(http::async_write(sock, req, as_tuple(use_awaitable)), deadline);
    if (!wrote) co_return R(std::unexpect, DialFailure{"i/o timeout", true});
    if (auto ec = std::get<0>(*wrote)) co_return R(std::unexpect, DialFailure{"writing the CONNECT request: " + ec.message()});
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows the head
    auto read = co_await Within(http::async_read_header(sock, buf, parser, as_tuple(use_awaitable)), deadline);
    if (!read) co_return R(std::unexpect, DialFailure{"i/o timeout", true});
    if (auto ec = std::get<0>(*read)) co_return R(std::unexpect, DialFailure{"reading the CONNECT answer: " + ec.message()});
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string reason(res.reason());
      co_return R(std::unexpect, DialFailure{reason.empty() ? fmt::format("proxy answered {}", res.result_int())
                                                            : fmt::format("proxy answered {} {}", res.result_int(), reason)});
    }
    if (buf.size() != 0) co_return R(std::unexpect, DialFailure{"proxy sent data before the tunnel was used"});
    co_return R();
  }

  // One step of the SOCKS5 exchange; a failure reads "socks connect: <why>".
  static asio::awaitable<std::optional<DialFailure>> SocksSend(Tcp::socket& sock, Clock::time_point deadline,
                                                               const std::string& bytes) {
    auto r = co_await Within(asio::async_write(sock, asio::buffer(bytes), as_tuple(use_awaitable)), deadline);
    if (!r) co_return DialFailure{"i/o timeout", true};
    if (auto ec = std::get<0>(*r)) co_return DialFailure{"socks connect: " + ec.message()};
    co_return std::nullopt;
  }
  static asio::awaitable<std::optional<DialFailure>> SocksRecv(Tcp::socket& sock, Clock::time_point deadline,
                                                               std::string& in, size_t n) {
    in.assign(n, '\0');
    auto r = co_await Within(asio::async_read(sock, asio::buffer(in.data(), n), as_tuple(use_awaitable)), deadline);
    if (!r) co_return DialFailure{"i/o timeout", true};
    if (auto ec = std::get<0>(*r)) co_return DialFailure{"socks connect: " + ec.message()};
    co_return std::nullopt;
  }

  // Asks a SOCKS5 proxy (RFC 1928, with RFC 1929 user and password) to connect to the API server.
  asio::awaitable<std::expected<void, DialFailure>> Socks5(Tcp::socket& sock, Clock::time_point deadline) {
    using R = std::expected<void, DialFailure>;
    std::string in;
    const bool with_password = !cfg_.proxy_user.empty();
    std::string greeting = with_password ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    {
      auto f = co_await SocksSend(sock, deadline, greeting);
      if (f) co_return R(std::unexpect, *f);
    }
    {
      auto f = co_await SocksRecv(sock, deadline, in, 2);
      if (f) co_return R(std::unexpect, *f);
    }
    if (in[0] != 5) co_return R(std::unexpect, DialFailure{"socks connect: the proxy does not speak SOCKS5"});
    if (in[1] == '\x02' && with_password) {
      if (cfg_.proxy_user.size() > 255 || cfg_.proxy_password.size() > 255) {
        co_return R(std::unexpect, DialFailure{"socks connect: user or password longer than 255 bytes"});
      }
      std::string auth = "\x01";
      auth += static_cast<char>(cfg_.proxy_user.size());
      auth += cfg_.proxy_user;
      auth += static_cast<char>(cfg_.proxy_password.size());
      auth += cfg_.proxy_password;
      {
        auto f = co_await SocksSend(sock, deadline, auth);
        if (f) co_return R(std::unexpect, *f);
      }
      {
        auto f = co_await SocksRecv(sock, deadline, in, 2);
        if (f) co_return R(std::unexpect, *f);
      }
      if (in[1] != 0) co_return R(std::unexpect, DialFailure{"socks connect: username/password authentication failed"});
    } else if (in[1] != 0) {
      co_return R(std::unexpect, DialFailure{"socks connect: no acceptable authentication methods"});
    }
    std::string req("\x05\x01\x00", 3);
    ErrorCode bad;
    auto ip = asio::ip::make_address(cfg_.host, bad);
    if (!bad && ip.is_v4()) {
      req += '\x01';
      auto b = ip.to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (!bad) {
      req += '\x04';
      auto b = ip.to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      if (cfg_.host.size() > 255) co_return R(std::unexpect, DialFailure{"socks connect: host name too long"});
      req += '\x03';
      req += static_cast<char>(cfg_.host.size());
      req += cfg_.host;
    }
    int port = std::stoi(cfg_.port);
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    {
      auto f = co_await SocksSend(sock, deadline, req);
      if (f) co_return R(std::unexpect, *f);
    }
    {
      auto f = co_await SocksRecv(sock, deadline, in, 4);
      if (f) co_return R(std::unexpect, *f);
    }
    static const char* const kReplies[] = {"succeeded", "general SOCKS server failure", "connection not allowed by ruleset",
                                           "network unreachable", "host unreachable", "connection refused",
                                           "TTL expired", "command not supported", "address type not supported"};
    unsigned rep = static_cast<unsigned char>(in[1]);
    if (rep != 0) {
      co_return R(std::unexpect, DialFailure{fmt::format("socks connect tcp {}: {}", Authority(),
                                                         rep < 9 ? kReplies[rep] : "unknown error " + std::to_string(rep))});
    }
    size_t rest = 0;
    switch (in[3]) {
      case '\x01': rest = 4; break;
      case '\x04': rest = 16; break;
      case '\x03': {
        {
          auto f = co_await SocksRecv(sock, deadline, in, 1);
          if (f) co_return R(std::unexpect, *f);
        }
        rest = static_cast<unsigned char>(in[0]);
        break;
      }
      default: co_return R(std::unexpect, DialFailure{"socks connect: unknown address type in the reply"});
    }
    {
      auto f = co_await SocksRecv(sock, deadline, in, rest + 2);  // the bound address and port
      if (f) co_return R(std::unexpect, *f);
    }
    co_return R();
  }

  const TransportConfig cfg_;
  ssl::context ssl_ctx_;
  std::mutex mu_;  // guards every field below
  Proto proto_ = Proto::kUnknown;
  std::vector<std::shared_ptr<H2Conn>> h2_;    // HTTP/2 connections taking new streams
  std::vector<std::shared_ptr<H1Conn>> idle_;  // idle HTTP/1.1 connections
  std::shared_ptr<PendingDial> pending_;       // the dial that requests of unknown protocol wait for
};

template <class Stream>
asio::awaitable<void> H1Conn::Serve(Stream& s, std::shared_ptr<Exchange> ex) {
  auto self = shared_from_this();
  if (closed_) {  // closed while it waited in the pool: the request goes elsewhere, unsent
    Retry(std::move(ex));
    co_return;
  }
  current_ = ex.get();
  std::weak_ptr<H1Conn> weak = self;
  const Exchange* mine = ex.get();
  Exchange::Link link;
  link.taken = [weak](std::size_t) {
    if (auto c = weak.lock()) asio::post(c->strand_, [c] { c->resume_.Notify(); });
  };
  // A cancel that comes late, once the connection serves another request, must not close it.
  link.cancel = [weak, mine] {
    if (auto c = weak.lock()) {
      asio::post(c->strand_, [c, mine] {
        if (c->current_ == mine) c->CloseNow();
      });
    }
  };
  if (!ex->Attach(std::move(link))) {
    Done(true);
    co_return;
  }
  const HttpRequest& req = ex->request();
  http::request<http::string_body> r;
  r.method_string(req.method);
  r.target(req.target);
  r.version(11);
  r.set(http::field::host, host_header_);
  for (const auto& [k, v] : req.headers) r.insert(k, v);  // some repeat (Impersonate-Group)
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") r.body() = req.body;
  r.prepare_payload();
  auto [wec, wrote] = co_await http::async_write(s, r, as_tuple(use_awaitable));
  if (closed_ || ex->Ended()) {
    Abandon(*ex);
    co_return;
  }
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(req.max_body);
  ErrorCode ec = wec;
  if (!ec) {
    auto [hec, n] = co_await http::async_read_header(s, buf_, parser, as_tuple(use_awaitable));
    ec = hec;
  }
  if (closed_ || ex->Ended()) {
    Abandon(*ex);
    co_return;
  }
  if (ec) {
    // A kept-alive connection that the server closed while idle fails before any answer byte; the
    // request never reached the server, so it is sent again on a fresh connection.
    const bool stale = reused_ && ex->attempts == 0 && !parser.got_some() &&
                       (wec || ec == http::error::end_of_stream || ec == asio::error::eof ||
                        ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset);
    if (stale) {
      Done(false);
      Retry(std::move(ex));
      co_return;
    }
    ex->Fail(Failure(*ex, ec, false));
    Done(false);
    co_return;
  }
  ResponseHead head;
  head.status = static_cast<int>(parser.get().result_int());
  head.content_type = std::string(parser.get()[http::field::content_type]);
  for (const auto& f : parser.get()) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  ex->SetHead(std::move(head));
  const bool stream = ex->options().stream;
  while (!parser.is_done()) {
    if (stream) {
      // Read on only while the consumer keeps up: its unread bytes hold the server back.
      const std::size_t window = ex->options().StreamWindow();
      while (!closed_ && !ex->Ended() && ex->Poll().unread >= window) co_await resume_.Wait();
    }
    if (closed_ || ex->Ended()) {
      Abandon(*ex);
      co_return;
    }
    parser.get().body().data = scratch_.data();
    parser.get().body().size = scratch_.size();
    auto [rec, n] = co_await http::async_read_some(s, buf_, parser, as_tuple(use_awaitable));
    std::size_t got = scratch_.size() - parser.get().body().size;
    if (got > 0) ex->Append(scratch_.data(), got);
    if (rec == http::error::need_buffer) rec = {};
    if (closed_ || ex->Ended()) {
      Abandon(*ex);
      co_return;
    }
    if (rec) {
      ex->Fail(Failure(*ex, rec, true));
      Done(false);
      co_return;
    }
  }
  // Back to the pool before the consumer learns of the end, so that its next request finds it.
  Done(parser.keep_alive());
  ex->End();
}

void H1Conn::Retry(std::shared_ptr<Exchange> ex) {
  ex->Detach();
  ++ex->attempts;
  if (auto pool = pool_.lock()) {
    pool->Dispatch(std::move(ex));
  } else {
    ex->Fail(base::Error(ex->what() + ": http: transport closed"));
  }
}

void H1Conn::Abandon(Exchange& ex) {
  // Canceled (the exchange ended and its cancel closed the connection), or closed with its pool.
  if (!ex.Ended()) ex.Fail(base::Error(ex.what() + ": http: connection closed"));
  Done(false);
}

void H1Conn::Done(bool keep_alive) {
  current_ = nullptr;
  if (!keep_alive || closed_) {
    CloseNow();
    return;
  }
  reused_ = true;
  if (auto pool = pool_.lock()) {
    pool->ReturnIdle(shared_from_this());
  } else {
    CloseNow();
  }
}

std::string CacheKey(const TransportConfig& c) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}",
                     c.scheme, c.host, c.port, c.ca_pem, c.cert_pem, c.key_pem, c.insecure, c.server_name, c.max_idle,
                     c.proxy_scheme, c.proxy_host, c.proxy_port, c.proxy_user, c.proxy_password, c.http2,
                     c.read_idle_timeout.count(), c.ping_timeout.count());
}

}  // namespace
}  // namespace detail

base::Result<std::shared_ptr<Transport>> NewTransport(const TransportConfig& cfg) {
  if (cfg.scheme != "https" && cfg.scheme != "http") {
    return base::Fail(fmt::format("unsupported scheme \"{}\"", cfg.scheme));
  }
  // Every client with the same server, credentials and proxy shares one pool, hence one HTTP/2
  // connection; the pool lives while a client holds it.
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::weak_ptr<detail::Pool>>();
  const std::string key = detail::CacheKey(cfg);
  std::lock_guard lock(mu);
  if (auto p = (*cache)[key].lock()) return std::shared_ptr<Transport>(p);
  std::erase_if(*cache, [](const auto& kv) { return kv.second.expired(); });
  auto pool = std::make_shared<detail::Pool>(cfg);
  if (auto s = pool->Init(); !s) return std::unexpected(s.error());
  (*cache)[key] = pool;
  return std::shared_ptr<Transport>(pool);
}

}  // namespace torvane::k8s
