// What the hub benchmarks share: their flags, the process's CPU time and resident memory, the pod
// rows they publish, the spellings of the pod list, a reader that does not read, and a hub over a
// changing cluster.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/base/runtime.h"
#include "lib/connect/codec.h"
#include "lib/connect/handler.h"
#include "src/kube/rows.h"
#include "src/rpc/hub.h"
#include "tests/src/rpc/fake_source.h"

namespace torvane::rpc::bench {

inline long Flag(int argc, char** argv, std::string_view name, long def) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::atol(a.substr(prefix.size()).data());
  }
  return def;
}

// The process's resident memory, in MiB.
inline double RssMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// An assembled message's payload, read piece by piece as the transport reads it.
inline base::Result<std::string> ReadAssembled(const connect::AssembledMessage& message,
                                               connect::Codec codec = connect::Codec::kProto) {
  auto cursor = message.Open(codec);
  if (!cursor) return base::Fail(cursor.error());
  std::string payload;
  payload.reserve((*cursor)->Size());
  while (payload.size() < (*cursor)->Size()) {
    const std::size_t before = payload.size();
    (*cursor)->Next(payload, connect::kProgressBytes);
    if (payload.size() == before) break;
  }
  return payload;
}

// A reader that does not read until released: its first write is encoded, then waits. Once
// released, it takes envelopes and forgets them.
class StalledReader final : public connect::MessageSink {
 public:
  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message&) override {
    co_await gate_->AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return base::Ok();
  }
  boost::asio::awaitable<base::Status> SendShared(const connect::SharedMessage& message) override {
    auto bytes = message.Payload(connect::Codec::kProto, false);
    co_await gate_->AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return bytes ? base::Ok() : base::Status(base::Fail(bytes.error()));
  }
  // As the transport does: the first piece goes, then the write waits, the envelope held.
  boost::asio::awaitable<base::Status> SendAssembled(const connect::AssembledMessage& message) override {
    auto cursor = message.Open(connect::Codec::kProto);
    if (!cursor) co_return base::Fail(cursor.error());
    std::string piece;
    (*cursor)->Next(piece, connect::kProgressBytes);
    const std::size_t taken = piece.size();
    std::string().swap(piece);  // the transport's piece, gone to the socket: not what the hub holds
    holding_ = true;
    co_await gate_->AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
    for (std::size_t left = (*cursor)->Size() - taken; left > 0;) {
      piece.clear();
      (*cursor)->Next(piece, std::min(left, connect::kProgressBytes));
      if (piece.empty()) break;
      left -= piece.size();
    }
    co_return base::Ok();
  }
  void Release() { gate_->Close(); }
  // It holds an assembled message it has begun to write.
  bool Holding() const { return holding_.load(); }

 private:
  std::shared_ptr<base::StopSignal> gate_ = base::StopSignal::New();
  std::atomic<bool> holding_{false};
};

// A reader that keeps up: encodes each envelope as the server does, then hands it to Record.
class EncodingReader : public connect::MessageSink {
 public:
  boost::asio::awaitable<base::Status> Send(const google::protobuf::Message& message) override {
    Record(message);
    co_return base::Ok();
  }
  boost::asio::awaitable<base::Status> SendShared(const connect::SharedMessage& message) override {
    auto bytes = message.Payload(connect::Codec::kProto, false);
    if (!bytes) co_return base::Fail(bytes.error());
    Record(message.Message());
    co_return base::Ok();
  }
  // As the transport writes it, piece by piece; then decoded, as the client would.
  boost::asio::awaitable<base::Status> SendAssembled(const connect::AssembledMessage& message) override {
    auto payload = ReadAssembled(message);
    if (!payload) co_return base::Fail(payload.error());
    v1::Envelope env;
    if (auto st = connect::Unmarshal(*payload, connect::Codec::kProto, env); !st) co_return st;
    Record(env);
    co_return base::Ok();
  }

 protected:
  virtual void Record(const google::protobuf::Message& message) = 0;
};

// The n-th spelling (0 <= n < 2^letters) of the all-namespaces pod list of context `ctx`: the
// letters of the context and the kind whose bits are set in n percent-encoded. The 0th is the plain
// text.
inline std::string Spelling(std::string_view ctx, long n) {
  std::string out;
  int bit = 0;
  auto spell = [&](std::string_view word) {
    for (char c : word) {
      out += (n >> bit++) & 1 ? fmt::format("%{:02X}", static_cast<unsigned char>(c)) : std::string(1, c);
    }
  };
  spell(ctx);
  out += "|list|";
  spell("pods");
  return out + "|";
}

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A pod row as the live list builds it: ten cells, six labels, two containers and two ports; the
// cell "seq" carries the number of the change that produced it.
inline kube::Row Pod(int i, long seq) {
  kube::Row r;
  r.Name = fmt::format("web-{}-7d9c6b5f4-{:05d}", i % 50, i);
  r.Namespace = fmt::format("team-{}", i % 50);
  r.ID = r.Namespace + "/" + r.Name;
  r.Created = "2026-12-14T09:30:00Z";
  r.Cells["ready"] = {"2/2", "ok", 0, 0};
  r.Cells["status"] = {"Running", "ok", 0, 0};
  r.Cells["restarts"] = {fmt::format("{}", seq % 7), seq % 7 ? "warn" : "", 0, 0};
  r.Cells["age"] = {"3d", "muted", 0, 0};
  r.Cells["cpu"] = {"250m / 1c", "muted", 250, 1000};
  r.Cells["mem"] = {"300Mi / 512Mi", "muted", 314572800, 536870912};
  r.Cells["node"] = {fmt::format("node-{}", i % 20), "muted", 0, 0};
  r.Cells["ip"] = {fmt::format("10.0.{}.{}", i / 250, i % 250), "", 0, 0};
  r.Cells["owner"] = {"ReplicaSet/web-7d9c6b5f4", "muted", 0, 0};
  r.Cells["seq"] = {std::to_string(seq), "", 0, 0};
  r.Pod = kube::PodExtra{{"istio-init", "app"}, {8080, 9090}};
  r.Labels = {{"app", "web"}, {"pod-template-hash", "7d9c6b5f4"}, {"tier", "frontend"},
              {"team", r.Namespace}, {"version", "v2"}, {"env", "prod"}};
  return r;
}

// Rows of `n` pods as the first change leaves them, keyed by their ids.
inline kube::RowMap PodRows(long n) {
  kube::RowMap rows;
  for (int i = 0; i < n; ++i) {
    kube::Row r = Pod(i, 0);
    rows.emplace(r.ID, std::move(r));
  }
  return rows;
}

// A hub with the daemon's options over `pods` pods of context `ctx`, flushed by its own loop, and
// a thread that makes `per_second` changes a second: the n-th (n = 1, 2, ...) puts the row
// `change(n)` and marks the pods dirty. `change` runs on that thread until the rig goes.
class HubRig {
 public:
  HubRig(std::string_view ctx, long pods, long per_second, std::function<kube::Row(long n)> change)
      : ctx_(ctx), src_(std::make_shared<testing::FakeSource>()), dev_(src_->Cluster(ctx_)), hub_(NewHub()) {
    dev_->SetRows("pods", PodRows(pods));
    hub_->SetRegistry(src_);
    flusher_ = std::thread([this] { hub_->Run(stop_); });
    churn_ = std::thread([this, per_second, change = std::move(change)] {
      const auto step = std::chrono::nanoseconds(1'000'000'000 / std::max(1L, per_second));
      const auto start = std::chrono::steady_clock::now();
      for (long n = 1; churning_.load(); ++n) {
        std::this_thread::sleep_until(start + step * n);
        dev_->PutRow("pods", change(n));
        hub_->MarkKindDirty(ctx_, "pods");
      }
    });
  }
  HubRig(const HubRig&) = delete;
  HubRig& operator=(const HubRig&) = delete;
  ~HubRig() {
    churning_ = false;
    churn_.join();
    stop_->Close();
    flusher_.join();
  }
  std::shared_ptr<Hub> hub() const { return hub_; }

 private:
  const std::string ctx_;
  const std::shared_ptr<testing::FakeSource> src_;
  const std::shared_ptr<testing::FakeCluster> dev_;
  const std::shared_ptr<Hub> hub_;
  const std::shared_ptr<base::StopSignal> stop_ = base::StopSignal::New();
  std::atomic<bool> churning_{true};
  std::thread flusher_;
  std::thread churn_;
};

}  // namespace torvane::rpc::bench
