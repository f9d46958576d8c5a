// The log of "/readyz": what a probe found, without a line per probe.
//
// Readiness that fails, as the daemon's other repeated failures are, is logged once and then
// counted. An episode begins with the first failed check and ends once a whole kReport has passed
// without one. Within it the failures are told apart by their kind of cause (the readiness check's
// error names it by its own tag, e.g. the store not answering, or is a kind of its own by its text,
// e.g. one cluster not yet listed): the first failure of each kind is logged with its reason, the
// first return to ready is logged, and everything after (further failures, whatever their text,
// and further returns to ready: a daemon whose checks pass and fail by turns, as when every second
// thread start is refused) is only counted. The counts go out in one line kReport or more after the
// episode's last line, at the next probe, and the counts not yet logged go with the line of the
// first return to ready. So a cause whose text keeps changing (a PostgreSQL that resets, answering
// "Connection reset by peer" and "server closed the connection unexpectedly" by turns) is one line,
// and so is readiness that flips at every probe. Nothing waits on a timer: the probes drive the log.
//
// Thread safety: safe for concurrent use. No lock is held while a line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace torvane::httpsrv {

class ReadinessLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kReport{5};

  // Notes one probe's finding at `now`: an empty reason is ready; otherwise `kind` names the cause
  // (an empty kind is the reason's own text).
  void Note(std::string_view kind, const std::string& reason, Clock::time_point now);

 private:
  // The count line of the episode when one is due at `now`, or anyway at its end, when it has
  // counts not yet logged; empty otherwise. mu_ held.
  std::string DueLocked(Clock::time_point now, bool at_end = false);

  std::mutex mu_;      // guards everything below
  bool ready_ = true;  // what the last probe found
  // The episode: open while `kinds_` holds the kinds logged in it.
  std::set<std::string, std::less<>> kinds_;
  bool returned_ = false;       // its first return to ready has been logged
  Clock::time_point reported_;  // the start of what its counts cover: its first line, or its last count
  Clock::time_point failed_;    // its latest failure
  std::int64_t failures_ = 0;   // failed checks since reported_, not logged
  std::int64_t returns_ = 0;    // returns to ready since reported_, not logged
  std::string last_;            // the reason of its latest failure
};

}  // namespace torvane::httpsrv
