// The redaction of secrets written inline (see redact.h): one hand-written scan per text, no
// backtracking, so a large object costs a few passes over its bytes.
#include "src/kube/redact.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <optional>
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

// Words that name a secret by themselves ("key" is judged by the word before it, see keyRole).
constexpr std::array<std::string_view, 16> kSecretWords = {
    "password", "passwd", "passphrase", "pass",       "pwd",         "secret", "secrets", "token",
    "tokens",   "apikey", "privatekey", "credential", "credentials", "creds",  "auth",    "authorization"};
// Endings that name a secret in a word run together ("PGPASSWORD", "clientsecret", "authtoken").
constexpr std::array<std::string_view, 7> kSecretEndings = {"password", "passwd", "passphrase", "secret",
                                                            "token",    "apikey", "privatekey"};
// Words that run together with "key" into a word that names key material ("sshkey", "accesskey").
constexpr std::array<std::string_view, 10> kKeyOwners = {"api",     "private", "secret", "access",     "ssh",
                                                         "signing", "signer",  "master", "encryption", "shared"};
// Words before "key" that make it a table's, an index's, a scheduler's or a public key: no secret
// ("--sort-key", "primary_key", "topologyKey", "PUBLIC_KEY").
constexpr std::array<std::string_view, 31> kPlainKeyWords = {
    "sort",     "sorting", "primary",  "partition", "partitioning",  "foreign",     "composite",   "unique",
    "topology", "shard",   "sharding", "hash",      "range",         "routing",     "row",         "column",
    "index",    "lookup",  "cache",    "dedup",     "deduplication", "idempotency", "order",       "ordering",
    "join",     "label",   "match",    "public",    "pub",           "authorized",  "verification"};
// Words naming what a Kubernetes Secret holds: "passwordSecret" and "tlsSecret" name that Secret, and
// "passwordKey" the key of the Secret's data that holds the password.
constexpr std::array<std::string_view, 10> kHeldWords = {"password",    "passwd", "pwd", "passphrase", "credential",
                                                         "credentials", "creds",  "tls", "cert",       "certificate"};
// Plural secret words: a number written under them counts ("--context-tokens 8192").
constexpr std::array<std::string_view, 5> kPluralWords = {"tokens", "secrets", "keys", "credentials", "creds"};

// The shapes of a value that a word about a secret names. A name holding such a word shows its value
// only when the value has that shape, so that "passwordFile=hunter2" is still withheld.
enum Shape : unsigned {
  kPath = 1U << 0,        // a file's path: "/run/secrets/db", "./pw.txt", "db.pem"
  kNumber = 1U << 1,      // a number, maybe with a unit: "4096", "10Mi", "50%"
  kDuration = 1U << 2,    // a number or a duration: "3600", "90m", "1h30m"
  kName = 1U << 3,        // an identifier or a list of them: "oidc", "v1.2", "Node,RBAC", "db-password"
  kObjectName = 1U << 4,  // a Kubernetes object's name: "my-db-secret"
  kAddress = 1U << 5,     // a URL, a host with its port, a port
  kHeader = 1U << 6,      // an HTTP header's name: "X-Api-Key"
  kSwitch = 1U << 7,      // a boolean: "true", "0", "on"
  kDigest = 1U << 8,      // a hex digest: "3f2a9c...", "sha256:..."
};

struct ShapedWord {
  std::string_view word;
  unsigned shape;
};

// Words before the secret word that make the name a switch, a bound, a digest or a reference to an
// existing object.
constexpr auto kBeforeWords = std::to_array<ShapedWord>({
    {"no", kSwitch},
    {"enable", kSwitch},
    {"enabled", kSwitch},
    {"disable", kSwitch},
    {"disabled", kSwitch},
    {"allow", kSwitch},
    {"use", kSwitch},
    {"skip", kSwitch},
    {"require", kSwitch},
    {"required", kSwitch},
    {"with", kSwitch},
    {"without", kSwitch},
    {"max", kNumber},
    {"min", kNumber},
    {"num", kNumber},
    {"number", kNumber},
    {"checksum", kDigest},
    {"existing", kObjectName},
});
// Words after the last secret word that say what the value is about the secret: where it is, what it
// is called, how long it lives, how many, which kind or method; never the secret itself.
constexpr auto kAboutWords = std::to_array<ShapedWord>({
    {"file", kPath},         {"files", kPath},        {"filename", kPath},
    {"path", kPath},         {"paths", kPath},        {"dir", kPath},
    {"directory", kPath},    {"folder", kPath},       {"location", kPath},
    {"mount", kPath},        {"ttl", kDuration},      {"timeout", kDuration},
    {"expiry", kDuration},   {"expires", kDuration},  {"expiration", kDuration},
    {"lifetime", kDuration}, {"age", kDuration},      {"duration", kDuration},
    {"period", kDuration},   {"interval", kDuration}, {"second", kDuration},
    {"seconds", kDuration},  {"minute", kDuration},   {"minutes", kDuration},
    {"hour", kDuration},     {"hours", kDuration},    {"day", kDuration},
    {"days", kDuration},     {"ms", kDuration},       {"count", kNumber},
    {"size", kNumber},       {"length", kNumber},     {"len", kNumber},
    {"max", kNumber},        {"min", kNumber},        {"limit", kNumber},
    {"limits", kNumber},     {"per", kNumber},        {"name", kName},
    {"names", kName},        {"id", kName},           {"ids", kName},
    {"ref", kName},          {"refs", kName},         {"reference", kName},
    {"selector", kName},     {"mode", kName},         {"type", kName},
    {"kind", kName},         {"policy", kName},       {"format", kName},
    {"algorithm", kName},    {"version", kName},      {"provider", kName},
    {"realm", kName},        {"method", kName},       {"backend", kName},
    {"url", kAddress},       {"uri", kAddress},       {"endpoint", kAddress},
    {"host", kAddress},      {"port", kAddress},      {"server", kAddress},
    {"address", kAddress},   {"header", kHeader},     {"enabled", kSwitch},
    {"disabled", kSwitch},   {"required", kSwitch},
});

template <std::size_t N>
unsigned shapeOf(std::string_view w, const std::array<ShapedWord, N>& set) {
  for (const ShapedWord& s : set) {
    if (s.word == w) return s.shape;
  }
  return 0;
}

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

using Words = std::vector<std::string>;

bool is(const Words& words, std::size_t i, std::string_view w) { return i < words.size() && words[i] == w; }

// Whether "secret" at i names a Kubernetes Secret rather than a secret: the Secret that holds what the
// word before names ("passwordSecret", "tlsSecret"), or an existing one ("existingSecret").
bool namesSecretObject(const Words& words, std::size_t i) {
  if (!is(words, i, "secret") && !is(words, i, "secrets")) return false;
  if (i > 0 && oneOf(std::string_view(words[i - 1]), kHeldWords)) return true;
  return std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i), "existing") !=
         words.begin() + static_cast<std::ptrdiff_t>(i);
}

// What "key" (or "keys") at i names.
enum class KeyRole {
  kPlain,     // a table's, a scheduler's or a public key, or a bare "key": no secret
  kMaterial,  // key material: "APP_KEY", "client-key-data", "AccountKey"
  kEntry,     // the key of a Secret's data that holds the secret named before it: "passwordKey"
};

KeyRole keyRole(const Words& words, std::size_t i) {
  if (is(words, i + 1, "data")) return KeyRole::kMaterial;
  if (i == 0) return KeyRole::kPlain;
  const std::string_view prev = words[i - 1];
  if (oneOf(prev, kPlainKeyWords)) return KeyRole::kPlain;
  if ((oneOf(prev, kHeldWords) && prev != "tls" && prev != "cert" && prev != "certificate") ||
      namesSecretObject(words, i - 1)) {
    return KeyRole::kEntry;
  }
  return KeyRole::kMaterial;
}

bool isKey(std::string_view w) { return w == "key" || w == "keys"; }

bool secretWord(const Words& words, std::size_t i) {
  const std::string& w = words[i];
  if (isKey(w)) return keyRole(words, i) == KeyRole::kMaterial;
  if (oneOf(std::string_view(w), kSecretWords)) return true;
  for (std::string_view end : kSecretEndings) {
    if (w.size() > end.size() && w.ends_with(end)) return true;
  }
  for (std::string_view owner : kKeyOwners) {
    if (w.size() > owner.size() && w.starts_with(owner) && isKey(std::string_view(w).substr(owner.size()))) {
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

// ---- values -----------------------------------------------------------------------------------

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Values that say yes, no or nothing: no secret is withheld by hiding them.
bool saysNothing(std::string_view v) {
  static constexpr std::array<std::string_view, 10> kWords = {"",   "true", "false", "yes",  "no",
                                                              "on", "off",  "none",  "null", "nil"};
  return v.size() <= 5 && oneOf(std::string_view(lowered(v)), kWords);
}

bool allOf(std::string_view v, bool (*pred)(char)) { return std::all_of(v.begin(), v.end(), pred); }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Digits with an optional fraction and exponent, from `v`'s start; returns what is left.
std::optional<std::string_view> leadingNumber(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  const std::size_t digits = i;
  while (i < v.size() && isDigit(v[i])) ++i;
  if (i == digits) return std::nullopt;
  if (i + 1 < v.size() && v[i] == '.' && isDigit(v[i + 1])) {
    ++i;
    while (i < v.size() && isDigit(v[i])) ++i;
  }
  if (i + 1 < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < v.size() && (v[k] == '-' || v[k] == '+')) ++k;
    if (k < v.size() && isDigit(v[k])) {
      while (k < v.size() && isDigit(v[k])) ++k;
      i = k;
    }
  }
  return v.substr(i);
}

bool isNumber(std::string_view v) {
  static constexpr std::array<std::string_view, 28> kUnits = {
      "",   "%",  "k",  "K",  "M",  "G",   "T",   "P",   "E",   "Ki", "Mi", "Gi", "Ti", "Pi",
      "Ei", "KB", "MB", "GB", "TB", "KiB", "MiB", "GiB", "TiB", "b",  "B",  "m",  "u",  "n"};
  const auto rest = leadingNumber(v);
  return rest && oneOf(*rest, kUnits);
}

bool isDuration(std::string_view v) {
  if (isNumber(v)) return true;
  static constexpr std::array<std::string_view, 9> kUnits = {"ns", "us", "ms", "s", "m", "h", "d", "w", "y"};
  if (v.empty()) return false;
  while (!v.empty()) {
    const auto rest = leadingNumber(v);
    if (!rest || rest->empty() || (*rest)[0] == 'e' || (*rest)[0] == 'E') return false;
    std::size_t u = 0;
    while (u < rest->size() && !isDigit((*rest)[u])) ++u;
    if (!oneOf(rest->substr(0, u), kUnits)) return false;
    v = rest->substr(u);
  }
  return true;
}

bool pathChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == '~'; }

// An absolute or explicitly relative path ("/run/pw", "./pw", "~/pw"), or a file name with an
// extension ("pw.txt").
bool isPath(std::string_view v) {
  if (v.empty() || !allOf(v, pathChar)) return false;
  if (v.starts_with("/") || v.starts_with("./") || v.starts_with("../") || v.starts_with("~/")) return true;
  const std::size_t dot = v.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || v.find('/') != std::string_view::npos) return false;
  const std::string_view ext = v.substr(dot + 1);
  return !ext.empty() && ext.size() <= 8 && isAlpha(ext[0]) && allOf(ext, isAlnum);
}

// Whether a name-shaped value reads as words rather than as a random string: no part of it between
// separators runs 12 characters or more mixing letters and digits ("AKIAIOSFODNN7EXAMPLE", a hex
// token).
bool readsAsWords(std::string_view v) {
  std::size_t run = 0;
  bool letter = false;
  bool digit = false;
  for (char c : v) {
    if (!isAlnum(c)) {
      run = 0;
      letter = digit = false;
      continue;
    }
    ++run;
    (isDigit(c) ? digit : letter) = true;
    if (run >= 12 && letter && digit) return false;
  }
  return true;
}

bool nameChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

bool isName(std::string_view v) {
  auto ok = [](char c) { return nameChar(c) || c == ':' || c == '/' || c == ','; };
  return !v.empty() && v.size() <= 253 && isAlnum(v[0]) && std::all_of(v.begin(), v.end(), ok) && readsAsWords(v);
}

// A DNS subdomain, as Kubernetes names its objects.
bool isObjectName(std::string_view v) {
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.'; };
  return !v.empty() && v.size() <= 253 && isAlnum(v.front()) && isAlnum(v.back()) &&
         std::all_of(v.begin(), v.end(), ok) && readsAsWords(v);
}

bool isAddress(std::string_view v) {
  if (v.empty() || std::any_of(v.begin(), v.end(), [](char c) { return isSpace(c) || isQuote(c); })) return false;
  if (const std::size_t s = v.find("://"); s != std::string_view::npos && s > 0) {
    return isAlpha(v[0]) && std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(s),
                                        [](char c) { return isAlnum(c) || c == '+' || c == '.' || c == '-'; });
  }
  // host, host:port, host:port/path, [v6]:port, port
  std::string_view host = v.substr(0, std::min(v.find('/'), v.size()));
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(close + 1);
    return host.empty() || (host[0] == ':' && host.size() > 1 && allOf(host.substr(1), isDigit));
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && (colon + 1 == host.size() || !allOf(host.substr(colon + 1), isDigit))) {
    return false;
  }
  const std::string_view name = host.substr(0, colon);
  return !name.empty() && allOf(name, [](char c) { return isAlnum(c) || c == '.' || c == '-'; }) &&
         allOf(v.substr(host.size()), pathChar);
}

bool isHeaderName(std::string_view v) {
  return !v.empty() && v.size() <= 64 && allOf(v, [](char c) { return isAlnum(c) || c == '-' || c == '_'; });
}

bool isSwitch(std::string_view v) { return v == "0" || v == "1" || saysNothing(v); }

bool isDigest(std::string_view v) {
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    if (!allOf(v.substr(0, colon), isAlnum)) return false;
    v = v.substr(colon + 1);
  }
  return v.size() >= 8 && allOf(v, isHex);
}

bool hasShape(unsigned shapes, std::string_view v) {
  return ((shapes & kPath) != 0 && isPath(v)) || ((shapes & kNumber) != 0 && isNumber(v)) ||
         ((shapes & kDuration) != 0 && isDuration(v)) || ((shapes & kName) != 0 && isName(v)) ||
         ((shapes & kObjectName) != 0 && isObjectName(v)) || ((shapes & kAddress) != 0 && isAddress(v)) ||
         ((shapes & kHeader) != 0 && isHeaderName(v)) || ((shapes & kSwitch) != 0 && isSwitch(v)) ||
         ((shapes & kDigest) != 0 && isDigest(v));
}

// What a name says of the value written under it.
struct Judgement {
  bool secret = false;  // the name names a secret, or something about one
  unsigned shows = 0;   // the shapes of value that the name's other words say it holds instead
  // A switch ("--no-password") written alone is whole: the word after it is no value of its own.
  bool TakesValue() const { return secret && (shows == 0 || (shows & ~static_cast<unsigned>(kSwitch)) != 0); }
  // Whether the value (without its quotes) is withheld.
  bool Withholds(std::string_view value) const { return secret && !saysNothing(value) && !hasShape(shows, value); }
};

// The name's words are read around its last secret word: the words before it may make the name a
// switch, a bound, a digest or a reference; the words after it may say what the value is about the
// secret; the secret word itself may name a Kubernetes Secret or, in the plural at the end, count.
Judgement judgeName(std::string_view name) {
  Judgement j;
  if (!mayNameSecret(name)) return j;
  const Words words = nameWords(name);
  std::size_t last = words.size();
  for (std::size_t i = words.size(); i-- > 0;) {
    if (secretWord(words, i)) {
      last = i;
      break;
    }
  }
  if (last == words.size()) return j;
  j.secret = true;
  if (namesSecretObject(words, last)) j.shows |= kObjectName;
  if (last + 1 == words.size() && oneOf(std::string_view(words[last]), kPluralWords)) j.shows |= kNumber;
  for (std::size_t i = 0; i < last; ++i) j.shows |= shapeOf(words[i], kBeforeWords);
  for (std::size_t i = last + 1; i < words.size(); ++i) {
    if (isKey(words[i])) {
      if (keyRole(words, i) == KeyRole::kEntry) j.shows |= kName;
    } else {
      j.shows |= shapeOf(words[i], kAboutWords);
    }
  }
  return j;
}

// ---- private keys -----------------------------------------------------------------------------

// What separates a PEM line from the body next to it: line breaks and blanks, and line breaks escaped
// as JSON writes them ("\n", "\\n"). separatorAfter skips such a run forwards from `at`,
// separatorBefore backwards from `at` (not below `floor`); each returns where the run ends.
std::size_t separatorAfter(std::string_view t, std::size_t at) {
  while (at < t.size()) {
    if (isSpace(t[at])) {
      ++at;
      continue;
    }
    std::size_t k = at;
    while (k < t.size() && t[k] == '\\') ++k;
    if (k == at || k >= t.size() || (t[k] != 'n' && t[k] != 'r' && t[k] != 't')) break;
    at = k + 1;
  }
  return at;
}

std::size_t separatorBefore(std::string_view t, std::size_t at, std::size_t floor) {
  while (at > floor) {
    if (isSpace(t[at - 1])) {
      --at;
    } else if (at - floor >= 2 && t[at - 2] == '\\' && (t[at - 1] == 'n' || t[at - 1] == 'r' || t[at - 1] == 't')) {
      at -= 2;
      while (at > floor && t[at - 1] == '\\') --at;
    } else {
      break;
    }
  }
  return at;
}

// The text with the body of every PEM private key ("-----BEGIN ... PRIVATE KEY-----" to "-----END ...
// PRIVATE KEY-----") replaced by kRedactedText, the two lines framing it and the line breaks around
// it kept; a key without its end line loses the rest of the text. Nothing when there is none.
std::optional<std::string> withoutPrivateKeys(std::string_view t) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = t.find(kBegin);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  while (pos != std::string_view::npos) {
    const std::size_t label = pos + kBegin.size();
    std::size_t k = label;
    while (k < t.size() && (std::isupper(static_cast<unsigned char>(t[k])) != 0 || isDigit(t[k]) || t[k] == ' ')) ++k;
    if (!t.substr(k).starts_with(kDashes) || t.substr(label, k - label).find("PRIVATE KEY") == std::string_view::npos) {
      pos = t.find(kBegin, label);
      continue;
    }
    const std::size_t body = separatorAfter(t, k + kDashes.size());
    const std::size_t end = t.find(kEnd, body);
    const std::size_t body_end = end == std::string_view::npos ? t.size() : separatorBefore(t, end, body);
    if (body_end > body) {
      out.append(t.substr(copied, body - copied));
      out += kRedactedText;
      copied = body_end;
    }
    if (end == std::string_view::npos) break;
    pos = t.find(kBegin, end + kEnd.size());
  }
  if (copied == 0) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

// ---- texts ------------------------------------------------------------------------------------

// Clients whose "-pV" holds the password.
constexpr std::array<std::string_view, 11> kMySQLClients = {"mysql",      "mysqldump",    "mysqladmin",   "mysqlimport",
                                                            "mysqlcheck", "mysqlshow",    "mysqlpump",    "mysqlsh",
                                                            "mariadb",    "mariadb-dump", "mariadb-admin"};
// Authorization schemes that stand before the credentials.
constexpr std::array<std::string_view, 8> kAuthSchemes = {"bearer",    "basic", "token",  "digest",
                                                          "negotiate", "ntlm",  "apikey", "aws4-hmac-sha256"};
// URL schemes whose user info is a credential even without a password: HTTP has no user name of its
// own, so "https://S@github.com" carries a token (and a DSN its key). Elsewhere ("ssh://git@host",
// "postgres://app@db") a user alone is a user's name.
constexpr std::array<std::string_view, 4> kCredentialUserSchemes = {"http", "https", "ws", "wss"};

// How long the authorization scheme that starts `v` is with the blanks after it ("Bearer "), or 0
// when `v` starts with none or holds nothing after it.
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

// Where a value ends: `closer` is the quote that opened the string it stands in (or 0), `rest_of_line`
// makes it run to the end of its line, `flow` ends it at ",}]" too, `sep` is the separator that stood
// before its name (the next one ends the value). `word`: the text is one word that no shell splits,
// so blanks and ";&|)" end no value.
struct Bounds {
  char closer = '\0';
  bool rest_of_line = false;
  bool flow = false;
  bool word = false;
  char sep = '\0';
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
  Scanner(std::string_view text, bool word, bool mysql) : t_(text), word_(word), mysql_(mysql) {
    out_.reserve(text.size());
  }

  std::string Run(ArgCarry* carry) {
    while (i_ < t_.size()) {
      // Every step moves on: a form that turns out to hold no value leaves its first byte as it is.
      const std::size_t at = i_;
      Step();
      if (i_ == at) Copy(1);
    }
    if (carry != nullptr) {
      carry->value = pending_.has_value();
      carry->flag = pending_ ? std::string(pending_->name) : std::string();
      carry->user = user_;
      carry->mysql = mysql_;
    }
    return std::move(out_);
  }

 private:
  // A secret flag written without "=": the next word is its value.
  struct Pending {
    std::string_view name;
    Judgement judgement;
    char sep;
  };

  void Step() {
    const char c = t_[i_];
    if (c == '\n') {
      // Nothing carries across a line.
      pending_.reset();
      user_ = mysql_ = false;
      Copy(1);
      return;
    }
    if (isBlank(c)) {
      Copy(1);
      return;
    }
    if (isCommandEnd(c)) {
      pending_.reset();
      user_ = mysql_ = false;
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
    if (const std::optional<Pending> p = std::exchange(pending_, std::nullopt); p && c != '-') {
      Redact(i_, Bounds{Closer(i_), false, false, word_, p->sep}, p->judgement);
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

  // Where an unquoted value starting at `at` ends: at the end of its line, or (unless it is a word's)
  // at a blank or ";&|)"; at the closing quote of the string it stands in, at the separator that
  // stood before its name and, inside a JSON or YAML flow map, at ",}]".
  std::size_t ValueEnd(std::size_t at, const Bounds& b) const {
    std::size_t e = at;
    auto item_end = [&](char c) {
      return c == b.closer || (b.flow && (c == ',' || c == '}' || c == ']')) || separates(b.sep, c);
    };
    if (b.rest_of_line || b.word) {
      while (e < t_.size() && t_[e] != '\n' && !item_end(t_[e])) ++e;
      while (e > at && isBlank(t_[e - 1])) --e;
      return e;
    }
    while (e < t_.size() && !isSpace(t_[e]) && !isCommandEnd(t_[e]) && !item_end(t_[e])) ++e;
    return e;
  }

  // Withholds `value` (from `at` to `end`): the marker in its place, an authorization scheme before it
  // kept ("Bearer V").
  void Withhold(std::size_t at, std::size_t end) {
    CopyTo(at + schemeLength(t_.substr(at, end - at)));
    out_ += kRedactedText;
    i_ = end;
  }

  // The value starting at `at`, after a name judged `j`: copies up to it, then withholds it when the
  // judgement does and moves past it. A value that is not withheld is left to be read as any text.
  void Redact(std::size_t at, const Bounds& b, const Judgement& j) {
    CopyTo(at);
    // A map or a list below a secret name has its own names; "$VAR" and "$(cmd)" hold no secret.
    if (at >= t_.size() || t_[at] == '{' || t_[at] == '[' || t_[at] == '$') return;
    if (isQuote(t_[at]) && t_[at] != b.closer) {
      const char q = t_[at];
      std::size_t close = at + 1;
      while (close < t_.size() && t_[close] != q && t_[close] != '\n') close += t_[close] == '\\' ? 2 : 1;
      if (close >= t_.size() || t_[close] != q) {
        // The quote closes a string opened earlier on the line ("sh -c 'run --password ' && next"):
        // no value. Else it is unclosed: the value is the rest of the line.
        if (ClosesString(at)) return;
        const std::size_t e = ValueEnd(at + 1, Bounds{b.closer, true, b.flow, b.word, b.sep});
        if (e == at + 1 || !j.Withholds(t_.substr(at + 1, e - at - 1))) return;
        Withhold(at + 1, e);
        return;
      }
      if (!j.Withholds(t_.substr(at + 1, close - at - 1))) return;
      Withhold(at + 1, close);
      Copy(1);
      // What sticks to the closing quote belongs to the same word.
      i_ = ValueEnd(close + 1, Bounds{b.closer, false, b.flow, b.word, b.sep});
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
  void UserValue(std::size_t at) {
    const std::size_t e = ValueEnd(at, BoundsFor(at, false, false));
    const std::size_t colon = t_.substr(0, e).find(':', at);
    if (colon == std::string_view::npos || colon + 1 >= e) return;
    CopyTo(colon + 1);
    out_ += kRedactedText;
    i_ = e;
  }

  // At "://": the password of the URL's user info goes, or all of it for HTTP.
  void URL() {
    std::size_t s = i_;
    while (s > 0 && (isAlnum(t_[s - 1]) || t_[s - 1] == '+' || t_[s - 1] == '.' || t_[s - 1] == '-')) --s;
    std::string scheme = lowered(t_.substr(s, i_ - s));
    if (const std::size_t plus = scheme.rfind('+'); plus != std::string::npos) scheme.erase(0, plus + 1);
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
    if (at == std::string_view::npos || at == from) return;
    const std::size_t colon = t_.substr(0, at).find(':', from);
    if (colon == std::string_view::npos) {
      if (!oneOf(std::string_view(scheme), kCredentialUserSchemes)) return;
    } else {
      if (colon + 1 == at) return;
      CopyTo(colon + 1);
    }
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
    const Judgement judgement = judgeName(name);
    if (!judgement.secret) return false;
    ValueAfterName(name, judgement, k, BoundsFor(i_, LineLeading(i_), true));
    return true;
  }

  // A value after a secret name and its separator, at `at`.
  void ValueAfterName(std::string_view name, const Judgement& j, std::size_t at, const Bounds& b) {
    const std::vector<std::string> words = nameWords(name);
    if (!words.empty() && words.back() == "authorization") {
      // "Bearer V", even where a blank ends the value: the scheme stays.
      at += schemeLength(t_.substr(at, std::min(t_.find('\n', at), t_.size()) - at));
    }
    if (b.rest_of_line && BlockIndicator(at)) {
      RedactBlock(at);
      return;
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
      Redact(j + 1, BoundsFor(i_, false, false), Judgement{true, 0});  // "mysql -pV"
      return;
    }
    const std::size_t name_at = j;
    while (j < t_.size() && nameChar(t_[j])) ++j;
    const std::string_view name = t_.substr(name_at, j - name_at);
    const bool user = (dashes == 1 && name == "u") || (dashes == 2 && name == "user");
    const Judgement judgement = judgeName(name);
    if (j < t_.size() && t_[j] == '=') {
      if (user) {
        CopyTo(j + 1);
        UserValue(i_);
      } else if (judgement.secret) {
        Redact(j + 1, BoundsFor(i_, false, false), judgement);
      } else {
        CopyTo(j);  // the value is a word of its own ("--set=a.password=V")
      }
      return;
    }
    const char sep = Separator(i_);
    CopyTo(j);
    if (j < t_.size() && !isBlank(t_[j])) return;
    if (user) user_ = true;
    if (judgement.TakesValue()) pending_ = Pending{name, judgement, sep};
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
      if (k > j && k < t_.size() && t_[k] == '=' && k + 1 < t_.size() && isBlank(t_[k + 1])) {
        const Judgement judgement = judgeName(name);
        if (judgement.secret) {
          ++k;
          while (k < t_.size() && isBlank(t_[k])) ++k;
          ValueAfterName(name, judgement, k, BoundsFor(i_, LineLeading(i_), InFlow()));
          return;
        }
      }
      CopyTo(j);
      return;
    }
    const char sep = t_[j];
    const bool colon = sep == ':' && (j + 1 == t_.size() || isSpace(t_[j + 1]) || isQuote(t_[j + 1]));
    if (sep == '=' || colon) {
      const Judgement judgement = judgeName(name);
      if (judgement.secret) {
        // "NAME= cmd" gives NAME no value; "name: V" has its blank. A properties or shell assignment
        // ends at a blank; a YAML key that starts its line holds the rest of it.
        std::size_t k = j + 1;
        while (colon && k < t_.size() && isBlank(t_[k])) ++k;
        ValueAfterName(name, judgement, k, BoundsFor(i_, colon && LineLeading(i_), InFlow()));
        return;
      }
    }
    CopyTo(j);
  }

  std::string_view t_;
  std::string out_;
  std::size_t i_ = 0;
  bool word_ = false;               // the text is one word: no shell splits it
  std::optional<Pending> pending_;  // the word before was a secret flag without "=": this word is its value
  bool user_ = false;               // the word before was a user flag: this word may be "user:password"
  bool mysql_ = false;              // a MySQL client was named earlier in this command
};

bool isFlagText(const json::value& e) { return e.is_string() && std::string_view(e.get_string()).starts_with("-"); }

// Shells, and how they are told to run the command line in the next item ("-c", "-ec", "-lc").
constexpr std::array<std::string_view, 7> kShells = {"sh", "bash", "ash", "dash", "zsh", "ksh", "busybox"};

bool isShell(std::string_view s) { return oneOf(s.substr(s.rfind('/') + 1), kShells); }

bool isShellCommandFlag(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && allOf(s.substr(1), isAlpha) && s.find('c') != std::string_view::npos;
}

// A scalar's text, as a value written under a name would read.
std::string scalarText(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

// A text or number under a name judged `j`: the marker when the judgement withholds it; otherwise a
// text is read as any other and anything else stays.
json::value judgedScalar(const Judgement& j, const json::value& v, TextForm form) {
  if (!v.is_string() && !v.is_number()) return v;
  if (j.Withholds(scalarText(v))) return json::string(kRedactedText);
  return v.is_string() ? json::value(json::string(redactTextSecrets(v.get_string(), form))) : v;
}

}  // namespace

bool namesSecret(std::string_view name) {
  const Judgement j = judgeName(name);
  return j.secret && j.shows == 0;
}

std::string redactTextSecrets(std::string_view text, TextForm form, ArgCarry* carry) {
  std::optional<std::string> keyless = withoutPrivateKeys(text);
  if (keyless) text = *keyless;
  const bool word = form == TextForm::kWord && text.find('\n') == std::string_view::npos;
  return Scanner(text, word, carry != nullptr && carry->mysql).Run(carry);
}

json::array redactArgList(const json::array& items, const std::function<json::value(const json::value&)>& other,
                          ArgCarry* carry_io) {
  json::array out;
  out.reserve(items.size());
  ArgCarry carry = carry_io != nullptr ? *carry_io : ArgCarry{};
  for (const json::value& e : items) {
    ArgCarry before = std::move(carry);
    carry = ArgCarry{};
    carry.mysql = before.mysql;
    carry.shell = before.shell;
    if (before.value && !isFlagText(e) && (e.is_string() || e.is_number() || e.is_bool())) {
      // An argument is one word however many blanks it holds: the whole item is the value.
      if (judgeName(before.flag).Withholds(scalarText(e))) {
        out.emplace_back(json::string(kRedactedText));
        continue;
      }
    }
    if (before.user && e.is_string() && !isFlagText(e)) {
      std::string_view s = e.get_string();
      const std::size_t colon = s.find(':');
      if (colon != std::string_view::npos && colon + 1 < s.size()) {
        out.emplace_back(json::string(std::string(s.substr(0, colon + 1)) + std::string(kRedactedText)));
        continue;
      }
    }
    if (!e.is_string()) {
      out.push_back(other(e));
      continue;
    }
    const std::string_view s = e.get_string();
    // The item after a shell's "-c" is a command line; any other is one word.
    out.emplace_back(json::string(redactTextSecrets(s, before.script ? TextForm::kText : TextForm::kWord, &carry)));
    if (isShell(s)) carry.shell = true;
    if (carry.shell && isShellCommandFlag(s)) carry.script = true;
  }
  if (carry_io != nullptr) *carry_io = std::move(carry);
  return out;
}

std::optional<ArgCarry> commandCarry(const json::object& m) {
  const json::value* command = m.if_contains("command");
  const json::value* args = m.if_contains("args");
  if (command == nullptr || !command->is_array() || args == nullptr || !args->is_array()) return std::nullopt;
  // What an item leaves depends on its text alone: the other items need not be redacted for it.
  ArgCarry carry;
  redactArgList(command->get_array(), [](const json::value& e) { return e; }, &carry);
  return carry;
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
  const Judgement j = judgeName(key);
  if (!j.secret) return forAssistant(v);
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const json::value& e : v.get_array()) {
      out.push_back(e.is_object()  ? forAssistant(e)
                    : e.is_array() ? memberForAssistant(key, e)
                                   : judgedScalar(j, e, TextForm::kText));
    }
    return out;
  }
  return v.is_object() ? forAssistant(v) : judgedScalar(j, v, TextForm::kText);
}

json::value forAssistant(const json::value& v) {
  if (v.is_string()) return json::string(redactTextSecrets(v.get_string()));
  const auto other = [](const json::value& e) { return forAssistant(e); };
  if (v.is_array()) return redactArgList(v.get_array(), other);
  if (!v.is_object()) return v;
  const json::object& m = v.get_object();
  // An environment entry {name, value}: NAME=value in another spelling, its value one word.
  const json::value* name = m.if_contains("name");
  const json::value* value = m.if_contains("value");
  const bool env = name != nullptr && name->is_string() && value != nullptr && value->is_string();
  std::optional<ArgCarry> args_carry = commandCarry(m);
  json::object out;
  out.reserve(m.size());
  for (const auto& kv : m) {
    if (env && kv.key() == "value") {
      out[kv.key()] = judgedScalar(judgeName(name->get_string()), kv.value(), TextForm::kWord);
    } else if (args_carry && kv.key() == "args") {
      out[kv.key()] = redactArgList(kv.value().get_array(), other, &*args_carry);
    } else {
      out[kv.key()] = memberForAssistant(kv.key(), kv.value());
    }
  }
  return out;
}

}  // namespace

json::value redactForAssistant(const json::value& v) { return forAssistant(v); }

}  // namespace torvane::kube
