// The connectivity probe: Ping with its memory of the last version and failure, at most one current
// probe, at most three outstanding, and no caller waiting more than 5 s.
#include <condition_variable>

#include "lib/base/log.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace {

using std::chrono::seconds;

constexpr seconds kVersionFresh{30};
constexpr seconds kErrorMemory{20};
constexpr seconds kProbeBusy{60};
constexpr int kProbeLimit = 3;
constexpr seconds kCallerWait{5};
constexpr seconds kProbeTimeout{4};

}  // namespace

// One probe's report: written once by the probe task, read by the caller that started it (if it
// still waits).
struct Cluster::ProbeReport {
  std::mutex mu;  // guards done, version, err
  std::condition_variable_any cv;
  bool done = false;
  std::string version;
  std::optional<base::Error> err;
};

bool Cluster::pingBusy(base::SysTime t) const { return pingInFlight_ && t - pingStartedAt_ < kProbeBusy; }

base::Result<PingResult> Cluster::Ping(const k8s::Context& ctx) {
  // A fixture cluster has no client to probe with: it is never reachable.
  if (!clients_.ping) return base::Fail(APIErr(502, "cluster unreachable: {}", "no API client"));
  auto ok = [this](std::string version) { return PingResult{true, std::move(version), clients_.cfg.host}; };
  base::SysTime t = now();
  std::string version, ping_err;
  std::optional<base::SysTime> version_at;
  base::SysTime err_at;
  {
    std::lock_guard lock(versionMu_);
    version = versionInfo_;
    version_at = versionAt_;
    ping_err = pingErr_;
    err_at = pingErrAt_;
  }
  if (version_at && t - *version_at <= kVersionFresh) return ok(version);
  if (!ping_err.empty() && t - err_at <= kErrorMemory) {
    return base::Fail(APIErr(502, "cluster unreachable: {}", ping_err));
  }

  std::uint64_t flight = 0;
  int outstanding = 0;
  {
    std::lock_guard lock(versionMu_);
    t = now();
    if (pingBusy(t)) {
      if (versionAt_) return ok(versionInfo_);
      return base::Fail(APIErr(502, "cluster unreachable: probe in progress"));
    }
    outstanding = pingOutstanding_;
    if (outstanding < kProbeLimit) {
      pingInFlight_ = true;
      pingStartedAt_ = t;
      flight = ++pingFlight_;
      ++pingOutstanding_;
    } else if (versionAt_) {
      return ok(versionInfo_);
    }
  }
  if (outstanding >= kProbeLimit) {
    return base::Fail(APIErr(
        504, "cluster not answering: {} earlier probes are still stuck (network or credential plugin hang)", outstanding));
  }

  auto report = std::make_shared<ProbeReport>();
  if (!spawn("cluster probe", [this, flight, report] { runProbe(flight, report); })) {
    // The cluster stops: no probe runs, and none is left counted.
    std::lock_guard lock(versionMu_);
    if (flight == pingFlight_) pingInFlight_ = false;
    --pingOutstanding_;
    return base::Fail(APIErr(502, "cluster unreachable: {}", "the cluster was disconnected"));
  }
  auto deadline = std::chrono::steady_clock::now() + kCallerWait;
  bool canceled = false;
  {
    std::unique_lock lock(report->mu);
    while (!report->done) {
      if (ctx.Canceled() || ctx.Expired()) {
        canceled = true;
        break;
      }
      auto until = std::min(deadline, ctx.deadline);
      if (std::chrono::steady_clock::now() >= deadline) break;
      report->cv.wait_until(lock, ctx.stop, until, [&] { return report->done; });
    }
    if (report->done) {
      if (report->err) return base::Fail(APIErr(502, "cluster unreachable: {}", report->err->Message()));
      return ok(report->version);
    }
  }
  if (canceled) return base::Fail(APIErr(499, "ping canceled"));
  return base::Fail(APIErr(504, "cluster not answering (network or credential plugin hang)"));
}

void Cluster::runProbe(std::uint64_t flight, std::shared_ptr<ProbeReport> report) {
  // Bounded by the probe client's own time-out: a server that never answers ends the probe after
  // 4 s instead of holding this thread.
  k8s::Context ctx = k8s::Context{stop_source_.get_token()}.WithTimeout(kProbeTimeout);
  auto v = ping_disc_.ServerVersion(ctx);
  {
    std::lock_guard lock(versionMu_);
    if (flight == pingFlight_) pingInFlight_ = false;
    --pingOutstanding_;
    if (!v) {
      pingErr_ = v.error().Message();
      pingErrAt_ = now();
    } else {
      versionInfo_ = v->git_version;
      versionAt_ = now();
      pingErr_.clear();
    }
  }
  {
    std::lock_guard lock(report->mu);
    report->done = true;
    if (v) {
      report->version = v->git_version;
    } else {
      report->err = v.error();
    }
  }
  report->cv.notify_all();
}

bool Cluster::claimVersionWarm(base::SysTime t) {
  std::lock_guard lock(versionMu_);
  if (versionAt_) return false;
  if (!pingErr_.empty() && t - pingErrAt_ <= kErrorMemory) return false;
  if (pingBusy(t) || pingOutstanding_ > 2) return false;
  if (versionWarming_ && t - versionWarmingAt_ < kProbeBusy) return false;
  versionWarming_ = true;
  versionWarmingAt_ = t;
  return true;
}

void Cluster::releaseVersionWarm() {
  std::lock_guard lock(versionMu_);
  versionWarming_ = false;
}

std::pair<std::string, base::SysTime> Cluster::versionSnapshot() const {
  std::lock_guard lock(versionMu_);
  return {versionInfo_, versionAt_.value_or(base::SysTime{})};
}

}  // namespace torvane::kube
