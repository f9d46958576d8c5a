#include "lib/k8s/labels.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace torvane::k8s {
namespace {

using base::Error;
using base::Fail;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool IsQualifiedNamePart(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A lower-case RFC 1123 subdomain of at most 253 characters.
bool IsDnsSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return false;
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
    for (char c : label) {
      if (!lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

constexpr std::string_view kNameRule =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

class MapLabels final : public LabelSource {
 public:
  explicit MapLabels(const std::map<std::string, std::string>& m) : m_(m) {}
  std::optional<std::string_view> Get(std::string_view key) const override {
    auto it = m_.find(std::string(key));
    if (it == m_.end()) return std::nullopt;
    return std::string_view(it->second);
  }

 private:
  const std::map<std::string, std::string>& m_;
};

class ValueLabels final : public LabelSource {
 public:
  explicit ValueLabels(Value v) : v_(v) {}
  std::optional<std::string_view> Get(std::string_view key) const override {
    Value l = v_[key];
    if (!l || l.IsNull()) return std::nullopt;
    return l.String();
  }

 private:
  Value v_;
};

// ---------------------------------------------------------------------------------------------
// The string syntax.

enum class Tok {
  kError,
  kEnd,
  kClosedPar,
  kComma,
  kDoesNotExist,
  kDoubleEquals,
  kEquals,
  kGreaterThan,
  kIdentifier,
  kIn,
  kLessThan,
  kNotEquals,
  kNotIn,
  kOpenPar,
};

struct Item {
  Tok tok;
  std::string lit;
};

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpecial(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

std::optional<Tok> SymbolToken(std::string_view s) {
  if (s == ")") return Tok::kClosedPar;
  if (s == ",") return Tok::kComma;
  if (s == "!") return Tok::kDoesNotExist;
  if (s == "==") return Tok::kDoubleEquals;
  if (s == "=") return Tok::kEquals;
  if (s == ">") return Tok::kGreaterThan;
  if (s == "<") return Tok::kLessThan;
  if (s == "!=") return Tok::kNotEquals;
  if (s == "(") return Tok::kOpenPar;
  return std::nullopt;
}

std::vector<Item> Lex(std::string_view s) {
  std::vector<Item> items;
  std::size_t pos = 0;
  // A NUL byte ends the input, as in the API machinery's lexer.
  auto at = [&](std::size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
  while (true) {
    while (IsWhitespace(at(pos))) ++pos;
    const char ch = at(pos);
    if (ch == '\0') {
      items.push_back({Tok::kEnd, ""});
      return items;
    }
    if (IsSpecial(ch)) {
      std::string buffer;
      std::optional<Item> last;
      while (true) {
        const char c = at(pos);
        if (c == '\0' || !IsSpecial(c)) break;
        buffer.push_back(c);
        if (auto t = SymbolToken(buffer)) {
          last = Item{*t, buffer};
          ++pos;
        } else if (last) {
          break;
        } else {
          ++pos;
        }
      }
      if (!last) {
        items.push_back({Tok::kError, fmt::format("error expected: keyword found '{}'", buffer)});
        return items;
      }
      items.push_back(*last);
      continue;
    }
    std::size_t start = pos;
    while (at(pos) != '\0' && !IsWhitespace(at(pos)) && !IsSpecial(at(pos))) ++pos;
    std::string word(s.substr(start, pos - start));
    if (word == "in") {
      items.push_back({Tok::kIn, word});
    } else if (word == "notin") {
      items.push_back({Tok::kNotIn, word});
    } else {
      items.push_back({Tok::kIdentifier, word});
    }
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : items_(Lex(s)) {}

  base::Result<std::vector<Requirement>> Parse() {
    std::vector<Requirement> reqs;
    while (true) {
      auto [tok, lit] = Lookahead(true);
      switch (tok) {
        case Tok::kIdentifier:
        case Tok::kDoesNotExist: {
          auto r = ParseRequirement();
          if (!r) return Fail("unable to parse requirement: " + r.error().Message());
          reqs.push_back(std::move(*r));
          auto [t, l] = Consume(true);
          if (t == Tok::kEnd) return reqs;
          if (t == Tok::kComma) {
            auto [t2, l2] = Lookahead(true);
            if (t2 != Tok::kIdentifier && t2 != Tok::kDoesNotExist) {
              return Fail(fmt::format("found '{}', expected: identifier after ','", l2));
            }
            break;
          }
          return Fail(fmt::format("found '{}', expected: ',' or 'end of string'", l));
        }
        case Tok::kEnd:
          return reqs;
        default:
          return Fail(fmt::format("found '{}', expected: !, identifier, or 'end of string'", lit));
      }
    }
  }

 private:
  // In value positions the keywords "in" and "notin" are plain identifiers.
  std::pair<Tok, std::string> Lookahead(bool values) const {
    Item it = items_[std::min(pos_, items_.size() - 1)];
    if (values && (it.tok == Tok::kIn || it.tok == Tok::kNotIn)) it.tok = Tok::kIdentifier;
    return {it.tok, it.lit};
  }
  std::pair<Tok, std::string> Consume(bool values) {
    auto r = Lookahead(values);
    if (pos_ < items_.size() - 1) ++pos_;
    return r;
  }

  base::Result<Requirement> ParseRequirement() {
    SelectorOp op = SelectorOp::kEquals;
    bool unary = false;
    auto [tok, lit] = Consume(true);
    if (tok == Tok::kDoesNotExist) {
      op = SelectorOp::kDoesNotExist;
      unary = true;
      std::tie(tok, lit) = Consume(true);
    }
    if (tok != Tok::kIdentifier) {
      return Fail(fmt::format("found '{}', expected: identifier", lit));
    }
    if (auto st = ValidateLabelKey(lit); !st) return Fail(st.error());
    std::string key = lit;
    auto [next, next_lit] = Lookahead(true);
    if (next == Tok::kEnd || next == Tok::kComma) {
      if (!unary) op = SelectorOp::kExists;
      unary = true;
    }
    if (unary) return NewRequirement(key, op, {});
    auto [otok, olit] = Consume(false);
    switch (otok) {
      case Tok::kIn:
        op = SelectorOp::kIn;
        break;
      case Tok::kEquals:
        op = SelectorOp::kEquals;
        break;
      case Tok::kDoubleEquals:
        op = SelectorOp::kDoubleEquals;
        break;
      case Tok::kGreaterThan:
        op = SelectorOp::kGreaterThan;
        break;
      case Tok::kLessThan:
        op = SelectorOp::kLessThan;
        break;
      case Tok::kNotIn:
        op = SelectorOp::kNotIn;
        break;
      case Tok::kNotEquals:
        op = SelectorOp::kNotEquals;
        break;
      default:
        return Fail(fmt::format("found '{}', expected: in, notin, =, ==, !=, gt, lt", olit));
    }
    base::Result<std::vector<std::string>> values =
        (op == SelectorOp::kIn || op == SelectorOp::kNotIn) ? ParseValues() : ParseExactValue();
    if (!values) return Fail(values.error());
    return NewRequirement(key, op, std::move(*values));
  }

  base::Result<std::vector<std::string>> ParseValues() {
    auto [tok, lit] = Consume(true);
    if (tok != Tok::kOpenPar) return Fail(fmt::format("found '{}' expected: '('", lit));
    auto [t, l] = Lookahead(true);
    if (t == Tok::kIdentifier || t == Tok::kComma) {
      auto s = ParseIdentifiersList();
      if (!s) return s;
      if (auto [ct, cl] = Consume(true); ct != Tok::kClosedPar) {
        return Fail(fmt::format("found '{}', expected: ')'", l));
      }
      return s;
    }
    if (t == Tok::kClosedPar) {
      Consume(true);
      return std::vector<std::string>{""};
    }
    return Fail(fmt::format("found '{}', expected: ',', ')' or identifier", l));
  }

  base::Result<std::vector<std::string>> ParseIdentifiersList() {
    std::vector<std::string> s;
    while (true) {
      auto [tok, lit] = Consume(true);
      switch (tok) {
        case Tok::kIdentifier: {
          s.push_back(lit);
          auto [t2, l2] = Lookahead(true);
          if (t2 == Tok::kComma) continue;
          if (t2 == Tok::kClosedPar) return s;
          return Fail(fmt::format("found '{}', expected: ',' or ')'", l2));
        }
        case Tok::kComma: {
          if (s.empty()) s.push_back("");  // "(,"
          auto [t2, l2] = Lookahead(true);
          if (t2 == Tok::kClosedPar) {  // ",)"
            s.push_back("");
            return s;
          }
          if (t2 == Tok::kComma) {  // ",,"
            Consume(true);
            s.push_back("");
          }
          continue;
        }
        default:
          return Fail(fmt::format("found '{}', expected: ',', or identifier", lit));
      }
    }
  }

  base::Result<std::vector<std::string>> ParseExactValue() {
    auto [t, l] = Lookahead(true);
    if (t == Tok::kEnd || t == Tok::kComma) return std::vector<std::string>{""};
    auto [tok, lit] = Consume(true);
    if (tok == Tok::kIdentifier) return std::vector<std::string>{lit};
    return Fail(fmt::format("found '{}', expected: identifier", lit));
  }

  std::vector<Item> items_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Status ValidateLabelKey(std::string_view key) {
  std::string_view name = key;
  const std::size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty()) {
      return Fail(fmt::format("invalid label key {:?}: prefix part must be non-empty", key));
    }
    if (!IsDnsSubdomain(prefix)) {
      return Fail(fmt::format(
          "invalid label key {:?}: prefix part must be a lowercase RFC 1123 subdomain of at most "
          "253 characters",
          key));
    }
    if (name.find('/') != std::string_view::npos) {
      return Fail(fmt::format(
          "invalid label key {:?}: a qualified name must consist of a name with an optional "
          "DNS subdomain prefix and '/'",
          key));
    }
  }
  if (name.empty()) return Fail(fmt::format("invalid label key {:?}: name part must be non-empty", key));
  if (name.size() > 63) {
    return Fail(fmt::format("invalid label key {:?}: name part must be no more than 63 characters",
                            key));
  }
  if (!IsQualifiedNamePart(name)) {
    return Fail(fmt::format("invalid label key {:?}: name part {}", key, kNameRule));
  }
  return base::Ok();
}

base::Status ValidateLabelValue(std::string_view value) {
  if (value.empty()) return base::Ok();
  if (value.size() > 63) {
    return Fail(fmt::format("invalid label value {:?}: must be no more than 63 characters", value));
  }
  if (!IsQualifiedNamePart(value)) {
    return Fail(fmt::format("invalid label value {:?}: a valid label value {}", value, kNameRule));
  }
  return base::Ok();
}

base::Result<Requirement> NewRequirement(std::string_view key, SelectorOp op,
                                         std::vector<std::string> values) {
  if (auto st = ValidateLabelKey(key); !st) return Fail(st.error());
  switch (op) {
    case SelectorOp::kIn:
    case SelectorOp::kNotIn:
      if (values.empty()) return Fail("for 'in', 'notin' operators, values set can't be empty");
      break;
    case SelectorOp::kEquals:
    case SelectorOp::kDoubleEquals:
    case SelectorOp::kNotEquals:
      if (values.size() != 1) return Fail("exact-match compatibility requires one single value");
      break;
    case SelectorOp::kExists:
    case SelectorOp::kDoesNotExist:
      if (!values.empty()) return Fail("values set must be empty for exists and does not exist");
      break;
    case SelectorOp::kGreaterThan:
    case SelectorOp::kLessThan:
      if (values.size() != 1) return Fail("for 'Gt', 'Lt' operators, exactly one value is required");
      for (const std::string& v : values) {
        if (!ParseInt64(v)) {
          return Fail(fmt::format(
              "for 'Gt', 'Lt' operators, the value must be an integer: {:?}", v));
        }
      }
      break;
  }
  if (op != SelectorOp::kGreaterThan && op != SelectorOp::kLessThan) {
    for (const std::string& v : values) {
      if (auto st = ValidateLabelValue(v); !st) return Fail(st.error());
    }
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return Requirement{std::string(key), op, std::move(values)};
}

bool Requirement::Matches(const LabelSource& labels) const {
  const std::optional<std::string_view> v = labels.Get(key);
  auto has_value = [&](std::string_view x) {
    return std::binary_search(values.begin(), values.end(), x);
  };
  switch (op) {
    case SelectorOp::kIn:
    case SelectorOp::kEquals:
    case SelectorOp::kDoubleEquals:
      return v.has_value() && has_value(*v);
    case SelectorOp::kNotIn:
    case SelectorOp::kNotEquals:
      return !v.has_value() || !has_value(*v);
    case SelectorOp::kExists:
      return v.has_value();
    case SelectorOp::kDoesNotExist:
      return !v.has_value();
    case SelectorOp::kGreaterThan:
    case SelectorOp::kLessThan: {
      if (!v.has_value() || values.size() != 1) return false;
      const auto have = ParseInt64(*v);
      const auto want = ParseInt64(values[0]);
      if (!have || !want) return false;
      return op == SelectorOp::kGreaterThan ? *have > *want : *have < *want;
    }
  }
  return false;
}

std::string Requirement::String() const {
  std::string s;
  if (op == SelectorOp::kDoesNotExist) s += '!';
  s += key;
  switch (op) {
    case SelectorOp::kEquals:
      s += '=';
      break;
    case SelectorOp::kDoubleEquals:
      s += "==";
      break;
    case SelectorOp::kNotEquals:
      s += "!=";
      break;
    case SelectorOp::kIn:
      s += " in ";
      break;
    case SelectorOp::kNotIn:
      s += " notin ";
      break;
    case SelectorOp::kGreaterThan:
      s += '>';
      break;
    case SelectorOp::kLessThan:
      s += '<';
      break;
    case SelectorOp::kExists:
    case SelectorOp::kDoesNotExist:
      return s;
  }
  const bool set = op == SelectorOp::kIn || op == SelectorOp::kNotIn;
  if (set) s += '(';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ',';
    s += values[i];
  }
  if (set) s += ')';
  return s;
}

LabelSelector LabelSelector::Nothing() {
  LabelSelector s;
  s.nothing_ = true;
  return s;
}

void LabelSelector::Add(Requirement r) {
  requirements_.push_back(std::move(r));
  std::stable_sort(requirements_.begin(), requirements_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
}

base::Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  Parser parser(text);
  auto reqs = parser.Parse();
  if (!reqs) {
    return Fail(Error(fmt::format("invalid label selector {:?}: {}", text, reqs.error().Message())));
  }
  LabelSelector s;
  for (auto& r : *reqs) s.requirements_.push_back(std::move(r));
  std::stable_sort(s.requirements_.begin(), s.requirements_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
  return s;
}

base::Result<LabelSelector> LabelSelector::FromSet(const std::map<std::string, std::string>& labels) {
  LabelSelector s;
  for (const auto& [k, v] : labels) {
    auto r = NewRequirement(k, SelectorOp::kEquals, {v});
    if (!r) return Fail(r.error());
    s.requirements_.push_back(std::move(*r));  // the map is already in key order
  }
  return s;
}

base::Result<LabelSelector> LabelSelector::FromValue(Value selector) {
  if (!selector || selector.IsNull()) return Nothing();
  LabelSelector s;
  for (auto [key, v] : selector["matchLabels"].Members()) {
    auto r = NewRequirement(key, SelectorOp::kEquals, {std::string(v.String())});
    if (!r) return Fail(r.error());
    s.Add(std::move(*r));
  }
  for (Value expr : selector["matchExpressions"].Items()) {
    const std::string_view op_text = expr["operator"].String();
    SelectorOp op;
    if (op_text == "In") {
      op = SelectorOp::kIn;
    } else if (op_text == "NotIn") {
      op = SelectorOp::kNotIn;
    } else if (op_text == "Exists") {
      op = SelectorOp::kExists;
    } else if (op_text == "DoesNotExist") {
      op = SelectorOp::kDoesNotExist;
    } else {
      return Fail(fmt::format("{:?} is not a valid label selector operator", op_text));
    }
    std::vector<std::string> values;
    for (Value v : expr["values"].Items()) values.emplace_back(v.String());
    auto r = NewRequirement(expr["key"].String(), op, std::move(values));
    if (!r) return Fail(r.error());
    s.Add(std::move(*r));
  }
  return s;
}

bool LabelSelector::Matches(const LabelSource& labels) const {
  if (nothing_) return false;
  for (const Requirement& r : requirements_) {
    if (!r.Matches(labels)) return false;
  }
  return true;
}

bool LabelSelector::Matches(Value labels) const { return Matches(ValueLabels(labels)); }

bool LabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  return Matches(MapLabels(labels));
}

std::string LabelSelector::String() const {
  std::string s;
  for (std::size_t i = 0; i < requirements_.size(); ++i) {
    if (i > 0) s += ',';
    s += requirements_[i].String();
  }
  return s;
}

}  // namespace torvane::k8s
