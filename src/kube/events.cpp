// Events of one object and the last-exit cell.
#include <algorithm>

#include "lib/base/goformat.h"
#include "src/engine/pods.h"
#include "src/kube/detail.h"
#include "src/kube/actions_internal.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace {

constexpr std::size_t kMaxEvents = 100;

}  // namespace

std::string involvedKind(std::string_view kind) {
  if (kind.empty()) return {};
  if (const CoreKind* row = CoreKindByID(asciiLower(kind))) return row->Kind;
  if (CoreKindByKind(kind)) return std::string(kind);
  if (auto gvr = parseGVR(kind)) {
    if (const CoreKind* row = CoreKindByGVRKey(gvrKey(gvr->Group, gvr->Version, gvr->Resource))) return row->Kind;
  }
  return std::string(kind);
}

std::vector<Row> EventsFor(const Cluster& c, std::string_view kind, std::string_view ns, std::string_view name) {
  std::string want = involvedKind(kind);
  struct timed {
    base::SysTime t;
    k8s::Event ev;
  };
  std::vector<timed> found;
  found.reserve(kMaxEvents + 1);
  for (auto& ev : c.EventList()) {
    if (engine::EventIsAbout(ev, want, ns, name)) found.push_back({eventTime(ev), std::move(ev)});
  }
  std::sort(found.begin(), found.end(), [](const timed& a, const timed& b) { return a.t > b.t; });
  if (found.size() > kMaxEvents) found.resize(kMaxEvents);
  std::vector<Row> rows;
  rows.reserve(found.size());
  for (const auto& f : found) rows.push_back(eventRow(f.ev));
  return rows;
}

Cell lastExitCell(k8s::Value terminated, const base::Clock& clock) {
  std::string_view reason = terminated[k8s::keys::reason].String();
  std::int64_t code = terminated["exitCode"].Int();
  std::string text = fmt::format("{} (exit {})", reason.empty() ? "Terminated" : reason, code);
  if (auto at = base::ParseRFC3339(terminated["finishedAt"].String()); at) {
    if (std::string age = agoShort(*at, clock); !age.empty()) text += fmt::format(" · {} ago", age);
  }
  return Cell{std::move(text), code != 0 ? "err" : "muted"};
}

}  // namespace torvane::kube
