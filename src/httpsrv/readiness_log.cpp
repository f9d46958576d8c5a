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

void ReadinessLog::Note(std::string_view kind, const std::string& reason, Clock::time_point now) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (reason.empty()) {
      if (ready_) return;
      std::int64_t unreported = 0;
      for (const auto& [k, tally] : kinds_) unreported += tally.unreported;
      line = unreported == 0 ? std::string("readyz: ready")
                             : fmt::format("readyz: ready ({} more failed check{} since the last line)", unreported,
                                           Plural(unreported));
      ready_ = true;
      kinds_.clear();
    } else {
      ready_ = false;
      if (kind.empty()) kind = reason;
      auto it = kinds_.find(kind);
      if (it == kinds_.end()) {
        kinds_.emplace(std::string(kind), Tally{now, 0, reason});
        line = fmt::format("readyz: not ready — {}; further failures of this kind are counted and reported every {}",
                           reason, base::FormatDuration(kReport));
      } else {
        Tally& tally = it->second;
        ++tally.unreported;
        tally.last = reason;
        if (now - tally.reported < kReport) return;
        line = fmt::format("readyz: still not ready — {} more failed check{} of this kind in the last {}; the last: {}",
                           tally.unreported, Plural(tally.unreported), Whole(now - tally.reported), tally.last);
        tally.reported = now;
        tally.unreported = 0;
      }
    }
  }
  base::LogLine(line);
}

}  // namespace torvane::httpsrv
