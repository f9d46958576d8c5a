// An outage of the cluster's API server as its watches see it. A server that does not answer makes
// every watch of the cluster fail again and again (28 core watches and one per discovered type,
// each after its back-off); a line for each failure would fill the log with one fact. So the first
// such failure is logged, the rest are counted and reported every kOutageReport, and the end is
// logged once: when the server is found answering again (a probe of its clients, an answer to a
// watch, or an event), or when a whole report period passed without a failure.
#include "lib/base/goformat.h"
#include "lib/base/log.h"
#include "src/kube/cluster.h"

namespace torvane::kube {

namespace {

constexpr std::chrono::minutes kOutageReport{5};
// How often the outage's loop looks whether the server answers again.
constexpr std::chrono::seconds kOutageLook{5};

std::string Whole(base::SysTime::duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// The line that ends an outage of cluster `name` at `t`.
std::string AnswersAgain(std::string_view name, base::SysTime t, base::SysTime since, std::int64_t failures) {
  return fmt::format("[{}] watches: the API server answers again, after {} without an answer ({} failed attempts)",
                     name, Whole(t - since), failures);
}

}  // namespace

bool Cluster::noteUnanswered(std::string_view watch, const base::Error& err) {
  // No answer at all: what the watches' probes of the server wait out.
  if (!k8s::IsUnanswered(err)) {
    if (k8s::StatusCode(err) != 0 && outageDown_.load(std::memory_order_relaxed)) endOutage();
    return false;
  }
  const base::SysTime t = now();
  const std::uint64_t returns = clients_.cs ? clients_.cs->reachability().Returns() : 0;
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
      o.returns = returns;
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
  return true;
}

std::optional<std::chrono::nanoseconds> Cluster::outageStep(std::uint64_t seq) {
  const base::SysTime t = now();
  const std::uint64_t returns = clients_.cs ? clients_.cs->reachability().Returns() : 0;
  std::string line;
  bool over = false;
  {
    std::lock_guard lock(outageMu_);
    Outage& o = outage_;
    if (!o.down || o.seq != seq) return std::nullopt;
    const bool answered = returns != o.returns;
    const bool due = t - o.reported >= kOutageReport;
    over = answered || (due && o.unreported == 0);
    if (over) {
      line = AnswersAgain(Name, t, o.since, o.failures);
      o.down = false;
      outageDown_ = false;
    } else if (due) {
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
  if (over) return std::nullopt;
  return kOutageLook;
}

void Cluster::endOutage() {
  const base::SysTime t = now();
  std::string line;
  {
    std::lock_guard lock(outageMu_);
    Outage& o = outage_;
    if (!o.down) return;
    line = AnswersAgain(Name, t, o.since, o.failures);
    o.down = false;
    outageDown_ = false;
  }
  base::LogLine(line);
}

}  // namespace torvane::kube
