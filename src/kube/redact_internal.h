// The parts of the one redaction of secrets (redact.h) that its source files share: how a name is
// judged (redact_names.cpp), the edits that the readings of a text make (redact_text.cpp: the
// line-based rule, .netrc and .pgpass; redact_shapes.cpp: credentials by their shape, texts in
// base64; redact_formats.cpp: YAML and JSON read by their structure; redact_markup.cpp: XML and
// HTML) and the walk of a tree of values (redact.cpp).
//
// Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "src/kube/redact.h"

namespace torvane::kube::redact {

// ---- the cost of reading a text ---------------------------------------------------------------

// What the readings of one text may cost, and whether their caller still waits for them. Each
// reader counts the bytes it passes over (a pass of the line-based rule, of the shapes, of a text's
// YAML, JSON or markup; each scalar, element's text and decoded text read once more; each line the
// finder of markup looks at). A text whose readings would count more than kBudgetPerByte bytes for
// each of its own (kBudgetFloor at the least) is too costly to read: the readings stop, and it goes
// whole (kTooCostlyText). Once the caller's stop is requested, every reading stops the same way.
class Budget {
 public:
  static constexpr std::size_t kBudgetPerByte = 128;
  static constexpr std::size_t kBudgetFloor = 1 << 20;

  // No bound but the caller's `stop`: a walk of values, whose texts each get a budget of their own.
  explicit Budget(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  // The budget of a text of `bytes` read at the top, stopped with `outer`.
  static Budget ForText(std::size_t bytes, const Budget& outer) {
    Budget b(outer.stop_);
    b.left_ = std::max(kBudgetFloor, bytes > b.left_ / kBudgetPerByte ? b.left_ : bytes * kBudgetPerByte);
    return b;
  }

  // Counts `bytes` more read; false once the budget is spent or the caller gave up, and ever after.
  bool Charge(std::size_t bytes) {
    if (out_ || stop_.stop_requested() || bytes > left_) {
      out_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  // Whether the readings may go on.
  bool Left() const { return !out_ && !stop_.stop_requested(); }
  // Whether the caller gave up.
  bool Stopped() const { return stop_.stop_requested(); }

 private:
  std::stop_token stop_;
  std::size_t left_ = std::numeric_limits<std::size_t>::max();
  bool out_ = false;
};

// ---- characters -------------------------------------------------------------------------------

// ASCII's letters and digits, as the C locale the daemon runs in has them: every character of a
// text is looked at, so these cost a compare or two.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
// Blanks within a line; a line break ends every value that no format carries past it.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
inline bool isSpace(char c) { return isBlank(c) || c == '\n'; }
inline bool isQuote(char c) { return c == '"' || c == '\''; }
std::string lowered(std::string_view s);

// A UTF-8 byte order mark, as editors on Windows start a file with.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Where a text's content starts: past a byte order mark and blanks; npos for a text of blanks.
inline std::size_t contentStart(std::string_view t) {
  const std::size_t from = t.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  return t.find_first_not_of(" \t\r\n", from);
}

template <std::size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// ---- names ------------------------------------------------------------------------------------

// What a name says of the value written under it (see redact.h for how a name is read).
struct Judgement {
  bool secret = false;        // the name names a secret, or something about one
  unsigned shows = 0;         // the shapes of value (Shape in redact_names.cpp) it says it holds instead
  bool key_material = false;  // its secret is key material, which lives in files: an absolute path shows
  bool scheme = false;        // an Authorization header's: the scheme before the credentials stays

  // A switch ("--no-password") written alone is whole: the word after it is no value of its own.
  bool TakesValue() const;
  // Whether the name says its value describes the secret ("passwordHint"): a value of words shows.
  bool Describes() const;
  // Whether the value (without its quotes) is withheld.
  bool Withholds(std::string_view value) const;
};

Judgement judgeName(std::string_view name);

// The judgement of a member named `key` of a map below a member judged `above` (null: no secret
// above). Its own name decides when it names a secret; else, below a secret, it holds a part of that
// secret ("auth: {user: u}"), and its own words may only say what shape of value shows
// ("auth: {enabled: true}", "secretKeyRef: {key: password}").
Judgement judgeMember(std::string_view key, const Judgement* above);

// Whether the name carries a secret in an HTTP header's way, its value the rest of the header:
// "Authorization" (a scheme, then the credentials), "Cookie", "Set-Cookie".
bool namesHeader(std::string_view name);

// Whether the name is an HTTP header's that carries a secret: one of namesHeader's, or words of
// letters joined by "-" that name one ("X-Vault-Token", "X-Api-Key", "Private-Token"). Such a name
// and a colon make a header even without a blank after it ("X-Vault-Token:V").
bool namesSecretHeader(std::string_view name);

// Values that say yes, no or nothing: no secret is withheld by hiding them.
bool saysNothing(std::string_view v);

// How long the authorization scheme that starts `v` is with the blanks after it ("Bearer "), or 0
// when `v` starts with none or holds nothing after it.
std::size_t schemeLength(std::string_view v);

// Whether a word that starts with "-" reads as a flag rather than as a value that starts with a dash
// ("-S3cr3t!"): two dashes or a lone one, or one dash, a letter and letters (or "-", "_", ".") up to
// the word's end or its "=" ("-vv", "-v=2", "-kubeconfig=/k"). A secret flag written without "="
// takes the next word for its value unless it reads as a flag.
bool readsAsFlag(std::string_view w);

// The private members of a JSON Web Key (RFC 7518): "d", "p", "q", "dp", "dq", "qi", and "k" of a
// symmetric key. Any object with a "kty" member is a key.
bool privateKeyMember(std::string_view name);

// ---- edits of a text --------------------------------------------------------------------------

// Bytes [from, to) of a text give way to `with` (the marker, or a redacted form of what stood there).
struct Edit {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string with;
};
using Edits = std::vector<Edit>;

inline Edit withheld(std::size_t from, std::size_t to) { return Edit{from, to, std::string(kRedactedText)}; }

// The text with every edit made. Edits may come in any order and overlap (each reading of a text
// adds its own): overlapping edits become one that spans them all, its text the first one's, so
// nothing any of them withholds shows.
std::string applyEdits(std::string_view text, Edits edits);

// How deep texts held in texts are read by their format. A deeper text with a format of its own
// (XML, YAML or JSON holding a map or a list) is withheld whole, and any other gets the line-based
// rule and the shapes, so a text nested in itself a thousand times costs no more than a few passes.
inline constexpr int kMaxFormatDepth = 4;

// The whole redaction of a text (redactTextSecrets), `depth` formats deep. A text at depth 0 is read
// at the top, under a budget of its own stopped with `budget`; a deeper one is part of the text it
// is held in, and counts against that text's `budget`. A text whose budget runs out goes whole.
std::string redactText(std::string_view text, TextForm form, ArgCarry* carry, int depth, Budget& budget);

// The line-based rule (see redactTextSecrets): the edits of one scan of the text.
void scanEdits(std::string_view text, TextForm form, ArgCarry* carry, Edits& out);
// Whether anything in a text read `depth` formats deep would be withheld, but for what stands inside
// the PEM private keys written in it (the reading of a PEM file in base64 withholds the key alone);
// true once `budget` runs out.
bool withholdsAny(std::string_view text, int depth, Budget& budget);
// Where the PEM private keys in a text stand, in order: [from, to) from each BEGIN line to the end
// of its END line (or of the text, for a key without one).
std::vector<std::pair<std::size_t, std::size_t>> privateKeySpans(std::string_view text);
// A heredoc of a shell script: its body starts at `body` and ends at `end`, where the line that
// closes it starts; that line holds its word at `close` (past the tabs that "<<-" lets stand before
// it). `end` and `close` are npos for one that does not close, whose body holds the rest of the text.
struct Heredoc {
  std::size_t body = 0;
  std::size_t end = std::string_view::npos;
  std::size_t close = std::string_view::npos;
};
// The heredocs of a text, in order: each "<<WORD" of a line ("<<-WORD", a quoted or escaped word too;
// not "<<<") opens one, and their bodies follow that line one after another, each up to the first
// line that is its WORD alone. Lines inside bodies open none. Each line is looked at once.
std::vector<Heredoc> readHeredocs(std::string_view text);
// The password (and account) of .netrc entries, and the password field of .pgpass lines.
void netrcEdits(std::string_view text, Edits& out);
void pgpassEdits(std::string_view text, Edits& out);

// ---- texts read by their structure ------------------------------------------------------------

// How a scalar stands in its text, for writing a redacted value back in its place.
enum class Style { kPlain, kSingle, kDouble, kBlock };

// Where a scalar's content stands: [from, to) holds its text without quotes; a block scalar's starts
// after the indentation of its first line, and `indent` is that indentation.
struct Span {
  std::size_t from = 0;
  std::size_t to = 0;
  Style style = Style::kPlain;
  std::size_t indent = 0;
};

// A YAML or JSON text as values: documents that are maps or lists (a document of one scalar is no
// structure and is left out), every scalar a string, keys in their order; `spans` holds the place of
// every string scalar in the order a walk of `docs` meets them. nullopt when the text is not YAML or
// JSON as this reader knows it (then the line-based rule reads it alone): an error, a key repeated in
// one map, a complex key, nesting beyond a bound.
struct TextTree {
  std::vector<boost::json::value> docs;
  std::vector<Span> spans;
};
std::optional<TextTree> readTree(std::string_view text);

// Credentials by their shape, under any name or none: PEM and PuTTY private keys (a PEM one in
// base64 too), JSON Web Tokens, tokens with a well-known prefix, signatures of signed URLs, a Slack
// webhook's path, the password of a Go MySQL DSN; and texts in base64 (a kubeconfig whose
// client-key-data or token is a secret, a private key's base64 encoded once more) in a text read
// `depth` formats deep: each run of base64 that decodes to a text (UTF-8 with few controls; a run
// closed by a word of base64's letters, without that word) is read as a text once more, `depth` + 1
// formats deep, and goes whole when anything in that text would go. At kMaxFormatDepth and deeper,
// such a run goes whole unread; certificates alone show. `read` holds the spans of the scalars that
// a reading of the text by its structure reads as texts of their own (TextTree::spans, in order):
// the runs of base64 in them are left to that reading, so each is decoded and read once. Each
// decoding counts against `budget`.
void shapeEdits(std::string_view text, int depth, const std::vector<Span>& read, Edits& out, Budget& budget);

// The end tags of a text, read once: for each element's name, where its last end tag stands, so
// that whether an element closes later in the text costs one look-up. They are read when a start
// tag first asks (a text of shell redirections and heredoc operators asks nothing).
class EndTags {
 public:
  explicit EndTags(std::string_view text) : text_(text) {}
  // Whether an end tag of `name` (in any case) stands after `at`.
  bool After(std::string_view name, std::size_t at) const;

 private:
  struct Hash {
    std::size_t operator()(std::string_view name) const;
  };
  struct Same {
    bool operator()(std::string_view a, std::string_view b) const;
  };
  void Read() const;

  std::string_view text_;
  mutable bool read_ = false;
  mutable std::unordered_map<std::string_view, std::size_t, Hash, Same> last_;
};

// Where a reading of markup opens, the one rule for every reader: at "<?xml", "<!DOCTYPE", or a
// start tag whose element closes itself ("/>", one of HTML's void elements: "<input …>") or closes
// later in the text (`ends`: an end tag of its name stands after it), or that has an attribute with
// a value (name="K"), as no placeholder has. A placeholder ("<token>", "<password-file>", "<T>")
// opens none. `next` is where a search for markup goes on when none opens:
// past the tag, or where it was cut short (at an unclosed quote, at the text's end).
struct Opening {
  bool opens = false;
  std::size_t next = 0;
};
Opening openingAt(std::string_view text, std::size_t at, const EndTags& ends);

// Where a text is read as markup whole: at its first content (past a byte order mark, blanks and
// comments) when a reading opens there; npos when none does.
std::size_t markupStart(std::string_view text, const EndTags& ends);

// The edits that withhold the secrets of an XML or HTML text, read as HTML's tokenizer reads both
// (tags and attributes in every form HTML writes them, the text of scripts, styles and text areas
// raw, stray end tags; HTML's void elements and end tags left out only where the text is HTML, not
// XML): the text of an element whose name (or an enclosing element's) withholds it; an attribute
// whose name withholds its value; the value of a pair <add key="K" value="V"/>, <meta name="K"
// content="V">, <property><name>K</name><value>V</value></property> (or "X-name" and "X-value"
// children) or <property name="K"><value>V</value></property>, judged by K; the text of an element
// labelled by its own attribute (<entry key="K">V</entry>, a text area's), but for HTML's captions;
// the element after a property list's <key>K</key>, judged as one named K; a password field's
// value; and what the line-based rule withholds in each element's text. Any depth is read. `out`
// holds the edits of the text's readings by lines (the line-based rule, .netrc, .pgpass) when
// called: each keeps to the value it starts in, an attribute's or a text's (see MarkupReader).
// `ends` holds the text's end tags: a start tag that opens no element ("<token>") is text. Returns
// where the reading ended: the text's end, or where it was cut short inside a tag.
std::size_t xmlEdits(std::string_view text, const EndTags& ends, Edits& out, Budget& budget);

// The edits of markup that opens anywhere in a text from `from` on (a text that markup does not
// start, or past where the reading of one it starts was cut): each opening (openingAt) at a line's
// start or after "=", a quote, a blank, ">" (a root closed before it on the line) and the like is
// read as xmlEdits reads a text from there, up to where its root element closes, or the heredoc's
// body or the text ends. Inside a quoted string (a shell's, JSON's), the string is read as what its
// escapes stand for ("\"", "\'", "\n") up to its unescaped closing quote: an echo's or printf's
// argument, an assignment's value, a here-string, a JSON log line. And an element of one line named
// for a secret ("<password>V</password>") is judged wherever it stands.
void embeddedMarkupEdits(std::string_view text, std::size_t from, const EndTags& ends, Edits& out, Budget& budget);

// ---- trees of values --------------------------------------------------------------------------

// A copy of the value with its secrets redacted (redactValue), below a member judged `above` (null:
// no secret above), texts read `depth` formats deep under `budget` (see redactText).
boost::json::value redactTree(const boost::json::value& v, const Judgement* above, int depth, Budget& budget);

}  // namespace torvane::kube::redact
