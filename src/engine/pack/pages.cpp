// Pages, tabs, widgets and the atlas section of a pack.

#include <set>

#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "src/engine/pack/internal.h"
#include "src/engine/pack/pack.h"

namespace torvane::pack {
using base::Quote;

namespace {

constexpr int kMaxWidgets = 64;
constexpr std::size_t kMaxPageQueries = 16;
constexpr std::chrono::nanoseconds kMaxWindow = std::chrono::hours(24);

base::Error Wrapped(const std::string& prefix, const base::Error& e) { return base::Wrap(prefix, e); }

}  // namespace

base::Result<std::chrono::nanoseconds> parseWindow(std::string_view text) {
  if (text.empty()) return std::chrono::nanoseconds(std::chrono::hours(1));
  auto d = base::ParseDuration(text);
  if (!d || d->count() <= 0 || *d > kMaxWindow) {
    return base::Fail(fmt::format("window {} must be a positive duration up to {}", Quote(text),
                                  base::FormatDuration(kMaxWindow)));
  }
  return *d;
}

base::Result<int> compileWidgets(const cel::Env& env, std::vector<Widget>& widgets, int count) {
  for (auto& w : widgets) {
    ++count;
    if (count > kMaxWidgets) return base::Fail(fmt::format("layout exceeds {} widgets", kMaxWidgets));
    if (w.type == "grid") {
      if (w.items.empty()) return base::Fail("grid: items are required");
      auto n = compileWidgets(env, w.items, count);
      if (!n) return n;
      count = *n;
    } else if (w.type == "stat") {
      if (w.value.empty()) {
        return base::Fail(fmt::format("stat {}: a value expression is required", Quote(w.title)));
      }
      auto v = compileStr(env, w.value);
      if (!v) return base::Fail(Wrapped(fmt::format("stat {} value", Quote(w.title)), v.error()));
      w.value_prog = std::move(*v);
      if (!w.tone.empty()) {
        auto t = compileStr(env, w.tone);
        if (!t) return base::Fail(Wrapped(fmt::format("stat {} tone", Quote(w.title)), t.error()));
        w.tone_prog = std::move(*t);
      }
    } else if (w.type == "table") {
      if (w.source.empty() || w.table_columns.empty()) {
        return base::Fail(
            fmt::format("table {}: source and tableColumns are required", Quote(w.title)));
      }
      for (auto& c : w.table_columns) {
        if (c.name.empty()) {
          return base::Fail(fmt::format("table {}: every column needs a name", Quote(w.title)));
        }
        c.key = slug(c.name);
        auto v = compileStr(env, c.value);
        if (!v) {
          return base::Fail(Wrapped(
              fmt::format("table {} column {}", Quote(w.title), Quote(c.name)), v.error()));
        }
        c.value_prog = std::move(*v);
        if (!c.tone.empty()) {
          auto t = compileStr(env, c.tone);
          if (!t) {
            return base::Fail(Wrapped(
                fmt::format("table {} column {} tone", Quote(w.title), Quote(c.name)), t.error()));
          }
          c.tone_prog = std::move(*t);
        }
      }
      if (!w.filter.empty()) {
        auto f = compileBool(env, w.filter);
        if (!f) return base::Fail(Wrapped(fmt::format("table {} filter", Quote(w.title)), f.error()));
        w.filter_prog = std::move(*f);
      }
    } else if (w.type == "timeseries") {
      if (w.series.empty()) {
        return base::Fail(fmt::format("timeseries {}: series are required", Quote(w.title)));
      }
      for (const auto& s : w.series) {
        if (s.usage.empty() == s.promql.empty()) {
          return base::Fail(fmt::format(
              "timeseries {}: each series sets exactly one of usage or promql", Quote(w.title)));
        }
      }
      if (!w.unit.empty() && w.unit != "cpu" && w.unit != "bytes" && w.unit != "number" &&
          w.unit != "percent") {
        return base::Fail(fmt::format("timeseries {}: unit {} is not cpu|bytes|number|percent",
                                      Quote(w.title), Quote(w.unit)));
      }
    } else if (w.type == "markdown") {
      if (TrimSpace(w.text).empty()) return base::Fail("markdown: text is required");
    } else {
      return base::Fail(fmt::format("widget type {} is not grid|stat|table|timeseries|markdown",
                                    Quote(w.type)));
    }
  }
  return count;
}

base::Status compilePages(const cel::Env& env, Pack& p) {
  std::set<std::string, std::less<>> page_ids;
  for (auto& pg : p.pages) {
    pg.pack_id = p.pack;
    if (!isIdent(pg.id)) {
      return base::Fail(fmt::format("page id {} must be a bare identifier", Quote(pg.id)));
    }
    if (!page_ids.insert(pg.id).second) {
      return base::Fail(fmt::format("page {} appears twice in this pack", Quote(pg.id)));
    }
    if (pg.label.empty()) pg.label = pg.id;
    if (pg.group.empty()) pg.group = p.label;
    auto w = parseWindow(pg.window);
    if (!w) return base::Fail(Wrapped(fmt::format("page {}", Quote(pg.id)), w.error()));
    pg.span = *w;
    if (pg.queries.size() > kMaxPageQueries) {
      return base::Fail(fmt::format("page {}: {} queries exceeds the limit of {}", Quote(pg.id),
                                    pg.queries.size(), kMaxPageQueries));
    }
    // Visited in name order, so the reported query does not depend on the file's order.
    for (const auto& [name, q] : pg.queries) {
      if (!isIdent(name)) {
        return base::Fail(fmt::format(
            "page {} query {}: must be a bare identifier — it is read as q.{}", Quote(pg.id),
            Quote(name), name));
      }
      if (q.source != "promql") {
        return base::Fail(fmt::format("page {} query {}: source {} is not supported (promql)",
                                      Quote(pg.id), Quote(name), Quote(q.source)));
      }
      if (TrimSpace(q.query).empty()) {
        return base::Fail(
            fmt::format("page {} query {}: an expression is required", Quote(pg.id), Quote(name)));
      }
    }
    auto n = compileWidgets(env, pg.layout, 0);
    if (!n) return base::Fail(Wrapped(fmt::format("page {}", Quote(pg.id)), n.error()));
    if (*n == 0) return base::Fail(fmt::format("page {}: a layout is required", Quote(pg.id)));
  }

  std::set<std::string, std::less<>> tab_ids;
  for (auto& t : p.tabs) {
    t.pack_id = p.pack;
    if (!isIdent(t.id)) {
      return base::Fail(fmt::format("tab id {} must be a bare identifier", Quote(t.id)));
    }
    if (!tab_ids.insert(t.id).second) {
      return base::Fail(fmt::format("tab {} appears twice in this pack", Quote(t.id)));
    }
    if (t.label.empty()) t.label = t.id;
    if (t.kinds.empty()) {
      return base::Fail(fmt::format("tab {}: at least one kind is required", Quote(t.id)));
    }
    for (const auto& k : t.kinds) {
      if (auto g = parseGVK(k); !g) {
        return base::Fail(Wrapped(fmt::format("tab {}", Quote(t.id)), g.error()));
      }
    }
    auto w = parseWindow(t.window);
    if (!w) return base::Fail(Wrapped(fmt::format("tab {}", Quote(t.id)), w.error()));
    t.span = *w;
    auto n = compileWidgets(env, t.layout, 0);
    if (!n) return base::Fail(Wrapped(fmt::format("tab {}", Quote(t.id)), n.error()));
    if (*n == 0) return base::Fail(fmt::format("tab {}: a layout is required", Quote(t.id)));
  }

  if (p.atlas) {
    for (const auto& h : p.atlas->hide) {
      if (auto g = parseGVK(h); !g) return base::Fail(Wrapped("atlas hide", g.error()));
    }
  }
  return base::Ok();
}

}  // namespace torvane::pack
