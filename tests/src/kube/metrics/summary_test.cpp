// Decoding of the kubelet's stats summary.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/goformat.h"
#include "src/kube/metrics/internal.h"
#include "src/kube/metrics/summary.h"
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

// Every field of a decoded summary as text, absent values as "-".
std::string Dump(const StatsSummary& s) {
  auto n = [](const Num& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  auto cpu = [&](const std::optional<SummaryCPU>& c) { return c ? "cpu(" + n(c->UsageNanoCores) + ")" : "-"; };
  auto mem = [&](const std::optional<SummaryMem>& m) {
    return m ? "mem(" + n(m->WorkingSetBytes) + "," + n(m->RSSBytes) + ")" : "-";
  };
  auto net = [&](const std::optional<SummaryNet>& m) { return m ? "net(" + n(m->RxBytes) + "," + n(m->TxBytes) + ")" : "-"; };
  std::string out = "node " + cpu(s.Node.CPU) + mem(s.Node.Memory) + net(s.Node.Network) +
                    (s.Node.Fs ? "fs(" + n(s.Node.Fs->UsedBytes) + "," + n(s.Node.Fs->CapacityBytes) + ")" : "-");
  for (const auto& p : s.Pods) {
    out += fmt::format("\npod {}/{} ", base::Quote(p.Namespace), base::Quote(p.Name)) + cpu(p.CPU) + mem(p.Memory) + net(p.Network);
    for (const auto& v : p.Volumes) {
      out += fmt::format(" vol {} {} {}", base::Quote(v.Name), n(v.UsedBytes), n(v.CapacityBytes));
      if (v.PVCRef) out += fmt::format(" pvc {}/{}", base::Quote(v.PVCRef->first), base::Quote(v.PVCRef->second));
    }
    for (const auto& c : p.Containers) out += fmt::format(" c {} ", base::Quote(c.Name)) + cpu(c.CPU) + mem(c.Memory);
  }
  return out;
}

std::string Outcome(const base::Result<StatsSummary>& r) { return r ? Dump(*r) : "error: " + r.error().Message(); }

TEST(DecodeSummary, TheFastReadingAnswersAsTheTreeReading) {
  // The fast reading skips what the store does not read; whatever it meets, its answer (or the error
  // it hands over to) must be the tree reading's.
  std::string deep = "1";
  for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
  std::string deep31 = "1";
  for (int i = 0; i < 30; ++i) deep31 = "[" + deep31 + "]";
  std::string deep32 = "[" + deep31 + "]";
  const std::vector<std::string> docs = {
      fakeapi::KubeletSummary("node-1", 1, {{"shop", "web-0", "u0", 0, {"app", "sidecar"}, {"config"}, {{"data", "d"}}}}, 2),
      "null",
      " null ",
      "{}",
      "[]",
      "7",
      R"("text")",
      R"({"node":null,"pods":null})",
      R"({"node":{"cpu":{"usageNanoCores":1},"cpu":null}})",
      R"({"node":{"cpu":null,"cpu":{"usageNanoCores":2}}})",
      R"({"node":{"cpu":{"usageNanoCores":1,"usageNanoCores":null}}})",
      R"({"node":{"cpu":{"usageNanoCores":1}},"node":{"memory":{"rssBytes":3}}})",
      R"({"node":{"cpu":{"usageNanoCores":0}},"node":null})",
      R"({"node":{"cpu":{"usageNanoCores":-0}}})",
      R"({"node":{"cpu":{"usageNanoCores":9223372036854775808}}})",
      R"({"node":{"cpu":{"usageNanoCores":18446744073709551615}}})",
      R"({"node":{"cpu":{"usageNanoCores":18446744073709551616}}})",
      R"({"node":{"cpu":{"usageNanoCores":1e3}}})",
      R"({"node":{"cpu":{"usageNanoCores":1.0}}})",
      R"({"node":{"cpu":{"usageNanoCores":-1}}})",
      R"({"node":{"cpu":{"usageNanoCores":true}}})",
      R"({"node":{"fs":{"usedBytes":1,"capacityBytes":2},"fs":{"capacityBytes":5}}})",
      R"({"node":{"fs":[]}})",
      R"({"node":{"network":{"rxBytes":1,"txBytes":"2"}}})",
      R"({"pods":[{"podRef":{"name":"a","namespace":"b"},"podRef":{"name":"c"}}]})",
      R"({"pods":[{"podRef":{"name":"a","namespace":"b"},"podRef":null}]})",
      R"({"pods":[{"podRef":{"name":null,"namespace":"b"}}]})",
      R"({"pods":[{"podRef":{"name":"aé
"x"}}]})",
      R"({"pods":[{"podRef":{"name":"a"}}],"pods":[]})",
      R"({"pods":[null,{},{"containers":[null,{"name":"c","cpu":{"usageNanoCores":5},"memory":{"workingSetBytes":6}}]}]})",
      R"({"pods":[{"containers":[{"name":"a"}],"containers":null}]})",
      R"({"pods":[{"containers":{}}]})",
      R"({"pods":[{"containers":[1]}]})",
      R"({"pods":[{"volume":[{"name":"v","usedBytes":1,"capacityBytes":2,"pvcRef":{"namespace":"n","name":"c"}}]}]})",
      R"({"pods":[{"volume":[{"pvcRef":{"namespace":"n","name":"c"},"pvcRef":null}]}]})",
      R"({"pods":[{"volume":[{"pvcRef":{"namespace":"n","name":"c"},"pvcRef":{}}]}]})",
      R"({"pods":[{"volume":[{"pvcRef":[]}]}]})",
      R"({"pods":[{"network":{"rxBytes":1},"network":{"txBytes":2}}]})",
      R"({"pods":[{"unread":{"deep":[1,2,{"x":"y"}]},"cpu":{"usageNanoCores":1}}]})",
      R"({"pods":[{"unread":[1,,2]}]})",
      R"({"pods":[{"unread":"ÿ"}]})",
      R"({"pods":[]} trailing)",
      R"({"pods":[]}   )",
      "{\"unread\":" + deep + "}",
      "{\"unread\":" + deep31 + "}",
      "{\"unread\":" + deep32 + "}",
      "",
      "{",
  };
  // Read in place too, behind padding that would change the document were it read as part of it.
  std::string filler;
  for (std::size_t i = 0; i < kSummaryPadding; ++i) filler += "}\"]"[i % 3];
  for (const auto& doc : docs) {
    const auto tree = Outcome(DecodeSummaryTree(doc));
    EXPECT_EQ(Outcome(DecodeSummary(doc)), tree) << doc;
    const std::string padded = doc + filler;
    EXPECT_EQ(Outcome(DecodeSummary(std::string_view(padded).substr(0, doc.size()), true)), tree) << doc;
  }
}

TEST(DecodeSummary, ManyThreadsDecodeAtOnce) {
  // The fast reading's parsers are lent to one document at a time, fewer of them than the threads
  // here: every thread still gets its own document's answer, whichever parser read it and whatever
  // that parser read before (documents of different sizes in turn).
  std::vector<std::string> docs;
  for (int n : {1, 40, 3, 120}) {
    std::vector<fakeapi::KubeletPod> pods;
    for (int p = 0; p < n; ++p) {
      pods.push_back({"ns-" + std::to_string(n), "pod-" + std::to_string(p), "u" + std::to_string(p), p,
                      {"app", "sidecar"}, {}, {}});
    }
    docs.push_back(fakeapi::KubeletSummary("node-" + std::to_string(n), n, pods, n));
  }
  docs.push_back(R"({"node":{"cpu":{"usageNanoCores":-1}}})");  // handed over to the tree reading
  std::vector<std::string> want;
  for (const auto& d : docs) want.push_back(Outcome(DecodeSummaryTree(d)));

  constexpr int kThreads = 12, kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t i = static_cast<std::size_t>(t + r) % docs.size();
        if (Outcome(DecodeSummary(docs[i])) != want[i]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A parser's buffers grow with the largest document it read and never shrink: one 50 MB summary
// once kept about 700 MB for the life of the process. Parsers of ordinary documents stay warm for
// the next one; one that a large document grew past the bound is let go once it is done.
TEST(DecodeSummary, OnlyParsersOfOrdinaryDocumentsAreKept) {
  auto summary_of = [](int pods) {
    std::vector<fakeapi::KubeletPod> list;
    for (int p = 0; p < pods; ++p) {
      list.push_back({"ns", "pod-" + std::to_string(p), "u" + std::to_string(p), p, {"app", "sidecar"}, {}, {}});
    }
    return fakeapi::KubeletSummary("node-1", 1, list, 1);
  };
  const std::string ordinary = summary_of(110);
  std::string large = summary_of(110);
  large.insert(large.size() - 1, 3 * kKeptParserCapacity, ' ');  // blanks before the closing brace
  ASSERT_LT(ordinary.size(), kKeptParserCapacity);
  struct Case {
    std::string name;
    const std::string& doc;
    bool kept;  // the parser that read it is kept
  };
  for (const Case& tc : {Case{"ordinary", ordinary, true}, Case{"large", large, false},
                         Case{"ordinary again", ordinary, true}}) {
    auto got = DecodeSummary(tc.doc);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(got->Pods.size(), 110u) << tc.name;
    if (tc.kept) {
      EXPECT_GE(KeptParserCapacity(), ordinary.size()) << tc.name;
    }
    EXPECT_LE(KeptParserCapacity(), 2 * kKeptParserCapacity) << tc.name;  // two parsers at most
  }
}

}  // namespace
}  // namespace torvane::metrics
