#include "lib/base/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/files.h"

namespace torvane::base {

Result<std::unique_ptr<RotatingLog>> RotatingLog::Open(std::string path, std::int64_t max_bytes) {
  if (max_bytes <= 0) {
    return Fail(fmt::format(
        "log size cap must be positive, got {} — a zero or negative cap would rotate on every record "
        "and keep nothing",
        max_bytes));
  }
  std::unique_ptr<RotatingLog> log(new RotatingLog(std::move(path), max_bytes));
  std::lock_guard lock(log->mu_);
  if (auto st = log->OpenLocked(); !st) return Fail(st.error());
  return log;
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingLog::OpenLocked() {
  const auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path_.substr(0, slash);
    if (dir != ".") {
      if (auto st = MkdirAll(dir, 0755); !st) return Fail(Wrap("log directory " + dir, st.error()));
    }
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap("log file " + path_, PathError("open", path_, errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Wrap("log file " + path_, PathError("stat", path_, err)));
  }
  fd_ = fd;
  n_ = st.st_size;
  return Ok();
}

Status RotatingLog::WriteAllLocked(std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    n_ += w;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return Ok();
}

Status RotatingLog::RotateLocked() {
  int close_err = 0;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) close_err = errno;
    fd_ = -1;
  }
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    Error rename_err(fmt::format("rename {} {}: {}", path_, old, ErrnoText(errno)));
    auto reopened = OpenLocked();
    if (reopened) return Fail(rename_err);
    return Fail(Errorf("rename: {}; reopen: {}", rename_err, reopened.error()).WithCause(rename_err));
  }
  if (auto st = OpenLocked(); !st) return st;
  if (close_err != 0) {
    const std::string note = fmt::format(
        "torvaned: closing the previous log generation failed, so its tail may be incomplete: {}\n",
        PathError("close", path_, close_err));
    (void)WriteAllLocked(note);
  }
  return Ok();
}

Status RotatingLog::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (closed_) return Fail("file already closed");
    if (auto st = OpenLocked(); !st) return st;
  }
  if (n_ > 0 && n_ + static_cast<std::int64_t>(record.size()) > max_) {
    if (auto st = RotateLocked(); !st) {
      if (fd_ >= 0) {
        (void)WriteAllLocked(fmt::format(
            "torvaned: log rotation failed, this file is no longer bounded: {}\n", st.error()));
      }
      n_ = 0;
      if (fd_ < 0) return st;
    }
  }
  return WriteAllLocked(record);
}

Status RotatingLog::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

}  // namespace torvane::base
