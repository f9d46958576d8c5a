// Pod scrapes against the fake API server's pod proxy, and the scrape cache.
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/k8s/object.h"
#include "src/kube/scrape/scrape.h"
#include "tests/lib/k8s/client/test_util.h"

namespace torvane::scrape {
namespace {

using k8s::testing::FakeClusterTest;

k8s::Pod PodOf(const std::string& json) {
  auto obj = k8s::Object::Parse(json);
  EXPECT_TRUE(obj.has_value()) << json;
  return k8s::Pod(*obj);
}

// A pod in namespace "ns" with these annotations (JSON members) and containers (JSON array).
std::string PodJson(const std::string& name, const std::string& annotations,
                    const std::string& containers = R"([{"name":"app","image":"a","ports":[{"containerPort":9102}]}])") {
  return fmt::format(R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}","namespace":"ns","annotations":{{{}}}}},)"
                     R"("spec":{{"nodeName":"n1","containers":{}}}}})",
                     name, annotations, containers);
}

class PodScrapeTest : public FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    client_ = NewTestClient();
  }
  // Stores the pod in the fake server and scrapes it.
  PodMetrics Scrape(const std::string& json, bool with_client = true) {
    auto put = server_->Put(json);
    EXPECT_TRUE(put.has_value()) << (put ? "" : put.error().Message());
    return ScrapePod(PodOf(json), with_client ? client_.get() : nullptr, clock_);
  }
  std::string LastProxied() const {
    auto reqs = server_->ProxyRequests();
    return reqs.empty() ? "" : reqs.back().name + " " + reqs.back().path;
  }

  std::shared_ptr<k8s::Client> client_;
  base::ManualClock clock_{base::FromUnixSeconds(1796400000)};
};

TEST_F(PodScrapeTest, TargetComesFromTheAnnotations) {
  struct Case {
    const char* name;
    std::string pod;
    bool scraped;
    std::string endpoint;
    std::string proxied;  // "" when nothing is requested
    std::string error;
  };
  // The fake pod serves only "metrics"; its 404 for other paths reaches the blob as the error.
  const std::string kNotServed = "the server could not find the requested resource";
  const std::string two_containers =
      R"([{"name":"a","image":"a"},{"name":"b","image":"b","ports":[{"containerPort":0},{"containerPort":8080}]}])";
  const std::vector<Case> cases = {
      {"true in capitals", PodJson("p1", R"("prometheus.io/scrape":"TRUE")"), true, "9102/metrics", "p1:9102 metrics", ""},
      {"yes is not true", PodJson("p2", R"("prometheus.io/scrape":"yes")"), false, "", "", ""},
      {"first declared port", PodJson("p3", R"("prometheus.io/scrape":"true")", two_containers), true, "8080/metrics",
       "p3:8080 metrics", ""},
      {"port annotation wins", PodJson("p4", R"("prometheus.io/scrape":"true","prometheus.io/port":"metrics")"), true,
       "metrics/metrics", "p4:metrics metrics", ""},
      {"path without slash", PodJson("p5", R"("prometheus.io/scrape":"true","prometheus.io/path":"stats")"), true,
       "9102/stats", "p5:9102 stats", kNotServed},
      {"path with slash", PodJson("p6", R"("prometheus.io/scrape":"true","prometheus.io/path":"/custom/metrics")"),
       true, "9102/custom/metrics", "p6:9102 custom/metrics", kNotServed},
      {"no port anywhere", PodJson("p7", R"("prometheus.io/scrape":"true")", R"([{"name":"a","image":"a"}])"), true,
       "", "", std::string(kNoPortError)},
  };
  for (const auto& c : cases) {
    const std::size_t before = server_->ProxyRequests().size();
    PodMetrics m = Scrape(c.pod);
    EXPECT_EQ(m.Scraped, c.scraped) << c.name;
    EXPECT_EQ(m.Endpoint, c.endpoint) << c.name;
    EXPECT_EQ(server_->ProxyRequests().size() > before ? LastProxied() : "", c.proxied) << c.name;
    EXPECT_EQ(m.Error, c.error) << c.name;
  }
  // The default pod metrics of the fake server come back parsed, stamped with the clock.
  PodMetrics m = Scrape(PodJson("p8", R"("prometheus.io/scrape":"true","prometheus.io/path":"/metrics")"));
  EXPECT_EQ(m.At, "2026-12-04T16:00:00Z");
  ASSERT_EQ(m.Families.size(), 1u) << m.Error;
  EXPECT_EQ(m.Families[0].Name, "http_requests_total");
  EXPECT_EQ(m.Families[0].Samples[0].Value, 1027);
}

TEST_F(PodScrapeTest, WithoutClientTheEndpointIsStillNamed) {
  PodMetrics m = Scrape(PodJson("p", R"("prometheus.io/scrape":"true")"), false);
  EXPECT_TRUE(m.Scraped);
  EXPECT_EQ(m.Endpoint, "9102/metrics");
  EXPECT_EQ(m.Error, kNoClientError);
  EXPECT_TRUE(m.At.empty());
}

TEST_F(PodScrapeTest, FamiliesAreSortedAndCut) {
  std::string body;
  for (int i = 199; i >= 0; --i) body += fmt::format("fam_{:03d} {}\n", i, i);
  server_->SetProxyAnswer("pods", "big", "metrics", 200, "text/plain", body);
  PodMetrics m = Scrape(PodJson("big", R"("prometheus.io/scrape":"true")"));
  ASSERT_EQ(m.Families.size(), kMaxFamilies);
  EXPECT_EQ(m.Truncated, 50);
  EXPECT_EQ(m.Families.front().Name, "fam_000");
  EXPECT_EQ(m.Families.back().Name, "fam_149");
  auto json = boost::json::value_from(m).as_object();
  EXPECT_EQ(json.at("truncated").as_int64(), 50);
  EXPECT_EQ(json.at("families").as_array().size(), kMaxFamilies);
}

TEST_F(PodScrapeTest, LongErrorsAreCutAtACharacterBoundary) {
  // 299 ASCII bytes then "é" (2 bytes) straddling the 300-byte mark.
  const std::string message = std::string(299, 'x') + "\xC3\xA9" + std::string(99, 'y');
  server_->AddFault(fakeapi::Fault("/pods/bad:9102/proxy", "GET", fakeapi::FaultAction::kStatus, 500, message));
  PodMetrics m = Scrape(PodJson("bad", R"("prometheus.io/scrape":"true")"));
  EXPECT_TRUE(m.Families.empty());
  EXPECT_EQ(m.Error, std::string(299, 'x') + "\u2026");
  server_->ClearFaults();
  server_->AddFault(fakeapi::Fault("/pods/bad:9102/proxy", "GET", fakeapi::FaultAction::kStatus, 500, "short"));
  EXPECT_EQ(Scrape(PodJson("bad", R"("prometheus.io/scrape":"true")")).Error, "short");
}

TEST_F(PodScrapeTest, PathsThatClimbOutOfTheProxyAreRefused) {
  ASSERT_TRUE(server_->Put(PodJson("p", "")).has_value());
  for (const char* path : {"../../secrets", "/metrics/../../../secrets", ".."}) {
    auto got = Pod({}, *client_, "ns", "p", "9102", path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_NE(got.error().Message().find("climbs out of the pod's proxy"), std::string::npos);
  }
  EXPECT_TRUE(server_->ProxyRequests().empty());
  // Other characters are escaped, not interpreted: a query mark stays part of the path.
  auto got = Pod({}, *client_, "ns", "p", "9102", "/metrics?x=1");
  EXPECT_FALSE(got.has_value());  // the fake pod serves only "metrics"
  EXPECT_EQ(LastProxied(), "p:9102 metrics?x=1");
  EXPECT_EQ(server_->ProxyRequests().back().query, "");
  for (const char* path : {"", "/metrics", "metrics"}) {
    auto ok = Pod({}, *client_, "ns", "p", "9102", path);
    ASSERT_TRUE(ok.has_value()) << path << ": " << ok.error().Message();
    EXPECT_EQ(LastProxied(), "p:9102 metrics") << path;
  }
}

TEST_F(PodScrapeTest, APodDecidesNotHowMuchIsBuffered) {
  // The fake server answers over HTTP/2; a pod's answer is taken up to kMaxBodyBytes and no further.
  ASSERT_TRUE(server_->Put(PodJson("p", "")).has_value());
  const std::string line = "# " + std::string((1 << 20) - 3, 'x') + "\n";
  std::string body = "up 1\n";
  while (body.size() + line.size() <= kMaxBodyBytes) body += line;
  body.append(kMaxBodyBytes - body.size(), '\n');
  server_->SetProxyAnswer("pods", "p", "at", 200, "text/plain", body);
  server_->SetProxyAnswer("pods", "p", "over", 200, "text/plain", body + "\n");
  auto at = Pod({}, *client_, "ns", "p", "9102", "at");
  ASSERT_TRUE(at.has_value()) << at.error().Message();
  ASSERT_EQ(at->size(), 1u);
  EXPECT_EQ((*at)[0].Name, "up");
  auto over = Pod({}, *client_, "ns", "p", "9102", "over");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Message().find("body limit exceeded"), std::string::npos) << over.error().Message();
  EXPECT_GT(server_->Http2Connections(), 0);
}

TEST(SplitPodRef, NeedsBothParts) {
  EXPECT_EQ(SplitPodRef("ns/name"), std::make_pair(std::string_view("ns"), std::string_view("name")));
  EXPECT_EQ(SplitPodRef("ns/a/b"), std::make_pair(std::string_view("ns"), std::string_view("a/b")));
  for (const char* bad : {"", "name", "/name", "ns/", "/"}) EXPECT_FALSE(SplitPodRef(bad).has_value()) << bad;
}

TEST(ScrapeCache, FreshnessKicksAndSums) {
  base::ManualClock clock(base::FromUnixSeconds(1000));
  ScrapeCache cache(clock);
  PodMetrics m;
  m.Scraped = true;
  m.Families = {Metric{"a", "", "", {Sample{{{"x", "1"}}, 3}, Sample{{{"x", "2"}}, 4}}}, Metric{"b", "", "", {}}};
  EXPECT_FALSE(cache.Vals("ns/p").has_value());
  EXPECT_TRUE(cache.BeginKick("ns/p"));
  EXPECT_FALSE(cache.BeginKick("ns/p"));  // in flight
  cache.Put("ns/p", m);
  cache.EndKick("ns/p");
  EXPECT_FALSE(cache.BeginKick("ns/p"));  // stored just now
  auto vals = cache.Vals("ns/p");
  ASSERT_TRUE(vals.has_value());
  EXPECT_EQ(*vals, (std::map<std::string, double>{{"a", 7}, {"b", 0}}));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(cache.BeginKick("ns/p"));
  cache.EndKick("ns/p");
  clock.Advance(std::chrono::seconds(90));
  EXPECT_TRUE(cache.Get("ns/p").Scraped);  // 120 s old
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.Get("ns/p").Scraped);  // 121 s old
  EXPECT_FALSE(cache.Vals("ns/p").has_value());
  cache.Put("ns/q", PodMetrics{});
  clock.Set(base::FromUnixSeconds(1000));  // even back in time the old entry is gone
  EXPECT_FALSE(cache.Get("ns/p").Scraped);
  EXPECT_FALSE(cache.Vals("ns/q").has_value());  // a result without families
}

}  // namespace
}  // namespace torvane::scrape
