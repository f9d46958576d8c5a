// Rendering resource-pack pages and tabs: their widget trees over the cluster's caches, the metrics
// store and the Prometheus source, the cache that serves them, and their JSON form.
#include "src/kube/pack_render.h"

#include <cmath>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "src/engine/celobj/celobj.h"
#include "src/kube/cluster.h"
#include "src/kube/rows_internal.h"

namespace torvane::kube {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxQueryErrorBytes = 300;

// An owned CEL copy of a JSON value.
cel::Value celOwned(const json::value& v) { return celobj::FromJSON(v).Detach(); }

std::string_view textOr(k8s::Value v) { return v.String(); }

void refreshRender(RenderCache& cache, const std::string& key, const std::function<PageRender()>& render) {
  if (!cache.Claim(key)) return;
  // Released on every way out, also when the render throws (the caller's Recover logs that).
  struct Release {
    RenderCache& cache;
    const std::string& key;
    ~Release() { cache.Release(key); }
  } release{cache, key};
  cache.Put(key, render());
}

PageRender failed(std::string why) {
  PageRender r;
  r.Error = std::move(why);
  return r;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Cell descCell(const pack::ColumnValue& v) {
  Cell c{v.text, v.tone, 0, 0};
  if (v.bar && v.cap > 0) {
    c.BarUse = v.use;
    c.BarCap = v.cap;
  }
  return c;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const CRColumn& c) {
  jv = json::object{{"key", c.Key}, {"label", c.Label}, {"type", c.Type}};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const RenderedRow& r) {
  json::object o;
  o["name"] = r.Name;
  if (!r.Namespace.empty()) o["namespace"] = r.Namespace;
  json::object cells;
  for (const auto& [key, c] : r.Cells) {
    json::object cell;
    cell["t"] = base::CoerceUTF8(c.T);
    if (!c.Tone.empty()) cell["tone"] = base::CoerceUTF8(c.Tone);
    // JSON has no form for a value that is not finite: such a bar is left out.
    if (std::isfinite(c.BarUse) && std::isfinite(c.BarCap)) {
      if (c.BarUse != 0) cell["barUse"] = c.BarUse;
      if (c.BarCap != 0) cell["barCap"] = c.BarCap;
    }
    cells[key] = std::move(cell);
  }
  o["cells"] = std::move(cells);
  jv = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const RenderedSeries& s) {
  json::array points;
  for (const auto& [t, v] : s.Points) {
    if (std::isfinite(t) && std::isfinite(v)) points.push_back(json::array{t, v});
  }
  json::object o;
  o["name"] = base::CoerceUTF8(s.Name);
  o["points"] = points.empty() ? json::value(nullptr) : json::value(std::move(points));
  jv = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const RenderedWidget& w) {
  json::object o;
  o["type"] = w.Type;
  if (!w.Title.empty()) o["title"] = w.Title;
  if (w.Columns != 0) o["columns"] = w.Columns;
  if (!w.Items.empty()) o["items"] = json::value_from(w.Items);
  if (!w.Text.empty()) o["text"] = base::CoerceUTF8(w.Text);
  if (!w.Tone.empty()) o["tone"] = base::CoerceUTF8(w.Tone);
  if (!w.TableColumns.empty()) o["tableColumns"] = json::value_from(w.TableColumns);
  if (!w.Rows.empty()) o["rows"] = json::value_from(w.Rows);
  if (w.Truncated != 0) o["truncated"] = w.Truncated;
  if (!w.Unit.empty()) o["unit"] = w.Unit;
  if (!w.Series.empty()) o["series"] = json::value_from(w.Series);
  if (!w.Text2.empty()) o["text2"] = base::CoerceUTF8(w.Text2);
  if (!w.Error.empty()) o["error"] = base::CoerceUTF8(w.Error);
  jv = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const PageRender& p) {
  json::object o;
  o["title"] = p.Title;
  o["widgets"] = p.Widgets.empty() ? json::value(nullptr) : json::value_from(p.Widgets);
  if (!p.At.empty()) o["at"] = p.At;
  if (!p.Error.empty()) o["error"] = base::CoerceUTF8(p.Error);
  jv = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const PackTabInfo& t) {
  jv = json::object{{"ref", t.Ref}, {"label", t.Label}, {"kinds", json::value_from(t.Kinds)}};
}

// ---- the render cache ----------------------------------------------------------------------------

PageRender RenderCache::Get(const std::string& key) const {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || now - it->second.at > kFresh) return {};
  return it->second.res;
}

void RenderCache::Put(const std::string& key, PageRender r) {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(m_, [&](const auto& e) { return now - e.second.at > kKeep; });
  m_.insert_or_assign(key, Entry{std::move(r), now});
}

bool RenderCache::Claim(const std::string& key) {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  if (inflight_.contains(key)) return false;
  if (auto it = last_.find(key); it != last_.end() && now - it->second < kEvery) return false;
  inflight_.insert(key);
  return true;
}

void RenderCache::Release(const std::string& key) {
  const base::SysTime now = clock_.Now();
  std::lock_guard lock(mu_);
  inflight_.erase(key);
  // An end older than kEvery no longer holds a claim back: dropping it keeps the map to the keys
  // rendered lately, whatever references callers have sent.
  std::erase_if(last_, [&](const auto& e) { return now - e.second >= kEvery; });
  last_.insert_or_assign(key, now);
}

std::size_t RenderCache::Held() const {
  std::lock_guard lock(mu_);
  return m_.size() + inflight_.size() + last_.size();
}

// ---- rendering ----------------------------------------------------------------------------------

// What the widgets of one page or tab render against.
struct Cluster::RenderEnv {
  pack::EvalContext eval;            // the render time and the variables handed to CEL
  std::chrono::seconds window{0};    // the span of timeseries
  k8s::ObjectPtr object;             // the tab's object; null for a page or when none was found
  cel::Value object_value;           // the object as CEL sees it (an empty map without one)
  std::string ns, name;              // the object's namespace and name; empty for a page
};

PageRender Cluster::PageCached(std::string_view ref) const { return renders_.Get("page|" + std::string(ref)); }

PageRender Cluster::TabCached(std::string_view target) const { return renders_.Get("tab|" + std::string(target)); }

void Cluster::RefreshPage(std::string_view ref) {
  refreshRender(renders_, "page|" + std::string(ref), [&] { return renderPage(ref); });
}

void Cluster::RefreshTab(std::string_view target) {
  refreshRender(renders_, "tab|" + std::string(target), [&] { return renderTab(target); });
}

PageRender Cluster::renderPage(std::string_view ref) {
  if (!packs_) return failed("no packs are loaded");
  const pack::Page* page = packs_->PageByRef(ref);
  if (page == nullptr) return failed("unknown page " + std::string(ref));

  RenderEnv env;
  env.eval.now = clock_.Now();
  std::map<std::string, double> q;
  for (const auto& [name, query] : page->queries) {
    if (auto v = instantQuery(query.query)) q[name] = *v;
  }
  env.eval.vars["q"] = celNumberMap(q);
  env.window = std::chrono::duration_cast<std::chrono::seconds>(page->Span());
  env.object_value = cel::Value::Map({});

  PageRender out;
  out.Title = page->label;
  out.At = base::FormatRFC3339(env.eval.now);
  for (const auto& w : page->layout) out.Widgets.push_back(renderWidget(env, w));
  return out;
}

PageRender Cluster::renderTab(std::string_view target) {
  if (!packs_) return failed("no packs are loaded");
  const std::size_t bar = target.find('|');
  if (bar == std::string_view::npos) return failed("malformed tab ref");
  const std::string_view tab_ref = target.substr(0, bar);
  const std::string_view object_ref = target.substr(bar + 1);
  const pack::Tab* tab = packs_->TabByRef(tab_ref);
  if (tab == nullptr) return failed("unknown tab " + std::string(tab_ref));

  RenderEnv env;
  if (auto split = scrape::SplitPodRef(object_ref)) {
    env.ns = split->first;
    env.name = split->second;
  }
  env.eval.now = clock_.Now();
  env.window = std::chrono::duration_cast<std::chrono::seconds>(tab->Span());

  if (!env.name.empty()) {
    // A pod of that name is the object whatever kinds the tab names.
    if (k8s::ObjectPtr pod = objectByName("pods", env.ns, env.name)) {
      env.object = pod;
      const k8s::Pod typed(pod);
      if (scrape::AsksToBeScraped(typed)) {
        kickPodScrape(object_ref);
        if (auto vals = scrapeVals(object_ref)) env.eval.vars["scrape"] = celNumberMap(*vals);
      }
      env.eval.vars["usage"] = celOwned(podUsageVars(typed));
    } else {
      for (const auto& kind : tab->kinds) {
        auto objs = objectsOfGVK(kind);
        if (!objs) continue;
        for (const auto& o : *objs) {
          k8s::Value meta = o->Root()[k8s::keys::metadata];
          if (textOr(meta[k8s::keys::name]) == env.name && textOr(meta[k8s::keys::namespace_]) == env.ns) {
            env.object = o;
            break;
          }
        }
        if (env.object) break;
      }
    }
  }
  env.object_value = env.object ? celobj::FromObject(env.object->Root()) : cel::Value::Map({});

  PageRender out;
  out.Title = tab->label;
  out.At = base::FormatRFC3339(env.eval.now);
  for (const auto& w : tab->layout) out.Widgets.push_back(renderWidget(env, w));
  return out;
}

RenderedWidget Cluster::renderWidget(const RenderEnv& env, const pack::Widget& w) {
  RenderedWidget out;
  out.Type = w.type;
  out.Title = w.title;
  if (w.type == "grid") {
    out.Columns = w.columns;
    for (const auto& item : w.items) out.Items.push_back(renderWidget(env, item));
  } else if (w.type == "stat") {
    out.Text = pack::EvalString(w.ValueProg(), env.object_value, env.eval);
    if (w.ToneProg() != nullptr) out.Tone = pack::EvalString(w.ToneProg(), env.object_value, env.eval);
  } else if (w.type == "table") {
    renderTable(env, w, out);
  } else if (w.type == "markdown") {
    out.Text = w.text;
  } else if (w.type == "timeseries") {
    renderSeries(env, w, out);
  }
  return out;
}

void Cluster::renderTable(const RenderEnv& env, const pack::Widget& w, RenderedWidget& out) {
  std::vector<const pack::Column*> cols;
  for (const auto& c : w.table_columns) {
    out.TableColumns.push_back(CRColumn{c.Key(), c.name, "string", ""});
    cols.push_back(&c);
  }

  // The source: a core kind id, or a gvk (of a core kind or a discovered type).
  std::optional<std::vector<k8s::ObjectPtr>> objects;
  std::string kind_id;
  if (CoreKindByID(w.source) != nullptr) {
    kind_id = w.source;
  } else if (w.source.find('/') != std::string::npos) {
    kind_id = coreKindIDByGVK(w.source);
    if (kind_id.empty()) objects = objectsOfGVK(w.source);
  }
  if (!kind_id.empty()) objects = items(kind_id);
  if (!objects) {
    out.Error = "unknown source " + w.source;
    return;
  }

  for (const auto& o : *objects) {
    k8s::Value meta = o->Root()[k8s::keys::metadata];
    if (!meta.IsObject()) continue;
    const cel::Value obj = celobj::FromObject(o->Root());
    const pack::EvalContext* ctx = &env.eval;
    pack::EvalContext with_usage;
    if (kind_id == "pods") {
      // The object is the cached pod itself.
      with_usage = env.eval;
      with_usage.vars["usage"] = celOwned(podUsageVars(k8s::Pod(o)));
      ctx = &with_usage;
    }
    if (!pack::EvalBool(w.FilterProg(), obj, *ctx)) continue;
    if (out.Rows.size() >= kMaxTableRows) {
      ++out.Truncated;
      continue;
    }
    RenderedRow row;
    row.Name = textOr(meta[k8s::keys::name]);
    row.Namespace = textOr(meta[k8s::keys::namespace_]);
    for (const auto& v : pack::RenderCells(cols, obj, *ctx)) row.Cells.insert_or_assign(v.key, descCell(v));
    out.Rows.push_back(std::move(row));
  }
}

void Cluster::renderSeries(const RenderEnv& env, const pack::Widget& w, RenderedWidget& out) {
  out.Unit = w.unit;
  for (const auto& spec : w.series) {
    RenderedSeries s;
    if (!spec.usage.empty()) {
      metrics::UsageSeriesResult r = metrics::UsageSeries(
          *metrics_, [this] { return clusterReqLim(); }, env.ns, env.name, spec.usage);
      if (!r.Error.empty()) {
        out.Error = std::move(r.Error);
        continue;
      }
      s.Name = spec.label.empty() ? spec.usage : spec.label;
      s.Points.reserve(r.Points.size());
      for (const auto& [t, v] : r.Points) s.Points.emplace_back(static_cast<double>(t), v);
    } else if (!spec.promql.empty()) {
      const std::string expr =
          env.name.empty() ? spec.promql : promql::Render(spec.promql, {{"name", env.name}, {"namespace", env.ns}});
      auto r = rangeQuery(expr, env.eval.now, env.window);
      if (!r) {
        out.Error = base::TruncateBytes(r.error().Message(), kMaxQueryErrorBytes);
        continue;
      }
      s.Name = spec.label.empty() ? spec.promql : spec.label;
      s.Points = std::move(*r);
    } else {
      continue;
    }
    out.Series.push_back(std::move(s));
  }
}

// ---- pack tabs and kinds --------------------------------------------------------------------------

std::vector<PackTabInfo> Cluster::packTabs() const {
  std::vector<PackTabInfo> out;
  if (!packs_) return out;
  for (const auto& p : packs_->Packs()) {
    for (const auto& tab : p->tabs) {
      PackTabInfo info{p->pack + "/" + tab.id, tab.label, {}};
      for (const auto& kind : tab.kinds) {
        std::string id = coreKindIDByGVK(kind);
        if (id.empty()) id = gvrKeyOfGVK(kind);
        if (!id.empty()) info.Kinds.push_back(std::move(id));
      }
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::string Cluster::gvrKeyOfGVK(std::string_view gvk) const {
  std::lock_guard lock(genericMu_);
  for (const auto& [key, r] : resources_) {
    const bool match = r.Group.empty() ? gvk == r.Version + "/" + r.Kind
                                       : gvk == r.Group + "/" + r.Version + "/" + r.Kind;
    if (match) return key;
  }
  return "";
}

std::optional<std::vector<k8s::ObjectPtr>> Cluster::objectsOfGVK(std::string_view gvk) {
  if (std::string id = coreKindIDByGVK(gvk); !id.empty()) return items(id);
  const std::string key = gvrKeyOfGVK(gvk);
  if (key.empty()) return std::nullopt;
  auto inf = EnsureGenericFull(key);
  if (!inf) return std::vector<k8s::ObjectPtr>{};
  return inf->GetStore().List();
}

}  // namespace torvane::kube
