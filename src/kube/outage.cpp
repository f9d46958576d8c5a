// An outage of the cluster's API server as its watches see it. A server that does not answer makes
// every watch of the cluster fail again and again (28 core watches and one per discovered type,
// each after its back-off); a line for each failure would fill the log with one fact. So the first
// such failure is logged, the rest are counted and reported every kOutageReport, and the end is
// logged once: when the server is found answering again (a probe of its clients, an answer to a
// watch, or an event), or when a whole report period passed without a failure.
//
// Failures that came with an answer but repeat as one fact (a proxy that cuts every watch, a
// credential plugin that fails every time, a certificate that never verifies, ...) are told apart
// by their kind (k8s::KindOf) and handled alike: the first is logged as what it is, the rest of
// that kind are counted and reported every kOutageReport, and a period without one ends the tally.
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/kube/cluster.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace {

constexpr std::chrono::minutes kOutageReport{5};
// How often the outage's loop looks whether the server answers again.
constexpr std::chrono::seconds kOutageLook{5};

std::string Whole(base::SysTime::duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// What the first line of a failure kind logged once and then counted calls it; nullopt for the
// other kinds.
std::optional<std::string_view> CountedKind(k8s::FailureKind kind) {
  switch (kind) {
    case k8s::FailureKind::kWatchCut: return "the API server took the watch, then cut it";
    case k8s::FailureKind::kOverdueWatch: return "a watch was held silent past its time";
    case k8s::FailureKind::kUndecodable: return "an answer of the API server could not be decoded";
    case k8s::FailureKind::kCredential: return "the credential plugin failed";
    case k8s::FailureKind::kTlsVerify: return "the API server's certificate could not be verified";
    default: return std::nullopt;
  }
}

// The line that ends an outage of cluster `name` at `t`.
std::string AnswersAgain(std::string_view name, base::SysTime t, base::SysTime since, std::int64_t failures) {
  return fmt::format("[{}] watches: the API server answers again, after {} without an answer ({} failed attempts)",
                     name, Whole(t - since), failures);
}

}  // namespace

bool Cluster::noteWatchFailure(std::string_view watch, const base::Error& err) {
  const k8s::FailureKind kind = k8s::KindOf(err);
  // No answer at all: what the watches' probes of the server wait out.
  if (kind == k8s::FailureKind::kUnanswered) {
    noteUnanswered(watch, err);
    return true;
  }
  const bool answered = kind == k8s::FailureKind::kStatus || kind == k8s::FailureKind::kWatchCut ||
                        kind == k8s::FailureKind::kOverdueWatch || kind == k8s::FailureKind::kUndecodable;
  if (answered && outageDown_.load(std::memory_order_relaxed)) endOutage();
  const std::optional<std::string_view> what = CountedKind(kind);
  if (!what) return false;
  const base::SysTime t = now();
  std::optional<std::uint64_t> began;
  {
    std::lock_guard lock(outageMu_);
    auto it = tallies_.find(kind);
    if (it == tallies_.end()) {
      FailureTally& tally = tallies_[kind];
      tally.seq = ++tallySeq_;
      tally.reported = t;
      began = tally.seq;
    } else {
      ++it->second.unreported;
      it->second.watches.emplace(watch);
      it->second.last = fmt::format("{}: {}", watch, err.Message());
    }
  }
  if (began) {
    base::Logf("[{}] watch {}: {} — {}; more failures of this kind in this cluster's watches are counted and "
               "reported every {}",
               Name, watch, err.Message(), *what, base::FormatDuration(kOutageReport));
    loop("watch failures", kOutageLook, [this, kind, seq = *began] { return tallyStep(kind, seq); });
  }
  return true;
}

std::optional<std::chrono::nanoseconds> Cluster::tallyStep(k8s::FailureKind kind, std::uint64_t seq) {
  const base::SysTime t = now();
  std::string line;
  {
    std::lock_guard lock(outageMu_);
    auto it = tallies_.find(kind);
    if (it == tallies_.end() || it->second.seq != seq) return std::nullopt;
    FailureTally& tally = it->second;
    // Looked at every kOutageLook, reported by the cluster's clock, as the outage is.
    if (t - tally.reported < kOutageReport) return kOutageLook;
    if (tally.unreported == 0) {
      tallies_.erase(it);  // a period without one: the next is logged as a first again
      return std::nullopt;
    }
    line = fmt::format("[{}] watches: {} more failure{} ({}) of {} watch{} in the last {}; the last: {}", Name,
                       tally.unreported, tally.unreported == 1 ? "" : "s", *CountedKind(kind), tally.watches.size(),
                       tally.watches.size() == 1 ? "" : "es", Whole(t - tally.reported), tally.last);
    tally.reported = t;
    tally.unreported = 0;
    tally.watches.clear();
  }
  base::LogLine(line);
  return kOutageLook;
}

void Cluster::noteUnanswered(std::string_view watch, const base::Error& err) {
  const base::SysTime t = now();
  const std::uint64_t answers = clients_.cs ? clients_.cs->reachability().Answers() : 0;
  std::optional<std::uint64_t> began;
  {
    std::lock_guard lock(outageMu_);
    Outage& o = outage_;
    if (!o.down) {
      const std::uint64_t seq = o.seq + 1;
      o = Outage();
      o.seq = seq;
      o.down = true;
      o.since = o.reported = t;
      o.answers = answers;
      outageDown_ = true;
      began = o.seq;
    } else {
      ++o.unreported;
      o.watches.emplace(watch);
    }
    ++o.failures;
    o.last = fmt::format("{}: {}", watch, err.Message());
  }
  if (began) {
    base::Logf("[{}] watch {}: {} — the API server does not answer; the failures of this cluster's watches are "
               "counted from now on and reported every {} until it answers again",
               Name, watch, err.Message(), base::FormatDuration(kOutageReport));
    loop("watch outage", kOutageLook, [this, seq = *began] { return outageStep(seq); });
  }
}

std::optional<std::chrono::nanoseconds> Cluster::outageStep(std::uint64_t seq) {
  const base::SysTime t = now();
  const std::uint64_t answers = clients_.cs ? clients_.cs->reachability().Answers() : 0;
  std::string line;
  bool over = false, mark = false;
  {
    std::lock_guard lock(outageMu_);
    Outage& o = outage_;
    if (!o.down || o.seq != seq) return std::nullopt;
    const bool answered = answers != o.answers;  // a probe since its first failure got an answer
    const bool due = t - o.reported >= kOutageReport;
    over = answered || (due && o.unreported == 0);
    if (over) {
      line = AnswersAgain(Name, t, o.since, o.failures);
      o.down = false;
      outageDown_ = false;
      mark = o.shown;
    } else if (!o.shown) {
      o.shown = mark = true;  // still silent at the first look: every list and view says so
    }
    if (!over && due) {
      line = fmt::format(
          "[{}] watches: still no answer from the API server after {}: {} failed attempts of {} watch{} in the last "
          "{}; the last: {}",
          Name, Whole(t - o.since), o.unreported, o.watches.size(), o.watches.size() == 1 ? "" : "es",
          Whole(t - o.reported), o.last);
      o.reported = t;
      o.unreported = 0;
      o.watches.clear();
    }
  }
  if (!line.empty()) base::LogLine(line);
  if (mark) dirt_->MarkAllDirty(Name);
  if (over) return std::nullopt;
  return kOutageLook;
}

void Cluster::endOutage() {
  const base::SysTime t = now();
  std::string line;
  bool shown = false;
  {
    std::lock_guard lock(outageMu_);
    Outage& o = outage_;
    if (!o.down) return;
    line = AnswersAgain(Name, t, o.since, o.failures);
    o.down = false;
    outageDown_ = false;
    shown = o.shown;
  }
  base::LogLine(line);
  if (shown) dirt_->MarkAllDirty(Name);
}

std::optional<base::Error> Cluster::silence() const {
  if (!outageDown_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(outageMu_);
  if (!outage_.down || !outage_.shown) return std::nullopt;
  return APIErr(503, "the API server does not answer (since {}); what is shown is as it was last seen",
                base::FormatRFC3339(outage_.since));
}

}  // namespace torvane::kube
