// rpc_hub_fair_bench: whether one list or one session holds back the others, in-process over the
// fake cluster source with the daemon's hub options, so that the effect shows in seconds. The pods
// are spread over 50 namespaces; `--rate` pods change a second across the cluster, and the pods of
// namespace team-0 change twice a second besides. Every change carries its number, so a session's
// reader knows when each one it sees was made.
//
//   large    one session follows team-0's pods; after 3 s a second one opens the all-namespaces
//            pod list (`--pods`, 42,000 by default: larger than the hub's bound) and reads it.
//            Printed: when the first session saw its changes (before and while the large list is
//            open), and what the large list's reader got: the snapshot, then deltas a second and
//            whole resends.
//   stalled  `--stalled` sessions that never read, each naming `--spell` distinct spellings of the
//            all-namespaces pod list (`--pods`, 20,000 by default), and after 3 s one that reads
//            team-0's pods. Printed: when its snapshot came, when it saw its changes, and the RSS.
// Goals (as against the real daemon): large: the team-0 session's changes at p99 <= 1 s, max <= 2 s;
// the large reader one delta a second or more and at most one whole resend a minute. stalled: the
// reader's snapshot within 2 s, its changes at p99 <= 1 s, RSS within the hub's bound + 150 MiB.
//
// Usage: rpc_hub_fair_bench [--only=large|stalled] [--pods=N] [--rate=20] [--seconds=30]
//                           [--stalled=16] [--spell=179]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/rpc/bench_rows.h"
#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"
#include "tests/src/rpc/hub_harness.h"

namespace torvane::rpc {
namespace {

using Steady = std::chrono::steady_clock;
using bench::Flag;
using bench::Pod;
using bench::RssMiB;

constexpr std::string_view kContext = "kind-lab";
const std::string kTeam0 = "kind-lab|list|pods|team-0";

// The n-th spelling (0 <= n < 4096) of the all-namespaces pod list.
std::string Spelling(long n) { return bench::Spelling(kContext, n); }

// When each change was made, by its number, and which were of team-0's pods.
class Changes {
 public:
  void Made(long seq, bool team0) {
    std::lock_guard lock(mu_);
    made_[seq] = Steady::now();
    if (team0) team0_.push_back(seq);
  }
  // team-0's changes made in [from, to).
  std::vector<long> Team0(Steady::time_point from, Steady::time_point to) const {
    std::lock_guard lock(mu_);
    std::vector<long> out;
    for (long seq : team0_) {
      const auto at = made_.at(seq);
      if (at >= from && at < to) out.push_back(seq);
    }
    return out;
  }
  std::optional<Steady::time_point> When(long seq) const {
    std::lock_guard lock(mu_);
    auto it = made_.find(seq);
    if (it == made_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;  // guards made_
  std::map<long, Steady::time_point> made_;
  std::vector<long> team0_;
};

// A reader that keeps up: encodes each envelope as the server does, and notes what it got: how long
// after each change made since Start it first saw it (in a delta or a whole list), snapshots and
// deltas.
class Reader final : public bench::EncodingReader {
 public:
  explicit Reader(const Changes& changes) : changes_(changes) {}

  struct Figures {
    std::vector<double> lags;  // seconds, sorted
    std::set<long> seen;       // the changes seen
    int snapshots = 0, deltas = 0;
    double first_snapshot = -1;  // seconds after Start
    std::size_t snapshot_bytes = 0;
  };
  // Counts from now on.
  void Start() {
    std::lock_guard lock(mu_);
    start_ = Steady::now();
    figures_ = {};
  }
  Figures Take() const {
    std::lock_guard lock(mu_);
    Figures f = figures_;
    std::sort(f.lags.begin(), f.lags.end());
    f.seen = seen_;
    return f;
  }

 private:
  void Record(const google::protobuf::Message& message) override {
    const auto& env = static_cast<const v1::Envelope&>(message);
    const auto now = Steady::now();
    const google::protobuf::RepeatedPtrField<v1::Row>* rows = nullptr;
    std::lock_guard lock(mu_);
    if (env.has_list_snapshot()) {
      ++figures_.snapshots;
      if (figures_.first_snapshot < 0) figures_.first_snapshot = std::chrono::duration<double>(now - start_).count();
      figures_.snapshot_bytes = std::max(figures_.snapshot_bytes, env.ByteSizeLong());
      rows = &env.list_snapshot().rows();
    } else if (env.has_list_delta()) {
      ++figures_.deltas;
      rows = &env.list_delta().upserts();
    }
    if (!rows) return;
    for (const v1::Row& r : *rows) {
      auto cell = r.cells().find("seq");
      if (cell == r.cells().end()) continue;
      const long seq = std::atol(cell->second.t().c_str());
      if (seq == 0 || !seen_.insert(seq).second) continue;
      auto made = changes_.When(seq);
      if (made && *made >= start_) {
        figures_.lags.push_back(std::chrono::duration<double>(now - *made).count());
      }
    }
  }
  const Changes& changes_;
  mutable std::mutex mu_;  // guards the rest
  Steady::time_point start_ = Steady::now();
  Figures figures_;
  std::set<long> seen_;
};

// A hub with the daemon's options over `pods` pods, flushed by its own loop; `rate` pods change a
// second, and team-0's pods twice a second besides.
class Rig {
 public:
  Rig(long pods, long rate)
      : rig_(kContext, pods, rate + 2, [this, pods, per_second = rate + 2](long n) {
          // Every (per_second / 2)-th change is one of team-0's pods (i % 50 == 0).
          const bool team0 = n % (per_second / 2) == 0;
          const long i = team0 ? 50 * ((n / 7) % std::max(1L, pods / 50)) : 1 + (n * 7919) % (pods - 1);
          const long pod = team0 || i % 50 != 0 ? i : i + 1;
          changes_.Made(n, team0);
          return Pod(static_cast<int>(pod % pods), n);
        }) {}
  std::shared_ptr<Hub> hub() { return rig_.hub(); }
  const Changes& changes() const { return changes_; }

 private:
  Changes changes_;  // before rig_: its changes are noted here from the start
  bench::HubRig rig_;
};

// The lags of the changes seen, and how many of `made` (team-0's changes up to 2 s before the end)
// never arrived.
std::string Lags(const Reader::Figures& f, const std::vector<long>& made) {
  std::size_t missed = 0;
  for (long seq : made) missed += f.seen.contains(seq) ? 0 : 1;
  const auto& lags = f.lags;
  const std::string miss = missed > 0 ? fmt::format(", {} of {} never arrived", missed, made.size()) : "";
  if (lags.empty()) return "no change seen" + miss;
  auto at = [&](double q) { return lags[std::min(lags.size() - 1, static_cast<std::size_t>(q * lags.size()))]; };
  return fmt::format("p50 {:.2f} s, p90 {:.2f} s, p99 {:.2f} s, max {:.2f} s ({} changes{})", at(0.5), at(0.9),
                     at(0.99), lags.back(), lags.size(), miss);
}

void Large(long pods, long rate, long seconds) {
  Rig rig(pods, rate);
  testing::Harness h(rig.hub());
  Reader small(rig.changes()), big(rig.changes());
  auto c_small = h.Open("team-0", {kTeam0}, /*sync=*/false, &small);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto t0 = Steady::now();
  small.Start();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto t1 = Steady::now();
  const auto alone = small.Take();
  small.Start();
  big.Start();
  auto c_big = h.Open("all", {"kind-lab|list|pods|"}, /*sync=*/false, &big);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto t2 = Steady::now();
  const auto beside = small.Take();
  const auto of_big = big.Take();
  const auto made_alone = rig.changes().Team0(t0, t1 - std::chrono::seconds(2));
  const auto made_beside = rig.changes().Team0(t1, t2 - std::chrono::seconds(2));
  std::printf("large    %ld pods, %ld changes/s and team-0's twice a second\n", pods, rate);
  std::printf("         team-0 session alone:                      %s\n", Lags(alone, made_alone).c_str());
  std::printf("         team-0 session beside the all-pods reader: %s   (goal p99 <= 1 s, max <= 2 s)\n",
              Lags(beside, made_beside).c_str());
  const double after = of_big.first_snapshot < 0 ? 0 : static_cast<double>(seconds) - of_big.first_snapshot;
  std::printf("         all-pods reader: snapshot (%.1f MiB encoded) after %.1f s, %d whole in %ld s, then %d deltas "
              "(%.1f a second)   (goal >= 1 delta a second, <= 1 whole resend a minute)\n",
              static_cast<double>(of_big.snapshot_bytes) / (1 << 20), of_big.first_snapshot, of_big.snapshots, seconds,
              of_big.deltas, after > 0 ? of_big.deltas / after : 0.0);
  (void)h.Close(*c_big);
  (void)h.Close(*c_small);
}

void StalledSessions(long pods, long rate, long seconds, long n_stalled, long spell) {
  Rig rig(pods, rate);
  testing::Harness h(rig.hub());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double rss0 = RssMiB();
  std::atomic<bool> watching{true};
  std::atomic<double> peak{rss0};
  std::thread watch([&] {
    while (watching.load()) {
      peak = std::max(peak.load(), RssMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::unique_ptr<bench::StalledReader>> stalled;
  std::vector<std::shared_ptr<testing::Client>> clients;
  for (long i = 0; i < n_stalled; ++i) {
    std::vector<std::string> topics;
    for (long k = 0; k < spell; ++k) topics.push_back(Spelling((i * spell + k) % 4096));
    stalled.push_back(std::make_unique<bench::StalledReader>());
    clients.push_back(h.Open(fmt::format("stalled-{}", i), topics, /*sync=*/false, stalled.back().get()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Reader reader(rig.changes());
  reader.Start();
  const auto t0 = Steady::now();
  auto c_reader = h.Open("reader", {kTeam0}, /*sync=*/false, &reader);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto got = reader.Take();
  const auto made = rig.changes().Team0(t0, Steady::now() - std::chrono::seconds(2));
  watching = false;
  watch.join();
  std::printf("stalled  %ld pods, %ld changes/s and team-0's twice a second; %ld sessions that never read, %ld "
              "spellings of the pod list each\n",
              pods, rate, n_stalled, spell);
  std::printf("         reader of team-0: snapshot after %.2f s   (goal <= 2 s); changes %s   (goal p99 <= 1 s)\n",
              got.first_snapshot, Lags(got, made).c_str());
  std::printf("         RSS %.0f MiB before, peak %.0f MiB (%+.0f MiB; goal <= the hub's bound of 160 MiB + 150)\n",
              rss0, peak.load(), peak.load() - rss0);
  for (auto& s : stalled) s->Release();
  (void)h.Close(*c_reader);
  for (auto& c : clients) (void)h.Close(*c);
}

// Runs `fn` in a child process, so that what one scenario leaves behind does not count in the next.
void Apart(const std::function<void()>& fn) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
}

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--only=")) only = a.substr(7);
  }
  const long rate = Flag(argc, argv, "rate", 20), seconds = Flag(argc, argv, "seconds", 30);
  if (only.empty() || only == "large") Apart([&] { Large(Flag(argc, argv, "pods", 42000), rate, seconds); });
  if (only.empty() || only == "stalled") {
    Apart([&] {
      StalledSessions(Flag(argc, argv, "pods", 20000), rate, seconds, Flag(argc, argv, "stalled", 16),
                      Flag(argc, argv, "spell", 179));
    });
  }
  return 0;
}

}  // namespace
}  // namespace torvane::rpc

int main(int argc, char** argv) { return torvane::rpc::Run(argc, argv); }
