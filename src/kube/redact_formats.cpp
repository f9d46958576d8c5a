// YAML (and JSON, which is YAML's flow style) read for the redaction of secrets into values whose
// scalars know their place in the text (XML and HTML: redact_markup.cpp). A hand-written reader, one
// pass: it reads what configuration files use, with bounded nesting, and gives up on anything else
// (the line-based rule then reads the text alone).
#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "lib/cel/utf8.h"
#include "src/kube/redact_internal.h"

namespace torvane::kube::redact {

namespace json = boost::json;

namespace {

// YAML and JSON nested beyond this are refused: no configuration nests so deep, and their reader
// recurses.
constexpr int kMaxNesting = 64;

constexpr std::size_t npos = std::string_view::npos;

// One reading of a YAML or JSON text. Every step either moves on or fails (ok_ false), so a reading
// ends after one pass whatever the text holds.
class TreeReader {
 public:
  explicit TreeReader(std::string_view t) : t_(t) {}

  std::optional<TextTree> Read() {
    TextTree tree;
    for (;;) {
      SkipToContent();
      while (ok_ && p_ < t_.size() && Col(p_) == 0 && t_[p_] == '%') SkipLine();  // directives
      SkipToContent();
      if (!ok_) return std::nullopt;
      if (Marker("...")) {
        SkipLine();
        continue;
      }
      if (Marker("---")) {
        p_ += 3;
        if (!EndOfLine()) return std::nullopt;
        continue;
      }
      if (p_ >= t_.size()) break;
      const std::size_t first_span = spans_.size();
      json::value doc = BlockNode(-1);
      if (!ok_) return std::nullopt;
      SkipToContent();
      if (!ok_ || (p_ < t_.size() && !Marker("---") && !Marker("..."))) return std::nullopt;
      if (doc.is_object() || doc.is_array()) {
        tree.docs.push_back(std::move(doc));
      } else {
        spans_.resize(first_span);  // a document of one scalar is no structure
      }
    }
    if (tree.docs.empty()) return std::nullopt;
    tree.spans = std::move(spans_);
    return tree;
  }

 private:
  using Indent = std::ptrdiff_t;

  json::value Fail() {
    ok_ = false;
    return nullptr;
  }

  std::size_t LineStart(std::size_t p) const {
    const std::size_t nl = p == 0 ? npos : t_.rfind('\n', p - 1);
    return nl == npos ? 0 : nl + 1;
  }
  Indent Col(std::size_t p) const { return static_cast<Indent>(p - LineStart(p)); }
  std::size_t LineEnd(std::size_t p) const { return std::min(t_.find('\n', p), t_.size()); }
  void SkipLine() { p_ = std::min(LineEnd(p_) + 1, t_.size()); }
  void SkipBlanks() {
    while (p_ < t_.size() && isBlank(t_[p_])) ++p_;
  }

  // A document marker ("---", "...") at p_, at the start of its line.
  bool Marker(std::string_view m) const {
    return Col(p_) == 0 && t_.substr(p_).starts_with(m) && (p_ + 3 == t_.size() || isSpace(t_[p_ + 3]));
  }

  // To the next content: past blanks, line breaks and comments. A tab in the indentation of a line
  // with content is no YAML.
  void SkipToContent() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == '\n' || isBlank(c)) {
        ++p_;
      } else if (c == '#' && (p_ == 0 || isSpace(t_[p_ - 1]))) {
        p_ = LineEnd(p_);
      } else {
        break;
      }
    }
    if (p_ < t_.size()) {
      const std::size_t ls = LineStart(p_);
      if (t_.substr(ls, p_ - ls).find('\t') != npos) ok_ = false;
    }
  }

  // Past blanks and a comment to the end of the line; false when anything else stands there.
  bool EndOfLine() {
    SkipBlanks();
    if (p_ < t_.size() && t_[p_] == '#') p_ = LineEnd(p_);
    if (p_ < t_.size() && t_[p_] != '\n') ok_ = false;
    return ok_;
  }

  bool DashAt(std::size_t p) const { return t_[p] == '-' && (p + 1 == t_.size() || isSpace(t_[p + 1])); }

  // The end of the quoted scalar whose quote stands at p (the closing quote), npos when it does not
  // close.
  std::size_t QuoteClose(std::size_t p) const {
    const char q = t_[p];
    for (std::size_t k = p + 1; k < t_.size(); ++k) {
      if (q == '"' && t_[k] == '\\') {
        ++k;
      } else if (t_[k] == q) {
        if (q == '\'' && k + 1 < t_.size() && t_[k + 1] == '\'') {
          ++k;
          continue;
        }
        return k;
      }
    }
    return npos;
  }

  // Whether a block mapping's key starts at p: a quoted or plain key, then ":" before a blank or the
  // line's end.
  bool KeyAt(std::size_t p) const {
    if (p >= t_.size()) return false;
    const char c = t_[p];
    if (isQuote(c)) {
      const std::size_t close = QuoteClose(p);
      if (close == npos || t_.substr(p, close - p).find('\n') != npos) return false;
      std::size_t k = close + 1;
      while (k < t_.size() && isBlank(t_[k])) ++k;
      return k < t_.size() && t_[k] == ':';
    }
    if (std::string_view("[]{}#&*!|>%@`,?").find(c) != npos || DashAt(p)) return false;
    for (std::size_t k = p; k < t_.size() && t_[k] != '\n'; ++k) {
      if (t_[k] == '#' && k > p && isBlank(t_[k - 1])) return false;
      if (t_[k] == ':' && (k + 1 == t_.size() || isSpace(t_[k + 1]))) return true;
      // What a shell line holds is no key's: "curl -H 'Authorization: V'" is a command, not a map.
      if (std::string_view("'\"`$;|&=()<>").find(t_[k]) != npos) return false;
    }
    return false;
  }

  json::value Scalar(std::string value, Span span) {
    spans_.push_back(span);
    return json::string(value);
  }

  // A node in block context at the next content, deeper than `parent`.
  json::value BlockNode(Indent parent) {
    SkipToContent();
    if (!ok_ || p_ >= t_.size() || Col(p_) <= parent || Marker("---") || Marker("...")) return nullptr;
    const Indent ind = Col(p_);
    if (DashAt(p_)) return BlockSeq(ind);
    if (KeyAt(p_)) return BlockMap(ind);
    return InlineValue(parent);
  }

  json::value BlockMap(Indent ind) {
    if (++depth_ > kMaxNesting) return Fail();
    json::object obj;
    for (;;) {
      std::string key;
      if (isQuote(t_[p_])) {
        const std::size_t close = QuoteClose(p_);
        key = Unquoted(p_, close);
        p_ = close + 1;
        SkipBlanks();
      } else {
        const std::size_t from = p_;
        while (!(t_[p_] == ':' && (p_ + 1 == t_.size() || isSpace(t_[p_ + 1])))) ++p_;
        std::size_t to = p_;
        while (to > from && isBlank(t_[to - 1])) --to;
        key = std::string(t_.substr(from, to - from));
      }
      ++p_;  // the colon
      if (obj.contains(key)) return Fail();
      json::value value = nullptr;
      SkipBlanks();
      if (p_ >= t_.size() || t_[p_] == '\n' || t_[p_] == '#') {
        SkipToContent();
        if (!ok_) return nullptr;
        if (p_ < t_.size() && Col(p_) == ind && DashAt(p_)) {
          value = BlockSeq(ind);  // a list may stand at its key's indentation
        } else {
          value = BlockNode(ind);
        }
      } else {
        value = InlineValue(ind);
      }
      if (!ok_) return nullptr;
      obj.emplace(key, std::move(value));
      SkipToContent();
      if (!ok_) return nullptr;
      if (p_ >= t_.size() || Col(p_) < ind || Marker("---") || Marker("...")) break;
      if (Col(p_) > ind || !KeyAt(p_)) return Fail();
    }
    --depth_;
    return obj;
  }

  json::value BlockSeq(Indent ind) {
    if (++depth_ > kMaxNesting) return Fail();
    json::array arr;
    for (;;) {
      ++p_;  // the dash
      SkipBlanks();
      json::value item = nullptr;
      if (p_ >= t_.size() || t_[p_] == '\n' || t_[p_] == '#') {
        item = BlockNode(ind);
      } else if (DashAt(p_)) {
        item = BlockSeq(Col(p_));
      } else if (KeyAt(p_)) {
        item = BlockMap(Col(p_));
      } else {
        item = InlineValue(ind);
      }
      if (!ok_) return nullptr;
      arr.push_back(std::move(item));
      SkipToContent();
      if (!ok_) return nullptr;
      if (p_ >= t_.size() || Col(p_) < ind || Marker("---") || Marker("...")) break;
      if (Col(p_) > ind) return Fail();
      if (!DashAt(p_)) break;  // the list was a value at its key's indentation
    }
    --depth_;
    return arr;
  }

  // A value that starts at p_ on its line, in block context, below a node at `parent`.
  json::value InlineValue(Indent parent) {
    // Anchors and tags stand before the value they name.
    while (p_ < t_.size() && (t_[p_] == '&' || t_[p_] == '!')) {
      while (p_ < t_.size() && !isSpace(t_[p_])) ++p_;
      SkipBlanks();
    }
    if (p_ >= t_.size() || t_[p_] == '\n' || t_[p_] == '#') return BlockNode(parent);
    const char c = t_[p_];
    if (c == '?' && (p_ + 1 == t_.size() || isSpace(t_[p_ + 1]))) return Fail();  // a complex key
    if (c == '|' || c == '>') return BlockScalar(parent);
    json::value v;
    if (c == '{' || c == '[' || isQuote(c)) {
      v = FlowNode();
    } else {
      return PlainBlock(parent);
    }
    if (ok_) EndOfLine();
    return ok_ ? v : nullptr;
  }

  // A plain scalar in block context: the rest of its line (up to a comment), and the lines below that
  // stand deeper than `parent`, folded.
  json::value PlainBlock(Indent parent) {
    const std::size_t from = p_;
    std::string value;
    std::string sep;
    std::size_t end = from;
    std::size_t line = from;
    for (;;) {
      std::size_t k = line;
      std::size_t last = line;
      for (; k < t_.size() && t_[k] != '\n'; ++k) {
        if (t_[k] == '#' && k > line && isBlank(t_[k - 1])) break;
        if (t_[k] == ':' && (k + 1 == t_.size() || isSpace(t_[k + 1]))) return Fail();  // a key where no key goes
        if (!isBlank(t_[k])) last = k + 1;
      }
      value += sep;
      value.append(t_.substr(line, last - line));
      end = last;
      if (k < t_.size() && t_[k] == '#') break;
      // The next line with content goes on with the value when it stands deeper than the parent and is
      // no comment: after one line break as a blank, after blank lines as that many line breaks.
      std::size_t breaks = 0;
      std::size_t next = npos;
      for (std::size_t q = k; q < t_.size();) {
        std::size_t c = q + 1;
        while (c < t_.size() && isBlank(t_[c])) ++c;
        if (c < t_.size() && t_[c] != '\n') {
          next = c;
          break;
        }
        ++breaks;
        q = c;
      }
      if (next == npos || Col(next) <= parent || t_[next] == '#' ||
          (Col(next) == 0 && (t_.substr(next).starts_with("---") || t_.substr(next).starts_with("...")))) {
        break;
      }
      sep = breaks == 0 ? std::string(" ") : std::string(breaks, '\n');
      line = next;
    }
    p_ = end;
    return Scalar(std::move(value), Span{from, end, Style::kPlain, 0});
  }

  // A literal ("|") or folded (">") block scalar below a node at `parent`.
  json::value BlockScalar(Indent parent) {
    const bool literal = t_[p_] == '|';
    ++p_;
    char chomp = '\0';
    Indent explicit_indent = 0;
    while (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-' || isDigit(t_[p_]))) {
      if (isDigit(t_[p_])) {
        explicit_indent = t_[p_] - '0';
      } else {
        chomp = t_[p_];
      }
      ++p_;
    }
    if (!EndOfLine()) return nullptr;
    Indent indent = explicit_indent > 0 ? std::max<Indent>(parent, 0) + explicit_indent : -1;
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // [start, end) of each line of the block
    std::size_t q = p_ < t_.size() ? p_ + 1 : p_;
    std::size_t last_content = npos;  // index in `lines` of the last line with content
    while (q < t_.size()) {
      const std::size_t le = LineEnd(q);
      std::size_t s = q;
      while (s < le && t_[s] == ' ') ++s;
      const bool content = s < le && !(isBlank(t_[s]) && t_.substr(s, le - s).find_first_not_of(" \t\r") == npos);
      if (content) {
        if (indent < 0) indent = static_cast<Indent>(s - q);
        if (static_cast<Indent>(s - q) < indent || indent <= parent) break;
        last_content = lines.size();
      }
      lines.emplace_back(q, le);
      q = le + 1;
    }
    if (last_content == npos) {
      // No content: the scalar is empty (its blank lines are the document's).
      return Scalar("", Span{p_, p_, Style::kBlock, 0});
    }
    lines.resize(last_content + 1);
    const auto n = static_cast<std::size_t>(indent);
    std::string value;
    bool prev_folds = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto [s, e] = lines[i];
      const std::string_view text = e - s > n ? t_.substr(s + n, e - s - n) : std::string_view();
      const bool folds = !literal && !text.empty() && !isBlank(text[0]);
      if (i > 0) value += prev_folds && folds ? ' ' : '\n';
      value.append(text);
      prev_folds = folds;
    }
    if (chomp != '-') value += '\n';
    std::size_t from = lines.front().first;
    for (const auto& [s, e] : lines) {
      if (t_.substr(s, e - s).find_first_not_of(" \t\r") != npos) {
        from = s + n;
        break;
      }
    }
    p_ = lines.back().second;
    return Scalar(std::move(value), Span{from, p_, Style::kBlock, n});
  }

  // The value of the quoted scalar from the quote at `open` to the one at `close`: escapes decoded,
  // line breaks folded.
  std::string Unquoted(std::size_t open, std::size_t close) const {
    const bool dq = t_[open] == '"';
    std::string out;
    out.reserve(close - open);
    const char read = dq ? '\\' : '\'';  // with a line break, what is not taken as it stands
    for (std::size_t k = open + 1; k < close; ++k) {
      std::size_t plain = k;
      while (plain < close && t_[plain] != read && t_[plain] != '\n') ++plain;
      if (plain > k) {
        out.append(t_.substr(k, plain - k));
        k = plain - 1;
        continue;
      }
      const char c = t_[k];
      if (c == '\n') {
        while (!out.empty() && isBlank(out.back())) out.pop_back();
        std::size_t breaks = 0;
        while (k < close && isSpace(t_[k])) breaks += t_[k++] == '\n' ? 1 : 0;
        --k;
        out += breaks > 1 ? std::string(breaks - 1, '\n') : std::string(" ");
        continue;
      }
      if (!dq) {
        out += c;
        if (c == '\'') ++k;  // '' is one quote
        continue;
      }
      if (c != '\\' || k + 1 >= close) {
        out += c;
        continue;
      }
      const char e = t_[++k];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case '0': out += '\0'; break;
        case 'x':
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          unsigned long cp = 0;
          std::size_t d = 0;
          for (; d < digits && k + 1 < close && std::isxdigit(static_cast<unsigned char>(t_[k + 1])) != 0; ++d) {
            const char h = t_[++k];
            cp = cp * 16 + static_cast<unsigned long>(isDigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
          }
          cel::utf8::Append(out, static_cast<std::uint32_t>(cp));
          break;
        }
        case '\n':  // an escaped line break joins the lines
          while (k + 1 < close && isBlank(t_[k + 1])) ++k;
          break;
        default: out += e; break;
      }
    }
    return out;
  }

  // A node in flow context: a map, a list, a quoted or a plain scalar, over as many lines as it takes.
  json::value FlowNode() {
    SkipFlowSpace();
    if (!ok_ || p_ >= t_.size()) return Fail();
    while (t_[p_] == '&' || t_[p_] == '!') {
      while (p_ < t_.size() && !isSpace(t_[p_]) && std::string_view(",[]{}").find(t_[p_]) == npos) ++p_;
      SkipFlowSpace();
      if (p_ >= t_.size()) return Fail();
    }
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      if (++depth_ > kMaxNesting) return Fail();
      json::value v = c == '{' ? FlowMap() : FlowSeq();
      --depth_;
      return v;
    }
    if (isQuote(c)) {
      const std::size_t close = QuoteClose(p_);
      if (close == npos) return Fail();
      const std::size_t open = p_;
      p_ = close + 1;
      return Scalar(Unquoted(open, close), Span{open + 1, close, c == '"' ? Style::kDouble : Style::kSingle, 0});
    }
    const std::size_t from = p_;
    const std::size_t end = PlainFlowEnd();
    if (end == from) return Fail();
    p_ = end;
    std::string value;
    for (std::size_t k = from; k < end; ++k) {
      if (isSpace(t_[k])) {
        while (k + 1 < end && isSpace(t_[k + 1])) ++k;
        value += ' ';
      } else {
        value += t_[k];
      }
    }
    return Scalar(std::move(value), Span{from, end, Style::kPlain, 0});
  }

  // The end of a plain scalar in flow context that starts at p_: before ",[]{}", a ":" that ends a
  // key, a comment, with trailing blanks left out.
  std::size_t PlainFlowEnd() const {
    std::size_t k = p_;
    std::size_t last = p_;
    for (; k < t_.size(); ++k) {
      const char c = t_[k];
      if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') break;
      if (c == ':' && (k + 1 == t_.size() || isSpace(t_[k + 1]) || std::string_view(",[]{}").find(t_[k + 1]) != npos)) {
        break;
      }
      if (c == '#' && k > p_ && isSpace(t_[k - 1])) break;
      if (!isSpace(c)) last = k + 1;
    }
    return last;
  }

  void SkipFlowSpace() {
    while (p_ < t_.size()) {
      if (isSpace(t_[p_])) {
        ++p_;
      } else if (t_[p_] == '#' && p_ > 0 && isSpace(t_[p_ - 1])) {
        p_ = LineEnd(p_);
      } else {
        break;
      }
    }
  }

  json::value FlowMap() {
    ++p_;
    json::object obj;
    for (;;) {
      SkipFlowSpace();
      if (p_ >= t_.size()) return Fail();
      if (t_[p_] == '}') {
        ++p_;
        return obj;
      }
      std::string key;
      if (isQuote(t_[p_])) {
        const std::size_t close = QuoteClose(p_);
        if (close == npos) return Fail();
        key = Unquoted(p_, close);
        p_ = close + 1;
      } else {
        const std::size_t end = PlainFlowEnd();
        if (end == p_) return Fail();
        key = std::string(t_.substr(p_, end - p_));
        p_ = end;
      }
      if (obj.contains(key)) return Fail();
      SkipFlowSpace();
      json::value value = nullptr;
      if (p_ < t_.size() && t_[p_] == ':') {
        ++p_;
        SkipFlowSpace();
        if (p_ < t_.size() && t_[p_] != ',' && t_[p_] != '}') value = FlowNode();
        if (!ok_) return nullptr;
        SkipFlowSpace();
      }
      obj.emplace(key, std::move(value));
      if (p_ < t_.size() && t_[p_] == ',') {
        ++p_;
      } else if (p_ >= t_.size() || t_[p_] != '}') {
        return Fail();
      }
    }
  }

  json::value FlowSeq() {
    ++p_;
    json::array arr;
    for (;;) {
      SkipFlowSpace();
      if (p_ >= t_.size()) return Fail();
      if (t_[p_] == ']') {
        ++p_;
        return arr;
      }
      json::value item = FlowNode();
      if (!ok_) return nullptr;
      SkipFlowSpace();
      if (p_ < t_.size() && t_[p_] == ':') return Fail();  // a pair in a list: not read here
      arr.push_back(std::move(item));
      if (p_ < t_.size() && t_[p_] == ',') {
        ++p_;
      } else if (p_ >= t_.size() || t_[p_] != ']') {
        return Fail();
      }
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
  bool ok_ = true;
  int depth_ = 0;
  std::vector<Span> spans_;
};

}  // namespace

std::optional<TextTree> readTree(std::string_view text) { return TreeReader(text).Read(); }

}  // namespace torvane::kube::redact
