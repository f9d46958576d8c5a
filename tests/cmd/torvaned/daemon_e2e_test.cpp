// The real torvaned binary on port 0 with a temporary HOME, judged from outside: its handshake, the
// probes, the origin and token checks on every kind of path, bad input at the front, and the signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cmd/torvaned/daemon.h"
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "lib/sql/sql.h"
#include "src/store/store.h"
#include "tests/cmd/torvaned/daemon_process.h"
#include "tests/src/httpsrv/http_exchange.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/src/store/backends.h"
#include "tests/support/fakeapi/fake_api.h"

namespace torvane::torvaned {
namespace {

using testing::DaemonProcess;
using torvane::testing::Exchange;
using torvane::testing::HttpAnswer;

constexpr char kBadToken[] = "{\"error\":\"invalid or missing token\"}\n";

// An Events call as sent on a raw connection: the Connect JSON request `msg` in its one envelope,
// with the token.
std::string EventsRequest(const std::string& token, const std::string& msg) {
  std::string frame(5, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((msg.size() >> (8 * (3 - i))) & 0xff);
  return "POST /torvane.v1.TorvaneService/Events HTTP/1.1\r\nHost: x\r\nx-torvane-token: " + token +
         "\r\nContent-Type: application/connect+json\r\nContent-Length: " + std::to_string(frame.size() + msg.size()) +
         "\r\n\r\n" + frame + msg;
}

TEST(Handshake, MadeUpTokenIsPrintedThenReady) {
  DaemonProcess d({"--port", "0"});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  ASSERT_EQ(d.Token().size(), 48u);
  EXPECT_EQ(d.Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d.Stdout(), "TORVANED_TOKEN " + d.Token() + "\nTORVANED_READY port=" + std::to_string(d.Port()) + "\n");
  for (std::string_view probe : {"/healthz", "/readyz"}) {
    HttpAnswer a = Exchange(d.Port(), "GET", probe, {"Origin: https://evil.example"});
    EXPECT_EQ(a.status, 200) << probe;
    EXPECT_EQ(a.body, "ok\n") << probe;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << probe;
  }
  d.Signal(SIGTERM);
  auto e = d.Wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(d.Stderr().find("shutting down (interrupt again to exit immediately)"), std::string::npos);
}

TEST(Handshake, TokenFileLogFileAndDesktopOrigin) {
  base::testing::TempDir dir;
  const std::string token_file = dir.path() + "/secrets/token";
  const std::string log = dir.path() + "/logs/torvaned.log";
  DaemonProcess d({"--port=0", "--token-file", token_file, "--log", log, "-log-max-mb", "1"},
                  {{"TORVANE_DESKTOP", "1"}});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  // A token from a file is never printed.
  EXPECT_EQ(d.Token(), "");
  EXPECT_EQ(d.Stdout(), "TORVANED_READY port=" + std::to_string(d.Port()) + "\n");
  std::string token = base::testing::ReadFile(token_file);
  ASSERT_EQ(token.size(), 49u);
  token.pop_back();
  EXPECT_EQ(std::filesystem::status(token_file).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(dir.path() + "/secrets").permissions(), std::filesystem::perms(0700));

  HttpAnswer a = Exchange(d.Port(), "GET", "/api/pf", {"Origin: null", "x-torvane-token: " + token});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"forwards\":[]}\n");
  EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "null");

  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait().code, 0);
  const std::string text = base::testing::ReadFile(log);
  EXPECT_NE(text.find("torvaned 1.0.0 — logging to " + log + ", capped at 1 MiB per generation (2 kept)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("shutting down (interrupt again to exit immediately)"), std::string::npos) << text;

  // The same file serves the next start.
  DaemonProcess again({"--port=0", "--token-file", token_file});
  ASSERT_TRUE(again.WaitReady()) << again.Stderr();
  EXPECT_EQ(Exchange(again.Port(), "GET", "/api/nothing", {"x-torvane-token: " + token}).status, 404);
}

// Every request but the probes passes the origin check, then the token check, then reaches its route.
TEST(Front, OriginTokenAndPathTable) {
  DaemonProcess d({"--port", "0"});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  const std::string tok = d.Token();

  struct Path {
    std::string method;
    std::string target;
    bool query_token;  // one of the three streaming paths
    int status;        // the route's own answer
    std::string body;
  } paths[] = {
      {"GET", "/api/logs?ctx=dev", true, 404, "{\"error\":\"context \\\"dev\\\" not found in kubeconfig\"}\n"},
      {"GET", "/api/wlogs?ctx=dev", true, 404, "{\"error\":\"context \\\"dev\\\" not found in kubeconfig\"}\n"},
      {"GET", "/api/exec/stream?id=x", true, 404, "exec session not found\n"},
      {"GET", "/api/pf", false, 200, "{\"forwards\":[]}\n"},
      {"POST", "/mcp", false, 200, "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
      {"POST", "/torvane.v1.TorvaneService/Ping", false, 400, R"({"code":"invalid_argument","message":"ctx required"})"},
      {"GET", "/", false, 404, "404 page not found\n"},
  };
  struct Origin {
    std::string header;  // empty: no Origin header
    bool allowed;
    std::string allow_origin;  // Access-Control-Allow-Origin of an admitted request
  } origins[] = {
      {"", true, "*"},
      {"http://localhost:5173", true, "http://localhost:5173"},
      {"http://[::1]:8080", true, "http://[::1]:8080"},
      {"null", false, ""},
      {"https://evil.example", false, ""},
      {"http://LOCALHOST", false, ""},
      {"https://127.0.0.1.attacker.com", false, ""},
      {"http://[::1].evil.example", false, ""},
  };
  enum TokenMode { kNone, kWrongHeader, kRightHeader, kRightQuery, kWrongHeaderRightQuery };
  for (const Path& p : paths) {
    for (const Origin& o : origins) {
      for (TokenMode m : {kNone, kWrongHeader, kRightHeader, kRightQuery, kWrongHeaderRightQuery}) {
        std::vector<std::string> headers{"Content-Type: application/json"};
        if (!o.header.empty()) headers.push_back("Origin: " + o.header);
        if (m == kWrongHeader || m == kWrongHeaderRightQuery) headers.push_back("x-torvane-token: wrong");
        if (m == kRightHeader) headers.push_back("x-torvane-token: " + tok);
        std::string target = p.target;
        if (m == kRightQuery || m == kWrongHeaderRightQuery) {
          target += (target.find('?') == std::string::npos ? "?token=" : "&token=") + tok;
        }
        const bool token_ok = m == kRightHeader || (m == kRightQuery && p.query_token);
        SCOPED_TRACE(p.method + " " + target + " origin=" + o.header);
        HttpAnswer a = Exchange(d.Port(), p.method, target, headers, p.method == "POST" ? "{}" : "");
        if (!o.allowed) {
          EXPECT_EQ(a.status, 403);
          EXPECT_EQ(a.body, "{\"error\":\"origin \\\"" + o.header + "\\\" is not allowed to call this daemon\"}\n");
          EXPECT_FALSE(a.headers.Has("Access-Control-Allow-Origin"));
          continue;
        }
        EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), o.allow_origin);
        EXPECT_EQ(a.headers.Get("Vary"), "Origin");
        EXPECT_EQ(a.headers.Get("Access-Control-Allow-Headers"),
                  "content-type, x-torvane-token, connect-protocol-version, connect-timeout-ms");
        EXPECT_EQ(a.headers.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        if (!token_ok) {
          EXPECT_EQ(a.status, 401);
          EXPECT_EQ(a.body, kBadToken);
          continue;
        }
        EXPECT_EQ(a.status, p.status);
        EXPECT_EQ(a.body, p.body);
      }
    }
    // A preflight needs an admitted origin but no token.
    HttpAnswer pre = Exchange(d.Port(), "OPTIONS", p.target, {"Origin: http://127.0.0.1:3000"});
    EXPECT_EQ(pre.status, 204) << p.target;
    EXPECT_EQ(pre.body, "") << p.target;
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:3000") << p.target;
    EXPECT_EQ(Exchange(d.Port(), "OPTIONS", p.target, {"Origin: https://evil.example"}).status, 403) << p.target;
  }
}

TEST(Front, BadInput) {
  DaemonProcess d({"--port", "0"});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  const std::string auth = "x-torvane-token: " + d.Token();
  const std::string two_mib = R"({"context":"dev","namespace":"n","name":")" + std::string(2u << 20, 'x') +
                              R"(","podPort":80})";
  struct Case {
    std::string name, method, target, content_type, body;
    int status;
    std::string answer;  // a prefix of the body
  } cases[] = {
      {"JSON body over 1 MiB", "POST", "/api/pf", "application/json", two_mib, 400, R"({"error":"invalid body"})"},
      {"malformed JSON body", "POST", "/api/exec/start", "application/json", "{\"context\":", 400,
       R"({"error":"context, namespace, pod required"})"},
      {"malformed RPC JSON", "POST", "/torvane.v1.TorvaneService/Ping", "application/json", "{", 400,
       R"({"code":"invalid_argument","message":"unmarshal into torvane.v1.PingRequest: )"},
      {"malformed RPC proto", "POST", "/torvane.v1.TorvaneService/Ping", "application/proto", "\xff\xff", 400,
       R"({"code":"invalid_argument")"},
      {"RPC content type no protocol takes", "POST", "/torvane.v1.TorvaneService/Ping", "text/plain", "x", 415, ""},
      {"RPC by GET", "GET", "/torvane.v1.TorvaneService/Ping", "", "", 405, ""},
      {"unknown procedure", "POST", "/torvane.v1.TorvaneService/Nope", "application/json", "{}", 404,
       "404 page not found\n"},
      {"unknown route", "GET", "/api/nothing", "", "", 404, "404 page not found\n"},
      {"forwards by PUT", "PUT", "/api/pf", "", "", 405, R"({"error":"unsupported method"})"},
      {"forward stop by GET", "GET", "/api/pf/abc", "", "", 405, R"({"error":"DELETE required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers{auth};
    if (!c.content_type.empty()) headers.push_back("Content-Type: " + c.content_type);
    HttpAnswer a = Exchange(d.Port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.substr(0, c.answer.size()), c.answer);
  }

  // A body over the server's cap is refused from its declared length, before it is read.
  {
    net::testing::RawConn conn(d.Port());
    conn.Send("POST /torvane.v1.TorvaneService/Ping HTTP/1.1\r\nHost: x\r\n" + auth +
              "\r\nContent-Type: application/proto\r\nContent-Length: 17000000\r\n\r\n");
    EXPECT_EQ(torvane::testing::ParseAnswer(conn.ReadToEof()).status, 413);
  }
  // Bytes that are not HTTP.
  {
    net::testing::RawConn conn(d.Port());
    conn.Send("HELLO THERE\r\n\r\n");
    EXPECT_EQ(torvane::testing::ParseAnswer(conn.ReadToEof()).status, 400);
  }
  EXPECT_EQ(Exchange(d.Port(), "GET", "/healthz").status, 200);
}

TEST(StartUp, RefusalsEndWithTheirStatus) {
  base::testing::TempDir dir;
  const std::string packs = std::string(TORVANE_TEST_SOURCE_DIR) + "/tests/src/engine/pack/testdata/packs";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string stderr_has;
  } cases[] = {
      {"in-memory SQLite", {"--db", ":memory:"}, {}, 1,
       "--db \":memory:\" names an in-memory SQLite database, which would give each of the store's connections a "
       "database of its own, so most calls would fail with \"no such table\" — leave --db empty for the in-memory "
       "store\n"},
      {"in-memory SQLite, prefixed", {"--db", "sqlite::memory:"}, {}, 1, "--db \"sqlite::memory:\" names an in-memory"},
      {"SQLite without a path", {"--db=sqlite:"}, {}, 1, "--db \"sqlite:\" names an in-memory"},
      {"placeholder token", {"--port", "0"}, {{"TORVANE_TOKEN", "pick-a-long-unguessable-word1"}}, 0,
       "TORVANE_TOKEN is still \"pick-a-long-unguessable-word1\", which is the placeholder published in "
       "scripts/dev/com.torvane.torvaned.plist and is therefore public. Replace it:\n    openssl rand -hex 24\n"},
      {"placeholder token by flag", {"--token", "pick-a-long-unguessable-word1"}, {}, 0, "Replace it:"},
      {"log cap of zero", {"--log", dir.path() + "/x.log", "--log-max-mb", "0"}, {}, 1,
       "--log: log size cap must be positive, got 0 — a zero or negative cap would rotate on every record and keep "
       "nothing\n"},
      {"packs that fail to load", {"--packs", dir.path() + "/no-such-dir"}, {}, 1, "--packs " + dir.path() + "/no-such-dir: "},
      {"port taken by nothing valid", {"--port", "70000"}, {}, 1, "listen tcp: address 70000: invalid port\n"},
      {"a store that cannot be opened", {"--db", "postgres://127.0.0.1:1/none?connect_timeout=2"}, {}, 1, "store: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess d(c.args, c.env);
    EXPECT_FALSE(d.WaitReady());
    auto e = d.Wait();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, c.code);
    EXPECT_NE(d.Stderr().find(c.stderr_has), std::string::npos) << d.Stderr();
    EXPECT_EQ(d.Stdout().find("TORVANED_READY"), std::string::npos);
  }

  // Packs that load are counted in the log.
  DaemonProcess d({"--port", "0", "--packs", packs, "--watch", " a, ,b,"});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  EXPECT_NE(d.Stderr().find("loaded resource packs from " + packs + " ("), std::string::npos) << d.Stderr();
  EXPECT_NE(d.Stderr().find("watch a: "), std::string::npos) << d.Stderr();
  EXPECT_NE(d.Stderr().find("watch b: "), std::string::npos) << d.Stderr();
  EXPECT_EQ(d.Stderr().find("watch : "), std::string::npos) << d.Stderr();
}

// SIGTERM ends the daemon in order and the store it wrote opens again at the next start.
TEST(Signals, TerminateClosesTheStoreForTheNextStart) {
  store::testing::TempDir dir;
  for (const std::string backend : {"sqlite", "postgres"}) {
    const std::string dsn = store::testing::FreshDsn(backend, dir);
    if (dsn.empty()) continue;
    SCOPED_TRACE(dsn);
    for (int run = 0; run < 2; ++run) {
      DaemonProcess d({"--port", "0", "--db", dsn});
      ASSERT_TRUE(d.WaitReady()) << d.Stderr();
      EXPECT_EQ(Exchange(d.Port(), "GET", "/readyz").body, "ok\n");
      d.Signal(SIGTERM);
      auto e = d.Wait();
      EXPECT_TRUE(e.exited);
      EXPECT_EQ(e.code, 0) << d.Stderr();
    }
    auto st = store::Open(dsn);
    ASSERT_TRUE(st) << st.error().Message();
    auto rows = (*st)->RecentTimeline(store::Context::WithTimeout(std::chrono::seconds(60)), "any", 10);
    EXPECT_TRUE(rows) << rows.error().Message();
    (void)(*st)->Close();
  }
}

// A change in a watched cluster becomes a journal row; SIGTERM ends the daemon with its journal
// drained, and the next start replays the row from SQLite and from PostgreSQL.
TEST(Signals, TerminateKeepsTheJournalOfAWatchedCluster) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->GeneratePods(4, 1);
  store::testing::TempDir dir;
  const std::string kubeconfig = (dir.Path() / "kubeconfig").string();
  ASSERT_TRUE((*server)->WriteKubeconfig(kubeconfig).has_value());
  const std::map<std::string, std::string> env = {{"KUBECONFIG", kubeconfig}};
  int replicas = 1;
  for (const std::string backend : {"sqlite", "postgres"}) {
    const std::string dsn = store::testing::FreshDsn(backend, dir);
    if (dsn.empty()) continue;
    SCOPED_TRACE(dsn);
    {
      DaemonProcess d({"--port", "0", "--db", dsn, "--watch", "fake"}, env);
      ASSERT_TRUE(d.WaitReady()) << d.Stderr();
      ASSERT_TRUE(d.WaitStderr("[fake] core caches synced")) << d.Stderr();
      // Ready once the watched cluster has listed.
      EXPECT_EQ(Exchange(d.Port(), "GET", "/readyz").body, "ok\n");
      std::string deployment = (*server)->Get("deployments", "ns-00", "app-0000");
      ASSERT_FALSE(deployment.empty());
      const std::string from = "\"replicas\":" + std::to_string(replicas);
      ASSERT_NE(deployment.find(from), std::string::npos) << deployment;
      deployment.replace(deployment.find(from), from.size(), "\"replicas\":" + std::to_string(++replicas));
      ASSERT_TRUE((*server)->Put(deployment).has_value());
      // The row reaches the store through the writer (which the test reads beside the daemon).
      auto st = store::Open(dsn);
      ASSERT_TRUE(st) << st.error().Message();
      bool stored = false;
      for (int i = 0; i < 1200 && !stored; ++i) {  // up to 60 s
        auto rows = (*st)->RecentTimeline(store::Context::WithTimeout(std::chrono::seconds(5)), "fake", 10);
        stored = rows && !rows->empty();
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      (void)(*st)->Close();
      EXPECT_TRUE(stored);
      d.Signal(SIGTERM);
      auto e = d.Wait();
      EXPECT_TRUE(e.exited);
      EXPECT_EQ(e.code, 0) << d.Stderr();
    }
    DaemonProcess again({"--port", "0", "--db", dsn, "--watch", "fake"}, env);
    ASSERT_TRUE(again.WaitReady()) << again.Stderr();
    EXPECT_TRUE(again.WaitStderr("[fake] replayed 1 journal entries from store")) << again.Stderr();
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait().code, 0);
  }
}

// Resource keys chosen by a caller with the token (an object reference's kind, an MCP tool's
// arguments, a "cr" topic) are refused before they reach a request: each hostile spelling answers
// invalid_argument (or its tool error, or its topic's error) and nothing addresses the namespace.
TEST(HostileKinds, AreRefusedOnEveryPathWithNothingSent) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)
                  ->LoadYaml("apiVersion: v1\nkind: Namespace\nmetadata: {name: hostile}\n---\n"
                             "apiVersion: v1\nkind: Secret\nmetadata: {name: s, namespace: hostile}\n"
                             "data: {password: aHVudGVyMg==}\n---\n"
                             "apiVersion: v1\nkind: Pod\nmetadata: {name: p, namespace: hostile}\n"
                             "spec: {containers: [{name: c, image: nginx}]}\n")
                  .has_value());
  store::testing::TempDir dir;
  const std::string kubeconfig = (dir.Path() / "kubeconfig").string();
  ASSERT_TRUE((*server)->WriteKubeconfig(kubeconfig).has_value());
  DaemonProcess d({"--port", "0", "--watch", "fake"}, {{"KUBECONFIG", kubeconfig}});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  ASSERT_TRUE(d.WaitStderr("[fake] core caches synced", std::chrono::seconds(60))) << d.Stderr();
  const std::string auth = "x-torvane-token: " + d.Token();
  auto rpc = [&](std::string_view method, const boost::json::value& body) {
    return Exchange(d.Port(), "POST", "/torvane.v1.TorvaneService/" + std::string(method),
                    {auth, "Content-Type: application/json"}, boost::json::serialize(body));
  };
  auto ref = [](const std::string& kind, const std::string& name) {
    return boost::json::object{{"ctx", "fake"}, {"kind", kind}, {"ns", "hostile"}, {"name", name}, {"generic", true}};
  };
  // The control: a key that addresses Secrets is read live and redacted.
  {
    HttpAnswer a = rpc("GetYaml", boost::json::object{{"ref", ref("v1/secrets", "s")}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("«redacted 7 bytes»"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("aHVudGVyMg"), std::string::npos) << a.body;
  }
  (*server)->ClearRequests();

  const std::vector<std::string> kinds = {"v1/secrets?", "v1/pods?", "v1/secrets?x=1", "v1/pods#",
                                          "v1/pods\r\nX-Evil: 1", "v1/..", "v1/Secrets", "/v1/", "v1/secrets%3F"};
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(base::Quote(kind));
    const std::string want = "malformed gvr " + base::Quote(kind);
    HttpAnswer yaml = rpc("GetYaml", boost::json::object{{"ref", ref(kind, "s")}});
    EXPECT_EQ(yaml.status, 400);
    EXPECT_EQ(boost::json::parse(yaml.body), boost::json::value(boost::json::object{{"code", "invalid_argument"}, {"message", want}}));
    HttpAnswer del = rpc("DeleteObject", boost::json::object{{"ref", ref(kind, "p")}});
    EXPECT_EQ(del.status, 400);
    EXPECT_EQ(boost::json::parse(del.body), boost::json::value(boost::json::object{{"code", "invalid_argument"}, {"message", want}}));

    boost::json::object call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                             {"params", {{"name", "k8s_get"}, {"arguments", {{"kind", kind}, {"ns", "hostile"}, {"name", "s"}}}}}};
    HttpAnswer mcp = Exchange(d.Port(), "POST", "/mcp?ctx=fake", {auth, "Content-Type: application/json"},
                              boost::json::serialize(call));
    ASSERT_EQ(mcp.status, 200);
    boost::json::value result = boost::json::parse(mcp.body).at("result");
    EXPECT_EQ(result.at("isError"), boost::json::value(true)) << mcp.body;
    EXPECT_EQ(result.at("content").at(0).at("text"), boost::json::value(want)) << mcp.body;
  }
  // Names that would leave the object's path.
  for (const std::string name : {"..", ".", "a/b"}) {
    HttpAnswer del = rpc("DeleteObject", boost::json::object{{"ref", ref("v1/pods", name)}});
    EXPECT_EQ(del.status, 400) << name << ": " << del.body;
    EXPECT_NE(del.body.find("\"invalid_argument\""), std::string::npos) << del.body;
  }
  // "cr" topics: each answers its error and starts no watch.
  {
    boost::json::array topics;
    for (const std::string& kind : kinds) {
      std::string field;
      for (char c : kind) field += c == '%' ? std::string("%25") : std::string(1, c);
      topics.emplace_back("fake|cr|" + field + "|hostile");
    }
    net::testing::RawConn conn(d.Port());
    conn.Send(EventsRequest(d.Token(), boost::json::serialize(boost::json::object{{"sessionId", "hostile-e2e"},
                                                                                {"topics", topics}})));
    // One error envelope per topic ("resource \"KEY\" is not watchable").
    std::size_t errors = 0;
    std::string read;
    while (errors < kinds.size()) {
      std::string part = conn.ReadUntil("is not watchable");
      read += part;
      if (!part.ends_with("is not watchable")) break;
      ++errors;
    }
    EXPECT_EQ(errors, kinds.size()) << read;
  }
  for (const auto& r : (*server)->Requests()) {
    if (r.path.find("/namespaces/hostile") != std::string::npos || r.method != "GET" ||
        r.query.find("x=1") != std::string::npos || r.path.find("Secrets") != std::string::npos) {
      ADD_FAILURE() << "sent: " << r.method << " " << r.path << "?" << r.query;
    }
  }
  EXPECT_FALSE((*server)->Get("pods", "hostile", "p").empty());
  EXPECT_FALSE((*server)->Get("secrets", "hostile", "s").empty());
}

// The API server is killed and started again on the same address over a new store, with other
// content: its resource versions count from its start again, below the daemon's. The daemon's pod
// list, read through its RPC API, becomes the new server's within seconds: the pods gone from it
// leave, the new ones come, and the ones it shares by name show their new content.
TEST(LiveViews, ConvergeOnAnApiServerThatStartedOverWithOtherContent) {
  auto pod = [](const std::string& name, const std::string& image) {
    return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
           R"(","namespace":"demo"},"spec":{"containers":[{"name":"app","image":")" + image +
           R"("}]},"status":{"phase":"Running"}})";
  };
  const std::string ns = R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"demo"}})";
  auto first = fakeapi::Server::Start();
  ASSERT_TRUE(first) << first.error().Message();
  fakeapi::Server& a = **first;
  ASSERT_TRUE(a.Put(ns).has_value());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(a.Put(pod("both-" + std::to_string(i), "app:1")).has_value());
    ASSERT_TRUE(a.Put(pod("old-" + std::to_string(i), "app:1")).has_value());
  }
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(a.Put(pod("churn", "app:" + std::to_string(i))).has_value());
  ASSERT_TRUE(a.Remove("pods", "demo", "churn"));
  store::testing::TempDir dir;
  const std::string kubeconfig = (dir.Path() / "kubeconfig").string();
  ASSERT_TRUE(a.WriteKubeconfig(kubeconfig).has_value());
  DaemonProcess d({"--port", "0", "--watch", "fake"}, {{"KUBECONFIG", kubeconfig}});
  ASSERT_TRUE(d.WaitReady(std::chrono::seconds(60))) << d.Stderr();
  ASSERT_TRUE(d.WaitStderr("[fake] core caches synced", std::chrono::seconds(60))) << d.Stderr();

  const std::vector<std::string> rpc_headers = {"Content-Type: application/json", "x-torvane-token: " + d.Token()};
  // The daemon's pods of the namespace, by name, from its cache.
  auto pods = [&] {
    std::set<std::string> out;
    HttpAnswer r = Exchange(d.Port(), "POST", "/torvane.v1.TorvaneService/Search", rpc_headers,
                            R"({"ctx":"fake","query":"demo/","limit":100})");
    if (r.status != 200) return out;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object()) return out;
    const auto* hits = v.as_object().if_contains("hits");
    if (!hits || !hits->is_array()) return out;
    for (const auto& h : hits->as_array()) {
      if (h.at("kind") == "pods") out.insert(std::string(h.at("name").as_string()));
    }
    return out;
  };
  // The image of a cached pod as the daemon describes it.
  auto describes = [&](const std::string& name, const std::string& image) {
    HttpAnswer r = Exchange(d.Port(), "POST", "/torvane.v1.TorvaneService/Describe", rpc_headers,
                            R"({"ref":{"ctx":"fake","kind":"pods","ns":"demo","name":")" + name + R"("}})");
    return r.status == 200 && r.body.find("\"" + image + "\"") != std::string::npos;
  };
  auto wait = [](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  std::set<std::string> want_first, want_second;
  for (int i = 0; i < 8; ++i) {
    want_first.insert({"both-" + std::to_string(i), "old-" + std::to_string(i)});
    want_second.insert({"both-" + std::to_string(i), "new-" + std::to_string(i)});
  }
  ASSERT_TRUE(wait([&] { return pods() == want_first; })) << ::testing::PrintToString(pods());
  ASSERT_TRUE(describes("both-0", "app:1"));

  // The second life: the same port and authority, versions from the start, other content.
  fakeapi::Options opts;
  opts.port = a.Port();
  opts.ca_cert_pem = a.CaPem();
  opts.ca_key_pem = a.CaKeyPem();
  a.Stop();
  auto second = fakeapi::Server::Start(opts);
  ASSERT_TRUE(second) << second.error().Message();
  fakeapi::Server& b = **second;
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.Put(ns).has_value());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(b.Put(pod("both-" + std::to_string(i), "app:2")).has_value());
    ASSERT_TRUE(b.Put(pod("new-" + std::to_string(i), "app:2")).has_value());
  }
  ASSERT_LT(b.ResourceVersion(), 40) << "the new server's versions must lie below the daemon's";
  EXPECT_TRUE(wait([&] { return pods() == want_second && describes("both-7", "app:2"); }))
      << ::testing::PrintToString(pods()) << "\n" << d.Stderr();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  std::printf("the daemon's view equalled the restarted server's after %lld ms\n",
              static_cast<long long>(took.count()));
  // Changes on the new server arrive as usual afterwards.
  ASSERT_TRUE(b.Remove("pods", "demo", "new-0"));
  want_second.erase("new-0");
  EXPECT_TRUE(wait([&] { return pods() == want_second; })) << ::testing::PrintToString(pods());
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().code, 0) << d.Stderr();
}

// The daemon while one thread start in three is refused (pthread_create failing with EAGAIN, as under
// a pids limit: a stand-in preloaded into the process) from its handshake through its cluster's sync,
// its first metrics cycle and reads of its views: it does not abort, its views answer, the refusals
// are logged once, and a signal ends it normally.
TEST(Threads, TheDaemonServesWhileThreadStartsAreRefused) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->GeneratePods(200, 10);
  store::testing::TempDir dir;
  const std::string kubeconfig = (dir.Path() / "kubeconfig").string();
  const std::string plan = (dir.Path() / "refusals").string();
  ASSERT_TRUE((*server)->WriteKubeconfig(kubeconfig).has_value());
  // The sanitizers' run-time need not come first among the preloaded libraries for this.
  const char* asan = std::getenv("ASAN_OPTIONS");
  DaemonProcess d({"--port", "0", "--watch", "fake"},
                  {{"KUBECONFIG", kubeconfig},
                   {"LD_PRELOAD", THREADFAIL_PRELOAD},
                   {"TORVANE_REFUSE_THREADS", plan},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  ASSERT_TRUE(d.WaitReady(std::chrono::seconds(60))) << d.Stderr();
  base::testing::WriteFile(plan, "every=3\n");
  ASSERT_TRUE(d.WaitStderr("[fake] core caches synced", std::chrono::seconds(60))) << d.Stderr();

  const std::vector<std::string> rpc_headers = {"Content-Type: application/json", "x-torvane-token: " + d.Token()};
  auto read = [&] {
    return Exchange(d.Port(), "POST", "/torvane.v1.TorvaneService/Search", rpc_headers,
                    R"({"ctx":"fake","query":"web","limit":10})");
  };
  // Reads for 5 s under the refusals: the first metrics cycle comes 2 s after the cluster's start.
  int answered = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    if (read().status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::filesystem::remove(plan);
  EXPECT_GT(answered, 0) << d.Stderr();
  EXPECT_EQ(read().status, 200) << d.Stderr();
  const std::string log = d.Stderr();
  std::size_t begun = 0;
  for (auto at = log.find("could not start a thread for "); at != std::string::npos;
       at = log.find("could not start a thread for ", at + 1)) {
    ++begun;
  }
  EXPECT_EQ(begun, 1u) << log;
  d.Signal(SIGTERM);
  const auto end = d.Wait();
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signal << "\n" << d.Stderr();
  EXPECT_EQ(end.code, 0) << d.Stderr();
}

// How often `needle` occurs in `text`.
std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The environment that preloads the stand-in for pthread_create, which refuses thread starts (EAGAIN,
// as under a pids limit) by the plan in the file `plan` while it exists.
std::map<std::string, std::string> RefusingEnv(const std::string& plan) {
  // The sanitizers' run-time need not come first among the preloaded libraries for this.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", THREADFAIL_PRELOAD},
          {"TORVANE_REFUSE_THREADS", plan},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

// Starts the daemon, ready, with the one thread start for `what` refused. The stand-in counts
// starts rather than knowing what they are for, so each try refuses a later start than the one
// before until the daemon's log names `what` as the one refused. `args` is called once per try.
// Null when none of the first 40 starts was it.
std::unique_ptr<DaemonProcess> StartWithOneRefused(std::string_view what, const std::string& plan,
                                                   const std::function<std::vector<std::string>()>& args) {
  const std::string refused = fmt::format("could not start a thread for {}: ", what);
  for (int pass = 0; pass < 40; ++pass) {
    base::testing::WriteFile(plan, fmt::format("pass={} refuse=1\n", pass));
    auto d = std::make_unique<DaemonProcess>(args(), RefusingEnv(plan));
    if (d->WaitReady() && d->Stderr().find(refused) != std::string::npos) return d;
  }
  return nullptr;
}

// A daemon started while no thread can be had for its retention loop (a pids limit) says once that
// the journal is not pruned, however long the limit lasts, and prunes it at the first start it
// tries after the limit has gone, not at its next start.
TEST(Threads, RetentionStartsOnceThreadsStartAgain) {
  store::testing::TempDir dir;
  const std::string plan = (dir.Path() / "refusals").string();
  std::string dsn;
  auto d = StartWithOneRefused("retention loop", plan, [&] {
    dsn = store::testing::FreshDsn("sqlite", dir);
    auto st = store::Open(dsn);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) {
      const store::TimelineRecord old{"any", 1, "info", "pod", "Pod", "ns", "p", "old", {}};
      EXPECT_TRUE((*st)->AppendTimeline(store::Context::WithTimeout(std::chrono::seconds(30)), {old}));
      (void)(*st)->Close();
    }
    return std::vector<std::string>{"--port", "0", "--db", dsn};
  });
  ASSERT_NE(d, nullptr);
  // The limit holds on: every start is refused, the retention loop's tries again included.
  base::testing::WriteFile(plan, "refuse=all\n");
  std::this_thread::sleep_for(std::chrono::seconds(25));
  const std::string not_pruned =
      "store: retention loop not started (cannot start a thread: Resource temporarily unavailable); the journal is "
      "not pruned until threads start again\n";
  std::string log = d->Stderr();
  EXPECT_EQ(Count(log, not_pruned), 1u) << log;
  EXPECT_EQ(Count(log, "store: retention pruned"), 0u) << log;
  const auto lifted = std::chrono::steady_clock::now();
  std::filesystem::remove(plan);
  ASSERT_TRUE(d->WaitStderr("store: retention pruned 1 records older than 14d\n", std::chrono::seconds(60)))
      << d->Stderr();
  std::cout << "retention after the limit lifted: pruned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lifted).count()
            << " ms\n";
  log = d->Stderr();
  EXPECT_EQ(Count(log, "store: retention loop started; the journal is pruned again\n"), 1u) << log;
  EXPECT_EQ(Count(log, "could not start a thread for "), 1u) << log;
  EXPECT_EQ(Count(log, not_pruned), 1u) << log;
  d->Signal(SIGTERM);
  const auto end = d->Wait();
  EXPECT_TRUE(end.exited) << d->Stderr();
  EXPECT_EQ(end.code, 0) << d->Stderr();
  auto st = store::Open(dsn);
  ASSERT_TRUE(st) << st.error().Message();
  auto rows = (*st)->RecentTimeline(store::Context::WithTimeout(std::chrono::seconds(60)), "any", 10);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->empty());
  (void)(*st)->Close();
}

// The daemon with a SQLite store started under a tight limit of threads: every 2nd or 3rd thread
// start refused from its very first. Among the starts refused is the hub's flush loop's, which it
// cannot serve without: start-up goes on and the start is tried again, so the daemon comes up; once
// the limit lifts it is ready, its streams answer, and a signal ends it normally.
TEST(Threads, TheDaemonStartsWhileEverySecondOrThirdStartIsRefused) {
  for (int every : {2, 3}) {
    SCOPED_TRACE(fmt::format("every {} refused", every));
    store::testing::TempDir dir;
    const std::string plan = (dir.Path() / "refusals").string();
    base::testing::WriteFile(plan, fmt::format("every={}\n", every));
    DaemonProcess d({"--port", "0", "--db", store::testing::FreshDsn("sqlite", dir)}, RefusingEnv(plan));
    ASSERT_TRUE(d.WaitReady()) << d.Stderr();
    // What makes this case: with these plans the loop's first start is among those refused.
    EXPECT_EQ(Count(d.Stderr(), "the hub's flush loop not started (cannot start a thread: "), 1u) << d.Stderr();
    std::filesystem::remove(plan);
    bool ready = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !ready && std::chrono::steady_clock::now() < until;) {
      ready = Exchange(d.Port(), "GET", "/readyz").status == 200;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ready) << d.Stderr();
    EXPECT_EQ(Count(d.Stderr(), "the hub's flush loop started, "), 1u) << d.Stderr();
    // A stream of the hub's answers its first topic.
    net::testing::RawConn conn(d.Port());
    conn.Send(EventsRequest(d.Token(), R"({"sessionId":"limit-e2e","topics":["contexts"]})"));
    EXPECT_TRUE(conn.ReadUntil(R"({"topic":"contexts")").ends_with(R"({"topic":"contexts")")) << d.Stderr();
    d.Signal(SIGTERM);
    const auto end = d.Wait();
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal << "\n" << d.Stderr();
    EXPECT_EQ(end.code, 0) << d.Stderr();
  }
}

// A cluster connected while no thread can be had but the call's own (a process at its limit) lists
// once threads can be had again, though nothing asks for the threads refused meanwhile: a start that
// failed (the shared timer thread's, whose first use is often the cluster's, and whose loops all wait
// on it since) is tried again by the daemon's main thread, and those that wait on it (the API
// client's network loop and workers, the pool's workers) on the timer thread.
TEST(Threads, AClusterConnectedWhileThreadsAreRefusedListsOnceTheyStartAgain) {
  auto server = fakeapi::Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->GeneratePods(20, 2);
  store::testing::TempDir dir;
  const std::string kubeconfig = (dir.Path() / "kubeconfig").string();
  const std::string plan = (dir.Path() / "refusals").string();
  ASSERT_TRUE((*server)->WriteKubeconfig(kubeconfig).has_value());
  auto env = RefusingEnv(plan);
  env.emplace("KUBECONFIG", kubeconfig);
  DaemonProcess d({"--port", "0"}, env);
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  // The call's thread goes through (the call needs one), and every later start is refused.
  base::testing::WriteFile(plan, "pass=1 refuse=all\n");
  const auto watched = Exchange(d.Port(), "POST", "/torvane.v1.TorvaneService/WatchCluster",
                                {"Content-Type: application/json", "x-torvane-token: " + d.Token()}, R"({"ctx":"fake"})");
  ASSERT_EQ(watched.status, 200) << watched.body << d.Stderr();
  ASSERT_TRUE(d.WaitStderr("[fake] supervisor started")) << d.Stderr();
  // What makes this case: the cluster's start met the limit, at whichever thread start came first
  // (the shared timer's, or one the idle daemon started before it).
  std::string log = d.Stderr();
  ASSERT_NE(log.find("could not start a thread for "), std::string::npos) << log;
  EXPECT_EQ(Count(log, "[fake] core caches synced"), 0u) << log;
  std::filesystem::remove(plan);
  EXPECT_TRUE(d.WaitStderr("[fake] core caches synced", std::chrono::seconds(60))) << d.Stderr();
  d.Signal(SIGTERM);
  const auto end = d.Wait();
  EXPECT_TRUE(end.exited) << d.Stderr();
  EXPECT_EQ(end.code, 0) << d.Stderr();
}

// Shutdown on a daemon with one I/O thread and no thread for Shutdown's timer: the process still ends
// promptly after the answer. Its exit closes the listener, which waits for the I/O threads up to its
// 5 s limit, so it must not run on the only one: there it waits that limit out. The bound is that
// limit (the exit itself takes well under a second), so that only that wait fails a loaded run.
TEST(Threads, ShutdownWithOneIOThreadAndNoTimerThreadExitsPromptly) {
  store::testing::TempDir dir;
  const std::string plan = (dir.Path() / "refusals").string();
  auto d = StartWithOneRefused("I/O", plan, [] { return std::vector<std::string>{"--port", "0"}; });
  ASSERT_NE(d, nullptr);
  base::testing::WriteFile(plan, "refuse=all\n");
  const auto answer = Exchange(d->Port(), "POST", "/torvane.v1.TorvaneService/Shutdown",
                               {"Content-Type: application/json", "x-torvane-token: " + d->Token()}, "{}");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto end = d->Wait();
  const auto took = std::chrono::steady_clock::now() - answered;
  std::cout << "Shutdown with one I/O thread and no timer thread: the process ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the answer\n";
  EXPECT_TRUE(end.exited) << d->Stderr();
  EXPECT_EQ(end.code, 1) << d->Stderr();
  EXPECT_LT(took, std::chrono::seconds(5)) << d->Stderr();
}

// SIGTERM while a retention prune waits on a PostgreSQL server that has stopped answering (every
// process frozen, as a paused container): the daemon exits within the bound the signal path
// promises however the store behaves, with a readiness probe still under way as well.
TEST(Signals, TerminateDuringAPruneOnAFrozenServerExitsWithinTheBound) {
  std::string why;
  auto* server = testsupport::SharedPostgres(&why);
  ASSERT_NE(server, nullptr) << why;
  if (!server->Managed()) GTEST_SKIP() << "the external test server cannot be frozen";
  store::testing::TempDir dir;
  const std::string dsn = store::testing::FreshDsn("postgres", dir);
  ASSERT_FALSE(dsn.empty());
  {
    auto st = store::Open(dsn);
    ASSERT_TRUE(st) << st.error().Message();
    const store::TimelineRecord old{"any", 1, "info", "pod", "Pod", "ns", "p", "old", {}};
    ASSERT_TRUE((*st)->AppendTimeline(store::Context::WithTimeout(std::chrono::seconds(30)), {old}));
    (void)(*st)->Close();
  }
  // Another session holds the row the prune removes, so the daemon's first prune waits for it.
  auto db = sql::DB::Open(sql::kPostgres, dsn);
  ASSERT_TRUE(db);
  const auto ctx = [] { return sql::Context::WithTimeout(std::chrono::seconds(30)); };
  auto holder = (*db)->Begin(ctx());
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec(ctx(), "SELECT t FROM timeline FOR UPDATE"));

  DaemonProcess d({"--port", "0", "--db", dsn});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  bool pruning = false;
  for (int i = 0; i < 600 && !pruning; ++i) {  // up to 60 s
    auto row = (*db)->QueryRow(ctx(),
                               "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                               "wait_event_type = 'Lock' AND query LIKE 'DELETE FROM timeline%'");
    ASSERT_TRUE(row) << row.error().Message();
    pruning = row->Int(0) > 0;
    if (!pruning) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(pruning) << d.Stderr();
  std::chrono::steady_clock::duration took{};
  {
    std::future<HttpAnswer> probe;  // declared before the thaw: see ThawAtEnd
    ASSERT_TRUE(server->Freeze());
    store::testing::ThawAtEnd thaw{server};
    probe = std::async(std::launch::async, [&] { return Exchange(d.Port(), "GET", "/readyz"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probe is under way
    const auto signaled = std::chrono::steady_clock::now();
    d.Signal(SIGTERM);
    const auto e = d.Wait();
    took = std::chrono::steady_clock::now() - signaled;
    EXPECT_TRUE(e.exited) << d.Stderr();
    EXPECT_EQ(e.code, 0) << d.Stderr();
  }
  std::cout << "SIGTERM during a prune on a frozen server: exited after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, Persistence::kSignalLimit) << d.Stderr();
  EXPECT_TRUE(holder->Rollback());
}

TEST(Signals, SecondSignalEndsTheProcessAtOnce) {
  DaemonProcess d({"--port", "0"});
  ASSERT_TRUE(d.WaitReady()) << d.Stderr();
  // A request still arriving holds the drain (up to 3 s). It shows the token: one without is answered
  // from its head and holds nothing.
  net::testing::RawConn slow(d.Port());
  slow.Send("POST /api/pf HTTP/1.1\r\nHost: x\r\nx-torvane-token: " + d.Token() +
            "\r\nContent-Length: 100\r\n\r\n0123456789");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitStderr("shutting down (interrupt again to exit immediately)")) << d.Stderr();
  d.Signal(SIGTERM);
  auto e = d.Wait();
  EXPECT_FALSE(e.exited);
  // The orderly end would have exited with status 0 once the drain gave up on the slow request.
  EXPECT_EQ(e.signal, SIGTERM);
}

}  // namespace
}  // namespace torvane::torvaned
