// The one redaction of secrets (see redact.h): a text through every reading that applies to it, and a
// tree of values (an object, Helm values, a text read by its structure) through one walk.
#include "src/kube/redact.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "lib/base/log.h"
#include "src/kube/redact_internal.h"

namespace torvane::kube {

namespace json = boost::json;

namespace redact {

namespace {

constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

json::string marker() { return json::string(kRedactedText); }

bool isFlagText(const json::value& e) { return e.is_string() && std::string_view(e.get_string()).starts_with("-"); }

// Shells, and how they are told to run the command line in the next item ("-c", "-ec", "-lc").
constexpr std::array<std::string_view, 7> kShells = {"sh", "bash", "ash", "dash", "zsh", "ksh", "busybox"};

bool isShell(std::string_view s) {
  s = s.substr(s.rfind('/') + 1);
  return std::find(kShells.begin(), kShells.end(), s) != kShells.end();
}

bool isShellCommandFlag(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && std::all_of(s.begin() + 1, s.end(), isAlpha) &&
         s.find('c') != std::string_view::npos;
}

// A scalar's text, as a value written under a name would read.
std::string scalarText(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

using Other = std::function<json::value(const json::value&)>;

// A list that may hold the words of a command line: its texts each one word except the command line
// after a shell's "-c"; the item after a secret flag without its value, or after a user flag, judged
// by that flag. Other items go through `other`. `carry`, when given, holds what comes before the first
// item (a container's command, for its args) and takes out what the last one leaves.
json::array argList(const json::array& items, const Other& other, ArgCarry* carry_io, int depth, Budget& budget) {
  json::array out;
  out.reserve(items.size());
  ArgCarry carry = carry_io != nullptr ? *carry_io : ArgCarry{};
  for (const json::value& e : items) {
    ArgCarry before = std::move(carry);
    carry = ArgCarry{};
    carry.mysql = before.mysql;
    carry.dash_p = before.dash_p;
    carry.registry = before.registry;
    carry.shell = before.shell;
    if (before.value && !(e.is_string() && readsAsFlag(e.get_string())) &&
        (e.is_string() || e.is_number() || e.is_bool())) {
      // An argument is one word however many blanks it holds: the whole item is the value.
      if (judgeName(before.flag).Withholds(scalarText(e))) {
        out.emplace_back(marker());
        continue;
      }
    }
    if (before.user && e.is_string() && !isFlagText(e)) {
      std::string_view s = e.get_string();
      const std::size_t colon = s.find(':');
      if (colon != std::string_view::npos && colon + 1 < s.size()) {
        out.emplace_back(json::string(redactText(s.substr(0, colon + 1), TextForm::kWord, nullptr, depth, budget) +
                                      std::string(kRedactedText)));
        continue;
      }
    }
    if (!e.is_string()) {
      out.push_back(other(e));
      continue;
    }
    const std::string_view s = e.get_string();
    // The item after a shell's "-c" is a command line; any other is one word.
    out.emplace_back(
        json::string(redactText(s, before.script ? TextForm::kText : TextForm::kWord, &carry, depth, budget)));
    if (isShell(s)) carry.shell = true;
    if (carry.shell && isShellCommandFlag(s)) carry.script = true;
  }
  if (carry_io != nullptr) *carry_io = std::move(carry);
  return out;
}

// What an object's "command" list leaves for its "args" list (a container's args go on from its
// command: a shell's "-c" makes the first of them a command line); nothing unless the object holds
// both as lists.
std::optional<ArgCarry> commandCarry(const json::object& m, int depth, Budget& budget) {
  const json::value* command = m.if_contains("command");
  const json::value* args = m.if_contains("args");
  if (command == nullptr || !command->is_array() || args == nullptr || !args->is_array()) return std::nullopt;
  // What an item leaves depends on its text alone: the other items need not be redacted for it.
  ArgCarry carry;
  argList(
      command->get_array(), [](const json::value& e) { return e; }, &carry, kMaxFormatDepth + depth, budget);
  return carry;
}

// A text or number under a name judged `j`: the marker when the judgement withholds it; otherwise a
// text is read as any other and anything else stays.
json::value judgedScalar(const Judgement& j, const json::value& v, TextForm form, int depth, Budget& budget) {
  if (!v.is_string() && !v.is_number()) return v;
  if (const std::string text = scalarText(v); j.Withholds(text)) {
    if (j.scheme && v.is_string()) return json::string(text.substr(0, schemeLength(text)) + std::string(kRedactedText));
    return marker();
  }
  return v.is_string() ? json::value(json::string(redactText(v.get_string(), form, nullptr, depth, budget))) : v;
}

json::value walkObject(const json::object& m, const Judgement* above, int depth, Budget& budget);

// A value held by a member judged `j` to name a secret: texts and numbers judged, a list item by item,
// a map member by member below the secret. A map that names a Secret ("secretName": a volume's
// source) describes that Secret rather than holding a secret: its members are judged by their names.
json::value judged(const Judgement& j, const json::value& v, int depth, Budget& budget) {
  if (v.is_object()) {
    return walkObject(v.get_object(), v.get_object().contains("secretName") ? nullptr : &j, depth, budget);
  }
  if (!v.is_array()) return judgedScalar(j, v, TextForm::kText, depth, budget);
  json::array out;
  out.reserve(v.get_array().size());
  for (const json::value& e : v.get_array()) out.push_back(judged(j, e, depth, budget));
  return out;
}

json::value member(std::string_view key, const json::value& v, const Judgement* above, int depth, Budget& budget) {
  if (key == kLastApplied && v.is_string()) {
    boost::system::error_code ec;
    json::value applied = json::parse(v.get_string(), ec);
    if (ec) return marker();
    return json::string(json::serialize(redactTree(applied, nullptr, depth, budget)));
  }
  const Judgement j = judgeMember(key, above);
  return j.secret ? judged(j, v, depth, budget) : redactTree(v, nullptr, depth, budget);
}

// The label of a pair {name or key: LABEL, value: V}, judged: its "name", or else its "key", that
// names a secret (or holds a part of one below a secret). No pair without "value", nor an entry that
// selects or tolerates ("operator", "effect").
std::optional<Judgement> pairLabel(const json::object& m, const Judgement* above) {
  if (!m.contains("value") || m.contains("operator") || m.contains("effect")) return std::nullopt;
  std::optional<Judgement> label;
  for (std::string_view k : {"name", "key"}) {
    const json::value* l = m.if_contains(k);
    if (l == nullptr || !l->is_string()) continue;
    const Judgement j = judgeMember(l->get_string(), above);
    if (j.secret) return j;
    if (!label) label = j;
  }
  return label;
}

json::value walkObject(const json::object& m, const Judgement* above, int depth, Budget& budget) {
  // A JSON Web Key: its private members go whatever their names say elsewhere.
  const json::value* kty = m.if_contains("kty");
  const bool jwk = kty != nullptr && kty->is_string();
  const std::optional<Judgement> label = pairLabel(m, above);
  std::optional<ArgCarry> args_carry = commandCarry(m, depth, budget);
  const Other other = [depth, &budget](const json::value& e) { return redactTree(e, nullptr, depth, budget); };
  json::object out;
  out.reserve(m.size());
  for (const auto& kv : m) {
    const std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (jwk && privateKeyMember(key) && v.is_string()) {
      out[key] = marker();
    } else if (label && (key == "name" || key == "key") && v.is_string()) {
      // The label is a name, which no reading of a text would change but for what it holds encoded.
      out[key] = json::string(redactText(v.get_string(), TextForm::kWord, nullptr, depth, budget));
    } else if (label && key == "value") {
      // LABEL=V in another spelling: V is one word.
      if (label->secret) {
        out[key] = v.is_string() || v.is_number() ? judgedScalar(*label, v, TextForm::kWord, depth, budget)
                                                  : judged(*label, v, depth, budget);
      } else {
        out[key] = v.is_string()
                       ? json::value(json::string(redactText(v.get_string(), TextForm::kWord, nullptr, depth, budget)))
                       : member(key, v, above, depth, budget);
      }
    } else if (args_carry && key == "args") {
      out[key] = argList(v.get_array(), other, &*args_carry, depth, budget);
    } else {
      out[key] = member(key, v, above, depth, budget);
    }
  }
  return out;
}

// ---- texts read by their structure ------------------------------------------------------------

// A redacted scalar written back in the place and style of the one it replaces.
std::string encoded(std::string_view value, const Span& span) {
  if (value == kRedactedText) return std::string(value);
  std::string out;
  switch (span.style) {
    case Style::kPlain:
      return value.find('\n') == std::string_view::npos ? std::string(value) : std::string(kRedactedText);
    case Style::kSingle:
      if (value.find('\n') != std::string_view::npos) return std::string(kRedactedText);
      for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
      }
      return out;
    case Style::kDouble: {
      const std::string quoted = json::serialize(json::string(value));
      return quoted.substr(1, quoted.size() - 2);
    }
    case Style::kBlock: {
      if (value.ends_with('\n')) value.remove_suffix(1);
      const std::string indent(span.indent, ' ');
      for (std::size_t i = 0; i < value.size(); ++i) {
        out += value[i];
        if (value[i] == '\n') out += indent;
      }
      return out;
    }
  }
  return std::string(kRedactedText);
}

// Walks a value read from a text and its redacted copy side by side: every text scalar that the walk
// changed becomes an edit in its place. False when the two part ways (which the walk never does).
bool scalarEdits(const json::value& in, const json::value& out, const std::vector<Span>& spans, std::size_t& k,
                 Edits& edits) {
  if (in.is_string()) {
    if (k >= spans.size() || !out.is_string()) return false;
    const Span& span = spans[k++];
    if (out.get_string() != in.get_string()) edits.push_back(Edit{span.from, span.to, encoded(out.get_string(), span)});
    return true;
  }
  if (in.is_object()) {
    if (!out.is_object() || out.get_object().size() != in.get_object().size()) return false;
    auto o = out.get_object().begin();
    for (const auto& kv : in.get_object()) {
      if (!scalarEdits(kv.value(), (o++)->value(), spans, k, edits)) return false;
    }
    return true;
  }
  if (in.is_array()) {
    if (!out.is_array() || out.get_array().size() != in.get_array().size()) return false;
    for (std::size_t i = 0; i < in.get_array().size(); ++i) {
      if (!scalarEdits(in.get_array()[i], out.get_array()[i], spans, k, edits)) return false;
    }
    return true;
  }
  return true;
}

// Whether a text may be YAML or JSON with a structure worth reading.
bool mayHoldStructure(std::string_view t) {
  const std::size_t first = t.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  return t[first] == '{' || t[first] == '[' || t[first] == '-' || t.find(':') != std::string_view::npos;
}

// Whether a text has a format that the readers would read by its structure: markup that it starts
// (markupStart), or YAML or JSON that holds a map or a list.
bool holdsStructure(std::string_view t) {
  const std::size_t first = contentStart(t);
  if (first == std::string_view::npos) return false;
  if (t[first] == '<') return markupStart(t, EndTags(t)) != std::string_view::npos;
  return mayHoldStructure(t) && readTree(t).has_value();
}

// The edits of a YAML or JSON text read by its structure, `depth` formats deep. `read` takes where
// the scalars stand that the reading read as texts of their own (every text scalar: a walk of its
// values reads each, or withholds it whole).
void treeEdits(std::string_view text, int depth, Edits& edits, std::vector<Span>& read, Budget& budget) {
  if (!mayHoldStructure(text) || !budget.Charge(text.size())) return;
  std::optional<TextTree> tree = readTree(text);
  if (!tree) return;
  std::size_t k = 0;
  for (const json::value& doc : tree->docs) {
    if (!scalarEdits(doc, redactTree(doc, nullptr, depth + 1, budget), tree->spans, k, edits)) return;
  }
  read = std::move(tree->spans);
}

// Whether a line names a credential in the notes' sense: "pass", "secret", "token", "credential",
// "auth" or "base64" anywhere in it, or "key" as a word.
bool lineNamesCredential(std::string_view line) {
  static constexpr std::array<std::string_view, 6> kStems = {"pass", "secret", "token", "credential", "auth", "base64"};
  const std::string l = lowered(line);
  if (std::any_of(kStems.begin(), kStems.end(), [&](std::string_view s) { return l.find(s) != std::string::npos; })) {
    return true;
  }
  auto word_char = [](char c) { return isAlnum(c) || c == '_'; };
  for (std::size_t at = l.find("key"); at != std::string::npos; at = l.find("key", at + 1)) {
    if ((at == 0 || !word_char(l[at - 1])) && (at + 3 >= l.size() || !word_char(l[at + 3]))) return true;
  }
  return false;
}

// The edits of every reading of a text, `depth` formats deep. The scalars that the reading by its
// format reads as texts of their own are not read again by the shapes. In XML and HTML, the
// readings by lines keep to the values they start in (xmlEdits).
// Each reader counts its pass against `budget`, and none starts once it has run out.
void textEdits(std::string_view text, TextForm form, ArgCarry* carry, int depth, Edits& edits, Budget& budget) {
  // The end tags of a text that may hold markup, for the one rule of where a reading of it opens.
  std::optional<EndTags> ends;
  if (depth < kMaxFormatDepth && text.find('<') != std::string_view::npos && budget.Charge(text.size())) {
    ends.emplace(text);
  }
  const bool markup = ends && markupStart(text, *ends) != std::string_view::npos;
  std::vector<Span> read;
  if (depth < kMaxFormatDepth && !markup) treeEdits(text, depth, edits, read, budget);
  std::sort(read.begin(), read.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  if (budget.Charge(text.size())) shapeEdits(text, depth, read, edits, budget);
  Edits lines;
  Edits& by_lines = markup ? lines : edits;
  // The line-based rule, .netrc and .pgpass: three passes.
  if (budget.Charge(3 * text.size())) {
    scanEdits(text, form, carry, by_lines);
    netrcEdits(text, by_lines);
    pgpassEdits(text, by_lines);
  }
  if (!ends) return;
  // Markup that the text starts is read whole, the readings by lines keeping to its values; markup
  // that opens later, or past where that reading was cut, is read where it opens.
  const std::size_t read_to = markup ? xmlEdits(text, *ends, lines, budget) : 0;
  if (read_to < text.size()) embeddedMarkupEdits(text, read_to, *ends, edits, budget);
  edits.insert(edits.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

// Says in the daemon's log, once for the text, that it was too costly to read.
void logTooCostly(std::size_t bytes) {
  base::Logf("redaction: a text of {} bytes would cost more than {} passes over it to read; it is withheld whole",
             bytes, Budget::kBudgetPerByte);
}

// The redaction of a text read `depth` formats deep under `budget`, which it counts against.
std::string readText(std::string_view text, TextForm form, ArgCarry* carry, int depth, Budget& budget) {
  if (!budget.Left()) return std::string(kRedactedText);
  if (depth >= kMaxFormatDepth && holdsStructure(text)) {
    // Past the readers' depth what a format holds (JSON in its strings, XML elements, YAML in a
    // block) is no longer read, and no reading of lines sees through its escapes: the text goes
    // whole. What it leaves for an argument list's next item is still read.
    if (carry != nullptr) {
      Edits unused;
      scanEdits(text, form, carry, unused);
    }
    return std::string(kRedactedText);
  }
  Edits edits;
  textEdits(text, form, carry, depth, edits, budget);
  return applyEdits(text, std::move(edits));
}

}  // namespace

std::string redactText(std::string_view text, TextForm form, ArgCarry* carry, int depth, Budget& budget) {
  if (depth > 0) return readText(text, form, carry, depth, budget);
  // A text read at the top: its readings count against a budget of its own.
  Budget own = Budget::ForText(text.size(), budget);
  std::string out = readText(text, form, carry, depth, own);
  if (own.Left()) return out;
  if (own.Stopped()) return std::string(kRedactedText);
  logTooCostly(text.size());
  return std::string(kTooCostlyText);
}

bool withholdsAny(std::string_view text, int depth, Budget& budget) {
  if (!budget.Left() || (depth >= kMaxFormatDepth && holdsStructure(text))) return true;
  Edits edits;
  textEdits(text, TextForm::kText, nullptr, depth, edits, budget);
  if (!budget.Left()) return true;
  if (edits.empty()) return false;
  // Edits and keys in the order they stand, met in one sweep.
  const auto keys = privateKeySpans(text);
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
  auto key = keys.begin();
  for (const Edit& e : edits) {
    while (key != keys.end() && key->second <= e.from) ++key;
    if (key == keys.end() || e.from < key->first || e.to > key->second) return true;
  }
  return false;
}

json::value redactTree(const json::value& v, const Judgement* above, int depth, Budget& budget) {
  if (v.is_string()) return json::string(redactText(v.get_string(), TextForm::kText, nullptr, depth, budget));
  if (v.is_array()) {
    return argList(
        v.get_array(), [depth, &budget](const json::value& e) { return redactTree(e, nullptr, depth, budget); },
        nullptr, depth, budget);
  }
  if (v.is_object()) return walkObject(v.get_object(), above, depth, budget);
  return v;
}

}  // namespace redact

std::string redactTextSecrets(std::string_view text, TextForm form, ArgCarry* carry) {
  redact::Budget top;
  return redact::redactText(text, form, carry, 0, top);
}

json::value redactValue(const json::value& v, std::string_view under, std::stop_token stop) {
  redact::Budget top(std::move(stop));
  const redact::Judgement j = redact::judgeName(under);
  return j.secret ? redact::judged(j, v, 0, top) : redact::redactTree(v, nullptr, 0, top);
}

json::value redactForAssistant(const json::value& v, std::stop_token stop) {
  return redactValue(v, "", std::move(stop));
}

std::string withholdSecretLines(std::string_view text, std::string_view withheld, std::stop_token stop) {
  if (text.empty()) return "";
  std::vector<std::size_t> starts;
  for (std::size_t at = 0;;) {
    starts.push_back(at);
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // The lines that any edit of the text touches hold a secret: each edit marks where its lines start
  // and end, and one sweep adds the marks up.
  redact::Edits edits;
  redact::Budget top(std::move(stop));
  redact::Budget own = redact::Budget::ForText(text.size(), top);
  redact::textEdits(text, TextForm::kText, nullptr, 0, edits, own);
  const bool unread = !own.Left();
  if (unread && !own.Stopped()) redact::logTooCostly(text.size());
  std::vector<int> marks(starts.size() + 1, 0);
  auto line_of = [&](std::size_t pos) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
  };
  for (const redact::Edit& e : edits) {
    ++marks[line_of(e.from)];
    --marks[line_of(e.to > e.from ? e.to - 1 : e.from) + 1];
  }
  std::string out;
  out.reserve(text.size());
  int open = 0;
  for (std::size_t l = 0; l < starts.size(); ++l) {
    open += marks[l];
    const std::size_t end = l + 1 < starts.size() ? starts[l + 1] - 1 : text.size();
    const std::string_view line = text.substr(starts[l], end - starts[l]);
    out += unread || open > 0 || redact::lineNamesCredential(line) ? withheld : line;
    if (l + 1 < starts.size()) out += '\n';
  }
  return out;
}

}  // namespace torvane::kube
