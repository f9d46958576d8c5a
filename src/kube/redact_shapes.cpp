// Credentials by their shape, under any name or none (see shapeEdits): PEM and PuTTY private keys,
// PEM files and texts in base64, tokens with a well-known prefix, JSON Web Tokens, signatures of
// signed URLs, a Slack webhook's path, the password of a Go MySQL DSN. One pass over the text for
// the tokens, and each run of base64 read once for keys and once for the text it encodes.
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

constexpr std::size_t npos = std::string_view::npos;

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

// A PEM block of a text, as forEachPEMBlock finds it.
struct PEMBlock {
  std::size_t begin = 0;        // its BEGIN line, "-----BEGIN LABEL-----"
  std::size_t label_end = 0;    // past the dashes that end that line
  std::size_t end_line = npos;  // its END line, "-----END LABEL-----"; npos for a block cut before one
  std::size_t end = 0;          // past the END line's dashes and a line break after them; for a
                                // block cut before its END line, the text's end (a private key) or the
                                // next BEGIN line
  bool private_key = false;     // the label names a private key ("PRIVATE KEY", "RSA PRIVATE KEY",
                                // "OPENSSH PRIVATE KEY", "PGP PRIVATE KEY BLOCK")
};

// The one walk of the PEM blocks of a text: `f` is called with each in order, while it returns
// true. A BEGIN line is "-----BEGIN ", a label of capitals, digits and blanks, and five dashes. A
// private key runs to the next END line (a key without one, to the text's end: no block follows
// it); any other block to the next END line before the next BEGIN line (without one, it ends
// there).
template <class F>
void forEachPEMBlock(std::string_view t, F&& f) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  for (std::size_t pos = t.find(kBegin); pos != npos;) {
    const std::size_t label = pos + kBegin.size();
    std::size_t k = label;
    while (k < t.size() && ((t[k] >= 'A' && t[k] <= 'Z') || isDigit(t[k]) || t[k] == ' ')) ++k;
    if (!t.substr(k).starts_with(kDashes)) {
      pos = t.find(kBegin, pos + 1);
      continue;
    }
    PEMBlock b;
    b.begin = pos;
    b.label_end = k + kDashes.size();
    b.private_key = t.substr(label, k - label).find("PRIVATE KEY") != npos;
    // What a block that is no key may hold ends at the next BEGIN line, so each byte is looked at
    // once however many blocks lack their END line.
    const std::size_t next = b.private_key ? npos : t.find(kBegin, b.label_end);
    const std::string_view within = t.substr(0, std::min(next, t.size()));
    const std::size_t end_line = within.find(kEnd, b.label_end);
    const std::size_t dashes = end_line == npos ? npos : within.find(kDashes, end_line + kEnd.size());
    if (dashes != npos) {
      b.end_line = end_line;
      b.end = dashes + kDashes.size();
      if (b.end < t.size() && t[b.end] == '\r') ++b.end;
      if (b.end < t.size() && t[b.end] == '\n') ++b.end;
    } else {
      b.end = std::min(next, t.size());
    }
    if (!f(b) || (b.private_key && b.end_line == npos)) return;
    pos = t.find(kBegin, b.end_line == npos ? b.label_end : b.end);
  }
}

// Whether a text holds the BEGIN line of a PEM private key.
bool holdsPrivateKey(std::string_view t) {
  bool found = false;
  forEachPEMBlock(t, [&](const PEMBlock& b) { return !(found = b.private_key); });
  return found;
}

// Where the last of the private keys in a PEM text ends (PEMBlock::end); npos when a key has no END
// line.
std::size_t privateKeysEnd(std::string_view t) {
  std::size_t end = 0;
  forEachPEMBlock(t, [&](const PEMBlock& b) {
    if (b.private_key) end = b.end_line == npos ? npos : b.end;
    return true;
  });
  return end;
}

// Whether `at` starts a line of `t`, and `to` ends one (a line break, or the text's end).
bool startsLine(std::string_view t, std::size_t at) { return at == 0 || t[at - 1] == '\n'; }
bool endsLineAt(std::string_view t, std::size_t to) {
  return to == t.size() || t[to] == '\n' || (t[to] == '\r' && (to + 1 == t.size() || t[to + 1] == '\n'));
}

// Whether a text is PEM blocks alone (their BEGIN and END lines on lines of their own, lines of
// base64 between and around them, blank lines) and none of them a private key: certificates and
// public keys, which show.
bool certificatesAlone(std::string_view t) {
  auto base64Lines = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return sextet(c) < 64 || c == '=' || isSpace(c); });
  };
  bool alone = true;
  bool blocks = false;
  std::size_t checked = 0;  // the text before it is
  forEachPEMBlock(t, [&](const PEMBlock& b) {
    alone = !b.private_key && b.end_line != npos && startsLine(t, b.begin) && endsLineAt(t, b.label_end) &&
            startsLine(t, b.end_line) && base64Lines(t.substr(checked, b.begin - checked)) &&
            base64Lines(t.substr(b.label_end, b.end_line - b.label_end)) &&
            (b.end == t.size() || t[b.end - 1] == '\n');
    checked = b.end;
    blocks = true;
    return alone;
  });
  return alone && blocks && base64Lines(t.substr(checked));
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> privateKeySpans(std::string_view t) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  forEachPEMBlock(t, [&](const PEMBlock& b) {
    if (b.private_key) spans.emplace_back(b.begin, b.end);
    return true;
  });
  return spans;
}

namespace {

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

class ShapeScan {
 public:
  // `depth`: how many formats deep the text is read (for the texts in base64 it holds). `read`: the
  // scalars that a reading of the text by its structure reads as texts of their own, in the order
  // they stand; the runs of base64 in them are left to that reading.
  // Each run decoded counts against `budget`; once it has run out, no run is decoded.
  ShapeScan(std::string_view t, int depth, const std::vector<Span>& read, Edits& out, Budget& budget)
      : t_(t), out_(out), depth_(depth), read_(read), budget_(budget) {}

  void Run() {
    PrivateKeys();
    Base64Keys();
    PuTTYKeys();
    for (std::size_t i = 0; i < t_.size();) i = Step(i);
    EncodedTexts();
  }

 private:
  // Where the scalar read on its own that holds `at` ends; `at` when none holds it.
  std::size_t PastReadScalar(std::size_t at) const {
    auto s = std::upper_bound(read_.begin(), read_.end(), at, [](std::size_t p, const Span& x) { return p < x.from; });
    return s != read_.begin() && at < std::prev(s)->to ? std::prev(s)->to : at;
  }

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
      if (const std::size_t past = PastReadScalar(from); past != from) {
        from = past;
        continue;
      }
      while (shown != shown_runs_.end() && shown->first < from) ++shown;
      if (shown != shown_runs_.end() && shown->first == from) {
        from = shown->second;
        continue;
      }
      EncodedRun run = ReadRun(from);
      from = run.next;
      EncodedText(run);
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
    if (const std::size_t scheme = t_.substr(s, i - s).find("://"); scheme != npos) s += scheme + 3;
    dsn_floor_ = i + 1;
    const std::size_t colon = t_.substr(s, i - s).find(':');
    if (colon != npos && s + colon + 1 < i) out_.push_back(withheld(s + colon + 1, i));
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
    forEachPEMBlock(t_, [&](const PEMBlock& b) {
      if (!b.private_key) return true;
      const std::size_t body = separatorAfter(b.label_end);
      const std::size_t body_end = b.end_line == npos ? t_.size() : separatorBefore(b.end_line, body);
      if (body_end > body) out_.push_back(withheld(body, body_end));
      return true;
    });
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
      return k > p && k < t_.size() && t_[k] == escaped ? k + 1 : npos;
    };
    // Most runs end at no line break.
    if (at >= t_.size() || (t_[at] != ' ' && t_[at] != '\t' && t_[at] != '\r' && t_[at] != '\n' && t_[at] != '\\')) {
      return npos;
    }
    std::size_t p = at;
    while (p < t_.size() && (t_[p] == ' ' || t_[p] == '\t')) ++p;
    for (std::size_t cr = past(p, '\r', 'r'); cr != npos; cr = past(p, '\r', 'r')) p = cr;
    p = past(p, '\n', 'n');
    return p == npos ? p : QuotedLineStart(p);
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

  // Whether the blank at `at` folds a plain YAML scalar's lines into one: base64 goes on after it.
  bool FoldedAt(std::size_t at) const { return t_[at] == ' ' && at + 1 < t_.size() && sextet(t_[at + 1]) < 64; }

  // Whether a line of base64 that ends at `at` ends its line there: blanks, then the line's or the
  // text's end, a line break escaped, or the quote that closes its string.
  bool endsLine(std::size_t at) const {
    while (at < t_.size() && isBlank(t_[at])) ++at;
    return at == t_.size() || t_[at] == '\n' || t_[at] == '\\' || isQuote(t_[at]);
  }

  // The one answer to where a run of base64 whose characters end at `at` goes on: past one blank
  // before more base64 (FoldedAt), or past a line break (lineBreakAfter); npos where it ends. What
  // stands there belongs to the run when ReadRun takes it.
  std::size_t RunGoesOnAt(std::size_t at) const {
    if (at >= t_.size()) return npos;
    return FoldedAt(at) ? at + 1 : lineBreakAfter(at);
  }

  // The run's character after the one before `p`: at `p`, or where the run goes on from `p`; npos
  // when it ends there.
  std::size_t NextRunChar(std::size_t p) const {
    if (p >= t_.size()) return npos;
    if (sextet(t_[p]) < 64) return p;
    const std::size_t q = RunGoesOnAt(p);
    return q < t_.size() && sextet(t_[q]) < 64 ? q : npos;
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
    // Each code holds "0tL" ("-----" encoded is "LS0tLS", "0tLS0t" or "tLS0tL"): where the run's
    // characters from a "0" on are "0tL", the runs up to it are read, from where the last read ended
    // (where no run is cut), so each run is read once.
    std::size_t read = 0;  // the runs before it are read
    for (std::size_t z = t_.find('0'); z != npos; z = t_.find('0', std::max(z + 1, read))) {
      const std::size_t t = NextRunChar(z + 1);
      const std::size_t l = t == npos || t_[t] != 't' ? t : NextRunChar(t + 1);
      if (l == npos || t_[l] != 'L') continue;
      std::size_t i = read;
      while (i <= z) {
        if (const std::size_t past = PastReadScalar(i); past != i) {
          i = past;
        } else {
          i = sextet(t_[i]) < 64 ? Base64Run(i) : i + 1;
        }
      }
      read = i;
    }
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

  // Whether the word that closes a heredoc of the text stands at `at` ("EOF" after "<<EOF").
  bool ClosesHeredoc(std::size_t at) {
    if (!heredocs_read_) {
      heredocs_read_ = true;
      ReadHeredocs();
    }
    return std::binary_search(heredoc_ends_.begin(), heredoc_ends_.end(), at);
  }

  // Where the words that close the text's heredocs stand, in order (readHeredocs).
  void ReadHeredocs() {
    for (const Heredoc& h : readHeredocs(t_)) {
      if (h.close != npos) heredoc_ends_.push_back(h.close);
    }
  }

  // The run of base64 that starts at `at`, over its lines: the next line goes on with the run when
  // it is base64 to its end, up to the word that closes a heredoc; past one blank, the base64 up to
  // the next blank or the line's end (the lines of a plain YAML scalar, folded). Padding ends it.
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
      const std::size_t line = RunGoesOnAt(e);
      if (line == npos) break;
      if (ClosesHeredoc(line)) {
        run.next = line;
        break;
      }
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

  // The characters of the run read last from its `k`th on (k at most its number of characters).
  std::string_view Chars(std::size_t k) {
    auto from = [k](const Segment& s) { return s.from + (k > s.joined ? std::min(k - s.joined, s.to - s.from) : 0); };
    const std::span<const Segment> lines = Lines();
    if (lines.size() == 1) return t_.substr(from(lines[0]), lines[0].to - from(lines[0]));
    joined_.clear();
    for (const Segment& s : lines) joined_.append(t_.substr(from(s), s.to - from(s)));
    return joined_;
  }

  // The characters of the run read last from its `k`th on, decoded (a last group cut short too).
  // With `judge`, the first bytes are judged before the rest is decoded: nullopt when it refuses them.
  std::string Decoded(std::size_t k) {
    const std::string_view chars = Chars(k);
    if (!budget_.Charge(chars.size())) return "";
    return base::Base64DecodeUnpadded(chars).value_or("");
  }
  std::optional<std::string> Decoded(std::size_t k, bool (*judge)(std::string_view)) {
    constexpr std::size_t kJudgedChars = 80;  // 60 bytes
    const std::string_view chars = Chars(k);
    if (!budget_.Charge(chars.size())) return std::nullopt;
    if (chars.size() > kJudgedChars) {
      const std::optional<std::string> head = base::Base64DecodeUnpadded(chars.substr(0, kJudgedChars));
      if (!head || !judge(*head)) return std::nullopt;
    }
    return base::Base64DecodeUnpadded(chars);
  }

  // The run read last (ending at `end` with its padding) decoded from each group start in `starts`:
  // withheld from there when it holds a private key, as far as the line that ends the last key. A
  // key whose END line the run lacks may end in `tail`, the base64 that starts the next line (with
  // more text after it: "…LS0t | base64 -d"), which then goes too.
  void WithholdKeyRun(unsigned starts, const EncodedRun& run) {
    const std::size_t joined = segments_.back().joined + (segments_.back().to - segments_.back().from);
    for (std::size_t k = 0; k < 4 && k < joined; ++k) {
      if ((starts & (1U << k)) == 0) continue;
      std::string pem = Decoded(k);
      if (!holdsPrivateKey(pem)) {
        // Certificates alone, decoded as EncodedText would decode them: a text that nothing in is withheld.
        if (k == GroupStart(run) && certificatesAlone(pem)) shown_runs_.emplace_back(run.from, run.next);
        continue;
      }
      std::size_t to = run.end;
      std::size_t key_end = privateKeysEnd(pem);
      if (key_end == npos && run.tail) {
        segments_.push_back(*run.tail);
        std::string longer = Decoded(k);
        key_end = privateKeysEnd(longer);
        if (key_end == npos) {
          segments_.pop_back();
        } else {
          pem = std::move(longer);
          to = run.tail_end;
        }
      }
      const std::size_t chars = segments_.back().joined + (segments_.back().to - segments_.back().from);
      if (key_end != npos && k + (key_end + 2) / 3 * 4 < chars) {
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
  // written in it is left to Base64Keys, which withholds the key alone. A run that does not read as a
  // text is read without its last line or word once more: a word of base64's letters after the text
  // (the "EOF" that closes a heredoc) goes on with its run.
  void EncodedText(EncodedRun& run) {
    std::optional<std::string> text = TextOf(run);
    if (!text && WithoutLastLine(run)) text = TextOf(run);
    if (!text || certificatesAlone(*text)) return;
    if (depth_ >= kMaxFormatDepth || withholdsAny(*text, depth_ + 1, budget_))
      out_.push_back(withheld(run.from, run.end));
  }

  // The run read last, decoded, when that reads as a text.
  std::optional<std::string> TextOf(const EncodedRun& run) {
    std::optional<std::string> text = Decoded(GroupStart(run), startsAsText);
    if (!text || !readsAsText(*text)) return std::nullopt;
    return text;
  }

  // The run read last without its last line, or the word after the others on its line: false for a
  // run of one.
  bool WithoutLastLine(EncodedRun& run) {
    if (segments_.size() < 2) return false;
    segments_.pop_back();
    run.end = segments_.back().to;
    run.chars = segments_.back().joined + (segments_.back().to - segments_.back().from);
    run.padding = 0;
    return true;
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
    while (pos != npos) {
      const std::size_t lines = t_.find(kPrivate, pos);
      if (lines == npos) {
        // A key cut before its private part: nothing after its first line is shown.
        const std::size_t nl = t_.find('\n', pos);
        if (nl != npos && nl + 1 < t_.size()) out_.push_back(withheld(nl + 1, t_.size()));
        return;
      }
      std::size_t k = lines + kPrivate.size();
      while (k < t_.size() && isBlank(t_[k])) ++k;
      std::size_t count = 0;
      const std::size_t digits = k;
      while (k < t_.size() && isDigit(t_[k]) && count < 1'000'000) {
        count = count * 10 + static_cast<std::size_t>(t_[k++] - '0');
      }
      const std::size_t body = std::min(t_.find('\n', k), t_.size());
      if (body >= t_.size()) return;
      std::size_t end = body + 1;
      if (k > digits) {
        for (std::size_t n = 0; n < count && end < t_.size(); ++n) end = std::min(t_.find('\n', end), t_.size()) + 1;
        end = std::min(end, t_.size());
        if (end > body + 1 && t_[end - 1] == '\n') --end;
      } else {
        end = t_.find("\nPrivate-", body);
        if (end == npos) end = t_.size();
      }
      if (end > body + 1) out_.push_back(withheld(body + 1, end));
      pos = t_.find(kHeader, end);
    }
  }

  std::string_view t_;
  Edits& out_;
  std::size_t dsn_floor_ = 0;
  int depth_ = 0;
  const std::vector<Span>& read_;
  Budget& budget_;
  Segment first_{0, 0, 0};         // the first line of the base64 run read last
  std::vector<Segment> segments_;  // its lines, when it has more than one
  std::string joined_;             // its characters, for one of many lines
  // Runs of certificates alone that Base64Keys decoded: where each starts and where the text goes on.
  std::vector<std::pair<std::size_t, std::size_t>> shown_runs_;
  bool heredocs_read_ = false;             // heredoc_ends_ is read (when a run first reaches a line below)
  std::vector<std::size_t> heredoc_ends_;  // where the words that close heredocs stand, in order
};

}  // namespace

void shapeEdits(std::string_view text, int depth, const std::vector<Span>& read, Edits& out, Budget& budget) {
  ShapeScan(text, depth, read, out, budget).Run();
}

}  // namespace torvane::kube::redact
