#include "src/engine/vocabulary.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "src/engine/json_text.h"

namespace torvane::engine {
namespace {

namespace json = boost::json;

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

json::value FindingJson(const Finding& f) {
  json::object o;
  o["title"] = f.Title;
  o["detail"] = f.Detail;
  o["sev"] = f.Sev;
  if (!f.Evidence.empty()) o["evidence"] = Strings(f.Evidence);
  return o;
}

json::value RefJson(const Ref& r) {
  json::object o;
  o["kind"] = r.Kind;
  o["label"] = r.Label;
  o["ns"] = r.NS;
  o["name"] = r.Name;
  o["note"] = r.Note;
  return o;
}

json::value TraceJson(const TraceEntry& t) {
  json::object o;
  o["kind"] = t.Kind;
  o["id"] = t.ID;
  o["note"] = t.Note;
  if (t.Missing) o["missing"] = true;
  return o;
}

// Readers that name the offending key.
base::Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(fmt::format("json: key {:?} is not a string", key));
  out = std::string(v->get_string());
  return base::Ok();
}

base::Status ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail(fmt::format("json: key {:?} is not a list", key));
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return base::Fail(fmt::format("json: key {:?} holds a non-string", key));
    out.emplace_back(item.get_string());
  }
  return base::Ok();
}

base::Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_bool()) return base::Fail(fmt::format("json: key {:?} is not a boolean", key));
  out = v->get_bool();
  return base::Ok();
}

// The list under `key`: nullptr when absent or null; an error naming the key for a non-list.
base::Result<const json::array*> ReadList(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return base::Fail(fmt::format("json: key {:?} is not a list", key));
  return &v->get_array();
}

base::Result<const json::object*> AsObject(const json::value& v, std::string_view what) {
  if (!v.is_object()) return base::Fail(fmt::format("json: {} is not an object", what));
  return &v.get_object();
}

#define TV_TRY(expr)                                   \
  do {                                                 \
    if (auto tv_st = (expr); !tv_st) return base::Fail(tv_st.error()); \
  } while (0)

}  // namespace

std::vector<k8s::Container> Workload::Containers() const {
  const k8s::PodSpec spec = Template.Spec();
  std::vector<k8s::Container> out = spec.InitContainers();
  for (const k8s::Container& c : spec.Containers()) out.push_back(c);
  return out;
}

json::value ToJson(const TriageItem& item) {
  json::object o;
  o["id"] = item.ID;
  o["sev"] = item.Sev;
  o["cat"] = item.Cat;
  o["kind"] = item.Kind;
  if (!item.NS.empty()) o["ns"] = item.NS;
  o["name"] = item.Name;
  o["title"] = item.Title;
  if (!item.Detail.empty()) o["detail"] = item.Detail;
  if (!item.Since.empty()) o["since"] = item.Since;
  if (item.Count != 0) o["count"] = item.Count;
  if (item.HasLogs) o["hasLogs"] = true;
  if (!item.Container.empty()) o["container"] = item.Container;
  return o;
}

json::value ToJson(const Report& report) {
  json::object o;
  o["headline"] = report.Headline;
  json::array findings;
  for (const auto& f : report.Findings) findings.push_back(FindingJson(f));
  o["findings"] = std::move(findings);
  o["commands"] = Strings(report.Commands);
  if (!report.Steps.empty()) o["steps"] = Strings(report.Steps);
  if (!report.Refs.empty()) {
    json::array refs;
    for (const auto& r : report.Refs) refs.push_back(RefJson(r));
    o["refs"] = std::move(refs);
  }
  if (!report.Trace.empty()) {
    json::array trace;
    for (const auto& t : report.Trace) trace.push_back(TraceJson(t));
    o["trace"] = std::move(trace);
  }
  return o;
}

std::string MarshalJson(const TriageItem& item) {
  return MarshalJSON(ToJson(item));
}

std::string MarshalJson(const Report& report) {
  return MarshalJSON(ToJson(report));
}

base::Result<TriageItem> TriageItemFromJson(const json::value& v) {
  auto o = AsObject(v, "triage item");
  if (!o) return base::Fail(o.error());
  const json::object& obj = **o;
  TriageItem item;
  TV_TRY(ReadString(obj, "id", item.ID));
  TV_TRY(ReadString(obj, "sev", item.Sev));
  TV_TRY(ReadString(obj, "cat", item.Cat));
  TV_TRY(ReadString(obj, "kind", item.Kind));
  TV_TRY(ReadString(obj, "ns", item.NS));
  TV_TRY(ReadString(obj, "name", item.Name));
  TV_TRY(ReadString(obj, "title", item.Title));
  TV_TRY(ReadString(obj, "detail", item.Detail));
  TV_TRY(ReadString(obj, "since", item.Since));
  if (const json::value* c = obj.if_contains("count"); c != nullptr && !c->is_null()) {
    if (c->is_int64()) {
      item.Count = c->get_int64();
    } else if (c->is_uint64() && c->get_uint64() <= INT64_MAX) {
      item.Count = static_cast<std::int64_t>(c->get_uint64());
    } else {
      return base::Fail(std::string("json: key \"count\" is not an integer"));
    }
  }
  TV_TRY(ReadBool(obj, "hasLogs", item.HasLogs));
  TV_TRY(ReadString(obj, "container", item.Container));
  return item;
}

base::Result<Report> ReportFromJson(const json::value& v) {
  auto o = AsObject(v, "report");
  if (!o) return base::Fail(o.error());
  const json::object& obj = **o;
  Report r;
  TV_TRY(ReadString(obj, "headline", r.Headline));
  auto findings_list = ReadList(obj, "findings");
  if (!findings_list) return base::Fail(findings_list.error());
  if (*findings_list != nullptr) {
    for (const auto& item : **findings_list) {
      auto fo = AsObject(item, "finding");
      if (!fo) return base::Fail(fo.error());
      Finding finding;
      TV_TRY(ReadString(**fo, "title", finding.Title));
      TV_TRY(ReadString(**fo, "detail", finding.Detail));
      TV_TRY(ReadString(**fo, "sev", finding.Sev));
      TV_TRY(ReadStrings(**fo, "evidence", finding.Evidence));
      r.Findings.push_back(std::move(finding));
    }
  }
  TV_TRY(ReadStrings(obj, "commands", r.Commands));
  TV_TRY(ReadStrings(obj, "steps", r.Steps));
  auto refs_list = ReadList(obj, "refs");
  if (!refs_list) return base::Fail(refs_list.error());
  if (*refs_list != nullptr) {
    for (const auto& item : **refs_list) {
      auto ro = AsObject(item, "ref");
      if (!ro) return base::Fail(ro.error());
      engine::Ref ref;
      TV_TRY(ReadString(**ro, "kind", ref.Kind));
      TV_TRY(ReadString(**ro, "label", ref.Label));
      TV_TRY(ReadString(**ro, "ns", ref.NS));
      TV_TRY(ReadString(**ro, "name", ref.Name));
      TV_TRY(ReadString(**ro, "note", ref.Note));
      r.Refs.push_back(std::move(ref));
    }
  }
  auto trace_list = ReadList(obj, "trace");
  if (!trace_list) return base::Fail(trace_list.error());
  if (*trace_list != nullptr) {
    for (const auto& item : **trace_list) {
      auto to = AsObject(item, "trace entry");
      if (!to) return base::Fail(to.error());
      TraceEntry t;
      TV_TRY(ReadString(**to, "kind", t.Kind));
      TV_TRY(ReadString(**to, "id", t.ID));
      TV_TRY(ReadString(**to, "note", t.Note));
      TV_TRY(ReadBool(**to, "missing", t.Missing));
      r.Trace.push_back(std::move(t));
    }
  }
  return r;
}

}  // namespace torvane::engine
