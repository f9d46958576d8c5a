#include "lib/net/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/net/server.h"
#include "tests/lib/net/net_fixture.h"

namespace torvane::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using testing::IoThreads;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A throw-away certificate authority with two server certificates: one for localhost and
// 127.0.0.1, one for another name only.
class TestPki {
 public:
  TestPki() {
    dir_ = fs::temp_directory_path() / ("net-pki-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string d = dir_.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 1 -subj /CN=net-test-ca");
    Issue("good", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    Issue("wrong", "subjectAltName=DNS:other.example");
  }
  ~TestPki() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string CaPem() const { return ReadFile(dir_ / "ca.pem"); }

 private:
  void Issue(const std::string& name, const std::string& san) {
    std::string d = dir_.string();
    std::ofstream(dir_ / (name + ".ext")) << san << "\n";
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
        ".key -out " + d + "/" + name + ".csr -subj /CN=" + name);
    Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 1 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
  }
  void Run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) ok_ = false;
  }
  fs::path dir_;
  bool ok_ = true;
};

// A TLS server that answers every request with a fixed response.
class TlsServer {
 public:
  TlsServer(IoThreads& io, const TestPki& pki, const std::string& cert)
      : tls_(ssl::context::tls_server), acceptor_(io.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    tls_.use_certificate_chain_file(pki.Path(cert + ".pem"));
    tls_.use_private_key_file(pki.Path(cert + ".key"), ssl::context::pem);
    asio::co_spawn(io.io(), Accept(), asio::detached);
  }
  ~TlsServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), tls_);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    std::string in;
    auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
    co_await asio::async_write(s, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  ssl::context tls_;
  tcp::acceptor acceptor_;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (!pki_->ok()) GTEST_SKIP() << "openssl could not make test certificates";
  }
  std::shared_ptr<Client> NewClient(ClientOptions o = {}) {
    auto c = Client::New(io_.ex(), std::move(o));
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  static TestPki* pki_;
  IoThreads io_;
};
TestPki* ClientTest::pki_ = nullptr;

TEST_F(ClientTest, VerifiesServerCertificatesAndNames) {
  TlsServer good(io_, *pki_, "good");
  TlsServer wrong(io_, *pki_, "wrong");
  auto trusting = NewClient({.extra_ca_pem = pki_->CaPem()});
  auto system_only = NewClient();
  struct Case {
    std::string name;
    std::shared_ptr<Client> client;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"IP address in the certificate", trusting, "https://127.0.0.1:" + std::to_string(good.Port()) + "/x", true},
      {"host name in the certificate", trusting, "https://localhost:" + std::to_string(good.Port()) + "/x", true},
      {"unknown authority", system_only, "https://127.0.0.1:" + std::to_string(good.Port()) + "/x", false},
      {"name not in the certificate", trusting, "https://127.0.0.1:" + std::to_string(wrong.Port()) + "/x", false},
  };
  for (const auto& c : cases) {
    auto r = io_.Run(c.client->Do({.url = c.url, .timeout = 60s}));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "secure");
    } else {
      EXPECT_NE(r.error().Message().find("tls: "), std::string::npos) << r.error().Message();
    }
  }
}

TEST_F(ClientTest, LoadsExtraAuthoritiesFromFiles) {
  TlsServer good(io_, *pki_, "good");
  auto c = NewClient({.extra_ca_file = pki_->Path("ca.pem")});
  auto r = io_.Run(c->Do({.url = "https://localhost:" + std::to_string(good.Port()) + "/", .timeout = 60s}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "secure");
  EXPECT_FALSE(Client::New(io_.ex(), {.extra_ca_file = pki_->Path("missing.pem")}).has_value());
}

TEST_F(ClientTest, EnforcesTimeoutsCapsAndUrls) {
  auto srv = Server::Listen(io_.ex(), {}, [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.path == "/hang") {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    w.Header().Set("X-Method", req.method);
    std::string body = req.path == "/large" ? std::string(10000, 'l') : "echo " + req.body;
    co_await Reply(w, 201, "text/plain", body);
  });
  ASSERT_TRUE(srv.has_value());
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
  auto c = NewClient();

  struct Case {
    std::string name;
    ClientRequest req;
    std::string want;  // body on success, else a part of the error text
    bool ok;
  };
  Case cases[] = {
      {"post with body", {.method = "POST", .url = base + "/p", .body = "data", .timeout = 60s}, "echo data", true},
      {"time-out while waiting", {.url = base + "/hang", .timeout = 100ms}, "timeout", false},
      {"body over the cap", {.url = base + "/large", .timeout = 60s, .max_response_bytes = 1000},
       "response body exceeds 1000 bytes", false},
      {"body at the cap", {.url = base + "/large", .timeout = 60s, .max_response_bytes = 10000}, std::string(10000, 'l'),
       true},
      {"fragment dropped", {.method = "POST", .url = base + "/p#section", .body = "f", .timeout = 60s}, "echo f", true},
      {"unsupported scheme", {.url = "ftp://127.0.0.1/x"}, "unsupported protocol scheme", false},
      {"nothing listening", {.url = "http://127.0.0.1:1/x", .timeout = 60s}, "dial tcp", false},
  };
  for (auto& tc : cases) {
    auto r = io_.Run(c->Do(tc.req));
    ASSERT_EQ(r.has_value(), tc.ok) << tc.name << ": " << (r ? r->body : r.error().Message());
    if (tc.ok) {
      EXPECT_EQ(r->status, 201) << tc.name;
      EXPECT_EQ(r->body, tc.want) << tc.name;
      EXPECT_EQ(r->headers.Get("x-method"), tc.req.method) << tc.name;
    } else {
      EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << tc.name << ": " << r.error().Message();
    }
  }
  io_.Run((*srv)->Shutdown(100ms));
}

TEST_F(ClientTest, StreamsBodiesPieceByPiece) {
  asio::experimental::concurrent_channel<void(boost::system::error_code, int)> gate(io_.io(), 4);
  auto srv = Server::Listen(io_.ex(), {}, [&gate](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Write("first");
    co_await w.Flush();
    co_await gate.async_receive(asio::use_awaitable);
    co_await w.Write("second");
  });
  ASSERT_TRUE(srv.has_value());
  (*srv)->Start();
  auto c = NewClient();
  std::string url = "http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/";

  auto s = io_.Run(c->Stream({.url = url, .timeout = 60s}));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->Status(), 200);
  EXPECT_EQ(io_.Run((*s)->Read(60s)).value_or("?"), "first");
  gate.try_send(boost::system::error_code{}, 0);
  EXPECT_EQ(io_.Run((*s)->Read(60s)).value_or("?"), "second");
  EXPECT_EQ(io_.Run((*s)->Read(60s)).value_or("?"), "");  // end of the body

  // A stalled body fails the read after the idle time-out.
  auto stalled = io_.Run(c->Stream({.url = url, .timeout = 60s}));
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(io_.Run((*stalled)->Read(60s)).value_or("?"), "first");
  auto r = io_.Run((*stalled)->Read(100ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("timeout"), std::string::npos) << r.error().Message();
  gate.try_send(boost::system::error_code{}, 0);
  io_.Run((*srv)->Shutdown(1s));
}

}  // namespace
}  // namespace torvane::net
