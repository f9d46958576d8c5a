#include "src/kube/promql/promql.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/k8s/client/errors.h"
#include "tests/lib/k8s/client/test_util.h"

namespace torvane::promql {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Render, FillsKnownPlaceholders) {
  const std::map<std::string, std::string> vars = {
      {"name", "web-0"}, {"namespace", "shop"}, {"q", R"(a"b\c)"}, {"", "empty"}, {"${x", "odd"}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"up", "up"},
      {"no placeholder ${name", "no placeholder ${name"},
      {R"(x{pod="${name}",namespace="${namespace}"})", R"(x{pod="web-0",namespace="shop"})"},
      {"${q}", R"(a\"b\\c)"},
      {"${unknown} ${name}", "${unknown} web-0"},
      {"${a${name}}", "${aweb-0}"},
      {"${}", "empty"},
      {"$${name}", "$web-0"},
      {"${", "${"},
      {"end ${name}${", "end web-0${"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.in, vars), c.want) << c.in;
  EXPECT_EQ(EscapeLabel(R"(say "hi" \o/)"), R"(say \"hi\" \\o/)");
}

TEST(Decode, EveryReplyShape) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Sample> want;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"vector", R"({"status":"success","data":{"resultType":"vector","result":[
          {"metric":{"__name__":"up","job":"a"},"value":[1700000000.5,"1"]},
          {"metric":{"job":"b"},"value":[1700000000.5,"+Inf"]},
          {"metric":{"job":"c"},"value":[1700000000.5,"NaN"]},
          {"metric":{},"value":[1700000000.5,"-2.5e3"]},
          {"metric":{"job":"e"},"value":[1700000000.5,3]},
          {"value":[1]},
          null]}})",
       {{{{"__name__", "up"}, {"job", "a"}}, 1}, {{{"job", "b"}}, kInf}, {{}, -2500}},
       ""},
      {"vector of only NaN", R"({"status":"success","data":{"resultType":"vector","result":[
          {"metric":{"a":"1"},"value":[1,"NaN"]},{"metric":{"a":"2"},"value":[1,"NaN"]}]}})",
       {},
       ""},
      {"scalar", R"({"status":"success","data":{"resultType":"scalar","result":[1700000000,"42"]}})", {{{}, 42}}, ""},
      {"scalar NaN", R"({"status":"success","data":{"resultType":"scalar","result":[1700000000,"NaN"]}})", {}, ""},
      {"matrix to an instant query", R"({"status":"success","data":{"resultType":"matrix","result":[
          {"metric":{},"values":[[1,"1"]]}]}})",
       {},
       ""},
      {"string result", R"({"status":"success","data":{"resultType":"string","result":[1,"x"]}})", {}, ""},
      {"error with text", R"({"status":"error","errorType":"bad_data","error":"1:5: parse error: unexpected"})", {},
       "prometheus: 1:5: parse error: unexpected"},
      {"error without text", R"({"status":"error","errorType":"execution"})", {}, "prometheus: query failed"},
      {"no status", R"({"data":{"resultType":"vector","result":[]}})", {}, "prometheus: query failed"},
      {"null", "null", {}, "prometheus: query failed"},
      {"null with blanks", " null\n", {}, "prometheus: query failed"},
      {"not JSON", "<html>bad gateway</html>", {}, "prometheus: unreadable response: "},
      {"status of the wrong type", R"({"status":1})", {}, "prometheus: unreadable response: "},
      {"vector that is no list", R"({"status":"success","data":{"resultType":"vector","result":{"a":1}}})", {},
       "prometheus: unreadable vector: "},
      {"label that is no text", R"({"status":"success","data":{"resultType":"vector","result":[
          {"metric":{"a":1},"value":[1,"1"]}]}})",
       {},
       "prometheus: unreadable vector: "},
      {"scalar that is no pair", R"({"status":"success","data":{"resultType":"scalar","result":"1"}})", {},
       "prometheus: unreadable scalar: "},
  };
  for (const auto& c : cases) {
    auto got = DecodeQuery(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << c.name << ": " << got.error().Message();
      if (c.error.back() == ' ') {
        EXPECT_GT(got.error().Message().size(), c.error.size()) << c.name;  // the cause follows
      }
    }
  }
}

TEST(Decode, RangeReplies) {
  auto got = DecodeQueryRange(R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{"pod":"a"},"values":[[1700000000,"1"],["1700000015","2"],[1700000030,"+Inf"],[1700000045,"NaN"],[1700000060]]},
      {"metric":{"pod":"b"},"values":[["x","1"]]},
      {"metric":{"pod":"c"}}]}})");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (RangeSeries{{{"pod", "a"}}, {{1700000000, 1}, {1700000030, kInf}}}));
  EXPECT_EQ((*got)[1], (RangeSeries{{{"pod", "b"}}, {}}));
  EXPECT_EQ((*got)[2], (RangeSeries{{{"pod", "c"}}, {}}));
  auto vector = DecodeQueryRange(R"({"status":"success","data":{"resultType":"vector","result":[
      {"metric":{},"value":[1,"1"]}]}})");
  ASSERT_TRUE(vector.has_value());
  EXPECT_TRUE(vector->empty());
  auto bad = DecodeQueryRange(R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[1,2]}]}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("prometheus: unreadable matrix: ", 0), 0u) << bad.error().Message();
  auto null = DecodeQueryRange("null");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Message(), "prometheus: query failed");
  auto failed = DecodeQueryRange(R"({"status":"error","error":"exceeded maximum resolution"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "prometheus: exceeded maximum resolution");
}

class PromServiceTest : public k8s::testing::FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    ASSERT_TRUE(server_->LoadYaml(R"(
apiVersion: v1
kind: Service
metadata: {name: prometheus, namespace: monitoring}
spec: {ports: [{name: web, port: 9090}]}
)").has_value());
    client_ = NewTestClient();
  }
  std::shared_ptr<k8s::Client> client_;
};

TEST_F(PromServiceTest, QueriesGoThroughTheServiceProxy) {
  auto samples = Query({}, *client_, "monitoring", "prometheus", "web", R"(up{job=~"a|b"} == 1)");
  ASSERT_TRUE(samples.has_value()) << samples.error().Message();
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0].Labels.at("job"), "prometheus");
  auto req = server_->ProxyRequests().back();
  EXPECT_EQ(req.kind, "services");
  EXPECT_EQ(req.ns, "monitoring");
  EXPECT_EQ(req.name, "prometheus:web");
  EXPECT_EQ(req.path, "api/v1/query");
  EXPECT_EQ(req.query, "query=up%7Bjob%3D~%22a%7Cb%22%7D%20%3D%3D%201");

  auto scalar = Query({}, *client_, "monitoring", "prometheus", "9090", "42");
  ASSERT_TRUE(scalar.has_value()) << scalar.error().Message();
  EXPECT_EQ(*scalar, (std::vector<Sample>{{{}, 42}}));

  auto range = QueryRange({}, *client_, "monitoring", "prometheus", "9090", "up", 1700000000, 1700000120, 60);
  ASSERT_TRUE(range.has_value()) << range.error().Message();
  ASSERT_EQ(range->size(), 3u);
  EXPECT_EQ((*range)[0].Points.size(), 3u);
  EXPECT_EQ((*range)[0].Points[2].first, 1700000120);
  EXPECT_EQ(server_->ProxyRequests().back().query, "query=up&start=1700000000&end=1700000120&step=60");
  auto summed = SumByTime(*range);
  ASSERT_EQ(summed.size(), 3u);
  EXPECT_EQ(summed[0].first, 1700000000);

  // Prometheus answers a bad query with HTTP 400: the client's error comes back unchanged.
  auto bad = Query({}, *client_, "monitoring", "prometheus", "9090", "sum(rate(x[5m])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Code(), 400);
  auto too_many = QueryRange({}, *client_, "monitoring", "prometheus", "9090", "up", 0, 1000000, 1);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().Code(), 400);
  // A missing service is the API server's own 404.
  auto missing = Query({}, *client_, "monitoring", "nothing", "9090", "up");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(k8s::IsNotFound(missing.error()));
  // A reply the proxy passes on with 200 but an error status.
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json",
                          R"({"status":"error","errorType":"timeout","error":"query timed out in expression evaluation"})");
  auto timed_out = Query({}, *client_, "monitoring", "prometheus", "9090", "up");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().Message(), "prometheus: query timed out in expression evaluation");
  // A body of null through the proxy is no success.
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json", "null");
  auto null = Query({}, *client_, "monitoring", "prometheus", "9090", "up");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Message(), "prometheus: query failed");
}

TEST_F(PromServiceTest, RepliesBeyondTheBodyLimitFail) {
  // Over HTTP/2 as over HTTP/1.1, a reply longer than kMaxBodyBytes is dropped, not buffered.
  std::string body = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  body.append(kMaxBodyBytes + 1 - body.size(), ' ');
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json", body);
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query_range", 200, "application/json", body);
  auto q = Query({}, *client_, "monitoring", "prometheus", "9090", "up");
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().Message().find("body limit exceeded"), std::string::npos) << q.error().Message();
  auto r = QueryRange({}, *client_, "monitoring", "prometheus", "9090", "up", 0, 60, 15);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("body limit exceeded"), std::string::npos) << r.error().Message();
  EXPECT_GT(server_->Http2Connections(), 0);
  body.pop_back();
  server_->SetProxyAnswer("services", "prometheus", "api/v1/query", 200, "application/json", body);
  auto at = Query({}, *client_, "monitoring", "prometheus", "9090", "up");
  ASSERT_TRUE(at.has_value()) << at.error().Message();
}

TEST(ParsePrometheusRef, Forms) {
  struct Case {
    std::string in;
    PrometheusRef want;
  } ok[] = {
      {"monitoring/prometheus", {"monitoring", "prometheus", "9090"}},
      {"monitoring/prometheus:web", {"monitoring", "prometheus", "web"}},
      {"  mon/prom:9091 \t", {"mon", "prom", "9091"}},
      {"mon/prom:a:b", {"mon", "prom", "a:b"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : ok) {
    auto got = ParsePrometheusRef(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(got->IsSet(), !c.want.Namespace.empty()) << c.in;
  }
  for (const char* bad : {"prometheus", "/prometheus", "monitoring/", "monitoring/:9090", "monitoring/prom:"}) {
    auto got = ParsePrometheusRef(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), fmt::format("--prometheus \"{}\" must be <namespace>/<service>[:<port>]", bad));
  }
}

TEST(DistributeByLabel, GivesEachObjectItsSample) {
  const std::vector<PromTarget> targets = {{"shop", "web"}, {"shop", "db"}, {"other", "web"}};
  const std::vector<Sample> samples = {
      {{{"pod", "shop/db"}}, 2}, {{{"pod", "shop/web"}}, 1}, {{{"pod", "shop/web"}}, 9},
      {{{"pod", "gone/x"}}, 5},  {{}, 7},
  };
  auto got = DistributeByLabel(samples, "pod", "${namespace}/${name}", targets);
  EXPECT_EQ(got, (std::map<PromTarget, double>{{{"shop", "web"}, 1}, {{"shop", "db"}, 2}}));
  // The default key is the name: two objects of one name share it, and the first owns it.
  auto by_name = DistributeByLabel({{{{"deployment", "web"}}, 3}, {{}, 4}}, "deployment", "${name}", targets);
  EXPECT_EQ(by_name, (std::map<PromTarget, double>{{{"shop", "web"}, 3}}));
  // A sample without the label matches an object whose key renders empty.
  auto empty = DistributeByLabel({{{}, 4}}, "deployment", "", targets);
  EXPECT_EQ(empty, (std::map<PromTarget, double>{{{"shop", "web"}, 4}}));
}

TEST(RangeStep, WindowOver240AtLeast15) {
  using std::chrono::hours, std::chrono::minutes;
  EXPECT_EQ(RangeStep(hours(1)), 15);
  EXPECT_EQ(RangeStep(hours(2)), 30);
  EXPECT_EQ(RangeStep(minutes(10)), 15);
  EXPECT_EQ(RangeStep(hours(24)), 360);
}

TEST(SumByTime, AddsEqualTimes) {
  auto got = SumByTime({{{}, {{30, 1}, {15, 2}}}, {{}, {{15, 10}, {45, 5}}}, {{}, {}}});
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{15, 12}, {30, 1}, {45, 5}}));
  EXPECT_TRUE(SumByTime({}).empty());
}

TEST(ValueCache, FreshnessPurgeAndRefreshes) {
  base::ManualClock clock(base::FromUnixSeconds(10000));
  ValueCache cache(clock);
  EXPECT_FALSE(cache.Values("pods", "shop", "web").has_value());
  cache.Store("pods", "shop", "web", {{"rps", 3}}, clock.Now());
  cache.Store("nodes", "", "n1", {}, clock.Now());
  EXPECT_EQ(cache.Values("pods", "shop", "web"), (std::map<std::string, double>{{"rps", 3}}));
  EXPECT_FALSE(cache.Values("nodes", "", "n1").has_value());  // stored without values
  clock.Advance(std::chrono::seconds(45));
  EXPECT_TRUE(cache.Values("pods", "shop", "web").has_value());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(cache.Values("pods", "shop", "web").has_value());
  // Entries leave only when a store comes more than 180 s after them.
  cache.Store("pods", "shop", "db", {{"rps", 1}}, base::FromUnixSeconds(10180));
  cache.Store("pods", "shop", "web2", {{"rps", 1}}, base::FromUnixSeconds(10181));
  clock.Set(base::FromUnixSeconds(10000));
  EXPECT_FALSE(cache.Values("pods", "shop", "web").has_value());

  EXPECT_TRUE(cache.BeginRefresh("pods", "shop"));
  EXPECT_FALSE(cache.BeginRefresh("pods", "shop"));  // running
  EXPECT_TRUE(cache.BeginRefresh("pods", ""));       // another namespace filter
  cache.EndRefresh("pods", "shop");
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(cache.BeginRefresh("pods", "shop"));
  clock.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(cache.BeginRefresh("pods", "shop"));
}

TEST(ValueCache, RefreshKeysOfCallersDoNotPileUp) {
  // Every namespace filter a caller sends leaves a refresh end behind; once it no longer holds a
  // refresh back it goes.
  base::ManualClock clock(base::FromUnixSeconds(10000));
  ValueCache cache(clock);
  for (int i = 0; i < 1000; ++i) {
    const std::string ns = "ns-" + std::to_string(i);
    ASSERT_TRUE(cache.BeginRefresh("pods", ns));
    cache.EndRefresh("pods", ns);
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_LE(cache.Held(), 16u);
  // A recent end still holds its key back.
  EXPECT_FALSE(cache.BeginRefresh("pods", "ns-999"));
  clock.Advance(std::chrono::seconds(15));
  EXPECT_TRUE(cache.BeginRefresh("pods", "ns-999"));
}

}  // namespace
}  // namespace torvane::promql
