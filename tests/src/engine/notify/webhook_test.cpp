// The webhook against a loopback receiver over HTTP and HTTPS (a throw-away CA made with OpenSSL,
// trusted through SSL_CERT_FILE): success and failure statuses, a slow receiver, a large answer, the
// request it sends, and URL redaction, with no secret of the URL in any log line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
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
#include "tests/lib/net/net_fixture.h"
#include "tests/src/engine/notify/receiver.h"
#include "tests/support/fakeapi/certs.h"
#include "tests/support/threadfail/refuse_threads.h"

namespace torvane::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Answer;
using testing::Receiver;
using net::testing::Eventually;
using torvane::threadfail::ScopedThreadRefusal;
using torvane::threadfail::ThreadRefusal;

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

// A post starts no thread of its own (the lookup of its host included), so a process that cannot
// start one still posts: over HTTP and HTTPS, to an address and to a name.
TEST_F(WebhookTest, APostNeedsNoThreadOfItsOwn) {
  for (bool tls : {false, true}) {
    for (std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(fmt::format("{} to {}", tls ? "https" : "http", host));
      Receiver r(Answer{204}, tls ? &server_cert_ : nullptr);
      std::string url = r.Url("/hooks/T123");
      url.replace(url.find("127.0.0.1"), 9, host);
      base::Status st;
      {
        ScopedThreadRefusal refuse({.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread});
        st = PostWebhook(url, 60s, TheAlert());
      }
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(r.Requests().size(), 1u);
    }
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

TEST_F(WebhookTest, QueuePostsOnlyFiringAlertsAndLogsFailuresWithoutSecrets) {
  base::testing::CapturedLog log;
  Receiver ok(Answer{204});
  Receiver refused(Answer{403});
  Alert resolution = TheAlert();
  resolution.Resolved = true;
  auto to_ok = NewWebhookQueue(ok.Url("/ok"));
  to_ok->Post({TheAlert(), resolution, TheAlert()});
  const std::string secret_url = "http://hook:pa55w0rd@127.0.0.1:" + std::to_string(refused.Port()) + "/t/s3cr3t?k=v4lue";
  auto to_refused = NewWebhookQueue(secret_url);
  to_refused->Post({TheAlert()});
  auto to_nowhere = NewWebhookQueue("http://127.0.0.1:1/t/s3cr3t?k=v4lue");  // nothing listens there
  to_nowhere->Post({TheAlert()});
  auto until = std::chrono::steady_clock::now() + 60s;
  while ((ok.Requests().size() < 2 || log.Count("webhook: webhook: ") < 2) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  for (auto* q : {to_ok.get(), to_refused.get(), to_nowhere.get()}) {
    q->Close();
    EXPECT_EQ(q->Dropped(), 0);
  }
  EXPECT_EQ(ok.Requests().size(), 2u);  // the resolution is not posted
  ASSERT_EQ(refused.Requests().size(), 1u);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("webhook: webhook: status 403"));
  EXPECT_THAT(text, HasSubstr("webhook: webhook: post to http://127.0.0.1:1: "));
  for (const char* secret : {"s3cr3t", "v4lue", "pa55w0rd"}) EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
}

// A receiver that does not answer: Post returns at once, at most `capacity` alerts wait, the rest
// are counted and logged, and Close drops what still waits.
TEST_F(WebhookTest, AFullQueueDropsAndCountsWithoutWaiting) {
  base::testing::CapturedLog log;
  Receiver stalled(Answer{204, 60s});
  WebhookQueueOptions opts;
  opts.capacity = 8;
  opts.timeout = 300ms;
  auto q = NewWebhookQueue(stalled.Url("/hook"), opts);
  std::vector<Alert> board(20, TheAlert());
  q->Post(board);  // one call: the workers cannot take any before it ends
  EXPECT_EQ(q->Dropped(), 12);
  q->Post({TheAlert()});
  q->Post(std::vector<Alert>(100, TheAlert()));
  EXPECT_GE(q->Dropped(), 12 + 99);  // the two workers may have freed two places
  EXPECT_EQ(log.Count("webhook: the post queue is full (8 alerts), dropped 12 alerts so far\n"), 1) << log.Text();
  EXPECT_EQ(log.Count("webhook: the post queue is full (8 alerts), dropped "), 2) << log.Text();
  q->Close();
  EXPECT_THAT(log.Text(), HasSubstr(" alerts not yet posted; they are dropped\n"));
  const std::int64_t dropped = q->Dropped();
  EXPECT_GE(dropped, 121 - 2 - 8);  // whatever the workers took before Close was posted, or timed out
  q->Post({TheAlert()});
  EXPECT_EQ(q->Dropped(), dropped + 1);
}

// Posting threads that cannot be started (pthread_create refused, as under a pids limit) are left
// out: the queue posts with those it has, and starts the missing ones at a later Post, or, with an
// executor for its retries, on a timer there while alerts wait, whether or not another alert comes.
// Alerts wait for a thread meanwhile, and each is posted once.
TEST_F(WebhookTest, PostsWithThePostingThreadsThatCouldBeStarted) {
  struct Case {
    std::string name;
    ThreadRefusal plan;  // armed while the queue is made and the alerts are posted
    bool timer;          // the queue retries on an executor of its own
    bool post_again;     // an empty Post once the refusals have ended
  };
  const std::vector<Case> cases = {
      {"the second thread refused", {.pass = 1, .refuse = 1, .counted = ThreadRefusal::kThisThread}, false, true},
      {"every thread refused at first, then a Post",
       {.refuse = ThreadRefusal::kAll, .counted = ThreadRefusal::kThisThread},
       false,
       true},
      // The timer's own tries are refused too while the plan holds: every thread's starts count.
      {"every thread refused for a while, and no Post after", {.refuse = ThreadRefusal::kAll}, true, false},
  };
  // The executor's threads run before any plan is armed, as the front's I/O threads do.
  net::testing::IoThreads io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver ok(Answer{204});
    std::vector<Alert> alerts;
    std::multiset<std::string> want;
    for (int i = 0; i < 3; ++i) {
      Alert a = TheAlert();
      a.Item.ID += std::to_string(i);
      want.insert(MarshalJson(a));
      alerts.push_back(std::move(a));
    }
    WebhookQueueOptions opts;
    if (c.timer) opts.retry = io.ex();
    std::shared_ptr<WebhookQueue> q;
    std::chrono::steady_clock::time_point lifted;
    {
      ScopedThreadRefusal refuse(c.plan);
      const int refused = threadfail::RefusedThreadStarts();
      q = NewWebhookQueue(ok.Url("/hook"), opts);
      q->Post(alerts);
      // At least one try of the timer's has been refused as well.
      if (c.timer) {
        EXPECT_TRUE(Eventually([&] { return threadfail::RefusedThreadStarts() >= refused + 3; }));
      }
      lifted = std::chrono::steady_clock::now();
    }
    if (c.post_again) q->Post({});
    EXPECT_TRUE(Eventually([&] { return ok.Requests().size() >= alerts.size(); }));
    const auto took = std::chrono::steady_clock::now() - lifted;
    q->Close();
    std::multiset<std::string> posted;
    for (const std::string& r : ok.Requests()) posted.insert(testing::BodyOf(r));
    EXPECT_EQ(posted, want);
    EXPECT_EQ(q->Dropped(), 0);
    if (c.timer) {
      std::printf("alerts that found no posting thread were posted %lld ms after threads could start again\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
  }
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
