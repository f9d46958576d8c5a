// XML and HTML read for the redaction of secrets: a text that markup starts is read whole into the
// edits of its secret elements, attributes and pairs, and markup that opens later in a text is read
// from there. One hand-written reader, one pass: it reads any text as HTML's tokenizer would, and XML
// without HTML's void elements and end tags left out.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "src/kube/redact_internal.h"

namespace torvane::kube::redact {

namespace {

// Open elements that the markup reader holds whole: around the innermost kMaxOpen, it holds each
// by its judgement alone.
constexpr std::size_t kMaxOpen = 1024;

constexpr std::size_t npos = std::string_view::npos;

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

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names as HTML compares them: ASCII letters in either case.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (asciiLower(a[k]) != asciiLower(b[k])) return false;
  }
  return true;
}

// What HTML says of an element (the elements that need none of it, most of them, are plain).
// `group` is the element's when its end tag may be left out; `closes` the groups of such elements
// that its start tag closes while one stands innermost ("<td>" closes a cell, "<tr>" a cell and a
// row, "<li>" an item, "<div>" a paragraph).
struct Tag {
  std::uint16_t group = 0;
  std::uint16_t closes = 0;
  bool is_void = false;  // no content and no end tag: "<br>", "<input>", "<meta>"
  bool raw = false;      // its text is raw up to its end tag: "<script>", "<style>", "<textarea>"
  bool caption = false;  // its text is a caption, the words a user reads, not a value: "<button>", "<label>"
};

enum Group : std::uint16_t {
  kCell = 1U << 0,
  kRow = 1U << 1,
  kSection = 1U << 2,
  kItem = 1U << 3,
  kDefinition = 1U << 4,
  kOption = 1U << 5,
  kOptgroup = 1U << 6,
  kRuby = 1U << 7,
  kParagraph = 1U << 8,
  kColgroup = 1U << 9,
  kCaption = 1U << 10,
};

struct HTMLElement {
  std::string_view name;
  Tag tag;
};

// The one table of HTML's elements, by name: what HTML says of each. "a" is a caption only as a
// link (with an href).
constexpr Tag kClosesP{0, kParagraph};
constexpr Tag kVoid{0, 0, true};
constexpr Tag kRaw{0, 0, false, true};
constexpr Tag kCaptioned{0, 0, false, false, true};
constexpr auto kHTMLElements = std::to_array<HTMLElement>({
    {"a", kCaptioned},
    {"abbr", {}},
    {"address", kClosesP},
    {"area", kVoid},
    {"article", kClosesP},
    {"aside", kClosesP},
    {"audio", {}},
    {"b", {}},
    {"base", kVoid},
    {"bdi", {}},
    {"bdo", {}},
    {"blockquote", kClosesP},
    {"body", {}},
    {"br", kVoid},
    {"button", kCaptioned},
    {"canvas", {}},
    {"caption", {kCaption, kCaption, false, false, true}},
    {"cite", {}},
    {"code", {}},
    {"col", kVoid},
    {"colgroup", {kColgroup, kColgroup}},
    {"data", {}},
    {"datalist", {}},
    {"dd", {kDefinition, kDefinition | kParagraph}},
    {"del", {}},
    {"details", kClosesP},
    {"dfn", {}},
    {"dialog", {}},
    {"div", kClosesP},
    {"dl", kClosesP},
    {"dt", {kDefinition, kDefinition | kParagraph}},
    {"em", {}},
    {"embed", kVoid},
    {"fieldset", kClosesP},
    {"figcaption", {0, kParagraph, false, false, true}},
    {"figure", kClosesP},
    {"footer", kClosesP},
    {"form", kClosesP},
    {"h1", kClosesP},
    {"h2", kClosesP},
    {"h3", kClosesP},
    {"h4", kClosesP},
    {"h5", kClosesP},
    {"h6", kClosesP},
    {"head", {}},
    {"header", kClosesP},
    {"hgroup", kClosesP},
    {"hr", {0, kParagraph, true}},
    {"html", {}},
    {"i", {}},
    {"iframe", {}},
    {"img", kVoid},
    {"input", kVoid},
    {"ins", {}},
    {"kbd", {}},
    {"label", kCaptioned},
    {"legend", kCaptioned},
    {"li", {kItem, kItem | kParagraph}},
    {"link", kVoid},
    {"main", kClosesP},
    {"map", {}},
    {"mark", {}},
    {"menu", kClosesP},
    {"meta", kVoid},
    {"meter", {}},
    {"nav", kClosesP},
    {"noscript", {}},
    {"object", {}},
    {"ol", kClosesP},
    {"optgroup", {kOptgroup, kOption | kOptgroup, false, false, true}},
    {"option", {kOption, kOption, false, false, true}},
    {"output", {}},
    {"p", {kParagraph, kParagraph}},
    {"param", kVoid},
    {"picture", {}},
    {"pre", kClosesP},
    {"progress", {}},
    {"q", {}},
    {"rp", {kRuby, kRuby}},
    {"rt", {kRuby, kRuby}},
    {"ruby", {}},
    {"s", {}},
    {"samp", {}},
    {"script", kRaw},
    {"search", {}},
    {"section", kClosesP},
    {"select", {}},
    {"slot", {}},
    {"small", {}},
    {"source", kVoid},
    {"span", {}},
    {"strong", {}},
    {"style", kRaw},
    {"sub", {}},
    {"summary", kCaptioned},
    {"sup", {}},
    {"table", kClosesP},
    {"tbody", {kSection, kCell | kRow | kSection}},
    {"td", {kCell, kCell}},
    {"template", {}},
    {"textarea", kRaw},
    {"tfoot", {kSection, kCell | kRow | kSection}},
    {"th", {kCell, kCell}},
    {"thead", {kSection, kCell | kRow | kSection}},
    {"time", {}},
    {"title", {}},
    {"tr", {kRow, kCell | kRow}},
    {"track", kVoid},
    {"u", {}},
    {"ul", kClosesP},
    {"var", {}},
    {"video", {}},
    {"wbr", kVoid},
});
static_assert(std::is_sorted(kHTMLElements.begin(), kHTMLElements.end(),
                             [](const HTMLElement& a, const HTMLElement& b) { return a.name < b.name; }));

// Where the names of kHTMLElements that start with each letter start, and (at 'z' + 1) where they
// end: a name is looked for among those of its first letter alone.
constexpr auto kHTMLLetters = [] {
  std::array<std::uint8_t, 27> starts{};
  std::size_t e = 0;
  for (char c = 'a'; c <= 'z'; ++c) {
    starts[static_cast<std::size_t>(c - 'a')] = static_cast<std::uint8_t>(e);
    while (e < kHTMLElements.size() && kHTMLElements[e].name[0] == c) ++e;
  }
  starts[26] = static_cast<std::uint8_t>(e);
  return starts;
}();

// The entry of HTML's element of that name, in any case; null for a name that is none of HTML's.
// Every start tag's name is looked up, so it costs a look at the few names of its first letter.
const HTMLElement* htmlEntry(std::string_view name) {
  if (name.empty()) return nullptr;
  const char first = asciiLower(name[0]);
  if (first < 'a' || first > 'z') return nullptr;
  const auto letter = static_cast<std::size_t>(first - 'a');
  for (std::size_t e = kHTMLLetters[letter]; e < kHTMLLetters[letter + 1]; ++e) {
    if (kHTMLElements[e].name.size() == name.size() && sameName(kHTMLElements[e].name, name)) return &kHTMLElements[e];
  }
  return nullptr;
}

// What HTML says of an element of that name, in any case.
Tag tagOf(std::string_view name) {
  const HTMLElement* e = htmlEntry(name);
  return e != nullptr ? e->tag : Tag{};
}

// Whether a name is one of HTML's elements, written as HTML writes them (in lower case, or in upper
// case as old pages do): a root of another name is XML's. A name in mixed case ("Data", "Object",
// "Label") is XML's habit, not HTML's.
bool htmlElement(std::string_view name) {
  const bool lower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool upper = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return (lower || upper) && htmlEntry(name) != nullptr;
}

// A Judgement in 32 bits, as the reader keeps it for the elements it holds no more of.
std::uint32_t packed(const Judgement& j) {
  return (j.shows & 0xffffU) | (j.secret ? 1U << 16 : 0) | (j.key_material ? 1U << 17 : 0) | (j.scheme ? 1U << 18 : 0);
}
Judgement unpacked(std::uint32_t p) {
  return Judgement{(p & (1U << 16)) != 0, p & 0xffffU, (p & (1U << 17)) != 0, (p & (1U << 18)) != 0};
}

// What a name of a pair's element ("name", "key", "value", or "X-name", "X-value") is to the pair:
// X ("" for the plain names), which pairs the label with the value of the same X; nullopt for
// an element of no pair.
std::optional<std::string_view> pairPart(std::string_view local, std::string_view part) {
  if (sameName(local, part)) return std::string_view();
  if (local.size() <= part.size() + 1 || local[local.size() - part.size() - 1] != '-' ||
      !sameName(local.substr(local.size() - part.size()), part)) {
    return std::nullopt;
  }
  return local.substr(0, local.size() - part.size() - 1);
}

// An attribute of a tag: its name, and its value's place ([from, to), from == to for none).
struct Attribute {
  std::string_view name;
  std::size_t from, to;
};

// A tag read from its name on: its name, where its ">" stands, whether "/" stands before it.
// `gt` is npos when the tag is cut short, and `stop` is then where its reading stopped: at the quote
// of a value that never closes (no such quote follows it), or at the text's end.
struct TagRead {
  std::string_view name;
  std::size_t gt = npos;
  bool self_closing = false;
  bool valued = false;  // an attribute has a value: name="password", type=password
  std::size_t stop = npos;
  // Where the attributes past kMostAttributes start (npos: none): no tag a person writes has as
  // many, and their values are withheld whole rather than kept one by one.
  std::size_t crowded = npos;
};

// The attributes a tag's reading keeps one by one (readTag's `out`).
constexpr std::size_t kMostAttributes = 256;

// Reads a tag's name from `at` (past "<" or "</") and its attributes as HTML's tokenizer reads
// them: a name up to a blank, "/", ">" or "=" (an "=" first is part of it); after it, blanks, "=",
// blanks and a value quoted with '"' or "'", or one up to a blank or ">"; without "=" it has no
// value. `out`, when given, takes the attributes.
TagRead readTag(std::string_view t, std::size_t at, std::vector<Attribute>* out) {
  TagRead tag;
  std::size_t k = at;
  while (k < t.size() && !isSpace(t[k]) && t[k] != '/' && t[k] != '>') ++k;
  tag.name = t.substr(at, k - at);
  while (k < t.size()) {
    const char c = t[k];
    if (isSpace(c)) {
      ++k;
      continue;
    }
    if (c == '>') {
      tag.gt = k;
      return tag;
    }
    if (c == '/') {
      tag.self_closing = k + 1 < t.size() && t[k + 1] == '>';
      ++k;
      continue;
    }
    const std::size_t from = k++;
    while (k < t.size() && !isSpace(t[k]) && t[k] != '/' && t[k] != '>' && t[k] != '=') ++k;
    Attribute a{t.substr(from, k - from), k, k};
    std::size_t v = k;
    while (v < t.size() && isSpace(t[v])) ++v;
    if (v < t.size() && t[v] == '=') {
      ++v;
      tag.valued = true;
      while (v < t.size() && isSpace(t[v])) ++v;
      if (v >= t.size()) break;
      if (isQuote(t[v])) {
        const std::size_t close = t.find(t[v], v + 1);
        if (close == npos) {
          tag.stop = v + 1;
          return tag;
        }
        a.from = v + 1;
        a.to = close;
        k = close + 1;
      } else {
        std::size_t e = v;
        while (e < t.size() && !isSpace(t[e]) && t[e] != '>') ++e;
        a.from = v;
        a.to = k = e;
      }
    }
    if (out != nullptr && out->size() < kMostAttributes) {
      out->push_back(a);
    } else if (out != nullptr && tag.crowded == npos) {
      tag.crowded = from;
    }
  }
  tag.stop = t.size();
  return tag;
}

// Whether a start tag read whole opens an element: it closes itself ("/>", one of HTML's void
// elements) or closes later in the text (an end tag of its name stands after it), it has an
// attribute with a value, which no placeholder has (a cut-off "<column name=\"password\">V"), or
// (`implied`, inside a reading) it is one of HTML's elements, whose end tags HTML infers. Any other
// is a placeholder ("<token>", "<password-file>"), text.
bool opensElement(const TagRead& tag, const EndTags& ends, bool implied) {
  if (tag.self_closing || tag.valued) return true;
  const HTMLElement* html = htmlEntry(localName(tag.name));
  return (html != nullptr && (implied || html->tag.is_void)) || ends.After(tag.name, tag.gt);
}

// A text read as XML and HTML are written, by the rules of HTML's tokenizer, which read XML too:
// tags and their attributes in every form (boolean, unquoted, single-quoted, blanks around "="),
// comments, CDATA sections, the raw text of scripts, styles and text areas; a "<" that starts no tag
// is text, an end tag closes the elements open inside its element, and one that closes none is passed
// over. Void elements and end tags left out are HTML's alone, and each root decides for itself
// what stands inside it: every root of a text that declares itself XML ("<?xml" first, after a byte
// order mark), and a root that is none of HTML's elements (by its DOCTYPE's name, else its own), is
// XML, where each element holds all that stands up to its end tag; a fragment of a page ("<div>",
// "<form>", "<label>") is HTML. How a root is read decides how it is parsed, never which values are
// judged: an element labelled by its own name="K" or key="K" has its text judged by K in either,
// but for HTML's elements whose text is a caption (a button's, a label's, an option's, a link's).
// A start tag that opens no element (opensElement: "<token>" that no end tag closes) is text.
// One pass, whatever the text holds: it never stops before the text's end but inside a tag cut
// short, or once its budget runs out.
//
// `out` holds the edits of the text's readings by lines when the reader starts. Those read where a
// shell would, not where the markup ends a value: each that starts inside an attribute's value or a
// text between tags is cut at that value's or text's end, and one that starts among a tag's
// attributes outside their values (what sticks to a value's closing quote, for a shell: `">text`,
// `"/>`) goes. One that starts at a tag's "<" took the markup for a value, and stays.
class MarkupReader {
 public:
  // `ends` holds the end tags of `t`; what the reading passes over counts against `budget`.
  MarkupReader(std::string_view t, const EndTags& ends, Edits& out, Budget& budget)
      : t_(t), ends_(ends), out_(out), budget_(budget) {}

  // Reads the text from `from` to its end, or (`to_root`) up to where the root element that starts
  // at `from` closes. Returns where the reading ended: past that root's end tag, where the text was
  // cut short inside a tag (TagRead::stop), or the text's end.
  std::size_t Run(std::size_t from = 0, bool to_root = false) {
    std::sort(out_.begin(), out_.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
    others_ = out_.size();
    declared_xml_ = DeclaresXML(from);
    xml_ = declared_xml_;
    std::size_t text_from = from;  // where the text since the last tag starts
    std::size_t p = from;
    std::size_t cut = npos;  // where the reading stopped inside a tag cut short
    bool closed = false;     // the root element closed, and the reading ends there
    while (p < t_.size() && !closed) {
      const std::size_t lt = t_.find('<', p);
      if (lt == npos) break;
      const std::string_view at = t_.substr(lt);
      const char next = at.size() > 1 ? at[1] : '\0';
      std::size_t after = npos;  // past the markup at lt; npos when the text ends inside it
      if (at.starts_with("<!--")) {
        Text(text_from, lt);
        after = After(lt + 4, "-->");
      } else if (isAlpha(next) || next == '_') {
        attributes_.clear();
        const TagRead tag = readTag(t_, lt + 1, &attributes_);
        if (tag.gt != npos && !opensElement(tag, ends_, true)) {
          // A placeholder: its tag is part of the text around it.
          if (!budget_.Charge(tag.gt + 1 - p)) break;
          p = tag.gt + 1;
          if (!UnclosedValue(tag)) break;
          continue;
        }
        Text(text_from, lt);
        after = tag.gt == npos ? npos : StartTag(tag);
        cut_ = tag.stop;
      } else if (at.starts_with("<![CDATA[")) {
        Text(text_from, lt);
        after = After(lt, "]]>");
        CData(lt, after == npos ? t_.size() : after);
      } else if (next == '?' || next == '!') {
        Text(text_from, lt);
        if (next == '!') Doctype(lt + 2);
        after = After(lt, next == '?' ? "?>" : ">");
      } else if (next == '/') {
        Text(text_from, lt);
        after = EndTag(lt + 2);
      } else {
        p = lt + 1;  // "a < b": text
        continue;
      }
      if (after == npos) {
        cut = cut_;
        break;
      }
      if (!budget_.Charge(after - p)) break;
      p = text_from = after;
      closed = to_root && rooted_ && open_.empty() && outer_.empty();
    }
    if (cut == npos && !closed && budget_.Left()) Text(text_from, t_.size());
    // Elements left open at the end: their text is judged as if they closed.
    while (!open_.empty()) Pop();
    if (dropped_) std::erase_if(out_, [](const Edit& e) { return e.from == e.to && e.with.empty(); });
    return closed ? p : cut != npos ? cut : budget_.Left() ? t_.size() : p;
  }

 private:
  struct Element {
    std::string_view name;  // empty for one the reader held by its judgement alone
    Judgement judgement;
    std::uint16_t group = 0;  // Tag::group
    bool children = false;
    std::size_t text_from = npos;
    std::size_t text_to = npos;
    // A pair written as elements, <property><name>K</name><value>V</value></property> (or
    // "X-name" and "X-value" children, or the element's own attribute name="K" or key="K"): the label,
    // and where the child "value"'s text stands. `pair` and `value_pair` are the X of each.
    std::optional<std::string_view> label;
    std::string_view pair;
    std::size_t value_from = npos;
    std::size_t value_to = npos;
    std::string_view value_pair;
    // The label is the element's own attribute, and judges its text too: an element's name="K" names
    // what it holds (<entry key="K">V</entry>, a text area's text as an input's value), unless its
    // text is a caption.
    bool labels_text = false;
    // A property list's <dict>: the text of the <key> read last, which labels the element after it.
    std::optional<std::string_view> key;
  };

  // Past `end` from `from` on; npos when the text ends first (and the reading stops there).
  std::size_t After(std::size_t from, std::string_view end) {
    const std::size_t at = t_.find(end, from);
    cut_ = t_.size();
    return at == npos ? npos : at + end.size();
  }

  const Judgement* Above() const {
    return open_.empty() || !open_.back().judgement.secret ? nullptr : &open_.back().judgement;
  }

  // Whether the text read from `from` declares itself XML: "<?xml" first (at the text's start, after
  // a byte order mark and blanks).
  bool DeclaresXML(std::size_t from) const {
    const std::size_t first = from == 0 ? contentStart(t_) : from;
    if (first == npos) return false;
    const std::string_view s = t_.substr(first);
    return s.starts_with("<?xml") && s.size() > 5 && (isSpace(s[5]) || s[5] == '?');
  }

  // A root element named `local` starts: it is XML in a text that declares itself XML, or when its
  // name (a DOCTYPE's before it, else its own) is none of HTML's.
  void Root(std::string_view local) {
    rooted_ = true;
    const std::string_view named = doctype_.empty() ? local : doctype_;
    doctype_ = {};
    xml_ = declared_xml_ || !htmlElement(named);
  }

  // "<!DOCTYPE name ...>" from `at` (past "<!"): the name is the next root's.
  void Doctype(std::size_t at) {
    constexpr std::string_view kDoctype = "doctype";
    if (!open_.empty() || !outer_.empty() || !sameName(t_.substr(at, kDoctype.size()), kDoctype)) return;
    std::size_t k = at + kDoctype.size();
    if (k >= t_.size() || !isSpace(t_[k])) return;
    while (k < t_.size() && isSpace(t_[k])) ++k;
    std::size_t e = k;
    while (e < t_.size() && !isSpace(t_[e]) && t_[e] != '>' && t_[e] != '[') ++e;
    doctype_ = t_.substr(k, e - k);
  }

  // Whether an element's text is a caption (HTML's, as HTML writes its names, in a root read as
  // HTML): a button's, a label's, an option's, a legend's, a summary's, a link's ("<a href>"). In
  // XML such a name is a name like any other ("<settings><option name=\"password\">V</option>"):
  // no name there turns the judgement of a labelled text off.
  bool Captions(std::string_view local, const Tag& tag) const {
    if (xml_ || !tag.caption || !htmlElement(local)) return false;
    return !sameName(local, "a") || std::any_of(attributes_.begin(), attributes_.end(),
                                                [](const Attribute& a) { return sameName(localName(a.name), "href"); });
  }

  // The edits of the readings by lines that start in [from, to): cut at `to` when `keep`, else gone.
  void Bound(std::size_t from, std::size_t to, bool keep) {
    while (next_ < others_ && out_[next_].from < from) ++next_;
    for (; next_ < others_ && out_[next_].from < to; ++next_) {
      Edit& e = out_[next_];
      if (keep) {
        e.to = std::min(e.to, to);
      } else {
        e.to = e.from;
        e.with.clear();
        dropped_ = true;
      }
    }
  }

  // The tag read last, past its name at `from` up to its ">" at `gt`: the readings by lines keep to
  // its attributes' values.
  void BoundTag(std::size_t from, std::size_t gt) {
    for (const Attribute& a : attributes_) {
      if (a.to == a.from) continue;
      Bound(from, a.from, false);
      Bound(a.from, a.to, true);
      from = a.to;
    }
    Bound(from, gt + 1, false);
  }

  // Text between tags belongs to the innermost open element, and is read by the line-based rule
  // as a text of its own ("<opt>password=V</opt>").
  void Text(std::size_t from, std::size_t to) {
    Bound(from, to, true);
    const std::string_view s = t_.substr(from, to - from);
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == npos) return;
    Lines(from, to);
    if (open_.empty()) return;
    Element& e = open_.back();
    if (e.text_from == npos) e.text_from = from + b;
    e.text_to = from + s.find_last_not_of(" \t\r\n") + 1;
  }

  // A CDATA section [from, to): the text of the innermost open element, its content read by lines.
  void CData(std::size_t from, std::size_t to) {
    const std::size_t content = std::min(from + 9, to);
    Lines(content, t_.substr(content, to - content).ends_with("]]>") ? to - 3 : to);
    if (open_.empty()) return;
    Element& e = open_.back();
    if (e.text_from == npos) e.text_from = from;
    e.text_to = to;
  }

  // The edits of the line-based rule in the text [from, to).
  void Lines(std::size_t from, std::size_t to) {
    if (!budget_.Charge(to - from)) return;
    lines_.clear();
    scanEdits(t_.substr(from, to - from), TextForm::kText, nullptr, lines_);
    for (Edit& e : lines_) out_.push_back(Edit{e.from + from, e.to + from, std::move(e.with)});
  }

  // The text of [from, to) without a CDATA section's frame.
  std::string_view TextAt(std::size_t from, std::size_t to) const {
    std::string_view text = t_.substr(from, to - from);
    if (text.starts_with("<![CDATA[")) text = trimmed(text.substr(9, text.size() >= 12 ? text.size() - 12 : 0));
    return text;
  }

  void Withhold(std::size_t from, std::size_t to) { out_.push_back(Edit{from, to, std::string(kRedactedText)}); }

  // A start tag inside the reading that opens no element, named for a secret: a single token after
  // it, up to the next tag, is its value all the same ("<config><password>V</config>", an end tag
  // left out), while prose after it ("<p>Use <password-file> to name the file</p>") stays the text
  // around a placeholder. False once the budget is spent.
  bool UnclosedValue(const TagRead& tag) {
    if (Above() != nullptr) return true;  // the text around it is withheld whole
    const std::size_t from = tag.gt + 1;
    const std::size_t end = std::min(t_.find('<', from), t_.size());
    if (!budget_.Charge(end - from)) return false;
    const std::string_view s = t_.substr(from, end - from);
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == npos) return true;
    const std::size_t e = s.find_last_not_of(" \t\r\n") + 1;
    const std::string_view value = s.substr(b, e - b);
    // The name is judged only for a single token: most placeholders stand among words.
    if (value.find_first_of(" \t\r\n") != npos) return true;
    if (judgeMember(localName(tag.name), nullptr).Withholds(value)) Withhold(from + b, from + e);
    return true;
  }

  // The pair an element holds as children: its value judged by its label, below `above` (the
  // judgement of the element's parent when it names a secret).
  void JudgePair(const Element& e, const Judgement* above) {
    if (!e.label || e.value_from == npos || !sameName(e.pair, e.value_pair)) return;
    if (judgeMember(*e.label, above).Withholds(TextAt(e.value_from, e.value_to))) {
      Withhold(e.value_from, e.value_to);
    }
  }

  void Pop() {
    const Element e = std::move(open_.back());
    open_.pop_back();
    if (counted_ && !e.name.empty()) --names_[Folded(e.name)];
    if (open_.empty() && !outer_.empty()) {
      // The element around it was held by its judgement alone: it stands innermost again, nameless.
      Element around;
      around.judgement = unpacked(outer_.back());
      around.children = true;
      open_.push_back(around);
      outer_.pop_back();
    }
    const Judgement* above = Above();
    JudgePair(e, above);
    if (e.children || e.text_from == npos) return;
    const std::string_view local = localName(e.name);
    const std::string_view text = TextAt(e.text_from, e.text_to);
    if (!open_.empty()) {
      Element& parent = open_.back();
      const bool key = sameName(local, "key");
      if (const auto pair = key ? std::optional<std::string_view>("") : pairPart(local, "name")) {
        parent.label = text;
        parent.pair = *pair;
      }
      if (const auto pair = pairPart(local, "value")) {
        parent.value_from = e.text_from;
        parent.value_to = e.text_to;
        parent.value_pair = *pair;
      }
      if (key && sameName(localName(parent.name), "dict")) parent.key = text;
    }
    if (e.judgement.Withholds(text) || (e.labels_text && e.label && judgeMember(*e.label, above).Withholds(text))) {
      Withhold(e.text_from, e.text_to);
    }
  }

  std::string Folded(std::string_view name) const {
    std::string out(name);
    for (char& c : out) c = asciiLower(c);
    return out;
  }

  // "</name ...>" from `at` (past "</"): the innermost open element of that name closes, and those
  // open inside it before it; an end tag that closes none is passed over. Returns where the text
  // goes on.
  std::size_t EndTag(std::size_t at) {
    const TagRead tag = readTag(t_, at, nullptr);
    cut_ = tag.stop;
    const std::string_view name = tag.name;
    const std::size_t gt = tag.gt;
    if (gt == npos) return npos;
    if (name.empty() || open_.empty()) return gt + 1;
    if (sameName(open_.back().name, name) || open_.back().name.empty()) {
      Pop();
      return gt + 1;
    }
    // An end tag that is not the innermost element's: the names of the open elements are counted
    // from here on, so that each such tag costs no walk of them.
    if (!counted_) {
      counted_ = true;
      for (const Element& e : open_) {
        if (!e.name.empty()) ++names_[Folded(e.name)];
      }
    }
    const auto it = names_.find(Folded(name));
    if (it == names_.end() || it->second == 0) return gt + 1;
    while (!open_.empty() && !sameName(open_.back().name, name)) Pop();
    if (!open_.empty()) Pop();
    return gt + 1;
  }

  // The attributes of a start tag named `local`, its element judged `judgement`: a pair <add key="K"
  // value="V"/> or <meta name="K" content="V"> has V judged by K; a password field's value goes
  // whatever the field is named; any other attribute is judged by its own name, below the element
  // when that names a secret. Returns K, the element's label (the one that names a secret, else the
  // first).
  std::optional<std::string_view> JudgeAttributes(std::string_view local, const Judgement& judgement) {
    const bool input = sameName(local, "input");
    const std::string_view value_name = sameName(local, "meta") ? "content" : "value";
    std::optional<Judgement> label;
    std::optional<std::string_view> label_text;
    bool password_field = false;
    auto value_of = [&](const Attribute& a) { return t_.substr(a.from, a.to - a.from); };
    auto labels = [](std::string_view name) { return sameName(name, "key") || sameName(name, "name"); };
    for (const Attribute& a : attributes_) {
      const std::string_view name = localName(a.name);
      if (labels(name)) {
        const Judgement j = judgeMember(value_of(a), Above());
        if (!label || j.secret) {
          label = j;
          label_text = value_of(a);
        }
      }
      if (input && sameName(name, "type") && sameName(value_of(a), "password")) password_field = true;
    }
    const Judgement* inherited = judgement.secret ? &judgement : Above();
    for (const Attribute& a : attributes_) {
      const std::string_view name = localName(a.name);
      if (labels(name) && label) continue;
      Judgement j = judgeMember(name, inherited);
      if (sameName(name, value_name) && password_field) {
        j = Judgement{true};
      } else if (sameName(name, value_name) && label) {
        j = *label;
      }
      if (j.Withholds(value_of(a))) Withhold(a.from, a.to);
    }
    return label_text;
  }

  // A start tag read whole (its attributes in attributes_) that opens an element. Returns where the
  // text goes on.
  std::size_t StartTag(const TagRead& read) {
    const std::string_view name = read.name;
    const std::size_t gt = read.gt;
    const bool self_closing = read.self_closing;
    BoundTag(static_cast<std::size_t>(name.data() - t_.data()) + name.size(), gt);
    const std::string_view local = localName(name);
    if (open_.empty() && outer_.empty()) Root(local);
    const Tag html = tagOf(local);
    const Tag tag = xml_ ? Tag{0, 0, false, html.raw} : html;
    // HTML's end tags left out: "<td>" after "<td>", "<tr>" after a row's last cell.
    while (tag.closes != 0 && !open_.empty() && (open_.back().group & tag.closes) != 0) Pop();
    Judgement judgement = judgeMember(local, Above());
    if (!open_.empty() && open_.back().key) {
      // <key>Password</key><string>V</string>: the element after a key stands as one of the key's name.
      const Judgement keyed = judgeMember(*std::exchange(open_.back().key, std::nullopt), Above());
      if (keyed.secret) judgement = keyed;
    }
    const std::optional<std::string_view> label = JudgeAttributes(local, judgement);
    if (read.crowded != npos) Withhold(read.crowded, gt);
    if (!open_.empty()) open_.back().children = true;
    if (self_closing || tag.is_void) return gt + 1;
    if (open_.size() >= kMaxOpen) {
      // The outermost element is held by its judgement alone from here on: what stands inside it is
      // judged as before, only its name is not known to an end tag.
      const Element& outer = open_.front();
      const Judgement around = outer_.empty() ? Judgement{} : unpacked(outer_.back());
      JudgePair(outer, around.secret ? &around : nullptr);
      if (counted_ && !outer.name.empty()) --names_[Folded(outer.name)];
      outer_.push_back(packed(outer.judgement));
      open_.pop_front();
    }
    Element e;
    e.name = name;
    e.judgement = judgement;
    e.group = tag.group;
    e.label = label;
    e.labels_text = label && !Captions(local, html);
    if (counted_) ++names_[Folded(name)];
    open_.push_back(e);
    if (!tag.raw) return gt + 1;
    // A script's or a style's text is raw up to its end tag.
    std::size_t end = gt + 1;
    for (end = t_.find("</", end); end != npos; end = t_.find("</", end + 2)) {
      const std::size_t e_end = end + 2 + name.size();
      if (sameName(t_.substr(end + 2, name.size()), name) &&
          (e_end >= t_.size() || isSpace(t_[e_end]) || t_[e_end] == '/' || t_[e_end] == '>')) {
        break;
      }
    }
    Text(gt + 1, end == npos ? t_.size() : end);
    return end == npos ? t_.size() : end;
  }

  std::string_view t_;
  const EndTags& ends_;
  Edits& out_;
  Budget& budget_;
  std::size_t cut_ = npos;             // where the reading of the markup read last stopped, when cut short
  std::deque<Element> open_;           // the innermost open elements, kMaxOpen at the most
  std::vector<std::uint32_t> outer_;   // the judgements (packed) of those open around them
  std::vector<Attribute> attributes_;  // the attributes of the tag read last
  Edits lines_;                        // the edits of one text's lines
  bool declared_xml_ = false;          // the text declares itself XML: every root is
  std::string_view doctype_;           // the name a DOCTYPE gave the next root
  bool xml_ = false;                   // the root read last is XML: no void elements, no end tags left out
  bool rooted_ = false;                // a root element started
  // The readings by lines' edits are out_[0, others_), in order; those before out_[next_] start
  // before the text read. dropped_: some of them went (and are left to erase).
  std::size_t others_ = 0;
  std::size_t next_ = 0;
  bool dropped_ = false;
  // Once an end tag closed another element than the innermost: how many elements of each name (in
  // lower case) stand open.
  bool counted_ = false;
  std::unordered_map<std::string, std::size_t> names_;
};

// Elements of one line named for a secret, "<password>V</password>": V judged by the name.
void secretElementEdits(std::string_view t, std::size_t from, Edits& out) {
  for (std::size_t lt = t.find('<', from); lt != npos; lt = t.find('<', lt + 1)) {
    std::size_t k = lt + 1;
    if (k >= t.size() || !isAlpha(t[k])) continue;
    while (k < t.size() && (isAlnum(t[k]) || std::string_view("_-.:").find(t[k]) != npos)) ++k;
    if (k >= t.size() || t[k] != '>') continue;
    const std::string_view name = t.substr(lt + 1, k - lt - 1);
    const std::size_t end = t.find_first_of("<\n", k + 1);
    const std::size_t gt = end == npos ? npos : end + 2 + name.size();
    if (gt >= t.size() || t[end + 1] != '/' || !sameName(t.substr(end + 2, name.size()), name) || t[gt] != '>') {
      continue;
    }
    const Judgement j = judgeName(localName(name));
    const std::string_view value = trimmed(t.substr(k + 1, end - k - 1));
    if (value.empty() || !j.Withholds(value)) continue;
    const std::size_t from = static_cast<std::size_t>(value.data() - t.data());
    out.push_back(withheld(from, from + value.size()));
  }
}

// A quoted string's content as what its escapes stand for (\", \', \\, \n, \t, \r and \/; any other
// backslash stays), and where each piece of it stands in the text it was read from.
class Unescaped {
 public:
  // The content [from, to) of `t`.
  Unescaped(std::string_view t, std::size_t from, std::size_t to) {
    text_.reserve(to - from);
    runs_.emplace_back(0, from);
    for (std::size_t k = from; k < to; ++k) {
      const char c = t[k];
      if (c != '\\' || k + 1 >= to) {
        text_ += c;
        continue;
      }
      const char e = t[k + 1];
      const std::size_t at = std::string_view("\"'\\/ntr").find(e);
      if (at == npos) {
        text_ += c;
        continue;
      }
      // The escape stands for one character of its own; what follows it goes on from past it.
      runs_.emplace_back(text_.size(), k);
      text_ += std::string_view("\"'\\/\n\t\r")[at];
      ++k;
      runs_.emplace_back(text_.size(), k + 1);
    }
    runs_.emplace_back(text_.size(), to);
  }

  const std::string& Text() const { return text_; }

  // Where the character `at` of the content (its size: the content's end) stands in the text.
  std::size_t Place(std::size_t at) const {
    const auto run = std::prev(
        std::upper_bound(runs_.begin(), runs_.end(), at, [](std::size_t p, const auto& r) { return p < r.first; }));
    return run->second + (at - run->first);
  }

 private:
  std::string text_;
  // From each (at in the content, at in the text) on, the content and the text go one to one.
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
};

// How many strings in strings the finder reads as what their escapes stand for: a JSON string that
// holds a shell's command line that quotes XML: args: ["-c", "echo '<…>' > f"].
constexpr int kStringsInStrings = 3;

// The finder of markup in a text (see embeddedMarkupEdits): it reads the text line by line, and
// each line (Line) costs a look at each of its bytes, besides the readings of markup that open in
// it, each from its opening to where its root closes. A line's next starts where the last of those
// readings ended, so no byte is read twice by the finder, and a string read as what its escapes
// stand for is read by a finder of its own, a level deeper.
class MarkupFinder {
 public:
  MarkupFinder(std::string_view t, const EndTags& ends, Edits& out, Budget& budget, int strings)
      : t_(t), ends_(ends), out_(out), budget_(budget), strings_(strings) {}

  // Reads the text from `from` on; a reading that opens in one of `heredocs`' bodies ends with it.
  void Run(std::size_t from, const std::vector<Heredoc>& heredocs) {
    heredocs_ = &heredocs;
    for (std::size_t at = from; at < t_.size();) {
      const std::size_t next = Line(at);
      if (!budget_.Charge(next - at)) return;
      at = next;
    }
  }

 private:
  // The line from `at` to its end: where a reading of markup opens in it (at the line's start or
  // after "=", a quote, a blank, ">" and the like), that reading, or the string it stands in.
  // Returns where the next line starts, or where what was read last ended when that is further.
  std::size_t Line(std::size_t at) {
    const std::size_t nl = t_.find('\n', at);
    const std::size_t end = nl == npos ? t_.size() : nl;
    const std::size_t limit = Limit(at);
    char quote = 0;  // the quote of the string open on the line, and where it opened
    std::size_t quote_at = npos;
    for (std::size_t k = at; k < end;) {
      // Most bytes are none of a quote, a backslash or "<": they are passed over in one run.
      while (k < end && !kStops[static_cast<unsigned char>(t_[k])]) ++k;
      if (k >= end) break;
      const char c = t_[k];
      if (c == '\\') {  // an escaped quote opens or closes no string
        k += 2;
        continue;
      }
      if (isQuote(c) && (quote == 0 || c == quote)) {
        quote = quote == 0 ? c : 0;
        quote_at = k++;
        continue;
      }
      if (!MayOpen(k, end)) {
        // "<<" opens nothing at either "<" (no markup opens right after another "<").
        k += c == '<' && k + 1 < end && t_[k + 1] == '<' ? 2 : 1;
        continue;
      }
      if (!OpensAfter(k)) {
        ++k;
        continue;
      }
      const std::string_view bounded = t_.substr(0, limit);
      const Opening opening = openingAt(bounded, k, ends_);
      if (!opening.opens) {
        k = std::max(k + 1, opening.next);
        if (k > end) return k;
        continue;
      }
      if (quote != 0 && strings_ > 0) {
        if (const std::size_t close = StringEnd(quote_at, k, end, limit); close != npos) {
          ReadString(quote_at + 1, close);
          quote = 0;
          k = close < limit ? close + 1 : close;  // past its closing quote, when it has one
          if (k > end) return k;
          continue;
        }
      }
      read_.clear();
      const std::size_t ended = std::max(k + 1, MarkupReader(bounded, ends_, read_, budget_).Run(k, true));
      out_.insert(out_.end(), std::make_move_iterator(read_.begin()), std::make_move_iterator(read_.end()));
      quote = 0;
      k = ended;
      if (k > end) return k;
    }
    return end + 1;
  }

  // The bytes a line's scan stops at.
  static constexpr auto kStops = [] {
    std::array<bool, 256> stops{};
    for (char c : std::string_view("<'\"\\")) stops[static_cast<unsigned char>(c)] = true;
    return stops;
  }();

  // Whether the stop at `at` is a "<" that may open markup at all (openingAt says whether it does):
  // a name, "?" or "!" follows it on its line; not "<<", "< ", "<(".
  bool MayOpen(std::size_t at, std::size_t end) const {
    if (t_[at] != '<' || at + 1 >= end) return false;
    const char next = t_[at + 1];
    return isAlpha(next) || next == '_' || next == '?' || next == '!';
  }

  // Where a reading that opens at `at` ends at the latest: with the body of the heredoc `at` stands
  // in, or with the text. The heredocs are met in order, as the lines are.
  std::size_t Limit(std::size_t at) {
    while (h_ < heredocs_->size() && (*heredocs_)[h_].end <= at) ++h_;
    if (h_ < heredocs_->size() && (*heredocs_)[h_].body <= at) return std::min((*heredocs_)[h_].end, t_.size());
    return t_.size();
  }

  // Whether markup may open at the "<" at `at`: at the start of the text or of a line (a line break
  // written "\n" too), or after what ends a word ("=", a quote, a blank, ">", "(", ","), not inside
  // one ("List<T>", "a<b>").
  bool OpensAfter(std::size_t at) const {
    if (at == 0) return true;
    const char p = t_[at - 1];
    if (at >= 2 && t_[at - 2] == '\\' && (p == 'n' || p == 't' || p == 'r')) return true;
    return !isAlnum(p) && p != '_' && p != '\\' && p != '<';
  }

  // The closing quote of the string opened at `quote_at` in which markup opens at `lt`: the next
  // unescaped one of its line (before `end`). A string that markup starts ("'<configuration>…")
  // may go on over lines up to `limit`, or to `limit` itself when it never closes. npos when the
  // quote opens no string of the markup (an apostrophe in prose: "it's <b>").
  std::size_t StringEnd(std::size_t quote_at, std::size_t lt, std::size_t end, std::size_t limit) const {
    const char q = t_[quote_at];
    const bool starts = lt == quote_at + 1;
    const std::size_t stop = starts ? limit : end;
    for (std::size_t k = quote_at + 1; k < stop; ++k) {
      if (t_[k] == '\\') {
        ++k;
      } else if (t_[k] == q) {
        return k;
      }
    }
    return starts ? stop : npos;
  }

  // The string [from, to), read as what its escapes stand for by a finder of its own.
  void ReadString(std::size_t from, std::size_t to) {
    if (!budget_.Charge(to - from)) return;
    const Unescaped content(t_, from, to);
    const EndTags ends(content.Text());
    Edits inner;
    const std::vector<Heredoc> none;
    MarkupFinder(content.Text(), ends, inner, budget_, strings_ - 1).Run(0, none);
    for (Edit& e : inner) out_.push_back(Edit{content.Place(e.from), content.Place(e.to), std::move(e.with)});
  }

  std::string_view t_;
  const EndTags& ends_;
  Edits& out_;
  Budget& budget_;
  int strings_;  // how many levels of strings in strings may still be read as their escapes say
  const std::vector<Heredoc>* heredocs_ = nullptr;
  std::size_t h_ = 0;  // the first heredoc whose body does not end before the line read
  Edits read_;         // the edits of one reading
};

}  // namespace

std::size_t EndTags::Hash::operator()(std::string_view name) const {
  // FNV-1a over the name in lower case.
  std::size_t h = 14695981039346656037ULL;
  for (char c : name) h = (h ^ static_cast<unsigned char>(asciiLower(c))) * 1099511628211ULL;
  return h;
}

bool EndTags::Same::operator()(std::string_view a, std::string_view b) const { return sameName(a, b); }

void EndTags::Read() const {
  read_ = true;
  // A name is a few words: a longer one after "</" is no element's.
  constexpr std::size_t kLongestName = 256;
  const std::string_view text = text_;
  for (std::size_t at = text.find("</"); at != npos; at = text.find("</", at + 2)) {
    std::size_t e = at + 2;
    while (e < text.size() && e - at - 2 <= kLongestName && !isSpace(text[e]) && text[e] != '/' && text[e] != '>') {
      ++e;
    }
    if (e > at + 2 && e - at - 2 <= kLongestName) last_[text.substr(at + 2, e - at - 2)] = at;
  }
}

bool EndTags::After(std::string_view name, std::size_t at) const {
  if (!read_) Read();
  const auto it = last_.find(name);
  return it != last_.end() && it->second > at;
}

Opening openingAt(std::string_view text, std::size_t at, const EndTags& ends) {
  if (at + 1 >= text.size() || text[at] != '<') return {false, at + 1};
  const std::string_view s = text.substr(at);
  const bool declaration = s.starts_with("<?xml") && s.size() > 5 && (isSpace(s[5]) || s[5] == '?');
  if (declaration || (s[1] == '!' && sameName(s.substr(2, 7), "doctype"))) return {true, at};
  if (!isAlpha(s[1]) && s[1] != '_') return {false, at + 1};
  const TagRead tag = readTag(text, at + 1, nullptr);
  if (tag.gt == npos) return {false, tag.stop};
  return {opensElement(tag, ends, false), tag.gt + 1};
}

std::size_t markupStart(std::string_view text, const EndTags& ends) {
  std::size_t at = contentStart(text);
  while (at != npos && text.substr(at).starts_with("<!--")) {
    const std::size_t close = text.find("-->", at + 4);
    at = close == npos ? npos : text.find_first_not_of(" \t\r\n", close + 3);
  }
  return at != npos && openingAt(text, at, ends).opens ? at : npos;
}

std::size_t xmlEdits(std::string_view text, const EndTags& ends, Edits& out, Budget& budget) {
  return MarkupReader(text, ends, out, budget).Run();
}

void embeddedMarkupEdits(std::string_view text, std::size_t from, const EndTags& ends, Edits& out, Budget& budget) {
  if (text.find('<', from) == npos || !budget.Charge(2 * (text.size() - from))) return;
  secretElementEdits(text, from, out);
  const std::vector<Heredoc> heredocs = readHeredocs(text);
  MarkupFinder(text, ends, out, budget, kStringsInStrings).Run(from, heredocs);
}

}  // namespace torvane::kube::redact
