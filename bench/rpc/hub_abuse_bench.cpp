// One client with the token against the streaming hub: what it costs the daemon in memory and CPU,
// and how long its work outlives it. The hub runs with the daemon's timings over a pod list that
// keeps changing; the client's reader never reads.
//
//   repeat       one Events request naming the pod list `--repeat` times (and as many distinct
//                spellings of it, percent-encoded, with `--spellings`): RSS and process CPU over
//                `--seconds`.
//   update loop  UpdateTopics adding the pod list `--repeat` times, `--updates` times in a row, then
//                the client leaves: how long snapshot work goes on after it left.
//
// Usage: rpc_hub_abuse_bench [--pods=3000] [--repeat=512] [--spellings=0] [--seconds=20]
//                            [--updates=200] [--rate=188]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_harness.h"
#include "bench/rpc/bench_rows.h"

namespace torvane::rpc {
namespace {

using Steady = std::chrono::steady_clock;
using bench::CpuSeconds;
using bench::Flag;
using bench::Pod;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

// A reader that does not read until released, then takes envelopes and forgets them.
class StalledReader final : public connect::MessageSink {
 public:
  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message&) override {
    co_await gate_->AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return base::Ok();
  }
  void Release() { gate_->Close(); }

 private:
  std::shared_ptr<base::StopSignal> gate_ = base::StopSignal::New();
};


// The n-th spelling of the all-namespaces pod list of "dev": some letters of the context and the
// kind percent-encoded, in upper or lower case hex.
std::string Spelling(long n) {
  const std::string ctx = "dev", kind = "pods";
  std::string out;
  int bit = 0;
  auto spell = [&](const std::string& word) {
    for (char c : word) {
      const long b = (n >> bit++) & 1;
      const bool lower = ((n >> 7) & 1) != 0;
      const auto byte = static_cast<unsigned char>(c);
      if (b == 0) {
        out += c;
      } else {
        out += lower ? fmt::format("%{:02x}", byte) : fmt::format("%{:02X}", byte);
      }
    }
  };
  spell(ctx);
  out += "|list|";
  spell(kind);
  out += "|";
  return out;
}

int Run(int argc, char** argv) {
  const long pods = Flag(argc, argv, "pods", 3000);
  const long repeat = Flag(argc, argv, "repeat", 512);
  const long spellings = Flag(argc, argv, "spellings", 0);
  const long seconds = Flag(argc, argv, "seconds", 20);
  const long updates = Flag(argc, argv, "updates", 200);
  const long rate = Flag(argc, argv, "rate", 188);

  auto src = std::make_shared<testing::FakeSource>();
  auto dev = src->Cluster("dev");
  dev->SetRows("pods", bench::PodRows(pods));
  auto hub = NewHub();
  hub->SetRegistry(src);
  auto stop = base::StopSignal::New();
  std::thread flusher([&] { hub->Run(stop); });
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    const auto step = std::chrono::nanoseconds(1'000'000'000 / std::max(1L, rate));
    const auto start = Steady::now();
    for (long n = 1; churning.load(); ++n) {
      std::this_thread::sleep_until(start + step * n);
      dev->PutRow("pods", Pod(static_cast<int>(n % pods), n));
      hub->MarkKindDirty("dev", "pods");
    }
  });

  {
    testing::Harness h(hub);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rss0 = StatusMiB("VmRSS");
    const double cpu0 = CpuSeconds();
    std::vector<std::string> topics;
    for (long i = 0; i < repeat; ++i) topics.push_back("dev|list|pods|");
    for (long i = 0; i < spellings; ++i) topics.push_back(Spelling(i + 1));
    auto reader = std::make_shared<StalledReader>();
    auto c = h.Open("attacker", topics, /*sync=*/false, reader.get());
    double peak = 0;
    for (long s = 0; s < seconds * 10; ++s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, StatusMiB("VmRSS"));
    }
    const double cpu = CpuSeconds() - cpu0;
    std::printf("pods %ld, %ld changes/s; one Events request naming the pod list %ld times (+%ld spellings), "
                "reader never reads\n",
                pods, rate, repeat, spellings);
    std::printf("repeat       RSS %.0f MiB before, peak %.0f MiB, %.0f MiB after %ld s; CPU %.1f s\n", rss0, peak,
                StatusMiB("VmRSS"), seconds, cpu);

    // The update loop, then the client leaves.
    const double cpu1 = CpuSeconds();
    std::vector<std::string> add(static_cast<std::size_t>(repeat), "dev|list|pods|");
    for (long i = 0; i < updates; ++i) (void)h.Update("attacker", add);
    const auto left = Steady::now();
    reader->Release();
    (void)h.Close(*c);
    const bool idle = hub->WaitIdle(std::chrono::seconds(300));
    const double after = std::chrono::duration<double>(Steady::now() - left).count();
    std::printf("update loop  %ld UpdateTopics of %ld topics: snapshot work ran %.1f s after the client left%s; "
                "CPU %.1f s; RSS peak %.0f MiB\n",
                updates, repeat, after, idle ? "" : " (still running at 300 s)", CpuSeconds() - cpu1,
                StatusMiB("VmHWM"));
  }
  churning = false;
  churn.join();
  stop->Close();
  flusher.join();
  return 0;
}

}  // namespace
}  // namespace torvane::rpc

int main(int argc, char** argv) { return torvane::rpc::Run(argc, argv); }
