#include "lib/yaml/yaml.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "lib/base/goformat.h"

namespace torvane::yaml {
namespace json = boost::json;

namespace {

// ---- scalar resolution (YAML 1.1 as the Kubernetes tooling reads it) ----

enum class Kind { kNull, kBool, kInt, kUint, kFloat, kStr, kMerge };

struct Scalar {
  Kind kind = Kind::kStr;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

bool IsDigitIn(char c, int base) {
  if (base <= 10) return c >= '0' && c < '0' + base;
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Unsigned magnitude of an integer literal in Go's base-0 syntax (0x, 0o, 0b, leading 0 = octal).
bool ParseMagnitude(std::string_view s, std::uint64_t& out) {
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!IsDigitIn(c, base)) return false;
    std::uint64_t d = DigitValue(c);
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

bool ParseGoInt(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t m = 0;
  if (!ParseMagnitude(s, m)) return false;
  if (neg) {
    if (m > std::uint64_t{1} << 63) return false;
    out = m == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(m);
  } else {
    if (m > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(m);
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYAMLStyleFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

bool ParseFloatText(std::string_view s, double& out) {
  std::string tmp(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size()) return false;
  if (std::isinf(v)) return false;  // out of range
  out = v;
  return true;
}

Scalar ResolvePlain(std::string_view in) {
  Scalar r;
  static const std::unordered_map<std::string_view, Scalar> kMap = [] {
    std::unordered_map<std::string_view, Scalar> m;
    auto b = [](bool v) {
      Scalar s;
      s.kind = Kind::kBool;
      s.b = v;
      return s;
    };
    auto f = [](double v) {
      Scalar s;
      s.kind = Kind::kFloat;
      s.f = v;
      return s;
    };
    for (auto t : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})
      m[t] = b(true);
    for (auto t : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})
      m[t] = b(false);
    for (auto t : {"", "~", "null", "Null", "NULL"}) m[t] = Scalar{Kind::kNull};
    for (auto t : {".nan", ".NaN", ".NAN"}) m[t] = f(std::numeric_limits<double>::quiet_NaN());
    for (auto t : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
      m[t] = f(std::numeric_limits<double>::infinity());
    for (auto t : {"-.inf", "-.Inf", "-.INF"}) m[t] = f(-std::numeric_limits<double>::infinity());
    m["<<"] = Scalar{Kind::kMerge};
    return m;
  }();
  char hint = 'N';
  if (!in.empty()) {
    char c = in[0];
    if (c == '+' || c == '-') {
      hint = 'S';
    } else if (c >= '0' && c <= '9') {
      hint = 'D';
    } else if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) {
      hint = 'M';
    } else if (c == '.') {
      hint = '.';
    } else if (c == '<') {
      hint = 'M';
    } else {
      hint = 0;
    }
  }
  if (hint == 0) return r;
  if (auto it = kMap.find(in); it != kMap.end()) return it->second;
  if (hint == '.') {
    double f = 0;
    if (IsYAMLStyleFloat(in) && ParseFloatText(in, f)) {
      r.kind = Kind::kFloat;
      r.f = f;
    }
    return r;
  }
  if (hint == 'D' || hint == 'S') {
    std::string plain;
    plain.reserve(in.size());
    for (char c : in)
      if (c != '_') plain += c;
    std::int64_t i = 0;
    if (ParseGoInt(plain, i)) {
      r.kind = Kind::kInt;
      r.i = i;
      return r;
    }
    std::uint64_t u = 0;
    if (!plain.empty() && plain[0] != '+' && plain[0] != '-' && ParseMagnitude(plain, u)) {
      r.kind = Kind::kUint;
      r.u = u;
      return r;
    }
    double f = 0;
    if (IsYAMLStyleFloat(plain) && ParseFloatText(plain, f)) {
      r.kind = Kind::kFloat;
      r.f = f;
      return r;
    }
  }
  return r;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---- document builder ----

struct Abort {
  base::Error err;
};

[[noreturn]] void Throw(const YAML::Mark& mark, std::string msg) {
  if (mark.is_null() || mark.line < 0) throw Abort{base::Error("yaml: " + msg)};
  throw Abort{base::Error(fmt::format("yaml: line {}: {}", mark.line + 1, msg))};
}

std::size_t CountNodes(const json::value& v) {
  std::size_t n = 1;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) n += CountNodes(e);
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) n += CountNodes(kv.value());
  }
  return n;
}

class Builder : public YAML::EventHandler {
 public:
  Builder(Keys keys, std::size_t budget) : keys_(keys), budget_(budget) {}

  json::value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Scalar s;
    s.kind = Kind::kNull;
    Value(mark, anchor, s, "null");
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Throw(mark, "unknown anchor referenced");
    Spend(mark, it->second.second);
    const json::value& v = it->second.first;
    if (AwaitingKey()) {
      SetKey(mark, KeyOfValue(mark, v), false);
      return;
    }
    Place(mark, json::value(v), 0, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Scalar s;
    if (tag == "?") {
      s = ResolvePlain(value);
    } else if (tag.starts_with(kTagPrefix)) {
      std::string_view want = std::string_view(tag).substr(kTagPrefix.size());
      if (want == "str" || want == "binary" || want == "timestamp") {
        s.kind = Kind::kStr;
      } else {
        s = ResolvePlain(value);
        bool ok = (want == "int" && (s.kind == Kind::kInt || s.kind == Kind::kUint)) ||
                  (want == "bool" && s.kind == Kind::kBool) ||
                  (want == "null" && s.kind == Kind::kNull) ||
                  (want == "merge" && s.kind == Kind::kMerge) ||
                  (want == "float" && (s.kind == Kind::kFloat || s.kind == Kind::kInt ||
                                       s.kind == Kind::kUint));
        if (want == "float" && s.kind == Kind::kInt) {
          s.kind = Kind::kFloat;
          s.f = static_cast<double>(s.i);
        } else if (want == "float" && s.kind == Kind::kUint) {
          s.kind = Kind::kFloat;
          s.f = static_cast<double>(s.u);
        }
        if (!ok && (want == "int" || want == "bool" || want == "null" || want == "merge" ||
                    want == "float")) {
          Throw(mark, fmt::format("cannot decode !!{} `{}` as a !!{}", KindTag(s.kind), value,
                                  want));
        }
        if (!ok) s = Scalar{};
      }
    } else {
      s.kind = Kind::kStr;  // quoted, block, or an application tag
    }
    Value(mark, anchor, s, value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    bool is_map = false;
    json::value value;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    std::size_t nodes = 1;
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
    YAML::Mark key_mark;
    std::vector<json::value> merges;
  };

  static std::string_view KindTag(Kind k) {
    switch (k) {
      case Kind::kNull: return "null";
      case Kind::kBool: return "bool";
      case Kind::kInt:
      case Kind::kUint: return "int";
      case Kind::kFloat: return "float";
      case Kind::kMerge: return "merge";
      case Kind::kStr: break;
    }
    return "str";
  }

  bool AwaitingKey() const {
    return !stack_.empty() && stack_.back().is_map && !stack_.back().have_key;
  }

  void Spend(const YAML::Mark& mark, std::size_t n) {
    if (n > budget_) Throw(mark, "document contains excessive aliasing");
    budget_ -= n;
  }

  std::string KeyOfValue(const YAML::Mark& mark, const json::value& v) {
    switch (v.kind()) {
      case json::kind::string: return std::string(v.get_string());
      case json::kind::bool_: return v.get_bool() ? "true" : "false";
      case json::kind::int64: return std::to_string(v.get_int64());
      case json::kind::double_: return KeyOfFloat(v.get_double());
      default: break;
    }
    Throw(mark, fmt::format("unsupported map key of type {}", KindName(v)));
  }

  static std::string KeyOfFloat(double f) {
    if (std::isnan(f)) return ".nan";
    if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
    return FormatFloat32G(f);
  }

  static std::string_view KindName(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null: return "null";
      case json::kind::bool_: return "bool";
      case json::kind::int64: return "int";
      case json::kind::uint64: return "uint64";
      case json::kind::double_: return "float64";
      case json::kind::string: return "string";
      case json::kind::array: return "sequence";
      case json::kind::object: return "mapping";
    }
    return "value";
  }

  void SetKey(const YAML::Mark& mark, std::string key, bool merge) {
    Frame& f = stack_.back();
    f.have_key = true;
    f.key_is_merge = merge;
    f.key = std::move(key);
    f.key_mark = mark;
  }

  void Value(const YAML::Mark& mark, YAML::anchor_t anchor, const Scalar& s,
             const std::string& text) {
    Spend(mark, 1);
    if (AwaitingKey()) {
      if (anchor != 0) anchors_[anchor] = {ScalarJSON(mark, s, text, true), 1};
      switch (s.kind) {
        case Kind::kMerge: SetKey(mark, "<<", true); return;
        case Kind::kNull: Throw(mark, "unsupported map key of type null");
        case Kind::kUint: Throw(mark, "unsupported map key of type uint64");
        case Kind::kBool: SetKey(mark, s.b ? "true" : "false", false); return;
        case Kind::kInt: SetKey(mark, std::to_string(s.i), false); return;
        case Kind::kFloat: SetKey(mark, KeyOfFloat(s.f), false); return;
        case Kind::kStr: SetKey(mark, text, false); return;
      }
    }
    json::value v = ScalarJSON(mark, s, text, false);
    Place(mark, std::move(v), anchor, 1);
  }

  json::value ScalarJSON(const YAML::Mark& mark, const Scalar& s, const std::string& text,
                         bool lax) {
    switch (s.kind) {
      case Kind::kNull: return nullptr;
      case Kind::kBool: return s.b;
      case Kind::kInt: return s.i;
      case Kind::kUint: return s.u;
      case Kind::kFloat:
        if (!lax && (std::isnan(s.f) || std::isinf(s.f))) {
          Throw(mark, fmt::format("json: unsupported value: {}",
                                  std::isnan(s.f) ? "NaN" : (s.f > 0 ? "+Inf" : "-Inf")));
        }
        return s.f;
      case Kind::kMerge:
      case Kind::kStr: break;
    }
    return json::string(text);
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool is_map) {
    if (AwaitingKey()) Throw(mark, "unsupported map key of type " +
                                       std::string(is_map ? "mapping" : "sequence"));
    Spend(mark, 1);
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    f.mark = mark;
    if (is_map) {
      f.value = json::object();
    } else {
      f.value = json::array();
    }
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_map) {
      auto& obj = f.value.get_object();
      for (const auto& src : f.merges) {
        for (const auto& kv : src.get_object()) {
          if (!obj.contains(kv.key())) obj.emplace(kv.key(), kv.value());
        }
      }
    }
    Place(f.mark, std::move(f.value), f.anchor, f.nodes);
  }

  void Place(const YAML::Mark& mark, json::value v, YAML::anchor_t anchor, std::size_t nodes) {
    if (nodes == 0) nodes = CountNodes(v);
    if (anchor != 0) anchors_[anchor] = {v, nodes};
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    top.nodes += nodes;
    if (!top.is_map) {
      top.value.get_array().push_back(std::move(v));
      return;
    }
    top.have_key = false;
    if (top.key_is_merge) {
      if (v.is_object()) {
        top.merges.push_back(std::move(v));
      } else if (v.is_array() &&
                 std::all_of(v.get_array().begin(), v.get_array().end(),
                             [](const json::value& e) { return e.is_object(); })) {
        for (auto& e : v.get_array()) top.merges.push_back(std::move(e));
      } else {
        Throw(top.key_mark, "map merge requires map or sequence of maps as the value");
      }
      return;
    }
    auto& obj = top.value.get_object();
    if (obj.contains(top.key)) {
      if (keys_ == Keys::kRefuseRepeat) {
        Throw(top.key_mark, fmt::format("key {} already set in map", base::Quote(top.key)));
      }
      obj[top.key] = std::move(v);
      return;
    }
    obj.emplace(top.key, std::move(v));
    (void)mark;
  }

  Keys keys_;
  std::size_t budget_;
  std::vector<Frame> stack_;
  json::value root_;
  std::unordered_map<YAML::anchor_t, std::pair<json::value, std::size_t>> anchors_;
};

}  // namespace

base::Result<json::value> ToJSON(std::string_view text, Keys keys) {
  // A document without aliases yields at most about one node per byte; aliases may multiply that
  // tenfold before the document counts as an alias bomb.
  std::size_t budget = 10 * text.size() + 10000;
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    Builder b(keys, budget);
    if (!parser.HandleNextDocument(b)) return json::value(nullptr);
    return b.Take();
  } catch (const Abort& a) {
    return base::Fail(a.err);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail("yaml: " + e.msg);
    return base::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
}

// ---- stream decoder ----

StreamDecoder::StreamDecoder(std::istream& in, std::size_t peek) : in_(in), peek_(peek) {}

namespace {
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

base::Result<std::optional<json::value>> StreamDecoder::Next() {
  if (failed_) return base::Fail(*failed_);
  if (!started_) {
    started_ = true;
    // Look at up to `peek_` bytes to tell JSON from YAML.
    std::string head(peek_, '\0');
    in_.read(head.data(), static_cast<std::streamsize>(peek_));
    head.resize(static_cast<std::size_t>(in_.gcount()));
    if (static_cast<std::size_t>(in_.gcount()) < peek_) eof_ = true;
    pending_ = std::move(head);
    std::size_t i = 0;
    while (i < pending_.size() && IsSpace(pending_[i])) ++i;
    json_ = i < pending_.size() && pending_[i] == '{';
  }
  base::Result<std::optional<json::value>> r;
  if (json_) {
    r = NextJSON();
  } else {
    auto chunk = NextYAMLChunk();
    if (!chunk) {
      r = base::Fail(chunk.error());
    } else if (!chunk->has_value()) {
      r = std::optional<json::value>();
    } else {
      auto v = ToJSON(**chunk, Keys::kLastWins);
      if (!v) {
        r = base::Fail(v.error());
      } else {
        r = std::optional<json::value>(std::move(*v));
      }
    }
  }
  if (!r) failed_ = r.error();
  return r;
}

base::Result<std::optional<std::string>> StreamDecoder::NextYAMLChunk() {
  std::string buffer;
  for (;;) {
    // One line, with its line feed when it has one.
    std::string line;
    bool at_eof = false;
    for (;;) {
      std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        line.append(pending_, 0, nl + 1);
        pending_.erase(0, nl + 1);
        break;
      }
      line += pending_;
      pending_.clear();
      if (eof_) {
        at_eof = true;
        break;
      }
      char buf[4096];
      in_.read(buf, sizeof buf);
      std::streamsize got = in_.gcount();
      if (got < static_cast<std::streamsize>(sizeof buf)) eof_ = true;
      pending_.assign(buf, static_cast<std::size_t>(got));
      if (in_.bad()) return base::Fail("read: input error");
    }
    if (!line.empty()) ++line_;
    if (line.starts_with("---")) {
      std::string_view rest = std::string_view(line).substr(3);
      while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
      if (!rest.empty() && rest.front() != '#') {
        return base::Fail(fmt::format("invalid Yaml document separator: {}", rest));
      }
      if (!buffer.empty()) return std::optional<std::string>(std::move(buffer));
      if (at_eof) return std::optional<std::string>();
      continue;
    }
    if (at_eof) {
      buffer += line;
      if (!buffer.empty()) return std::optional<std::string>(std::move(buffer));
      return std::optional<std::string>();
    }
    buffer += line;
  }
}

base::Result<std::optional<json::value>> StreamDecoder::NextJSON() {
  // JSON values follow one another; the rest of the input is read at once.
  if (!eof_) {
    std::ostringstream rest;
    rest << in_.rdbuf();
    pending_ += rest.str();
    eof_ = true;
  }
  std::size_t i = 0;
  while (i < pending_.size() && IsJSONSpace(pending_[i])) ++i;
  pending_.erase(0, i);
  if (pending_.empty()) return std::optional<json::value>();
  json::parse_options opt;
  opt.max_depth = 10000;
  json::stream_parser p({}, opt);
  boost::system::error_code ec;
  std::size_t used = p.write_some(pending_.data(), pending_.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    return base::Fail(fmt::format("json: {} at offset {}", ec.message(), used));
  }
  json::value v = p.release();
  pending_.erase(0, used);
  return std::optional<json::value>(std::move(v));
}

// ---- writer ----

namespace {

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // Text that a reader would resolve to something other than this string.
  Scalar r = ResolvePlain(s);
  if (r.kind != Kind::kStr) return true;
  if (s.starts_with("---") || s.starts_with("...")) return true;
  if (IsSpace(s.front()) || IsSpace(s.back())) return true;
  static constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  char c0 = s[0];
  bool followed_by_space = s.size() == 1 || s[1] == ' ' || s[1] == '\t';
  if (kIndicators.find(c0) != std::string_view::npos) return true;
  if ((c0 == '-' || c0 == '?' || c0 == ':') && followed_by_space) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '\t')) return true;
    if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return true;
  }
  return false;
}

bool NeedsDoubleQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (ResolvePlain(s).kind != Kind::kStr) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

bool LiteralOK(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

void WriteString(std::string& out, std::string_view s, int indent, bool allow_block = true) {
  if (allow_block && s.find('\n') != std::string_view::npos && LiteralOK(s)) {
    out += "|";
    // An indentation indicator when the first non-empty line begins with a blank, which the
    // reader would otherwise take as indentation.
    std::size_t first = s.find_first_not_of('\n');
    if (first != std::string_view::npos && s[first] == ' ') out += "2";
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    if (trailing == 0) {
      out += "-";
    } else if (trailing > 1 || trailing == s.size()) {
      out += "+";  // a lone line break has no content line to clip back to
    }
    std::string_view body = s.substr(0, s.size() - trailing);
    std::string pad(indent + 2, ' ');
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? body.size() - start
                                                                              : nl - start);
      out += '\n';
      if (!line.empty()) out += pad;
      out += line;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    for (std::size_t i = 1; i < trailing; ++i) out += '\n';
    return;
  }
  if (!NeedsQuotes(s)) {
    out += s;
  } else if (NeedsDoubleQuotes(s)) {
    out += DoubleQuoted(s);
  } else {
    out += SingleQuoted(s);
  }
}

void WriteScalar(std::string& out, const json::value& v, int indent) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? ".inf" : "-.inf";
      } else {
        out += base::FormatFloatG(d);
      }
      break;
    }
    case json::kind::string: WriteString(out, v.get_string(), indent); break;
    case json::kind::array: out += "[]"; break;
    case json::kind::object: out += "{}"; break;
  }
}

bool IsBlock(const json::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

void WriteNode(std::string& out, const json::value& v, int indent, bool inline_first);

void WriteObject(std::string& out, const json::object& obj, int indent, bool inline_first) {
  std::vector<const json::key_value_pair*> entries;
  for (const auto& kv : obj) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(),
            [](auto* a, auto* b) { return a->key() < b->key(); });
  bool first = true;
  for (const auto* kv : entries) {
    if (!(first && inline_first)) out += std::string(indent, ' ');
    first = false;
    WriteString(out, kv->key(), indent, false);
    out += ':';
    const json::value& val = kv->value();
    if (val.is_object() && !val.get_object().empty()) {
      out += '\n';
      WriteObject(out, val.get_object(), indent + 2, false);
    } else if (val.is_array() && !val.get_array().empty()) {
      out += '\n';
      WriteNode(out, val, indent, false);
    } else {
      out += ' ';
      WriteScalar(out, val, indent);
      out += '\n';
    }
  }
}

void WriteNode(std::string& out, const json::value& v, int indent, bool inline_first) {
  if (v.is_object() && !v.get_object().empty()) {
    WriteObject(out, v.get_object(), indent, inline_first);
    return;
  }
  if (v.is_array() && !v.get_array().empty()) {
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!(first && inline_first)) out += std::string(indent, ' ');
      first = false;
      out += "- ";
      if (IsBlock(e)) {
        WriteNode(out, e, indent + 2, true);
      } else {
        WriteScalar(out, e, indent);
        out += '\n';
      }
    }
    return;
  }
  WriteScalar(out, v, indent);
  out += '\n';
}

}  // namespace

std::string FromJSON(const json::value& v) {
  std::string out;
  WriteNode(out, v, 0, false);
  return out;
}

std::string FormatFloat32G(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  float f = static_cast<float>(v);
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Shortest digits of the float32, then laid out as Go's %g does: exponent form when the decimal
  // exponent is below -4 or at least 6.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string e(buf, res.ptr);  // shortest round-trip digits, e.g. "1.5e+00"
  bool neg = false;
  std::size_t pos = 0;
  if (e[0] == '-') {
    neg = true;
    pos = 1;
  }
  std::size_t epos = e.find('e');
  std::string mant = e.substr(pos, epos - pos);
  int exp = std::stoi(e.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return neg ? "-0" : "0";
  std::string out = neg ? "-" : "";
  const int eprec = 6;  // Go uses precision 6 for this decision in shortest mode
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out += std::string(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits + std::string(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  return out;
}

}  // namespace torvane::yaml
