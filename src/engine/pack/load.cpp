// Loading a pack directory, validating packs and descriptors, and the registry's lookups.

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "lib/base/files.h"
#include "lib/base/goformat.h"
#include "src/engine/pack/internal.h"
#include "src/engine/pack/pack.h"

namespace torvane::pack {
namespace fs = std::filesystem;
using base::Quote;

namespace {

base::Result<std::unique_ptr<Pack>> loadFile(const cel::Env& env, const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto p = DecodePackText(*text);
  if (!p) return base::Fail(p.error());
  auto st = compilePack(env, **p);
  if (!st) return base::Fail(st.error());
  return std::move(*p);
}

}  // namespace

base::Result<std::tuple<std::string, std::string, std::string>> parseGVK(std::string_view gvk) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = gvk.find('/', start);
    parts.emplace_back(gvk.substr(start, slash == std::string_view::npos ? gvk.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 2) return std::tuple{std::string(), parts[0], parts[1]};
  if (parts.size() == 3) return std::tuple{parts[0], parts[1], parts[2]};
  return base::Fail(
      fmt::format("gvk {} must be group/version/Kind (or version/Kind)", Quote(gvk)));
}

std::string slug(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

base::Status compilePack(const cel::Env& env, Pack& p) {
  if (TrimSpace(p.pack).empty()) return base::Fail("pack: a pack id (pack:) is required");
  if (p.install) {
    auto st = compileInstall(*p.install);
    if (!st) return st;
  }
  if (p.label.empty()) p.label = p.pack;
  if (auto st = compilePages(env, p); !st) return st;
  std::set<std::string, std::less<>> seen;
  for (auto& d : p.resources) {
    if (!seen.insert(d.gvk).second) {
      return base::Fail(fmt::format("gvk {} appears twice in this pack", Quote(d.gvk)));
    }
    d.pack_id = p.pack;
    if (auto st = compileDescriptor(env, d); !st) return base::Fail(base::Wrap(d.gvk, st.error()));
  }
  return base::Ok();
}

base::Status compileDescriptor(const cel::Env& env, Descriptor& d) {
  auto gvk = parseGVK(d.gvk);
  if (!gvk) return base::Fail(gvk.error());
  std::tie(d.api_group, d.version, d.kind) = *gvk;
  if (d.label.empty()) d.label = d.kind;

  auto wrap = [](std::string prefix, const base::Error& e) {
    return base::Fail(base::Wrap(prefix, e));
  };
  for (auto& c : d.columns) {
    if (c.name.empty()) return base::Fail("column: name is required");
    c.key = slug(c.name);
    if (c.key.empty()) {
      return base::Fail(fmt::format("column {}: name has no letters or digits", Quote(c.name)));
    }
    auto v = compileStr(env, c.value);
    if (!v) return wrap(fmt::format("column {} value", Quote(c.name)), v.error());
    c.value_prog = std::move(*v);
    if (!c.tone.empty()) {
      auto t = compileStr(env, c.tone);
      if (!t) return wrap(fmt::format("column {} tone", Quote(c.name)), t.error());
      c.tone_prog = std::move(*t);
    }
    if (!c.use.empty()) {
      auto u = compileStr(env, c.use);
      if (!u) return wrap(fmt::format("column {} use", Quote(c.name)), u.error());
      c.use_prog = std::move(*u);
      auto k = compileStr(env, c.cap);
      if (!k) return wrap(fmt::format("column {} cap", Quote(c.name)), k.error());
      c.cap_prog = std::move(*k);
    }
  }

  if (d.health) {
    Health& h = *d.health;
    if (h.ok.empty()) return base::Fail("health: an ok expression is required");
    auto ok = compileBool(env, h.ok);
    if (!ok) return wrap("health ok", ok.error());
    h.ok_prog = std::move(*ok);
    if (h.severity.empty()) {
      h.severity = "warn";
    } else if (h.severity != "crit" && h.severity != "warn" && h.severity != "info") {
      return base::Fail(fmt::format("health severity {} is not crit|warn|info", Quote(h.severity)));
    }
    if (!h.message.empty()) {
      auto m = compileStr(env, h.message);
      if (!m) return wrap("health message", m.error());
      h.message_prog = std::move(*m);
    }
  }

  for (auto& r : d.related) {
    if (r.to.empty()) return base::Fail("related: to is required");
    if (auto g = parseGVK(r.to); !g) return wrap("related to", g.error());
    if (r.name.empty() == r.match.empty()) {
      return base::Fail(fmt::format(
          "related to {}: set exactly one of name (a reference) or match (a query)", Quote(r.to)));
    }
    if (!r.name.empty()) {
      auto n = compileStr(env, r.name);
      if (!n) return wrap("related name", n.error());
      r.name_prog = std::move(*n);
      if (!r.namespace_.empty()) {
        auto ns = compileStr(env, r.namespace_);
        if (!ns) return wrap("related namespace", ns.error());
        r.namespace_prog = std::move(*ns);
      }
    } else {
      auto m = compileBool(env, r.match);
      if (!m) return wrap("related match", m.error());
      r.match_prog = std::move(*m);
    }
  }

  if (!d.summary.empty()) {
    auto s = compileStr(env, d.summary);
    if (!s) return wrap("summary", s.error());
    d.summary_prog = std::move(*s);
  }

  if (d.prometheus) {
    auto& queries = d.prometheus->queries;
    if (queries.empty()) return base::Fail("prometheus: at least one query is required");
    // Visited in name order, so the reported query does not depend on the file's order.
    for (auto& [name, q] : queries) {
      if (!isIdent(name)) {
        return base::Fail(fmt::format(
            "prometheus query name {} must be a bare identifier [a-zA-Z_][a-zA-Z0-9_]* — it is "
            "read as prom.{}",
            Quote(name), name));
      }
      if (TrimSpace(q.query).empty()) {
        return base::Fail(fmt::format("prometheus query {}: an expression is required", Quote(name)));
      }
      if (!q.by.empty() && q.query.find("${") != std::string::npos) {
        return base::Fail(fmt::format(
            "prometheus query {}: a shared query (by: set) runs once for the whole table and "
            "cannot use ${{…}} placeholders — put the identity in `key` instead",
            Quote(name)));
      }
      if (!q.by.empty() && q.key.empty()) q.key = "${name}";
      if (q.by.empty() && !q.key.empty()) {
        return base::Fail(fmt::format(
            "prometheus query {}: `key` only applies to a shared query — set `by` too, or drop it",
            Quote(name)));
      }
    }
  }
  return base::Ok();
}

base::Result<std::shared_ptr<const Registry>> Load(const std::string& dir) {
  auto names = engine::ListYAMLFiles(dir);
  if (!names) return base::Fail(names.error());

  auto env = newEnv();
  if (!env) return base::Fail(env.error());

  auto reg = std::make_shared<Registry>();
  for (const auto& name : *names) {
    // The path as read errors name it: the directory and the name joined, then cleaned.
    auto p = loadFile(*env, (fs::path(dir) / name).lexically_normal().string());
    if (!p) return base::Fail(base::Wrap(name, p.error()));
    for (const auto& d : (*p)->resources) {
      if (reg->by_gvk_.contains(d.gvk)) {
        return base::Fail(
            fmt::format("{}: gvk {} is already defined by another pack", name, Quote(d.gvk)));
      }
      reg->by_gvk_.emplace(d.gvk, &d);
    }
    reg->packs_.push_back(std::move(*p));
  }
  return std::shared_ptr<const Registry>(std::move(reg));
}

// ---- registry lookups ----

const Descriptor* Registry::Descriptor(std::string_view gvk) const {
  auto it = by_gvk_.find(gvk);
  return it == by_gvk_.end() ? nullptr : it->second;
}

std::vector<const Descriptor*> Registry::Kinds() const {
  std::vector<const pack::Descriptor*> out;
  for (const auto& [gvk, d] : by_gvk_) out.push_back(d);  // the map is ordered by gvk
  return out;
}

std::vector<const Page*> Registry::Pages() const {
  std::vector<const Page*> out;
  for (const auto& p : packs_)
    for (const auto& pg : p->pages) out.push_back(&pg);
  return out;
}

namespace {
template <typename T, typename Get>
const T* ByRef(const std::vector<std::unique_ptr<const Pack>>& packs, std::string_view ref,
               Get get) {
  std::size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string_view pack_id = ref.substr(0, slash);
  std::string_view id = ref.substr(slash + 1);
  // Pack ids need not be unique: keep searching later packs with the same id.
  for (const auto& p : packs) {
    if (p->pack != pack_id) continue;
    for (const auto& item : get(*p)) {
      if (item.id == id) return &item;
    }
  }
  return nullptr;
}
}  // namespace

const Page* Registry::PageByRef(std::string_view ref) const {
  return ByRef<Page>(packs_, ref, [](const Pack& p) -> const std::vector<Page>& { return p.pages; });
}

const Tab* Registry::TabByRef(std::string_view ref) const {
  return ByRef<Tab>(packs_, ref, [](const Pack& p) -> const std::vector<Tab>& { return p.tabs; });
}

std::vector<const Tab*> Registry::TabsFor(std::string_view gvk) const {
  std::vector<const Tab*> out;
  for (const auto& p : packs_) {
    for (const auto& t : p->tabs) {
      if (std::find(t.kinds.begin(), t.kinds.end(), gvk) != t.kinds.end()) out.push_back(&t);
    }
  }
  return out;
}

std::vector<std::string> Registry::AtlasHide() const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : packs_) {
    if (!p->atlas) continue;
    for (const auto& h : p->atlas->hide) {
      if (seen.insert(h).second) out.push_back(h);
    }
  }
  return out;
}

std::vector<const Column*> Descriptor::ExtendColumns() const {
  std::vector<const Column*> out;
  for (const auto& c : columns)
    if (c.extend) out.push_back(&c);
  return out;
}

const std::map<std::string, PromQuery>* Descriptor::PromQueries() const {
  return prometheus ? &prometheus->queries : nullptr;
}

}  // namespace torvane::pack
