// Names and the shapes of values: the one lexicon of words that name a secret or say something about
// it, and how a value is told to look like what its name says it is.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <vector>

#include "src/kube/redact_internal.h"

namespace torvane::kube::redact {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

namespace {

bool allOf(std::string_view v, bool (*pred)(char)) { return std::all_of(v.begin(), v.end(), pred); }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isLetterOnly(std::string_view v) { return !v.empty() && allOf(v, isAlpha); }

// The shapes of a value that a word about a secret names. A name holding such a word shows its value
// only when the value has that shape, so that "passwordFile=hunter2" is still withheld.
enum Shape : unsigned {
  kPath = 1U << 0,        // a file's path: "/run/secrets/db", "./pw.txt", "db.pem"
  kNumber = 1U << 1,      // a number, maybe with a unit: "4096", "10Mi", "50%"
  kDuration = 1U << 2,    // a number or a duration: "3600", "90m", "1h30m"
  kName = 1U << 3,        // an identifier or a list of them: "oidc", "v1.2", "Node,RBAC", "db-password"
  kObjectName = 1U << 4,  // a Kubernetes object's name: "my-db-secret"
  kAddress = 1U << 5,     // a URL, a host with its port, a port
  kHeader = 1U << 6,      // an HTTP header's name: "X-Api-Key", "Authorization"
  kSwitch = 1U << 7,      // a boolean: "true", "0", "on"
  kDigest = 1U << 8,      // a digest in hex of a known hash's length: "sha256:3f2a…" (64 digits)
  kMode = 1U << 9,        // a mode: words of letters ("Webhook", "Node,RBAC") or a file's mode ("0600")
  kPhrase = 1U << 10,     // a few words of letters: "Company SSO"
  kRelative = 1U << 11,   // a path relative to where it is used: "token", "certs/ca.crt"
  kRules = 1U << 12,      // rules in words, two or more: "min 8", "minlength: 8; required: upper"
  kProse = 1U << 13,      // text about the secret that reads as prose: "Enter your password", "%d %p %m%n",
                          // "^.{12,}$", "<your password>"; never one word
};

// What a word does in a name. A name is read around its last secret word (see redact.h).
enum Role : unsigned {
  kSecret = 1U << 0,    // names a secret by itself: "password", "token"
  kLastOnly = 1U << 1,  // ... only as the name's last word: "sessionCookie" does, "cookieDomain" not
  kEnding = 1U << 2,    // ... at the end of a word run together too: "PGPASSWORD", "clientsecret"
  kKeyOwner = 1U << 3,  // run together with "key" names key material: "sshkey", "accesskey"
  kPlainKey = 1U << 4,  // before "key" makes it a table's, a scheduler's or a public key: "sort-key"
  kHeld = 1U << 5,      // what a Secret holds: "passwordSecret" names that Secret, "passwordKey" its entry
  kPlural = 1U << 6,    // at the end, a number under it counts: "--context-tokens 8192"
  kAbout = 1U << 7,     // as the name's last word, after the secret word, says the value describes
                        // the secret: "passwordHint", "PasswordLabel", "token.pattern"
};

struct Word {
  std::string_view word;
  unsigned roles = 0;
  unsigned before = 0;  // the shapes that show when the word stands before the last secret word
  unsigned after = 0;   // ... and after it
};

// The one lexicon of the names.
constexpr auto kLexicon = std::to_array<Word>({
    // Words that name a secret.
    {"password", kSecret | kEnding | kHeld},
    {"passwd", kSecret | kEnding | kHeld},
    {"passphrase", kSecret | kEnding | kHeld},
    {"pass", kSecret},
    {"pwd", kSecret | kHeld},
    {"pw", kSecret | kEnding},  // "bindPw", "rootpw"
    {"secret", kSecret | kEnding | kKeyOwner},
    {"secrets", kSecret | kPlural},
    {"token", kSecret | kEnding},
    {"tokens", kSecret | kPlural},
    {"pat", kSecret},  // a personal access token: "GITHUB_PAT"
    {"apikey", kSecret | kEnding},
    {"privatekey", kSecret | kEnding},
    {"credential", kSecret | kHeld},
    {"credentials", kSecret | kHeld | kPlural},
    {"creds", kSecret | kHeld | kPlural},
    {"auth", kSecret},
    {"authorization", kSecret},
    {"pin", kSecret},
    {"cookie", kSecret | kLastOnly},
    {"cookies", kSecret | kLastOnly},
    {"salt", kSecret | kLastOnly},
    {"jwt", kSecret | kLastOnly},
    {"hmac", kSecret | kLastOnly},
    {"license", kSecret | kLastOnly},
    {"licence", kSecret | kLastOnly},
    {"keys", kPlural},
    // Words that run together with "key" into key material.
    {"api", kKeyOwner},
    {"private", kKeyOwner},
    {"access", kKeyOwner},
    {"ssh", kKeyOwner},
    {"signing", kKeyOwner},
    {"signer", kKeyOwner},
    {"master", kKeyOwner},
    {"encryption", kKeyOwner},
    {"shared", kKeyOwner},
    // What a Secret holds, beside the secret words marked so.
    {"tls", kHeld},
    {"cert", kHeld},
    {"certificate", kHeld},
    // Keys of tables, indexes, schedulers, and public keys.
    {"sort", kPlainKey},
    {"sorting", kPlainKey},
    {"primary", kPlainKey},
    {"partition", kPlainKey},
    {"partitioning", kPlainKey},
    {"foreign", kPlainKey},
    {"composite", kPlainKey},
    {"unique", kPlainKey},
    {"topology", kPlainKey},
    {"shard", kPlainKey},
    {"sharding", kPlainKey},
    {"hash", kPlainKey, 0, kName},  // "hash key" is a table's; "--password-hash=bcrypt" names an algorithm
    {"range", kPlainKey},
    {"routing", kPlainKey},
    {"row", kPlainKey},
    {"column", kPlainKey},
    {"index", kPlainKey},
    {"lookup", kPlainKey},
    {"cache", kPlainKey},
    {"dedup", kPlainKey},
    {"deduplication", kPlainKey},
    {"idempotency", kPlainKey},
    {"order", kPlainKey},
    {"ordering", kPlainKey},
    {"join", kPlainKey},
    {"label", kPlainKey | kAbout},
    {"match", kPlainKey},
    {"public", kPlainKey},
    {"pub", kPlainKey},
    {"authorized", kPlainKey},
    {"verification", kPlainKey},
    // Words that make the name a switch, a bound, a digest or a reference, before the secret word.
    {"no", 0, kSwitch},
    {"enable", 0, kSwitch},
    {"disable", 0, kSwitch},
    {"allow", 0, kSwitch},
    {"use", 0, kSwitch},
    {"skip", 0, kSwitch},
    {"require", 0, kSwitch},
    {"with", 0, kSwitch},
    {"without", 0, kSwitch},
    {"num", 0, kNumber},
    {"number", 0, kNumber},
    {"checksum", 0, kDigest},
    {"existing", 0, kObjectName},
    {"enabled", 0, kSwitch, kSwitch},
    {"disabled", 0, kSwitch, kSwitch},
    {"required", 0, kSwitch, kSwitch},
    {"max", 0, kNumber, kNumber},
    {"min", 0, kNumber, kNumber},
    // Words after the secret word that say what the value is about it: where it is, what it is called,
    // how long it lives, how many, which kind, method or source; never the secret itself.
    {"file", 0, 0, kPath},
    {"files", 0, 0, kPath},
    {"filename", 0, 0, kPath},
    {"path", 0, 0, kPath | kRelative},
    {"paths", 0, 0, kPath | kRelative},
    {"dir", 0, 0, kPath | kRelative},
    {"directory", 0, 0, kPath | kRelative},
    {"folder", 0, 0, kPath | kRelative},
    {"location", 0, 0, kPath | kRelative},
    {"mount", 0, 0, kPath | kRelative},
    {"ttl", 0, 0, kDuration},
    {"timeout", 0, 0, kDuration},
    {"expiry", 0, 0, kDuration},
    {"expires", 0, 0, kDuration},
    {"expiration", 0, 0, kDuration},
    {"lifetime", 0, 0, kDuration},
    {"age", 0, 0, kDuration},
    {"duration", 0, 0, kDuration},
    {"period", 0, 0, kDuration},
    {"interval", 0, 0, kDuration},
    {"rotation", 0, 0, kDuration},
    {"second", 0, 0, kDuration},
    {"seconds", 0, 0, kDuration},
    {"minute", 0, 0, kDuration},
    {"minutes", 0, 0, kDuration},
    {"hour", 0, 0, kDuration},
    {"hours", 0, 0, kDuration},
    {"day", 0, 0, kDuration},
    {"days", 0, 0, kDuration},
    {"ms", 0, 0, kDuration},
    {"count", 0, 0, kNumber},
    {"size", 0, 0, kNumber},
    {"length", 0, 0, kNumber},
    {"len", 0, 0, kNumber},
    {"limit", 0, 0, kNumber},
    {"limits", 0, 0, kNumber},
    {"per", 0, 0, kNumber},
    {"name", 0, 0, kName},
    {"names", 0, 0, kName},
    {"id", 0, 0, kName},  // not after "secret": Vault's and Consul's secret IDs are the credential
    {"ids", 0, 0, kName},
    {"ref", 0, 0, kName},
    {"refs", 0, 0, kName},
    {"reference", 0, 0, kName},
    {"selector", 0, 0, kName},
    {"type", 0, 0, kName},
    {"kind", 0, 0, kName},
    {"policy", 0, 0, kName},
    {"rule", 0, 0, kRules},
    {"rules", 0, 0, kRules},
    {"format", 0, 0, kName},
    {"algorithm", 0, 0, kName},
    {"version", 0, 0, kName},
    {"provider", 0, 0, kName},
    {"method", 0, 0, kName},
    {"backend", 0, 0, kName},
    {"source", 0, 0, kName},
    {"store", 0, 0, kName},
    {"mode", 0, 0, kMode},
    {"realm", 0, 0, kName | kPhrase},
    {"url", 0, 0, kAddress},
    {"uri", 0, 0, kAddress},
    {"endpoint", 0, 0, kAddress},
    {"host", 0, 0, kAddress},
    {"port", 0, 0, kAddress},
    {"server", 0, 0, kAddress},
    {"address", 0, 0, kAddress},
    {"issuer", 0, 0, kAddress | kName},
    {"audience", 0, 0, kAddress | kName},
    {"header", 0, 0, kHeader},
    // Words that, last in the name, say the value is text about the secret: shown to a user, or
    // matched against. Not "text" or "message": "secret_text" and "PASSWORD_TEXT" hold the secret.
    {"hint", kAbout},
    {"placeholder", kAbout},
    {"prompt", kAbout},
    {"title", kAbout},
    {"help", kAbout},
    {"description", kAbout},
    {"pattern", kAbout},
    {"error", kAbout},
});

const Word* lookup(std::string_view w) {
  static const auto* const index = [] {
    auto* m = new std::unordered_map<std::string_view, const Word*>();
    for (const Word& e : kLexicon) m->emplace(e.word, &e);
    return m;
  }();
  const auto it = index->find(w);
  return it == index->end() ? nullptr : it->second;
}

bool has(std::string_view w, unsigned role) {
  const Word* e = lookup(w);
  return e != nullptr && (e->roles & role) != 0;
}

// The words of the lexicon with a role, for the words run together.
const std::vector<std::string_view>& withRole(unsigned role) {
  static const auto* const by_role = [] {
    auto* m = new std::unordered_map<unsigned, std::vector<std::string_view>>();
    for (const Word& e : kLexicon) {
      for (unsigned r : {kEnding, kKeyOwner}) {
        if ((e.roles & r) != 0) (*m)[r].push_back(e.word);
      }
    }
    return m;
  }();
  return by_role->at(role);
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
bool isKey(std::string_view w) { return w == "key" || w == "keys"; }

// Whether "secret" at i names a Kubernetes Secret rather than a secret: the Secret that holds what the
// word before names ("passwordSecret", "tlsSecret"), or an existing one ("existingSecret").
bool namesSecretObject(const Words& words, std::size_t i) {
  if (!is(words, i, "secret") && !is(words, i, "secrets")) return false;
  if (i > 0 && has(words[i - 1], kHeld)) return true;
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
  if (has(prev, kPlainKey)) return KeyRole::kPlain;
  if ((has(prev, kHeld) && prev != "tls" && prev != "cert" && prev != "certificate") ||
      namesSecretObject(words, i - 1)) {
    return KeyRole::kEntry;
  }
  return KeyRole::kMaterial;
}

// A word run together from an owner and "key": "sshkey", "accesskeys".
bool ownedKey(std::string_view w) {
  for (std::string_view owner : withRole(kKeyOwner)) {
    if (w.size() > owner.size() && w.starts_with(owner) && isKey(w.substr(owner.size()))) return true;
  }
  return false;
}

bool secretWord(const Words& words, std::size_t i) {
  const std::string& w = words[i];
  if (isKey(w)) return keyRole(words, i) == KeyRole::kMaterial;
  if (const Word* e = lookup(w); e != nullptr && (e->roles & kSecret) != 0) {
    return (e->roles & kLastOnly) == 0 || i + 1 == words.size();
  }
  for (std::string_view end : withRole(kEnding)) {
    if (w.size() > end.size() && w.ends_with(end)) return true;
  }
  return ownedKey(w);
}

// Whether the name holds the stem of any secret word, in any case: most names hold none, and need not
// be split into words.
bool mayNameSecret(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kStems = {"pass", "pw",   "secret", "token",  "key",
                                                              "cred", "auth", "pat",    "pin",    "cookie",
                                                              "salt", "jwt",  "hmac",   "licen"};
  static constexpr auto kInitials = [] {
    std::array<bool, 256> initials{};
    for (std::string_view stem : kStems) {
      initials[static_cast<unsigned char>(stem[0])] = true;
      initials[static_cast<unsigned char>(stem[0] - 'a' + 'A')] = true;
    }
    return initials;
  }();
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!kInitials[static_cast<unsigned char>(name[i])]) continue;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    for (std::string_view stem : kStems) {
      if (stem[0] != c || name.size() - i < stem.size()) continue;
      std::size_t k = 1;
      while (k < stem.size() && std::tolower(static_cast<unsigned char>(name[i + k])) == stem[k]) ++k;
      if (k == stem.size()) return true;
    }
  }
  return false;
}

// ---- shapes of values -------------------------------------------------------------------------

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

// A path from the root that reads as words: "/etc/kubernetes/pki/apiserver.key", not a Base64 text
// that happens to start with "/".
bool isAbsolutePath(std::string_view v) {
  return v.size() > 1 && v[0] == '/' && v[1] != '/' && allOf(v, pathChar) && readsAsWords(v);
}

// An absolute or explicitly relative path ("/run/pw", "./pw", "~/pw"), or a file name whose
// extension is one that files holding secrets carry ("pw.txt", "db.pem"): a word with a dot in it,
// "hunter2.abc", is no file's name.
bool isPath(std::string_view v) {
  static constexpr std::array<std::string_view, 27> kExtensions = {
      "pem", "key", "crt",  "cer",        "der",  "p12", "pfx", "jks", "keystore", "pub", "asc", "gpg", "txt", "json",
      "yaml", "yml", "conf", "properties", "toml", "xml", "ini", "cfg", "env",      "kdbx", "keytab", "secret", "token"};
  if (v.empty() || !allOf(v, pathChar)) return false;
  if (v.starts_with("/") || v.starts_with("./") || v.starts_with("../") || v.starts_with("~/")) return true;
  const std::size_t dot = v.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || v.find('/') != std::string_view::npos) return false;
  return oneOf(std::string_view(lowered(v.substr(dot + 1))), kExtensions) && readsAsWords(v.substr(0, dot));
}

// A path relative to where it is used, that reads as words: "token", "certs/ca.crt" (a volume's
// file). A file's name alone needs no extension here, as the name says it is a path.
bool isRelativePath(std::string_view v) {
  return !v.empty() && v.size() <= 253 && isAlnum(v[0]) && allOf(v, pathChar) && readsAsWords(v);
}

bool nameChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

// Bytes in hex, a blank or a colon between each two digits: a key's ID or a fingerprint as openssl
// writes it ("localKeyID: CB 95 FA …").
bool isHexBytes(std::string_view v) {
  if (v.size() < 2 || v.size() % 3 != 2) return false;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k % 3 == 2 ? v[k] != ' ' && v[k] != ':' : !isHex(v[k])) return false;
  }
  return true;
}

bool isName(std::string_view v) {
  auto ok = [](char c) { return nameChar(c) || c == ':' || c == '/' || c == ','; };
  return !v.empty() && v.size() <= 253 && isAlnum(v[0]) &&
         ((std::all_of(v.begin(), v.end(), ok) && readsAsWords(v)) || isHexBytes(v));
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

// Words joined by `sep`, each passing `word`.
template <class Pred>
bool joinedWords(std::string_view v, std::string_view seps, Pred word) {
  if (v.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && seps.find(v[i]) == std::string_view::npos) continue;
    if (!word(v.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

// An HTTP header's name: one that carries credentials, or words of letters joined by "-"
// ("X-Api-Key", "Private-Token"); an identifier such as "abc123" is no header's name.
bool isHeaderName(std::string_view v) {
  static constexpr std::array<std::string_view, 3> kHeaders = {"authorization", "proxy-authorization", "cookie"};
  if (oneOf(std::string_view(lowered(v)), kHeaders)) return true;
  return v.size() <= 64 && v.find('-') != std::string_view::npos &&
         joinedWords(v, "-", [](std::string_view w) { return isLetterOnly(w) && w.size() <= 20; });
}

bool isSwitch(std::string_view v) { return v == "0" || v == "1" || saysNothing(v); }

// A digest in hex of one of the usual hashes' lengths (MD5 to SHA-512), maybe after its algorithm.
bool isDigest(std::string_view v) {
  if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    if (!allOf(v.substr(0, colon), isAlnum)) return false;
    v = v.substr(colon + 1);
  }
  static constexpr std::array<std::size_t, 6> kLengths = {32, 40, 56, 64, 96, 128};
  return std::find(kLengths.begin(), kLengths.end(), v.size()) != kLengths.end() && allOf(v, isHex);
}

// Words of letters ("Webhook", "Node,RBAC", "read-only") or a file's mode in digits ("0600", "420").
bool isMode(std::string_view v) {
  if (!v.empty() && v.size() <= 4 && allOf(v, isDigit)) return true;
  return v.size() <= 64 && joinedWords(v, ",-_.", [](std::string_view w) { return isLetterOnly(w) && w.size() <= 24; });
}

// A few words of letters and digits, blank-separated, that read as words: "Company SSO".
bool isPhrase(std::string_view v) {
  return v.size() <= 64 && readsAsWords(v) &&
         joinedWords(v, " ", [](std::string_view w) { return !w.empty() && isAlpha(w[0]) && allOf(w, isAlnum); });
}

// Rules in words, as a password's rules are written: two words or more of letters and digits,
// blank-separated, each maybe followed by ":", ";" or ",", that read as words ("min 8",
// "minlength: 8; required: lower, upper;").
bool isRules(std::string_view v) {
  if (v.size() > 256 || !readsAsWords(v)) return false;
  std::size_t words = 0;
  bool ok = joinedWords(v, " ", [&](std::string_view w) {
    while (!w.empty() && (w.back() == ':' || w.back() == ';' || w.back() == ',')) w.remove_suffix(1);
    ++words;
    return !w.empty() && allOf(w, isAlnum);
  });
  return ok && words >= 2;
}

// A pattern that a value is matched against, as a regular expression or a format writes it: a
// character class ("[A-Za-z]"), a count ("{12,}"), a class escape ("\d"), any character repeated
// (".*", ".+"), a group's option ("(?="), both anchors ("^…$"), or two conversions of a format
// ("%d%n").
bool isPattern(std::string_view v) {
  const std::size_t open = v.find('[');
  if (open != std::string_view::npos && v.find(']', open + 1) != std::string_view::npos) return true;
  for (std::size_t k = 0; k + 1 < v.size(); ++k) {
    const char c = v[k];
    const char next = v[k + 1];
    if (c == '{' && isDigit(next)) {
      std::size_t e = k + 1;
      while (e < v.size() && (isDigit(v[e]) || v[e] == ',')) ++e;
      if (e < v.size() && v[e] == '}') return true;
    }
    if (c == '\\' && std::string_view("dwsDWS").find(next) != std::string_view::npos) return true;
    if (c == '.' && (next == '*' || next == '+')) return true;
    if (c == '(' && next == '?') return true;
  }
  if (v.size() >= 3 && v.front() == '^' && v.back() == '$') return true;
  std::size_t conversions = 0;
  for (std::size_t k = v.find('%'); k != std::string_view::npos && k + 1 < v.size(); k = v.find('%', k + 1)) {
    std::size_t e = k + 1;
    while (e < v.size() && (isDigit(v[e]) || v[e] == '-' || v[e] == '.')) ++e;
    if (e < v.size() && isAlpha(v[e])) ++conversions;
  }
  return conversions >= 2;
}

// A placeholder that stands where the secret will: a name in brackets or braces ("<your password>",
// "{{ .Values.password }}", "${DB_PASSWORD}", "[password]") or a mask ("********", "xxxxxxxx").
bool isPlaceholder(std::string_view v) {
  if (v.size() < 3) return false;
  constexpr std::array<std::pair<std::string_view, char>, 4> kBrackets = {
      {{"<", '>'}, {"{", '}'}, {"[", ']'}, {"${", '}'}}};
  for (const auto& [open, close] : kBrackets) {
    if (v.starts_with(open) && v.back() == close && v.size() > open.size() + 1) return true;
  }
  constexpr std::string_view kMaskBullet = "\xE2\x80\xA2";  // "•"
  std::string_view rest = v;
  while (!rest.empty()) {
    if (rest.starts_with(kMaskBullet)) {
      rest.remove_prefix(kMaskBullet.size());
    } else if (std::string_view("*xX#._-").find(rest.front()) != std::string_view::npos) {
      rest.remove_prefix(1);
    } else {
      return false;
    }
  }
  return true;
}

// Text about a secret, as a hint, a label or a pattern is written: two words or more, blank-separated,
// or a pattern or a placeholder; no line break, and no run of letters and digits that reads as a
// random string. One word is no prose: "hunter2", "Summer2024!" and "P@ssw0rd" are the passwords that
// such names hold as often as their hints.
bool isProse(std::string_view v) {
  if (v.size() > 256 || v.find('\n') != std::string_view::npos || !readsAsWords(v)) return false;
  std::size_t words = 0;
  for (std::size_t k = 0; k < v.size();) {
    while (k < v.size() && isBlank(v[k])) ++k;
    if (k == v.size()) break;
    ++words;
    while (k < v.size() && !isBlank(v[k])) ++k;
  }
  return words >= 2 || isPattern(v) || isPlaceholder(v);
}

bool hasShape(unsigned shapes, std::string_view v) {
  return ((shapes & kPath) != 0 && isPath(v)) || ((shapes & kNumber) != 0 && isNumber(v)) ||
         ((shapes & kDuration) != 0 && isDuration(v)) || ((shapes & kName) != 0 && isName(v)) ||
         ((shapes & kObjectName) != 0 && isObjectName(v)) || ((shapes & kAddress) != 0 && isAddress(v)) ||
         ((shapes & kHeader) != 0 && isHeaderName(v)) || ((shapes & kSwitch) != 0 && isSwitch(v)) ||
         ((shapes & kDigest) != 0 && isDigest(v)) || ((shapes & kMode) != 0 && isMode(v)) ||
         ((shapes & kPhrase) != 0 && isPhrase(v)) || ((shapes & kRelative) != 0 && isRelativePath(v)) ||
         ((shapes & kRules) != 0 && isRules(v)) || ((shapes & kProse) != 0 && isProse(v));
}

// The shapes that a word says the value has, standing before (`before`) or after the secret word.
unsigned shapesOf(std::string_view w, bool before) {
  const Word* e = lookup(w);
  return e == nullptr ? 0 : before ? e->before : e->after;
}

}  // namespace

bool saysNothing(std::string_view v) {
  static constexpr std::array<std::string_view, 10> kWords = {"",   "true", "false", "yes",  "no",
                                                              "on", "off",  "none",  "null", "nil"};
  return v.size() <= 5 && oneOf(std::string_view(lowered(v)), kWords);
}

bool Judgement::TakesValue() const {
  return secret && (shows == 0 || (shows & ~static_cast<unsigned>(kSwitch)) != 0);
}

bool Judgement::Describes() const { return secret && (shows & kProse) != 0; }

bool Judgement::Withholds(std::string_view value) const {
  return secret && !saysNothing(value) && !hasShape(shows, value) && !(key_material && isAbsolutePath(value));
}

// The name's words are read around its last secret word: the words before it may make the name a
// switch, a bound, a digest or a reference; the words after it may say what the value is about the
// secret; the secret word itself may name a Kubernetes Secret or, in the plural at the end, count.
Judgement judgeName(std::string_view name) {
  Judgement j;
  // A name of several words written apart ("DB Password", a key of prose) names what its last names.
  if (const std::size_t blank = name.find_last_of(" \t"); blank != std::string_view::npos) {
    name.remove_prefix(blank + 1);
  }
  // A name is a few words: anything longer is data that stands before a sign (a run of base64, a
  // digest), and names nothing.
  constexpr std::size_t kLongestName = 256;
  if (name.size() > kLongestName || !mayNameSecret(name)) return j;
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
  const std::string_view secret = words[last];
  j.key_material = isKey(secret) || ownedKey(secret) || secret == "apikey" || secret == "privatekey";
  j.scheme = secret == "authorization" && words.size() <= 2 && (words.size() == 1 || words[0] == "proxy");
  if (namesSecretObject(words, last)) j.shows |= kObjectName;
  if (last + 1 == words.size() && has(secret, kPlural)) j.shows |= kNumber;
  if (last + 1 < words.size() && has(words.back(), kAbout)) j.shows |= kProse;
  for (std::size_t i = 0; i < last; ++i) j.shows |= shapesOf(words[i], true);
  for (std::size_t i = last + 1; i < words.size(); ++i) {
    if (isKey(words[i])) {
      if (keyRole(words, i) == KeyRole::kEntry) j.shows |= kName;
    } else if (!(i == last + 1 && secret == "secret" && (words[i] == "id" || words[i] == "ids"))) {
      j.shows |= shapesOf(words[i], false);
    }
  }
  return j;
}

Judgement judgeMember(std::string_view key, const Judgement* above) {
  Judgement own = judgeName(key);
  if (own.secret || above == nullptr || !above->secret) return own;
  Judgement j = *above;
  for (const std::string& w : nameWords(key)) j.shows |= shapesOf(w, true) | shapesOf(w, false);
  return j;
}

bool namesHeader(std::string_view name) {
  const std::string n = lowered(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie";
}

bool namesSecretHeader(std::string_view name) {
  return namesHeader(name) || (isHeaderName(name) && judgeName(name).secret);
}

bool privateKeyMember(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kMembers = {"d", "p", "q", "dp", "dq", "qi", "k"};
  return oneOf(name, kMembers);
}

}  // namespace torvane::kube::redact

namespace torvane::kube {

bool namesSecret(std::string_view name) {
  const redact::Judgement j = redact::judgeName(name);
  return j.secret && j.shows == 0;
}

}  // namespace torvane::kube
