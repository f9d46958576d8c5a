// Texts read by their structure for the redaction of secrets: YAML (and JSON, which is YAML's flow
// style) into values whose scalars know their place in the text, and XML into the edits of its
// secret elements and pairs. Both are hand-written readers of what configuration files use, one pass
// each, with bounded nesting; anything else makes the YAML reader give up (the line-based rule then
// reads the text alone) and the XML reader stop.
#include <algorithm>
#include <array>
#include <boost/json.hpp>

#include "lib/cel/utf8.h"
#include "src/kube/redact_internal.h"

namespace torvane::kube::redact {

namespace json = boost::json;

namespace {

// Nesting beyond this is refused: no configuration nests so deep, and the readers recurse.
constexpr int kMaxNesting = 64;
// Elements open at once in XML, HTML's open-ended ones (openEnded) included, beyond which the XML
// reader reads no further, as it does past kMaxNesting.
constexpr std::size_t kMaxOpen = 1024;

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
    for (std::size_t k = open + 1; k < close; ++k) {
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

// ---- XML --------------------------------------------------------------------------------------

bool xmlNameChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == ':'; }

// An element's or attribute's name without its namespace prefix.
std::string_view localName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == npos ? name : name.substr(colon + 1);
}

std::string_view trimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Whether an element is one of HTML's that stand without an end tag: its void elements, and those
// whose end tag may be left out. A page holds many of them open at once ("<option>" after
// "<option>", "<td>" after "<td>", "<br>" after "<br>"), so they add no level of nesting, and an end
// tag closes those open inside its element.
bool openEnded(std::string_view name) {
  // The names of each length, one after another: every element's name is looked up.
  static constexpr std::array<std::string_view, 9> kByLength = {
      "",        "p",           "brhrlidtddtrtdthrtrp", "colimgwbr", "areabaselinkmeta",
      "embedinputparamtracktheadtbodytfoot", "sourceoption", "caption", "optgroupcolgroup"};
  if (name.empty() || name.size() >= kByLength.size()) return false;
  const std::string_view names = kByLength[name.size()];
  for (std::size_t at = 0; at < names.size(); at += name.size()) {
    std::size_t k = 0;
    while (k < name.size() && (name[k] >= 'A' && name[k] <= 'Z' ? name[k] - 'A' + 'a' : name[k]) == names[at + k]) ++k;
    if (k == name.size()) return true;
  }
  return false;
}

class XMLReader {
 public:
  XMLReader(std::string_view t, Edits& out) : t_(t), out_(out) {}

  void Run() {
    std::size_t i = 0;
    while (i < t_.size()) {
      const std::size_t lt = t_.find('<', i);
      Text(i, lt == npos ? t_.size() : lt);
      if (lt == npos) break;
      const std::string_view at = t_.substr(lt);
      std::size_t next = npos;
      if (at.starts_with("<!--")) {
        next = After(lt, "-->");
      } else if (at.starts_with("<![CDATA[")) {
        next = After(lt, "]]>");
        Text(lt, next == npos ? t_.size() : next);
      } else if (at.starts_with("<?")) {
        next = After(lt, "?>");
      } else if (at.starts_with("<!")) {
        next = After(lt, ">");
      } else if (at.starts_with("</")) {
        next = Close(lt + 2);
      } else {
        next = Open(lt + 1);
      }
      if (next == npos) break;
      i = next;
    }
    // Elements left open at the end: their text is judged as if they closed.
    while (!stack_.empty()) Pop();
  }

 private:
  struct Element {
    std::string_view name;
    Judgement judgement;
    bool open_ended = false;  // openEnded: no level of nesting
    bool children = false;
    std::size_t text_from = npos;
    std::size_t text_to = npos;
    // A pair written as elements, <property><name>K</name><value>V</value></property>: the text of
    // the child that labels it, and where the child "value"'s text stands.
    std::optional<std::string_view> label;
    std::size_t value_from = npos;
    std::size_t value_to = npos;
  };

  std::size_t After(std::size_t from, std::string_view end) const {
    const std::size_t at = t_.find(end, from);
    return at == npos ? npos : at + end.size();
  }

  const Judgement* Above() const {
    return stack_.empty() || !stack_.back().judgement.secret ? nullptr : &stack_.back().judgement;
  }

  // Text between tags belongs to the innermost open element.
  void Text(std::size_t from, std::size_t to) {
    if (stack_.empty()) return;
    const std::string_view s = t_.substr(from, to - from);
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == npos) return;
    Element& e = stack_.back();
    if (e.text_from == npos) e.text_from = from + b;
    e.text_to = from + s.find_last_not_of(" \t\r\n") + 1;
  }

  // The text of [from, to) without a CDATA section's frame.
  std::string_view TextAt(std::size_t from, std::size_t to) const {
    std::string_view text = t_.substr(from, to - from);
    if (text.starts_with("<![CDATA[")) text = trimmed(text.substr(9, text.size() >= 12 ? text.size() - 12 : 0));
    return text;
  }

  void Pop() {
    const Element e = stack_.back();
    stack_.pop_back();
    if (!e.open_ended) --levels_;
    if (e.label && e.value_from != npos) {
      const Judgement j = judgeMember(*e.label, Above());
      if (j.Withholds(TextAt(e.value_from, e.value_to))) {
        out_.push_back(Edit{e.value_from, e.value_to, std::string(kRedactedText)});
      }
    }
    if (e.children || e.text_from == npos) return;
    const std::string_view local = localName(e.name);
    if (!stack_.empty() && (local == "name" || local == "key")) stack_.back().label = TextAt(e.text_from, e.text_to);
    if (!stack_.empty() && local == "value") {
      stack_.back().value_from = e.text_from;
      stack_.back().value_to = e.text_to;
    }
    if (e.judgement.Withholds(TextAt(e.text_from, e.text_to))) {
      out_.push_back(Edit{e.text_from, e.text_to, std::string(kRedactedText)});
    }
  }

  // "</name>": the innermost element closes, and the open-ended ones open inside it before it; a
  // tag that closes another ends the reading.
  std::size_t Close(std::size_t at) {
    std::size_t k = at;
    while (k < t_.size() && xmlNameChar(t_[k])) ++k;
    const std::string_view name = t_.substr(at, k - at);
    while (!stack_.empty() && stack_.back().name != name && stack_.back().open_ended) Pop();
    if (stack_.empty() || name != stack_.back().name) return npos;
    Pop();
    return After(k, ">");
  }

  // Whether a name from `p` on names a secret: an element's, an attribute's, or the key or name
  // that attributes give a pair ("<add key="DbPassword" …>", "<input name="api_token" …>").
  bool NamesSecretFrom(std::size_t p) const {
    auto name_end = [&](std::size_t k) {
      while (k < t_.size() && xmlNameChar(t_[k])) ++k;
      return k;
    };
    for (p = t_.find('<', p); p != npos; p = t_.find('<', p)) {
      std::size_t k = p + 1;
      std::size_t e = name_end(k);
      if (e == k) {
        p = k;  // an end tag names what its start tag did; a comment or a declaration names nothing
        continue;
      }
      if (judgeName(localName(t_.substr(k, e - k))).secret) return true;
      for (k = e; k < t_.size() && t_[k] != '>' && t_[k] != '<';) {
        e = name_end(k);
        if (e == k) {
          ++k;
          continue;
        }
        const std::string_view attr = localName(t_.substr(k, e - k));
        if (judgeName(attr).secret) return true;
        std::size_t v = e;
        while (v < t_.size() && isSpace(t_[v])) ++v;
        if (v >= t_.size() || t_[v] != '=') {
          k = e;
          continue;
        }
        ++v;
        while (v < t_.size() && isSpace(t_[v])) ++v;
        std::size_t end = v;
        if (v < t_.size() && isQuote(t_[v])) {
          end = std::min(t_.find(t_[v], v + 1), t_.size());
          ++v;
        } else {
          while (end < t_.size() && !isSpace(t_[end]) && t_[end] != '>') ++end;
        }
        if ((attr == "key" || attr == "name") && judgeName(t_.substr(v, end - v)).secret) return true;
        k = end < t_.size() && isQuote(t_[end]) ? end + 1 : end;
      }
      p = k;
    }
    return false;
  }

  // "<name a="v" ...>" or "<name .../>".
  std::size_t Open(std::size_t at) {
    std::size_t k = at;
    while (k < t_.size() && xmlNameChar(t_[k])) ++k;
    if (k == at) return npos;  // a "<" that opens no tag: no XML
    const std::string_view name = t_.substr(at, k - at);
    const bool open_ended = openEnded(localName(name));
    // HTML's "<option>" after "<option>", "<td>" after "<td>": the one open closes.
    if (open_ended && !stack_.empty() && stack_.back().open_ended && stack_.back().name == name) Pop();
    const Judgement judgement = judgeMember(localName(name), Above());
    struct Attribute {
      std::string_view name;
      std::size_t from, to;
    };
    std::vector<Attribute> attributes;
    for (;;) {
      while (k < t_.size() && isSpace(t_[k])) ++k;
      if (k >= t_.size()) return npos;
      if (t_[k] == '>' || t_.substr(k).starts_with("/>")) break;
      const std::size_t a = k;
      while (k < t_.size() && xmlNameChar(t_[k])) ++k;
      if (k == a) return npos;
      const std::string_view attr = t_.substr(a, k - a);
      while (k < t_.size() && isSpace(t_[k])) ++k;
      if (k >= t_.size() || t_[k] != '=') return npos;
      ++k;
      while (k < t_.size() && isSpace(t_[k])) ++k;
      if (k >= t_.size() || !isQuote(t_[k])) return npos;
      const std::size_t close = t_.find(t_[k], k + 1);
      if (close == npos) return npos;
      attributes.push_back(Attribute{localName(attr), k + 1, close});
      k = close + 1;
    }
    // A pair <add key="K" value="V"/>: V is judged by K; any other attribute by its own name, below
    // the element when that names a secret.
    std::optional<Judgement> label;
    for (const Attribute& a : attributes) {
      if (a.name == "key" || a.name == "name") {
        const Judgement j = judgeMember(t_.substr(a.from, a.to - a.from), Above());
        if (!label || j.secret) label = j;
      }
    }
    const Judgement* inherited = judgement.secret ? &judgement : Above();
    for (const Attribute& a : attributes) {
      const std::string_view value = t_.substr(a.from, a.to - a.from);
      Judgement j = judgeMember(a.name, inherited);
      if (a.name == "value" && label) j = *label;
      if ((a.name == "key" || a.name == "name") && label) continue;
      if (j.Withholds(value)) out_.push_back(Edit{a.from, a.to, std::string(kRedactedText)});
    }
    if (!stack_.empty()) stack_.back().children = true;
    if (t_[k] == '/') return k + 2;
    Element e;
    e.name = name;
    e.judgement = judgement;
    e.open_ended = open_ended;
    if ((!open_ended && levels_ >= kMaxNesting) || stack_.size() >= kMaxOpen) {
      // What stands deeper goes unread. Where a secret may stand there (below a secret, or under a
      // name further on that names one) the text goes whole, as a text held too deep in texts does;
      // elsewhere it stays as read so far.
      if (judgement.secret || Above() != nullptr || NamesSecretFrom(at - 1)) {
        out_.push_back(Edit{0, t_.size(), std::string(kRedactedText)});
      }
      return npos;
    }
    if (!e.open_ended) ++levels_;
    stack_.push_back(e);
    return k + 1;
  }

  std::string_view t_;
  Edits& out_;
  std::vector<Element> stack_;
  int levels_ = 0;  // the elements of stack_ that are no openEnded ones
};

}  // namespace

std::optional<TextTree> readTree(std::string_view text) { return TreeReader(text).Read(); }

void xmlEdits(std::string_view text, Edits& out) { XMLReader(text, out).Run(); }

}  // namespace torvane::kube::redact
