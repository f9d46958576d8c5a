// Shared set-up of the cluster tests: the fake API server reached through a generated kubeconfig
// (KUBECONFIG points at it, as for a user's cluster), a change sink that records every report, the
// process log captured to a file, and a peer that reaches the cluster's internals.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "src/kube/apierr/apierr.h"
#include "src/kube/cluster.h"
#include "tests/lib/base/captured_log.h"
#include "tests/lib/base/temp_dir.h"
#include "tests/support/fakeapi/fake_api.h"

namespace torvane::kube {

// Reaches what the tests must drive directly: the idle reaper's step, the watch-error rule, the
// probe counters, the outage's count and the tallies of the other failures, and when a generic
// watch was last used.
class ClusterTestPeer {
 public:
  static void ReapIdle(Cluster& c) {
    c.reapIdle();
    c.stopRetired();
  }
  static void WatchError(Cluster& c, const std::string& key, const base::Error& err) {
    c.noteGenericWatchError(key, err);
  }
  static int Outstanding(Cluster& c) {
    std::lock_guard lock(c.versionMu_);
    return c.pingOutstanding_;
  }
  static bool HasFullWatch(Cluster& c, const std::string& key) {
    std::lock_guard lock(c.genericMu_);
    return c.genericFull_.contains(key);
  }
  // The failures without an answer the cluster's watches have had in the current outage (0 when
  // none is under way).
  static std::int64_t OutageFailures(Cluster& c) {
    std::lock_guard lock(c.outageMu_);
    return c.outage_.down ? c.outage_.failures : 0;
  }
  // The failures of a kind logged once and then counted since its last line (0 when none is).
  static std::int64_t TallyFailures(Cluster& c, k8s::FailureKind kind) {
    std::lock_guard lock(c.outageMu_);
    auto it = c.tallies_.find(kind);
    return it == c.tallies_.end() ? 0 : it->second.unreported;
  }
  // The documents whose reads for missing keys the cluster remembers.
  static std::size_t MissReads(Cluster& c) {
    std::lock_guard lock(c.genericMu_);
    return c.missReads_.size();
  }
  // A sweep has been asked for (requestDiscovery) and has not started yet.
  static bool DiscoveryPending(Cluster& c) {
    std::lock_guard lock(c.genericMu_);
    return c.discoverPending_;
  }
  static bool Pinned(Cluster& c, const std::string& key) {
    std::lock_guard lock(c.genericMu_);
    auto it = c.generic_.find(key);
    return it != c.generic_.end() && it->second.pinned;
  }
  // When the metadata-only (or, with `full`, the full-object) watch of the key was last used;
  // nullopt without one.
  static std::optional<base::SysTime> LastUsed(Cluster& c, const std::string& key, bool full) {
    std::lock_guard lock(c.genericMu_);
    const auto& watches = full ? c.genericFull_ : c.generic_;
    auto it = watches.find(key);
    if (it == watches.end()) return std::nullopt;
    return it->second.lastUsed;
  }
};

namespace testing {

// Polls until pred holds; false after `limit` (generous: under load a first sync, or a handler's
// panic line with its symbolized stack, can take many seconds, and a test waits for a state only to
// check it).
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The definition of widgets (Widget) of `group`, namespaced, serving `versions` (the first one
// stored).
inline std::string WidgetsOf(const std::string& group, const std::vector<std::string>& versions) {
  boost::json::array vs;
  for (const auto& v : versions) vs.push_back({{"name", v}, {"served", true}, {"storage", v == versions[0]}});
  return boost::json::serialize(boost::json::object{
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", {{"name", "widgets." + group}}},
      {"spec",
       {{"group", group},
        {"scope", "Namespaced"},
        {"names", {{"plural", "widgets"}, {"kind", "Widget"}}},
        {"versions", vs}}}});
}

// A widget named `name` in the namespace "default", written at the group version `gv`.
inline std::string WidgetAt(const std::string& gv, const std::string& name) {
  return fmt::format(R"({{"apiVersion":"{}","kind":"Widget","metadata":{{"name":"{}","namespace":"default"}}}})", gv,
                     name);
}

// What a list of a resource type reads as: "N rows", or the refusal's status and text.
inline std::string RowsSaid(Cluster& c, const std::string& key) {
  auto rows = c.GenericRows(key, "");
  return rows ? fmt::format("{} rows", rows->size())
              : fmt::format("{} {}", apierr::HTTPStatus(rows.error()), rows.error().Message());
}

// What a listing's answer (kindListed, genericListed) reads as: "listed", "listing",
// or "failed", the failure's status code and its text.
inline std::string Answer(const base::Result<bool>& listed) {
  if (!listed) return fmt::format("failed {} {}", listed.error().Code(), listed.error().Message());
  return *listed ? "listed" : "listing";
}

// What a view's answer (kindsListed) reads as: "in", "overdue" (with the kinds that have not
// listed, as "[pods secrets]") or "waiting", then " with" the error's status code and text when it
// has one.
inline std::string Answer(const KindsListing& in) {
  std::string out = in.in ? "in" : in.overdue ? fmt::format("overdue [{}]", fmt::join(in.lacking, " ")) : "waiting";
  if (in.error) out += fmt::format(" with {} {}", in.error->Code(), in.error->Message());
  return out;
}

// What a kind's listing (kindListing) reads as: "listed", "overdue" or "listing", then " with" the
// error's status code and text when it has one.
inline std::string Answer(const KindListing& k) {
  std::string out = k.listed ? "listed" : k.overdue ? "overdue" : "listing";
  if (k.error) out += fmt::format(" with {} {}", k.error->Code(), k.error->Message());
  return out;
}

// The list pages ("limit=" in the query) of `path` that the fake API server has answered so far.
inline int ListPagesServed(const fakeapi::Server& server, std::string_view path) {
  int n = 0;
  for (const fakeapi::RecordedRequest& r : server.Requests()) {
    if (r.method == "GET" && r.path == path && r.query.find("limit=") != std::string::npos) ++n;
  }
  return n;
}

// Lets the list pages the fake API server holds (a Delay) go, and waits until the next page of
// `path` is held, the `served`th having been answered.
inline bool NextListPage(fakeapi::Server& server, std::string_view path, int served) {
  server.ReleaseHeld();
  return WaitFor([&] { return ListPagesServed(server, path) >= served && server.HeldRequests() == 1; });
}

// Every core kind's id, in table order: what a view that read them all would wait for.
inline std::vector<std::string_view> AllCoreKinds() {
  std::vector<std::string_view> out;
  for (const CoreKind& k : coreKinds()) out.push_back(k.ID);
  return out;
}

// Records every report as one line: "all CTX", "kind CTX ID", "gvr CTX KEY", "dirty T1,T2",
// "prefix P".
class RecordingSink : public Dirtier {
 public:
  void MarkAllDirty(std::string_view cluster) override { Add(fmt::format("all {}", cluster)); }
  void MarkDirty(const std::vector<std::string>& topics) override { Add(fmt::format("dirty {}", fmt::join(topics, ","))); }
  void MarkGVRDirty(std::string_view cluster, std::string_view key) override { Add(fmt::format("gvr {} {}", cluster, key)); }
  void MarkKindDirty(std::string_view cluster, std::string_view id) override {
    {
      std::unique_lock lock(mu_);
      if (!throw_kind_.empty() && throw_kind_ == id) {
        throw_kind_.clear();
        throw std::runtime_error("sink exploded");
      }
      if (!hold_kind_.empty() && hold_kind_ == id) {
        hold_kind_.clear();
        holding_ = true;
        released_.wait(lock, [&] { return !holding_; });
      }
    }
    Add(fmt::format("kind {} {}", cluster, id));
  }
  void MarkPrefixDirty(std::string_view prefix) override { Add(fmt::format("prefix {}", prefix)); }

  int Count(const std::string& line) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The next MarkKindDirty of the kind id throws.
  void ThrowOnce(std::string kind_id) {
    std::lock_guard lock(mu_);
    throw_kind_ = std::move(kind_id);
  }
  // The next MarkKindDirty of the kind id waits until Release (so does the watch that called it).
  void HoldOnce(std::string kind_id) {
    std::lock_guard lock(mu_);
    hold_kind_ = std::move(kind_id);
  }
  // Whether a call waits for Release now.
  bool Holding() const {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    released_.notify_all();
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  mutable std::mutex mu_;  // guards lines_, throw_kind_, hold_kind_ and holding_
  std::vector<std::string> lines_;
  std::string throw_kind_;
  std::string hold_kind_;
  bool holding_ = false;
  std::condition_variable released_;  // with mu_: holding_ went false
};

using base::testing::CapturedLog;

// A fake API server (TLS) and KUBECONFIG naming it as the context "fake".
class FakeClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeapi::Server::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    kubeconfig_ = dir_.File("kubeconfig");
    ASSERT_TRUE(server_->WriteKubeconfig(kubeconfig_).has_value());
    ::setenv("KUBECONFIG", kubeconfig_.c_str(), 1);
  }
  void TearDown() override {
    sink_->Release();  // a watch held in the sink must end for its cluster to stop
    StopClusters();
    server_->Stop();
    ::unsetenv("KUBECONFIG");
  }

  // Stops every cluster started so far and waits for all its tasks. A test whose clusters use
  // something of the test's own frame (a clock in ClusterOptions) calls it before that goes: the
  // clusters run on until stopped, and TearDown comes only after the test's frame is gone.
  void StopClusters() {
    for (auto& c : clusters_) c->stop()->Close();
    for (auto& c : clusters_) {
      if (!c->WaitStopped(std::chrono::seconds(60))) {
        // Tasks still running use the cluster's clock: going on would let them read freed memory.
        ADD_FAILURE() << "cluster tasks did not end";
        std::abort();
      }
    }
    clusters_.clear();
  }

  // A started cluster of the context "fake" (watch back-off kept short so that failures retry
  // within a test); it is stopped at the end of the test.
  ClusterPtr StartCluster(std::string_view scope = kScopeAll, ClusterOptions opts = {}) {
    if (opts.watch_backoff_initial.count() == 0) opts.watch_backoff_initial = std::chrono::milliseconds(20);
    if (opts.watch_backoff_max.count() == 0) opts.watch_backoff_max = std::chrono::milliseconds(200);
    auto c = NewCluster("fake", scope, sink_, base::StopSignal::New(), opts);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return nullptr;
    clusters_.push_back(*c);
    (*c)->Start();
    return *c;
  }

  // Waits until the watch of definitions holds the definition `name`, so that it sees the
  // definition's deletion (one deleted before that watch first lists leaves no trace in it).
  static bool DefinitionWatched(const ClusterPtr& c, const std::string& name) {
    return WaitFor([&] {
      auto crds = c->GenericInformer(kCRDKey, false);
      return crds && crds->GetStore().Get(name) != nullptr;
    });
  }

  // Waits for the end of the cluster's first discovery sweep (generic watches start only for the
  // types it catalogued; the watch of definitions is ensured last).
  static bool Discovered(const ClusterPtr& c) {
    return WaitFor([&] { return c->GenericInformer(kCRDKey, false) != nullptr; });
  }

  std::unique_ptr<fakeapi::Server> server_;
  base::testing::TempDir dir_;
  std::string kubeconfig_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::vector<ClusterPtr> clusters_;
};

// A fake API server and built, not started clusters on a manual clock (the probe and the version
// warm-up need no watch).
class ProbeClusterTest : public FakeClusterTest {
 protected:
  ClusterPtr Built() {
    ClusterOptions opts;
    opts.clock = &clock_;
    auto c = NewCluster("fake", kScopeAll, sink_, base::StopSignal::New(), opts);
    EXPECT_TRUE(c.has_value());
    clusters_.push_back(*c);
    return *c;
  }
  int VersionRequests() const { return server_->RequestCount("GET /version"); }

  base::ManualClock clock_{base::FromUnixSeconds(1'800'000'000)};
};

}  // namespace testing
}  // namespace torvane::kube
