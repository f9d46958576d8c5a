// The streaming hub under load: pod changes at a fixed rate on a list of pods that subscribers of
// the pod list watch through Events, with the daemon's timings (300 ms flush).
//
//   latency      from a pod's change (its row replaced in the source and MarkKindDirty called, as a
//                watch handler does) to the delta carrying it in each subscriber's stream: p50, p99
//                and max over every (change, subscriber) pair. The 300 ms flush is the floor of the
//                worst case; the mean wait for the next flush is 150 ms.
//   CPU          process CPU time (user + system) over the run divided by the changes: the hub's
//                flushes, row comparison and conversion, the fake source's row copies, and each
//                stream's encoding of every envelope (the sink serialises it as the wire would).
//   memory       heap in use (mallinfo2) added per extra subscriber of the pod list, once its
//                snapshot has been written out.
//
// --envelopes runs instead: one list of --pods rows (20,000) whose snapshot --holders sessions (30)
// write at as many versions (a row changes before each opens), each holding its envelope after the
// first piece, as a client that stops reading does. Printed: what the hub holds for them beyond the
// rows' forms, the current rows that changed and what the lists keep (their budget's use), against
// one snapshot's wire size; goal <= 10%.
//
// --stats runs instead: one list of --pods rows (20,000) of which every row changes at every flush
// (300 ms), --readers sessions (12) that read slowly, each holding the envelope of another version
// after its first piece, and a session that reads the list of one namespace. The daemon's statistics
// are asked for what the lists hold (Hub::Held) every second. Printed: how long each ask took (goal
// <= 50 ms), and the delays from a change to the namespace list's delta that carries it (goal: a
// delta within 1 s).
//
// Usage: rpc_hub_bench [--pods=1000] [--rate=1000] [--subscribers=10] [--seconds=20] [--extra=200]
//        rpc_hub_bench --envelopes=1 [--pods=20000] [--holders=30]
//        rpc_hub_bench --stats=1 [--pods=20000] [--readers=12] [--seconds=20]
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/connect/codec.h"
#include "src/rpc/list_wire.h"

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


// Measures, for every delta row, the time since its change; serialises every envelope (a shared one
// once, as the server does).
class MeasuringSink final : public connect::MessageSink {
 public:
  explicit MeasuringSink(const std::vector<std::atomic<std::int64_t>>& sent) : sent_(sent) {}

  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message& message) override {
    std::string bytes;
    message.SerializeToString(&bytes);
    record(message, bytes.size());
    co_return base::Ok();
  }
  // As the server's streams do: the encoding is made once and shared by every subscriber.
  boost::asio::awaitable<base::Status> SendShared(const connect::SharedMessage& message) override {
    auto bytes = message.Payload(connect::Codec::kProto, false);
    if (!bytes) co_return base::Fail(bytes.error());
    record(message.Message(), (*bytes)->size());
    co_return base::Ok();
  }

  // As the transport does, piece by piece; a delta is decoded to time its rows.
  boost::asio::awaitable<base::Status> SendAssembled(const connect::AssembledMessage& message) override {
    auto payload = bench::ReadAssembled(message);
    if (!payload) co_return base::Fail(payload.error());
    const auto* list = dynamic_cast<const ListEnvelope*>(&message);
    if (list != nullptr && list->IsSnapshot()) {
      ++snapshots_;
      std::lock_guard lock(mu_);
      bytes_ += payload->size();
      ++envelopes_;
      co_return base::Ok();
    }
    v1::Envelope env;
    if (auto st = connect::Unmarshal(*payload, connect::Codec::kProto, env); !st) co_return st;
    record(env, payload->size());
    co_return base::Ok();
  }

  void record(const google::protobuf::Message& message, std::size_t size) {
    const auto now = Steady::now().time_since_epoch().count();
    const auto& env = static_cast<const v1::Envelope&>(message);
    if (env.has_list_snapshot()) ++snapshots_;
    std::lock_guard lock(mu_);
    bytes_ += size;
    ++envelopes_;
    if (env.has_list_delta()) {
      for (const auto& row : env.list_delta().upserts()) {
        const long seq = std::atol(row.cells().at("seq").t().c_str());
        latencies_ms_.push_back(static_cast<double>(now - sent_[seq].load()) / 1e6);
      }
    }
  }

  std::mutex mu_;  // guards the three fields below
  std::vector<double> latencies_ms_;
  std::size_t bytes_ = 0;
  std::size_t envelopes_ = 0;
  std::atomic<std::size_t> snapshots_{0};

 private:
  const std::vector<std::atomic<std::int64_t>>& sent_;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// A hub with the daemon's options over the pods of one cluster, "dev".
struct PodsHub {
  explicit PodsHub(long pods) {
    dev->SetRows("pods", bench::PodRows(pods));
    hub->SetRegistry(src);
  }
  std::shared_ptr<testing::FakeSource> src = std::make_shared<testing::FakeSource>();
  std::shared_ptr<testing::FakeCluster> dev = src->Cluster("dev");
  std::shared_ptr<Hub> hub = NewHub();
};

// Waits until `done` holds; false after two minutes.
bool WaitFor(const std::function<bool()>& done) {
  for (const auto limit = Steady::now() + std::chrono::seconds(120); !done() && Steady::now() < limit;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

int RunEnvelopes(int argc, char** argv) {
  const long pods = Flag(argc, argv, "pods", 20000);
  const long holders = Flag(argc, argv, "holders", 30);
  PodsHub rig(pods);
  auto& dev = rig.dev;
  auto& hub = rig.hub;
  std::vector<std::unique_ptr<bench::StalledReader>> sinks;
  {
    testing::Harness h(hub);
    // A reader that reads it all first: the list is read and its rows' forms made.
    auto& first = *sinks.emplace_back(std::make_unique<bench::StalledReader>());
    first.Release();
    h.Open("first", {"dev|list|pods|"}, /*sync=*/false, &first);
    if (!WaitFor([&] { return first.Holding(); })) std::printf("the first reader never got its snapshot\n");
    hub->WaitIdle(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    malloc_trim(0);
    const auto heap0 = mallinfo2().uordblks;
    for (long i = 0; i < holders; ++i) {
      const auto h0 = mallinfo2().uordblks;
      dev->PutRow("pods", Pod(static_cast<int>(i), 1));
      hub->MarkKindDirty("dev", "pods");
      hub->Flush();
      const auto h1 = mallinfo2().uordblks;
      auto& sink = *sinks.emplace_back(std::make_unique<bench::StalledReader>());
      h.Open(fmt::format("holder-{}", i), {"dev|list|pods|"}, /*sync=*/false, &sink);
      if (!WaitFor([&] { return sink.Holding(); })) std::printf("holder %ld never began its snapshot\n", i);
      if (std::getenv("TORVANE_BENCH_TRACE") != nullptr) {
        std::printf("holder %ld: flush %+ld, open %+ld\n", i, static_cast<long>(h1) - static_cast<long>(h0),
                    static_cast<long>(mallinfo2().uordblks) - static_cast<long>(h1));
      }
    }
    hub->WaitIdle(std::chrono::seconds(60));
    // What the changes made: the changed rows' new versions, with their forms (current rows), and
    // the old ones (what the lists keep).
    std::size_t current = 0;
    auto rows = dev->Rows("pods", "");
    if (rows) {
      for (const kube::RowPtr& r : *rows) {
        if (r->Cells.at("seq").T == "1") current += RowCharge(*r);
      }
    }
    const std::size_t kept = hub->Held().kept;
    malloc_trim(0);
    const auto heap1 = mallinfo2().uordblks;
    std::size_t wire = 0;
    if (rows) {
      kube::SortRows(*rows);
      auto cursor = ListEnvelope::Snapshot("dev|list|pods|", ListVersion::Make(0, *rows, nullptr))->Open(connect::Codec::kProto);
      if (cursor) wire = (*cursor)->Size();
    }
    const double grown = static_cast<double>(heap1) - static_cast<double>(heap0);
    const double beyond = grown - static_cast<double>(kept) - static_cast<double>(current);
    std::printf("one snapshot of %ld rows: %.1f MiB on the wire\n", pods, static_cast<double>(wire) / (1 << 20));
    std::printf("%ld sessions holding it at %ld versions: heap +%.2f MiB; of it the lists keep %.2f MiB (the old "
                "rows), the changed rows now %.2f MiB\n",
                holders, holders, grown / (1 << 20), static_cast<double>(kept) / (1 << 20),
                static_cast<double>(current) / (1 << 20));
    std::printf("held beyond the rows and the budget: %.2f MiB, %.1f%% of one snapshot's wire size (goal <= 10%%)\n",
                beyond / (1 << 20), wire > 0 ? 100.0 * beyond / static_cast<double>(wire) : 0.0);
    for (auto& sink : sinks) sink->Release();
  }
  return 0;
}

// Records when each delta of one namespace's list arrives, by the change number its rows carry.
class NamespaceReader final : public bench::EncodingReader {
 public:
  // The longest delay from a change's flush to its delta, and how many deltas arrived.
  std::pair<std::chrono::nanoseconds, long> Delays(const std::vector<std::atomic<std::int64_t>>& changed) const {
    std::lock_guard lock(mu_);
    std::chrono::nanoseconds worst{0};
    for (const auto& [seq, at] : arrived_) {
      if (seq < 0 || static_cast<std::size_t>(seq) >= changed.size()) continue;
      const std::int64_t from = changed[static_cast<std::size_t>(seq)].load();
      if (from != 0) worst = std::max(worst, std::chrono::nanoseconds(at - from));
    }
    return {worst, static_cast<long>(arrived_.size())};
  }

 protected:
  void Record(const google::protobuf::Message& message) override {
    const auto* env = dynamic_cast<const v1::Envelope*>(&message);
    if (env == nullptr || !env->has_list_delta() || env->list_delta().upserts().empty()) return;
    const long seq = std::atol(env->list_delta().upserts(0).cells().at("seq").t().c_str());
    std::lock_guard lock(mu_);
    arrived_.try_emplace(seq, Steady::now().time_since_epoch().count());
  }

 private:
  mutable std::mutex mu_;
  std::map<long, std::int64_t> arrived_;  // change number -> when its delta arrived (steady ns)
};

int RunStats(int argc, char** argv) {
  const long pods = Flag(argc, argv, "pods", 20000);
  const long readers = Flag(argc, argv, "readers", 12);
  const long seconds = Flag(argc, argv, "seconds", 20);
  PodsHub rig(pods);
  auto& dev = rig.dev;
  auto& hub = rig.hub;
  std::vector<std::atomic<std::int64_t>> changed(static_cast<std::size_t>(seconds * 10 + 1000));
  long seq = 0;
  // Every row changes: the next version shares none of the last one's rows.
  auto change_all = [&] {
    ++seq;
    kube::RowMap rows;
    for (int i = 0; i < pods; ++i) {
      kube::Row r = Pod(i, seq);
      rows.emplace(r.ID, std::move(r));
    }
    dev->SetRows("pods", std::move(rows));
    if (static_cast<std::size_t>(seq) < changed.size()) changed[static_cast<std::size_t>(seq)] = Steady::now().time_since_epoch().count();
    hub->MarkKindDirty("dev", "pods");
    hub->Flush();
  };
  std::vector<std::unique_ptr<bench::StalledReader>> sinks;
  NamespaceReader ns_reader;
  {
    testing::Harness h(hub);
    h.Open("ns", {"dev|list|pods|team-7"}, /*sync=*/false, &ns_reader);
    for (long i = 0; i < readers; ++i) {
      auto& sink = *sinks.emplace_back(std::make_unique<bench::StalledReader>());
      h.Open(fmt::format("reader-{}", i), {"dev|list|pods|"}, /*sync=*/false, &sink);
      if (!WaitFor([&] { return sink.Holding(); })) std::printf("reader %ld never began its snapshot\n", i);
      change_all();  // the next reader writes another version
    }
    hub->WaitIdle(std::chrono::seconds(60));
    std::atomic<bool> churning{true};
    std::thread churn([&] {
      auto next = Steady::now();
      while (churning.load()) {
        next += std::chrono::milliseconds(300);
        std::this_thread::sleep_until(next);
        change_all();
      }
    });
    std::vector<double> asks;  // ms
    struct {
      std::size_t readers = 0;
    } held;
    for (long i = 0; i < seconds; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto t0 = Steady::now();
      const Hub::Memory m = hub->Held();
      asks.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      held.readers = m.readers;
    }
    churning = false;
    churn.join();
    std::sort(asks.begin(), asks.end());
    const auto [worst, deltas] = ns_reader.Delays(changed);
    std::printf("%ld slow readers of %ld rows, every row changing at each of %ld flushes\n", readers, pods, seq);
    std::printf("Stats (Hub::Held): median %.2f ms, max %.2f ms over %zu asks (goal <= 50 ms); the readers hold "
                "%.1f MiB\n",
                asks[asks.size() / 2], asks.back(), asks.size(), static_cast<double>(held.readers) / (1 << 20));
    std::printf("namespace list: %ld deltas, the slowest %.0f ms after its change (goal <= 1000 ms)\n", deltas,
                std::chrono::duration<double, std::milli>(worst).count());
    for (auto& sink : sinks) sink->Release();
  }
  return 0;
}

int Run(int argc, char** argv) {
  if (Flag(argc, argv, "envelopes", 0) != 0) return RunEnvelopes(argc, argv);
  if (Flag(argc, argv, "stats", 0) != 0) return RunStats(argc, argv);
  const long pods = Flag(argc, argv, "pods", 1000);
  const long rate = Flag(argc, argv, "rate", 1000);
  const long subscribers = Flag(argc, argv, "subscribers", 10);
  const long seconds = Flag(argc, argv, "seconds", 20);
  const long extra = Flag(argc, argv, "extra", 200);
  const long changes = rate * seconds;

  auto src = std::make_shared<testing::FakeSource>();
  auto dev = src->Cluster("dev");
  dev->SetRows("pods", bench::PodRows(pods));
  std::vector<std::atomic<std::int64_t>> sent(static_cast<std::size_t>(changes) + 1);

  // The sinks outlive the harness, which ends the streams that write into them.
  std::vector<std::unique_ptr<MeasuringSink>> sinks;
  std::vector<std::unique_ptr<MeasuringSink>> idle;
  for (long i = 0; i < extra; ++i) idle.push_back(std::make_unique<MeasuringSink>(sent));
  auto hub = NewHub();
  hub->SetRegistry(src);
  testing::Harness h(hub);
  for (long i = 0; i < subscribers; ++i) {
    sinks.push_back(std::make_unique<MeasuringSink>(sent));
    h.Open(fmt::format("ui-{}", i), {"dev|list|pods|"}, /*sync=*/false, sinks.back().get());
  }
  hub->WaitIdle(std::chrono::seconds(30));
  auto stop = base::StopSignal::New();
  double flusher_cpu = 0;  // CPU time of the flush loop's thread, written when it ends
  std::thread flusher([&] {
    hub->Run(stop);
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    flusher_cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = CpuSeconds();
  const auto start = Steady::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  for (long n = 1; n <= changes; ++n) {
    std::this_thread::sleep_until(start + step * n);
    kube::Row r = Pod(static_cast<int>(n % pods), n);
    sent[static_cast<std::size_t>(n)].store(Steady::now().time_since_epoch().count());
    dev->PutRow("pods", std::move(r));
    hub->MarkKindDirty("dev", "pods");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the last flushes
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Steady::now() - start).count();

  // Memory: extra subscribers of the same list, once their snapshots are written out. The flush loop
  // still runs (its end ends every stream), so that a snapshot that found a queue full goes out with
  // a later flush; the wait has a limit all the same.
  hub->WaitIdle(std::chrono::seconds(30));
  malloc_trim(0);
  const auto heap0 = mallinfo2().uordblks;
  for (long i = 0; i < extra; ++i) h.Open(fmt::format("idle-{}", i), {"dev|list|pods|"}, false, idle[static_cast<std::size_t>(i)].get());
  hub->WaitIdle(std::chrono::seconds(60));
  std::size_t served = 0;
  for (const auto limit = Steady::now() + std::chrono::seconds(120); Steady::now() < limit;) {
    served = 0;
    for (const auto& s : idle) served += s->snapshots_ > 0 ? 1 : 0;
    if (served == idle.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  malloc_trim(0);
  const auto heap1 = mallinfo2().uordblks;
  stop->Close();
  flusher.join();

  std::vector<double> all;
  std::size_t bytes = 0, envelopes = 0, snapshots = 0;
  for (auto& s : sinks) {
    std::lock_guard lock(s->mu_);
    all.insert(all.end(), s->latencies_ms_.begin(), s->latencies_ms_.end());
    bytes += s->bytes_;
    envelopes += s->envelopes_;
    snapshots += s->snapshots_;
  }
  const double p50 = Percentile(all, 0.50);
  const double p99 = Percentile(all, 0.99);
  const double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::printf("pods %ld, %ld changes/s for %ld s (%ld changes), %ld subscribers of the pod list\n", pods, rate,
              seconds, changes, subscribers);
  std::printf("delivered rows          %zu of %ld (change, subscriber) pairs\n", all.size(), changes * subscribers);
  std::printf("change -> delta         p50 %.1f ms   p99 %.1f ms   max %.1f ms\n", p50, p99, max);
  std::printf("envelopes per stream    %.1f/s, %.0f bytes each on average (%zu snapshots in all)\n",
              static_cast<double>(envelopes) / static_cast<double>(subscribers) / wall,
              envelopes ? static_cast<double>(bytes) / static_cast<double>(envelopes) : 0.0, snapshots);
  std::printf("process CPU             %.2f cores; %.1f us per change\n", cpu / wall,
              cpu / static_cast<double>(changes) * 1e6);
  std::printf("flush loop thread CPU   %.1f us per change (rows read from the source, compared, converted; the "
              "idle memory phase included)\n",
              flusher_cpu / static_cast<double>(changes) * 1e6);
  std::printf("heap per subscriber     %.1f KiB (%ld extra subscribers of the %ld-row list; %zu got their snapshot "
              "within the limit)\n",
              extra > 0 ? (static_cast<double>(heap1) - static_cast<double>(heap0)) / static_cast<double>(extra) / 1024.0
                        : 0.0,
              extra, pods, served);
  return 0;
}

}  // namespace
}  // namespace torvane::rpc

int main(int argc, char** argv) { return torvane::rpc::Run(argc, argv); }
