// The log of "/readyz": what a probe found, without a line per probe.
//
// A change between ready and not ready is logged. While not ready, the failures are told apart by
// their kind of cause (the readiness check's error names it by its own tag, e.g. the store not
// answering, or is a kind of its own by its text, e.g. one cluster not yet listed): the first
// failure of each kind is logged with its reason, and the rest of that kind are only counted, so a
// cause whose text keeps changing (a PostgreSQL that resets, answering "Connection reset by peer"
// and "server closed the connection unexpectedly" by turns) is one line. The count of a kind is
// logged at its first failure kReport or more after its last line, and the counts not yet logged
// go with the line that says the daemon is ready again. Nothing waits on a timer: the probes drive
// the log.
//
// Thread safety: safe for concurrent use. No lock is held while a line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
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
  struct Tally {
    Clock::time_point reported;    // when the last line of this kind was logged
    std::int64_t unreported = 0;   // failures of this kind since then
    std::string last;              // the reason of the latest of them
  };

  std::mutex mu_;  // guards ready_ and kinds_
  bool ready_ = true;
  std::map<std::string, Tally, std::less<>> kinds_;  // the kinds seen since the daemon was last ready
};

}  // namespace torvane::httpsrv
