#include "lib/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "lib/base/rotating_log.h"

namespace torvane::base {

namespace {

struct LogState {
  std::mutex mu;                     // guards file; held while a line is written
  std::unique_ptr<RotatingLog> file;  // null: standard error
};

LogState& State() {
  static auto* state = new LogState();  // never destroyed: tasks may log during exit
  return *state;
}

void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(STDERR_FILENO, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

std::string LogPrefixNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LogLine(std::string_view text) {
  std::string line = LogPrefixNow();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  LogState& st = State();
  std::lock_guard lock(st.mu);
  if (st.file) {
    (void)st.file->Write(line);
  } else {
    WriteStderr(line);
  }
}

Status LogToFile(const std::string& path, std::int64_t max_bytes) {
  auto opened = RotatingLog::Open(path, max_bytes);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<RotatingLog> old;
  {
    LogState& st = State();
    std::lock_guard lock(st.mu);
    old = std::move(st.file);
    st.file = std::move(*opened);
  }
  if (old) (void)old->Close();
  return Ok();
}

void LogToStderr() {
  std::unique_ptr<RotatingLog> old;
  {
    LogState& st = State();
    std::lock_guard lock(st.mu);
    old = std::move(st.file);
  }
  if (old) (void)old->Close();
}

}  // namespace torvane::base
