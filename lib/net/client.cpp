// The outgoing HTTP/1.1 client on Beast, plain or over OpenSSL.
#include "lib/net/client.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

namespace torvane::net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;  // origin-form target
};

base::Result<Target> ParseTarget(std::string_view url) {
  // A fragment is for the client alone: it is dropped, never sent, as Go's client does.
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(fmt::format("parse \"{}\": {}", std::string(url), u.error().message()));
  Target t;
  if (u->scheme() == "https") {
    t.tls = true;
  } else if (u->scheme() != "http") {
    return base::Fail(fmt::format("unsupported protocol scheme \"{}\"", std::string(u->scheme())));
  }
  t.host = u->host_address();
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = u->host_ipv6_address().to_string();
  if (t.host.empty()) return base::Fail(fmt::format("no host in request URL \"{}\"", std::string(url)));
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// The addresses to dial for a host: a numeric one as it is, a name through getaddrinfo on the calling
// thread. Asio's resolver would start a thread of its own for the lookup (per io_context), which a
// process under a pids limit may be refused; a caller that runs the client on a private io_context
// of its own thread can afford to block for a lookup.
base::Result<std::vector<tcp::endpoint>> Lookup(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  unsigned short number = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!ec && perr == std::errc() && end == port.data() + port.size()) {
    return std::vector<tcp::endpoint>{tcp::endpoint(ip, number)};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // Go's words for a name that does not exist, as the error texts of the callers expect.
    const std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                            : rc == EAI_SYSTEM                   ? std::string(std::strerror(errno))
                                                                 : std::string(::gai_strerror(rc));
    return base::Fail(fmt::format("dial tcp: lookup {}: {}", host, why));
  }
  std::vector<tcp::endpoint> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return base::Fail(fmt::format("dial tcp: lookup {}: no such host", host));
  return out;
}

Clock::time_point DeadlineOf(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

// The text of a transport error; an operation cut off by the exchange's deadline reads as a time-out
// whichever way the cancellation surfaced.
std::string Describe(const boost::system::error_code& ec, Clock::time_point deadline = Clock::time_point::max()) {
  if (ec == beast::error::timeout || (deadline != Clock::time_point::max() && Clock::now() >= deadline)) {
    return "timeout awaiting response";
  }
  return ec.message();
}

// One exchange on one connection; Stream is beast::tcp_stream or an ssl_stream over it.
template <typename Stream>
class Exchange final : public ResponseStream {
 public:
  template <typename... Args>
  explicit Exchange(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }
  Stream& S() { return stream_; }

  asio::awaitable<base::Status> Send(const ClientRequest& req, const Target& t, Clock::time_point deadline) {
    http::request<http::string_body> msg;
    msg.method_string(req.method);
    msg.target(t.path);
    msg.version(11);
    for (const auto& [k, v] : req.headers) msg.insert(k, v);
    if (!req.headers.Has("Host")) msg.set(http::field::host, t.host_header);
    if (!req.headers.Has("User-Agent")) msg.set(http::field::user_agent, "torvaned");
    msg.set(http::field::connection, "close");
    msg.body() = req.body;
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      msg.prepare_payload();
    }
    SetExpiry(deadline);
    auto [ec, n] = co_await http::async_write(stream_, msg, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail("write request: " + Describe(ec, deadline));
    co_return base::Ok();
  }

  asio::awaitable<base::Result<ClientResponse>> ReadAll(bool head, std::size_t max_body, std::size_t max_header,
                                                        Clock::time_point deadline) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    p.body_limit(max_body);
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header, UINT32_MAX)));
    SetExpiry(deadline);
    auto [ec, n] = co_await http::async_read(stream_, buf_, p, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) co_return base::Fail(fmt::format("response body exceeds {} bytes", max_body));
    if (ec && !(ec == http::error::end_of_stream && p.is_done())) co_return base::Fail("read response: " + Describe(ec, deadline));
    ClientResponse out;
    out.status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get()) out.headers.Add(f.name_string(), f.value());
    out.body = std::move(p.get().body());
    co_return out;
  }

  asio::awaitable<base::Status> ReadHead(std::size_t max_header, Clock::time_point deadline) {
    parser_.body_limit(boost::none);
    parser_.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header, UINT32_MAX)));
    SetExpiry(deadline);
    auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Fail("read response: " + Describe(ec, deadline));
    for (const auto& f : parser_.get()) header_.Add(f.name_string(), f.value());
    status_ = static_cast<int>(parser_.get().result_int());
    Tcp().expires_never();
    co_return base::Ok();
  }

  int Status() const override { return status_; }
  const Headers& Header() const override { return header_; }

  asio::awaitable<base::Result<std::string>> Read(std::chrono::milliseconds idle_timeout) override {
    if (closed_) co_return base::Fail("response stream closed");
    std::array<char, 16 * 1024> chunk;
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      Clock::time_point idle_deadline = DeadlineOf(idle_timeout);
      SetExpiry(idle_deadline);
      auto [ec, n] = co_await http::async_read_some(stream_, buf_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::end_of_stream && parser_.is_done()) ec = {};
      if (ec) {
        closed_ = true;
        co_return base::Fail("read response body: " + Describe(ec, idle_deadline));
      }
      std::size_t got = chunk.size() - parser_.get().body().size;
      if (got > 0) co_return std::string(chunk.data(), got);
    }
    co_return std::string();
  }

  void Close() override {
    closed_ = true;
    boost::system::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close();
  }

 private:
  void SetExpiry(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
      Tcp().expires_never();
    } else {
      Tcp().expires_at(deadline);
    }
  }

  Stream stream_;
  beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> parser_;
  Headers header_;
  int status_ = 0;
  bool closed_ = false;
};

using PlainExchange = Exchange<beast::tcp_stream>;
using TlsExchange = Exchange<beast::ssl_stream<beast::tcp_stream>>;

class ClientImpl final : public Client {
 public:
  ClientImpl(const asio::any_io_executor& ex, ClientOptions options)
      : ex_(ex), options_(std::move(options)), tls_(ssl::context::tls_client) {}

  base::Status Init() {
    boost::system::error_code ec;
    tls_.set_default_verify_paths(ec);
    if (ec) return base::Fail("tls: system trust store: " + ec.message());
    tls_.set_verify_mode(ssl::verify_peer, ec);
    if (!options_.extra_ca_file.empty()) {
      tls_.load_verify_file(options_.extra_ca_file, ec);
      if (ec) return base::Fail(fmt::format("tls: load {}: {}", options_.extra_ca_file, ec.message()));
    }
    if (!options_.extra_ca_pem.empty()) {
      tls_.add_certificate_authority(asio::buffer(options_.extra_ca_pem), ec);
      if (ec) return base::Fail("tls: extra CA: " + ec.message());
    }
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    return base::Ok();
  }

  asio::awaitable<base::Result<ClientResponse>> Do(ClientRequest req) override {
    auto prefix = fmt::format("{} {}", req.method, req.url);
    auto t = ParseTarget(req.url);
    if (!t) co_return base::Fail(base::Wrap(prefix, t.error()));
    Clock::time_point deadline = DeadlineOf(req.timeout);
    base::Result<ClientResponse> r;
    if (t->tls) {
      TlsExchange x(ex_, tls_);
      r = co_await RunAll(x, req, *t, deadline);
    } else {
      PlainExchange x(ex_);
      r = co_await RunAll(x, req, *t, deadline);
    }
    if (!r) co_return base::Fail(base::Wrap(prefix, r.error()));
    co_return r;
  }

  asio::awaitable<base::Result<std::unique_ptr<ResponseStream>>> Stream(ClientRequest req) override {
    auto prefix = fmt::format("{} {}", req.method, req.url);
    auto t = ParseTarget(req.url);
    if (!t) co_return base::Fail(base::Wrap(prefix, t.error()));
    Clock::time_point deadline = DeadlineOf(req.timeout);
    base::Status st;
    std::unique_ptr<ResponseStream> out;
    if (t->tls) {
      auto x = std::make_unique<TlsExchange>(ex_, tls_);
      st = co_await RunHead(*x, req, *t, deadline);
      out = std::move(x);
    } else {
      auto x = std::make_unique<PlainExchange>(ex_);
      st = co_await RunHead(*x, req, *t, deadline);
      out = std::move(x);
    }
    if (!st) co_return base::Fail(base::Wrap(prefix, st.error()));
    co_return out;
  }

 private:
  template <typename X>
  asio::awaitable<base::Result<ClientResponse>> RunAll(X& x, const ClientRequest& req, const Target& t,
                                                       Clock::time_point deadline) {
    if (auto st = co_await Connect(x, t, deadline); !st) co_return base::Fail(st.error());
    if (auto st = co_await x.Send(req, t, deadline); !st) co_return base::Fail(st.error());
    co_return co_await x.ReadAll(req.method == "HEAD", req.max_response_bytes, options_.max_header_bytes, deadline);
  }

  template <typename X>
  asio::awaitable<base::Status> RunHead(X& x, const ClientRequest& req, const Target& t, Clock::time_point deadline) {
    if (auto st = co_await Connect(x, t, deadline); !st) co_return st;
    if (auto st = co_await x.Send(req, t, deadline); !st) co_return st;
    co_return co_await x.ReadHead(options_.max_header_bytes, deadline);
  }

  template <typename X>
  asio::awaitable<base::Status> Connect(X& x, const Target& t, Clock::time_point deadline) {
    Clock::time_point connect_by = std::min(deadline, Clock::now() + options_.connect_timeout);
    auto endpoints = Lookup(t.host, t.port);
    if (!endpoints) co_return base::Fail(endpoints.error());
    // A lookup cannot be cut short; one that took the whole time leaves none for the dial.
    if (Clock::now() >= connect_by) co_return base::Fail(fmt::format("dial tcp {}: i/o timeout", t.host));
    x.Tcp().expires_at(connect_by);
    auto [cec, ep] = co_await x.Tcp().async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return base::Fail(fmt::format("dial tcp {}:{}: {}", t.host, t.port, Describe(cec, connect_by)));
    boost::system::error_code ec;
    x.Tcp().socket().set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<X, TlsExchange>) {
      SSL* ssl = x.S().native_handle();
      boost::system::error_code addr_ec;
      asio::ip::make_address(t.host, addr_ec);
      if (addr_ec) {
        // A name: send it for SNI and check it against the certificate.
        SSL_set_tlsext_host_name(ssl, t.host.c_str());
        SSL_set1_host(ssl, t.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
      }
      auto [hec] = co_await x.S().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return base::Fail("tls: " + Describe(hec, connect_by));
    }
    co_return base::Ok();
  }

  asio::any_io_executor ex_;
  ClientOptions options_;
  ssl::context tls_;  // read-only after Init; OpenSSL contexts are safe to share
};

}  // namespace

base::Result<std::shared_ptr<Client>> Client::New(const asio::any_io_executor& ex, ClientOptions options) {
  auto c = std::make_shared<ClientImpl>(ex, std::move(options));
  if (auto st = c->Init(); !st) return base::Fail(st.error());
  return c;
}

}  // namespace torvane::net
