// The redaction of secrets written inline (see redact.h): one hand-written scan per text, no
// backtracking, so a large object costs a few passes over its bytes.
#include "src/kube/redact.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <utility>
#include <vector>

namespace torvane::kube {

namespace json = boost::json;

namespace {

constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
// Blanks within a line; a line break ends every value.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool isSpace(char c) { return isBlank(c) || c == '\n'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
// What ends a shell word or command.
bool isCommandEnd(char c) { return c == ';' || c == '&' || c == '|' || c == ')'; }

template <std::size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// ---- names ------------------------------------------------------------------------------------

// Words that name a secret by themselves.
constexpr std::array<std::string_view, 16> kSecretWords = {
    "password", "passwd", "passphrase", "pass",       "pwd",         "secret", "secrets", "token",
    "tokens",   "apikey", "privatekey", "credential", "credentials", "creds",  "auth",    "authorization"};
// Endings that name a secret in a word run together ("PGPASSWORD", "clientsecret", "authtoken").
constexpr std::array<std::string_view, 7> kSecretEndings = {"password", "passwd", "passphrase", "secret",
                                                            "token",    "apikey", "privatekey"};
// Words after which "key" names a key's material ("api-key", "SECRET_ACCESS_KEY", "sshkey"); any other
// key is a map's or a table's ("--sort-key", "--primary-key", "existingSecretPasswordKey").
// "client-key" names a file as often as not: only its "-data" is the key's material.
constexpr std::array<std::string_view, 10> kKeyOwners = {"api",     "private", "secret", "access",     "ssh",
                                                         "signing", "signer",  "master", "encryption", "shared"};
// Words before the secret word that make the name a switch, a bound or a digest, not the secret
// ("checksum/secret" is how charts roll their pods when a Secret changes).
constexpr std::array<std::string_view, 17> kSwitchWords = {
    "no",       "enable", "enabled", "disable", "disabled", "allow", "use",    "skip",    "require",
    "required", "with",   "without", "max",     "min",      "num",   "number", "checksum"};
// Words after the last secret word that name something about the secret: where it is, what it is
// called, how long it lives, how many, which kind; never the secret itself.
constexpr std::array<std::string_view, 62> kAboutWords = {
    "file",     "files",     "filename", "path",     "paths",   "dir",     "directory",  "folder",   "location",
    "mount",    "ttl",       "name",     "names",    "count",   "size",    "length",     "len",      "max",
    "min",      "limit",     "limits",   "timeout",  "expiry",  "expires", "expiration", "lifetime", "age",
    "duration", "period",    "interval", "seconds",  "minutes", "hours",   "days",       "ms",       "ref",
    "refs",     "reference", "selector", "mode",     "type",    "kind",    "policy",     "format",   "algorithm",
    "version",  "url",       "uri",      "endpoint", "host",    "port",    "server",     "address",  "provider",
    "enabled",  "disabled",  "required", "header",   "id",      "key",     "keys",       "realm"};

// The words of a name, lower-cased: split at every character that is no letter or digit and where
// camel case starts a word ("dbPassword" is db, password; "APIKey" is api, key).
std::vector<std::string> nameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      flush();
      continue;
    }
    if (std::isupper(c) && i > 0) {
      const auto prev = static_cast<unsigned char>(name[i - 1]);
      const bool next_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if (std::islower(prev) || std::isdigit(prev) || (std::isupper(prev) && next_lower)) flush();
    }
    cur += static_cast<char>(std::tolower(c));
  }
  flush();
  return words;
}

bool secretWord(const std::vector<std::string>& words, std::size_t i) {
  const std::string& w = words[i];
  if (oneOf(w, kSecretWords)) return true;
  for (std::string_view end : kSecretEndings) {
    if (w.size() > end.size() && w.ends_with(end)) return true;
  }
  if (w == "key" || w == "keys") {
    return (i > 0 && oneOf(std::string_view(words[i - 1]), kKeyOwners)) ||
           (i + 1 < words.size() && words[i + 1] == "data");
  }
  for (std::string_view owner : kKeyOwners) {
    if (w.size() > owner.size() && w.starts_with(owner) &&
        (std::string_view(w).substr(owner.size()) == "key" || std::string_view(w).substr(owner.size()) == "keys")) {
      return true;
    }
  }
  return false;
}

// Whether the name holds the stem of any secret word, in any case: most names hold none, and need not
// be split into words.
bool mayNameSecret(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kStems = {"pass", "pwd", "secret", "token", "key", "cred", "auth"};
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    if (c != 'p' && c != 's' && c != 't' && c != 'k' && c != 'c' && c != 'a') continue;
    for (std::string_view stem : kStems) {
      if (stem[0] != c || name.size() - i < stem.size()) continue;
      std::size_t k = 1;
      while (k < stem.size() && std::tolower(static_cast<unsigned char>(name[i + k])) == stem[k]) ++k;
      if (k == stem.size()) return true;
    }
  }
  return false;
}

// ---- texts ------------------------------------------------------------------------------------

// Clients whose "-pV" holds the password.
constexpr std::array<std::string_view, 11> kMySQLClients = {"mysql",      "mysqldump",    "mysqladmin",   "mysqlimport",
                                                            "mysqlcheck", "mysqlshow",    "mysqlpump",    "mysqlsh",
                                                            "mariadb",    "mariadb-dump", "mariadb-admin"};
// Authorization schemes that stand before the credentials.
constexpr std::array<std::string_view, 8> kAuthSchemes = {"bearer",    "basic", "token",  "digest",
                                                          "negotiate", "ntlm",  "apikey", "aws4-hmac-sha256"};

bool nameChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

// Where a value ends: `closer` is the quote that opened the string it stands in (or 0), `rest_of_line`
// makes it run to the end of its line, `flow` ends it at ",}]" too.
struct Bounds {
  char closer = '\0';
  bool rest_of_line = false;
  bool flow = false;
};

// One scan of a text; see redactTextSecrets.
class Scanner {
 public:
  Scanner(std::string_view text, bool mysql) : t_(text), mysql_(mysql) { out_.reserve(text.size()); }

  std::string Run(ArgCarry* carry) {
    while (i_ < t_.size()) {
      // Every step moves on: a form that turns out to hold no value leaves its first byte as it is.
      const std::size_t at = i_;
      Step();
      if (i_ == at) Copy(1);
    }
    if (carry != nullptr) *carry = ArgCarry{value_, user_, mysql_};
    return std::move(out_);
  }

 private:
  void Step() {
    const char c = t_[i_];
    if (c == '\n') {
      // Nothing carries across a line.
      value_ = user_ = mysql_ = false;
      Copy(1);
      return;
    }
    if (isBlank(c)) {
      Copy(1);
      return;
    }
    if (isCommandEnd(c)) {
      value_ = user_ = mysql_ = false;
      Copy(1);
      return;
    }
    if (c == ':' && t_.substr(i_).starts_with("://") && i_ > 0 && isAlnum(t_[i_ - 1])) {
      URL();
      return;
    }
    if (!WordStart()) {
      Copy(1);
      return;
    }
    // A word that turns out to be no value ("$TOKEN", "names.txt" after "-u") is read as any other.
    const std::size_t start = i_;
    if (std::exchange(value_, false) && c != '-') {
      Redact(i_, Bounds{Closer()});
      if (i_ != start) return;
    }
    if (std::exchange(user_, false) && c != '-') {
      UserValue(i_);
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
    Copy(1);
  }

  // Whether a word may start at i_.
  bool WordStart() const {
    if (i_ == 0) return true;
    const char p = t_[i_ - 1];
    return isSpace(p) || isCommandEnd(p) || p == '(' || isQuote(p) || p == '`' || p == '{' || p == '[' || p == ',' ||
           p == '=';
  }

  // The quote that opened the string the word at i_ stands in (JSON in a text: '["API_KEY=x","run"]'),
  // or 0.
  char Closer() const { return i_ > 0 && isQuote(t_[i_ - 1]) ? t_[i_ - 1] : '\0'; }

  // Whether the word at i_ is a key of a YAML or JSON flow map or list ("{password: V, user: u}").
  bool InFlow() const {
    if (i_ == 0) return false;
    const char p = t_[i_ - 1];
    return p == '{' || p == '[' || p == ',';
  }

  // Whether the name at `from` is the first thing on its line.
  bool LineLeading(std::size_t from) const {
    while (from > 0 && isBlank(t_[from - 1])) --from;
    if (from > 0 && t_[from - 1] == '-') {  // a YAML list item "- password: V"
      --from;
      while (from > 0 && isBlank(t_[from - 1])) --from;
    }
    return from == 0 || t_[from - 1] == '\n';
  }

  void Copy(std::size_t n) {
    out_.append(t_.substr(i_, n));
    i_ += n;
  }
  void CopyTo(std::size_t j) { Copy(j - i_); }

  // Where an unquoted value starting at `at` ends: at the end of its line, or at a blank, ";&|)",
  // the closing quote of the string it stands in and, inside a JSON or YAML flow map, ",}]".
  std::size_t ValueEnd(std::size_t at, const Bounds& b) const {
    std::size_t e = at;
    auto item_end = [&](char c) { return c == b.closer || (b.flow && (c == ',' || c == '}' || c == ']')); };
    if (b.rest_of_line) {
      while (e < t_.size() && t_[e] != '\n' && !item_end(t_[e])) ++e;
      while (e > at && isBlank(t_[e - 1])) --e;
      return e;
    }
    while (e < t_.size() && !isSpace(t_[e]) && !isCommandEnd(t_[e]) && !item_end(t_[e])) ++e;
    return e;
  }

  // Redacts the value starting at `at` (copying up to it first) and moves past it.
  void Redact(std::size_t at, const Bounds& b) {
    CopyTo(at);
    // A map or a list below a secret name has its own names; "$VAR" and "$(cmd)" hold no secret.
    if (at < t_.size() && (t_[at] == '{' || t_[at] == '[' || t_[at] == '$')) return;
    if (at < t_.size() && isQuote(t_[at]) && t_[at] != b.closer) {
      const char q = t_[at];
      std::size_t close = at + 1;
      while (close < t_.size() && t_[close] != q && t_[close] != '\n') close += t_[close] == '\\' ? 2 : 1;
      if (close >= t_.size() || t_[close] != q) {
        // The quote closes a string opened earlier on the line ("sh -c 'run --password ' && next"):
        // no value. Else it is unclosed: the value is the rest of the line.
        if (ClosesString(at)) return;
        std::size_t e = ValueEnd(at + 1, Bounds{b.closer, true, b.flow});
        if (e == at + 1) return;
        out_ += q;
        out_ += kRedactedText;
        i_ = e;
        return;
      }
      if (close > at + 1) {
        out_ += q;
        out_ += kRedactedText;
        out_ += q;
      } else {
        out_.append(t_.substr(at, 2));  // "" stays empty
      }
      // What sticks to the closing quote belongs to the same word.
      i_ = ValueEnd(close + 1, Bounds{b.closer, false, b.flow});
      return;
    }
    const std::size_t e = ValueEnd(at, b);
    const std::string_view v = t_.substr(at, e - at);
    if (v.empty() || v == "true" || v == "false") return;
    out_ += kRedactedText;
    i_ = e;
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
  void UserValue(std::size_t at) {
    const std::size_t e = ValueEnd(at, Bounds{Closer()});
    const std::size_t colon = t_.substr(0, e).find(':', at);
    if (colon == std::string_view::npos || colon + 1 >= e) return;
    CopyTo(colon + 1);
    out_ += kRedactedText;
    i_ = e;
  }

  // At "://": the password of the URL's user info goes.
  void URL() {
    const std::size_t from = i_ + 3;
    std::size_t end = from;
    std::size_t at = std::string_view::npos;
    while (end < t_.size()) {
      const char c = t_[end];
      if (isSpace(c) || isQuote(c) || c == '/' || c == '?' || c == '#' || c == '<' || c == '>' || c == '`') break;
      if (c == '@') at = end;
      ++end;
    }
    Copy(3);
    if (at == std::string_view::npos) return;
    const std::size_t colon = t_.substr(0, at).find(':', from);
    if (colon == std::string_view::npos || colon + 1 == at) return;
    CopyTo(colon + 1);
    out_ += kRedactedText;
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
    if (!namesSecret(name)) return false;
    ValueAfterName(name, k, Bounds{Closer(), LineLeading(i_), true});
    return true;
  }

  // A value after a secret name and its separator, at `at`.
  void ValueAfterName(std::string_view name, std::size_t at, const Bounds& b) {
    std::vector<std::string> words = nameWords(name);
    if (!words.empty() && words.back() == "authorization") {
      // "Bearer V": the scheme stays.
      std::size_t e = at;
      while (e < t_.size() && (isAlnum(t_[e]) || t_[e] == '-')) ++e;
      std::size_t next = e;
      while (next < t_.size() && isBlank(t_[next])) ++next;
      std::string lower(t_.substr(at, e - at));
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (next > e && oneOf(std::string_view(lower), kAuthSchemes) && next < t_.size() && t_[next] != '\n') {
        at = next;
      }
    }
    if (b.rest_of_line && BlockIndicator(at)) {
      RedactBlock(at);
      return;
    }
    Redact(at, b);
  }

  // Whether the value at `at` opens a YAML block scalar ("|", ">-", "|2 # comment"): the value is on
  // the lines below.
  bool BlockIndicator(std::size_t at) const {
    if (at >= t_.size() || (t_[at] != '|' && t_[at] != '>')) return false;
    std::size_t e = at + 1;
    while (e < t_.size() && (t_[e] == '-' || t_[e] == '+' || std::isdigit(static_cast<unsigned char>(t_[e])))) ++e;
    while (e < t_.size() && isBlank(t_[e])) ++e;
    if (e < t_.size() && t_[e] == '#') e = std::min(t_.find('\n', e), t_.size());
    return e == t_.size() || t_[e] == '\n';
  }

  // The lines of the block scalar opened at `at` by the key at i_ (those indented deeper than the key,
  // and blank lines between them) become one line holding the marker, at the block's indentation.
  void RedactBlock(std::size_t at) {
    std::size_t line_start = i_;
    while (line_start > 0 && t_[line_start - 1] != '\n') --line_start;
    const std::size_t key_col = i_ - line_start;
    CopyTo(at);
    const std::size_t eol = t_.find('\n', at);
    if (eol == std::string_view::npos) return;  // no line below: nothing to withhold
    std::size_t p = eol + 1;
    std::size_t end = std::string_view::npos;  // the end of the block's last line that is not blank
    std::string_view indent;
    while (p < t_.size()) {
      const std::size_t le = std::min(t_.find('\n', p), t_.size());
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
    CopyTo(eol);
    out_ += '\n';
    out_ += indent;
    out_ += kRedactedText;
    i_ = end;
  }

  // A flag at i_: "-x", "--name", "--name=V", "--name V".
  void Flag() {
    std::size_t j = i_;
    while (j < t_.size() && j - i_ < 2 && t_[j] == '-') ++j;
    const std::size_t dashes = j - i_;
    if (j >= t_.size() || !isAlnum(t_[j])) {
      CopyTo(j);
      return;
    }
    if (mysql_ && dashes == 1 && t_[j] == 'p' && j + 1 < t_.size() && !isSpace(t_[j + 1]) && !isCommandEnd(t_[j + 1])) {
      Redact(j + 1, Bounds{Closer()});  // "mysql -pV"
      return;
    }
    const std::size_t name_at = j;
    while (j < t_.size() && nameChar(t_[j])) ++j;
    const std::string_view name = t_.substr(name_at, j - name_at);
    const bool user = (dashes == 1 && name == "u") || (dashes == 2 && name == "user");
    const bool secret = namesSecret(name);
    if (j < t_.size() && t_[j] == '=') {
      if (user) {
        CopyTo(j + 1);
        UserValue(i_);
      } else if (secret) {
        Redact(j + 1, Bounds{Closer()});
      } else {
        CopyTo(j);  // the value is a word of its own ("--set=a.password=V")
      }
      return;
    }
    CopyTo(j);
    if (j < t_.size() && !isBlank(t_[j])) return;
    if (user) user_ = true;
    if (secret) value_ = true;
  }

  // A bare name at i_: a variable, a key, a command.
  void Name() {
    std::size_t j = i_;
    while (j < t_.size() && nameChar(t_[j])) ++j;
    const std::string_view name = t_.substr(i_, j - i_);
    if (j >= t_.size() || isSpace(t_[j]) || isCommandEnd(t_[j])) {
      if (oneOf(name, kMySQLClients)) mysql_ = true;
      // "INI = V": blanks around the sign.
      std::size_t k = j;
      while (k < t_.size() && isBlank(t_[k])) ++k;
      if (k > j && k < t_.size() && t_[k] == '=' && k + 1 < t_.size() && isBlank(t_[k + 1]) && namesSecret(name)) {
        ++k;
        while (k < t_.size() && isBlank(t_[k])) ++k;
        ValueAfterName(name, k, Bounds{Closer(), LineLeading(i_), InFlow()});
        return;
      }
      CopyTo(j);
      return;
    }
    const char sep = t_[j];
    const bool colon = sep == ':' && (j + 1 == t_.size() || isSpace(t_[j + 1]) || isQuote(t_[j + 1]));
    if ((sep == '=' || colon) && namesSecret(name)) {
      // "NAME= cmd" gives NAME no value; "name: V" has its blank. A properties or shell assignment
      // ends at a blank; a YAML key that starts its line holds the rest of it.
      std::size_t k = j + 1;
      while (colon && k < t_.size() && isBlank(t_[k])) ++k;
      ValueAfterName(name, k, Bounds{Closer(), colon && LineLeading(i_), InFlow()});
      return;
    }
    CopyTo(j);
  }

  std::string_view t_;
  std::string out_;
  std::size_t i_ = 0;
  bool value_ = false;  // the word before was a secret flag without "=": this word is its value
  bool user_ = false;   // the word before was a user flag: this word may be "user:password"
  bool mysql_ = false;  // a MySQL client was named earlier in this command
};

bool isFlagText(const json::value& e) { return e.is_string() && std::string_view(e.get_string()).starts_with("-"); }

// A text or number under a secret name as the marker; an empty text, "true", "false", a boolean and
// null stay (nothing is withheld by hiding them).
json::value redactedScalar(const json::value& v) {
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    return s.empty() || s == "true" || s == "false" ? v : json::value(json::string(kRedactedText));
  }
  if (v.is_number()) return json::string(kRedactedText);
  return v;
}

}  // namespace

bool namesSecret(std::string_view name) {
  if (!mayNameSecret(name)) return false;
  const std::vector<std::string> words = nameWords(name);
  std::size_t last = words.size();
  for (std::size_t i = words.size(); i-- > 0;) {
    if (secretWord(words, i)) {
      last = i;
      break;
    }
  }
  if (last == words.size()) return false;
  for (std::size_t i = 0; i < last; ++i) {
    if (oneOf(std::string_view(words[i]), kSwitchWords)) return false;
  }
  for (std::size_t i = last + 1; i < words.size(); ++i) {
    if (oneOf(std::string_view(words[i]), kAboutWords)) return false;
  }
  return true;
}

std::string redactTextSecrets(std::string_view text, ArgCarry* carry) {
  return Scanner(text, carry != nullptr && carry->mysql).Run(carry);
}

json::array redactArgList(const json::array& items, const std::function<json::value(const json::value&)>& other) {
  json::array out;
  out.reserve(items.size());
  ArgCarry carry;
  for (const json::value& e : items) {
    const ArgCarry before = std::exchange(carry, ArgCarry{false, false, carry.mysql});
    if (before.value && !isFlagText(e) && (e.is_string() || e.is_number() || e.is_bool())) {
      // An argument is one word however many blanks it holds: the whole item is the value.
      out.emplace_back(e.is_string() && e.get_string().empty() ? e : json::value(json::string(kRedactedText)));
      continue;
    }
    if (before.user && e.is_string() && !isFlagText(e)) {
      std::string_view s = e.get_string();
      const std::size_t colon = s.find(':');
      if (colon != std::string_view::npos && colon + 1 < s.size()) {
        out.emplace_back(json::string(std::string(s.substr(0, colon + 1)) + std::string(kRedactedText)));
        continue;
      }
    }
    if (e.is_string()) {
      out.emplace_back(json::string(redactTextSecrets(e.get_string(), &carry)));
    } else {
      out.push_back(other(e));
    }
  }
  return out;
}

namespace {

json::value forAssistant(const json::value& v);

json::value memberForAssistant(std::string_view key, const json::value& v) {
  if (key == kLastApplied && v.is_string()) {
    boost::system::error_code ec;
    json::value applied = json::parse(v.get_string(), ec);
    if (ec) return json::string(kRedactedText);
    return json::string(json::serialize(forAssistant(applied)));
  }
  if (!namesSecret(key)) return forAssistant(v);
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const json::value& e : v.get_array()) {
      out.push_back(e.is_object() ? forAssistant(e) : e.is_array() ? memberForAssistant(key, e) : redactedScalar(e));
    }
    return out;
  }
  return v.is_object() ? forAssistant(v) : redactedScalar(v);
}

json::value forAssistant(const json::value& v) {
  if (v.is_string()) return json::string(redactTextSecrets(v.get_string()));
  if (v.is_array()) {
    return redactArgList(v.get_array(), [](const json::value& e) { return forAssistant(e); });
  }
  if (!v.is_object()) return v;
  const json::object& m = v.get_object();
  // An environment entry {name, value}: NAME=value in another spelling.
  const json::value* name = m.if_contains("name");
  const json::value* value = m.if_contains("value");
  const bool secret_env =
      name != nullptr && name->is_string() && value != nullptr && value->is_string() && namesSecret(name->get_string());
  json::object out;
  out.reserve(m.size());
  for (const auto& kv : m) {
    if (secret_env && kv.key() == "value") {
      out[kv.key()] = redactedScalar(kv.value());
    } else {
      out[kv.key()] = memberForAssistant(kv.key(), kv.value());
    }
  }
  return out;
}

}  // namespace

json::value redactForAssistant(const json::value& v) { return forAssistant(v); }

}  // namespace torvane::kube
