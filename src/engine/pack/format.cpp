// Strict decoding of a pack file into its records.

#include "src/engine/pack/internal.h"

#include "lib/yaml/decode.h"
#include "lib/yaml/yaml.h"

namespace torvane::pack {
namespace json = boost::json;
using yaml::DecodeObject;
using yaml::Field;
using yaml::FieldFn;

namespace {

template <typename T>
using Each = std::function<base::Status(const json::value&, const std::string&, T&)>;

// An optional sub-record: present when the key holds a mapping; null leaves it absent.
template <typename T>
FieldFn Optional(std::optional<T>& out, Each<T> each) {
  return [&out, each = std::move(each)](const json::value& v,
                                        const std::string& path) -> base::Status {
    if (v.is_null()) {
      out.reset();
      return base::Ok();
    }
    T t;
    auto st = each(v, path, t);
    if (!st) return st;
    out = std::move(t);
    return base::Ok();
  };
}

// A text member of a record decoded by a hand-written unmarshaler, where no YAML scalar is turned
// into text on the way: only a JSON string (or null) is accepted.
FieldFn ExactStr(std::string& out) {
  return [&out](const json::value& v, const std::string& path) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (!v.is_string()) return base::Fail(yaml::TypeError(v, path, "string"));
    out = std::string(v.get_string());
    return base::Ok();
  };
}

base::Status DecodeColumn(const json::value& v, const std::string& path, Column& c) {
  return DecodeObject(v, path, "Column",
                      {{"name", yaml::Str(c.name)},
                       {"value", yaml::Str(c.value)},
                       {"tone", yaml::Str(c.tone)},
                       {"use", yaml::Str(c.use)},
                       {"cap", yaml::Str(c.cap)},
                       {"extend", yaml::Bool(c.extend)}});
}

base::Status DecodeHealth(const json::value& v, const std::string& path, Health& h) {
  return DecodeObject(v, path, "Health",
                      {{"ok", yaml::Str(h.ok)},
                       {"severity", yaml::Str(h.severity)},
                       {"message", yaml::Str(h.message)},
                       {"category", yaml::Str(h.category)}});
}

base::Status DecodeRelated(const json::value& v, const std::string& path, Related& r) {
  return DecodeObject(v, path, "Related",
                      {{"to", yaml::Str(r.to)},
                       {"name", yaml::Str(r.name)},
                       {"namespace", yaml::Str(r.namespace_)},
                       {"match", yaml::Str(r.match)},
                       {"rel", yaml::Str(r.rel)}});
}

// A query is either its text or a mapping of query, by and key.
base::Status DecodePromQuery(const json::value& v, const std::string& path, PromQuery& q) {
  if (v.is_string()) {
    q = PromQuery{std::string(v.get_string()), "", ""};
    return base::Ok();
  }
  return DecodeObject(v, path, "plain",
                      {{"query", ExactStr(q.query)},
                       {"by", ExactStr(q.by)},
                       {"key", ExactStr(q.key)}});
}

base::Status DecodePrometheus(const json::value& v, const std::string& path, Prometheus& p) {
  return DecodeObject(v, path, "Prometheus",
                      {{"queries", yaml::Map<PromQuery>(p.queries, DecodePromQuery)}});
}

base::Status DecodeDescriptor(const json::value& v, const std::string& path, Descriptor& d) {
  return DecodeObject(
      v, path, "Descriptor",
      {{"gvk", yaml::Str(d.gvk)},
       {"label", yaml::Str(d.label)},
       {"group", yaml::Str(d.group)},
       {"icon", yaml::Str(d.icon)},
       {"columns", yaml::List<Column>(d.columns, DecodeColumn)},
       {"health", Optional<Health>(d.health, DecodeHealth)},
       {"related", yaml::List<Related>(d.related, DecodeRelated)},
       {"summary", yaml::Str(d.summary)},
       {"prometheus", Optional<Prometheus>(d.prometheus, DecodePrometheus)}});
}

base::Status DecodeSeries(const json::value& v, const std::string& path, SeriesSpec& s) {
  return DecodeObject(v, path, "SeriesSpec",
                      {{"usage", yaml::Str(s.usage)},
                       {"promql", yaml::Str(s.promql)},
                       {"label", yaml::Str(s.label)}});
}

base::Status DecodeWidget(const json::value& v, const std::string& path, Widget& w) {
  return DecodeObject(v, path, "Widget",
                      {{"type", yaml::Str(w.type)},
                       {"title", yaml::Str(w.title)},
                       {"columns", yaml::Int(w.columns)},
                       {"items", yaml::List<Widget>(w.items, DecodeWidget)},
                       {"value", yaml::Str(w.value)},
                       {"tone", yaml::Str(w.tone)},
                       {"source", yaml::Str(w.source)},
                       {"filter", yaml::Str(w.filter)},
                       {"tableColumns", yaml::List<Column>(w.table_columns, DecodeColumn)},
                       {"series", yaml::List<SeriesSpec>(w.series, DecodeSeries)},
                       {"unit", yaml::Str(w.unit)},
                       {"text", yaml::Str(w.text)}});
}

base::Status DecodePageQuery(const json::value& v, const std::string& path, PageQuery& q) {
  return DecodeObject(v, path, "PageQuery",
                      {{"source", yaml::Str(q.source)}, {"query", yaml::Str(q.query)}});
}

base::Status DecodePage(const json::value& v, const std::string& path, Page& p) {
  return DecodeObject(v, path, "Page",
                      {{"id", yaml::Str(p.id)},
                       {"label", yaml::Str(p.label)},
                       {"group", yaml::Str(p.group)},
                       {"icon", yaml::Str(p.icon)},
                       {"window", yaml::Str(p.window)},
                       {"queries", yaml::Map<PageQuery>(p.queries, DecodePageQuery)},
                       {"layout", yaml::List<Widget>(p.layout, DecodeWidget)}});
}

base::Status DecodeTab(const json::value& v, const std::string& path, Tab& t) {
  return DecodeObject(v, path, "Tab",
                      {{"id", yaml::Str(t.id)},
                       {"label", yaml::Str(t.label)},
                       {"kinds", yaml::StrList(t.kinds)},
                       {"window", yaml::Str(t.window)},
                       {"layout", yaml::List<Widget>(t.layout, DecodeWidget)}});
}

base::Status DecodeAtlas(const json::value& v, const std::string& path, Atlas& a) {
  return DecodeObject(v, path, "Atlas", {{"hide", yaml::StrList(a.hide)}});
}

base::Status DecodeInstall(const json::value& v, const std::string& path, Install& i) {
  return DecodeObject(v, path, "Install",
                      {{"name", yaml::Str(i.name)},
                       {"description", yaml::Str(i.description)},
                       {"manifests", yaml::Str(i.manifests)}});
}

}  // namespace

base::Status DecodePack(const json::value& v, Pack& p) {
  return DecodeObject(v, "", "Pack",
                      {{"pack", yaml::Str(p.pack)},
                       {"label", yaml::Str(p.label)},
                       {"icon", yaml::Str(p.icon)},
                       {"install", Optional<Install>(p.install, DecodeInstall)},
                       {"resources", yaml::List<Descriptor>(p.resources, DecodeDescriptor)},
                       {"pages", yaml::List<Page>(p.pages, DecodePage)},
                       {"tabs", yaml::List<Tab>(p.tabs, DecodeTab)},
                       {"atlas", Optional<Atlas>(p.atlas, DecodeAtlas)}});
}

base::Result<std::unique_ptr<Pack>> DecodePackText(std::string_view text) {
  auto v = yaml::ToJSON(text, yaml::Keys::kRefuseRepeat);
  if (!v) return base::Fail(v.error());
  auto p = std::make_unique<Pack>();
  auto st = DecodePack(*v, *p);
  if (!st) return base::Fail(st.error());
  return p;
}

}  // namespace torvane::pack
