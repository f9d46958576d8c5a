// A log file capped by size with two generations: the current file at `path` and the previous one
// at path + ".1". A record is never split across generations: when a record would take the current
// file past the cap, the file becomes ".1" (replacing the older one) and a new empty file is
// started; a record larger than the cap is written whole into an empty file and the next record
// rotates. The process log (log.h) writes through one of these when the daemon logs to a file.
//
// Thread safety: every method may be called from any thread; writes are serialised, so records
// never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace torvane::base {

class RotatingLog {
 public:
  // Opens (appending to) `path` capped at `max_bytes` per generation; the directory is created when
  // missing. Fails with "log size cap must be positive, got N — ..." for a cap of zero or less,
  // "log directory D: ..." or "log file P: ...".
  static Result<std::unique_ptr<RotatingLog>> Open(std::string path, std::int64_t max_bytes);

  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes `record` whole, rotating first when it would pass the cap. A file lost by a failed
  // rotation is reopened by the next Write. After Close every Write fails with "file already closed".
  Status Write(std::string_view record);

  // Closes the file; later writes fail.
  Status Close();

 private:
  RotatingLog(std::string path, std::int64_t max_bytes) : path_(std::move(path)), max_(max_bytes) {}
  Status OpenLocked();
  Status RotateLocked();
  Status WriteAllLocked(std::string_view data);

  std::mutex mu_;  // guards every field below
  const std::string path_;
  const std::int64_t max_;
  int fd_ = -1;          // the open file, or -1
  std::int64_t n_ = 0;   // bytes in the current file, starting at its size when opened
  bool closed_ = false;  // set once by Close
};

}  // namespace torvane::base
