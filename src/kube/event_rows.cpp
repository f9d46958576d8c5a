#include "src/kube/event_rows.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "lib/base/saturate.h"
#include "src/engine/pods.h"
#include "src/engine/userfiles.h"
#include "src/kube/helpers.h"

namespace torvane::kube {

namespace json = boost::json;

std::string eventCountText(std::int64_t count, base::SysTime first, base::SysTime last) {
  const auto span = base::SatDiff(last, first);
  if (count > 1 && first != base::SysTime{} && span >= std::chrono::hours(2)) {
    return fmt::format("{} over {}", count, durShort(span));
  }
  return fmt::format("{}", count);
}

Row eventRow(const k8s::Event& ev) {
  Row row;
  row.Name = std::string(ev.Name());
  row.Namespace = std::string(ev.Namespace());
  row.ID = row.Namespace + "/" + row.Name;
  const base::SysTime last = eventTime(ev);
  if (last != base::SysTime{}) row.Created = base::FormatRFC3339(last);
  const bool warning = ev.Type() == "Warning";
  const k8s::Value io = ev.InvolvedObject();
  row.Cells["type"] = Cell{std::string(ev.Type()), warning ? "warn" : "muted"};
  row.Cells["reason"] = Cell{std::string(ev.Reason()), warning ? "warn" : ""};
  row.Cells["object"] = Cell{fmt::format("{}/{}", io[k8s::keys::kind].String(), io[k8s::keys::name].String()), ""};
  row.Cells["message"] = Cell{engine::CollapseSpace(ev.Message()), ""};
  row.Cells["count"] = Cell{eventCountText(engine::EventCount(ev), eventFirstTime(ev), last), "muted"};
  return row;
}

json::value ToJson(const Cell& cell) {
  json::object o;
  o["t"] = cell.T;
  if (!cell.Tone.empty()) o["tone"] = cell.Tone;
  if (cell.BarUse != 0) o["barUse"] = cell.BarUse;
  if (cell.BarCap != 0) o["barCap"] = cell.BarCap;
  return o;
}

json::value ToJson(const Row& row) {
  json::object o;
  o["id"] = row.ID;
  o["name"] = row.Name;
  if (!row.Namespace.empty()) o["namespace"] = row.Namespace;
  if (!row.Created.empty()) o["created"] = row.Created;
  json::object cells;
  for (const auto& [id, cell] : row.Cells) cells[id] = ToJson(cell);
  o["cells"] = std::move(cells);
  if (row.Pod) {
    json::array containers(row.Pod->Containers.begin(), row.Pod->Containers.end());
    json::array ports(row.Pod->Ports.begin(), row.Pod->Ports.end());
    o["pod"] = json::object{{"containers", std::move(containers)}, {"ports", std::move(ports)}};
  }
  if (!row.Labels.empty()) {
    json::object labels;
    for (const auto& [k, v] : row.Labels) labels[k] = v;
    o["labels"] = std::move(labels);
  }
  return o;
}

}  // namespace torvane::kube
