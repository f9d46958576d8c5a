// Decoding of the kubelet's stats summary.
#include <gtest/gtest.h>

#include "src/kube/metrics/internal.h"
#include "tests/support/fakeapi/kubelet.h"

namespace torvane::metrics {
namespace {

TEST(DecodeSummary, ReadsTheKubeletDocument) {
  std::vector<fakeapi::KubeletPod> pods = {
      {"shop", "web-0", "u0", 0, {"app", "sidecar"}, {"config"}, {{"data", "data-web-0"}}},
      {"shop", "web-1", "u1", 1, {"app"}, {}, {}},
  };
  auto got = DecodeSummary(fakeapi::KubeletSummary("node-1", 1, pods, 2));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const StatsSummary& s = *got;
  ASSERT_TRUE(s.Node.CPU && s.Node.CPU->UsageNanoCores);
  ASSERT_TRUE(s.Node.Memory && s.Node.Memory->WorkingSetBytes && s.Node.Memory->RSSBytes);
  ASSERT_TRUE(s.Node.Fs && s.Node.Fs->CapacityBytes);
  EXPECT_EQ(*s.Node.Fs->CapacityBytes, 100.0 * (1ull << 30));
  ASSERT_EQ(s.Pods.size(), 2u);
  EXPECT_EQ(s.Pods[0].Namespace, "shop");
  EXPECT_EQ(s.Pods[0].Name, "web-0");
  ASSERT_EQ(s.Pods[0].Containers.size(), 2u);
  EXPECT_EQ(s.Pods[0].Containers[1].Name, "sidecar");
  ASSERT_EQ(s.Pods[0].Volumes.size(), 2u);
  EXPECT_FALSE(s.Pods[0].Volumes[0].PVCRef.has_value());
  ASSERT_TRUE(s.Pods[0].Volumes[1].PVCRef.has_value());
  EXPECT_EQ(*s.Pods[0].Volumes[1].PVCRef, std::make_pair(std::string("shop"), std::string("data-web-0")));
  ASSERT_TRUE(s.Pods[1].Network && s.Pods[1].Network->RxBytes && s.Pods[1].Network->TxBytes);
}

TEST(DecodeSummary, AbsentIsNotZeroAndTypesAreChecked) {
  auto sparse = DecodeSummary(R"({"node":{"cpu":{},"memory":null,"network":{"rxBytes":5}},
      "pods":[null,{"podRef":{"name":"p"},"containers":[{"name":"c","cpu":{"usageNanoCores":null}}]}]})");
  ASSERT_TRUE(sparse.has_value()) << sparse.error().Message();
  ASSERT_TRUE(sparse->Node.CPU.has_value());
  EXPECT_FALSE(sparse->Node.CPU->UsageNanoCores.has_value());
  EXPECT_FALSE(sparse->Node.Memory.has_value());
  EXPECT_FALSE(sparse->Node.Network->TxBytes.has_value());
  ASSERT_EQ(sparse->Pods.size(), 2u);
  EXPECT_EQ(sparse->Pods[1].Namespace, "");
  EXPECT_FALSE(sparse->Pods[1].Containers[0].CPU->UsageNanoCores.has_value());
  EXPECT_TRUE(DecodeSummary("null").has_value());
  EXPECT_TRUE(DecodeSummary(R"({"node":{"cpu":{"usageNanoCores":18446744073709551615}}})").has_value());

  struct Case {
    std::string body, error;
  } bad[] = {
      {"{", "json: "},
      {"[]", "json: cannot unmarshal array into a value of type stats summary"},
      {R"({"node":{"cpu":{"usageNanoCores":-1}}})", "json: cannot unmarshal number into node.cpu.usageNanoCores of type uint64"},
      {R"({"node":{"cpu":{"usageNanoCores":1.5}}})", "json: cannot unmarshal number into node.cpu.usageNanoCores of type uint64"},
      {R"({"node":{"cpu":{"usageNanoCores":"7"}}})", "json: cannot unmarshal string into node.cpu.usageNanoCores of type uint64"},
      {R"({"pods":{}})", "json: cannot unmarshal object into pods of type list"},
      {R"({"pods":[{"podRef":{"name":3}}]})", "json: cannot unmarshal number into pods[0].podRef.name of type string"},
      {R"({"pods":[{"volume":[{"pvcRef":[]}]}]})", "json: cannot unmarshal array into pods[0].volume[0].pvcRef of type object"},
      {R"({"pods":[1]})", "json: cannot unmarshal number into pods[0] of type object"},
  };
  for (const auto& c : bad) {
    auto got = DecodeSummary(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << got.error().Message();
  }
}

}  // namespace
}  // namespace torvane::metrics
