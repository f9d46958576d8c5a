// The lenient reader of the Prometheus text exposition format.
#include <cmath>
#include <unordered_map>

#include <boost/json.hpp>

#include "lib/base/goformat.h"
#include "src/engine/userfiles.h"
#include "src/kube/scrape/scrape.h"

namespace torvane::scrape {

namespace json = boost::json;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

std::string_view SkipBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

// The leading run of name characters, not starting with a digit ("" when there is none).
std::string_view LeadingName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return {};
  std::size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return s.substr(0, i);
}

// Splits off the first word (separated by spaces and tabs); the rest loses its leading blanks.
std::pair<std::string_view, std::string_view> Cut(std::string_view s) {
  s = SkipBlanks(s);
  std::size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return {s.substr(0, i), SkipBlanks(s.substr(i))};
}

std::string UnescapeHelp(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == '\\') {
        out.push_back('\\');
        ++i;
        continue;
      }
      if (s[i + 1] == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads a quoted label value from just after its opening quote; `s` moves past the closing quote.
// Fails on a backslash ending the line and on a missing closing quote.
bool ReadQuoted(std::string_view& s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 >= s.size()) return false;
    i += s[i] == '\\' ? 2 : 1;
  }
  if (i >= s.size()) return false;
  out = UnescapeLabelValue(s.substr(0, i));
  s.remove_prefix(i + 1);
  return true;
}

// Reads a label set from its "{"; `s` moves past the "}".
bool ParseLabels(std::string_view& s, std::map<std::string, std::string>& labels) {
  s.remove_prefix(1);
  std::string value;
  while (true) {
    s = SkipBlanks(s);
    if (s.empty()) return false;
    if (s[0] == '}') {
      s.remove_prefix(1);
      return true;
    }
    const std::string_view name = LeadingName(s);
    if (name.empty()) return false;
    s = SkipBlanks(s.substr(name.size()));
    if (s.empty() || s[0] != '=') return false;
    s = SkipBlanks(s.substr(1));
    if (s.empty() || s[0] != '"') return false;
    s.remove_prefix(1);
    if (!ReadQuoted(s, value)) return false;
    labels.insert_or_assign(std::string(name), std::move(value));
    s = SkipBlanks(s);
    if (!s.empty() && s[0] == ',') s.remove_prefix(1);
  }
}

// One sample line: its name and sample, or nullopt when it does not read.
std::optional<std::pair<std::string_view, Sample>> ParseSample(std::string_view line) {
  const std::string_view name = LeadingName(line);
  if (name.empty()) return std::nullopt;
  std::string_view rest = line.substr(name.size());
  Sample sample;
  if (!rest.empty() && rest[0] == '{' && !ParseLabels(rest, sample.Labels)) return std::nullopt;
  rest = SkipBlanks(rest);
  std::size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) ++end;
  if (end == 0) return std::nullopt;
  // Go's ParseFloat also reads the format's own spellings "+Inf", "-Inf" and "NaN".
  auto v = base::ParseFloat(rest.substr(0, end));
  if (!v) return std::nullopt;
  sample.Value = *v;
  return std::make_pair(name, std::move(sample));
}

// Family names are looked up by view, without a copy per line.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

json::value NumberValue(double v) {
  if (std::isnan(v)) return json::string("NaN");
  if (std::isinf(v)) return json::string(v > 0 ? "+Inf" : "-Inf");
  return json::value(v);
}

}  // namespace

std::string UnescapeLabelValue(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char e = raw[++i];
    if (e == '"' || e == '\\') {
      out.push_back(e);
    } else if (e == 'n') {
      out.push_back('\n');
    } else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  return out;
}

std::vector<Metric> ParseText(std::string_view text) {
  std::vector<Metric> families;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;
  auto family = [&](std::string_view name) -> Metric& {
    auto it = index.find(name);
    if (it != index.end()) return families[it->second];
    index.emplace(std::string(name), families.size());
    families.push_back(Metric{std::string(name), {}, {}, {}});
    return families.back();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos >= kMaxLineBytes) break;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = engine::TrimSpace(line);
    if (line.empty()) continue;
    if (line[0] == '#') {
      auto [word, rest] = Cut(engine::TrimSpace(line.substr(1)));
      if (word != "HELP" && word != "TYPE") continue;
      auto [name, after] = Cut(rest);
      if (name.empty()) continue;
      if (word == "HELP") {
        family(name).Help = UnescapeHelp(engine::TrimSpace(after));
      } else {
        family(name).Type = LowerASCII(Cut(after).first);
      }
      continue;
    }
    if (auto s = ParseSample(line)) family(s->first).Samples.push_back(std::move(s->second));
  }
  std::erase_if(families, [](const Metric& m) { return m.Samples.empty(); });
  return families;
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Sample& s) {
  json::object o;
  if (!s.Labels.empty()) {
    json::object labels;
    for (const auto& [k, v] : s.Labels) labels[k] = base::CoerceUTF8(v);  // names are ASCII
    o["labels"] = std::move(labels);
  }
  o["value"] = NumberValue(s.Value);
  jv = std::move(o);
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Metric& m) {
  json::object o;
  o["name"] = m.Name;
  if (!m.Type.empty()) o["type"] = base::CoerceUTF8(m.Type);
  if (!m.Help.empty()) o["help"] = base::CoerceUTF8(m.Help);
  json::array samples;
  samples.reserve(m.Samples.size());
  for (const auto& s : m.Samples) samples.push_back(json::value_from(s));
  o["samples"] = std::move(samples);
  jv = std::move(o);
}

}  // namespace torvane::scrape
