// Resource packs: YAML files that teach the daemon how to show kinds it does not know natively
// (custom resources) and how to add columns, pages, tabs and install bundles.
//
// `Load` reads every pack file of one directory, decodes it strictly, validates it completely and
// compiles every CEL expression once, returning an immutable `Registry` that every cluster shares.
// Evaluation (`Cells`, `Assess`, `Edges`, ...) never reports an error: a failed expression yields the
// empty text, false, no bar or no edge, so one bad expression never breaks a list or a page.
//
// Objects enter evaluation as CEL values (see src/engine/celobj for views of boost::json values and
// k8s::Object cursors); they are read, never copied or changed.
//
// Thread safety: a Registry and everything reachable from it is immutable after `Load`; every
// operation here may be called from many threads at once without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/cel/cel.h"

namespace torvane::pack {

// ---------------------------------------------------------------------------------------------
// Evaluation inputs and results.

// The evaluation time and extra variables of one evaluation.
struct EvalContext {
  base::SysTime now{};  // the default (the clock's epoch) means the evaluation has no time
  std::map<std::string, cel::Value> vars;   // age, prom, scrape, usage, q, ... (may be empty)
};

// One evaluated pack cell.
struct ColumnValue {
  std::string key;
  std::string name;
  std::string text;
  std::string tone;
  bool bar = false;  // the column has a use expression and it yielded a number
  double use = 0;
  double cap = 0;
};

// The health of one object.
struct HealthResult {
  bool ok = false;
  std::string severity;
  std::string message;
  std::string category;
};

// One reference relation of an object.
struct Edge {
  std::string to_gvk;
  std::string name;
  std::string namespace_;
  std::string rel;
};

// ---------------------------------------------------------------------------------------------
// File records. Members named like the file's keys are read from the file; the rest are filled in
// by validation.

// A named Prometheus query of a descriptor. `by` set makes it shared (one run per table).
struct PromQuery {
  std::string query;
  std::string by;
  std::string key;
};

struct Column {
  std::string name;
  std::string value;
  std::string tone;
  std::string use;
  std::string cap;
  bool extend = false;

  std::string key;  // slug of the name
  std::optional<cel::Program> value_prog, tone_prog, use_prog, cap_prog;

  const std::string& Key() const { return key; }
};

struct Health {
  std::string ok;
  std::string severity;
  std::string message;
  std::string category;

  std::optional<cel::Program> ok_prog, message_prog;
};

struct Related {
  std::string to;
  std::string name;
  std::string namespace_;
  std::string match;
  std::string rel;

  std::optional<cel::Program> name_prog, namespace_prog, match_prog;
};

struct Prometheus {
  std::map<std::string, PromQuery> queries;
};

// One query relation, ready to test candidate objects.
struct MatchRelation {
  std::string to_gvk;
  std::string rel;
  cel::Program program;

  // Evaluates the match with exactly `object` (the candidate) and `owner` (the described object);
  // an evaluation error or a result that is not a bool gives false.
  bool Matches(const cel::Value& object, const cel::Value& owner) const;
};

// How one kind is shown.
class Descriptor {
 public:
  std::string gvk;
  std::string label;
  std::string group;
  std::string icon;
  std::vector<Column> columns;
  std::optional<Health> health;
  std::vector<Related> related;
  std::string summary;
  std::optional<Prometheus> prometheus;

  // Filled in by validation.
  std::string pack_id;
  std::string api_group;
  std::string version;
  std::string kind;
  std::optional<cel::Program> summary_prog;

  const std::string& Pack() const { return pack_id; }
  // The group ("" for the core form) and version parsed from the gvk.
  std::pair<std::string, std::string> GroupVersion() const { return {api_group, version}; }
  const std::string& Kind() const { return kind; }
  // The columns with `extend` set, in file order.
  std::vector<const Column*> ExtendColumns() const;
  // The queries map, or nullptr without a prometheus section.
  const std::map<std::string, PromQuery>* PromQueries() const;

  // One value per given column, in order (the descriptor itself is not read).
  std::vector<ColumnValue> CellsOf(const std::vector<const Column*>& cols, const cel::Value& object,
                                   const EvalContext& ctx) const;
  std::vector<ColumnValue> Cells(const cel::Value& object, const EvalContext& ctx) const;
  std::optional<HealthResult> Assess(const cel::Value& object, const EvalContext& ctx) const;
  std::vector<Edge> Edges(const cel::Value& object, const EvalContext& ctx) const;
  std::string Summarize(const cel::Value& object, const EvalContext& ctx) const;
  std::vector<MatchRelation> MatchRelations() const;
};

struct SeriesSpec {
  std::string usage;
  std::string promql;
  std::string label;
};

struct Widget {
  std::string type;
  std::string title;
  std::int64_t columns = 0;
  std::vector<Widget> items;
  std::string value;
  std::string tone;
  std::string source;
  std::string filter;
  std::vector<Column> table_columns;
  std::vector<SeriesSpec> series;
  std::string unit;
  std::string text;

  std::optional<cel::Program> value_prog, tone_prog, filter_prog;

  const cel::Program* ValueProg() const { return value_prog ? &*value_prog : nullptr; }
  const cel::Program* ToneProg() const { return tone_prog ? &*tone_prog : nullptr; }
  const cel::Program* FilterProg() const { return filter_prog ? &*filter_prog : nullptr; }
};

struct PageQuery {
  std::string source;
  std::string query;
};

struct Page {
  std::string id;
  std::string label;
  std::string group;
  std::string icon;
  std::string window;
  std::map<std::string, PageQuery> queries;
  std::vector<Widget> layout;

  std::string pack_id;
  std::chrono::nanoseconds span{0};

  const std::string& PackID() const { return pack_id; }
  std::chrono::nanoseconds Span() const { return span; }
};

struct Tab {
  std::string id;
  std::string label;
  std::vector<std::string> kinds;
  std::string window;
  std::vector<Widget> layout;

  std::string pack_id;
  std::chrono::nanoseconds span{0};

  const std::string& PackID() const { return pack_id; }
  std::chrono::nanoseconds Span() const { return span; }
};

struct Atlas {
  std::vector<std::string> hide;
};

// One object of an install bundle.
struct InstallObject {
  std::string api_version;
  std::string kind;
  std::string namespace_;  // empty for cluster-scoped objects
  std::string name;
};

// The object as the user-interface blob carries it: apiVersion, kind, namespace (left out when
// empty) and name.
boost::json::object ToJSON(const InstallObject& o);

struct Install {
  std::string name;
  std::string description;
  std::string manifests;

  std::vector<InstallObject> objects;
  std::vector<std::string> privileges;

  const std::vector<InstallObject>& Objects() const { return objects; }
  const std::vector<std::string>& Privileges() const { return privileges; }
};

// One pack file.
struct Pack {
  std::string pack;
  std::string label;
  std::string icon;
  std::optional<Install> install;
  std::vector<Descriptor> resources;
  std::vector<Page> pages;
  std::vector<Tab> tabs;
  std::optional<Atlas> atlas;
};

// ---------------------------------------------------------------------------------------------
// The registry.

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The packs in load order (file-name order).
  const std::vector<std::unique_ptr<const Pack>>& Packs() const { return packs_; }
  // The descriptor whose gvk equals `gvk` exactly, or nullptr.
  const pack::Descriptor* Descriptor(std::string_view gvk) const;
  // Every descriptor, sorted by gvk in ascending byte order.
  std::vector<const pack::Descriptor*> Kinds() const;

  // Every pack's pages, pack by pack in load order, each pack's pages in file order.
  std::vector<const Page*> Pages() const;
  // The page of a "pack/page" reference, or nullptr (see the .cpp for the search order).
  const Page* PageByRef(std::string_view ref) const;
  const Tab* TabByRef(std::string_view ref) const;
  // Every tab whose kinds hold exactly `gvk`, in pack and file order.
  std::vector<const Tab*> TabsFor(std::string_view gvk) const;
  // The union of all packs' atlas hide lists, first occurrences only.
  std::vector<std::string> AtlasHide() const;

 private:
  friend base::Result<std::shared_ptr<const Registry>> Load(const std::string& dir);
  std::vector<std::unique_ptr<const Pack>> packs_;
  std::map<std::string, const pack::Descriptor*, std::less<>> by_gvk_;
};

// Reads, validates and compiles every pack file (*.yaml, *.yml) of `dir`. Any failure ends the load
// and names the file ("web.yaml: apps/v1/Deployment: column \"Ready\" value: ...").
base::Result<std::shared_ptr<const Registry>> Load(const std::string& dir);

// The cells of one row of a page or tab table (CellsOf with no descriptor).
std::vector<ColumnValue> RenderCells(const std::vector<const Column*>& cols,
                                     const cel::Value& object, const EvalContext& ctx);
// A stat widget's value or tone: the program's result as text ("" without a program or on failure).
std::string EvalString(const cel::Program* prog, const cel::Value& object, const EvalContext& ctx);
// A table row filter: true without a program; false on failure or a non-bool result.
bool EvalBool(const cel::Program* prog, const cel::Value& object, const EvalContext& ctx);

// ---------------------------------------------------------------------------------------------
// The CEL environment of packs.

// The environment every pack expression compiles in: the standard library and macros, the strings
// extension, the variables object, now, age, usage, refs, prom, scrape, q, owner, and the nine
// functions ago, keys, ready, condition, condMessage, podStatus, readyContainers, totalContainers,
// restarts.
base::Result<cel::Env> newEnv();
// Compiles an expression whose static type must be exactly bool
// ("expression yields dyn, want bool" otherwise).
base::Result<cel::Program> compileBool(const cel::Env& env, std::string_view expr);
// Compiles an expression of any type (shown as text).
base::Result<cel::Program> compileStr(const cel::Env& env, std::string_view expr);

// Result conversions.
std::string celString(const cel::Value& v);
std::optional<double> celNumber(const cel::Value& v);
// Short age: 59s, 1m, 5h, 2d (truncating; negative counts as zero).
std::string durShort(std::chrono::nanoseconds d);
// The named field of the first status condition of the given type, when it is text; "" otherwise
// (no map, no conditions list, no such condition).
std::string conditionField(const cel::Value& object, std::string_view type, std::string_view field);

// ---------------------------------------------------------------------------------------------
// Validation pieces, exposed for tests and for callers that parse the same syntax.

// Splits a gvk into (group, version, Kind); "v1/Pod" has an empty group.
base::Result<std::tuple<std::string, std::string, std::string>> parseGVK(std::string_view gvk);
// The column key: ASCII letters lower-cased, digits kept, everything else dropped.
std::string slug(std::string_view name);
// Not empty; an ASCII letter or "_" first; ASCII letters, digits or "_" after.
bool isIdent(std::string_view s);
// A page or tab window: empty gives 1h; otherwise a positive Go duration of at most 24h.
base::Result<std::chrono::nanoseconds> parseWindow(std::string_view text);
// Splits a multi-document YAML text at "---" lines, dropping blank and comment-only documents.
std::vector<std::string> splitYAMLDocs(std::string_view text);

}  // namespace torvane::pack
