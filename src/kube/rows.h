// The records of the live model that leave a cluster: the rows and cells of every live list, and the
// items of the triage board. Plain data, built fresh by the cluster on each read and owned by the
// caller; the streaming hub turns them into the API's messages field by field, and the other readers
// (search, MCP tools, diagnosis) use them as they are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::kube {

// One display cell. A cell draws a bar only when BarCap > 0.
struct Cell {
  std::string T;     // the text shown
  std::string Tone;  // "ok", "warn", "err", "muted", "accent" or empty
  double BarUse = 0;
  double BarCap = 0;
};

// What a pod row carries beyond its cells.
struct PodExtra {
  std::vector<std::string> Containers;  // init containers in spec order, then app containers
  std::vector<std::int32_t> Ports;      // container ports of the app containers, in spec order
};

// One object of a live list.
struct Row {
  std::string ID;         // namespace + "/" + name; "/" + name for a cluster-scoped object
  std::string Name;
  std::string Namespace;  // empty for a cluster-scoped object
  std::string Created;    // RFC 3339 in UTC to the second ("2024-05-01T09:30:00Z"); empty when unknown
  std::map<std::string, Cell> Cells;  // by column id; an absent id means the row has no such cell
  std::optional<PodExtra> Pod;        // pod rows only
  std::map<std::string, std::string> Labels;  // rows of pods and workloads only
};

// The rows of one list by row id.
using RowMap = std::map<std::string, Row>;

// One problem on the triage board. The first twelve fields are those of engine::TriageItem (which
// names Severity and Category Sev and Cat); Group, Recovering and Impact belong to the board.
struct TriageItem {
  std::string ID;        // category prefix and object key; stable while the problem lasts
  std::string Severity;  // "crit" or "warn"
  std::string Category;  // one of the board's categories; selects a runbook
  std::string Kind;      // Kubernetes kind of the object ("Pod", "Deployment", ...)
  std::string NS;        // empty for cluster-scoped objects
  std::string Name;
  std::string Title;
  std::string Detail;
  std::string Since;     // RFC 3339 in UTC, whole seconds
  std::int64_t Count = 0;
  bool HasLogs = false;
  std::string Container;
  std::string Group;     // workload key (Kind/namespace/name) of the object's workload
  bool Recovering = false;
  std::int64_t Impact = 0;
};

}  // namespace torvane::kube
