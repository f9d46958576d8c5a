// Events of one object, the event row and the last-exit cell.
#include <algorithm>
#include <cctype>

#include "lib/base/goformat.h"
#include "src/engine/pods.h"
#include "src/kube/detail.h"
#include "src/kube/actions_internal.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace {

constexpr std::size_t kMaxEvents = 100;
constexpr auto kSpreadShown = std::chrono::hours(2);

// The words of a text joined by one blank (Go's strings.Join(strings.Fields(s), " ") on ASCII
// white space).
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (char ch : s) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += ch;
  }
  return out;
}

std::string rfc3339OrEmpty(base::SysTime t) { return t == base::SysTime{} ? std::string() : base::FormatRFC3339(t); }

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

std::string eventCountText(std::int64_t count, base::SysTime first, base::SysTime last) {
  if (count > 1 && first != base::SysTime{} && last - first >= kSpreadShown) {
    return fmt::format("{} over {}", count,
                       durShort(std::chrono::duration_cast<std::chrono::nanoseconds>(last - first)));
  }
  return std::to_string(count);
}

Row eventRow(const k8s::Event& ev) {
  Row row;
  row.Name = std::string(ev.Name());
  row.Namespace = std::string(ev.Namespace());
  row.ID = row.Namespace + "/" + row.Name;
  base::SysTime last = eventTime(ev);
  row.Created = rfc3339OrEmpty(last);
  bool warning = ev.Type() == "Warning";
  k8s::Value obj = ev.InvolvedObject();
  row.Cells["type"] = Cell{std::string(ev.Type()), warning ? "warn" : "muted"};
  row.Cells["reason"] = Cell{std::string(ev.Reason()), warning ? "warn" : ""};
  row.Cells["object"] = Cell{fmt::format("{}/{}", obj[k8s::keys::kind].String(), obj[k8s::keys::name].String()), ""};
  row.Cells["message"] = Cell{collapseSpace(ev.Message()), ""};
  row.Cells["count"] = Cell{eventCountText(engine::EventCount(ev), eventFirstTime(ev), last), "muted"};
  return row;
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
