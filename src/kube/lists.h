// The records of the live lists beyond rows and cells (rows.h) and table columns (pack_render.h):
// the pack columns added to core tables, the objects a pack relates to an object, search hits and
// the entries of the custom resource definitions blob.
//
// Plain data, built fresh on each read and owned by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "src/engine/graph/graph.h"
#include "src/kube/pack_render.h"

namespace torvane::kube {

// The pack columns marked "extend" of one core kind. JSON: {"kind", "columns"}.
struct CoreExt {
  std::string Kind;  // the core kind id ("pods")
  std::vector<CRColumn> Columns;
  friend bool operator==(const CoreExt&, const CoreExt&) = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CoreExt& e);

// One object related to another through a pack (the graph's record, which the related-objects
// graph takes as it is).
using PackRelation = graph::PackRelation;

// One search result (no JSON form: the callers convert it into their own messages).
struct SearchHit {
  std::string Kind;       // core kind id ("pods") or, for a discovered resource, its resource key
  std::string NS;         // empty for a cluster-scoped object
  std::string Name;
  std::string KindLabel;  // "Pod", the discovered Kind, or the resource key when it is not known
  bool Generic = false;   // a discovered resource rather than a core kind
  int Score = 0;          // above 0
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// How well a name matches a search query, 0 for no match: both lower-cased (full Unicode case
// mapping), then 1000 for equal texts, 800 minus the extra bytes for a prefix, 600 minus the extra
// bytes and the offset for a substring, and 300 minus the extra bytes and the skipped characters (at
// least 1) when the query's characters occur in the name in order. A character is a code point of
// the UTF-8 text (an invalid byte counts as one); lengths are in bytes.
int fuzzyScore(std::string_view query, std::string_view name);

// One custom resource type of the "crds" blob. JSON: {"gvr", "kind", "group", "namespaced",
// "count", "columns", "packGroup", "packLabel", "packIcon"}; the last four are left out when empty.
struct CRDInfo {
  std::string GVR;  // the resource key
  std::string Kind;
  std::string Group;
  bool Namespaced = false;
  int Count = -1;  // objects in its metadata-only watch; -1 when no such watch runs
  std::vector<CRColumn> Columns;
  std::string PackGroup;
  std::string PackLabel;
  std::string PackIcon;
  friend bool operator==(const CRDInfo&, const CRDInfo&) = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const CRDInfo& c);

}  // namespace torvane::kube
