// The webhook against a loopback receiver over HTTP and HTTPS (a throw-away CA made with OpenSSL,
// trusted through SSL_CERT_FILE): success and failure statuses, a slow receiver, a large answer, the
// request it sends, and URL redaction, with no secret of the URL in any log line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/notify/notify.h"
#include "tests/src/engine/notify/items.h"
#include "tests/lib/base/captured_log.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/support/fakeapi/certs.h"

namespace torvane::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What the receiver answers.
struct Answer {
  int status = 204;
  std::chrono::milliseconds delay{0};  // before the answer's headers
  std::size_t body_bytes = 0;          // of filler
};

// One HTTP/1.1 receiver on 127.0.0.1 (TLS when given a key pair): every connection's request is
// recorded and answered with `answer`. A delayed answer ends early when the receiver is destroyed.
class Receiver {
 public:
  explicit Receiver(Answer answer, const fakeapi::KeyPair* tls = nullptr) : answer_(answer) {
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) ctx_ = MakeContext(*tls);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Receiver() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::string Url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", ctx_ ? "https" : "http", port_, path);
  }
  int Port() const { return port_; }
  // The requests received (head and body as sent).
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Bytes of the answer's body that were written before the connection broke or the body ended.
  std::size_t BodyBytesSent() const { return sent_.load(); }

 private:
  static SSL_CTX* MakeContext(const fakeapi::KeyPair& kp) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(kp.cert_pem.data(), static_cast<int>(kp.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(kp.key_pem.data(), static_cast<int>(kp.key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    return ctx;
  }

  // Reads and writes through TLS or the bare socket.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    long Read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, static_cast<size_t>(n), 0); }
    long Write(const char* buf, int n) { return ssl ? SSL_write(ssl, buf, n) : ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL); }
  };

  void Serve() {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        continue;
      }
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Conn conn{c};
      if (ctx_) {
        conn.ssl = SSL_new(ctx_);
        SSL_set_fd(conn.ssl, c);
        if (SSL_accept(conn.ssl) <= 0) {
          SSL_free(conn.ssl);
          ::close(c);
          continue;
        }
      }
      Handle(conn);
      if (conn.ssl) {
        SSL_shutdown(conn.ssl);
        SSL_free(conn.ssl);
      }
      ::close(c);
    }
  }

  void Handle(Conn& conn) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (req.size() < want) {
      const long n = conn.Read(buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        const auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        if (auto at = req.find("Content-Length: "); at != std::string::npos) length = std::stoul(req.substr(at + 16));
        want = end + 4 + length;
      }
    }
    {
      std::unique_lock lock(mu_);
      requests_.push_back(req);
      cv_.wait_for(lock, answer_.delay, [&] { return stopping_; });
      if (stopping_) return;
    }
    const std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                         answer_.status, answer_.body_bytes);
    if (conn.Write(head.data(), static_cast<int>(head.size())) <= 0) return;
    const std::string chunk(16 * 1024, 'x');
    for (std::size_t left = answer_.body_bytes; left > 0;) {
      const int n = static_cast<int>(std::min(left, chunk.size()));
      if (conn.Write(chunk.data(), n) <= 0) return;
      sent_ += static_cast<std::size_t>(n);
      left -= static_cast<std::size_t>(n);
    }
  }

  const Answer answer_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards requests_ and stopping_
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::atomic<std::size_t> sent_{0};
};

Alert TheAlert() {
  return Alert{"prod", testing::Item("crash|shop/web-1/app", "crit", "CrashLoopBackOff — 4 restarts"), 1772366400, false};
}

// A CA and a serving certificate for 127.0.0.1, trusted by the process while the fixture lives.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = fakeapi::CertAuthority::Create("webhook-test-ca");
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    auto kp = ca->IssueServer({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(kp.has_value()) << kp.error().Message();
    server_cert_ = *kp;
    base::testing::WriteFile(dir_.File("ca.pem"), ca->CaPem());
    ::setenv("SSL_CERT_FILE", dir_.File("ca.pem").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  base::testing::TempDir dir_;
  fakeapi::KeyPair server_cert_;
};

TEST_F(WebhookTest, PostsTheAlertOverHTTPAndHTTPS) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Receiver r(Answer{204}, tls ? &server_cert_ : nullptr);
    ASSERT_TRUE(PostWebhook(r.Url("/hooks/T123"), 5s, TheAlert()).has_value());
    auto reqs = r.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_THAT(reqs[0], ::testing::StartsWith("POST /hooks/T123 HTTP/1.1\r\n"));
    EXPECT_THAT(reqs[0], HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_THAT(reqs[0], ::testing::EndsWith("\r\n\r\n" + MarshalJson(TheAlert())));
  }
}

TEST_F(WebhookTest, StatusDecidesSuccess) {
  struct Case {
    int status;
    std::string want;  // "" for success
  } cases[] = {{200, ""}, {204, ""}, {299, ""}, {300, "webhook: status 300"}, {404, "webhook: status 404"},
               {500, "webhook: status 500"}};
  for (const auto& c : cases) {
    Receiver r(Answer{c.status, 0ms, 100});
    auto st = PostWebhook(r.Url("/x"), 5s, TheAlert());
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.status << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.status;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST_F(WebhookTest, ReadsAtMost64KiBOfALargeAnswer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // Far more than the socket buffers hold: the receiver can only finish once the client reads it all.
    const std::size_t big = 256u << 20;
    Receiver r(Answer{200, 0ms, big}, tls ? &server_cert_ : nullptr);
    ASSERT_TRUE(PostWebhook(r.Url("/x"), 20s, TheAlert()).has_value());
    EXPECT_LT(r.BodyBytesSent(), big);
  }
}

TEST_F(WebhookTest, SlowReceiverTimesOutWithTheURLRedacted) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Receiver r(Answer{204, 60s}, tls ? &server_cert_ : nullptr);
    const std::string url = r.Url("/hooks/s3cr3t-path?token=q-s3cr3t");
    auto st = PostWebhook(url, 300ms, TheAlert());
    ASSERT_FALSE(st.has_value());
    const std::string& msg = st.error().Message();
    EXPECT_THAT(msg, ::testing::StartsWith(fmt::format("webhook: post to {}://127.0.0.1:{}: ", tls ? "https" : "http", r.Port())));
    EXPECT_THAT(msg, HasSubstr("timeout"));
    EXPECT_THAT(msg, Not(HasSubstr("s3cr3t")));
  }
}

TEST_F(WebhookTest, TransportFailuresNameOnlyTheEndpoint) {
  struct Case {
    std::string url;
    std::string prefix;  // the start of the error
  } cases[] = {
      // Nothing listens on port 1.
      {"http://user:pa55@127.0.0.1:1/hooks/s3cr3t", "webhook: post to http://127.0.0.1:1: "},
      {"ftp://example.com/s3cr3t", "webhook: post to ftp://example.com: "},
      {"http://127.0.0.1:1/%zz/s3cr3t", "webhook: post to the configured webhook: "},
      {"not a url s3cr3t", "webhook: post to the configured webhook: "},
  };
  for (const auto& c : cases) {
    auto st = PostWebhook(c.url, 2s, TheAlert());
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(c.prefix)) << c.url;
    EXPECT_THAT(st.error().Message(), Not(HasSubstr("s3cr3t"))) << c.url;
    EXPECT_THAT(st.error().Message(), Not(HasSubstr("pa55"))) << c.url;
  }
}

TEST_F(WebhookTest, AsyncPostsOnlyFiringAlertsAndLogsFailuresWithoutSecrets) {
  base::testing::CapturedLog log;
  Receiver ok(Answer{204});
  Receiver refused(Answer{403});
  Alert resolution = TheAlert();
  resolution.Resolved = true;
  PostAlertsAsync(ok.Url("/ok"), {TheAlert(), resolution, TheAlert()});
  const std::string secret_url = "http://hook:pa55w0rd@127.0.0.1:" + std::to_string(refused.Port()) + "/t/s3cr3t?k=v4lue";
  PostAlertsAsync(secret_url, {TheAlert()});
  PostAlertsAsync("", {TheAlert()});  // no webhook configured
  PostAlertsAsync("http://127.0.0.1:1/t/s3cr3t?k=v4lue", {TheAlert()});  // nothing listens there
  auto until = std::chrono::steady_clock::now() + 20s;
  while ((ok.Requests().size() < 2 || log.Count("webhook: webhook: ") < 2) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ok.Requests().size(), 2u);  // the resolution is not posted
  ASSERT_EQ(refused.Requests().size(), 1u);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("webhook: webhook: status 403"));
  EXPECT_THAT(text, HasSubstr("webhook: webhook: post to http://127.0.0.1:1: "));
  for (const char* secret : {"s3cr3t", "v4lue", "pa55w0rd"}) EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
}

TEST(RedactURL, ReplacesEveryTraceOfTheURL) {
  struct Case {
    std::string name, text, url, want;
  } cases[] = {
      {"empty url", "dial tcp: refused", "", "dial tcp: refused"},
      {"whole url", "Post \"https://h.example/a/b?t=1\": EOF", "https://h.example/a/b?t=1", "Post \"https://h.example\": EOF"},
      {"path alone", "lookup for /hooks/abc failed", "https://h.example/hooks/abc", "lookup for [redacted] failed"},
      {"query and fragment", "q=token&x=1 and sec", "https://h.example/?q=token&x=1#sec", "[redacted] and [redacted]"},
      {"user and password", "auth alice:pw failed", "https://alice:pw@h.example/", "auth [redacted] failed"},
      {"user alone", "hello alice", "https://alice@h.example", "hello [redacted]"},
      {"slash-only path kept", "a / b", "https://h.example/", "a / b"},
      {"unparsable url", "bad %zz then %zz", "%zz", "bad the configured webhook then the configured webhook"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.text, c.url), c.want) << c.name;
}

TEST(SafeEndpoint, NamesSchemeAndHostOnly) {
  EXPECT_EQ(safeEndpoint("https://user:pw@ntfy.example.com:8443/topic?x=1#f"), "https://ntfy.example.com:8443");
  EXPECT_EQ(safeEndpoint("http://[::1]:9000/x"), "http://[::1]:9000");
  EXPECT_EQ(safeEndpoint("/relative/path"), "the configured webhook");
  EXPECT_EQ(safeEndpoint("%zz"), "the configured webhook");
  EXPECT_EQ(safeEndpoint(""), "the configured webhook");
}

TEST(CauseOf, UnwrapsTheClientsWrapping) {
  const base::Error inner("dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(causeOf(base::Wrap("POST http://127.0.0.1:1/x", inner)), inner.Message());
  EXPECT_EQ(causeOf(inner), inner.Message());
}

}  // namespace
}  // namespace torvane::notify
