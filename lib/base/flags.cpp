#include "lib/base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "lib/base/goformat.h"

namespace torvane::base {

namespace {

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    const ssize_t w = ::write(STDERR_FILENO, s.data(), s.size());
    if (w <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

Result<std::int64_t> ParseGoInt(std::string_view s) {
  const std::string_view orig = s;
  if (s.empty()) return Fail("parse error");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (!s.empty() && s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 2) {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  (void)prefixed;
  if (s.empty()) return Fail("parse error");
  bool underscores = false;
  std::uint64_t n = 0;
  bool overflow = false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    const char lc = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lc >= 'a' && lc <= 'z') {
      d = lc - 'a' + 10;
    } else {
      return Fail("parse error");
    }
    if (d >= base) return Fail("parse error");
    if (overflow) continue;
    if (n > (kMax - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (underscores && !UnderscoresOK(orig)) return Fail("parse error");
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (overflow || (!neg && n >= kCutoff) || (neg && n > kCutoff)) return Fail("value out of range");
  if (neg) return static_cast<std::int64_t>(~n + 1);
  return static_cast<std::int64_t>(n);
}

Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail("parse error");
}

FlagSet::FlagSet(std::string name, OnError on_error)
    : name_(std::move(name)), on_error_(on_error), out_(WriteStderr) {}

void FlagSet::Define(Flag f) {
  if (flags_.count(f.name) != 0) {
    out_(name_.empty() ? fmt::format("flag redefined: {}\n", f.name)
                       : fmt::format("{} flag redefined: {}\n", name_, f.name));
    std::abort();
  }
  std::string key = f.name;
  flags_.emplace(std::move(key), std::move(f));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  Define(Flag{std::move(name), std::move(usage), std::move(def), Kind::kString, p});
}

void FlagSet::IntVar(std::int64_t* p, std::string name, std::int64_t def, std::string usage) {
  *p = def;
  Define(Flag{std::move(name), std::move(usage), std::to_string(def), Kind::kInt, p});
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define(Flag{std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, p});
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def,
                          std::string usage) {
  *p = def;
  Define(Flag{std::move(name), std::move(usage), FormatDuration(def), Kind::kDuration, p});
}

std::optional<std::string> FlagSet::SetValue(const Flag& f, std::string_view text) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(text);
      return std::nullopt;
    case Kind::kInt: {
      auto v = ParseGoInt(text);
      if (!v) return v.error().Message();
      *static_cast<std::int64_t*>(f.target) = *v;
      return std::nullopt;
    }
    case Kind::kBool: {
      auto v = ParseGoBool(text);
      if (!v) return v.error().Message();
      *static_cast<bool*>(f.target) = *v;
      return std::nullopt;
    }
    case Kind::kDuration: {
      auto v = ParseDuration(text);
      if (!v) return std::string("parse error");
      *static_cast<std::chrono::nanoseconds*>(f.target) = *v;
      return std::nullopt;
    }
  }
  return std::string("parse error");
}

Status FlagSet::Fail(std::string message) {
  out_(message + "\n");
  Usage();
  if (on_error_ == OnError::kExit) std::exit(2);
  return base::Fail(Error(std::move(message)).WithTag("flag.error"));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  set_.clear();
  args_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", s));
    }
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Usage();
        if (on_error_ == OnError::kExit) std::exit(0);
        return base::Fail(Error("flag: help requested").WithTag(std::string(kFlagHelpTag)));
      }
      return Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (auto why = SetValue(f, has_value ? std::string_view(value) : std::string_view("true"))) {
        return Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, *why));
      }
    } else {
      if (!has_value && i + 1 < args.size()) {
        has_value = true;
        value = args[++i];
      }
      if (!has_value) return Fail(fmt::format("flag needs an argument: -{}", name));
      if (auto why = SetValue(f, value)) {
        return Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, *why));
      }
    }
    if (std::find(set_.begin(), set_.end(), name) == set_.end()) set_.push_back(name);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    // A word in back quotes names the value; otherwise the type does (none for bools).
    std::string usage = f.usage;
    std::string value_name;
    bool quoted = false;
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      switch (f.kind) {
        case Kind::kString: value_name = "string"; break;
        case Kind::kInt: value_name = "int"; break;
        case Kind::kBool: value_name = ""; break;
        case Kind::kDuration: value_name = "duration"; break;
      }
    }
    if (!value_name.empty()) b += " " + value_name;
    // One-letter bool flags keep their help on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b.push_back(c);
      }
    }
    static const std::map<Kind, std::string> kZero = {
        {Kind::kString, ""}, {Kind::kInt, "0"}, {Kind::kBool, "false"}, {Kind::kDuration, "0s"}};
    if (f.def_value != kZero.at(f.kind)) {
      b += f.kind == Kind::kString ? fmt::format(" (default {})", Quote(f.def_value))
                                   : fmt::format(" (default {})", f.def_value);
    }
    out += b;
    out += "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { out_(DefaultsText()); }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  out_(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

}  // namespace torvane::base
