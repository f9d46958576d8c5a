// The usage rules at their numeric edges, with usage seeded per pod and container.

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/engine/checks/fixture.h"

namespace torvane::checks {
namespace {

using namespace testing_fixture;
using ::testing::IsEmpty;

constexpr std::int64_t kMi = 1024 * 1024;

// Usage keyed by "pod/container" (one namespace is enough here).
using Seeded = std::map<std::string, engine::ContainerUsage>;

engine::UsageFor UsageOf(Seeded seeded) {
  return [seeded = std::move(seeded)](std::string_view, std::string_view pod,
                                      std::string_view container)
             -> std::optional<engine::ContainerUsage> {
    auto it = seeded.find(std::string(pod) + "/" + std::string(container));
    if (it == seeded.end()) return std::nullopt;
    return it->second;
  };
}

engine::ContainerUsage CPU(double peak, int samples = 300, std::int64_t window = 3600) {
  return engine::ContainerUsage{peak, 0, samples, window, 0, 0};
}
engine::ContainerUsage Memory(double peak, int samples = 300, std::int64_t window = 3600) {
  return engine::ContainerUsage{0, peak, 0, 0, samples, window};
}

// A Deployment "web" with one container "app" of the given resources, its ReplicaSet and `pods`
// running pods web-1-0, web-1-1, ...
std::string WebWithPods(std::string_view resources, int pods = 1,
                        std::string_view kind = "Deployment") {
  const std::string container =
      fmt::format(R"({{"name":"app","image":"app:1","resources":{}}})", resources);
  std::string out = Deploy("web", CleanSpec(container), pods, "shop", kind);
  out += R"({"kind":"ReplicaSet","metadata":{"name":"web-1","namespace":"shop",)"
         R"("ownerReferences":[{"kind":"Deployment","name":"web","uid":"d"}]}})";
  const std::string owner = kind == "Deployment"
                                ? R"([{"kind":"ReplicaSet","name":"web-1","uid":"r"}])"
                                : fmt::format(R"([{{"kind":"{}","name":"web","uid":"w"}}])", kind);
  for (int i = 0; i < pods; ++i) {
    out += Pod(fmt::format("web-1-{}", i), CleanSpec(container), "shop", "Running", owner);
  }
  return out;
}

struct Case {
  std::string name;
  std::string objects;
  Seeded usage;
  std::vector<std::string> messages;      // of the rule's findings, in order
  std::vector<std::string> suggestions;   // likewise
};

void RunCases(std::string_view rule, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::MemView view = ViewOf(c.objects);
    std::vector<std::string> messages, suggestions;
    for (const CheckFinding& f : OfRule(RunChecksWithUsage(view, "", UsageOf(c.usage)), rule)) {
      messages.push_back(f.Message);
      suggestions.push_back(f.Suggestion);
      EXPECT_EQ(f.Kind, "Deployment");
      EXPECT_EQ(f.Name, "web");
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(suggestions, c.suggestions);
  }
}

TEST(CPURequestOversizedTest, ReportsRequestsFarAboveATrustedPeak) {
  const std::string req1000 = WebWithPods(R"({"requests":{"cpu":"1"}})");
  const std::string req200 = WebWithPods(R"({"requests":{"cpu":"200m"}})");
  const std::string req150 = WebWithPods(R"({"requests":{"cpu":"150m"}})");
  RunCases("cpu-request-oversized",
           {
               {"1 CPU against a 240m peak", req1000, {{"web-1-0/app", CPU(240.9)}},
                {"container \"app\" requests 1 CPU but peaked at 240m over 1h00m — 760m is "
                 "reserved and idle on every replica"},
                {"consider requests.cpu around 300m (peak plus headroom)"}},
               {"1 CPU against 250m is not more than four times", req1000,
                {{"web-1-0/app", CPU(250)}}, {}, {}},
               {"200m against an idle container", req200, {{"web-1-0/app", CPU(0)}},
                {"container \"app\" requests 200m CPU but peaked at 0m over 1h00m — 200m is "
                 "reserved and idle on every replica"},
                {"consider requests.cpu around 50m (peak plus headroom)"}},
               {"150m leaves less than 200m idle", req150, {{"web-1-0/app", CPU(0)}}, {}, {}},
               {"119 samples over two hours", req1000, {{"web-1-0/app", CPU(10, 119, 7200)}}, {},
                {}},
               {"500 samples over 1799 s", req1000, {{"web-1-0/app", CPU(10, 500, 1799)}}, {}, {}},
               {"no usage for the container", req1000, {}, {}, {}},
               {"one pod without history keeps the workload silent",
                WebWithPods(R"({"requests":{"cpu":"1"}})", 2), {{"web-1-0/app", CPU(10)}}, {},
                {}},
           });
}

TEST(MemoryRequestUndersizedTest, ReportsPeaksAtOrAbove110PercentOfTheRequest) {
  const std::string req256 = WebWithPods(R"({"requests":{"memory":"256Mi"}})");
  RunCases("memory-request-undersized",
           {
               {"282Mi against 256Mi", req256, {{"web-1-0/app", Memory(282 * kMi, 130, 5400)}},
                {"container \"app\" requests 256Mi of memory but peaked at 282Mi over 1h30m — it "
                 "runs above its reservation"},
                {"raise requests.memory to about 384Mi so the scheduler places it honestly"}},
               {"281Mi is below 110%", req256, {{"web-1-0/app", Memory(281 * kMi)}}, {}, {}},
               {"untrusted history", req256, {{"web-1-0/app", Memory(282 * kMi, 119)}}, {}, {}},
               {"no memory request", WebWithPods(R"({"requests":{"cpu":"1"}})"),
                {{"web-1-0/app", Memory(282 * kMi)}}, {}, {}},
           });
}

TEST(MemoryPeakNearLimitTest, ReportsPeaksAtOrAbove90PercentOfTheLimit) {
  const std::string lim1000 = WebWithPods(R"({"limits":{"memory":"1000Mi"}})");
  RunCases("memory-peak-near-limit",
           {
               {"exactly 90%", lim1000, {{"web-1-0/app", Memory(900 * kMi)}},
                {"container \"app\" peaked at 900Mi against a 1000Mi limit (90%) over 1h00m — the "
                 "next spike is an OOMKill"},
                {"raise limits.memory to about 1.1Gi, or find what grows"}},
               {"one byte lower", lim1000, {{"web-1-0/app", Memory(900 * kMi - 1)}}, {}, {}},
               {"untrusted window", lim1000, {{"web-1-0/app", Memory(900 * kMi, 300, 1799)}}, {},
                {}},
           });
}

TEST(UsageRulesTest, CronJobsAreNeverReportedJobsCanBe) {
  const Seeded usage = {{"web-1-0/app", CPU(0)}};
  for (std::string kind : {"CronJob", "Job"}) {
    SCOPED_TRACE(kind);
    engine::MemView view = ViewOf(WebWithPods(R"({"requests":{"cpu":"1"}})", 1, kind));
    const auto found =
        OfRule(RunChecksWithUsage(view, "", UsageOf(usage)), "cpu-request-oversized");
    EXPECT_EQ(found.size(), kind == "Job" ? 1u : 0u);
  }
  // Without a usage function the history rules say nothing.
  engine::MemView view = ViewOf(WebWithPods(R"({"requests":{"cpu":"1"}})"));
  EXPECT_THAT(OfRule(RunChecksWithUsage(view, "", {}), "cpu-request-oversized"), IsEmpty());
}

TEST(HPAWithoutCPURequestsTest, CPUUtilizationAutoscalersNeedCPURequests) {
  auto hpa = [](std::string_view name, std::string_view target_kind, std::string_view metrics) {
    return fmt::format(R"({{"kind":"HorizontalPodAutoscaler","metadata":{{"name":"{}","namespace":"shop"}},)"
                       R"("spec":{{"scaleTargetRef":{{"apiVersion":"apps/v1","kind":"{}","name":"web"}}{}}}}})",
                       name, target_kind, metrics);
  };
  const std::string no_cpu = WebWithPods(R"({"requests":{"memory":"64Mi"}})");
  const std::string msg =
      "an HPA scales this on CPU utilization, but container \"app\" sets no CPU request — "
      "utilization is a percentage OF the request, so the metric is undefined and the autoscaler "
      "never acts";
  const std::string sugg =
      "set resources.requests.cpu on every container, or scale on a different metric";
  const std::string utilization =
      R"(,"metrics":[{"type":"Resource","resource":{"name":"cpu","target":{"type":"Utilization","averageUtilization":70}}}])";
  const std::string average =
      R"(,"metrics":[{"type":"Resource","resource":{"name":"cpu","target":{"type":"AverageValue","averageValue":"100m"}}}])";
  const std::string container_metric =
      R"(,"metrics":[{"type":"ContainerResource","containerResource":{"name":"cpu","container":"app","target":{"type":"Utilization"}}}])";
  RunCases("hpa-without-cpu-requests",
           {
               {"no metrics means CPU utilization", no_cpu + hpa("a", "Deployment", ""), {},
                {msg}, {sugg}},
               {"an explicit utilization target; two autoscalers report once",
                no_cpu + hpa("a", "Deployment", utilization) + hpa("b", "Deployment", ""), {},
                {msg}, {sugg}},
               {"the target kind is matched exactly", no_cpu + hpa("a", "deployment", ""), {}, {},
                {}},
               {"an average-value target does not count", no_cpu + hpa("a", "Deployment", average),
                {}, {}, {}},
               {"a container metric does not count",
                no_cpu + hpa("a", "Deployment", container_metric), {}, {}, {}},
               {"a CPU request is enough",
                WebWithPods(R"({"requests":{"cpu":"100m"}})") + hpa("a", "Deployment", ""), {}, {},
                {}},
           });
}

}  // namespace
}  // namespace torvane::checks
