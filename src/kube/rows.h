// The records of the live model that leave a cluster: the rows and cells of every live list, and the
// items of the triage board. Plain data. A list comes either as shared rows (SharedRows: immutable
// rows that the cluster keeps between reads and hands out again while nothing they show changed,
// which the streaming hub holds as the base of its deltas) or as a plain RowMap that belongs to the
// caller (search, MCP tools, diagnosis, tests).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

// What a reader that sends rows out of the process keeps with a row: its encodings, made once by the
// first reader that needs one and shared by every later one, and a figure it may note beside them
// (the streaming hub keeps its wire forms and the row's memory here; kube knows nothing of either).
// They live and die with the row. A copy of a row is a new row: it starts without them.
//
// Thread safety: any number of readers may call Get and Keep on one shared row at once.
class RowForms {
 public:
  static constexpr int kSlots = 2;

  RowForms() = default;
  RowForms(const RowForms&) noexcept {}
  RowForms& operator=(const RowForms&) noexcept {
    Reset();
    return *this;
  }
  ~RowForms() { Reset(); }

  // The form kept in `slot` (0 <= slot < kSlots); null while none was.
  const std::string* Get(int slot) const { return forms_[slot].load(std::memory_order_acquire); }
  // Keeps `form` in `slot` unless another reader kept one first; the form kept either way.
  const std::string* Keep(int slot, std::string form) const;
  // The figure noted beside the forms; 0 until one is.
  std::size_t Noted() const { return noted_.load(std::memory_order_relaxed); }
  void Note(std::size_t n) const { noted_.store(n, std::memory_order_relaxed); }

 private:
  void Reset() noexcept;

  mutable std::atomic<const std::string*> forms_[kSlots] = {};
  mutable std::atomic<std::size_t> noted_{0};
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
  RowForms Forms;  // not part of what the row shows
};

// The rows of one list by row id.
using RowMap = std::map<std::string, Row>;

// A row as lists share it. Never modified once shared: a row that changes is a new row.
using RowPtr = std::shared_ptr<const Row>;

// The rows of one list in row id order (byte order of Row::ID), each id once. Two reads of a list
// hand out the same pointer for a row whose inputs did not change, so that a reader can tell an
// unchanged row by its address; a different pointer says nothing (its row may still be equal).
using SharedRows = std::vector<RowPtr>;

// A plain copy of shared rows.
RowMap CopyRows(const SharedRows& rows);
// Shares the rows of a map (moved out of it), in its order.
SharedRows ShareRows(RowMap rows);
// Whether the rows are in row id order with each id once.
bool InRowOrder(const SharedRows& rows);
// Puts rows in row id order, keeping the last of rows with the same id (as RowMap::insert_or_assign
// would).
void SortRows(SharedRows& rows);

// The same for any records that carry a row: `id(x)` is the row id of a record.
template <typename T, typename IdOf>
void SortByRowID(std::vector<T>& xs, IdOf id) {
  auto before = [&](const T& a, const T& b) { return id(a) < id(b); };
  if (std::adjacent_find(xs.begin(), xs.end(), [&](const T& a, const T& b) { return !before(a, b); }) == xs.end()) {
    return;  // in order, each id once
  }
  std::stable_sort(xs.begin(), xs.end(), before);
  std::size_t out = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i + 1 < xs.size() && id(xs[i + 1]) == id(xs[i])) continue;
    xs[out++] = std::move(xs[i]);
  }
  xs.resize(out);
}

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
