#include "src/engine/settle.h"

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"

namespace torvane::engine {

std::chrono::seconds StableRun(std::int64_t restarts) {
  if (restarts <= 0) return std::chrono::seconds(0);
  if (restarts < 5) return std::chrono::seconds(60);
  return std::chrono::seconds(360);
}

bool RunSettled(std::int64_t restarts, std::chrono::seconds up) { return up >= StableRun(restarts); }

std::optional<std::chrono::seconds> RunningFor(const k8s::ContainerStatus& status,
                                               base::SysTime now) {
  const k8s::Value running = status.Running();
  if (!running || running.IsNull()) return std::nullopt;
  const std::string_view started = running["startedAt"].String();
  if (started.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(started);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(base::SatDiff(now, *t));
}

bool ContainerSettled(const k8s::ContainerStatus& status, base::SysTime now) {
  const auto up = RunningFor(status, now);
  return !up || RunSettled(status.RestartCount(), *up);
}

}  // namespace torvane::engine
