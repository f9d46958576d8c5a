#include "lib/k8s/client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/k8s/client/base_context.h"
#include "lib/k8s/client/errors.h"
#include "lib/k8s/client/exec_credential.h"
#include "lib/k8s/client/rate_limiter.h"
#include "lib/k8s/client/transport.h"
#include "tests/lib/k8s/client/test_util.h"
#include "tests/support/fakeapi/certs.h"
#include "tests/support/net/refusing_ports.h"

namespace torvane::k8s {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ConfigMap;

const GVR kConfigMaps{"", "v1", "configmaps"};
const GVR kPods{"", "v1", "pods"};
const GVR kDeployments{"apps", "v1", "deployments"};

class ClientTest : public testing::WireTest {};
INSTANTIATE_TEST_SUITE_P(Wires, ClientTest, ::testing::Values(testing::Wire::kHttp2, testing::Wire::kHttp1),
                         testing::WireName);

// A listening socket on 127.0.0.1 and a free port; the port goes to `port`.
int ListenOnLoopback(unsigned short& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A plain HTTP server on 127.0.0.1 that answers every request with "{}" (or, `mute`, closes the
// connection without an answer, as a server that went silent) and keeps the request heads as they
// arrived on the wire.
class HeadRecorder {
 public:
  explicit HeadRecorder(bool mute = false) : mute_(mute) {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeadRecorder() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    while (true) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      static const char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      if (!mute_ && write(c, kReply, sizeof kReply - 1) < 0) ADD_FAILURE() << "write failed";
      close(c);
    }
  }

  const bool mute_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards heads_
  std::vector<std::string> heads_;
};

// A forward proxy on 127.0.0.1 speaking HTTP CONNECT or SOCKS5: it keeps what each client asked for
// and relays bytes both ways. `refuse` answers every CONNECT with 407.
class TunnelProxy {
 public:
  enum class Kind { kConnect, kSocks5 };
  explicit TunnelProxy(Kind kind, bool refuse = false) : kind_(kind), refuse_(refuse) {
    fd_ = ListenOnLoopback(port_);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        workers_.emplace_back([this, c] { Handle(c); });
      }
    });
  }
  ~TunnelProxy() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int f : fds_) shutdown(f, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int f : fds_) close(f);
  }
  unsigned short Port() const { return port_; }
  // CONNECT: each request head; SOCKS5: "user:password host:port" ("-" for no user).
  std::vector<std::string> Asks() const {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  static bool ReadN(int fd, std::string& out, size_t n) {
    out.assign(n, '\0');
    for (size_t got = 0; got < n;) {
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t w = write(fd, s.data(), s.size());
      if (w <= 0) return;
      s.remove_prefix(static_cast<size_t>(w));
    }
  }
  int Dial(const std::string& host, int port) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Every name is this machine: tests reach the fake server by name without a lookup.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(t);
      return -1;
    }
    std::lock_guard lock(mu_);
    fds_.push_back(t);
    return t;
  }
  void Record(std::string ask) {
    std::lock_guard lock(mu_);
    asks_.push_back(std::move(ask));
  }
  void Handle(int c) {
    int t = -1;
    if (kind_ == Kind::kConnect) {
      std::string head, ch;
      while (head.find("\r\n\r\n") == std::string::npos && ReadN(c, ch, 1)) head += ch;
      Record(head);
      if (refuse_) {
        WriteAll(c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      } else {
        std::string target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
        auto colon = target.rfind(':');
        t = Dial(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
        if (t >= 0) WriteAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
      }
    } else {
      std::string in, methods, user = "-", password;
      if (ReadN(c, in, 2) && ReadN(c, methods, static_cast<unsigned char>(in[1]))) {
        bool ok = true;
        if (methods.find('\x02') != std::string::npos) {
          WriteAll(c, std::string("\x05\x02", 2));
          std::string ulen, plen;
          ok = ReadN(c, in, 1) && ReadN(c, ulen, 1) && ReadN(c, user, static_cast<unsigned char>(ulen[0])) &&
               ReadN(c, plen, 1) && ReadN(c, password, static_cast<unsigned char>(plen[0]));
          if (ok) WriteAll(c, std::string("\x01\x00", 2));
        } else {
          WriteAll(c, std::string("\x05\x00", 2));
        }
        std::string addr, port;
        if (ok && ReadN(c, in, 4) && in[3] == '\x01' && ReadN(c, addr, 4) && ReadN(c, port, 2)) {
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, addr.data(), text, sizeof text);
          int p = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
          Record(user + (user == "-" ? "" : ":" + password) + " " + text + ":" + std::to_string(p));
          t = Dial(text, p);
          if (t >= 0) WriteAll(c, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
        }
      }
    }
    if (t >= 0) Relay(c, t);
    shutdown(c, SHUT_RDWR);
  }
  static void Relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
        WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }

  const Kind kind_;
  const bool refuse_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards fds_, workers_ and asks_
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> asks_;
};

TEST_P(ClientTest, ConnectionsGoThroughTheConfiguredProxy) {
  const std::string target = "127.0.0.1:" + std::to_string(server_->Port());
  struct Case {
    std::string name;
    TunnelProxy::Kind kind;
    bool refuse;
    std::string url;  // with PORT for the proxy's port
    std::string want_ask;
    std::string want_error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"connect", TunnelProxy::Kind::kConnect, false, "http://127.0.0.1:PORT", "CONNECT " + target + " HTTP/1.1\r\n",
       ""},
      {"connect with password", TunnelProxy::Kind::kConnect, false, "http://jo:p%40ss@127.0.0.1:PORT",
       "Proxy-Authorization: Basic " + base::Base64Encode("jo:p@ss") + "\r\n", ""},
      {"socks5", TunnelProxy::Kind::kSocks5, false, "socks5://127.0.0.1:PORT", "- " + target, ""},
      {"socks5 with password", TunnelProxy::Kind::kSocks5, false, "socks5://jo:p%40ss@127.0.0.1:PORT",
       "jo:p@ss " + target, ""},
      {"connect refused", TunnelProxy::Kind::kConnect, true, "http://127.0.0.1:PORT", "CONNECT " + target,
       "proxyconnect tcp: proxy answered 407 Proxy Authentication Required"},
  };
  for (const auto& tc : cases) {
    TunnelProxy proxy(tc.kind, tc.refuse);
    auto rest = BuildRestConfig(*ParseKubeconfig(*server_->Kubeconfig()));
    ASSERT_TRUE(rest.has_value()) << tc.name;
    rest->proxy_url = tc.url;
    rest->proxy_url.replace(rest->proxy_url.find("PORT"), 4, std::to_string(proxy.Port()));
    rest->qps = 0;
    {
      auto client = NewClient(*rest);
      ASSERT_TRUE(client.has_value()) << tc.name << ": " << client.error().Message();
      auto list = (*client)->Resource(kConfigMaps).List({}, {});
      if (tc.want_error.empty()) {
        EXPECT_TRUE(list.has_value()) << tc.name << ": " << list.error().Message();
      } else {
        ASSERT_FALSE(list.has_value()) << tc.name;
        EXPECT_THAT(list.error().Message(), HasSubstr(tc.want_error)) << tc.name;
      }
    }
    auto asks = proxy.Asks();
    ASSERT_EQ(asks.size(), 1u) << tc.name;
    EXPECT_THAT(asks[0], HasSubstr(tc.want_ask)) << tc.name;
  }
  EXPECT_EQ(server_->Http2Connections() > 0, Http2()) << "TLS and its protocol go through the tunnel";
  RestConfig https_proxy;
  https_proxy.host = server_->Url();
  https_proxy.proxy_url = "https://127.0.0.1:1";
  auto refused = NewClient(https_proxy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("scheme \"https\" is not supported"));
}

TEST_P(ClientTest, EnvironmentProxyUnlessExempt) {
  const std::string port = std::to_string(server_->Port());
  const char* kVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;  // PORT: the proxy's port
    std::string host;  // the server's address, reached as fakeapi.test
    std::string want_ask;  // "" when the proxy must not be used
  };
  const std::vector<Case> cases = {
      {"https proxy", {{"HTTPS_PROXY", "http://127.0.0.1:PORT"}}, "fakeapi.test", "CONNECT fakeapi.test:" + port},
      {"lower case without scheme", {{"https_proxy", "127.0.0.1:PORT"}}, "fakeapi.test", "CONNECT fakeapi.test:" + port},
      {"http proxy is for http servers", {{"HTTP_PROXY", "http://127.0.0.1:PORT"}}, "0.0.0.0", ""},
      {"loopback is never proxied", {{"HTTPS_PROXY", "http://127.0.0.1:PORT"}}, "127.0.0.1", ""},
      {"no_proxy range", {{"HTTPS_PROXY", "http://127.0.0.1:PORT"}, {"NO_PROXY", "example.com, 0.0.0.0/8"}},
       "0.0.0.0", ""},
      {"no_proxy address and port", {{"HTTPS_PROXY", "http://127.0.0.1:PORT"}, {"no_proxy", "0.0.0.0:" + port}},
       "0.0.0.0", ""},
      {"no_proxy other port", {{"HTTPS_PROXY", "http://127.0.0.1:PORT"}, {"NO_PROXY", "0.0.0.0:1"}}, "0.0.0.0",
       "CONNECT 0.0.0.0:" + port},
      {"no_proxy star", {{"HTTPS_PROXY", "http://127.0.0.1:PORT"}, {"NO_PROXY", "*"}}, "0.0.0.0", ""},
  };
  for (const auto& tc : cases) {
    TunnelProxy proxy(TunnelProxy::Kind::kConnect);
    for (const char* v : kVars) unsetenv(v);
    for (auto [k, v] : tc.env) {
      if (auto p = v.find("PORT"); p != std::string::npos) v.replace(p, 4, std::to_string(proxy.Port()));
      setenv(k.c_str(), v.c_str(), 1);
    }
    auto rest = BuildRestConfig(*ParseKubeconfig(*server_->Kubeconfig()));
    ASSERT_TRUE(rest.has_value()) << tc.name;
    rest->host = "https://" + tc.host + ":" + port;
    rest->tls_server_name = "fakeapi.test";
    rest->qps = 0;
    {
      auto client = NewClient(*rest);
      for (const char* v : kVars) unsetenv(v);
      ASSERT_TRUE(client.has_value()) << tc.name << ": " << client.error().Message();
      auto list = (*client)->Resource(kConfigMaps).List({}, {});
      EXPECT_TRUE(list.has_value()) << tc.name << ": " << list.error().Message();
    }
    auto asks = proxy.Asks();
    if (tc.want_ask.empty()) {
      EXPECT_TRUE(asks.empty()) << tc.name;
    } else {
      ASSERT_EQ(asks.size(), 1u) << tc.name;
      EXPECT_THAT(asks[0], HasSubstr(tc.want_ask)) << tc.name;
    }
  }
}

TEST(ImpersonationTest, KubeconfigIdentitySendsImpersonateHeaders) {
  HeadRecorder server;
  struct Case {
    std::string name;
    std::string user;  // the kubeconfig user's fields besides its token
    std::vector<std::string> want_lines, unwanted;
  };
  const std::vector<Case> cases = {
      {"none", "", {"Authorization: Bearer t\r\n"}, {"Impersonate-"}},
      {"user alone", "    as: jane\n", {"Impersonate-User: jane\r\n"}, {"Impersonate-Group", "Impersonate-Uid"}},
      {"everything",
       "    as: system:serviceaccount:ns:bot\n    as-uid: \"42\"\n    as-groups: [admins, \"system:authenticated\"]\n"
       "    as-user-extra:\n      scopes.example.com/x: [view, edit]\n",
       {"Authorization: Bearer t\r\n", "Impersonate-User: system:serviceaccount:ns:bot\r\n", "Impersonate-Uid: 42\r\n",
        "Impersonate-Group: admins\r\n", "Impersonate-Group: system:authenticated\r\n",
        "Impersonate-Extra-scopes.example.com%2Fx: view\r\n", "Impersonate-Extra-scopes.example.com%2Fx: edit\r\n"},
       {}},
  };
  for (const auto& tc : cases) {
    auto cfg = ParseKubeconfig("current-context: x\nclusters:\n- name: c\n  cluster:\n    server: " + server.Url() +
                               "\ncontexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                               "users:\n- name: u\n  user:\n    token: t\n" + tc.user);
    ASSERT_TRUE(cfg.has_value()) << tc.name << ": " << cfg.error().Message();
    auto rest = BuildRestConfig(*cfg);
    ASSERT_TRUE(rest.has_value()) << tc.name << ": " << rest.error().Message();
    rest->qps = 0;
    auto client = NewClient(*rest);
    ASSERT_TRUE(client.has_value()) << tc.name;
    auto v = (*client)->ServerVersion({});
    ASSERT_TRUE(v.has_value()) << tc.name << ": " << v.error().Message();
    ASSERT_FALSE(server.Heads().empty());
    std::string head = server.Heads().back();
    for (const auto& line : tc.want_lines) EXPECT_THAT(head, HasSubstr(line)) << tc.name;
    for (const auto& text : tc.unwanted) EXPECT_THAT(head, ::testing::Not(HasSubstr(text))) << tc.name;
  }
}

TEST_P(ClientTest, EachAuthMethodReachesTheServer) {
  std::string token_file = dir_.Write("token", "fake-token\n");
  std::string v1 = dir_.Write(
      "plugin-v1.sh",
      "#!/bin/sh\necho \"$KUBERNETES_EXEC_INFO\" | grep -q '\"interactive\":false' || exit 3\n"
      "echo \"$KUBERNETES_EXEC_INFO\" | grep -q '\"certificate-authority-data\":\"LS0t' || exit 4\n"
      "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
      "\"status\":{\"token\":\"fake-token\",\"expirationTimestamp\":\"2999-01-01T00:00:00Z\"}}'\n",
      true);
  std::string beta = dir_.Write(
      "plugin-beta.sh",
      "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\","
      "\"status\":{\"token\":\"fake-token\"}}'\n",
      true);
  struct Case {
    std::string name;
    fakeapi::KubeconfigSpec spec;
    std::function<void(RestConfig&)> tweak;
  };
  fakeapi::KubeconfigSpec token, cert, exec1, exec2;
  cert.auth = "cert";
  exec1.auth = "exec";
  exec1.exec_command = v1;
  exec1.exec_provide_cluster_info = true;
  exec2.auth = "exec";
  exec2.exec_command = beta;
  exec2.exec_api_version = "client.authentication.k8s.io/v1beta1";
  const std::vector<Case> cases = {
      {"token", token, nullptr},
      {"token file", token, [&](RestConfig& r) { r.bearer_token.clear(); r.bearer_token_file = token_file; }},
      {"client certificate", cert, nullptr},
      {"exec v1", exec1, nullptr},
      {"exec v1beta1", exec2, nullptr},
      {"insecure skip verify", token, [](RestConfig& r) { r.ca_pem.clear(); r.insecure = true; }},
      {"tls server name", token, [](RestConfig& r) { r.tls_server_name = "fakeapi.test"; }},
  };
  for (const auto& tc : cases) {
    auto cfg = ParseKubeconfig(*server_->Kubeconfig(tc.spec));
    ASSERT_TRUE(cfg.has_value()) << tc.name;
    auto rest = BuildRestConfig(*cfg);
    ASSERT_TRUE(rest.has_value()) << tc.name << ": " << rest.error().Message();
    if (tc.tweak) tc.tweak(*rest);
    auto client = NewClient(*rest);
    ASSERT_TRUE(client.has_value()) << tc.name;
    auto v = (*client)->ServerVersion({});
    ASSERT_TRUE(v.has_value()) << tc.name << ": " << v.error().Message();
    EXPECT_EQ(v->git_version, "v1.30.2");
    auto list = (*client)->Resource(kConfigMaps).List({}, {});
    EXPECT_TRUE(list.has_value()) << tc.name << ": " << list.error().Message();
  }
  EXPECT_THAT(server_->LastUserAgent(), StartsWith("torvaned/"));
}

TEST(PlainHttpTest, ClientSpeaksPlainHttpToo) {
  fakeapi::Options opts;
  opts.tls = false;
  auto server = fakeapi::Server::Start(opts);
  ASSERT_TRUE(server.has_value());
  auto rest = BuildRestConfig(*ParseKubeconfig(*(*server)->Kubeconfig()));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->host.rfind("http://", 0), 0u);
  auto client = NewClient(*rest);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*server)->Put(ConfigMap("p", "x")).has_value());
  auto list = (*client)->Resource(kConfigMaps, "p").List({}, {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->items.size(), 1u);
  auto w = (*client)->Resource(kConfigMaps, "p").Watch({}, {});
  ASSERT_TRUE(w.has_value());
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  EXPECT_EQ((*ev)->type, "ADDED");
  (*server)->Stop();
}

// Each failure says what it is, in its text and in its kind: only a server that gives no answer at
// all (a refused connection) is unanswered.
TEST_P(ClientTest, AuthAndTlsFailuresAreClear) {
  std::string failing =
      dir_.Write("fail.sh", "#!/bin/sh\necho 'secret-token-xyz'\necho 'login expired' >&2\nexit 7\n", true);
  std::string wrong_version = dir_.Write(
      "wrong.sh",
      "#!/bin/sh\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\","
      "\"status\":{\"token\":\"secret-token-xyz\"}}'\n",
      true);
  std::string other_ca = fakeapi::CertAuthority::Create("other")->CaPem();
  struct Case {
    std::string name;
    fakeapi::KubeconfigSpec spec;
    std::function<void(RestConfig&)> tweak;
    std::string want;
    bool unauthorized;
    FailureKind kind;
  };
  ::torvane::testing::RefusingPorts refusing(1);
  ASSERT_TRUE(refusing.ok());
  const std::string refused_host = "https://127.0.0.1:" + std::to_string(refusing.Ports()[0]);
  fakeapi::KubeconfigSpec bad_token, exec_fail, exec_wrong, exec_missing, plain;
  bad_token.token = "wrong";
  exec_fail.auth = exec_wrong.auth = exec_missing.auth = "exec";
  exec_fail.exec_command = failing;
  exec_wrong.exec_command = wrong_version;
  exec_missing.exec_command = dir_.path() + "/nope";
  const std::vector<Case> cases = {
      {"bad token", bad_token, nullptr, "Unauthorized", true, FailureKind::kStatus},
      {"exec exits non-zero", exec_fail, nullptr, "failed with exit code 7: login expired", false,
       FailureKind::kCredential},
      {"exec wrong version", exec_wrong, nullptr,
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1",
       false, FailureKind::kCredential},
      {"exec missing", exec_missing, nullptr, "not found", false, FailureKind::kCredential},
      {"unknown CA", plain, [&](RestConfig& r) { r.ca_pem = other_ca; }, "tls: failed to verify certificate", false,
       FailureKind::kTlsVerify},
      {"wrong server name", plain, [](RestConfig& r) { r.tls_server_name = "wrong.test"; },
       "tls: failed to verify certificate", false, FailureKind::kTlsVerify},
      {"refused", plain, [&](RestConfig& r) { r.host = refused_host; }, "connect: Connection refused", false,
       FailureKind::kUnanswered},
  };
  for (const auto& tc : cases) {
    auto rest = BuildRestConfig(*ParseKubeconfig(*server_->Kubeconfig(tc.spec)));
    ASSERT_TRUE(rest.has_value()) << tc.name;
    if (tc.tweak) tc.tweak(*rest);
    auto client = NewClient(*rest);
    ASSERT_TRUE(client.has_value()) << tc.name;
    auto res = (*client)->Resource(kConfigMaps).List({}, {});
    ASSERT_FALSE(res.has_value()) << tc.name;
    EXPECT_THAT(res.error().Message(), HasSubstr(tc.want)) << tc.name;
    EXPECT_THAT(res.error().Message(), ::testing::Not(HasSubstr("secret-token-xyz"))) << tc.name;
    EXPECT_EQ(IsUnauthorized(res.error()), tc.unauthorized) << tc.name;
    EXPECT_EQ(KindOf(res.error()), tc.kind) << tc.name;
    EXPECT_EQ(IsUnanswered(res.error()), tc.kind == FailureKind::kUnanswered) << tc.name;
  }
}

TEST_P(ClientTest, ExecCredentialIsCachedUntilExpiry) {
  std::string count = dir_.path() + "/runs";
  std::string plugin = dir_.Write(
      "plugin.sh",
      "#!/bin/sh\necho x >> " + count +
          "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
          "\"status\":{\"token\":\"fake-token\",\"expirationTimestamp\":\"2030-01-01T00:00:00Z\"}}'\n",
      true);
  ExecConfig cfg;
  cfg.api_version = "client.authentication.k8s.io/v1";
  cfg.command = plugin;
  base::ManualClock clock(base::FromUnixSeconds(1893455000));  // shortly before 2030-01-01
  RestConfig rest;
  rest.host = server_->Url();
  rest.ca_pem = server_->CaPem();
  rest.exec = cfg;
  rest.qps = 0;
  ExecAuthenticator auth(cfg, {rest.host, "", false, rest.ca_pem, "", ""}, clock);
  EXPECT_EQ(*auth.Token(), "fake-token");
  EXPECT_EQ(*auth.Token(), "fake-token");
  EXPECT_EQ(auth.Runs(), 1);
  clock.Advance(std::chrono::hours(1));  // past expiry
  EXPECT_EQ(*auth.Token(), "fake-token");
  EXPECT_EQ(auth.Runs(), 2);
  auth.Invalidate();
  EXPECT_EQ(*auth.Token(), "fake-token");
  EXPECT_EQ(auth.Runs(), 3);
}

TEST_P(ClientTest, ExecCredentialIsRefreshedAfterUnauthorized) {
  // The first run hands out a token the server refuses; the client runs the plugin again once.
  std::string count = dir_.path() + "/runs";
  std::string plugin = dir_.Write(
      "rotating.sh",
      "#!/bin/sh\nif [ -f " + count + " ]; then t=fake-token; else t=stale; fi\necho x >> " + count +
          "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
          "\"status\":{\"token\":\"'$t'\"}}'\n",
      true);
  fakeapi::KubeconfigSpec spec;
  spec.auth = "exec";
  spec.exec_command = plugin;
  auto client = NewTestClient(spec);
  auto list = client->Resource(kConfigMaps).List({}, {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  auto again = client->Resource(kConfigMaps).List({}, {});
  ASSERT_TRUE(again.has_value());
  std::ifstream runs(count);
  std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "x\nx\n") << "one refresh, then the cached token";
}

TEST(ExecCredentialTest, ParsesThePluginOutput) {
  const std::string kV1 = "client.authentication.k8s.io/v1";
  auto out = [&](const std::string& status) {
    return "{\"apiVersion\":\"" + kV1 + "\",\"kind\":\"ExecCredential\",\"status\":" + status + "}";
  };
  struct Case {
    std::string name;
    std::string status;
    std::string want_error;      // "" for success
    int64_t want_expiry_ms = 0;  // Unix milliseconds; 0 for none
  };
  const std::vector<Case> cases = {
      {"token", R"({"token":"t"})", ""},
      {"utc expiry", R"({"token":"t","expirationTimestamp":"2030-01-01T10:00:00Z"})", "", 1893492000000},
      {"offset expiry", R"({"token":"t","expirationTimestamp":"2030-01-01T10:00:00+02:00"})", "", 1893484800000},
      {"fractional expiry", R"({"token":"t","expirationTimestamp":"2030-01-01T10:00:00.250-01:30"})", "",
       1893497400250},
      {"bad expiry", R"({"token":"t","expirationTimestamp":"tomorrow"})", "invalid expirationTimestamp"},
      {"expiry with junk", R"({"token":"t","expirationTimestamp":"2030-01-01T10:00:00Zjunk"})",
       "invalid expirationTimestamp"},
      {"certificate and key", R"({"clientCertificateData":"C","clientKeyData":"K"})", ""},
      {"nothing", R"({})", "didn't return a token or cert/key pair"},
      {"certificate alone", R"({"clientCertificateData":"C"})", "only certificate or key, not both"},
      {"key beside a token", R"({"token":"t","clientKeyData":"K"})", "only certificate or key, not both"},
      {"certificate beside a token", R"({"token":"t","clientCertificateData":"C"})",
       "only certificate or key, not both"},
  };
  for (const auto& tc : cases) {
    auto c = ParseExecCredential(out(tc.status), kV1);
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(c.has_value()) << tc.name;
      EXPECT_THAT(c.error().Message(), HasSubstr(tc.want_error)) << tc.name;
      continue;
    }
    ASSERT_TRUE(c.has_value()) << tc.name << ": " << c.error().Message();
    if (tc.want_expiry_ms == 0) {
      EXPECT_FALSE(c->expiry.has_value()) << tc.name;
    } else {
      ASSERT_TRUE(c->expiry.has_value()) << tc.name;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(c->expiry->time_since_epoch()).count(),
                tc.want_expiry_ms)
          << tc.name;
    }
  }
}

TEST(ExecCredentialTest, ConfiguredEnvironmentReplacesInheritedVariables) {
  testing::TempDir dir;
  // The plugin fails unless each variable appears once, with the configured value and fresh exec info.
  // The environment as executed (/proc) shows duplicates a shell would hide but many plugins read
  // first-come.
  std::string plugin = dir.Write(
      "env.sh",
      "#!/bin/sh\n[ \"$(tr '\\0' '\\n' < /proc/$$/environ | grep -c '^TV_EXEC_TEST=')\" = 1 ] || exit 3\n"
      "[ \"$(tr '\\0' '\\n' < /proc/$$/environ | grep -c '^KUBERNETES_EXEC_INFO=')\" = 1 ] || exit 4\n"
      "[ \"$TV_EXEC_TEST\" = configured ] || exit 5\n"
      "echo \"$KUBERNETES_EXEC_INFO\" | grep -q '\"kind\":\"ExecCredential\"' || exit 6\n"
      "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
      "\"status\":{\"token\":\"t\"}}'\n",
      true);
  setenv("TV_EXEC_TEST", "inherited", 1);
  setenv("KUBERNETES_EXEC_INFO", "stale", 1);
  ExecConfig cfg;
  cfg.api_version = "client.authentication.k8s.io/v1";
  cfg.command = plugin;
  cfg.env = {{"TV_EXEC_TEST", "first"}, {"TV_EXEC_TEST", "configured"}};
  ExecAuthenticator auth(cfg, {"https://127.0.0.1:1", "", false, "", "", ""});
  auto token = auth.Token();
  unsetenv("TV_EXEC_TEST");
  unsetenv("KUBERNETES_EXEC_INFO");
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "t");
}

TEST(ExecCredentialTest, PluginIsToldTheClusterFromTheKubeconfig) {
  testing::TempDir dir;
  std::string seen = dir.path() + "/exec-info.json";
  dir.Write("plugin.sh",
            "#!/bin/sh\nprintf '%s' \"$KUBERNETES_EXEC_INFO\" > " + seen +
                "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\",\"kind\":\"ExecCredential\","
                "\"status\":{\"token\":\"t\"}}'\n",
            true);
  // No server or proxy listens on port 1: the request fails after the plugin ran.
  std::string path = dir.Write(
      "config",
      "current-context: x\nclusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:1\n"
      "    tls-server-name: api.internal\n    proxy-url: http://127.0.0.1:1\n"
      "    extensions:\n    - name: other\n      extension: {ignored: true}\n"
      "    - name: client.authentication.k8s.io/exec\n      extension:\n        audience: cluster-a\n"
      "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
      "users:\n- name: u\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
      "      command: ./plugin.sh\n      provideClusterInfo: true\n");
  auto cfg = LoadKubeconfig({path});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto rest = BuildRestConfig(*cfg);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  rest->qps = 0;
  auto client = NewClient(*rest);
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->ServerVersion({}).has_value());
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty()) << "the plugin did not run";
  boost::json::value want = boost::json::parse(
      R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential",
          "spec":{"interactive":false,"cluster":{"server":"https://127.0.0.1:1","tls-server-name":"api.internal",
                  "proxy-url":"http://127.0.0.1:1","config":{"audience":"cluster-a"}}}})");
  EXPECT_EQ(boost::json::parse(text), want) << text;
}

TEST_P(ClientTest, ExecPluginMayHandOutAClientCertificate) {
  auto kp = server_->IssueClientCert("exec-user");
  ASSERT_TRUE(kp.has_value());
  boost::json::object cred{{"apiVersion", "client.authentication.k8s.io/v1"},
                           {"kind", "ExecCredential"},
                           {"status", {{"clientCertificateData", kp->first}, {"clientKeyData", kp->second}}}};
  std::string json_path = dir_.Write("cred.json", boost::json::serialize(cred));
  std::string plugin = dir_.Write("cert.sh", "#!/bin/sh\ncat " + json_path + "\n", true);
  fakeapi::KubeconfigSpec spec;
  spec.auth = "exec";
  spec.exec_command = plugin;
  auto client = NewTestClient(spec);
  auto list = client->Resource(kConfigMaps).List({}, {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_TRUE(client->ServerVersion({}).has_value());
}

TEST_P(ClientTest, StatusErrorsAreDecodedAndClassified) {
  auto client = NewTestClient();
  auto cms = client->Resource(kConfigMaps, "default");
  auto created = cms.Create({}, ConfigMap("default", "a"));
  ASSERT_TRUE(created.has_value()) << created.error().Message();

  auto missing = cms.Get({}, "nope");
  ASSERT_FALSE(missing.has_value());
  const base::Error& e = missing.error();
  EXPECT_EQ(e.Message(), "configmaps \"nope\" not found");
  EXPECT_EQ(e.Code(), 404);
  EXPECT_EQ(e.Reason(), "NotFound");
  EXPECT_TRUE(e.Is(base::kK8sStatusTag));
  EXPECT_TRUE(IsNotFound(e));
  EXPECT_FALSE(IsConflict(e));

  auto dup = cms.Create({}, ConfigMap("default", "a"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsAlreadyExists(dup.error()));
  EXPECT_EQ(dup.error().Message(), "configmaps \"a\" already exists");

  std::string stale = ConfigMap("default", "a", "2");
  stale.insert(stale.find("\"namespace\""), "\"resourceVersion\":\"1\",");
  auto conflict = cms.Update({}, stale);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(conflict.error().Code(), 409);

  struct Case {
    fakeapi::Fault fault;
    bool (*is)(const base::Error&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"/configmaps", "GET", fakeapi::FaultAction::kStatus, 403, "configmaps is forbidden: User \"x\" cannot list", 1},
       IsForbidden, "configmaps is forbidden: User \"x\" cannot list"},
      {{"/configmaps", "GET", fakeapi::FaultAction::kStatus, 401, "Unauthorized", 1}, IsUnauthorized, "Unauthorized"},
      {{"/configmaps", "GET", fakeapi::FaultAction::kStatus, 410, "gone away", 1}, IsGone, "gone away"},
      {{"/configmaps", "GET", fakeapi::FaultAction::kStatus, 405, "no such verb", 1}, IsMethodNotSupported,
       "no such verb"},
      {{"/configmaps", "GET", fakeapi::FaultAction::kStatus, 504, "slow etcd", 1}, IsTimeout, "slow etcd"},
      {{"/configmaps", "GET", fakeapi::FaultAction::kStatus, 429, "slow down", 1}, IsTooManyRequests, "slow down"},
      {{"/configmaps", "GET", fakeapi::FaultAction::kStatus, 500, "boom", 1}, nullptr, "boom"},
  };
  for (auto tc : cases) {
    tc.fault.retry_after = "";  // no invitation to come back: the first answer stands
    server_->AddFault(tc.fault);
    auto r = cms.List({}, {});
    ASSERT_FALSE(r.has_value()) << tc.fault.code;
    EXPECT_EQ(r.error().Message(), tc.message);
    EXPECT_EQ(r.error().Code(), tc.fault.code);
    if (tc.is) {
      EXPECT_TRUE(tc.is(r.error())) << tc.fault.code;
    }
    // Wrapping keeps the classification.
    EXPECT_EQ(base::Wrap("listing", r.error()).Code(), tc.fault.code);
    if (tc.is) {
      EXPECT_TRUE(tc.is(base::Wrap("listing", r.error())));
    }
  }
}

TEST_P(ClientTest, AnswersWithRetryAfterAreSentAgain) {
  auto client = NewTestClient();
  auto cms = client->Resource(kConfigMaps, "retry");
  struct Case {
    std::string name;
    int code;
    std::string retry_after;
    int times;                       // fault hits; -1 for all
    std::chrono::milliseconds time;  // the call's time-out; 0 for none
    int want_requests;
    bool want_ok;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"429 twice", 429, "0", 2, milliseconds(0), 3, true},
      {"503 once", 503, "0", 1, milliseconds(0), 2, true},
      {"429 for ever gives up", 429, "0", -1, milliseconds(0), 11, false},
      {"500 without Retry-After", 500, "", 1, milliseconds(0), 1, false},
      {"404 ignores Retry-After", 404, "0", 1, milliseconds(0), 1, false},
      {"wait longer than the call", 429, "30", 1, milliseconds(5000), 1, false},
  };
  for (const auto& tc : cases) {
    server_->ClearFaults();
    fakeapi::Fault f{"/namespaces/retry/configmaps", "GET", fakeapi::FaultAction::kStatus, tc.code, "busy", tc.times};
    f.retry_after = tc.retry_after;
    server_->AddFault(f);
    int before = server_->RequestCount("GET /api/v1/namespaces/retry/configmaps");
    Context ctx;
    if (tc.time.count() > 0) ctx = ctx.WithTimeout(tc.time);
    auto r = cms.List(ctx, {});
    EXPECT_EQ(r.has_value(), tc.want_ok) << tc.name;
    if (!tc.want_ok && !r.has_value()) {
      EXPECT_EQ(r.error().Code(), tc.code) << tc.name;
    }
    EXPECT_EQ(server_->RequestCount("GET /api/v1/namespaces/retry/configmaps") - before, tc.want_requests) << tc.name;
  }
  // Streams too: a watch turned away once opens on the second try.
  server_->ClearFaults();
  fakeapi::Fault f{"/namespaces/retry/configmaps", "GET", fakeapi::FaultAction::kStatus, 429, "busy", 1};
  f.retry_after = "0";
  server_->AddFault(f);
  ASSERT_TRUE(cms.Create({}, ConfigMap("retry", "w")).has_value());
  auto w = cms.Watch({}, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  EXPECT_EQ((*ev)->type, "ADDED");
  (*w)->Stop();
  server_->ClearFaults();
}

TEST(ErrorsTest, NonStatusBodiesGetGenericTexts) {
  struct Case {
    int code;
    std::string body;
    std::string want;
    bool (*is)(const base::Error&);
  };
  const std::vector<Case> cases = {
      {404, "404 page not found\n", "the server could not find the requested resource", IsNotFound},
      {403, "nope", "the server does not allow access to the requested resource", IsForbidden},
      {500, "oops\n", "an error on the server (\"oops\") has prevented the request from succeeding", nullptr},
      {418, "", "the server responded with the status code 418 but did not return more information", nullptr},
      {200, R"({"kind":"Status","status":"Failure","message":"m","reason":"Conflict","code":409})", "m", IsConflict},
  };
  for (const auto& tc : cases) {
    base::Error e = ErrorFromResponse(tc.code, tc.body, "text/plain");
    EXPECT_EQ(e.Message(), tc.want);
    if (tc.is) {
      EXPECT_TRUE(tc.is(e)) << tc.code;
    }
  }
  EXPECT_TRUE(IsCanceled(base::Wrap("x", CanceledError())));
  EXPECT_TRUE(IsTimeout(TimeoutError("t")));
}

TEST_P(ClientTest, ListPagesWithSelectorsAndExpiredContinue) {
  auto client = NewTestClient();
  for (int i = 0; i < 25; ++i) {
    std::string labels = i % 2 ? R"({"parity":"odd"})" : R"({"parity":"even"})";
    ASSERT_TRUE(server_->Put(ConfigMap("paging", fmt::format("cm-{:02d}", i), "1", labels)).has_value());
  }
  ASSERT_TRUE(server_->Put(ConfigMap("elsewhere", "x")).has_value());
  auto cms = client->Resource(kConfigMaps, "paging");
  ListOptions opts;
  opts.limit = 10;
  auto first = cms.List({}, opts);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->items.size(), 10u);
  EXPECT_FALSE(first->continue_token.empty());
  EXPECT_EQ(first->remaining_item_count, 15);

  auto all = cms.ListAll({}, opts);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->items.size(), 25u);
  EXPECT_EQ(all->items[24]->Root()["metadata"]["name"].String(), "cm-24");
  EXPECT_EQ(all->resource_version, first->resource_version);
  // A resource version asked for holds for the first page only: the later pages follow their token.
  ListOptions at_rv = opts;
  at_rv.resource_version = first->resource_version;
  auto all_at_rv = cms.ListAll({}, at_rv);
  ASSERT_TRUE(all_at_rv.has_value()) << all_at_rv.error().Message();
  EXPECT_EQ(all_at_rv->items.size(), 25u);

  struct Case {
    std::string labels, fields;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"parity=odd", "", 12}, {"parity!=odd", "", 13}, {"parity in (odd,even)", "", 25},
      {"parity notin (odd)", "", 13}, {"!parity", "", 0}, {"", "metadata.name=cm-03", 1},
      {"parity=odd", "metadata.name!=cm-03", 11},
  };
  for (const auto& tc : cases) {
    ListOptions o;
    o.label_selector = tc.labels;
    o.field_selector = tc.fields;
    o.limit = 5;
    auto r = cms.ListAll({}, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->items.size(), tc.want) << tc.labels << " " << tc.fields;
  }
  EXPECT_EQ(client->Resource(kConfigMaps).ListAll({}, {})->items.size(), 26u) << "all namespaces";

  server_->ExpireResourceVersions();
  opts.continue_token = first->continue_token;
  auto expired = cms.List({}, opts);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(IsGone(expired.error()));
  EXPECT_THAT(expired.error().Message(), StartsWith("The provided continue parameter is too old"));
}

TEST_P(ClientTest, WritesPatchesApplyAndDelete) {
  auto client = NewTestClient();
  ASSERT_TRUE(server_->LoadYaml(R"(
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop}
spec:
  replicas: 2
  template:
    spec:
      containers:
      - {name: app, image: "app:1", resources: {limits: {memory: 128Mi}}}
      - {name: side, image: "side:1"}
---
apiVersion: apps/v1
kind: ReplicaSet
metadata:
  name: web-1
  namespace: shop
  ownerReferences: [{apiVersion: apps/v1, kind: Deployment, name: web, uid: PLACEHOLDER}]
)").has_value());
  auto deps = client->Resource(kDeployments, "shop");
  auto web = deps.Get({}, "web");
  ASSERT_TRUE(web.has_value());

  auto merged = deps.Patch({}, "web", PatchType::kMerge, R"({"spec":{"replicas":5}})");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ((*merged)->Root()["spec"]["replicas"].Int(), 5);

  auto strategic = deps.Patch({}, "web", PatchType::kStrategicMerge,
                              R"({"spec":{"template":{"spec":{"containers":[{"name":"app","resources":{"limits":{"memory":"256Mi"}}}]}}}})");
  ASSERT_TRUE(strategic.has_value());
  Value containers = (*strategic)->Root()["spec"]["template"]["spec"]["containers"];
  ASSERT_EQ(containers.size(), 2u) << "containers merge by name";
  EXPECT_EQ(containers[0]["resources"]["limits"]["memory"].String(), "256Mi");
  EXPECT_EQ(containers[0]["image"].String(), "app:1");

  auto jp = deps.Patch({}, "web", PatchType::kJson, R"([{"op":"replace","path":"/spec/replicas","value":1}])");
  ASSERT_TRUE(jp.has_value());
  EXPECT_EQ((*jp)->Root()["spec"]["replicas"].Int(), 1);
  auto bad = deps.Patch({}, "web", PatchType::kJson, R"([{"op":"test","path":"/spec/replicas","value":9}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsInvalid(bad.error()));

  // Server-side apply: the replicas field now belongs to the manager of the JSON patch above.
  const std::string manifest = R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"},"spec":{"replicas":3}})";
  auto conflict = deps.Apply({}, "web", manifest, {"torvane", false});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(conflict.error().Message(),
            "Apply failed with 1 conflict: conflict with \"torvaned\" using apps/v1: .spec.replicas");
  auto forced = deps.Apply({}, "web", manifest, {"torvane", true});
  ASSERT_TRUE(forced.has_value()) << forced.error().Message();
  EXPECT_EQ((*forced)->Root()["spec"]["replicas"].Int(), 3);
  bool owned = false;
  for (Value mf : (*forced)->Root()["metadata"]["managedFields"].Items()) {
    owned = owned || (mf["manager"].String() == "torvane" && mf["operation"].String() == "Apply");
  }
  EXPECT_TRUE(owned);
  auto created = client->Resource(kConfigMaps, "shop").Apply({}, "fresh", ConfigMap("shop", "fresh"), {"torvane", false});
  ASSERT_TRUE(created.has_value()) << created.error().Message();

  DeleteOptions background;
  background.propagation_policy = "Background";
  ASSERT_TRUE(deps.Delete({}, "web", background).has_value());
  EXPECT_THAT(server_->LastDeleteOptions(), HasSubstr("\"propagationPolicy\":\"Background\""));
  EXPECT_TRUE(IsNotFound(deps.Get({}, "web").error()));
  EXPECT_TRUE(IsNotFound(deps.Delete({}, "web").error()));
}

// A call for one object with an empty name would address the whole collection (a GET lists it, a
// DELETE removes every object): it is refused before anything is sent.
TEST_P(ClientTest, EmptyNamesAreRefused) {
  auto client = NewTestClient();
  ASSERT_TRUE(server_->Put(ConfigMap("shop", "keep")).has_value());
  auto cms = client->Resource(kConfigMaps, "shop");
  const std::string body = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":"shop"}})";
  server_->ClearRequests();
  struct Case {
    const char* call;
    std::function<base::Status()> run;
  };
  auto status = [](const auto& r) -> base::Status {
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  };
  const std::vector<Case> cases = {
      {"get", [&] { return status(cms.Get({}, "")); }},
      {"delete", [&] { return cms.Delete({}, ""); }},
      {"patch", [&] { return status(cms.Patch({}, "", PatchType::kMerge, "{}")); }},
      {"apply", [&] { return status(cms.Apply({}, "", body, {"torvane", false})); }},
      {"update", [&] { return status(cms.Update({}, body)); }},
  };
  for (const auto& c : cases) {
    base::Status st = c.run();
    ASSERT_FALSE(st.has_value()) << c.call;
    EXPECT_THAT(st.error().Message(), HasSubstr("name")) << c.call;
  }
  EXPECT_EQ(cms.Get({}, "").error().Message(), "resource name may not be empty");
  // Dot segments would leave the object's path once a proxy cleans it: .../configmaps/.. is the
  // namespace, and a DELETE there removes it.
  EXPECT_EQ(cms.Delete({}, "..").error().Message(), "resource name may not be \"..\"");
  EXPECT_EQ(cms.Get({}, ".").error().Message(), "resource name may not be \".\"");
  EXPECT_EQ(client->Resource(kConfigMaps, "..").Delete({}, "keep").error().Message(), "namespace may not be \"..\"");
  for (const auto& r : server_->Requests()) ADD_FAILURE() << "sent: " << r.method << " " << r.path;
  EXPECT_FALSE(server_->Get("configmaps", "shop", "keep").empty());
}

// Resource types, names and paths go into request lines as they are: each part that is not of the
// form the API server gives it is refused with code 400 before anything is sent. Seen otherwise:
// "pods?" turned a read of one object into a list and a DELETE into the deletion of a collection; a
// line break added header lines to a request carrying the user's credentials.
TEST_P(ClientTest, HostileRequestPartsAreRefusedBeforeSending) {
  auto client = NewTestClient();
  ASSERT_TRUE(server_->Put(ConfigMap("shop", "keep")).has_value());
  server_->ClearRequests();
  auto refused = [](const auto& r, const std::string& what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().Code(), 400) << what << ": " << r.error().Message();
    EXPECT_TRUE(IsInvalidRequest(r.error())) << what;
  };
  const std::vector<std::pair<std::string, GVR>> types = {
      {"query in the resource", {"", "v1", "secrets?"}},
      {"query with a value", {"", "v1", "pods?x=1"}},
      {"fragment", {"", "v1", "pods#"}},
      {"line break", {"", "v1", "pods\r\nX-Evil: 1"}},
      {"space", {"", "v1", "pods HTTP/1.1"}},
      {"slash in the resource", {"", "v1", "pods/log"}},
      {"dot-dot resource", {"", "v1", ".."}},
      {"dot-dot version", {"", "..", "secrets"}},
      {"empty resource", {"", "v1", ""}},
      {"empty version", {"apps", "", "deployments"}},
      {"upper case", {"", "v1", "Pods"}},
      {"percent", {"", "v1", "pods%3F"}},
      {"group with a slash", {"a/b", "v1", "things"}},
      {"group with a query", {"apps?", "v1", "deployments"}},
      {"group dot label", {"apps..x", "v1", "deployments"}},
      {"non-ASCII", {"", "v1", "p\xc3\xb6" "ds"}},
  };
  const std::string body = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"keep","namespace":"shop"}})";
  for (const auto& [name, gvr] : types) {
    auto rc = client->Resource(gvr, "shop");
    refused(rc.Get({}, "keep"), name + " get");
    refused(rc.List({}, {}), name + " list");
    refused(rc.Watch({}, {}), name + " watch");
    refused(rc.Delete({}, "keep"), name + " delete");
    refused(rc.Patch({}, "keep", PatchType::kMerge, "{}"), name + " patch");
    refused(rc.Apply({}, "keep", body, {"torvane", false}), name + " apply");
    refused(rc.Create({}, body), name + " create");
    refused(rc.Update({}, body), name + " update");
    EXPECT_EQ(ValidateGVR(gvr).error().Code(), 400) << name;
  }
  // Names and namespaces are one path segment each.
  for (const std::string bad : {"", ".", "..", "a/b", "../secrets", "a%2Fb"}) {
    refused(client->Resource(kConfigMaps, "shop").Delete({}, bad), "name " + bad);
    if (!bad.empty()) refused(client->Resource(kConfigMaps, bad).Get({}, "keep"), "namespace " + bad);
    if (!bad.empty()) refused(client->Resource(kConfigMaps, bad).List({}, {}), "namespace list " + bad);
    refused(client->PodLogs({}, "shop", bad, {}), "log of pod " + bad);
    refused(client->ProxyGet({}, ProxyKind::kPod, "shop", bad, "metrics"), "proxy to " + bad);
  }
  refused(client->Resource(kConfigMaps, "shop").Patch({}, "keep", PatchType::kMerge, "{}", {"", "status?x"}),
          "subresource");
  // The last check covers every raw request too. Encoded dots, slashes and backslashes are refused
  // in any case: a server that decodes before it resolves would read "%2e%2e%2f" as "../".
  for (const std::string& path : std::vector<std::string>{"/api/v1/pods\r\nX-Evil: 1", "/api/v1/pods?watch=1", "/api/v1/pods#x",
                                 "/api/v1/namespaces/shop/../secrets", "/api/./v1", "api/v1/pods", "/api/v1/%zz",
                                 "/api/v1/pods\x7f", std::string("/api/v1/pods\0x", 15),
                                 "/api/%2e%2e%2fapi%2fv1%2fnamespaces%2fns-00%2fsecrets",
                                 "/api/v1/namespaces/shop/%2E%2E/secrets", "/api/v1/namespaces/shop/%2e",
                                 "/api/v1/namespaces%2Fshop/secrets", "/api/v1/namespaces/shop/configmaps/keep%2f..",
                                 "/api/v1/namespaces/shop/configmaps/..%5csecrets", "/api/v1/namespaces/shop/%5C"}) {
    RawRequest req;
    req.path = path;
    refused(client->Do({}, req), "raw path " + path);
  }
  RawRequest bad_method;
  bad_method.method = "GET /x HTTP/1.1\r\n";
  bad_method.path = "/api";
  refused(client->Do({}, bad_method), "raw method");
  for (const auto& r : server_->Requests()) ADD_FAILURE() << "sent: " << r.method << " " << r.path << "?" << r.query;
  EXPECT_FALSE(server_->Get("configmaps", "shop", "keep").empty());

  // The shapes Kubernetes gives pass and reach the server.
  for (const GVR& ok : {GVR{"", "v1", "configmaps"}, GVR{"apps", "v1", "deployments"},
                        GVR{"cert-manager.io", "v1", "certificates"}, GVR{"metrics.k8s.io", "v1beta1", "pods"},
                        GVR{"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, GVR{"x0", "v2alpha1", "a-b"}}) {
    EXPECT_TRUE(ValidateGVR(ok).has_value()) << ok.group << "/" << ok.version << "/" << ok.resource;
  }
  auto got = client->Resource(kConfigMaps, "shop").Get({}, "keep");
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  RawRequest fine;
  fine.path = "/api/v1/namespaces/shop/configmaps/keep";
  EXPECT_TRUE(client->Do({}, fine).has_value());
  // Other escapes stay allowed: an escaped "%" is no dot, slash or backslash.
  fine.path = "/api/v1/namespaces/shop/configmaps/keep%252e%20";
  auto other = client->Do({}, fine);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(IsNotFound(other.error())) << other.error().Message();
}

TEST_P(ClientTest, MetadataOnlyListsAndDynamicAccess) {
  server_->GeneratePods(12);
  auto client = NewTestClient();
  auto meta = client->Resource(kPods, "", true).ListAll({}, {});
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  ASSERT_EQ(meta->items.size(), 12u);
  Value first = meta->items[0]->Root();
  EXPECT_EQ(first["kind"].String(), "PartialObjectMetadata");
  EXPECT_TRUE(first["spec"].IsMissing());
  EXPECT_FALSE(first["metadata"]["labels"]["app"].String().empty());
  EXPECT_FALSE(first["metadata"]["ownerReferences"].empty());

  auto one = client->Resource({"apps", "v1", "replicasets"}, std::string(first["metadata"]["namespace"].String()), true)
                 .List({}, {});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->items.size(), 1u);
  auto nodes = client->Resource({"", "v1", "nodes"}).List({}, {});
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->items.size(), 3u);
}

TEST_P(ClientTest, WatchDeliversEventsBookmarksAndGone) {
  auto client = NewTestClient();
  auto cms = client->Resource(kConfigMaps, "w");
  auto list = cms.List({}, {});
  ASSERT_TRUE(list.has_value());
  ListOptions opts;
  opts.resource_version = list->resource_version;
  opts.allow_watch_bookmarks = true;
  auto watch = cms.Watch({}, opts);
  ASSERT_TRUE(watch.has_value()) << watch.error().Message();
  ASSERT_TRUE(server_->Put(ConfigMap("w", "a")).has_value());
  ASSERT_TRUE(server_->Put(ConfigMap("w", "a", "2")).has_value());
  ASSERT_TRUE(server_->Remove("configmaps", "w", "a"));
  server_->SendBookmarks();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto ev = (*watch)->Next();
    ASSERT_TRUE(ev.has_value() && ev->has_value()) << (ev ? "end" : ev.error().Message());
    got.push_back((*ev)->type + ":" + std::string((*ev)->object->Root()["data"]["v"].String()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ADDED:1", "MODIFIED:2", "DELETED:2", "BOOKMARK:"}));

  // A dropped stream is an error, not a clean end.
  server_->DropWatches();
  auto dropped = (*watch)->Next();
  EXPECT_FALSE(dropped.has_value());

  server_->ExpireResourceVersions();
  auto old = cms.Watch({}, opts);
  ASSERT_TRUE(old.has_value());
  auto gone = (*old)->Next();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsGone(gone.error()));
  EXPECT_THAT(gone.error().Message(), StartsWith("too old resource version: "));
  // The watch's transform shapes objects, never the Status of an ERROR event (whose message,
  // reason and code an event transform could otherwise drop).
  struct DropEventFields : Transform {
    TransformDecision OnMember(std::span<const PathStep>, std::string_view key,
                               std::span<const std::string_view>) const override {
      return key == "message" || key == "reason" || key == "code" ? TransformDecision::Drop()
                                                                  : TransformDecision::Keep();
    }
  } drop;
  ListOptions shaped = opts;
  shaped.transform = &drop;
  auto old_shaped = cms.Watch({}, shaped);
  ASSERT_TRUE(old_shaped.has_value());
  auto gone_shaped = (*old_shaped)->Next();
  ASSERT_FALSE(gone_shaped.has_value());
  EXPECT_TRUE(IsGone(gone_shaped.error()));
  EXPECT_EQ(gone_shaped.error().Code(), 410);
  EXPECT_THAT(gone_shaped.error().Message(), StartsWith("too old resource version: "));

  // timeoutSeconds ends the stream cleanly; Stop ends it from another thread.
  ListOptions timed;
  timed.timeout_seconds = 1;
  auto t = cms.Watch({}, timed);
  ASSERT_TRUE(t.has_value());
  auto end = (*t)->Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  auto stopped = cms.Watch({}, {});
  ASSERT_TRUE(stopped.has_value());
  std::thread stopper([&] { (*stopped)->Stop(); });
  auto r = (*stopped)->Next();
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCanceled(r.error()));
}

std::string ReadAll(ByteStream& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_P(ClientTest, PodLogsWithOptionsFollowAndCancel) {
  ASSERT_TRUE(server_->LoadYaml(R"(
apiVersion: v1
kind: Pod
metadata: {name: p, namespace: ns}
spec: {containers: [{name: app, image: a}, {name: side, image: b}]}
)").has_value());
  server_->SetPodLog("ns", "p", "app", "one\ntwo\nthree\n");
  server_->SetPodLog("ns", "p", "app", "crashed\n", true);
  auto client = NewTestClient();
  struct Case {
    LogOptions opts;
    std::string want;
    std::string error;
  };
  auto opts = [](std::string c, std::optional<int64_t> tail = {}, bool previous = false) {
    LogOptions o;
    o.container = std::move(c);
    o.tail_lines = tail;
    o.previous = previous;
    return o;
  };
  const std::vector<Case> cases = {
      {opts("app"), "one\ntwo\nthree\n", ""},
      {opts("app", 2), "two\nthree\n", ""},
      {opts("app", {}, true), "crashed\n", ""},
      {opts("side", {}, true), "", "previous terminated container \"side\" in pod \"p\" not found"},
      {opts(""), "", "a container name must be specified for pod p, choose one of: [app side]"},
      {opts("nope"), "", "container nope is not valid for pod p"},
  };
  for (const auto& tc : cases) {
    auto s = client->PodLogs({}, "ns", "p", tc.opts);
    if (!tc.error.empty()) {
      ASSERT_FALSE(s.has_value()) << tc.error;
      EXPECT_EQ(s.error().Message(), tc.error);
      EXPECT_EQ(s.error().Code(), 400);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(ReadAll(**s), tc.want);
  }
  auto missing = client->PodLogs({}, "ns", "gone", opts("app"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  LogOptions ts = opts("app", 1);
  ts.timestamps = true;
  auto stamped = client->PodLogs({}, "ns", "p", ts);
  EXPECT_THAT(ReadAll(**stamped), ::testing::MatchesRegex("[0-9-]+T[0-9:.]+Z three\n"));

  LogOptions follow = opts("app", 1);
  follow.follow = true;
  auto f = client->PodLogs({}, "ns", "p", follow);
  ASSERT_TRUE(f.has_value());
  char buf[256];
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "three\n");
  server_->AppendPodLog("ns", "p", "app", "four\n");
  n = (*f)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "four\n");
  std::thread canceler([&] { (*f)->Cancel(); });
  n = (*f)->Read(buf, sizeof buf);
  canceler.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(IsCanceled(n.error()));
}

TEST_P(ClientTest, ProxyGetsCarryQueryParameters) {
  ASSERT_TRUE(server_->LoadYaml(R"(
apiVersion: v1
kind: Node
metadata: {name: n1}
---
apiVersion: v1
kind: Pod
metadata: {name: p, namespace: ns}
spec: {nodeName: n1, containers: [{name: app, image: a}]}
---
apiVersion: v1
kind: Service
metadata: {name: prom, namespace: mon}
)").has_value());
  auto client = NewTestClient();
  auto summary = client->ProxyGet({}, ProxyKind::kNode, "", "n1", "stats/summary");
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_THAT(summary->body, HasSubstr("\"nodeName\":\"n1\""));
  EXPECT_THAT(summary->body, HasSubstr("\"name\":\"p\""));
  auto cadvisor = client->ProxyGet({}, ProxyKind::kNode, "", "n1", "/metrics/cadvisor");
  ASSERT_TRUE(cadvisor.has_value());
  EXPECT_THAT(cadvisor->body, HasSubstr("container_cpu_cfs_throttled_periods_total"));
  auto metrics = client->ProxyGet({}, ProxyKind::kPod, "ns", "p:9090", "metrics");
  ASSERT_TRUE(metrics.has_value()) << metrics.error().Message();
  EXPECT_THAT(metrics->body, HasSubstr("http_requests_total"));
  EXPECT_EQ(server_->ProxyRequests().back().name, "p:9090");
  auto query = client->ProxyGet({}, ProxyKind::kService, "mon", "http:prom:9090", "api/v1/query",
                                {{"query", "sum(rate(x[5m])) by (pod)"}, {"time", "1700000000"}});
  ASSERT_TRUE(query.has_value()) << query.error().Message();
  EXPECT_THAT(query->body, HasSubstr("\"resultType\":\"vector\""));
  auto reqs = server_->ProxyRequests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().kind, "services");
  EXPECT_EQ(reqs.back().name, "http:prom:9090");
  EXPECT_EQ(reqs.back().path, "api/v1/query");
  EXPECT_EQ(reqs.back().query, "query=sum%28rate%28x%5B5m%5D%29%29%20by%20%28pod%29&time=1700000000");
  auto missing = client->ProxyGet({}, ProxyKind::kNode, "", "n9", "stats/summary");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  auto unknown = client->ProxyGet({}, ProxyKind::kNode, "", "n1", "nothing/here");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Code(), 404);
}

// A pod on node n1 whose proxied answers the tests below set.
constexpr const char* kProxiedPod = R"(
apiVersion: v1
kind: Pod
metadata: {name: p, namespace: ns}
spec: {nodeName: n1, containers: [{name: app, image: a}]}
)";

TEST_P(ClientTest, AnswersBeyondTheBodyLimitFail) {
  // What a pod sends through the proxy is taken up to the caller's limit, over either protocol; past
  // it the request is dropped and the connection serves the next one.
  ASSERT_TRUE(server_->LoadYaml(kProxiedPod).has_value());
  constexpr std::uint64_t kLimit = 256 << 10;
  server_->SetProxyAnswer("pods", "p", "at", 200, "text/plain", std::string(kLimit, 'a'));
  server_->SetProxyAnswer("pods", "p", "over", 200, "text/plain", std::string(kLimit + 1, 'a'));
  server_->SetProxyAnswer("pods", "p", "far", 200, "text/plain", std::string(8 * kLimit, 'a'));
  auto client = NewTestClient();
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"at", true}, {"over", false}, {"far", false}, {"at", true}};
  for (const auto& c : cases) {
    auto got = client->ProxyGet({}, ProxyKind::kPod, "ns", "p:9090", c.path, {}, kLimit);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(got->body.size(), kLimit);
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_THAT(got.error().Message(), HasSubstr("/proxy/" + std::string(c.path) + "\": body limit exceeded"));
    }
  }
  // Without a limit of its own a call takes the default one.
  auto far = client->ProxyGet({}, ProxyKind::kPod, "ns", "p:9090", "far");
  ASSERT_TRUE(far.has_value()) << far.error().Message();
  EXPECT_EQ(far->body.size(), 8 * kLimit);
}

TEST_P(ClientTest, AStreamsWindowBoundsWhatTheServerSendsAhead) {
  // A reader that may stop early asks for a small window: the server sends no further ahead of it,
  // and the whole answer still arrives as the reader takes it.
  ASSERT_TRUE(server_->LoadYaml(kProxiedPod).has_value());
  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  server_->SetProxyAnswer("pods", "p", "big", 200, "text/plain", big);
  auto client = NewTestClient();
  RawRequest raw;
  raw.path = "/api/v1/namespaces/ns/pods/p:9090/proxy/big";
  raw.accept = "*/*";
  // HTTP/1.1 reads the socket while fewer than the window's bytes wait, a piece at a time.
  const std::size_t slack = Http2() ? 0 : 64u << 10;
  for (std::size_t window : {std::size_t{128} << 10, kStreamWindow}) {
    auto prepared = client->Prepare({}, raw);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
    HttpRequest req{"GET", prepared->target, prepared->headers, ""};
    auto ex = prepared->transport->Start(req, ExchangeOptions{.stream = true, .window = window});
    auto wait_until = [&](const std::function<bool(const Exchange::State&)>& done) {
      return ex->Wait({}, std::chrono::steady_clock::now() + std::chrono::seconds(60), done);
    };
    auto st = wait_until([&](const Exchange::State& s) { return s.ended || s.unread >= window / 2; });
    ASSERT_FALSE(st.ended) << window;
    // Time for the server to send whatever it may.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(ex->Poll().unread, window + slack) << window;
    std::string got, piece;
    while (true) {
      st = wait_until([](const Exchange::State& s) { return s.ended || s.unread > 0; });
      ex->Take(piece);
      got += piece;
      if (st.ended && ex->Poll().unread == 0) break;
    }
    ASSERT_FALSE(st.error.has_value()) << st.error->Message();
    EXPECT_EQ(got.size(), big.size()) << window;
    EXPECT_TRUE(got == big) << window;
  }
}

TEST_P(ClientTest, AStreamReaderWokenInBatchesGetsEveryByte) {
  // A bulk reader is woken once a batch is there, or at the end: an answer shorter than the batch,
  // a tail shorter than it, and a batch asked beyond half the window (held to half, so that the
  // server is never held back short of one) all arrive whole, within the context's deadline.
  ASSERT_TRUE(server_->LoadYaml(kProxiedPod).has_value());
  std::string big;
  for (int i = 0; big.size() < (1u << 20) + 12345; ++i) big += "line " + std::to_string(i) + "\n";
  server_->SetProxyAnswer("pods", "p", "big", 200, "text/plain", big);
  server_->SetProxyAnswer("pods", "p", "small", 200, "text/plain", "a few bytes");
  auto client = NewTestClient();
  struct Case {
    std::string path, want;
    std::size_t wake;
  };
  const std::vector<Case> cases = {
      {"small", "a few bytes", 32u << 10},
      {"big", big, 32u << 10},
      {"big", big, 1u << 20},
      {"big", big, 1},
  };
  for (const auto& c : cases) {
    const std::string name = c.path + " woken per " + std::to_string(c.wake);
    const Context ctx = Context{}.WithTimeout(std::chrono::seconds(60));
    auto stream = client->ProxyStream(ctx, ProxyKind::kPod, "ns", "p:9090", c.path, {}, 128u << 10, c.wake);
    ASSERT_TRUE(stream.has_value()) << name << ": " << stream.error().Message();
    std::string got;
    std::vector<char> piece(64u << 10);
    while (true) {
      auto n = (*stream)->Read(piece.data(), piece.size());
      ASSERT_TRUE(n.has_value()) << name << ": " << n.error().Message();
      if (*n == 0) break;
      got.append(piece.data(), *n);
    }
    EXPECT_EQ(got.size(), c.want.size()) << name;
    EXPECT_TRUE(got == c.want) << name;
  }
}

TEST_P(ClientTest, BadServersGiveErrorsNotHangs) {
  auto client = NewTestClient();
  auto cms = client->Resource(kConfigMaps, "x");
  struct Case {
    fakeapi::FaultAction action;
    std::string want;
  };
  const std::vector<Case> cases = {
      // HTTP/2 takes the bytes for a frame of an unknown type and waits for its end: the close ends it.
      {fakeapi::FaultAction::kGarbage, Http2() ? "unexpected EOF" : "malformed HTTP response"},
      {fakeapi::FaultAction::kCloseMidBody, "EOF"},
  };
  for (const auto& tc : cases) {
    server_->ClearFaults();
    server_->AddFault({"/configmaps", "", tc.action, 0, "", -1});
    auto r = cms.List({}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(tc.want));
    EXPECT_THAT(r.error().Message(), HasSubstr("Get \"" + server_->Url() + "/api/v1/namespaces/x/configmaps\""));
  }
  // A hung server: the context's deadline ends the call.
  server_->ClearFaults();
  server_->AddFault({"/configmaps", "", fakeapi::FaultAction::kHang, 0, "", -1});
  auto hung = cms.List(Context{}.WithTimeout(std::chrono::milliseconds(200)), {});
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(IsTimeout(hung.error())) << hung.error().Message();
  // And a stop request ends it too.
  std::stop_source stop;
  std::thread canceler([&] { stop.request_stop(); });
  auto canceled = cms.List(Context{stop.get_token()}, {});
  canceler.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(IsCanceled(canceled.error()));
  server_->ClearFaults();
  EXPECT_TRUE(cms.List({}, {}).has_value()) << "the client recovers";

  // A watch whose stream breaks mid-way.
  auto w = cms.Watch({}, {});
  ASSERT_TRUE(w.has_value());
  server_->DropWatches();
  auto ev = (*w)->Next();
  ASSERT_FALSE(ev.has_value());

  // Nobody listening.
  RestConfig rc;
  rc.host = "https://127.0.0.1:1";
  auto refused = NewClient(rc);
  ASSERT_TRUE(refused.has_value());
  auto r = (*refused)->ServerVersion({});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("connect: Connection refused"));
  rc.host = "ftp://x";
  EXPECT_FALSE(NewClient(rc).has_value());
  rc.host = "127.0.0.1:6443";
  EXPECT_FALSE(NewClient(rc).has_value());
}

TEST_P(ClientTest, ServerReachedByItsName) {
  auto rest = BuildRestConfig(*ParseKubeconfig(*server_->Kubeconfig()));
  ASSERT_TRUE(rest.has_value());
  rest->host = "https://localhost:" + std::to_string(server_->Port());  // looked up, and verified by name
  rest->qps = 0;
  auto client = NewClient(*rest);
  ASSERT_TRUE(client.has_value());
  auto version = (*client)->ServerVersion({});
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(version->git_version, "v1.30.2");
}

TEST_P(ClientTest, ReusesConnectionsAndTimesOutPerClient) {
  auto client = NewTestClient();
  int before = server_->Connections();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Resource(kConfigMaps).List({}, {}).has_value());
  EXPECT_EQ(server_->Connections() - before, 1) << "keep-alive: one connection for five requests";

  // Only the hung request waits the time-out out; everything else must merely finish within it, so
  // it is long enough for a fresh TLS connection on a loaded machine.
  auto rest = BuildRestConfig(*ParseKubeconfig(*server_->Kubeconfig()));
  rest->timeout = std::chrono::seconds(2);
  rest->qps = 0;
  auto quick = *NewClient(*rest);
  // The client's time-out covers a stream's headers only, not its life: this watch opens before the
  // hung request and is read after it, so it has lived longer than the time-out by then.
  auto w = quick->Resource(kConfigMaps, "t").Watch({}, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  server_->AddFault({"/configmaps", "", fakeapi::FaultAction::kHang, 0, "", 1});
  auto hung = quick->Resource(kConfigMaps).List({}, {});
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(IsTimeout(hung.error())) << hung.error().Message();
  EXPECT_THAT(hung.error().Message(), HasSubstr("context deadline exceeded"));
  auto next = quick->Resource(kConfigMaps).List({}, {});
  EXPECT_TRUE(next.has_value()) << "the next request gets a working connection: " << next.error().Message();
  ASSERT_TRUE(server_->Put(ConfigMap("t", "late")).has_value());
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ((*ev)->type, "ADDED");
}

TEST_P(ClientTest, DaemonScopesCancelCalls) {
  auto client = NewTestClient();
  server_->AddFault({"/configmaps", "", fakeapi::FaultAction::kHang, 0, "", -1});
  auto cms = client->Resource(kConfigMaps);
  {
    auto scope = base::Context::WithCancel(base::Context::Background());
    BoundContext bound(scope);
    std::thread canceler([&] { scope->Cancel(); });
    auto r = cms.List(bound.get(), {});
    canceler.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kCanceledTag));
  }
  {
    auto scope = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
    BoundContext bound(scope);
    auto r = cms.List(bound.get(), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::kDeadlineTag)) << r.error().Message();
  }
}

// What the probes find of a silent server is shared by every client of it: the informers of three
// clients (a cluster has a typed, a dynamic and a metadata-only one) waiting out their back-offs
// probe it once per probe interval between them, not once per client.
TEST(ReachabilityTest, ClientsOfOneServerProbeItOnceBetweenThem) {
  HeadRecorder server(true);
  constexpr auto kInterval = std::chrono::milliseconds(200);
  InformerOptions opts;
  opts.backoff_initial = std::chrono::hours(1);
  opts.backoff_max = std::chrono::hours(1);
  opts.probe_interval = kInterval;
  std::vector<std::unique_ptr<Informer>> informers;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    RestConfig cfg;
    cfg.host = server.Url();
    auto c = NewClient(cfg);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    clients.push_back(*c);
    for (const GVR& gvr : {kConfigMaps, kPods}) {
      informers.push_back(std::make_unique<Informer>((*c)->Resource(gvr, "ns"), opts));
      informers.back()->Start();
    }
  }
  auto probes = [&] {
    int n = 0;
    for (const auto& h : server.Heads()) n += h.starts_with("GET /version ") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return probes() > 0; })) << "the silent server is probed";
  const int first = probes();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int seen = probes() - first;
  const auto allowed = (std::chrono::steady_clock::now() - from) / kInterval + 2;
  for (auto& inf : informers) inf->Stop();
  EXPECT_LE(seen, allowed) << "probes of three clients' informers in 3 s, at most one per " << kInterval.count()
                           << " ms between them";
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(clients[2]->reachability().Silent());
}

// Of the informers waiting for a silent server only one probes, and only it has a time to look
// again; when it leaves, the probing passes to the waiter that joined last; the server's return
// wakes them all.
TEST(ReachabilityTest, OneWaiterProbesForAllAndTheReturnWakesThemAll) {
  using Clock = Reachability::Clock;
  constexpr auto kInterval = std::chrono::seconds(1);
  const Clock::time_point t0 = Clock::now();
  Reachability r;
  int woken_b = 0, woken_c = 0;
  auto a = std::make_unique<Reachability::Waiting>(r, [] {});
  Reachability::Waiting b(r, [&] { ++woken_b; });
  Reachability::Waiting c(r, [&] { ++woken_c; });
  ASSERT_TRUE(a->ClaimProbe(t0, kInterval));
  EXPECT_FALSE(b.ClaimProbe(t0, kInterval));
  r.ProbeDone(false);
  EXPECT_TRUE(r.Silent());
  EXPECT_FALSE(a->ClaimProbe(t0 + kInterval / 2, kInterval)) << "not due yet";
  EXPECT_EQ(a->NextLook(t0 + kInterval / 2, kInterval), t0 + kInterval);
  EXPECT_FALSE(b.ClaimProbe(t0 + 2 * kInterval, kInterval)) << "a probes for everyone";
  EXPECT_EQ(b.NextLook(t0 + 2 * kInterval, kInterval), Clock::time_point::max());
  EXPECT_EQ(woken_b + woken_c, 0);

  // a's wait ends: c, which joined last, is woken to take over.
  a.reset();
  EXPECT_EQ(woken_c, 1);
  EXPECT_EQ(woken_b, 0);
  EXPECT_EQ(c.NextLook(t0 + 2 * kInterval, kInterval), t0 + 2 * kInterval);
  ASSERT_TRUE(c.ClaimProbe(t0 + 2 * kInterval, kInterval));
  EXPECT_FALSE(b.ClaimProbe(t0 + 4 * kInterval, kInterval));
  r.ProbeDone(true);
  EXPECT_EQ(r.Returns(), 1u);
  EXPECT_EQ(woken_b, 1);
  EXPECT_EQ(woken_c, 2);
}

// The probing is handed on whenever nobody holds it: when the waiter it passed to leaves before
// its first probe, the next waiter is woken and probes, and a latecomer stays out of its way.
TEST(ReachabilityTest, TheProbingPassesOnWhenItsHeirLeavesBeforeProbing) {
  using Clock = Reachability::Clock;
  constexpr auto kInterval = std::chrono::seconds(1);
  const Clock::time_point t0 = Clock::now();
  Reachability r;
  int woken_a = 0, woken_b = 0;
  Reachability::Waiting a(r, [&] { ++woken_a; });
  Reachability::Waiting b(r, [&] { ++woken_b; });
  auto c = std::make_unique<Reachability::Waiting>(r, [] {});
  auto prober = std::make_unique<Reachability::Waiting>(r, [] {});
  ASSERT_TRUE(prober->ClaimProbe(t0, kInterval));
  r.ProbeDone(false);
  prober.reset();  // c, which joined last, is the heir
  EXPECT_EQ(a.NextLook(t0, kInterval), Clock::time_point::max());
  c.reset();  // and leaves before it probed
  EXPECT_EQ(woken_b, 1) << "nobody was woken to probe";
  EXPECT_EQ(woken_a, 0);
  Reachability::Waiting late(r, [] {});
  EXPECT_FALSE(late.ClaimProbe(t0 + kInterval, kInterval)) << "b holds the probing";
  EXPECT_EQ(b.NextLook(t0, kInterval), t0 + kInterval);
  EXPECT_TRUE(b.ClaimProbe(t0 + kInterval, kInterval));
}

TEST(RateLimiterTest, TokenBucketCountsWithInjectedClock) {
  base::ManualClock clock(base::FromUnixSeconds(1000));
  RateLimiter rl(2, 3, clock);  // 2 per second, bursts of 3
  EXPECT_TRUE(rl.TryAccept());
  EXPECT_TRUE(rl.TryAccept());
  EXPECT_TRUE(rl.TryAccept());
  EXPECT_FALSE(rl.TryAccept()) << "burst used up";
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(rl.TryAccept());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(rl.TryAccept()) << "one token after 500 ms";
  clock.Advance(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.TryAccept());
  EXPECT_FALSE(rl.TryAccept()) << "refill stops at the burst";
  EXPECT_EQ(rl.Reserve(), std::chrono::milliseconds(500));
  EXPECT_EQ(rl.Reserve(), std::chrono::milliseconds(1000));
  RateLimiter none(0, 0, clock);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(none.TryAccept());
}

TEST_P(ClientTest, ClientRateLimitSpendsOneTokenPerRequest) {
  base::ManualClock clock(base::FromUnixSeconds(1000));
  auto rest = BuildRestConfig(*ParseKubeconfig(*server_->Kubeconfig()));
  rest->qps = 1;
  rest->burst = 3;
  auto client = *NewClient(*rest, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->ServerVersion({}).has_value());
  EXPECT_FALSE(client->limiter().TryAccept()) << "three requests took the burst";
  // With the budget spent and a deadline before the next token, the call fails fast.
  auto r = client->ServerVersion(Context{}.WithTimeout(std::chrono::milliseconds(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error()));
}

}  // namespace
}  // namespace torvane::k8s
