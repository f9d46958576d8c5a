// The transport of the fake API server: one thread per connection, blocking Beast I/O, TLS or plain;
// over TLS a connection may choose HTTP/2 (h2.cpp).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "tests/support/fakeapi/api.h"
#include "tests/support/fakeapi/certs.h"
#include "tests/support/fakeapi/fake_api.h"
#include "tests/support/fakeapi/h2.h"
#include "tests/support/fakeapi/json_ops.h"
#include "tests/support/fakeapi/websocket.h"

namespace torvane::fakeapi {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct Server::Impl {
  Options opts;
  std::unique_ptr<Api> api;
  std::optional<CertAuthority> ca;
  net::io_context ioc;
  ssl::context ssl_ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread accept_thread;
  std::thread bookmark_thread;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::atomic<bool> http2{true};  // whether ALPN may choose h2
  H2Hub h2;

  struct Conn {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };
  std::mutex mu;  // guards conns, held and releases, and wakes hung requests through hang_cv
  std::condition_variable hang_cv;
  std::list<Conn> conns;
  int held = 0;                // requests waiting out a Delay right now
  std::uint64_t releases = 0;  // ReleaseDelays calls so far; a change ends every current wait

  void AcceptLoop();
  // Waits out the request's Delay, if any; false when the server stops meanwhile.
  bool WaitDelay(const HttpRequest& req);
  void Serve(tcp::socket sock, Conn* conn);
  template <class Stream>
  void Session(Stream& stream, tcp::socket& sock, const std::string& client_cn);
  void Reap(bool all);
};

namespace {

std::string PctDecode(std::string_view s, bool plus_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 0) {
      int v = 0;
      if (std::sscanf(std::string(s.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += (plus_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

HttpRequest ToRequest(const http::request<http::string_body>& r, const std::string& client_cn) {
  return MakeRequest(std::string(r.method_string()), r.target(), std::string(r[http::field::accept]),
                     std::string(r[http::field::content_type]), std::string(r[http::field::user_agent]),
                     std::string(r[http::field::authorization]), client_cn, r.body());
}

// A blocking TLS stream over OpenSSL for Beast's synchronous reads and writes.
class TlsSocket {
 public:
  explicit TlsSocket(SSL* ssl) : ssl_(ssl) {}
  SSL* native_handle() const { return ssl_; }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    net::mutable_buffer b = First<net::mutable_buffer>(buffers);
    if (b.size() == 0) return 0;
    int n = SSL_read(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT_MAX)));
    return Done(n, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    net::const_buffer b = First<net::const_buffer>(buffers);
    if (b.size() == 0) return 0;
    int n = SSL_write(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT_MAX)));
    return Done(n, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class B, class Buffers>
  static B First(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }
  size_t Done(int n, boost::system::error_code& ec) {
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) {
      ec = net::error::eof;
    } else {
      ec = net::error::connection_reset;
    }
    return 0;
  }
  SSL* ssl_;
};

void Abort(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

HttpRequest MakeRequest(std::string method, std::string_view target, std::string accept, std::string content_type,
                        std::string user_agent, std::string authorization, std::string client_cn, std::string body) {
  HttpRequest req;
  req.method = std::move(method);
  auto q = target.find('?');
  req.path = PctDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    req.raw_query = std::string(target.substr(q + 1));
    std::string_view rest = req.raw_query;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      auto eq = kv.find('=');
      std::string k = PctDecode(kv.substr(0, eq), true);
      std::string v = eq == std::string_view::npos ? "" : PctDecode(kv.substr(eq + 1), true);
      req.query[k] = v;
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  req.accept = std::move(accept);
  req.content_type = std::move(content_type);
  req.user_agent = std::move(user_agent);
  req.authorization = std::move(authorization);
  req.client_cn = std::move(client_cn);
  req.body = std::move(body);
  return req;
}

namespace {

// The TLS session of a connection whose socket a WebSocket's I/O loop takes over: none for plain
// TCP.
SSL* RawTls(tcp::socket&) { return nullptr; }
SSL* RawTls(TlsSocket& stream) { return stream.native_handle(); }

// Adds the WebSocket upgrade's key and offered subprotocols to the request.
void NoteUpgrade(const http::request<http::string_body>& r, HttpRequest& req) {
  if (!beast::websocket::is_upgrade(r)) return;
  req.ws_key = std::string(r[http::field::sec_websocket_key]);
  std::string_view offered = r[http::field::sec_websocket_protocol];
  while (!offered.empty()) {
    auto comma = offered.find(',');
    std::string_view one = offered.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) req.ws_protocols.emplace_back(one);
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
}

// Answers "101 Switching Protocols" and runs the WebSocket until it ends.
template <class Stream>
void ServeWebSocket(Stream& stream, tcp::socket& sock, const std::string& key, HttpReply& reply,
                    beast::flat_buffer& buf) {
  SSL* ssl = RawTls(stream);
  boost::system::error_code ec;
  net::write(stream, net::buffer(WebSocketSwitch(key, reply.ws_protocol)), ec);
  if (ec) return;
  std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
  auto conn = std::make_shared<WsConn>(sock.native_handle(), ssl, std::move(leftover));
  std::thread protocol([conn, run = std::move(reply.websocket)] {
    run(conn);
    conn->Close();
  });
  conn->Run();
  protocol.join();
}

}  // namespace

bool Server::Impl::WaitDelay(const HttpRequest& req) {
  const long long ms = api->DelayFor(req);
  if (ms <= 0) return true;
  std::unique_lock lock(mu);
  ++held;
  const std::uint64_t gen = releases;
  hang_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load() || releases != gen; });
  --held;
  return !stopping;
}

template <class Stream>
void Server::Impl::Session(Stream& stream, tcp::socket& sock, const std::string& client_cn) {
  beast::flat_buffer buf;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) return;
    const auto& r = parser.get();
    HttpRequest request = ToRequest(r, client_cn);
    NoteUpgrade(r, request);
    if (!WaitDelay(request)) return;
    HttpReply reply = api->Handle(request);
    if (reply.fault) {
      switch (*reply.fault) {
        case FaultAction::kHang: {
          std::unique_lock lock(mu);
          hang_cv.wait(lock, [&] { return stopping.load(); });
          return;
        }
        case FaultAction::kGarbage:
          net::write(stream, net::buffer(std::string_view("this is not HTTP at all\r\n\r\n{{{")), ec);
          Abort(sock);
          return;
        case FaultAction::kCloseMidBody:
          net::write(stream,
                     net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                  "Content-Length: 1000\r\n\r\n{\"kind\":\"PodList\",\"items\":[")),
                     ec);
          Abort(sock);
          return;
        case FaultAction::kStatus:
        case FaultAction::kSilentStream:  // answered as a stream (Api::Handle)
        case FaultAction::kTrickle:
          break;
      }
    }
    if (reply.websocket) {
      ServeWebSocket(stream, sock, request.ws_key, reply, buf);
      return;
    }
    if (reply.stream) {
      http::response<http::empty_body> res{static_cast<http::status>(reply.code), r.version()};
      res.set(http::field::content_type, reply.content_type);
      res.set(http::field::cache_control, "no-cache, private");
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(stream, sr, ec);
      if (ec) return;
      std::string chunk;
      while (true) {
        auto step = reply.stream->Next(chunk, [&sock] {
          pollfd p{sock.native_handle(), POLLRDHUP, 0};
          return ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR));
        });
        if (step == StreamSource::Step::kData) {
          net::write(stream, http::make_chunk(net::buffer(chunk)), ec);
          if (ec) {
            reply.stream->Abort();
            return;
          }
          continue;
        }
        if (step == StreamSource::Step::kDrop) {
          Abort(sock);
          return;
        }
        net::write(stream, http::make_chunk_last(), ec);
        if (ec) return;
        break;
      }
      if (!r.keep_alive()) return;
      continue;
    }
    if (reply.body_fn) reply.body = reply.body_fn();
    http::response<http::string_body> res{static_cast<http::status>(reply.code), r.version()};
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-cache, private");
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.keep_alive(r.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !r.keep_alive()) return;
  }
}

void Server::Impl::Serve(tcp::socket sock, Conn* conn) {
  // A write to a client that left fails with EPIPE instead of killing the process (OpenSSL writes to
  // the socket itself).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (!opts.tls) {
    Session(sock, sock, "");
  } else {
    // OpenSSL on the socket itself (no Asio engine): an HTTP/2 session polls the socket directly.
    SSL* ssl = SSL_new(ssl_ctx.native_handle());
    SSL_set_fd(ssl, sock.native_handle());
    if (SSL_accept(ssl) == 1) {
      std::string cn;
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        if (SSL_get_verify_result(ssl) == X509_V_OK) {
          char buf[256] = {};
          int n = X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
          if (n > 0) cn.assign(buf, static_cast<size_t>(n));
        }
        X509_free(peer);
      }
      const unsigned char* alpn = nullptr;
      unsigned alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) {
        ServeH2(ssl, sock.native_handle(), cn, h2);
      } else {
        TlsSocket stream(ssl);
        Session(stream, sock, cn);
      }
    }
    SSL_free(ssl);
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  std::lock_guard lock(mu);
  conn->done = true;
}

void Server::Impl::Reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), conns, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void Server::Impl::AcceptLoop() {
  while (!stopping) {
    boost::system::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec || stopping) break;
    ++accepted;
    sock.set_option(tcp::no_delay(true), ec);
    Reap(false);
    std::lock_guard lock(mu);
    conns.emplace_back();
    Conn* c = &conns.back();
    c->fd = sock.native_handle();
    c->thread = std::thread([this, c, s = std::move(sock)]() mutable { Serve(std::move(s), c); });
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->conns) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
    impl_->hang_cv.notify_all();
  }
  impl_->api->Shutdown();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (impl_->bookmark_thread.joinable()) impl_->bookmark_thread.join();
  impl_->Reap(true);
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

base::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->api = std::make_unique<Api>(opts);
  if (!opts.yaml.empty()) {
    if (auto st = impl->api->LoadYaml(opts.yaml); !st) return std::unexpected(st.error());
  }
  impl->http2 = opts.http2;
  impl->h2.max_concurrent_streams = opts.h2_max_concurrent_streams;
  {
    Impl* raw = impl.get();
    // As the HTTP/1.1 session: a configured delay first (a server stopping meanwhile answers nothing),
    // and a body made outside the API's lock.
    impl->h2.handle = [raw](const HttpRequest& req) {
      if (!raw->WaitDelay(req)) {
        HttpReply none;
        none.fault = FaultAction::kHang;
        return none;
      }
      HttpReply reply = raw->api->Handle(req);
      if (reply.body_fn) {
        reply.body = reply.body_fn();
        reply.body_fn = nullptr;
      }
      return reply;
    };
    impl->h2.hang = [raw] {
      std::unique_lock lock(raw->mu);
      raw->hang_cv.wait(lock, [raw] { return raw->stopping.load(); });
    };
  }
  if (opts.tls) {
    auto ca = opts.ca_cert_pem.empty() ? CertAuthority::Create("fakeapi-ca")
                                       : CertAuthority::FromPem(opts.ca_cert_pem, opts.ca_key_pem);
    if (!ca) return std::unexpected(ca.error());
    impl->ca = std::move(*ca);
    auto kp = impl->ca->IssueServer({"localhost", "fakeapi.test"}, {"127.0.0.1", "::1"});
    if (!kp) return std::unexpected(kp.error());
    try {
      impl->ssl_ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      impl->ssl_ctx.use_certificate_chain(net::buffer(kp->cert_pem));
      impl->ssl_ctx.use_private_key(net::buffer(kp->key_pem), ssl::context::pem);
      impl->ssl_ctx.add_certificate_authority(net::buffer(impl->ca->CaPem()));
      // Ask for a client certificate but let token users in without one.
      impl->ssl_ctx.set_verify_mode(ssl::verify_peer);
      impl->ssl_ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });
      // HTTP/2 when the client offers it and it is switched on, else HTTP/1.1.
      SSL_CTX_set_alpn_select_cb(
          impl->ssl_ctx.native_handle(),
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
             void* arg) -> int {
            static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
            static const unsigned char kHttp1[] = "\x08http/1.1";
            const bool h2 = static_cast<Impl*>(arg)->http2;
            const unsigned char* mine = h2 ? kBoth : kHttp1;
            unsigned mine_len = h2 ? sizeof kBoth - 1 : sizeof kHttp1 - 1;
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outlen, mine, mine_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
              return SSL_TLSEXT_ERR_NOACK;
            }
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          impl.get());
    } catch (const std::exception& e) {
      return base::Fail(std::string("fakeapi: tls setup: ") + e.what());
    }
  }
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("fakeapi: listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->api->SetAddress(fmt::format("127.0.0.1:{}", impl->port));
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  if (opts.bookmark_interval.count() > 0) {
    impl->bookmark_thread = std::thread([raw] {
      std::unique_lock lock(raw->mu);
      while (!raw->hang_cv.wait_for(lock, raw->opts.bookmark_interval, [raw] { return raw->stopping.load(); })) {
        lock.unlock();
        raw->api->SendBookmarks();
        lock.lock();
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->opts.tls ? "https" : "http", impl_->port);
}
unsigned short Server::Port() const { return impl_->port; }
const std::string& Server::CaPem() const {
  static const std::string kNone;
  return impl_->ca ? impl_->ca->CaPem() : kNone;
}

const std::string& Server::CaKeyPem() const {
  static const std::string kNone;
  return impl_->ca ? impl_->ca->CaKeyPem() : kNone;
}

base::Result<std::pair<std::string, std::string>> Server::IssueClientCert(
    const std::string& user, const std::vector<std::string>& groups) {
  if (!impl_->ca) return base::Fail("fakeapi: client certificates need TLS");
  auto kp = impl_->ca->IssueClient(user, groups);
  if (!kp) return std::unexpected(kp.error());
  return std::make_pair(kp->cert_pem, kp->key_pem);
}

base::Result<std::string> Server::Kubeconfig(const KubeconfigSpec& spec) {
  std::ostringstream out;
  out << "apiVersion: v1\nkind: Config\nclusters:\n- name: " << spec.context << "\n  cluster:\n    server: "
      << Url() << "\n";
  if (impl_->opts.tls) out << "    certificate-authority-data: " << Base64(CaPem()) << "\n";
  out << "contexts:\n- name: " << spec.context << "\n  context:\n    cluster: " << spec.context
      << "\n    user: " << spec.user << "\n";
  if (!spec.ns.empty()) out << "    namespace: " << spec.ns << "\n";
  out << "current-context: " << spec.context << "\nusers:\n- name: " << spec.user << "\n  user:\n";
  if (spec.auth == "token") {
    out << "    token: " << (spec.token.empty() ? impl_->opts.tokens.at(0) : spec.token) << "\n";
  } else if (spec.auth == "cert") {
    auto kp = IssueClientCert(spec.user);
    if (!kp) return std::unexpected(kp.error());
    out << "    client-certificate-data: " << Base64(kp->first) << "\n    client-key-data: "
        << Base64(kp->second) << "\n";
  } else if (spec.auth == "exec") {
    out << "    exec:\n      apiVersion: " << spec.exec_api_version << "\n      command: "
        << spec.exec_command << "\n      interactiveMode: Never\n";
    if (spec.exec_provide_cluster_info) out << "      provideClusterInfo: true\n";
    if (!spec.exec_args.empty()) {
      out << "      args:\n";
      for (const auto& a : spec.exec_args) out << "      - \"" << a << "\"\n";
    }
  } else {
    return base::Fail("fakeapi: unknown auth " + spec.auth);
  }
  return out.str();
}

base::Status Server::WriteKubeconfig(const std::string& path, const KubeconfigSpec& spec) {
  auto text = Kubeconfig(spec);
  if (!text) return std::unexpected(text.error());
  std::ofstream f(path, std::ios::trunc);
  f << *text;
  f.close();
  if (!f) return base::Fail("fakeapi: cannot write " + path);
  return base::Ok();
}

base::Result<std::string> Server::Put(const std::string& json) { return impl_->api->Put(json); }
base::Status Server::LoadYaml(const std::string& text) { return impl_->api->LoadYaml(text); }
base::Status Server::LoadYamlFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return base::Fail("fakeapi: cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return impl_->api->LoadYaml(ss.str());
}
void Server::GenerateFollowedLogs(long lines, int bytes) { impl_->api->GenerateFollowedLogs(lines, bytes); }
void Server::GeneratePods(int pods, int nodes, int events) { impl_->api->GeneratePods(pods, nodes, events); }
void Server::GenerateCustomResources(int types, int per_type) { impl_->api->GenerateCustomResources(types, per_type); }
std::string Server::Get(const std::string& r, const std::string& ns, const std::string& n) {
  return impl_->api->Get(r, ns, n);
}
bool Server::Remove(const std::string& r, const std::string& ns, const std::string& n) {
  return impl_->api->Remove(r, ns, n);
}
void Server::SetCrdCleanupPace(std::chrono::milliseconds pace) { impl_->api->SetCrdCleanupPace(pace); }
long long Server::ResourceVersion() const { return impl_->api->ResourceVersion(); }
void Server::SetPodLog(const std::string& ns, const std::string& pod, const std::string& c,
                       const std::string& text, bool previous) {
  impl_->api->SetPodLog(ns, pod, c, text, previous);
}
void Server::AppendPodLog(const std::string& ns, const std::string& pod, const std::string& c,
                          const std::string& text) {
  impl_->api->AppendPodLog(ns, pod, c, text);
}
void Server::SetProxyAnswer(const std::string& kind, const std::string& name, const std::string& path,
                            int code, const std::string& ct, const std::string& body) {
  impl_->api->SetProxyAnswer(kind, name, path, code, ct, body);
}
std::vector<ProxyRequest> Server::ProxyRequests() const { return impl_->api->ProxyRequests(); }
void Server::AddFault(Fault f) { impl_->api->AddFault(std::move(f)); }
void Server::ClearFaults() { impl_->api->ClearFaults(); }
void Server::AddDelay(Delay d) { impl_->api->AddDelay(std::move(d)); }
void Server::ReleaseDelays() {
  impl_->api->ClearDelays();
  ReleaseHeld();
}
void Server::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->hang_cv.notify_all();
}
int Server::HeldRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}
void Server::DropWatches() { impl_->api->DropWatches(); }
void Server::SetWatchLifetime(std::chrono::milliseconds lifetime, bool clean) {
  impl_->api->SetWatchLifetime(lifetime, clean);
}
void Server::ExpireResourceVersions() { impl_->api->ExpireResourceVersions(); }
void Server::SendBookmarks() { impl_->api->SendBookmarks(); }
void Server::ServeTypes(const std::vector<APIType>& types) { impl_->api->ServeTypes(types); }
void Server::FailGroupVersion(const std::string& gv) { impl_->api->FailGroupVersion(gv); }
void Server::RestoreGroupVersion(const std::string& gv) { impl_->api->RestoreGroupVersion(gv); }
int Server::RequestCount(const std::string& k) const { return impl_->api->RequestCount(k); }
std::map<std::string, int> Server::RequestCounts() const { return impl_->api->RequestCounts(); }
std::string Server::LastDeleteOptions() const { return impl_->api->LastDeleteOptions(); }
std::string Server::LastUserAgent() const { return impl_->api->LastUserAgent(); }
std::vector<RecordedRequest> Server::Requests() const { return impl_->api->Requests(); }
void Server::ClearRequests() { impl_->api->ClearRequests(); }
int Server::OpenWatches() const { return impl_->api->OpenWatches(); }
std::string Server::LastQuery(const std::string& k) const { return impl_->api->LastQuery(k); }
void Server::SetExecProtocols(std::vector<std::string> p) { impl_->api->SetExecProtocols(std::move(p)); }
std::vector<std::pair<int, int>> Server::ExecResizes(const std::string& ns, const std::string& pod) const {
  return impl_->api->ExecResizes(ns, pod);
}
int Server::OpenExecs() const { return impl_->api->OpenExecs(); }
int Server::OpenTunnels() const { return impl_->api->OpenTunnels(); }
void Server::DropTunnels() { impl_->api->DropTunnels(); }
void Server::SetForwardTarget(const std::string& ns, const std::string& pod, int port, const std::string& hp) {
  impl_->api->SetForwardTarget(ns, pod, port, hp);
}
int Server::OpenLogFollowers() const { return impl_->api->OpenLogFollowers(); }
int Server::Connections() const { return impl_->accepted; }
int Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const Impl::Conn& c) { return !c.done; }));
}
void Server::SetHttp2(bool on) { impl_->http2 = on; }
void Server::SendGoaway(bool refuse_next) { impl_->h2.Goaway(refuse_next); }
void Server::SetPingAnswers(bool on) { impl_->h2.answer_pings = on; }
void Server::CutConnections() {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->conns) {
    if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
  }
}
int Server::Http2Connections() const { return impl_->h2.connections; }

}  // namespace torvane::fakeapi
