#include "src/engine/pack/render.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "lib/base/files.h"
#include "lib/base/goformat.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/yaml.h"
#include "src/engine/celobj/celobj.h"
#include "src/engine/pack/internal.h"

namespace torvane::pack {
namespace json = boost::json;

namespace {

constexpr std::string_view kUsage = "usage: torvaned packs render --packs DIR [FILE ...]";

// ---- options, parsed the way Go's flag package does with ContinueOnError ----

void PrintDefaults(std::ostream& err) {
  err << "Usage of packs render:\n"
      << "  -packs string\n"
      << "    \tdirectory of *.yaml resource packs\n";
}

// Parses the options of `packs render`; returns the file arguments.
base::Result<std::vector<std::string>> ParseFlags(const std::vector<std::string>& args,
                                                  std::size_t first, std::string& packs,
                                                  std::ostream& err) {
  auto fail = [&err](std::string msg) -> base::Result<std::vector<std::string>> {
    err << msg << "\n";
    PrintDefaults(err);
    return base::Fail(std::move(msg));
  };
  std::size_t i = first;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "packs") {
      if (name == "help" || name == "h") {
        PrintDefaults(err);
        return base::Fail("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    packs = *value;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// ---- output ----

std::string StringField(const json::object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// Go's %-*s: pads with blanks on the right to `width` characters; longer text is kept whole.
std::string Pad(std::string_view s, std::size_t width) {
  std::size_t n = base::RuneCount(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Numbers as a generic decoder into a map of interface values holds them: all doubles.
void NumbersToDoubles(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case json::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case json::kind::array:
      for (auto& e : v.get_array()) NumbersToDoubles(e);
      break;
    case json::kind::object:
      for (auto& kv : v.get_object()) NumbersToDoubles(kv.value());
      break;
    default: break;
  }
}


// The short age of an RFC 3339 creation time at `now`; nullopt when the text is not such a time.
// Years outside what the clock's nanosecond time points hold are settled without converting
// them: a far-future time is 0s old, a far-past one as old as the longest duration.
std::optional<std::string> AgeOf(const std::string& created, base::SysTime now) {
  if (created.empty()) return std::nullopt;
  int year = -1;
  if (created.size() >= 5 && created[4] == '-' &&
      std::all_of(created.begin(), created.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    year = std::stoi(created.substr(0, 4));
  }
  if (year >= 0 && (year < 1700 || year > 2200)) {
    if (!base::ParseRFC3339("2000" + created.substr(4))) return std::nullopt;
    if (year > 2200) return durShort(std::chrono::nanoseconds(0));
    return durShort(std::chrono::nanoseconds::max());
  }
  auto t = base::ParseRFC3339(created);
  if (!t) return std::nullopt;
  return durShort(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *t));
}

}  // namespace

std::string trimFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::vector<const json::value*> flatten(const json::value& value) {
  std::vector<const json::value*> out;
  if (!value.is_object()) return out;
  const json::object& doc = value.get_object();
  auto kind = doc.find("kind");
  auto items = doc.find("items");
  if (kind != doc.end() && kind->value().is_string() && kind->value().get_string().ends_with("List") &&
      items != doc.end() && items->value().is_array()) {
    for (const auto& e : items->value().get_array()) {
      if (e.is_object()) out.push_back(&e);
    }
    return out;
  }
  out.push_back(&value);
  return out;
}

void renderOne(const json::value& value, const Registry& reg, base::SysTime now,
               std::ostream& out) {
  static const json::object kEmpty;
  const json::object& obj = value.is_object() ? value.get_object() : kEmpty;
  std::string gvk = StringField(obj, "apiVersion") + "/" + StringField(obj, "kind");
  const json::object* meta = nullptr;
  if (auto it = obj.find("metadata"); it != obj.end() && it->value().is_object()) {
    meta = &it->value().get_object();
  }
  std::string name = meta ? StringField(*meta, "name") : "";
  std::string ns = meta ? StringField(*meta, "namespace") : "";
  std::string id = ns.empty() ? name : ns + "/" + name;
  out << "\n── " << gvk << "  " << id << " ──\n";

  const Descriptor* d = reg.Descriptor(gvk);
  if (d == nullptr) {
    out << "  (no descriptor for " << gvk << ")\n";
    return;
  }

  EvalContext ctx;
  ctx.now = now;
  if (meta) {
    std::string created = StringField(*meta, "creationTimestamp");
    if (auto age = AgeOf(created, now)) ctx.vars["age"] = cel::Value::String(*age);
  }

  cel::Value object = celobj::FromJSON(value);
  auto cells = d->Cells(object, ctx);
  std::size_t width = 0;
  for (const auto& c : cells) width = std::max(width, base::RuneCount(c.name));

  for (const auto& c : cells) {
    std::string line = "  " + Pad(c.name, width) + "  " + c.text;
    if (c.bar) line += "  [" + trimFloat(c.use) + " of " + trimFloat(c.cap) + "]";
    if (!c.tone.empty() && c.tone != "muted") line += "  " + c.tone;
    out << line << "\n";
  }
  if (auto h = d->Assess(object, ctx)) {
    std::string text = h->ok ? "✓ OK" : "✗ " + h->severity + "  " + h->message;
    out << "  " << Pad("health", width) << "  " << text << "\n";
  }
  for (const auto& e : d->Edges(object, ctx)) {
    out << "  " << Pad("→", width) << "  → " << e.to_gvk << " " << e.name << " (" << e.rel
        << ")\n";
  }
  if (std::string s = d->Summarize(object, ctx); !s.empty()) {
    out << "  " << Pad("summary", width) << "  " << s << "\n";
  }
}

base::Status renderStream(std::istream& in, const Registry& reg, std::ostream& out) {
  yaml::StreamDecoder dec(in);
  base::SysTime now = std::chrono::system_clock::now();
  int rendered = 0;
  for (;;) {
    auto doc = dec.Next();
    if (!doc) return base::Fail(doc.error());
    if (!doc->has_value()) break;
    json::value& v = **doc;
    if (v.is_null()) continue;
    if (!v.is_object()) {
      return base::Fail(yaml::TypeError(v, "", "map[string]interface {}"));
    }
    if (v.get_object().empty()) continue;
    NumbersToDoubles(v);
    for (const json::value* o : flatten(v)) {
      renderOne(*o, reg, now, out);
      ++rendered;
    }
  }
  if (rendered == 0) out << "no resources on input\n";
  out.flush();
  return base::Ok();
}

base::Status runPacks(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                      std::ostream& err) {
  if (args.empty() || args[0] != "render") return base::Fail(std::string(kUsage));
  std::string packs;
  auto files = ParseFlags(args, 1, packs, err);
  if (!files) return base::Fail(files.error());
  if (packs.empty()) return base::Fail("--packs DIR is required");
  auto reg = Load(packs);
  if (!reg) return base::Fail(base::Wrap("load packs", reg.error()));
  if (files->empty()) return renderStream(in, **reg, out);
  for (const auto& f : *files) {
    std::error_code ec;
    if (std::filesystem::is_directory(f, ec)) return base::Fail(fmt::format("read {}: is a directory", f));
    std::ifstream file(f, std::ios::binary);
    if (!file) return base::Fail(fmt::format("open {}: {}", f, base::ErrnoText(errno)));
    auto st = renderStream(file, **reg, out);
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace torvane::pack
