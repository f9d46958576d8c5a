#include "lib/k8s/client/jsonpath.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace torvane::k8s {

// One step of a path.
struct Step {
  enum Kind { kRoot, kCurrent, kField, kWildcard, kRecursive, kIndex, kFilter } kind;
  Step(Kind k) : kind(k) {}  // NOLINT: implicit, so that {Step::kRoot} reads naturally
  std::vector<std::string> names;  // kField: one or more (union)
  // kIndex: either a union of single indexes or one slice
  std::vector<long long> indexes;
  bool slice = false;
  std::optional<long long> start, end, step;
  // kFilter
  std::vector<Step> left, right;
  std::string op;
  std::optional<std::string> literal;  // right side literal (text form)
  bool literal_is_string = false;
};

struct JsonPath::Node {
  enum Kind { kText, kPath, kLiteral, kRange, kEnd } kind;
  std::string text;
  std::vector<Step> path;
  std::vector<std::shared_ptr<Node>> body;  // kRange
};

namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<std::vector<Step>> Path() {
    std::vector<Step> steps;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == ')' || c == '}' || c == '=' || c == '!' || c == '<' || c == '>' || c == ',') break;
      if (c == '$') {
        steps.push_back({Step::kRoot});
        ++pos_;
      } else if (c == '@') {
        steps.push_back({Step::kCurrent});
        ++pos_;
      } else if (c == '.') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '.') {
          steps.push_back({Step::kRecursive});
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '*') {
          steps.push_back({Step::kWildcard});
          ++pos_;
          continue;
        }
        std::string name = Name();
        if (name.empty()) {
          if (pos_ >= s_.size() || s_[pos_] == '}' || s_[pos_] == ' ') {
            steps.push_back({Step::kCurrent});  // "{.}" is the current value
            continue;
          }
          if (s_[pos_] == '[') continue;
          return base::Fail(fmt::format("unrecognized character in action: {:?}", std::string(1, s_[pos_])));
        }
        Step st{Step::kField};
        st.names.push_back(name);
        steps.push_back(std::move(st));
      } else if (c == '[') {
        auto st = Bracket();
        if (!st) return std::unexpected(st.error());
        steps.push_back(std::move(*st));
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        // a bare field at the start ("metadata.name")
        Step st{Step::kField};
        st.names.push_back(Name());
        steps.push_back(std::move(st));
      } else {
        return base::Fail(fmt::format("unrecognized character in action: {:?}", std::string(1, c)));
      }
    }
    return steps;
  }

  size_t pos() const { return pos_; }

 private:
  std::string Name() {
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\' && pos_ + 1 < s_.size()) {
        out += s_[pos_ + 1];
        pos_ += 2;
        continue;
      }
      if (c == '.' || c == '[' || c == ' ' || c == '}' || c == ')' || c == '=' || c == '!' || c == '<' ||
          c == '>' || c == ',') {
        break;
      }
      out += c;
      ++pos_;
    }
    return out;
  }

  base::Result<std::string> Quoted() {
    char q = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != q) {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      out += s_[pos_++];
    }
    if (pos_ >= s_.size()) return base::Fail("unterminated quoted string");
    ++pos_;
    return out;
  }

  void Spaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  base::Result<Step> Bracket() {
    size_t open = pos_++;
    Spaces();
    if (pos_ >= s_.size()) return base::Fail("unterminated array");
    if (s_[pos_] == '*') {
      ++pos_;
      Spaces();
      if (pos_ >= s_.size() || s_[pos_] != ']') return base::Fail("unterminated array");
      ++pos_;
      return Step{Step::kWildcard};
    }
    if (s_[pos_] == '?') {
      ++pos_;
      if (pos_ >= s_.size() || s_[pos_] != '(') return base::Fail("unclosed filter: missing '('");
      ++pos_;
      Spaces();
      Step st{Step::kFilter};
      auto left = Path();
      if (!left) return std::unexpected(left.error());
      st.left = std::move(*left);
      Spaces();
      static const char* kOps[] = {"==", "!=", "<=", ">=", "<", ">"};
      for (const char* op : kOps) {
        if (s_.substr(pos_, std::strlen(op)) == op) {
          st.op = op;
          pos_ += std::strlen(op);
          break;
        }
      }
      Spaces();
      if (!st.op.empty()) {
        if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
          auto q = Quoted();
          if (!q) return std::unexpected(q.error());
          st.literal = *q;
          st.literal_is_string = true;
        } else if (pos_ < s_.size() && (s_[pos_] == '@' || s_[pos_] == '$')) {
          auto right = Path();
          if (!right) return std::unexpected(right.error());
          st.right = std::move(*right);
        } else {
          std::string lit;
          while (pos_ < s_.size() && s_[pos_] != ')' && s_[pos_] != ' ') lit += s_[pos_++];
          if (lit.empty()) return base::Fail("filter: missing right operand");
          st.literal = lit;
        }
        Spaces();
      }
      if (pos_ + 1 >= s_.size() || s_[pos_] != ')' || s_[pos_ + 1] != ']') {
        return base::Fail(fmt::format("unclosed filter in {:?}", std::string(s_.substr(open))));
      }
      pos_ += 2;
      return st;
    }
    if (s_[pos_] == '\'' || s_[pos_] == '"') {
      Step st{Step::kField};
      while (true) {
        Spaces();
        // Every name of a union is quoted; a list that ends or goes on otherwise is malformed.
        const size_t close = s_.find(']', pos_);
        if (close == std::string_view::npos) return base::Fail("unterminated array");
        if (s_[pos_] != '\'' && s_[pos_] != '"') {
          return base::Fail(fmt::format("invalid array index {}", s_.substr(open + 1, close - open - 1)));
        }
        auto q = Quoted();
        if (!q) return std::unexpected(q.error());
        st.names.push_back(*q);
        Spaces();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        break;
      }
      if (pos_ >= s_.size() || s_[pos_] != ']') return base::Fail("unterminated array");
      ++pos_;
      return st;
    }
    size_t close = s_.find(']', pos_);
    if (close == std::string_view::npos) return base::Fail("unterminated array");
    std::string inner(s_.substr(pos_, close - pos_));
    pos_ = close + 1;
    Step st{Step::kIndex};
    auto number = [](const std::string& t) -> std::optional<long long> {
      std::string x;
      for (char c : t) {
        if (c != ' ') x += c;
      }
      if (x.empty()) return std::nullopt;
      char* end = nullptr;
      long long v = std::strtoll(x.c_str(), &end, 10);
      if (*end) return std::nullopt;
      return v;
    };
    if (inner.find(':') != std::string::npos) {
      st.slice = true;
      std::vector<std::string> parts;
      size_t i = 0;
      while (true) {
        size_t j = inner.find(':', i);
        parts.push_back(inner.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
      }
      if (parts.size() > 3) return base::Fail(fmt::format("invalid array index {}", inner));
      std::optional<long long>* slots[] = {&st.start, &st.end, &st.step};
      for (size_t k = 0; k < parts.size(); ++k) {
        bool blank = parts[k].find_first_not_of(' ') == std::string::npos;
        if (blank) continue;
        auto v = number(parts[k]);
        if (!v) return base::Fail(fmt::format("invalid array index {}", inner));
        *slots[k] = *v;
      }
      return st;
    }
    size_t i = 0;
    while (true) {
      size_t j = inner.find(',', i);
      auto v = number(inner.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (!v) return base::Fail(fmt::format("invalid array index {}", inner));
      st.indexes.push_back(*v);
      if (j == std::string::npos) break;
      i = j + 1;
    }
    return st;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

base::Result<std::string> Unquote(std::string_view s) {
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && i + 2 < s.size()) {
      char c = s[++i];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += c;
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

// One evaluation produces at most this many values and this much text: a template such as
// "{..........name}" (each ".." multiplies the values by the size of the document) or nested
// ranges would otherwise run for hours on an ordinary object.
constexpr std::size_t kMaxValues = std::size_t{1} << 22;
constexpr std::size_t kMaxOutput = std::size_t{64} << 20;

base::Error TooMuch() {
  return base::Error(fmt::format("evaluation stopped: more than {} values or {} bytes", kMaxValues, kMaxOutput));
}

struct Evaluator {
  Value root;
  bool allow_missing;
  std::size_t* spent;  // values produced so far by the whole evaluation

  // Counts one value produced; false once there were too many.
  bool Spend() const { return ++*spent <= kMaxValues; }

  base::Result<std::vector<Value>> Walk(const std::vector<Step>& steps, std::vector<Value> cur) const {
    bool lenient = false;  // the step right after ".." skips values that lack it
    for (const auto& st : steps) {
      std::vector<Value> next;
      bool missing_ok = allow_missing || lenient;
      lenient = st.kind == Step::kRecursive;
      switch (st.kind) {
        case Step::kRoot:
          next = {root};
          break;
        case Step::kCurrent:
          next = cur;
          break;
        case Step::kField:
          for (const Value& v : cur) {
            for (const auto& n : st.names) {
              Value f = v[n];
              if (f) {
                if (!Spend()) return std::unexpected(TooMuch());
                next.push_back(f);
              } else if (!missing_ok) {
                return base::Fail(fmt::format("{} is not found", n));
              }
            }
          }
          break;
        case Step::kWildcard:
          for (const Value& v : cur) {
            if (v.IsArray()) {
              for (Value i : v.Items()) {
                if (!Spend()) return std::unexpected(TooMuch());
                next.push_back(i);
              }
            } else if (v.IsObject()) {
              for (auto m : v.Members()) {
                if (!Spend()) return std::unexpected(TooMuch());
                next.push_back(m.value);
              }
            }
          }
          break;
        case Step::kRecursive: {
          std::function<bool(const Value&)> all = [&](const Value& v) {
            if (!Spend()) return false;
            next.push_back(v);
            if (v.IsArray()) {
              for (Value i : v.Items()) {
                if (!all(i)) return false;
              }
            } else if (v.IsObject()) {
              for (auto m : v.Members()) {
                if (!all(m.value)) return false;
              }
            }
            return true;
          };
          for (const Value& v : cur) {
            if (!all(v)) return std::unexpected(TooMuch());
          }
          break;
        }
        case Step::kIndex:
          for (const Value& v : cur) {
            if (!v.IsArray()) {
              if (!missing_ok) return base::Fail("array index applied to a non-array value");
              continue;
            }
            std::vector<Value> items(v.Items().begin(), v.Items().end());
            long long n = static_cast<long long>(items.size());
            if (st.slice) {
              long long step = st.step.value_or(1);
              if (step <= 0) return base::Fail("step must be positive");
              long long a = st.start.value_or(0), b = st.end.value_or(n);
              if (a < 0) a += n;
              if (b < 0) b += n;
              a = std::clamp(a, 0LL, n);
              b = std::clamp(b, 0LL, n);
              for (long long i = a; i < b; i = b - i > step ? i + step : b) {
                if (!Spend()) return std::unexpected(TooMuch());
                next.push_back(items[static_cast<size_t>(i)]);
              }
            } else {
              for (long long idx : st.indexes) {
                long long i = idx < 0 ? idx + n : idx;
                if (i < 0 || i >= n) {
                  if (missing_ok) continue;
                  return base::Fail(fmt::format("array index out of bounds: index {}, length {}", idx, n));
                }
                if (!Spend()) return std::unexpected(TooMuch());
                next.push_back(items[static_cast<size_t>(i)]);
              }
            }
          }
          break;
        case Step::kFilter:
          for (const Value& v : cur) {
            std::vector<Value> items;
            if (v.IsArray()) {
              items.assign(v.Items().begin(), v.Items().end());
            } else {
              items.push_back(v);
            }
            for (const Value& item : items) {
              Evaluator e{root, true, spent};
              auto left = e.Walk(st.left, {item});
              if (!left) return std::unexpected(left.error());
              if (left->empty()) continue;
              if (!Spend()) return std::unexpected(TooMuch());
              if (st.op.empty()) {
                next.push_back(item);
                continue;
              }
              std::vector<Value> rights;
              if (!st.literal) {
                auto r = e.Walk(st.right, {item});
                if (!r) return std::unexpected(r.error());
                rights = *r;
                if (rights.empty()) continue;
              }
              if (Compare((*left)[0], rights.empty() ? Value() : rights[0], st)) next.push_back(item);
            }
          }
          break;
      }
      cur = std::move(next);
    }
    return cur;
  }

  static bool Compare(const Value& l, const Value& r, const Step& st) {
    int cmp;
    std::optional<double> ln = l.GetDouble(), rn;
    std::string ls, rs;
    bool numeric = false, ok = true;
    if (st.literal) {
      if (!st.literal_is_string) {
        char* end = nullptr;
        double d = std::strtod(st.literal->c_str(), &end);
        if (!*end) rn = d;
      }
      rs = *st.literal;
    } else {
      rn = r.GetDouble();
      rs = r.IsString() ? std::string(r.String()) : r.ToJson();
    }
    if (ln && rn && (!st.literal || !st.literal_is_string)) {
      numeric = true;
      cmp = *ln < *rn ? -1 : (*ln > *rn ? 1 : 0);
    } else {
      ls = l.IsString() ? std::string(l.String()) : l.ToJson();
      if (!l.IsString() && st.literal_is_string) ok = false;  // a string never equals a number or object
      cmp = ls.compare(rs);
      cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
    }
    (void)numeric;
    if (!ok) return st.op == "!=";
    if (st.op == "==") return cmp == 0;
    if (st.op == "!=") return cmp != 0;
    if (st.op == "<") return cmp < 0;
    if (st.op == ">") return cmp > 0;
    if (st.op == "<=") return cmp <= 0;
    return cmp >= 0;
  }
};

}  // namespace

namespace {

// JSON as Go's encoder writes a decoded map: object keys sorted.
void SortedJson(const Value& v, std::string& out) {
  switch (v.type()) {
    case Type::kObject: {
      std::vector<Member> members(v.Members().begin(), v.Members().end());
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, members[i].key);
        out += ':';
        SortedJson(members[i].value, out);
      }
      out += '}';
      break;
    }
    case Type::kArray: {
      out += '[';
      bool first = true;
      for (Value i : v.Items()) {
        if (!first) out += ',';
        first = false;
        SortedJson(i, out);
      }
      out += ']';
      break;
    }
    default:
      out += v.ToJson();
  }
}

}  // namespace

std::string JsonPathValueText(Value v) {
  if (v.IsString()) return std::string(v.String());
  if (v.IsNumber()) return std::string(v.NumberText());
  std::string out;
  SortedJson(v, out);
  return out;
}

std::string RelaxedJsonPathExpression(std::string_view path) {
  std::string p(path);
  while (!p.empty() && p.front() == ' ') p.erase(0, 1);
  while (!p.empty() && p.back() == ' ') p.pop_back();
  if (p.size() >= 2 && p.front() == '{' && p.back() == '}') return p;
  if (!p.empty() && p[0] != '.' && p[0] != '$' && p[0] != '[') p = "." + p;
  return "{" + p + "}";
}

base::Result<JsonPath> JsonPath::Parse(std::string_view text) {
  std::vector<std::shared_ptr<Node>> top;
  std::vector<std::vector<std::shared_ptr<Node>>*> stack{&top};
  std::vector<std::shared_ptr<Node>> ranges;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) open = text.size();
    if (open > i) {
      auto n = std::make_shared<Node>(Node{Node::kText, std::string(text.substr(i, open - i)), {}, {}});
      stack.back()->push_back(n);
    }
    if (open >= text.size()) break;
    // Find the closing brace outside quotes.
    size_t j = open + 1;
    char quote = 0;
    for (; j < text.size(); ++j) {
      char c = text[j];
      if (quote) {
        if (c == '\\') {
          ++j;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '}') {
        break;
      }
    }
    if (j >= text.size()) return base::Fail(fmt::format("unclosed action"));
    std::string_view action = text.substr(open + 1, j - open - 1);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    i = j + 1;
    if (action == "end") {
      if (ranges.empty()) return base::Fail("not in range, nothing to end");
      ranges.pop_back();
      stack.pop_back();
      continue;
    }
    if (action.size() >= 2 && (action.front() == '"' || action.front() == '\'') && action.back() == action.front()) {
      auto lit = Unquote(action);
      stack.back()->push_back(std::make_shared<Node>(Node{Node::kLiteral, *lit, {}, {}}));
      continue;
    }
    bool range = action.starts_with("range ");
    if (range) action.remove_prefix(6);
    Parser p(action);
    auto steps = p.Path();
    if (!steps) return std::unexpected(steps.error());
    if (p.pos() != action.size()) {
      return base::Fail(fmt::format("unrecognized character in action: {:?}", std::string(action.substr(p.pos(), 1))));
    }
    auto node = std::make_shared<Node>(Node{range ? Node::kRange : Node::kPath, "", std::move(*steps), {}});
    stack.back()->push_back(node);
    if (range) {
      ranges.push_back(node);
      stack.push_back(&node->body);
    }
  }
  if (!ranges.empty()) return base::Fail("unclosed range");
  JsonPath jp;
  jp.nodes_ = std::make_shared<const std::vector<std::shared_ptr<Node>>>(std::move(top));
  return jp;
}

namespace {

base::Status Run(const std::vector<std::shared_ptr<JsonPath::Node>>& nodes, const Evaluator& ev, const Value& cur,
                 std::string* out, std::vector<std::vector<Value>>* found) {
  for (const auto& n : nodes) {
    if (!ev.Spend() || (out && out->size() > kMaxOutput)) return std::unexpected(TooMuch());
    switch (n->kind) {
      case JsonPath::Node::kText:
      case JsonPath::Node::kLiteral:
        if (out) *out += n->text;
        break;
      case JsonPath::Node::kPath: {
        auto vals = ev.Walk(n->path, {cur});
        if (!vals) return std::unexpected(vals.error());
        if (out) {
          for (size_t i = 0; i < vals->size(); ++i) {
            if (i) *out += ' ';
            *out += JsonPathValueText((*vals)[i]);
          }
        }
        if (found) found->push_back(std::move(*vals));
        break;
      }
      case JsonPath::Node::kRange: {
        auto vals = ev.Walk(n->path, {cur});
        if (!vals) return std::unexpected(vals.error());
        const std::vector<Value>& items = *vals;  // one pass of the body per value found
        for (const Value& item : items) {
          if (auto s = Run(n->body, ev, item, out, found); !s) return s;
        }
        break;
      }
      case JsonPath::Node::kEnd:
        break;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::vector<Value>>> JsonPath::FindResults(Value root) const {
  std::vector<std::vector<Value>> found;
  std::size_t spent = 0;
  Evaluator ev{root, allow_missing_, &spent};
  if (auto s = Run(*nodes_, ev, root, nullptr, &found); !s) return std::unexpected(s.error());
  return found;
}

base::Result<std::string> JsonPath::Execute(Value root) const {
  std::string out;
  std::size_t spent = 0;
  Evaluator ev{root, allow_missing_, &spent};
  if (auto s = Run(*nodes_, ev, root, &out, nullptr); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace torvane::k8s
