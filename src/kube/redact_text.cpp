// The readings of a text that need no structure: the line-based rule (one hand-written scan, no
// backtracking), credentials by their shape, .netrc and .pgpass. Each adds edits; none moves back
// more than a bounded distance or over what it has read already, so a text costs a few passes over
// its bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "lib/base/base64.h"
#include "lib/cel/utf8.h"
#include "src/kube/redact_internal.h"

namespace torvane::kube::redact {

namespace {

template <std::size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// What ends a shell word or command.
bool isCommandEnd(char c) { return c == ';' || c == '&' || c == '|' || c == ')'; }
bool nameChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

Edit withheld(std::size_t from, std::size_t to) { return Edit{from, to, std::string(kRedactedText)}; }

// Whether the line break at `nl` is escaped by the line it ends (an odd run of backslashes before
// it): a properties value or a shell word goes on below.
bool continuedAt(std::string_view t, std::size_t nl) {
  std::size_t k = nl;
  while (k > 0 && t[k - 1] == '\\') --k;
  return (nl - k) % 2 == 1;
}

// Clients whose "-pV" holds the password.
constexpr std::array<std::string_view, 11> kMySQLClients = {"mysql",      "mysqldump",    "mysqladmin",   "mysqlimport",
                                                            "mysqlcheck", "mysqlshow",    "mysqlpump",    "mysqlsh",
                                                            "mariadb",    "mariadb-dump", "mariadb-admin"};
// Container tools whose "login -p V" takes the registry's password.
constexpr std::array<std::string_view, 5> kRegistryClients = {"docker", "podman", "nerdctl", "buildah", "skopeo"};
// Authorization schemes that stand before the credentials.
constexpr std::array<std::string_view, 8> kAuthSchemes = {"bearer",    "basic", "token",  "digest",
                                                          "negotiate", "ntlm",  "apikey", "aws4-hmac-sha256"};
// URL schemes whose user info is a credential even without a password: HTTP has no user name of its
// own, so "https://S@github.com" carries a token (and a DSN its key). Elsewhere ("ssh://git@host",
// "postgres://app@db") a user alone is a user's name.
constexpr std::array<std::string_view, 4> kCredentialUserSchemes = {"http", "https", "ws", "wss"};

}  // namespace

std::size_t schemeLength(std::string_view v) {
  std::size_t e = 0;
  while (e < v.size() && (isAlnum(v[e]) || v[e] == '-')) ++e;
  std::size_t next = e;
  while (next < v.size() && isBlank(v[next])) ++next;
  if (next == e || next >= v.size() || v[next] == '\n' ||
      !oneOf(std::string_view(lowered(v.substr(0, e))), kAuthSchemes)) {
    return 0;
  }
  return next;
}

bool readsAsFlag(std::string_view w) {
  if (!w.starts_with('-')) return false;
  if (w.size() == 1 || w[1] == '-') return true;
  if (!isAlpha(w[1])) return false;
  for (std::size_t k = 2; k < w.size(); ++k) {
    const char c = w[k];
    if (isSpace(c) || isCommandEnd(c) || isQuote(c) || c == '=') return true;
    if (!isAlpha(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

namespace {

// Where a value ends: `closer` is the quote that opened the string it stands in (or 0), `rest_of_line`
// makes it run to the end of its line, `flow` ends it at ",}]" too, `sep` is the separator that stood
// before its name (the next one ends the value). `word`: the text is one word that no shell splits,
// so blanks and ";&|)" end no value. `key_col`: the value is a YAML key's at that column, and a
// plain value goes on over the lines below that stand deeper than the key. `to_end`: the value
// starts an argument that no shell splits ("--password=first⏎V"), and runs to its end over its lines.
struct Bounds {
  char closer = '\0';
  bool rest_of_line = false;
  bool flow = false;
  bool word = false;
  char sep = '\0';
  std::size_t key_col = std::string_view::npos;
  bool to_end = false;
};

// Whether `c` is the separator `sep` again (a blank after a blank; "&" or "#" in a URL's query).
bool separates(char sep, char c) {
  switch (sep) {
    case ' ':
    case '\t':
      return isBlank(c);
    case ';':
    case ',':
    case '|':
      return c == sep;
    case '?':
    case '&':
      return c == '&' || c == '#';
    case '(':
      return c == ')';
    default:
      return false;
  }
}

// One scan of a text; see redactTextSecrets.
class Scanner {
 public:
  Scanner(std::string_view text, TextForm form, const ArgCarry* carry, Edits& out)
      : t_(text),
        out_(out),
        word_(form == TextForm::kWord && text.find('\n') == std::string_view::npos),
        item_(form == TextForm::kWord),
        item_start_(std::min(text.find_first_not_of(" \t\r\n\v\f"), text.size())),
        jwk_(text.find("\"kty\"") != std::string_view::npos) {
    if (carry != nullptr) {
      mysql_ = carry->mysql;
      dash_p_ = carry->dash_p;
      registry_ = carry->registry;
    }
  }

  void Run(ArgCarry* carry) {
    while (i_ < t_.size()) {
      // Every step moves on: a form that turns out to hold no value leaves its first byte as it is.
      const std::size_t at = i_;
      Step();
      if (i_ == at) ++i_;
    }
    if (carry != nullptr) {
      carry->value = pending_.has_value();
      carry->flag = pending_ ? std::string(pending_->name) : std::string();
      carry->user = user_;
      carry->mysql = mysql_;
      carry->dash_p = dash_p_;
      carry->registry = registry_;
    }
  }

 private:
  // A secret flag written without "=": the next word is its value.
  struct Pending {
    std::string_view name;
    Judgement judgement;
    char sep;
    bool to_end;  // the flag starts the text, a word of its own: its value runs to the word's end
  };

  // What a command line's end forgets.
  void EndCommand() {
    pending_.reset();
    user_ = mysql_ = dash_p_ = registry_ = false;
  }

  void Step() {
    const char c = t_[i_];
    if (c == '\\' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n') {
      i_ += 2;  // the line goes on below: what it left for its next word waits
      return;
    }
    if (c == '\n' || isCommandEnd(c)) {
      EndCommand();  // nothing carries across a line or a command
      ++i_;
      return;
    }
    if (isBlank(c)) {
      ++i_;
      return;
    }
    if (c == ':' && t_.substr(i_).starts_with("://") && i_ > 0 && isAlnum(t_[i_ - 1])) {
      URL();
      return;
    }
    if (!WordStart()) {
      ++i_;
      return;
    }
    // A word that turns out to be no value ("$TOKEN", "names.txt" after "-u") is read as any other.
    const std::size_t start = i_;
    if (const std::optional<Pending> p = std::exchange(pending_, std::nullopt);
        p && (c != '-' || !readsAsFlag(t_.substr(i_)))) {
      Bounds b{Closer(i_), false, false, word_, p->sep};
      b.to_end = p->to_end;
      Redact(i_, b, p->judgement);
      if (i_ != start) return;
    }
    if (std::exchange(user_, false) && c != '-') {
      UserValue(i_, BoundsFor(i_, false, false));
      if (i_ != start) return;
    }
    if (isQuote(c) && QuotedName()) return;
    if (c == '-') {
      Flag();
      return;
    }
    if (isAlpha(c) || c == '_') {
      Name();
      return;
    }
    ++i_;
  }

  // Whether a word may start at i_.
  bool WordStart() const {
    if (i_ == 0) return true;
    const char p = t_[i_ - 1];
    return isSpace(p) || isCommandEnd(p) || p == '(' || isQuote(p) || p == '`' || p == '{' || p == '[' || p == ',' ||
           p == '=' || p == '?';
  }

  // The quote that opened the string the word at `at` stands in (JSON in a text:
  // '["API_KEY=x","run"]'), or 0.
  char Closer(std::size_t at) const { return at > 0 && isQuote(t_[at - 1]) ? t_[at - 1] : '\0'; }

  // What stands before the word at `at` and ends its value when it comes again: in a word, any
  // separator ("a=1;password=V;b=2", "-Xmx1g -Dpassword=V -Dx=1"); in a text, where blanks and ";&"
  // end values anyway, a URL's query.
  char Separator(std::size_t at) const {
    if (at == 0) return '\0';
    const char p = t_[at - 1];
    return word_ || p == '?' || p == '&' ? p : '\0';
  }

  // The bounds of the value of the name or flag that starts at `at`.
  Bounds BoundsFor(std::size_t at, bool rest_of_line, bool flow) const {
    return Bounds{Closer(at), rest_of_line, flow, word_, Separator(at)};
  }

  // Whether a flag or an assignment at `at` starts a word that no shell splits (after the blanks
  // that the word may start with): its value is the rest of that word, over its lines too
  // ("--password=first⏎V" is one argument).
  bool StartsItem(std::size_t at) const { return item_ && at == item_start_; }

  // The bounds of the value of a flag or an assignment that starts at `at`.
  Bounds ArgumentBounds(std::size_t at) const {
    Bounds b = BoundsFor(at, false, false);
    b.to_end = StartsItem(at);
    return b;
  }

  // Whether the word at i_ is a key of a YAML or JSON flow map or list ("{password: V, user: u}").
  bool InFlow() const {
    if (i_ == 0) return false;
    const char p = t_[i_ - 1];
    return p == '{' || p == '[' || p == ',';
  }

  std::size_t LineStart(std::size_t at) const {
    const std::size_t nl = at == 0 ? std::string_view::npos : t_.rfind('\n', at - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }
  std::size_t LineEnd(std::size_t at) const { return std::min(t_.find('\n', at), t_.size()); }

  // Whether the name at `from` is the first thing on its line.
  bool LineLeading(std::size_t from) const {
    while (from > 0 && isBlank(t_[from - 1])) --from;
    if (from > 0 && t_[from - 1] == '-') {  // a YAML list item "- password: V"
      --from;
      while (from > 0 && isBlank(t_[from - 1])) --from;
    }
    return from == 0 || t_[from - 1] == '\n';
  }

  // Whether the line that starts at `p` holds a YAML key ("name:", "- item", "# note") after its
  // indentation, rather than more of a value.
  bool KeyLine(std::size_t p) const {
    while (p < t_.size() && isBlank(t_[p])) ++p;
    if (p >= t_.size() || t_[p] == '#' || t_[p] == '\n') return true;
    if (t_[p] == '-' && (p + 1 == t_.size() || isSpace(t_[p + 1]))) return true;
    std::size_t e = p;
    if (isQuote(t_[p])) {
      e = t_.find(t_[p], p + 1);
      if (e == std::string_view::npos) return false;
      ++e;
    } else {
      while (e < t_.size() && (nameChar(t_[e]) || t_[e] == '/')) ++e;
      if (e == p) return false;
    }
    while (e < t_.size() && isBlank(t_[e])) ++e;
    return e < t_.size() && t_[e] == ':' && (e + 1 == t_.size() || isSpace(t_[e + 1]));
  }

  // The indentation of the line that starts at `p`; npos for a line holding only blanks.
  std::size_t Indent(std::size_t p) const {
    std::size_t k = p;
    while (k < t_.size() && isBlank(t_[k])) ++k;
    return k >= t_.size() || t_[k] == '\n' ? std::string_view::npos : k - p;
  }

  void Withhold(std::size_t at, std::size_t end) {
    const std::size_t from = at + schemeLength(t_.substr(at, end - at));
    if (end > from) out_.push_back(withheld(from, end));
    i_ = std::max(i_, end);
  }

  // Where an unquoted value starting at `at` ends: at the end of its line, or (unless it is a word's)
  // at a blank or ";&|)"; at the closing quote of the string it stands in, at the separator that
  // stood before its name and, inside a JSON or YAML flow map, at ",}]". A backslash keeps the
  // blank or line break after it in the value ("a\ b", a properties line ending in "\"), and a plain
  // YAML value goes on over the lines below that stand deeper than its key.
  std::size_t ValueEnd(std::size_t at, const Bounds& b) const {
    if (b.to_end) {
      std::size_t e = t_.size();
      while (e > at && isSpace(t_[e - 1])) --e;
      return e;
    }
    std::size_t e = at;
    auto item_end = [&](char c) {
      return c == b.closer || (b.flow && (c == ',' || c == '}' || c == ']')) || separates(b.sep, c);
    };
    if (b.rest_of_line || b.word) {
      for (;;) {
        while (e < t_.size() && t_[e] != '\n' && !item_end(t_[e])) e += t_[e] == '\\' && e + 1 < t_.size() ? 2 : 1;
        if (e < t_.size() && t_[e] == '\n' && continuedAt(t_, e)) {
          ++e;
          continue;
        }
        break;
      }
      e = std::min(e, t_.size());
      while (e > at && isBlank(t_[e - 1])) --e;
      if (b.key_col != std::string_view::npos) e = PlainLinesEnd(e, b.key_col);
      return e;
    }
    while (e < t_.size() && !isSpace(t_[e]) && !isCommandEnd(t_[e]) && !item_end(t_[e])) {
      if (t_[e] == '\\' && e + 1 < t_.size()) {
        e += 2;  // an escaped blank or line break stays in the word
        if (t_[e - 1] == '\n') {
          while (e < t_.size() && isBlank(t_[e])) ++e;
        }
      } else {
        ++e;
      }
    }
    return std::min(e, t_.size());
  }

  // The end of a plain YAML value whose first line ends at `e`: the lines below that stand deeper
  // than the key at `key_col` and hold no key, item or comment go on with it.
  std::size_t PlainLinesEnd(std::size_t e, std::size_t key_col) const {
    std::size_t p = e;
    while (p < t_.size() && isBlank(t_[p])) ++p;
    if (p < t_.size() && t_[p] != '\n') return e;  // the value ended before its line did
    while (p < t_.size()) {
      const std::size_t nl = t_.find('\n', p);
      if (nl == std::string_view::npos) break;
      const std::size_t next = nl + 1;
      const std::size_t indent = Indent(next);
      if (indent == std::string_view::npos) {
        p = next;  // a blank line inside the value
        continue;
      }
      if (indent <= key_col || KeyLine(next)) break;
      std::size_t le = LineEnd(next);
      while (le > next && isBlank(t_[le - 1])) --le;
      e = le;
      p = le;
    }
    return e;
  }

  // The end of the string that opens with the quote at `at`: its closing quote (one that no backslash
  // escapes), on this line or a later one; npos when none comes.
  std::size_t QuoteEnd(std::size_t at) const {
    const char q = t_[at];
    for (std::size_t k = at + 1; k < t_.size(); ++k) {
      if (t_[k] == '\\') {
        ++k;
      } else if (t_[k] == q) {
        return k;
      }
    }
    return std::string_view::npos;
  }

  // Whether a bracket value ("{...}", "[...]") at `at` holds names of its own ("{token: V}",
  // "{ file = "/x" }", "[{name: a}]"), which are judged on their own, rather than being the value.
  bool HoldsNames(std::size_t at, std::size_t end) const {
    const std::string_view inner = t_.substr(at + 1, end - at - 1);
    if (t_[at] == '[') return inner.find('{') != std::string_view::npos;
    for (std::size_t k = 0; k < inner.size(); ++k) {
      if ((inner[k] == ':' && (k + 1 == inner.size() || isSpace(inner[k + 1]) || isQuote(inner[k + 1]))) ||
          (inner[k] == '=' && k > 0 && isBlank(inner[k - 1]))) {
        return true;
      }
    }
    return false;
  }

  // The end (past the closing bracket) of the bracket value at `at`, on its line and within
  // kMaxBracketValue bytes (so that a line of many brackets that never close costs one pass a
  // bracket of that length); npos when it does not close there.
  std::size_t BracketEnd(std::size_t at) const {
    constexpr std::size_t kMaxBracketValue = 512;
    const char open = t_[at];
    const char close = open == '{' ? '}' : ']';
    int depth = 0;
    for (std::size_t k = at; k < t_.size() && t_[k] != '\n' && k - at < kMaxBracketValue; ++k) {
      if (t_[k] == open) ++depth;
      if (t_[k] == close && --depth == 0) return k + 1;
    }
    return std::string_view::npos;
  }

  // The value starting at `at`, after a name judged `j`: withheld when the judgement withholds it,
  // and passed over. A value that is not withheld is left to be read as any text.
  void Redact(std::size_t at, const Bounds& b, const Judgement& j) {
    i_ = at;
    // "$VAR" and "$(cmd)" hold no secret.
    if (at >= t_.size() || t_[at] == '$') return;
    if (t_[at] == '{' || t_[at] == '[') {
      // A brace after "=" quotes the value ("--password={V}", ODBC's "Pwd={V}"); elsewhere a map or a
      // list of maps below the name has names of its own, and any other list holds values.
      const std::size_t close = BracketEnd(at);
      const std::size_t end = close != std::string_view::npos ? close : ValueEnd(at, b);
      if (!(at > 0 && t_[at - 1] == '=') && close != std::string_view::npos && HoldsNames(at, close)) return;
      if (j.Withholds(t_.substr(at, end - at))) Withhold(at, end);
      return;
    }
    if (isQuote(t_[at]) && t_[at] != b.closer) {
      const std::size_t close = QuoteEnd(at);
      if (close == std::string_view::npos) {
        // The quote closes a string opened earlier on the line ("sh -c 'run --password ' && next"):
        // no value. Else it is unclosed: the value is the rest of the line.
        if (ClosesString(at)) return;
        Bounds rest = b;
        rest.closer = t_[at];
        rest.rest_of_line = true;
        rest.key_col = std::string_view::npos;
        const std::size_t e = ValueEnd(at + 1, rest);
        if (e == at + 1 || !j.Withholds(t_.substr(at + 1, e - at - 1))) return;
        Withhold(at + 1, e);
        return;
      }
      // A string that goes on past its line may as well be one this quote closes.
      if (t_.substr(at + 1, close - at - 1).find('\n') != std::string_view::npos && ClosesString(at)) return;
      if (!j.Withholds(t_.substr(at + 1, close - at - 1))) return;
      Withhold(at + 1, close);
      // What sticks to the closing quote belongs to the same word, and goes without a marker of its own.
      Bounds tail = b;
      tail.rest_of_line = false;
      tail.key_col = std::string_view::npos;
      const std::size_t e = ValueEnd(close + 1, tail);
      if (e > close + 1) out_.push_back(Edit{close + 1, e, ""});
      i_ = std::max(close + 1, e);
      return;
    }
    const std::size_t e = ValueEnd(at, b);
    if (!j.Withholds(t_.substr(at, e - at))) return;
    Withhold(at, e);
  }

  // Whether the quote at `at` closes one opened before it on its line.
  bool ClosesString(std::size_t at) const {
    bool open = false;
    for (std::size_t k = at; k > 0 && t_[k - 1] != '\n'; --k) {
      if (t_[k - 1] == t_[at] && (k < 2 || t_[k - 2] != '\\')) open = !open;
    }
    return open;
  }

  // "user:password" at `at`: the password goes.
  void UserValue(std::size_t at, const Bounds& b) {
    const std::size_t e = ValueEnd(at, b);
    const std::size_t colon = t_.substr(0, e).find(':', at);
    if (colon == std::string_view::npos || colon + 1 >= e) return;
    out_.push_back(withheld(colon + 1, e));
    i_ = e;
  }

  // At "://": the password of the URL's user info goes, or all of it for HTTP. A password written
  // with a "/" in it ("postgres://u:pa/V@db") holds the authority past that "/".
  void URL() {
    std::size_t s = i_;
    while (s > 0 && (isAlnum(t_[s - 1]) || t_[s - 1] == '+' || t_[s - 1] == '.' || t_[s - 1] == '-')) --s;
    std::string scheme = lowered(t_.substr(s, i_ - s));
    if (const std::size_t plus = scheme.rfind('+'); plus != std::string::npos) scheme.erase(0, plus + 1);
    const std::size_t from = i_ + 3;
    i_ = from;
    std::size_t end = from;
    std::size_t authority_end = std::string_view::npos;
    std::size_t at = std::string_view::npos;
    // The authority, and one part of the path past it at the most.
    while (end < t_.size()) {
      const char c = t_[end];
      if (isSpace(c) || isQuote(c) || c == '<' || c == '>' || c == '`') break;
      if (c == '/' || c == '?' || c == '#') {
        if (authority_end != std::string_view::npos) break;
        authority_end = end;
      }
      if (c == '@') {
        at = end;
        if (authority_end != std::string_view::npos) break;
      }
      ++end;
    }
    if (authority_end == std::string_view::npos) authority_end = end;
    if (at == std::string_view::npos || at == from) return;
    const std::size_t colon = t_.substr(0, std::min(at, authority_end)).find(':', from);
    if (at > authority_end) {
      // Only "user:pass/word@host": the part after the colon up to the "/" is no port.
      if (colon == std::string_view::npos || t_[authority_end] != '/' || colon + 1 == authority_end ||
          std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(colon + 1),
                      t_.begin() + static_cast<std::ptrdiff_t>(authority_end), isDigit)) {
        return;
      }
    }
    if (colon == std::string_view::npos) {
      if (!oneOf(std::string_view(scheme), kCredentialUserSchemes)) return;
      out_.push_back(withheld(from, at));
    } else {
      if (colon + 1 == at) return;
      out_.push_back(withheld(colon + 1, at));
    }
    i_ = at;
  }

  // "\"name\": V" or "'name' = V": a key of JSON (or a quoted YAML or INI key) held in a text.
  bool QuotedName() {
    const char q = t_[i_];
    std::size_t j = i_ + 1;
    while (j < t_.size() && nameChar(t_[j])) ++j;
    if (j == i_ + 1 || j >= t_.size() || t_[j] != q) return false;
    const std::string_view name = t_.substr(i_ + 1, j - i_ - 1);
    std::size_t k = j + 1;
    while (k < t_.size() && isBlank(t_[k])) ++k;
    if (k >= t_.size() || (t_[k] != ':' && t_[k] != '=')) return false;
    ++k;
    while (k < t_.size() && isBlank(t_[k])) ++k;
    Judgement judgement = judgeName(name);
    if (!judgement.secret && jwk_ && privateKeyMember(name)) judgement.secret = true;
    if (!judgement.secret) return false;
    ValueAfterName(name, judgement, k, BoundsFor(i_, LineLeading(i_), true), false);
    return true;
  }

  // A value after a secret name and its separator, at `at`. `yaml_key`: the name is a YAML key that
  // starts its line, whose value may stand on the lines below.
  void ValueAfterName(std::string_view name, const Judgement& j, std::size_t at, Bounds b, bool yaml_key) {
    if (namesHeader(name)) {
      // "Bearer V", even where a blank ends the value: the scheme stays. A cookie header's value is
      // all of it.
      if (lowered(name).ends_with("cookie")) b.rest_of_line = true;
      at += schemeLength(t_.substr(at, LineEnd(at) - at));
    }
    if (b.rest_of_line && BlockIndicator(at)) {
      RedactBlock(at);
      return;
    }
    if (yaml_key) {
      b.key_col = i_ - LineStart(i_);
      std::size_t e = at;
      while (e < t_.size() && isBlank(t_[e])) ++e;
      if (e >= t_.size() || t_[e] == '\n' || t_[e] == '#') {
        // "password:" with its value on the line below, deeper than the key.
        const std::size_t nl = t_.find('\n', e);
        if (nl == std::string_view::npos) return;
        std::size_t p = nl + 1;
        while (p < t_.size() && Indent(p) == std::string_view::npos) p = LineEnd(p) + 1;
        if (p >= t_.size() || Indent(p) <= b.key_col || KeyLine(p)) return;
        p += Indent(p);
        if (t_[p] == '{' || t_[p] == '[' || t_[p] == '|' || t_[p] == '>') return;
        Redact(p, b, j);
        return;
      }
    }
    Redact(at, b, j);
  }

  // Whether the value at `at` opens a YAML block scalar ("|", ">-", "|2 # comment"): the value is on
  // the lines below.
  bool BlockIndicator(std::size_t at) const {
    if (at >= t_.size() || (t_[at] != '|' && t_[at] != '>')) return false;
    std::size_t e = at + 1;
    while (e < t_.size() && (t_[e] == '-' || t_[e] == '+' || isDigit(t_[e]))) ++e;
    while (e < t_.size() && isBlank(t_[e])) ++e;
    if (e < t_.size() && t_[e] == '#') e = LineEnd(e);
    return e == t_.size() || t_[e] == '\n';
  }

  // The lines of the block scalar opened at `at` by the key at i_ (those indented deeper than the key,
  // and blank lines between them) become one line holding the marker, at the block's indentation.
  void RedactBlock(std::size_t at) {
    const std::size_t key_col = i_ - LineStart(i_);
    i_ = at;
    const std::size_t eol = t_.find('\n', at);
    if (eol == std::string_view::npos) return;  // no line below: nothing to withhold
    std::size_t p = eol + 1;
    std::size_t end = std::string_view::npos;  // the end of the block's last line that is not blank
    std::string_view indent;
    while (p < t_.size()) {
      const std::size_t le = LineEnd(p);
      std::size_t k = p;
      while (k < le && isBlank(t_[k])) ++k;
      if (k < le) {
        if (k - p <= key_col) break;
        if (end == std::string_view::npos) indent = t_.substr(p, k - p);
        end = le;
      }
      p = le + 1;
    }
    if (end == std::string_view::npos) return;
    out_.push_back(Edit{eol, end, "\n" + std::string(indent) + std::string(kRedactedText)});
    i_ = end;
  }

  // A flag at i_: "-x", "--name", "--name=V", "--name V"; a secret flag's value may follow a colon
  // too ("--secret:V", "--secret: V", and an item "--secret:" before the value's).
  void Flag() {
    std::size_t j = i_;
    while (j < t_.size() && j - i_ < 2 && t_[j] == '-') ++j;
    const std::size_t dashes = j - i_;
    if (j >= t_.size() || !isAlnum(t_[j])) {
      i_ = j;
      return;
    }
    const bool attached = j + 1 < t_.size() && !isSpace(t_[j + 1]) && !isCommandEnd(t_[j + 1]);
    // "sshpass" and "docker login" take one password: a "-p" after it is the next command's (a port).
    if (dashes == 1 && t_[j] == 'p' && (mysql_ || dash_p_) && attached) {
      dash_p_ = false;
      Redact(j + 1, ArgumentBounds(i_), Judgement{true, 0, false});  // "mysql -pV", "sshpass -pV"
      return;
    }
    if (dashes == 1 && t_[j] == 'p' && dash_p_ && !attached) {
      // "docker login -p V", "sshpass -p V": the next word is the password.
      dash_p_ = false;
      pending_ = Pending{"password", Judgement{true, 0, false}, Separator(i_), StartsItem(i_)};
      i_ = j + 1;
      return;
    }
    const std::size_t name_at = j;
    while (j < t_.size() && nameChar(t_[j])) ++j;
    const std::string_view name = t_.substr(name_at, j - name_at);
    const bool user = (dashes == 1 && name == "u") || (dashes == 2 && name == "user");
    const Judgement judgement = judgeName(name);
    const bool colon_value = j + 1 < t_.size() && t_[j] == ':' && judgement.secret && !user && !isSpace(t_[j + 1]);
    if (j < t_.size() && (t_[j] == '=' || colon_value)) {
      if (user) {
        UserValue(j + 1, ArgumentBounds(i_));
        if (i_ <= j) i_ = j + 1;
      } else if (judgement.secret) {
        Redact(j + 1, ArgumentBounds(i_), judgement);
      } else {
        i_ = j;  // the value is a word of its own ("--set=a.password=V")
      }
      return;
    }
    const char sep = Separator(i_);
    const bool to_end = StartsItem(i_);
    // A colon that ends the flag's word stands where "=" would: the next word is the value.
    if (j < t_.size() && t_[j] == ':' && judgement.secret && !user) ++j;
    i_ = j;
    if (j < t_.size() && !isBlank(t_[j]) && !(t_[j] == '\\' && j + 1 < t_.size() && t_[j + 1] == '\n')) return;
    if (user) user_ = true;
    if (judgement.TakesValue()) pending_ = Pending{name, judgement, sep, to_end};
  }

  // A word that names a command: the clients whose "-p" takes a password.
  void Command(std::string_view name) {
    if (oneOf(name, kMySQLClients)) mysql_ = true;
    if (name == "sshpass" || (registry_ && name == "login")) dash_p_ = true;
    if (oneOf(name, kRegistryClients)) registry_ = true;
  }

  // A bare name at i_: a variable, a key, a command.
  void Name() {
    std::size_t j = i_;
    while (j < t_.size() && nameChar(t_[j])) ++j;
    const std::string_view name = t_.substr(i_, j - i_);
    std::size_t k = j;
    while (k < t_.size() && isBlank(t_[k])) ++k;
    const char sep = k < t_.size() ? t_[k] : '\0';
    const bool line_leading = LineLeading(i_);
    bool colon = false;
    bool equals = false;
    if (k > j) {
      // Blanks before the sign: "INI = V", "TOML =\"V\"" and "YAML : V" where the name starts its
      // line (or a flow map's entry); "NAME = V" with blanks on both sides.
      const bool blank_after = k + 1 < t_.size() && isBlank(t_[k + 1]);
      equals = sep == '=' && (line_leading || InFlow() || blank_after);
      colon = sep == ':' && line_leading && (k + 1 == t_.size() || isSpace(t_[k + 1]));
    } else if (j < t_.size() && !isSpace(t_[j]) && !isCommandEnd(t_[j])) {
      colon = sep == ':' && (j + 1 == t_.size() || isSpace(t_[j + 1]) || isQuote(t_[j + 1]) || namesSecretHeader(name));
      equals = sep == '=';
    }
    if (!colon && !equals && k > j && k < t_.size() && namesHeader(name) &&
        (isQuote(t_[k]) || schemeLength(t_.substr(k, LineEnd(k) - k)) > 0)) {
      // A header set by a server's configuration: "proxy_set_header Authorization \"Bearer V\"".
      ValueAfterName(name, judgeName(name), k, BoundsFor(i_, false, InFlow()), false);
      return;
    }
    if (!colon && !equals) {
      if (j >= t_.size() || isSpace(t_[j]) || isCommandEnd(t_[j])) Command(name);
      i_ = j;
      return;
    }
    const Judgement judgement = judgeName(name);
    if (!judgement.secret) {
      i_ = j;
      return;
    }
    // "NAME= cmd" gives NAME no value; "name: V" has its blank. A properties or shell assignment ends
    // at a blank; a YAML key or an INI line that starts its line holds the rest of it.
    std::size_t v = k + 1;
    if (colon || k > j) {
      while (v < t_.size() && isBlank(t_[v])) ++v;
    }
    const bool rest = (colon || k > j) && line_leading;
    Bounds b = BoundsFor(i_, rest, InFlow());
    b.to_end = equals && k == j && StartsItem(i_);  // "NAME=first⏎V" as one argument
    if (equals && k == j && v < t_.size() && t_[v] == '=') {
      // "…Cg==": the padding that ends a run of base64 (of a text, which has no "+" or "/" to cut
      // it), not an assignment of "=" to a name.
      const std::size_t e = ValueEnd(v, b);
      if (std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(v), t_.begin() + static_cast<std::ptrdiff_t>(e),
                      [](char c) { return c == '='; })) {
        i_ = e;
        return;
      }
    }
    ValueAfterName(name, judgement, v, b, colon && line_leading);
  }

  std::string_view t_;
  Edits& out_;
  std::size_t i_ = 0;
  bool word_ = false;               // the text is one word of one line: no shell splits it
  bool item_ = false;               // the text is one word, maybe of many lines
  std::size_t item_start_ = 0;      // where that word starts, past the blanks before it
  bool jwk_ = false;                // the text holds a JSON Web Key: its private members are secrets
  std::optional<Pending> pending_;  // the word before was a secret flag without "=": this word is its value
  bool user_ = false;               // the word before was a user flag: this word may be "user:password"
  bool mysql_ = false;              // a MySQL client was named earlier in this command
  bool dash_p_ = false;             // "-p" takes a password in this command (sshpass, docker login)
  bool registry_ = false;           // a container tool was named: its "login" takes "-p"
};

// ---- credentials by their shape ---------------------------------------------------------------

bool tokenChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool base64URLChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }

std::size_t runOf(std::string_view t, std::size_t at, bool (*pred)(char)) {
  while (at < t.size() && pred(t[at])) ++at;
  return at;
}

// Tokens known by their prefix: the prefix stays, what follows it goes. `tail` is what the rest of
// the token is made of, `min` how long it is at least (so that a word in a document naming the
// prefix is none).
struct Prefix {
  std::string_view prefix;
  bool (*tail)(char);
  std::size_t min;
};

bool alnumChar(char c) { return isAlnum(c); }
bool upperAlnum(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c); }
bool wordChar(char c) { return isAlnum(c) || c == '_'; }

constexpr auto kPrefixes = std::to_array<Prefix>({
    {"ghp_", wordChar, 20},          // GitHub: personal access token
    {"gho_", wordChar, 20},          // OAuth token
    {"ghu_", wordChar, 20},          // user-to-server token
    {"ghs_", wordChar, 20},          // server-to-server token
    {"ghr_", wordChar, 20},          // refresh token
    {"github_pat_", wordChar, 20},   // fine-grained personal access token
    {"glpat-", tokenChar, 20},       // GitLab personal access token
    {"sk_live_", alnumChar, 10},     // Stripe secret key
    {"rk_live_", alnumChar, 10},     // Stripe restricted key
    {"sk_test_", alnumChar, 10},     //
    {"rk_test_", alnumChar, 10},     //
    {"AKIA", upperAlnum, 16},        // AWS access key ID
    {"ASIA", upperAlnum, 16},        // AWS temporary access key ID
});

// Query parameters that carry a URL's signature.
constexpr std::array<std::string_view, 4> kSignatureParams = {"sig", "signature", "x-amz-signature",
                                                              "x-goog-signature"};

// What ends a URL or a part of it written in a text.
bool urlEnd(char c) { return isSpace(c) || isQuote(c) || c == '<' || c == '>' || c == '`' || c == '\\'; }

// The value of each base64 character; 64 or more for any other byte.
constexpr auto kSextets = [] {
  std::array<std::uint8_t, 256> s{};
  s.fill(0xff);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t k = 0; k < kAlphabet.size(); ++k) {
    s[static_cast<unsigned char>(kAlphabet[k])] = static_cast<std::uint8_t>(k);
  }
  return s;
}();
constexpr std::uint8_t sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

// Where the label of a PEM BEGIN line that starts at `label` (just past "-----BEGIN ") ends with its
// dashes, when the label names a private key ("PRIVATE KEY", "RSA PRIVATE KEY", "OPENSSH PRIVATE
// KEY", "PGP PRIVATE KEY BLOCK"); npos for any other label (a certificate, a public key).
std::size_t privateKeyLabelEnd(std::string_view t, std::size_t label) {
  constexpr std::string_view kDashes = "-----";
  std::size_t k = label;
  while (k < t.size() && (std::isupper(static_cast<unsigned char>(t[k])) != 0 || isDigit(t[k]) || t[k] == ' ')) ++k;
  if (!t.substr(k).starts_with(kDashes) || t.substr(label, k - label).find("PRIVATE KEY") == std::string_view::npos) {
    return std::string_view::npos;
  }
  return k + kDashes.size();
}

// Whether a text holds the BEGIN line of a PEM private key.
bool holdsPrivateKey(std::string_view t) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t pos = t.find(kBegin); pos != std::string_view::npos; pos = t.find(kBegin, pos + 1)) {
    if (privateKeyLabelEnd(t, pos + kBegin.size()) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a byte is one of a text's: printable ASCII, a tab or a line break.
bool textByte(char c) { return (c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n'; }

// How many base64 characters in a row make a run worth decoding as a text: 12 bytes ("token: V" and
// its line) and up.
constexpr std::size_t kMinEncodedChars = 16;

// Whether bytes read as a text: UTF-8 throughout, and at most one character in 32 a control other
// than a tab, a line break or a form feed.
bool readsAsText(std::string_view s) {
  std::size_t chars = 0;
  std::size_t controls = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = cel::utf8::SeqLen(s, i);
      if (n == 1) return false;
      i += n;
      continue;
    }
    if ((c < ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f) ++controls;
    ++i;
  }
  return controls * 32 <= chars;
}

// Whether the first bytes of something read as a text (a character they cut short aside).
bool startsAsText(std::string_view head) {
  while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0x80) != 0) head.remove_suffix(1);
  return readsAsText(head);
}

// Whether a text is PEM blocks alone (their BEGIN and END lines, the base64 between, blank lines)
// and none of them a private key: certificates and public keys, which show.
bool certificatesAlone(std::string_view t) {
  bool blocks = false;
  for (std::size_t at = 0; at < t.size();) {
    const std::size_t end = std::min(t.find('\n', at), t.size());
    std::string_view line = t.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("-----BEGIN ")) {
      if (!line.ends_with("-----") || privateKeyLabelEnd(t, at + 11) != std::string_view::npos) return false;
      blocks = true;
    } else if (!(line.starts_with("-----END ") && line.ends_with("-----")) &&
               !std::all_of(line.begin(), line.end(), [](char c) { return sextet(c) < 64 || c == '='; })) {
      return false;
    }
    at = end + 1;
  }
  return blocks;
}

// The first ten characters of "-----BEGIN " in base64 at each byte offset (mod 3) in its file, and how
// far into a group of four characters each starts (the characters before it depend on the bytes
// before the line).
struct BeginCode {
  std::string_view text;
  std::size_t offset;
};
constexpr std::array<BeginCode, 3> kBeginCodes = {{{"LS0tLS1CRU", 0}, {"0tLS0tQkVH", 2}, {"tLS0tLUJFR", 3}}};
constexpr std::size_t kCodeChars = 10;
// The codes six bits a character, as a run's last ten characters are kept.
constexpr auto kBeginCodeBits = [] {
  std::array<std::uint64_t, kBeginCodes.size()> bits{};
  for (std::size_t c = 0; c < kBeginCodes.size(); ++c) {
    for (char ch : kBeginCodes[c].text) bits[c] = bits[c] << 6 | sextet(ch);
  }
  return bits;
}();

// Where the last of the private keys in a PEM text ends: past the END line of each (its dashes and
// the line break after them); npos when a key has no END line.
std::size_t privateKeysEnd(std::string_view t) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::size_t end = 0;
  for (std::size_t pos = t.find(kBegin); pos != std::string_view::npos;) {
    const std::size_t label_end = privateKeyLabelEnd(t, pos + kBegin.size());
    if (label_end == std::string_view::npos) {
      pos = t.find(kBegin, pos + 1);  // a certificate, a public key
      continue;
    }
    const std::size_t end_line = t.find(kEnd, label_end);
    const std::size_t dashes = end_line == std::string_view::npos ? end_line : t.find(kDashes, end_line + kEnd.size());
    if (dashes == std::string_view::npos) return std::string_view::npos;
    end = dashes + kDashes.size();
    if (end < t.size() && t[end] == '\r') ++end;
    if (end < t.size() && t[end] == '\n') ++end;
    pos = t.find(kBegin, end);
  }
  return end;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> privateKeySpans(std::string_view t) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t pos = t.find(kBegin); pos != std::string_view::npos; pos = t.find(kBegin, pos + 1)) {
    const std::size_t label_end = privateKeyLabelEnd(t, pos + kBegin.size());
    if (label_end == std::string_view::npos) continue;
    const std::size_t end_line = t.find("-----END ", label_end);
    const std::size_t dashes = end_line == std::string_view::npos ? end_line : t.find("-----", end_line + 9);
    if (dashes == std::string_view::npos) {
      spans.emplace_back(pos, t.size());
      break;
    }
    std::size_t end = dashes + 5;
    if (end < t.size() && t[end] == '\r') ++end;
    if (end < t.size() && t[end] == '\n') ++end;
    spans.emplace_back(pos, end);
    pos = end - 1;
  }
  return spans;
}

namespace {

class ShapeScan {
 public:
  // `depth`: how many formats deep the text is read (for the texts in base64 it holds).
  ShapeScan(std::string_view t, int depth, Edits& out) : t_(t), out_(out), depth_(depth) {}

  void Run() {
    PrivateKeys();
    Base64Keys();
    PuTTYKeys();
    for (std::size_t i = 0; i < t_.size();) i = Step(i);
    EncodedTexts();
  }

 private:
  // Texts in base64 (see shapeEdits). Runs are read where kMinEncodedChars base64 characters stand in
  // a row, each once (a run of certificates that Base64Keys read and decoded is not read again), so
  // the text costs at most one pass and each run one decoding.
  void EncodedTexts() {
    auto shown = shown_runs_.begin();
    std::size_t from = 0;  // no row starts before it
    while (from + kMinEncodedChars <= t_.size()) {
      // A row that starts at `from` holds the next kMinEncodedChars characters; where one of them
      // is no base64, a row starts after it at the earliest. Read from the last back, each character
      // is looked at once until a row is found.
      std::size_t q = from + kMinEncodedChars;
      while (q > from && sextet(t_[q - 1]) < 64) --q;
      if (q > from) {
        from = q;
        continue;
      }
      while (shown != shown_runs_.end() && shown->first < from) ++shown;
      if (shown != shown_runs_.end() && shown->first == from) {
        from = shown->second;
        continue;
      }
      const EncodedRun run = ReadRun(from);
      EncodedText(run);
      from = run.next;
    }
  }

  // What the character at i starts; returns where to go on.
  std::size_t Step(std::size_t i) {
    const char c = t_[i];
    // Most bytes start nothing.
    static constexpr auto kStarts = [] {
      std::array<bool, 256> starts{};
      for (char s : std::string_view("?&@hxegsrA")) starts[static_cast<unsigned char>(s)] = true;
      return starts;
    }();
    if (!kStarts[static_cast<unsigned char>(c)]) return i + 1;
    const bool boundary = i == 0 || !tokenChar(t_[i - 1]);
    if (c == '?' || c == '&') return Signature(i);
    if (c == '@') return MySQLDSN(i);
    if (c == 'h' && t_.substr(i).starts_with("hooks.slack.com/services/")) {
      const std::size_t from = i + std::string_view("hooks.slack.com/services/").size();
      std::size_t e = from;
      while (e < t_.size() && !urlEnd(t_[e]) && t_[e] != '?' && t_[e] != '#') ++e;
      if (e > from) out_.push_back(withheld(from, e));
      return std::max(e, i + 1);
    }
    if (!boundary) return i + 1;
    if (c == 'x' && t_.substr(i).starts_with("xox") && i + 4 < t_.size() && isAlpha(t_[i + 3]) && t_[i + 4] == '-') {
      return Token(i, 5, tokenChar, 10);  // Slack: "xoxb-", "xoxp-", "xoxa-", …
    }
    if (c == 'e' && t_.substr(i).starts_with("eyJ")) return JWT(i);
    for (const Prefix& p : kPrefixes) {
      if (p.prefix[0] == c && t_.substr(i).starts_with(p.prefix)) return Token(i, p.prefix.size(), p.tail, p.min);
    }
    return i + 1;
  }

  // A token whose first `prefix` bytes stay: withheld when at least `min` bytes of `tail` follow and
  // the token ends there.
  std::size_t Token(std::size_t i, std::size_t prefix, bool (*tail)(char), std::size_t min) {
    const std::size_t from = i + prefix;
    const std::size_t e = runOf(t_, from, tail);
    if (e - from < min || (e < t_.size() && tokenChar(t_[e]))) return e;
    out_.push_back(withheld(from, e));
    return e;
  }

  // A JSON Web Token: Base64url parts joined by dots, the first a JSON header ("eyJ"), at least three
  // parts (a JWS; a JWE has five). A Base64 text of JSON without its dots is no token.
  std::size_t JWT(std::size_t i) {
    std::size_t e = i;
    std::size_t dots = 0;
    while (e < t_.size() && (base64URLChar(t_[e]) || t_[e] == '.')) dots += t_[e++] == '.' ? 1 : 0;
    std::size_t end = e;
    while (end > i && t_[end - 1] == '.') {
      --end;
      --dots;
    }
    if (dots >= 2 && t_.find('.', i) - i >= 10) out_.push_back(withheld(i, end));
    return e;
  }

  // "?sig=V", "&X-Amz-Signature=V" ("&amp;" too, as XML writes it): the signature goes.
  std::size_t Signature(std::size_t i) {
    std::size_t n = i + 1;
    if (t_[i] == '&' && t_.substr(n).starts_with("amp;")) n += 4;
    const std::size_t eq = runOf(t_, n, tokenChar);
    if (eq >= t_.size() || t_[eq] != '=' || !oneOf(std::string_view(lowered(t_.substr(n, eq - n))), kSignatureParams)) {
      return i + 1;
    }
    std::size_t e = eq + 1;
    while (e < t_.size() && !urlEnd(t_[e]) && t_[e] != '&' && t_[e] != '#') ++e;
    if (e > eq + 1) out_.push_back(withheld(eq + 1, e));
    return e;
  }

  // A Go MySQL DSN, "user:V@tcp(db:3306)/app": the password between the first colon of the word and
  // the "@" before the protocol goes.
  std::size_t MySQLDSN(std::size_t i) {
    static constexpr std::array<std::string_view, 5> kProtocols = {"tcp(", "tcp4(", "tcp6(", "unix(", "udp("};
    const std::string_view rest = t_.substr(i + 1);
    if (std::none_of(kProtocols.begin(), kProtocols.end(), [&](std::string_view p) { return rest.starts_with(p); })) {
      return i + 1;
    }
    // Back to the word's start, never past the last DSN read (so many of them cost one pass).
    std::size_t s = i;
    while (s > dsn_floor_ && !isSpace(t_[s - 1]) && !isQuote(t_[s - 1]) && t_[s - 1] != '`') --s;
    if (const std::size_t scheme = t_.substr(s, i - s).find("://"); scheme != std::string_view::npos) s += scheme + 3;
    dsn_floor_ = i + 1;
    const std::size_t colon = t_.substr(s, i - s).find(':');
    if (colon != std::string_view::npos && s + colon + 1 < i) out_.push_back(withheld(s + colon + 1, i));
    return i + 1;
  }

  // What separates a PEM line from the body next to it: line breaks and blanks, and line breaks escaped
  // as JSON writes them ("\n", "\\n"). separatorAfter skips such a run forwards from `at`,
  // separatorBefore backwards from `at` (not below `floor`); each returns where the run ends.
  std::size_t separatorAfter(std::size_t at) const {
    while (at < t_.size()) {
      if (isSpace(t_[at])) {
        ++at;
        continue;
      }
      std::size_t k = at;
      while (k < t_.size() && t_[k] == '\\') ++k;
      if (k == at || k >= t_.size() || (t_[k] != 'n' && t_[k] != 'r' && t_[k] != 't')) break;
      at = k + 1;
    }
    return at;
  }

  std::size_t separatorBefore(std::size_t at, std::size_t floor) const {
    while (at > floor) {
      if (isSpace(t_[at - 1])) {
        --at;
      } else if (at - floor >= 2 && t_[at - 2] == '\\' &&
                 (t_[at - 1] == 'n' || t_[at - 1] == 'r' || t_[at - 1] == 't')) {
        at -= 2;
        while (at > floor && t_[at - 1] == '\\') --at;
      } else {
        break;
      }
    }
    return at;
  }

  // The body of every PEM private key ("-----BEGIN ... PRIVATE KEY-----" to "-----END ... PRIVATE
  // KEY-----"), the two lines framing it and the line breaks around it kept; a key without its end
  // line loses the rest of the text.
  void PrivateKeys() {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    std::size_t pos = t_.find(kBegin);
    while (pos != std::string_view::npos) {
      const std::size_t label = pos + kBegin.size();
      const std::size_t label_end = privateKeyLabelEnd(t_, label);
      if (label_end == std::string_view::npos) {
        pos = t_.find(kBegin, label);
        continue;
      }
      const std::size_t body = separatorAfter(label_end);
      const std::size_t end = t_.find(kEnd, body);
      const std::size_t body_end = end == std::string_view::npos ? t_.size() : separatorBefore(end, body);
      if (body_end > body) out_.push_back(withheld(body, body_end));
      if (end == std::string_view::npos) break;
      pos = t_.find(kBegin, end + kEnd.size());
    }
  }

  // Past the end of a line of base64 at `at`: the blanks and tabs after it, carriage returns ("\r\n",
  // "\r\r\n") and one line break, each written as itself or escaped as JSON writes it ("\n", "\r\n",
  // and "\\n" in JSON held in JSON), then what stands before the next line's base64 (QuotedLineStart);
  // npos when no line break stands there.
  std::size_t lineBreakAfter(std::size_t at) const {
    auto past = [&](std::size_t p, char c, char escaped) {
      if (p < t_.size() && t_[p] == c) return p + 1;
      std::size_t k = p;
      while (k < t_.size() && t_[k] == '\\') ++k;
      return k > p && k < t_.size() && t_[k] == escaped ? k + 1 : std::string_view::npos;
    };
    // Most runs end at no line break.
    if (at >= t_.size() || (t_[at] != ' ' && t_[at] != '\t' && t_[at] != '\r' && t_[at] != '\n' && t_[at] != '\\')) {
      return std::string_view::npos;
    }
    std::size_t p = at;
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    for (std::size_t cr = past(p, '\r', 'r'); cr != std::string_view::npos; cr = past(p, '\r', 'r')) p = cr;
    p = past(p, '\n', 'n');
    return p == std::string_view::npos ? p : QuotedLineStart(p);
  }

  // Past the indentation of the line that starts at `p` and the "> " that quotes it, as mail and
  // Markdown quote lines ("> > " quoted twice).
  std::size_t QuotedLineStart(std::size_t p) const {
    for (;;) {
      while (p < t_.size() && isBlank(t_[p])) ++p;
      if (p + 1 >= t_.size() || t_[p] != '>' || (t_[p + 1] != ' ' && t_[p + 1] != '\t')) return p;
      ++p;
    }
  }

  // Where the quote marks and indentation that end at `p` start, when they are all that stands
  // before `p` on its line ("\n> > "), not before `floor`; npos when something else does.
  std::size_t QuotePrefixStart(std::size_t p, std::size_t floor) const {
    std::size_t k = p;
    while (k > floor && (isBlank(t_[k - 1]) || t_[k - 1] == '>')) --k;
    const bool line_start = k == 0 || t_[k - 1] == '\n' || (k >= 2 && t_[k - 1] == 'n' && t_[k - 2] == '\\');
    for (std::size_t q = k; line_start && q < p; ++q) {
      if (t_[q] == '>' && (q + 1 >= t_.size() || (t_[q + 1] != ' ' && t_[q + 1] != '\t'))) {
        return std::string_view::npos;
      }
    }
    return line_start ? k : std::string_view::npos;
  }

  // Whether the blank at `at` folds a plain YAML scalar's lines into one: base64 goes on after it.
  bool FoldedAt(std::size_t at) const { return t_[at] == ' ' && at + 1 < t_.size() && sextet(t_[at + 1]) < 64; }

  // Whether a line of base64 that ends at `at` ends its line there: blanks, then the line's or the
  // text's end, a line break escaped, or the quote that closes its string.
  bool endsLine(std::size_t at) const {
    while (at < t_.size() && isBlank(t_[at])) ++at;
    return at == t_.size() || t_[at] == '\n' || t_[at] == '\\' || isQuote(t_[at]);
  }

  // A PEM file in base64, as Helm values and the data of TLS Secrets carry it: a run of base64 that
  // holds "-----BEGIN " encoded, at any of the three byte offsets that the line may stand at in the
  // encoded file (lines before it, as "Bag Attributes" in what `openssl pkcs12 -nodes` writes, move
  // it off a group's start), is decoded from its start, and withheld from there when it holds a
  // private key's BEGIN line (a certificate bundled with its key too); a certificate or a public key
  // stays. Where the text before the file shares the run with it ("/LS0t…", "key\nLS0t…"), the run
  // is decoded from the first character that starts a group of the encoded file. A run goes on
  // over line breaks (written, CRLF or "\r\r\n", or escaped as JSON writes them; blanks and tabs
  // before them, indentation and "> " quote marks after them) into each next line that is base64 to
  // its end, whatever the width it is wrapped at, and over one blank (a plain YAML scalar's lines
  // folded); it is withheld as far as the line that holds the end of its last private key, so that a
  // base64 line after the key is its own.
  void Base64Keys() {
    // Each code holds "0tL" ("-----" encoded is "LS0tLS", "0tLS0t" or "tLS0tL"): runs are read only
    // where the characters around such a "0" make a code, from a place where no run is cut.
    std::size_t read = 0;  // the runs before it are read
    for (std::size_t z = t_.find('0'); z != std::string_view::npos; z = t_.find('0', std::max(z + 1, read))) {
      const std::size_t t = NextRunChar(z + 1);
      const std::size_t l = t == std::string_view::npos || t_[t] != 't' ? t : NextRunChar(t + 1);
      if (l == std::string_view::npos || t_[l] != 'L' || !CodeAround(z, read)) continue;
      std::size_t i = RunsStart(z, read);
      while (i <= z) i = sextet(t_[i]) < 64 ? Base64Run(i) : i + 1;
      read = i;
    }
  }

  // Whether the characters of a run around the "0" at `z` (over the line breaks and blanks that a
  // run goes on over, not before `floor`) hold a code: a few characters either side are looked at.
  bool CodeAround(std::size_t z, std::size_t floor) const {
    constexpr std::size_t kBefore = 3;  // no code has its first "0" more than three characters in
    // (An "n" or "r" first may be a line break escaped as JSON writes it: "\nLS0t".)
    if (z >= floor + kBefore && z + kCodeChars <= t_.size() && (z == kBefore || t_[z - kBefore - 1] != '\\') &&
        std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(z - kBefore),
                    t_.begin() + static_cast<std::ptrdiff_t>(z + kCodeChars), [](char c) { return sextet(c) < 64; })) {
      // Written without a break: each code stands where its first "0" puts it.
      return std::any_of(kBeginCodes.begin(), kBeginCodes.end(), [&](const BeginCode& c) {
        return t_.substr(z - c.text.find('0'), kCodeChars) == c.text;
      });
    }
    std::array<char, kBefore + kCodeChars> near{};
    std::size_t n = 0;
    std::array<char, kBefore> before{};
    std::size_t nb = 0;
    for (std::size_t p = PrevRunChar(z, floor); p != std::string_view::npos && nb < before.size();
         p = PrevRunChar(p, floor)) {
      before[nb++] = t_[p];
    }
    while (nb > 0) near[n++] = before[--nb];
    for (std::size_t p = z; p != std::string_view::npos && n < near.size(); p = NextRunChar(p + 1)) near[n++] = t_[p];
    const std::string_view chars(near.data(), n);
    return std::any_of(kBeginCodes.begin(), kBeginCodes.end(),
                       [&](const BeginCode& c) { return chars.find(c.text) != std::string_view::npos; });
  }

  // The run's character after the one before `p`: at `p`, past one blank, or past a line break (as a
  // run reads them); npos when the run may not go on.
  std::size_t NextRunChar(std::size_t p) const {
    if (p >= t_.size()) return std::string_view::npos;
    if (sextet(t_[p]) < 64) return p;
    const std::size_t q = FoldedAt(p) ? p + 1 : lineBreakAfter(p);
    return q < t_.size() && sextet(t_[q]) < 64 ? q : std::string_view::npos;
  }

  // The base64 character before the one at `p`, past any blanks and line breaks (escaped ones too)
  // and the quote marks that start a line, not before `floor`; npos when something else stands first.
  std::size_t PrevRunChar(std::size_t p, std::size_t floor) const {
    while (p > floor) {
      const char c = t_[p - 1];
      if ((c == 'n' || c == 'r') && p - 1 > floor && t_[p - 2] == '\\') {
        p -= 2;  // "\n", "\r" as JSON writes a line break
        while (p > floor && t_[p - 1] == '\\') --p;
      } else if (isSpace(c)) {
        --p;
      } else if (c == '>') {
        p = QuotePrefixStart(p, floor);
        if (p == std::string_view::npos) return p;
      } else {
        return sextet(c) < 64 ? p - 1 : std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }

  // Where to start reading runs so that the run holding `z` is read from its start, not before
  // `floor` (where no run is cut): the start of z's line, or of an earlier one when each line
  // between is base64 to its end (blanks after it aside) after its indentation and quote marks (a
  // run may be wrapped over them).
  std::size_t RunsStart(std::size_t z, std::size_t floor) const {
    auto line_start = [&](std::size_t at) {
      const std::size_t nl = t_.substr(floor, at - floor).rfind('\n');
      return nl == std::string_view::npos ? floor : floor + nl + 1;
    };
    std::size_t start = line_start(z);
    while (start > floor) {
      std::size_t e = start - 1;  // the line break that ends the line before
      while (e > floor && isBlank(t_[e - 1])) --e;
      std::size_t s = e;
      while (s > floor && sextet(t_[s - 1]) < 64) --s;
      const std::size_t before = line_start(s);
      const bool whole = s < e && QuotedLineStart(before) == s;
      start = before;
      if (!whole) break;  // the run may start on this line, but no earlier
    }
    return start;
  }

  // A line of a run: text [from, to) holds the run's characters [joined, joined + to - from).
  struct Segment {
    std::size_t from, to, joined;
  };

  std::size_t Base64End(std::size_t at) const {
    while (at < t_.size() && sextet(t_[at]) < 64) ++at;
    return at;
  }

  // A run of base64 as ReadRun reads it; its lines are Lines().
  struct EncodedRun {
    std::size_t from = 0;         // its first character
    std::size_t end = 0;          // its end, its padding included
    std::size_t next = 0;         // where the text goes on
    std::size_t chars = 0;        // its characters, its padding left out
    std::size_t padding = 0;      // its "=" at the end
    std::optional<Segment> tail;  // base64 that starts the line after the run, more text after it
    std::size_t tail_end = 0;     // the tail's end with its padding
  };

  // The run of base64 that starts at `at`, over its lines: the next line goes on with the run when
  // it is base64 to its end; past one blank, the base64 up to the next blank or the line's end (the
  // lines of a plain YAML scalar, folded). Padding ends it.
  EncodedRun ReadRun(std::size_t at) {
    // The run's lines; the first alone (most runs are a word of one line) is not stored.
    segments_.clear();
    first_ = Segment{at, Base64End(at), 0};
    EncodedRun run;
    run.from = at;
    run.chars = first_.to - at;
    std::size_t e = first_.to;
    run.end = run.next = e;
    for (;;) {
      if (e < t_.size() && t_[e] == '=') {
        while (run.end < t_.size() && run.end - e < 2 && t_[run.end] == '=') ++run.end;
        run.padding = run.end - e;
        run.next = run.end;
        break;
      }
      if (e >= t_.size()) break;
      const bool folded = FoldedAt(e);
      const std::size_t line = folded ? e + 1 : lineBreakAfter(e);
      if (line == std::string_view::npos) break;
      const std::size_t le = Base64End(line);
      std::size_t padded = le;
      while (padded < t_.size() && padded - le < 2 && t_[padded] == '=') ++padded;
      run.next = line;  // past an escaped line break, whose "n" is no base64 of the run
      if (le == line) break;
      if (!endsLine(padded) && !(folded && t_[padded] == ' ')) {
        run.tail = Segment{line, le, run.chars};
        run.tail_end = padded;
        break;
      }
      if (segments_.empty()) segments_.push_back(first_);
      segments_.push_back(Segment{line, le, run.chars});
      run.chars += le - line;
      run.end = run.next = e = le;
    }
    return run;
  }

  // The lines of the run read last.
  std::span<const Segment> Lines() const {
    return segments_.empty() ? std::span<const Segment>(&first_, 1) : std::span<const Segment>(segments_);
  }

  // The run of base64 that starts at `at`: withheld when it holds a private key. Returns where the
  // text goes on.
  std::size_t Base64Run(std::size_t at) {
    const EncodedRun run = ReadRun(at);
    if (run.chars < kCodeChars) return std::max(run.next, at + 1);
    std::uint64_t window = 0;  // the last characters of the run, six bits each
    std::size_t x = 0;
    unsigned starts = 0;  // bit k: a BEGIN line's code has a group start at a character ≡ k (mod 4)
    for (const Segment& s : Lines()) {
      for (std::size_t p = s.from; p < s.to; ++p) {
        window = window << 6 | sextet(t_[p]);
        if (++x < kCodeChars) continue;
        constexpr std::uint64_t kMask = (std::uint64_t{1} << (6 * kCodeChars)) - 1;
        const std::uint64_t w = window & kMask;
        if (w != kBeginCodeBits[0] && w != kBeginCodeBits[1] && w != kBeginCodeBits[2]) continue;
        for (std::size_t c = 0; c < kBeginCodes.size(); ++c) {
          if (w == kBeginCodeBits[c]) starts |= 1U << ((x - kCodeChars + 4 - kBeginCodes[c].offset) % 4);
        }
      }
    }
    if (starts != 0) {
      if (segments_.empty()) segments_.push_back(first_);
      WithholdKeyRun(starts, run);
    }
    return std::max(run.next, at + 1);
  }

  // The segment of the run read last that holds its character `k` (k < `joined`).
  const Segment& SegmentOf(std::size_t k) const {
    auto s = std::upper_bound(segments_.begin(), segments_.end(), k,
                              [](std::size_t x, const Segment& seg) { return x < seg.joined; });
    return *std::prev(s);
  }

  // The characters of the run read last from its `k`th on, decoded (a last group cut short too).
  // With `judge`, the first kJudgedBytes decoded are judged before the rest is decoded, and nullopt
  // comes back when the judge refuses them.
  std::optional<std::string> DecodeRun(std::size_t k, bool (*judge)(std::string_view) = nullptr) const {
    constexpr std::size_t kJudgedBytes = 60;
    const std::span<const Segment> lines = Lines();
    const std::size_t chars = lines.back().joined + (lines.back().to - lines.back().from);
    bool refused = false;
    std::string out;
    out.resize_and_overwrite(chars > k ? (chars - k) / 4 * 3 + 2 : 0, [&](char* o, std::size_t) {
      std::size_t n = 0;
      std::uint32_t quad = 0;
      std::size_t have = 0;
      for (const Segment& s : lines) {
        for (std::size_t p = s.from + (k > s.joined ? std::min(k - s.joined, s.to - s.from) : 0); p < s.to; ++p) {
          quad = quad << 6 | sextet(t_[p]);
          if (++have % 4 != 0) continue;
          o[n++] = static_cast<char>(quad >> 16 & 0xff);
          o[n++] = static_cast<char>(quad >> 8 & 0xff);
          o[n++] = static_cast<char>(quad & 0xff);
          quad = 0;
          if (judge != nullptr && n >= kJudgedBytes && n < kJudgedBytes + 3 && !judge(std::string_view(o, n))) {
            refused = true;
            return std::size_t{0};
          }
        }
      }
      if (have % 4 >= 2) o[n++] = static_cast<char>(quad >> (have % 4 == 2 ? 4 : 10) & 0xff);
      if (have % 4 == 3) o[n++] = static_cast<char>(quad >> 2 & 0xff);
      return n;
    });
    if (refused) return std::nullopt;
    return out;
  }



  // The run read last (ending at `end` with its padding) decoded from each group start in `starts`:
  // withheld from there when it holds a private key, as far as the line that ends the last key. A
  // key whose END line the run lacks may end in `tail`, the base64 that starts the next line (with
  // more text after it: "…LS0t | base64 -d"), which then goes too.
  void WithholdKeyRun(unsigned starts, const EncodedRun& run) {
    const std::size_t joined = segments_.back().joined + (segments_.back().to - segments_.back().from);
    for (std::size_t k = 0; k < 4 && k < joined; ++k) {
      if ((starts & (1U << k)) == 0) continue;
      std::string pem = *DecodeRun(k);
      if (!holdsPrivateKey(pem)) {
        // Certificates alone, decoded as EncodedText would decode them: a text that nothing in is withheld.
        if (k == GroupStart(run) && certificatesAlone(pem)) shown_runs_.emplace_back(run.from, run.next);
        continue;
      }
      std::size_t to = run.end;
      std::size_t key_end = privateKeysEnd(pem);
      if (key_end == std::string_view::npos && run.tail) {
        segments_.push_back(*run.tail);
        std::string longer = *DecodeRun(k);
        key_end = privateKeysEnd(longer);
        if (key_end == std::string_view::npos) {
          segments_.pop_back();
        } else {
          pem = std::move(longer);
          to = run.tail_end;
        }
      }
      const std::size_t chars = segments_.back().joined + (segments_.back().to - segments_.back().from);
      if (key_end != std::string_view::npos && k + (key_end + 2) / 3 * 4 < chars) {
        // The lines after the one that holds the last key's end are their own.
        const Segment& s = SegmentOf(k + (key_end + 2) / 3 * 4 - 1);
        if (&s != &segments_.back()) to = s.to;
      }
      // Bytes before the BEGIN line that are no text are no lines of the file but the text the run
      // shares its groups with ("https://host/keys/LS0t…"): they stay.
      std::size_t from = k;
      const std::size_t begin = pem.find("-----BEGIN ");
      if (!std::all_of(pem.begin(), pem.begin() + static_cast<std::ptrdiff_t>(begin), textByte)) from += begin / 3 * 4;
      const Segment& first = SegmentOf(from);
      out_.push_back(withheld(first.from + (from - first.joined), to));
      return;
    }
  }

  // The run read last, decoded: when it is a text, the run goes whole if anything in that text would,
  // read one format deeper than this text; past kMaxFormatDepth it goes unread, and whole. A private key
  // written in it is left to Base64Keys, which withholds the key alone.
  void EncodedText(const EncodedRun& run) {
    const std::optional<std::string> text = DecodeRun(GroupStart(run), startsAsText);
    if (!text || certificatesAlone(*text) || !readsAsText(*text)) return;
    if (depth_ >= kMaxFormatDepth || withholdsAny(*text, depth_ + 1)) out_.push_back(withheld(run.from, run.end));
  }

  // The character of a run that starts the first group of what it encodes. Padding makes the
  // encoding's length a multiple of four: what stands before that in the run is text that shares it
  // ("/…"); without padding, a run one past a multiple holds one such character.
  static std::size_t GroupStart(const EncodedRun& run) {
    return run.padding > 0 ? (run.chars + run.padding) % 4 : run.chars % 4 == 1 ? 1 : 0;
  }

  // A PuTTY private key file: the lines after "Private-Lines: N" go (N of them; up to its
  // "Private-MAC:" line, or the text's end, when the count is not to be read).
  void PuTTYKeys() {
    constexpr std::string_view kHeader = "PuTTY-User-Key-File-";
    constexpr std::string_view kPrivate = "\nPrivate-Lines:";
    std::size_t pos = t_.find(kHeader);
    while (pos != std::string_view::npos) {
      const std::size_t lines = t_.find(kPrivate, pos);
      if (lines == std::string_view::npos) {
        // A key cut before its private part: nothing after its first line is shown.
        const std::size_t nl = t_.find('\n', pos);
        if (nl != std::string_view::npos && nl + 1 < t_.size()) out_.push_back(withheld(nl + 1, t_.size()));
        return;
      }
      std::size_t k = lines + kPrivate.size();
      while (k < t_.size() && isBlank(t_[k])) ++k;
      std::size_t count = 0;
      const std::size_t digits = k;
      while (k < t_.size() && isDigit(t_[k]) && count < 1'000'000) count = count * 10 + static_cast<std::size_t>(t_[k++] - '0');
      const std::size_t body = std::min(t_.find('\n', k), t_.size());
      if (body >= t_.size()) return;
      std::size_t end = body + 1;
      if (k > digits) {
        for (std::size_t n = 0; n < count && end < t_.size(); ++n) end = std::min(t_.find('\n', end), t_.size()) + 1;
        end = std::min(end, t_.size());
        if (end > body + 1 && t_[end - 1] == '\n') --end;
      } else {
        end = t_.find("\nPrivate-", body);
        if (end == std::string_view::npos) end = t_.size();
      }
      if (end > body + 1) out_.push_back(withheld(body + 1, end));
      pos = t_.find(kHeader, end);
    }
  }

  std::string_view t_;
  Edits& out_;
  std::size_t dsn_floor_ = 0;
  int depth_ = 0;
  Segment first_{0, 0, 0};         // the first line of the base64 run read last
  std::vector<Segment> segments_;  // its lines, when it has more than one
  // Runs of certificates alone that Base64Keys decoded: where each starts and where the text goes on.
  std::vector<std::pair<std::size_t, std::size_t>> shown_runs_;
};

}  // namespace

void scanEdits(std::string_view text, TextForm form, ArgCarry* carry, Edits& out) {
  Scanner(text, form, carry, out).Run(carry);
}

void shapeEdits(std::string_view text, int depth, Edits& out) { ShapeScan(text, depth, out).Run(); }

// .netrc: "machine HOST login USER password V account A", its tokens on one line or many. An entry
// starts at a line whose first token is "machine" or "default"; the token after "password" or
// "account" goes, until a line starts with a word that no entry holds.
void netrcEdits(std::string_view text, Edits& out) {
  static constexpr std::array<std::string_view, 6> kEntryWords = {"machine", "default", "login",
                                                                  "password", "account", "macdef"};
  if (text.find("machine") == std::string_view::npos && text.find("default") == std::string_view::npos) return;
  bool entry = false;
  bool first_on_line = true;
  bool takes_value = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      first_on_line = true;
      ++i;
      continue;
    }
    if (isBlank(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && !isSpace(text[e])) ++e;
    const std::string_view token = text.substr(i, e - i);
    if (takes_value) {
      out.push_back(withheld(i, e));
      takes_value = false;
    } else {
      if (first_on_line) entry = token == "machine" || token == "default" || (entry && oneOf(token, kEntryWords));
      takes_value = entry && (token == "password" || token == "account");
    }
    first_on_line = false;
    i = e;
  }
}

// .pgpass: "host:port:database:user:password", the port a number or "*", "\:" an escaped colon, no
// blank before the password. The password is the rest of the line after the fourth colon.
void pgpassEdits(std::string_view text, Edits& out) {
  if (std::count(text.begin(), text.end(), ':') < 4) return;
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    std::array<std::size_t, 4> colons{};
    std::size_t n = 0;
    bool ok = end > line && text[line] != '#';
    for (std::size_t k = line; ok && k < end && n < 4; ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (isBlank(text[k])) {
        ok = false;
      } else if (text[k] == ':') {
        colons[n++] = k;
      }
    }
    if (ok && n == 4) {
      // The port a number, the database and the user names (an IPv6 address or a time has digits there).
      const std::string_view port = text.substr(colons[0] + 1, colons[1] - colons[0] - 1);
      auto named = [&](std::size_t from, std::size_t to) {
        return to > from && (text.substr(from, to - from) == "*" || isAlpha(text[from]) || text[from] == '_');
      };
      const bool fields = colons[0] > line && !port.empty() && named(colons[1] + 1, colons[2]) &&
                          named(colons[2] + 1, colons[3]);
      std::size_t value_end = end;
      while (value_end > colons[3] + 1 && isBlank(text[value_end - 1])) --value_end;
      if (fields && (port == "*" || std::all_of(port.begin(), port.end(), isDigit)) && value_end > colons[3] + 1) {
        out.push_back(withheld(colons[3] + 1, value_end));
      }
    }
    line = end + 1;
  }
}

std::string applyEdits(std::string_view text, Edits edits) {
  if (edits.empty()) return std::string(text);
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.from != b.from ? a.from < b.from : a.to > b.to; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < edits.size();) {
    Edit cur = std::move(edits[k++]);
    while (k < edits.size() && edits[k].from < cur.to) {
      if (edits[k].to > cur.to) {
        cur.to = edits[k].to;
        if (!cur.with.ends_with(kRedactedText)) cur.with += kRedactedText;
      }
      ++k;
    }
    out.append(text.substr(copied, cur.from - copied));
    out += cur.with;
    copied = std::min(cur.to, text.size());
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace torvane::kube::redact
