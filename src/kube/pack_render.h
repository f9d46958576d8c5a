// The renders of resource-pack pages and tabs that a cluster serves: the records the "ppage" and
// "ptab" blobs carry (`PageRender` and the widget tree below it), the list of pack tabs with the kinds
// they apply to (`PackTabInfo`), the description of one table column (`CRColumn`), the cell a pack
// column value makes (`descCell`), and the per-cluster cache of renders (`RenderCache`).
//
// The records are plain data owned by whoever holds them. `RenderCache` is safe from any thread; its
// one mutex is held for map work only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "lib/base/clock.h"
#include "src/engine/pack/pack.h"
#include "src/kube/rows.h"

namespace torvane::kube {

// One column of a table that is not a core list: a CRD printer column, or a column of a pack table.
// JSON: {"key", "label", "type"}; Path is never written.
struct CRColumn {
  std::string Key;    // the cell key in the row's cells
  std::string Label;  // the header
  std::string Type;   // the declared type ("string", "date", ...)
  std::string Path;   // a printer column's JSONPath without braces
  friend bool operator==(const CRColumn&, const CRColumn&) = default;
};

// The cell of an evaluated pack column: its text and tone, and its bar only when the value has one
// and the bar's capacity is above 0.
Cell descCell(const pack::ColumnValue& v);

// One row of a rendered table. JSON: {"name", "namespace" (left out when empty), "cells"}.
struct RenderedRow {
  std::string Name;
  std::string Namespace;
  std::map<std::string, Cell> Cells;  // by column key
};

// One series of a rendered timeseries: (Unix seconds, value) pairs. JSON: {"name", "points":
// [[t, v], ...]}; an empty list is written as null, and a pair holding a value that is not finite is
// left out (JSON has no form for it, and one such point would otherwise fail the whole blob).
struct RenderedSeries {
  std::string Name;
  std::vector<std::pair<double, double>> Points;
};

// One rendered widget. JSON: "type" always; every other key left out when empty or 0.
struct RenderedWidget {
  std::string Type;   // "grid", "stat", "table", "timeseries" or "markdown"
  std::string Title;
  std::int64_t Columns = 0;             // grid
  std::vector<RenderedWidget> Items;    // grid
  std::string Text;                     // stat: the value; markdown: the source
  std::string Tone;                     // stat
  std::vector<CRColumn> TableColumns;   // table
  std::vector<RenderedRow> Rows;        // table: at most kMaxTableRows
  int Truncated = 0;                    // table: matching rows beyond kMaxTableRows
  std::string Unit;                     // timeseries
  std::vector<RenderedSeries> Series;   // timeseries: the series that could be computed
  std::string Text2;                    // reserved; no widget fills it
  std::string Error;                    // table, timeseries: why (part of) the widget has no data
};

inline constexpr std::size_t kMaxTableRows = 500;

// A rendered page or tab, and the "ppage" and "ptab" blobs. JSON: {"title", "widgets" (null when
// there are none), "at" and "error" (each left out when empty)}. When Error is set nothing else is.
struct PageRender {
  std::string Title;
  std::vector<RenderedWidget> Widgets;
  std::string At;  // RFC 3339 in UTC, whole seconds
  std::string Error;
};

// One pack tab. JSON: {"ref", "label", "kinds"}.
struct PackTabInfo {
  std::string Ref;                 // pack id "/" tab id
  std::string Label;
  std::vector<std::string> Kinds;  // core kind ids or resource keys
  friend bool operator==(const PackTabInfo&, const PackTabInfo&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CRColumn& c);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const RenderedRow& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const RenderedSeries& s);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const RenderedWidget& w);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PageRender& p);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PackTabInfo& t);

// The renders of one cluster by render key ("page|" + page reference, "tab|" + tab target). A render
// is served for kFresh after it was stored and dropped by the first store more than kKeep after it;
// a key renders at most once at a time and not again within kEvery of its last render's end.
class RenderCache {
 public:
  static constexpr std::chrono::seconds kFresh{120};
  static constexpr std::chrono::seconds kKeep{300};
  static constexpr std::chrono::seconds kEvery{15};

  explicit RenderCache(base::Clock& clock) : clock_(clock) {}

  // The stored render when at most kFresh old; the empty PageRender otherwise.
  PageRender Get(const std::string& key) const;
  // Stores a render now, first dropping every entry stored more than kKeep ago.
  void Put(const std::string& key, PageRender r);
  // Claims a render of the key: false while one runs or within kEvery of the last one's end;
  // otherwise the key is marked running and the caller must Release it (also after a failure).
  bool Claim(const std::string& key);
  // Ends a claim: the key is no longer running and its last render ended now.
  void Release(const std::string& key);
  // The entries held in all three maps (renders, running claims, ends of recent renders): test
  // support, to show that keys callers chose do not pile up.
  std::size_t Held() const;

 private:
  struct Entry {
    PageRender res;
    base::SysTime at;
  };
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards m_, inflight_ and last_
  std::map<std::string, Entry> m_;
  std::set<std::string> inflight_;
  std::map<std::string, base::SysTime> last_;
};

}  // namespace torvane::kube
