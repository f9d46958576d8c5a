// The readings of a text that need no structure but its lines: the line-based rule (one hand-written
// scan, no backtracking), .netrc and .pgpass; and the edits of all readings made in a text. Each
// reading adds edits; none moves back more than a bounded distance or over what it has read
// already, so a text costs a few passes over its bytes.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "src/kube/redact_internal.h"

namespace torvane::kube::redact {

namespace {

// What ends a shell word or command.
bool isCommandEnd(char c) { return c == ';' || c == '&' || c == '|' || c == ')'; }
// Whether `name` may name a shell variable: letters, digits and '_', not a digit first.
bool isShellName(std::string_view name) {
  return !name.empty() && !isDigit(name[0]) &&
         std::all_of(name.begin(), name.end(), [](char c) { return isAlnum(c) || c == '_'; });
}
bool nameChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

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
    if (isAlpha(c) || c == '_' || (c == '/' && t_.substr(i_).starts_with("//"))) {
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

  // A bare name at i_: a variable, a key, a command; or an .npmrc setting of a registry
  // ("//host/path/:_authToken"), whose name is what follows its last "/" or ":".
  void Name() {
    std::size_t j = i_;
    const bool registry = t_[i_] == '/';
    while (j < t_.size() && (nameChar(t_[j]) || (registry && (t_[j] == '/' || t_[j] == ':')))) ++j;
    std::string_view name = t_.substr(i_, j - i_);
    if (registry) name.remove_prefix(name.find_last_of("/:") + 1);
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
    // A name that says its value describes the secret ("login.password.hint=Enter your password")
    // holds the rest of its line, as a properties file writes it: the value is judged as prose. A
    // shell variable's ("PASSWORD_HINT=V ./run") ends at its blank, as the shell reads it.
    const bool rest =
        (colon || k > j || (equals && judgement.Describes() && !isShellName(name))) && line_leading;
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

}  // namespace

void scanEdits(std::string_view text, TextForm form, ArgCarry* carry, Edits& out) {
  Scanner(text, form, carry, out).Run(carry);
}

// The heredocs of a text, each line looked at once (redact_internal.h).
std::vector<Heredoc> readHeredocs(std::string_view t) {
  constexpr std::size_t npos = std::string_view::npos;
  // The operators of one line, read one at a time as the bodies before theirs close: a line of a
  // million of them costs no list of their words.
  struct Operators {
    std::size_t at = 0, nl = 0;  // where the next is looked for, and the line's end
    // From where the line holds no '"', no '\'': a quote that the rest of the line does not close
    // closes no word further on either.
    std::size_t unclosed[2] = {npos, npos};
    std::string_view word;  // the word of the one read last
    bool tabs = false;      // "<<-": tabs may stand before its word where it closes

    // Reads the next operator whose word is not empty; false when the line holds none.
    bool Next(std::string_view t) {
      // Each search keeps to the line: one to the text's end for each line would cost a pass each.
      auto find = [&](std::size_t from) {
        const std::size_t f = from >= nl ? npos : t.substr(from, nl - from).find("<<");
        return f == npos ? nl : from + f;
      };
      for (at = find(at); at < nl; at = find(at)) {
        std::size_t k = at + 2;
        if (t[k] == '<') {  // "<<<": a here-string
          at = k + 1;
          continue;
        }
        tabs = t[k] == '-';
        if (tabs) ++k;
        while (k < nl && isBlank(t[k])) ++k;
        if (k < nl && t[k] == '\\') ++k;
        std::size_t e = k;
        std::size_t past = k;  // where the line goes on after the word
        if (k < nl && isQuote(t[k])) {
          const char quote = t[k++];
          std::size_t& none = unclosed[quote == '"' ? 0 : 1];
          const std::size_t close = k >= none ? npos : t.substr(k, nl - k).find(quote);
          if (close == npos) none = std::min(none, k);
          e = close == npos ? k : k + close;
          past = e + 1;
        } else {
          while (e < nl && !isSpace(t[e]) && std::string_view(";&|<>()'\"`").find(t[e]) == npos) ++e;
          past = e;
        }
        at = std::max(past, at + 2);
        if (e > k) {
          word = t.substr(k, e - k);
          return true;
        }
      }
      return false;
    }
  };
  std::vector<Heredoc> out;
  std::optional<Operators> ops;  // the line whose heredocs the lines below are the bodies of
  for (std::size_t line = 0; line < t.size();) {
    if (!ops) {
      // Outside bodies, only a line with "<<" in it matters: the next such line.
      const std::size_t op = t.find("<<", line);
      if (op == npos) break;
      const std::size_t before = t.rfind('\n', op);
      line = before == npos || before < line ? line : before + 1;
    }
    const std::size_t nl = t.find('\n', line);
    const std::size_t end = nl == npos ? t.size() : nl;
    if (ops) {
      std::size_t c = line;
      while (ops->tabs && c < end && t[c] == '\t') ++c;
      if (t.substr(c, end - c) == ops->word) {
        out.back().end = line;
        out.back().close = c;
        if (ops->Next(t)) {
          out.push_back(Heredoc{end + 1, npos});
        } else {
          ops.reset();
        }
      }
    } else if (nl != npos) {  // a last line without a line break opens no body
      ops.emplace();
      ops->at = line;
      ops->nl = nl;
      if (ops->Next(t)) {
        out.push_back(Heredoc{nl + 1, npos});
      } else {
        ops.reset();
      }
    }
    if (nl == npos) break;
    line = nl + 1;
  }
  return out;
}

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
