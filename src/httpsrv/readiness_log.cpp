#include "src/httpsrv/readiness_log.h"

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/log.h"

namespace torvane::httpsrv {

namespace {

std::string Whole(ReadinessLog::Clock::duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

std::string_view Plural(std::int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

std::string ReadinessLog::DueLocked(Clock::time_point now, bool at_end) {
  if ((failures_ == 0 && returns_ == 0) || (!at_end && now - reported_ < kReport)) return {};
  std::string counts = fmt::format("{} more failed check{}", failures_, Plural(failures_));
  if (returns_ > 0) counts += fmt::format(" and {} return{} to ready", returns_, Plural(returns_));
  std::string line = fmt::format("readyz: {} — {} in the last {}; the last: {}", ready_ ? "ready" : "still not ready",
                                 counts, Whole(now - reported_), last_);
  reported_ = now;
  failures_ = 0;
  returns_ = 0;
  return line;
}

void ReadinessLog::Note(std::string_view kind, const std::string& reason, Clock::time_point now) {
  std::string due;   // the counts, when their line is due
  std::string line;  // what this probe found, when it is logged
  {
    std::lock_guard lock(mu_);
    // A whole report period without a failure, ready since: the episode is over, its counts logged,
    // and the next failure is logged again.
    if (!kinds_.empty() && ready_ && now - failed_ >= kReport) {
      due = DueLocked(now, /*at_end=*/true);
      kinds_.clear();
      returned_ = false;
    }
    if (reason.empty()) {
      if (kinds_.empty()) {
        ready_ = true;
      } else if (ready_) {
        if (due.empty()) due = DueLocked(now);
      } else if (!returned_) {
        ready_ = true;
        returned_ = true;
        line = failures_ == 0 ? std::string("readyz: ready")
                              : fmt::format("readyz: ready ({} more failed check{} since the last line)", failures_,
                                            Plural(failures_));
        failures_ = 0;
        reported_ = now;
      } else {
        ready_ = true;
        ++returns_;
        due = DueLocked(now);
      }
    } else {
      if (kinds_.empty()) {
        reported_ = now;
        failures_ = 0;
        returns_ = 0;
      }
      ready_ = false;
      failed_ = now;
      last_ = reason;
      if (kind.empty()) kind = reason;
      if (kinds_.emplace(kind).second) {
        line = fmt::format("readyz: not ready — {}; further failures of this kind are counted and reported every {}",
                           reason, base::FormatDuration(kReport));
      } else {
        ++failures_;
        if (due.empty()) due = DueLocked(now);
      }
    }
  }
  if (!due.empty()) base::LogLine(due);
  if (!line.empty()) base::LogLine(line);
}

}  // namespace torvane::httpsrv
