// Clients with the token against the streaming hub: what they cost the daemon in memory, CPU and
// threads, and how long their work outlives them. Each scenario runs its own hub with the daemon's
// timings over a pod list that keeps changing (`--rate` changes a second). Streams encode what they
// write as the server's do (once per envelope, shared); a reader that never reads holds its first
// write, encoded, for good.
//
//   spellings    8 sessions that never read and 1 that reads, each naming `--spell` distinct
//                percent-encoded spellings of the pod list: RSS and threads at their peak, process
//                CPU over `--seconds`, how many of the lists the reading session got whole; then all
//                leave: heap in use and RSS once the hub is idle, and RSS after malloc_trim.
//   sessions     `--sessions` sessions that never read, each naming the pod list once: the same.
//   repeat       one Events request naming the pod list `--repeat` times (and as many distinct
//                spellings of it with `--spellings`), its reader never reading: RSS and CPU.
//   update loop  UpdateTopics adding the pod list `--repeat` times, `--updates` times in a row, then
//                the client leaves: how long snapshot work goes on after it left.
//
// Each scenario runs in a process of its own (`--only=spellings|sessions|repeat` runs one), so that
// what one leaves behind does not count in the next.
//
// Usage: rpc_hub_abuse_bench [--pods=2000] [--spell=512] [--sessions=512] [--repeat=512]
//                            [--spellings=0] [--seconds=20] [--updates=200] [--rate=188]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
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

// A field of /proc/self/status ("VmRSS", "VmHWM" in KiB, "Threads").
double StatusField(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}
using bench::RssMiB;
double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

using bench::StalledReader;

// A reader that encodes every envelope as the server does and counts the topics it got a whole
// list of.
class CountingReader final : public bench::EncodingReader {
 public:
  explicit CountingReader(int rows) : rows_(rows) {}
  std::size_t Whole() const {
    std::lock_guard lock(mu_);
    return whole_.size();
  }
  // The encoded size of the largest whole list, in MiB.
  double SnapshotMiB() const {
    std::lock_guard lock(mu_);
    return static_cast<double>(snapshot_bytes_) / (1 << 20);
  }

 private:
  void Record(const google::protobuf::Message& message) override {
    const auto& env = static_cast<const v1::Envelope&>(message);
    if (!env.has_list_snapshot() || env.list_snapshot().rows_size() != rows_) return;
    std::lock_guard lock(mu_);
    whole_.insert(env.topic());
    snapshot_bytes_ = std::max(snapshot_bytes_, env.ByteSizeLong());
  }
  const int rows_;
  mutable std::mutex mu_;  // guards whole_ and snapshot_bytes_
  std::set<std::string> whole_;
  std::size_t snapshot_bytes_ = 0;
};

// The context the pods are in: its name and the kind's have twelve letters between them, so that
// the list has 4,096 spellings.
constexpr std::string_view kContext = "kind-lab";

// The n-th spelling (0 <= n < 4096) of the all-namespaces pod list.
std::string Spelling(long n) { return bench::Spelling(kContext, n); }

// One hub over a pod list that changes `rate` times a second, flushed by its own loop.
class Rig {
 public:
  Rig(long pods, long rate)
      : rig_(kContext, pods, rate, [pods](long n) { return Pod(static_cast<int>(n % pods), n); }) {}
  std::shared_ptr<Hub> hub() { return rig_.hub(); }

 private:
  bench::HubRig rig_;
};

// Samples RSS and the thread count every 100 ms for `seconds`; returns {peak RSS, peak threads}.
std::pair<double, double> Watch(long seconds, const std::function<void()>& each = {}) {
  double rss = 0, threads = 0;
  for (long s = 0; s < seconds * 10; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss = std::max(rss, RssMiB());
    threads = std::max(threads, StatusField("Threads"));
    if (each) each();
  }
  return {rss, threads};
}

// After the sessions left: how long the hub's work went on, then heap and RSS.
void Leave(const char* label, Hub& hub, Steady::time_point left) {
  const bool idle = hub.WaitIdle(std::chrono::seconds(300));
  const double after = std::chrono::duration<double>(Steady::now() - left).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a flush drops what the sessions left behind
  const double heap = HeapMiB(), rss = RssMiB();
  malloc_trim(0);
  std::printf("%-12s left: hub idle %.1f s after%s; heap in use %.0f MiB, RSS %.0f MiB, %.0f MiB after malloc_trim\n",
              label, after, idle ? "" : " (still busy at 300 s)", heap, rss, RssMiB());
}

void SpellingSessions(long pods, long rate, long spell, long seconds) {
  Rig rig(pods, rate);
  std::vector<std::string> topics;
  for (long i = 0; i < spell; ++i) topics.push_back(Spelling(i));
  const double rss0 = RssMiB(), threads0 = StatusField("Threads");
  double cpu = 0;
  {
    testing::Harness h(rig.hub());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = CpuSeconds();
    std::vector<std::shared_ptr<StalledReader>> stalled;
    std::vector<std::shared_ptr<testing::Client>> clients;
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(std::make_shared<StalledReader>());
      clients.push_back(h.Open(fmt::format("stalled-{}", i), topics, /*sync=*/false, stalled.back().get()));
    }
    CountingReader reader(static_cast<int>(pods));
    clients.push_back(h.Open("reader", topics, /*sync=*/false, &reader));
    const auto [peak, threads] = Watch(seconds);
    cpu = CpuSeconds() - cpu0;
    std::printf("spellings    8 never-reading + 1 reading sessions, %ld spellings of %ld pods each: RSS %.0f MiB "
                "before, peak %.0f MiB (+%.0f), %.0f MiB at %ld s; threads %.0f before, peak %.0f; CPU %.1f s; the "
                "reader got %zu of %ld lists whole (%.1f MiB each)\n",
                spell, pods, rss0, peak, peak - rss0, RssMiB(), seconds, threads0, threads, cpu, reader.Whole(), spell,
                reader.SnapshotMiB());
    for (auto& s : stalled) s->Release();
    const auto left = Steady::now();
    for (auto& c : clients) (void)h.Close(*c);
    Leave("spellings", *rig.hub(), left);
  }
}

void ManySessions(long pods, long rate, long sessions, long seconds) {
  Rig rig(pods, rate);
  const double rss0 = RssMiB(), threads0 = StatusField("Threads");
  {
    testing::Harness h(rig.hub());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = CpuSeconds();
    std::vector<std::shared_ptr<StalledReader>> stalled;
    std::vector<std::shared_ptr<testing::Client>> clients;
    for (long i = 0; i < sessions; ++i) {
      stalled.push_back(std::make_shared<StalledReader>());
      clients.push_back(h.Open(fmt::format("s-{}", i), {Spelling(0)}, /*sync=*/false, stalled.back().get()));
    }
    const auto [peak, threads] = Watch(seconds);
    std::printf("sessions     %ld never-reading sessions naming the pod list (%ld pods) once: RSS %.0f MiB before, "
                "peak %.0f MiB (+%.0f), %.0f MiB at %ld s; threads %.0f before, peak %.0f; CPU %.1f s\n",
                sessions, pods, rss0, peak, peak - rss0, RssMiB(), seconds, threads0, threads, CpuSeconds() - cpu0);
    for (auto& s : stalled) s->Release();
    const auto left = Steady::now();
    for (auto& c : clients) (void)h.Close(*c);
    Leave("sessions", *rig.hub(), left);
  }
}

void RepeatAndUpdates(long pods, long rate, long repeat, long spellings, long seconds, long updates) {
  Rig rig(pods, rate);
  auto hub = rig.hub();
  testing::Harness h(hub);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double rss0 = RssMiB();
  const double cpu0 = CpuSeconds();
  std::vector<std::string> topics;
  for (long i = 0; i < repeat; ++i) topics.push_back(Spelling(0));
  for (long i = 0; i < spellings; ++i) topics.push_back(Spelling(i + 1));
  auto reader = std::make_shared<StalledReader>();
  auto c = h.Open("attacker", topics, /*sync=*/false, reader.get());
  const auto [peak, threads] = Watch(seconds);
  (void)threads;
  std::printf("repeat       one Events request naming the pod list (%ld pods) %ld times (+%ld spellings), reader never "
              "reads: RSS %.0f MiB before, peak %.0f MiB, %.0f MiB after %ld s; CPU %.1f s\n",
              pods, repeat, spellings, rss0, peak, RssMiB(), seconds, CpuSeconds() - cpu0);

  // The update loop, then the client leaves.
  const double cpu1 = CpuSeconds();
  std::vector<std::string> add(static_cast<std::size_t>(repeat), Spelling(0));
  for (long i = 0; i < updates; ++i) (void)h.Update("attacker", add);
  const auto left = Steady::now();
  reader->Release();
  (void)h.Close(*c);
  const bool idle = hub->WaitIdle(std::chrono::seconds(300));
  const double after = std::chrono::duration<double>(Steady::now() - left).count();
  std::printf("update loop  %ld UpdateTopics of %ld topics: snapshot work ran %.1f s after the client left%s; "
              "CPU %.1f s\n",
              updates, repeat, after, idle ? "" : " (still running at 300 s)", CpuSeconds() - cpu1);
}

int Run(int argc, char** argv) {
  const long pods = Flag(argc, argv, "pods", 2000);
  const long spell = Flag(argc, argv, "spell", 512);
  const long sessions = Flag(argc, argv, "sessions", 512);
  const long repeat = Flag(argc, argv, "repeat", 512);
  const long spellings = Flag(argc, argv, "spellings", 0);
  const long seconds = Flag(argc, argv, "seconds", 20);
  const long updates = Flag(argc, argv, "updates", 200);
  const long rate = Flag(argc, argv, "rate", 188);

  const std::string only = [&] {
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a.starts_with("--only=")) return std::string(a.substr(7));
    }
    return std::string();
  }();
  const std::vector<std::pair<std::string, std::function<void()>>> scenarios = {
      {"spellings", [&] { SpellingSessions(pods, rate, spell, seconds); }},
      {"sessions", [&] { ManySessions(pods, rate, sessions, seconds); }},
      {"repeat", [&] { RepeatAndUpdates(pods, rate, repeat, spellings, seconds, updates); }},
  };
  std::printf("pods %ld, %ld changes/s, %ld s per scenario\n", pods, rate, seconds);
  std::fflush(stdout);
  for (const auto& [name, run] : scenarios) {
    if (!only.empty() && only != name) continue;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      run();
      std::printf("%-12s peak RSS of the process %.0f MiB\n", name.c_str(), StatusField("VmHWM") / 1024.0);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s: the scenario's process failed (status %d)\n", name.c_str(), status);
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace torvane::rpc

int main(int argc, char** argv) { return torvane::rpc::Run(argc, argv); }
