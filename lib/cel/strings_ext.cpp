// The CEL strings extension. Every index and length counts code points.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/cel/library.h"
#include "lib/cel/utf8.h"
#include "lib/cel/value_internal.h"

namespace torvane::cel {
namespace {

Type I() { return Type::Int(); }
Type S() { return Type::String(); }

Value IndexError(std::int64_t i) { return Errorf("index out of range: {}", i); }
Value TooLong() { return Errorf("string longer than {} bytes", kMaxBuiltBytes); }

// Byte offset of code point index i of s, or npos when i is past the end.
std::size_t CpOffset(std::string_view s, std::int64_t i, bool ascii) {
  if (ascii) return static_cast<std::size_t>(i) <= s.size() ? static_cast<std::size_t>(i) : std::string_view::npos;
  return utf8::Offset(s, static_cast<std::size_t>(i));
}

std::int64_t CpIndex(std::string_view s, std::size_t byte_offset, bool ascii) {
  if (ascii) return static_cast<std::int64_t>(byte_offset);
  return static_cast<std::int64_t>(utf8::Count(s.substr(0, byte_offset)));
}

Value CharAt(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  std::int64_t i = a[1].IntValue();
  bool ascii = utf8::IsAscii(s);
  if (i < 0) return IndexError(i);
  std::size_t off = CpOffset(s, i, ascii);
  if (off == std::string_view::npos) return IndexError(i);
  if (off == s.size()) return Value::StringView("");
  return ValueOps::Substring(a[0], s.substr(off, utf8::SeqLen(s, off)));
}

Value IndexOf(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  std::string_view sub = a[1].StringValue();
  bool ascii = utf8::IsAscii(s);
  std::int64_t start = a.size() == 3 ? a[2].IntValue() : 0;
  if (start < 0) return IndexError(start);
  std::size_t off = CpOffset(s, start, ascii);
  if (off == std::string_view::npos) return IndexError(start);
  std::size_t pos = s.find(sub, off);
  if (pos == std::string_view::npos) return Value::Int(-1);
  return Value::Int(CpIndex(s, pos, ascii));
}

Value LastIndexOf(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  std::string_view sub = a[1].StringValue();
  bool ascii = utf8::IsAscii(s);
  std::size_t limit = s.size();  // the match must start at or before this byte offset
  if (a.size() == 3) {
    std::int64_t off = a[2].IntValue();
    if (off < 0) return IndexError(off);
    limit = CpOffset(s, off, ascii);
    if (limit == std::string_view::npos) return IndexError(off);
  }
  std::size_t pos = s.rfind(sub, limit);
  if (pos == std::string_view::npos) return Value::Int(-1);
  return Value::Int(CpIndex(s, pos, ascii));
}

Value CaseAscii(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Value::String(std::move(out));
}

Value Replace(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  std::string_view from = a[1].StringValue();
  std::string_view to = a[2].StringValue();
  std::int64_t n = a.size() == 4 ? a[3].IntValue() : -1;
  if (n == 0) return a[0];
  std::string out;
  std::int64_t done = 0;
  std::size_t i = 0;
  if (from.empty()) {
    // An empty pattern matches before every code point and at the end.
    while (i <= s.size() && (n < 0 || done < n)) {
      if (out.size() > kMaxBuiltBytes) return TooLong();
      out.append(to);
      ++done;
      if (i == s.size()) {
        i = s.size() + 1;
        break;
      }
      std::size_t len = utf8::SeqLen(s, i);
      out.append(s.substr(i, len));
      i += len;
    }
    if (i <= s.size()) out.append(s.substr(i));
    return Value::String(std::move(out));
  }
  while (n < 0 || done < n) {
    std::size_t pos = s.find(from, i);
    if (pos == std::string_view::npos) break;
    if (out.size() > kMaxBuiltBytes) return TooLong();
    out.append(s.substr(i, pos - i));
    out.append(to);
    i = pos + from.size();
    ++done;
  }
  out.append(s.substr(i));
  if (out.size() > kMaxBuiltBytes) return TooLong();
  return Value::String(std::move(out));
}

Value Split(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  std::string_view sep = a[1].StringValue();
  std::int64_t n = a.size() == 3 ? a[2].IntValue() : -1;
  std::vector<Value> parts;
  if (n == 0) return Value::List({});
  if (sep.empty()) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<std::int64_t>(parts.size()) == n - 1) {
        parts.push_back(ValueOps::Substring(a[0], s.substr(i)));
        return Value::List(std::move(parts));
      }
      std::size_t len = utf8::SeqLen(s, i);
      parts.push_back(ValueOps::Substring(a[0], s.substr(i, len)));
      i += len;
    }
    return Value::List(std::move(parts));
  }
  std::size_t i = 0;
  while (n < 0 || static_cast<std::int64_t>(parts.size()) < n - 1) {
    std::size_t pos = s.find(sep, i);
    if (pos == std::string_view::npos) break;
    parts.push_back(ValueOps::Substring(a[0], s.substr(i, pos - i)));
    i = pos + sep.size();
  }
  parts.push_back(ValueOps::Substring(a[0], s.substr(i)));
  return Value::List(std::move(parts));
}

Value Substring(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  bool ascii = utf8::IsAscii(s);
  std::int64_t start = a[1].IntValue();
  if (start < 0) return IndexError(start);
  std::size_t b = CpOffset(s, start, ascii);
  if (b == std::string_view::npos) return IndexError(start);
  std::size_t e = s.size();
  if (a.size() == 3) {
    std::int64_t end = a[2].IntValue();
    if (end < 0) return IndexError(end);
    if (end < start) return Errorf("invalid substring range. start: {}, end: {}", start, end);
    e = CpOffset(s, end, ascii);
    if (e == std::string_view::npos) return IndexError(end);
  }
  return ValueOps::Substring(a[0], s.substr(b, e - b));
}

bool IsSpace(std::uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

Value Trim(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = utf8::SeqLen(s, b);
    if (!IsSpace(utf8::DecodeAt(s, b, n))) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = utf8::SeqLen(s, start);
    if (start + n != e) n = 1, start = e - 1;
    if (!IsSpace(utf8::DecodeAt(s, start, n))) break;
    e = start;
  }
  return ValueOps::Substring(a[0], s.substr(b, e - b));
}

Value Join(std::span<const Value> a) {
  const Value& list = a[0];
  std::string_view sep = a.size() == 2 ? a[1].StringValue() : std::string_view();
  std::string out;
  std::size_t i = 0;
  Value failure;
  ValueOps::ForEachElement(list, [&](const Value& item) {
    if (item.kind() != ValueKind::kString) {
      failure = Errorf("join: list element {} is {}, not a string", i, KindName(item));
      return false;
    }
    if (i++) out.append(sep);
    out.append(item.StringValue());
    if (out.size() > kMaxBuiltBytes) {
      failure = TooLong();
      return false;
    }
    return true;
  });
  if (failure.IsError()) return failure;
  return Value::String(std::move(out));
}

Value Quote(std::span<const Value> a) {
  std::string s = utf8::Sanitize(a[0].StringValue());
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  out += '"';
  return Value::String(std::move(out));
}

Value Reverse(std::span<const Value> a) {
  std::string_view s = a[0].StringValue();
  std::string out;
  out.reserve(s.size());
  std::vector<std::pair<std::size_t, std::size_t>> seqs;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::SeqLen(s, i);
    seqs.emplace_back(i, n);
    i += n;
  }
  for (auto it = seqs.rbegin(); it != seqs.rend(); ++it) out.append(s.substr(it->first, it->second));
  return Value::String(std::move(out));
}

// ---- format

std::string FixedShortest(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string SpecialDouble(double d) {
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-Infinity" : "Infinity";
}

std::optional<std::string> FormatPlain(const Value& v, int depth, Value& err);

std::optional<std::string> FormatPlain(const Value& v, int depth, Value& err) {
  if (depth > 100) {
    err = Value::Error("error during formatting: value nested too deeply");
    return std::nullopt;
  }
  switch (v.kind()) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return v.BoolValue() ? "true" : "false";
    case ValueKind::kInt: return std::to_string(v.IntValue());
    case ValueKind::kUint: return std::to_string(v.UintValue());
    case ValueKind::kDouble: {
      double d = v.DoubleValue();
      if (!std::isfinite(d)) return SpecialDouble(d);
      return FixedShortest(d);
    }
    case ValueKind::kString: return std::string(v.StringValue());
    case ValueKind::kBytes: return utf8::Sanitize(v.StringValue());
    case ValueKind::kTimestamp: return FormatTimestampText(v.TimestampValue());
    case ValueKind::kDuration: {
      double secs = static_cast<double>(v.DurationValue().count()) / 1e9;
      return FixedShortest(secs) + "s";
    }
    case ValueKind::kType: return v.TypeValue().Name();
    case ValueKind::kList: {
      std::string out = "[";
      bool ok = true, first = true;
      ValueOps::ForEachElement(v, [&](const Value& item) {
        auto s = FormatPlain(item, depth + 1, err);
        if (!s) return ok = false;
        if (!first) out += ", ";
        first = false;
        out += *s;
        return true;
      });
      if (!ok) return std::nullopt;
      return out + "]";
    }
    case ValueKind::kMap: {
      std::vector<std::string> entries;
      bool ok = true;
      ValueOps::ForEachEntry(v, [&](const Value& key, const Value& value) {
        auto k = FormatPlain(key, depth + 1, err);
        if (!k) return ok = false;
        auto val = FormatPlain(value, depth + 1, err);
        if (!val) return ok = false;
        entries.push_back(*k + ": " + *val);
        return true;
      });
      if (!ok) return std::nullopt;
      std::sort(entries.begin(), entries.end());
      std::string out = "{";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += entries[i];
      }
      return out + "}";
    }
    default:
      err = Errorf(
          "error during formatting: string clause can only be used on strings, bools, bytes, ints, doubles, "
          "maps, lists, types, durations, and timestamps, was given {}",
          KindName(v));
      return std::nullopt;
  }
}

std::string InBase(std::uint64_t u, int base, bool upper) {
  char buf[70];
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string s(buf, r.ptr);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

Value Format(std::span<const Value> a) {
  std::string_view f = a[0].StringValue();
  const Value& args = a[1];
  std::size_t next = 0;
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (out.size() > kMaxBuiltBytes) return TooLong();
    ++i;
    if (i >= f.size()) return Value::Error("could not parse formatting clause: the format string ends in a lone %");
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    if (f[i] == '.') {
      ++i;
      std::size_t start = i;
      precision = 0;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        precision = std::min(precision * 10 + (f[i] - '0'), 1000);
        ++i;
      }
      if (i == start || i >= f.size()) return Value::Error("could not parse formatting clause: malformed precision");
    }
    char verb = f[i];
    if (next >= args.Size())
      return Errorf("index {} out of range", next);
    Value arg = args.Element(next++);
    if (precision >= 0 && verb != 'f' && verb != 'e')
      return Errorf("could not parse formatting clause: precision is not supported by \"{}\"", verb);
    switch (verb) {
      case 's': {
        Value err;
        auto s = FormatPlain(arg, 0, err);
        if (!s) return err;
        out += *s;
        break;
      }
      case 'd':
        if (arg.kind() == ValueKind::kInt) out += std::to_string(arg.IntValue());
        else if (arg.kind() == ValueKind::kUint) out += std::to_string(arg.UintValue());
        else if (arg.kind() == ValueKind::kDouble && !std::isfinite(arg.DoubleValue())) out += SpecialDouble(arg.DoubleValue());
        else return Errorf("error during formatting: decimal clause can only be used on integers, was given {}", KindName(arg));
        break;
      case 'f':
      case 'e': {
        double d;
        if (arg.kind() == ValueKind::kDouble) d = arg.DoubleValue();
        else if (arg.kind() == ValueKind::kInt) d = static_cast<double>(arg.IntValue());
        else if (arg.kind() == ValueKind::kUint) d = static_cast<double>(arg.UintValue());
        else return Errorf("error during formatting: {} clause can only be used on doubles, was given {}",
                           verb == 'f' ? "fixed-point" : "scientific", KindName(arg));
        if (!std::isfinite(d)) {
          out += SpecialDouble(d);
          break;
        }
        int p = precision < 0 ? 6 : precision;
        char fmtspec[8] = {'%', '.', '*', verb, 0};
        int n = std::snprintf(nullptr, 0, fmtspec, p, d);
        std::string buf(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(buf.data(), buf.size(), fmtspec, p, d);
        buf.resize(static_cast<std::size_t>(n));
        out += buf;
        break;
      }
      case 'x':
      case 'X':
      case 'o':
      case 'b': {
        int base = verb == 'o' ? 8 : verb == 'b' ? 2 : 16;
        bool upper = verb == 'X';
        if (arg.kind() == ValueKind::kInt) {
          std::int64_t i64 = arg.IntValue();
          std::uint64_t mag = i64 < 0 ? 0 - static_cast<std::uint64_t>(i64) : static_cast<std::uint64_t>(i64);
          if (i64 < 0) out += '-';
          out += InBase(mag, base, upper);
        } else if (arg.kind() == ValueKind::kUint) {
          out += InBase(arg.UintValue(), base, upper);
        } else if (verb == 'b' && arg.kind() == ValueKind::kBool) {
          out += arg.BoolValue() ? "1" : "0";
        } else if (base == 16 && (arg.kind() == ValueKind::kString || arg.kind() == ValueKind::kBytes)) {
          for (unsigned char ch : arg.StringValue()) out += (upper ? fmt::format("{:02X}", ch) : fmt::format("{:02x}", ch));
        } else {
          if (base == 16)
            return Errorf("error during formatting: only integers, byte buffers, and strings can be formatted as hex, was given {}", KindName(arg));
          if (base == 2)
            return Errorf("error during formatting: only integers and bools can be formatted as binary, was given {}", KindName(arg));
          return Errorf("error during formatting: octal clause can only be used on integers, was given {}", KindName(arg));
        }
        break;
      }
      default: return Errorf("could not parse formatting clause: unrecognized formatting clause \"{}\"", verb);
    }
  }
  if (out.size() > kMaxBuiltBytes) return TooLong();
  return Value::String(std::move(out));
}

void Add(FunctionTable& t, const std::string& name, std::string id, std::vector<Type> args, Type result,
         bool receiver, FunctionImpl impl) {
  auto& decl = t[name];
  decl.name = name;
  decl.overloads.push_back(Overload{std::move(id), std::move(args), std::move(result), receiver, std::move(impl)});
}

FunctionTable BuildStrings() {
  FunctionTable t;
  Add(t, "charAt", "string_char_at_int", {S(), I()}, S(), true, CharAt);
  Add(t, "indexOf", "string_index_of_string", {S(), S()}, I(), true, IndexOf);
  Add(t, "indexOf", "string_index_of_string_int", {S(), S(), I()}, I(), true, IndexOf);
  Add(t, "lastIndexOf", "string_last_index_of_string", {S(), S()}, I(), true, LastIndexOf);
  Add(t, "lastIndexOf", "string_last_index_of_string_int", {S(), S(), I()}, I(), true, LastIndexOf);
  Add(t, "lowerAscii", "string_lower_ascii", {S()}, S(), true,
      [](std::span<const Value> a) { return CaseAscii(a[0].StringValue(), false); });
  Add(t, "upperAscii", "string_upper_ascii", {S()}, S(), true,
      [](std::span<const Value> a) { return CaseAscii(a[0].StringValue(), true); });
  Add(t, "replace", "string_replace_string_string", {S(), S(), S()}, S(), true, Replace);
  Add(t, "replace", "string_replace_string_string_int", {S(), S(), S(), I()}, S(), true, Replace);
  Add(t, "split", "string_split_string", {S(), S()}, Type::List(S()), true, Split);
  Add(t, "split", "string_split_string_int", {S(), S(), I()}, Type::List(S()), true, Split);
  Add(t, "substring", "string_substring_int", {S(), I()}, S(), true, Substring);
  Add(t, "substring", "string_substring_int_int", {S(), I(), I()}, S(), true, Substring);
  Add(t, "trim", "string_trim", {S()}, S(), true, Trim);
  Add(t, "join", "list_join", {Type::List(S())}, S(), true, Join);
  Add(t, "join", "list_join_string", {Type::List(S()), S()}, S(), true, Join);
  Add(t, "strings.quote", "strings_quote", {S()}, S(), false, Quote);
  Add(t, "reverse", "string_reverse", {S()}, S(), true, Reverse);
  Add(t, "format", "string_format_list", {S(), Type::List(Type::Dyn())}, S(), true, Format);
  return t;
}

}  // namespace

const FunctionTable& StringsLibrary() {
  static const FunctionTable table = BuildStrings();
  return table;
}

}  // namespace torvane::cel
